// Builders of MQTT frames as a device sends them, shared by the parser, session and
// server-link tests.
#ifndef MQTT_FRAME_BUILDERS_H
#define MQTT_FRAME_BUILDERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace mqttframe {

using Bytes = std::vector<uint8_t>;

inline void PutU16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline void PutStr(Bytes& b, const std::string& s)
{
    PutU16(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

inline void PutLen(Bytes& b, uint32_t v)
{
    do {
        uint8_t by = v & 0x7F;
        v >>= 7;
        if (v) by |= 0x80;
        b.push_back(by);
    } while (v);
}

// Fixed header, remaining length and body.
inline Bytes Frame(uint8_t byHeader, const Bytes& body)
{
    Bytes f{byHeader};
    PutLen(f, static_cast<uint32_t>(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

inline Bytes PublishFrame(const std::string& topic, const Bytes& payload, int qos = 0, uint16_t wMsgID = 1)
{
    Bytes b;
    PutStr(b, topic);
    if (qos > 0) PutU16(b, wMsgID);
    b.insert(b.end(), payload.begin(), payload.end());
    return Frame(static_cast<uint8_t>(0x30 | (qos << 1)), b);
}

}  // namespace mqttframe

#endif

// The few MQTT 3.1.1 frames a device writes, and a reader that cuts the
// broker's byte stream into frames. Nothing here touches sockets.
#ifndef DEVICE_SIM_MQTT_WIRE_H
#define DEVICE_SIM_MQTT_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// Fixed-header bytes of the frames a device reads.
constexpr uint8_t kConnAck = 0x20;
constexpr uint8_t kPubAck = 0x40;
constexpr uint8_t kSubAck = 0x90;
constexpr uint8_t kPingResp = 0xD0;
constexpr uint8_t kNakedAnswer = 0x00;  // the alarm service's unencrypted answers

struct ConnectOptions {
    std::string clientId;
    std::string userName;
    std::string password;  // sent only when not empty
    uint16_t keepAlive = 60;
    bool cleanSession = true;
};

// Appends the remaining-length bytes of n (1 to 4 bytes).
void AppendRemainingLength(Bytes& out, size_t n);

Bytes BuildConnect(const ConnectOptions& o);

// The fixed header and variable header of a PUBLISH whose payload of
// payloadLen bytes the caller sends right behind it.
Bytes BuildPublishHead(const std::string& topic, uint16_t messageId, int qos, size_t payloadLen);

Bytes BuildSubscribe(const std::string& filter, uint16_t messageId);
Bytes BuildPingReq();
Bytes BuildDisconnect();

struct Frame {
    uint8_t header = 0;
    Bytes body;
    uint8_t Type() const { return header >> 4; }
};

// Incremental frame reader: feed whatever arrived, take complete frames.
class FrameReader {
public:
    // Returns false when the stream is malformed (a fifth length byte with its
    // continuation bit, or a frame larger than the limit).
    bool Feed(const uint8_t* p, size_t n);
    bool Next(Frame& out);

private:
    std::vector<Frame> m_ready;
    size_t m_readyPos = 0;
    uint8_t m_head[5] = {0};
    size_t m_headCount = 0;
    size_t m_need = 0;
    bool m_inBody = false;
    Frame m_cur;
    static constexpr size_t kMaxBody = 64u << 20;
};

// Message identifier of a PUBACK, SUBACK or QoS>0 PUBLISH body; 0 when short.
uint16_t MessageId(const Frame& f);

// Topic and payload of a PUBLISH body; false when it does not hold a topic.
bool SplitPublish(const Frame& f, std::string& topic, const uint8_t*& payload, size_t& payloadLen);

}  // namespace sim

#endif

/*
 * Encodes the packets a client sends into byte vectors and cuts received bytes back into frames.
 * CONNECT and SUBSCRIBE collect their body first, because its size must be known before the length
 * field in front of it is written; PUBLISH gets just its head, and the caller supplies the
 * payload. On the receiving side Feed keeps partial frames between calls, Next hands out the
 * finished ones in order, and MessageId and SplitPublish read their bodies.
 */
#include "mqtt_wire.h"

#include <algorithm>

namespace sim {

namespace {

// MQTT strings carry a two-byte big-endian length, so s must not exceed 65535 bytes.
void AppendString(Bytes& out, const std::string& s)
{
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.size() & 0xFF));
    out.insert(out.end(), s.begin(), s.end());
}

Bytes WithHeader(uint8_t header, const Bytes& body)
{
    Bytes out;
    out.reserve(body.size() + 5);
    out.push_back(header);
    AppendRemainingLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

// Writes base-128 digits, lowest first, with the top bit set while more follow: 321 gives 0xC1
// 0x02, and 0 still gives one 0x00 byte.
void AppendRemainingLength(Bytes& out, size_t n)
{
    do {
        uint8_t d = static_cast<uint8_t>(n % 128);
        n /= 128;
        if (n != 0) d |= 0x80;
        out.push_back(d);
    } while (n != 0);
}

Bytes BuildConnect(const ConnectOptions& o)
{
    Bytes body;
    AppendString(body, "MQTT");
    body.push_back(4);  // protocol level 3.1.1
    // The broker requires a user name; without a will, will QoS and retain stay 0.
    uint8_t flags = 0x80;
    // This flag must agree with the password field appended below, or the receiver would misread
    // the packet.
    if (!o.password.empty()) flags |= 0x40;
    if (o.cleanSession) flags |= 0x02;
    body.push_back(flags);
    body.push_back(static_cast<uint8_t>(o.keepAlive >> 8));
    body.push_back(static_cast<uint8_t>(o.keepAlive & 0xFF));
    AppendString(body, o.clientId);
    AppendString(body, o.userName);
    if (!o.password.empty()) AppendString(body, o.password);
    return WithHeader(0x10, body);
}

Bytes BuildPublishHead(const std::string& topic, uint16_t messageId, int qos, size_t payloadLen)
{
    // Counts the payload although it is not appended here: a 10-byte topic at QoS 1 with 300
    // payload bytes gives 314.
    size_t remaining = 2 + topic.size() + (qos > 0 ? 2 : 0) + payloadLen;
    Bytes out;
    out.reserve(topic.size() + 9);
    out.push_back(static_cast<uint8_t>(0x30 | ((qos & 3) << 1)));
    AppendRemainingLength(out, remaining);
    AppendString(out, topic);
    if (qos > 0) {
        out.push_back(static_cast<uint8_t>(messageId >> 8));
        out.push_back(static_cast<uint8_t>(messageId & 0xFF));
    }
    return out;
}

Bytes BuildSubscribe(const std::string& filter, uint16_t messageId)
{
    Bytes body;
    body.push_back(static_cast<uint8_t>(messageId >> 8));
    body.push_back(static_cast<uint8_t>(messageId & 0xFF));
    AppendString(body, filter);
    body.push_back(1);
    // MQTT fixes the low four header bits of SUBSCRIBE at 0010, hence 0x82.
    return WithHeader(0x82, body);
}

Bytes BuildPingReq() { return Bytes{0xC0, 0x00}; }
Bytes BuildDisconnect() { return Bytes{0xE0, 0x00}; }

bool FrameReader::Feed(const uint8_t* p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        if (!m_inBody) {
            m_head[m_headCount++] = p[i++];
            if (m_headCount < 2) continue;
            uint8_t last = m_head[m_headCount - 1];
            if (last & 0x80) {
                // One type byte and four length bytes are the most a fixed header may hold.
                if (m_headCount == 5) return false;
                continue;
            }
            size_t len = 0, mult = 1;
            for (size_t k = 1; k < m_headCount; ++k) {
                len += (m_head[k] & 0x7F) * mult;
                mult *= 128;
            }
            if (len > kMaxBody) return false;
            m_cur = Frame{};
            m_cur.header = m_head[0];
            m_cur.body.reserve(len);
            m_need = len;
            m_headCount = 0;
            m_inBody = true;
        }
        size_t take = std::min(m_need, n - i);
        m_cur.body.insert(m_cur.body.end(), p + i, p + i + take);
        i += take;
        m_need -= take;
        if (m_need == 0) {
            m_ready.push_back(std::move(m_cur));
            m_cur = Frame{};
            m_inBody = false;
        }
    }
    // A frame with an empty body completes with its header.
    if (m_inBody && m_need == 0) {
        m_ready.push_back(std::move(m_cur));
        m_cur = Frame{};
        m_inBody = false;
    }
    return true;
}

bool FrameReader::Next(Frame& out)
{
    if (m_readyPos >= m_ready.size()) {
        m_ready.clear();
        m_readyPos = 0;
        return false;
    }
    // Taken frames are skipped by position, so Feed may append more before the queue is drained.
    out = std::move(m_ready[m_readyPos++]);
    if (m_readyPos == m_ready.size()) {
        m_ready.clear();
        m_readyPos = 0;
    }
    return true;
}

uint16_t MessageId(const Frame& f)
{
    if (f.body.size() < 2) return 0;
    return static_cast<uint16_t>((f.body[0] << 8) | f.body[1]);
}

bool SplitPublish(const Frame& f, std::string& topic, const uint8_t*& payload, size_t& payloadLen)
{
    if (f.body.size() < 2) return false;
    size_t tl = (static_cast<size_t>(f.body[0]) << 8) | f.body[1];
    if (2 + tl > f.body.size()) return false;
    topic.assign(reinterpret_cast<const char*>(f.body.data() + 2), tl);
    size_t pos = 2 + tl;
    // A QoS above 0 puts a two-byte message identifier between topic and payload.
    if ((f.header >> 1) & 3) pos += 2;
    if (pos > f.body.size()) return false;
    // Points into f.body, so the payload is valid only while f lives unchanged.
    payload = f.body.data() + pos;
    payloadLen = f.body.size() - pos;
    return true;
}

}  // namespace sim

// Pieces shared by the MQTT parser and session tests: a started core whose log
// lines reach a sink, and builders of MQTT frames as a device sends them.
#ifndef MQTT_TEST_HELPERS_H
#define MQTT_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogInterface.h"
#include "Module/Log/LogService.h"

namespace mqtttest {

using Bytes = std::vector<uint8_t>;

// Log lines are added by whichever thread logs and read by the test, so m_mu guards every access
// to m_lines.
class LogSink {
public:
    // pUser is the sink given at registration, which lets a static function reach the object.
    static void Cb(void* pInfo, void* pUser)
    {
        auto* info = static_cast<Kavrin::LOG_CALLBACK_INFO*>(pInfo);
        auto* self = static_cast<LogSink*>(pUser);
        std::lock_guard<std::mutex> g(self->m_mu);
        // The text is copied by pointer and length, so it needs no terminator and outlives the
        // callback.
        self->m_lines.emplace_back(info->pText, info->dwLen);
        self->m_cv.notify_all();
    }
    // Counts lines, not occurrences: a line that holds the needle twice adds 1, and an empty
    // needle matches every line.
    size_t Count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (auto& l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> Lines(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        for (auto& l : m_lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // Lines that arrived before the call count too, so count is a total since the sink was made.
    // Returns false if the time runs out first. The predicate repeats the loop of Count because it
    // runs with m_mu held, and locking it again would not work.
    bool WaitCount(const std::string& needle, size_t count, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (auto& l : m_lines) n += l.find(needle) != std::string::npos;
            return n >= count;
        });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

// A started core (asynchronous IO as asked) with every log level and the MQTT
// and link tags reaching the sink.
class CoreFixture : public ::testing::Test {
protected:
    explicit CoreFixture(bool bAsync = false) : m_bAsync(bAsync) {}
    void SetUp() override
    {
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs.
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(m_bAsync ? 1 : 0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(1);
        CoreBase_AddLogTag(5);
    }
    void TearDown() override
    {
        // The callback is taken out before the core ends because it points into this fixture,
        // which is destroyed soon after.
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    bool m_bAsync;
    LogSink m_sink;
};

// High byte first, as MQTT wants it: 0x1234 becomes 12 34. Bits above the lower 16 are dropped.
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

// Seven bits per byte, lowest group first, with the top bit set while more follow: 321 becomes C1
// 02. The loop runs at least once, so 0 still gives one byte 00.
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

// The flags and the strings are independent. A will or password is written only if its bit is set
// in byFlags; the user name is written whatever the flags say.
struct ConnectSpec {
    uint8_t byLevel = 4;
    uint8_t byFlags = 0x82;  // user name, clean session
    uint16_t wKeepAlive = 20;
    std::string strClientID = "dev1";
    std::string strWillTopic;
    std::string strWillMsg;
    std::string strUserName = "user1";
    std::string strPassword;
    bool bTruncateUser = false;  // the user name's length runs past the frame
};

inline Bytes ConnectFrame(const ConnectSpec& s)
{
    Bytes b;
    PutStr(b, "MQTT");
    b.push_back(s.byLevel);
    b.push_back(s.byFlags);
    PutU16(b, s.wKeepAlive);
    PutStr(b, s.strClientID);
    // MQTT fixes the order of the fields: client identifier, will topic, will message, user name,
    // password.
    if (s.byFlags & 0x04) {
        PutStr(b, s.strWillTopic);
        PutStr(b, s.strWillMsg);
    }
    if (s.bTruncateUser) {
        // "user1" is announced with 15 bytes but only 5 follow. The remaining length of the frame
        // stays right, so only the inner length is wrong.
        PutU16(b, static_cast<uint32_t>(s.strUserName.size() + 10));
        b.insert(b.end(), s.strUserName.begin(), s.strUserName.end());
    } else {
        PutStr(b, s.strUserName);
    }
    if (s.byFlags & 0x40) PutStr(b, s.strPassword);
    return Frame(0x10, b);
}

// The identifier is left out at QoS 0, so id is ignored there. The QoS sits in bits 1 and 2 of the
// header: QoS 1 gives 0x32, QoS 2 gives 0x34.
inline Bytes PublishFrame(const std::string& topic, const Bytes& payload, uint8_t qos = 0, uint16_t id = 1)
{
    Bytes b;
    PutStr(b, topic);
    if (qos) PutU16(b, id);
    b.insert(b.end(), payload.begin(), payload.end());
    return Frame(static_cast<uint8_t>(0x30 | (qos << 1)), b);
}

// The low bits 0010 in 0x82 are required by MQTT for SUBSCRIBE, as they are in 0xA2 for
// UNSUBSCRIBE.
inline Bytes SubscribeFrame(const std::string& filter, uint8_t qos = 1, uint16_t id = 7)
{
    Bytes b;
    PutU16(b, id);
    PutStr(b, filter);
    b.push_back(qos);
    return Frame(0x82, b);
}

inline Bytes UnsubscribeFrame(const std::string& filter, uint16_t id = 9)
{
    Bytes b;
    PutU16(b, id);
    PutStr(b, filter);
    return Frame(0xA2, b);
}

// Joins frames in the given order, so that several can be handed over as one buffer.
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace mqtttest

#endif

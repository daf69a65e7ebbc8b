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
#include "ComInterfaceLog.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "../mqtt_frame_builders.h"

namespace mqtttest {

using Bytes = std::vector<uint8_t>;

using LogSink = dtest::LogSink;

// A started core (asynchronous IO as asked) with every log level and the MQTT
// and link tags reaching the sink.
class CoreFixture : public ::testing::Test {
protected:
    explicit CoreFixture(bool bAsync = false) : m_bAsync(bAsync) {}
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(m_bAsync ? 1 : 0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(1);
        CoreBase_AddLogTag(5);
    }
    void TearDown() override
    {
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    bool m_bAsync;
    LogSink m_sink;
};

using mqttframe::Frame;
using mqttframe::PublishFrame;
using mqttframe::PutLen;
using mqttframe::PutStr;
using mqttframe::PutU16;

struct ConnectFields {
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

inline Bytes ConnectFrame(const ConnectFields& s)
{
    Bytes b;
    PutStr(b, "MQTT");
    b.push_back(s.byLevel);
    b.push_back(s.byFlags);
    PutU16(b, s.wKeepAlive);
    PutStr(b, s.strClientID);
    if (s.byFlags & 0x04) {
        PutStr(b, s.strWillTopic);
        PutStr(b, s.strWillMsg);
    }
    if (s.bTruncateUser) {
        PutU16(b, static_cast<uint32_t>(s.strUserName.size() + 10));
        b.insert(b.end(), s.strUserName.begin(), s.strUserName.end());
    } else {
        PutStr(b, s.strUserName);
    }
    if (s.byFlags & 0x40) PutStr(b, s.strPassword);
    return Frame(0x10, b);
}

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

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace mqtttest

#endif

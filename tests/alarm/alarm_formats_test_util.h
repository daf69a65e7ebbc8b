// Helpers of the HTTP, DURNO and log-switch tests: fixture files, alarm work items
// sized exactly to their payload (so a read past it is caught under ASan), and a
// started core whose log lines reach a sink.
#ifndef ALARM_FORMATS_TEST_UTIL_H
#define ALARM_FORMATS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"
#include "alarm/AlarmIntake.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

namespace fmt_test {

inline std::string FixturePath(const std::string& rel)
{
    return std::string(DERED_TEST_SOURCE_DIR) + "/alarm/fixtures/" + rel;
}

inline std::string Fixture(const std::string& rel)
{
    const std::string path = FixturePath(rel);
    EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << path;
    return dtest::ReadFile(path);
}

// A work item as the intake builds it: the message copy, then the payload and one
// zero byte, in one block of exactly that size.
class WorkItem {
public:
    explicit WorkItem(const std::string& payload, const char* pszDevice = "dev-0001")
    {
        m_dwSize = sizeof(AMS_ALARM_WORK_ITEM) + payload.size() + 1;
        m_pBlock = static_cast<unsigned char*>(calloc(1, m_dwSize));
        auto* pItem = reinterpret_cast<AMS_ALARM_WORK_ITEM*>(m_pBlock);
        BYTE* pPayload = m_pBlock + sizeof(AMS_ALARM_WORK_ITEM);
        if (!payload.empty()) memcpy(pPayload, payload.data(), payload.size());
        pItem->struMsg.byMsgType = AMS_MQTT_MSG_PUBLISH;
        pItem->struMsg.pData = pPayload;
        pItem->struMsg.dwDataLen = (DWORD)payload.size();
        pItem->struMsg.dwMessageID = 7;
        pItem->struMsg.wPeerPort = 50000;
        strncpy(pItem->struMsg.szClientID, pszDevice, sizeof(pItem->struMsg.szClientID) - 1);
        strncpy(pItem->struMsg.szPeerIP, "192.0.2.7", sizeof(pItem->struMsg.szPeerIP) - 1);
    }
    ~WorkItem() { free(m_pBlock); }
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

    AMS_ALARM_WORK_ITEM* Get() { return reinterpret_cast<AMS_ALARM_WORK_ITEM*>(m_pBlock); }
    const char* Content() { return reinterpret_cast<const char*>(Get()->struMsg.pData); }
    DWORD Len() { return Get()->struMsg.dwDataLen; }

private:
    unsigned char* m_pBlock = nullptr;
    size_t m_dwSize = 0;
};

// The core's log lines; Logged also makes sure every line written before has arrived.
class LogSink : public dtest::LogSink {
public:
    // Writes a marker line and waits for it, so that every line written before has
    // arrived; then tells whether needle was among them.
    bool Logged(const std::string& needle)
    {
        static int s_iMarker = 0;
        const std::string marker = "fmt_test marker " + std::to_string(++s_iMarker);
        CoreBase_WriteLog(LOG_LEVEL_ERR, "%s", marker.c_str());
        EXPECT_TRUE(Wait(marker));
        return Count(needle) > 0;
    }
};

// A started core with a log sink at every level.
class CoreLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CoreBase_Init());
        // The callback sees the sink as its base.
        ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &LogSink::Cb, static_cast<dtest::LogSink*>(&m_sink)));
    }
    void TearDown() override
    {
        CoreBase_SetLogCallBack(LOG_LEVEL_INF, nullptr, nullptr);
        CoreBase_Fini();
    }
    LogSink m_sink;
};

}  // namespace fmt_test

#endif

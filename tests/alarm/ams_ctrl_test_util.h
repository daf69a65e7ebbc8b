// Shared by the tests of the alarm service's control and exports.
#ifndef AMS_CTRL_TEST_UTIL_H
#define AMS_CTRL_TEST_UTIL_H

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MIRP_AMS_API.h"
#include "dered_test_support.h"

namespace amstest {

inline NETDovek::CMIRPAMSGlobalCtrl* Ctrl() { return NETDovek::GetAMSGlobalCtrl(); }

inline Kavrin::CCoreGlobalCtrlBase* Core() { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

// The library's Init with every default (asynchronous IO on).
inline BOOL Init() { return MIRP_AMS_Init(); }

// Runs fn on its own thread; a call that has not returned after the limit ends the
// test program (a deadlock must fail, not hang the run).
inline void RunWithWatchdog(const std::function<void()>& fn, int iSeconds, const char* pWhat)
{
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::seconds(iSeconds)) != std::future_status::ready) {
        fprintf(stderr, "watchdog: %s did not finish within %d s (deadlock)\n", pWhat, iSeconds);
        fflush(stderr);
        _exit(2);
    }
    worker.join();
    done.get();
}

using dtest::WaitFor;

// Callbacks that accept every alarm, and listen parameters that use them.
inline BOOL OnAlarm(LONG, MIRP_AMS_ALARM_MSG*, void*) { return TRUE; }

inline BOOL OnKavu(LONG, KAVU_ALARM_HEADER*, void*) { return TRUE; }

inline MIRP_AMS_LISTEN_PARAM MirpListen(const char* pIP, WORD wPort, DWORD dwTimeOut = 0)
{
    MIRP_AMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strncpy(struParam.szIP, pIP, sizeof(struParam.szIP) - 1);
    struParam.wPort = wPort;
    struParam.fnMsgCb = OnAlarm;
    struParam.dwTimeOut = dwTimeOut;
    return struParam;
}

inline NET_DALARM_LISTEN_PARAM NetListen(const char* pIP, WORD wPort, DWORD dwBase = 0, DWORD dwCount = 0)
{
    NET_DALARM_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strncpy(struParam.szIP, pIP, sizeof(struParam.szIP) - 1);
    struParam.wPort = wPort;
    struParam.fnMsgCb = OnKavu;
    struParam.byProtocolType = 2;
    struParam.dwTimeOutBase = dwBase;
    struParam.dwTimeOutCount = dwCount;
    return struParam;
}

// Each test runs in its own process: a private working directory keeps the
// log-switch file and log files of one test away from every other.
class AmsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(0, chdir(m_strDir.c_str()));
    }
    void TearDown() override
    {
        NETDovek::CCoreAMSGlobalCtrl::SetFailTimerThread(FALSE);
        while (Ctrl()->GetInitCount() > 0) {
            if (!MIRP_AMS_Fini()) break;
        }
        ASSERT_EQ(0, chdir(DERED_TEST_BINARY_DIR));
    }

    void WriteSwitchFile(const std::string& text)
    {
        // Written aside and renamed, so the timer never reads half a file.
        std::ofstream(m_strDir + "/switch.tmp") << text;
        std::filesystem::rename(m_strDir + "/switch.tmp", m_strDir + "/ZKMIRPSDK_Log_Switch.xml");
    }
    void RemoveSwitchFile() { std::filesystem::remove(m_strDir + "/ZKMIRPSDK_Log_Switch.xml"); }

    std::string m_strDir;
};

}  // namespace amstest

#endif

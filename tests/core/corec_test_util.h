// Helpers of the signal, utility, timer-proxy, callback and performance tests:
// a core started for one test and a sink for the log lines the host receives.
#ifndef COREC_TEST_UTIL_H
#define COREC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

namespace corec {

using dtest::WaitFor;

using LogSink = dtest::LogSink;

// A started core whose log lines (all levels, tag 1 on) reach a sink.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(1);
    }
    void TearDown() override
    {
        // The user pointer stays: a line on its way may still see the old function.
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    LogSink m_sink;
};

}  // namespace corec

#endif

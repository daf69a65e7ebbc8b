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

namespace corec {

// Polls until pred holds or the time-out passes.
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The lines the host's log callback receives.
class LogSink {
public:
    static void Cb(void* pInfo, void* pUser) {
        auto* info = static_cast<Kavrin::LOG_CALLBACK_INFO*>(pInfo);
        auto* self = static_cast<LogSink*>(pUser);
        if (self == nullptr) return;
        std::lock_guard<std::mutex> g(self->m_mu);
        self->m_lines.emplace_back(info->pText, info->dwLen);
        self->m_cv.notify_all();
    }
    size_t Count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (auto& l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> Lines(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        for (auto& l : m_lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    bool WaitCount(const std::string& needle, size_t count, int timeoutMs = 30000) {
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

// A started core whose log lines (all levels, tag 1 on) reach a sink.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(1);
    }
    void TearDown() override {
        // The user pointer stays: a line on its way may still see the old function.
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    LogSink m_sink;
};

}  // namespace corec

#endif

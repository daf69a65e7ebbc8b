// The host's log callback and its user pointer travel together: while the host
// swaps or clears its registration, every call pairs a function with the user
// pointer it was registered with. Also run under ThreadSanitizer (label "tsan").
#include <atomic>
#include <chrono>
#include <thread>

#include "log_test_util.h"

using namespace logtest;

namespace {

struct Host {
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
};

Host g_struHostA;
Host g_struHostB;

void CallBackA(void* pInfo, void* pUser) {
    g_struHostA.calls++;
    if (pInfo == nullptr || pUser != &g_struHostA) g_struHostA.mismatches++;
}

void CallBackB(void* pInfo, void* pUser) {
    g_struHostB.calls++;
    if (pInfo == nullptr || pUser != &g_struHostB) g_struHostB.mismatches++;
}

class LogCallback : public CoreTest {};

TEST_F(LogCallback, FunctionAndUserPointerAreNeverMixed) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++) {
        writers.emplace_back([&] {
            while (!stop.load()) CoreBase_WriteLog(1, "LogCallback, line");
        });
    }
    // Swapping goes on until the writers have reached both registrations.
    auto bothCalled = [] { return g_struHostA.calls.load() > 0 && g_struHostB.calls.load() > 0; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 3000 || (!bothCalled() && std::chrono::steady_clock::now() < until); i++) {
        if (i % 100 == 99) {
            // Cleared now and then: no call may then get a NULL user pointer.
            CoreBase_SetLogCallBack(0, nullptr, nullptr);
        } else if (i % 2 == 0) {
            CoreBase_SetLogCallBack(3, &CallBackA, &g_struHostA);
        } else {
            CoreBase_SetLogCallBack(3, &CallBackB, &g_struHostB);
        }
        if (i % 10 == 0) std::this_thread::yield();
    }
    CoreBase_SetLogCallBack(3, &CallBackA, &g_struHostA);
    ASSERT_TRUE(WaitFor(bothCalled));
    stop = true;
    for (auto& t : writers) t.join();
    CoreBase_SetLogCallBack(0, nullptr, nullptr);
    EXPECT_EQ(0, g_struHostA.mismatches.load()) << g_struHostA.calls.load() << " calls";
    EXPECT_EQ(0, g_struHostB.mismatches.load()) << g_struHostB.calls.load() << " calls";
}

}  // namespace

// The host's log callback and its user pointer travel together: while the host
// swaps or clears its registration, every call pairs a function with the user
// pointer it was registered with. Also run under ThreadSanitizer (label "tsan").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

void CallBackA(void* pInfo, void* pUser)
{
    g_struHostA.calls++;
    if (pInfo == nullptr || pUser != &g_struHostA) g_struHostA.mismatches++;
}

void CallBackB(void* pInfo, void* pUser)
{
    g_struHostB.calls++;
    if (pInfo == nullptr || pUser != &g_struHostB) g_struHostB.mismatches++;
}

class LogCallback : public CoreTest {};

TEST_F(LogCallback, FunctionAndUserPointerAreNeverMixed)
{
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

// A callback that stops in its first call until the test lets it go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    bool open = false;
    std::atomic<int> calls{0};
    std::atomic<int> callsAfterClear{0};
    std::atomic<bool> cleared{false};

    static void CallBack(void*, void* pUser)
    {
        auto* g = static_cast<Gate*>(pUser);
        g->calls++;
        if (g->cleared.load()) g->callsAfterClear++;
        std::unique_lock<std::mutex> l(g->mu);
        g->inside = true;
        g->cv.notify_all();
        g->cv.wait(l, [g] { return g->open; });
    }
};

TEST_F(LogCallback, ClearingWaitsForTheCallbackThatRuns)
{
    Gate gate;
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Gate::CallBack, &gate));
    CoreBase_WriteLog(1, "LogCallback, gate");
    {
        std::unique_lock<std::mutex> l(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(30), [&] { return gate.inside; }));
    }
    std::atomic<bool> returned{false};
    std::thread clearer([&] {
        CoreBase_SetLogCallBack(0, nullptr, nullptr);
        gate.cleared = true;
        returned = true;
    });
    // While the callback still runs with the old user pointer, the host may not free it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.open = true;
    }
    gate.cv.notify_all();
    clearer.join();
    EXPECT_TRUE(returned.load());
    CoreBase_WriteLog(1, "LogCallback, after the clear");
    CoreBase_SetLogCallBack(0, nullptr, nullptr);  // waits for anything still delivered
    EXPECT_EQ(0, gate.callsAfterClear.load());
}

std::atomic<int> g_iSelfClearCalls{0};

void ClearsItself(void*, void*)
{
    g_iSelfClearCalls++;
    CoreBase_SetLogCallBack(0, nullptr, nullptr);  // from inside: nothing to wait for
}

TEST_F(LogCallback, CallbackMayClearItsOwnRegistration)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &ClearsItself, nullptr));
    CoreBase_WriteLog(1, "LogCallback, clear yourself");
    ASSERT_TRUE(WaitFor([] { return g_iSelfClearCalls.load() > 0; }));
    CoreBase_WriteLog(1, "LogCallback, nobody listens");
    CoreBase_SetLogCallBack(0, nullptr, nullptr);
    EXPECT_EQ(1, g_iSelfClearCalls.load());
}

}  // namespace

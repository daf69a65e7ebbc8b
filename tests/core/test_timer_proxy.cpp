// Timer proxies: callbacks at the interval, registration errors, no callback after
// unregistering, a slot never running twice at once, unregistering waiting for a
// running callback, auto-removal and the end of the exchange thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TimerProxy.h"
#include "corec_test_util.h"

using namespace Kavrin;

namespace {

using corec::WaitFor;
using Clock = std::chrono::steady_clock;

// Exercises timer proxies, which call registered slots again and again from an exchange thread and
// its pool. A test creates a proxy, ties a Job to a slot with Reg, and watches the Job's atomic
// counters while callbacks run on other threads. Removing a slot or destroying the proxy from
// outside waits for running callbacks, so TearDown destroys proxies before the core and the Jobs
// go. ProcessThreads reads the thread count from the Linux status file, -1 if the line is absent,
// and tests compare it with a baseline to see proxy threads end.
int ProcessThreads()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// What one registered slot sees.
struct Job {
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    // With 3, calls 1 and 2 return 1 and from the third on it is 0; the default lies far beyond
    // what a test reaches.
    std::atomic<int> returnZeroFrom{1 << 30};  // call number from which the callback returns 0
    std::atomic<int> sleepMs{0};
    std::atomic<bool> finished{false};
    std::mutex mu;
    std::vector<Clock::time_point> times;
    // Read by Cb without a lock, so it has to be set before the slot is registered.
    std::function<void()> inside;  // run inside the callback

    // Runs on a proxy thread. It counts the entry, raises the peak, stamps the time, does the
    // optional sleep and extra work, then marks the end. finished is set before running drops, so
    // a test that sees running at 0 after an unregister also sees finished true.
    static int32_t Cb(void* p)
    {
        auto* j = static_cast<Job*>(p);
        const int now = ++j->running;
        int prev = j->maxRunning.load();
        // Raises the peak without a lock: on failure compare_exchange_weak reloads prev, and the
        // loop ends once the stored value is at least now. With prev 1 and now 2 it stores 2; if
        // another thread stored 3 first, it gives up.
        while (now > prev && !j->maxRunning.compare_exchange_weak(prev, now)) {}
        const int n = ++j->calls;
        {
            std::lock_guard<std::mutex> g(j->mu);
            j->times.push_back(Clock::now());
        }
        j->finished = false;
        if (j->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(j->sleepMs.load()));
        if (j->inside) j->inside();
        j->finished = true;
        --j->running;
        return n >= j->returnZeroFrom ? 0 : 1;
    }
};

TIMER_PROXY_REGISTER Reg(DWORD slot, Job* job, BYTE autoRemove = 0)
{
    TIMER_PROXY_REGISTER r;
    memset(&r, 0, sizeof(r));
    r.dwSessionIndex = slot;
    r.byAutoRemove = autoRemove;
    r.pUserData = job;
    r.fnDataCallBack = &Job::Cb;
    return r;
}

class TimerProxyTest : public corec::CoreTest {
protected:
    void SetUp() override
    {
        corec::CoreTest::SetUp();
        SetModeSwitch(1);  // periods below 1000 ms as given
    }
    void TearDown() override
    {
        // Runs before the base teardown, and m_jobs is freed later still with the fixture, so
        // callbacks cannot meet a dead Job.
        for (int32_t id : m_proxies) CoreBase_DestroryTimerProxy((DWORD)id);
        corec::CoreTest::TearDown();
    }
    static void SetModeSwitch(DWORD v)
    {
        ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH, &v));
    }

    int32_t Create(DWORD slots, DWORD interval, BYTE keep = 0, BYTE threads = 0, TIMER_PROXY_GET_INTERVAL fn = nullptr)
    {
        TIMER_PROXY_PARAM p;
        memset(&p, 0, sizeof(p));
        p.dwTotalNum = slots;
        p.dwInterval = interval;
        p.fnGetInterval = fn;
        p.byThreadNum = threads;
        p.byKeepThread = keep;
        const int32_t id = CoreBase_CreateTimerProxy(&p);
        // Noted for TearDown, so a test that leaves early on a failed ASSERT still has its proxy
        // destroyed.
        if (id >= 0) m_proxies.push_back(id);
        return id;
    }
    void Destroy(int32_t id)
    {
        CoreBase_DestroryTimerProxy((DWORD)id);
        m_proxies.erase(std::remove(m_proxies.begin(), m_proxies.end(), id), m_proxies.end());
    }
    static DWORD IntervalOf(int32_t id)
    {
        CTimerProxyMgr* mgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
        // The member is locked while it is looked up and read, and a successful lock is paired
        // with the unlock below; an id without a proxy gives 0.
        if (mgr == nullptr || !mgr->LockMember(id)) return 0;
        auto* proxy = dynamic_cast<CTimerProxy*>(mgr->GetMember(id));
        const DWORD v = proxy ? proxy->GetInterval() : 0;
        mgr->UnlockMember(id);
        return v;
    }
    // Destroys a proxy before the locals its callbacks use go out of scope.
    struct ProxyGuard {
        TimerProxyTest* test;
        int32_t id;
        ~ProxyGuard()
        {
            if (id >= 0) test->Destroy(id);
        }
    };
    // Jobs outlive the proxies: TearDown destroys the proxies first.
    Job& NewJob()
    {
        // Held by pointer: Job has a mutex and atomics and cannot be moved, and its address, which
        // registrations hold, stays put when the vector grows.
        m_jobs.emplace_back(new Job);
        return *m_jobs.back();
    }
    std::vector<int32_t> m_proxies;
    std::vector<std::unique_ptr<Job>> m_jobs;
};

TEST_F(TimerProxyTest, ShortIntervalsNeedTheModeSwitch)
{
    SetModeSwitch(0);
    const int32_t slow = Create(4, 200);
    ASSERT_GE(slow, 0);
    // With the switch at 0 the 200 ms asked for are raised to 1000; the same request with the
    // switch at 1 stays 200.
    EXPECT_EQ(IntervalOf(slow), 1000u);
    SetModeSwitch(1);
    const int32_t fast = Create(4, 200);
    ASSERT_GE(fast, 0);
    EXPECT_NE(fast, slow);
    EXPECT_EQ(IntervalOf(fast), 200u);
    EXPECT_TRUE(m_sink.WaitCount("CTimerProxyMgr::CreateProxy, iProxyID[", 2));
}

TEST_F(TimerProxyTest, CallsEachSlotOncePerInterval)
{
    const int32_t id = Create(8, 50);
    ASSERT_GE(id, 0);
    Job& a = NewJob();
    Job& b = NewJob();
    auto ra = Reg(0, &a), rb = Reg(7, &b);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &ra), 1);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &rb), 1);
    ASSERT_TRUE(WaitFor([&] { return a.calls >= 6 && b.calls >= 6; }));
    // The proxy is still running, so a callback of a that comes now waits on this lock until the
    // test body ends.
    std::lock_guard<std::mutex> g(a.mu);
    for (size_t i = 1; i < a.times.size(); ++i) {
        // The period is the interval plus one pass: never shorter than the interval.
        EXPECT_GE(a.times[i] - a.times[i - 1], std::chrono::milliseconds(45)) << i;
    }
}

TEST_F(TimerProxyTest, RegistrationErrors)
{
    const int32_t id = Create(4, 50);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    auto r = Reg(1, &job);

    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_RigisterTimerProxy(-1, &r), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(m_sink.WaitCount("Interim_RigisterTimerProxy, iProxyID == SDK_INVALID_ID", 1));

    EXPECT_EQ(Interim_RigisterTimerProxy(id + 1, &r), 0);  // no proxy there

    auto outside = Reg(4, &job);
    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_RigisterTimerProxy(id, &outside), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);

    auto noFn = Reg(1, &job);
    noFn.fnDataCallBack = nullptr;
    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_RigisterTimerProxy(id, &noFn), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_RigisterTimerProxy(id, nullptr), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);

    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    CoreBase_SetLastError(0);
    // A taken slot has an error of its own, 41; the wrong arguments, the free slot and the id -1
    // in this test give 17.
    EXPECT_EQ(Interim_RigisterTimerProxy(id, &r), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 41u);
    EXPECT_TRUE(m_sink.WaitCount("is Used, dwSessionIndex2[1]", 1));

    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 2), 0);  // free slot
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 9), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    CoreBase_SetLastError(0);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(-1, 1), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 1), 1);
}

TEST_F(TimerProxyTest, NoCallbackAfterUnregister)
{
    const int32_t id = Create(4, 20);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    auto r = Reg(2, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    ASSERT_TRUE(WaitFor([&] { return job.calls >= 3; }));
    ASSERT_EQ(Interim_UnRigisterTimerProxy(id, 2), 1);
    // Unregistering waited for a callback in progress, so this count is final; 250 ms at 20 ms
    // would add about 12 calls otherwise.
    const int after = job.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a dozen intervals
    EXPECT_EQ(job.calls.load(), after);
    // The slot is free again.
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    EXPECT_TRUE(WaitFor([&] { return job.calls > after; }));
}

TEST_F(TimerProxyTest, SlowCallbackIsSkippedNeverRunTwiceAtOnce)
{
    const int32_t id = Create(4, 20);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    job.sleepMs = 150;
    auto r = Reg(3, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    ASSERT_TRUE(WaitFor([&] { return job.calls >= 4; }));
    EXPECT_EQ(job.maxRunning.load(), 1);
    // A 150 ms callback spans about seven 20 ms intervals; passes that find the slot busy log this
    // line and skip it, so three come quickly.
    EXPECT_TRUE(m_sink.WaitCount("CTimerProxy::ExchangeThread, TimerProxy work is processing, iProxy[3]", 3));
}

TEST_F(TimerProxyTest, UnregisterWaitsForTheRunningCallback)
{
    const int32_t id = Create(4, 20);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    job.sleepMs = 300;
    auto r = Reg(0, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    // Waiting for running to be 1 puts the unregister inside the 300 ms sleep; called earlier, it
    // could find no callback to wait for.
    ASSERT_TRUE(WaitFor([&] { return job.running.load() == 1; }));
    ASSERT_EQ(Interim_UnRigisterTimerProxy(id, 0), 1);
    // Returned only after the callback had: the caller may free its object now.
    EXPECT_EQ(job.running.load(), 0);
    EXPECT_TRUE(job.finished.load());
}

TEST_F(TimerProxyTest, AutoRemoveDropsTheSlotAndEndsTheThread)
{
    // Taken before the proxy exists, so its exchange thread and pool count as extra.
    const int baseline = ProcessThreads();
    const int32_t id = Create(4, 20, /*keep*/ 0);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    job.returnZeroFrom = 3;
    auto r = Reg(1, &job, /*autoRemove*/ 1);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    ASSERT_TRUE(WaitFor([&] { return job.calls >= 3; }));
    // The last registration went: the exchange thread and its pool end.
    EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == baseline; })) << ProcessThreads() << " vs " << baseline;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Three calls and no more: the third returned 0, and 150 ms would have held seven more
    // intervals.
    EXPECT_EQ(job.calls.load(), 3);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 1), 0);  // already removed

    // A flag of 0 keeps a registration whatever the callback returns.
    Job& kept = NewJob();
    kept.returnZeroFrom = 1;
    auto rk = Reg(1, &kept, 0);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &rk), 1);
    EXPECT_TRUE(WaitFor([&] { return kept.calls >= 3; }));
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 1), 1);
}

TEST_F(TimerProxyTest, RefusedRegistrationHoldsNoThread)
{
    const int baseline = ProcessThreads();
    const int32_t id = Create(4, 20, /*keep*/ 0);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    auto r = Reg(1, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    EXPECT_EQ(Interim_RigisterTimerProxy(id, &r), 0);  // used slot
    ASSERT_EQ(Interim_UnRigisterTimerProxy(id, 1), 1);
    // The refused call kept no reference: the last removal ends the thread.
    EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == baseline; })) << ProcessThreads() << " vs " << baseline;
}

TEST_F(TimerProxyTest, KeepThreadHoldsTheExchangeThread)
{
    const int baseline = ProcessThreads();
    const int32_t id = Create(4, 20, /*keep*/ 1);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    auto r = Reg(0, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    ASSERT_TRUE(WaitFor([&] { return job.calls >= 2; }));
    ASSERT_EQ(Interim_UnRigisterTimerProxy(id, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No slot is left, yet the thread stays; in the tests with keep 0 the count falls back to the
    // baseline at this point.
    EXPECT_GT(ProcessThreads(), baseline);
    Destroy(id);
    EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == baseline; }));
}

TEST_F(TimerProxyTest, CallbackMayUnregisterItself)
{
    for (BYTE keep : {0, 1}) {
        SCOPED_TRACE(keep);
        const int32_t id = Create(4, 20, keep);
        ASSERT_GE(id, 0);
        Job& job = NewJob();
        std::atomic<int> unregistered{-1};
        // Declared after unregistered, so it is destroyed first: the proxy is gone before the
        // lambda's captured local dies.
        ProxyGuard guard{this, id};
        job.inside = [&] {
            // Cb raises calls before running this, so the condition holds in the second call.
            // Unregistering from inside must not wait for the callback it is called from, or the
            // thread would wait for itself.
            if (job.calls == 2) unregistered = Interim_UnRigisterTimerProxy(id, 2);
        };
        auto r = Reg(2, &job);
        ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
        ASSERT_TRUE(WaitFor([&] { return unregistered.load() != -1; }));
        EXPECT_EQ(unregistered.load(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_EQ(job.calls.load(), 2);
        // And a new registration starts it all again.
        Job& next = NewJob();
        auto rn = Reg(2, &next);
        ASSERT_EQ(Interim_RigisterTimerProxy(id, &rn), 1);
        EXPECT_TRUE(WaitFor([&] { return next.calls >= 2; }));
    }
}

TEST_F(TimerProxyTest, DestroyWaitsForRunningCallbacks)
{
    const int32_t id = Create(16, 10);
    ASSERT_GE(id, 0);
    std::vector<Job*> jobs;
    for (DWORD i = 0; i < 16; ++i) {
        jobs.push_back(&NewJob());
        jobs.back()->sleepMs = 30;
        auto r = Reg(i, jobs.back());
        ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    }
    ASSERT_TRUE(WaitFor([&] {
        for (auto& j : jobs)
            if (j->calls == 0) return false;
        return true;
    }));
    Destroy(id);
    for (auto& j : jobs) EXPECT_EQ(j->running.load(), 0);
    std::vector<int> counts;
    for (auto& j : jobs) counts.push_back(j->calls);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->calls.load(), counts[i]);
    EXPECT_EQ(Interim_UnRigisterTimerProxy(id, 0), 0);
    EXPECT_TRUE(m_sink.WaitCount("CTimerProxyMgr::DestroyProxy, iProxyID[", 1));
}

TEST_F(TimerProxyTest, DestroyWhileACallbackUnregistersItself)
{
    const int32_t id = Create(4, 10, 1);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
    ProxyGuard guard{this, id};
    job.inside = [&] {
        // Just the first call goes on; later ones return at once, so result is written a single
        // time.
        if (entered.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the destroy starts meanwhile
        // Two waits could lock each other here: the destroy waits for this callback while the
        // callback asks the same proxy to remove its slot. The result must still be 1.
        result = Interim_UnRigisterTimerProxy(id, 0);
    };
    auto r = Reg(0, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    auto destroying = std::async(std::launch::async, [&] { Destroy(id); });
    ASSERT_EQ(destroying.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.load(), 1);
}

DWORD g_nextInterval = 30;
// Handed to the proxy as fnGetInterval; its value replaces the 5000 ms given at creation after the
// first pass.
DWORD NextInterval() { return g_nextInterval; }

TEST_F(TimerProxyTest, IntervalFunctionSetsThePeriod)
{
    g_nextInterval = 30;
    const int32_t id = Create(2, 5000, 0, 0, &NextInterval);
    ASSERT_GE(id, 0);
    Job& job = NewJob();
    auto r = Reg(0, &job);
    ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    // The first pass comes after 5 s; from then on every 30 ms.
    ASSERT_TRUE(WaitFor([&] { return job.calls >= 4; }, 30000));
    EXPECT_EQ(IntervalOf(id), 30u);
}

// The timer-proxy thread setting caps a proxy's pool.
class TimerProxyThreadsTest : public TimerProxyTest {
protected:
    void SetUp() override
    {
        // The 2 here is the limit that the test's peak is compared with; it is set before the base
        // SetUp brings up the fixture.
        CORE_THREADPOOL_CFG cfg = {0, 0, 0, 2, 0};
        ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &cfg));
        TimerProxyTest::SetUp();
    }
};

TEST_F(TimerProxyThreadsTest, ThreadNumberIsCappedBySetting)
{
    const int32_t id = Create(8, 10, 0, /*threads*/ 50);
    ASSERT_GE(id, 0);
    std::atomic<int> now{0}, peak{0};
    ProxyGuard guard{this, id};
    std::vector<Job*> jobs;
    for (DWORD i = 0; i < 6; ++i) {
        jobs.push_back(&NewJob());
        Job* j = jobs.back();
        // Captures now and peak by reference, which is why guard comes after them: it destroys the
        // proxy while they still exist.
        j->inside = [&] {
            const int n = ++now;
            int p = peak.load();
            while (n > p && !peak.compare_exchange_weak(p, n)) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            --now;
        };
        auto r = Reg(i, j);
        ASSERT_EQ(Interim_RigisterTimerProxy(id, &r), 1);
    }
    ASSERT_TRUE(WaitFor([&] {
        for (auto& j : jobs)
            if (j->calls < 3) return false;
        return true;
    }));
    // Exactly 2: 50 threads were asked for and six 40 ms jobs compete, so a lower peak would mean
    // no parallel work and a higher one no cap.
    EXPECT_EQ(peak.load(), 2);
}

}  // namespace

// Core signal (post, wait, time-out) and the pause handshake of the multi-thread control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kavrin/CoreSignal.h"
#include "corec_test_util.h"

using namespace Kavrin;

namespace {

using corec::CoreTest;
using corec::WaitFor;
using Clock = std::chrono::steady_clock;

// Drives CCoreSignal as a counting signal and CMultiThreadControl as a two-sided pause handshake.
// A Pause call waits until the worker, reaching CheckPause, has acknowledged; Resume lets the
// worker out, and Stop frees both sides until StartPaused arms the control again. The Worker class
// plays the looping thread, exposing its loop count and whether it is at its check. Pauses that
// should block run in std::async, and a short wait_for that times out is taken as the sign that
// they do.
class SignalTest : public CoreTest {};

TEST_F(SignalTest, PostsAreCounted)
{
    CCoreSignal sig;
    ASSERT_TRUE(sig.Create());
    EXPECT_TRUE(sig.Post());
    EXPECT_TRUE(sig.Post());
    // A time of 0 polls: each success uses up one post, so two posts allow two waits and the third
    // finds nothing.
    EXPECT_TRUE(sig.TimedWait(0));
    EXPECT_TRUE(sig.TimedWait(0));
    EXPECT_FALSE(sig.TimedWait(0));
    EXPECT_TRUE(sig.Destroy());
    EXPECT_TRUE(sig.Destroy());  // already destroyed: nothing to do
}

TEST_F(SignalTest, NothingWorksBeforeCreate)
{
    CCoreSignal sig;
    EXPECT_FALSE(sig.Post());
    EXPECT_FALSE(sig.TimedWait(0));
    EXPECT_FALSE(sig.Wait());
    EXPECT_TRUE(sig.Destroy());
    ASSERT_TRUE(sig.Create());
    ASSERT_TRUE(sig.Destroy());
    EXPECT_FALSE(sig.Post());
}

TEST_F(SignalTest, TimedWaitTimesOut)
{
    CCoreSignal sig;
    ASSERT_TRUE(sig.Create());
    const auto t0 = Clock::now();
    EXPECT_FALSE(sig.TimedWait(120));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
}

TEST_F(SignalTest, PostFromAnotherThreadWakesWaiters)
{
    CCoreSignal sig;
    ASSERT_TRUE(sig.Create());
    auto timed = std::async(std::launch::async, [&] { return sig.TimedWait(QMT_INFINITE); });
    auto plain = std::async(std::launch::async, [&] { return sig.Wait(); });
    // Posts are counted, so it does not matter whether the waiters are already blocked; two posts
    // serve two waiters, one each.
    ASSERT_TRUE(sig.Post());
    ASSERT_TRUE(sig.Post());
    ASSERT_EQ(timed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(plain.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(timed.get());
    EXPECT_TRUE(plain.get());
}

TEST(SignalNoCore, WorksFromTheHeapBeforeInitialisation)
{
    CCoreSignal sig;
    ASSERT_TRUE(sig.Create());
    EXPECT_TRUE(sig.Post());
    EXPECT_TRUE(sig.TimedWait(0));
    CMultiThreadControl ctl;
    EXPECT_TRUE(ctl.CheckResource());
}

// ---- multi-thread control -----------------------------------------------------

// A worker that counts its loops and calls CheckPause at each.
class Worker {
public:
    explicit Worker(CMultiThreadControl* ctl) : m_ctl(ctl), m_thread([this] { Run(); }) {}
    // The control must outlive the worker, so tests declare it first. Stop has to come before
    // join: a parked worker would otherwise stay in CheckPause, never see m_quit, and join would
    // hang.
    ~Worker()
    {
        m_quit = true;
        m_ctl->Stop();
        m_thread.join();
    }
    long Loops() const { return m_loops.load(); }
    bool InPause() const { return m_inPause.load(); }

private:
    void Run()
    {
        while (!m_quit) {
            // Raised on each loop, request or not, so true means at or near the check; only
            // together with a returned Pause does it mean parked.
            m_inPause = true;
            m_ctl->CheckPause();
            m_inPause = false;
            m_loops++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    CMultiThreadControl* m_ctl;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_inPause{false};
    std::atomic<long> m_loops{0};
    // Declared last because members are initialised in this order: Run must not start before the
    // atomics it reads are set up.
    std::thread m_thread;
};

TEST_F(SignalTest, PauseParksTheWorkerAndResumeReleasesIt)
{
    CMultiThreadControl ctl;
    ASSERT_TRUE(ctl.CheckResource());
    Worker worker(&ctl);
    ASSERT_TRUE(WaitFor([&] { return worker.Loops() > 5; }));

    for (int round = 0; round < 3; ++round) {
        ctl.Pause();  // returns once the worker has acknowledged
        ASSERT_TRUE(worker.InPause());
        const long parked = worker.Loops();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        // At about 200 microseconds a loop, 60 ms would leave room for up to 300 loops if the
        // worker were not held.
        EXPECT_EQ(worker.Loops(), parked) << "the worker ran while paused";

        ctl.Pause();  // already paused: returns at once
        EXPECT_EQ(worker.Loops(), parked);

        ctl.Resume();  // returns once the worker has left its pause
        ASSERT_TRUE(WaitFor([&] { return worker.Loops() > parked + 3; }));
    }
    // No pause pending: returns at once.
    auto resumed = std::async(std::launch::async, [&] { ctl.Resume(); });
    EXPECT_EQ(resumed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(SignalTest, StopReleasesAPauseTheWorkerNeverAnswers)
{
    CMultiThreadControl ctl;
    auto pausing = std::async(std::launch::async, [&] { ctl.Pause(); });
    EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ctl.Stop();
    EXPECT_EQ(pausing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Stopped: neither side waits any more.
    ctl.Pause();
    ctl.CheckPause();
}

TEST_F(SignalTest, StopReleasesAParkedWorker)
{
    CMultiThreadControl ctl;
    Worker worker(&ctl);
    ctl.Pause();
    ASSERT_TRUE(worker.InPause());
    const long parked = worker.Loops();
    ctl.Stop();
    EXPECT_TRUE(WaitFor([&] { return worker.Loops() > parked; }));
}

TEST_F(SignalTest, CheckPauseWithoutRequestReturnsAtOnce)
{
    CMultiThreadControl ctl;
    auto check = std::async(std::launch::async, [&] {
        for (int i = 0; i < 100; ++i) ctl.CheckPause();
    });
    EXPECT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The acknowledgement was not touched: a later Pause still waits for the worker.
    auto pausing = std::async(std::launch::async, [&] { ctl.Pause(); });
    EXPECT_EQ(pausing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ctl.Stop();
    pausing.wait();
}

TEST_F(SignalTest, StartPausedParksTheWorkerAtItsFirstCheck)
{
    CMultiThreadControl ctl;
    ctl.Stop();
    // Stop left the control in its no-waiting state; StartPaused leaves a request pending before
    // the thread exists, so there is nobody whose acknowledgement it could wait for.
    ctl.StartPaused();
    Worker worker(&ctl);
    ASSERT_TRUE(WaitFor([&] { return worker.InPause(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // InPause alone may be true in passing; a count still at 0 after 40 ms shows that the first
    // check did not return.
    EXPECT_EQ(worker.Loops(), 0);
    ctl.Resume();
    EXPECT_TRUE(WaitFor([&] { return worker.Loops() > 0; }));
}

}  // namespace

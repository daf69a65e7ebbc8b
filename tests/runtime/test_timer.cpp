// Periodic timers: first expiry soon after the start, then every period;
// nothing after Kill; the table holds 1000.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "QMT.h"

namespace {

using Clock = std::chrono::steady_clock;

// Records every call of a timer and lets the test wait for a number of them.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> calls;
    std::vector<uint32_t> indexes;

    // Runs on the timer's thread, so the vectors are touched only under the mutex here. The user
    // value carries the Recorder's address, which is why each test must kill its timer before its
    // Recorder leaves scope.
    static void Callback(uint32_t index, uintptr_t user)
    {
        Recorder* r = reinterpret_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->calls.push_back(Clock::now());
        r->indexes.push_back(index);
        r->cv.notify_all();
    }
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before the first wait, so calls that came before WaitFor still
        // count. The 30 s limit turns a dead timer into a failed assertion instead of a hang.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

void Nothing(uint32_t, uintptr_t) {}

TEST(Timer, FirstCallComesLongBeforeThePeriod)
{
    Recorder r;
    // 12345 lies outside the table of 1000, so an index that QMT_SetTimer leaves unwritten fails
    // the range check below.
    uint32_t index = 12345;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(QMT_SetTimer(Recorder::Callback, reinterpret_cast<uintptr_t>(&r), 60000, &index, 0), 0);
    EXPECT_LT(index, (uint32_t)QMT_TIMER_MAX_EVENT);
    ASSERT_TRUE(r.WaitFor(1));
    // Reading calls without the mutex relies on the 60 s period: no second call is due while the
    // test looks at the first.
    EXPECT_LT(r.calls[0] - start, std::chrono::seconds(20)) << "not one period (60 s) later";
    EXPECT_EQ(r.indexes[0], index) << "the callback gets its own slot index";
    EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
}

TEST(Timer, CallsRepeatEveryPeriod)
{
    Recorder r;
    uint32_t index = 0;
    ASSERT_EQ(QMT_SetTimer(Recorder::Callback, reinterpret_cast<uintptr_t>(&r), 40, &index, 0), 0);
    ASSERT_TRUE(r.WaitFor(6));
    // The kill has to come before calls is read, because a further push_back could move the
    // vector's storage during the read.
    ASSERT_EQ(QMT_KillTimer((int32_t)index), 0);
    // From the second call on the spacing is the period; a call delayed on a
    // busy machine only makes the next gap shorter by that delay.
    auto span = r.calls[5] - r.calls[1];
    // calls[1] to calls[5] spans four periods, 4 * 40 = 160 ms, and 20 ms of slack leaves a lower
    // bound of 140 ms. There is no upper bound, since a busy machine may stretch the span.
    EXPECT_GE(span, std::chrono::milliseconds(4 * 40 - 20));
}

TEST(Timer, MultimediaFlagRunsTheSameWay)
{
    Recorder r;
    uint32_t index = 0;
    // The last argument is 1 here and 0 in the other tests; the index, the repeated calls and the
    // kill are expected to behave alike.
    ASSERT_EQ(QMT_SetTimer(Recorder::Callback, reinterpret_cast<uintptr_t>(&r), 10, &index, 1), 0);
    ASSERT_TRUE(r.WaitFor(3));
    EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
}

// Checks that QMT_KillTimer waits for a running callback. The callback sleeps 2 ms on a 1 ms
// period, so a kill is likely to land while one is running, and twenty rounds repeat the chance.
TEST(Timer, NoCallbackRunsAfterKillReturns)
{
    struct State {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> killed{false};
        std::atomic<bool> lateCall{false};
    } s;
    auto cb = [](uint32_t, uintptr_t user) {
        State* st = reinterpret_cast<State*>(user);
        // killed is set only after QMT_KillTimer has returned, so a callback that sees it on entry
        // started too late. lateCall is not reset between rounds, so one late call keeps failing
        // the later rounds too.
        if (st->killed.load()) st->lateCall.store(true);
        st->inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        st->inside.store(false);
        st->calls.fetch_add(1);
    };
    for (int round = 0; round < 20; ++round) {
        // Both resets must precede QMT_SetTimer: a killed flag left from the previous round would
        // make the first proper call look late.
        s.calls.store(0);
        s.killed.store(false);
        uint32_t index = 0;
        ASSERT_EQ(QMT_SetTimer(cb, reinterpret_cast<uintptr_t>(&s), 1, &index, 0), 0);
        while (s.calls.load() < 3) std::this_thread::yield();
        ASSERT_EQ(QMT_KillTimer((int32_t)index), 0);
        s.killed.store(true);
        EXPECT_FALSE(s.inside.load()) << "Kill returned while the callback ran";
        // The count is taken after the kill and compared again 10 ms later, ten periods of this
        // timer, so a call that slipped through would change it.
        int seen = s.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a window for a stray call
        EXPECT_EQ(s.calls.load(), seen);
        EXPECT_FALSE(s.lateCall.load());
    }
}

// Fills the table, checks the refusal, then frees and reuses one slot. It needs an empty table at
// the start, so a timer left running by another test in the same process would make the filling
// loop fail.
TEST(Timer, TheThousandAndFirstIsRefused)
{
    std::vector<uint32_t> indexes;
    for (int i = 0; i < QMT_TIMER_MAX_EVENT; ++i) {
        uint32_t index = 0;
        ASSERT_EQ(QMT_SetTimer(Nothing, 0, 3600000, &index, 0), 0) << i;
        indexes.push_back(index);
    }
    std::set<uint32_t> distinct(indexes.begin(), indexes.end());
    EXPECT_EQ(distinct.size(), (size_t)QMT_TIMER_MAX_EVENT);
    // 1000 distinct values with 999 as the largest can only be the indexes 0 to 999, so the whole
    // table is in use.
    EXPECT_EQ(*distinct.rbegin(), (uint32_t)QMT_TIMER_MAX_EVENT - 1);

    setenv(QMT_DEBUG_OUTPUT_ENV, "1", 1);
    // 777 is a marker: it must survive the refused call unchanged.
    uint32_t extra = 777;
    testing::internal::CaptureStderr();
    EXPECT_EQ(QMT_SetTimer(Nothing, 0, 1000, &extra, 0), -1);
    std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_EQ(extra, 777u) << "no index is handed out";
    EXPECT_NE(refused.find("QMT_SetTimer MAX_EVENT error"), std::string::npos) << refused;

    // A freed slot is the first one taken again; a good start says nothing.
    ASSERT_EQ(QMT_KillTimer(500), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(QMT_SetTimer(Nothing, 0, 1000, &extra, 0), 0);
    // Debug output is still switched on here, so the empty text shows that a successful start
    // prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv(QMT_DEBUG_OUTPUT_ENV);
    EXPECT_EQ(extra, 500u);
    // Slot 500 was freed and taken again, so the original list still names each occupied slot
    // exactly once.
    for (uint32_t index : indexes) EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
}

TEST(Timer, KillChecksTheIndex)
{
    uint32_t index = 0;
    ASSERT_EQ(QMT_SetTimer(Nothing, 0, 1000, &index, 0), 0);
    // The values are below the table, just past its end, far past it, and a slot inside it that
    // holds no timer. The modulo keeps the last one in range: index 999 would give 0.
    const int32_t bad[] = {-1, QMT_TIMER_MAX_EVENT, 0x7FFFFFFF, (int32_t)((index + 1) % QMT_TIMER_MAX_EVENT)};
    for (int32_t i : bad) EXPECT_EQ(QMT_KillTimer(i), -1) << i;
    EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
    EXPECT_EQ(QMT_KillTimer((int32_t)index), -1) << "a second kill of a free slot";
    EXPECT_EQ(QMT_SetTimer(Nothing, 0, 1000, nullptr, 0), -1);
}

// A kill that waits for the running callback would wait for itself when called from that callback,
// so it must return -1 instead of blocking.
TEST(Timer, KillFromItsOwnCallbackIsRefused)
{
    struct State {
        std::atomic<int32_t> index{-1};
        std::atomic<int> result{1};
    } s;
    auto cb = [](uint32_t idx, uintptr_t user) {
        State* st = reinterpret_cast<State*>(user);
        // The starting value 1 means not tried yet. It is neither 0 nor -1, so the loop below can
        // wait for it to change, and later calls of the timer do not try again.
        if (st->result.load() == 1) st->result.store(QMT_KillTimer((int32_t)idx));
    };
    uint32_t index = 0;
    ASSERT_EQ(QMT_SetTimer(cb, reinterpret_cast<uintptr_t>(&s), 5, &index, 0), 0);
    while (s.result.load() == 1) std::this_thread::yield();
    EXPECT_EQ(s.result.load(), -1);
    // The refused kill must leave the timer in place, so this one from outside the callback still
    // finds it and succeeds.
    EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
}

TEST(Timer, ConcurrentSettersGetDistinctSlots)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    // Sized before the threads start and never resized, so each thread can write its own got[t]
    // without a lock.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                uint32_t index = 0;
                if (QMT_SetTimer(Nothing, 0, 5, &index, 0) == 0) got[t].push_back(index);
                // Every other timer is killed at once, so sets and kills interleave.
                if (i % 2 == 1 && !got[t].empty()) {
                    EXPECT_EQ(QMT_KillTimer((int32_t)got[t].back()), 0);
                    got[t].pop_back();
                }
            }
        });
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    size_t total = 0;
    for (auto& v : got) {
        total += v.size();
        all.insert(v.begin(), v.end());
    }
    // 8 threads set 40 timers each and kill one after every second set, so 320 - 160 = 160 remain.
    // A failed set is not reported in the thread but lowers this total.
    EXPECT_EQ(total, (size_t)kThreads * kEach / 2);
    EXPECT_EQ(all.size(), total) << "no slot was handed out twice";
    for (uint32_t index : all) EXPECT_EQ(QMT_KillTimer((int32_t)index), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "QMT.h"

namespace {

using namespace std::chrono_literals;

// Collects the alarms as the clock thread fires them.
struct Recorder {
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<uint32_t> ids;
    std::vector<void*> users;
    std::vector<std::chrono::steady_clock::time_point> times;

    static void OnAlarm(qmt::CAlarmClock*, uint32_t id, void* user)
    {
        Recorder* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ids.push_back(id);
        self->users.push_back(user);
        self->times.push_back(std::chrono::steady_clock::now());
        self->fired.notify_all();
    }

    bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return fired.wait_for(lock, limit, [&] { return ids.size() >= count; });
    }

    std::vector<uint32_t> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
};

TEST(AlarmClock, FiresInOrderOfDueTime)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder rec;
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 600));
    ASSERT_TRUE(clock.AddAlarm(2, &Recorder::OnAlarm, &rec, 200));
    ASSERT_TRUE(clock.AddAlarm(3, &Recorder::OnAlarm, &rec, 400));
    ASSERT_TRUE(rec.WaitFor(3));
    EXPECT_EQ(rec.Ids(), (std::vector<uint32_t>{2, 3, 1}));
}

TEST(AlarmClock, EqualDueTimesKeepOrderOfAddition)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder rec;
    std::vector<uint32_t> expected;
    // Added within the same few milliseconds, most share one due time.
    for (uint32_t id = 10; id < 40; ++id) {
        ASSERT_TRUE(clock.AddAlarm(id, &Recorder::OnAlarm, &rec, 150));
        expected.push_back(id);
    }
    ASSERT_TRUE(rec.WaitFor(expected.size()));
    EXPECT_EQ(rec.Ids(), expected);
}

TEST(AlarmClock, DuplicateIdentifierIsRefusedAndFirstStays)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder first, second;
    ASSERT_TRUE(clock.AddAlarm(7, &Recorder::OnAlarm, &first, 100));
    EXPECT_FALSE(clock.AddAlarm(7, &Recorder::OnAlarm, &second, 0));
    ASSERT_TRUE(first.WaitFor(1));
    EXPECT_EQ(first.Ids(), std::vector<uint32_t>{7});
    // Once fired, the identifier is free again.
    EXPECT_TRUE(clock.AddAlarm(7, &Recorder::OnAlarm, &second, 0));
    ASSERT_TRUE(second.WaitFor(1));
}

TEST(AlarmClock, CancelledAlarmNeverFires)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder rec;
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 100));
    ASSERT_TRUE(clock.AddAlarm(2, &Recorder::OnAlarm, &rec, 300));
    EXPECT_EQ(clock.CancelAlarm(1), 1);
    EXPECT_EQ(clock.CancelAlarm(1), 0);
    EXPECT_EQ(clock.CancelAlarm(99), 0);
    // Alarm 2 is due after the cancelled one: once it fired, 1 would have too.
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Ids(), std::vector<uint32_t>{2});
    EXPECT_EQ(clock.CancelAlarm(2), 0);
}

TEST(AlarmClock, EarlierAlarmInterruptsALongWait)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder rec;
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 60000));
    std::this_thread::sleep_for(50ms);  // let the thread settle into the long wait
    auto added = std::chrono::steady_clock::now();
    ASSERT_TRUE(clock.AddAlarm(2, &Recorder::OnAlarm, &rec, 100));
    ASSERT_TRUE(rec.WaitFor(1, 20s));
    EXPECT_EQ(rec.Ids(), std::vector<uint32_t>{2});
    EXPECT_GE(rec.times[0] - added, 95ms);
    EXPECT_EQ(clock.CancelAlarm(1), 1);
}

TEST(AlarmClock, NegativeDelayIsDueAtOnce)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Recorder rec;
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 30000));
    ASSERT_TRUE(clock.AddAlarm(2, &Recorder::OnAlarm, &rec, -5000));
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Ids(), std::vector<uint32_t>{2});
}

TEST(AlarmClock, AlarmsWaitForStart)
{
    qmt::CAlarmClock clock;
    clock.Stop();  // never started: nothing to do
    Recorder rec;
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 0));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rec.Ids().empty());
    ASSERT_EQ(clock.Start(), 1);
    ASSERT_TRUE(rec.WaitFor(1));
}

TEST(AlarmClock, RunsAgainAfterStop)
{
    qmt::CAlarmClock clock;
    Recorder rec;
    ASSERT_EQ(clock.Start(), 1);
    EXPECT_EQ(clock.Start(), 1);  // already running
    ASSERT_TRUE(clock.AddAlarm(1, &Recorder::OnAlarm, &rec, 60000));
    clock.Stop();
    // Stop dropped the queued alarm.
    EXPECT_EQ(clock.CancelAlarm(1), 0);

    ASSERT_EQ(clock.Start(), 1);
    ASSERT_TRUE(clock.AddAlarm(2, &Recorder::OnAlarm, &rec, 10));
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Ids(), std::vector<uint32_t>{2});
    clock.Stop();
    clock.Stop();
}

struct Chain {
    Recorder rec;
    int left = 3;
    static void OnAlarm(qmt::CAlarmClock* clock, uint32_t id, void* user)
    {
        Chain* self = static_cast<Chain*>(user);
        Recorder::OnAlarm(clock, id, &self->rec);
        if (--self->left > 0) clock->AddAlarm(id, &Chain::OnAlarm, user, 10);
    }
};

TEST(AlarmClock, CallbackMayAddItsNextAlarm)
{
    qmt::CAlarmClock clock;
    ASSERT_EQ(clock.Start(), 1);
    Chain chain;
    ASSERT_TRUE(clock.AddAlarm(1, &Chain::OnAlarm, &chain, 0));
    ASSERT_TRUE(chain.rec.WaitFor(3));
    EXPECT_EQ(chain.rec.Ids(), (std::vector<uint32_t>{1, 1, 1}));
}

TEST(AlarmClock, DestructionDropsPendingAlarms)
{
    Recorder rec;
    {
        qmt::CAlarmClock clock;
        ASSERT_EQ(clock.Start(), 1);
        for (uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(clock.AddAlarm(id, &Recorder::OnAlarm, &rec, 60000));
    }
    EXPECT_TRUE(rec.Ids().empty());
}

}  // namespace

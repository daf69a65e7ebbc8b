// Fixed thread pool: limits, posting with and without waiting, worker start
// on demand, destruction after running tasks.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

using dtest::ThreadCount;

// An ended thread can stay listed for a moment after it was joined.
int SettledThreadCount(int expected)
{
    // The count is stored on each poll, so after a time-out the caller compares, and prints, the
    // last number seen.
    int n = ThreadCount();
    dtest::WaitFor([&] { return (n = ThreadCount()) == expected; }, 10000);
    return n;
}

// Tasks block on the gate until the test opens it.
struct Gate {
    // Guards open, running and finished. Tests read finished without it only once the pool is
    // destroyed and no task is left.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int finished = 0;

    // One condition variable serves tasks waiting for open and tests waiting for a count. All
    // waiters are therefore notified at each change, as waking a single one could pick the wrong
    // one.
    static uint32_t Task(void* param)
    {
        Gate* g = static_cast<Gate*>(param);
        std::unique_lock<std::mutex> lock(g->mutex);
        g->running++;
        g->cv.notify_all();
        // The wait gives up the mutex, so many tasks can be inside at once. A task that arrives
        // after opening passes straight through.
        g->cv.wait(lock, [g] { return g->open; });
        g->running--;
        g->finished++;
        g->cv.notify_all();
        return 0;
    }
    // running falls again as tasks leave, so this is meaningful only while the gate is shut. A
    // failed assertion ends just this helper, not the calling test.
    void WaitRunning(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return running >= n; }));
    }
    // finished only rises, so this also works after the gate has been opened.
    void WaitFinished(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished >= n; }));
    }
    // The gate is never shut again, so one call lets out present and later tasks alike.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

uint32_t Count(void* param)
{
    static_cast<std::atomic<int>*>(param)->fetch_add(1);
    return 0;
}

// Brackets each test with QMT_Init and QMT_Fini, so pools must be created and destroyed within the
// test body.
class FixedPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QMT_Init(), 0); }
    void TearDown() override { QMT_Fini(); }
};

TEST_F(FixedPool, MaximumOf512IsAcceptedAnd513Refused)
{
    // The message is checked on stderr, so output is switched on just for this call and off again
    // to keep it out of later tests.
    setenv(QMT_DEBUG_OUTPUT_ENV, "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QMT_ThreadPool_Create(0, 513, 0), nullptr);
    std::string text = testing::internal::GetCapturedStderr();
    unsetenv(QMT_DEBUG_OUTPUT_ENV);
    EXPECT_NE(text.find("quorin !!! QMT_ThreadPool_Create nMaxCount > MAX_THREAD_PER_THREADPOOL error, return -1 1"),
              std::string::npos)
        << text;
    QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_Create(0, 512, 65536);
    ASSERT_NE(pool, nullptr);

    // All 512 can hold a task at once; the 513th post finds none free.
    Gate gate;
    for (int i = 0; i < 512; ++i) ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0) << i;
    // Without this wait the next post could not be known to meet 512 occupied workers.
    gate.WaitRunning(512);
    EXPECT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), -1);
    gate.Open();
    EXPECT_EQ(QMT_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(gate.finished, 512);
}

TEST_F(FixedPool, InitialCountAboveMaximumFailsAndLeavesNoThread)
{
    const int before = dtest::BaselineThreadCount();
    EXPECT_EQ(QMT_ThreadPool_Create(3, 2, 0), nullptr);
    EXPECT_EQ(SettledThreadCount(before), before);
}

TEST_F(FixedPool, FailedCreationsGiveTheirRecordsBack)
{
    // There is room for 64 pools. If each failure kept its record, 100 of them would use up all
    // the room and the loop below would fail at once.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(QMT_ThreadPool_Create(2, 1, 0), nullptr);
    std::vector<QMT_THREADPOOL_HANDLE> pools;
    for (int i = 0; i < MAX_THREADPOOL_COUNT; ++i) {
        QMT_THREADPOOL_HANDLE p = QMT_ThreadPool_Create(1, 1, 0);
        ASSERT_NE(p, nullptr) << i;
        pools.push_back(p);
    }
    for (QMT_THREADPOOL_HANDLE p : pools) EXPECT_EQ(QMT_ThreadPool_Destroy(p), 0);
}

TEST_F(FixedPool, FullPoolRefusesWithoutWaitAndTakesWithWaitOnceATaskEnds)
{
    QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_Create(0, 2, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0);
    ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0);
    gate.WaitRunning(2);

    std::atomic<int> counted{0};
    // A refused post must not run later either: the final count of 1 comes from the waiting post
    // alone.
    EXPECT_EQ(QMT_ThreadPool_WorkEx(pool, Count, &counted, 0), -1);

    // 1 is neither outcome of a post, so it means that the call has not returned yet.
    std::atomic<int> waitResult{1};
    std::thread poster([&] { waitResult.store(QMT_ThreadPool_WorkEx(pool, Count, &counted, 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(waitResult.load(), 1) << "still waiting while both workers are busy";
    gate.Open();
    poster.join();
    EXPECT_EQ(waitResult.load(), 0);
    // An accepted task may still be running when the post returns. Destroy waits for it, so the
    // count is read only afterwards.
    EXPECT_EQ(QMT_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(counted.load(), 1);
}

TEST_F(FixedPool, BusyPoolBelowMaximumStartsExactlyOneWorker)
{
    QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_Create(1, 4, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0);
    gate.WaitRunning(1);
    // Taken once the first task runs, so its worker is already included and the difference shows
    // only what the second post adds.
    int before = ThreadCount();
    ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0);
    gate.WaitRunning(2);
    EXPECT_EQ(ThreadCount(), before + 1);
    gate.Open();
    gate.WaitFinished(2);

    // Idle workers are reused: no more threads for sequential work.
    int idleCount = ThreadCount();
    std::atomic<int> counted{0};
    for (int i = 0; i < 50; ++i) {
        // Repeats until the post is accepted. Refused posts never run, so 50 accepted ones give
        // exactly 50.
        while (QMT_ThreadPool_WorkEx(pool, Count, &counted, 1) != 0) {}
    }
    // A task counts as finished shortly before its worker is free again, so a post may still find
    // none idle and start another. The two extra threads allow for that.
    EXPECT_LE(ThreadCount(), idleCount + 2);
    EXPECT_EQ(QMT_ThreadPool_Destroy(pool), 0);
    EXPECT_EQ(counted.load(), 50);
}

TEST_F(FixedPool, DestroyWaitsForRunningTasks)
{
    QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_Create(2, 3, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    // Two workers exist from the start and the third post has to add the last one.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Gate::Task, &gate, 0), 0);
    gate.WaitRunning(3);
    // Counts the three workers but not the destroying thread, which starts later and is joined
    // before the final comparison with before - 3.
    int before = ThreadCount();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        EXPECT_EQ(QMT_ThreadPool_Destroy(pool), 0);
        destroyed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(destroyed.load()) << "tasks are never interrupted";
    gate.Open();
    destroyer.join();
    EXPECT_EQ(gate.finished, 3);
    EXPECT_EQ(SettledThreadCount(before - 3), before - 3) << "every worker ended";
}

TEST_F(FixedPool, TaskPostedJustBeforeDestroyStillRuns)
{
    std::atomic<int> counted{0};
    // Many short-lived pools let the destruction meet the worker at different stages. The count
    // must rise by one each round, to i + 1, before the next pool is made.
    for (int i = 0; i < 200; ++i) {
        QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_Create(1, 1, 0);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(QMT_ThreadPool_WorkEx(pool, Count, &counted, 0), 0);
        ASSERT_EQ(QMT_ThreadPool_Destroy(pool), 0);
        ASSERT_EQ(counted.load(), i + 1) << "an accepted task was dropped";
    }
}

TEST_F(FixedPool, SixtyFifthPoolIsRefusedUntilOneIsDestroyed)
{
    std::vector<QMT_THREADPOOL_HANDLE> pools;
    // With an initial count of 0 and no posts, this fills the table of pools without needing
    // workers.
    for (int i = 0; i < MAX_THREADPOOL_COUNT; ++i) {
        QMT_THREADPOOL_HANDLE p = QMT_ThreadPool_Create(0, 1, 0);
        ASSERT_NE(p, nullptr) << i;
        pools.push_back(p);
    }
    EXPECT_EQ(QMT_ThreadPool_Create(0, 1, 0), nullptr);
    // Frees one place in the middle of a full table, so the next creation has only that record to
    // use and must return the same handle.
    ASSERT_EQ(QMT_ThreadPool_Destroy(pools[10]), 0);
    QMT_THREADPOOL_HANDLE again = QMT_ThreadPool_Create(0, 1, 0);
    EXPECT_EQ(again, pools[10]) << "records never move";
    pools[10] = again;
    for (QMT_THREADPOOL_HANDLE p : pools) EXPECT_EQ(QMT_ThreadPool_Destroy(p), 0);
}

TEST_F(FixedPool, BadArgumentsAreRefused)
{
    std::atomic<int> counted{0};
    QMT_THREADPOOL_HANDLE pool = QMT_ThreadPool_CreateEx(0, 1, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(QMT_ThreadPool_WorkEx(nullptr, Count, &counted, 0), -1);
    EXPECT_EQ(QMT_ThreadPool_WorkEx(pool, nullptr, &counted, 0), -1);
    EXPECT_EQ(QMT_ThreadPool_Destroy(nullptr), -1);
    EXPECT_EQ(QMT_ThreadPool_Destroy(pool), 0);
    // Asks to wait on purpose: a destroyed pool has to be refused at once, not waited for.
    EXPECT_EQ(QMT_ThreadPool_WorkEx(pool, Count, &counted, 1), -1) << "a destroyed pool";
    EXPECT_EQ(QMT_ThreadPool_Destroy(pool), -1);
    EXPECT_EQ(counted.load(), 0);
}

TEST_F(FixedPool, WrapperClassCreatesAPool)
{
    qmt::qmt_threadpool wrapper;
    EXPECT_EQ(wrapper.handle(), nullptr);
    ASSERT_EQ(wrapper.create(1, 2), 0);
    ASSERT_NE(wrapper.handle(), nullptr);
    std::atomic<int> counted{0};
    EXPECT_EQ(QMT_ThreadPool_WorkEx(wrapper.handle(), Count, &counted, 1), 0);
    EXPECT_EQ(QMT_ThreadPool_Destroy(wrapper.handle()), 0);
    EXPECT_EQ(counted.load(), 1);
    qmt::qmt_threadpool tooBig;
    // The wrapper reports the refusal as -1, where the C function returns a null handle.
    EXPECT_EQ(tooBig.create(0, 513), -1);
}

}  // namespace

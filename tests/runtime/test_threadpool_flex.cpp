// The elastic thread pool: order, growth, idle exit, refusals and shutdown.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

using namespace std::chrono_literals;

// Callbacks get a plain function pointer; the test state lives here.
struct Recorder {
    std::mutex lock;
    std::vector<intptr_t> order;
    std::vector<uint32_t> tids;
    std::atomic<int> ran{0};
    QMT_SEM_T done = nullptr;     // posted once per finished task
    QMT_SEM_T gate = nullptr;     // tasks marked as gated wait on it
    QMT_SEM_T started = nullptr;  // posted when a gated task begins
};

Recorder* g_rec = nullptr;
constexpr intptr_t kGated = -1;

void Record(void* param)
{
    intptr_t value = (intptr_t)param;
    if (value == kGated) {
        QMT_SemPost(&g_rec->started);
        QMT_SemWait(&g_rec->gate);
    }
    {
        std::lock_guard<std::mutex> hold(g_rec->lock);
        g_rec->order.push_back(value);
        g_rec->tids.push_back(QMT_Thread_GetSelfId());
    }
    g_rec->ran++;
    QMT_SemPost(&g_rec->done);
}

class FlexPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_rec = &rec;
        ASSERT_EQ(QMT_SemCreate(&rec.done, 0), 0);
        ASSERT_EQ(QMT_SemCreate(&rec.gate, 0), 0);
        ASSERT_EQ(QMT_SemCreate(&rec.started, 0), 0);
    }
    void TearDown() override
    {
        QMT_SemDestroy(&rec.done);
        QMT_SemDestroy(&rec.gate);
        QMT_SemDestroy(&rec.started);
        g_rec = nullptr;
    }
    // Posts a gated task and waits until a worker is blocked in it.
    void PostGatedAndWait(QMT_THREADPOOLFLEX_HANDLE pool)
    {
        ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)kGated), 0);
        ASSERT_EQ(QMT_SemTimedWait(&rec.started, 30000), 0);
    }
    // Waits (generously) for n more finished tasks.
    bool WaitDone(int n)
    {
        for (int i = 0; i < n; ++i)
            if (QMT_SemTimedWait(&rec.done, 30000) != 0) return false;
        return true;
    }
    Recorder rec;
};

bool ThreadAlive(uint32_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

bool WaitThreadGone(uint32_t tid)
{
    return dtest::WaitFor([tid] { return !ThreadAlive(tid); }, 30000);
}

TEST(FlexPoolCreate, BadArgumentsAreRefused)
{
    struct Case {
        int32_t maxThreads;
        QMT_THREADPOOLFLEX_WORK work;
        int32_t stack;
    } cases[] = {{0, Record, 0}, {-3, Record, 0}, {1, nullptr, 0}, {1, Record, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(QMT_ThreadPoolFlex_Create(c.maxThreads, 1000, c.work, c.stack), nullptr)
            << c.maxThreads << " " << c.stack;
    EXPECT_EQ(QMT_ThreadPoolFlex_Work(nullptr, nullptr), -1);
    EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(nullptr), 0);
}

TEST_F(FlexPool, OneWorkerRunsTasksInPostingOrder)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    constexpr int kTasks = 2000;
    for (intptr_t i = 1; i <= kTasks; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)i), 0);
    ASSERT_TRUE(WaitDone(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(rec.order[i], i + 1) << "position " << i;
    for (uint32_t tid : rec.tids) EXPECT_EQ(tid, rec.tids[0]) << "one worker only";
    EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(pool), 0);
}

TEST_F(FlexPool, WaitingWorkerIsReusedThenIdlesOutAndRestarts)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(4, 200, Record, 0);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)1), 0);
    ASSERT_TRUE(WaitDone(1));
    ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)2), 0);  // well within the idle time
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(rec.tids[1], rec.tids[0]) << "the waiting worker took it";

    ASSERT_TRUE(WaitThreadGone(rec.tids[0])) << "worker ends after its idle time-out";
    ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)3), 0);
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(rec.ran.load(), 3);
    EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(pool), 0);
}

TEST_F(FlexPool, BusyWorkersMakeThePoolGrowToItsMaximum)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(3, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)kGated), 0);
    // Three tasks held at the gate at once: only three workers can hold them.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QMT_SemTimedWait(&rec.started, 20000), 0);
    for (int i = 0; i < 6; ++i) QMT_SemPost(&rec.gate);
    ASSERT_TRUE(WaitDone(6));
    std::vector<uint32_t> distinct(rec.tids);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(pool), 0);
}

// Many posters against workers that finish, wait, idle out and are woken again:
// every accepted task runs, whatever the interleaving of posts, wake-ups and
// idle time-outs. A stress guard for the wake-up accounting.
TEST_F(FlexPool, ConcurrentPostersNeverStrandATask)
{
    struct Case {
        int32_t maxThreads;
        uint32_t idleMs;
    } cases[] = {{16, 60000}, {4, 1}, {1, 1}, {64, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxThreads << " idle " << c.idleMs);
        static std::atomic<int> s_ran;
        s_ran = 0;
        QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(
            c.maxThreads, c.idleMs, [](void*) { s_ran.fetch_add(1); }, 0);
        ASSERT_NE(pool, nullptr);
        constexpr int kPosters = 8, kEach = 1000;
        std::atomic<int> refused{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    if (QMT_ThreadPoolFlex_Work(pool, nullptr) != 0) refused++;
                    // Pauses now and then let the workers run dry and wait (or idle out).
                    if ((i + t) % 61 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + 50 * t));
                }
            });
        }
        for (auto& th : posters) th.join();
        EXPECT_EQ(refused.load(), 0);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (s_ran.load() < kPosters * kEach && std::chrono::steady_clock::now() < until) QMT_Sleep(1);
        EXPECT_EQ(s_ran.load(), kPosters * kEach) << "tasks stranded in the queue";
        EXPECT_EQ(QMT_ThreadPoolFlex_DestroyEx(pool, -1), 0);
    }
}

// A task posted just as the only worker's idle time-out runs out must still
// run: leaving and the worker count are settled together with the queue.
// The race window is narrow, so this is a stress guard that catches it only
// now and then.
TEST_F(FlexPool, TaskPostedWhileTheLastWorkerLeavesStillRuns)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 1, Record, 0);
    ASSERT_NE(pool, nullptr);
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)(intptr_t)i), 0);
        ASSERT_EQ(QMT_SemTimedWait(&rec.done, 30000), 0) << "task " << i << " stranded";
        // Land the next post around the worker's 1 ms idle expiry.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 37) % 1600);
        while (std::chrono::steady_clock::now() < until) {}
    }
    EXPECT_EQ(rec.ran.load(), kRounds);
    EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(pool), 0);
}

// Tasks posted at every point of a worker's way from its task back to the queue and
// into its wait, by one or several posters, all run: the posters' gaps sweep from
// nothing to well past that way.
TEST_F(FlexPool, TasksPostedAsWorkersComeBackFromATaskAndGoToWaitAllRun)
{
    struct Case {
        int32_t maxThreads;
        int posters;
    } cases[] = {{1, 1}, {4, 1}, {2, 3}, {8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.maxThreads << " posters " << c.posters);
        static QMT_SEM_T s_done[8];
        for (int p = 0; p < c.posters; ++p) ASSERT_EQ(QMT_SemCreate(&s_done[p], 0), 0);
        QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(
            c.maxThreads, 60000, [](void* param) { QMT_SemPost(&s_done[(intptr_t)param]); }, 0);
        ASSERT_NE(pool, nullptr);
        constexpr int kRounds = 600;
        std::atomic<int> stranded{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < c.posters; ++p) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < kRounds && stranded.load() == 0; ++i) {
                    if (QMT_ThreadPoolFlex_Work(pool, (void*)(intptr_t)p) != 0 ||
                        QMT_SemTimedWait(&s_done[p], 30000) != 0) {
                        stranded++;
                        break;
                    }
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7 + p) % 97);
                    while (std::chrono::steady_clock::now() < until) {}
                }
            });
        }
        for (auto& th : posters) th.join();
        EXPECT_EQ(stranded.load(), 0) << "a task was refused or never ran";
        EXPECT_EQ(QMT_ThreadPoolFlex_Destroy(pool), 0);
        for (int p = 0; p < c.posters; ++p) QMT_SemDestroy(&s_done[p]);
    }
}

// Destroy calls that come right as the workers run dry, while they are still on their
// way back to the queue: each stops them and frees the pool (the sanitizer builds see
// any late touch).
TEST_F(FlexPool, DestroyAsWorkersRunDryStopsThem)
{
    enum Kind { kDestroy, kDestroyEx, kDestroyExDrain, kDestroyDiscard };
    for (Kind kind : {kDestroy, kDestroyEx, kDestroyExDrain, kDestroyDiscard}) {
        SCOPED_TRACE(testing::Message() << "destroy kind " << kind);
        for (int round = 0; round < 40; ++round) {
            static std::atomic<int> s_ran;
            s_ran = 0;
            QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(
                4, 60000, [](void*) { s_ran.fetch_add(1); }, 0);
            ASSERT_NE(pool, nullptr);
            const int tasks = 1 + round % 6;
            for (int i = 0; i < tasks; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, nullptr), 0);
            while (s_ran.load() < tasks) {}
            int rc = -1;
            switch (kind) {
            case kDestroy: rc = QMT_ThreadPoolFlex_Destroy(pool); break;
            case kDestroyEx: rc = QMT_ThreadPoolFlex_DestroyEx(pool, 100); break;
            case kDestroyExDrain: rc = QMT_ThreadPoolFlex_DestroyEx(pool, -1); break;
            case kDestroyDiscard: rc = QMT_ThreadPoolFlex_DestroyDiscard(pool, [](void*) {}); break;
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(s_ran.load(), tasks);
        }
    }
}

// The pause after a worker start is taken outside the pool mutex, so the new
// worker can take the task (and others can post) while the poster pauses.
TEST_F(FlexPool, StartPauseDoesNotHoldOffTheWorkers)
{
    int ranDuringPause = 0;
    for (int i = 0; i < 20; ++i) {
        QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)1), 0);
        if (QMT_SemTimedWait(&rec.done, 0) == 0)
            ++ranDuringPause;
        else
            ASSERT_TRUE(WaitDone(1));
        QMT_ThreadPoolFlex_Destroy(pool);
    }
    EXPECT_GT(ranDuringPause, 0);
}

TEST_F(FlexPool, QueueHoldsAtMost65535Tasks)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    for (int i = 0; i < 65535; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)2), 0) << i;
    EXPECT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)3), -1);
    QMT_SemPost(&rec.gate);
    ASSERT_TRUE(WaitDone(65536));
    QMT_ThreadPoolFlex_DestroyEx(pool, -1);
    EXPECT_EQ(rec.ran.load(), 65536) << "the refused task changed nothing";
    EXPECT_EQ(std::count(rec.order.begin(), rec.order.end(), 3), 0);
}

TEST_F(FlexPool, DestroyDiscardsQueuedTasksAndWaitsForTheRunningOne)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    for (intptr_t i = 1; i <= 5; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)i), 0);
    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        QMT_ThreadPoolFlex_Destroy(pool);
        returned = true;
    });
    QMT_Sleep(100);
    EXPECT_FALSE(returned.load()) << "the running callback holds the destroy call";
    QMT_SemPost(&rec.gate);
    destroyer.join();
    EXPECT_EQ(rec.ran.load(), 1);
    ASSERT_EQ(rec.order.size(), 1u);
    EXPECT_EQ(rec.order[0], kGated);
}

std::vector<intptr_t>* g_discarded = nullptr;
void Discard(void* param) { g_discarded->push_back((intptr_t)param); }

TEST_F(FlexPool, DestroyDiscardHandsBackEveryQueuedTaskInPostingOrder)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    for (intptr_t i = 1; i <= 5; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)i), 0);
    std::vector<intptr_t> discarded;
    g_discarded = &discarded;
    std::thread destroyer([&] { QMT_ThreadPoolFlex_DestroyDiscard(pool, Discard); });
    QMT_SemPost(&rec.gate);
    destroyer.join();
    g_discarded = nullptr;
    // The running task ran and was not handed back; whatever it left queued is, once each.
    const int ran = rec.ran.load();
    ASSERT_GE(ran, 1);
    ASSERT_EQ(rec.order[0], kGated);
    ASSERT_EQ((int)discarded.size() + ran, 6) << "every task either ran or was handed back";
    for (size_t i = 0; i < discarded.size(); ++i) EXPECT_EQ(discarded[i], (intptr_t)(ran + i));
    EXPECT_EQ(QMT_ThreadPoolFlex_DestroyDiscard(nullptr, Discard), 0);
}

TEST_F(FlexPool, DestroyExWithoutLimitDrainsTheQueueAndRefusesNewTasks)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    for (intptr_t i = 1; i <= 5; ++i) ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)i), 0);
    std::thread destroyer([&] { QMT_ThreadPoolFlex_DestroyEx(pool, -1); });
    // Posting succeeds until the destroy call has begun, then it is refused.
    int lateAccepted = 0;
    while (QMT_ThreadPoolFlex_Work(pool, (void*)100) == 0) {
        ++lateAccepted;
        QMT_Sleep(1);
    }
    QMT_SemPost(&rec.gate);
    destroyer.join();
    EXPECT_EQ(rec.ran.load(), 6 + lateAccepted) << "every accepted task ran";
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(rec.order[i], i);
}

TEST_F(FlexPool, DestroyExWithTimeLimitStopsWaitingInTime)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, Record, 0);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)1), 0);
    auto start = std::chrono::steady_clock::now();
    std::thread destroyer([&] { QMT_ThreadPoolFlex_DestroyEx(pool, 50); });
    QMT_Sleep(1000);  // well past the drain limit, also on a loaded machine: the queued task is discarded
    QMT_SemPost(&rec.gate);
    destroyer.join();
    EXPECT_EQ(rec.ran.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FlexPool, DestroyingAnUnusedPoolReturnsAtOnce)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(8, QMT_INFINITE, Record, 0);
    ASSERT_NE(pool, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QMT_ThreadPoolFlex_DestroyEx(pool, -1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

size_t g_stack = 0;

void ReadStack(void*)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &g_stack);
        pthread_attr_destroy(&attr);
    }
    QMT_SemPost(&g_rec->done);
}

TEST_F(FlexPool, WorkerStacksHaveTheDefaultAndMinimumSizes)
{
    struct Case {
        int32_t requested;
        size_t expectedAtLeast;
    } cases[] = {{0, 1048576}, {1, 65536}, {524288, 524288}};
    for (const Case& c : cases) {
        QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(1, 60000, ReadStack, c.requested);
        ASSERT_NE(pool, nullptr);
        g_stack = 0;
        ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, nullptr), 0);
        ASSERT_TRUE(WaitDone(1));
        // glibc may hand out a cached larger stack, so only the floor is fixed.
        EXPECT_GE(g_stack, c.expectedAtLeast) << c.requested;
        QMT_ThreadPoolFlex_Destroy(pool);
    }
}

// Address-space limit that leaves small allocations room but no room for
// another worker stack of the pool below.
constexpr int32_t kHugeStack = 256 * 1024 * 1024;

rlim_t CurrentVmBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            unsigned long long kb = 0;
            status >> kb;
            return (rlim_t)kb * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

class ThreadStartFails {
public:
    ThreadStartFails()
    {
        getrlimit(RLIMIT_AS, &m_saved);
        rlimit tight = m_saved;
        tight.rlim_cur = CurrentVmBytes() + 64 * 1024 * 1024;
        m_ok = tight.rlim_cur > 64 * 1024 * 1024 && setrlimit(RLIMIT_AS, &tight) == 0;
    }
    ~ThreadStartFails() { setrlimit(RLIMIT_AS, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

TEST_F(FlexPool, FailedStartWithoutWorkersRefusesTheTaskJustPosted)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(2, 60000, Record, kHugeStack);
    ASSERT_NE(pool, nullptr);
    {
        ThreadStartFails limit;
        ASSERT_TRUE(limit.ok());
        QMT_SetSysLastError(0);
        EXPECT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)7), -1);
        EXPECT_NE(QMT_GetSysLastError(), 0u) << "the cause is left for the caller's log line";
    }
    ASSERT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)8), 0);
    ASSERT_TRUE(WaitDone(1));
    QMT_ThreadPoolFlex_DestroyEx(pool, -1);
    ASSERT_EQ(rec.order.size(), 1u) << "the refused task never runs";
    EXPECT_EQ(rec.order[0], 8);
}

TEST_F(FlexPool, FailedStartWithWorkersKeepsTheTaskQueued)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create(2, 60000, Record, kHugeStack);
    ASSERT_NE(pool, nullptr);
    PostGatedAndWait(pool);
    {
        ThreadStartFails limit;
        ASSERT_TRUE(limit.ok());
        // The busy worker exists, so the task is accepted and waits for it.
        EXPECT_EQ(QMT_ThreadPoolFlex_Work(pool, (void*)9), 0);
    }
    QMT_SemPost(&rec.gate);
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(rec.order[1], 9);
    EXPECT_EQ(rec.tids[1], rec.tids[0]);
    QMT_ThreadPoolFlex_Destroy(pool);
}

}  // namespace

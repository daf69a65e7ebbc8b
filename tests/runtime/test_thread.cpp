// Threads, sleeping and thread-local slots.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "QMT.h"

namespace {

// Starts threads with small entry functions that write what they see, such as stack size, kernel
// id or nice value, into an object passed as their parameter. The tests read it after
// QMT_Thread_Wait, which also ensures that the thread is done with an object living on the test's
// stack. Where timing matters, semaphores inside that object hold the thread at a known point.
// Sleeping and thread-local slots are tested as well. This counter is shared by the process, so
// its test resets it first.
std::atomic<int> g_ran{0};

uint32_t CountRun(void*)
{
    g_ran++;
    return 0;
}

TEST(Thread, SuspendedStartRunsOnlyAfterResume)
{
    g_ran = 0;
    // The last argument 1 creates the thread suspended, while 0 lets it run at once.
    QMT_HANDLE h = QMT_Thread_Create(CountRun, nullptr, 0, 1);
    ASSERT_NE(h, QMT_INVALID_THREAD);
    // Leaves time for a thread that started too early to show up in the counter.
    QMT_Sleep(50);
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(QMT_Thread_Suspend(h), -1) << "no suspension on Linux";
    EXPECT_EQ(QMT_Thread_Resume(h), 0);
    EXPECT_EQ(QMT_Thread_Wait(h), 0);
    EXPECT_EQ(g_ran.load(), 1);
}

// With release left null the thread reports its stack and ends. With a semaphore there it stays
// alive until the test posts, so one entry function serves both uses.
struct StackProbe {
    size_t stack = 0;
    QMT_SEM_T release = nullptr;
};

uint32_t ProbeStack(void* p)
{
    StackProbe* probe = static_cast<StackProbe*>(p);
    pthread_attr_t attr;
    // On success attr has been initialised and must be destroyed again. On failure the size stays
    // 0 and the caller's check fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &probe->stack);
        pthread_attr_destroy(&attr);
    }
    if (probe->release != nullptr) QMT_SemWait(&probe->release);
    return 7;
}

TEST(Thread, StackSizesAreReservedAndRaisedToTheMinimum)
{
    struct Case {
        uint32_t requested;
        // A request of 1 byte must be raised to at least PTHREAD_STACK_MIN, while 0x20000 must
        // give 131072 bytes or more.
        size_t atLeast;
    } cases[] = {{0x20000, 0x20000}, {102400, 102400}, {1, (size_t)PTHREAD_STACK_MIN}};
    for (const Case& c : cases) {
        StackProbe probe;
        QMT_HANDLE h = QMT_Thread_Create(ProbeStack, &probe, c.requested, 0);
        ASSERT_NE(h, QMT_INVALID_THREAD);
        ASSERT_EQ(QMT_Thread_Wait(h), 0);
        EXPECT_GE(probe.stack, c.atLeast) << c.requested;
    }
}

TEST(Thread, WaitBlocksUntilTheThreadReturns)
{
    EXPECT_EQ(QMT_Thread_Wait(QMT_INVALID_THREAD), -1);
    StackProbe probe;
    ASSERT_EQ(QMT_SemCreate(&probe.release, 0), 0);
    std::atomic<bool> joined{false};
    QMT_HANDLE h = QMT_Thread_Create(ProbeStack, &probe, 0, 0);
    ASSERT_NE(h, QMT_INVALID_THREAD);
    std::thread waiter([&] {
        EXPECT_EQ(QMT_Thread_Wait(h), 0);
        joined = true;
    });
    QMT_Sleep(50);
    // The probe thread cannot end before release is posted, so a true value here would mean that
    // the wait returned too soon.
    EXPECT_FALSE(joined.load());
    QMT_SemPost(&probe.release);
    waiter.join();
    EXPECT_TRUE(joined.load());
    QMT_SemDestroy(&probe.release);
}

// Needs no return statement because QMT_Thread_Exit does not come back. The 3 is not passed on by
// the wait, which still returns 0.
uint32_t ExitEarly(void*) { QMT_Thread_Exit(3); }

TEST(Thread, ExitEndsTheThreadAndClassWraps)
{
    qmt::qmt_thread t;
    // No thread has been created yet, so the wrapper refuses instead of blocking.
    EXPECT_EQ(t.wait(), -1);
    EXPECT_EQ(t.resume(), -1);
    ASSERT_EQ(t.create(ExitEarly, nullptr, 0, 0), 0);
    EXPECT_EQ(t.wait(), 0);
}

uint32_t ReportTid(void* p)
{
    *static_cast<uint32_t*>(p) = QMT_Thread_GetSelfId();
    return 0;
}

TEST(Thread, SelfIdIsTheKernelThreadId)
{
    // On Linux the main thread's kernel id equals the process id, so this holds only while the
    // test runs on the main thread.
    EXPECT_EQ(QMT_Thread_GetSelfId(), (uint32_t)getpid()) << "main thread";
    uint32_t tid = 0;
    QMT_HANDLE h = QMT_Thread_Create(ReportTid, &tid, 0, 0);
    ASSERT_NE(h, QMT_INVALID_THREAD);
    ASSERT_EQ(QMT_Thread_Wait(h), 0);
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, QMT_Thread_GetSelfId());
}

// ready tells the test that the thread runs, and release lets it read its value. 99 lies outside
// the nice range of -20 to 19, so an unwritten result stands out.
struct NiceProbe {
    QMT_SEM_T ready = nullptr;
    QMT_SEM_T release = nullptr;
    int nice = 99;
};

uint32_t ReadNiceWhenReleased(void* p)
{
    NiceProbe* probe = static_cast<NiceProbe*>(p);
    QMT_SemPost(&probe->ready);
    QMT_SemWait(&probe->release);
    errno = 0;
    // On Linux an id of 0 means the calling thread, not the whole process.
    probe->nice = getpriority(PRIO_PROCESS, 0);
    return 0;
}

TEST(Thread, PriorityBecomesTheThreadsNiceValue)
{
    NiceProbe probe;
    ASSERT_EQ(QMT_SemCreate(&probe.ready, 0), 0);
    ASSERT_EQ(QMT_SemCreate(&probe.release, 0), 0);
    QMT_HANDLE h = QMT_Thread_Create(ReadNiceWhenReleased, &probe, 0, 1);
    ASSERT_NE(h, QMT_INVALID_THREAD);
    // Setting works on a suspended thread too.
    EXPECT_EQ(QMT_Thread_SetPriority(h, QMT_THREAD_PRIORITY_LOWEST), 0);
    // The refused calls must not disturb the value already set, since the thread still has to read
    // 10 afterwards.
    EXPECT_EQ(QMT_Thread_SetPriority(h, 12345), -1);
    EXPECT_EQ(QMT_Thread_SetPriority(nullptr, QMT_THREAD_PRIORITY_LOWEST), -1);
    QMT_Thread_Resume(h);
    // Taken before release is posted, so the thread is known to have started under its new
    // priority.
    QMT_SemWait(&probe.ready);
    QMT_SemPost(&probe.release);
    ASSERT_EQ(QMT_Thread_Wait(h), 0);
    EXPECT_EQ(probe.nice, 10);
    QMT_SemDestroy(&probe.ready);
    QMT_SemDestroy(&probe.release);
}

TEST(Thread, PriorityClassReachesEveryThreadOfTheProcess)
{
    NiceProbe probe;
    ASSERT_EQ(QMT_SemCreate(&probe.ready, 0), 0);
    ASSERT_EQ(QMT_SemCreate(&probe.release, 0), 0);
    QMT_HANDLE h = QMT_Thread_Create(ReadNiceWhenReleased, &probe, 0, 0);
    ASSERT_NE(h, QMT_INVALID_THREAD);
    // Makes sure the second thread is running before the class is set, so the change has to reach
    // a thread that already exists.
    QMT_SemWait(&probe.ready);
    EXPECT_EQ(QMT_Thread_SetPriorityClass(nullptr, QMT_BELOW_NORMAL_PRIORITY_CLASS), -1);
    EXPECT_EQ(QMT_Thread_SetPriorityClass(h, 0x12345), -1);
    // The handle names one thread; the class lands on all of them.
    EXPECT_EQ(QMT_Thread_SetPriorityClass(h, QMT_BELOW_NORMAL_PRIORITY_CLASS), 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 10) << "calling thread";
    QMT_SemPost(&probe.release);
    ASSERT_EQ(QMT_Thread_Wait(h), 0);
    EXPECT_EQ(probe.nice, 10) << "other thread";
    QMT_SemDestroy(&probe.ready);
    QMT_SemDestroy(&probe.release);
}

TEST(Sleep, WaitsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    QMT_Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    QMT_Sleep(0);  // a yield
}

TEST(Tls, ValuesAreIsolatedPerThread)
{
    QMT_TLS_INDEX slot = QMT_ThreadTls_Create();
    ASSERT_NE(slot, QMT_INVALID_TLS);
    EXPECT_EQ(QMT_ThreadTls_GetValue(slot), nullptr);
    int mine = 1, theirs = 2;
    ASSERT_EQ(QMT_ThreadTls_SetValue(slot, &mine), 0);
    // Both start values are the opposite of what is expected, so the checks also prove that the
    // thread wrote them.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    std::thread([&] {
        seenBefore = QMT_ThreadTls_GetValue(slot);
        QMT_ThreadTls_SetValue(slot, &theirs);
        seenAfter = QMT_ThreadTls_GetValue(slot);
    }).join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    // The other thread used the same slot number, yet this thread's pointer is untouched.
    EXPECT_EQ(QMT_ThreadTls_GetValue(slot), &mine);
    EXPECT_EQ(QMT_ThreadTls_Destroy(slot), 0);
}

TEST(Tls, InvalidIndexIsRefused)
{
    int x = 0;
    EXPECT_EQ(QMT_ThreadTls_SetValue(QMT_INVALID_TLS, &x), -1);
    EXPECT_EQ(QMT_ThreadTls_GetValue(QMT_INVALID_TLS), nullptr);
    EXPECT_EQ(QMT_ThreadTls_Destroy(QMT_INVALID_TLS), -1);
}

}  // namespace

// Mutexes, atomics, error numbers, semaphores, conditions and reader-writer locks.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "QMT.h"

// These tests take, re-take and misuse the locks on purpose, and inside the
// test macros' branches, which the lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Drives the QMT locks, atomics, error numbers, semaphores, conditions and reader-writer locks
// through their C functions and, in places, the qmt wrapper classes. Lock calls are judged by
// their return code, 0 for success and -1 for a refusal or time-out, while atomics return the
// previous value. Contention is staged with helper threads that are joined before their plain
// result variables are read. Each test builds its own locks, but the error slot is shared by the
// process, so its test must start and end without one.
TEST(Mutex, RecursiveForOwnerAndBusyForOthers)
{
    QMT_MUTEX_T m;
    ASSERT_EQ(QMT_MutexCreate(&m, 0), 0);
    ASSERT_EQ(QMT_MutexLock(&m), 0);
    EXPECT_EQ(QMT_MutexTryLock(&m), 0);  // owner re-enters

    // The start value 1 is neither result seen from a try, so a probe that never wrote would fail
    // the check. The probe needs its own thread because the owner would simply re-enter.
    int other = 1;
    std::thread([&] { other = QMT_MutexTryLock(&m); }).join();
    EXPECT_EQ(other, -1);

    // Lock and TryLock above brought the count to 2. This unlock leaves 1, and only the next one
    // reaches 0 and frees the mutex for others.
    EXPECT_EQ(QMT_MutexUnlock(&m), 0);
    std::thread([&] { other = QMT_MutexTryLock(&m); }).join();
    EXPECT_EQ(other, -1) << "still held once after one unlock";

    EXPECT_EQ(QMT_MutexUnlock(&m), 0);
    std::thread([&] {
        other = QMT_MutexTryLock(&m);
        // Ownership belongs to the thread, so the probe has to give the mutex back itself before
        // it ends and the mutex is destroyed.
        if (other == 0) QMT_MutexUnlock(&m);
    }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(QMT_MutexDestroy(&m), 0);
}

TEST(Mutex, NullIsRefusedWithoutBlocking)
{
    EXPECT_EQ(QMT_MutexCreate(nullptr, 0), -1);
    EXPECT_EQ(QMT_MutexLock(nullptr), -1);
    EXPECT_EQ(QMT_MutexTryLock(nullptr), -1);
    EXPECT_EQ(QMT_MutexUnlock(nullptr), -1);
    EXPECT_EQ(QMT_MutexDestroy(nullptr), -1);
}

TEST(Mutex, GuardReleasesEarlyAndOnScopeEnd)
{
    qmt::qmt_mutex m;
    // Asks from a fresh thread, since an owner's own try could succeed by re-entry. A successful
    // probe is undone at once, so asking leaves the mutex as it was.
    auto heldElsewhere = [&] {
        int rc = 0;
        std::thread([&] {
            rc = m.trylock();
            if (rc == 0) m.unlock();
        }).join();
        return rc != 0;
    };
    {
        qmt::qmt_lock_guard g(m.native());
        EXPECT_TRUE(heldElsewhere());
        // The guard stays in scope after this call, so it reaches the closing brace with nothing
        // left to hold.
        g.release();
        EXPECT_FALSE(heldElsewhere());
    }
    {
        qmt::qmt_lock_guard g(m.native());
        EXPECT_TRUE(heldElsewhere());
    }
    EXPECT_FALSE(heldElsewhere());
    qmt::qmt_lock_guard nullGuard(nullptr);  // a null mutex is simply not held
}

TEST(Atomic, ResultsAreThePreviousValue)
{
    volatile int32_t v = 10;
    EXPECT_EQ(QMT_AtomicAdd(&v, -3), 10);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(QMT_AtomicExchange(&v, 42), 7);
    // The new value comes before the compared one: 5 would be stored only if v were 41. The next
    // call compares with 42, matches and stores 5, and both return the 42 they found.
    EXPECT_EQ(QMT_AtomicCompareExchange(&v, 5, 41), 42);  // mismatch: unchanged
    EXPECT_EQ(v, 42);
    EXPECT_EQ(QMT_AtomicCompareExchange(&v, 5, 42), 42);
    EXPECT_EQ(v, 5);
    // 1 << 40 has only zeros in its low 32 bits, so an exchange that worked on 32 bits would
    // return 0 here.
    volatile int64_t w = 1LL << 40;
    EXPECT_EQ(QMT_AtomicCompareExchange64(&w, 3, 1LL << 40), 1LL << 40);
    EXPECT_EQ(w, 3);
}

TEST(Atomic, IncDecFromManyThreads)
{
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                // Two increments and one decrement add 1 per turn, so 8 threads with 100000 turns
                // must end at 800000. An update lost in either direction would shift the total.
                QMT_AtomicInc(&counter);
                QMT_AtomicInc(&counter);
                QMT_AtomicDec(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8 * 100000);
}

TEST(ErrorNo, SlotIsPerThreadAndOnlyWhileValid)
{
    EXPECT_EQ(QMT_SetErrorNo(7), -1);  // no slot yet
    EXPECT_EQ(QMT_GetErrorNo(), 0u);
    ASSERT_EQ(QMT_CreateErrorSlotEx(), 0);
    uintptr_t index = QMT_CreateErrorSlot();  // a valid slot is kept
    EXPECT_NE(index, (uintptr_t)-1);
    EXPECT_EQ(QMT_GetErrorNo(), 0u);
    EXPECT_EQ(QMT_SetErrorNo(1234), 0);
    // The new thread has stored no number of its own, so it reads 0 and not the 1234 set here. The
    // 99 shows that the read took place.
    uint32_t seen = 99;
    std::thread([&] { seen = QMT_GetErrorNo(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(QMT_GetErrorNo(), 1234u);
    EXPECT_EQ(QMT_DestroyErrorSlotEx(), 0);
    EXPECT_EQ(QMT_GetErrorNo(), 0u);
    EXPECT_EQ(QMT_SetErrorNo(1), -1);
    EXPECT_EQ(QMT_DestroyErrorSlotEx(), 0);  // twice is harmless
}

TEST(ErrorNo, SystemErrorsMapOntoTheComparedNumbers)
{
    // Several native numbers fold into one QMT number, while EBADF and 0 have no counterpart in
    // the table and come back unchanged.
    struct Case {
        int native;
        uint32_t expected;
    } cases[] = {
        {EAGAIN, QMT_ERR_WOULDBLOCK},      {EWOULDBLOCK, QMT_ERR_WOULDBLOCK},
        {EINPROGRESS, QMT_ERR_WOULDBLOCK}, {ECONNRESET, QMT_ERR_CONNRESET},
        {ETIMEDOUT, QMT_ERR_TIMEDOUT},     {ECANCELED, QMT_ERR_OPERATION_ABORTED},
        {EBADF, (uint32_t)EBADF},          {0, 0u},
    };
    for (const Case& c : cases) {
        // The number is set right before it is read, because a library call in between could
        // overwrite errno.
        QMT_SetSysLastError(c.native);
        EXPECT_EQ(QMT_GetSysLastError(), c.expected) << "errno " << c.native;
    }
}

TEST(Semaphore, MaximumCountIsEnforced)
{
    QMT_SEM_T sem = nullptr;
    // Starting one below the maximum lets the first post reach it and the second be refused.
    ASSERT_EQ(QMT_SemCreate(&sem, QMT_SEM_MAX_COUNT - 1), 0);
    EXPECT_EQ(QMT_SemPost(&sem), 0);
    EXPECT_EQ(QMT_SemPost(&sem), -1);
    // The refused post changed nothing: exactly 65535 counts can be taken.
    int taken = 0;
    while (QMT_SemTimedWait(&sem, 0) == 0) ++taken;
    EXPECT_EQ(taken, QMT_SEM_MAX_COUNT);
    // sem still holds the live semaphore here. The refused creation must leave it in place, as the
    // destroy that follows has to succeed.
    EXPECT_EQ(QMT_SemCreate(&sem, QMT_SEM_MAX_COUNT + 1), -1) << "initial count above the maximum";
    EXPECT_EQ(QMT_SemDestroy(&sem), 0);
    // Destroy clears the caller's handle, so the calls below pass a null semaphore and are
    // refused, the wait without blocking.
    EXPECT_EQ(sem, nullptr);
    EXPECT_EQ(QMT_SemDestroy(&sem), -1);
    EXPECT_EQ(QMT_SemPost(&sem), -1);
    EXPECT_EQ(QMT_SemWait(&sem), -1);
}

TEST(Semaphore, ClassMaximaDiffer)
{
    // Initial and maximum count are both 2, so there is no room for a post. Two waits use the
    // counts up and the third finds none.
    qmt::qmt_semaphore two(2, 2);
    EXPECT_EQ(two.post(), -1);
    EXPECT_EQ(two.timedwait(0), 0);
    EXPECT_EQ(two.wait(), 0);
    EXPECT_EQ(two.timedwait(0), -1);

    qmt::qmt_sem big(QMT_SEM_MAX_COUNT);
    EXPECT_EQ(big.post(), 0) << "qmt_sem is not limited to 65535";
    EXPECT_EQ(big.post(5), 0);
    // Creating again replaces the old count. 2147483646 is one below the largest signed 32-bit
    // value, so one post fits and the next is refused.
    ASSERT_EQ(big.create(2147483646u), 0);
    EXPECT_EQ(big.post(), 0);
    EXPECT_EQ(big.post(), -1);
    EXPECT_EQ(big.wait(0), 0);
    EXPECT_EQ(big.destroy(), 0);
    EXPECT_EQ(big.wait(0), -1);
}

TEST(Semaphore, TimedWaitTimesOutAndWakesOnPost)
{
    QMT_SEM_T sem = nullptr;
    ASSERT_EQ(QMT_SemCreate(&sem, 0), 0);
    EXPECT_EQ(QMT_SemTimedWait(&sem, 0), -1);
    EXPECT_EQ(QMT_SemTimedWait(&sem, 20), -1);
    // Read directly after the timed-out wait, before another call can change the last error.
    EXPECT_EQ(QMT_GetSysLastError(), (uint32_t)QMT_ERR_TIMEDOUT);
    // The delay usually lets the wait below block first. If the post comes earlier its count is
    // kept, so the wait succeeds either way, and the 60 seconds are spent only on failure.
    std::thread poster([&] {
        QMT_Sleep(20);
        QMT_SemPost(&sem);
    });
    EXPECT_EQ(QMT_SemTimedWait(&sem, 60000), 0);
    poster.join();
    EXPECT_EQ(QMT_SemDestroy(&sem), 0);
}

TEST(Condition, BroadcastWakesEveryWaiter)
{
    qmt::qmt_mutex m;
    qmt::qmt_cond cond;
    ASSERT_TRUE(cond.valid());
    // waiting and go are plain variables because they are touched only with m held.
    int waiting = 0;
    bool go = false;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            m.lock();
            ++waiting;
            // A wait may return without a broadcast, so the flag is checked again each time. A
            // time-out leaves the loop with go still false, and the missing count fails the test
            // instead of hanging it.
            while (!go)
                if (cond.wait(m.native(), 60000) != 0) break;
            if (go) ++woken;
            m.unlock();
        });
    for (;;) {  // all three are inside their wait once they have counted themselves
        m.lock();
        bool all = waiting == 3;
        if (all) {
            // Set before the broadcast and under the same mutex, so each woken thread finds go
            // true when it gets m back.
            go = true;
            EXPECT_EQ(cond.broadcast(), 0);
        }
        m.unlock();
        if (all) break;
        QMT_Sleep(1);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST(Condition, SignalWithoutWaiterIsForgotten)
{
    QMT_MUTEX_T m;
    ASSERT_EQ(QMT_MutexCreate(&m, 0), 0);
    QMT_COND_T cond = nullptr;
    ASSERT_EQ(QMT_CondCreate(&cond), 0);
    // Neither call may be stored: a remembered signal would let the timed wait below return 0
    // instead of timing out.
    EXPECT_EQ(QMT_CondSignal(&cond), 0);
    EXPECT_EQ(QMT_CondBroadcast(&cond), 0);
    QMT_MutexLock(&m);
    EXPECT_EQ(QMT_CondTimedWait(&cond, &m, 30), -1);
    // The mutex is held again after the time-out.
    int other = 0;
    std::thread([&] { other = QMT_MutexTryLock(&m); }).join();
    EXPECT_EQ(other, -1);
    QMT_MutexUnlock(&m);
    EXPECT_EQ(QMT_CondTimedWait(&cond, nullptr, 0), -1);
    EXPECT_EQ(QMT_CondDestroy(&cond), 0);
    EXPECT_EQ(QMT_CondDestroy(&cond), -1);
    EXPECT_EQ(QMT_CondSignal(&cond), -1);
    QMT_MutexDestroy(&m);
}

}  // namespace

namespace {

TEST(RWLock, CreateRefusesNullAndUsedStorage)
{
    EXPECT_EQ(QMT_RWLock_Create(nullptr), -1);
    QMT_RWLOCK_T lock = nullptr;
    ASSERT_EQ(QMT_RWLock_Create(&lock), 0);
    // The copy holds a non-null handle, which Create takes as storage in use. Trying it on the
    // copy keeps the real handle intact for the destroy below.
    QMT_RWLOCK_T same = lock;
    EXPECT_EQ(QMT_RWLock_Create(&same), -1);
    EXPECT_EQ(QMT_RWLock_Destroy(&lock), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(QMT_RWLock_Destroy(&lock), -1);
    EXPECT_EQ(QMT_RWLock_ReadLock(&lock), -1);
    EXPECT_EQ(QMT_RWLock_WriteUnlock(nullptr), -1);
}

TEST(RWLock, ReadersShareAndWritersExclude)
{
    qmt::qmt_rwlock lock;
    ASSERT_EQ(lock.rdlock(), 0);
    // A second read hold is granted while the first is kept, so two unlocks are needed before the
    // write try can succeed.
    EXPECT_EQ(lock.tryrdlock(), 0);
    EXPECT_EQ(lock.trywrlock(), -1);
    EXPECT_EQ(lock.rdunlock(), 0);
    EXPECT_EQ(lock.rdunlock(), 0);
    ASSERT_EQ(lock.trywrlock(), 0);
    EXPECT_EQ(lock.tryrdlock(), -1);
    // Unlike the mutex, the write lock does not let its owner re-enter.
    EXPECT_EQ(lock.trywrlock(), -1);
    EXPECT_EQ(lock.wrunlock(), 0);
    EXPECT_EQ(lock.tryrdlock(), 0);
    EXPECT_EQ(lock.rdunlock(), 0);
}

TEST(RWLock, WaitingWriterGoesBeforeNewReaders)
{
    QMT_RWLOCK_T lock = nullptr;
    ASSERT_EQ(QMT_RWLock_Create(&lock), 0);
    ASSERT_EQ(QMT_RWLock_ReadLock(&lock), 0);
    std::atomic<int> step{0};
    std::vector<int> order;
    // order has a lock of its own, so the main thread can inspect it while the lock under test is
    // still held.
    std::mutex orderLock;
    std::thread writer([&] {
        step = 1;
        QMT_RWLock_WriteLock(&lock);
        {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back(1);
        }
        QMT_RWLock_WriteUnlock(&lock);
    });
    while (step.load() == 0) QMT_Sleep(1);
    // The writer is queued once a try read lock is refused.
    while (QMT_RWLock_TryReadLock(&lock) == 0) {
        // The probe gives back only its own hold. The first read lock stays, which keeps the
        // writer out.
        QMT_RWLock_ReadUnlock(&lock);
        QMT_Sleep(1);
    }
    std::thread reader([&] {
        QMT_RWLock_ReadLock(&lock);
        {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back(2);
        }
        QMT_RWLock_ReadUnlock(&lock);
    });
    // Gives the reader time to queue behind the writer before the first read lock is released.
    QMT_Sleep(30);
    {
        std::lock_guard<std::mutex> g(orderLock);
        EXPECT_TRUE(order.empty()) << "neither gets in while the first reader holds it";
    }
    QMT_RWLock_ReadUnlock(&lock);
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    QMT_RWLock_Destroy(&lock);
}

}  // namespace

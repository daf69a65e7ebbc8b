// Fixed thread pool: workers with one task slot and a semaphore each, in a
// table of 64 pools that the runtime's start prepares.
#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "QMT_FixedPool.h"
#include "QMT_String.h"
#include "QMT_Sync.h"
#include "QMT_Thread.h"
#include "internal/qmt_hooks.h"

namespace {

// Runs functions on a bounded set of threads, each with a semaphore and room for one task, so
// there is no queue. Posting claims an idle worker or starts one under the pool mutex, stores the
// function and its parameter, and posts the semaphore; the worker runs the task and marks itself
// idle again. Pools are records of a static table, and their workers are slices of one shared
// allocation. The table must be initialised before a pool is created. Destruction raises the
// stopping flag, then ends the workers one by one.
constexpr uint32_t kDefaultStackSize = 1048576;
// A caller waiting for a free worker sleeps this long between looks, since workers do not signal
// when they become idle.
constexpr uint32_t kWaitPollMs = 5;

// func and param are written by the poster while the worker is claimed, and read by the worker
// after its semaphore wakes it. The idle flag decides whose turn it is.
struct Worker {
    uint32_t index;
    SQMT_THREADPOOL* pool;
    uint32_t idle;  // 1 idle, 0 busy; under the pool mutex
    // Atomic because the worker reads it without the pool mutex.
    std::atomic<uint32_t> stop;
    QMT_HANDLE thread;  // NULL while the slot is free
    QMT_SEM_T sem;
    QMT_THREADPOOL_FUNC func;
    void* param;
};

}  // namespace

struct SQMT_THREADPOOL {
    // Set and cleared under the table mutex, but read without it when a handle is checked.
    std::atomic<uint32_t> inUse;
    // Raised at the start of destruction so that new posts are refused and waiting ones give up.
    std::atomic<uint32_t> stopping;
    uint32_t nMaxCount;
    uint32_t initCount;
    // Workers that have a thread, busy or idle; never above nMaxCount.
    uint32_t nCurrCount;
    uint32_t stackSize;
    uint32_t idleTimeout;
    QMT_MUTEX_T mutex;
    Worker* workers;  // MAX_THREAD_PER_THREADPOOL slots in the shared worker table
};

namespace {

SQMT_THREADPOOL g_pools[MAX_THREADPOOL_COUNT];
QMT_MUTEX_T g_tableMutex;
// Gates pool creation: the table mutex exists only while this is true.
std::atomic<bool> g_tableReady{false};
// 64 x 512 worker slots, allocated by the first pool creation.
Worker* g_workerTable = nullptr;

// Compares addresses without reading through the pointer, so a foreign handle is rejected before
// its fields are touched. The remainder test refuses addresses inside a record.
bool IsPoolRecord(const SQMT_THREADPOOL* p)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(&g_pools[0]);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at >= base && at < base + sizeof(g_pools) && (at - base) % sizeof(SQMT_THREADPOOL) == 0;
}

uint32_t WorkerLoop(void* param)
{
    Worker* w = static_cast<Worker*>(param);
    for (;;) {
        if (QMT_SemWait(&w->sem) != QMT_OK) continue;
        // A task handed over before the stop request still runs: posting
        // reported it taken, and the caller gave up its parameter.
        QMT_THREADPOOL_FUNC func = w->func;
        if (func != nullptr) {
            func(w->param);
            // Cleared while the worker still counts as busy. Done after idle is set, this could
            // wipe out a newly posted task; left undone, the stop request's wake-up would run the
            // old task again.
            w->func = nullptr;
            w->param = nullptr;
        }
        // Checked after the task, so a worker stopped in the middle of one finishes it and leaves
        // without waiting for the extra post.
        if (w->stop.load() != 0) return 0;
        qmt::qmt_lock_guard lock(&w->pool->mutex);
        w->idle = 1;
    }
}

// An invalid thread handle marks the slot as free; StartWorker and StopOneWorker search by it.
void ClearWorker(Worker* w)
{
    w->thread = QMT_INVALID_THREAD;
    w->sem = nullptr;
    w->func = nullptr;
    w->param = nullptr;
    w->idle = 0;
    w->stop.store(0);
}

// Needs the pool mutex, which keeps the slot search, the idle flag and the count consistent. On
// failure the slot stays free and the count unchanged.
int StartWorker(SQMT_THREADPOOL* pool) REQUIRES(pool->mutex)
{
    if (pool->nCurrCount == pool->nMaxCount) {
        QMT_OutputDebug(
            "quorin !!! QMT_CreateThread_Local (pThreadPool->nCurrCount == pThreadPool->nMaxCount) error, return -1, "
            "1\n");
        errno = EAGAIN;
        return QMT_ERROR;
    }
    Worker* w = nullptr;
    for (uint32_t i = 0; i < pool->nMaxCount; ++i) {
        if (pool->workers[i].thread == QMT_INVALID_THREAD) {
            w = &pool->workers[i];
            w->index = i;
            break;
        }
    }
    if (w == nullptr) {
        QMT_OutputDebug("quorin !!! QMT_CreateThread_Local no free worker slot error, return -1, 2\n");
        errno = EAGAIN;
        return QMT_ERROR;
    }
    // A wake-up with no function set means only a stop request, so no old function may remain
    // here.
    w->func = nullptr;
    if (QMT_SemCreate(&w->sem, 0) != QMT_OK) {
        QMT_OutputDebug("quorin !!! QMT_CreateThread_Local QMT_SemCreate error, return -1, 3\n");
        w->sem = nullptr;
        return QMT_ERROR;
    }
    // stop and pool must be set before the thread exists, because the new thread reads both. It
    // blocks on its semaphore, created with count 0, until a first post.
    w->stop.store(0);
    w->pool = pool;
    QMT_HANDLE thread = QMT_Thread_Create(WorkerLoop, w, pool->stackSize != 0 ? pool->stackSize : kDefaultStackSize, 0);
    if (thread == QMT_INVALID_THREAD) {
        // Saved because the debug output and the cleanup may change errno before the caller sees
        // it.
        int err = errno;
        QMT_OutputDebug("quorin !!! QMT_CreateThread_Local QMT_Thread_Create error, return -1, 4\n");
        QMT_SemDestroy(&w->sem);
        ClearWorker(w);
        errno = err;
        return QMT_ERROR;
    }
    w->thread = thread;
    w->idle = 1;
    pool->nCurrCount++;
    return QMT_OK;
}

// Ends one running worker after its current task; -1 when none runs.
int StopOneWorker(SQMT_THREADPOOL* pool)
{
    qmt::qmt_lock_guard lock(&pool->mutex);
    if (pool->nCurrCount == 0) return QMT_ERROR;
    Worker* w = nullptr;
    for (uint32_t i = 0; i < pool->nMaxCount; ++i) {
        if (pool->workers[i].thread != QMT_INVALID_THREAD) {
            w = &pool->workers[i];
            break;
        }
    }
    if (w == nullptr) return QMT_OK;
    // Keeps ClaimIdle from giving a task to a worker that is about to end.
    w->idle = 0;
    w->stop.store(1);
    // Wakes a worker that is waiting for work; a busy one sees the stop flag when its task
    // returns.
    QMT_SemPost(&w->sem);
    QMT_HANDLE thread = w->thread;
    // The mutex must be free during the wait: a worker that passed its stop check just before the
    // flag was set still needs it to mark itself idle, and holding it here would block both
    // threads.
    lock.release();

    QMT_Thread_Wait(thread);

    qmt::qmt_lock_guard again(&pool->mutex);
    // Only after the thread has ended may its semaphore go and its slot be reused.
    QMT_SemDestroy(&w->sem);
    ClearWorker(w);
    pool->nCurrCount--;
    return QMT_OK;
}

void FreeRecord(SQMT_THREADPOOL* pool)
{
    qmt::qmt_lock_guard lock(&g_tableMutex);
    pool->inUse.store(0);
}

// Under the pool mutex: the first idle worker that has a thread, now busy.
Worker* ClaimIdle(SQMT_THREADPOOL* pool) REQUIRES(pool->mutex)
{
    // Takes the lowest free index, so work gathers on the first workers while they keep up.
    for (uint32_t i = 0; i < pool->nMaxCount; ++i) {
        Worker* w = &pool->workers[i];
        if (w->idle != 0 && w->thread != QMT_INVALID_THREAD) {
            w->idle = 0;
            return w;
        }
    }
    return nullptr;
}

}  // namespace

int qmt_fixedpool_table_init(void)
{
    // A repeated call changes nothing while the table is ready.
    if (g_tableReady.load()) return QMT_OK;
    if (QMT_MutexCreate(&g_tableMutex, 0) != QMT_OK) return QMT_ERROR;
    for (SQMT_THREADPOOL& p : g_pools) {
        p.inUse.store(0);
        p.stopping.store(0);
        p.nMaxCount = 0;
        p.initCount = 0;
        p.nCurrCount = 0;
        p.stackSize = 0;
        p.idleTimeout = 0;
        p.workers = nullptr;
    }
    g_tableReady.store(true);
    return QMT_OK;
}

void qmt_fixedpool_table_fini(void)
{
    if (!g_tableReady.load()) return;
    g_tableReady.store(false);
    bool anyInUse = false;
    for (SQMT_THREADPOOL& p : g_pools)
        if (p.inUse.load() != 0) anyInUse = true;
    // Workers of a pool still alive point into the table: it stays then.
    if (!anyInUse) {
        free(g_workerTable);
        g_workerTable = nullptr;
    }
    QMT_MutexDestroy(&g_tableMutex);
}

QMT_THREADPOOL_HANDLE QMT_ThreadPool_Create(uint32_t initialCount, uint32_t maxCount, uint32_t stackSize)
{
    if (maxCount > MAX_THREAD_PER_THREADPOOL) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create nMaxCount > MAX_THREAD_PER_THREADPOOL error, return -1 1\n");
        errno = EINVAL;
        return nullptr;
    }
    if (!g_tableReady.load()) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create runtime not started error, return -1 2\n");
        errno = EINVAL;
        return nullptr;
    }
    qmt::qmt_lock_guard table(&g_tableMutex);
    if (g_workerTable == nullptr) {
        g_workerTable =
            static_cast<Worker*>(calloc((size_t)MAX_THREADPOOL_COUNT * MAX_THREAD_PER_THREADPOOL, sizeof(Worker)));
        if (g_workerTable == nullptr) {
            table.release();
            QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create worker table malloc error, return -1 3\n");
            errno = ENOMEM;
            return nullptr;
        }
    }
    SQMT_THREADPOOL* pool = nullptr;
    for (uint32_t i = 0; i < MAX_THREADPOOL_COUNT; ++i) {
        if (g_pools[i].inUse.load() == 0) {
            pool = &g_pools[i];
            // Claimed under the table mutex, so the remaining setup can run without it: no other
            // creation will pick this record.
            pool->inUse.store(1);
            // Each pool index has a fixed slice; with 512 slots a pool, pool 2 starts at slot
            // 1024. The slice is reused by the next pool in that record.
            pool->workers = g_workerTable + (size_t)i * MAX_THREAD_PER_THREADPOOL;
            break;
        }
    }
    table.release();
    if (pool == nullptr) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create no free threadpool error, return -1 4\n");
        errno = EMFILE;
        return nullptr;
    }

    pool->stopping.store(0);
    pool->nMaxCount = maxCount;
    pool->initCount = initialCount;
    pool->stackSize = stackSize;
    pool->idleTimeout = QMT_INFINITE;
    pool->nCurrCount = 0;
    // Only the first maxCount slots are cleared, which suffices because the scans also end at
    // nMaxCount.
    for (uint32_t i = 0; i < maxCount; ++i) ClearWorker(&pool->workers[i]);

    if (QMT_MutexCreate(&pool->mutex, 0) != QMT_OK) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create QMT_MutexCreate error, return -1 5\n");
        FreeRecord(pool);
        return nullptr;
    }
    qmt::qmt_lock_guard lock(&pool->mutex);
    for (uint32_t i = 0; i < initialCount; ++i) {
        // An initialCount above maxCount fails here: with 3 and 2, the third start finds the count
        // already at 2 and returns EAGAIN.
        if (StartWorker(pool) != QMT_OK) {
            int err = errno;
            lock.release();
            // Each call ends at most one worker, so maxCount rounds cover them all; once none is
            // left the rest return at once.
            for (uint32_t k = 0; k < maxCount; ++k) StopOneWorker(pool);
            // The pool's mutex goes with the failed pool.
            QMT_MutexDestroy(&pool->mutex);
            FreeRecord(pool);
            QMT_OutputDebug("quorin !!! QMT_ThreadPool_Create QMT_CreateThread_Local error, return -1 6\n");
            errno = err;
            return nullptr;
        }
    }
    lock.release();
    pool->stopping.store(0);
    return pool;
}

QMT_THREADPOOL_HANDLE QMT_ThreadPool_CreateEx(uint32_t initialCount, uint32_t maxCount, uint32_t stackSize)
{
    return QMT_ThreadPool_Create(initialCount, maxCount, stackSize);
}

// Returns once a worker has the task, not when it has run. On an error the function was not handed
// over, so param still belongs to the caller. A nonzero wait keeps trying until a worker is free
// or the pool stops.
int QMT_ThreadPool_WorkEx(QMT_THREADPOOL_HANDLE pool, QMT_THREADPOOL_FUNC func, void* param, uint32_t wait)
{
    if (pool == nullptr || func == nullptr || !IsPoolRecord(pool) || pool->inUse.load() == 0) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Work param error, return -1 1\n");
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (pool->stopping.load() != 0) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Work pThreadPool->bStop error, return -1 2\n");
        errno = ESHUTDOWN;
        return QMT_ERROR;
    }
    for (;;) {
        qmt::qmt_lock_guard lock(&pool->mutex);
        Worker* w = ClaimIdle(pool);
        // The pool grows only when no worker is idle and the maximum is not reached.
        if (w == nullptr && pool->nCurrCount < pool->nMaxCount) {
            if (StartWorker(pool) != QMT_OK) {
                int err = errno;
                lock.release();
                QMT_OutputDebug("quorin !!! QMT_ThreadPool_Work QMT_CreateThread_Local error, return -1 3\n");
                errno = err;
                return QMT_ERROR;
            }
            // Finds at least the worker just started, which StartWorker marked idle under the
            // mutex still held here.
            w = ClaimIdle(pool);
        }
        if (w != nullptr) {
            // Both fields must be in place before the post, since the worker reads them as soon as
            // it wakes.
            w->func = func;
            w->param = param;
            QMT_SemPost(&w->sem);
            return QMT_OK;
        }
        // Released before sleeping, because finishing workers need the mutex to become idle.
        lock.release();
        if (wait == 0) {
            QMT_OutputDebug("quorin !!! QMT_ThreadPool_Work no idle thread error, return -1 4\n");
            errno = EBUSY;
            return QMT_ERROR;
        }
        QMT_Sleep(kWaitPollMs);
        // Checked after each sleep, so a waiting caller does not keep polling a pool that is being
        // destroyed.
        if (pool->stopping.load() != 0) {
            QMT_OutputDebug("quorin !!! QMT_ThreadPool_Work pThreadPool->bStop error, return -1 5\n");
            errno = ESHUTDOWN;
            return QMT_ERROR;
        }
    }
}

int QMT_ThreadPool_Destroy(QMT_THREADPOOL_HANDLE pool)
{
    if (pool == nullptr || !IsPoolRecord(pool) || pool->inUse.load() == 0) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPool_Destroy param error, return -1 1\n");
        errno = EINVAL;
        return QMT_ERROR;
    }
    pool->stopping.store(1);
    // Blocks until running tasks have returned. One round per possible worker is enough, as each
    // stops at most one.
    for (uint32_t k = 0; k < pool->nMaxCount; ++k) StopOneWorker(pool);
    QMT_MutexDestroy(&pool->mutex);
    // The record becomes available to a new pool only now, after its workers and mutex are gone.
    FreeRecord(pool);
    return QMT_OK;
}

namespace qmt {

int qmt_threadpool::create(uint32_t initialCount, uint32_t maxCount)
{
    // A stack size of 0 makes StartWorker use kDefaultStackSize.
    m_hPool = QMT_ThreadPool_Create(initialCount, maxCount, 0);
    return m_hPool != nullptr ? QMT_OK : QMT_ERROR;
}

}  // namespace qmt

// Elastic thread pool: one work callback run on each posted parameter in
// posting order, by detached workers that start on demand up to a maximum and
// end after an idle time-out.
//
// Workers wait for work on a condition of the pool mutex itself: a worker that
// finishes a task takes the next queued one under the same hold, and a post wakes
// a waiting worker only when no wake-up already on its way covers the queued
// tasks. The wake-up is signalled after the mutex is released, so the woken worker
// does not block on the poster's hold; the destroy call waits for such signals.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <new>

#include "QMT_String.h"
#include "QMT_Sync.h"
#include "QMT_Thread.h"
#include "QMT_Time.h"
#include "internal/qmt_thread_detached.h"

namespace {

constexpr int32_t kMaxQueued = 65535;
constexpr uint32_t kDefaultStack = 1048576;
constexpr uint32_t kMinStack = 65536;
constexpr uint32_t kStartPauseMs = 10;
constexpr uint32_t kDrainPollMs = 500;
constexpr uint32_t kLastWorkerGraceMs = 10;

enum PoolState : uint32_t { kRunning = 0, kStopping = 1, kStopped = 2 };

struct TaskNode {
    TaskNode* next;
    void* param;
    uint32_t seconds;  // enqueue time, kept for inspection only
    uint32_t micros;
};

struct TaskQueue {
    TaskNode* head;
    TaskNode* tail;
    int32_t count;
};

}  // namespace

struct SQMT_THREADPOOLFLEX {
    uint32_t stackSize;
    // Written by the destroy call and read by workers outside the mutex.
    std::atomic<uint32_t> state;
    int32_t maxThreads;
    int32_t threadCount;              // under the mutex
    volatile int32_t waitingCount;    // workers waiting for work; atomic, changed under the mutex
    int32_t wakesPending;             // signalled waiters not yet back at the queue; under the mutex
    std::atomic<int32_t> signalling;  // posters between their release of the mutex and their signal
    uint32_t idleTimeoutMs;           // QMT_INFINITE: workers never idle out
    QMT_THREADPOOLFLEX_WORK work;
    QMT_SEM_T exitSem;
    QMT_COND_T workCond;  // wakes waiting workers: one per needed wake-up, all at stop
    QMT_MUTEX_T mutex;
    TaskQueue* queue;
};

namespace {

TaskNode* PopHead(TaskQueue* q)
{
    TaskNode* node = q->head;
    if (node == nullptr) return nullptr;
    q->head = node->next;
    if (q->head == nullptr) q->tail = nullptr;
    q->count--;
    return node;
}

// Only ever called for the node just appended by the caller, under the mutex.
void DropTail(TaskQueue* q)
{
    TaskNode* tail = q->tail;
    if (tail == nullptr) return;
    if (q->head == tail) {
        q->head = q->tail = nullptr;
    } else {
        TaskNode* prev = q->head;
        while (prev->next != tail) prev = prev->next;
        prev->next = nullptr;
        q->tail = prev;
    }
    q->count--;
    delete tail;
}

// The exit step. Leaving and the count are settled under one hold of the
// mutex, together with the stop state, so that the destroy call waits for the
// exit semaphore exactly when a last worker will release it.
uint32_t LeavePoolLocked(SQMT_THREADPOOLFLEX* pool) RELEASE(pool->mutex)
{
    pool->threadCount--;
    bool last = pool->threadCount == 0 && pool->state.load() == kStopped;
    QMT_MutexUnlock(&pool->mutex);
    if (last) QMT_SemPost(&pool->exitSem);
    return 0;
}

// Waits, holding the mutex, until a task is queued or the pool stops; false when
// the idle time-out ran out with nothing queued. Leaving is then settled under
// the same hold that saw the queue empty, so a poster either has its task taken
// by this worker or sees one worker fewer and starts a new one.
bool WaitForWork(SQMT_THREADPOOLFLEX* pool) REQUIRES(pool->mutex)
{
    using namespace std::chrono;
    QMT_AtomicInc(&pool->waitingCount);
    const bool infinite = pool->idleTimeoutMs == QMT_INFINITE;
    // The whole idle time, measured finer than the millisecond tick.
    const steady_clock::time_point deadline =
        infinite ? steady_clock::time_point() : steady_clock::now() + milliseconds(pool->idleTimeoutMs);
    bool idle = false;
    while (pool->queue->head == nullptr && pool->state.load() != kStopped) {
        uint32_t wait = QMT_INFINITE;
        if (!infinite) {
            const steady_clock::time_point now = steady_clock::now();
            if (now >= deadline) {
                idle = true;
                break;
            }
            wait = (uint32_t)ceil<milliseconds>(deadline - now).count();
        }
        QMT_CondTimedWait(&pool->workCond, &pool->mutex, wait);
        // Back at the queue: whatever woke this worker, it looks again now.
        if (pool->wakesPending > 0) pool->wakesPending--;
    }
    QMT_AtomicDec(&pool->waitingCount);
    return !idle;
}

uint32_t WorkerMain(void* arg)
{
    SQMT_THREADPOOLFLEX* pool = static_cast<SQMT_THREADPOOLFLEX*>(arg);
    QMT_MutexLock(&pool->mutex);
    while (pool->state.load() != kStopped) {
        TaskNode* node = PopHead(pool->queue);
        if (node == nullptr) {
            if (!WaitForWork(pool)) break;
            continue;
        }
        QMT_MutexUnlock(&pool->mutex);
        void* param = node->param;
        delete node;
        pool->work(param);
        QMT_MutexLock(&pool->mutex);
    }
    return LeavePoolLocked(pool);
}

void FreePool(SQMT_THREADPOOLFLEX* pool, QMT_THREADPOOLFLEX_WORK discard = nullptr)
{
    if (pool->exitSem != nullptr) QMT_SemDestroy(&pool->exitSem);
    if (pool->workCond != nullptr) QMT_CondDestroy(&pool->workCond);
    if (pool->queue != nullptr) {
        // Parameters stay the callers': discard, when given, is how they get them back.
        while (TaskNode* node = PopHead(pool->queue)) {
            if (discard != nullptr) discard(node->param);
            delete node;
        }
        delete pool->queue;
    }
    delete pool;
}

}  // namespace

QMT_THREADPOOLFLEX_HANDLE QMT_ThreadPoolFlex_Create(int32_t maxThreads, uint32_t idleTimeoutMs,
                                                    QMT_THREADPOOLFLEX_WORK work, int32_t stackSize)
{
    if (stackSize < 0 || maxThreads < 1 || work == nullptr) {
        QMT_OutputDebug(
            "quorin !!! QMT_ThreadPoolFlex_Create param error, nMaxThreads[%d], nStackSize[%d], return NULL",
            maxThreads, stackSize);
        return nullptr;
    }
    SQMT_THREADPOOLFLEX* pool = new (std::nothrow) SQMT_THREADPOOLFLEX;
    if (pool == nullptr) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPoolFlex_Create malloc pool error, return NULL");
        return nullptr;
    }
    pool->stackSize =
        stackSize == 0 ? kDefaultStack : ((uint32_t)stackSize < kMinStack ? kMinStack : (uint32_t)stackSize);
    pool->state.store(kRunning);
    pool->maxThreads = maxThreads;
    pool->threadCount = 0;
    pool->waitingCount = 0;
    pool->wakesPending = 0;
    pool->signalling.store(0);
    pool->idleTimeoutMs = idleTimeoutMs;
    pool->work = work;
    pool->exitSem = nullptr;
    pool->workCond = nullptr;
    pool->queue = new (std::nothrow) TaskQueue{nullptr, nullptr, 0};
    // A pool without its semaphore and condition could neither wake nor stop its workers.
    if (pool->queue == nullptr || QMT_SemCreate(&pool->exitSem, 0) != QMT_OK ||
        QMT_CondCreate(&pool->workCond) != QMT_OK) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPoolFlex_Create queue or semaphore error, errno[%u], return NULL",
                        QMT_GetSysLastError());
        FreePool(pool);
        return nullptr;
    }
    if (QMT_MutexCreate(&pool->mutex, 0) != QMT_OK) {
        QMT_OutputDebug("quorin !!! QMT_ThreadPoolFlex_Create mutex error, errno[%u], return NULL",
                        QMT_GetSysLastError());
        FreePool(pool);
        return nullptr;
    }
    return pool;
}

int QMT_ThreadPoolFlex_Work(QMT_THREADPOOLFLEX_HANDLE pool, void* param)
{
    if (pool == nullptr) return QMT_ERROR;
    // The node is made before the mutex is taken: posters hold it only to link.
    TaskNode* node = new (std::nothrow) TaskNode;
    if (node == nullptr) return QMT_ERROR;
    using namespace std::chrono;
    int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    node->next = nullptr;
    node->param = param;
    node->seconds = (uint32_t)(nowMs / 1000);
    node->micros = (uint32_t)(nowMs % 1000) * 1000u;

    QMT_MutexLock(&pool->mutex);
    TaskQueue* q = pool->queue;
    if (pool->state.load() != kRunning || q->count >= kMaxQueued) {
        QMT_MutexUnlock(&pool->mutex);
        delete node;
        return QMT_ERROR;
    }
    if (q->tail != nullptr)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    q->count++;
    // A worker between two tasks takes it without a wake-up; a waiting one is woken
    // unless the wake-ups already on their way cover every queued task.
    int32_t waiting = __atomic_load_n(&pool->waitingCount, __ATOMIC_SEQ_CST);
    const bool wake = waiting > pool->wakesPending && q->count > pool->wakesPending;
    if (wake) {
        pool->wakesPending++;
        pool->signalling.fetch_add(1);
    }

    int result = QMT_OK;
    bool started = false;
    if (waiting < q->count && pool->threadCount < pool->maxThreads) {
        if (qmt_thread_start_detached(WorkerMain, pool, pool->stackSize) == 1) {
            pool->threadCount++;
            started = true;
        } else if (pool->threadCount == 0) {
            int startErrno = errno;
            QMT_OutputDebug("quorin !!! QMT_ThreadPoolFlex_Work start thread error, errno[%u], return -1",
                            QMT_GetSysLastError());
            // Nobody will run it: refuse this very task (the caller still owns
            // its parameter).
            DropTail(q);
            errno = startErrno;  // the cause, for the caller's log line
            result = QMT_ERROR;
        }
        // Otherwise the task waits for the workers that exist.
    }
    QMT_MutexUnlock(&pool->mutex);
    if (wake) {
        QMT_CondSignal(&pool->workCond);
        pool->signalling.fetch_sub(1, std::memory_order_release);
    }
    // Throttles worker starts from this poster without stalling the others
    // or the workers' task removal.
    if (started) QMT_Sleep(kStartPauseMs);
    return result;
}

namespace {

int StopPool(QMT_THREADPOOLFLEX_HANDLE pool, int32_t timeoutMs, QMT_THREADPOOLFLEX_WORK discard)
{
    if (pool == nullptr) return QMT_OK;
    uint32_t expected = kRunning;
    if (!pool->state.compare_exchange_strong(expected, kStopping)) return QMT_OK;

    if (timeoutMs > 0 || timeoutMs == -1) {
        const uint32_t start = QMT_GetTimeTick();
        for (;;) {
            QMT_MutexLock(&pool->mutex);
            int32_t queued = pool->queue->count;
            QMT_MutexUnlock(&pool->mutex);
            if (queued < 1) break;
            uint32_t pause = kDrainPollMs;
            if (timeoutMs > 0) {
                uint32_t elapsed = QMT_GetTimeTick() - start;  // unsigned: a wrap is harmless
                if (elapsed >= (uint32_t)timeoutMs) break;
                if ((uint32_t)timeoutMs - elapsed < pause) pause = (uint32_t)timeoutMs - elapsed;
            }
            QMT_Sleep(pause);
        }
    }

    QMT_MutexLock(&pool->mutex);
    pool->state.store(kStopped);
    int32_t workers = pool->threadCount;
    if (workers > 0) QMT_CondBroadcast(&pool->workCond);
    QMT_MutexUnlock(&pool->mutex);
    if (workers > 0) {
        QMT_SemWait(&pool->exitSem);
        // Lets the last worker return from the pool's code before it goes.
        QMT_Sleep(kLastWorkerGraceMs);
    }
    // A poster accepted before the stop may still be signalling.
    while (pool->signalling.load(std::memory_order_acquire) != 0) QMT_Sleep(1);
    QMT_MutexDestroy(&pool->mutex);
    FreePool(pool, discard);
    return QMT_OK;
}

}  // namespace

int QMT_ThreadPoolFlex_Destroy(QMT_THREADPOOLFLEX_HANDLE pool) { return StopPool(pool, 0, nullptr); }

int QMT_ThreadPoolFlex_DestroyEx(QMT_THREADPOOLFLEX_HANDLE pool, int32_t timeoutMs)
{
    return StopPool(pool, timeoutMs, nullptr);
}

int QMT_ThreadPoolFlex_DestroyDiscard(QMT_THREADPOOLFLEX_HANDLE pool, QMT_THREADPOOLFLEX_WORK discard)
{
    return StopPool(pool, 0, discard);
}

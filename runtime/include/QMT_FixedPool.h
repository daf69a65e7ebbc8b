/*
 * Fixed thread pool: each worker owns one task slot; workers start on demand
 * up to the maximum and live until the pool is destroyed.
 */
#ifndef QMT_FIXEDPOOL_H
#define QMT_FIXEDPOOL_H

#include "QMT_Types.h"

#define MAX_THREADPOOL_COUNT 64
#define MAX_THREAD_PER_THREADPOOL 512

/* The task's result is ignored. */
typedef uint32_t (*QMT_THREADPOOL_FUNC)(void* param);

typedef struct SQMT_THREADPOOL SQMT_THREADPOOL;
typedef SQMT_THREADPOOL* QMT_THREADPOOL_HANDLE;

/* Stack size 0 means 1 MiB. NULL when maxCount exceeds 512, all 64 pools
 * exist, or an initial worker cannot be started. */
QMT_THREADPOOL_HANDLE QMT_ThreadPool_Create(uint32_t initialCount, uint32_t maxCount, uint32_t stackSize);
QMT_THREADPOOL_HANDLE QMT_ThreadPool_CreateEx(uint32_t initialCount, uint32_t maxCount, uint32_t stackSize);
/* 0 when a worker took the task. With wait set, a full pool is polled every
 * 5 ms until a worker is free or the pool stops. */
int QMT_ThreadPool_WorkEx(QMT_THREADPOOL_HANDLE pool, QMT_THREADPOOL_FUNC func, void* param, uint32_t wait);
/* Returns after every worker has finished its task and ended. Must not run
 * while another thread posts to the same pool. */
int QMT_ThreadPool_Destroy(QMT_THREADPOOL_HANDLE pool);

namespace qmt {

class qmt_threadpool {
public:
    qmt_threadpool() : m_hPool(nullptr) {}
    int create(uint32_t initialCount, uint32_t maxCount);
    QMT_THREADPOOL_HANDLE handle() const { return m_hPool; }

private:
    QMT_THREADPOOL_HANDLE m_hPool;
};

}  // namespace qmt

#endif /* QMT_FIXEDPOOL_H */

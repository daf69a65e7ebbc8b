/*
 * Threads, thread-local slots and the elastic thread pool.
 */
#ifndef QMT_THREAD_H
#define QMT_THREAD_H

#include "QMT_Types.h"

typedef uint32_t (*QMT_THREAD_FUNC)(void* param);

/* Starts a thread; a non-zero stack size is used (raised to the platform minimum).
 * A suspended thread waits at a start gate until QMT_Thread_Resume. The handle is
 * a runtime record freed by QMT_Thread_Wait. */
QMT_HANDLE QMT_Thread_Create(QMT_THREAD_FUNC func, void* param, uint32_t stackSize, int32_t suspended);
[[noreturn]] void QMT_Thread_Exit(uint32_t exitCode);
int QMT_Thread_Wait(QMT_HANDLE thread);
/* Linux cannot suspend a running thread: always -1. */
int QMT_Thread_Suspend(QMT_HANDLE thread);
int QMT_Thread_Resume(QMT_HANDLE thread);
/* Thread priorities and process priority classes take the original platform's
 * values; they become nice values of the thread (or of every thread). */
#define QMT_THREAD_PRIORITY_IDLE (-15)
#define QMT_THREAD_PRIORITY_LOWEST (-2)
#define QMT_THREAD_PRIORITY_BELOW_NORMAL (-1)
#define QMT_THREAD_PRIORITY_NORMAL 0
#define QMT_THREAD_PRIORITY_ABOVE_NORMAL 1
#define QMT_THREAD_PRIORITY_HIGHEST 2
#define QMT_THREAD_PRIORITY_TIME_CRITICAL 15
#define QMT_IDLE_PRIORITY_CLASS 0x00000040u
#define QMT_BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define QMT_NORMAL_PRIORITY_CLASS 0x00000020u
#define QMT_ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define QMT_HIGH_PRIORITY_CLASS 0x00000080u
#define QMT_REALTIME_PRIORITY_CLASS 0x00000100u
int QMT_Thread_SetPriority(QMT_HANDLE thread, int32_t priority);
int QMT_Thread_SetPriorityClass(QMT_HANDLE thread, uint32_t priorityClass);
uint32_t QMT_Thread_GetSelfId(void);
void QMT_Sleep(uint32_t ms);

typedef uintptr_t QMT_TLS_INDEX;
#define QMT_INVALID_TLS ((QMT_TLS_INDEX)-1)

QMT_TLS_INDEX QMT_ThreadTls_Create(void);
int QMT_ThreadTls_SetValue(QMT_TLS_INDEX index, void* value);
void* QMT_ThreadTls_GetValue(QMT_TLS_INDEX index);
int QMT_ThreadTls_Destroy(QMT_TLS_INDEX index);

/* Elastic thread pool: one work callback, FIFO, workers on demand. */
typedef void (*QMT_THREADPOOLFLEX_WORK)(void* param);
typedef struct SQMT_THREADPOOLFLEX SQMT_THREADPOOLFLEX;
typedef SQMT_THREADPOOLFLEX* QMT_THREADPOOLFLEX_HANDLE;

QMT_THREADPOOLFLEX_HANDLE QMT_ThreadPoolFlex_Create(int32_t maxThreads, uint32_t idleTimeoutMs,
                                                    QMT_THREADPOOLFLEX_WORK work, int32_t stackSize);
/* 0 when queued; -1 when refused (pool stopping, 65535 tasks queued, no
 * memory, or no worker exists and none can start): the caller keeps param. */
int QMT_ThreadPoolFlex_Work(QMT_THREADPOOLFLEX_HANDLE pool, void* param);
/* Both discard what is still queued (parameters are not freed) and wait for
 * running callbacks; DestroyEx first waits up to timeoutMs (-1: no limit) for
 * the queue to drain. The handle is gone afterwards. */
int QMT_ThreadPoolFlex_Destroy(QMT_THREADPOOLFLEX_HANDLE pool);
int QMT_ThreadPoolFlex_DestroyEx(QMT_THREADPOOLFLEX_HANDLE pool, int32_t timeoutMs);
/* As QMT_ThreadPoolFlex_Destroy; then, on the calling thread and in posting order,
 * hands every parameter still queued to discard (NULL: none), so that callers
 * whose parameters own memory keep no list of their own. */
int QMT_ThreadPoolFlex_DestroyDiscard(QMT_THREADPOOLFLEX_HANDLE pool, QMT_THREADPOOLFLEX_WORK discard);

namespace qmt {

class qmt_thread {
public:
    qmt_thread() : m_hThread(QMT_INVALID_THREAD) {}
    ~qmt_thread() { m_hThread = QMT_INVALID_THREAD; }
    int create(QMT_THREAD_FUNC func, void* param, uint32_t stackSize, int32_t suspended);
    int wait();
    int suspend();
    int resume();
    int set_priority(int32_t priority);
    int set_priority_class(uint32_t priorityClass);
    QMT_HANDLE handle() const { return m_hThread; }

private:
    QMT_HANDLE m_hThread;
};

}  // namespace qmt

#endif /* QMT_THREAD_H */

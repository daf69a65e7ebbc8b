/*
 * Mutexes, atomics, runtime error numbers, semaphores, conditions,
 * reader-writer locks and select.
 */
#ifndef QMT_SYNC_H
#define QMT_SYNC_H

#include <pthread.h>

#include "QMT_ThreadSafety.h"
#include "QMT_Types.h"

/* The analysis checks the lock functions below through their pointer arguments,
 * but its attribute check does not see the capability behind a typedef. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-attributes"
#endif

/* A recursive mutex held by value in its owner. */
typedef pthread_mutex_t QMT_MUTEX_T CAPABILITY("mutex");

int QMT_MutexCreate(QMT_MUTEX_T* mutex, int32_t flag);
int QMT_MutexDestroy(QMT_MUTEX_T* mutex);
int QMT_MutexLock(QMT_MUTEX_T* mutex) ACQUIRE(mutex);
int QMT_MutexTryLock(QMT_MUTEX_T* mutex) TRY_ACQUIRE(0, mutex);
int QMT_MutexUnlock(QMT_MUTEX_T* mutex) RELEASE(mutex);
/* QMT_MutexLock for callers that act on a failed lock (0: locked). */
int QMT_MutexLockChecked(QMT_MUTEX_T* mutex) TRY_ACQUIRE(0, mutex);

/* Atomics: full barriers on naturally aligned values. */
void QMT_AtomicInc(volatile int32_t* value);
void QMT_AtomicDec(volatile int32_t* value);
int32_t QMT_AtomicAdd(volatile int32_t* value, int32_t addend);
int32_t QMT_AtomicExchange(volatile int32_t* value, int32_t newValue);
int32_t QMT_AtomicCompareExchange(volatile int32_t* value, int32_t newValue, int32_t expected);
int64_t QMT_AtomicCompareExchange64(volatile int64_t* value, int64_t newValue, int64_t expected);

/* The runtime's own per-thread error number and the system's last error. */
uintptr_t QMT_CreateErrorSlot(void);
int QMT_CreateErrorSlotEx(void);
void QMT_DestroyErrorSlot(void);
int QMT_DestroyErrorSlotEx(void);
int QMT_SetErrorNo(uint32_t errorNo);
uint32_t QMT_GetErrorNo(void);
/* errno of the calling thread, with would-block, reset, timed-out and
 * cancelled mapped onto 10035, 10054, 10060 and 995. */
uint32_t QMT_GetSysLastError(void);
/* Sets the calling thread's system error (errno) to a native value. */
void QMT_SetSysLastError(int nativeErrno);

/* Counting semaphore with a maximum count of 65535; waits run on the
 * monotonic clock and QMT_INFINITE waits without limit. */
typedef struct qmt_sem_s* QMT_SEM_T;
#define QMT_SEM_MAX_COUNT 65535

int QMT_SemCreate(QMT_SEM_T* sem, uint32_t initialCount);
int QMT_SemDestroy(QMT_SEM_T* sem);
int QMT_SemWait(QMT_SEM_T* sem);
int QMT_SemTimedWait(QMT_SEM_T* sem, uint32_t ms);
int QMT_SemPost(QMT_SEM_T* sem);

/* Condition used with a QMT_MUTEX_T that the caller holds (locked once);
 * QMT_INFINITE waits without limit. A wait returns 0 when woken, -1 on
 * time-out; callers re-check their predicate either way. */
typedef struct qmt_cond_s* QMT_COND_T;

int QMT_CondCreate(QMT_COND_T* cond);
int QMT_CondDestroy(QMT_COND_T* cond);
int QMT_CondTimedWait(QMT_COND_T* cond, QMT_MUTEX_T* mutex, uint32_t ms) REQUIRES(mutex);
int QMT_CondSignal(QMT_COND_T* cond);
int QMT_CondBroadcast(QMT_COND_T* cond);

/* Reader-writer lock, writers preferred. */
typedef struct qmt_rwlock_s* QMT_RWLOCK_T CAPABILITY("rwlock");

int QMT_RWLock_Create(QMT_RWLOCK_T* lock);
int QMT_RWLock_Destroy(QMT_RWLOCK_T* lock);
int QMT_RWLock_ReadLock(QMT_RWLOCK_T* lock) ACQUIRE_SHARED(lock);
int QMT_RWLock_WriteLock(QMT_RWLOCK_T* lock) ACQUIRE(lock);
int QMT_RWLock_TryReadLock(QMT_RWLOCK_T* lock) TRY_ACQUIRE_SHARED(0, lock);
int QMT_RWLock_TryWriteLock(QMT_RWLOCK_T* lock) TRY_ACQUIRE(0, lock);
int QMT_RWLock_ReadUnlock(QMT_RWLOCK_T* lock) RELEASE_SHARED(lock);
int QMT_RWLock_WriteUnlock(QMT_RWLOCK_T* lock) RELEASE(lock);

/* Select over sets of at most 64 sockets; any descriptor value works. As on
 * the original platform, a call without any socket fails (-1, EINVAL). A
 * failed connect shows in both the write and the error set. */
#define QMT_FD_SETSIZE 64
typedef struct QMT_FD_SET {
    uint32_t fd_count;
    QMT_SOCKET fd_array[QMT_FD_SETSIZE];
} QMT_FD_SET;

typedef struct QMT_TIMEVAL {
    int32_t tv_sec;
    int32_t tv_usec;
} QMT_TIMEVAL;

void QMT_FD_ZERO(QMT_FD_SET* set);
void QMT_FD_SET_ADD(QMT_SOCKET s, QMT_FD_SET* set);
void QMT_FD_CLR(QMT_SOCKET s, QMT_FD_SET* set);
int QMT_FdIsSet(QMT_SOCKET s, QMT_FD_SET* set);
int QMT_Select(int32_t nfds, QMT_FD_SET* readSet, QMT_FD_SET* writeSet, QMT_FD_SET* errorSet, QMT_TIMEVAL* timeout);
int QMT_SelectEx(int32_t nfds, QMT_FD_SET* readSet, QMT_FD_SET* writeSet, QMT_FD_SET* errorSet, QMT_TIMEVAL* timeout);
/* Waits up to timeoutMs (QMT_INFINITE: no limit) until one of count sockets, any
 * number of them, is readable or has an error pending; ready[i] becomes 1 for each such
 * socket and 0 for the others. The number of ready sockets, 0 on time-out, -1 on failure. */
int QMT_PollRead(const QMT_SOCKET* socks, uint32_t count, uint8_t* ready, uint32_t timeoutMs);

namespace qmt {

class CAPABILITY("mutex") qmt_mutex {
public:
    qmt_mutex();
    explicit qmt_mutex(int32_t flag);
    ~qmt_mutex();
    qmt_mutex(const qmt_mutex&) = delete;
    qmt_mutex& operator=(const qmt_mutex&) = delete;
    int lock() ACQUIRE();
    int unlock() RELEASE();
    int trylock() TRY_ACQUIRE(0);
    QMT_MUTEX_T* native() RETURN_CAPABILITY(this) { return &m_mutex; }

private:
    QMT_MUTEX_T m_mutex;
};

class CAPABILITY("mutex") qmt_simple_mutex {
public:
    qmt_simple_mutex();
    explicit qmt_simple_mutex(int32_t flag);
    ~qmt_simple_mutex();
    qmt_simple_mutex(const qmt_simple_mutex&) = delete;
    qmt_simple_mutex& operator=(const qmt_simple_mutex&) = delete;
    int lock() ACQUIRE();
    int unlock() RELEASE();
    int trylock() TRY_ACQUIRE(0);

private:
    QMT_MUTEX_T m_mutex;
};

class CAPABILITY("mutex") qmt_recursive_mutex {
public:
    qmt_recursive_mutex();
    virtual ~qmt_recursive_mutex();
    qmt_recursive_mutex(const qmt_recursive_mutex&) = delete;
    qmt_recursive_mutex& operator=(const qmt_recursive_mutex&) = delete;
    int lock() ACQUIRE();
    int unlock() RELEASE();
    int trylock() TRY_ACQUIRE(0);

private:
    QMT_MUTEX_T m_mutex;
};

class SCOPED_CAPABILITY qmt_lock_guard {
public:
    explicit qmt_lock_guard(QMT_MUTEX_T* mutex) ACQUIRE(mutex);
    ~qmt_lock_guard() RELEASE();
    qmt_lock_guard(const qmt_lock_guard&) = delete;
    qmt_lock_guard& operator=(const qmt_lock_guard&) = delete;
    void release() RELEASE();
    /* False for a null mutex or a failed lock: nothing is then held or released. */
    bool locked() const { return m_pMutex != nullptr; }

private:
    QMT_MUTEX_T* m_pMutex;
};

class qmt_semaphore {
public:
    qmt_semaphore(uint32_t initialCount, uint32_t maxCount);
    ~qmt_semaphore();
    qmt_semaphore(const qmt_semaphore&) = delete;
    qmt_semaphore& operator=(const qmt_semaphore&) = delete;
    int wait();
    int timedwait(uint32_t ms);
    int post();

private:
    QMT_SEM_T m_sem;
};

class qmt_sem {
public:
    qmt_sem();
    explicit qmt_sem(uint32_t initialCount);
    virtual ~qmt_sem();
    qmt_sem(const qmt_sem&) = delete;
    qmt_sem& operator=(const qmt_sem&) = delete;
    int create(uint32_t initialCount);
    int destroy();
    int post();
    int post(uint32_t ignored);
    int wait(int32_t ms);

private:
    QMT_SEM_T m_sem;
};

class qmt_cond {
public:
    qmt_cond();
    ~qmt_cond();
    qmt_cond(const qmt_cond&) = delete;
    qmt_cond& operator=(const qmt_cond&) = delete;
    int signal();
    int broadcast();
    int wait(QMT_MUTEX_T* mutex, uint32_t ms) REQUIRES(mutex);
    bool valid() const { return m_cond != nullptr; }

private:
    QMT_COND_T m_cond;
};

class CAPABILITY("rwlock") qmt_rwlock {
public:
    qmt_rwlock();
    ~qmt_rwlock();
    qmt_rwlock(const qmt_rwlock&) = delete;
    qmt_rwlock& operator=(const qmt_rwlock&) = delete;
    int rdlock() ACQUIRE_SHARED();
    int wrlock() ACQUIRE();
    int tryrdlock() TRY_ACQUIRE_SHARED(0);
    int trywrlock() TRY_ACQUIRE(0);
    int rdunlock() RELEASE_SHARED();
    int wrunlock() RELEASE();

private:
    QMT_RWLOCK_T m_lock;
};

}  // namespace qmt

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#endif /* QMT_SYNC_H */

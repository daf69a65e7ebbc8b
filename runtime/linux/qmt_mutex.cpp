// Recursive mutexes held by value, the small mutex classes and the scoped holder.
#include <errno.h>

#include "QMT_Sync.h"

// Wraps pthread mutexes as recursive locks, with QMT_OK or QMT_ERROR as result and the cause in
// errno. The three mutex classes each create their mutex in the constructor, destroy it in the
// destructor and forward to the free functions; since the flag is ignored, they all lock alike.
// qmt_lock_guard borrows a mutex by pointer and holds it until release() or the end of its scope.
int QMT_MutexCreate(QMT_MUTEX_T* mutex, int32_t /*flag: unused*/)
{
    if (mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        // Owners re-enter their own locks (the send queue of the reliable
        // transport builds lists while holding it), so the mutex is recursive.
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
        // The attributes are needed only during pthread_mutex_init; destroying them does not
        // affect the mutex.
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

// The functions below are the lock itself; the analysis checks their callers.
static int Result(int rc)
{
    if (rc == 0) return QMT_OK;
    // The pthread calls return their error number instead of setting errno, so it is moved there
    // for the callers.
    errno = rc;
    return QMT_ERROR;
}

// No thread may hold the mutex or be waiting for it at this point.
int QMT_MutexDestroy(QMT_MUTEX_T* mutex)
{
    if (mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    return Result(pthread_mutex_destroy(mutex));
}

// The owner may lock again; each successful lock needs its own unlock before another thread can
// get in.
int QMT_MutexLock(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    return Result(pthread_mutex_lock(mutex));
}

int QMT_MutexLockChecked(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexLock(mutex); }

// Fails with EBUSY while another thread holds the mutex; for the owner it succeeds and adds one
// more level to undo.
int QMT_MutexTryLock(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    return Result(pthread_mutex_trylock(mutex));
}

int QMT_MutexUnlock(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS
{
    if (mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    return Result(pthread_mutex_unlock(mutex));
}

// The classes own the mutex they lock; the analysis checks their callers.
namespace qmt {

qmt_mutex::qmt_mutex() { QMT_MutexCreate(&m_mutex, -1); }
qmt_mutex::qmt_mutex(int32_t flag) { QMT_MutexCreate(&m_mutex, flag); }
qmt_mutex::~qmt_mutex() { QMT_MutexDestroy(&m_mutex); }
int qmt_mutex::lock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexLock(&m_mutex); }
int qmt_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexUnlock(&m_mutex); }
int qmt_mutex::trylock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexTryLock(&m_mutex); }

qmt_simple_mutex::qmt_simple_mutex() { QMT_MutexCreate(&m_mutex, -1); }
qmt_simple_mutex::qmt_simple_mutex(int32_t flag) { QMT_MutexCreate(&m_mutex, flag); }
qmt_simple_mutex::~qmt_simple_mutex() { QMT_MutexDestroy(&m_mutex); }
int qmt_simple_mutex::lock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexLock(&m_mutex); }
int qmt_simple_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexUnlock(&m_mutex); }
int qmt_simple_mutex::trylock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexTryLock(&m_mutex); }

qmt_recursive_mutex::qmt_recursive_mutex() { QMT_MutexCreate(&m_mutex, 0); }
qmt_recursive_mutex::~qmt_recursive_mutex() { QMT_MutexDestroy(&m_mutex); }
int qmt_recursive_mutex::lock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexLock(&m_mutex); }
int qmt_recursive_mutex::unlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexUnlock(&m_mutex); }
int qmt_recursive_mutex::trylock() NO_THREAD_SAFETY_ANALYSIS { return QMT_MutexTryLock(&m_mutex); }

qmt_lock_guard::qmt_lock_guard(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS : m_pMutex(mutex)
{
    // A failed lock drops the pointer, so release() cannot unlock a mutex this holder never got. A
    // null mutex makes the holder do nothing.
    if (m_pMutex != nullptr && QMT_MutexLock(m_pMutex) != QMT_OK) m_pMutex = nullptr;
}

qmt_lock_guard::~qmt_lock_guard() NO_THREAD_SAFETY_ANALYSIS { release(); }

void qmt_lock_guard::release() NO_THREAD_SAFETY_ANALYSIS
{
    if (m_pMutex != nullptr) {
        QMT_MutexUnlock(m_pMutex);
        // Clearing the pointer makes a second release(), or the destructor after an early one, do
        // nothing. Otherwise the extra unlock could undo an outer lock that the same thread still
        // holds on this recursive mutex.
        m_pMutex = nullptr;
    }
}

}  // namespace qmt

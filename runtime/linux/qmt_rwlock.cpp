// Reader-writer lock preferring writers: a waiting writer holds back new readers.
#include <errno.h>

#include <new>

#include "QMT_Sync.h"

// One mutex guards three values that decide who may enter: the number of readers inside, whether a
// writer is inside, and how many writers wait. Lock calls sleep on one of two conditions until
// those values allow entry; unlock calls change the values and wake either one writer or all
// readers. Blocked writers keep new readers out, so a steady flow of readers cannot starve them.
// The functions reach the state through a handle that is null until Create and after Destroy, and
// the class methods forward to them.
struct qmt_rwlock_s {
    // Above zero only while writerActive is 0, and the other way round; each grant below tests the
    // opposite value under the mutex.
    int32_t activeReaders;
    uint8_t writerActive;
    // Counts writers asleep in QMT_RWLock_WriteLock; a failed try is not counted and so holds
    // nobody back.
    int32_t waitingWriters;
    pthread_mutex_t mutex;
    pthread_cond_t readersMayGo;
    pthread_cond_t writerMayGo;
};

namespace {

qmt_rwlock_s* Get(QMT_RWLOCK_T* lock) { return lock != nullptr ? *lock : nullptr; }

int Refuse()
{
    errno = EINVAL;
    return QMT_ERROR;
}

}  // namespace

int QMT_RWLock_Create(QMT_RWLOCK_T* lock)
{
    // The handle must be null on entry, so a live lock is not overwritten and leaked.
    if (lock == nullptr || *lock != nullptr) return Refuse();
    qmt_rwlock_s* l = new (std::nothrow) qmt_rwlock_s;
    if (l == nullptr) {
        errno = ENOMEM;
        return QMT_ERROR;
    }
    l->activeReaders = 0;
    l->writerActive = 0;
    l->waitingWriters = 0;
    // Each init runs only if the one before it succeeded, so the three flags tell the failure path
    // exactly what to destroy.
    bool mutexOk = pthread_mutex_init(&l->mutex, nullptr) == 0;
    bool readersOk = mutexOk && pthread_cond_init(&l->readersMayGo, nullptr) == 0;
    bool writerOk = readersOk && pthread_cond_init(&l->writerMayGo, nullptr) == 0;
    if (!writerOk) {
        if (readersOk) pthread_cond_destroy(&l->readersMayGo);
        if (mutexOk) pthread_mutex_destroy(&l->mutex);
        delete l;
        errno = ENOMEM;
        return QMT_ERROR;
    }
    *lock = l;
    return QMT_OK;
}

int QMT_RWLock_Destroy(QMT_RWLOCK_T* lock)
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_cond_destroy(&l->writerMayGo);
    pthread_cond_destroy(&l->readersMayGo);
    pthread_mutex_destroy(&l->mutex);
    delete l;
    *lock = nullptr;
    return QMT_OK;
}

// A thread that already holds a read lock must not take another: if a writer queued in between,
// the two would wait for each other forever.
int QMT_RWLock_ReadLock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    while (l->writerActive || l->waitingWriters > 0) pthread_cond_wait(&l->readersMayGo, &l->mutex);
    l->activeReaders++;
    pthread_mutex_unlock(&l->mutex);
    return QMT_OK;
}

int QMT_RWLock_WriteLock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    if (l->activeReaders > 0 || l->writerActive) {
        // Counted before sleeping, since this number is what stops new readers while the present
        // ones drain.
        l->waitingWriters++;
        while (l->activeReaders > 0 || l->writerActive) pthread_cond_wait(&l->writerMayGo, &l->mutex);
        l->waitingWriters--;
    }
    l->writerActive = 1;
    pthread_mutex_unlock(&l->mutex);
    return QMT_OK;
}

int QMT_RWLock_TryReadLock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    bool granted = !l->writerActive && l->waitingWriters == 0;
    if (granted) l->activeReaders++;
    pthread_mutex_unlock(&l->mutex);
    if (!granted) errno = EBUSY;
    return granted ? QMT_OK : QMT_ERROR;
}

int QMT_RWLock_TryWriteLock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    // Waiting writers are not considered, so a try can overtake one that was signalled but has not
    // run yet.
    bool granted = l->activeReaders == 0 && !l->writerActive;
    if (granted) l->writerActive = 1;
    pthread_mutex_unlock(&l->mutex);
    if (!granted) errno = EBUSY;
    return granted ? QMT_OK : QMT_ERROR;
}

int QMT_RWLock_ReadUnlock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    // Only the last reader out wakes a writer: with two readers inside, the first unlock goes from
    // 2 to 1 and signals nobody.
    if (l->activeReaders > 0 && --l->activeReaders == 0 && l->waitingWriters > 0) pthread_cond_signal(&l->writerMayGo);
    pthread_mutex_unlock(&l->mutex);
    return QMT_OK;
}

int QMT_RWLock_WriteUnlock(QMT_RWLOCK_T* lock) NO_THREAD_SAFETY_ANALYSIS
{
    qmt_rwlock_s* l = Get(lock);
    if (l == nullptr) return Refuse();
    pthread_mutex_lock(&l->mutex);
    l->writerActive = 0;
    // A queued writer goes next; readers are woken, all together, once no writer waits.
    if (l->waitingWriters > 0)
        pthread_cond_signal(&l->writerMayGo);
    else
        pthread_cond_broadcast(&l->readersMayGo);
    pthread_mutex_unlock(&l->mutex);
    return QMT_OK;
}

namespace qmt {

// A failed create leaves the handle null, and each method then fails with EINVAL.
qmt_rwlock::qmt_rwlock() : m_lock(nullptr) { QMT_RWLock_Create(&m_lock); }

qmt_rwlock::~qmt_rwlock()
{
    if (m_lock != nullptr) QMT_RWLock_Destroy(&m_lock);
}

int qmt_rwlock::rdlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_ReadLock(&m_lock); }
int qmt_rwlock::wrlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_WriteLock(&m_lock); }
int qmt_rwlock::tryrdlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_TryReadLock(&m_lock); }
int qmt_rwlock::trywrlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_TryWriteLock(&m_lock); }
int qmt_rwlock::rdunlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_ReadUnlock(&m_lock); }
int qmt_rwlock::wrunlock() NO_THREAD_SAFETY_ANALYSIS { return QMT_RWLock_WriteUnlock(&m_lock); }

}  // namespace qmt

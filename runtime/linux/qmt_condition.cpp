// Conditions over the caller's runtime mutex. pthread conditions are used
// directly: a broadcast then wakes exactly the threads already waiting, and a
// thread that starts waiting afterwards cannot take a wake-up meant for them.
#include <errno.h>

#include <new>

#include "QMT_Sync.h"
#include "qmt_deadline.h"

// Creates, destroys, waits on and wakes condition variables that callers hold through a pointer.
// QMT_CondCreate fills that pointer and QMT_CondDestroy sets it back to null; the other calls
// refuse a null one with EINVAL. Except at creation, a failing pthread call's result is copied
// into errno, since pthread functions return their error instead of setting it. The class at the
// end owns one such pointer and forwards to these functions.
struct qmt_cond_s {
    pthread_cond_t cond;
};

int QMT_CondCreate(QMT_COND_T* cond)
{
    if (cond == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    qmt_cond_s* c = new (std::nothrow) qmt_cond_s;
    if (c == nullptr) {
        errno = ENOMEM;
        return QMT_ERROR;
    }
    if (qmt_detail::InitMonotonicCond(&c->cond) != 0) {
        delete c;
        errno = ENOMEM;
        return QMT_ERROR;
    }
    *cond = c;
    return QMT_OK;
}

int QMT_CondDestroy(QMT_COND_T* cond)
{
    if (cond == nullptr || *cond == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int rc = pthread_cond_destroy(&(*cond)->cond);
    // On failure the object and the caller's pointer are both kept, so the handle stays usable.
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    delete *cond;
    *cond = nullptr;
    return QMT_OK;
}

int QMT_CondTimedWait(QMT_COND_T* cond, QMT_MUTEX_T* mutex, uint32_t ms)
{
    if (cond == nullptr || *cond == nullptr || mutex == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int rc;
    if (ms == QMT_INFINITE) {
        rc = pthread_cond_wait(&(*cond)->cond, mutex);
    } else {
        // The wait takes an absolute time: 1500 ms asked at 10.7 s gives a deadline of 12.2 s. A
        // timeout comes back as QMT_ERROR with errno ETIMEDOUT.
        timespec deadline = qmt_detail::DeadlineAfterMs(ms);
        rc = pthread_cond_timedwait(&(*cond)->cond, mutex, &deadline);
    }
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_CondSignal(QMT_COND_T* cond)
{
    if (cond == nullptr || *cond == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int rc = pthread_cond_signal(&(*cond)->cond);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_CondBroadcast(QMT_COND_T* cond)
{
    if (cond == nullptr || *cond == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int rc = pthread_cond_broadcast(&(*cond)->cond);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

namespace qmt {

qmt_cond::qmt_cond() : m_cond(nullptr)
{
    // A constructor cannot return the failure; the null pointer makes later calls fail with
    // EINVAL.
    if (QMT_CondCreate(&m_cond) != QMT_OK) m_cond = nullptr;
}

qmt_cond::~qmt_cond()
{
    if (m_cond != nullptr) QMT_CondDestroy(&m_cond);
}

int qmt_cond::signal() { return QMT_CondSignal(&m_cond); }
int qmt_cond::broadcast() { return QMT_CondBroadcast(&m_cond); }
int qmt_cond::wait(QMT_MUTEX_T* mutex, uint32_t ms) { return QMT_CondTimedWait(&m_cond, mutex, ms); }

}  // namespace qmt

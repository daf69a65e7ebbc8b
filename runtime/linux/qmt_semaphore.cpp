// Counting semaphores: a count under a mutex with a monotonic condition, so
// that the maximum count is enforced exactly and waits ignore clock steps.
#include <errno.h>
#include <stdlib.h>

#include <new>

#include "QMT_Sync.h"
#include "qmt_deadline.h"

// A count of available units sits under a mutex; waiting takes one unit or sleeps, and posting
// adds one and wakes a single waiter. The C functions and both wrapper classes end in the same few
// helpers, so limits and error codes agree between them. Failures set errno and return QMT_ERROR.
// The count stays between zero and maxCount. A semaphore must have no waiters left when it is
// destroyed.
struct qmt_sem_s {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t count;
    uint32_t maxCount;
};

namespace {

int CreateWithMax(QMT_SEM_T* sem, uint32_t initialCount, uint32_t maxCount)
{
    // A maximum of zero is refused because such a semaphore could never be posted.
    if (sem == nullptr || maxCount == 0 || initialCount > maxCount) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    qmt_sem_s* s = new (std::nothrow) qmt_sem_s;
    if (s == nullptr) {
        errno = ENOMEM;
        return QMT_ERROR;
    }
    int rc = pthread_mutex_init(&s->mutex, nullptr);
    if (rc != 0) {
        delete s;
        errno = rc;
        return QMT_ERROR;
    }
    // The mutex already exists here, so this path must destroy it before freeing the memory.
    if (qmt_detail::InitMonotonicCond(&s->cond) != 0) {
        pthread_mutex_destroy(&s->mutex);
        delete s;
        errno = ENOMEM;
        return QMT_ERROR;
    }
    s->count = initialCount;
    s->maxCount = maxCount;
    *sem = s;
    return QMT_OK;
}

// ms == QMT_INFINITE waits without limit.
int Wait(QMT_SEM_T* sem, uint32_t ms)
{
    if (sem == nullptr || *sem == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    qmt_sem_s* s = *sem;
    timespec deadline{};
    // The deadline is fixed once, before the mutex is taken, so time spent on the mutex and on
    // spurious wake-ups counts against the limit.
    if (ms != QMT_INFINITE) deadline = qmt_detail::DeadlineAfterMs(ms);
    pthread_mutex_lock(&s->mutex);
    int rc = 0;
    // A loop, because a wake-up may be spurious or another thread may have taken the unit first.
    while (s->count == 0) {
        if (ms == QMT_INFINITE) {
            rc = pthread_cond_wait(&s->cond, &s->mutex);
        } else if (ms == 0) {
            // With ms 0 the call is a plain try: it takes a unit if there is one and otherwise
            // fails with ETIMEDOUT without sleeping.
            rc = ETIMEDOUT;
        } else {
            rc = pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
        }
        if (rc != 0) break;
    }
    // The count decides, not rc: a unit posted just as the wait timed out is still taken and the
    // call succeeds.
    if (s->count > 0) {
        s->count--;
        rc = 0;
    }
    pthread_mutex_unlock(&s->mutex);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int Post(QMT_SEM_T sem)
{
    if (sem == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    pthread_mutex_lock(&sem->mutex);
    // At the maximum the post is refused and the count stays put: with maxCount 1, a second post
    // without a wait between fails with EOVERFLOW.
    if (sem->count >= sem->maxCount) {
        pthread_mutex_unlock(&sem->mutex);
        errno = EOVERFLOW;
        return QMT_ERROR;
    }
    sem->count++;
    // Signalled under the mutex: a woken waiter may destroy the semaphore as
    // soon as it returns.
    pthread_cond_signal(&sem->cond);
    pthread_mutex_unlock(&sem->mutex);
    return QMT_OK;
}

void Close(QMT_SEM_T sem)
{
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    delete sem;
}

}  // namespace

int QMT_SemCreate(QMT_SEM_T* sem, uint32_t initialCount) { return CreateWithMax(sem, initialCount, QMT_SEM_MAX_COUNT); }

int QMT_SemDestroy(QMT_SEM_T* sem)
{
    if (sem == nullptr || *sem == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    Close(*sem);
    *sem = nullptr;
    return QMT_OK;
}

int QMT_SemWait(QMT_SEM_T* sem) { return Wait(sem, QMT_INFINITE); }

int QMT_SemTimedWait(QMT_SEM_T* sem, uint32_t ms) { return Wait(sem, ms); }

int QMT_SemPost(QMT_SEM_T* sem)
{
    if (sem == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    return Post(*sem);
}

namespace qmt {

// A failed creation leaves m_sem null; wait and post then report EINVAL.
qmt_semaphore::qmt_semaphore(uint32_t initialCount, uint32_t maxCount) : m_sem(nullptr)
{
    CreateWithMax(&m_sem, initialCount, maxCount);
}

qmt_semaphore::~qmt_semaphore()
{
    if (m_sem != nullptr) QMT_SemDestroy(&m_sem);
}

int qmt_semaphore::wait() { return Wait(&m_sem, QMT_INFINITE); }
int qmt_semaphore::timedwait(uint32_t ms) { return Wait(&m_sem, ms); }
int qmt_semaphore::post() { return Post(m_sem); }

static constexpr uint32_t kQmtSemMax = 2147483647u;

qmt_sem::qmt_sem() : m_sem(nullptr) { CreateWithMax(&m_sem, 0, kQmtSemMax); }

qmt_sem::qmt_sem(uint32_t initialCount) : m_sem(nullptr) { CreateWithMax(&m_sem, initialCount, kQmtSemMax); }

qmt_sem::~qmt_sem() { destroy(); }

int qmt_sem::create(uint32_t initialCount)
{
    // Built aside first, so a failed create leaves the present semaphore usable.
    QMT_SEM_T fresh = nullptr;
    if (CreateWithMax(&fresh, initialCount, kQmtSemMax) != QMT_OK) return QMT_ERROR;
    // The old semaphore would otherwise leak.
    destroy();
    m_sem = fresh;
    return QMT_OK;
}

int qmt_sem::destroy()
{
    // Calling this twice is harmless, since QMT_SemDestroy nulls the handle.
    if (m_sem != nullptr) QMT_SemDestroy(&m_sem);
    return QMT_OK;
}

int qmt_sem::post() { return Post(m_sem); }

int qmt_sem::post(uint32_t /*ignored: one count per call*/) { return Post(m_sem); }

// Negative means no limit, 0 a try, and a positive value that many milliseconds.
int qmt_sem::wait(int32_t ms) { return Wait(&m_sem, ms < 0 ? QMT_INFINITE : (uint32_t)ms); }

}  // namespace qmt

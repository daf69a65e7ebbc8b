// Threads, the detached worker start of the elastic pool, sleeping and
// thread-local slots over pthreads.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "QMT_Thread.h"
#include "internal/qmt_thread_detached.h"
#include "qmt_deadline.h"

namespace {

// The runtime record behind a thread handle; freed by QMT_Thread_Wait.
struct ThreadRecord {
    // Filled in by pthread_create in the creating thread, possibly after the new thread has begun
    // to run, so the trampoline does not read it.
    pthread_t thread;
    QMT_THREAD_FUNC func;
    void* param;
    // Guards gateOpen and tid once the thread has been started.
    pthread_mutex_t mutex;
    // Shared by two conditions, "tid published" and "gate opened". Hence every signal is a
    // broadcast and every waiter rechecks its own condition in a loop.
    pthread_cond_t cond;
    bool gateOpen;  // false while the thread was created suspended and not resumed
    pid_t tid;      // kernel id, 0 until the thread has published it
};

// The kernel id, not pthread_self(), is what setpriority and /proc/self/task work with.
pid_t SelfTid() { return (pid_t)syscall(SYS_gettid); }

// Start routine of threads made by QMT_Thread_Create. It publishes the id first and only then
// waits at the gate, so QMT_Thread_SetPriority also works on a thread that is still suspended.
void* ThreadTrampoline(void* arg)
{
    ThreadRecord* rec = static_cast<ThreadRecord*>(arg);
    pthread_mutex_lock(&rec->mutex);
    rec->tid = SelfTid();
    pthread_cond_broadcast(&rec->cond);
    while (!rec->gateOpen) pthread_cond_wait(&rec->cond, &rec->mutex);
    // Both values are copied out under the lock; after the unlock the thread no longer touches the
    // record.
    QMT_THREAD_FUNC func = rec->func;
    void* param = rec->param;
    pthread_mutex_unlock(&rec->mutex);
    return (void*)(uintptr_t)func(param);
}

// Stack reservations below the platform minimum would make pthread refuse
// the thread; sizes are page-rounded for the same reason.
size_t StackSizeFor(uint32_t requested)
{
    // With 4096-byte pages and a minimum of 16384, a request of 20000 becomes (20000 + 4095) /
    // 4096 = 5 pages, or 20480 bytes, while a request of 1000 is raised to 16384.
    size_t size = requested;
    size_t minimum = (size_t)PTHREAD_STACK_MIN;
    if (size < minimum) size = minimum;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) size = (size + (size_t)page - 1) / (size_t)page * (size_t)page;
    return size;
}

// Returns a pthread error number and leaves errno to the caller. The caller must destroy attr only
// after a result of 0, since a failure already destroys it here. A stackSize of 0 keeps the system
// default.
int MakeAttr(pthread_attr_t* attr, uint32_t stackSize, bool detached)
{
    int rc = pthread_attr_init(attr);
    if (rc != 0) return rc;
    if (stackSize != 0) rc = pthread_attr_setstacksize(attr, StackSizeFor(stackSize));
    if (rc == 0 && detached) rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) pthread_attr_destroy(attr);
    return rc;
}

// Windows thread priorities mapped onto nice values (lower is more urgent).
bool NiceForThreadPriority(int32_t priority, int* nice)
{
    // Negative nice values normally need a privilege or a raised RLIMIT_NICE; without it
    // setpriority fails and the callers report that error. Unlisted values are refused rather than
    // rounded to a neighbour.
    switch (priority) {
    case QMT_THREAD_PRIORITY_IDLE: *nice = 19; return true;
    case QMT_THREAD_PRIORITY_LOWEST: *nice = 10; return true;
    case QMT_THREAD_PRIORITY_BELOW_NORMAL: *nice = 5; return true;
    case QMT_THREAD_PRIORITY_NORMAL: *nice = 0; return true;
    case QMT_THREAD_PRIORITY_ABOVE_NORMAL: *nice = -5; return true;
    case QMT_THREAD_PRIORITY_HIGHEST: *nice = -10; return true;
    case QMT_THREAD_PRIORITY_TIME_CRITICAL: *nice = -20; return true;
    default: return false;
    }
}

bool NiceForPriorityClass(uint32_t priorityClass, int* nice)
{
    switch (priorityClass) {
    case QMT_IDLE_PRIORITY_CLASS: *nice = 19; return true;
    case QMT_BELOW_NORMAL_PRIORITY_CLASS: *nice = 10; return true;
    case QMT_NORMAL_PRIORITY_CLASS: *nice = 0; return true;
    case QMT_ABOVE_NORMAL_PRIORITY_CLASS: *nice = -5; return true;
    case QMT_HIGH_PRIORITY_CLASS: *nice = -10; return true;
    case QMT_REALTIME_PRIORITY_CLASS: *nice = -20; return true;
    default: return false;
    }
}

// The upper bound matters because pthread_key_t is an unsigned int: a larger index would be cut by
// the cast and could name some other key.
bool ValidTls(QMT_TLS_INDEX index) { return index != QMT_INVALID_TLS && index <= (QMT_TLS_INDEX)UINT_MAX; }

}  // namespace

// The returned handle is the ThreadRecord itself. It stays allocated after the thread ends, until
// a successful QMT_Thread_Wait frees it.
QMT_HANDLE QMT_Thread_Create(QMT_THREAD_FUNC func, void* param, uint32_t stackSize, int32_t suspended)
{
    if (func == nullptr) {
        errno = EINVAL;
        return QMT_INVALID_THREAD;
    }
    ThreadRecord* rec = new (std::nothrow) ThreadRecord;
    if (rec == nullptr) {
        errno = ENOMEM;
        return QMT_INVALID_THREAD;
    }
    // The record must be complete before pthread_create, because the new thread may run before
    // that call returns.
    rec->func = func;
    rec->param = param;
    rec->gateOpen = (suspended == 0);
    rec->tid = 0;
    if (pthread_mutex_init(&rec->mutex, nullptr) != 0) {
        delete rec;
        errno = ENOMEM;
        return QMT_INVALID_THREAD;
    }
    if (pthread_cond_init(&rec->cond, nullptr) != 0) {
        pthread_mutex_destroy(&rec->mutex);
        delete rec;
        errno = ENOMEM;
        return QMT_INVALID_THREAD;
    }
    pthread_attr_t attr;
    int rc = MakeAttr(&attr, stackSize, false);
    if (rc == 0) {
        rc = pthread_create(&rec->thread, &attr, ThreadTrampoline, rec);
        pthread_attr_destroy(&attr);
    }
    // No thread exists on this path, so the record can be taken down at once. The pthread calls
    // return their error instead of setting errno, hence the copy.
    if (rc != 0) {
        pthread_cond_destroy(&rec->cond);
        pthread_mutex_destroy(&rec->mutex);
        delete rec;
        errno = rc;
        return QMT_INVALID_THREAD;
    }
    return rec;
}

// The code takes the same route as a thread function's return value; QMT_Thread_Wait discards
// both.
void QMT_Thread_Exit(uint32_t exitCode) { pthread_exit((void*)(uintptr_t)exitCode); }

// Blocks without a time limit; a thread created suspended must be resumed first or the join does
// not return. After QMT_OK the handle is dangling and must not be used again, so just one caller
// may wait on it.
int QMT_Thread_Wait(QMT_HANDLE thread)
{
    if (thread == QMT_INVALID_THREAD) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    int rc = pthread_join(rec->thread, nullptr);
    if (rc != 0) {
        // The handle stays open, as after a failed wait on the original platform.
        errno = rc;
        return QMT_ERROR;
    }
    pthread_cond_destroy(&rec->cond);
    pthread_mutex_destroy(&rec->mutex);
    delete rec;
    return QMT_OK;
}

// The only suspension supported is the one requested at creation, which QMT_Thread_Resume ends.
int QMT_Thread_Suspend(QMT_HANDLE thread)
{
    // Linux cannot stop one thread of a process from outside.
    errno = (thread == QMT_INVALID_THREAD) ? EINVAL : ENOTSUP;
    return QMT_ERROR;
}

// Opens the gate for good. There is no suspend count, so one call is enough, and a repeated call
// or one on a running thread changes nothing and still returns QMT_OK.
int QMT_Thread_Resume(QMT_HANDLE thread)
{
    if (thread == QMT_INVALID_THREAD) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    pthread_mutex_lock(&rec->mutex);
    rec->gateOpen = true;
    pthread_cond_broadcast(&rec->cond);
    pthread_mutex_unlock(&rec->mutex);
    return QMT_OK;
}

int QMT_Thread_SetPriority(QMT_HANDLE thread, int32_t priority)
{
    int nice = 0;
    if (thread == QMT_INVALID_THREAD || !NiceForThreadPriority(priority, &nice)) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    ThreadRecord* rec = static_cast<ThreadRecord*>(thread);
    // A thread just created may not have run yet, and an id of 0 would make setpriority act on the
    // caller. The wait is short, as the id is published ahead of the gate.
    pthread_mutex_lock(&rec->mutex);
    while (rec->tid == 0) pthread_cond_wait(&rec->cond, &rec->mutex);
    pid_t tid = rec->tid;
    pthread_mutex_unlock(&rec->mutex);
    // Linux keeps the nice value per thread.
    return setpriority(PRIO_PROCESS, (id_t)tid, nice) == 0 ? QMT_OK : QMT_ERROR;
}

// The handle is only compared with QMT_INVALID_THREAD; which thread it names does not affect the
// result.
int QMT_Thread_SetPriorityClass(QMT_HANDLE thread, uint32_t priorityClass)
{
    int nice = 0;
    if (thread == QMT_INVALID_THREAD || !NiceForPriorityClass(priorityClass, &nice)) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // A class belongs to the whole process: every thread that exists now gets
    // the value; threads started later inherit it from their creator.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return QMT_ERROR;
    int result = QMT_OK;
    // Later setpriority calls and closedir may overwrite errno, so the error is kept aside. The
    // loop goes on after a failure: the other threads still get the value, and the last error is
    // the one reported.
    int savedErrno = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        id_t tid = (id_t)strtoul(entry->d_name, nullptr, 10);
        // An id of 0 would mean the calling thread to setpriority.
        if (tid == 0) continue;
        // ESRCH means the thread ended between the directory read and this call, which is no
        // failure.
        if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) {
            result = QMT_ERROR;
            savedErrno = errno;
        }
    }
    closedir(dir);
    if (result != QMT_OK) errno = savedErrno;
    return result;
}

uint32_t QMT_Thread_GetSelfId(void) { return (uint32_t)SelfTid(); }

void QMT_Sleep(uint32_t ms)
{
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left;
    left.tv_sec = ms / 1000u;
    // 1500 ms is split into 1 s and 500 * 1000000 = 500,000,000 ns; the remainder keeps tv_nsec
    // below one second, as nanosleep requires.
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    // An interrupted sleep writes the remaining time back into left, so the next round sleeps only
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// Returns 1 on success and 0 on failure, unlike the QMT_OK convention elsewhere. No handle is
// produced: the thread cannot be waited for and its resources are released when it ends.
int qmt_thread_start_detached(QMT_THREAD_FUNC func, void* param, uint32_t stackSize)
{
    if (func == nullptr) return 0;
    // The function pointer travels in a small heap box: pthread start
    // functions have another signature.
    struct Box {
        QMT_THREAD_FUNC func;
        void* param;
    };
    Box* box = new (std::nothrow) Box{func, param};
    if (box == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    pthread_attr_t attr;
    int rc = MakeAttr(&attr, stackSize, true);
    if (rc == 0) {
        pthread_t thread;
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                // The new thread owns the box from here. It copies and frees it before calling
                // func, so nothing leaks if func leaves through QMT_Thread_Exit.
                Box b = *static_cast<Box*>(arg);
                delete static_cast<Box*>(arg);
                return (void*)(uintptr_t)b.func(b.param);
            },
            box);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        // The thread was never started, so the box still belongs to this function.
        delete box;
        errno = rc;
        return 0;
    }
    return 1;
}

QMT_TLS_INDEX QMT_ThreadTls_Create(void)
{
    pthread_key_t key;
    // No destructor is registered, so whatever a slot points to must be freed by its user before
    // the thread ends.
    int rc = pthread_key_create(&key, nullptr);
    if (rc != 0) {
        errno = rc;
        return QMT_INVALID_TLS;
    }
    return (QMT_TLS_INDEX)key;
}

int QMT_ThreadTls_SetValue(QMT_TLS_INDEX index, void* value)
{
    if (!ValidTls(index)) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    int rc = pthread_setspecific((pthread_key_t)index, value);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

void* QMT_ThreadTls_GetValue(QMT_TLS_INDEX index)
{
    if (!ValidTls(index)) {
        errno = EINVAL;
        return nullptr;
    }
    // A slot the calling thread never set also yields null, without touching errno.
    return pthread_getspecific((pthread_key_t)index);
}

int QMT_ThreadTls_Destroy(QMT_TLS_INDEX index)
{
    if (!ValidTls(index)) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Deleting the key frees none of the values that threads stored under it.
    int rc = pthread_key_delete((pthread_key_t)index);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

namespace qmt {

int qmt_thread::create(QMT_THREAD_FUNC func, void* param, uint32_t stackSize, int32_t suspended)
{
    // On failure the member holds QMT_INVALID_THREAD, which makes the other methods fail with
    // EINVAL. An earlier handle is overwritten, so it must have been waited for first.
    m_hThread = QMT_Thread_Create(func, param, stackSize, suspended);
    return m_hThread != QMT_INVALID_THREAD ? QMT_OK : QMT_ERROR;
}

int qmt_thread::wait() { return QMT_Thread_Wait(m_hThread); }
int qmt_thread::suspend() { return QMT_Thread_Suspend(m_hThread); }
int qmt_thread::resume() { return QMT_Thread_Resume(m_hThread); }
int qmt_thread::set_priority(int32_t priority) { return QMT_Thread_SetPriority(m_hThread, priority); }
int qmt_thread::set_priority_class(uint32_t priorityClass)
{
    return QMT_Thread_SetPriorityClass(m_hThread, priorityClass);
}

}  // namespace qmt

// Periodic timers: each slot a timerfd on CLOCK_MONOTONIC with a thread of
// its own that waits on it with poll(). Stopping sets the slot's stop flag and
// re-arms its timerfd to expire at once, so one descriptor per timer suffices
// and the thread never spins.
#include <errno.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "QMT_String.h"
#include "QMT_Sync.h"
#include "QMT_Thread.h"
#include "QMT_Timer.h"

namespace {

constexpr uint32_t kStartWaitMs = 3000;
constexpr long kFirstExpiryNs = 1000000;  // 1 ms after the start

enum SlotState : uint32_t {
    kFree = 0,
    kStarting = 1,  // reserved while its thread starts, outside the table mutex
    kRunning = 2,
    kStopping = 3,
};

struct TimerSlot {
    uint32_t state;
    uint32_t index;
    QMT_TIMER_CALLBACK callback;
    uintptr_t userValue;
    uint32_t periodMs;
    int timerFd;
    std::atomic<bool> stop;
    QMT_HANDLE thread;
    QMT_SEM_T started;
    std::atomic<uint32_t> threadId;
};

TimerSlot* g_slots = nullptr;  // kept for the life of the process
QMT_MUTEX_T g_tableMutex;
std::atomic<bool> g_tableReady{false};
std::mutex g_setupLock;  // guards the first-use creation above

timespec MsToTimespec(uint32_t ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000u;
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    return ts;
}

uint32_t TimerThread(void* param)
{
    TimerSlot* slot = static_cast<TimerSlot*>(param);
    slot->threadId.store(QMT_Thread_GetSelfId());
    itimerspec expiry{};
    expiry.it_value.tv_nsec = kFirstExpiryNs;
    expiry.it_interval = MsToTimespec(slot->periodMs);
    // Without an armed timer the start is not confirmed and times out.
    if (timerfd_settime(slot->timerFd, 0, &expiry, nullptr) != 0) return 1;
    QMT_SemPost(&slot->started);
    for (;;) {
        pollfd p{slot->timerFd, POLLIN, 0};
        int rc = poll(&p, 1, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (slot->stop.load()) break;
        uint64_t expirations = 0;
        if (read(slot->timerFd, &expirations, sizeof(expirations)) != (ssize_t)sizeof(expirations)) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        if (slot->stop.load()) break;
        // Missed periods collapse into one call, as with an auto-reset timer.
        QMT_TIMER_CALLBACK callback = slot->callback;
        if (callback != nullptr) callback(slot->index, slot->userValue);
    }
    return 0;
}

void WakeToStop(TimerSlot* slot)
{
    slot->stop.store(true);
    itimerspec now{};
    now.it_value.tv_nsec = 1;
    timerfd_settime(slot->timerFd, 0, &now, nullptr);
}

void ReleaseSlot(TimerSlot* slot)
{
    qmt::qmt_lock_guard lock(&g_tableMutex);
    slot->callback = nullptr;
    slot->userValue = 0;
    slot->state = kFree;
}

void CloseSlotObjects(TimerSlot* slot)
{
    if (slot->timerFd >= 0) close(slot->timerFd);
    slot->timerFd = -1;
    if (slot->started != nullptr) QMT_SemDestroy(&slot->started);
    slot->started = nullptr;
    slot->thread = QMT_INVALID_THREAD;
    slot->threadId.store(0);
}

}  // namespace

int QMT_TimerTableInit(void)
{
    std::lock_guard<std::mutex> guard(g_setupLock);
    if (g_tableReady) return QMT_OK;
    if (g_slots == nullptr) {
        TimerSlot* slots = new (std::nothrow) TimerSlot[QMT_TIMER_MAX_EVENT]();
        if (slots == nullptr) {
            errno = ENOMEM;
            return QMT_ERROR;
        }
        for (uint32_t i = 0; i < QMT_TIMER_MAX_EVENT; ++i) slots[i].timerFd = -1;
        g_slots = slots;
    }
    if (QMT_MutexCreate(&g_tableMutex, 0) != QMT_OK) return QMT_ERROR;
    g_tableReady = true;
    return QMT_OK;
}

void QMT_TimerTableFini(void)
{
    std::lock_guard<std::mutex> guard(g_setupLock);
    if (!g_tableReady) return;
    QMT_MutexDestroy(&g_tableMutex);
    g_tableReady = false;
}

int QMT_SetTimer(QMT_TIMER_CALLBACK callback, uintptr_t userValue, uint32_t periodMs, uint32_t* index,
                 int32_t useMultimedia)
{
    if (index == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (QMT_TimerTableInit() != QMT_OK) return QMT_ERROR;

    qmt::qmt_lock_guard lock(&g_tableMutex);
    TimerSlot* slot = nullptr;
    for (uint32_t i = 0; i < QMT_TIMER_MAX_EVENT; ++i) {
        if (g_slots[i].state == kFree) {
            slot = &g_slots[i];
            slot->index = i;
            break;
        }
    }
    if (slot == nullptr) {
        QMT_OutputDebug("QMT_SetTimer MAX_EVENT error\n");
        lock.release();
        errno = EMFILE;
        return QMT_ERROR;
    }
    slot->state = kStarting;
    slot->callback = callback;
    slot->userValue = userValue;
    slot->periodMs = periodMs;
    // No system timer thread exists here: both kinds run on their own thread.
    (void)useMultimedia;
    slot->stop.store(false);
    slot->started = nullptr;
    slot->thread = QMT_INVALID_THREAD;
    slot->threadId.store(0);
    // The thread starts without the table lock held, so other timers can be
    // set and killed meanwhile; the reserved state keeps the slot ours.
    lock.release();

    slot->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (slot->timerFd < 0) {
        int err = errno;
        QMT_OutputDebug("QMT_SetTimer CreateWaitableTimer error, errno = %d\n", err);
        ReleaseSlot(slot);
        errno = err;
        return QMT_ERROR;
    }
    if (QMT_SemCreate(&slot->started, 0) != QMT_OK) {
        int err = errno;
        QMT_OutputDebug("QMT_SetTimer CreateEvent error, errno = %d\n", err);
        CloseSlotObjects(slot);
        ReleaseSlot(slot);
        errno = err;
        return QMT_ERROR;
    }
    slot->thread = QMT_Thread_Create(TimerThread, slot, 0, 0);
    if (slot->thread == QMT_INVALID_THREAD) {
        int err = errno;
        QMT_OutputDebug("QMT_SetTimer QMT_Thread_Create error, errno = %d\n", err);
        CloseSlotObjects(slot);
        ReleaseSlot(slot);
        errno = err;
        return QMT_ERROR;
    }
    if (QMT_SemTimedWait(&slot->started, kStartWaitMs) != QMT_OK) {
        int err = errno;
        WakeToStop(slot);
        QMT_Thread_Wait(slot->thread);
        CloseSlotObjects(slot);
        QMT_OutputDebug("QMT_SetTimer WaitForSingleObject error, errno = %d\n", err);
        ReleaseSlot(slot);
        errno = err;
        return QMT_ERROR;
    }
    *index = slot->index;
    qmt::qmt_lock_guard running(&g_tableMutex);
    slot->state = kRunning;
    return QMT_OK;
}

int QMT_KillTimer(int32_t index)
{
    if (index < 0 || index >= QMT_TIMER_MAX_EVENT || !g_tableReady) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    TimerSlot* slot = &g_slots[index];
    qmt::qmt_lock_guard lock(&g_tableMutex);
    if (slot->state != kRunning) {
        lock.release();
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Waiting for our own thread would never end.
    if (slot->threadId.load() == QMT_Thread_GetSelfId()) {
        lock.release();
        QMT_OutputDebug("QMT_KillTimer called from its own callback, index = %d\n", index);
        errno = EDEADLK;
        return QMT_ERROR;
    }
    slot->state = kStopping;
    lock.release();

    WakeToStop(slot);
    QMT_Thread_Wait(slot->thread);
    CloseSlotObjects(slot);
    ReleaseSlot(slot);
    return QMT_OK;
}

// The runtime's per-thread error number and the system's last error, with the
// native errno values that upper layers compare mapped onto the original
// platform's numbers.
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "QMT_Sync.h"
#include "qmt_sockaddr.h"

namespace {

// Slot index and validity; changed only by start and stop (under the start
// lock) but read by every thread.
std::atomic<uintptr_t> g_slotIndex{(uintptr_t)-1};
std::atomic<bool> g_slotValid{false};

}  // namespace

uintptr_t QMT_CreateErrorSlot(void)
{
    // A valid slot is kept: replacing it would drop every thread's stored
    // number and leak the old key.
    if (g_slotValid.load()) return g_slotIndex.load();
    pthread_key_t key;
    int rc = pthread_key_create(&key, nullptr);
    if (rc != 0) {
        errno = rc;
        return (uintptr_t)-1;
    }
    g_slotIndex.store((uintptr_t)key);
    g_slotValid.store(true);
    return (uintptr_t)key;
}

int QMT_CreateErrorSlotEx(void)
{
    QMT_CreateErrorSlot();
    return g_slotValid.load() ? QMT_OK : QMT_ERROR;
}

void QMT_DestroyErrorSlot(void)
{
    if (g_slotValid.exchange(false)) pthread_key_delete((pthread_key_t)g_slotIndex.load());
    g_slotIndex.store((uintptr_t)-1);
}

int QMT_DestroyErrorSlotEx(void)
{
    if (g_slotValid.load()) QMT_DestroyErrorSlot();
    return QMT_OK;
}

int QMT_SetErrorNo(uint32_t errorNo)
{
    if (!g_slotValid.load()) return QMT_ERROR;
    int rc = pthread_setspecific((pthread_key_t)g_slotIndex.load(), (void*)(uintptr_t)errorNo);
    if (rc != 0) {
        errno = rc;
        return QMT_ERROR;
    }
    return QMT_OK;
}

uint32_t QMT_GetErrorNo(void)
{
    if (!g_slotValid.load()) return 0;
    return (uint32_t)(uintptr_t)pthread_getspecific((pthread_key_t)g_slotIndex.load());
}

uint32_t QMT_GetSysLastError(void) { return qmt_linux::ErrnoToStatus(errno); }

void QMT_SetSysLastError(int nativeErrno) { errno = nativeErrno; }

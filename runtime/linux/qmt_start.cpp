// Reference-counted start and stop of the runtime's process-wide tables.
// Sockets need no start on Linux (there is no counterpart of the Winsock
// start), so that step of the original sequence has nothing to do here.
#include "QMT_Init.h"
#include "QMT_Sync.h"
#include "internal/qmt_hooks.h"

namespace {

constexpr uint32_t kRuntimeVersion = 0x0101000C;

// Statically initialised so that it exists before any constructor of a
// library global could call QMT_Init.
QMT_MUTEX_T g_startLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint32_t g_refCount = 0;

// Progress of the core start; each mark says which step the teardown undoes.
bool g_asyncTeardown = false;
bool g_msgqReady = false;
bool g_fixedPoolReady = false;
bool g_errorSlotReady = false;
bool g_netInfoBound = false;

void Teardown()
{
    if (g_msgqReady) {
        qmt_msgq_table_fini();
        g_msgqReady = false;
    }
    if (g_fixedPoolReady) {
        qmt_fixedpool_table_fini();
        g_fixedPoolReady = false;
    }
    if (g_errorSlotReady) {
        QMT_DestroyErrorSlot();
        g_errorSlotReady = false;
    }
    QMT_GlobalMemoryPool_Fini();
    if (g_netInfoBound) {
        qmt_netinfo_fini();
        g_netInfoBound = false;
    }
    if (g_asyncTeardown) {
        qmt_asyncio_global_fini();
        g_asyncTeardown = false;
    }
}

int CoreStart()
{
    g_msgqReady = g_fixedPoolReady = g_errorSlotReady = g_netInfoBound = false;
    if (qmt_msgq_table_init() != 0) {
        Teardown();
        return QMT_ERROR;
    }
    g_msgqReady = true;
    if (qmt_fixedpool_table_init() != 0) {
        Teardown();
        return QMT_ERROR;
    }
    g_fixedPoolReady = true;
    // Fatal only when no slot is valid at all (an older valid slot is kept).
    if (QMT_CreateErrorSlotEx() != QMT_OK) {
        Teardown();
        return QMT_ERROR;
    }
    g_errorSlotReady = true;
    // Without interface information the adapter functions report no adapters;
    // that is no reason to refuse the start.
    g_netInfoBound = qmt_netinfo_init() == 0;
    return QMT_OK;
}

}  // namespace

int QMT_Init(void)
{
    qmt::qmt_lock_guard guard(&g_startLock);
    if (g_refCount == 0) {
        qmt_asyncio_setup_locks();
        g_asyncTeardown = true;
        if (CoreStart() != QMT_OK) return QMT_ERROR;
    }
    ++g_refCount;
    return QMT_OK;
}

void QMT_Fini(void)
{
    qmt::qmt_lock_guard guard(&g_startLock);
    // An unpaired stop must not wrap the count (the next start would then
    // be taken for a nested one and build nothing).
    if (g_refCount == 0) return;
    if (--g_refCount != 0) return;
    QMT_StopLogService();
    Teardown();
}

uint32_t QMT_GetVersion(void) { return kRuntimeVersion; }

void QMT_StopLogService(void)
{
    QMT_LogDisable(1);
    QMT_LogDisable(2);
    QMT_LogClose();
}

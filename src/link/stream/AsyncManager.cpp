/*
 * Hands out small integer handles for link objects and owns the completion queue whose completions
 * find those objects again through the handle. CreateHandle fills a free record under the table
 * lock and returns its generation; a completion then takes the handle's lock, looks the object up
 * and releases the lock, and DestroyHandle takes that same lock to clear the record. The full
 * table is allocated once, but searches cover just the part in use, which grows in steps. A
 * constructor failure clears m_bInit, after which handles are neither created, locked nor looked
 * up.
 */
#include "link/stream/AsyncManager.h"

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// The default goes through the same limit as an explicit request, so neither source can exceed
// QMT_ASYNCIO_MAX_WORKERS.
DWORD AsyncWorkerCount(DWORD dwRequested)
{
    // The control passes its configured count; 0 is the default.
    DWORD dwCount = dwRequested != 0 ? dwRequested : Core_DefaultAsyncIOThreads();
    // The runtime's queue takes at most this many workers.
    if (dwCount > QMT_ASYNCIO_MAX_WORKERS) {
        LogModule_Print(LOG_LEVEL_DBG, "CAsyncManager::CAsyncManager, dwThreadCount[%u] limited to %d", dwCount,
                        QMT_ASYNCIO_MAX_WORKERS);
        dwCount = QMT_ASYNCIO_MAX_WORKERS;
    }
    return dwCount;
}

}  // namespace

CAsyncManager::CAsyncManager(DWORD dwWorkerCount)
    : m_bInit(TRUE),
      m_dwTotalNum(ASYNC_HANDLE_TOTAL_NUM),
      m_uiCurIndex(0),
      m_dwCurrentCap(ASYNC_HANDLE_CAP_STEP),
      m_dwCurrentCount(0),
      m_pLockCreated(nullptr),
      m_pHandleLock(nullptr),
      m_pHandleInfo(nullptr),
      m_hQueue(nullptr)
{
    // The whole table at once: completions look handles up without taking m_csLock.
    m_pLockCreated = new (std::nothrow) std::atomic<DWORD>[m_dwTotalNum];
    m_pHandleLock = new (std::nothrow) QMT_MUTEX_T[m_dwTotalNum];
    m_pHandleInfo = new (std::nothrow) ASYNC_HANDLE_INFO[m_dwTotalNum];
    // The allocations do not throw, so one check covers all three; deleting a null pointer does
    // nothing, which lets the cleanup ignore which one failed.
    if (m_pLockCreated == nullptr || m_pHandleLock == nullptr || m_pHandleInfo == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::CAsyncManager, new handle table Failed, m_dwTotalNum[%u]",
                        m_dwTotalNum);
        delete[] m_pLockCreated;
        delete[] m_pHandleLock;
        delete[] m_pHandleInfo;
        m_pLockCreated = nullptr;
        m_pHandleLock = nullptr;
        m_pHandleInfo = nullptr;
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        m_bInit = FALSE;
        return;
    }
    // new[] leaves the plain members of the records unset, so each record is put in its free state
    // here. Relaxed order is enough because no other thread can reach the object during
    // construction.
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        m_pLockCreated[i].store(0, std::memory_order_relaxed);
        m_pHandleInfo[i].iHandle = -1;
        m_pHandleInfo[i].wGeneration = 0;
        m_pHandleInfo[i].wRes = 0;
        m_pHandleInfo[i].pObject = nullptr;
    }

    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::CAsyncManager, QMT_MutexCreate m_csLock Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        m_bInit = FALSE;
        return;
    }

    const DWORD dwWorkers = AsyncWorkerCount(dwWorkerCount);
    m_hQueue = QMT_AsyncIO_CreateQueueEx_New((int32_t)dwWorkers);
    if (m_hQueue == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CreateProtocolAsyncIO, QMT_AsyncIO_CreateQueueEx2 Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        // The destructor destroys m_csLock only while m_bInit is TRUE, so on this path the lock
        // has to go here, and clearing m_bInit keeps it from being destroyed twice.
        QMT_MutexDestroy(&m_csLock);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        m_bInit = FALSE;
        return;
    }
    QMT_AsyncIO_UsePreMemEx(ASYNC_PREMEM_RECORD_COUNT, 1);
}

CAsyncManager::~CAsyncManager()
{
    // The queue goes first: the completions it still delivers need the handle locks.
    if (m_hQueue != nullptr) {
        QMT_AsyncIO_DestroyQueueEx(m_hQueue);
        m_hQueue = nullptr;
    }
    if (m_pLockCreated != nullptr && m_pHandleLock != nullptr) {
        // Handle locks are created on first use and kept when a handle is freed, so
        // m_pLockCreated, not pObject, tells which ones exist.
        for (DWORD i = 0; i < m_dwTotalNum; ++i) {
            if (m_pLockCreated[i].load()) QMT_MutexDestroy(&m_pHandleLock[i]);
        }
    }
    if (m_bInit) QMT_MutexDestroy(&m_csLock);
    delete[] m_pLockCreated;
    delete[] m_pHandleLock;
    delete[] m_pHandleInfo;
}

// Searches round-robin from where the last call stopped, so a handle just freed is usually not the
// next one given out. The object is stored as a bare pointer: its owner must call DestroyHandle
// before the object goes away.
int32_t CAsyncManager::CreateHandle(CLinkAsyncIO* pObject, WORD* pGeneration)
{
    if (pObject == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "CAsyncManager::CreateHandle, pObject == NULL");
        Utils_Assert();
        return -1;
    }
    if (!m_bInit) return -1;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (!lock.locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::CreateHandle, QMT_MutexLock Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        return -1;
    }

    int32_t iHandle = -1;
    BOOL bRestarted = FALSE;
    // The bound is read again on every try: the capacity may grow on the way.
    for (DWORD dwTry = 0; dwTry < m_dwCurrentCap.load(); ++dwTry) {
        const DWORD i = m_uiCurIndex;
        m_uiCurIndex += 1;
        if (m_uiCurIndex >= m_dwCurrentCap.load()) {
            const DWORD dwCap = m_dwCurrentCap.load();
            // At the end of the part in use the search wraps if some record should be free or the
            // table cannot grow; otherwise it grows. With capacity 128 and 128 handles out, trying
            // record 127 raises the capacity to 256 and leaves the index at 128, so the next try
            // meets a fresh record. With 127 out, the index returns to 0 instead.
            if (m_dwCurrentCount.load() < dwCap || dwCap >= m_dwTotalNum) {
                m_uiCurIndex = 0;
                // bRestarted allows this once, so a search that finds nothing still ends and
                // returns -1.
                if (dwTry + 1 >= dwCap && !bRestarted) {
                    // Wrapped on the last try: one more pass from the start.
                    bRestarted = TRUE;
                    LogModule_PrintTag(LOG_TAG_LINK,
                                       "CAsyncManager::CreateHandle, RestIndex, m_dwCurrentCap[%u], m_uiCurIndex[%u], "
                                       "m_dwTotalNum[%u]",
                                       dwCap, m_uiCurIndex, m_dwTotalNum);
                    dwTry = (DWORD)-1;  // the loop's increment makes it 0
                }
            } else {
                DWORD dwNewCap = dwCap + ASYNC_HANDLE_CAP_STEP;
                if (dwNewCap > m_dwTotalNum) dwNewCap = m_dwTotalNum;
                m_dwCurrentCap.store(dwNewCap);
            }
        }

        // A busy record costs one try and no lock, since pObject is atomic.
        if (m_pHandleInfo[i].pObject != nullptr) continue;
        if (!m_pLockCreated[i].load(std::memory_order_acquire)) {
            if (QMT_MutexCreate(&m_pHandleLock[i], 0) != 0) {
                LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::CreateHandle, QMT_MutexCreate Failed, syserror[%d]",
                                (int)CoreBase_GetSysLastError());
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
                // The record stays free and the next one is tried, so the call can still succeed
                // although the last error has been set.
                continue;
            }
            // Release pairs with the acquire in LockHandle: a thread that sees the flag also sees
            // the finished mutex.
            m_pLockCreated[i].store(1, std::memory_order_release);
        }
        // A free record is filled without its handle lock: only this function (under
        // m_csLock) fills records, and a completion holding the handle lock meanwhile
        // finds the record empty or filled, never half-filled (the object is published
        // last). Taking the handle lock here, under the caller's session slot lock,
        // would order the two locks against the completions, which run user callbacks
        // under the handle lock and reach the session slots from there.
        m_pHandleInfo[i].iHandle = (int32_t)i;
        // The generation survives DestroyHandle, so a late completion for the former owner carries
        // a different number. It starts at 1 on first use and wraps from 65535 to 0.
        m_pHandleInfo[i].wGeneration = (WORD)(m_pHandleInfo[i].wGeneration + 1);
        if (pGeneration != nullptr) *pGeneration = m_pHandleInfo[i].wGeneration;
        iHandle = (int32_t)i;
        const DWORD dwCount = m_dwCurrentCount.fetch_add(1) + 1;
        m_pHandleInfo[i].pObject.store(pObject, std::memory_order_release);
        LogModule_PrintTag(LOG_TAG_LINK,
                           "CAsyncManager::CreateHandle, m_dwCurrentCap[%u], m_dwCurrentCount[%u], iHandle[%d]",
                           m_dwCurrentCap.load(), dwCount, iHandle);
        break;
    }
    return iHandle;
}

// Completions run the link's callbacks under the handle lock, so this blocks until a running one
// returns; afterwards none can find the object through this handle.
void CAsyncManager::DestroyHandle(int32_t iHandle)
{
    if (!m_bInit || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::DestroyHandle, Invalid Param, iHandle[%d], m_dwTotalNum[%u]",
                        iHandle, m_dwTotalNum);
        Utils_Assert();
        return;
    }
    if (m_pHandleInfo[iHandle].pObject == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CAsyncManager::DestroyHandle, pCallClass is NULL, iHandle[%d], m_dwTotalNum[%u]", iHandle,
                        m_dwTotalNum);
        Utils_Assert();
        return;
    }
    if (!LockHandle(iHandle)) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::DestroyHandle, LockMember Failed, iHandle[%d], syserror[%d]",
                        iHandle, (int)CoreBase_GetSysLastError());
        return;
    }
    // Tested again under the lock: another caller may have freed the handle between the first test
    // and the lock.
    if (m_pHandleInfo[iHandle].pObject != nullptr) {
        // The record reads as free only once it is cleared: CreateHandle may fill it
        // again as soon as the object is gone.
        m_pHandleInfo[iHandle].iHandle = -1;
        const DWORD dwCount = m_dwCurrentCount.fetch_sub(1) - 1;
        m_pHandleInfo[iHandle].pObject.store(nullptr, std::memory_order_release);
        LogModule_PrintTag(LOG_TAG_LINK,
                           "CAsyncManager::DestroyHandle, m_dwCurrentCap[%u], m_dwCurrentCount[%u], iHandle[%d]",
                           m_dwCurrentCap.load(), dwCount, iHandle);
    }
    UnlockHandle(iHandle);
}

// The range check uses the full table size, not the current capacity, so a handle not yet in use
// gives NULL from its free record.
CLinkAsyncIO* CAsyncManager::GetObjectByHandle(int32_t iHandle)
{
    if (!m_bInit || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::GetObjectByHandle, Invalid Param, iHandle[%d], m_dwTotalNum[%u]",
                        iHandle, m_dwTotalNum);
        Utils_Assert();
        return nullptr;
    }
    return m_pHandleInfo[iHandle].pObject;
}

// The table is never moved, so the address stays good until the manager is destroyed, though the
// record may pass to another link.
ASYNC_HANDLE_INFO* CAsyncManager::GetAsyncInfo(int32_t iHandle)
{
    if (!m_bInit || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CAsyncManager::GetAsyncInfo, Invalid Param, iHandle[%d], m_dwTotalNum[%u]",
                        iHandle, m_dwTotalNum);
        return nullptr;
    }
    return &m_pHandleInfo[iHandle];
}

// Returns FALSE for a handle that was never given out, because its mutex does not exist yet.
// Success does not mean the handle is in use: a freed one can still be locked, so callers must
// test the object afterwards.
BOOL CAsyncManager::LockHandle(int32_t iHandle) NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) return FALSE;
    if (!m_pLockCreated[iHandle].load(std::memory_order_acquire)) return FALSE;
    return QMT_MutexLock(&m_pHandleLock[iHandle]) == 0 ? TRUE : FALSE;
}

void CAsyncManager::UnlockHandle(int32_t iHandle) NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit || iHandle < 0 || (DWORD)iHandle >= m_dwTotalNum) return;
    if (!m_pLockCreated[iHandle].load(std::memory_order_acquire)) return;
    QMT_MutexUnlock(&m_pHandleLock[iHandle]);
}

}  // namespace Kavrin

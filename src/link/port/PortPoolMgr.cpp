/*
 * Hands out local port numbers from configured ranges. The manager keeps pools in a fixed table
 * whose slot index is the caller's handle; a pool keeps one byte per port and finds a usable port
 * by binding a probe socket to it. A port stays marked until ResusePort gives it back. Init must
 * succeed before anything else, since it creates the mutex that guards the table. That mutex is
 * always taken before a pool's own.
 */
#include "link/port/PortPoolMgr.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// ---- CPortPool ---------------------------------------------------------------------------

CPortPool::CPortPool()
    : m_bCreated(0),
      m_wMinPort(0),
      m_wMaxPort(0),
      m_dwCursor(0),
      m_wAddrFamily(0),
      m_wType(0),
      m_pPortUsedArray(nullptr)
{
    std::memset(m_szAddr, 0, sizeof(m_szAddr));
}

// m_bCreated stands for both the mutex and the array. A failed CreatePortPool leaves neither
// behind, so there is nothing to release then.
CPortPool::~CPortPool()
{
    if (m_bCreated) {
        delete[] m_pPortUsedArray;
        m_pPortUsedArray = nullptr;
        QMT_MutexDestroy(&m_csLock);
        m_bCreated = 0;
    }
}

// Fills a pool nobody else sees yet: it is published only after this returns.
BOOL CPortPool::CreatePortPool(const char* pAddr, WORD wAddrFamily, WORD wType, WORD wMinPort,
                               WORD wMaxPort) NO_THREAD_SAFETY_ANALYSIS
{
    // A pool is filled once; a second call would lose the array and mutex it already has.
    if (m_bCreated) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Order Error");
        return FALSE;
    }
    // The upper bound is exclusive, so equal bounds would mean an empty pool. 5000 to 5010 gives
    // ten ports, 5000 to 5009.
    if (wMinPort >= wMaxPort) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid Param, wMinPort[%d], wMaxPort[%d]",
                        (int)wMinPort, (int)wMaxPort);
        return FALSE;
    }
    if (wAddrFamily != QMT_AF_INET && wAddrFamily != QMT_AF_INET6) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid wAddrFamily[%d]", (int)wAddrFamily);
        return FALSE;
    }
    if (wType != QMT_SOCK_STREAM && wType != QMT_SOCK_DGRAM) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, Invalid wType[%d]", (int)wType);
        return FALSE;
    }
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, QMT_MutexCreate Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    const DWORD dwCount = (DWORD)wMaxPort - (DWORD)wMinPort;
    m_pPortUsedArray = new (std::nothrow) BYTE[dwCount];
    if (m_pPortUsedArray == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::CreatePortPool, New m_pPortUsedArray Failed");
        // Must be undone here, because m_bCreated is still 0 and the destructor will skip the
        // mutex.
        QMT_MutexDestroy(&m_csLock);
        return FALSE;
    }
    std::memset(m_pPortUsedArray, 0, dwCount);

    std::memset(m_szAddr, 0, sizeof(m_szAddr));
    // No address means the wildcard address of the chosen family.
    if (pAddr == nullptr || pAddr[0] == '\0') {
        std::strcpy(m_szAddr, wAddrFamily == QMT_AF_INET ? "0.0.0.0" : "::");
    } else {
        // A longer address is cut; the memset above leaves the last byte as terminator.
        std::strncpy(m_szAddr, pAddr, sizeof(m_szAddr) - 1);
    }
    m_wMinPort = wMinPort;
    m_wMaxPort = wMaxPort;
    m_wAddrFamily = wAddrFamily;
    m_wType = wType;
    m_dwCursor = 0;
    m_bCreated = 1;
    return TRUE;
}

// Returns a port that could be bound just now and marks it as used, or 0 when there is none or a
// step fails.
WORD CPortPool::GetPort()
{
    if (!m_bCreated) return 0;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (!lock.locked()) return 0;
    const int32_t nCount = (int32_t)m_wMaxPort - (int32_t)m_wMinPort;
    if (nCount <= 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::GetPort, nCount[%d] <= 0", nCount);
        return 0;
    }
    // TCP and UDP ports are separate, so the probe must be of the type the pool was made for.
    const BOOL bTcp = (m_wType == QMT_SOCK_STREAM);
    QMT_SOCKET sockProbe = QMT_CreateSocket(m_wAddrFamily, bTcp ? QMT_SOCK_STREAM : QMT_SOCK_DGRAM,
                                            bTcp ? QMT_IPPROTO_TCP : QMT_IPPROTO_UDP);
    if (sockProbe == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPool::GetPort, QMT_CreateSocket Failed, syserror[%d], m_wType[%d]",
                        (int)CoreBase_GetSysLastError(), (int)m_wType);
        return 0;
    }
    WORD wPort = 0;
    // One round at most: every port of the range is looked at once, wherever the cursor starts.
    for (int32_t i = 0; i < nCount; ++i) {
        // The cursor survives between calls, so ports are handed out in turn and one just given
        // back is not the next choice unless the others are taken. With ten ports, a cursor of 10
        // wraps to 0.
        if (m_dwCursor >= (DWORD)nCount) m_dwCursor = 0;
        const DWORD dwIndex = m_dwCursor;
        m_dwCursor += 1;
        if (m_pPortUsedArray[dwIndex] != 0) continue;
        const WORD wCandidate = (WORD)(m_wMinPort + dwIndex);
        QMT_ADDR_T struAddr;
        std::memset(&struAddr, 0, sizeof(struAddr));
        // A port held by someone else fails to bind but is not marked, so a later round tries it
        // again. The same probe socket serves for the next candidate.
        if (Utils_MakeAddr(m_wAddrFamily, m_szAddr, wCandidate, &struAddr) == 0 &&
            QMT_Bind(sockProbe, &struAddr) == 0) {
            LogModule_Print(LOG_LEVEL_DBG, "CPortPool::GetPort, QMT_Bind SUCC Addr[%s:%d], Get wPort[%d]", m_szAddr,
                            (int)wCandidate, (int)wCandidate);
            m_pPortUsedArray[dwIndex] = 1;
            wPort = wCandidate;
            break;
        }
        LogModule_Print(LOG_LEVEL_DBG, "CPortPool::GetPort, QMT_Bind Failed Addr[%s:%d], m_wType[%d]", m_szAddr,
                        (int)wCandidate, (int)m_wType);
    }
    // Closing the probe frees the port for the caller's own bind. From here on only the mark in
    // the array keeps this pool from handing it out again.
    QMT_CloseSocket(sockProbe, 0);
    return wPort;
}

void CPortPool::ResusePort(WORD wPort)
{
    if (!m_bCreated) return;
    // Ports outside the range are ignored; this also keeps the index below within the array.
    if (wPort < m_wMinPort || wPort >= m_wMaxPort) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (lock.locked()) m_pPortUsedArray[wPort - m_wMinPort] = 0;
}

BOOL CPortPool::IsRangeOverlap(const char* pAddr, WORD wAddrFamily, WORD wMinPort, WORD wMaxPort)
{
    (void)wAddrFamily;
    // A null or empty address matches any pool. Otherwise the addresses are compared as text, so
    // two spellings of one address count as different.
    const BOOL bSameAddr =
        (pAddr == nullptr || pAddr[0] == '\0' || std::strncmp(pAddr, m_szAddr, sizeof(m_szAddr)) == 0);
    if (!bSameAddr || wMaxPort <= wMinPort) return FALSE;
    return (wMinPort < m_wMaxPort && m_wMinPort <= wMaxPort) ? TRUE : FALSE;
}

// ---- CPortPoolMgr --------------------------------------------------------------------

CPortPoolMgr::CPortPoolMgr() : m_bInit(0)
{
    for (auto& p : m_pPortPool) p = nullptr;
}

CPortPoolMgr::~CPortPoolMgr()
{
    // Without a successful Init there is no mutex to lock or destroy, and no pool can have been
    // created.
    if (!m_bInit) return;
    {
        // The inner block releases the lock before the mutex is destroyed.
        qmt::qmt_lock_guard lock(&m_csLock);
        for (auto& p : m_pPortPool) {
            delete p;
            p = nullptr;
        }
    }
    QMT_MutexDestroy(&m_csLock);
    m_bInit = 0;
}

BOOL CPortPoolMgr::Init()
{
    // Repeated calls succeed without creating the mutex a second time.
    if (m_bInit) {
        LogModule_Print(LOG_LEVEL_DBG, "CPortPoolMgr::Init, Already Inited");
        return TRUE;
    }
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_DBG, "CPortPoolMgr::Init, QMT_MutexCreate Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    m_bInit = 1;
    return TRUE;
}

// Returns the index of the first free slot as handle, or -1. Handles are reused: with slots 0, 1
// and 3 taken, the next pool gets 2.
int32_t CPortPoolMgr::CreatePortPool(const char* pAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Not Inited");
        return -1;
    }
    if (wMaxPort <= wMinPort) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, wMaxPort[%d] <= wMinPort[%d]", (int)wMaxPort,
                        (int)wMinPort);
        return -1;
    }
    int32_t iHandle = -1;
    {
        qmt::qmt_lock_guard lock(&m_csLock);
        if (!lock.locked()) {
            LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Failed");
            return -1;
        }
        for (int32_t i = 0; i < PORT_POOL_MAX_NUM; ++i) {
            if (m_pPortPool[i] != nullptr) continue;
            CPortPool* pPool = new (std::nothrow) CPortPool();
            // Ends the search instead of trying the next slot, because a pool that failed with
            // these arguments has not failed for want of a slot.
            if (pPool == nullptr || !pPool->CreatePortPool(pAddr, wAddrFamily, wType, wMinPort, wMaxPort)) {
                LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Failed, i[%d]", i);
                delete pPool;
                break;
            }
            // Stored only once the pool is complete, so other threads never find a half-built one.
            m_pPortPool[i] = pPool;
            iHandle = i;
            break;
        }
    }
    if (iHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::CreatePortPool, Failed");
        return -1;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CPortPoolMgr::CreatePortPool, SUCC, handle[%d]", iHandle);
    return iHandle;
}

BOOL CPortPoolMgr::DestroyPortPool(int32_t nPortPool)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Not Inited");
        return FALSE;
    }
    if (nPortPool < 0 || nPortPool >= PORT_POOL_MAX_NUM) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Invalid nPortPool[%d]", nPortPool);
        return FALSE;
    }
    CPortPool* pPool = nullptr;
    {
        qmt::qmt_lock_guard lock(&m_csLock);
        if (!lock.locked()) return FALSE;
        // Taken out of the table under the lock and deleted after it. GetPort and ResusePort hold
        // the same lock while they use a pool, so no thread can still be inside this one.
        pPool = m_pPortPool[nPortPool];
        m_pPortPool[nPortPool] = nullptr;
    }
    if (pPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::DestroyPortPool, Invalid nPortPool[%d], Not Find", nPortPool);
        return FALSE;
    }
    delete pPool;
    return TRUE;
}

WORD CPortPoolMgr::GetPort(int32_t nPortPool)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::GetPort, Not Inited");
        return 0;
    }
    if (nPortPool < 0 || nPortPool >= PORT_POOL_MAX_NUM) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::GetPort, Invalid nPortPool[%d]", nPortPool);
        return 0;
    }
    WORD wPort = 0;
    {
        // Held during the whole probing, which keeps the pool alive but also makes requests to
        // different pools wait for each other.
        qmt::qmt_lock_guard lock(&m_csLock);
        if (!lock.locked()) return 0;
        if (m_pPortPool[nPortPool] != nullptr) wPort = m_pPortPool[nPortPool]->GetPort();
    }
    // 0 covers both an empty slot and a pool without a usable port.
    if (wPort == 0) LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::GetPort, Failed");
    return wPort;
}

void CPortPoolMgr::ResusePort(int32_t nPortPool, WORD wPort)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::ResusePort, Not Inited");
        return;
    }
    if (nPortPool < 0 || nPortPool >= PORT_POOL_MAX_NUM) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortPoolMgr::ResusePort, Invalid nPortPool[%d]", nPortPool);
        return;
    }
    // An empty slot is passed over silently, so a port may be returned after its pool is gone.
    qmt::qmt_lock_guard lock(&m_csLock);
    if (lock.locked() && m_pPortPool[nPortPool] != nullptr) m_pPortPool[nPortPool]->ResusePort(wPort);
}

CPortPoolMgr* CPortPoolMgr::GetPortPoolMgr() { return LinkCore().GetPortPoolMgr(); }

}  // namespace Kavrin

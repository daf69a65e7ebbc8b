/*
 * Queues local ports in a fixed ring and hands out one that a probe socket could just bind.
 * CreatePortPool fills the ring with a range, GetPort takes ports from the front, and ReleasePort
 * puts them back at the end, so a returned port waits behind those already queued. The pool's
 * mutex is held over a whole operation and the ring's mutex is taken inside it, in that order. A
 * ring or pool whose mutex could not be created refuses its work, with 0, FALSE or -1 where a
 * result is due.
 */
#include "PortPool.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// ---- CPortRing -------------------------------------------------------------------------

CPortRing::CPortRing() : m_dwHead(0), m_dwTail(0), m_bLock(FALSE)
{
    std::memset(m_dwSlots, 0, sizeof(m_dwSlots));
    m_bLock = (QMT_MutexCreate(&m_csLock, 0) == 0) ? TRUE : FALSE;
}

CPortRing::~CPortRing()
{
    if (m_bLock) QMT_MutexDestroy(&m_csLock);
}

void CPortRing::Clear()
{
    if (!m_bLock) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    m_dwHead = m_dwTail;
}

DWORD CPortRing::Count()
{
    if (!m_bLock) return 0;
    qmt::qmt_lock_guard lock(&m_csLock);
    // PORT_RING_SLOTS is added first so that the unsigned difference cannot drop below zero: head
    // 598 and tail 2 give (2 + 600 - 598) % 600 = 4, the slots 599, 0, 1 and 2.
    const DWORD dwCount = (m_dwTail + PORT_RING_SLOTS - m_dwHead) % PORT_RING_SLOTS;
    return dwCount;
}

DWORD CPortRing::Front()
{
    if (!m_bLock) return 0;
    qmt::qmt_lock_guard lock(&m_csLock);
    const DWORD dwPort = (m_dwHead == m_dwTail) ? 0 : m_dwSlots[(m_dwHead + 1) % PORT_RING_SLOTS];
    return dwPort;
}

void CPortRing::Pop()
{
    if (!m_bLock) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (m_dwHead != m_dwTail) m_dwHead = (m_dwHead + 1) % PORT_RING_SLOTS;
}

BOOL CPortRing::Push(DWORD dwPort)
{
    if (!m_bLock) return FALSE;
    qmt::qmt_lock_guard lock(&m_csLock);
    const DWORD dwNext = (m_dwTail + 1) % PORT_RING_SLOTS;
    BOOL bRet = FALSE;
    // A next slot equal to the head means full: filling it would make head and tail equal, which
    // stands for empty.
    if (dwNext != m_dwHead) {
        m_dwSlots[dwNext] = dwPort;
        m_dwTail = dwNext;
        bRet = TRUE;
    }
    return bRet;
}

BOOL CPortRing::Contains(DWORD dwPort)
{
    if (!m_bLock) return FALSE;
    qmt::qmt_lock_guard lock(&m_csLock);
    BOOL bFound = FALSE;
    for (DWORD i = m_dwHead; i != m_dwTail && !bFound;) {
        i = (i + 1) % PORT_RING_SLOTS;
        bFound = (m_dwSlots[i] == dwPort);
    }
    return bFound;
}

// ---- CPortRingPool -------------------------------------------------------------------

CPortRingPool::CPortRingPool(int32_t iSockType, int32_t iProtocol, const char* pName)
    : m_bLock(FALSE), m_wMaxPort(0), m_wMinPort(0), m_iSockType(iSockType), m_iProtocol(iProtocol), m_pName(pName)
{
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CPortRingPool::CPortRingPool, QMT_MutexCreate Failed, %s, syserror[%d]",
                          m_pName, (int)CoreBase_GetSysLastError());
        return;
    }
    m_bLock = TRUE;
}

CPortRingPool::~CPortRingPool()
{
    if (m_bLock) QMT_MutexDestroy(&m_csLock);
}

int32_t CPortRingPool::CreatePortPool(WORD wMinPort, WORD wMaxPort)
{
    if (!m_bLock) return -1;
    qmt::qmt_lock_guard lock(&m_csLock);
    m_struRing.Clear();
    if (wMaxPort < wMinPort) {
        m_wMinPort = 0;
        m_wMaxPort = 0;
        return -1;
    }
    // The whole range is kept even when the ring takes only part of it: for 10000 to 10999, ports
    // 10000 to 10598 are queued, the push of 10599 fails and the result is still 0.
    m_wMinPort = wMinPort;
    m_wMaxPort = wMaxPort;
    // A 32-bit counter: a range ending at 65535 must end the loop.
    for (DWORD dwPort = wMinPort; dwPort <= wMaxPort; ++dwPort) {
        if (!m_struRing.Push(dwPort)) break;  // the ring is full
    }
    return 0;
}

BOOL CPortRingPool::MakeLocalAddr(WORD wFamily, WORD wPort, QMT_ADDR_T* pAddr)
{
    CCoreGlobalCtrlBase* pCtrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    if (wFamily == QMT_AF_INET6) {
        BYTE byIPv6[16] = {0};
        // No local address known: the any-address, which no holder of the port escapes.
        if (pCtrl->GetLocalIPv6(byIPv6) != 0) std::memset(byIPv6, 0, sizeof(byIPv6));
        return QMT_MakeAddrByIPv6(byIPv6, wPort, pAddr) == 0 ? TRUE : FALSE;
    }
    char szIP[16] = {0};
    if (pCtrl->GetLocalIP(szIP) != 0) szIP[0] = '\0';
    szIP[sizeof(szIP) - 1] = '\0';
    return Utils_MakeAddr(QMT_AF_INET, szIP, wPort, pAddr) == 0 ? TRUE : FALSE;
}

WORD CPortRingPool::GetPort(WORD wFamily)
{
    if (!m_bLock) return 0;
    qmt::qmt_lock_guard lock(&m_csLock);
    const DWORD dwCount = m_struRing.Count();
    if (dwCount == 0) return 0;
    const int32_t iFamily = (wFamily == QMT_AF_INET6) ? QMT_AF_INET6 : QMT_AF_INET;
    QMT_SOCKET sockProbe = QMT_CreateSocket(iFamily, m_iSockType, m_iProtocol);
    if (sockProbe == QMT_INVALID_SOCKET) return 0;
    WORD wPort = 0;
    // Ports that fail go to the end, so the count read above limits the loop to one try for each
    // queued port; after a full round without success the ring is back in its old order.
    for (DWORD i = 0; i < dwCount; ++i) {
        // Front and Pop lock the ring separately; the pool's mutex keeps another GetPort from
        // taking the same port in between.
        const WORD wCandidate = (WORD)m_struRing.Front();
        m_struRing.Pop();
        QMT_ADDR_T struAddr;
        std::memset(&struAddr, 0, sizeof(struAddr));
        if (MakeLocalAddr((WORD)iFamily, wCandidate, &struAddr) && QMT_Bind(sockProbe, &struAddr) == 0) {
            LogModule_Print(LOG_LEVEL_DBG, "Get %s port %d", m_pName, (int)wCandidate);
            wPort = wCandidate;
            break;
        }
        m_struRing.Push(wCandidate);
    }
    // Closed before the port is handed out, so the link can bind it next.
    QMT_CloseSocket(sockProbe, 0);
    return wPort;
}

void CPortRingPool::ReleasePort(WORD wPort)
{
    if (!m_bLock) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    // A port given back twice is queued once: a second copy would go to two links.
    if (m_wMaxPort != 0 && wPort >= m_wMinPort && wPort <= m_wMaxPort && !m_struRing.Contains(wPort)) {
        m_struRing.Push(wPort);
    }
}

// The range stays set, so a port released later is queued again.
void CPortRingPool::Cleanup()
{
    if (!m_bLock) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    m_struRing.Clear();
}

CTcpPortPool::CTcpPortPool() : CPortRingPool(QMT_SOCK_STREAM, QMT_IPPROTO_TCP, "tcp") {}

CUdpPortPool::CUdpPortPool() : CPortRingPool(QMT_SOCK_DGRAM, QMT_IPPROTO_UDP, "udp") {}

}  // namespace Kavrin

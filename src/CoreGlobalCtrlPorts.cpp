// The control's local-port rings (local configuration types 0 and 1) and its
// port-multiplexing lists (type 21), made with the control and kept until it goes.
#include "CoreGlobalCtrlBase.h"

#include "ComInterfaceCoreBase.h"
#include "PortMultiplexList.h"
#include "PortPool.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// The other port methods use these pointers without a null test, so this must run before any of
// them, and none may run after DestroyPortParts.
void CCoreGlobalCtrlBase::CreatePortParts()
{
    // Made once with the control and kept until it is destroyed, as members would be.
    m_pTcpPortPool = new CTcpPortPool();
    m_pUdpPortPool = new CUdpPortPool();
    // The loop variable is a reference to the array element; a plain pointer would leave the
    // members unset and lose the new lists.
    for (CPortMultiplexList*& pList : m_pPortMultiList) pList = new CPortMultiplexList();
}

// Deletes in the reverse order of creation. Each pointer is cleared after its delete, so a second
// call does nothing.
void CCoreGlobalCtrlBase::DestroyPortParts()
{
    for (CPortMultiplexList*& pList : m_pPortMultiList) {
        delete pList;
        pList = nullptr;
    }
    delete m_pUdpPortPool;
    m_pUdpPortPool = nullptr;
    delete m_pTcpPortPool;
    m_pTcpPortPool = nullptr;
}

// The second lock is tried only if the first was made. If the second fails, the first stays until
// DestroyPortMultiLocks.
BOOL CCoreGlobalCtrlBase::CreatePortMultiLocks()
{
    return m_pPortMultiList[0]->CreateLock() && m_pPortMultiList[1]->CreateLock() ? TRUE : FALSE;
}

void CCoreGlobalCtrlBase::DestroyPortMultiLocks()
{
    for (CPortMultiplexList* pList : m_pPortMultiList) pList->DestroyLock();
}

// ---------------------------------------------------------------------------
// local ports (the rings of local configuration types 0 and 1) and port
// multiplexing (the lists of type 21)

WORD CCoreGlobalCtrlBase::GetTcpPort(WORD wFamily) { return m_pTcpPortPool->GetPort(wFamily); }

WORD CCoreGlobalCtrlBase::GetUdpPort(WORD wFamily) { return m_pUdpPortPool->GetPort(wFamily); }

BOOL CCoreGlobalCtrlBase::ReleasePort(BOOL bUdp, WORD wPort)
{
    return bUdp ? ReleaseUdpPort(wPort) : ReleaseTcpPort(wPort);
}

// Returns TRUE whatever port is given; the result says nothing about whether the port came from
// the pool.
BOOL CCoreGlobalCtrlBase::ReleaseTcpPort(WORD wPort)
{
    m_pTcpPortPool->ReleasePort(wPort);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseUdpPort(WORD wPort)
{
    m_pUdpPortPool->ReleasePort(wPort);
    return TRUE;
}

DWORD CCoreGlobalCtrlBase::TcpPortPoolCount() { return m_pTcpPortPool->Count(); }

DWORD CCoreGlobalCtrlBase::UdpPortPoolCount() { return m_pUdpPortPool->Count(); }

// The flag goes up in SetPortRangeCfg only after the pool has been built, so a range merely stored
// by SetTcpPortRange does not count as set.
BOOL CCoreGlobalCtrlBase::IsTcpPortRangeSet() { return m_bTcpRangeSet.load() ? TRUE : FALSE; }
BOOL CCoreGlobalCtrlBase::IsUdpPortRangeSet() { return m_bUdpRangeSet.load() ? TRUE : FALSE; }

// Builds the pool from the stored range, so SetTcpPortRange has to come first. Returns 0 for
// success and -1 when either end is 0.
int32_t CCoreGlobalCtrlBase::CreateTcpPortPool()
{
    WORD wMin = 0, wMax = 0;
    GetTcpPortRange(&wMin, &wMax);
    // Port 0 is no port: a range that holds it would hand out "none".
    if (wMin == 0 || wMax == 0) return -1;
    return m_pTcpPortPool->CreatePortPool(wMin, wMax);
}

int32_t CCoreGlobalCtrlBase::CreateUdpPortPool()
{
    WORD wMin = 0, wMax = 0;
    GetUdpPortRange(&wMin, &wMax);
    if (wMin == 0 || wMax == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreGlobalCtrlBase::CreateUdpPortPool, Invalid Param, m_wUdpMinPort[%d], m_wUdpMaxPort[%d]",
                        wMin, wMax);
        return -1;
    }
    return m_pUdpPortPool->CreatePortPool(wMin, wMax);
}

void CCoreGlobalCtrlBase::CleanupTcpPortPool() { m_pTcpPortPool->Cleanup(); }
void CCoreGlobalCtrlBase::CleanupUdpPortPool() { m_pUdpPortPool->Cleanup(); }

DWORD CCoreGlobalCtrlBase::IsUsePortMulti() { return m_struSettings.IsUsePortMulti(); }

BOOL CCoreGlobalCtrlBase::CreatPortMultiList()
{
    // Without the locks of initialisation step 11 there is nothing to build on.
    if (!m_pPortMultiList[0]->CreatList()) return FALSE;
    if (!m_pPortMultiList[1]->CreatList()) {
        // Both lists exist or neither does: if the second cannot be made, the first is taken back
        // before FALSE is returned.
        m_pPortMultiList[0]->DeleteList();
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::DestroyPortMultiList()
{
    // FALSE only for a list without its lock, which holds nothing.
    BOOL bRet = TRUE;
    // Goes on after a failure, so one list without its lock does not keep the other from being
    // deleted.
    for (CPortMultiplexList* pList : m_pPortMultiList) {
        if (!pList->DeleteList()) bRet = FALSE;
    }
    return bRet;
}

// The address is first turned into a key. Deleting and finding build theirs with the same
// function, which is what lets them match the node inserted here. An address that gives no key
// sets CORE_ERR_PARAM and leaves the list alone.
BOOL CCoreGlobalCtrlBase::InsertPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD wPort)
{
    PORT_MULTI_KEY struKey;
    if (!PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return PortMultiList(bUdp)->InsertNode(wPort, &struKey);
}

BOOL CCoreGlobalCtrlBase::DeletePortMulti(BOOL bUdp, WORD wPort, const QMT_ADDR_T* pAddr, DWORD* pRemoved)
{
    // Cleared before the address is checked, so the caller reads 0 removed even when the call
    // fails early.
    if (pRemoved != nullptr) *pRemoved = 0;
    PORT_MULTI_KEY struKey;
    if (!PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // Counts into a local variable so that DeleteAddr gets a valid pointer even when the caller
    // passes null for pRemoved.
    DWORD dwRemoved = 0;
    BOOL bRet = PortMultiList(bUdp)->DeleteAddr(&struKey, wPort, &dwRemoved);
    if (pRemoved != nullptr) *pRemoved = dwRemoved;
    return bRet;
}

BOOL CCoreGlobalCtrlBase::FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort)
{
    PORT_MULTI_KEY struKey;
    // pPort is tested before the key is built; here it is required, while pRemoved in
    // DeletePortMulti is optional.
    if (pPort == nullptr || !PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return PortMultiList(bUdp)->GetMultiplexPort(&struKey, pPort);
}

DWORD CCoreGlobalCtrlBase::PortMultiTotalNum(BOOL bUdp) { return PortMultiList(bUdp)->PortMultiTotalNum(); }

// Deletes the list of one protocol only and leaves m_bUsePortMulti as it is; DestroyPortMultiList
// handles both lists.
BOOL CCoreGlobalCtrlBase::ReleasePortMultiList(BOOL bUdp) { return PortMultiList(bUdp)->DeleteList(); }

}  // namespace Kavrin

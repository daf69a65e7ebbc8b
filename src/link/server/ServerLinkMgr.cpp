#include "link/server/ServerLinkMgr.h"

#include <string.h>

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/server/ServerLinkQZUDP.h"
#include "link/server/ServerLinkQZUDPStream.h"
#include "link/server/ServerLinkTCP.h"
#include "link/server/ServerLinkUDP.h"

namespace Kavrin {

namespace {

// Every device connection holds a descriptor: the table's capacity (20480 links, and
// as many connections across the listeners) is out of reach under the usual soft
// limit of 1024, so the soft limit is raised (never lowered) as far as the hard one allows.
void RaiseDescriptorLimit()
{
    uint64_t ullCur = 0, ullMax = 0;
    if (QMT_GetDescriptorLimit(&ullCur, &ullMax) != QMT_OK) return;
    uint64_t ullWant = SERVER_LINK_WANT_DESCRIPTORS;
    if (ullMax != QMT_NO_LIMIT && ullWant > ullMax) ullWant = ullMax;
    if (ullCur == QMT_NO_LIMIT || ullCur >= ullWant) return;
    if (QMT_SetDescriptorLimit(ullWant, ullMax) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CServerLinkMgr::RaiseDescriptorLimit, setrlimit Failed, cur[%llu], want[%llu], syserror[%d]",
                        (unsigned long long)ullCur, (unsigned long long)ullWant, (int)QMT_GetSysLastError());
        return;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CServerLinkMgr::RaiseDescriptorLimit, cur[%llu] -> [%llu]",
                    (unsigned long long)ullCur, (unsigned long long)ullWant);
}

}  // namespace

CServerLinkMgr::CServerLinkMgr(DWORD dwThreadNum, DWORD dwStackSize, const SERVER_LINK_KIND* pKinds, DWORD dwKinds)
    : CMemberMgrBase(SERVER_LINK_MAX_LINKS),
      m_hThreadPool(nullptr),
      m_bInit(0),
      m_dwThreadNum(0),
      m_pKinds(pKinds),
      m_dwKinds(pKinds != nullptr ? dwKinds : 0)
{
    RaiseDescriptorLimit();
    const CORE_MEMPOOL_PARAM struPool = GetMemoryPoolParam();
    if (!CMemberMgrBase::CreateMemoryPool(&struPool)) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMgr::CServerLinkMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CServerLinkMgr::CServerLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                    GetPoolIndex());
    QMT_THREADPOOLFLEX_HANDLE hPool = QMT_ThreadPoolFlex_Create((int32_t)dwThreadNum, SERVER_LINK_POOL_IDLE_MS,
                                                                &CServerLinkTCP::TCPLinkProc, (int32_t)dwStackSize);
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMgr::CServerLinkMgr, QMT_ThreadPoolFlex_Create Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
    } else {
        m_hThreadPool.store(hPool);
        m_bInit.store(1);
    }
    m_dwThreadNum = dwThreadNum;
}

CServerLinkMgr::~CServerLinkMgr()
{
    // The links go first: a listener's stop waits for the connections it posted, which
    // only the pool can run; destroying the pool first would drop them (and their
    // sockets) and leave those stops waiting for ever.
    // A link another thread is deleting right now still needs the pool: waited for.
    const DWORD dwMax = CMemberMgrBase::CheckResource() ? GetMaxNum() : 0;
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        WaitDetached((int32_t)i);
        if (GetMember((int32_t)i) != nullptr) Destroy((int32_t)i);
    }
    m_bInit.store(0);
    if (QMT_THREADPOOLFLEX_HANDLE hPool = m_hThreadPool.exchange(nullptr)) QMT_ThreadPoolFlex_Destroy(hPool);
}

BOOL CServerLinkMgr::CheckResource() { return (m_bInit.load() != 0 && CMemberMgrBase::CheckResource()) ? TRUE : FALSE; }

DWORD CServerLinkMgr::GetMaxObjectSize() const
{
    size_t nMax = 0;
    for (size_t n :
         {sizeof(CServerLinkTCP), sizeof(CServerLinkUDP), sizeof(CServerLinkQZUDP), sizeof(CServerLinkQZUDPStream)}) {
        if (n > nMax) nMax = n;
    }
    for (DWORD i = 0; i < m_dwKinds; i++) {
        if (m_pKinds[i].dwObjectSize > nMax) nMax = m_pKinds[i].dwObjectSize;
    }
    return (DWORD)nMax;
}

const SERVER_LINK_KIND* CServerLinkMgr::FindKind(BYTE byProType) const
{
    for (DWORD i = 0; i < m_dwKinds; i++) {
        if (m_pKinds[i].byProType == byProType) return &m_pKinds[i];
    }
    return nullptr;
}

CORE_MEMPOOL_PARAM CServerLinkMgr::GetMemoryPoolParam() const
{
    CORE_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwMaxMemberSize = GetMaxObjectSize();
    struParam.dwOnceAllocCount = SERVER_LINK_MEMPOOL_GROW;
    return struParam;
}

CMemberBase* CServerLinkMgr::NewMemoryObject(uint64_t ullCreateParam)
{
    const SERVER_LINK_COND* pCond = reinterpret_cast<const SERVER_LINK_COND*>(static_cast<uintptr_t>(ullCreateParam));
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMgr::NewMemoryObject, pCond == NULL");
        Utils_Assert();
        return nullptr;
    }
    CServerLinkBase* pLink = nullptr;
    try {
        switch (pCond->byProType) {
        case SERVER_LINK_PRO_TCP: pLink = new (GetPoolIndex()) CServerLinkTCP(); break;
        case SERVER_LINK_PRO_UDP: pLink = new (GetPoolIndex()) CServerLinkUDP(); break;
        case SERVER_LINK_PRO_QZUDP: {
            CServerLinkQZUDP* pSecure = new (GetPoolIndex()) CServerLinkQZUDP();
            // A listener that could not be made fails the start.
            if (pSecure != nullptr) pSecure->MakeListener(pCond);
            pLink = pSecure;
            break;
        }
        case SERVER_LINK_PRO_QZUDP_STREAM: pLink = new (GetPoolIndex()) CServerLinkQZUDPStream(); break;
        default:
            if (const SERVER_LINK_KIND* pKind = FindKind(pCond->byProType)) {
                pLink = pKind->pfnNew(GetPoolIndex());
                break;
            }
            LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMgr::NewMemoryObject, Invalid byProType[%d]",
                            (int)pCond->byProType);
            return nullptr;
        }
    } catch (...) {
        pLink = nullptr;
    }
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CServerLinkMgr::NewMemoryObject, new CServerLinkBase exception!!, byProType[%d]",
                        (int)pCond->byProType);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return pLink;
}

int32_t CServerLinkMgr::Create(const SERVER_LINK_COND* pCond)
{
    const uint64_t ullParam = (uint64_t)(uintptr_t)pCond;
    return AllocIndex2(ullParam, ullParam);
}

void CServerLinkMgr::Destroy(int32_t iHandle)
{
    // The link's own early close runs under the read lock: the callbacks it waits for
    // may still use the flat functions of this link (a send takes the same read lock).
    // Then the link leaves its slot under the write lock and is stopped and deleted
    // after it: the stop waits for the sessions' completions, which run under their
    // handle locks and may be waiting for this slot (a send from the owner's callback).
    if (ReadLockMember(iHandle)) {
        if (CServerLinkBase* pLink = dynamic_cast<CServerLinkBase*>(GetMember(iHandle))) pLink->PrepareDestroy();
        ReadUnlockMember(iHandle);
    }
    FreeIndexOutsideLock(iHandle, TRUE);
}

CServerLinkMgr* GetServerLinkMgr() { return LinkCore().GetServerLinkMgr(); }

}  // namespace Kavrin

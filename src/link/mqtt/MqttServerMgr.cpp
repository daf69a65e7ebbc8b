#include "link/mqtt/MqttServerMgr.h"

#include <string.h>

#include <new>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "TimerProxy.h"

namespace Kavrin {

CMqttServerMgr::CMqttServerMgr(DWORD dwMaxNum, DWORD dwProxyThreads)
    : CMemberMgrBase(dwMaxNum), m_iTimeOutProxyID(-1), m_bInitSucc(0)
{
    CORE_MEMPOOL_PARAM struPool;
    memset(&struPool, 0, sizeof(struPool));
    struPool.dwMaxMemberSize = (DWORD)sizeof(CMqttServerSession);
    struPool.dwOnceAllocCount = MQTT_SERVER_MEMPOOL_GROW;
    if (!CMemberMgrBase::CreateMemoryPool(&struPool)) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CMqttServerMgr, CreateMemoryPool Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CMqttServerMgr::CMqttServerMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                    GetPoolIndex());
    if (!CreateProxy(dwMaxNum, dwProxyThreads)) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CMqttServerMgr, CreateProxy Failed, error[%d]",
                        (int)CoreBase_GetLastError());
        return;
    }
    m_bInitSucc.store(1);
}

CMqttServerMgr::~CMqttServerMgr()
{
    // The sessions go while the proxy they are registered on still exists, all at once
    // and without waiting for their devices.
    if (CMemberMgrBase::CheckResource() && GetMemberNum() > 0) DestroyByListen(-1, TRUE, nullptr);
    DestroyProxy();
}

BOOL CMqttServerMgr::CheckResource()
{
    if (!CMemberMgrBase::CheckResource() || m_bInitSucc.load() == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CheckResource, Failed, m_bInitSucc[%d]",
                        (int)m_bInitSucc.load());
        return FALSE;
    }
    return TRUE;
}

CMemberBase* CMqttServerMgr::NewMemoryObject(uint64_t /*ullCreateParam*/)
{
    CMqttServerSession* pSession = nullptr;
    try {
        pSession = new (GetPoolIndex()) CMqttServerSession();
    } catch (...) {
        pSession = nullptr;
    }
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::NewMemoryObject, new CMqttServerSession exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return pSession;
}

BOOL CMqttServerMgr::CreateProxy(DWORD dwMaxNum, DWORD dwProxyThreads)
{
    CTimerProxyMgr* pProxyMgr = LinkCore().GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CreateProxy, GetTimerProxyMgr Failed");
        return FALSE;
    }
    TIMER_PROXY_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwTotalNum = dwMaxNum;
    struParam.dwInterval = MQTT_SERVER_PROXY_PERIOD;
    struParam.byThreadNum = (BYTE)(dwProxyThreads & 0xFF);
    struParam.byKeepThread = 1;
    const int32_t iProxyID = pProxyMgr->CreateProxy(&struParam);
    if (iProxyID < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CreateProxy, CreateProxy Failed!, error[%d], dwMaxNum[%d]",
                        (int)CoreBase_GetLastError(), (int)dwMaxNum);
        return FALSE;
    }
    m_iTimeOutProxyID.store(iProxyID);
    LogModule_PrintTag(LOG_TAG_LINK, "CMqttServerMgr::CreateProxy, m_iTimeOutProxyID[%d], dwMaxNum[%d]", iProxyID,
                       (int)dwMaxNum);
    return TRUE;
}

void CMqttServerMgr::DestroyProxy()
{
    LogModule_PrintTag(LOG_TAG_LINK, "CMqttServerMgr::DestroyProxy, m_iTimeOutProxyID[%d]", m_iTimeOutProxyID.load());
    CTimerProxyMgr* pProxyMgr = LinkCore().GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::DestroyProxy, GetTimerProxyMgr Failed");
        return;
    }
    const int32_t iProxyID = m_iTimeOutProxyID.exchange(-1);
    if (iProxyID != -1) pProxyMgr->DestroyProxy(iProxyID);
}

BOOL CMqttServerMgr::CheckHandle(int32_t iMQTTHandle)
{
    if (!CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CheckHandle, CheckResource Failed, iMQTTHandle[%d]",
                        iMQTTHandle);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    if (iMQTTHandle < 0 || (DWORD)iMQTTHandle >= GetMaxNum()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::CheckHandle, Invalid iMQTTHandle[%d]", iMQTTHandle);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return TRUE;
}

int32_t CMqttServerMgr::Create(const MQTT_SESSION_PARAM* pServerParam)
{
    if (pServerParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::Create, pServerParam == NULL");
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return -1;
    }
    const uint64_t ullParam = (uint64_t)(uintptr_t)pServerParam;
    return AllocIndex2(ullParam, ullParam);
}

// A session's stop waits for its running completions, which hold the session's
// asynchronous handle lock and may be waiting for a slot of this table (an owner
// sending to another session): the session leaves its slot under the write lock and
// is stopped and deleted after that lock is released.
BOOL CMqttServerMgr::Destroy(int32_t iMQTTHandle) { return FreeIndexOutsideLock(iMQTTHandle, TRUE); }

BOOL CMqttServerMgr::ForceCloseAndDestroy(int32_t iIndex, int32_t iListenHandle, BOOL bAll, BOOL* pFound)
{
    *pFound = FALSE;
    // The write lock is held from the check to the detach, so the slot cannot be
    // handed to another device's session in between; the slot stays reserved until
    // the session is deleted.
    if (!LockMember(iIndex)) return FALSE;
    CMemberBase* pDetached = nullptr;
    CMemberBase* pMember = GetMember(iIndex);
    if (pMember != nullptr) {
        CMqttServerSession* pSession = dynamic_cast<CMqttServerSession*>(pMember);
        if (pSession == nullptr) {
            Utils_Assert();
        } else if (bAll || pSession->GetListenHandle() == iListenHandle) {
            *pFound = TRUE;
            DWORD dwForce = 1;
            pSession->SetInfo(MQTT_CMD_SETINFO_FORCE_CLOSE, &dwForce, sizeof(dwForce));
            pDetached = DetachMember(iIndex);
        }
    }
    UnlockMember(iIndex);
    if (pDetached == nullptr) return FALSE;
    FreeDetached(iIndex, pDetached, TRUE);
    return TRUE;
}

namespace {

// One bulk close shared by its worker threads.
struct BulkClose {
    CMqttServerMgr* pMgr;
    const std::vector<int32_t>* pIndex;
    std::atomic<size_t> nNext;
    int32_t iListenHandle;
    BOOL bAll;
    const char* pWho;
};

}  // namespace

void CMqttServerMgr::BulkCloseWorker(void* pParam)
{
    BulkClose* pJob = static_cast<BulkClose*>(pParam);
    for (;;) {
        const size_t n = pJob->nNext.fetch_add(1);
        if (n >= pJob->pIndex->size()) break;
        const int32_t i = (*pJob->pIndex)[n];
        BOOL bFound = FALSE;
        // A session another thread is deleting right now may be one of this listener's:
        // it is waited for, as its slot lock was before frees left the lock early.
        pJob->pMgr->WaitDetached(i);
        const BOOL bRet = pJob->pMgr->ForceCloseAndDestroy(i, pJob->iListenHandle, pJob->bAll, &bFound);
        if (pJob->pWho != nullptr && (pJob->bAll ? !bRet : (bFound && !bRet))) {
            LogModule_Print(LOG_LEVEL_ERR, "%s, Destroy Failed, iMQTTHandle[%d]", pJob->pWho, (int)i);
        }
    }
}

uint32_t CMqttServerMgr::BulkCloseThread(void* pParam)
{
    BulkCloseWorker(pParam);
    return 0;
}

void CMqttServerMgr::DestroyByListen(int32_t iListenHandle, BOOL bAll, const char* pWho)
{
    if (!bAll && GetMemberNum() == 0) return;
    // The slots that hold a session now, or one being deleted; each is checked again
    // under its lock.
    std::vector<int32_t> vIndex;
    try {
        vIndex.reserve(GetMemberNum());
        const DWORD dwMax = GetMaxNum();
        for (DWORD i = 0; i < dwMax; i++) {
            if (GetMember((int32_t)i) != nullptr || IsDetached((int32_t)i)) {
                vIndex.push_back((int32_t)i);
            } else if (bAll && pWho != nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "%s, Destroy Failed, iMQTTHandle[%d]", pWho, (int)i);
            }
        }
    } catch (...) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerMgr::DestroyByListen, Bulk Close List Failed, dwMemberNum[%d]",
                        (int)GetMemberNum());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    BulkClose struJob;
    struJob.pMgr = this;
    struJob.pIndex = &vIndex;
    struJob.nNext.store(0);
    struJob.iListenHandle = iListenHandle;
    struJob.bAll = bAll;
    struJob.pWho = pWho;

    // Even a forced close takes a few milliseconds (the link waits for its aborted
    // receive), so a stopping listener's sessions are closed by several threads at once.
    QMT_HANDLE hThreads[MQTT_SERVER_BULK_CLOSE_THREADS];
    DWORD dwThreads = 0;
    const size_t nWanted = vIndex.size() / MQTT_SERVER_BULK_CLOSE_PER_THREAD;
    while (dwThreads + 1 < MQTT_SERVER_BULK_CLOSE_THREADS && dwThreads < nWanted) {
        QMT_HANDLE h = QMT_Thread_Create(&CMqttServerMgr::BulkCloseThread, &struJob, MQTT_SERVER_BULK_CLOSE_STACK, 0);
        if (h == QMT_INVALID_THREAD) break;
        hThreads[dwThreads++] = h;
    }
    BulkCloseWorker(&struJob);
    for (DWORD i = 0; i < dwThreads; i++) QMT_Thread_Wait(hThreads[i]);
}

}  // namespace Kavrin

// Timer proxies and their manager.
#include "TimerProxy.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Value of dwSessionIndex in a slot without a registration; a registered slot holds its own index
// there.
const DWORD kFreeSlot = SDK_INVALID_ID;
const DWORD kStopPollMs = 5;

// The proxy whose callback this thread runs (set by the pool callback), so that
// a callback may unregister itself without waiting on its own proxy.
thread_local CTimerProxy* t_pRunningProxy = nullptr;

}  // namespace

// One life of an exchange thread, with its own exit request: a thread told to
// end can outlive the start of the next one.
struct TimerProxyRun {
    CTimerProxy* pOwner;
    // Copied into each job the run posts, so that the run can find the jobs its pool dropped.
    DWORD dwRunId;
    std::atomic<DWORD> bExit;
    CCoreSignal struExit;
    QMT_HANDLE hThread;
};

CTimerProxy* CTimerProxy::CurrentProxy() { return t_pRunningProxy; }

CTimerProxy::CTimerProxy(DWORD dwTotalNum)
    : m_dwThreadRef(0),
      m_pRun(nullptr),
      m_dwNextRunId(0),
      m_bInitResource(0),
      m_dwTotalNum(dwTotalNum),
      m_dwInterval(TIMER_PROXY_DEFAULT_INTERVAL),
      m_fnGetInterval(nullptr),
      m_dwUsingCount(0),
      m_dwThreadNum(0),
      m_bExit(0),
      m_bKeepThread(0),
      m_pMemberInfo(nullptr),
      m_pMemberProccess(nullptr),
      m_pMemberLock(nullptr),
      m_dwMutexCreated(0),
      m_bProxyLockCreated(FALSE)
{
    // If a step of AllocResource fails the object still exists, with m_bInitResource at 0; Start
    // and the registration methods then refuse.
    if (AllocResource()) m_bInitResource.store(1);
}

CTimerProxy::~CTimerProxy()
{
    m_bExit.store(1);
    if (m_bProxyLockCreated) {
        {
            qmt::qmt_lock_guard lock(&m_ProxyLock);
            // The run is moved to the retired list under the lock and joined with the lock free,
            // since ReapRetiredRuns takes m_ProxyLock itself. This also ends a thread kept alive
            // by m_bKeepThread.
            TimerProxyRun* pRun = m_pRun;
            m_pRun = nullptr;
            if (pRun != nullptr) {
                pRun->bExit.store(1);
                pRun->struExit.Post();
                m_vRetired.push_back(pRun);
            }
        }
        // Every exchange thread ends and destroys its pool, which waits for the
        // callbacks it runs: no worker touches the tables once this returns.
        ReapRetiredRuns(true);
    }
    FreeResource();
}

BOOL CTimerProxy::AllocResource()
{
    const int32_t iIndex = GetMemberIndex();
    m_pMemberInfo = new (std::nothrow) TimerProxyMember[m_dwTotalNum];
    if (m_pMemberInfo == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "[%d]CTimerProxy::AllocResource, New m_pMemberInfo Failed, m_dwTotalNum[%d]", iIndex,
                           (int)m_dwTotalNum);
    }
    m_pMemberProccess = new (std::nothrow) TimerProxyWork[m_dwTotalNum];
    if (m_pMemberProccess == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::AllocResource, New m_pMemberProccess Failed, m_dwTotalNum[%d]",
                        iIndex, (int)m_dwTotalNum);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        FreeResource();
        return FALSE;
    }
    m_pMemberLock = new (std::nothrow) QMT_MUTEX_T[m_dwTotalNum];
    if (m_pMemberLock == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::AllocResource, New m_pMemberLock Failed, m_dwTotalNum[%d]",
                        iIndex, (int)m_dwTotalNum);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        FreeResource();
        return FALSE;
    }
    if (QMT_MutexCreate(&m_ProxyLock, 0) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::AllocResource, Create m_ProxyLock failed! syserror[%d]",
                        iIndex, (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        FreeResource();
        return FALSE;
    }
    m_bProxyLockCreated = TRUE;
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        if (QMT_MutexCreate(&m_pMemberLock[i], 0) != QMT_OK) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::AllocResource, QMT_MutexCreate Failed, syserror[%d]",
                            iIndex, (int)QMT_GetSysLastError());
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            FreeResource();
            return FALSE;
        }
        // Counts the mutexes that exist, so FreeResource destroys just those: if the one at index
        // 5 fails, the count is 5 and indexes 0 to 4 are destroyed.
        m_dwMutexCreated = i + 1;
    }
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        TimerProxyMember& struMember = m_pMemberInfo[i];
        struMember.dwSessionIndex.store(kFreeSlot);
        struMember.byAutoRemove = 0;
        struMember.pUserData = nullptr;
        struMember.fnDataCallBack = nullptr;
        struMember.dwGeneration = 0;
        TimerProxyWork& struWork = m_pMemberProccess[i];
        struWork.dwIndex = i;
        struWork.dwRunId.store(0);
        struWork.pOwner = this;
        struWork.bRunning.store(0);
        struWork.byAutoRemove = 0;
    }
    return TRUE;
}

// Works on a half-built proxy and may run a second time, as each pointer, flag and count is reset
// once its resource is gone. No exchange or pool thread may still be running.
void CTimerProxy::FreeResource()
{
    m_bInitResource.store(0);
    if (m_pMemberLock != nullptr) {
        for (DWORD i = 0; i < m_dwMutexCreated; ++i) QMT_MutexDestroy(&m_pMemberLock[i]);
        m_dwMutexCreated = 0;
    }
    if (m_bProxyLockCreated) {
        QMT_MutexDestroy(&m_ProxyLock);
        m_bProxyLockCreated = FALSE;
    }
    delete[] m_pMemberLock;
    m_pMemberLock = nullptr;
    delete[] m_pMemberProccess;
    m_pMemberProccess = nullptr;
    delete[] m_pMemberInfo;
    m_pMemberInfo = nullptr;
}

// Stores the settings only; the exchange thread comes with the first registration, through
// AddProxyCycle. The record is not kept, so it may live on the caller's stack, as it does in
// CreateProxy.
BOOL CTimerProxy::Start(uint64_t ullStartParam)
{
    const TIMER_PROXY_PARAM* pParam = reinterpret_cast<const TIMER_PROXY_PARAM*>(static_cast<uintptr_t>(ullStartParam));
    if (pParam == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    DWORD dwInterval = pParam->dwInterval;
    // With the mode switch at 0 a shorter interval is raised to the default; otherwise it is kept
    // here and only the minimum in ExchangeLoop applies.
    if (CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetModeSwitch() == 0 && dwInterval < TIMER_PROXY_DEFAULT_INTERVAL) {
        dwInterval = TIMER_PROXY_DEFAULT_INTERVAL;
    }
    m_dwInterval.store(dwInterval);
    m_fnGetInterval.store(pParam->fnGetInterval);
    m_dwThreadNum = pParam->byThreadNum;
    m_bKeepThread.store(pParam->byKeepThread);
    // A proxy without its tables could never take a registration: refuse it (41 is set).
    return m_bInitResource.load() != 0 ? TRUE : FALSE;
}

// WithProxy holds the using count while it works on the proxy, so this blocks, without a time
// limit, until those calls are done.
BOOL CTimerProxy::Stop()
{
    while (m_dwUsingCount.load() != 0) QMT_Sleep(kStopPollMs);
    return TRUE;
}

// Joins the exchange threads told to end. A pool thread of this proxy never
// waits for them (their pools wait for it); bAll is the destructor's final wait.
void CTimerProxy::ReapRetiredRuns(bool bAll)
{
    if (!bAll && t_pRunningProxy == this) return;
    std::vector<TimerProxyRun*> vRuns;
    {
        qmt::qmt_lock_guard lock(&m_ProxyLock);
        // Taking the list over under the lock gives each run to one caller, so none is joined or
        // deleted twice. The joins follow without the lock, because a callback being waited for
        // may itself need it in ReleaseProxyCycle.
        vRuns.swap(m_vRetired);
    }
    for (TimerProxyRun* pRun : vRuns) {
        if (pRun->hThread != nullptr) QMT_Thread_Wait(pRun->hThread);
        // The ending thread still reads its run while ExchangeLoop checks the slots, so the run
        // may go only after the join.
        delete pRun;
    }
}

// Takes one reference for a registration and starts an exchange thread when there is none to use.
// On failure no reference is held, so the caller has nothing to give back.
BOOL CTimerProxy::AddProxyCycle()
{
    ReapRetiredRuns(false);
    qmt::qmt_lock_guard proxy(&m_ProxyLock);
    // With m_bKeepThread set, the run outlives the last reference and m_pRun is still there; the
    // new registration then uses it instead of starting a second thread.
    if (m_dwThreadRef.load() == 0 && m_pRun == nullptr) {
        TimerProxyRun* pRun = new (std::nothrow) TimerProxyRun();
        BOOL bStarted = FALSE;
        if (pRun != nullptr) {
            pRun->pOwner = this;
            pRun->dwRunId = ++m_dwNextRunId;
            if (pRun->dwRunId == 0) pRun->dwRunId = ++m_dwNextRunId;  // 0 marks "posted by nobody"
            pRun->bExit.store(0);
            pRun->hThread = nullptr;
            if (pRun->struExit.Create()) {
                pRun->hThread = QMT_Thread_Create(ExchangeThread, pRun, 0, 0);
                bStarted = pRun->hThread != nullptr ? TRUE : FALSE;
            }
        }
        if (!bStarted) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::AddProxyCycle, QMT_Thread_Create Failed, syserror[%d]",
                            GetMemberIndex(), (int)QMT_GetSysLastError());
            delete pRun;
            proxy.release();
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return FALSE;
        }
        m_pRun = pRun;
    }
    m_dwThreadRef.fetch_add(1);
    return TRUE;
}

// Gives back one reference; the last one tells the thread to end unless it is to be kept. Outside
// a callback of this proxy, call it without a slot mutex held: the join in ReapRetiredRuns waits
// for a thread that may itself lock slots while ending.
void CTimerProxy::ReleaseProxyCycle()
{
    TimerProxyRun* pEnd = nullptr;
    qmt::qmt_lock_guard proxy(&m_ProxyLock);
    if (m_dwThreadRef.load() == 0) {
        proxy.release();
        Utils_Assert();
        return;
    }
    if (m_dwThreadRef.fetch_sub(1) == 1 && m_bKeepThread.load() == 0 && m_pRun != nullptr) {
        pEnd = m_pRun;
        // Cleared at once so that the next AddProxyCycle starts a fresh run, even while the old
        // thread is still finishing.
        m_pRun = nullptr;
        pEnd->bExit.store(1);
        pEnd->struExit.Post();
        m_vRetired.push_back(pEnd);
    }
    proxy.release();
    if (pEnd != nullptr) ReapRetiredRuns(false);
}

// Fills the slot named by dwSessionIndex. The proxy reference is taken first and with no slot
// mutex held, because AddProxyCycle may join an old exchange thread that locks slots while ending.
BOOL CTimerProxy::RigisterCommandIndex(const TIMER_PROXY_REGISTER* pRegister)
{
    const int32_t iIndex = GetMemberIndex();
    if (pRegister == nullptr) {
        return MODULE_FAIL(
            CORE_ERR_PARAM,
            "[%d]CTimerProxy::RigisterCommandIndex, Invalid Param, m_bInitResource[%d], pPreviewParam[0x%X], "
            "m_dwTotalNum[%d]",
            iIndex, (int)m_bInitResource.load(), 0u, (int)m_dwTotalNum);
    }
    const DWORD dwSlot = pRegister->dwSessionIndex;
    if (dwSlot >= m_dwTotalNum || m_bInitResource.load() == 0) {
        return MODULE_FAIL(
            CORE_ERR_PARAM,
            "[%d]CTimerProxy::RigisterCommandIndex, Invalid Param, m_bInitResource[%d], pPreviewParam[0x%X], "
            "dwSessionIndex[%d], m_dwTotalNum[%d]",
            iIndex, (int)m_bInitResource.load(), P32(pRegister), (int)dwSlot, (int)m_dwTotalNum);
    }
    if (pRegister->fnDataCallBack == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CTimerProxy::RigisterCommandIndex, fnDataCallBack == NULL", iIndex);
    }
    if (!AddProxyCycle()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CTimerProxy::RigisterCommandIndex, AddProxyCycle Failed", iIndex);
        return FALSE;
    }
    qmt::qmt_lock_guard slot(&m_pMemberLock[dwSlot]);
    TimerProxyMember& struMember = m_pMemberInfo[dwSlot];
    const DWORD dwUsed = struMember.dwSessionIndex.load();
    if (dwUsed != kFreeSlot) {
        slot.release();
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CTimerProxy::RigisterCommandIndex, dwSessionIndex1[%d] is Used, dwSessionIndex2[%d]",
                        iIndex, (int)dwUsed, (int)dwSlot);
        // The reference taken above belongs to no registration.
        ReleaseProxyCycle();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    struMember.byAutoRemove = pRegister->byAutoRemove;
    struMember.pUserData = pRegister->pUserData;
    struMember.fnDataCallBack = pRegister->fnDataCallBack;
    ++struMember.dwGeneration;
    TimerProxyWork& struWork = m_pMemberProccess[dwSlot];
    // The mark can still be 1 here: the exchange thread may have set it just after CleanupMember
    // cleared it, and RunWork returns from a free slot without resetting it. Left at 1, the new
    // registration would be passed over in each cycle.
    struWork.bRunning.store(0);
    struWork.byAutoRemove = pRegister->byAutoRemove;
    // Published last: the exchange thread looks at the index without the mutex.
    struMember.dwSessionIndex.store(dwSlot);
    return TRUE;
}

// The caller holds the slot's mutex and gives back the proxy reference afterwards with
// ReleaseProxyCycle.
void CTimerProxy::CleanupMember(DWORD dwIndex)
{
    TimerProxyMember& struMember = m_pMemberInfo[dwIndex];
    TimerProxyWork& struWork = m_pMemberProccess[dwIndex];
    if (struWork.bRunning.load() != 0) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CTimerProxy::CleanupMember, Member is Running, dwMemeberIndex[%d]",
                        GetMemberIndex(), (int)dwIndex);
    }
    struMember.dwSessionIndex.store(kFreeSlot);
    struMember.fnDataCallBack = nullptr;
    struMember.pUserData = nullptr;
    struMember.byAutoRemove = 0;
    ++struMember.dwGeneration;
    struWork.bRunning.store(0);
    // With 0 here an ending run no longer takes the slot for one of its dropped jobs.
    struWork.dwRunId.store(0);
    struWork.byAutoRemove = 0;
}

BOOL CTimerProxy::UnRigisterCommandIndex(int32_t iSessionIndex)
{
    const int32_t iIndex = GetMemberIndex();
    if (iSessionIndex < 0 || (DWORD)iSessionIndex >= m_dwTotalNum || m_bInitResource.load() == 0) {
        return MODULE_FAIL(
            CORE_ERR_PARAM,
            "[%d]CTimerProxy::UnRigisterCommandIndex, Invalid Param, nSessionIndex[%d], m_dwTotalNum[%d], "
            "m_bInitResource[%d]",
            iIndex, iSessionIndex, (int)m_dwTotalNum, (int)m_bInitResource.load());
    }
    const DWORD dwSlot = (DWORD)iSessionIndex;
    // Held by a running callback of the slot: this waits until it has returned.
    qmt::qmt_lock_guard slot(&m_pMemberLock[dwSlot]);
    if (m_pMemberInfo[dwSlot].dwSessionIndex.load() == kFreeSlot) {
        slot.release();
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CTimerProxy::UnRigisterCommandIndex, Invalid dwSessionIndex[%d]",
                           iIndex, iSessionIndex);
    }
    CleanupMember(dwSlot);
    // Unlocked first: ReleaseProxyCycle may join the exchange thread, and that thread locks the
    // slots of its dropped jobs on its way out.
    slot.release();
    ReleaseProxyCycle();
    return TRUE;
}

uint32_t CTimerProxy::ExchangeThread(void* pParam)
{
    TimerProxyRun* pRun = static_cast<TimerProxyRun*>(pParam);
    if (pRun == nullptr || pRun->pOwner == nullptr) return 0;
    pRun->pOwner->ExchangeLoop(pRun);
    return 0;
}

// Body of the exchange thread: owns one thread pool, waits out the interval, then posts a job for
// each registered slot that is not marked as running. It ends on the run's own exit request or the
// proxy's.
void CTimerProxy::ExchangeLoop(TimerProxyRun* pRun)
{
    QMT_THREADPOOLFLEX_HANDLE hPool = Utils_CreateThreadPool(ThreadPoolCB, m_dwThreadNum);
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimerProxy::ExchangeThread, Utils_CreateThreadPool Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        return;
    }
    for (;;) {
        DWORD dwWait = m_dwInterval.load();
        // Checked in each cycle, because a value from fnGetInterval is stored as it comes; without
        // the floor a 0 would leave no pause between cycles.
        if (dwWait < TIMER_PROXY_MIN_INTERVAL) dwWait = TIMER_PROXY_MIN_INTERVAL;
        if (pRun->struExit.TimedWait(dwWait)) break;
        if (pRun->bExit.load() != 0 || m_bExit.load() != 0) break;

        if (TIMER_PROXY_GET_INTERVAL fnGetInterval = m_fnGetInterval.load()) m_dwInterval.store(fnGetInterval());
        for (DWORD i = 0; i < m_dwTotalNum; ++i) {
            // Read without the mutex, so the slot may be freed right after; RunWork looks again
            // under the mutex.
            if (m_pMemberInfo[i].dwSessionIndex.load() == kFreeSlot) continue;
            TimerProxyWork& struWork = m_pMemberProccess[i];
            DWORD dwIdle = 0;
            // Going from 0 to 1 claims the slot; while its job is pending, further ticks pass it
            // over, so a slow callback does not pile up work. At a 5 s interval, a callback that
            // starts at 5 s and takes 12 s is skipped at 10 s and 15 s and posted again at 20 s.
            if (!struWork.bRunning.compare_exchange_strong(dwIdle, 1)) {
                LogModule_Print(LOG_LEVEL_DBG, "CTimerProxy::ExchangeThread, TimerProxy work is processing, iProxy[%d]",
                                (int)i);
                continue;
            }
            // Set before posting: RunWork resets it to 0 when the job starts, and a store after
            // the post could overwrite that and make a started job look dropped.
            struWork.dwRunId.store(pRun->dwRunId);
            if (!Utils_PostWorkToThreadPool(hPool, ThreadPoolCB, &struWork)) {
                struWork.dwRunId.store(0);
                struWork.bRunning.store(0);
                LogModule_Print(LOG_LEVEL_ERR,
                                "CTimerProxy::ExchangeThread, QMT_ThreadPoolFlex_Work Failed! iProxy[%d], syserror[%d]",
                                (int)i, (int)QMT_GetSysLastError());
            }
        }
    }
    // Waits for the callbacks in progress; queued ones are dropped.
    Utils_DestroyThreadPool(hPool);
    // A dropped job of this run would leave its slot marked as running for good.
    for (DWORD i = 0; i < m_dwTotalNum; ++i) {
        TimerProxyWork& struWork = m_pMemberProccess[i];
        // A first look without the mutex, repeated under it, because the slot may meanwhile be
        // cleaned or claimed by a newer run. If run 3 ends with slot 7 still showing 3, that job
        // never started: bRunning goes back to 0 and run 4 can post the slot.
        if (struWork.dwRunId.load() != pRun->dwRunId) continue;
        qmt::qmt_lock_guard lock(&m_pMemberLock[i]);
        if (struWork.dwRunId.load() == pRun->dwRunId) {
            struWork.dwRunId.store(0);
            struWork.bRunning.store(0);
        }
    }
}

void CTimerProxy::ThreadPoolCB(void* pParam)
{
    TimerProxyWork* pWork = static_cast<TimerProxyWork*>(pParam);
    if (pWork == nullptr) return;
    if (pWork->pOwner == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimerProxy::ThreadPoolCB, pTimerProxy == NULL, dwProxyIndex[%d]",
                        (int)pWork->dwIndex);
        return;
    }
    pWork->pOwner->RunWork(pWork);
}

// Runs one job with the slot's mutex held until the callback has returned; this is what makes
// UnRigisterCommandIndex wait for it. A callback that removes its own slot locks the same mutex
// again on the same thread.
void CTimerProxy::RunWork(TimerProxyWork* pWork)
{
    const DWORD dwSlot = pWork->dwIndex;
    TimerProxyMember& struMember = m_pMemberInfo[dwSlot];
    bool bCleaned = false;
    qmt::qmt_lock_guard slot(&m_pMemberLock[dwSlot]);
    // The job has started, so an ending run must not count it among its dropped ones.
    pWork->dwRunId.store(0);
    if (struMember.dwSessionIndex.load() == kFreeSlot) {
        LogModule_Print(LOG_LEVEL_DBG, "CTimerProxy::ThreadPoolCB, dwSessionIndex == SDK_INVALID_ID, dwProxyIndex[%d]",
                        (int)dwSlot);
        return;
    }
    // Each registration and cleanup raises the number, so a change across the callback shows that
    // the slot has changed hands. If a callback called at 4 removes itself (5) and registers anew
    // (6), bRunning and the auto-removal are left alone, as they now belong to the new
    // registration.
    const DWORD dwGeneration = struMember.dwGeneration;
    CTimerProxy* pPrevious = t_pRunningProxy;
    t_pRunningProxy = this;
    const int32_t iResult = struMember.fnDataCallBack(struMember.pUserData);
    t_pRunningProxy = pPrevious;
    // The callback may have removed (or replaced) its own registration.
    if (struMember.dwGeneration == dwGeneration) {
        pWork->bRunning.store(0);
        // Auto-removal needs both a result of 0 and byAutoRemove 1; with another value the slot is
        // kept whatever the callback returns.
        if (iResult == 0 && struMember.byAutoRemove == 1) {
            CleanupMember(dwSlot);
            bCleaned = true;
        }
    }
    slot.release();
    if (bCleaned) {
        t_pRunningProxy = this;  // releasing may end this run's thread: never wait for it here
        ReleaseProxyCycle();
        t_pRunningProxy = pPrevious;
    }
}

// ---------------------------------------------------------------------------
// CTimerProxyMgr

CTimerProxyMgr::CTimerProxyMgr(DWORD dwMembers) : CMemberMgrBase(dwMembers) {}

CTimerProxyMgr::~CTimerProxyMgr() {}

BOOL CTimerProxyMgr::CheckResource() { return CMemberMgrBase::CheckResource(); }

CMemberBase* CTimerProxyMgr::NewMemoryObject(uint64_t ullCreateParam)
{
    // The create parameter is the number of slots. A proxy whose tables could not be built is
    // still returned; its Start refuses it.
    CTimerProxy* pProxy = new (-1) CTimerProxy((DWORD)ullCreateParam);
    if (pProxy == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
    return pProxy;
}

int32_t CTimerProxyMgr::CreateProxy(const TIMER_PROXY_PARAM* pParam)
{
    if (pParam == nullptr) {
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    TIMER_PROXY_PARAM struParam = *pParam;
    CORE_THREADPOOL_PARAM struPool = {0, 0, 0};
    CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetThreadPoolParam(&struPool, ENUM_COREBASE_THREADPOOL_TIMERPROXY);
    // dwMaxCount is below a byThreadNum of at most 255 here, so the cast loses nothing.
    if (struParam.byThreadNum > struPool.dwMaxCount) struParam.byThreadNum = (BYTE)struPool.dwMaxCount;
    // The slot count goes to NewMemoryObject and the address of the local copy to
    // CTimerProxy::Start.
    const int32_t iProxyID = AllocIndex2((uint64_t)struParam.dwTotalNum, (uint64_t)(uintptr_t)&struParam);
    LogModule_PrintTag(LOG_TAG_LINK, "CTimerProxyMgr::CreateProxy, iProxyID[%d]", iProxyID);
    return iProxyID;
}

BOOL CTimerProxyMgr::DestroyProxy(int32_t iProxyID)
{
    LogModule_PrintTag(LOG_TAG_LINK, "CTimerProxyMgr::DestroyProxy, iProxyID[%d]", iProxyID);
    return FreeIndex(iProxyID, TRUE);
}

}  // namespace Kavrin

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CTimerProxy;
using Kavrin::CTimerProxyMgr;

namespace {

// Runs fn on the proxy under the flat functions' rules: the table slot's lock only
// while the proxy is taken and its using count raised.
template <typename Fn>
int32_t WithProxy(int32_t iProxyID, const char* pName, bool bUnregister, int32_t iRigisterID, Fn fn)
{
    if ((DWORD)iProxyID == SDK_INVALID_ID) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, iProxyID == SDK_INVALID_ID", pName);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return 0;
    }
    // A callback of this very proxy: the proxy cannot go while it runs, and the
    // table slot may be held by a destruction that waits for this callback.
    CTimerProxy* pCurrent = CTimerProxy::CurrentProxy();
    if (pCurrent != nullptr && pCurrent->GetMemberIndex() == iProxyID) {
        pCurrent->IncUsingCount();
        const BOOL bResult = fn(pCurrent);
        pCurrent->DecUsingCount();
        return bResult ? 1 : 0;
    }
    CTimerProxyMgr* pMgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, GetTimerProxyMgr Failed", iProxyID, pName);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return 0;
    }
    if (!pMgr->LockMember(iProxyID)) return 0;
    CTimerProxy* pProxy = dynamic_cast<CTimerProxy*>(pMgr->GetMember(iProxyID));
    // Raised while the table slot is locked, so that the proxy cannot be stopped and deleted
    // between the unlock and fn: Stop waits for the count to fall to 0.
    if (pProxy != nullptr) pProxy->IncUsingCount();
    pMgr->UnlockMember(iProxyID);
    if (pProxy == nullptr) {
        if (!bUnregister) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, pProxy == NULL", iProxyID, pName);
        } else {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, pProxy == NULL, iRigisterID[%d]", iProxyID, pName, iRigisterID);
        }
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return 0;
    }
    // Runs without the table lock, because unregistering can wait as long as a callback takes.
    const BOOL bResult = fn(pProxy);
    pProxy->DecUsingCount();
    return bResult ? 1 : 0;
}

}  // namespace

int32_t Interim_RigisterTimerProxy(int32_t iProxyID, const TIMER_PROXY_REGISTER* pRegister)
{
    return WithProxy(iProxyID, "Interim_RigisterTimerProxy", false, -1,
                     [pRegister](CTimerProxy* pProxy) { return pProxy->RigisterCommandIndex(pRegister); });
}

// Called from outside the proxy's callbacks, it returns only after a running callback of that slot
// has ended, so the caller must not hold a lock that the callback needs.
int32_t Interim_UnRigisterTimerProxy(int32_t iProxyID, int32_t iRigisterID)
{
    return WithProxy(iProxyID, "Interim_UnRigisterTimerProxy", true, iRigisterID,
                     [iRigisterID](CTimerProxy* pProxy) { return pProxy->UnRigisterCommandIndex(iRigisterID); });
}

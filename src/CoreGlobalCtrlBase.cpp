// The core's global control: initialisation, configuration, last error, log tags,
// registries, library locks, memory pools, local addresses and the timer thread.
#include "CoreGlobalCtrlBase.h"

#include <cstring>
#include <new>
#include <utility>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "MsgCallBack.h"
#include "Performance.h"
#include "TimerProxy.h"
#include "ZlibAPI.h"
#include "crypto/SSLTrans.h"
#include "link/AsyncManager.h"
#include "link/PortPoolMgr.h"
#include "link/MqttListenSession.h"
#include "link/MqttServerMgr.h"
#include "link/ServerLinkMgr.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"

namespace Kavrin {

#define CORE_TLS_LAST_ERROR 0
#define CORE_TLS_SPARE_1 1
#define CORE_TLS_SPARE_2 2
#define CORE_TIMER_PROXY_MEMBERS 512

std::atomic<DWORD> CCoreGlobalCtrlBase::s_dwInitFailStep{0};

namespace {

// Runs the control's parameter print at the head of every new log file.
void CoreLogHeadCallBack(void* pUser)
{
    if (pUser != nullptr) static_cast<CCoreGlobalCtrlBase*>(pUser)->PrintParam();
}

const char* ThreadPoolKindName(DWORD dwKind)
{
    switch (dwKind) {
    case ENUM_COREBASE_THREADPOOL_DEFAULT: return "ENUM_COREBASE_THREADPOOL_DEFAULT";
    case ENUM_COREBASE_THREADPOOL_MSGCB: return "ENUM_COREBASE_THREADPOOL_MSGCB";
    case ENUM_COREBASE_THREADPOOL_SERVERLINK: return "ENUM_COREBASE_THREADPOOL_SERVERLINK";
    case ENUM_COREBASE_THREADPOOL_TIMERPROXY: return "ENUM_COREBASE_THREADPOOL_TIMERPROXY";
    case ENUM_COREBASE_THREADPOOL_ASYNCIO: return "ENUM_COREBASE_THREADPOOL_ASYNCIO";
    default: return "";
    }
}

// A new object, or NULL whether the allocation fails or the constructor throws.
template <typename T, typename... Args>
T* NewOrNull(Args&&... args)
{
    try {
        return new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Deletes an object whose own set-up check fails.
template <typename T, typename Check>
T* KeepIfReady(T* p, Check pfnCheck)
{
    if (p != nullptr && !(p->*pfnCheck)()) {
        delete p;
        return nullptr;
    }
    return p;
}

// The shared object in slot, made once by fnMake under the control's lock while
// fnMayMake allows it. Nothing new is made while the last Fini tears down.
template <typename T, typename MayMake, typename Make>
T* CreateOnce(CCoreGlobalCtrlBase* pCtrl, std::atomic<T*>& slot, MayMake fnMayMake, Make fnMake)
{
    if (T* p = slot.load()) return p;
    if (!fnMayMake() || !pCtrl->LockUnlessFinishing()) return slot.load();
    T* p = slot.load();
    if (p == nullptr && fnMayMake()) {
        p = fnMake();
        slot.store(p);
    }
    pCtrl->Unlock();
    return p;
}

}  // namespace

CCoreGlobalCtrlBase* CCoreGlobalCtrlBase::GetCoreGlobalCtrl()
{
    // Built on first use, so that other objects built at load may already call the core.
    static CCoreGlobalCtrlBase s_struCoreGlobalCtrl;
    return &s_struCoreGlobalCtrl;
}

CCoreGlobalCtrlBase::CCoreGlobalCtrlBase()
{
    m_bInitialised.store(0);
    m_bLocksCreated.store(0);
    for (auto& idx : m_lTlsIndex) idx.store(QMT_INVALID_TLS);
    m_pMemoryMgr.store(nullptr);
    m_pTimerProxyMgr.store(nullptr);
    m_pMsgCallBack.store(nullptr);
    m_pZlibAPI.store(nullptr);
    m_pAsyncMgr.store(nullptr);
    m_pPortPoolMgr.store(nullptr);
    m_pSSLTrans.store(nullptr);
    m_pServerLinkMgr.store(nullptr);
    m_pMqttListenMgr.store(nullptr);
    m_pMqttServerMgr.store(nullptr);
    m_pLogService.store(nullptr);
    m_pPerformance.store(nullptr);
    m_hTimerThread.store(QMT_INVALID_THREAD);
    m_bStopTimer.store(0);
    m_dwPrivateCount.store(0);
    SetDefaultParam();
}

CCoreGlobalCtrlBase::~CCoreGlobalCtrlBase() { delete m_pZlibAPI.exchange(nullptr); }

void CCoreGlobalCtrlBase::SetInitFailStep(DWORD dwStep) { s_dwInitFailStep.store(dwStep); }

BOOL CCoreGlobalCtrlBase::FailStep(DWORD dwStep) { return s_dwInitFailStep.load() == dwStep ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// defaults

void CCoreGlobalCtrlBase::DefaultLibPaths()
{
    m_struLibLoader = CDependLibLoader();
    for (int32_t i = BASE_DLL_SSLEASY; i <= BASE_DLL_ZELK; i++) {
        m_struLibLoader.SetDefaultDllLoadPath(i);
    }
}

void CCoreGlobalCtrlBase::SetDefaultParam()
{
    // Slots are destroyed by FiniAllResource before this runs; forgetting one here
    // only happens at construction, when none exists.
    for (auto& idx : m_lTlsIndex) idx.store(QMT_INVALID_TLS);
    for (auto& val : m_dwGlobalError) val.store(0);

    m_struLocalAddr.Reset();

    m_dwMaxMqttConnection.store(COREBASE_DEFAULT_MAX_MQTT_CONNECTION);
    m_dwMqttFrameBudgetMB.store(0);
    m_dwMqttFrameTimeOut.store(0);
    memset(&m_struMemPoolCfg, 0, sizeof(m_struMemPoolCfg));
    m_bNoMemPool.store(0);
    for (DWORD i = 0; i < COREBASE_THREADPOOL_KIND_COUNT; i++) {
        m_struThreadPool[i] = Core_DefaultThreadPoolParam(i);
    }
    m_csConfig.lock();
    m_struTcpRange = {0, 0};
    m_struUdpRange = {0, 0};
    memset(&m_struProxy, 0, sizeof(m_struProxy));
    memset(&m_struLogCallBack, 0, sizeof(m_struLogCallBack));
    memset(&m_struSSLVerify, 0, sizeof(m_struSSLVerify));
    for (DWORD i = 0; i < COREBASE_MEMPOOL_KIND_COUNT; i++) {
        m_struMemPoolParam[i] = Core_DefaultMemPoolParam(i);
    }
    m_csConfig.unlock();
    m_bTcpRangeSet.store(0);
    m_bUdpRangeSet.store(0);
    // The rings follow their ranges, which are back to 0/0.
    m_struTcpPortPool.Cleanup();
    m_struUdpPortPool.Cleanup();
    m_fnCharConvert.store(nullptr);
    m_wLogFileReserve.store(0);
    m_bUsePortMulti.store(0);
    m_dwModeSwitch.store(0);
    m_dwConnectTimeOut.store(COREBASE_DEFAULT_CONNECT_TIMEOUT);
    m_dwConnectSecond.store(COREBASE_DEFAULT_CONNECT_TIMEOUT_SECOND);
    m_dwRecvTimeOut.store(COREBASE_DEFAULT_RECV_TIMEOUT);
    m_bUseAsyncIO.store(1);
    m_bUseNagle.store(0);

    memset(m_pLogRegistry, 0, sizeof(m_pLogRegistry));
    memset(m_pPerfRegistry, 0, sizeof(m_pPerfRegistry));
    for (auto& tag : m_dwLogTag) tag.store(0);
    m_dwLogTagCount.store(0);
    m_fnExtPrint.store(nullptr);

    m_bCreateMemPoolSucc.store(0);
    for (auto& idx : m_iMemPoolIndex) idx.store(-1);

    DefaultLibPaths();
}

// ---------------------------------------------------------------------------
// life cycle

BOOL CCoreGlobalCtrlBase::Init() { return CCtrlCoreBase::Init(); }

BOOL CCoreGlobalCtrlBase::Fini() { return CCtrlCoreBase::Fini(); }

BOOL CCoreGlobalCtrlBase::IsUseLogConfigFile()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::IsUseLogConfigFile");
    return FALSE;
}

DWORD CCoreGlobalCtrlBase::GetSDKVersion() { return 0; }

BOOL CCoreGlobalCtrlBase::IsInitialised() { return m_bInitialised.load() ? TRUE : FALSE; }

BOOL CCoreGlobalCtrlBase::CreateLocks()
{
    if (m_bLocksCreated.load()) {
        Utils_Assert();
        return FALSE;
    }
    QMT_MUTEX_T* pLocks[] = {&m_csLocalAddr, &m_csSSLLib,  &m_csLibiconv, &m_csLogRegistry,
                             &m_csLogTag,    &m_csZelkLib, &m_csZlibLib,  &m_csPerfRegistry};
    for (size_t i = 0; i < sizeof(pLocks) / sizeof(pLocks[0]); i++) {
        if (QMT_MutexCreate(pLocks[i], 0) != QMT_OK) {
            while (i > 0) QMT_MutexDestroy(pLocks[--i]);
            return FALSE;
        }
    }
    m_bLocksCreated.store(1);
    return TRUE;
}

void CCoreGlobalCtrlBase::DestroyLocks()
{
    if (!m_bLocksCreated.exchange(0)) return;
    QMT_MUTEX_T* pLocks[] = {&m_csLocalAddr, &m_csSSLLib,  &m_csLibiconv, &m_csLogRegistry,
                             &m_csLogTag,    &m_csZelkLib, &m_csZlibLib,  &m_csPerfRegistry};
    for (QMT_MUTEX_T* pLock : pLocks) QMT_MutexDestroy(pLock);
}

BOOL CCoreGlobalCtrlBase::InitAllResource()
{
    if (FailStep(COREBASE_INIT_STEP_RUNTIME) || QMT_Init() != QMT_OK) {
        return FALSE;
    }
    if (FailStep(COREBASE_INIT_STEP_LOCKS) || !CreateLocks()) {
        FiniAllResource();
        return FALSE;
    }
    if (FailStep(COREBASE_INIT_STEP_LOG_TAGS) || !ClearLogTag()) {
        FiniAllResource();
        return FALSE;
    }
    if (IsUseMemPool() && (FailStep(COREBASE_INIT_STEP_MEMPOOL) || !CreateGlobalMemoryPool())) {
        FiniAllResource();
        return FALSE;
    }

    CLogService* pLogService = FailStep(COREBASE_INIT_STEP_LOG_SERVICE) ? nullptr : CLogService::Create();
    if (pLogService == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, CLogService Create Failed");
        FiniAllResource();
        return FALSE;
    }
    pLogService->SetHeadCallBack(CoreLogHeadCallBack, this);
    m_pLogService.store(pLogService);

    CPerformanceBase* pPerformance = FailStep(COREBASE_INIT_STEP_PERFORMANCE) ? nullptr : PerformanceCreate();
    if (pPerformance == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PerformanceCreate Failed");
        FiniAllResource();
        return FALSE;
    }
    m_pPerformance.store(pPerformance);

    for (auto& idx : m_lTlsIndex) {
        if (idx.load() != QMT_INVALID_TLS) continue;
        QMT_TLS_INDEX lIndex = FailStep(COREBASE_INIT_STEP_TLS) ? QMT_INVALID_TLS : QMT_ThreadTls_Create();
        if (lIndex == QMT_INVALID_TLS) {
            LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, QMT_ThreadTls_Create Failed");
            FiniAllResource();
            return FALSE;
        }
        idx.store(lIndex);
    }

    if (FailStep(COREBASE_INIT_STEP_MSG_CALLBACK) || GetMsgCallBackBase() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, GetMsgCallBackBase Failed");
        FiniAllResource();
        return FALSE;
    }
    if (FailStep(COREBASE_INIT_STEP_TIMER_PROXY) || GetTimerProxyMgrObj() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, GetTimerProxyMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    if (IsUseAsyncIO() && (FailStep(COREBASE_INIT_STEP_ASYNC_IO) || CreateAsyncLinkMgr() == nullptr)) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, CreateAsyncLinkMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    // The lists themselves are made when port multiplexing is switched on.
    if (FailStep(COREBASE_INIT_STEP_PORT_LISTS) || !m_struPortMultiList[0].CreateLock() ||
        !m_struPortMultiList[1].CreateLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PortList CreateLock Failed");
        FiniAllResource();
        return FALSE;
    }
    if (m_hTimerThread.load() == QMT_INVALID_THREAD && IsUseMemPool()) {
        m_bStopTimer.store(0);
        QMT_HANDLE hThread = FailStep(COREBASE_INIT_STEP_TIMER_THREAD)
                                 ? QMT_INVALID_THREAD
                                 : QMT_Thread_Create(TimerThread, this, COREBASE_TIMER_STACK, 0);
        if (hThread == QMT_INVALID_THREAD) {
            LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, QMT_Thread_Create Failed");
            FiniAllResource();
            return FALSE;
        }
        m_hTimerThread.store(hThread);
    }
    // A machine without usable addresses still initialises.
    RefreshLocalIP();
    if (FailStep(COREBASE_INIT_STEP_LOCAL_IP)) {
        FiniAllResource();
        return FALSE;
    }

    m_bInitialised.store(1);
    return TRUE;
}

void CCoreGlobalCtrlBase::DestroyCreatedObjects()
{
    Lock();
    // The link subsystem's objects go first: MQTT, server links, port pools.
    // Each is deleted before its pointer is cleared: while one is torn down, what it
    // stops still reaches the others (listen sessions destroy their server links, an
    // MQTT server link closes its sessions). Listen sessions and server links go before
    // the sessions, so no listener can hand a new device to a dying session table.
    if (CMqttListenMgr* p = m_pMqttListenMgr.load()) {
        delete p;
        m_pMqttListenMgr.store(nullptr);
    }
    if (CServerLinkMgr* p = m_pServerLinkMgr.load()) {
        delete p;
        m_pServerLinkMgr.store(nullptr);
    }
    if (CMqttServerMgr* p = m_pMqttServerMgr.load()) {
        delete p;
        m_pMqttServerMgr.store(nullptr);
    }
    if (CPortPoolMgr* p = m_pPortPoolMgr.exchange(nullptr)) delete p;
    if (CTimerProxyMgr* p = m_pTimerProxyMgr.exchange(nullptr)) delete p;
    // Completions delivered while the manager's queue is torn down still look the
    // manager up: the pointer is cleared only once it is gone.
    if (CAsyncManager* p = m_pAsyncMgr.load()) {
        delete p;
        m_pAsyncMgr.store(nullptr);
    }
    if (CSSLTrans* p = m_pSSLTrans.exchange(nullptr)) delete p;
    if (CPerformanceBase* p = m_pPerformance.exchange(nullptr)) PerformanceDestroy(p);
    if (CMsgCallBackBase* p = m_pMsgCallBack.exchange(nullptr)) delete p;
    // The writer writes out its queue first, while the service can still be reached:
    // a file it opens for the last lines gets its head lines through this pointer.
    // Only then is the pointer cleared and the service destroyed.
    if (CLogService* p = m_pLogService.load()) {
        p->Stop();
        m_pLogService.store(nullptr);
        CLogService::Destroy(p);
    }
    if (CZlibAPI* p = m_pZlibAPI.exchange(nullptr)) delete p;
    Unlock();
}

BOOL CCoreGlobalCtrlBase::FiniAllResource()
{
    if (QMT_HANDLE hThread = m_hTimerThread.load()) {
        m_bStopTimer.store(1);
        QMT_Thread_Wait(hThread);
        m_bStopTimer.store(0);
        m_hTimerThread.store(QMT_INVALID_THREAD);
    }
    m_bInitialised.store(0);

    DestroyCreatedObjects();

    for (auto& idx : m_lTlsIndex) {
        QMT_TLS_INDEX lIndex = idx.exchange(QMT_INVALID_TLS);
        if (lIndex != QMT_INVALID_TLS) QMT_ThreadTls_Destroy(lIndex);
    }

    DestroyPortMultiList();
    for (CPortMultiplexList& struList : m_struPortMultiList) struList.DestroyLock();
    DestroyLocks();
    ReleaseGlobalMemoryPool();
    if (CMemoryMgr* p = m_pMemoryMgr.exchange(nullptr)) delete p;
    SetDefaultParam();
    QMT_Fini();
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::PrintParam()
{
    if (CLogService* pLog = m_pLogService.load()) pLog->PrintParam();
    // Only an existing table is asked: this runs on the log writer thread, which must
    // not wait for the control's lock.
    if (CZlibAPI* pZlib = m_pZlibAPI.load()) {
        pZlib->PrintZlibInfo(TRUE);
    } else {
        LogModule_PrintRaw("CoreBase: pZipAPI is NULL");
    }
    // The table is process-wide and always there; it prints whether OpenSSL is bound.
    if (COpenSSLAPI* pOpenSSL = CSSLTrans::GetOpenSSLAPI()) {
        pOpenSSL->PrintOpenSSLVersion(1);
    } else {
        LogModule_PrintRaw("CoreBase: pOpenSSLAPI is NULL");
    }
    LogModule_PrintRaw("CoreBase: MemInfo, UseMemPool[%d]", (int)IsUseMemPool());
    const DWORD dwKinds[] = {ENUM_COREBASE_THREADPOOL_DEFAULT, ENUM_COREBASE_THREADPOOL_MSGCB,
                             ENUM_COREBASE_THREADPOOL_SERVERLINK, ENUM_COREBASE_THREADPOOL_TIMERPROXY,
                             ENUM_COREBASE_THREADPOOL_ASYNCIO};
    for (DWORD dwKind : dwKinds) {
        CORE_THREADPOOL_PARAM struParam;
        GetThreadPoolParam(&struParam, (int32_t)dwKind);
        LogModule_PrintRaw("CoreBase: ThreadInfo, %s, dwMaxCount[%d]", ThreadPoolKindName(dwKind),
                           (int)struParam.dwMaxCount);
    }
    LogModule_PrintRaw(
        "CoreBase: AbilityInfo, dwMaxMqttConnection[%d], dwMqttFrameBudgetMB[%d], "
        "dwMqttFrameTimeOut[%d]",
        (int)m_dwMaxMqttConnection.load(), (int)m_dwMqttFrameBudgetMB.load(), (int)m_dwMqttFrameTimeOut.load());
    return TRUE;
}

// ---------------------------------------------------------------------------
// last error

void CCoreGlobalCtrlBase::SetLastError(DWORD dwError)
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_LAST_ERROR].load();
    if (lIndex != QMT_INVALID_TLS) {
        QMT_ThreadTls_SetValue(lIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(dwError)));
    } else {
        m_dwGlobalError[CORE_TLS_LAST_ERROR].store(dwError);
    }
}

DWORD CCoreGlobalCtrlBase::GetLastError()
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_LAST_ERROR].load();
    if (lIndex != QMT_INVALID_TLS) {
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(QMT_ThreadTls_GetValue(lIndex)));
    }
    return m_dwGlobalError[CORE_TLS_LAST_ERROR].load();
}

void CCoreGlobalCtrlBase::SetLastErrorEx(DWORD dwFirst, DWORD dwSecond)
{
    const DWORD dwValues[2] = {dwFirst, dwSecond};
    for (int i = 0; i < 2; i++) {
        QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_SPARE_1 + i].load();
        if (lIndex != QMT_INVALID_TLS) {
            QMT_ThreadTls_SetValue(lIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(dwValues[i])));
        } else {
            m_dwGlobalError[CORE_TLS_SPARE_1 + i].store(dwValues[i]);
        }
    }
}

void CCoreGlobalCtrlBase::GetLastErrorEx(DWORD* pFirst, DWORD* pSecond)
{
    DWORD* pOut[2] = {pFirst, pSecond};
    for (int i = 0; i < 2; i++) {
        if (pOut[i] == nullptr) continue;
        *pOut[i] = 0;
        QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_SPARE_1 + i].load();
        if (lIndex != QMT_INVALID_TLS) {
            *pOut[i] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(QMT_ThreadTls_GetValue(lIndex)));
        } else {
            *pOut[i] = m_dwGlobalError[CORE_TLS_SPARE_1 + i].load();
        }
    }
}

// ---------------------------------------------------------------------------
// configuration

BOOL CCoreGlobalCtrlBase::SetInitConfig(DWORD dwType, const void* pInBuff)
{
    if (m_bInitialised.load()) return FALSE;
    switch (dwType) {
    case ENUM_COREBASE_INIT_CFG_ABILITY: {
        if (pInBuff == nullptr) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_ABILITY, pThreadPoolParam == NULL");
            return FALSE;
        }
        CORE_ABILITY_CFG struCfg;
        memcpy(&struCfg, pInBuff, sizeof(struCfg));
        const DWORD dwMax = struCfg.dwMaxMqttConnection;
        m_dwMaxMqttConnection.store(dwMax == 0 ? COREBASE_DEFAULT_MAX_MQTT_CONNECTION : dwMax);
        m_dwMqttFrameBudgetMB.store(struCfg.dwMqttFrameBudgetMB);
        m_dwMqttFrameTimeOut.store(struCfg.dwMqttFrameTimeOut);
        return TRUE;
    }
    case ENUM_COREBASE_INIT_CFG_MEMPOOL: {
        if (pInBuff == nullptr) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, pThreadPoolParam == NULL");
            return FALSE;
        }
        CORE_MEMPOOL_CFG struCfg;
        memcpy(&struCfg, pInBuff, sizeof(struCfg));
        if (struCfg.bNoMemPool != 0 && struCfg.bNoMemPool != 1) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, Invalid bNoMemPool[%d]",
                (int)struCfg.bNoMemPool);
            return FALSE;
        }
        m_struMemPoolCfg = struCfg;
        m_bNoMemPool.store(struCfg.bNoMemPool);
        return TRUE;
    }
    case ENUM_COREBASE_INIT_CFG_THREADPOOL: {
        if (pInBuff == nullptr) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_THREADPOOL, pThreadPoolParam == NULL");
            return FALSE;
        }
        CORE_THREADPOOL_CFG struCfg;
        memcpy(&struCfg, pInBuff, sizeof(struCfg));
        const DWORD dwCounts[5] = {struCfg.dwDefaultCount, struCfg.dwMsgCBCount, struCfg.dwServerLinkCount,
                                   struCfg.dwTimerProxyCount, struCfg.dwAsyncIOCount};
        const DWORD dwKinds[5] = {ENUM_COREBASE_THREADPOOL_DEFAULT, ENUM_COREBASE_THREADPOOL_MSGCB,
                                  ENUM_COREBASE_THREADPOOL_SERVERLINK, ENUM_COREBASE_THREADPOOL_TIMERPROXY,
                                  ENUM_COREBASE_THREADPOOL_ASYNCIO};
        m_csConfig.lock();
        for (int i = 0; i < 5; i++) {
            if (dwCounts[i] != 0) m_struThreadPool[dwKinds[i]].dwMaxCount = dwCounts[i];
        }
        m_csConfig.unlock();
        return TRUE;
    }
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetInitConfig, Invalid enumType[%d]", (int)dwType);
        return FALSE;
    }
}

BOOL CCoreGlobalCtrlBase::SetSDKLocalCfg(DWORD dwType, const void* pInBuff)
{
    if (pInBuff == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, pInBuff == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE:
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: {
        BOOL bUdp = dwType == ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE;
        CORE_PORT_RANGE struRange;
        memcpy(&struRange, pInBuff, sizeof(struRange));
        if (struRange.wMinPort > struRange.wMaxPort || (struRange.wMinPort == 0 && struRange.wMaxPort != 0)) {
            CoreBase_SetLastError(CORE_ERR_PARAM);
            return FALSE;
        }
        if (bUdp) {
            SetUdpPortRange(struRange.wMinPort, struRange.wMaxPort);
        } else {
            SetTcpPortRange(struRange.wMinPort, struRange.wMaxPort);
        }
        if (struRange.wMinPort == 0 && struRange.wMaxPort == 0) {
            if (bUdp) {
                m_bUdpRangeSet.store(0);
                CleanupUdpPortPool();
            } else {
                m_bTcpRangeSet.store(0);
                CleanupTcpPortPool();
            }
            return TRUE;
        }
        if ((bUdp ? CreateUdpPortPool() : CreateTcpPortPool()) != 0) {
            LogModule_Print(LOG_LEVEL_DBG, bUdp ? "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateUdpPortPool failed"
                                                : "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateTcpPortPool failed");
            return FALSE;
        }
        (bUdp ? m_bUdpRangeSet : m_bTcpRangeSet).store(1);
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_PROXY:
        m_csConfig.lock();
        memcpy(&m_struProxy, pInBuff, sizeof(m_struProxy));
        m_csConfig.unlock();
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK: {
        CORE_LOG_CALLBACK_CFG struCfg;
        memcpy(&struCfg, pInBuff, sizeof(struCfg));
        m_csConfig.lock();
        m_struLogCallBack.wMaxLogFileReserved = struCfg.wMaxLogFileReserved;
        m_struLogCallBack.byLogCallbackLevel = struCfg.byLogCallbackLevel;
        m_struLogCallBack.fnLogCallBack = struCfg.fnLogCallBack;
        m_struLogCallBack.pUserData = struCfg.pUserData;
        m_csConfig.unlock();
        m_wLogFileReserve.store(struCfg.wMaxLogFileReserved);
        return CoreBase_SetLogCallBack(struCfg.byLogCallbackLevel,
                                       reinterpret_cast<COREBASE_LOG_CALLBACK>(struCfg.fnLogCallBack),
                                       struCfg.pUserData);
    }
    case ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT: {
        CORE_CHAR_CONVERT_CFG struCfg;
        memcpy(&struCfg, pInBuff, sizeof(struCfg));
        m_fnCharConvert.store(struCfg.fnConvert);
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY: {
        if (!SSLLibLock()) return FALSE;
        memcpy(&m_struSSLVerify, pInBuff, sizeof(m_struSSLVerify));
        m_struSSLVerify.szCADir[sizeof(m_struSSLVerify.szCADir) - 1] = '\0';
        size_t nLen = strlen(m_struSSLVerify.szCADir);
        // The SSL layer joins file names to the directory, so it must end in a separator.
        if (nLen > 0 && nLen <= 254 && m_struSSLVerify.szCADir[nLen - 1] != '/' &&
            m_struSSLVerify.szCADir[nLen - 1] != '\\') {
            m_struSSLVerify.szCADir[nLen] = '/';
            m_struSSLVerify.szCADir[nLen + 1] = '\0';
        }
        BOOL bRet = CSSLTrans::SSLTrans_CXT_RefreshCA();
        SSLLibUnlock();
        return bRet;
    }
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX: {
        DWORD dwSwitch;
        memcpy(&dwSwitch, pInBuff, sizeof(dwSwitch));
        if (dwSwitch != 0) {
            if (!CreatPortMultiList()) {
                LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreatPortMultiList failed");
                return FALSE;
            }
        } else if (!DestroyPortMultiList()) {
            LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, DestroyPortMultiList failed");
            return FALSE;
        }
        m_bUsePortMulti.store(dwSwitch);
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH: {
        DWORD dwSwitch;
        memcpy(&dwSwitch, pInBuff, sizeof(dwSwitch));
        m_dwModeSwitch.store(dwSwitch);
        return TRUE;
    }
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
}

BOOL CCoreGlobalCtrlBase::GetSDKLocalCfg(DWORD dwType, void* pOutBuff)
{
    if (pOutBuff == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE:
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: {
        CORE_PORT_RANGE struRange;
        if (dwType == ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE) {
            GetTcpPortRange(&struRange.wMinPort, &struRange.wMaxPort);
        } else {
            GetUdpPortRange(&struRange.wMinPort, &struRange.wMaxPort);
        }
        memcpy(pOutBuff, &struRange, sizeof(struRange));
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_RESERVED_8: return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT: {
        CORE_CHAR_CONVERT_CFG struCfg = {m_fnCharConvert.load()};
        memcpy(pOutBuff, &struCfg, sizeof(struCfg));
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_PROXY:
        m_csConfig.lock();
        memcpy(pOutBuff, &m_struProxy, sizeof(m_struProxy));
        m_csConfig.unlock();
        return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY: {
        // Written under the OpenSSL lock; the SSL layer already holds it (it is recursive)
        // when it reads the record, other readers take it here.
        BOOL bLocked = SSLLibLock();
        memcpy(pOutBuff, &m_struSSLVerify, sizeof(m_struSSLVerify));
        if (bLocked) SSLLibUnlock();
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX: {
        DWORD dwValue = m_bUsePortMulti.load();
        memcpy(pOutBuff, &dwValue, sizeof(dwValue));
        return TRUE;
    }
    case ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH: {
        DWORD dwValue = m_dwModeSwitch.load();
        memcpy(pOutBuff, &dwValue, sizeof(dwValue));
        return TRUE;
    }
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
}

CORE_THREADPOOL_PARAM* CCoreGlobalCtrlBase::GetThreadPoolParam(CORE_THREADPOOL_PARAM* pOut, int32_t iKind)
{
    if (pOut == nullptr) return pOut;
    if (iKind < 0 || iKind >= COREBASE_THREADPOOL_KIND_COUNT) {
        Utils_Assert();
        memset(pOut, 0, sizeof(*pOut));
        return pOut;
    }
    m_csConfig.lock();
    *pOut = m_struThreadPool[iKind];
    m_csConfig.unlock();
    return pOut;
}

CORE_ABILITY_CFG* CCoreGlobalCtrlBase::GetAbility(CORE_ABILITY_CFG* pOut)
{
    if (pOut == nullptr) return pOut;
    memset(pOut, 0, sizeof(*pOut));
    pOut->dwMaxMqttConnection = m_dwMaxMqttConnection.load();
    pOut->dwMqttFrameBudgetMB = m_dwMqttFrameBudgetMB.load();
    pOut->dwMqttFrameTimeOut = m_dwMqttFrameTimeOut.load();
    return pOut;
}

BOOL CCoreGlobalCtrlBase::SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond)
{
    if (m_dwModeSwitch.load() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetConnectTimeOut, NET_SDK_ERR_FUNCTION_INVALID");
        CoreBase_SetLastError(CORE_ERR_FUNCTION_INVALID);
        return FALSE;
    }
    if (dwTimeOut < COREBASE_MIN_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MIN_CONNECT_TIMEOUT;
    if (dwTimeOut > COREBASE_MAX_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MAX_CONNECT_TIMEOUT;
    m_dwConnectTimeOut.store(dwTimeOut);
    m_dwConnectSecond.store(dwSecond);
    return TRUE;
}

int32_t CCoreGlobalCtrlBase::GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond)
{
    if (pTimeOut != nullptr) *pTimeOut = m_dwConnectTimeOut.load();
    if (pSecond != nullptr) *pSecond = m_dwConnectSecond.load();
    return 0;
}

BOOL CCoreGlobalCtrlBase::SetRecvTimeOut(DWORD dwTimeOut)
{
    m_dwRecvTimeOut.store(dwTimeOut < COREBASE_MIN_RECV_TIMEOUT ? COREBASE_MIN_RECV_TIMEOUT : dwTimeOut);
    return TRUE;
}

DWORD CCoreGlobalCtrlBase::GetRecvTimeOut() { return m_dwRecvTimeOut.load(); }

BOOL CCoreGlobalCtrlBase::SetUseNagle(DWORD dwUse)
{
    m_bUseNagle.store(dwUse);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetUseNagle(DWORD* pOut)
{
    if (pOut == nullptr) return FALSE;
    *pOut = m_bUseNagle.load();
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::SetMemPoolParam(DWORD dwKind, const CORE_MEMPOOL_PARAM* pParam)
{
    if (!IsUseMemPool()) return TRUE;
    if (m_bCreateMemPoolSucc.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, m_bCreateMemPoolSucc is TRUE");
        return FALSE;
    }
    if (dwKind >= COREBASE_MEMPOOL_KIND_COUNT || pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, Invalid enumDefaultMemPool[%d]",
                        (int)dwKind);
        return FALSE;
    }
    m_csConfig.lock();
    CORE_MEMPOOL_PARAM& struEntry = m_struMemPoolParam[dwKind];
    if (pParam->dwMaxMemberSize > struEntry.dwMaxMemberSize) struEntry.dwMaxMemberSize = pParam->dwMaxMemberSize;
    if (pParam->dwOnceAllocCount > struEntry.dwOnceAllocCount) struEntry.dwOnceAllocCount = pParam->dwOnceAllocCount;
    if (pParam->dwMaxAllocCount > struEntry.dwMaxAllocCount) struEntry.dwMaxAllocCount = pParam->dwMaxAllocCount;
    m_csConfig.unlock();
    return TRUE;
}

CORE_MEMPOOL_PARAM CCoreGlobalCtrlBase::GetMemPoolParam(DWORD dwKind)
{
    CORE_MEMPOOL_PARAM struParam = {0, 0, 0, 0, 0};
    if (dwKind >= COREBASE_MEMPOOL_KIND_COUNT) return struParam;
    m_csConfig.lock();
    struParam = m_struMemPoolParam[dwKind];
    m_csConfig.unlock();
    return struParam;
}

void CCoreGlobalCtrlBase::SetTcpPortRange(WORD wMin, WORD wMax)
{
    m_csConfig.lock();
    m_struTcpRange = {wMin, wMax};
    m_csConfig.unlock();
}

void CCoreGlobalCtrlBase::GetTcpPortRange(WORD* pMin, WORD* pMax)
{
    m_csConfig.lock();
    if (pMin != nullptr) *pMin = m_struTcpRange.wMinPort;
    if (pMax != nullptr) *pMax = m_struTcpRange.wMaxPort;
    m_csConfig.unlock();
}

void CCoreGlobalCtrlBase::SetUdpPortRange(WORD wMin, WORD wMax)
{
    m_csConfig.lock();
    m_struUdpRange = {wMin, wMax};
    m_csConfig.unlock();
}

void CCoreGlobalCtrlBase::GetUdpPortRange(WORD* pMin, WORD* pMax)
{
    m_csConfig.lock();
    if (pMin != nullptr) *pMin = m_struUdpRange.wMinPort;
    if (pMax != nullptr) *pMax = m_struUdpRange.wMaxPort;
    m_csConfig.unlock();
}

BOOL CCoreGlobalCtrlBase::GetProxyByID(int32_t iHandle, CORE_PROXY_PARAM* pOut)
{
    if (iHandle < 0 || iHandle >= COREBASE_PROXY_COUNT || pOut == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetProxyByID, Invalid iHandle[%d]", iHandle);
        return FALSE;
    }
    m_csConfig.lock();
    memcpy(pOut, &m_struProxy.struProxy[iHandle], sizeof(*pOut));
    m_csConfig.unlock();
    return TRUE;
}

CORE_CHAR_CONVERT_FN CCoreGlobalCtrlBase::GetCharConvertFunc() { return m_fnCharConvert.load(); }

WORD CCoreGlobalCtrlBase::GetLogFileReserve() { return m_wLogFileReserve.load(); }

DWORD CCoreGlobalCtrlBase::IsUseMemPool() { return m_bNoMemPool.load() ? 0 : 1; }

DWORD CCoreGlobalCtrlBase::IsUseAsyncIO() { return m_bUseAsyncIO.load(); }

DWORD CCoreGlobalCtrlBase::GetModeSwitch() { return m_dwModeSwitch.load(); }

void CCoreGlobalCtrlBase::SetAsyncIO(DWORD dwUse) { m_bUseAsyncIO.store(dwUse); }

const char* CCoreGlobalCtrlBase::GetCipherList() { return g_szCoreCipherList; }

// ---------------------------------------------------------------------------
// objects created on first use

CMemoryMgr* CCoreGlobalCtrlBase::GetMemoryMgr() { return GetCoreGlobalCtrl()->GetMemoryMgrObj(); }

CTimerProxyMgr* CCoreGlobalCtrlBase::GetTimerProxyMgr() { return GetCoreGlobalCtrl()->GetTimerProxyMgrObj(); }

CAsyncManager* CCoreGlobalCtrlBase::GetAsyncLinkMgr() { return GetCoreGlobalCtrl()->CreateAsyncLinkMgr(); }

CZlibAPI* CCoreGlobalCtrlBase::GetZlibAPIEx() { return GetCoreGlobalCtrl()->GetZlibAPI(); }

COpenSSLAPI* CCoreGlobalCtrlBase::GetOpenSSLAPI()
{
    // The table is process-wide; making the shared object does not bind OpenSSL.
    GetCoreGlobalCtrl()->GetSSLTrans();
    return CSSLTrans::GetOpenSSLAPI();
}

CMemoryMgr* CCoreGlobalCtrlBase::GetMemoryMgrObj()
{
    if (!IsUseMemPool()) return nullptr;
    return CreateOnce(
        this, m_pMemoryMgr, [] { return true; },
        [] { return KeepIfReady(NewOrNull<CMemoryMgr>(), &CMemoryMgr::Init); });
}

CTimerProxyMgr* CCoreGlobalCtrlBase::GetTimerProxyMgrObj()
{
    return CreateOnce(
        this, m_pTimerProxyMgr, [] { return true; },
        [] {
            return KeepIfReady(NewOrNull<CTimerProxyMgr>(CORE_TIMER_PROXY_MEMBERS), &CTimerProxyMgr::CheckResource);
        });
}

CMsgCallBackBase* CCoreGlobalCtrlBase::GetMsgCallBackBase()
{
    if (CMsgCallBackBase* p = m_pMsgCallBack.load()) return p;
    CMsgCallBackBase* p = NewOrNull<CMsgCallBackBase>();
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMsgCallBackBase, New CMsgCallBackBase Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    if (!p->CheckResource()) {
        delete p;
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMsgCallBackBase, CMsgCallBackBase Failed");
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return nullptr;
    }
    // Made without the control's lock: of two threads that both made one, the first
    // to publish wins and the other deletes its own.
    CMsgCallBackBase* pExpected = nullptr;
    if (!m_pMsgCallBack.compare_exchange_strong(pExpected, p)) {
        delete p;
        return pExpected;
    }
    return p;
}

CZlibAPI* CCoreGlobalCtrlBase::GetZlibAPI()
{
    bool bMade = false;
    CZlibAPI* p = CreateOnce(
        this, m_pZlibAPI, [] { return true; },
        [&bMade] {
            bMade = true;
            CZlibAPI* pNew = NewOrNull<CZlibAPI>();
            if (pNew == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetZlibAPI, new CZlibAPI Failed");
            } else if (!pNew->LoadZlib()) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetZlibAPI, LoadZlib Failed");
            }
            return pNew;
        });
    // A library missing when the table was made is looked for again, quietly.
    if (p != nullptr && !bMade && !p->IsLoaded()) p->LoadZlibQuiet();
    return p;
}

// The managers and shared objects below belong to the link, crypto and reliable-UDP
// subsystems. Those whose module is not there yet fail as a failed allocation does:
// the failure is logged and the getter returns NULL.

CAsyncManager* CCoreGlobalCtrlBase::CreateAsyncLinkMgr()
{
    // Its worker threads are made only while the core's resources exist.
    return CreateOnce(
        this, m_pAsyncMgr, [this] { return ResourcesUp() != FALSE; },
        [] {
            CAsyncManager* p = NewOrNull<CAsyncManager>();
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateAsyncLinkMgr, New CAsyncManager Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            // On a failed check the manager has logged its failure and set 41.
            return KeepIfReady(p, &CAsyncManager::CheckResource);
        });
}

CServerLinkMgr* CCoreGlobalCtrlBase::GetServerLinkMgr() { return CreateServerLinkMgr(); }

CServerLinkMgr* CCoreGlobalCtrlBase::CreateServerLinkMgr()
{
    return CreateOnce(
        this, m_pServerLinkMgr, [this] { return IsInitialised() != FALSE; },
        [this] {
            CORE_THREADPOOL_PARAM struParam;
            GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_SERVERLINK);
            // Kept even when its pool is missing: it then refuses every creation (41).
            CServerLinkMgr* p = NewOrNull<CServerLinkMgr>(struParam.dwMaxCount, struParam.dwStackSize);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateServerLinkMgr, New CServerLinkMgr Failed");
            }
            return p;
        });
}

CSecureLinkListenMgr* CCoreGlobalCtrlBase::GetSecureLinkServerMgr()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSecureLinkServerMgr, New CSecureLinkListenMgr Failed");
    return nullptr;
}

CSecureServerLinkMgr* CCoreGlobalCtrlBase::GetSecureLinkMgr()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSecureLinkMgr, New CSecureServerLinkMgr Failed");
    return nullptr;
}

CQZUDPLinkMgr* CCoreGlobalCtrlBase::GetQZUDPLinkMgr()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetQZUDPLinkMgr, New CQZUDPLinkMgr Failed");
    return nullptr;
}

CMqttListenMgr* CCoreGlobalCtrlBase::GetMqttListenMgr()
{
    return CreateOnce(
        this, m_pMqttListenMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CMqttListenMgr* p =
                KeepIfReady(NewOrNull<CMqttListenMgr>(MQTT_LISTEN_MGR_MEMBERS), &CMqttListenMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMqttListenMgr, New CMqttListenMgr Failed");
            }
            return p;
        });
}

CMqttServerMgr* CCoreGlobalCtrlBase::GetMqttServerMgr()
{
    return CreateOnce(
        this, m_pMqttServerMgr, [this] { return IsInitialised() != FALSE; },
        [this] {
            CORE_ABILITY_CFG struAbility;
            GetAbility(&struAbility);
            CMqttServerMgr* p =
                KeepIfReady(NewOrNull<CMqttServerMgr>(struAbility.dwMaxMqttConnection), &CMqttServerMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMqttServerMgr, New CMqttServerMgr Failed");
            }
            return p;
        });
}

CTimeConsumingMgr* CCoreGlobalCtrlBase::GetTimeConsumingMgr()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetTimeConsumingMgr, New CTimeConsumingMgr Failed");
    return nullptr;
}

CPortPoolMgr* CCoreGlobalCtrlBase::GetPortPoolMgr()
{
    return CreateOnce(
        this, m_pPortPoolMgr, [this] { return ResourcesUp() != FALSE; },
        [] {
            CPortPoolMgr* p = KeepIfReady(NewOrNull<CPortPoolMgr>(), &CPortPoolMgr::Init);
            if (p == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return p;
        });
}

CSSLTrans* CCoreGlobalCtrlBase::GetSSLTrans()
{
    return CreateOnce(
        this, m_pSSLTrans, [this] { return ResourcesUp() != FALSE; },
        [] {
            // A plain client object: no context is set up and no library loaded here.
            CSSLTrans* p = NewOrNull<CSSLTrans>(0, 0);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSSLTrans, new CSSLTrans Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

CZelkTrans* CCoreGlobalCtrlBase::GetZelkTrans()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetZelkTrans, new CZelkTrans Failed");
    return nullptr;
}

CRSAKey* CCoreGlobalCtrlBase::GetRSAEncrypt()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetRSAEncrypt, new CRSAKey Failed");
    return nullptr;
}

CECDHKey* CCoreGlobalCtrlBase::GetECDHEncrypt()
{
    LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetECDHEncrypt, new CECDHKey Failed");
    return nullptr;
}

// ---------------------------------------------------------------------------
// log service, performance, registries

CLogService* CCoreGlobalCtrlBase::GetLogService() { return m_pLogService.load(); }

CPerformanceBase* CCoreGlobalCtrlBase::GetPerformance() { return m_pPerformance.load(); }

int32_t CCoreGlobalCtrlBase::RegisterIn(void** pTable, QMT_MUTEX_T* pMutex, void* p)
{
    if (p == nullptr || !LockOne(pMutex)) return -1;
    int32_t iFree = -1;
    for (int32_t i = 0; i < COREBASE_REGISTRY_SIZE; i++) {
        if (pTable[i] == p) {
            UnlockOne(pMutex);
            Utils_Assert();
            return -1;
        }
        if (iFree < 0 && pTable[i] == nullptr) iFree = i;
    }
    if (iFree >= 0) pTable[iFree] = p;
    UnlockOne(pMutex);
    return iFree;
}

void CCoreGlobalCtrlBase::UnregisterIn(void** pTable, QMT_MUTEX_T* pMutex, void* p)
{
    if (p == nullptr || !LockOne(pMutex)) return;
    for (int32_t i = 0; i < COREBASE_REGISTRY_SIZE; i++) {
        if (pTable[i] == p) pTable[i] = nullptr;
    }
    UnlockOne(pMutex);
}

int32_t CCoreGlobalCtrlBase::RegisterLogService(CLogService* pService)
{
    return RegisterIn(m_pLogRegistry, &m_csLogRegistry, pService);
}

void CCoreGlobalCtrlBase::UnregisterLogService(CLogService* pService)
{
    UnregisterIn(m_pLogRegistry, &m_csLogRegistry, pService);
}

int32_t CCoreGlobalCtrlBase::RegisterPerformance(CPerformanceBase* pPerformance)
{
    return RegisterIn(m_pPerfRegistry, &m_csPerfRegistry, pPerformance);
}

void CCoreGlobalCtrlBase::UnregisterPerformance(CPerformanceBase* pPerformance)
{
    UnregisterIn(m_pPerfRegistry, &m_csPerfRegistry, pPerformance);
}

void CCoreGlobalCtrlBase::SetExtPrintFunc(LOG_EXTERNAL_PRINT fnPrint) { m_fnExtPrint.store(fnPrint); }

LOG_EXTERNAL_PRINT CCoreGlobalCtrlBase::GetExtPrintFunc() { return m_fnExtPrint.load(); }

void CCoreGlobalCtrlBase::IncPrivateCount() { m_dwPrivateCount.fetch_add(1); }

void CCoreGlobalCtrlBase::DecPrivateCount() { m_dwPrivateCount.fetch_sub(1); }

DWORD CCoreGlobalCtrlBase::GetPrivateCount() { return m_dwPrivateCount.load(); }

// ---------------------------------------------------------------------------
// library locks

BOOL CCoreGlobalCtrlBase::LockOne(QMT_MUTEX_T* pMutex)
{
    // Before the locks exist (and after they are gone) nobody may block on them.
    if (!m_bLocksCreated.load()) return FALSE;
    return QMT_MutexLock(pMutex) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::UnlockOne(QMT_MUTEX_T* pMutex)
{
    if (!m_bLocksCreated.load()) return FALSE;
    return QMT_MutexUnlock(pMutex) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::SSLLibLock() { return LockOne(&m_csSSLLib); }
BOOL CCoreGlobalCtrlBase::SSLLibUnlock() { return UnlockOne(&m_csSSLLib); }
BOOL CCoreGlobalCtrlBase::LibiconvLibLock() { return LockOne(&m_csLibiconv); }
BOOL CCoreGlobalCtrlBase::LibiconvLibUnlock() { return UnlockOne(&m_csLibiconv); }
BOOL CCoreGlobalCtrlBase::ZelkLibLock() { return LockOne(&m_csZelkLib); }
BOOL CCoreGlobalCtrlBase::ZelkLibUnlock() { return UnlockOne(&m_csZelkLib); }
BOOL CCoreGlobalCtrlBase::ZlibLibLock() { return LockOne(&m_csZlibLib); }
BOOL CCoreGlobalCtrlBase::ZlibLibUnlock() { return UnlockOne(&m_csZlibLib); }

// ---------------------------------------------------------------------------
// libraries

void* CCoreGlobalCtrlBase::LoadLib(DWORD dwSlot) { return m_struLibLoader.LoadLib((int32_t)dwSlot); }

void* CCoreGlobalCtrlBase::LoadLibQuiet(DWORD dwSlot) { return m_struLibLoader.LoadLibQuiet((int32_t)dwSlot); }

BOOL CCoreGlobalCtrlBase::SetDllLoadPath(DWORD dwSlot, const char* pPath)
{
    return m_struLibLoader.SetDllLoadPath((int32_t)dwSlot, pPath);
}

BOOL CCoreGlobalCtrlBase::SetDllLoadDir(DWORD dwSlot, const char* pDir)
{
    return m_struLibLoader.SetDllLoadDir((int32_t)dwSlot, pDir);
}

// ---------------------------------------------------------------------------
// local addresses (the tables are read and written under the local-address lock)

int32_t CCoreGlobalCtrlBase::UpdateLocalIP() { return m_struLocalAddr.Update(); }

int32_t CCoreGlobalCtrlBase::RefreshLocalIP()
{
    if (!m_struLocalAddr.RefreshDue()) return 0;
    if (!LockOne(&m_csLocalAddr)) return -1;
    int32_t iRet = UpdateLocalIP();
    UnlockOne(&m_csLocalAddr);
    return iRet == 0 ? 0 : -1;
}

BOOL CCoreGlobalCtrlBase::SelectLocalIP(const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (!LockOne(&m_csLocalAddr)) return FALSE;
    BOOL bRet = m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6);
    UnlockOne(&m_csLocalAddr);
    return bRet;
}

int32_t CCoreGlobalCtrlBase::SetValidIP(DWORD dwIndex, BOOL bUse)
{
    if (!LockOne(&m_csLocalAddr)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    int32_t iRet = m_struLocalAddr.SetValid(dwIndex, bUse, FALSE);
    UnlockOne(&m_csLocalAddr);
    return iRet;
}

int32_t CCoreGlobalCtrlBase::SetValidIPv6(DWORD dwIndex, BOOL bUse)
{
    if (!LockOne(&m_csLocalAddr)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    int32_t iRet = m_struLocalAddr.SetValid(dwIndex, bUse, TRUE);
    UnlockOne(&m_csLocalAddr);
    return iRet;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPAddr(DWORD* pAddr)
{
    if (pAddr == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    *pAddr = m_struLocalAddr.SelectedAddr();
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIP(char* pIP)
{
    if (pIP == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.SelectedIP(pIP);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv6(BYTE* pIPv6)
{
    if (pIPv6 == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.SelectedIPv6(pIPv6);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

BOOL CCoreGlobalCtrlBase::GetLocalMac(BYTE* pMac, const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (pMac == nullptr || !LockOne(&m_csLocalAddr)) return FALSE;
    if (!m_struLocalAddr.IsUseValidIP() && !m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6)) {
        RefreshLocalIP();
        m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6);
    }
    m_struLocalAddr.SelectedMac(pMac, bIPv6);
    UnlockOne(&m_csLocalAddr);
    return TRUE;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv4List(char* pOut, DWORD* pCount, DWORD* pUse)
{
    if (pOut == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.IPv4List(pOut, pCount, pUse);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse)
{
    if (pOut == nullptr || pCount == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.IPv6List(pOut, pCount, pUse);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

DWORD CCoreGlobalCtrlBase::IsUseValidIP() { return m_struLocalAddr.IsUseValidIP(); }

// ---------------------------------------------------------------------------
// log tags

BOOL CCoreGlobalCtrlBase::AddLogTag(DWORD dwTag)
{
    if (dwTag == 0 || !LockOne(&m_csLogTag)) return FALSE;
    BOOL bRet = FALSE;
    for (auto& tag : m_dwLogTag) {
        DWORD dwEntry = tag.load();
        if (dwEntry == dwTag) {
            bRet = TRUE;
            break;
        }
        if (dwEntry == 0) {
            tag.store(dwTag);
            m_dwLogTagCount.fetch_add(1);
            bRet = TRUE;
            break;
        }
    }
    UnlockOne(&m_csLogTag);
    return bRet;
}

BOOL CCoreGlobalCtrlBase::DelLogTag(DWORD dwTag)
{
    if (dwTag == 0 || !LockOne(&m_csLogTag)) return FALSE;
    for (auto& tag : m_dwLogTag) {
        if (tag.load() == dwTag) {
            tag.store(0);
            m_dwLogTagCount.fetch_sub(1);
        }
    }
    UnlockOne(&m_csLogTag);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ClearLogTag()
{
    if (!LockOne(&m_csLogTag)) return FALSE;
    for (auto& tag : m_dwLogTag) tag.store(0);
    m_dwLogTagCount.store(0);
    UnlockOne(&m_csLogTag);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::IsLogTag(DWORD dwTag)
{
    if (dwTag == 0 || m_dwLogTagCount.load() == 0) return FALSE;
    for (auto& tag : m_dwLogTag) {
        if (tag.load() == dwTag) return TRUE;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// memory pools

BOOL CCoreGlobalCtrlBase::CreateGlobalMemoryPool()
{
    CMemoryMgr* pMgr = GetMemoryMgrObj();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateGlobalMemoryPool, GetMemoryMgr Failed");
        return FALSE;
    }
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    for (DWORD k = COREBASE_MEMPOOL_MEMBER_PRIVATE; k <= COREBASE_MEMPOOL_LINK; k++) dwOrder[dwCount++] = k;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    for (DWORD i = 0; i < dwCount; i++) {
        DWORD dwKind = dwOrder[i];
        CORE_MEMPOOL_PARAM struParam = GetMemPoolParam(dwKind);
        // The classes placed in a kind may be larger than the table says.
        struParam.dwMaxMemberSize = MemPool_KindMemberSize((int32_t)dwKind, struParam.dwMaxMemberSize);
        // A kind whose unit nobody has sized yet gets no pool; its users take the heap.
        if (struParam.dwMaxMemberSize == 0) continue;
        m_iMemPoolIndex[dwKind].store(pMgr->CreateMemoryPool(&struParam));
    }
    m_bCreateMemPoolSucc.store(1);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseGlobalMemoryPool()
{
    CMemoryMgr* pMgr = m_pMemoryMgr.load();
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    for (int32_t k = COREBASE_MEMPOOL_LINK; k >= COREBASE_MEMPOOL_MEMBER_PRIVATE; k--) dwOrder[dwCount++] = (DWORD)k;
    for (DWORD i = 0; i < dwCount; i++) {
        int32_t iIndex = m_iMemPoolIndex[dwOrder[i]].exchange(-1);
        if (iIndex >= 0 && pMgr != nullptr) pMgr->ReleaseMemoryPool((DWORD)iIndex);
    }
    m_bCreateMemPoolSucc.store(0);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseAllIdleMemPool(BOOL bTimer)
{
    CMemoryMgr* pMgr = GetMemoryMgrObj();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CCoreGlobalCtrlBase::ReleaseAllIdleMemPool, GetMemoryMgr Failed",
                        (unsigned)(uintptr_t)this);
        return FALSE;
    }
    pMgr->ReleaseAllIdleMemoryPool(bTimer);
    return TRUE;
}

int32_t CCoreGlobalCtrlBase::GetMemPoolIndex(DWORD dwKind)
{
    if (!IsUseMemPool()) return -1;
    if (dwKind <= COREBASE_MEMPOOL_LINK ||
        (dwKind >= COREBASE_MEMPOOL_SIZE_CLASS_FIRST && dwKind <= COREBASE_MEMPOOL_SIZE_CLASS_LAST)) {
        return m_iMemPoolIndex[dwKind].load();
    }
    return -1;
}

int32_t CCoreGlobalCtrlBase::GetObjectPrivateMemPoolIndex()
{
    return m_iMemPoolIndex[COREBASE_MEMPOOL_OBJECT_PRIVATE].load();
}

int32_t CCoreGlobalCtrlBase::GetMemberPrivateMemPoolIndex()
{
    return m_iMemPoolIndex[COREBASE_MEMPOOL_MEMBER_PRIVATE].load();
}

int32_t CCoreGlobalCtrlBase::GetLinkMemPoolIndex() { return m_iMemPoolIndex[COREBASE_MEMPOOL_LINK].load(); }

BOOL CCoreGlobalCtrlBase::IsMemPoolCreated() { return m_bCreateMemPoolSucc.load() ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// local ports (the rings of local configuration types 0 and 1) and port
// multiplexing (the lists of type 21)

WORD CCoreGlobalCtrlBase::GetTcpPort(WORD wFamily) { return m_struTcpPortPool.GetPort(wFamily); }

WORD CCoreGlobalCtrlBase::GetUdpPort(WORD wFamily) { return m_struUdpPortPool.GetPort(wFamily); }

BOOL CCoreGlobalCtrlBase::ReleasePort(BOOL bUdp, WORD wPort)
{
    return bUdp ? ReleaseUdpPort(wPort) : ReleaseTcpPort(wPort);
}

BOOL CCoreGlobalCtrlBase::ReleaseTcpPort(WORD wPort)
{
    m_struTcpPortPool.ReleasePort(wPort);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseUdpPort(WORD wPort)
{
    m_struUdpPortPool.ReleasePort(wPort);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::IsTcpPortRangeSet() { return m_bTcpRangeSet.load() ? TRUE : FALSE; }
BOOL CCoreGlobalCtrlBase::IsUdpPortRangeSet() { return m_bUdpRangeSet.load() ? TRUE : FALSE; }

int32_t CCoreGlobalCtrlBase::CreateTcpPortPool()
{
    WORD wMin = 0, wMax = 0;
    GetTcpPortRange(&wMin, &wMax);
    // Port 0 is no port: a range that holds it would hand out "none".
    if (wMin == 0 || wMax == 0) return -1;
    return m_struTcpPortPool.CreatePortPool(wMin, wMax);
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
    return m_struUdpPortPool.CreatePortPool(wMin, wMax);
}

void CCoreGlobalCtrlBase::CleanupTcpPortPool() { m_struTcpPortPool.Cleanup(); }
void CCoreGlobalCtrlBase::CleanupUdpPortPool() { m_struUdpPortPool.Cleanup(); }

DWORD CCoreGlobalCtrlBase::IsUsePortMulti() { return m_bUsePortMulti.load(); }

BOOL CCoreGlobalCtrlBase::CreatPortMultiList()
{
    // Without the locks of initialisation step 11 there is nothing to build on.
    if (!m_struPortMultiList[0].CreatList()) return FALSE;
    if (!m_struPortMultiList[1].CreatList()) {
        m_struPortMultiList[0].DeleteList();
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::DestroyPortMultiList()
{
    // FALSE only for a list without its lock, which holds nothing.
    BOOL bRet = TRUE;
    for (CPortMultiplexList& struList : m_struPortMultiList) {
        if (!struList.DeleteList()) bRet = FALSE;
    }
    return bRet;
}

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
    if (pRemoved != nullptr) *pRemoved = 0;
    PORT_MULTI_KEY struKey;
    if (!PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    DWORD dwRemoved = 0;
    BOOL bRet = PortMultiList(bUdp)->DeleteAddr(&struKey, wPort, &dwRemoved);
    if (pRemoved != nullptr) *pRemoved = dwRemoved;
    return bRet;
}

BOOL CCoreGlobalCtrlBase::FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort)
{
    PORT_MULTI_KEY struKey;
    if (pPort == nullptr || !PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return PortMultiList(bUdp)->GetMultiplexPort(&struKey, pPort);
}

DWORD CCoreGlobalCtrlBase::PortMultiTotalNum(BOOL bUdp) { return PortMultiList(bUdp)->PortMultiTotalNum(); }

BOOL CCoreGlobalCtrlBase::ReleasePortMultiList(BOOL bUdp) { return PortMultiList(bUdp)->DeleteList(); }

// ---------------------------------------------------------------------------
// timer thread

uint32_t CCoreGlobalCtrlBase::TimerThread(void* pParam)
{
    CCoreGlobalCtrlBase* pCtrl = static_cast<CCoreGlobalCtrlBase*>(pParam);
    DWORD dwTicks = 0;
    while (!pCtrl->m_bStopTimer.load()) {
        if (++dwTicks >= COREBASE_TIMER_RELEASE_TICKS) {
            pCtrl->ReleaseAllIdleMemPool(TRUE);
            dwTicks = 0;
        }
        QMT_Sleep(COREBASE_TIMER_TICK_MS);
    }
    LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::TimerThread, Last Log Print");
    return 0;
}

BOOL CCoreGlobalCtrlBase::IsTimerThreadRunning() { return m_hTimerThread.load() != QMT_INVALID_THREAD ? TRUE : FALSE; }

}  // namespace Kavrin

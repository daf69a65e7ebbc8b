// The core's global control: construction, defaults, initialisation and teardown of
// every resource in their fixed order, the parameter print and the timer thread.
// The other concerns of the control live in the files its header lists.
#include "CoreGlobalCtrlBase.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Performance.h"
#include "ZlibAPI.h"
#include "Module/Log/LogInternal.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"

namespace Kavrin {

// Number of the InitAllResource step that is made to fail. Steps are numbered from 1, so the
// initial 0 matches none of them and initialisation runs normally.
std::atomic<DWORD> CCoreGlobalCtrlBase::s_dwInitFailStep{0};

namespace {

// Runs the control's parameter print at the head of every new log file.
void CoreLogHeadCallBack(void* pUser)
{
    if (pUser != nullptr) static_cast<CCoreGlobalCtrlBase*>(pUser)->PrintParam();
}

// The log module's ports into the core.
void LogPortSetLastError(DWORD dwError) { CoreBase_SetLastError(dwError); }

// The tests run in order and stop at the first that fails: a table must exist, its library must be
// loaded, and only then is its version compared. GetZlibAPI may make the table, so this port can
// do more than read a flag.
BOOL LogPortCompressReady()
{
    CZlibAPI* pZlib = Ctrl()->GetZlibAPI();
    return pZlib != nullptr && pZlib->IsLoaded() && pZlib->CompareVersion() ? TRUE : FALSE;
}

BOOL LogPortIsLogTag(DWORD dwTag) { return Ctrl()->IsLogTag(dwTag); }

int32_t LogPortRegister(CLogService* pService) { return Ctrl()->RegisterLogService(pService); }

void LogPortUnregister(CLogService* pService) { Ctrl()->UnregisterLogService(pService); }

// Ctrl() returns an object of exactly this control class, so the virtual call ends in the
// IsUseLogConfigFile below, which logs a line and answers FALSE.
BOOL LogPortSwitchFile() { return Ctrl()->IsUseLogConfigFile(); }

// The entries are matched by position, so their order must follow the fields of LOG_MODULE_PORTS.
// The table has static storage, so the address given to LogModule_SetPorts stays valid for the
// whole run.
constexpr LOG_MODULE_PORTS s_struLogPorts = {LogPortSetLastError, LogPortCompressReady, LogPortIsLogTag,
                                             LogPortRegister,     LogPortUnregister,    LogPortSwitchFile};

// LogPortSetLastError passes the log module's codes on unchanged, so the two sets of numbers must
// be equal. A change on one side alone stops the build here.
static_assert(LOG_LAST_ERR_SUCCESS == CORE_ERR_SUCCESS && LOG_LAST_ERR_PARAM == CORE_ERR_PARAM &&
                  LOG_LAST_ERR_RESOURCE == CORE_ERR_RESOURCE && LOG_LAST_ERR_SWITCH_FILE == CORE_ERR_LOG_SWITCH_FILE,
              "the log module sets the system's codes");

// Name of a pool kind for PrintParam. An unknown kind gives an empty string rather than NULL,
// because the result goes straight into a %s.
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

}  // namespace

// The language makes the construction of this local static happen once, even when several threads
// arrive together. The constructor, and whatever it calls, must not come back through Ctrl(),
// since that would enter the same initialisation again.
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
    m_pMemoryMgr.store(nullptr);
    m_pTimerProxyMgr.store(nullptr);
    m_pTimeConsumingMgr.store(nullptr);
    m_pMsgCallBack.store(nullptr);
    m_pZlibAPI.store(nullptr);
    for (auto& p : m_pSlot) p.store(nullptr);
    m_pLogService.store(nullptr);
    m_pPerformance.store(nullptr);
    m_hTimerThread.store(QMT_INVALID_THREAD);
    m_bStopTimer.store(0);
    m_dwPrivateCount.store(0);
    // The port parts come before SetDefaultParam, which already calls the clean-up of both port
    // rings.
    CreatePortParts();
    LogModule_SetPorts(&s_struLogPorts);
    SetDefaultParam();
    // Before any initialisation a thread reads "not initialised"; a code set since
    // (a refused configuration, a failed Init) replaces it.
    SetLastError(CORE_ERR_NOINIT);
}

CCoreGlobalCtrlBase::~CCoreGlobalCtrlBase()
{
    delete m_pZlibAPI.exchange(nullptr);
    DestroyPortParts();
}

void CCoreGlobalCtrlBase::SetInitFailStep(DWORD dwStep) { s_dwInitFailStep.store(dwStep); }

// Lets a test fail a chosen step: InitAllResource asks this beside the real work, so a forced
// failure takes the same path as a genuine one.
BOOL CCoreGlobalCtrlBase::FailStep(DWORD dwStep) { return s_dwInitFailStep.load() == dwStep ? TRUE : FALSE; }

// ---------------------------------------------------------------------------
// defaults

void CCoreGlobalCtrlBase::DefaultLibPaths()
{
    // The whole loader is replaced by a new one, so library paths set earlier do not survive a
    // return to the defaults.
    m_struLibLoader = CDependLibLoader();
    // Slots without a default file name are left empty.
    for (int32_t i = BASE_DLL_SSLEASY; i < BASE_DLL_MAX; i++) {
        if (CDependLibLoader::GetDefaultFileName(i) != nullptr) m_struLibLoader.SetDefaultDllLoadPath(i);
    }
}

// Runs from the constructor and near the end of FiniAllResource. Both times the locks of
// CreateLocks do not exist, so nothing called here may depend on them.
void CCoreGlobalCtrlBase::SetDefaultParam()
{
    // Slots are destroyed by FiniAllResource before this runs; forgetting one here
    // only happens at construction, when none exists.
    m_struLastError.Reset();

    m_struLocalAddr.Reset();

    m_dwMaxMqttConnection.store(COREBASE_DEFAULT_MAX_MQTT_CONNECTION);
    m_dwMqttFrameBudgetMB.store(0);
    m_dwMqttFrameTimeOut.store(0);
    m_dwMqttOutputCapKB.store(0);
    memset(&m_struMemPoolCfg, 0, sizeof(m_struMemPoolCfg));
    m_bNoMemPool.store(0);
    for (DWORD i = 0; i < COREBASE_THREADPOOL_KIND_COUNT; i++) {
        m_struThreadPool[i] = Core_DefaultThreadPoolParam(i);
    }
    {
        // The lock covers the records that other threads copy as a whole, so none of them sees a
        // half-reset range or proxy table. It is released before the port rings are cleaned up.
        qmt::qmt_lock_guard lock(m_csConfig.native());
        m_struTcpRange = {0, 0};
        m_struUdpRange = {0, 0};
        memset(&m_struProxy, 0, sizeof(m_struProxy));
        memset(&m_struLogCallBack, 0, sizeof(m_struLogCallBack));
        memset(&m_struSSLVerify, 0, sizeof(m_struSSLVerify));
        for (DWORD i = 0; i < COREBASE_MEMPOOL_KIND_COUNT; i++) {
            m_struMemPoolParam[i] = Core_DefaultMemPoolParam(i);
        }
    }
    m_bTcpRangeSet.store(0);
    m_bUdpRangeSet.store(0);
    // The rings follow their ranges, which are back to 0/0.
    CleanupTcpPortPool();
    CleanupUdpPortPool();
    m_fnCharConvert.store(nullptr);
    m_wLogFileReserve.store(0);
    // Must follow the store to m_wLogFileReserve, because it sends that field's current value to
    // the log module.
    PushLogSettings();
    m_bUsePortMulti.store(0);
    m_dwModeSwitch.store(0);
    m_dwConnectTimeOut.store(COREBASE_DEFAULT_CONNECT_TIMEOUT);
    m_dwConnectSecond.store(COREBASE_DEFAULT_CONNECT_TIMEOUT_SECOND);
    m_dwRecvTimeOut.store(COREBASE_DEFAULT_RECV_TIMEOUT);
    m_bUseAsyncIO.store(1);
    m_bUseNagle.store(0);

    m_struLogRegistry.Clear();
    m_struPerfRegistry.Clear();
    m_struLogTags.Reset();
    LogModule_SetExternalPrint(nullptr);

    m_struMemPools.Reset();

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

void CCoreGlobalCtrlBase::PushLogSettings()
{
    // Zeroed first, so settings other than the file reserve reach the log module as 0.
    LOG_MODULE_SETTINGS struSettings = {};
    struSettings.wFileReserve = m_wLogFileReserve.load();
    LogModule_SetSettings(&struSettings);
}

BOOL CCoreGlobalCtrlBase::IsInitialised() { return m_bInitialised.load() ? TRUE : FALSE; }

BOOL CCoreGlobalCtrlBase::CreateLocks()
{
    // A second call without DestroyLocks in between is refused, since it would create the mutexes
    // again over live ones.
    if (m_bLocksCreated.load()) {
        Utils_Assert();
        return FALSE;
    }
    // The same eight mutexes are listed in DestroyLocks. A mutex added to one list must be added
    // to the other.
    QMT_MUTEX_T* pLocks[] = {&m_csLocalAddr,        &m_csSSLLib,  &m_csLibiconv, m_struLogRegistry.Mutex(),
                             m_struLogTags.Mutex(), &m_csZelkLib, &m_csZlibLib,  m_struPerfRegistry.Mutex()};
    for (size_t i = 0; i < sizeof(pLocks) / sizeof(pLocks[0]); i++) {
        // On a failure only the mutexes already made are destroyed, in reverse. If the third one
        // fails, i is 2 and the loop destroys entries 1 and 0. The flag stays 0, so a later
        // DestroyLocks does nothing.
        if (QMT_MutexCreate(pLocks[i], 0) != QMT_OK) {
            while (i > 0) QMT_MutexDestroy(pLocks[--i]);
            return FALSE;
        }
    }
    // Set only once every mutex exists: the registries and the log tags hold a pointer to this
    // flag, and ResourcesUp reads it.
    m_bLocksCreated.store(1);
    return TRUE;
}

void CCoreGlobalCtrlBase::DestroyLocks()
{
    // The exchange clears the flag before any mutex goes and turns a repeated call, or one after a
    // failed CreateLocks, into a no-op.
    if (!m_bLocksCreated.exchange(0)) return;
    QMT_MUTEX_T* pLocks[] = {&m_csLocalAddr,        &m_csSSLLib,  &m_csLibiconv, m_struLogRegistry.Mutex(),
                             m_struLogTags.Mutex(), &m_csZelkLib, &m_csZlibLib,  m_struPerfRegistry.Mutex()};
    for (QMT_MUTEX_T* pLock : pLocks) QMT_MutexDestroy(pLock);
}

// Brings the resources up in step order. From the locks step on, a failure is undone by
// FiniAllResource, which accepts a partly built state. That teardown also restores the defaults,
// so configuration set before a failed start must be set again before the next try.
BOOL CCoreGlobalCtrlBase::InitAllResource()
{
    // Returns without FiniAllResource, because that ends in QMT_Fini and the runtime has not been
    // started here.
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
    // Without memory pools the whole condition is skipped, so forcing this step to fail then has
    // no effect.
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
    // The head callback is set before the service is handed to the log module, so a log file
    // opened from then on can start with the parameter print.
    pLogService->SetHeadCallBack(CoreLogHeadCallBack, this);
    m_pLogService.store(pLogService);
    LogModule_SetService(pLogService);

    CPerformanceBase* pPerformance = FailStep(COREBASE_INIT_STEP_PERFORMANCE) ? nullptr : PerformanceCreate();
    if (pPerformance == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PerformanceCreate Failed");
        FiniAllResource();
        return FALSE;
    }
    m_pPerformance.store(pPerformance);

    // Unlike the other steps, the forced failure is passed into the call, so CreateSlots itself
    // handles it.
    if (!m_struLastError.CreateSlots(FailStep(COREBASE_INIT_STEP_TLS))) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, QMT_ThreadTls_Create Failed");
        FiniAllResource();
        return FALSE;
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
    // Step 10 counts only while asynchronous I/O is in use. With it switched off, no manager is
    // made here and initialisation goes on.
    if (IsUseAsyncIO() && (FailStep(COREBASE_INIT_STEP_ASYNC_IO) || CreateAsyncLinkMgr() == nullptr)) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, CreateAsyncLinkMgr Failed");
        FiniAllResource();
        return FALSE;
    }
    // The lists themselves are made when port multiplexing is switched on.
    if (FailStep(COREBASE_INIT_STEP_PORT_LISTS) || !CreatePortMultiLocks()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::InitAllResource, PortList CreateLock Failed");
        FiniAllResource();
        return FALSE;
    }
    // The thread's only work is to release idle pool memory, so it is not started when the pools
    // are off.
    if (m_hTimerThread.load() == QMT_INVALID_THREAD && IsUseMemPool()) {
        // Cleared before the thread starts, since a leftover 1 would make its loop end at once.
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
    // Checked after the refresh, whose result is ignored. Forcing this last step therefore
    // exercises a teardown with all the earlier steps done.
    if (FailStep(COREBASE_INIT_STEP_LOCAL_IP)) {
        FiniAllResource();
        return FALSE;
    }

    // Set last, so IsInitialised answers TRUE only after every step has succeeded.
    m_bInitialised.store(1);
    return TRUE;
}

// Undoes InitAllResource, whether it finished or stopped part way, and returns TRUE in every case.
// The order matters: the thread stops first, the objects go while locks, pools and runtime still
// exist, and the runtime ends last.
BOOL CCoreGlobalCtrlBase::FiniAllResource()
{
    if (QMT_HANDLE hThread = m_hTimerThread.load()) {
        m_bStopTimer.store(1);
        // The timer thread uses the memory pools and the log, so it must have ended before either
        // is torn down. The wait lasts about one 10 ms tick, plus a release already under way.
        QMT_Thread_Wait(hThread);
        m_bStopTimer.store(0);
        m_hTimerThread.store(QMT_INVALID_THREAD);
    }
    m_bInitialised.store(0);

    // Comes before DestroyLocks and the release of the pools, so the objects can still use both
    // while they are destroyed.
    DestroyCreatedObjects();

    m_struLastError.DestroySlots();

    DestroyPortMultiList();
    DestroyPortMultiLocks();
    DestroyLocks();
    ReleaseGlobalMemoryPool();
    if (CMemoryMgr* p = m_pMemoryMgr.exchange(nullptr)) delete p;
    // Still before QMT_Fini, because the reset takes the configuration lock, which belongs to that
    // runtime.
    SetDefaultParam();
    QMT_Fini();
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::PrintParam()
{
    // The pointer is read once into a local, so the test and the call use the same value.
    if (CLogService* pLog = m_pLogService.load()) pLog->PrintParam();
    // Only an existing table is asked: this runs on the log writer thread, which must
    // not wait for the control's lock.
    if (CZlibAPI* pZlib = m_pZlibAPI.load()) {
        pZlib->PrintZlibInfo(TRUE);
    } else {
        LogModule_PrintRaw("CoreBase: pZipAPI is NULL");
    }
    PrintSubsystems();
    LogModule_PrintRaw("CoreBase: MemInfo, UseMemPool[%d]", (int)IsUseMemPool());
    // A new pool kind must be added here to be printed, and in ThreadPoolKindName to be printed
    // with a name.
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
        "dwMqttFrameTimeOut[%d], dwMqttOutputCapKB[%d]",
        (int)m_dwMaxMqttConnection.load(), (int)m_dwMqttFrameBudgetMB.load(), (int)m_dwMqttFrameTimeOut.load(),
        (int)m_dwMqttOutputCapKB.load());
    return TRUE;
}

// ---------------------------------------------------------------------------
// timer thread

uint32_t CCoreGlobalCtrlBase::TimerThread(void* pParam)
{
    // Static, as a thread entry must be, so the control arrives as the parameter given to
    // QMT_Thread_Create.
    CCoreGlobalCtrlBase* pCtrl = static_cast<CCoreGlobalCtrlBase*>(pParam);
    DWORD dwTicks = 0;
    while (!pCtrl->m_bStopTimer.load()) {
        // Counts ticks so that the stop flag is read every 10 ms while the pools are visited far
        // less often: the 100th pass releases idle memory and restarts the count, which is about
        // once a second.
        if (++dwTicks >= COREBASE_TIMER_RELEASE_TICKS) {
            pCtrl->ReleaseAllIdleMemPool(TRUE);
            dwTicks = 0;
        }
        QMT_Sleep(COREBASE_TIMER_TICK_MS);
    }
    // FiniAllResource waits for this thread before destroying anything, so this line is still
    // printed with the control's objects in place.
    LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::TimerThread, Last Log Print");
    return 0;
}

// Tells whether a thread handle is held, which lasts from its creation in InitAllResource until
// FiniAllResource has waited for it. During that wait the answer is still TRUE.
BOOL CCoreGlobalCtrlBase::IsTimerThreadRunning() { return m_hTimerThread.load() != QMT_INVALID_THREAD ? TRUE : FALSE; }

}  // namespace Kavrin

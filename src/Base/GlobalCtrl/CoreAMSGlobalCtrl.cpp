/*
 * Runs the life cycle of one process-wide control object: it starts the core base, loads the
 * needed libraries, sets up the log and runs a timer thread, then undoes this at teardown. The
 * server and device managers are created on first use, under m_csLock, and read without it through
 * atomic pointers. Host settings are checked, kept under the separate m_csCfg and partly passed on
 * to the core base. m_bInit opens creation as the last step of a successful start and closes it as
 * the first step of teardown. The timer thread applies the log-switch file and reports counts
 * until it is stopped, before the managers go.
 */
#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Base/BuildVersion.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "ZlibAPI.h"
#include "crypto/SSLTrans.h"
#include "alarm/DeviceKeyStore.h"
#include "alarm/ListenServer.h"
#include "alarm/LogSwitchFile.h"

namespace NETDovek {

namespace {

// Constructed during static initialisation, so what its constructor calls must not depend on the
// dynamic initialisation of statics in other translation units.
CMIRPAMSGlobalCtrl g_struAMSGlobalCtrl;

// Test hook: the next start of the timer thread fails.
std::atomic<DWORD> g_bFailTimerThread{0};

// One row of the check in SetThreadCfg: pName is for the refusal message, dwLimit is the largest
// count still accepted, and dwDefault replaces a count of 0.
struct THREAD_LIMIT {
    const char* pName;
    DWORD dwLimit;
    DWORD dwDefault;
};

}  // namespace

CMIRPAMSGlobalCtrl* GetAMSGlobalCtrl() { return &g_struAMSGlobalCtrl; }

// Creates the manager on first use and can return nullptr, for instance before Init has finished
// or during teardown, so the result needs a check.
CCoreAMSServerManager* GetAMSServerManager() { return GetAMSGlobalCtrl()->GetAMSServerManager(); }

CCoreDeviceManager* GetAMSDeviceManager() { return GetAMSGlobalCtrl()->GetAMSDeviceManager(); }

// ---------------------------------------------------------------------------
// construction and defaults

CCoreAMSGlobalCtrl::CCoreAMSGlobalCtrl()
    : m_bCoreInit(0),
      m_bInit(0),
      m_pServerManager(nullptr),
      m_pDeviceManager(nullptr),
      m_hTimerThread(QMT_INVALID_THREAD),
      m_bStopTimer(0),
      m_bMutexCreated(0),
      m_byAccessSecurity(0),
      m_byAlarmPictureSeparate(0)
{
    // Zeroed but not yet created: the mutex exists from InitAllResource to the teardown, and
    // m_bMutexCreated tells whether it can be locked.
    memset(&m_csLock, 0, sizeof(m_csLock));
    SetDefaultParam();
}

CCoreAMSGlobalCtrl::~CCoreAMSGlobalCtrl()
{
    // A host that unloads without its last Fini leaves the timer running; it calls
    // into this object, so it ends first.
    StopTimerThread();
    // The exchange lets one caller destroy the mutex: after a FiniAllResource the flag is already
    // 0 and nothing is left to do here.
    if (m_bMutexCreated.exchange(0)) {
        QMT_MutexDestroy(&m_csLock);
    }
}

// Used by the constructor and again at the end of a teardown, so settings kept here last from
// their setter until the next Fini or failed Init and must then be given again.
void CCoreAMSGlobalCtrl::SetDefaultParam()
{
    // The loop walks the slot numbers from first to last inclusive, so a library added to the enum
    // must stay inside this range to have its path reset.
    for (int32_t i = Kavrin::BASE_DLL_SSLEASY; i <= Kavrin::BASE_DLL_ZLIB; i++) {
        m_struLibLoader.SetDefaultDllLoadPath(i);
    }
    // m_csCfg covers the records and strings below; the two single-byte settings at the end are
    // atomics and are read elsewhere without it.
    std::lock_guard<std::mutex> lock(m_csCfg);
    memset(&m_struAbility, 0, sizeof(m_struAbility));
    m_struAbility.dwMaxAlarmConnection = AMS_MAX_ALARM_CONNECTION;
    memset(&m_struThreadCfg, 0, sizeof(m_struThreadCfg));
    m_struThreadCfg.dwDefaultThreadCount = AMS_DEFAULT_THREAD_COUNT;
    m_struThreadCfg.dwAsyncIOThreadCount = Core_DefaultAsyncIOThreads();
    m_struThreadCfg.dwMsgCBThreadCount = AMS_MSGCB_THREAD_COUNT;
    m_struThreadCfg.dwServerLinkThreadCount = AMS_SERVERLINK_THREAD_COUNT;
    m_struThreadCfg.dwTimerProxyThreadCount = AMS_TIMERPROXY_THREAD_COUNT;
    // This starting value has its own constant. A host that passes 0 through SetThreadCfg gets
    // AMS_ALARM_THREAD_COUNT instead.
    m_struThreadCfg.dwAlarmThreadCount = AMS_ALARM_THREAD_COUNT_INITIAL;
    m_struThreadCfg.dwOffThreadCount = AMS_OFF_THREAD_COUNT;
    // All zero means bNoMemPool is 0, which PrintParam reports as the pool being in use.
    memset(&m_struMemPoolCfg, 0, sizeof(m_struMemPoolCfg));
    memset(&m_struPublicAddr, 0, sizeof(m_struPublicAddr));
    memset(m_szQDVComPath, 0, sizeof(m_szQDVComPath));
    memset(m_szInitTime, 0, sizeof(m_szInitTime));
    m_byAccessSecurity.store(0);
    m_byAlarmPictureSeparate.store(0);
}

CMIRPAMSGlobalCtrl::CMIRPAMSGlobalCtrl() {}

CMIRPAMSGlobalCtrl::~CMIRPAMSGlobalCtrl()
{
    // The timer thread calls this class's operations: it must not outlive them.
    StopTimerThread();
    SetDefaultParam();
}

// ---------------------------------------------------------------------------
// life cycle

DWORD CCoreAMSGlobalCtrl::GetSDKVersion()
{
    // The base class has no version to give, so reaching this asserts; CMIRPAMSGlobalCtrl supplies
    // kBuildVersion.
    Utils_Assert();
    return 0;
}

DWORD CMIRPAMSGlobalCtrl::GetSDKVersion() { return kBuildVersion; }

// TRUE from the last step of a successful InitAllResource until the first step of FiniAllResource,
// so it is already FALSE while the teardown is still running.
BOOL CCoreAMSGlobalCtrl::IsInitialised() { return m_bInit.load() ? TRUE : FALSE; }

// Goes by the stored handle, which StopTimerThread clears only after its wait, so a thread that is
// just finishing still counts as running.
BOOL CCoreAMSGlobalCtrl::IsTimerThreadRunning() { return m_hTimerThread.load() != QMT_INVALID_THREAD ? TRUE : FALSE; }

// The flag is read, not consumed, when InitAllResource starts the thread: it stays in force until
// this is called again with FALSE.
void CCoreAMSGlobalCtrl::SetFailTimerThread(BOOL bFail) { g_bFailTimerThread.store(bFail ? 1 : 0); }

namespace {

// Alarms are decrypted with OpenSSL and the logs packed with zlib: a library that cannot
// be loaded fails Init, logged with its code, rather than the first alarm.
BOOL LoadRequiredLibraries()
{
    // Called after CoreBase_Init with m_bCoreInit already set, so a FALSE from here makes the
    // teardown undo the core base as well.
    if (!Kavrin::CSSLTrans::LoadSSLLib()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::InitAllResource, OpenSSL not loaded, error[%d]",
                          (int)CoreBase_GetLastError());
        return FALSE;
    }
    Kavrin::CZlibAPI* pZlib = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetZlibAPI();
    if (pZlib == nullptr || !pZlib->IsLoaded()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::InitAllResource, zlib not loaded, error[%d]",
                          CORE_ERR_ZLIB_NOT_LOADED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL CCoreAMSGlobalCtrl::InitAllResource()
{
    // The mutex comes first because creating and destroying the managers depends on it. If it
    // fails, nothing has been started yet, so returning without a teardown is enough.
    if (QMT_MutexCreate(&m_csLock, 0) != QMT_OK) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreCMSGlobalCtrl::InitAllResource QMT_MutexCreate Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    m_bMutexCreated.store(1);

    // Runs once; each break leaves m_bInit at 0 and leads to the common teardown below, which
    // undoes just the steps whose flag or handle was set.
    do {
        DWORD dwMaxAlarmConnection;
        {
            std::lock_guard<std::mutex> lock(m_csCfg);
            // SetAbilityCfg keeps a 0 as given; here it becomes the maximum, so the kept record
            // shows the limit in force.
            if (m_struAbility.dwMaxAlarmConnection == 0) {
                m_struAbility.dwMaxAlarmConnection = AMS_MAX_ALARM_CONNECTION;
            }
            dwMaxAlarmConnection = m_struAbility.dwMaxAlarmConnection;
        }
        // A smaller limit comes from SetAbilityCfg, which hands it to the core base itself. The
        // maximum may be just the untouched default, so it is handed over here, together with the
        // frame and output settings.
        if (dwMaxAlarmConnection == AMS_MAX_ALARM_CONNECTION) {
            CORE_ABILITY_CFG struAbility;
            memset(&struAbility, 0, sizeof(struAbility));
            struAbility.dwMaxMqttConnection = dwMaxAlarmConnection;
            {
                std::lock_guard<std::mutex> lock(m_csCfg);
                struAbility.dwMqttFrameBudgetMB = m_struAbility.dwFrameBudgetMB;
                struAbility.dwMqttFrameTimeOut = m_struAbility.dwFrameTimeOut;
                struAbility.dwMqttOutputCapKB = m_struAbility.dwOutputCapKB;
            }
            // A refusal is logged and does not end the start.
            if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_ABILITY, &struAbility)) {
                CoreBase_WriteLog(LOG_LEVEL_ERR,
                                  "CCoreAMSGlobalCtrl::InitAllResource, CoreBase_SetSDKInitCfg "
                                  "ENUM_COREBASE_INIT_CFG_ABILITY Failed");
            }
        }

        if (!CoreBase_Init()) {
            // Kept at 0 so that the teardown does not call CoreBase_Fini for a start that failed.
            m_bCoreInit.store(0);
            break;
        }
        m_bCoreInit.store(1);
        if (!LoadRequiredLibraries()) break;

        // From here a log head print may call PrintParam on another thread while both managers are
        // still null, which PrintParam allows for.
        InitLog();

        if (m_hTimerThread.load() == QMT_INVALID_THREAD) {
            // Cleared before the thread exists: TimerLoop tests the flag first, and one left set
            // would end the thread at once.
            m_bStopTimer.store(0);
            QMT_HANDLE hThread = g_bFailTimerThread.load()
                                     ? QMT_INVALID_THREAD
                                     : QMT_Thread_Create(TimerThread, this, AMS_TIMER_STACK_SIZE, 0);
            if (hThread == QMT_INVALID_THREAD) {
                CoreBase_WriteLog(LOG_LEVEL_ERR,
                                  "CCoreAMSGlobalCtrl::InitAllResource, QMT_Thread_Create TimerThread Failed, "
                                  "syserror[%d]",
                                  (int)CoreBase_GetSysLastError());
                break;
            }
            m_hTimerThread.store(hThread);
        }
        // Set last, because Lock refuses manager creation while this is 0. No manager can come
        // into being in a half-finished start.
        m_bInit.store(1);
    } while (false);

    const BOOL bInit = m_bInit.load() ? TRUE : FALSE;
    if (!bInit) {
        // Also returns the settings to their defaults, so a host must give its configuration again
        // before another attempt.
        FiniAllResource();
    }
    char szTime[AMS_INIT_TIME_LEN] = {0};
    PUB_GetLocalTimeString(szTime, sizeof(szTime));
    {
        // Written after the possible teardown, whose SetDefaultParam would clear it, so the time
        // of a failed attempt is kept too. The text is built outside the lock and only copied
        // under it.
        std::lock_guard<std::mutex> lock(m_csCfg);
        memcpy(m_szInitTime, szTime, sizeof(m_szInitTime));
    }
    return bInit;
}

// Sets the stop flag and waits for the thread to end. A second call finds no handle and returns,
// which the two destructors rely on, as both call this. It must not be called from the timer
// thread, which would then wait for itself.
void CCoreAMSGlobalCtrl::StopTimerThread()
{
    QMT_HANDLE hThread = m_hTimerThread.load();
    if (hThread == QMT_INVALID_THREAD) return;
    m_bStopTimer.store(1);
    // TimerLoop looks at the flag once per pass, so this can take one AMS_TIMER_TICK_MS sleep plus
    // whatever work the pass is doing.
    QMT_Thread_Wait(hThread);
    m_hTimerThread.store(QMT_INVALID_THREAD);
    // Put back so that a later InitAllResource starts from a clear flag.
    m_bStopTimer.store(0);
}

BOOL CCoreAMSGlobalCtrl::FiniAllResource()
{
    // From here no creation on first use is admitted.
    m_bInit.store(0);
    StopTimerThread();
    // Every listener stops first, so no device traffic reaches the key store any more.
    DestroyServerManager();
    // Both managers go before the mutex: with the mutex gone LockAlways returns FALSE, and the
    // destroy methods would leave without deleting anything.
    DestroyDeviceManager();
    // The exchange pairs one CoreBase_Fini with one successful CoreBase_Init, however often the
    // teardown is called. It comes after the managers, so their shutdown still has a running core
    // base to work with.
    if (m_bCoreInit.exchange(0)) {
        CoreBase_Fini();
    }
    if (m_bMutexCreated.exchange(0)) {
        QMT_MutexDestroy(&m_csLock);
    }
    // Last, since the steps before may still end in a PrintParam by the timer thread, which should
    // show the settings that were in force.
    SetDefaultParam();
    return TRUE;
}

BOOL CMIRPAMSGlobalCtrl::FiniAllResource()
{
    // Waits for a head print that is running, so the managers it reads stay alive.
    if (m_bCoreInit.load()) {
        // The callback is registered in InitLog, after CoreBase_Init succeeded, so without
        // m_bCoreInit there is none to clear.
        CoreBase_SetLogHeadCallBack(nullptr, nullptr);
    }
    return CCoreAMSGlobalCtrl::FiniAllResource();
}

// Placeholder step for a control without log settings of its own; CMIRPAMSGlobalCtrl sets the head
// line, file prefix and callback here.
BOOL CCoreAMSGlobalCtrl::InitLog() { return TRUE; }

BOOL CMIRPAMSGlobalCtrl::InitLog()
{
    CoreBase_SetLogHeadInfo(BuildVersionLine());
    CoreBase_SetLogFilePrefix(AMS_LOG_FILE_PREFIX);
    CoreBase_SetLogToDebugger(FALSE);
    // Registered after the head line and prefix are set. The object is passed as the user pointer,
    // so it must outlive the registration, which FiniAllResource ends.
    CoreBase_SetLogHeadCallBack(LogHeadCallBack, this);
    return TRUE;
}

void CCoreAMSGlobalCtrl::LogHeadCallBack(void* pUser)
{
    if (pUser == nullptr) return;
    static_cast<CCoreAMSGlobalCtrl*>(pUser)->PrintParam();
}

// Runs on the thread that writes a log head and on the timer thread. It takes a copy of the
// settings first, so the many log calls below are made without holding m_csCfg.
BOOL CCoreAMSGlobalCtrl::PrintParam()
{
    CoreBase_PrintParam();
    AMS_THREAD_CFG struThread;
    AMS_MEMPOOL_CFG struMemPool;
    AMS_ABILITY_CFG struAbility;
    PUB_IP_ADDR struPublic;
    char szInitTime[AMS_INIT_TIME_LEN];
    {
        std::lock_guard<std::mutex> lock(m_csCfg);
        struThread = m_struThreadCfg;
        struMemPool = m_struMemPoolCfg;
        struAbility = m_struAbility;
        struPublic = m_struPublicAddr;
        memcpy(szInitTime, m_szInitTime, sizeof(szInitTime));
    }
    // Both strings are ended by hand, because the %s below would otherwise depend on the copied
    // bytes containing a zero.
    szInitTime[sizeof(szInitTime) - 1] = '\0';
    struPublic.szIP[sizeof(struPublic.szIP) - 1] = '\0';
    CoreBase_WriteLogRaw("AMS: InitTime[%s]", szInitTime);
    if (struMemPool.bNoMemPool) {
        CoreBase_WriteLogRaw("AMS: MemInfo, Not Use MemPool");
    } else {
        CoreBase_WriteLogRaw("AMS: MemInfo, Use MemPool");
    }
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwDefaultThreadCount[%d]", (int)struThread.dwDefaultThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwAsyncIOThreadCount[%d]", (int)struThread.dwAsyncIOThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwMsgCBThreadCount[%d]", (int)struThread.dwMsgCBThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwOffThreadCount[%d]", (int)struThread.dwOffThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwAlarmThreadCount[%d]", (int)struThread.dwAlarmThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwServerLinkThreadCount[%d]", (int)struThread.dwServerLinkThreadCount);
    CoreBase_WriteLogRaw("AMS: ThreadInfo, dwTimerProxyThreadCount[%d]", (int)struThread.dwTimerProxyThreadCount);
    CoreBase_WriteLogRaw("AMS: AbilityInfo, dwMaxAlarmConnection[%d]", (int)struAbility.dwMaxAlarmConnection);
    CoreBase_WriteLogRaw("AMS: PublicAddr[%s:%d]", struPublic.szIP, (int)struPublic.wPort);
    // The managers are destroyed only after this print can no longer run (the head
    // callback is cleared first, the timer thread stopped first).
    if (CCoreAMSServerManager* pServer = m_pServerManager.load()) {
        pServer->PrintParam(1);
    }
    if (CCoreDeviceManager* pDevice = m_pDeviceManager.load()) {
        CoreBase_WriteLogRaw("AMS: Device Count[%d]", (int)pDevice->GetDeviceCount());
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// log-switch file and timer thread

BOOL CCoreAMSGlobalCtrl::ReadLogSwitchFile(LOG_SWITCH_CFG* pCfg)
{
    Utils_Assert();
    return FALSE;
}

BOOL CMIRPAMSGlobalCtrl::ReadLogSwitchFile(LOG_SWITCH_CFG* pCfg)
{
    return PUB_CheckLogSwitchFile(AMS_LOG_SWITCH_LOG_SECTION, AMS_LOG_SWITCH_MONITOR_SECTION, AMS_LOG_SWITCH_FILE,
                                  pCfg);
}

BOOL CMIRPAMSGlobalCtrl::IsUseLogConfigFile()
{
    // Reads the file anew and drops the values: the answer is whether it can be read now, not
    // whether TimerLoop has already applied it.
    LOG_SWITCH_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    return ReadLogSwitchFile(&struCfg);
}

uint32_t CCoreAMSGlobalCtrl::TimerThread(void* pParam)
{
    if (pParam != nullptr) {
        static_cast<CCoreAMSGlobalCtrl*>(pParam)->TimerLoop();
    }
    return 0;
}

// Counts passes for two independent jobs, each with its own period in ticks. The counters rise
// before the test, so with a period of 3 the job first runs on the third pass, after two sleeps,
// and then on each third pass.
void CCoreAMSGlobalCtrl::TimerLoop()
{
    DWORD dwSwitchTicks = 0;
    DWORD dwCounterTicks = 0;
    // Gives one parameter print for each time the file appears: with checks finding it present,
    // present, absent, present, the first and the fourth print.
    BOOL bPrintPending = TRUE;
    while (!m_bStopTimer.load()) {
        dwSwitchTicks++;
        dwCounterTicks++;
        if (dwSwitchTicks >= AMS_TIMER_SWITCH_FILE_TICKS) {
            dwSwitchTicks = 0;
            LOG_SWITCH_CFG struCfg;
            memset(&struCfg, 0, sizeof(struCfg));
            if (ReadLogSwitchFile(&struCfg)) {
                // Repeated at each successful check, so an edited file takes effect at the next
                // one without a restart.
                CoreBase_SetLogParam(TRUE, struCfg.dwLogLevel, struCfg.szLogDirectory, struCfg.bAutoDelete);
                // Without a monitor section the performance monitor is left as it is, not switched
                // off.
                if (struCfg.bMonitorSection) {
                    CoreBase_PerformanceMonitor(struCfg.bUsePerfmMonitor, struCfg.dwMonitorInterval);
                }
                if (bPrintPending) {
                    PrintParam();
                    bPrintPending = FALSE;
                }
            } else {
                // No file (or no complete log section): its log settings are withdrawn.
                CoreBase_SetLogParam(FALSE, 0, nullptr, FALSE);
                bPrintPending = TRUE;
            }
        }
        if (dwCounterTicks >= AMS_TIMER_COUNTER_TICKS) {
            dwCounterTicks = 0;
            TimeThreadCallback();
        }
        // The sleep sits at the end of the pass, so its length also bounds how late a stop request
        // is noticed when there is no work to do.
        QMT_Sleep(AMS_TIMER_TICK_MS);
    }
}

// Reads the pointers directly instead of calling the getters, so the periodic report never creates
// a manager; one that does not exist counts as 0.
void CCoreAMSGlobalCtrl::TimeThreadCallback()
{
    int32_t nServerMemberCount = 0;
    int32_t nDeviceCount = 0;
    // The timer is stopped before either manager is destroyed.
    if (CCoreAMSServerManager* pServer = m_pServerManager.load()) {
        nServerMemberCount = (int32_t)pServer->GetMemberNum();
        pServer->PrintParam(0);
    }
    if (CCoreDeviceManager* pDevice = m_pDeviceManager.load()) {
        nDeviceCount = (int32_t)pDevice->GetDeviceCount();
    }
    CoreBase_WriteLog(
        LOG_LEVEL_DBG,
        "CCoreAMSGlobalCtrl::TimeThreadCallback, nServerMemberCount[%d], nDeviceCount(From DeviceMgr)[%d]",
        nServerMemberCount, nDeviceCount);
}

// ---------------------------------------------------------------------------
// the control's mutex and the managers

// Hands LockAlways's lock to the caller.
BOOL CCoreAMSGlobalCtrl::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    // A teardown may be waiting for the very thread that asks (a server link's
    // callback, an alarm thread): creating then is refused instead of blocked.
    if (!m_bInit.load() || IsFinishing()) return FALSE;
    return LockAlways();
}

// Hands the lock to the caller.
BOOL CCoreAMSGlobalCtrl::LockAlways() NO_THREAD_SAFETY_ANALYSIS
{
    // There is no mutex before InitAllResource or after the teardown. FALSE means nothing is held,
    // so the caller must not call Unlock.
    if (!m_bMutexCreated.load()) return FALSE;
    return QMT_MutexLock(&m_csLock) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreAMSGlobalCtrl::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bMutexCreated.load()) return FALSE;
    return QMT_MutexUnlock(&m_csLock) == QMT_OK ? TRUE : FALSE;
}

CCoreAMSServerManager* CCoreAMSGlobalCtrl::GetAMSServerManager()
{
    // The usual case takes no lock, only an atomic load.
    CCoreAMSServerManager* pManager = m_pServerManager.load();
    if (pManager == nullptr) {
        CreateServerManager();
        // The pointer decides, not the return value: CreateServerManager also returns TRUE when
        // Lock refused and nothing was created.
        pManager = m_pServerManager.load();
        if (pManager == nullptr) {
            Utils_Assert();
            return nullptr;
        }
    }
    return pManager;
}

CCoreDeviceManager* CCoreAMSGlobalCtrl::GetAMSDeviceManager()
{
    // Same pattern as GetAMSServerManager: load, create if missing, then go by the pointer read
    // again.
    CCoreDeviceManager* pManager = m_pDeviceManager.load();
    if (pManager == nullptr) {
        CreateDeviceManager();
        pManager = m_pDeviceManager.load();
        if (pManager == nullptr) {
            Utils_Assert();
            return nullptr;
        }
    }
    return pManager;
}

void CCoreAMSGlobalCtrl::SetServerManager(CCoreAMSServerManager* pManager) { m_pServerManager.store(pManager); }

BOOL CMIRPAMSGlobalCtrl::CreateServerManager()
{
    if (m_pServerManager.load() != nullptr) return TRUE;
    // A refusal, as during a teardown, is not reported as an error here; the getter notices that
    // the pointer is still null.
    if (!Lock()) return TRUE;
    // Tested again under the lock: if two threads both saw null, the second waits in Lock and then
    // finds the first one's manager instead of building another.
    if (m_pServerManager.load() != nullptr) {
        Unlock();
        return TRUE;
    }
    CMIRPAMSServerManager* pManager = nullptr;
    // std::nothrow covers only the allocation; the constructor can still throw, and leaving by an
    // exception would keep m_csLock locked.
    try {
        pManager = new (std::nothrow) CMIRPAMSServerManager(AMS_SERVER_TABLE_SIZE);
    } catch (...) {
        pManager = nullptr;
    }
    if (pManager == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAMSGlobalCtrl::CreateServerManager, New CMIRPAMSServerManager Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        Unlock();
        return FALSE;
    }
    // A manager that lacks its resources is deleted before anyone else could see it, and a later
    // call can try again.
    if (!pManager->CheckResource()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAMSGlobalCtrl::CreateServerManager, CheckResource Failed");
        delete pManager;
        Unlock();
        return FALSE;
    }
    // Published only once checked, because the getters read the pointer without the lock and may
    // use it from this moment.
    SetServerManager(pManager);
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CMIRPAMSGlobalCtrl::CreateServerManager, SUCC, m_pServerManager[0x%X]",
                      P32(pManager));
    Unlock();
    return TRUE;
}

void CCoreAMSGlobalCtrl::DestroyServerManager()
{
    // LockAlways rather than Lock, since the teardown has already cleared m_bInit and Lock would
    // refuse. Without a manager there is nothing to lock for.
    if (m_pServerManager.load() == nullptr || !LockAlways()) return;
    // Taken out of the pointer under the lock, so a creation under way finishes first and its
    // manager is the one deleted.
    CCoreAMSServerManager* pManager = m_pServerManager.exchange(nullptr);
    Unlock();
    // Deleting stops every listener and waits for its threads; one of them may be
    // asking for the lock (a key search creating the store), so it is not held here.
    delete pManager;
}

BOOL CCoreAMSGlobalCtrl::CreateDeviceManager()
{
    // Follows CreateServerManager step by step: a test without the lock, one under it, and
    // publication only after CheckResource.
    if (m_pDeviceManager.load() != nullptr) return TRUE;
    if (!Lock()) return TRUE;
    if (m_pDeviceManager.load() != nullptr) {
        Unlock();
        return TRUE;
    }
    CCoreDeviceManager* pManager = nullptr;
    try {
        pManager = new (std::nothrow) CCoreDeviceManager();
    } catch (...) {
        pManager = nullptr;
    }
    if (pManager == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::CreateDeviceManager, New CCoreDeviceManager Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        Unlock();
        return FALSE;
    }
    if (!pManager->CheckResource()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::CreateDeviceManager, CheckResource Failed");
        delete pManager;
        Unlock();
        return FALSE;
    }
    m_pDeviceManager.store(pManager);
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreAMSGlobalCtrl::CreateDeviceManager, SUCC, m_pDeviceManager[0x%X]",
                      P32(pManager));
    Unlock();
    return TRUE;
}

void CCoreAMSGlobalCtrl::DestroyDeviceManager()
{
    if (m_pDeviceManager.load() == nullptr || !LockAlways()) return;
    // Detached under the lock and deleted outside it, as in DestroyServerManager.
    CCoreDeviceManager* pManager = m_pDeviceManager.exchange(nullptr);
    Unlock();
    delete pManager;
}

// ---------------------------------------------------------------------------
// initial configuration

BOOL CCoreAMSGlobalCtrl::SetSDKInitCfg(DWORD dwType, const void* pInBuff)
{
    if (pInBuff == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, pInBuff == NULL");
    }
    switch (dwType) {
    // The library paths and the OpenSSL directory are not checked against the init count, unlike
    // the three records below. They serve LoadRequiredLibraries, so they need to be set before
    // Init to matter there.
    case CORE_AMS_INIT_CFG_LIBEAY_PATH:
    case CORE_AMS_INIT_CFG_SSLEAY_PATH:
    case CORE_AMS_INIT_CFG_LIBICONV_PATH:
    case CORE_AMS_INIT_CFG_ZLIB_PATH: return SetLibPath(dwType, static_cast<const char*>(pInBuff));
    case CORE_AMS_INIT_CFG_OPENSSL_DIR: return SetOpenSSLDir(static_cast<const char*>(pInBuff));
    case CORE_AMS_INIT_CFG_ABILITY:
    case CORE_AMS_INIT_CFG_THREAD:
    case CORE_AMS_INIT_CFG_MEMPOOL: {
        // Under the base's lock, so that an Init on another thread sees the whole
        // record or none of it. A finishing control counts as initialised.
        if (!CCtrlCoreBase::LockUnlessFinishing()) {
            return CORE_FAIL(CORE_ERR_ORDER, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Already Init, nType[%d]", (int)dwType);
        }
        BOOL bRet = FALSE;
        // The records are accepted only before the first Init. The branches set bRet instead of
        // returning, so that the one Unlock below is reached from each of them.
        if (GetInitCount() > 0) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Already Init, nType[%d]", (int)dwType);
            CoreBase_SetLastError(CORE_ERR_ORDER);
        } else if (dwType == CORE_AMS_INIT_CFG_ABILITY) {
            bRet = SetAbilityCfg(pInBuff);
        } else if (dwType == CORE_AMS_INIT_CFG_THREAD) {
            bRet = SetThreadCfg(pInBuff);
        } else {
            bRet = SetMemPoolCfg(pInBuff);
        }
        // The qualification matters: this class has its own Unlock, which would release m_csLock
        // instead of the base's lock.
        CCtrlCoreBase::Unlock();
        return bRet;
    }
    default: return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Invalid nType[%d]", (int)dwType);
    }
}

BOOL CCoreAMSGlobalCtrl::SetLibPath(DWORD dwType, const char* pPath)
{
    // Both tables are indexed by dwType itself, so their order must follow the values of the four
    // path codes, starting from 0.
    static const char* const kNames[] = {"CORE_AMS_INIT_CFG_LIBEAY_PATH", "CORE_AMS_INIT_CFG_SSLEAY_PATH",
                                         "CORE_AMS_INIT_CFG_LIBICONV_PATH", "CORE_AMS_INIT_CFG_ZLIB_PATH"};
    static const int32_t kSlots[] = {Kavrin::BASE_DLL_LIBEAY, Kavrin::BASE_DLL_SSLEASY, Kavrin::BASE_DLL_LIBICONV,
                                     Kavrin::BASE_DLL_ZLIB};
    // A path the loader would have to cut is refused rather than loaded from elsewhere.
    const size_t nLen = strnlen(pPath, DEPEND_LIB_PATH_LEN + 1);
    // The longest accepted path is one character short of DEPEND_LIB_PATH_LEN, leaving room for
    // the ending zero: with a length of 256, 255 characters pass and 256 are refused.
    if (nLen == 0 || nLen >= DEPEND_LIB_PATH_LEN) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, %s, Invalid pInBuff", kNames[dwType]);
    }
    // The path goes to this control's loader and to the core base, which keeps its own setting.
    m_struLibLoader.SetDllLoadPath(kSlots[dwType], pPath);
    CoreBase_SetDllLoadPath((DWORD)kSlots[dwType], pPath);
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreAMSGlobalCtrl::SetSDKInitCfg, %s, pInBuff[%s]", kNames[dwType], pPath);
    return TRUE;
}

BOOL CCoreAMSGlobalCtrl::SetOpenSSLDir(const char* pDir)
{
    const size_t nLen = strnlen(pDir, DEPEND_LIB_PATH_LEN + 1);
    if (nLen == 0 || nLen >= DEPEND_LIB_PATH_LEN) {
        return CORE_FAIL(CORE_ERR_PARAM,
                         "CCoreAMSGlobalCtrl::SetSDKInitCfg, CORE_SMS_INIT_CFG_OPENSSL_DIR, Invalid pInBuff");
    }
    const int32_t kSlots[] = {Kavrin::BASE_DLL_LIBEAY, Kavrin::BASE_DLL_SSLEASY};
    // One directory serves both OpenSSL libraries. The loader turns it into a full path for each
    // slot, and that path is read back because the core base is given paths, not directories.
    for (int32_t iSlot : kSlots) {
        m_struLibLoader.SetDllLoadDir(iSlot, pDir);
        char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
        m_struLibLoader.GetDllLoadPath(iSlot, szPath);
        CoreBase_SetDllLoadPath((DWORD)iSlot, szPath);
    }
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreAMSGlobalCtrl::SetSDKInitCfg, CORE_AMS_INIT_CFG_OPENSSL_DIR, pInBuff[%s]",
                      pDir);
    return TRUE;
}

BOOL CCoreAMSGlobalCtrl::SetAbilityCfg(const void* pInBuff)
{
    AMS_ABILITY_CFG struCfg;
    // pInBuff comes without a size, so the caller must supply a whole AMS_ABILITY_CFG. Copying it
    // first also means the checked values are the ones used.
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    const DWORD dwMax = struCfg.dwMaxAlarmConnection;
    // Accepts 0 as the request for the default, or a value from the minimum to the maximum
    // inclusive. With bounds of 10 and 100, the values 0, 10 and 100 pass, while 5 and 101 are
    // refused.
    if (dwMax > AMS_MAX_ALARM_CONNECTION || (dwMax >= 1 && dwMax < AMS_MIN_ALARM_CONNECTION)) {
        // Not kept: a refused value would show in the parameter lines without being in force.
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Invalid dwMaxAlarmConnection[%d]",
                         (int)dwMax);
    }
    {
        std::lock_guard<std::mutex> lock(m_csCfg);
        m_struAbility = struCfg;
    }
    CORE_ABILITY_CFG struCore;
    memset(&struCore, 0, sizeof(struCore));
    // The core base gets the real limit in place of 0, while the kept record holds the 0 until
    // InitAllResource replaces it.
    struCore.dwMaxMqttConnection = dwMax == 0 ? AMS_MAX_ALARM_CONNECTION : dwMax;
    struCore.dwMqttFrameBudgetMB = struCfg.dwFrameBudgetMB;
    struCore.dwMqttFrameTimeOut = struCfg.dwFrameTimeOut;
    struCore.dwMqttOutputCapKB = struCfg.dwOutputCapKB;
    if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_ABILITY, &struCore)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreAMSGlobalCtrl::SetThreadCfg(const void* pInBuff)
{
    AMS_THREAD_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    // Runs parallel to kLimits: entry i of one belongs to entry i of the other, so a new count
    // must be added at the same place in both. The pointers let the loop write defaults into the
    // local copy.
    DWORD* pCounts[] = {&struCfg.dwDefaultThreadCount,    &struCfg.dwAsyncIOThreadCount,    &struCfg.dwMsgCBThreadCount,
                        &struCfg.dwServerLinkThreadCount, &struCfg.dwTimerProxyThreadCount, &struCfg.dwAlarmThreadCount,
                        &struCfg.dwOffThreadCount};
    const THREAD_LIMIT kLimits[] = {
        {"dwDefaultThreadCount", AMS_DEFAULT_THREAD_LIMIT, AMS_DEFAULT_THREAD_COUNT},
        {"dwAsyncIOThreadCount", AMS_ASYNCIO_THREAD_LIMIT, Core_DefaultAsyncIOThreads()},
        {"dwMsgCBThreadCount", AMS_MSGCB_THREAD_LIMIT, AMS_MSGCB_THREAD_COUNT},
        {"dwServerLinkThreadCount", AMS_SERVERLINK_THREAD_LIMIT, AMS_SERVERLINK_THREAD_COUNT},
        {"dwTimerProxyThreadCount", AMS_TIMERPROXY_THREAD_LIMIT, AMS_TIMERPROXY_THREAD_COUNT},
        {"dwAlarmThreadCount", AMS_ALARM_THREAD_LIMIT, AMS_ALARM_THREAD_COUNT},
        {"dwOffThreadCount", AMS_OFF_THREAD_LIMIT, AMS_OFF_THREAD_COUNT},
    };
    // With a limit of 64 and a default of 8, a count of 0 becomes 8, 64 stays and 65 is refused.
    // One bad count refuses the whole record, and defaults already filled in are lost with the
    // local copy.
    for (size_t i = 0; i < sizeof(kLimits) / sizeof(kLimits[0]); i++) {
        if (*pCounts[i] > kLimits[i].dwLimit) {
            return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Invalid %s[%d]", kLimits[i].pName,
                             (int)*pCounts[i]);
        }
        if (*pCounts[i] == 0) *pCounts[i] = kLimits[i].dwDefault;
    }
    // The alarm and off thread counts are not passed on here; they are kept in m_struThreadCfg
    // alone.
    CORE_THREADPOOL_CFG struCore;
    struCore.dwDefaultCount = struCfg.dwDefaultThreadCount;
    struCore.dwMsgCBCount = struCfg.dwMsgCBThreadCount;
    struCore.dwServerLinkCount = struCfg.dwServerLinkThreadCount;
    struCore.dwTimerProxyCount = struCfg.dwTimerProxyThreadCount;
    struCore.dwAsyncIOCount = struCfg.dwAsyncIOThreadCount;
    if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struCore)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // Kept only after the core base accepted the counts, so a refused record leaves the previous
    // one in the parameter lines.
    std::lock_guard<std::mutex> lock(m_csCfg);
    m_struThreadCfg = struCfg;
    return TRUE;
}

BOOL CCoreAMSGlobalCtrl::SetMemPoolCfg(const void* pInBuff)
{
    AMS_MEMPOOL_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    // Only the exact values 0 and 1 are taken; other nonzero values do not count as TRUE.
    if (struCfg.bNoMemPool != 0 && struCfg.bNoMemPool != 1) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetSDKInitCfg, Invalid bNoMemPool[%d]",
                         (int)struCfg.bNoMemPool);
    }
    CORE_MEMPOOL_CFG struCore;
    memset(&struCore, 0, sizeof(struCore));
    struCore.bNoMemPool = struCfg.bNoMemPool;
    if (!CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &struCore)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // As in SetThreadCfg, stored only once the core base has accepted it.
    std::lock_guard<std::mutex> lock(m_csCfg);
    m_struMemPoolCfg = struCfg;
    return TRUE;
}

// ---------------------------------------------------------------------------
// local settings

BOOL CCoreAMSGlobalCtrl::SetAlarmPictureSeparate(BYTE byAlarmPictureSeparate)
{
    // Accepts 0, 1 and 2; a refused value leaves the earlier setting in place.
    if (byAlarmPictureSeparate > 2) {
        return CORE_FAIL(CORE_ERR_PARAM,
                         "CCoreAMSGlobalCtrl::SetAlarmPictureSeparate, Invalid byAlarmPictureSeparate[%d]",
                         (int)byAlarmPictureSeparate);
    }
    m_byAlarmPictureSeparate.store(byAlarmPictureSeparate);
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreAMSGlobalCtrl::SetAlarmPictureSeparate, SUCC byAlarmPictureSeparate[%d]",
                      (int)byAlarmPictureSeparate);
    return TRUE;
}

BYTE CCoreAMSGlobalCtrl::GetAlarmPictureSeparate() { return m_byAlarmPictureSeparate.load(); }

BOOL CCoreAMSGlobalCtrl::SetAccessSecurity(BYTE byAccessSecurity)
{
    // Only 0 and 2 are valid; 1 lies between them but is refused.
    if (byAccessSecurity != 0 && byAccessSecurity != 2) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCMSGlobalCtrl::SetAccessSecurity, Invalid byAccessSecurity[%d]",
                         (int)byAccessSecurity);
    }
    m_byAccessSecurity.store(byAccessSecurity);
    return TRUE;
}

BYTE CCoreAMSGlobalCtrl::GetAccessSecurity() { return m_byAccessSecurity.load(); }

// Keeps the path with forward slashes and one at its end, so lib\com is stored as lib/com/. The
// work is done on a local copy, so a refused path leaves the kept one unchanged.
BOOL CCoreAMSGlobalCtrl::SetQDVComPath(const char* pPath)
{
    if (pPath == nullptr || pPath[0] == '\0') {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::SetQDVComPath, Invalid pPath[0x%X]", P32(pPath));
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // Looking one character past the limit tells a path of exactly the limit from a longer one
    // without reading further.
    const size_t nLen = strnlen(pPath, AMS_QDV_COM_PATH_LEN + 1);
    if (nLen > AMS_QDV_COM_PATH_LEN) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetQDVComPath, Invalid nLen[%d]", (int)nLen);
    }
    char szPath[AMS_QDV_COM_PATH_LEN + 1] = {0};
    memcpy(szPath, pPath, nLen);
    for (size_t i = 0; i < nLen; i++) {
        if (szPath[i] == '\\') szPath[i] = '/';
    }
    // nLen is at least 1 here, since an empty path was refused above. A path that fills the whole
    // length passes only if it already ends in a slash, as there is no room to add one.
    if (szPath[nLen - 1] != '/') {
        if (nLen == AMS_QDV_COM_PATH_LEN) {
            return CORE_FAIL(CORE_ERR_PARAM,
                             "CCoreAMSGlobalCtrl::SetQDVComPath, Path Len is QMT_MAX_PATH, without / or \\");
        }
        szPath[nLen] = '/';
    }
    std::lock_guard<std::mutex> lock(m_csCfg);
    memset(m_szQDVComPath, 0, sizeof(m_szQDVComPath));
    memcpy(m_szQDVComPath, szPath, sizeof(m_szQDVComPath));
    return TRUE;
}

BOOL CCoreAMSGlobalCtrl::GetQDVComPath(char* pPath)
{
    if (pPath == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::GetQDVComPath, NULL == pPath");
        Utils_Assert();
        return FALSE;
    }
    // The caller's buffer has no size argument and must hold AMS_QDV_COM_PATH_LEN + 1 characters.
    // The extra local byte stays zero, so a path of full length is still ended.
    char szPath[AMS_QDV_COM_PATH_LEN + 1] = {0};
    {
        std::lock_guard<std::mutex> lock(m_csCfg);
        memcpy(szPath, m_szQDVComPath, AMS_QDV_COM_PATH_LEN);
    }
    // With no path set, the answer is a default relative to the working directory. It is not
    // stored, so a later call builds it again.
    if (szPath[0] == '\0') {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSGlobalCtrl::GetQDVComPath, Invalid szQDVComPath");
        snprintf(szPath, sizeof(szPath), "./%s", AMS_DEFAULT_QDV_COM_DIR);
    }
    const size_t nLen = strnlen(szPath, AMS_QDV_COM_PATH_LEN);
    memcpy(pPath, szPath, nLen);
    pPath[nLen] = '\0';
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreCMSGlobalCtrl::GetQDVComPath, Path[%s]", pPath);
    return TRUE;
}

// pAddr is both input and output: on success its szIP, which may hold a host name, is replaced by
// the resolved address.
BOOL CCoreAMSGlobalCtrl::SetPublicIpPort(PUB_IP_ADDR* pAddr)
{
    if (pAddr == nullptr || pAddr->szIP[0] == '\0' || pAddr->wPort == 0) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetPublicIpPort, Invalid Param, pAddr[0x%X]", P32(pAddr));
    }
    // The name is copied short of the last byte, so it is ended even if the caller filled the
    // whole field.
    char szName[sizeof(pAddr->szIP)] = {0};
    memcpy(szName, pAddr->szIP, sizeof(szName) - 1);
    char szAddr[sizeof(pAddr->szIP)] = {0};
    CoreBase_DomainParse(szName, szAddr, sizeof(szAddr));
    // Success is judged by the output buffer, which starts out empty, not by a return value.
    if (szAddr[0] == '\0') {
        // A name that does not resolve leaves the kept address as it was.
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreAMSGlobalCtrl::SetPublicIpPort, CoreBase_DomainParse Failed, szIP[%s]",
                         szName);
    }
    // The whole field is cleared first, so no tail of a longer name remains behind the address.
    memset(pAddr->szIP, 0, sizeof(pAddr->szIP));
    memcpy(pAddr->szIP, szAddr, sizeof(szAddr) - 1);
    {
        std::lock_guard<std::mutex> lock(m_csCfg);
        m_struPublicAddr = *pAddr;
    }
    // Overwrites an error code left by an earlier call, so the caller reads success after a TRUE.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

void CCoreAMSGlobalCtrl::GetAbility(AMS_ABILITY_CFG* pOut)
{
    // A null pointer is ignored without an error. Otherwise the caller gets a copy, in which a
    // limit given as 0 still reads 0 until InitAllResource has run.
    if (pOut == nullptr) return;
    std::lock_guard<std::mutex> lock(m_csCfg);
    *pOut = m_struAbility;
}

void CCoreAMSGlobalCtrl::GetThreadCfg(AMS_THREAD_CFG* pOut)
{
    // Counts the host gave as 0 come back as the defaults that SetThreadCfg put in their place.
    if (pOut == nullptr) return;
    std::lock_guard<std::mutex> lock(m_csCfg);
    *pOut = m_struThreadCfg;
}

void CCoreAMSGlobalCtrl::GetMemPoolCfg(AMS_MEMPOOL_CFG* pOut)
{
    if (pOut == nullptr) return;
    // Held until the copy is complete, so a concurrent SetMemPoolCfg cannot change the record
    // halfway.
    std::lock_guard<std::mutex> lock(m_csCfg);
    *pOut = m_struMemPoolCfg;
}

}  // namespace NETDovek

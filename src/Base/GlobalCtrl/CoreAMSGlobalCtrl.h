// The alarm service's global control: its configuration and defaults, its lock,
// the listen-server manager and device key store (created on first use) and the
// timer thread that applies the log-switch file and logs the counters.
#ifndef CORE_AMS_GLOBAL_CTRL_H
#define CORE_AMS_GLOBAL_CTRL_H

#include <atomic>
#include <mutex>

#include "MIRP_AMS_API.h"
#include "QMT.h"
#include "alarm/PubUtils.h"
#include "kavrin/CtrlCoreBase.h"

struct LOG_SWITCH_CFG;
class CCoreDeviceManager;

namespace NETDovek {

class CCoreAMSServerManager;

#define AMS_SERVER_TABLE_SIZE 10
#define AMS_TIMER_STACK_SIZE 131072
#define AMS_TIMER_TICK_MS 10
#define AMS_TIMER_SWITCH_FILE_TICKS 100
#define AMS_TIMER_COUNTER_TICKS 1000
#define AMS_INIT_TIME_LEN 64
#define AMS_QDV_COM_PATH_LEN 260

// Limits and defaults of the thread counts (AMS_THREAD_CFG).
#define AMS_DEFAULT_THREAD_LIMIT 256
#define AMS_ASYNCIO_THREAD_LIMIT 128
#define AMS_MSGCB_THREAD_LIMIT 128
#define AMS_SERVERLINK_THREAD_LIMIT 256
#define AMS_TIMERPROXY_THREAD_LIMIT 128
#define AMS_ALARM_THREAD_LIMIT 255
#define AMS_OFF_THREAD_LIMIT 255
#define AMS_DEFAULT_THREAD_COUNT 128
#define AMS_MSGCB_THREAD_COUNT 10
#define AMS_SERVERLINK_THREAD_COUNT 10
#define AMS_TIMERPROXY_THREAD_COUNT 64
#define AMS_ALARM_THREAD_COUNT 128          // for a 0 in a record
#define AMS_ALARM_THREAD_COUNT_INITIAL 256  // before any setting
#define AMS_OFF_THREAD_COUNT 128

#define AMS_LOG_SWITCH_FILE "./ZKMIRPSDK_Log_Switch.xml"
#define AMS_LOG_SWITCH_LOG_SECTION "AMSLog"
#define AMS_LOG_SWITCH_MONITOR_SECTION "AMSPerfmMonitor"
#define AMS_LOG_FILE_PREFIX "MIRPAMS_"
#define AMS_DEFAULT_QDV_COM_DIR "ZOZUVOZURAzi/"

class CCoreAMSGlobalCtrl : public Kavrin::CCtrlCoreBase {
public:
    CCoreAMSGlobalCtrl();
    ~CCoreAMSGlobalCtrl() override;

    // ---- life cycle (Init and Fini are the base's counted ones) ----
    BOOL IsUseLogConfigFile() override = 0;
    BOOL PrintParam() override;
    BOOL InitAllResource() override;
    BOOL FiniAllResource() override;
    DWORD GetSDKVersion() override;
    // Reads the log-switch file into the zero-filled record; 1 when its log section was read.
    virtual BOOL ReadLogSwitchFile(LOG_SWITCH_CFG* pCfg);
    virtual BOOL InitLog();
    virtual void TimeThreadCallback();
    virtual BOOL CreateDeviceManager();
    virtual void DestroyDeviceManager();
    virtual BOOL CreateServerManager() = 0;
    virtual void DestroyServerManager();

    // ---- managers, created on first use once initialised (NULL when they cannot be) ----
    CCoreAMSServerManager* GetAMSServerManager();
    CCoreDeviceManager* GetAMSDeviceManager();

    // ---- configuration ----
    BOOL SetSDKInitCfg(DWORD dwType, const void* pInBuff);
    BOOL SetAlarmPictureSeparate(BYTE byAlarmPictureSeparate);
    BYTE GetAlarmPictureSeparate();
    BOOL SetAccessSecurity(BYTE byAccessSecurity);
    BYTE GetAccessSecurity();
    BOOL SetQDVComPath(const char* pPath);
    // pPath holds AMS_QDV_COM_PATH_LEN + 1 bytes.
    BOOL GetQDVComPath(char* pPath);
    // The IP text (a host name too) is resolved in place, then the record is kept.
    BOOL SetPublicIpPort(PUB_IP_ADDR* pAddr);
    void GetAbility(AMS_ABILITY_CFG* pOut);
    void GetThreadCfg(AMS_THREAD_CFG* pOut);
    void GetMemPoolCfg(AMS_MEMPOOL_CFG* pOut);
    // Every setting back to its load-time default.
    void SetDefaultParam();
    // The alarm service's own library slots 0 to 3.
    Kavrin::CDependLibLoader* GetLibLoader() { return &m_struLibLoader; }

    // ---- the control's own mutex (not the base's): refuses before initialisation
    // and while the last Fini tears down, so that no creation waits for a teardown ----
    BOOL Lock() TRY_ACQUIRE(TRUE, m_csLock);
    BOOL Unlock() RELEASE(m_csLock);

    BOOL IsInitialised();
    BOOL IsTimerThreadRunning();

    static uint32_t TimerThread(void* pParam);
    // Test hook: while set, starting the timer thread fails.
    static void SetFailTimerThread(BOOL bFail);
    // The log service's head callback: the parameter lines at the head of every file.
    static void LogHeadCallBack(void* pUser);

protected:
    // Takes the mutex whatever the state (teardown and creation paths).
    BOOL LockAlways() TRY_ACQUIRE(TRUE, m_csLock);
    // Publishes a checked manager (under the lock).
    void SetServerManager(CCoreAMSServerManager* pManager);
    void StopTimerThread();

    std::atomic<DWORD> m_bCoreInit;
    std::atomic<DWORD> m_bInit;
    std::atomic<CCoreAMSServerManager*> m_pServerManager;
    std::atomic<CCoreDeviceManager*> m_pDeviceManager;

private:
    void TimerLoop();
    BOOL SetAbilityCfg(const void* pInBuff);
    BOOL SetThreadCfg(const void* pInBuff);
    BOOL SetMemPoolCfg(const void* pInBuff);
    BOOL SetLibPath(DWORD dwType, const char* pPath);
    BOOL SetOpenSSLDir(const char* pDir);

    std::atomic<QMT_HANDLE> m_hTimerThread;
    std::atomic<DWORD> m_bStopTimer;

    QMT_MUTEX_T m_csLock;
    std::atomic<DWORD> m_bMutexCreated;

    // Records copied by other threads at any time.
    std::mutex m_csCfg;
    AMS_ABILITY_CFG m_struAbility;
    AMS_THREAD_CFG m_struThreadCfg;
    AMS_MEMPOOL_CFG m_struMemPoolCfg;
    PUB_IP_ADDR m_struPublicAddr;
    char m_szQDVComPath[AMS_QDV_COM_PATH_LEN + 1];
    char m_szInitTime[AMS_INIT_TIME_LEN];

    std::atomic<BYTE> m_byAccessSecurity;
    std::atomic<BYTE> m_byAlarmPictureSeparate;
};

class CMIRPAMSGlobalCtrl : public CCoreAMSGlobalCtrl {
public:
    CMIRPAMSGlobalCtrl();
    ~CMIRPAMSGlobalCtrl() override;

    BOOL IsUseLogConfigFile() override;
    BOOL FiniAllResource() override;
    DWORD GetSDKVersion() override;
    BOOL ReadLogSwitchFile(LOG_SWITCH_CFG* pCfg) override;
    BOOL InitLog() override;
    BOOL CreateServerManager() override;
};

// The one control of the alarm service.
CMIRPAMSGlobalCtrl* GetAMSGlobalCtrl();
// Shortcuts on the control.
CCoreAMSServerManager* GetAMSServerManager();
CCoreDeviceManager* GetAMSDeviceManager();

}  // namespace NETDovek

#endif

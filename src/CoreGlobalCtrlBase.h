// The core's global control: every process-wide state of the core in one object.
// The header knows the subsystems' classes by name only: their objects are made and
// destroyed by the operations each subsystem registers (CoreSubsystemOps.h), so no
// core file includes a link, crypto or reliable-UDP header. Split by concern:
//   CoreGlobalCtrlBase.cpp      construction, defaults, initialisation and teardown, timer thread
//   CoreGlobalCtrlConfig.cpp    initial and local configuration, settings
//   CoreLastError.cpp           last error (CCoreLastError), forwarded here
//   CoreGlobalCtrlLogTags.cpp   log tags, over CCoreLogTags (CoreLogTags.cpp)
//   CoreGlobalCtrlRegistry.cpp  registries (CCoreRegistry, CoreRegistry.cpp), library locks, library loader
//   CoreGlobalCtrlMemPool.cpp   memory pools, over CCoreMemPools (CoreMemPools.cpp)
//   CoreGlobalCtrlLocalAddr.cpp local addresses
//   CoreGlobalCtrlObjects.cpp   the core's own objects created on first use
//   CoreGlobalCtrlSlots.cpp     the subsystems' objects, through their registered operations
//   CoreGlobalCtrlPorts.cpp     local-port rings and port multiplexing
#ifndef CORE_GLOBAL_CTRL_BASE_H
#define CORE_GLOBAL_CTRL_BASE_H

#include <atomic>

#include "QMT.h"
#include "CoreConfig.h"
#include "CoreLastError.h"
#include "CoreLogTags.h"
#include "CoreMemPools.h"
#include "CoreRegistry.h"
#include "CoreSubsystemOps.h"
#include "LocalAddress.h"
#include "Module/Log/LogModule.h"
#include "kavrin/CtrlCoreBase.h"

namespace Kavrin {

class CLogService;
class CPerformanceBase;
class CMemoryMgr;
class CTimerProxyMgr;
class CMsgCallBackBase;
class CZlibAPI;
class CTimeConsumingMgr;
// Objects of the link, crypto and reliable-UDP subsystems, created on first use.
class CAsyncManager;
class CServerLinkMgr;
class CSecureLinkListenMgr;
class CSecureServerLinkMgr;
class CQZUDPLinkMgr;
class CMqttListenMgr;
class CMqttServerMgr;
class CPortPoolMgr;
class CSSLTrans;
class COpenSSLAPI;
class CZelkTrans;
class CRSAKey;
class CECDHKey;
class CTcpPortPool;
class CUdpPortPool;
class CPortMultiplexList;

#define COREBASE_TIMER_STACK 0x20000
#define COREBASE_TIMER_TICK_MS 10
#define COREBASE_TIMER_RELEASE_TICKS 100

// Steps of InitAllResource, numbered as a test hook may fail them.
#define COREBASE_INIT_STEP_RUNTIME 1
#define COREBASE_INIT_STEP_LOCKS 2
#define COREBASE_INIT_STEP_LOG_TAGS 3
#define COREBASE_INIT_STEP_MEMPOOL 4
#define COREBASE_INIT_STEP_LOG_SERVICE 5
#define COREBASE_INIT_STEP_PERFORMANCE 6
#define COREBASE_INIT_STEP_TLS 7
#define COREBASE_INIT_STEP_MSG_CALLBACK 8
#define COREBASE_INIT_STEP_TIMER_PROXY 9
#define COREBASE_INIT_STEP_ASYNC_IO 10
#define COREBASE_INIT_STEP_PORT_LISTS 11
#define COREBASE_INIT_STEP_TIMER_THREAD 12
#define COREBASE_INIT_STEP_LOCAL_IP 13
#define COREBASE_INIT_STEP_COUNT 13

class CCoreGlobalCtrlBase : public CCtrlCoreBase {
public:
    CCoreGlobalCtrlBase();
    ~CCoreGlobalCtrlBase() override;

    static CCoreGlobalCtrlBase* GetCoreGlobalCtrl();

    // ---- life cycle ----
    BOOL Init() override;
    BOOL Fini() override;
    BOOL IsUseLogConfigFile() override;
    BOOL PrintParam() override;
    BOOL InitAllResource() override;
    BOOL FiniAllResource() override;
    DWORD GetSDKVersion() override;
    BOOL IsInitialised();

    // Test hook: the given step of InitAllResource fails (0: none).
    static void SetInitFailStep(DWORD dwStep);

    // ---- last error (per thread once initialised, process-wide before) ----
    void SetLastError(DWORD dwError) { m_struLastError.Set(dwError); }
    DWORD GetLastError() { return m_struLastError.Get(); }
    void SetLastErrorEx(DWORD dwFirst, DWORD dwSecond) { m_struLastError.SetEx(dwFirst, dwSecond); }
    void GetLastErrorEx(DWORD* pFirst, DWORD* pSecond) { m_struLastError.GetEx(pFirst, pSecond); }

    // ---- configuration ----
    BOOL SetInitConfig(DWORD dwType, const void* pInBuff);
    BOOL SetSDKLocalCfg(DWORD dwType, const void* pInBuff);
    BOOL GetSDKLocalCfg(DWORD dwType, void* pOutBuff);
    CORE_THREADPOOL_PARAM* GetThreadPoolParam(CORE_THREADPOOL_PARAM* pOut, int32_t iKind);
    CORE_ABILITY_CFG* GetAbility(CORE_ABILITY_CFG* pOut);
    BOOL SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond);
    int32_t GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond);
    BOOL SetRecvTimeOut(DWORD dwTimeOut);
    DWORD GetRecvTimeOut();
    BOOL SetUseNagle(DWORD dwUse);
    BOOL GetUseNagle(DWORD* pOut);
    BOOL GetNagleSwitch(DWORD* pOut) { return GetUseNagle(pOut); }
    BOOL SetMemPoolParam(DWORD dwKind, const CORE_MEMPOOL_PARAM* pParam);
    void SetTcpPortRange(WORD wMin, WORD wMax);
    void GetTcpPortRange(WORD* pMin, WORD* pMax);
    void SetUdpPortRange(WORD wMin, WORD wMax);
    void GetUdpPortRange(WORD* pMin, WORD* pMax);
    BOOL GetProxyByID(int32_t iHandle, CORE_PROXY_PARAM* pOut);
    CORE_CHAR_CONVERT_FN GetCharConvertFunc();
    WORD GetLogFileReserve();
    DWORD IsUseMemPool();
    DWORD IsUseAsyncIO();
    DWORD GetModeSwitch();
    void SetAsyncIO(DWORD dwUse);
    static const char* GetCipherList();
    // Every field back to its default (also the loader paths and the object pointers).
    void SetDefaultParam();

    // ---- objects created on first use (NULL when creation failed) ----
    static CMemoryMgr* GetMemoryMgr();
    static CTimerProxyMgr* GetTimerProxyMgr();
    static CAsyncManager* GetAsyncLinkMgr();
    static CZlibAPI* GetZlibAPIEx();
    static COpenSSLAPI* GetOpenSSLAPI();
    CMemoryMgr* GetMemoryMgrObj();
    CTimerProxyMgr* GetTimerProxyMgrObj();
    CAsyncManager* CreateAsyncLinkMgr();
    CServerLinkMgr* GetServerLinkMgr();
    CServerLinkMgr* CreateServerLinkMgr();
    CSecureLinkListenMgr* GetSecureLinkServerMgr();
    CSecureServerLinkMgr* GetSecureLinkMgr();
    CQZUDPLinkMgr* GetQZUDPLinkMgr();
    CMqttListenMgr* GetMqttListenMgr();
    CMqttServerMgr* GetMqttServerMgr();
    CMsgCallBackBase* GetMsgCallBackBase();
    CTimeConsumingMgr* GetTimeConsumingMgr();
    CPortPoolMgr* GetPortPoolMgr();
    CZlibAPI* GetZlibAPI();
    CSSLTrans* GetSSLTrans();
    CZelkTrans* GetZelkTrans();
    CRSAKey* GetRSAEncrypt();
    // The RSA holder if one was made, without making it.
    CRSAKey* PeekRSAEncrypt() const { return static_cast<CRSAKey*>(m_pSlot[CORE_SLOT_RSA_KEY].load()); }
    CECDHKey* GetECDHEncrypt();

    // ---- log service, performance, registries ----
    CLogService* GetLogService();
    CPerformanceBase* GetPerformance();
    int32_t RegisterLogService(CLogService* pService);
    void UnregisterLogService(CLogService* pService);
    int32_t RegisterPerformance(CPerformanceBase* pPerformance);
    void UnregisterPerformance(CPerformanceBase* pPerformance);
    void SetExtPrintFunc(LOG_EXTERNAL_PRINT fnPrint);
    LOG_EXTERNAL_PRINT GetExtPrintFunc();
    // Live private parts (changed by the object allocation).
    void IncPrivateCount();
    void DecPrivateCount();
    DWORD GetPrivateCount();

    // ---- library locks (FALSE before the locks exist) ----
    BOOL SSLLibLock();
    BOOL SSLLibUnlock();
    BOOL LibiconvLibLock();
    BOOL LibiconvLibUnlock();
    BOOL ZelkLibLock();
    BOOL ZelkLibUnlock();
    BOOL ZlibLibLock();
    BOOL ZlibLibUnlock();

    // ---- libraries of the embedded loader ----
    void* LoadLib(DWORD dwSlot);
    void* LoadLibQuiet(DWORD dwSlot);
    BOOL SetDllLoadPath(DWORD dwSlot, const char* pPath);
    BOOL SetDllLoadDir(DWORD dwSlot, const char* pDir);
    CDependLibLoader* GetLibLoader() { return &m_struLibLoader; }

    // ---- local addresses ----
    int32_t UpdateLocalIP();
    int32_t RefreshLocalIP();
    // dwIPv4 in host order; IPv6 compared over all 16 bytes.
    BOOL SelectLocalIP(const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6);
    int32_t SetValidIP(DWORD dwIndex, BOOL bUse);
    int32_t SetValidIPv6(DWORD dwIndex, BOOL bUse);
    // The selected IPv4 address as the table holds it (network byte order).
    int32_t GetLocalIPAddr(DWORD* pAddr);
    int32_t GetLocalIP(char* pIP);
    int32_t GetLocalIPv6(BYTE* pIPv6);
    BOOL GetLocalMac(BYTE* pMac, const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6);
    int32_t GetLocalIPv4List(char* pOut, DWORD* pCount, DWORD* pUse);
    int32_t GetLocalIPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse);
    DWORD IsUseValidIP();
    CLocalAddress* GetLocalAddress() { return &m_struLocalAddr; }

    // ---- log tags ----
    BOOL AddLogTag(DWORD dwTag);
    BOOL DelLogTag(DWORD dwTag);
    BOOL ClearLogTag();
    BOOL IsLogTag(DWORD dwTag);

    // ---- memory pools ----
    BOOL CreateGlobalMemoryPool();
    BOOL ReleaseGlobalMemoryPool();
    BOOL ReleaseAllIdleMemPool(BOOL bTimer);
    int32_t GetMemPoolIndex(DWORD dwKind);
    int32_t GetObjectPrivateMemPoolIndex();
    int32_t GetMemberPrivateMemPoolIndex();
    int32_t GetLinkMemPoolIndex();
    BOOL IsMemPoolCreated();
    CORE_MEMPOOL_PARAM GetMemPoolParam(DWORD dwKind);

    // ---- local ports and port multiplexing (the rings and lists come with the links) ----
    WORD GetTcpPort(WORD wFamily);
    WORD GetUdpPort(WORD wFamily);
    BOOL ReleasePort(BOOL bUdp, WORD wPort);
    BOOL ReleaseTcpPort(WORD wPort);
    BOOL ReleaseUdpPort(WORD wPort);
    BOOL IsTcpPortRangeSet();
    BOOL IsUdpPortRangeSet();
    int32_t CreateTcpPortPool();
    int32_t CreateUdpPortPool();
    void CleanupTcpPortPool();
    void CleanupUdpPortPool();
    DWORD IsUsePortMulti();
    BOOL CreatPortMultiList();
    BOOL DestroyPortMultiList();
    BOOL InsertPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD wPort);
    BOOL DeletePortMulti(BOOL bUdp, WORD wPort, const QMT_ADDR_T* pAddr, DWORD* pRemoved);
    BOOL FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort);
    DWORD PortMultiTotalNum(BOOL bUdp);
    BOOL ReleasePortMultiList(BOOL bUdp);
    // Ports a ring holds now (for checks).
    DWORD TcpPortPoolCount();
    DWORD UdpPortPoolCount();

    // ---- timer thread ----
    static uint32_t TimerThread(void* pParam);
    BOOL IsTimerThreadRunning();

private:
    BOOL CreateLocks();
    void DestroyLocks();
    BOOL LockOne(QMT_MUTEX_T* pMutex);
    BOOL UnlockOne(QMT_MUTEX_T* pMutex);
    BOOL FailStep(DWORD dwStep);
    void DestroyCreatedObjects();
    void DefaultLibPaths();
    // The log module's copy of the settings it reads.
    void PushLogSettings();
    // TRUE from the locks step of InitAllResource to that of FiniAllResource: only
    // then may objects that own threads or runtime resources be made.
    BOOL ResourcesUp() { return m_bLocksCreated.load() ? TRUE : FALSE; }

    // configuration, one helper per type (CoreGlobalCtrlConfig.cpp)
    BOOL SetAbilityCfg(const void* pInBuff);
    BOOL SetMemPoolCfg(const void* pInBuff);
    BOOL SetThreadPoolCfg(const void* pInBuff);
    BOOL SetPortRangeCfg(BOOL bUdp, const void* pInBuff);
    BOOL SetProxyCfg(const void* pInBuff);
    BOOL SetLogCallBackCfg(const void* pInBuff);
    BOOL SetCharConvertCfg(const void* pInBuff);
    BOOL SetSSLVerifyCfg(const void* pInBuff);
    BOOL SetPortMultiplexCfg(const void* pInBuff);
    BOOL SetModeSwitchCfg(const void* pInBuff);
    BOOL GetPortRangeCfg(BOOL bUdp, void* pOutBuff);
    BOOL GetCharConvertCfg(void* pOutBuff);
    BOOL GetProxyCfg(void* pOutBuff);
    BOOL GetSSLVerifyCfg(void* pOutBuff);
    BOOL GetPortMultiplexCfg(void* pOutBuff);
    BOOL GetModeSwitchCfg(void* pOutBuff);

    // port rings and lists (CoreGlobalCtrlPorts.cpp)
    void CreatePortParts();
    void DestroyPortParts();
    BOOL CreatePortMultiLocks();
    void DestroyPortMultiLocks();
    CPortMultiplexList* PortMultiList(BOOL bUdp) { return m_pPortMultiList[bUdp ? 1 : 0]; }

    // the subsystems' objects (CoreGlobalCtrlSlots.cpp)
    void* SlotObject(DWORD dwSlot);
    void DestroySlots(DWORD dwFirst, DWORD dwEnd);
    void PrintSubsystems();
    BOOL LocalCfgChanged(DWORD dwType);
    void FillSubsystemSettings(CORE_SUBSYSTEM_SETTINGS* pSettings);

    // state
    std::atomic<DWORD> m_bInitialised;
    std::atomic<DWORD> m_bLocksCreated;
    QMT_MUTEX_T m_csLocalAddr;
    QMT_MUTEX_T m_csSSLLib;
    QMT_MUTEX_T m_csLibiconv;
    QMT_MUTEX_T m_csZelkLib;
    QMT_MUTEX_T m_csZlibLib;
    // Guards the record-valued configuration (ranges, proxies, log-callback record),
    // which other threads copy at any time.
    qmt::qmt_mutex m_csConfig;

    // last error
    CCoreLastError m_struLastError;

    // local addresses
    CLocalAddress m_struLocalAddr;

    // configuration
    std::atomic<DWORD> m_dwMaxMqttConnection;
    std::atomic<DWORD> m_dwMqttFrameBudgetMB;
    std::atomic<DWORD> m_dwMqttFrameTimeOut;
    std::atomic<DWORD> m_dwMqttOutputCapKB;
    CORE_MEMPOOL_CFG m_struMemPoolCfg;
    std::atomic<DWORD> m_bNoMemPool;
    CORE_THREADPOOL_PARAM m_struThreadPool[COREBASE_THREADPOOL_KIND_COUNT];
    CORE_PORT_RANGE m_struTcpRange;
    CORE_PORT_RANGE m_struUdpRange;
    std::atomic<DWORD> m_bTcpRangeSet;
    std::atomic<DWORD> m_bUdpRangeSet;
    std::atomic<CORE_CHAR_CONVERT_FN> m_fnCharConvert;
    CORE_PROXY_TABLE m_struProxy;
    CORE_LOG_CALLBACK_CFG m_struLogCallBack;
    std::atomic<WORD> m_wLogFileReserve;
    CORE_SSL_VERIFY_CFG m_struSSLVerify;
    std::atomic<DWORD> m_bUsePortMulti;
    std::atomic<DWORD> m_dwModeSwitch;
    std::atomic<DWORD> m_dwConnectTimeOut;
    std::atomic<DWORD> m_dwConnectSecond;
    std::atomic<DWORD> m_dwRecvTimeOut;
    std::atomic<DWORD> m_bUseAsyncIO;
    std::atomic<DWORD> m_bUseNagle;

    // objects created on first use
    std::atomic<CMemoryMgr*> m_pMemoryMgr;
    std::atomic<CTimerProxyMgr*> m_pTimerProxyMgr;
    std::atomic<CTimeConsumingMgr*> m_pTimeConsumingMgr;
    std::atomic<CMsgCallBackBase*> m_pMsgCallBack;
    std::atomic<CZlibAPI*> m_pZlibAPI;
    // the subsystems' objects, by CORE_OBJECT_SLOT
    std::atomic<void*> m_pSlot[CORE_SLOT_COUNT];

    // local-port rings and port-multiplexing lists (index 0 TCP, 1 UDP), made with the control
    CTcpPortPool* m_pTcpPortPool;
    CUdpPortPool* m_pUdpPortPool;
    CPortMultiplexList* m_pPortMultiList[2];

    // log service and performance
    std::atomic<CLogService*> m_pLogService;
    std::atomic<CPerformanceBase*> m_pPerformance;
    CCoreRegistry m_struLogRegistry{&m_bLocksCreated};
    CCoreRegistry m_struPerfRegistry{&m_bLocksCreated};

    // log tags
    CCoreLogTags m_struLogTags{&m_bLocksCreated};

    std::atomic<DWORD> m_dwPrivateCount;

    // memory pools
    CCoreMemPools m_struMemPools;
    CORE_MEMPOOL_PARAM m_struMemPoolParam[COREBASE_MEMPOOL_KIND_COUNT];

    // timer thread
    std::atomic<QMT_HANDLE> m_hTimerThread;
    std::atomic<DWORD> m_bStopTimer;

    static std::atomic<DWORD> s_dwInitFailStep;
};

// The core's control, as every core and subsystem file reaches it.
inline CCoreGlobalCtrlBase* Ctrl() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

}  // namespace Kavrin

#endif

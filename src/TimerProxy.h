// Timer proxies: many small periodic jobs run from one exchange thread per
// proxy, each job on a worker of the proxy's own elastic pool.
//
// A client registers a callback in a numbered slot of a proxy; every interval
// the exchange thread hands each registered slot that is not already running
// to the pool. A slot never runs twice at once, and unregistering a slot waits
// for a running callback of that slot.
#ifndef TIMER_PROXY_H
#define TIMER_PROXY_H

#include <atomic>
#include <vector>

#include "QMT.h"
#include "kavrin/CoreSignal.h"
#include "kavrin/MemberBase.h"

#ifndef SDK_INVALID_ID
#define SDK_INVALID_ID 0xFFFFFFFFu
#endif

// Slots of the core's timer-proxy table.
#define TIMER_PROXY_MGR_MEMBERS 512
// Period of a proxy until Start, and the least one unless local configuration 22 is set.
#define TIMER_PROXY_DEFAULT_INTERVAL 1000
// A zero period would spin the exchange thread: passes are at least this far apart.
#define TIMER_PROXY_MIN_INTERVAL 1

typedef DWORD (*TIMER_PROXY_GET_INTERVAL)();
typedef int32_t (*TIMER_PROXY_CALLBACK)(void* pUserData);

// Creation record of a proxy.
typedef struct TIMER_PROXY_PARAM {
    DWORD dwTotalNum;                        // registration slots
    DWORD dwInterval;                        // period in ms
    TIMER_PROXY_GET_INTERVAL fnGetInterval;  // optional: asked for the period before every pass
    BYTE byThreadNum;                        // pool maximum; 0 takes the core's default
    BYTE byKeepThread;                       // 1 keeps the exchange thread while nothing is registered
    BYTE byRes[62];
} TIMER_PROXY_PARAM;

// Registration record of one slot.
typedef struct TIMER_PROXY_REGISTER {
    DWORD dwSessionIndex;  // the slot, below dwTotalNum
    BYTE byAutoRemove;     // 1: removed when the callback returns 0
    BYTE byRes[3];
    void* pUserData;                      // the callback's only argument
    TIMER_PROXY_CALLBACK fnDataCallBack;  // required
} TIMER_PROXY_REGISTER;

static_assert(sizeof(TIMER_PROXY_PARAM) == 80, "timer-proxy creation record");
static_assert(sizeof(TIMER_PROXY_REGISTER) == 24, "timer-proxy registration record");

namespace Kavrin {

class CTimerProxy;
struct TimerProxyRun;

// One slot's registration as the proxy keeps it. The exchange thread reads the
// index without the slot mutex; everything else is used under it.
struct TimerProxyMember {
    std::atomic<DWORD> dwSessionIndex;
    BYTE byAutoRemove;
    void* pUserData;
    TIMER_PROXY_CALLBACK fnDataCallBack;
    DWORD dwGeneration;  // raised by every registration and cleaning
};

// One slot's work record, posted to the pool.
struct TimerProxyWork {
    DWORD dwIndex;
    std::atomic<DWORD> dwRunId;  // the exchange run that posted it
    CTimerProxy* pOwner;
    std::atomic<DWORD> bRunning;
    BYTE byAutoRemove;
};

class CTimerProxy : public CMemberBase {
public:
    explicit CTimerProxy(DWORD dwTotalNum);
    ~CTimerProxy() override;

    // ullStartParam: the TIMER_PROXY_PARAM*.
    BOOL Start(uint64_t ullStartParam) override;
    // Waits until no flat registration call is inside the proxy.
    BOOL Stop() override;

    BOOL RigisterCommandIndex(const TIMER_PROXY_REGISTER* pRegister);
    BOOL UnRigisterCommandIndex(int32_t iSessionIndex);

    void IncUsingCount() { m_dwUsingCount.fetch_add(1); }
    void DecUsingCount() { m_dwUsingCount.fetch_sub(1); }
    DWORD GetInterval() const { return m_dwInterval.load(); }
    BOOL IsResourceReady() const { return m_bInitResource.load() != 0; }
    // The proxy whose callback the calling thread is running, or NULL.
    static CTimerProxy* CurrentProxy();

private:
    friend struct TimerProxyRun;

    BOOL AllocResource();
    void FreeResource();
    BOOL AddProxyCycle();
    void ReleaseProxyCycle();
    void CleanupMember(DWORD dwIndex) REQUIRES(m_pMemberLock[dwIndex]);
    void ReapRetiredRuns(bool bAll);
    void ExchangeLoop(TimerProxyRun* pRun);
    static uint32_t ExchangeThread(void* pParam);
    static void ThreadPoolCB(void* pParam);
    // Runs the slot's callback holding the slot's mutex, so an unregistration waits for it.
    void RunWork(TimerProxyWork* pWork);

    std::atomic<DWORD> m_dwThreadRef;
    QMT_MUTEX_T m_ProxyLock;
    // The exchange thread now running (with its own exit signal), and runs told
    // to end whose thread could not be awaited at once (they ended from one of
    // their own pool threads).
    TimerProxyRun* m_pRun GUARDED_BY(m_ProxyLock);
    std::vector<TimerProxyRun*> m_vRetired GUARDED_BY(m_ProxyLock);
    DWORD m_dwNextRunId GUARDED_BY(m_ProxyLock);
    std::atomic<DWORD> m_bInitResource;
    DWORD m_dwTotalNum;
    std::atomic<DWORD> m_dwInterval;
    std::atomic<TIMER_PROXY_GET_INTERVAL> m_fnGetInterval;
    std::atomic<DWORD> m_dwUsingCount;
    DWORD m_dwThreadNum;
    std::atomic<DWORD> m_bExit;
    std::atomic<DWORD> m_bKeepThread;
    TimerProxyMember* m_pMemberInfo;
    TimerProxyWork* m_pMemberProccess;
    QMT_MUTEX_T* m_pMemberLock;
    DWORD m_dwMutexCreated;
    BOOL m_bProxyLockCreated;
};

class CTimerProxyMgr : public CMemberMgrBase {
public:
    explicit CTimerProxyMgr(DWORD dwMembers = TIMER_PROXY_MGR_MEMBERS);
    ~CTimerProxyMgr() override;

    BOOL CheckResource() override;
    // ullCreateParam: the slot count of the new proxy.
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;

    // The proxy ID, -1 (with a last error) on failure.
    int32_t CreateProxy(const TIMER_PROXY_PARAM* pParam);
    BOOL DestroyProxy(int32_t iProxyID);
};

}  // namespace Kavrin

// 1 when registered, 0 otherwise (last error 17 for bad arguments, 41 for a missing
// manager or proxy or a used slot).
int32_t Interim_RigisterTimerProxy(int32_t iProxyID, const TIMER_PROXY_REGISTER* pRegister);
// 1 when the slot was removed (after any running callback of it has returned), else 0.
int32_t Interim_UnRigisterTimerProxy(int32_t iProxyID, int32_t iRigisterID);

#endif

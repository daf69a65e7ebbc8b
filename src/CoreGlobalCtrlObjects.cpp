// The core's own objects that the control makes on first use (memory manager, timer
// proxies, message callbacks, zlib table) and the teardown of every created object,
// subsystems included, in its fixed order.
#include "CoreGlobalCtrlBase.h"

#include "ComInterfaceCoreBase.h"
#include "CoreCreateOnce.h"
#include "MemoryMgr.h"
#include "MsgCallBack.h"
#include "Performance.h"
#include "TimeConsuming.h"
#include "TimerProxy.h"
#include "ZlibAPI.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"

namespace Kavrin {

#define CORE_TIMER_PROXY_MEMBERS 512

CMemoryMgr* CCoreGlobalCtrlBase::GetMemoryMgr() { return GetCoreGlobalCtrl()->GetMemoryMgrObj(); }

CTimerProxyMgr* CCoreGlobalCtrlBase::GetTimerProxyMgr() { return GetCoreGlobalCtrl()->GetTimerProxyMgrObj(); }

CZlibAPI* CCoreGlobalCtrlBase::GetZlibAPIEx() { return GetCoreGlobalCtrl()->GetZlibAPI(); }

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

CTimeConsumingMgr* CCoreGlobalCtrlBase::GetTimeConsumingMgr()
{
    return CreateOnce(
        this, m_pTimeConsumingMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CTimeConsumingMgr* p = KeepIfReady(NewOrNull<CTimeConsumingMgr>(TIME_CONSUMING_MGR_MEMBERS),
                                               &CTimeConsumingMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "CCoreGlobalCtrlBase::GetTimeConsumingMgr, New CTimeConsumingMgr Failed");
            }
            return p;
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

void CCoreGlobalCtrlBase::DestroyCreatedObjects()
{
    Lock();
    // The link subsystem's objects go first, then the timer proxies, then
    // asynchronous IO and the shared SSL object.
    DestroySlots(0, CORE_SLOT_FIRST_TRANSPORT);
    // Probes give their slots back to the shared timer proxy, which its manager destroys.
    if (CTimeConsumingMgr* p = m_pTimeConsumingMgr.load()) {
        delete p;
        m_pTimeConsumingMgr.store(nullptr);
    }
    if (CTimerProxyMgr* p = m_pTimerProxyMgr.exchange(nullptr)) delete p;
    DestroySlots(CORE_SLOT_FIRST_TRANSPORT, CORE_SLOT_COUNT);
    if (CPerformanceBase* p = m_pPerformance.exchange(nullptr)) PerformanceDestroy(p);
    if (CMsgCallBackBase* p = m_pMsgCallBack.exchange(nullptr)) delete p;
    // The writer writes out its queue first, while the service can still be reached:
    // a file it opens for the last lines gets its head lines through this pointer.
    // Only then is the pointer cleared and the service destroyed.
    if (CLogService* p = m_pLogService.load()) {
        p->Stop();
        m_pLogService.store(nullptr);
        LogModule_SetService(nullptr);
        CLogService::Destroy(p);
    }
    if (CZlibAPI* p = m_pZlibAPI.exchange(nullptr)) delete p;
    Unlock();
}

}  // namespace Kavrin

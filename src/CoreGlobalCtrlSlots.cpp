// The subsystems' objects the control holds: made on first use through the operations
// their subsystem registered, destroyed in the slots' order, printed at the head of
// each log file. The getters keep their names; the types are known here by name only.
#include "CoreGlobalCtrlBase.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreCreateOnce.h"
#include "CoreServices.h"

namespace Kavrin {

namespace {

std::atomic<const CORE_SUBSYSTEM_OPS*> s_pSubsystemOps[CORE_SUBSYSTEM_COUNT] = {};

// Stateless, so it is there before any subsystem registers, whatever the order of load.
constinit const CCoreServices s_struCoreServices{};

struct CORE_SLOT_RULE {
    DWORD dwSubsystem;
    // Made only while the core is initialised; otherwise from the locks step on.
    bool bNeedsInit;
    // The pointer is cleared before the object is destroyed. The others stay reachable
    // while they go: what they stop still looks them up.
    bool bClearFirst;
};

constexpr CORE_SLOT_RULE s_struSlotRule[CORE_SLOT_COUNT] = {
    {CORE_SUBSYSTEM_LINK, true, false},     // MQTT listen sessions
    {CORE_SUBSYSTEM_LINK, true, false},     // server links
    {CORE_SUBSYSTEM_LINK, true, false},     // secure listen links
    {CORE_SUBSYSTEM_LINK, true, false},     // secure sessions
    {CORE_SUBSYSTEM_RUDP, true, false},     // reliable-UDP links
    {CORE_SUBSYSTEM_LINK, true, false},     // MQTT sessions
    {CORE_SUBSYSTEM_LINK, false, true},     // port pools
    {CORE_SUBSYSTEM_LINK, false, false},    // asynchronous IO
    {CORE_SUBSYSTEM_LINK, false, true},     // packet-quality transport
    {CORE_SUBSYSTEM_CRYPTO, false, true},   // RSA key holder
    {CORE_SUBSYSTEM_CRYPTO, false, true},   // ECDH key holder
    {CORE_SUBSYSTEM_CRYPTO, false, true}};  // shared SSL object

}  // namespace

void* CCoreGlobalCtrlBase::SlotObject(DWORD dwSlot)
{
    const CORE_SLOT_RULE& struRule = s_struSlotRule[dwSlot];
    return CreateOnce(
        this, m_pSlot[dwSlot],
        [this, &struRule] { return (struRule.bNeedsInit ? IsInitialised() : ResourcesUp()) != FALSE; },
        [this, dwSlot, &struRule]() -> void* {
            const CORE_SUBSYSTEM_OPS* pOps = s_pSubsystemOps[struRule.dwSubsystem].load();
            if (pOps == nullptr || pOps->pfnCreate == nullptr) {
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
                return nullptr;
            }
            CORE_SUBSYSTEM_SETTINGS struSettings;
            FillSubsystemSettings(&struSettings);
            return pOps->pfnCreate(dwSlot, &struSettings);
        });
}

void CCoreGlobalCtrlBase::FillSubsystemSettings(CORE_SUBSYSTEM_SETTINGS* pSettings)
{
    memset(pSettings, 0, sizeof(*pSettings));
    for (DWORD i = 0; i < COREBASE_THREADPOOL_KIND_COUNT; i++)
        GetThreadPoolParam(&pSettings->struThreadPool[i], (int32_t)i);
    GetAbility(&pSettings->struAbility);
    pSettings->bUseMemPool = IsUseMemPool();
    pSettings->bUseAsyncIO = IsUseAsyncIO();
}

void CCoreGlobalCtrlBase::DestroySlots(DWORD dwFirst, DWORD dwEnd)
{
    for (DWORD dwSlot = dwFirst; dwSlot < dwEnd; dwSlot++) {
        const CORE_SLOT_RULE& struRule = s_struSlotRule[dwSlot];
        void* p = struRule.bClearFirst ? m_pSlot[dwSlot].exchange(nullptr) : m_pSlot[dwSlot].load();
        if (p == nullptr) continue;
        // Only a registered subsystem made it, so its operations are there.
        const CORE_SUBSYSTEM_OPS* pOps = s_pSubsystemOps[struRule.dwSubsystem].load();
        pOps->pfnDestroy(dwSlot, p);
        m_pSlot[dwSlot].store(nullptr);
    }
}

void CCoreGlobalCtrlBase::PrintSubsystems()
{
    for (auto& ops : s_pSubsystemOps) {
        const CORE_SUBSYSTEM_OPS* pOps = ops.load();
        if (pOps != nullptr && pOps->pfnPrint != nullptr) pOps->pfnPrint();
    }
}

BOOL CCoreGlobalCtrlBase::LocalCfgChanged(DWORD dwType)
{
    BOOL bRet = TRUE;
    for (auto& ops : s_pSubsystemOps) {
        const CORE_SUBSYSTEM_OPS* pOps = ops.load();
        if (pOps != nullptr && pOps->pfnLocalCfgChanged != nullptr && !pOps->pfnLocalCfgChanged(dwType)) bRet = FALSE;
    }
    return bRet;
}

CAsyncManager* CCoreGlobalCtrlBase::CreateAsyncLinkMgr()
{
    return static_cast<CAsyncManager*>(SlotObject(CORE_SLOT_ASYNC_MGR));
}

CAsyncManager* CCoreGlobalCtrlBase::GetAsyncLinkMgr() { return GetCoreGlobalCtrl()->CreateAsyncLinkMgr(); }

CServerLinkMgr* CCoreGlobalCtrlBase::GetServerLinkMgr() { return CreateServerLinkMgr(); }

CServerLinkMgr* CCoreGlobalCtrlBase::CreateServerLinkMgr()
{
    return static_cast<CServerLinkMgr*>(SlotObject(CORE_SLOT_SERVER_LINK_MGR));
}

// The names are crossed: the "server" getter holds the listen endpoints.
CSecureLinkListenMgr* CCoreGlobalCtrlBase::GetSecureLinkServerMgr()
{
    return static_cast<CSecureLinkListenMgr*>(SlotObject(CORE_SLOT_SECURE_LISTEN_MGR));
}

CSecureServerLinkMgr* CCoreGlobalCtrlBase::GetSecureLinkMgr()
{
    return static_cast<CSecureServerLinkMgr*>(SlotObject(CORE_SLOT_SECURE_SESSION_MGR));
}

CQZUDPLinkMgr* CCoreGlobalCtrlBase::GetQZUDPLinkMgr()
{
    return static_cast<CQZUDPLinkMgr*>(SlotObject(CORE_SLOT_QZUDP_LINK_MGR));
}

CMqttListenMgr* CCoreGlobalCtrlBase::GetMqttListenMgr()
{
    return static_cast<CMqttListenMgr*>(SlotObject(CORE_SLOT_MQTT_LISTEN_MGR));
}

CMqttServerMgr* CCoreGlobalCtrlBase::GetMqttServerMgr()
{
    return static_cast<CMqttServerMgr*>(SlotObject(CORE_SLOT_MQTT_SERVER_MGR));
}

CPortPoolMgr* CCoreGlobalCtrlBase::GetPortPoolMgr()
{
    return static_cast<CPortPoolMgr*>(SlotObject(CORE_SLOT_PORT_POOL_MGR));
}

CSSLTrans* CCoreGlobalCtrlBase::GetSSLTrans() { return static_cast<CSSLTrans*>(SlotObject(CORE_SLOT_SSL_TRANS)); }

CZelkTrans* CCoreGlobalCtrlBase::GetZelkTrans() { return static_cast<CZelkTrans*>(SlotObject(CORE_SLOT_ZELK_TRANS)); }

CRSAKey* CCoreGlobalCtrlBase::GetRSAEncrypt() { return static_cast<CRSAKey*>(SlotObject(CORE_SLOT_RSA_KEY)); }

CECDHKey* CCoreGlobalCtrlBase::GetECDHEncrypt() { return static_cast<CECDHKey*>(SlotObject(CORE_SLOT_ECDH_KEY)); }

COpenSSLAPI* CCoreGlobalCtrlBase::GetOpenSSLAPI()
{
    // The table is process-wide; making the shared object does not bind OpenSSL.
    GetCoreGlobalCtrl()->GetSSLTrans();
    const CORE_SUBSYSTEM_OPS* pOps = s_pSubsystemOps[CORE_SUBSYSTEM_CRYPTO].load();
    return pOps != nullptr && pOps->pfnOpenSSLAPI != nullptr ? pOps->pfnOpenSSLAPI() : nullptr;
}

}  // namespace Kavrin

const Kavrin::CCoreServices* CoreBase_RegisterSubsystem(DWORD dwSubsystem, const CORE_SUBSYSTEM_OPS* pOps)
{
    if (dwSubsystem < CORE_SUBSYSTEM_COUNT) Kavrin::s_pSubsystemOps[dwSubsystem].store(pOps);
    return &Kavrin::s_struCoreServices;
}

const CORE_SUBSYSTEM_OPS* CoreBase_SubsystemOps(DWORD dwSubsystem)
{
    return dwSubsystem < CORE_SUBSYSTEM_COUNT ? Kavrin::s_pSubsystemOps[dwSubsystem].load() : nullptr;
}

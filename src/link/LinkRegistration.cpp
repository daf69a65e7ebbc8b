// The link subsystem's face to the core: how the control makes and destroys the link
// managers it holds (asynchronous IO, server links, MQTT, secure links, port pools,
// the packet-quality transport). Registered when the library is loaded.
#include "ComInterfaceCoreBase.h"
#include "CoreCreateOnce.h"
#include "CoreSubsystemOps.h"
#include "link/stream/LinkCore.h"
#include "link/mqtt/MqttListenSession.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/mqtt/ServerLinkMQTT.h"
#include "link/port/PortPoolMgr.h"
#include "link/secure/SecureLinkMgr.h"
#include "link/server/ServerLinkMgr.h"
#include "link/stream/AsyncManager.h"
#include "link/zelk/ServerLinkZELK.h"
#include "link/zelk/ServerLinkZELKDTLS.h"
#include "link/zelk/ZelkTrans.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Logs the failure text, sets 41 when asked, and hands NULL on.
template <typename T>
T* Failed(T* p, const char* pText, bool bSetError)
{
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pText);
        if (bSetError) CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return p;
}

template <typename T>
CServerLinkBase* NewServerLink(int32_t iPoolIndex)
{
    return new (iPoolIndex) T();
}

// The server-link kinds of the folders above link/server.
constexpr SERVER_LINK_KIND s_struServerKinds[] = {
    {SERVER_LINK_PRO_MQTT, sizeof(CServerLinkMQTT), &NewServerLink<CServerLinkMQTT>},
    {SERVER_LINK_PRO_ZELK, sizeof(CServerLinkZELK), &NewServerLink<CServerLinkZELK>},
    {SERVER_LINK_PRO_ZELK_DTLS, sizeof(CServerLinkZELKDTLS), &NewServerLink<CServerLinkZELKDTLS>}};

void* CreateLinkObject(DWORD dwSlot, const CORE_SUBSYSTEM_SETTINGS* pSettings)
{
    switch (dwSlot) {
    case CORE_SLOT_ASYNC_MGR: {
        // Its worker threads are made only while the core's resources exist.
        CAsyncManager* p =
            NewOrNull<CAsyncManager>(pSettings->struThreadPool[ENUM_COREBASE_THREADPOOL_ASYNCIO].dwMaxCount);
        Failed(p, "CCoreGlobalCtrlBase::CreateAsyncLinkMgr, New CAsyncManager Failed", true);
        // On a failed check the manager has logged its failure and set 41.
        return KeepIfReady(p, &CAsyncManager::CheckResource);
    }
    case CORE_SLOT_SERVER_LINK_MGR: {
        const CORE_THREADPOOL_PARAM& struParam = pSettings->struThreadPool[ENUM_COREBASE_THREADPOOL_SERVERLINK];
        // Kept even when its pool is missing: it then refuses every creation (41).
        return Failed(NewOrNull<CServerLinkMgr>(struParam.dwMaxCount, struParam.dwStackSize, s_struServerKinds,
                                                (DWORD)(sizeof(s_struServerKinds) / sizeof(s_struServerKinds[0]))),
                      "CCoreGlobalCtrlBase::CreateServerLinkMgr, New CServerLinkMgr Failed", false);
    }
    case CORE_SLOT_SECURE_LISTEN_MGR:
        return Failed(
            KeepIfReady(NewOrNull<CSecureLinkListenMgr>(SECURE_MGR_MEMBERS), &CSecureLinkListenMgr::CheckResource),
            "CCoreGlobalCtrlBase::GetSecureLinkServerMgr, New CSecureLinkListenMgr Failed", true);
    case CORE_SLOT_SECURE_SESSION_MGR:
        return Failed(
            KeepIfReady(NewOrNull<CSecureServerLinkMgr>(SECURE_MGR_MEMBERS), &CSecureServerLinkMgr::CheckResource),
            "CCoreGlobalCtrlBase::GetSecureLinkMgr, New CSecureServerLinkMgr Failed", true);
    case CORE_SLOT_MQTT_LISTEN_MGR:
        return Failed(KeepIfReady(NewOrNull<CMqttListenMgr>(MQTT_LISTEN_MGR_MEMBERS), &CMqttListenMgr::CheckResource),
                      "CCoreGlobalCtrlBase::GetMqttListenMgr, New CMqttListenMgr Failed", false);
    case CORE_SLOT_MQTT_SERVER_MGR:
        return Failed(KeepIfReady(NewOrNull<CMqttServerMgr>(
                                      pSettings->struAbility.dwMaxMqttConnection,
                                      pSettings->struThreadPool[ENUM_COREBASE_THREADPOOL_TIMERPROXY].dwMaxCount),
                                  &CMqttServerMgr::CheckResource),
                      "CCoreGlobalCtrlBase::GetMqttServerMgr, New CMqttServerMgr Failed", false);
    case CORE_SLOT_PORT_POOL_MGR: {
        CPortPoolMgr* p = KeepIfReady(NewOrNull<CPortPoolMgr>(), &CPortPoolMgr::Init);
        if (p == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return p;
    }
    case CORE_SLOT_ZELK_TRANS:
        // The library is loaded by CoreBase_CreateZelkTrans, not here.
        return Failed(NewOrNull<CZelkTrans>(), "CCoreGlobalCtrlBase::GetZelkTrans, new CZelkTrans Failed", true);
    default: return nullptr;
    }
}

void DestroyLinkObject(DWORD dwSlot, void* p)
{
    switch (dwSlot) {
    case CORE_SLOT_ASYNC_MGR: delete static_cast<CAsyncManager*>(p); break;
    case CORE_SLOT_SERVER_LINK_MGR: delete static_cast<CServerLinkMgr*>(p); break;
    case CORE_SLOT_SECURE_LISTEN_MGR: delete static_cast<CSecureLinkListenMgr*>(p); break;
    case CORE_SLOT_SECURE_SESSION_MGR: delete static_cast<CSecureServerLinkMgr*>(p); break;
    case CORE_SLOT_MQTT_LISTEN_MGR: delete static_cast<CMqttListenMgr*>(p); break;
    case CORE_SLOT_MQTT_SERVER_MGR: delete static_cast<CMqttServerMgr*>(p); break;
    case CORE_SLOT_PORT_POOL_MGR: delete static_cast<CPortPoolMgr*>(p); break;
    case CORE_SLOT_ZELK_TRANS: delete static_cast<CZelkTrans*>(p); break;
    default: break;
    }
}

constexpr CORE_SUBSYSTEM_OPS s_struLinkOps = {CreateLinkObject, DestroyLinkObject, nullptr, nullptr, nullptr};

const CCoreServices* s_pLinkCore = nullptr;

struct CLinkRegistration {
    CLinkRegistration() { s_pLinkCore = CoreBase_RegisterSubsystem(CORE_SUBSYSTEM_LINK, &s_struLinkOps); }
} s_struLinkRegistration;

}  // namespace

const CCoreServices& LinkCore() { return *s_pLinkCore; }

}  // namespace Kavrin

// Named by the link options of the static library, so that a program linking it keeps
// this file and with it the registration above.
extern "C" const int g_iDeredLinkRegistered = 1;

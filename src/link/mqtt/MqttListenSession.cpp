/*
 * Runs MQTT listeners: a session opens a TCP server link in hand-over mode, and its callback turns
 * accepted sockets into MQTT sessions through the MQTT server manager. The listen manager creates
 * the sessions and passes the caller's parameter record, as an integer, down to Start. Start
 * copies the settings before it opens the link, because the callback reads them on behalf of later
 * connections. The listener handle is atomic and is swapped for -1 on cleanup, so stopping and
 * destruction together release the link once.
 */
#include "link/mqtt/MqttListenSession.h"

#include <string.h>

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/server/ServerLinkInterface.h"

namespace Kavrin {

// A handle of -1 means no listener, so a session that never started can be destroyed without
// touching a server link.
CMqttListenSession::CMqttListenSession()
    : m_dwLinkTimeOut(MQTT_SESSION_DEFAULT_LINK_TIMEOUT),
      m_dwAliveTimeOut(MQTT_SESSION_DEFAULT_ALIVE_TIMEOUT),
      m_dwHeartbeatInterval(MQTT_SESSION_DEFAULT_HEARTBEAT),
      m_fnCB(nullptr),
      m_pUserData(nullptr),
      m_iListenHandle(-1)
{}

// Runs after Stop as well; the handle is then already -1 and nothing is destroyed twice.
CMqttListenSession::~CMqttListenSession() { CleanupResource(); }

BOOL CMqttListenSession::Start(uint64_t ullStartParam)
{
    // Undoes the cast made in CMqttListenMgr::Create. The record stays the caller's: its values
    // are copied out below and no pointer to it is kept.
    const MQTT_LISTEN_PARAM* pServerParam =
        reinterpret_cast<const MQTT_LISTEN_PARAM*>(static_cast<uintptr_t>(ullStartParam));
    if (pServerParam == nullptr) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttListenSession::Start, pServerParam == NULL", GetMemberIndex());
        return FALSE;
    }
    // Refused before anything is opened, since this callback is passed to each MQTT session made
    // from the listener.
    if (pServerParam->fnCB == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttListenSession::Start, fnCB == NULL", GetMemberIndex());
        return FALSE;
    }
    // In place before the listener hands over its first socket.
    m_dwLinkTimeOut =
        pServerParam->dwLinkTimeOut != 0 ? pServerParam->dwLinkTimeOut : MQTT_SESSION_DEFAULT_LINK_TIMEOUT;
    // Zero asks for the default, as with the other two intervals; a value such as 30 is taken as
    // it is, with no upper limit.
    m_dwAliveTimeOut =
        pServerParam->dwAliveTimeOut != 0 ? pServerParam->dwAliveTimeOut : MQTT_SESSION_DEFAULT_ALIVE_TIMEOUT;
    m_dwHeartbeatInterval =
        pServerParam->dwHeartbeatInterval != 0 ? pServerParam->dwHeartbeatInterval : MQTT_SESSION_DEFAULT_HEARTBEAT;
    m_fnCB = pServerParam->fnCB;
    m_pUserData = pServerParam->pUserData;

    // The text is a fixed field of the record: it need not be terminated there.
    char szIP[SERVER_LINK_IP_LEN + 1];
    memcpy(szIP, pServerParam->szLocalIP, SERVER_LINK_IP_LEN);
    // The buffer is one byte longer than the field, so a text that fills the field completely
    // keeps its last character and still ends here.
    szIP[SERVER_LINK_IP_LEN] = '\0';

    SERVER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Points into this stack frame, so it is valid only until Start returns.
    struCond.pLocalIP = szIP;
    struCond.wPort = pServerParam->wPort;
    struCond.byProType = SERVER_LINK_PRO_TCP;
    struCond.byManagerMode = SERVER_LINK_MODE_HANDOVER;
    struCond.fnDataCallBack = &CMqttListenSession::ServerDataCallBack;
    // A bare pointer to this session: the server link must be gone before the session is, which
    // the destructor ensures through CleanupResource.
    struCond.pUserData = this;
    const int32_t iHandle = Interim_CreateServerLink(&struCond);
    if (iHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttListenSession::Start, Interim_CreateServerLink Failed, error[%d], Addr[%s:%d]",
                        GetMemberIndex(), (int)CoreBase_GetLastError(), szIP, pServerParam->wPort);
        return FALSE;
    }
    // Stored only after the link exists, so a first connection may reach the callback while this
    // is still -1. That is why the callback takes the listener handle from the message.
    m_iListenHandle.store(iHandle);
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CMqttListenSession::Start, SUCC, m_iListenHandle[%d], Addr[%s:%d]",
                       P32(this), iHandle, szIP, pServerParam->wPort);
    return TRUE;
}

// Returns 1 only when an MQTT session was created for the socket, and 0 on every other path.
int32_t CMqttListenSession::ServerDataCallBack(void* pUserData, SERVER_LINK_MSG* pMsg)
{
    CMqttListenSession* pListen = static_cast<CMqttListenSession*>(pUserData);
    if (pListen == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RECV);
        LogModule_Print(LOG_LEVEL_ERR, "CMqttListenSession::ServerDataCallBack, NULL == pUserData");
        return 0;
    }
    // Only new connections are expected in hand-over mode. The log prints -1 for a null message,
    // which is then not dereferenced.
    if (pMsg == nullptr || pMsg->dwMsgType != SERVER_LINK_MSG_NEW) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttListenSession::ServerDataCallBack, Invalid dwMsgType[%d]",
                        pListen->GetMemberIndex(), pMsg != nullptr ? (int)pMsg->dwMsgType : -1);
        Utils_Assert();
        return 0;
    }
    CMqttServerMgr* pMgr = LinkCore().GetMqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttListenSession::ServerDataCallBack, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        Utils_Assert();
        return 0;
    }
    MQTT_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // The accepted socket goes to the new session, together with the timeouts and callback that
    // Start stored.
    struParam.sockAccept = pMsg->sock;
    struParam.dwLinkTimeOut = pListen->m_dwLinkTimeOut;
    struParam.dwAliveTimeOut = pListen->m_dwAliveTimeOut;
    struParam.dwHeartbeatInterval = pListen->m_dwHeartbeatInterval;
    struParam.fnCB = pListen->m_fnCB;
    struParam.pUserData = pListen->m_pUserData;
    struParam.iListenHandle = pMsg->iListenHandle;
    const int32_t iMQTTHandle = pMgr->Create(&struParam);
    if (iMQTTHandle < 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CMqttListenSession::ServerDataCallBack, Create Failed, error[%d], socket[%d], iListenHandle[%d]",
            pListen->GetMemberIndex(), (int)CoreBase_GetLastError(), (int)pMsg->sock, pMsg->iListenHandle);
        return 0;
    }
    LogModule_PrintTag(
        LOG_TAG_LINK,
        "[%d]CMqttListenSession::ServerDataCallBack, Create SUCC, socket[%d], iMQTTHandle[%d], iListenHandle[%d]",
        pListen->GetMemberIndex(), (int)pMsg->sock, iMQTTHandle, pMsg->iListenHandle);
    return 1;
}

BOOL CMqttListenSession::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CMqttListenSession::Stop, SUCC, m_iListenHandle[%d]", P32(this),
                       m_iListenHandle.load());
    CleanupResource();
    return TRUE;
}

void CMqttListenSession::CleanupResource()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CMqttListenSession::CleanupResource, m_iListenHandle[%d]", GetMemberIndex(),
                       m_iListenHandle.load());
    // The exchange takes the handle and clears it in one step. If two threads arrive with handle
    // 5, one gets 5 and destroys the link, the other gets -1 and does nothing.
    const int32_t iHandle = m_iListenHandle.exchange(-1);
    if (iHandle != -1) Interim_DestroyServerLink(iHandle);
}

// ---------------------------------------------------------------------------

CMqttListenMgr::CMqttListenMgr(DWORD dwMaxNum) : CMemberMgrBase(dwMaxNum) {}

CMqttListenMgr::~CMqttListenMgr()
{
    // Each listen session destroys its server link while the server-link table is still
    // there (one another thread is deleting right now is waited for).
    const DWORD dwMax = CMemberMgrBase::CheckResource() ? GetMaxNum() : 0;
    // Zero rounds when the base has no usable table; otherwise the walk ends early once no members
    // are left.
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        // Wait first, then look: a slot being deleted by another thread may be empty afterwards,
        // and only one still filled is destroyed here.
        WaitDetached((int32_t)i);
        if (GetMember((int32_t)i) != nullptr) Destroy((int32_t)i);
    }
}

// Only builds the object; its parameters arrive later through Start. An exception is turned into a
// null result with the resource error set.
CMemberBase* CMqttListenMgr::NewMemoryObject(uint64_t /*ullCreateParam*/)
{
    CMqttListenSession* pSession = nullptr;
    try {
        pSession = new (-1) CMqttListenSession();
    } catch (...) {
        pSession = nullptr;
    }
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttListenMgr::NewMemoryObject, new CMqttListenSession Exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return pSession;
}

int32_t CMqttListenMgr::Create(const MQTT_LISTEN_PARAM* pParam)
{
    const uint64_t ullParam = (uint64_t)(uintptr_t)pParam;
    // The same pointer serves both steps: creation, which ignores it, and Start, which reads the
    // record. The caller must keep the record alive during this call.
    return AllocIndex2(ullParam, ullParam);
}

// Stopped outside the slot's lock: the stop destroys the listener's server link, whose
// stop waits for the hand-overs in flight, which start sessions and their callbacks.
BOOL CMqttListenMgr::Destroy(int32_t iHandle) { return FreeIndexOutsideLock(iHandle, TRUE); }

}  // namespace Kavrin

/*
 * Accepts MQTT devices on a TCP port and passes their traffic to the link's owner. Start runs an
 * inner listener whose callback, ServerDataCallBack, turns an accepted socket into a session of
 * the MQTT server manager; the sessions then report through RecvDataCallback, which repacks the
 * message for the owner. In the other direction SendData, SetInfo and CloseAcceptHandle address a
 * session by its handle. CloseLink raises the destroy flag, stops the listener and then closes the
 * sessions, in that order; nothing clears the flag again, so a closed link refuses sends and
 * settings for good.
 */
#include "link/mqtt/ServerLinkMQTT.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/server/ServerLinkInterface.h"

// RecvDataCallback returns the result of PushDataToCallBack to the session untranslated, so both
// sides must use the same number.
static_assert(MQTT_SESSION_ACK_LATER == SERVER_LINK_PUBLISH_ACK_LATER, "one value for a deferred PUBACK");

namespace Kavrin {

// The session's 256-byte reserved block lands in these four fields, in one piece.
static_assert(offsetof(SERVER_LINK_MSG, byRes3) + sizeof(((SERVER_LINK_MSG*)nullptr)->byRes3) -
                      offsetof(SERVER_LINK_MSG, byRes2) ==
                  sizeof(((MQTT_SESSION_MSG*)nullptr)->byReserved),
              "reserved block of a server-link message");

// A constructor cannot report a failed mutex, so the result is kept in m_bCloseMutex and Start
// refuses to run without it. An accept handle of -1 means that no session has reported yet.
CServerLinkMQTT::CServerLinkMQTT() : m_bDestroyLink(0), m_iAcceptHandle(-1), m_bCloseMutex(0), m_bListenerStarted(0)
{
    memset(&m_struSessionParam, 0, sizeof(m_struSessionParam));
    if (QMT_MutexCreate(&m_csClose, 0) == 0) m_bCloseMutex = 1;
}

CServerLinkMQTT::~CServerLinkMQTT()
{
    // A link deleted without Stop (a failed start, the table's teardown) must not
    // leave sessions that would call back into freed memory.
    if (m_bListenerStarted.load() != 0) CloseLink();
    // Comes after CloseLink, which locks this mutex.
    if (m_bCloseMutex != 0) QMT_MutexDestroy(&m_csClose);
}

// The integer parameter carries a pointer to a SERVER_LINK_COND. FALSE can also come back when the
// listener is already running; m_bListenerStarted then makes the destructor close it.
BOOL CServerLinkMQTT::Start(uint64_t ullStartParam)
{
    const SERVER_LINK_COND* pCond = reinterpret_cast<const SERVER_LINK_COND*>(static_cast<uintptr_t>(ullStartParam));
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, pCond == NULL", Index());
        Utils_Assert();
        return FALSE;
    }
    if (m_bCloseMutex == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, QMT_MutexCreate Failed", Index());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    CopyCond(pCond, FALSE);
    // The owner's callback must be set before CreateMqttLink: once the listener runs, a device can
    // connect and its session can report before Start has returned.
    SetCallBack(pCond->fnDataCallBack, pCond->pUserData);
    if (!CreateMqttLink(pCond)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, CreateMqttLink Failed, Addr[%s:%d]", Index(),
                        m_szLocalIP, m_wPort);
        return FALSE;
    }
    StartSever();
    // This is the mode the owner asked for. The inner listener runs in hand-over mode whatever the
    // owner chose.
    m_byManagerMode.store(pCond->byManagerMode);
    m_bStart.store(1);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkMQTT::Start, SUCC, Addr[%s:%d], m_byManagerMode[%d]", Index(),
                       m_szLocalIP, m_wPort, (int)m_byManagerMode.load());
    return TRUE;
}

// Prepares the session settings, starts the inner listener with this link as its receiver, and
// finally checks that an SSL transport can be created.
BOOL CServerLinkMQTT::CreateMqttLink(const SERVER_LINK_COND* pCond)
{
    // A null address counts as length 0 and is accepted. A length of 128 still passes, 129 is
    // refused.
    const size_t nIPLen = pCond->pLocalIP != nullptr ? strlen(pCond->pLocalIP) : 0;
    if (nIPLen > SERVER_LINK_MQTT_MAX_IP_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CreateMqttLink, Invalid dwLocalIPLen[%d]", Index(),
                        (int)nIPLen);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    SERVER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.pLocalIP = pCond->pLocalIP != nullptr ? pCond->pLocalIP : "";
    struCond.wPort = pCond->wPort;
    struCond.byProType = SERVER_LINK_PRO_TCP;
    struCond.byManagerMode = SERVER_LINK_MODE_HANDOVER;
    // The listener reports to this class, not to the owner. It holds a bare pointer to this link,
    // so it has to be stopped before the link goes away.
    struCond.fnDataCallBack = &CServerLinkMQTT::ServerDataCallBack;
    struCond.pUserData = this;

    // The listener gets this link's own index. Sessions are created under the listen handle it
    // reports, and CloseLink later closes them by Index().
    m_struListener.SetIndex(GetMemberIndex());

    // The settings are in place before the listener can hand over its first socket.
    memset(&m_struSessionParam, 0, sizeof(m_struSessionParam));
    // Zero in the owner's condition selects the default for either timeout. The owner's receive
    // timeout becomes the session's alive timeout, while the heartbeat interval below always takes
    // the default.
    m_struSessionParam.dwLinkTimeOut =
        pCond->dwLinkTimeOut != 0 ? pCond->dwLinkTimeOut : MQTT_SESSION_DEFAULT_LINK_TIMEOUT;
    m_struSessionParam.dwAliveTimeOut =
        pCond->dwRecvTimeOut != 0 ? pCond->dwRecvTimeOut : MQTT_SESSION_DEFAULT_ALIVE_TIMEOUT;
    m_struSessionParam.dwHeartbeatInterval = MQTT_SESSION_DEFAULT_HEARTBEAT;
    m_struSessionParam.fnCB = &CServerLinkMQTT::RecvDataCallback;
    m_struSessionParam.pUserData = this;

    if (!m_struListener.Start((uint64_t)(uintptr_t)&struCond)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::Start, Start Server Failed, error[%d], Addr[%s:%d]",
                        Index(), (int)CoreBase_GetLastError(), m_szLocalIP, m_wPort);
        return FALSE;
    }
    // Set as soon as the listener runs and before the SSL check, so that a failure from here on
    // still leads the destructor into CloseLink.
    m_bListenerStarted.store(1);
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CServerLinkMQTT::Start, SUCC, m_iListenHandle[%d], Addr[%s:%d]", P32(this),
                       Index(), m_szLocalIP, m_wPort);

    // A trial only: the object is destroyed again at once. If it cannot be created, the link fails
    // at start rather than at the first connection that needs it.
    CSSLTransInterface* pSSL = CoreBase_CreateSSLTrans();
    if (pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMQTT::CreateMqttLink, CoreBase_CreateSSLTrans Failed, error[%d]",
                        (int)CoreBase_GetLastError());
        return FALSE;
    }
    CoreBase_DestroySSLTrans(pSSL);
    return TRUE;
}

// May follow PrepareDestroy. The listener part of CloseLink is then skipped and only the closing
// of sessions is repeated.
BOOL CServerLinkMQTT::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkMQTT::Stop, Addr[%s:%d]", Index(), m_szLocalIP, m_wPort);
    CloseLink();
    return TRUE;
}

void CServerLinkMQTT::PrepareDestroy() { CloseLink(); }

BOOL CServerLinkMQTT::CloseLink()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkMQTT::CloseLink, Addr[%s:%d]", Index(), m_szLocalIP, m_wPort);
    // Held across the whole close, so a second caller returns only after the first has finished
    // stopping the listener.
    qmt::qmt_lock_guard lock(m_bCloseMutex != 0 ? &m_csClose : nullptr);
    if (m_bDestroyLink.load() == 0) {
        // Refuse sends and settings first, then wait for the listener (and every
        // hand-over it has in flight), so no session appears after this.
        m_bDestroyLink.store(1);
        m_struListener.Stop();
        m_bListenerStarted.store(0);
    }
    // Outside the flag check on purpose: every call closes whatever sessions are still registered
    // under this link's index.
    Interim_MqttServerCloseByListen((DWORD)Index());
    return TRUE;
}

// Handle 0 is valid. Negative values are stopped here because the cast to DWORD would turn -1 into
// 0xFFFFFFFF. The 0 returned says only that the handle was acceptable, not how the close went.
int32_t CServerLinkMQTT::CloseAcceptHandle(int32_t iMQTTHandle)
{
    if (iMQTTHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::CloseAcceptHandle, Invalid iMQTTHandle[%d]", Index(),
                        iMQTTHandle);
        return -1;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::CloseAcceptHandle, iMQTTHandle[%d]", Index(), iMQTTHandle);
    Interim_MqttServerClose((DWORD)iMQTTHandle);
    return 0;
}

int32_t CServerLinkMQTT::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    if (m_bDestroyLink.load() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::SendData, Link has been destoryed, m_bDestroyLink[%d]",
                        Index(), (int)m_bDestroyLink.load());
        return -1;
    }
    if (pParam == nullptr) {
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // An owner's deferred PUBACK names the connection it belongs to.
    const bool bAck = pParam->byMqttMsgType == MQTT_MSG_PUBACK && pParam->byNaked != 0 && pParam->dwSequence != 0 &&
                      pParam->pData != nullptr && pParam->dwDataLen == 2;
    // The two bytes are the packet identifier, high byte first: 0x12 0x34 becomes 0x1234.
    const int32_t iRet =
        bAck ? Interim_MqttServerAckPublish(pParam->dwAcceptHandle, pParam->dwSequence,
                                            static_cast<WORD>((pParam->pData[0] << 8) | pParam->pData[1]))
             : Interim_MqttServerSend(pParam->dwAcceptHandle, pParam->byMqttMsgType, pParam->pData, pParam->dwDataLen,
                                      pParam->byNaked);
    if (iRet == -1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkMQTT::SendData, Interim_MqttServerSend Failed, iAcceptHandle[%d], msgType[%d], "
                        "iBufLen[%d], byNaked[%d]",
                        Index(), (int)pParam->dwAcceptHandle, (int)pParam->byMqttMsgType, (int)pParam->dwDataLen,
                        (int)pParam->byNaked);
    }
    return iRet;
}

// Nothing is left to do here, as CreateMqttLink has already started the listener.
BOOL CServerLinkMQTT::StartSever() { return TRUE; }

int32_t CServerLinkMQTT::SetInfo(int32_t iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    if (m_bDestroyLink.load() != 0 || iMQTTHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkMQTT::SetInfo, Link Destoryed or Invalid Handle[%d], dwCommand[%d]", Index(),
                        iMQTTHandle, (int)dwCommand);
        return -1;
    }
    return Interim_MqttServerSetInfo((DWORD)iMQTTHandle, dwCommand, pBuf, dwLen);
}

BOOL CServerLinkMQTT::OpenLink()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkMQTT::OpenLink", Index());
    return TRUE;
}

BOOL CServerLinkMQTT::CreateSocket() { return TRUE; }

// Takes no handle, so it acts on the session that last came through RecvDataCallback. Before any
// session has reported it fails with CORE_ERR_ORDER. The handle is read once, so the value checked
// is the value used.
BOOL CServerLinkMQTT::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    const int32_t iHandle = m_iAcceptHandle.load();
    if (iHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::EnlargeBufferSize, Invalid m_iAcceptHandle[%d]", Index(),
                        iHandle);
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    if (!Interim_MqttServerSetBuffSize((DWORD)iHandle, dwSndMult, dwRcvMult)) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CServerLinkMQTT::EnlargeBufferSize, Interim_MqttServerSetBuffSize Failed, m_iAcceptHandle[%d]",
            Index(), iHandle);
        return FALSE;
    }
    LogModule_PrintTag(
        LOG_TAG_LINK, "[%d]CServerLinkMQTT::EnlargeBufferSize, SUCC, m_iAcceptHandle[%d], dwSndMult[%d], dwRcvMult[%d]",
        Index(), iHandle, (int)dwSndMult, (int)dwRcvMult);
    return TRUE;
}

// Maps the load to an accept pause; the highest band is tested first because the first match wins.
// With a capacity of 1000, 1000 sessions give 100, 900 give 25, 800 give 15 and 700 give 5. At 699
// or fewer dwPending comes back, so the load changes nothing.
DWORD CServerLinkMQTT::CalcListenWaitFor(DWORD dwSessions, DWORD dwCapacity, DWORD dwPending)
{
    if (dwSessions <= dwCapacity / 2) return dwPending;
    if (dwSessions >= dwCapacity) return 100;
    if (dwSessions >= dwCapacity * 9 / 10) return 25;
    if (dwSessions >= dwCapacity * 8 / 10) return 15;
    if (dwSessions >= dwCapacity * 7 / 10) return 5;
    return dwPending;
}

DWORD CServerLinkMQTT::CalcListenWait(DWORD dwSessions, DWORD dwCapacity)
{
    return CalcListenWaitFor(dwSessions, dwCapacity, m_struListener.GetWaitTime());
}

// Runs for each socket the listener hands over. It returns 1 only when a session has taken the
// socket, and 0 on every failure.
int32_t CServerLinkMQTT::ServerDataCallBack(void* pUserData, SERVER_LINK_MSG* pMsg)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUserData);
    if (pLink == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RECV);
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMQTT::ServerDataCallBack, NULL == pUserData");
        return 0;
    }
    if (pMsg == nullptr || pMsg->dwMsgType != SERVER_LINK_MSG_NEW) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::ServerDataCallBack, Invalid dwMsgType[%d]", pLink->Index(),
                        pMsg != nullptr ? (int)pMsg->dwMsgType : -1);
        Utils_Assert();
        return 0;
    }
    CMqttServerMgr* pMgr = LinkCore().GetMqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkMQTT::ServerDataCallBack, GetMqttServerMgr Failed",
                        pLink->Index());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        Utils_Assert();
        return 0;
    }

    // The count is taken before Create and so leaves out the socket in hand: with 699 of 1000
    // sessions the pause stays as it is, and the next socket, arriving at 700, sets it to 5.
    const DWORD dwWait = pLink->CalcListenWait(pMgr->GetMemberNum(), pMgr->GetMaxNum());
    if (dwWait != pLink->m_struListener.GetWaitTime()) {
        pLink->m_struListener.SetWaitTime(dwWait);
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkMQTT::ServerDataCallBack, SetWait[%d]", pLink->Index(),
                        (int)dwWait);
    }

    // Each session gets its own copy, since socket and listen handle differ per connection while
    // m_struSessionParam stays the shared template.
    MQTT_SESSION_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.sockAccept = pMsg->sock;
    struParam.dwLinkTimeOut = pLink->m_struSessionParam.dwLinkTimeOut;
    struParam.dwAliveTimeOut = pLink->m_struSessionParam.dwAliveTimeOut;
    struParam.dwHeartbeatInterval = pLink->m_struSessionParam.dwHeartbeatInterval;
    struParam.fnCB = pLink->m_struSessionParam.fnCB;
    struParam.pUserData = pLink->m_struSessionParam.pUserData;
    struParam.iListenHandle = pMsg->iListenHandle;

    const int32_t iMQTTHandle = pMgr->Create(&struParam);
    if (iMQTTHandle < 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CServerLinkMQTT::ServerDataCallBack, Create Failed, error[%d], socket[%d], iListenHandle[%d]",
            pLink->Index(), (int)CoreBase_GetLastError(), (int)pMsg->sock, pMsg->iListenHandle);
        return 0;
    }
    LogModule_PrintTag(
        LOG_TAG_LINK,
        "[%d]CServerLinkMQTT::ServerDataCallBack, Create SUCC, socket[%d], iMQTTHandle[%d], iListenHandle[%d]",
        pLink->Index(), (int)pMsg->sock, iMQTTHandle, pMsg->iListenHandle);
    return 1;
}

// Called by a session for each message. It builds the owner's form of the message on the stack and
// returns the owner callback's result to the session.
int32_t CServerLinkMQTT::RecvDataCallback(DWORD dwMQTTHandle, MQTT_SESSION_MSG* pData, void* pUserData)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUserData);
    if (pData == nullptr || pLink == nullptr) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CServerLinkMQTT::RecvDataCallback, Invalid Param, pData[0x%X], pUserData[0x%X], iMQTTHandle[%d]",
            P32(pData), P32(pUserData), (int)dwMQTTHandle);
        return 0;
    }
    pLink->m_iAcceptHandle.store((int32_t)dwMQTTHandle);

    SERVER_LINK_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    // The type is the same for every message on this path. What the session reported is in
    // byMsgType, which keeps the low byte of dwType.
    struMsg.dwMsgType = SERVER_LINK_MSG_NEW;
    struMsg.dwLinkType = SERVER_LINK_KIND_MQTT;
    struMsg.iPreviewHandle = -1;
    struMsg.iAcceptHandle = (int32_t)dwMQTTHandle;
    struMsg.byMsgType = (BYTE)(pData->dwType & 0xFF);
    // Only the pointer is passed on, so the payload still belongs to the session.
    struMsg.pData = pData->pData;
    struMsg.dwDataLen = pData->dwDataLen;
    struMsg.dwStatus = pData->dwStats;
    // These copies take their length from the destination, so the session's fields must never
    // become shorter than those of SERVER_LINK_MSG.
    memcpy(struMsg.szClientID, pData->szClientID, sizeof(struMsg.szClientID));
    memcpy(struMsg.byExtra, pData->szUserName, sizeof(struMsg.byExtra));
    // Deliberately runs past byRes2 through byRes3. The assertion at the top of the file keeps
    // that span equal to the source block.
    memcpy(struMsg.byRes2, pData->byReserved, sizeof(pData->byReserved));
    struMsg.dwMessageID = pData->dwMessageID;
    memcpy(struMsg.szPeerIP, pData->szPeerAddr, sizeof(struMsg.szPeerIP));
    // A source address that fills its field would otherwise leave the copy without a terminator.
    struMsg.szPeerIP[sizeof(struMsg.szPeerIP) - 1] = '\0';
    struMsg.wPeerPort = pData->wPeerPort;
    memcpy(struMsg.szLocalIP, pData->szLocalAddr, sizeof(struMsg.szLocalIP));
    struMsg.szLocalIP[sizeof(struMsg.szLocalIP) - 1] = '\0';
    struMsg.wLocalPort = pData->wLocalPort;
    struMsg.dwSubscribed = pData->dwSubscribed;
    struMsg.byUserTag = pData->byUserTag;
    // A longer topic is cut to leave one byte free, and the memset above has already made that
    // byte the terminator.
    const size_t nTopic = strnlen(pData->szTopic, sizeof(struMsg.szTopic) - 1);
    memcpy(struMsg.szTopic, pData->szTopic, nTopic);
    // The owner gets two ways to change settings from inside its callback: one into the session,
    // the other through the proxy into this link.
    struMsg.fnSessionSetInfo = pData->fnSetInfo;
    struMsg.pSessionUser = pData->pSetInfoUser;
    struMsg.fnServerLinkSetInfo = &CServerLinkMQTT::SetServerLinkInfoProxy;
    struMsg.pServerLinkUser = pLink;
    struMsg.byCipher = pData->byCipher;
    struMsg.byQos = pData->byQos;
    struMsg.dwSessionSerial = pData->dwSerial;
    return pLink->PushDataToCallBack(&struMsg);
}

// Static so that it fits a plain function pointer. pUserData is the link that RecvDataCallback
// stored in pServerLinkUser.
int32_t CServerLinkMQTT::SetServerLinkInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pUserData)
{
    CServerLinkMQTT* pLink = static_cast<CServerLinkMQTT*>(pUserData);
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkMQTT::SetServerLinkInfoProxy, pSession NULL");
        return -1;
    }
    return pLink->SetServerLinkInfo(dwCommand, pBuf, dwLen);
}

// Knows one command, the accept pause; anything else, or a null buffer, yields -1. A pause set
// here lasts until ServerDataCallBack finds a load band that asks for a different one.
int32_t CServerLinkMQTT::SetServerLinkInfo(DWORD dwCommand, void* pBuf, DWORD /*dwLen*/)
{
    if (dwCommand == SERVER_LINK_CMD_SET_ACCEPT_WAIT && pBuf != nullptr) {
        DWORD dwWait = 0;
        // Copied rather than read through a cast, so pBuf needs no particular alignment.
        memcpy(&dwWait, pBuf, sizeof(dwWait));
        m_struListener.SetWaitTime(dwWait);
        return 0;
    }
    return -1;
}

}  // namespace Kavrin

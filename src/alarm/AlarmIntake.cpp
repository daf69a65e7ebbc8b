// What a listen server does with the messages its MQTT server link reports. The
// server link's threads only copy and post here: no parsing, no host callback and
// no closing happens on them.
#include <atomic>
#include <cstring>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "alarm/AlarmIntake.h"
#include "alarm/DeviceKeyStore.h"
#include "alarm/ListenServer.h"

namespace {

// The message's texts may fill their fields: the copy is terminated inside each.
void TerminateTexts(SERVER_LINK_MSG* pMsg)
{
    pMsg->szClientID[sizeof(pMsg->szClientID) - 1] = '\0';
    pMsg->szPeerIP[sizeof(pMsg->szPeerIP) - 1] = '\0';
    pMsg->szLocalIP[sizeof(pMsg->szLocalIP) - 1] = '\0';
    pMsg->szTopic[sizeof(pMsg->szTopic) - 1] = '\0';
}

std::atomic<int64_t> g_llLiveWorkItems{0};
std::atomic<DWORD> g_dwAbandonedAlarms{0};
// The alarm this thread's routine handles was abandoned by a stop.
thread_local BOOL t_bAlarmAbandoned = FALSE;

}  // namespace

void AMS_BuildSessionKeyAnswer(const DEV_AUTH_INFO* pInfo, AMS_SESSION_KEY_ANSWER* pAnswer)
{
    memset(pAnswer, 0, sizeof(*pAnswer));
    if (pInfo == nullptr) return;
    memcpy(pAnswer->bySessionKey, pInfo->byAlarmSessionKey, sizeof(pAnswer->bySessionKey));
    pAnswer->byCryptoType = pInfo->byKeyType == AMS_KEY_TYPE_SM4 ? AMS_CIPHER_SM4 : AMS_CIPHER_AES_128_CBC;
    if (pInfo->byKeyType == AMS_KEY_TYPE_RAW) {
        memcpy(pAnswer->byIV, pInfo->byAlarmIV, AMS_SESSION_IV_LEN);
    } else {
        // The stored IV field may have no terminator of its own.
        char szHex[AMS_SESSION_IV_HEX_LEN + 1];
        memcpy(szHex, pInfo->byAlarmIV, AMS_SESSION_IV_HEX_LEN);
        szHex[AMS_SESSION_IV_HEX_LEN] = '\0';
        CoreBase_HexStringToByteArray(szHex, AMS_SESSION_IV_HEX_LEN, pAnswer->byIV, AMS_SESSION_IV_LEN);
        DevAuth_Wipe(szHex, sizeof(szHex));
    }
    memcpy(pAnswer->byIVCopy, pAnswer->byIV, AMS_SESSION_IV_LEN);
}

namespace NETDovek {

// ---------------------------------------------------------------------------
// Server-link messages

DWORD CCoreAMSServer::RecvDataCallback(SERVER_LINK_MSG* pMsg)
{
    if (pMsg == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::RecvDataCallback, pStruData == NULL", Index());
        return 0;
    }
    if (m_bStopping.load() != 0) {
        CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::RecvDataCallback, Stoping!!!", Index());
        return 0;
    }
    switch (pMsg->byMsgType) {
    case AMS_MQTT_MSG_PRIVATE_ERROR:
        if (IsRefused(pMsg->iAcceptHandle)) {
            // Its close and its one report are already on their way.
            CoreBase_WriteLog(LOG_LEVEL_DBG,
                              "[%d]CCoreAMSServer::RecvDataCallback, MSG_PRIVATE_ERROR of a refused connection, "
                              "iAcceptHandle[%d], dwStatus[%d]",
                              Index(), (int)pMsg->iAcceptHandle, (int)pMsg->dwStatus);
            return 0;
        }
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::RecvDataCallback, MSG_PRIVATE_ERROR, Addr[%.127s:%d]",
                          Index(), pMsg->szPeerIP, (int)pMsg->wPeerPort);
        PostWorkCloseHandle(pMsg);
        PostWorkToThreadPool(pMsg);
        return 0;
    case AMS_MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH: return AnswerKeySearch(pMsg) ? 1 : 0;
    case AMS_MQTT_MSG_PUBLISH:
        if (IsRefused(pMsg->iAcceptHandle)) {
            // A device without a key is not served, whatever reaches us before its close.
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CCoreAMSServer::RecvDataCallback, MSG_PUBLISH of a refused connection, "
                              "iAcceptHandle[%d], Addr[%.127s:%d]",
                              Index(), (int)pMsg->iAcceptHandle, pMsg->szPeerIP, (int)pMsg->wPeerPort);
            return 0;
        }
        if (!PostWorkToThreadPool(pMsg)) return 0;
        // With QoS 1 or 2 the alarm routine acknowledges it once the host has it, not now.
        return pMsg->byQos != 0 ? SERVER_LINK_PUBLISH_ACK_LATER : 1;
    default: return 0;
    }
}

BOOL CCoreAMSServer::AnswerKeySearch(SERVER_LINK_MSG* pMsg)
{
    CCoreDeviceManager* pStore = GetAMSDeviceManager();
    if (pStore == nullptr) {
        return CORE_FAIL(CORE_ERR_ORDER, "[%d]CCoreAMSServer::RecvDataCallback, GetAMSDeviceManager Failed", Index());
    }
    char szDeviceID[SERVER_LINK_ID_LEN + 1];
    const size_t nIDLen = strnlen(pMsg->szClientID, SERVER_LINK_ID_LEN);
    memcpy(szDeviceID, pMsg->szClientID, nIDLen);
    szDeviceID[nIDLen] = '\0';

    DEV_AUTH_INFO struInfo;
    if (!pStore->FindDevAuthInfo(szDeviceID, &struInfo)) {
        CoreBase_WriteLog(
            LOG_LEVEL_ERR,
            "[%d]CCoreAMSServer::RecvDataCallback, MQTT_CONNECT, FindDevAuthInfo Failed, iAcceptHandle[%d], "
            "dwStatus[%d]",
            Index(), (int)pMsg->iAcceptHandle, (int)pMsg->dwStatus);
        MarkRefused(pMsg->iAcceptHandle);
        if (!PostWorkCloseHandle(pMsg)) ClearRefused(pMsg->iAcceptHandle);
        // The host learns of it (value 163).
        PostWorkToThreadPool(pMsg);
        return FALSE;
    }
    ClearRefused(pMsg->iAcceptHandle);
    AMS_SESSION_KEY_ANSWER struAnswer;
    AMS_BuildSessionKeyAnswer(&struInfo, &struAnswer);
    DevAuth_Wipe(&struInfo, sizeof(struInfo));
    // Given before this callback returns, so the session holds the key before it goes on.
    if (pMsg->fnSessionSetInfo != nullptr) {
        pMsg->fnSessionSetInfo(AMS_MQTT_CMD_SETINFO_SESSIONKEY, &struAnswer, sizeof(struAnswer), pMsg->pSessionUser);
    }
    DevAuth_Wipe(&struAnswer, sizeof(struAnswer));
    return TRUE;
}

// ---------------------------------------------------------------------------
// Work items

AMS_ALARM_WORK_ITEM* CCoreAMSServer::NewWorkItem(const SERVER_LINK_MSG* pMsg, const BYTE* pPayload, DWORD dwPayloadLen,
                                                 const SERVER_LINK_TAKEN_DATA* pTaken)
{
    if (pPayload == nullptr) pTaken = nullptr;
    const uint64_t ullSize =
        sizeof(AMS_ALARM_WORK_ITEM) + (pPayload != nullptr && pTaken == nullptr ? (uint64_t)dwPayloadLen + 1 : 0);
    AMS_ALARM_WORK_ITEM* pItem = nullptr;
    // Not zero-filled: every field and every payload byte is written below, and nothing
    // reads past the payload's terminator.
    if (ullSize <= 0xFFFFFFFFull)
        pItem = static_cast<AMS_ALARM_WORK_ITEM*>(CoreBase_NewAlignMemUnfilled((DWORD)ullSize));
    if (pItem == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    g_llLiveWorkItems.fetch_add(1);
    memcpy(&pItem->struMsg, pMsg, sizeof(pItem->struMsg));
    memcpy(pItem->szDeviceID, pMsg->szClientID, sizeof(pItem->szDeviceID));
    TerminateTexts(&pItem->struMsg);
    // The session's answer functions are valid only during the callback.
    pItem->struMsg.fnSessionSetInfo = nullptr;
    pItem->struMsg.pSessionUser = nullptr;
    pItem->struMsg.fnServerLinkSetInfo = nullptr;
    pItem->struMsg.pServerLinkUser = nullptr;
    pItem->pServer = this;
    pItem->pTakenBlock = pTaken != nullptr ? pTaken->pBlock : nullptr;
    pItem->fnFreeTaken = pTaken != nullptr ? pTaken->fnFree : nullptr;
    pItem->pAnswer = nullptr;
    pItem->dwAnswerLen = 0;
    if (pPayload != nullptr) {
        // A taken frame has the byte after its payload to spare.
        BYTE* pBytes = pTaken != nullptr ? const_cast<BYTE*>(pPayload) : reinterpret_cast<BYTE*>(pItem + 1);
        if (pTaken == nullptr) memcpy(pBytes, pPayload, dwPayloadLen);
        pBytes[dwPayloadLen] = 0;
        pItem->struMsg.pData = pBytes;
        pItem->struMsg.dwDataLen = dwPayloadLen;
    } else {
        pItem->struMsg.pData = nullptr;
        pItem->struMsg.dwDataLen = 0;
    }
    return pItem;
}

void CCoreAMSServer::FreeWorkItem(AMS_ALARM_WORK_ITEM* pItem)
{
    if (pItem == nullptr) return;
    g_llLiveWorkItems.fetch_sub(1);
    if (pItem->fnFreeTaken != nullptr) pItem->fnFreeTaken(pItem->pTakenBlock);
    CoreBase_DelAlignMem(pItem);
}

int64_t CCoreAMSServer::GetLiveWorkItems() { return g_llLiveWorkItems.load(); }

void CCoreAMSServer::DropQueuedAlarm(void* pParam)
{
    AMS_ALARM_WORK_ITEM* pItem = static_cast<AMS_ALARM_WORK_ITEM*>(pParam);
    if (pItem == nullptr) return;
    if (pItem->pServer != nullptr) pItem->pServer->m_nDroppedAlarms++;
    FreeWorkItem(pItem);
}

void CCoreAMSServer::DropQueuedClose(void* pParam) { FreeWorkItem(static_cast<AMS_ALARM_WORK_ITEM*>(pParam)); }

void CCoreAMSServer::ForgetRefused()
{
    if (!m_bQueueMutex) return;
    qmt::qmt_lock_guard lock(&m_csQueue);
    m_setRefused.clear();
    m_nRefused.store(0);
}

BOOL CCoreAMSServer::MarkRefused(int32_t iAcceptHandle)
{
    BOOL bOk = TRUE;
    qmt::qmt_lock_guard lock(&m_csQueue);
    try {
        m_setRefused.insert(iAcceptHandle);
    } catch (...) {
        bOk = FALSE;
    }
    m_nRefused.store(m_setRefused.size());
    return bOk;
}

BOOL CCoreAMSServer::IsRefused(int32_t iAcceptHandle)
{
    // A connection is marked before its session goes on past the key search, so its
    // later messages see the count raised.
    if (m_nRefused.load() == 0) return FALSE;
    qmt::qmt_lock_guard lock(&m_csQueue);
    const BOOL bRefused = m_setRefused.count(iAcceptHandle) != 0;
    return bRefused;
}

void CCoreAMSServer::ClearRefused(int32_t iAcceptHandle)
{
    qmt::qmt_lock_guard lock(&m_csQueue);
    m_setRefused.erase(iAcceptHandle);
    m_nRefused.store(m_setRefused.size());
}

// ---------------------------------------------------------------------------
// The alarm pool

BOOL CCoreAMSServer::PostWorkToThreadPool(const SERVER_LINK_MSG* pMsg)
{
    if (pMsg == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::PostWorkToThreadPool Failed, pStruData is NULL!",
                          Index());
        return FALSE;
    }
    const int32_t iPending = QMT_AtomicAdd(&m_nCurrentPendingAlarmCount, 0);
    if (iPending > PUBLIC_AMS_MAX_ALARM_CACHE_NUM) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::PostWorkToThreadPool Failed, Invalid m_nCurrentPendingAlarmCount[%d] > "
                          "PUBLIC_AMS_MAX_ALARM_CACHE_NUM[%d]",
                          Index(), (int)iPending, PUBLIC_AMS_MAX_ALARM_CACHE_NUM);
        return FALSE;
    }
    QMT_AtomicInc(&m_nCurrentPendingAlarmCount);

    const BOOL bPublish = pMsg->byMsgType == AMS_MQTT_MSG_PUBLISH;
    // An empty payload (or one that decrypted to nothing) is an alarm that cannot be
    // read: delivered as such and acknowledged, so its packet identifier is freed.
    if (bPublish && pMsg->pData == nullptr && pMsg->dwDataLen > 0) {
        // The data are the payload alone (the topic travels in its own field).
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::PostWorkToThreadPool, Invalid Length, dwContentLen[%d], wTopicLen[%d], "
                          "Addr[%.127s:%d]",
                          Index(), (int)pMsg->dwDataLen, (int)strnlen(pMsg->szTopic, sizeof(pMsg->szTopic)),
                          pMsg->szPeerIP, (int)pMsg->wPeerPort);
        QMT_AtomicDec(&m_nCurrentPendingAlarmCount);
        return FALSE;
    }
    static const BYTE kEmpty[1] = {0};
    const BYTE* pPayload = bPublish ? (pMsg->dwDataLen > 0 ? pMsg->pData : kEmpty) : nullptr;
    // The session's frame, when it gives it away, carries the payload to the host uncopied.
    SERVER_LINK_TAKEN_DATA struTaken = {nullptr, nullptr};
    const AMS_SERVER_LINK_OPS* pOps = GetServerLinkOps();
    const BOOL bTaken = bPublish && pMsg->dwDataLen > 0 && pOps->fnTakePayload != nullptr &&
                        pOps->fnTakePayload(pMsg->pData, pMsg->dwDataLen, &struTaken);
    AMS_ALARM_WORK_ITEM* pItem =
        NewWorkItem(pMsg, pPayload, bPublish ? pMsg->dwDataLen : 0, bTaken ? &struTaken : nullptr);
    if (pItem == nullptr) {
        if (bTaken && struTaken.fnFree != nullptr) struTaken.fnFree(struTaken.pBlock);
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::PostWorkToThreadPool, New pAlarmWorkerBuffer Fail, dwMallocSize[%d]",
                          Index(), (int)(sizeof(AMS_ALARM_WORK_ITEM) + (bPublish ? pMsg->dwDataLen + 1 : 0)));
        QMT_AtomicDec(&m_nCurrentPendingAlarmCount);
        return FALSE;
    }
    if (QMT_ThreadPoolFlex_Work(m_hAlarmPool, pItem) != 0) {
        CoreBase_WriteLog(
            LOG_LEVEL_ERR,
            "[%d]CCoreAMSServer::PostWorkToThreadPool, QMT_ThreadPoolFlex_Work Fail, error[%d], syserror[%d]", Index(),
            (int)CoreBase_GetLastError(), (int)CoreBase_GetSysLastError());
        FreeWorkItem(pItem);
        QMT_AtomicDec(&m_nCurrentPendingAlarmCount);
        return FALSE;
    }
    return TRUE;
}

void CCoreAMSServer::DecCurrentPendingAlarmCount()
{
    const int32_t iNow = QMT_AtomicAdd(&m_nCurrentPendingAlarmCount, -1) - 1;
    if (iNow < 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::DecCurrentPendingAlarmCount, Invalid m_nCurrentPendingAlarmCount[%d]",
                          Index(), (int)iNow);
    }
}

void CCoreAMSServer::ThreadPoolAlarmProcessRoutine(void* pParam)
{
    AMS_ALARM_WORK_ITEM* pItem = static_cast<AMS_ALARM_WORK_ITEM*>(pParam);
    if (pItem == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "CCoreAMSServer::ThreadPoolAlarmProcessRoutine, pAlarmWorkerParam == NULL, Memory Leak!!!");
        Utils_Assert();
        return;
    }
    CCoreAMSServer* pThis = pItem->pServer;
    if (pThis == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSServer::ThreadPoolAlarmProcessRoutine, pThis == NULL");
        FreeWorkItem(pItem);
        Utils_Assert();
        return;
    }
    pThis->DecCurrentPendingAlarmCount();
    // Counted before the stopping flag is read: a stop that set the flag waits for every
    // alarm that passed this point, so each one delivered is also acknowledged.
    pThis->m_nRunningAlarms.fetch_add(1);
    if (pThis->m_bStopping.load() != 0) {
        CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::ThreadPoolAlarmProcessRoutine, Stoping!!!",
                          pThis->Index());
    } else {
        t_bAlarmAbandoned = FALSE;
        pThis->ProcessAlarm(pItem);
        if (!t_bAlarmAbandoned) {
            pThis->AckPublish(pItem);
        } else {
            g_dwAbandonedAlarms.fetch_add(1);
            const SERVER_LINK_MSG& m = pItem->struMsg;
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CCoreAMSServer::ThreadPoolAlarmProcessRoutine, Stopping, Alarm Abandoned, "
                              "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                              pThis->Index(), m.szClientID, (int)m.dwMessageID, m.szPeerIP, (int)m.wPeerPort);
        }
        t_bAlarmAbandoned = FALSE;
    }
    pThis->m_nRunningAlarms.fetch_sub(1);
    FreeWorkItem(pItem);
}

BOOL CCoreAMSServer::AnswerWithAck(const AMS_ALARM_WORK_ITEM* pItem)
{
    const SERVER_LINK_MSG* pMsg = &pItem->struMsg;
    return pMsg->byMsgType == AMS_MQTT_MSG_PUBLISH && pMsg->byQos != 0 && GetServerLinkOps()->fnAckPublish != nullptr &&
           GetServerLinkOps()->fnAckPublishAfterAnswer != nullptr;
}

void CCoreAMSServer::AckPublish(const AMS_ALARM_WORK_ITEM* pItem)
{
    const SERVER_LINK_MSG* pMsg = &pItem->struMsg;
    if (pMsg->byMsgType != AMS_MQTT_MSG_PUBLISH || pMsg->byQos == 0) return;
    const AMS_SERVER_LINK_OPS* pOps = GetServerLinkOps();
    // Also while the listener stops: the stop waits for this before it closes the link.
    std::shared_lock<std::shared_mutex> guard(m_rwLink);
    const int32_t iHandle = m_iListenHandle.load();
    int32_t iRet = -1;
    if (iHandle >= 0 && pItem->pAnswer != nullptr && pOps->fnAckPublishAfterAnswer != nullptr) {
        // The answer and the PUBACK in one write, the answer first as before.
        int32_t iAnswer = -1;
        iRet = pOps->fnAckPublishAfterAnswer((DWORD)pMsg->iAcceptHandle, pMsg->dwSessionSerial, (WORD)pMsg->dwMessageID,
                                             pItem->pAnswer, pItem->dwAnswerLen, &iAnswer);
        if (iAnswer < 0) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CMIRPAlarmServer::AnswerHTTPAlarm, CoreBase_ServerLinkSendData Failed, error[%d], "
                              "iAcceptHandle[%d], Addr[%s:%d]",
                              Index(), (int)CoreBase_GetLastError(), (int)pMsg->iAcceptHandle, pMsg->szPeerIP,
                              (int)pMsg->wPeerPort);
        }
    } else if (iHandle >= 0 && pOps->fnAckPublish != nullptr) {
        // Straight to the session: its serial names the connection, so nothing of the
        // server link is needed on the way.
        iRet = pOps->fnAckPublish((DWORD)pMsg->iAcceptHandle, pMsg->dwSessionSerial, (WORD)pMsg->dwMessageID);
    } else if (iHandle >= 0) {
        const BYTE byID[2] = {(BYTE)(pMsg->dwMessageID >> 8), (BYTE)pMsg->dwMessageID};
        SERVER_LINK_SEND_PARAM struSend;
        memset(&struSend, 0, sizeof(struSend));
        struSend.dwAcceptHandle = (DWORD)pMsg->iAcceptHandle;
        struSend.byNaked = 1;
        struSend.byMqttMsgType = AMS_MQTT_MSG_PUBACK;
        struSend.dwSequence = pMsg->dwSessionSerial;
        struSend.pData = const_cast<BYTE*>(byID);
        struSend.dwDataLen = sizeof(byID);
        iRet = pOps->fnSend((DWORD)iHandle, &struSend);
    }
    if (iRet < 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::AckPublish, Send Failed, iAcceptHandle[%d], dwSequence[%d], "
                          "m_iListenHandle[%d], error[%d]",
                          Index(), (int)pMsg->iAcceptHandle, (int)pMsg->dwMessageID, (int)iHandle,
                          (int)CoreBase_GetLastError());
    }
}

BOOL CCoreAMSServer::MayDeliver()
{
    if (m_bStopping.load() == 0) return TRUE;
    t_bAlarmAbandoned = TRUE;
    return FALSE;
}

BOOL CCoreAMSServer::AlarmAbandoned() { return t_bAlarmAbandoned; }

DWORD CCoreAMSServer::GetAbandonedAlarms() { return g_dwAbandonedAlarms.load(); }

void CCoreAMSServer::WaitRunningAlarms()
{
    const int32_t iRunning = m_nRunningAlarms.load();
    CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::Stop, Wait Running Alarms, nRunning[%d]", Index(),
                      (int)iRunning);
    while (m_nRunningAlarms.load() > 0) QMT_Sleep(1);
}

// ---------------------------------------------------------------------------
// The close pool

BOOL CCoreAMSServer::PostWorkCloseHandle(const SERVER_LINK_MSG* pMsg)
{
    if (pMsg == nullptr) return FALSE;
    AMS_ALARM_WORK_ITEM* pItem = NewWorkItem(pMsg, nullptr, 0);
    if (pItem == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CCoreAMSServer::PostWorkCloseHandle, CoreBase_NewAlignMem pAlarmWorkerParam Failed",
                          Index());
        return FALSE;
    }
    if (QMT_ThreadPoolFlex_Work(m_hClosePool, pItem) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CAlarmListenMqtt::PostWorkCloseHandle, QMT_ThreadPoolFlex_Work Fail, syserr[%d]",
                          Index(), (int)CoreBase_GetSysLastError());
        FreeWorkItem(pItem);
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreAMSServer::CloseAccept(int32_t iAcceptHandle)
{
    SERVER_LINK_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.iAcceptHandle = iAcceptHandle;
    return PostWorkCloseHandle(&struMsg);
}

void CCoreAMSServer::CloseLinkAccept(int32_t iAcceptHandle)
{
    std::shared_lock<std::shared_mutex> guard(m_rwLink);
    const int32_t iHandle = m_iListenHandle.load();
    // Once the listener stops, its link closes every connection itself; the handle may
    // then already name another listener's link.
    if (iHandle < 0 || m_bStopping.load() != 0) return;
    GetServerLinkOps()->fnCloseAccept((DWORD)iHandle, (DWORD)iAcceptHandle);
}

void CCoreAMSServer::CloseAcceptHandle(void* pParam)
{
    AMS_ALARM_WORK_ITEM* pItem = static_cast<AMS_ALARM_WORK_ITEM*>(pParam);
    if (pItem == nullptr) return;
    CCoreAMSServer* pThis = pItem->pServer;
    if (pThis == nullptr) {
        FreeWorkItem(pItem);
        return;
    }
    if (pThis->CheckResource()) {
        pThis->CloseLinkAccept(pItem->struMsg.iAcceptHandle);
        // The connection is gone: its accept handle may serve a new device from now on.
        pThis->ClearRefused(pItem->struMsg.iAcceptHandle);
    } else {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CAlarmListenMqtt::CloseAcceptHandle, CheckResource Failed");
    }
    FreeWorkItem(pItem);
}

}  // namespace NETDovek

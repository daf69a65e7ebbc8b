// On an alarm-pool thread each work item becomes one call of the host's callback
// and, for HTTP requests and DURNO documents, one answer to the device, sent after
// the callback returned. The payload readings are AlarmFormats.h's.
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "alarm/AlarmFormats.h"
#include "alarm/DurnoRecords.h"
#include "alarm/HostCallbackScope.h"
#include "alarm/ListenServer.h"
#include "alarm/PubUtils.h"

namespace {

// A published topic that holds either marker has its payload examined by GetAlarmFormatType; a
// topic with neither is passed on as type TOPIC without a look at the payload.
const char kAlarmTopicMarker1[] = "/5000/19715";
const char kAlarmTopicMarker2[] = "/5000/19714";
const char kHttpMarker[] = "POST";
const DWORD kHttpMarkerBound = 4;
const char kXmlEventMarker[] = "EventNotificationAlert";
const char kJsonEventMarker[] = "eventType";
const char kDurnoMarker[] = "DURNOMessage";

// The blank line ends the header and no body follows. The length is 15 for the status line, 2 for
// its line end, 16 for "Connection:close" and 4 for the last two line ends, 37 together. sizeof
// also counts the terminator, hence the "- 1" wherever the text is sent.
const char kHttpAnswer[] = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";
#define AMS_HTTP_ANSWER_BUF_LEN 513
static_assert(sizeof(kHttpAnswer) - 1 == 37, "the HTTP answer is 37 bytes");

#define AMS_ALARM_DETAIL_TAG 2000

// The count passed on is the marker's length, 11 for both topic markers, not the length of the
// topic.
bool TopicHasMarker(const char* pTopic, const char* pMarker)
{
    return QMT_Strnstr(pTopic, pMarker, (uint32_t)strlen(pMarker)) != nullptr;
}

// Used by both delivery routes when the listener has neither callback. The alarm is then dropped
// with this line and not counted, and the caller carries on as if it had been delivered.
void LogNoCallback(const SERVER_LINK_MSG* pMsg)
{
    CoreBase_DebugLog(AMS_ALARM_DETAIL_TAG,
                      "CMIRPAlarmServer::ProcessAlarmCallback, AlarmCallback is NULL, DeviceID[%s], dwSequence[%d], "
                      "Addr[%s:%d]",
                      pMsg->szClientID, (int)pMsg->dwMessageID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
}

}  // namespace

namespace NETDovek {

// Turns one work item into a message on this stack frame and hands it on. pAlarmInfo points into
// the item or at a local, never at a copy, so the host may use it only until its callback returns.
// A null item gives FALSE; otherwise the result is that of ProcessAlarmCallback.
BOOL CMIRPAlarmServer::ProcessAlarm(AMS_ALARM_WORK_ITEM* pItem)
{
    if (pItem == nullptr) return FALSE;
    MIRP_AMS_ALARM_MSG struAlarmMsg;
    memset(&struAlarmMsg, 0, sizeof(struAlarmMsg));
    // The size is the destination's, so szDeviceID in the work item must be at least as long as
    // DeviceID.
    memcpy(struAlarmMsg.DeviceID, pItem->szDeviceID, sizeof(struAlarmMsg.DeviceID));

    // Declared outside the switch because the session key case hands out its address, which must
    // stay valid through the call at the end of the method.
    DWORD dwReport = AMS_REPORT_NO_SESSION_KEY;
    SERVER_LINK_MSG* pMsg = &pItem->struMsg;
    switch (pMsg->byMsgType) {
    case AMS_MQTT_MSG_PUBLISH:
        struAlarmMsg.pAlarmInfo = pMsg->pData;
        struAlarmMsg.dwAlarmInfoLen = pMsg->dwDataLen;
        if (pMsg->dwDataLen == 0) {
            // Nothing to read: reported as a payload of unknown format.
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CMIRPAlarmServer::ProcessAlarm, Empty Payload, DeviceID[%s], dwSequence[%d], "
                              "Addr[%s:%d]",
                              Index(), pMsg->szClientID, (int)pMsg->dwMessageID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
            // The length stays 0 here, so a host has to go by dwAlarmInfoLen and not by
            // pAlarmInfo.
            struAlarmMsg.byAlarmType = MIRP_AMS_ALARM_TYPE_REPORT;
            struAlarmMsg.byDataType = MIRP_AMS_DATA_TYPE_UNKNOWN;
        } else if (TopicHasMarker(pMsg->szTopic, kAlarmTopicMarker1) ||
                   TopicHasMarker(pMsg->szTopic, kAlarmTopicMarker2)) {
            // Set before the call because GetAlarmFormatType leaves the type alone for HTTP, XML
            // and JSON. It changes it to DURNO for such a document and to 0 for a payload it can't
            // place. Its result is not needed: an unplaced payload still goes on, with both bytes
            // 0.
            struAlarmMsg.byAlarmType = MIRP_AMS_ALARM_TYPE_ALARM;
            // No length goes along, so the payload is read as text and has to end in a zero byte.
            GetAlarmFormatType(reinterpret_cast<const char*>(pMsg->pData), &struAlarmMsg.byAlarmType,
                               &struAlarmMsg.byDataType);
        } else {
            // JSON is assumed from the topic alone. This is the one branch that fills szTopic,
            // which lets the host tell such messages apart by topic.
            struAlarmMsg.byAlarmType = MIRP_AMS_ALARM_TYPE_TOPIC;
            struAlarmMsg.byDataType = MIRP_AMS_DATA_TYPE_JSON;
            memcpy(struAlarmMsg.szTopic, pMsg->szTopic, sizeof(struAlarmMsg.szTopic));
        }
        break;
    // The payload is the status number itself, read in place from the work item, so dwAlarmInfoLen
    // is the size of that number.
    case AMS_MQTT_MSG_PRIVATE_ERROR:
        struAlarmMsg.byAlarmType = MIRP_AMS_ALARM_TYPE_REPORT;
        struAlarmMsg.pAlarmInfo = &pMsg->dwStatus;
        struAlarmMsg.dwAlarmInfoLen = sizeof(pMsg->dwStatus);
        break;
    case AMS_MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH:
        struAlarmMsg.byAlarmType = MIRP_AMS_ALARM_TYPE_REPORT;
        struAlarmMsg.pAlarmInfo = &dwReport;
        struAlarmMsg.dwAlarmInfoLen = sizeof(dwReport);
        break;
    // For other message types just DeviceID is filled in, and the zeroed rest still goes on to
    // ProcessAlarmCallback.
    default: break;
    }
    return ProcessAlarmCallback(pItem, &struAlarmMsg, m_struListenParam.pUserData);
}

// The first matching test wins, so their order is part of the result. A text starting with '{'
// that holds "eventType" is JSON, but with "EventNotificationAlert" in it as well it is XML, since
// that test comes earlier. A '{' text without "eventType" can still be a DURNO document. For DURNO
// *pDataType is not written and keeps the caller's value.
BOOL CMIRPAlarmServer::GetAlarmFormatType(const char* pBuff, BYTE* pAlarmType, BYTE* pDataType)
{
    // strnlen stops after two characters, so a long payload isn't scanned for this. Texts of no or
    // one character are refused, and the caller's preset alarm type is overwritten with 0.
    if (pBuff == nullptr || strnlen(pBuff, 2) < 2) {
        *pAlarmType = 0;
        *pDataType = 0;
        CoreBase_DebugLog(AMS_ALARM_DETAIL_TAG, "[%d]CMIRPAlarmServer::GetAlarmFormatType, Invalid Param, pBuff[0x%X]",
                          Index(), P32(pBuff));
        return FALSE;
    }
    // Tested first because the body of a request can itself hold the XML or JSON marker. Placed
    // lower, such a request would be taken for a bare document and miss ProcessKAVUHTTPAlarm,
    // which sends the HTTP answer.
    if (PUB_StrnStr(pBuff, kHttpMarker, kHttpMarkerBound) != nullptr) {
        *pDataType = MIRP_AMS_DATA_TYPE_HTTP;
    } else if (QMT_Strstr(pBuff, kXmlEventMarker) != nullptr) {
        *pDataType = MIRP_AMS_DATA_TYPE_XML;
    } else if (pBuff[0] == '{' && QMT_Strstr(pBuff, kJsonEventMarker) != nullptr) {
        *pDataType = MIRP_AMS_DATA_TYPE_JSON;
    } else if (QMT_Strstr(pBuff, kDurnoMarker) != nullptr) {
        *pAlarmType = MIRP_AMS_ALARM_TYPE_DURNO;
    } else {
        *pAlarmType = 0;
        *pDataType = 0;
        // The logged length runs to the first zero byte, so it can be smaller than the dwDataLen
        // of the message.
        CoreBase_WriteLog(LOG_LEVEL_DBG,
                          "[%d]CMIRPAlarmServer::GetAlarmFormatType, ALARM_FOMAT_TYPE_UNKNOW, DataLen[%d]", Index(),
                          (int)strlen(pBuff));
        return FALSE;
    }
    return TRUE;
}

// Callers have already checked that fnMsgCb is set. The count goes up after the callback has
// returned, so an alarm held back by a stop is not counted.
void CMIRPAlarmServer::CallMsgCb(MIRP_AMS_ALARM_MSG* pAlarmMsg)
{
    // A stop began while the alarm was read: it is not delivered.
    if (!MayDeliver()) return;
    const LONG iListenHandle = Index();
    {
        // While the scope lives, this thread counts as being inside a host callback, and
        // RefusedInCallback in AlarmExports.cpp turns away start, stop and Fini calls made from
        // it. The braces end that state as soon as the callback returns.
        CHostCallbackScope scope(iListenHandle);
        m_struListenParam.fnMsgCb(iListenHandle, pAlarmMsg, m_struListenParam.pUserData);
    }
    IncAlarmCount();
}

// The counterpart of CallMsgCb for fnKAVUMsgCb, with the same order: stop check, marked call,
// count. Callers check the pointer first.
void CMIRPAlarmServer::CallKAVUMsgCb(KAVU_ALARM_HEADER* pHeader)
{
    if (!MayDeliver()) return;
    const LONG iListenHandle = Index();
    {
        CHostCallbackScope scope(iListenHandle);
        m_struListenParam.fnKAVUMsgCb(iListenHandle, pHeader, m_struListenParam.pUserData);
    }
    IncAlarmCount();
}

// HTTP requests and DURNO documents branch off to their own methods, which also answer the device;
// the rest is delivered here without an answer. fnMsgCb goes before fnKAVUMsgCb, because pAlarmMsg
// already has the form it takes. The user data argument is unused, as the calls read it from
// m_struListenParam. TRUE is returned even when no callback is set.
BOOL CMIRPAlarmServer::ProcessAlarmCallback(AMS_ALARM_WORK_ITEM* pItem, MIRP_AMS_ALARM_MSG* pAlarmMsg,
                                            void* /*pUserData*/)
{
    if (pAlarmMsg == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAlarmServer::ProcessAlarmCallback, Parameter error, NULL == pAlarmMsg");
        return FALSE;
    }
    if (pItem == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAlarmServer::ProcessAlarmCallback, Parameter error, NULL == pStruData");
        return FALSE;
    }
    if (pAlarmMsg->byDataType == MIRP_AMS_DATA_TYPE_HTTP) return ProcessKAVUHTTPAlarm(pItem);
    if (pAlarmMsg->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO) return ProcessDovekAlarm(pItem);

    if (m_struListenParam.fnMsgCb != nullptr) {
        CallMsgCb(pAlarmMsg);
    } else if (m_struListenParam.fnKAVUMsgCb != nullptr) {
        // Wraps the payload for the other callback type. When it is neither JSON nor XML,
        // dwAlarmType and byDataType stay 0 and the raw bytes are still delivered. Both records
        // live on this frame and are gone after the callback.
        KAVU_ALARM_HEADER struHeader;
        WOBRI_ALARM_INFO struInfo;
        memset(&struHeader, 0, sizeof(struHeader));
        memset(&struInfo, 0, sizeof(struInfo));
        if (pAlarmMsg->byDataType == MIRP_AMS_DATA_TYPE_JSON) {
            struHeader.dwAlarmType = KAVU_ALARM_TYPE_WOBRI;
            struInfo.byDataType = WOBRI_DATA_TYPE_JSON;
        } else if (pAlarmMsg->byDataType == MIRP_AMS_DATA_TYPE_XML) {
            struHeader.dwAlarmType = KAVU_ALARM_TYPE_WOBRI;
            struInfo.byDataType = WOBRI_DATA_TYPE_XML;
        }
        struInfo.pAlarmData = reinterpret_cast<char*>(pItem->struMsg.pData);
        struInfo.dwAlarmDataLen = pItem->struMsg.dwDataLen;
        struHeader.pAlarmInfo = &struInfo;
        // The size of the info record, not of the payload, whose length is in
        // struInfo.dwAlarmDataLen.
        struHeader.dwAlarmInfoLen = sizeof(struInfo);
        CallKAVUMsgCb(&struHeader);
    } else {
        LogNoCallback(&pItem->struMsg);
    }
    return TRUE;
}

// Here fnKAVUMsgCb goes first, the reverse of ProcessAlarmCallback, because the alarm is already a
// KAVU header. For fnMsgCb the header is wrapped in a MIRP message; the two type bytes serve that
// case alone.
void CMIRPAlarmServer::DeliverHeader(KAVU_ALARM_HEADER* pHeader, const AMS_ALARM_WORK_ITEM* pItem, BYTE byAlarmType,
                                     BYTE byDataType)
{
    if (m_struListenParam.fnKAVUMsgCb != nullptr) {
        CallKAVUMsgCb(pHeader);
    } else if (m_struListenParam.fnMsgCb != nullptr) {
        MIRP_AMS_ALARM_MSG struAlarmMsg;
        memset(&struAlarmMsg, 0, sizeof(struAlarmMsg));
        struAlarmMsg.byAlarmType = byAlarmType;
        struAlarmMsg.byDataType = byDataType;
        memcpy(struAlarmMsg.DeviceID, pItem->szDeviceID, sizeof(struAlarmMsg.DeviceID));
        struAlarmMsg.pAlarmInfo = pHeader;
        struAlarmMsg.dwAlarmInfoLen = sizeof(*pHeader);
        CallMsgCb(&struAlarmMsg);
    } else {
        LogNoCallback(&pItem->struMsg);
    }
}

// Reads the request, delivers it, then answers it. A request that can't be read is neither
// delivered nor answered and gives FALSE. After delivery, FALSE means that the answer failed, not
// that the host missed the alarm.
BOOL CMIRPAlarmServer::ProcessKAVUHTTPAlarm(AMS_ALARM_WORK_ITEM* pItem)
{
    KAVU_ALARM_HEADER struHeader;
    WOBRI_ALARM_INFO struInfo;
    char szUrl[MIRP_AMS_URL_BUF_LEN];
    memset(&struHeader, 0, sizeof(struHeader));
    memset(&struInfo, 0, sizeof(struInfo));
    memset(szUrl, 0, sizeof(szUrl));
    // The header is linked to the local record and URL buffer before the read, since
    // AMS_ReadHttpAlarm is given the header and has no other way to reach them.
    struHeader.pAlarmInfo = &struInfo;
    struHeader.pAlarmUrl = szUrl;
    const SERVER_LINK_MSG* pMsg = &pItem->struMsg;

    const BOOL bRead = AMS_ReadHttpAlarm(Index(), pItem, &struHeader);
    if (!bRead) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ProcessKAVUHTTPAlarm, ProcessKAVUHTTPAlarm Failed, DeviceID[%s], "
                          "sAddr[%s:%d]",
                          Index(), pMsg->szClientID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
        return FALSE;
    }

    DeliverHeader(&struHeader, pItem, MIRP_AMS_ALARM_TYPE_ALARM, MIRP_AMS_DATA_TYPE_HTTP);
    // Not delivered: not answered either.
    if (AlarmAbandoned()) return TRUE;
    if (struInfo.pStruPicture != nullptr) {
        CoreBase_DelArray(struInfo.pStruPicture);
        struInfo.pStruPicture = nullptr;
    }

    const BOOL bAnswered = AnswerHTTPAlarm(pItem);
    if (!bAnswered) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ProcessKAVUHTTPAlarm, AnswerHTTPAlarm Failed, Addr[%s:%d]", Index(),
                          pMsg->szPeerIP, (int)pMsg->wPeerPort);
    }
    return bAnswered;
}

// One parse of the document serves three steps: version, record and answer. An unreadable version
// doesn't stop the alarm, while an unreadable record ends it before delivery and answer.
BOOL CMIRPAlarmServer::ProcessDovekAlarm(AMS_ALARM_WORK_ITEM* pItem)
{
    KAVU_ALARM_HEADER struHeader;
    BYTE byRecord[AMS_DURNO_RECORD_BUF_LEN];
    memset(&struHeader, 0, sizeof(struHeader));
    memset(byRecord, 0, sizeof(byRecord));
    struHeader.pAlarmInfo = byRecord;
    // Goes into the read as the full size of the zeroed record buffer.
    struHeader.dwAlarmInfoLen = sizeof(byRecord);
    BYTE byVersion = AMS_DURNO_VERSION_UNKNOWN;
    const SERVER_LINK_MSG* pMsg = &pItem->struMsg;
    // Parsed once for the version, the record and the answer.
    CDurnoDocument doc(reinterpret_cast<const char*>(pMsg->pData), pMsg->dwDataLen);

    if (!AMS_ReadDurnoVersion(Index(), doc, reinterpret_cast<const char*>(pMsg->pData), pMsg->dwDataLen, &byVersion)) {
        // Still delivered and answered, like any document that cannot be read.
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CMIRPAlarmServer::ProcessDovekAlarm, ParseProtocolVersion Failed, dwContentLen[%d], "
                          "dwSequence[%d], DeviceID[%s], Addr[%s:%d]",
                          Index(), (int)pMsg->dwDataLen, (int)pMsg->dwMessageID, pMsg->szClientID, pMsg->szPeerIP,
                          (int)pMsg->wPeerPort);
        // Set again because the failed call had the address of byVersion and may have written to
        // it.
        byVersion = AMS_DURNO_VERSION_UNKNOWN;
    }
    if (!AMS_ReadDurnoAlarm(Index(), doc, pItem, &struHeader, byVersion)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CMIRPAlarmServer::ProcessDovekAlarm, ProcessDovekAlarm Failed, DeviceID[%s], "
                          "dwSequence[%d], Addr[%s:%d]",
                          Index(), pMsg->szClientID, (int)pMsg->dwMessageID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
        return FALSE;
    }

    DeliverHeader(&struHeader, pItem, MIRP_AMS_ALARM_TYPE_DURNO, 0);
    if (AlarmAbandoned()) return TRUE;

    const BOOL bAnswered = AnswerDovekAlarm(doc, pItem, byVersion);
    if (!bAnswered) {
        CoreBase_WriteLog(
            LOG_LEVEL_ERR,
            "[%d]CMIRPAlarmServer::ProcessDovekAlarm, AnswerDovekAlarm Failed, DeviceID[%s], dwSequence[%d], "
            "Addr[%s:%d]",
            Index(), pMsg->szClientID, (int)pMsg->dwMessageID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
    }
    return bAnswered;
}

// The answer goes one of two ways: attached to the work item, to leave with the acknowledgement,
// or sent at once over the accepted connection.
BOOL CMIRPAlarmServer::AnswerHTTPAlarm(AMS_ALARM_WORK_ITEM* pItem)
{
    // Once a stop has begun the answer is not left to the later write but sent directly below.
    if (AnswerWithAck(pItem) && m_bStopping.load() == 0) {
        // Leaves with the PUBACK, in the same write and before it.
        pItem->pAnswer = reinterpret_cast<const BYTE*>(kHttpAnswer);
        // The item is written out after this method has returned. That works because pAnswer
        // points at the static kHttpAnswer; a pointer to a local buffer would be dead by then.
        pItem->dwAnswerLen = (DWORD)(sizeof(kHttpAnswer) - 1);
        return TRUE;
    }
    // The send parameter takes a non-const pointer, so the constant text is copied into a writable
    // buffer. 37 of its 513 bytes are sent.
    char szAnswer[AMS_HTTP_ANSWER_BUF_LEN];
    memset(szAnswer, 0, sizeof(szAnswer));
    memcpy(szAnswer, kHttpAnswer, sizeof(kHttpAnswer) - 1);

    SERVER_LINK_SEND_PARAM struSend;
    memset(&struSend, 0, sizeof(struSend));
    struSend.dwAcceptHandle = (DWORD)pItem->struMsg.iAcceptHandle;
    struSend.pData = reinterpret_cast<BYTE*>(szAnswer);
    struSend.dwDataLen = (DWORD)(sizeof(kHttpAnswer) - 1);
    if (!ServerLinkSendData(&struSend)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CMIRPAlarmServer::AnswerHTTPAlarm, CoreBase_ServerLinkSendData Failed, error[%d], "
                          "iAcceptHandle[%d], Addr[%s:%d]",
                          Index(), (int)CoreBase_GetLastError(), (int)pItem->struMsg.iAcceptHandle,
                          pItem->struMsg.szPeerIP, (int)pItem->struMsg.wPeerPort);
        return FALSE;
    }
    return TRUE;
}

// Builds the response from the document already parsed by ProcessDovekAlarm and sends it on the
// same connection. A builder that clears bNeedAnswer gives TRUE with nothing sent.
BOOL CMIRPAlarmServer::AnswerDovekAlarm(CDurnoDocument& doc, AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion)
{
    const SERVER_LINK_MSG* pMsg = &pItem->struMsg;
    char szAnswer[AMS_DURNO_RESPONSE_BUF_LEN];
    DWORD dwLen = 0;
    BOOL bNeedAnswer = TRUE;
    if (!AMS_BuildDurnoResponse(Index(), doc, pItem, byVersion, szAnswer, sizeof(szAnswer), &dwLen, &bNeedAnswer)) {
        return FALSE;
    }
    if (!bNeedAnswer) return TRUE;
    // The builder has reported success by now, so an unusable length needs its own error code. A
    // length equal to the buffer size passes, because the send goes by length and needs no
    // terminator.
    if (dwLen == 0 || dwLen > sizeof(szAnswer)) {
        CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
        return FALSE;
    }
    SERVER_LINK_SEND_PARAM struSend;
    memset(&struSend, 0, sizeof(struSend));
    struSend.dwAcceptHandle = (DWORD)pMsg->iAcceptHandle;
    struSend.pData = reinterpret_cast<BYTE*>(szAnswer);
    struSend.dwDataLen = dwLen;
    if (!ServerLinkSendData(&struSend)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CMIRPAlarmServer::AnswerDovekAlarm, ServerLinkSendData Failed, error[%d], "
                          "iAcceptHandle[%d], dwSequence[%d], DeviceID[%s], Addr[%s:%d]",
                          Index(), (int)CoreBase_GetLastError(), (int)pMsg->iAcceptHandle, (int)pMsg->dwMessageID,
                          pMsg->szClientID, pMsg->szPeerIP, (int)pMsg->wPeerPort);
        return FALSE;
    }
    return TRUE;
}

}  // namespace NETDovek

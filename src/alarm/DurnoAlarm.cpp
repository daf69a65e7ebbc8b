/*
 * Handles one DURNOMessage in three steps: reading its major version, converting it into an alarm
 * record and writing the RESPONSE that acknowledges it. Each step has a form that parses the text
 * itself and a form that takes an already parsed CDurnoDocument, so one parse can serve all three.
 * Each step moves the document's cursor back to the start through FromRoot, so the steps do not
 * depend on where an earlier one left it. The free functions at the end run a step on a
 * short-lived CKAVUAlarmProcess that holds the listen handle for the log lines.
 */
#include "alarm/DurnoAlarm.h"

#include <cstdio>
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "alarm/AlarmFormats.h"
#include "kavrin/XmlBase.h"

using Kavrin::ConvertSingleNodeData;
using Kavrin::CXmlBase;

namespace NETDovek {

namespace {

// A text of at most dwMax characters into the zeroed pBuf (dwMax + 1 bytes).
BOOL ReadRequestText(CXmlBase& xml, const char* pszName, char* pBuf, DWORD dwMax)
{
    // The byte beyond dwMax stays zero, so even a text of full length is terminated: 8 characters
    // of Version need a buffer of 9. Clearing first also leaves an empty string when the element
    // is missing.
    memset(pBuf, 0, dwMax + 1);
    return ConvertSingleNodeData(pBuf, xml, pszName, Kavrin::NODE_STRING_TO_ARRAY, dwMax) == 1 ? TRUE : FALSE;
}

// Appends <pszName>pszText</pszName> to the current element; the cursor stays.
BOOL AddAnswerText(CXmlBase& xml, const char* pszName, const char* pszText)
{
    // AddChildElem leaves the cursor on the new child. Without the step back out, the next answer
    // field would be nested inside this one instead of following it.
    if (!xml.AddChildElem(pszName, pszText)) return FALSE;
    xml.OutOfElem();
    return TRUE;
}

}  // namespace

// Parses the text for this call alone. A null or empty text gives a document that failed to parse,
// which the overload still reports, because it checks the text before it uses the document.
BOOL CKAVUAlarmProcess::ParseProtocolVersion(const char* pContent, DWORD dwContentLen, BYTE* pVersion)
{
    CDurnoDocument doc(pContent, dwContentLen);
    return ParseProtocolVersion(doc, pContent, dwContentLen, pVersion);
}

// Writes *pVersion only when it returns TRUE; each failure is logged and leaves it as it was. The
// text arguments are just checked and logged here, the elements come from doc.
BOOL CKAVUAlarmProcess::ParseProtocolVersion(CDurnoDocument& doc, const char* pContent, DWORD dwContentLen,
                                             BYTE* pVersion)
{
    if (pContent == nullptr || dwContentLen == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ParseProtocolVersion, pContent[0x%X], dwContentLen[%d]",
                          (int)GetListenHandle(), P32(pContent), (int)dwContentLen);
        return FALSE;
    }
    if (pVersion == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseProtocolVersion, pVersion == NULL",
                          (int)GetListenHandle());
        return FALSE;
    }
    CXmlBase* pXml = doc.FromRoot();
    if (pXml == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseProtocolVersion, Parse Failed, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwContentLen);
        return FALSE;
    }
    CXmlBase& xml = *pXml;
    // The search for Version runs among the children of the message, so the element has to be
    // entered first. A message that cannot be entered is reported like a missing one.
    if (!xml.FindElem("DURNOMessage") || !xml.IntoElem()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ParseProtocolVersion, No DURNOMessage, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwContentLen);
        return FALSE;
    }
    // Looked up on its own so that a missing Version and a Version without text get different log
    // lines.
    if (!xml.FindElem("Version")) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseProtocolVersion, No Version, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwContentLen);
        return FALSE;
    }
    char szVersion[DURNO_VERSION_TEXT_LEN + 1];
    if (!ReadRequestText(xml, "Version", szVersion, DURNO_VERSION_TEXT_LEN)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseProtocolVersion, Empty Version, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwContentLen);
        return FALSE;
    }
    // "4.0" gives 4 and 0, and just the 4 is handed back. The zeros set here remain for whatever
    // part sscanf cannot match.
    int iMajor = 0;
    int iMinor = 0;
    sscanf(szVersion, "%d.%d", &iMajor, &iMinor);
    *pVersion = (BYTE)iMajor;
    return TRUE;
}

BOOL CKAVUAlarmProcess::ProcessDovek20Alarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                                            BYTE byVersion)
{
    // The document is built before the overload checks its arguments, so a null pItem has to be
    // caught here; it becomes an empty text, and the overload then refuses the null item.
    CDurnoDocument doc(pItem != nullptr ? (const char*)pItem->struMsg.pData : nullptr,
                       pItem != nullptr ? pItem->struMsg.dwDataLen : 0);
    return ProcessDovek20Alarm(doc, pItem, pHeader, byVersion);
}

// Returns FALSE for null arguments only. A document that cannot be converted still gives TRUE,
// with the header carrying the XML and no record, so callers must look at pAlarmInfo and
// dwAlarmInfoLen rather than at the result.
BOOL CKAVUAlarmProcess::ProcessDovek20Alarm(CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem,
                                            KAVU_ALARM_HEADER* pHeader, BYTE byVersion)
{
    (void)byVersion;  // the conversion is the same for every version
    if (pItem == nullptr || pHeader == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ProcessDovek20Alarm, Invalid Param, pStruData[0x%X], "
                          "pStruAlarmMsg[0x%X]",
                          (int)GetListenHandle(), P32(pItem), P32(pHeader));
        return FALSE;
    }
    char* pContent = (char*)pItem->struMsg.pData;
    const DWORD dwContentLen = pItem->struMsg.dwDataLen;
    DWORD dwRecordLen = 0;
    // On entry dwAlarmInfoLen is the capacity of the pAlarmInfo buffer; it is passed by value and
    // replaced by the record's length afterwards.
    if (m_struAlarmConvert.ConvertAllAlarm(doc, pContent, dwContentLen, &pHeader->dwAlarmType, pHeader->pAlarmInfo,
                                           pHeader->dwAlarmInfoLen, &dwRecordLen)) {
        // An unknown command also arrives here, with length 0: the buffer pointer stays set but
        // there is no record behind it.
        pHeader->dwAlarmInfoLen = dwRecordLen;
    } else {
        // The record is withdrawn as a whole, pointer and length together. dwAlarmType keeps what
        // the conversion had found before it failed.
        pHeader->pAlarmInfo = nullptr;
        pHeader->dwAlarmInfoLen = 0;
    }
    // The header points at the item's own message data, which is not copied, so that data must
    // outlive every use of the header.
    pHeader->pXmlBuf = pContent;
    pHeader->dwXmlBufLen = dwContentLen;
    return TRUE;
}

BOOL CKAVUAlarmProcess::BuildDovekResponse(const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion, char* pOut,
                                           DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer)
{
    // As in ProcessDovek20Alarm, the null test has to come before the item is read for the
    // constructor.
    CDurnoDocument doc(pItem != nullptr ? (const char*)pItem->struMsg.pData : nullptr,
                       pItem != nullptr ? pItem->struMsg.dwDataLen : 0);
    return BuildDovekResponse(doc, pItem, byVersion, pOut, dwOutSize, pOutLen, pbNeedAnswer);
}

// There are three outcomes. TRUE with *pbNeedAnswer TRUE means that *pOutLen bytes are ready to
// send; TRUE with *pbNeedAnswer FALSE means the device wants no answer and the length is 0; FALSE
// means that no answer could be built.
BOOL CKAVUAlarmProcess::BuildDovekResponse(CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion,
                                           char* pOut, DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer)
{
    // All four pointers are checked before the two outputs are preset, so after this failure the
    // outputs hold nothing new.
    if (pItem == nullptr || pOut == nullptr || pOutLen == nullptr || pbNeedAnswer == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "[%d]CKAVUAlarmProcess::BuildDovekResponse, Invalid Param",
                         (int)GetListenHandle());
    }
    *pOutLen = 0;
    *pbNeedAnswer = TRUE;
    const SERVER_LINK_MSG& struMsg = pItem->struMsg;
    const int iHandle = (int)GetListenHandle();
    const char* pszDevice = struMsg.szClientID;
    const int iSequence = (int)struMsg.dwMessageID;

    CXmlBase* pRequest = doc.FromRoot();
    if (pRequest == nullptr) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, ParseEncoding Failed, dwContentLen[%d], "
                         "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                         iHandle, (int)struMsg.dwDataLen, pszDevice, iSequence, struMsg.szPeerIP,
                         (int)struMsg.wPeerPort);
    }
    CXmlBase& xmlRequest = *pRequest;
    if (!xmlRequest.FindElem("DURNOMessage") || !xmlRequest.IntoElem()) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, No DURNOMessage, DeviceID[%s], dwSequence[%d], "
                         "Addr[%s:%d]",
                         iHandle, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }

    const bool bVersion4 = byVersion == DURNO_VERSION_4;
    CXmlBase xmlAnswer;
    xmlAnswer.CreateRoot("DURNOMessage");
    // ResetRoot puts the cursor on the new root so that the children are added below it. bBuilt
    // collects the outcome of every append up to the check further down.
    BOOL bBuilt = xmlAnswer.ResetRoot() && AddAnswerText(xmlAnswer, "Version", bVersion4 ? "4.0" : "2.5");

    char szSequence[DURNO_SHORT_TEXT_LEN + 1];
    // The sequence number is echoed as text and never turned into a number, so "007" goes back as
    // "007".
    if (!ReadRequestText(xmlRequest, "Sequence", szSequence, DURNO_SHORT_TEXT_LEN)) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, Sequence NODE_STRING_TO_ARRAY Failed, "
                         "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                         iHandle, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }
    // Once an append has failed, the && chain skips the remaining ones, and a single check after
    // the last field covers them all.
    bBuilt = bBuilt && AddAnswerText(xmlAnswer, "Sequence", szSequence) &&
             AddAnswerText(xmlAnswer, "CommandType", "RESPONSE");
    if (bVersion4) bBuilt = bBuilt && AddAnswerText(xmlAnswer, "Method", "ALARM");

    char szCommand[DURNO_SHORT_TEXT_LEN + 1];
    if (!ReadRequestText(xmlRequest, "Command", szCommand, DURNO_SHORT_TEXT_LEN)) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, Command NODE_STRING_TO_ARRAY Failed, "
                         "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                         iHandle, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }
    // Status is a fixed 200: it acknowledges that the message was received and understood this
    // far, and does not depend on whether ProcessDovek20Alarm got a record out of it.
    bBuilt = bBuilt && AddAnswerText(xmlAnswer, "WhichCommand", szCommand) &&
             AddAnswerText(xmlAnswer, "Status", "200") && AddAnswerText(xmlAnswer, "Description", "OK");
    if (!bBuilt) {
        return CORE_FAIL(CORE_ERR_RESOURCE,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, AddNode Failed, DeviceID[%s], dwSequence[%d], "
                         "Addr[%s:%d]",
                         iHandle, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }

    // Position reports echo their RetransFlag, and may ask for no answer at all.
    const bool bGps = strcmp(szCommand, "GPS") == 0;
    // The request's cursor is still among the children of DURNOMessage, where Params is looked
    // for. A position report without Params gets the plain answer built so far.
    if ((bGps || strcmp(szCommand, "MPDCDATA") == 0) && xmlRequest.FindElem("Params")) {
        char szRetrans[DURNO_SHORT_TEXT_LEN + 1];
        memset(szRetrans, 0, sizeof(szRetrans));
        // The preset 1 makes a missing NeedsResponse count as a wish for an answer. bNeedsElement
        // remembers separately whether the element was there, which matters for GPS.
        DWORD dwNeedsResponse = 1;
        BOOL bNeedsElement = FALSE;
        if (xmlRequest.IntoElem()) {
            ReadRequestText(xmlRequest, "RetransFlag", szRetrans, DURNO_SHORT_TEXT_LEN);
            bNeedsElement = ConvertSingleNodeData(&dwNeedsResponse, xmlRequest, "NeedsResponse",
                                                  Kavrin::NODE_STRING_TO_INT, sizeof(dwNeedsResponse)) == 1
                                ? TRUE
                                : FALSE;
        }
        // A GPS report without NeedsResponse gets the plain answer, with the value 0 none, and
        // with 1 an answer with Params. MPDCDATA differs in the first case: without the element it
        // is answered with Params.
        if (bGps && !bNeedsElement) {
            // Answered without Params.
        } else if (dwNeedsResponse == 0) {
            // The answer built so far is dropped. *pOutLen is still 0 from the start, so nothing
            // looks ready to send.
            CoreBase_WriteLog(LOG_LEVEL_INF,
                              "[%d]CKAVUAlarmProcess::BuildDovekResponse, No NeedsResponse, szCommand[%s], "
                              "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                              iHandle, szCommand, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
            *pbNeedAnswer = FALSE;
            return TRUE;
        } else {
            // The cursor is deliberately not moved out after Params is added, so that RetransFlag
            // becomes its child. An empty szRetrans is echoed as it is.
            if (!xmlAnswer.AddChildElem("Params") || !AddAnswerText(xmlAnswer, "RetransFlag", szRetrans)) {
                return CORE_FAIL(CORE_ERR_RESOURCE,
                                 "[%d]CKAVUAlarmProcess::BuildDovekResponse, AddNode Params Failed, DeviceID[%s], "
                                 "dwSequence[%d], Addr[%s:%d]",
                                 iHandle, pszDevice, iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
            }
        }
    }

    char szDocument[DURNO_RESPONSE_BUF_LEN];
    // Goes in as the capacity of szDocument and comes back as the length of the printed text.
    DWORD dwDocumentLen = sizeof(szDocument);
    // The cursor may still be inside Params; it goes back to the root before the document is
    // printed.
    xmlAnswer.ResetRoot();
    if (!Kavrin::PrintXmlToBuffer(szDocument, &dwDocumentLen, xmlAnswer)) {
        return CORE_FAIL(CORE_ERR_BUFFER_SMALL,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, PrintXmlToBuffer Failed, dwSendBufSize[%d], "
                         "DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                         iHandle, (int)sizeof(szDocument), pszDevice, iSequence, struMsg.szPeerIP,
                         (int)struMsg.wPeerPort);
    }
    // The declaration follows the request's version: version 2 is answered under GB2312, version 4
    // under UTF-8.
    const char* pszProlog = byVersion < DURNO_VERSION_4 ? DURNO_PROLOG_GB2312 : DURNO_PROLOG_UTF8;
    const DWORD dwPrologLen = (DWORD)strlen(pszProlog);
    const DWORD dwTotalLen = dwPrologLen + dwDocumentLen;
    // The limit covers prolog and document together, even if the caller's buffer is larger. The
    // UTF-8 prolog takes 41 bytes, so 471 bytes of document just fit in 512, while 480 would make
    // 521 and be refused.
    if (dwTotalLen > DURNO_RESPONSE_BUF_LEN || dwTotalLen > dwOutSize) {
        return CORE_FAIL(CORE_ERR_BUFFER_SMALL,
                         "[%d]CKAVUAlarmProcess::BuildDovekResponse, Answer too Long, dwTempBufLength[%d], "
                         "dwSendBufSize[%d], DeviceID[%s], dwSequence[%d], Addr[%s:%d]",
                         iHandle, (int)dwTotalLen,
                         (int)(dwOutSize < DURNO_RESPONSE_BUF_LEN ? dwOutSize : DURNO_RESPONSE_BUF_LEN), pszDevice,
                         iSequence, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }
    // No terminator is written after the document; the receiver has to go by *pOutLen.
    memcpy(pOut, pszProlog, dwPrologLen);
    memcpy(pOut + dwPrologLen, szDocument, dwDocumentLen);
    *pOutLen = dwTotalLen;
    return TRUE;
}

// ---------------------------------------------------------------------------
// the dispatch's entries

BOOL AMS_ReadDurnoVersion(LONG iListenHandle, const char* pContent, DWORD dwContentLen, BYTE* pVersion)
{
    // Parses for the version alone. A caller that goes on to read the record or answer the device
    // saves further parses by passing its own document to the overload.
    CDurnoDocument doc(pContent, dwContentLen);
    return AMS_ReadDurnoVersion(iListenHandle, doc, pContent, dwContentLen, pVersion);
}

BOOL AMS_ReadDurnoVersion(LONG iListenHandle, CDurnoDocument& doc, const char* pContent, DWORD dwContentLen,
                          BYTE* pVersion)
{
    // A new object per call means that no state is carried from one message to the next through
    // it.
    CKAVUAlarmProcess struProcess;
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.ParseProtocolVersion(doc, pContent, dwContentLen, pVersion);
}

BOOL AMS_ReadDurnoAlarm(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                        BYTE byVersion)
{
    CKAVUAlarmProcess struProcess;
    // The handle is set before the work starts because the failure lines of the process print it.
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.ProcessDovek20Alarm(pItem, pHeader, byVersion);
}

BOOL AMS_ReadDurnoAlarm(LONG iListenHandle, CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem,
                        KAVU_ALARM_HEADER* pHeader, BYTE byVersion)
{
    CKAVUAlarmProcess struProcess;
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.ProcessDovek20Alarm(doc, pItem, pHeader, byVersion);
}

// Parses the item's text once more for the answer. The outputs have the same meaning as in
// BuildDovekResponse, so *pbNeedAnswer has to be checked before sending.
BOOL AMS_BuildDurnoResponse(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion, char* pOut,
                            DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer)
{
    CKAVUAlarmProcess struProcess;
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.BuildDovekResponse(pItem, byVersion, pOut, dwOutSize, pOutLen, pbNeedAnswer);
}

// The document must have been parsed from this same pItem: the fields echoed come from doc, while
// the device and address in the log lines come from the item.
BOOL AMS_BuildDurnoResponse(LONG iListenHandle, CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion,
                            char* pOut, DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer)
{
    CKAVUAlarmProcess struProcess;
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.BuildDovekResponse(doc, pItem, byVersion, pOut, dwOutSize, pOutLen, pbNeedAnswer);
}

}  // namespace NETDovek

/*
 * Turns one received HTTP alarm into the header handed on to the host, in one of two forms chosen
 * by a global setting. In the plain form the header gets the URL and a pointer to the whole
 * message. In the separated form the message is cut at its MIME boundary into an alarm text and a
 * picture array, or taken as a single text when there is no boundary. Texts and picture bytes are
 * never copied: they point into the work item, which must outlive their use. Only the picture
 * array is allocated, and it is freed here when parsing fails.
 */
#include "alarm/HttpAlarm.h"

#include <cstring>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "JsonParser.h"
#include "Module/Log/LogModule.h"
#include "alarm/AlarmFormats.h"
#include "kavrin/XmlBase.h"

namespace NETDovek {

namespace {

// The first pMarker lying wholly within the first n bytes of pText, never crossing a
// zero byte; pText itself for an empty marker.
const char* TextSearch(const char* pText, size_t n, const char* pMarker)
{
    // The length is clamped because the search takes a 32-bit DWORD; a plain cast would turn
    // 4294967296 into 0 and search nothing.
    return Utils_StrStrN(pText, pMarker, n > UINT32_MAX ? UINT32_MAX : (DWORD)n);
}

// The same over raw bytes, zero bytes included.
const char* ByteSearch(const char* pText, size_t n, const char* pMarker, size_t dwMarkerLen)
{
    if (dwMarkerLen == 0) return pText;
    if (n < dwMarkerLen) return nullptr;
    // memmem does not stop at zero bytes. Picture data may hold them, and a text search would miss
    // each delimiter line behind the first one.
    return (const char*)memmem(pText, n, pMarker, dwMarkerLen);
}

// Both accessors dereference pItem unchecked, so a caller tests it for null first.
const char* ItemContent(const AMS_ALARM_WORK_ITEM* pItem) { return (const char*)pItem->struMsg.pData; }
DWORD ItemLen(const AMS_ALARM_WORK_ITEM* pItem) { return pItem->struMsg.dwDataLen; }

// A boundary parameter may be a quoted string: its value is the text inside the quotes.
void UnquoteBoundary(char* pBoundary)
{
    // Example: "abc" in quotes has its closing quote at index 4, so dwLen is 3; three characters
    // move down by one and the terminator goes to index 3. A value with no closing quote stays as
    // it is.
    if (pBoundary[0] != '"') return;
    const char* pClose = strchr(pBoundary + 1, '"');
    if (pClose == nullptr) return;
    const size_t dwLen = (size_t)(pClose - (pBoundary + 1));
    // Source and target overlap by all but one byte, hence memmove and not memcpy.
    memmove(pBoundary, pBoundary + 1, dwLen);
    pBoundary[dwLen] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// free helpers

BOOL GetMiddleString(const char* pText, DWORD dwLen, const char* pBegin, const char* pEnd, char* pOut, DWORD dwOutSize)
{
    const char* pValue = nullptr;
    size_t dwRetLen = 0;
    if (pOut == nullptr || !Utils_FindMidString(pText, dwLen, pBegin, pEnd, &pValue, &dwRetLen)) return FALSE;
    // The value needs one more byte for its terminator: a 32-byte buffer takes at most 31
    // characters. A longer value is refused, not cut, and pOut stays untouched on each failure,
    // which callers use to keep an earlier value.
    if (dwRetLen >= dwOutSize) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "GetMiddleString, Data too Long, dwOutLen[%d] <= dwRetLen[%d]", (int)dwOutSize,
                          (int)dwRetLen);
        return FALSE;
    }
    memcpy(pOut, pValue, dwRetLen);
    pOut[dwRetLen] = 0;
    return TRUE;
}

// pPart starts right after a delimiter line and ends where the next delimiter or closing line
// starts. Every check comes before the first write, so a refused part leaves pMime as it was.
BOOL ParseSingleMime(const char* pPart, DWORD dwPartLen, KAVU_MIME_PART* pMime)
{
    if (pMime == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "ParseSingleMime, NULL == pStruMime, dwBuffLen[%d]", (int)dwPartLen);
    }
    if (pPart == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "ParseSingleMime, NULL == pBuff, dwBuffLen[%d]", (int)dwPartLen);
    }
    const char* pBlank = TextSearch(pPart, dwPartLen, "\r\n\r\n");
    if (pBlank == nullptr) {
        return CORE_FAIL(CORE_ERR_DATA, "ParseSingleMime, No rnrn, dwBuffLen[%d]", (int)dwPartLen);
    }
    const char* pBody = pBlank + 4;
    // Example: a part of 166 bytes with its blank line at offset 60 has its body at 64, so
    // dwBodyLen is 102; dwHeaderLen is then 62, which keeps the line break that ends the last
    // header's value.
    const DWORD dwBodyLen = (DWORD)(pPart + dwPartLen - pBody);
    // Headers are looked up in the header block only (its last line break included),
    // never in the body, which may hold anything.
    const DWORD dwHeaderLen = (DWORD)(pBlank + 2 - pPart);

    char szValue[KAVU_HEADER_VALUE_LEN];
    if (!GetMiddleString(pPart, dwHeaderLen, "Content-Length: ", "\r\n", szValue, sizeof(szValue))) {
        return CORE_FAIL(CORE_ERR_DATA, "ParseSingleMime, No Content-Length:, dwBuffLen[%d]", (int)dwPartLen);
    }
    const int32_t iContentLength = QMT_Atoi32(szValue);
    // The body ends with the line break before the next delimiter line.
    if (dwBodyLen < 2 || (int64_t)dwBodyLen - 2 != (int64_t)iContentLength) {
        return CORE_FAIL(CORE_ERR_DATA, "ParseSingleMime, Invalid Length, iContentLength[%d], dwContentLen[%d]",
                         (int)iContentLength, (int)dwBodyLen);
    }
    if (!GetMiddleString(pPart, dwHeaderLen, "Content-Type: ", "\r\n", szValue, sizeof(szValue))) {
        return CORE_FAIL(CORE_ERR_DATA, "ParseSingleMime, No Content-Type:, dwBuffLen[%d]", (int)dwPartLen);
    }
    // A type longer than the field is cut; the cleared last byte stays as its terminator.
    memset(pMime->szContentType, 0, sizeof(pMime->szContentType));
    memcpy(pMime->szContentType, szValue, strnlen(szValue, sizeof(pMime->szContentType) - 1));

    // A part without Content-ID keeps the previous part's name, file name or not.
    if (GetMiddleString(pPart, dwHeaderLen, "Content-ID: ", "\r\n", pMime->szName, sizeof(pMime->szName))) {
        // A file name replaces the Content-ID value just stored. Without one the call fails and
        // leaves szName alone, so its result is not needed. The end marker holds the line break,
        // so the file name has to be the last item on its line.
        GetMiddleString(pPart, dwHeaderLen, "filename=\"", "\"\r\n", pMime->szName, sizeof(pMime->szName));
    }
    // The body is a pointer into the caller's buffer, valid only as long as that buffer.
    pMime->pBody = pBody;
    pMime->dwBodyLen = dwBodyLen;
    return TRUE;
}

// ---------------------------------------------------------------------------
// CKAVUAlarmProcess: HTTP alarms

CKAVUAlarmProcess::CKAVUAlarmProcess() : m_iListenHandle(-1) {}

CKAVUAlarmProcess::~CKAVUAlarmProcess() = default;

BOOL CKAVUAlarmProcess::ProcessKAVUHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader)
{
    // The setting is read once per alarm, so one message is handled in one form even if the
    // setting changes meanwhile.
    return ProcessKAVUHTTPAlarm(pItem, pHeader, GetAMSGlobalCtrl()->GetAlarmPictureSeparate());
}

// FALSE is returned only for a null argument. A failed parse writes nothing to pHeader's own
// fields, so the caller has to zero dwAlarmType beforehand for the host to see 0.
BOOL CKAVUAlarmProcess::ProcessKAVUHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                                             BYTE byAlarmPictureSeparate)
{
    if (pItem == nullptr || pHeader == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ProcessKAVUHTTPAlarm, Invalid Param, pStruData[0x%X], "
                          "pStruAlarmMsg[0x%X]",
                          (int)GetListenHandle(), P32(pItem), P32(pHeader));
        return FALSE;
    }
    const SERVER_LINK_MSG& struMsg = pItem->struMsg;
    if (byAlarmPictureSeparate == KAVU_ALARM_PICTURE_SEPARATE) {
        if (!ProcessWOBRIDataAlarm(pItem, pHeader)) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CKAVUAlarmProcess::ProcessKAVUHTTPAlarm, AlarmPictureSeparate=1, "
                              "ProcessWOBRIDataAlarm Failed, DeviceID[%s], dwContentLen[%d], dwSequence[%d], "
                              "Addr[%s:%d]",
                              (int)GetListenHandle(), struMsg.szClientID, (int)struMsg.dwDataLen,
                              (int)struMsg.dwMessageID, struMsg.szPeerIP, (int)struMsg.wPeerPort);
        }
    } else if (!ProcessHTTPAlarm(pItem, pHeader)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ProcessKAVUHTTPAlarm, AlarmPictureSeparate=0, ProcessHTTPAlarm "
                          "Failed, DeviceID[%s], dwContentLen[%d], dwSequence[%d], Addr[%s:%d]",
                          (int)GetListenHandle(), struMsg.szClientID, (int)struMsg.dwDataLen, (int)struMsg.dwMessageID,
                          struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }
    // An alarm that cannot be read still reaches the host, with dwAlarmType 0.
    return TRUE;
}

BOOL CKAVUAlarmProcess::ProcessHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader)
{
    // Empty content is refused here, before ParseHTTPAlarm, which tests only the pointer.
    if (pItem == nullptr || pHeader == nullptr || ItemContent(pItem) == nullptr || ItemLen(pItem) == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ProcessHTTPAlarm, Invalid Parameter",
                          (int)GetListenHandle());
        return FALSE;
    }
    return ParseHTTPAlarm(pItem, pHeader);
}

BOOL CKAVUAlarmProcess::ParseHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader)
{
    if (pItem == nullptr || pHeader == nullptr || ItemContent(pItem) == nullptr) return FALSE;
    const char* pContent = ItemContent(pItem);
    const DWORD dwContentLen = ItemLen(pItem);
    const SERVER_LINK_MSG& struMsg = pItem->struMsg;
    if (pHeader->pAlarmUrl == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseHTTPAlarm, Invalid Param, pAlarmUrl[0x%X]",
                          (int)GetListenHandle(), P32(pHeader->pAlarmUrl));
        return FALSE;
    }
    const char* pVersion = TextSearch(pContent, dwContentLen, "HTTP/");
    if (pVersion == nullptr) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::ParseHTTPAlarm, Error Data, No HTTP/, dwContentLen[%d], Addr[%s:%d]",
                         (int)GetListenHandle(), (int)dwContentLen, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }
    // The URL field takes everything before the version: content starting "POST /a HTTP/1.1" gives
    // the 8 bytes "POST /a ", method and blanks included.
    const DWORD dwUrlLen = (DWORD)(pVersion - pContent);
    if (dwUrlLen > KAVU_MAX_URL_LEN) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::ParseHTTPAlarm, Error Data, Invalid dwUrlLen[%d], dwContentLen[%d], "
                         "Addr[%s:%d]",
                         (int)GetListenHandle(), (int)dwUrlLen, (int)dwContentLen, struMsg.szPeerIP,
                         (int)struMsg.wPeerPort);
    }
    // All KAVU_MAX_URL_LEN bytes are cleared whatever the URL's length, so the buffer behind
    // pAlarmUrl must be at least that large.
    memset(pHeader->pAlarmUrl, 0, KAVU_MAX_URL_LEN);
    memcpy(pHeader->pAlarmUrl, pContent, dwUrlLen);
    pHeader->dwAlarmType = KAVU_ALARM_TYPE_WOBRI;
    pHeader->dwUrlLen = dwUrlLen;
    // The host gets the entire message, request line and headers included, not just the body
    // behind them.
    pHeader->pXmlBuf = (char*)pContent;
    pHeader->dwXmlBufLen = dwContentLen;
    return TRUE;
}

BOOL CKAVUAlarmProcess::ProcessWOBRIDataAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader)
{
    if (pItem == nullptr || pHeader == nullptr) return FALSE;
    WOBRI_ALARM_INFO struInfo;
    memset(&struInfo, 0, sizeof(struInfo));
    // Without a place for the result nothing is parsed, so no picture array is allocated that
    // nobody could receive.
    if (pHeader->pAlarmInfo != nullptr && ParseWOBRIDataAlarm(pItem, &struInfo)) {
        pHeader->dwAlarmType = KAVU_ALARM_TYPE_WOBRI;
        // This copies the structure but not what it points to. The picture array goes over to the
        // receiver of pAlarmInfo and is no longer freed here.
        memcpy(pHeader->pAlarmInfo, &struInfo, sizeof(struInfo));
        pHeader->dwAlarmInfoLen = sizeof(struInfo);
        return TRUE;
    }
    // A later part may fail after an earlier picture has already caused the array to be allocated.
    if (struInfo.pStruPicture != nullptr) {
        CoreBase_DelArray(struInfo.pStruPicture);
        struInfo.pStruPicture = nullptr;
    }
    const SERVER_LINK_MSG& struMsg = pItem->struMsg;
    CoreBase_WriteLog(LOG_LEVEL_ERR,
                      "[%d]CKAVUAlarmProcess::ProcessWOBRIDataAlarm, ParseWOBRIDataAlarm Failed, dwContentLen[%d], "
                      "Addr[%s:%d]",
                      (int)GetListenHandle(), (int)struMsg.dwDataLen, struMsg.szPeerIP, (int)struMsg.wPeerPort);
    return FALSE;
}

// On failure pInfo may be half filled and may own a picture array; the caller releases it, as
// ProcessWOBRIDataAlarm does.
BOOL CKAVUAlarmProcess::ParseWOBRIDataAlarm(const AMS_ALARM_WORK_ITEM* pItem, WOBRI_ALARM_INFO* pInfo)
{
    if (pItem == nullptr || pInfo == nullptr || ItemContent(pItem) == nullptr || ItemLen(pItem) == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, Invalid Param",
                          (int)GetListenHandle());
        return FALSE;
    }
    const char* pContent = ItemContent(pItem);
    const DWORD dwContentLen = ItemLen(pItem);
    const char* pContentEnd = pContent + dwContentLen;
    const SERVER_LINK_MSG& struMsg = pItem->struMsg;

    char szBoundary[KAVU_BOUNDARY_BUF_LEN] = {0};
    // The value runs to the end of its line, so boundary= must be the last parameter there.
    BOOL bBoundary = GetMiddleString(pContent, dwContentLen, "boundary=", "\r\n", szBoundary, sizeof(szBoundary));
    if (bBoundary) {
        UnquoteBoundary(szBoundary);
        bBoundary = szBoundary[0] != 0 ? TRUE : FALSE;
    }
    // A missing, empty or too long boundary leads here: the message is then read as one text
    // without pictures.
    if (!bBoundary) {
        if (!ParseNoneMime(pContent, dwContentLen, pInfo)) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, ParseNoneMime Failed, dwContentLen[%d], "
                              "Addr[%s:%d]",
                              (int)GetListenHandle(), (int)dwContentLen, struMsg.szPeerIP, (int)struMsg.wPeerPort);
            return FALSE;
        }
        return TRUE;
    }

    // Each line adds four characters to the boundary, whose own buffer already counts the
    // terminator. The 8 extra bytes therefore rule out truncation, on which the length arithmetic
    // below depends.
    char szDelimiter[KAVU_BOUNDARY_BUF_LEN + 8];
    char szClose[KAVU_BOUNDARY_BUF_LEN + 8];
    snprintf(szDelimiter, sizeof(szDelimiter), "--%s\r\n", szBoundary);
    snprintf(szClose, sizeof(szClose), "--%s--", szBoundary);
    // For the boundary abc the lines are "--abc" plus a line break and "--abc--", both 7 bytes
    // long; the shared prefix is the first 5.
    const size_t dwDelimiterLen = strlen(szDelimiter);
    const size_t dwCloseLen = strlen(szClose);

    // One scan of the body for the text both lines start with: the delimiter lines (their
    // count sizes the picture array before a part is read) and the first closing line
    // after the last of them. A picture is scanned once, not once per question.
    const size_t dwPrefixLen = dwCloseLen - 2;
    // One slot for the alarm text and one for each picture that can be counted.
    const char* apDelimiter[KAVU_MAX_PICTURES + 1];
    DWORD dwBoundryNum = 0;
    const char* pClose = nullptr;
    for (const char* p = pContent;;) {
        const char* pFound = ByteSearch(p, (size_t)(pContentEnd - p), szClose, dwPrefixLen);
        if (pFound == nullptr) break;
        const size_t dwLeft = (size_t)(pContentEnd - pFound);
        // The length test comes first, so that the two bytes behind the prefix are read only when
        // they lie within the content.
        if (dwLeft >= dwDelimiterLen && memcmp(pFound + dwPrefixLen, "\r\n", 2) == 0) {
            // Counting goes on when the array is full, so the refusal below can log the real
            // number of parts.
            if (dwBoundryNum < KAVU_MAX_PICTURES + 1) apDelimiter[dwBoundryNum] = pFound;
            dwBoundryNum++;
            // A closing line seen before this delimiter did not end the body and is forgotten. It
            // also means pClose lies behind the last part's start, so that part's length cannot go
            // negative.
            pClose = nullptr;
            p = pFound + dwDelimiterLen;
            continue;
        }
        if (pClose == nullptr && dwLeft >= dwCloseLen && memcmp(pFound + dwPrefixLen, "--", 2) == 0) pClose = pFound;
        // Only one byte is skipped, as the real line may overlap a false match. With the boundary
        // "-" the prefix is "---": in "----" plus a line break, offset 0 fails and offset 1 is the
        // delimiter.
        p = pFound + 1;
    }
    // byPicturesNumber is one byte: a body with more parts than it can count is refused
    // rather than stored past the picture array.
    if (dwBoundryNum > KAVU_MAX_PICTURES + 1) {
        return CORE_FAIL(CORE_ERR_DATA,
                         "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, Too Many Parts, dwBoundryNum[%d], Limit[%d], "
                         "dwContentLen[%d], Addr[%s:%d]",
                         (int)GetListenHandle(), (int)dwBoundryNum, KAVU_MAX_PICTURES + 1, (int)dwContentLen,
                         struMsg.szPeerIP, (int)struMsg.wPeerPort);
    }

    // Shared by all parts on purpose, because a part without Content-ID takes over the name left
    // here by the one before.
    KAVU_MIME_PART struMime;
    memset(&struMime, 0, sizeof(struMime));
    DWORD dwPictures = 0;
    for (DWORD i = 0;; i++) {
        // A part ends at the next delimiter line, the last one at the closing line.
        const char* pPart = i < dwBoundryNum ? apDelimiter[i] + dwDelimiterLen : nullptr;
        // With 3 delimiters, parts 0 and 1 end at delimiters 1 and 2, and part 2 ends at pClose.
        // With none, pPart is null and the first round refuses the message.
        const bool bLast = i + 1 >= dwBoundryNum;
        const char* pPartEnd = pPart == nullptr ? nullptr : bLast ? pClose : apDelimiter[i + 1];
        // A null end also covers a last part with no closing line, such as a message cut short.
        if (pPartEnd == nullptr || !ParseSingleMime(pPart, (DWORD)(pPartEnd - pPart), &struMime)) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, Recv Error Data, dwContentLen[%d], "
                              "Addr[%s:%d]",
                              (int)GetListenHandle(), (int)dwContentLen, struMsg.szPeerIP, (int)struMsg.wPeerPort);
            return FALSE;
        }

        // The type is searched for within the value, so parameters such as a charset behind it do
        // not matter.
        if (QMT_Strcasestr(struMime.szContentType, "application/xml") != nullptr) {
            if (!ParseWOBRIXML(struMime.pBody, struMime.dwBodyLen, dwBoundryNum, pInfo)) {
                CoreBase_WriteLog(LOG_LEVEL_ERR,
                                  "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, ParseWOBRIXML Failed, "
                                  "dwBoundryNum[%d], dwContentLen[%d], Addr[%s:%d]",
                                  (int)GetListenHandle(), (int)dwBoundryNum, (int)dwContentLen, struMsg.szPeerIP,
                                  (int)struMsg.wPeerPort);
                return FALSE;
            }
        } else if (QMT_Strcasestr(struMime.szContentType, "application/json") != nullptr) {
            if (!ParseWOBRIJson(struMime.pBody, struMime.dwBodyLen, dwBoundryNum, pInfo)) {
                CoreBase_WriteLog(LOG_LEVEL_ERR,
                                  "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, ParseWOBRIJson Failed, "
                                  "dwBoundryNum[%d], dwContentLen[%d], Addr[%s:%d]",
                                  (int)GetListenHandle(), (int)dwBoundryNum, (int)dwContentLen, struMsg.szPeerIP,
                                  (int)struMsg.wPeerPort);
                return FALSE;
            }
        } else {
            // Any type other than XML or JSON is taken as a picture.
            if (!ParseWOBRIPicture(struMime.pBody, struMime.dwBodyLen, struMime.szName, dwPictures, pContentEnd,
                                   pInfo)) {
                CoreBase_WriteLog(LOG_LEVEL_ERR,
                                  "[%d]CKAVUAlarmProcess::ParseWOBRIDataAlarm, ParseWOBRIPicture Failed, "
                                  "dwPictureNum[%d], dwContentLen[%d], Addr[%s:%d]",
                                  (int)GetListenHandle(), (int)dwPictures, (int)dwContentLen, struMsg.szPeerIP,
                                  (int)struMsg.wPeerPort);
                return FALSE;
            }
            // Counts stored pictures and not parts, so text parts leave no gaps in the array.
            dwPictures++;
        }
        if (bLast) return TRUE;
    }
}

namespace {

// The alarm text replaces whatever text came before; pictures already stored stay
// (the array is sized by the body's delimiter count, the same for every part).
void ResetAlarmText(WOBRI_ALARM_INFO* pInfo, const char* pBody, DWORD dwLen, BYTE byDataType)
{
    // The pointer is kept across the memset; otherwise the array would be lost and never freed.
    // byPicturesNumber becomes 0 and is set again by the caller.
    WOBRI_PICTURE* pPictures = pInfo->pStruPicture;
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->pStruPicture = pPictures;
    pInfo->byDataType = byDataType;
    pInfo->pAlarmData = (char*)pBody;
    pInfo->dwAlarmDataLen = dwLen;
}

}  // namespace

BOOL CKAVUAlarmProcess::ParseWOBRIXML(const char* pBody, DWORD dwLen, DWORD dwBoundryNum, WOBRI_ALARM_INFO* pInfo)
{
    if (pBody == nullptr || pInfo == nullptr || dwBoundryNum == 0) return FALSE;
    ResetAlarmText(pInfo, pBody, dwLen, WOBRI_DATA_TYPE_XML);
    Kavrin::CXmlBase xml;
    // The parsed document serves as a check only. Nothing is read from it, and the host gets the
    // raw text.
    if (!AlarmXml_ParseBounded(xml, pBody, dwLen, XML_ENCODING_DETECT)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseWOBRIXML, Parse Failed, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwLen);
        return FALSE;
    }
    // One part is the text and the rest count as pictures: 3 delimiters give 2.
    pInfo->byPicturesNumber = (BYTE)(dwBoundryNum - 1);
    return TRUE;
}

BOOL CKAVUAlarmProcess::ParseWOBRIJson(const char* pBody, DWORD dwLen, DWORD dwBoundryNum, WOBRI_ALARM_INFO* pInfo)
{
    if (pBody == nullptr || pInfo == nullptr || dwBoundryNum == 0) return FALSE;
    Kavrin::CJsonParser struParser;
    // Parsing comes before the reset, so a text that fails leaves pInfo unchanged, unlike in
    // ParseWOBRIXML.
    const int32_t iParsed = struParser.Parse(pBody, dwLen);
    if (iParsed != 1) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseWOBRIJson, Parse Failed, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwLen);
        return FALSE;
    }
    ResetAlarmText(pInfo, pBody, dwLen, WOBRI_DATA_TYPE_JSON);
    pInfo->byPicturesNumber = (BYTE)(dwBoundryNum - 1);
    return TRUE;
}

BOOL CKAVUAlarmProcess::ParseWOBRIPicture(const char* pBody, DWORD dwLen, const char* pName, DWORD dwIndex,
                                          const char* pContentEnd, WOBRI_ALARM_INFO* pInfo)
{
    if (pBody == nullptr || pName == nullptr || pContentEnd == nullptr || pInfo == nullptr) return FALSE;
    // The alarm text comes first; it sizes the array.
    if (pInfo->byPicturesNumber == 0 || pInfo->pAlarmData == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseWOBRIPicture, Invalid byPicturesNumber[%d]",
                          (int)GetListenHandle(), (int)pInfo->byPicturesNumber);
        return FALSE;
    }
    // The index must stay within the count that sized the array, or the entry below would be
    // written behind its end.
    if (dwIndex >= pInfo->byPicturesNumber) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ParseWOBRIPicture, Invalid Picture Index[%d], byPicturesNumber[%d]",
                          (int)GetListenHandle(), (int)dwIndex, (int)pInfo->byPicturesNumber);
        return FALSE;
    }
    // The name must appear in the alarm text or the parts after it.
    const char* pText = pInfo->pAlarmData;
    // The first test keeps the subtraction from wrapping to a huge length. The search stops at the
    // first zero byte, usually inside picture data. An empty name passes, since an empty marker is
    // found at once.
    if (pText > pContentEnd || TextSearch(pText, (size_t)(pContentEnd - pText), pName) == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseWOBRIPicture, QMT_Strstr Failed, szName[%s]",
                          (int)GetListenHandle(), pName);
        return FALSE;
    }
    // Allocated with the first picture and sized for all of them, so later ones only fill their
    // entry.
    if (pInfo->pStruPicture == nullptr) {
        const DWORD dwSize = (DWORD)pInfo->byPicturesNumber * sizeof(WOBRI_PICTURE);
        WOBRI_PICTURE* pPictures = (WOBRI_PICTURE*)CoreBase_NewArray(dwSize);
        if (pPictures == nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CKAVUAlarmProcess::ParseWOBRIPicture, CoreBase_NewArray Failed, size[%d]",
                              (int)GetListenHandle(), (int)dwSize);
            return FALSE;
        }
        // Entries may stay unused: 4 parts with 2 texts count 3 pictures but store 2, and the
        // third keeps a null pointer and length 0.
        memset(pPictures, 0, dwSize);
        pInfo->pStruPicture = pPictures;
    }
    WOBRI_PICTURE& struPicture = pInfo->pStruPicture[dwIndex];
    struPicture.dwPictureLen = dwLen;
    // The picture bytes stay in the received message; only the name is copied, and cut if it is
    // too long for the field.
    struPicture.pPictureData = (BYTE*)pBody;
    memset(struPicture.szPictureName, 0, sizeof(struPicture.szPictureName));
    memcpy(struPicture.szPictureName, pName, strnlen(pName, sizeof(struPicture.szPictureName) - 1));
    return TRUE;
}

BOOL CKAVUAlarmProcess::ParseNoneMime(const char* pContent, DWORD dwLen, WOBRI_ALARM_INFO* pInfo)
{
    if (pContent == nullptr || pInfo == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CKAVUAlarmProcess::ParseNoneMime, pMsgContent is NULL",
                          (int)GetListenHandle());
        return FALSE;
    }
    const char* pBlank = TextSearch(pContent, dwLen, "\r\n\r\n");
    if (pBlank == nullptr) {
        return CORE_FAIL(CORE_ERR_DATA, "[%d]CKAVUAlarmProcess::ParseNoneMime, Error Data, No rnrn, dwContentLen[%d]",
                         (int)GetListenHandle(), (int)dwLen);
    }
    char szType[KAVU_HEADER_VALUE_LEN] = {0};
    const DWORD dwHeaderLen = (DWORD)(pBlank + 2 - pContent);
    // A missing or overlong Content-Type is logged but does not fail the alarm; the empty type
    // then selects XML below.
    if (!GetMiddleString(pContent, dwHeaderLen, "Content-Type: ", "\r\n", szType, sizeof(szType))) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[%d]CKAVUAlarmProcess::ParseNoneMime, GetMiddleString Content-Type Failed, dwContentLen[%d]",
                          (int)GetListenHandle(), (int)dwLen);
        szType[0] = 0;
    }
    // No picture array can be lost here, because this path is taken before any part has been read.
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->pAlarmData = (char*)(pBlank + 4);
    // Example: 200 bytes with the blank line at offset 80 put the text at 84 with a length of 116.
    pInfo->dwAlarmDataLen = dwLen - (DWORD)(pBlank + 4 - pContent);
    // Only the first 16 characters count, the length of "application/json", so parameters behind
    // it are ignored. The text itself is not parsed, so bad XML or JSON passes on this path.
    pInfo->byDataType = strncmp(szType, "application/json", 16) == 0 ? WOBRI_DATA_TYPE_JSON : WOBRI_DATA_TYPE_XML;
    return TRUE;
}

// ---------------------------------------------------------------------------
// the dispatch's entry

BOOL AMS_ReadHttpAlarm(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader)
{
    CKAVUAlarmProcess struProcess;
    // The handle goes in before processing because the log lines carry it.
    struProcess.SetListenHandle(iListenHandle);
    return struProcess.ProcessKAVUHTTPAlarm(pItem, pHeader);
}

}  // namespace NETDovek

// Readings of an alarm payload that is an HTTP request (HttpAlarm.cpp) or a DURNO
// document (DurnoAlarm.cpp). The dispatch's entries (AlarmFormats.h) make one
// CKAVUAlarmProcess per reading: every reading keeps its state in the work item, the
// header and locals; the object holds only the server's listen handle for its log lines.
//
// HTTP alarms are read one of two ways, by the local setting byAlarmPictureSeparate:
//   1      the multipart reading: the body's XML or JSON part and its picture parts
//          become a WOBRI_ALARM_INFO with a WOBRI_PICTURE array pointing into the
//          received content;
//   0, 2   the plain reading: the request text before "HTTP/" (the URL) and the whole
//          content.
#ifndef ALARM_HTTP_ALARM_H
#define ALARM_HTTP_ALARM_H

#include <atomic>

#include "MIRP_AMS_API.h"
#include "QMT.h"
#include "alarm/AlarmIntake.h"
#include "alarm/DurnoRecords.h"

#define KAVU_ALARM_PICTURE_SEPARATE 1
#define KAVU_MAX_URL_LEN 512  // the URL buffer holds one byte more
#define KAVU_MIME_TYPE_LEN 32
#define KAVU_MIME_NAME_LEN 256
#define KAVU_BOUNDARY_BUF_LEN 72  // boundaries of 72 characters or more are not used
#define KAVU_HEADER_VALUE_LEN 64  // Content-Length and Content-Type values are shorter
// A picture count must fit byPicturesNumber.
#define KAVU_MAX_PICTURES 255

namespace NETDovek {

// One part of a multipart body. Cleared once per body: a part that lacks a header
// keeps what the previous part left.
typedef struct KAVU_MIME_PART {
    char szContentType[KAVU_MIME_TYPE_LEN];
    char szName[KAVU_MIME_NAME_LEN];  // Content-ID, or the file name when the part has both
    const char* pBody;
    DWORD dwBodyLen;  // includes the line break that ends the part
} KAVU_MIME_PART;

// The value between the first pBegin (or the text's start) and the next pEnd (or the
// next zero byte) within the first dwLen bytes, into pOut when it is shorter than
// dwOutSize. FALSE (pOut untouched) when a marker is missing or the value is too long.
BOOL GetMiddleString(const char* pText, DWORD dwLen, const char* pBegin, const char* pEnd, char* pOut, DWORD dwOutSize);

// The headers of one part (its bytes between two delimiter lines) and its body.
BOOL ParseSingleMime(const char* pPart, DWORD dwPartLen, KAVU_MIME_PART* pMime);

class CKAVUAlarmProcess {
public:
    CKAVUAlarmProcess();
    virtual ~CKAVUAlarmProcess();

    void SetListenHandle(LONG iListenHandle) { m_iListenHandle.store(iListenHandle); }
    LONG GetListenHandle() const { return m_iListenHandle.load(); }

    // ---- HTTP alarms (the caller zero-fills the header, a WOBRI_ALARM_INFO and a
    // 513-byte URL buffer and points pAlarmInfo and pAlarmUrl to them) ----

    // Reads by the configured byAlarmPictureSeparate. A request that cannot be read
    // leaves dwAlarmType 0 and still gives TRUE; FALSE only for a missing argument.
    BOOL ProcessKAVUHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader);
    // The same with the setting given.
    BOOL ProcessKAVUHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                              BYTE byAlarmPictureSeparate);
    BOOL ProcessHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader);
    BOOL ParseHTTPAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader);
    // On failure a picture array already taken is freed.
    BOOL ProcessWOBRIDataAlarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader);
    BOOL ParseWOBRIDataAlarm(const AMS_ALARM_WORK_ITEM* pItem, WOBRI_ALARM_INFO* pInfo);
    // The alarm text of a body with dwBoundryNum delimiter lines. A picture array
    // already taken stays with the record.
    BOOL ParseWOBRIXML(const char* pBody, DWORD dwLen, DWORD dwBoundryNum, WOBRI_ALARM_INFO* pInfo);
    BOOL ParseWOBRIJson(const char* pBody, DWORD dwLen, DWORD dwBoundryNum, WOBRI_ALARM_INFO* pInfo);
    // Stores a picture in slot dwIndex; pContentEnd bounds the search of its name.
    BOOL ParseWOBRIPicture(const char* pBody, DWORD dwLen, const char* pName, DWORD dwIndex, const char* pContentEnd,
                           WOBRI_ALARM_INFO* pInfo);
    // A body without parts: the text after the request's blank line.
    BOOL ParseNoneMime(const char* pContent, DWORD dwLen, WOBRI_ALARM_INFO* pInfo);

    // ---- DURNO documents (DurnoAlarm.cpp) ----

    // Each of these parses the text itself, or takes the document of that text parsed
    // already (one parse for all three steps of an alarm).

    // The major number of the document's Version.
    BOOL ParseProtocolVersion(const char* pContent, DWORD dwContentLen, BYTE* pVersion);
    BOOL ParseProtocolVersion(CDurnoDocument& doc, const char* pContent, DWORD dwContentLen, BYTE* pVersion);
    // The caller zero-fills the header and points pAlarmInfo to a zeroed buffer of
    // DURNO_RECORD_BUFFER_LEN bytes with dwAlarmInfoLen that size. FALSE only for a
    // missing argument; a failed conversion leaves pAlarmInfo NULL.
    BOOL ProcessDovek20Alarm(const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader, BYTE byVersion);
    BOOL ProcessDovek20Alarm(CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                             BYTE byVersion);
    // The RESPONSE document (prolog included, not terminated) into pOut. *pbNeedAnswer
    // FALSE with result TRUE: the request asks for no answer.
    BOOL BuildDovekResponse(const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion, char* pOut, DWORD dwOutSize,
                            DWORD* pOutLen, BOOL* pbNeedAnswer);
    BOOL BuildDovekResponse(CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion, char* pOut,
                            DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer);

private:
    std::atomic<LONG> m_iListenHandle;
    CAlarmConvert m_struAlarmConvert;
};

}  // namespace NETDovek

#endif

// The payload readings the alarm dispatch calls: HTTP alarm requests (plain or
// multipart) and DURNO documents with their RESPONSE. The readers implement these
// functions (HTTP: HttpAlarm*.cpp, DURNO: DurnoAlarm*.cpp); the dispatch
// (AlarmDispatch.cpp) owns the callback records, delivers them and sends answers.
//
// Every function takes the listen handle of the alarm's server for its log lines, so
// the readers keep no per-server state that alarm threads would write.
#ifndef ALARM_ALARM_FORMATS_H
#define ALARM_ALARM_FORMATS_H

#include "MIRP_AMS_API.h"
#include "QMT.h"
#include "alarm/AlarmIntake.h"

// Size of the record buffer a DURNO conversion writes into.
#define AMS_DURNO_RECORD_BUF_LEN 8000
// Size of the RESPONSE text buffer.
#define AMS_DURNO_RESPONSE_BUF_LEN 512
// Protocol version before it was read.
#define AMS_DURNO_VERSION_UNKNOWN 255

namespace NETDovek {

class CDurnoDocument;

// The HTTP request of an alarm (the item's payload: struMsg.pData, struMsg.dwDataLen, a
// zero byte behind it). The caller zero-fills the header, a WOBRI_ALARM_INFO and a
// 513-byte URL buffer and sets pHeader->pAlarmInfo and pHeader->pAlarmUrl to them. The
// reading follows byAlarmPictureSeparate (1: multipart, else plain). A request that cannot
// be read leaves dwAlarmType 0 and still gives TRUE; FALSE only for a missing item or
// header. A picture array the reading took stays in the WOBRI_ALARM_INFO's pStruPicture;
// the caller frees it with CoreBase_DelArray once the host's callback returned.
BOOL AMS_ReadHttpAlarm(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader);

// The major number of the document's Version into *pVersion; FALSE when the document,
// its root or its Version cannot be read.
BOOL AMS_ReadDurnoVersion(LONG iListenHandle, const char* pContent, DWORD dwContentLen, BYTE* pVersion);

// Converts the document into its record. The caller zero-fills the header, sets
// pAlarmInfo to a zeroed buffer of AMS_DURNO_RECORD_BUF_LEN bytes and dwAlarmInfoLen to
// that size. Afterwards dwAlarmType is the command's code, pAlarmInfo / dwAlarmInfoLen
// the record (NULL / 0 when the conversion failed), pXmlBuf / dwXmlBufLen the document.
// FALSE only for a missing item or header.
BOOL AMS_ReadDurnoAlarm(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, KAVU_ALARM_HEADER* pHeader,
                        BYTE byVersion);

// The RESPONSE document for the item's request, prolog included, into pOut (dwOutSize
// bytes; the text need not be terminated), its length into *pOutLen. *pbNeedAnswer is
// FALSE (and the result TRUE) when the request asks for no response. FALSE with the last
// error set (11, 41, 43) when no response can be built.
BOOL AMS_BuildDurnoResponse(LONG iListenHandle, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion, char* pOut,
                            DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer);

// The three readings over one parse of the document (a CDurnoDocument of the item's
// payload): same results, logs and records as above.
BOOL AMS_ReadDurnoVersion(LONG iListenHandle, CDurnoDocument& doc, const char* pContent, DWORD dwContentLen,
                          BYTE* pVersion);
BOOL AMS_ReadDurnoAlarm(LONG iListenHandle, CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem,
                        KAVU_ALARM_HEADER* pHeader, BYTE byVersion);
BOOL AMS_BuildDurnoResponse(LONG iListenHandle, CDurnoDocument& doc, const AMS_ALARM_WORK_ITEM* pItem, BYTE byVersion,
                            char* pOut, DWORD dwOutSize, DWORD* pOutLen, BOOL* pbNeedAnswer);

}  // namespace NETDovek

#endif

/*
 * Turns a DURNOMessage into one of several fixed records. ConvertAllAlarm maps the Command text to
 * an alarm type through one table, enters Params, and picks the converter and the record length
 * from a second table. The converters share one XML cursor and read the children of Params in
 * document order; all but the CID report go through ConvertRecord, which fills a zeroed local
 * record and copies it out when it is complete. A failed conversion therefore leaves the caller's
 * buffer untouched. CDurnoDocument keeps the parsed text so that several readers can use it one
 * after another, each starting from FromRoot.
 */
#include "alarm/DurnoRecords.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

using Kavrin::ConvertSingleNodeData;
using Kavrin::CXmlBase;

namespace NETDovek {

// Parses a text given by pointer and length, which need not end in a zero byte. A null or empty
// text, a failed allocation and a text the parser refuses all give FALSE.
BOOL AlarmXml_ParseBounded(CXmlBase& xml, const char* pText, DWORD dwLen, DWORD dwEncoding)
{
    if (pText == nullptr || dwLen == 0) return FALSE;
    // The parser reads up to a zero byte; the copy puts one where the text ends.
    char* pCopy = (char*)CoreBase_NewArray(dwLen + 1);
    if (pCopy == nullptr) return FALSE;
    memcpy(pCopy, pText, dwLen);
    pCopy[dwLen] = 0;
    const BOOL bParsed = xml.ParseWithEncoding(pCopy, dwEncoding) != nullptr ? TRUE : FALSE;
    // The copy goes as soon as the parse is over, so nothing in xml may refer to it from here on.
    CoreBase_DelArray(pCopy);
    return bParsed;
}

// The parse writes into m_xml while m_bParsed is being initialised, so m_xml has to be constructed
// by then. Members are constructed in the order of their declaration, which means m_xml must stay
// declared ahead of m_bParsed.
CDurnoDocument::CDurnoDocument(const char* pText, DWORD dwLen)
    : m_bParsed(AlarmXml_ParseBounded(m_xml, pText, dwLen, XML_ENCODING_LEGACY))
{}

// Hands out the document's own parser object, not a copy: the pointer is good as long as the
// document lives, and each call takes the cursor away from whoever used it before. A failed parse
// gives null each time.
CXmlBase* CDurnoDocument::FromRoot()
{
    if (!m_bParsed) return nullptr;
    // Where a fresh parse leaves the cursor (no element when the document has none).
    m_xml.ResetRoot();
    return &m_xml;
}

namespace {

// Copies at most dwWidth characters of pSrc into the zeroed field; a text as long as the
// field fills it without a terminator.
void CopyToField(char* pField, const char* pSrc, DWORD dwWidth) { memcpy(pField, pSrc, strnlen(pSrc, dwWidth)); }

// ---- typed reads of the child elements of Params, in document order ----

void ReadText(CXmlBase& xml, const char* pszName, char* pField, DWORD dwWidth)
{
    // The result is dropped, since a missing element is no error for a record. Callers pass the
    // full width of the field, so a text of that length has no terminator and must be read with
    // its width.
    ConvertSingleNodeData(pField, xml, pszName, Kavrin::NODE_STRING_TO_ARRAY, dwWidth);
}

void ReadU32(CXmlBase& xml, const char* pszName, DWORD* pField)
{
    // The node type and the size both have to match the field, here and in the two readers below.
    // The result is ignored as in ReadText; the record was zeroed before the first read.
    ConvertSingleNodeData(pField, xml, pszName, Kavrin::NODE_STRING_TO_INT, sizeof(*pField));
}

void ReadU16(CXmlBase& xml, const char* pszName, WORD* pField)
{
    ConvertSingleNodeData(pField, xml, pszName, Kavrin::NODE_STRING_TO_WORD, sizeof(*pField));
}

void ReadU8(CXmlBase& xml, const char* pszName, BYTE* pField)
{
    ConvertSingleNodeData(pField, xml, pszName, Kavrin::NODE_STRING_TO_BYTE, sizeof(*pField));
}

// A time element into its field, converted; the record takes the zone it names.
template <typename RECORD>
void ReadTime(CAlarmConvert& convert, CXmlBase& xml, const char* pszName, char (&szField)[DURNO_TIME_LEN],
              RECORD& struRecord)
{
    // The text may fill the field to its last byte, which ConvertTimeString allows for.
    ReadText(xml, pszName, szField, DURNO_TIME_LEN);
    // Every call sets both zone fields, so a record with two times ends up with the zone of the
    // one read last: StopTime in a heat map report, UploadTime in a CID report.
    convert.ConvertTimeString(szField, &struRecord.cTimeZoneHour, &struRecord.byTimeZoneMinute);
}

// A text of at most dwMax characters into pBuf, which holds dwMax + 1 bytes and is
// always terminated. FALSE when the element is missing or empty.
BOOL ReadShortText(CXmlBase& xml, const char* pszName, char* pBuf, DWORD dwMax)
{
    // Clearing the buffer on each call lets callers use one buffer for several elements without a
    // missing element inheriting the text before it.
    memset(pBuf, 0, dwMax + 1);
    return ConvertSingleNodeData(pBuf, xml, pszName, Kavrin::NODE_STRING_TO_ARRAY, dwMax) == 1 ? TRUE : FALSE;
}

// An attribute of the current element: a signed decimal, or a text of at most the
// field's width. A missing attribute leaves the field as it is.
void ReadAttribInt(CXmlBase& xml, const char* pszName, int32_t* pField)
{
    const char* pszValue = xml.GetAttrib(pszName);
    if (pszValue != nullptr) *pField = QMT_Atoi32(pszValue);
}

void ReadAttribByte(CXmlBase& xml, const char* pszName, BYTE* pField)
{
    const char* pszValue = xml.GetAttrib(pszName);
    // Keeps the low 8 bits of the number: 300 is stored as 44.
    if (pszValue != nullptr) *pField = (BYTE)QMT_Atoi32(pszValue);
}

void ReadAttribText(CXmlBase& xml, const char* pszName, char* pField, DWORD dwWidth)
{
    const char* pszValue = xml.GetAttrib(pszName);
    // Unlike the element readers, this one gets a pointer into the parser's data and has to limit
    // the copy to the width of the field itself.
    if (pszValue != nullptr) CopyToField(pField, pszValue, dwWidth);
}

// The items of a list element, at most dwLimit of them; items named pszItem are read
// (entered first when bEnter; items that cannot be entered do not count). The cursor
// ends on the list element, so what follows the list is read as usual. FALSE when
// there is no list element.
template <typename ReadItem>
BOOL ReadList(CXmlBase& xml, const char* pszList, const char* pszItem, bool bEnter, DWORD dwLimit, ReadItem readItem)
{
    if (!xml.FindElem(pszList)) return FALSE;
    // A list element that cannot be entered is still a list, so the result is TRUE with no items
    // read. The cursor did not go down, so it need not be brought back.
    if (!xml.IntoElem()) return TRUE;
    DWORD dwCount = 0;
    do {
        // Tested before the item is read, so the slot passed to readItem stays below dwLimit. With
        // a limit of 2, slots 0 and 1 are filled and the loop ends at the next element.
        if (dwCount >= dwLimit) break;
        const char* pszTag = xml.GetTagName();
        // In a do loop, continue jumps to the condition, so NextElem still moves on past elements
        // with other names.
        if (pszTag == nullptr || strcmp(pszTag, pszItem) != 0) continue;
        if (!bEnter) {
            // The item's value is its own text, so it is read with the cursor on the item itself.
            // The count goes up with each slot handed out, which keeps the slots free of gaps.
            readItem(dwCount++);
        } else if (xml.IntoElem()) {
            readItem(dwCount++);
            // Back to the item, as NextElem in the condition has to step among the items and not
            // among the children of one.
            xml.OutOfElem();
        }
    } while (xml.NextElem());
    // Reached both at the end of the list and when the limit was hit, so the cursor comes back to
    // the list element either way.
    xml.OutOfElem();
    return TRUE;
}

// Shared by all converters. An output buffer larger than needed is accepted; a smaller one is
// refused before anything is read or written. pszName is there for the log line only.
BOOL CheckArgs(const char* pszName, const char* pXml, DWORD dwXmlLen, const void* pOut, DWORD dwOutLen, DWORD dwNeed)
{
    if (pXml != nullptr && dwXmlLen != 0 && pOut != nullptr && dwOutLen >= dwNeed) return TRUE;
    return CORE_FAIL(CORE_ERR_PARAM,
                     "CAlarmConvert::%s, Invalid Param, pXmlBuf[0x%X], dwXmlBufLen[%d], pStructBuf[0x%X], "
                     "dwStructBufLen[%d], dwNeedLen[%d]",
                     pszName, P32(pXml), (int)dwXmlLen, P32(pOut), (int)dwOutLen, (int)dwNeed);
}

// The frame of a converter of one record: the arguments checked, the record zeroed (its
// size set where it has one) and its device read, then its own fields in document order
// (a reader that can fail returns BOOL), the record copied out whole.
template <typename RECORD, typename ReadFields>
BOOL ConvertRecord(const char* pszName, CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen,
                   const ReadFields& readFields)
{
    if (!CheckArgs(pszName, pXml, dwXmlLen, pOut, dwOutLen, sizeof(RECORD))) return FALSE;
    RECORD struRecord;
    // Elements that are missing from the document show up as zero in the record. The padding is
    // cleared too, so the copy at the end carries no leftover stack bytes.
    memset(&struRecord, 0, sizeof(struRecord));
    // Resolved at compile time: a record type without a dwSize member skips the assignment instead
    // of failing to compile.
    if constexpr (requires { struRecord.dwSize; }) struRecord.dwSize = sizeof(struRecord);
    ReadText(xml, "DeviceID", struRecord.szDeviceID, sizeof(struRecord.szDeviceID));
    // A reader that returns nothing cannot fail, so its result is not tested. The choice is made
    // at compile time because a void result could not stand in the condition of the other branch.
    if constexpr (std::is_void_v<decltype(readFields(struRecord))>) {
        readFields(struRecord);
    } else if (!readFields(struRecord)) {
        // Leaves before the copy, so pOut still holds what the caller had in it.
        return FALSE;
    }
    memcpy(pOut, &struRecord, sizeof(struRecord));
    return TRUE;
}

// One signature for all converters, so that a table can hold them as member pointers, which are
// called on the current CAlarmConvert.
typedef BOOL (CAlarmConvert::*CONVERTER)(CXmlBase&, const char*, DWORD, void*, DWORD);

// Several commands may lead to the same type: ACS, IDCARDINFO, IDCARDFP and PASSPORTINFO are all
// reported as DURNO_ALARM_TYPE_ACS.
struct COMMAND_ENTRY {
    const char* pszCommand;
    DWORD dwAlarmType;
};

// Compared exactly, in this order.
const COMMAND_ENTRY g_struCommands[] = {
    {"ALARM", DURNO_ALARM_TYPE_ALARM},
    {"HEATMAPREPORT", DURNO_ALARM_TYPE_HEATMAP},
    {"FACESNAPREPORT", DURNO_ALARM_TYPE_FACESNAP},
    {"GPS", DURNO_ALARM_TYPE_GPS},
    {"CIDREPORT", DURNO_ALARM_TYPE_CID},
    {"NOTICEPICURL", DURNO_ALARM_TYPE_PICURL},
    {"DeviceNetSwitchReport", DURNO_ALARM_TYPE_NET_SWITCH},
    {"ACS", DURNO_ALARM_TYPE_ACS},
    {"WIRELESSINFO", DURNO_ALARM_TYPE_WIRELESS},
    {"IDCARDINFO", DURNO_ALARM_TYPE_ACS},
    {"IDCARDFP", DURNO_ALARM_TYPE_ACS},
    {"PASSPORTINFO", DURNO_ALARM_TYPE_ACS},
    {"MPDCDATA", DURNO_ALARM_TYPE_MPDC},
    {"QRCODE", DURNO_ALARM_TYPE_QRCODE},
    {"FACETEMP", DURNO_ALARM_TYPE_FACETEMP},
};

struct CONVERTER_ENTRY {
    DWORD dwAlarmType;
    CONVERTER fnConvert;
    // Reported to the caller as the returned length. For the CID report this is the record alone,
    // while its converter demands and fills the larger CID_REPORT_BLOCK.
    DWORD dwRecordLen;
};

// A type without a row here has no record: net switch, ACS, QR code and face temperature reports
// are recognised by their command, but ConvertAllAlarm returns FALSE for them. A new converter
// needs a row here as well as its command above.
const CONVERTER_ENTRY g_struConverters[] = {
    {DURNO_ALARM_TYPE_ALARM, &CAlarmConvert::ConvertAlarm, sizeof(ALARM_RECORD)},
    {DURNO_ALARM_TYPE_HEATMAP, &CAlarmConvert::ConvertHeatMapReport, sizeof(HEATMAP_REPORT_RECORD)},
    {DURNO_ALARM_TYPE_FACESNAP, &CAlarmConvert::ConvertFaceSnapReport, sizeof(FACESNAP_REPORT_RECORD)},
    {DURNO_ALARM_TYPE_GPS, &CAlarmConvert::ConvertGps, sizeof(GPS_RECORD)},
    {DURNO_ALARM_TYPE_CID, &CAlarmConvert::ConvertCidReport, sizeof(CID_REPORT_RECORD)},
    {DURNO_ALARM_TYPE_PICURL, &CAlarmConvert::ConvertPicUrl, sizeof(NOTICE_PICURL_RECORD)},
    {DURNO_ALARM_TYPE_WIRELESS, &CAlarmConvert::ConvertWirelessInfo, sizeof(WIRELESS_INFO_RECORD)},
    {DURNO_ALARM_TYPE_MPDC, &CAlarmConvert::ConvertMPDCData, sizeof(MPDC_DATA_RECORD)},
};

}  // namespace

// ---------------------------------------------------------------------------
// the whole document

BOOL CAlarmConvert::ConvertAllAlarm(const char* pXmlBuf, DWORD dwXmlBufLen, DWORD* pAlarmType, void* pStructBuf,
                                    DWORD dwStructBufLen, DWORD* pReturnedStructLen)
{
    // Parses for this call alone; a null or empty text is turned down by the argument check of the
    // overload.
    CDurnoDocument doc(pXmlBuf, dwXmlBufLen);
    return ConvertAllAlarm(doc, pXmlBuf, dwXmlBufLen, pAlarmType, pStructBuf, dwStructBufLen, pReturnedStructLen);
}

// TRUE with a length means that a record was written, TRUE with length 0 that the command is
// unknown, and FALSE that there is no record. *pAlarmType may have been set in the last case too.
// The XML text is just checked and logged, the data comes from doc.
BOOL CAlarmConvert::ConvertAllAlarm(CDurnoDocument& doc, const char* pXmlBuf, DWORD dwXmlBufLen, DWORD* pAlarmType,
                                    void* pStructBuf, DWORD dwStructBufLen, DWORD* pReturnedStructLen)
{
    if (pXmlBuf == nullptr || dwXmlBufLen == 0 || pStructBuf == nullptr || dwStructBufLen == 0 ||
        pAlarmType == nullptr || pReturnedStructLen == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM,
                         "CAlarmConvert::ConvertAllAlarm, Invalid Param, pXmlBuf[0x%X], dwXmlBufLen[%d], "
                         "pStructBuf[0x%X], dwStructBufLen[%d], pAlarmType[0x%X], pReturnedStructLen[0x%X]",
                         P32(pXmlBuf), (int)dwXmlBufLen, P32(pStructBuf), (int)dwStructBufLen, P32(pAlarmType),
                         P32(pReturnedStructLen));
    }
    *pReturnedStructLen = 0;

    CXmlBase* pXml = doc.FromRoot();
    if (pXml == nullptr) {
        return CORE_FAIL(CORE_ERR_DATA, "CAlarmConvert::ConvertAllAlarm, ParseEncoding Failed, dwXmlBufLen[%d]",
                         (int)dwXmlBufLen);
    }
    CXmlBase& xml = *pXml;
    if (!xml.FindElem("DURNOMessage") || !xml.IntoElem()) {
        return CORE_FAIL(CORE_ERR_DATA, "CAlarmConvert::ConvertAllAlarm, No DURNOMessage, dwXmlBufLen[%d]",
                         (int)dwXmlBufLen);
    }

    char szCommand[DURNO_SHORT_TEXT_LEN + 1];
    // *pAlarmType is input as well as output: if Command is missing or empty, the type the caller
    // left there decides which converter runs.
    if (ReadShortText(xml, "Command", szCommand, DURNO_SHORT_TEXT_LEN)) {
        const COMMAND_ENTRY* pEntry = nullptr;
        for (const COMMAND_ENTRY& struEntry : g_struCommands) {
            if (strcmp(szCommand, struEntry.pszCommand) == 0) {
                pEntry = &struEntry;
                break;
            }
        }
        // An unknown command is not a failure. The caller gets the unknown type and length 0, and
        // Params is not looked at.
        if (pEntry == nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_DBG,
                              "CAlarmConvert::ConvertAllAlarm, Unknown Alarm Type, szAlarmArray[%s], dwXmlBufLen[%d]",
                              szCommand, (int)dwXmlBufLen);
            *pAlarmType = DURNO_ALARM_TYPE_UNKNOWN;
            return TRUE;
        }
        *pAlarmType = pEntry->dwAlarmType;
    }

    // The converters search for their elements from the current position, so the cursor has to be
    // inside Params before one is called.
    if (!xml.FindElem("Params") || !xml.IntoElem()) {
        return CORE_FAIL(CORE_ERR_DATA, "CAlarmConvert::ConvertAllAlarm, No Params, AlarmType[%d], dwXmlBufLen[%d]",
                         (int)*pAlarmType, (int)dwXmlBufLen);
    }

    for (const CONVERTER_ENTRY& struEntry : g_struConverters) {
        if (struEntry.dwAlarmType != *pAlarmType) continue;
        // The converter compares the buffer with its own need. The returned length is set after it
        // succeeds, so it stays 0 on failure.
        if (!(this->*struEntry.fnConvert)(xml, pXmlBuf, dwXmlBufLen, pStructBuf, dwStructBufLen)) return FALSE;
        *pReturnedStructLen = struEntry.dwRecordLen;
        return TRUE;
    }
    // Commands that carry no record.
    if (*pAlarmType != DURNO_ALARM_TYPE_NET_SWITCH) {
        CoreBase_DebugLog(LOG_TAG_ALARM, "CAlarmConvert::ConvertAllAlarm, Other AlarmType[%d], dwXmlBufLen[%d]",
                          (int)*pAlarmType, (int)dwXmlBufLen);
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// the converters

BOOL CAlarmConvert::ConvertAlarm(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    // The lambda works on the local record of ConvertRecord, which has already read DeviceID, so
    // the reads start with the element after it. The other record readers below follow the same
    // pattern.
    const auto readFields = [&](ALARM_RECORD& struRecord) {
        ReadU32(xml, "Type", &struRecord.dwType);
        char szAction[DURNO_SHORT_TEXT_LEN + 1];
        ReadShortText(xml, "Action", szAction, DURNO_SHORT_TEXT_LEN);
        // START becomes 0 and any other text becomes 1. A missing Action leaves szAction empty and
        // so gives 1 as well.
        struRecord.dwAction = strcmp(szAction, "START") == 0 ? 0 : 1;
        ReadTime(*this, xml, "Time", struRecord.szTime, struRecord);
        ReadU32(xml, "VideoChannel", &struRecord.dwVideoChannel);
        ReadU32(xml, "AlarmInChannel", &struRecord.dwAlarmInChannel);
        ReadU32(xml, "DiskNumber", &struRecord.dwDiskNumber);
        ReadU8(xml, "RetransFlag", &struRecord.byRetransFlag);
        ReadText(xml, "Remark", struRecord.szRemark, sizeof(struRecord.szRemark));
    };
    return ConvertRecord<ALARM_RECORD>("ConvertAlarm", xml, pXml, dwXmlLen, pOut, dwOutLen, readFields);
}

BOOL CAlarmConvert::ConvertHeatMapReport(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    const auto readFields = [&](HEATMAP_REPORT_RECORD& struRecord) {
        ReadU32(xml, "VideoChannel", &struRecord.dwVideoChannel);
        ReadTime(*this, xml, "StartTime", struRecord.szStartTime, struRecord);
        ReadTime(*this, xml, "StopTime", struRecord.szStopTime, struRecord);
        char szList[DURNO_SHORT_TEXT_LEN + 1];
        // The numbers go straight into the zeroed record, so a short list fills what it has:
        // "10,20" gives 10, 20 and 0.
        if (ReadShortText(xml, "HeatMapValue", szList, DURNO_SHORT_TEXT_LEN)) {
            sscanf(szList, "%u,%u,%u", &struRecord.dwHeatMapValue[0], &struRecord.dwHeatMapValue[1],
                   &struRecord.dwHeatMapValue[2]);
        }
        // szList is used again; ReadShortText clears it first, so nothing of HeatMapValue is left
        // in it.
        if (ReadShortText(xml, "PixelArraySize", szList, DURNO_SHORT_TEXT_LEN)) {
            sscanf(szList, "%u,%u", &struRecord.dwPixelArraySize[0], &struRecord.dwPixelArraySize[1]);
        }
        ReadText(xml, "PixelArrayData", struRecord.szPixelArrayData, sizeof(struRecord.szPixelArrayData));
        ReadU8(xml, "RetransFlag", &struRecord.byRetransFlag);
    };
    return ConvertRecord<HEATMAP_REPORT_RECORD>("ConvertHeatMapReport", xml, pXml, dwXmlLen, pOut, dwOutLen,
                                                readFields);
}

BOOL CAlarmConvert::ConvertFaceSnapReport(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    const auto readFields = [&](FACESNAP_REPORT_RECORD& struRecord) {
        ReadU32(xml, "VideoChannel", &struRecord.dwVideoChannel);
        ReadTime(*this, xml, "StartTime", struRecord.szStartTime, struRecord);
        ReadU32(xml, "FacePicID", &struRecord.dwFacePicID);
        ReadU32(xml, "FaceScore", &struRecord.dwFaceScore);
        ReadU32(xml, "TargetID", &struRecord.dwTargetID);
        char szList[DURNO_LIST_TEXT_LEN + 1];
        // Four numbers separated by commas. sscanf stops at the first part that does not match,
        // and the fields from there on stay zero.
        if (ReadShortText(xml, "TargetZone", szList, DURNO_LIST_TEXT_LEN)) {
            sscanf(szList, "%u,%u,%u,%u", &struRecord.dwTargetZone[0], &struRecord.dwTargetZone[1],
                   &struRecord.dwTargetZone[2], &struRecord.dwTargetZone[3]);
        }
        if (ReadShortText(xml, "FacePicZone", szList, DURNO_LIST_TEXT_LEN)) {
            sscanf(szList, "%u,%u,%u,%u", &struRecord.dwFacePicZone[0], &struRecord.dwFacePicZone[1],
                   &struRecord.dwFacePicZone[2], &struRecord.dwFacePicZone[3]);
        }
        if (ReadShortText(xml, "HumanFeature", szList, DURNO_LIST_TEXT_LEN)) {
            // %u writes a whole unsigned int, while the record keeps one byte per value. Reading
            // directly into the byte array would overwrite the fields beside it, so the values
            // pass through this array and are then cut to 8 bits.
            unsigned int uFeature[4] = {0, 0, 0, 0};
            sscanf(szList, "%u,%u,%u,%u", &uFeature[0], &uFeature[1], &uFeature[2], &uFeature[3]);
            for (int i = 0; i < 4; i++) struRecord.byHumanFeature[i] = (BYTE)uFeature[i];
        }
        ReadU32(xml, "StayDuration", &struRecord.dwStayDuration);
        ReadU32(xml, "FacePicLen", &struRecord.dwFacePicLen);
        ReadText(xml, "FacePicUrl", struRecord.szFacePicUrl, sizeof(struRecord.szFacePicUrl));
        // The element names are spelled this way in the document. Correcting the spelling in these
        // two strings would make the lookups miss.
        ReadU32(xml, "BackgroudPicLen", &struRecord.dwBackgroudPicLen);
        ReadText(xml, "BackgroudPicUrl", struRecord.szBackgroudPicUrl, sizeof(struRecord.szBackgroudPicUrl));
        ReadU8(xml, "RetransFlag", &struRecord.byRetransFlag);
    };
    return ConvertRecord<FACESNAP_REPORT_RECORD>("ConvertFaceSnapReport", xml, pXml, dwXmlLen, pOut, dwOutLen,
                                                 readFields);
}

BOOL CAlarmConvert::ConvertGps(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    const auto readFields = [&](GPS_RECORD& struRecord) {
        ReadTime(*this, xml, "Time", struRecord.szTime, struRecord);
        char szDivision[DURNO_SHORT_TEXT_LEN + 1];
        ReadShortText(xml, "DivisionEW", szDivision, DURNO_SHORT_TEXT_LEN);
        // Just the first character is kept, so "E" and "East" give the same result. A missing
        // element gives a zero byte, as the buffer was cleared.
        struRecord.cDivisionEW = szDivision[0];
        // Position, direction, speed and height are stored as the numbers sent, without scaling
        // here.
        ReadU32(xml, "Longitude", &struRecord.dwLongitude);
        // The same buffer serves the second letter. It is cleared before the read, so a missing
        // DivisionNS does not take over the letter of DivisionEW.
        ReadShortText(xml, "DivisionNS", szDivision, DURNO_SHORT_TEXT_LEN);
        struRecord.cDivisionNS = szDivision[0];
        ReadU32(xml, "Latitude", &struRecord.dwLatitude);
        ReadU32(xml, "Direction", &struRecord.dwDirection);
        ReadU32(xml, "Speed", &struRecord.dwSpeed);
        ReadU8(xml, "Satellites", &struRecord.bySatellites);
        ReadU8(xml, "Precision", &struRecord.byPrecision);
        ReadU32(xml, "Height", &struRecord.dwHeight);
        ReadU8(xml, "RetransFlag", &struRecord.byRetransFlag);
    };
    return ConvertRecord<GPS_RECORD>("ConvertGps", xml, pXml, dwXmlLen, pOut, dwOutLen, readFields);
}

BOOL CAlarmConvert::ConvertCidReport(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    // The record is followed by its extension and two URL lists: the whole block must fit.
    if (!CheckArgs("ConvertCidReport", pXml, dwXmlLen, pOut, dwOutLen, sizeof(CID_REPORT_BLOCK))) return FALSE;
    // This converter does not use ConvertRecord, because it fills a whole block rather than a
    // single record. The block is built on the heap and freed at the end; there is no return in
    // between, and one added there would have to free it.
    CID_REPORT_BLOCK* pBlock = (CID_REPORT_BLOCK*)CoreBase_NewArray(sizeof(CID_REPORT_BLOCK));
    if (pBlock == nullptr) {
        return CORE_FAIL(CORE_ERR_RESOURCE, "CAlarmConvert::ConvertCidReport, CoreBase_NewArray Failed, size[%d]",
                         (int)sizeof(CID_REPORT_BLOCK));
    }
    memset(pBlock, 0, sizeof(*pBlock));
    CID_REPORT_RECORD& struRecord = pBlock->struRecord;
    CID_REPORT_EXTENSION& struExt = pBlock->struExtension;
    // Used for its addresses only until the final copy; nothing is written through it.
    CID_REPORT_BLOCK* pOutBlock = (CID_REPORT_BLOCK*)pOut;

    // The size of the record alone, without the extension and the URL lists behind it.
    struRecord.dwSize = sizeof(struRecord);
    ReadText(xml, "DeviceID", struRecord.szDeviceID, sizeof(struRecord.szDeviceID));
    ReadU32(xml, "CIDCode", &struRecord.dwCIDCode);
    char szDescribe[DURNO_DESCRIBE_LEN + 1];
    // Read once and stored twice, in the record and later in the extension. Going back for the
    // element after others have been read would break the document order.
    ReadShortText(xml, "CIDDescribe", szDescribe, DURNO_DESCRIBE_LEN);
    // Copies the full width of the field, so szDescribe has to be at least as large as this field
    // and the one in the extension. A text longer than the field is cut off without a terminator.
    memcpy(struRecord.szCIDDescribe, szDescribe, sizeof(struRecord.szCIDDescribe));
    ReadU32(xml, "CIDType", &struRecord.dwCIDType);
    ReadU32(xml, "SubSys", &struRecord.dwSubSys);
    ReadTime(*this, xml, "TriggerTime", struRecord.szTriggerTime, struRecord);
    ReadTime(*this, xml, "UploadTime", struRecord.szUploadTime, struRecord);
    char szParam[DURNO_LIST_TEXT_LEN + 1];
    if (ReadShortText(xml, "CIDParam", szParam, DURNO_LIST_TEXT_LEN)) {
        int32_t* pValues = struRecord.iCIDParam;
        // "5,1,2,3,4,5,6,abc" gives dwCIDParam 5, iCIDParam 1 to 6 and, through the last comma,
        // szCIDParam "abc".
        sscanf(szParam, "%u,%d,%d,%d,%d,%d,%d", &struRecord.dwCIDParam, &pValues[0], &pValues[1], &pValues[2],
               &pValues[3], &pValues[4], &pValues[5]);
        // The part after the last comma is kept as text whatever the number of parts: "5,1,2"
        // stores 2 as a number and also as the text "2". Without a comma szCIDParam stays empty.
        const char* pLastComma = strrchr(szParam, ',');
        if (pLastComma != nullptr) CopyToField(struRecord.szCIDParam, pLastComma + 1, sizeof(struRecord.szCIDParam));
    }

    ReadText(xml, "UUID", struExt.szUUID, sizeof(struExt.szUUID));
    ReadU8(xml, "Recheck", &struExt.byRecheck);
    // The list is optional, so the result is ignored. Each item is entered because the URL is a
    // child of PictureInfo; slots without a URL stay zeroed.
    ReadList(xml, "PictureInfoList", "PictureInfo", true, DURNO_URL_ITEMS,
             [&](DWORD dwSlot) { ReadText(xml, "pictureURL", pBlock->szPicURL[dwSlot], DURNO_URL_LEN); });
    ReadText(xml, "VideoURL", struExt.szVideoURL, sizeof(struExt.szVideoURL));
    ReadText(xml, "VideoType", struExt.szVideoType, sizeof(struExt.szVideoType));
    memcpy(struExt.szCIDDescribe, szDescribe, sizeof(struExt.szCIDDescribe));
    // Here the number is the text of the item itself, so the items are not entered.
    ReadList(xml, "linkageSubSystemList", "linkageSubSystem", false, DURNO_LINKAGE_SUBSYSTEMS, [&](DWORD dwSlot) {
        const char* pszText = xml.GetData();
        // GetData may give null for an item without text; the empty string takes its place in the
        // conversion.
        struExt.byLinkageSubSystem[dwSlot] = (BYTE)QMT_Atoi32(pszText != nullptr ? pszText : "");
    });
    ConvertSingleNodeData(&struExt.byIntercomTriggerEnabled, xml, "intercomTriggerEnabled", Kavrin::NODE_STRING_TO_BOOL,
                          sizeof(BYTE));
    // Parsed by hand so that a bad value leaves the field at 0. If pEnd has not moved there was no
    // number at all, and isfinite turns away "nan", "inf" and a value too large for a float such
    // as "1e99". Text after a number is ignored.
    if (xml.FindElem("temperatureValue")) {
        const char* pszText = xml.GetData();
        if (pszText != nullptr && *pszText != 0) {
            char* pEnd = nullptr;
            const float fValue = strtof(pszText, &pEnd);
            if (pEnd != pszText && std::isfinite(fValue)) struExt.fTemperatureValue = fValue;
        }
    }
    // The flag says that the list element was there, even if it had no items. The list pointer set
    // below does not depend on it.
    if (ReadList(xml, "videoInfoList", "videoInfo", true, DURNO_URL_ITEMS,
                 [&](DWORD dwSlot) { ReadText(xml, "videoURL", pBlock->szVideoURL[dwSlot], DURNO_URL_LEN); })) {
        struExt.byVideoInfoList = 1;
    }

    // The pointers point into the caller's buffer, where the block is copied.
    struRecord.byExtension = 1;
    // These addresses hold only for the block at pOut. Whoever copies the block elsewhere has to
    // set the three pointers again, or they go on pointing at the old buffer.
    struRecord.pExtension = &pOutBlock->struExtension;
    struRecord.pPicURLList = pOutBlock->szPicURL;
    struExt.pVideoURLList = pOutBlock->szVideoURL;
    // The pointers have to be set before this copy, since it carries them to the caller along with
    // the data.
    memcpy(pOut, pBlock, sizeof(*pBlock));
    CoreBase_DelArray(pBlock);
    return TRUE;
}

BOOL CAlarmConvert::ConvertPicUrl(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    const auto readFields = [&](NOTICE_PICURL_RECORD& struRecord) {
        ReadU16(xml, "PicType", &struRecord.wPicType);
        ReadU16(xml, "AlarmType", &struRecord.wAlarmType);
        ReadU32(xml, "AlarmChan", &struRecord.dwAlarmChan);
        // AlarmTime and PicTime are kept as the text sent. They do not pass through
        // ConvertTimeString, so no zone is split off.
        ReadText(xml, "AlarmTime", struRecord.szAlarmTime, sizeof(struRecord.szAlarmTime));
        ReadU32(xml, "CaptureChan", &struRecord.dwCaptureChan);
        ReadText(xml, "PicTime", struRecord.szPicTime, sizeof(struRecord.szPicTime));
        ReadText(xml, "PicUrl", struRecord.szPicUrl, sizeof(struRecord.szPicUrl));
        ReadU32(xml, "ManualSnapSeq", &struRecord.dwManualSnapSeq);
    };
    return ConvertRecord<NOTICE_PICURL_RECORD>("ConvertPicUrl", xml, pXml, dwXmlLen, pOut, dwOutLen, readFields);
}

BOOL CAlarmConvert::ConvertWirelessInfo(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    const auto readFields = [&](WIRELESS_INFO_RECORD& struRecord) {
        ReadU32(xml, "DateTraffic", &struRecord.dwDateTraffic);
        ReadU8(xml, "SignalIntensity", &struRecord.bySignalIntensity);
    };
    return ConvertRecord<WIRELESS_INFO_RECORD>("ConvertWirelessInfo", xml, pXml, dwXmlLen, pOut, dwOutLen, readFields);
}

BOOL CAlarmConvert::ConvertMPDCData(CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen)
{
    // This reader returns BOOL because GPS and MPData are required. If either is missing,
    // ConvertRecord drops the half-filled record.
    const auto readFields = [&](MPDC_DATA_RECORD& struRecord) {
        ReadU8(xml, "TimeZoneIdx", &struRecord.byTimeZoneIdx);
        ReadText(xml, "Time", struRecord.szTime, sizeof(struRecord.szTime));
        // The element name differs by one letter from the RetransFlag read by the other
        // converters.
        ReadU8(xml, "RetranseFlag", &struRecord.byRetranseFlag);
        if (!xml.FindElem("GPS")) {
            return CORE_FAIL(CORE_ERR_DATA, "CAlarmConvert::ConvertMPDCData, No GPS, dwXmlBufLen[%d]", (int)dwXmlLen);
        }
        // The values are attributes of the GPS element, so the cursor stays on it and does not go
        // inside. A missing attribute leaves its field at 0.
        ReadAttribInt(xml, "longitude", &struRecord.iLongitude);
        ReadAttribInt(xml, "latitude", &struRecord.iLatitude);
        ReadAttribInt(xml, "speed", &struRecord.iSpeed);
        ReadAttribInt(xml, "direction", &struRecord.iDirection);
        // GPS was not entered, so MPData is looked for beside it and not among its children. From
        // here on the attribute reads refer to MPData.
        if (!xml.FindElem("MPData")) {
            return CORE_FAIL(CORE_ERR_DATA, "CAlarmConvert::ConvertMPDCData, No MPData, dwXmlBufLen[%d]",
                             (int)dwXmlLen);
        }
        ReadAttribByte(xml, "index", &struRecord.byIndex);
        ReadAttribByte(xml, "videochannel", &struRecord.byVideoChannel);
        ReadAttribText(xml, "starttime", struRecord.szStartTime, sizeof(struRecord.szStartTime));
        ReadAttribText(xml, "stoptime", struRecord.szStopTime, sizeof(struRecord.szStopTime));
        ReadAttribInt(xml, "enternum", &struRecord.iEnterNum);
        ReadAttribInt(xml, "leavenum", &struRecord.iLeaveNum);
        ReadAttribInt(xml, "count", &struRecord.iCount);
        ReadAttribByte(xml, "level", &struRecord.byLevel);
        return TRUE;
    };
    return ConvertRecord<MPDC_DATA_RECORD>("ConvertMPDCData", xml, pXml, dwXmlLen, pOut, dwOutLen, readFields);
}

// ---------------------------------------------------------------------------
// times and byte order

BOOL CAlarmConvert::ConvertTimeString(char* pTime, int8_t* pHour, BYTE* pMinute)
{
    // Rewrites the field in place and splits off the zone: "2024-05-06T07:08:09+08:00" becomes
    // "2024-05-06 07:08:09" with hour 8 and minute 0. pTime has to point to DURNO_TIME_LEN bytes,
    // since that many are read and rewritten whatever the length of the text.
    if (pTime == nullptr || pHour == nullptr || pMinute == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CAlarmConvert::ConvertTimeString, Invalid Param");
        return FALSE;
    }
    *pHour = 0;
    *pMinute = 0;
    // The field need not be terminated.
    char szTime[DURNO_TIME_LEN + 1];
    memcpy(szTime, pTime, DURNO_TIME_LEN);
    szTime[DURNO_TIME_LEN] = 0;

    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0, iZoneHour = 0, iZoneMinute = 0;
    int iSign = 1;
    // The date contains dashes of its own, so a minus sign means a zone only when it comes after
    // the T.
    const char* pTimePart = strchr(szTime, 'T');
    if (strchr(szTime, '+') != nullptr) {
        sscanf(szTime, "%d-%d-%dT%d:%d:%d+%d:%d", &iYear, &iMonth, &iDay, &iHour, &iMinute, &iSecond, &iZoneHour,
               &iZoneMinute);
    } else if (strchr(szTime, 'Z') != nullptr) {
        sscanf(szTime, "%d-%d-%dT%d:%d:%dZ", &iYear, &iMonth, &iDay, &iHour, &iMinute, &iSecond);
    } else if (pTimePart != nullptr && strchr(pTimePart, '-') != nullptr) {
        // A zone west of UTC.
        sscanf(szTime, "%d-%d-%dT%d:%d:%d-%d:%d", &iYear, &iMonth, &iDay, &iHour, &iMinute, &iSecond, &iZoneHour,
               &iZoneMinute);
        // The format consumes the minus sign, so iZoneHour is positive and the sign is put back
        // below. "-03:30" gives hour -3 and minute 30; the minute carries no sign.
        iSign = -1;
    } else {
        // A time without a zone stays as it was written, with both zone fields at 0, and counts as
        // success.
        return TRUE;
    }
    // The new text is shorter than the old one; clearing the field leaves zeros behind it instead
    // of the rest of the old zone.
    memset(pTime, 0, DURNO_TIME_LEN);
    // The casts limit how wide the output can get: at most five digits for the year and three for
    // each of the other parts, whatever numbers were in the text.
    snprintf(pTime, DURNO_TIME_LEN, "%04d-%02d-%02d %02d:%02d:%02d", (int)(WORD)iYear, (int)(BYTE)iMonth,
             (int)(BYTE)iDay, (int)(BYTE)iHour, (int)(BYTE)iMinute, (int)(BYTE)iSecond);
    *pHour = (int8_t)(BYTE)(iSign * iZoneHour);
    *pMinute = (BYTE)iZoneMinute;
    return TRUE;
}

BOOL CAlarmConvert::ConvertTimeIntToString(DWORD dwNetTime, BOOL bZone, BYTE* pHour, BYTE* pMinute, char* pOut,
                                           DWORD dwOutSize)
{
    // *pHour and *pMinute are input and output: they bring the zone to print and are set to
    // DURNO_NO_TIME_ZONE when the text was written without one.
    if (pHour == nullptr || pMinute == nullptr || pOut == nullptr || dwOutSize < DURNO_TIME_LEN) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CAlarmConvert::ConvertTimeIntToString, Invalid Param, dwOutSize[%d]",
                          (int)dwOutSize);
        return FALSE;
    }
    // The value comes in network byte order. The zone is appended to the text and not added to the
    // time: the date and clock are those gmtime_r gives for the value.
    const time_t tTime = (time_t)ntohl(dwNetTime);
    struct tm struTm;
    if (gmtime_r(&tTime, &struTm) == nullptr) return FALSE;
    const int iYear = struTm.tm_year + 1900;
    memset(pOut, 0, dwOutSize);
    // The comparison sees unsigned bytes: a zone of -5 hours arrives as 251 and is tested as 251.
    // If either byte is not below the limit, the zone is left out.
    if (bZone && *pHour < DURNO_NO_TIME_ZONE && *pMinute < DURNO_NO_TIME_ZONE) {
        char szZone[16] = {0};
        // Turns the byte back into a signed hour, 251 into -5, to choose the sign.
        const int iZoneHour = (int8_t)*pHour;
        if (*pHour == 0 && *pMinute == 0) {
            strcpy(szZone, "Z");
        } else if (iZoneHour >= 0) {
            snprintf(szZone, sizeof(szZone), "+%02d:%02d", iZoneHour, (int)*pMinute);
        } else {
            // The width of 3 includes the minus sign, so -5 is printed as "-05", in line with the
            // "+05" of the branch above.
            snprintf(szZone, sizeof(szZone), "%03d:%02d", iZoneHour, (int)*pMinute);
        }
        snprintf(pOut, dwOutSize, "%d-%02d-%02dT%02d:%02d:%02d%s", iYear, struTm.tm_mon + 1, struTm.tm_mday,
                 struTm.tm_hour, struTm.tm_min, struTm.tm_sec, szZone);
    } else {
        // Without a zone the text also has a space in place of the T. The two bytes are then
        // overwritten to tell the caller that no zone was printed.
        snprintf(pOut, dwOutSize, "%d-%02d-%02d %02d:%02d:%02d", iYear, struTm.tm_mon + 1, struTm.tm_mday,
                 struTm.tm_hour, struTm.tm_min, struTm.tm_sec);
        *pHour = DURNO_NO_TIME_ZONE;
        *pMinute = DURNO_NO_TIME_ZONE;
    }
    return TRUE;
}

BOOL CAlarmConvert::SwapRecordByteOrder(void* pRecord, DWORD dwLen)
{
    // Indexes of the 32-bit words to swap, at byte offsets 8, 12, 20, 24, 28 and 32. Words 0, 1
    // and 4 stay as they are. The last one ends at byte 36, which is the minimum length tested
    // below; a higher index here needs a higher minimum there.
    static const int kWords[] = {2, 3, 5, 6, 7, 8};
    if (pRecord == nullptr || dwLen < 9 * sizeof(DWORD)) return FALSE;
    BYTE* pBytes = (BYTE*)pRecord;
    for (int iWord : kWords) {
        DWORD dwValue = 0;
        // Copied in and out with memcpy, so the record need not be aligned for a DWORD.
        memcpy(&dwValue, pBytes + iWord * sizeof(DWORD), sizeof(dwValue));
        // Swapping twice restores the original value, so the same call converts in either
        // direction. It also means that a record must not be passed through here twice by
        // accident.
        dwValue = htonl(dwValue);
        memcpy(pBytes + iWord * sizeof(DWORD), &dwValue, sizeof(dwValue));
    }
    return TRUE;
}

}  // namespace NETDovek

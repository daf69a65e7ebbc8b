// Conversion of DURNOMessage alarm documents into the fixed records of
// MIRP_AMS_DurnoRecords.h. The converter keeps no state; one object serves every
// alarm thread of a server.
#ifndef ALARM_DURNO_RECORDS_H
#define ALARM_DURNO_RECORDS_H

#include "MIRP_AMS_DurnoRecords.h"
#include "QMT.h"
#include "kavrin/XmlBase.h"

// The buffer the dispatch hands to the conversion.
#define DURNO_RECORD_BUFFER_LEN 8000
// Texts read whole before they are split or compared.
#define DURNO_SHORT_TEXT_LEN 32
#define DURNO_LIST_TEXT_LEN 64
#define DURNO_DESCRIBE_LEN 256
// Offset bytes of ConvertTimeIntToString when no zone is known.
#define DURNO_NO_TIME_ZONE 255

namespace NETDovek {

// Parses at most dwLen bytes of pText (it need not be terminated) into xml.
BOOL AlarmXml_ParseBounded(Kavrin::CXmlBase& xml, const char* pText, DWORD dwLen, DWORD dwEncoding);

// A DURNOMessage document parsed once for every step of its alarm (version, record,
// answer); each step reads it from its root, as if it had parsed the text itself.
class CDurnoDocument {
public:
    // At most dwLen bytes of pText; NULL or 0 bytes do not parse.
    CDurnoDocument(const char* pText, DWORD dwLen);
    CDurnoDocument(const CDurnoDocument&) = delete;
    CDurnoDocument& operator=(const CDurnoDocument&) = delete;
    // The document with its root element current; NULL when the text did not parse.
    Kavrin::CXmlBase* FromRoot();

private:
    Kavrin::CXmlBase m_xml;
    BOOL m_bParsed;
};

class CAlarmConvert {
public:
    CAlarmConvert() = default;
    virtual ~CAlarmConvert() = default;

    // The whole document: its command's code into *pAlarmType (left as given when the
    // document has no Command), its record into pStructBuf, the record's length into
    // *pReturnedStructLen (0 without a record). 1 with a record or for an unknown command.
    BOOL ConvertAllAlarm(const char* pXmlBuf, DWORD dwXmlBufLen, DWORD* pAlarmType, void* pStructBuf,
                         DWORD dwStructBufLen, DWORD* pReturnedStructLen);
    // The same over the document of that text, parsed already.
    BOOL ConvertAllAlarm(CDurnoDocument& doc, const char* pXmlBuf, DWORD dwXmlBufLen, DWORD* pAlarmType,
                         void* pStructBuf, DWORD dwStructBufLen, DWORD* pReturnedStructLen);

    // One converter per command: the cursor stands inside Params; the document text and
    // length are checked only; the record is built zeroed and copied whole to pOut.
    BOOL ConvertAlarm(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertHeatMapReport(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertFaceSnapReport(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertGps(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    // Writes the whole CIDREPORT block (CID_REPORT_BLOCK_LEN bytes).
    BOOL ConvertCidReport(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertPicUrl(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertWirelessInfo(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);
    BOOL ConvertMPDCData(Kavrin::CXmlBase& xml, const char* pXml, DWORD dwXmlLen, void* pOut, DWORD dwOutLen);

    // Rewrites a 32-byte time field "y-m-dTh:m:s+hh:mm" (or "-hh:mm", or "Z") as
    // "yyyy-mm-dd hh:mm:ss" and gives its zone (hours signed); a field without a zone
    // stays as it is, with both offsets 0. 0 only for a missing argument.
    BOOL ConvertTimeString(char* pTime, int8_t* pHour, BYTE* pMinute);

    // Seconds in network byte order as "y-mm-ddThh:mm:ss" with "Z" or the zone when
    // bZone is set and a zone is known, else "y-mm-dd hh:mm:ss" with both offsets set
    // to DURNO_NO_TIME_ZONE. pOut holds at least DURNO_TIME_LEN bytes.
    BOOL ConvertTimeIntToString(DWORD dwNetTime, BOOL bZone, BYTE* pHour, BYTE* pMinute, char* pOut, DWORD dwOutSize);

    // Turns the 32-bit words 2, 3, 5, 6, 7 and 8 of a record of at least 36 bytes
    // between host and network order (the same call goes either way).
    BOOL SwapRecordByteOrder(void* pRecord, DWORD dwLen);
};

}  // namespace NETDovek

#endif

// DURNOMessage alarm documents of the older platform: their protocol version, their
// conversion into a record (CKAVUAlarmProcess, DurnoAlarm.cpp; the records are
// DurnoRecords.h) and the RESPONSE document the device is answered with.
#ifndef ALARM_DURNO_ALARM_H
#define ALARM_DURNO_ALARM_H

#include "alarm/HttpAlarm.h"

// The RESPONSE, prolog included, fits this buffer or is not sent.
#define DURNO_RESPONSE_BUF_LEN 512
// At most this many characters of Version are read.
#define DURNO_VERSION_TEXT_LEN 8
// Documents from this major version on are answered as version 4 documents.
#define DURNO_VERSION_4 4

#define DURNO_PROLOG_GB2312 "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\r\n"
#define DURNO_PROLOG_UTF8 "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"

#endif

/*
 * The fixed records a DURNOMessage alarm document is converted into. The host
 * receives one through pAlarmInfo of a KAVU_ALARM_HEADER whose dwAlarmType is the
 * command's code (DURNO_ALARM_TYPE_*); dwAlarmInfoLen is the record's size.
 *
 * C-compatible; little-endian, pointers of 8 bytes. Text fields are filled with
 * at most their width in characters: a value as long as the field has no
 * terminating zero. Times marked "converted" read "yyyy-mm-dd hh:mm:ss" when the
 * device sent them with a zone ("...T...Z", "+hh:mm" or "-hh:mm"); the zone lands
 * in the record's cTimeZoneHour (signed, so "-05:30" gives -5) and
 * byTimeZoneMinute (30); a time without a zone is kept as sent, with both 0.
 * Reserved bytes are zero.
 */
#ifndef MIRP_AMS_DURNO_RECORDS_H
#define MIRP_AMS_DURNO_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin/KavrinExport.h" /* BYTE, WORD, DWORD */

#if defined(__cplusplus)
#define DURNO_RECORD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DURNO_RECORD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define DURNO_RECORD_STATIC_ASSERT_JOIN2(a, b) a##b
#define DURNO_RECORD_STATIC_ASSERT_JOIN(a, b) DURNO_RECORD_STATIC_ASSERT_JOIN2(a, b)
#define DURNO_RECORD_STATIC_ASSERT(cond, msg) \
    typedef char DURNO_RECORD_STATIC_ASSERT_JOIN(durno_record_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* dwAlarmType of a KAVU_ALARM_HEADER carrying a DURNO document. */
#define DURNO_ALARM_TYPE_UNKNOWN 0
#define DURNO_ALARM_TYPE_ALARM 1       /* ALARM_RECORD */
#define DURNO_ALARM_TYPE_HEATMAP 2     /* HEATMAP_REPORT_RECORD */
#define DURNO_ALARM_TYPE_FACESNAP 3    /* FACESNAP_REPORT_RECORD */
#define DURNO_ALARM_TYPE_GPS 4         /* GPS_RECORD */
#define DURNO_ALARM_TYPE_CID 5         /* CID_REPORT_RECORD and what follows it */
#define DURNO_ALARM_TYPE_PICURL 6      /* NOTICE_PICURL_RECORD */
#define DURNO_ALARM_TYPE_NET_SWITCH 10 /* no record */
#define DURNO_ALARM_TYPE_ACS 11        /* no record (also the identity-card commands) */
#define DURNO_ALARM_TYPE_WIRELESS 12   /* WIRELESS_INFO_RECORD */
#define DURNO_ALARM_TYPE_MPDC 15       /* MPDC_DATA_RECORD */
#define DURNO_ALARM_TYPE_QRCODE 20     /* no record */
#define DURNO_ALARM_TYPE_FACETEMP 21   /* no record */

#define DURNO_DEVICE_ID_LEN 256
#define DURNO_TIME_LEN 32
#define DURNO_URL_LEN 512
#define DURNO_URL_SLOTS 6 /* slots of a URL list; the first five are filled */
#define DURNO_URL_ITEMS 5
#define DURNO_LINKAGE_SUBSYSTEMS 64

/* Command "ALARM" (440 bytes). */
typedef struct ALARM_RECORD {
    DWORD dwSize;                /* 440 */
    char szTime[DURNO_TIME_LEN]; /* converted */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    DWORD dwType;
    DWORD dwAction; /* 0 for "START", 1 otherwise */
    DWORD dwVideoChannel;
    DWORD dwAlarmInChannel;
    DWORD dwDiskNumber;
    char szRemark[64];
    BYTE byRetransFlag;
    int8_t cTimeZoneHour;
    BYTE byTimeZoneMinute;
    BYTE byRes[61];
} ALARM_RECORD;

/* Command "HEATMAPREPORT" (924 bytes). */
typedef struct HEATMAP_REPORT_RECORD {
    DWORD dwSize; /* 924 */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    DWORD dwVideoChannel;
    char szStartTime[DURNO_TIME_LEN]; /* converted */
    char szStopTime[DURNO_TIME_LEN];  /* converted; its zone is the record's */
    DWORD dwHeatMapValue[3];
    DWORD dwPixelArraySize[2];
    char szPixelArrayData[DURNO_URL_LEN];
    BYTE byRetransFlag;
    int8_t cTimeZoneHour;
    BYTE byTimeZoneMinute;
    BYTE byRes[61];
} HEATMAP_REPORT_RECORD;

/* Command "FACESNAPREPORT" (1456 bytes). */
typedef struct FACESNAP_REPORT_RECORD {
    DWORD dwSize; /* 1456 */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    DWORD dwVideoChannel;
    char szStartTime[DURNO_TIME_LEN]; /* converted */
    DWORD dwFacePicID;
    DWORD dwFaceScore;
    DWORD dwTargetID;
    DWORD dwTargetZone[4];
    DWORD dwFacePicZone[4];
    BYTE byHumanFeature[4];
    BYTE byRes1[12];
    DWORD dwStayDuration;
    DWORD dwFacePicLen;
    char szFacePicUrl[DURNO_URL_LEN];
    DWORD dwBackgroudPicLen;
    char szBackgroudPicUrl[DURNO_URL_LEN];
    BYTE byRetransFlag;
    int8_t cTimeZoneHour;
    BYTE byTimeZoneMinute;
    BYTE byRes[61];
} FACESNAP_REPORT_RECORD;

/* Command "GPS" (380 bytes). */
typedef struct GPS_RECORD {
    DWORD dwSize;                /* 380 */
    char szTime[DURNO_TIME_LEN]; /* converted */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    char cDivisionEW; /* first character of the text ('E', 'W') */
    char cDivisionNS; /* first character of the text ('N', 'S') */
    BYTE bySatellites;
    BYTE byPrecision;
    DWORD dwLongitude;
    DWORD dwLatitude;
    DWORD dwDirection;
    DWORD dwSpeed;
    DWORD dwHeight;
    BYTE byRetransFlag;
    BYTE byRes1;
    int8_t cTimeZoneHour;
    BYTE byTimeZoneMinute;
    BYTE byRes[60];
} GPS_RECORD;

/* Command "NOTICEPICURL" (884 bytes; times as sent). */
typedef struct NOTICE_PICURL_RECORD {
    DWORD dwSize; /* 884 */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    WORD wPicType;
    WORD wAlarmType;
    DWORD dwAlarmChan;
    char szAlarmTime[DURNO_TIME_LEN];
    DWORD dwCaptureChan;
    char szPicTime[DURNO_TIME_LEN];
    char szPicUrl[DURNO_URL_LEN];
    DWORD dwManualSnapSeq;
    BYTE byRes[32];
} NOTICE_PICURL_RECORD;

/* Command "WIRELESSINFO" (388 bytes, no size field). */
typedef struct WIRELESS_INFO_RECORD {
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    DWORD dwDateTraffic;
    BYTE bySignalIntensity;
    BYTE byRes[127];
} WIRELESS_INFO_RECORD;

/* Command "MPDCDATA" (388 bytes, no size field; times as sent). */
typedef struct MPDC_DATA_RECORD {
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    char szTime[DURNO_TIME_LEN];
    BYTE byTimeZoneIdx;
    BYTE byRetranseFlag;
    BYTE byRes1[2];
    int32_t iLongitude; /* attributes of the element GPS */
    int32_t iLatitude;
    int32_t iSpeed;
    int32_t iDirection;
    BYTE byIndex; /* attributes of the element MPData */
    BYTE byVideoChannel;
    BYTE byRes2;
    BYTE byLevel;
    char szStartTime[DURNO_TIME_LEN];
    char szStopTime[DURNO_TIME_LEN];
    int32_t iEnterNum;
    int32_t iLeaveNum;
    int32_t iCount;
} MPDC_DATA_RECORD;

/* Command "CIDREPORT": the record (536 bytes) starts a block of 7776 bytes that also
 * holds its extension and two URL lists; the pointers point into that block. */
typedef struct CID_REPORT_EXTENSION CID_REPORT_EXTENSION;

typedef struct CID_REPORT_RECORD {
    DWORD dwSize; /* 536 */
    char szDeviceID[DURNO_DEVICE_ID_LEN];
    DWORD dwCIDCode;
    DWORD dwCIDType;
    DWORD dwSubSys;
    char szCIDDescribe[32];             /* its first 32 characters; the extension has it whole */
    char szTriggerTime[DURNO_TIME_LEN]; /* converted */
    char szUploadTime[DURNO_TIME_LEN];  /* converted; its zone is the record's */
    DWORD dwCIDParam;                   /* CIDParam "u,d,d,d,d,d,d,text": the first value */
    int32_t iCIDParam[6];               /* the six signed values that follow */
    char szCIDParam[32];                /* the text after its last comma */
    BYTE byRes1[32];
    int8_t cTimeZoneHour;
    BYTE byTimeZoneMinute;
    BYTE byExtension; /* 1: pExtension is filled */
    BYTE byRes2[9];
    CID_REPORT_EXTENSION* pExtension;   /* the block's byte 536 */
    char (*pPicURLList)[DURNO_URL_LEN]; /* the block's byte 1632: DURNO_URL_SLOTS slots */
    BYTE byRes[48];
} CID_REPORT_RECORD;

struct CID_REPORT_EXTENSION {
    BYTE byRecheck;
    BYTE byIntercomTriggerEnabled; /* 1 "true", 0 "false" */
    BYTE byVideoInfoList;          /* 1: the document carried a videoInfoList */
    BYTE byRes1;
    char szUUID[64];
    char szVideoURL[DURNO_URL_LEN];
    char szCIDDescribe[256];
    char szVideoType[16];
    BYTE byLinkageSubSystem[DURNO_LINKAGE_SUBSYSTEMS];
    float fTemperatureValue;              /* 0 when the document has none */
    char (*pVideoURLList)[DURNO_URL_LEN]; /* the block's byte 4704: DURNO_URL_SLOTS slots */
    BYTE byRes[168];
};

#define CID_REPORT_EXTENSION_OFFSET 536
#define CID_REPORT_PIC_URL_OFFSET 1632
#define CID_REPORT_VIDEO_URL_OFFSET 4704
#define CID_REPORT_BLOCK_LEN 7776

/* The whole CIDREPORT block as it lies in the buffer behind pAlarmInfo. */
typedef struct CID_REPORT_BLOCK {
    CID_REPORT_RECORD struRecord;
    CID_REPORT_EXTENSION struExtension;
    char szPicURL[DURNO_URL_SLOTS][DURNO_URL_LEN];
    char szVideoURL[DURNO_URL_SLOTS][DURNO_URL_LEN];
} CID_REPORT_BLOCK;

#ifdef __cplusplus
}
#endif

DURNO_RECORD_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 64-bit pointers");

DURNO_RECORD_STATIC_ASSERT(sizeof(ALARM_RECORD) == 440, "ALARM_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(ALARM_RECORD, szDeviceID) == 36, "ALARM_RECORD.szDeviceID");
DURNO_RECORD_STATIC_ASSERT(offsetof(ALARM_RECORD, dwType) == 292, "ALARM_RECORD.dwType");
DURNO_RECORD_STATIC_ASSERT(offsetof(ALARM_RECORD, szRemark) == 312, "ALARM_RECORD.szRemark");
DURNO_RECORD_STATIC_ASSERT(offsetof(ALARM_RECORD, byRetransFlag) == 376, "ALARM_RECORD.byRetransFlag");
DURNO_RECORD_STATIC_ASSERT(offsetof(ALARM_RECORD, byTimeZoneMinute) == 378, "ALARM_RECORD.byTimeZoneMinute");

DURNO_RECORD_STATIC_ASSERT(sizeof(HEATMAP_REPORT_RECORD) == 924, "HEATMAP_REPORT_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(HEATMAP_REPORT_RECORD, szStartTime) == 264, "HEATMAP.szStartTime");
DURNO_RECORD_STATIC_ASSERT(offsetof(HEATMAP_REPORT_RECORD, dwHeatMapValue) == 328, "HEATMAP.dwHeatMapValue");
DURNO_RECORD_STATIC_ASSERT(offsetof(HEATMAP_REPORT_RECORD, szPixelArrayData) == 348, "HEATMAP.szPixelArrayData");
DURNO_RECORD_STATIC_ASSERT(offsetof(HEATMAP_REPORT_RECORD, byRetransFlag) == 860, "HEATMAP.byRetransFlag");

DURNO_RECORD_STATIC_ASSERT(sizeof(FACESNAP_REPORT_RECORD) == 1456, "FACESNAP_REPORT_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, dwTargetZone) == 308, "FACESNAP.dwTargetZone");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, byHumanFeature) == 340, "FACESNAP.byHumanFeature");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, dwStayDuration) == 356, "FACESNAP.dwStayDuration");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, szFacePicUrl) == 364, "FACESNAP.szFacePicUrl");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, dwBackgroudPicLen) == 876, "FACESNAP.dwBackgroudPicLen");
DURNO_RECORD_STATIC_ASSERT(offsetof(FACESNAP_REPORT_RECORD, byRetransFlag) == 1392, "FACESNAP.byRetransFlag");

DURNO_RECORD_STATIC_ASSERT(sizeof(GPS_RECORD) == 380, "GPS_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(GPS_RECORD, cDivisionEW) == 292, "GPS_RECORD.cDivisionEW");
DURNO_RECORD_STATIC_ASSERT(offsetof(GPS_RECORD, dwLongitude) == 296, "GPS_RECORD.dwLongitude");
DURNO_RECORD_STATIC_ASSERT(offsetof(GPS_RECORD, dwHeight) == 312, "GPS_RECORD.dwHeight");
DURNO_RECORD_STATIC_ASSERT(offsetof(GPS_RECORD, byRetransFlag) == 316, "GPS_RECORD.byRetransFlag");
DURNO_RECORD_STATIC_ASSERT(offsetof(GPS_RECORD, cTimeZoneHour) == 318, "GPS_RECORD.cTimeZoneHour");

DURNO_RECORD_STATIC_ASSERT(sizeof(NOTICE_PICURL_RECORD) == 884, "NOTICE_PICURL_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(NOTICE_PICURL_RECORD, wPicType) == 260, "PICURL.wPicType");
DURNO_RECORD_STATIC_ASSERT(offsetof(NOTICE_PICURL_RECORD, szAlarmTime) == 268, "PICURL.szAlarmTime");
DURNO_RECORD_STATIC_ASSERT(offsetof(NOTICE_PICURL_RECORD, szPicUrl) == 336, "PICURL.szPicUrl");
DURNO_RECORD_STATIC_ASSERT(offsetof(NOTICE_PICURL_RECORD, dwManualSnapSeq) == 848, "PICURL.dwManualSnapSeq");

DURNO_RECORD_STATIC_ASSERT(sizeof(WIRELESS_INFO_RECORD) == 388, "WIRELESS_INFO_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(WIRELESS_INFO_RECORD, bySignalIntensity) == 260, "WIRELESS.bySignalIntensity");

DURNO_RECORD_STATIC_ASSERT(sizeof(MPDC_DATA_RECORD) == 388, "MPDC_DATA_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, byTimeZoneIdx) == 288, "MPDC.byTimeZoneIdx");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, iLongitude) == 292, "MPDC.iLongitude");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, byIndex) == 308, "MPDC.byIndex");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, byLevel) == 311, "MPDC.byLevel");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, szStartTime) == 312, "MPDC.szStartTime");
DURNO_RECORD_STATIC_ASSERT(offsetof(MPDC_DATA_RECORD, iEnterNum) == 376, "MPDC.iEnterNum");

DURNO_RECORD_STATIC_ASSERT(sizeof(CID_REPORT_RECORD) == 536, "CID_REPORT_RECORD");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, dwCIDCode) == 260, "CID.dwCIDCode");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, szCIDDescribe) == 272, "CID.szCIDDescribe");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, szTriggerTime) == 304, "CID.szTriggerTime");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, dwCIDParam) == 368, "CID.dwCIDParam");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, szCIDParam) == 396, "CID.szCIDParam");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, cTimeZoneHour) == 460, "CID.cTimeZoneHour");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, byExtension) == 462, "CID.byExtension");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, pExtension) == 472, "CID.pExtension");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_RECORD, pPicURLList) == 480, "CID.pPicURLList");

DURNO_RECORD_STATIC_ASSERT(sizeof(CID_REPORT_EXTENSION) == 1096, "CID_REPORT_EXTENSION");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, szUUID) == 4, "CID_EXT.szUUID");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, szVideoURL) == 68, "CID_EXT.szVideoURL");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, szCIDDescribe) == 580, "CID_EXT.szCIDDescribe");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, szVideoType) == 836, "CID_EXT.szVideoType");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, byLinkageSubSystem) == 852, "CID_EXT.byLinkageSubSystem");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, fTemperatureValue) == 916, "CID_EXT.fTemperatureValue");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_EXTENSION, pVideoURLList) == 920, "CID_EXT.pVideoURLList");

DURNO_RECORD_STATIC_ASSERT(sizeof(CID_REPORT_BLOCK) == CID_REPORT_BLOCK_LEN, "CID_REPORT_BLOCK");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_BLOCK, struExtension) == CID_REPORT_EXTENSION_OFFSET,
                           "CID_REPORT_BLOCK.struExtension");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_BLOCK, szPicURL) == CID_REPORT_PIC_URL_OFFSET,
                           "CID_REPORT_BLOCK.szPicURL");
DURNO_RECORD_STATIC_ASSERT(offsetof(CID_REPORT_BLOCK, szVideoURL) == CID_REPORT_VIDEO_URL_OFFSET,
                           "CID_REPORT_BLOCK.szVideoURL");

#endif /* MIRP_AMS_DURNO_RECORDS_H */

/*
 * The alarm-receiving service: the exported functions of both families
 * (MIRP_AMS_* and NET_DALARM_*) and every record that crosses the library
 * boundary. C-compatible; little-endian, pointers of 8 bytes, LONG is 32-bit.
 * Texts are zero-terminated single-byte strings inside their fields; reserved
 * bytes are written as zero by the library and never read.
 */
#ifndef MIRP_AMS_API_H
#define MIRP_AMS_API_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin/KavrinExport.h"   /* BOOL, BYTE, WORD, DWORD, LONG */
#include "MIRP_AMS_DurnoRecords.h" /* converted DURNO alarm records */

#if defined(__GNUC__)
#define MIRP_AMS_API __attribute__((visibility("default")))
#else
#define MIRP_AMS_API
#endif

/* Layout checks that hold in C and C++ alike. */
#if defined(__cplusplus)
#define MIRP_AMS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MIRP_AMS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define MIRP_AMS_STATIC_ASSERT_JOIN2(a, b) a##b
#define MIRP_AMS_STATIC_ASSERT_JOIN(a, b) MIRP_AMS_STATIC_ASSERT_JOIN2(a, b)
#define MIRP_AMS_STATIC_ASSERT(cond, msg) \
    typedef char MIRP_AMS_STATIC_ASSERT_JOIN(mirp_ams_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- last-error codes the alarm service sets ------------------------------ */
#define MIRP_AMS_ERR_SUCCESS 0
#define MIRP_AMS_ERR_NOINIT 3
#define MIRP_AMS_ERR_DATA 11
#define MIRP_AMS_ERR_ORDER 12
#define MIRP_AMS_ERR_PARAM 17
#define MIRP_AMS_ERR_RESOURCE 41
#define MIRP_AMS_ERR_BUFFER_SMALL 43
#define MIRP_AMS_ERR_SOCKET 44 /* StartListen: the listening socket was not created */
#define MIRP_AMS_ERR_TABLE_FULL 46
#define MIRP_AMS_ERR_BIND 72   /* StartListen: the address could not be bound (in use by another process) */
#define MIRP_AMS_ERR_LISTEN 75 /* StartListen: listening on the bound socket failed */
#define MIRP_AMS_ERR_LOG_SWITCH_FILE 103

/* ---- connection reports: byAlarmType 0, a 32-bit status at pAlarmInfo, length 4 ---- */
#define MIRP_AMS_REPORT_CLOSED 9   /* the device ended the connection, or receiving on it ended */
#define MIRP_AMS_REPORT_TIMEOUT 10 /* the device was silent too long, or a CONNECT or frame came too slowly */
#define MIRP_AMS_REPORT_DATA 11    /* a protocol violation, a limit passed, an undecryptable payload */
#define MIRP_AMS_REPORT_RESET 73   /* the connection failed (reset, aborted) */
#define MIRP_AMS_REPORT_NO_KEY 163 /* no session key is stored for the device; it was refused */

/* ---- sizes and limits ------------------------------------------------------ */
#define MIRP_AMS_IP_LEN 128
#define MIRP_AMS_DEVICE_ID_LEN 256
#define MIRP_AMS_TOPIC_LEN 512
#define MIRP_AMS_SESSION_KEY_LEN 64
#define MIRP_AMS_IV_LEN 32
#define NET_DALARM_SESSION_KEY_LEN 16
#define MIRP_AMS_MAX_LISTEN 10
#define MIRP_AMS_MAX_TIMEOUT 900    /* seconds */
#define MIRP_AMS_DEFAULT_TIMEOUT 30 /* seconds, used for 0 */
#define MIRP_AMS_PATH_LEN 260
#define MIRP_AMS_URL_BUF_LEN 513
#define MIRP_AMS_PICTURE_NAME_LEN 256

/* byAlarmType of MIRP_AMS_ALARM_MSG */
#define MIRP_AMS_ALARM_TYPE_REPORT 0 /* connection report, or a payload of unknown format */
#define MIRP_AMS_ALARM_TYPE_TOPIC 1  /* a message on a topic that is no alarm topic */
#define MIRP_AMS_ALARM_TYPE_ALARM 2  /* a message on an alarm topic */
#define MIRP_AMS_ALARM_TYPE_DURNO 3  /* a document of the older platform */

/* byDataType of MIRP_AMS_ALARM_MSG with byAlarmType 2 */
#define MIRP_AMS_DATA_TYPE_UNKNOWN 0
#define MIRP_AMS_DATA_TYPE_JSON 1
#define MIRP_AMS_DATA_TYPE_XML 2
#define MIRP_AMS_DATA_TYPE_HTTP 3

/* dwAlarmType of KAVU_ALARM_HEADER after a successful reading */
#define KAVU_ALARM_TYPE_WOBRI 13

/* byDataType of WOBRI_ALARM_INFO */
#define WOBRI_DATA_TYPE_XML 1
#define WOBRI_DATA_TYPE_JSON 2

/* byKeyType of MIRP_AMS_DEVICE_KEY */
#define MIRP_AMS_KEY_TYPE_SM4 2
#define MIRP_AMS_KEY_TYPE_RAW 4 /* key and IV as raw bytes, AES-128-CBC */

/* ---- records handed to the host's callbacks -------------------------------- */

/* Header form of an alarm (fnKAVUMsgCb, and the HTTP and DURNO cases of fnMsgCb). */
typedef struct KAVU_ALARM_HEADER {
    DWORD dwAlarmType; /* 13 after a successful reading, else 0 */
    BYTE byRes1[4];
    void* pAlarmInfo; /* WOBRI_ALARM_INFO, or the converted DURNO record */
    DWORD dwAlarmInfoLen;
    BYTE byRes2[4];
    char* pXmlBuf; /* plain reading: the whole request */
    DWORD dwXmlBufLen;
    BYTE byRes3[12];
    char* pAlarmUrl; /* plain reading: the request text before "HTTP/" */
    DWORD dwUrlLen;
    BYTE byRes4[12];
} KAVU_ALARM_HEADER;

typedef struct WOBRI_PICTURE {
    DWORD dwPictureLen; /* includes the line break that ends the part */
    BYTE byRes[4];
    char szPictureName[MIRP_AMS_PICTURE_NAME_LEN];
    BYTE* pPictureData;
} WOBRI_PICTURE;

typedef struct WOBRI_ALARM_INFO {
    char* pAlarmData; /* the alarm text (XML or JSON) or the payload */
    DWORD dwAlarmDataLen;
    BYTE byDataType; /* WOBRI_DATA_TYPE_* (header form of simple cases: 2 JSON, 1 XML) */
    BYTE byPicturesNumber;
    BYTE byRes1[2];
    WOBRI_PICTURE* pStruPicture;
    BYTE byRes[32];
} WOBRI_ALARM_INFO;

/* The alarm record of fnMsgCb (912 bytes). */
typedef struct MIRP_AMS_ALARM_MSG {
    BYTE byAlarmType; /* MIRP_AMS_ALARM_TYPE_* */
    BYTE byDataType;  /* MIRP_AMS_DATA_TYPE_* (1 with type 1) */
    BYTE byRes1[2];
    char DeviceID[MIRP_AMS_DEVICE_ID_LEN];
    char szTopic[MIRP_AMS_TOPIC_LEN]; /* only with byAlarmType 1 */
    DWORD dwAlarmInfoLen;
    void* pAlarmInfo;
    BYTE byRes[128];
} MIRP_AMS_ALARM_MSG;

/* Both callbacks run on a listener's alarm threads, several at once; every pointer
 * they receive is valid only until they return. Their results are not used. */
typedef BOOL (*MIRP_AMS_ALARM_MSG_CB)(LONG iListenHandle, MIRP_AMS_ALARM_MSG* pAlarmMsg, void* pUserData);
typedef BOOL (*KAVU_ALARM_MSG_CB)(LONG iListenHandle, KAVU_ALARM_HEADER* pHeader, void* pUserData);

/* ---- listening ------------------------------------------------------------- */

/* Argument of MIRP_AMS_StartListen; bytes 0 to 155 are read. */
typedef struct MIRP_AMS_LISTEN_PARAM {
    char szIP[MIRP_AMS_IP_LEN]; /* IPv4, or IPv6 when it holds ':'; "0.0.0.0" is every address */
    WORD wPort;                 /* not 0 */
    BYTE byRes1[6];
    MIRP_AMS_ALARM_MSG_CB fnMsgCb; /* required */
    void* pUserData;
    DWORD dwTimeOut; /* seconds: 0 means 30, above 900 means 900 */
    BYTE byRes[36];
} MIRP_AMS_LISTEN_PARAM;

/* Argument of NET_DALARM_StartListen; bytes 0 to 163 are read. */
typedef struct NET_DALARM_LISTEN_PARAM {
    char szIP[MIRP_AMS_IP_LEN];
    WORD wPort;
    BYTE byRes1[2];
    BYTE byRes2[4];
    KAVU_ALARM_MSG_CB fnMsgCb; /* header form; required */
    void* pUserData;
    BYTE byProtocolType; /* must be 2 */
    BYTE byRes3;
    BYTE byUseThreadPool; /* 0 or 1 */
    BYTE byRes4;
    DWORD dwTimeOutBase;  /* the time-out in seconds is base x count: */
    DWORD dwTimeOutCount; /* 0 means 30, above 900 means 900 */
    BYTE byRes[28];
} NET_DALARM_LISTEN_PARAM;

/* The listener's own copy of its parameter (either family fills it). */
typedef struct AMS_LISTEN_PARAM {
    char szIP[MIRP_AMS_IP_LEN];
    WORD wPort;
    BYTE byRes1[6];
    MIRP_AMS_ALARM_MSG_CB fnMsgCb; /* MIRP_AMS_* family */
    void* pUserData;
    DWORD dwTimeOut; /* seconds, already limited */
    BYTE byRes2[4];
    KAVU_ALARM_MSG_CB fnKAVUMsgCb; /* NET_DALARM_* family */
    BYTE byRes[24];
} AMS_LISTEN_PARAM;

/* ---- device session keys ---------------------------------------------------- */

typedef struct MIRP_AMS_DEVICE_KEY {
    char byDeviceID[MIRP_AMS_DEVICE_ID_LEN]; /* the device's MQTT client identifier; not all zero */
    BYTE bySessionKey[MIRP_AMS_SESSION_KEY_LEN];
    BYTE byIV[MIRP_AMS_IV_LEN]; /* 32 hex characters, or 16 raw bytes with key type 4 */
    BYTE byKeyType;             /* 2 SM4; 4 raw key and IV (AES); else AES, hex IV */
    BYTE byRes[127];
} MIRP_AMS_DEVICE_KEY;

/* Bytes 0 to 271 are used. */
typedef struct NET_DALARM_DEVICE_KEY {
    char byDeviceID[MIRP_AMS_DEVICE_ID_LEN];
    BYTE bySessionKey[NET_DALARM_SESSION_KEY_LEN]; /* raw; stored with key type 4 and a zero IV */
    BYTE byRes[128];
} NET_DALARM_DEVICE_KEY;

/* ---- initial configuration (SetSDKInitCfg) ----------------------------------- */

enum MIRP_AMS_INIT_CFG_TYPE {
    CORE_AMS_INIT_CFG_LIBEAY_PATH = 0,   /* path of the OpenSSL crypto library */
    CORE_AMS_INIT_CFG_SSLEAY_PATH = 1,   /* path of the OpenSSL ssl library */
    CORE_AMS_INIT_CFG_LIBICONV_PATH = 2, /* path of the character-set library */
    CORE_AMS_INIT_CFG_ZLIB_PATH = 3,     /* path of zlib */
    CORE_AMS_INIT_CFG_OPENSSL_DIR = 32,  /* directory of both OpenSSL libraries */
    CORE_AMS_INIT_CFG_ABILITY = 48,      /* AMS_ABILITY_CFG, before Init */
    CORE_AMS_INIT_CFG_THREAD = 49,       /* AMS_THREAD_CFG, before Init */
    CORE_AMS_INIT_CFG_MEMPOOL = 50       /* AMS_MEMPOOL_CFG, before Init */
};

#define AMS_MAX_ALARM_CONNECTION 20480
#define AMS_MIN_ALARM_CONNECTION 128

typedef struct AMS_ABILITY_CFG {
    DWORD dwMaxAlarmConnection; /* device connections of all listeners: 0 or 128..20480; 0 means 20480 */
    DWORD dwFrameBudgetMB;      /* MiB held by incomplete frames of all devices: 0 means 256 */
    DWORD dwFrameTimeOut;       /* ms a begun frame may take: 0 means the listener's time-out */
    DWORD dwOutputCapKB;        /* KiB of answers a device may leave unread before it is closed: 0 means 1024 */
    BYTE byRes[240];
} AMS_ABILITY_CFG;

/* A count of 0 takes the default; a count above its limit refuses the record. */
typedef struct AMS_THREAD_CFG {
    DWORD dwDefaultThreadCount;    /* limit 256, default 128 */
    DWORD dwAsyncIOThreadCount;    /* limit 128, default max(64, 2 x processors + 2) */
    DWORD dwMsgCBThreadCount;      /* limit 128, default 10 */
    DWORD dwServerLinkThreadCount; /* limit 256, default 10 */
    DWORD dwTimerProxyThreadCount; /* limit 128, default 64 */
    DWORD dwAlarmThreadCount;      /* per listener; limit 255, default 128 (256 before any setting) */
    DWORD dwOffThreadCount;        /* per listener; limit 255, default 128 */
    BYTE byRes[100];
} AMS_THREAD_CFG;

typedef struct AMS_MEMPOOL_CFG {
    DWORD bNoMemPool; /* 0: memory pools, 1: plain heap */
    BYTE byRes[256];
} AMS_MEMPOOL_CFG;

/* ---- local configuration of the MIRP_AMS_* family ------------------------------ */

enum MIRP_AMS_LOCAL_CFG_TYPE {
    ENUM_MIRP_CMS_LOG_CALLBACK = 1,
    ENUM_MIRP_CMS_PERFORMANCE_MONITOR = 2,
    ENUM_MIRP_AMS_GENERAL = 3
};

/* The record the log callback receives (136 bytes). */
typedef struct MIRP_AMS_LOG_INFO {
    const char* pLog; /* the line with its prefix and CR LF */
    DWORD dwLogLen;
    DWORD dwLogLevel; /* 1 ERR, 2 DBG, 3 INF */
    BYTE byRes[120];
} MIRP_AMS_LOG_INFO;

/* Runs on the log writer thread. */
typedef void (*MIRP_AMS_LOG_CB)(MIRP_AMS_LOG_INFO* pLogInfo, void* pUserData);

typedef struct MIRP_CMS_LOG_CALLBACK_CFG {
    MIRP_AMS_LOG_CB fnCB;
    void* pUserData;
    BYTE byLogCallbackLevel; /* lines up to this level (0 to 3) */
    BYTE byRes1[3];
    WORD wMaxLogFileReserved; /* log files kept; 0 means the core's default */
    BYTE byRes[106];
} MIRP_CMS_LOG_CALLBACK_CFG;

typedef struct MIRP_CMS_PERFORMANCE_MONITOR_CFG {
    DWORD bUsePerfmMonitor;
    DWORD dwMonitorInterval;
    BYTE byRes[56];
} MIRP_CMS_PERFORMANCE_MONITOR_CFG;

typedef struct MIRP_AMS_GENERAL_CFG {
    BYTE byAlarmPictureSeparate; /* 0 to 2; 1 hands an HTTP alarm's pictures apart from its text */
    BYTE byRes[63];
} MIRP_AMS_GENERAL_CFG;

/* ---- local configuration of the NET_DALARM_* family ---------------------------- */

enum NET_DALARM_LOCAL_CFG_TYPE {
    ACTIVE_ACCESS_SECURITY = 0,
    LOCAL_CFG_TYPE_GENERAL = 4,
    LOCAL_CFG_TYPE_COM_PATH = 5 /* component directory: a text of 1 to 260 characters */
};
#define LOCAL_CFG_TYPE_UNDEFINE 0xFFFFFFFFu /* always refused */

#define NET_DALARM_ACCESS_SECURITY_SIZE 132

typedef struct NET_DALARM_ACCESS_SECURITY_CFG {
    DWORD dwSize;          /* must be 132 */
    BYTE byAccessSecurity; /* 0 or 2 */
    BYTE byRes[127];
} NET_DALARM_ACCESS_SECURITY_CFG;

typedef struct NET_DALARM_LOCAL_GENERAL_CFG {
    BYTE byAlarmPictureSeparate; /* 0 to 2 */
    BYTE byRes[63];
} NET_DALARM_LOCAL_GENERAL_CFG;

/* The component directory reads back into a buffer of 261 bytes. */
#define NET_DALARM_COM_PATH_BUF_LEN (MIRP_AMS_PATH_LEN + 1)

/* ---- the MIRP_AMS_* family ----------------------------------------------------- */

MIRP_AMS_API BOOL MIRP_AMS_Init(void);
MIRP_AMS_API BOOL MIRP_AMS_Fini(void);
MIRP_AMS_API DWORD MIRP_AMS_GetBuildVersion(void);
MIRP_AMS_API DWORD MIRP_AMS_GetLastError(void);
MIRP_AMS_API BOOL MIRP_AMS_SetLogToFile(DWORD dwLogLevel, const char* strLogDir, DWORD bAutoDel);
MIRP_AMS_API BOOL MIRP_AMS_SetSDKInitCfg(DWORD enumType, const void* pInBuff);
MIRP_AMS_API BOOL MIRP_AMS_SetSDKLocalCfg(DWORD enumType, const void* pInBuff);
MIRP_AMS_API LONG MIRP_AMS_StartListen(const MIRP_AMS_LISTEN_PARAM* pAlarmListenParam);
MIRP_AMS_API BOOL MIRP_AMS_StopListen(LONG iListenHandle);
MIRP_AMS_API BOOL MIRP_AMS_SetDeviceSessionKey(const MIRP_AMS_DEVICE_KEY* pDeviceKey);
MIRP_AMS_API BOOL MIRP_AMS_GetDeviceSessionKey(MIRP_AMS_DEVICE_KEY* pDeviceKey);

/* ---- the NET_DALARM_* family ----------------------------------------------------- */

MIRP_AMS_API BOOL NET_DALARM_Init(void);
MIRP_AMS_API BOOL NET_DALARM_Fini(void);
MIRP_AMS_API DWORD NET_DALARM_GetBuildVersion(void);
MIRP_AMS_API DWORD NET_DALARM_GetLastError(void);
MIRP_AMS_API BOOL NET_DALARM_SetLogToFile(DWORD dwLogLevel, const char* strLogDir, DWORD bAutoDel);
MIRP_AMS_API BOOL NET_DALARM_SetSDKInitCfg(DWORD enumType, const void* pInBuff);
MIRP_AMS_API BOOL NET_DALARM_SetSDKLocalCfg(DWORD enumType, const void* lpInBuff);
MIRP_AMS_API BOOL NET_DALARM_GetSDKLocalCfg(DWORD enumType, void* lpOutBuff);
MIRP_AMS_API LONG NET_DALARM_StartListen(const NET_DALARM_LISTEN_PARAM* pAlarmListenParam);
MIRP_AMS_API BOOL NET_DALARM_StopListen(LONG iListenHandle);
MIRP_AMS_API BOOL NET_DALARM_SetDeviceSessionKey(const NET_DALARM_DEVICE_KEY* pDevicesKey);
MIRP_AMS_API BOOL NET_DALARM_GetDeviceSessionKey(NET_DALARM_DEVICE_KEY* pDevicesKey);

#ifdef __cplusplus
}
#endif

/* ---- layouts ------------------------------------------------------------------- */
MIRP_AMS_STATIC_ASSERT(sizeof(void*) == 8, "the records are laid out for 64-bit pointers");
MIRP_AMS_STATIC_ASSERT(sizeof(LONG) == 4, "LONG is 32-bit");

MIRP_AMS_STATIC_ASSERT(sizeof(KAVU_ALARM_HEADER) == 72, "KAVU_ALARM_HEADER");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, pAlarmInfo) == 8, "KAVU_ALARM_HEADER.pAlarmInfo");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, dwAlarmInfoLen) == 16, "KAVU_ALARM_HEADER.dwAlarmInfoLen");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, pXmlBuf) == 24, "KAVU_ALARM_HEADER.pXmlBuf");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, dwXmlBufLen) == 32, "KAVU_ALARM_HEADER.dwXmlBufLen");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, pAlarmUrl) == 48, "KAVU_ALARM_HEADER.pAlarmUrl");
MIRP_AMS_STATIC_ASSERT(offsetof(KAVU_ALARM_HEADER, dwUrlLen) == 56, "KAVU_ALARM_HEADER.dwUrlLen");

MIRP_AMS_STATIC_ASSERT(sizeof(WOBRI_PICTURE) == 272, "WOBRI_PICTURE");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_PICTURE, szPictureName) == 8, "WOBRI_PICTURE.szPictureName");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_PICTURE, pPictureData) == 264, "WOBRI_PICTURE.pPictureData");

MIRP_AMS_STATIC_ASSERT(sizeof(WOBRI_ALARM_INFO) == 56, "WOBRI_ALARM_INFO");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_ALARM_INFO, dwAlarmDataLen) == 8, "WOBRI_ALARM_INFO.dwAlarmDataLen");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_ALARM_INFO, byDataType) == 12, "WOBRI_ALARM_INFO.byDataType");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_ALARM_INFO, byPicturesNumber) == 13, "WOBRI_ALARM_INFO.byPicturesNumber");
MIRP_AMS_STATIC_ASSERT(offsetof(WOBRI_ALARM_INFO, pStruPicture) == 16, "WOBRI_ALARM_INFO.pStruPicture");

MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_AMS_ALARM_MSG) == 912, "MIRP_AMS_ALARM_MSG");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, byDataType) == 1, "MIRP_AMS_ALARM_MSG.byDataType");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, DeviceID) == 4, "MIRP_AMS_ALARM_MSG.DeviceID");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, szTopic) == 260, "MIRP_AMS_ALARM_MSG.szTopic");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, dwAlarmInfoLen) == 772, "MIRP_AMS_ALARM_MSG.dwAlarmInfoLen");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, pAlarmInfo) == 776, "MIRP_AMS_ALARM_MSG.pAlarmInfo");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_ALARM_MSG, byRes) == 784, "MIRP_AMS_ALARM_MSG.byRes");

MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_AMS_LISTEN_PARAM) == 192, "MIRP_AMS_LISTEN_PARAM");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_LISTEN_PARAM, wPort) == 128, "MIRP_AMS_LISTEN_PARAM.wPort");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_LISTEN_PARAM, fnMsgCb) == 136, "MIRP_AMS_LISTEN_PARAM.fnMsgCb");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_LISTEN_PARAM, pUserData) == 144, "MIRP_AMS_LISTEN_PARAM.pUserData");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_LISTEN_PARAM, dwTimeOut) == 152, "MIRP_AMS_LISTEN_PARAM.dwTimeOut");

MIRP_AMS_STATIC_ASSERT(sizeof(NET_DALARM_LISTEN_PARAM) == 192, "NET_DALARM_LISTEN_PARAM");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, wPort) == 128, "NET_DALARM_LISTEN_PARAM.wPort");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, fnMsgCb) == 136, "NET_DALARM_LISTEN_PARAM.fnMsgCb");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, pUserData) == 144, "NET_DALARM_LISTEN_PARAM.pUserData");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, byProtocolType) == 152,
                       "NET_DALARM_LISTEN_PARAM.byProtocolType");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, byUseThreadPool) == 154,
                       "NET_DALARM_LISTEN_PARAM.byUseThreadPool");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, dwTimeOutBase) == 156,
                       "NET_DALARM_LISTEN_PARAM.dwTimeOutBase");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_LISTEN_PARAM, dwTimeOutCount) == 160,
                       "NET_DALARM_LISTEN_PARAM.dwTimeOutCount");

MIRP_AMS_STATIC_ASSERT(sizeof(AMS_LISTEN_PARAM) == 192, "AMS_LISTEN_PARAM");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_LISTEN_PARAM, wPort) == 128, "AMS_LISTEN_PARAM.wPort");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_LISTEN_PARAM, fnMsgCb) == 136, "AMS_LISTEN_PARAM.fnMsgCb");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_LISTEN_PARAM, pUserData) == 144, "AMS_LISTEN_PARAM.pUserData");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_LISTEN_PARAM, dwTimeOut) == 152, "AMS_LISTEN_PARAM.dwTimeOut");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_LISTEN_PARAM, fnKAVUMsgCb) == 160, "AMS_LISTEN_PARAM.fnKAVUMsgCb");

MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_AMS_DEVICE_KEY) == 480, "MIRP_AMS_DEVICE_KEY");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_DEVICE_KEY, bySessionKey) == 256, "MIRP_AMS_DEVICE_KEY.bySessionKey");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_DEVICE_KEY, byIV) == 320, "MIRP_AMS_DEVICE_KEY.byIV");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_AMS_DEVICE_KEY, byKeyType) == 352, "MIRP_AMS_DEVICE_KEY.byKeyType");

MIRP_AMS_STATIC_ASSERT(sizeof(NET_DALARM_DEVICE_KEY) == 400, "NET_DALARM_DEVICE_KEY");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_DEVICE_KEY, bySessionKey) == 256, "NET_DALARM_DEVICE_KEY.bySessionKey");

MIRP_AMS_STATIC_ASSERT(sizeof(AMS_ABILITY_CFG) == 256, "AMS_ABILITY_CFG");
MIRP_AMS_STATIC_ASSERT(sizeof(AMS_THREAD_CFG) == 128, "AMS_THREAD_CFG");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_THREAD_CFG, dwAlarmThreadCount) == 20, "AMS_THREAD_CFG.dwAlarmThreadCount");
MIRP_AMS_STATIC_ASSERT(offsetof(AMS_THREAD_CFG, dwOffThreadCount) == 24, "AMS_THREAD_CFG.dwOffThreadCount");
MIRP_AMS_STATIC_ASSERT(sizeof(AMS_MEMPOOL_CFG) == 260, "AMS_MEMPOOL_CFG");

MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_AMS_LOG_INFO) == 136, "MIRP_AMS_LOG_INFO");
MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_CMS_LOG_CALLBACK_CFG) == 128, "MIRP_CMS_LOG_CALLBACK_CFG");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_CMS_LOG_CALLBACK_CFG, pUserData) == 8, "MIRP_CMS_LOG_CALLBACK_CFG.pUserData");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_CMS_LOG_CALLBACK_CFG, byLogCallbackLevel) == 16,
                       "MIRP_CMS_LOG_CALLBACK_CFG.byLogCallbackLevel");
MIRP_AMS_STATIC_ASSERT(offsetof(MIRP_CMS_LOG_CALLBACK_CFG, wMaxLogFileReserved) == 20,
                       "MIRP_CMS_LOG_CALLBACK_CFG.wMaxLogFileReserved");
MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_CMS_PERFORMANCE_MONITOR_CFG) == 64, "MIRP_CMS_PERFORMANCE_MONITOR_CFG");
MIRP_AMS_STATIC_ASSERT(sizeof(MIRP_AMS_GENERAL_CFG) == 64, "MIRP_AMS_GENERAL_CFG");
MIRP_AMS_STATIC_ASSERT(sizeof(NET_DALARM_ACCESS_SECURITY_CFG) == NET_DALARM_ACCESS_SECURITY_SIZE,
                       "NET_DALARM_ACCESS_SECURITY_CFG");
MIRP_AMS_STATIC_ASSERT(offsetof(NET_DALARM_ACCESS_SECURITY_CFG, byAccessSecurity) == 4,
                       "NET_DALARM_ACCESS_SECURITY_CFG.byAccessSecurity");
MIRP_AMS_STATIC_ASSERT(sizeof(NET_DALARM_LOCAL_GENERAL_CFG) == 64, "NET_DALARM_LOCAL_GENERAL_CFG");

#endif /* MIRP_AMS_API_H */

// Configuration of the core: the records of the initial and local configuration,
// their type numbers, the defaults and the parameter table of the global memory pools.
#ifndef CORE_CONFIG_H
#define CORE_CONFIG_H

#include "QMT.h"
#include "kavrin/ObjectBase.h"  // CORE_MEMPOOL_PARAM

// ---- initial configuration (CoreBase_SetSDKInitCfg; before the first Init only) ----
#define ENUM_COREBASE_INIT_CFG_ABILITY 1
#define ENUM_COREBASE_INIT_CFG_MEMPOOL 2
#define ENUM_COREBASE_INIT_CFG_THREADPOOL 3

// Thread-pool kinds of the thread-pool table.
#define ENUM_COREBASE_THREADPOOL_DEFAULT 0
#define ENUM_COREBASE_THREADPOOL_MSGCB 1
#define ENUM_COREBASE_THREADPOOL_UNUSED 2
#define ENUM_COREBASE_THREADPOOL_SERVERLINK 3
#define ENUM_COREBASE_THREADPOOL_TIMERPROXY 4
#define ENUM_COREBASE_THREADPOOL_ASYNCIO 5
#define COREBASE_THREADPOOL_KIND_COUNT 6

// ---- local configuration (CoreBase_SetSDKLocalCfg / CoreBase_GetSDKLocalCfg) ----
#define ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE 0
#define ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE 1
#define ENUM_COREBASE_LOCAL_CFG_RESERVED_8 8
#define ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT 13
#define ENUM_COREBASE_LOCAL_CFG_PROXY 14
#define ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK 15
#define ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY 20
#define ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX 21
#define ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH 22

// ---- defaults ----
#define COREBASE_DEFAULT_MAX_MQTT_CONNECTION 40960
#define COREBASE_DEFAULT_CONNECT_TIMEOUT 3500
#define COREBASE_DEFAULT_CONNECT_TIMEOUT_SECOND 3
#define COREBASE_MIN_CONNECT_TIMEOUT 300
#define COREBASE_MAX_CONNECT_TIMEOUT 75000
#define COREBASE_DEFAULT_RECV_TIMEOUT 5000
#define COREBASE_MIN_RECV_TIMEOUT 1000
#define COREBASE_PROXY_COUNT 32

// Error codes of the whole system (the last-error values).
#define CORE_ERR_SUCCESS 0
#define CORE_ERR_NOINIT 3
#define CORE_ERR_CONNECT 7
#define CORE_ERR_SEND 8
#define CORE_ERR_RECV 9
#define CORE_ERR_DATA 11
#define CORE_ERR_ORDER 12
#define CORE_ERR_PARAM 17
#define CORE_ERR_RESOURCE 41
#define CORE_ERR_BUFFER_SMALL 43
#define CORE_ERR_TABLE_FULL 46
#define CORE_ERR_NO_LOCAL_ADDR 53
#define CORE_ERR_LOG_SWITCH_FILE 103
#define CORE_ERR_ZLIB_NOT_LOADED 161
#define CORE_ERR_FUNCTION_INVALID 186

// ---- records ----

// Type 1: the fields below are read, the rest is ignored.
typedef struct CORE_ABILITY_CFG {
    DWORD dwMaxMqttConnection;  // 0 means 40960
    DWORD dwMqttFrameBudgetMB;  // MiB held by incomplete MQTT frames of all connections; 0 means 256
    DWORD dwMqttFrameTimeOut;   // ms a begun MQTT frame may take; 0 means the listener's time-out
    DWORD dwMqttOutputCapKB;    // KiB an MQTT device may leave unread before it is closed; 0 means 1024
    BYTE byRes[240];
} CORE_ABILITY_CFG;

// Type 2: the rest is stored unchanged.
typedef struct CORE_MEMPOOL_CFG {
    DWORD bNoMemPool;  // 1 switches the memory pools off
    BYTE byRes[256];
} CORE_MEMPOOL_CFG;

// Type 3: a zero count keeps the kind's maximum.
typedef struct CORE_THREADPOOL_CFG {
    DWORD dwDefaultCount;
    DWORD dwMsgCBCount;
    DWORD dwServerLinkCount;
    DWORD dwTimerProxyCount;
    DWORD dwAsyncIOCount;
} CORE_THREADPOOL_CFG;

// One entry of the thread-pool table.
typedef struct CORE_THREADPOOL_PARAM {
    DWORD dwStackSize;
    DWORD dwReserved;
    DWORD dwMaxCount;
} CORE_THREADPOOL_PARAM;

// Types 0 and 1: a local port range; 0/0 switches it off.
typedef struct CORE_PORT_RANGE {
    WORD wMinPort;
    WORD wMaxPort;
} CORE_PORT_RANGE;

// Type 13: the host's character-conversion function (input, length, input encoding,
// output, output size, output encoding); negative on failure.
typedef int32_t (*CORE_CHAR_CONVERT_FN)(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                                        DWORD dwOutputSize, DWORD dwOutEncodeType);
typedef struct CORE_CHAR_CONVERT_CFG {
    CORE_CHAR_CONVERT_FN fnConvert;
} CORE_CHAR_CONVERT_CFG;

// Type 14: one SOCKS5 proxy; the SOCKS5 link reads the address text and the port.
typedef struct CORE_PROXY_PARAM {
    char szProxyIP[130];
    WORD wProxyPort;  // host order
    BYTE byRes[64];
} CORE_PROXY_PARAM;

typedef struct CORE_PROXY_TABLE {
    CORE_PROXY_PARAM struProxy[COREBASE_PROXY_COUNT];
} CORE_PROXY_TABLE;

// Type 15: the host's log callback (called with the 136-byte log record and the user pointer).
typedef void (*CORE_LOG_CALLBACK_FN)(void* pLogRecord, void* pUserData);
typedef struct CORE_LOG_CALLBACK_CFG {
    WORD wMaxLogFileReserved;  // 0 means 10
    BYTE byLogCallbackLevel;   // 0 to 3
    BYTE byRes1[5];
    CORE_LOG_CALLBACK_FN fnLogCallBack;
    void* pUserData;
    BYTE byRes[232];
} CORE_LOG_CALLBACK_CFG;

// Type 20: SSL verification settings, read by the SSL layer under the OpenSSL lock.
// A certificate time in UTC: year (four digits), month 1-12, day 1-31, hour, minute, second.
typedef struct CORE_SSL_CERT_TIME {
    DWORD dwYear;
    DWORD dwMonth;
    DWORD dwDay;
    DWORD dwHour;
    DWORD dwMinute;
    DWORD dwSecond;
} CORE_SSL_CERT_TIME;
// What the host's verification callback learns of one certificate of the peer's chain.
// The names are the one-line form, zero-terminated only when shorter than 64 bytes.
typedef struct CORE_SSL_CERT_INFO {
    DWORD dwRes;
    char szIssuer[64];
    char szSubject[64];
    CORE_SSL_CERT_TIME struNotBefore;
    CORE_SSL_CERT_TIME struNotAfter;
    BYTE byRes[1024];
} CORE_SSL_CERT_INFO;
static_assert(sizeof(CORE_SSL_CERT_INFO) == 1204, "certificate record");
typedef int32_t (*CORE_SSL_VERIFY_FN)(int32_t iVerdict, struct CORE_SSL_CERT_INFO* pCertInfo, void* pUserData);
typedef struct CORE_SSL_VERIFY_CFG {
    char szCADir[256];
    CORE_SSL_VERIFY_FN fnVerifyCallBack;
    void* pUserData;
    BYTE byRes[64];
} CORE_SSL_VERIFY_CFG;

static_assert(sizeof(CORE_ABILITY_CFG) == 256, "ability record");
static_assert(offsetof(CORE_ABILITY_CFG, dwMqttFrameTimeOut) == 8, "ability record");
static_assert(offsetof(CORE_ABILITY_CFG, dwMqttOutputCapKB) == 12, "ability record");
static_assert(sizeof(CORE_MEMPOOL_CFG) == 260, "memory-pool record");
static_assert(sizeof(CORE_THREADPOOL_CFG) == 20, "thread-pool record");
static_assert(sizeof(CORE_THREADPOOL_PARAM) == 12, "thread-pool entry");
static_assert(sizeof(CORE_PORT_RANGE) == 4, "port range");
static_assert(sizeof(CORE_PROXY_PARAM) == 196, "proxy entry");
static_assert(sizeof(CORE_PROXY_TABLE) == 196 * 32, "proxy table");
static_assert(sizeof(CORE_LOG_CALLBACK_CFG) == 256, "log-callback record");
static_assert(sizeof(CORE_SSL_VERIFY_CFG) == 336, "SSL verification record");

// ---- global memory pools ----
// Kinds of the pool parameter table (27 entries; 5, 7, 8, 9 are unused).
#define COREBASE_MEMPOOL_MEMBER_PRIVATE 0  // private parts of members and signals
#define COREBASE_MEMPOOL_PRIVATE_128 1     // private parts of thread controls, cycle buffers
#define COREBASE_MEMPOOL_KIND_2 2
#define COREBASE_MEMPOOL_XML 3
#define COREBASE_MEMPOOL_LINK 4
#define COREBASE_MEMPOOL_OBJECT_PRIVATE 6     // allocation records of pooled objects
#define COREBASE_MEMPOOL_SIZE_CLASS_FIRST 10  // 32 bytes
#define COREBASE_MEMPOOL_SIZE_CLASS_LAST 26   // 2 MiB
#define COREBASE_MEMPOOL_KIND_COUNT 27
#define COREBASE_MEMPOOL_DEFAULT_MAX_ALLOC 0x28000

// The default parameter record of one pool kind (all zero for unused kinds).
CORE_MEMPOOL_PARAM Core_DefaultMemPoolParam(DWORD dwKind);

// Default maximum of the asynchronous-IO workers: the larger of 64 and 2 x processors + 2.
DWORD Core_DefaultAsyncIOThreads();

// The default thread-pool entry of one kind.
CORE_THREADPOOL_PARAM Core_DefaultThreadPoolParam(DWORD dwKind);

// The TLS cipher list of the TLS and DTLS contexts.
extern const char* const g_szCoreCipherList;

#endif

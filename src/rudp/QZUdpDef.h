// Records and constants of the reliable-UDP transport: what crosses its border
// (create condition, peer address, receive record, stream adjustment) and the
// sizes both protocols share.
#ifndef RUDP_QZUDP_DEF_H
#define RUDP_QZUDP_DEF_H

#include <stddef.h>
#include <stdint.h>

#include "QMT.h"

// The QZ handle table: handles 0 .. QZUDP_MAX_HANDLES - 1.
#define QZUDP_MAX_HANDLES 20480

// Protocol kinds (enumType) and modes (enumMode).
#define ENUM_QZUDP_TYPE_RUDP 0
#define ENUM_QZUDP_TYPE_STREAM 1
#define ENUM_QZUDP_MODE_SERVER 0
#define ENUM_QZUDP_MODE_CLIENT 1

// Receive record kinds.
#define ENUM_QZUDP_DATA_RAW 0
#define ENUM_QZUDP_DATA_LINK 1
#define ENUM_R_LINK_STATUS_FIRST 0
#define ENUM_R_LINK_STATUS_DATA 1
#define ENUM_R_LINK_STATUS_STOP 2

// Last-error codes of this subsystem beyond the common ones.
#define QZUDP_ERR_CONNECT 7
#define QZUDP_ERR_SEND 8
#define QZUDP_ERR_RECV 9
#define QZUDP_ERR_ORDER 12
#define QZUDP_ERR_PARAM 17
#define QZUDP_ERR_RESOURCE 41
#define QZUDP_ERR_BIND 72
#define QZUDP_ERR_LISTEN 75

// Queue results (never a last-error code).
#define QZUDP_ALLOC_FAILED 10004
#define QZUDP_INVALID_PARAM 10005
#define QZUDP_NOENOUGH_BUF 10009

typedef struct QZUDP_CREATE_COND {
    DWORD iAf;       // 2 IPv4, 23 IPv6
    DWORD enumType;  // ENUM_QZUDP_TYPE_*
    DWORD enumMode;  // ENUM_QZUDP_MODE_*
    BYTE byRes[256];
} QZUDP_CREATE_COND;
static_assert(sizeof(QZUDP_CREATE_COND) == 268, "QZUDP_CREATE_COND is 268 bytes");

// The create condition as the table passes it to its factory and to Start.
typedef struct QZUDP_CREATE_COND_INTER {
    QZUDP_CREATE_COND struCond;
    DWORD bFatherLink;  // 1: the object owns a socket; 0: a child made by its father
} QZUDP_CREATE_COND_INTER;
static_assert(sizeof(QZUDP_CREATE_COND_INTER) == 272, "QZUDP_CREATE_COND_INTER is 272 bytes");

typedef struct QZUDP_ADDR {
    char szIP[128];  // a text with ':' is IPv6
    WORD wPort;      // host order
} QZUDP_ADDR;
static_assert(sizeof(QZUDP_ADDR) == 130, "QZUDP_ADDR is 130 bytes");

typedef struct QZUDP_RECV_DATA {
    DWORD dwMsgType;     // ENUM_R_LINK_STATUS_* with enumDataType 1, else 0
    DWORD enumDataType;  // ENUM_QZUDP_DATA_*
    LONG iQZUDPHandle;   // -1 with enumDataType 0
    char szIP[128];
    WORD wPort;  // host order
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes[68];
} QZUDP_RECV_DATA;
static_assert(sizeof(QZUDP_RECV_DATA) == 224, "QZUDP_RECV_DATA is 224 bytes");
static_assert(offsetof(QZUDP_RECV_DATA, pData) == 144, "QZUDP_RECV_DATA::pData at 144");

typedef struct QZUDP_STREAM_ADJUST_PARAM {
    DWORD dwSendWndMax;
    DWORD dwOneSendWnd;
    DWORD dwResendCountMax;
    DWORD dwMaxGoBackTime;
} QZUDP_STREAM_ADJUST_PARAM;
static_assert(sizeof(QZUDP_STREAM_ADJUST_PARAM) == 16, "QZUDP_STREAM_ADJUST_PARAM is 16 bytes");

// The receive callback of both protocols; its result is not used.
typedef void (*QZUDP_RECV_CALLBACK)(void* pUser, QZUDP_RECV_DATA* pStruData);

#endif

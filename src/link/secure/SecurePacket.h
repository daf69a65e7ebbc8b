// Byte layouts of the encrypted link sessions: the "QJSC" hello and its answer,
// the "QJBD" command head, the command record put ahead of delivered content,
// and the records exchanged with the owner.
#ifndef LINK_SECURE_PACKET_H
#define LINK_SECURE_PACKET_H

#include <cstddef>
#include <cstdint>

#include "QMT.h"
#include "rudp/QZUdpDef.h"

namespace Kavrin {

#define SECURE_HELLO_MAGIC "QJSC"
#define SECURE_CMD_MAGIC "QJBD"
#define SECURE_HELLO_HEAD_LEN 36
#define SECURE_CMD_HEAD_LEN 52
#define SECURE_CMD_RECORD_LEN 280
#define SECURE_MAX_KEY_LEN 128
#define SECURE_LINK_KEY_LEN 16
#define SECURE_TOKEN_LEN 16
#define SECURE_RECV_BUF_LEN 8192
#define SECURE_CMD_HEARTBEAT 0x1001
#define SECURE_STATUS_KEY_ACCEPTED 200
#define SECURE_STATUS_OTHER 100
#define SECURE_CMD_SETINFO_USE_TOKEN 1

// Hello results.
#define SECURE_HELLO_OK 1
#define SECURE_HELLO_REFUSED 14
#define SECURE_HELLO_SUITE1_BAD 10000
#define SECURE_HELLO_SUITE2_BAD 10001
#define SECURE_HELLO_SUITE3_BAD 10002

// InputData results.
enum {
    ENUM_PROCDATA_OK = 0,
    ENUM_PROCDATA_DESTROY_SESSION = 1,
    ENUM_PROCDATA_PARAM_ERROR = 2,
    ENUM_PROCDATA_ALIVE = 3,
};

#pragma pack(push, 1)
// Wire image of the hello head; multi-byte fields big-endian.
struct SECURE_HELLO_HEAD {
    char szMagic[4];
    BYTE byHeadLen[2];
    BYTE byRes1;
    BYTE byPackageType;
    BYTE bySuiteWord[3][4];  // big-endian from devices, little-endian in answers
    BYTE byStatus[4];
    BYTE byRes2[12];
};
static_assert(sizeof(SECURE_HELLO_HEAD) == SECURE_HELLO_HEAD_LEN, "hello head");
static_assert(offsetof(SECURE_HELLO_HEAD, byStatus) == 20, "hello status");

// Wire image of the command head; multi-byte fields big-endian.
struct SECURE_CMD_HEAD {
    char szMagic[4];
    BYTE byLength[4];
    BYTE byContentLen[4];
    BYTE byCmdHeadLen;
    BYTE byRecordType;  // the server writes 4
    BYTE byRecordFlag;
    BYTE byRecordValue;
    BYTE bySequence[4];
    BYTE byRes1[4];
    BYTE byCommand[4];
    BYTE byRecordValue32[4];
    BYTE byDeviceToken[SECURE_TOKEN_LEN];
    BYTE byRes2[4];
};
static_assert(sizeof(SECURE_CMD_HEAD) == SECURE_CMD_HEAD_LEN, "command head");
static_assert(offsetof(SECURE_CMD_HEAD, byDeviceToken) == 32, "command token");

// The record ahead of a command's content; numbers in host order.
struct SECURE_CMD_RECORD {
    char szMagic[4];
    uint32_t dwCommand;
    uint32_t dwSequence;
    uint32_t dwRecordValue;
    uint32_t dwRes;
    BYTE byRecordValue;
    BYTE byDeviceToken[12];
    BYTE byRes[244];
    BYTE byRecordType;
    BYTE byRes2[2];
};
static_assert(sizeof(SECURE_CMD_RECORD) == SECURE_CMD_RECORD_LEN, "command record");
static_assert(offsetof(SECURE_CMD_RECORD, byRecordType) == 277, "record type byte");
#pragma pack(pop)

// Head fields in host order.
struct SECURE_CMD_HEAD_INFO {
    DWORD dwLength;
    DWORD dwContentLen;
    BYTE byCmdHeadLen;
    BYTE byRecordType;
    BYTE byRecordFlag;
    BYTE byRecordValue;
    DWORD dwSequence;
    DWORD dwCommand;
    DWORD dwRecordValue;
    BYTE byDeviceToken[SECURE_TOKEN_LEN];
};

typedef struct tagSECURE_RECV_DATA {
    BYTE* pData;
    uint32_t dwDataLen;
    char szAddr[128];
    uint16_t wPort;
    uint32_t dwDestroySession;
    char szDeviceToken[256];
    uint32_t dwStatus;
} SECURE_RECV_DATA, *LPSECURE_RECV_DATA;
static_assert(sizeof(SECURE_RECV_DATA) == 408, "receive record");

typedef struct tagSECURE_SEND_DATA {
    QZUDP_ADDR* pstSockAddr;
    int32_t iSessionID;
    uint32_t dwTransParam;
    uint32_t dwCommand;
    uint32_t dwSequence;
    uint32_t dwRecordValue;
    uint8_t byRecordFlag;
    uint8_t byRecordValue;
    uint8_t byNaked;
    BYTE* pData;
    uint32_t dwDataLen;
} SECURE_SEND_DATA, *LPSECURE_SEND_DATA;
static_assert(sizeof(SECURE_SEND_DATA) == 48, "send record");

typedef void (*fnServRecvDataCB)(uint32_t iSecureHandle, SECURE_RECV_DATA* pRecvData, void* pUserData);

inline DWORD SecureGetBE32(const BYTE* p)
{
    return ((DWORD)p[0] << 24) | ((DWORD)p[1] << 16) | ((DWORD)p[2] << 8) | (DWORD)p[3];
}
inline WORD SecureGetBE16(const BYTE* p) { return (WORD)(((WORD)p[0] << 8) | p[1]); }
inline void SecurePutBE32(BYTE* p, DWORD v)
{
    p[0] = (BYTE)(v >> 24);
    p[1] = (BYTE)(v >> 16);
    p[2] = (BYTE)(v >> 8);
    p[3] = (BYTE)v;
}
inline void SecurePutBE16(BYTE* p, WORD v)
{
    p[0] = (BYTE)(v >> 8);
    p[1] = (BYTE)v;
}
inline void SecurePutLE32(BYTE* p, DWORD v)
{
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
    p[2] = (BYTE)(v >> 16);
    p[3] = (BYTE)(v >> 24);
}
// Whole 16-byte blocks holding n bytes of content on the wire: a full block of
// zeros is added when n is already a multiple of 16; nothing for an empty content.
inline DWORD SecurePaddedLen(DWORD n) { return n == 0 ? 0 : (n / 16 + 1) * 16; }
inline DWORD SecureRoundUp16(DWORD n) { return (n + 15) / 16 * 16; }

}  // namespace Kavrin

#endif

// The link flat interface: the one factory of links and the plain functions that drive
// them. The functions take the link object itself and take no lock; a link has one owner.
#ifndef LINK_INTERFACE_H
#define LINK_INTERFACE_H

#include <cstddef>

#include "QMT.h"
#include "link/stream/LinkBase.h"

// Link types (enumLinkType).
#define LINK_TYPE_TCP 0
#define LINK_TYPE_UDP 1
#define LINK_TYPE_MCAST 2
#define LINK_TYPE_TCP_SOCKS5 14
#define LINK_TYPE_TCP_SOCKS5_SERVER 16
#define LINK_TYPE_TCP_SSL 19
#define LINK_TYPE_TCP_TLS 20
#define LINK_TYPE_TCP_SSL_GM 32

// Server mode 1 as callers name it.
#define ENUM_SERVER_TCP LINK_SERVER_MODE_ACCEPTED

// The link condition callers fill. Its first 64 bytes are the head Link_CreateLink takes.
typedef struct LINK_COND {
    const char* pServerIP;   // client modes and server mode 2
    const char* pSecondIP;   // multicast group address
    WORD wServerPort;        // host order
    WORD wSecondPort;        // multicast group port
    DWORD enumLinkType;      // LINK_TYPE_*
    DWORD dwConnectTimeout;  // ms; 0 the core's
    DWORD dwRecvTimeout;     // ms; 0 the core's
    DWORD dwSendTimeout;     // ms; 0 means 5000
    DWORD dwCommand;
    BYTE byRes1[3];
    BYTE byProxyID;      // SOCKS5 client links: index 0..31 of the core's proxy table
    DWORD dwServerMode;  // LINK_SERVER_MODE_*; anything else: client
    QMT_SOCKET sock;     // server modes
    DWORD dwUserID;      // not read by the factory
    BYTE byRes2[4];
    LINK_PROTOCOL_BLOCK struProtocol;
} LINK_COND;
#define LINK_COND_HEAD_LEN 64
static_assert(offsetof(LINK_COND, struProtocol) == LINK_COND_HEAD_LEN, "the head is 64 bytes");
static_assert(sizeof(LINK_COND) == 328, "LINK_COND is 328 bytes");

namespace Kavrin {
class CLinkBase;
}

// The factory: NULL on failure (41 for a refused type or a failed allocation; a failed
// start keeps the link's code). A wrapped socket is never closed by a failed creation.
Kavrin::CLinkBase* Link_CreateLinkEx(const LINK_COND* pCond, DWORD bUseMemPool, const char* pLocalIP);
// pHead: the first LINK_COND_HEAD_LEN bytes of a condition; the protocol block is empty.
Kavrin::CLinkBase* Link_CreateLink(const void* pHead, DWORD bUseMemPool, const char* pLocalIP);
void Link_DestroyLink(Kavrin::CLinkBase* pLink);
void Link_CloseLinkSocket(Kavrin::CLinkBase* pLink);
BOOL Link_ResetLink(Kavrin::CLinkBase* pLink);
int32_t Link_SendDataByLink(Kavrin::CLinkBase* pLink, const BYTE* pData, int32_t iLen, DWORD dwTimeout);
BOOL Link_RecvData(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce);
DWORD Link_GetLinkParam(Kavrin::CLinkBase* pLink, DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut,
                        DWORD dwOutLen);
QMT_SOCKET Link_GetSockByLink(Kavrin::CLinkBase* pLink);
BOOL Link_AdjustRecvTimeOut(Kavrin::CLinkBase* pLink, DWORD iRecvTimeOut);
BOOL Link_ChangeConnectTypeByLink(Kavrin::CLinkBase* pLink);
// The largest object size among the link classes: the unit of the core's link pool.
DWORD Link_GetMaxLinkSize();

#endif

// The protocol object of a long link: owns one link, a 32768-byte receive buffer (made
// by the first synchronous receive: a link served by asynchronous IO never needs it)
// and whether asynchronous IO is allowed for it; creates, closes and destroys the link
// through the Link_* functions and forwards queries to it.
#ifndef LINK_PROTOCOL_OBJECT_H
#define LINK_PROTOCOL_OBJECT_H

#include <atomic>
#include <cstddef>

#include "QMT.h"
#include "CoreUtils.h"
#include "link/stream/LinkBase.h"
#include "link/stream/LinkInterface.h"

#define PROTOCOL_RECV_BUF_SIZE 32768

// The short form of a link creation by address.
typedef struct PROTOCOL_LINK_PARAM_SHORT {
    DWORD dwConnectTimeout;  // the three time-outs go to the same fields of the LINK_COND
    DWORD dwRecvTimeout;
    DWORD dwSendTimeout;
    WORD wPort;
    BYTE byProxyID;  // SOCKS5 client links
    BYTE byRes;
    const char* pServerIP;
    DWORD dwLinkType;
    DWORD dwExtra;  // the LINK_COND's user identifier and the block's second u32
} PROTOCOL_LINK_PARAM_SHORT;
static_assert(sizeof(PROTOCOL_LINK_PARAM_SHORT) == 32, "PROTOCOL_LINK_PARAM short form is 32 bytes");

typedef struct PROTOCOL_LINK_PARAM {
    PROTOCOL_LINK_PARAM_SHORT struHead;
    LINK_PROTOCOL_BLOCK struProtocol;
} PROTOCOL_LINK_PARAM;
static_assert(sizeof(PROTOCOL_LINK_PARAM) == 296, "PROTOCOL_LINK_PARAM is 296 bytes");

// Creates a client link by address (memory pool on). NULL with last error 17 for a NULL
// record. Link types 11, 12, 14, 15 and 19 pass unchanged; every other becomes TCP.
Kavrin::CLinkBase* Interim_CreateLinkByIPEx(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM* pParam,
                                            DWORD dwCommand);

namespace Kavrin {

class CBaseProtocol {
public:
    CBaseProtocol();
    // Destroys a link still held.
    virtual ~CBaseProtocol();
    CBaseProtocol(const CBaseProtocol&) = delete;
    CBaseProtocol& operator=(const CBaseProtocol&) = delete;

    virtual BOOL IsUseAsync();
    virtual BOOL CreateLink(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM_SHORT* pShort, DWORD dwCommand);
    virtual BOOL CreateLink(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM_SHORT* pShort);
    virtual BOOL CreateLinkEx(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM* pParam, DWORD dwCommand);
    virtual BOOL CreateLinkEx(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM* pParam);
    virtual BOOL CloseLink();
    virtual BOOL DestroyLink();
    virtual CLinkBase* GetLink();
    virtual void SetLink(CLinkBase* pLink);
    virtual DWORD GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen);
    virtual BOOL CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn);
    virtual BOOL SetLinkForceClose();
    virtual void GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    virtual void GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    // One synchronous receive into the protocol's buffer; *pStatus the receive status
    // (10 when nothing arrived), *pLen the bytes.
    virtual BYTE* RecvData(DWORD* pLen, DWORD* pStatus, DWORD dwTimeout, DWORD dwFlag);

    BOOL CreatePushLink(QMT_SOCKET sock);
    BOOL CreateProxyLink(QMT_SOCKET sock);
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult);
    BOOL HasLink();
    BOOL GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo);
    BOOL GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort);
    BOOL ResetLink(const char* pName);
    void RestSocketByNoClose();
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout);
    void SetRecvTimeout(DWORD dwTime);

protected:
    unsigned Id() const { return P32(this); }
    BOOL CreateLinkBySocket(QMT_SOCKET sock, DWORD dwLinkType);
    void ClearReceived();

    std::atomic<CLinkBase*> m_pLink;
    std::atomic<BYTE*> m_pRecvBuf;  // PROTOCOL_RECV_BUF_SIZE bytes once made
    DWORD m_dwBufSize;
    DWORD m_dwRecvLen;
    DWORD m_bUseAsyn;
};

}  // namespace Kavrin

#endif

// The link base: one object around one socket. A client link creates its socket, picks
// its local port, connects (TCP), fixes its peer (UDP) or joins a group (multicast); a
// server-mode link wraps a socket that already exists. Links are made and destroyed only
// through the factory (LinkInterface.h).
//
// A link takes no lock for receiving: its owner serialises the calls (one receiver at a
// time, senders serialised by the owner). The only lock is the one that keeps an
// asynchronous send from being posted on a socket that closing hands back to the system.
#ifndef LINK_BASE_H
#define LINK_BASE_H

#include <atomic>
#include <cstddef>

#include "QMT.h"
#include "kavrin/ObjectBase.h"
#include "CoreUtils.h"
#include "link/stream/LinkAsyncIO.h"

// Address texts held by a link (terminator included).
#define LINK_ADDR_TEXT_LEN 48

// Transports (m_enumTransType).
#define LINK_TRANS_TCP 0
#define LINK_TRANS_UDP 1
#define LINK_TRANS_MCAST 2

// dwServerMode of the connect condition.
#define LINK_SERVER_MODE_ACCEPTED 1  // wrap an accepted socket, addresses read from it
#define LINK_SERVER_MODE_GIVEN 2     // wrap the socket with the condition's address

// Link kind of the protocol block that marks a session link (close wait, synchronous send).
#define LINK_KIND_SESSION 2

// GetLinkParam command answered by every link: the local port (u16).
#define LINK_PARAM_ASYNC_LOCAL_PORT 0x10200

#define LINK_DEFAULT_SEND_TIMEOUT 5000
// Bytes a closing session link reads while it waits for the peer.
#define LINK_CLOSE_WAIT_READ 4
// How long closing waits for a woken receive to leave the socket.
#define LINK_CLOSE_RECV_DRAIN_MS 2000

// Last-error codes of links.
// SendOrQueue: the connection's queue of unsent bytes would pass its cap.
#define LINK_SEND_OVER_CAP (-2)
#define LINK_ERR_CONNECT 7
#define LINK_ERR_SEND 8
#define LINK_ERR_RECV 9
#define LINK_ERR_RECV_TIMEOUT 10
#define LINK_ERR_ORDER 12
#define LINK_ERR_PARAM 17
#define LINK_ERR_RESOURCE 41
#define LINK_ERR_CREATE_SOCKET 44
#define LINK_ERR_JOIN_GROUP 70
#define LINK_ERR_BIND 72
#define LINK_ERR_PEER_CLOSED 73
#define LINK_ERR_NO_PORT 104
#define LINK_ERR_MULTI_LIST_FULL 187

// Receive statuses of the receive loop.
#define LINK_RECV_OK 0
#define LINK_RECV_ERROR 9
#define LINK_RECV_TIMEOUT 10
#define LINK_RECV_CLOSED 73

// Options a link is started with (264 bytes, natural alignment). The TLS fields are read
// only by TLS links.
typedef struct LINK_PROTOCOL_BLOCK {
    BYTE byLinkKind;  // LINK_KIND_SESSION: close wait and synchronous send apply
    BYTE byShutdown;  // 1: shut both directions down before closing
    BYTE byRes1[2];
    DWORD dwUserID;       // printed as UserID; identifies an asynchronous connect
    BYTE bySyncSend;      // 1 (session links): send on the socket even under asynchronous IO
    BYTE byVerifyMode;    // TLS
    BYTE byCertFileType;  // TLS
    BYTE byKeyFileType;   // TLS
    DWORD dwCloseWait;    // ms a session link waits for the peer before closing; 0 none
    const BYTE* pALPN;    // TLS: protocol list in ALPN wire form
    DWORD dwALPNLen;      // TLS
    BYTE byRes2[4];
    const char* pCertFile;  // TLS
    const char* pKeyFile;   // TLS
    const char* pCAFile;    // TLS
    BYTE byMemBIO;          // TLS: 1 switch to memory BIOs after the handshake
    BYTE byRes3[3];
    DWORD dwSSLVersion;      // TLS
    BYTE byCmdMode;          // 1: asynchronous command mode
    char szServerName[199];  // TLS: host name for server name indication
} LINK_PROTOCOL_BLOCK;
static_assert(sizeof(LINK_PROTOCOL_BLOCK) == 264, "LINK_PROTOCOL_BLOCK is 264 bytes");
static_assert(offsetof(LINK_PROTOCOL_BLOCK, dwUserID) == 4, "user identifier is the second u32");
static_assert(offsetof(LINK_PROTOCOL_BLOCK, bySyncSend) == 8, "synchronous send is the third u32");
static_assert(offsetof(LINK_PROTOCOL_BLOCK, dwCloseWait) == 12, "close wait is the fourth u32");
static_assert(offsetof(LINK_PROTOCOL_BLOCK, byCmdMode) == 64, "command mode byte");

// The protocol block as a link keeps it: every field before the server name, laid out as
// in the block. The name, which only a TLS client has, is kept apart (the link pool's unit
// is the largest link's size, so every link would carry its 199 bytes).
typedef struct LINK_PROTOCOL_KEPT {
    BYTE byLinkKind;
    BYTE byShutdown;
    BYTE byRes1[2];
    DWORD dwUserID;
    BYTE bySyncSend;
    BYTE byVerifyMode;
    BYTE byCertFileType;
    BYTE byKeyFileType;
    DWORD dwCloseWait;
    const BYTE* pALPN;
    DWORD dwALPNLen;
    BYTE byRes2[4];
    const char* pCertFile;
    const char* pKeyFile;
    const char* pCAFile;
    BYTE byMemBIO;
    BYTE byRes3[3];
    DWORD dwSSLVersion;
    BYTE byCmdMode;
} LINK_PROTOCOL_KEPT;
#define LINK_PROTOCOL_KEPT_LEN offsetof(LINK_PROTOCOL_BLOCK, szServerName)
static_assert(offsetof(LINK_PROTOCOL_KEPT, byCmdMode) == offsetof(LINK_PROTOCOL_BLOCK, byCmdMode) &&
                  offsetof(LINK_PROTOCOL_KEPT, pCAFile) == offsetof(LINK_PROTOCOL_BLOCK, pCAFile) &&
                  offsetof(LINK_PROTOCOL_KEPT, dwSSLVersion) == offsetof(LINK_PROTOCOL_BLOCK, dwSSLVersion) &&
                  LINK_PROTOCOL_KEPT_LEN == offsetof(LINK_PROTOCOL_KEPT, byCmdMode) + 1,
              "the kept fields lie as in the protocol block");

// The condition CLinkBase::Start takes (built by the factory from a LINK_COND).
typedef struct LINK_CONNECT_COND {
    const char* pServerIP;  // client modes and server mode 2
    WORD wServerPort;       // host order
    BYTE byRes1[6];
    const char* pSecondIP;  // multicast group address
    WORD wSecondPort;       // multicast group port
    BYTE byRes2[6];
    const char* pLocalIP;    // optional; only logged (SOCKS5 links use it)
    DWORD dwConnectTimeout;  // ms
    DWORD dwRecvTimeout;     // ms
    DWORD dwSendTimeout;     // ms
    DWORD dwCommand;
    DWORD dwServerMode;  // LINK_SERVER_MODE_*; anything else: client
    BYTE byRes3[4];
    QMT_SOCKET sock;  // server modes
    LINK_PROTOCOL_BLOCK struProtocol;
} LINK_CONNECT_COND;
static_assert(sizeof(LINK_CONNECT_COND) == 336, "LINK_CONNECT_COND is 336 bytes");

// The answer of CLinkBase::GetIPAddrInfo.
typedef struct LINK_LOCAL_IP_INFO {
    BYTE byIPv6[16];
    BYTE byMac[6];
    BYTE byRes1[2];
    DWORD dwIPv4;  // host order
    BYTE byIPv6Flag;
    BYTE byRes2[3];
} LINK_LOCAL_IP_INFO;
static_assert(sizeof(LINK_LOCAL_IP_INFO) == 32, "LINK_LOCAL_IP_INFO is 32 bytes");

namespace Kavrin {

class CLinkBase : public CObjectBase {
public:
    CLinkBase();
    ~CLinkBase() override;
    CLinkBase(const CLinkBase&) = delete;
    CLinkBase& operator=(const CLinkBase&) = delete;

    // ---- virtual operations ----
    virtual BOOL Start(const LINK_CONNECT_COND* pCond);
    virtual BOOL Stop();
    // Bytes sent, -1 on failure. An asynchronous send works on a copy of the data, so the
    // caller's buffer is free again when the call returns.
    virtual int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout) = 0;
    // Receive with time-out (0: the link's, else the core's). A time-out is a success with
    // last error 10. In command mode the receive is only posted: the buffer must then stay
    // valid until the link is closed.
    virtual BOOL RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce);
    virtual int32_t RawRecv(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwSize);
    virtual BOOL CloseLink();
    virtual DWORD GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen);
    // With fnTarget the link receives without a buffer of its own (CLinkAsyncIO::Start).
    virtual BOOL StartRecv(LINK_ASYNC_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                           LINK_ASYNC_RECV_TARGET fnTarget = nullptr);
    virtual BOOL OpenLink() = 0;
    virtual BOOL DoConnect();
    virtual BOOL WaitPeerClose();
    virtual BOOL ChangeBIOMode();
    // The destination a client asked a SOCKS5 server link for (129-byte address); plain
    // links have none.
    virtual BOOL GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort);
    // One read through the link's TLS object (receive loop mode 1); pDrained in and out.
    // A link without a TLS object reads -1.
    virtual int32_t ReadThroughTLS(BYTE* pBuf, DWORD dwLen, DWORD* pDrained);

    // ---- the receive loop ----
    // Status 0 done, 9 error or no socket, 10 time-out, 73 closed by the peer. pLink NULL
    // reads the socket directly. The read set serves only pSock.
    static DWORD DoRecvForRealRecv(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwLen, DWORD* pRecvd, DWORD dwTimeout,
                                   QMT_FD_SET* pReadSet, QMT_TIMEVAL* pSelectTimeout, DWORD* pCloseFlag,
                                   CLinkBase* pLink, DWORD bOnce, DWORD dwMode, DWORD bSelect);
    DWORD DoRealRecvEx(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwLen, DWORD* pRecvd, DWORD dwTimeout, QMT_FD_SET* pReadSet,
                       QMT_TIMEVAL* pSelectTimeout, DWORD* pCloseFlag, CLinkBase* pLink, DWORD bOnce, DWORD dwMode,
                       DWORD bSelect);
    // Waits for readability; *pStatus 0 ready, 9 select error, 10 nothing arrived.
    static int32_t DoSelectWin(QMT_SOCKET* pSock, QMT_FD_SET* pReadSet, DWORD dwTimeout, QMT_TIMEVAL* pSelectTimeout,
                               DWORD* pStatus);
    static int32_t DoSelect(QMT_SOCKET* pSock, QMT_FD_SET* pReadSet, DWORD dwTimeout, QMT_TIMEVAL* pSelectTimeout,
                            DWORD* pStatus);
    // Waits for nothing: status -2, result -1.
    static int32_t DoSelectEx(QMT_SOCKET* pSock, QMT_FD_SET* pReadSet, DWORD dwTimeout, QMT_TIMEVAL* pSelectTimeout,
                              DWORD* pStatus);

    // ---- non-virtual operations ----
    QMT_SOCKET GetSocket() const { return m_socket.load(); }
    void SetRecvTimeout(DWORD dwTime);
    void SetSendTimeout(DWORD dwTime);
    BOOL SetLinkForceClose();
    void SetLinkIP(const char* pIP);
    BOOL SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult);
    BOOL ResetConnect();
    void RestSocketByNoClose();
    BOOL ResumeRecvThread();
    void GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    void GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    BOOL GetIPAddrInfo(LINK_LOCAL_IP_INFO* pInfo);
    BOOL GetIPv4Addr(DWORD* pIPv4);
    BOOL GetIPv6Addr(BYTE* pIPv6);
    BOOL GetMacAddr(BYTE* pMac);
    BOOL GetLocalSockAddr();
    BOOL GetServerIPBySocket(const LINK_CONNECT_COND* pCond);
    DWORD GetCommand() const { return m_dwCommand; }
    DWORD GetRecvTimeout() const { return m_dwRecvTimeout.load(); }
    DWORD GetUserID() const { return m_struProtocol.dwUserID; }
    BOOL IoCtlRecvLen(DWORD* pLen);

    DWORD GetTransType() const { return m_enumTransType; }
    WORD GetLocalPort() const { return m_wLocalPort; }
    BOOL IsBindSocket() const { return m_bBindSocket.load(); }
    BOOL IsMultiplexed() const { return m_bMultiplexed; }
    // Asynchronous sends not yet completed (their copies still held). For checks.
    static DWORD GetPendingOwnedSends();
    // Writes without waiting when the socket is bound to asynchronous IO: what the socket
    // takes now goes at once; the rest, and all while earlier bytes still wait, is queued
    // (counted in pAccount) and written as the socket becomes writable, in order. dwLen
    // when sent or queued, LINK_SEND_OVER_CAP when the queue would pass ullCap (the
    // connection must end: part of the data may have gone), -1 on failure. A link
    // without asynchronous IO sends as SendData does.
    int32_t SendOrQueue(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount, uint64_t ullCap);
    // Bytes that arrived while the socket held them back for a receive target that waits
    // for more, since the last look (CLinkAsyncIO::HeldBackArrivals).
    DWORD RecvHeldBackArrivals() { return m_LinkAsyncIO.HeldBackArrivals(); }

protected:
    BOOL SetServerIP(const char* pIP, const char* pSecondIP, WORD wPort, WORD wSecondPort);
    BOOL CreateSocket();
    BOOL ProcessLocalIPAndPort();
    BOOL BindSockToLocalAddr();
    BOOL HeartAsyncConnect();
    void Cleanup();
    void ReleaseLocalPort(BOOL bFromCleanup);
    // Posts an owned copy of the data on the socket bound to asynchronous IO.
    BOOL PostOwnedSend(const BYTE* pData, DWORD dwLen);
    // Posts a buffer of our own (CoreBase_NewArray); it is released in every case.
    BOOL PostOwnedBuffer(BYTE* pOwned, DWORD dwLen);
    // Stops the asynchronous part and closes what socket it left to us; the link is
    // no longer bound afterwards.
    void StopAsyncIO();
    // Before the zero-linger close: waits, within the send time-out, until what sends
    // accepted has left and been acknowledged, so that the reset drops nothing of it.
    void DrainSendQueue();
    // Opens or closes the link to owned sends (under their lock).
    void SetSendPostClosed(DWORD bClosed);
    DWORD EffectiveRecvTimeout(DWORD dwTimeout) const;
    // One receive on the link's socket as RecvData makes it: counted as in progress, the
    // status left as the thread's error code and returned; *pSock is the socket it used.
    DWORD RecvOnSocket(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwWait, DWORD bOnce,
                       DWORD dwMode, DWORD bSelect);
    unsigned Id() const { return P32(this); }
    // The server name of the protocol block ("" when none).
    const char* ServerName() const { return m_pServerName != nullptr ? m_pServerName : ""; }
    const char* LocalIPText() const { return m_pLocalIP != nullptr ? m_pLocalIP : ""; }
    // The group address text ("" when none).
    const char* GroupIP() const { return m_pGroupIP != nullptr ? m_pGroupIP : ""; }

    DWORD m_bIPv6;
    int32_t m_iAf;
    DWORD m_enumTransType;
    WORD m_wServerPort;
    WORD m_wLocalPort;
    std::atomic<QMT_SOCKET> m_socket;
    char m_szServerIP[LINK_ADDR_TEXT_LEN];
    // The local address text a client link was given (only logged; a block sized to it,
    // NULL when none was given).
    char* m_pLocalIP;
    // The group address text of a multicast link (a block sized to it; NULL for others).
    char* m_pGroupIP;
    WORD m_wGroupPort;
    WORD m_wAsyncLocalPort;
    DWORD m_dwConncetTimeout;
    std::atomic<DWORD> m_dwRecvTimeout;
    std::atomic<DWORD> m_dwSendTimeout;
    DWORD m_bCloseSocket;
    QMT_ADDR_T m_struLocalAddr;
    QMT_ADDR_T m_struServerAddr;
    DWORD m_dwCommand;
    CLinkAsyncIO m_LinkAsyncIO;
    std::atomic<BOOL> m_bBindSocket;
    DWORD m_bCmdMode;
    LINK_PROTOCOL_KEPT m_struProtocol;
    // The block's server name, NULL when it had none.
    char* m_pServerName;
    std::atomic<DWORD> m_bForceClose;
    DWORD m_bMultiplexed;
    // The local port came from a port ring (only such a port goes back to it).
    DWORD m_bPortFromRing;
    // WaitPeerClose took the socket back from asynchronous IO; closing must close it.
    DWORD m_bSocketTakenBack;
    // Synchronous receives under way; closing waits for them before it hands the
    // descriptor back to the system.
    std::atomic<int32_t> m_nRecvInProgress;
    // Guards posting of owned sends against closing.
    QMT_MUTEX_T m_csSendPost;
    BOOL m_bSendPostLock;
    DWORD m_bSendPostClosed;
};

}  // namespace Kavrin

#endif

// Server link of the packet-quality protocol type 25: the DTLS form of the UDP link,
// which terminates DTLS for up to 128 clients on one UDP port, each client's
// connection on a loopback route.
#ifndef LINK_SERVER_LINK_ZELK_DTLS_H
#define LINK_SERVER_LINK_ZELK_DTLS_H

#include "link/zelk/ServerLinkZELK.h"

#define ZELK_DTLS_MAX_PEERS 128
// A client's "address:port": the longest IPv6 text (45), the colon, five digits, the zero.
#define ZELK_DTLS_KEY_LEN (45 + 1 + 5 + 1)
#define ZELK_DTLS_POOL_THREADS 32
#define ZELK_DTLS_POOL_IDLE_MS 60000
#define ZELK_DTLS_COOKIE_SECRET_LEN 16
#define ZELK_DTLS_LISTEN_ADDR_LEN 128
// Datagrams one pass of the DTLS receive loop takes before it looks at the stop flag.
#define ZELK_DTLS_RECV_BURST 256

struct ssl_st;

namespace Kavrin {

class CServerRoute;
class CSSLTransInterface;

typedef struct DTLS_INFO {
    DWORD bUsed;
    // The client's "address:port" whole, set when the handshake succeeds and compared
    // whole: two long IPv6 keys with the same start never share an entry.
    char szAddr[ZELK_DTLS_KEY_LEN];
    struct ssl_st* pSSL;
    QMT_MUTEX_T mutex;  // held while the connection is used
    void* pRouteHold;   // keeps the route's sockets open while pSSL uses them
} DTLS_INFO;

// Work item of the DTLS link's pool.
typedef struct INTER_DTLS_LINK_MSG {
    void* pServer;
    QMT_ADDR_T struAddr;
    DWORD bDataMode;  // 0 handshake, 1 data
    DWORD dwRes;
    struct ssl_st* pSSL;   // handshake items: the new connection
    DTLS_INFO* pDtlsInfo;  // data items
    QMT_SOCKET sockOut;    // handshake items: the route-out socket
    void* pRouteHold;      // handshake items: keeps the route's sockets open
} INTER_DTLS_LINK_MSG;

class CServerLinkZELKDTLS : public CServerLinkZELK {
public:
    CServerLinkZELKDTLS();
    ~CServerLinkZELKDTLS() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL OpenLink() override;
    void RecvData() override { RecData(); }
    void RecData();
    // Every thread and connection ends; the public socket stays open.
    void PrepareDestroy() override { StopDTLSWork(); }

    // Drops one client: its route is given up, its connection freed.
    BOOL ExitRecvThread(const QMT_ADDR_T* pAddr);
    BOOL ExitPeer(const QMT_ADDR_T* pAddr) override { return ExitRecvThread(pAddr); }

    // Route callbacks (user: the link).
    static BOOL ServerDTLSCreate(void* pUser, QMT_SOCKET sockOut, const QMT_ADDR_T* pClient);
    static BOOL SendServerDTLSDataStatic(void* pUser, const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pClient);
    static BOOL PostDataToDTLSStatic(void* pUser, const QMT_ADDR_T* pClient);

    // Cookie callbacks of the shared context; the client's address is the
    // connection's extra data 0 during its handshake.
    static int GenerateCookie(struct ssl_st* pSSL, unsigned char* pCookie, unsigned int* pCookieLen);
    static int VerifyCookie(struct ssl_st* pSSL, const unsigned char* pCookie, unsigned int dwCookieLen);
    // HMAC-SHA1 under the process's secret of the port and address; FALSE when none.
    static BOOL MakeCookie(const QMT_ADDR_T* pAddr, BYTE* pCookie, DWORD* pLen);
    static BOOL CheckCookie(const QMT_ADDR_T* pAddr, const BYTE* pCookie, DWORD dwLen);

    DWORD GetRouteCount();
    DWORD GetConnectedCount();

    // An entry's key is kept and compared whole: FALSE (the entry unchanged) for a key
    // it cannot hold.
    static BOOL SetEntryKey(DTLS_INFO* pInfo, const char* pKey);
    static BOOL EntryHasKey(const DTLS_INFO* pInfo, const char* pKey);

private:
    BOOL CreateSSLCTX();
    BOOL CreateServerDTLSLocal(QMT_SOCKET sockOut, const QMT_ADDR_T* pClient);
    // TRUE lets the datagram into the client's route (made by a hello with our cookie);
    // a hello without one is answered here.
    BOOL PassCookieGate(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom);
    void FreeSSL(struct ssl_st* pSSL, BOOL bShutdown);
    // Frees a connection, then lets its route's sockets go.
    void FreeConnection(struct ssl_st* pSSL, void* pRouteHold, BOOL bShutdown);
    void ProcessHandshake(INTER_DTLS_LINK_MSG* pItem);
    void ProcessData(INTER_DTLS_LINK_MSG* pItem);
    // Reads what the entry's connection holds and hands it up; the caller holds the entry.
    void DrainEntry(DTLS_INFO* pInfo, const QMT_ADDR_T* pAddr, BYTE* pBuf) REQUIRES(pInfo->mutex);
    BOOL PostItem(INTER_DTLS_LINK_MSG* pItem);
    void FreeAllEntries();
    void StopDTLSWork();
    void DestroySSLTrans();

    DTLS_INFO* GetDtlsInfo(const char* pKey);
    DTLS_INFO* GetDtlsInfo(const QMT_ADDR_T* pAddr);
    DTLS_INFO* GetFreeDtlsInfo();

    static void DTLSThreadPoolProcess(void* pParam);

    std::atomic<QMT_THREADPOOLFLEX_HANDLE> m_hDTLSPool;
    DWORD m_bDtlsInfoLocks;
    CServerRoute* m_pServerRoute;
    std::atomic<DWORD> m_bStopDTLS;
    CSSLTransInterface* m_pSSLTrans;
    DWORD m_dwSSLVersion;
    QMT_ADDR_T m_struLocalAddr;
    // An entry's lock is taken before the map lock, never while holding it.
    DTLS_INFO m_arrDtlsInfo[ZELK_DTLS_MAX_PEERS] GUARDED_BY(m_csMapLock);
    QMT_MUTEX_T m_csMapLock;
    DWORD m_bMapLock;
    // Pool items not yet finished: Stop waits for them before it frees the connections.
    std::atomic<int32_t> m_nItems;
    // StopDTLSWork ran (the destruction's early step): the final stop, under the
    // member's write lock, takes no peer lock again.
    std::atomic<DWORD> m_bWorkStopped;
};

}  // namespace Kavrin

#endif

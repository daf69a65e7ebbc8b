// One end of a QZ stream. A link its user creates is a father: it owns the UDP
// socket and the receive thread that dispatches every datagram. A listening
// father makes one child per client (sharing its socket, holding the client's
// state and a stream receiver); a connecting father is itself the connection and
// holds the stream sender.
#ifndef RUDP_QZUDP_LINK_H
#define RUDP_QZUDP_LINK_H

#include <atomic>
#include <optional>

#include "QMT.h"
#include "rudp/QZStreamPacket.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpDef.h"

namespace Kavrin {

class CQZUDPStream;
class CQZClientStream;

#define QZLINK_MAX_CHILDREN 128
// Child slots one source IP may hold: one address cannot take the whole table.
#define QZLINK_MAX_CHILDREN_PER_IP 64
#define QZLINK_RECV_ROOM 65536
#define QZLINK_RECV_WAIT_MS 200
#define QZLINK_KEEPALIVE_PASS_MS 1000
#define QZLINK_CLIENT_HEART_MS 20000
#define QZLINK_CLIENT_DEAD_MS 40000
#define QZLINK_SERVER_DEAD_MS 90000
#define QZLINK_THREAD_STACK 131072
#define QZLINK_FIN_TRIES 5
#define QZLINK_FIN_PAUSE_MS 16

class CQZUDPLink : public CQZUdpBase {
public:
    CQZUDPLink();
    ~CQZUDPLink() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    BOOL Bind(const QZUDP_ADDR* pstSockAddr) override;
    BOOL ConnectRemote(const QZUDP_ADDR* pstSockAddr, DWORD nTimeOut) override;
    BOOL Listen(void* pUser, QZUDP_RECV_CALLBACK fnRecvCB) override;
    int32_t SendFin() override;
    int32_t SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pPeer, DWORD nTimeOut) override;
    BOOL SetSockBuffSize(int32_t iSndBuffSize, int32_t iRcvBuffSize) override;
    void SetAcceptIndex(DWORD dwHandle) override;
    int32_t GetFatherLink() override { return m_dwFatherLink.load(); }
    int32_t RecvFrom(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut) override;
    QMT_SOCKET GetSocket() override { return m_Socket; }
    BOOL SetDeleteHandle(DWORD dwHandle) override;
    BOOL PrepareDestroy() override;

    // What a father sets on a new child, and the stream controls of a client.
    void SetRecvDataCallback(QZUDP_RECV_CALLBACK fn, void* pUser);
    void SetFatherLink(int32_t iFather);
    void SetRemoteLink(DWORD dwRemoteLink);
    void SetRecognizeCode(DWORD dwCode);
    BOOL SetRemoteWndSize(DWORD dwWnd);
    void SetSocket(QMT_SOCKET s);
    void SetRemoteIP(const QZUDP_ADDR* pRemoteAddr);
    BOOL SetAjustParam(const QZUDP_STREAM_ADJUST_PARAM* pParam);
    BOOL SetBitrate(DWORD dwBitrate);
    void SetLinkStop();
    // Takes a child out of the children table (its entry, marked or not); TRUE
    // when it was there, so the count drops once per child.
    BOOL DeleteHandle(int32_t iHandle);
    static DWORD RecvDataCallback(const BYTE* pData, DWORD dwDataLen, DWORD dwMsgType, void* pParam);
    DWORD NotifyUser(const BYTE* pData, DWORD dwDataLen, DWORD dwMsgType);
    void Signal();
    int32_t CondTimeWait(DWORD dwMs);
    BOOL CheckQZStreamInit();
    BOOL CheckAddr(const QMT_ADDR_T* pAddr) const;
    BOOL CheckSameRemote(const BYTE* pData, DWORD dwDataLen);
    int32_t SendUpperData(const BYTE* pData, DWORD dwLen);
    // A socket of its own for a link that has its receiver: UDP of the family,
    // non-blocking, used for what the receiver sends. Refused while the receive
    // thread polls the present one.
    BOOL CreateSocket(int32_t iFamily);
    // The stored upper payload; 0 when none, or when it did not fit (then discarded).
    int32_t RecvFromUpperData(BYTE* pBuffer, DWORD dwSize, BOOL* pbDiscarded = nullptr);

    // One datagram as the receive thread hands it on (public for the fuzzer and tests).
    void ProcessData(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom);
    // One keep-alive pass as the receive thread runs it once a second.
    void CheckDoKeepLive();

    DWORD GetChildCount() const { return m_dwChildCount.load(); }
    // Keep-alive passes run so far (tests wait for one).
    DWORD GetKeepLivePasses() const { return m_dwKeepLivePasses.load(); }
    DWORD GetKeepLiveTick() const { return m_dwKeepLiveTick.load(); }
    int32_t GetChildAt(DWORD dwIndex) const;
    DWORD GetRecognizeCode() const { return m_dwRecognizeCode.load(); }
    DWORD GetMode() const { return m_enumMode; }
    BOOL IsLinkDead() const { return m_bLinkDead.load(); }
    CQZClientStream* GetClientStream() { return m_poQZClientStream; }
    CQZUDPStream* GetStream() { return m_poQZStream; }

private:
    static uint32_t RecvThreadProc(void* pParam);
    static int32_t SendAckFn(void* pUser, const BYTE* pData, DWORD dwDataLen);
    BOOL FartherStart(const QZUDP_CREATE_COND_INTER* pCond);
    BOOL NewQZStream();
    void ReleaseResource();
    void DestroyChildren();
    // Destroys a child this father made, which then no longer calls back into it.
    void DestroyDetached(int32_t iHandle);
    void RecvOnce(BYTE* pBuffer, DWORD dwSize);
    int32_t RecvData(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut);
    int32_t SendRaw(const BYTE* pData, DWORD dwLen);
    // One control datagram to the peer; a short send is logged under pszWhat, last error 8.
    int32_t SendControl(const BYTE* pData, DWORD dwLen, const char* pszWhat);
    // The link a packet names: this client, or one of this father's children whose
    // peer is the sender (returned with its read lock in *pGuard); NULL when none.
    CQZUDPLink* TargetLink(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom,
                           std::optional<CRWGuard>* pGuard);
    void ParseNewLink(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom);
    void ParseSynRet(const BYTE* pData, DWORD dwDataLen);
    void ParseAck(const BYTE* pData, DWORD dwDataLen);
    void ParseChildData(const BYTE* pData, DWORD dwDataLen);
    int32_t DoFin(const BYTE* pData, DWORD dwDataLen);
    void ParseFinRet(const BYTE* pData, DWORD dwDataLen);
    void ParseUpperData(const BYTE* pData, DWORD dwDataLen);
    int32_t SendHeartRet();
    int32_t SendHeart();
    int32_t SendInitAck(DWORD dwLocalLink, DWORD dwRemoteLink);
    int32_t SendFinRet();
    int32_t SendFinPacket();
    int32_t ClientSendFin();
    void ClientKeepAlive(DWORD dwNow);
    void ServerDoKeepAlive(DWORD dwNow);
    void ReportStop();
    void DestroyChild(int32_t iHandle);
    BOOL IsOwnThread() const;
    DWORD CountChildrenOfIP(const QMT_ADDR_T* pFrom);

    std::atomic<int32_t> m_aLinkHandle[QZLINK_MAX_CHILDREN];
    std::atomic<DWORD> m_dwChildCount;
    DWORD m_dwChildAf;
    QMT_SOCKET m_Socket;
    std::atomic<DWORD> m_bStop;
    QMT_HANDLE m_hRecvThread;
    std::atomic<uint32_t> m_dwRecvThreadId;
    QZUDP_RECV_CALLBACK fnRecvCB;
    void* m_pUser;
    CQZUDPStream* m_poQZStream;
    CQZClientStream* m_poQZClientStream;
    std::atomic<DWORD> m_bDataRecv;
    QZUDP_ADDR m_struRemote;
    QMT_ADDR_T m_struRemoteSock;
    int32_t m_iQZUDPHandle;
    DWORD m_bBorrowedSocket;
    std::atomic<int32_t> m_dwFatherLink;
    std::atomic<DWORD> m_bClosed;
    std::atomic<DWORD> m_bFinRecv;
    std::atomic<DWORD> m_dwRemoteLink;
    DWORD m_enumMode;
    std::atomic<DWORD> m_bFinRetRecv;
    std::atomic<DWORD> m_dwKeepLiveTick;
    QMT_MUTEX_T m_csLock;
    DWORD m_bCreatedLock;
    std::atomic<DWORD> m_dwRecognizeCode;
    std::atomic<DWORD> m_bLinkDead;
    std::atomic<DWORD> m_bStopReported;
    BYTE m_abyUpperData[QZSTREAM_UPPER_MAX];
    DWORD m_dwUpperDataLength;
    QMT_SEM_T m_SemSignal;
    DWORD m_bCreatedSem;
    DWORD m_dwLastKeepLive;
    std::atomic<DWORD> m_dwKeepLivePasses;
};

}  // namespace Kavrin

#endif

// One end of one RUDP connection. It owns no socket and no thread: its socket
// owner (CQZUdpCommand) hands it datagrams, runs its send step every 80 ms and
// reads its completed messages; it sends through the owner's socket.
#ifndef RUDP_QZUDP_H
#define RUDP_QZUDP_H

#include <atomic>

#include "QMT.h"
#include "rudp/QZSocket.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpQueue.h"

namespace Kavrin {

#define QZUDP_SEND_WINDOW 20
#define QZUDP_RESEND_GIVE_UP 128
#define QZUDP_RTO_START 300
#define QZUDP_RTT_IGNORE_MS 500
#define QZUDP_HEART_AFTER_MS 60000
#define QZUDP_CLIENT_TIMEOUT_MS 80001
#define QZUDP_SERVER_TIMEOUT_MS 90000
#define QZUDP_FIN_TRIES 5
#define QZUDP_FIN_PAUSE_MS 16
#define QZUDP_SENDTO_STEP_MS 100
#define QZUDP_FAST_RESEND_ACKS 3
// A message of more units than the receive window holds can never be reassembled.
#define QZUDP_MAX_MSG_UNITS 128

// The millisecond clock of the transport (monotonic); tests replace it.
typedef DWORD (*QZUDP_CLOCK_FN)();
DWORD QZUdp_NowMs();
void QZUdp_SetClock(QZUDP_CLOCK_FN fnClock);

class CQZUdp : public CQZUdpBase {
public:
    CQZUdp();
    ~CQZUdp() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t ShutDown(int32_t iHow) override;
    int32_t SendFin() override;
    int32_t SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pPeer, DWORD nTimeOut) override;
    int32_t GetFatherLink() override { return m_iFatherLink; }
    QMT_SOCKET GetSocket() override { return m_oQZSocket.GetSocket(); }

    // Set by the owner while it creates the session, in this order.
    void SetRemoteVersion(BYTE byVersion) { m_byRemoteVersion = byVersion; }
    void SetRemoteId(WORD wId) { m_wRemoteSessionId = wId; }
    void SetRecognizeCode(DWORD dwCode) { m_dwRecognizeCode = dwCode; }
    void SetFatherLink(int32_t iFather) { m_iFatherLink = iFather; }
    void SetSocket(QMT_SOCKET s) { m_oQZSocket.SetSocket(s); }
    void SetRemoteSockAddr(const QZUDP_ADDR* pAddr);
    void SetLocalPort(DWORD dwPort) { m_oQZSocket.SetLocalPort(dwPort); }
    void SetWorkMode(DWORD dwMode) { m_enumMode = dwMode; }

    // One datagram from the owner's receive thread: 0, or -1 when a DATA packet
    // could not be taken (it is not acknowledged then).
    int ManageRecvData(const BYTE* pData, DWORD dwLen, BOOL* pbNotify, int32_t* piCount);
    // Hands every completed message to fnDeliver (the owner's callback path).
    typedef void (*DELIVER_FN)(void* pOwner, QZUDP_RECV_DATA* pRecord);
    void NotifyRecvData(BYTE* pBuffer, DWORD dwSize, DELIVER_FN fnDeliver, void* pOwner);
    int32_t RecvFromWithTimeOut(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut);
    int32_t RecvOnePacket(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom);
    void DataSendProc();
    void CheckDoKeepLive(DWORD dwNow);
    BOOL IsKeepLiveTimeOut() const { return m_bTimeOut.load(); }
    int SendInitData();
    int SendInitAckData();
    BOOL HaveRecvInitAck() const { return m_bInitAckRecv.load(); }
    BOOL InitAckRefused() const { return m_bInitAckRefused.load(); }
    int CondTimeWait(DWORD dwMs);
    void SignalCond();
    BOOL CheckAddr(const QZUDP_ADDR* pAddr) const;
    // The sender of a datagram is this session's peer (family, address, port).
    BOOL CheckPeer(const QMT_ADDR_T* pFrom) const;
    BOOL SameIP(const char* pszIP) const;
    BOOL CheckSameRemote(DWORD dwCode) const;
    void FillCloseRecord(QZUDP_RECV_DATA* pRecord) const;
    int32_t ResendLostBlock(DWORD dwSequence);
    void SetMTUSize(WORD wMTU);
    // From a received packet of at least 16 bytes: the peer's MTU (low 16 bits of
    // the u32 at 12; only a smaller one is taken) or its receive size.
    void SetRemoteMTUSize(const BYTE* pData, int32_t iDataLen);
    void SetRemoteRecvSize(const BYTE* pData, int32_t iDataLen);
    DWORD GetRemoteRecvSize() const { return m_dwRemoteRecvSize; }
    WORD GetMTU() const { return m_wMTU; }
    WORD GetRemoteSessionId() const { return m_wRemoteSessionId.load(); }
    DWORD PrevNeedSeq() const { return m_dwNeedSeq - 1; }
    DWORD GetRecognizeCode() const { return m_dwRecognizeCode; }
    BYTE GetRemoteVersion() const { return m_byRemoteVersion; }
    BOOL IsFin() const { return m_bFin.load(); }
    BOOL IsPeerFin() const { return m_bPeerFin.load(); }
    // The session ends as on a time-out (reported, then destroyed when listening).
    void MarkClosed() { m_bTimeOut.store(TRUE); }
    // Close reported to the user once.
    BOOL TakeStopReport() { return m_bStopReported.exchange(TRUE) == FALSE; }
    void SetUserClosed() { m_bUserClosed.store(TRUE); }
    BOOL IsUserClosed() const { return m_bUserClosed.load(); }
    const char* GetPeerIP() const { return m_szPeerIP; }
    WORD GetPeerPort() const { return m_wPeerPort; }
    int32_t GetHandle() const { return m_iQZUDPHandle; }
    CSndQueue* SndQueue() { return &m_oSndQueue; }
    CRecvQueue* RecvQueue() { return &m_oRecvQueue; }
    DWORD GetRTO() const { return m_dwRTO; }
    DWORD GetSRTT() const { return m_dwSRTT; }
    DWORD GetMDev() const { return m_dwMDev; }
    DWORD GetRTTVar() const { return m_dwRTTVar; }
    DWORD GetSendBase() const { return m_dwSendBase; }
    DWORD GetHighestRecv() const { return m_dwHighestRecv; }
    DWORD GetNeedSeq() const { return m_dwNeedSeq; }

private:
    int SendData(const BYTE* pData, DWORD dwLen);
    void SendDataToSocket();
    int ResendData();
    int ParseData(const BYTE* pData, DWORD dwLen);
    int DoData(const BYTE* pData, DWORD dwLen, BOOL* pbNotify, int32_t* piCount);
    void ApplyAck(DWORD dwAckSeq, const DWORD* pdwHighest);
    int UpdateRTT(DWORD dwSequence);
    void SendAck();
    void DoAck(const BYTE* pData, DWORD dwLen);
    void ParseInitAckData(const BYTE* pData, DWORD dwLen);
    void DoFin(const BYTE* pData, DWORD dwLen);
    void DoFinRet(const BYTE* pData, DWORD dwLen);
    void SendFinRet();
    void SendCtrl(BYTE byType, const char* pszWhat);
    void ParseInvalidData(const BYTE* pData, DWORD dwLen);
    void GiveUp(DWORD dwSequence, BYTE byCount);
    // The effective MTU becomes wMTU when that is smaller; both queues' unit follows.
    void LowerMTU(WORD wMTU);
    // The u32 at offset 12 of a received packet of at least 16 bytes.
    BOOL PeerValueOf(const BYTE* pData, int32_t iDataLen, const char* pszWhat, DWORD* pdwValue);
    void WakeSenders();

    DWORD m_enumMode;
    std::atomic<BOOL> m_bFin;
    QMT_MUTEX_T m_csLock;
    BOOL m_bCreatedLock;
    QMT_SEM_T m_hSem;
    BOOL m_bCreatedSem;
    QMT_SEM_T m_hSpaceSem;  // posted when acknowledgements free send blocks
    BOOL m_bCreatedSpaceSem;
    std::atomic<int32_t> m_iSpaceWaiters;
    CQZSocket m_oQZSocket;
    DWORD m_dwNeedSeq;
    std::atomic<DWORD> m_dwSendBase;
    DWORD m_dwHighestRecv;
    WORD m_wLocalMTU;
    WORD m_wMTU;
    CSndQueue m_oSndQueue;
    CRecvQueue m_oRecvQueue;
    DWORD m_dwRemoteRecvSize;
    BYTE m_byRemoteVersion;
    BYTE m_byLocalVersion;
    std::atomic<WORD> m_wRemoteSessionId;
    BOOL m_bFirstDelivered;
    std::atomic<BOOL> m_bFinRetSent;
    std::atomic<BOOL> m_bFinRetRecv;
    std::atomic<BOOL> m_bPeerFin;
    std::atomic<BOOL> m_bKeepLiveReset;
    DWORD m_dwKeepLiveTick;
    char m_szPeerIP[128];
    WORD m_wPeerPort;
    QMT_ADDR_T m_struPeer;
    int32_t m_iFatherLink;
    int32_t m_iQZUDPHandle;
    BOOL m_bFirstRecv;
    std::atomic<BOOL> m_bFirstSend;
    DWORD m_dwRecognizeCode;
    std::atomic<BOOL> m_bInitAckRecv;
    std::atomic<BOOL> m_bInitAckRefused;
    std::atomic<BOOL> m_bTimeOut;
    std::atomic<BOOL> m_bStopReported;
    std::atomic<BOOL> m_bUserClosed;
    DWORD m_dwSRTT;
    DWORD m_dwMDev;
    DWORD m_dwMDevMax;
    DWORD m_dwRTTVar;
    DWORD m_dwRTTStamp;
    DWORD m_dwRTO;
    DWORD m_dwDupAckSeq;
    DWORD m_dwDupAckCount;
    DWORD m_dwFastResentSeq;
    BOOL m_bFastResent;
};

}  // namespace Kavrin

#endif

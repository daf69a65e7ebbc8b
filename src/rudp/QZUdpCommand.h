// The RUDP socket owner: the object behind an RUDP handle its user creates. It owns
// the endpoint's one UDP socket and the table of sessions that share it, and runs
// their threads: one receive thread (every datagram, the keep-alive walk), one
// data-transfer thread (user callbacks for messages) and up to 32 send threads.
#ifndef RUDP_QZUDP_COMMAND_H
#define RUDP_QZUDP_COMMAND_H

#include <atomic>

#include "QMT.h"
#include "rudp/QZSocket.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdp.h"

namespace Kavrin {

#define QZUDP_SEND_THREADS 32
#define QZUDP_INIT_HISTORY 10000
#define QZUDP_INIT_FLOOD_COUNT 20
#define QZUDP_INIT_FLOOD_MS 201
// Sessions one source address may hold on a listening owner.
#define QZUDP_MAX_SESSIONS_PER_IP 1024
#define QZUDP_RECV_WAIT_MS 200
#define QZUDP_DATA_WAIT_MS 100
#define QZUDP_SEND_PASS_MS 80
#define QZUDP_KEEPALIVE_WALK_MS 1000
#define QZUDP_LISTEN_STACK 131072
#define QZUDP_THREAD_STACK 102400
// Room for the largest message a session can reassemble.
#define QZUDP_DELIVERY_BYTES (QZUDP_MAX_MSG_UNITS * QZUDP_DEFAULT_UNIT)

class CQZUdpCommand;

struct QZUDP_SEND_THREAD_PARAM {
    CQZUdpCommand* pOwner;
    DWORD dwSlot;
};

class CQZUdpCommand : public CQZUdpBase {
public:
    CQZUdpCommand();
    ~CQZUdpCommand() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t ShutDown(int32_t iHow) override;
    BOOL Bind(const QZUDP_ADDR* pAddr) override;
    BOOL ConnectRemote(const QZUDP_ADDR* pAddr, DWORD nTimeOut) override;
    BOOL Listen(void* pUser, QZUDP_RECV_CALLBACK fnRecv) override;
    int32_t SendFin() override;
    int32_t SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pPeer, DWORD nTimeOut) override;
    BOOL SetSockBuffSize(int32_t iSnd, int32_t iRcv) override;
    int32_t GetFatherLink() override { return -1; }
    int32_t RecvFrom(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut) override;
    QMT_SOCKET GetSocket() override { return m_oQZSocket.GetSocket(); }
    BOOL SetDeleteHandle(DWORD dwChild) override;
    BOOL PrepareDestroy() override;
    // The handshake of the session in table entry 0.
    virtual BOOL ConnectRemote(DWORD nTimeOut);

    int GetSockBuffSize(int32_t* piSnd, int32_t* piRcv) { return m_oQZSocket.GetBuffSize(piSnd, piRcv); }
    int SetNoBlock(DWORD dwFlag);
    int SetReuseAddr(DWORD dwFlag);
    // Waits for a callback still running under the old one.
    BOOL SetRecvFun(QZUDP_RECV_CALLBACK fnRecv, void* pUser);
    void SetMTUSize(WORD wMTU) { m_wMTU = wMTU; }
    void CloseConnect();
    void DeleteHandle(int32_t iHandle);
    DWORD GetLinkCount() const { return m_dwLinkCount.load(); }
    DWORD GetLocalPort() const { return m_oQZSocket.GetLocalPort(); }
    // The session in table entry 0, -1 when none.
    int32_t GetFirstSession() const;

    // One RUDP datagram from a sender (the receive thread's step; public for the fuzzer).
    void ProccessRUDPData(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom);

private:
    static uint32_t RecvThreadProc(void* pParam);
    static uint32_t DataTransThreadProc(void* pParam);
    static uint32_t SendThreadProc(void* pParam);
    static void DeliverRecord(void* pOwner, QZUDP_RECV_DATA* pRecord);

    void RecvOnce(BYTE* pBuffer, DWORD dwSize);
    void ProcessInit(const BYTE* pData, const QMT_ADDR_T* pFrom, const QZUDP_ADDR* pAddr);
    void AnswerInvalid(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom, int32_t iHandle);
    int32_t FindQZUdpId(const QZUDP_ADDR* pAddr, DWORD* pdwSameIP);
    int32_t CreateQZObj(const QZUDP_ADDR* pAddr);
    void CloseQZObj(int32_t iHandle, BOOL bCloseThread);
    void RemoveFromTable(int32_t iHandle);
    BOOL StartRecvThread(DWORD dwStack);
    BOOL StartDataThread(DWORD dwStack);
    int CreateSendThread(DWORD dwIndex);
    void StopRecvThread();
    void StopAllThreads();
    void CheckDoKeepLive();
    void DataSendProc(DWORD dwSlot);
    int StoreRecvData(int32_t iHandle);
    int32_t GetRecvDataSessionId();
    int PushRecvData();
    void CallUser(QZUDP_RECV_DATA* pRecord);
    int32_t DirectSendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr);
    int32_t RecvFromQZ(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut);
    int32_t RecvFromNoQZ(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut);
    BOOL IsOwnThread() const;
    int32_t SessionAt(int32_t iIndex) const { return m_paiQZUDPHandle[iIndex].load(); }

    std::atomic<BOOL> m_bStop;
    std::atomic<BOOL> m_bStopRecv;
    std::atomic<BOOL> m_bStopDataTrans;
    std::atomic<BOOL> m_bStopSend;
    std::atomic<BOOL> m_bStopping;  // no thread starts once set
    QMT_MUTEX_T m_csLock;           // received-data queue
    BOOL m_bCreatedLock;
    QMT_SEM_T m_hDataSem;
    BOOL m_bCreatedDataSem;
    QMT_MUTEX_T m_csLinkLock;  // session table
    BOOL m_bCreatedLinkLock;
    QMT_MUTEX_T m_csThreadLock;  // thread handles
    BOOL m_bCreatedThreadLock;
    QMT_MUTEX_T m_csCallbackLock;  // one user callback at a time
    BOOL m_bCreatedCallbackLock;
    CQZSocket m_oQZSocket;
    DWORD m_enumMode;
    WORD m_wMTU;
    int32_t m_iLinkTableSize;
    QMT_HANDLE m_hThread GUARDED_BY(m_csThreadLock);
    std::atomic<uint32_t> m_dwRecvThreadId;
    QZUDP_RECV_CALLBACK m_fnRecvCB;
    void* m_pUser;
    std::atomic<BOOL> m_bHasCallback;
    QMT_HANDLE m_ahSendThread[QZUDP_SEND_THREADS] GUARDED_BY(m_csThreadLock);
    std::atomic<uint32_t> m_adwSendThreadId[QZUDP_SEND_THREADS];
    QZUDP_SEND_THREAD_PARAM m_astruSendParam[QZUDP_SEND_THREADS];
    std::atomic<int32_t>* m_paiQZUDPHandle;
    std::atomic<DWORD> m_dwLinkCount;
    WORD m_wRemoteSessionId;
    BOOL m_bFirstRecv;
    BOOL m_bFirstDirectSend;
    BYTE* m_pbyDelivery;
    int32_t* m_piRecvQueue PT_GUARDED_BY(m_csLock);  // ring of handles with completed messages
    BYTE* m_pbyQueued PT_GUARDED_BY(m_csLock);       // per QZ handle: already in the ring
    DWORD m_dwRecvHead GUARDED_BY(m_csLock);
    DWORD m_dwRecvCount GUARDED_BY(m_csLock);
    QMT_HANDLE m_hDataTransThread GUARDED_BY(m_csThreadLock);
    std::atomic<uint32_t> m_dwDataThreadId;
    DWORD m_dwRecognizeCode;
    BYTE m_byRemoteVersion;
    BYTE* m_pbyInitHistory;
    DWORD m_dwHistoryIndex;
    DWORD m_dwInitCount;
    DWORD m_dwWindowStart;
    DWORD m_dwLastKeepLive;
    int32_t m_iAf;
};

}  // namespace Kavrin

#endif

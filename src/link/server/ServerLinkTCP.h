// TCP listener: one accept thread, each accepted connection a work item of the
// server-link manager's pool, which hands the socket to the owner (mode 1) or
// serves it with a receive loop that reports data and the close (mode 0).
#ifndef LINK_SERVER_LINK_TCP_H
#define LINK_SERVER_LINK_TCP_H

#include <atomic>

#include "link/server/ServerLinkBase.h"

#define SERVER_LINK_TCP_STACK 0x20000
#define SERVER_LINK_TCP_BACKLOG 0x7FFFFFF
#define SERVER_LINK_TCP_RECV_BUF 10240
#define SERVER_LINK_TCP_DEFAULT_QUEUE_LIMIT 128
#define SERVER_LINK_TCP_SEND_TIMEOUT 5000
#define SERVER_LINK_TCP_RATE_WINDOW 5000
#define SERVER_LINK_ERR_LISTEN 75
#define SERVER_LINK_TCP_RECV_SLICE 100

namespace Kavrin {

class CServerLinkTCP : public CServerLinkBase {
public:
    CServerLinkTCP();
    ~CServerLinkTCP() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    BOOL StopListen() override;
    BOOL OpenLink() override;
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;

    // The accept slots (created with the slot mutex by Start).
    BOOL InitAcceptSlots();
    int32_t AllocAcceptIndex();
    BOOL DelAcceptIndex(int32_t iIndex);
    BOOL ExitRecvThread(int32_t iIndex) { return DelAcceptIndex(iIndex); }
    void SetPreviewHandle(int32_t iIndex, int32_t iPreviewHandle);
    void WaitRecvThread(int32_t iIndex);
    // One-shot pause of the accept thread before its next accept.
    void SetWaitTime(DWORD dwWaitMs);
    DWORD GetWaitTime() const { return (DWORD)m_nWaitTime.load(); }
    BOOL StopSever();
    void StopAllAccept();

    static uint32_t ListenProcess(void* pParam);
    static void TCPLinkProc(void* pParam);
    // Check of a stream's first bytes for a 52-byte command head, collected in pHead
    // (*pdwHeld bytes so far). 0 decided: with a complete command head *pdwShift bytes
    // of pBuffer belong to it, otherwise nothing does; 1 a head with a bad length (close
    // the connection); 2 wait for more bytes.
    int32_t CheckHeadData(const BYTE* pBuffer, DWORD dwLen, BYTE* pHead, DWORD* pdwHeld, DWORD* pdwShift);

    int32_t GetTaskWait() const { return m_nTaskWait.load(); }
    int32_t GetTaskInFlight() const { return m_nTaskInFlight.load(); }

private:
    // Every slot free, ended and without a handle.
    void ResetAcceptSlots();
    void ListenLoop();
    void ServeConnection(QMT_SOCKET sock, int32_t iSlot);
    void ServeReceiveLoop(QMT_SOCKET sock, int32_t iSlot);
    DWORD RecvSliced(QMT_SOCKET* pSock, BYTE* pBuf, DWORD* pRecvd, int32_t iSlot, BOOL* pInterrupted);
    void WaitTasksDone();
    void WaitQueueBelowLimit(int32_t iQueueLimit);
    void TaskStarted();
    void FillMsgHead(SERVER_LINK_MSG* pMsg, DWORD dwMsgType, int32_t iSlot);
    BOOL SlotValid(int32_t iIndex) const { return iIndex >= 0 && iIndex < SERVER_LINK_MAX_ACCEPT; }

    std::atomic<QMT_HANDLE> m_hListenThread;
    std::atomic<DWORD> m_dwSlotUsed[SERVER_LINK_MAX_ACCEPT];
    std::atomic<int32_t> m_iSlotHandle[SERVER_LINK_MAX_ACCEPT];
    int32_t m_iCursor GUARDED_BY(m_csSlot);
    QMT_MUTEX_T m_csSlot;
    std::atomic<DWORD> m_bSlotMutex;
    DWORD m_dwSendMult;
    DWORD m_dwRecvMult;
    std::atomic<DWORD> m_dwSlotEnded[SERVER_LINK_MAX_ACCEPT];
    // Accepting ends (StopListen) ...
    std::atomic<DWORD> m_bStopAccept;
    // ... and, on the full stop, the receive loops too.
    std::atomic<DWORD> m_bStop;
    std::atomic<DWORD> m_bStopped;
    std::atomic<int32_t> m_nWaitTime;
    DWORD m_bCheckHead;  // check each connection's first bytes for a command head
    // Accepted connections posted whose work item has not started yet (throttles accepting).
    std::atomic<int32_t> m_nTaskWait;
    // The queue limit of the running accept thread, and its wait for the queue to fall
    // back to it: a work item that starts wakes the wait at once instead of leaving it
    // to its 5 ms poll.
    std::atomic<int32_t> m_nQueueLimit;
    std::atomic<DWORD> m_bQueueWaiting;
    QMT_SEM_T m_semQueue;
    BOOL m_bQueueSem;
    // Work items posted and not yet finished: a stop waits for them, so no owner
    // sees a connection after the listener is gone.
    std::atomic<int32_t> m_nTaskInFlight;
};

}  // namespace Kavrin

#endif

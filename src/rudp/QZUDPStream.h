// The receiving end of one QZ stream: early DATA packets wait in a list sorted by
// sequence number, payloads reach the link's callback strictly in order, and ACKs
// name the highest number received, the first missing one and the further gaps.
// The ACK leaves through a send function the link gives, so the receiver itself
// holds no socket. It also carries a contiguous sort buffer, a framed byte-stream
// input that recognises heartbeats, and the start command towards the device.
#ifndef RUDP_QZUDP_STREAM_H
#define RUDP_QZUDP_STREAM_H

#include <stdint.h>

#include "QMT.h"
#include "rudp/QZStreamPacket.h"

namespace Kavrin {

// fn(pData, dwDataLen, dwMsgType, pUser) -> nonzero when the delivery was accepted.
typedef DWORD (*QZSTREAM_RECV_CB)(const BYTE* pData, DWORD dwDataLen, DWORD dwMsgType, void* pUser);
// fn(pUser, packet, length) -> bytes sent, negative on failure.
typedef int32_t (*QZSTREAM_SEND_FN)(void* pUser, const BYTE* pData, DWORD dwDataLen);

#define QZSTREAM_DEFAULT_NODES 500
// A sort-buffer entry: u32 payload length, u32 type, u32 sequence, then the payload.
#define QZSTREAM_SORTBUF_ENTRY_HEAD 12
#define QZSTREAM_TCP_BUF_LEN 2048
// A framed length above this is no frame; below the minimum the frame would not
// hold its number and type.
#define QZSTREAM_TCP_FRAME_MAX 2000
#define QZSTREAM_TCP_FRAME_MIN 5
#define QZSTREAM_TCP_HEART 1
#define QZSTREAM_START_CMD_LEN 16
#define QZSTREAM_RETSEQ_STACK 131072

struct QZSTREAM_NODE {
    DWORD dwIndex;
    DWORD bInUse;
    DWORD dwSeq;
    DWORD dwType;
    DWORD dwLength;
    BYTE* pPayload;  // from the memory pools while the node is held
    QZSTREAM_NODE* pNext;
    QZSTREAM_NODE* pPrev;
};

class CQZUDPStream {
public:
    CQZUDPStream();
    virtual ~CQZUDPStream();
    CQZUDPStream(const CQZUDPStream&) = delete;
    CQZUDPStream& operator=(const CQZUDPStream&) = delete;

    // One received DATA datagram (the link passes dwKind 2, bFlag 0).
    virtual void PushDateToGetStreamCB(const BYTE* pPacket, DWORD dwKind, DWORD dwDataLen, DWORD bFlag);

    // The peer's window (clamped) decides the node count: w + 50 below 300, else w + 100.
    void SetRemoteWndSize(DWORD dwWnd);
    BOOL CheckStreamInit() const { return m_bReady && m_bCreatedLock; }

    void SetRemoteLink(WORD wLink) { m_wRemoteLink = wLink; }
    void SetRecognizeCode(DWORD dwCode) { m_dwRecognizeCode = dwCode; }
    void SetRecvCallback(QZSTREAM_RECV_CB fn, void* pUser);
    void SetAckSender(QZSTREAM_SEND_FN fn, void* pUser);
    void SetStop() { __atomic_store_n(&m_bStop, 1u, __ATOMIC_RELEASE); }

    // Credit towards the next ACK; one goes out when two are gathered.
    void SendAck(DWORD dwCredit);
    // The numbers an ACK would carry now; returns how many (at most dwMax, 10).
    DWORD GenerateSeqTableByNode(DWORD* pTable, DWORD dwMax);

    // The contiguous sort buffer, used in place of the list by a caller that wants
    // its behaviour: a full buffer delivers its oldest entry instead of dropping.
    // SetSortBufSize allocates it (0 frees it); held entries are dropped.
    BOOL SetSortBufSize(DWORD dwSize);
    void SortBufInsert(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq);
    void CheckSortBuf();
    BOOL FindSeqInBuf(DWORD dwSeq);
    DWORD GenerateSeqTable(DWORD* pTable, DWORD dwMax);
    // Gives up on the next expected number when seq lies beyond it.
    void SkipLostSeq(DWORD dwSeq);
    DWORD GetSortBufLen() const { return m_dwSortBufLen; }

    // Framed byte stream (0xEE 0xFF, u16 length, u16 number, type); 1 always.
    DWORD InputTCPData(const BYTE* pData, DWORD dwLen, DWORD bFlag);
    WORD GetLastHeartSeq() const { return m_wLastHeartSeq; }
    DWORD GetTCPDataLen() const { return m_dwTCPDataLen; }

    // The 16-byte start command to the device; bytes sent, negative on failure.
    int32_t SendStartCommandToDev();
    // Starts SendRetSeqThread; FALSE when one runs or it could not be created.
    BOOL StartSendRetSeqThread();

    DWORD GetNodeCount() const { return m_dwNodeCount; }
    DWORD GetFreeCount() const { return m_dwFreeCount; }
    DWORD GetNeedSeq() const { return m_dwNeedSeq; }
    DWORD GetRecvCount() const { return m_dwRecvCount; }

private:
    void InitNodeBuf();
    void FreeNodes();
    void SortListInsert(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq);
    void CheckSortList();
    void CallbackVideoData(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq);
    void ReleaseNode(QZSTREAM_NODE* pNode);
    void Unlink(QZSTREAM_NODE* pNode);
    void FreeSortBuf();
    DWORD SortBufSeqAt(DWORD dwOffset) const;
    DWORD SortBufEntrySize(DWORD dwOffset) const;
    void CallbackBufHead();
    void FillTCPData(const BYTE* pData, DWORD dwLen);
    void ParseTCPData();
    static uint32_t SendRetSeqThread(void* pParam);

    DWORD m_dwRecvCount = 0;
    DWORD m_dwNeedSeq = 0;
    DWORD m_dwRecvMaxSeq = 0;
    DWORD m_dwCheckSeq = 0;
    DWORD m_bFirstPacket = 0;
    BYTE* m_pSortBuf = nullptr;
    DWORD m_dwSortBufSize = 0;
    DWORD m_dwSortBufLen = 0;
    QMT_HANDLE m_hRetSeqThread = QMT_INVALID_THREAD;
    DWORD m_bRetSeqStop = 0;
    QMT_MUTEX_T m_csRUDPBuf;
    DWORD m_bCreatedLock = 0;
    DWORD m_bReady = 0;
    QZSTREAM_NODE* m_pHead = nullptr;
    QZSTREAM_NODE* m_pTail = nullptr;
    QZSTREAM_NODE** m_ppFree = nullptr;
    DWORD m_dwFreeCount = 0;
    QZSTREAM_NODE* m_pNodes = nullptr;
    DWORD m_dwNodeCount = QZSTREAM_DEFAULT_NODES;
    DWORD m_dwStartCmd = 0;
    WORD m_wRemoteLink = 0;
    BYTE m_abyTCPData[QZSTREAM_TCP_BUF_LEN] = {};
    DWORD m_dwTCPDataLen = 0;
    WORD m_wLastHeartSeq = 0;
    QZSTREAM_RECV_CB m_fnRecvCB = nullptr;
    void* m_pRecvUser = nullptr;
    QZSTREAM_SEND_FN m_fnSend = nullptr;
    void* m_pSendUser = nullptr;
    DWORD m_bStarted = 0;
    DWORD m_dwRecognizeCode = 0;
    DWORD m_bStop = 0;
    DWORD m_bManyLost = 0;
    DWORD m_dwAckCredit = 0;
};

}  // namespace Kavrin

#endif

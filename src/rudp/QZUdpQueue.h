// The send and receive queues of one RUDP session. Both hold preallocated blocks
// in lists of 16 (one allocation each, made on first use), so the data path never
// allocates per packet. The send queue is a ring: head (oldest unacknowledged) ..
// send cursor (next to send) .. tail (next to fill) .. free. The receive queue
// places DATA blocks into a 128-slot window by sequence and reassembles messages.
#ifndef RUDP_QZUDP_QUEUE_H
#define RUDP_QZUDP_QUEUE_H

#include <stdint.h>

#include <atomic>

#include "QMT.h"
#include "rudp/QZUdpDef.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

#define QZUDP_LIST_BLOCKS 16
#define QZUDP_MAX_LISTS 128
#define QZUDP_WINDOW_SLOTS 128
#define QZUDP_QUEUE_LIMIT 0x40000
#define QZUDP_SND_RECORD_BYTES 640

struct QZUDP_SND_BLOCK {
    DWORD dwSequence;
    BYTE bySendCount;
    BYTE byMeasured;
    DWORD dwLastSendTime;
    DWORD dwFirstSendTime;
    DWORD iDataLen;
    BYTE* pbyData;
    QZUDP_SND_BLOCK* pNext;
};

struct QZUDP_RECV_BLOCK {
    BYTE byPacketType;
    BYTE byFrag;
    BYTE byInUse;
    DWORD dwSequence;
    DWORD iDataLen;
    BYTE* pbyData;
    QZUDP_RECV_BLOCK* pNext;  // free list
};

class CSndQueue {
public:
    CSndQueue();
    virtual ~CSndQueue();
    CSndQueue(const CSndQueue&) = delete;
    CSndQueue& operator=(const CSndQueue&) = delete;

    void SetHandle(int32_t iHandle) { m_iQZUDPHandle = iHandle; }
    // The first list is made by the first message.
    int InitQueue();
    // Cuts one message into DATA packets: 0, QZUDP_INVALID_PARAM, QZUDP_NOENOUGH_BUF or -1.
    int InsertDataToSendList(const BYTE* pData, int32_t iLength, WORD wPeerId, WORD wOwnId, BYTE byVersion,
                             DWORD dwCode);
    DWORD GetFreeBlockNum() REQUIRES(m_csLock);
    // Read without the lock, by the tests while no other thread uses the queue.
    DWORD GetListCount() const NO_THREAD_SAFETY_ANALYSIS { return m_dwListCount; }
    DWORD GetOneDataSize() const { return (DWORD)m_iOneDataSize; }

    // Sending (caller holds the session's lock).
    QZUDP_SND_BLOCK* getSendBlock();
    void NextCur();
    void ResetResendBlock();
    QZUDP_SND_BLOCK* GetResendBlock();
    QZUDP_SND_BLOCK* getBlockBySeq(DWORD dwSequence);
    QZUDP_SND_BLOCK* GetHeadBlock();
    // Releases every sent block up to the acknowledged sequence: 0, -1.
    int UpdateWindow(DWORD dwAckSeq);
    void UpdateNeedSeq(DWORD dwNeedSeq);
    // The sequence the next transmission of a new block will carry.
    DWORD NextUnsentSeq();
    bool HasUnacked();
    bool IsEmpty();

    void SetMTUSize(WORD wMTU);
    // The byte limit: SetBufSize ignores 0, SetBufferSize takes any value,
    // SetSendBufSize makes 0 the default.
    void SetBufSize(DWORD dwSize);
    void SetBufferSize(DWORD dwSize);
    void SetSendBufSize(DWORD dwSize);
    // A counter of the user's own, kept with the queue.
    DWORD GetNum() const { return m_dwNum.load(); }
    void IncNum(DWORD dwAdd) { m_dwNum.fetch_add(dwAdd); }
    void ReleaseAll();
    // Back to a fresh queue: every list freed, fields to their defaults; InitQueue's result.
    int InitParam();

private:
    int ContructSendList(QZUDP_SND_BLOCK** ppFirst, QZUDP_SND_BLOCK** ppLast);
    int IncreaseSendList() REQUIRES(m_csLock);
    void ReleaseQueue();

    int32_t m_iQZUDPHandle;
    QZUDP_SND_BLOCK* m_pstCurBlock GUARDED_BY(m_csLock);
    QZUDP_SND_BLOCK* m_pstTailBlock GUARDED_BY(m_csLock);
    QZUDP_SND_BLOCK* m_pstHeadBlock GUARDED_BY(m_csLock);
    QZUDP_SND_BLOCK* m_pstResendBlock GUARDED_BY(m_csLock);
    void* m_apList[QZUDP_MAX_LISTS];
    DWORD m_dwListCount GUARDED_BY(m_csLock);
    int32_t m_iTotalMallocSize GUARDED_BY(m_csLock);
    int32_t m_iSendBufSize;
    DWORD m_dwNextSeq GUARDED_BY(m_csLock);
    DWORD m_dwMsgCount GUARDED_BY(m_csLock);
    std::atomic<DWORD> m_dwNum;
    int32_t m_iOneDataSize;
    QMT_MUTEX_T m_csLock;
    BOOL m_bCreatedLock;
    DWORD m_dwNeedSeq GUARDED_BY(m_csLock);
};

class CRecvQueue {
public:
    CRecvQueue();
    virtual ~CRecvQueue();
    CRecvQueue(const CRecvQueue&) = delete;
    CRecvQueue& operator=(const CRecvQueue&) = delete;

    void SetHandle(int32_t iHandle) { m_iQZUDPHandle = iHandle; }
    int InitQueue();
    // A free block (its iDataLen set to the capacity) or NULL when the limit is reached.
    // It stays free until InsertArray stores it.
    QZUDP_RECV_BLOCK* GetEmptyBuffer();
    // Stores a DATA block by sequence: 0 stored, 1 slot taken (block stays free), -1.
    // With bAdvance the need-sequence moves past every stored successor.
    int InsertArray(QZUDP_RECV_BLOCK* pBlock, DWORD* pdwNeedSeq, BOOL bAdvance);
    BOOL CheckWholePacket();
    // The next complete message in order: its length, or 0. Messages without a first
    // fragment and messages larger than the buffer are discarded whole; one larger
    // than the buffer ends the call, so the message after it stays for the next.
    int32_t ReadPacket(BYTE* pBuffer, int32_t iSize);
    // The sequences missing between the read position and the highest stored one,
    // from dwFirstSeq (or the sequence stored at the read position) on, at most
    // iSize / 4 of them: the bytes written.
    int32_t GetLostSeq(DWORD* pdwSeq, int32_t iSize, DWORD dwFirstSeq);
    // Read without the lock, by the tests while no other thread uses the queue.
    DWORD GetStoredCount() const NO_THREAD_SAFETY_ANALYSIS { return m_dwStoredCount; }
    DWORD GetListCount() const NO_THREAD_SAFETY_ANALYSIS { return m_dwListCount; }
    DWORD GetDroppedMessages() const { return m_dwDropped.load(); }

    void SetMTUSize(WORD wMTU);
    DWORD GetOneDataSize() const { return (DWORD)m_iOneDataSize; }
    // The byte limit: SetBufSize ignores 0, SetRecvBufSize makes 0 the default.
    void SetBufSize(DWORD dwSize);
    void SetRecvBufSize(DWORD dwSize);
    void ReleaseAll();

private:
    int ContructRecvList() REQUIRES(m_csLock);
    void ReleaseQueue();
    bool WholeAtReadPos(DWORD* pdwPayload, DWORD* pdwBlocks) REQUIRES(m_csLock);

    int32_t m_iQZUDPHandle;
    QZUDP_RECV_BLOCK* m_pstFree GUARDED_BY(m_csLock);
    void* m_apList[QZUDP_MAX_LISTS];
    DWORD m_dwListCount GUARDED_BY(m_csLock);
    int32_t m_iTotalMallocSize GUARDED_BY(m_csLock);
    int32_t m_iRecvBufSize;
    QZUDP_RECV_BLOCK* m_apWindow[QZUDP_WINDOW_SLOTS] GUARDED_BY(m_csLock);
    DWORD m_dwReadPos GUARDED_BY(m_csLock);
    DWORD m_dwReadSeq GUARDED_BY(m_csLock);   // sequence expected at m_dwReadPos
    DWORD m_dwWriteSeq GUARDED_BY(m_csLock);  // one past the highest sequence stored
    std::atomic<DWORD> m_bRelease;
    int32_t m_iOneDataSize;
    QMT_MUTEX_T m_csLock;
    BOOL m_bCreatedLock;
    DWORD m_dwStoredCount GUARDED_BY(m_csLock);
    std::atomic<DWORD> m_dwDropped;
};

}  // namespace Kavrin

#endif

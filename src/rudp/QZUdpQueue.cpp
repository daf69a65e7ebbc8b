/*
 * Holds the two block queues of a reliable-UDP session. The send side cuts each message into
 * blocks on a ring; they are transmitted from m_pstCurBlock, kept for resending, and freed when an
 * acknowledgement moves m_pstHeadBlock past them. The receive side lends out a free block, files
 * it in a window slot chosen by its sequence, and hands a message over once its fragments are all
 * there. Blocks live in large lists that are freed only on release, and a mutex per queue guards
 * the pointers.
 */
#include "rudp/QZUdpQueue.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

using QZUdpPacket::SeqDiff;

namespace {

// Room for the longest DATA header is reserved whatever the version, so a block fits any header
// form: 1438 bytes of payload need 1466.
DWORD BlockBytes(int32_t iUnit) { return (DWORD)iUnit + QZUDP_DATA_HEAD_MAX; }

}  // namespace

// ---- send queue ----

CSndQueue::CSndQueue()
    : m_iQZUDPHandle(-1),
      m_pstCurBlock(nullptr),
      m_pstTailBlock(nullptr),
      m_pstHeadBlock(nullptr),
      m_pstResendBlock(nullptr),
      m_dwListCount(0),
      m_iTotalMallocSize(0),
      m_iSendBufSize(QZUDP_QUEUE_LIMIT),
      m_dwNextSeq(0),
      m_dwMsgCount(0),
      m_dwNum(0),
      m_iOneDataSize(QZUDP_DEFAULT_UNIT),
      m_bCreatedLock(FALSE),
      m_dwNeedSeq(0)
{
    memset(m_apList, 0, sizeof(m_apList));
    if (QMT_MutexCreate(&m_csLock, 0) == 0) {
        m_bCreatedLock = TRUE;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CSndQueue::CSndQueue, QMT_MutexCreate Failed, syserror[%d]",
                        (unsigned long)(uintptr_t)this, (int)QMT_GetSysLastError());
    }
}

CSndQueue::~CSndQueue()
{
    // Must come before the mutex is destroyed, because ReleaseQueue locks it.
    ReleaseQueue();
    if (m_bCreatedLock) QMT_MutexDestroy(&m_csLock);
}

int CSndQueue::InitQueue()
{
    if (!m_bCreatedLock) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CSndQueue::InitQueue, m_bCreatedLock is False, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return -1;
    }
    return 0;
}

// Makes one list in a single allocation, the records first and their data buffers behind them.
// InsertDataToSendList gets here with m_csLock already held, so this relies on the mutex letting
// its owner lock it again.
int CSndQueue::ContructSendList(QZUDP_SND_BLOCK** ppFirst, QZUDP_SND_BLOCK** ppLast)
{
    qmt::qmt_lock_guard g(&m_csLock);
    const DWORD dwUnit = BlockBytes(m_iOneDataSize);
    const DWORD dwBytes = QZUDP_SND_RECORD_BYTES + QZUDP_LIST_BLOCKS * dwUnit;
    if (m_dwListCount >= QZUDP_MAX_LISTS) return -1;
    BYTE* pList = static_cast<BYTE*>(CoreBase_NewArray(dwBytes));
    if (pList == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CSndQueue::ContructSendList, New Failed, dwOneNewUnitBytes[%u], dwOneNewRecvBytes[%u], "
                        "m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, dwUnit, dwBytes, m_iQZUDPHandle);
        return QZUDP_ALLOC_FAILED;
    }
    memset(pList, 0, dwBytes);
    static_assert(sizeof(QZUDP_SND_BLOCK) * QZUDP_LIST_BLOCKS <= QZUDP_SND_RECORD_BYTES, "send records fit");
    QZUDP_SND_BLOCK* pRec = reinterpret_cast<QZUDP_SND_BLOCK*>(pList);
    BYTE* pBuf = pList + QZUDP_SND_RECORD_BYTES;
    for (DWORD i = 0; i < QZUDP_LIST_BLOCKS; i++) {
        pRec[i].pbyData = pBuf + i * dwUnit;
        // The last record points back to the first, so the very first list is a complete ring as
        // it stands. A later list is opened at this link by IncreaseSendList.
        pRec[i].pNext = &pRec[(i + 1) % QZUDP_LIST_BLOCKS];
    }
    // Only the start of the allocation can be freed, so it is kept here for ReleaseQueue; the
    // records and buffers inside it are never freed one by one.
    m_apList[m_dwListCount++] = pList;
    m_iTotalMallocSize += (int32_t)dwBytes;
    *ppFirst = &pRec[0];
    *ppLast = &pRec[QZUDP_LIST_BLOCKS - 1];
    return 0;
}

int CSndQueue::IncreaseSendList()
{
    // The limit is tested before growing, not after, so the last list may carry the total past it.
    // GetFreeBlockNum rounds up to match.
    if (m_iTotalMallocSize >= m_iSendBufSize) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CSndQueue::IncreaseSendList, m_iTotalMallocSize[%d] >= m_iSendBufSize[%d], "
                        "m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iTotalMallocSize, m_iSendBufSize, m_iQZUDPHandle);
        return -1;
    }
    QZUDP_SND_BLOCK* pFirst = nullptr;
    QZUDP_SND_BLOCK* pLast = nullptr;
    const int iRet = ContructSendList(&pFirst, &pLast);
    if (iRet != 0) return iRet;
    // Splices the new blocks in directly after the tail: tail, new first to new last, then the old
    // successor. The tail block itself stays the next one to fill, and the order of blocks already
    // queued does not change.
    pLast->pNext = m_pstTailBlock->pNext;
    m_pstTailBlock->pNext = pFirst;
    return 0;
}

// Counts the blocks a message could still take, including lists not yet allocated. Called with
// m_csLock held, since it walks the ring.
DWORD CSndQueue::GetFreeBlockNum()
{
    DWORD dwFree = 0;
    if (m_pstTailBlock != nullptr) {
        // The tail block is left out of the count: the ring always keeps one block unfilled,
        // because head equal to tail has to mean empty. A fresh list therefore offers
        // QZUDP_LIST_BLOCKS - 1 blocks.
        for (QZUDP_SND_BLOCK* p = m_pstTailBlock->pNext; p != m_pstHeadBlock; p = p->pNext) dwFree++;
    }
    if (m_iTotalMallocSize < m_iSendBufSize) {
        const DWORD dwStep = QZUDP_LIST_BLOCKS * ((DWORD)m_iOneDataSize + 68);
        const DWORD dwLeft = (DWORD)(m_iSendBufSize - m_iTotalMallocSize);
        dwFree += QZUDP_LIST_BLOCKS * ((dwLeft + dwStep - 1) / dwStep);
    }
    return dwFree;
}

// Splits one message into blocks with consecutive sequences and writes their headers in advance;
// nothing is sent here. The data is copied, so the caller's buffer is free again on return.
int CSndQueue::InsertDataToSendList(const BYTE* pData, int32_t iLength, WORD wPeerId, WORD wOwnId, BYTE byVersion,
                                    DWORD dwCode)
{
    if (pData == nullptr || iLength <= 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CSndQueue::InsertDataToSendList, Invalid Param, pbyData[0x%lX], iDataLength[%d], "
                        "m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, (unsigned long)(uintptr_t)pData, iLength, m_iQZUDPHandle);
        return QZUDP_INVALID_PARAM;
    }
    qmt::qmt_lock_guard g(&m_csLock);
    if (!g.locked()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CSndQueue::InsertDataToSendList, Lock m_csLock Failed, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return -1;
    }
    if (m_iOneDataSize <= 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CSndQueue::InsertDataToSendList, Invalid m_iOneDataSize[%d], m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iOneDataSize, m_iQZUDPHandle);
        return -1;
    }
    const DWORD dwHead = QZUdpPacket::DataHeadLength(byVersion);
    // Refused before any block is touched: without a header length there is no offset at which to
    // put the payload.
    if (dwHead == 0) return -1;
    if (m_pstTailBlock == nullptr) {
        // The first message makes the first list.
        QZUDP_SND_BLOCK* pFirst = nullptr;
        QZUDP_SND_BLOCK* pLast = nullptr;
        const int iRet = ContructSendList(&pFirst, &pLast);
        if (iRet != 0) return iRet;
        // With all four pointers on one block the ring is empty: nothing to send, nothing to
        // acknowledge, nothing to resend. This first list is made without testing the size limit.
        m_pstHeadBlock = m_pstCurBlock = m_pstTailBlock = m_pstResendBlock = pFirst;
    }
    const DWORD dwUnit = (DWORD)m_iOneDataSize;
    // Rounded up: 3000 bytes in units of 1438 take (3000 + 1437) / 1438 = 3 blocks.
    const DWORD n = ((DWORD)iLength + dwUnit - 1) / dwUnit;
    // Room for the whole message is checked before the first block is filled, so a full buffer
    // turns the message away instead of queuing its beginning.
    if (n > GetFreeBlockNum()) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CSndQueue::InsertDataToSendList, Buffer is Full, iCount[%u], m_iQZUDPHandle[%d]",
                           (unsigned long)(uintptr_t)this, n, m_iQZUDPHandle);
        return QZUDP_NOENOUGH_BUF;
    }
    for (DWORD i = 0; i < n; i++) {
        // Filling this block would move the tail onto the head and make a full ring look empty, so
        // the ring has to grow first.
        if (m_pstTailBlock->pNext == m_pstHeadBlock) {
            const int iRet = IncreaseSendList();
            if (iRet != 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[0x%lX]CSndQueue::InsertDataToSendList, IncreaseSendList Failed, m_iQZUDPHandle[%d]",
                                (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
                return iRet;
            }
        }
        QZUDP_SND_BLOCK* pBlock = m_pstTailBlock;
        pBlock->dwSequence = m_dwNextSeq;
        pBlock->bySendCount = 0;
        pBlock->byMeasured = 0;
        pBlock->dwLastSendTime = 0;
        pBlock->dwFirstSendTime = 0;
        // Every block but the last is full. In the example of 3000 bytes the payloads are 1438,
        // 1438 and 3000 - 2 * 1438 = 124.
        const DWORD dwPayload = (i + 1 < n) ? dwUnit : (DWORD)iLength - (n - 1) * dwUnit;
        BYTE byFrag = QZUDP_FRAG_MIDDLE;
        if (n == 1)
            byFrag = QZUDP_FRAG_WHOLE;
        else if (i == 0)
            byFrag = QZUDP_FRAG_FIRST;
        else if (i + 1 == n)
            byFrag = QZUDP_FRAG_LAST;
        // The acknowledged sequence is the one before the next expected. It is only a first value,
        // as getSendBlock and GetResendBlock write it again. Before anything is received, 0 - 1
        // wraps to 0xFFFFFFFF.
        QZUdpPacket::WriteDataHead(pBlock->pbyData, byVersion, byFrag, wPeerId, pBlock->dwSequence, m_dwNeedSeq - 1,
                                   wOwnId, dwCode);
        memcpy(pBlock->pbyData + dwHead, pData + (size_t)i * dwUnit, dwPayload);
        pBlock->iDataLen = dwHead + dwPayload;
        m_dwNextSeq++;
        m_pstTailBlock = pBlock->pNext;
    }
    m_dwMsgCount++;
    return 0;
}

// Returns the next block not yet transmitted without moving on, so repeated calls give the same
// one until NextCur is called. The block stays out of reach of UpdateWindow until then, which lets
// the caller use it after the lock is dropped.
QZUDP_SND_BLOCK* CSndQueue::getSendBlock()
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (m_pstCurBlock == nullptr || m_pstCurBlock == m_pstTailBlock) return nullptr;
    // The acknowledgement field follows what was received up to this transmission.
    QZUdpPacket::PutU32(m_pstCurBlock->pbyData + 12, m_dwNeedSeq - 1);
    return m_pstCurBlock;
}

void CSndQueue::NextCur()
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (m_pstCurBlock == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CSndQueue::NextCur, NULL == m_pstCurBlock, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return;
    }
    // There is no test against the tail, so call this once for each block that getSendBlock
    // returned; an extra call would step past the queued data.
    m_pstCurBlock = m_pstCurBlock->pNext;
}

void CSndQueue::ResetResendBlock()
{
    qmt::qmt_lock_guard g(&m_csLock);
    m_pstResendBlock = m_pstHeadBlock;
}

// Hands out the sent but unacknowledged blocks one per call, oldest first, and returns null on
// reaching the first unsent block. ResetResendBlock starts the walk again, and so does each
// UpdateWindow.
QZUDP_SND_BLOCK* CSndQueue::GetResendBlock()
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (m_pstResendBlock == nullptr) return nullptr;
    if (m_pstResendBlock == m_pstCurBlock) return nullptr;
    QZUDP_SND_BLOCK* p = m_pstResendBlock;
    m_pstResendBlock = p->pNext;
    QZUdpPacket::PutU32(p->pbyData + 12, m_dwNeedSeq - 1);
    return p;
}

QZUDP_SND_BLOCK* CSndQueue::GetHeadBlock()
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (m_pstHeadBlock == nullptr || m_pstHeadBlock == m_pstCurBlock) return nullptr;
    return m_pstHeadBlock;
}

// Searches only blocks that were sent and are still unacknowledged; a sequence already released or
// not yet sent gives null.
QZUDP_SND_BLOCK* CSndQueue::getBlockBySeq(DWORD dwSequence)
{
    qmt::qmt_lock_guard g(&m_csLock);
    for (QZUDP_SND_BLOCK* p = m_pstHeadBlock; p != nullptr && p != m_pstCurBlock; p = p->pNext) {
        if (p->dwSequence == dwSequence) return p;
    }
    return nullptr;
}

// Applies a cumulative acknowledgement: everything up to and including dwAckSeq is released for
// reuse. Pointers to those blocks must not be used afterwards, as new messages will overwrite
// them.
int CSndQueue::UpdateWindow(DWORD dwAckSeq)
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (m_pstHeadBlock == nullptr) return 0;  // nothing was ever queued
    // Stopping at m_pstCurBlock keeps unsent blocks even if the acknowledged number lies beyond
    // them. The signed difference carries over the wrap: head 0xFFFFFFFF against acknowledgement 1
    // gives -2 and is released.
    while (m_pstHeadBlock != m_pstCurBlock && SeqDiff(m_pstHeadBlock->dwSequence, dwAckSeq) <= 0)
        m_pstHeadBlock = m_pstHeadBlock->pNext;
    // The resend walk may have stood on a block that was just released, so it restarts at the new
    // head.
    m_pstResendBlock = m_pstHeadBlock;
    return 0;
}

void CSndQueue::UpdateNeedSeq(DWORD dwNeedSeq)
{
    qmt::qmt_lock_guard g(&m_csLock);
    m_dwNeedSeq = dwNeedSeq;
}

DWORD CSndQueue::NextUnsentSeq()
{
    qmt::qmt_lock_guard g(&m_csLock);
    // If everything queued has been sent, the answer is the sequence the next queued block will
    // get.
    if (m_pstCurBlock != nullptr && m_pstCurBlock != m_pstTailBlock) return m_pstCurBlock->dwSequence;
    return m_dwNextSeq;
}

bool CSndQueue::HasUnacked()
{
    qmt::qmt_lock_guard g(&m_csLock);
    return m_pstHeadBlock != nullptr && m_pstHeadBlock != m_pstCurBlock;
}

bool CSndQueue::IsEmpty()
{
    qmt::qmt_lock_guard g(&m_csLock);
    // True also before the first message, when both pointers are null. Sent blocks still awaiting
    // acknowledgement count as content.
    return m_pstHeadBlock == m_pstTailBlock;
}

void CSndQueue::SetMTUSize(WORD wMTU)
{
    qmt::qmt_lock_guard g(&m_csLock);
    // The blocks already made keep their size: the unit only shrinks once lists exist.
    if (wMTU <= QZUDP_MTU_OVERHEAD) return;
    const int32_t iUnit = (int32_t)wMTU - QZUDP_MTU_OVERHEAD;
    // An MTU of 1500 gives a unit of 1438. Raising the unit later would let InsertDataToSendList
    // write beyond buffers cut for the smaller one.
    if (m_dwListCount == 0 || iUnit < m_iOneDataSize) m_iOneDataSize = iUnit;
}

void CSndQueue::SetBufSize(DWORD dwSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    // Zero leaves the limit alone here, while SetBufferSize stores it as given, which stops all
    // growth after the first list, and SetSendBufSize takes it as a return to the default.
    if (dwSize != 0) m_iSendBufSize = (int32_t)dwSize;
}

void CSndQueue::SetBufferSize(DWORD dwSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    m_iSendBufSize = (int32_t)dwSize;
}

void CSndQueue::SetSendBufSize(DWORD dwSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    m_iSendBufSize = dwSize == 0 ? QZUDP_QUEUE_LIMIT : (int32_t)dwSize;
}

int CSndQueue::InitParam()
{
    // This also puts the buffer limit, the unit and the handle back to their defaults, so sizes
    // and MTU have to be set after InitParam, not before.
    ReleaseAll();
    return InitQueue();
}

// Frees the lists and with them every block handed out earlier. The sequence counters and
// m_iTotalMallocSize are left as they are; ReleaseAll resets those.
void CSndQueue::ReleaseQueue()
{
    qmt::qmt_lock_guard g(&m_csLock);
    for (DWORD i = 0; i < m_dwListCount; i++) {
        CoreBase_DelArray(m_apList[i]);
        m_apList[i] = nullptr;
    }
    m_dwListCount = 0;
    m_pstCurBlock = m_pstTailBlock = m_pstHeadBlock = m_pstResendBlock = nullptr;
    m_iQZUDPHandle = -1;
}

void CSndQueue::ReleaseAll()
{
    ReleaseQueue();
    qmt::qmt_lock_guard g(&m_csLock);
    m_iTotalMallocSize = 0;
    m_iSendBufSize = QZUDP_QUEUE_LIMIT;
    m_iOneDataSize = QZUDP_DEFAULT_UNIT;
    m_dwNextSeq = 0;
    m_dwMsgCount = 0;
    m_dwNum = 0;
    m_dwNeedSeq = 0;
}

// ---- receive queue ----

CRecvQueue::CRecvQueue()
    : m_iQZUDPHandle(-1),
      m_pstFree(nullptr),
      m_dwListCount(0),
      m_iTotalMallocSize(0),
      m_iRecvBufSize(QZUDP_QUEUE_LIMIT),
      m_dwReadPos(0),
      m_dwReadSeq(0),
      m_dwWriteSeq(0),
      m_bRelease(0),
      m_iOneDataSize(QZUDP_DEFAULT_UNIT),
      m_bCreatedLock(FALSE),
      m_dwStoredCount(0),
      m_dwDropped(0)
{
    memset(m_apList, 0, sizeof(m_apList));
    memset(m_apWindow, 0, sizeof(m_apWindow));
    if (QMT_MutexCreate(&m_csLock, 0) == 0) {
        m_bCreatedLock = TRUE;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CRecvQueue::CRecvQueue, QMT_MutexCreate Failed, syserror[%d]",
                        (unsigned long)(uintptr_t)this, (int)QMT_GetSysLastError());
    }
}

CRecvQueue::~CRecvQueue()
{
    ReleaseAll();
    if (m_bCreatedLock) QMT_MutexDestroy(&m_csLock);
}

int CRecvQueue::InitQueue()
{
    if (!m_bCreatedLock) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CRecvQueue::InitQueue, m_bCreatedLock is False, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return -1;
    }
    // Opens the queue again after ReleaseQueue, which leaves m_bRelease set. Read position and
    // sequences are kept; only ReleaseAll starts them over.
    m_bRelease = 0;
    return 0;
}

// Adds one list of blocks to the free stack. The caller must hold m_csLock, which is not taken
// here.
int CRecvQueue::ContructRecvList()
{
    const DWORD dwUnit = BlockBytes(m_iOneDataSize);
    const DWORD dwBytes = QZUDP_LIST_BLOCKS * sizeof(QZUDP_RECV_BLOCK) + QZUDP_LIST_BLOCKS * dwUnit;
    if (m_dwListCount >= QZUDP_MAX_LISTS) return -1;
    BYTE* pList = static_cast<BYTE*>(CoreBase_NewArray(dwBytes));
    if (pList == nullptr) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%lX]CRecvQueue::ContructRecvList, New Failed, dwOneNewUnitBytes[%u], dwOneNewRecvBytes[%u], "
            "m_iQZUDPHandle[%d]",
            (unsigned long)(uintptr_t)this, dwUnit, dwBytes, m_iQZUDPHandle);
        return -1;
    }
    memset(pList, 0, dwBytes);
    QZUDP_RECV_BLOCK* pRec = reinterpret_cast<QZUDP_RECV_BLOCK*>(pList);
    BYTE* pBuf = pList + QZUDP_LIST_BLOCKS * sizeof(QZUDP_RECV_BLOCK);
    for (DWORD i = 0; i < QZUDP_LIST_BLOCKS; i++) {
        pRec[i].pbyData = pBuf + i * dwUnit;
        pRec[i].pNext = m_pstFree;
        m_pstFree = &pRec[i];
    }
    m_apList[m_dwListCount++] = pList;
    // Only the buffers count against the limit.
    m_iTotalMallocSize += (int32_t)(QZUDP_LIST_BLOCKS * dwUnit);
    return 0;
}

// Lends the top free block without taking it off the stack; InsertArray does that. A packet the
// caller decides to drop thus needs no return step, but only one block can be on loan at a time,
// and a second call gives the same one.
QZUDP_RECV_BLOCK* CRecvQueue::GetEmptyBuffer()
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (!g.locked() || m_bRelease) return nullptr;
    if (m_pstFree == nullptr) {
        if (m_iTotalMallocSize >= m_iRecvBufSize) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[0x%lX]CRecvQueue::GetEmptyBuffer, m_iTotalMallocSize[%d] >= m_iRecvBufSize[%d], "
                               "m_iQZUDPHandle[%d]",
                               (unsigned long)(uintptr_t)this, m_iTotalMallocSize, m_iRecvBufSize, m_iQZUDPHandle);
            return nullptr;
        }
        if (ContructRecvList() != 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CRecvQueue::IncreaseRecvList, ContructRecvList Failed, m_iQZUDPHandle[%d]",
                            (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
            return nullptr;
        }
    }
    // On loan this is the room in the buffer. The caller has to replace it with the length
    // actually received, header included, because the readers compute the payload from it.
    m_pstFree->iDataLen = BlockBytes(m_iOneDataSize);
    return m_pstFree;
}

// Files the block lent by GetEmptyBuffer under its sequence. Returns 0 when stored, 1 when the
// slot is taken and -1 on failure; after 1 or -1 the block has not left the free stack.
int CRecvQueue::InsertArray(QZUDP_RECV_BLOCK* pBlock, DWORD* pdwNeedSeq, BOOL bAdvance)
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (!g.locked()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CRecvQueue::InsertArray, Lock m_csLock Failed, m_iQZUDPHandle[%d], syserror[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle, (int)QMT_GetSysLastError());
        return -1;
    }
    if (pBlock == nullptr || pBlock != m_pstFree) return -1;
    const DWORD dwSlot = pBlock->dwSequence % QZUDP_WINDOW_SLOTS;
    // Sequences a whole window apart share a slot, so the occupant is either the same packet
    // received twice or an older one not yet read. Both ways the newcomer is dropped and the
    // stored block stays.
    if (m_apWindow[dwSlot] != nullptr) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CRecvQueue::InsertArray, The Seq is Already Exist, Drop the Packet, dwSequence[%u], "
                           "dwSlotSeq[%u], m_iQZUDPHandle[%d]",
                           (unsigned long)(uintptr_t)this, pBlock->dwSequence, m_apWindow[dwSlot]->dwSequence,
                           m_iQZUDPHandle);
        return 1;
    }
    m_pstFree = pBlock->pNext;
    pBlock->pNext = nullptr;
    pBlock->byInUse = 1;
    m_apWindow[dwSlot] = pBlock;
    m_dwStoredCount++;
    // One past the highest sequence stored, which is where GetLostSeq stops looking. With 4 as the
    // mark, storing 5 makes it 6, and a late 4 then leaves it at 6.
    if (SeqDiff(pBlock->dwSequence + 1, m_dwWriteSeq) > 0) m_dwWriteSeq = pBlock->dwSequence + 1;
    // Moves the expected sequence over everything now in order: if 6 and 8 are stored and 5
    // arrives, it goes from 5 to 7 and waits there.
    if (bAdvance && pdwNeedSeq != nullptr) {
        // Only a slot holding exactly the expected sequence counts: an older unread
        // block in the same slot is another sequence.
        for (DWORD i = 0; i < QZUDP_WINDOW_SLOTS; i++) {
            QZUDP_RECV_BLOCK* p = m_apWindow[*pdwNeedSeq % QZUDP_WINDOW_SLOTS];
            if (p == nullptr || p->dwSequence != *pdwNeedSeq) break;
            (*pdwNeedSeq)++;
        }
    }
    return 0;
}

// Looks for an unbroken run of sequences from the read position to a closing fragment and reports
// its size; m_csLock must be held. For payloads of 1438, 1438 and 124 it gives 3000 bytes in 3
// blocks. It does not test that the run opens with a first fragment; ReadPacket does.
bool CRecvQueue::WholeAtReadPos(DWORD* pdwPayload, DWORD* pdwBlocks)
{
    DWORD dwPayload = 0;
    for (DWORD i = 0; i < QZUDP_WINDOW_SLOTS; i++) {
        // ReleaseQueue raises this flag before it waits for the lock, so a walk under way can end
        // early.
        if (m_bRelease) return false;
        QZUDP_RECV_BLOCK* p = m_apWindow[(m_dwReadPos + i) % QZUDP_WINDOW_SLOTS];
        if (p == nullptr || p->dwSequence != m_dwReadSeq + i) return false;
        dwPayload += p->iDataLen - p->pbyData[4];
        if (p->byFrag == QZUDP_FRAG_LAST || p->byFrag == QZUDP_FRAG_WHOLE) {
            *pdwPayload = dwPayload;
            *pdwBlocks = i + 1;
            return true;
        }
    }
    return false;
}

BOOL CRecvQueue::CheckWholePacket()
{
    qmt::qmt_lock_guard g(&m_csLock);
    DWORD dwPayload = 0;
    DWORD dwBlocks = 0;
    // TRUE does not promise data: ReadPacket may still discard this message for lacking its first
    // fragment or for being larger than the buffer.
    return WholeAtReadPos(&dwPayload, &dwBlocks) ? TRUE : FALSE;
}

// Copies the next complete message without its headers and returns its length. A result of 0
// covers an incomplete message, bad arguments, a failed lock and a message too large for the
// buffer.
int32_t CRecvQueue::ReadPacket(BYTE* pBuffer, int32_t iSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (!g.locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CRecvQueue::ReadPacket, Lock m_csLock Failed, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return 0;
    }
    if (pBuffer == nullptr || iSize <= 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CRecvQueue::ReadPacket, Invalid Param, pbyBuffer[0x%lX], iBufCount[%d], "
                        "m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, (unsigned long)(uintptr_t)pBuffer, iSize, m_iQZUDPHandle);
        return 0;
    }
    DWORD dwPayload = 0;
    DWORD dwBlocks = 0;
    while (WholeAtReadPos(&dwPayload, &dwBlocks)) {
        QZUDP_RECV_BLOCK* pFirst = m_apWindow[m_dwReadPos];
        bool bDrop = false;
        bool bTooLarge = false;
        if (pFirst->byFrag != QZUDP_FRAG_FIRST && pFirst->byFrag != QZUDP_FRAG_WHOLE) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[0x%lX]CRecvQueue::ReadPacket, Packet with No Begin Unit, Drop It, iBufCount[%d], "
                               "m_dwReadPos[%u], m_iQZUDPHandle[%d]",
                               (unsigned long)(uintptr_t)this, iSize, m_dwReadPos, m_iQZUDPHandle);
            bDrop = true;
        } else if (dwPayload > (DWORD)iSize) {
            // Discarded whole: a part copied and the rest left would read as a new message.
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CRecvQueue::ReadPacket, Data Length[%u] > Buffer Length[%d], m_iQZUDPHandle[%d]",
                            (unsigned long)(uintptr_t)this, dwPayload, iSize, m_iQZUDPHandle);
            bDrop = true;
            bTooLarge = true;
        }
        DWORD dwCopied = 0;
        // Copied or dropped, the blocks go back to the free stack and the read position moves past
        // them, so a discarded message cannot hold up those behind it.
        for (DWORD i = 0; i < dwBlocks; i++) {
            QZUDP_RECV_BLOCK* p = m_apWindow[m_dwReadPos];
            const DWORD dwHead = p->pbyData[4];
            if (!bDrop) {
                memcpy(pBuffer + dwCopied, p->pbyData + dwHead, p->iDataLen - dwHead);
                dwCopied += p->iDataLen - dwHead;
            }
            p->byInUse = 0;
            p->pNext = m_pstFree;
            m_pstFree = p;
            m_apWindow[m_dwReadPos] = nullptr;
            m_dwStoredCount--;
            // Slot and sequence both start at 0 and must step together, since WholeAtReadPos
            // checks one against the other.
            m_dwReadPos = (m_dwReadPos + 1) % QZUDP_WINDOW_SLOTS;
            m_dwReadSeq++;
        }
        if (!bDrop) return (int32_t)dwCopied;
        // A message lacking its beginning is skipped and the loop tries the one behind it.
        m_dwDropped++;
        // The caller's buffer is too small for this one only: the next waits for the next call.
        if (bTooLarge) return 0;
    }
    return 0;
}

// Lists the gaps between the read position and the highest stored sequence. With 10, 12 and 15
// stored and reading at 10 it writes 11, 13 and 14 and returns 12, since both iSize and the result
// are in bytes.
int32_t CRecvQueue::GetLostSeq(DWORD* pdwSeq, int32_t iSize, DWORD dwFirstSeq)
{
    if (pdwSeq == nullptr || iSize <= 0) return 0;
    qmt::qmt_lock_guard g(&m_csLock);
    if (!g.locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CRecvQueue::GetLostSeq, Lock m_csLock Failed, m_iQZUDPHandle[%d]",
                        (unsigned long)(uintptr_t)this, m_iQZUDPHandle);
        return 0;
    }
    const DWORD dwMax = (DWORD)iSize / sizeof(DWORD);
    const QZUDP_RECV_BLOCK* pAtRead = m_apWindow[m_dwReadPos];
    // Offsets are added to this start, so when the read slot is empty dwFirstSeq must be the
    // sequence due in that slot.
    const DWORD dwStart = pAtRead != nullptr ? pAtRead->dwSequence : dwFirstSeq;
    DWORD dwCount = 0;
    for (DWORD i = 0; i < QZUDP_WINDOW_SLOTS; i++) {
        if (m_bRelease) break;
        if (m_apWindow[(m_dwReadPos + i) % QZUDP_WINDOW_SLOTS] != nullptr) continue;
        // Compared as sequences, so the walk also holds across the window's wrap.
        const DWORD dwSeq = dwStart + i;
        if (dwCount == dwMax || SeqDiff(dwSeq, m_dwWriteSeq) >= 0) break;
        pdwSeq[dwCount++] = dwSeq;
    }
    return (int32_t)(dwCount * sizeof(DWORD));
}

void CRecvQueue::SetBufSize(DWORD dwSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (dwSize != 0) m_iRecvBufSize = (int32_t)dwSize;
}

void CRecvQueue::SetRecvBufSize(DWORD dwSize)
{
    qmt::qmt_lock_guard g(&m_csLock);
    m_iRecvBufSize = dwSize == 0 ? QZUDP_QUEUE_LIMIT : (int32_t)dwSize;
}

void CRecvQueue::SetMTUSize(WORD wMTU)
{
    qmt::qmt_lock_guard g(&m_csLock);
    if (wMTU <= QZUDP_MTU_OVERHEAD) return;
    const int32_t iUnit = (int32_t)wMTU - QZUDP_MTU_OVERHEAD;
    // The unit may only shrink while lists exist: GetEmptyBuffer reports the room of a block from
    // the current unit, and a larger one would overstate the older buffers.
    if (m_dwListCount == 0 || iUnit < m_iOneDataSize) m_iOneDataSize = iUnit;
}

void CRecvQueue::ReleaseQueue()
{
    // Set before taking the lock so that readers holding it give up soon, and left set so that
    // GetEmptyBuffer refuses new blocks.
    m_bRelease = 1;
    qmt::qmt_lock_guard g(&m_csLock);
    for (DWORD i = 0; i < m_dwListCount; i++) {
        CoreBase_DelArray(m_apList[i]);
        m_apList[i] = nullptr;
    }
    m_dwListCount = 0;
    m_pstFree = nullptr;
    // The slots point into the lists just freed, so they have to be emptied together with them.
    memset(m_apWindow, 0, sizeof(m_apWindow));
}

void CRecvQueue::ReleaseAll()
{
    ReleaseQueue();
    qmt::qmt_lock_guard g(&m_csLock);
    m_iTotalMallocSize = 0;
    m_iRecvBufSize = QZUDP_QUEUE_LIMIT;
    m_iOneDataSize = QZUDP_DEFAULT_UNIT;
    m_dwReadPos = 0;
    m_dwReadSeq = 0;
    m_dwWriteSeq = 0;
    m_dwStoredCount = 0;
    m_iQZUDPHandle = -1;
    // Cleared last, once positions and sizes are back at their starting values, so no block is
    // lent out from a half-reset queue.
    m_bRelease = 0;
}

}  // namespace Kavrin

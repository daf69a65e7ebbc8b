/*
 * Puts the data packets of one QZ stream back in order, hands their payloads to the receive
 * callback and tells the sender which numbers are missing. Packets enter at PushDateToGetStreamCB:
 * the expected one goes up at once, early ones wait in a sorted node list, and acks leave through
 * the send function. SetRemoteWndSize must have built the nodes first, or packets are ignored. The
 * contiguous sort buffer is a second store with its own calls, but it shares m_dwNeedSeq, the next
 * number to deliver. A separate parser picks heartbeats out of a framed byte stream. Nested calls
 * take m_csRUDPBuf again on the same thread, so that mutex must allow it.
 */
#include "rudp/QZUDPStream.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpDef.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

// The byte-order helpers and sequence arithmetic of the packet layer.
using namespace QZUdpPacket;

namespace {

inline unsigned long Addr(const void* p) { return (unsigned long)(uintptr_t)p; }

// Held payloads come from the size-class pools; with pools off (index -1) from
// the array heap. A node's in-use word remembers which.
constexpr DWORD NODE_USED = 1;
// Set when the payload came from a pool, because pool memory and array memory are given back by
// different calls.
constexpr DWORD NODE_POOLED = 2;

// Null means that memory ran out. An empty payload therefore gets the address of a shared static
// byte, and *pFlags tells FreePayload where the memory came from.
BYTE* AllocPayload(DWORD len, DWORD* pFlags)
{
    static BYTE s_empty;
    if (len == 0) {
        *pFlags = NODE_USED;
        return &s_empty;
    }
    const int32_t kind = MemPool_SizeClassKind(len);
    const int32_t idx = kind >= 0 ? CoreBase_GetMemPoolIndex((DWORD)kind) : -1;
    if (idx >= 0) {
        *pFlags = NODE_USED | NODE_POOLED;
        return (BYTE*)CoreBase_NewMemory((DWORD)idx, len);
    }
    *pFlags = NODE_USED;
    return (BYTE*)CoreBase_NewArray(len);
}

// A length of 0 returns early because such a payload is the shared static byte, which was never
// allocated.
void FreePayload(BYTE* p, DWORD flags, DWORD len)
{
    if (p == nullptr || len == 0) return;
    if (flags & NODE_POOLED)
        CoreBase_DelMemory(p);
    else
        CoreBase_DelArray(p);
}

}  // namespace

// A failed mutex does not stop construction, but InitNodeBuf then refuses to make the stream
// ready.
CQZUDPStream::CQZUDPStream()
{
    if (QMT_MutexCreate(&m_csRUDPBuf, 0) == 0) {
        m_bCreatedLock = 1;
    } else {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZUDPStream::CQZUDPStream, QMT_MutexCreate m_csRUDPBuf Failed, syserror[%d]",
                        Addr(this), (int)QMT_GetSysLastError());
    }
}

// The thread reads its stop flag from this object, so it is joined before anything is freed. The
// mutex goes after the buffers it guards.
CQZUDPStream::~CQZUDPStream()
{
    if (m_hRetSeqThread != QMT_INVALID_THREAD) {
        __atomic_store_n(&m_bRetSeqStop, 1u, __ATOMIC_RELEASE);
        QMT_Thread_Wait(m_hRetSeqThread);
        m_hRetSeqThread = QMT_INVALID_THREAD;
    }
    FreeNodes();
    FreeSortBuf();
    if (m_bCreatedLock) QMT_MutexDestroy(&m_csRUDPBuf);
    m_fnRecvCB = nullptr;
}

void CQZUDPStream::SetRecvCallback(QZSTREAM_RECV_CB fn, void* pUser)
{
    m_fnRecvCB = fn;
    m_pRecvUser = pUser;
}

void CQZUDPStream::SetAckSender(QZSTREAM_SEND_FN fn, void* pUser)
{
    m_fnSend = fn;
    m_pSendUser = pUser;
}

// Sizes the node list a little above the sender's window, so that a full window of early packets
// fits: 299 gives 349 nodes, 300 gives 400. The window is clamped first, which bounds the
// allocation.
void CQZUDPStream::SetRemoteWndSize(DWORD dwWnd)
{
    if (dwWnd > QZSTREAM_WND_MAX) dwWnd = QZSTREAM_WND_MAX;
    m_dwNodeCount = dwWnd < 300 ? dwWnd + 50 : dwWnd + 100;
    InitNodeBuf();
}

void CQZUDPStream::FreeNodes()
{
    if (m_pNodes != nullptr) {
        for (DWORD i = 0; i < m_dwNodeCount; ++i) {
            if (m_pNodes[i].bInUse) FreePayload(m_pNodes[i].pPayload, m_pNodes[i].bInUse, m_pNodes[i].dwLength);
        }
        CoreBase_DelArray(m_pNodes);
        m_pNodes = nullptr;
    }
    if (m_ppFree != nullptr) {
        CoreBase_DelArray(m_ppFree);
        m_ppFree = nullptr;
    }
    m_pHead = m_pTail = nullptr;
    m_dwFreeCount = 0;
    m_bReady = 0;
}

// Either both arrays and the mutex exist and m_bReady is set, or everything is released and
// m_bReady stays 0. The failure path drops the sort buffer too.
void CQZUDPStream::InitNodeBuf()
{
    CGuard lock(&m_csRUDPBuf);
    FreeNodes();
    m_pNodes = (QZSTREAM_NODE*)CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(QZSTREAM_NODE));
    m_ppFree = (QZSTREAM_NODE**)CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(QZSTREAM_NODE*));
    if (m_pNodes != nullptr && m_ppFree != nullptr && m_bCreatedLock) {
        // Zeroed nodes have bInUse 0, which is how FreeNodes knows that a node holds no payload.
        memset(m_pNodes, 0, m_dwNodeCount * sizeof(QZSTREAM_NODE));
        for (DWORD i = 0; i < m_dwNodeCount; ++i) {
            m_pNodes[i].dwIndex = i;
            m_ppFree[i] = &m_pNodes[i];
        }
        m_dwFreeCount = m_dwNodeCount;
        m_bReady = 1;
        return;
    }
    FreeNodes();
    FreeSortBuf();
}

// Sorts a packet by its distance from the expected number: ahead is held, equal is delivered,
// behind was delivered before. The lock is kept across the receive callback and the sending of the
// ack, so both run with the buffer locked.
void CQZUDPStream::PushDateToGetStreamCB(const BYTE* pPacket, DWORD dwKind, DWORD dwDataLen, DWORD bFlag)
{
    if (bFlag != 0 || __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE) || dwKind == 1 || !m_bReady) return;
    ++m_dwRecvCount;
    m_bFirstPacket = 1;
    QZSTREAM_DATA_VIEW v;
    if (!QZStreamPacket::ParseData(pPacket, dwDataLen, &v)) return;

    CGuard lock(&m_csRUDPBuf);
    if (!lock.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZUDPStream::PushDateToGetStreamCB, Lock m_csRUDPBuf Failed, syserror[%d]", Addr(this),
                        (int)QMT_GetSysLastError());
        return;
    }
    // Kept to see at the end whether this packet moved the delivery point.
    const DWORD dwOldNeed = m_dwNeedSeq;
    if (SeqDiff(v.dwSeq, m_dwRecvMaxSeq) > 0) m_dwRecvMaxSeq = v.dwSeq;
    const int32_t d = SeqDiff(v.dwSeq, m_dwNeedSeq);
    // A packet ahead of the expected one proves a gap, so credit 2 sends the ack at once and the
    // sender learns of the loss without delay.
    if (d >= 1) {
        SortListInsert(v.pPayload, v.wPayloadLen, QZSTREAM_DATA, v.dwSeq);
        CheckSortList();
        SendAck(2);
    } else if (d == 0) {
        // The payload goes up straight from the datagram without being copied into a node.
        // CheckSortList then delivers any held packets that were waiting for this one.
        CallbackVideoData(v.pPayload, v.wPayloadLen, QZSTREAM_DATA, v.dwSeq);
        ++m_dwNeedSeq;
        CheckSortList();
    } else {
        // A repeat suggests that the sender missed an earlier ack, so it is answered at once
        // although its data is dropped.
        SendAck(2);
    }
    // Progress in order earns credit 1, so packets 5 and 6 share one ack, sent after 6. While the
    // last ack listed several missing numbers, the credit is 2 and each advance is acknowledged.
    if (m_dwNeedSeq != dwOldNeed) SendAck(m_bManyLost ? 2 : 1);
}

void CQZUDPStream::Unlink(QZSTREAM_NODE* pNode)
{
    if (pNode->pPrev != nullptr)
        pNode->pPrev->pNext = pNode->pNext;
    else
        m_pHead = pNode->pNext;
    if (pNode->pNext != nullptr)
        pNode->pNext->pPrev = pNode->pPrev;
    else
        m_pTail = pNode->pPrev;
    pNode->pNext = pNode->pPrev = nullptr;
}

// The node must be unlinked already. Its payload is freed and the node goes back on top of the
// free stack, ready for the next insert.
void CQZUDPStream::ReleaseNode(QZSTREAM_NODE* pNode)
{
    FreePayload(pNode->pPayload, pNode->bInUse, pNode->dwLength);
    pNode->pPayload = nullptr;
    pNode->bInUse = 0;
    m_ppFree[m_dwFreeCount++] = pNode;
}

// Keeps the list in ascending order by SeqDiff and without duplicates. pAt ends as the first node
// not older than dwSeq, or null when the packet belongs at the tail.
void CQZUDPStream::SortListInsert(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    // Early packets as large as the sender makes them are held, so one loss does
    // not turn every later large packet into a resend.
    if (dwLen > QZSTREAM_DATA_PAYLOAD_MAX) return;
    QZSTREAM_NODE* pAt = m_pHead;
    while (pAt != nullptr && SeqDiff(pAt->dwSeq, dwSeq) < 0) pAt = pAt->pNext;
    if (pAt != nullptr && pAt->dwSeq == dwSeq) return;
    // With no node free, the lower number wins because it is due sooner: a packet beyond the tail
    // is dropped, otherwise the tail is evicted and must be sent again. With 6 to 9 held except 7,
    // an arriving 7 pushes out 9.
    if (m_dwFreeCount == 0) {
        if (m_pTail == nullptr || SeqDiff(dwSeq, m_pTail->dwSeq) > 0) return;
        QZSTREAM_NODE* pTail = m_pTail;
        Unlink(pTail);
        ReleaseNode(pTail);
        // The insert position was the node just released, so the new packet becomes the tail.
        if (pAt == pTail) pAt = nullptr;
    }
    DWORD flags = 0;
    // The payload is allocated before a node is popped, so a failed allocation leaves the free
    // stack as it was.
    BYTE* pStore = AllocPayload(dwLen, &flags);
    if (pStore == nullptr) return;
    QZSTREAM_NODE* pNode = m_ppFree[--m_dwFreeCount];
    if (dwLen != 0) memcpy(pStore, pPayload, dwLen);
    pNode->bInUse = flags;
    pNode->dwSeq = dwSeq;
    pNode->dwType = dwType;
    pNode->dwLength = dwLen;
    pNode->pPayload = pStore;
    if (pAt == nullptr) {
        pNode->pPrev = m_pTail;
        pNode->pNext = nullptr;
        if (m_pTail != nullptr)
            m_pTail->pNext = pNode;
        else
            m_pHead = pNode;
        m_pTail = pNode;
    } else {
        pNode->pNext = pAt;
        pNode->pPrev = pAt->pPrev;
        if (pAt->pPrev != nullptr)
            pAt->pPrev->pNext = pNode;
        else
            m_pHead = pNode;
        pAt->pPrev = pNode;
    }
}

// Delivers the run of held packets that starts at the expected number and stops at the first gap.
// With 5 expected and 5, 6 and 8 held, 5 and 6 go up and 7 is expected next.
void CQZUDPStream::CheckSortList()
{
    while (m_pHead != nullptr && m_pHead->dwSeq == m_dwNeedSeq) {
        QZSTREAM_NODE* pNode = m_pHead;
        Unlink(pNode);
        CallbackVideoData(pNode->pPayload, pNode->dwLength, pNode->dwType, pNode->dwSeq);
        m_dwNeedSeq = pNode->dwSeq + 1;
        // Released only now, because the callback and the line above still read the node and its
        // payload.
        ReleaseNode(pNode);
    }
}

// Both stores and the direct path deliver through here. The payload pointer may lie in a datagram,
// a node or the sort buffer, all of which are reused afterwards, so the callback must take what it
// needs before it returns.
void CQZUDPStream::CallbackVideoData(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    // A jump in the delivered numbers is logged and the check starts again from dwSeq; the data
    // still goes up.
    if (m_dwCheckSeq != dwSeq) {
        LogModule_Print(LOG_LEVEL_DBG,
                        "[0x%lX]CQZUDPStream::CallbackVideoData, m_dwCheckSeq[%d] != dwSeq[%d], dwDataLen[%d], "
                        "dwType[%d], m_dwSortBufSize[%d]",
                        Addr(this), (int)m_dwCheckSeq, (int)dwSeq, (int)dwLen, (int)dwType, (int)m_dwSortBufSize);
        m_dwCheckSeq = dwSeq;
    }
    ++m_dwCheckSeq;
    if (dwType == QZSTREAM_DATA && m_fnRecvCB != nullptr) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CQZUDPStream::CallbackVideoData, m_fnRecvCB, dwSeq[%d], dwDataLen[%d], dwType[%d], "
                           "m_dwSortBufSize[%d]",
                           Addr(this), (int)dwSeq, (int)dwLen, (int)dwType, (int)m_dwSortBufSize);
        // The third argument is 0 until the callback has returned non-zero once, and 1 from then
        // on.
        if (m_fnRecvCB(pPayload, dwLen, m_bStarted ? 1 : 0, m_pRecvUser) != 0) m_bStarted = 1;
    }
}

// Collects credit and sends once it reaches 2; the count then restarts at 0, even if the send
// fails. There is no retry here: a later packet brings the next ack.
void CQZUDPStream::SendAck(DWORD dwCredit)
{
    m_dwAckCredit += dwCredit;
    if (m_dwAckCredit < 2 || __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE)) return;
    m_dwAckCredit = 0;
    DWORD table[QZSTREAM_ACK_MAX_SEQ];
    const DWORD n = GenerateSeqTableByNode(table, QZSTREAM_ACK_MAX_SEQ);
    // Two entries are the normal content, the newest number and the expected one. A third means
    // that at least one more number is missing, which makes PushDateToGetStreamCB acknowledge
    // faster.
    m_bManyLost = n >= 3 ? 1 : 0;
    if (n == 0) return;
    BYTE pkt[QZSTREAM_ACK_HEAD_LEN + 4 * QZSTREAM_ACK_MAX_SEQ];
    const DWORD total = QZStreamPacket::BuildAck(pkt, m_wRemoteLink, m_dwRecognizeCode, table, (WORD)n);
    const int32_t sent = m_fnSend != nullptr ? m_fnSend(m_pSendUser, pkt, total) : -1;
    if (sent == (int32_t)total) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CQZUDPStream::SendAck, QMT_SendTo SUCC, m_stSock[%d], dwTotalLen[%d], dwAckNum[%d]",
                           Addr(this), 0, (int)total, (int)n);
    } else {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZUDPStream::SendAck, QMT_SendTo Failed, m_stSock[%d], dwTotalLen[%d], dwAckNum[%d], "
                        "syserror[%d]",
                        Addr(this), 0, (int)total, (int)n, (int)QMT_GetSysLastError());
    }
}

// Lists the newest number received, the expected one, then the gaps between held packets, up to
// QZSTREAM_ACK_MAX_SEQ entries. With 5 expected and 8 and 9 held, the table is 9, 5, 6, 7. Returns
// 0 only when the lock fails or dwMax is 0.
DWORD CQZUDPStream::GenerateSeqTableByNode(DWORD* pTable, DWORD dwMax)
{
    CGuard lock(&m_csRUDPBuf);
    if (!lock.IsLocked()) return 0;
    DWORD tmp[QZSTREAM_ACK_MAX_SEQ];
    DWORD n = 0;
    tmp[n++] = m_dwRecvMaxSeq;
    tmp[n++] = m_dwNeedSeq;
    DWORD e = m_dwNeedSeq + 1;
    LogModule_PrintTag(LOG_TAG_RUDP, "[0x%lX]CQZUDPStream::GenerateSeqTableByNode, m_dwRecvMaxSeq[%d], dwNeedSeq[%d]",
                       Addr(this), (int)m_dwRecvMaxSeq, (int)e);
    for (QZSTREAM_NODE* p = m_pHead; p != nullptr && n < QZSTREAM_ACK_MAX_SEQ; p = p->pNext) {
        while (e != p->dwSeq && SeqDiff(e, p->dwSeq) < 0 && n < QZSTREAM_ACK_MAX_SEQ) tmp[n++] = e++;
        // The scan goes on behind this held packet, so held numbers are not listed as missing.
        e = p->dwSeq + 1;
    }
    const DWORD out = n < dwMax ? n : dwMax;
    memcpy(pTable, tmp, out * sizeof(DWORD));
    return out;
}

// ---- the contiguous sort buffer ----

void CQZUDPStream::FreeSortBuf()
{
    if (m_pSortBuf != nullptr) CoreBase_DelArray(m_pSortBuf);
    m_pSortBuf = nullptr;
    m_dwSortBufSize = 0;
    m_dwSortBufLen = 0;
}

// Whatever the old buffer held is dropped without being delivered. Size 0 just removes the buffer
// and counts as success.
BOOL CQZUDPStream::SetSortBufSize(DWORD dwSize)
{
    CGuard lock(&m_csRUDPBuf);
    FreeSortBuf();
    if (dwSize == 0) return TRUE;
    m_pSortBuf = (BYTE*)CoreBase_NewArray(dwSize);
    if (m_pSortBuf == nullptr) return FALSE;
    memset(m_pSortBuf, 0, dwSize);
    m_dwSortBufSize = dwSize;
    return TRUE;
}

// An entry is stored as payload length at offset 0, type at 4 and sequence number at 8, with the
// payload after QZSTREAM_SORTBUF_ENTRY_HEAD bytes. Entries lie back to back in ascending order.
DWORD CQZUDPStream::SortBufSeqAt(DWORD dwOffset) const { return GetU32(m_pSortBuf + dwOffset + 8); }

DWORD CQZUDPStream::SortBufEntrySize(DWORD dwOffset) const
{
    return GetU32(m_pSortBuf + dwOffset) + QZSTREAM_SORTBUF_ENTRY_HEAD;
}

BOOL CQZUDPStream::FindSeqInBuf(DWORD dwSeq)
{
    CGuard lock(&m_csRUDPBuf);
    for (DWORD off = 0; off < m_dwSortBufLen; off += SortBufEntrySize(off)) {
        if (SortBufSeqAt(off) == dwSeq) return TRUE;
    }
    return FALSE;
}

// Delivers the first entry even if numbers before it are missing; the expected number then jumps
// past that gap. The caller holds the lock.
void CQZUDPStream::CallbackBufHead()
{
    if (m_dwSortBufLen == 0) return;
    const DWORD dwLen = GetU32(m_pSortBuf);
    const DWORD dwType = GetU32(m_pSortBuf + 4);
    const DWORD dwSeq = GetU32(m_pSortBuf + 8);
    CallbackVideoData(m_pSortBuf + QZSTREAM_SORTBUF_ENTRY_HEAD, dwLen, dwType, dwSeq);
    m_dwNeedSeq = dwSeq + 1;
    const DWORD dwEntry = dwLen + QZSTREAM_SORTBUF_ENTRY_HEAD;
    // The remaining entries slide to the front, so the head is at offset 0 again. This must follow
    // the callback, which reads the payload in place.
    memmove(m_pSortBuf, m_pSortBuf + dwEntry, m_dwSortBufLen - dwEntry);
    m_dwSortBufLen -= dwEntry;
    memset(m_pSortBuf + m_dwSortBufLen, 0, dwEntry);
}

void CQZUDPStream::CheckSortBuf()
{
    CGuard lock(&m_csRUDPBuf);
    while (m_dwSortBufLen > 0 && SortBufSeqAt(0) == m_dwNeedSeq) CallbackBufHead();
}

// Inserts in order, and makes room by delivering the oldest entries early rather than dropping the
// new one. A gap in front of those entries is thereby given up.
void CQZUDPStream::SortBufInsert(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    CGuard lock(&m_csRUDPBuf);
    if (!lock.IsLocked() || m_pSortBuf == nullptr || (pPayload == nullptr && dwLen != 0)) return;
    // The first test keeps the sum in the second from wrapping for a huge length. Together they
    // ensure that an entry fits an empty buffer, so the loop below ends before it could read the
    // head of an empty one.
    if (dwLen >= m_dwSortBufSize || dwLen + QZSTREAM_SORTBUF_ENTRY_HEAD >= m_dwSortBufSize) return;
    // A number already delivered would be delivered again and move the expected one back.
    if (SeqDiff(dwSeq, m_dwNeedSeq) < 0 || FindSeqInBuf(dwSeq)) return;
    const DWORD dwEntry = dwLen + QZSTREAM_SORTBUF_ENTRY_HEAD;
    while (m_dwSortBufSize - m_dwSortBufLen < dwEntry) {
        const DWORD dwHeadSeq = SortBufSeqAt(0);
        if (dwSeq == dwHeadSeq) return;
        if (SeqDiff(dwSeq, dwHeadSeq) < 0) {
            // Older than all that is held and no room: it goes up at once.
            CallbackVideoData(pPayload, dwLen, dwType, dwSeq);
            m_dwNeedSeq = dwSeq + 1;
            CheckSortBuf();
            return;
        }
        CallbackBufHead();
    }
    DWORD off = 0;
    while (off < m_dwSortBufLen) {
        const DWORD dwAt = SortBufSeqAt(off);
        if (dwAt == dwSeq) return;
        if (SeqDiff(dwAt, dwSeq) > 0) break;
        off += SortBufEntrySize(off);
    }
    // Opens a hole of dwEntry bytes at the insert position; the loop above made sure that the
    // shifted tail still fits.
    memmove(m_pSortBuf + off + dwEntry, m_pSortBuf + off, m_dwSortBufLen - off);
    PutU32(m_pSortBuf + off, dwLen);
    PutU32(m_pSortBuf + off + 4, dwType);
    PutU32(m_pSortBuf + off + 8, dwSeq);
    if (dwLen != 0) memcpy(m_pSortBuf + off + QZSTREAM_SORTBUF_ENTRY_HEAD, pPayload, dwLen);
    m_dwSortBufLen += dwEntry;
}

// Like GenerateSeqTableByNode, but for the sort buffer and without the newest number in front.
// With 5 expected and 7 to 12 held, it gives 5, 6.
DWORD CQZUDPStream::GenerateSeqTable(DWORD* pTable, DWORD dwMax)
{
    CGuard lock(&m_csRUDPBuf);
    if (!lock.IsLocked() || pTable == nullptr) return 0;
    DWORD tmp[QZSTREAM_ACK_MAX_SEQ];
    DWORD n = 0;
    tmp[n++] = m_dwNeedSeq;
    DWORD e = m_dwNeedSeq + 1;
    DWORD dwWalked = 0;
    for (DWORD off = 0; off < m_dwSortBufLen; off += SortBufEntrySize(off), ++dwWalked) {
        const DWORD dwAt = SortBufSeqAt(off);
        while (e != dwAt && SeqDiff(e, dwAt) < 0 && n < QZSTREAM_ACK_MAX_SEQ) tmp[n++] = e++;
        e = dwAt + 1;
    }
    // With fewer than six entries held, just the expected number is reported, since the other gaps
    // may be packets that are merely late.
    if (dwWalked < 6) n = 1;
    const DWORD out = n < dwMax ? n : dwMax;
    memcpy(pTable, tmp, out * sizeof(DWORD));
    return out;
}

// Gives up one missing number per call, not all those up to dwSeq. With 5 expected, 6 and 7 held
// and dwSeq 9, the expected number becomes 6, both entries go up and 8 is expected next.
void CQZUDPStream::SkipLostSeq(DWORD dwSeq)
{
    CGuard lock(&m_csRUDPBuf);
    if (SeqDiff(dwSeq, m_dwNeedSeq) <= 0) return;
    ++m_dwNeedSeq;
    CheckSortBuf();
}

// ---- the framed byte stream ----

DWORD CQZUDPStream::InputTCPData(const BYTE* pData, DWORD dwLen, DWORD bFlag)
{
    if (dwLen == 0 || bFlag != 0 || pData == nullptr) return 1;
    CGuard lock(&m_csRUDPBuf);
    FillTCPData(pData, dwLen);
    return 1;
}

void CQZUDPStream::FillTCPData(const BYTE* pData, DWORD dwLen)
{
    // What does not fit waits for the next round instead of being cut off, so a
    // long input and a frame across two inputs both arrive whole.
    while (dwLen > 0) {
        // At least 1 here, because a buffer still full after parsing is emptied below; each round
        // therefore takes some input.
        const DWORD dwRoom = QZSTREAM_TCP_BUF_LEN - m_dwTCPDataLen;
        const DWORD dwTake = dwLen < dwRoom ? dwLen : dwRoom;
        memcpy(m_abyTCPData + m_dwTCPDataLen, pData, dwTake);
        m_dwTCPDataLen += dwTake;
        pData += dwTake;
        dwLen -= dwTake;
        ParseTCPData();
        if (m_dwTCPDataLen == QZSTREAM_TCP_BUF_LEN) {
            // Unreachable while frames are at most 2002 bytes; kept so no input
            // can stall the loop.
            memset(m_abyTCPData, 0, sizeof(m_abyTCPData));
            m_dwTCPDataLen = 0;
        }
    }
}

// A frame is the bytes EE FF, a 16-bit length, a 16-bit number and a type byte. The length leaves
// out the two marker bytes, so a length of 20 means 22 bytes in all. Heartbeats update
// m_wLastHeartSeq; frames of other types are stepped over.
void CQZUDPStream::ParseTCPData()
{
    DWORD i = 0;
    // Stops with one or two bytes left, as they may be the start of a marker whose rest comes with
    // the next input.
    while (m_dwTCPDataLen - i > 2) {
        const BYTE* p = m_abyTCPData + i;
        if (p[0] != 0xEE || p[1] != 0xFF) {
            ++i;
            continue;
        }
        if (m_dwTCPDataLen - i < 4) break;
        const DWORD dwFrameLen = GetU16(p + 2);
        // A length out of range means the marker was chance data, so the search resumes one byte
        // further instead of trusting the length and skipping a real frame.
        if (dwFrameLen > QZSTREAM_TCP_FRAME_MAX || dwFrameLen < QZSTREAM_TCP_FRAME_MIN) {
            ++i;
            continue;
        }
        // The frame is incomplete: i stays on its marker, so the move below keeps it whole for the
        // next input.
        if (m_dwTCPDataLen - i < dwFrameLen + 2) break;
        if (p[6] == QZSTREAM_TCP_HEART) {
            m_wLastHeartSeq = GetU16(p + 4);
            LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZUDPStream::ParseTCPData, Recv Heart, wSeq[%d]", Addr(this),
                            (int)m_wLastHeartSeq);
        }
        i += dwFrameLen + 2;
    }
    // Consumed bytes are dropped and the unfinished rest moves to the front, where FillTCPData
    // appends.
    memmove(m_abyTCPData, m_abyTCPData + i, m_dwTCPDataLen - i);
    m_dwTCPDataLen -= i;
    memset(m_abyTCPData + m_dwTCPDataLen, 0, QZSTREAM_TCP_BUF_LEN - m_dwTCPDataLen);
}

// ---- start command and heartbeat thread ----

int32_t CQZUDPStream::SendStartCommandToDev()
{
    // Zeroed first, so the bytes not set below go out as 0.
    BYTE cmd[QZSTREAM_START_CMD_LEN] = {};
    PutU32(cmd, QZSTREAM_START_CMD_LEN);
    cmd[4] = 2;
    PutU32(cmd + 8, m_dwStartCmd);
    PutU16(cmd + 12, m_wRemoteLink);
    const int32_t sent = m_fnSend != nullptr ? m_fnSend(m_pSendUser, cmd, sizeof(cmd)) : -1;
    // A short send counts as a failure too and returns -1, so a caller never sees a partial count.
    if (sent < (int32_t)sizeof(cmd)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZUDPStream::SendStartCommandToDev, QMT_SendTo Failed, m_stSock[%d], dwTotalLen[%d], "
                        "syserror[%d]",
                        Addr(this), 0, (int)sizeof(cmd), (int)QMT_GetSysLastError());
        CoreBase_SetLastError(QZUDP_ERR_SEND);
        return sent < 0 ? sent : -1;
    }
    return sent;
}

// Refuses a second start while a thread handle is held, since overwriting it would leave the first
// thread without anyone to join it.
BOOL CQZUDPStream::StartSendRetSeqThread()
{
    if (m_hRetSeqThread != QMT_INVALID_THREAD) return FALSE;
    // Cleared before the thread exists, so that it cannot see an old stop request and exit at
    // once.
    __atomic_store_n(&m_bRetSeqStop, 0u, __ATOMIC_RELEASE);
    m_hRetSeqThread = QMT_Thread_Create(&SendRetSeqThread, this, QZSTREAM_RETSEQ_STACK, 0);
    return m_hRetSeqThread != QMT_INVALID_THREAD ? TRUE : FALSE;
}

// Polls the stop flag every 5 ms, so the destructor's join takes about one sleep at most.
uint32_t CQZUDPStream::SendRetSeqThread(void* pParam)
{
    CQZUDPStream* pThis = static_cast<CQZUDPStream*>(pParam);
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZUDPStream::SendRetSeqThread, in", Addr(pThis));
    while (!__atomic_load_n(&pThis->m_bRetSeqStop, __ATOMIC_ACQUIRE)) QMT_Sleep(5);
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZUDPStream::SendRetSeqThread, Exit", Addr(pThis));
    return 0;
}

}  // namespace Kavrin

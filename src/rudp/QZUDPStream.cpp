#include "rudp/QZUDPStream.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

using QZUdpPacket::SeqDiff;

namespace {

inline unsigned long Addr(const void* p) { return (unsigned long)(uintptr_t)p; }

// Held payloads come from the size-class pools; with pools off (index -1) from
// the array heap. A node's in-use word remembers which.
constexpr DWORD NODE_USED = 1;
constexpr DWORD NODE_POOLED = 2;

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

void FreePayload(BYTE* p, DWORD flags, DWORD len)
{
    if (p == nullptr || len == 0) return;
    if (flags & NODE_POOLED)
        CoreBase_DelMemory(p);
    else
        CoreBase_DelArray(p);
}

}  // namespace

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

CQZUDPStream::~CQZUDPStream()
{
    FreeNodes();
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

void CQZUDPStream::InitNodeBuf()
{
    CGuard lock(&m_csRUDPBuf);
    FreeNodes();
    m_pNodes = (QZSTREAM_NODE*)CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(QZSTREAM_NODE));
    m_ppFree = (QZSTREAM_NODE**)CoreBase_NewArray(m_dwNodeCount * (DWORD)sizeof(QZSTREAM_NODE*));
    if (m_pNodes != nullptr && m_ppFree != nullptr && m_bCreatedLock) {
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
}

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
    const DWORD dwOldNeed = m_dwNeedSeq;
    if (SeqDiff(v.dwSeq, m_dwRecvMaxSeq) > 0) m_dwRecvMaxSeq = v.dwSeq;
    const int32_t d = SeqDiff(v.dwSeq, m_dwNeedSeq);
    if (d >= 1) {
        SortListInsert(v.pPayload, v.wPayloadLen, QZSTREAM_DATA, v.dwSeq);
        CheckSortList();
        SendAck(2);
    } else if (d == 0) {
        CallbackVideoData(v.pPayload, v.wPayloadLen, QZSTREAM_DATA, v.dwSeq);
        ++m_dwNeedSeq;
        CheckSortList();
    } else {
        SendAck(2);
    }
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

void CQZUDPStream::ReleaseNode(QZSTREAM_NODE* pNode)
{
    FreePayload(pNode->pPayload, pNode->bInUse, pNode->dwLength);
    pNode->pPayload = nullptr;
    pNode->bInUse = 0;
    m_ppFree[m_dwFreeCount++] = pNode;
}

void CQZUDPStream::SortListInsert(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    // Early packets as large as the sender makes them are held, so one loss does
    // not turn every later large packet into a resend.
    if (dwLen > QZSTREAM_DATA_PAYLOAD_MAX) return;
    QZSTREAM_NODE* pAt = m_pHead;
    while (pAt != nullptr && SeqDiff(pAt->dwSeq, dwSeq) < 0) pAt = pAt->pNext;
    if (pAt != nullptr && pAt->dwSeq == dwSeq) return;
    if (m_dwFreeCount == 0) {
        if (m_pTail == nullptr || SeqDiff(dwSeq, m_pTail->dwSeq) > 0) return;
        QZSTREAM_NODE* pTail = m_pTail;
        Unlink(pTail);
        ReleaseNode(pTail);
        if (pAt == pTail) pAt = nullptr;
    }
    DWORD flags = 0;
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

void CQZUDPStream::CheckSortList()
{
    while (m_pHead != nullptr && m_pHead->dwSeq == m_dwNeedSeq) {
        QZSTREAM_NODE* pNode = m_pHead;
        Unlink(pNode);
        CallbackVideoData(pNode->pPayload, pNode->dwLength, pNode->dwType, pNode->dwSeq);
        m_dwNeedSeq = pNode->dwSeq + 1;
        ReleaseNode(pNode);
    }
}

void CQZUDPStream::CallbackVideoData(const BYTE* pPayload, DWORD dwLen, DWORD dwType, DWORD dwSeq)
{
    if (m_dwCheckSeq != dwSeq) {
        LogModule_Print(LOG_LEVEL_DBG,
                        "[0x%lX]CQZUDPStream::CallbackVideoData, m_dwCheckSeq[%d] != dwSeq[%d], dwDataLen[%d], "
                        "dwType[%d], m_dwSortBufSize[%d]",
                        Addr(this), (int)m_dwCheckSeq, (int)dwSeq, (int)dwLen, (int)dwType, 0);
        m_dwCheckSeq = dwSeq;
    }
    ++m_dwCheckSeq;
    if (dwType == QZSTREAM_DATA && m_fnRecvCB != nullptr) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CQZUDPStream::CallbackVideoData, m_fnRecvCB, dwSeq[%d], dwDataLen[%d], dwType[%d], "
                           "m_dwSortBufSize[%d]",
                           Addr(this), (int)dwSeq, (int)dwLen, (int)dwType, 0);
        if (m_fnRecvCB(pPayload, dwLen, m_bStarted ? 1 : 0, m_pRecvUser) != 0) m_bStarted = 1;
    }
}

void CQZUDPStream::SendAck(DWORD dwCredit)
{
    m_dwAckCredit += dwCredit;
    if (m_dwAckCredit < 2 || __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE)) return;
    m_dwAckCredit = 0;
    DWORD table[QZSTREAM_ACK_MAX_SEQ];
    const DWORD n = GenerateSeqTableByNode(table, QZSTREAM_ACK_MAX_SEQ);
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
        e = p->dwSeq + 1;
    }
    const DWORD out = n < dwMax ? n : dwMax;
    memcpy(pTable, tmp, out * sizeof(DWORD));
    return out;
}

}  // namespace Kavrin

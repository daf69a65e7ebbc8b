/*
 * Sends payloads over UDP and keeps each one in a ring of ready-built datagrams until the peer
 * acknowledges it. ConnectRemote repeats the connect packet until ParseSynRet records the answer;
 * from then on SendVideoData stores a payload and sends it at once if the window allows. ParseAck
 * takes in acknowledgements, updates the round-trip estimate and scores missing packets, while the
 * resend thread removes what was acknowledged and sends what is due. m_csBuf guards the ring,
 * window and counters, m_csACK the last ACK; where both are held, m_csACK is taken first. Start
 * must come before connecting or storing, because it allocates the ring and clears the exit flag.
 */
#include "rudp/QZClientStream.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdp.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

using QZUdpPacket::SeqDiff;

#define QZCS_SELF ((unsigned long)(uintptr_t)this)

namespace {

// Entries start on 4-byte boundaries so their headers can be read in place.
inline DWORD EntrySize(DWORD dwDatagram) { return (QZSTREAM_ENTRY_HEAD_LEN + dwDatagram + 3u) & ~3u; }

// A send error that only says the socket buffer is full for the moment.
bool TransientSendError(DWORD dwError) { return dwError == QMT_ERR_WOULDBLOCK || dwError == (DWORD)105 /*ENOBUFS*/; }

// Lower bound in milliseconds for the deviation part of the resend timeout. On a very steady link
// the measured deviation approaches zero, and without the floor a small delay would already
// trigger a resend.
constexpr DWORD RTT_DEV_FLOOR = 200;
// Longest sleep of the resend thread on an empty ring. A semaphore post normally ends it sooner,
// so this only limits how long a missed wake-up could last.
constexpr DWORD IDLE_WAIT_MS = 1000;

}  // namespace

// The exit flag starts at 1, so payloads are not sent and ConnectRemote gives up until Start
// clears it. The timeout of 300 ms holds until the first round-trip sample replaces it.
CQZClientStream::CQZClientStream()
    : m_bExit(1),
      m_socketUDP(QMT_INVALID_SOCKET),
      m_pRSendBuf(nullptr),
      m_dwRBufSize(QZSTREAM_RBUF_DEFAULT),
      m_dwRBufAllocated(0),
      m_dwRBufDataLen(0),
      m_dwHead(0),
      m_dwTail(0),
      m_dwWrapAt(0),
      m_dwEntryCount(0),
      m_dwSequence(0),
      dwSendWndMax(25),
      m_dwSendWndBlockCtrl(25),
      m_fSendFactor(25.0f),
      m_dwWndCheckCount(0),
      dwResendCountMax(3),
      dwOneSendWnd(5),
      dwMaxGoBackTime(500),
      m_dwInFlight(0),
      m_dwResendCount(0),
      m_hResendThread(QMT_INVALID_THREAD),
      m_bCreatedBufLock(FALSE),
      m_semWork(nullptr),
      m_bCreatedWorkSem(FALSE),
      m_dwSentBytes(0),
      m_dwFourthStat(0),
      m_dwAckedBytes(0),
      m_dwDroppedBytes(0),
      m_dwLastSampleBytes(0),
      m_dwLastSampleTick(QZUdp_NowMs()),
      m_dwExpectRate(0),
      m_dwSamplePos(0),
      m_dwLastAverageRate(0),
      m_dwDetectDataSendRate(0),
      m_fFloatAverage(0.0f),
      m_dwFloatPos(0),
      m_bCreatedACK(FALSE),
      m_wACKNum(0),
      m_bHadSendData(0),
      m_wRemoteLink(0xFFFF),
      m_dwResendPasses(0),
      m_dwRecognizeCode(0),
      m_bStop(0),
      m_dwAckThrough(0),
      m_dwLastAckNeed(0),
      m_bHaveAckNeed(FALSE),
      m_dwSRTT(0),
      m_dwMDev(0),
      m_dwMDevMax(0),
      m_dwRTTVar(0),
      m_dwRTTPeriod(0),
      m_dwRTO(300),
      m_dwBitrate(0),
      m_bHaveBitrate(FALSE),
      m_SemSignal(nullptr),
      m_bCreatedSem(FALSE),
      m_fnSendTo(nullptr),
      m_pSendToUser(nullptr),
      m_dwTransientErrors(0)
{
    memset(m_adwACK, 0, sizeof(m_adwACK));
    memset(m_adwBufLenSample, 0, sizeof(m_adwBufLenSample));
    memset(m_adwRateSample, 0, sizeof(m_adwRateSample));
    memset(m_afFloatSample, 0, sizeof(m_afFloatSample));
    memset(&m_struRemote, 0, sizeof(m_struRemote));
    // These two exist from construction on because the setters lock m_csBuf even before Start. A
    // constructor cannot return a failure, so the outcome is kept in flags and Start refuses to
    // run if either is FALSE.
    m_bCreatedBufLock = QMT_MutexCreate(&m_csBuf, 0) == 0 ? TRUE : FALSE;
    m_bCreatedWorkSem = QMT_SemCreate(&m_semWork, 0) == 0 ? TRUE : FALSE;
}

// Stop joins the resend thread before the mutexes and semaphores it uses are destroyed. Exceptions
// are swallowed because one leaving a destructor would end the process, and the flags limit
// destruction to what was really created.
CQZClientStream::~CQZClientStream()
{
    try {
        Stop();
    } catch (...) {}
    if (m_bCreatedSem) QMT_SemDestroy(&m_SemSignal);
    if (m_bCreatedACK) QMT_MutexDestroy(&m_csACK);
    if (m_bCreatedWorkSem) QMT_SemDestroy(&m_semWork);
    if (m_bCreatedBufLock) QMT_MutexDestroy(&m_csBuf);
}

void CQZClientStream::SetRemoteAddr(const QMT_ADDR_T* pAddr)
{
    if (pAddr != nullptr) m_struRemote = *pAddr;
}

// Function and user pointer change together under the lock that the senders hold, so a send never
// pairs a new function with an old pointer.
void CQZClientStream::SetSendFn(QZSTREAM_SENDTO_FN fn, void* pUser)
{
    CGuard guard(&m_csBuf);
    m_fnSendTo = fn;
    m_pSendToUser = pUser;
}

// The caller holds m_csBuf, and so a replacement send function also runs with that lock held.
// Callers compare the result with the datagram length to recognise a complete send.
int32_t CQZClientStream::SendDatagram(const BYTE* pData, DWORD dwLen)
{
    if (m_fnSendTo != nullptr) return m_fnSendTo(m_pSendToUser, m_socketUDP, pData, dwLen, &m_struRemote);
    return QMT_SendTo(m_socketUDP, pData, dwLen, &m_struRemote);
}

// Can be called again while running: resources that exist are kept and a held thread handle
// returns 0 at once. If a send failure has ended the thread, the handle is still held, so Stop has
// to come before a new Start.
int32_t CQZClientStream::Start()
{
    if (!m_bCreatedBufLock || !m_bCreatedWorkSem) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::Start, CheckResouce Failed", QZCS_SELF);
        return -1;
    }
    if (!m_bCreatedACK) {
        if (QMT_MutexCreate(&m_csACK, 0) != 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CQZClientStream::Start, QMT_MutexCreate m_csACK Failed, syserror[%d]", QZCS_SELF,
                            (int)QMT_GetSysLastError());
            return -1;
        }
        m_bCreatedACK = TRUE;
    }
    if (!m_bCreatedSem) {
        if (QMT_SemCreate(&m_SemSignal, 0) != 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CQZClientStream::Start, QMT_SemCreate m_SemSignal Failed, syserror[%d]", QZCS_SELF,
                            (int)QMT_GetSysLastError());
            Stop();
            return -1;
        }
        m_bCreatedSem = TRUE;
    }
    if (m_hResendThread != QMT_INVALID_THREAD) return 0;
    BOOL bBuffer = TRUE;
    {
        CGuard guard(&m_csBuf);
        if (m_pRSendBuf == nullptr) {
            // The ring takes the size that is set at this moment. m_dwRBufAllocated remembers it
            // separately, because SetAjustParam and SetBitrate may change m_dwRBufSize while this
            // ring stays in use.
            m_pRSendBuf = static_cast<BYTE*>(CoreBase_NewArray(m_dwRBufSize));
            bBuffer = m_pRSendBuf != nullptr ? TRUE : FALSE;
            m_dwRBufAllocated = bBuffer ? m_dwRBufSize : 0;
            m_dwHead = m_dwTail = m_dwWrapAt = m_dwEntryCount = 0;
            m_dwRBufDataLen = 0;
        }
    }
    if (!bBuffer) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::Start, New m_pRSendBuf Failed, m_dwRBufSize[%d]",
                        QZCS_SELF, (int)m_dwRBufSize);
        Stop();
        return -1;
    }
    // Cleared before the thread is created: its loop tests m_bExit first and would otherwise end
    // immediately.
    m_bExit.store(0);
    m_bStop.store(0);
    m_hResendThread = QMT_Thread_Create(&ResendThreadProc, this, QZSTREAM_RESEND_STACK, 0);
    if (m_hResendThread == QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::Start, QMT_Thread_Create Failed, syserror[%d]",
                        QZCS_SELF, (int)QMT_GetSysLastError());
        Stop();
        return -1;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::Start, SUCC", QZCS_SELF);
    return 0;
}

// The flag is set before the post, so a thread woken from its idle wait finds it and leaves. The
// caller must not hold m_csBuf or m_csACK, since the thread may need them to finish its pass, and
// must not be the resend thread itself, which would wait for its own end.
void CQZClientStream::StopThread()
{
    m_bExit.store(1);
    if (m_bCreatedWorkSem) QMT_SemPost(&m_semWork);
    if (m_hResendThread != QMT_INVALID_THREAD) {
        QMT_Thread_Wait(m_hResendThread);
        m_hResendThread = QMT_INVALID_THREAD;
    }
}

int32_t CQZClientStream::Stop()
{
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::Stop", QZCS_SELF);
    // The thread has to be gone before the ring is freed, because it walks the entries in place.
    StopThread();
    if (m_bCreatedBufLock) {
        CGuard guard(&m_csBuf);
        // Freed under the lock, so a SendVideoData on another thread either finishes first or
        // finds a null ring and returns 0. The in-flight and resend counts are sums over the
        // entries and are cleared with them; the sequence number is left alone, so numbering
        // continues after a restart.
        CoreBase_DelArray(m_pRSendBuf);
        m_pRSendBuf = nullptr;
        m_dwRBufAllocated = 0;
        m_dwRBufDataLen = 0;
        m_dwHead = m_dwTail = m_dwWrapAt = m_dwEntryCount = 0;
        m_dwInFlight = m_dwResendCount = 0;
    }
    m_socketUDP = QMT_INVALID_SOCKET;
    return 0;
}

// ---- connect ----

void CQZClientStream::SendConnect(DWORD dwLocalLink)
{
    BYTE aby[QZSTREAM_CONNECT_LEN];
    DWORD dwWnd = 0;
    {
        CGuard guard(&m_csBuf);
        dwWnd = dwSendWndMax;
    }
    // The peer gets the local link, the recognize code that its ACKs must carry, and the current
    // send window, which was copied under the lock just before.
    const DWORD n = QZStreamPacket::BuildConnect(aby, (WORD)dwLocalLink, m_dwRecognizeCode.load(), dwWnd);
    int32_t iSize = 0;
    {
        CGuard guard(&m_csBuf);
        iSize = SendDatagram(aby, n);
    }
    // A failed send is only logged and left as last error. ConnectRemote does not look at it and
    // simply tries again until its time is up.
    if (iSize != (int32_t)n) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZClientStream::SendConnect, QMT_SendTo Failed, iLocalLink[%d], dwSendLen[%d], "
                        "syserror[%d], m_socketUDP[%d]",
                        QZCS_SELF, (int)dwLocalLink, (int)n, (int)QMT_GetSysLastError(), (int)m_socketUDP);
        CoreBase_SetLastError(QZUDP_ERR_SEND);
    }
}

// Returns 0 once ParseSynRet has seen the answer, -1 on timeout or when the stream is stopping.
// Clearing m_bHadSendData first keeps an answer to an earlier connect from counting for this one.
// With a timeout of 0 nothing is sent at all.
int32_t CQZClientStream::ConnectRemote(DWORD dwLocalLink, DWORD dwRecognizeCode, DWORD nTimeOut)
{
    m_dwRecognizeCode.store(dwRecognizeCode);
    m_bHadSendData.store(0);
    m_bStop.store(0);
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::ConnectRemote, iLocalLink[%d]", QZCS_SELF,
                    (int)dwLocalLink);
    const DWORD dwBase = QZUdp_NowMs();
    if (nTimeOut == 0) return -1;
    for (;;) {
        SendConnect(dwLocalLink);
        const DWORD dwNow = QZUdp_NowMs();
        // Checked after the send and before the wait: with a base of 1000 and a timeout of 5000,
        // the first check at 6000 or later gives up. A wait begun just before that may run past
        // the limit, and an answer that arrives during it still counts.
        if (SeqDiff(dwNow, dwBase + nTimeOut) >= 0 || m_bExit.load()) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[0x%lX]CQZClientStream::ConnectRemote, Invalid iTimeCount[%d], iTimeCountBase[%d], "
                            "nTimeOut[%d]",
                            QZCS_SELF, (int)dwNow, (int)dwBase, (int)nTimeOut);
            return -1;
        }
        // ParseSynRet posts the semaphore and so ends the wait early. The flag decides, not the
        // result of the wait, so a post left over from an earlier connect merely causes the next
        // packet to go out sooner.
        CondTimeWait(QZSTREAM_CONNECT_RETRY_MS);
        if (m_bHadSendData.load()) return 0;
    }
}

int32_t CQZClientStream::ParseSynRet(const BYTE* pData, DWORD dwDataLen)
{
    if (pData == nullptr || dwDataLen < 8) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseSynRet, Invalid dwDataLength[%d]", QZCS_SELF,
                        (int)dwDataLen);
        return -1;
    }
    DWORD dwType = 0;
    QZStreamPacket::GetType(pData, dwDataLen, &dwType);
    if (dwType != QZSTREAM_SYN_RET) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseSynRet, Invalid pbyData[%d]", QZCS_SELF,
                        (int)dwType);
        return -1;
    }
    WORD wLink = 0;
    QZStreamPacket::GetLink(pData, dwDataLen, &wLink);
    // The link is stored before the flag, so whoever sees ConnectRemote succeed finds the peer's
    // link in place. The post comes last because the woken waiter tests the flag right away.
    m_wRemoteLink.store(wLink);
    m_bHadSendData.store(1);
    if (m_bCreatedSem) QMT_SemPost(&m_SemSignal);
    return 0;
}

int32_t CQZClientStream::CondTimeWait(DWORD dwMs)
{
    if (!m_bCreatedSem) return -1;
    return QMT_SemTimedWait(&m_SemSignal, dwMs);
}

// ---- the send ring ----

DWORD CQZClientStream::NextOffset(DWORD dwOffset)
{
    // The size has to be the same rounded size that was reserved, or the walk would land inside an
    // entry. If the ring wraps at 9000, an entry at 8000 occupying 1000 bytes is followed by
    // offset 0. A m_dwWrapAt of 0 means that the ring is not wrapped.
    const DWORD dwNext = dwOffset + EntrySize(EntryAt(dwOffset)->wLength);
    return m_dwWrapAt != 0 && dwNext == m_dwWrapAt ? 0 : dwNext;
}

// Finds one contiguous stretch, since an entry is never split across the end. With 1000 bytes,
// head 300, tail 900 and a need of 200, the 100 bytes behind the tail are too few, so the wrap is
// set at 900 and offset 0 is returned. Because this already changes the ring, a success must be
// followed by storing the entry. The caller holds m_csBuf.
BOOL CQZClientStream::ReserveRoom(DWORD dwNeed, DWORD* pdwOffset)
{
    if (m_pRSendBuf == nullptr || dwNeed > m_dwRBufAllocated) return FALSE;
    if (m_dwEntryCount == 0) {
        // An empty ring starts over at 0, which makes its whole length available in one piece.
        m_dwHead = m_dwTail = m_dwWrapAt = 0;
        *pdwOffset = 0;
        return TRUE;
    }
    if (m_dwWrapAt == 0) {
        // [head, tail) in use: room behind the tail, else in front of the head.
        if (m_dwRBufAllocated - m_dwTail >= dwNeed) {
            *pdwOffset = m_dwTail;
            return TRUE;
        }
        if (m_dwHead >= dwNeed) {
            m_dwWrapAt = m_dwTail;
            *pdwOffset = 0;
            return TRUE;
        }
        return FALSE;
    }
    // [head, wrap) and [0, tail) in use.
    if (m_dwHead - m_dwTail >= dwNeed) {
        *pdwOffset = m_dwTail;
        return TRUE;
    }
    return FALSE;
}

// The caller holds m_csBuf, and the pointer is good only as long as it does. With an oldest number
// of 100 and 5 entries, 100 to 104 are found and 105 gives null.
QZSTREAM_SEND_ENTRY* CQZClientStream::FindEntry(DWORD dwSeq)
{
    if (m_dwEntryCount == 0) return nullptr;
    // Numbers are consecutive from the oldest entry: anything outside is not stored.
    const QZSTREAM_SEND_ENTRY* pHead = EntryAt(m_dwHead);
    const int32_t d = SeqDiff(dwSeq, pHead->dwSeq);
    if (d < 0 || (DWORD)d >= m_dwEntryCount) return nullptr;
    // Entries differ in size, so the offset cannot be calculated; it is reached by stepping from
    // the oldest one.
    DWORD dwOff = m_dwHead;
    for (int32_t i = 0; i < d; i++) dwOff = NextOffset(dwOff);
    return EntryAt(dwOff);
}

// Returns the length of the stored datagram, its header included, or 0 if the payload was not
// taken. A result above 0 means stored, not necessarily sent: the resend thread sends what could
// not go out here.
int32_t CQZClientStream::SendVideoData(const BYTE* pData, DWORD dwDataLength)
{
    CGuard guard(&m_csBuf);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::SendVideoData, Lock m_oSendBuf Failed", QZCS_SELF);
        return 0;
    }
    if (dwDataLength > QZSTREAM_DATA_PAYLOAD_MAX) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::SendVideoData, dwDataLength[%d] > dwBufLen[%d]",
                        QZCS_SELF, (int)dwDataLength, QZSTREAM_DATA_PAYLOAD_MAX);
        return 0;
    }
    if (pData == nullptr || dwDataLength == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::SendVideoData, pbyData[0x%lX], dwDataLength[%d]",
                        QZCS_SELF, (unsigned long)(uintptr_t)pData, (int)dwDataLength);
        return 0;
    }
    if (m_pRSendBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::PutDataToRBufEnd, NULL == m_pRSendBuf", QZCS_SELF);
        return 0;
    }
    return StoreDatagram(pData, dwDataLength);
}

int32_t CQZClientStream::StoreDatagram(const BYTE* pData, DWORD dwLength)
{
    // A full ring refuses the payload: the caller learns it was not taken.
    const DWORD dwDatagram = QZSTREAM_DATA_HEAD_LEN + dwLength;
    DWORD dwOffset = 0;
    if (!ReserveRoom(EntrySize(dwDatagram), &dwOffset)) {
        // A refused payload is counted but uses up no sequence number. Numbers in the ring
        // therefore stay consecutive, which FindEntry relies on.
        m_dwDroppedBytes += dwLength;
        return 0;
    }
    QZSTREAM_SEND_ENTRY* pEntry = EntryAt(dwOffset);
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->wLength = (WORD)dwDatagram;
    pEntry->dwSeq = m_dwSequence;
    pEntry->dwType = QZSTREAM_DATA;
    QZStreamPacket::BuildData(reinterpret_cast<BYTE*>(pEntry + 1), m_wRemoteLink.load(), m_dwSequence, pData,
                              (WORD)dwLength, false);
    m_dwSequence++;
    const BOOL bWasEmpty = m_dwEntryCount == 0 ? TRUE : FALSE;
    if (bWasEmpty) m_dwHead = dwOffset;
    m_dwTail = dwOffset + EntrySize(dwDatagram);
    m_dwEntryCount++;
    // Counted without the rounding to 4 bytes; RemoveAfterRecvSeq subtracts the same unrounded
    // sum, so the total returns to 0 when the ring empties.
    m_dwRBufDataLen += dwDatagram + QZSTREAM_ENTRY_HEAD_LEN;
    // Sent at once while the window and the outstanding resends allow.
    if (!m_bExit.load() && !m_bStop.load() && m_bHadSendData.load() && m_dwResendCount < dwResendCountMax &&
        SeqDiff(pEntry->dwSeq, m_dwAckThrough) < (int32_t)dwSendWndMax && IsSendWndOpen(FALSE)) {
        // The result is not needed here. An entry that did not go out keeps state 0, and
        // CheckAndResendData treats it as never sent.
        SendData(pEntry);
    }
    // Only the change from empty to filled needs a post, because the thread waits on this
    // semaphore only while the ring is empty.
    if (bWasEmpty && m_bCreatedWorkSem) QMT_SemPost(&m_semWork);
    return (int32_t)dwDatagram;
}

// With FALSE it compares the in-flight count with the window. With TRUE it lets through one call
// in so many: a factor of 0.25 opens on every fourth call, a factor of 1 or more on every call.
BOOL CQZClientStream::IsSendWndOpen(BOOL bFlag)
{
    m_dwWndCheckCount++;
    if (!bFlag) {
        m_dwWndCheckCount = 0;
        return m_dwInFlight < dwSendWndMax ? TRUE : FALSE;
    }
    if ((float)m_dwWndCheckCount * m_fSendFactor >= 1.0f) {
        m_dwWndCheckCount = 0;
        return TRUE;
    }
    return FALSE;
}

// Called only after a complete send, under m_csBuf. An entry sent three times has added 3 to the
// in-flight count and 2 to the resend count, so repeated losses narrow the window for new data.
void CQZClientStream::UpdateSendStatus(QZSTREAM_SEND_ENTRY* pEntry)
{
    const DWORD dwNow = QZUdp_NowMs();
    // The count stops at 255, and with it what the entry adds to the in-flight and
    // resend counts, so removing the entry takes away exactly what it added.
    if (pEntry->bySendCount < 255) {
        pEntry->bySendCount++;
        m_dwInFlight++;
        if (pEntry->bySendCount > 1) m_dwResendCount++;
    }
    // The gap score starts over with each transmission; otherwise old reports of a loss would
    // count against the copy just sent.
    pEntry->dwNeedResendTime = 0;
    pEntry->dwLastSendTime = dwNow;
    if (pEntry->byState == 0) pEntry->dwFirstSendTime = dwNow;
    pEntry->byState = 1;
}

// 0 sent, 1 the socket buffer was full (tried again at the next pass), -1 failed.
int32_t CQZClientStream::SendData(QZSTREAM_SEND_ENTRY* pEntry)
{
    if (pEntry == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::SendData, NULL == pData", QZCS_SELF);
        return 0;
    }
    BYTE* pDatagram = reinterpret_cast<BYTE*>(pEntry + 1);
    // Marked in the stored datagram itself, and only if an earlier attempt really went out; a
    // first try that met a full socket buffer does not count as one.
    if (pEntry->bySendCount >= 1) QZStreamPacket::SetResend(pDatagram);
    const int32_t iSize = SendDatagram(pDatagram, pEntry->wLength);
    if (iSize == (int32_t)pEntry->wLength) {
        m_dwSentBytes += pEntry->wLength;
        if (QZStreamPacket::DataSeq(pDatagram) >> 24 == 1) m_dwFourthStat += pEntry->wLength;
        UpdateSendStatus(pEntry);
        return 0;
    }
    // Read before anything else, since the log call below could replace the system's last error.
    const DWORD dwError = QMT_GetSysLastError();
    if (iSize < 0 && TransientSendError(dwError)) {
        m_dwTransientErrors++;
        return 1;
    }
    LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::SendData, QMT_SendTo Failed, m_socketUDP[%d], syserror[%d]",
                    QZCS_SELF, (int)m_socketUDP, (int)dwError);
    // A hard error ends sending: the resend loop leaves, StoreDatagram no longer sends directly
    // and ConnectRemote gives up. The thread handle stays for StopThread to wait on.
    m_bExit.store(1);
    CoreBase_SetLastError(QZUDP_ERR_SEND);
    return -1;
}

// ---- the resend thread ----

uint32_t CQZClientStream::ResendThreadProc(void* pParam)
{
    CQZClientStream* pThis = static_cast<CQZClientStream*>(pParam);
    while (!pThis->m_bExit.load()) {
        BOOL bEmpty = FALSE;
        {
            CGuard guard(&pThis->m_csBuf);
            bEmpty = pThis->m_dwEntryCount == 0 ? TRUE : FALSE;
        }
        // The lock is already released here, so a payload can be stored while the thread sleeps.
        // If one arrives between the check and the wait, its post is still counted and the wait
        // returns at once.
        if (bEmpty) {
            // Nothing to resend: sleep until a payload is stored (or the stop).
            QMT_SemTimedWait(&pThis->m_semWork, IDLE_WAIT_MS);
            continue;
        }
        // Removal comes first, so that packets already acknowledged are not sent again and the
        // in-flight count is up to date for the window check.
        pThis->RemoveAfterRecvSeq();
        pThis->CheckAndResendData();
        QMT_Sleep(QZSTREAM_RESEND_INTERVAL_MS);
        pThis->m_dwResendPasses++;
    }
    return 0;
}

// Applies the last ACK to the ring and returns the bytes freed, entry headers included. It copies
// the table under m_csACK and releases that lock before taking m_csBuf; holding m_csBuf while
// asking for m_csACK would deadlock against ParseAck, which takes them the other way round.
DWORD CQZClientStream::RemoveAfterRecvSeq()
{
    DWORD adwTable[QZSTREAM_ACK_MAX_SEQ];
    DWORD dwNum = 0;
    {
        CGuard guard(&m_csACK);
        if (!guard.IsLocked()) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::RemoveAfterRecvSeq, Lock m_csACK Failed",
                            QZCS_SELF);
            return 0;
        }
        dwNum = m_wACKNum;
        if (dwNum > QZSTREAM_ACK_MAX_SEQ) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CQZClientStream::RemoveAfterRecvSeq, Invalid m_wACKNum[%d], dwACK[%d]", QZCS_SELF,
                            (int)dwNum, (int)m_adwACK[0]);
            return 0;
        }
        memcpy(adwTable, m_adwACK, sizeof(adwTable));
    }
    if (dwNum < 2) return 0;
    // The second number is the first one the peer still needs, so everything before it has
    // arrived. An ACK with fewer than two numbers removes nothing.
    const DWORD dwAckThrough = adwTable[1];
    CGuard guard(&m_csBuf);
    if (m_pRSendBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::RemoveAfterRecvSeq, NULL == m_pRSendBuf", QZCS_SELF);
        return 0;
    }
    if (SeqDiff(dwAckThrough, m_dwAckThrough) > 0) m_dwAckThrough = dwAckThrough;
    DWORD dwRemoved = 0;
    // Acknowledged entries leave the front of the ring; nothing behind them moves.
    while (m_dwEntryCount > 0) {
        QZSTREAM_SEND_ENTRY* pEntry = EntryAt(m_dwHead);
        // With an acknowledged point of 105, entry 104 gives a difference of 1 and is removed,
        // while 105 gives 0 and ends the loop.
        if (SeqDiff(m_dwAckThrough, pEntry->dwSeq) < 1) break;
        const DWORD dwCount = pEntry->bySendCount;
        // Takes back what UpdateSendStatus added: 3 in flight and 2 resends for an entry sent
        // three times. The limit keeps the unsigned counts from wrapping below 0.
        m_dwInFlight -= dwCount < m_dwInFlight ? dwCount : m_dwInFlight;
        const DWORD dwResent = dwCount > 0 ? dwCount - 1 : 0;
        m_dwResendCount -= dwResent < m_dwResendCount ? dwResent : m_dwResendCount;
        const DWORD dwBytes = pEntry->wLength + QZSTREAM_ENTRY_HEAD_LEN;
        dwRemoved += dwBytes;
        m_dwRBufDataLen -= dwBytes;
        const DWORD dwNext = m_dwHead + EntrySize(pEntry->wLength);
        m_dwEntryCount--;
        if (m_dwEntryCount == 0) {
            m_dwHead = m_dwTail = m_dwWrapAt = 0;
        } else if (m_dwWrapAt != 0 && dwNext == m_dwWrapAt) {
            // The upper part of the ring is used up. What remains is the single block from 0 to
            // the tail, so the wrap mark has to be cleared along with the move.
            m_dwHead = 0;
            m_dwWrapAt = 0;
        } else {
            m_dwHead = dwNext;
        }
    }
    m_dwAckedBytes += dwRemoved;
    return dwRemoved;
}

// Sends what is due, oldest first, and returns -1 only for a missing ring or lock or a failed
// send. Entries fall into three cases: sent once, sent more often, and never sent. Nothing goes
// out before the peer has answered the connect.
int32_t CQZClientStream::CheckAndResendData()
{
    if (m_bStop.load()) return 0;
    CGuard guard(&m_csBuf);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::CheckAndResendData, Lock m_oSendBuf Failed", QZCS_SELF);
        return -1;
    }
    if (m_pRSendBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::CheckAndResendData, NULL == m_pRSendBuf", QZCS_SELF);
        return -1;
    }
    if (!m_bHadSendData.load()) return 0;
    const DWORD dwNow = QZUdp_NowMs();
    DWORD dwOffset = m_dwHead;
    for (DWORD i = 0; i < m_dwEntryCount; i++, dwOffset = NextOffset(dwOffset)) {
        QZSTREAM_SEND_ENTRY* pEntry = EntryAt(dwOffset);
        const int32_t d = SeqDiff(pEntry->dwSeq, m_dwAckThrough);
        // Nothing past the window can go out: the walk ends there.
        if (d >= (int32_t)dwSendWndMax) break;
        const int32_t iSince = SeqDiff(dwNow, pEntry->dwLastSendTime);
        BOOL bSend = FALSE;
        // An entry sent once has two reasons to go again: enough ACKs have named it missing, or it
        // is the number the peer waits for and the timeout has passed. The timeout is tied to that
        // one number so that a single loss does not resend the whole window.
        if (pEntry->byState == 1 && pEntry->bySendCount == 1) {
            if (pEntry->dwNeedResendTime >= QZSTREAM_GAP_RESEND_SCORE) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[0x%lX]CQZClientStream::CheckAndResendData, First Resend dwSeq[%d], "
                                "dwNeedResendTime[%d], LocalNeedResendTime[%d]",
                                QZCS_SELF, (int)pEntry->dwSeq, (int)pEntry->dwNeedResendTime, iSince);
                bSend = TRUE;
            } else if (pEntry->dwSeq == m_dwAckThrough && iSince >= (int32_t)m_dwRTO) {
                LogModule_PrintTag(LOG_TAG_RUDP,
                                   "[0x%lX]CQZClientStream::CheckAndResendData, First Resend dwSeq[%d], dwRTO[%d], "
                                   "LocalNeedResendTime[%d]",
                                   QZCS_SELF, (int)pEntry->dwSeq, (int)m_dwRTO, iSince);
                bSend = TRUE;
            }
        } else if (pEntry->byState == 1) {
            // After the first resend only the timeout counts; the gap score is no longer looked
            // at, because ACKs already on their way may still name the packet.
            if (pEntry->dwSeq == m_dwAckThrough && iSince >= (int32_t)m_dwRTO) {
                LogModule_PrintTag(LOG_TAG_RUDP,
                                   "[0x%lX]CQZClientStream::CheckAndResendData, bySendCount[%d], dwSeq[%d], dwRTO[%d], "
                                   "LocalNeedResendTime[%d]",
                                   QZCS_SELF, (int)pEntry->bySendCount, (int)pEntry->dwSeq, (int)m_dwRTO, iSince);
                bSend = TRUE;
            }
        } else {
            // The first dwOneSendWnd places behind the acknowledged point go out regardless of the
            // counts, so the stream cannot stall on a full in-flight count. With the starting
            // values 25, 5 and 3, distances 0 to 4 always pass, while 5 to 11 need fewer than 3
            // outstanding resends and fewer than 25 in flight.
            bSend = d < (int32_t)dwOneSendWnd ||
                    (m_dwResendCount < dwResendCountMax && d < (int32_t)(dwSendWndMax / 2) && IsSendWndOpen(FALSE));
        }
        if (!bSend) continue;
        const int32_t iRet = SendData(pEntry);
        if (iRet < 0) return -1;
        if (iRet > 0) break;  // socket buffer full: the rest waits for the next pass
    }
    return 0;
}

// ---- acknowledgements ----

int32_t CQZClientStream::ParseAck(const BYTE* pData, DWORD dwDataLength)
{
    if (pData == nullptr || dwDataLength < QZSTREAM_ACK_HEAD_LEN) {
        LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::ParseAck, Invalid dwDataLength[%d]", QZCS_SELF,
                        (int)dwDataLength);
        return -1;
    }
    DWORD dwType = 0;
    QZStreamPacket::GetType(pData, dwDataLength, &dwType);
    if (dwType != QZSTREAM_ACK) {
        LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::ParseAck, Invalid pbyData[%d]", QZCS_SELF, (int)dwType);
        return -1;
    }
    if (!m_bHadSendData.load()) {
        LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::ParseAck, Invalid m_bHadSendData[%d]", QZCS_SELF, 0);
        return -1;
    }
    // The code is the one handed to ConnectRemote, so an ACK that belongs to an earlier connection
    // with another code is dropped.
    const DWORD dwCode = QZStreamPacket::AckCode(pData);
    const DWORD dwMine = m_dwRecognizeCode.load();
    if (dwCode != dwMine) {
        LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::ParseAck, dwRecognizeCode[%d] != m_dwRecognizeCode[%d]",
                        QZCS_SELF, (int)dwCode, (int)dwMine);
        return -1;
    }
    // Held to the end, together with m_csBuf below, because FastResend reads the ACK table and the
    // ring side by side.
    CGuard ackGuard(&m_csACK);
    if (!ackGuard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseAck, Lock m_csACK Failed", QZCS_SELF);
        return -1;
    }
    QZSTREAM_ACK_VIEW v;
    // Parsed into a local view first; until all checks have passed, the previous ACK stays in
    // force.
    if (!QZStreamPacket::ParseAck(pData, dwDataLength, &v)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseAck, Invalid dwDataLength[%d], m_wACKNum[%d]",
                        QZCS_SELF, (int)dwDataLength, (int)QZStreamPacket::AckCount(pData));
        return -1;
    }
    CGuard bufGuard(&m_csBuf);
    if (!bufGuard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseAck, Lock m_oSendBuf Failed", QZCS_SELF);
        return -1;
    }
    // An ACK for numbers never sent would remove what the peer never had.
    if (!QZStreamPacket::AckWithinSent(v, m_dwSequence)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::ParseAck, Beyond Sent, dwAck[%u], m_dwSequence[%u]",
                        QZCS_SELF, v.wCount > 0 ? v.adwSeq[0] : 0, m_dwSequence);
        return -1;
    }
    // ACKs can arrive out of order: one older than the last taken would move the
    // acknowledged point back behind the ring's oldest entry, where no entry ever
    // matches it again and nothing is resent.
    if (v.wCount >= 2) {
        // If 120 was needed last, a late ACK that needs 110 is ignored and returns 0, as lateness
        // is no error. An equal number passes, because repeated ACKs are what raises the gap
        // score.
        if (m_bHaveAckNeed && SeqDiff(v.adwSeq[1], m_dwLastAckNeed) < 0) {
            LogModule_PrintTag(LOG_TAG_RUDP, "[0x%lX]CQZClientStream::ParseAck, Stale dwNeed[%u] < m_dwLastAckNeed[%u]",
                               QZCS_SELF, v.adwSeq[1], m_dwLastAckNeed);
            return 0;
        }
        m_dwLastAckNeed = v.adwSeq[1];
        m_bHaveAckNeed = TRUE;
    }
    m_wACKNum = QZStreamPacket::AckCount(pData);
    for (WORD i = 0; i < v.wCount; i++) m_adwACK[i] = v.adwSeq[i];
    if (v.wCount >= 1) UpdateRTT(v.adwSeq[0]);
    // Runs after the new table is in place, as it reads that table. It only raises scores; the
    // sending is left to the resend thread.
    FastResend();
    return 0;
}

// Under m_csACK and m_csBuf.
void CQZClientStream::FastResend()
{
    // Matches the missing numbers, from the second place on, with the ring in a single pass, which
    // works because both rise. For an ACK of 10, 7, 9 and a ring holding 7 to 10, entries 7 and 9
    // gain 5 each, 8 and 10 nothing.
    const DWORD dwNum = m_wACKNum;
    if (dwNum < 1 || dwNum > QZSTREAM_ACK_MAX_SEQ) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZClientStream::FastResend, Invalid m_wACKNum[%d]", QZCS_SELF,
                        (int)dwNum);
        return;
    }
    if (dwNum < 2 || m_pRSendBuf == nullptr) return;
    // The first number lies above the needed one only if a later packet overtook a missing one.
    const BOOL bLost = SeqDiff(m_adwACK[0], m_adwACK[1]) > 0 ? TRUE : FALSE;
    DWORD dwCursor = 1;
    DWORD dwOffset = m_dwHead;
    for (DWORD i = 0; i < m_dwEntryCount && dwCursor < dwNum; i++, dwOffset = NextOffset(dwOffset)) {
        QZSTREAM_SEND_ENTRY* pEntry = EntryAt(dwOffset);
        // A packet not yet sent cannot be missing at the peer, so the walk ends there.
        if (pEntry->byState == 0) break;
        while (dwCursor < dwNum && SeqDiff(m_adwACK[dwCursor], pEntry->dwSeq) < 0) dwCursor++;
        if (dwCursor < dwNum && m_adwACK[dwCursor] == pEntry->dwSeq) {
            pEntry->dwNeedResendTime += 5;
            if (bLost && pEntry->bySendCount > 1) pEntry->byFast = 1;
            dwCursor++;
        }
    }
}

// Under m_csBuf. Only packets sent once give samples: for a resent one the ACK
// cannot tell which transmission it answers.
int32_t CQZClientStream::UpdateRTT(DWORD dwSeq)
{
    QZSTREAM_SEND_ENTRY* pEntry = FindEntry(dwSeq);
    if (pEntry == nullptr || pEntry->bySampled || pEntry->byFast || pEntry->bySendCount != 1) return 0;
    // Each entry gives one sample at most; a repeated ACK for the same number would measure a time
    // that is too long.
    pEntry->bySampled = 1;
    const DWORD dwNow = QZUdp_NowMs();
    int32_t m = SeqDiff(dwNow, pEntry->dwFirstSendTime);
    // A smoothed value of 0 stands for no sample yet, so even an immediate answer counts as 1 ms.
    if (m < 1) m = 1;
    if (m_dwSRTT == 0) {
        // The average is kept times 8 and the deviation times 4 to avoid fractions. A first sample
        // of 40 ms gives 320 and 80; the deviation maximum is lifted to 200, and the timeout
        // becomes 40 + 200 = 240 ms.
        m_dwSRTT = (DWORD)(8 * m);
        m_dwMDev = (DWORD)(2 * m);
        m_dwMDevMax = m_dwMDev > RTT_DEV_FLOOR ? m_dwMDev : RTT_DEV_FLOOR;
        m_dwRTTVar = m_dwMDevMax;
        m_dwRTTPeriod = dwNow;
    } else {
        int32_t e = m - (int32_t)(m_dwSRTT / 8);
        m_dwSRTT = (DWORD)((int32_t)m_dwSRTT + e);
        // A faster sample raises the deviation by only an eighth, so an improving link does not
        // lengthen the timeout. From 320 and 80, a sample of 72 ms moves the deviation to 92, but
        // one of 8 ms, equally far off, only to 81.
        if (e < 0) {
            e = -e - (int32_t)(m_dwMDev / 4);
            if (e > 0) e /= 8;
        } else {
            e -= (int32_t)(m_dwMDev / 4);
        }
        m_dwMDev = (DWORD)((int32_t)m_dwMDev + e);
        if (m_dwMDev > m_dwMDevMax) {
            m_dwMDevMax = m_dwMDev;
            if (m_dwMDevMax > m_dwRTTVar) m_dwRTTVar = m_dwMDevMax;
        }
    }
    if (SeqDiff(dwNow, m_dwRTTPeriod) > (int32_t)(m_dwSRTT / 8)) {
        // About once per round trip the variance gives up a quarter of its distance to the maximum
        // of the period: 400 with a maximum of 200 becomes 350. It rises at once but falls slowly,
        // so one calm period does not shorten the timeout abruptly.
        if (m_dwMDevMax < m_dwRTTVar) m_dwRTTVar -= (m_dwRTTVar - m_dwMDevMax) / 4;
        m_dwRTTPeriod = dwNow;
        m_dwMDevMax = RTT_DEV_FLOOR;
    }
    m_dwRTO = m_dwSRTT / 8 + m_dwRTTVar;
    // With the starting limit of 500, an average of 400 ms plus 200 is cut to 500.
    if (m_dwRTO > dwMaxGoBackTime) m_dwRTO = dwMaxGoBackTime;
    return 0;
}

// ---- parameters ----

void CQZClientStream::SetAjustParam(const QZUDP_STREAM_ADJUST_PARAM* pParam)
{
    if (pParam == nullptr) return;
    CGuard guard(&m_csBuf);
    dwSendWndMax = pParam->dwSendWndMax;
    dwOneSendWnd = pParam->dwOneSendWnd;
    dwResendCountMax = pParam->dwResendCountMax;
    dwMaxGoBackTime = pParam->dwMaxGoBackTime;
    // A larger window needs more unacknowledged data in the ring: 399 gives 2 MB, 400 to 599 gives
    // 4 MB, 600 gives 6 MB. The size applies at the next allocation, that is, after Stop and
    // Start; a ring in use keeps its length.
    if (dwSendWndMax < 400)
        m_dwRBufSize = 0x200000;
    else if (dwSendWndMax >= 600)
        m_dwRBufSize = 0x600000;
    else
        m_dwRBufSize = 0x400000;
}

// Picks the window, the resend limits and possibly the ring size from the bitrate. The first value
// is taken as it is, later ones are smoothed, and values above 20000 are ignored.
void CQZClientStream::SetBitrate(DWORD dwBitrate)
{
    if (dwBitrate > 20000) return;
    CGuard guard(&m_csBuf);
    const DWORD dwOld = m_dwBitrate;
    if (m_bHaveBitrate) {
        // One new value moves the rate by an eighth of the difference. From 1000, a value of 2000
        // gives 1125, a move of 125 that stays within the limit of 400, so the window is
        // untouched, though 1125 is kept. A value of 6000 gives 1625, a move of 625, and the
        // window becomes 200.
        m_dwBitrate = (7 * dwOld + dwBitrate) / 8;
        const DWORD dwMove = m_dwBitrate > dwOld ? m_dwBitrate - dwOld : dwOld - m_dwBitrate;
        const DWORD dwLimit = m_dwBitrate < 250    ? 50
                              : m_dwBitrate < 500  ? 100
                              : m_dwBitrate < 1000 ? 200
                              : m_dwBitrate < 2000 ? 400
                                                   : 800;
        if (dwMove <= dwLimit) return;
    } else {
        m_dwBitrate = dwBitrate;
        m_bHaveBitrate = TRUE;
    }
    struct Row {
        DWORD dwUpTo, dwWnd, dwOne, dwResend, dwBuf;
    };
    static const Row s_rows[] = {
        {300, 25, 5, 3, 0},     {512, 50, 10, 5, 0},           {1024, 100, 20, 10, 0},
        {2048, 200, 40, 12, 0}, {4096, 400, 80, 24, 0x400000}, {0xFFFFFFFF, 800, 160, 48, 0x600000},
    };
    // The first row whose bound is not exceeded wins, so the rows must stay in rising order; the
    // last bound is the largest DWORD, so a row is always found. A buffer size of 0 leaves the
    // ring size as it is.
    for (const Row& r : s_rows) {
        if (m_dwBitrate <= r.dwUpTo) {
            dwSendWndMax = r.dwWnd;
            dwOneSendWnd = r.dwOne;
            dwResendCountMax = r.dwResend;
            if (r.dwBuf != 0) m_dwRBufSize = r.dwBuf;
            break;
        }
    }
}

int32_t CQZClientStream::SetSockBuffSize(int32_t iSnd, int32_t iRcv)
{
    if (QMT_SetBuffSize(m_socketUDP, (uint32_t)iSnd, (uint32_t)iRcv) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZClientStream::SetSockBuffSize, QMT_SetBuffSize Failed, m_socketUDP[%d], "
                        "iSndBuffSize[%d], iRcvBuffSize[%d], syserror[%d]",
                        QZCS_SELF, (int)m_socketUDP, iSnd, iRcv, (int)QMT_GetSysLastError());
    }
    return 0;
}

int32_t CQZClientStream::GetStatistics(DWORD adwStat[4])
{
    // One lock for all four keeps them consistent with each other. The acknowledged bytes include
    // the entry headers kept in the ring, while the sent bytes count whole datagrams, resends
    // among them.
    CGuard guard(&m_csBuf);
    adwStat[0] = m_dwRBufDataLen;
    adwStat[1] = m_dwAckedBytes;
    adwStat[2] = m_dwSentBytes;
    adwStat[3] = m_dwFourthStat;
    return 0;
}

// ---- rate sampling ----

void CQZClientStream::SampleSendRate()
{
    CGuard guard(&m_csBuf);
    const DWORD dwNow = QZUdp_NowMs();
    const int32_t iElapsed = SeqDiff(dwNow, m_dwLastSampleTick);
    // A call that comes too early leaves the starting point alone, so its bytes count in the next
    // sample. The rate is acknowledged bytes per second: 250000 bytes in 2000 ms give 125000.
    if (iElapsed <= QZSTREAM_RATE_SAMPLE_MS) return;
    // 64 bits: a few MB acknowledged in one period would overflow the product.
    const uint64_t ullRate = (uint64_t)(m_dwAckedBytes - m_dwLastSampleBytes) * 1000u / (uint64_t)iElapsed;
    m_dwLastSampleBytes = m_dwAckedBytes;
    m_dwLastSampleTick = dwNow;
    m_adwRateSample[m_dwSamplePos] = ullRate > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)ullRate;
    m_adwBufLenSample[m_dwSamplePos] = m_dwRBufDataLen;
    m_dwSamplePos = (m_dwSamplePos + 1) % QZSTREAM_RATE_SAMPLES;
}

namespace {

// Divides by the full number of places, so until the ring has filled once, the zeros in it pull
// the average down. The caller holds m_csBuf.
DWORD RingAverage(const DWORD* pRing)
{
    uint64_t ullSum = 0;
    for (DWORD i = 0; i < QZSTREAM_RATE_SAMPLES; i++) ullSum += pRing[i];
    return (DWORD)(ullSum / QZSTREAM_RATE_SAMPLES);
}

}  // namespace

DWORD CQZClientStream::GetAverageRate()
{
    CGuard guard(&m_csBuf);
    return RingAverage(m_adwRateSample);
}

DWORD CQZClientStream::GetAverageBufLen()
{
    CGuard guard(&m_csBuf);
    return RingAverage(m_adwBufLenSample);
}

void CQZClientStream::SetExpectRate(DWORD dwRate)
{
    CGuard guard(&m_csBuf);
    m_dwExpectRate = dwRate;
}

// Sets how much to send on top of the measured average when probing for a higher rate. The first
// call of a probe starts small, later ones enlarge the step, and FALSE comes back only if the
// average already exceeds the expected rate at the start.
BOOL CQZClientStream::ComputeIncSendRate(BOOL bFirst)
{
    CGuard guard(&m_csBuf);
    const DWORD dwAverage = RingAverage(m_adwRateSample);
    if (bFirst) {
        if (dwAverage > m_dwExpectRate) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CQZClientStream::ComputeIncSendRate, dwAverageRate[%d] > m_dwExpectRate[%d]",
                            QZCS_SELF, (int)dwAverage, (int)m_dwExpectRate);
            return FALSE;
        }
        // Aims a tenth above the average, but not beyond the expected rate: an average of 1000
        // with 1050 expected gives 50 instead of 100.
        const uint64_t ullUp = (uint64_t)dwAverage + dwAverage / 10;
        const DWORD dwTop = ullUp < m_dwExpectRate ? (DWORD)ullUp : m_dwExpectRate;
        m_dwDetectDataSendRate = dwTop - dwAverage;
        m_dwLastAverageRate = dwAverage;
        return TRUE;
    }
    // Twice the present value is added to it, so 100 becomes 300, provided that the average plus
    // the added 200 stays within the expected rate.
    const uint64_t ullStep = 2ull * m_dwDetectDataSendRate;
    if ((uint64_t)dwAverage + ullStep <= m_dwExpectRate) {
        m_dwDetectDataSendRate += (DWORD)ullStep;
        LogModule_Print(LOG_LEVEL_DBG,
                        "[0x%lX]CQZClientStream::ComputeIncSendRate, 2 m_dwDetectDataSendRate[%d], dwAverageRate[%d], "
                        "dwNewRate[%d], m_dwExpectRate[%d]",
                        QZCS_SELF, (int)m_dwDetectDataSendRate, (int)dwAverage,
                        (int)(dwAverage + m_dwDetectDataSendRate), (int)m_dwExpectRate);
        return TRUE;
    }
    // An average above the target leaves no headroom rather than a wrapped one.
    const DWORD dwRoom = m_dwExpectRate > dwAverage ? m_dwExpectRate - dwAverage : 0;
    // Near the target the value follows the remaining room: an average of 900 with 1000 expected
    // gives 200 plus the floor. The floor keeps the value above 0 when no room is left.
    m_dwDetectDataSendRate = 2 * dwRoom + QZSTREAM_DETECT_RATE_FLOOR;
    LogModule_Print(LOG_LEVEL_DBG,
                    "[0x%lX]CQZClientStream::ComputeIncSendRate, m_dwDetectDataSendRate[%d], dwAverageRate[%d], "
                    "dwNewRate[%d], m_dwExpectRate[%d]",
                    QZCS_SELF, (int)m_dwDetectDataSendRate, (int)dwAverage, (int)(dwAverage + m_dwDetectDataSendRate),
                    (int)m_dwExpectRate);
    return TRUE;
}

// Derives the block window from how many packets were removed. With bFlag set it is that number,
// plus one if everything waiting was removed, so 10 of 10 gives 11. Otherwise it is double the
// number, limited by the send window: 10 gives 20, but 15 gives 25 when the window is 25.
void CQZClientStream::AdjustBlockWnd(const QZSTREAM_BLOCK_WND_PARAM* pParam)
{
    if (pParam == nullptr) return;
    CGuard guard(&m_csBuf);
    m_dwSendWndBlockCtrl = pParam->dwRemoveNum;
    if (pParam->bFlag) {
        if (pParam->dwRemoveNum >= pParam->dwHadSendWaitRemoveNum) m_dwSendWndBlockCtrl++;
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZClientStream::AdjustBlockWnd, m_dwSendWndBlockCtrl[%d], dwRemoveNum[%d], "
                        "dwHadSendWaitRemoveNum[%d]",
                        QZCS_SELF, (int)m_dwSendWndBlockCtrl, (int)pParam->dwRemoveNum,
                        (int)pParam->dwHadSendWaitRemoveNum);
        return;
    }
    const uint64_t ullTwice = 2ull * pParam->dwRemoveNum;
    m_dwSendWndBlockCtrl = ullTwice < dwSendWndMax ? (DWORD)ullTwice : dwSendWndMax;
}

void CQZClientStream::AdjustEncodeRate()
{
    CGuard guard(&m_csBuf);
    LogModule_Print(LOG_LEVEL_DBG, "[0x%lX]CQZClientStream::AdjustEncodeRate, m_dwRBufDataLen[%d], m_dwSequence[%d]",
                    QZCS_SELF, (int)m_dwRBufDataLen, (int)m_dwSequence);
}

void CQZClientStream::PushFloatSample(float fSample)
{
    CGuard guard(&m_csBuf);
    m_afFloatSample[m_dwFloatPos] = fSample;
    m_dwFloatPos = (m_dwFloatPos + 1) % QZSTREAM_FLOAT_SAMPLES;
    float fSum = 0.0f;
    DWORD dwCount = 0;
    for (float f : m_afFloatSample) {
        // A zero stands for an empty place and is left out, so 2.0 and 4.0 average to 3.0 even
        // while the rest is unfilled. If all places are zero, the former average remains.
        if (f == 0.0f) continue;
        fSum += f;
        dwCount++;
    }
    if (dwCount > 0) m_fFloatAverage = fSum / (float)dwCount;
}

DWORD CQZClientStream::GetDetectDataSendRate()
{
    CGuard guard(&m_csBuf);
    return m_dwDetectDataSendRate;
}

DWORD CQZClientStream::GetSendWndBlockCtrl()
{
    CGuard guard(&m_csBuf);
    return m_dwSendWndBlockCtrl;
}

float CQZClientStream::GetFloatAverage()
{
    CGuard guard(&m_csBuf);
    return m_fFloatAverage;
}

// ---- read-outs ----

QZSTREAM_RTT_STATE CQZClientStream::GetRTT()
{
    CGuard guard(&m_csBuf);
    // The first value is the average times 8 and the deviations are times 4, as they are kept
    // internally; only the variance term and the timeout add up in plain milliseconds.
    return QZSTREAM_RTT_STATE{m_dwSRTT, m_dwMDev, m_dwMDevMax, m_dwRTTVar, m_dwRTO};
}

// All four pointers must be valid. The ring size is the one chosen for the next allocation and may
// differ from the ring in use.
void CQZClientStream::GetWindow(DWORD* pSendWndMax, DWORD* pOneSendWnd, DWORD* pResendCountMax, DWORD* pRBufSize)
{
    CGuard guard(&m_csBuf);
    *pSendWndMax = dwSendWndMax;
    *pOneSendWnd = dwOneSendWnd;
    *pResendCountMax = dwResendCountMax;
    *pRBufSize = m_dwRBufSize;
}

QZSTREAM_SENDER_COUNTS CQZClientStream::GetCounts()
{
    CGuard guard(&m_csBuf);
    return QZSTREAM_SENDER_COUNTS{m_dwInFlight, m_dwResendCount, m_dwDroppedBytes, m_dwTransientErrors,
                                  m_dwSequence, m_dwRBufDataLen, m_dwAckThrough};
}

// Copies the entry's header out, because a pointer into the ring would be invalid once the lock is
// released and the entry removed. The datagram behind the header is not copied.
BOOL CQZClientStream::PeekEntry(DWORD dwSeq, QZSTREAM_SEND_ENTRY* pEntry)
{
    CGuard guard(&m_csBuf);
    const QZSTREAM_SEND_ENTRY* p = FindEntry(dwSeq);
    if (p == nullptr) return FALSE;
    *pEntry = *p;
    return TRUE;
}

}  // namespace Kavrin

/*
 * Runs one reliable connection over a UDP socket that its owner supplies. Outgoing messages pass
 * from SendTo into the send queue and leave through SendDataToSocket within a window; ApplyAck
 * moves that window and DataSendProc repeats what stays unanswered. Incoming datagrams enter at
 * ManageRecvData, which routes them by packet type; DATA is put in order in the receive queue,
 * acknowledged, and later read by NotifyRecvData or RecvFromWithTimeOut. The send window and
 * round-trip values are guarded by m_csLock, while atomic flags carry closing and time-out between
 * threads. Start has to succeed before traffic flows, and Stop releases what it created.
 */
#include "rudp/QZUdp.h"

#include <string.h>
#include <strings.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

using QZUdpPacket::GetU16;
using QZUdpPacket::GetU32;
using QZUdpPacket::SeqDiff;

namespace {

DWORD DefaultClock() { return (DWORD)QMT_GetClockMs(); }

// Atomic, because the clock can be replaced while session threads are reading it.
std::atomic<QZUDP_CLOCK_FN> s_fnClock{&DefaultClock};

}  // namespace

// Time source for send times, round-trip samples and resend time-outs. The wait in SendTo reads
// the platform clock directly instead, since a semaphore waits in real time whatever clock is set
// here.
DWORD QZUdp_NowMs() { return s_fnClock.load()(); }

// A null argument puts the default clock back, so s_fnClock never holds a null pointer and
// QZUdp_NowMs can call it unchecked.
void QZUdp_SetClock(QZUDP_CLOCK_FN fnClock) { s_fnClock.store(fnClock != nullptr ? fnClock : &DefaultClock); }

// Expands to two arguments, matching the "%s:%u" in the log formats. The cast gives the port the
// type that %u expects.
#define QZUDP_PEER m_szPeerIP, (unsigned)m_wPeerPort

// Acquires nothing: the created flags start FALSE, so a session destroyed without Start passes
// through Stop without destroying a semaphore or lock. m_bKeepLiveReset starts TRUE so that the
// first CheckDoKeepLive takes its own time as the starting point; with a tick of 0 the session
// could look idle since the clock began.
CQZUdp::CQZUdp()
    : m_enumMode(ENUM_QZUDP_MODE_SERVER),
      m_bFin(FALSE),
      m_bCreatedLock(FALSE),
      m_hSem(nullptr),
      m_bCreatedSem(FALSE),
      m_hSpaceSem(nullptr),
      m_bCreatedSpaceSem(FALSE),
      m_iSpaceWaiters(0),
      m_dwNeedSeq(0),
      m_dwSendBase(0),
      m_dwHighestRecv(0),
      m_wLocalMTU(QZUDP_DEFAULT_MTU),
      m_wMTU(QZUDP_DEFAULT_MTU),
      m_dwRemoteRecvSize(0),
      m_byRemoteVersion(0),
      m_byLocalVersion(QZUDP_LOCAL_VERSION),
      m_wRemoteSessionId(QZUDP_SESSION_NONE),
      m_bFirstDelivered(FALSE),
      m_bFinRetSent(FALSE),
      m_bFinRetRecv(FALSE),
      m_bPeerFin(FALSE),
      m_bKeepLiveReset(TRUE),
      m_dwKeepLiveTick(0),
      m_wPeerPort(0),
      m_iFatherLink(-1),
      m_iQZUDPHandle(-1),
      m_bFirstRecv(FALSE),
      m_bFirstSend(FALSE),
      m_dwRecognizeCode(0),
      m_bInitAckRecv(FALSE),
      m_bInitAckRefused(FALSE),
      m_bTimeOut(FALSE),
      m_bStopReported(FALSE),
      m_bUserClosed(FALSE),
      m_dwSRTT(0),
      m_dwMDev(0),
      m_dwMDevMax(0),
      m_dwRTTVar(0),
      m_dwRTTStamp(0),
      m_dwRTO(QZUDP_RTO_START),
      m_dwDupAckSeq(0),
      m_dwDupAckCount(0),
      m_dwFastResentSeq(0),
      m_bFastResent(FALSE)
{
    memset(m_szPeerIP, 0, sizeof(m_szPeerIP));
    memset(&m_struPeer, 0, sizeof(m_struPeer));
}

CQZUdp::~CQZUdp()
{
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdp::~CQZUdp, m_iQZUDPHandle[%d]", m_iQZUDPHandle, m_iQZUDPHandle);
    Stop();
}

// Builds the lock, both semaphores and both queues, in that order, and undoes them through Stop
// when a later step fails. The handle is the member index and is stored last, so m_iQZUDPHandle at
// 0 or above means that setup was completed.
BOOL CQZUdp::Start(uint64_t /*ullStartParam*/)
{
    const int32_t iHandle = GetMemberIndex();
    // Nothing else exists yet when this fails, so there is nothing for Stop to undo.
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "[%d]CQZUdp::Start, QMT_MutexCreate Failed, m_iQZUDPHandle[%d], syserror[%d]", iHandle,
                           iHandle, (int)QMT_GetSysLastError());
    }
    m_bCreatedLock = TRUE;
    // m_hSem wakes readers and the handshake; m_hSpaceSem wakes senders waiting for queue room.
    // The short circuit means the second is not attempted when the first fails.
    if (QMT_SemCreate(&m_hSem, 0) != 0 || QMT_SemCreate(&m_hSpaceSem, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::Start, QMT_SemCreate Failed, m_iQZUDPHandle[%d], syserror[%d]",
                        iHandle, iHandle, (int)QMT_GetSysLastError());
        // One semaphore may exist while the other failed. The flags are taken from the handles so
        // that Stop destroys just the one that was made.
        m_bCreatedSem = m_hSem != nullptr;
        m_bCreatedSpaceSem = m_hSpaceSem != nullptr;
        Stop();
        // Set after Stop, so that nothing done during the clean-up can replace the error code the
        // caller will read.
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_bCreatedSem = TRUE;
    m_bCreatedSpaceSem = TRUE;
    m_oSndQueue.SetHandle(iHandle);
    m_oRecvQueue.SetHandle(iHandle);
    if (m_oSndQueue.InitQueue() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::Start, m_oSndQueue InitQueue Failed, m_iQZUDPHandle[%d]", iHandle,
                        iHandle);
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    if (m_oRecvQueue.InitQueue() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::Start, m_oRecvQueue InitQueue Failed, m_iQZUDPHandle[%d]", iHandle,
                        iHandle);
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_iQZUDPHandle = iHandle;
    LogModule_PrintTag(LOG_TAG_RUDP,
                       "[%d]CQZUdp::Start, SUCC, m_iQZUDPHandle[%d], m_oSndQueue[0x%lX], m_oRecvQueue[0x%lX], "
                       "m_oQZSocket[0x%lX]",
                       iHandle, iHandle, (unsigned long)(uintptr_t)&m_oSndQueue,
                       (unsigned long)(uintptr_t)&m_oRecvQueue, (unsigned long)(uintptr_t)&m_oQZSocket);
    return TRUE;
}

// Can be called more than once and on a half-started session: the created flags show what there is
// to destroy and are cleared afterwards. It takes no lock itself, so no other thread may still be
// inside the session when it runs.
BOOL CQZUdp::Stop()
{
    // The socket is the owner's: this object never closes it.
    m_oQZSocket.SetSocket(QMT_INVALID_SOCKET);
    // The owner takes the handle out of its table before it destroys a session (and
    // destroys its sessions before it goes), so nothing here reaches back into the
    // owner while this slot's write lock is held.
    if (m_iQZUDPHandle >= 0 || m_bCreatedLock) {
        // The lock flag is tested as well because a failed Start gets here with the handle still
        // -1.
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdp::Stop, m_iQZUDPHandle[%d], m_iFatherLink[%d], Addr[%s:%u]",
                           m_iQZUDPHandle, m_iQZUDPHandle, m_iFatherLink, QZUDP_PEER);
    }
    m_oSndQueue.ReleaseAll();
    m_oRecvQueue.ReleaseAll();
    if (m_bCreatedSem) {
        QMT_SemDestroy(&m_hSem);
        m_bCreatedSem = FALSE;
    }
    if (m_bCreatedSpaceSem) {
        QMT_SemDestroy(&m_hSpaceSem);
        m_bCreatedSpaceSem = FALSE;
    }
    // Destroyed after the queues and semaphores, which belong to the state it guards.
    if (m_bCreatedLock) {
        QMT_MutexDestroy(&m_csLock);
        m_bCreatedLock = FALSE;
    }
    m_iQZUDPHandle = -1;
    m_iFatherLink = -1;
    memset(m_szPeerIP, 0, sizeof(m_szPeerIP));
    m_wPeerPort = 0;
    return TRUE;
}

// Keeps the peer in two forms: as text for logs, records and CheckAddr, and as a binary address
// for CheckPeer and the socket. A null argument leaves the old peer in place.
void CQZUdp::SetRemoteSockAddr(const QZUDP_ADDR* pAddr)
{
    if (pAddr == nullptr) return;
    memcpy(m_szPeerIP, pAddr->szIP, sizeof(m_szPeerIP));
    // The copied field need not end in a zero, and strchr and the log calls below depend on one.
    m_szPeerIP[sizeof(m_szPeerIP) - 1] = '\0';
    m_wPeerPort = pAddr->wPort;
    const DWORD dwFamily = strchr(m_szPeerIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET;
    if (Utils_MakeAddr(dwFamily, m_szPeerIP, m_wPeerPort, &m_struPeer) != 0) memset(&m_struPeer, 0, sizeof(m_struPeer));
    m_oQZSocket.SetRemoteSock(&m_struPeer);
}

int32_t CQZUdp::ShutDown(int32_t iHow)
{
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdp::ShutDown, iHow[%d], Addr[%s:%u]", m_iQZUDPHandle, iHow, QZUDP_PEER);
    return m_oQZSocket.ShutDown(iHow);
}

// ---- sending ----

void CQZUdp::WakeSenders()
{
    // Posting only while somebody waits keeps permits from piling up, which would make later waits
    // return at once with no room gained. One post releases one waiter; further waiters try again
    // when their own step runs out.
    if (m_iSpaceWaiters.load() > 0 && m_bCreatedSpaceSem) QMT_SemPost(&m_hSpaceSem);
}

// Queues one message and sends what the window allows. Returns dwLen when the message was queued,
// 0 when the lock could not be taken, and -1 when it is too large, the link is closed or no room
// came up within nTimeOut. Success says nothing about arrival: the blocks may still be waiting for
// the window or for an acknowledgement. With nTimeOut 0 there is one attempt and no wait.
int32_t CQZUdp::SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* /*pPeer*/, DWORD nTimeOut)
{
    if (!m_bFirstSend.exchange(TRUE)) {
        LogModule_PrintTag(
            LOG_TAG_RUDP,
            "[%d]CQZUdp::SendTo, Send First Pack, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], Addr[%s:%u]",
            m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), QZUDP_PEER);
    }
    const DWORD dwUnit = m_oSndQueue.GetOneDataSize();
    // Rounds up to whole units: with a unit of 1000 bytes, 2500 bytes give 3499 / 1000 = 3. The
    // check comes before the loop so that an oversized message is refused without waiting.
    if (pData != nullptr && dwLen > 0 && (dwLen + dwUnit - 1) / dwUnit > QZUDP_MAX_MSG_UNITS) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::SendTo, Message Too Large, m_iQZUDPHandle[%d], iBufLen[%u], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, dwLen, QZUDP_PEER);
        return -1;
    }
    DWORD dwWaited = 0;
    BOOL bLogged = FALSE;
    int32_t iResult = (int32_t)dwLen;
    for (;;) {
        int iRet = 0;
        {
            // The guard's scope ends before the wait below. Holding the lock there would shut out
            // ApplyAck and with it the room being waited for.
            CGuard guard(&m_csLock);
            if (!guard.IsLocked()) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdp::SendTo, Lock m_csLock Failed, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], "
                                "Addr[%s:%u]",
                                m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), QZUDP_PEER);
                return 0;
            }
            iRet = SendData(pData, dwLen);
        }
        if (iRet == 0) break;
        // A full queue is the one failure that waiting can cure; other results end the call.
        if (iRet != QZUDP_NOENOUGH_BUF) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::SendTo, Failed, m_iQZUDPHandle[%d], iRet[%d], Addr[%s:%u]",
                            m_iQZUDPHandle, m_iQZUDPHandle, iRet, QZUDP_PEER);
            return -1;
        }
        if (!bLogged) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdp::SendTo, QZUDP_NOENOUGH_BUF, m_iQZUDPHandle[%d], nTimeOut[%u], Addr[%s:%u]",
                               m_iQZUDPHandle, m_iQZUDPHandle, nTimeOut, QZUDP_PEER);
            bLogged = TRUE;
        }
        // The closing flags are read here too, since GiveUp or CheckDoKeepLive may have ended the
        // link while this thread was waiting.
        if (dwWaited >= nTimeOut || m_bFin.load() || m_bTimeOut.load()) {
            iResult = -1;
            break;
        }
        // Waits off the session's lock: the acknowledgement that frees blocks needs it.
        const DWORD dwStep = nTimeOut - dwWaited < QZUDP_SENDTO_STEP_MS ? nTimeOut - dwWaited : QZUDP_SENDTO_STEP_MS;
        const DWORD dwStart = (DWORD)QMT_GetClockMs();
        m_iSpaceWaiters.fetch_add(1);
        QMT_SemTimedWait(&m_hSpaceSem, dwStep);
        m_iSpaceWaiters.fetch_sub(1);
        const DWORD dwSpent = (DWORD)QMT_GetClockMs() - dwStart;
        // At least 1 ms is charged per turn, so the loop still reaches nTimeOut when waits return
        // within the same clock tick.
        dwWaited += dwSpent > 0 ? dwSpent : 1;
    }
    // Also reached after a failed wait, which gives blocks queued earlier another chance to leave.
    SendDataToSocket();
    return iResult;
}

// Called by SendTo with m_csLock held; it queues and does not transmit. QZUDP_NOENOUGH_BUF is
// returned without an error line, because SendTo takes it as a reason to wait and try again.
int CQZUdp::SendData(const BYTE* pData, DWORD dwLen)
{
    const WORD wRemote = m_wRemoteSessionId.load();
    if (m_bFin.load()) {
        // Closed (own FIN, give-up or time-out): nothing queued would ever be sent.
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::SendData, Link Closed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
        return -1;
    }
    // SendFinRet and ParseInvalidData clear the session id when the peer is gone, while m_bFin may
    // still be FALSE. Without this test data would be queued for a session that no longer answers.
    if (wRemote == QZUDP_SESSION_NONE) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::SendData, Remote Link Closed, m_wRemoteSessionId[%d], m_iQZUDPHandle[%d], "
                        "Addr[%s:%u]",
                        m_iQZUDPHandle, (int)wRemote, m_iQZUDPHandle, QZUDP_PEER);
        return -1;
    }
    const int iRet = m_oSndQueue.InsertDataToSendList(pData, (int32_t)dwLen, wRemote, (WORD)m_iQZUDPHandle,
                                                      m_byRemoteVersion, m_dwRecognizeCode);
    if (iRet != 0 && iRet != QZUDP_NOENOUGH_BUF) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::SendData, InsertDataToSendList Failed, iRet[%d], m_iQZUDPHandle[%d]",
                        m_iQZUDPHandle, iRet, m_iQZUDPHandle);
    }
    return iRet;
}

// Sends queued blocks for the first time, in queue order, until the queue is empty, the window is
// full or the socket refuses. Called after queuing, after an acknowledgement that moved the
// window, and from DataSendProc.
void CQZUdp::SendDataToSocket()
{
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) return;
    for (;;) {
        QZUDP_SND_BLOCK* pBlock = m_oSndQueue.getSendBlock();
        if (pBlock == nullptr) break;
        // m_dwSendBase is the first sequence not yet acknowledged. A block more than
        // QZUDP_SEND_WINDOW past it stays current and goes out once ApplyAck has moved the base.
        if (SeqDiff(pBlock->dwSequence, m_dwSendBase.load()) > QZUDP_SEND_WINDOW) break;
        const DWORD dwNow = QZUdp_NowMs();
        pBlock->dwLastSendTime = dwNow;
        // The first send time is the start of the round-trip sample in UpdateRTT; dwLastSendTime
        // is what ResendData measures its time-out from.
        if (pBlock->bySendCount == 0) pBlock->dwFirstSendTime = dwNow;
        pBlock->bySendCount++;
        if (m_oQZSocket.SendData(pBlock->pbyData, (int32_t)pBlock->iDataLen) < (int32_t)pBlock->iDataLen) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUdp::SendDataToSocket, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u], "
                            "iDataLen[%u], dwSequence[0x%X]",
                            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, pBlock->iDataLen, pBlock->dwSequence);
            // Leaving before NextCur keeps this block current, so the next call tries it again and
            // no sequence is skipped.
            break;
        }
        m_oSndQueue.NextCur();
    }
}

// Ends the connection when one block has used up its tries. Runs with the caller's hold on
// m_csLock. The FIN is sent here directly, and since m_bFin is then TRUE a later SendFin returns
// at once without sending another.
void CQZUdp::GiveUp(DWORD dwSequence, BYTE byCount)
{
    LogModule_PrintTag(LOG_TAG_RUDP,
                       "[%d]CQZUdp::ResendData, UpdateWindow, bySendCount[%d] , m_iQZUDPHandle[%d], "
                       "m_wRemoteSessionId[%d], Addr[%s:%u]",
                       m_iQZUDPHandle, (int)byCount, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), QZUDP_PEER);
    m_oSndQueue.UpdateWindow(dwSequence);
    // The peer is gone or the path is: the connection ends as on a time-out, and the
    // peer is told in case only this direction failed.
    BYTE byFin[QZUDP_CTRL_HEAD_LEN];
    QZUdpPacket::WriteCtrl(byFin, QZUDP_FIN_PACKET, m_byRemoteVersion, m_wRemoteSessionId.load(), m_dwRecognizeCode);
    m_oQZSocket.SendData(byFin, sizeof(byFin));
    // Both flags are set before WakeSenders, so a woken SendTo finds the link closed and fails
    // instead of waiting again.
    m_bFin.store(TRUE);
    m_bTimeOut.store(TRUE);
    WakeSenders();
}

// Looks at a single block a call and resends it when m_dwRTO has passed since its last
// transmission. Returns the bytes sent, or 0 when nothing was due, the link is closing, or the
// send failed.
int CQZUdp::ResendData()
{
    // After the peer's FIN was answered, or after an own close, no acknowledgement is expected, so
    // repeating would only run towards GiveUp.
    if (m_bFinRetSent.load() || m_bFin.load()) return 0;
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::ResendData, Lock m_csLock Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
        return 0;
    }
    m_oSndQueue.ResetResendBlock();
    QZUDP_SND_BLOCK* pBlock = m_oSndQueue.GetResendBlock();
    if (pBlock == nullptr) return 0;
    const DWORD dwNow = QZUdp_NowMs();
    if (SeqDiff(dwNow, pBlock->dwLastSendTime) < (int32_t)m_dwRTO) return 0;
    pBlock->bySendCount++;
    // The count includes the first transmission and is raised before the test. With a limit of 5,
    // the block has gone out at most four times by way of the queue and this method when the link
    // is given up.
    if (pBlock->bySendCount >= QZUDP_RESEND_GIVE_UP) {
        GiveUp(pBlock->dwSequence, pBlock->bySendCount);
        return 0;
    }
    // Stored before the send, so a socket failure also waits a full time-out before the next try.
    pBlock->dwLastSendTime = dwNow;
    const int32_t iSize = m_oQZSocket.SendData(pBlock->pbyData, (int32_t)pBlock->iDataLen);
    if (iSize < (int32_t)pBlock->iDataLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ResendData, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u], iDataLen[%u], "
                        "dwSequence[0x%X]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, pBlock->iDataLen, pBlock->dwSequence);
        return 0;
    }
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[%d]CQZUdp::ResendData, SendData SUCC, m_iQZUDPHandle[%d], Addr[%s:%u], iDataLen[%u], "
                       "dwSequence[0x%X]",
                       m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, pBlock->iDataLen, pBlock->dwSequence);
    return iSize;
}

// The periodic send step. The overdue block goes first, because the window cannot move past a
// missing block however much new data is sent.
void CQZUdp::DataSendProc()
{
    if (m_bFin.load()) return;
    ResendData();
    SendDataToSocket();
}

// Early resend asked for by ApplyAck. It leaves the block's count and times alone, so it does not
// bring GiveUp nearer and does not postpone the regular time-out in ResendData.
int32_t CQZUdp::ResendLostBlock(DWORD dwSequence)
{
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) return 0;
    QZUDP_SND_BLOCK* pBlock = m_oSndQueue.getBlockBySeq(dwSequence);
    if (pBlock == nullptr) return 0;
    const int32_t iSize = m_oQZSocket.SendData(pBlock->pbyData, (int32_t)pBlock->iDataLen);
    if (iSize < (int32_t)pBlock->iDataLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ResendLostBlock, SendData Failed, m_iQZUDPHandle[%d], dwSequence[0x%X]",
                        m_iQZUDPHandle, m_iQZUDPHandle, dwSequence);
        return 0;
    }
    return iSize;
}

// Keeps the local setting as given, while the MTU in use can only shrink. After 1200 is in use,
// setting 1300 stores 1300 as the local value and leaves 1200 in use.
void CQZUdp::SetMTUSize(WORD wMTU)
{
    m_wLocalMTU = wMTU;
    LowerMTU(wMTU);
}

void CQZUdp::LowerMTU(WORD wMTU)
{
    if (wMTU < m_wMTU) m_wMTU = wMTU;
    // Both queues get the same value, since it sets the unit that outgoing messages are cut to and
    // that ManageRecvData measures incoming datagrams against.
    m_oSndQueue.SetMTUSize(m_wMTU);
    m_oRecvQueue.SetMTUSize(m_wMTU);
}

// Reads the 32-bit value at offset 12, which is why at least 16 bytes are needed. On FALSE the
// output is left untouched, so callers must test the result first; pszWhat names the caller in the
// log.
BOOL CQZUdp::PeerValueOf(const BYTE* pData, int32_t iDataLen, const char* pszWhat, DWORD* pdwValue)
{
    if (pData == nullptr || iDataLen < 16) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::%s, Invalid Param, pbyData[0x%lX], iDataLen[%d]", m_iQZUDPHandle,
                        pszWhat, (unsigned long)(uintptr_t)pData, iDataLen);
        return FALSE;
    }
    *pdwValue = QZUdpPacket::GetU32(pData + 12);
    return TRUE;
}

// The peer's value is taken only when it is below the one in use, so a larger one changes nothing.
void CQZUdp::SetRemoteMTUSize(const BYTE* pData, int32_t iDataLen)
{
    DWORD dwValue = 0;
    if (PeerValueOf(pData, iDataLen, "SetRemoteMTUSize", &dwValue) && (WORD)dwValue < m_wMTU) LowerMTU((WORD)dwValue);
}

void CQZUdp::SetRemoteRecvSize(const BYTE* pData, int32_t iDataLen)
{
    DWORD dwValue = 0;
    if (PeerValueOf(pData, iDataLen, "SetRemoteRecvSize", &dwValue)) m_dwRemoteRecvSize = dwValue;
}

// ---- round trip ----

int CQZUdp::UpdateRTT(DWORD dwSequence)
{
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::UpdateRTT, Lock m_csLock Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
        return -1;
    }
    QZUDP_SND_BLOCK* pBlock = m_oSndQueue.getBlockBySeq(dwSequence);
    if (pBlock == nullptr || pBlock->byMeasured) return 0;
    // Marked before the tests below, so a block yields at most one sample even when several
    // acknowledgements name it.
    pBlock->byMeasured = 1;
    // A block sent more than once cannot tell which transmission was answered.
    if (pBlock->bySendCount != 1) return 0;
    const DWORD dwNow = QZUdp_NowMs();
    int32_t m = SeqDiff(dwNow, pBlock->dwFirstSendTime);
    // At least 1 ms, which keeps m_dwSRTT at 8 or more once measured. The value 0 can therefore
    // stand for "no sample yet".
    if (m < 1) m = 1;
    if (m >= QZUDP_RTT_IGNORE_MS) return 0;
    if (m_dwSRTT == 0) {
        // First sample: 40 ms gives m_dwSRTT 320, m_dwMDev 80 and, through the floor of 200,
        // m_dwRTTVar 200. The time-out below becomes 40 + 200 = 240 ms.
        m_dwSRTT = (DWORD)m << 3;
        m_dwMDev = (DWORD)m << 1;
        m_dwMDevMax = m_dwMDev > 200 ? m_dwMDev : 200;
        m_dwRTTVar = m_dwMDevMax;
        m_dwRTTStamp = dwNow;
    } else {
        // Moves the average by an eighth of the error. After a first sample of 40, one of 80 gives
        // err 40 and m_dwSRTT 360, that is 45 ms; the deviation error is 40 - 20 = 20, so m_dwMDev
        // goes from 80 to 100.
        int32_t err = m - (int32_t)(m_dwSRTT >> 3);
        m_dwSRTT = (DWORD)((int32_t)m_dwSRTT + err);
        if (err < 0) {
            err = -err - (int32_t)(m_dwMDev >> 2);
            // A faster answer than expected also counts as deviation, but growth from it is cut to
            // an eighth so that an improving path does not raise the time-out much. With an
            // average of 100, m_dwMDev 80 and a sample of 10, 90 - 20 = 70 becomes 8 and m_dwMDev
            // 88.
            if (err > 0) err >>= 3;
        } else {
            err -= (int32_t)(m_dwMDev >> 2);
        }
        m_dwMDev = (DWORD)((int32_t)m_dwMDev + err);
        if (m_dwMDev > m_dwMDevMax) {
            m_dwMDevMax = m_dwMDev;
            // A rising deviation reaches the time-out at once, while a falling one is let through
            // slowly by the block below.
            if (m_dwMDevMax > m_dwRTTVar) m_dwRTTVar = m_dwMDevMax;
        }
    }
    // About once per round trip the variance drops a quarter of the way to the highest deviation
    // seen in that span: from 400 towards 200 it goes to 350. The maximum then restarts at its
    // floor of 200.
    if (SeqDiff(dwNow, m_dwRTTStamp) > (int32_t)(m_dwSRTT >> 3)) {
        if (m_dwMDevMax < m_dwRTTVar) m_dwRTTVar -= (m_dwRTTVar - m_dwMDevMax) >> 2;
        m_dwRTTStamp = dwNow;
        m_dwMDevMax = 200;
    }
    // 3200 is 400 ms in the scaled form. As m_dwRTTVar does not fall below 200, the time-out ends
    // up above 200 and at most 500 ms.
    if (m_dwSRTT > 3200) m_dwSRTT = 3200;
    m_dwRTO = (m_dwSRTT >> 3) + m_dwRTTVar;
    if (m_dwRTO > 500) m_dwRTO = 500;
    return 0;
}

// ---- receiving ----

int CQZUdp::ManageRecvData(const BYTE* pData, DWORD dwLen, BOOL* pbNotify, int32_t* piCount)
{
    if (pbNotify != nullptr) *pbNotify = FALSE;
    if (piCount != nullptr) *piCount = 0;
    // Only a flag is set here. CheckDoKeepLive turns it into a time stamp on its next run, so the
    // tick is written in one place.
    m_bKeepLiveReset.store(TRUE);
    if (!m_bFirstRecv) {
        m_bFirstRecv = TRUE;
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdp::ManageRecvData, First Packet, m_iQZUDPHandle[%d], iDataLen[%u], Addr[%s:%u]",
                           m_iQZUDPHandle, m_iQZUDPHandle, dwLen, QZUDP_PEER);
    }
    // The limit is one data unit plus the longest data header. DoData copies dwLen bytes into a
    // receive block without testing the upper bound again, so this check has to stay ahead of it.
    const DWORD dwCap = m_oSndQueue.GetOneDataSize() + QZUDP_DATA_HEAD_MAX;
    if (dwLen > dwCap) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ManageRecvData, iDataLen[%u] < iDataLength[%u], m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, dwCap, dwLen, m_iQZUDPHandle, QZUDP_PEER);
        return -1;
    }
    QZUDP_HEAD_VIEW struHead;
    if (!QZUdpPacket::ReadHead(pData, dwLen, &struHead)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::ParseData, Invalid Param, pbyData[0x%lX], iDataLen[%u]",
                        m_iQZUDPHandle, (unsigned long)(uintptr_t)pData, dwLen);
        return -1;
    }
    // Control packets are read where they lie; only DATA takes a receive block.
    switch (struHead.byPacketType) {
    case QZUDP_DATA_PACKET: return DoData(pData, dwLen, pbNotify, piCount);
    case QZUDP_INIT_ACK_PACKET: ParseInitAckData(pData, dwLen); break;
    case QZUDP_RESERVED_PACKET: break;
    case QZUDP_ACK_PACKET: DoAck(pData, dwLen); break;
    case QZUDP_FIN_PACKET: DoFin(pData, dwLen); break;
    case QZUDP_FIN_RET_PACKET: DoFinRet(pData, dwLen); break;
    case QZUDP_HEART_PACKET: SendCtrl(QZUDP_HEART_RET_PACKET, "SendHeartRet"); break;
    // Needs no action beyond the log, since the keep-alive flag was already set above.
    case QZUDP_HEART_RET_PACKET:
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdp::ParseHeartRet, m_iQZUDPHandle[%d], Addr[%s:%u], m_wRemoteSessionId[%d], "
                           "m_dwRecognizeCode[%u]",
                           m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, (int)m_wRemoteSessionId.load(),
                           m_dwRecognizeCode);
        break;
    case QZUDP_INVALID_PACKET: ParseInvalidData(pData, dwLen); break;
    default:
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ProcessData, Invalid byPacketType[%d], m_iQZUDPHandle[%d], Addr[%s:%u], "
                        "m_dwRecognizeCode[%u]",
                        m_iQZUDPHandle, (int)struHead.byPacketType, m_iQZUDPHandle, QZUDP_PEER, m_dwRecognizeCode);
        break;
    }
    return 0;
}

// Common path for the cumulative number in DATA and ACK packets: dwAckSeq is the last sequence the
// peer holds without a gap. pdwHighest is null for DATA, which carries no such number, and then no
// loss detection takes place. The methods called from here take m_csLock again on the same thread,
// so the lock must allow its owner to re-enter.
void CQZUdp::ApplyAck(DWORD dwAckSeq, const DWORD* pdwHighest)
{
    // The window moves under the session's lock: the send threads walk it under the same.
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) return;
    // An acknowledgement of what was never sent is forged or stale.
    const DWORD dwLastSent = m_oSndQueue.NextUnsentSeq() - 1;
    if (SeqDiff(dwAckSeq, dwLastSent) > 0) return;
    // An ACK names the highest number received, the better mark for timing when earlier blocks are
    // missing. Measured before UpdateWindow, while the block can still be looked up.
    if (pdwHighest != nullptr && SeqDiff(*pdwHighest, dwLastSent) <= 0) UpdateRTT(*pdwHighest);
    if (pdwHighest == nullptr) UpdateRTT(dwAckSeq);
    const DWORD dwBase = m_dwSendBase.load();
    BOOL bMoved = FALSE;
    // An older acknowledgement that arrives late must not pull the base back. With base 10, a
    // number of 14 makes it 15, and a late 12 then leaves it at 15.
    if (SeqDiff(dwAckSeq, dwBase) >= 0) {
        m_dwSendBase.store(dwAckSeq + 1);
        bMoved = TRUE;
    }
    m_oSndQueue.UpdateWindow(dwAckSeq);
    if (pdwHighest != nullptr) {
        // Data beyond the cumulative point seen three times: the block after it
        // was lost, resent once without waiting for its time-out.
        if (SeqDiff(*pdwHighest, dwAckSeq) > 0) {
            if (dwAckSeq == m_dwDupAckSeq) {
                m_dwDupAckCount++;
            } else {
                m_dwDupAckSeq = dwAckSeq;
                m_dwDupAckCount = 1;
            }
            // Example: 13 is lost and 14, 15 and 16 arrive, so three ACKs report 12 as cumulative
            // with a higher number beside it, and 13 is resent. m_dwFastResentSeq then holds 13,
            // so further ACKs of the same kind do not send it again; after that the normal
            // time-out takes over.
            if (m_dwDupAckCount >= QZUDP_FAST_RESEND_ACKS && (!m_bFastResent || m_dwFastResentSeq != dwAckSeq + 1)) {
                m_bFastResent = TRUE;
                m_dwFastResentSeq = dwAckSeq + 1;
                ResendLostBlock(dwAckSeq + 1);
            }
        }
    }
    if (bMoved) {
        WakeSenders();
        // A window opened by the acknowledgement is used at once.
        if (!m_bFin.load()) SendDataToSocket();
    }
}

// Stores one DATA packet and answers with an ACK. Packets ahead of the expected number are kept
// until the gap closes; packets behind it are not stored but still acknowledged, as the peer may
// have missed the earlier ACK. A failure to store returns before SendAck, so that the peer keeps
// the block and sends it again.
int CQZUdp::DoData(const BYTE* pData, DWORD dwLen, BOOL* pbNotify, int32_t* piCount)
{
    // Only the header form agreed for this connection, and only inside the datagram.
    const DWORD dwHead = QZUdpPacket::DataHeadLength(m_byRemoteVersion);
    if (dwHead == 0 || pData[4] != dwHead || dwLen < dwHead) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::DoData, Invalid byHeadLength[%d], iDataLen[%u], m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, (int)pData[4], dwLen, m_iQZUDPHandle, QZUDP_PEER);
        return 0;
    }
    // The acknowledgement inside the packet is used even when its payload turns out to be old or
    // beyond the window.
    ApplyAck(GetU32(pData + 12), nullptr);
    const DWORD dwSeq = GetU32(pData + 8);
    // Distance from the next expected sequence: 0 is the one awaited, positive is early, negative
    // was already taken. With 100 expected, 103 gives 3 and 98 gives -2.
    const int32_t d = SeqDiff(dwSeq, m_dwNeedSeq);
    if (d >= QZUDP_WINDOW_SLOTS) {
        // Beyond the window it would share a slot with a sequence still expected.
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdp::DoData, Beyond Window, dwSequence[%u], m_dwNeedSeq[%u], m_iQZUDPHandle[%d]",
                           m_iQZUDPHandle, dwSeq, m_dwNeedSeq, m_iQZUDPHandle);
        return 0;
    }
    if (d >= 0) {
        QZUDP_RECV_BLOCK* pBlock = m_oRecvQueue.GetEmptyBuffer();
        if (pBlock == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUdp::ManageRecvData, GetEmptyBuffer Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
            return -1;
        }
        memcpy(pBlock->pbyData, pData, dwLen);
        pBlock->iDataLen = dwLen;
        pBlock->byPacketType = QZUDP_DATA_PACKET;
        // The fragment mark is the top two bits of byte 5; 0xC0 gives 3.
        pBlock->byFrag = (BYTE)(pData[5] >> 6);
        pBlock->byInUse = 0;
        pBlock->dwSequence = dwSeq;
        const DWORD dwOldNeed = m_dwNeedSeq;
        // InsertArray works on a copy, so m_dwNeedSeq stays as it was when the insert fails.
        DWORD dwNeed = m_dwNeedSeq;
        const int iRet = m_oRecvQueue.InsertArray(pBlock, &dwNeed, d == 0 ? TRUE : FALSE);
        if (iRet < 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUdp::DoData, InsertArray Failed, m_iQZUDPHandle[%d], Addr[%s:%u], m_dwNeedSeq[%u]",
                            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, m_dwNeedSeq);
            return -1;
        }
        if (iRet == 0) {
            // A result of 0 means the block was taken. The highest number follows early packets
            // too, which is how the ACK shows the peer that a gap exists.
            if (SeqDiff(dwSeq, m_dwHighestRecv) > 0) m_dwHighestRecv = dwSeq;
            if (d == 0) {
                m_dwNeedSeq = dwNeed;
                m_oSndQueue.UpdateNeedSeq(dwNeed);
                // With 101 to 103 already held, the arrival of 100 moves the expected number from
                // 100 to 104 and the count is 4.
                if (piCount != nullptr) *piCount = (int32_t)(dwNeed - dwOldNeed);
                if (pbNotify != nullptr) *pbNotify = TRUE;
            }
        }
    }
    SendAck();
    return 0;
}

// Sends the highest number received and, as the cumulative one, the sequence just before the next
// expected. If 100 is missing and 103 has arrived, it carries 103 and 99. A failed send is only
// logged: the peer's repeated block brings about another ACK.
void CQZUdp::SendAck()
{
    BYTE byAck[QZUDP_ACK_LEN];
    QZUdpPacket::WriteAck(byAck, m_byRemoteVersion, m_wRemoteSessionId.load(), m_dwRecognizeCode, m_dwHighestRecv,
                          m_dwNeedSeq - 1);
    if (m_oQZSocket.SendData(byAck, sizeof(byAck)) < (int32_t)sizeof(byAck)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::SendAck, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
    }
}

// Reads the recognise code at offset 8, the highest number at 12 and the cumulative one at 16. The
// code must match before the numbers may touch the window, otherwise an ACK of another connection
// could release blocks here.
void CQZUdp::DoAck(const BYTE* pData, DWORD dwLen)
{
    if (dwLen < QZUDP_ACK_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::DoAck, Invalid Param, pbyData[0x%lX], iDataLen[%u]", m_iQZUDPHandle,
                        (unsigned long)(uintptr_t)pData, dwLen);
        return;
    }
    const DWORD dwCode = GetU32(pData + 8);
    if (dwCode != m_dwRecognizeCode) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdp::DoAck, m_iQZUDPHandle[%d], Addr[%s:%u], iRecognizeCode[%u] != m_dwRecognizeCode[%u], "
            "dwSequence[0x%X]",
            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, dwCode, m_dwRecognizeCode, GetU32(pData + 16));
        return;
    }
    const DWORD dwHighest = GetU32(pData + 12);
    ApplyAck(GetU32(pData + 16), &dwHighest);
}

// Completes the connecting side of the handshake. The first accepted answer fixes version and
// session id; repeated ones are ignored, so values in use do not change under a running
// connection.
void CQZUdp::ParseInitAckData(const BYTE* pData, DWORD dwLen)
{
    if (dwLen < QZUDP_INIT_ACK_LEN) return;
    const DWORD dwCode = GetU32(pData + 8);
    if (dwCode != m_dwRecognizeCode) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ParseInitAckData, m_iQZUDPHandle[%d], Addr[%s:%u], m_dwRecognizeCode[%u] != "
                        "dwRecognizeCode[%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, m_dwRecognizeCode, dwCode);
        return;
    }
    if (m_bInitAckRecv.load()) return;
    // The version is the top two bits of byte 5, so 0x40 reads as 1. A version above the local one
    // is refused, since the peer may only agree to the offer or lower it.
    const BYTE byVersion = (BYTE)(pData[5] >> 6);
    if (QZUdpPacket::DataHeadLength(byVersion) == 0 || byVersion > m_byLocalVersion) {
        // No data-header form exists for that version: the connect fails.
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::ParseInitAckData, Invalid Version[%d], m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, (int)byVersion, m_iQZUDPHandle, QZUDP_PEER);
        m_bInitAckRefused.store(TRUE);
        // Wakes the waiting side so that a refusal is noticed without sitting out the time-out.
        SignalCond();
        return;
    }
    m_byRemoteVersion = byVersion;
    m_wRemoteSessionId.store(GetU16(pData + 12));
    // Set after version and session id, so that whoever sees the flag finds both in place.
    m_bInitAckRecv.store(TRUE);
    SignalCond();
}

// Sends a packet that consists of the control header alone. pszWhat is used only in the log, and a
// failed send is not reported to the caller.
void CQZUdp::SendCtrl(BYTE byType, const char* pszWhat)
{
    BYTE byPacket[QZUDP_CTRL_HEAD_LEN];
    QZUdpPacket::WriteCtrl(byPacket, byType, m_byRemoteVersion, m_wRemoteSessionId.load(), m_dwRecognizeCode);
    if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::%s, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, pszWhat, m_iQZUDPHandle, QZUDP_PEER);
    } else {
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdp::%s, SUCC, m_iQZUDPHandle[%d], Addr[%s:%u]", m_iQZUDPHandle,
                           pszWhat, m_iQZUDPHandle, QZUDP_PEER);
    }
}

// The peer wants to close. The answer goes out first because SendFinRet still needs the session id
// that it then clears.
void CQZUdp::DoFin(const BYTE* pData, DWORD /*dwLen*/)
{
    const DWORD dwCode = GetU32(pData + 8);
    if (dwCode != m_dwRecognizeCode) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdp::DoFin, m_iQZUDPHandle[%d], Addr[%s:%u], dwRecognizeCode[%u] != m_dwRecognizeCode[%u]",
            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, dwCode, m_dwRecognizeCode);
        return;
    }
    SendFinRet();
    m_bPeerFin.store(TRUE);
}

// Answers the peer's FIN once; the exchange stops a second call, also from another thread. m_bFin
// is not touched, so NotifyRecvData can still deliver messages that were received before the
// close.
void CQZUdp::SendFinRet()
{
    if (m_bFinRetSent.exchange(TRUE)) return;
    BYTE byPacket[QZUDP_CTRL_HEAD_LEN];
    QZUdpPacket::WriteCtrl(byPacket, QZUDP_FIN_RET_PACKET, m_byRemoteVersion, m_wRemoteSessionId.load(),
                           m_dwRecognizeCode);
    // Cleared after the packet was written, since the header carries the id. From here SendData
    // refuses new messages, and the wake-up lets waiting senders run into that refusal.
    m_wRemoteSessionId.store(QZUDP_SESSION_NONE);
    WakeSenders();
    if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdp::SendFinRet, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
    } else {
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdp::SendFinRet, SUCC, m_iQZUDPHandle[%d], Addr[%s:%u]",
                           m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER);
    }
}

// Sets the flag that the loop in SendFin watches. The code check keeps an answer for another
// connection from ending that loop early.
void CQZUdp::DoFinRet(const BYTE* pData, DWORD /*dwLen*/)
{
    const DWORD dwCode = GetU32(pData + 8);
    if (dwCode != m_dwRecognizeCode) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::DoFinRet, m_iQZUDPHandle[%d], Addr[%s:%u], dwRecognizeCode[%u] != "
                        "m_dwRecognizeCode[%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, dwCode, m_dwRecognizeCode);
        return;
    }
    m_bFinRetRecv.store(TRUE);
}

// The peer says it does not know this session. It is treated like a finished close: clearing the
// id blocks new sends, m_bFinRetSent stops ResendData and m_bFinRetRecv ends the wait in SendFin.
void CQZUdp::ParseInvalidData(const BYTE* pData, DWORD /*dwLen*/)
{
    // Only an answer about this connection counts: its code, or the no-code mark of
    // the 20-byte header form.
    const DWORD dwCode = GetU32(pData + 8);
    if (dwCode != m_dwRecognizeCode && !(m_byRemoteVersion == 1 && dwCode == QZUDP_CODE_NONE)) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdp::ParseInvalidData, Wrong Code, dwRecognizeCode[%u], m_dwRecognizeCode[%u], Addr[%s:%u]",
            m_iQZUDPHandle, dwCode, m_dwRecognizeCode, QZUDP_PEER);
        return;
    }
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CQZUdp::ParseInvalidData, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], m_dwRecognizeCode[%u], "
                    "Addr[%s:%u]",
                    m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), m_dwRecognizeCode, QZUDP_PEER);
    m_wRemoteSessionId.store(QZUDP_SESSION_NONE);
    m_bFinRetSent.store(TRUE);
    m_bFinRetRecv.store(TRUE);
    WakeSenders();
}

// ---- handshake and close ----

int CQZUdp::SendInitData()
{
    BYTE byPacket[QZUDP_CTRL_HEAD_LEN];
    QZUdpPacket::WriteCtrl(byPacket, QZUDP_INIT_PACKET, m_byLocalVersion, (WORD)m_iQZUDPHandle, m_dwRecognizeCode);
    if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::SendInitData, SendData Failed, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], "
                        "Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), QZUDP_PEER);
        return -1;
    }
    return 0;
}

// Settles the version before answering: the lower of both sides wins, so local 1 and remote 2 give
// 1. The header is addressed to the peer's session, and the own handle travels in the packet as
// the id to use from now on.
int CQZUdp::SendInitAckData()
{
    if (m_byLocalVersion < m_byRemoteVersion) m_byRemoteVersion = m_byLocalVersion;
    BYTE byPacket[QZUDP_INIT_ACK_LEN];
    QZUdpPacket::WriteInitAck(byPacket, m_byRemoteVersion, m_wRemoteSessionId.load(), m_dwRecognizeCode,
                              (WORD)m_iQZUDPHandle);
    if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdp::SendInitAckData, SendData Failed, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], "
                        "Addr[%s:%u]",
                        m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), QZUDP_PEER);
        return -1;
    }
    return 0;
}

// Closes this side once. Returns 1 when a FIN went out, whether or not it was answered, and 0 when
// the link was already closed or the socket failed. In client mode the call blocks for up to
// QZUDP_FIN_TRIES pauses, so it should not be made with m_csLock held.
int32_t CQZUdp::SendFin()
{
    // Set before the FIN leaves, which stops new data, resends and deliveries from crossing the
    // close.
    if (m_bFin.exchange(TRUE)) return 0;
    WakeSenders();
    BYTE byPacket[QZUDP_CTRL_HEAD_LEN];
    QZUdpPacket::WriteCtrl(byPacket, QZUDP_FIN_PACKET, m_byRemoteVersion, m_wRemoteSessionId.load(), m_dwRecognizeCode);
    if (m_enumMode == ENUM_QZUDP_MODE_SERVER) {
        if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CQZUdp::SendFin, SendData Failed, m_iQZUDPHandle[%d], Addr[%s:%u], m_dwRecognizeCode[%u]",
                m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, m_dwRecognizeCode);
            return 0;
        }
        return 1;
    }
    // The client repeats the FIN because it can be lost; the pause gives the receiving thread time
    // to set m_bFinRetRecv. The server branch above sends one and does not wait.
    for (int i = 0; i < QZUDP_FIN_TRIES; i++) {
        if (m_oQZSocket.SendData(byPacket, sizeof(byPacket)) < (int32_t)sizeof(byPacket)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUdp::SendFin, SendData Failed, iIndex[%d], m_iQZUDPHandle[%d], Addr[%s:%u], "
                            "m_dwRecognizeCode[%u]",
                            m_iQZUDPHandle, i, m_iQZUDPHandle, QZUDP_PEER, m_dwRecognizeCode);
            return 0;
        }
        QMT_Sleep(QZUDP_FIN_PAUSE_MS);
        if (m_bFinRetRecv.load()) break;
    }
    return 1;
}

// ---- keep-alive ----

void CQZUdp::CheckDoKeepLive(DWORD dwNow)
{
    if (m_bTimeOut.load()) return;
    // Idle time starts at the first check after traffic, not at the packet itself, so detection
    // can be late by up to one calling interval.
    if (m_bKeepLiveReset.exchange(FALSE)) m_dwKeepLiveTick = dwNow;
    const int32_t iIdle = SeqDiff(dwNow, m_dwKeepLiveTick);
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        if (iIdle > QZUDP_HEART_AFTER_MS && iIdle < QZUDP_CLIENT_TIMEOUT_MS) {
            SendCtrl(QZUDP_HEART_PACKET, "SendHeart");
        } else if (iIdle >= QZUDP_CLIENT_TIMEOUT_MS) {
            m_bTimeOut.store(TRUE);
            m_bFin.store(TRUE);
            WakeSenders();
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUdp::CheckDoKeepLive, Timeout, m_iQZUDPHandle[%d], Addr[%s:%u], dwNewTimeTick[%u], "
                            "m_dwKeepLiveTick[%u]",
                            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, dwNow, m_dwKeepLiveTick);
        }
        return;
    }
    if (iIdle > QZUDP_SERVER_TIMEOUT_MS) {
        m_bTimeOut.store(TRUE);
        m_bFin.store(TRUE);
        WakeSenders();
        LogModule_PrintTag(
            LOG_TAG_RUDP,
            "[%d]CQZUdp::ServerDoKeepAlive, Timeout, m_iQZUDPHandle[%d], Addr[%s:%u], dwNewTimeTick[%u], "
            "m_dwKeepLiveTick[%u]",
            m_iQZUDPHandle, m_iQZUDPHandle, QZUDP_PEER, dwNow, m_dwKeepLiveTick);
    }
}

// ---- delivery ----

void CQZUdp::NotifyRecvData(BYTE* pBuffer, DWORD dwSize, DELIVER_FN fnDeliver, void* pOwner)
{
    if (fnDeliver == nullptr) return;
    for (;;) {
        if (m_bFin.load()) return;
        QMT_ADDR_T struFrom;
        const int32_t iLen = RecvOnePacket(pBuffer, dwSize, &struFrom);
        if (iLen <= 0) return;
        QZUDP_RECV_DATA struRecord;
        memset(&struRecord, 0, sizeof(struRecord));
        // The first message of a connection is marked FIRST so that the receiver can tell a new
        // link from further data; m_bFirstDelivered keeps this across calls.
        struRecord.dwMsgType = m_bFirstDelivered ? ENUM_R_LINK_STATUS_DATA : ENUM_R_LINK_STATUS_FIRST;
        m_bFirstDelivered = TRUE;
        struRecord.enumDataType = ENUM_QZUDP_DATA_LINK;
        struRecord.iQZUDPHandle = m_iQZUDPHandle;
        memcpy(struRecord.szIP, m_szPeerIP, sizeof(struRecord.szIP));
        struRecord.wPort = m_wPeerPort;
        struRecord.pData = pBuffer;
        struRecord.dwDataLen = (DWORD)iLen;
        // Checked again because the link may have been closed during the read. The message just
        // taken from the queue is then dropped and not delivered after the close.
        if (m_bFin.load()) return;
        fnDeliver(pOwner, &struRecord);
    }
}

// Reads without waiting. The sender's address is that of the fixed peer, so pFrom is filled even
// when there is no message.
int32_t CQZUdp::RecvOnePacket(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom)
{
    if (pFrom != nullptr) m_oQZSocket.GetRemoteSock(pFrom);
    return m_oRecvQueue.ReadPacket(pBuffer, (int32_t)dwSize);
}

// Tries a read, waits at most once for a signal, then tries again. A signal left over from a
// packet that was already read ends the wait early, so a result of 0 or below does not prove that
// nTimeOut has passed.
int32_t CQZUdp::RecvFromWithTimeOut(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    // Remembered so that a discarded oversized message can be told from an empty queue, which
    // would otherwise look the same and lead to a wait.
    const DWORD dwDropped = m_oRecvQueue.GetDroppedMessages();
    int32_t iLen = RecvOnePacket(pBuffer, dwSize, pFrom);
    if (iLen > 0) return iLen;
    // A message too large for the buffer was discarded: that was this read.
    if (m_oRecvQueue.GetDroppedMessages() != dwDropped) return 0;
    if (CondTimeWait(nTimeOut) != 0) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdp::RecvFromWithTimeOut, CondTimeWait Failed, m_iQZUDPHandle[%d], dwTimeOut[%u], "
                           "Addr[%s:%u]",
                           m_iQZUDPHandle, m_iQZUDPHandle, nTimeOut, QZUDP_PEER);
        return 0;
    }
    return RecvOnePacket(pBuffer, dwSize, pFrom);
}

// Returns 0 when signalled and -1 on time-out, on failure or before Start has made the semaphore.
int CQZUdp::CondTimeWait(DWORD dwMs)
{
    if (!m_bCreatedSem) return -1;
    return QMT_SemTimedWait(&m_hSem, dwMs) == 0 ? 0 : -1;
}

// Wakes one waiter in CondTimeWait. The permit is kept when nobody is waiting, so a signal given
// just before the wait is not lost.
void CQZUdp::SignalCond()
{
    if (m_bCreatedSem) QMT_SemPost(&m_hSem);
}

// ---- identity ----

BOOL CQZUdp::CheckAddr(const QZUDP_ADDR* pAddr) const
{
    if (pAddr == nullptr || pAddr->wPort != m_wPeerPort) return FALSE;
    return strncasecmp(pAddr->szIP, m_szPeerIP, sizeof(m_szPeerIP)) == 0 ? TRUE : FALSE;
}

// Compares the binary form, which does not depend on spelling. Family goes first, because it
// decides which member of the union is valid.
BOOL CQZUdp::CheckPeer(const QMT_ADDR_T* pFrom) const
{
    if (pFrom == nullptr || pFrom->family != m_struPeer.family || pFrom->port != m_struPeer.port) return FALSE;
    if (pFrom->family == QMT_AF_INET) return pFrom->u.v4.addr == m_struPeer.u.v4.addr ? TRUE : FALSE;
    return memcmp(pFrom->u.v6.addr, m_struPeer.u.v6.addr, 16) == 0 ? TRUE : FALSE;
}

BOOL CQZUdp::SameIP(const char* pszIP) const
{
    return pszIP != nullptr && strncasecmp(pszIP, m_szPeerIP, sizeof(m_szPeerIP)) == 0 ? TRUE : FALSE;
}

// A mismatch is logged with both codes, so this is meant for packets that should belong to this
// session and not for searching through many.
BOOL CQZUdp::CheckSameRemote(DWORD dwCode) const
{
    if (dwCode == m_dwRecognizeCode) return TRUE;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CQZUdp::CheckSameRemote, Failed, m_iQZUDPHandle[%d], m_wRemoteSessionId[%d], "
                    "dwRecognizeCode[%u] != m_dwRecognizeCode[%u], Addr[%s:%u]",
                    m_iQZUDPHandle, m_iQZUDPHandle, (int)m_wRemoteSessionId.load(), dwCode, m_dwRecognizeCode,
                    QZUDP_PEER);
    return FALSE;
}

// Builds the record that reports the end of the link. Apart from type and handle it stays zero:
// there is no payload pointer, and the address is left empty, so the receiver has to identify the
// link by its handle.
void CQZUdp::FillCloseRecord(QZUDP_RECV_DATA* pRecord) const
{
    memset(pRecord, 0, sizeof(*pRecord));
    pRecord->dwMsgType = ENUM_R_LINK_STATUS_STOP;
    pRecord->enumDataType = ENUM_QZUDP_DATA_LINK;
    pRecord->iQZUDPHandle = m_iQZUDPHandle;
}

}  // namespace Kavrin

/*
 * Runs the links of a reliable UDP protocol in three roles: a listening father, the children it
 * creates for its peers, and a client. RecvOnce reads a datagram, ProcessData finds the link by
 * handle and peer address, and that link passes the content to its stream, its one-payload buffer
 * or its state flags. Children borrow the father's socket and are served by its receive thread
 * under their handle locks. Start comes first, then Listen for a father or ConnectRemote for a
 * client. Stop waits for the receive thread before it frees the streams.
 */
#include "rudp/QZUDPLink.h"

#include <string.h>

#include <new>
#include <optional>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZClientStream.h"
#include "rudp/QZUDPStream.h"
#include "rudp/QZUdp.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

using QZUdpPacket::GetU16;
using QZUdpPacket::GetU32;

// This index doubles as the link's handle: Start copies it to m_iQZUDPHandle, and a child stores
// its father's index to find the way back.
#define QZLINK_IDX GetMemberIndex()

namespace {

// For log lines only: where unsigned long has 32 bits, the upper half of a 64-bit pointer is lost.
inline unsigned long Ptr(const void* p) { return (unsigned long)(uintptr_t)p; }

// Body of the STOP message. It has static storage because the record given to the user holds a
// pointer to it.
const BYTE s_abyStopRecord[16] = {0};

// Converts the text address and port to the binary form. The local copy gets a forced terminator,
// since a text that fills the whole array would let strchr run past its end.
int MakeSockAddr(const QZUDP_ADDR* pAddr, QMT_ADDR_T* pOut)
{
    char szIP[sizeof(pAddr->szIP)];
    memcpy(szIP, pAddr->szIP, sizeof(szIP));
    szIP[sizeof(szIP) - 1] = '\0';
    // The family is not passed in but read from the text: a colon occurs in IPv6 notation and not
    // in dotted IPv4.
    const DWORD dwFamily = strchr(szIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET;
    return Utils_MakeAddr(dwFamily, szIP, pAddr->wPort, pOut);
}

// The reverse of MakeSockAddr. An address that cannot be formatted gives an empty text, while the
// port is still filled in.
void SockToQZ(const QMT_ADDR_T* pFrom, QZUDP_ADDR* pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
    if (QMT_GetAddrStringEx(pFrom, pAddr->szIP, sizeof(pAddr->szIP)) == nullptr) pAddr->szIP[0] = '\0';
    pAddr->wPort = QMT_GetAddrPort(pFrom);
}

// Same host (family and address), any port.
bool SameHost(const QMT_ADDR_T& a, const QMT_ADDR_T& b)
{
    // The family decides which member of the union holds the address, so it has to match before
    // either is compared.
    if (a.family != b.family) return false;
    if (a.family == QMT_AF_INET6) return memcmp(a.u.v6.addr, b.u.v6.addr, sizeof(a.u.v6.addr)) == 0;
    return a.u.v4.addr == b.u.v4.addr;
}

// The link's clock: monotonic milliseconds, never 0 (0 restarts a measurement).
DWORD NowTick()
{
    const DWORD dw = QZUdp_NowMs();
    return dw == 0 ? 1 : dw;
}

}  // namespace

// Acquires nothing from the system; Start does that. The two m_bCreated flags record what exists,
// so that Stop can clean up after a Start that failed halfway or was not called. Handle and father
// link are -1 for none, because 0 is a valid handle.
CQZUDPLink::CQZUDPLink()
    : m_dwChildCount(0),
      m_dwChildAf(QMT_AF_INET),
      m_Socket(QMT_INVALID_SOCKET),
      m_bStop(0),
      m_hRecvThread(QMT_INVALID_THREAD),
      m_dwRecvThreadId(0),
      fnRecvCB(nullptr),
      m_pUser(nullptr),
      m_poQZStream(nullptr),
      m_poQZClientStream(nullptr),
      m_bDataRecv(0),
      m_iQZUDPHandle(-1),
      m_bBorrowedSocket(0),
      m_dwFatherLink(-1),
      m_bClosed(0),
      m_bFinRecv(0),
      m_dwRemoteLink(0),
      m_enumMode(ENUM_QZUDP_MODE_SERVER),
      m_bFinRetRecv(0),
      m_dwKeepLiveTick(0),
      m_bCreatedLock(0),
      m_dwRecognizeCode(0),
      m_bLinkDead(0),
      m_bStopReported(0),
      m_dwUpperDataLength(0),
      m_SemSignal(nullptr),
      m_bCreatedSem(0),
      m_dwLastKeepLive(0),
      m_dwKeepLivePasses(0)
{
    // A slot holds -1 when free, h >= 0 for a live child, and -h - 2 for a child marked for
    // closing. Child 0 is marked as -2 and child 5 as -7, so a mark cannot be mistaken for a free
    // slot.
    for (auto& h : m_aLinkHandle) h.store(-1);
    memset(&m_struRemote, 0, sizeof(m_struRemote));
    memset(&m_struRemoteSock, 0, sizeof(m_struRemoteSock));
    memset(m_abyUpperData, 0, sizeof(m_abyUpperData));
}

// After an explicit Stop this second run finds the thread handle, streams, socket and flags
// already reset.
CQZUDPLink::~CQZUDPLink() { Stop(); }

// Creates the lock, the semaphore and then what the role needs. Once the lock exists, each failure
// goes through Stop, which releases just the parts already made.
BOOL CQZUDPLink::Start(uint64_t ullStartParam)
{
    const int32_t iIdx = QZLINK_IDX;
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, QMT_MutexCreate m_csLock Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        return FALSE;
    }
    m_bCreatedLock = 1;
    if (QMT_SemCreate(&m_SemSignal, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, QMT_SemCreate m_SemSignal Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        Stop();
        return FALSE;
    }
    m_bCreatedSem = 1;
    // The integer carries the address of the caller's condition record. It is read only during
    // this call, so the record may live on the caller's stack.
    const QZUDP_CREATE_COND_INTER* pCond =
        reinterpret_cast<const QZUDP_CREATE_COND_INTER*>(static_cast<uintptr_t>(ullStartParam));
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, pParams is NULL", iIdx);
        Stop();
        return FALSE;
    }
    m_enumMode = pCond->struCond.enumMode;
    if (m_enumMode != ENUM_QZUDP_MODE_SERVER && m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, Invalid m_enumMode[%d]", iIdx, (int)m_enumMode);
        Stop();
        return FALSE;
    }
    // A father or client opens its own socket here. A child gets only a stream and receives its
    // socket later from the link that accepted it.
    if (pCond->bFatherLink) {
        if (!FartherStart(pCond)) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, FartherStart Failed", iIdx);
            Stop();
            return FALSE;
        }
    } else if (!NewQZStream()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Start, NewQZStream Failed", iIdx);
        Stop();
        return FALSE;
    }
    m_iQZUDPHandle = iIdx;
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::Start, SUCC, m_iQZUDPHandle[%d], bFatherLink[%d]", iIdx,
                       m_iQZUDPHandle, (int)pCond->bFatherLink);
    return TRUE;
}

// Opens the non-blocking socket and creates the stream for the mode. Each failure after the socket
// is opened closes it and resets m_Socket, so that the Stop which follows in Start does not close
// the same handle again.
BOOL CQZUDPLink::FartherStart(const QZUDP_CREATE_COND_INTER* pCond)
{
    const int32_t iIdx = QZLINK_IDX;
    m_Socket = QMT_CreateSocket((int32_t)pCond->struCond.iAf, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (m_Socket == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::FartherStart, QMT_CreateSocket Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        return FALSE;
    }
    // The receive thread must return to its loop to notice m_bStop. On a blocking socket, a poll
    // that reported data which is then not delivered would leave it stuck in the receive call.
    if (QMT_SetNonBlock(m_Socket, 1) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::FartherStart, QMT_SetNonBlock Failed, m_Socket[%d], syserror[%d]", iIdx,
                        (int)m_Socket, (int)QMT_GetSysLastError());
        QMT_CloseSocket(m_Socket, 0);
        m_Socket = QMT_INVALID_SOCKET;
        return FALSE;
    }
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        if (m_poQZClientStream == nullptr) {
            m_poQZClientStream = new (std::nothrow) CQZClientStream();
            if (m_poQZClientStream == nullptr) {
                QMT_CloseSocket(m_Socket, 0);
                m_Socket = QMT_INVALID_SOCKET;
                LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::FartherStart, new CQZClientStream Failed, size[%d]",
                                iIdx, (int)sizeof(CQZClientStream));
                return FALSE;
            }
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUDPLink::FartherStart, new CQZClientStream SUCC, m_poQZClientStream[0x%lX]",
                               iIdx, Ptr(m_poQZClientStream));
        }
        // Stream and link use one socket handle. The link keeps ownership and closes it in Stop,
        // after the stream has been deleted.
        m_poQZClientStream->SetSocket(m_Socket);
        return TRUE;
    }
    if (m_poQZStream == nullptr) {
        m_poQZStream = new (std::nothrow) CQZUDPStream();
        if (m_poQZStream == nullptr) {
            QMT_CloseSocket(m_Socket, 0);
            m_Socket = QMT_INVALID_SOCKET;
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::FartherStart, new CQZUDPStream Failed, size[%d]", iIdx,
                            (int)sizeof(CQZUDPStream));
            return FALSE;
        }
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::FartherStart, new CQZUDPStream SUCC, m_poQZStream[0x%lX]",
                           iIdx, Ptr(m_poQZStream));
    }
    // The stream keeps this link as a bare pointer for sending its ACKs through SendAckFn. That
    // holds because the link deletes the stream before it goes itself.
    m_poQZStream->SetAckSender(&SendAckFn, this);
    return TRUE;
}

// Prepares a child: the mode becomes server whatever the creation record asked for. A stream that
// already exists is refused rather than overwritten, which would leak it.
BOOL CQZUDPLink::NewQZStream()
{
    m_enumMode = ENUM_QZUDP_MODE_SERVER;
    if (m_poQZStream != nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::NewQZStream, NULL != m_poQZStream", QZLINK_IDX);
        return FALSE;
    }
    m_poQZStream = new (std::nothrow) CQZUDPStream();
    if (m_poQZStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::NewQZStream, new CQZUDPStream Failed, size[%d]", QZLINK_IDX,
                        (int)sizeof(CQZUDPStream));
        return FALSE;
    }
    m_poQZStream->SetAckSender(&SendAckFn, this);
    return TRUE;
}

BOOL CQZUDPLink::CreateSocket(int32_t iFamily)
{
    // Replaces the socket of a link that has a receiving stream. The new socket is made ready
    // completely before the old one is closed, so a failure leaves the link on its former socket.
    // A running receive thread forbids the change, because it polls m_Socket.
    const int32_t iIdx = QZLINK_IDX;
    // Held throughout so Listen cannot start the receive thread on the old socket meanwhile.
    CGuard guard(m_bCreatedLock ? &m_csLock : nullptr);
    if (m_hRecvThread != QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::CreateSocket, Invalid m_hRecvThread[%d]", iIdx, 1);
        return FALSE;
    }
    const QMT_SOCKET s = QMT_CreateSocket(iFamily, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (s == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::CreateSocket, QMT_CreateSocket Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        return FALSE;
    }
    if (m_poQZStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::CreateSocket, NULL == m_poQZStream, QMT_CloseSocket m_Socket[%d]", iIdx,
                        (int)s);
        QMT_CloseSocket(s, 0);
        return FALSE;
    }
    if (QMT_SetNonBlock(s, 1) != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUDPLink::CreateSocket, QMT_SetNonBlock Failed, syserror[%d], QMT_CloseSocket m_Socket[%d]", iIdx,
            (int)QMT_GetSysLastError(), (int)s);
        QMT_CloseSocket(s, 0);
        return FALSE;
    }
    // A socket this link owned would be lost otherwise; a borrowed one stays its father's.
    if (!m_bBorrowedSocket && m_Socket != QMT_INVALID_SOCKET) QMT_CloseSocket(m_Socket, 0);
    // From here on the link owns its socket, so Stop will close it even if the former one was
    // borrowed.
    m_Socket = s;
    m_bBorrowedSocket = 0;
    m_poQZStream->SetAckSender(&SendAckFn, this);
    return TRUE;
}

// The id is 0 while no receive thread of this link runs. A child served by its father's thread has
// no id of its own, so that thread passes this test and may destroy the child.
BOOL CQZUDPLink::IsOwnThread() const { return QMT_Thread_GetSelfId() == m_dwRecvThreadId.load(); }

BOOL CQZUDPLink::PrepareDestroy()
{
    if (IsOwnThread()) {
        // The receive thread cannot wait for itself.
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CQZUDPLink::PrepareDestroy, Called on Own Thread", QZLINK_IDX);
    }
    // Set before the wait below, because the receive loop tests this flag between two rounds;
    // without it the wait would not end.
    m_bStop.store(1);
    QMT_HANDLE hThread = QMT_INVALID_THREAD;
    if (m_bCreatedLock) {
        // Taking the handle out under the lock lets only one caller wait for the thread. The wait
        // itself happens after the lock is released: ParseNewLink and ParseUpperData take the same
        // lock on that thread, so waiting with it held could block both sides for good.
        CGuard guard(&m_csLock);
        hThread = m_hRecvThread;
        m_hRecvThread = QMT_INVALID_THREAD;
    }
    if (hThread != QMT_INVALID_THREAD) QMT_Thread_Wait(hThread);
    // The receive thread has ended by now and no longer feeds the client stream. The stream's own
    // thread must end too before ReleaseResource deletes the object.
    if (m_poQZClientStream != nullptr) {
        m_poQZClientStream->SetStop();
        m_poQZClientStream->StopThread();
    }
    // The children go here, under this link's read lock rather than the write lock
    // its destruction takes next: a user closing a child holds the child's lock and
    // then asks for this link's, which a held write lock would never give.
    DestroyChildren();
    return TRUE;
}

// Empties the table slot by slot. The lock covers only the change of the slot and is free again
// while the child is destroyed, which needs the child's handle lock.
void CQZUDPLink::DestroyChildren()
{
    for (auto& entry : m_aLinkHandle) {
        int32_t h = -1;
        {
            CGuard guard(m_bCreatedLock ? &m_csLock : nullptr);
            // Reads the slot and frees it in one step. Free slots are skipped before the count is
            // lowered, so the count follows the occupied slots.
            h = entry.exchange(-1);
            if (h == -1) continue;
            m_dwChildCount.fetch_sub(1);
        }
        // Undoes the closing mark: -7 becomes 7 - 2 = 5.
        if (h < -1) h = -h - 2;
        DestroyDetached(h);
    }
}

// Destroys a child that is in no slot of the table, either because it was taken out or because it
// never got one.
void CQZUDPLink::DestroyDetached(int32_t iHandle)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr) return;
    {
        // This father destroys the child and has already taken it out of its table:
        // the child's stop must not reach back for the father's lock, which would
        // take the two handle locks in the other order than a user's close of the child.
        CRWGuard guard(iHandle);
        CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(iHandle) : nullptr;
        // The handle may have passed to another link in the meantime, so the father link is
        // cleared only if it still names this father. With -1 there, the child's ReleaseResource
        // skips its call to the father.
        if (pChild != nullptr && pChild->GetFatherLink() == QZLINK_IDX) pChild->m_dwFatherLink.store(-1);
    }
    // The read lock of the block above has been released, as it must be: destruction takes the
    // write lock on the same handle.
    pMgr->Destroy(iHandle);
}

// Releases everything except socket, semaphore and lock, which Stop handles afterwards.
void CQZUDPLink::ReleaseResource()
{
    m_bStop.store(1);
    // A child closed from outside still has a father and removes itself from the father's table
    // first, so that packets and keep-alive passes no longer find it. A child destroyed by its
    // father arrives here with -1.
    const int32_t iFather = m_dwFatherLink.load();
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (iFather >= 0 && pMgr != nullptr) {
        CRWGuard guard(iFather);
        CQZUDPLink* pFather = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(iFather) : nullptr;
        if (pFather != nullptr) pFather->DeleteHandle(m_iQZUDPHandle);
    }
    // Threads end before the children go: they reach the children under their locks.
    PrepareDestroy();
    m_dwChildCount.store(0);
    // The streams go after the thread wait, because packet handling on the receive thread calls
    // into them.
    delete m_poQZStream;
    m_poQZStream = nullptr;
    delete m_poQZClientStream;
    m_poQZClientStream = nullptr;
}

BOOL CQZUDPLink::Stop()
{
    ReleaseResource();
    // A borrowed socket belongs to the father; closing it here would cut off the father and the
    // other children as well.
    if (!m_bBorrowedSocket && m_Socket != QMT_INVALID_SOCKET) QMT_CloseSocket(m_Socket, 0);
    m_Socket = QMT_INVALID_SOCKET;
    // Semaphore and lock go last, since ReleaseResource still uses the lock. Clearing the flags
    // makes a repeated Stop skip them.
    if (m_bCreatedSem) {
        QMT_SemDestroy(&m_SemSignal);
        m_bCreatedSem = 0;
    }
    if (m_bCreatedLock) {
        QMT_MutexDestroy(&m_csLock);
        m_bCreatedLock = 0;
    }
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::Stop, SUCC", QZLINK_IDX);
    return TRUE;
}

// ---- configuration ----

BOOL CQZUDPLink::Bind(const QZUDP_ADDR* pstSockAddr)
{
    const int32_t iIdx = QZLINK_IDX;
    if (pstSockAddr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Bind, NULL == pstSockAddr", iIdx);
        return FALSE;
    }
    QMT_ADDR_T struAddr;
    if (MakeSockAddr(pstSockAddr, &struAddr) != 0) return FALSE;
    if (m_enumMode != ENUM_QZUDP_MODE_SERVER && m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Bind, Invalid m_enumMode[%d]", iIdx, (int)m_enumMode);
        return FALSE;
    }
    // A UDP socket that has already sent something was given a local port and cannot be bound
    // again, so for a client Bind belongs before ConnectRemote.
    if (QMT_Bind(m_Socket, &struAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Bind, QMT_Bind Failed, m_Socket[%d], syserror[%d]", iIdx,
                        (int)m_Socket, (int)QMT_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// On a child this changes the borrowed socket, and with it the buffers of the father and all its
// children.
BOOL CQZUDPLink::SetSockBuffSize(int32_t iSndBuffSize, int32_t iRcvBuffSize)
{
    const int32_t iIdx = QZLINK_IDX;
    if (m_enumMode != ENUM_QZUDP_MODE_SERVER && m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetSockBuffSize, Invalid m_enumMode[%d]", iIdx,
                        (int)m_enumMode);
        return FALSE;
    }
    if (QMT_SetBuffSize(m_Socket, (uint32_t)iSndBuffSize, (uint32_t)iRcvBuffSize) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::SetSockBuffSize, QMT_SetBuffSize Failed, m_Socket[%d], syserror[%d], "
                        "iSndBuffSize[%d], iRcvBuffSize[%d]",
                        iIdx, (int)m_Socket, (int)QMT_GetSysLastError(), iSndBuffSize, iRcvBuffSize);
        return FALSE;
    }
    return TRUE;
}

// Replaces the handle that user records report, that incoming client packets must name and that
// the father is asked to delete.
void CQZUDPLink::SetAcceptIndex(DWORD dwHandle)
{
    m_iQZUDPHandle = (int32_t)dwHandle;
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::SetAcceptIndex, m_iQZUDPHandle[%d], Addr[%s:%d]", QZLINK_IDX,
                       m_iQZUDPHandle, m_struRemote.szIP, (int)m_struRemote.wPort);
}

// Stream data reaches the user through RecvDataCallback and NotifyUser. The user's function is
// stored even when there is no stream, since NotifyUser also uses it for the STOP message.
void CQZUDPLink::SetRecvDataCallback(QZUDP_RECV_CALLBACK fn, void* pUser)
{
    fnRecvCB = fn;
    m_pUser = pUser;
    if (m_poQZStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetRecvDataCallback, NULL == m_poQZStream", QZLINK_IDX);
        return;
    }
    m_poQZStream->SetRecvCallback(&RecvDataCallback, this);
}

// A value of 0 or more makes this link a child: it ignores connect requests, SendFin sends only
// its own FIN, and ReleaseResource reports to the father.
void CQZUDPLink::SetFatherLink(int32_t iFather)
{
    m_dwFatherLink.store(iFather);
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::SetFatherLink, m_dwFatherLink[%d]", QZLINK_IDX, iFather);
}

// Sets the peer's handle for the packets the link builds and, as a second copy, for the stream.
// The wire field has 16 bits, hence the cast.
void CQZUDPLink::SetRemoteLink(DWORD dwRemoteLink)
{
    m_dwRemoteLink.store(dwRemoteLink);
    if (m_poQZStream != nullptr) m_poQZStream->SetRemoteLink((WORD)dwRemoteLink);
}

// Link and stream hold separate copies of the code, so a change has to go through here to keep
// them equal.
void CQZUDPLink::SetRecognizeCode(DWORD dwCode)
{
    m_dwRecognizeCode.store(dwCode);
    if (m_poQZStream != nullptr) m_poQZStream->SetRecognizeCode(dwCode);
}

// A client accepts the call and does nothing, because the window belongs to the receiving stream
// that only a server link has.
BOOL CQZUDPLink::SetRemoteWndSize(DWORD dwWnd)
{
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) return TRUE;
    if (m_poQZStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetRemoteWndSize, NULL == m_poQZStream", QZLINK_IDX);
        return FALSE;
    }
    m_poQZStream->SetRemoteWndSize(dwWnd);
    return TRUE;
}

// Overwrites m_Socket without closing it, so the link must not own a socket at this point; a child
// fresh from Create has none. The flag keeps Stop from closing the father's socket.
void CQZUDPLink::SetSocket(QMT_SOCKET s)
{
    m_Socket = s;
    m_bBorrowedSocket = 1;
}

// Keeps the peer in two forms: the text for logs and user records, the binary address for sending
// and for comparing senders.
void CQZUDPLink::SetRemoteIP(const QZUDP_ADDR* pRemoteAddr)
{
    const int32_t iIdx = QZLINK_IDX;
    if (pRemoteAddr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetRemoteIP, NULL == pRemoteAddr", iIdx);
        return;
    }
    memcpy(m_struRemote.szIP, pRemoteAddr->szIP, sizeof(m_struRemote.szIP));
    m_struRemote.szIP[sizeof(m_struRemote.szIP) - 1] = '\0';
    m_struRemote.wPort = pRemoteAddr->wPort;
    // A text that cannot be converted clears the binary address, so that a former peer is not used
    // by mistake.
    if (MakeSockAddr(&m_struRemote, &m_struRemoteSock) != 0) memset(&m_struRemoteSock, 0, sizeof(m_struRemoteSock));
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::SetRemoteIP, Addr[%s:%d]", iIdx, m_struRemote.szIP,
                       (int)m_struRemote.wPort);
    if (m_poQZStream == nullptr)
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetRemoteIP, NULL == m_poQZStream", iIdx);
}

// Tuning applies to the sending stream, which exists only in client mode; server links refuse it.
// SetBitrate follows the same rule.
BOOL CQZUDPLink::SetAjustParam(const QZUDP_STREAM_ADJUST_PARAM* pParam)
{
    if (m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetAjustParam, Invalid m_enumMode[%d]", QZLINK_IDX,
                        (int)m_enumMode);
        return FALSE;
    }
    if (m_poQZClientStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetAjustParam, NULL == m_poQZClientStream", QZLINK_IDX);
        return FALSE;
    }
    if (pParam == nullptr) return FALSE;
    m_poQZClientStream->SetAjustParam(pParam);
    return TRUE;
}

BOOL CQZUDPLink::SetBitrate(DWORD dwBitrate)
{
    if (m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetBitrate, Invalid m_enumMode[%d]", QZLINK_IDX,
                        (int)m_enumMode);
        return FALSE;
    }
    if (m_poQZClientStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SetBitrate, NULL == m_poQZClientStream", QZLINK_IDX);
        return FALSE;
    }
    m_poQZClientStream->SetBitrate(dwBitrate);
    return TRUE;
}

// Stops whichever stream exists but leaves link, table slot and socket alone, because FIN and
// FIN_RET packets still have to pass after this.
void CQZUDPLink::SetLinkStop()
{
    if (m_poQZStream != nullptr) m_poQZStream->SetStop();
    if (m_poQZClientStream != nullptr) m_poQZClientStream->SetStop();
}

// ---- children table ----

BOOL CQZUDPLink::SetDeleteHandle(DWORD dwHandle)
{
    // Only marks the child; the next keep-alive pass on the father's thread destroys it. A user
    // can therefore close a child without waiting for its destruction.
    const int32_t iHandle = (int32_t)dwHandle;
    if (iHandle < 0 || !m_bCreatedLock) return TRUE;
    CGuard guard(&m_csLock);
    for (auto& entry : m_aLinkHandle) {
        int32_t iExpected = iHandle;
        // Succeeds only on the slot that holds exactly this live handle: 5 turns into -7. Marking
        // twice changes nothing, and the child count stays until the slot is really freed.
        if (entry.compare_exchange_strong(iExpected, -iHandle - 2)) break;
    }
    return TRUE;
}

BOOL CQZUDPLink::DeleteHandle(int32_t iHandle)
{
    if (iHandle < 0 || !m_bCreatedLock) return FALSE;
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::DeleteHandle, Lock m_csLock Failed, syserror[%d], iQZUDPHandle[%d]",
                        QZLINK_IDX, (int)QMT_GetSysLastError(), iHandle);
        return FALSE;
    }
    for (auto& entry : m_aLinkHandle) {
        const int32_t v = entry.load();
        // Finds the child in its live and in its marked form, so the slot is freed whether or not
        // a close was requested before.
        if (v == iHandle || v == -iHandle - 2) {
            entry.store(-1);
            m_dwChildCount.fetch_sub(1);
            return TRUE;
        }
    }
    return FALSE;
}

// Returns the slot as stored, so a caller must expect values below -1 for children marked for
// closing, besides -1 for a free slot or an index out of range.
int32_t CQZUDPLink::GetChildAt(DWORD dwIndex) const
{
    return dwIndex < QZLINK_MAX_CHILDREN ? m_aLinkHandle[dwIndex].load() : -1;
}

// The slot is freed first, because DestroyDetached cuts the child's link to its father and the
// child can then no longer remove itself.
void CQZUDPLink::DestroyChild(int32_t iHandle)
{
    DeleteHandle(iHandle);
    DestroyDetached(iHandle);
}

// Counts the live children whose peer has the sender's address, whatever the port. Children marked
// for closing are left out and do not use up the limit.
DWORD CQZUDPLink::CountChildrenOfIP(const QMT_ADDR_T* pFrom)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    DWORD dwCount = 0;
    for (auto& entry : m_aLinkHandle) {
        const int32_t h = entry.load();
        if (h < 0) continue;
        // Between reading the slot and taking the lock the child may have been destroyed, so both
        // the lock and the lookup are tested.
        CRWGuard guard(h);
        CQZUDPLink* pChild = guard.IsLocked() && pMgr != nullptr ? pMgr->GetAs<CQZUDPLink>(h) : nullptr;
        if (pChild != nullptr && SameHost(pChild->m_struRemoteSock, *pFrom)) dwCount++;
    }
    return dwCount;
}

// ---- user callback ----

DWORD CQZUDPLink::RecvDataCallback(const BYTE* pData, DWORD dwDataLen, DWORD dwMsgType, void* pParam)
{
    // The stream calls a plain function; pParam is the link that was registered together with it.
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLink::RecvDataCallback, NULL == pParam");
        return 0;
    }
    static_cast<CQZUDPLink*>(pParam)->NotifyUser(pData, dwDataLen, dwMsgType);
    return 1;
}

// The record lives on this stack and pData points to the caller's bytes, so the user must copy
// what it wants to keep and must not write to it: the STOP body is constant. Packets of a child
// are handled on the father's receive thread with the child's lock held, so a slow user callback
// delays the other children too.
DWORD CQZUDPLink::NotifyUser(const BYTE* pData, DWORD dwDataLen, DWORD dwMsgType)
{
    QZUDP_RECV_DATA struRecord;
    memset(&struRecord, 0, sizeof(struRecord));
    struRecord.dwMsgType = dwMsgType;
    struRecord.enumDataType = ENUM_QZUDP_DATA_LINK;
    struRecord.iQZUDPHandle = m_iQZUDPHandle;
    memcpy(struRecord.szIP, m_struRemote.szIP, sizeof(struRecord.szIP));
    struRecord.wPort = m_struRemote.wPort;
    struRecord.pData = const_cast<BYTE*>(pData);
    struRecord.dwDataLen = dwDataLen;
    if (fnRecvCB != nullptr) fnRecvCB(m_pUser, &struRecord);
    return 1;
}

void CQZUDPLink::ReportStop()
{
    // A link closes once: a FIN and a later time-out report one STOP.
    if (m_bStopReported.exchange(1) == 0) NotifyUser(s_abyStopRecord, sizeof(s_abyStopRecord), ENUM_R_LINK_STATUS_STOP);
}

void CQZUDPLink::Signal()
{
    // A semaphore keeps its count, so a payload stored just before the reader starts to wait still
    // wakes it.
    if (m_bCreatedSem) QMT_SemPost(&m_SemSignal);
}

int32_t CQZUDPLink::CondTimeWait(DWORD dwMs)
{
    if (!m_bCreatedSem) return -1;
    return QMT_SemTimedWait(&m_SemSignal, dwMs);
}

// ParseNewLink asks this last, after the child got all its settings. A client answers FALSE, as it
// has no receiving stream.
BOOL CQZUDPLink::CheckQZStreamInit()
{
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) return FALSE;
    if (m_poQZStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::CheckQZStreamInit, NULL == m_poQZStream", QZLINK_IDX);
        return FALSE;
    }
    return m_poQZStream->CheckStreamInit();
}

// Address and port must both match. A packet that names the right handle but comes from another
// port of the same host is therefore dropped.
BOOL CQZUDPLink::CheckAddr(const QMT_ADDR_T* pAddr) const
{
    if (pAddr == nullptr) return FALSE;
    return SameHost(*pAddr, m_struRemoteSock) && pAddr->port == m_struRemoteSock.port ? TRUE : FALSE;
}

BOOL CQZUDPLink::CheckSameRemote(const BYTE* pData, DWORD dwDataLen)
{
    // Same position and same default as in ParseConnect: a request shorter than 20 bytes counts as
    // code 0. A repeated short request thus still matches the child that was created from it.
    const DWORD dwCode = dwDataLen >= 20 ? GetU32(pData + 16) : 0;
    if (dwCode == m_dwRecognizeCode.load()) return TRUE;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CQZUDPLink::CheckSameRemote, Failed, m_iQZUDPHandle[%d], m_dwRemoteLink[%d], "
                    "dwRecognizeCode[%u] != m_dwRecognizeCode[%u]",
                    QZLINK_IDX, m_iQZUDPHandle, (int)m_dwRemoteLink.load(), dwCode, m_dwRecognizeCode.load());
    return FALSE;
}

// ---- sending ----

int32_t CQZUDPLink::SendRaw(const BYTE* pData, DWORD dwLen)
{
    // The destination goes with every datagram, which is what lets many children share one
    // unconnected socket.
    return QMT_SendTo(m_Socket, pData, dwLen, &m_struRemoteSock);
}

// Entry point for the stream's ACKs; pUser is the link given to SetAckSender.
int32_t CQZUDPLink::SendAckFn(void* pUser, const BYTE* pData, DWORD dwDataLen)
{
    return static_cast<CQZUDPLink*>(pUser)->SendRaw(pData, dwDataLen);
}

// Turns the byte count of a send into 0 or -1 and records the error. pszWhat only names the caller
// in the log.
int32_t CQZUDPLink::SendControl(const BYTE* pData, DWORD dwLen, const char* pszWhat)
{
    const int32_t iSize = SendRaw(pData, dwLen);
    // A datagram is sent whole or not at all, so any other count is a failure.
    if (iSize == (int32_t)dwLen) return 0;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CQZUDPLink::%s, QMT_SendTo Failed, iSize[%d], m_Socket[%d], Addr[%s:%d], syserror[%d]",
                    QZLINK_IDX, pszWhat, iSize, (int)m_Socket, m_struRemote.szIP, (int)m_struRemote.wPort,
                    (int)QMT_GetSysLastError());
    CoreBase_SetLastError(QZUDP_ERR_SEND);
    return -1;
}

int32_t CQZUDPLink::SendHeartRet()
{
    // A HEART proves that the peer is alive. 0 ends the running silence measurement, and the next
    // keep-alive pass starts a new one at its own time.
    m_dwKeepLiveTick.store(0);
    BYTE aby[QZSTREAM_HEART_LEN];
    const DWORD n =
        QZStreamPacket::BuildHeart(aby, QZSTREAM_HEART_RET, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode.load());
    return SendControl(aby, n, "SendHeartRet");
}

// Leaves m_dwKeepLiveTick alone: only received packets may restart the measurement, otherwise a
// client's own heartbeats would hide that the server is gone.
int32_t CQZUDPLink::SendHeart()
{
    BYTE aby[QZSTREAM_HEART_LEN];
    const DWORD n =
        QZStreamPacket::BuildHeart(aby, QZSTREAM_HEART, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode.load());
    return SendControl(aby, n, "SendHeart");
}

// Must be called on the child, not on the father, because the client accepts the answer only with
// the child's recognize code. dwLocalLink is the handle the client has to name from now on;
// dwRemoteLink is the client's own.
int32_t CQZUDPLink::SendInitAck(DWORD dwLocalLink, DWORD dwRemoteLink)
{
    BYTE aby[QZSTREAM_SYN_RET_LEN];
    const DWORD n = QZStreamPacket::BuildSynRet(aby, (WORD)dwLocalLink, (WORD)dwRemoteLink, m_dwRecognizeCode.load());
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CQZUDPLink::SendInitAck, iLocalLink[%d], iRemoteLink[%d]", QZLINK_IDX,
                    (int)dwLocalLink, (int)dwRemoteLink);
    return SendControl(aby, n, "SendInitAck");
}

// DoFin calls this after it found the peer's code equal to the stored one, so the reply carries
// the code the peer expects.
int32_t CQZUDPLink::SendFinRet()
{
    BYTE aby[QZSTREAM_FIN_LEN];
    const DWORD n =
        QZStreamPacket::BuildFin(aby, QZSTREAM_FIN_RET, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode.load());
    return SendControl(aby, n, "SendFinRet");
}

// Sends a single FIN without waiting for the reply; ClientSendFin adds the repeats.
int32_t CQZUDPLink::SendFinPacket()
{
    BYTE aby[QZSTREAM_FIN_LEN];
    const DWORD n = QZStreamPacket::BuildFin(aby, QZSTREAM_FIN, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode.load());
    return SendControl(aby, n, "SendFin");
}

int32_t CQZUDPLink::SendFin()
{
    // A child sends one FIN and is done. m_bClosed is set first, so that the keep-alive pass no
    // longer times this child.
    if (m_dwFatherLink.load() >= 0) {
        m_bClosed.store(1);
        SetLinkStop();
        return SendFinPacket();
    }
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) return ClientSendFin();
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    // A father has no peer of its own, so it passes the request to each live child under that
    // child's lock. The recursion ends there, since a child takes the first branch.
    for (auto& entry : m_aLinkHandle) {
        const int32_t h = entry.load();
        if (h < 0 || pMgr == nullptr) continue;
        CRWGuard guard(h);
        CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(h) : nullptr;
        if (pChild != nullptr) pChild->SendFin();
    }
    return 0;
}

int32_t CQZUDPLink::ClientSendFin()
{
    // A connected client tells the server it goes, so the server reports the close
    // at once rather than after its 90-second silence.
    if (m_poQZClientStream == nullptr || m_poQZClientStream->GetRemoteLink() == 0xFFFF || m_bClosed.load()) return 0;
    m_bClosed.store(1);
    // Cleared before the first FIN, otherwise a reply left from an earlier connection would end
    // the loop at once.
    m_bFinRetRecv.store(0);
    SetLinkStop();
    // Repeats the FIN until ParseFinRet sets the flag on the receive thread or the tries are used
    // up. The caller is blocked for up to QZLINK_FIN_TRIES pauses of QZLINK_FIN_PAUSE_MS, and 0 is
    // returned even when no reply came.
    for (DWORD i = 0; i < QZLINK_FIN_TRIES && !m_bFinRetRecv.load(); i++) {
        if (SendFinPacket() != 0) return -1;
        for (DWORD t = 0; t < QZLINK_FIN_PAUSE_MS && !m_bFinRetRecv.load(); t += 2) QMT_Sleep(2);
    }
    return 0;
}

// Sends one unrepeated packet and returns the payload length without the header, or -1.
int32_t CQZUDPLink::SendUpperData(const BYTE* pData, DWORD dwLen)
{
    // The limit matches the buffer below and keeps BuildUpper from returning 0.
    if (pData == nullptr || dwLen > QZSTREAM_UPPER_MAX) return -1;
    BYTE aby[QZSTREAM_UPPER_HEAD_LEN + QZSTREAM_UPPER_MAX];
    const DWORD n =
        QZStreamPacket::BuildUpper(aby, (WORD)m_dwRemoteLink.load(), m_dwRecognizeCode.load(), pData, dwLen);
    return SendControl(aby, n, "SendUpperData") == 0 ? (int32_t)dwLen : -1;
}

// The two directions differ: a client sends through its stream, a server link sends a single UPPER
// packet of at most 1500 bytes. Peer and time-out are ignored, because a link has one fixed peer.
int32_t CQZUDPLink::SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* /*pPeer*/, DWORD /*nTimeOut*/)
{
    const int32_t iIdx = QZLINK_IDX;
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        if (m_poQZClientStream == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SendTo, NULL == m_poQZClientStream", iIdx);
            return -1;
        }
        const int32_t iSize = m_poQZClientStream->SendVideoData(pData, dwLen);
        // A result of 0 counts as a failure too and is handed to the caller unchanged.
        if (iSize < 1) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SendTo, SendVideoData Failed, iBufLen[%d], iSize[%d]", iIdx,
                            (int)dwLen, iSize);
            return iSize;
        }
        return (int32_t)dwLen;
    }
    const int32_t iSize = SendUpperData(pData, dwLen);
    if (iSize < 1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::SendTo, SendUpperData Failed, iBufLen[%d], iSize[%d]", iIdx,
                        (int)dwLen, iSize);
        return iSize;
    }
    return (int32_t)dwLen;
}

// ---- upper data ----

int32_t CQZUDPLink::RecvFromUpperData(BYTE* pBuffer, DWORD dwSize, BOOL* pbDiscarded)
{
    // Takes the one stored payload, if there is one. The flag separates the two cases that return
    // 0: nothing stored, and a payload dropped because the buffer was too small.
    if (pbDiscarded != nullptr) *pbDiscarded = FALSE;
    if (!m_bCreatedLock) return -1;
    CGuard guard(&m_csLock);
    if (m_dwUpperDataLength == 0) return 0;
    if (pBuffer == nullptr || dwSize < m_dwUpperDataLength) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::RecvFromUpperData, iBufCount[%d] < m_dwUpperDataLength[%d]",
                        QZLINK_IDX, (int)dwSize, (int)m_dwUpperDataLength);
        // Dropping the payload frees the buffer; ParseUpperData stores nothing while the length is
        // not 0, so keeping it would shut out later payloads.
        m_dwUpperDataLength = 0;
        if (pbDiscarded != nullptr) *pbDiscarded = TRUE;
        return 0;
    }
    const DWORD n = m_dwUpperDataLength;
    memcpy(pBuffer, m_abyUpperData, n);
    m_dwUpperDataLength = 0;
    return (int32_t)n;
}

int32_t CQZUDPLink::RecvFrom(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    const int32_t iIdx = QZLINK_IDX;
    // A server link delivers through its callback; only a client pulls its data here.
    if (m_enumMode == ENUM_QZUDP_MODE_SERVER) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::RecvFrom, invalid m_enumMode[%d]", iIdx, (int)m_enumMode);
        return -1;
    }
    // The stored server address is the true sender, because a client accepts UPPER packets from
    // that address alone.
    if (pFrom != nullptr) *pFrom = m_struRemoteSock;
    BOOL bDiscarded = FALSE;
    int32_t iSize = RecvFromUpperData(pBuffer, dwSize, &bDiscarded);
    if (iSize < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::RecvFrom, RecvFromUpperData Failed, iOutSize[%d], iBufCount[%d]", iIdx, iSize,
                        (int)dwSize);
        return iSize;
    }
    // A signal left from a payload already taken wakes the wait early: wait again
    // for the rest of the time.
    const DWORD dwStart = QMT_GetTimeTick();
    while (iSize == 0 && !bDiscarded) {
        // Unsigned subtraction stays right when the tick counter wraps. With a time-out of 500 and
        // a wake-up after 120 ms, the next wait is 380 ms; a time-out of 0 leaves the loop at once
        // and makes this a plain poll.
        const DWORD dwSpent = QMT_GetTimeTick() - dwStart;
        if (dwSpent >= nTimeOut) break;
        CondTimeWait(nTimeOut - dwSpent);
        iSize = RecvFromUpperData(pBuffer, dwSize, &bDiscarded);
        if (iSize < 0) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::RecvFrom, RecvFromUpperData 2 failed, iOutSize[%d]", iIdx,
                            iSize);
            break;
        }
    }
    return iSize;
}

// ---- receiving ----

BOOL CQZUDPLink::Listen(void* pUser, QZUDP_RECV_CALLBACK fnRecv)
{
    const int32_t iIdx = QZLINK_IDX;
    // Held over the check and the creation, so two calls cannot both start a thread. The lock
    // comes from Start, which must have succeeded.
    CGuard guard(&m_csLock);
    if (m_hRecvThread != QMT_INVALID_THREAD) {
        CoreBase_SetLastError(QZUDP_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Listen, Invalid m_hRecvThread[%d]", iIdx, 1);
        return FALSE;
    }
    if (fnRecv == nullptr) {
        CoreBase_SetLastError(QZUDP_ERR_PARAM);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Listen, NULL == fnRecvCB", iIdx);
        return FALSE;
    }
    fnRecvCB = fnRecv;
    m_pUser = pUser;
    if (m_poQZStream == nullptr) {
        CoreBase_SetLastError(QZUDP_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Listen, NULL == m_poQZStream", iIdx);
        return FALSE;
    }
    m_poQZStream->SetRecvCallback(&RecvDataCallback, this);
    // Cleared before the thread is created, because the thread tests the flag first and would
    // otherwise end at once.
    m_bStop.store(0);
    m_hRecvThread = QMT_Thread_Create(&RecvThreadProc, this, QZLINK_THREAD_STACK, 0);
    if (m_hRecvThread == QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::Listen, QMT_Thread_Create Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        // Withdraws what was set above, so the link is left as not listening.
        fnRecvCB = nullptr;
        m_pUser = nullptr;
        m_bStop.store(1);
        CoreBase_SetLastError(QZUDP_ERR_RESOURCE);
        return FALSE;
    }
    return TRUE;
}

// Sets the address, starts the stream and the receive thread, and only then begins the handshake,
// because the server's SYN_RET arrives through the receive thread.
BOOL CQZUDPLink::ConnectRemote(const QZUDP_ADDR* pstSockAddr, DWORD nTimeOut)
{
    const int32_t iIdx = QZLINK_IDX;
    if (m_poQZClientStream == nullptr || pstSockAddr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::ConnectRemote, Invalid Param, m_poQZClientStream[0x%lX], pstSockAddr[0x%lX]",
                        iIdx, Ptr(m_poQZClientStream), Ptr(pstSockAddr));
        return FALSE;
    }
    QMT_ADDR_T struAddr;
    if (MakeSockAddr(pstSockAddr, &struAddr) != 0) return FALSE;
    memcpy(m_struRemote.szIP, pstSockAddr->szIP, sizeof(m_struRemote.szIP));
    m_struRemote.szIP[sizeof(m_struRemote.szIP) - 1] = '\0';
    m_struRemote.wPort = pstSockAddr->wPort;
    // Has to be in place before the thread runs: CheckAddr compares each sender with it and would
    // drop the SYN_RET.
    m_struRemoteSock = struAddr;
    m_poQZClientStream->SetRemoteAddr(&struAddr);
    if (m_poQZClientStream->Start() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ConnectRemote, m_poQZClientStream Start Failed, Addr[%s:%d]",
                        iIdx, m_struRemote.szIP, (int)m_struRemote.wPort);
        return FALSE;
    }
    {
        CGuard guard(&m_csLock);
        // A failed attempt leaves the receive thread running, so a repeated call finds and reuses
        // it.
        if (m_hRecvThread == QMT_INVALID_THREAD && !m_bStop.load()) {
            m_hRecvThread = QMT_Thread_Create(&RecvThreadProc, this, QZLINK_THREAD_STACK, 0);
            if (m_hRecvThread == QMT_INVALID_THREAD) {
                LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ConnectRemote, QMT_Thread_Create Failed, syserror[%d]",
                                iIdx, (int)QMT_GetSysLastError());
                m_poQZClientStream->StopThread();
                return FALSE;
            }
        }
    }
    // The code names this connection on both ends; random and never 0, so two
    // connects from one port within a millisecond still differ.
    DWORD dwCode = 0;
    while (dwCode == 0) dwCode = QMT_Rand();
    // Stored before the request goes out, since the receive thread may compare a SYN_RET with it
    // while the handshake call below is still waiting.
    m_dwRecognizeCode.store(dwCode);
    // Both flags may be left from an earlier connection. Without the reset, keep-alive would skip
    // the new one and its end would not be reported.
    m_bClosed.store(0);
    m_bStopReported.store(0);
    if (m_poQZClientStream->ConnectRemote((DWORD)m_iQZUDPHandle, dwCode, nTimeOut) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::ConnectRemote, m_poQZClientStream ConnectRemote Failed, m_iQZUDPHandle[%d], "
                        "Addr[%s:%d]",
                        iIdx, m_iQZUDPHandle, m_struRemote.szIP, (int)m_struRemote.wPort);
        m_poQZClientStream->StopThread();
        return FALSE;
    }
    // ParseSynRet stores the same value on the receive thread; setting it here too makes sure it
    // is there when this call returns.
    m_dwRemoteLink.store(m_poQZClientStream->GetRemoteLink());
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUDPLink::ConnectRemote, SUCC, m_iQZUDPHandle[%d], Addr[%s:%d]", iIdx,
                       m_iQZUDPHandle, m_struRemote.szIP, (int)m_struRemote.wPort);
    return TRUE;
}

uint32_t CQZUDPLink::RecvThreadProc(void* pParam)
{
    CQZUDPLink* pThis = static_cast<CQZUDPLink*>(pParam);
    // Stored by the thread itself before any packet is handled, so that a user callback running on
    // it is recognized by PrepareDestroy.
    pThis->m_dwRecvThreadId.store(QMT_Thread_GetSelfId());
    // Room for the sender's 9998-byte datagrams and more: a short buffer would cut them silently.
    BYTE* pBuffer = static_cast<BYTE*>(CoreBase_NewArray(QZLINK_RECV_ROOM));
    if (pBuffer != nullptr) {
        while (!pThis->m_bStop.load()) pThis->RecvOnce(pBuffer, QZLINK_RECV_ROOM);
        CoreBase_DelArray(pBuffer);
    }
    // The system may give the same id to a later thread, which must not be taken for this one.
    pThis->m_dwRecvThreadId.store(0);
    return 0;
}

// Waits up to nTimeOut for one datagram. The result is its size, 0 when there is nothing to
// handle, or a negative value on an error.
int32_t CQZUDPLink::RecvData(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    uint8_t byReady = 0;
    const int iPoll = QMT_PollRead(&m_Socket, 1, &byReady, nTimeOut);
    if (iPoll < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUDPLink::SocketPoll, QMT_Select Failed, iSelectLen[%d], m_Socket[%d], syserror[%d]",
                        QZLINK_IDX, iPoll, (int)m_Socket, (int)QMT_GetSysLastError());
    }
    if (iPoll < 1) return iPoll;
    const int32_t iSize = QMT_RecvFrom(m_Socket, pBuffer, dwSize, pFrom);
    if (iSize < 0) {
        const DWORD dwError = QMT_GetSysLastError();
        // Neither case is a fault of the socket. Readiness may be reported without a datagram to
        // read, and on Windows a reset on a UDP socket means that an earlier send found no
        // listener, which concerns one peer only.
        if (dwError == QMT_ERR_WOULDBLOCK || (dwError == QMT_ERR_CONNRESET && iPoll == 1)) return 0;
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::RecvData, QMT_RecvFrom iSize[%d], m_Socket[%d], syserror[%d]",
                        QZLINK_IDX, iSize, (int)m_Socket, (int)dwError);
    }
    return iSize;
}

void CQZUDPLink::RecvOnce(BYTE* pBuffer, DWORD dwSize)
{
    const DWORD dwNow = QZUdp_NowMs();
    // Keep-alive comes before the receive, so a constant stream of packets cannot hold it off.
    // When nothing arrives, the limited wait below brings the loop back here.
    if (dwNow - m_dwLastKeepLive > QZLINK_KEEPALIVE_PASS_MS) {
        CheckDoKeepLive();
        m_dwLastKeepLive = dwNow;
        m_dwKeepLivePasses.fetch_add(1);
    }
    QMT_ADDR_T struFrom;
    memset(&struFrom, 0, sizeof(struFrom));
    const int32_t iSize = RecvData(pBuffer, dwSize, &struFrom, QZLINK_RECV_WAIT_MS);
    if (iSize > 0) {
        // For a client any datagram from its server proves that the server is alive, even one that
        // is not a QZ packet. A server link restarts its measurement only for HEART, HEART_RET and
        // DATA.
        if (m_enumMode == ENUM_QZUDP_MODE_CLIENT && CheckAddr(&struFrom)) m_dwKeepLiveTick.store(0);
        if (QZStreamPacket::IsQZPacket(pBuffer, (DWORD)iSize)) {
            ProcessData(pBuffer, (DWORD)iSize, &struFrom);
        } else if (fnRecvCB != nullptr) {
            QZUDP_RECV_DATA struRecord;
            memset(&struRecord, 0, sizeof(struRecord));
            struRecord.dwMsgType = 0;
            struRecord.enumDataType = ENUM_QZUDP_DATA_RAW;
            // Raw data is not matched to any link, so the handle is -1 and the user can tell
            // senders apart only by address and port.
            struRecord.iQZUDPHandle = -1;
            if (QMT_GetAddrStringEx(&struFrom, struRecord.szIP, sizeof(struRecord.szIP)) == nullptr)
                struRecord.szIP[0] = '\0';
            struRecord.wPort = QMT_GetAddrPort(&struFrom);
            struRecord.pData = pBuffer;
            struRecord.dwDataLen = (DWORD)iSize;
            fnRecvCB(m_pUser, &struRecord);
        }
        return;
    }
    // Reached only in a round without data. A client that keep-alive declared dead ends its
    // receive loop this way.
    if (m_bLinkDead.load()) m_bStop.store(1);
    // A failing poll can return immediately; the pause keeps the loop from using a whole
    // processor.
    if (iSize < 0) QMT_Sleep(QZLINK_RECV_WAIT_MS);
}

// Returns the link a packet is meant for, or nullptr to drop it. For a child, the read lock is
// placed in the caller's pGuard, so the pointer is valid as long as that guard lives; a client
// returns itself without a lock.
CQZUDPLink* CQZUDPLink::TargetLink(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom,
                                   std::optional<CRWGuard>* pGuard)
{
    const WORD wLink = dwDataLen >= 6 ? GetU16(pData + 4) : 0;
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        // A client is named by its own handle and hears only its server.
        return (int32_t)wLink == m_iQZUDPHandle && CheckAddr(pFrom) ? this : nullptr;
    }
    // A father hands on only what names one of its children, from that child's peer.
    bool bChild = false;
    // The table is searched before any lock is taken, so a number from the network cannot lock a
    // link that is no child. Marked slots are negative and do not match, so a child being closed
    // receives nothing more.
    for (auto& entry : m_aLinkHandle) {
        if (entry.load() == (int32_t)wLink) {
            bChild = true;
            break;
        }
    }
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (!bChild || pMgr == nullptr) return nullptr;
    pGuard->emplace((int32_t)wLink);
    CQZUDPLink* pChild = (*pGuard)->IsLocked() ? pMgr->GetAs<CQZUDPLink>((int32_t)wLink) : nullptr;
    // The father is checked again under the lock, because the handle may have been given to
    // another link since the table was read.
    if (pChild == nullptr || pChild->GetFatherLink() != QZLINK_IDX || !pChild->CheckAddr(pFrom)) return nullptr;
    return pChild;
}

void CQZUDPLink::ProcessData(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom)
{
    // The type is in byte 2, so the length is tested before it is read. Each handler checks the
    // rest of the length it needs.
    if (pData == nullptr || dwDataLen < 4 || GetQZUDPLinkMgr() == nullptr) return;
    const BYTE byType = pData[2];
    if (byType == QZSTREAM_CONNECT) {
        // Only a listening father takes connect requests.
        if (m_enumMode == ENUM_QZUDP_MODE_SERVER && m_dwFatherLink.load() < 0 && m_poQZStream != nullptr)
            ParseNewLink(pData, dwDataLen, pFrom);
        return;
    }
    if (byType == QZSTREAM_SYN_RET) {
        // SYN_RET names the child in bytes 4-5 and this client in 6-7.
        if (m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseSynRet, Invalid m_enumMode[%d]", QZLINK_IDX,
                            (int)m_enumMode);
            return;
        }
        if (dwDataLen >= 8 && (int32_t)GetU16(pData + 6) == m_iQZUDPHandle && CheckAddr(pFrom))
            ParseSynRet(pData, dwDataLen);
        return;
    }
    if (byType > QZSTREAM_UPPER || byType == QZSTREAM_RESERVED) return;
    // Declared outside the call so that the child's lock is held until the switch has finished.
    std::optional<CRWGuard> guard;
    CQZUDPLink* pLink = TargetLink(pData, dwDataLen, pFrom, &guard);
    if (pLink == nullptr) return;
    switch (byType) {
    case QZSTREAM_HEART: pLink->SendHeartRet(); break;
    case QZSTREAM_HEART_RET: pLink->m_dwKeepLiveTick.store(0); break;
    case QZSTREAM_DATA: pLink->ParseChildData(pData, dwDataLen); break;
    case QZSTREAM_ACK: pLink->ParseAck(pData, dwDataLen); break;
    case QZSTREAM_FIN: pLink->DoFin(pData, dwDataLen); break;
    case QZSTREAM_FIN_RET: pLink->ParseFinRet(pData, dwDataLen); break;
    case QZSTREAM_UPPER: pLink->ParseUpperData(pData, dwDataLen); break;
    default: break;
    }
}

// Hands the whole packet, header included, to the receiving stream, whose data comes back through
// RecvDataCallback. A client has no such stream and drops DATA.
void CQZUDPLink::ParseChildData(const BYTE* pData, DWORD dwDataLen)
{
    if (m_poQZStream == nullptr) return;
    m_bDataRecv.store(1);
    m_dwKeepLiveTick.store(0);
    m_poQZStream->PushDateToGetStreamCB(pData, 2, dwDataLen, 0);
}

// Only the client sends DATA, so only it can use an ACK. The client stream judges the content; a
// refusal is logged and has no further effect.
void CQZUDPLink::ParseAck(const BYTE* pData, DWORD dwDataLen)
{
    if (m_enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseAck, Invalid m_enumMode[%d]", QZLINK_IDX, (int)m_enumMode);
        return;
    }
    if (m_poQZClientStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseAck, NULL == m_poQZClientStream", QZLINK_IDX);
        return;
    }
    if (m_poQZClientStream->ParseAck(pData, dwDataLen) != 0)
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseAck, m_poQZClientStream ParseAck Failed, dwDataLen[%d]",
                        QZLINK_IDX, (int)dwDataLen);
}

void CQZUDPLink::ParseSynRet(const BYTE* pData, DWORD dwDataLen)
{
    const int32_t iIdx = QZLINK_IDX;
    if (dwDataLen < QZSTREAM_SYN_RET_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseSynRet, Invalid Param, pData[0x%lX], dwDataLen[%d]", iIdx,
                        Ptr(pData), (int)dwDataLen);
        return;
    }
    // Each connect draws a new code, so a late answer to an earlier attempt is dropped here.
    const DWORD dwCode = GetU32(pData + 16);
    if (dwCode != m_dwRecognizeCode.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseSynRet, dwRecognizeCode[%d] != m_dwRecognizeCode[%d]",
                        iIdx, (int)dwCode, (int)m_dwRecognizeCode.load());
        return;
    }
    if (m_poQZClientStream == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseSynRet, m_poQZClientStream == NULL", iIdx);
        return;
    }
    if (m_poQZClientStream->ParseSynRet(pData, dwDataLen) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseSynRet, m_poQZClientStream ParseSynRet Failed", iIdx);
        return;
    }
    // From now on heartbeats, UPPER and FIN packets name the child that the server created.
    m_dwRemoteLink.store(m_poQZClientStream->GetRemoteLink());
}

int32_t CQZUDPLink::DoFin(const BYTE* pData, DWORD dwDataLen)
{
    const int32_t iIdx = QZLINK_IDX;
    DWORD dwCode = 0;
    if (!QZStreamPacket::ParseFinCode(pData, dwDataLen, &dwCode)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::DoFin, Invalid Param, pData[0x%lX], dwDataLen[%d]", iIdx,
                        Ptr(pData), (int)dwDataLen);
        return -1;
    }
    // A FIN left over from a former connection of the same peer carries another code and must not
    // close this one.
    if (dwCode != m_dwRecognizeCode.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::DoFin, dwRecognizeCode[%u] != m_dwRecognizeCode[%u]", iIdx,
                        dwCode, m_dwRecognizeCode.load());
        return -1;
    }
    m_bFinRecv.store(1);
    // Answered each time, since the reply may be lost and the peer then repeats its FIN. The child
    // keeps its slot for that; it goes when it is closed or when keep-alive finds it silent for
    // too long.
    SendFinRet();
    SetLinkStop();
    ReportStop();
    return 0;
}

void CQZUDPLink::ParseFinRet(const BYTE* pData, DWORD dwDataLen)
{
    const int32_t iIdx = QZLINK_IDX;
    DWORD dwCode = 0;
    if (!QZStreamPacket::ParseFinCode(pData, dwDataLen, &dwCode)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseFinRet, Invalid Param, pData[0x%lX], dwDataLen[%d]", iIdx,
                        Ptr(pData), (int)dwDataLen);
        return;
    }
    if (dwCode != m_dwRecognizeCode.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseFinRet, dwRecognizeCode[%u] != m_dwRecognizeCode[%u]",
                        iIdx, dwCode, m_dwRecognizeCode.load());
        return;
    }
    // Ends the repeat loop in ClientSendFin, which watches this flag from another thread.
    m_bFinRetRecv.store(1);
}

void CQZUDPLink::ParseUpperData(const BYTE* pData, DWORD dwDataLen)
{
    const int32_t iIdx = QZLINK_IDX;
    if (dwDataLen <= QZSTREAM_UPPER_HEAD_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseUpperData, Invalid Param, pData[0x%lX], dwDataLen[%d]",
                        iIdx, Ptr(pData), (int)dwDataLen);
        return;
    }
    if (dwDataLen > QZSTREAM_UPPER_HEAD_LEN + QZSTREAM_UPPER_MAX) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseUpperData, Invalid Param, dwDataLen[%d]", iIdx,
                        (int)dwDataLen);
        return;
    }
    DWORD dwCode = 0;
    const BYTE* pPayload = nullptr;
    DWORD dwPayload = 0;
    if (!QZStreamPacket::ParseUpper(pData, dwDataLen, &dwCode, &pPayload, &dwPayload)) return;
    if (dwCode != m_dwRecognizeCode.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseUpperData, dwRecognizeCode[%u] != m_dwRecognizeCode[%u]",
                        iIdx, dwCode, m_dwRecognizeCode.load());
        return;
    }
    BOOL bStored = FALSE;
    {
        CGuard guard(&m_csLock);
        // There is room for one payload. While the reader has not taken the last one, a new one is
        // dropped without notice to the sender.
        if (m_dwUpperDataLength == 0) {
            memcpy(m_abyUpperData, pPayload, dwPayload);
            m_dwUpperDataLength = dwPayload;
            bStored = TRUE;
        }
    }
    // A reader waiting in RecvFrom takes it now rather than at its time-out.
    if (bStored) Signal();
}

// Runs on the father's receive thread: looks for a child of the same sender, checks the limit for
// its address, then creates, configures, places and answers a new child. Every early return leaves
// the client without an answer.
void CQZUDPLink::ParseNewLink(const BYTE* pData, DWORD dwDataLen, const QMT_ADDR_T* pFrom)
{
    const int32_t iIdx = QZLINK_IDX;
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    QZSTREAM_CONNECT_VIEW v;
    if (pMgr == nullptr || !QZStreamPacket::ParseConnect(pData, dwDataLen, &v)) return;
    // The same sender again: its request repeated (same code), or a new connection
    // from that address and port, which replaces the old child.
    for (auto& entry : m_aLinkHandle) {
        const int32_t h = entry.load();
        if (h < 0) continue;
        CRWGuard guard(h);
        CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(h) : nullptr;
        if (pChild == nullptr || !pChild->CheckAddr(pFrom)) continue;
        if (pChild->CheckSameRemote(pData, dwDataLen)) {
            // The first answer may have been lost, so it is repeated with the same handle; no
            // second child is created.
            pChild->SendInitAck((DWORD)h, v.wClientLink);
            return;
        }
        pChild->SetLinkStop();
        pChild->ReportStop();
        // The destruction needs the write lock on this handle and would wait for our own read lock
        // without this release.
        guard.Release();
        DestroyChild(h);
        break;
    }
    // Counted after a replaced child has gone, so a host at its limit can still reconnect from the
    // same port.
    if (CountChildrenOfIP(pFrom) >= QZLINK_MAX_CHILDREN_PER_IP) {
        char szIP[128];
        if (QMT_GetAddrStringEx(pFrom, szIP, sizeof(szIP)) == nullptr) szIP[0] = '\0';
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseNewLink, Too Many Links From IP[%s], Max[%d]", iIdx, szIP,
                        QZLINK_MAX_CHILDREN_PER_IP);
        return;
    }
    QZUDP_CREATE_COND_INTER struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.struCond.iAf = m_dwChildAf;
    struCond.struCond.enumType = ENUM_QZUDP_TYPE_STREAM;
    struCond.struCond.enumMode = ENUM_QZUDP_MODE_SERVER;
    // With 0, Start gives the child only a stream; it has neither a socket nor a thread of its
    // own.
    struCond.bFatherLink = 0;
    const int32_t iHandle = pMgr->Create(&struCond);
    if (iHandle < 0) return;
    // Configured before it enters the table; answered only once it holds a slot.
    BOOL bReady = FALSE;
    {
        CRWGuard guard(iHandle);
        CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(iHandle) : nullptr;
        if (pChild != nullptr) {
            QZUDP_ADDR struAddr;
            SockToQZ(pFrom, &struAddr);
            // The child takes over the father's callback and user pointer, so the user gets all
            // children through one function and tells them apart by handle.
            pChild->SetRecvDataCallback(fnRecvCB, m_pUser);
            pChild->SetFatherLink(iIdx);
            pChild->SetRemoteLink(v.wClientLink);
            pChild->SetRecognizeCode(v.dwRecognizeCode);
            pChild->SetRemoteWndSize(v.dwWindow);
            pChild->SetSocket(m_Socket);
            pChild->SetRemoteIP(&struAddr);
            bReady = pChild->CheckQZStreamInit();
        }
    }
    if (!bReady) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUDPLink::ParseNewLink, InitQZUDP Failed, Destroy iQZUDPHandle[%d]", iIdx,
                        iHandle);
        // The child is in no slot yet, so it is destroyed directly; this also clears the father
        // link set above.
        DestroyDetached(iHandle);
        return;
    }
    BOOL bPlaced = FALSE;
    {
        // Taken after the child's handle lock has been released, so the two are not held together
        // here.
        CGuard guard(&m_csLock);
        if (!guard.IsLocked()) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CQZUDPLink::ParseNewLink, m_csLock Lock Failed, syserror[%d], iQZUDPHandle[%d]", iIdx,
                            (int)QMT_GetSysLastError(), iHandle);
        } else {
            for (auto& entry : m_aLinkHandle) {
                // Only -1 is free. A marked slot still belongs to a child that waits for its
                // destruction.
                if (entry.load() == -1) {
                    entry.store(iHandle);
                    m_dwChildCount.fetch_add(1);
                    bPlaced = TRUE;
                    break;
                }
            }
            if (!bPlaced)
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUDPLink::ParseNewLink, m_aLinkHandle is Full, Destroy iQZUDPHandle[%d]", iIdx,
                                iHandle);
        }
    }
    if (!bPlaced) {
        DestroyDetached(iHandle);
        return;
    }
    // Once in the table the child can be closed by another thread, so it is locked and looked up
    // again rather than used through the former pointer.
    CRWGuard guard(iHandle);
    CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(iHandle) : nullptr;
    if (pChild != nullptr) pChild->SendInitAck((DWORD)iHandle, v.wClientLink);
    LogModule_Print(LOG_LEVEL_DBG,
                    "[%d]CQZUDPLink::ParseNewLink, New QZUDP Link iQZUDPHandle[%d], dwRecognizeCode[%d], "
                    "bInitQZUdp[%d]",
                    iIdx, iHandle, (int)v.dwRecognizeCode, (int)bReady);
}

// ---- keep-alive ----

void CQZUDPLink::CheckDoKeepLive()
{
    // One time is read for the whole pass and used for all children.
    const DWORD dwNow = NowTick();
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        ClientKeepAlive(dwNow);
        return;
    }
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr) return;
    for (DWORD i = 0; i < QZLINK_MAX_CHILDREN; i++) {
        int32_t h = m_aLinkHandle[i].load();
        if (h == -1) continue;
        const BOOL bActiveClose = h < -1 ? TRUE : FALSE;
        // Turns the mark back into the handle: -2 gives 0 and -7 gives 5.
        if (bActiveClose) h = -h - 2;
        BOOL bDestroy = bActiveClose;
        {
            CRWGuard guard(h);
            CQZUDPLink* pChild = guard.IsLocked() ? pMgr->GetAs<CQZUDPLink>(h) : nullptr;
            if (pChild == nullptr) {
                // The slot names a handle without a link behind it and has to be freed as well.
                bDestroy = TRUE;
            } else if (!bActiveClose) {
                pChild->ServerDoKeepAlive(dwNow);
                bDestroy = pChild->IsLinkDead();
            }
        }
        if (bDestroy) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[%d]CQZUDPLink::CheckDoKeepLive, Destroy, iAcceptHandle[%d], iHandle[%d], "
                            "bActiveClose[%d]",
                            QZLINK_IDX, h, (int)i, bActiveClose);
            // Done outside the block, because the child's read lock must be released before it is
            // destroyed. DestroyChild frees the slot in both its live and its marked form.
            DestroyChild(h);
        }
    }
}

void CQZUDPLink::ClientKeepAlive(DWORD dwNow)
{
    // 0 means that a sign of life came since the last pass, so the silence is counted from now.
    // The limits are therefore exact only to about one pass.
    if (m_dwKeepLiveTick.load() == 0) m_dwKeepLiveTick.store(dwNow);
    // 0xFFFF stands for a client that has no server link yet, so there is nothing to time.
    if (m_bClosed.load() || m_poQZClientStream == nullptr || m_poQZClientStream->GetRemoteLink() == 0xFFFF) return;
    const DWORD dwTick = m_dwKeepLiveTick.load();
    // The subtraction stays right when the clock wraps: a tick of 0xFFFFFFF0 and a time of 0x10
    // give 32 ms.
    const int32_t iSilence = (int32_t)(dwNow - dwTick);
    if (iSilence > QZLINK_CLIENT_DEAD_MS) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CQZUDPLink::CheckDoKeepLive, dwNewTimeTick[%d], m_dwKeepLiveTick[%d]",
                        QZLINK_IDX, (int)dwNow, (int)dwTick);
        ReportStop();
        // RecvOnce sees this flag and ends the receive loop. m_bClosed below stops further checks
        // and keeps ClientSendFin from sending to a server that no longer answers.
        m_bLinkDead.store(1);
        m_dwKeepLiveTick.store(0);
        m_bClosed.store(1);
    } else if (iSilence > QZLINK_CLIENT_HEART_MS) {
        // Repeated in each pass while the silence lasts, so one lost heartbeat does not decide
        // over the connection.
        SendHeart();
    }
}

// Called by the father under the child's lock. It sends nothing, since the heartbeats come from
// the client. It also cannot destroy the child while that lock is held, so it only sets
// m_bLinkDead, which the father reads next.
void CQZUDPLink::ServerDoKeepAlive(DWORD dwNow)
{
    if (m_bClosed.load()) return;
    if (m_dwKeepLiveTick.load() == 0) m_dwKeepLiveTick.store(dwNow);
    const DWORD dwTick = m_dwKeepLiveTick.load();
    if ((int32_t)(dwNow - dwTick) > QZLINK_SERVER_DEAD_MS) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CQZUDPLink::ServerDoKeepAlive, dwNewTimeTick[%d], m_dwKeepLiveTick[%d]",
                        QZLINK_IDX, (int)dwNow, (int)dwTick);
        ReportStop();
        m_bLinkDead.store(1);
        m_dwKeepLiveTick.store(0);
        m_bClosed.store(1);
    }
}

}  // namespace Kavrin

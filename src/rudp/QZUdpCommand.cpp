/*
 * Runs one UDP socket that serves many RUDP sessions when listening, or a single one when
 * connecting. The receive thread sorts datagrams: RUDP packets go to the session they name, other
 * data goes to the user's callback. It queues the handles of sessions with completed messages, and
 * the data thread takes them from there and delivers. Send threads share the handle table by
 * stride and run the sessions' send steps. Table entries are atomics; a session is looked up again
 * under its CRWGuard before use. Start must succeed first, and Stop joins the threads before it
 * frees what they use.
 */
#include "rudp/QZUdpCommand.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUdpPacket.h"

namespace Kavrin {

using QZUdpPacket::GetU16;
using QZUdpPacket::GetU32;

// This owner's own index. It marks the log lines, and it is also stored in each new session as its
// father link, so a later comparison with GetFatherLink tells whether a session belongs to this
// owner.
#define QZCMD_IDX GetMemberIndex()

namespace {

// When the address cannot be turned into text, the IP is left empty but the port is still filled
// in, so callers can log and compare the result without a separate error path.
void AddrToQZ(const QMT_ADDR_T* pFrom, QZUDP_ADDR* pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
    if (QMT_GetAddrStringEx(pFrom, pAddr->szIP, sizeof(pAddr->szIP)) == nullptr) pAddr->szIP[0] = '\0';
    pAddr->wPort = QMT_GetAddrPort(pFrom);
}

// Returns 0 on success, as the callers test it. The family comes from the text alone: a colon
// means IPv6, and everything else, an empty text included, is tried as IPv4.
int MakeQZAddr(const QZUDP_ADDR* pAddr, QMT_ADDR_T* pOut)
{
    // The copy is cut at its last byte because the caller's szIP may fill the whole array without
    // a terminator, and strchr would then read past it.
    char szIP[sizeof(pAddr->szIP)];
    memcpy(szIP, pAddr->szIP, sizeof(szIP));
    szIP[sizeof(szIP) - 1] = '\0';
    const DWORD dwFamily = strchr(szIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET;
    return Utils_MakeAddr(dwFamily, szIP, pAddr->wPort, pOut);
}

// The flag, not the mutex, records whether there is something to destroy, so Stop can run after a
// half-finished Start and again from the destructor.
void DestroyMutex(QMT_MUTEX_T* pMutex, BOOL* pbCreated)
{
    if (*pbCreated) {
        QMT_MutexDestroy(pMutex);
        *pbCreated = FALSE;
    }
}

// Waits for the thread to end and then invalidates the handle, so the same thread is not waited
// for twice.
void JoinThread(QMT_HANDLE* phThread)
{
    if (*phThread != QMT_INVALID_THREAD) {
        QMT_Thread_Wait(*phThread);
        *phThread = QMT_INVALID_THREAD;
    }
}

}  // namespace

// Acquires nothing: locks, tables and socket are made in Start, where a failure can be returned.
// The m_bCreated flags, null pointers and invalid thread handles set here tell Stop what does not
// exist yet.
CQZUdpCommand::CQZUdpCommand()
    : m_bStop(FALSE),
      m_bStopRecv(FALSE),
      m_bStopDataTrans(FALSE),
      m_bStopSend(FALSE),
      m_bStopping(FALSE),
      m_bCreatedLock(FALSE),
      m_hDataSem(nullptr),
      m_bCreatedDataSem(FALSE),
      m_bCreatedLinkLock(FALSE),
      m_bCreatedThreadLock(FALSE),
      m_bCreatedCallbackLock(FALSE),
      m_enumMode(ENUM_QZUDP_MODE_SERVER),
      m_wMTU(QZUDP_DEFAULT_MTU),
      m_iLinkTableSize(0),
      m_hThread(QMT_INVALID_THREAD),
      m_dwRecvThreadId(0),
      m_fnRecvCB(nullptr),
      m_pUser(nullptr),
      m_bHasCallback(FALSE),
      m_paiQZUDPHandle(nullptr),
      m_dwLinkCount(0),
      m_wRemoteSessionId(QZUDP_SESSION_NONE),
      m_bFirstRecv(FALSE),
      m_bFirstDirectSend(FALSE),
      m_pbyDelivery(nullptr),
      m_piRecvQueue(nullptr),
      m_pbyQueued(nullptr),
      m_dwRecvHead(0),
      m_dwRecvCount(0),
      m_hDataTransThread(QMT_INVALID_THREAD),
      m_dwDataThreadId(0),
      m_dwRecognizeCode(0),
      m_byRemoteVersion(0),
      m_pbyInitHistory(nullptr),
      m_dwHistoryIndex(0),
      m_dwInitCount(0),
      m_dwWindowStart(0),
      m_dwLastKeepLive(0),
      m_iAf(QMT_AF_INET)
{
    // A send thread receives a pointer to its parameter block, so the blocks are members that live
    // as long as the owner. The slot number is the table entry at which that thread begins its
    // walk.
    for (DWORD i = 0; i < QZUDP_SEND_THREADS; i++) {
        m_ahSendThread[i] = QMT_INVALID_THREAD;
        m_adwSendThreadId[i].store(0);
        m_astruSendParam[i].pOwner = this;
        m_astruSendParam[i].dwSlot = i;
    }
}

// Covers an owner that was not stopped before. After an earlier Stop, the cleared flags and null
// pointers make this call pass over the locks, the semaphore and the sessions.
CQZUdpCommand::~CQZUdpCommand() { Stop(); }

// ullStartParam carries the address of a QZUDP_CREATE_COND_INTER. The steps build locks,
// semaphore, tables and socket in that order; no thread starts here. Later failures call Stop
// first and set the last error after it, so the clean-up cannot replace the code the caller reads.
BOOL CQZUdpCommand::Start(uint64_t ullStartParam)
{
    const int32_t iIdx = QZCMD_IDX;
    // Nothing exists yet when this first step fails, so it returns without calling Stop.
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CQZUdpCommand::Start, QMT_MutexCreate m_csLock Failed, syserror[%d]",
                           iIdx, (int)QMT_GetSysLastError());
    }
    m_bCreatedLock = TRUE;
    if (QMT_MutexCreate(&m_csLinkLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, QMT_MutexCreate m_csLinkLock Failed, syserror[%d]",
                        iIdx, (int)QMT_GetSysLastError());
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_bCreatedLinkLock = TRUE;
    if (QMT_MutexCreate(&m_csThreadLock, 0) != 0 || QMT_MutexCreate(&m_csCallbackLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, QMT_MutexCreate Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_bCreatedThreadLock = TRUE;
    m_bCreatedCallbackLock = TRUE;
    if (QMT_SemCreate(&m_hDataSem, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, QMT_SemCreate Failed, syserror[%d]", iIdx,
                        (int)QMT_GetSysLastError());
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_bCreatedDataSem = TRUE;
    const QZUDP_CREATE_COND_INTER* pCond =
        reinterpret_cast<const QZUDP_CREATE_COND_INTER*>(static_cast<uintptr_t>(ullStartParam));
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, pstQZUdpLinkNew == NULL", iIdx);
        Stop();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    m_iAf = (int32_t)pCond->struCond.iAf;
    m_enumMode = pCond->struCond.enumMode;
    // The mode fixes the table size for the life of the owner. A connecting owner has one entry,
    // which is why its session is always looked for in entry 0.
    m_iLinkTableSize = m_enumMode == ENUM_QZUDP_MODE_SERVER ? QZUDP_MAX_HANDLES : 1;
    // The tables live beside the object: only a listening owner needs the large ones.
    m_paiQZUDPHandle = static_cast<std::atomic<int32_t>*>(
        CoreBase_NewArray((DWORD)(sizeof(std::atomic<int32_t>) * (DWORD)m_iLinkTableSize)));
    // The ring of waiting sessions has as many places as the handle table, and m_pbyQueued keeps a
    // session from taking two of them.
    m_piRecvQueue = static_cast<int32_t*>(CoreBase_NewArray((DWORD)(sizeof(int32_t) * (DWORD)m_iLinkTableSize)));
    // Sized for all handles even in a connecting owner, because it is indexed by the session
    // handle and not by the table position. A client with a single entry may still hold a handle
    // such as 37.
    m_pbyQueued = static_cast<BYTE*>(CoreBase_NewArray(QZUDP_MAX_HANDLES));
    // Only a listening owner takes INIT packets, so the history stays null otherwise, and
    // ProcessInit tests for that.
    if (m_enumMode == ENUM_QZUDP_MODE_SERVER)
        m_pbyInitHistory = static_cast<BYTE*>(CoreBase_NewArray(QZUDP_INIT_HISTORY * QZUDP_CTRL_HEAD_LEN));
    // The allocations are checked together; Stop releases those that succeeded.
    if (m_paiQZUDPHandle == nullptr || m_piRecvQueue == nullptr || m_pbyQueued == nullptr ||
        (m_enumMode == ENUM_QZUDP_MODE_SERVER && m_pbyInitHistory == nullptr)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, New Tables Failed", iIdx);
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // -1 marks a free entry. Zero would not do, since 0 is a valid handle.
    for (int32_t i = 0; i < m_iLinkTableSize; i++) m_paiQZUDPHandle[i].store(-1);
    memset(m_pbyQueued, 0, QZUDP_MAX_HANDLES);
    if (m_pbyInitHistory != nullptr) memset(m_pbyInitHistory, 0, QZUDP_INIT_HISTORY * QZUDP_CTRL_HEAD_LEN);
    if (m_oQZSocket.CreateSocket(m_iAf) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::Start, CreateSocket Failed", iIdx);
        Stop();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_oQZSocket.SetNoBlock(1);
    return TRUE;
}

// Compares the caller with the ids the threads store when they begin. A thread puts its id back to
// 0 when it ends, so an id left from a finished thread does not match a new one.
BOOL CQZUdpCommand::IsOwnThread() const
{
    const uint32_t dwSelf = QMT_Thread_GetSelfId();
    if (dwSelf == m_dwRecvThreadId.load() || dwSelf == m_dwDataThreadId.load()) return TRUE;
    for (DWORD i = 0; i < QZUDP_SEND_THREADS; i++)
        if (dwSelf == m_adwSendThreadId[i].load()) return TRUE;
    return FALSE;
}

// Raises all the stop flags before the first join, so the threads wind down side by side. Nothing
// here clears m_bStopping, so a stopped owner starts no further threads.
void CQZUdpCommand::StopAllThreads()
{
    m_bStopping.store(TRUE);
    m_bStop.store(TRUE);
    m_bStopRecv.store(TRUE);
    m_bStopSend.store(TRUE);
    m_bStopDataTrans.store(TRUE);
    // Without the lock Start did not get far enough for a thread to be running, and there are no
    // handles to collect.
    if (!m_bCreatedThreadLock) return;
    QMT_HANDLE hRecv = QMT_INVALID_THREAD;
    QMT_HANDLE hData = QMT_INVALID_THREAD;
    QMT_HANDLE ahSend[QZUDP_SEND_THREADS];
    {
        // The starters test m_bStopping under this same lock. One that got in earlier has stored
        // its handle by now, and one that comes later sees the flag, so no thread slips past the
        // joins.
        CGuard guard(&m_csThreadLock);
        hRecv = m_hThread;
        hData = m_hDataTransThread;
        m_hThread = QMT_INVALID_THREAD;
        m_hDataTransThread = QMT_INVALID_THREAD;
        for (DWORD i = 0; i < QZUDP_SEND_THREADS; i++) {
            ahSend[i] = m_ahSendThread[i];
            m_ahSendThread[i] = QMT_INVALID_THREAD;
        }
    }
    // Joined with the lock released: a receive thread in the middle of CreateQZObj needs
    // m_csThreadLock and would otherwise never finish. A thread sees its flag only after its
    // current wait, so Stop can take about as long as the longest of those waits.
    JoinThread(&hRecv);
    JoinThread(&hData);
    for (DWORD i = 0; i < QZUDP_SEND_THREADS; i++) JoinThread(&ahSend[i]);
}

// Ends the threads ahead of Stop, which then finds no handles left to join. User callbacks run on
// the receive or data thread, so a call from inside one is refused with CORE_ERR_ORDER.
BOOL CQZUdpCommand::PrepareDestroy()
{
    if (IsOwnThread()) {
        // Its own thread cannot wait for itself.
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CQZUdpCommand::PrepareDestroy, Called on Own Thread", QZCMD_IDX);
    }
    StopAllThreads();
    return TRUE;
}

// The order matters: threads first, because they use everything below; then the sessions, which
// send through this owner's socket; then the socket, the locks, and last the tables.
BOOL CQZUdpCommand::Stop()
{
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::Stop, in", QZCMD_IDX);
    StopAllThreads();
    if (m_paiQZUDPHandle != nullptr) {
        CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
        for (int32_t i = 0; i < m_iLinkTableSize; i++) {
            // One step empties the entry and yields its handle, so the table no longer offers a
            // session by the time it is destroyed.
            const int32_t iHandle = m_paiQZUDPHandle[i].exchange(-1);
            if (iHandle >= 0 && pMgr != nullptr) {
                m_dwLinkCount.fetch_sub(1);
                pMgr->Destroy(iHandle);
            }
        }
        m_dwLinkCount.store(0);
    }
    m_oQZSocket.CloseSocket();
    // The data thread waits on this semaphore and the receive thread posts it, so it may go only
    // after both have been joined.
    if (m_bCreatedDataSem) {
        QMT_SemDestroy(&m_hDataSem);
        m_bCreatedDataSem = FALSE;
    }
    DestroyMutex(&m_csLock, &m_bCreatedLock);
    DestroyMutex(&m_csLinkLock, &m_bCreatedLinkLock);
    DestroyMutex(&m_csThreadLock, &m_bCreatedThreadLock);
    DestroyMutex(&m_csCallbackLock, &m_bCreatedCallbackLock);
    // Pointers are set to null after the release because other methods test them to find out
    // whether the owner is usable, and because Stop may run again.
    CoreBase_DelArray(m_paiQZUDPHandle);
    m_paiQZUDPHandle = nullptr;
    CoreBase_DelArray(m_piRecvQueue);
    m_piRecvQueue = nullptr;
    CoreBase_DelArray(m_pbyQueued);
    m_pbyQueued = nullptr;
    CoreBase_DelArray(m_pbyInitHistory);
    m_pbyInitHistory = nullptr;
    CoreBase_DelArray(m_pbyDelivery);
    m_pbyDelivery = nullptr;
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::Stop, out", QZCMD_IDX);
    return TRUE;
}

// ---- configuration ----

BOOL CQZUdpCommand::Bind(const QZUDP_ADDR* pAddr)
{
    // FALSE covers a null address, a text that is no address, and a refusal by the socket alike.
    QMT_ADDR_T struAddr;
    if (pAddr == nullptr || MakeQZAddr(pAddr, &struAddr) != 0) return FALSE;
    return m_oQZSocket.Bind(&struAddr) == 0 ? TRUE : FALSE;
}

int32_t CQZUdpCommand::ShutDown(int32_t iHow) { return m_oQZSocket.ShutDown(iHow); }

BOOL CQZUdpCommand::SetSockBuffSize(int32_t iSnd, int32_t iRcv) { return m_oQZSocket.SetBuffSize(iSnd, iRcv); }

int CQZUdpCommand::SetNoBlock(DWORD dwFlag)
{
    m_oQZSocket.SetNoBlock(dwFlag);
    return 0;
}

int CQZUdpCommand::SetReuseAddr(DWORD dwFlag)
{
    m_oQZSocket.SetReuseAddr(dwFlag);
    return 0;
}

// ---- threads ----

BOOL CQZUdpCommand::StartRecvThread(DWORD dwStack)
{
    // The lock makes test and creation one step, so two callers cannot start two readers on one
    // socket.
    CGuard guard(&m_csThreadLock);
    if (m_bStopping.load()) return FALSE;
    // A running thread counts as success. CreateQZObj relies on this: when listening it runs on
    // the receive thread itself and calls here for each new session.
    if (m_hThread != QMT_INVALID_THREAD) return TRUE;
    // Cleared before the thread is created. A flag left from an earlier StopRecvThread would make
    // the new thread leave its loop at once.
    m_bStopRecv.store(FALSE);
    m_hThread = QMT_Thread_Create(&RecvThreadProc, this, dwStack, 0);
    return m_hThread != QMT_INVALID_THREAD ? TRUE : FALSE;
}

// Starts the thread that delivers messages, or reports success when it already runs. The delivery
// buffer must exist first, since PushRecvData passes it on unchecked. It is kept until Stop, so a
// second attempt after a failed creation uses the same buffer.
BOOL CQZUdpCommand::StartDataThread(DWORD dwStack)
{
    CGuard guard(&m_csThreadLock);
    if (m_bStopping.load()) return FALSE;
    if (m_hDataTransThread != QMT_INVALID_THREAD) return TRUE;
    if (m_pbyDelivery == nullptr) m_pbyDelivery = static_cast<BYTE*>(CoreBase_NewArray(QZUDP_DELIVERY_BYTES));
    if (m_pbyDelivery == nullptr) return FALSE;
    m_bStopDataTrans.store(FALSE);
    m_hDataTransThread = QMT_Thread_Create(&DataTransThreadProc, this, dwStack, 0);
    return m_hDataTransThread != QMT_INVALID_THREAD ? TRUE : FALSE;
}

// Takes the handle out under the lock and waits without it, because the receive thread may itself
// need m_csThreadLock before it can reach its stop test.
void CQZUdpCommand::StopRecvThread()
{
    m_bStopRecv.store(TRUE);
    QMT_HANDLE hThread = QMT_INVALID_THREAD;
    {
        CGuard guard(&m_csThreadLock);
        hThread = m_hThread;
        m_hThread = QMT_INVALID_THREAD;
    }
    // The receive thread itself only flags the stop.
    if (hThread != QMT_INVALID_THREAD) {
        // On the receive thread the handle is put back, so that a later StopAllThreads still finds
        // and joins it. The loop ends once the current datagram is finished.
        if (QMT_Thread_GetSelfId() == m_dwRecvThreadId.load()) {
            CGuard guard(&m_csThreadLock);
            m_hThread = hThread;
            return;
        }
        // From here on StartRecvThread may create a new thread, which is what lets a client
        // connect again after CloseConnect.
        QMT_Thread_Wait(hThread);
    }
}

// Starts the send thread that covers table entry dwIndex, unless it is running. Threads appear
// only as entries in their stride are used, so a client needs just slot 0.
int CQZUdpCommand::CreateSendThread(DWORD dwIndex)
{
    // The mask equals a remainder only while QZUDP_SEND_THREADS is a power of two. With 4 threads,
    // entry 5 gives 5 & 3 = 1, and thread 1 walks entries 1, 5, 9 and so on, as DataSendProc
    // steps.
    const DWORD dwSlot = dwIndex & (QZUDP_SEND_THREADS - 1);
    CGuard guard(&m_csThreadLock);
    if (m_bStopping.load()) return -1;
    if (m_ahSendThread[dwSlot] != QMT_INVALID_THREAD) return 0;
    m_ahSendThread[dwSlot] = QMT_Thread_Create(&SendThreadProc, &m_astruSendParam[dwSlot], QZUDP_THREAD_STACK, 0);
    if (m_ahSendThread[dwSlot] == QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::CreateSendThread, QZUDP_Thread_Create Failed, syserror[%d], dwIndex[%u]",
                        QZCMD_IDX, (int)QMT_GetSysLastError(), dwIndex);
        return -1;
    }
    return 0;
}

uint32_t CQZUdpCommand::RecvThreadProc(void* pParam)
{
    CQZUdpCommand* pThis = static_cast<CQZUdpCommand*>(pParam);
    // The id lets StopRecvThread and PrepareDestroy recognise a call made on this thread, which
    // must not wait for itself.
    pThis->m_dwRecvThreadId.store(QMT_Thread_GetSelfId());
    // Room beyond the largest datagram taken, to tell an oversized one apart.
    BYTE* pBuffer = static_cast<BYTE*>(CoreBase_NewArray(QZSOCKET_RECV_ROOM));
    // One buffer serves all datagrams of this thread, so whatever points into it is valid only
    // until the next RecvOnce.
    if (pBuffer != nullptr) {
        while (!pThis->m_bStopRecv.load()) pThis->RecvOnce(pBuffer, QZSOCKET_RECV_ROOM);
        CoreBase_DelArray(pBuffer);
    }
    pThis->m_dwRecvThreadId.store(0);
    return 0;
}

// One pass of the receive thread: the keep-alive walk when it is due, then at most one datagram.
// The wait for data is bounded, so the walk and the stop flag get their turn on a silent socket
// too.
void CQZUdpCommand::RecvOnce(BYTE* pBuffer, DWORD dwSize)
{
    const DWORD dwNow = QZUdp_NowMs();
    // The unsigned difference stays right when the millisecond clock wraps: with a last walk at
    // 0xFFFFFFF6 and a clock of 5, it gives 15.
    if (dwNow - m_dwLastKeepLive > QZUDP_KEEPALIVE_WALK_MS) {
        CheckDoKeepLive();
        m_dwLastKeepLive = dwNow;
    }
    QMT_ADDR_T struFrom;
    memset(&struFrom, 0, sizeof(struFrom));
    const int32_t iSize = m_oQZSocket.RecvData(pBuffer, dwSize, &struFrom, QZUDP_RECV_WAIT_MS);
    if (iSize < 0) {
        // A socket error may come back at once on the next call; the pause keeps the loop from
        // using a whole processor.
        QMT_Sleep(10);
        return;
    }
    if (iSize == 0) return;
    QZUDP_ADDR struAddr;
    AddrToQZ(&struFrom, &struAddr);
    if (!m_bFirstRecv) {
        m_bFirstRecv = TRUE;
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::RecvOnce, First Packet, iSize[%d], Addr[%s:%u]", QZCMD_IDX,
                           iSize, struAddr.szIP, (unsigned)struAddr.wPort);
    }
    // The split between protocol and raw data is made on the content alone. A datagram that fails
    // this test is not an error but user data, handed on below or dropped when there is no
    // callback.
    if (QZUdpPacket::IsRUDP(pBuffer, (DWORD)iSize)) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdpCommand::RecvFromNoQZ, Before ProccessRUDPData, iSize[%d], Addr[%s:%u]",
                           QZCMD_IDX, iSize, struAddr.szIP, (unsigned)struAddr.wPort);
        ProccessRUDPData(pBuffer, (DWORD)iSize, &struFrom);
        return;
    }
    if (m_bHasCallback.load()) {
        QZUDP_RECV_DATA struRecord;
        memset(&struRecord, 0, sizeof(struRecord));
        struRecord.dwMsgType = 0;
        struRecord.enumDataType = ENUM_QZUDP_DATA_RAW;
        // Raw data belongs to no session, and -1 tells the user so, as 0 would be a real handle.
        struRecord.iQZUDPHandle = -1;
        memcpy(struRecord.szIP, struAddr.szIP, sizeof(struRecord.szIP));
        struRecord.wPort = struAddr.wPort;
        // Points straight into the receive buffer. The user must copy what is to be kept before
        // the callback returns, because the next datagram overwrites it.
        struRecord.pData = pBuffer;
        struRecord.dwDataLen = (DWORD)iSize;
        CallUser(&struRecord);
    }
}

void CQZUdpCommand::CallUser(QZUDP_RECV_DATA* pRecord)
{
    // Callbacks of one owner never overlap: the raw-datagram and close records of
    // the receive thread and the messages of the data thread take turns.
    CGuard guard(&m_csCallbackLock);
    // Tested again inside the lock. m_bHasCallback is read without it, so SetRecvFun may have
    // removed the function between that check and this call.
    if (m_fnRecvCB != nullptr) m_fnRecvCB(m_pUser, pRecord);
}

// NotifyRecvData takes a plain function and an opaque pointer; this turns the pointer back into
// the owner so that messages also pass through the callback lock.
void CQZUdpCommand::DeliverRecord(void* pOwner, QZUDP_RECV_DATA* pRecord)
{
    static_cast<CQZUdpCommand*>(pOwner)->CallUser(pRecord);
}

// Repeats one pass over its stride and then sleeps, so the stop flag is seen within about one pass
// and one pause. The parameter block lies inside the owner, which joins this thread before it
// goes.
uint32_t CQZUdpCommand::SendThreadProc(void* pParam)
{
    QZUDP_SEND_THREAD_PARAM* p = static_cast<QZUDP_SEND_THREAD_PARAM*>(pParam);
    CQZUdpCommand* pThis = p->pOwner;
    pThis->m_adwSendThreadId[p->dwSlot].store(QMT_Thread_GetSelfId());
    while (!pThis->m_bStopSend.load()) {
        pThis->DataSendProc(p->dwSlot);
        QMT_Sleep(QZUDP_SEND_PASS_MS);
    }
    pThis->m_adwSendThreadId[p->dwSlot].store(0);
    return 0;
}

// Runs the send step of the sessions in this slot's stride, so no two send threads work on the
// same table entry.
void CQZUdpCommand::DataSendProc(DWORD dwSlot)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr || m_paiQZUDPHandle == nullptr) return;
    DWORD dwSeen = 0;
    // m_dwLinkCount counts the whole table while dwSeen counts this stride, so the count is only a
    // shortcut. With one session in entry 0, slot 0 stops right after it; with sessions spread
    // over several strides, a thread may walk to the end of the table.
    for (int32_t i = (int32_t)dwSlot; i < m_iLinkTableSize && dwSeen < m_dwLinkCount.load(); i += QZUDP_SEND_THREADS) {
        const int32_t iHandle = SessionAt(i);
        if (iHandle < 0) continue;
        dwSeen++;
        // Lock first, then look up: the handle was read from the table without a lock, and the
        // session may have gone since.
        CRWGuard guard(iHandle);
        if (!guard.IsLocked()) continue;
        if (CQZUdp* pSession = pMgr->GetAs<CQZUdp>(iHandle)) pSession->DataSendProc();
    }
}

// Drains the queue before it waits. PushRecvData returns -1 when it got no handle, so the thread
// sleeps on the semaphore only then, and the time limit lets it notice the stop flag.
uint32_t CQZUdpCommand::DataTransThreadProc(void* pParam)
{
    CQZUdpCommand* pThis = static_cast<CQZUdpCommand*>(pParam);
    pThis->m_dwDataThreadId.store(QMT_Thread_GetSelfId());
    while (!pThis->m_bStopDataTrans.load()) {
        if (pThis->PushRecvData() < 0) {
            // StoreRecvData posts even for a session that is already queued, so a wake-up may find
            // the queue empty. That costs one idle pass and nothing else.
            if (QMT_SemTimedWait(&pThis->m_hDataSem, QZUDP_DATA_WAIT_MS) == 0) pThis->PushRecvData();
        }
    }
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::DataTransThread, Exit", pThis->GetMemberIndex());
    pThis->m_dwDataThreadId.store(0);
    return 0;
}

// ---- received-data queue ----

int CQZUdpCommand::StoreRecvData(int32_t iHandle)
{
    // The handle indexes m_pbyQueued directly, so it must be within 0 and QZUDP_MAX_HANDLES - 1.
    if (iHandle < 0 || iHandle >= QZUDP_MAX_HANDLES) return -1;
    {
        CGuard guard(&m_csLock);
        if (!guard.IsLocked()) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::StoreRecvData, Lock Failed, iQZUDPHandle[%d]", QZCMD_IDX,
                            iHandle);
            return -1;
        }
        // One entry per session: its delivery reads every completed message.
        if (m_pbyQueued[iHandle] == 0) {
            if (m_dwRecvCount >= (DWORD)m_iLinkTableSize) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdpCommand::StoreRecvData, Invalid m_iRecvDataCount[%u], iQZUDPHandle[%d]",
                                QZCMD_IDX, m_dwRecvCount, iHandle);
                return -1;
            }
            // The ring's tail follows from head and count. With 4 places, head 3 and 2 entries
            // waiting, the new one goes to (3 + 2) % 4 = 1.
            m_piRecvQueue[(m_dwRecvHead + m_dwRecvCount) % (DWORD)m_iLinkTableSize] = iHandle;
            m_dwRecvCount++;
            m_pbyQueued[iHandle] = 1;
        }
    }
    // Posted after the lock is released, so the data thread does not wake up just to wait for
    // m_csLock.
    QMT_SemPost(&m_hDataSem);
    return 0;
}

// Takes the oldest waiting handle, or -1 when nothing waits or the lock fails. It says nothing
// about the session, which may have ended since it was queued; the caller checks that.
int32_t CQZUdpCommand::GetRecvDataSessionId()
{
    CGuard guard(&m_csLock);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::GetRecvDataSessionId, Lock Failed", QZCMD_IDX);
        return -1;
    }
    if (m_dwRecvCount == 0) return -1;
    const int32_t iHandle = m_piRecvQueue[m_dwRecvHead];
    m_dwRecvHead = (m_dwRecvHead + 1) % (DWORD)m_iLinkTableSize;
    m_dwRecvCount--;
    // Cleared before the delivery begins. A message completed while the data thread is still
    // delivering can then queue the session again instead of being left behind.
    m_pbyQueued[iHandle] = 0;
    return iHandle;
}

int CQZUdpCommand::PushRecvData()
{
    // Serves one queued session. -1 means that no handle was taken; a session that has vanished
    // still gives 0, so the data thread goes on to the next entry without waiting.
    const int32_t iHandle = GetRecvDataSessionId();
    if (iHandle < 0) return -1;
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr) return 0;
    CRWGuard guard(iHandle);
    if (!guard.IsLocked()) return 0;
    CQZUdp* pSession = pMgr->GetAs<CQZUdp>(iHandle);
    // By now the handle may stand for a session of another owner, whose messages must not reach
    // this owner's callback.
    if (pSession == nullptr || pSession->GetFatherLink() != QZCMD_IDX) return 0;
    // m_pbyDelivery needs no lock because only the data thread uses it.
    pSession->NotifyRecvData(m_pbyDelivery, QZUDP_DELIVERY_BYTES, &DeliverRecord, this);
    // A peer's FIN ends the session once what came before it is delivered.
    if (pSession->IsPeerFin()) pSession->MarkClosed();
    return 0;
}

// ---- datagrams ----

void CQZUdpCommand::AnswerInvalid(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom, int32_t iHandle)
{
    // The answer is built from the head of the rejected packet. When WriteInvalidFor yields
    // nothing, nothing is sent, and a failed or short send is only logged.
    BYTE byAnswer[QZUDP_CTRL_HEAD_LEN];
    if (QZUdpPacket::WriteInvalidFor(pData, dwLen, byAnswer) == 0) return;
    if (m_oQZSocket.SendData(byAnswer, sizeof(byAnswer), pFrom) < (int32_t)sizeof(byAnswer)) {
        QZUDP_ADDR struAddr;
        AddrToQZ(pFrom, &struAddr);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::ProccessRUDPData, SendData Failed, iQZUDPHandle[%d], Addr[%s:%u]",
                        QZCMD_IDX, iHandle, struAddr.szIP, (unsigned)struAddr.wPort);
    }
}

// Checks a packet, finds its session and lets the session process it. It runs on the receive
// thread, or on the caller of RecvFrom while no receive thread exists; the two never read the
// socket at once by design of the check in RecvFromNoQZ.
void CQZUdpCommand::ProccessRUDPData(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom)
{
    QZUDP_ADDR struAddr;
    AddrToQZ(pFrom, &struAddr);
    QZUDP_HEAD_VIEW struHead;
    if (pData == nullptr || !QZUdpPacket::ReadHead(pData, dwLen, &struHead)) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdpCommand::ProccessRUDPData, dwDataLen[%u] < [%d], pData[0x%lX], Addr[%s:%u]",
                           QZCMD_IDX, dwLen, QZUDP_CTRL_HEAD_LEN, (unsigned long)(uintptr_t)pData, struAddr.szIP,
                           (unsigned)struAddr.wPort);
        return;
    }
    // INIT is handled before the session id is used as a handle, since the connection it asks for
    // has no session at this end yet.
    if (struHead.byPacketType == QZUDP_INIT_PACKET) {
        ProcessInit(pData, pFrom, &struAddr);
        return;
    }
    if (struHead.byPacketType > QZUDP_PACKET_TYPE_MAX) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::ProccessRUDPData, Invalid byPacketType[%d], dwDataLen[%u], Addr[%s:%u]",
                        QZCMD_IDX, (int)struHead.byPacketType, dwLen, struAddr.szIP, (unsigned)struAddr.wPort);
        return;
    }
    // In the other packet types the id is this end's own handle. It comes from an unsigned 16-bit
    // field, so only the upper bound needs a test.
    const int32_t iHandle = struHead.wSessionId;
    if (iHandle >= QZUDP_MAX_HANDLES) {
        LogModule_PrintTag(
            LOG_TAG_RUDP,
            "[%d]CQZUdpCommand::ProccessRUDPData, Invalid iQZUDPHandle[%d], dwDataLen[%u], byPacketType[%d], "
            "Addr[%s:%u]",
            QZCMD_IDX, iHandle, dwLen, (int)struHead.byPacketType, struAddr.szIP, (unsigned)struAddr.wPort);
        return;
    }
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    // Stays TRUE for an empty handle, and equally for a session of another owner or another peer.
    // The sender gets the same answer in each case.
    BOOL bNoSession = TRUE;
    BOOL bPeerFin = FALSE;
    if (pMgr != nullptr) {
        CRWGuard guard(iHandle);
        CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
        // A session takes packets only from its own peer, and only through its owner.
        if (pSession != nullptr && pSession->GetFatherLink() == QZCMD_IDX && pSession->CheckPeer(pFrom)) {
            bNoSession = FALSE;
            // The longer head carries the connection code at offset 20. The shorter one has no
            // code, so such packets are matched by owner and peer address only.
            if (struHead.byPacketType == QZUDP_DATA_PACKET && struHead.byHeadLength > QZUDP_DATA_HEAD_V1) {
                const DWORD dwCode = dwLen >= QZUDP_DATA_HEAD_V2 ? GetU32(pData + 20) : 0;
                // The length is tested first, so a datagram that announces the long head but is
                // cut short is refused without reading beyond its end.
                if (dwLen < QZUDP_DATA_HEAD_V2 || !pSession->CheckSameRemote(dwCode)) {
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "[%d]CQZUdpCommand::ProccessRUDPData, CheckSameRemote Failed, dwRecognizeCode[%u], "
                                    "iQZUDPHandle[%d], Addr[%s:%u]",
                                    QZCMD_IDX, dwCode, iHandle, struAddr.szIP, (unsigned)struAddr.wPort);
                    AnswerInvalid(pData, dwLen, pFrom, iHandle);
                    return;
                }
            }
            // A closing session still hears the answer to its FIN.
            if (pSession->IsFin() && struHead.byPacketType != QZUDP_FIN_RET_PACKET) {
                LogModule_PrintTag(LOG_TAG_RUDP,
                                   "[%d]CQZUdpCommand::ProccessRUDPData, m_bFin is TRUE, dwDataLen[%u], Addr[%s:%u]",
                                   QZCMD_IDX, dwLen, struAddr.szIP, (unsigned)struAddr.wPort);
                return;
            }
            // The state before the packet is kept to spot the change. A peer may repeat its FIN,
            // and only the first one may queue the session or mark it closed.
            const BOOL bHadPeerFin = pSession->IsPeerFin();
            BOOL bNotify = FALSE;
            int32_t iCount = 0;
            if (pSession->ManageRecvData(pData, dwLen, &bNotify, &iCount) != 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdpCommand::ProccessRUDPData, ManageRecvData Failed, iQZUDPHandle[%d], "
                                "dwDataLen[%u], iDataNum[%d], Addr[%s:%u]",
                                QZCMD_IDX, iHandle, dwLen, iCount, struAddr.szIP, (unsigned)struAddr.wPort);
            }
            bPeerFin = !bHadPeerFin && pSession->IsPeerFin();
            if (bNotify || bPeerFin) {
                // With a callback the data thread delivers, and it closes the session after the
                // last message. Without one, the user may be waiting in RecvFrom and has to be
                // woken here.
                if (m_bHasCallback.load()) {
                    StoreRecvData(iHandle);
                } else {
                    pSession->SignalCond();
                    // No data thread handles this session, so the end is marked at once; the
                    // keep-alive walk acts on it later.
                    if (bPeerFin) pSession->MarkClosed();
                }
            }
        } else if (pSession == nullptr) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdpCommand::ProccessRUDPData, poQZUdp is NULL, iQZUDPHandle[%d], dwDataLen[%u], "
                               "byPacketType[%d], Addr[%s:%u]",
                               QZCMD_IDX, iHandle, dwLen, (int)struHead.byPacketType, struAddr.szIP,
                               (unsigned)struAddr.wPort);
        }
    }
    // Sent after the session guard is released. Only DATA is answered; other packets for an
    // unknown session are dropped in silence.
    if (bNoSession && struHead.byPacketType == QZUDP_DATA_PACKET) AnswerInvalid(pData, dwLen, pFrom, iHandle);
}

void CQZUdpCommand::ProcessInit(const BYTE* pData, const QMT_ADDR_T* pFrom, const QZUDP_ADDR* pAddr)
{
    // Only a listening owner accepts connections.
    if (m_enumMode != ENUM_QZUDP_MODE_SERVER || m_pbyInitHistory == nullptr) return;
    // No length is checked in this method: it relies on ReadHead having accepted the packet in
    // ProccessRUDPData.
    const DWORD dwCode = GetU32(pData + 8);
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr) return;
    // The same connection asking again (its INIT_ACK was lost): answered again,
    // before flood control and the duplicate filter could drop the retry.
    DWORD dwSameIP = 0;
    const int32_t iExisting = FindQZUdpId(pAddr, &dwSameIP);
    if (iExisting >= 0) {
        CRWGuard guard(iExisting);
        CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iExisting) : nullptr;
        // Same address and same code mean the same connection. A different code from that address
        // is a new connection and goes on to CreateQZObj, which replaces the old session.
        if (pSession != nullptr && pSession->GetRecognizeCode() == dwCode && pSession->CheckPeer(pFrom)) {
            pSession->SendInitAckData();
            return;
        }
    }
    const DWORD dwNow = QZUdp_NowMs();
    // The first QZUDP_INIT_FLOOD_COUNT requests pass and are counted. After that, requests are
    // dropped until QZUDP_INIT_FLOOD_MS have gone by since the first counted one.
    if (m_dwInitCount < QZUDP_INIT_FLOOD_COUNT) {
        if (m_dwInitCount == 0) m_dwWindowStart = dwNow;
        m_dwInitCount++;
    } else {
        if (dwNow - m_dwWindowStart < QZUDP_INIT_FLOOD_MS) return;
        // The request that ends the pause passes uncounted. The next one finds 0 and sets the
        // window start afresh.
        m_dwInitCount = 0;
        m_dwWindowStart = dwNow;
    }
    // The whole control head is compared with the most recent ones, so an exact repeat is dropped,
    // while a request with a new connection code differs and passes.
    for (DWORD i = 0; i < QZUDP_INIT_HISTORY; i++) {
        if (memcmp(m_pbyInitHistory + i * QZUDP_CTRL_HEAD_LEN, pData, QZUDP_CTRL_HEAD_LEN) == 0) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdpCommand::SynFloodContrl, iIndex[%u], pSynData[0x%lX], dwLength[%d]",
                               QZCMD_IDX, i, (unsigned long)(uintptr_t)pData, QZUDP_CTRL_HEAD_LEN);
            return;
        }
    }
    // The history is a ring: when the index returns to 0, the oldest head is overwritten.
    memcpy(m_pbyInitHistory + m_dwHistoryIndex * QZUDP_CTRL_HEAD_LEN, pData, QZUDP_CTRL_HEAD_LEN);
    m_dwHistoryIndex = (m_dwHistoryIndex + 1) % QZUDP_INIT_HISTORY;
    // The version sits in the top two bits of byte 5, so 0x80 gives 2. This and the next two
    // members are the input of CreateQZObj, which copies them into the session.
    m_byRemoteVersion = (BYTE)(pData[5] >> 6);
    m_wRemoteSessionId = GetU16(pData + 6);
    m_dwRecognizeCode = dwCode;
    LogModule_PrintTag(LOG_TAG_RUDP,
                       "[%d]CQZUdpCommand::ProccessRUDPData, QZUDP_S_INIT_PACKET, m_wRemoteSessionId[%d], "
                       "m_dwRecognizeCode[%u], m_byRemoteVersion[%d], Addr[%s:%u]",
                       QZCMD_IDX, (int)m_wRemoteSessionId, m_dwRecognizeCode, (int)m_byRemoteVersion, pAddr->szIP,
                       (unsigned)pAddr->wPort);
    const int32_t iHandle = CreateQZObj(pAddr);
    if (iHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::ManageInitPacket, CreateQZObj Failed, Addr[%s:%u]",
                        QZCMD_IDX, pAddr->szIP, (unsigned)pAddr->wPort);
        return;
    }
    // CreateQZObj has released its guard, so the session is locked and looked up again before use.
    CRWGuard guard(iHandle);
    CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::ManageInitPacket, Invalid iSessionId[%d], Addr[%s:%u]",
                        QZCMD_IDX, iHandle, pAddr->szIP, (unsigned)pAddr->wPort);
        return;
    }
    // Sent last: when the peer hears the answer and begins to send, the session is configured, in
    // the table and served by a send thread.
    pSession->SendInitAckData();
}

// Returns the session with exactly this address and port, or -1. With pdwSameIP it also adds up
// the sessions of the same IP on any port; the caller must set the counter to 0 before.
int32_t CQZUdpCommand::FindQZUdpId(const QZUDP_ADDR* pAddr, DWORD* pdwSameIP)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr || m_paiQZUDPHandle == nullptr) return -1;
    int32_t iFound = -1;
    DWORD dwSeen = 0;
    for (int32_t i = 0; i < m_iLinkTableSize && dwSeen < m_dwLinkCount.load(); i++) {
        const int32_t iHandle = SessionAt(i);
        if (iHandle < 0) continue;
        dwSeen++;
        CRWGuard guard(iHandle);
        CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
        if (pSession == nullptr) continue;
        if (pdwSameIP != nullptr && pSession->SameIP(pAddr->szIP)) (*pdwSameIP)++;
        if (iFound < 0 && pSession->CheckAddr(pAddr)) {
            iFound = iHandle;
            // Without a counter the first match is enough. With one the walk goes on, since
            // sessions of the same IP may follow.
            if (pdwSameIP == nullptr) break;
        }
    }
    if (iFound < 0) {
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::FindQZUdpId, Failed, Addr[%s:%u]", QZCMD_IDX, pAddr->szIP,
                           (unsigned)pAddr->wPort);
    }
    return iFound;
}

// Makes the session for a peer, for both sides: ProcessInit calls it when listening and
// ConnectRemote when connecting. Version, remote id and code are read from members the caller has
// just set. Returns the handle, or -1 with the new session destroyed again.
int32_t CQZUdpCommand::CreateQZObj(const QZUDP_ADDR* pAddr)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr || m_paiQZUDPHandle == nullptr) return -1;
    DWORD dwSameIP = 0;
    const int32_t iOld = FindQZUdpId(pAddr, &dwSameIP);
    if (iOld >= 0) {
        BOOL bSame = FALSE;
        {
            CRWGuard guard(iOld);
            CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iOld) : nullptr;
            // An existing session with the same code is reused. Another code from the same address
            // and port means the peer began a new connection, and the old session has to make way.
            bSame = pSession != nullptr && pSession->CheckSameRemote(m_dwRecognizeCode);
            if (!bSame && pSession != nullptr && m_bHasCallback.load()) {
                QZUDP_RECV_DATA struRecord;
                // The record is filled from the old session, so it must be done before CloseQZObj
                // destroys it.
                pSession->FillCloseRecord(&struRecord);
                CallUser(&struRecord);
            }
        }
        if (bSame) {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdpCommand::CreateQZObj, CheckSameRemote SUCC, iQZUDPHandle[%d], Addr[%s:%u]",
                               QZCMD_IDX, iOld, pAddr->szIP, (unsigned)pAddr->wPort);
            return iOld;
        }
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdpCommand::CreateQZObj, CheckSameRemote Failed, CloseQZObj, iQZUDPHandle[%d], Addr[%s:%u]",
            QZCMD_IDX, iOld, pAddr->szIP, (unsigned)pAddr->wPort);
        CloseQZObj(iOld, FALSE);
        // The count was taken while the old session still existed. If 5 were found including it, 4
        // are left to compare with the limit.
        dwSameIP = dwSameIP > 0 ? dwSameIP - 1 : 0;
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdpCommand::CreateQZObj, CloseQZObj Finish, iQZUDPHandle[%d], Addr[%s:%u]",
                           QZCMD_IDX, iOld, pAddr->szIP, (unsigned)pAddr->wPort);
    }
    // The new session is not in the count, so a peer IP that already has the full number is
    // refused.
    if (dwSameIP >= QZUDP_MAX_SESSIONS_PER_IP) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::CreateQZObj, Too Many Sessions, dwSameIP[%u], Addr[%s:%u]",
                        QZCMD_IDX, dwSameIP, pAddr->szIP, (unsigned)pAddr->wPort);
        return -1;
    }
    // For a connecting owner this is where the receive thread begins, ahead of the first INIT, so
    // that the answer finds a reader.
    if (!StartRecvThread(QZUDP_THREAD_STACK)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::CreateQZObj, QMT_Thread_Create Failed, syserror[%d]",
                        QZCMD_IDX, (int)QMT_GetSysLastError());
        return -1;
    }
    QZUDP_CREATE_COND_INTER struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.struCond.iAf = (DWORD)m_iAf;
    struCond.struCond.enumType = ENUM_QZUDP_TYPE_RUDP;
    struCond.struCond.enumMode = m_enumMode;
    struCond.bFatherLink = 0;
    const int32_t iHandle = pMgr->Create(&struCond);
    if (iHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::CreateQZObj, Create Failed", QZCMD_IDX);
        return -1;
    }
    // Configured before it enters the table, where the owner's threads find it.
    {
        CRWGuard guard(iHandle);
        CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
        if (pSession != nullptr) {
            pSession->SetRemoteVersion(m_byRemoteVersion);
            pSession->SetRemoteId(m_wRemoteSessionId);
            pSession->SetRecognizeCode(m_dwRecognizeCode);
            pSession->SetFatherLink(QZCMD_IDX);
            pSession->SetSocket(m_oQZSocket.GetSocket());
            pSession->SetRemoteSockAddr(pAddr);
            pSession->SetLocalPort(m_oQZSocket.GetLocalPort());
            pSession->SetWorkMode(m_enumMode);
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdpCommand::CreateQZObj, iQZUDPHandle[%d], m_wRemoteSessionId[%d], "
                               "m_dwRecognizeCode[%u], Addr[%s:%u]",
                               QZCMD_IDX, iHandle, (int)m_wRemoteSessionId, m_dwRecognizeCode, pAddr->szIP,
                               (unsigned)pAddr->wPort);
        }
    }
    int32_t iIndex = -1;
    {
        // The lock keeps two insertions from picking the same free entry. The lowest free one is
        // taken, so a client's session always lands in entry 0.
        CGuard guard(&m_csLinkLock);
        if (!guard.IsLocked()) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::CreateQZObj, Lock Failed, Destroy iQZUDPHandle[%d]",
                            QZCMD_IDX, iHandle);
        } else {
            for (int32_t i = 0; i < m_iLinkTableSize; i++) {
                if (m_paiQZUDPHandle[i].load() < 0) {
                    m_paiQZUDPHandle[i].store(iHandle);
                    m_dwLinkCount.fetch_add(1);
                    iIndex = i;
                    break;
                }
            }
            if (iIndex < 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdpCommand::CreateQZObj, m_aiQZUDPHandle is Full, iIndex[%d], Destroy "
                                "iQZUDPHandle[%d]",
                                QZCMD_IDX, m_iLinkTableSize, iHandle);
            }
        }
    }
    // Reached when the table was full or could not be locked. The session is in no table, so
    // destroying it is all there is to undo.
    if (iIndex < 0) {
        pMgr->Destroy(iHandle);
        return -1;
    }
    // Called after the insertion because the entry's position decides which send thread has to
    // serve it.
    if (CreateSendThread((DWORD)iIndex) != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdpCommand::CreateQZObj, CreateSendThread Failed, syserror[%d], Destroy, iQZUDPHandle[%d]",
            QZCMD_IDX, (int)QMT_GetSysLastError(), iHandle);
        // Out of the table before it is destroyed, so no walking thread picks the handle up in
        // between.
        RemoveFromTable(iHandle);
        pMgr->Destroy(iHandle);
        return -1;
    }
    return iHandle;
}

// The compare-and-swap clears an entry only while it still holds this handle, and the count drops
// only for an entry really cleared, so table and count stay in step.
void CQZUdpCommand::RemoveFromTable(int32_t iHandle)
{
    if (m_paiQZUDPHandle == nullptr) return;
    CGuard guard(&m_csLinkLock);
    for (int32_t i = 0; i < m_iLinkTableSize; i++) {
        int32_t iExpected = iHandle;
        if (m_paiQZUDPHandle[i].compare_exchange_strong(iExpected, -1)) m_dwLinkCount.fetch_sub(1);
    }
}

// Ends a session: out of the table, then the receive thread if wanted, then destroyed.
// bCloseThread is TRUE for a client, whose receive thread serves that one session; replacing a
// session or timing it out keeps the thread. Callers release their CRWGuard on the handle before
// they call.
void CQZUdpCommand::CloseQZObj(int32_t iHandle, BOOL bCloseThread)
{
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::CloseQZObj, iQZUDPHandle[%d], bCloseThread[%d]", QZCMD_IDX,
                       iHandle, bCloseThread);
    RemoveFromTable(iHandle);
    if (bCloseThread) StopRecvThread();
    if (iHandle >= 0) {
        if (CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr()) pMgr->Destroy(iHandle);
    }
}

// Only forgets the handle; unlike CloseQZObj it does not destroy the session. The lock flag and
// the table are tested first because neither exists before Start or after Stop.
void CQZUdpCommand::DeleteHandle(int32_t iHandle)
{
    if (!m_bCreatedLinkLock || m_paiQZUDPHandle == nullptr) return;
    BOOL bDel = FALSE;
    {
        CGuard guard(&m_csLinkLock);
        if (!guard.IsLocked()) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::DeleteHandle, Lock m_csLinkLock Failed", QZCMD_IDX);
            return;
        }
        for (int32_t i = 0; i < m_iLinkTableSize; i++) {
            int32_t iExpected = iHandle;
            if (m_paiQZUDPHandle[i].compare_exchange_strong(iExpected, -1)) {
                m_dwLinkCount.fetch_sub(1);
                bDel = TRUE;
                break;
            }
        }
    }
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::DeleteHandle, iQZUDPHandle[%d], bDelSucc[%d]", QZCMD_IDX,
                       iHandle, bDel);
}

BOOL CQZUdpCommand::SetDeleteHandle(DWORD dwChild)
{
    // The user closed one of this owner's sessions: it goes at the next walk, without
    // a close record (the user knows).
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr) return FALSE;
    CQZUdp* pSession = pMgr->GetAs<CQZUdp>((int32_t)dwChild);  // the caller holds the child's read lock
    if (pSession == nullptr || pSession->GetFatherLink() != QZCMD_IDX) return FALSE;
    // Only a flag, since the session cannot be destroyed while the caller still holds its lock.
    // CheckDoKeepLive removes it on the receive thread.
    pSession->SetUserClosed();
    return TRUE;
}

// Meant for the connecting owner, where -1 means that there is no connection. When listening,
// entry 0 can be free while later entries are in use.
int32_t CQZUdpCommand::GetFirstSession() const
{
    if (m_paiQZUDPHandle == nullptr || m_iLinkTableSize < 1) return -1;
    return SessionAt(0);
}

// Walks the sessions on the receive thread, lets each check its timers, reports those that ended
// and removes them. Decisions are made under the session's guard, and the removal follows after it
// is released.
void CQZUdpCommand::CheckDoKeepLive()
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr || m_paiQZUDPHandle == nullptr) return;
    const DWORD dwNow = QZUdp_NowMs();
    DWORD dwSeen = 0;
    for (int32_t i = 0; i < m_iLinkTableSize && dwSeen < m_dwLinkCount.load(); i++) {
        const int32_t iHandle = SessionAt(i);
        if (iHandle < 0) continue;
        dwSeen++;
        BOOL bDestroy = FALSE;
        {
            CRWGuard guard(iHandle);
            CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
            if (pSession == nullptr) continue;
            if (pSession->IsUserClosed()) {
                bDestroy = TRUE;
            } else {
                pSession->CheckDoKeepLive(dwNow);
                if (pSession->IsKeepLiveTimeOut()) {
                    // TakeStopReport gives TRUE once per session. A client's session stays in the
                    // table after a time-out and is met on later walks, which must not report the
                    // close again.
                    if (pSession->TakeStopReport() && m_bHasCallback.load()) {
                        QZUDP_RECV_DATA struRecord;
                        pSession->FillCloseRecord(&struRecord);
                        CallUser(&struRecord);
                    }
                    // A connecting owner keeps its ended session until CloseConnect or Stop, so
                    // entry 0 still refers to it.
                    bDestroy = m_enumMode == ENUM_QZUDP_MODE_SERVER;
                }
            }
        }
        if (bDestroy) {
            LogModule_PrintTag(
                LOG_TAG_RUDP,
                "[%d]CQZUdpCommand::CheckDoKeepLive, Timeout, Destroy iQZUDPHandle[%d], dwLinkCount[%u], "
                "iIndex[%d]",
                QZCMD_IDX, iHandle, m_dwLinkCount.load(), i);
            CloseQZObj(iHandle, FALSE);
        }
    }
}

// ---- user operations ----

BOOL CQZUdpCommand::Listen(void* pUser, QZUDP_RECV_CALLBACK fnRecv)
{
    // Turns the owner into a listener. It needs a callback and an owner on which neither thread is
    // running; the handles are read under the lock because other calls change them.
    BOOL bRecvThread = FALSE;
    BOOL bDataThread = FALSE;
    {
        CGuard guard(&m_csThreadLock);
        bRecvThread = m_hThread != QMT_INVALID_THREAD;
        bDataThread = m_hDataTransThread != QMT_INVALID_THREAD;
    }
    if (bRecvThread || fnRecv == nullptr || bDataThread) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CQZUdpCommand::Listen, Invalid Param, m_hThread[%d], fnRecvCB[0x%lX], m_hDataTransThread[%d]",
            QZCMD_IDX, bRecvThread, (unsigned long)(uintptr_t)fnRecv, bDataThread);
        return FALSE;
    }
    {
        // The callback is in place before the receive thread starts, so the very first datagram
        // can be delivered.
        CGuard guard(&m_csCallbackLock);
        m_pUser = pUser;
        m_fnRecvCB = fnRecv;
        m_bHasCallback.store(TRUE);
    }
    if (!StartRecvThread(QZUDP_LISTEN_STACK)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::Listen, QMT_Thread_Create QZUDP_Recv_Data_Proc Failed, syserror[%d]",
                        QZCMD_IDX, (int)QMT_GetSysLastError());
        CGuard guard(&m_csCallbackLock);
        m_bStopRecv.store(TRUE);
        m_bHasCallback.store(FALSE);
        m_fnRecvCB = nullptr;
        m_pUser = nullptr;
        return FALSE;
    }
    if (!StartDataThread(QZUDP_LISTEN_STACK)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::Listen, QMT_Thread_Create DataTransThread Failed, syserror[%d]", QZCMD_IDX,
                        (int)QMT_GetSysLastError());
        // The receive thread is stopped before the callback lock is taken. It may be waiting for
        // that lock in CallUser, and joining it while holding the lock would never end.
        StopRecvThread();
        CGuard guard(&m_csCallbackLock);
        m_bHasCallback.store(FALSE);
        m_fnRecvCB = nullptr;
        m_pUser = nullptr;
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::Listen, SUCC, m_wPort[%u]", QZCMD_IDX,
                       m_oQZSocket.GetLocalPort());
    return TRUE;
}

BOOL CQZUdpCommand::SetRecvFun(QZUDP_RECV_CALLBACK fnRecv, void* pUser)
{
    {
        // Taken only between callbacks: a running one finishes under the old function.
        CGuard guard(&m_csCallbackLock);
        m_fnRecvCB = fnRecv;
        m_pUser = pUser;
        m_bHasCallback.store(fnRecv != nullptr ? TRUE : FALSE);
    }
    // Messages need the data thread, which starts with the first callback. After a null function
    // it keeps running, but new messages then wake a waiting RecvFrom instead of being queued.
    if (fnRecv != nullptr) return StartDataThread(QZUDP_THREAD_STACK);
    return TRUE;
}

// Creates the session with a fresh code and then runs the handshake. If that fails, session and
// receive thread are removed again, so the caller may try once more.
BOOL CQZUdpCommand::ConnectRemote(const QZUDP_ADDR* pAddr, DWORD nTimeOut)
{
    if (pAddr == nullptr) return FALSE;
    if (GetFirstSession() >= 0) {
        // A connecting owner serves the one session of entry 0.
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CQZUdpCommand::ConnectRemote, Already Connected, SessionHandle[%d]",
                           QZCMD_IDX, GetFirstSession());
    }
    // The code of the new connection: random, never 0.
    DWORD dwCode = 0;
    while (dwCode == 0) dwCode = QMT_Rand();
    // Set before CreateQZObj, which copies the code into the session. The peer's version and id
    // are not known yet and are reset, so values of an earlier connection do not carry over.
    m_dwRecognizeCode = dwCode;
    m_byRemoteVersion = 0;
    m_wRemoteSessionId = QZUDP_SESSION_NONE;
    if (CreateQZObj(pAddr) < 0) {
        LogModule_Print(LOG_LEVEL_INF, "[%d]CQZUdpCommand::ConnectRemote, CreateQZObj Failed", QZCMD_IDX);
        return FALSE;
    }
    if (!ConnectRemote(nTimeOut)) {
        // The inner ConnectRemote has returned and released its guard, so the session can be
        // destroyed here.
        CloseQZObj(GetFirstSession(), TRUE);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::ConnectRemote, ConnectRemote Failed, nTimeOut[%u]",
                        QZCMD_IDX, nTimeOut);
        return FALSE;
    }
    return TRUE;
}

// Sends INIT again and again until an answer, a refusal, the time limit or a stop. The limit is
// tested after sending, so at least one INIT goes out even with nTimeOut 0.
BOOL CQZUdpCommand::ConnectRemote(DWORD nTimeOut)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    const int32_t iHandle = GetFirstSession();
    LogModule_Print(LOG_LEVEL_INF, "[%d]CQZUdpCommand::ConnectRemote, m_dwRecognizeCode[%u], nTimeOut[%u]", QZCMD_IDX,
                    m_dwRecognizeCode, nTimeOut);
    if (pMgr == nullptr || iHandle < 0) return FALSE;
    // Held for the whole handshake. The receive thread locks the same handle to process the
    // answer, so this has to be a lock that both can hold at once.
    CRWGuard guard(iHandle);
    CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::ConnectRemote, GetMember Failed, m_aiQZUDPHandle[0][%d]",
                        QZCMD_IDX, iHandle);
        return FALSE;
    }
    // Normally set already while the session was made (before the receive thread could
    // see an answer); written again only when it differs.
    if (pSession->GetRecognizeCode() != m_dwRecognizeCode) pSession->SetRecognizeCode(m_dwRecognizeCode);
    const DWORD dwBase = (DWORD)QMT_GetClockMs();
    for (;;) {
        if (m_bStop.load()) return FALSE;
        pSession->SendInitData();
        const DWORD dwNow = (DWORD)QMT_GetClockMs();
        // The signed difference survives a clock wrap, but nTimeOut must stay below 0x80000000; a
        // larger value turns negative and ends the attempt after the first INIT.
        if ((int32_t)(dwNow - dwBase) >= (int32_t)nTimeOut) {
            LogModule_PrintTag(
                LOG_TAG_RUDP,
                "[%d]CQZUdpCommand::ConnectRemote, Timeout, iTimeCount[%u], iTimeCountBase[%u], nTimeOut[%u]",
                QZCMD_IDX, dwNow, dwBase, nTimeOut);
            return FALSE;
        }
        // Waits up to 300 ms, less when the session is signalled. With nTimeOut 1000 and no
        // answer, INITs go out at about 0, 300, 600, 900 and 1200 ms, and the last check ends the
        // attempt, so the call can run over by most of one wait.
        pSession->CondTimeWait(300);
        if (pSession->InitAckRefused()) return FALSE;
        if (pSession->HaveRecvInitAck()) {
            LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::ConnectRemote, HaveRecvInitAck SUCC", QZCMD_IDX);
            return TRUE;
        }
    }
}

// A connected client sends through its session. A client without a session, and a listening owner
// in any case, sends one plain datagram to pPeer, for which nTimeOut has no effect.
int32_t CQZUdpCommand::SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pPeer, DWORD nTimeOut)
{
    if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
        const int32_t iHandle = GetFirstSession();
        if (iHandle >= 0) {
            CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
            CRWGuard guard(iHandle);
            CQZUdp* pSession = (pMgr != nullptr && guard.IsLocked()) ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
            if (pSession == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdpCommand::SendTo, GetMember Failed, iQZUDPHandle[%d], iBufLen[%u]", QZCMD_IDX,
                                iHandle, dwLen);
                return -1;
            }
            const int32_t iRet = pSession->SendTo(pData, dwLen, pPeer, nTimeOut);
            if (iRet < 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CQZUdpCommand::SendTo, SendTo Failed, iQZUDPHandle[%d], iBufLen[%u], Addr[%s:%u]",
                                QZCMD_IDX, iHandle, dwLen, pSession->GetPeerIP(), (unsigned)pSession->GetPeerPort());
            }
            return iRet;
        }
    }
    const int32_t iSize = DirectSendTo(pData, dwLen, pPeer);
    // 0 counts as a failure here as well, since DirectSendTo returns it for a null address.
    if (iSize < 1) {
        LogModule_Print(
            LOG_LEVEL_ERR, "[%d]CQZUdpCommand::SendTo, %s DirectSendTo Failed, iBufLen[%u], nTimeOut[%u], iSize[%d]",
            QZCMD_IDX, m_enumMode == ENUM_QZUDP_MODE_CLIENT ? "[0]" : "ENUM_QZUDP_MODE_SERVER", dwLen, nTimeOut, iSize);
    }
    return iSize;
}

// Sends the bytes as they are, with no RUDP head. Returns 0 for a null address, -1 for one that
// cannot be converted, and otherwise what the socket reports.
int32_t CQZUdpCommand::DirectSendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr)
{
    if (pAddr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::DirectSendTo, NULL == pstSockAddr, iBufLen[%u]", QZCMD_IDX,
                        dwLen);
        return 0;
    }
    if (!m_bFirstDirectSend) {
        m_bFirstDirectSend = TRUE;
        LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::DirectSendTo, First Send, iBufLen[%u]", QZCMD_IDX, dwLen);
    }
    QMT_ADDR_T struAddr;
    if (MakeQZAddr(pAddr, &struAddr) != 0) return -1;
    const int32_t iSize = m_oQZSocket.SendData(pData, (int32_t)dwLen, &struAddr);
    if (iSize < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CQZUdpCommand::DirectSendTo, SendData Failed, iBufLen[%u], iSize[%d], Addr[%s:%u]",
                        QZCMD_IDX, dwLen, iSize, pAddr->szIP, (unsigned)pAddr->wPort);
    }
    return iSize;
}

// With a session the caller gets its completed messages; without one, whatever plain datagram
// arrives on the socket.
int32_t CQZUdpCommand::RecvFrom(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    if (GetFirstSession() >= 0) return RecvFromQZ(pBuffer, dwSize, pFrom, nTimeOut);
    return RecvFromNoQZ(pBuffer, dwSize, pFrom, nTimeOut);
}

int32_t CQZUdpCommand::RecvFromQZ(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    // Returns 0 for a missing address as for a missing session, which the caller cannot tell from
    // having received nothing.
    if (pFrom == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::RecvFromQZ, pQmtAddr == NULL", QZCMD_IDX);
        return 0;
    }
    const int32_t iHandle = GetFirstSession();
    if (iHandle < 0 || iHandle >= QZUDP_MAX_HANDLES) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::RecvFromQZ, Invalid iQZUDPHandle[%d]", QZCMD_IDX, iHandle);
        return 0;
    }
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    // Stays locked for the whole wait, so it can be held for as long as nTimeOut.
    CRWGuard guard(iHandle);
    CQZUdp* pSession = (pMgr != nullptr && guard.IsLocked()) ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
    if (pSession == nullptr) return 0;
    return pSession->RecvFromWithTimeOut(pBuffer, dwSize, pFrom, nTimeOut);
}

int32_t CQZUdpCommand::RecvFromNoQZ(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    if (pFrom == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CQZUdpCommand::RecvFromNoQZ, NULL == pQmtAddr", QZCMD_IDX);
        return 0;
    }
    {
        // The lock covers the check only and is released before the wait, so other calls are not
        // held up for nTimeOut.
        CGuard guard(&m_csThreadLock);
        if (m_hThread != QMT_INVALID_THREAD) {
            // The receive thread reads the socket; a second reader would steal its datagrams.
            LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::RecvFromNoQZ, Receive Thread Running", QZCMD_IDX);
            return 0;
        }
    }
    const int32_t iSize = m_oQZSocket.RecvData(pBuffer, dwSize, pFrom, nTimeOut);
    if (iSize > 0 && QZUdpPacket::IsRUDP(pBuffer, (DWORD)iSize)) {
        // Without a receive thread, protocol packets are processed on the caller's thread and
        // reported as 0 bytes. On a listening owner an INIT taken here creates a session, which
        // starts the receive thread; later calls then leave the socket to it.
        ProccessRUDPData(pBuffer, (DWORD)iSize, pFrom);
        return 0;
    }
    if (iSize > 0) {
        QZUDP_ADDR struAddr;
        AddrToQZ(pFrom, &struAddr);
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[%d]CQZUdpCommand::RecvFromNoQZ, CheckDataQZUdp Failed, iSize[%d], Addr[%s:%u]", QZCMD_IDX,
                           iSize, struAddr.szIP, (unsigned)struAddr.wPort);
    }
    return iSize;
}

// Lets each session in the table announce its end to its peer, under that session's guard. The
// sessions stay in the table; removing them is left to CloseConnect, the keep-alive walk or Stop.
// Returns 1 even when there was none.
int32_t CQZUdpCommand::SendFin()
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr == nullptr || m_paiQZUDPHandle == nullptr) return 1;
    DWORD dwSeen = 0;
    for (int32_t i = 0; i < m_iLinkTableSize && dwSeen < m_dwLinkCount.load(); i++) {
        const int32_t iHandle = SessionAt(i);
        if (iHandle < 0) continue;
        dwSeen++;
        CRWGuard guard(iHandle);
        CQZUdp* pSession = guard.IsLocked() ? pMgr->GetAs<CQZUdp>(iHandle) : nullptr;
        if (pSession == nullptr) continue;
        pSession->SendFin();
        if (m_enumMode == ENUM_QZUDP_MODE_CLIENT) {
            LogModule_PrintTag(LOG_TAG_RUDP, "[%d]CQZUdpCommand::SendFin, Client, SendFin, SessionHandle[0]=[%d]",
                               QZCMD_IDX, iHandle);
        } else {
            LogModule_PrintTag(LOG_TAG_RUDP,
                               "[%d]CQZUdpCommand::SendFin, Server, SendFin, SessionHandle[%d], iIndex[%d]", QZCMD_IDX,
                               iHandle, i);
        }
    }
    return 1;
}

// Drops the client's session and stops the receive thread with it. It sends no FIN of its own, so
// a caller that wants to tell the peer calls SendFin first.
void CQZUdpCommand::CloseConnect()
{
    const int32_t iHandle = GetFirstSession();
    if (iHandle >= 0) CloseQZObj(iHandle, TRUE);
}

}  // namespace Kavrin

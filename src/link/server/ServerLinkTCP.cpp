/*
 * Accepts TCP connections on one thread and serves each of them on a pool thread. ListenLoop gives
 * an accepted socket a slot and posts it as a work item; TCPLinkProc picks the item up, and
 * ServeConnection announces the connection to the owner and then leaves it to the owner or runs
 * ServeReceiveLoop. A slot carries two flags between threads: "used", cleared to ask a connection
 * to end, and "ended", set by the serving thread once it has finished. Start must prepare the
 * slots before the accept thread runs. A stop goes the other way: first the accept thread, then
 * the receive loops, then the mutex.
 */
#include "link/server/ServerLinkTCP.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkBase.h"
#include "link/secure/SecurePacket.h"
#include "link/server/ServerLinkMgr.h"

namespace Kavrin {

// m_bSlotMutex only records whether m_csSlot exists; the mutex itself is created by
// InitAcceptSlots. The slot arrays are missing from the initialiser list, so ResetAcceptSlots in
// the body gives them their first values.
CServerLinkTCP::CServerLinkTCP()
    : m_hListenThread(QMT_INVALID_THREAD),
      m_iCursor(0),
      m_bSlotMutex(0),
      m_dwSendMult(0),
      m_dwRecvMult(0),
      m_bStopAccept(0),
      m_bStop(0),
      m_bStopped(0),
      m_nWaitTime(0),
      m_bCheckHead(0),
      m_nTaskWait(0),
      m_nQueueLimit(SERVER_LINK_TCP_DEFAULT_QUEUE_LIMIT),
      m_bQueueWaiting(0),
      m_semQueue(nullptr),
      m_bQueueSem(FALSE),
      m_nTaskInFlight(0)
{
    memset(&m_csSlot, 0, sizeof(m_csSlot));
    // Without it the accept thread polls the queue as before.
    m_bQueueSem = QMT_SemCreate(&m_semQueue, 0) == 0 ? TRUE : FALSE;
    ResetAcceptSlots();
}

CServerLinkTCP::~CServerLinkTCP()
{
    // A link deleted without Stop (failed start, table teardown) still ends its
    // threads and waits for its connections before the memory goes.
    if (m_hListenThread.load() != QMT_INVALID_THREAD || m_nTaskInFlight.load() != 0) {
        StopAllAccept();
    }
    // The exchange makes the destruction happen once: after Stop the flag is already 0 and the
    // mutex is left alone here.
    if (m_bSlotMutex.exchange(0) != 0) QMT_MutexDestroy(&m_csSlot);
    if (m_bQueueSem) QMT_SemDestroy(&m_semQueue);
}

// Can run again for a restart: a mutex that still exists is kept, and one that Stop destroyed is
// created anew. The slots are reset without the lock, so no accept thread or receive loop may be
// running at this point.
BOOL CServerLinkTCP::InitAcceptSlots()
{
    if (m_bSlotMutex.load() == 0) {
        if (QMT_MutexCreate(&m_csSlot, 0) != 0) {
            return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CServerLinkTCP::Start, QMT_MutexCreate Failed, syserror[%d]",
                               Index(), (int)QMT_GetSysLastError());
        }
        m_bSlotMutex.store(1);
    }
    ResetAcceptSlots();
    qmt::qmt_lock_guard lock(&m_csSlot);
    m_iCursor = 0;
    return TRUE;
}

// Free takes both values, used 0 and ended 1, because AllocAcceptIndex tests the two together.
// With ended left at 0 a slot would never be handed out, and StopAllAccept would wait on it
// forever.
void CServerLinkTCP::ResetAcceptSlots()
{
    for (int32_t i = 0; i < SERVER_LINK_MAX_ACCEPT; i++) {
        m_dwSlotUsed[i].store(0);
        m_iSlotHandle[i].store(-1);
        m_dwSlotEnded[i].store(1);
    }
}

// ullStartParam carries the address of a SERVER_LINK_COND as an integer. The slots come first, so
// a call that fails on a null condition leaves a created mutex behind, which Stop or the
// destructor frees.
BOOL CServerLinkTCP::Start(uint64_t ullStartParam)
{
    const SERVER_LINK_COND* pCond = reinterpret_cast<const SERVER_LINK_COND*>(static_cast<uintptr_t>(ullStartParam));
    if (!InitAcceptSlots()) return FALSE;
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::Start, pCond == NULL", Index());
        Utils_Assert();
        return FALSE;
    }
    m_bCheckHead = pCond->bCheckHead != 0 ? 1 : 0;
    // An earlier stop leaves all three flags at 1, so they are cleared before StartCond can set
    // anything going. With m_bStop still 1, ServeConnection would close every new connection
    // without telling the owner.
    m_bStopAccept.store(0);
    m_bStop.store(0);
    m_bStopped.store(0);
    const BOOL bRet = StartCond(pCond);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkTCP::Start, bRet[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                       Index(), (int)bRet, m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
    return bRet;
}

BOOL CServerLinkTCP::CreateSocket()
{
    const QMT_SOCKET sock = QMT_CreateSocket((int32_t)m_iAf, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CServerLinkTCP::CreateSocket, QMT_CreateSocket Failed, Addr[%s:%d], m_iAf[%d], syserror[%d]", Index(),
            m_szLocalIP, m_wPort, (int)m_iAf, (int)QMT_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_CREATE_SOCKET);
        return FALSE;
    }
    m_socket.store(sock);
    return TRUE;
}

// Takes the socket from creation through bind to listen; accepting begins only with StartSever.
// Each failure after the socket exists goes through CloseLink, so a failed call leaves no
// half-open listener.
BOOL CServerLinkTCP::OpenLink()
{
    if (!CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, CreateSocket Failed", Index());
        return FALSE;
    }
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, GetLocalAddress Failed", Index());
        CloseLink();
        return FALSE;
    }
    const QMT_SOCKET sock = m_socket.load();
    // Address reuse has an effect only if it is set before the bind. It lets a restarted listener
    // take its port again while old connections of that port are still in TIME_WAIT.
    QMT_SetReuseAddr(sock, 1);
    if (QMT_Bind(sock, &struAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, QMT_Bind Failed, syserror[%d]", Index(),
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_BIND);
        CloseLink();
        return FALSE;
    }
    if (QMT_Listen(sock, SERVER_LINK_TCP_BACKLOG) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::OpenLink, QMT_Listen Failed, syserror[%d]", Index(),
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(SERVER_LINK_ERR_LISTEN);
        CloseLink();
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[%d]CServerLinkTCP::OpenLink, SUCC, m_socket[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                       Index(), (int)sock, m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
    return TRUE;
}

// Only stores the factors; ListenLoop applies them to each socket it accepts, so connections that
// are already open keep their buffers. The fields are plain, not atomic, and the accept thread
// reads them without a lock: set them before StartSever.
BOOL CServerLinkTCP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    m_dwSendMult = dwSendMult;
    m_dwRecvMult = dwRecvMult;
    return TRUE;
}

BOOL CServerLinkTCP::StartSever()
{
    if (QMT_HANDLE hThread = m_hListenThread.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::StartSever, Already Start, m_hListenThread[%d]", Index(),
                        (int)(uintptr_t)hThread);
        return FALSE;
    }
    // StopSever leaves this flag at 1, and a new thread would leave its loop at once. It is
    // cleared before the thread is created, not after, so that a stop requested later cannot be
    // wiped out.
    m_bStopAccept.store(0);
    QMT_HANDLE hThread = QMT_Thread_Create(&CServerLinkTCP::ListenProcess, this, SERVER_LINK_TCP_STACK, 0);
    if (hThread == QMT_INVALID_THREAD) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CServerLinkTCP::StartSever, QMT_Thread_Create Failed, syserror[%d]",
                           Index(), (int)QMT_GetSysLastError());
    }
    m_hListenThread.store(hThread);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkTCP::StartSever, SUCC, m_hListenThread[%d]", Index(),
                       (int)(uintptr_t)hThread);
    return TRUE;
}

// Takes effect at the top of the next loop turn, so a thread already blocked in accept still takes
// one connection first. The value is stored as signed: anything above 0x7FFFFFFF becomes negative
// and causes no pause.
void CServerLinkTCP::SetWaitTime(DWORD dwWaitMs) { m_nWaitTime.exchange((int32_t)dwWaitMs); }

uint32_t CServerLinkTCP::ListenProcess(void* pParam)
{
    CServerLinkTCP* pServer = static_cast<CServerLinkTCP*>(pParam);
    if (pServer == nullptr) {
        LogModule_Print(LOG_LEVEL_DBG, "CServerLinkTCP::ListenProcess, pServer == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return 0;
    }
    pServer->ListenLoop();
    return 0;
}

// Each turn pauses if asked, waits for room in the queue, accepts, prepares the socket and posts
// it to the pool. A failure with one connection closes that connection and the loop goes on; only
// the stop flag or a missing pool ends the thread.
void CServerLinkTCP::ListenLoop()
{
    CServerLinkMgr* pMgr = GetServerLinkMgr();
    QMT_THREADPOOLFLEX_HANDLE hPool = pMgr != nullptr ? pMgr->GetThreadPoolHandle() : nullptr;
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::ListenProcess, GetThreadPoolHandle Failed", Index());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    int32_t iQueueLimit = (int32_t)pMgr->GetPoolThreadNum();
    if (iQueueLimit == 0) iQueueLimit = SERVER_LINK_TCP_DEFAULT_QUEUE_LIMIT;
    // Published so that TaskStarted, on the pool threads, compares with the same limit this thread
    // waits for. The limit is the pool's thread count, or 128 if the pool reports 0.
    m_nQueueLimit.store(iQueueLimit);
    DWORD dwAcceptCount = 0;
    DWORD dwWindowStart = QMT_GetTimeTick();
    BOOL bAcceptFailing = FALSE;

    while (m_bStopAccept.load() == 0) {
        const int32_t iPause = m_nWaitTime.load();
        // The sleep is not cut short by a stop, so StopSever can take as long as the pause that is
        // still running.
        if (iPause > 0) {
            QMT_Sleep((uint32_t)iPause);
            m_nWaitTime.exchange(0);
            LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkTCP::ListenProcess, Sleep[%d]", Index(), iPause);
        }
        WaitQueueBelowLimit(iQueueLimit);
        // The wait above also returns when a stop is requested. Without this second look the
        // thread would go on into an accept that has no time limit.
        if (m_bStopAccept.load() != 0) break;

        QMT_ADDR_T struPeer;
        const QMT_SOCKET sockAccept = QMT_Accept(m_socket.load(), &struPeer, QMT_INFINITE);
        if (sockAccept == QMT_INVALID_SOCKET) {
            // Out of descriptors the connection waits in the backlog: one line for a run
            // of failures, and a paced retry rather than a spin.
            if (!bAcceptFailing) {
                LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::ListenProcess, QMT_Accept Failed, syserror[%d]",
                                Index(), (int)QMT_GetSysLastError());
                bAcceptFailing = TRUE;
            }
            QMT_Sleep(5);
            continue;
        }
        if (bAcceptFailing) {
            LogModule_Print(LOG_LEVEL_INF, "[%d]CServerLinkTCP::ListenProcess, QMT_Accept succeeds again", Index());
            bAcceptFailing = FALSE;
        }
        // A connection can arrive just as the stop is requested. It has no slot and no owner yet,
        // so closing the socket is all there is to undo.
        if (m_bStopAccept.load() != 0) {
            QMT_CloseSocket(sockAccept, 0);
            break;
        }

        dwAcceptCount++;
        // The unsigned difference stays right when the tick counter wraps. 600 accepts in 5000 ms
        // give 600 * 1000 / 5000 = 120 per second. The window is looked at only when a connection
        // arrives, so after a quiet spell it is longer: 30 accepts in 60000 ms print as 0.
        const DWORD dwElapsed = QMT_GetTimeTick() - dwWindowStart;
        if (dwElapsed >= SERVER_LINK_TCP_RATE_WINDOW) {
            LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkTCP::ListenProcess, Accept Rate[%d]/s, dwAcceptCount[%d]",
                            Index(), (int)((uint64_t)dwAcceptCount * 1000 / dwElapsed), (int)dwAcceptCount);
            dwWindowStart = QMT_GetTimeTick();
            dwAcceptCount = 0;
        }

        if (!SetBuffSize(sockAccept, m_dwSendMult, m_dwRecvMult)) {
            // The socket is closed inside the arguments of this log call. Removing the log, or
            // making its arguments conditional, would leave the socket open.
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkTCP::ListenProcess, SetBuffSize Failed, sockAccept[%d], dwSendMult[%d], "
                            "dwRecvMult[%d], QMT_CloseSocket[%d]",
                            Index(), (int)sockAccept, (int)m_dwSendMult, (int)m_dwRecvMult,
                            QMT_CloseSocket(sockAccept, 0));
            continue;
        }
        // Linger with a time of 0 makes a later close reset the connection instead of ending it in
        // the background. The code that closes these sockets has to allow for that where queued
        // data still matters.
        if (QMT_LingerOn(sockAccept, 0) != 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]]CServerLinkTCP::ListenProcess, QMT_LingerOn Failed, sockAccept[%d], syserror[%d]",
                            Index(), (int)sockAccept, (int)QMT_GetSysLastError());
            QMT_CloseSocket(sockAccept, 0);
            continue;
        }
        INTER_LINK_MSG* pItem = static_cast<INTER_LINK_MSG*>(CoreBase_NewArray(sizeof(INTER_LINK_MSG)));
        if (pItem == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkTCP::ListenProcess, New INTER_LINK_MSG Failed, QMT_CloseSocket[%d]",
                            Index(), QMT_CloseSocket(sockAccept, 0));
            continue;
        }
        memset(pItem, 0, sizeof(*pItem));
        // Stored as the base type because TCPLinkProc casts it back to exactly that type before
        // its dynamic_cast. The two casts have to change together.
        pItem->pServer = static_cast<CServerLinkBase*>(this);
        pItem->sock = sockAccept;
        pItem->iLinkIndex = AllocAcceptIndex();
        if (m_nTaskWait.load() > iQueueLimit) {
            LogModule_Print(
                LOG_LEVEL_DBG,
                "[%d]CServerLinkTCP::ListenProcess, QMT_Accept, socket[%d], iLinkIndex[%d], m_nTaskWait[%d]", Index(),
                (int)sockAccept, pItem->iLinkIndex, (int)m_nTaskWait.load());
        }

        // Copied out of the item because the item belongs to the pool thread after a successful
        // post and may already be freed. An index of -1, no free slot, skips the post and ends in
        // the failure branch below.
        const int32_t iSlot = pItem->iLinkIndex;
        BOOL bPosted = FALSE;
        if (iSlot >= 0) {
            // All three values change before the post, since the work item may run to its end
            // before the post even returns. Clearing "ended" afterwards could overwrite the
            // worker's final 1 and leave every waiter on this slot hanging, and a late count could
            // be taken down before it went up.
            m_dwSlotEnded[iSlot].store(0);
            m_nTaskWait.fetch_add(1);
            m_nTaskInFlight.fetch_add(1);
            if (QMT_ThreadPoolFlex_Work(hPool, pItem) == 0) {
                bPosted = TRUE;
            } else {
                m_nTaskWait.fetch_sub(1);
                m_nTaskInFlight.fetch_sub(1);
            }
        }
        if (!bPosted) {
            if (iSlot >= 0) {
                // Undoes the steps above in an order that keeps the slot consistent: ended is back
                // at 1 before the slot is released. The item was never taken over, so it is freed
                // here, and the socket is closed in the arguments of the log call that follows.
                m_dwSlotEnded[iSlot].store(1);
                if (m_byManagerMode.load() != SERVER_LINK_MODE_HANDOVER) DelAcceptIndex(iSlot);
            }
            CoreBase_DelArray(pItem);
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CServerLinkTCP::ListenProcess, QMT_ThreadPoolFlex_Work failed, syserror[%d], QMT_CloseSocket[%d]",
                Index(), (int)QMT_GetSysLastError(), QMT_CloseSocket(sockAccept, 0));
        }
    }
}

// With a limit of 8 the wait lasts while 9 or more items are queued. At 8 the thread goes on, and
// the connection it accepts next can bring the count to 9.
void CServerLinkTCP::WaitQueueBelowLimit(int32_t iQueueLimit)
{
    // No accept while more items wait for a pool thread than the limit; each look at
    // the count is at most 5 ms after the last, and the stop flag is seen as soon.
    while (m_nTaskWait.load() > iQueueLimit && m_bStopAccept.load() == 0) {
        if (!m_bQueueSem) {
            QMT_Sleep(5);
            continue;
        }
        // Announced before the count is read again: a work item that starts after
        // that read sees the announcement and wakes this wait.
        m_bQueueWaiting.store(1);
        // A worker may post just after this wait has timed out, and that post stays in the
        // semaphore. The next wait then returns early, which does no harm because the outer loop
        // reads the count again.
        if (m_nTaskWait.load() > iQueueLimit && m_bStopAccept.load() == 0) QMT_SemTimedWait(&m_semQueue, 5);
        m_bQueueWaiting.store(0);
    }
}

// fetch_sub returns the old count, hence the extra minus 1. With a limit of 8, going from 10 to 9
// wakes nobody and going from 9 to 8 does. The exchange lets a single worker post for each
// announcement, so posts do not pile up.
void CServerLinkTCP::TaskStarted()
{
    const int32_t iLeft = m_nTaskWait.fetch_sub(1) - 1;
    if (iLeft <= m_nQueueLimit.load() && m_bQueueWaiting.exchange(0) != 0) QMT_SemPost(&m_semQueue);
}

// Searches round-robin from the cursor and returns -1 if no slot is free or the lock cannot be
// had. With the cursor at 1 and slots 1 and 2 taken it returns 3 and moves the cursor to 2: the
// cursor goes on by one per search, whatever was found.
int32_t CServerLinkTCP::AllocAcceptIndex()
{
    // Handed-over connections are not tracked: they all share slot 0.
    if (m_byManagerMode.load() == SERVER_LINK_MODE_HANDOVER) return 0;
    if (m_bSlotMutex.load() == 0) return -1;
    qmt::qmt_lock_guard lock(&m_csSlot);
    if (!lock.locked()) return -1;
    int32_t iFound = -1;
    const int32_t iStart = m_iCursor;
    for (int32_t n = 0; n < SERVER_LINK_MAX_ACCEPT; n++) {
        const int32_t i = (iStart + n) % SERVER_LINK_MAX_ACCEPT;
        // A slot released by its owner can still have a receive loop winding down. Asking for
        // "ended" too keeps a new connection from sharing the slot with that loop.
        if (m_dwSlotUsed[i].load() == 0 && m_dwSlotEnded[i].load() == 1) {
            m_dwSlotUsed[i].store(1);
            iFound = i;
            break;
        }
    }
    m_iCursor = (m_iCursor + 1) % SERVER_LINK_MAX_ACCEPT;
    return iFound;
}

// Releasing is a request, not a wait: the receive loop notices the cleared flag, closes the socket
// and marks the slot ended by itself. Call WaitRecvThread afterwards where the loop has to be
// gone.
BOOL CServerLinkTCP::DelAcceptIndex(int32_t iIndex)
{
    if (!SlotValid(iIndex)) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CServerLinkTCP::DelAcceptIndex, Invalid index[%d]", Index(), iIndex);
    }
    if (m_byManagerMode.load() == SERVER_LINK_MODE_HANDOVER) return TRUE;
    // No mutex means the link was never started or has been fully stopped. There is nothing left
    // to release then, so a late call succeeds.
    if (m_bSlotMutex.load() == 0) return TRUE;
    qmt::qmt_lock_guard lock(&m_csSlot);
    if (lock.locked()) m_dwSlotUsed[iIndex].store(0);
    return TRUE;
}

// The handle goes out with the slot's later messages. ServeConnection stores the handle found in
// the message once the owner has answered the announcement, so a value set here during that
// callback is replaced.
void CServerLinkTCP::SetPreviewHandle(int32_t iIndex, int32_t iPreviewHandle)
{
    if (!SlotValid(iIndex)) return;
    m_iSlotHandle[iIndex].store(iPreviewHandle);
}

// Release the slot first, or this waits for as long as the connection lasts. It must not be called
// from a callback made by the same slot's receive loop: the loop sets the flag only after its last
// callback has returned, so the wait would never end.
void CServerLinkTCP::WaitRecvThread(int32_t iIndex)
{
    if (!SlotValid(iIndex)) return;
    while (m_dwSlotEnded[iIndex].load() != 1) QMT_Sleep(5);
}

void CServerLinkTCP::TCPLinkProc(void* pParam)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_DBG, "CServerLinkTCP::TCPLinkProc, NULL == Param");
        return;
    }
    // The item is copied and freed at once, so none of the later returns has to think about it.
    INTER_LINK_MSG struMsgInfo;
    memcpy(&struMsgInfo, pParam, sizeof(struMsgInfo));
    CoreBase_DelArray(pParam);
    CServerLinkTCP* pServer = dynamic_cast<CServerLinkTCP*>(static_cast<CServerLinkBase*>(struMsgInfo.pServer));
    if (pServer == nullptr) {
        LogModule_Print(LOG_LEVEL_DBG, "CServerLinkTCP::TCPLinkProc, NULL == pServer, struMsgInfo.pServer[0x%X]",
                        P32(struMsgInfo.pServer));
        return;
    }
    // Counted as started before serving begins, because serving can last as long as the
    // connection. Done afterwards, long connections would look like queued items and hold back the
    // accept thread.
    pServer->TaskStarted();
    pServer->ServeConnection(struMsgInfo.sock, struMsgInfo.iLinkIndex);
    // The last touch of the link: its stop may delete it as soon as this reaches 0.
    pServer->m_nTaskInFlight.fetch_sub(1);
}

// Clears the whole message, so handle, socket, data and status have to be filled in after this
// call. Fields a caller leaves alone go out as 0.
void CServerLinkTCP::FillMsgHead(SERVER_LINK_MSG* pMsg, DWORD dwMsgType, int32_t iSlot)
{
    memset(pMsg, 0, sizeof(*pMsg));
    pMsg->dwMsgType = dwMsgType;
    pMsg->dwLinkType = SERVER_LINK_KIND_TCP;
    pMsg->iListenHandle = Index();
    pMsg->iAcceptHandle = iSlot;
}

// Announces the connection and acts on the answer. Each way out must set "ended" to 1, here or at
// the end of ServeReceiveLoop, because StopAllAccept and WaitRecvThread wait for it without a time
// limit.
void CServerLinkTCP::ServeConnection(QMT_SOCKET sock, int32_t iSlot)
{
    if (m_bStop.load() != 0) {
        // The listener is being stopped: nobody is told of a connection it cannot serve.
        QMT_CloseSocket(sock, 1);
        m_dwSlotEnded[iSlot].store(1);
        return;
    }
    BYTE byEmpty[4] = {0};
    SERVER_LINK_MSG struMsg;
    FillMsgHead(&struMsg, SERVER_LINK_MSG_NEW, iSlot);
    // The owner may put its own handle into the message during the callback; -1 stays if it does
    // not. The data pointer is valid although the length is 0.
    struMsg.iPreviewHandle = -1;
    struMsg.sock = sock;
    struMsg.pData = byEmpty;
    struMsg.dwDataLen = 0;
    // An answer of 0 refuses the connection. Since close resets the connection under linger 0, the
    // shutdown and a short pause come first to give an orderly end time to go out.
    if (PushDataToCallBack(&struMsg) == 0) {
        QMT_ShutDown(sock, QMT_SHUT_BOTH);
        QMT_Sleep(5);
        QMT_CloseSocket(sock, 0);
        m_dwSlotEnded[iSlot].store(1);
        return;
    }
    if (m_byManagerMode.load() == SERVER_LINK_MODE_HANDOVER) {
        // The socket now belongs to the owner.
        m_dwSlotEnded[iSlot].store(1);
        return;
    }
    m_iSlotHandle[iSlot].store(struMsg.iPreviewHandle);
    QMT_LingerOn(sock, 0);
    ServeReceiveLoop(sock, iSlot);
}

DWORD CServerLinkTCP::RecvSliced(QMT_SOCKET* pSock, BYTE* pBuf, DWORD* pRecvd, int32_t iSlot, BOOL* pInterrupted)
{
    // One receive that waits up to the core's receive time-out, in short slices so
    // that a release of the slot or a stop ends it soon.
    const DWORD dwTimeOut = LinkCore().GetRecvTimeOut();
    const DWORD dwStart = QMT_GetTimeTick();
    QMT_FD_SET struSet;
    QMT_TIMEVAL struTv;
    *pInterrupted = FALSE;
    for (;;) {
        // With a time-out of 250 ms and slices of 100 ms the waits are 100, 100 and 50 ms. The
        // stop and release flags are read only after a slice without data, so bytes that have
        // arrived are returned before an interruption is reported. A time-out of 0 gives one
        // receive that does not wait.
        const DWORD dwUsed = QMT_GetTimeTick() - dwStart;
        const DWORD dwLeft = dwUsed >= dwTimeOut ? 0 : dwTimeOut - dwUsed;
        const DWORD dwSlice = dwLeft < SERVER_LINK_TCP_RECV_SLICE ? dwLeft : SERVER_LINK_TCP_RECV_SLICE;
        *pRecvd = 0;
        const DWORD dwStatus = CLinkBase::DoRecvForRealRecv(pSock, pBuf, SERVER_LINK_TCP_RECV_BUF, pRecvd, dwSlice,
                                                            &struSet, &struTv, nullptr, nullptr, 1, 0, 1);
        if (dwStatus != LINK_RECV_TIMEOUT) return dwStatus;
        if (QMT_GetTimeTick() - dwStart >= dwTimeOut) return dwStatus;
        if (m_bStop.load() != 0 || m_dwSlotUsed[iSlot].load() == 0) {
            *pInterrupted = TRUE;
            return dwStatus;
        }
    }
}

// A head may arrive in pieces. If 20 bytes come first and match the magic, the result is 2 with 20
// held. If 100 bytes follow, 32 of them complete the 52-byte head, the shift is 32 and the other
// 68 bytes are data.
int32_t CServerLinkTCP::CheckHeadData(const BYTE* pBuffer, DWORD dwLen, BYTE* pHead, DWORD* pdwHeld, DWORD* pdwShift)
{
    if (pBuffer == nullptr || pdwShift == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkTCP::CheckHeadData, Invalid Param, pBuffer[0x%lX], pShiftLen[0x%lX]", Index(),
                        (unsigned long)(uintptr_t)pBuffer, (unsigned long)(uintptr_t)pdwShift);
        return 1;
    }
    *pdwShift = 0;
    if (*pdwHeld >= SECURE_CMD_HEAD_LEN) {
        Utils_Assert();
        return 0;
    }
    const DWORD dwNeed = SECURE_CMD_HEAD_LEN - *pdwHeld;
    if (dwLen >= dwNeed) {
        memcpy(pHead + *pdwHeld, pBuffer, dwNeed);
        *pdwHeld = SECURE_CMD_HEAD_LEN;
        // The result is also 0 when 52 bytes were collected that are no head. The caller therefore
        // has to compare the magic again and cannot go by the number of held bytes alone.
        if (memcmp(pHead, SECURE_CMD_MAGIC, 4) != 0) return 0;
        if (pHead[12] < SECURE_CMD_HEAD_LEN) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::TCPLinkProc, Invalid byCmdHeadLen[%d]", Index(),
                            (int)pHead[12]);
            return 1;
        }
        *pdwShift = dwNeed;
        return 0;
    }
    memcpy(pHead + *pdwHeld, pBuffer, dwLen);
    *pdwHeld += dwLen;
    // Fewer than 4 bytes cannot be compared with the magic, so they are held. From 4 bytes on, a
    // mismatch settles the question at once and a match waits for the rest of the head.
    if (*pdwHeld < 4 || memcmp(pHead, SECURE_CMD_MAGIC, 4) == 0) return 2;
    return 0;
}

// Holds its pool thread for the whole life of the connection and reports each receive result to
// the owner. It ends on a stop, a release of the slot, a bad head, a close by the peer or a
// receive error, and each of these leads through the same closing steps below.
void CServerLinkTCP::ServeReceiveLoop(QMT_SOCKET sock, int32_t iSlot)
{
    // This buffer and byJoined together take 10240 + 10292 bytes of the pool thread's stack.
    BYTE byBuf[SERVER_LINK_TCP_RECV_BUF];
    SERVER_LINK_MSG struMsg;
    DWORD dwLastResult = 0;
    // The receive takes a pointer to the socket, so it gets a copy. The flush and the close at the
    // end use the original value.
    QMT_SOCKET sockRecv = sock;
    // The head check of this connection: bytes collected until it is decided.
    BOOL bCheckHead = m_bCheckHead;
    BYTE byHead[SECURE_CMD_HEAD_LEN] = {};
    DWORD dwHeld = 0;
    // Held bytes that proved not to be a head go out ahead of the new ones.
    BYTE byJoined[SECURE_CMD_HEAD_LEN + SERVER_LINK_TCP_RECV_BUF];

    while (m_bStop.load() == 0 && m_dwSlotUsed[iSlot].load() != 0) {
        DWORD dwRecvd = 0;
        BOOL bInterrupted = FALSE;
        const DWORD dwStatus = RecvSliced(&sockRecv, byBuf, &dwRecvd, iSlot, &bInterrupted);
        if (bInterrupted) break;
        FillMsgHead(&struMsg, SERVER_LINK_MSG_DATA, iSlot);
        struMsg.iPreviewHandle = m_iSlotHandle[iSlot].load();
        // The next receive overwrites this buffer, so the pointer in the message is good only
        // until the callback returns.
        struMsg.pData = byBuf;
        struMsg.dwDataLen = dwRecvd;
        struMsg.dwStatus = dwStatus;
        if (dwStatus == LINK_RECV_OK && bCheckHead) {
            // CheckHeadData adds the new bytes to byHead even when it finds no head. The old count
            // marks where they begin: with 3 bytes held and 10 arriving, byHead has 13, and
            // joining 3 from byHead with 10 from byBuf sends each byte once.
            const DWORD dwHeldBefore = dwHeld;
            DWORD dwShift = 0;
            const int32_t iCheck = CheckHeadData(byBuf, dwRecvd, byHead, &dwHeld, &dwShift);
            if (iCheck == 1) break;
            if (iCheck == 2) continue;
            bCheckHead = FALSE;
            if (dwHeld == SECURE_CMD_HEAD_LEN && memcmp(byHead, SECURE_CMD_MAGIC, 4) == 0) {
                // If the head ends exactly with the received bytes, the data length is 0 and the
                // message still goes out, because it carries the token. Only this first message
                // has it: FillMsgHead clears byExtra for the later ones.
                struMsg.pData = byBuf + dwShift;
                struMsg.dwDataLen = dwRecvd - dwShift;
                memcpy(struMsg.byExtra, byHead + 32, SECURE_TOKEN_LEN);
            } else if (dwHeldBefore > 0) {
                memcpy(byJoined, byHead, dwHeldBefore);
                memcpy(byJoined + dwHeldBefore, byBuf, dwRecvd);
                struMsg.pData = byJoined;
                struMsg.dwDataLen = dwHeldBefore + dwRecvd;
            }
        } else if (bCheckHead && dwHeld > 0 && (dwStatus == LINK_RECV_CLOSED || dwStatus == LINK_RECV_ERROR)) {
            // The stream ends before a head was complete: what it brought was data.
            bCheckHead = FALSE;
            // Goes out as a message of its own with an OK status, so the owner receives the bytes
            // before the message that reports the end of the stream.
            SERVER_LINK_MSG struHeld = struMsg;
            struHeld.pData = byHead;
            struHeld.dwDataLen = dwHeld;
            struHeld.dwStatus = LINK_RECV_OK;
            PushDataToCallBack(&struHeld);
        }
        // The result is not used here. An owner that wants to end the connection releases the
        // slot, which the loop sees at its next turn or after the current receive slice.
        PushDataToCallBack(&struMsg);
        if (dwStatus == LINK_RECV_OK) continue;
        if (dwStatus == LINK_RECV_CLOSED) {
            dwLastResult = dwStatus;
            break;
        }
        if (dwStatus == LINK_RECV_ERROR) {
            dwLastResult = dwStatus;
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkTCP::TCPLinkProc DoRealRecvEx Failed, NET_KPL_NETWORK_RECV_ERROR", Index());
            break;
        }
        // A time-out goes on receiving; a loop the owner or a stop ends reports 0.
    }

    // The socket resets on close: what the owner's sends accepted leaves first, unless
    // the listener is being stopped.
    if (m_bStop.load() == 0 && QMT_WaitSendQueueEmpty(sock, LINK_DEFAULT_SEND_TIMEOUT) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::TCPLinkProc, bytes still queued, sock[%d], syserror[%d]",
                        Index(), (int)sock, (int)QMT_GetSysLastError());
    }
    // The close is again an argument of the log call, so this call has to stay. It comes before
    // the closing message: when the owner hears of the end, the socket is already closed.
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkTCP::TCPLinkProc, Stop Real Recv, QMT_CloseSocket[%d]", Index(),
                    QMT_CloseSocket(sock, 0));
    // Reads and clears the handle in one step, so the next user of the slot does not inherit it.
    // In a full stop StopAllAccept may have cleared it already, and the closing message then
    // carries -1.
    const int32_t iLastHandle = m_iSlotHandle[iSlot].exchange(-1);
    FillMsgHead(&struMsg, SERVER_LINK_MSG_CLOSED, iSlot);
    struMsg.iPreviewHandle = iLastHandle;
    struMsg.dwStatus = dwLastResult;
    PushDataToCallBack(&struMsg);
    CoreBase_SetLastError(dwLastResult);
    // Has to be the last step, since waiters go on as soon as they see it. It does not free the
    // slot by itself: after a close by the peer "used" stays 1 until DelAcceptIndex or a stop, so
    // the index keeps its meaning for the owner.
    m_dwSlotEnded[iSlot].store(1);
}

// The data goes out on the accepted socket named in the parameter; the listening socket is checked
// only as a sign that the link is open. A null parameter counts as an invalid socket and takes the
// same error path. The result is what the send returned, negative on failure.
int32_t CServerLinkTCP::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    const QMT_SOCKET sockListen = m_socket.load();
    const QMT_SOCKET sockAccept = pParam != nullptr ? pParam->sock : QMT_INVALID_SOCKET;
    if (sockListen == QMT_INVALID_SOCKET || sockAccept == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkTCP::SendData, Invalid Socket, m_socket[%d], acceptSock[%d]",
                        Index(), (int)sockListen, (int)sockAccept);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    const int32_t iRet = QMT_Sendn(sockAccept, pParam->pData, pParam->dwDataLen, SERVER_LINK_TCP_SEND_TIMEOUT);
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkTCP::SendData, QMT_Sendn Failed, acceptSock[%d], dwSendLen[%d], syserror[%d]",
                        Index(), (int)sockAccept, (int)pParam->dwDataLen, (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_SEND);
    }
    return iRet;
}

BOOL CServerLinkTCP::StopSever()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkTCP::StopSever, m_hListenThread[%d]", Index(),
                       (int)(uintptr_t)m_hListenThread.load());
    // Taken by one caller only: two stops of the listening (both under the read lock)
    // must not both wait for, and free, the same thread.
    QMT_HANDLE hThread = m_hListenThread.exchange(QMT_INVALID_THREAD);
    if (hThread == QMT_INVALID_THREAD) return TRUE;
    // Set before the shutdown wakes the accept. The other way round, the thread could wake, find
    // no stop requested and go back to accepting.
    m_bStopAccept.store(1);
    // Shutting the listening socket down wakes the blocked accept; it is closed only
    // once the thread is gone, so its number cannot be reused under the accept.
    const QMT_SOCKET sock = m_socket.load();
    if (sock != QMT_INVALID_SOCKET) QMT_ShutDown(sock, QMT_SHUT_BOTH);
    QMT_Thread_Wait(hThread);
    DestroySocket();
    return TRUE;
}

// Ends accepting only. m_bStop stays as it is, so connections already being served go on until
// Stop.
BOOL CServerLinkTCP::StopListen()
{
    StopSever();
    return TRUE;
}

// Must not run on a pool thread that is serving this link: that item is part of the count, which
// could then never reach 0.
void CServerLinkTCP::WaitTasksDone()
{
    while (m_nTaskInFlight.load() != 0) QMT_Sleep(2);
}

// The accept thread has to be gone first, or it could post a connection into a slot this loop has
// already passed. A second caller skips the slots and only waits until the work is done.
void CServerLinkTCP::StopAllAccept()
{
    StopSever();
    if (m_bStopped.exchange(1) != 0) {
        WaitTasksDone();
        return;
    }
    // Reaches all receive loops at once, so the waits below overlap instead of adding up slot by
    // slot. Items still in the queue see it too and close their sockets without a callback.
    m_bStop.store(1);
    for (int32_t i = 0; i < SERVER_LINK_MAX_ACCEPT; i++) {
        m_dwSlotUsed[i].store(0);
        m_iSlotHandle[i].store(-1);
        while (m_dwSlotEnded[i].load() != 1) QMT_Sleep(10);
    }
    // Handed-over connections share slot 0: their items are counted instead.
    WaitTasksDone();
}

BOOL CServerLinkTCP::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkTCP::Stop, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]", Index(),
                       m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
    StopAllAccept();
    // The mutex goes only after all work items have finished. A later DelAcceptIndex finds the
    // flag at 0 and does not touch it, and a new Start creates it again.
    if (m_bSlotMutex.exchange(0) != 0) QMT_MutexDestroy(&m_csSlot);
    CServerLinkBase::Stop();
    return TRUE;
}

}  // namespace Kavrin

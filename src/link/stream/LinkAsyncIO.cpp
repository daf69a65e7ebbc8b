#include "link/stream/LinkAsyncIO.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/SendAccount.h"

namespace Kavrin {

namespace {

std::atomic<CAsyncManager*> g_pManagerForTest{nullptr};

inline unsigned Low32(uint64_t v) { return (unsigned)(v & 0xFFFFFFFFu); }

// Shared by every stopping link: a stop waits here for its aborted operations instead
// of polling, so that a bulk close of thousands of links is not paced by sleeps. Never
// destroyed: a link may still stop while the process runs its exit handlers.
struct StopWaiters {
    std::mutex cs;
    std::condition_variable cv;
};

StopWaiters& Waiters()
{
    static StopWaiters* pWaiters = new StopWaiters;
    return *pWaiters;
}

}  // namespace

CAsyncManager* CLinkAsyncIO::GetAsyncManager()
{
    CAsyncManager* pMgr = g_pManagerForTest.load(std::memory_order_acquire);
    if (pMgr != nullptr) return pMgr;
    return LinkCore().GetAsyncLinkMgr();
}

void CLinkAsyncIO::SetManagerForTest(CAsyncManager* pMgr) { g_pManagerForTest.store(pMgr, std::memory_order_release); }

CLinkAsyncIO::CLinkAsyncIO()
    : m_socketAsyncIO(QMT_INVALID_SOCKET),
      m_pRecvBuf(nullptr),
      m_dwRecvBufSize(LINK_ASYNC_DEFAULT_RECV_BUF),
      m_hAsyncIOQueue(nullptr),
      m_fnRecv(nullptr),
      m_fnTarget(nullptr),
      m_dwLowWater(1),
      m_dwHeldSeen(0),
      m_pUser(nullptr),
      m_nUnCompCount(0),
      m_bStopWaiting(0),
      m_bBindAsync(FALSE),
      m_bFirstCompSeen(0),
      m_bInit(FALSE),
      m_iAsyncHandle(-1),
      m_wAsyncGen(0),
      m_byQueuedHint(kHintNotAsked),
      m_pSSLTrans(nullptr),
      m_byShutdownOnStop(0),
      m_nUserID(-1),
      m_bCmdAsync(0)
{
    if (QMT_MutexCreate(&m_csSendLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::CLinkAsyncIO, QMT_MutexCreate Failed, syserror[%d]",
                        P32(this), (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    m_bInit = TRUE;
}

CLinkAsyncIO::~CLinkAsyncIO()
{
    if (m_bBindAsync.load()) {
        // Never leave the handle table or the queue pointing at a dead object; the
        // socket stays open, it belongs to the link.
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::~CLinkAsyncIO, still bound, m_socketAsyncIO[%d]", P32(this),
                        (int)m_socketAsyncIO.load());
        ResetSocket();
        Stop();
    }
    if (m_pRecvBuf != nullptr) {
        CMemoryMgr::DelArray(m_pRecvBuf);
        m_pRecvBuf = nullptr;
    }
    if (m_bInit) QMT_MutexDestroy(&m_csSendLock);
}

uint64_t CLinkAsyncIO::MakeUserData(DWORD dwOp) const
{
    return LinkAsyncUserData::Make(m_iAsyncHandle.load(), m_wAsyncGen.load(), dwOp, m_socketAsyncIO.load());
}

BOOL CLinkAsyncIO::Start(QMT_SOCKET sock, LINK_ASYNC_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                         LINK_ASYNC_RECV_TARGET fnTarget)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, m_bInit is False", P32(this));
        return FALSE;
    }
    if (m_bBindAsync.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, Already Bind, m_socketAsyncIO[%d]", P32(this),
                        (int)m_socketAsyncIO.load());
        return FALSE;
    }
    m_fnTarget = m_bCmdAsync ? nullptr : fnTarget;
    if (!m_bCmdAsync) {
        if (fnRecv == nullptr || pUser == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, Invalid Param, pRecvFun[0x%X], pInfo[0x%X]",
                            P32(this), P32((const void*)fnRecv), P32(pUser));
            return FALSE;
        }
        m_fnRecv = fnRecv;
        m_pUser = pUser;
        if (dwBufSize != 0) m_dwRecvBufSize = dwBufSize;
    }

    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, GetAsyncManager Failed", P32(this));
        CoreBase_Assert();
        return FALSE;
    }
    WORD wGen = 0;
    const int32_t iHandle = pMgr->CreateHandle(this, &wGen);
    if (iHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Start, CreateHandle Failed", P32(this));
        return FALSE;
    }
    // A new binding: what was counted or seen belongs to the previous one.
    m_wAsyncGen.store(wGen);
    m_iAsyncHandle.store(iHandle);
    m_nUnCompCount.store(0);
    m_bFirstCompSeen.store(0);
    m_byQueuedHint = kHintNotAsked;
    m_socketAsyncIO.store(sock);

    BOOL bSetError = FALSE;
    m_hAsyncIOQueue = pMgr->GetAsyncIOQueue();
    if (m_hAsyncIOQueue == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::Start, GetProtocolAsyncIO Failed, m_socketAsyncIO[%d], syserror[%d]",
                        P32(this), (int)sock, (int)CoreBase_GetSysLastError());
    } else if (QMT_AsyncIO_BindIOHandleToQueueEx(sock, m_hAsyncIOQueue) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::Start, QMT_AsyncIO_BindIOHandleToQueueEx Failed, m_socketAsyncIO[%d], "
                        "m_hAsyncIOQueue[%d], syserror[%d]",
                        P32(this), (int)sock, (int)P32(m_hAsyncIOQueue), (int)CoreBase_GetSysLastError());
        bSetError = TRUE;
    } else if (m_bCmdAsync) {
        m_bBindAsync.store(TRUE);
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkAsyncIO::Start, SUCC, socketAsynIO[%d], m_bCmdAsync[%d]",
                           P32(this), (int)sock, (int)m_bCmdAsync);
        return TRUE;
    } else if (m_fnTarget != nullptr) {
        // No buffer of its own: an idle link holds none.
        if (m_pRecvBuf != nullptr) CMemoryMgr::DelArray(m_pRecvBuf);
        m_pRecvBuf = nullptr;
        m_bBindAsync.store(TRUE);
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkAsyncIO::Start, SUCC, socketAsynIO[%d], m_bCmdAsync[%d]",
                           P32(this), (int)sock, (int)m_bCmdAsync);
        return TRUE;
    } else {
        if (m_pRecvBuf != nullptr) CMemoryMgr::DelArray(m_pRecvBuf);
        m_pRecvBuf = static_cast<BYTE*>(CMemoryMgr::NewArray(m_dwRecvBufSize));
        if (m_pRecvBuf == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkAsyncIO::Start, New m_pRecvBuf Failed, m_dwRecvBufSize[%u], syserror[%d]",
                            P32(this), m_dwRecvBufSize, (int)CoreBase_GetSysLastError());
            QMT_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
            bSetError = TRUE;
        } else {
            // Not zero-filled: every completion writes before the callback reads, and an idle
            // link keeps its untouched pages out of memory.
            m_bBindAsync.store(TRUE);
            LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkAsyncIO::Start, SUCC, socketAsynIO[%d], m_bCmdAsync[%d]",
                               P32(this), (int)sock, (int)m_bCmdAsync);
            return TRUE;
        }
    }

    if (bSetError) CoreBase_SetLastError(CORE_ERR_RESOURCE);
    m_socketAsyncIO.store(QMT_INVALID_SOCKET);
    m_hAsyncIOQueue = nullptr;
    pMgr->DestroyHandle(iHandle);
    m_iAsyncHandle.store(-1);
    return FALSE;
}

BOOL CLinkAsyncIO::StartCmd(QMT_SOCKET sock, DWORD dwCmdMode)
{
    m_bCmdAsync = dwCmdMode;
    return Start(sock, nullptr, nullptr, 0);
}

void CLinkAsyncIO::ResetSocket()
{
    if (!m_bInit) return;
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.exchange(QMT_INVALID_SOCKET);
    // The caller gets a socket that no longer belongs to our queue; what was pending on
    // it completes as aborted and is handled as for a closed socket.
    if (sock != QMT_INVALID_SOCKET && m_hAsyncIOQueue != nullptr) QMT_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
}

BOOL CLinkAsyncIO::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkAsyncIO::Stop, m_socketAsyncIO[%d]", P32(this),
                       (int)m_socketAsyncIO.load());
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Stop, m_bInit is False", P32(this));
        return FALSE;
    }
    if (!m_bBindAsync.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::Stop, m_bBindAsync is False", P32(this));
        return FALSE;
    }

    // Under the send lock: no post can slip in between and reach a descriptor number
    // that the close hands back to the system.
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    {
        qmt::qmt_lock_guard lock(&m_csSendLock);
        sock = m_socketAsyncIO.exchange(QMT_INVALID_SOCKET);
        if (sock != QMT_INVALID_SOCKET) QMT_AsyncIO_UnBindIOHandleEx(sock, m_hAsyncIOQueue);
        if (sock != QMT_INVALID_SOCKET && m_bCmdAsync) QMT_CloseSocket(sock, m_byShutdownOnStop == 1 ? 1 : 0);
        // A completion still running may be sending on the descriptor synchronously (an
        // answer from the receive path): the number is handed back to the system only once
        // those completions are over, so no send reaches a socket that took the number
        // meanwhile. The shutdown asked for still happens now.
        if (sock != QMT_INVALID_SOCKET && !m_bCmdAsync) {
            QMT_ShutDown(sock, m_byShutdownOnStop == 1 ? QMT_SHUT_BOTH : QMT_SHUT_RD);
        }
    }

    if (!m_bCmdAsync) {
        if (!WaitCompletions(LINK_ASYNC_STOP_POLL_COUNT * LINK_ASYNC_STOP_POLL_MS)) DebugStopStatus();
        if (sock != QMT_INVALID_SOCKET) QMT_CloseSocket(sock, 0);
    }
    ReleaseBinding();
    return TRUE;
}

void CLinkAsyncIO::ReleaseBinding()
{
    const int32_t iHandle = m_iAsyncHandle.load();
    if (iHandle != -1) {
        CAsyncManager* pMgr = GetAsyncManager();
        // Waits for a completion still running under the handle's lock.
        if (pMgr != nullptr) pMgr->DestroyHandle(iHandle);
    }
    m_iAsyncHandle.store(-1);
    m_bBindAsync.store(FALSE);
    if (m_pRecvBuf != nullptr) {
        CMemoryMgr::DelArray(m_pRecvBuf);
        m_pRecvBuf = nullptr;
    }
    m_hAsyncIOQueue = nullptr;
}

void CLinkAsyncIO::CompletionDone()
{
    if (m_nUnCompCount.fetch_sub(1) != 1 || m_bStopWaiting.load() == 0) return;
    // Taken once, so that the waiter cannot test the count between this decrement and
    // the notification and then sleep through it.
    StopWaiters& w = Waiters();
    {
        std::lock_guard<std::mutex> guard(w.cs);
    }
    w.cv.notify_all();
}

BOOL CLinkAsyncIO::WaitCompletions(DWORD dwMaxMs)
{
    if (m_nUnCompCount.load() <= 0) return TRUE;
    m_bStopWaiting.store(1);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMaxMs);
    StopWaiters& w = Waiters();
    {
        std::unique_lock<std::mutex> guard(w.cs);
        w.cv.wait_until(guard, tEnd, [this] { return m_nUnCompCount.load() <= 0; });
    }
    m_bStopWaiting.store(0);
    return m_nUnCompCount.load() <= 0 ? TRUE : FALSE;
}

void CLinkAsyncIO::DebugStopStatus()
{
    LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::DebugStopStatus, m_nUnCompCount[%d], m_iAsyncHandle[%d]",
                    P32(this), (int)m_nUnCompCount.load(), (int)m_iAsyncHandle.load());
}

// ---- posting ---------------------------------------------------------------------------

BOOL CLinkAsyncIO::AsyncIOPostRecv(BYTE* pBuf, DWORD dwLen, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack)
{
    // Receives are posted under the send lock as well, so that Stop's close cannot come
    // between reading the socket and posting on it.
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    if (sock == QMT_INVALID_SOCKET) return TRUE;
    m_nUnCompCount.fetch_add(1);
    if (QMT_AsyncIO_RecvEx(sock, pBuf, dwLen, (UINT_PTR)ulUserData, fnCallBack) != 0) {
        CompletionDone();
        return MODULE_FAIL(
            CORE_ERR_RECV,
            "[0x%X]CLinkAsyncIO::AsyncIOPostRecv, QMT_AsyncIO_RecvEx Failed, m_socketAsyncIO[%d], syserror[%d], "
            "m_nUserID[%d]",
            P32(this), (int)sock, (int)CoreBase_GetSysLastError(), m_nUserID);
    }
    return TRUE;
}

namespace {

std::atomic<DWORD> g_dwPendingOwnedSends{0};

// Largest piece of ciphertext collected from the send BIO at once.
constexpr DWORD kSSLFlushPiece = 0x8000;

// Completion of an owned send: the buffer is ours and goes now, whatever became of the link.
void OwnedSendDone(uint32_t /*status*/, uint32_t /*bytes*/, UINT_PTR user)
{
    CoreBase_DelArray(reinterpret_cast<void*>(user));
    g_dwPendingOwnedSends.fetch_sub(1);
}

// The head of an accounted copy; the bytes follow it.
struct AccountedHead {
    CSendAccount* pAccount;
    DWORD dwLen;
    DWORD dwRes;
};
static_assert(sizeof(AccountedHead) % 8 == 0, "the bytes follow aligned");

void AccountedSendDone(uint32_t /*status*/, uint32_t /*bytes*/, UINT_PTR user)
{
    AccountedHead* pHead = reinterpret_cast<AccountedHead*>(user);
    pHead->pAccount->Done(pHead->dwLen);
    pHead->pAccount->Release();
    CoreBase_DelArray(pHead);
    g_dwPendingOwnedSends.fetch_sub(1);
}

}  // namespace

DWORD CLinkAsyncIO::GetPendingOwnedSends() { return g_dwPendingOwnedSends.load(); }

BOOL CLinkAsyncIO::PostOwnedBuffer(BYTE* pOwned, DWORD dwLen)
{
    if (pOwned == nullptr) return FALSE;
    BOOL bRet = FALSE;
    if (m_bInit && dwLen > 0) {
        // Under the send lock: Stop cannot close the descriptor between the test and the post.
        qmt::qmt_lock_guard lock(&m_csSendLock);
        const QMT_SOCKET sock = m_socketAsyncIO.load();
        if (m_bBindAsync.load() && sock != QMT_INVALID_SOCKET) {
            g_dwPendingOwnedSends.fetch_add(1);
            if (QMT_AsyncIO_SendEx(sock, pOwned, dwLen, (UINT_PTR)pOwned, OwnedSendDone) == 0) {
                bRet = TRUE;
            } else {
                g_dwPendingOwnedSends.fetch_sub(1);
                LogModule_Print(LOG_LEVEL_ERR,
                                "[0x%X]CLinkAsyncIO::PostOwnedBuffer, QMT_AsyncIO_SendEx Failed, m_socketAsyncIO[%d], "
                                "syserror[%d]",
                                P32(this), (int)sock, (int)CoreBase_GetSysLastError());
            }
        }
    }
    if (!bRet) CoreBase_DelArray(pOwned);
    return bRet;
}

BOOL CLinkAsyncIO::PostAccountedCopy(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount)
{
    if (!m_bInit || pData == nullptr || dwLen == 0 || pAccount == nullptr) return FALSE;
    AccountedHead* pHead = static_cast<AccountedHead*>(CoreBase_NewArray(sizeof(AccountedHead) + dwLen));
    if (pHead == nullptr) return FALSE;
    pHead->pAccount = pAccount;
    pHead->dwLen = dwLen;
    pHead->dwRes = 0;
    BYTE* pBytes = reinterpret_cast<BYTE*>(pHead + 1);
    memcpy(pBytes, pData, dwLen);
    BOOL bRet = FALSE;
    {
        // Under the send lock: Stop cannot close the descriptor between the test and the post.
        qmt::qmt_lock_guard lock(&m_csSendLock);
        const QMT_SOCKET sock = m_socketAsyncIO.load();
        if (m_bBindAsync.load() && sock != QMT_INVALID_SOCKET) {
            pAccount->AddRef();
            g_dwPendingOwnedSends.fetch_add(1);
            if (QMT_AsyncIO_SendEx(sock, pBytes, dwLen, (UINT_PTR)pHead, AccountedSendDone) == 0) {
                bRet = TRUE;
            } else {
                g_dwPendingOwnedSends.fetch_sub(1);
                pAccount->Release();
                LogModule_Print(
                    LOG_LEVEL_ERR,
                    "[0x%X]CLinkAsyncIO::PostAccountedCopy, QMT_AsyncIO_SendEx Failed, m_socketAsyncIO[%d], "
                    "syserror[%d]",
                    P32(this), (int)sock, (int)CoreBase_GetSysLastError());
            }
        }
    }
    if (!bRet) CoreBase_DelArray(pHead);
    return bRet;
}

BOOL CLinkAsyncIO::FlushSSLCipher()
{
    CSSLTrans* pSSLTrans = m_pSSLTrans.load();
    if (pSSLTrans == nullptr) return TRUE;
    std::lock_guard<std::recursive_mutex> guard(pSSLTrans->ConnLock());
    for (;;) {
        BYTE* pPiece = static_cast<BYTE*>(CoreBase_NewArray(kSSLFlushPiece));
        if (pPiece == nullptr) return FALSE;
        const int32_t n = pSSLTrans->SSLTrans_write_with_BIO(nullptr, 0, pPiece, kSSLFlushPiece);
        if (n <= 0) {
            CoreBase_DelArray(pPiece);
            return TRUE;
        }
        if (!PostOwnedBuffer(pPiece, (DWORD)n)) return FALSE;
    }
}

BOOL CLinkAsyncIO::PostStreamRecv()
{
    // Without a buffer of our own: a receive of no bytes, done once bytes (or the end) are there.
    if (m_pRecvBuf == nullptr) return AsyncIOPostRecv(nullptr, 0, MakeUserData(LINK_ASYNC_OP_RECV), AsyncIOCallBack);
    return AsyncIOPostRecv(m_pRecvBuf, m_dwRecvBufSize, MakeUserData(LINK_ASYNC_OP_RECV), AsyncIOCallBack);
}

BOOL CLinkAsyncIO::AsyncIOPostSend(const BYTE* pData, DWORD dwLen, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack)
{
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    if (sock == QMT_INVALID_SOCKET) return TRUE;
    m_nUnCompCount.fetch_add(1);
    if (QMT_AsyncIO_SendEx(sock, pData, dwLen, (UINT_PTR)ulUserData, fnCallBack) != 0) {
        CompletionDone();
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkAsyncIO::AsyncIOPostSend, QMT_AsyncIO_SendEx Failed, m_socketAsyncIO[%d], syserror[%d], "
            "m_nUserID[%d]",
            P32(this), (int)sock, (int)CoreBase_GetSysLastError(), m_nUserID);
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkAsyncIO::AsyncIOPostConnect(const QMT_ADDR_T* pAddr, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack,
                                      int32_t iUserID)
{
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    if (sock == QMT_INVALID_SOCKET) {
        lock.release();
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, Invalid m_socketAsyncIO", P32(this));
        return FALSE;
    }
    if (fnCallBack == nullptr || ulUserData == 0) {
        lock.release();
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, Invalid Param, pCallBack[0x%X], pUserData[0x%X]",
                        P32(this), P32((const void*)fnCallBack), Low32(ulUserData));
        return FALSE;
    }
    m_nUserID = iUserID;
    m_nUnCompCount.fetch_add(1);
    if (QMT_AsyncIO_ConnectEx(sock, pAddr, nullptr, 0, (UINT_PTR)ulUserData, fnCallBack, 0) != 0) {
        CompletionDone();
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkAsyncIO::AsyncIOPostConnect, QMT_AsyncIO_ConnectEx Failed, syserror[%d], m_nUserID[%d]",
            P32(this), (int)CoreBase_GetSysLastError(), m_nUserID);
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkAsyncIO::AsyncConnect(const QMT_ADDR_T* pAddr, int32_t iUserID)
{
    if (pAddr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::AsyncConnect, Invalid Param, pAddr == NULL", P32(this));
        return FALSE;
    }
    // The runtime copies the address at the post.
    return AsyncIOPostConnect(pAddr, MakeUserData(LINK_ASYNC_OP_CONNECT), AsynIOCmdCallBack, iUserID);
}

BOOL CLinkAsyncIO::SendPieces(const BYTE* pSendBuf, DWORD dwSendLen, QMT_ASYNCIO_CALLBACK fnCallBack, DWORD* pSent)
{
    // One call's pieces stay together: the runtime sends in posting order per socket.
    DWORD dwSent = 0;
    BOOL bRet = TRUE;
    {
        qmt::qmt_lock_guard lock(&m_csSendLock);
        const uint64_t ulUserData = MakeUserData(LINK_ASYNC_OP_SEND);
        while (dwSent < dwSendLen) {
            DWORD dwPiece = dwSendLen - dwSent;
            if (dwPiece > LINK_ASYNC_SEND_PIECE) dwPiece = LINK_ASYNC_SEND_PIECE;
            if (!AsyncIOPostSend(pSendBuf + dwSent, dwPiece, ulUserData, fnCallBack)) {
                bRet = FALSE;
                break;
            }
            dwSent += dwPiece;
        }
    }
    *pSent = dwSent;
    return bRet;
}

BOOL CLinkAsyncIO::SendData(const BYTE* pSendBuf, DWORD dwSendLen)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::SendData, m_bInit is False", P32(this));
        return FALSE;
    }
    if (pSendBuf == nullptr || dwSendLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::SendData, Invalid Param, pSendBuf[0x%X], uiSendLen[%u]",
                        P32(this), P32(pSendBuf), dwSendLen);
        return FALSE;
    }
    DWORD dwSent = 0;
    if (!SendPieces(pSendBuf, dwSendLen, AsyncIOCallBack, &dwSent)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::SendData, Failed, NeedSendLen[%u], RealSendLen[%u]",
                        P32(this), dwSendLen, dwSent);
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkAsyncIO::SendCmdDataSync(const BYTE* pSendBuf, DWORD dwSendLen)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::SendCmdDataSync, m_bInit is False", P32(this));
        return FALSE;
    }
    if (pSendBuf == nullptr || dwSendLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::SendCmdDataSync, Invalid Param, pSendBuf[0x%X], uiSendLen[%u]", P32(this),
                        P32(pSendBuf), dwSendLen);
        return FALSE;
    }
    DWORD dwSent = 0;
    if (!SendPieces(pSendBuf, dwSendLen, AsynIOCmdCallBack, &dwSent)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::SendCmdDataSync, AsyncIOPostSend, Failed, uiSendLen[%u], nRealSendLen[%u]",
                        P32(this), dwSendLen, dwSent);
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkAsyncIO::ResumeRecvThread()
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, m_bInit is False", P32(this));
        return FALSE;
    }
    if (!m_bBindAsync.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, m_bBindAsync is False", P32(this));
        return FALSE;
    }
    if (!HasRecvBuffer()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, m_pRecvBuf == NULL", P32(this));
        return FALSE;
    }
    if (!PostStreamRecv()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::ResumeRecvThread, AsyncIOPostRecv Failed", P32(this));
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkAsyncIO::RecvCmdDataSync(BYTE* pBuf, DWORD dwLen)
{
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvCmdDataSync, m_bInit is False", P32(this));
        return FALSE;
    }
    if (!m_bBindAsync.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvCmdDataSync, m_bBindAsync is False", P32(this));
        return FALSE;
    }
    if (pBuf == nullptr || dwLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvCmdDataSync, Invalid Param, pBuf[0x%X], dwLen[%u]",
                        P32(this), P32(pBuf), dwLen);
        return FALSE;
    }
    return AsyncIOPostRecv(pBuf, dwLen, MakeUserData(LINK_ASYNC_OP_RECV), AsynIOCmdCallBack);
}

// ---- completions ---------------------------------------------------------------------

BOOL CLinkAsyncIO::CheckAsyncCallbackUserData(uint64_t ulUserData)
{
    const int32_t nAsyncHandle = LinkAsyncUserData::Handle(ulUserData);
    const WORD wGen = LinkAsyncUserData::Generation(ulUserData);
    const WORD wOwnGen = (WORD)(m_wAsyncGen.load() & LinkAsyncUserData::kGenMask);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    if (nAsyncHandle != m_iAsyncHandle.load()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::CheckAsyncCallbackUserData, nAsyncHandle[%d] != m_iAsyncHandle[%d], "
                        "m_socketAsyncIO[%d], pUserData[0x%X], m_nUserID[%d]",
                        P32(this), nAsyncHandle, (int)m_iAsyncHandle.load(), (int)sock, Low32(ulUserData), m_nUserID);
        return FALSE;
    }
    // The handle was handed out again since the operation was posted.
    if (wGen != wOwnGen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::CheckAsyncCallbackUserData, wGeneration[%d] != m_wAsyncGen[%d], "
                        "m_socketAsyncIO[%d], nAsyncHandle[%d], pUserData[0x%X], m_nUserID[%d]",
                        P32(this), (int)wGen, (int)wOwnGen, (int)sock, nAsyncHandle, Low32(ulUserData), m_nUserID);
        return FALSE;
    }
    if (sock == QMT_INVALID_SOCKET) return TRUE;
    const WORD wSocket = LinkAsyncUserData::Socket(ulUserData);
    const WORD wSocketTemp = (WORD)((uint64_t)sock & 0xFFFF);
    if (wSocket != wSocketTemp) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkAsyncIO::CheckAsyncCallbackUserData, wSocket[%d] != wSocketTemp[%d], m_socketAsyncIO[%d], "
            "nAsyncHandle[%d], pUserData[0x%X], m_nUserID[%d]",
            P32(this), (int)wSocket, (int)wSocketTemp, (int)sock, nAsyncHandle, Low32(ulUserData), m_nUserID);
        return FALSE;
    }
    return TRUE;
}

void CLinkAsyncIO::AsynIOCmdCallBack(uint32_t dwStatus, uint32_t dwBytes, UINT_PTR pUserData)
{
    (void)dwStatus;
    (void)dwBytes;
    const uint64_t ulUserData = (uint64_t)pUserData;
    if (ulUserData == 0) return;
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        CoreBase_Assert();
        LogModule_Print(LOG_LEVEL_DBG, "CLinkAsyncIO::AsynIOCmdCallBack, GetAsyncManager Failed");
        return;
    }
    const int32_t iHandle = LinkAsyncUserData::Handle(ulUserData);
    if (!pMgr->LockHandle(iHandle)) return;
    CLinkAsyncIO* pInstance = pMgr->GetObjectByHandle(iHandle);
    if (pInstance != nullptr && pInstance->CheckAsyncCallbackUserData(ulUserData)) pInstance->CompletionDone();
    pMgr->UnlockHandle(iHandle);
}

void CLinkAsyncIO::AsyncIOCallBack(uint32_t dwStatus, uint32_t dwBytes, UINT_PTR pUserData)
{
    const uint64_t ulUserData = (uint64_t)pUserData;
    if (ulUserData == 0) return;
    CAsyncManager* pMgr = GetAsyncManager();
    if (pMgr == nullptr) {
        CoreBase_Assert();
        LogModule_Print(LOG_LEVEL_DBG, "CLinkAsyncIO::AsyncIOCallBack, GetAsyncManager Failed");
        return;
    }
    const int32_t iHandle = LinkAsyncUserData::Handle(ulUserData);
    const DWORD dwOp = LinkAsyncUserData::Op(ulUserData);
    if (!pMgr->LockHandle(iHandle)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkAsyncIO::AsyncIOCallBack, LockMember Failed iAsyncHandle[%d], pUsrData[0x%X]", 0u,
                        iHandle, Low32(ulUserData));
        return;
    }
    CLinkAsyncIO* pInstance = pMgr->GetObjectByHandle(iHandle);
    if (pInstance == nullptr) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CLinkAsyncIO::AsyncIOCallBack, pInstance is NULL, iAsyncHandle[%d], pUsrData[0x%X], OpType[%d]", iHandle,
            Low32(ulUserData), (int)dwOp);
        pMgr->UnlockHandle(iHandle);
        return;
    }
    // A completion of another binding is neither delivered nor counted: it would
    // unbalance the count that Stop waits on.
    if (pInstance->CheckAsyncCallbackUserData(ulUserData)) {
        if (pInstance->HasRecvBuffer()) {
            switch (dwOp) {
            case LINK_ASYNC_OP_RECV:
                if (pInstance->m_pSSLTrans.load() != nullptr && dwStatus == 0 && dwBytes > 0) {
                    pInstance->RecvStreamDataSync(dwBytes);
                } else {
                    pInstance->RecvStreamData(dwStatus, dwBytes);
                }
                break;
            case LINK_ASYNC_OP_SEND:
            case 2: break;
            default:
                LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::AsyncIOCallBack, Unknown OpType[%d]",
                                P32(pInstance), (int)dwOp);
                break;
            }
        }
        pInstance->CompletionDone();
    }
    pMgr->UnlockHandle(iHandle);
}

DWORD CLinkAsyncIO::CallUserRecvCB(BYTE* pData, DWORD dwLen, DWORD dwStatus)
{
    if (m_fnRecv == nullptr) return 0;
    return m_fnRecv(m_pUser, pData, dwLen, dwStatus);
}

void CLinkAsyncIO::ReportRecvEnd(DWORD dwStatus, DWORD dwBytes, int iSock)
{
    const bool bClosed = dwStatus == NET_KPL_NETWORK_RECV_ERROR;
    LogModule_PrintTag(LOG_TAG_LINK,
                       bClosed ? "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_KPL_NETWORK_RECV_ERROR, "
                                 "m_socketAsyncIO[%d]"
                               : "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_KPL_SOCKETCLOSE_ERROR, "
                                 "m_socketAsyncIO[%d]",
                       P32(this), iSock);
    if (!CallUserRecvCB(m_pRecvBuf, dwBytes, dwStatus)) {
        LogModule_PrintTag(LOG_TAG_LINK,
                           bClosed ? "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB 2 Failed, m_socketAsyncIO[%d]"
                                   : "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB 1 Failed, m_socketAsyncIO[%d]",
                           P32(this), iSock);
    }
}

void CLinkAsyncIO::RecvStreamData(DWORD dwStatus, DWORD dwBytes)
{
    const DWORD bSeen = m_bFirstCompSeen.exchange(1);
    const int iSock = (int)m_socketAsyncIO.load();

    if (dwStatus != 0) {
        if (dwStatus == QMT_ERR_OPERATION_ABORTED && !bSeen) {
            if (!PostStreamRecv()) {
                LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CLinkAsyncIO::RecvStreamData, AsyncIOPostRecv Failed", P32(this));
                // Receiving has ended: the link must hear of it once.
                if (IsSocketValid()) CallUserRecvCB(nullptr, 0, NET_KPL_NETWORK_RECV_ERROR);
            }
            return;
        }
        if (IsSocketValid()) ReportRecvEnd(NET_KPL_SOCKETCLOSE_ERROR, dwBytes, iSock);
        return;
    }

    if (m_pRecvBuf == nullptr) {
        RecvOnDemand();
        return;
    }
    if (dwBytes == 0) {
        ReportRecvEnd(NET_KPL_NETWORK_RECV_ERROR, 0, iSock);
        return;
    }

    if (!CallUserRecvCB(m_pRecvBuf, dwBytes, NET_KPL_NOERROR)) {
        LogModule_PrintTag(
            LOG_TAG_LINK,
            "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB False, NET_KPL_NOERROR, m_socketAsyncIO[%d]", P32(this),
            iSock);
        return;
    }
    if (!PostStreamRecv()) {
        LogModule_PrintTag(LOG_TAG_LINK,
                           "[0x%X]CLinkAsyncIO::RecvStreamData, AsyncIOPostRecv Failed, NET_KPL_NETWORK_RECV_ERROR, "
                           "m_socketAsyncIO[%d]",
                           P32(this), iSock);
        if (!CallUserRecvCB(nullptr, 0, NET_KPL_NETWORK_RECV_ERROR)) {
            LogModule_PrintTag(LOG_TAG_LINK,
                               "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB NET_KPL_NETWORK_RECV_ERROR Failed, "
                               "m_socketAsyncIO[%d]",
                               P32(this), iSock);
        }
    }
}

namespace {

// Receives of one readiness (a turn) before the link waits again behind the others, so
// that one busy device does not keep a worker from them.
constexpr int kOnDemandReads = 16;
// A target that waits has the socket hold back at most this much: the system takes the
// mark as room to keep in the receive buffer.
constexpr DWORD kLowWaterMax = 256 * 1024;
// At most this much in a turn arrives in one or two pieces (the loopback's segments and a
// receive offload's are up to 64 KiB).
constexpr DWORD kNoteTurnMax = 128 * 1024;

// Bytes known to wait in the socket behind the chunk this thread's receive callback is
// handed (0: not known).
thread_local DWORD t_dwRecvBehind = 0;

// The receive buffer of links without one of their own: the calling worker thread's.
BYTE* ThreadRecvBuffer(DWORD dwSize)
{
    struct Holder {
        BYTE* p = nullptr;
        DWORD dwSize = 0;
        ~Holder() { CMemoryMgr::DelArray(p); }
    };
    thread_local Holder t;
    if (t.dwSize < dwSize) {
        CMemoryMgr::DelArray(t.p);
        t.p = static_cast<BYTE*>(CMemoryMgr::NewArray(dwSize));
        t.dwSize = t.p != nullptr ? dwSize : 0;
    }
    return t.p;
}

}  // namespace

DWORD CLinkAsyncIO::GetRecvBehind() { return t_dwRecvBehind; }

void CLinkAsyncIO::RecvOnDemand()
{
    const int iSock = (int)m_socketAsyncIO.load();
    DWORD dwWaiting = 0;
    // Woken at a raised mark (or by the end): what waits is known, and the first target
    // takes it rather than wait again.
    BOOL bMayWait = TRUE;
    // A link whose frames come in pieces (it waited for a frame's rest, or takes more in a
    // turn than arrives at once) lets each edge disarm its socket: on one that stays
    // armed, the next frame's pieces arriving while it reads would wake workers for nothing.
    const BOOL bInPieces = m_dwLowWater.load() > 1;
    DWORD dwTurnBytes = 0;
    if (m_dwLowWater.load() > 1) {
        bMayWait = FALSE;
        dwWaiting = WaitingBytes();
    }
    DWORD dwWaitFor = 0;
    BOOL bHold = FALSE;
    for (int i = 0; i < kOnDemandReads; ++i) {
        DWORD dwWant = dwWaiting;
        DWORD dwAsk = 0;
        BYTE* pTarget = m_fnTarget(m_pUser, &dwWant, bMayWait ? &dwAsk : nullptr);
        if (pTarget == nullptr && dwAsk != 0) {
            // The target takes its bytes together: the socket holds them back till then.
            dwWaitFor = dwAsk;
            break;
        }
        bMayWait = TRUE;
        if (pTarget == nullptr || dwWant == 0) {
            const DWORD dwAtMost = pTarget == nullptr ? dwWant : 0;
            pTarget = ThreadRecvBuffer(m_dwRecvBufSize);
            dwWant = dwAtMost != 0 && dwAtMost < m_dwRecvBufSize ? dwAtMost : m_dwRecvBufSize;
            if (pTarget == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkAsyncIO::RecvOnDemand, New Buffer Failed, dwSize[%u]",
                                P32(this), m_dwRecvBufSize);
                CallUserRecvCB(nullptr, 0, NET_KPL_NETWORK_RECV_ERROR);
                return;
            }
        }
        int32_t n = 0;
        DWORD dwError = 0;
        {
            // As a posted receive: Stop's close or a reset cannot come between the test and the receive.
            qmt::qmt_lock_guard lock(&m_csSendLock);
            const QMT_SOCKET sock = m_socketAsyncIO.load();
            if (sock == QMT_INVALID_SOCKET) return;
            int32_t iQueued = -1;
            n = QMT_RecvStreamNoWait(sock, pTarget, dwWant, m_byQueuedHint == kHintOn ? &iQueued : nullptr,
                                     !bInPieces && dwTurnBytes + dwWant <= kNoteTurnMax ? 1 : 0);
            if (n < 0) dwError = QMT_GetSysLastError();
            // A full receive leaves more behind: how much, so that a frame's buffer can
            // grow to hold it at once. Told by the receive itself once the socket was asked
            // to (on the first full receive: a link of small frames never needs it).
            uint32_t uWaiting = 0;
            if (n > 0 && (DWORD)n == dwWant) {
                if (iQueued >= 0) {
                    uWaiting = (uint32_t)iQueued;
                } else {
                    if (m_byQueuedHint == kHintNotAsked)
                        m_byQueuedHint = QMT_SetRecvQueuedHint(sock, 1) == 0 ? kHintOn : kHintRefused;
                    if (QMT_IoCtl(sock, QMT_FIONREAD, &uWaiting) != 0) uWaiting = 0;
                }
            }
            dwWaiting = uWaiting;
        }
        if (n > 0) {
            dwTurnBytes += (DWORD)n;
            t_dwRecvBehind = dwWaiting;
            const DWORD bGoOn = CallUserRecvCB(pTarget, (DWORD)n, NET_KPL_NOERROR);
            t_dwRecvBehind = 0;
            if (!bGoOn) {
                LogModule_PrintTag(
                    LOG_TAG_LINK,
                    "[0x%X]CLinkAsyncIO::RecvStreamData, CallUserRecvCB False, NET_KPL_NOERROR, m_socketAsyncIO[%d]",
                    P32(this), iSock);
                return;
            }
            // A short receive emptied the socket, and a full one may have left nothing:
            // wait for the next bytes. A connection that had its share waits its turn, one
            // that had more than its share over time waits longer.
            bHold = bGoOn == LINK_ASYNC_RECV_HOLD;
            if ((DWORD)n < dwWant || dwWaiting == 0 || bGoOn == LINK_ASYNC_RECV_YIELD || bHold) break;
            continue;
        }
        if (n < 0 && dwError == QMT_ERR_WOULDBLOCK) break;
        // The peer closed (0), or the receive failed: as a completion that said so.
        ReportRecvEnd(n == 0 ? NET_KPL_NETWORK_RECV_ERROR : NET_KPL_SOCKETCLOSE_ERROR, 0, iSock);
        return;
    }
    SetLowWater(dwWaitFor);
    if (bHold) HoldNextRecv();
    if (!PostStreamRecv()) {
        LogModule_PrintTag(LOG_TAG_LINK,
                           "[0x%X]CLinkAsyncIO::RecvStreamData, AsyncIOPostRecv Failed, NET_KPL_NETWORK_RECV_ERROR, "
                           "m_socketAsyncIO[%d]",
                           P32(this), iSock);
        CallUserRecvCB(nullptr, 0, NET_KPL_NETWORK_RECV_ERROR);
    }
}

void CLinkAsyncIO::SetLowWater(DWORD dwWaitFor)
{
    const DWORD dwMark = dwWaitFor == 0 ? 1 : dwWaitFor < kLowWaterMax ? dwWaitFor : kLowWaterMax;
    // What waits now arrived with what was just received.
    m_dwHeldSeen.store(0);
    if (dwMark == m_dwLowWater.load()) return;
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    if (sock == QMT_INVALID_SOCKET) return;
    // Refused: the bytes come as they arrive, as without a mark.
    if (QMT_SetRecvLowWater(sock, dwMark) == 0) m_dwLowWater.store(dwMark);
}

void CLinkAsyncIO::HoldNextRecv()
{
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    // Refused: the receive comes at once, as without a hold.
    if (sock != QMT_INVALID_SOCKET) (void)QMT_AsyncIO_HoldRecv(sock, LINK_ASYNC_RECV_HOLD_MS);
}

DWORD CLinkAsyncIO::WaitingBytes()
{
    qmt::qmt_lock_guard lock(&m_csSendLock);
    const QMT_SOCKET sock = m_socketAsyncIO.load();
    uint32_t uWaiting = 0;
    if (sock == QMT_INVALID_SOCKET || QMT_IoCtl(sock, QMT_FIONREAD, &uWaiting) != 0) return 0;
    return uWaiting;
}

DWORD CLinkAsyncIO::HeldBackArrivals()
{
    if (m_dwLowWater.load() <= 1) return 0;
    const DWORD dwWaiting = WaitingBytes();
    const DWORD dwSeen = m_dwHeldSeen.exchange(dwWaiting);
    return dwWaiting > dwSeen ? dwWaiting - dwSeen : 0;
}

int32_t CLinkAsyncIO::ReadSSLPiece(CSSLTrans* pSSLTrans, DWORD dwBytes, int32_t* pMore)
{
    // The read may make the connection answer (a key update): that ciphertext leaves
    // before any record sealed after it.
    std::lock_guard<std::recursive_mutex> guard(pSSLTrans->ConnLock());
    const int32_t nLength =
        *pMore < 1 ? pSSLTrans->SSLTrans_read_with_BIO(m_pRecvBuf, dwBytes, m_pRecvBuf, m_dwRecvBufSize, pMore)
                   : pSSLTrans->SSLTrans_read_with_BIO(nullptr, 0, m_pRecvBuf, m_dwRecvBufSize, pMore);
    FlushSSLCipher();
    return nLength;
}

void CLinkAsyncIO::RecvStreamDataSync(DWORD dwBytes)
{
    m_bFirstCompSeen.store(1);
    CSSLTrans* pSSLTrans = m_pSSLTrans.load();
    int32_t iMore = 0;
    int32_t nLength = ReadSSLPiece(pSSLTrans, dwBytes, &iMore);
    while (nLength > 0) {
        // The callback runs without the object's lock: it may send on the link.
        if (!CallUserRecvCB(m_pRecvBuf, (DWORD)nLength, NET_KPL_NOERROR)) return;
        // Drain the plaintext still held, without new ciphertext.
        iMore = 1;
        nLength = ReadSSLPiece(pSSLTrans, 0, &iMore);
    }
    if (nLength < 0) {
        if (!PostStreamRecv()) {
            LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CLinkAsyncIO::RecvStreamDataSync, AsyncIOPostRecv Failed", P32(this));
            CallUserRecvCB(nullptr, 0, NET_KPL_NETWORK_RECV_ERROR);
        }
        return;
    }
    CallUserRecvCB(nullptr, 0, NET_KPL_SOCKETCLOSE_ERROR);
    LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CLinkAsyncIO::RecvStreamDataSync, nLength[%d], nStatus[%d]", P32(this),
                    nLength, NET_KPL_SOCKETCLOSE_ERROR);
}

}  // namespace Kavrin

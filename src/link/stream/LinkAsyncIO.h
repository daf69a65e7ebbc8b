// The asynchronous-IO part embedded in every link: binds the link's socket to the
// manager's completion queue, posts receives, sends and connects, and turns completions
// into calls of the link's receive callback.
//
// One stream receive is posted at a time and the next only after the callback returned
// non-zero, and every completion is handled under the lock of the link's handle, so the
// receive callback of one link never runs twice at once. The callback must not stop or
// release its own link.
#ifndef LINK_ASYNC_IO_H
#define LINK_ASYNC_IO_H

#include <atomic>

#include "QMT.h"

// Receive statuses handed to the receive callbacks of links.
#ifndef NET_KPL_NOERROR
#define NET_KPL_NOERROR 0
#endif
#ifndef NET_KPL_NETWORK_RECV_ERROR
#define NET_KPL_NETWORK_RECV_ERROR 9
#endif
#ifndef NET_KPL_RECV_TIMEOUT
#define NET_KPL_RECV_TIMEOUT 10
#endif
#ifndef NET_KPL_SOCKETCLOSE_ERROR
#define NET_KPL_SOCKETCLOSE_ERROR 73
#endif

#define LINK_ASYNC_DEFAULT_RECV_BUF 0x40000  // 256 KiB
#define LINK_ASYNC_SEND_PIECE 16384
#define LINK_ASYNC_STOP_POLL_MS 10
#define LINK_ASYNC_STOP_POLL_COUNT 550

// Operations carried in the completion user value.
#define LINK_ASYNC_OP_RECV 0
#define LINK_ASYNC_OP_SEND 1
#define LINK_ASYNC_OP_CONNECT 3

// Receive callback of a link: non-zero to go on receiving; LINK_ASYNC_RECV_YIELD when
// the connection took its share of this turn: the link goes on receiving, but only once
// the connections ready before it had theirs.
// LINK_ASYNC_RECV_HOLD when it took more than its share over time: as YIELD, and its next
// receive waits LINK_ASYNC_RECV_HOLD_MS first (a link receiving on a thread of its own
// waits as long before it receives again).
typedef DWORD (*LINK_ASYNC_RECV_CALLBACK)(void* pUser, BYTE* pData, DWORD dwLength, DWORD dwStatus);
#define LINK_ASYNC_RECV_YIELD 2
#define LINK_ASYNC_RECV_HOLD 3
#define LINK_ASYNC_RECV_HOLD_MS 250
// Where the next received bytes go straight to (a frame in progress), at most *pLength of
// them; NULL for the receive buffer, *pLength then the most to receive into it (0: what
// it holds). The receive callback then gets that address. On the way in *pLength holds
// the bytes known to wait in the socket (0: not known).
// pWaitFor, when not NULL: the link may wait for more bytes first. A target that would
// rather take them together returns NULL with *pWaitFor the bytes it waits for.
typedef BYTE* (*LINK_ASYNC_RECV_TARGET)(void* pUser, DWORD* pLength, DWORD* pWaitFor);

namespace Kavrin {

class CAsyncManager;
class CSSLTrans;
class CSendAccount;

// The 64-bit value given with every posted operation and handed back with its
// completion: the handle, its generation, the operation and the low bits of the socket.
// Bit 63 is always set, so no value we post is ever 0.
struct LinkAsyncUserData {
    static constexpr uint64_t kHandleMask = 0xFFFFFFull;  // bits 0-23
    static constexpr int kOpShift = 24;                   // bits 24-31
    static constexpr int kSocketShift = 32;               // bits 32-47
    static constexpr int kGenShift = 48;                  // bits 48-62
    static constexpr uint64_t kGenMask = 0x7FFFull;
    static constexpr uint64_t kMarker = 1ull << 63;

    static uint64_t Make(int32_t iHandle, WORD wGeneration, DWORD dwOp, QMT_SOCKET sock)
    {
        return kMarker | (static_cast<uint64_t>(static_cast<uint32_t>(iHandle)) & kHandleMask) |
               (static_cast<uint64_t>(dwOp & 0x3) << kOpShift) |
               (static_cast<uint64_t>(static_cast<uint64_t>(sock) & 0xFFFF) << kSocketShift) |
               ((static_cast<uint64_t>(wGeneration) & kGenMask) << kGenShift);
    }
    static int32_t Handle(uint64_t v) { return static_cast<int32_t>(v & kHandleMask); }
    static DWORD Op(uint64_t v) { return static_cast<DWORD>((v >> kOpShift) & 0xFF); }
    static WORD Socket(uint64_t v) { return static_cast<WORD>((v >> kSocketShift) & 0xFFFF); }
    static WORD Generation(uint64_t v) { return static_cast<WORD>((v >> kGenShift) & kGenMask); }
};

class CLinkAsyncIO {
public:
    CLinkAsyncIO();
    virtual ~CLinkAsyncIO();
    CLinkAsyncIO(const CLinkAsyncIO&) = delete;
    CLinkAsyncIO& operator=(const CLinkAsyncIO&) = delete;

    // Posts one stream receive into the receive buffer.
    virtual BOOL ResumeRecvThread();

    // Binds the socket; stream mode needs callback and user. dwBufSize 0 keeps the size.
    // With fnTarget the link holds no receive buffer of its own: it waits for readability,
    // then receives into the user's target or the calling thread's buffer of dwBufSize,
    // as long as bytes are there.
    BOOL Start(QMT_SOCKET sock, LINK_ASYNC_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
               LINK_ASYNC_RECV_TARGET fnTarget = nullptr);
    // Command mode (dwCmdMode 1): no receive callback, no buffer, completions only counted.
    BOOL StartCmd(QMT_SOCKET sock, DWORD dwCmdMode);
    // Unbinds, closes the socket (unless it was reset), waits for the pending
    // operations of stream mode and releases the handle.
    BOOL Stop();

    BOOL RecvCmdDataSync(BYTE* pBuf, DWORD dwLen);
    BOOL SendCmdDataSync(const BYTE* pSendBuf, DWORD dwSendLen);
    // The pieces refer to the caller's buffer, which must stay valid until they complete.
    BOOL SendData(const BYTE* pSendBuf, DWORD dwSendLen);
    BOOL AsyncConnect(const QMT_ADDR_T* pAddr, int32_t iUserID);

    void SetSSLTrans(CSSLTrans* pSSLTrans) { m_pSSLTrans.store(pSSLTrans); }
    // Posts a buffer of our own (from CoreBase_NewArray); its completion releases it, and
    // so does a refusal. The caller's data is never referred to after the call.
    BOOL PostOwnedBuffer(BYTE* pOwned, DWORD dwLen);
    // Posts a copy of the data whose dwLen bytes the caller reserved in pAccount: they
    // stay counted there until the socket took them (or the send was dropped with the
    // connection). FALSE when refused; the reservation is then still the caller's.
    BOOL PostAccountedCopy(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount);
    // Posts all ciphertext the TLS object holds in its send BIO (written by a seal that
    // did not fit, or by the connection itself, as answers to key updates).
    BOOL FlushSSLCipher();
    // Owned buffers posted and not yet completed. For checks.
    static DWORD GetPendingOwnedSends();
    // Inside a receive callback: bytes known to wait in the socket behind the chunk
    // handed over (0: not known), so that a frame can take its whole buffer at once.
    static DWORD GetRecvBehind();
    // Bytes that arrived under a raised low-water mark since the last look or the last
    // receive (0 when no mark is raised): held back by the socket, they were not handed
    // over, yet the peer sent them.
    DWORD HeldBackArrivals();
    void SetShutdownOnStop(BYTE byShutdown) { m_byShutdownOnStop = byShutdown; }
    // Gives the socket back without closing it: it leaves the queue now (its pending
    // operations complete as aborted) and Stop closes nothing.
    void ResetSocket();
    BOOL IsBindAsync() const { return m_bBindAsync.load(); }
    BOOL IsSocketValid() const { return m_socketAsyncIO.load() != QMT_INVALID_SOCKET; }
    QMT_SOCKET GetSocket() const { return m_socketAsyncIO.load(); }
    int32_t GetAsyncHandle() const { return m_iAsyncHandle.load(); }
    int32_t GetUnCompCount() const { return m_nUnCompCount.load(); }

    // Completion callbacks given to the queue.
    static void AsyncIOCallBack(uint32_t dwStatus, uint32_t dwBytes, UINT_PTR pUserData);
    static void AsynIOCmdCallBack(uint32_t dwStatus, uint32_t dwBytes, UINT_PTR pUserData);

    // The manager the links use: the core's, unless a test put its own in place.
    static CAsyncManager* GetAsyncManager();
    static void SetManagerForTest(CAsyncManager* pMgr);

private:
    BOOL AsyncIOPostRecv(BYTE* pBuf, DWORD dwLen, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack);
    // The next receive of stream mode, into the whole receive buffer.
    BOOL PostStreamRecv();
    // Caller holds the send lock.
    BOOL AsyncIOPostSend(const BYTE* pData, DWORD dwLen, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack)
        REQUIRES(m_csSendLock);
    BOOL AsyncIOPostConnect(const QMT_ADDR_T* pAddr, uint64_t ulUserData, QMT_ASYNCIO_CALLBACK fnCallBack,
                            int32_t iUserID);
    BOOL SendPieces(const BYTE* pSendBuf, DWORD dwSendLen, QMT_ASYNCIO_CALLBACK fnCallBack, DWORD* pSent);
    uint64_t MakeUserData(DWORD dwOp) const;
    BOOL CheckAsyncCallbackUserData(uint64_t ulUserData);
    void RecvStreamData(DWORD dwStatus, DWORD dwBytes);
    // The end of receiving (the peer closed, or an error) told to the callback, and logged.
    void ReportRecvEnd(DWORD dwStatus, DWORD dwBytes, int iSock);
    // Readable, without a buffer of our own: receives until nothing is left (or a fair share
    // was taken), then waits again.
    void RecvOnDemand();
    // The socket's low-water mark for a target that waits for dwWaitFor bytes (0: none).
    void SetLowWater(DWORD dwWaitFor);
    // The next receive waits LINK_ASYNC_RECV_HOLD_MS before it is tried.
    void HoldNextRecv();
    // Bytes waiting in the socket (0 when closed or unknown), under the state lock.
    DWORD WaitingBytes();
    BOOL HasRecvBuffer() const { return m_pRecvBuf != nullptr || m_fnTarget != nullptr; }
    void RecvStreamDataSync(DWORD dwBytes);
    // One read through the TLS object under its lock, and the ciphertext it produced posted.
    int32_t ReadSSLPiece(CSSLTrans* pSSLTrans, DWORD dwBytes, int32_t* pMore);
    DWORD CallUserRecvCB(BYTE* pData, DWORD dwLen, DWORD dwStatus);
    void ReleaseBinding();
    void DebugStopStatus();
    // One posted operation is done; wakes a Stop waiting for the last one.
    void CompletionDone();
    // Waits until no posted operation is left, at most dwMaxMs: TRUE when none is.
    BOOL WaitCompletions(DWORD dwMaxMs);

    std::atomic<QMT_SOCKET> m_socketAsyncIO;
    BYTE* m_pRecvBuf;
    DWORD m_dwRecvBufSize;
    QMT_HANDLE m_hAsyncIOQueue;
    LINK_ASYNC_RECV_CALLBACK m_fnRecv;
    LINK_ASYNC_RECV_TARGET m_fnTarget;
    // The socket's receive low-water mark: 1, or raised while a target waits for bytes.
    std::atomic<DWORD> m_dwLowWater;
    std::atomic<DWORD> m_dwHeldSeen;  // bytes under the mark at the last look
    void* m_pUser;
    std::atomic<int32_t> m_nUnCompCount;
    std::atomic<DWORD> m_bStopWaiting;  // a Stop waits for m_nUnCompCount to reach 0
    std::atomic<BOOL> m_bBindAsync;
    QMT_MUTEX_T m_csSendLock;
    std::atomic<DWORD> m_bFirstCompSeen;
    BOOL m_bInit;
    std::atomic<int32_t> m_iAsyncHandle;
    std::atomic<WORD> m_wAsyncGen;
    // Whether the socket's receives tell the bytes left behind (asked once per binding).
    static constexpr BYTE kHintNotAsked = 0;
    static constexpr BYTE kHintOn = 1;
    static constexpr BYTE kHintRefused = 2;
    BYTE m_byQueuedHint;  // read and changed by the one receive running at a time
    std::atomic<CSSLTrans*> m_pSSLTrans;
    BYTE m_byShutdownOnStop;
    int32_t m_nUserID;
    DWORD m_bCmdAsync;
};

}  // namespace Kavrin

#endif

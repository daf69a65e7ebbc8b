// The connection object of a CSSLTrans: handshakes, reads and writes on the socket or
// through memory BIOs, and the thin connection and context slots.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Fetches the function table anew at each use. Methods that make several OpenSSL calls keep the
// pointer in a local named a.
inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// OpenSSL controls and options used here.
#define SSLTRANS_CTRL_OPTIONS 32
// Sent as a control only to OpenSSL before 1.1.1a, see SSLTrans_CTX_set_ecdhparam.
#define SSLTRANS_CTRL_SET_ECDH_AUTO 94
#define SSLTRANS_CTRL_SET_TLSEXT_HOSTNAME 55
#define SSLTRANS_TLSEXT_NAMETYPE_HOST_NAME 0
#define SSLTRANS_OP_CIPHER_SERVER_PREFERENCE 0x400000L
#define SSLTRANS_CTRL_MODE 33
#define SSLTRANS_MODE_AUTO_RETRY 4L
// The short wait used where no time-out applies: between write attempts, before the one retry of
// SSLTrans_read, and as a pause after a failed select.
#define SSLTRANS_POLL_MS 10
// Size of the stack block SSLTrans_read_with_timeout decrypts into before it copies to the caller.
#define SSLTRANS_READ_BLOCK 1024

// While OpenSSL writes on a socket, a peer that has gone raises no SIGPIPE in the host.
class SigPipeGuard {
public:
    // Begin and end must pair up on one guard object, which is why copying is deleted: a copy
    // would end the same guard twice. Callers open a small scope around the OpenSSL call and its
    // error query, so the guard is over before they wait or free the connection.
    SigPipeGuard() { QMT_SigPipeGuardBegin(&m_struGuard); }
    ~SigPipeGuard() { QMT_SigPipeGuardEnd(&m_struGuard); }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    QMT_SIGPIPE_GUARD m_struGuard;
};

// Waits on one socket for what the last OpenSSL call asked for: result of QMT_Select.
int WaitSocket(QMT_SOCKET sock, bool bRead, bool bWrite, DWORD dwMs)
{
    // A negative result is a select error, 0 means the time ran out and a positive one means the
    // socket is ready. A direction that is not asked for goes in as a null set, so select ignores
    // it.
    QMT_FD_SET struRead;
    QMT_FD_SET struWrite;
    QMT_FD_ZERO(&struRead);
    QMT_FD_ZERO(&struWrite);
    if (bRead) QMT_FD_SET_ADD(sock, &struRead);
    if (bWrite) QMT_FD_SET_ADD(sock, &struWrite);
    QMT_TIMEVAL struTime;
    // Splits the milliseconds into whole seconds and a microsecond rest: 1500 gives 1 second and
    // 500000 microseconds. A wait of 0 makes select a plain poll.
    struTime.tv_sec = (int32_t)(dwMs / 1000);
    struTime.tv_usec = (int32_t)((dwMs % 1000) * 1000);
    // Select wants the highest descriptor plus one as its first argument, and there is only this
    // one descriptor.
    return QMT_Select((int32_t)(sock + 1), bRead ? &struRead : nullptr, bWrite ? &struWrite : nullptr, nullptr,
                      &struTime);
}

// Milliseconds left of a time-out that started at dwStart (0 when none is).
DWORD TimeLeft(DWORD dwStart, DWORD dwTimeout)
{
    // The unsigned subtraction stays right when the tick counter wraps: a start at 0xFFFFFFF0 and
    // a present tick of 0x10 give 0x20, so 32 ms used, and a time-out of 100 has 68 left.
    const DWORD dwUsed = QMT_GetTimeTick() - dwStart;
    return dwUsed >= dwTimeout ? 0 : dwTimeout - dwUsed;
}

}  // namespace

// ---- the data buffer and the object lock ----

BOOL CSSLTrans::PrepareDataBuf()
{
    // Each handshake on a socket starts here with a new, zeroed buffer. Plaintext still waiting
    // from an earlier connection is dropped with the old buffer, so it can't be delivered as data
    // of the new one.
    if (m_pDataBuf != nullptr) {
        CoreBase_DelArray(m_pDataBuf);
        m_pDataBuf = nullptr;
        m_dwDataBufLen = 0;
    }
    // Set before the allocation, so the callers can log the size that could not be had.
    m_dwDataBufLen = SSL_DATA_BUF_LEN;
    m_pDataBuf = static_cast<BYTE*>(CoreBase_NewArray(m_dwDataBufLen));
    if (m_pDataBuf == nullptr) return FALSE;
    memset(m_pDataBuf, 0, m_dwDataBufLen);
    m_dwDataLen = 0;
    return TRUE;
}

// Ends the connection but keeps m_pSelfCtx, so SSLTrans_new can build the next one from the same
// context. The memory BIO methods and SSLTrans_SealCloseNotify take the same lock, so the
// connection can't vanish in the middle of one of them. A second call finds null pointers and
// frees nothing. The socket is not closed and m_iSocket keeps its value.
BOOL CSSLTrans::SSLTrans_free()
{
    std::lock_guard<std::recursive_mutex> guard(m_csConn);
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_free, m_pSSL[0x%X], m_pSelfCtx[0x%X]", P32(m_pSSL),
                       P32(m_pSelfCtx));
    if (m_pSSL != nullptr) {
        // One close notification, no wait for the peer's.
        SigPipeGuard sigGuard;
        (void)API()->SSLTrans_shutdown(m_pSSL, 0);
        // Must come after the shutdown, which needs the live connection to write its notification.
        // With memory BIOs that notification is freed here unread; a caller who wants to send it
        // uses SSLTrans_SealCloseNotify first.
        API()->SSLTrans_free(m_pSSL);
        m_pSSL = nullptr;
    }
    // The memory BIOs went with the connection.
    m_pRecvBIO = nullptr;
    m_pSendBIO = nullptr;
    // Plaintext not yet fetched is lost here. The null pointer makes a later SSLTrans_read return
    // -1.
    if (m_pDataBuf != nullptr) {
        CoreBase_DelArray(m_pDataBuf);
        m_pDataBuf = nullptr;
        m_dwDataLen = 0;
    }
    return TRUE;
}

// Yields null whatever the state of the object, so no SSLv3 connection can be set up from it.
const struct ssl_method_st* CSSLTrans::SSLTrans_SSLv3_method() { return nullptr; }

// Creates the connection that the handshakes and most slots below need; the context must exist
// first. Every failed handshake step that ends in SSLTrans_free makes another call necessary
// before the next attempt.
BOOL CSSLTrans::SSLTrans_new()
{
    if (m_pSelfCtx == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, NULL == m_pSelfCtx");
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    // This path sets CORE_ERR_ORDER and still goes on to succeed, so callers have to judge by the
    // return value and not by the last error. The old connection is freed without a close
    // notification.
    if (m_pSSL != nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X] != NULL", P32(m_pSSL));
        CoreBase_SetLastError(CORE_ERR_ORDER);
        // The new connection replaces the old one, which would otherwise be lost
        // with its BIOs.
        API()->SSLTrans_free(m_pSSL);
        m_pSSL = nullptr;
        m_pRecvBIO = nullptr;
        m_pSendBIO = nullptr;
    }
    m_pSSL = API()->SSLTrans_new(m_pSelfCtx, (SSL*)nullptr);
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, SSLTrans_new, Failed, m_pSelfCtx[0x%X]",
                        P32(m_pSelfCtx));
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X], m_pSelfCtx[0x%X]", P32(m_pSSL),
                       P32(m_pSelfCtx));
    return TRUE;
}

// Does the full teardown of SSLTrans_free and not just the TLS shutdown, so the connection can't
// be used afterwards. SSLTrans_free has no failing path, so the result is TRUE even when there was
// no connection.
BOOL CSSLTrans::SSLTrans_shutdown()
{
    const BOOL bRet = SSLTrans_free();
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_shutdown, m_iSocket[%d], bRet[%d]", P32(this),
                       (int)m_iSocket, bRet);
    return bRet;
}

// For connections on memory BIOs: puts the close notification into the send BIO as ciphertext and
// leaves the connection alive. The caller then collects it with SSLTrans_write_with_BIO at length
// 0, sends it, and only then frees the connection.
BOOL CSSLTrans::SSLTrans_SealCloseNotify()
{
    std::lock_guard<std::recursive_mutex> guard(m_csConn);
    if (m_pSSL == nullptr || m_pSendBIO == nullptr) return FALSE;
    // SSL_shutdown gives 0 when our notification is written but the peer's has not come, and 1
    // when both are done. Both count as success here; only a negative result is a failure.
    return API()->SSLTrans_shutdown(m_pSSL, 0) >= 0 ? TRUE : FALSE;
}

BOOL CSSLTrans::SSL_BIO_set_read_write()
{
    // Already attached: new BIOs would push out the present ones along with any ciphertext still
    // inside them.
    if (m_pRecvBIO != nullptr && m_pSendBIO != nullptr) return TRUE;
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) return FALSE;
    // The receive BIO holds ciphertext from the peer that OpenSSL has yet to read, the send BIO
    // ciphertext that OpenSSL has written and the caller has yet to send.
    m_pRecvBIO = a->SSLTrans_bio_new(a->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr), (BIO*)nullptr);
    if (m_pRecvBIO == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Recv Failed",
                        P32(this));
        return FALSE;
    }
    m_pSendBIO = a->SSLTrans_bio_new(a->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr), (BIO*)nullptr);
    // The receive BIO does not belong to the connection yet, so it has to be freed here. Its
    // pointer is cleared too, so that a later call starts from nothing.
    if (m_pSendBIO == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Send Failed",
                        P32(this));
        (void)a->SSLTrans_bio_free(m_pRecvBIO, 0);
        m_pRecvBIO = nullptr;
        return FALSE;
    }
    // From here on the connection owns both BIOs and frees them with itself; the members are only
    // borrowed pointers. OpenSSL also releases the BIO that was attached before, such as the
    // socket BIO of a finished accept.
    a->SSLTrans_set_bio(m_pSSL, m_pRecvBIO, m_pSendBIO);
    return TRUE;
}

// The caller owns the new BIO until it hands it to a connection with SSLTrans_set_bio.
struct bio_st* CSSLTrans::SSLTrans_BIO_new(const struct bio_method_st* pMethod)
{
    return API()->SSLTrans_bio_new(pMethod, (BIO*)nullptr);
}

const struct bio_method_st* CSSLTrans::SSLTrans_BIO_s_mem()
{
    return API()->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr);
}

// Works on the connection passed in and leaves m_pRecvBIO and m_pSendBIO alone, so the methods
// ending in _with_BIO know nothing of BIOs attached this way. Ownership of both passes to pSSL.
void CSSLTrans::SSLTrans_set_bio(struct ssl_st* pSSL, struct bio_st* pRead, struct bio_st* pWrite)
{
    API()->SSLTrans_set_bio(pSSL, pRead, pWrite);
}

int32_t CSSLTrans::SSLTrans_BIO_read(struct bio_st* pBIO, void* pBuf, int32_t iLen)
{
    return API()->SSLTrans_bio_read(pBIO, pBuf, iLen, 0);
}

int32_t CSSLTrans::SSLTrans_BIO_write(struct bio_st* pBIO, const void* pData, int32_t iLen)
{
    return API()->SSLTrans_bio_write(pBIO, pData, iLen, 0);
}

// iCloseFlag decides whether freeing the BIO closes the socket too.
struct bio_st* CSSLTrans::SSLTrans_BIO_new_dgram(int32_t iSocket, int32_t iCloseFlag)
{
    return API()->SSLTrans_bio_new_dgram(iSocket, iCloseFlag);
}

// The list is in wire format, each name behind a length byte: "h2" and "http/1.1" take 3 + 9 = 12
// bytes. It is what a client offers on connections made from this context.
int32_t CSSLTrans::SSLTrans_CTX_set_alpn_protos(const BYTE* pProtos, DWORD dwLen)
{
    if (m_pSelfCtx == nullptr) return 0;
    return API()->SSLTrans_CTX_set_alpn_protos(m_pSelfCtx, pProtos, (unsigned int)dwLen, 0);
}

// The same list format for this one connection in place of the context's. It has to be set after
// SSLTrans_new and before the handshake, since the list travels in the client's first message.
int32_t CSSLTrans::SSLTrans_set_alpn_protos(const BYTE* pProtos, DWORD dwLen)
{
    if (m_pSSL == nullptr) return 0;
    return API()->SSLTrans_set_alpn_protos(m_pSSL, pProtos, (unsigned int)dwLen, 0);
}

// Names the wanted host in the client's first message, so the call belongs between SSLTrans_new
// and the connect. OpenSSL offers this only as a control command; the cast drops const because the
// control takes a plain void pointer.
BOOL CSSLTrans::SSLTrans_set_tlsext_host_name(const char* pHostName)
{
    if (m_pSSL == nullptr) return FALSE;
    return (BOOL)API()->SSLTrans_ctrl(m_pSSL, SSLTRANS_CTRL_SET_TLSEXT_HOSTNAME,
                                      (long)SSLTRANS_TLSEXT_NAMETYPE_HOST_NAME, (void*)pHostName, 0L);
}

// The server's side of the protocol choice: OpenSSL calls fnSelect during a handshake and passes
// pArg through, so whatever pArg points to must live as long as the context can be used.
void CSSLTrans::SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnSelect, void* pArg)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_alpn_select_cb(m_pSelfCtx, (SSL_CTX_alpn_select_cb_func)fnSelect, pArg);
}

// Uses no state of the object, so it can be called from within a select callback. The result is
// not a copy: *ppOut points into one of the two lists given, which must outlive its use. With no
// common protocol OpenSSL points it at the client's first entry.
int32_t CSSLTrans::SSLTrans_select_next_proto(BYTE** ppOut, BYTE* pOutLen, const BYTE* pServer, DWORD dwServerLen,
                                              const BYTE* pClient, DWORD dwClientLen)
{
    return API()->SSLTrans_select_next_proto(ppOut, pOutLen, pServer, (unsigned int)dwServerLen, pClient,
                                             (unsigned int)dwClientLen, 0);
}

// The name belongs to the connection, is not zero-terminated and must not be freed; a length of 0
// means that no protocol was agreed. Without a connection neither output is written, so callers
// should set them beforehand.
void CSSLTrans::SSLTrans_get0_alpn_selected(const BYTE** ppData, DWORD* pLen)
{
    if (m_pSSL == nullptr) return;
    unsigned int uLen = 0;
    API()->SSLTrans_get0_alpn_selected(m_pSSL, ppData, &uLen);
    if (pLen != nullptr) *pLen = uLen;
}

// Without a context the answer is -1, the same value that is passed as the last argument of the
// call.
LONG CSSLTrans::SSLTrans_CTX_ctrl(int32_t iCmd, int32_t iLong, void* pArg)
{
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_ctrl, cmd[%d]", P32(this), iCmd);
    if (m_pSelfCtx == nullptr) return -1;
    return (LONG)API()->SSLTrans_CTX_ctrl(m_pSelfCtx, iCmd, (long)iLong, pArg, -1L);
}

// Sets the list and then makes a server follow its own order: with the list A:B and a client that
// prefers B, A is chosen. Only the result of the list is returned. The list governs TLS 1.2 and
// older; TLS 1.3 suites are configured separately in OpenSSL.
int32_t CSSLTrans::SSLTrans_set_cipher_list(const char* pList)
{
    if (m_pSSL == nullptr) return 0;
    COpenSSLAPI* a = API();
    const int32_t iRet = a->SSLTrans_set_cipher_list(m_pSSL, pList, 0);
    // The same split by version as in SSLTrans_CTX_set_cipher_list.
    if (a->GetVersion() >= OPENSSL_VERSION_1_1_1A) {
        (void)a->SSLTrans_set_options(m_pSSL, (uint64_t)SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (uint64_t)0);
    } else {
        (void)a->SSLTrans_ctrl(m_pSSL, SSLTRANS_CTRL_OPTIONS, SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (void*)nullptr, 0L);
    }
    return iRet;
}

// The context-wide form. A connection copies the options when it is created, so this has to run
// before SSLTrans_new for the preference to reach it.
int32_t CSSLTrans::SSLTrans_CTX_set_cipher_list(const char* pList)
{
    if (m_pSelfCtx == nullptr) return 0;
    COpenSSLAPI* a = API();
    const int32_t iRet = a->SSLTrans_CTX_set_cipher_list(m_pSelfCtx, pList, 0);
    // From 1.1.1a on the options are no control command any more: the control call
    // would change nothing.
    if (a->GetVersion() >= OPENSSL_VERSION_1_1_1A) {
        (void)a->SSLTrans_CTX_set_options(m_pSelfCtx, (uint64_t)SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (uint64_t)0);
    } else {
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_OPTIONS, SSLTRANS_OP_CIPHER_SERVER_PREFERENCE,
                                   (void*)nullptr, 0L);
    }
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_set_cipher_list", P32(this));
    return iRet;
}

// Sets no parameters and ignores its argument; the result is 0 in every case.
int32_t CSSLTrans::SSLTrans_CTX_set_dhparam(void* /*pUnused*/) { return 0; }

// Returns 1 on every path, even without a context, so the result says nothing about whether a
// setting was made.
int32_t CSSLTrans::SSLTrans_CTX_set_ecdhparam()
{
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_set_ecdhparam", P32(this));
    if (m_pSelfCtx == nullptr) return 1;
    COpenSSLAPI* a = API();
    // Old libraries must be told to choose the curve automatically. Newer ones do that by
    // themselves, and adding an option value of 0 changes no bit.
    if (a->GetVersion() < OPENSSL_VERSION_1_1_1A) {
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_OPTIONS, 0L, (void*)nullptr, 0L);
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_SET_ECDH_AUTO, 1L, (void*)nullptr, 0L);
    } else {
        (void)a->SSLTrans_CTX_set_options(m_pSelfCtx, (uint64_t)0, (uint64_t)0);
    }
    return 1;
}

// Cookies let a DTLS server check a client's address before it keeps state for it. This callback
// and the verify callback belong together: the second must accept exactly what the first produced
// for the same client.
void CSSLTrans::SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnGenerate)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_cookie_generate_cb(m_pSelfCtx, (OPENSSL_COOKIE_GEN_CB)fnGenerate);
}

void CSSLTrans::SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnVerify)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_cookie_verify_cb(m_pSelfCtx, (OPENSSL_COOKIE_VERIFY_CB)fnVerify);
}

// The caller chooses the answer for the case without a connection; the same value goes on as the
// last argument of the call.
LONG CSSLTrans::SSLTrans_ctrl(int32_t iCmd, int32_t iLong, void* pArg, int32_t iMissing)
{
    if (m_pSSL == nullptr) return iMissing;
    return (LONG)API()->SSLTrans_ctrl(m_pSSL, iCmd, (long)iLong, pArg, (long)iMissing);
}

int32_t CSSLTrans::SSLTrans_CTX_set_ssl_version(SSL_CTX* pCtx, const SSL_METHOD* pMethod)
{
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_set_ssl_version(pCtx, pMethod, -1);
}

// The object keeps ownership. The pointer dies with SSLTrans_free, SSLTrans_shutdown, a failed
// handshake or the next SSLTrans_new, so it should not be stored.
struct ssl_st* CSSLTrans::SSLTrans_GetSSL() { return m_pSSL; }

struct ssl_ctx_st* CSSLTrans::SSLTrans_GetSSLCtx() { return m_pSelfCtx; }

// ---- handshakes ----

BOOL CSSLTrans::SSLTrans_connect(int64_t fdSocket)
{
    // The client handshake in a single call, meant for a blocking socket: a result other than 1
    // counts as failure, so a "would block" from a non-blocking socket ends the connection too.
    // Failures past the first check free the connection.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_connect, m_pSSL == NULL, fdSocket[%d]", (int)fdSocket);
        return FALSE;
    }
    if (!PrepareDataBuf()) {
        LogModule_Print(LOG_LEVEL_INF,
                        "CSSLTrans::SSLTrans_connect, New m_pDataBuf Failed, m_dwDataBufLen[%d], fdSocket[%d]",
                        (int)m_dwDataBufLen, (int)fdSocket);
        SSLTrans_free();
        return FALSE;
    }
    // Gives the connection one socket BIO for both directions. That BIO does not close the socket,
    // so the socket stays the caller's whatever becomes of the handshake.
    if (a->SSLTrans_set_fd(m_pSSL, (int)fdSocket, 0) == 0) {
        LogModule_Print(LOG_LEVEL_INF,
                        "CSSLTrans::SSLTrans_connect, SSLTrans_set_fd Failed, fdSocket[%d], m_pSSL[0x%X]",
                        (int)fdSocket, P32(m_pSSL));
        SSLTrans_free();
        return FALSE;
    }
    int iRet;
    {
        SigPipeGuard sigGuard;
        iRet = a->SSLTrans_connect(m_pSSL, -1);
    }
    if (iRet == 1) {
        // Recorded only after success: SSLTrans_write and the timed reads and writes refuse to
        // work while m_iSocket is invalid.
        m_iSocket = (QMT_SOCKET)fdSocket;
        LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_connect, SUCC, m_iSocket[%d], m_pSSL[0x%X]",
                           (int)m_iSocket, P32(m_pSSL));
        return TRUE;
    }
    LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_connect, SSLTrans_connect Failed, m_pSSL[0x%X], fdSocket[%d]",
                    P32(m_pSSL), (int)fdSocket);
    SSLTrans_free();
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_connect_with_timeout(int64_t fdSocket, DWORD dwTimeOut)
{
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, NULL == m_pSSL", P32(this));
        return FALSE;
    }
    if (!PrepareDataBuf()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, New m_pDataBuf Failed, m_dwDataBufLen[%d]",
                        P32(this), (int)m_dwDataBufLen);
        return FALSE;
    }
    const QMT_SOCKET sock = (QMT_SOCKET)fdSocket;
    // On a blocking socket SSL_connect could sit in the kernel past the time-out. The socket is
    // not switched back, so later reads and writes on it must cope with "would block".
    QMT_SetNonBlock(sock, 1);
    if (a->SSLTrans_set_fd(m_pSSL, (int)fdSocket, 0) == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_set_fd Failed, m_pSSL[0x%X], "
                        "fdSocket[%d]",
                        P32(this), P32(m_pSSL), (int)fdSocket);
        SSLTrans_free();
        return FALSE;
    }
    (void)a->SSLTrans_ctrl(m_pSSL, SSLTRANS_CTRL_MODE, SSLTRANS_MODE_AUTO_RETRY, (void*)nullptr, 149L);
    // Both start false because the client speaks first: the first round goes straight to the
    // connect without waiting on the socket.
    bool bWantRead = false;
    bool bWantWrite = false;
    const DWORD dwStart = QMT_GetTimeTick();
    // With a time-out of 0 the body never runs, and the connection is freed without an attempt.
    while (QMT_GetTimeTick() - dwStart < dwTimeOut) {
        if (bWantRead || bWantWrite) {
            // Only what is left of the time-out.
            const int iSel = WaitSocket(sock, bWantRead, bWantWrite, TimeLeft(dwStart, dwTimeOut));
            // Each attempt says anew what it needs, so the old wish must not leak into the next
            // wait.
            bWantRead = bWantWrite = false;
            if (iSel < 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Failed, m_pSSL[0x%X], "
                                "fdSocket[%d], iTimeout[%d], syserror[%d]",
                                P32(this), P32(m_pSSL), (int)fdSocket, (int)dwTimeOut, (int)QMT_GetSysLastError());
                SSLTrans_free();
                return FALSE;
            }
            // The wait had all the remaining time, so its end is the end of the whole time-out.
            if (iSel == 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, select Timeout, m_pSSL[0x%X], "
                                "fdSocket[%d], iTimeout[%d]",
                                P32(this), P32(m_pSSL), (int)fdSocket, (int)dwTimeOut);
                SSLTrans_free();
                return FALSE;
            }
        }
        int iErr;
        {
            SigPipeGuard sigGuard;
            const int iRet = a->SSLTrans_connect(m_pSSL, 0);
            // Has to follow the call directly and on the same thread: OpenSSL works the error out
            // from that result, the connection and the thread's error queue.
            iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
        }
        if (iErr == SSL_ERROR_NONE) {
            m_iSocket = sock;
            LogModule_PrintTag(LOG_TAG_SSL,
                               "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SUCC, m_pSSL[0x%X], fdSocket[%d]",
                               P32(this), P32(m_pSSL), (int)fdSocket);
            return TRUE;
        }
        // The handshake is not over, it needs the peer's next bytes. The next round waits for them
        // and calls connect again, which resumes where it stopped.
        if (iErr == SSL_ERROR_WANT_READ) {
            bWantRead = true;
            continue;
        }
        if (iErr == SSL_ERROR_WANT_WRITE) {
            bWantWrite = true;
            continue;
        }
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, SSLTrans_connect Failed, iSSLError[%d], "
                        "m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                        P32(this), iErr, P32(m_pSSL), (int)fdSocket, (int)dwTimeOut);
        SSLTrans_free();
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_ERR,
                    "[0x%X]CSSLTrans::SSLTrans_connect_with_timeout, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                    P32(this), P32(m_pSSL), (int)fdSocket, (int)dwTimeOut);
    SSLTrans_free();
    return FALSE;
}

BOOL CSSLTrans::SSLTrans_accept(int64_t fdSocket)
{
    // The server handshake in a single call on the socket. On success FinishAccept moves the
    // connection to memory BIOs, so afterwards the caller carries the ciphertext and uses the
    // methods ending in _with_BIO.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_accept, m_pSSL == NULL", P32(this));
        return FALSE;
    }
    if (!PrepareAccept(fdSocket, "SSLTrans_accept", false)) return FALSE;
    int iRet;
    int iErr = 0;
    {
        SigPipeGuard sigGuard;
        iRet = a->SSLTrans_accept(m_pSSL, -1);
        // Asked before logging and before SSLTrans_free, whose own OpenSSL calls could change the
        // answer.
        if (iRet != 1) iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
    }
    if (iRet != 1) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_accept, SSLTrans_accept Failed, m_pSSL[0x%X], iRet:%d, iSSLError:%d, "
            "systemerr:%d",
            P32(this), P32(m_pSSL), iRet, iErr, (int)Utils_GetSysLastError());
        SSLTrans_free();
        return FALSE;
    }
    return FinishAccept(fdSocket, "SSLTrans_accept");
}

BOOL CSSLTrans::PrepareAccept(int64_t fdSocket, const char* pSlot, bool bTimed)
{
    // Common start of all accepts: a fresh buffer, then the socket. It frees the connection on
    // failure, so its callers simply return FALSE. pSlot is only the method name for the log.
    if (!PrepareDataBuf()) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::%s, New m_pDataBuf Failed, m_dwDataBufLen[%d]", P32(this),
                        pSlot, (int)m_dwDataBufLen);
        SSLTrans_free();
        return FALSE;
    }
    // Needed for the timed accepts, where OpenSSL must return "want read" or "want write" instead
    // of blocking past the deadline.
    if (bTimed) QMT_SetNonBlock((QMT_SOCKET)fdSocket, 1);
    // The untimed accept of a DTLS session keeps the BIO it was given.
    if ((bTimed || !m_bDTLS) && API()->SSLTrans_set_fd(m_pSSL, (int)fdSocket, 0) == 0) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::%s, SSLTrans_set_fd Failed, m_pSSL[%d], fdSocket[%d]",
                        P32(this), pSlot, (int)P32(m_pSSL), (int)fdSocket);
        SSLTrans_free();
        return FALSE;
    }
    return TRUE;
}

BOOL CSSLTrans::FinishAccept(int64_t fdSocket, const char* pSlot)
{
    // Runs only after a finished handshake. Attaching the memory BIOs releases the socket BIO but
    // leaves the socket open, and m_iSocket remembers it. If both memory BIOs were attached
    // earlier they stay in place.
    if (!SSL_BIO_set_read_write()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSL_BIO_set_read_write Failed, m_pSSL[0x%X]", P32(this),
                        pSlot, P32(m_pSSL));
        SSLTrans_free();
        return FALSE;
    }
    m_iSocket = (QMT_SOCKET)fdSocket;
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::%s, SUCC, m_iSocket[%d]", P32(this), pSlot, (int)m_iSocket);
    return TRUE;
}

BOOL CSSLTrans::AcceptWithTimeout(int64_t fdSocket, DWORD dwTimeOut, const char* pSlot)
{
    // The handshake loop shared by both timed accepts. Success leaves the socket BIO attached and
    // m_iSocket unset, because the two callers finish differently; a failure has already freed the
    // connection.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_accept_with_timeout, m_pSSL == NULL, fdSocket:%d",
                        P32(this), (int)fdSocket);
        return FALSE;
    }
    if (!PrepareAccept(fdSocket, pSlot, true)) return FALSE;
    const QMT_SOCKET sock = (QMT_SOCKET)fdSocket;
    const DWORD dwStart = QMT_GetTimeTick();
    for (;;) {
        // Checked before each attempt, so a time-out of 0 fails at once and a peer that sends
        // little by little can't hold the loop open beyond its time.
        const DWORD dwLeft = TimeLeft(dwStart, dwTimeOut);
        if (dwLeft == 0) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Timeout, m_pSSL[0x%X], fdSocket[%d], iTimeout[%d]",
                            P32(this), pSlot, P32(m_pSSL), (int)fdSocket, (int)dwTimeOut);
            SSLTrans_free();
            return FALSE;
        }
        int iRet;
        int iErr = 0;
        {
            SigPipeGuard sigGuard;
            iRet = a->SSLTrans_accept(m_pSSL, -1);
            if (iRet != 1) iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
        }
        if (iRet == 1) return TRUE;
        if (iErr == SSL_ERROR_WANT_READ || iErr == SSL_ERROR_WANT_WRITE) {
            // The socket wakes us when the peer's next flight arrives; a select error or
            // the end of the time ends the handshake on the next round.
            if (WaitSocket(sock, iErr == SSL_ERROR_WANT_READ, iErr == SSL_ERROR_WANT_WRITE,
                           TimeLeft(dwStart, dwTimeOut)) < 0) {
                // A failing select returns immediately, so without this pause the loop would spin
                // at full speed until the deadline. With it there are at most about 100 rounds a
                // second.
                QMT_Sleep(SSLTRANS_POLL_MS);
            }
            continue;
        }
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::%s, SSLTrans_accept Failed, iSSLError[%d], m_pSSL[0x%X], fdSocket[%d], "
                        "iTimeout[%d], systemerr[%d]",
                        P32(this), pSlot, iErr, P32(m_pSSL), (int)fdSocket, (int)dwTimeOut,
                        (int)Utils_GetSysLastError());
        SSLTrans_free();
        return FALSE;
    }
}

// Ends on memory BIOs like SSLTrans_accept, so data then goes through SSLTrans_read_with_BIO and
// SSLTrans_write_with_BIO.
BOOL CSSLTrans::SSLTrans_accept_with_timeout(int64_t fdSocket, DWORD dwTimeOut)
{
    if (!AcceptWithTimeout(fdSocket, dwTimeOut, "SSLTrans_accept_with_timeout")) return FALSE;
    return FinishAccept(fdSocket, "SSLTrans_accept");
}

// Unlike SSLTrans_accept_with_timeout it leaves the socket BIO in place, so SSLTrans_read,
// SSLTrans_write and their timed forms work directly on the socket afterwards.
BOOL CSSLTrans::SSLTrans_SynAccept_with_timeout(int64_t fdSocket, DWORD dwTimeOut)
{
    if (!AcceptWithTimeout(fdSocket, dwTimeOut, "SSLTrans_SynAccept_with_timeout")) return FALSE;
    m_iSocket = (QMT_SOCKET)fdSocket;
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_SynAccept_with_timeout, SUCC, m_iSocket[%d]", P32(this),
                       (int)m_iSocket);
    return TRUE;
}

// ---- data on the socket ----

int32_t CSSLTrans::SSLTrans_write(const BYTE* pData, DWORD dwLen)
{
    // Sends everything or fails: the result is dwLen or -1, and after -1 the caller can't tell how
    // much went out. A length of 0 returns 0 without touching OpenSSL. There is no overall time
    // limit, so the call lasts as long as the peer accepts nothing.
    COpenSSLAPI* a = API();
    if (m_iSocket == QMT_INVALID_SOCKET || m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_write, Invalid Param, m_iSocket[%d], m_pSSL[0x%X]",
                        P32(this), (int)m_iSocket, P32(m_pSSL));
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    DWORD dwDone = 0;
    while (dwDone < dwLen) {
        int iRet;
        int iErr = 0;
        {
            SigPipeGuard sigGuard;
            // After a "want write" OpenSSL expects the same data again. That holds here because
            // dwDone moves only when bytes were accepted.
            iRet = a->SSLTrans_write(m_pSSL, pData + dwDone, (int)(dwLen - dwDone), -1);
            if (iRet <= 0) iErr = a->SSLTrans_get_error(m_pSSL, iRet, SSL_ERROR_SYSCALL);
        }
        if (iRet > 0) {
            dwDone += (DWORD)iRet;
            continue;
        }
        // A full send buffer can show up in two ways, as a request of OpenSSL or as a system error
        // of the socket; both mean waiting and trying again.
        if (iErr == SSL_ERROR_WANT_WRITE ||
            (iErr == SSL_ERROR_SYSCALL && Utils_GetSysLastError() == QMT_ERR_WOULDBLOCK)) {
            WaitSocket(m_iSocket, false, true, SSLTRANS_POLL_MS);
            continue;
        }
        return -1;
    }
    return (int32_t)dwLen;
}

int32_t CSSLTrans::DeliverBuffered(BYTE* pBuf, DWORD dwSize, DWORD* pDrained)
{
    // Hands out the front of m_pDataBuf and keeps the rest. With 100 bytes stored and dwSize 40 it
    // copies 40, moves the other 60 to the front and sets *pDrained to 0; a next call with 80
    // returns 60 and sets it to 1.
    const DWORD dwCount = m_dwDataLen < dwSize ? m_dwDataLen : dwSize;
    if (dwCount > 0) memcpy(pBuf, m_pDataBuf, dwCount);
    if (m_dwDataLen > dwSize) {
        // The two ranges can overlap when more than dwSize bytes remain, which memcpy does not
        // allow.
        memmove(m_pDataBuf, m_pDataBuf + dwSize, m_dwDataLen - dwSize);
        m_dwDataLen -= dwSize;
        if (pDrained != nullptr) *pDrained = 0;
    } else {
        m_dwDataLen = 0;
        if (pDrained != nullptr) *pDrained = 1;
    }
    return (int32_t)dwCount;
}

int32_t CSSLTrans::SSLTrans_read(BYTE* pBuf, DWORD dwSize, DWORD* pDrained)
{
    // Reads one portion of plaintext into m_pDataBuf and delivers from there. A result of 0 needs
    // the system error to be understood: EAGAIN or "would block" means nothing yet, 0 means the
    // peer has closed. *pDrained is written only on the paths through DeliverBuffered.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr || m_pDataBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, NULL == m_pSSL", P32(this));
        return -1;
    }
    if (pBuf == nullptr || dwSize == 0) return -1;
    // Leftovers go first and alone, without a look at the socket. This keeps the byte order and
    // avoids waiting while data is at hand.
    if (m_dwDataLen > 0) return DeliverBuffered(pBuf, dwSize, pDrained);

    // A short first read makes OpenSSL decrypt a whole record, and SSL_pending then tells how much
    // of it is left. For a record of 1000 bytes the loop reads 4, sees 996 pending, reads those,
    // sees 0 and stops, so it does not wait for a further record.
    DWORD dwWant = 4;
    BOOL bRetry = TRUE;
    while (dwWant != 0) {
        // Never more than the buffer has room for.
        const DWORD dwRoom = m_dwDataBufLen - m_dwDataLen;
        // The buffer is full. Plaintext that did not fit stays inside OpenSSL for a later call.
        if (dwRoom == 0) break;
        if (dwWant > dwRoom) dwWant = dwRoom;
        int iRet;
        int iErr = 0;
        {
            SigPipeGuard sigGuard;
            iRet = a->SSLTrans_read(m_pSSL, m_pDataBuf + m_dwDataLen, (int)dwWant, -1);
            if (iRet <= 0) iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
        }
        if (iRet > 0) {
            m_dwDataLen += (DWORD)iRet;
            dwWant = (DWORD)a->SSLTrans_pending(m_pSSL, 0);
            continue;
        }
        // Data read earlier in this call is still delivered. With none, the result is 0 and the
        // cleared system error tells a close from "nothing yet".
        if (iErr == SSL_ERROR_ZERO_RETURN) {
            // The peer closed: no error of the system stands for it.
            QMT_SetSysLastError(0);
            break;
        }
        if (iErr == SSL_ERROR_WANT_READ) {
            LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_WANT_READ, m_pSSL[0x%X]",
                            P32(this), P32(m_pSSL));
            // One short second chance for a record that is just arriving, and only while there is
            // nothing to deliver. bRetry keeps this to a single wait of 10 ms, so the call stays
            // nearly non-blocking.
            if (bRetry && m_dwDataLen == 0) {
                bRetry = FALSE;
                WaitSocket(m_iSocket, true, false, SSLTRANS_POLL_MS);
                continue;
            }
            // Nothing complete yet: the caller reads this as "would block".
            if (m_dwDataLen == 0) QMT_SetSysLastError(EAGAIN);
            break;
        }
        if (iErr == SSL_ERROR_NONE) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_NONE, m_pSSL[0x%X]", P32(this),
                            P32(m_pSSL));
            break;
        }
        if (iErr == SSL_ERROR_SYSCALL) {
            const DWORD dwSys = Utils_GetSysLastError();
            if (dwSys == QMT_ERR_WOULDBLOCK) {
                // What was read before stays deliverable.
                if (m_dwDataLen > 0) break;
                return 0;
            }
            if (dwSys == 0) {
                // The peer went without a close notification: a close all the same.
                break;
            }
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSL_ERROR_SYSCALL, syserror[%d]", P32(this),
                            (int)dwSys);
            // Bytes stored before the error stay in m_pDataBuf, and the next call delivers them
            // before it reads again.
            return -1;
        }
        // All three conditions are needed to treat this as a close: with a system error set, or
        // with data already read, the same code is reported as a failure below.
        if (iErr == SSL_ERROR_SSL && m_dwDataLen == 0 && Utils_GetSysLastError() == 0) {
            // OpenSSL 3 reports a peer that went without a close notification this way.
            break;
        }
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read, SSLTrans_read Failed, iSSLError[%d]", P32(this),
                        iErr);
        return -1;
    }
    return DeliverBuffered(pBuf, dwSize, pDrained);
}

int32_t CSSLTrans::SSLTrans_write_with_timeout(int64_t fdSocket, const BYTE* pData, int32_t iLen, int32_t iTimeOut)
{
    // Returns iLen when all is sent, a smaller count when the time runs out and -1 on an error.
    // The waits use fdSocket while the data goes through the connection, so the caller must pass
    // the socket the handshake was made on.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, NULL == m_pSSL", P32(this));
        return -1;
    }
    if (m_iSocket == QMT_INVALID_SOCKET) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid m_iSocket[%d]",
                          P32(this), (int)m_iSocket);
        return -1;
    }
    if (pData == nullptr || iLen <= 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, Invalid Param, pSendData[0x%X], iDataLen[%d]",
                          P32(this), P32(pData), iLen);
        return -1;
    }
    const QMT_SOCKET sock = (QMT_SOCKET)fdSocket;
    // Only -1 means no limit. Other negative values become 0, which writes only as long as the
    // socket is writable at once.
    const bool bForever = iTimeOut == -1;
    const DWORD dwTimeout = iTimeOut < 0 ? 0 : (DWORD)iTimeOut;
    const DWORD dwStart = QMT_GetTimeTick();
    int32_t iSent = 0;
    bool bWantRead = false;
    while (iSent < iLen) {
        // Without a limit the wait runs in slices of 10 ms, and an empty slice just starts the
        // next one.
        const DWORD dwWait = bForever ? SSLTRANS_POLL_MS : TimeLeft(dwStart, dwTimeout);
        const int iSel = WaitSocket(sock, bWantRead, true, dwWait);
        if (iSel < 0) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Failed, fdSocket[%d], syserror[%d]",
                              P32(this), (int)fdSocket, (int)QMT_GetSysLastError());
            return -1;
        }
        if (iSel == 0) {
            if (bForever) continue;
            CoreBase_WriteLog(
                LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, select Timeout, fdSocket[%d], iTimeout[%d]", P32(this),
                (int)fdSocket, iTimeOut);
            // A caller that goes on after this must offer the same bytes from this offset, since
            // OpenSSL may hold a record that is only partly sent.
            return iSent;
        }
        bWantRead = false;
        int iRet;
        int iErr;
        {
            SigPipeGuard sigGuard;
            iRet = a->SSLTrans_write(m_pSSL, pData + iSent, iLen - iSent, 0);
            iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
        }
        if (iErr == SSL_ERROR_NONE) {
            iSent += iRet;
        } else if (iErr == SSL_ERROR_WANT_READ) {
            // TLS can need input before it can write, for example during a renegotiation, so the
            // next wait watches for incoming data as well.
            bWantRead = true;
        } else if (iErr != SSL_ERROR_WANT_WRITE) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_write_with_timeout, SSLTrans_write Failed, fdSocket[%d], "
                              "iResult[%d], iError[%d]",
                              P32(this), (int)fdSocket, iRet, iErr);
            return -1;
        }
    }
    return iSent;
}

int32_t CSSLTrans::SSLTrans_read_with_timeout(int64_t fdSocket, BYTE* pBuf, int32_t iSize, int32_t iTimeOut)
{
    // Reads past m_pDataBuf, straight to the caller, so plaintext that SSLTrans_read has left
    // there is not seen here; the two should not be mixed on one connection. A result of 0 stands
    // for a time-out as well as for a close before any data.
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == m_pSSL", P32(this));
        return -1;
    }
    if (m_iSocket == QMT_INVALID_SOCKET) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Invalid m_iSocket[%d]",
                          P32(this), (int)m_iSocket);
        return -1;
    }
    if (pBuf == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, NULL == pRecvBuf, fdSocket[%d]",
                          P32(this), (int)fdSocket);
        return -1;
    }
    const QMT_SOCKET sock = (QMT_SOCKET)fdSocket;
    // Every negative value becomes 0, a single poll; -1 does not mean "no limit" here as it does
    // in SSLTrans_write_with_timeout.
    const DWORD dwTimeout = iTimeOut < 0 ? 0 : (DWORD)iTimeOut;
    const DWORD dwStart = QMT_GetTimeTick();
    int32_t iOffset = 0;
    bool bWantWrite = false;
    for (;;) {
        const int iSel = WaitSocket(sock, true, bWantWrite, TimeLeft(dwStart, dwTimeout));
        if (iSel < 0) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select Failed, syserror[%d], fdSocket[%d]",
                              P32(this), (int)QMT_GetSysLastError(), (int)fdSocket);
            return -1;
        }
        if (iSel == 0) {
            CoreBase_WriteLog(
                LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, select time out, iTimeout[%d], fdSocket[%d]", P32(this),
                iTimeOut, (int)fdSocket);
            return 0;
        }
        bool bWait = false;
        for (;;) {
            bWantWrite = false;
            BYTE byBlock[SSLTRANS_READ_BLOCK];
            int iRet;
            int iErr;
            {
                SigPipeGuard sigGuard;
                iRet = a->SSLTrans_read(m_pSSL, byBlock, (int)sizeof(byBlock), 0);
                iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
            }
            if (iRet < 0) {
                CoreBase_WriteLog(
                    LOG_LEVEL_ERR,
                    "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, SSLTrans_read Failed, syserror[%d], fdSocket[%d]",
                    P32(this), (int)QMT_GetSysLastError(), (int)fdSocket);
            }
            if (iErr == SSL_ERROR_NONE) {
                // Tested before the copy, so pBuf is never overrun. The block has already left
                // OpenSSL at this point, so the bytes of this call are lost to the caller; iSize
                // should have room for a full record, up to 16384 bytes of plaintext.
                if (iOffset + iRet > iSize) {
                    CoreBase_WriteLog(LOG_LEVEL_ERR,
                                      "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Buffer Not Enough, iBufLen[%d], "
                                      "iOffset[%d], iResult[%d], fdSocket[%d]",
                                      P32(this), iSize, iOffset, iRet, (int)fdSocket);
                    return -1;
                }
                memcpy(pBuf + iOffset, byBlock, (size_t)iRet);
                iOffset += iRet;
                // Plaintext held inside OpenSSL does not make the socket readable, so a select
                // would miss it. The inner loop therefore drains it: a record of 3000 bytes comes
                // as 1024, 1024 and 952.
                if (a->SSLTrans_pending(m_pSSL, 0) != 0) continue;
                return iOffset;
            }
            // The peer's close notification: what was collected so far is the result.
            if (iErr == SSL_ERROR_ZERO_RETURN) return iOffset;
            if (iErr == SSL_ERROR_WANT_READ) {
                bWait = true;
                break;
            }
            if (iErr == SSL_ERROR_WANT_WRITE) {
                // A read can also need to send first, so the next select watches both directions.
                bWantWrite = true;
                bWait = true;
                break;
            }
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[0x%X]CSSLTrans::SSLTrans_read_with_timeout, Other Error, iSSLError[%d], fdSocket[%d]",
                              P32(this), iErr, (int)fdSocket);
            return -1;
        }
        if (!bWait) return iOffset;
    }
}

// ---- memory BIOs ----

int32_t CSSLTrans::SSLTrans_read_with_BIO(const BYTE* pCipher, DWORD dwCipherLen, BYTE* pBuf, DWORD dwSize,
                                          int32_t* pMore)
{
    COpenSSLAPI* a = API();
    std::lock_guard<std::recursive_mutex> guard(m_csConn);
    // pMore works both ways. At 0 on entry, or as a null pointer, pCipher is new input; from 1 on
    // it is ignored and only what is already stored gets decrypted. On return, 1 asks for another
    // such call. Two records of 100 bytes in one input give 100, 100 and then -1, with *pMore at
    // 1, 1 and 0.
    int32_t iMoreIn = pMore != nullptr ? *pMore : 0;
    if (pMore != nullptr) *pMore = 0;
    if (m_pSSL == nullptr || m_pRecvBIO == nullptr || pBuf == nullptr || dwSize == 0) return 0;
    if (iMoreIn < 1) {
        // An empty input is not passed on but counts as fully written, so the comparison below
        // holds and the call just tries to read what is there.
        const int iWritten = dwCipherLen == 0 ? 0 : a->SSLTrans_bio_write(m_pRecvBIO, pCipher, (int)dwCipherLen, 0);
        if (iWritten != (int)dwCipherLen) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_bio_write Failed, bytes[%d] != in_len[%d]",
                P32(this), iWritten, (int)dwCipherLen);
            return 0;
        }
    }
    const int iRet = a->SSLTrans_read(m_pSSL, pBuf, (int)dwSize, 0);
    if (iRet > 0) {
        // Set after any successful read, even if nothing else is stored; the extra call then ends
        // with -1 and *pMore at 0.
        if (pMore != nullptr) *pMore = 1;
        return iRet;
    }
    const int iErr = a->SSLTrans_get_error(m_pSSL, iRet, 0);
    // An empty memory BIO looks to OpenSSL like a socket without data. The part of the record that
    // has arrived is kept, so the caller must not pass it in again.
    if (iErr == SSL_ERROR_WANT_READ) {
        // The record is not complete yet: the next ciphertext completes it.
        if (iMoreIn < 1) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed, bytes[%d] < 0", P32(this),
                            iRet);
        }
        return -1;
    }
    // A close notification, or ciphertext the connection cannot accept: either way the
    // connection is over.
    if (iMoreIn < 1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed, bytes[%d]",
                        P32(this), iRet);
    } else {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLTrans_read_with_BIO, SSLTrans_read Failed", P32(this));
    }
    return 0;
}

int32_t CSSLTrans::SSLTrans_write_with_BIO(const BYTE* pPlain, DWORD dwPlainLen, BYTE* pBuf, DWORD dwSize)
{
    // Seals plaintext into the send BIO and moves ciphertext from there to pBuf in the order it
    // was produced. Ciphertext is longer than its plaintext: 100 bytes under TLS 1.3 with AES-GCM
    // become 122. With dwSize 100 the first call returns 100, and a second one with length 0
    // fetches the other 22.
    COpenSSLAPI* a = API();
    std::lock_guard<std::recursive_mutex> guard(m_csConn);
    if (m_pSSL == nullptr || m_pSendBIO == nullptr || pBuf == nullptr || dwSize == 0) return 0;
    // Length 0 seals nothing: it only collects ciphertext the connection wrote by
    // itself (answers to the peer's key updates) or that did not fit last time.
    if (pPlain != nullptr && dwPlainLen > 0) (void)a->SSLTrans_write(m_pSSL, pPlain, (int)dwPlainLen, 0);
    // Takes at most dwSize bytes and leaves the rest in the BIO, so callers should repeat with
    // length 0 until the result is 0 before they regard everything as sent.
    const int iRead = a->SSLTrans_bio_read(m_pSendBIO, pBuf, (int)dwSize, 0);
    if (iRead > 0) return iRead;
    // An empty BIO is the normal end of a collecting call with length 0, so it is logged only when
    // there was plaintext to seal.
    if (dwPlainLen > 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_write_with_BIO, SSLTrans_bio_read Failed, nBIORead[%d], iSSLError[%d]",
            P32(this), iRead, a->SSLTrans_get_error(m_pSSL, iRead, 0));
    }
    return 0;
}

}  // namespace Kavrin

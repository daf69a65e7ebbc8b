// The DTLS server link of the packet-quality protocol type 25.
#include "link/zelk/ServerLinkZELKDTLS.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <memory>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"
#include "link/stream/LinkBase.h"
#include "link/zelk/ServerRoute.h"

namespace Kavrin {

namespace {

inline uint32_t NowMs() { return QMT_GetTimeTick(); }

COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// Record and handshake values of the datagram hello exchange.
const BYTE kRecordHandshake = 22;
const BYTE kClientHello = 1;
const BYTE kHelloVerifyRequest = 3;
// Type 1, version 2, epoch 2, sequence 6 and length 2 bytes.
const size_t kRecordHeader = 13;
// Type 1, length 3, message sequence 2, fragment offset 3 and fragment length 3 bytes.
const size_t kHandshakeHeader = 12;
const size_t kCookieMax = 255;
// Slot of a connection's extra data where ProcessHandshake leaves the client's address for the two
// cookie callbacks.
const int kCookieAddrIndex = 0;
// Controls of libraries older than 1.1.1a, where these were still SSL_ctrl commands.
const int kCtrlOptions = 32;
const int kCtrlListen = 75;  // the connection's extra data that holds the client's address

// Big-endian, as on the wire: the bytes 0, 1, 44 give 300.
inline uint32_t Get24(const BYTE* p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
inline void Put16(BYTE* p, uint32_t v)
{
    p[0] = (BYTE)(v >> 8);
    p[1] = (BYTE)v;
}
inline void Put24(BYTE* p, uint32_t v)
{
    p[0] = (BYTE)(v >> 16);
    Put16(p + 1, v);
}

// What the gate needs of a ClientHello datagram.
struct HELLO_VIEW {
    // Both pointers lead into the received datagram, so the view is good only while that buffer is
    // left alone.
    const BYTE* pSeq;  // 6-byte record sequence
    const BYTE* pCookie;
    DWORD dwCookieLen;
};

// A complete, unfragmented ClientHello of epoch 0 in the first record of the datagram;
// every length is checked against what is there.
BOOL ParseClientHello(const BYTE* p, DWORD n, HELLO_VIEW* pView)
{
    // The length test comes first, so the header bytes may be read. 0xFE opens every DTLS version
    // number; the second version byte is not tested, so a hello of DTLS 1.0 (FE FF) and one of 1.2
    // (FE FD) both go on.
    if (n < kRecordHeader || p[0] != kRecordHandshake || p[1] != 0xFE) return FALSE;
    // Bytes 3 and 4 are the epoch. After a handshake it is no longer 0 and the record is
    // encrypted, so its body cannot be read as a hello.
    if (p[3] != 0 || p[4] != 0) return FALSE;
    const size_t nRecord = ((size_t)p[11] << 8) | p[12];
    // n is at least 13 here, so the subtraction cannot wrap: a datagram of 200 bytes leaves room
    // for a record of at most 187.
    if (nRecord > n - kRecordHeader || nRecord < kHandshakeHeader) return FALSE;
    const BYTE* h = p + kRecordHeader;
    if (h[0] != kClientHello) return FALSE;
    const uint32_t dwBody = Get24(h + 1);
    const uint32_t dwOffset = Get24(h + 6);
    const uint32_t dwFragment = Get24(h + 9);
    // A hello split over several records has a fragment shorter than its body and is turned down,
    // since the cookie might lie in another piece.
    if (dwOffset != 0 || dwFragment != dwBody || dwFragment > nRecord - kHandshakeHeader) return FALSE;
    const BYTE* b = h + kHandshakeHeader;
    // off walks over the fields of varying length. With an empty session id it goes from 34 to 35,
    // the cookie's length is b[35] and the cookie starts at b + 36; a 32-byte session id moves
    // each of these on by 32. Each length byte is tested to lie inside the fragment before it is
    // read.
    size_t off = 2 + 32;  // client version, random
    if (off + 1 > dwFragment) return FALSE;
    off += 1 + b[off];  // session id
    if (off + 1 > dwFragment) return FALSE;
    const size_t nCookie = b[off];
    if (off + 1 + nCookie > dwFragment) return FALSE;
    pView->pSeq = p + 5;
    pView->pCookie = b + off + 1;
    pView->dwCookieLen = (DWORD)nCookie;
    return TRUE;
}

// The HelloVerifyRequest OpenSSL itself would send: record version of the method,
// DTLS 1.0 in the body, the client's record sequence echoed, message sequence 0.
DWORD BuildHelloVerify(BYTE* pOut, DWORD dwSSLVersion, const BYTE* pSeq, const BYTE* pCookie, DWORD dwCookieLen)
{
    // Version 2 bytes, cookie length 1. A 20-byte cookie gives a body of 23, a record length of 12
    // + 23 = 35 and a datagram of 13 + 35 = 48; pOut must have that room.
    const DWORD dwBody = 3 + dwCookieLen;
    BYTE* p = pOut;
    p[0] = kRecordHandshake;
    Put16(p + 1, dwSSLVersion == SSL_VERSION_DTLSV1_2 ? DTLS1_2_VERSION : DTLS1_VERSION);
    p[3] = 0;
    p[4] = 0;
    memcpy(p + 5, pSeq, 6);
    Put16(p + 11, kHandshakeHeader + dwBody);
    BYTE* h = p + kRecordHeader;
    h[0] = kHelloVerifyRequest;
    Put24(h + 1, dwBody);
    Put16(h + 4, 0);
    Put24(h + 6, 0);
    Put24(h + 9, dwBody);
    BYTE* b = h + kHandshakeHeader;
    Put16(b, DTLS1_VERSION);
    // One byte holds the length, which is why PassCookieGate refuses a cookie above kCookieMax
    // before it comes here.
    b[2] = (BYTE)dwCookieLen;
    memcpy(b + 3, pCookie, dwCookieLen);
    return (DWORD)(kRecordHeader + kHandshakeHeader + dwBody);
}

// The process's cookie secret, drawn once.
QMT_MUTEX_T* SecretLock()
{
    // The language initialises local statics once even when several threads arrive together, so
    // the lock needs no other guard. If its creation fails, every later call gives NULL as well.
    static QMT_MUTEX_T s_lock;
    static const int s_iCreated = QMT_MutexCreate(&s_lock, 0);
    return s_iCreated == 0 ? &s_lock : nullptr;
}
BYTE g_bySecret[ZELK_DTLS_COOKIE_SECRET_LEN];
std::atomic<DWORD> g_bSecret{0};

BOOL GetSecret(BYTE* pSecret)
{
    // Tested without the lock for the common case and again under it, so two threads arriving
    // first together draw one secret; a second draw would make the cookies already sent out
    // worthless.
    if (!g_bSecret.load()) {
        QMT_MUTEX_T* pLock = SecretLock();
        if (pLock == nullptr) return FALSE;
        qmt::qmt_lock_guard lock(pLock);
        if (!g_bSecret.load()) {
            if (API()->SSLTrans_RAND_Bytes(g_bySecret, (int)sizeof(g_bySecret)) <= 0) {
                LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::GenerateCookie, SSLTrans_RAND_Bytes Failed");
            } else {
                // Set only after the bytes are in place, as readers that see 1 copy them without
                // the lock. After a failed draw it stays 0 and the next caller tries again.
                g_bSecret.store(1);
            }
        }
        lock.release();
        if (!g_bSecret.load()) return FALSE;
    }
    memcpy(pSecret, g_bySecret, sizeof(g_bySecret));
    return TRUE;
}

int AcceptEveryCertificate(int /*iPreverify*/, X509_STORE_CTX* /*pStoreCtx*/) { return 1; }

}  // namespace

// Makes the map lock and one mutex for each entry. m_bDtlsInfoLocks becomes 1 only when all of
// them exist, and Start refuses to run without it. m_bWorkStopped begins at 1, so stopping a link
// that never started skips the DTLS part.
CServerLinkZELKDTLS::CServerLinkZELKDTLS()
    : m_hDTLSPool(nullptr),
      m_bDtlsInfoLocks(0),
      m_pServerRoute(nullptr),
      m_bStopDTLS(1),
      m_pSSLTrans(nullptr),
      m_dwSSLVersion(0),
      m_bMapLock(0),
      m_nItems(0),
      m_bWorkStopped(1)
{
    memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    memset(m_arrDtlsInfo, 0, sizeof(m_arrDtlsInfo));
    memset(&m_csMapLock, 0, sizeof(m_csMapLock));
    if (QMT_MutexCreate(&m_csMapLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CServerLinkZELKDTLS::CServerLinkZELKDTLS, QMT_MutexCreate m_csMapLock Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    m_bMapLock = 1;
    for (int i = 0; i < ZELK_DTLS_MAX_PEERS; i++) {
        // A failure at entry 3 destroys the mutexes 2, 1 and 0, then the map lock, and leaves both
        // flags at 0 so the destructor touches none of them.
        if (QMT_MutexCreate(&m_arrDtlsInfo[i].mutex, 0) != 0) {
            while (i > 0) QMT_MutexDestroy(&m_arrDtlsInfo[--i].mutex);
            QMT_MutexDestroy(&m_csMapLock);
            m_bMapLock = 0;
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return;
        }
    }
    m_bDtlsInfoLocks = 1;
}

CServerLinkZELKDTLS::~CServerLinkZELKDTLS()
{
    // A link that was never stopped (failed start, table teardown) ends its work too.
    Stop();
    delete m_pServerRoute;
    m_pServerRoute = nullptr;
    if (m_bDtlsInfoLocks) {
        // The guard goes out of scope with this block, so the map lock is free again when it is
        // destroyed below.
        qmt::qmt_lock_guard map(&m_csMapLock);
        for (DTLS_INFO& info : m_arrDtlsInfo) QMT_MutexDestroy(&info.mutex);
        m_bDtlsInfoLocks = 0;
    }
    if (m_bMapLock) {
        QMT_MutexDestroy(&m_csMapLock);
        m_bMapLock = 0;
    }
}

BOOL CServerLinkZELKDTLS::Start(uint64_t ullStartParam)
{
    if (!m_bDtlsInfoLocks) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Both flags are cleared before there is a pool or a receive thread: PostItem refuses work
    // while m_bStopDTLS is set, and StopDTLSWork does nothing while m_bWorkStopped is 1.
    m_bStopDTLS.store(0);
    m_bWorkStopped.store(0);
    QMT_THREADPOOLFLEX_HANDLE hPool = QMT_ThreadPoolFlex_Create(
        ZELK_DTLS_POOL_THREADS, ZELK_DTLS_POOL_IDLE_MS, &CServerLinkZELKDTLS::DTLSThreadPoolProcess, ZELK_LINK_STACK);
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::Start, QMT_ThreadPoolFlex_Create Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        m_bStopDTLS.store(1);
        return FALSE;
    }
    m_hDTLSPool.store(hPool);
    // The pool comes first because datagrams can arrive as soon as the base class has the link
    // running, and each may post work to it.
    const BOOL bRet = CServerLinkZELK::Start(ullStartParam);
    if (!bRet) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::Start, CServerLinkZELK::Start Failed");
        m_bStopDTLS.store(1);
        // The exchange leaves nullptr behind, so the Stop in the destructor does not destroy the
        // same pool again.
        if (QMT_THREADPOOLFLEX_HANDLE h = m_hDTLSPool.exchange(nullptr)) QMT_ThreadPoolFlex_DestroyEx(h, -1);
    }
    DWORD dwVersion = 0;
    if (!API()->GetOpenSSLVersion(&dwVersion)) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::Start, GetOpenSSLVersion Failed");
    }
    return bRet;
}

BOOL CServerLinkZELKDTLS::CreateSSLCTX()
{
    LINK_PROTOCOL_BLOCK struBlock;
    memcpy(&struBlock, m_byProtocol, sizeof(struBlock));
    m_dwSSLVersion = struBlock.dwSSLVersion;
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    m_pSSLTrans = Interim_CreateSSLServerEx(struBlock.dwSSLVersion, 1);
    if (m_pSSLTrans == nullptr) {
        // Error 148 reaches the caller as it is; any other cause is reported as CORE_ERR_RESOURCE.
        // The last error was cleared before the creation, so a leftover 148 cannot be taken for a
        // new one.
        if (CoreBase_GetLastError() != 148) CoreBase_SetLastError(CORE_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::CreateSSLCTX, Interim_CreateSSLServerEx Failed, "
                        "dwSSLVersion[%d]",
                        Index(), (int)struBlock.dwSSLVersion);
        return FALSE;
    }
    m_pSSLTrans->SSLTrans_CTX_ctrl(SSL_CTRL_SET_SESS_CACHE_MODE, 0, nullptr);
    SSLParam struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.byVerifyMode = struBlock.byVerifyMode;
    struParam.byCertificateFileType = struBlock.byCertFileType;
    struParam.byPrivateKeyFileType = struBlock.byKeyFileType;
    struParam.pUserCertificateFile = struBlock.pCertFile;
    struParam.pUserPrivateKeyFile = struBlock.pKeyFile;
    if (!Interim_SetSSLServerParam(m_pSSLTrans, &struParam, sizeof(struParam))) {
        // Read before the clean-up and the log calls can change it. A refused certificate keeps
        // its own code, every other failure becomes CORE_ERR_PARAM.
        const DWORD dwCertError = CoreBase_GetLastError();
        if (dwCertError == SSL_ERR_CERT_REFUSED) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::CreateSSLCTX, Interim_SetSSLServerParam Failed",
                            Index());
        } else {
            CoreBase_SetLastError(CORE_ERR_PARAM);
        }
        DestroySSLTrans();
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::CreateSSLCTX, Failed, dwCertError[%d]", Index(),
                        (int)dwCertError);
        return FALSE;
    }
    // No client certificate is asked for: mode 1 cannot be set up (no CA file here).
    m_pSSLTrans->SSLTrans_CTX_set_verify(SSL_VERIFY_NONE, &AcceptEveryCertificate);
    // Lets OpenSSL read a whole datagram at once; what a shorter read leaves behind of a datagram
    // is lost.
    m_pSSLTrans->SSLTrans_CTX_ctrl(SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    // Both callbacks end in the same MakeCookie as PassCookieGate, so OpenSSL's own cookie check
    // accepts the hello which the gate has let through.
    m_pSSLTrans->SSLTrans_CTX_set_cookie_generate_cb(&CServerLinkZELKDTLS::GenerateCookie);
    m_pSSLTrans->SSLTrans_CTX_set_cookie_verify_cb(&CServerLinkZELKDTLS::VerifyCookie);
    return TRUE;
}

void CServerLinkZELKDTLS::DestroySSLTrans()
{
    if (m_pSSLTrans == nullptr) return;
    Interim_DestroySSLTrans(m_pSSLTrans);
    m_pSSLTrans = nullptr;
}

BOOL CServerLinkZELKDTLS::OpenLink()
{
    delete m_pServerRoute;
    m_pServerRoute = nullptr;
    // Each step runs only while bOk holds, and all failures meet in the one clean-up below, which
    // also has to cope with steps that never ran.
    BOOL bOk = CreateSSLCTX();
    if (!bOk) LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::OpenLink, CreateSSLCTX Failed", Index());
    if (bOk && !CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::OpenLink, CreateSocket Failed", Index());
        bOk = FALSE;
    }
    if (bOk && !GetLocalAddress(&m_struLocalAddr)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::OpenLink, GetLocalAddress Failed", Index());
        bOk = FALSE;
    }
    if (bOk) {
        const QMT_SOCKET sock = m_socket.load();
        QMT_SetReuseAddr(sock, 1);
        if (QMT_Bind(sock, &m_struLocalAddr) != 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELKDTLS::OpenLink, QMT_Bind Failed, syserror[%d], m_socket[%d]", Index(),
                            (int)QMT_GetSysLastError(), (int)sock);
            CoreBase_SetLastError(LINK_ERR_BIND);
            bOk = FALSE;
        }
    }
    if (bOk) {
        m_pServerRoute = new (std::nothrow) CServerRoute();
        // The table calls back with this object as pUser: to make a connection for a new client,
        // to send towards a client and to report data waiting for a connection. It therefore must
        // not outlive this object.
        SERVER_ROUTE_CALLBACKS struCb = {&CServerLinkZELKDTLS::ServerDTLSCreate,
                                         &CServerLinkZELKDTLS::SendServerDTLSDataStatic,
                                         &CServerLinkZELKDTLS::PostDataToDTLSStatic, this};
        if (m_pServerRoute == nullptr || !m_pServerRoute->Start(&struCb)) {
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            bOk = FALSE;
        }
    }
    if (!bOk) {
        CloseLink();
        delete m_pServerRoute;
        m_pServerRoute = nullptr;
        DestroySSLTrans();
        return FALSE;
    }
    return TRUE;
}

// ---- receive loop and cookie gate -------------------------------------------

BOOL CServerLinkZELKDTLS::PassCookieGate(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom)
{
    // TRUE lets the datagram go on to the route table, FALSE ends its way here.
    HELLO_VIEW struHello;
    // Not a hello: only an existing route takes it.
    if (!ParseClientHello(pData, dwLen, &struHello)) return m_pServerRoute->HasRoute(pFrom);
    // CheckCookie works the cookie out again from the sender's address and port, so one handed to
    // a different sender does not match.
    if (struHello.dwCookieLen > 0 && CheckCookie(pFrom, struHello.pCookie, struHello.dwCookieLen)) {
        // A dropped client (its connection freed) that comes back starts afresh.
        m_pServerRoute->DropGivenUpRoute(pFrom);
        return TRUE;
    }
    // A hello without our cookie never reaches a route, not even an existing one: a
    // connection in its handshake would answer it with its own flight, which a client
    // that started afresh from the same address cannot use.
    // No cookie, or not ours: answer with one; no state is kept for this client.
    BYTE byCookie[EVP_MAX_MD_SIZE];
    DWORD dwCookieLen = 0;
    if (!MakeCookie(pFrom, byCookie, &dwCookieLen) || dwCookieLen > kCookieMax) return FALSE;
    // Room for both headers, the 3 fixed body bytes and the longest digest, which is as much as
    // BuildHelloVerify can write here.
    BYTE byOut[kRecordHeader + kHandshakeHeader + 3 + EVP_MAX_MD_SIZE];
    const DWORD dwOut = BuildHelloVerify(byOut, m_dwSSLVersion, struHello.pSeq, byCookie, dwCookieLen);
    // Goes straight out of the public socket; the client repeats its hello with the cookie, and
    // that one makes the route. A failed send is only logged, since the client sends its hello
    // again when no answer comes.
    if (QMT_SendTo(m_socket.load(), byOut, dwOut, pFrom) < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::RecData, HelloVerifyRequest Failed, syserror[%d]",
                        Index(), (int)QMT_GetSysLastError());
    }
    return FALSE;
}

void CServerLinkZELKDTLS::RecData()
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET || m_pServerRoute == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::RecData, Invalid m_socket[%d]", Index(), (int)sock);
        Utils_Assert();
        return;
    }
    BYTE* pBuf = static_cast<BYTE*>(CoreBase_NewArray(ZELK_LINK_RECV_BUF));
    if (pBuf == nullptr) return;
    QMT_SetNonBlock(sock, 1);
    while (!m_bStopRecv.load()) {
        // The wait is the loop's only pause: datagrams are taken as fast as they come.
        const int32_t iSelect = WaitReadable(sock);
        if (m_bStopRecv.load()) break;
        if (iSelect < 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELKDTLS::RecData, QMT_Select Failed, m_socket[%d], syserror[%d], "
                            "iSelectLen[%d]",
                            Index(), (int)sock, (int)QMT_GetSysLastError(), (int)iSelect);
            QMT_Sleep(ZELK_LINK_WAIT_SLICE_MS);
            continue;
        }
        // One wait is followed by up to ZELK_DTLS_RECV_BURST receives, so a rush of datagrams does
        // not cost a poll each. After a wait without data (iSelect 0) the loop body is skipped.
        for (int n = 0; iSelect > 0 && n < ZELK_DTLS_RECV_BURST && !m_bStopRecv.load(); n++) {
            QMT_ADDR_T struFrom;
            memset(&struFrom, 0, sizeof(struFrom));
            const int32_t iRecv = QMT_RecvFrom(sock, pBuf, ZELK_LINK_RECV_BUF, &struFrom);
            if (iRecv < 0 && QMT_GetSysLastError() == QMT_ERR_WOULDBLOCK) break;
            if (iRecv <= 0) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CServerLinkZELKDTLS::RecData, QMT_RecvFrom Failed, iRecvlen[%d], m_socket[%d], "
                                "syserror[%d], iSelectLen[%d]",
                                Index(), (int)iRecv, (int)sock, (int)QMT_GetSysLastError(), (int)iSelect);
                continue;
            }
            // Only a hello with our cookie makes a route (and a connection).
            if (!PassCookieGate(pBuf, (DWORD)iRecv, &struFrom)) continue;
            // This thread takes in the datagrams of all clients, so a slow one delays the others;
            // more than 25 ms is logged. The unsigned difference stays right when the tick count
            // wraps.
            const uint32_t dwStart = NowMs();
            m_pServerRoute->ProcessRecvedClientData(pBuf, (DWORD)iRecv, &struFrom);
            const uint32_t dwCost = NowMs() - dwStart;
            if (dwCost > 25) {
                LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::RecData, ProcessRecvedClientData, Coast[%d]ms",
                                Index(), (int)dwCost);
            }
        }
    }
    CoreBase_DelArray(pBuf);
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELKDTLS::RecData, Exit", Index());
}

// ---- cookies ---------------------------------------------------------------

BOOL CServerLinkZELKDTLS::MakeCookie(const QMT_ADDR_T* pAddr, BYTE* pCookie, DWORD* pLen)
{
    if (pAddr == nullptr) return FALSE;
    // 2 bytes of port and up to 16 of address: 6 bytes are hashed for IPv4, 18 for IPv6. With the
    // port included, two clients behind one address get different cookies.
    BYTE byMsg[2 + 16];
    size_t nMsg = 0;
    memcpy(byMsg, &pAddr->port, 2);
    if (pAddr->family == QMT_AF_INET) {
        memcpy(byMsg + 2, &pAddr->u.v4.addr, 4);
        nMsg = 6;
    } else if (pAddr->family == QMT_AF_INET6) {
        memcpy(byMsg + 2, pAddr->u.v6.addr, 16);
        nMsg = 18;
    } else {
        return FALSE;
    }
    BYTE bySecret[ZELK_DTLS_COOKIE_SECRET_LEN];
    if (!GetSecret(bySecret)) return FALSE;
    COpenSSLAPI* a = API();
    const EVP_MD* pMd = a->SSLTrans_EVP_sha1((const EVP_MD*)nullptr);
    unsigned int dwLen = 0;
    const BYTE* pRet = pMd == nullptr ? nullptr
                                      : a->SSLTrans_HMAC(pMd, bySecret, (int)sizeof(bySecret), byMsg, nMsg, pCookie,
                                                         &dwLen, (unsigned char*)nullptr);
    memset(bySecret, 0, sizeof(bySecret));
    if (pRet == nullptr || dwLen == 0) return FALSE;
    *pLen = dwLen;
    return TRUE;
}

BOOL CServerLinkZELKDTLS::CheckCookie(const QMT_ADDR_T* pAddr, const BYTE* pCookie, DWORD dwLen)
{
    BYTE byWant[EVP_MAX_MD_SIZE];
    DWORD dwWant = 0;
    if (pCookie == nullptr || !MakeCookie(pAddr, byWant, &dwWant) || dwWant != dwLen) return FALSE;
    BYTE byDiff = 0;
    // All differences are gathered instead of leaving at the first, so the time taken does not
    // tell how many leading bytes were right. The lengths are known to be equal, so the loop stays
    // inside both buffers.
    for (DWORD i = 0; i < dwLen; i++) byDiff |= (BYTE)(byWant[i] ^ pCookie[i]);
    return byDiff == 0 ? TRUE : FALSE;
}

int CServerLinkZELKDTLS::GenerateCookie(struct ssl_st* pSSL, unsigned char* pCookie, unsigned int* pCookieLen)
{
    // ProcessHandshake sets the slot while it runs and clears it at the end. With no address in
    // it, MakeCookie gives FALSE and the 0 returned makes OpenSSL fail the exchange.
    const QMT_ADDR_T* pAddr =
        static_cast<const QMT_ADDR_T*>(API()->SSLTrans_get_ex_data((const SSL*)pSSL, kCookieAddrIndex, (void*)nullptr));
    DWORD dwLen = 0;
    if (pCookieLen == nullptr || !MakeCookie(pAddr, pCookie, &dwLen)) return 0;
    *pCookieLen = dwLen;
    return 1;
}

int CServerLinkZELKDTLS::VerifyCookie(struct ssl_st* pSSL, const unsigned char* pCookie, unsigned int dwCookieLen)
{
    const QMT_ADDR_T* pAddr =
        static_cast<const QMT_ADDR_T*>(API()->SSLTrans_get_ex_data((const SSL*)pSSL, kCookieAddrIndex, (void*)nullptr));
    return CheckCookie(pAddr, pCookie, dwCookieLen) ? 1 : 0;
}

// ---- entries ---------------------------------------------------------------

BOOL CServerLinkZELKDTLS::SetEntryKey(DTLS_INFO* pInfo, const char* pKey)
{
    // strnlen stops at the size of szAddr, so a key which fills the field without leaving room for
    // the closing zero counts as too long.
    const size_t nLen = strnlen(pKey, sizeof(pInfo->szAddr));
    if (nLen >= sizeof(pInfo->szAddr)) return FALSE;
    memset(pInfo->szAddr, 0, sizeof(pInfo->szAddr));
    memcpy(pInfo->szAddr, pKey, nLen);
    return TRUE;
}

BOOL CServerLinkZELKDTLS::EntryHasKey(const DTLS_INFO* pInfo, const char* pKey)
{
    return pInfo->szAddr[0] != '\0' && strcmp(pInfo->szAddr, pKey) == 0 ? TRUE : FALSE;
}

// Finds the entry of a client whose handshake is done. The map lock is released before returning,
// so the entry may change hands right after: callers take its mutex, and SendData and ProcessData
// test connection and key once more under it. The pointer itself stays good as long as this
// object, since the entries are an array member.
DTLS_INFO* CServerLinkZELKDTLS::GetDtlsInfo(const char* pKey)
{
    DTLS_INFO* pRet = nullptr;
    qmt::qmt_lock_guard map(&m_csMapLock);
    for (DTLS_INFO& info : m_arrDtlsInfo) {
        if (info.pSSL != nullptr && EntryHasKey(&info, pKey)) {
            pRet = &info;
            break;
        }
    }
    map.release();
    if (pRet == nullptr) LogModule_Print(LOG_LEVEL_DBG, "CServerLinkZELKDTLS::GetDtlsInfo, pRet == NULL");
    return pRet;
}

DTLS_INFO* CServerLinkZELKDTLS::GetDtlsInfo(const QMT_ADDR_T* pAddr)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(pAddr, szKey, sizeof(szKey));
    return GetDtlsInfo(szKey);
}

// bUsed reserves the entry under the map lock while pSSL is still empty, so two handshakes cannot
// pick the same one. NULL means all ZELK_DTLS_MAX_PEERS entries are taken.
DTLS_INFO* CServerLinkZELKDTLS::GetFreeDtlsInfo()
{
    qmt::qmt_lock_guard map(&m_csMapLock);
    for (DTLS_INFO& info : m_arrDtlsInfo) {
        if (!info.bUsed && info.pSSL == nullptr) {
            info.bUsed = 1;
            return &info;
        }
    }
    return nullptr;
}

DWORD CServerLinkZELKDTLS::GetRouteCount() { return m_pServerRoute != nullptr ? m_pServerRoute->GetRouteCount() : 0; }

DWORD CServerLinkZELKDTLS::GetConnectedCount()
{
    DWORD n = 0;
    qmt::qmt_lock_guard map(&m_csMapLock);
    for (DTLS_INFO& info : m_arrDtlsInfo) n += info.pSSL != nullptr ? 1 : 0;
    return n;
}

void CServerLinkZELKDTLS::FreeSSL(struct ssl_st* pSSL, BOOL bShutdown)
{
    if (pSSL == nullptr) return;
    COpenSSLAPI* a = API();
    // Tells the peer that the connection ends, which has to happen before the free. The result is
    // ignored, as the connection goes either way.
    if (bShutdown) (void)a->SSLTrans_shutdown(pSSL, 0);
    a->SSLTrans_free(pSSL);
}

// The connection goes first because its farewell still leaves through the route's socket; deleting
// the hold afterwards lets go of that socket. Both pointers may be null.
void CServerLinkZELKDTLS::FreeConnection(struct ssl_st* pSSL, void* pRouteHold, BOOL bShutdown)
{
    FreeSSL(pSSL, bShutdown);
    delete static_cast<std::shared_ptr<void>*>(pRouteHold);
}

// ---- route callbacks ---------------------------------------------------------

BOOL CServerLinkZELKDTLS::ServerDTLSCreate(void* pUser, QMT_SOCKET sockOut, const QMT_ADDR_T* pClient)
{
    if (pUser == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::ServerDTLSCreate, NULL == pUserdata");
        return FALSE;
    }
    return static_cast<CServerLinkZELKDTLS*>(pUser)->CreateServerDTLSLocal(sockOut, pClient);
}

// Prepares the connection of a new client and leaves the handshake to a pool thread, so the caller
// is not held up by a slow peer. Until PostItem succeeds, each failure frees what the steps before
// it made.
BOOL CServerLinkZELKDTLS::CreateServerDTLSLocal(QMT_SOCKET sockOut, const QMT_ADDR_T* pClient)
{
    COpenSSLAPI* a = API();
    // BIO_NOCLOSE leaves the socket to the route; freeing the connection must not close it.
    BIO* pBIO = a->SSLTrans_bio_new_dgram((int)sockOut, BIO_NOCLOSE);
    if (pBIO == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::CreateServerDTLSLocal, SSLTrans_bio_new_dgram Failed, routeOut[%d]",
                        Index(), (int)sockOut);
        return FALSE;
    }
    // Reads wait one slice at a time, so a handshake sees its time-out and a stop.
    const DWORD dwWait = m_dwRecTimeOut < ZELK_LINK_WAIT_SLICE_MS ? m_dwRecTimeOut : ZELK_LINK_WAIT_SLICE_MS;
    struct timeval struWait;
    struWait.tv_sec = (time_t)(dwWait / 1000);
    struWait.tv_usec = (suseconds_t)((dwWait % 1000) * 1000);
    (void)a->SSLTrans_bio_ctrl(pBIO, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0L, (void*)&struWait, -1L);
    SSL_CTX* pCtx = m_pSSLTrans != nullptr ? m_pSSLTrans->SSLTrans_GetSSLCtx() : nullptr;
    SSL* pSSL = pCtx != nullptr ? a->SSLTrans_new(pCtx, (SSL*)nullptr) : nullptr;
    if (pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::CreateServerDTLSLocal, SSLTrans_new Failed", Index());
        // Not yet handed to a connection, so the BIO has to be freed by itself; after set_bio the
        // connection frees it.
        a->SSLTrans_bio_free(pBIO, 0);
        return FALSE;
    }
    a->SSLTrans_set_bio(pSSL, pBIO, pBIO);
    if (a->m_fnSSL_set_options != nullptr) {
        a->m_fnSSL_set_options(pSSL, SSL_OP_COOKIE_EXCHANGE);
    } else {
        (void)a->SSLTrans_ctrl(pSSL, kCtrlOptions, (long)SSL_OP_COOKIE_EXCHANGE, (void*)nullptr, 0L);
    }
    char szKey[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(pClient, szKey, sizeof(szKey));
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELKDTLS::CreateServerDTLSLocal, pSSL[0x%X], Addr[%s]", Index(),
                    P32(pSSL), szKey);
    // The connection uses route-out by its number: the route's sockets stay open until
    // the connection is gone, whenever the table drops the route.
    std::shared_ptr<void>* pHold = nullptr;
    // The item is plain zeroed memory with no constructor, so the shared hold travels in it as a
    // pointer to a heap copy. No route or no memory leaves pHold null, and the connection is given
    // up.
    if (std::shared_ptr<void> hold = m_pServerRoute->HoldRoute(pClient)) {
        pHold = new (std::nothrow) std::shared_ptr<void>(std::move(hold));
    }
    if (pHold == nullptr) {
        FreeSSL(pSSL, FALSE);
        return FALSE;
    }
    INTER_DTLS_LINK_MSG* pItem = static_cast<INTER_DTLS_LINK_MSG*>(CoreBase_NewArray(sizeof(INTER_DTLS_LINK_MSG)));
    if (pItem == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::CreateServerDTLSLocal, New pInterDTLSLinkMsg Failed, size[%d]",
                        Index(), (int)sizeof(INTER_DTLS_LINK_MSG));
        FreeConnection(pSSL, pHold, FALSE);
        return FALSE;
    }
    memset(pItem, 0, sizeof(*pItem));
    pItem->pServer = this;
    memcpy(&pItem->struAddr, pClient, sizeof(QMT_ADDR_T));
    pItem->bDataMode = 0;
    pItem->pSSL = pSSL;
    pItem->sockOut = sockOut;
    pItem->pRouteHold = pHold;
    // Once posted, the item belongs to the pool and may already be freed, so it is not touched
    // again; after a refusal, item, connection and hold are still ours to free.
    if (!PostItem(pItem)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::CreateServerDTLSLocal, QMT_ThreadPoolFlex_Work Failed, syserror[%d]",
                        Index(), (int)QMT_GetSysLastError());
        CoreBase_DelArray(pItem);
        FreeConnection(pSSL, pHold, FALSE);
        return FALSE;
    }
    return TRUE;
}

BOOL CServerLinkZELKDTLS::PostItem(INTER_DTLS_LINK_MSG* pItem)
{
    QMT_THREADPOOLFLEX_HANDLE hPool = m_hDTLSPool.load();
    if (hPool == nullptr || m_bStopDTLS.load()) return FALSE;
    // Counted before the hand-over, because a worker may finish the item and subtract it before
    // QMT_ThreadPoolFlex_Work has returned.
    m_nItems.fetch_add(1);
    if (QMT_ThreadPoolFlex_Work(hPool, pItem) != 0) {
        m_nItems.fetch_sub(1);
        return FALSE;
    }
    return TRUE;
}

BOOL CServerLinkZELKDTLS::SendServerDTLSDataStatic(void* pUser, const BYTE* pData, DWORD dwLen,
                                                   const QMT_ADDR_T* pClient)
{
    if (pUser == nullptr) {
        LogModule_Print(LOG_LEVEL_DBG, "SendServerDTLSDataStatic pUserdata is null");
        return FALSE;
    }
    CServerLinkZELKDTLS* pThis = static_cast<CServerLinkZELKDTLS*>(pUser);
    const int32_t iRet = QMT_SendTo(pThis->m_socket.load(), pData, dwLen, pClient);
    if (iRet < 0) {
        return MODULE_FAIL(CORE_ERR_SEND,
                           "[%d]CServerLinkZELKDTLS::SendServerDTLSDataStatic, QMT_SendTo Failed, iBuCount[%d], "
                           "syserror[%d]",
                           pThis->Index(), (int)dwLen, (int)QMT_GetSysLastError());
    }
    return TRUE;
}

// Carries no data, only word that some waits: the pool thread reads it from route-out through the
// connection.
BOOL CServerLinkZELKDTLS::PostDataToDTLSStatic(void* pUser, const QMT_ADDR_T* pClient)
{
    if (pUser == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::PostDataToDTLSStatic, NULL == pUserdata");
        return FALSE;
    }
    CServerLinkZELKDTLS* pThis = static_cast<CServerLinkZELKDTLS*>(pUser);
    DTLS_INFO* pInfo = pThis->GetDtlsInfo(pClient);
    if (pInfo == nullptr) {
        // During a handshake the handshake reads the datagram itself.
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELKDTLS::PostDataToDTLSStatic, GetDtlsInfo Failed",
                        pThis->Index());
        return FALSE;
    }
    INTER_DTLS_LINK_MSG* pItem = static_cast<INTER_DTLS_LINK_MSG*>(CoreBase_NewArray(sizeof(INTER_DTLS_LINK_MSG)));
    if (pItem == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::PostDataToDTLSStatic, New pInterDTLSLinkMsg Failed",
                        pThis->Index());
        return FALSE;
    }
    memset(pItem, 0, sizeof(*pItem));
    pItem->pServer = pThis;
    memcpy(&pItem->struAddr, pClient, sizeof(QMT_ADDR_T));
    pItem->bDataMode = 1;
    pItem->dwRes = 1;
    // The entry may be given to another client before the item runs, so the address goes along for
    // ProcessData to compare.
    pItem->pDtlsInfo = pInfo;
    if (!pThis->PostItem(pItem)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::PostDataToDTLSStatic, QMT_ThreadPoolFlex_Work Failed, syserror[%d]",
                        pThis->Index(), (int)QMT_GetSysLastError());
        CoreBase_DelArray(pItem);
        return FALSE;
    }
    return TRUE;
}

// ---- pool work -----------------------------------------------------------------

void CServerLinkZELKDTLS::DTLSThreadPoolProcess(void* pParam)
{
    INTER_DTLS_LINK_MSG* pItem = static_cast<INTER_DTLS_LINK_MSG*>(pParam);
    if (pItem == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::DTLSThreadPoolProcess, NULL == Param");
        return;
    }
    CServerLinkZELKDTLS* pServer = static_cast<CServerLinkZELKDTLS*>(pItem->pServer);
    if (pServer == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::DTLSThreadPoolProcess, NULL == pServer");
        CoreBase_DelArray(pItem);
        return;
    }
    if (pItem->bDataMode == 0) {
        pServer->ProcessHandshake(pItem);
    } else {
        pServer->ProcessData(pItem);
    }
    CoreBase_DelArray(pItem);
    pServer->m_nItems.fetch_sub(1);
}

// Runs one client's handshake to its end on a pool thread: reserves an entry, passes the listen
// step, then accepts. Success moves connection and route hold from the item into the entry; each
// failure frees both and removes the route.
void CServerLinkZELKDTLS::ProcessHandshake(INTER_DTLS_LINK_MSG* pItem)
{
    COpenSSLAPI* a = API();
    SSL* pSSL = pItem->pSSL;
    char szKey[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(&pItem->struAddr, szKey, sizeof(szKey));
    const int iTid = (int)QMT_Thread_GetSelfId();
    LogModule_Print(LOG_LEVEL_DBG, "CServerLinkZELKDTLS::DTLSThreadPoolProcess, Accept & Listen In, Addr[%s], TID[%d]",
                    szKey, iTid);
    DTLS_INFO* pInfo = GetFreeDtlsInfo();
    if (pInfo == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELKDTLS::DTLSThreadPoolProcess, pDtlsInfo == NULL, Addr[%s]",
                        szKey);
        FreeConnection(pSSL, pItem->pRouteHold, FALSE);
        // The route goes at once, so the client's retry starts afresh.
        if (m_pServerRoute != nullptr) m_pServerRoute->RemoveRoute(&pItem->struAddr);
        return;
    }
    // Held through the handshake and the first drain. Wherever both locks are held, the entry
    // mutex is taken before the map lock; the other way round could deadlock with this thread.
    qmt::qmt_lock_guard entry(&pInfo->mutex);
    // The cookie callbacks find the client's real address here.
    (void)a->SSLTrans_set_ex_data(pSSL, kCookieAddrIndex, (void*)&pItem->struAddr, 0);
    const uint32_t dwStart = NowMs();
    const DWORD dwTimeOut = m_dwRecTimeOut;
    // Looked at between attempts, so the time-out can be overrun by the length of one attempt. The
    // unsigned subtraction stays right when the tick count wraps.
    auto timedOut = [&] { return m_bStopDTLS.load() || NowMs() - dwStart > dwTimeOut; };

    // Listen step: our own receive thread already checked the cookie of the hello that
    // made this route, so this normally passes at the first try.
    alignas(16) BYTE byListenAddr[ZELK_DTLS_LISTEN_ADDR_LEN];
    int iRet = 0;
    for (;;) {
        memset(byListenAddr, 0, sizeof(byListenAddr));
        // Above 0 the cookie was accepted, below 0 the step failed, and 0 means try again until
        // timedOut says stop.
        iRet = a->GetVersion() >= OPENSSL_VERSION_1_1_1A
                   ? a->SSLTrans_DTLSv1_listen(pSSL, (void*)byListenAddr)
                   : (int)a->SSLTrans_ctrl(pSSL, kCtrlListen, 0L, (void*)byListenAddr, -1L);
        if (iRet > 0) break;
        if (iRet < 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, DTLS_CTRL_LISTEN Failed, "
                            "nSSLErrorCode[%d], ssl[0x%X], Addr[%s], TID[%d]",
                            Index(), a->SSLTrans_get_error(pSSL, iRet, -1), P32(pSSL), szKey, iTid);
            break;
        }
        if (timedOut()) break;
    }
    LogModule_Print(LOG_LEVEL_DBG,
                    "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, DTLS_CTRL_LISTEN, Coast[%d]ms, ssl[0x%X], "
                    "Addr[%s], TID[%d]",
                    Index(), (int)(NowMs() - dwStart), P32(pSSL), szKey, iTid);
    if (iRet > 0) {
        // Accept step: waiting for the peer (WANT_READ / WANT_WRITE) goes on until the
        // time-out or a stop; any other result ends the handshake.
        const uint32_t dwAccept = NowMs();
        int iErr = 0;
        for (;;) {
            iRet = a->SSLTrans_accept(pSSL, -1);
            if (iRet > 0) break;
            iErr = a->SSLTrans_get_error(pSSL, iRet, -1);
            if ((iErr != SSL_ERROR_WANT_READ && iErr != SSL_ERROR_WANT_WRITE) || timedOut()) break;
        }
        LogModule_Print(LOG_LEVEL_DBG,
                        "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_accept, Coast[%d]ms, ssl[0x%X], "
                        "Addr[%s], TID[%d]",
                        Index(), (int)(NowMs() - dwAccept), P32(pSSL), szKey, iTid);
        if (iRet <= 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_accept Failed, "
                            "nSSLErrorCode[%d], Addr[%s], ssl[0x%X], TID[%d]",
                            Index(), iErr, szKey, P32(pSSL), iTid);
        }
    }
    (void)a->SSLTrans_set_ex_data(pSSL, kCookieAddrIndex, (void*)nullptr, 0);
    // A key the entry cannot hold whole (no address text is that long) is refused, never cut.
    if (iRet <= 0 || m_bStopDTLS.load() || strlen(szKey) >= sizeof(pInfo->szAddr)) {
        // Also reached when the stop came after a finished handshake: the peer is told, and the
        // entry, whose pSSL and key were never set, only needs bUsed cleared to be free again.
        FreeConnection(pSSL, pItem->pRouteHold, TRUE);
        {
            qmt::qmt_lock_guard map(&m_csMapLock);
            pInfo->bUsed = 0;
        }
        entry.release();
        // The connection is gone before its sockets: the route goes at once.
        if (m_pServerRoute != nullptr) m_pServerRoute->RemoveRoute(&pItem->struAddr);
        return;
    }
    // From here on a datagram without application data must not hold a thread.
    QMT_SetNonBlock(pItem->sockOut, 1);
    {
        // GetDtlsInfo searches under this lock, so it sees the entry either without a connection
        // or with key, connection and hold complete. From here the entry owns both pointers.
        qmt::qmt_lock_guard map(&m_csMapLock);
        (void)SetEntryKey(pInfo, szKey);
        pInfo->pSSL = pSSL;
        pInfo->pRouteHold = pItem->pRouteHold;
    }
    LogModule_Print(LOG_LEVEL_INF,
                    "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, Accept SUCC, {Addr[%s], ssl[0x%X]}, TID[%d]",
                    Index(), szKey, P32(pSSL), iTid);
    // Data that came right behind the handshake found no entry to post to.
    BYTE* pBuf = static_cast<BYTE*>(CoreBase_NewArray(ZELK_LINK_RECV_BUF));
    if (pBuf != nullptr) {
        DrainEntry(pInfo, &pItem->struAddr, pBuf);
        CoreBase_DelArray(pBuf);
    }
}

// Hands over every message the connection can give now, one callback each, until OpenSSL wants
// more input. The caller holds the entry's mutex. One drain may take the data of several posts;
// the later items then find nothing and end quietly.
void CServerLinkZELKDTLS::DrainEntry(DTLS_INFO* pInfo, const QMT_ADDR_T* pAddr, BYTE* pBuf)
{
    COpenSSLAPI* a = API();
    SERVER_LINK_MSG struMsg;
    for (;;) {
        SSL* pSSL = pInfo->pSSL;
        if (pSSL == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_read Failed, nSSLErrorCode[%d], "
                            "ssl[0x%X]",
                            Index(), -1, P32(pSSL));
            return;
        }
        const uint32_t dwStart = NowMs();
        const int iRead = a->SSLTrans_read(pSSL, pBuf, (int)ZELK_LINK_RECV_BUF, -1);
        // Asked right after the read on the same thread, since OpenSSL's answer depends on the
        // thread's error queue, which another call could change.
        const int iErr = iRead > 0 ? SSL_ERROR_NONE : a->SSLTrans_get_error(pSSL, iRead, -1);
        const uint32_t dwCost = NowMs() - dwStart;
        if (dwCost > 1000) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_read Coast[%d]ms, ssl[0x%X], "
                            "TID[%d]",
                            Index(), (int)dwCost, P32(pSSL), (int)QMT_Thread_GetSelfId());
        }
        if (iRead <= 0) {
            // Nothing (more) to read is the usual end of a drain.
            if (iErr != SSL_ERROR_WANT_READ && iErr != SSL_ERROR_WANT_WRITE) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_read Failed, "
                                "nSSLErrorCode[%d], ssl[0x%X]",
                                Index(), iErr, P32(pSSL));
            }
            return;
        }
        FillMsg(&struMsg, pBuf, (DWORD)iRead, pAddr);
        PushDataToCallBack(&struMsg);
    }
}

void CServerLinkZELKDTLS::ProcessData(INTER_DTLS_LINK_MSG* pItem)
{
    BYTE* pBuf = static_cast<BYTE*>(CoreBase_NewArray(ZELK_LINK_RECV_BUF));
    if (pBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, New pRecvBuffer Failed",
                        Index());
        return;
    }
    DTLS_INFO* pInfo = pItem->pDtlsInfo;
    char szKey[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(&pItem->struAddr, szKey, sizeof(szKey));
    // Posts for one client may run on several pool threads; the mutex lets one at a time use the
    // connection, which OpenSSL requires.
    qmt::qmt_lock_guard entry(&pInfo->mutex);
    // The entry may have been dropped and taken by another client since the post.
    if (pInfo->pSSL != nullptr && EntryHasKey(pInfo, szKey)) {
        DrainEntry(pInfo, &pItem->struAddr, pBuf);
    } else {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELKDTLS::DTLSThreadPoolProcess, SSLTrans_read Failed, nSSLErrorCode[%d], "
                        "ssl[0x%X]",
                        Index(), -1, P32(pInfo->pSSL));
    }
    entry.release();
    CoreBase_DelArray(pBuf);
}

// ---- sending and dropping clients ------------------------------------------------

int32_t CServerLinkZELKDTLS::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    if (m_socket.load() == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::SendData, Invalid m_socket[%d]", Index(),
                        (int)m_socket.load());
        return -1;
    }
    char szKey[SERVER_ROUTE_KEY_LEN];
    // Has to give the same text as CServerRoute::MakeKey made for the entry, as the lookup
    // compares strings.
    snprintf(szKey, sizeof(szKey), "%s:%d", pParam->pPeerIP != nullptr ? pParam->pPeerIP : "", (int)pParam->wPeerPort);
    int32_t iRet = -1;
    if (DTLS_INFO* pInfo = GetDtlsInfo(szKey)) {
        qmt::qmt_lock_guard entry(&pInfo->mutex);
        if (pInfo->pSSL != nullptr && EntryHasKey(pInfo, szKey)) {
            // Written under the entry's mutex, so that no read or free of the same connection runs
            // meanwhile. If the client is unknown or has just been dropped, iRet is still -1 and
            // the send fails.
            iRet = API()->SSLTrans_write(pInfo->pSSL, pParam->pData, (int)pParam->dwDataLen, -1);
        }
    }
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELKDTLS::SendData, Failed, Addr[%s], iRet[%d]", Index(), szKey,
                        (int)iRet);
        CoreBase_SetLastError(CORE_ERR_SEND);
        return -1;
    }
    return iRet;
}

// Drops one client: first its route, then its entry and connection. FALSE can also come after the
// route was deleted: there was no finished connection, for example with the handshake still
// running.
BOOL CServerLinkZELKDTLS::ExitRecvThread(const QMT_ADDR_T* pAddr)
{
    if (m_pServerRoute == nullptr || pAddr == nullptr) return FALSE;
    m_pServerRoute->DelSingleRoute(pAddr);
    DTLS_INFO* pInfo = GetDtlsInfo(pAddr);
    if (pInfo == nullptr) return FALSE;
    qmt::qmt_lock_guard entry(&pInfo->mutex);
    SSL* pSSL = pInfo->pSSL;
    void* pHold = pInfo->pRouteHold;
    {
        qmt::qmt_lock_guard map(&m_csMapLock);
        // Emptied under the map lock, so lookups no longer find the client and the entry is free
        // to be reserved; a new owner still waits at the entry's mutex until the old connection is
        // freed below.
        pInfo->pSSL = nullptr;
        pInfo->pRouteHold = nullptr;
        memset(pInfo->szAddr, 0, sizeof(pInfo->szAddr));
        pInfo->bUsed = 0;
    }
    FreeConnection(pSSL, pHold, TRUE);
    return TRUE;
}

// Runs after the pool has ended, so no item uses an entry. Unused entries give null pointers, for
// which FreeConnection does nothing.
void CServerLinkZELKDTLS::FreeAllEntries()
{
    for (DTLS_INFO& info : m_arrDtlsInfo) {
        qmt::qmt_lock_guard entry(&info.mutex);
        qmt::qmt_lock_guard map(&m_csMapLock);
        SSL* pSSL = info.pSSL;
        void* pHold = info.pRouteHold;
        info.pSSL = nullptr;
        info.pRouteHold = nullptr;
        info.bUsed = 0;
        memset(info.szAddr, 0, sizeof(info.szAddr));
        map.release();
        FreeConnection(pSSL, pHold, TRUE);
    }
}

void CServerLinkZELKDTLS::StopDTLSWork()
{
    // The first caller does the work; a repeated one, such as the destructor after Stop, leaves at
    // once.
    if (m_bWorkStopped.exchange(1) != 0) return;
    // No new client after this: the receive thread is gone.
    JoinRecv();
    // PostItem refuses new items from here, and handshakes under way see it in timedOut, so the
    // pool can run empty.
    m_bStopDTLS.store(1);
    // Every item runs (handshakes give up at once) and frees what it holds.
    if (QMT_THREADPOOLFLEX_HANDLE hPool = m_hDTLSPool.exchange(nullptr)) QMT_ThreadPoolFlex_DestroyEx(hPool, -1);
    if (m_bDtlsInfoLocks) FreeAllEntries();
    // The connections are gone before their sockets close; the route pool, which sends
    // from the public socket, ends before that socket closes.
    if (m_pServerRoute != nullptr) m_pServerRoute->Stop();
}

// Connections and routes end first, then the base class stops the public socket they sent through,
// and the SSL context goes last, after every connection made from it.
BOOL CServerLinkZELKDTLS::Stop()
{
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELKDTLS::Stop", Index());
    StopDTLSWork();
    CServerLinkZELK::Stop();
    DestroySSLTrans();
    return TRUE;
}

}  // namespace Kavrin

/*
 * Runs TLS over the TCP link, as client or around an accepted socket. The TLS object is created
 * first, then configured, then used for the handshake on the socket. Afterwards data takes one of
 * two paths: an unbound link reads and writes through TLS on the socket, while a bound one seals
 * records into memory and posts them through asynchronous IO, under the write lock and the
 * connection lock. A second link class starts in plain TCP and moves to the same TLS paths when
 * told to, or at once for an accepted socket.
 */
#include "link/stream/LinkTCPSSL.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// ALPN results of OpenSSL.
#define LINK_SSL_TLSEXT_ERR_OK 0
// With this result OpenSSL carries on the handshake without an agreed protocol, so the callback's
// failures do not cost the connection.
#define LINK_SSL_TLSEXT_ERR_NOACK 3
#define LINK_SSL_NPN_NEGOTIATED 1

// ALPN list format: a length byte, then that many characters without a terminator. Here 8 stands
// before the 8 characters of http/1.1, so sizeof gives the 9 bytes the list needs.
const BYTE kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The server context the ALPN callback is installed on (once: editing a shared
// context while other handshakes read it would race them).
std::atomic<SSL_CTX*> g_pAlpnCtx{nullptr};
// Serialises the installation only; the pointer above is atomic so that it can be compared without
// this lock.
std::mutex g_csAlpnCtx;

// Copies the file pointers, not the names behind them, so the protocol block must outlive the use
// of pParam. Clearing first leaves every field not set here at zero.
void FillParam(const LINK_PROTOCOL_KEPT& struBlock, BYTE byVerifyMode, SSLParam* pParam)
{
    memset(pParam, 0, sizeof(*pParam));
    pParam->byVerifyMode = byVerifyMode;
    pParam->byCertificateFileType = struBlock.byCertFileType;
    pParam->byPrivateKeyFileType = struBlock.byKeyFileType;
    pParam->pUserCertificateFile = struBlock.pCertFile;
    pParam->pUserPrivateKeyFile = struBlock.pKeyFile;
    pParam->pCACertificateFile = struBlock.pCAFile;
}

}  // namespace

CLinkTCPSSL::CLinkTCPSSL() : CLinkTCPSSL(0) {}

// The lock is allocated without exceptions and may therefore be null; Start refuses to run in that
// case. bGMServer only matters in DoSSLAccept, where it picks the function that creates the server
// object.
CLinkTCPSSL::CLinkTCPSSL(DWORD bGMServer)
    : m_bSelect(1),
      m_bProtocolFlag(0),
      m_pSSLTrans(nullptr),
      m_pSelectedProto(nullptr),
      m_pWrite(new (std::nothrow) qmt::qmt_mutex()),
      m_bGMServer(bGMServer)
{}

CLinkTCPSSL::~CLinkTCPSSL()
{
    // A link deleted while still bound: its completions must be over before the object
    // they decrypt with goes (the socket stays as the base would leave it).
    if (m_LinkAsyncIO.IsBindAsync()) {
        m_LinkAsyncIO.ResetSocket();
        m_LinkAsyncIO.Stop();
    }
    ReleaseSSL();
    // The ALPN callback's buffer belongs to the link, not to a TLS object: ReleaseSSL leaves it
    // alone and a later handshake reuses it.
    CoreBase_DelArray(m_pSelectedProto);
    m_pSelectedProto = nullptr;
    delete m_pWrite;
    m_pWrite = nullptr;
    m_bGMServer = 0;
}

// The link keeps ownership. The pointer is good only until the next ReleaseSSL, which opening,
// accepting and failed handshakes also run.
CSSLTransInterface* CLinkTCPSSL::GetSSLTrans() const { return m_pSSLTrans; }

// Takes the pointer away from asynchronous IO before the object is destroyed, so that no dangling
// pointer stays there. May be called repeatedly: with no object left, only the detaching is done
// again.
void CLinkTCPSSL::ReleaseSSL()
{
    m_LinkAsyncIO.SetSSLTrans(nullptr);
    if (m_pSSLTrans != nullptr) {
        Interim_DestroySSLTrans(m_pSSLTrans);
        m_pSSLTrans = nullptr;
    }
}

// Replaces any earlier TLS object with a fresh client one and leaves the socket alone, which is
// what a link that is already connected needs before DoSSLConnect.
BOOL CLinkTCPSSL::CreateSSL()
{
    ReleaseSSL();
    m_pSSLTrans = static_cast<CSSLTrans*>(Interim_CreateSSLTransEx(m_struProtocol.dwSSLVersion));
    if (m_pSSLTrans == nullptr) {
        return MODULE_FAIL(LINK_ERR_RESOURCE, "CLinkTCPSSL::CreateSSL, Interim_CreateSSLTransEx FAILED");
    }
    return TRUE;
}

// ---- client side ---------------------------------------------------------------------

BOOL CLinkTCPSSL::OpenLink()
{
    // The TLS object comes before the connection: if it cannot be created, no connection is
    // attempted. An object left from an earlier opening is dropped first.
    ReleaseSSL();
    m_pSSLTrans = static_cast<CSSLTrans*>(Interim_CreateSSLTransEx(m_struProtocol.dwSSLVersion));
    if (m_pSSLTrans == nullptr) {
        return MODULE_FAIL(LINK_ERR_RESOURCE,
                           "[0x%X]CLinkTCPSSL::OpenLink, Interim_CreateSSLTransEx Failed, m_socket[%d], Addr[%s:%d]",
                           Id(), (int)m_socket.load(), m_szServerIP, m_wServerPort);
    }
    // If connecting fails, the new TLS object stays with the link until the next ReleaseSSL, at
    // the latest in the destructor.
    if (!CLinkTCP::OpenLink()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::OpenLink, CLinkTCP::OpenLink Failed, m_socket[%d], Addr[%s:%d]", Id(),
                        (int)m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    // Kept for the log lines: a failed handshake closes the link, after which m_socket need not
    // hold this number any more.
    const int iSock = (int)m_socket.load();
    if (!DoSSLConnect()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::OpenLink, DoSSLConnect Failed, m_socket[%d], Addr[%s:%d]",
                        Id(), iSock, m_szServerIP, m_wServerPort);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPSSL::OpenLink, SUCC, m_socket[%d], Addr[%s:%d]", Id(), iSock,
                       m_szServerIP, m_wServerPort);
    return TRUE;
}

// Common way out of a failed client handshake. Releasing TLS first makes CloseLink take its path
// without a TLS object, so no close notification is tried on a half-made session. The error is set
// last so that closing cannot overwrite it; with 0 no code is set here. The constant FALSE lets
// callers return the call directly.
BOOL CLinkTCPSSL::GiveUpConnect(DWORD dwError)
{
    ReleaseSSL();
    CloseLink();
    if (dwError != 0) CoreBase_SetLastError(dwError);
    return FALSE;
}

// Does the client handshake on a connected socket, with a TLS object already made by OpenLink or
// CreateSSL. Verification, ALPN list and server name are set between SSLTrans_new and the
// handshake, because they shape the first message or the check of the server's certificate.
// Failures that end the attempt go through GiveUpConnect, so the caller finds the link closed and
// the TLS object gone.
BOOL CLinkTCPSSL::DoSSLConnect()
{
    const int iSock = (int)m_socket.load();
    if (m_pSSLTrans == nullptr || !m_pSSLTrans->SSLTrans_new()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_new Failed, m_pSSLTrans[0x%X], m_socket[%d]", Id(),
                        P32(m_pSSLTrans), iSock);
        return GiveUpConnect(LINK_ERR_RESOURCE);
    }
    const BYTE byMode = m_struProtocol.byVerifyMode;
    if (byMode > 2) {
        // The object and the socket go with the refusal; nothing is left half open.
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLConnect, Invalid byVerifyMode[%d], m_pSSLTrans[0x%X], m_socket[%d]",
                        Id(), byMode, P32(m_pSSLTrans), iSock);
        return GiveUpConnect(LINK_ERR_PARAM);
    }
    // Mode 1 hands over the link's own certificate and key along with the CA file; mode 2 blanks
    // the first two and keeps the CA file. With mode 0 this whole block is skipped, including the
    // host name check.
    if (byMode == 1 || byMode == 2) {
        SSLParam struParam;
        FillParam(m_struProtocol, byMode, &struParam);
        if (byMode == 2) {
            struParam.byCertificateFileType = 0;
            struParam.byPrivateKeyFileType = 0;
            struParam.pUserCertificateFile = nullptr;
            struParam.pUserPrivateKeyFile = nullptr;
        }
        if (!Interim_SetSSLClientParam(m_pSSLTrans, &struParam, SSL_PARAM_LEN)) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[0x%X]CLinkTCPSSL::DoSSLConnect, Interim_SetSSLClientParam Failed, m_pSSLTrans[0x%X], m_socket[%d]",
                Id(), P32(m_pSSLTrans), iSock);
            // Passing 0 adds no error code here, unlike the other refusals in this method.
            return GiveUpConnect(0);
        }
        // A verified chain means nothing unless it names the server we meant.
        if (ServerName()[0] != '\0' && !m_pSSLTrans->SSLTrans_set_verify_host(ServerName())) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_set_verify_host Failed[%s], m_socket[%d]", Id(),
                            ServerName(), iSock);
            return GiveUpConnect(LINK_ERR_PARAM);
        }
    }
    // This call reports success as 0, as OpenSSL's own function does, while its neighbours return
    // nonzero for success. An absent or empty list offers no protocol at all.
    if (m_struProtocol.pALPN != nullptr && m_struProtocol.dwALPNLen > 0 &&
        m_pSSLTrans->SSLTrans_set_alpn_protos(m_struProtocol.pALPN, m_struProtocol.dwALPNLen) != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_set_alpn_protos Failed, m_pSSLTrans[0x%X], m_socket[%d]", Id(),
            P32(m_pSSLTrans), iSock);
        return GiveUpConnect(LINK_ERR_PARAM);
    }
    // The name goes into the handshake so that a server with several certificates can choose. A
    // failure is only logged and the handshake still runs.
    if (ServerName()[0] != '\0' && !m_pSSLTrans->SSLTrans_set_tlsext_host_name(ServerName())) {
        LogModule_Print(LOG_LEVEL_ERR, "CLinkTCPSSL::DoSSLConnect, SSLTrans_set_tlsext_host_name Failed[%s]",
                        ServerName());
    }
    // Attached before the handshake; if that fails, ReleaseSSL inside GiveUpConnect detaches it
    // again.
    m_LinkAsyncIO.SetSSLTrans(m_pSSLTrans);
    if (!m_pSSLTrans->SSLTrans_connect_with_timeout(m_socket.load(), m_dwConncetTimeout)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLConnect, SSLTrans_connect_with_timeout Failed, m_pSSLTrans[0x%X], "
                        "m_socket[%d], m_dwConncetTimeout[%d]",
                        Id(), P32(m_pSSLTrans), iSock, (int)m_dwConncetTimeout);
        return GiveUpConnect(LINK_ERR_SSL_HANDSHAKE);
    }
    const BYTE* pProto = nullptr;
    DWORD dwProtoLen = 0;
    m_pSSLTrans->SSLTrans_get0_alpn_selected(&pProto, &dwProtoLen);
    // The selected name carries no terminator, so length and both characters are compared: h2
    // gives 1, while http/1.1 with its length of 8, or no selection at all, gives 0.
    m_bProtocolFlag = (pProto != nullptr && dwProtoLen == 2 && pProto[0] == 'h' && pProto[1] == '2') ? 1 : 0;
    // The handshake has just run on the socket itself, so the change to memory BIOs must wait
    // until here. From now on SendTLS and RecvTLS refuse to work until the link is bound to
    // asynchronous IO.
    if (m_struProtocol.byMemBIO == 1 && !m_pSSLTrans->SSL_BIO_set_read_write()) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkTCPSSL::DoSSLConnect, SSL_BIO_set_read_write Failed, m_pSSLTrans[0x%X], m_socket[%d]", Id(),
            P32(m_pSSLTrans), iSock);
        return GiveUpConnect(LINK_ERR_RESOURCE);
    }
    return TRUE;
}

// ---- start and server side -----------------------------------------------------------

BOOL CLinkTCPSSL::Start(const LINK_CONNECT_COND* pCond)
{
    if (pCond == nullptr) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkTCPSSL::Start, pConnectCond == NULL", Id());
    }
    // The constructor cannot report that the allocation failed, so it is caught here, before a
    // send or close dereferences the lock.
    if (m_pWrite == nullptr) {
        return MODULE_FAIL(LINK_ERR_RESOURCE, "[0x%X]CLinkTCPSSL::Start, No Write Lock", Id());
    }
    if (!CLinkBase::Start(pCond)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::Start, CLinkTCP::Start Failed, m_socket[%d], Addr[%s:%d]",
                        Id(), (int)m_socket.load(), m_szServerIP, m_wServerPort);
        return FALSE;
    }
    // An accepted socket still lacks its server handshake after the base start, so it is done
    // here. For the other modes this method adds no handshake of its own.
    if (pCond->dwServerMode == LINK_SERVER_MODE_ACCEPTED) {
        // Saved for the log because a failing DoSSLAccept sets m_socket to invalid.
        const int iSock = (int)m_socket.load();
        if (!DoSSLAccept()) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::Start, DoSSLAccept Failed, m_socket[%d], Addr[%s:%d]",
                            Id(), iSock, m_szServerIP, m_wServerPort);
            return FALSE;
        }
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPSSL::Start, SUCC, ENUM_SERVER_TCP, m_socket[%d], Addr[%s:%d]",
                           Id(), iSock, m_szServerIP, m_wServerPort);
        return TRUE;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPSSL::Start, SUCC, m_socket[%d], Addr[%s:%d]", Id(),
                       (int)m_socket.load(), m_szServerIP, m_wServerPort);
    return TRUE;
}

// Does the server handshake on the accepted socket. The order matters: context parameters,
// connection object, this connection's certificate, the way back to the link, ALPN callback, and
// only then the accept, during which OpenSSL may call AlpnSelectCallback.
BOOL CLinkTCPSSL::DoSSLAccept()
{
    // Every failure leaves the accepted socket to the caller, open.
    auto fail = [this](DWORD dwError) {
        ReleaseSSL();
        // Forgetting the descriptor without closing it is what hands it back: this link no longer
        // holds the number and cannot close the caller's socket later.
        m_socket.store(QMT_INVALID_SOCKET);
        if (dwError != 0) CoreBase_SetLastError(dwError);
        return FALSE;
    };
    ReleaseSSL();
    const DWORD dwVersion = m_struProtocol.dwSSLVersion;
    m_pSSLTrans = static_cast<CSSLTrans*>(m_bGMServer ? Interim_CreateSSLServerGMEx(dwVersion, 0)
                                                      : Interim_CreateSSLServerEx(dwVersion, 0));
    if (m_pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::DoSSLAccept, Interim_CreateSSLServerEx Failed", Id());
        return fail(LINK_ERR_RESOURCE);
    }
    SSLParam struParam;
    FillParam(m_struProtocol, m_struProtocol.byVerifyMode, &struParam);
    // Cleared so that a certificate error read after the call cannot be left over from earlier
    // work. LINK_ERR_SSL_CERT is passed on as it is; any other code becomes LINK_ERR_PARAM.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    if (!Interim_SetSSLServerParam(m_pSSLTrans, &struParam, SSL_PARAM_LEN)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLAccept, Interim_SetSSLServerParam Failed, m_pSSLTrans[0x%X]", Id(),
                        P32(m_pSSLTrans));
        return fail(CoreBase_GetLastError() == LINK_ERR_SSL_CERT ? LINK_ERR_SSL_CERT : LINK_ERR_PARAM);
    }
    // Comes after the context parameters because in OpenSSL a connection takes over its context's
    // settings when it is created; later changes to the context would not reach it.
    if (!m_pSSLTrans->SSLTrans_new()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::DoSSLAccept, SSLTrans_new Failed, m_pSSLTrans[0x%X]", Id(),
                        P32(m_pSSLTrans));
        return fail(LINK_ERR_RESOURCE);
    }
    // The shared context holds whichever listener's certificate came first: this
    // connection gets its own listener's.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    if (!Interim_SetSSLServerConnParam(m_pSSLTrans, &struParam, SSL_PARAM_LEN)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLAccept, Interim_SetSSLServerConnParam Failed, m_pSSLTrans[0x%X]", Id(),
                        P32(m_pSSLTrans));
        return fail(CoreBase_GetLastError() == LINK_ERR_SSL_CERT ? LINK_ERR_SSL_CERT : LINK_ERR_PARAM);
    }
    // The ALPN callback is static and gets only the OpenSSL connection. This stores the link
    // there, so it has to be done before the accept starts.
    if (!m_pSSLTrans->SSLTrans_set_link(this)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::DoSSLAccept, SSLTrans_set_link Failed", Id());
        return fail(LINK_ERR_RESOURCE);
    }
    SSL_CTX* pCtx = m_pSSLTrans->SSLTrans_GetSSLCtx();
    // The first test spares later connections on the same context the lock. The second is needed
    // because another handshake may have installed the callback while this one waited.
    if (g_pAlpnCtx.load() != pCtx) {
        std::lock_guard<std::mutex> guard(g_csAlpnCtx);
        if (g_pAlpnCtx.load() != pCtx) {
            m_pSSLTrans->SSLTrans_CTX_set_alpn_select_cb(&CLinkTCPSSL::AlpnSelectCallback, nullptr);
            // Stored after the installation: a thread that sees this pointer without taking the
            // lock can count on the callback being in place.
            g_pAlpnCtx.store(pCtx);
        }
    }
    // Applies only to links with an ALPN list of their own. The result is dropped on purpose, so a
    // cipher list that is refused does not end the accept.
    if (m_struProtocol.pALPN != nullptr && m_struProtocol.dwALPNLen > 0) {
        // The core's suites on this connection only, decided before the handshake.
        (void)m_pSSLTrans->SSLTrans_set_cipher_list(LinkCore().GetCipherList());
    }
    m_LinkAsyncIO.SetSSLTrans(m_pSSLTrans);
    const QMT_SOCKET sock = m_socket.load();
    // Without asynchronous IO the link receives on the socket itself.
    const BOOL bAccepted = LinkCore().IsUseAsyncIO()
                               ? m_pSSLTrans->SSLTrans_accept_with_timeout(sock, LINK_SSL_ACCEPT_TIMEOUT)
                               : m_pSSLTrans->SSLTrans_SynAccept_with_timeout(sock, LINK_SSL_ACCEPT_TIMEOUT);
    if (!bAccepted) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::DoSSLAccept, SSLTrans_accept Failed, m_pSSLTrans[0x%X], m_socket[%d]", Id(),
                        P32(m_pSSLTrans), (int)sock);
        return fail(LINK_ERR_CONNECT);
    }
    return TRUE;
}

// OpenSSL calls this during the server handshake with the client's offer in pIn. It finds the link
// through the connection, picks a protocol and hands out a pointer into the link's own buffer,
// since the result must stay valid after the return.
int CLinkTCPSSL::AlpnSelectCallback(::ssl_st* pSSL, const unsigned char** ppOut, unsigned char* pOutLen,
                                    const unsigned char* pIn, unsigned int dwInLen, void* /*pArg*/)
{
    CLinkTCPSSL* pThis = static_cast<CLinkTCPSSL*>(CSSLTrans::SSLTrans_get_link(pSSL));
    if (pThis == nullptr || pThis->m_pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CLinkTCPSSL::AlpnSelectCallback, pThis == NULL");
        return LINK_SSL_TLSEXT_ERR_NOACK;
    }
    const LINK_PROTOCOL_KEPT& struBlock = pThis->m_struProtocol;
    const bool bOwnList = struBlock.pALPN != nullptr && struBlock.dwALPNLen > 0;
    BYTE* pChosen = nullptr;
    BYTE byChosenLen = 0;
    // The link's own list is matched against the offer, or http/1.1 if it has none. For example, a
    // client offering h2 and http/1.1 to a link without a list gets http/1.1, with length 8 and
    // the flag left at 0.
    const int32_t iRet = bOwnList ? pThis->m_pSSLTrans->SSLTrans_select_next_proto(
                                        &pChosen, &byChosenLen, struBlock.pALPN, struBlock.dwALPNLen, pIn, dwInLen)
                                  : pThis->m_pSSLTrans->SSLTrans_select_next_proto(&pChosen, &byChosenLen, kHttp11,
                                                                                   sizeof(kHttp11), pIn, dwInLen);
    pThis->m_bProtocolFlag = 0;
    // The result code has to be tested besides the pointer: OpenSSL's selection function also sets
    // its output when the two lists share nothing.
    if (iRet != LINK_SSL_NPN_NEGOTIATED || pChosen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::AlpnSelectCallback, SSLTrans_select_next_proto, Failed",
                        pThis->Id());
        return LINK_SSL_TLSEXT_ERR_NOACK;
    }
    if (pThis->m_pSelectedProto == nullptr)
        pThis->m_pSelectedProto = static_cast<BYTE*>(CoreBase_NewArray(LINK_SSL_ALPN_LEN));
    if (pThis->m_pSelectedProto == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::AlpnSelectCallback, NewArray Failed", pThis->Id());
        return LINK_SSL_TLSEXT_ERR_NOACK;
    }
    memset(pThis->m_pSelectedProto, 0, LINK_SSL_ALPN_LEN);
    memcpy(pThis->m_pSelectedProto, pChosen, byChosenLen);
    *ppOut = pThis->m_pSelectedProto;
    *pOutLen = byChosenLen;
    // On the server side the flag says that a protocol from the link's own list was agreed,
    // whichever one it is; the http/1.1 fallback leaves it at 0.
    if (bOwnList) pThis->m_bProtocolFlag = 1;
    return LINK_SSL_TLSEXT_ERR_OK;
}

// ---- data ----------------------------------------------------------------------------

int32_t CLinkTCPSSL::SendThroughBIO(const BYTE* pData, DWORD dwLen)
{
    // Twice the payload leaves room for record overhead, and the minimum covers short payloads,
    // where the overhead outweighs the data. In TLS 1.3 with a 16-byte tag one byte becomes 23: 5
    // of header, 1 of data, 1 of content type and 16 of tag, while doubling alone would give 2.
    const DWORD dwSize = dwLen * 2 < LINK_SSL_MIN_CIPHER_BUF ? LINK_SSL_MIN_CIPHER_BUF : dwLen * 2;
    BYTE* pCipher = static_cast<BYTE*>(CoreBase_NewArray(dwSize));
    if (pCipher == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::SendData, New pSendBufSSL Failed, nSendBufSSL[%d], m_LinkAsyncIO[0x%X]",
                        Id(), (int)dwSize, P32(&m_LinkAsyncIO));
        CoreBase_SetLastError(LINK_ERR_RESOURCE);
        return -1;
    }
    memset(pCipher, 0, dwSize);
    // Sealing and posting under one lock: records leave in the order they were sealed,
    // also against what a receive completion seals (key-update answers).
    std::lock_guard<qmt::qmt_mutex> write(*m_pWrite);
    // Always taken after m_pWrite, in the same order as in CloseLink; taking them the other way
    // round in one place could deadlock the two.
    std::lock_guard<std::recursive_mutex> conn(m_pSSLTrans->ConnLock());
    const int32_t iCipher = m_pSSLTrans->SSLTrans_write_with_BIO(pData, dwLen, pCipher, dwSize);
    // Nothing was posted yet, so the buffer still belongs to this method and is released here.
    if (iCipher < 1) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkTCPSSL::SendData, SSLTrans_write_with_BIO, iSendLenSSL[%d] < 0, m_LinkAsyncIO[0x%X]", Id(),
            iCipher, P32(&m_LinkAsyncIO));
        CoreBase_DelArray(pCipher);
        return -1;
    }
    // The posted buffer is the completion's to release.
    if (!PostOwnedBuffer(pCipher, (DWORD)iCipher)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::SendData, Failed, iSendLenSSL[%d], m_LinkAsyncIO[0x%X]",
                        Id(), iCipher, P32(&m_LinkAsyncIO));
        CoreBase_SetLastError(LINK_ERR_SEND);
        return -1;
    }
    // What did not fit stays in the BIO: it goes now, behind the first part.
    if (!m_LinkAsyncIO.FlushSSLCipher()) {
        CoreBase_SetLastError(LINK_ERR_SEND);
        return -1;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPSSL::SendData, iSendLenSSL[%d], m_LinkAsyncIO[0x%X]", Id(), iCipher,
                       P32(&m_LinkAsyncIO));
    // Returns the plaintext length, not the larger ciphertext count, because SendTLS compares the
    // result with what the caller passed in.
    return (int32_t)dwLen;
}

// Sending path shared by both TLS classes. The time-out, resolved from argument, link setting and
// default in turn, applies only to the direct write on the socket; the posting path does not use
// it.
int32_t CLinkTCPSSL::SendTLS(const BYTE* pData, DWORD dwLen, DWORD dwTimeout)
{
    if (pData == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::SendData, NULL == pSendBuf, m_socket[%d]", Id(),
                        (int)m_socket.load());
        return -1;
    }
    DWORD dwWait = dwTimeout;
    if (dwWait == 0) dwWait = m_dwSendTimeout.load();
    if (dwWait == 0) dwWait = LINK_DEFAULT_SEND_TIMEOUT;
    // Starting at -1 makes a missing TLS object, or a bound link whose socket is no longer valid,
    // end as a failed send below.
    int32_t iSent = -1;
    if (m_pSSLTrans != nullptr) {
        if (m_bBindSocket.load()) {
            if (m_LinkAsyncIO.IsSocketValid()) iSent = SendThroughBIO(pData, dwLen);
        } else if (m_pSSLTrans->SSLTrans_InMemoryBIO()) {
            // Nothing carries the memory BIO's ciphertext before the link is bound to
            // asynchronous IO: accepting the bytes would report as sent what never leaves.
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkTCPSSL::SendData, memory BIO not bound to asynchronous IO, m_socket[%d]", Id(),
                            (int)m_socket.load());
            CoreBase_SetLastError(LINK_ERR_ORDER);
            return -1;
        } else {
            const int32_t iLen = dwLen > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)dwLen;
            iSent = m_pSSLTrans->SSLTrans_write_with_timeout(m_socket.load(), pData, iLen, (int32_t)dwWait);
        }
    }
    // A short write counts as an error too, yet the count is still returned: 1000 of 4000 bytes
    // sets LINK_ERR_SEND and returns 1000.
    if (iSent != (int32_t)dwLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCPSSL::SendData, Failed, iSendLen[%d] != dwSendLen[%d], m_socket[%d], "
                        "syserror[%d]",
                        Id(), iSent, (int)dwLen, (int)m_socket.load(), (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_SEND);
    }
    return iSent;
}

int32_t CLinkTCPSSL::SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout)
{
    return SendTLS(pData, dwLen, dwTimeout);
}

// Reads decrypted bytes and carries the drained flag from one read to the next. The flag goes in
// through pDrained, or as 1 without it, comes back updated and is kept in m_bSelect for RecvTLS.
// This matters because TLS may hold bytes already taken off the socket, which waiting for the
// socket to become readable would miss. Only -1 sets an error code; other results pass through.
int32_t CLinkTCPSSL::ReadThroughTLS(BYTE* pBuf, DWORD dwLen, DWORD* pDrained)
{
    if (m_pSSLTrans == nullptr) return -1;
    DWORD dwDrained = pDrained != nullptr ? *pDrained : 1;
    const int32_t iRead = m_pSSLTrans->SSLTrans_read(pBuf, dwLen, &dwDrained);
    m_bSelect = dwDrained;
    if (pDrained != nullptr) *pDrained = dwDrained;
    if (iRead == -1) {
        CoreBase_SetLastError(LINK_ERR_RECV);
        LogModule_Print(LOG_LEVEL_ERR, "DoRecvForRealRecv, SSLTrans_read Failed, nBytesWanted[%d]", (int)dwLen);
    }
    return iRead;
}

BOOL CLinkTCPSSL::RecvTLS(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce)
{
    if (pRecvd != nullptr) *pRecvd = 0;
    // On a bound link the receives belong to asynchronous IO; a second reader here would take
    // records out of its stream.
    if (m_bBindSocket.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::RecvData, m_bBindSocket is True", Id());
        return FALSE;
    }
    if (m_pSSLTrans != nullptr && m_pSSLTrans->SSLTrans_InMemoryBIO()) {
        // The socket's records would never reach the memory BIO: no receive could end.
        return MODULE_FAIL(LINK_ERR_ORDER, "[0x%X]CLinkTCPSSL::RecvData, memory BIO not bound to asynchronous IO",
                           Id());
    }
    const DWORD dwWait = EffectiveRecvTimeout(dwTimeout);
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    const DWORD dwRet = RecvOnSocket(&sock, pBuf, dwSize, pRecvd, dwWait, bOnce, 1, m_bSelect);
    // A time-out counts as success, so TRUE does not mean that data arrived: the caller has to
    // look at the count, which was set to 0 on entry.
    if (dwRet == LINK_RECV_OK || dwRet == LINK_RECV_TIMEOUT) return TRUE;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[0x%X]CLinkTCPSSL::RecvData, DoRealRecvEx Failed, dwRet[%d], m_socket[%d], m_bCloseSocket[%d], "
                    "m_bSelect[%d], dwTimeout[%d]",
                    Id(), (int)dwRet, (int)sock, (int)m_bCloseSocket, (int)m_bSelect, (int)dwWait);
    return FALSE;
}

BOOL CLinkTCPSSL::RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce)
{
    return RecvTLS(pBuf, dwSize, pRecvd, dwTimeout, bOnce);
}

// Without a TLS object there is nothing to change and TRUE is returned, as for a switching link
// that is still in plain TCP.
BOOL CLinkTCPSSL::ChangeBIOMode()
{
    if (m_pSSLTrans == nullptr) return TRUE;
    return m_pSSLTrans->SSL_BIO_set_read_write();
}

// The order of closing depends on the binding. A bound link posts its close notification, closes
// and then shuts TLS down; an unbound one shuts TLS down first, while the socket is still open.
// The TLS object itself stays allocated until ReleaseSSL.
BOOL CLinkTCPSSL::CloseLink()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPSSL::CloseLink, m_socket[%d], Addr[%s:%d]", Id(),
                       (int)m_socket.load(), m_szServerIP, m_wServerPort);
    if (m_pSSLTrans == nullptr) return CLinkBase::CloseLink();
    if (m_bBindSocket.load()) {
        // Memory BIOs: the close notification is posted while asynchronous IO still
        // carries it, behind the records sealed before; the close waits, within the send
        // time-out, for the socket's queue to empty before it resets.
        if (m_LinkAsyncIO.IsSocketValid()) {
            std::lock_guard<qmt::qmt_mutex> write(*m_pWrite);
            std::lock_guard<std::recursive_mutex> conn(m_pSSLTrans->ConnLock());
            // The flush is tried only if a notification was sealed, and its failure is just
            // logged: the link closes anyway.
            if (m_pSSLTrans->SSLTrans_SealCloseNotify() && !m_LinkAsyncIO.FlushSSLCipher()) {
                LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCPSSL::CloseLink, close notification not posted", Id());
            }
        }
        // Both locks were released with the scope above. Holding them while the close waits for
        // the queue could block a completion that needs them to seal an answer.
        CLinkBase::CloseLink();
        m_pSSLTrans->SSLTrans_shutdown();
        return TRUE;
    }
    // On the socket: the close notification must reach this descriptor, not a later
    // socket that is given its number.
    m_pSSLTrans->SSLTrans_shutdown();
    return CLinkBase::CloseLink();
}

// Answers the ALPN flag itself, returning 1 on success, and passes other commands to the base. The
// output size must be exactly that of a DWORD; a larger buffer is refused with 0 as well.
DWORD CLinkTCPSSL::GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen)
{
    if (dwCommand == LINK_PARAM_SSL_ALPN_FLAG) {
        if (pOut == nullptr || dwOutLen != sizeof(DWORD)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkTCPSSL::GetLinkParam, Invalid Param, lpOut[0x%X], lpInOutLen[%d]", Id(),
                            P32(pOut), (int)dwOutLen);
            return 0;
        }
        memcpy(pOut, &m_bProtocolFlag, sizeof(DWORD));
        return 1;
    }
    return CLinkBase::GetLinkParam(dwCommand, pIn, dwInLen, pOut, dwOutLen);
}

// ---- the link that switches ----------------------------------------------------------

CLinkTCPTLS::CLinkTCPTLS() : m_bSwitched(0) {}

CLinkTCPTLS::~CLinkTCPTLS() = default;

BOOL CLinkTCPTLS::Start(const LINK_CONNECT_COND* pCond)
{
    if (!CLinkTCPSSL::Start(pCond)) return FALSE;
    // Set only after the start succeeded, when the server handshake is done, so later data goes
    // through TLS. pCond can be read here because the call above refuses null.
    if (pCond->dwServerMode == LINK_SERVER_MODE_ACCEPTED) m_bSwitched = 1;
    return TRUE;
}

// Goes past CLinkTCPSSL::OpenLink to the plain TCP one, so the link connects without a handshake;
// for a client link, ChangeConnectType makes up for it later.
BOOL CLinkTCPTLS::OpenLink()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPTLS::OpenLink, m_socket[%d], Addr[%s:%d]", Id(),
                       (int)m_socket.load(), m_szServerIP, m_wServerPort);
    return CLinkTCP::OpenLink();
}

// Moves a connected plain link to TLS with a client handshake on the same socket. The flag is set
// first and not taken back, so after a failed switch later sends do not fall back to plain TCP. If
// creating the TLS object fails, the socket stays open; if the handshake fails, GiveUpConnect
// closes the link.
BOOL CLinkTCPTLS::ChangeConnectType()
{
    m_bSwitched = 1;
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkTCPTLS::ChangeConnectType, m_socket[%d], Addr[%s:%d]", Id(),
                       (int)m_socket.load(), m_szServerIP, m_wServerPort);
    if (!CreateSSL()) return FALSE;
    return DoSSLConnect();
}

// The flag chooses the path on every call. Data sent before the switch leaves unencrypted, so the
// caller must finish its plain exchange before ChangeConnectType.
int32_t CLinkTCPTLS::SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout)
{
    return m_bSwitched ? SendTLS(pData, dwLen, dwTimeout) : CLinkTCP::SendData(pData, dwLen, dwTimeout);
}

// Must follow the same flag as SendData, since both directions change to TLS records together at
// the handshake.
BOOL CLinkTCPTLS::RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce)
{
    return m_bSwitched ? RecvTLS(pBuf, dwSize, pRecvd, dwTimeout, bOnce)
                       : CLinkBase::RecvData(pBuf, dwSize, pRecvd, dwTimeout, bOnce);
}

}  // namespace Kavrin

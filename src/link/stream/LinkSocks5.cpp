/*
 * Runs both ends of the SOCKS5 handshake over a TCP link before the link carries its owner's data.
 * The client side connects to the proxy, offers its methods, checks the one selected, sends the
 * CONNECT request and reads the reply to its end. The server side works on an accepted socket: it
 * reads the greeting, answers with a method, reads the request and stores the destination, which
 * the owner fetches through GetProxyLinkDstAddr. Both sides read exact lengths through RecvExact,
 * since a byte left over or missing would shift each later message.
 */
#include "link/stream/LinkSocks5.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// One negotiation read: exactly dwLen bytes or failure. A time-out (last error 10) or a
// peer that closes early (73) is a failure here, never zeros to parse.
BOOL RecvExact(CLinkBase* pLink, BYTE* pBuf, DWORD dwLen, DWORD dwTimeout)
{
    // A domain name of length 0 asks for no bytes; that succeeds without touching the socket.
    if (dwLen == 0) return TRUE;
    DWORD dwGot = 0;
    if (!pLink->RecvData(pBuf, dwLen, &dwGot, dwTimeout, 0)) return FALSE;
    // RecvData can return TRUE with fewer bytes than asked, so the count decides. LINK_ERR_RECV is
    // set only when no other code is present.
    if (dwGot != dwLen) {
        if (CoreBase_GetLastError() == 0) CoreBase_SetLastError(LINK_ERR_RECV);
        return FALSE;
    }
    return TRUE;
}

// The whole message or failure (last error 8).
BOOL SendAll(CLinkBase* pLink, const BYTE* pBuf, DWORD dwLen)
{
    const int32_t iSent = pLink->SendData(pBuf, dwLen, 0);
    // The sign is tested first: -1 cast to DWORD would be 4294967295, a length and not an error.
    if (iSent < 0 || (DWORD)iSent != dwLen) {
        CoreBase_SetLastError(LINK_ERR_SEND);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// ---- client ----------------------------------------------------------------------------

CLinkTCPSocks5::CLinkTCPSocks5(BYTE byProxyID)
    : m_bySelectedMethod(0),
      m_byOfferedMethod(SOCKS5_METHOD_PRIVATE),
      m_pProxy(static_cast<CORE_PROXY_PARAM*>(CoreBase_NewArray(sizeof(CORE_PROXY_PARAM))))
{
    // The link is still constructed without its block; ConnectProxy then sees an empty address and
    // fails with LINK_ERR_PARAM.
    if (m_pProxy == nullptr) return;
    // Zeroed before the lookup, so an identifier without an entry leaves an empty address, which
    // ConnectProxy refuses.
    memset(m_pProxy, 0, sizeof(*m_pProxy));
    LinkCore().GetProxyByID((int32_t)byProxyID, m_pProxy);
    // The entry is the host's: its text need not be terminated.
    m_pProxy->szProxyIP[sizeof(m_pProxy->szProxyIP) - 1] = '\0';
}

CLinkTCPSocks5::~CLinkTCPSocks5() { CoreBase_DelArray(m_pProxy); }

BOOL CLinkTCPSocks5::ConnectProxy()
{
    const QMT_SOCKET sock = m_socket.load();
    QMT_ADDR_T struProxy;
    memset(&struProxy, 0, sizeof(struProxy));
    // The proxy has an IPv4 address; a socket made for an IPv6 destination reaches it
    // through the mapped form.
    const char* pProxyIP = m_pProxy != nullptr ? m_pProxy->szProxyIP : "";
    const WORD wProxyPort = m_pProxy != nullptr ? m_pProxy->wProxyPort : 0;
    // The prefix below has 7 characters, so 8 extra bytes are enough for it, the longest proxy
    // text and the terminator.
    char szIP[sizeof(CORE_PROXY_PARAM::szProxyIP) + 8] = {0};
    // A text with a colon is already in IPv6 form and is used unchanged.
    if (m_iAf == QMT_AF_INET6 && strchr(pProxyIP, ':') == nullptr) {
        snprintf(szIP, sizeof(szIP), "::ffff:%s", pProxyIP);
    } else {
        snprintf(szIP, sizeof(szIP), "%s", pProxyIP);
    }
    if (szIP[0] == '\0' || Utils_MakeAddr((DWORD)m_iAf, szIP, wProxyPort, &struProxy) != 0) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkTCPSocks5::ConnectProxy, Invalid proxy Addr[%s:%d]", Id(),
                           pProxyIP, wProxyPort);
    }
    // Zero stands for the core's time-out, which is fetched into the member itself and not into a
    // local copy.
    if (m_dwConncetTimeout == 0) LinkCore().GetConnectTimeOut(&m_dwConncetTimeout, nullptr);
    if (QMT_ConnectWithTimeOut(sock, &struProxy, m_dwConncetTimeout) != 0) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "Private connect %s:%d sock=%d this=%#x cmd=%#x sys_err=%d", LocalIPText(),
                           m_wLocalPort, (int)sock, Id(), m_dwCommand, (int)CoreBase_GetSysLastError());
    }
    QMT_ADDR_T struLocal;
    memset(&struLocal, 0, sizeof(struLocal));
    const BOOL bLocal = QMT_GetAddrBySockFd(sock, &struLocal, nullptr) == 0;
    // A configured local address is kept; only without one does the address the system chose for
    // this connection replace it. The port is recorded in both cases, as 0 when the socket could
    // not be queried.
    if (bLocal && !LinkCore().IsUseValidIP()) m_struLocalAddr = struLocal;
    m_wAsyncLocalPort = bLocal ? QMT_GetAddrPort(&struLocal) : 0;
    if (m_dwCommand != LINK_PARAM_ASYNC_LOCAL_PORT) {
        LogModule_Print(LOG_LEVEL_INF, "Private connect %s:%d sock=%d this=%#x cmd=%#x port=%d", LocalIPText(),
                        m_wLocalPort, (int)sock, Id(), m_dwCommand, (int)m_wAsyncLocalPort);
    }
    return TRUE;
}

DWORD CLinkTCPSocks5::BuildGreeting(BYTE* pBuf)
{
    // Our own method first; a standard proxy that knows only 0x00 can still accept.
    pBuf[0] = SOCKS5_VERSION;
    // The count of methods that follow. Adding one means changing this count, the returned length
    // and the 4-byte buffer in SendGreeting together.
    pBuf[1] = 2;
    pBuf[2] = m_byOfferedMethod;
    pBuf[3] = SOCKS5_METHOD_NONE;
    return 4;
}

BOOL CLinkTCPSocks5::SendGreeting()
{
    BYTE byGreeting[4] = {0};
    const DWORD dwLen = BuildGreeting(byGreeting);
    if (!SendAll(this, byGreeting, dwLen)) return FALSE;
    BYTE byAnswer[2] = {0};
    if (!RecvExact(this, byAnswer, sizeof(byAnswer), 0)) return FALSE;
    if (byAnswer[0] != SOCKS5_VERSION) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5::SendGreeting, Invalid VER[%d]", Id(), byAnswer[0]);
    }
    // Only stored here; DoConnect judges whether the method is acceptable.
    m_bySelectedMethod = byAnswer[1];
    return TRUE;
}

BOOL CLinkTCPSocks5::BuildRequest(BYTE* pBuf, DWORD dwSize, DWORD* pLen)
{
    // 22 bytes is the longest request built here: 4 head bytes, 16 of an IPv6 address and 2 of the
    // port. It is demanded for IPv4 too, which fills only 10, so the writes below need no checks
    // of their own.
    if (pBuf == nullptr || pLen == nullptr || dwSize < SOCKS5_REQUEST_MIN_LEN) return FALSE;
    // The destination is the peer this link was asked to reach.
    QMT_ADDR_T struDst;
    memset(&struDst, 0, sizeof(struDst));
    // The request carries an address and never a domain name, so the server text has to convert
    // for the family of the link.
    if (Utils_MakeAddr((DWORD)m_iAf, m_szServerIP, m_wServerPort, &struDst) != 0) {
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return FALSE;
    }
    DWORD n = 0;
    pBuf[n++] = SOCKS5_VERSION;
    pBuf[n++] = SOCKS5_CMD_CONNECT;
    pBuf[n++] = 0x00;
    if (m_iAf == QMT_AF_INET6) {
        pBuf[n++] = SOCKS5_ATYP_IPV6;
        if (QMT_GetAddrIPv6(&struDst, pBuf + n) != 0) return FALSE;
        n += 16;
    } else {
        pBuf[n++] = SOCKS5_ATYP_IPV4;
        uint32_t dwNet = 0;
        if (QMT_GetAddrIPv4(&struDst, &dwNet) != 0) return FALSE;
        // Copied without a swap, so the value has to be in network order already.
        memcpy(pBuf + n, &dwNet, 4);
        n += 4;
    }
    // m_wServerPort is in host order and goes out high byte first: 8000 is 0x1F40 and is sent as
    // 0x1F, 0x40.
    pBuf[n++] = (BYTE)(m_wServerPort >> 8);
    pBuf[n++] = (BYTE)(m_wServerPort & 0xFF);
    *pLen = n;
    return TRUE;
}

BOOL CLinkTCPSocks5::SendRequest()
{
    BYTE byRequest[SOCKS5_REQUEST_BUF_LEN] = {0};
    DWORD dwLen = 0;
    if (!BuildRequest(byRequest, sizeof(byRequest), &dwLen)) return FALSE;
    return SendAll(this, byRequest, dwLen);
}

BOOL CLinkTCPSocks5::ReadReply()
{
    const DWORD dwWait = EffectiveRecvTimeout(0);
    BYTE byHead[4] = {0};
    // Only the head gets the longer wait, as the proxy may still be connecting onward; with a
    // time-out of 5000 ms it may take 50000 ms. The rest of the reply then gets the plain
    // time-out.
    if (!RecvExact(this, byHead, sizeof(byHead), dwWait * SOCKS5_REPLY_WAIT_FACTOR)) return FALSE;
    if (byHead[0] != SOCKS5_VERSION || byHead[1] != SOCKS5_REP_SUCCEEDED) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5::ReadReply, Refused, VER[%d], REP[%d], Addr[%s:%d]",
                           Id(), byHead[0], byHead[1], m_szServerIP, m_wServerPort);
    }
    // BND.ADDR and BND.PORT are read whole, so that nothing of the reply stays in the stream.
    BYTE byBound[SOCKS5_MAX_NAME_LEN + 256] = {0};
    DWORD dwRest = 0;
    switch (byHead[3]) {
    case SOCKS5_ATYP_IPV4: dwRest = 4 + 2; break;
    case SOCKS5_ATYP_IPV6: dwRest = 16 + 2; break;
    case SOCKS5_ATYP_DOMAIN: {
        BYTE byNameLen = 0;
        if (!RecvExact(this, &byNameLen, 1, dwWait)) return FALSE;
        // The longest rest is 255 + 2 = 257 bytes, which fits the 384 bytes of byBound, so the
        // name length needs no limit here.
        dwRest = (DWORD)byNameLen + 2;
        break;
    }
    // Without a known type the length of the rest is unknown, so the reply cannot be read to its
    // end and the link cannot go on.
    default: return MODULE_FAIL(LINK_ERR_RECV, "[0x%X]CLinkTCPSocks5::ReadReply, Invalid ATYP[%d]", Id(), byHead[3]);
    }
    return RecvExact(this, byBound, dwRest, dwWait);
}

BOOL CLinkTCPSocks5::DoConnect()
{
    if (!ConnectProxy()) return FALSE;
    if (!SendGreeting()) return FALSE;
    // Neither accepted method has an exchange of its own, so the request may follow directly. The
    // proxy's refusal 0xFF fails here as well. The test names the constants, not
    // m_byOfferedMethod, so offering another method means changing it too.
    if (m_bySelectedMethod != SOCKS5_METHOD_NONE && m_bySelectedMethod != SOCKS5_METHOD_PRIVATE) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5::DoConnect, Refused method[%d]", Id(),
                           m_bySelectedMethod);
    }
    if (!SendRequest()) return FALSE;
    return ReadReply();
}

// ---- server ----------------------------------------------------------------------------

CLinkTCPSocks5Server::CLinkTCPSocks5Server() : m_pDstAddr(nullptr), m_wDstPort(0), m_bySelectedMethod(0) {}

CLinkTCPSocks5Server::~CLinkTCPSocks5Server() { CoreBase_DelArray(m_pDstAddr); }

BOOL CLinkTCPSocks5Server::Start(const LINK_CONNECT_COND* pCond)
{
    if (pCond == nullptr || pCond->dwServerMode != LINK_SERVER_MODE_ACCEPTED) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkTCPSocks5Server::Start, Invalid dwServerMode[%u]", Id(),
                           pCond != nullptr ? pCond->dwServerMode : 0u);
    }
    // No protocol block: the link neither waits for the peer nor shuts down on closing.
    m_dwCommand = SOCKS5_SERVER_COMMAND;
    // Stored before OpenLink, because the whole handshake runs inside that call and already
    // depends on the time-outs and the socket.
    m_dwConncetTimeout = pCond->dwConnectTimeout;
    m_dwRecvTimeout.store(pCond->dwRecvTimeout);
    m_dwSendTimeout.store(pCond->dwSendTimeout);
    m_socket.store(pCond->sock);
    if (!GetServerIPBySocket(pCond)) return FALSE;
    if (!OpenLink()) {
        // The socket stays with its owner, who closes it.
        m_socket.store(QMT_INVALID_SOCKET);
        return FALSE;
    }
    return TRUE;
}

BOOL CLinkTCPSocks5Server::OpenLink()
{
    QMT_LingerOn(m_socket.load(), 0);
    return DoConnect();
}

BOOL CLinkTCPSocks5Server::SelectMethod(const BYTE* pMethods, DWORD dwCount)
{
    BOOL bNone = FALSE;
    for (DWORD i = 0; i < dwCount; i++) {
        // The private method wins wherever it stands: the list 0x00, 0x80 selects 0x80. Method
        // 0x00 is only remembered until the list is done, and a list with neither leaves
        // m_bySelectedMethod as it was.
        if (pMethods[i] == SOCKS5_METHOD_PRIVATE) {
            m_bySelectedMethod = SOCKS5_METHOD_PRIVATE;
            return TRUE;
        }
        if (pMethods[i] == SOCKS5_METHOD_NONE) bNone = TRUE;
    }
    if (!bNone) return FALSE;
    m_bySelectedMethod = SOCKS5_METHOD_NONE;
    return TRUE;
}

BOOL CLinkTCPSocks5Server::ReadGreeting()
{
    BYTE byHead[2] = {0};
    if (!RecvExact(this, byHead, sizeof(byHead), 0)) return FALSE;
    // Another version (a SOCKS4 client, a stray HTTP request) gets no answer: its methods
    // are not even read.
    if (byHead[0] != SOCKS5_VERSION) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadGreeting, Invalid VER[%d]", Id(),
                           byHead[0]);
    }
    // An empty list ends the handshake without an answer; the refusal below goes only to a client
    // that offered something.
    if (byHead[1] == 0) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadGreeting, No method", Id());
    }
    // The count is a single byte, so 255 entries hold the longest list.
    BYTE byMethods[255] = {0};
    if (!RecvExact(this, byMethods, byHead[1], 0)) return FALSE;
    if (!SelectMethod(byMethods, byHead[1])) {
        // RFC 1928: no acceptable method is answered before the connection goes.
        const BYTE byRefuse[2] = {SOCKS5_VERSION, SOCKS5_METHOD_REFUSED};
        // The result is ignored: the handshake fails whether or not the refusal arrives.
        SendAll(this, byRefuse, sizeof(byRefuse));
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadGreeting, No acceptable method", Id());
    }
    return TRUE;
}

BOOL CLinkTCPSocks5Server::SendMethod(BYTE byMethod)
{
    const BYTE byAnswer[2] = {SOCKS5_VERSION, byMethod};
    return SendAll(this, byAnswer, sizeof(byAnswer));
}

// Neither method that SelectMethod can pick has a sub-negotiation, so the client's request is the
// next thing in the stream.
BOOL CLinkTCPSocks5Server::Authenticate() { return TRUE; }

BOOL CLinkTCPSocks5Server::ReadRequest()
{
    BYTE byHead[4] = {0};
    if (!RecvExact(this, byHead, sizeof(byHead), 0)) return FALSE;
    if (byHead[0] != SOCKS5_VERSION) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadRequest, Invalid VER[%d]", Id(),
                           byHead[0]);
    }
    if (byHead[1] != SOCKS5_CMD_CONNECT) {
        // Refused with the address and port still unread; that is harmless to the framing, since
        // nothing more is read after a failed handshake.
        SendReply(SOCKS5_REP_CMD_UNSUPPORTED);
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadRequest, Unsupported CMD[%d]", Id(),
                           byHead[1]);
    }
    // Allocated at the first request, reused if there is another, and freed by the destructor.
    if (m_pDstAddr == nullptr) m_pDstAddr = static_cast<BYTE*>(CoreBase_NewArray(SOCKS5_DST_ADDR_LEN));
    if (m_pDstAddr == nullptr) {
        SendReply(SOCKS5_REP_FAILURE);
        return MODULE_FAIL(LINK_ERR_RESOURCE, "[0x%X]CLinkTCPSocks5Server::ReadRequest, No destination block", Id());
    }
    // The zero fill ends a name: 128 characters at most in 129 bytes leave the last byte 0. The
    // address type is not stored, only the bytes.
    memset(m_pDstAddr, 0, SOCKS5_DST_ADDR_LEN);
    DWORD dwAddrLen = 0;
    switch (byHead[3]) {
    case SOCKS5_ATYP_IPV4: dwAddrLen = 4; break;
    case SOCKS5_ATYP_IPV6: dwAddrLen = 16; break;
    case SOCKS5_ATYP_DOMAIN: {
        BYTE byNameLen = 0;
        if (!RecvExact(this, &byNameLen, 1, 0)) return FALSE;
        // The length byte can say up to 255, so this limit keeps the read below inside the block;
        // 128 passes, 129 is refused.
        if (byNameLen > SOCKS5_MAX_NAME_LEN) {
            SendReply(SOCKS5_REP_FAILURE);
            return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadRequest, Name of %d bytes", Id(),
                               (int)byNameLen);
        }
        dwAddrLen = byNameLen;
        break;
    }
    default:
        SendReply(SOCKS5_REP_ATYP_UNSUPPORTED);
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CLinkTCPSocks5Server::ReadRequest, Unsupported ATYP[%d]", Id(),
                           byHead[3]);
    }
    if (!RecvExact(this, m_pDstAddr, dwAddrLen, 0)) return FALSE;
    BYTE byPort[2] = {0};
    if (!RecvExact(this, byPort, sizeof(byPort), 0)) return FALSE;
    // The two bytes keep their received order: port 443 arrives as 0x01, 0xBB and reads as 0xBB01
    // on a little-endian host until it is converted.
    memcpy(&m_wDstPort, byPort, sizeof(m_wDstPort));
    return TRUE;
}

// Carries success and refusals alike. ReadRequest ignores the result when it refuses, as the
// handshake has failed by then.
BOOL CLinkTCPSocks5Server::SendReply(BYTE byRep)
{
    // BND.ADDR 0.0.0.0, BND.PORT 0: nothing is bound on our side.
    const BYTE byReply[SOCKS5_REPLY_LEN] = {SOCKS5_VERSION, byRep, 0x00, SOCKS5_ATYP_IPV4, 0, 0, 0, 0, 0, 0};
    return m_socket.load() != QMT_INVALID_SOCKET && SendData(byReply, sizeof(byReply), 0) >= 0;
}

BOOL CLinkTCPSocks5Server::DoConnect()
{
    if (!ReadGreeting()) return FALSE;
    // The method answer has to go out before the request is read, because the client waits for it
    // before sending its request.
    if (!SendMethod(m_bySelectedMethod)) return FALSE;
    if (!Authenticate()) return FALSE;
    if (!ReadRequest()) return FALSE;
    // Success at once: the owner reads the destination and connects onward itself.
    return SendReply(SOCKS5_REP_SUCCEEDED);
}

// Either pointer may be null. pAddr needs room for 129 bytes, which are written in full even for a
// 4-byte address. The result is TRUE even before a request was read; the address is then all zeros
// and the port 0.
BOOL CLinkTCPSocks5Server::GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort)
{
    if (pAddr != nullptr) {
        if (m_pDstAddr != nullptr)
            memcpy(pAddr, m_pDstAddr, SOCKS5_DST_ADDR_LEN);
        else
            memset(pAddr, 0, SOCKS5_DST_ADDR_LEN);
    }
    if (pPort != nullptr) *pPort = m_wDstPort;
    return TRUE;
}

}  // namespace Kavrin

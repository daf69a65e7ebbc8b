/*
 * Runs one network link from start to close, over TCP, UDP or multicast, on a socket it opens
 * itself or on one the caller hands in. Start copies the settings and, unless a socket was given,
 * calls OpenLink; CreateSocket, ProcessLocalIPAndPort and DoConnect supply the socket, the local
 * port and the connect, in that order. Receiving is either a blocking loop behind RecvData or the
 * work of m_LinkAsyncIO, and m_bBindSocket tells which of the two holds the socket. Closing first
 * bars new sends, then drains the send queue, stops the socket and gives the local port back last.
 */
#include "link/stream/LinkBase.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "ComInterfaceLog.h"
#include "Module/Log/LogModule.h"
#include "link/stream/SendAccount.h"

namespace Kavrin {

namespace {

// Copies a text into a link field, always terminated; FALSE when it does not fit.
BOOL CopyText(char* pDst, const char* pSrc, size_t size)
{
    // The search stops at size, so n equal to size means that no terminator was found in range.
    // With a 16-byte field, 15 characters pass, while 16 give n = 16 and FALSE, and the
    // destination keeps its old text.
    const size_t n = strnlen(pSrc, size);
    if (n >= size) return FALSE;
    memcpy(pDst, pSrc, n);
    // Zeroing the whole tail both terminates the text and wipes what a longer earlier text left
    // behind.
    memset(pDst + n, 0, size - n);
    return TRUE;
}

// Copies what fits, always terminated (texts that are only logged).
void CopyTextCut(char* pDst, const char* pSrc, size_t size)
{
    // One byte is kept back for the terminator, so size must be at least 1; with 0 the subtraction
    // would wrap.
    const size_t n = strnlen(pSrc, size - 1);
    memcpy(pDst, pSrc, n);
    memset(pDst + n, 0, size - n);
}

// TCP_NODELAY unless the core's Nagle switch is on.
void ApplyNagleSwitch(QMT_SOCKET sock)
{
    DWORD dwNagle = 0;
    LinkCore().GetNagleSwitch(&dwNagle);
    // Exactly 1 leaves Nagle on. dwNagle starts at 0, so a getter that writes nothing results in
    // no delay.
    QMT_SetNoDelay(sock, dwNagle == 1 ? 0 : 1);
}

// The core's selected local address of the family, with the port.
void MakeLocalAddr(int32_t iAf, WORD wPort, QMT_ADDR_T* pAddr)
{
    if (iAf == QMT_AF_INET6) {
        BYTE byIPv6[16] = {0};
        LinkCore().GetLocalIPv6(byIPv6);
        QMT_MakeAddrByIPv6(byIPv6, wPort, pAddr);
    } else {
        char szIP[16] = {0};
        LinkCore().GetLocalIP(szIP);
        // The text is read up to its terminator next, so one is forced at the end of the buffer
        // whatever the getter wrote.
        szIP[sizeof(szIP) - 1] = 0;
        Utils_MakeAddr(QMT_AF_INET, szIP, wPort, pAddr);
    }
}

}  // namespace

// The number is asked of the class and not of m_LinkAsyncIO, so it does not describe this link
// alone.
DWORD CLinkBase::GetPendingOwnedSends() { return CLinkAsyncIO::GetPendingOwnedSends(); }

// A new link has no socket, no port and no heap texts, so a Stop before any Start finds nothing to
// close or release.
CLinkBase::CLinkBase()
    : m_bIPv6(0),
      m_iAf(QMT_AF_INET),
      m_enumTransType(0),
      m_wServerPort(0),
      m_wLocalPort(0),
      m_socket(QMT_INVALID_SOCKET),
      m_pLocalIP(nullptr),
      m_pGroupIP(nullptr),
      m_wGroupPort(0),
      m_wAsyncLocalPort(0),
      m_dwConncetTimeout(0),
      m_dwRecvTimeout(0),
      m_dwSendTimeout(0),
      m_bCloseSocket(0),
      m_dwCommand(0),
      m_bBindSocket(FALSE),
      m_bCmdMode(0),
      m_pServerName(nullptr),
      m_bForceClose(0),
      m_bMultiplexed(0),
      m_bPortFromRing(0),
      m_bSocketTakenBack(0),
      m_nRecvInProgress(0),
      m_bSendPostLock(FALSE),
      m_bSendPostClosed(0)
{
    memset(m_szServerIP, 0, sizeof(m_szServerIP));
    memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    memset(&m_struServerAddr, 0, sizeof(m_struServerAddr));
    memset(&m_struProtocol, 0, sizeof(m_struProtocol));
    // Creating the mutex can fail without failing the link. m_bSendPostLock records the outcome:
    // the guards below get the mutex or a null pointer by it, and the destructor destroys only a
    // mutex that exists.
    if (QMT_MutexCreate(&m_csSendPost, 0) == 0) {
        m_bSendPostLock = TRUE;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::CLinkBase, QMT_MutexCreate Failed, syserror[%d]", Id(),
                        (int)CoreBase_GetSysLastError());
    }
}

// Frees the texts and the mutex but touches neither socket nor local port here; those are given up
// by Stop, which has to run before.
CLinkBase::~CLinkBase()
{
    if (m_bSendPostLock) QMT_MutexDestroy(&m_csSendPost);
    CoreBase_DelArray(m_pServerName);
    m_pServerName = nullptr;
    CoreBase_DelArray(m_pGroupIP);
    m_pGroupIP = nullptr;
    CoreBase_DelArray(m_pLocalIP);
    m_pLocalIP = nullptr;
}

// ---- start ---------------------------------------------------------------------------

BOOL CLinkBase::Start(const LINK_CONNECT_COND* pCond)
{
    if (pCond == nullptr) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkBase::Start, pConnectCond == NULL", Id());
    }
    // The settings and texts are copied into members, so the caller's condition and its strings
    // are not needed after Start returns. ResetConnect relies on this when it opens the link
    // again.
    m_dwCommand = pCond->dwCommand;
    m_dwConncetTimeout = pCond->dwConnectTimeout;
    m_dwRecvTimeout.store(pCond->dwRecvTimeout);
    m_dwSendTimeout.store(pCond->dwSendTimeout);
    memset(&m_struProtocol, 0, sizeof(m_struProtocol));
    // Only the first LINK_PROTOCOL_KEPT_LEN bytes are taken over and the rest of the member stays
    // zero. The server name is read from the caller's structure below and kept in its own heap
    // text.
    memcpy(&m_struProtocol, &pCond->struProtocol, LINK_PROTOCOL_KEPT_LEN);
    m_bCmdMode = (m_struProtocol.byCmdMode == 1) ? 1 : 0;
    // Start can run again on the same object, so the earlier name is freed first. The pointer
    // stays null when the new name is empty, which means no name was given.
    CoreBase_DelArray(m_pServerName);
    m_pServerName = nullptr;
    const char* pName = pCond->struProtocol.szServerName;
    // The bound is one less than the field, so a name that fills the field without a terminator
    // loses its last character instead of being read past the end.
    const size_t nName = strnlen(pName, sizeof(pCond->struProtocol.szServerName) - 1);
    if (nName > 0) {
        m_pServerName = static_cast<char*>(CoreBase_NewArray((DWORD)nName + 1));
        if (m_pServerName == nullptr) {
            return MODULE_FAIL(LINK_ERR_RESOURCE, "[0x%X]CLinkBase::Start, NewArray Failed, server name", Id());
        }
        memcpy(m_pServerName, pName, nName);
        m_pServerName[nName] = '\0';
    }

    // With an existing socket there is nothing to open: OpenLink, the local address and the port
    // ranges are all skipped, and just the peer's address has to be found.
    if (pCond->dwServerMode == LINK_SERVER_MODE_ACCEPTED || pCond->dwServerMode == LINK_SERVER_MODE_GIVEN) {
        // Stored before the address is known; GetServerIPBySocket sets the member back to invalid
        // when it fails.
        m_socket.store(pCond->sock);
        if (!GetServerIPBySocket(pCond)) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::Start, GetServerIPBySocket Failed, dwServerMode[%u]", Id(),
                            pCond->dwServerMode);
            return FALSE;
        }
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Start, SUCC, dwServerMode[%u], m_LinkAsyncIO[0x%X]", Id(),
                           pCond->dwServerMode, P32(&m_LinkAsyncIO));
        return TRUE;
    }

    // Has to come before OpenLink, because it sets m_iAf, the address family that CreateSocket and
    // the bind use.
    if (!SetServerIP(pCond->pServerIP, pCond->pSecondIP, pCond->wServerPort, pCond->wSecondPort)) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkBase::Start, SetServerIP Failed", Id());
    }
    if (pCond->pLocalIP != nullptr) {
        // A longer local address is cut to the limit here, whereas SetServerIP refuses a second
        // address that is too long.
        const size_t n = strnlen(pCond->pLocalIP, LINK_ADDR_TEXT_LEN - 1);
        char* pText = static_cast<char*>(CoreBase_NewArray((DWORD)n + 1));
        if (pText == nullptr) {
            return MODULE_FAIL(LINK_ERR_RESOURCE, "[0x%X]CLinkBase::Start, NewArray Failed, local IP", Id());
        }
        memcpy(pText, pCond->pLocalIP, n);
        pText[n] = '\0';
        // The old text is freed after the new one is complete, so a failed allocation leaves the
        // former address in place.
        CoreBase_DelArray(m_pLocalIP);
        m_pLocalIP = pText;
    }

    // Start undoes nothing itself when the open fails. Stop releases whatever socket or port the
    // members still hold.
    if (!OpenLink()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::Start, OpenLink Failed", Id());
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Start, SUCC, dwServerMode[%u], m_LinkAsyncIO[0x%X]", Id(),
                       pCond->dwServerMode, P32(&m_LinkAsyncIO));
    return TRUE;
}

// The family and both ports are set at the very end, so a refused call leaves them unchanged,
// although m_szServerIP may already hold the new text when the second address is the one refused.
BOOL CLinkBase::SetServerIP(const char* pIP, const char* pSecondIP, WORD wPort, WORD wSecondPort)
{
    if (pIP == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::SetServerIP, pIP == NULL", Id());
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return FALSE;
    }
    // A colon decides the family, since IPv6 texts contain one and dotted IPv4 texts do not. The
    // text is not parsed here; a malformed one shows up later in Utils_MakeAddr.
    const BOOL bIPv6 = strchr(pIP, ':') != nullptr;
    // An IPv4 text has at most 15 characters; no address text fills the field.
    if ((!bIPv6 && strnlen(pIP, 16) >= 16) || !CopyText(m_szServerIP, pIP, sizeof(m_szServerIP))) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkBase::SetServerIP, Invalid IP, len[%d]", Id(),
                           (int)strnlen(pIP, 256));
    }
    // The second address is optional: a null pointer keeps the group address of an earlier call,
    // and a new one replaces it after its copy succeeded.
    if (pSecondIP != nullptr) {
        const size_t n = strnlen(pSecondIP, LINK_ADDR_TEXT_LEN);
        if (n >= LINK_ADDR_TEXT_LEN) {
            return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkBase::SetServerIP, Invalid second IP", Id());
        }
        char* pGroup = static_cast<char*>(CoreBase_NewArray((DWORD)n + 1));
        if (pGroup == nullptr) {
            return MODULE_FAIL(LINK_ERR_RESOURCE, "[0x%X]CLinkBase::SetServerIP, NewArray Failed, second IP", Id());
        }
        memcpy(pGroup, pSecondIP, n);
        pGroup[n] = '\0';
        CoreBase_DelArray(m_pGroupIP);
        m_pGroupIP = pGroup;
    }
    m_bIPv6 = bIPv6 ? 1 : 0;
    m_iAf = bIPv6 ? QMT_AF_INET6 : QMT_AF_INET;
    m_wServerPort = wPort;
    m_wGroupPort = wSecondPort;
    return TRUE;
}

// Finds the peer's address for a socket the link did not open. Each failure path resets m_socket,
// so that a later close of this link cannot close a descriptor that still belongs to the caller.
BOOL CLinkBase::GetServerIPBySocket(const LINK_CONNECT_COND* pCond)
{
    // In this mode the caller's text and port are taken as they are and the socket is not queried,
    // so m_wLocalPort and the two binary addresses are not filled in.
    if (pCond->dwServerMode == LINK_SERVER_MODE_GIVEN) {
        if (pCond->pServerIP == nullptr || !CopyText(m_szServerIP, pCond->pServerIP, sizeof(m_szServerIP))) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "CLinkBase::GetServerIPBySocket pConnectCond->pServerIP == NULL");
            m_socket.store(QMT_INVALID_SOCKET);
            return FALSE;
        }
        m_wServerPort = pCond->wServerPort;
        m_bIPv6 = strchr(m_szServerIP, ':') != nullptr ? 1 : 0;
        m_iAf = m_bIPv6 ? QMT_AF_INET6 : QMT_AF_INET;
        return TRUE;
    }

    QMT_ADDR_T struLocal, struPeer;
    memset(&struLocal, 0, sizeof(struLocal));
    memset(&struPeer, 0, sizeof(struPeer));
    const QMT_SOCKET sock = pCond->sock;
    // Besides an invalid or unconnected socket, this refuses a peer that is neither IPv4 nor IPv6,
    // because m_iAf must hold one of those two.
    if (sock == QMT_INVALID_SOCKET || QMT_GetAddrBySockFd(sock, &struLocal, &struPeer) != 0 ||
        (struPeer.family != QMT_AF_INET && struPeer.family != QMT_AF_INET6)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CLinkBase::GetServerIPBySocket QMT_GetAddrBySockFd failed fd[%d] err[%d]",
                          (int)sock, (int)CoreBase_GetSysLastError());
        // The socket stays with the caller.
        m_socket.store(QMT_INVALID_SOCKET);
        return FALSE;
    }
    char szText[QMT_ADDR_STRING_SIZE] = {0};
    // A failed conversion is no error: the text keeps its former content, and the binary address
    // stored below is unaffected.
    if (QMT_GetAddrStringEx(&struPeer, szText, sizeof(szText)) != nullptr)
        CopyTextCut(m_szServerIP, szText, sizeof(m_szServerIP));
    m_wServerPort = QMT_GetAddrPort(&struPeer);
    // The port is recorded without setting m_bPortFromRing, which is what stops ReleaseLocalPort
    // from handing it to a port range it did not come from.
    m_wLocalPort = QMT_GetAddrPort(&struLocal);
    m_struLocalAddr = struLocal;
    m_struServerAddr = struPeer;
    m_iAf = struPeer.family;
    m_bIPv6 = (m_iAf == QMT_AF_INET6) ? 1 : 0;
    if (m_enumTransType == LINK_TRANS_TCP) {
        ApplyNagleSwitch(sock);
    }
    return TRUE;
}

// ---- opening -------------------------------------------------------------------------

BOOL CLinkBase::CreateSocket()
{
    // Every transport other than TCP gets a datagram socket, multicast included.
    const BOOL bTcp = m_enumTransType == LINK_TRANS_TCP;
    const QMT_SOCKET sock =
        QMT_CreateSocket(m_iAf, bTcp ? QMT_SOCK_STREAM : QMT_SOCK_DGRAM, bTcp ? QMT_IPPROTO_TCP : QMT_IPPROTO_UDP);
    // Stored before the checks, so that a socket whose option call fails is still known to the
    // link and gets closed by Cleanup.
    m_socket.store(sock);
    // Address reuse must be set before the bind to have an effect on it.
    if (sock == QMT_INVALID_SOCKET || QMT_SetReuseAddr(sock, 1) != 0) {
        return MODULE_FAIL(
            LINK_ERR_CREATE_SOCKET,
            "[0x%X]CLinkBase::CreateSocket, CreateSocket Failed, Addr[%s:%d], m_enumTransType[%u], syserror[%d]", Id(),
            m_szServerIP, m_wServerPort, m_enumTransType, (int)CoreBase_GetSysLastError());
    }
    // A link that was closed and is opened again still carries the flags of the close. Without
    // clearing them here, PostOwnedBuffer and SendOrQueue would go on refusing data on the new
    // socket.
    m_bCloseSocket = 0;
    m_bSocketTakenBack = 0;
    SetSendPostClosed(0);

    // In command mode the asynchronous side takes the socket before the connect, because
    // HeartAsyncConnect issues the connect through m_LinkAsyncIO.
    if (m_bCmdMode) {
        if (!m_LinkAsyncIO.StartCmd(sock, m_bCmdMode)) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[0x%X]CLinkBase::CreateSocket, asychronous m_LinkAsyncIO.Start Failed, Addr[%s:%d], m_socket[%d], "
                "m_enumTransType[%u], syserror[%d]",
                Id(), m_szServerIP, m_wServerPort, (int)sock, m_enumTransType, (int)CoreBase_GetSysLastError());
            return FALSE;
        }
        // Set after a successful start, so that a failed one leaves the socket to be closed
        // directly by Cleanup instead of through StopAsyncIO.
        m_bBindSocket.store(TRUE);
    }
    if (bTcp) {
        ApplyNagleSwitch(sock);
    }
    LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CLinkBase::CreateSocket, SUCC, m_socket[%d], m_enumTransType[%u]", Id(),
                    (int)sock, m_enumTransType);
    return TRUE;
}

// Chooses the local port ahead of the bind. With port multiplexing on, it first looks for a port
// already usable for this destination, then asks the configured range, then registers the result.
// A final m_wLocalPort of 0 leaves the choice to the system.
BOOL CLinkBase::ProcessLocalIPAndPort()
{
    if (m_iAf != QMT_AF_INET && m_iAf != QMT_AF_INET6) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::ProcessLocalIPAndPort, Invalid m_iAf[%d]", Id(), m_iAf);
        return FALSE;
    }
    const CCoreServices* pCore = &LinkCore();
    const BOOL bUdp = m_enumTransType != LINK_TRANS_TCP;
    const BOOL bMulti = pCore->IsUsePortMulti() != 0;
    if (bMulti) {
        // The port list is keyed by destination, so the binary server address is needed now.
        // DoConnect relies on this and does not build it again in multiplexed mode.
        if (Utils_MakeAddr((DWORD)m_iAf, m_szServerIP, m_wServerPort, &m_struServerAddr) != 0) {
            return MODULE_FAIL(LINK_ERR_PARAM,
                               "[0x%X]CLinkBase::ProcessLocalIPAndPort, Utils_MakeAddr Failed, m_iAf[%d], Addr[%s:%d]",
                               Id(), m_iAf, m_szServerIP, m_wServerPort);
        }
        WORD wPort = 0;
        // A port found here is used without a further InsertPortMulti. Setting m_bMultiplexed
        // makes ReleaseLocalPort delete the entry at close.
        if (pCore->FindPortMulti(bUdp, &m_struServerAddr, &wPort) && wPort != 0) {
            m_wLocalPort = wPort;
            m_bMultiplexed = 1;
            return TRUE;
        }
    }

    WORD wPort = 0;
    if (m_enumTransType == LINK_TRANS_TCP) {
        // Without a configured range wPort stays 0 and the system may pick. With a range, 0 means
        // that no port could be had, and the open fails rather than falling back to a port outside
        // the range.
        if (pCore->IsTcpPortRangeSet()) {
            wPort = pCore->GetTcpPort((WORD)m_iAf);
            if (wPort == 0) {
                return MODULE_FAIL(LINK_ERR_NO_PORT,
                                   "[0x%X]CLinkBase::ProcessLocalIPAndPort, GetTcpPort Failed, m_iAf[%d], Addr[%s:%d]",
                                   Id(), m_iAf, m_szServerIP, m_wServerPort);
            }
        }
    } else if (m_enumTransType == LINK_TRANS_UDP || m_enumTransType == LINK_TRANS_MCAST) {
        if (pCore->IsUdpPortRangeSet()) {
            wPort = pCore->GetUdpPort((WORD)m_iAf);
            if (wPort == 0) {
                return MODULE_FAIL(LINK_ERR_NO_PORT,
                                   "[0x%X]CLinkBase::ProcessLocalIPAndPort, GetUdpPort Failed, m_iAf[%d], Addr[%s:%d]",
                                   Id(), m_iAf, m_szServerIP, m_wServerPort);
            }
        }
    } else {
        return FALSE;
    }
    m_wLocalPort = wPort;
    // Remembers where the port came from, since ReleaseLocalPort must return just those ports that
    // were taken from a range.
    m_bPortFromRing = wPort != 0 ? 1 : 0;

    // With a fixed local address the value is set here, because DoConnect does not replace
    // m_struLocalAddr with the system's answer in that case.
    if (!bMulti && pCore->IsUseValidIP()) {
        MakeLocalAddr(m_iAf, wPort, &m_struLocalAddr);
    }

    // Port 0 cannot be registered, as the real number is not known yet; DoConnect or
    // HeartAsyncConnect does it once the system has given one.
    if (bMulti && wPort != 0) {
        if (!pCore->InsertPortMulti(bUdp, &m_struServerAddr, wPort)) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[0x%X]CLinkBase::ProcessLocalIPAndPort, InsertPortList Failed, m_iAf[%d], m_enumTransType[%u], "
                "m_wLocalPort[%d]",
                Id(), m_iAf, m_enumTransType, m_wLocalPort);
            // m_wLocalPort and m_bPortFromRing are already set at this point, so with
            // m_bMultiplexed unset the close still returns the port to its range.
            return FALSE;
        }
        m_bMultiplexed = 1;
    }
    return TRUE;
}

// Binds to the chosen port when there is one. Otherwise it binds with port 0 for command mode or a
// fixed local address, and leaves any other socket unbound until the connect.
BOOL CLinkBase::BindSockToLocalAddr()
{
    const CCoreServices* pCore = &LinkCore();
    const QMT_SOCKET sock = m_socket.load();
    const BOOL bUdp = m_enumTransType != LINK_TRANS_TCP;
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));

    if (m_wLocalPort != 0) {
        MakeLocalAddr(m_iAf, m_wLocalPort, &struAddr);
        if (QMT_Bind(sock, &struAddr) != 0) {
            return MODULE_FAIL(LINK_ERR_BIND,
                               "[0x%X]CLinkBase::BindSockToLocalAddr, QMT_Bind Failed, m_socket[%d], syserror[%d]",
                               Id(), (int)sock, (int)CoreBase_GetSysLastError());
        }
        return TRUE;
    }

    // The connect would need a new node of a list that is full.
    if (pCore->IsUsePortMulti() && pCore->PortMultiTotalNum(bUdp) >= 400) {
        return MODULE_FAIL(LINK_ERR_MULTI_LIST_FULL,
                           "[0x%X]CLinkBase::BindSockToLocalAddr, PortMultiTotalNum MAXLISTLEN m_enumTransType[%u]",
                           Id(), m_enumTransType);
    }
    // A fixed local address holds without a port too: bound with port 0, the system
    // picks the port on that address. An overlapped connect needs a bound socket anyway.
    const BOOL bFixedIP = pCore->IsUseValidIP() != 0;
    if (!m_bCmdMode && !bFixedIP) return TRUE;
    if (bFixedIP) {
        MakeLocalAddr(m_iAf, 0, &struAddr);
    } else {
        QMT_MakeAddrByString(m_iAf, nullptr, 0, &struAddr);
    }
    if (QMT_Bind(sock, &struAddr) != 0) {
        return MODULE_FAIL(LINK_ERR_BIND,
                           "[0x%X]CLinkBase::BindSockToLocalAddr, QMT_Bind Failed, m_socket[%d], syserror[%d]", Id(),
                           (int)sock, (int)CoreBase_GetSysLastError());
    }
    // Other links read their port after the connect, in DoConnect. Command mode needs it now,
    // because HeartAsyncConnect registers m_wAsyncLocalPort as soon as its connect call succeeds.
    if (!m_bCmdMode) return TRUE;
    QMT_ADDR_T struLocal;
    memset(&struLocal, 0, sizeof(struLocal));
    if (QMT_GetAddrBySockFd(sock, &struLocal, nullptr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkBase::BindSockToLocalAddr, QMT_GetAddrBySockFd Failed, m_socket[%d], syserror[%d]",
                        Id(), (int)sock, (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    m_wAsyncLocalPort = QMT_GetAddrPort(&struLocal);
    return TRUE;
}

// Binds, completes the missing settings, connects, and then records which local address and port
// the link really uses. CreateSocket and ProcessLocalIPAndPort must have run, since the socket,
// the port and, when multiplexing, the server address come from them.
BOOL CLinkBase::DoConnect()
{
    const CCoreServices* pCore = &LinkCore();
    const QMT_SOCKET sock = m_socket.load();
    if (!BindSockToLocalAddr()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::DoConnect, BindSockToLocalAddr Failed, m_socket[%d]", Id(),
                        (int)sock);
        return FALSE;
    }
    // A time-out of 0 means not given. The core's value is stored in the member, so a later
    // reconnect uses the same one.
    if (m_dwConncetTimeout == 0) pCore->GetConnectTimeOut(&m_dwConncetTimeout, nullptr);
    const BOOL bMulti = pCore->IsUsePortMulti() != 0;
    if (!bMulti && Utils_MakeAddr((DWORD)m_iAf, m_szServerIP, m_wServerPort, &m_struServerAddr) != 0) {
        return MODULE_FAIL(LINK_ERR_PARAM, "[0x%X]CLinkBase::DoConnect, Utils_MakeAddr Failed, m_socket[%d]", Id(),
                           (int)sock);
    }
    // Both conditions count: a command link over UDP still takes the blocking path below.
    if (m_enumTransType == LINK_TRANS_TCP && m_bCmdMode) return HeartAsyncConnect();

    if (QMT_ConnectWithTimeOut(sock, &m_struServerAddr, m_dwConncetTimeout) != 0) {
        return MODULE_FAIL(
            LINK_ERR_CONNECT,
            "[0x%X]CLinkBase::DoConnect, QMT_ConnectWithTimeOut Failed, m_iAf[%d], Addr[%s:%d], m_socket[%d], "
            "m_dwCommand[%u], syserror[%d], m_dwConncetTimeout[%u]",
            Id(), m_iAf, m_szServerIP, m_wServerPort, (int)sock, m_dwCommand, (int)CoreBase_GetSysLastError(),
            m_dwConncetTimeout);
    }

    WORD wActualPort = 0;
    QMT_ADDR_T struLocal;
    memset(&struLocal, 0, sizeof(struLocal));
    // The connect has already succeeded, so failing to read the local address is not treated as an
    // error; the port is then simply unknown and stays 0.
    if (QMT_GetAddrBySockFd(sock, &struLocal, nullptr) == 0) {
        wActualPort = QMT_GetAddrPort(&struLocal);
        if (!pCore->IsUseValidIP()) {
            m_struLocalAddr = struLocal;
            // The system picked the port, so its list entry can be made only now. m_wLocalPort
            // takes the number even when the insert fails, and m_bPortFromRing stays unset because
            // no range supplied it.
            if (m_wLocalPort == 0 && bMulti) {
                if (pCore->InsertPortMulti(m_enumTransType != LINK_TRANS_TCP, &m_struServerAddr, wActualPort)) {
                    m_bMultiplexed = 1;
                }
                m_wLocalPort = wActualPort;
            }
        }
    }
    // The port the link holds, else the one the system gave at connect.
    m_wAsyncLocalPort = m_wLocalPort != 0 ? m_wLocalPort : wActualPort;
    LogModule_Print(LOG_LEVEL_DBG,
                    "[0x%X]CLinkBase::DoConnect, SUCC, m_iAf[%d], wLocalPort[%d], m_socket[%d], m_dwCommand[%u]", Id(),
                    m_iAf, wActualPort, (int)sock, m_dwCommand);
    return TRUE;
}

// The asynchronous counterpart of the second half of DoConnect. It needs a socket that StartCmd
// has taken over and that is already bound.
BOOL CLinkBase::HeartAsyncConnect()
{
    const CCoreServices* pCore = &LinkCore();
    if (!m_LinkAsyncIO.AsyncConnect(&m_struServerAddr, (int32_t)m_struProtocol.dwUserID)) {
        return MODULE_FAIL(
            LINK_ERR_CONNECT,
            "[0x%X]CLinkBase::HeartAsyncConnect, ConnLinkAsync Failed, m_iAf[%d], Addr[%s:%d], m_socket[%d], "
            "m_dwCommand[%u]",
            Id(), m_iAf, m_szServerIP, m_wServerPort, (int)m_socket.load(), m_dwCommand);
    }
    // Follows the same rule as DoConnect for a port the system picked, but with the number that
    // BindSockToLocalAddr read after the bind.
    if (m_wLocalPort == 0 && pCore->IsUsePortMulti()) {
        if (pCore->InsertPortMulti(m_enumTransType != LINK_TRANS_TCP, &m_struServerAddr, m_wAsyncLocalPort)) {
            m_bMultiplexed = 1;
        }
        m_wLocalPort = m_wAsyncLocalPort;
    }
    return TRUE;
}

// ---- closing -------------------------------------------------------------------------

BOOL CLinkBase::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Stop, m_LinkAsyncIO[0x%X]", Id(), P32(&m_LinkAsyncIO));
    // Can be called repeatedly: after a completed close the socket is invalid and the port flags
    // are cleared, so a second pass has nothing left to release.
    CloseLink();
    return TRUE;
}

// Takes one of two routes: a socket held by m_LinkAsyncIO is stopped through it, and a plain one
// is shut and closed by Cleanup.
BOOL CLinkBase::CloseLink()
{
    WaitPeerClose();
    if (m_bBindSocket.load()) {
        LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::CloseLink, m_socket[%d]", Id(), (int)m_socket.load());
        // The order matters. Barring new sends first keeps the queue from being refilled during
        // the drain, the drain needs the socket still open, and the port is released after the
        // socket is gone so that no other link is given it too early.
        SetSendPostClosed(1);
        DrainSendQueue();
        StopAsyncIO();
        m_bCloseSocket = 1;
        m_socket.store(QMT_INVALID_SOCKET);
        ReleaseLocalPort(FALSE);
        return TRUE;
    }
    Cleanup();
    return TRUE;
}

void CLinkBase::StopAsyncIO()
{
    // Must be set before Stop, which is the call that acts on it.
    m_LinkAsyncIO.SetShutdownOnStop(m_struProtocol.byShutdown == 1 ? 1 : 0);
    m_LinkAsyncIO.Stop();
    // The flag says that the descriptor is the link's own again, so it is closed here. m_socket
    // must still be valid for this, which is why both callers reset it after this method returns.
    if (m_bSocketTakenBack) {
        m_bSocketTakenBack = 0;
        const QMT_SOCKET sock = m_socket.load();
        if (sock != QMT_INVALID_SOCKET) QMT_CloseSocket(sock, m_struProtocol.byShutdown == 1 ? 1 : 0);
    }
    // Cleared last: until then RecvData and SendOrQueue keep treating the socket as held by the
    // asynchronous side.
    m_bBindSocket.store(FALSE);
}

// Senders hold the same lock from their check of the flag to the end of the post. Once this
// returns with 1, no post that saw the gate open is still running, and later ones are refused.
void CLinkBase::SetSendPostClosed(DWORD bClosed)
{
    qmt::qmt_lock_guard lock(m_bSendPostLock ? &m_csSendPost : nullptr);
    m_bSendPostClosed = bClosed;
}

// Gives bytes the system has accepted but not yet delivered some time to leave before the socket
// closes. Just TCP has such a queue to wait for, and a forced close skips the wait.
void CLinkBase::DrainSendQueue()
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET || m_enumTransType != LINK_TRANS_TCP || m_bForceClose.load()) return;
    DWORD dwWait = m_dwSendTimeout.load();
    if (dwWait == 0) dwWait = LINK_DEFAULT_SEND_TIMEOUT;
    // The wait is bounded, and bytes left over are logged without stopping the close.
    if (QMT_WaitSendQueueEmpty(sock, dwWait) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkBase::DrainSendQueue, bytes still queued, m_socket[%d], dwWait[%u], syserror[%d]",
                        Id(), (int)sock, dwWait, (int)CoreBase_GetSysLastError());
    }
}

void CLinkBase::Cleanup()
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock != QMT_INVALID_SOCKET) {
        m_bCloseSocket = 1;
        SetSendPostClosed(1);
        DrainSendQueue();
        // CloseLink handles this case itself, so this branch serves a Cleanup called directly on a
        // socket the asynchronous side holds.
        if (m_bBindSocket.load()) {
            LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Cleanup, m_LinkAsyncIO.Stop, m_socket[%d]", Id(),
                               (int)sock);
            StopAsyncIO();
        } else {
            // Shutting both directions tells a TCP peer that no more data follows, and it also
            // wakes a local receive, so the read-side shutdown of the other branch is not needed.
            if (m_struProtocol.byShutdown == 1) {
                QMT_ShutDown(sock, QMT_SHUT_BOTH);
                LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Cleanup, QMT_ShutDown, m_socket[%d]", Id(),
                                   (int)sock);
                QMT_Sleep(5);
            } else {
                // A close alone does not wake a receive waiting on another thread; shutting
                // the read side does, and sends nothing to the peer.
                QMT_ShutDown(sock, QMT_SHUT_RD);
            }
            // The woken receive must be off the descriptor before the system may hand its
            // number to another socket; a receive starting from now on finds no socket.
            m_socket.store(QMT_INVALID_SOCKET);
            // The wait ends at LINK_CLOSE_RECV_DRAIN_MS even if a receive hangs. The unsigned
            // difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives
            // 0x20, that is 32 ms.
            const DWORD dwStart = QMT_GetTimeTick();
            while (m_nRecvInProgress.load() > 0 && QMT_GetTimeTick() - dwStart < LINK_CLOSE_RECV_DRAIN_MS) QMT_Sleep(1);
            // Uses the local copy, because m_socket has already been made invalid for new
            // receives.
            QMT_CloseSocket(sock, 0);
            LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::Cleanup, QMT_CloseSocket, m_socket[%d]", Id(),
                               (int)sock);
        }
        m_socket.store(QMT_INVALID_SOCKET);
    }
    // Also without a socket (one given back by RestSocketByNoClose), a port taken from a
    // ring goes back to it.
    ReleaseLocalPort(TRUE);
}

// Gives the local port up in one of two ways: a multiplexed port loses its entry for this
// destination, and an unshared one goes straight back to its range.
void CLinkBase::ReleaseLocalPort(BOOL bFromCleanup)
{
    const CCoreServices* pCore = &LinkCore();
    const BOOL bUdp = m_enumTransType != LINK_TRANS_TCP;
    if (pCore->IsUsePortMulti() && m_bMultiplexed) {
        if (bFromCleanup && m_wLocalPort == 0) return;
        DWORD dwRemoved = 0;
        // The entry is looked up by m_wLocalPort and m_struServerAddr, so neither may change
        // between registering and closing. A failed delete leaves m_bMultiplexed set, and a later
        // close tries again.
        if (!pCore->DeletePortMulti(bUdp, m_wLocalPort, &m_struServerAddr, &dwRemoved)) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::CloseLink, DeletePortList Failed, m_wLocalPort[%d]!", Id(),
                            m_wLocalPort);
            return;
        }
        m_bMultiplexed = 0;
        // The ring hears of the port once, when its last destination went.
        m_bPortFromRing = 0;
        if (dwRemoved) pCore->ReleasePort(bUdp, m_wLocalPort);
        return;
    }
    // Only a port taken from a ring goes back: a wrapped socket's port is the listener's.
    if (m_wLocalPort != 0 && m_bPortFromRing) {
        if (bUdp) {
            pCore->ReleaseUdpPort(m_wLocalPort);
        } else {
            pCore->ReleaseTcpPort(m_wLocalPort);
        }
        // Cleared so that a second close cannot release a port that another link may hold by then.
        m_wLocalPort = 0;
        m_bPortFromRing = 0;
    }
}

BOOL CLinkBase::WaitPeerClose() { return TRUE; }

// Does nothing in this class; StartRecv calls it before the socket goes to the asynchronous side.
BOOL CLinkBase::ChangeBIOMode() { return TRUE; }

BOOL CLinkBase::GetProxyLinkDstAddr(BYTE* /*pAddr*/, WORD* /*pPort*/) { return FALSE; }

// A plain link has no TLS layer. The receive loop takes -1 as an error unless the last system
// error is would-block.
int32_t CLinkBase::ReadThroughTLS(BYTE* /*pBuf*/, DWORD /*dwLen*/, DWORD* /*pDrained*/) { return -1; }

// Reopens with the settings that Start left in the members. CreateSocket clears the closing flags,
// while ProcessLocalIPAndPort chooses the port anew.
BOOL CLinkBase::ResetConnect()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::ResetConnect", Id());
    CloseLink();
    return OpenLink();
}

// Lets go of the socket without closing it. Both m_socket and m_LinkAsyncIO must forget the
// descriptor, or a later Stop would close a socket that someone else now uses; sends are barred
// first so that none is posted to it.
void CLinkBase::RestSocketByNoClose()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::RestSocketByNoClose", Id());
    SetSendPostClosed(1);
    m_socket.store(QMT_INVALID_SOCKET);
    m_bSocketTakenBack = 0;
    m_LinkAsyncIO.ResetSocket();
}

// ---- asynchronous IO -----------------------------------------------------------------

BOOL CLinkBase::StartRecv(LINK_ASYNC_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                          LINK_ASYNC_RECV_TARGET fnTarget)
{
    ChangeBIOMode();
    if (!LinkCore().IsUseAsyncIO()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::StartRecv, Failed, IsProtocolUseAysn is False", Id());
        return FALSE;
    }
    if (!m_LinkAsyncIO.Start(m_socket.load(), fnRecv, pUser, dwBufSize, fnTarget)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::StartRecv, m_LinkAsyncIO.Start Failed, m_socket[%d]", Id(),
                        (int)m_socket.load());
        return FALSE;
    }
    // From here on RecvData refuses plain links, SendOrQueue may queue its bytes, and CloseLink
    // takes the asynchronous route. Setting it before a successful start would send the close down
    // the wrong path.
    m_bBindSocket.store(TRUE);
    return TRUE;
}

BOOL CLinkBase::ResumeRecvThread()
{
    // Resuming needs an earlier StartRecv, or the start that CreateSocket makes in command mode.
    if (!m_bBindSocket.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::ResumeRecvThread, Failed, m_bBindSocket is False", Id());
        return FALSE;
    }
    const BOOL bRet = m_LinkAsyncIO.ResumeRecvThread();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::ResumeRecvThread, ResumeRecvThread bRet[%d]", Id(), bRet);
    return bRet;
}

BOOL CLinkBase::PostOwnedSend(const BYTE* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::PostOwnedSend, Invalid Param, pSendBuf[0x%X], uiSendLen[%u]",
                        Id(), P32(pData), dwLen);
        return FALSE;
    }
    // The runtime writes from the buffer after we return: it must be our own copy.
    BYTE* pCopy = static_cast<BYTE*>(CoreBase_NewArray(dwLen));
    if (pCopy == nullptr) return FALSE;
    memcpy(pCopy, pData, dwLen);
    // The copy belongs to PostOwnedBuffer from here on, so it is not freed here even when the post
    // fails.
    return PostOwnedBuffer(pCopy, dwLen);
}

// Takes over pOwned, which must come from CoreBase_NewArray because a refused buffer is freed with
// CoreBase_DelArray. The caller must not touch it after the call, whatever the result.
BOOL CLinkBase::PostOwnedBuffer(BYTE* pOwned, DWORD dwLen)
{
    // Check and post form one step under the lock; otherwise a close could slip in between and the
    // buffer would be posted to a link that is stopping.
    qmt::qmt_lock_guard lock(m_bSendPostLock ? &m_csSendPost : nullptr);
    BOOL bRet = FALSE;
    if (!m_bSendPostClosed) {
        bRet = m_LinkAsyncIO.PostOwnedBuffer(pOwned, dwLen);
    } else {
        CoreBase_DelArray(pOwned);
    }
    return bRet;
}

// Returns dwLen when all bytes were sent or queued, LINK_SEND_OVER_CAP when the rest does not fit
// under ullCap, and -1 on failure. Success therefore does not mean that the bytes have left the
// machine.
int32_t CLinkBase::SendOrQueue(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount, uint64_t ullCap)
{
    // The length is handed back as a signed 32-bit number, so anything above 0x7FFFFFFF could not
    // be told from an error.
    if (pData == nullptr || dwLen == 0 || dwLen > 0x7FFFFFFF || pAccount == nullptr) return -1;
    // Without the asynchronous side there is no queue, and the bytes take the ordinary SendData
    // path.
    if (!m_bBindSocket.load()) return SendData(pData, dwLen, 0);
    qmt::qmt_lock_guard lock(m_bSendPostLock ? &m_csSendPost : nullptr);
    int32_t iRet = -1;
    DWORD dwDone = 0;
    if (!m_bSendPostClosed) {
        // Nothing of ours waits in the queue: the socket may take the bytes directly.
        const int32_t n = pAccount->Queued() == 0 ? QMT_SendNow(m_socket.load(), pData, dwLen) : 0;
        // With dwLen 1000 and a socket that takes 600, dwDone becomes 600; the other 400 are
        // reserved and posted from offset 600, and the result is 1000.
        if (n > 0) dwDone = static_cast<DWORD>(n);
        if (n < 0) {
            LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::SendOrQueue, QMT_SendNow Failed, syserror[%d]", Id(),
                               (int)CoreBase_GetSysLastError());
        } else if (dwDone == dwLen) {
            iRet = static_cast<int32_t>(dwLen);
        } else if (!pAccount->Reserve(dwLen - dwDone, ullCap)) {
            iRet = LINK_SEND_OVER_CAP;
        } else if (m_LinkAsyncIO.PostAccountedCopy(pData + dwDone, dwLen - dwDone, pAccount)) {
            iRet = static_cast<int32_t>(dwLen);
        } else {
            // The post failed, so no completion will account for these bytes. Without giving the
            // reservation back, the account would keep counting them.
            pAccount->Done(dwLen - dwDone);
        }
    }
    lock.release();
    // Being over the cap is not recorded as an error here, so callers must tell it apart by the
    // return value.
    if (iRet == -1) CoreBase_SetLastError(LINK_ERR_SEND);
    return iRet;
}

// ---- receiving -----------------------------------------------------------------------

DWORD CLinkBase::EffectiveRecvTimeout(DWORD dwTimeout) const
{
    // A value of 0 means not given at each level: the call's own time-out wins, then the link's,
    // then the core's. With 0 for the call and 5000 on the link the result is 5000.
    if (dwTimeout != 0) return dwTimeout;
    const DWORD dwOwn = m_dwRecvTimeout.load();
    if (dwOwn != 0) return dwOwn;
    return LinkCore().GetRecvTimeOut();
}

// A TRUE result does not promise dwSize bytes: a time-out counts as success too. On the plain path
// the caller must compare *pRecvd with what it asked for, and the last error tells a time-out from
// a full read.
BOOL CLinkBase::RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce)
{
    if (pRecvd != nullptr) *pRecvd = 0;
    // Tested ahead of m_bBindSocket, because command mode sets that flag as well. This route
    // reports no count: *pRecvd stays 0 and the result alone tells of success.
    if (m_bCmdMode) {
        if (!m_LinkAsyncIO.RecvCmdDataSync(pBuf, dwSize)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkBase::RecvData, RecvCmdDataSync Failed, UserID[%u], m_wAsyncLocalPort[%d]",
                            Id(), m_struProtocol.dwUserID, m_wAsyncLocalPort);
            return FALSE;
        }
        return TRUE;
    }
    // The asynchronous side is reading this socket. A second reader would take part of the stream
    // away from it.
    if (m_bBindSocket.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::RecvData, m_bBindSocket is True, m_socket[%d]", Id(),
                        (int)m_socket.load());
        return FALSE;
    }
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    const DWORD dwRet = RecvOnSocket(&sock, pBuf, dwSize, pRecvd, EffectiveRecvTimeout(dwTimeout), bOnce, 0, 1);
    if (dwRet == LINK_RECV_OK || dwRet == LINK_RECV_TIMEOUT) return TRUE;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[0x%X]CLinkBase::RecvData, DoRealRecvEx Failed, m_socket[%d], UserID[%u], dwRet[%u]", Id(),
                    (int)sock, m_struProtocol.dwUserID, dwRet);
    return FALSE;
}

DWORD CLinkBase::RecvOnSocket(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwWait, DWORD bOnce,
                              DWORD dwMode, DWORD bSelect)
{
    // The counter goes up before the socket is read, while Cleanup invalidates the socket before
    // it reads the counter. So either this call sees no socket or Cleanup sees this call and waits
    // for it.
    m_nRecvInProgress.fetch_add(1);
    *pSock = m_socket.load();
    DWORD dwRecvd = 0;
    // The select set of one call lives on its stack: a link holds none while it waits.
    QMT_FD_SET struReadSet;
    QMT_TIMEVAL struSelectTimeout;
    memset(&struReadSet, 0, sizeof(struReadSet));
    memset(&struSelectTimeout, 0, sizeof(struSelectTimeout));
    const DWORD dwRet = DoRealRecvEx(pSock, pBuf, dwSize, &dwRecvd, dwWait, &struReadSet, &struSelectTimeout,
                                     &m_bCloseSocket, this, bOnce, dwMode, bSelect);
    // Comes after the last use of the descriptor, since Cleanup may close it as soon as the
    // counter reaches 0.
    m_nRecvInProgress.fetch_sub(1);
    // The count is passed on for failures and time-outs too, so bytes that arrived before them are
    // not lost to the caller.
    if (pRecvd != nullptr) *pRecvd = dwRecvd;
    CoreBase_SetLastError(dwRet);
    return dwRet;
}

// Makes one read, without a loop or a wait of its own; DoRecvForRealRecv supplies both.
int32_t CLinkBase::RawRecv(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwSize)
{
    if (pSock == nullptr) return -1;
    return QMT_Recv(*pSock, pBuf, dwSize);
}

DWORD CLinkBase::DoRealRecvEx(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwLen, DWORD* pRecvd, DWORD dwTimeout,
                              QMT_FD_SET* pReadSet, QMT_TIMEVAL* pSelectTimeout, DWORD* pCloseFlag, CLinkBase* pLink,
                              DWORD bOnce, DWORD dwMode, DWORD bSelect)
{
    return DoRecvForRealRecv(pSock, pBuf, dwLen, pRecvd, dwTimeout, pReadSet, pSelectTimeout, pCloseFlag, pLink, bOnce,
                             dwMode, bSelect);
}

namespace {

// LINK_RECV_OK here means that the loop may go on, not that data came. A plain read of 0 is the
// peer's close, but a TLS read of 0 with would-block just has no decrypted bytes yet; -2 stands
// for a time-out.
DWORD GetRecvStatus(int32_t iPiece, DWORD dwMode, DWORD dwSysError)
{
    if (iPiece > 0) return LINK_RECV_OK;
    if (iPiece == 0) return (dwMode == 1 && dwSysError == QMT_ERR_WOULDBLOCK) ? LINK_RECV_OK : LINK_RECV_CLOSED;
    if (iPiece == -2) return LINK_RECV_TIMEOUT;
    return dwSysError == QMT_ERR_WOULDBLOCK ? LINK_RECV_OK : LINK_RECV_ERROR;
}

}  // namespace

// Collects up to dwLen bytes over as many reads as it takes, all within one time-out counted from
// the start. It ends when the buffer is full, after the first read when bOnce is set, or on a
// close, an error or the time-out.
DWORD CLinkBase::DoRecvForRealRecv(QMT_SOCKET* pSock, BYTE* pBuf, DWORD dwLen, DWORD* pRecvd, DWORD dwTimeout,
                                   QMT_FD_SET* pReadSet, QMT_TIMEVAL* pSelectTimeout, DWORD* pCloseFlag,
                                   CLinkBase* pLink, DWORD bOnce, DWORD dwMode, DWORD bSelect)
{
    DWORD dwCount = 0;
    if (pRecvd != nullptr) *pRecvd = 0;
    if (pSock == nullptr || pBuf == nullptr || dwLen == 0 || pReadSet == nullptr || pSelectTimeout == nullptr) {
        return LINK_RECV_ERROR;
    }
    const DWORD dwStart = QMT_GetTimeTick();
    // A socket that select reports as readable can still block in the read; non-blocking mode
    // keeps such a read from outlasting the time-out.
    if (*pSock != QMT_INVALID_SOCKET) QMT_SetNonBlock(*pSock, 1);

    for (;;) {
        if (*pSock == QMT_INVALID_SOCKET) return LINK_RECV_ERROR;
        const DWORD dwUsed = QMT_GetTimeTick() - dwStart;
        if (bSelect) {
            // Wait only for what is left of the time-out.
            const DWORD dwLeft = dwUsed >= dwTimeout ? 0 : dwTimeout - dwUsed;
            DWORD dwStatus = 0;
            DoSelectWin(pSock, pReadSet, dwLeft, pSelectTimeout, &dwStatus);
            if (dwStatus != LINK_RECV_OK) return dwStatus;
        }

        int32_t iPiece;
        if (dwMode == 1) {
            // The TLS read receives bSelect itself and can thereby decide whether the next round
            // waits. Bytes it already holds would not make the socket readable, so a select could
            // wait for them in vain.
            iPiece = pLink != nullptr ? pLink->ReadThroughTLS(pBuf + dwCount, dwLen - dwCount, &bSelect) : -1;
        } else if (pLink != nullptr) {
            iPiece = pLink->RawRecv(pSock, pBuf + dwCount, dwLen - dwCount);
        } else {
            iPiece = QMT_Recv(*pSock, pBuf + dwCount, dwLen - dwCount);
        }
        // Fetched before any other call can overwrite it. A result of 0 needs it as well, because
        // GetRecvStatus looks at it for TLS.
        const DWORD dwSysError = iPiece <= 0 ? QMT_GetSysLastError() : 0;
        const DWORD dwStatus = GetRecvStatus(iPiece, dwMode, dwSysError);
        if (dwStatus != LINK_RECV_OK) return dwStatus;

        if (iPiece > 0) dwCount += (DWORD)iPiece;
        // Updated in every round, so the bytes collected so far are reported even if a later round
        // fails or times out.
        if (pRecvd != nullptr) *pRecvd = dwCount;
        if (dwCount == dwLen) {
            CoreBase_SetLastError(CORE_ERR_SUCCESS);
            return LINK_RECV_OK;
        }
        // A TLS read can succeed without yielding any bytes, so there bOnce waits for the first
        // real ones. A plain read returns after one round even when it would have blocked, then
        // with a count of 0.
        if (bOnce && !(dwMode == 1 && dwCount == 0)) {
            CoreBase_SetLastError(CORE_ERR_SUCCESS);
            return LINK_RECV_OK;
        }
        const DWORD dwElapsed = QMT_GetTimeTick() - dwStart;
        // Rounds that skip the select have no other limit, so the time-out is checked once more at
        // the end of each round.
        if (dwElapsed >= dwTimeout) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "DoRecvForRealRecv, Recv Timeout, pThis[0x%X], Socket[%d], dwUsedTime[%u], dwTimeOut[%u], "
                            "bCloseSocket[%u]",
                            P32(pLink), (int)*pSock, dwElapsed, dwTimeout, pCloseFlag != nullptr ? *pCloseFlag : 0u);
            return LINK_RECV_TIMEOUT;
        }
    }
}

int32_t CLinkBase::DoSelectWin(QMT_SOCKET* pSock, QMT_FD_SET* pReadSet, DWORD dwTimeout, QMT_TIMEVAL* pSelectTimeout,
                               DWORD* pStatus)
{
    // The set serves this one socket: anything left from an earlier socket would be
    // waited on too (or be a descriptor that is no longer ours).
    QMT_FD_ZERO(pReadSet);
    QMT_FD_SET_ADD(*pSock, pReadSet);
    // Milliseconds are split into whole seconds and microseconds: 2500 becomes 2 and 500000. Set
    // for every call, since select may change the structure.
    pSelectTimeout->tv_sec = (int32_t)(dwTimeout / 1000);
    pSelectTimeout->tv_usec = (int32_t)((dwTimeout % 1000) * 1000);
    // The first argument is the highest descriptor plus one, as select expects on POSIX systems.
    const int32_t iRet = QMT_Select((int32_t)(*pSock + 1), pReadSet, nullptr, nullptr, pSelectTimeout);
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "DoSelectWin, QMT_Select Failed, iRet[%d], socket[%d], syserror[%d]", iRet,
                        (int)*pSock, (int)QMT_GetSysLastError());
        *pStatus = LINK_RECV_ERROR;
    } else if (iRet > 0 && QMT_FdIsSet(*pSock, pReadSet)) {
        *pStatus = LINK_RECV_OK;
    } else {
        *pStatus = LINK_RECV_TIMEOUT;
    }
    return iRet;
}

int32_t CLinkBase::DoSelect(QMT_SOCKET* pSock, QMT_FD_SET* pReadSet, DWORD dwTimeout, QMT_TIMEVAL* pSelectTimeout,
                            DWORD* pStatus)
{
    return DoSelectWin(pSock, pReadSet, dwTimeout, pSelectTimeout, pStatus);
}

// Performs no wait at all: it reports -2 stored as a DWORD, 0xFFFFFFFE, and returns -1.
int32_t CLinkBase::DoSelectEx(QMT_SOCKET* /*pSock*/, QMT_FD_SET* /*pReadSet*/, DWORD /*dwTimeout*/,
                              QMT_TIMEVAL* /*pSelectTimeout*/, DWORD* pStatus)
{
    if (pStatus != nullptr) *pStatus = (DWORD)-2;
    return -1;
}

// ---- settings and queries ------------------------------------------------------------

void CLinkBase::SetRecvTimeout(DWORD dwTime)
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::SetRecvTimeout, dwTime[%u]", Id(), dwTime);
    // Read when a receive begins, so one already waiting keeps its old time-out. A value of 0
    // hands the choice back to the core.
    m_dwRecvTimeout.store(dwTime);
}

void CLinkBase::SetSendTimeout(DWORD dwTime)
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::SetSendTimeout, dwTime[%u]", Id(), dwTime);
    // Besides its use for sending, this bounds the wait in DrainSendQueue at close; 0 selects
    // LINK_DEFAULT_SEND_TIMEOUT there.
    m_dwSendTimeout.store(dwTime);
}

BOOL CLinkBase::SetLinkForceClose()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLinkBase::SetLinkForceClose", Id());
    // Makes DrainSendQueue return at once, so it must be set before the close begins. CreateSocket
    // does not clear it, and it stays in force after a reconnect.
    m_bForceClose.store(1);
    return TRUE;
}

void CLinkBase::SetLinkIP(const char* pIP)
{
    if (pIP == nullptr) return;
    // Replaces the text alone. The family and the binary server address stay as they are until an
    // address is next built from the text, and a text that is too long leaves the old one in
    // place.
    if (!CopyText(m_szServerIP, pIP, sizeof(m_szServerIP))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::SetLinkIP, Invalid IP", Id());
    }
}

BOOL CLinkBase::SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    // The sizes belong to an open socket, so this fails when called before the open or after the
    // close.
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET) {
        return MODULE_FAIL(LINK_ERR_ORDER,
                           "[0x%X]CLinkBase::SetBuffSize, m_socket is Invalid, dwSndMult[%u], dwRcvMult[%u]", Id(),
                           dwSndMult, dwRcvMult);
    }
    uint32_t dwSnd = 0, dwRcv = 0;
    QMT_GetBuffSize(sock, &dwSnd, &dwRcv);
    // The system reports twice the size asked (its own bookkeeping): a multiplier works on
    // the size asked, so the reported size grows by that factor.
    auto NewSize = [](DWORD dwValue, uint32_t dwCurrent) -> uint32_t {
        if (dwValue == 0) return 0;
        // Values from 1024 up are sizes in bytes and smaller ones are multipliers. With a reported
        // 212992 and a value of 4, half of it, 106496, times 4 asks for 425984, which the system
        // then reports as 851968.
        if (dwValue >= 1024) return dwValue;
        // The product is formed in 64 bits and capped at 0x7FFFFFFF, because the socket option
        // takes a signed int.
        const uint64_t v = (uint64_t)(dwCurrent / 2) * dwValue;
        return v > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)v;
    };
    const uint32_t dwNewSnd = NewSize(dwSndMult, dwSnd);
    const uint32_t dwNewRcv = NewSize(dwRcvMult, dwRcv);
    if (QMT_SetBuffSize(sock, dwNewSnd, dwNewRcv) != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkBase::SetBuffSize, QMT_SetBuffSize Failed, dwSndBuf[%u], dwRcvBuf[%u], syserror[%d]", Id(),
            dwNewSnd, dwNewRcv, (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// Returns 0 also for an unknown command or a buffer that is too small, and leaves pOut untouched
// then, so the caller has to preset it.
DWORD CLinkBase::GetLinkParam(DWORD dwCommand, const void* /*pIn*/, DWORD /*dwInLen*/, void* pOut, DWORD dwOutLen)
{
    if (dwCommand == LINK_PARAM_ASYNC_LOCAL_PORT && pOut != nullptr && dwOutLen >= sizeof(WORD)) {
        memcpy(pOut, &m_wAsyncLocalPort, sizeof(WORD));
    }
    return 0;
}

void CLinkBase::GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    // A buffer shorter than LINK_ADDR_TEXT_LEN gets nothing, not even the port, since the full
    // field is copied without looking at the text's length.
    if (pAddr == nullptr || dwSize < LINK_ADDR_TEXT_LEN) return;
    memcpy(pAddr, m_szServerIP, LINK_ADDR_TEXT_LEN);
    if (pPort != nullptr) *pPort = m_wServerPort;
}

// Asks the system each time instead of using m_struLocalAddr. On failure neither output is
// written, so the caller should preset both.
void CLinkBase::GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    if (pAddr == nullptr || dwSize < LINK_ADDR_TEXT_LEN) return;
    QMT_ADDR_T struLocal;
    memset(&struLocal, 0, sizeof(struLocal));
    if (QMT_GetAddrBySockFd(m_socket.load(), &struLocal, nullptr) != 0) return;
    char szText[QMT_ADDR_STRING_SIZE] = {0};
    if (QMT_GetAddrStringEx(&struLocal, szText, sizeof(szText)) == nullptr) return;
    CopyTextCut(pAddr, szText, dwSize < QMT_ADDR_STRING_SIZE ? dwSize : QMT_ADDR_STRING_SIZE);
    if (pPort != nullptr) *pPort = QMT_GetAddrPort(&struLocal);
}

// Delivers the address in host order: the bytes 1, 2, 3, 4 come out as 0x01020304. A local address
// that is not IPv4 gives 0, still with TRUE.
BOOL CLinkBase::GetIPv4Addr(DWORD* pIPv4)
{
    if (pIPv4 == nullptr) return FALSE;
    const CCoreServices* pCore = &LinkCore();
    if (pCore->IsUseValidIP()) {
        // The control keeps the address in network order.
        DWORD dwNet = 0;
        pCore->GetLocalIPAddr(&dwNet);
        *pIPv4 = QMT_Ntohl(dwNet);
        return TRUE;
    }
    uint32_t dwNet = 0;
    if (QMT_GetAddrIPv4(&m_struLocalAddr, &dwNet) != 0) dwNet = 0;
    *pIPv4 = QMT_Ntohl(dwNet);
    return TRUE;
}

// pIPv6 must have room for 16 bytes. A local address that is not IPv6 gives 16 zero bytes, still
// with TRUE.
BOOL CLinkBase::GetIPv6Addr(BYTE* pIPv6)
{
    if (pIPv6 == nullptr) return FALSE;
    const CCoreServices* pCore = &LinkCore();
    if (pCore->IsUseValidIP()) {
        pCore->GetLocalIPv6(pIPv6);
        return TRUE;
    }
    if (QMT_GetAddrIPv6(&m_struLocalAddr, pIPv6) != 0) memset(pIPv6, 0, 16);
    return TRUE;
}

BOOL CLinkBase::GetMacAddr(BYTE* pMac)
{
    if (pMac == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::GetMacAddr, NULL == pMACAddr", Id());
        return FALSE;
    }
    // Both buffers start at zero and just the one of the link's family is filled; the lookup
    // receives both together with the flag that tells which one counts.
    BYTE byIPv6[16] = {0};
    DWORD dwIPv4 = 0;
    const BOOL bIPv6 = m_iAf == QMT_AF_INET6;
    if (bIPv6) {
        GetIPv6Addr(byIPv6);
    } else {
        GetIPv4Addr(&dwIPv4);
    }
    return LinkCore().GetLocalMac(pMac, byIPv6, dwIPv4, bIPv6);
}

BOOL CLinkBase::GetIPAddrInfo(LINK_LOCAL_IP_INFO* pInfo)
{
    if (pInfo == nullptr) return FALSE;
    // The structure is cleared first, so the address field of the other family reads as zero.
    memset(pInfo, 0, sizeof(*pInfo));
    if (!GetMacAddr(pInfo->byMac)) return FALSE;
    pInfo->byIPv6Flag = m_iAf == QMT_AF_INET6 ? 1 : 0;
    if (pInfo->byIPv6Flag) {
        GetIPv6Addr(pInfo->byIPv6);
    } else {
        GetIPv4Addr(&pInfo->dwIPv4);
    }
    return TRUE;
}

// Rebuilds m_struLocalAddr from the core's address and the group port rather than the link's own
// port. GetIPv4Addr and GetIPv6Addr may read this member afterwards.
BOOL CLinkBase::GetLocalSockAddr()
{
    const CCoreServices* pCore = &LinkCore();
    if (m_iAf == QMT_AF_INET) {
        char szIP[16] = {0};
        pCore->GetLocalIP(szIP);
        szIP[sizeof(szIP) - 1] = 0;
        return Utils_MakeAddr(QMT_AF_INET, szIP, m_wGroupPort, &m_struLocalAddr) == 0;
    }
    if (m_iAf == QMT_AF_INET6) {
        BYTE byIPv6[16] = {0};
        pCore->GetLocalIPv6(byIPv6);
        return QMT_MakeAddrByIPv6(byIPv6, m_wGroupPort, &m_struLocalAddr) == 0;
    }
    return FALSE;
}

BOOL CLinkBase::IoCtlRecvLen(DWORD* pLen)
{
    if (pLen == nullptr) return FALSE;
    uint32_t dwLen = 0;
    // The count goes into a local first, so a failed query leaves *pLen as it was. A result of 0
    // means that no bytes are waiting, which is also what a closed peer looks like.
    if (QMT_IoCtl(m_socket.load(), QMT_FIONREAD, &dwLen) != 0) return FALSE;
    *pLen = dwLen;
    return TRUE;
}

}  // namespace Kavrin

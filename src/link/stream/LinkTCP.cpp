/*
 * Opens, feeds and winds down a plain TCP link on top of the base link. Opening creates the
 * socket, sets its linger, settles the local address and connects, in that order; a failing step
 * runs Cleanup and returns FALSE. Sending either posts the data through the base or writes to the
 * socket within a time-out, depending on command mode, binding and protocol settings. Before
 * closing, a session link can wait for its peer.
 */
#include "link/stream/LinkTCP.h"

#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

CLinkTCP::CLinkTCP() { m_enumTransType = LINK_TRANS_TCP; }

CLinkTCP::~CLinkTCP() = default;

BOOL CLinkTCP::OpenLink()
{
    if (!CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, CreateSocket Failed", Id());
        Cleanup();
        return FALSE;
    }
    // Closing resets the connection at once instead of lingering.
    if (QMT_LingerOn(m_socket.load(), 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, QMT_LingerOn Failed, m_socket[%d], syserror[%d]",
                        Id(), (int)m_socket.load(), (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_RESOURCE);
        Cleanup();
        return FALSE;
    }
    if (!ProcessLocalIPAndPort()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, ProcessLocalIPAndPort Failed, m_socket[%d]", Id(),
                        (int)m_socket.load());
        Cleanup();
        return FALSE;
    }
    if (!DoConnect()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkBase::OpenLink, DoConnect Failed, m_socket[%d]", Id(),
                        (int)m_socket.load());
        Cleanup();
        return FALSE;
    }
    return TRUE;
}

int32_t CLinkTCP::SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout)
{
    const QMT_SOCKET sock = m_socket.load();
    if (m_bCmdMode) {
        if (!PostOwnedSend(pData, dwLen)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkTCP::SendData, SendCmdDataSync Failed, m_socket[%d], Addr[%s:%d]", Id(),
                            (int)sock, m_szServerIP, m_wServerPort);
            return 0;
        }
        return (int32_t)dwLen;
    }
    // A session link with bySyncSend set to 1 skips the posting even when bound, so its caller
    // gets the count the socket took. The posting branch returns the full length as soon as the
    // post succeeds, which does not prove that the bytes have left.
    const BOOL bSyncSession = m_struProtocol.byLinkKind == LINK_KIND_SESSION && m_struProtocol.bySyncSend == 1;
    if (m_bBindSocket.load() && !bSyncSession) {
        if (!PostOwnedSend(pData, dwLen)) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkTCP::SendData, SendData Failed, m_socket[%d], Addr[%s:%d]", Id(),
                            (int)sock, m_szServerIP, m_wServerPort);
            return -1;
        }
        return (int32_t)dwLen;
    }

    // A time-out of 0 means none was given: such a call takes m_dwSendTimeout, say 3000, and falls
    // to the default only if that is 0 too.
    DWORD dwWait = dwTimeout;
    if (dwWait == 0) dwWait = m_dwSendTimeout.load();
    if (dwWait == 0) dwWait = LINK_DEFAULT_SEND_TIMEOUT;
    // The sending call counts in int32_t, so a length of 0x80000000 is cut to 0x7FFFFFFF; the
    // caller has to look at the returned count.
    const int32_t iLen = dwLen > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)dwLen;
    const int32_t iSent =
        CoreBase_SplittingSendWithTimeout(sock, reinterpret_cast<const char*>(pData), iLen, (int32_t)dwWait);
    if (iSent < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkTCP::SendData, CoreBase_SplittingSendWithTimeout Failed, m_socket[%d]", Id(),
                        (int)sock);
        CoreBase_SetLastError(LINK_ERR_SEND);
    } else if (iSent == 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CLinkTCP::SendData, CoreBase_SplittingSendWithTimeout iSendLen==0, m_socket[%d], Addr[%s:%d]", Id(),
            (int)sock, m_szServerIP, m_wServerPort);
    }
    return iSent;
}

BOOL CLinkTCP::WaitPeerClose()
{
    const QMT_SOCKET sock = m_socket.load();
    if (m_bForceClose.load() || sock == QMT_INVALID_SOCKET || m_struProtocol.byLinkKind != LINK_KIND_SESSION ||
        m_struProtocol.dwCloseWait == 0) {
        return TRUE;
    }
    if (m_bBindSocket.load() && m_LinkAsyncIO.IsSocketValid()) {
        // A posted receive would take the peer's bytes or FIN before we see them: take the
        // socket back from asynchronous IO first (its receive completes as aborted).
        m_LinkAsyncIO.ResetSocket();
        m_bSocketTakenBack = 1;
    }
    // A copy goes in because the call takes the socket by address; m_socket stays as it is. The
    // bytes read are dropped and the result is ignored: TRUE comes back whether the peer closed,
    // sent or let the wait run out.
    QMT_SOCKET sockWait = sock;
    BYTE byBuf[LINK_CLOSE_WAIT_READ] = {0};
    DWORD dwRecvd = 0;
    QMT_FD_SET struSet;
    QMT_TIMEVAL struTime = {0, 0};
    QMT_FD_ZERO(&struSet);
    DoRealRecvEx(&sockWait, byBuf, sizeof(byBuf), &dwRecvd, m_struProtocol.dwCloseWait, &struSet, &struTime,
                 &m_bCloseSocket, nullptr, 1, 0, 1);
    return TRUE;
}

}  // namespace Kavrin

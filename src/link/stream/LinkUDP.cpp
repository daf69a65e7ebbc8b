/*
 * Opens a datagram socket to one fixed server and sends single datagrams over it. OpenLink must
 * succeed before SendData, which picks one of two ways by the bound flag: a posted asynchronous
 * send, or a direct send to the server address kept in the link.
 */
#include "link/stream/LinkUDP.h"

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

CLinkUDP::CLinkUDP() { m_enumTransType = LINK_TRANS_UDP; }

CLinkUDP::~CLinkUDP() = default;

BOOL CLinkUDP::OpenLink()
{
    if (!CreateSocket()) {
        // Logged ahead of Cleanup, so that the system error printed is still the one of the failed
        // step.
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, CreateSocket Failed, syserror[%d]", Id(),
                        (int)CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    if (!ProcessLocalIPAndPort()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, ProcessLocalIPAndPort Failed, syserror[%d]", Id(),
                        (int)CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    // Connecting a datagram socket fixes its default peer.
    if (!DoConnect()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLinkUDP::OpenLink, DoConnect Failed, syserror[%d]", Id(),
                        (int)CoreBase_GetSysLastError());
        Cleanup();
        return FALSE;
    }
    return TRUE;
}

int32_t CLinkUDP::SendData(const BYTE* pData, DWORD dwLen, DWORD /*dwTimeout*/)
{
    // On a bound socket the returned length means the datagram was posted, not that it has left.
    if (m_bBindSocket.load()) {
        if (!PostOwnedSend(pData, dwLen)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLinkUDP::SendData, m_LinkAsyncIO.SendData Failed, uiSendLen[%u], syserror[%d]",
                            Id(), dwLen, (int)CoreBase_GetSysLastError());
            return -1;
        }
        return (int32_t)dwLen;
    }
    const QMT_SOCKET sock = m_socket.load();
    QMT_ADDR_T struTo;
    // Stays -1 if the address cannot be built, so that case shares the error path below; a short
    // send also sets LINK_ERR_SEND but returns its own count.
    int32_t iSent = -1;
    if (Utils_MakeAddr((DWORD)m_iAf, m_szServerIP, m_wServerPort, &struTo) == 0) {
        iSent = QMT_SendTo(sock, pData, dwLen, &struTo);
    }
    if (iSent < 0 || (DWORD)iSent != dwLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CLinkUDP::SendData, QMT_SendTo Failed, m_socket[%d], uiSendLen[%u], syserror[%d]", Id(),
                        (int)sock, dwLen, (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_SEND);
    }
    return iSent;
}

}  // namespace Kavrin

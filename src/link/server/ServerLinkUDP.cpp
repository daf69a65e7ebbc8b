/*
 * Receives datagrams on one bound socket with a single thread and sends replies through the same
 * socket. OpenLink creates and binds the socket, StartSever starts the thread, and RecData passes
 * each non-empty datagram to the owner together with its sender's address. No state is kept per
 * peer, so SendData needs the peer's address and port in every call. Any stop ends the thread
 * before the socket is closed.
 */
#include "link/server/ServerLinkUDP.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkBase.h"

namespace Kavrin {

CServerLinkUDP::CServerLinkUDP() : m_hndRecvThread(nullptr), m_bStop(0) {}

// The order matters: RecData works with its own copy of the socket number. If the socket were
// closed first, the thread could read from another socket that had been given the same number.
// After a Stop the thread part finds no handle and returns.
CServerLinkUDP::~CServerLinkUDP()
{
    StopRecvThread();
    DestroySocket();
}

BOOL CServerLinkUDP::CreateSocket()
{
    const QMT_SOCKET sock = QMT_CreateSocket((int32_t)m_iAf, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (sock == QMT_INVALID_SOCKET) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET,
                           "[%d]CServerLinkUDP::CreateSocket, QMT_CreateSocket Failed, Addr[%s:%d], syserror[%d]",
                           Index(), m_szLocalIP, m_wPort, (int)QMT_GetSysLastError());
    }
    m_socket.store(sock);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkUDP::CreateSocket, SUCC, m_socket[%d], Addr[%s:%d]", Index(),
                       (int)sock, m_szLocalIP, m_wPort);
    return TRUE;
}

BOOL CServerLinkUDP::OpenLink()
{
    if (!CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkUDP::OpenLink, CreateSocket Failed", Index());
        return FALSE;
    }
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkUDP::OpenLink, GetLocalAddress Failed", Index());
        CloseLink();
        return FALSE;
    }
    const QMT_SOCKET sock = m_socket.load();
    if (QMT_Bind(sock, &struAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkUDP::OpenLink, QMT_Bind socket[%d] Failed, syserror[%d], Addr[%s:%d]", Index(),
                        (int)sock, (int)QMT_GetSysLastError(), m_szLocalIP, m_wPort);
        CloseLink();
        // Set after CloseLink, so that the bind failure is the last error this function leaves for
        // the caller.
        CoreBase_SetLastError(LINK_ERR_BIND);
        return FALSE;
    }
    return TRUE;
}

// Acts on the open socket at once, so the socket has to exist before the call. The TCP listener,
// in contrast, only stores the factors for connections it accepts later.
BOOL CServerLinkUDP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkUDP::EnlargeBufferSize, SUCC, m_socket[%d], Addr[%s:%d]", Index(),
                       (int)m_socket.load(), m_szLocalIP, m_wPort);
    return SetBuffSize(m_socket.load(), dwSendMult, dwRecvMult);
}

BOOL CServerLinkUDP::StartSever()
{
    if (QMT_HANDLE hThread = m_hndRecvThread.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkUDP::StartSever, Already Start, m_hndRecvThread[%d]", Index(),
                        (int)(uintptr_t)hThread);
        return FALSE;
    }
    // StopRecvThread leaves the flag at 1, and a new thread would end before its first receive. It
    // is cleared before the thread exists so that a later stop request is not lost.
    m_bStop.store(0);
    QMT_HANDLE hThread = QMT_Thread_Create(&CServerLinkUDP::StartRecvThread, this, SERVER_LINK_UDP_STACK, 0);
    if (hThread == QMT_INVALID_THREAD) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "[%d]CServerLinkUDP::StartSever, QMT_Thread_Create Failed, m_socket[%d], Addr[%s:%d], "
                           "syserror[%d]",
                           Index(), (int)m_socket.load(), m_szLocalIP, m_wPort, (int)QMT_GetSysLastError());
    }
    m_hndRecvThread.store(hThread);
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[%d]CServerLinkUDP::StartSever, SUCC, m_socket[%d], Addr[%s:%d], m_hndRecvThread[%d]", Index(),
                       (int)m_socket.load(), m_szLocalIP, m_wPort, (int)(uintptr_t)hThread);
    return TRUE;
}

uint32_t CServerLinkUDP::StartRecvThread(void* pParam)
{
    CServerLinkUDP* pLink = static_cast<CServerLinkUDP*>(pParam);
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkUDP::StartRecvThread, NULL == pLink");
        Utils_Assert();
        return 0;
    }
    pLink->RecData();
    return 0;
}

// Waits in select for at most m_dwRecTimeOut, then reads one datagram and passes it on. Time-outs
// and errors are logged and the loop goes on; once it is running, only the stop flag ends it.
void CServerLinkUDP::RecData()
{
    // The socket is closed only after this thread ended: the copy stays ours.
    QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkUDP::RecData, Invalid m_socket[%d], Addr[%s:%d]", Index(),
                        (int)sock, m_szLocalIP, m_wPort);
        Utils_Assert();
        return;
    }
    // select can report a datagram that is gone by the time it is read, for example one dropped
    // for a bad checksum. A blocking read would then hang and miss the stop flag; this way it
    // returns "would block", which is passed over below without a log line.
    QMT_SetNonBlock(sock, 1);
    BYTE byBuf[SERVER_LINK_UDP_RECV_BUF];
    QMT_FD_SET struSet;
    QMT_TIMEVAL struTime;
    while (m_bStop.load() == 0) {
        // Time and set are filled in anew on each turn because select may change both. A time-out
        // of 2500 ms becomes 2 seconds and 500000 microseconds.
        struTime.tv_sec = (int32_t)(m_dwRecTimeOut / 1000);
        struTime.tv_usec = (int32_t)((m_dwRecTimeOut % 1000) * 1000);
        QMT_FD_ZERO(&struSet);
        QMT_FD_SET_ADD(sock, &struSet);
        const int32_t iSelect = QMT_Select((int32_t)(sock + 1), &struSet, nullptr, nullptr, &struTime);
        // Looked at before the result, because the shutdown in StopRecvThread also wakes the
        // select. Without this a normal stop could be logged as an error or lead to one more read.
        if (m_bStop.load() != 0) break;
        if (iSelect == 0) {
            LogModule_PrintTag(LOG_TAG_LINK,
                               "[%d]CServerLinkUDP::RecData, QMT_Select Timeout, m_dwRecTimeOut[%u], m_socket[%d], "
                               "Addr[%s:%d], syserror[%d]",
                               Index(), m_dwRecTimeOut, (int)sock, m_szLocalIP, m_wPort, (int)QMT_GetSysLastError());
            continue;
        }
        if (iSelect < 0 || !QMT_FdIsSet(sock, &struSet)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkUDP::RecData, QMT_Select Failed, iSelectLen[%d], m_dwRecTimeOut[%u], "
                            "m_socket[%d], Addr[%s:%d], syserror[%d]",
                            Index(), iSelect, m_dwRecTimeOut, (int)sock, m_szLocalIP, m_wPort,
                            (int)QMT_GetSysLastError());
            // A failing select returns at once: do not spin on it.
            QMT_Sleep(10);
            continue;
        }
        QMT_ADDR_T struFrom;
        memset(&struFrom, 0, sizeof(struFrom));
        const int32_t iLen = QMT_RecvFrom(sock, byBuf, sizeof(byBuf), &struFrom);
        if (iLen < 0) {
            const DWORD dwErr = QMT_GetSysLastError();
            if (dwErr != QMT_ERR_WOULDBLOCK) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CServerLinkUDP::RecData, QMT_RecvFrom Failed, m_socket[%d], Addr[%s:%d], "
                                "syserror[%d]",
                                Index(), (int)sock, m_szLocalIP, m_wPort, (int)dwErr);
            }
            continue;
        }
        // An empty datagram is legal in UDP and does not mean that a peer has closed. It is logged
        // and not passed on to the owner.
        if (iLen == 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkUDP::RecData, QMT_RecvFrom return 0, m_socket[%d], Addr[%s:%d], "
                            "syserror[%d]",
                            Index(), (int)sock, m_szLocalIP, m_wPort, (int)QMT_GetSysLastError());
            continue;
        }
        SERVER_LINK_MSG struMsg;
        memset(&struMsg, 0, sizeof(struMsg));
        // There is no connection to follow, so each datagram is reported as new and carries its
        // sender's address and port. An owner that groups datagrams by peer has to do it by these
        // two.
        struMsg.dwMsgType = SERVER_LINK_MSG_NEW;
        struMsg.dwLinkType = SERVER_LINK_KIND_DATAGRAM;
        struMsg.pData = byBuf;
        struMsg.dwDataLen = (DWORD)iLen;
        // The text fits the field with its terminator whatever the runtime hands out.
        if (const char* pText = QMT_GetAddrString(&struFrom)) {
            // The message was cleared above and at most size - 1 characters are copied, so the
            // last byte stays 0. If no text is available the field remains an empty string.
            strncpy(struMsg.szPeerIP, pText, sizeof(struMsg.szPeerIP) - 1);
        }
        struMsg.wPeerPort = QMT_GetAddrPort(&struFrom);
        // The data pointer refers to this thread's buffer, which the next datagram overwrites. It
        // is good only until this call returns.
        PushDataToCallBack(&struMsg);
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkUDP::RecData, Exit, m_socket[%d], Addr[%s:%d]", Index(), (int)sock,
                    m_szLocalIP, m_wPort);
}

int32_t CServerLinkUDP::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkUDP::SendData, Invalid, m_socket[%d], Addr[%s:%d]", Index(),
                        (int)sock, m_szLocalIP, m_wPort);
        return -1;
    }
    // Null data is accepted with a length of 0, which asks for an empty datagram. The address is
    // always required because the socket is not connected to a peer.
    if (pParam == nullptr || pParam->pPeerIP == nullptr || (pParam->pData == nullptr && pParam->dwDataLen != 0)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkUDP::SendData, Invalid Param, m_socket[%d]", Index(), (int)sock);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    QMT_ADDR_T struTo;
    memset(&struTo, 0, sizeof(struTo));
    // The family comes from the text itself: a colon occurs in IPv6 addresses and not in dotted
    // IPv4 ones.
    const DWORD dwFamily = strchr(pParam->pPeerIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET;
    // Starting at -1 sends an address that cannot be converted down the same error path as a
    // failed send. In both cases the caller gets a negative result and LINK_ERR_SEND.
    int32_t iSent = -1;
    if (Utils_MakeAddr(dwFamily, pParam->pPeerIP, pParam->wPeerPort, &struTo) == 0) {
        iSent = QMT_SendTo(sock, pParam->pData, pParam->dwDataLen, &struTo);
    }
    if (iSent < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkUDP::SendData, QMT_SendTo Failed, syserror[%d], m_socket[%d], Addr[%s:%d]",
                        Index(), (int)QMT_GetSysLastError(), (int)sock, m_szLocalIP, m_wPort);
        CoreBase_SetLastError(LINK_ERR_SEND);
    }
    return iSent;
}

void CServerLinkUDP::StopRecvThread()
{
    // Set before the shutdown, so that the thread finds the flag when its select wakes up.
    // Otherwise it would treat the wake-up as an ordinary event and keep running.
    m_bStop.store(1);
    // The exchange hands the thread to one caller only, so two stops cannot both wait for the same
    // handle. The caller that finds no handle returns at once, even if the other is still waiting.
    QMT_HANDLE hThread = m_hndRecvThread.exchange(nullptr);
    if (hThread == nullptr) return;
    // A shutdown wakes a waiting select even on an unconnected datagram socket (which
    // reports "not connected", ignored here).
    const QMT_SOCKET sock = m_socket.load();
    if (sock != QMT_INVALID_SOCKET) QMT_ShutDown(sock, QMT_SHUT_BOTH);
    QMT_Thread_Wait(hThread);
}

BOOL CServerLinkUDP::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkUDP::Stop, m_socket[%d], Addr[%s:%d]", Index(),
                       (int)m_socket.load(), m_szLocalIP, m_wPort);
    StopRecvThread();
    // The base class stops only after the thread has ended, because RecData uses the link's
    // address fields and its callback until its last turn.
    CServerLinkBase::Stop();
    return TRUE;
}

}  // namespace Kavrin

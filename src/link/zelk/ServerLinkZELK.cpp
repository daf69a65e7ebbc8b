// The UDP server link of the packet-quality protocol type 22.
#include "link/zelk/ServerLinkZELK.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkBase.h"

namespace Kavrin {

CServerLinkZELK::CServerLinkZELK() : m_hRecvThread(QMT_INVALID_THREAD), m_bStopRecv(0), m_iServerIndex(-1) {}

CServerLinkZELK::~CServerLinkZELK()
{
    // The thread uses this object and its socket, so it has to be gone before either goes away.
    JoinRecv();
    CloseLink();
}

BOOL CServerLinkZELK::Start(uint64_t ullStartParam)
{
    // FillMsg stamps this copy into every message as iListenHandle, so it is set before StartCond
    // can lead to any receiving.
    m_iServerIndex = Index();
    return StartCond(reinterpret_cast<const SERVER_LINK_COND*>(static_cast<uintptr_t>(ullStartParam)));
}

BOOL CServerLinkZELK::CreateSocket()
{
    const QMT_SOCKET sock = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, 0);
    if (sock == QMT_INVALID_SOCKET) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET, "[%d]CServerLinkZELK::CreateSocket, Addr[%s:%d], syserror[%d]",
                           Index(), m_szLocalIP, m_wPort, (int)QMT_GetSysLastError());
    }
    m_socket.store(sock);
    return TRUE;
}

// Creates the socket, works out the local address and binds to it; a failure after the first step
// goes through CloseLink, so no half-opened link is left behind.
BOOL CServerLinkZELK::OpenLink()
{
    if (!CreateSocket()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELK::OpenLink, CreateSocket Failed", Index());
        return FALSE;
    }
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (!GetLocalAddress(&struAddr)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELK::OpenLink, GetLocalAddress Failed", Index());
        CloseLink();
        return FALSE;
    }
    if (QMT_Bind(m_socket.load(), &struAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELK::OpenLink, QMT_Bind Failed, syserror[%d]", Index(),
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(LINK_ERR_BIND);
        CloseLink();
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELK::OpenLink, SUCC, m_socket[%d]", Index(), (int)m_socket.load());
    return TRUE;
}

BOOL CServerLinkZELK::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    return SetBuffSize(m_socket.load(), dwSendMult, dwRecvMult);
}

BOOL CServerLinkZELK::StartSever()
{
    // A handle still held means a receive thread was started and not yet joined; a second one
    // would compete for the same datagrams, and its handle would replace the first, which JoinRecv
    // could then no longer wait for.
    if (QMT_HANDLE hThread = m_hRecvThread.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELK::StartSever, m_hRecvThread[%d] != QMT_INVALID_THREAD",
                        Index(), (int)(uintptr_t)hThread);
        return FALSE;
    }
    // Cleared before the thread exists, because RecvData tests the flag ahead of its first wait
    // and a 1 left by an earlier stop would end it at once.
    m_bStopRecv.store(0);
    QMT_HANDLE hThread = QMT_Thread_Create(&CServerLinkZELK::StartRecvThread, this, ZELK_LINK_STACK, 0);
    if (hThread == QMT_INVALID_THREAD) {
        m_bStopRecv.store(1);
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CServerLinkZELK::StartSever, QMT_Thread_Create Failed, syserror[%d]",
                           Index(), (int)QMT_GetSysLastError());
    }
    m_hRecvThread.store(hThread);
    return TRUE;
}

uint32_t CServerLinkZELK::StartRecvThread(void* pParam)
{
    CServerLinkZELK* pLink = static_cast<CServerLinkZELK*>(pParam);
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkZELK::StartRecvThread, NULL == pLink");
        Utils_Assert();
        return 0;
    }
    pLink->RecvData();
    return 0;
}

// The shorter of receive time-out and slice wins: a time-out of 30 ms waits 30, one of 5000 waits
// 100, so an idle loop looks at its stop flag about ten times a second or more.
int32_t CServerLinkZELK::WaitReadable(QMT_SOCKET sock)
{
    const DWORD dwWait = m_dwRecTimeOut < ZELK_LINK_WAIT_SLICE_MS ? m_dwRecTimeOut : ZELK_LINK_WAIT_SLICE_MS;
    uint8_t byReady = 0;
    return QMT_PollRead(&sock, 1, &byReady, dwWait);
}

// Describes one received datagram for the owner. pData stays the caller's buffer and is not copied
// here; fields not set below are zero.
void CServerLinkZELK::FillMsg(SERVER_LINK_MSG* pMsg, BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom)
{
    memset(pMsg, 0, sizeof(*pMsg));
    pMsg->dwMsgType = SERVER_LINK_MSG_NEW;
    pMsg->dwLinkType = SERVER_LINK_KIND_ZELK;
    pMsg->iListenHandle = m_iServerIndex;
    pMsg->pData = pData;
    pMsg->dwDataLen = dwLen;
    if (QMT_GetAddrStringEx(pFrom, pMsg->szPeerIP, sizeof(pMsg->szPeerIP)) == nullptr) pMsg->szPeerIP[0] = '\0';
    pMsg->wPeerPort = QMT_GetAddrPort(pFrom);
}

void CServerLinkZELK::RecvData()
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkZELK::RecvData, Invalid m_socket[%d]", Index(), (int)sock);
        Utils_Assert();
        return;
    }
    BYTE* pBuf = static_cast<BYTE*>(CoreBase_NewArray(ZELK_LINK_RECV_BUF));
    if (pBuf == nullptr) return;
    // A socket reported readable can still have nothing to give; without this the receive would
    // block and the loop would miss a stop.
    QMT_SetNonBlock(sock, 1);
    SERVER_LINK_MSG struMsg;
    while (!m_bStopRecv.load()) {
        const int32_t iSelect = WaitReadable(sock);
        // The stop may have come during the wait, so it is tested again before anything is
        // received or logged.
        if (m_bStopRecv.load()) break;
        if (iSelect < 0) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CServerLinkZELK::RecvData, QMT_Select Failed, m_socket[%d], syserror[%d], iSelectLen[%d]", Index(),
                (int)sock, (int)QMT_GetSysLastError(), (int)iSelect);
            // A poll that keeps failing may return at once; the pause keeps the loop from spinning
            // and flooding the log.
            QMT_Sleep(ZELK_LINK_WAIT_SLICE_MS);
            continue;
        }
        if (iSelect == 0) continue;
        QMT_ADDR_T struFrom;
        memset(&struFrom, 0, sizeof(struFrom));
        const int32_t iRecv = QMT_RecvFrom(sock, pBuf, ZELK_LINK_RECV_BUF, &struFrom);
        if (iRecv < 0) {
            const DWORD dwErr = QMT_GetSysLastError();
            // Neither of these two is worth a log line: nothing was there after all, or an earlier
            // send drew an unreachable reply, which some platforms report on the next receive.
            if (dwErr != QMT_ERR_WOULDBLOCK && dwErr != QMT_ERR_CONNRESET) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CServerLinkZELK::RecvData, QMT_RecvFrom Failed, m_socket[%d], syserror[%d], "
                                "iRecvlen[%d]",
                                Index(), (int)sock, (int)dwErr, (int)iRecv);
            }
            continue;
        }
        if (iRecv == 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CServerLinkZELK::RecvData, QMT_RecvFrom Failed, m_socket[%d], syserror[%d]", Index(),
                            (int)sock, (int)QMT_GetSysLastError());
            continue;
        }
        // The next receive overwrites pBuf, so whatever is to outlast PushDataToCallBack has to be
        // copied by then.
        FillMsg(&struMsg, pBuf, (DWORD)iRecv, &struFrom);
        PushDataToCallBack(&struMsg);
    }
    CoreBase_DelArray(pBuf);
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELK::RecvData, Exit", Index());
}

int32_t CServerLinkZELK::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    const QMT_SOCKET sock = m_socket.load();
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELK::SendData, Invalid m_socket[%d]", Index(), (int)sock);
        return -1;
    }
    const char* pIP = pParam->pPeerIP != nullptr ? pParam->pPeerIP : "";
    QMT_ADDR_T struPeer;
    memset(&struPeer, 0, sizeof(struPeer));
    // A colon decides the family: IPv6 text always has one, dotted IPv4 text never.
    const int32_t iAf = strchr(pIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET;
    if (QMT_MakeAddrByString(iAf, pIP, pParam->wPeerPort, &struPeer) != 0) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    const int32_t iRet = QMT_SendTo(sock, pParam->pData, pParam->dwDataLen, &struPeer);
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkZELK::SendData, QMT_SendTo Failed, iRet[%d], syserror[%d], m_socket[%d], "
                        "Addr[%s:%d], dwSendLen[%d]",
                        Index(), (int)iRet, (int)QMT_GetSysLastError(), (int)sock, pIP, (int)pParam->wPeerPort,
                        (int)pParam->dwDataLen);
        CoreBase_SetLastError(CORE_ERR_SEND);
    }
    return iRet;
}

void CServerLinkZELK::JoinRecv()
{
    // The thread ends before the socket closes: it never waits on a number that
    // has meanwhile been given to another descriptor.
    m_bStopRecv.store(1);
    // The exchange hands the handle to one caller, so a repeated stop, such as Stop followed by
    // the destructor, waits for the thread once. The receive thread must not come here itself,
    // from the owner's callback for instance, as it would wait for its own end.
    if (QMT_HANDLE hThread = m_hRecvThread.exchange(QMT_INVALID_THREAD)) QMT_Thread_Wait(hThread);
}

BOOL CServerLinkZELK::Stop()
{
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CServerLinkZELK::Stop, m_socket[%d]", Index(), (int)m_socket.load());
    // Joined first, so that the base Stop works on a link nobody is receiving on.
    JoinRecv();
    return CServerLinkBase::Stop();
}

}  // namespace Kavrin

/*
 * Wraps one UDP socket for the transport: it creates and binds the descriptor, waits for datagrams
 * with a time limit, sends them, and turns most system failures into a log line plus a return
 * value. CreateSocket has to come first, since the other calls work on the descriptor it stores;
 * options and Bind follow, then RecvData and SendData. RecvData polls before it reads, so a quiet
 * socket costs the caller at most the given time-out. The peer address is only remembered in the
 * object, never connected, and serves as the default target for sending. No lock is taken here.
 */
#include "rudp/QZSocket.h"

#include <errno.h>
#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// The object's address as an integer, so that log lines of different sockets can be told apart;
// the cast matches the %lX in the formats.
#define QZSOCKET_SELF ((unsigned long)(uintptr_t)this)

namespace {

// Returns the caller's buffer so that the call can stand directly among the log arguments. An
// address that cannot be formatted gives an empty string, which needs dwSize to be at least 1.
const char* AddrText(const QMT_ADDR_T* pAddr, char* pBuf, DWORD dwSize)
{
    if (QMT_GetAddrStringEx(pAddr, pBuf, dwSize) == nullptr) pBuf[0] = '\0';
    return pBuf;
}

}  // namespace

// The invalid handle marks that nothing is open yet, which lets the destructor run on an object
// whose CreateSocket was never called or failed.
CQZSocket::CQZSocket() : m_dwLocalPort(0), m_wRemotePort(0), m_Socket(QMT_INVALID_SOCKET)
{
    memset(&m_struLocal, 0, sizeof(m_struLocal));
    memset(&m_struRemote, 0, sizeof(m_struRemote));
}

CQZSocket::~CQZSocket() { CloseSocket(); }

int CQZSocket::CreateSocket(int32_t iAf)
{
    // Unconnected UDP sockets on Linux see no ICMP errors, so there is no reset
    // reporting to switch off.
    m_Socket = QMT_CreateSocket(iAf, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (m_Socket == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZSocket::CreateSocket, QMT_CreateSocket Failed, syserror[%d]",
                        QZSOCKET_SELF, (int)QMT_GetSysLastError());
        return -1;
    }
    return 0;
}

// Fails with -1 on a null address as well as on a system error, and leaves the stored local
// address unchanged in both cases.
int CQZSocket::Bind(const QMT_ADDR_T* pAddr)
{
    if (pAddr == nullptr || QMT_Bind(m_Socket, pAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZSocket::Bind, QMT_Bind Failed, m_Socket[%d], syserror[%d]",
                        QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError());
        return -1;
    }
    // The requested address is kept as a fallback in case the bound one cannot be read back.
    m_struLocal = *pAddr;
    // Port 0 binds to a port of the system's choosing: the local port is the real one.
    QMT_ADDR_T struBound;
    if (QMT_GetAddrBySockFd(m_Socket, &struBound, nullptr) == 0) m_struLocal = struBound;
    m_dwLocalPort = QMT_GetAddrPort(&m_struLocal);
    return 0;
}

// The argument is ignored: non-blocking mode is switched on even for 0. A failure is only logged.
void CQZSocket::SetNoBlock(DWORD /*bFlag*/)
{
    if (QMT_SetNonBlock(m_Socket, 1) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::SetNoBlock, QMT_SetNonBlock Failed, m_Socket[%d], syserror[%d]",
                        QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError());
    }
}

// Has to run before Bind to influence it; the result is dropped.
void CQZSocket::SetReuseAddr(DWORD bFlag) { (void)QMT_SetReuseAddr(m_Socket, (int32_t)bFlag); }

BOOL CQZSocket::SetBuffSize(int32_t iSndBuffSize, int32_t iRcvBuffSize)
{
    // Two zeros mean that the system's sizes stay. A single zero takes the default instead: (0,
    // 65536) sets QZSOCKET_DEFAULT_BUFF for sending and 65536 for receiving.
    if (iSndBuffSize == 0 && iRcvBuffSize == 0) return TRUE;
    const int32_t iSnd = iSndBuffSize == 0 ? QZSOCKET_DEFAULT_BUFF : iSndBuffSize;
    const int32_t iRcv = iRcvBuffSize == 0 ? QZSOCKET_DEFAULT_BUFF : iRcvBuffSize;
    if (QMT_SetBuffSize(m_Socket, (uint32_t)iSnd, (uint32_t)iRcv) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::SetBuffSize, QMT_SetBuffSize Failed, m_Socket[%d], syserror[%d], "
                        "iSndBuffSize[%d], iRcvBuffSize[%d]",
                        QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError(), iSnd, iRcv);
        return FALSE;
    }
    return TRUE;
}

// Either pointer may be null when that size is not wanted; on failure neither is written.
int CQZSocket::GetBuffSize(int32_t* piSndBuffSize, int32_t* piRcvBuffSize)
{
    uint32_t dwSnd = 0;
    uint32_t dwRcv = 0;
    if (QMT_GetBuffSize(m_Socket, &dwSnd, &dwRcv) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::GetBuffSize, QMT_GetBuffSize Failed, m_Socket[%d], syserror[%d]",
                        QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError());
        return -1;
    }
    if (piSndBuffSize != nullptr) *piSndBuffSize = (int32_t)dwSnd;
    if (piRcvBuffSize != nullptr) *piRcvBuffSize = (int32_t)dwRcv;
    return 0;
}

// Copies the address, so the caller's may go away afterwards. Null keeps the previous peer.
void CQZSocket::SetRemoteSock(const QMT_ADDR_T* pAddr)
{
    if (pAddr == nullptr) return;
    m_struRemote = *pAddr;
    m_wRemotePort = QMT_GetAddrPort(pAddr);
    char szIP[128];
    LogModule_PrintTag(LOG_TAG_RUDP, "[0x%lX]CQZSocket::SetRemoteSock, Addr[%s:%u], m_wRemotePort[%u]", QZSOCKET_SELF,
                       AddrText(pAddr, szIP, sizeof(szIP)), m_wRemotePort, m_wRemotePort);
}

void CQZSocket::GetRemoteSock(QMT_ADDR_T* pAddr) const
{
    if (pAddr != nullptr) *pAddr = m_struRemote;
}

// Returns 1 when a datagram can be read, 0 on time-out and a negative value on error.
int32_t CQZSocket::SocketPoll(DWORD nTimeOut)
{
    QMT_FD_SET struRead;
    QMT_FD_ZERO(&struRead);
    QMT_FD_SET_ADD(m_Socket, &struRead);
    QMT_TIMEVAL struTime;
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
    struTime.tv_sec = (int32_t)(nTimeOut / 1000);
    struTime.tv_usec = (int32_t)((nTimeOut % 1000) * 1000);
    // select expects the highest descriptor plus one, not a count of descriptors.
    const int iRet = QMT_Select((int32_t)m_Socket + 1, &struRead, nullptr, nullptr, &struTime);
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::SocketPoll, QMT_Select iSelectLen[%d], m_Socket[%d], syserror[%d]",
                        QZSOCKET_SELF, iRet, (int)m_Socket, (int)QMT_GetSysLastError());
    }
    return iRet;
}

// Returns the datagram's length, 0 when there is nothing to process, or a negative value on error.
// dwSize must be greater than QZSOCKET_MAX_DATAGRAM, otherwise a cut datagram passes the size
// check below as a whole one.
int32_t CQZSocket::RecvData(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut)
{
    const int32_t iPoll = SocketPoll(nTimeOut);
    if (iPoll < 1) return iPoll;
    int32_t iSize = QMT_RecvFrom(m_Socket, pBuffer, dwSize, pFrom);
    if (iSize < 0) {
        // Saved at once, because the calls that follow may change the system error.
        const DWORD dwError = QMT_GetSysLastError();
        // A readable report does not guarantee data, so this counts as nothing received. The short
        // sleep keeps a receive loop from spinning.
        if (dwError == QMT_ERR_WOULDBLOCK) {
            QMT_Sleep(5);
            iSize = 0;
        } else if (dwError == QMT_ERR_CONNRESET && iPoll == 1) {
            iSize = 0;
        } else {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%lX]CQZSocket::RecvData, QMT_RecvFrom iSize[%d], m_Socket[%d], syserror[%d], "
                            "LocalPort[%u], RemotePort[%u]",
                            QZSOCKET_SELF, iSize, (int)m_Socket, (int)dwError, m_dwLocalPort, m_wRemotePort);
        }
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CQZSocket::RecvData, QMT_RecvFrom iSize[%d] < 0, m_Socket[%d], syserror[%d]",
                           QZSOCKET_SELF, iSize, (int)m_Socket, (int)dwError);
        return iSize;
    }
    // An empty datagram is legal in UDP, but the caller sees the same 0 as for a time-out.
    if (iSize == 0) {
        LogModule_PrintTag(LOG_TAG_RUDP,
                           "[0x%lX]CQZSocket::RecvData, QMT_RecvFrom iSize[%d] = 0, m_Socket[%d], syserror[%d]",
                           QZSOCKET_SELF, iSize, (int)m_Socket, (int)QMT_GetSysLastError());
        return 0;
    }
    // The cast is sound only because negative sizes have already returned.
    if ((DWORD)iSize > QZSOCKET_MAX_DATAGRAM) {
        // Linux cuts an oversized datagram silently where the original fails the
        // receive; the caller reads into room enough to tell and drops it the same way.
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZSocket::RecvData, Datagram Too Large, iSize[%d], m_Socket[%d]",
                        QZSOCKET_SELF, iSize, (int)m_Socket);
        return 0;
    }
    return iSize;
}

// A length of 0 is accepted. A failed or short send sets CORE_ERR_SEND but still returns the
// socket's own result, so callers compare it with iLength.
int32_t CQZSocket::SendData(const BYTE* pData, int32_t iLength, const QMT_ADDR_T* pTo)
{
    if (pData == nullptr || iLength < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%lX]CQZSocket::SendData, Invalid Param, pbyData[0x%lX], iDataLength[%d]",
                        QZSOCKET_SELF, (unsigned long)(uintptr_t)pData, iLength);
        return -1;
    }
    const int32_t iSize = QMT_SendTo(m_Socket, pData, (uint32_t)iLength, pTo);
    if (iSize < iLength) {
        char szIP[128];
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::SendData, QMT_SendTo Failed, iSize[%d] != iDataLength[%d], m_Socket[%d], "
                        "syserror[%d], Addr[%s:%u]",
                        QZSOCKET_SELF, iSize, iLength, (int)m_Socket, (int)QMT_GetSysLastError(),
                        AddrText(pTo, szIP, sizeof(szIP)), (unsigned)QMT_GetAddrPort(pTo));
        CoreBase_SetLastError(CORE_ERR_SEND);
    }
    return iSize;
}

// Uses the address from the last SetRemoteSock, which therefore has to come first.
int32_t CQZSocket::SendData(const BYTE* pData, int32_t iLength) { return SendData(pData, iLength, &m_struRemote); }

int CQZSocket::ShutDown(int32_t iHow)
{
    if (QMT_ShutDown(m_Socket, iHow) != 0) {
        // An unconnected datagram socket has nothing to shut down: ENOTCONN is success.
        if (QMT_GetSysLastError() == (DWORD)ENOTCONN) return 0;
        LogModule_PrintTag(LOG_TAG_RUDP, "[0x%lX]CQZSocket::ShutDown, QMT_ShutDown Failed, m_Socket[%d], syserror[%d]",
                           QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError());
        return -1;
    }
    return 0;
}

// Returns -1 when no socket is open, so a second call, or the destructor after an explicit close,
// does nothing.
int CQZSocket::CloseSocket()
{
    if (m_Socket == QMT_INVALID_SOCKET) return -1;
    const int iRet = QMT_CloseSocket(m_Socket, 0);
    if (iRet != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%lX]CQZSocket::CloseSocket, QMT_CloseSocket failed, m_Socket[%d], syserror[%d]",
                        QZSOCKET_SELF, (int)m_Socket, (int)QMT_GetSysLastError());
    }
    // Cleared even after a failed close: the system may hand the same number to another socket,
    // which a repeated close would then hit.
    m_Socket = QMT_INVALID_SOCKET;
    return iRet;
}

}  // namespace Kavrin

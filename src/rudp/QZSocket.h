// One UDP socket of the RUDP protocol with its local and remote addresses. The
// socket owner creates and closes it; its sessions hold the same handle only to send.
#ifndef RUDP_QZSOCKET_H
#define RUDP_QZSOCKET_H

#include "QMT.h"

namespace Kavrin {

// Datagrams above this size are refused as the receive error of the original does.
#define QZSOCKET_MAX_DATAGRAM 8192
#define QZSOCKET_RECV_ROOM 65536
#define QZSOCKET_DEFAULT_BUFF 32768

class CQZSocket {
public:
    CQZSocket();
    virtual ~CQZSocket();
    CQZSocket(const CQZSocket&) = delete;
    CQZSocket& operator=(const CQZSocket&) = delete;

    int CreateSocket(int32_t iAf);
    int Bind(const QMT_ADDR_T* pAddr);
    void SetNoBlock(DWORD bFlag);
    void SetReuseAddr(DWORD bFlag);
    BOOL SetBuffSize(int32_t iSndBuffSize, int32_t iRcvBuffSize);
    int GetBuffSize(int32_t* piSndBuffSize, int32_t* piRcvBuffSize);
    void SetRemoteSock(const QMT_ADDR_T* pAddr);
    void GetRemoteSock(QMT_ADDR_T* pAddr) const;
    void SetSocket(QMT_SOCKET s) { m_Socket = s; }
    QMT_SOCKET GetSocket() const { return m_Socket; }
    void SetLocalPort(DWORD dwPort) { m_dwLocalPort = dwPort; }
    DWORD GetLocalPort() const { return m_dwLocalPort; }
    int32_t SocketPoll(DWORD nTimeOut);
    // Bytes received, 0 (nothing in time, would block, or a datagram too large), or negative.
    int32_t RecvData(BYTE* pBuffer, DWORD dwSize, QMT_ADDR_T* pFrom, DWORD nTimeOut);
    int32_t SendData(const BYTE* pData, int32_t iLength, const QMT_ADDR_T* pTo);
    int32_t SendData(const BYTE* pData, int32_t iLength);
    int ShutDown(int32_t iHow);
    int CloseSocket();

private:
    DWORD m_dwLocalPort;
    DWORD m_wRemotePort;
    QMT_SOCKET m_Socket;
    QMT_ADDR_T m_struLocal;
    QMT_ADDR_T m_struRemote;
};

}  // namespace Kavrin

#endif

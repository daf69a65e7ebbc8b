// Server link of the packet-quality protocol type 22: a UDP listener that hands every
// datagram to its owner. Its DTLS form (25) is in ServerLinkZELKDTLS.h.
#ifndef LINK_SERVER_LINK_ZELK_H
#define LINK_SERVER_LINK_ZELK_H

#include <atomic>

#include "QMT.h"
#include "link/server/ServerLinkBase.h"

#define ZELK_LINK_STACK 0x20000
#define ZELK_LINK_RECV_BUF 32768
// Longest single wait of a receive loop, so a stop is seen soon.
#define ZELK_LINK_WAIT_SLICE_MS 100

namespace Kavrin {

class CServerLinkZELK : public CServerLinkBase {
public:
    CServerLinkZELK();
    ~CServerLinkZELK() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    BOOL OpenLink() override;
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;
    virtual void RecvData();
    // Ends the link's threads before the destruction takes the write lock: the
    // owner's callbacks, which may call the flat functions of this link, finish first.
    // The socket stays open: a send of the owner may still be using it.
    void PrepareDestroy() override { JoinRecv(); }

protected:
    static uint32_t StartRecvThread(void* pParam);
    // Ends the receive thread; the socket stays open.
    void JoinRecv();
    // Waits (at most one slice of the receive time-out) for the socket; >0 readable,
    // 0 nothing, <0 failure.
    int32_t WaitReadable(QMT_SOCKET sock);
    void FillMsg(SERVER_LINK_MSG* pMsg, BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pFrom);

    std::atomic<QMT_HANDLE> m_hRecvThread;
    std::atomic<DWORD> m_bStopRecv;
    int32_t m_iServerIndex;
};

}  // namespace Kavrin

#endif

// UDP server link: one datagram socket and a receive thread of its own that hands each
// datagram to the owner with the sender's address; the owner answers a peer by address.
// No connections, no accept slots.
#ifndef LINK_SERVER_LINK_UDP_H
#define LINK_SERVER_LINK_UDP_H

#include <atomic>

#include "link/server/ServerLinkBase.h"

#define SERVER_LINK_UDP_STACK 0x20000
// Largest datagram delivered whole; longer ones are cut by the system.
#define SERVER_LINK_UDP_RECV_BUF 32768

namespace Kavrin {

class CServerLinkUDP : public CServerLinkBase {
public:
    CServerLinkUDP();
    // Ends the receive thread before the socket is closed.
    ~CServerLinkUDP() override;

    BOOL Stop() override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    BOOL OpenLink() override;
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;

    static uint32_t StartRecvThread(void* pParam);

private:
    void RecData();
    // Sets the stop flag, wakes the receive thread and waits for it. The socket stays
    // open until the thread is gone: its number could be reused at once.
    void StopRecvThread();

    std::atomic<QMT_HANDLE> m_hndRecvThread;
    std::atomic<DWORD> m_bStop;
};

}  // namespace Kavrin

#endif

// Pieces the QZ stream tests share: the port a link's socket is bound to, a
// listening stream father, a connected stream client, a hand-played client.
#ifndef QZ_STREAM_TEST_UTIL_H
#define QZ_STREAM_TEST_UTIL_H

#include "rudp/QZStreamPacket.h"
#include "rudp/QZUDPLink.h"
#include "rudp_test_util.h"

namespace qztest {

using rudptest::Bytes;

inline uint16_t LocalPort(int32_t h)
{
    const QMT_SOCKET s = COM_QZUDP_GetSocket(h);
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname((int)s, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A listening stream father on a free loopback port; -1 on failure.
inline int32_t StreamListener(rudptest::Received* pRecv, uint16_t* pPort)
{
    QZUDP_CREATE_COND c = rudptest::Cond(ENUM_QZUDP_MODE_SERVER, ENUM_QZUDP_TYPE_STREAM);
    const int32_t h = Interim_QZUDP_Create(&c);
    if (h < 0) return -1;
    QZUDP_ADDR a = rudptest::Loopback(0);
    if (!Interim_QZUDP_Bind(h, &a) || !Interim_QZUDP_Listen(h, pRecv, &rudptest::Received::Cb)) return -1;
    *pPort = LocalPort(h);
    return h;
}

// A stream client connected to 127.0.0.1:port; -1 on failure.
inline int32_t StreamClient(uint16_t port, DWORD timeoutMs = 10000)
{
    QZUDP_CREATE_COND c = rudptest::Cond(ENUM_QZUDP_MODE_CLIENT, ENUM_QZUDP_TYPE_STREAM);
    const int32_t h = COM_QZUDP_Create(&c);
    if (h < 0) return -1;
    QZUDP_ADDR to = rudptest::Loopback(port);
    if (!COM_QZUDP_Connect(h, &to, timeoutMs)) {
        COM_QZUDP_Close(h);
        return -1;
    }
    return h;
}

// A hand-played client asks a listener for a link; the SYN_RET it got (empty on none).
inline Bytes RawConnect(rudptest::RawPeer* pClient, uint16_t port, uint16_t link, uint32_t code)
{
    Bytes connect(24);
    Kavrin::QZStreamPacket::BuildConnect(connect.data(), link, code, 25);
    pClient->SendTo(port, connect);
    return pClient->Recv(3000);
}

// Runs f on a link under its handle's read lock.
template <typename F>
auto WithLink(int32_t h, F f)
{
    Kavrin::CRWGuard g(h);
    return f(Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUDPLink>(h));
}

}  // namespace qztest

#endif

// UDP and multicast links over loopback: a python3 UDP echo peer, datagrams whole, the
// group joined and left, and a failed join.
#include <netinet/in.h>

#include <random>

#include "link/stream/LinkMultiCast.h"
#include "link/stream/LinkUDP.h"
#include "../link_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkUdp : public CoreFixture {};

// A group address no other test of the run is likely to pick.
std::string RandomGroup()
{
    std::random_device rd;
    return "239.77." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
}

}  // namespace

TEST_F(LinkUdp, EchoWithPythonPeer)
{
    StartCore(false);
    PyEcho echo("udp");
    ASSERT_NE(0, echo.Port());
    LINK_COND cond = ClientCond(LINK_TYPE_UDP, "127.0.0.1", echo.Port());
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ((DWORD)LINK_TRANS_UDP, pLink->GetTransType());

    // A datagram sent whole returns its length and leaves the last error alone.
    const std::string msg(1200, 'u');
    CoreBase_SetLastError(4242);
    EXPECT_EQ((int32_t)msg.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    EXPECT_EQ(4242u, CoreBase_GetLastError());

    std::string buf(4096, '\0');
    DWORD got = 0;
    ASSERT_TRUE(Link_RecvData(pLink, reinterpret_cast<BYTE*>(buf.data()), (DWORD)buf.size(), &got, 5000, 1));
    EXPECT_EQ(msg.size(), got);
    EXPECT_EQ(msg, buf.substr(0, got));
    Link_DestroyLink(pLink);
}

TEST_F(LinkUdp, DatagramsStayWholeUnderAsyncIO)
{
    StartCore(true);
    // The peer: a plain UDP socket of the test.
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &len);
    LINK_COND cond = ClientCond(LINK_TYPE_UDP, "127.0.0.1", ntohs(a.sin_port));
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    struct Sink {
        static DWORD Cb(void*, BYTE*, DWORD, DWORD) { return 1; }
    };
    int dummy = 0;
    ASSERT_TRUE(pLink->StartRecv(Sink::Cb, &dummy, 0));
    // Larger than a send piece of the asynchronous part: still one datagram.
    std::string msg(40000, '\0');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
    EXPECT_EQ((int32_t)msg.size(), pLink->SendData(reinterpret_cast<const BYTE*>(msg.data()), (DWORD)msg.size(), 0));
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
    ASSERT_EQ((ssize_t)msg.size(), n);
    EXPECT_TRUE(msg == buf.substr(0, (size_t)n));
    Link_DestroyLink(pLink);
    ::close(peer);
}

TEST_F(LinkUdp, MulticastLoopback)
{
    StartCore(false);
    const std::string group = RandomGroup();
    const uint16_t port = dtest::FreePort(true);
    ASSERT_NE(0, port);
    LINK_COND cond = ClientCond(LINK_TYPE_MCAST, "127.0.0.1", 0);
    cond.pSecondIP = group.c_str();
    cond.wSecondPort = port;
    CLinkBase* pA = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pA);
    CLinkBase* pB = Link_CreateLinkEx(&cond, 0, nullptr);
    ASSERT_NE(nullptr, pB);
    EXPECT_EQ((DWORD)LINK_TRANS_MCAST, pA->GetTransType());

    const std::string msg = "to the group";
    EXPECT_EQ((int32_t)msg.size(),
              Link_SendDataByLink(pA, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    // Both members hear it (the sender too: multicast loops back).
    for (CLinkBase* p : {pB, pA}) {
        std::string buf(256, '\0');
        DWORD got = 0;
        ASSERT_TRUE(Link_RecvData(p, reinterpret_cast<BYTE*>(buf.data()), (DWORD)buf.size(), &got, 5000, 1));
        EXPECT_EQ(msg, buf.substr(0, got));
    }
    Link_DestroyLink(pA);
    Link_DestroyLink(pB);
}

TEST_F(LinkUdp, MulticastJoinFailureLeavesNoSocket)
{
    StartCore(false);
    const uint16_t port = dtest::FreePort(true);
    LINK_COND cond = ClientCond(LINK_TYPE_MCAST, "127.0.0.1", 0);
    cond.pSecondIP = "127.0.0.1";  // not a group address
    cond.wSecondPort = port;
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr));
    EXPECT_EQ(70u, CoreBase_GetLastError());
    // The group port is free again: the failed link kept no socket.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    EXPECT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ::close(s);
}

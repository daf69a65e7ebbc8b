// Client links and their local side, seen from the peer: ports from the rings shared
// through port multiplexing (TCP and UDP), and a fixed local address without a port.
#include <memory>
#include <vector>

#include "LocalAddress.h"
#include "../link_test_helpers.h"
#include "../port_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkLocalPort : public CoreFixture {};

// A peer socket bound to ip (port chosen by the system): a listener for TCP, a plain
// datagram socket for UDP.
struct Peer {
    int fd = -1;
    uint16_t port = 0;
    Peer(const char* ip, bool udp)
    {
        fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (!udp && ::listen(fd, 16) != 0)) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer()
    {
        if (fd >= 0) ::close(fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

// The link's source address as the peer sees it: the accepted connection's peer (TCP) or
// the sender of a datagram the link sends (UDP).
sockaddr_in SeenFrom(Peer& peer, CLinkBase* pLink, bool udp)
{
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (udp) {
        const char msg[] = "who";
        Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg), sizeof(msg), 0);
        char buf[16];
        ::recvfrom(peer.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } else {
        const int s = ::accept4(peer.fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (s >= 0) ::close(s);
    }
    return from;
}

std::string Text(const sockaddr_in& a)
{
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return buf;
}

void SetRange(bool udp, uint16_t wMin, uint16_t wMax)
{
    CORE_PORT_RANGE range = {wMin, wMax};
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(
        udp ? ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE : ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, &range));
}

DWORD RingCount(bool udp) { return udp ? Ctrl()->UdpPortPoolCount() : Ctrl()->TcpPortPoolCount(); }

}  // namespace

// With a 10-port range and multiplexing on, eleven links to eleven destinations
// (127.0.0.2 to .12) all go out from one port of the range; a second link to a
// destination already served takes another port; the port goes back to the ring with
// the last link that used it.
TEST_F(LinkLocalPort, MultiplexedLinksShareOnePortOfTheRing)
{
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        StartCore(false);
        const uint16_t base = porttest::FreeRun(10);
        ASSERT_NE(0, base);
        SetRange(udp, base, (uint16_t)(base + 9));
        DWORD dwOn = 1;
        ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &dwOn));
        const DWORD dwRing = RingCount(udp);
        ASSERT_EQ(10u, dwRing);

        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::string> ips;
        std::vector<CLinkBase*> links;
        for (int i = 2; i <= 12; ++i) {
            ips.push_back("127.0.0." + std::to_string(i));
            peers.push_back(std::make_unique<Peer>(ips.back().c_str(), udp));
            ASSERT_GE(peers.back()->fd, 0) << ips.back();
            LINK_COND c = ClientCond(udp ? LINK_TYPE_UDP : LINK_TYPE_TCP, ips.back().c_str(), peers.back()->port);
            links.push_back(Link_CreateLinkEx(&c, 1, nullptr));
            ASSERT_NE(nullptr, links.back()) << ips.back() << " last error " << CoreBase_GetLastError();
        }
        const WORD wShared = links[0]->GetLocalPort();
        EXPECT_GE(wShared, base);
        EXPECT_LE(wShared, base + 9);
        for (size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(wShared, links[i]->GetLocalPort()) << ips[i];
            EXPECT_TRUE(links[i]->IsMultiplexed());
            EXPECT_EQ(wShared, ntohs(SeenFrom(*peers[i], links[i], udp).sin_port)) << ips[i];
        }
        EXPECT_EQ(dwRing - 1, RingCount(udp));

        // The same destination again: the shared port already serves it.
        LINK_COND again = ClientCond(udp ? LINK_TYPE_UDP : LINK_TYPE_TCP, ips[0].c_str(), peers[0]->port);
        CLinkBase* pSecond = Link_CreateLinkEx(&again, 1, nullptr);
        ASSERT_NE(nullptr, pSecond);
        EXPECT_NE(wShared, pSecond->GetLocalPort());
        EXPECT_GE(pSecond->GetLocalPort(), base);
        EXPECT_LE(pSecond->GetLocalPort(), base + 9);
        EXPECT_EQ(pSecond->GetLocalPort(), ntohs(SeenFrom(*peers[0], pSecond, udp).sin_port));
        EXPECT_EQ(dwRing - 2, RingCount(udp));
        Link_DestroyLink(pSecond);
        EXPECT_EQ(dwRing - 1, RingCount(udp));

        // Closing all but one keeps the shared port out of the ring; the last gives it back.
        for (size_t i = 1; i < links.size(); ++i) Link_DestroyLink(links[i]);
        EXPECT_EQ(dwRing - 1, RingCount(udp));
        Link_DestroyLink(links[0]);
        EXPECT_EQ(dwRing, RingCount(udp));
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
    }
}

// A fixed local address holds for links without a local port: the peer sees 127.0.0.5,
// over TCP and UDP. Without it the system's choice (127.0.0.1) shows.
TEST_F(LinkLocalPort, PeerSeesTheFixedLocalAddress)
{
    StartCore(false);
    for (bool fixed : {false, true}) {
        if (fixed) {
            // The machine's address table with one entry, 127.0.0.5 (on lo, as all of 127/8).
            QMT_ADAPTER_INFO_T adapter{};
            QMT_IP_ADDR_NODE_T node{};
            std::snprintf(node.u.ipv4.szAddress, sizeof(node.u.ipv4.szAddress), "127.0.0.5");
            adapter.pIPv4AddrList = &node;
            ASSERT_EQ(0, Ctrl()->GetLocalAddress()->Fill(&adapter));
            ASSERT_TRUE(CoreBase_SetValidIP(0, 1));
        }
        for (bool udp : {false, true}) {
            SCOPED_TRACE(std::string(udp ? "UDP" : "TCP") + (fixed ? ", fixed address" : ""));
            Peer peer("127.0.0.1", udp);
            ASSERT_GE(peer.fd, 0);
            LINK_COND c = ClientCond(udp ? LINK_TYPE_UDP : LINK_TYPE_TCP, "127.0.0.1", peer.port);
            CLinkBase* pLink = Link_CreateLinkEx(&c, 1, nullptr);
            ASSERT_NE(nullptr, pLink) << CoreBase_GetLastError();
            EXPECT_EQ(0, pLink->GetLocalPort());  // no ring: the system chose the port
            const sockaddr_in from = SeenFrom(peer, pLink, udp);
            EXPECT_EQ(fixed ? "127.0.0.5" : "127.0.0.1", Text(from));
            EXPECT_NE(0, ntohs(from.sin_port));
            Link_DestroyLink(pLink);
        }
    }
}

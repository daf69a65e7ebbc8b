// The UDP server link: datagrams from a python3 peer arrive whole with the sender's
// address and are answered by address; sends to a peer of the other family fail with 8;
// stopping wakes the receive thread at once and closes the socket once.
#include <fcntl.h>

#include <chrono>

#include "link/server/ServerLinkMgr.h"
#include "link/server/ServerLinkUDP.h"
#include "../server_link_test_helpers.h"
#include "../socks_test_helpers.h"

using namespace sltest;

namespace {

SERVER_LINK_COND UdpCond(const char* pIP, uint16_t wPort, Owner* pOwner, DWORD dwRecvTimeout = 0)
{
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = pIP;
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_UDP;
    c.dwRecvTimeOut = dwRecvTimeout;
    c.fnDataCallBack = &Owner::Cb;
    c.pUserData = pOwner;
    return c;
}

Kavrin::CServerLinkUDP* Member(int32_t h)
{
    Kavrin::CServerLinkMgr* pMgr = Kavrin::GetServerLinkMgr();
    return pMgr != nullptr ? dynamic_cast<Kavrin::CServerLinkUDP*>(pMgr->GetMember(h)) : nullptr;
}

// Sends datagrams of the given sizes (bytes i*7+size) and waits for each answer; prints
// its own port, then "size ok" or "size bad" per datagram.
const char* kPeer = R"PY(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ':' in host else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.bind((host, 0))
s.settimeout(5)
out = [str(s.getsockname()[1])]
for n in map(int, sys.argv[3:]):
    d = bytes((i * 7 + n) & 255 for i in range(n))
    s.sendto(d, (host, port))
    try:
        a, _ = s.recvfrom(65536)
        out.append('%d %s' % (n, 'ok' if a == d[::-1] else 'bad'))
    except socket.timeout:
        out.append('%d none' % n)
print(' '.join(out))
)PY";

class ServerLinkUdp : public CoreFixture {
protected:
    void SetUp() override { StartCore(false); }
};

}  // namespace

// The owner answers every datagram, reversed, to the address it came from.
TEST_F(ServerLinkUdp, DatagramsArriveWholeAndAreAnswered)
{
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (linktest::HasIPv6Loopback()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        Owner owner;
        std::atomic<int32_t> handle{-1};
        std::atomic<int> answered{0};
        owner.m_fnHook = [&](SERVER_LINK_MSG* pMsg) {
            std::vector<BYTE> rev(pMsg->pData, pMsg->pData + pMsg->dwDataLen);
            std::reverse(rev.begin(), rev.end());
            SERVER_LINK_SEND_PARAM sp;
            std::memset(&sp, 0, sizeof(sp));
            sp.pPeerIP = pMsg->szPeerIP;
            sp.wPeerPort = pMsg->wPeerPort;
            sp.pData = rev.data();
            sp.dwDataLen = (DWORD)rev.size();
            if (Interim_ServerLinkSendData(handle.load(), &sp) == (int32_t)rev.size()) answered++;
            return 1;
        };
        const uint16_t wPort = dtest::FreePort(true);
        SERVER_LINK_COND c = UdpCond(host.c_str(), wPort, &owner);
        handle = Interim_CreateServerLink(&c);
        ASSERT_GE(handle.load(), 0) << CoreBase_GetLastError();

        std::string out;
        const std::string script = dtest::TempDir("udp_peer") + "/peer.py";
        {
            std::ofstream f(script);
            f << kPeer;
        }
        ASSERT_EQ(0,
                  dtest::RunCommand(
                      dtest::Python3() + " " + script + " " + host + " " + std::to_string(wPort) + " 40 32768", &out));
        unsigned peerPort = 0;
        char r1[16] = {0}, r2[16] = {0};
        unsigned n1 = 0, n2 = 0;
        ASSERT_EQ(5, std::sscanf(out.c_str(), "%u %u %15s %u %15s", &peerPort, &n1, r1, &n2, r2)) << out;
        EXPECT_STREQ("ok", r1);
        EXPECT_STREQ("ok", r2);

        const auto seen = owner.WaitFor([](const Seen&) { return true; }, 2, 5000);
        ASSERT_EQ(2u, seen.size());
        const size_t sizes[] = {40, 32768};
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(0u, seen[i].dwMsgType);
            EXPECT_EQ((DWORD)SERVER_LINK_KIND_DATAGRAM, seen[i].dwLinkType);
            EXPECT_EQ(0, seen[i].iListenHandle);
            EXPECT_EQ(0, seen[i].iAcceptHandle);
            EXPECT_EQ(host, seen[i].peerIP);
            EXPECT_EQ(peerPort, seen[i].wPeerPort);
            ASSERT_EQ(sizes[i], seen[i].data.size());
            bool same = true;
            for (size_t k = 0; k < sizes[i]; ++k) same = same && seen[i].data[k] == (BYTE)((k * 7 + sizes[i]) & 255);
            EXPECT_TRUE(same) << sizes[i];
        }
        EXPECT_EQ(2, answered.load());
        Interim_DestroyServerLink(handle.load());
    }
}

// A peer text with ':' is an IPv6 address, which an IPv4 socket cannot send to.
TEST_F(ServerLinkUdp, ColonPeerOnIPv4LinkGivesEight)
{
    Owner owner;
    SERVER_LINK_COND c = UdpCond("127.0.0.1", dtest::FreePort(true), &owner);
    const int32_t h = Interim_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    BYTE data[4] = {1, 2, 3, 4};
    SERVER_LINK_SEND_PARAM sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.pPeerIP = "::1";
    sp.wPeerPort = 9;
    sp.pData = data;
    sp.dwDataLen = sizeof(data);
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, Interim_ServerLinkSendData(h, &sp));
    EXPECT_EQ(8u, CoreBase_GetLastError());
    // The same send to an IPv4 peer goes out.
    sp.pPeerIP = "127.0.0.1";
    EXPECT_EQ((int32_t)sizeof(data), Interim_ServerLinkSendData(h, &sp));
    Interim_DestroyServerLink(h);
}

// A stop wakes the waiting receive thread instead of waiting out the select (30 s here),
// and the socket is closed once: a descriptor opened after the stop took its number and
// survives the destruction.
TEST_F(ServerLinkUdp, StopWakesTheThreadAndClosesOnce)
{
    const int before = sockstest::FdCount();
    Owner owner;
    SERVER_LINK_COND c = UdpCond("127.0.0.1", dtest::FreePort(true), &owner, 30000);
    const int32_t h = Interim_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    Kavrin::CServerLinkUDP* pLink = Member(h);
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ(30000u, pLink->GetRecvTimeOut());
    const int fd = (int)pLink->GetSocket();
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread waits in its select

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pLink->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
    // New descriptors take the lowest free numbers: one of them gets the link's old one.
    std::vector<int> opened;
    while (opened.size() < 16 && (opened.empty() || opened.back() != fd)) {
        opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ASSERT_EQ(fd, opened.back());
    Interim_DestroyServerLink(h);
    for (int o : opened) {
        EXPECT_NE(-1, ::fcntl(o, F_GETFD)) << o;
        ::close(o);
    }
    EXPECT_EQ(before, sockstest::FdCount());
}

TEST_F(ServerLinkUdp, TimeOutZeroTakesTheCoresAndBusyPortGives72)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort(true);
    SERVER_LINK_COND c = UdpCond("", wPort, &owner, 0);
    const int32_t h = Interim_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    ASSERT_NE(nullptr, Member(h));
    EXPECT_EQ(Ctrl()->GetRecvTimeOut(), Member(h)->GetRecvTimeOut());
    // The empty address is the IPv4 any-address: the port is taken for 127.0.0.1 too.
    SERVER_LINK_COND c2 = UdpCond("127.0.0.1", wPort, &owner, 0);
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, Interim_CreateServerLink(&c2));
    EXPECT_EQ(72u, CoreBase_GetLastError());
    Interim_DestroyServerLink(h);
    const int32_t h2 = Interim_CreateServerLink(&c2);
    EXPECT_GE(h2, 0);
    Interim_DestroyServerLink(h2);
}

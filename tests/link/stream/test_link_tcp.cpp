// TCP links: client links against a python3 echo peer, server-mode links over accepted
// sockets, the synchronous receive loop, closing (with and without the session close
// wait) and sends under asynchronous IO.
#include <netinet/tcp.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "link/stream/LinkTCP.h"
#include "../link_test_helpers.h"
#include "../asyncio_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkTcp : public CoreFixture {};

std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(LinkTcp, ClientEchoWithPythonPeer)
{
    StartCore(false);
    PyEcho echo("tcp");
    ASSERT_NE(0, echo.Port());
    LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", echo.Port());
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, "10.1.2.3");
    ASSERT_NE(nullptr, pLink);

    const std::string msg = Pattern(5000, 1);
    EXPECT_EQ((int32_t)msg.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    EXPECT_EQ(msg, LinkRecvN(pLink, msg.size()));

    char szAddr[48] = {0};
    WORD wPort = 0;
    pLink->GetRemoteAddr(szAddr, &wPort, sizeof(szAddr));
    EXPECT_STREQ("127.0.0.1", szAddr);
    EXPECT_EQ(echo.Port(), wPort);
    char szLocal[48] = {0};
    WORD wLocal = 0;
    pLink->GetLocalAddr(szLocal, &wLocal, sizeof(szLocal));
    EXPECT_STREQ("127.0.0.1", szLocal);
    EXPECT_NE(0, wLocal);
    WORD wParam = 0;
    Link_GetLinkParam(pLink, LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wParam, sizeof(wParam));
    EXPECT_EQ(wLocal, wParam);
    // Too small a buffer gets nothing.
    char szSmall[8] = {'x', 0};
    pLink->GetRemoteAddr(szSmall, &wPort, sizeof(szSmall));
    EXPECT_STREQ("x", szSmall);

    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(0, ::getsockopt((int)Link_GetSockByLink(pLink), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
    EXPECT_NE(0, nodelay);
    Link_DestroyLink(pLink);
}

TEST_F(LinkTcp, IPv6ClientByColonInText)
{
    StartCore(false);
    PyEcho echo("tcp", "::1");
    ASSERT_NE(0, echo.Port());
    LINK_COND cond = ClientCond(LINK_TYPE_TCP, "[::1]", echo.Port());
    // Brackets are taken off when the address is made.
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 0, nullptr);
    ASSERT_NE(nullptr, pLink);
    const std::string msg = "ipv6 hello";
    EXPECT_EQ((int32_t)msg.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    EXPECT_EQ(msg, LinkRecvN(pLink, msg.size()));
    LINK_LOCAL_IP_INFO info;
    ASSERT_TRUE(pLink->GetIPAddrInfo(&info));
    EXPECT_EQ(1, info.byIPv6Flag);
    const BYTE loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(loop6, info.byIPv6, 16));
    Link_DestroyLink(pLink);
}

TEST_F(LinkTcp, BadServerTextsAreRefused)
{
    StartCore(false);
    struct Case {
        const char* pIP;
        DWORD dwError;
    } cases[] = {
        {"255.255.255.2555", 17},  // 16 characters without ':'
        {"1234567890123456789", 17},
        {nullptr, 17},
        {"1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8:1:2:3:4:5:6:7:8", 17},  // does not fit the field
    };
    for (const Case& c : cases) {
        CoreBase_SetLastError(0);
        LINK_COND cond = ClientCond(LINK_TYPE_TCP, c.pIP, 80);
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr)) << (c.pIP ? c.pIP : "NULL");
        EXPECT_EQ(c.dwError, CoreBase_GetLastError()) << (c.pIP ? c.pIP : "NULL");
    }
}

TEST_F(LinkTcp, ConnectFailureSetsSeven)
{
    StartCore(false);
    const uint16_t port = dtest::FreePort();  // nobody listens
    LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", port);
    cond.dwConnectTimeout = 1000;
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr));
    EXPECT_EQ(7u, CoreBase_GetLastError());
}

TEST_F(LinkTcp, ServerModeOverAcceptedSocket)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ(s, Link_GetSockByLink(pLink));

    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ::getsockname(c, reinterpret_cast<sockaddr*>(&peer), &len);
    char szAddr[48] = {0};
    WORD wPort = 0;
    pLink->GetRemoteAddr(szAddr, &wPort, sizeof(szAddr));
    EXPECT_STREQ("127.0.0.1", szAddr);
    EXPECT_EQ(ntohs(peer.sin_port), wPort);
    sockaddr_in own{};
    len = sizeof(own);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &len);
    EXPECT_EQ(ntohs(own.sin_port), pLink->GetLocalPort());

    asynctest::WriteAll(c, "from the device");
    EXPECT_EQ("from the device", LinkRecvN(pLink, 15));
    const std::string answer = "answer";
    EXPECT_EQ(6, Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(answer.data()), 6, 0));
    EXPECT_EQ(answer, ReadN(c, 6));

    Link_DestroyLink(pLink);
    EXPECT_FALSE(FdIsOpen(s));
    ::close(c);
}

// Closing a wrapped socket gives the listener's own port to no ring, even when that port
// lies in the configured range: only a port taken from the ring goes back to it.
TEST_F(LinkTcp, ServerModeNeverGivesListenerPortToRing)
{
    StartCore(false);
    // The listener holds its port on every address, as a device listener does, so the
    // ring's probe (which binds the core's selected local address) sees it taken.
    uint16_t listenPort = 0;
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
        ASSERT_EQ(0, ::listen(l, 8));
        socklen_t len = sizeof(any);
        ::getsockname(l, reinterpret_cast<sockaddr*>(&any), &len);
        listenPort = ntohs(any.sin_port);
    }
    // The ring's range leaves the listener's port out: only a wrong release could put it in.
    CORE_PORT_RANGE range = {(WORD)(listenPort + 1), (WORD)(listenPort + 3)};
    const BOOL bRange = Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, &range);
    const WORD wFirst = bRange ? Ctrl()->GetTcpPort(QMT_AF_INET) : 0;
    if (wFirst == 0) {
        ::close(l);
        GTEST_SKIP() << "no port of the range is free on this machine";
    }
    EXPECT_NE(listenPort, wFirst);
    Ctrl()->ReleaseTcpPort(wFirst);

    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listenPort);
    ASSERT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const int s = ::accept(l, nullptr, nullptr);
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    EXPECT_EQ(listenPort, pLink->GetLocalPort());
    Link_DestroyLink(pLink);
    ::close(c);
    ::close(l);  // the port is free now: had it been queued, the ring would hand it out

    std::vector<WORD> got;
    for (int i = 0; i < 8; ++i) {
        const WORD w = Ctrl()->GetTcpPort(QMT_AF_INET);
        if (w == 0) break;
        got.push_back(w);
    }
    for (WORD w : got) EXPECT_NE(listenPort, w);
}

TEST_F(LinkTcp, ServerModeWithUnreadablePeerFailsAndKeepsSocket)
{
    StartCore(false);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // never connected: no peer address
    LINK_COND cond = AcceptedCond(fd);
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr));
    EXPECT_TRUE(FdIsOpen(fd));
    ::close(fd);
}

TEST_F(LinkTcp, ServerModeTwoUsesConditionAddress)
{
    StartCore(false);
    auto [s, c] = asynctest::UnixPair();
    LINK_COND cond = AcceptedCond(s);
    cond.dwServerMode = LINK_SERVER_MODE_GIVEN;
    cond.pServerIP = "192.0.2.77";
    cond.wServerPort = 7777;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    char szAddr[48] = {0};
    WORD wPort = 0;
    pLink->GetRemoteAddr(szAddr, &wPort, sizeof(szAddr));
    EXPECT_STREQ("192.0.2.77", szAddr);
    EXPECT_EQ(7777, wPort);
    Link_DestroyLink(pLink);
    ::close(c);

    // Without an address the start fails and the socket stays with the caller.
    auto [s2, c2] = asynctest::UnixPair();
    LINK_COND cond2 = AcceptedCond(s2);
    cond2.dwServerMode = LINK_SERVER_MODE_GIVEN;
    EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond2, 1, nullptr));
    EXPECT_TRUE(FdIsOpen(s2));
    ::close(s2);
    ::close(c2);
}

// The receive loop: bOnce, a full buffer, time-out and a graceful close of the peer.
TEST_F(LinkTcp, SynchronousReceiveOutcomes)
{
    StartCore(false);
    ASSERT_TRUE(CoreBase_SetRecvTimeOut(1000));
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    BYTE buf[64] = {0};
    DWORD got = 0;

    // bOnce 1: the first piece is enough.
    asynctest::WriteAll(c, "abc");
    EXPECT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &got, 5000, 1));
    EXPECT_EQ(3u, got);
    EXPECT_EQ(0u, CoreBase_GetLastError());

    // bOnce 0: two pieces fill the buffer exactly.
    std::thread t([&, c = c] {
        asynctest::WriteAll(c, "0123");
        std::this_thread::sleep_for(50ms);
        asynctest::WriteAll(c, "4567");
    });
    EXPECT_TRUE(Link_RecvData(pLink, buf, 8, &got, 5000, 0));
    t.join();
    EXPECT_EQ(8u, got);
    EXPECT_EQ(0, std::memcmp(buf, "01234567", 8));

    // Nothing arrives: time-out 0 and link time-out 0 wait the core's 1000 ms.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &got, 0, 1));
    EXPECT_GE(ElapsedMs(t0), 900);
    EXPECT_EQ(10u, CoreBase_GetLastError());
    EXPECT_EQ(0u, got);

    // bOnce 0 with less than asked: time-out with what arrived, not twice the time.
    asynctest::WriteAll(c, "xy");
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &got, 700, 0));
    EXPECT_LT(ElapsedMs(t0), 1300);
    EXPECT_EQ(10u, CoreBase_GetLastError());
    EXPECT_EQ(2u, got);

    // The peer closes gracefully: 73 on the synchronous path.
    ::shutdown(c, SHUT_WR);
    EXPECT_FALSE(Link_RecvData(pLink, buf, sizeof(buf), &got, 5000, 1));
    EXPECT_EQ(73u, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
    ::close(c);
}

// A session link (kind 2, close wait) gives a silent peer the whole wait, a forced close
// none, and a peer that closes or sends ends the wait at once.
TEST_F(LinkTcp, SessionCloseWait)
{
    StartCore(false);
    struct Case {
        const char* name;
        bool force;
        int peerAction;  // 0 silent, 1 FIN after 200 ms, 2 data after 200 ms
        int64_t minMs, maxMs;
    } cases[] = {
        {"silent", false, 0, 1400, 4000},
        {"forced", true, 0, 0, 500},
        {"fin", false, 1, 150, 1000},
        {"data", false, 2, 150, 1000},
    };
    for (const Case& k : cases) {
        auto [s, c] = asynctest::TcpPair();
        LINK_COND cond = AcceptedCond(s);
        cond.struProtocol.byLinkKind = LINK_KIND_SESSION;
        cond.struProtocol.dwCloseWait = 1500;
        CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
        ASSERT_NE(nullptr, pLink);
        if (k.force) pLink->SetLinkForceClose();
        std::thread peer([&, action = k.peerAction, c = c] {
            if (action == 0) return;
            std::this_thread::sleep_for(200ms);
            if (action == 1) ::shutdown(c, SHUT_WR);
            if (action == 2) asynctest::WriteAll(c, "z");
        });
        const auto t0 = std::chrono::steady_clock::now();
        Link_CloseLinkSocket(pLink);
        const int64_t ms = ElapsedMs(t0);
        peer.join();
        EXPECT_GE(ms, k.minMs) << k.name;
        EXPECT_LE(ms, k.maxMs) << k.name;
        EXPECT_EQ(QMT_INVALID_SOCKET, Link_GetSockByLink(pLink)) << k.name;
        Link_DestroyLink(pLink);
        ::close(c);
    }
}

// Closing from another thread ends a synchronous receive that waits on the link.
TEST_F(LinkTcp, CloseWakesBlockedReceive)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    std::atomic<bool> done{false};
    BOOL bRet = TRUE;
    std::thread r([&] {
        BYTE buf[16];
        DWORD got = 0;
        bRet = Link_RecvData(pLink, buf, sizeof(buf), &got, 20000, 1);
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    Link_CloseLinkSocket(pLink);
    EXPECT_TRUE(asynctest::WaitUntil([&] { return done.load(); }, 5s));
    EXPECT_LT(ElapsedMs(t0), 5000);
    r.join();
    EXPECT_FALSE(bRet);
    Link_DestroyLink(pLink);
    ::close(c);
}

TEST_F(LinkTcp, SocketBufferMultipliers)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    uint32_t snd0 = 0, rcv0 = 0, snd1 = 0, rcv1 = 0;
    // Start from a small send buffer so that four times it stays below the system cap.
    ASSERT_EQ(0, QMT_SetBuffSize(s, 16384, 0));
    ASSERT_EQ(0, QMT_GetBuffSize(s, &snd0, &rcv0));
    EXPECT_TRUE(pLink->SetBuffSize(4, 0));
    ASSERT_EQ(0, QMT_GetBuffSize(s, &snd1, &rcv1));
    EXPECT_EQ(snd0 * 4, snd1);
    EXPECT_EQ(rcv0, rcv1);
    // A value of 1024 or more is a size in bytes.
    EXPECT_TRUE(pLink->SetBuffSize(0, 65536));
    ASSERT_EQ(0, QMT_GetBuffSize(s, &snd1, &rcv1));
    EXPECT_EQ(2u * 65536u, rcv1);  // the system reports twice the size asked
    Link_CloseLinkSocket(pLink);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(pLink->SetBuffSize(2, 2));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
    ::close(c);
}

// 64 x 16 KiB to a slow reader arrive whole and in order, synchronously and under
// asynchronous IO; the asynchronous send owns a copy, so the caller's buffer may be
// overwritten and freed at once.
class LinkTcpBulk : public CoreFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkTcpBulk, SixtyFourPiecesToSlowReader)
{
    const bool bAsync = GetParam();
    StartCore(bAsync);
    auto [s, c] = asynctest::TcpPair();
    // A small send buffer and a reader that sleeps: the writer has to wait for room.
    int small = 16384;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    LINK_COND cond = AcceptedCond(s);
    cond.dwSendTimeout = 20000;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    asynctest::Recorder rec;
    if (bAsync) {
        ASSERT_TRUE(pLink->StartRecv(asynctest::Recorder::Callback, &rec, 0));
        ASSERT_TRUE(pLink->ResumeRecvThread());
    }

    constexpr size_t kPiece = 16384, kCount = 64;
    std::string expected;
    std::string reader;
    std::thread t([&, c = c] { reader = ReadN(c, kPiece * kCount, 2000); });
    for (size_t i = 0; i < kCount; ++i) {
        auto buf = std::make_unique<std::string>(Pattern(kPiece, (unsigned)i));
        expected += *buf;
        EXPECT_EQ((int32_t)kPiece, pLink->SendData(reinterpret_cast<const BYTE*>(buf->data()), (DWORD)kPiece, 0)) << i;
        std::memset(buf->data(), 0xEE, kPiece);  // the caller takes its buffer back
        buf.reset();
    }
    t.join();
    EXPECT_EQ(expected.size(), reader.size());
    EXPECT_TRUE(expected == reader);
    if (bAsync) {
        EXPECT_TRUE(asynctest::WaitUntil([] { return CLinkBase::GetPendingOwnedSends() == 0; }));
    }
    Link_DestroyLink(pLink);
    EXPECT_EQ(0u, CLinkBase::GetPendingOwnedSends());
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinkTcpBulk, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Sync"; });

// Copies of sends still pending when the link closes are freed by their completions.
TEST_F(LinkTcp, OwnedSendsPendingAtCloseAreFreed)
{
    StartCore(true);
    auto [s, c] = asynctest::TcpPair();
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    asynctest::Recorder rec;
    ASSERT_TRUE(pLink->StartRecv(asynctest::Recorder::Callback, &rec, 0));
    const std::string big(1 << 20, 'q');
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((int32_t)big.size(),
                  pLink->SendData(reinterpret_cast<const BYTE*>(big.data()), (DWORD)big.size(), 0));
    EXPECT_GT(CLinkBase::GetPendingOwnedSends(), 0u);  // nobody reads: the sends wait
    Link_CloseLinkSocket(pLink);
    EXPECT_TRUE(asynctest::WaitUntil([] { return CLinkBase::GetPendingOwnedSends() == 0; }));
    // A send after the close is refused, not reported as done.
    EXPECT_EQ(-1, pLink->SendData(reinterpret_cast<const BYTE*>(big.data()), 16, 0));
    Link_DestroyLink(pLink);
    ::close(c);
}

// A session link that receives through asynchronous IO and sends synchronously. Its close
// wait takes the socket back from asynchronous IO first: the peer's bytes or FIN during the
// wait end the wait and are not delivered to the receive callback of a link being closed.
class LinkTcpAsyncClose : public CoreFixture, public ::testing::WithParamInterface<int> {};

TEST_P(LinkTcpAsyncClose, CloseWaitSeesPeer)
{
    const int action = GetParam();  // 1 FIN, 2 data
    StartCore(true);
    auto [s, c] = asynctest::TcpPair();
    LINK_COND cond = AcceptedCond(s);
    cond.struProtocol.byLinkKind = LINK_KIND_SESSION;
    cond.struProtocol.bySyncSend = 1;
    cond.struProtocol.dwCloseWait = 3000;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    asynctest::Recorder rec;
    ASSERT_TRUE(pLink->StartRecv(asynctest::Recorder::Callback, &rec, 0));
    ASSERT_TRUE(pLink->ResumeRecvThread());

    // Synchronous send while bound: all bytes written before the call returns.
    const std::string msg = Pattern(200000, 3);
    std::string got;
    std::thread rd([&, c = c] { got = ReadN(c, msg.size()); });
    EXPECT_EQ((int32_t)msg.size(),
              pLink->SendData(reinterpret_cast<const BYTE*>(msg.data()), (DWORD)msg.size(), 10000));
    EXPECT_EQ(0u, CLinkBase::GetPendingOwnedSends());
    rd.join();
    EXPECT_TRUE(got == msg);

    std::thread peer([c = c, action] {
        std::this_thread::sleep_for(300ms);
        if (action == 1) ::shutdown(c, SHUT_WR);
        if (action == 2) asynctest::WriteAll(c, "bye");
    });
    const auto t0 = std::chrono::steady_clock::now();
    Link_CloseLinkSocket(pLink);
    const int64_t ms = ElapsedMs(t0);
    peer.join();
    EXPECT_LT(ms, 2000);
    EXPECT_GE(ms, 250);
    // The link was closing: its owner hears of nothing more.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0u, rec.Snapshot().size());
    EXPECT_FALSE(FdIsOpen(s));
    Link_DestroyLink(pLink);
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(PeerActs, LinkTcpAsyncClose, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "Fin" : "Data"; });

TEST_F(LinkTcp, ResetConnectReconnects)
{
    StartCore(false);
    PyEcho echo("tcp");
    ASSERT_NE(0, echo.Port());
    LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", echo.Port());
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    WORD w1 = 0;
    Link_GetLinkParam(pLink, LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &w1, sizeof(w1));
    ASSERT_TRUE(Link_ResetLink(pLink));
    const std::string msg = "again";
    EXPECT_EQ(5, Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), 5, 0));
    EXPECT_EQ(msg, LinkRecvN(pLink, 5));
    Link_DestroyLink(pLink);
}

TEST_F(LinkTcp, RestSocketByNoCloseLeavesSocketToOwner)
{
    StartCore(true);
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    asynctest::Recorder rec;
    ASSERT_TRUE(pLink->StartRecv(asynctest::Recorder::Callback, &rec, 0));
    ASSERT_TRUE(pLink->ResumeRecvThread());
    pLink->RestSocketByNoClose();
    Link_DestroyLink(pLink);
    EXPECT_TRUE(FdIsOpen(s));
    // The socket still works for its owner.
    asynctest::WriteAll(s, "mine");
    EXPECT_EQ("mine", ReadN(c, 4));
    ::close(s);
    ::close(c);
}

// Command mode: the connect, sends and receives are only posted; the link learns nothing
// of their completion, so the receive buffer lives until the link is closed.
TEST_F(LinkTcp, CommandModePostsEverything)
{
    StartCore(true);
    PyEcho echo("tcp");
    ASSERT_NE(0, echo.Port());
    LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", echo.Port());
    cond.struProtocol.byCmdMode = 1;
    cond.struProtocol.dwUserID = 9;
    CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    EXPECT_TRUE(pLink->IsBindSocket());
    WORD wPort = 0;
    Link_GetLinkParam(pLink, LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, &wPort, sizeof(wPort));
    EXPECT_NE(0, wPort);

    const QMT_SOCKET sock = Link_GetSockByLink(pLink);
    ASSERT_TRUE(asynctest::WaitUntil([&] {
        QMT_ADDR_T peer;
        return QMT_GetAddrBySockFd(sock, nullptr, &peer) == 0;
    }));
    std::string buf(64, '\0');
    DWORD got = 99;
    ASSERT_TRUE(Link_RecvData(pLink, reinterpret_cast<BYTE*>(buf.data()), 4, &got, 0, 1));
    EXPECT_EQ(0u, got);  // not reported in command mode
    const std::string msg = "cmd!";
    EXPECT_EQ(4, pLink->SendData(reinterpret_cast<const BYTE*>(msg.data()), 4, 0));
    EXPECT_TRUE(asynctest::WaitUntil([&] { return std::memcmp(buf.data(), "cmd!", 4) == 0; }));
    Link_DestroyLink(pLink);
    EXPECT_TRUE(asynctest::WaitUntil([] { return CLinkBase::GetPendingOwnedSends() == 0; }));
}

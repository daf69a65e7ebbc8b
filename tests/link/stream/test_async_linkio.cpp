// CLinkAsyncIO over real sockets: receive statuses, stop, sends, command mode and the
// matching of completions to their link.
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../asyncio_test_helpers.h"
#include "dered_test_support.h"

// The handle lock is taken inside the test macros' branches, which the lock
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace Kavrin;
using namespace asynctest;

namespace {

class LinkAsyncIOTest : public ManagerFixture {
protected:
    uint64_t UserData(CLinkAsyncIO& link, DWORD dwOp, QMT_SOCKET sock)
    {
        const int32_t h = link.GetAsyncHandle();
        return LinkAsyncUserData::Make(h, m_pMgr->GetAsyncInfo(h)->wGeneration, dwOp, sock);
    }
};

TEST_F(LinkAsyncIOTest, DataArrivesOnAWorkerAndNextReceiveFollows)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 4096));
    EXPECT_TRUE(link.IsBindAsync());
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, "hello");
    ASSERT_TRUE(rec.WaitEvents(1));
    WriteAll(peer, "world");
    ASSERT_TRUE(rec.WaitBytes(10));
    auto ev = rec.Snapshot();
    EXPECT_EQ("helloworld", rec.strAll);
    for (auto& e : ev) {
        EXPECT_EQ((DWORD)NET_KPL_NOERROR, e.dwStatus);
        EXPECT_NE(std::this_thread::get_id(), e.tid);
    }
    EXPECT_TRUE(link.Stop());
    EXPECT_FALSE(link.IsBindAsync());
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, ImmediatelyCompletingSendCallsBackOnceOnAWorker)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    const int32_t h = link.GetAsyncHandle();
    static const BYTE data[] = "ping";
    // Holding the handle's lock as a running completion would: a completion run
    // inside SendData (this thread, recursive lock) would be counted off at once.
    ASSERT_TRUE(m_pMgr->LockHandle(h));
    ASSERT_TRUE(link.SendData(data, 4));
    EXPECT_EQ(1, link.GetUnCompCount());
    m_pMgr->UnlockHandle(h);
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_EQ("ping", ReadExactly(peer, 4));
    // Once the next completion went through, the send's was not run twice.
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, "x");
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 1; }));
    EXPECT_TRUE(link.Stop());
    EXPECT_EQ(1u, rec.Snapshot().size());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, LargeSendGoesOutInPiecesInOrder)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    std::string data(100000 + 123, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    std::string got;
    std::thread reader([&, p = peer] { got = ReadExactly(p, data.size()); });
    ASSERT_TRUE(link.SendData(reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size()));
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_TRUE(link.Stop());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, PeerCloseReportsStatus9Once)
{
    auto [ours, peer] = TcpPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, "last");
    ::close(peer);  // FIN
    ASSERT_TRUE(rec.WaitEnd());
    EXPECT_TRUE(link.Stop());  // every completion has been handled once this returns
    auto ev = rec.Snapshot();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ("last", rec.strAll);
    EXPECT_EQ((DWORD)NET_KPL_NETWORK_RECV_ERROR, ev.back().dwStatus);
    for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ((DWORD)NET_KPL_NOERROR, ev[i].dwStatus);
}

// A python3 peer connects to our listener and ends the connection either with data
// and a FIN, or with a reset alone. The reset sends nothing first: a reset that comes
// while the next receive is still being posted fails that post instead (reported as
// the end of receiving), so only a receive already waiting shows the reset itself.
void RunPythonPeer(uint16_t port, bool bReset)
{
    const std::string script =
        "import socket,struct,sys,time\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(port) + "))\n" + std::string(bReset ? "" : "s.sendall(b'from-python')\n") +
        "s.recv(1)\n"  // wait for our go
        + std::string(bReset ? "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n" : "") +
        "s.close()\n";
    const std::string path = dtest::TempDir(bReset ? "pyrst" : "pyfin") + "/peer.py";
    std::ofstream(path) << script;
    EXPECT_EQ(0, dtest::RunCommand(dtest::Python3() + " " + path));
}

class PythonPeerTest : public LinkAsyncIOTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PythonPeerTest, PeerEndingTheConnectionIsReportedExactlyOnce)
{
    const bool bReset = GetParam();
    uint16_t port = 0;
    const int l = TcpListener(&port);
    std::thread py([&] { RunPythonPeer(port, bReset); });
    const int ours = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(ours, 0);
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    if (!bReset) {
        ASSERT_TRUE(rec.WaitBytes(11));
    }
    static const BYTE go[] = "g";
    ASSERT_TRUE(link.SendData(go, 1));
    py.join();
    ASSERT_TRUE(rec.WaitEnd());
    EXPECT_TRUE(link.Stop());
    auto ev = rec.Snapshot();
    ASSERT_GE(ev.size(), bReset ? 1u : 2u);
    EXPECT_EQ(bReset ? "" : "from-python", rec.strAll);
    EXPECT_EQ(bReset ? (DWORD)NET_KPL_SOCKETCLOSE_ERROR : (DWORD)NET_KPL_NETWORK_RECV_ERROR, ev.back().dwStatus);
    int nEnds = 0;
    for (auto& e : ev) nEnds += (e.dwStatus != NET_KPL_NOERROR);
    EXPECT_EQ(1, nEnds);
    ::close(l);
}

INSTANTIATE_TEST_SUITE_P(FinAndReset, PythonPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Reset" : "Fin"; });

TEST_F(LinkAsyncIOTest, StopWithPendingReceiveIsPromptAndSilent)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    EXPECT_EQ(1, link.GetUnCompCount());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(link.Stop());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::milliseconds(2000));  // not the 5.5 s give-up
    EXPECT_EQ(0, link.GetUnCompCount());
    EXPECT_EQ(0u, rec.Snapshot().size());  // the owner stopped it: nobody to tell
    EXPECT_FALSE(link.IsSocketValid());
    // Our side was closed: the peer sees the end.
    char c;
    EXPECT_EQ(0, ::recv(peer, &c, 1, 0));
    ::close(peer);
}

// A socket closed underneath the link (not through Stop) ends receiving with exactly
// one callback, whether or not a receive had completed before.
class UnderneathCloseTest : public LinkAsyncIOTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnderneathCloseTest, ExactlyOneCallback)
{
    const bool bReceivedBefore = GetParam();
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    size_t nBefore = 0;
    if (bReceivedBefore) {
        WriteAll(peer, "d");
        ASSERT_TRUE(rec.WaitEvents(1));
        // Past the handle's lock the completion is done and the next receive posted.
        ASSERT_TRUE(m_pMgr->LockHandle(link.GetAsyncHandle()));
        m_pMgr->UnlockHandle(link.GetAsyncHandle());
        nBefore = 1;
    }
    QMT_CloseSocket(ours, 0);
    ASSERT_TRUE(rec.WaitEvents(nBefore + 1));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    auto ev = rec.Snapshot();
    ASSERT_EQ(nBefore + 1, ev.size());
    EXPECT_EQ(bReceivedBefore ? (DWORD)NET_KPL_SOCKETCLOSE_ERROR : (DWORD)NET_KPL_NETWORK_RECV_ERROR,
              ev.back().dwStatus);
    link.ResetSocket();  // the number is no longer ours to close
    EXPECT_TRUE(link.Stop());
    EXPECT_EQ(nBefore + 1, rec.Snapshot().size());
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterFirstReceive, UnderneathCloseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterData" : "FirstReceive"; });

TEST_F(LinkAsyncIOTest, CallbackReturningZeroStopsUntilResumed)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    rec.dwResult = 0;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, "a");
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));  // nothing posted
    WriteAll(peer, "b");
    // No receive is pending, so "b" waits in the socket until the link resumes.
    pollfd p{(int)ours, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    EXPECT_EQ(1u, rec.Snapshot().size());
    rec.dwResult = 1;
    ASSERT_TRUE(link.ResumeRecvThread());
    ASSERT_TRUE(rec.WaitEvents(2));
    EXPECT_EQ("ab", rec.strAll);
    EXPECT_TRUE(link.Stop());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, FirstAbortedReceiveIsPostedAgainOnceSecondIsReported)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    // An aborted first receive, as when the thread that posted it ended.
    CLinkAsyncIO::AsyncIOCallBack(QMT_ERR_OPERATION_ABORTED, 0, UserData(link, LINK_ASYNC_OP_RECV, ours));
    EXPECT_EQ(0u, rec.Snapshot().size());
    // The receive it posted again is live.
    WriteAll(peer, "x");
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_EQ("x", rec.Snapshot()[0].strData);
    CLinkAsyncIO::AsyncIOCallBack(QMT_ERR_OPERATION_ABORTED, 0, UserData(link, LINK_ASYNC_OP_RECV, ours));
    ASSERT_TRUE(rec.WaitEvents(2));
    EXPECT_EQ((DWORD)NET_KPL_SOCKETCLOSE_ERROR, rec.Snapshot()[1].dwStatus);
    EXPECT_TRUE(link.Stop());
    EXPECT_EQ(2u, rec.Snapshot().size());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, CompletionForAReleasedAndReusedHandleIsDropped)
{
    auto [a, peerA] = UnixPair();
    Recorder recA;
    CLinkAsyncIO linkA;
    ASSERT_TRUE(linkA.Start(a, Recorder::Callback, &recA, 0));
    const int32_t h = linkA.GetAsyncHandle();
    const uint64_t staleRecv = UserData(linkA, LINK_ASYNC_OP_RECV, a);
    ASSERT_TRUE(linkA.Stop());
    ::close(peerA);

    // Link B gets the same handle, and, as the system reuses numbers, very likely the
    // same socket number.
    auto [b, peerB] = UnixPair();
    Recorder recB;
    CLinkAsyncIO linkB;
    for (int i = 0; i < 127; ++i) m_pMgr->CreateHandle(&linkA);  // run the cursor round
    ASSERT_TRUE(linkB.Start(b, Recorder::Callback, &recB, 0));
    ASSERT_EQ(h, linkB.GetAsyncHandle());
    const int before = linkB.GetUnCompCount();
    CLinkAsyncIO::AsyncIOCallBack(0, 5, staleRecv);
    CLinkAsyncIO::AsyncIOCallBack(QMT_ERR_CONNRESET, 0, staleRecv);
    // Same handle and generation, another socket: dropped as well.
    CLinkAsyncIO::AsyncIOCallBack(0, 5, UserData(linkB, LINK_ASYNC_OP_RECV, b + 1));
    EXPECT_EQ(0u, recB.Snapshot().size());
    EXPECT_EQ(before, linkB.GetUnCompCount());
    // A value of its own is delivered.
    ASSERT_TRUE(linkB.ResumeRecvThread());
    WriteAll(peerB, "ok");
    ASSERT_TRUE(recB.WaitEvents(1));
    EXPECT_EQ("ok", recB.strAll);
    EXPECT_TRUE(linkB.Stop());
    for (int i = 0; i < 128; ++i) {
        if (i != h && m_pMgr->GetObjectByHandle(i) != nullptr) m_pMgr->DestroyHandle(i);
    }
    ::close(peerB);
}

TEST_F(LinkAsyncIOTest, UserValueCarriesEveryHandleAndIsNeverZero)
{
    struct Case {
        int32_t iHandle;
        WORD wGen;
        DWORD dwOp;
        QMT_SOCKET sock;
    };
    const Case cases[] = {
        {0, 0, LINK_ASYNC_OP_RECV, 0},
        {0, 0, LINK_ASYNC_OP_RECV, 65536},
        {65535, 1, LINK_ASYNC_OP_SEND, 17},
        {65536, 2, LINK_ASYNC_OP_CONNECT, 1 << 20},
        {ASYNC_HANDLE_TOTAL_NUM - 1, 0x7FFF, LINK_ASYNC_OP_RECV, 0xFFFF},
    };
    for (const auto& c : cases) {
        const uint64_t v = LinkAsyncUserData::Make(c.iHandle, c.wGen, c.dwOp, c.sock);
        EXPECT_NE(0u, v);
        EXPECT_EQ(c.iHandle, LinkAsyncUserData::Handle(v));
        EXPECT_EQ(c.wGen, LinkAsyncUserData::Generation(v));
        EXPECT_EQ(c.dwOp, LinkAsyncUserData::Op(v));
        EXPECT_EQ((WORD)(c.sock & 0xFFFF), LinkAsyncUserData::Socket(v));
    }
}

TEST_F(LinkAsyncIOTest, HandlesAbove65535Work)
{
    // Take the handles below 65536 (and a few more) with stand-ins.
    auto* stand = reinterpret_cast<CLinkAsyncIO*>(static_cast<uintptr_t>(0x4000));
    for (int i = 0; i < 65536 + 3; ++i) ASSERT_EQ(i, m_pMgr->CreateHandle(stand));
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    EXPECT_EQ(65539, link.GetAsyncHandle());
    ASSERT_TRUE(link.ResumeRecvThread());
    WriteAll(peer, "high");
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_EQ("high", rec.strAll);
    static const BYTE data[] = "back";
    ASSERT_TRUE(link.SendData(data, 4));
    EXPECT_EQ("back", ReadExactly(peer, 4));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 1; }));  // only the receive
    EXPECT_TRUE(link.Stop());
    EXPECT_EQ(0, link.GetUnCompCount());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, NoLinksCallbackRunsTwiceAtOnceUnderLoad)
{
    constexpr int kLinks = 24;
    constexpr int kMessages = 400;
    struct One {
        std::pair<int, int> fds;
        Recorder rec;
        CLinkAsyncIO link;
    };
    std::vector<std::unique_ptr<One>> links;
    for (int i = 0; i < kLinks; ++i) {
        auto o = std::make_unique<One>();
        o->fds = UnixPair();
        ASSERT_TRUE(o->link.Start(o->fds.first, Recorder::Callback, &o->rec, 64));
        ASSERT_TRUE(o->link.ResumeRecvThread());
        links.push_back(std::move(o));
    }
    static const BYTE echo[] = "e";
    std::vector<std::thread> threads;
    std::vector<size_t> echoed(kLinks, 0);
    for (int i = 0; i < kLinks; ++i) {
        threads.emplace_back([&, i] {
            One& o = *links[i];
            for (int m = 0; m < kMessages; ++m) {
                WriteAll(o.fds.second, "0123456789");
                o.link.SendData(echo, 1);  // send completions share the handle's lock
            }
        });
        threads.emplace_back([&, i] { echoed[i] = ReadExactly(links[i]->fds.second, kMessages).size(); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kLinks; ++i) {
        One& o = *links[i];
        ASSERT_TRUE(o.rec.WaitBytes(10u * kMessages)) << o.rec.strAll.size();
        EXPECT_EQ(1, o.rec.nMaxInside.load());
        EXPECT_EQ(10u * kMessages, o.rec.strAll.size());
        EXPECT_EQ((size_t)kMessages, echoed[i]);
        EXPECT_TRUE(o.link.Stop());
        ::close(o.fds.second);
    }
}

TEST_F(LinkAsyncIOTest, StopAfterResetSocketClosesNothingAndReleasesTheHandle)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    ASSERT_TRUE(link.ResumeRecvThread());
    link.ResetSocket();
    EXPECT_FALSE(link.IsSocketValid());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(link.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
    EXPECT_EQ(0u, rec.Snapshot().size());
    // The socket is still open, and out of the queue: it can be bound again.
    WriteAll(ours, "still");
    EXPECT_EQ("still", ReadExactly(peer, 5));
    Recorder rec2;
    CLinkAsyncIO again;
    ASSERT_TRUE(again.Start(ours, Recorder::Callback, &rec2, 0));
    EXPECT_TRUE(again.Stop());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, StartRefusals)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    CLinkAsyncIO link;
    EXPECT_FALSE(link.Start(ours, nullptr, &rec, 0));
    EXPECT_FALSE(link.Start(ours, Recorder::Callback, nullptr, 0));
    EXPECT_FALSE(link.ResumeRecvThread());  // not bound
    EXPECT_FALSE(link.Stop());
    ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
    EXPECT_FALSE(link.Start(ours, Recorder::Callback, &rec, 0));  // already bound
    static const BYTE data[] = "x";
    EXPECT_FALSE(link.SendData(nullptr, 1));
    EXPECT_FALSE(link.SendData(data, 0));
    EXPECT_EQ(1u, m_pMgr->GetCurrentCount());
    EXPECT_TRUE(link.Stop());
    // A socket that cannot be bound: the handle is given back.
    CLinkAsyncIO bad;
    EXPECT_FALSE(bad.Start(123456, Recorder::Callback, &rec, 0));
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
    EXPECT_EQ(-1, bad.GetAsyncHandle());
    ::close(peer);
}

TEST_F(LinkAsyncIOTest, CommandModeReceivesSendsAndConnects)
{
    auto [ours, peer] = UnixPair();
    CLinkAsyncIO link;
    ASSERT_TRUE(link.StartCmd(ours, 1));
    EXPECT_FALSE(link.ResumeRecvThread());  // no stream buffer in command mode
    BYTE buf[16] = {0};
    ASSERT_TRUE(link.RecvCmdDataSync(buf, sizeof(buf)));
    EXPECT_EQ(1, link.GetUnCompCount());
    WriteAll(peer, "cmd");
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_EQ(0, std::memcmp(buf, "cmd", 3));
    static const BYTE out[] = "reply";
    ASSERT_TRUE(link.SendCmdDataSync(out, 5));
    EXPECT_EQ("reply", ReadExactly(peer, 5));
    EXPECT_TRUE(WaitUntil([&] { return link.GetUnCompCount() == 0; }));
    EXPECT_TRUE(link.Stop());
    ::close(peer);

    // A connect posted on an unconnected socket.
    uint16_t port = 0;
    const int l = TcpListener(&port);
    const QMT_SOCKET s = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    ASSERT_NE(QMT_INVALID_SOCKET, s);
    CLinkAsyncIO conn;
    ASSERT_TRUE(conn.StartCmd(s, 1));
    QMT_ADDR_T addr;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", port, &addr));
    ASSERT_TRUE(conn.AsyncConnect(&addr, 7));
    const int acc = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(acc, 0);
    EXPECT_TRUE(WaitUntil([&] { return conn.GetUnCompCount() == 0; }));
    EXPECT_TRUE(conn.Stop());
    ::close(acc);
    ::close(l);
}

TEST_F(LinkAsyncIOTest, DestroyingABoundLinkLeavesNoDanglingHandle)
{
    auto [ours, peer] = UnixPair();
    Recorder rec;
    {
        CLinkAsyncIO link;
        ASSERT_TRUE(link.Start(ours, Recorder::Callback, &rec, 0));
        ASSERT_TRUE(link.ResumeRecvThread());
    }
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
    // The socket was left open and out of the queue: data for it reaches nobody.
    WriteAll(peer, "late");
    EXPECT_EQ("late", ReadExactly(ours, 4));
    EXPECT_EQ(0u, rec.Snapshot().size());
    ::close(ours);
    ::close(peer);
}

}  // namespace

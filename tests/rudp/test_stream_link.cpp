// QZ stream links on loopback against a python3 peer written from the wire table
// (qz_stream_peer.py) and against hand-built datagrams: the listening father's
// children, the raw path, DATA delivery, FIN, HEART, upper data both ways, the
// client's handshake and close, and the keep-alive on a fake clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <sstream>
#include <thread>

#include "rudp/QZClientStream.h"
#include "rudp/QZStreamPacket.h"
#include "rudp/QZUDPLink.h"
#include "rudp/QZUDPStream.h"
#include "qz_stream_test_util.h"

using namespace rudptest;
using namespace qztest;
using Kavrin::CQZUDPLink;
using Kavrin::CRWGuard;

namespace {

std::string PeerScript() { return std::string(DERED_TEST_SOURCE_DIR) + "/rudp/qz_stream_peer.py"; }

// Runs one scenario of the python peer; its exit status and its key=value output.
int RunPeer(const std::string& args, std::map<std::string, std::string>* pOut = nullptr)
{
    std::string text;
    const int rc = dtest::RunCommand(dtest::Python3() + " " + PeerScript() + " " + args, &text);
    if (pOut != nullptr) {
        std::istringstream in(text);
        std::string word;
        // Words without an equals sign are skipped, and a word is split at its first one, so
        // last=8,9 is stored as key last with value 8,9. Values cannot hold spaces, because the
        // text is read word by word.
        while (in >> word) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) (*pOut)[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return rc;
}

// Keeps one listening father and what its callback received. Tests that open their own listener
// declare a local r, port or h that hides the member; the member h then stays -1 and TearDown
// closes nothing.
class StreamLink : public RudpCoreTest {
protected:
    int32_t Listen(Received* pRecv, uint16_t* pPort) { return StreamListener(pRecv, pPort); }
    // The test's listening father; closed before the test's records go.
    bool StartListener()
    {
        h = StreamListener(&r, &port);
        return h >= 0;
    }
    void TearDown() override
    {
        if (h >= 0) COM_QZUDP_Close(h);
        h = -1;
        RudpCoreTest::TearDown();
    }
    Received r;  // what the listener's callback got
    uint16_t port = 0;
    int32_t h = -1;  // the listening father
    DWORD Children(int32_t h)
    {
        // 999 cannot be a real count, as the table holds 128, so a link that is gone is not
        // mistaken for one without children.
        return WithLink(h, [](CQZUDPLink* p) { return p != nullptr ? p->GetChildCount() : 999u; });
    }
    int32_t FirstChild(int32_t h)
    {
        return WithLink(h, [](CQZUDPLink* p) {
            // Free slots hold a negative handle and may lie before used ones, so the search goes
            // on through the table. With several children the one in the lowest slot is returned;
            // -1 means no child or no link.
            for (DWORD i = 0; p != nullptr && i < QZLINK_MAX_CHILDREN; i++)
                if (p->GetChildAt(i) >= 0) return p->GetChildAt(i);
            return -1;
        });
    }
};

TEST_F(StreamLink, RepeatedConnectWithTheSameCodeGetsTheSameAnswerAndOneChild)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    EXPECT_EQ(0, RunPeer("same-code " + std::to_string(port), &out));
    EXPECT_EQ(out["first"], out["second"]);
    EXPECT_EQ(1u, Children(h));
}

TEST_F(StreamLink, ConnectWithANewCodeReportsTheOldChildStoppedAndReplacesIt)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    ASSERT_EQ(0, RunPeer("new-code " + std::to_string(port), &out));
    const int32_t first = std::stoi(out["first"]);
    EXPECT_NE(out["first"], out["second"]);
    ASSERT_TRUE(r.WaitFor([&](Received& x) { return !x.stops.empty(); }));
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_EQ(std::vector<int32_t>{first}, r.stops);
    }
    EXPECT_EQ(1u, Children(h));
    EXPECT_EQ(std::stoi(out["second"]), FirstChild(h));
}

TEST_F(StreamLink, TheTableHoldsHundredTwentyEightChildrenAndOneIPAtMostSixtyFour)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    // Two addresses at 64 children each fill the 128 slots, so a single IP can use up only half of
    // the table.
    EXPECT_EQ(0, RunPeer("fill " + std::to_string(port), &out))
        << out["a"] << " " << out["a65"] << " " << out["b"] << " " << out["c"];
    EXPECT_EQ(128u, Children(h));
    EXPECT_TRUE(m_sink.Wait("m_aLinkHandle is Full", 5000));
}

TEST_F(StreamLink, TheConnectWindowSizesTheChildsNodePool)
{
    // The pool does not grow by a fixed amount: window 25 gives 75 nodes, 50 more, and window 300
    // gives 400, 100 more. A window of 0 still gets 50, and the largest 32-bit value ends at 900
    // without overflowing.
    const struct {
        uint32_t window;
        DWORD nodes;
    } cases[] = {{0, 50}, {25, 75}, {300, 400}, {0xFFFFFFFFu, 900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        Received r;
        uint16_t port = 0;
        const int32_t h = Listen(&r, &port);
        Closer closer{h};
        ASSERT_GE(h, 0);
        ASSERT_EQ(0, RunPeer("window " + std::to_string(port) + " " + std::to_string(c.window)));
        const int32_t child = FirstChild(h);
        ASSERT_GE(child, 0);
        EXPECT_EQ(c.nodes, WithLink(child, [](CQZUDPLink* p) { return p->GetStream()->GetNodeCount(); }));
    }
}

TEST_F(StreamLink, DatagramsOutsideTheProtocolReachTheUserRaw)
{
    ASSERT_TRUE(StartListener());
    ASSERT_EQ(0, RunPeer("raw " + std::to_string(port)));
    ASSERT_TRUE(r.WaitFor([](Received& x) { return x.raw.size() == 2; }));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(Bytes({0x80, 'r', 'a', 'w', '-', 'b', 'y', 't', 'e', 's'}), r.raw[0]);
    EXPECT_EQ(Bytes({0x01, 0x02}), r.raw[1]);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(StreamLink, DataIsDeliveredInOrderOnceAndMalformedDataIsDropped)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    EXPECT_EQ(0, RunPeer("data " + std::to_string(port) + " 6", &out)) << out["gap"];
    // Waits for at least nine, then requires exactly nine, so an extra delivery fails the test as
    // well.
    ASSERT_TRUE(r.WaitFor([](Received& x) { return x.data.size() >= 9; }));
    std::lock_guard<std::mutex> g(r.mu);
    ASSERT_EQ(9u, r.data.size());
    const int32_t child = std::stoi(out["child"]);
    for (size_t i = 0; i < r.data.size(); i++) {
        const std::string want = "payload-" + std::to_string(i);
        EXPECT_EQ(Bytes(want.begin(), want.end()), r.data[i].second) << i;
        // The callback names the child and not the listener, and its type is 0 for the first
        // delivery and 1 for the later ones.
        EXPECT_EQ(child, r.data[i].first);
        EXPECT_EQ(i == 0 ? 0u : 1u, r.types[i]);
    }
    // After the fill the ACK names the highest received and the next needed.
    EXPECT_EQ("8,9", out["last"]);
}

TEST_F(StreamLink, FinWithAWrongCodeIsIgnoredAValidOneIsAnsweredAndReportsStopOnce)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    EXPECT_EQ(0, RunPeer("fin " + std::to_string(port), &out)) << out["wrong"] << out["right"] << out["again"];
    ASSERT_TRUE(r.WaitFor([](Received& x) { return !x.stops.empty(); }));
    // The wait ends at the first stop. The pause gives a second one, from the repeated FIN, time
    // to show before the list is compared.
    QMT_Sleep(100);
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(std::vector<int32_t>{std::stoi(out["child"])}, r.stops);
    EXPECT_TRUE(m_sink.Wait("CQZUDPLink::DoFin, dwRecognizeCode[", 5000));
}

TEST_F(StreamLink, HeartIsAnsweredOnlyToTheChildsPeer)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    EXPECT_EQ(0, RunPeer("heart " + std::to_string(port), &out)) << out["heart_ret"] << out["stranger"];
}

TEST_F(StreamLink, UpperDataFromAChildUpToFifteenHundredBytes)
{
    ASSERT_TRUE(StartListener());
    std::map<std::string, std::string> out;
    int rc = -1;
    // The peer has to be alive while this thread sends to its child, so it runs beside the test;
    // rc and out may be read only after the join.
    std::thread peer([&] { rc = RunPeer("upper-client " + std::to_string(port), &out); });
    if (!dtest::WaitFor([&] { return FirstChild(h) >= 0; }, 10000)) {
        // Joined before FAIL, which returns: destroying a thread that is still joinable ends the
        // process.
        peer.join();
        FAIL() << "no child";
    }
    const int32_t child = FirstChild(h);
    const Bytes big(1501, 'u');
    EXPECT_EQ(-1, COM_QZUDP_SendTo(child, big.data(), 1501, nullptr, 0));
    EXPECT_EQ(1500, COM_QZUDP_SendTo(child, big.data(), 1500, nullptr, 0));
    peer.join();
    EXPECT_EQ(0, rc);
    // The 1500 bytes of payload travel with 10 more bytes of the protocol's own.
    EXPECT_EQ("1510", out["upper"]);
}

// The python peer playing a server on a free port, run beside the test; joined at
// the end of its scope.
struct PeerServer {
    // The thread starts in the body, when port, rc and out are already initialised. what is copied
    // into the lambda because the caller's string may be gone before the peer runs.
    explicit PeerServer(const std::string& what) : port(dtest::FreePort(true))
    {
        thread = std::thread([this, what] { rc = RunPeer("server " + std::to_string(port) + " " + what, &out); });
    }
    ~PeerServer() { Join(); }
    // Tests call this before they read rc and out, which the thread writes. The destructor calls
    // it again, so a second call has to do nothing.
    void Join()
    {
        if (thread.joinable()) thread.join();
    }
    uint16_t port;
    int rc = -1;
    std::map<std::string, std::string> out;
    std::thread thread;
};

// Our client against the python peer playing a server.
class StreamClient : public StreamLink {
protected:
    int32_t MakeClient()
    {
        QZUDP_CREATE_COND c = Cond(ENUM_QZUDP_MODE_CLIENT, ENUM_QZUDP_TYPE_STREAM);
        return Interim_QZUDP_Create(&c);
    }
    // CONNECT goes out every 300 ms: one call covers the peer's start.
    int32_t ConnectTo(const PeerServer& peer)
    {
        const int32_t h = MakeClient();
        QZUDP_ADDR a = Loopback(peer.port);
        // A failed connect closes the link here, so the caller gets either a connected handle or
        // -1 and nothing to clean up.
        if (h >= 0 && !COM_QZUDP_Connect(h, &a, 10000)) {
            COM_QZUDP_Close(h);
            return -1;
        }
        return h;
    }
};

TEST_F(StreamClient, UpperDataWakesRecvFromAndOversizedOrForeignUpperIsDropped)
{
    PeerServer peer("upper");
    const int32_t h = ConnectTo(peer);
    Closer closer{h};
    ASSERT_GE(h, 0);
    const uint16_t port = peer.port;
    Bytes buf(2000);
    QZUDP_ADDR from{};
    // A long wait returns as soon as the datagram is there.
    EXPECT_EQ(1500, COM_QZUDP_RecvFrom(h, buf.data(), (DWORD)buf.size(), &from, 10000));
    EXPECT_EQ(Bytes(1500, 'u'), Bytes(buf.begin(), buf.begin() + 1500));
    EXPECT_EQ(port, from.wPort);
    // Too small a buffer: the payload is discarded.
    EXPECT_EQ(0, COM_QZUDP_RecvFrom(h, buf.data(), 10, nullptr, 10000));
    // 10 is the caller's buffer and 40 the waiting payload. The call returned 0, so a caller
    // cannot tell this from a wait that ran out.
    EXPECT_TRUE(m_sink.Wait("RecvFromUpperData, iBufCount[10] < m_dwUpperDataLength[40]", 5000));
    // Wrong code, 1501 and 2000 bytes: nothing is stored.
    EXPECT_EQ(0, COM_QZUDP_RecvFrom(h, buf.data(), (DWORD)buf.size(), nullptr, 1500));
    peer.Join();
    EXPECT_EQ(0, peer.rc);
    EXPECT_EQ("16", peer.out["connect_head"]);
    EXPECT_EQ(std::to_string(0x100000), peer.out["const"]);
    EXPECT_EQ("1", peer.out["code_nonzero"]);
    EXPECT_EQ("25", peer.out["window"]);
    EXPECT_EQ(std::to_string(h), peer.out["link"]);
}

TEST_F(StreamClient, CloseSendsFinUntilTheServerAnswers)
{
    PeerServer peer("fin");
    const int32_t h = ConnectTo(peer);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(COM_QZUDP_Close(h));
    peer.Join();
    EXPECT_EQ(0, peer.rc);
    // The peer answers the first FIN, so no second one follows.
    EXPECT_EQ("1", peer.out["fins"]);
}

TEST_F(StreamClient, ConnectWithoutAnswerSendsFiveConnectsAndFails)
{
    RawPeer server;
    const int32_t h = MakeClient();
    Closer closer{h};
    ASSERT_GE(h, 0);
    QZUDP_ADDR a = Loopback(server.Port());
    // With a wait of 0 the call fails before a CONNECT leaves, as the empty read below shows.
    EXPECT_FALSE(COM_QZUDP_Connect(h, &a, 0));
    EXPECT_TRUE(server.Recv(200).empty());
    EXPECT_FALSE(COM_QZUDP_Connect(h, &a, 1000));
    int connects = 0;
    // A CONNECT is 24 bytes long with type 5 at byte 2. The comparison adds 1 or 0, and the sends
    // are read from the socket buffer after Connect has returned.
    for (Bytes b = server.Recv(100); !b.empty(); b = server.Recv(100)) connects += b.size() == 24 && b[2] == 5;
    EXPECT_EQ(5, connects);
}

// ---- keep-alive on a fake clock ----

// Sets the fake clock and waits until the link's receive thread ran a keep-alive pass.
bool PassAt(int32_t h, DWORD dwNow)
{
    // The count is read before the clock moves, so a pass that follows at once is still seen as
    // new. The tests move the clock by at least 1001 ms each time.
    const DWORD before = WithLink(h, [](CQZUDPLink* p) { return p->GetKeepLivePasses(); });
    FakeNow().store(dwNow);
    return dtest::WaitFor([&] { return WithLink(h, [](CQZUDPLink* p) { return p->GetKeepLivePasses(); }) > before; },
                          10000);
}

// A client connected to a hand-played server.
struct PlayedServer {
    RawPeer sock;
    // HandshakeWith fills this and the next two from the client's CONNECT; they are needed to
    // answer the client and to check what it sends later.
    uint16_t clientPort = 0;
    uint32_t code = 0;
    uint16_t clientLink = 0;
};

bool HandshakeWith(PlayedServer* s, int32_t h)
{
    bool ok = false;
    // Connect blocks until it is answered, so it runs on a thread while this one plays the server.
    // ok is read only after the join.
    std::thread t([&] {
        QZUDP_ADDR a = Loopback(s->sock.Port());
        ok = COM_QZUDP_Connect(h, &a, 3000);
    });
    Bytes b = s->sock.Recv(3000, &s->clientPort);
    if (b.size() == 24) {
        s->clientLink = U16(b, 4);
        s->code = U32(b, 16);
        Bytes syn(20);
        // 300 is the server's link id, which the client has to put in its HEARTs. Echoing its own
        // link id and code marks the answer as belonging to this CONNECT.
        Kavrin::QZStreamPacket::BuildSynRet(syn.data(), 300, s->clientLink, s->code);
        s->sock.SendTo(s->clientPort, syn);
    }
    t.join();
    return ok;
}

TEST_F(StreamClient, ASilentServerGetsHeartsFromTwentySecondsAndIsGivenUpAfterForty)
{
    PlayedServer s;
    const int32_t h = MakeClient();
    Closer closer{h};
    ASSERT_GE(h, 0);
    ASSERT_TRUE(HandshakeWith(&s, h));
    // The fake clock starts at the real time and is set before it is installed, so ticks already
    // noted do not lie in its future.
    FakeNow().store(Kavrin::QZUdp_NowMs());
    Kavrin::QZUdp_SetClock(&FakeClock);
    ASSERT_TRUE(PassAt(h, FakeNow() + 1001));
    // The silence is measured from the tick this pass noted.
    const DWORD t0 = WithLink(h, [](CQZUDPLink* p) { return p->GetKeepLiveTick(); });
    ASSERT_NE(0u, t0);
    // At 19000 ms no HEART is due. 20001 is the next pass, 1001 ms later, and sends the first.
    ASSERT_TRUE(PassAt(h, t0 + 19000));
    EXPECT_TRUE(s.sock.Recv(50).empty());
    // Every pass from 20 s to 40 s sends one HEART.
    ASSERT_TRUE(PassAt(h, t0 + 20001));
    Bytes heart = s.sock.Recv(1000);
    ASSERT_EQ(12u, heart.size());
    EXPECT_EQ(0, heart[2]);
    EXPECT_EQ(300, U16(heart, 4));
    EXPECT_EQ(s.code, U32(heart, 8));
    ASSERT_TRUE(PassAt(h, t0 + 21002));
    EXPECT_EQ(12u, s.sock.Recv(1000).size());
    ASSERT_TRUE(PassAt(h, t0 + 40000));
    EXPECT_EQ(12u, s.sock.Recv(1000).size());
    EXPECT_FALSE(WithLink(h, [](CQZUDPLink* p) { return p->IsLinkDead(); }));
    // At 40000 the link still lived and sent a HEART; at 41001 the limit of 40 s is passed, so it
    // is marked dead and sends nothing more.
    ASSERT_TRUE(PassAt(h, t0 + 41001));
    EXPECT_TRUE(WithLink(h, [](CQZUDPLink* p) { return p->IsLinkDead(); }));
    EXPECT_TRUE(s.sock.Recv(50).empty());
}

TEST_F(StreamClient, SendToReportsZeroBytesWhenTheSendRingIsFull)
{
    PlayedServer s;
    const int32_t h = MakeClient();
    Closer closer{h};
    ASSERT_GE(h, 0);
    ASSERT_TRUE(HandshakeWith(&s, h));
    // The played server never acknowledges: the 2 MiB ring fills.
    const Bytes m(9982, 'f');
    int stored = 0;
    int32_t r = 0;
    while ((r = COM_QZUDP_SendTo(h, m.data(), (DWORD)m.size(), nullptr, 0)) == 9982) stored++;
    EXPECT_EQ(0, r);
    // 209 * 9982 is 2086238, and one more would reach 2096220, still below the 2097152 of the
    // ring, so the messages take up more room than their own bytes.
    EXPECT_EQ(209, stored);
}

TEST_F(StreamLink, AChildSilentForNinetySecondsIsReportedAndDestroyed)
{
    ASSERT_TRUE(StartListener());
    RawPeer client;
    ASSERT_EQ(20u, RawConnect(&client, port, 5, 0x1234).size());
    const int32_t child = FirstChild(h);
    ASSERT_GE(child, 0);
    FakeNow().store(Kavrin::QZUdp_NowMs());
    Kavrin::QZUdp_SetClock(&FakeClock);
    ASSERT_TRUE(PassAt(h, FakeNow() + 1001));
    const DWORD t0 = WithLink(child, [](CQZUDPLink* p) { return p->GetKeepLiveTick(); });
    ASSERT_NE(0u, t0);
    // 90000 ms is still within the limit and 91001 is beyond it. The lock is taken only between
    // the passes, because the stop callback writes to r from another thread.
    ASSERT_TRUE(PassAt(h, t0 + 90000));
    EXPECT_EQ(1u, Children(h));
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_TRUE(r.stops.empty());
    }
    ASSERT_TRUE(PassAt(h, t0 + 91001));
    EXPECT_EQ(0u, Children(h));
    std::lock_guard<std::mutex> g(r.mu);
    EXPECT_EQ(std::vector<int32_t>{child}, r.stops);
}

TEST_F(StreamLink, AChildClosedByItsUserGoesAtTheNextPassAndTheCountDropsOnce)
{
    ASSERT_TRUE(StartListener());
    RawPeer client;
    ASSERT_EQ(20u, RawConnect(&client, port, 5, 0x1234).size());
    const int32_t child = FirstChild(h);
    ASSERT_GE(child, 0);
    // Close only starts the end of a child: the father removes it from its table in a later pass,
    // which is why the count is polled below.
    EXPECT_TRUE(COM_QZUDP_Close(child));
    // The close sends FIN to the client.
    Bytes fin = client.Recv(2000);
    // The FIN is 16 bytes: type 7 at byte 2, the client's link id 5 at byte 4 and the code from
    // its CONNECT at byte 12.
    ASSERT_EQ(16u, fin.size());
    EXPECT_EQ(7, fin[2]);
    EXPECT_EQ(5, U16(fin, 4));
    EXPECT_EQ(0x1234u, U32(fin, 12));
    ASSERT_TRUE(dtest::WaitFor([&] { return Children(h) == 0; }, 10000));
    EXPECT_TRUE(dtest::WaitFor([&] { return WithLink(child, [](CQZUDPLink* p) { return p == nullptr; }); }));
    // A new client still finds a slot.
    EXPECT_EQ(20u, RawConnect(&client, port, 5, 0x1234).size());
    EXPECT_EQ(1u, Children(h));
}

TEST_F(StreamLink, StreamFunctionsReachOnlyConnectingStreamLinks)
{
    Received r;
    uint16_t port = 0;
    const int32_t server = Listen(&r, &port);
    Closer closerServer{server};
    QZUDP_CREATE_COND c = Cond(ENUM_QZUDP_MODE_CLIENT, ENUM_QZUDP_TYPE_STREAM);
    const int32_t client = Interim_QZUDP_Create(&c);
    Closer closerClient{client};
    QZUDP_CREATE_COND rc = Cond(ENUM_QZUDP_MODE_SERVER, ENUM_QZUDP_TYPE_RUDP);
    const int32_t rudp = Interim_QZUDP_Create(&rc);
    Closer closerRudp{rudp};
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    ASSERT_GE(rudp, 0);
    QZUDP_STREAM_ADJUST_PARAM p{400, 80, 24, 300};
    EXPECT_TRUE(COM_QZUDP_SetStreamAjustParam(client, &p));
    DWORD wnd = 0, one = 0, resend = 0, buf = 0;
    WithLink(client, [&](CQZUDPLink* l) {
        l->GetClientStream()->GetWindow(&wnd, &one, &resend, &buf);
        return 0;
    });
    // 400 is the first parameter, taken over as the window; the buffer is then 0x400000 bytes, 4
    // MiB, against the 2 MiB of a client left as created.
    EXPECT_EQ(400u, wnd);
    EXPECT_EQ(0x400000u, buf);
    EXPECT_FALSE(COM_QZUDP_SetStreamAjustParam(client, nullptr));
    // The same parameters fail on a stream listener and on a RUDP link, since neither has the
    // sending stream they apply to.
    EXPECT_FALSE(COM_QZUDP_SetStreamAjustParam(server, &p));
    EXPECT_FALSE(COM_QZUDP_SetStreamAjustParam(rudp, &p));
    EXPECT_TRUE(COM_QZUDP_SetStreamBitrate(client, 100));
    EXPECT_FALSE(COM_QZUDP_SetStreamBitrate(server, 100));
    EXPECT_FALSE(COM_QZUDP_SetStreamBitrate(rudp, 100));
    EXPECT_EQ(CORE_ERR_PARAM, CoreBase_GetLastError());
    EXPECT_FALSE(COM_QZUDP_ShutDown(client, 2));
    EXPECT_FALSE(COM_QZUDP_SetRecvFun(server, &Received::Cb, &r));
}

TEST_F(StreamLink, AChildSendsTheStartCommandToItsClient)
{
    ASSERT_TRUE(StartListener());
    RawPeer client;
    const Bytes syn = RawConnect(&client, port, 0x0BCD, 0x77);
    ASSERT_EQ(20u, syn.size());
    const int32_t child = U16(syn, 4);
    const int32_t sent =
        WithLink(child, [](CQZUDPLink* l) { return l != nullptr ? l->GetStream()->SendStartCommandToDev() : -9; });
    EXPECT_EQ(16, sent);
    uint16_t from = 0;
    const Bytes cmd = client.Recv(3000, &from);
    // Bytes 12 and 13 repeat the link id 0x0BCD from the CONNECT.
    EXPECT_EQ(Hex("00000010 02000000 00000000 0BCD 0000"), cmd);
    EXPECT_EQ(port, from);  // on the father's socket
}

bool IsNonBlocking(QMT_SOCKET s) { return (fcntl((int)s, F_GETFL) & O_NONBLOCK) != 0; }
bool IsOpen(QMT_SOCKET s) { return fcntl((int)s, F_GETFD) != -1; }
// Counts also the two dot entries and the descriptor opendir uses. They are there every time, so
// only the difference between two calls has a meaning.
size_t OpenFds()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}
// Fewer than this many more descriptors after 50 calls: nothing leaked per call.
constexpr size_t kFdSlack = 10;

TEST_F(StreamLink, CreateSocketGivesALinkWithItsReceiverAFreshSocket)
{
    QZUDP_CREATE_COND sc = Cond(ENUM_QZUDP_MODE_SERVER, ENUM_QZUDP_TYPE_STREAM);
    const int32_t server = Interim_QZUDP_Create(&sc);
    Closer closeServer{server};
    ASSERT_GE(server, 0);
    for (int32_t family : {QMT_AF_INET6, QMT_AF_INET}) {
        const QMT_SOCKET before = COM_QZUDP_GetSocket(server);
        ASSERT_TRUE(WithLink(server, [&](CQZUDPLink* l) { return l->CreateSocket(family); })) << family;
        const QMT_SOCKET now = COM_QZUDP_GetSocket(server);
        // The numbers differ only because the new socket is opened before the old one is closed;
        // otherwise the system could hand out the same number again.
        EXPECT_NE(before, now) << family;
        EXPECT_TRUE(IsNonBlocking(now)) << family;
        sockaddr_storage ss{};
        socklen_t n = sizeof(ss);
        ASSERT_EQ(0, getsockname((int)now, reinterpret_cast<sockaddr*>(&ss), &n));
        EXPECT_EQ(family == QMT_AF_INET6 ? AF_INET6 : AF_INET, ss.ss_family);
    }
    // The socket it replaces is its own and is closed.
    const size_t fds = OpenFds();
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(WithLink(server, [](CQZUDPLink* l) { return l->CreateSocket(QMT_AF_INET); }));
    // One descriptor lost per call would add 50; the slack of 10 allows for others that come and
    // go in the process.
    EXPECT_LT(OpenFds(), fds + kFdSlack);
    // What the receiver sends now leaves from the new socket.
    QZUDP_ADDR any = Loopback(0);
    ASSERT_TRUE(COM_QZUDP_Bind(server, &any));
    RawPeer peer;
    QZUDP_ADDR to = peer.Addr();
    const int32_t sent = WithLink(server, [&](CQZUDPLink* l) {
        l->SetRemoteIP(&to);
        return l->GetStream()->SendStartCommandToDev();
    });
    EXPECT_EQ(16, sent);
    uint16_t from = 0;
    EXPECT_EQ(16u, peer.Recv(3000, &from).size());
    EXPECT_EQ(LocalPort(server), from);
}

TEST_F(StreamLink, CreateSocketRefusals)
{
    ASSERT_TRUE(StartListener());  // its receive thread polls the socket it has
    QZUDP_CREATE_COND cc = Cond(ENUM_QZUDP_MODE_CLIENT, ENUM_QZUDP_TYPE_STREAM);
    const int32_t client = Interim_QZUDP_Create(&cc);  // a sender, no receiver
    Closer closeClient{client};
    QZUDP_CREATE_COND sc = Cond(ENUM_QZUDP_MODE_SERVER, ENUM_QZUDP_TYPE_STREAM);
    const int32_t server = Interim_QZUDP_Create(&sc);
    Closer closeServer{server};
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);
    // The first link has a receive thread on its socket, the second has no receiving stream, and
    // the third is asked for a family the system does not accept.
    const struct {
        int32_t h;
        int32_t family;
        const char* log;
    } cases[] = {
        {h, QMT_AF_INET, "CreateSocket, Invalid m_hRecvThread"},
        {client, QMT_AF_INET, "CreateSocket, NULL == m_poQZStream, QMT_CloseSocket m_Socket["},
        {server, 99, "CreateSocket, QMT_CreateSocket Failed"},
    };
    for (const auto& c : cases) {
        const QMT_SOCKET before = COM_QZUDP_GetSocket(c.h);
        const size_t fds = OpenFds();
        for (int i = 0; i < 50; i++)
            ASSERT_FALSE(WithLink(c.h, [&](CQZUDPLink* l) { return l->CreateSocket(c.family); })) << c.log;
        EXPECT_LT(OpenFds(), fds + kFdSlack) << c.log << ": a socket made for nothing is closed";
        // A refused call leaves the link on the socket it had, with that socket still open.
        EXPECT_EQ(before, COM_QZUDP_GetSocket(c.h)) << c.log;
        EXPECT_TRUE(IsOpen(before)) << c.log;
        EXPECT_TRUE(m_sink.Wait(c.log, 5000)) << c.log;
    }
}

}  // namespace

// Socket owners on loopback: connect, exchange, the listening side's INIT handling,
// and what strangers' packets get.
#include <gtest/gtest.h>

#include <thread>

#include "rudp_test_util.h"

using namespace rudptest;
using Kavrin::CQZUdp;
using Kavrin::CQZUdpCommand;
using Kavrin::CRWGuard;
using Kavrin::GetQZUDPLinkMgr;

namespace {

// Adds nothing to RudpCoreTest; it only gives these tests a suite of their own. Tests with a
// listener declare its Received object before the Closer of the handle that reports to it, so C++
// destroys the closer first and the callback's target last. Keep that order in new tests.
class RudpOwner : public RudpCoreTest {};

// Gives a connected client handle, or -1. No receive callback is set, so what the peer sends waits
// for COM_QZUDP_RecvFrom; ConnectingOwnerReportsStopOnce needs a callback on the client and
// therefore makes its owner itself.
int32_t Connect(uint16_t port, DWORD timeout = 3000)
{
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t h = COM_QZUDP_Create(&c);
    if (h < 0) return -1;
    QZUDP_ADDR any = Loopback(0);
    COM_QZUDP_Bind(h, &any);
    QZUDP_ADDR to = Loopback(port);
    // The caller gets only -1 from here on and could not close the handle any more, so the refused
    // owner is closed before returning.
    if (!COM_QZUDP_Connect(h, &to, timeout)) {
        COM_QZUDP_Close(h);
        return -1;
    }
    return h;
}

// Sends one byte from the client: the handle of the listener's session for it, -1 when none came.
int32_t SessionOf(Received& server, int32_t hClient)
{
    // Needs a server that has received no message yet: data[0] is the oldest entry, and an earlier
    // one would give the session of whoever sent that. The byte stays in server.data, so a later
    // count of messages has to include it.
    Bytes one = {1};
    if (COM_QZUDP_SendTo(hClient, one.data(), 1, nullptr, 1000) != 1) return -1;
    if (!server.WaitFor([](Received& r) { return !r.data.empty(); })) return -1;
    // The callback fills these vectors while the test runs, so the entry is read under the same
    // mutex.
    std::lock_guard<std::mutex> g(server.mu);
    return server.data[0].first;
}

TEST_F(RudpOwner, ConnectExchangeBothWaysAndClose)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    const int32_t hClient = Connect(port);
    Closer closer_hClient{hClient};
    ASSERT_GE(hClient, 0);

    // With 1438 payload bytes a block, the default in test_queue.cpp, 5000 bytes take four blocks:
    // 3 * 1438 = 4314, and 686 are left. The pattern does not start anew at a block: byte 0 is 1,
    // byte 1438 is (1438 * 31 + 1) mod 256 = 35, so swapped blocks would fail the comparison.
    Bytes msg(5000);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 31 + 1);
    ASSERT_EQ(COM_QZUDP_SendTo(hClient, msg.data(), (DWORD)msg.size(), nullptr, 1000), (int32_t)msg.size());
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.data.size() == 1; }));
    int32_t hSession = -1;
    {
        std::lock_guard<std::mutex> g(server.mu);
        EXPECT_EQ(server.data[0].second, msg);
        EXPECT_EQ(server.types[0], 0u) << "first message of a session";
        hSession = server.data[0].first;
    }
    // The answer goes on the session's own handle; the client reads it without callback.
    Bytes answer = {1, 2, 3, 4, 5};
    ASSERT_EQ(COM_QZUDP_SendTo(hSession, answer.data(), (DWORD)answer.size(), nullptr, 1000), 5);
    Bytes buf(200000);
    QZUDP_ADDR from{};
    int32_t got = 0;
    // A read that times out returns 0 and is tried again, up to 20 times 500 ms. A negative result
    // ends the loop at once and then fails the check for 5.
    for (int i = 0; i < 20 && got == 0; i++)
        got = COM_QZUDP_RecvFrom(hClient, buf.data(), (DWORD)buf.size(), &from, 500);
    ASSERT_EQ(got, 5);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), answer);
    EXPECT_STREQ(from.szIP, "127.0.0.1");
    EXPECT_EQ(from.wPort, port);

    // Same session, second message: its type is 1 where the first one had 0.
    ASSERT_EQ(COM_QZUDP_SendTo(hClient, msg.data(), 10, nullptr, 1000), 10);
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.data.size() == 2; }));
    EXPECT_EQ(server.types[1], 1u);
    // Closing the client sends FIN: the session is reported closed and destroyed.
    EXPECT_TRUE(COM_QZUDP_Close(hClient));
    ASSERT_TRUE(server.WaitFor([&](Received& r) { return r.stops.size() == 1; }, 5000));
    EXPECT_EQ(server.stops[0], hSession);
    // The stop report and the removal of the session from the listener are separate events, so the
    // link count is polled. The guard is taken anew inside each attempt; held across the whole
    // wait it would keep the listener locked while the session is still to be removed.
    EXPECT_TRUE(dtest::WaitFor(
        [&] {
            CRWGuard g(hListen);
            return GetQZUDPLinkMgr()->GetAs<CQZUdpCommand>(hListen)->GetLinkCount() == 0;
        },
        5000));
    EXPECT_EQ(server.overlap.load(), 0);
    EXPECT_TRUE(COM_QZUDP_Close(hListen));
}

TEST_F(RudpOwner, InitFloodDuplicateAndRetry)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    RawPeer peer;
    // A lost INIT_ACK: the same INIT again is answered again.
    const Bytes init = Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 77, 0x5151);
    peer.SendTo(port, init);
    Bytes ack = peer.RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000);
    // The datagram has 14 bytes although its header-length byte says 12: the listener's handle for
    // the new session follows the header as two more bytes. Offsets 6 and 8 return the id and the
    // code of the INIT, here 77 and 0x5151, by which a client can match the answer to its request.
    ASSERT_EQ(ack.size(), 14u);
    EXPECT_EQ(ack[4], 12);
    EXPECT_EQ(U16(ack, 6), 77);
    EXPECT_EQ(U32(ack, 8), 0x5151u);
    const uint16_t session = U16(ack, 12);
    peer.SendTo(port, init);
    ack = peer.RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000);
    ASSERT_EQ(ack.size(), 14u);
    EXPECT_EQ(U16(ack, 12), session) << "the live session answers again";

    // A new code from the same address replaces the session and reports the old one.
    peer.SendTo(port, Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 78, 0x6161));
    ack = peer.RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000);
    ASSERT_EQ(ack.size(), 14u);
    // The old handle must not be given out again here: the stop report that follows carries only
    // the handle, and with a reused one it could not be told which session had ended.
    EXPECT_NE(U16(ack, 12), session);
    ASSERT_TRUE(server.WaitFor([&](Received& r) { return r.stops.size() == 1; }));
    EXPECT_EQ(server.stops[0], session);
}

TEST_F(RudpOwner, TwentyFirstInitWithinTheWindowIsDropped)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    // A fake clock keeps the window still however slow the machine is.
    Kavrin::QZUdp_SetClock(&FakeClock);
    // One socket for each INIT, so every one comes from its own port. Repeated INITs from a single
    // port would count as a retry or a replacement, as InitFloodDuplicateAndRetry shows, and not
    // as 21 different clients.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 21; i++) peers.emplace_back(new RawPeer());
    // Each answer is awaited before the next INIT goes out. That proves all twenty were accepted
    // at the same fake time before the clock is moved.
    for (int i = 0; i < 20; i++) {
        peers[i]->SendTo(port, Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, (uint16_t)i, 1000u + i));
        ASSERT_EQ(peers[i]->RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000).size(), 14u) << i;
    }
    // The edge of the window: with the twenty INITs at time T, one more at T + 200 gets no answer
    // and one at T + 201 does. The dropped INIT does not start a new window, or the second try, 1
    // ms later, would be dropped too.
    FakeNow() += 200;
    peers[20]->SendTo(port, Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 20, 2000));
    EXPECT_TRUE(peers[20]->RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 500).empty());
    FakeNow() += 1;
    peers[20]->SendTo(port, Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 20, 2001));
    EXPECT_EQ(peers[20]->RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000).size(), 14u);
}

TEST_F(RudpOwner, StrangersAndWrongCodes)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    RawPeer peer;
    // This session belongs to code 0xAAAA and to this peer's port. The DATA packets below change
    // one of the two at a time to show that both are checked.
    peer.SendTo(port, Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 5, 0xAAAA));
    Bytes ack = peer.RecvType(Kavrin::QZUDP_INIT_ACK_PACKET, 2000);
    ASSERT_EQ(ack.size(), 14u);
    const uint16_t session = U16(ack, 12);

    // Wrong code in a 28-byte header: INVALID, nothing delivered.
    peer.SendTo(port, Data(2, Kavrin::QZUDP_FRAG_WHOLE, session, 0, 0xFFFFFFFF, 5, 0xBBBB, {1, 2, 3}));
    Bytes inv = peer.RecvType(Kavrin::QZUDP_INVALID_PACKET, 2000);
    ASSERT_EQ(inv.size(), 12u);
    // The answer returns the code of the refused packet, 0xBBBB, and not the session's own.
    EXPECT_EQ(U32(inv, 8), 0xBBBBu);
    // A stranger using the session's handle (another port): INVALID to it, nothing delivered.
    RawPeer stranger;
    // Handle and code are both right here; only the source port differs.
    stranger.SendTo(port, Data(2, Kavrin::QZUDP_FRAG_WHOLE, session, 0, 0xFFFFFFFF, 5, 0xAAAA, {9}));
    EXPECT_EQ(stranger.RecvType(Kavrin::QZUDP_INVALID_PACKET, 2000).size(), 12u);
    // The right peer and code: acknowledged and delivered.
    peer.SendTo(port, Data(2, Kavrin::QZUDP_FRAG_WHOLE, session, 0, 0xFFFFFFFF, 5, 0xAAAA, {7, 7}));
    Bytes a = peer.RecvType(Kavrin::QZUDP_ACK_PACKET, 2000);
    // The last field of the ACK is at offset 16 and now holds 0, the sequence just received; a
    // side that has received nothing sends FFFFFFFF there. The two refused packets also had
    // sequence 0, so had either been stored, this one would have been a duplicate and {7, 7} would
    // not arrive.
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(U32(a, 16), 0u);
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.data.size() == 1; }));
    EXPECT_EQ(server.data[0].second, (Bytes{7, 7}));
    // A 12-byte DATA for the live session is not taken (no ACK); version 1 DATA to a
    // handle without session gets INVALID with code FFFFFFFF; version 0 gets nothing.
    peer.SendTo(port, Ctrl(Kavrin::QZUDP_DATA_PACKET, 0, session, 1));
    EXPECT_TRUE(peer.RecvType(Kavrin::QZUDP_ACK_PACKET, 300).empty());
    // The code argument 0 never reaches the wire, because a version 1 header is 20 bytes long and
    // ends before the code field. The answer therefore carries FFFFFFFF.
    peer.SendTo(port, Data(1, Kavrin::QZUDP_FRAG_WHOLE, 19999, 0, 0, 5, 0, {1}));
    inv = peer.RecvType(Kavrin::QZUDP_INVALID_PACKET, 2000);
    ASSERT_EQ(inv.size(), 12u);
    EXPECT_EQ(U32(inv, 8), 0xFFFFFFFFu);
    peer.SendTo(port, Data(0, Kavrin::QZUDP_FRAG_WHOLE, 19999, 0, 0, 5, 0, {1}));
    // A version 0 header has neither sender id nor code, the two values an INVALID would return.
    // Silence can only be shown by waiting, here for 300 ms.
    EXPECT_TRUE(peer.RecvType(Kavrin::QZUDP_INVALID_PACKET, 300).empty());
    // Not RUDP: handed up raw on the receive thread.
    peer.SendTo(port, Bytes(30, 'x'));
    // Thirty bytes are more than the 12 of the shortest header, so it is the missing magic and not
    // the length that makes this datagram raw.
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.raw.size() == 1; }));
    EXPECT_EQ(server.raw[0].size(), 30u);
    EXPECT_EQ(server.overlap.load(), 0);
}

TEST_F(RudpOwner, ConnectFailures)
{
    // Nobody listens: the connect times out, INIT went out more than once.
    RawPeer silent;
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t h = COM_QZUDP_Create(&c);
    Closer closer_h{h};
    ASSERT_GE(h, 0);
    QZUDP_ADDR to = silent.Addr();
    EXPECT_FALSE(COM_QZUDP_Connect(h, &to, 700));
    EXPECT_EQ(CoreBase_GetLastError(), 7u);
    int inits = 0;
    Bytes last;
    // INITs sent during the connect are still queued in the peer's socket. They are read until 100
    // ms pass without one, and the last is kept for the checks below.
    while (true) {
        Bytes b = silent.Recv(100);
        if (b.empty()) break;
        inits++;
        last = b;
    }
    EXPECT_GE(inits, 2);
    ASSERT_EQ(last.size(), 12u);
    EXPECT_NE(U32(last, 8), 0u) << "a code is never 0";

    // An INIT_ACK of version 3 fails the connect.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            uint16_t from = 0;
            Bytes init = silent.Recv(50, &from);
            // Byte 5 holds the packet type in its low six bits and the version in the upper two:
            // 0x81 is type 1, INIT, of version 2.
            if (init.size() == 12 && (init[5] & 0x3F) == 1) {
                Bytes ack(14);
                // Id and code are copied from the INIT, which leaves version 3 as the reason for
                // the refusal.
                Kavrin::QZUdpPacket::WriteInitAck(ack.data(), 3, U16(init, 6), U32(init, 8), 1);
                silent.SendTo(from, ack);
            }
        }
    });
    EXPECT_FALSE(COM_QZUDP_Connect(h, &to, 3000));
    stop = true;
    t.join();
    EXPECT_TRUE(COM_QZUDP_Close(h));
}

TEST_F(RudpOwner, SecondConnectOnTheSameOwnerIsRefused)
{
    Received server;
    uint16_t port = 0;
    const int32_t hAuto1 = MakeListener(&server, &port);
    Closer closer_hAuto1{hAuto1};
    ASSERT_GE(hAuto1, 0);
    const int32_t h = Connect(port);
    Closer closer_h{h};
    ASSERT_GE(h, 0);
    QZUDP_ADDR to = Loopback(port);
    // The listener is alive and would answer, so this does not fail for want of a peer: the error
    // is 12, for an owner already connected, and not the 7 of a connect that timed out.
    EXPECT_FALSE(COM_QZUDP_Connect(h, &to, 500));
    EXPECT_EQ(CoreBase_GetLastError(), 12u);
}

TEST_F(RudpOwner, UserClosedSessionGoesWithoutStop)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    const int32_t hClient = Connect(port);
    Closer closer_hClient{hClient};
    ASSERT_GE(hClient, 0);
    const int32_t hSession = SessionOf(server, hClient);
    ASSERT_GE(hSession, 0);
    EXPECT_TRUE(COM_QZUDP_Close(hSession)) << "a child closes at once";
    EXPECT_TRUE(dtest::WaitFor(
        [&] {
            CRWGuard g(hListen);
            return GetQZUDPLinkMgr()->GetAs<CQZUdpCommand>(hListen)->GetLinkCount() == 0;
        },
        5000));
    // Looked at only after the session has left the listener, so a stop reported along with its
    // removal would already be in the list. Compare ConnectExchangeBothWaysAndClose, where the
    // client closes and a stop is reported.
    EXPECT_TRUE(server.stops.empty());
}

TEST_F(RudpOwner, FlatFunctionsRefuseBadHandles)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    QZUDP_ADDR a = Loopback(1);
    BYTE buf[16] = {};
    int32_t snd = 0, rcv = 0;
    QZUDP_STREAM_ADJUST_PARAM adj{};
    // One flat function, wrapped so that all share a signature, with the value it returns on
    // refusal: 0 for those that report success or failure, -1 for those that return a byte count
    // or a socket.
    struct Call {
        const char* name;
        std::function<long(int32_t)> fn;
        long fail;
    };
    const std::vector<Call> calls = {
        {"Bind", [&](int32_t h) { return (long)COM_QZUDP_Bind(h, &a); }, 0},
        {"Listen", [&](int32_t h) { return (long)COM_QZUDP_Listen(h, &server, &Received::Cb); }, 0},
        {"Connect", [&](int32_t h) { return (long)COM_QZUDP_Connect(h, &a, 10); }, 0},
        {"SendTo", [&](int32_t h) { return (long)COM_QZUDP_SendTo(h, buf, 1, &a, 0); }, -1},
        {"RecvFrom", [&](int32_t h) { return (long)COM_QZUDP_RecvFrom(h, buf, 16, nullptr, 10); }, -1},
        {"ShutDown", [&](int32_t h) { return (long)COM_QZUDP_ShutDown(h, 2); }, 0},
        {"CloseConnect", [&](int32_t h) { return (long)COM_QZUDP_CloseConnect(h); }, 0},
        {"GetSocket", [&](int32_t h) { return (long)COM_QZUDP_GetSocket(h); }, -1},
        {"SetSockBuffSize", [&](int32_t h) { return (long)COM_QZUDP_SetSockBuffSize(h, 0, 0); }, 0},
        {"GetSockBuffSize", [&](int32_t h) { return (long)COM_QZUDP_GetSockBuffSize(h, &snd, &rcv); }, 0},
        {"SetNoBlock", [&](int32_t h) { return (long)COM_QZUDP_SetNoBlock(h, 0); }, 0},
        {"SetReuseAddr", [&](int32_t h) { return (long)COM_QZUDP_SetReuseAddr(h, 1); }, 0},
        {"SetRecvFun", [&](int32_t h) { return (long)COM_QZUDP_SetRecvFun(h, &Received::Cb, &server); }, 0},
        {"SetStreamAjustParam", [&](int32_t h) { return (long)COM_QZUDP_SetStreamAjustParam(h, &adj); }, 0},
        {"SetStreamBitrate", [&](int32_t h) { return (long)COM_QZUDP_SetStreamBitrate(h, 1); }, 0},
        {"Close", [&](int32_t h) { return (long)COM_QZUDP_Close(h); }, 0},
    };
    for (const Call& c : calls) {
        for (int32_t h : {-1, 20480}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(h));
            // Without this reset the 17 left by the call before would satisfy the check even if
            // this function set no error.
            CoreBase_SetLastError(0);
            EXPECT_EQ(c.fn(h), c.fail);
            EXPECT_EQ(CoreBase_GetLastError(), 17u);
        }
    }
    // Functions of one kind refuse a handle of another: a free slot, and the owner
    // for the stream functions.
    EXPECT_FALSE(COM_QZUDP_GetSockBuffSize(20000, &snd, &rcv));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_FALSE(COM_QZUDP_SetStreamBitrate(hListen, 5));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_FALSE(COM_QZUDP_SetStreamAjustParam(hListen, nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    // Unlike the functions in the table, this one succeeds with handle -1, which is why it has no
    // row there.
    EXPECT_TRUE(COM_QZUDP_SetMTUSize(-1, 1400));
    EXPECT_TRUE(COM_QZUDP_SetNoBlock(hListen, 0));
    EXPECT_TRUE(COM_QZUDP_SetSockBuffSize(hListen, 0, 65536));
    EXPECT_TRUE(COM_QZUDP_GetSockBuffSize(hListen, &snd, &rcv));
    // At least, not exactly: a system may report a larger buffer than was asked for, as Linux does
    // by doubling the value.
    EXPECT_GE(rcv, 65536);
    EXPECT_FALSE(COM_QZUDP_ShutDown(hListen, 3));
    EXPECT_TRUE(COM_QZUDP_ShutDown(hListen, -1)) << "unconnected UDP: nothing to shut down is success";
    // MakeListener has already put this owner into listening, so the call is refused with 75 and
    // not with the 17 of a bad handle.
    EXPECT_FALSE(COM_QZUDP_Listen(hListen, &server, &Received::Cb)) << "a second Listen";
    EXPECT_EQ(CoreBase_GetLastError(), 75u);
}

TEST_F(RudpOwner, CreateConditions)
{
    struct Case {
        DWORD type, mode;
        // Type and mode both bad, then only the type, then only the mode. All three leave 17, so
        // the error alone does not tell which check refused; the log line awaited further down
        // names the mode.
        DWORD error;
    } cases[] = {{7, 2, 17}, {7, 0, 17}, {1, 2, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type * 10 + c.mode);
        // Cond takes the mode first and the type second, the reverse of the order in Case.
        QZUDP_CREATE_COND cond = Cond(c.mode, c.type);
        EXPECT_EQ(COM_QZUDP_Create(&cond), -1);
        EXPECT_EQ(CoreBase_GetLastError(), c.error);
    }
    // Stream links of both modes are made.
    for (DWORD mode : {0u, 1u}) {
        QZUDP_CREATE_COND cond = Cond(mode, 1);
        const int32_t h = COM_QZUDP_Create(&cond);
        EXPECT_GE(h, 0) << mode;
        EXPECT_TRUE(COM_QZUDP_Close(h));
    }
    EXPECT_TRUE(m_sink.Wait("Interim_QZUDP_Create, Invalid enumMode[2]", 5000)) << "the mode is checked first";
    EXPECT_EQ(COM_QZUDP_Create(nullptr), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
}

}  // namespace

namespace {

TEST_F(RudpOwner, SessionsPerSourceAddressAreCapped)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    Kavrin::QZUdp_SetClock(&FakeClock);
    // INITs as from 1025 ports of one address (fed to the owner as its receive thread would).
    auto init = [&](const char* ip, uint16_t from, uint32_t code) {
        QMT_ADDR_T a;
        QMT_MakeAddrByString(2, ip, from, &a);
        const Bytes b = Ctrl(Kavrin::QZUDP_INIT_PACKET, 2, 1, code);
        // Taken and released within one call, as in count below, so the two lambdas can follow
        // each other without holding the listener in between.
        CRWGuard g(hListen);
        GetQZUDPLinkMgr()->GetAs<CQZUdpCommand>(hListen)->ProccessRUDPData(b.data(), (DWORD)b.size(), &a);
    };
    auto count = [&] {
        CRWGuard g(hListen);
        return GetQZUDPLinkMgr()->GetAs<CQZUdpCommand>(hListen)->GetLinkCount();
    };
    // One INIT more than the cap. With 1025 of them the ports run from 20000 to 21024, so the cast
    // to 16 bits loses nothing and each INIT is a new client.
    for (uint32_t i = 0; i < QZUDP_MAX_SESSIONS_PER_IP + 1; i++) {
        // The clock moves at i = 0, 20, ..., 1020, so no window sees more than 20 INITs. The one
        // over the cap, i = 1024, is the fifth of its window and only the cap can refuse it. All
        // 52 steps add up to 15600 ms, far below the 80001 ms of silence used in
        // ConnectingOwnerReportsStopOnce.
        if (i % 20 == 0) FakeNow() += 300;  // past flood control
        init("127.0.0.1", (uint16_t)(20000 + i), 5000 + i);
    }
    EXPECT_EQ(count(), (DWORD)QZUDP_MAX_SESSIONS_PER_IP);
    FakeNow() += 300;
    // Same port as the very first INIT; only the address differs, so the cap is seen to go by
    // address.
    init("127.0.0.2", 20000, 99);
    EXPECT_EQ(count(), (DWORD)QZUDP_MAX_SESSIONS_PER_IP + 1) << "another address is not held up";
}

TEST_F(RudpOwner, ConnectingOwnerReportsStopOnce)
{
    Received server;
    uint16_t port = 0;
    const int32_t hAuto2 = MakeListener(&server, &port);
    Closer closer_hAuto2{hAuto2};
    ASSERT_GE(hAuto2, 0);
    // Set before the connect, so that the times kept for this connection come from the fake clock
    // from the start.
    Kavrin::QZUdp_SetClock(&FakeClock);
    Received client;
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t h = COM_QZUDP_Create(&c);
    Closer closer_h{h};
    ASSERT_TRUE(COM_QZUDP_SetRecvFun(h, &Received::Cb, &client));
    QZUDP_ADDR to = Loopback(port);
    ASSERT_TRUE(COM_QZUDP_Connect(h, &to, 3000));
    // Silence for longer than the client's time-out, then several keep-alive walks.
    for (int i = 0; i < 3; i++) {
        FakeNow() += 1100;
        // Only the protocol's time is fake; the threads run in real time. Each step sleeps 400 ms
        // to let them wake and see the new time.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    FakeNow() += 80001;
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        FakeNow() += 1100;
    }
    ASSERT_TRUE(client.WaitFor([](Received& r) { return !r.stops.empty(); }, 5000));
    // The stop has arrived by now. The further wait gives a second report the time to show up,
    // without which a count of 1 would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(client.stops.size(), 1u);
}

TEST_F(RudpOwner, RecvFromLeavesTheSocketToTheReceiveThread)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    // Starts at a value the test does not expect, so the 0 checked below can only come from the
    // call.
    std::atomic<int32_t> got{-5};
    std::thread reader([&] {
        Bytes buf(2000);
        QZUDP_ADDR from{};
        got = COM_QZUDP_RecvFrom(hListen, buf.data(), (DWORD)buf.size(), &from, 1000);
    });
    RawPeer peer;
    // These datagrams are not RUDP and arrive while the reader is waiting. Had RecvFrom taken one
    // from the socket, it would return 40 and the callback would see only four.
    for (int i = 0; i < 5; i++) peer.SendTo(port, Bytes(40, (uint8_t)i));
    reader.join();
    EXPECT_EQ(got.load(), 0);
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.raw.size() == 5; })) << "every datagram reached the callback";
}

// A client read with a buffer too small for one message loses that message only.
TEST_F(RudpOwner, ShortReadDropsOnlyTheMessageThatDoesNotFit)
{
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    const int32_t hClient = Connect(port);
    Closer closer_hClient{hClient};
    ASSERT_GE(hClient, 0);
    const int32_t hSession = SessionOf(server, hClient);
    ASSERT_GE(hSession, 0);

    Bytes small(3000), large(20000);
    // Adding i / 256 keeps the pattern from repeating every 256 bytes, so a block put in the wrong
    // place is noticed. The large message takes 14 blocks: 13 * 1438 = 18694, and 1306 are left.
    for (size_t i = 0; i < large.size(); i++) large[i] = (uint8_t)(i * 13 + i / 256);
    ASSERT_EQ(COM_QZUDP_SendTo(hSession, small.data(), (DWORD)small.size(), nullptr, 1000), 3000);
    ASSERT_EQ(COM_QZUDP_SendTo(hSession, large.data(), (DWORD)large.size(), nullptr, 1000), 20000);
    // Both messages are in the client's window once the listener's queue is acknowledged.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            // This wait has to come before the short read. RecvFrom also returns 0 when no
            // complete message is there, so reading too early would pass the check without
            // dropping anything, and the 3000 bytes would turn up in the next read.
            CRWGuard g(hSession);
            CQZUdp* s = GetQZUDPLinkMgr()->GetAs<CQZUdp>(hSession);
            return s != nullptr && s->SndQueue()->IsEmpty();
        },
        10000));

    Bytes buf(65536);
    QZUDP_ADDR from{};
    EXPECT_EQ(COM_QZUDP_RecvFrom(hClient, buf.data(), 2000, &from, 200), 0) << "3000 bytes do not fit";
    // The whole second message comes next, with nothing left over from the one that was dropped.
    ASSERT_EQ(COM_QZUDP_RecvFrom(hClient, buf.data(), (DWORD)buf.size(), &from, 200), 20000);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20000), large);
    EXPECT_EQ(COM_QZUDP_RecvFrom(hClient, buf.data(), (DWORD)buf.size(), &from, 200), 0);
}

}  // namespace

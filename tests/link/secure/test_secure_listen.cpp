// Secure listen endpoints through the flat functions: the python device over raw UDP
// and over a reliable-UDP session, peers told apart by address, the peer cap and
// ageing on a fake clock, close notifications, closes racing the ageing, and the
// checks of the flat functions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "crypto/KeyHolders.h"
#include "secure_test_helpers.h"

using namespace securetest;
using namespace Kavrin;

namespace {

// Tests secure listeners from two sides: the python device talks to the bound port over real
// sockets, while Inject hands records straight to the receive callback, which makes thousands of
// peers or odd handles cheap. Ageing is driven by g_now through FakeNow once a test installs it,
// and advances only when a datagram arrives, so tests move the clock and then inject one. Results
// are read from the owner's deliveries, the listener's peer count, the manager's session count and
// the log. The last test runs without a started core. The clock value carries over between tests
// and only moves forward.
std::atomic<DWORD> g_now{5000000};
DWORD FakeNow() { return g_now.load(); }

class SecureListen : public SecureCoreTest {};

// The device's exchange and its two commands; the owner's replies come back framed.
void ExpectDeviceExchange(const std::vector<std::vector<std::string>>& out, const std::string& token)
{
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ("SUITE", out[0][0]);
    // The length varies with the encoded key, so only a lower bound is checked.
    EXPECT_GT(std::stoi(out[0][1]), 38) << "the answer carries the public key";
    EXPECT_EQ("100", out[0][2]);
    // Compares all words from the fourth on, so a missing or an extra suite number fails as well.
    EXPECT_EQ((std::vector<std::string>{"1", "1", "1"}), std::vector<std::string>(out[0].begin() + 3, out[0].end()));
    EXPECT_EQ((std::vector<std::string>{"KEY", "36", "200"}), out[1]);
    EXPECT_EQ((std::vector<std::string>{"SENT", "2"}), out[2]);
    // The callback's "ok:" plus the content, with command 0x3001 (12289) and sequence 7 as the
    // owner set them. The second command is exactly 16 bytes long, which covers content that fills
    // a whole block.
    EXPECT_EQ((std::vector<std::string>{"RECV", std::to_string(0x3001), "7", HexOf(Text("ok:hello device")), token}),
              out[3]);
    EXPECT_EQ(
        (std::vector<std::string>{"RECV", std::to_string(0x3001), "7", HexOf(Text("ok:0123456789abcdef")), token}),
        out[4]);
}

TEST_F(SecureListen, DeviceOverRawUdpAndPlainDatagrams)
{
    // Declared before the listener, here and in the other tests: locals go in reverse order, so
    // the listener is closed while the owner its callback points to still exists.
    Owner owner;
    owner.reply = true;
    Listener l(&owner);
    ASSERT_GE(l.L, 0);
    ASSERT_NE(0, l.port);
    const auto out =
        RunDevice({"127.0.0.1", std::to_string(l.port), "--token", "dev-0001", "--plain", "ab0102", "--send",
                   HexOf(Text("hello device")), "--send", HexOf(Text("0123456789abcdef")), "--expect", "2"});
    ExpectDeviceExchange(out, "dev-0001");
    const auto got = owner.Copy();
    // The plain datagram is delivered first, then the two commands in the order they were sent.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ((uint32_t)-1, got[0].iHandle) << "a plain datagram belongs to no session";
    EXPECT_EQ((Bytes{0xab, 1, 2}), got[0].data);
    // A token comes from a session; without one the field stays empty.
    EXPECT_EQ("", got[0].token);
    EXPECT_NE((uint32_t)-1, got[1].iHandle);
    EXPECT_EQ(got[1].iHandle, got[2].iHandle);
    EXPECT_EQ(Text("hello device"), got[1].data);
    EXPECT_EQ(Text("0123456789abcdef"), got[2].data);
    EXPECT_EQ("dev-0001", got[1].token);
    EXPECT_EQ("127.0.0.1", got[1].addr);
    // Raw UDP has no close, so the peer stays after the device has exited, until it is closed or
    // ages out.
    EXPECT_EQ(1u, l.Peers());
}

TEST_F(SecureListen, DeviceOverReliableUdpSession)
{
    Owner owner;
    owner.reply = true;
    Listener l(&owner);
    // The port stays 0 when the creation fails and is reset to 0 when the bind fails, so this one
    // check covers both.
    ASSERT_NE(0, l.port);
    const auto out =
        RunDevice({"127.0.0.1", std::to_string(l.port), "--rudp", "--token", "rudp-dev", "--send",
                   HexOf(Text("hello device")), "--send", HexOf(Text("0123456789abcdef")), "--expect", "2"});
    ExpectDeviceExchange(out, "rudp-dev");
    // Without a plain datagram the two commands are the only deliveries.
    ASSERT_EQ(2u, owner.Count());
    // The device's FIN: the transport reports its session closed and the secure session
    // goes with it.
    EXPECT_TRUE(dtest::WaitFor([&] { return l.Peers() == 0; }, 20000));
    // The manager counts sessions across listeners and is waited for separately: leaving the peer
    // table does not yet prove that the session's slot is free.
    EXPECT_TRUE(dtest::WaitFor([] { return GetSecureSessionMgr()->GetMemberNum() == 0; }, 20000));
}

// The listener's start makes the key pairs: the first hello finds them ready and never
// waits for a generation.
TEST_F(SecureListen, KeyPairsAreMadeWhenTheListenerStarts)
{
    // Has to be read before a listener exists, since starting one creates the holder; otherwise
    // the checks below would not show who made it.
    ASSERT_EQ(nullptr, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->PeekRSAEncrypt());
    Owner owner;
    owner.reply = true;
    Listener l(&owner);
    ASSERT_GE(l.L, 0);
    CRSAKey* pHolder = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->PeekRSAEncrypt();
    ASSERT_NE(nullptr, pHolder);
    // Sized for the larger pair and used for both: the second call overwrites the first pair, so
    // each length is checked before the next call.
    BYTE byPub[RSA_HOLDER_PUB2048_LEN], byPri[RSA_HOLDER_PRI2048_LEN];
    DWORD dwPub = 0, dwPri = 0;
    ASSERT_TRUE(pHolder->GetRSAKey(byPub, &dwPub, byPri, &dwPri));
    EXPECT_GT(dwPub, 100u);
    EXPECT_GT(dwPri, 500u);
    ASSERT_TRUE(pHolder->GetRSAKey2048(byPub, &dwPub, byPri, &dwPri));
    EXPECT_GT(dwPub, 200u);
    EXPECT_GT(dwPri, 1000u);
    const auto out = RunDevice({"127.0.0.1", std::to_string(l.port), "--token", "dev-0001", "--send",
                                HexOf(Text("hello device")), "--expect", "1"});
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ("SUITE", out[0][0]);
    // The same pointer after a full exchange shows that the device was served with the holder made
    // at the start, not a new one.
    EXPECT_EQ(pHolder, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->PeekRSAEncrypt());
}

TEST_F(SecureListen, PeersAreToldApartByAddress)
{
    Owner owner;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    // One local port for both runs, so that the address is the only difference between the two
    // peers. The runs follow each other, and the different bind addresses keep them apart.
    const std::string port = std::to_string(dtest::FreePort(true));
    for (const char* addr : {"127.0.0.1", "127.0.0.12"}) {
        const auto out = RunDevice(
            {"127.0.0.1", std::to_string(l.port), "--bind", addr, "--lport", port, "--send", HexOf(Text(addr))});
        // Without --expect the device prints only its suite, key and sent lines; it does not wait
        // for an answer.
        ASSERT_EQ(3u, out.size()) << addr;
        EXPECT_EQ((std::vector<std::string>{"KEY", "36", "200"}), out[1]);
    }
    // This owner does not reply, so the device can exit before its command is delivered; the count
    // has to be waited for.
    ASSERT_TRUE(dtest::WaitFor([&] { return owner.Count() == 2; }, 5000));
    const auto got = owner.Copy();
    EXPECT_NE(got[0].iHandle, got[1].iHandle);
    EXPECT_EQ("127.0.0.1", got[0].addr);
    EXPECT_EQ("127.0.0.12", got[1].addr);
    EXPECT_EQ(got[0].port, got[1].port);
    EXPECT_EQ(2u, l.Peers());
}

TEST_F(SecureListen, UnconfirmedPeersAreCappedAndAgeOut)
{
    // Installed before the listener exists, so that no peer gets a time from the real clock and
    // the ages below are exact.
    CSecureLinkListenSession::SetClock(&FakeNow);
    Owner owner;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    // Spoofed hellos from 5000 addresses that never speak again (answers go to a
    // loopback port nobody listens on).
    for (int i = 0; i < 5000; i++) {
        const std::string addr = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, addr, 9, SuiteHello());
    }
    EXPECT_EQ((DWORD)SECURE_MAX_UNCONFIRMED, l.Peers());
    // Equal to the listener's count: a dropped hello must not leave a session behind in the
    // manager.
    EXPECT_EQ((DWORD)SECURE_MAX_UNCONFIRMED, GetSecureSessionMgr()->GetMemberNum());
    EXPECT_TRUE(m_sink.Wait("Too Many Unconfirmed Peers, Drop", 5000));
    // A known peer is still served while the table is full.
    l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.1.0.1", 9, SuiteHello());
    EXPECT_EQ((DWORD)SECURE_MAX_UNCONFIRMED, l.Peers());

    // The limit is exclusive: a peer exactly SECURE_PEER_TIMEOUT_MS old stays. This injection also
    // runs the ageing, which starts the waiting period that the next step falls into.
    g_now += SECURE_PEER_TIMEOUT_MS;  // not yet past the limit (the last peer spoke later)
    l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.0.0.3", 9, Bytes{1, 2, 3});
    EXPECT_EQ((DWORD)SECURE_MAX_UNCONFIRMED, l.Peers());
    // The peers are now one millisecond past the limit, so only the period between two ageing runs
    // can still keep them.
    g_now += 1;
    // Ageing runs at most once a second: this datagram comes too early.
    l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.0.0.3", 9, Bytes{1, 2, 3});
    EXPECT_EQ((DWORD)SECURE_MAX_UNCONFIRMED, l.Peers());
    // Now both conditions hold: the peers are too old and the last run is more than a period ago.
    g_now += SECURE_AGEING_PERIOD_MS;
    // Any datagram triggers it, a plain one or one of a reliable-UDP session.
    l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_STOP, 12345, "127.0.0.3", 9, {});
    // Exactly 0, because a stop notice for the unknown handle 12345 makes no session of its own.
    EXPECT_EQ(0u, l.Peers());
    EXPECT_TRUE(dtest::WaitFor([] { return GetSecureSessionMgr()->GetMemberNum() == 0; }, 20000));
}

TEST_F(SecureListen, ConfirmedPeersAgeFromTheirLastConfirmation)
{
    CSecureLinkListenSession::SetClock(&FakeNow);
    Owner owner;
    owner.reply = true;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    const auto out = RunDevice({"127.0.0.1", std::to_string(l.port), "--send", "00", "--expect", "1"});
    // Suite, key, sent and one reply. The reply shows that the callback ran, and with confirm at
    // its default of true it confirmed the peer.
    ASSERT_EQ(4u, out.size());
    ASSERT_EQ("RECV", out[3][0]);
    ASSERT_EQ(1u, l.Peers());
    // From here on no delivery renews a confirmation; the device's time stays at t0, as the clock
    // has not moved since.
    owner.confirm = false;
    // An unconfirmed peer that keeps speaking stays; the confirmed one is dropped 300 s
    // after its confirmation however often it speaks without one.
    const DWORD t0 = g_now.load();
    // The steps add up to 299999, one millisecond short of the 300 s limit. Each hello also runs
    // the ageing and renews the time of 127.0.0.5.
    for (DWORD step : {100000u, 100000u, 99999u}) {
        g_now += step;
        l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.0.0.5", 9, SuiteHello());
    }
    // The device, just within its limit, and the peer that keeps speaking.
    EXPECT_EQ(2u, l.Peers());
    // The device is now past the limit by a whole ageing period, so this run is not skipped. The
    // other peer spoke only one period and one millisecond ago.
    g_now = t0 + SECURE_PEER_TIMEOUT_MS + SECURE_AGEING_PERIOD_MS;
    l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.0.0.5", 9, SuiteHello());
    EXPECT_EQ(1u, l.Peers()) << "the device was dropped, the speaking peer kept";
}

TEST_F(SecureListen, CloseNotificationWithoutSessionMakesNone)
{
    Owner owner;
    Listener l(&owner);
    ASSERT_GE(l.L, 0);
    // A close for a handle that was never seen must not create a session just to remove it.
    l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_STOP, 777, "127.0.0.1", 4000, {});
    EXPECT_EQ(0u, l.Peers());
    EXPECT_EQ(0u, GetSecureSessionMgr()->GetMemberNum());
    // The first data of that handle does make one; its close removes it.
    l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_FIRST, 777, "127.0.0.1", 4000, SuiteHello());
    EXPECT_EQ(1u, l.Peers());
    l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_STOP, 777, "127.0.0.1", 4000, {});
    // Read without waiting: the injected close runs on this thread and is finished when Inject
    // returns.
    EXPECT_EQ(0u, l.Peers());
    EXPECT_EQ(0u, GetSecureSessionMgr()->GetMemberNum());
}

TEST_F(SecureListen, ClosesRaceTheAgeingAndTwoTransportThreads)
{
    CSecureLinkListenSession::SetClock(&FakeNow);
    Owner owner;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 200; i++) {
            l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.2.0." + std::to_string(i + 1), 9, SuiteHello());
        }
        // Also shows that the round before left nothing behind, since a leftover peer would make
        // this 201.
        ASSERT_EQ(200u, l.Peers());
        std::vector<int32_t> live;
        // Collects the session handles, because the close function takes a handle and not an
        // address. The scan stops once 200 are found.
        for (int32_t i = 0; i < SECURE_MGR_MEMBERS && live.size() < 200; i++) {
            if (l.Session()->OwnsSession(i)) live.push_back(i);
        }
        // The peers are past the limit and a new run is due, so the first datagram of either
        // thread starts the ageing while the closer works.
        g_now += SECURE_PEER_TIMEOUT_MS + SECURE_AGEING_PERIOD_MS + 1;
        std::atomic<int> closed{0};
        // The owner closes every peer while the transport's two threads bring datagrams
        // that run the ageing over the same peers.
        std::thread closer([&] {
            // The call returns 1 for a session it closed and 0 when the ageing was faster, so the
            // sum is the number of peers the owner closed itself.
            for (int32_t h : live) closed += Interim_SecureServCloseRemote((DWORD)l.L, (DWORD)h);
        });
        std::thread recv([&] {
            // A single plain byte belongs to no session: it runs the ageing without adding a peer.
            for (int i = 0; i < 50; i++) l.Inject(ENUM_QZUDP_DATA_RAW, 0, -1, "127.3.0.1", 9, Bytes{7});
        });
        std::thread data([&] {
            // Data with a transport handle does make a session, so peers are added while others
            // are being removed.
            for (int i = 0; i < 50; i++) l.Inject(ENUM_QZUDP_DATA_LINK, 1, 4242, "127.3.0.2", 9, Bytes{8});
        });
        closer.join();
        recv.join();
        data.join();
        // Only an upper limit can be checked, as the split between the closer and the ageing
        // differs from run to run.
        EXPECT_LE(closed.load(), 200);
        // The reliable-UDP peer 4242 came after the ageing: its session stays.
        EXPECT_EQ(1u, l.Peers());
        // Removes the remaining peer, so that the next round starts from an empty table.
        l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_STOP, 4242, "127.3.0.2", 9, {});
        EXPECT_EQ(0u, l.Peers());
        EXPECT_TRUE(dtest::WaitFor([] { return GetSecureSessionMgr()->GetMemberNum() == 0; }, 20000));
    }
}

TEST_F(SecureListen, SessionsOfAnotherListenerAreRefused)
{
    Owner o1, o2;
    Listener l1(&o1), l2(&o2);
    ASSERT_NE(0, l1.port);
    ASSERT_NE(0, l2.port);
    l1.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_FIRST, 900, "127.0.0.1", 4000, SuiteHello());
    ASSERT_EQ(1u, l1.Peers());
    // The session just made is the listener's only peer, so the lowest handle found is the right
    // one.
    const int32_t s = l1.FirstPeer();
    ASSERT_GE(s, 0);
    Bytes data = Text("x");
    SECURE_SEND_DATA send{};
    send.iSessionID = s;
    send.pData = data.data();
    send.dwDataLen = 1;
    EXPECT_EQ(-1, Interim_SecureServSendTo((DWORD)l2.L, &send));
    // Being refused is not enough: the count below has to show that the foreign listener left the
    // session alone.
    EXPECT_EQ(0, Interim_SecureServCloseRemote((DWORD)l2.L, (DWORD)s));
    EXPECT_EQ(1u, l1.Peers()) << "the session stays with its own listener";
    // Its own listener may: the bare send goes on the session's transport handle (900,
    // which is no transport object here), so the transport refuses it.
    EXPECT_EQ(-1, Interim_SecureServSendTo((DWORD)l1.L, &send));
    // Both sends return -1. The log line with this session's number shows that the second one
    // passed the ownership check and failed only in the transport.
    EXPECT_TRUE(
        m_sink.Wait("[" + std::to_string(s) + "]CSecureServerLinkSession::SendData, SendNakeData Failed", 5000));
    EXPECT_EQ(1, Interim_SecureServCloseRemote((DWORD)l1.L, (DWORD)s));
    EXPECT_EQ(0u, l1.Peers());
    EXPECT_EQ(0, Interim_SecureServCloseRemote((DWORD)l1.L, (DWORD)s)) << "a second close finds nothing";
}

TEST_F(SecureListen, FlatFunctionChecks)
{
    Owner owner;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    BYTE block[40] = {};
    // A marker value: finding it unchanged shows that the failing call set no error code at all,
    // which a plain 0 would not prove.
    CoreBase_SetLastError(1234);
    EXPECT_EQ(-1, Interim_SecureCreate(block, 0, 1));
    EXPECT_EQ(1234u, CoreBase_GetLastError()) << "transport mode 1 fails without a code";
    // A second argument of 2 is refused with code 17, unlike the mode check above, which leaves
    // the code alone.
    EXPECT_EQ(-1, Interim_SecureCreate(block, 2, 0));
    EXPECT_EQ(17u, CoreBase_GetLastError());

    l.Inject(ENUM_QZUDP_DATA_LINK, ENUM_R_LINK_STATUS_FIRST, 901, "127.0.0.1", 4000, SuiteHello());
    const int32_t s = l.FirstPeer();
    ASSERT_GE(s, 0);
    BYTE buf[64] = "0123456789abcdef";
    // Sessions of a listener are read through the callback; a direct receive on one fails and is
    // logged.
    EXPECT_EQ(-1, Interim_SecureServRecvFrom((DWORD)s, buf, sizeof(buf), 10));
    EXPECT_TRUE(m_sink.Wait("RecvData Failed", 5000));
    // Result 3 stands for an unknown command and 0 for a stored token; a missing session gives -1
    // whatever the command.
    EXPECT_EQ(3, Interim_SecureSetInfo((DWORD)s, 2, buf, 16));
    EXPECT_EQ(0, Interim_SecureSetInfo((DWORD)s, SECURE_CMD_SETINFO_USE_TOKEN, buf, 16));
    // The listener has one peer and it holds slot s, so the next slot is empty.
    EXPECT_EQ(-1, Interim_SecureSetInfo((DWORD)s + 1, SECURE_CMD_SETINFO_USE_TOKEN, buf, 16)) << "no session there";
    EXPECT_EQ(-1, Interim_SecureSetInfo(99999, SECURE_CMD_SETINFO_USE_TOKEN, buf, 16));
    EXPECT_FALSE(Interim_SecureBind(99999, nullptr));
    EXPECT_TRUE(Interim_SecureSetMTUSize((DWORD)l.L, 1400));
    EXPECT_TRUE(Interim_SecureSetSockBuffSize((DWORD)l.L, 0, 65536));
    int32_t snd = 0, rcv = 0;
    EXPECT_TRUE(Interim_SecureGetSockBuffSize((DWORD)l.L, &snd, &rcv));
    // The exact size is left open, because the system may round or double what was asked for.
    EXPECT_GT(rcv, 0);

    // Without a session the bytes go out as they are on the listen endpoint.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then writes back into the same
    // structure.
    ASSERT_EQ(0, ::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t n = sizeof(a);
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &n);
    QZUDP_ADDR to{};
    strcpy(to.szIP, "127.0.0.1");
    to.wPort = ntohs(a.sin_port);
    // Starts with the magic of a command head on purpose: the content must not make the send treat
    // it as framed.
    Bytes bare = Text("QJBD not framed");
    SECURE_SEND_DATA send{};
    send.pstSockAddr = &to;
    send.iSessionID = -1;
    send.byNaked = 0;
    send.pData = bare.data();
    send.dwDataLen = (uint32_t)bare.size();
    // The result is the plain length, with no head and no padding added.
    EXPECT_EQ((int32_t)bare.size(), Interim_SecureServSendTo((DWORD)l.L, &send));
    // Waits at most 5 s for the datagram, so a lost one fails the test instead of blocking in
    // recv.
    pollfd pfd{peer, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&pfd, 1, 5000));
    BYTE in[64];
    EXPECT_EQ((ssize_t)bare.size(), ::recv(peer, in, sizeof(in), 0));
    EXPECT_EQ(bare, Bytes(in, in + bare.size()));
    ::close(peer);
    EXPECT_EQ(-1, Interim_SecureServSendTo((DWORD)l.L, nullptr));

    // A transport handle closed underneath: the clean-up still releases the sessions.
    COM_QZUDP_Close(l.Session()->GetQZUDPListenHandle());
    EXPECT_TRUE(Interim_SecureClose((DWORD)l.L));
    EXPECT_TRUE(m_sink.Wait("COM_QZUDP_SetRecvFun Failed", 5000));
    EXPECT_EQ(0u, GetSecureSessionMgr()->GetMemberNum());
    EXPECT_FALSE(Interim_SecureClose((DWORD)l.L)) << "a second close frees nothing";
    // The listener is already closed; -1 keeps the destructor from closing that handle again.
    l.L = -1;
}

// A send from inside the callbacks while another thread closes the listener: the close
// waits for the callback, which must not wait for the listener's slot or its session's.
TEST_F(SecureListen, CloseWhileTheCallbackSends)
{
    Owner owner;
    Listener l(&owner);
    ASSERT_NE(0, l.port);
    std::atomic<int> entered{0};
    // -2 stands for "not sent yet". The two results are kept apart because a plain datagram and a
    // session's command are answered by different paths.
    std::atomic<int32_t> sent{-2}, sentBare{-2};
    struct Hook {
        static void Cb(uint32_t h, SECURE_RECV_DATA* r, void* user)
        {
            // The callback gets a single pointer, so the tuple carries what it needs, in this
            // order: the owner, the entry counter, the session's result and the bare result.
            auto* ctx =
                static_cast<std::tuple<Owner*, std::atomic<int>*, std::atomic<int32_t>*, std::atomic<int32_t>*>*>(user);
            Owner* o = std::get<0>(*ctx);
            // Counted before the sleep, so that the test can start the close while the callback is
            // still inside.
            std::get<1>(*ctx)->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QZUDP_ADDR to{};
            // Copies at most one byte less than the field; the zeroed structure supplies the
            // terminator.
            memcpy(to.szIP, r->szAddr, strnlen(r->szAddr, sizeof(to.szIP) - 1));
            to.wPort = r->wPort;
            BYTE b[4] = {1, 2, 3, 4};
            SECURE_SEND_DATA s{};
            s.pstSockAddr = &to;
            s.iSessionID = (int32_t)h;
            s.pData = b;
            s.dwDataLen = 4;
            (h == (uint32_t)-1 ? std::get<3>(*ctx) : std::get<2>(*ctx))
                ->store(Interim_SecureServSendTo(o->dwListen, &s));
        }
    };
    auto ctx = std::make_tuple(&owner, &entered, &sent, &sentBare);
    // Replaces the function set by the constructor, so the owner records nothing here and only
    // lends its listener handle.
    ASSERT_TRUE(Interim_SecureServSetRecvFun((DWORD)l.L, &Hook::Cb, &ctx));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(l.port);
    // A plain datagram, then a command before any key exchange (delivered as it is).
    for (int round = 0; round < 2; round++) {
        Bytes d = Text("plain");
        if (round == 1) {
            // The same kind of 68-byte frame as a real command: total length in byte 7, head
            // length 52 in byte 12.
            d.assign(52 + 16, 0);
            memcpy(d.data(), "QJBD", 4);
            d[7] = 52 + 16;
            d[11] = 5;
            d[12] = 52;
        }
        // The counter is compared with its value before this send; otherwise the first round's
        // entry would satisfy the second round's wait.
        const int before = entered.load();
        ASSERT_EQ((ssize_t)d.size(), ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
        ASSERT_TRUE(dtest::WaitFor([&] { return entered.load() > before; }, 10000));
        if (round == 1) {
            // Runs while the second callback sleeps or sends. If the callback waited for a slot
            // held by the close, neither would ever finish.
            EXPECT_TRUE(Interim_SecureClose((DWORD)l.L));
            l.L = -1;
        }
    }
    ::close(fd);
    // Both results are needed before the tuple and the counters go out of scope.
    EXPECT_TRUE(dtest::WaitFor([&] { return sent.load() != -2 && sentBare.load() != -2; }, 10000));
    EXPECT_EQ(4, sentBare.load()) << "the bare send went out on the listen socket";
    // Four bytes, the bare length: with no key exchanged the session's answer goes out unframed as
    // well.
    EXPECT_EQ(4, sent.load()) << "the session's send went out before the close finished";
    EXPECT_EQ(0u, GetSecureSessionMgr()->GetMemberNum());
}

// Uses no fixture, because the core must not be started here. The last two checks need a process
// in which no secure manager is left.
TEST(SecureBeforeInit, EveryCallFailsWithThreeAndNoLog)
{
    BYTE block[40] = {};
    BYTE buf[16] = {};
    SECURE_SEND_DATA send{};
    QZUDP_ADDR a{};
    int32_t s = 0, r = 0;
    // The value for failure depends on the call: -1 where the result is a handle, a byte count or
    // a status, 0 where it is a yes or no. The casts to long let one table hold both kinds.
    struct Case {
        const char* name;
        std::function<long()> fn;
        long fail;
    } cases[] = {
        {"Create", [&] { return (long)CoreBase_SecureCreate(block, 0, 0); }, -1},
        {"Close", [&] { return (long)CoreBase_SecureClose(0); }, 0},
        {"Bind", [&] { return (long)CoreBase_SecureBind(0, &a); }, 0},
        {"GetSockBuffSize", [&] { return (long)CoreBase_SecureGetSockBuffSize(0, &s, &r); }, 0},
        {"ServCloseRemote", [&] { return (long)CoreBase_SecureServCloseRemote(0, 0); }, 0},
        {"ServRecvFrom", [&] { return (long)CoreBase_SecureServRecvFrom(0, buf, 16, 0); }, -1},
        {"ServSendTo", [&] { return (long)CoreBase_SecureServSendTo(0, &send); }, -1},
        {"ServSetRecvFun", [&] { return (long)CoreBase_SecureServSetRecvFun(0, &Owner::Cb, nullptr); }, 0},
        {"SetInfo", [&] { return (long)CoreBase_SecureSetInfo(0, 1, buf, 4); }, -1},
        {"SetMTUSize", [&] { return (long)CoreBase_SecureSetMTUSize(0, 1400); }, 0},
        {"SetNoBlock", [&] { return (long)CoreBase_SecureSetNoBlock(0, 1); }, 0},
        {"SetReuseAddr", [&] { return (long)CoreBase_SecureSetReuseAddr(0, 1); }, 0},
        {"SetSockBuffSize", [&] { return (long)CoreBase_SecureSetSockBuffSize(0, 0, 0); }, 0},
        {"ShutDown", [&] { return (long)CoreBase_SecureShutDown(0, 2); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each call, so that a 3 has to come from this call and not from the one
        // before it.
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.fail, c.fn());
        EXPECT_EQ(3u, CoreBase_GetLastError());
    }
    // Nothing of the secure layer was made or written.
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetSecureLinkServerMgr());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetSecureLinkMgr());
}

}  // namespace

// Hostile peers over raw loopback sockets, each beside a well-behaved device that must
// keep getting its PUBACKs: frames announced far larger than what is sent, a CONNECT or
// a PUBLISH trickled a byte at a time, connections that never send anything, and
// devices that keep (or do not keep) their keep-alive, and devices that do not read
// their answers.
#include <future>
#include <memory>
#include <thread>

#include "link/mqtt/MqttParser.h"
#include "link/mqtt/MqttServerSession.h"
#include "link/stream/SendAccount.h"
#include "../server_link_test_helpers.h"

using namespace sltest;
using Kavrin::CMqttParser;
using Kavrin::CMqttServerSession;
using Kavrin::CSendAccount;

namespace {

using Ms = std::chrono::milliseconds;

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The peer has ended the connection (EOF or reset), looked at without waiting.
bool ClosedNow(Device& d)
{
    pollfd p{d.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    uint8_t by = 0;
    return ::recv(d.Fd(), &by, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Publishes an encrypted QoS 1 alarm every 100 ms and checks each PUBACK.
class GoodDevice {
public:
    bool Start(uint16_t wPort, const Bytes& cipher)
    {
        if (!m_dev.Join(wPort, "good-device")) return false;
        m_thread = std::thread([this, cipher] {
            uint16_t wID = 0;
            while (!m_bStop.load()) {
                wID = static_cast<uint16_t>(wID % 65535 + 1);
                if (!m_dev.Send(PublishFrame("site/5000/19715", cipher, 1, wID))) {
                    m_iFailures++;
                    return;
                }
                m_iSent++;
                uint8_t h = 0;
                Bytes body;
                if (m_dev.ReadFrame(&h, &body, 10000) && h == 0x40 && body == Bytes{uint8_t(wID >> 8), uint8_t(wID)}) {
                    m_iAcked++;
                } else {
                    m_iFailures++;
                }
                std::this_thread::sleep_for(Ms(100));
            }
        });
        return true;
    }
    // Stops; true when every alarm was acknowledged and some were sent.
    bool Stop()
    {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_iFailures.load() == 0 && m_iSent.load() > 0 && m_iAcked.load() == m_iSent.load();
    }
    std::string Figures() const
    {
        return "sent " + std::to_string(m_iSent.load()) + ", acked " + std::to_string(m_iAcked.load()) + ", failures " +
               std::to_string(m_iFailures.load());
    }

private:
    Device m_dev;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iSent{0}, m_iAcked{0}, m_iFailures{0};
};

class HostilePeers : public CoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    // One core ability set before the core starts (the others at their defaults).
    static void SetAbility(DWORD CORE_ABILITY_CFG::*pField, DWORD dwValue)
    {
        CORE_ABILITY_CFG struAbility;
        memset(&struAbility, 0, sizeof(struAbility));
        struAbility.*pField = dwValue;
        ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_ABILITY, &struAbility));
    }
    void SetUp() override
    {
        StartCore(GetParam());
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_cipher = OpensslEncrypt(m_dir, Bytes{'{', '}'}, kKey, kIV);
        ASSERT_FALSE(m_cipher.empty());
    }
    // An MQTT link with the given device time-out, and the good device on it.
    void Listen(DWORD dwTimeOut)
    {
        m_owner.SetKey(kKey, kIV);
        m_wPort = dtest::FreePort();
        m_cond = MqttCond(m_wPort, &m_owner, dwTimeOut);
        m_iLink = CoreBase_CreateServerLink(&m_cond);
        ASSERT_GE(m_iLink, 0) << CoreBase_GetLastError();
        ASSERT_TRUE(m_good.Start(m_wPort, m_cipher));
    }
    void TearDown() override
    {
        m_good.Stop();
        if (m_iLink >= 0) CoreBase_DestroyServerLink((DWORD)m_iLink);
        CoreFixture::TearDown();
    }

    Owner m_owner;
    SERVER_LINK_COND m_cond;
    uint16_t m_wPort = 0;
    int32_t m_iLink = -1;
    std::string m_dir;
    Bytes m_cipher;
    GoodDevice m_good;
};

// 200 connections announce a 16 MiB PUBLISH and send 1 KiB of it: together they hold a
// few KiB each, not 16 MiB each.
TEST_P(HostilePeers, AnnouncedHugeFramesHoldOnlyWhatArrived)
{
    Listen(30000);
    const uint64_t ullBase = CMqttParser::GetFrameBytesHeld();
    constexpr int kPeers = 200;
    std::vector<std::unique_ptr<Device>> peers;
    Bytes head{0x32};
    PutLen(head, 16u * 1024 * 1024);
    Bytes part(1024, 'h');
    for (int i = 0; i < kPeers; i++) {
        peers.push_back(std::make_unique<Device>());
        ASSERT_TRUE(peers.back()->Join(m_wPort, "big-" + std::to_string(i)));
        ASSERT_TRUE(peers.back()->Send(head));
        ASSERT_TRUE(peers.back()->Send(part));
    }
    EXPECT_TRUE(dtest::WaitFor([&] { return CMqttParser::GetFrameBytesHeld() - ullBase >= kPeers * 1029ull; }))
        << CMqttParser::GetFrameBytesHeld();
    EXPECT_LE(CMqttParser::GetFrameBytesHeld() - ullBase, kPeers * (uint64_t)MQTT_FRAME_BUFFER_STEP);
    std::this_thread::sleep_for(Ms(500));
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
    peers.clear();
    EXPECT_TRUE(dtest::WaitFor([&] { return CMqttParser::GetFrameBytesHeld() == ullBase; }))
        << "closed connections give their bytes back";
}

// A byte every 300 ms never leaves the connection silent, but neither a CONNECT nor a
// frame may take longer than the device time-out: both are closed long before their
// last byte would have come.
TEST_P(HostilePeers, TrickledConnectAndPublishAreDroppedAtTheirDeadlines)
{
    Listen(2000);
    const Bytes connect = ConnectFrame("slow-connect");
    Bytes publish = PublishFrame("site/5000/19715", Bytes(60, 'x'), 1, 7);
    Device slowConnect, slowPublish;
    ASSERT_TRUE(slowConnect.Connect(m_wPort));
    ASSERT_TRUE(slowPublish.Join(m_wPort, "slow-publish"));
    const auto t0 = Clock::now();
    double dConnectClosed = 0, dPublishClosed = 0;
    for (size_t i = 0; (dConnectClosed == 0 || dPublishClosed == 0) && SecondsSince(t0) < 60; i++) {
        if (dConnectClosed == 0 &&
            (i >= connect.size() || !slowConnect.Send(Bytes{connect[i]}) || ClosedNow(slowConnect)))
            dConnectClosed = SecondsSince(t0);
        if (dPublishClosed == 0 &&
            (i >= publish.size() || !slowPublish.Send(Bytes{publish[i]}) || ClosedNow(slowPublish)))
            dPublishClosed = SecondsSince(t0);
        std::this_thread::sleep_for(Ms(300));
    }
    // The whole CONNECT takes 0.3 s x its length to trickle in; the PUBLISH longer still.
    EXPECT_LT(dConnectClosed, 0.3 * (double)connect.size() - 1) << "the CONNECT was not cut at its deadline";
    EXPECT_LT(dPublishClosed, 0.3 * (double)publish.size() - 1) << "the PUBLISH was not cut at its deadline";
    EXPECT_GE(dConnectClosed, 1.9) << "not before the device time-out";
    EXPECT_GE(dPublishClosed, 1.9) << "not before the device time-out";
    EXPECT_TRUE(m_owner.WaitMqtt(MQTT_MSG_PRIVATE_ERROR, 2).size() >= 2);
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// 2000 connections that never send a CONNECT are all closed within the device time-out
// and a few heartbeats: closing a silent connection waits for nothing.
TEST_P(HostilePeers, SilentConnectionsAreAllClosedPromptly)
{
    Listen(2000);
    constexpr int kPeers = 2000;
    std::vector<std::unique_ptr<Device>> peers;
    for (int i = 0; i < kPeers; i++) {
        peers.push_back(std::make_unique<Device>());
        ASSERT_TRUE(peers.back()->Connect(m_wPort)) << i;
    }
    const auto t0 = Clock::now();
    int iClosed = 0;
    for (auto& p : peers) iClosed += p->WaitClosed(std::max(1, 30000 - (int)(SecondsSince(t0) * 1000))) ? 1 : 0;
    EXPECT_EQ(kPeers, iClosed) << "after " << SecondsSince(t0) << " s";
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Keep-alive honoured: silence ends a session after max(device time-out, 1.5 x keep-alive),
// never before; a device that pings within its keep-alive stays.
TEST_P(HostilePeers, KeepAliveTable)
{
    Listen(10000);
    struct Case {
        const char* pName;
        uint16_t wKeepAlive;
        int iPingEveryS;    // 0: silent
        double dNotBefore;  // s
        double dClosedBy;   // s; 0: must stay open
    } cases[] = {
        {"keep-alive 10 pinging every 7 s stays", 10, 7, 0, 0},
        {"keep-alive 10 silent goes after 15 s", 10, 0, 15, 27},
        {"keep-alive 5 silent goes at the device time-out", 5, 0, 10, 22},
    };
    std::vector<std::unique_ptr<Device>> devs;
    for (auto& c : cases) {
        devs.push_back(std::make_unique<Device>());
        ASSERT_TRUE(devs.back()->Connect(m_wPort));
        ASSERT_TRUE(devs.back()->Send(ConnectFrame(std::string("keep-") + c.pName, "dev-user", c.wKeepAlive)));
        uint8_t h = 0;
        Bytes body;
        ASSERT_TRUE(devs.back()->ReadFrame(&h, &body));
        ASSERT_EQ(0x20, h);
    }
    const auto t0 = Clock::now();
    std::vector<double> closedAt(devs.size(), 0);
    std::vector<double> lastPing(devs.size(), 0);
    while (SecondsSince(t0) < 30) {
        for (size_t i = 0; i < devs.size(); i++) {
            if (closedAt[i] != 0) continue;
            if (cases[i].iPingEveryS != 0 && SecondsSince(t0) - lastPing[i] >= cases[i].iPingEveryS) {
                lastPing[i] = SecondsSince(t0);
                uint8_t h = 0;
                Bytes body;
                if (!devs[i]->Send(Bytes{0xC0, 0x00}) || !devs[i]->ReadFrame(&h, &body) || h != 0xD0)
                    closedAt[i] = SecondsSince(t0);
            } else if (ClosedNow(*devs[i])) {
                closedAt[i] = SecondsSince(t0);
            }
        }
        std::this_thread::sleep_for(Ms(100));
    }
    for (size_t i = 0; i < devs.size(); i++) {
        SCOPED_TRACE(cases[i].pName);
        if (cases[i].dClosedBy == 0) {
            EXPECT_EQ(0, closedAt[i]) << "closed at " << closedAt[i] << " s";
        } else {
            EXPECT_GE(closedAt[i], cases[i].dNotBefore) << "closed early";
            EXPECT_GT(closedAt[i], 0) << "still open after 30 s";
            EXPECT_LE(closedAt[i], cases[i].dClosedBy);
        }
    }
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Answers to frames that came in one piece leave together (one send for many PINGRESPs),
// in order, and interleaved with what the owner answers.
TEST_P(HostilePeers, AnswersOfOnePieceLeaveTogetherInOrder)
{
    Listen(30000);
    Device orderly;
    ASSERT_TRUE(orderly.Join(m_wPort, "orderly"));
    Bytes pings;
    for (int i = 0; i < 1000; i++) pings.insert(pings.end(), {0xC0, 0x00});
    const Bytes publish = PublishFrame("site/5000/19715", m_cipher, 1, 0x4242);
    pings.insert(pings.end(), publish.begin(), publish.end());
    pings.insert(pings.end(), {0xC0, 0x00});
    ASSERT_TRUE(orderly.Send(pings));
    for (int i = 0; i < 1000; i++) {
        uint8_t h = 0;
        Bytes body;
        ASSERT_TRUE(orderly.ReadFrame(&h, &body)) << i;
        ASSERT_EQ(0xD0, h) << i;
    }
    uint8_t h = 0;
    Bytes body;
    ASSERT_TRUE(orderly.ReadFrame(&h, &body));
    EXPECT_EQ(0x40, h);
    EXPECT_EQ((Bytes{0x42, 0x42}), body);
    ASSERT_TRUE(orderly.ReadFrame(&h, &body));
    EXPECT_EQ(0xD0, h);

    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Connections that flood PINGREQ and read every answer, more of them than the completion
// queue has workers: each takes its turns behind the others, so a device that comes
// meanwhile connects and has its alarm acknowledged, the good device keeps its PUBACKs,
// and no flooder is closed (they break no rule).
TEST_P(HostilePeers, PingFloodersLeaveTheirTurnToOtherDevices)
{
    // Millions of PINGREQs: neither logged line by line nor recorded by the owner.
    CoreBase_ClearLogTag();
    m_owner.m_iUnrecordedType = MQTT_MSG_PINGREQ;
    Listen(30000);
    constexpr int kThreads = 8, kPerThread = 12;
    std::vector<std::unique_ptr<Device>> flooders;
    for (int i = 0; i < kThreads * kPerThread; i++) {
        flooders.push_back(std::make_unique<Device>());
        ASSERT_TRUE(flooders.back()->Join(m_wPort, "flooder-" + std::to_string(i))) << i;
    }
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> ullAnswered{0};
    std::atomic<int> iClosed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            const Bytes pings = [] {
                Bytes b;
                for (int i = 0; i < 2048; i++) b.insert(b.end(), {0xC0, 0x00});
                return b;
            }();
            std::vector<uint8_t> buf(65536);
            std::vector<bool> dead(kPerThread, false);
            while (!bStop.load()) {
                for (int k = 0; k < kPerThread; k++) {
                    if (dead[k]) continue;
                    const int fd = flooders[t * kPerThread + k]->Fd();
                    (void)::send(fd, pings.data(), pings.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (r > 0) ullAnswered += (uint64_t)r;
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        dead[k] = true;
                        iClosed++;
                    }
                }
            }
        });
    }
    // Flooding in earnest: every flooder spent its credit and is held back, logged once each.
    constexpr size_t kFlooders = kThreads * kPerThread;
    EXPECT_TRUE(dtest::WaitFor([&] { return m_sink.Count("Control Frames Held") >= kFlooders; }, 60000))
        << m_sink.Count("Control Frames Held");
    EXPECT_GE(ullAnswered.load(), kFlooders * 2u * MQTT_SESSION_CONTROL_BURST);
    Device newcomer;
    EXPECT_TRUE(newcomer.Connect(m_wPort));
    EXPECT_TRUE(newcomer.Send(ConnectFrame("newcomer")));
    uint8_t h = 0;
    Bytes body;
    EXPECT_TRUE(newcomer.ReadFrame(&h, &body, 60000)) << "no CONNACK";
    EXPECT_EQ(0x20, h);
    EXPECT_TRUE(newcomer.Send(PublishFrame("site/5000/19715", m_cipher, 1, 0x77)));
    EXPECT_TRUE(newcomer.ReadFrame(&h, &body, 60000)) << "no PUBACK";
    EXPECT_EQ(0x40, h);
    EXPECT_EQ((Bytes{0x00, 0x77}), body);
    const uint64_t ullBefore = ullAnswered.load();
    EXPECT_TRUE(dtest::WaitFor([&] { return ullAnswered.load() > ullBefore; })) << "the flooders are still served";
    bStop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, iClosed.load());
    EXPECT_EQ(kFlooders, m_sink.Count("Control Frames Held"));
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// PINGREQs of an ordinary device (a few per keep-alive, or a burst within the credit) are
// answered as they come and never held back; a device past its credit is held, and still
// gets every answer in order.
TEST_P(HostilePeers, PingsWithinTheCreditAreNeverHeldAndPastItStillAnswered)
{
    struct Row {
        const char* pszName;
        int iWrites;
        int iPingsPerWrite;
        bool bHeld;
    };
    const Row rows[] = {
        {"a few, one at a time", 3, 1, false},
        {"a burst within the credit", 1, MQTT_SESSION_CONTROL_BURST - 24, false},
        {"past the credit", 1, 8 * MQTT_SESSION_CONTROL_BURST, true},
    };
    // Neither logged line by line nor recorded: handled faster than the credit grows.
    CoreBase_ClearLogTag();
    m_owner.m_iUnrecordedType = MQTT_MSG_PINGREQ;
    Listen(30000);
    int iRow = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszName);
        Device dev;
        ASSERT_TRUE(dev.Join(m_wPort, "pinger-" + std::to_string(iRow++)));
        const DWORD dwHeldBefore = CMqttServerSession::GetHeldTurns();
        for (int w = 0; w < r.iWrites; w++) {
            Bytes pings;
            for (int i = 0; i < r.iPingsPerWrite; i++) pings.insert(pings.end(), {0xC0, 0x00});
            ASSERT_TRUE(dev.Send(pings));
            for (int i = 0; i < r.iPingsPerWrite; i++) {
                uint8_t h = 0;
                Bytes body;
                ASSERT_TRUE(dev.ReadFrame(&h, &body, 30000)) << "answer " << i << " of write " << w;
                ASSERT_EQ(0xD0, h);
                ASSERT_TRUE(body.empty());
            }
        }
        if (r.bHeld) {
            EXPECT_LT(dwHeldBefore, CMqttServerSession::GetHeldTurns());
        } else {
            EXPECT_EQ(dwHeldBefore, CMqttServerSession::GetHeldTurns());
        }
    }
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Devices that leave their answers unread, with the output cap at dwCapKB (0: default).
class UnreadAnswers : public HostilePeers {
protected:
    void StartWithCap(DWORD dwCapKB)
    {
        uint8_t byAbility[256] = {0};
        std::memcpy(byAbility + 12, &dwCapKB, sizeof(dwCapKB));
        ASSERT_TRUE(CoreBase_SetSDKInitCfg(1, byAbility));
        HostilePeers::SetUp();
        // Millions of PINGREQs: neither logged line by line nor recorded by the owner.
        CoreBase_ClearLogTag();
        m_owner.m_iUnrecordedType = MQTT_MSG_PINGREQ;
    }
    void SetUp() override {}
    std::string Peer(const std::string& args)
    {
        return dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/link/mqtt/unread_answers_peer.py " + args + " --port " +
               std::to_string(m_wPort) + " 2>&1";
    }
};

// A device that sends requests and never reads is closed once its unread answers pass
// the cap, counting what the socket holds for it as well as the session's queue: with
// the socket's megabytes uncounted a device that sent a bounded amount was never
// closed. Both modes (a session with a receive thread of its own writes synchronously,
// and the socket takes the answers). The good device keeps its PUBACKs meanwhile.
TEST_P(UnreadAnswers, FloodWithoutReadingIsClosedAtItsCap)
{
    struct Row {
        const char* pszName;
        const char* pszArgs;
    };
    // 1 MiB of PUBLISH requests brings about 600 KB of PUBACKs: past the 64 KiB cap, well
    // within what the socket holds for a peer that does not read.
    const Row rows[] = {
        {"until closed", "--publish"},
        {"a bounded amount", "--publish --bytes 1048576"},
    };
    StartWithCap(64);
    m_owner.m_iUnrecordedType = MQTT_MSG_PUBLISH;
    Listen(30000);
    const uint64_t ullQueuedBefore = CSendAccount::GetQueuedTotal();
    int iRow = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszName);
        const std::string strId = "flooder-" + std::to_string(iRow++);
        const DWORD dwCapClosedBefore = CMqttServerSession::GetOutputCapClosures();
        const size_t nLogged = m_sink.Count("Output Cap Exceeded");
        std::string out;
        const int iStatus =
            dtest::RunCommand(Peer(std::string("flood --client-id ") + strId + " --seconds 60 " + r.pszArgs), &out);
        EXPECT_EQ(0, iStatus) << out;
        EXPECT_NE(std::string::npos, out.find("closed")) << out;
        const auto errors = m_owner.WaitFor(
            [&](const Seen& x) { return x.byMsgType == MQTT_MSG_PRIVATE_ERROR && x.clientID == strId; });
        EXPECT_EQ(1u, errors.size());
        EXPECT_EQ(dwCapClosedBefore + 1, CMqttServerSession::GetOutputCapClosures());
        // The log line reaches the sink from the log's writer: it may come a little later.
        EXPECT_TRUE(dtest::WaitFor([&] { return m_sink.Count("Output Cap Exceeded") > nLogged; }));
        EXPECT_EQ(nLogged + 1, m_sink.Count("Output Cap Exceeded")) << "logged once";
    }
    EXPECT_TRUE(dtest::WaitFor([&] { return CSendAccount::GetQueuedTotal() == ullQueuedBefore; }))
        << "a closed session's queue is given back: " << CSendAccount::GetQueuedTotal();
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Frames may take longer than the device time-out (the frame deadline is a minute).
class SlowLargeFrames : public HostilePeers {
protected:
    void SetUp() override
    {
        SetAbility(&CORE_ABILITY_CFG::dwMqttFrameTimeOut, 60000);
        HostilePeers::SetUp();
    }
};

// A large PUBLISH that trickles in for longer than the silence time-out: the socket may
// hold its bytes back till the rest is there, but they came, so the device is not silent;
// its alarm arrives whole and is acknowledged.
TEST_P(SlowLargeFrames, TrickledBytesOfALargeFrameKeepTheDeviceAlive)
{
    Listen(2000);
    Bytes plain(200 * 1024);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<uint8_t>(i * 7 + 1);
    const Bytes cipher = OpensslEncrypt(m_dir, plain, kKey, kIV);
    ASSERT_FALSE(cipher.empty());
    const Bytes publish = PublishFrame("site/5000/19715", cipher, 1, 9);
    // Keep-alive 5: silent for two heartbeats of 5 s, the device is closed.
    Device slow;
    ASSERT_TRUE(slow.Connect(m_wPort));
    ASSERT_TRUE(slow.Send(ConnectFrame("slow-large", "dev-user", 5)));
    uint8_t h = 0;
    Bytes body;
    ASSERT_TRUE(slow.ReadFrame(&h, &body));
    ASSERT_EQ(0x20, h);
    // 40000 bytes, then 4500 every half second: about 18 s for the whole frame.
    const auto t0 = Clock::now();
    size_t off = 0;
    for (size_t n = 40000; off < publish.size(); n = 4500) {
        const size_t k = std::min(n, publish.size() - off);
        ASSERT_TRUE(slow.Send(Bytes(publish.begin() + off, publish.begin() + off + k))) << "at " << off;
        off += k;
        ASSERT_FALSE(ClosedNow(slow)) << "closed after " << SecondsSince(t0) << " s, " << off << " bytes sent";
        if (off < publish.size()) std::this_thread::sleep_for(Ms(500));
    }
    ASSERT_TRUE(slow.ReadFrame(&h, &body, 20000)) << "no PUBACK";
    EXPECT_EQ(0x40, h);
    EXPECT_EQ((Bytes{0x00, 0x09}), body);
    const auto pubs =
        m_owner.WaitFor([](const Seen& x) { return x.byMsgType == MQTT_MSG_PUBLISH && x.clientID == "slow-large"; }, 1);
    ASSERT_EQ(1u, pubs.size());
    EXPECT_TRUE(pubs[0].data == plain) << "what the owner saw: " << pubs[0].data.size() << " bytes";
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// Asynchronous IO only: a session with a receive thread of its own writes synchronously,
// so a device that stops reading for longer than the send time-out is closed there.
class SlowReader : public UnreadAnswers {};

// A device that writes many requests and reads only after a pause gets every answer,
// PINGRESPs and PUBACKs in the order of its requests, however many had to wait.
TEST_P(SlowReader, GetsEveryAnswerInOrder)
{
    StartWithCap(16 * 1024);
    Listen(30000);
    // The device starts reading once answers wait in the session's queue (or after a
    // minute): however slow the build, some of them have had to wait.
    const std::string strGo = m_dir + "/go";
    std::atomic<bool> bDone{false};
    std::atomic<uint64_t> ullMaxQueued{0};
    std::thread watch([&] {
        const auto t0 = Clock::now();
        bool bGo = false;
        while (!bDone.load()) {
            const uint64_t q = CSendAccount::GetQueuedTotal();
            if (q > ullMaxQueued.load()) ullMaxQueued = q;
            if (!bGo && (q > 0 || SecondsSince(t0) > 60)) {
                std::ofstream(strGo).put('1');
                bGo = true;
            }
            std::this_thread::sleep_for(Ms(5));
        }
    });
    std::string out;
    // 1.2 million PUBLISHes, the first 400 with two PINGREQs before them (within the
    // control credit): about 4.8 MB of answers, more than the socket holds for a peer that
    // does not read and below the cap.
    m_owner.m_iUnrecordedType = MQTT_MSG_PUBLISH;
    const int iStatus = dtest::RunCommand(
        Peer("slow --client-id slow-reader --rounds 1200000 --pings 2 --ping-rounds 400 --topic t --go-file " + strGo),
        &out);
    bDone = true;
    watch.join();
    EXPECT_EQ(0, iStatus) << out;
    EXPECT_NE(std::string::npos, out.find("ok 1200800")) << out;
    EXPECT_GT(ullMaxQueued.load(), 0u) << "the answers did not have to wait";
    EXPECT_TRUE(
        m_owner
            .WaitFor([](const Seen& s) { return s.byMsgType == MQTT_MSG_PRIVATE_ERROR && s.clientID == "slow-reader"; })
            .size() == 1)
        << "the session ends with the device's close";
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
}

// A frame budget of 1 MiB, small enough for a few hundred connections to fill.
class TightFrameBudget : public HostilePeers {
protected:
    void SetUp() override
    {
        SetAbility(&CORE_ABILITY_CFG::dwMqttFrameBudgetMB, 1);
        HostilePeers::SetUp();
    }
    void TearDown() override
    {
        HostilePeers::TearDown();
        CMqttParser::SetFrameBudget(0);
    }
};

// Connections that never CONNECT announce a 64 KiB CONNECT and send 33 KB of it, until the
// budget refuses them: the good device goes on publishing and is answered, a device that
// connects now publishes too, and the holders make room: those chosen are closed, each
// logged once.
TEST_P(TightFrameBudget, HoldersOfTheBudgetShutNoDeviceOut)
{
    Listen(30000);
    Bytes head{0x10};
    PutLen(head, MQTT_MAX_FRAME_BEFORE_CONNECT - 4);
    const Bytes part(33 * 1000, 'a');
    std::vector<std::unique_ptr<Device>> holders;
    // Over asynchronous IO a frame's rest waits in the socket till it can come whole, so
    // each holds a step there: enough of them to fill the budget either way.
    for (int i = 0; i < 300; i++) {
        holders.push_back(std::make_unique<Device>());
        ASSERT_TRUE(holders.back()->Connect(m_wPort));
        ASSERT_TRUE(holders.back()->Send(head));
        ASSERT_TRUE(holders.back()->Send(part));
    }
    // Full: more than the budget was sent, and what is held is near it.
    EXPECT_TRUE(dtest::WaitFor([] { return CMqttParser::GetFrameBytesHeld() + 64 * 1024 > 1024 * 1024; }))
        << CMqttParser::GetFrameBytesHeld();
    Device late;
    ASSERT_TRUE(late.Join(m_wPort, "late-device"));
    for (uint16_t wID = 1; wID <= 20; wID++) {
        ASSERT_TRUE(late.Send(PublishFrame("site/5000/19715", m_cipher, 1, wID)));
        uint8_t h = 0;
        Bytes body;
        ASSERT_TRUE(late.ReadFrame(&h, &body)) << wID;
        EXPECT_EQ(0x40, h);
        EXPECT_EQ((Bytes{0, uint8_t(wID)}), body);
    }
    EXPECT_TRUE(m_good.Stop()) << m_good.Figures();
    // Those chosen to give way (they send nothing more) are closed at the next heartbeat,
    // each logged once when chosen and once when closed. Over asynchronous IO every holder
    // has no more than its share (the rest waits in its socket): none is chosen there.
    if (!GetParam()) {
        EXPECT_TRUE(dtest::WaitFor([&] { return m_sink.Count("gives way") > 0; })) << m_sink.Tail(20);
    }
    EXPECT_TRUE(dtest::WaitFor([&] { return m_sink.Count("Frame Budget Give Way") >= m_sink.Count("gives way"); }))
        << m_sink.Count("Frame Budget Give Way") << " of " << m_sink.Count("gives way");
    std::this_thread::sleep_for(Ms(500));
    EXPECT_EQ(m_sink.Count("gives way"), m_sink.Count("Frame Budget Give Way"));
}

INSTANTIATE_TEST_SUITE_P(Modes, TightFrameBudget, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });
INSTANTIATE_TEST_SUITE_P(Modes, UnreadAnswers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });
INSTANTIATE_TEST_SUITE_P(Modes, SlowReader, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Async"); });

INSTANTIATE_TEST_SUITE_P(Modes, SlowLargeFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });
INSTANTIATE_TEST_SUITE_P(Modes, HostilePeers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });

}  // namespace

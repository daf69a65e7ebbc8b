// Owners exchanging messages through the impairment relay: every message arrives
// once, in order and intact, at each loss level; the relay's own impairments work.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "ImpairRelay.h"
#include "rudp_test_util.h"

using namespace rudptest;

namespace {

class RudpRelay : public RudpCoreTest {};

// The rows below fill this by position, so the field order matters. The rates are fractions of 1
// and the times are in milliseconds.
struct Level {
    const char* name;
    double loss;
    double burstStart;
    uint32_t delay, jitter;
    double reorder, dup;
};

TEST_F(RudpRelay, MessagesOnceInOrderIntact)
{
    const Level levels[] = {
        {"0%", 0, 0, 0, 0, 0, 0},
        {"1%", 0.01, 0.002, 2, 3, 0.01, 0.01},
        {"5%", 0.05, 0.005, 3, 5, 0.03, 0.02},
        {"10%", 0.10, 0.01, 3, 6, 0.05, 0.03},
    };
    // 1438 bytes is one unit's payload and 1439 needs a second; 184064 is 128 * 1438, the largest
    // message SendTo accepts. The closing 1 shows that a tiny message still keeps its place behind
    // the largest.
    const size_t sizes[] = {8, 100, 1438, 1439, 3000, 20000, 65536, 184064, 1};
    for (const Level& lv : levels) {
        SCOPED_TRACE(lv.name);
        Received server;
        uint16_t port = 0;
        const int32_t hListen = MakeListener(&server, &port);
        // Set up before the first ASSERT, because a failed ASSERT returns at once and skips the
        // closes at the end of the loop.
        Closer closer_hListen{hListen};
        ASSERT_GE(hListen, 0);
        impair::RelayConfig cfg;
        cfg.wTargetPort = port;
        cfg.ullSeed = 42;
        // Both directions get the same treatment, so ACKs are lost as well as DATA. A lost ACK
        // makes the sender repeat a block the receiver already has, which must not be delivered
        // twice.
        for (impair::Impairment* imp : {&cfg.up, &cfg.down}) {
            imp->dLoss = lv.loss;
            imp->dBurstStart = lv.burstStart;
            imp->dBurstEnd = 0.3;
            imp->dBurstLoss = 0.8;
            imp->dwDelayMs = lv.delay;
            imp->dwJitterMs = lv.jitter;
            imp->dReorder = lv.reorder;
            imp->dwReorderMs = 15;
            imp->dDuplicate = lv.dup;
        }
        impair::Relay relay(cfg);
        ASSERT_TRUE(relay.Start());

        QZUDP_CREATE_COND c = Cond(1);
        const int32_t hClient = COM_QZUDP_Create(&c);
        Closer closer_hClient{hClient};
        ASSERT_GE(hClient, 0);
        QZUDP_ADDR to = Loopback(relay.Port());
        ASSERT_TRUE(COM_QZUDP_Connect(hClient, &to, 10000));
        std::vector<Bytes> sent;
        for (size_t s : sizes) {
            sent.push_back(MakeMessage((uint32_t)sent.size(), s, 7));
            // A full queue makes SendTo wait, here for up to 60 s, while lost blocks are resent.
            // The length passed is that of the built message, not s.
            ASSERT_EQ(COM_QZUDP_SendTo(hClient, sent.back().data(), (DWORD)sent.back().size(), nullptr, 60000),
                      (int32_t)sent.back().size());
        }
        // Uses >= so that an extra delivery also ends the wait; the exact count is checked after
        // the pause.
        ASSERT_TRUE(server.WaitFor([&](Received& r) { return r.data.size() >= sent.size(); }, 180000))
            << server.data.size() << " of " << sent.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // duplicates would show now
        {
            // Not held across the close below: the owner's threads still call back.
            std::lock_guard<std::mutex> g(server.mu);
            ASSERT_EQ(server.data.size(), sent.size());
            for (size_t i = 0; i < sent.size(); i++) {
                const Bytes& got = server.data[i].second;
                ASSERT_GE(got.size(), 8u);
                // Bytes 0 to 3 carry the index and bytes 4 to 7 a checksum of the rest, so a
                // failure here tells a wrong order from damaged content.
                EXPECT_EQ(U32(got, 0), i) << "in order";
                EXPECT_EQ(U32(got, 4), Crc(got.data() + 8, got.size() - 8)) << "intact";
                EXPECT_EQ(got, sent[i]);
            }
            // The first level drops nothing. The two directions are summed because at 1% one of
            // them may well lose no datagram in so short an exchange.
            if (lv.loss > 0) {
                const impair::RelayStats st = relay.Stats();
                EXPECT_GT(st.ullUpDropped + st.ullDownDropped, 0u) << "the relay did drop";
            }
        }
        COM_QZUDP_Close(hClient);
        COM_QZUDP_Close(hListen);
        relay.Stop();
    }
}

TEST_F(RudpRelay, ScriptedDropOfTheInitAck)
{
    // The first INIT_ACK is lost: the connect still succeeds on a later INIT.
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    impair::RelayConfig cfg;
    cfg.wTargetPort = port;
    // Indexes count from 1 within a direction, so this is the first datagram from the listener to
    // the client.
    cfg.down.setDropIndex = {1};
    impair::Relay relay(cfg);
    ASSERT_TRUE(relay.Start());
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t hClient = COM_QZUDP_Create(&c);
    Closer closer_hClient{hClient};
    QZUDP_ADDR to = Loopback(relay.Port());
    ASSERT_TRUE(COM_QZUDP_Connect(hClient, &to, 5000));
    EXPECT_EQ(relay.Stats().ullDownDropped, 1u);
    Bytes m = MakeMessage(0, 500, 1);
    ASSERT_EQ(COM_QZUDP_SendTo(hClient, m.data(), (DWORD)m.size(), nullptr, 5000), 500);
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.data.size() == 1; }));
    EXPECT_EQ(server.data[0].second, m);
}

TEST_F(RudpRelay, RelayImpairmentsAreSeededAndCounted)
{
    RawPeer target;
    RawPeer client;
    impair::RelayConfig cfg;
    cfg.wTargetPort = target.Port();
    cfg.ullSeed = 9;
    cfg.up.dLoss = 0.5;
    cfg.up.dDuplicate = 0.2;
    cfg.up.setDropIndex = {1};
    auto run = [&]() {
        // A new relay for each run starts again from seed 9, which makes the two results
        // comparable.
        impair::Relay relay(cfg);
        EXPECT_TRUE(relay.Start());
        std::vector<int> seen;
        for (int i = 0; i < 200; i++) client.SendTo(relay.Port(), Bytes{(uint8_t)i});
        // 300 ms of silence ends a run and leaves the shared target socket empty for the next one.
        for (;;) {
            Bytes b = target.Recv(300);
            if (b.empty()) break;
            seen.push_back(b[0]);
        }
        const impair::RelayStats st = relay.Stats();
        EXPECT_EQ(st.ullUpIn, 200u);
        EXPECT_EQ(st.ullUpOut, seen.size());
        return seen;
    };
    const std::vector<int> a = run();
    const std::vector<int> b = run();
    EXPECT_EQ(a, b) << "one seed, one fate per datagram";
    EXPECT_TRUE(std::find(a.begin(), a.end(), 0) == a.end()) << "scripted drop of the first";
    // 199 datagrams at a loss of 0.5 leave about 100, and duplicates at 0.2 raise that to about
    // 119; the limits leave wide room around it.
    EXPECT_GT(a.size(), 60u);
    EXPECT_LT(a.size(), 160u);
    // Answers go back to the client through the same upstream socket.
    impair::RelayConfig plain;
    plain.wTargetPort = target.Port();
    impair::Relay relay(plain);
    ASSERT_TRUE(relay.Start());
    client.SendTo(relay.Port(), Bytes{1});
    uint16_t from = 0;
    ASSERT_EQ(target.Recv(2000, &from).size(), 1u);
    target.SendTo(from, Bytes{2, 3});
    EXPECT_EQ(client.Recv(2000), (Bytes{2, 3}));
}

}  // namespace

// A stream client father reaching a listening father through the impairment
// relay: payloads arrive once, in order and intact at each loss level; a close
// reaches the server at once; closes race with traffic under a watchdog.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "ImpairRelay.h"
#include "rudp/QZClientStream.h"
#include "rudp/QZUDPLink.h"
#include "qz_stream_test_util.h"

using namespace rudptest;
using namespace qztest;

namespace {

// Stores one payload, waiting while the send ring is full.
bool SendAll(int32_t h, const Bytes& m)
{
    // A return of 0 means no room yet and is tried again. With 60000 tries and a 1 ms sleep, a
    // ring that never drains fails after a minute or more. A negative or partial result fails at
    // once.
    for (int i = 0; i < 60000; i++) {
        const int32_t r = COM_QZUDP_SendTo(h, m.data(), (DWORD)m.size(), nullptr, 0);
        if (r == (int32_t)m.size()) return true;
        if (r != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Counts the bytes the client still keeps for resending, so 0 means everything was acknowledged. A
// handle that no longer resolves to a link also gives 0. The guard is taken before the lookup and
// held until the count is read.
DWORD Unacked(int32_t h)
{
    Kavrin::CRWGuard g(h);
    auto* p = Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUDPLink>(h);
    return p != nullptr ? p->GetClientStream()->GetCounts().dwRBufDataLen : 0;
}

class StreamRelay : public RudpCoreTest {};

TEST_F(StreamRelay, PayloadsArriveOnceInOrderIntactAtEachLossLevel)
{
    const struct {
        const char* name;
        double loss, reorder, dup;
        uint32_t delay, jitter;
    } levels[] = {
        {"0%", 0, 0, 0, 0, 0},
        {"1%", 0.01, 0.01, 0.01, 2, 3},
        {"5%", 0.05, 0.03, 0.02, 3, 5},
    };
    // 9982 is the largest payload the stream sender takes; with its 16-byte header it makes a
    // 9998-byte datagram.
    const size_t sizes[] = {1400, 9982};
    for (const auto& lv : levels) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(lv.name) + " " + std::to_string(size));
            Received server;
            uint16_t port = 0;
            const int32_t hListen = StreamListener(&server, &port);
            // Declared after server and so destroyed before it: when a failed ASSERT leaves the
            // test early, the callbacks' target outlives the closer.
            Closer closerListen{hListen};
            ASSERT_GE(hListen, 0);
            impair::RelayConfig cfg;
            cfg.wTargetPort = port;
            cfg.ullSeed = 21;
            // Both directions get the same impairment, so ACKs are lost, delayed and doubled as
            // well as data.
            for (impair::Impairment* imp : {&cfg.up, &cfg.down}) {
                imp->dLoss = lv.loss;
                imp->dwDelayMs = lv.delay;
                imp->dwJitterMs = lv.jitter;
                imp->dReorder = lv.reorder;
                imp->dwReorderMs = 15;
                imp->dDuplicate = lv.dup;
            }
            impair::Relay relay(cfg);
            ASSERT_TRUE(relay.Start());
            int32_t hClient = -1;
            // The handshake crosses the lossy relay too, so a single failed attempt is no failure
            // of the test.
            for (int i = 0; i < 5 && hClient < 0; i++) hClient = StreamClient(relay.Port());
            Closer closerClient{hClient};
            ASSERT_GE(hClient, 0);
            // At 9982 bytes this is about 3 MB, more than a 2 MiB ring holds (209 such entries),
            // so sending then relies on ACKs to free room.
            const uint32_t count = 300;
            std::vector<Bytes> sent;
            for (uint32_t i = 0; i < count; i++) {
                sent.push_back(MakeMessage(i, size, 5));
                ASSERT_TRUE(SendAll(hClient, sent.back())) << i;
            }
            ASSERT_TRUE(server.WaitFor([&](Received& r) { return r.data.size() >= count; }, 240000))
                << server.data.size() << " of " << count;
            // Once nothing is unacknowledged, no resend is due. The pause below then only has to
            // outlast copies held in the relay, at most 3 + 5 + 15 ms by the configured delays.
            ASSERT_TRUE(dtest::WaitFor([&] { return Unacked(hClient) == 0; }, 60000));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // duplicates would show now
            {
                std::lock_guard<std::mutex> g(server.mu);
                ASSERT_EQ(count, server.data.size());
                for (size_t i = 0; i < count; i++) {
                    const Bytes& got = server.data[i].second;
                    ASSERT_EQ(size, got.size());
                    // Bytes 0 to 3 carry the message index, bytes 4 to 7 the checksum of
                    // everything from byte 8 on.
                    EXPECT_EQ(i, U32(got, 0)) << "in order";
                    EXPECT_EQ(U32(got, 4), Crc(got.data() + 8, got.size() - 8)) << "intact";
                    EXPECT_EQ(i == 0 ? 0u : 1u, server.types[i]);
                }
                EXPECT_TRUE(server.stops.empty());
            }
            // Guards against a relay that passes everything, which would make the lossy levels
            // prove nothing.
            if (lv.loss > 0) {
                const impair::RelayStats st = relay.Stats();
                EXPECT_GT(st.ullUpDropped + st.ullDownDropped, 0u) << "the relay did drop";
            }
            // The client's close reaches the server at once, not after its 90 s silence.
            COM_QZUDP_Close(hClient);
            // Keeps the closer from closing the same handle a second time.
            closerClient.h = -1;
            // The 20 s limit is well below the silence time-out, so only the close itself can
            // satisfy it. The relay must still be running here to carry it.
            EXPECT_TRUE(server.WaitFor([](Received& r) { return r.stops.size() == 1; }, 20000));
            COM_QZUDP_Close(hListen);
            closerListen.h = -1;
            relay.Stop();
        }
    }
}

TEST_F(StreamRelay, ClosesRaceWithTraffic)
{
    Watchdog dog(240);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        Received server;
        uint16_t port = 0;
        const int32_t hListen = StreamListener(&server, &port);
        ASSERT_GE(hListen, 0);
        std::vector<int32_t> clients;
        for (int i = 0; i < 4; i++) {
            const int32_t h = StreamClient(port, 3000);
            if (h >= 0) clients.push_back(h);
        }
        ASSERT_FALSE(clients.empty());
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int32_t h : clients) {
            senders.emplace_back([h, &stop] {
                const Bytes m = MakeMessage(1, 4000, 2);
                while (!stop.load()) {
                    // A full ring (0) keeps the loop going; a negative result, as after the handle
                    // is closed, ends the thread.
                    if (COM_QZUDP_SendTo(h, m.data(), (DWORD)m.size(), nullptr, 0) < 0) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        }
        // Grows from 100 to 460 ms over the ten rounds, so the closes hit the traffic at different
        // points.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 40 * round));
        // Children closed by their user while data flows, then fathers from other threads.
        server.WaitFor([](Received& r) { return !r.data.empty(); }, 5000);
        std::vector<int32_t> children;
        {
            // Child handles are known only from delivered data. They are copied under the lock and
            // closed after its release, so callbacks that need the mutex can go on.
            std::lock_guard<std::mutex> g(server.mu);
            for (const auto& d : server.data)
                if (std::find(children.begin(), children.end(), d.first) == children.end()) children.push_back(d.first);
        }
        // In even rounds the father's close runs while its children are closed.
        std::thread closeListen([&] {
            if (round % 2 == 0) COM_QZUDP_Close(hListen);
        });
        for (int32_t c : children) COM_QZUDP_Close(c);
        std::vector<std::thread> closers;
        // Each client is closed on its own thread while its sender may be inside a send; stop is
        // set only after these closes return.
        for (int32_t h : clients) closers.emplace_back([h] { COM_QZUDP_Close(h); });
        for (auto& t : closers) t.join();
        stop.store(true);
        for (auto& t : senders) t.join();
        closeListen.join();
        if (round % 2 != 0) COM_QZUDP_Close(hListen);
        // Once the father's close has returned, no callback comes any more.
        const int before = [&] {
            std::lock_guard<std::mutex> g(server.mu);
            return (int)(server.data.size() + server.stops.size() + server.raw.size());
        }();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> g(server.mu);
        EXPECT_EQ(before, (int)(server.data.size() + server.stops.size() + server.raw.size()));
        EXPECT_EQ(0, server.inCallback.load());
    }
}

}  // namespace

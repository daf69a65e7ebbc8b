// Closing owners and sessions while their threads and callbacks run. A watchdog
// turns a deadlock into a failure with a message instead of a hung test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ImpairRelay.h"
#include "rudp_test_util.h"

using namespace rudptest;

namespace {

class RudpCloseRaces : public RudpCoreTest {};

// The caller owns the handle only when it is not negative. After a failed connect it has already
// been closed here.
int32_t ConnectTo(uint16_t port)
{
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t h = COM_QZUDP_Create(&c);
    if (h < 0) return -1;
    QZUDP_ADDR to = Loopback(port);
    if (!COM_QZUDP_Connect(h, &to, 3000)) {
        COM_QZUDP_Close(h);
        return -1;
    }
    return h;
}

TEST_F(RudpCloseRaces, ClientsComeAndGoWhileTheListenerCloses)
{
    // Declared ahead of the Closer and so destroyed after it, which puts the final close under the
    // time limit too.
    Watchdog dog(120);
    Received server;
    uint16_t port = 0;
    const int32_t hListen = MakeListener(&server, &port);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    std::atomic<int> connected{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; t++) {
        // t is copied because the loop goes on changing it. The rest is shared by reference, which
        // is fine as the threads are joined in this scope.
        clients.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                const int32_t h = ConnectTo(port);
                // A failed connect is skipped and not counted as an error. Of the 24 attempts only
                // one has to succeed.
                if (h < 0) continue;
                connected++;
                Bytes m(3000 + t * 100, (uint8_t)t);
                // Results are ignored, since the point is to have data under way when the handle
                // closes.
                for (int i = 0; i < 5; i++) COM_QZUDP_SendTo(h, m.data(), (DWORD)m.size(), nullptr, 500);
                // Odd rounds end the connection before closing the handle and even rounds just
                // close it, so both ways of leaving are tried.
                if (round % 2) COM_QZUDP_CloseConnect(h);
                COM_QZUDP_Close(h);
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_GT(connected.load(), 0);
    // Sessions, callbacks and sends are still in flight when the owner goes.
    EXPECT_TRUE(COM_QZUDP_Close(hListen));
    EXPECT_EQ(server.overlap.load(), 0) << "callbacks never overlap";
}

// Closes its own owner from inside the callback: refused, not deadlocked.
struct SelfCloser {
    std::atomic<int32_t> handle{-1};
    // -2 means not tried yet. It differs from both results the close can give.
    std::atomic<int> result{-2};
    std::atomic<DWORD> error{0};
    static void Cb(void* p, QZUDP_RECV_DATA* d)
    {
        auto* self = static_cast<SelfCloser*>(p);
        // Only the first data message tries to close. Stop messages and later data are passed
        // over.
        if (d->enumDataType == 1 && d->dwMsgType != 2 && self->result.load() == -2) {
            self->result = COM_QZUDP_Close(self->handle.load());
            self->error = CoreBase_GetLastError();
        }
    }
};

TEST_F(RudpCloseRaces, FatherClosedFromItsOwnCallbackIsRefused)
{
    Watchdog dog(60);
    SelfCloser closer;
    QZUDP_CREATE_COND c = Cond(0);
    const int32_t hListen = COM_QZUDP_Create(&c);
    Closer closer_hListen{hListen};
    ASSERT_GE(hListen, 0);
    // Set before listening starts, because the callback reads it and may run from then on.
    closer.handle = hListen;
    QZUDP_ADDR any = Loopback(0);
    ASSERT_TRUE(COM_QZUDP_Bind(hListen, &any));
    ASSERT_TRUE(COM_QZUDP_Listen(hListen, &closer, &SelfCloser::Cb));
    const int32_t h = ConnectTo(OwnerPort(hListen));
    Closer closer_h{h};
    ASSERT_GE(h, 0);
    Bytes m = {1, 2, 3};
    ASSERT_EQ(COM_QZUDP_SendTo(h, m.data(), 3, nullptr, 1000), 3);
    ASSERT_TRUE(dtest::WaitFor([&] { return closer.result.load() != -2; }, 10000));
    // Zero is FALSE, so the close was refused, with 12 as the reason.
    EXPECT_EQ(closer.result.load(), 0);
    EXPECT_EQ(closer.error.load(), 12u);
    // The same close succeeds from the test's own thread, so the refusal left the owner intact.
    EXPECT_TRUE(COM_QZUDP_Close(hListen));
    EXPECT_TRUE(COM_QZUDP_Close(h));
}

// A callback that takes its time while SetRecvFun swaps it out.
struct Slow {
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    static void Cb(void* p, QZUDP_RECV_DATA*)
    {
        auto* self = static_cast<Slow*>(p);
        self->running = 1;
        // Long enough for the test to see running at 1 and call SetRecvFun while the callback is
        // still inside.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Counted before running drops, so once running is back to 0 the call is already in the
        // count.
        self->calls++;
        self->running = 0;
    }
};

TEST_F(RudpCloseRaces, SetRecvFunWaitsForTheRunningCallback)
{
    Watchdog dog(60);
    Received server;
    uint16_t port = 0;
    const int32_t hAuto1 = MakeListener(&server, &port);
    Closer closer_hAuto1{hAuto1};
    ASSERT_GE(hAuto1, 0);
    Slow slow;
    QZUDP_CREATE_COND c = Cond(1);
    const int32_t h = COM_QZUDP_Create(&c);
    Closer closer_h{h};
    ASSERT_TRUE(COM_QZUDP_SetRecvFun(h, &Slow::Cb, &slow));
    QZUDP_ADDR to = Loopback(port);
    ASSERT_TRUE(COM_QZUDP_Connect(h, &to, 3000));
    Bytes m = {9};
    ASSERT_EQ(COM_QZUDP_SendTo(h, m.data(), 1, nullptr, 1000), 1);
    // The server learns the session's handle from this first message and needs it to send anything
    // back.
    ASSERT_TRUE(server.WaitFor([](Received& r) { return r.data.size() == 1; }));
    ASSERT_EQ(COM_QZUDP_SendTo(server.data[0].first, m.data(), 1, nullptr, 1000), 1);
    ASSERT_TRUE(dtest::WaitFor([&] { return slow.running.load() == 1; }, 10000));
    // Called in the middle of the 300 ms sleep. Had it returned at once, running would still be 1
    // on the next line.
    ASSERT_TRUE(COM_QZUDP_SetRecvFun(h, nullptr, nullptr));
    EXPECT_EQ(slow.running.load(), 0) << "the old callback had finished";
    EXPECT_EQ(slow.calls.load(), 1);
    EXPECT_TRUE(COM_QZUDP_Close(h));
}

TEST_F(RudpCloseRaces, FinalisationWithLiveOwnersUnderLoss)
{
    Watchdog dog(120);
    Received server;
    uint16_t port = 0;
    const int32_t hAuto2 = MakeListener(&server, &port);
    Closer closer_hAuto2{hAuto2};
    ASSERT_GE(hAuto2, 0);
    impair::RelayConfig cfg;
    cfg.wTargetPort = port;
    // With a fifth of the packets lost each way, a packet and its answer both get through about 64
    // times in 100 (0.8 times 0.8), so retransmissions are certain to be pending.
    cfg.up.dLoss = 0.2;
    cfg.down.dLoss = 0.2;
    impair::Relay relay(cfg);
    ASSERT_TRUE(relay.Start());
    // These clients get no Closer, so they are still open when the test body ends and it falls to
    // CoreBase_Fini in TearDown to end them.
    std::vector<int32_t> handles;
    for (int i = 0; i < 4; i++) {
        const int32_t h = ConnectTo(relay.Port());
        // Under loss a connect may fail within its time, so fewer than four clients are accepted,
        // but not none.
        if (h >= 0) handles.push_back(h);
    }
    ASSERT_FALSE(handles.empty());
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int32_t h : handles) {
        senders.emplace_back([&, h] {
            Bytes m(20000, 1);
            while (!stop) COM_QZUDP_SendTo(h, m.data(), (DWORD)m.size(), nullptr, 200);
        });
    }
    // Lets messages of 20000 bytes pile up behind the lossy relay before the senders stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    // The senders use stop by reference and must not call into a core that is being shut down, so
    // they end first.
    for (auto& t : senders) t.join();
    // Teardown destroys every owner still open, with retransmissions pending.
}

}  // namespace

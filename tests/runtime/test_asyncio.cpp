#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"
#include "internal/qmt_asyncio_internal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

struct Event {
    uint32_t status;
    uint32_t value;
    UINT_PTR user;
    std::thread::id thread;
};

// Every completion of a test, in the order the callbacks ran.
struct Collector {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;

    void Add(uint32_t status, uint32_t value, UINT_PTR user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({status, value, user, std::this_thread::get_id()});
        cv.notify_all();
    }
    bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    size_t CountFor(UINT_PTR user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Event& e : events) n += (e.user == user);
        return n;
    }
};

Collector* g_collector = nullptr;

void Collect(uint32_t status, uint32_t value, UINT_PTR user) { g_collector->Add(status, value, user); }

class AsyncIO : public ::testing::Test {
protected:
    void SetUp() override { g_collector = &collector; }
    void TearDown() override
    {
        for (QMT_SOCKET s : sockets) QMT_CloseSocket(s, 0);
        if (queue != nullptr) QMT_AsyncIO_DestroyQueueEx(queue);
        g_collector = nullptr;
    }
    QMT_HANDLE Queue(int32_t workers)
    {
        queue = QMT_AsyncIO_CreateQueueEx_New(workers);
        EXPECT_NE(nullptr, queue);
        return queue;
    }
    // A connected stream pair; [0] is bound to the queue.
    std::pair<QMT_SOCKET, QMT_SOCKET> BoundPair()
    {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        EXPECT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], queue));
        sockets.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    // A listening TCP socket on loopback.
    QMT_SOCKET Listen(QMT_ADDR_T* where, int32_t family = QMT_AF_INET)
    {
        QMT_SOCKET l = QMT_CreateSocket(family, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        QMT_ADDR_T a;
        EXPECT_EQ(0, QMT_MakeAddrByString(family, family == QMT_AF_INET ? "127.0.0.1" : "::1", 0, &a));
        if (QMT_Bind(l, &a) != 0) {
            QMT_CloseSocket(l, 0);
            return QMT_INVALID_SOCKET;
        }
        EXPECT_EQ(0, QMT_Listen(l, 1024));
        EXPECT_EQ(0, QMT_GetAddrBySockFd(l, where, nullptr));
        sockets.push_back(l);
        return l;
    }
    // A connected TCP pair; the first is bound to the queue.
    std::pair<QMT_SOCKET, QMT_SOCKET> TcpPair()
    {
        QMT_ADDR_T where;
        QMT_SOCKET l = Listen(&where);
        QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        EXPECT_EQ(0, QMT_ConnectWithTimeOut(c, &where, 5000));
        QMT_SOCKET s = QMT_Accept(l, nullptr, 5000);
        EXPECT_NE(QMT_INVALID_SOCKET, s);
        sockets.push_back(s);
        EXPECT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(c, queue));
        return {c, s};
    }

    Collector collector;
    QMT_HANDLE queue = nullptr;
    std::vector<QMT_SOCKET> sockets;
};

TEST_F(AsyncIO, AnImmediateSendCallsBackExactlyOnceOnAWorker)
{
    Queue(2);
    auto [a, b] = BoundPair();
    const char msg[] = "hello";
    ASSERT_EQ(0, QMT_AsyncIO_SendEx(a, msg, 5, 0xABCDEF12345ull, Collect));
    ASSERT_TRUE(collector.WaitFor(1));
    std::this_thread::sleep_for(200ms);
    auto ev = collector.Events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(0u, ev[0].status);
    EXPECT_EQ(5u, ev[0].value);
    EXPECT_EQ(0xABCDEF12345ull, ev[0].user);
    EXPECT_NE(std::this_thread::get_id(), ev[0].thread);
    char buf[8];
    EXPECT_EQ(5, QMT_Recv(b, buf, sizeof(buf)));
    sockets.push_back(a);
}

TEST_F(AsyncIO, ZeroLengthSendCompletesWithZeroBytes)
{
    Queue(1);
    auto [a, b] = BoundPair();
    ASSERT_EQ(0, QMT_AsyncIO_SendEx(a, "", 0, 1, Collect));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(0u, collector.Events()[0].status);
    EXPECT_EQ(0u, collector.Events()[0].value);
    sockets.push_back(a);
}

TEST_F(AsyncIO, SendsToASlowReaderArriveIntactAndCompleteInOrder)
{
    Queue(1);  // one worker: callbacks run in completion order
    auto [c, s] = BoundPair();
    QMT_SetBuffSize(c, 16384, 0);
    constexpr size_t kSends = 64, kSize = 16384;
    std::vector<uint8_t> data(kSends * kSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 14));
    for (size_t i = 0; i < kSends; ++i) {
        ASSERT_EQ(0, QMT_AsyncIO_SendEx(c, data.data() + i * kSize, kSize, i, Collect));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(collector.Count(), kSends) << "the reader has not read: sends must wait";
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(8192);
    while (got.size() < data.size()) {
        std::this_thread::sleep_for(1ms);
        const int32_t n = QMT_Recv(s, buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(collector.WaitFor(kSends));
    auto ev = collector.Events();
    ASSERT_EQ(kSends, ev.size());
    for (size_t i = 0; i < kSends; ++i) {
        EXPECT_EQ(i, ev[i].user);
        EXPECT_EQ(0u, ev[i].status);
        EXPECT_EQ(kSize, ev[i].value);
    }
    sockets.push_back(c);
}

TEST_F(AsyncIO, ReceiveGetsWhatIsThereAndZeroBytesWhenThePeerCloses)
{
    Queue(2);
    auto [a, b] = BoundPair();
    char buf[64];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 1, Collect));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0u, collector.Count()) << "nothing there yet";
    ASSERT_EQ(3, QMT_Send(b, "abc", 3));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(0u, collector.Events()[0].status);
    EXPECT_EQ(3u, collector.Events()[0].value);
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));

    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 2, Collect));
    QMT_ShutDown(b, QMT_SHUT_WR);
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ(0u, collector.Events()[1].status);
    EXPECT_EQ(0u, collector.Events()[1].value);
    sockets.push_back(a);
}

// A receive of no bytes completes once the socket is readable: its low-water mark of
// bytes is there (1 unless raised), or the end came; it takes nothing from the socket.
TEST_F(AsyncIO, ZeroByteReceiveWaitsForTheLowWaterMarkOrTheEnd)
{
    Queue(2);
    struct Case {
        const char* pName;
        uint32_t uMark;
        uint32_t uFirst;  // sent before the receive is posted
        uint32_t uLater;  // sent after it was seen not to complete (0: the peer shuts down)
    } cases[] = {
        {"default mark, a byte already there", 1, 1, 0},         {"raised mark reached later", 1000, 600, 500},
        {"raised mark already reached", 1000, 1500, 0},          {"raised mark, the end comes first", 1000, 10, 0},
        {"raised mark, nothing sent, then the end", 4096, 0, 0},
    };
    UINT_PTR user = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        auto [a, b] = TcpPair();
        ASSERT_EQ(0, QMT_SetRecvLowWater(a, c.uMark));
        const std::string first(c.uFirst, 'f');
        if (c.uFirst > 0) {
            ASSERT_EQ((int32_t)c.uFirst, QMT_Sendn(b, first.data(), c.uFirst, 5000));
        }
        const size_t before = collector.Count();
        const bool bReady = c.uFirst >= c.uMark;
        if (bReady) std::this_thread::sleep_for(50ms);  // arrived before the post
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, nullptr, 0, ++user, Collect));
        if (!bReady) {
            std::this_thread::sleep_for(150ms);
            EXPECT_EQ(before, collector.Count()) << "completed under the mark";
            if (c.uLater > 0) {
                const std::string later(c.uLater, 'l');
                ASSERT_EQ((int32_t)c.uLater, QMT_Sendn(b, later.data(), c.uLater, 5000));
            } else {
                QMT_ShutDown(b, QMT_SHUT_WR);
            }
        }
        ASSERT_TRUE(collector.WaitFor(before + 1));
        const Event e = collector.Events()[before];
        EXPECT_EQ(user, e.user);
        EXPECT_EQ(0u, e.status);
        EXPECT_EQ(0u, e.value);
        uint32_t uQueued = 0;
        ASSERT_EQ(0, QMT_IoCtl(a, QMT_FIONREAD, &uQueued));
        EXPECT_EQ(c.uFirst + c.uLater, uQueued) << "nothing taken";
        sockets.push_back(a);
    }
}

// A zero-byte receive on a connection the peer resets, with nothing to read, ends with
// the reset's code, as a receive of bytes would.
TEST_F(AsyncIO, ZeroByteReceiveReportsAResetUnderARaisedMark)
{
    Queue(2);
    auto [a, b] = TcpPair();
    ASSERT_EQ(0, QMT_SetRecvLowWater(a, 1000));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, nullptr, 0, 1, Collect));
    ASSERT_EQ(0, QMT_LingerOn(b, 0));
    ASSERT_EQ(0, QMT_CloseSocket(b, 0));
    sockets.erase(std::find(sockets.begin(), sockets.end(), b));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(10054u, collector.Events()[0].status);
    sockets.push_back(a);
}

// A parked zero-byte receive is settled by what the edge reports: the edges of a send
// that waits for room (writable, not yet readable under the mark) and bytes still under
// the mark leave it waiting; the byte that reaches the mark completes it.
TEST_F(AsyncIO, AZeroByteReceiveIgnoresEdgesUnderTheMark)
{
    Queue(2);
    auto [a, b] = TcpPair();
    QMT_SetBuffSize(a, 16384, 0);
    ASSERT_EQ(0, QMT_SetRecvLowWater(a, 1000));
    // Far more than the socket buffers hold: the send parks until b reads.
    std::vector<uint8_t> big(4u << 20, 0x5a);
    ASSERT_EQ(0, QMT_AsyncIO_SendEx(a, big.data(), static_cast<uint32_t>(big.size()), 1, Collect));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, nullptr, 0, 2, Collect));
    uint32_t uSent = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(300, QMT_Sendn(b, std::string(300, 'p').data(), 300, 5000));
        uSent += 300;
        std::this_thread::sleep_for(30ms);
    }
    // Room comes in many pieces, each an edge for a's send.
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < big.size()) {
        const int32_t n = QMT_Recv(b, buf.data(), static_cast<uint32_t>(buf.size()));
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    ASSERT_TRUE(collector.WaitFor(1));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(1u, collector.Count()) << "completed under the mark";
    EXPECT_EQ(1u, collector.Events()[0].user);
    EXPECT_EQ(big.size(), collector.Events()[0].value);

    ASSERT_EQ(100, QMT_Sendn(b, std::string(100, 'q').data(), 100, 5000));
    uSent += 100;
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ(2u, collector.Events()[1].user);
    EXPECT_EQ(0u, collector.Events()[1].status);
    uint32_t uQueued = 0;
    ASSERT_EQ(0, QMT_IoCtl(a, QMT_FIONREAD, &uQueued));
    EXPECT_EQ(uSent, uQueued) << "nothing taken";
    sockets.push_back(a);
}

// A stream receive that a callback posts, with bytes already waiting, queues behind the
// other connections that are ready: two connections that always have bytes take turns,
// one receive each, even on a single worker.
struct ChainLink {
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    char bytes[8] = {};
    int iLeft = 0;
};
ChainLink g_chain[48];
void Chain(uint32_t status, uint32_t value, UINT_PTR user)
{
    // user: connection * 8 + receive number.
    ChainLink& c = g_chain[user / 8];
    const size_t i = user % 8;
    g_collector->Add(status, static_cast<uint32_t>(static_cast<unsigned char>(c.bytes[i])), user);
    if (status == 0 && value == 1 && static_cast<int>(i) + 1 < c.iLeft)
        (void)QMT_AsyncIO_RecvEx(c.sock, &c.bytes[i + 1], 1, user + 1, Chain);
}

TEST_F(AsyncIO, AReceivePostedInACallbackWaitsBehindOtherReadyConnections)
{
    Queue(1);
    auto [a, b] = BoundPair();
    auto [c, d] = BoundPair();
    ASSERT_EQ(6, QMT_Send(b, "abcdef", 6));
    ASSERT_EQ(6, QMT_Send(d, "uvwxyz", 6));
    std::this_thread::sleep_for(50ms);
    g_chain[0].sock = a;
    g_chain[1].sock = c;
    g_chain[0].iLeft = g_chain[1].iLeft = 6;
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, &g_chain[0].bytes[0], 1, 0, Chain));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(c, &g_chain[1].bytes[0], 1, 8, Chain));
    ASSERT_TRUE(collector.WaitFor(12));
    const auto ev = collector.Events();
    std::string order[2];
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(0u, ev[i].status);
        const size_t k = ev[i].user / 8;
        // Once both have begun, neither has two receives in a row while the other has bytes.
        if (!order[0].empty() && !order[1].empty() && order[0].size() < 6 && order[1].size() < 6) {
            EXPECT_NE(k, ev[i - 1].user / 8) << i;
        }
        order[k] += static_cast<char>(ev[i].value);
    }
    EXPECT_EQ("abcdef", order[0]);
    EXPECT_EQ("uvwxyz", order[1]);
    sockets.push_back(a);
    sockets.push_back(c);
}

// The same with more connections ready at once than a worker takes edges in one wait:
// no connection has two receives in a row while another has bytes, and once each has
// begun, every other connection that still has bytes gets one between two of its own.
TEST_F(AsyncIO, ManyReadyConnectionsTakeTurnsOnOneWorker)
{
    Queue(1);
    constexpr size_t kConns = 48;
    constexpr int kBytes = 6;
    for (size_t k = 0; k < kConns; ++k) {
        auto [a, b] = BoundPair();
        sockets.push_back(a);
        std::string bytes(kBytes, 'a');
        for (int i = 0; i < kBytes; ++i) bytes[i] = static_cast<char>('a' + (k + i) % 26);
        ASSERT_EQ(kBytes, QMT_Send(b, bytes.data(), kBytes));
        g_chain[k] = ChainLink{};
        g_chain[k].sock = a;
        g_chain[k].iLeft = kBytes;
    }
    std::this_thread::sleep_for(50ms);
    // The worker waits in a notification until every connection has its first receive.
    static std::promise<void> s_posted;
    s_posted = std::promise<void>();
    int h;
    ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(
                     queue, &h, 0, 0, 0, [](uint32_t, uint32_t, UINT_PTR) { s_posted.get_future().wait(); }));
    for (size_t k = 0; k < kConns; ++k) {
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(g_chain[k].sock, &g_chain[k].bytes[0], 1, k * 8, Chain));
    }
    s_posted.set_value();
    ASSERT_TRUE(collector.WaitFor(kConns * kBytes));
    const auto ev = collector.Events();
    std::vector<std::string> got(kConns);
    std::vector<size_t> last(kConns, SIZE_MAX);
    size_t begun = 0;
    size_t allBegun = SIZE_MAX;  // the event at which the last connection had its first
    for (size_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(0u, ev[i].status);
        const size_t k = ev[i].user / 8;
        ASSERT_LT(k, kConns);
        if (got[k].empty() && ++begun == kConns) allBegun = i;
        if (i > 0 && ev[i - 1].user / 8 == k) {
            size_t others = 0;  // connections that still have bytes
            for (size_t j = 0; j < kConns; ++j) others += (j != k && got[j].size() < kBytes);
            EXPECT_EQ(0u, others) << "two receives of " << k << " in a row at " << i;
        }
        if (allBegun != SIZE_MAX && last[k] != SIZE_MAX && last[k] > allBegun) {
            // Everyone has begun: between k's last receive and this one, each other
            // connection that still had bytes had one.
            for (size_t j = 0; j < kConns; ++j) {
                if (j == k || got[j].size() == kBytes) continue;
                EXPECT_GT(last[j], last[k]) << "connection " << j << " skipped between two of " << k << " at " << i;
            }
        }
        got[k] += static_cast<char>(ev[i].value);
        last[k] = i;
    }
    for (size_t k = 0; k < kConns; ++k) {
        std::string want(kBytes, 'a');
        for (int i = 0; i < kBytes; ++i) want[i] = static_cast<char>('a' + (k + i) % 26);
        EXPECT_EQ(want, got[k]) << k;
    }
}

// A stream that reads for itself, as the links do: each zero-byte receive's callback reads
// with QMT_RecvStreamNoWait as its case says, then posts the next zero-byte receive.
struct SelfReader {
    enum Mode {
        kToEmpty,          // reads till the socket is empty
        kPeerSendsAtOnce,  // ... then the peer sends before the next receive is posted
        kPeerSendsServed,  // ... and another worker serves that edge before the post
        kLeavesBytes,      // reads 7 bytes and yields, bytes left in the socket
        kHeld,             // reads till empty, then holds its next receive a while
        kPeerEnds,         // the last bytes and the end arrive, their edge served, then it reads
    };
    Mode mode = kToEmpty;
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    QMT_SOCKET peer = QMT_INVALID_SOCKET;
    std::string data;  // touched by the one callback running at a time
    std::atomic<size_t> got{0};
    int iPeerSends = 0;  // chunks the callbacks still send from the peer
    size_t uWant = 0;
    std::atomic<bool> ended{false};
};
SelfReader* g_reader = nullptr;
constexpr size_t kSelfChunk = 100;

std::string SelfChunk(size_t i)
{
    std::string c(kSelfChunk, 'a');
    for (size_t k = 0; k < kSelfChunk; ++k) c[k] = static_cast<char>('a' + (i + k) % 26);
    return c;
}

void SelfRead(uint32_t status, uint32_t value, UINT_PTR user)
{
    SelfReader& r = *g_reader;
    if (status != 0) {
        g_collector->Add(status, value, user);
        return;
    }
    char buf[4096];
    const uint32_t ask = r.mode == SelfReader::kLeavesBytes ? 7u : static_cast<uint32_t>(sizeof(buf));
    auto read = [&] {
        for (;;) {
            const int32_t n = QMT_RecvStreamNoWait(r.sock, buf, ask, nullptr, 1);
            if (n == 0) r.ended.store(true);
            if (n <= 0) return;
            r.data.append(buf, static_cast<size_t>(n));
            if (r.mode == SelfReader::kLeavesBytes || static_cast<uint32_t>(n) < ask) return;
        }
    };
    read();
    if (r.ended.load()) return;
    if (r.mode == SelfReader::kPeerEnds && r.data.size() + kSelfChunk == r.uWant) {
        // The read that follows stops short at the end, whose edge came before it.
        auto served = [&](uint64_t before) {
            dtest::WaitFor([&] { return qmt_asyncio_edges_served(static_cast<int>(r.sock)) != before; }, 300);
        };
        uint64_t before = qmt_asyncio_edges_served(static_cast<int>(r.sock));
        const std::string c = SelfChunk(r.data.size() / kSelfChunk);
        EXPECT_EQ(static_cast<int32_t>(kSelfChunk), QMT_Send(r.peer, c.data(), kSelfChunk));
        served(before);
        before = qmt_asyncio_edges_served(static_cast<int>(r.sock));
        QMT_ShutDown(r.peer, QMT_SHUT_WR);
        served(before);
        read();
    }
    if (r.iPeerSends > 0) {
        // Bytes that arrive after the read said empty and before the receive is parked.
        const uint64_t before = qmt_asyncio_edges_served(static_cast<int>(r.sock));
        const std::string c = SelfChunk(r.data.size() / kSelfChunk);
        EXPECT_EQ(static_cast<int32_t>(kSelfChunk), QMT_Send(r.peer, c.data(), kSelfChunk));
        --r.iPeerSends;
        if (r.mode == SelfReader::kPeerSendsServed) {
            dtest::WaitFor([&] { return qmt_asyncio_edges_served(static_cast<int>(r.sock)) != before; }, 300);
        }
    }
    if (r.mode == SelfReader::kHeld) (void)QMT_AsyncIO_HoldRecv(r.sock, 30);
    // The next callback may run (and count) as soon as the receive is posted.
    const size_t have = r.data.size();
    EXPECT_EQ(0, QMT_AsyncIO_RecvEx(r.sock, nullptr, 0, user + 1, SelfRead));
    size_t seen = r.got.load();
    while (seen < have && !r.got.compare_exchange_weak(seen, have)) {}
}

// Each receive completes once bytes are there, however they came: left behind by a read
// that yielded, arrived between a read that found the socket empty and the next receive's
// post (their edge served before or after it), or during a hold; every byte in order, and
// an unbind cancels the receive still waiting, once.
TEST_F(AsyncIO, AStreamThatReadsItselfGetsEveryByteWhateverCameBetweenReadAndPost)
{
    struct Case {
        const char* pName;
        SelfReader::Mode mode;
        int32_t iWorkers;
    } cases[] = {
        {"reads till empty, peer sends later", SelfReader::kToEmpty, 2},
        {"bytes before the post, served after it", SelfReader::kPeerSendsAtOnce, 1},
        {"bytes before the post, served before it", SelfReader::kPeerSendsServed, 2},
        {"yields with bytes left", SelfReader::kLeavesBytes, 1},
        {"yields with bytes left, two workers", SelfReader::kLeavesBytes, 2},
        {"held between turns", SelfReader::kHeld, 2},
        {"the end's edge served before the read that meets it", SelfReader::kPeerEnds, 2},
    };
    constexpr size_t kChunks = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        Queue(c.iWorkers);
        auto [a, b] = TcpPair();
        SelfReader r;
        r.mode = c.mode;
        r.uWant = kChunks * kSelfChunk;
        r.sock = a;
        r.peer = b;
        const bool bPeerSends = c.mode == SelfReader::kPeerSendsAtOnce || c.mode == SelfReader::kPeerSendsServed;
        r.iPeerSends = bPeerSends ? static_cast<int>(kChunks) - 1 : 0;
        g_reader = &r;
        const size_t before = collector.Count();
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, nullptr, 0, 1, SelfRead));
        std::string want;
        for (size_t i = 0; i < kChunks; ++i) want += SelfChunk(i);
        const bool bEnds = c.mode == SelfReader::kPeerEnds;
        for (size_t i = 0; i < (bPeerSends ? 1 : bEnds ? kChunks - 1 : kChunks); ++i) {
            ASSERT_EQ(static_cast<int32_t>(kSelfChunk), QMT_Send(b, want.data() + i * kSelfChunk, kSelfChunk));
            // The next chunk once this one was read (and the next receive posted or due).
            if (!bPeerSends) {
                ASSERT_TRUE(dtest::WaitFor([&] { return r.got.load() >= (i + 1) * kSelfChunk; }, 10000))
                    << "a receive never completed";
            }
        }
        dtest::WaitFor([&] { return r.got.load() >= want.size(); }, 10000);
        ASSERT_EQ(want.size(), r.got.load()) << "a receive never completed";
        ASSERT_EQ(before, collector.Count());
        EXPECT_EQ(want, r.data);
        if (bEnds) {
            // The receive after the last bytes completes with the end: nothing is left to cancel.
            ASSERT_TRUE(dtest::WaitFor([&] { return r.ended.load(); }, 10000)) << "the end never came";
            QMT_AsyncIO_UnBindIOHandleEx(a, queue);
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(before, collector.Count());
            QMT_AsyncIO_DestroyQueueEx(queue);
            queue = nullptr;
            g_reader = nullptr;
            sockets.push_back(a);
            continue;
        }
        QMT_AsyncIO_UnBindIOHandleEx(a, queue);
        ASSERT_TRUE(collector.WaitFor(before + 1));
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(before + 1, collector.Count());
        EXPECT_EQ(QMT_ERR_OPERATION_ABORTED, collector.Events()[before].status);
        QMT_AsyncIO_DestroyQueueEx(queue);
        queue = nullptr;
        g_reader = nullptr;
        sockets.push_back(a);
    }
}

// A callback's next post takes over the record the callback was called for: a stream that
// posts its next receive from its callback goes on with nothing else left in the store,
// and the record is back in the store once the chain ends.
TEST_F(AsyncIO, ACallbackPostsWithTheRecordItWasCalledFor)
{
    ASSERT_EQ(0, QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 1));
    Queue(2);
    auto [a, b] = BoundPair();
    auto [c, d] = BoundPair();
    sockets.push_back(a);
    sockets.push_back(c);
    char buf[4];
    for (int i = 0; i + 1 < QMT_ASYNCIO_PREMEM_SIZE; ++i) {
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 100, Collect)) << i;
    }
    ASSERT_EQ(8, QMT_Send(d, "abcdefgh", 8));
    g_chain[0].sock = c;
    g_chain[0].iLeft = 8;
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(c, &g_chain[0].bytes[0], 1, 0, Chain));
    ASSERT_TRUE(collector.WaitFor(8));
    std::string got;
    for (const Event& e : collector.Events()) {
        EXPECT_EQ(0u, e.status);
        got += static_cast<char>(e.value);
    }
    EXPECT_EQ("abcdefgh", got);
    dtest::WaitFor([] { return qmt_asyncio_free_record_count() == 1; }, 5000);
    EXPECT_EQ(1u, qmt_asyncio_free_record_count());
    QMT_AsyncIO_UnBindIOHandleEx(a, queue);
    ASSERT_TRUE(collector.WaitFor(QMT_ASYNCIO_PREMEM_SIZE + 7, 30s));
    dtest::WaitFor([] { return qmt_asyncio_free_record_count() == QMT_ASYNCIO_PREMEM_SIZE; }, 5000);
    EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
}

// A python peer connects, sends, waits for our answer and resets the connection.
TEST_F(AsyncIO, AcceptFromAPythonPeerAndItsResetGives10054)
{
    Queue(2);
    QMT_ADDR_T where;
    QMT_SOCKET l = Listen(&where);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(l, queue));
    QMT_SOCKET accepting = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    uint8_t addrs[QMT_ASYNCIO_ACCEPT_ADDR_SIZE];
    ASSERT_EQ(0, QMT_AsyncIO_Accept(l, addrs, accepting, 10, Collect));

    const std::string script =
        "import socket,struct\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(QMT_GetAddrPort(&where)) +
        "))\n"
        "s.sendall(b'hi')\n"
        "assert s.recv(2)==b'go'\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
        "s.close()\n";
    std::thread peer([&] { EXPECT_EQ(0, dtest::RunCommand(dtest::Python3() + " -c \"" + script + "\"")); });

    ASSERT_TRUE(collector.WaitFor(1));
    Event e = collector.Events()[0];
    ASSERT_EQ(0u, e.status);
    EXPECT_EQ(static_cast<uint32_t>(accepting), e.value);
    const QMT_ADDR_T* local = reinterpret_cast<QMT_ADDR_T*>(addrs);
    const QMT_ADDR_T* remote = reinterpret_cast<QMT_ADDR_T*>(addrs + 32);
    EXPECT_EQ(QMT_GetAddrPort(&where), QMT_GetAddrPort(local));
    EXPECT_STREQ("127.0.0.1", QMT_GetAddrString(remote));
    QMT_ADDR_T peerAddr;
    ASSERT_EQ(0, QMT_GetAddrBySockFd(accepting, nullptr, &peerAddr));
    EXPECT_EQ(QMT_GetAddrPort(&peerAddr), QMT_GetAddrPort(remote));

    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(accepting, queue));
    char buf[16];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(accepting, buf, 2, 11, Collect));
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ(2u, collector.Events()[1].value);
    EXPECT_EQ(0, std::memcmp(buf, "hi", 2));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(accepting, buf, sizeof(buf), 12, Collect));
    ASSERT_EQ(0, QMT_AsyncIO_SendEx(accepting, "go", 2, 13, Collect));
    ASSERT_TRUE(collector.WaitFor(4));
    peer.join();
    EXPECT_EQ(1u, collector.CountFor(12));
    for (const Event& ev : collector.Events()) {
        if (ev.user == 12) {
            EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_CONNRESET), ev.status);
            EXPECT_EQ(0u, ev.value);
        }
    }
    sockets.push_back(accepting);
}

// A held socket's receive waits, parked with its bytes there, while other sockets are
// served and a short hold passes; closing the socket cancels it at once.
TEST_F(AsyncIO, AHeldReceiveWaitsWhileOthersAreServedAndACloseCancelsIt)
{
    Queue(2);
    auto [held, heldPeer] = BoundPair();
    auto [brief, briefPeer] = BoundPair();
    auto [other, otherPeer] = BoundPair();
    for (QMT_SOCKET peer : {heldPeer, briefPeer, otherPeer}) ASSERT_EQ(1, ::send(peer, "x", 1, 0));
    EXPECT_EQ(-1, QMT_AsyncIO_HoldRecv(heldPeer, 10)) << "not bound";
    ASSERT_EQ(0, QMT_AsyncIO_HoldRecv(held, 600000));
    ASSERT_EQ(0, QMT_AsyncIO_HoldRecv(brief, 20));
    EXPECT_EQ(0, QMT_AsyncIO_HoldRecv(held, 10)) << "a shorter hold changes nothing";
    char byHeld[4], byBrief[4], byOther[4];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(held, byHeld, sizeof(byHeld), 1, Collect));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(brief, byBrief, sizeof(byBrief), 2, Collect));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(other, byOther, sizeof(byOther), 3, Collect));
    ASSERT_TRUE(collector.WaitFor(2));
    // Unheld, the receive on held would have completed at its post, before the others.
    EXPECT_EQ(0u, collector.CountFor(1));
    EXPECT_EQ(1u, collector.CountFor(2));
    EXPECT_EQ(1u, collector.CountFor(3));
    // The next bytes of the others are served too, the held one still waits.
    ASSERT_EQ(1, ::send(otherPeer, "y", 1, 0));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(other, byOther, sizeof(byOther), 4, Collect));
    ASSERT_TRUE(collector.WaitFor(3));
    EXPECT_EQ(0u, collector.CountFor(1));
    EXPECT_EQ(0, QMT_CloseSocket(held, 1));
    ASSERT_TRUE(collector.WaitFor(4));
    for (const Event& e : collector.Events()) {
        if (e.user == 1) {
            EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), e.status);
        } else {
            EXPECT_EQ(0u, e.status) << e.user;
            EXPECT_EQ(1u, e.value) << e.user;
        }
    }
    EXPECT_EQ('x', byBrief[0]);
    EXPECT_EQ('y', byOther[0]);
}

TEST_F(AsyncIO, ClosingWithAPendingReceiveCancelsItOncePromptly)
{
    Queue(2);
    auto [a, b] = BoundPair();
    char buf[16];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 7, Collect));
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 8, Collect));
    const auto t0 = Clock::now();
    EXPECT_EQ(0, QMT_CloseSocket(a, 1));
    ASSERT_TRUE(collector.WaitFor(2, 2s));
    EXPECT_LT(ElapsedMs(t0), 1000);
    std::this_thread::sleep_for(100ms);
    auto ev = collector.Events();
    ASSERT_EQ(2u, ev.size());
    for (const Event& e : ev) {
        EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), e.status);
        EXPECT_EQ(0u, e.value);
    }
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 9, Collect)) << "closed: refused";
}

TEST_F(AsyncIO, UnbindingCancelsPendingOperationsAndKeepsTheSocketOpen)
{
    Queue(1);
    auto [a, b] = BoundPair();
    char buf[16];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 1, Collect));
    EXPECT_EQ(0, QMT_AsyncIO_UnBindIOHandleEx(a, queue));
    ASSERT_TRUE(collector.WaitFor(1, 2s));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), collector.Events()[0].status);
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 2, Collect)) << "not bound any more";
    ASSERT_EQ(2, QMT_Send(b, "ok", 2));
    EXPECT_EQ(2, QMT_RecvWithTimeOut(a, buf, sizeof(buf), 2000));
    EXPECT_EQ(0, QMT_AsyncIO_UnBindIOHandleEx(a, queue)) << "unbinding twice is harmless";
    EXPECT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(a, queue)) << "and it can be bound again";
    EXPECT_EQ(-1, QMT_AsyncIO_BindIOHandleToQueueEx(a, queue)) << "but not twice";
    sockets.push_back(a);
}

TEST_F(AsyncIO, AStaleOperationNeverCompletesOnAReusedNumber)
{
    Queue(2);
    char oldBuf[16] = {}, newBuf[16] = {};
    // Closed through the runtime.
    {
        auto [a, b] = BoundPair();
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, oldBuf, sizeof(oldBuf), 1, Collect));
        ASSERT_EQ(0, QMT_CloseSocket(a, 0));
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        sockets.push_back(sv[0]);
        sockets.push_back(sv[1]);
        const int reused = sv[0] == a ? sv[0] : sv[1];
        const int other = reused == sv[0] ? sv[1] : sv[0];
        ASSERT_EQ(a, reused) << "the kernel hands the lowest number out again";
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(reused, queue));
        ASSERT_EQ(4, QMT_Send(other, "new!", 4));
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(reused, newBuf, sizeof(newBuf), 2, Collect));
        ASSERT_TRUE(collector.WaitFor(2));
        QMT_AsyncIO_UnBindIOHandleEx(reused, queue);
    }
    // Closed behind the runtime's back: binding the number again finds the old state.
    // Its send side is full before it is bound, so that no first edge sends a worker to
    // the number while it is closed and handed out again behind the runtime's back.
    {
        int ab[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ab));
        const int a = ab[0];
        sockets.push_back(ab[1]);
        static const char kFill[65536] = {};
        while (::send(a, kFill, sizeof(kFill), MSG_DONTWAIT) > 0) {}
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(a, queue));
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, oldBuf, sizeof(oldBuf), 3, Collect));
        ::close(static_cast<int>(a));
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        sockets.push_back(sv[0]);
        sockets.push_back(sv[1]);
        const int reused = sv[0] == a ? sv[0] : sv[1];
        const int other = reused == sv[0] ? sv[1] : sv[0];
        ASSERT_EQ(a, reused);
        ASSERT_EQ(4, QMT_Send(other, "NEW!", 4));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(0u, collector.CountFor(3)) << "nothing may reach the old operation";
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(reused, queue));
        ASSERT_TRUE(collector.WaitFor(3));
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(reused, newBuf, sizeof(newBuf), 4, Collect));
        ASSERT_TRUE(collector.WaitFor(4));
    }
    std::this_thread::sleep_for(50ms);
    for (const Event& e : collector.Events()) {
        SCOPED_TRACE(e.user);
        EXPECT_EQ(1u, collector.CountFor(e.user));
        if (e.user == 1 || e.user == 3) {
            EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), e.status);
            EXPECT_EQ(0u, e.value);
        } else {
            EXPECT_EQ(0u, e.status);
            EXPECT_EQ(4u, e.value);
        }
    }
    EXPECT_EQ(std::string(16, '\0'), std::string(oldBuf, 16)) << "old buffer untouched";
    EXPECT_EQ(0, std::memcmp(newBuf, "NEW!", 4));
}

TEST_F(AsyncIO, ConnectCompletesOrReportsTheRefusal)
{
    Queue(2);
    QMT_ADDR_T where;
    QMT_SOCKET l = Listen(&where);
    (void)l;
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    sockets.push_back(c);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(c, queue));
    ASSERT_EQ(0, QMT_AsyncIO_ConnectEx(c, &where, nullptr, 0, 1, Collect, 0));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(0u, collector.Events()[0].status);
    QMT_ADDR_T peer;
    ASSERT_EQ(0, QMT_GetAddrBySockFd(c, nullptr, &peer));
    EXPECT_EQ(QMT_GetAddrPort(&where), QMT_GetAddrPort(&peer));

    QMT_ADDR_T nobody;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", dtest::FreePort(), &nobody));
    QMT_SOCKET d = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    sockets.push_back(d);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(d, queue));
    ASSERT_EQ(0, QMT_AsyncIO_ConnectEx(d, &nobody, nullptr, 0, 2, Collect));
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ(static_cast<uint32_t>(ECONNREFUSED), collector.Events()[1].status);
    EXPECT_EQ(0u, collector.Events()[1].value);

    EXPECT_EQ(-1, QMT_AsyncIO_ConnectEx(d, nullptr, nullptr, 0, 3, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_ConnectEx(d, &where, nullptr, 0, 3, nullptr));
}

TEST_F(AsyncIO, ConnectOverIPv6)
{
    Queue(1);
    QMT_ADDR_T where;
    if (Listen(&where, QMT_AF_INET6) == QMT_INVALID_SOCKET) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(QMT_AF_INET6, where.family);
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    sockets.push_back(c);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(c, queue));
    ASSERT_EQ(0, QMT_AsyncIO_ConnectEx(c, &where, nullptr, 0, 1, Collect));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(0u, collector.Events()[0].status);
}

TEST_F(AsyncIO, AFailedAcceptClosesTheAcceptingSocket)
{
    Queue(1);
    QMT_ADDR_T where;
    QMT_SOCKET l = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", 0, &a));
    ASSERT_EQ(0, QMT_Bind(l, &a));
    ASSERT_EQ(0, QMT_Listen(l, 4));
    ASSERT_EQ(0, QMT_GetAddrBySockFd(l, &where, nullptr));
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(l, queue));
    QMT_SOCKET accepting = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    uint8_t addrs[64];
    ASSERT_EQ(0, QMT_AsyncIO_Accept(l, addrs, accepting, 5, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_Accept(l, addrs, QMT_INVALID_SOCKET, 5, Collect));
    ASSERT_EQ(0, QMT_CloseSocket(l, 0));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), collector.Events()[0].status);
    EXPECT_EQ(-1, ::fcntl(static_cast<int>(accepting), F_GETFD)) << "closed by the worker";
}

TEST_F(AsyncIO, AcceptExMakesItsOwnSocket)
{
    Queue(1);
    QMT_ADDR_T where;
    QMT_SOCKET l = Listen(&where);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(l, queue));
    uint8_t addrs[64];
    ASSERT_EQ(0, QMT_AsyncIO_AcceptEx(l, QMT_INVALID_SOCKET, addrs, 0, 1, Collect));
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    sockets.push_back(c);
    ASSERT_EQ(0, QMT_ConnectWithTimeOut(c, &where, 5000));
    ASSERT_TRUE(collector.WaitFor(1));
    const Event e = collector.Events()[0];
    ASSERT_EQ(0u, e.status);
    const QMT_SOCKET s = static_cast<QMT_SOCKET>(e.value);
    sockets.push_back(s);
    ASSERT_EQ(3, QMT_Send(c, "abc", 3));
    char buf[4];
    EXPECT_EQ(3, QMT_RecvWithTimeOut(s, buf, sizeof(buf), 2000));
}

TEST_F(AsyncIO, DatagramsWithTheSendersAddress)
{
    Queue(2);
    QMT_SOCKET u = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    QMT_SOCKET v = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    sockets.push_back(u);
    sockets.push_back(v);
    QMT_ADDR_T lu, lv;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", 0, &lu));
    lv = lu;
    ASSERT_EQ(0, QMT_Bind(u, &lu));
    ASSERT_EQ(0, QMT_Bind(v, &lv));
    ASSERT_EQ(0, QMT_GetAddrBySockFd(u, &lu, nullptr));
    ASSERT_EQ(0, QMT_GetAddrBySockFd(v, &lv, nullptr));
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(u, queue));
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(v, queue));

    char buf[32] = {};
    QMT_ADDR_T from;
    std::memset(&from, 0, sizeof(from));
    from.family = QMT_AF_INET;
    ASSERT_EQ(0, QMT_AsyncIO_RecvFromEx(v, buf, sizeof(buf), 1, &from, Collect));
    QMT_ADDR_T to = lv;
    ASSERT_EQ(0, QMT_AsyncIO_SendToEx(u, "datagram", 8, 2, &to, Collect));
    std::memset(&to, 0, sizeof(to));  // the destination was copied at the post
    ASSERT_TRUE(collector.WaitFor(2));
    for (const Event& e : collector.Events()) {
        EXPECT_EQ(0u, e.status);
        EXPECT_EQ(8u, e.value);
    }
    EXPECT_EQ(0, std::memcmp(buf, "datagram", 8));
    EXPECT_EQ(QMT_AF_INET, from.family);
    EXPECT_EQ(QMT_GetAddrPort(&lu), QMT_GetAddrPort(&from));
    EXPECT_EQ(-1, QMT_AsyncIO_SendToEx(u, "x", 1, 3, nullptr, Collect));
}

TEST_F(AsyncIO, NotificationsAndTheirArguments)
{
    Queue(2);
    int dummy;
    ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &dummy, 77, 1234, 5, Collect));
    ASSERT_TRUE(collector.WaitFor(1));
    const Event e = collector.Events()[0];
    EXPECT_EQ(77u, e.status);
    EXPECT_EQ(1234u, e.value);
    EXPECT_EQ(5u, e.user);
    EXPECT_NE(std::this_thread::get_id(), e.thread);
    EXPECT_EQ(-1, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, nullptr, 1, 1, 1, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &dummy, 1, 1, 1, nullptr));
    EXPECT_EQ(-1, QMT_AsyncIO_PostQueuedCompleteStatusEx(&dummy, &dummy, 1, 1, 1, Collect));
    EXPECT_EQ(0, QMT_AsyncIO_CheckParam(1, 2, 3));
    EXPECT_EQ(-1, QMT_AsyncIO_CheckParam(1, 0, 3));
}

// Four callbacks that wait for one another can only finish on four workers at once.
TEST_F(AsyncIO, CallbacksRunOnSeveralWorkersAtOnce)
{
    Queue(4);
    static std::atomic<int> arrived;
    arrived = 0;
    auto meet = [](uint32_t, uint32_t, UINT_PTR) {
        arrived.fetch_add(1);
        g_collector->Add(dtest::WaitFor([] { return arrived.load() >= 4; }, 5000) ? 0 : 1, 0, 0);
    };
    int h;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &h, 0, 0, 0, meet));
    ASSERT_TRUE(collector.WaitFor(4));
    for (const Event& e : collector.Events()) EXPECT_EQ(0u, e.status);
}

// Rounds of notifications posted from two threads while every worker waits for socket
// events: each round arrives in full, with no later post needed to push it along.
TEST_F(AsyncIO, NotificationsToWaitingWorkersAreNeverLeftBehind)
{
    Queue(4);
    size_t expected = 0;
    for (uint32_t round = 0; round < 400; ++round) {
        const int n = 1 + static_cast<int>(round % 6);
        std::thread other([&] {
            int h;
            for (int i = 0; i < n; ++i)
                EXPECT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &h, 0, round, 1, Collect));
        });
        int h;
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &h, 0, round, 2, Collect));
        other.join();
        expected += 2 * static_cast<size_t>(n);
        ASSERT_TRUE(collector.WaitFor(expected, 5s))
            << "round " << round << ": " << collector.Count() << " of " << expected;
    }
}

TEST_F(AsyncIO, FilesAreWrittenAndReadAtOffsetZero)
{
    Queue(1);
    const std::string dir = dtest::TempDir("asyncio_file");
    const std::string path = dir + "/data.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(fd, queue));
    ASSERT_EQ(0, QMT_AsyncIO_WriteFileEx(fd, "first-text", 10, 1, Collect));
    ASSERT_TRUE(collector.WaitFor(1));
    ASSERT_EQ(0, QMT_AsyncIO_WriteFileEx(fd, "FIRST", 5, 2, Collect));
    ASSERT_TRUE(collector.WaitFor(2));
    char buf[32] = {};
    ASSERT_EQ(0, QMT_AsyncIO_ReadFileEx(fd, buf, sizeof(buf), 3, Collect));
    ASSERT_TRUE(collector.WaitFor(3));
    auto ev = collector.Events();
    EXPECT_EQ(10u, ev[0].value);
    EXPECT_EQ(5u, ev[1].value);
    EXPECT_EQ(0u, ev[2].status);
    EXPECT_EQ(10u, ev[2].value);
    EXPECT_EQ("FIRST-text", std::string(buf, 10));
    EXPECT_EQ(-1, QMT_AsyncIO_ReadFileEx(QMT_INVALID_FILE, buf, 1, 4, Collect));
    sockets.push_back(fd);
}

TEST_F(AsyncIO, AFileTransferQueuedBeforeACloseNeverTouchesTheReusedNumber)
{
    Queue(1);
    static std::atomic<bool> release;
    release = false;
    auto hold = [](uint32_t, uint32_t, UINT_PTR) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    };
    const std::string dir = dtest::TempDir("asyncio_file_reuse");
    const int first = ::open((dir + "/first").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(5, ::write(first, "first", 5));
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(first, queue));
    int h;
    ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &h, 0, 0, 0, hold));  // the one worker waits
    char buf[16] = {};
    ASSERT_EQ(0, QMT_AsyncIO_ReadFileEx(first, buf, sizeof(buf), 1, Collect));
    ASSERT_EQ(0, QMT_CloseSocket(first, 0));
    const int second = ::open((dir + "/second").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(first, second);
    ASSERT_EQ(6, ::write(second, "second", 6));
    ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(second, queue));
    release = true;
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), collector.Events()[0].status);
    EXPECT_EQ(0u, collector.Events()[0].value);
    EXPECT_EQ(std::string(16, '\0'), std::string(buf, 16));
    sockets.push_back(second);
}

TEST_F(AsyncIO, PostsOnUnboundSocketsAreRefusedWithoutCallback)
{
    Queue(1);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    sockets.push_back(sv[0]);
    sockets.push_back(sv[1]);
    char buf[4];
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(sv[0], buf, sizeof(buf), 1, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_SendEx(sv[0], buf, sizeof(buf), 1, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_SendEx(QMT_INVALID_SOCKET, buf, sizeof(buf), 1, Collect));
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(sv[0], buf, sizeof(buf), 1, nullptr));
    EXPECT_EQ(-1, QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], nullptr));
    int notAQueue;
    EXPECT_EQ(-1, QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], &notAQueue));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(0u, collector.Count());
}

TEST_F(AsyncIO, QueueCreationAndDestructionRules)
{
    EXPECT_EQ(nullptr, QMT_AsyncIO_CreateQueueEx_New(0));
    EXPECT_EQ(nullptr, QMT_AsyncIO_CreateQueueEx_New(-3));
    EXPECT_EQ(nullptr, QMT_AsyncIO_CreateQueueEx_New(QMT_ASYNCIO_MAX_WORKERS + 1));
    EXPECT_EQ(-1, QMT_AsyncIO_DestroyQueueEx(nullptr));
    int notAQueue;
    EXPECT_EQ(-1, QMT_AsyncIO_DestroyQueueEx(&notAQueue));

    QMT_HANDLE q = QMT_AsyncIO_CreateQueue();
    ASSERT_NE(nullptr, q);
    const auto t0 = Clock::now();
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(q));
    EXPECT_LT(ElapsedMs(t0), 1000) << "idle workers confirm their stop at once";
    EXPECT_EQ(-1, QMT_AsyncIO_DestroyQueueEx(q));
}

// Many threads bind and post at once while the queue is destroyed: a bind either
// completes before the destruction (and its posted receive is called back once,
// cancelled, before the destruction returns) or is refused; no post is lost or
// called back twice.
TEST_F(AsyncIO, BindsFromManyThreadsRaceADestructionSafely)
{
    QMT_HANDLE q = QMT_AsyncIO_CreateQueueEx_New(4);
    ASSERT_NE(nullptr, q);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;  // within a 1024-descriptor limit
    std::atomic<int> iPosted{0}, iBound{0}, iRefused{0}, iStarted{0}, iNoPair{0};
    std::atomic<bool> bGo{false};
    std::vector<std::vector<int>> fds(kThreads);
    static char buf[kThreads * kPerThread][4];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            iStarted++;
            while (!bGo.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                int sv[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                    iNoPair++;
                    continue;
                }
                fds[t].push_back(sv[0]);
                fds[t].push_back(sv[1]);
                if (QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], q) != 0) {
                    iRefused++;
                    continue;
                }
                iBound++;
                const int n = t * kPerThread + i;
                if (QMT_AsyncIO_RecvEx(sv[0], buf[n], sizeof(buf[n]), (UINT_PTR)(n + 1), Collect) == 0) iPosted++;
            }
        });
    }
    while (iStarted.load() < kThreads) std::this_thread::yield();
    bGo = true;
    while (iBound.load() + iNoPair.load() < kThreads * kPerThread / 3) std::this_thread::yield();
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(q));
    // Every receive posted so far is called back once, as cancelled.
    const size_t nAtDestroy = (size_t)iPosted.load();
    EXPECT_GE(collector.Count(), nAtDestroy);
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(0, iNoPair.load());
    EXPECT_EQ(kThreads * kPerThread, iBound.load() + iRefused.load());
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    EXPECT_EQ(-1, QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], q)) << "binds after the destruction are refused";
    ::close(sv[0]);
    ::close(sv[1]);
    ASSERT_EQ((size_t)iPosted.load(), collector.Count());
    std::set<UINT_PTR> users;
    for (const Event& e : collector.Events()) {
        EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), e.status);
        EXPECT_TRUE(users.insert(e.user).second) << "called back twice: " << e.user;
    }
    for (auto& v : fds)
        for (int fd : v) ::close(fd);
}

TEST_F(AsyncIO, DestroyCancelsWhatIsStillPendingBeforeItReturns)
{
    Queue(2);
    auto [a, b] = BoundPair();
    sockets.push_back(a);
    char buf[8];
    ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 1, Collect));
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(queue));
    queue = nullptr;
    ASSERT_EQ(1u, collector.Count());
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_OPERATION_ABORTED), collector.Events()[0].status);
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 2, Collect)) << "unbound with its queue";
}

TEST_F(AsyncIO, ABlockedCallbackDelaysDestructionByAboutThreeSeconds)
{
    static std::atomic<bool> finished;
    finished = false;
    QMT_HANDLE q = QMT_AsyncIO_CreateQueueEx_New(2);
    ASSERT_NE(nullptr, q);
    auto slow = [](uint32_t, uint32_t, UINT_PTR) {
        std::this_thread::sleep_for(5s);
        finished = true;
    };
    int h;
    ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(q, &h, 0, 0, 0, slow));
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(q));
    const long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 2500);
    EXPECT_LT(ms, 4500);
    EXPECT_FALSE(finished.load());
    // The abandoned worker finishes its callback, finds its stop record and ends.
    EXPECT_TRUE(dtest::WaitFor([] { return finished.load(); }, 10000));
    std::this_thread::sleep_for(200ms);
    int dummy;
    EXPECT_EQ(-1, QMT_AsyncIO_PostQueuedCompleteStatusEx(q, &dummy, 0, 0, 0, Collect));
}

// The pre-allocated store is the process's and, once on, stays as it was made: checks
// of its first making run in a fresh copy of this program, whatever ran before them.
template <typename F>
void InFreshProcess(F checks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            checks();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AsyncIO, PreAllocationSizes)
{
    InFreshProcess([] {
        EXPECT_EQ(0u, qmt_asyncio_premem_record_count());
        EXPECT_EQ(0, QMT_AsyncIO_UsePreMem(10));
        EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_premem_record_count());
        EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
        EXPECT_EQ(0, QMT_AsyncIO_IsPoolEmpty());
        // Once on, later calls change nothing (also not the kind of store).
        EXPECT_EQ(0, QMT_AsyncIO_UsePreMemEx(300000, 1));
        EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_premem_record_count());
        EXPECT_EQ(0, QMT_AsyncIO_IsPoolEmpty());
    });
}

TEST_F(AsyncIO, TheRingHoldsAtMostItsSize)
{
    InFreshProcess([] {
        EXPECT_EQ(1, QMT_AsyncIO_IsPoolEmpty());
        EXPECT_EQ(0, QMT_AsyncIO_UsePreMemEx(250000, 1));
        EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_premem_record_count());
        EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
    });
}

TEST_F(AsyncIO, AnEmptyStoreRefusesPostsWithoutCallback)
{
    ASSERT_EQ(0, QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 1));
    Queue(2);
    auto [a, b] = BoundPair();
    sockets.push_back(a);
    char buf[4];
    for (int i = 0; i < QMT_ASYNCIO_PREMEM_SIZE; ++i) {
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 1, Collect)) << i;
    }
    EXPECT_EQ(1, QMT_AsyncIO_IsPoolEmpty());
    EXPECT_EQ(-1, QMT_AsyncIO_RecvEx(a, buf, sizeof(buf), 2, Collect));
    int h;
    EXPECT_EQ(-1, QMT_AsyncIO_PostQueuedCompleteStatusEx(queue, &h, 0, 0, 3, Collect));
    // Unbinding cancels every parked receive; each record comes back.
    QMT_AsyncIO_UnBindIOHandleEx(a, queue);
    ASSERT_TRUE(collector.WaitFor(QMT_ASYNCIO_PREMEM_SIZE, 30s));
    dtest::WaitFor([] { return qmt_asyncio_free_record_count() == QMT_ASYNCIO_PREMEM_SIZE; }, 5000);
    EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
    EXPECT_EQ(0u, collector.CountFor(2));
    EXPECT_EQ(0u, collector.CountFor(3));
}

TEST_F(AsyncIO, TheStoreIsFullAgainAfterTenThousandConnectCloseCycles)
{
    ASSERT_EQ(0, QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 1));
    Queue(4);
    QMT_ADDR_T where;
    QMT_SOCKET l = Listen(&where);
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop.load()) {
            QMT_SOCKET s = QMT_Accept(l, nullptr, 50);
            if (s != QMT_INVALID_SOCKET) QMT_CloseSocket(s, 0);
        }
    });
    size_t posted = 0;
    char buf[16];
    for (int i = 0; i < 10000; ++i) {
        QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        ASSERT_NE(QMT_INVALID_SOCKET, c);
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(c, queue));
        if (QMT_AsyncIO_ConnectEx(c, &where, nullptr, 0, 1, Collect) == 0) ++posted;
        if (i % 2 == 0) {
            // Every other one: wait for the connect, leave a receive pending.
            ASSERT_TRUE(collector.WaitFor(posted));
            if (QMT_AsyncIO_RecvEx(c, buf, sizeof(buf), 2, Collect) == 0) ++posted;
        }
        QMT_CloseSocket(c, i % 3 == 0 ? 1 : 0);
    }
    ASSERT_TRUE(collector.WaitFor(posted, 30s));
    stop = true;
    acceptor.join();
    dtest::WaitFor([] { return qmt_asyncio_free_record_count() == QMT_ASYNCIO_PREMEM_SIZE; }, 5000);
    EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(posted, collector.Count()) << "exactly one callback per accepted post";
}

// 2000 echo connections through one queue, with descriptors well above 1024.
struct EchoConn {
    QMT_SOCKET sock;
    char buf[128];
    uint32_t have;
    char expect[64];
};
std::atomic<int> g_echoed{0};
std::atomic<int> g_echoErrors{0};

void ServerSent(uint32_t status, uint32_t, UINT_PTR user);
void ServerReceived(uint32_t status, uint32_t bytes, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0 || bytes == 0) return;  // closed at the end of the test
    if (QMT_AsyncIO_SendEx(c->sock, c->buf, bytes, user, ServerSent) != 0) g_echoErrors++;
}
void ServerSent(uint32_t status, uint32_t, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0) return;
    if (QMT_AsyncIO_RecvEx(c->sock, c->buf, sizeof(c->buf), user, ServerReceived) != 0) g_echoErrors++;
}
void ClientReceived(uint32_t status, uint32_t bytes, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0 || bytes == 0) {
        g_echoErrors++;
        return;
    }
    c->have += bytes;
    if (c->have < sizeof(c->expect)) {
        if (QMT_AsyncIO_RecvEx(c->sock, c->buf + c->have, sizeof(c->expect) - c->have, user, ClientReceived) != 0) {
            g_echoErrors++;
        }
        return;
    }
    if (std::memcmp(c->buf, c->expect, sizeof(c->expect)) != 0) g_echoErrors++;
    g_echoed++;
}
void Ignore(uint32_t, uint32_t, UINT_PTR) {}

TEST_F(AsyncIO, TwoThousandConnectionsEcho)
{
    constexpr int kConns = 2000;
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    const rlim_t want = 2 * kConns + 256;
    if (rl.rlim_cur < want) {
        if (rl.rlim_max < want) GTEST_SKIP() << "RLIMIT_NOFILE hard limit too low";
        rl.rlim_cur = want;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    }
    g_echoed = 0;
    g_echoErrors = 0;
    Queue(4);
    QMT_ADDR_T where;
    QMT_SOCKET l = Listen(&where);
    std::vector<std::unique_ptr<EchoConn>> servers, clients;
    int maxFd = 0;
    for (int i = 0; i < kConns; ++i) {
        auto cl = std::make_unique<EchoConn>();
        auto sv = std::make_unique<EchoConn>();
        cl->sock = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        ASSERT_NE(QMT_INVALID_SOCKET, cl->sock);
        ASSERT_EQ(0, QMT_ConnectWithTimeOut(cl->sock, &where, 5000));
        sv->sock = QMT_Accept(l, nullptr, 5000);
        ASSERT_NE(QMT_INVALID_SOCKET, sv->sock);
        sockets.push_back(cl->sock);
        sockets.push_back(sv->sock);
        maxFd = std::max<int>(maxFd, static_cast<int>(std::max(cl->sock, sv->sock)));
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(sv->sock, queue));
        ASSERT_EQ(0, QMT_AsyncIO_BindIOHandleToQueueEx(cl->sock, queue));
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(sv->sock, sv->buf, sizeof(sv->buf), reinterpret_cast<UINT_PTR>(sv.get()),
                                        ServerReceived));
        std::snprintf(cl->expect, sizeof(cl->expect), "connection %06d says hello, padding...........", i);
        servers.push_back(std::move(sv));
        clients.push_back(std::move(cl));
    }
    EXPECT_GT(maxFd, 1024);
    for (auto& c : clients) {
        ASSERT_EQ(0, QMT_AsyncIO_RecvEx(c->sock, c->buf, sizeof(c->expect), reinterpret_cast<UINT_PTR>(c.get()),
                                        ClientReceived));
        ASSERT_EQ(0, QMT_AsyncIO_SendEx(c->sock, c->expect, sizeof(c->expect), 0, Ignore));
    }
    dtest::WaitFor([] { return g_echoed.load() + g_echoErrors.load() >= kConns; }, 60000);
    EXPECT_EQ(kConns, g_echoed.load());
    EXPECT_EQ(0, g_echoErrors.load());
    // Destroying cancels the server receives still pending, before the objects go.
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(queue));
    queue = nullptr;
}

TEST(AsyncIOLifecycle, RuntimeStopReleasesTheStoreAndAStartCanUseItAgain)
{
    ASSERT_EQ(0, QMT_Init());
    QMT_HANDLE q = QMT_AsyncIO_CreateQueueEx_New(1);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 1));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_premem_record_count());
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(q));
    QMT_Fini();
    EXPECT_EQ(0u, qmt_asyncio_premem_record_count());

    ASSERT_EQ(0, QMT_Init());
    Collector c;
    g_collector = &c;
    q = QMT_AsyncIO_CreateQueueEx_New(1);
    ASSERT_NE(nullptr, q);
    ASSERT_EQ(0, QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 0));  // the list this time
    int h;
    ASSERT_EQ(0, QMT_AsyncIO_PostQueuedCompleteStatusEx(q, &h, 3, 4, 5, Collect));
    ASSERT_TRUE(c.WaitFor(1));
    EXPECT_EQ(1, QMT_AsyncIO_DestroyQueueEx(q));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE), qmt_asyncio_free_record_count());
    g_collector = nullptr;
    QMT_Fini();
}

}  // namespace

// Asynchronous IO: completions per second, loopback echo round trips over 1000
// connections (p50 / p99), and heap allocations per operation once started.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "QMT.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The runtime as the links layer starts it: one queue, 100000 records in the ring.
struct Runtime {
    QMT_HANDLE queue = nullptr;
    Runtime()
    {
        // The library is initialised before the queue is made. The queue handle is kept because
        // sockets are bound to it and completions are posted to it.
        QMT_Init();
        queue = QMT_AsyncIO_CreateQueueEx_New(4);
        QMT_AsyncIO_UsePreMemEx(QMT_ASYNCIO_PREMEM_SIZE, 1);
    }
};
Runtime& TheRuntime()
{
    // Made on first use and not deleted, so the benchmarks share one queue and it stays valid for
    // callbacks that arrive late.
    static Runtime* r = new Runtime;
    return *r;
}

// Completions counted without a lock; the waiter is woken once its target is reached.
struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<uint64_t> done{0};
    // The largest value means that nobody is waiting, which keeps Add away from the mutex.
    std::atomic<uint64_t> target{UINT64_MAX};
    void Add()
    {
        // fetch_add returns the count before the addition, hence the + 1: with a target of 1000,
        // the call that finds 999 wakes the waiter. Taking the mutex keeps this notify from
        // falling between the waiter's check and its sleep.
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 >= target.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_all();
        }
    }
    // The count is not reset between batches, so n is a running total: 1000 after the first batch,
    // 2000 after the second.
    void WaitFor(uint64_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        target.store(n, std::memory_order_release);
        cv.wait(lock, [&] { return done.load(std::memory_order_acquire) >= n; });
        target.store(UINT64_MAX, std::memory_order_release);
    }
};

// The user value carries the address of the Counter, which must outlive the operation. Status and
// byte count are ignored, so a failed completion counts as well.
void CountOne(uint32_t, uint32_t, UINT_PTR user) { reinterpret_cast<Counter*>(user)->Add(); }

void BM_NotificationCompletions(benchmark::State& state)
{
    Runtime& rt = TheRuntime();
    Counter counter;
    // Only the address of this variable is passed on; no value is stored in it.
    int handle;
    const uint64_t batch = 1000;
    uint64_t posted = 0;
    for (auto _ : state) {
        for (uint64_t i = 0; i < batch; ++i) {
            // Zero means that the post was accepted. Counting others would make WaitFor wait for
            // callbacks that do not come.
            if (QMT_AsyncIO_PostQueuedCompleteStatusEx(rt.queue, &handle, 0, 0, reinterpret_cast<UINT_PTR>(&counter),
                                                       CountOne) == 0) {
                ++posted;
            }
        }
        counter.WaitFor(posted);
    }
    state.SetItemsProcessed(static_cast<int64_t>(posted));
}
// Real time is used because the callbacks run outside the measured thread, whose own CPU time
// would leave out their work.
BENCHMARK(BM_NotificationCompletions)->UseRealTime();

// One send and one receive completion per message over socketpairs.
struct PairSet {
    std::vector<int> a, b;
    // Side a sends and side b receives. Both ends are bound to the queue here, before any
    // operation is started on them.
    explicit PairSet(int n, QMT_HANDLE queue)
    {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
            QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], queue);
            QMT_AsyncIO_BindIOHandleToQueueEx(sv[1], queue);
            a.push_back(sv[0]);
            b.push_back(sv[1]);
        }
    }
    ~PairSet()
    {
        for (int s : a) QMT_CloseSocket(s, 0);
        for (int s : b) QMT_CloseSocket(s, 0);
    }
};

// Starts one receive and one send on each pair and returns when all accepted ones are complete, so
// the next batch can use the buffers again. With 64 pairs expected grows by 128.
void RunSendRecvBatch(PairSet& pairs, Counter& counter, uint64_t& expected, char* out, char* in)
{
    for (size_t i = 0; i < pairs.a.size(); ++i) {
        // Each receive writes to its own 64-byte slot, pair 3 at offset 192 for example. The
        // senders can share one buffer because it is only read.
        if (QMT_AsyncIO_RecvEx(pairs.b[i], in + 64 * i, 64, reinterpret_cast<UINT_PTR>(&counter), CountOne) == 0) {
            ++expected;
        }
        if (QMT_AsyncIO_SendEx(pairs.a[i], out, 64, reinterpret_cast<UINT_PTR>(&counter), CountOne) == 0) {
            ++expected;
        }
    }
    counter.WaitFor(expected);
}

void BM_SocketCompletions(benchmark::State& state)
{
    Runtime& rt = TheRuntime();
    PairSet pairs(static_cast<int>(state.range(0)), rt.queue);
    Counter counter;
    uint64_t expected = 0;
    std::vector<char> out(64, 'x'), in(64 * pairs.a.size());
    for (auto _ : state) RunSendRecvBatch(pairs, counter, expected, out.data(), in.data());
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_SocketCompletions)->Arg(1)->Arg(64)->UseRealTime();

void BM_HeapAllocationsPerOperation(benchmark::State& state)
{
    Runtime& rt = TheRuntime();
    PairSet pairs(64, rt.queue);
    Counter counter;
    uint64_t expected = 0;
    std::vector<char> out(64, 'x'), in(64 * pairs.a.size());
    int handle;
    // One batch runs unmeasured, so that allocations made on first use stay out of the result.
    RunSendRecvBatch(pairs, counter, expected, out.data(), in.data());  // start-up done
    uint64_t allocations = 0, operations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        const uint64_t startOps = expected;
        RunSendRecvBatch(pairs, counter, expected, out.data(), in.data());
        for (int i = 0; i < 64; ++i) {
            if (QMT_AsyncIO_PostQueuedCompleteStatusEx(rt.queue, &handle, 0, 0, reinterpret_cast<UINT_PTR>(&counter),
                                                       CountOne) == 0) {
                ++expected;
            }
        }
        counter.WaitFor(expected);
        // The difference is taken after the wait, so it includes what the callbacks allocated. One
        // pass normally covers 192 operations: 128 on sockets and 64 posted ones.
        allocations += g_allocations.load() - before;
        operations += expected - startOps;
    }
    // Without any operation the result is 0 instead of a division by zero.
    state.counters["allocs_per_op"] =
        benchmark::Counter(operations ? static_cast<double>(allocations) / static_cast<double>(operations) : 0.0);
    state.SetItemsProcessed(static_cast<int64_t>(operations));
}
BENCHMARK(BM_HeapAllocationsPerOperation)->UseRealTime();

// Echo over 1000 loopback TCP connections, every connection ping-ponging at once.
struct EchoConn {
    QMT_SOCKET sock;
    char buf[64];
    // Bytes of the current reply received so far; a reply is complete at 64.
    uint32_t have;
    Clock::time_point sent;
    struct Echo* owner;
};

// State shared by all connections. The mutex guards samples and wanted, and cv tells the benchmark
// thread that enough samples are in.
struct Echo {
    std::vector<std::unique_ptr<EchoConn>> servers, clients;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<double> samples;  // microseconds
    size_t wanted = 0;
    std::atomic<bool> running{false};
};

void ServerSent(uint32_t status, uint32_t, UINT_PTR user);
// Sends back just the bytes that arrived and reads again only in ServerSent, so buf is not
// overwritten while it is being sent. An error or zero bytes, meaning the peer closed, ends the
// chain.
void ServerReceived(uint32_t status, uint32_t bytes, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0 || bytes == 0) return;
    QMT_AsyncIO_SendEx(c->sock, c->buf, bytes, user, ServerSent);
}
void ServerSent(uint32_t status, uint32_t, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0) return;
    QMT_AsyncIO_RecvEx(c->sock, c->buf, sizeof(c->buf), user, ServerReceived);
}
// The client needs nothing from its send completions: a round trip ends when the reply is in.
void Ignore(uint32_t, uint32_t, UINT_PTR) {}
void ClientReceived(uint32_t status, uint32_t bytes, UINT_PTR user);
// have and sent are set before the receive is posted, because the callback that reads them may run
// on another thread at once. The time includes posting both operations.
void Ping(EchoConn* c)
{
    c->have = 0;
    c->sent = Clock::now();
    QMT_AsyncIO_RecvEx(c->sock, c->buf, sizeof(c->buf), reinterpret_cast<UINT_PTR>(c), ClientReceived);
    // Static, since the send may still be using the message after Ping has returned. The bytes
    // after the text are zeros.
    static const char msg[64] = "ping ping ping ping ping ping ping ping ping ping ping ping";
    QMT_AsyncIO_SendEx(c->sock, msg, sizeof(msg), 0, Ignore);
}
void ClientReceived(uint32_t status, uint32_t bytes, UINT_PTR user)
{
    EchoConn* c = reinterpret_cast<EchoConn*>(user);
    if (status != 0 || bytes == 0) return;
    c->have += bytes;
    // A stream may deliver the reply in pieces. After 40 bytes, the next receive asks for the
    // remaining 24 at offset 40, and the time is taken only when all 64 are in.
    if (c->have < sizeof(c->buf)) {
        QMT_AsyncIO_RecvEx(c->sock, c->buf + c->have, sizeof(c->buf) - c->have, user, ClientReceived);
        return;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - c->sent).count();
    Echo* e = c->owner;
    bool again;
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->samples.push_back(us);
        // Decided under the lock, together with the new sample. Connections stop by themselves
        // once enough samples exist, but replies already on their way still add theirs, so samples
        // can grow past wanted.
        again = e->running.load() && e->samples.size() < e->wanted;
        if (!again) e->cv.notify_all();
    }
    // Called after the lock is released, so other callbacks need not wait while this one posts its
    // operations.
    if (again) Ping(c);
}

void BM_EchoRoundTrip1000Connections(benchmark::State& state)
{
    constexpr int kConns = 1000;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Both ends of each connection live in this process, which takes 2000 descriptors, plus 256
    // for the rest. The soft limit is raised to 2256 only where the hard limit allows it.
    if (rl.rlim_cur < 2 * kConns + 256 && rl.rlim_max >= 2 * kConns + 256) {
        rl.rlim_cur = 2 * kConns + 256;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Runtime& rt = TheRuntime();
    QMT_SOCKET l = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    QMT_ADDR_T where;
    // Port 0 lets the system choose a free port. QMT_GetAddrBySockFd below reads it back into
    // where, which the clients then connect to.
    QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", 0, &where);
    QMT_Bind(l, &where);
    QMT_Listen(l, 4096);
    QMT_GetAddrBySockFd(l, &where, nullptr);
    Echo echo;
    for (int i = 0; i < kConns; ++i) {
        auto cl = std::make_unique<EchoConn>();
        auto sv = std::make_unique<EchoConn>();
        cl->owner = sv->owner = &echo;
        cl->sock = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        if (QMT_ConnectWithTimeOut(cl->sock, &where, 5000) != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        sv->sock = QMT_Accept(l, nullptr, 5000);
        // Turns off Nagle's algorithm on both ends, which could hold back small segments and
        // distort the round-trip times.
        QMT_SetNoDelay(cl->sock, 1);
        QMT_SetNoDelay(sv->sock, 1);
        QMT_AsyncIO_BindIOHandleToQueueEx(sv->sock, rt.queue);
        QMT_AsyncIO_BindIOHandleToQueueEx(cl->sock, rt.queue);
        // The address given as user value stays valid when the unique_ptr moves into the vector,
        // as the object itself does not move.
        QMT_AsyncIO_RecvEx(sv->sock, sv->buf, sizeof(sv->buf), reinterpret_cast<UINT_PTR>(sv.get()), ServerReceived);
        echo.servers.push_back(std::move(sv));
        echo.clients.push_back(std::move(cl));
    }
    size_t total = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(echo.mutex);
            // Samples start empty in each iteration, and 20000 are wanted: 20 per connection on
            // average.
            echo.samples.clear();
            echo.wanted = 20 * kConns;
            echo.running = true;
        }
        for (auto& c : echo.clients) Ping(c.get());
        std::unique_lock<std::mutex> lock(echo.mutex);
        echo.cv.wait(lock, [&] { return echo.samples.size() >= echo.wanted; });
        echo.running = false;
        total += echo.samples.size();
        // Released before the sleep, because callbacks still arriving need this mutex to store
        // their sample.
        lock.unlock();
        // let the last round trips of this iteration finish before the next
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<double> s;
    {
        std::lock_guard<std::mutex> lock(echo.mutex);
        // Percentiles come from the last iteration alone, while total counts the samples of all
        // iterations.
        s = echo.samples;
    }
    ReportLatencyUs(state, s);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    for (auto& c : echo.clients) QMT_CloseSocket(c->sock, 0);
    for (auto& c : echo.servers) QMT_CloseSocket(c->sock, 0);
    QMT_CloseSocket(l, 0);
    // The callbacks use connection objects owned by echo, which is destroyed on return, so they
    // are given time to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // cancelled receives call back
}
BENCHMARK(BM_EchoRoundTrip1000Connections)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

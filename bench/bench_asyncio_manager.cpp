// Links on the asynchronous-IO manager: completions per second and loopback echo round
// trips (p50 / p99) over 1000 links through CLinkAsyncIO, and heap allocations per
// operation once the links are started.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QMT.h"
#include "bench_support.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"

namespace {

using Kavrin::CAsyncManager;
using Kavrin::CLinkAsyncIO;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 1000;

struct Link {
    int peer = -1;
    CLinkAsyncIO io;
    BYTE echo[64];
    std::atomic<uint64_t>* pCount = nullptr;
    bool bEcho = false;

    static DWORD OnRecv(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus)
    {
        Link* self = static_cast<Link*>(pUser);
        if (dwStatus != NET_KPL_NOERROR) return 0;
        if (self->bEcho) {
            // The receive buffer is reused by the next receive: echo from a copy.
            const DWORD n = std::min<DWORD>(dwLen, sizeof(self->echo));
            std::memcpy(self->echo, pData, n);
            self->io.SendData(self->echo, n);
        }
        self->pCount->fetch_add(1, std::memory_order_release);
        return 1;
    }
};

// 1000 links over socket pairs on one manager with the core's worker count.
struct Fixture {
    std::unique_ptr<CAsyncManager> mgr;
    std::vector<std::unique_ptr<Link>> links;
    std::atomic<uint64_t> count{0};

    explicit Fixture(bool bEcho)
    {
        mgr = std::make_unique<CAsyncManager>(0);
        CLinkAsyncIO::SetManagerForTest(mgr.get());
        for (int i = 0; i < kLinks; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
            auto l = std::make_unique<Link>();
            l->peer = sv[1];
            l->pCount = &count;
            l->bEcho = bEcho;
            if (!l->io.Start(sv[0], Link::OnRecv, l.get(), 4096) || !l->io.ResumeRecvThread()) break;
            links.push_back(std::move(l));
        }
    }
    ~Fixture()
    {
        for (auto& l : links) {
            l->io.Stop();
            ::close(l->peer);
        }
        links.clear();
        mgr.reset();
        CLinkAsyncIO::SetManagerForTest(nullptr);
    }
    bool Ok() const { return links.size() == (size_t)kLinks; }

    void WaitCount(uint64_t target)
    {
        while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
};

// One byte to every link per iteration: 1000 receive completions, each posting the
// next receive.
void BM_ReceiveCompletions(benchmark::State& state)
{
    Fixture f(false);
    if (!f.Ok()) {
        state.SkipWithError("links not started");
        return;
    }
    const char byte = 'x';
    // Warm-up: records and per-link paths in use once.
    for (auto& l : f.links) (void)!::send(l->peer, &byte, 1, MSG_NOSIGNAL);
    f.WaitCount(kLinks);
    uint64_t target = kLinks;
    const uint64_t alloc0 = g_allocations.load();
    uint64_t ops = 0;
    for (auto _ : state) {
        for (auto& l : f.links) (void)!::send(l->peer, &byte, 1, MSG_NOSIGNAL);
        target += kLinks;
        f.WaitCount(target);
        ops += kLinks;
    }
    state.SetItemsProcessed((int64_t)ops);
    state.counters["allocs_per_op"] = ops ? (double)(g_allocations.load() - alloc0) / (double)ops : 0.0;
}
BENCHMARK(BM_ReceiveCompletions)->UseRealTime()->Unit(benchmark::kMillisecond);

// A message to one link at a time, echoed from its receive callback through
// CLinkAsyncIO::SendData: one receive and one send completion per round trip.
void BM_EchoRoundTrip(benchmark::State& state)
{
    Fixture f(true);
    if (!f.Ok()) {
        state.SkipWithError("links not started");
        return;
    }
    char msg[16] = "0123456789abcde";
    char back[16];
    auto roundTrip = [&](Link& l) {
        (void)!::send(l.peer, msg, sizeof(msg), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < sizeof(back)) {
            const ssize_t r = ::recv(l.peer, back + got, sizeof(back) - got, 0);
            if (r <= 0) return false;
            got += (size_t)r;
        }
        return true;
    };
    for (auto& l : f.links) roundTrip(*l);  // warm-up
    std::vector<double> us;
    us.reserve(1 << 20);
    const uint64_t alloc0 = g_allocations.load();
    const size_t cap0 = us.capacity();
    uint64_t ops = 0;
    size_t i = 0;
    for (auto _ : state) {
        Link& l = *f.links[i];
        i = (i + 1) % f.links.size();
        const auto t0 = Clock::now();
        if (!roundTrip(l)) {
            state.SkipWithError("echo failed");
            break;
        }
        const auto t1 = Clock::now();
        if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        ++ops;
    }
    const uint64_t allocs = g_allocations.load() - alloc0 - (us.capacity() != cap0 ? 1 : 0);
    ReportLatencyUs(state, us);
    state.SetItemsProcessed((int64_t)ops);
    state.counters["allocs_per_op"] = ops ? (double)allocs / (double)ops : 0.0;
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

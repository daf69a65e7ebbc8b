// Stopping links that have a receive posted: the stop waits until the aborted receive
// has completed. Time per stop (one thread stopping 1000 links in turn), the figure
// behind the bulk close of a listener's sessions.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "QMT.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"

namespace {

using Kavrin::CAsyncManager;
using Kavrin::CLinkAsyncIO;
using Clock = std::chrono::steady_clock;

// Opens 1000 socket pairs, gives one end of each to an asynchronous link with a receive posted,
// and times how long the links take to stop one after the other. The links use a manager made for
// this run, which therefore has to be set before the first Start and outlive the links. Setup and
// teardown are taken out of the framework's time, and each Stop is also timed by itself to get the
// mean and the worst case.
constexpr int kLinks = 1000;

struct Link {
    int peer = -1;
    CLinkAsyncIO io;

    // Passes the status on as the result: 1 while there is no error, 0 otherwise.
    static DWORD OnRecv(void*, BYTE*, DWORD, DWORD dwStatus) { return dwStatus == NET_KPL_NOERROR ? 1 : 0; }
};

void BM_StopWithPostedReceive(benchmark::State& state)
{
    auto mgr = std::make_unique<CAsyncManager>(0);
    CLinkAsyncIO::SetManagerForTest(mgr.get());
    double stops = 0, seconds = 0, worstUs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<Link>> links;
        for (int i = 0; i < kLinks; ++i) {
            int sv[2];
            // The link takes sv[0]. Nothing is ever written to sv[1], so the receive stays pending
            // until Stop ends it.
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
            auto l = std::make_unique<Link>();
            l->peer = sv[1];
            if (!l->io.Start(sv[0], Link::OnRecv, l.get(), 4096) || !l->io.ResumeRecvThread()) {
                ::close(sv[0]);
                ::close(sv[1]);
                break;
            }
            links.push_back(std::move(l));
        }
        // A break above leaves fewer links than asked for; the run is then given up, since its
        // figures would not be for 1000 links.
        if (links.size() != (size_t)kLinks) {
            state.SkipWithError("links not started");
            break;
        }
        state.ResumeTiming();
        for (auto& l : links) {
            const auto t0 = Clock::now();
            l->io.Stop();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (us > worstUs) worstUs = us;
            seconds += us / 1e6;
            stops += 1;
        }
        state.PauseTiming();
        // The peers are closed only after all stops. Closed earlier, they would complete the
        // receives with end of stream and Stop would have nothing to wait for.
        for (auto& l : links) ::close(l->peer);
        // Destroys the links while their manager still exists.
        links.clear();
        state.ResumeTiming();
    }
    mgr.reset();
    CLinkAsyncIO::SetManagerForTest(nullptr);
    state.SetItemsProcessed((int64_t)stops);
    state.counters["us_per_stop"] = stops > 0 ? seconds / stops * 1e6 : 0.0;
    state.counters["worst_us"] = worstUs;
}
// Three rounds of 1000 links give 3000 single stops for the mean.
BENCHMARK(BM_StopWithPostedReceive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

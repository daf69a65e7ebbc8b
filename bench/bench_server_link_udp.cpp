// The UDP server link: datagrams per second one link delivers to its owner (64 and 1400
// bytes, a loopback sender that keeps at most 64 datagrams in flight so none is dropped),
// and the time an idle link takes to stop while its receive thread waits in a 30 s select.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "bench_delivery_count.h"
#include "CoreGlobalCtrlBase.h"
#include "link/server/ServerLinkDef.h"
#include "link/server/ServerLinkInterface.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchdelivery::Count;
using benchdelivery::FreeUdpPort;
using benchdelivery::g_delivered;
using benchdelivery::kWindow;

// Zeroing the struct first leaves every field not set below at 0 or null. The receive timeout is
// in milliseconds and is the one setting the two benchmarks vary: 1000 for delivery, 30000 for the
// idle stop. Callers treat a negative handle as failure.
int32_t StartLink(uint16_t wPort, DWORD dwRecvTimeout)
{
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = "127.0.0.1";
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_UDP;
    c.dwRecvTimeOut = dwRecvTimeout;
    c.fnDataCallBack = &Count;
    return Interim_CreateServerLink(&c);
}

void BM_UdpServerLinkDelivery(benchmark::State& state)
{
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    if (!CoreBase_Init()) {
        state.SkipWithError("core not started");
        return;
    }
    const uint16_t wPort = FreeUdpPort();
    const int32_t h = StartLink(wPort, 1000);
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(wPort);
    // Connecting a UDP socket sends nothing; it only fixes the destination so that the plain send
    // below can omit the address.
    if (h < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        state.SkipWithError("link not started");
        CoreBase_Fini();
        return;
    }
    std::vector<char> payload((size_t)state.range(0), 'd');
    g_delivered.store(0);
    uint64_t sent = 0;
    const auto t0 = Clock::now();
    // Closed-loop flow control: the sender yields until fewer than kWindow datagrams are
    // outstanding. With a window of 64, 164 sent and 100 delivered makes it wait, and the 101st
    // delivery lets one more go. Only a complete send raises the count, so a failed one takes no
    // place in the window.
    for (auto _ : state) {
        while (sent - g_delivered.load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
        if (::send(s, payload.data(), payload.size(), 0) == (ssize_t)payload.size()) sent++;
    }
    // Up to a full window can still be in flight when the loop ends. The deadline bounds the wait,
    // and whatever has not arrived by then is reported as lost.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (g_delivered.load() < sent && Clock::now() < deadline) std::this_thread::yield();
    // The elapsed time includes the drain above, so it covers every delivery counted: 100000
    // datagrams over 2 s give 50000 per second.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t delivered = g_delivered.load();
    state.SetItemsProcessed((int64_t)delivered);
    state.SetBytesProcessed((int64_t)(delivered * payload.size()));
    state.counters["datagrams_per_s"] = seconds > 0 ? (double)delivered / seconds : 0.0;
    state.counters["lost"] = (double)(sent - delivered);
    ::close(s);
    Interim_DestroyServerLink(h);
    CoreBase_Fini();
}
BENCHMARK(BM_UdpServerLinkDelivery)->Arg(64)->Arg(1400)->UseRealTime();

void BM_UdpServerLinkIdleStop(benchmark::State& state)
{
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    if (!CoreBase_Init()) {
        state.SkipWithError("core not started");
        return;
    }
    double worstMs = 0;
    for (auto _ : state) {
        // Creating the link and letting it settle stay outside the timing; only the destroy call
        // is measured.
        state.PauseTiming();
        const int32_t h = StartLink(FreeUdpPort(), 30000);
        if (h < 0) {
            state.SkipWithError("link not started");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the thread waits in its select
        state.ResumeTiming();
        const auto t0 = Clock::now();
        Interim_DestroyServerLink(h);
        // Timed by hand as well because the framework reports an average, which would hide one
        // slow stop. A stop that had to sit out the select would show up here as nearly 30000 ms.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms > worstMs) worstMs = ms;
    }
    state.counters["worst_ms"] = worstMs;
    CoreBase_Fini();
}
// The count is fixed because the framework would otherwise repeat until enough timed work had
// built up, while each pass also spends at least 5 ms untimed.
BENCHMARK(BM_UdpServerLinkIdleStop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

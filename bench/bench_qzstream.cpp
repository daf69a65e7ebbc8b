// The QZ stream over an impaired loopback path (the impairment relay), beside RUDP on
// the same path: goodput and one-way delivery latency (p50/p99) of 1400 and 9982-byte
// payloads at 0/1/5 % loss and a round trip of 0 or 20 ms, and the process CPU time
// per Mbit/s delivered. TCP cannot go through a datagram relay; bench_rudp runs it
// beside RUDP over TUN devices. Last, the wake-ups per second of an idle connected
// stream client (voluntary context switches of the whole process).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ImpairRelay.h"
#include "bench_rudp_path.h"
#include "bench_support.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpCommand.h"
#include "rudp/QZUdpInterface.h"

namespace {

using namespace benchpath;

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
           ((double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_usec) / 1e6;
}

uint16_t SocketPort(int32_t h)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname((int)COM_QZUDP_GetSocket(h), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// One run over the relay: count payloads of size bytes, each stamped with its send
// time; a stream client retries while its send ring is full.
void Run(benchmark::State& state, bool bStream, size_t size, int count)
{
    const double loss = (double)state.range(0) / 100.0;
    const uint32_t oneWay = (uint32_t)state.range(1) / 2;
    Core core;
    Sink sink;
    RelayedPair path;
    if (!path.Open(bStream ? 1 : 0, &sink, bStream ? &SocketPort : &OwnerPort, loss, oneWay)) {
        state.SkipWithError("connect failed");
        return;
    }
    const int32_t hClient = path.hClient;
    // The stream runs with its starting window (25 packets): a burst of its largest
    // (800) overruns the sockets' buffers on the way, and the protocol repairs many
    // losses at once only slowly.
    std::vector<uint8_t> msg(size, 0x5A);
    for (auto _ : state) {
        const int64_t start = NowUs();
        const double cpu0 = CpuSeconds();
        for (int i = 0; i < count; i++) {
            const int64_t ts = NowUs();
            memcpy(msg.data(), &ts, 8);
            while (COM_QZUDP_SendTo(hClient, msg.data(), (DWORD)msg.size(), nullptr, 120000) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::unique_lock<std::mutex> g(sink.mu);
        sink.cv.wait_for(g, std::chrono::seconds(300), [&] { return sink.messages >= (uint64_t)count; });
        const double seconds = (double)(NowUs() - start) / 1e6;
        const double cpu = CpuSeconds() - cpu0;
        state.SetIterationTime(seconds);
        const double mbit = (double)sink.bytes * 8 / 1e6;
        state.counters["goodput_MBps"] = (double)sink.bytes / seconds / 1e6;
        state.counters["delivered"] = (double)sink.messages;
        state.counters["cpu_ms_per_Mbit"] = mbit > 0 ? cpu * 1000 / mbit : 0;
    }
    {
        std::lock_guard<std::mutex> g(sink.mu);
        ReportLatencyUs(state, sink.latencyUs);
    }
}

void LossAndRtt(benchmark::internal::Benchmark* b)
{
    for (int loss : {0, 1, 5})
        for (int rtt : {0, 20}) b->Args({loss, rtt});
    b->ArgNames({"loss_pct", "rtt_ms"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void BM_QZStream1400(benchmark::State& state) { Run(state, true, 1400, 2000); }
void BM_QZStream9982(benchmark::State& state) { Run(state, true, 9982, 400); }
void BM_Rudp1400(benchmark::State& state) { Run(state, false, 1400, 2000); }
void BM_Rudp9982(benchmark::State& state) { Run(state, false, 9982, 400); }
BENCHMARK(BM_QZStream1400)->Apply(LossAndRtt);
BENCHMARK(BM_Rudp1400)->Apply(LossAndRtt);
BENCHMARK(BM_QZStream9982)->Apply(LossAndRtt);
BENCHMARK(BM_Rudp9982)->Apply(LossAndRtt);

// Voluntary context switches of every thread of the process.
uint64_t ContextSwitches()
{
    uint64_t total = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(24));
    }
    closedir(d);
    return total;
}

void BM_QZStreamIdleClientWakeups(benchmark::State& state)
{
    Core core;
    // The core's own threads first, with no link.
    uint64_t before = ContextSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double baseline = (double)(ContextSwitches() - before - 1) / 3.0;
    Sink sink;
    QZUDP_CREATE_COND c{};
    c.iAf = 2;
    c.enumType = 1;
    const int32_t hListen = COM_QZUDP_Create(&c);
    QZUDP_ADDR any = Loopback(0);
    COM_QZUDP_Bind(hListen, &any);
    COM_QZUDP_Listen(hListen, &sink, &Sink::Cb);
    c.enumMode = 1;
    const int32_t hClient = COM_QZUDP_Create(&c);
    QZUDP_ADDR to = Loopback(SocketPort(hListen));
    if (!COM_QZUDP_Connect(hClient, &to, 10000)) {
        state.SkipWithError("connect failed");
        return;
    }
    uint8_t one[100] = {0};
    COM_QZUDP_SendTo(hClient, one, sizeof(one), nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state) {
        before = ContextSwitches();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const uint64_t after = ContextSwitches();
        state.SetIterationTime(3);
        // Less the main thread's one sleep. The listener runs in this process too.
        const double total = (double)(after - before - 1) / 3.0;
        state.counters["wakeups_per_s_core_alone"] = baseline;
        state.counters["wakeups_per_s_client_and_listener"] = total - baseline;
    }
    COM_QZUDP_Close(hClient);
    COM_QZUDP_Close(hListen);
}
BENCHMARK(BM_QZStreamIdleClientWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Reliable-UDP transport over an impaired loopback path (the impairment relay):
// goodput of a bulk transfer, one-way delivery latency of 1 KB and 64 KB messages,
// and bytes both ends sent per payload byte delivered, at 0/1/5 % loss and a
// round trip of 0 or 20 ms. The loopback rows use the UDP relay. TCP cannot go
// through a datagram relay, so RUDP and TCP also run side by side over one path of
// two TUN devices in network namespaces made here, with the relay's engine between
// the devices; that needs root, and without it those rows are skipped with a note.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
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

// Sends count messages of size bytes, each stamped with its send time, and waits
// until the sink has them all.
void SendAndMeasure(benchmark::State& state, int32_t hClient, Sink* pSink, size_t size, int count)
{
    // The first eight bytes of each message are overwritten by the send time, so size must be at
    // least 8; the rest is filler.
    std::vector<uint8_t> msg(size, 0x5A);
    for (auto _ : state) {
        const int64_t start = NowUs();
        for (int i = 0; i < count; i++) {
            const int64_t ts = NowUs();
            memcpy(msg.data(), &ts, 8);
            COM_QZUDP_SendTo(hClient, msg.data(), (DWORD)msg.size(), nullptr, 120000);
        }
        // The lock guards the sink's totals and is held until the end of the pass, so the counters
        // below are read under it. After 300 seconds the wait gives up and "delivered" shows the
        // shortfall.
        std::unique_lock<std::mutex> g(pSink->mu);
        pSink->cv.wait_for(g, std::chrono::seconds(300), [&] { return pSink->messages >= (uint64_t)count; });
        const double seconds = (double)(NowUs() - start) / 1e6;
        state.SetIterationTime(seconds);
        // The time runs from the first send to the last delivery: 40 messages of 65536 bytes in
        // 0.5 s give 5.24 MB/s.
        state.counters["goodput_MBps"] = (double)pSink->bytes / seconds / 1e6;
        state.counters["delivered"] = (double)pSink->messages;
    }
}

// Bytes both directions carried per payload byte delivered, and the latencies.
void ReportPath(benchmark::State& state, const impair::RelayStats& st, uint64_t delivered, std::vector<double>& latency)
{
    // Both directions count, so acknowledgements and repeats raise the figure: 3 MB carried for 2
    // MB delivered is 1.5. Zero stands in when nothing arrived, which avoids dividing by zero.
    state.counters["path_bytes_per_delivered"] =
        delivered ? (double)(st.ullUpBytesIn + st.ullDownBytesIn) / (double)delivered : 0;
    ReportLatencyUs(state, latency);
}

// One run: messages of `size` bytes, sent one after another (each SendTo waits for room
// in the send queue), until `count` are delivered.
void RunRudp(benchmark::State& state, size_t size, int count, double loss, uint32_t oneWayMs)
{
    // Destruction runs in reverse order: the path goes first, then the sink it was given, and the
    // core last.
    Core core;
    Sink sink;
    RelayedPair path;
    if (!path.Open(0, &sink, &OwnerPort, loss, oneWayMs)) {
        state.SkipWithError("connect failed");
        return;
    }
    SendAndMeasure(state, path.hClient, &sink, size, count);
    ReportPath(state, path.relay->Stats(), sink.bytes, sink.latencyUs);
}

void BM_RudpBulk64K(benchmark::State& state)
{
    // Percent becomes a fraction and the round trip is halved per direction: arguments 5 and 20
    // give a loss of 0.05 and 10 ms each way.
    RunRudp(state, 65536, 40, (double)state.range(0) / 100.0, (uint32_t)state.range(1) / 2);
}
void BM_RudpLatency1K(benchmark::State& state)
{
    RunRudp(state, 1024, 300, (double)state.range(0) / 100.0, (uint32_t)state.range(1) / 2);
}

void LossAndRtt(benchmark::internal::Benchmark* b)
{
    for (int loss : {0, 1, 5})
        for (int rtt : {0, 20}) b->Args({loss, rtt});
    // One iteration per row, since the sink's totals are not reset between passes and a second
    // wait would be met at once. Manual time takes the value from SetIterationTime.
    b->ArgNames({"loss_pct", "rtt_ms"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RudpBulk64K)->Apply(LossAndRtt);
BENCHMARK(BM_RudpLatency1K)->Apply(LossAndRtt);

// ---- TUN path between two namespaces ----

bool RunIn(const std::string& ns, const std::function<void()>& fn)
{
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // caller stays where it was. Sockets made by fn keep that namespace and can be used from other
    // threads later. False means fn did not run.
    bool ok = false;
    std::thread t([&] {
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        if (fd < 0) return;
        ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (ok) fn();
    });
    t.join();
    return ok;
}

// Sets up the namespaces, then the devices, then the addresses. Each failure returns early with ok
// still false, and the destructor removes what was made so far.
struct TunPath {
    std::string nsA, nsB;
    int fdA = -1, fdB = -1;
    bool ok = false;
    TunPath()
    {
        // Returns before the names are set, so the destructor has no namespace to delete.
        if (geteuid() != 0) return;
        // The process id keeps two runs at the same time from using the same namespaces.
        nsA = "rudpbenchA" + std::to_string(getpid());
        nsB = "rudpbenchB" + std::to_string(getpid());
        if (system(("ip netns add " + nsA + " && ip netns add " + nsB).c_str()) != 0) return;
        fdA = Open(nsA, "rtunA");
        fdB = Open(nsB, "rtunB");
        if (fdA < 0 || fdB < 0) return;
        // Both addresses lie in one /24, so each side reaches the other directly through its
        // device. The devices must exist by now, and && stops at the first command that fails.
        const std::string up = "ip -n " + nsA + " addr add 10.77.0.1/24 dev rtunA && ip -n " + nsA +
                               " link set rtunA up && ip -n " + nsA + " link set lo up && ip -n " + nsB +
                               " addr add 10.77.0.2/24 dev rtunB && ip -n " + nsB + " link set rtunB up && ip -n " +
                               nsB + " link set lo up";
        ok = system(up.c_str()) == 0;
    }
    ~TunPath()
    {
        // The devices are not persistent: closing the descriptor removes each one before its
        // namespace is deleted.
        if (fdA >= 0) close(fdA);
        if (fdB >= 0) close(fdB);
        if (!nsA.empty())
            (void)!system(("ip netns del " + nsA + " 2>/dev/null; ip netns del " + nsB + " 2>/dev/null").c_str());
    }
    // Opens the device from inside the namespace, because a TUN device belongs to the namespace it
    // was opened in. The descriptor itself works from any thread; -1 is returned on failure.
    static int Open(const std::string& ns, const char* name)
    {
        int fd = -1;
        RunIn(ns, [&] {
            fd = open("/dev/net/tun", O_RDWR);
            if (fd < 0) return;
            ifreq ifr{};
            // IP packets without the four-byte information header, so every read starts at the IP
            // header.
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
            if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }
};

// Made on first use and shared by the TUN rows, so the namespaces are set up once and removed at
// process exit.
TunPath& Tun()
{
    static TunPath s_path;
    return s_path;
}

impair::Impairment PathImpairment(double loss, uint32_t oneWayMs)
{
    impair::Impairment imp;
    imp.dLoss = loss;
    imp.dwDelayMs = oneWayMs;
    return imp;
}

void TunRudp(benchmark::State& state, size_t size, int count)
{
    TunPath& tun = Tun();
    if (!tun.ok) {
        state.SkipWithError("skipped: TUN devices in namespaces need root");
        return;
    }
    const double loss = (double)state.range(0) / 100.0;
    const uint32_t oneWay = (uint32_t)state.range(1) / 2;
    // The same impairment applies each way, so 10 ms in both directions makes the 20 ms round
    // trip, and replies are lost as often as data.
    impair::PacketPath path(tun.fdA, tun.fdB, 5, PathImpairment(loss, oneWay), PathImpairment(loss, oneWay));
    // Must run before the connect: the two devices are joined only by this path, so even the
    // handshake needs it.
    path.Start();
    Core core;
    Sink sink;
    int32_t hListen = -1, hClient = -1;
    RunIn(tun.nsB, [&] {
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        hListen = COM_QZUDP_Create(&c);
        QZUDP_ADDR a{};
        strcpy(a.szIP, "10.77.0.2");
        COM_QZUDP_Bind(hListen, &a);
        COM_QZUDP_Listen(hListen, &sink, &Sink::Cb);
    });
    // The listener was bound with port 0, so the real port has to be asked for before the client
    // can connect.
    const uint16_t port = OwnerPort(hListen);
    bool connected = false;
    RunIn(tun.nsA, [&] {
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        c.enumMode = 1;
        hClient = COM_QZUDP_Create(&c);
        QZUDP_ADDR to{};
        strcpy(to.szIP, "10.77.0.2");
        to.wPort = port;
        connected = COM_QZUDP_Connect(hClient, &to, 10000) != FALSE;
    });
    if (!connected) {
        state.SkipWithError("connect over the TUN path failed");
        return;
    }
    // Runs on the main thread, outside both namespaces; the handles stay usable there.
    SendAndMeasure(state, hClient, &sink, size, count);
    ReportPath(state, path.Stats(), sink.bytes, sink.latencyUs);
    // Both ends are closed while the path still runs, so what they send on closing can still
    // cross.
    COM_QZUDP_Close(hClient);
    COM_QZUDP_Close(hListen);
    path.Stop();
}

void TunTcp(benchmark::State& state, size_t size, int count)
{
    TunPath& tun = Tun();
    if (!tun.ok) {
        state.SkipWithError("TCP skipped: TUN devices in namespaces need root");
        return;
    }
    const double loss = (double)state.range(0) / 100.0;
    const uint32_t oneWay = (uint32_t)state.range(1) / 2;
    impair::PacketPath path(tun.fdA, tun.fdB, 5, PathImpairment(loss, oneWay), PathImpairment(loss, oneWay));
    path.Start();
    int lfd = -1;
    RunIn(tun.nsB, [&] {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        // The port is fixed and the namespace outlives each row, so the next row must be able to
        // bind while old connections are still winding down.
        const int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        a.sin_port = htons(5077);
        bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(lfd, 4);
    });
    int cfd = -1;
    RunIn(tun.nsA, [&] {
        cfd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        // Without this, Nagle's algorithm could hold back the tail of a message until earlier data
        // is acknowledged, adding up to a round trip to the latency.
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        a.sin_port = htons(5077);
        if (connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(cfd);
            cfd = -1;
        }
    });
    // The kernel completes the handshake against the backlog, so one thread can connect first and
    // accept afterwards.
    const int sfd = lfd >= 0 ? accept(lfd, nullptr, nullptr) : -1;
    if (cfd < 0 || sfd < 0) {
        state.SkipWithError("TCP connect over the TUN path failed");
        return;
    }
    std::vector<double> latency;
    uint64_t bytes = 0;
    std::vector<uint8_t> msg(size, 0x5A);
    for (auto _ : state) {
        const int64_t start = NowUs();
        // Reads in parallel with the sender, which would otherwise block once the socket buffers
        // fill. Only this thread touches latency and bytes until the join.
        std::thread reader([&] {
            std::vector<uint8_t> buf(size);
            for (int i = 0; i < count; i++) {
                size_t got = 0;
                // TCP keeps no message boundaries, so pieces are gathered until size bytes are in;
                // the latency then counts to the last byte of the message.
                while (got < size) {
                    const ssize_t r = read(sfd, buf.data() + got, size - got);
                    if (r <= 0) return;
                    got += (size_t)r;
                }
                int64_t ts = 0;
                memcpy(&ts, buf.data(), 8);
                latency.push_back((double)(NowUs() - ts));
                bytes += size;
            }
        });
        for (int i = 0; i < count; i++) {
            const int64_t ts = NowUs();
            memcpy(msg.data(), &ts, 8);
            size_t sent = 0;
            // A write may take only part of the message. The stamp is older than the first write,
            // so time spent waiting for buffer room counts as latency.
            while (sent < size) {
                const ssize_t r = write(cfd, msg.data() + sent, size - sent);
                if (r <= 0) break;
                sent += (size_t)r;
            }
        }
        // The join ends the timed span at the last message read and makes the reader's results
        // visible here.
        reader.join();
        const double seconds = (double)(NowUs() - start) / 1e6;
        state.SetIterationTime(seconds);
        state.counters["goodput_MBps"] = (double)bytes / seconds / 1e6;
        // One latency entry is added per complete message, so its size is the delivered count.
        state.counters["delivered"] = (double)latency.size();
    }
    ReportPath(state, path.Stats(), bytes, latency);
    close(cfd);
    close(sfd);
    close(lfd);
    path.Stop();
}

// Sizes and counts match the loopback rows: 40 x 65536 is 2621440 bytes, 300 x 1024 is 307200.
void BM_TunRudpBulk64K(benchmark::State& state) { TunRudp(state, 65536, 40); }
void BM_TunTcpBulk64K(benchmark::State& state) { TunTcp(state, 65536, 40); }
void BM_TunRudpLatency1K(benchmark::State& state) { TunRudp(state, 1024, 300); }
void BM_TunTcpLatency1K(benchmark::State& state) { TunTcp(state, 1024, 300); }
BENCHMARK(BM_TunRudpBulk64K)->Apply(LossAndRtt);
BENCHMARK(BM_TunTcpBulk64K)->Apply(LossAndRtt);
BENCHMARK(BM_TunRudpLatency1K)->Apply(LossAndRtt);
BENCHMARK(BM_TunTcpLatency1K)->Apply(LossAndRtt);

}  // namespace

BENCHMARK_MAIN();

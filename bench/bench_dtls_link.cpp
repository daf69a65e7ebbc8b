// The DTLS server link: application datagrams per second from one client to the owner
// (a loopback client that keeps at most 64 records in flight), and complete handshakes
// per second, each client dropped again once it is connected.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "bench_delivery_count.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "link/stream/LinkBase.h"
#include "link/server/ServerLinkDef.h"
#include "link/server/ServerLinkInterface.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchdelivery::Count;
using benchdelivery::FreeUdpPort;
using benchdelivery::g_delivered;
using benchdelivery::kWindow;

// Runs a DTLS 1.2 server link and an OpenSSL client in one process over loopback and measures
// datagram delivery and handshakes. A self-signed certificate is made once per benchmark by the
// openssl command, StartLink hands its paths to the link, and Client does the handshake from its
// own socket. For delivery, the link's callback raises the shared counter, which the sending loop
// reads to limit what is in flight. The core must be up before a link is created, and the link is
// destroyed before the core is shut down.
struct Certs {
    std::string cert = "/tmp/bench_dtls_link.pem";
    std::string key = "/tmp/bench_dtls_link.key";
    Certs()
    {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=bench -keyout " +
            key + " -out " + cert + " >/dev/null 2>&1";
        // An empty cert path is the sign of failure; both benchmarks test it before they start the
        // core.
        if (std::system(cmd.c_str()) != 0) cert.clear();
    }
};

// Returns the link handle, which the callers take as a failure when it is negative. The block
// holds plain pointers into the strings of certs, so certs has to outlive the link; the callers
// keep it static.
int32_t StartLink(const Certs& certs, uint16_t wPort)
{
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = "127.0.0.1";
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_ZELK_DTLS;
    c.dwRecvTimeOut = 2000;
    c.fnDataCallBack = &Count;
    LINK_PROTOCOL_BLOCK block;
    std::memset(&block, 0, sizeof(block));
    block.pCertFile = certs.cert.c_str();
    block.pKeyFile = certs.key.c_str();
    block.dwSSLVersion = SSL_VERSION_DTLSV1_2;
    // The protocol settings travel as raw bytes inside the condition structure, so block has to be
    // filled in completely before this copy.
    std::memcpy(c.byProtocol, &block, sizeof(block));
    return Interim_CreateServerLink(&c);
}

// One DTLS client that owns its socket and its SSL object and releases both at the end of its
// scope, whether Connect succeeded or not.
struct Client {
    int fd = -1;
    SSL* ssl = nullptr;
    uint16_t wPort = 0;
    bool Connect(SSL_CTX* ctx, uint16_t wServer)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Binding to port 0 let the system choose; the chosen port is kept because the server
        // knows this client by address and port.
        wPort = ntohs(a.sin_port);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.sin_port = htons(wServer);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) return false;
        // BIO_NOCLOSE leaves the descriptor to the destructor; otherwise it would be closed twice.
        BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
        // Tells the BIO that the socket already has its peer, so it sends without giving an
        // address.
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &s);
        // With a receive limit of 100 ms SSL_connect comes back with WANT_READ instead of blocking
        // for good, so the loop can look at its deadline and at the DTLS timer.
        timeval tv{0, 100000};
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
        ssl = SSL_new(ctx);
        // The same BIO serves reading and writing; SSL takes ownership of it, so SSL_free releases
        // it too.
        SSL_set_bio(ssl, bio, bio);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            const int r = SSL_connect(ssl);
            if (r == 1) return true;
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            // DTLS runs over UDP and must repeat lost handshake messages itself; this resends the
            // last flight if its timer has run out.
            DTLSv1_handle_timeout(ssl);
        }
        return false;
    }
    ~Client()
    {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

void BM_DtlsLinkDelivery(benchmark::State& state)
{
    // Set before CoreBase_Init, so the core starts with asynchronous IO off.
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    static Certs certs;
    if (certs.cert.empty() || !CoreBase_Init()) {
        state.SkipWithError("core or certificate not ready");
        return;
    }
    const uint16_t wPort = FreeUdpPort();
    const int32_t h = StartLink(certs, wPort);
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    {
        // The inner scope ends the client before the context is released and the link destroyed.
        Client client;
        if (h < 0 || !client.Connect(ctx, wPort)) {
            state.SkipWithError("link or handshake failed");
        } else {
            std::vector<char> payload((size_t)state.range(0), 'd');
            // The counter is global and keeps its value between runs, so it starts at zero
            // together with sent; the window is the difference of the two.
            g_delivered.store(0);
            uint64_t sent = 0;
            const auto t0 = Clock::now();
            for (auto _ : state) {
                while (sent - g_delivered.load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
                // Only accepted writes count as sent. With 64 sent and none delivered the wait
                // above holds the next write until a record arrives.
                if (SSL_write(client.ssl, payload.data(), (int)payload.size()) > 0) sent++;
            }
            // The last records are still under way when the loop ends. The wait for them is part
            // of the measured seconds, and its limit of five seconds keeps a lost datagram from
            // hanging the run.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (g_delivered.load() < sent && Clock::now() < deadline) std::this_thread::yield();
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            const uint64_t delivered = g_delivered.load();
            state.SetItemsProcessed((int64_t)delivered);
            state.counters["datagrams_per_s"] = seconds > 0 ? (double)delivered / seconds : 0.0;
            state.counters["lost"] = (double)(sent - delivered);
        }
    }
    SSL_CTX_free(ctx);
    if (h >= 0) Interim_DestroyServerLink(h);
    CoreBase_Fini();
}
BENCHMARK(BM_DtlsLinkDelivery)->Arg(64)->Arg(1200)->UseRealTime();

void BM_DtlsLinkHandshakes(benchmark::State& state)
{
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    static Certs certs;
    if (certs.cert.empty() || !CoreBase_Init()) {
        state.SkipWithError("core or certificate not ready");
        return;
    }
    const uint16_t wPort = FreeUdpPort();
    const int32_t h = StartLink(certs, wPort);
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    uint64_t done = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        // Lives for one iteration, so every round uses a new socket and does a full handshake.
        Client client;
        if (h < 0 || !client.Connect(ctx, wPort)) {
            state.SkipWithError("handshake failed");
            break;
        }
        done++;
        QMT_ADDR_T a;
        // The link is told which peer to drop by the address the client was bound to, so sessions
        // do not pile up over the rounds.
        QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", client.wPort, &a);
        Interim_ExitRecvThread(h, &a);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["handshakes_per_s"] = seconds > 0 ? (double)done / seconds : 0.0;
    SSL_CTX_free(ctx);
    if (h >= 0) Interim_DestroyServerLink(h);
    CoreBase_Fini();
}
// A fixed count of 300 handshakes, so the framework does not search for an iteration count by
// itself.
BENCHMARK(BM_DtlsLinkHandshakes)->Iterations(300)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

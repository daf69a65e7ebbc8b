// TLS links: full client handshakes per second against openssl s_server (type 19, no
// session reuse), and 1 KiB records sealed on the memory-BIO path of an asynchronous
// server link and read by a client link on loopback (MB/s, p50/p99 per record).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "bench_support.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"
#include "link/stream/LinkInterface.h"
#include "link/stream/LinkTCPSSL.h"

// Measures the TLS link type from both ends. The handshake benchmark spawns openssl s_server as a
// child process, waits until its port accepts, then creates and destroys one client link per
// iteration. The record benchmark builds both ends in this process, a server link on an accepted
// socket and a client link on a helper thread, and times each 1 KiB record from send to full
// receipt. Both take their certificate and key from g_dir, so MakeCerts has to come first, and
// both need a live Core around every link they use.
extern char** environ;

namespace {

using Kavrin::CLinkBase;

std::string g_dir;

// The command goes through the shell, and only an exit status of zero counts as success.
bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A test CA and a server certificate for 127.0.0.1, made once.
bool MakeCerts()
{
    if (!g_dir.empty()) return true;
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bench_tls.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    g_dir = tmpl;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The steps are chained with &&, so the first failure ends the chain and makes Run return
    // false. Order matters: the CA pair must exist before it can sign, and the request and the
    // extension file before the last command reads them. The doubled backslash leaves \n for the
    // shell's printf to turn into a newline.
    return Run("cd " + g_dir + " && openssl req -x509 " + ec +
               " -keyout ca.key -out ca.pem -days 3 -subj /CN=BenchCA 2>/dev/null && openssl req " + ec +
               " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && printf "
               "'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
               "-CAcreateserial -days 3 -extfile ext -out server.pem 2>/dev/null");
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that another process can bind the same port.
uint16_t FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// Readiness probe: a success is a real TCP connection that is closed at once, without any TLS
// bytes.
bool CanConnect(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(s);
    return ok;
}

struct Core {
    std::unique_ptr<Kavrin::CAsyncManager> mgr;
    explicit Core(bool bAsync)
    {
        // The core is initialised with asynchronous I/O off. It is switched on only after a
        // manager has been installed, so no link can take the asynchronous path before there is
        // one to serve it.
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        CoreBase_Init();
        if (bAsync) {
            mgr = std::make_unique<Kavrin::CAsyncManager>(4);
            Kavrin::CLinkAsyncIO::SetManagerForTest(mgr.get());
            Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(1);
        }
    }
    ~Core()
    {
        // Teardown runs the other way round: switch the mode off, withdraw the raw pointer, and
        // only then free the manager. Freeing it earlier would leave CLinkAsyncIO holding a
        // dangling pointer, since Core alone owns the object.
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        Kavrin::CLinkAsyncIO::SetManagerForTest(nullptr);
        mgr.reset();
        CoreBase_Fini();
    }
};

LINK_COND ClientCond(uint16_t port)
{
    LINK_COND c;
    memset(&c, 0, sizeof(c));
    c.pServerIP = "127.0.0.1";
    c.wServerPort = port;
    c.enumLinkType = LINK_TYPE_TCP_SSL;
    c.dwConnectTimeout = 5000;
    c.dwRecvTimeout = 5000;
    return c;
}

void BM_HandshakeAgainstSServer(benchmark::State& state)
{
    if (!MakeCerts()) {
        state.SkipWithError("openssl could not make certificates");
        return;
    }
    const uint16_t port = FreePort();
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const std::string cert = g_dir + "/server.pem", key = g_dir + "/server.key";
    // argv borrows the character data of accept, cert and key, so those strings must outlive the
    // spawn call. posix_spawnp needs the closing null.
    const char* argv[] = {"openssl", "s_server",   "-quiet", "-accept",   accept.c_str(),
                          "-cert",   cert.c_str(), "-key",   key.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, "openssl", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Polls every 10 ms for up to 200 tries, about 2 s, because the child needs time to load its
    // certificate and listen. If it never does, the first link creation reports the failure.
    for (int i = 0; i < 200 && !CanConnect(port); ++i) usleep(10000);
    {
        // The inner scope shuts the core down before the server process is killed.
        Core core(false);
        LINK_COND cond = ClientCond(port);
        for (auto _ : state) {
            // An iteration covers the TCP connect, the handshake and the destruction of the link,
            // not the handshake alone.
            CLinkBase* p = Link_CreateLinkEx(&cond, 1, nullptr);
            if (p == nullptr) {
                state.SkipWithError("handshake failed");
                break;
            }
            Link_DestroyLink(p);
        }
        state.SetItemsProcessed(state.iterations());
    }
    // The check matters because kill with -1 would signal every process this one is permitted to
    // signal. waitpid then reaps the child so that no zombie remains.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
}

DWORD Ignore(void*, BYTE*, DWORD, DWORD dwStatus) { return dwStatus == 0 ? 1 : 0; }

void BM_MemoryBioRecord1KiB(benchmark::State& state)
{
    if (!MakeCerts()) {
        state.SkipWithError("openssl could not make certificates");
        return;
    }
    Core core(true);
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(lst, 4);
    socklen_t n = sizeof(a);
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &n);
    const uint16_t port = ntohs(a.sin_port);

    // The client handshakes on its own thread while the server side accepts.
    CLinkBase* pClient = nullptr;
    // Each side of a handshake waits for the other's messages, so creating both links in turn on
    // one thread would stall. The TCP connect can complete from the listen backlog even before
    // accept4 runs.
    std::thread connector([&] {
        LINK_COND cond = ClientCond(port);
        pClient = Link_CreateLinkEx(&cond, 1, nullptr);
    });
    const int fd = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    const std::string cert = g_dir + "/server.pem", key = g_dir + "/server.key";
    LINK_COND sc;
    memset(&sc, 0, sizeof(sc));
    sc.enumLinkType = LINK_TYPE_TCP_SSL;
    sc.dwServerMode = LINK_SERVER_MODE_ACCEPTED;
    sc.sock = fd;
    sc.struProtocol.pCertFile = cert.c_str();
    sc.struProtocol.pKeyFile = key.c_str();
    CLinkBase* pServer = Link_CreateLinkEx(&sc, 1, nullptr);
    // pClient is written by the helper thread and may be read only after this join.
    connector.join();
    // Short-circuit order keeps StartRecv and ResumeRecvThread from being called unless both links
    // exist.
    if (pServer == nullptr || pClient == nullptr || !pServer->StartRecv(&Ignore, &state, 0) ||
        !pServer->ResumeRecvThread()) {
        state.SkipWithError("links not set up");
    } else {
        const std::string record(1024, 'r');
        std::string in(1024, '\0');
        std::vector<double> samples;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            if (Link_SendDataByLink(pServer, reinterpret_cast<const BYTE*>(record.data()), 1024, 0) != 1024) {
                state.SkipWithError("send failed");
                break;
            }
            DWORD got = 0, total = 0;
            // A stream read may return part of the record, so pieces are added up: 400 bytes and
            // then 624 complete it. A failed or empty read leaves total short, which the check
            // below turns into an error.
            while (total < 1024) {
                if (!Link_RecvData(pClient, reinterpret_cast<BYTE*>(in.data()) + total, 1024 - total, &got, 5000, 1) ||
                    got == 0) {
                    break;
                }
                total += got;
            }
            if (total != 1024) {
                state.SkipWithError("receive failed");
                break;
            }
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        state.SetBytesProcessed((int64_t)state.iterations() * 1024);
        // Sorts the samples in place and picks by index: with 200 of them, p50 is element 100 and
        // p99 element 198.
        ReportLatencyUs(state, samples);
    }
    // Either link may be null after a failed setup. Both go before core leaves scope, because its
    // destructor frees the manager and finishes the library.
    if (pServer != nullptr) Link_DestroyLink(pServer);
    if (pClient != nullptr) Link_DestroyLink(pClient);
    ::close(lst);
}

}  // namespace

// Wall-clock time is used because much of the work happens outside the benchmark thread, here in
// the s_server process.
BENCHMARK(BM_HandshakeAgainstSServer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryBioRecord1KiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

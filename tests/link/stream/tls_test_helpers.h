// Pieces of the TLS link tests: certificates made at test time with the openssl command,
// a peer process (openssl s_server / s_client, gnutls, python3) with its standard input
// and output on pipes, and a TLS link condition.
#ifndef TLS_TEST_HELPERS_H
#define TLS_TEST_HELPERS_H

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "link/stream/LinkTCPSSL.h"
#include "../link_test_helpers.h"

namespace tlstest {

using namespace std::chrono_literals;

// A CA, a server certificate (good.test, 127.0.0.1), a second server (other.test), a
// client certificate, and a server whose CA we do not trust.
struct Certs {
    // Empty when any certificate could not be made; check this before using F.
    std::string dir;
    std::string F(const std::string& name) const { return dir + "/" + name; }
};

// Makes a key and a signing request, then has the CA named by ca sign it. That CA's files must
// already be in dir. The arguments enter the shell command as they stand, so they must be free of
// spaces and quotes.
inline bool MakeLeaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& san,
                     const std::string& ca)
{
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Without a subjectAltName, as for the client, it still gets one valid
    // extension line.
    std::ofstream(dir + "/" + name + ".ext")
        << (san.empty() ? std::string("basicConstraints=CA:FALSE\n") : "subjectAltName=" + san + "\n");
    const std::string cmd = "cd " + dir +
                            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                            ".key -out " + name + ".csr -subj '/CN=" + cn + "' 2>/dev/null && openssl x509 -req -in " +
                            name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 30 -out " +
                            name + ".pem -extfile " + name + ".ext 2>/dev/null";
    return dtest::RunCommand(cmd) == 0;
}

// Self-signed in one step. The key is stored without a passphrase, so openssl never stops to ask
// for one.
inline bool MakeCA(const std::string& dir, const std::string& name, const std::string& cn)
{
    const std::string cmd = "cd " + dir +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                            name + ".key -out " + name + ".pem -days 30 -subj '/CN=" + cn + "' 2>/dev/null";
    return dtest::RunCommand(cmd) == 0;
}

inline Certs MakeCerts(const std::string& name)
{
    Certs c;
    c.dir = dtest::TempDir(name);
    // Both CAs come first because the leaves are signed with their files. The stranger has the
    // same names as the server and differs only in its issuer, so a refusal must come from the CA.
    bool ok = MakeCA(c.dir, "ca", "Test CA") && MakeCA(c.dir, "otherca", "Other CA") &&
              MakeLeaf(c.dir, "server", "good.test", "DNS:good.test,IP:127.0.0.1", "ca") &&
              MakeLeaf(c.dir, "server2", "other.test", "DNS:other.test", "ca") &&
              MakeLeaf(c.dir, "client", "client.test", "", "ca") &&
              MakeLeaf(c.dir, "stranger", "good.test", "DNS:good.test,IP:127.0.0.1", "otherca");
    if (!ok) c.dir.clear();
    return c;
}

// A peer process; everything it prints (standard output and error) is collected.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Without pipes no process or reader is started; Started and Write then return false.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // Errors share the pipe with standard output, so WaitFor finds messages from either.
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        // The child must not keep the write end of its own input, or it would never see the end
        // after CloseInput.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // The array ends with a null pointer, as posix_spawnp requires; the strings themselves
        // still belong to args.
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        // The child's pipe ends are closed here next. If this process kept out[1], the reader
        // would never meet the end of the output.
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        // Started last, since it uses m_out at once.
        m_reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(m_out, buf, sizeof(buf));
                if (n <= 0) break;
                // Locked only after the read returns, so a silent peer does not block Text or the
                // waiting calls.
                std::lock_guard<std::mutex> g(m_cs);
                m_text.append(buf, (size_t)n);
                m_cv.notify_all();
            }
            std::lock_guard<std::mutex> g(m_cs);
            // Set on end of output or a read error; it wakes waiters whose text can no longer
            // come.
            m_bEnded = true;
            m_cv.notify_all();
        });
    }
    ~Peer()
    {
        // The order counts: killing the peer ends its output and so the reader, and m_out is
        // closed only when no thread reads it any more.
        Kill();
        if (m_reader.joinable()) m_reader.join();
        if (m_out >= 0) ::close(m_out);
    }
    // The reader thread holds this object's address, so it must not be copied.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Repeats after partial writes until the whole text is in the pipe; false if the input was
    // closed or a write failed.
    bool Write(const std::string& s)
    {
        size_t done = 0;
        while (m_in >= 0 && done < s.size()) {
            const ssize_t n = ::write(m_in, s.data() + done, s.size() - done);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return m_in >= 0;
    }
    void CloseInput()
    {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    // Waits until the output holds the text (or the peer ended).
    bool WaitFor(const std::string& what, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(m_cs);
        // Searches everything printed so far, so text from before the call matches too. The second
        // search tells a hit from a peer that ended without it.
        return m_cv.wait_for(g, limit, [&] { return m_text.find(what) != std::string::npos || m_bEnded; }) &&
               m_text.find(what) != std::string::npos;
    }
    bool WaitEnd(std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(m_cs);
        // The end meant here is that of the output; the process is reaped only in Kill.
        return m_cv.wait_for(g, limit, [&] { return m_bEnded; });
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> g(m_cs);
        return m_text;
    }
    void Kill()
    {
        // Waiting reaps the process, and the reset to -1 keeps a second call, such as the
        // destructor's, from signalling a number that may have been reused.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
            m_pid = -1;
        }
        CloseInput();
    }
    // Stays true after the process exits by itself, until Kill.
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::thread m_reader;
    // Guards m_text and m_bEnded, which the reader shares with the callers.
    std::mutex m_cs;
    std::condition_variable m_cv;
    std::string m_text;
    bool m_bEnded = false;
};

// openssl s_server on a free loopback port, started and accepting.
inline std::unique_ptr<Peer> StartSServer(const Certs& c, uint16_t* pPort, const std::vector<std::string>& extra,
                                          const std::string& cert = "server")
{
    // Another process can take the free port before s_server binds it, so each try picks a new
    // one. After five failures the result is null and pPort is unchanged.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = dtest::FreePort();
        std::vector<std::string> args = {"openssl", "s_server",         "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert",   c.F(cert + ".pem"), "-key",    c.F(cert + ".key")};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Peer>(args);
        if (p->WaitFor("ACCEPT", 10s)) {
            *pPort = port;
            return p;
        }
    }
    return nullptr;
}

// A client condition of a TLS type to 127.0.0.1.
inline LINK_COND TlsClientCond(DWORD dwType, uint16_t port, DWORD dwVersion = 0)
{
    LINK_COND cond = linktest::ClientCond(dwType, "127.0.0.1", port);
    cond.dwConnectTimeout = 5000;
    cond.dwRecvTimeout = 5000;
    cond.struProtocol.dwSSLVersion = dwVersion;
    return cond;
}

// A listening loopback socket and its port.
inline int Listen(uint16_t* pPort)
{
    // Close-on-exec keeps peers started later from inheriting the listener. The port stays 0 in
    // the address, so the kernel picks a free one and getsockname reads it back.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 128) != 0) {
        ::close(s);
        return -1;
    }
    socklen_t n = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    *pPort = ntohs(a.sin_port);
    return s;
}

inline int AcceptOne(int lst, int timeoutMs = 10000)
{
    pollfd p{lst, POLLIN, 0};
    // The poll bounds the wait, so a client that never connects gives -1 instead of a hanging
    // test.
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
}

// Descriptors open in this process, with what they are.
inline std::string OpenFds()
{
    std::string out;
    // Names this process by number, because inside the command "self" would be another process.
    dtest::RunCommand("ls -l /proc/" + std::to_string(::getpid()) + "/fd | awk '{print $9, $11}'", &out);
    return out;
}
inline int OpenFdCount()
{
    const std::string s = OpenFds();
    // Also counts the summary line that ls prints first, so the value serves for comparing two
    // moments, not as an exact number.
    return (int)std::count(s.begin(), s.end(), '\n');
}

// Plaintext that arrives on an asynchronous link, collected.
struct AsyncSink {
    // Guards data and statuses, which the callback fills while a test waits.
    std::mutex cs;
    std::condition_variable cv;
    std::string data;
    std::vector<DWORD> statuses;

    // Static, so it fits a plain function pointer; pUser carries the sink. It returns 1 after data
    // and 0 after any other status.
    static DWORD Callback(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus)
    {
        auto* self = static_cast<AsyncSink*>(pUser);
        std::lock_guard<std::mutex> g(self->cs);
        if (dwStatus == NET_KPL_NOERROR && pData != nullptr) self->data.append(reinterpret_cast<char*>(pData), dwLen);
        if (dwStatus != NET_KPL_NOERROR) self->statuses.push_back(dwStatus);
        self->cv.notify_all();
        return dwStatus == NET_KPL_NOERROR ? 1 : 0;
    }
    bool WaitData(size_t n, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(cs);
        // Counts all bytes since the start, as data is never cleared: after 6 bytes, waiting for 6
        // returns at once.
        return cv.wait_for(g, limit, [&] { return data.size() >= n; });
    }
    bool WaitStatus(std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> g(cs);
        return cv.wait_for(g, limit, [&] { return !statuses.empty(); });
    }
};

}  // namespace tlstest

#endif

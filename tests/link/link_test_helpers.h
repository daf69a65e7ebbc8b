// Shared pieces of the link tests: a python3 echo peer, the core started for the links
// (thread mode or asynchronous IO with a manager of the test), and small socket helpers.
#ifndef LINK_TEST_HELPERS_H
#define LINK_TEST_HELPERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "dered_test_support.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"
#include "link/stream/LinkInterface.h"

extern char** environ;

namespace linktest {

using namespace std::chrono_literals;

inline Kavrin::CCoreGlobalCtrlBase* Ctrl() { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

// A child process whose standard output the test reads.
class Proc {
public:
    explicit Proc(std::vector<std::string> argv)
    {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        m_out = ::fdopen(fds[0], "r");
    }
    ~Proc()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int st = 0;
            ::waitpid(m_pid, &st, 0);
        }
        if (m_out != nullptr) std::fclose(m_out);
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // The next line without its end, "" at the end of the output.
    std::string Line()
    {
        char buf[4096] = {0};
        if (m_out == nullptr || std::fgets(buf, sizeof(buf), m_out) == nullptr) return "";
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

// An echo peer in Debian's python3: TCP (asyncio, any number of connections) or UDP.
// It binds a port of its own choosing and reports it.
class PyEcho {
public:
    PyEcho(const std::string& mode, const std::string& host = "127.0.0.1")
        : m_proc({dtest::Python3(), "-c", Script(), mode, host})
    {
        unsigned p = 0;
        if (std::sscanf(m_proc.Line().c_str(), "PORT %u", &p) == 1) m_port = static_cast<uint16_t>(p);
    }

    uint16_t Port() const { return m_port; }

private:
    static const char* Script()
    {
        return R"PY(
import asyncio, socket, sys
mode, host = sys.argv[1], sys.argv[2]
fam = socket.AF_INET6 if ':' in host else socket.AF_INET
if mode == 'tcp':
    async def handle(r, w):
        try:
            while True:
                d = await r.read(65536)
                if not d:
                    break
                w.write(d)
                await w.drain()
        except Exception:
            pass
        w.close()
    async def main():
        srv = await asyncio.start_server(handle, host, 0, family=fam, backlog=4096)
        print('PORT', srv.sockets[0].getsockname()[1], flush=True)
        await srv.serve_forever()
    asyncio.run(main())
else:
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.bind((host, 0))
    print('PORT', s.getsockname()[1], flush=True)
    while True:
        d, a = s.recvfrom(65536)
        s.sendto(d, a)
)PY";
    }

    Proc m_proc;
    uint16_t m_port = 0;
};

// The core initialised for links: thread mode, or asynchronous IO through a manager of
// the test (the control does not make one yet).
class CoreFixture : public ::testing::Test {
protected:
    void StartCore(bool bAsync)
    {
        Ctrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        if (bAsync) {
            m_pMgr = std::make_unique<Kavrin::CAsyncManager>(8);
            ASSERT_TRUE(m_pMgr->CheckResource());
            Kavrin::CLinkAsyncIO::SetManagerForTest(m_pMgr.get());
            Ctrl()->SetAsyncIO(1);
        }
    }
    void TearDown() override
    {
        Ctrl()->SetAsyncIO(0);
        Kavrin::CLinkAsyncIO::SetManagerForTest(nullptr);
        m_pMgr.reset();
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
    }

    std::unique_ptr<Kavrin::CAsyncManager> m_pMgr;
};

// A client link condition of one type.
inline LINK_COND ClientCond(DWORD dwType, const char* pIP, uint16_t wPort)
{
    LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pServerIP = pIP;
    c.wServerPort = wPort;
    c.enumLinkType = dwType;
    return c;
}

// A condition that wraps an accepted socket (server mode 1).
inline LINK_COND AcceptedCond(int fd)
{
    LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.enumLinkType = LINK_TYPE_TCP;
    c.dwServerMode = LINK_SERVER_MODE_ACCEPTED;
    c.sock = fd;
    return c;
}

// A pooled TCP link over an accepted socket; NULL when refused.
inline Kavrin::CLinkBase* AcceptedLink(int fd)
{
    LINK_COND c = AcceptedCond(fd);
    return Link_CreateLinkEx(&c, 1, nullptr);
}

// Reads until n bytes came or the peer closed.
inline std::string ReadN(int fd, size_t n, int delayUs = 0)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
        if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    }
    return out;
}

inline bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether ::1 can be bound here (some containers have no IPv6 at all).
inline bool HasIPv6Loopback()
{
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

// Receives on a link until n bytes arrived (bOnce pieces); what came.
inline std::string LinkRecvN(Kavrin::CLinkBase* pLink, size_t n, DWORD dwTimeout = 10000)
{
    std::string out;
    std::string buf(65536, '\0');
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        DWORD got = 0;
        if (!Link_RecvData(pLink, reinterpret_cast<BYTE*>(buf.data()), (DWORD)std::min(buf.size(), n - out.size()),
                           &got, dwTimeout, 1)) {
            break;
        }
        out.append(buf.data(), got);
    }
    return out;
}

// Lifts the descriptor limit to the hard limit (for tests with many sockets).
inline rlim_t RaiseFdLimit()
{
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

}  // namespace linktest

#endif

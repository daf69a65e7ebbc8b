// Ports for the port-pool tests: runs of consecutive free ports, and a python3 process
// that holds one of them.
#ifndef PORT_TEST_HELPERS_H
#define PORT_TEST_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dered_test_support.h"

namespace porttest {

// A socket bound to the any-address and the port (IPv4 or IPv6), or -1.
inline int BindAny(uint16_t port, bool udp = false, bool v6 = false)
{
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        r = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (r != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// The first of n consecutive ports that are free for TCP and UDP right now. Looked for
// below the system's ephemeral range, where connections do not come and go.
inline uint16_t FreeRun(int n)
{
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    const int first = 10000;
    const int span = std::max(low - first - n, 1000);
    std::srand(static_cast<unsigned>(::getpid()) * 2654435761u);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const uint16_t base = static_cast<uint16_t>(first + std::rand() % span);
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) {
            for (bool udp : {false, true}) {
                const int s = BindAny(static_cast<uint16_t>(base + i), udp);
                if (s < 0) ok = false;
                if (s >= 0) ::close(s);
            }
        }
        if (ok) return base;
    }
    ADD_FAILURE() << "no run of free ports";
    return 0;
}

// Another program holding a port: python3 binds and listens on it (0.0.0.0) until
// the holder is destroyed.
class PythonHolder {
public:
    PythonHolder(uint16_t port, bool udp = false)
    {
        const std::string dir = dtest::TempDir("holder" + std::to_string(port));
        m_ready = dir + "/ready";
        const std::string script =
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET," +
            std::string(udp ? "socket.SOCK_DGRAM" : "socket.SOCK_STREAM") +
            ")\n"
            "s.bind(('0.0.0.0'," +
            std::to_string(port) + "))\n" + (udp ? "" : "s.listen(1)\n") + "open('" + m_ready +
            "','w').close()\n"
            "sys.stdin.read()\n";
        const std::string path = dir + "/hold.py";
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
        m_pipe = ::popen((dtest::Python3() + " " + path).c_str(), "w");
        m_ok = dtest::WaitFor([&] { return std::filesystem::exists(m_ready); }, 20000);
    }
    ~PythonHolder()
    {
        if (m_pipe != nullptr) ::pclose(m_pipe);
    }
    bool Ok() const { return m_ok; }

private:
    std::FILE* m_pipe = nullptr;
    std::string m_ready;
    bool m_ok = false;
};

}  // namespace porttest

#endif

// Pieces of the SOCKS5 link tests: spawned peers with their standard output readable line
// by line (python3 raw peers, microsocks), the proxy table, descriptor counts, hex texts.
#ifndef SOCKS_TEST_HELPERS_H
#define SOCKS_TEST_HELPERS_H

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CoreConfig.h"
#include "link_test_helpers.h"

namespace sockstest {

using linktest::Proc;

inline std::string PeerScript() { return std::string(DERED_TEST_SOURCE_DIR) + "/link/socks_peer.py"; }

// The one-connection python proxy; its port is read from its first line.
class FakeProxy {
public:
    FakeProxy(const std::string& methodHex, const std::string& replyHex)
        : m_proc({dtest::Python3(), PeerScript(), "proxy", methodHex, replyHex})
    {
        unsigned p = 0;
        if (std::sscanf(m_proc.Line().c_str(), "PORT %u", &p) == 1) m_port = static_cast<uint16_t>(p);
    }
    uint16_t Port() const { return m_port; }
    // The value of the next "KEY hex" line, or "" when the proxy printed no such line.
    std::string Next(const std::string& key)
    {
        const std::string l = m_proc.Line();
        return l.rfind(key + " ", 0) == 0 ? l.substr(key.size() + 1) : "";
    }

private:
    Proc m_proc;
    uint16_t m_port = 0;
};

// microsocks on 127.0.0.1 (with credentials it refuses every method but 0x02).
class Microsocks {
public:
    explicit Microsocks(bool withCredentials)
    {
        if (::access("/usr/bin/microsocks", X_OK) != 0) return;
        m_port = dtest::FreePort();
        std::vector<std::string> argv = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(m_port)};
        if (withCredentials) argv.insert(argv.end(), {"-u", "user", "-P", "pw"});
        m_proc = std::make_unique<Proc>(argv);
        const bool up = dtest::WaitFor(
            [this] {
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(m_port);
                const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
                ::close(s);
                return ok;
            },
            5000);
        if (!up) m_port = 0;
    }
    uint16_t Port() const { return m_port; }

private:
    std::unique_ptr<Proc> m_proc;
    uint16_t m_port = 0;
};

// Entry id of the core's proxy table points at 127.0.0.1:port.
inline void SetProxy(int id, const char* ip, uint16_t port)
{
    CORE_PROXY_TABLE table;
    std::memset(&table, 0, sizeof(table));
    linktest::Ctrl()->GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PROXY, &table);
    std::snprintf(table.struProxy[id].szProxyIP, sizeof(table.struProxy[id].szProxyIP), "%s", ip);
    table.struProxy[id].wProxyPort = port;
    ASSERT_TRUE(linktest::Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PROXY, &table));
}

inline int FdCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) n++;
        ::closedir(d);
    }
    return n;
}

inline std::string Hex(const void* p, size_t n)
{
    static const char* k = "0123456789abcdef";
    std::string out;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        out += k[b[i] >> 4];
        out += k[b[i] & 15];
    }
    return out;
}

inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

}  // namespace sockstest

#endif

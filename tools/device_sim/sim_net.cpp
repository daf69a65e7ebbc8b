/*
 * Turns the broker's address text into a socket address, starts non-blocking connections to it,
 * sends whole buffers and reads whole files. MakeAddress has to come first, since StartConnect
 * takes its address and length. StartConnect returns while the connection may still be in
 * progress, so its caller waits until the socket is writable and checks for an error before
 * calling WriteAll. The functions share no state, and the caller owns the descriptor it gets.
 */
#include "sim_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

bool MakeAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len)
{
    // Zeroing first leaves the fields that are not set below, such as the IPv6 flow label and
    // scope, at zero.
    std::memset(&out, 0, sizeof(out));
    if (port <= 0 || port > 65535) return false;
    std::string h = host;
    // Accepts the bracketed form as well: "[::1]" becomes "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

int StartConnect(const sockaddr_storage& addr, socklen_t len, int source, bool nodelay)
{
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The source applies to IPv4 only; for an IPv6 broker it is ignored.
    if (source > 0 && addr.ss_family == AF_INET) {
        // Each loopback source address has its own range of ephemeral ports.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in s{};
        s.sin_family = AF_INET;
        // Puts the number in the last byte of the loopback address: source 5 gives 0x7F000005,
        // which is 127.0.0.5.
        s.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(source & 0xFF));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) {
            // close can change errno, so the reason for the failure is saved and put back for the
            // caller.
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
    }
    // EINPROGRESS is the normal result for a non-blocking socket and not a failure.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const uint8_t* p, size_t n, int timeoutMs)
{
    // One deadline covers the whole buffer, so slow progress in small pieces does not extend the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        // A full send buffer or an interrupting signal leads to a wait and another try; other
        // errors end the write. Part of the data may already be sent when this returns false.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pf{fd, POLLOUT, 0};
        ::poll(&pf, 1, static_cast<int>(left.count()));
    }
    return true;
}

long RaiseFileLimit()
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    // The limit is read again after the attempt, so the result is the value in force even if the
    // raise was refused.
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<long>(r.rlim_cur);
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace sim

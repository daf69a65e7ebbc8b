// Pieces of the server-link delivery benchmarks: a free loopback UDP port, and the owner
// callback that counts the datagrams delivered with data.
#ifndef BENCH_DELIVERY_COUNT_H
#define BENCH_DELIVERY_COUNT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "link/server/ServerLinkDef.h"

namespace benchdelivery {

// Records a sender keeps in flight at most, so that none is dropped.
constexpr uint64_t kWindow = 64;

inline std::atomic<uint64_t> g_delivered{0};

inline int32_t Count(void*, SERVER_LINK_MSG* pMsg)
{
    if (pMsg->dwDataLen > 0) g_delivered.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

inline uint16_t FreeUdpPort()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace benchdelivery

#endif

// Small socket and file helpers shared by both modes.
#ifndef DEVICE_SIM_SIM_NET_H
#define DEVICE_SIM_SIM_NET_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The broker's address (IPv4 or IPv6 text); false when it cannot be read.
bool MakeAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len);

// A non-blocking TCP socket connecting to the address, optionally from
// 127.0.0.<source> (0: let the kernel choose). -1 on failure (errno kept).
int StartConnect(const sockaddr_storage& addr, socklen_t len, int source, bool nodelay);

// Writes everything, waiting up to timeoutMs in total. False on error or time-out.
bool WriteAll(int fd, const uint8_t* p, size_t n, int timeoutMs);

// The whole file into out; false when it cannot be opened.
bool ReadFile(const std::string& path, std::vector<uint8_t>& out);

// Raises the open-file limit as far as the hard limit allows; returns the new soft limit.
long RaiseFileLimit();

}  // namespace sim

#endif

// A network namespace of the test's own, for what loopback alone cannot show (multicast
// routes, interfaces with addresses of their own). Entered by the calling thread before
// the core starts, so that every thread the core makes later lives in it too.
#ifndef NETNS_TEST_HELPERS_H
#define NETNS_TEST_HELPERS_H

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace netnstest {

inline bool WriteFile(const char* path, const std::string& text)
{
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Enters a new network namespace (through a user namespace when not privileged) whose
// lo is up with MULTICAST and carries the 224/4 route. False, with the reason, when no
// namespace can be made here.
inline bool EnterOwnNetNamespace(std::string* pWhy)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *pWhy = std::string("unshare: ") + std::strerror(errno);
            return false;
        }
        WriteFile("/proc/self/setgroups", "deny");
        if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            *pWhy = "user namespace maps refused";
            return false;
        }
    }
    if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0) {
        *pWhy = "ip(8) could not set up lo";
        return false;
    }
    return true;
}

// Groups (hex as the kernel prints them) joined on the device, from /proc/net/igmp of the
// namespace this thread is in.
inline std::set<std::string> GroupsOn(const std::string& dev)
{
    std::set<std::string> out;
    std::ifstream f("/proc/net/igmp");
    std::string line, cur;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        if (line[0] != '\t') {
            std::istringstream is(line);
            std::string idx;
            is >> idx >> cur;
            continue;
        }
        std::istringstream is(line);
        std::string group;
        is >> group;
        if (cur == dev) out.insert(group);
    }
    return out;
}

// The kernel's text of an IPv4 group: the address's bytes read as a little-endian number.
inline std::string GroupHex(unsigned a, unsigned b, unsigned c, unsigned d)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02X%02X%02X%02X", d, c, b, a);
    return buf;
}

}  // namespace netnstest

#endif

/*
 * Gives the tests ports, commands, files, sockets and process counts to work with. Failures come
 * back as return values such as 0, -1, false or an empty string, so the calling test decides what
 * they mean. The waiting helpers poll against the steady clock, and the descriptor and thread
 * counts both come from listing a directory under /proc/self. The port search keeps a counter
 * shared by all callers in the process; the other helpers hold no state between calls.
 */
#include "dered_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace dtest {

std::string Python3() { return "/usr/bin/python3"; }

namespace {

// 0 when the port is free on 127.0.0.1 for that protocol (bound a moment), else -1.
// With port 0: the system's choice, into *pChosen.
int TryBind(uint16_t port, bool udp, uint16_t* pChosen = nullptr)
{
    int s = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof(a);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc == 0 && pChosen != nullptr) {
        // After a bind to port 0 only getsockname can tell which port the system picked.
        rc = ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        *pChosen = rc == 0 ? ntohs(a.sin_port) : 0;
    }
    ::close(s);
    return rc == 0 ? 0 : -1;
}

}  // namespace

uint16_t FreePort(bool udp)
{
    // Below the range the system hands out to sockets bound to port 0 (and to every
    // connect): a port taken from that range can be taken again by any socket of a
    // test running beside this one before the caller binds it.
    unsigned uLow = 32768, uHigh = 60999;
    // If the file cannot be opened, the reads leave both variables alone and the defaults above
    // stay in force.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> uLow >> uHigh;
    constexpr unsigned kFirst = 10000;
    if (uLow > kFirst + 1000) {
        // Mixing the process id and the clock makes test processes running side by side start at
        // different ports. The counter is atomic and static, so concurrent callers draw different
        // values.
        static std::atomic<uint32_t> s_uNext{
            static_cast<uint32_t>(::getpid()) * 2654435761u ^
            static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
        for (int i = 0; i < 1000; i++) {
            // With uLow = 32768 a counter of 7 gives port 10007, and the next one, 7926, gives
            // 17926. The result always stays below uLow.
            const uint16_t port = static_cast<uint16_t>(kFirst + (s_uNext.fetch_add(7919) % (uLow - kFirst)));
            if (TryBind(port, udp) == 0 && TryBind(port, !udp) == 0) return port;
        }
    }
    // Fallback when the low range is too small or 1000 tries found nothing. Only the requested
    // protocol is checked here, and 0 means that no port was found.
    uint16_t port = 0;
    return TryBind(0, udp, &port) == 0 ? port : 0;
}

int RunCommand(const std::string& command, std::string* output)
{
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // Reads to the end even without an output string, so the command cannot block on a full pipe.
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        if (output) output->append(buf, n);
    }
    int status = ::pclose(p);
    if (status == -1) return -1;
    // A shell ended by a signal is reported as 128 plus the signal number, for example 137 for
    // SIGKILL (9).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TempDir(const std::string& name)
{
    std::filesystem::path p =
        std::filesystem::path(DERED_TEST_BINARY_DIR) / "tmp" / (name + "_" + std::to_string(::getpid()));
    // The process id keeps parallel test processes apart, but a second call with the same name in
    // one process deletes what the first one left there.
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

std::string Hex(const void* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* pByte = static_cast<const unsigned char*>(p);
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[pByte[i] >> 4];
        out += kDigits[pByte[i] & 15];
    }
    return out;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SendAll(int fd, const void* p, size_t n)
{
    const char* pData = static_cast<const char*>(p);
    size_t off = 0;
    while (off < n) {
        // send may take only part of the data, so the loop goes on from off until all n bytes are
        // accepted.
        const ssize_t r = ::send(fd, pData + off, n - off, MSG_NOSIGNAL);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The predicate is tested before the clock, so it runs at least once even with a time-out of
    // 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Entries of a /proc directory, without "." and "..".
int CountEntries(const char* pDir)
{
    // For /proc/self/fd the listing includes the descriptor opendir itself holds, so compare a
    // result only with another result of this function. A directory that cannot be opened gives 0.
    int n = 0;
    if (DIR* d = ::opendir(pDir)) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

}  // namespace

int OpenDescriptors() { return CountEntries("/proc/self/fd"); }

bool OpenDescriptorsBecome(int n, int timeoutMs)
{
    return WaitFor([n] { return OpenDescriptors() == n; }, timeoutMs);
}

int ThreadCount() { return CountEntries("/proc/self/task"); }

int BaselineThreadCount()
{
    std::thread([] {}).join();
    int n = ThreadCount();
    int iSame = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // 25 equal readings in a row, 4 ms apart, mean about 100 ms without change. A different
    // reading restarts the run, and after 5 s the latest count is returned even if it never
    // settled.
    while (iSame < 25 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        const int now = ThreadCount();
        iSame = now == n ? iSame + 1 : 0;
        n = now;
    }
    return n;
}

}  // namespace dtest

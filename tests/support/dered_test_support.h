// Helpers shared by the tests.
#ifndef DERED_TEST_SUPPORT_H
#define DERED_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dtest {

// Debian's python3 (with paho and cryptography), never a python of the user's PATH.
std::string Python3();

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago, for TCP and UDP both,
// outside the range the system hands out by itself where it can.
uint16_t FreePort(bool udp = false);

// Runs a shell command, returns its exit status and, optionally, its standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);

// A fresh empty directory under the test binary directory.
std::string TempDir(const std::string& name);

// Lower-case hexadecimal text of n bytes.
std::string Hex(const void* p, size_t n);
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadFileBytes(const std::string& path);

// Writes all n bytes to a stream socket (no SIGPIPE); false once a send fails.
bool SendAll(int fd, const void* p, size_t n);

// The number of descriptors the process holds open (from /proc/self/fd).
int OpenDescriptors();
// Waits until the count is n: other threads of the core may hold a descriptor for a
// moment (a /proc read).
bool OpenDescriptorsBecome(int n, int timeoutMs = 2000);

// Polls every 2 ms until pred holds; false when the time-out passes first.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 20000);

// Threads of this process (from /proc/self/task).
int ThreadCount();

// The thread count to compare against later in a test. One thread is made and joined
// first (a sanitizer starts a helper thread of its own with the process's first new
// thread), and the count is taken once it has stopped changing (a joined thread may
// stay listed for a moment).
int BaselineThreadCount();

}  // namespace dtest

#endif

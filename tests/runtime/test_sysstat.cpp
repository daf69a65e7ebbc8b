// Processor times, memory and interface counters, checked against the
// kernel's own files and the system's tools (getconf, free, ip).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Checks the QMT processor, memory and interface figures against shell commands and /proc/stat.
// Fixed figures such as total memory must be equal. Moving counters are bracketed instead: an
// outside reading taken before ours is a lower bound and one taken after it an upper bound, so the
// order of the readings matters. To see counters grow, the tests burn processor time or send
// datagrams over loopback and read again.
uint64_t CommandNumber(const std::string& command)
{
    std::string out;
    EXPECT_EQ(dtest::RunCommand(command, &out), 0) << command;
    // Empty output counts as 0, since stoull would throw on an empty string. The newline after the
    // number is ignored.
    return std::stoull(out.empty() ? "0" : out);
}

// Uses the two-step call: a null buffer is refused but yields the needed size in bytes, and the
// second call fills a buffer of that size. The vector thus has one entry per processor.
std::vector<QMT_CPU_TIMES_T> ReadTimes()
{
    uint32_t size = 0;
    EXPECT_EQ(QMT_GetCPUTimes(nullptr, &size), -1);
    std::vector<QMT_CPU_TIMES_T> times(size / sizeof(QMT_CPU_TIMES_T));
    EXPECT_EQ(QMT_GetCPUTimes(times.data(), &size), 0);
    EXPECT_EQ(size, times.size() * sizeof(QMT_CPU_TIMES_T));
    return times;
}

// Idle ticks of cpu0 (idle + iowait) straight from /proc/stat.
uint64_t ProcIdleTicksCpu0()
{
    FILE* f = fopen("/proc/stat", "r");
    EXPECT_NE(f, nullptr);
    char line[1024];
    uint64_t idle = 0;
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
        unsigned long long u, n, s, i, w;
        // The summary line starts with "cpu" and a blank, so it fails at the 0 and yields no
        // fields. Only the cpu0 line gives all five, and without one the result stays 0.
        if (sscanf(line, "cpu0 %llu %llu %llu %llu %llu", &u, &n, &s, &i, &w) == 5) {
            idle = i + w;
            break;
        }
    }
    if (f != nullptr) fclose(f);
    return idle;
}

TEST(SysStat, CpuTimesSizeIsProcessorsTimes56)
{
    uint64_t cpus = CommandNumber("getconf _NPROCESSORS_ONLN");
    uint32_t size = 0;
    EXPECT_EQ(QMT_GetCPUTimes(nullptr, &size), -1);
    // With 4 processors, for instance, the size must be 4 * 56 = 224 bytes.
    EXPECT_EQ(size, cpus * 56);

    std::vector<QMT_CPU_TIMES_T> times(cpus);
    // One byte short, such as 223 for 4 processors, is refused as a whole, and the variable is
    // overwritten with the full size.
    uint32_t small = size - 1;
    EXPECT_EQ(QMT_GetCPUTimes(times.data(), &small), -1);
    EXPECT_EQ(small, size) << "the needed size is returned";
    EXPECT_EQ(QMT_GetCPUTimes(times.data(), nullptr), -1);
}

TEST(SysStat, CpuTimesAreInHundredNanosecondUnitsAndGrow)
{
    long hz = sysconf(_SC_CLK_TCK);
    // Idle time keeps rising, so the QMT reading has to lie between these two kernel readings.
    uint64_t before = ProcIdleTicksCpu0();
    std::vector<QMT_CPU_TIMES_T> first = ReadTimes();
    uint64_t after = ProcIdleTicksCpu0();
    ASSERT_FALSE(first.empty());
    // A second has 10000000 units of 100 ns. At 100 ticks per second one tick is 100000 units.
    uint64_t unitsPerTick = 10000000 / (uint64_t)hz;
    EXPECT_GE(first[0].ullIdleTime, before * unitsPerTick);
    EXPECT_LE(first[0].ullIdleTime, after * unitsPerTick);

    for (const QMT_CPU_TIMES_T& t : first) {
        EXPECT_GE(t.ullKernelTime, t.ullIdleTime) << "kernel time includes idle time";
        EXPECT_GE(t.ullKernelTime, t.ullIdleTime + t.ullDpcTime + t.ullInterruptTime);
        EXPECT_EQ(t.ullReserved[0], 0u);
        EXPECT_EQ(t.ullReserved[1], 0u);
    }

    // Burn CPU on this thread until the kernel has counted it.
    auto total = [](const std::vector<QMT_CPU_TIMES_T>& v) {
        uint64_t sum = 0;
        // Kernel time contains the idle time, so idle is taken off to leave busy time. Otherwise
        // the sum would grow without any work being done.
        for (const QMT_CPU_TIMES_T& t : v) sum += t.ullUserTime + t.ullKernelTime - t.ullIdleTime;
        return sum;
    };
    uint64_t busy0 = total(first);
    std::vector<QMT_CPU_TIMES_T> second;
    // volatile keeps the compiler from dropping the loop whose only purpose is to use time.
    volatile uint64_t sink = 0;
    // One round may be shorter than a kernel tick and leave the total unchanged, so rounds repeat,
    // but for no more than about 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        for (int i = 0; i < 5000000; ++i) sink = sink + (uint64_t)i;
        second = ReadTimes();
    } while (total(second) <= busy0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_GT(total(second), busy0);
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_GE(second[i].ullIdleTime, first[i].ullIdleTime);
        EXPECT_GE(second[i].ullUserTime, first[i].ullUserTime);
        EXPECT_GE(second[i].ullKernelTime, first[i].ullKernelTime);
    }
}

TEST(SysStat, MemoryTotalsMatchFree)
{
    QMT_MEMORY_STATUS_T m{};
    ASSERT_EQ(QMT_GetMemoryStatus(&m), 0);
    EXPECT_EQ(m.ullTotalPhys, CommandNumber("free -b | awk '/^Mem:/ {print $2}'"));
    uint64_t swap = CommandNumber("free -b | awk '/^Swap:/ {print $2}'");
    // The page file total counts memory and swap together: 8 GiB of memory with 2 GiB of swap
    // gives 10 GiB. Without swap both totals are equal.
    EXPECT_EQ(m.ullTotalPageFile, m.ullTotalPhys + swap);
    EXPECT_GT(m.ullAvailPhys, 0u);
    EXPECT_LE(m.ullAvailPhys, m.ullTotalPhys);
    EXPECT_LE(m.ullAvailPageFile, m.ullTotalPageFile);
    EXPECT_GT(m.ullTotalVirtual, m.ullTotalPhys / 1024);
    EXPECT_GT(m.ullAvailVirtual, 0u);
    EXPECT_LT(m.ullAvailVirtual, m.ullTotalVirtual);
    EXPECT_EQ(QMT_GetMemoryStatus(nullptr), -1);
}

// rx/tx bytes and packets of one interface as ip reports them.
std::vector<uint64_t> IpCounters(const char* name)
{
    // ip prints a JSON list, here with one interface. The script picks four numbers from it in a
    // fixed order, and the callers' indexes 0 to 3 depend on that order.
    std::string py =
        dtest::Python3() +
        " -c \"import json,subprocess;s=json.loads(subprocess.check_output(['ip','-j','-s','link','show','" + name +
        "']))[0]['stats64'];print(s['rx']['bytes'],s['rx']['packets'],s['tx']['bytes'],s['tx']['packets'])\"";
    std::string out;
    EXPECT_EQ(dtest::RunCommand(py, &out), 0);
    std::istringstream in(out);
    // Values missing from the output stay 0.
    std::vector<uint64_t> v(4, 0);
    in >> v[0] >> v[1] >> v[2] >> v[3];
    return v;
}

void SendLoopbackDatagrams(int count)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing has to listen on this port, as the outgoing counters of the loopback interface rise
    // when a datagram is sent.
    to.sin_port = htons(dtest::FreePort(true));
    char payload[200] = {};
    for (int i = 0; i < count; ++i)
        sendto(s, payload, sizeof(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(s);
}

TEST(SysStat, InterfaceCountersFollowIpAndGrow)
{
    uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    std::vector<uint64_t> theirs = IpCounters("lo");
    QMT_IF_STATISTICS64_T s64{};
    // The index is the input that selects the interface, so it must be set before the call.
    s64.dwIndex = lo;
    ASSERT_EQ(QMT_GetIfStatistics64(&s64), 0);
    EXPECT_GE(s64.ullInOctets, theirs[0]);
    EXPECT_GE(s64.ullInPackets, theirs[1]);
    EXPECT_GE(s64.ullOutOctets, theirs[2]);
    EXPECT_GE(s64.ullOutPackets, theirs[3]);
    EXPECT_EQ(s64.ullSpeed, 0u) << "loopback has no link speed";

    SendLoopbackDatagrams(50);
    QMT_IF_STATISTICS64_T later{};
    later.dwIndex = lo;
    ASSERT_EQ(QMT_GetIfStatistics64(&later), 0);
    EXPECT_GE(later.ullOutPackets, s64.ullOutPackets + 50);
    // 50 datagrams of 200 bytes carry 10000 bytes of payload. Headers and other traffic come on
    // top, hence a lower bound.
    EXPECT_GE(later.ullOutOctets, s64.ullOutOctets + 50 * 200);
    std::vector<uint64_t> after = IpCounters("lo");
    EXPECT_LE(later.ullOutPackets, after[3]);

    QMT_IF_STATISTICS_T s32{};
    s32.dwIndex = lo;
    ASSERT_EQ(QMT_GetIfStatistics(&s32), 0);
    // The cast keeps the low 32 bits, so a 64-bit count of 4294967301 would be compared as 5.
    EXPECT_GE(s32.dwOutPackets, (uint32_t)later.ullOutPackets) << "32-bit counters are the low bits";
}

TEST(SysStat, InterfaceCountersRefuseUnknownIndex)
{
    QMT_IF_STATISTICS_T s32{};
    s32.dwIndex = 0x7FFFFFF0;
    EXPECT_EQ(QMT_GetIfStatistics(&s32), -1);
    QMT_IF_STATISTICS64_T s64{};
    s64.dwIndex = 0x7FFFFFF0;
    EXPECT_EQ(QMT_GetIfStatistics64(&s64), -1);
    EXPECT_EQ(QMT_GetIfStatistics(nullptr), -1);
    EXPECT_EQ(QMT_GetIfStatistics64(nullptr), -1);
}

}  // namespace

// Processor times from /proc/stat, memory from /proc/meminfo and
// /proc/self/status, interface counters from /sys/class/net.
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "QMT_MsgQ.h"

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;  // 100 ns units
constexpr uint64_t kBitsPerMegabit = 1000000;
// Size of the user address space where no limit is set (47-bit user half).
constexpr uint64_t kUserAddressSpace = sizeof(void*) == 8 ? (1ull << 47) : (3ull << 30);

// Cumulative tick counts of one processor, in the column order of /proc/stat. They stay in clock
// ticks here; QMT_GetCPUTimes does the conversion.
struct CpuLine {
    uint64_t user, nice, system, idle, iowait, irq, softirq;
};

// One line per online processor ("cpuN ..."), in the file's order.
int ReadCpuLines(std::vector<CpuLine>& out)
{
    // The "e" flag sets close-on-exec, so a program started meanwhile from another thread does not
    // inherit the descriptor.
    FILE* f = fopen("/proc/stat", "re");
    if (f == nullptr) return QMT_ERROR;
    char line[1024];
    int result = QMT_OK;
    try {
        while (fgets(line, sizeof(line), f) != nullptr) {
            // The digit test drops the summary line: its fourth character is a space, while "cpu0"
            // has a digit there.
            if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
            CpuLine c{};
            unsigned long long v[7] = {};
            // The label is skipped by %*s and not counted, so a result of 4 means user to idle
            // were read. Columns missing after that stay zero from the initialiser.
            if (sscanf(line, "%*s %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                       &v[6]) < 4)
                continue;
            c.user = v[0];
            c.nice = v[1];
            c.system = v[2];
            c.idle = v[3];
            c.iowait = v[4];
            c.irq = v[5];
            c.softirq = v[6];
            out.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        // The exception is caught inside the function so that the file still gets closed and
        // callers see an ordinary error return.
        errno = ENOMEM;
        result = QMT_ERROR;
    }
    fclose(f);
    if (result == QMT_OK && out.empty()) {
        errno = ENOENT;
        result = QMT_ERROR;
    }
    return result;
}

// Values of /proc/meminfo-style files ("Name:   123 kB"), in bytes, read in one
// pass: names[i] goes to bytes[i] and sets bit i of the result when found.
uint32_t ReadKbFields(const char* path, const char* const* names, uint64_t* bytes, size_t count)
{
    // An unreadable file gives 0, the same as a file without any of the names. The result has 32
    // bits, so count must not exceed 32.
    FILE* f = fopen(path, "re");
    if (f == nullptr) return 0;
    char line[256];
    uint32_t found = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            size_t nameLen = strlen(names[i]);
            // The colon must follow directly, so a longer field name that merely begins with
            // names[i] does not match. Once a bit is set, later lines of that name are ignored.
            if ((found & (1u << i)) != 0 || strncmp(line, names[i], nameLen) != 0 || line[nameLen] != ':') continue;
            unsigned long long kb = 0;
            if (sscanf(line + nameLen + 1, "%llu", &kb) == 1) {
                bytes[i] = (uint64_t)kb * 1024u;
                found |= 1u << i;
            }
            break;
        }
    }
    fclose(f);
    return found;
}

// On failure *value may be left unwritten, so callers either give up or start from a default.
bool ReadNumber(const std::string& path, long long* value)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    bool ok = fscanf(f, "%lld", value) == 1;
    fclose(f);
    return ok;
}

struct IfCounters {
    uint64_t speed, inOctets, inPackets, outOctets, outPackets;
};

// Fills *c only when all four counters could be read; a failure leaves it untouched.
int ReadIfCounters(uint32_t index, IfCounters* c)
{
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(index, name) == nullptr) return QMT_ERROR;
    std::string base = std::string("/sys/class/net/") + name;
    long long rxBytes, rxPackets, txBytes, txPackets;
    if (!ReadNumber(base + "/statistics/rx_bytes", &rxBytes) ||
        !ReadNumber(base + "/statistics/rx_packets", &rxPackets) ||
        !ReadNumber(base + "/statistics/tx_bytes", &txBytes) ||
        !ReadNumber(base + "/statistics/tx_packets", &txPackets)) {
        errno = ENXIO;
        return QMT_ERROR;
    }
    // Virtual and down links have no speed to read.
    long long mbits = 0;
    // The kernel reports -1 for an unknown speed; that and a failed read both become 0, so the
    // cast below never sees a negative number.
    if (!ReadNumber(base + "/speed", &mbits) || mbits < 0) mbits = 0;
    // The file holds megabits per second: 1000 becomes 1,000,000,000 bits per second.
    c->speed = (uint64_t)mbits * kBitsPerMegabit;
    c->inOctets = (uint64_t)rxBytes;
    c->inPackets = (uint64_t)rxPackets;
    c->outOctets = (uint64_t)txBytes;
    c->outPackets = (uint64_t)txPackets;
    return QMT_OK;
}

}  // namespace

// Meant to be called twice: with times null it stores the needed byte count in *size and fails
// with ENOBUFS, then the caller comes back with a buffer of that size. *size is also updated on
// success.
int QMT_GetCPUTimes(QMT_CPU_TIMES_T* times, uint32_t* size)
{
    if (size == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    std::vector<CpuLine> cpus;
    if (ReadCpuLines(cpus) != QMT_OK) return QMT_ERROR;
    // The caller's capacity has to be saved before *size is overwritten with the needed size.
    uint32_t given = *size;
    uint32_t needed = (uint32_t)(cpus.size() * sizeof(QMT_CPU_TIMES_T));
    *size = needed;
    if (times == nullptr || given < needed) {
        errno = ENOBUFS;
        return QMT_ERROR;
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    // Multiplying before dividing keeps the fraction: at 100 ticks per second, 1 tick is 1 *
    // 10000000 / 100 = 100000 units.
    auto units = [hz](uint64_t ticks) { return ticks * kUnitsPerSecond / (uint64_t)hz; };
    for (size_t i = 0; i < cpus.size(); ++i) {
        const CpuLine& c = cpus[i];
        QMT_CPU_TIMES_T& t = times[i];
        t.ullIdleTime = units(c.idle + c.iowait);
        t.ullInterruptTime = units(c.irq);
        t.ullDpcTime = units(c.softirq);
        // Kernel time includes idle time, as on Windows, so busy time is kernel plus user minus
        // idle. At 100 ticks per second, 250 idle and iowait ticks with 40 system, irq and softirq
        // ticks give 25,000,000 idle and 29,000,000 kernel units.
        t.ullKernelTime = units(c.system + c.irq + c.softirq) + t.ullIdleTime;
        t.ullUserTime = units(c.user + c.nice);
        t.ullReserved[0] = 0;
        t.ullReserved[1] = 0;
    }
    return QMT_OK;
}

int QMT_GetMemoryStatus(QMT_MEMORY_STATUS_T* status)
{
    if (status == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    enum { kTotal, kAvail, kFree, kBuffers, kCached, kSwapTotal, kSwapFree, kFieldCount };
    static const char* const kNames[kFieldCount] = {"MemTotal", "MemAvailable", "MemFree", "Buffers",
                                                    "Cached",   "SwapTotal",    "SwapFree"};
    uint64_t v[kFieldCount] = {};
    const uint32_t found = ReadKbFields("/proc/meminfo", kNames, v, kFieldCount);
    // Only the total is indispensable. The other fields default to 0, so a system without swap
    // lines reports no swap.
    if ((found & (1u << kTotal)) == 0) {
        errno = ENOENT;
        return QMT_ERROR;
    }
    const uint64_t total = v[kTotal];
    // Kernels without MemAvailable get an estimate: free memory plus buffers and page cache, which
    // can largely be reclaimed.
    const uint64_t avail = (found & (1u << kAvail)) != 0 ? v[kAvail] : v[kFree] + v[kBuffers] + v[kCached];
    const uint64_t swapTotal = v[kSwapTotal];
    const uint64_t swapFree = v[kSwapFree];

    uint64_t virtualTotal = kUserAddressSpace;
    // A soft address space limit below the platform size lowers the reported total.
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY && (uint64_t)as.rlim_cur < virtualTotal)
        virtualTotal = (uint64_t)as.rlim_cur;
    static const char* const kVmSize[1] = {"VmSize"};
    uint64_t virtualUsed = 0;
    // The result is ignored on purpose: without VmSize the usage stays 0 and the whole range
    // counts as available.
    ReadKbFields("/proc/self/status", kVmSize, &virtualUsed, 1);

    status->ullTotalPhys = total;
    status->ullAvailPhys = avail;
    // The commit limit of the original platform: memory plus swap.
    status->ullTotalPageFile = total + swapTotal;
    status->ullAvailPageFile = avail + swapFree;
    status->ullTotalVirtual = virtualTotal;
    // Usage can exceed a limit that was lowered later; the comparison keeps the unsigned
    // subtraction from wrapping.
    status->ullAvailVirtual = virtualUsed < virtualTotal ? virtualTotal - virtualUsed : 0;
    return QMT_OK;
}

// The caller sets dwIndex beforehand to choose the interface; the other fields are written only on
// success.
int QMT_GetIfStatistics(QMT_IF_STATISTICS_T* stats)
{
    if (stats == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    IfCounters c{};
    if (ReadIfCounters(stats->dwIndex, &c) != QMT_OK) return QMT_ERROR;
    // 32-bit counters wrap as the original platform's do; the speed saturates.
    stats->dwSpeed = c.speed > UINT32_MAX ? UINT32_MAX : (uint32_t)c.speed;
    // The cast keeps the low 32 bits: 4294967301 octets are reported as 5, so users must take
    // differences modulo 2^32.
    stats->dwInOctets = (uint32_t)c.inOctets;
    stats->dwInPackets = (uint32_t)c.inPackets;
    stats->dwOutOctets = (uint32_t)c.outOctets;
    stats->dwOutPackets = (uint32_t)c.outPackets;
    return QMT_OK;
}

// Same contract as QMT_GetIfStatistics, with ullInterface-width values passed on unclipped and
// without saturation.
int QMT_GetIfStatistics64(QMT_IF_STATISTICS64_T* stats)
{
    if (stats == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    IfCounters c{};
    if (ReadIfCounters(stats->dwIndex, &c) != QMT_OK) return QMT_ERROR;
    stats->ullSpeed = c.speed;
    stats->ullInOctets = c.inOctets;
    stats->ullInPackets = c.inPackets;
    stats->ullOutOctets = c.outOctets;
    stats->ullOutPackets = c.outPackets;
    return QMT_OK;
}

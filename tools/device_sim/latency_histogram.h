// Latencies in microseconds, kept in log-linear buckets (about 0.1 % wide), so
// millions of samples cost a fixed amount of memory and merge by adding.
#ifndef DEVICE_SIM_LATENCY_HISTOGRAM_H
#define DEVICE_SIM_LATENCY_HISTOGRAM_H

#include <cstdint>
#include <vector>

namespace sim {

class LatencyHistogram {
public:
    LatencyHistogram() : m_counts(kLinear + kGroups * kSub, 0) {}

    void Add(uint64_t us)
    {
        ++m_counts[Index(us)];
        ++m_total;
        if (us > m_max) m_max = us;
    }

    void Merge(const LatencyHistogram& o)
    {
        for (size_t i = 0; i < m_counts.size(); ++i) m_counts[i] += o.m_counts[i];
        m_total += o.m_total;
        if (o.m_max > m_max) m_max = o.m_max;
    }

    uint64_t Count() const { return m_total; }
    uint64_t Max() const { return m_max; }

    // The value below which the fraction q (0..1) of the samples lie.
    uint64_t Quantile(double q) const
    {
        if (m_total == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(m_total - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < m_counts.size(); ++i) {
            seen += m_counts[i];
            if (seen >= rank) return Value(i);
        }
        return m_max;
    }

private:
    static constexpr unsigned kSubBits = 10;
    static constexpr uint64_t kSub = 1u << kSubBits;
    static constexpr uint64_t kLinear = 2 * kSub;
    static constexpr uint64_t kGroups = 40;

    static size_t Index(uint64_t v)
    {
        if (v < kLinear) return static_cast<size_t>(v);
        unsigned e = 63 - static_cast<unsigned>(__builtin_clzll(v)) - kSubBits;  // v >> e lies in [kSub, 2 kSub)
        if (e > kGroups) return static_cast<size_t>(kLinear + kGroups * kSub - 1);
        return static_cast<size_t>(kLinear + (e - 1) * kSub + ((v >> e) - kSub));
    }

    static uint64_t Value(size_t i)
    {
        if (i < kLinear) return i;
        uint64_t g = (i - kLinear) / kSub + 1, m = (i - kLinear) % kSub + kSub;
        return m << g;
    }

    std::vector<uint64_t> m_counts;
    uint64_t m_total = 0;
    uint64_t m_max = 0;
};

}  // namespace sim

#endif

// A user-space UDP relay that impairs what it forwards: seeded loss (independent and
// in bursts), delay with jitter, reordering, duplicates and scripted drops, each per
// direction. Every client address gets its own upstream socket, so the target sees
// one peer per client, as it would without the relay. IPv4 only.
#ifndef IMPAIR_RELAY_H
#define IMPAIR_RELAY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace impair {

struct ImpairEngine;

struct Impairment {
    double dLoss = 0;        // each datagram dropped with this probability
    double dBurstStart = 0;  // chance per datagram of entering a loss burst
    double dBurstEnd = 1;    // chance per datagram of leaving it
    double dBurstLoss = 1;   // drop probability inside a burst
    uint32_t dwDelayMs = 0;
    uint32_t dwJitterMs = 0;  // extra delay, uniform 0..jitter
    double dReorder = 0;      // chance a datagram is held back dwReorderMs longer
    uint32_t dwReorderMs = 0;
    double dDuplicate = 0;            // chance a datagram is sent twice
    std::set<uint64_t> setDropIndex;  // 1-based datagram numbers always dropped
    // Scripted drop on content: true drops the datagram (index 1-based).
    std::function<bool(const uint8_t*, size_t, uint64_t)> fnDropIf;
};

struct RelayConfig {
    std::string strListenIP = "127.0.0.1";
    uint16_t wListenPort = 0;  // 0: a free port
    std::string strTargetIP = "127.0.0.1";
    uint16_t wTargetPort = 0;
    uint64_t ullSeed = 1;
    Impairment up;    // client -> target
    Impairment down;  // target -> client
};

struct RelayStats {
    uint64_t ullUpIn = 0, ullUpOut = 0, ullUpDropped = 0;
    uint64_t ullDownIn = 0, ullDownOut = 0, ullDownDropped = 0;
    uint64_t ullUpBytesIn = 0, ullDownBytesIn = 0;
    uint64_t ullUpBytesOut = 0, ullDownBytesOut = 0;
};

class Relay {
public:
    explicit Relay(const RelayConfig& config);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // False when an address does not parse or the listen socket cannot be bound (errno says why).
    bool Start();
    void Stop();
    uint16_t Port() const { return m_wPort; }
    RelayStats Stats();
    // Changes a direction's impairment while running (the scripted parts included).
    void SetImpairment(bool bUp, const Impairment& imp);

private:
    RelayConfig m_config;
    uint16_t m_wPort = 0;
    ImpairEngine* m_pEngine = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

// The same impairments between two packet descriptors (TUN devices, for instance):
// what is read from one is written to the other. "up" is A to B.
class PacketPath {
public:
    PacketPath(int fdA, int fdB, uint64_t ullSeed, const Impairment& up, const Impairment& down);
    ~PacketPath();
    PacketPath(const PacketPath&) = delete;
    PacketPath& operator=(const PacketPath&) = delete;
    bool Start();
    void Stop();
    RelayStats Stats();

private:
    ImpairEngine* m_pEngine = nullptr;
    int m_fdA, m_fdB;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
};

}  // namespace impair

#endif

/*
 * Carries datagrams between two sides on one background thread and drops, delays or doubles them
 * on the way. The thread polls its descriptors, Admit decides each datagram's fate and queues the
 * surviving copies by due time, and Flush sends those that are due. Relay works on UDP sockets and
 * PacketPath on two plain descriptors, yet both drive the same ImpairEngine. Once running, the
 * client list, queue and random generator belong to the thread alone, while the mutex covers what
 * callers may read or change meanwhile. The thread is joined before the engine is freed.
 */
#include "ImpairRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace impair {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    Clock::time_point due;
    uint64_t order;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> data;
    bool bUp;
    bool bWrite;  // a packet descriptor: written, no address
    // With std::greater this puts the earliest due time on top of the queue. Equal times fall back
    // to the admission number, so datagrams due together leave in the order they came.
    bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

struct Direction {
    Impairment imp;
    bool bInBurst = false;
    uint64_t ullIndex = 0;
};

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

sockaddr_in MakeAddr(const std::string& ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The result is not checked here, so Start parses both strings itself before it uses either
    // address.
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

}  // namespace

struct ImpairEngine {
    int listenFd = -1;
    sockaddr_in target{};
    // Entry i matches poll slot i + 1 in the relay thread, so entries may only be appended while
    // it runs.
    std::vector<std::pair<sockaddr_in, int>> clients;  // client address, upstream socket
    std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue;
    uint64_t order = 0;
    std::mt19937_64 rng;
    std::mutex mu;  // guards the directions and the stats
    Direction up, down;
    RelayStats stats;

    double Uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

    // Decides the fate of one datagram: how many copies, and when.
    void Admit(bool bUp, int fd, const sockaddr_in& to, const uint8_t* p, size_t n)
    {
        // Held until the copies are queued, so fnDropIf runs under this lock and must not call the
        // owner's Stats or SetImpairment, which take the same mutex.
        std::lock_guard<std::mutex> g(mu);
        Direction& d = bUp ? up : down;
        (bUp ? stats.ullUpIn : stats.ullDownIn)++;
        (bUp ? stats.ullUpBytesIn : stats.ullDownBytesIn) += n;
        const uint64_t idx = ++d.ullIndex;
        bool bDrop = d.imp.setDropIndex.count(idx) != 0;
        // An index found in setDropIndex skips the callback, so fnDropIf does not see those
        // datagrams.
        if (!bDrop && d.imp.fnDropIf && d.imp.fnDropIf(p, n, idx)) bDrop = true;
        // The random draws happen for every datagram, so a seed gives one sequence
        // of fates whatever the scripted drops are.
        const double r1 = Uniform(), r2 = Uniform(), r3 = Uniform(), r4 = Uniform(), r5 = Uniform();
        const double r6 = Uniform();
        // r1 moves the burst state before r2 is tested, so the datagram that enters a burst can be
        // lost to it and the one that ends it cannot. With dBurstStart 0.1 and dBurstEnd 1, r1 =
        // 0.05 enters, and the next datagram leaves.
        if (d.bInBurst) {
            if (r1 < d.imp.dBurstEnd) d.bInBurst = false;
        } else if (r1 < d.imp.dBurstStart) {
            d.bInBurst = true;
        }
        if (d.bInBurst && r2 < d.imp.dBurstLoss) bDrop = true;
        if (r3 < d.imp.dLoss) bDrop = true;
        if (bDrop) {
            (bUp ? stats.ullUpDropped : stats.ullDownDropped)++;
            return;
        }
        uint32_t delay = d.imp.dwDelayMs;
        // Adding 1 before the cast lets the top value occur: with a jitter of 10, 0.95 * 11 =
        // 10.45 becomes 10, and 0.05 * 11 = 0.55 becomes 0.
        if (d.imp.dwJitterMs > 0) delay += (uint32_t)(r4 * (d.imp.dwJitterMs + 1));
        if (r5 < d.imp.dReorder) delay += d.imp.dwReorderMs;
        const int copies = r6 < d.imp.dDuplicate ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            Pending q;
            q.due = Clock::now() + std::chrono::milliseconds(delay);
            // Both copies share one delay, and the running number keeps them in sequence.
            q.order = order++;
            q.fd = fd;
            q.to = to;
            q.data.assign(p, p + n);
            q.bUp = bUp;
            // PacketPath passes a zeroed address, while a relay's addresses carry AF_INET, so
            // family 0 marks a plain descriptor.
            q.bWrite = to.sin_family == 0;
            queue.push(std::move(q));
        }
    }

    // Opens a socket when a client address and port first appear. A failure returns -1 and stores
    // nothing, so the client's next datagram tries again; the caller skips the failed one before
    // it is counted.
    int UpstreamFor(const sockaddr_in& client)
    {
        for (auto& c : clients)
            if (SameAddr(c.first, client)) return c.second;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return -1;
        sockaddr_in any = MakeAddr("127.0.0.1", 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
            close(fd);
            return -1;
        }
        clients.emplace_back(client, fd);
        return fd;
    }

    void Flush()
    {
        const auto now = Clock::now();
        while (!queue.empty() && queue.top().due <= now) {
            const Pending& q = queue.top();
            const ssize_t r = q.bWrite ? write(q.fd, q.data.data(), q.data.size())
                                       : sendto(q.fd, q.data.data(), q.data.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&q.to), sizeof(q.to));
            // A failed send counts neither as out nor as dropped, and the datagram is still
            // removed, so it is not retried.
            if (r >= 0) {
                std::lock_guard<std::mutex> g(mu);
                (q.bUp ? stats.ullUpOut : stats.ullDownOut)++;
                (q.bUp ? stats.ullUpBytesOut : stats.ullDownBytesOut) += (uint64_t)r;
            }
            // q refers to the top element, so the pop has to come last.
            queue.pop();
        }
    }

    // The 20 ms ceiling bounds how long poll can delay the check of m_bStop: 50 ms left gives 20,
    // 7 gives 7, and an overdue datagram gives 0.
    int WaitMs()
    {
        if (queue.empty()) return 20;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().due - Clock::now()).count();
        if (left <= 0) return 0;
        return left > 20 ? 20 : (int)left;
    }
};

Relay::Relay(const RelayConfig& config) : m_config(config) {}

// Destroying a std::thread that is still joinable ends the program, so it is joined first.
Relay::~Relay() { Stop(); }

bool Relay::Start()
{
    if (m_pEngine != nullptr) return true;
    ImpairEngine* e = new ImpairEngine();
    e->rng.seed(m_config.ullSeed);
    e->up.imp = m_config.up;
    e->down.imp = m_config.down;
    e->target = MakeAddr(m_config.strTargetIP, m_config.wTargetPort);
    sockaddr_in a = MakeAddr(m_config.strListenIP, m_config.wListenPort);
    in_addr check{};
    // An address that does not parse must not become the any-address.
    if (inet_pton(AF_INET, m_config.strListenIP.c_str(), &check) != 1 ||
        inet_pton(AF_INET, m_config.strTargetIP.c_str(), &check) != 1) {
        delete e;
        errno = EINVAL;
        return false;
    }
    e->listenFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (e->listenFd < 0 || bind(e->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        const int err = errno;  // the caller reports the system's reason
        if (e->listenFd >= 0) close(e->listenFd);
        delete e;
        errno = err;
        return false;
    }
    socklen_t n = sizeof(a);
    // With a listen port of 0 the system picks one, and this reads it back for Port().
    getsockname(e->listenFd, reinterpret_cast<sockaddr*>(&a), &n);
    m_wPort = ntohs(a.sin_port);
    m_pEngine = e;
    // Cleared before the thread starts, or a relay started again after Stop would leave its loop
    // at once.
    m_bStop = false;
    m_thread = std::thread([this, e] {
        std::vector<uint8_t> buf(65536);
        while (!m_bStop.load()) {
            std::vector<pollfd> fds;
            fds.push_back({e->listenFd, POLLIN, 0});
            for (auto& c : e->clients) fds.push_back({c.second, POLLIN, 0});
            poll(fds.data(), fds.size(), e->WaitMs());
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t r =
                    recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                // A result of 0 is a valid empty datagram and goes on to Admit.
                if (r < 0) continue;
                if (i == 0) {
                    // This may add a client, but fds is already built, so the new socket is polled
                    // from the next round.
                    const int up = e->UpstreamFor(from);
                    if (up >= 0) e->Admit(true, up, e->target, buf.data(), (size_t)r);
                } else {
                    // Only the target's answers go back to the client of that socket.
                    if (!SameAddr(from, e->target)) continue;
                    e->Admit(false, e->listenFd, e->clients[i - 1].first, buf.data(), (size_t)r);
                }
            }
            e->Flush();
        }
    });
    return true;
}

void Relay::Stop()
{
    if (m_pEngine == nullptr) return;
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    // Closed only after the join, when the thread can no longer poll or send on them. Datagrams
    // still queued are discarded with the engine.
    for (auto& c : m_pEngine->clients) close(c.second);
    close(m_pEngine->listenFd);
    delete m_pEngine;
    m_pEngine = nullptr;
}

RelayStats Relay::Stats()
{
    // Stop frees the counters with the engine, so a stopped relay reports zeros.
    if (m_pEngine == nullptr) return {};
    std::lock_guard<std::mutex> g(m_pEngine->mu);
    return m_pEngine->stats;
}

void Relay::SetImpairment(bool bUp, const Impairment& imp)
{
    // Without an engine the change goes into m_config, where the next Start picks it up.
    if (m_pEngine == nullptr) {
        (bUp ? m_config.up : m_config.down) = imp;
        return;
    }
    // Only imp is replaced below, so the datagram numbering and the burst state run on.
    std::lock_guard<std::mutex> g(m_pEngine->mu);
    (bUp ? m_pEngine->up : m_pEngine->down).imp = imp;
}

// The engine lives as long as the object, so the counters stay readable after Stop. Neither
// descriptor is closed by this class; that is left to the caller.
PacketPath::PacketPath(int fdA, int fdB, uint64_t ullSeed, const Impairment& up, const Impairment& down)
    : m_fdA(fdA), m_fdB(fdB)
{
    m_pEngine = new ImpairEngine();
    m_pEngine->rng.seed(ullSeed);
    m_pEngine->up.imp = up;
    m_pEngine->down.imp = down;
}

PacketPath::~PacketPath()
{
    Stop();
    delete m_pEngine;
}

bool PacketPath::Start()
{
    m_bStop = false;
    ImpairEngine* e = m_pEngine;
    m_thread = std::thread([this, e] {
        std::vector<uint8_t> buf(65536);
        const sockaddr_in none{};
        while (!m_bStop.load()) {
            pollfd fds[2] = {{m_fdA, POLLIN, 0}, {m_fdB, POLLIN, 0}};
            poll(fds, 2, e->WaitMs());
            for (int i = 0; i < 2; i++) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t r = read(fds[i].fd, buf.data(), buf.size());
                // Unlike on a UDP socket, 0 bytes here is no packet, so it is skipped like an
                // error.
                if (r <= 0) continue;
                e->Admit(i == 0, i == 0 ? m_fdB : m_fdA, none, buf.data(), (size_t)r);
            }
            e->Flush();
        }
    });
    return true;
}

void PacketPath::Stop()
{
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
}

RelayStats PacketPath::Stats()
{
    std::lock_guard<std::mutex> g(m_pEngine->mu);
    return m_pEngine->stats;
}

}  // namespace impair

// Many devices at once: N connections spread over a few epoll threads connect,
// then publish at a set rate (or as fast as acknowledgements allow) or stay
// idle, while PUBLISH-to-PUBACK latencies are recorded.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "latency_histogram.h"
#include "sim_net.h"
#include "sim_options.h"

namespace sim {

namespace {

// The placeholder a payload carries when every publish must be distinct;
// its 16 zeros are replaced by the hex of (connection << 32 | sequence).
const std::string kSeqMarker = "SIMSEQ-0000000000000000";

// RunLoad alone moves the phase, and the workers poll it once per loop turn. A load run goes from
// connecting through publishing and draining to closing; an idle run goes from connecting through
// idle to closing.
enum Phase : int { kConnecting = 0, kPublishing = 1, kIdle = 2, kDraining = 3, kClosing = 4 };

std::atomic<int> g_phase{kConnecting};
std::atomic<long> g_connected{0};
std::atomic<long> g_connectFailed{0};
std::atomic<uint64_t> g_lastConnackUs{0};
// When 70 % of the connections were up: a broker may slow its accepts as its table fills.
std::atomic<long> g_mark70{0};
// Stays 0 when the mark is never reached, and the 70 % rate is then printed as 0.
std::atomic<uint64_t> g_mark70Us{0};

// A piece of output waiting for the socket. It either owns its bytes or, when own is empty,
// borrows them through ptr, and borrowed bytes must outlive the queue. off counts what has already
// been sent, so a partial write can resume in the middle.
struct Segment {
    Bytes own;
    const uint8_t* ptr = nullptr;
    size_t len = 0;
    size_t off = 0;
    const uint8_t* Data() const { return own.empty() ? ptr : own.data(); }
};

// One publish waiting for its PUBACK. The hash waits here too, so that the checksum covers
// acknowledged payloads only.
struct Pending {
    uint16_t mid;
    uint64_t sentUs;
    uint64_t hash;
};

enum ConnState : int { kNew, kTcpConnecting, kAwaitConnack, kReady, kClosed };

// One simulated device. Its worker sizes the vector of these once, so an element's index stays
// valid as its epoll tag and as its entry in the ready queue.
struct Conn {
    int fd = -1;
    int state = kNew;
    unsigned index = 0;
    std::string topic;
    FrameReader reader;
    std::deque<Segment> out;
    std::vector<Pending> inflight;
    uint16_t nextMid = 0;
    uint32_t seq = 0;
    long published = 0;
    // Time of the last publish or ping, or of the CONNACK before either; Pings measures silence
    // from here.
    uint64_t lastSendUs = 0;
    uint64_t startUs = 0;
    // True while the connection's index sits in m_ready, which keeps it from being entered twice.
    bool queued = false;
    // Mirrors whether epoll currently watches for EPOLLOUT, to save needless epoll_ctl calls.
    bool wantOut = false;
    bool done = false;  // closed, or every publish of its count acknowledged
};

// Settings and payload for all workers. RunLoad fills it before the threads start and the workers
// only read it, so it needs no lock.
struct Shared {
    const Options* o = nullptr;
    sockaddr_storage addr{};
    socklen_t alen = 0;
    DeviceKey key;
    Bytes plain;      // payload as the device would send it unencrypted
    Bytes encrypted;  // the same, encrypted once, when payloads need not differ
    uint64_t plainHash = 0;
    size_t markerPos = std::string::npos;
    // Zero means no rate limit here, and likewise no cap in capPerThread.
    double ratePerThread = 0;
    long capPerThread = 0;
};

// Each worker counts into its own copy without locks, and RunLoad adds them up after joining the
// threads. The checksum is a wrapping sum, so the order in which acknowledgements arrive does not
// matter.
struct Totals {
    long published = 0, acked = 0, answers = 0, closedByPeer = 0, lost = 0, errors = 0;
    uint64_t checksum = 0, bytesSent = 0, firstPublishUs = 0, lastAckUs = 0;
    LatencyHistogram latency;
};

// One epoll thread and the connections it owns. While it runs, other threads may call just
// Inflight and AllDone, which read atomics; Result must wait until the thread has been joined.
class Worker {
public:
    // first makes the indexes unique across workers, since client IDs and topics are built from
    // them.
    Worker(Shared& s, unsigned first, unsigned count) : m_s(s), m_conns(count)
    {
        for (unsigned i = 0; i < count; ++i) {
            Conn& c = m_conns[i];
            c.index = first + i;
            c.topic = TopicFor(first + i);
        }
    }

    // Each turn starts connections, waits for events, handles them and then publishes, so
    // acknowledgements read in a turn free slots for the publishes of the same turn.
    void Run()
    {
        m_ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<epoll_event> evs(1024);
        uint64_t lastTick = NowMicros();
        uint64_t lastPing = lastTick;
        while (true) {
            int phase = g_phase.load();
            if (phase == kClosing) break;
            StartConnects(phase);
            // Under a rate limit the loop wakes every millisecond to spend fresh tokens; otherwise
            // 10 ms bounds how late a phase change is noticed.
            int timeoutMs = (phase == kPublishing && m_s.ratePerThread > 0) ? 1 : 10;
            int n = ::epoll_wait(m_ep, evs.data(), static_cast<int>(evs.size()), timeoutMs);
            uint64_t now = NowMicros();
            for (int i = 0; i < n; ++i) Handle(m_conns[evs[i].data.u32], evs[i].events, now);
            if (phase == kPublishing) Publish(now, lastTick);
            // Updated in every phase, so the first publishing turn is not credited with tokens for
            // the time spent connecting.
            lastTick = now;
            if (now - lastPing > 1000000) {
                Pings(now);
                lastPing = now;
            }
            if (phase == kConnecting || phase == kPublishing) TimeOutConnects(now);
        }
        // What is still unacknowledged at the end counts as lost. CloseConn empties the in-flight
        // list, so connections closed earlier are not counted twice.
        for (Conn& c : m_conns) {
            m_t.lost += static_cast<long>(c.inflight.size());
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
        }
        ::close(m_ep);
    }

    long Inflight() const { return m_inflight; }
    bool AllDone() const { return m_done >= m_conns.size(); }
    const Totals& Result() const { return m_t; }

private:
    // Puts the device ID in place of each {id}: with id "cam", index 7 turns "dev/{id}/up" into
    // "dev/cam7/up". The search resumes behind the inserted ID, so text within the ID is not
    // expanded again.
    std::string TopicFor(unsigned index) const
    {
        std::string t = m_s.o->payloadTopic, id = m_s.o->id + std::to_string(index);
        for (size_t p = t.find("{id}"); p != std::string::npos; p = t.find("{id}", p + id.size())) t.replace(p, 4, id);
        return t;
    }

    // Keeps at most connectWindow handshakes open per worker, counted from the connect call to the
    // CONNACK or failure. It also runs while publishing or idle, so connections left over from the
    // connect phase still get started.
    void StartConnects(int phase)
    {
        if (phase != kConnecting && phase != kPublishing && phase != kIdle) return;
        while (m_pendingConnects < m_s.o->connectWindow && m_nextConnect < m_conns.size()) {
            Conn& c = m_conns[m_nextConnect++];
            // Spreads connections over the sources numbered from 1: with four sources, index 6
            // gets 1 + 6 % 4 = 3. With no more than one source configured it passes 0.
            int source =
                m_s.o->sourceIps > 1 ? 1 + static_cast<int>(c.index % static_cast<unsigned>(m_s.o->sourceIps)) : 0;
            c.startUs = NowMicros();
            c.fd = StartConnect(m_s.addr, m_s.alen, source, m_s.o->nodelay != 0);
            if (c.fd < 0) {
                // The state is still kNew here, so Fail does not take back a pending count that
                // was never added.
                Fail(c);
                continue;
            }
            c.state = kTcpConnecting;
            epoll_event ev{};
            // A non-blocking connect reports its completion, good or bad, as writability.
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(&c - m_conns.data());
            c.wantOut = true;
            ::epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
            ++m_pendingConnects;
        }
    }

    // Fails handshakes older than 60 seconds. The scan walks all connections, so it runs at most
    // once a second and not at all when none is pending.
    void TimeOutConnects(uint64_t now)
    {
        if (m_pendingConnects == 0 || now - m_lastTimeoutScan < 1000000) return;
        m_lastTimeoutScan = now;
        for (Conn& c : m_conns) {
            if ((c.state == kTcpConnecting || c.state == kAwaitConnack) && now - c.startUs > 60000000) Fail(c);
        }
    }

    // A connection that never reached CONNACK 0.
    void Fail(Conn& c)
    {
        // Only these two states hold a slot of the connect window.
        if (c.state == kTcpConnecting || c.state == kAwaitConnack) --m_pendingConnects;
        g_connectFailed.fetch_add(1);
        CloseConn(c);
    }

    // Closes for good, as nothing reconnects. Unacknowledged publishes become lost, and the
    // connection counts as done so that RunLoad does not wait for it. A second call changes
    // nothing. Its index may remain in m_ready, where Publish later discards it through
    // CanPublish.
    void CloseConn(Conn& c)
    {
        if (c.fd >= 0) {
            ::epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
        }
        c.fd = -1;
        m_t.lost += static_cast<long>(c.inflight.size());
        m_inflight -= static_cast<long>(c.inflight.size());
        c.inflight.clear();
        c.out.clear();
        c.state = kClosed;
        MarkDone(c);
    }

    // EPOLLOUT is watched only while output waits; with level-triggered epoll a writable socket
    // would otherwise wake the loop on every turn.
    void SetWantOut(Conn& c, bool want)
    {
        if (c.wantOut == want || c.fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        ev.data.u32 = static_cast<uint32_t>(&c - m_conns.data());
        ::epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantOut = want;
    }

    // Sends as much queued output as the socket takes and leaves the rest to the next EPOLLOUT. It
    // returns false on a hard error without closing anything, so the caller must call Fail or
    // Dropped.
    bool Flush(Conn& c)
    {
        while (!c.out.empty()) {
            iovec iov[16];
            int k = 0;
            for (auto it = c.out.begin(); it != c.out.end() && k < 16; ++it, ++k) {
                iov[k].iov_base = const_cast<uint8_t*>(it->Data() + it->off);
                iov[k].iov_len = it->len - it->off;
            }
            msghdr mh{};
            mh.msg_iov = iov;
            mh.msg_iovlen = static_cast<size_t>(k);
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the process.
            ssize_t w = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                return false;
            }
            m_t.bytesSent += static_cast<uint64_t>(w);
            size_t left = static_cast<size_t>(w);
            // Spreads the written count over the segments: after 120 bytes of a 20-byte head and a
            // 300-byte payload, the head is popped and the payload's off is 100.
            while (left > 0 && !c.out.empty()) {
                Segment& s = c.out.front();
                size_t take = std::min(left, s.len - s.off);
                s.off += take;
                left -= take;
                if (s.off == s.len) c.out.pop_front();
            }
        }
        SetWantOut(c, !c.out.empty());
        return true;
    }

    void Queue(Conn& c, Bytes bytes)
    {
        Segment s;
        // The size must be read before the move empties the vector.
        s.len = bytes.size();
        s.own = std::move(bytes);
        c.out.push_back(std::move(s));
    }

    // Queues without copying. The bytes must stay unchanged until sent; the shared encrypted
    // payload lives in RunLoad until the workers have been joined.
    void QueueShared(Conn& c, const Bytes& bytes)
    {
        Segment s;
        s.ptr = bytes.data();
        s.len = bytes.size();
        c.out.push_back(std::move(s));
    }

    // A connection may publish while it is ready, has a free in-flight slot and has not used up
    // its count; a count of 0 sets no limit.
    bool CanPublish(const Conn& c) const
    {
        if (c.state != kReady || static_cast<int>(c.inflight.size()) >= m_s.o->inflight) return false;
        return m_s.o->countPerConnection == 0 || c.published < m_s.o->countPerConnection;
    }

    // Enters a connection in the ready queue, once however many slots it has free. Call it after
    // anything that may make publishing possible, such as a CONNACK, a PUBACK or a publish that
    // leaves room, or the connection will stall.
    void MarkReady(Conn& c)
    {
        if (!c.queued && CanPublish(c)) {
            c.queued = true;
            m_ready.push_back(static_cast<unsigned>(&c - m_conns.data()));
        }
    }

    void Handle(Conn& c, uint32_t events, uint64_t now)
    {
        if (c.fd < 0) return;
        if (c.state == kTcpConnecting) {
            if (events & (EPOLLERR | EPOLLHUP)) {
                Fail(c);
                return;
            }
            if (events & EPOLLOUT) {
                // Writability alone does not tell success from failure, so the result of the
                // connect is read from SO_ERROR.
                int err = 0;
                socklen_t l = sizeof(err);
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &l);
                if (err != 0) {
                    Fail(c);
                    return;
                }
                ConnectOptions co;
                co.clientId = m_s.o->id + std::to_string(c.index);
                // The broker needs a user name, so the client ID stands in when none is
                // configured.
                co.userName = m_s.o->user.empty() ? co.clientId : m_s.o->user;
                co.password = m_s.o->password;
                co.keepAlive = static_cast<uint16_t>(m_s.o->keepAlive);
                Queue(c, BuildConnect(co));
                c.state = kAwaitConnack;
                if (!Flush(c)) {
                    Fail(c);
                    return;
                }
            }
        }
        if (events & EPOLLOUT && c.state != kTcpConnecting) {
            if (!Flush(c)) {
                Dropped(c);
                return;
            }
        }
        // Hang-up and error events are read as well, so that data received before the close is
        // still taken and recv reports the end.
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            uint8_t buf[16384];
            for (;;) {
                ssize_t r = ::recv(c.fd, buf, sizeof(buf), 0);
                if (r > 0) {
                    if (!c.reader.Feed(buf, static_cast<size_t>(r))) {
                        ++m_t.errors;
                        Dropped(c);
                        return;
                    }
                    // A short read most likely emptied the socket. If more has arrived,
                    // level-triggered epoll reports it again, so stopping here loses nothing.
                    if (static_cast<size_t>(r) < sizeof(buf)) break;
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (r < 0 && errno == EINTR) continue;
                // Counts the acknowledgements that came in before the close. If a frame already
                // closed the connection, the Dropped call that follows has no further effect.
                ProcessFrames(c, now);
                Dropped(c);
                return;
            }
            ProcessFrames(c, now);
        }
    }

    // Sorts the end of a connection: before its CONNACK it is a failed connect, afterwards a ready
    // connection that was lost.
    void Dropped(Conn& c)
    {
        if (c.state == kTcpConnecting || c.state == kAwaitConnack) {
            Fail(c);
            return;
        }
        if (c.state == kReady && g_phase.load() != kClosing) ++m_t.closedByPeer;
        CloseConn(c);
    }

    void ProcessFrames(Conn& c, uint64_t now)
    {
        Frame f;
        // A refused CONNACK closes the connection inside the loop, so fd is tested before each
        // frame.
        while (c.fd >= 0 && c.reader.Next(f)) {
            if (f.header == kConnAck && c.state == kAwaitConnack) {
                --m_pendingConnects;
                // The second body byte is the return code, and 0 means accepted.
                if (f.body.size() == 2 && f.body[1] == 0) {
                    c.state = kReady;
                    c.lastSendUs = now;
                    // fetch_add gives each thread a different count, so exactly one of them meets
                    // the mark and stores the time.
                    if (g_connected.fetch_add(1) + 1 == g_mark70.load()) g_mark70Us = now;
                    uint64_t prev = g_lastConnackUs.load();
                    // Raises the shared time to the latest CONNACK of all workers; a failed
                    // exchange reloads prev and tries again.
                    while (now > prev && !g_lastConnackUs.compare_exchange_weak(prev, now)) {}
                    MarkReady(c);
                } else {
                    // Fail is not used here because the pending count was already lowered above.
                    g_connectFailed.fetch_add(1);
                    CloseConn(c);
                }
            } else if (f.header == kPubAck) {
                uint16_t mid = MessageId(f);
                // The list is no longer than the in-flight limit, so a linear search will do. An
                // identifier that matches nothing is ignored.
                for (size_t i = 0; i < c.inflight.size(); ++i) {
                    if (c.inflight[i].mid != mid) continue;
                    // Both times are loop timestamps taken after epoll_wait, so the latency
                    // includes the time a publish spent queued for the socket.
                    m_t.latency.Add(now - c.inflight[i].sentUs);
                    m_t.checksum += c.inflight[i].hash;
                    ++m_t.acked;
                    m_t.lastAckUs = now;
                    c.inflight.erase(c.inflight.begin() + static_cast<long>(i));
                    --m_inflight;
                    break;
                }
                MaybeFinished(c);
                MarkReady(c);
            } else if (f.header == kNakedAnswer) {
                ++m_t.answers;
            }
        }
    }

    // Both the last acknowledgement and a later close can end up here, so the flag makes each
    // connection count once.
    void MarkDone(Conn& c)
    {
        if (!c.done) {
            c.done = true;
            m_done.fetch_add(1);
        }
    }

    // With no count set a connection does not finish this way; it is done only when closed.
    void MaybeFinished(Conn& c)
    {
        if (m_s.o->countPerConnection > 0 && c.published >= m_s.o->countPerConnection && c.inflight.empty())
            MarkDone(c);
    }

    // Builds and queues one QoS 1 publish and records it as in flight; sending is left to the
    // caller's Flush. It returns false when encryption fails, before anything is queued.
    bool PublishOne(Conn& c, uint64_t now)
    {
        Pending p{};
        c.nextMid = static_cast<uint16_t>(c.nextMid + 1 == 0 ? 1 : c.nextMid + 1);
        p.mid = c.nextMid;
        if (m_s.markerPos != std::string::npos) {
            Bytes plain = m_s.plain;
            char hex[17];
            // Connection 3 with sequence 5 gives "0000000300000005". The copy starts 7 bytes in,
            // behind "SIMSEQ-", and leaves out the terminating NUL, so the payload keeps its
            // length.
            std::snprintf(hex, sizeof(hex), "%08x%08x", c.index, c.seq);
            std::memcpy(plain.data() + m_s.markerPos + 7, hex, 16);
            Bytes enc;
            if (!m_cipher.Encrypt(m_s.key, plain.data(), plain.size(), enc)) return false;
            // Hashes the plaintext, so a receiver can compare sums after decrypting.
            p.hash = Fnv1a64(plain.data(), plain.size());
            Queue(c, BuildPublishHead(c.topic, p.mid, 1, enc.size()));
            Queue(c, std::move(enc));
        } else {
            p.hash = m_s.plainHash;
            Queue(c, BuildPublishHead(c.topic, p.mid, 1, m_s.encrypted.size()));
            // Sent right behind the head queued above; together the two segments form one PUBLISH,
            // so nothing may be queued between them.
            QueueShared(c, m_s.encrypted);
        }
        ++c.seq;
        p.sentUs = now;
        c.inflight.push_back(p);
        ++c.published;
        ++m_t.published;
        ++m_inflight;
        c.lastSendUs = now;
        // Zero marks a worker that has not published yet.
        if (m_t.firstPublishUs == 0) m_t.firstPublishUs = now;
        return true;
    }

    // Hands out publishes in turn, held back by a token bucket when a rate is set. At 2000 per
    // second and thread, a 1 ms turn adds 2 tokens, and the bucket holds at most 2000 * 0.05 + 1 =
    // 101.
    void Publish(uint64_t now, uint64_t lastTick)
    {
        bool limited = m_s.ratePerThread > 0;
        if (limited) {
            m_tokens += static_cast<double>(now - lastTick) * m_s.ratePerThread / 1e6;
            if (m_tokens > m_s.ratePerThread * 0.05 + 1)
                m_tokens = m_s.ratePerThread * 0.05 + 1;  // no bursts after stalls
        }
        // Fixes the number of turns up front. Connections re-entered by MarkReady go to the back,
        // so each waiting one gets at most one publish per pass before the loop reads
        // acknowledgements again.
        size_t budget = m_ready.size();
        while (budget-- > 0 && !m_ready.empty()) {
            if (limited && m_tokens < 1) break;
            // Stopping leaves the remaining connections queued for a later pass.
            if (m_s.capPerThread > 0 && m_inflight >= m_s.capPerThread) break;
            unsigned idx = m_ready.front();
            m_ready.pop_front();
            Conn& c = m_conns[idx];
            c.queued = false;
            // The connection may have been closed since it was queued.
            if (!CanPublish(c)) continue;
            if (!PublishOne(c, now)) {
                ++m_t.errors;
                continue;
            }
            if (limited) m_tokens -= 1;
            if (!Flush(c)) {
                Dropped(c);
                continue;
            }
            MarkReady(c);
        }
    }

    // Pings ready connections that have sent nothing for the ping interval. Draining is included,
    // since connections may fall silent while the last acknowledgements are awaited.
    void Pings(uint64_t now)
    {
        int phase = g_phase.load();
        if (phase != kIdle && phase != kPublishing && phase != kDraining) return;
        uint64_t every = static_cast<uint64_t>(m_s.o->ping * 1e6);
        for (Conn& c : m_conns) {
            if (c.state != kReady || now - c.lastSendUs < every) continue;
            Queue(c, BuildPingReq());
            // A ping counts as traffic, so the next one is due a full interval later.
            c.lastSendUs = now;
            if (!Flush(c)) Dropped(c);
        }
    }

    Shared& m_s;
    std::vector<Conn> m_conns;
    int m_ep = -1;
    int m_pendingConnects = 0;
    size_t m_nextConnect = 0;
    uint64_t m_lastTimeoutScan = 0;
    std::deque<unsigned> m_ready;
    // Atomic, like m_done, because RunLoad polls it while the worker is running.
    std::atomic<long> m_inflight{0};
    std::atomic<size_t> m_done{0};
    double m_tokens = 0;
    PayloadCipher m_cipher;
    Totals m_t;
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Prepares the shared payload, starts the workers, steers them through the phases and prints one
// JSON line with the merged totals. Returns 2 when the setup fails, 1 when the run fell short and
// 0 on success.
int RunLoad(const Options& o)
{
    long limit = RaiseFileLimit();
    // Leaves 64 descriptors of headroom for standard streams, epoll instances and other files.
    if (limit > 0 && o.connections + 64 > limit) {
        std::fprintf(stderr, "device_sim: %d connections exceed the open-file limit %ld\n", o.connections, limit);
        return 2;
    }
    Shared s;
    s.o = &o;
    if (!MakeAddress(o.host, o.port, s.addr, s.alen)) {
        std::fprintf(stderr, "device_sim: bad address %s:%d\n", o.host.c_str(), o.port);
        return 2;
    }
    // Every device of a load run shares one key: given, or that of the first device.
    if (!ResolveKey(o, o.id + "0", s.key)) return 2;
    // A negative value selects load mode, and 0 idles until the run is stopped.
    bool idle = o.idle >= 0;
    if (!idle) {
        if (o.payloadFile.empty() || !ReadFile(o.payloadFile, s.plain) || s.plain.empty()) {
            std::fprintf(stderr, "device_sim: load mode needs --payload FILE (not empty)\n");
            return 2;
        }
        if (o.unique) {
            std::string text(s.plain.begin(), s.plain.end());
            s.markerPos = text.find(kSeqMarker);
            if (s.markerPos == std::string::npos) {
                std::fprintf(stderr, "device_sim: --unique needs the marker %s in the payload\n", kSeqMarker.c_str());
                return 2;
            }
        } else {
            PayloadCipher c;
            if (!c.Encrypt(s.key, s.plain.data(), s.plain.size(), s.encrypted)) {
                std::fprintf(stderr, "device_sim: encryption failed\n");
                return 2;
            }
            s.plainHash = Fnv1a64(s.plain.data(), s.plain.size());
        }
    }
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    unsigned threads = o.threads > 0 ? static_cast<unsigned>(o.threads) : std::min(4u, hw);
    // Gives every thread at least one connection where there are any, and keeps the divisor below
    // above zero.
    threads = std::max(1u, std::min(threads, static_cast<unsigned>(std::max(1, o.connections))));
    s.ratePerThread = o.rate > 0 ? o.rate / threads : 0;
    // Rounds up, so the shares may add up to more than the given limit: 10 over 4 threads gives 3
    // each.
    s.capPerThread = o.maxInflight > 0
                         ? std::max(1L, (o.maxInflight + static_cast<long>(threads) - 1) / static_cast<long>(threads))
                         : 0;

    // Held by pointer because a Worker contains atomics and can be neither copied nor moved.
    std::vector<std::unique_ptr<Worker>> workers;
    // The first extra workers take one more each: 10 connections on 4 threads split into 3, 3, 2
    // and 2.
    unsigned per = static_cast<unsigned>(o.connections) / threads,
             extra = static_cast<unsigned>(o.connections) % threads;
    unsigned first = 0;
    for (unsigned t = 0; t < threads; ++t) {
        unsigned n = per + (t < extra ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(s, first, n));
        first += n;
    }
    g_phase = kConnecting;
    // Must be set before the threads start, since they compare against it. Five connections give a
    // mark of ceil(3.5) = 4.
    g_mark70 = std::max(1L, static_cast<long>(std::ceil(o.connections * 0.7)));
    uint64_t t0 = NowMicros();
    std::vector<std::thread> pool;
    for (auto& w : workers) pool.emplace_back([&w] { w->Run(); });

    // Connect phase: every connection answered by CONNACK or failed.
    while (!g_stop && g_connected + g_connectFailed < o.connections && NowMicros() - t0 < 180000000ull) SleepMs(2);
    // Uses the time of the last CONNACK instead of the current time, so waiting for failed
    // connections does not count as connect time.
    uint64_t tConnected = g_lastConnackUs.load();
    double connectS = tConnected > t0 ? static_cast<double>(tConnected - t0) / 1e6 : 0;
    double connect70S = g_mark70Us > t0 ? static_cast<double>(g_mark70Us - t0) / 1e6 : 0;
    long connected = g_connected.load();
    if (!o.readyFile.empty()) {
        // Writing to a temporary name and renaming it keeps a waiting process from reading a
        // half-written file.
        std::ofstream rf(o.readyFile + ".tmp");
        rf << connected << "\n";
        rf.close();
        std::rename((o.readyFile + ".tmp").c_str(), o.readyFile.c_str());
    }
    std::fprintf(stderr, "device_sim: %ld of %d connected in %.3f s\n", connected, o.connections, connectS);

    uint64_t tp = NowMicros();
    if (idle) {
        g_phase = kIdle;
        while (!g_stop && (o.idle == 0 || static_cast<double>(NowMicros() - tp) / 1e6 < o.idle)) SleepMs(20);
    } else {
        g_phase = kPublishing;
        auto allDone = [&] {
            for (auto& w : workers)
                if (!w->AllDone()) return false;
            return true;
        };
        while (!g_stop) {
            double el = static_cast<double>(NowMicros() - tp) / 1e6;
            // Every connection finished its count or was closed by the broker.
            if (allDone()) break;
            // The duration applies only when no count per connection is set.
            if (o.countPerConnection == 0 && el >= o.duration) break;
            SleepMs(2);
        }
        // Workers stop publishing in this phase but still read acknowledgements, for at most the
        // drain time.
        g_phase = kDraining;
        uint64_t td = NowMicros();
        auto inflight = [&] {
            long n = 0;
            for (auto& w : workers) n += w->Inflight();
            return n;
        };
        while (inflight() > 0 && static_cast<double>(NowMicros() - td) / 1e6 < o.drain && !g_stop) SleepMs(2);
    }
    uint64_t tEnd = NowMicros();
    g_phase = kClosing;
    // After the join the results can be read without locks.
    for (auto& t : pool) t.join();

    Totals all;
    uint64_t firstPub = 0;
    for (auto& w : workers) {
        const Totals& r = w->Result();
        all.published += r.published;
        all.acked += r.acked;
        all.answers += r.answers;
        all.closedByPeer += r.closedByPeer;
        all.lost += r.lost;
        all.errors += r.errors;
        all.checksum += r.checksum;
        all.bytesSent += r.bytesSent;
        all.lastAckUs = std::max(all.lastAckUs, r.lastAckUs);
        // A worker that never published reports 0, which must not win as the earliest time.
        if (r.firstPublishUs && (firstPub == 0 || r.firstPublishUs < firstPub)) firstPub = r.firstPublishUs;
        all.latency.Merge(r.latency);
    }
    // Runs from the first publish to the last acknowledgement, and is 0 when nothing was
    // acknowledged.
    double publishS = all.lastAckUs > firstPub && firstPub ? static_cast<double>(all.lastAckUs - firstPub) / 1e6 : 0;
    std::printf(
        "{\"mode\":\"%s\",\"connections\":%d,\"threads\":%u,\"connected\":%ld,\"connect_failed\":%ld,"
        "\"connect_s\":%.6f,\"connect_rate\":%.1f,\"connect_rate_70\":%.1f,\"payload_bytes\":%zu,\"published\":%ld,"
        "\"acked\":%ld,"
        "\"answers\":%ld,\"closed_by_peer\":%ld,\"unacked\":%ld,\"errors\":%ld,\"publish_s\":%.6f,"
        "\"ack_rate\":%.1f,\"p50_us\":%llu,\"p90_us\":%llu,\"p99_us\":%llu,\"max_us\":%llu,"
        "\"bytes_sent\":%llu,\"checksum\":\"%016llx\",\"elapsed_s\":%.3f,\"last_ack_s\":%.6f}\n",
        idle ? "idle" : "load", o.connections, threads, connected, g_connectFailed.load(), connectS,
        connectS > 0 ? static_cast<double>(connected) / connectS : 0.0,
        connect70S > 0 ? static_cast<double>(g_mark70.load()) / connect70S : 0.0, s.plain.size(), all.published,
        all.acked, all.answers, all.closedByPeer, all.lost, all.errors, publishS,
        publishS > 0 ? static_cast<double>(all.acked) / publishS : 0.0,
        static_cast<unsigned long long>(all.latency.Quantile(0.50)),
        static_cast<unsigned long long>(all.latency.Quantile(0.90)),
        static_cast<unsigned long long>(all.latency.Quantile(0.99)), static_cast<unsigned long long>(all.latency.Max()),
        static_cast<unsigned long long>(all.bytesSent), static_cast<unsigned long long>(all.checksum),
        static_cast<double>(tEnd - t0) / 1e6, all.lastAckUs > t0 ? static_cast<double>(all.lastAckUs - t0) / 1e6 : 0.0);
    std::fflush(stdout);
    // Success needs every connection up and no errors, and in load mode also an acknowledgement
    // for each publish.
    bool ok = connected == o.connections && all.errors == 0 && (idle || all.acked == all.published);
    return ok ? 0 : 1;
}

}  // namespace sim

// An MQTT server link (kind 24, as the alarm service makes it) under load from an
// epoll-driven device generator: CONNECT-to-CONNACK rate, PUBLISH-to-PUBACK latency
// (p50 / p99) and publishes per second at QoS 1 for 1 KiB and 64 KiB payloads over
// 1000 devices, resident memory per idle session with 10000 devices (the devices run
// in a child process, so neither side runs short of descriptors), and the time to
// destroy a link that still has 1000 devices connected.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/mqtt/MqttServerSession.h"
#include "link/server/ServerLinkDef.h"
#include "link/server/ServerLinkInterface.h"

// Puts an MQTT server link under load from simulated devices and reports connect rate, publish
// latency, memory per session and shutdown time. Server starts the core once and hands out links
// on new ports, while Devices drives many non-blocking sockets from one epoll loop. Frames are
// built by hand, and payloads are encrypted with the same key that OnMessage gives to a session
// when it asks. A run makes a link, connects devices, measures, then closes sessions and sockets.
// For the memory figure the program starts itself again, so that the devices' memory is not
// counted with the server's.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 1000;
constexpr int kIdleDevices = 10000;
// Devices connect at most this many at a time; 1000 devices make two waves, 10000 make twenty.
constexpr int kWave = 500;
// Used on both sides: Encrypt locks the payload with this pair and OnMessage hands it to the
// server, so the two uses must stay the same.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIV[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Lifts the soft limit on descriptors to the hard limit, which needs no privilege. A failure is
// ignored here and shows later, when a socket cannot be opened.
void RaiseFileLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// ---- frames ------------------------------------------------------------------

void PutU16(Bytes& b, uint32_t v)
{
    // MQTT numbers have the high byte first: 600 becomes 0x02 0x58. Only the low 16 bits are kept.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Puts the fixed header in front of a body: the type byte, then the body length in groups of seven
// bits, lowest first, where the top bit says that another byte follows. A body of 321 bytes gives
// 321 % 128 = 65 with the top bit set, 0xC1, then 0x02.
Bytes Frame(uint8_t byHeader, const Bytes& body)
{
    Bytes f{byHeader};
    uint32_t v = static_cast<uint32_t>(body.size());
    // The test comes last, so an empty body still gets its one length byte of zero.
    do {
        uint8_t d = v % 128;
        v /= 128;
        if (v > 0) d |= 0x80;
        f.push_back(d);
    } while (v > 0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Bytes ConnectFrame(int i)
{
    Bytes body;
    // Each device needs its own client id, because an MQTT server drops the earlier connection
    // when a second one arrives with the same id.
    const std::string proto = "MQTT", id = "bench-" + std::to_string(i), user = "bench";
    PutU16(body, (uint32_t)proto.size());
    body.insert(body.end(), proto.begin(), proto.end());
    // Protocol level 4 is MQTT 3.1.1.
    body.push_back(4);
    // Flags for a user name and a clean session, with no password; the payload must therefore hold
    // the client id and then the user name, in this order.
    body.push_back(0x82);
    // Keep-alive in seconds. The devices send no PINGREQ, so it has to be longer than they stay
    // silent.
    PutU16(body, 600);
    PutU16(body, (uint32_t)id.size());
    body.insert(body.end(), id.begin(), id.end());
    PutU16(body, (uint32_t)user.size());
    body.insert(body.end(), user.begin(), user.end());
    return Frame(0x10, body);
}

// AES-128-CBC with PKCS#7 padding, by the openssl command.
Bytes Encrypt(const Bytes& plain)
{
    // mkdtemp replaces the X characters and creates a new directory, so runs at the same time do
    // not share files.
    char dir[] = "/tmp/bench_mqtt_XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string in = std::string(dir) + "/p", out = std::string(dir) + "/c";
    {
        // The inner scope closes the file, so all bytes are written out before the command reads
        // it.
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(plain.data()), (std::streamsize)plain.size());
    }
    auto hex = [](const uint8_t* p) {
        char s[33];
        // Each call writes two digits and a terminating zero, and the next one overwrites that
        // zero; the last lands in s[32].
        for (int i = 0; i < 16; i++) snprintf(s + 2 * i, 3, "%02x", p[i]);
        return std::string(s);
    };
    const std::string cmd =
        "openssl enc -aes-128-cbc -K " + hex(kKey) + " -iv " + hex(kIV) + " -in " + in + " -out " + out;
    Bytes cipher;
    // On failure cipher stays empty. Padding gives even an empty text 16 bytes, so the caller can
    // take an empty result as an error.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        cipher.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    // Comes after both files are removed, since rmdir only takes an empty directory.
    rmdir(dir);
    return cipher;
}

Bytes PublishFrame(const Bytes& cipher)
{
    Bytes body;
    const std::string topic = "bench/alarm";
    PutU16(body, (uint32_t)topic.size());
    body.insert(body.end(), topic.begin(), topic.end());
    // All devices can use packet id 1: ids count per connection, and a device sends its next frame
    // only after the previous one was acknowledged.
    PutU16(body, 1);
    body.insert(body.end(), cipher.begin(), cipher.end());
    // 0x32 is PUBLISH at QoS 1, neither a duplicate nor retained. A payload of 1024 bytes is 1040
    // encrypted, which makes a body of 1055 with the topic and id.
    return Frame(0x32, body);
}

// ---- the device generator ----------------------------------------------------

struct Conn {
    int fd = -1;
    const Bytes* pOut = nullptr;  // frame being written
    // Bytes of that frame already sent; the next write goes on from here.
    size_t nOff = 0;
    // Received bytes that do not yet form a whole frame.
    Bytes in;
    // Set once the answer of the current round has come, so that a device is counted only once.
    bool bDone = false;
    Clock::time_point tSent;
};

// Drives all sockets from the calling thread. Each descriptor is registered in epoll with its
// index in m_conns, which is how an event finds its device. Frames are not copied: a connection
// points to the frame it sends, so that frame must stay alive until the round is over.
class Devices {
public:
    explicit Devices(uint16_t wPort) : m_wPort(wPort), m_ep(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Devices()
    {
        CloseAll();
        if (m_ep >= 0) close(m_ep);
    }

    // n devices connect and send CONNECT; true once every CONNACK arrived. They come in
    // waves, so the listen backlog never overflows into SYN retries.
    bool ConnectAll(int n)
    {
        // Both vectors get their full size before the first wave. The connections point into
        // m_connect, and growing it later would move the frames away from under them.
        m_conns.resize((size_t)n);
        m_connect.resize((size_t)n);
        for (int iFirst = 0; iFirst < n; iFirst += kWave) {
            if (!ConnectWave(iFirst, std::min(n, iFirst + kWave))) return false;
        }
        return true;
    }

    bool ConnectWave(int iFirst, int iEnd)
    {
        for (int i = iFirst; i < iEnd; i++) {
            Conn& c = m_conns[(size_t)i];
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) return false;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(m_wPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // On a non-blocking socket the connect is normally still in progress at this point,
            // which is no error.
            if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) return false;
            m_connect[(size_t)i] = ConnectFrame(i);
            c.pOut = &m_connect[(size_t)i];
            c.nOff = 0;
            c.bDone = false;
            epoll_event ev{};
            // Readiness to write tells that the connect has finished; Run then calls Flush, which
            // sends the CONNECT frame.
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = (uint32_t)i;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        // 0x20 is CONNACK. Earlier waves stay registered but are already marked done, so only this
        // range is waited for.
        return Run(0x20, nullptr, (size_t)iFirst, (size_t)iEnd);
    }

    // Every device publishes one frame and waits for its PUBACK; latencies in us.
    bool PublishRound(const Bytes& frame, std::vector<double>* pLatency)
    {
        // All devices of a round share one start time, so a latency also holds the wait behind the
        // devices that were served earlier.
        const auto t = Clock::now();
        for (size_t i = 0; i < m_conns.size(); i++) {
            Conn& c = m_conns[i];
            c.pOut = &frame;
            c.nOff = 0;
            c.bDone = false;
            c.tSent = t;
            // Tries to send at once. What the socket buffer does not take, as can happen with 64
            // KiB, is left for Run to send when the socket becomes writable.
            Flush(c, (uint32_t)i);
        }
        // 0x40 is PUBACK.
        return Run(0x40, pLatency, 0, m_conns.size());
    }

    // Closing a descriptor also takes it out of epoll. The list is emptied, so the second call
    // made by the destructor finds nothing to close.
    void CloseAll()
    {
        for (Conn& c : m_conns)
            if (c.fd >= 0) close(c.fd);
        m_conns.clear();
    }
    size_t Size() const { return m_conns.size(); }

private:
    void Flush(Conn& c, uint32_t i)
    {
        while (c.pOut != nullptr && c.nOff < c.pOut->size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = send(c.fd, c.pOut->data() + c.nOff, c.pOut->size() - c.nOff, MSG_NOSIGNAL);
            // Stops on a full buffer and on a real error alike; a broken connection is then
            // noticed in Run by its error event or a failed recv.
            if (n <= 0) break;
            c.nOff += (size_t)n;
        }
        epoll_event ev{};
        // Write events are asked for only while bytes are left. Epoll reports levels here, so an
        // idle writable socket would otherwise wake the loop without end.
        ev.events = (uint32_t)EPOLLIN | (c.pOut != nullptr && c.nOff < c.pOut->size() ? (uint32_t)EPOLLOUT : 0u);
        ev.data.u32 = i;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Runs until every device of [nFirst, nEnd) got one frame of the given type (60 s at most).
    bool Run(uint8_t byWant, std::vector<double>* pLatency, size_t nFirst, size_t nEnd)
    {
        size_t nLeft = nEnd - nFirst;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::vector<epoll_event> evs(1024);
        while (nLeft > 0) {
            if (Clock::now() > deadline) return false;
            // Returns after a second even without events, so the deadline above is checked on a
            // silent connection too.
            const int n = epoll_wait(m_ep, evs.data(), (int)evs.size(), 1000);
            for (int k = 0; k < n; k++) {
                const uint32_t i = evs[(size_t)k].data.u32;
                Conn& c = m_conns[i];
                if (evs[(size_t)k].events & EPOLLOUT) Flush(c, i);
                if (!(evs[(size_t)k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                uint8_t buf[4096];
                // One read per event is enough: if more is waiting, epoll reports the socket
                // again.
                const ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
                // A closed or failed connection ends the whole round, as its answer can no longer
                // arrive.
                if (r == 0 || (r < 0 && errno != EAGAIN)) return false;
                if (r > 0) c.in.insert(c.in.end(), buf, buf + r);
                // Answers are short frames with a one-byte length.
                while (c.in.size() >= 2 && c.in.size() >= (size_t)c.in[1] + 2) {
                    // A CONNACK is 0x20 0x02 and two more bytes: the length byte says 2, so 4
                    // bytes must be there before the frame is taken out.
                    const uint8_t h = c.in[0];
                    c.in.erase(c.in.begin(), c.in.begin() + c.in[1] + 2);
                    // Frames of another type are removed and ignored, and a second answer from the
                    // same device does not lower nLeft again.
                    if (h == byWant && !c.bDone) {
                        c.bDone = true;
                        nLeft--;
                        if (pLatency != nullptr)
                            pLatency->push_back(
                                std::chrono::duration<double, std::micro>(Clock::now() - c.tSent).count());
                    }
                }
            }
        }
        return true;
    }

    uint16_t m_wPort;
    int m_ep;
    std::vector<Conn> m_conns;
    std::vector<Bytes> m_connect;
};

// ---- the server side ---------------------------------------------------------

std::atomic<uint64_t> g_publishes{0};

// The link's callback. When a session asks for its key it is answered through the function pointer
// in the message, with pSessionUser naming the session; published messages are only counted.
int32_t OnMessage(void*, SERVER_LINK_MSG* pMsg)
{
    if (pMsg->byMsgType == MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH && pMsg->fnSessionSetInfo != nullptr) {
        AMS_SESSION_KEY_ANSWER k;
        // Clears the fields not set below, so no stack contents are handed over with the answer.
        std::memset(&k, 0, sizeof(k));
        std::memcpy(k.bySessionKey, kKey, 16);
        std::memcpy(k.byIV, kIV, 16);
        pMsg->fnSessionSetInfo(MQTT_CMD_SETINFO_SESSIONKEY, &k, sizeof(k), pMsg->pSessionUser);
    } else if (pMsg->byMsgType == MQTT_MSG_PUBLISH) {
        g_publishes.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

// Holds the core for the whole program: the first Get starts it, and later benchmarks reuse it.
// Nothing here stops it; main does that after the last benchmark.
class Server {
public:
    static Server& Get()
    {
        static Server s;
        return s;
    }
    bool Ok() const { return m_bOk; }
    // A fresh MQTT link on a new port.
    int32_t NewLink(uint16_t* pPort)
    {
        *pPort = ++m_wPort;
        SERVER_LINK_COND c;
        // Every field not set below is zero.
        std::memset(&c, 0, sizeof(c));
        c.pLocalIP = "127.0.0.1";
        c.wPort = *pPort;
        c.byProType = SERVER_LINK_PRO_MQTT;
        c.dwRecvTimeOut = 600000;  // devices stay idle for the whole run
        c.dwSendMult = 0x400000;
        c.dwRecvMult = 0x400000;
        c.fnDataCallBack = &OnMessage;
        return CoreBase_CreateServerLink(&c);
    }
    // Counts the sessions in the server manager of the whole core and not those of one link, so
    // sessions left from an earlier run are included.
    static DWORD Sessions()
    {
        Kavrin::CMqttServerMgr* p = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMqttServerMgr();
        return p != nullptr ? p->GetMemberNum() : 0;
    }
    static bool WaitSessions(DWORD n)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // Waits for exactly n, not at least n. A leftover session keeps the count off and ends in
        // a timeout after 60 seconds.
        while (Sessions() != n) {
            if (Clock::now() > deadline) return false;
            usleep(1000);
        }
        return true;
    }

private:
    Server()
    {
        // Comes first, because each device connection takes descriptors and a run holds a thousand
        // devices or more.
        RaiseFileLimit();
        // As the alarm service runs it: asynchronous IO on, 20480 sessions.
        uint8_t byAbility[256] = {0};
        const DWORD dwCapacity = 20480;
        // The capacity goes into the first four bytes of the 256-byte block, the rest stays zero.
        // It has to be set before CoreBase_Init.
        std::memcpy(byAbility, &dwCapacity, sizeof(dwCapacity));
        CoreBase_SetSDKInitCfg(1, byAbility);
        // If the core or its asynchronous link manager is missing, m_bOk stays false and each
        // benchmark skips itself.
        if (!CoreBase_Init() || Kavrin::CCoreGlobalCtrlBase::GetAsyncLinkMgr() == nullptr) return;
        // The starting port lies between 20000 and 29999 and depends on the process id, so two
        // runs at the same time seldom meet. NewLink counts up before it uses the port.
        m_wPort = (uint16_t)(20000 + (getpid() % 10000));
        m_bOk = true;
    }
    bool m_bOk = false;
    uint16_t m_wPort = 0;
};

double Percentile(std::vector<double>& v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Takes the sample at the rounded-down position, without interpolation: with 1000 values and p
    // = 0.99 it is 0.99 * 999 = 989.01, so index 989. The sort changes the caller's vector.
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1)))];
}

long RssBytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    // The second number in statm is the resident size in pages, hence the multiplication by the
    // page size. Zero is returned when it cannot be read.
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// ---- benchmarks --------------------------------------------------------------

void BM_ConnectToConnack(benchmark::State& state)
{
    Server& srv = Server::Get();
    if (!srv.Ok()) return state.SkipWithError("core not started");
    uint16_t wPort = 0;
    const int32_t h = srv.NewLink(&wPort);
    if (h < 0) return state.SkipWithError("link not created");
    for (auto _ : state) {
        // Created inside the timed part, so opening the sockets counts as part of connecting.
        Devices devs(wPort);
        if (!devs.ConnectAll(kDevices)) {
            state.SkipWithError("devices not connected");
            break;
        }
        state.PauseTiming();
        // Closing sessions and sockets is kept out of the time; only the way from socket to
        // CONNACK is measured.
        CoreBase_MqttServerCloseAll();
        devs.CloseAll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    CoreBase_DestroyServerLink((DWORD)h);
}
BENCHMARK(BM_ConnectToConnack)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishQos1(benchmark::State& state)
{
    Server& srv = Server::Get();
    if (!srv.Ok()) return state.SkipWithError("core not started");
    // Encrypted once, before any device connects. All devices send this same frame, so no
    // encryption on the client side is in the latency.
    const Bytes cipher = Encrypt(Bytes((size_t)state.range(0), 'a'));
    if (cipher.empty()) return state.SkipWithError("payload not encrypted");
    const Bytes frame = PublishFrame(cipher);
    uint16_t wPort = 0;
    const int32_t h = srv.NewLink(&wPort);
    if (h < 0) return state.SkipWithError("link not created");
    Devices devs(wPort);
    if (!devs.ConnectAll(kDevices)) return state.SkipWithError("devices not connected");
    std::vector<double> latency;
    // Room for 64 rounds, so the vector seldom has to grow while a round is timed.
    latency.reserve(kDevices * 64);
    // The counter runs on through all benchmarks, so the difference at the end is what this run
    // delivered.
    const uint64_t before = g_publishes.load();
    for (auto _ : state) {
        if (!devs.PublishRound(frame, &latency)) {
            state.SkipWithError("publish round failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kDevices);
    // Counts the plain payload size, not the longer encrypted one.
    state.SetBytesProcessed(state.iterations() * kDevices * state.range(0));
    state.counters["p50_us"] = Percentile(latency, 0.50);
    state.counters["p99_us"] = Percentile(latency, 0.99);
    state.counters["delivered"] = (double)(g_publishes.load() - before);
    CoreBase_MqttServerCloseAll();
    devs.CloseAll();
    CoreBase_DestroyServerLink((DWORD)h);
}
BENCHMARK(BM_PublishQos1)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DestroyWithConnectedDevices(benchmark::State& state)
{
    Server& srv = Server::Get();
    if (!srv.Ok()) return state.SkipWithError("core not started");
    double dMaxMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint16_t wPort = 0;
        const int32_t h = srv.NewLink(&wPort);
        auto devs = std::make_unique<Devices>(wPort);
        // A CONNACK seen by the device is not taken as proof that the count is complete; the wait
        // makes sure that the destroy meets all 1000 sessions.
        if (h < 0 || !devs->ConnectAll(kDevices) || !Server::WaitSessions(kDevices)) {
            state.SkipWithError("devices not connected");
            break;
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        CoreBase_DestroyServerLink((DWORD)h);
        // The framework reports a mean, so the slowest destroy is kept separately.
        dMaxMs = std::max(dMaxMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        state.PauseTiming();
        // The sockets stay open until the link is gone, so it is the link and not the devices that
        // ends the connections.
        devs.reset();
        state.ResumeTiming();
    }
    state.counters["devices"] = kDevices;
    state.counters["max_ms"] = dMaxMs;
}
BENCHMARK(BM_DestroyWithConnectedDevices)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The devices live in a child process (this program started again with --mqtt-loadgen).
void BM_IdleSessionMemory(benchmark::State& state)
{
    Server& srv = Server::Get();
    if (!srv.Ok()) return state.SkipWithError("core not started");
    for (auto _ : state) {
        uint16_t wPort = 0;
        const int32_t h = srv.NewLink(&wPort);
        if (h < 0) {
            state.SkipWithError("link not created");
            break;
        }
        // A few sessions first, so the tables and pools that exist once are not counted.
        {
            Devices warm(wPort);
            warm.ConnectAll(16);
            Server::WaitSessions(16);
            CoreBase_MqttServerCloseAll();
        }
        // Taken after the warm-up, so only what the 10000 sessions add is counted.
        const long lBefore = RssBytes();
        int toChild[2], fromChild[2];
        // With O_CLOEXEC the child does not get the original pipe ends. If it held the write end
        // of its own input, it would never see that input end. The copies made by dup2 on 0 and 1
        // stay open.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        char self[4096] = {0};
        // readlink adds no terminating zero; the cleared buffer and the size less one provide it.
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
            state.SkipWithError("readlink");
            break;
        }
        std::string sPort = std::to_string(wPort), sCount = std::to_string(kIdleDevices);
        char* argv[] = {self, const_cast<char*>("--mqtt-loadgen"), sPort.data(), sCount.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        // The parent gives up the child's ends. With this one still open, the read below would
        // wait for ever if the child died before it wrote.
        close(fromChild[1]);
        char line[16] = {0};
        const bool bReady =
            rc == 0 && read(fromChild[0], line, sizeof(line) - 1) > 0 && std::strncmp(line, "ready", 5) == 0;
        // The child's word covers its own side only; the server must also show all sessions before
        // memory is read.
        if (!bReady || !Server::WaitSessions(kIdleDevices)) {
            state.SkipWithError("idle devices not connected");
        } else {
            const long lAfter = RssBytes();
            state.counters["sessions"] = kIdleDevices;
            // Growth divided by the number of sessions: 40960000 bytes more would give 4096 for
            // each.
            state.counters["rss_per_session_bytes"] = (double)(lAfter - lBefore) / kIdleDevices;
        }
        CoreBase_MqttServerCloseAll();
        close(toChild[1]);  // the child ends on end of input
        close(fromChild[0]);
        // Must come after the child's input is closed, as the child exits only then; it also
        // collects the ended process.
        if (pid > 0) waitpid(pid, nullptr, 0);
        CoreBase_DestroyServerLink((DWORD)h);
    }
}
// One round is enough, since the result is a size and not a time.
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child: kIdleDevices devices connect, say "ready", and stay until stdin ends.
int LoadGenMain(uint16_t wPort, int nCount)
{
    RaiseFileLimit();
    Devices devs(wPort);
    if (!devs.ConnectAll(nCount)) return 1;
    // Written straight to the descriptor without buffering, so the parent gets it at once. Nothing
    // else may be printed before it, as the parent compares the first five bytes.
    if (write(1, "ready\n", 6) != 6) return 1;
    char c;
    // Keeps the devices connected until the parent closes the pipe; returning then closes the
    // sockets through the destructor.
    while (read(0, &c, 1) > 0) {}
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The child's call is handled before the benchmark library sees the arguments, which would
    // otherwise be reported as unrecognised.
    if (argc >= 4 && std::strcmp(argv[1], "--mqtt-loadgen") == 0)
        return LoadGenMain((uint16_t)std::atoi(argv[2]), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Server leaves the core running, so the loop that follows calls Fini until its start count is
    // back at zero.
    benchmark::Shutdown();
    while (Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetInitCount() > 0) CoreBase_Fini();
    return 0;
}

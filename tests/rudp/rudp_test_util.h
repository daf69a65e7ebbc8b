// Shared pieces of the reliable-UDP tests: a started core with a log sink, raw
// loopback sockets to play a peer, and a fake clock.
#ifndef RUDP_TEST_UTIL_H
#define RUDP_TEST_UTIL_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdp.h"
#include "rudp/QZUdpCommand.h"
#include "rudp/QZUdpInterface.h"
#include "rudp/QZUdpPacket.h"

namespace rudptest {

using Bytes = std::vector<uint8_t>;

// Bytes from hex text; spaces are skipped.
inline Bytes Hex(const std::string& s)
{
    Bytes out;
    // Spaces are looked for only where a pair begins, so both digits must stand together. For "0A
    // 1B" the index goes 0, 2, 3, 5 and yields 10 and 27. A single digit left at the end is
    // ignored.
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        // std::stoi throws on text that is not hex, which ends the test with an error.
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

inline uint32_t Crc(const uint8_t* p, size_t n) { return (uint32_t)crc32(0, p, (uInt)n); }

// A message: 4-byte index, 4-byte CRC of the rest, then seeded bytes.
inline Bytes MakeMessage(uint32_t index, size_t size, uint64_t seed)
{
    // Room for the index and the CRC is always made, so a smaller size still gives 8 bytes, with
    // the CRC taken over nothing.
    Bytes m(size < 8 ? 8 : size);
    // The same seed and index give the same bytes, so a receiver's copy can be checked by building
    // the message again. Seed 2 with index 5 starts the generator at 2000011.
    std::mt19937_64 rng(seed * 1000003 + index);
    for (size_t i = 8; i < m.size(); i++) m[i] = (uint8_t)rng();
    Kavrin::QZUdpPacket::PutU32(m.data(), index);
    // Comes last because it covers the bytes filled in above.
    Kavrin::QZUdpPacket::PutU32(m.data() + 4, Crc(m.data() + 8, m.size() - 8));
    return m;
}

// Turns a deadlock into a failure with a message instead of a hung test.
class Watchdog {
public:
    explicit Watchdog(int seconds)
    {
        // Started in the body, when all members are built, since the thread uses the mutex, the
        // condition and the flag at once.
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> g(m_mu);
            // The predicate covers false wake-ups and a flag set before the wait began, so false
            // means that the time really ran out.
            if (!m_cv.wait_for(g, std::chrono::seconds(seconds), [this] { return m_done; })) {
                fprintf(stderr, "watchdog: the test hangs (deadlock?)\n");
                // Blocked threads cannot be unwound from here, so the whole process is ended.
                std::abort();
            }
        });
    }
    // Setting the flag under the mutex keeps the wake-up from being lost between the thread's
    // check and its wait. Declare the watchdog first in a test: it is then destroyed last and also
    // times the closes made by other destructors.
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// A static inside an inline function is one object for the whole program, so every source file
// that includes this header moves the same clock.
inline std::atomic<DWORD>& FakeNow()
{
    static std::atomic<DWORD> s_now{1000000};
    return s_now;
}
inline DWORD FakeClock() { return FakeNow().load(); }

// A started core (memory pools as configured) whose log lines reach a sink, tag 6 on.
class RudpCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &dtest::LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(6);
    }
    void TearDown() override
    {
        // Takes away a clock the test may have set, so neither the shutdown nor the next test runs
        // on frozen time.
        Kavrin::QZUdp_SetClock(nullptr);
        // The sink is a member of the fixture and dies with it, so the core must let go of it
        // first.
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    dtest::LogSink m_sink;
};

// A plain UDP socket on 127.0.0.1 playing a peer.
class RawPeer {
public:
    RawPeer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one, and getsockname below reads
        // which.
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    ~RawPeer() { close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    uint16_t Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // The socket is not connected, so one peer can write to several ports. Each call makes one
    // datagram.
    void SendTo(uint16_t port, const Bytes& b)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram within ms, empty when none came.
    Bytes Recv(int ms, uint16_t* pFromPort = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return {};
        // Larger than the biggest UDP payload, so nothing is cut off. The vector is then shrunk to
        // what arrived.
        Bytes b(65536);
        sockaddr_in a{};
        socklen_t n = sizeof(a);
        const ssize_t r = recvfrom(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
        if (r < 0) return {};
        b.resize((size_t)r);
        if (pFromPort != nullptr) *pFromPort = ntohs(a.sin_port);
        return b;
    }
    // The next datagram of a packet type within ms (others skipped).
    Bytes RecvType(uint8_t type, int ms)
    {
        // The time limit applies to each wait, not to the whole search, so other packets can
        // stretch it. The bound of 200 ends the search under steady traffic.
        for (int i = 0; i < 200; i++) {
            Bytes b = Recv(ms);
            if (b.empty()) return b;
            // Only the low six bits of byte 5 hold the type, so 0x83 counts as type 3. Datagrams
            // below 12 bytes are skipped before that byte is read.
            if (b.size() >= 12 && (b[5] & 0x3F) == type) return b;
        }
        return {};
    }
    QZUDP_ADDR Addr() const
    {
        QZUDP_ADDR a{};
        strcpy(a.szIP, "127.0.0.1");
        a.wPort = m_port;
        return a;
    }

private:
    int m_fd;
    uint16_t m_port;
};

// Closes a handle at the end of its scope: declared after the objects its callbacks
// reach, so no callback runs into a destroyed one.
struct Closer {
    int32_t h;
    ~Closer()
    {
        // A failed create leaves a negative handle and nothing to close, so a Closer can be
        // declared before the test checks the handle.
        if (h >= 0) COM_QZUDP_Close(h);
    }
};

inline QZUDP_ADDR Loopback(uint16_t port)
{
    QZUDP_ADDR a{};
    strcpy(a.szIP, "127.0.0.1");
    a.wPort = port;
    return a;
}

inline Bytes Ctrl(uint8_t type, uint8_t version, uint16_t session, uint32_t code)
{
    Bytes b(12);
    Kavrin::QZUdpPacket::WriteCtrl(b.data(), type, version, session, code);
    return b;
}

inline Bytes Data(uint8_t version, uint8_t frag, uint16_t peer, uint32_t seq, uint32_t ack, uint16_t own, uint32_t code,
                  const Bytes& payload)
{
    // Reserves 28 bytes for the head. WriteDataHead returns the length it really used, the payload
    // goes right behind that, and the unused rest is cut off.
    Bytes b(28 + payload.size());
    const DWORD h = Kavrin::QZUdpPacket::WriteDataHead(b.data(), version, frag, peer, seq, ack, own, code);
    memcpy(b.data() + h, payload.data(), payload.size());
    b.resize(h + payload.size());
    return b;
}

// The offset is not checked, so the caller must know that four bytes follow it. U16 needs two in
// the same way.
inline uint32_t U32(const Bytes& b, size_t off) { return Kavrin::QZUdpPacket::GetU32(b.data() + off); }
inline uint16_t U16(const Bytes& b, size_t off) { return Kavrin::QZUdpPacket::GetU16(b.data() + off); }

// Fields not named here stay zero. The tests use mode 0 for a listener and mode 1 for a client.
inline QZUDP_CREATE_COND Cond(DWORD mode, DWORD type = 0)
{
    QZUDP_CREATE_COND c{};
    c.iAf = 2;
    c.enumType = type;
    c.enumMode = mode;
    return c;
}

// A listening owner bound to a free loopback port; records what its callback gets.
struct Received {
    // Guards the four vectors. The counters are atomic because they have to notice callbacks that
    // run at the same time.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, Bytes>> data;  // handle, bytes
    std::vector<int32_t> stops;
    std::vector<Bytes> raw;
    std::vector<DWORD> types;
    std::atomic<int> inCallback{0};
    std::atomic<int> overlap{0};

    static void Cb(void* pUser, QZUDP_RECV_DATA* p)
    {
        auto* self = static_cast<Received*>(pUser);
        // A value other than zero before the increment means that another thread is inside the
        // callback. This is done ahead of the lock, which would otherwise line the two up and hide
        // the overlap.
        if (self->inCallback.fetch_add(1) != 0) self->overlap++;
        {
            std::lock_guard<std::mutex> g(self->mu);
            // Data type 0 goes to raw. Of the rest, message type 2 marks a stop and is kept as a
            // handle alone, and all others go to data and types together, so equal indexes belong
            // to the same message.
            if (p->enumDataType == 0) {
                self->raw.emplace_back(p->pData, p->pData + p->dwDataLen);
            } else if (p->dwMsgType == 2) {
                self->stops.push_back(p->iQZUDPHandle);
            } else {
                self->data.emplace_back(p->iQZUDPHandle, Bytes(p->pData, p->pData + p->dwDataLen));
                self->types.push_back(p->dwMsgType);
            }
        }
        self->cv.notify_all();
        // Comes last, so the whole callback counts as running.
        self->inCallback.fetch_sub(1);
    }
    template <typename Pred>
    bool WaitFor(Pred pred, int ms = 20000)
    {
        std::unique_lock<std::mutex> g(mu);
        // The predicate runs with mu held, so it may read the vectors freely but must not lock mu
        // itself.
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(*this); });
    }
};

inline uint16_t OwnerPort(int32_t handle)
{
    // The guard is held across both the lookup and the use of the pointer. An unknown handle gives
    // port 0.
    Kavrin::CRWGuard g(handle);
    auto* p = Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUdpCommand>(handle);
    return p != nullptr ? (uint16_t)p->GetLocalPort() : 0;
}

inline int32_t MakeListener(Received* pRecv, uint16_t* pPort)
{
    QZUDP_CREATE_COND c = Cond(0);
    const int32_t h = COM_QZUDP_Create(&c);
    if (h < 0) return -1;
    // Port 0 lets the system choose, so tests do not collide. The real port can be read only after
    // the bind.
    QZUDP_ADDR a = Loopback(0);
    if (!COM_QZUDP_Bind(h, &a) || !COM_QZUDP_Listen(h, pRecv, &Received::Cb)) return -1;
    *pPort = OwnerPort(h);
    return h;
}

}  // namespace rudptest

#endif

// Shared pieces of the asynchronous-IO tests: a recorder for receive callbacks, socket
// pairs and a manager with a small worker count that the links use.
#ifndef ASYNCIO_TEST_HELPERS_H
#define ASYNCIO_TEST_HELPERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QMT.h"
#include "dered_test_support.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"

namespace asynctest {

using namespace std::chrono_literals;

// Records every receive callback of one link.
struct Recorder {
    struct Event {
        DWORD dwStatus;
        std::string strData;
        std::thread::id tid;
    };

    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
    std::atomic<int> nInside{0};
    std::atomic<int> nMaxInside{0};
    std::atomic<DWORD> dwResult{1};
    std::string strAll;  // every data byte, in order

    static DWORD Callback(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus)
    {
        auto* self = static_cast<Recorder*>(pUser);
        const int inside = self->nInside.fetch_add(1) + 1;
        int seen = self->nMaxInside.load();
        while (inside > seen && !self->nMaxInside.compare_exchange_weak(seen, inside)) {}
        {
            std::lock_guard<std::mutex> lk(self->m);
            std::string data;
            if (pData != nullptr && dwLen > 0) data.assign(reinterpret_cast<const char*>(pData), dwLen);
            self->strAll += data;
            self->events.push_back({dwStatus, data, std::this_thread::get_id()});
        }
        self->cv.notify_all();
        self->nInside.fetch_sub(1);
        return self->dwResult.load();
    }

    bool WaitEvents(size_t n, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, timeout, [&] { return events.size() >= n; });
    }

    bool WaitBytes(size_t n, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, timeout, [&] { return strAll.size() >= n; });
    }

    // Until a callback reported the end of receiving (a status other than 0).
    bool WaitEnd(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, timeout, [&] {
            for (auto& e : events) {
                if (e.dwStatus != 0) return true;
            }
            return false;
        });
    }

    std::vector<Event> Snapshot()
    {
        std::lock_guard<std::mutex> lk(m);
        return events;
    }
};

// A connected stream pair: first is ours (handed to the link), second the peer.
inline std::pair<int, int> UnixPair()
{
    int sv[2] = {-1, -1};
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    return {sv[0], sv[1]};
}

// A loopback TCP listener on a port the system picks; its port in *pPort.
inline int TcpListener(uint16_t* pPort)
{
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, ::listen(l, 64));
    socklen_t len = sizeof(a);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    *pPort = ntohs(a.sin_port);
    return l;
}

// A connected loopback TCP pair: first is the accepted side (ours), second the client.
inline std::pair<int, int> TcpPair()
{
    uint16_t port = 0;
    const int l = TcpListener(&port);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    return {s, c};
}

inline void WriteAll(int fd, const std::string& data)
{
    if (!dtest::SendAll(fd, data.data(), data.size())) ADD_FAILURE() << "send failed";
}

inline std::string ReadExactly(int fd, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s)
{
    return dtest::WaitFor(pred, static_cast<int>(timeout.count()));
}

// A manager of its own that the links of the test use.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pMgr = std::make_unique<Kavrin::CAsyncManager>(8);
        ASSERT_TRUE(m_pMgr->CheckResource());
        Kavrin::CLinkAsyncIO::SetManagerForTest(m_pMgr.get());
    }
    void TearDown() override
    {
        // Completions the queue still delivers while it is destroyed need the manager.
        m_pMgr.reset();
        Kavrin::CLinkAsyncIO::SetManagerForTest(nullptr);
    }

    std::unique_ptr<Kavrin::CAsyncManager> m_pMgr;
};

}  // namespace asynctest

#endif

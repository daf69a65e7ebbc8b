// Many links: 2000 TCP links at once (descriptors far above 1024) echo through a python3
// peer, and 10000 connect/close cycles under asynchronous IO leave the runtime's
// operation records all free again.
#include <atomic>
#include <vector>

#include "internal/qmt_asyncio_internal.h"
#include "link/stream/LinkTCP.h"
#include "../link_test_helpers.h"
#include "../asyncio_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkScale : public CoreFixture {};

}  // namespace

TEST_F(LinkScale, TwoThousandLinksEcho)
{
    // The limit has to go up before the peer is started, since a child process takes its limits
    // over at that moment. 4500 leaves ample room above the 2000 sockets this process holds.
    ASSERT_GE(RaiseFdLimit(), 4500u);
    StartCore(false);
    PyEcho echo("tcp");  // inherits the raised limit
    ASSERT_NE(0, echo.Port());
    constexpr int kLinks = 2000;
    std::vector<CLinkBase*> links;
    int maxFd = 0;
    for (int i = 0; i < kLinks; ++i) {
        LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", echo.Port());
        cond.dwConnectTimeout = 10000;
        CLinkBase* p = Link_CreateLinkEx(&cond, 1, nullptr);
        ASSERT_NE(nullptr, p) << i;
        links.push_back(p);
        maxFd = std::max(maxFd, (int)Link_GetSockByLink(p));
    }
    // An fd_set of select() covers descriptors 0 to 1023 only. Passing this mark proves that the
    // echo below really runs on sockets beyond that range.
    EXPECT_GT(maxFd, 1024);
    // All messages go out before any answer is read, so 2000 echoes are outstanding at once. The
    // index makes each text unique: "link-7-payload" arriving on another link would fail the
    // comparison.
    for (int i = 0; i < kLinks; ++i) {
        const std::string msg = "link-" + std::to_string(i) + "-payload";
        ASSERT_EQ((int32_t)msg.size(),
                  Link_SendDataByLink(links[i], reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    }
    // Read back in reverse order: every answer waits on its own socket.
    for (int i = kLinks - 1; i >= 0; --i) {
        const std::string msg = "link-" + std::to_string(i) + "-payload";
        ASSERT_EQ(msg, LinkRecvN(links[i], msg.size())) << i;
    }
    for (CLinkBase* p : links) Link_DestroyLink(p);
}

TEST_F(LinkScale, TenThousandAsyncCyclesReturnEveryRecord)
{
    ASSERT_GE(RaiseFdLimit(), 1024u);
    StartCore(true);
    const uint32_t total = qmt_asyncio_premem_record_count();
    // With no preallocated records the comparison of free counts at the end would hold trivially.
    ASSERT_GT(total, 0u);
    // The baseline is taken after the core has started, so records the core already holds do not
    // count as lost.
    const uint32_t before = qmt_asyncio_free_record_count();

    uint16_t port = 0;
    const int l = asynctest::TcpListener(&port);
    ::listen(l, 4096);
    std::atomic<bool> stop{false};
    // Each connection is closed as soon as it is accepted, so the peer's close can arrive while a
    // worker is still sending or destroying its link.
    std::thread acceptor([&] {
        while (!stop.load()) {
            const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            ::close(s);
        }
    });

    constexpr int kThreads = 20, kPerThread = 500;  // 10000 cycles
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            // The recorder is declared outside the loop because the callbacks write to it; it has
            // to outlive every link of this worker.
            asynctest::Recorder rec;
            for (int i = 0; i < kPerThread; ++i) {
                LINK_COND cond = ClientCond(LINK_TYPE_TCP, "127.0.0.1", port);
                CLinkBase* p = Link_CreateLinkEx(&cond, 1, nullptr);
                if (p == nullptr) {
                    failures++;
                    continue;
                }
                // Receiving is resumed only if it was started, and a failure of either step counts
                // once. The cycle still goes on to the destroy, so the link is not leaked.
                if (!p->StartRecv(asynctest::Recorder::Callback, &rec, 4096) || !p->ResumeRecvThread()) failures++;
                const char msg[] = "cycle";
                if (p->SendData(reinterpret_cast<const BYTE*>(msg), sizeof(msg), 0) != (int32_t)sizeof(msg)) failures++;
                // The link is destroyed without waiting for its send or its posted receive to
                // finish, which is the case that could lose a record.
                Link_DestroyLink(p);
            }
        });
    }
    for (auto& w : workers) w.join();
    // The workers are joined first, as they need the acceptor until their last connect. The flag
    // alone cannot end it, because it is read only between blocking accepts.
    stop = true;
    // Wake the acceptor with one last connection.
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    acceptor.join();
    ::close(c);
    ::close(l);

    EXPECT_EQ(0, failures.load());
    // Sends can complete after their link is gone, so this count and the free records are polled
    // instead of being read once.
    EXPECT_TRUE(asynctest::WaitUntil([] { return CLinkBase::GetPendingOwnedSends() == 0; }));
    EXPECT_TRUE(asynctest::WaitUntil([&] { return qmt_asyncio_free_record_count() == before; }))
        << qmt_asyncio_free_record_count() << " of " << before;
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
}

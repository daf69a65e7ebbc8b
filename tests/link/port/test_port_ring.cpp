// The TCP and UDP port rings of the core.
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "PortPool.h"
#include "../port_test_helpers.h"

using namespace Kavrin;
using namespace porttest;

namespace {

class PortRingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The probes bind the core's selected local address.
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
    }
    void TearDown() override { CoreBase_Fini(); }
};

TEST(PortRing, HoldsAtMost599AndKeepsOrder)
{
    CPortRing ring;
    EXPECT_EQ(0u, ring.Count());
    EXPECT_EQ(0u, ring.Front());
    ring.Pop();  // empty: nothing happens
    for (DWORD p = 1; p <= 599; ++p) ASSERT_TRUE(ring.Push(p));
    EXPECT_FALSE(ring.Push(600));
    EXPECT_EQ(599u, ring.Count());
    EXPECT_EQ(1u, ring.Front());
    ring.Pop();
    EXPECT_EQ(2u, ring.Front());
    EXPECT_TRUE(ring.Push(600));  // room again, at the tail
    EXPECT_TRUE(ring.Contains(600));
    EXPECT_FALSE(ring.Contains(1));
    ring.Clear();
    EXPECT_EQ(0u, ring.Count());
    EXPECT_FALSE(ring.Contains(600));
}

TEST(PortRingRange, RangesQueueTheirLowestPortsAndEndAt65535)
{
    struct Case {
        WORD wMin, wMax;
        int32_t iResult;
        DWORD dwCount;
        DWORD dwFront;
    };
    const Case cases[] = {
        {40000, 40999, 0, 599, 40000},  // only the lowest 599 fit
        {65000, 65535, 0, 536, 65000},  // a range up to the last port ends
        {60000, 65535, 0, 599, 60000}, {65535, 65535, 0, 1, 65535},
        {5000, 5000, 0, 1, 5000},      {5001, 5000, -1, 0, 0},  // refused, the ring stays empty
    };
    for (const auto& c : cases) {
        CTcpPortPool pool;
        pool.CreatePortPool(1000, 1010);  // something to empty first
        EXPECT_EQ(c.iResult, pool.CreatePortPool(c.wMin, c.wMax)) << c.wMin << "-" << c.wMax;
        EXPECT_EQ(c.dwCount, pool.Count()) << c.wMin << "-" << c.wMax;
    }
}

TEST(PortRingRange, GivingBackQueuesPortsOfTheRangeOnce)
{
    CUdpPortPool pool;
    ASSERT_EQ(0, pool.CreatePortPool(7000, 7002));
    EXPECT_EQ(3u, pool.Count());
    pool.ReleasePort(6999);  // outside: ignored
    pool.ReleasePort(7003);
    EXPECT_EQ(3u, pool.Count());
    pool.ReleasePort(7001);  // already queued: a second copy would go to two links
    EXPECT_EQ(3u, pool.Count());
    pool.Cleanup();
    EXPECT_EQ(0u, pool.Count());
    pool.ReleasePort(7001);
    pool.ReleasePort(7001);
    EXPECT_EQ(1u, pool.Count());
    // A refused range also forgets the old one.
    EXPECT_EQ(-1, pool.CreatePortPool(8000, 7000));
    pool.ReleasePort(7002);
    EXPECT_EQ(0u, pool.Count());
}

// Range of three ports with the middle one held by another program.
class HeldPortTest : public PortRingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldPortTest, HeldPortIsSkippedAndMovesToTheTail)
{
    const bool bUdp = GetParam();
    const uint16_t base = FreeRun(3);
    ASSERT_NE(0, base);
    PythonHolder holder(static_cast<uint16_t>(base + 1), bUdp);
    ASSERT_TRUE(holder.Ok());
    CTcpPortPool tcp;
    CUdpPortPool udp;
    CPortRingPool& pool = bUdp ? static_cast<CPortRingPool&>(udp) : tcp;
    ASSERT_EQ(0, pool.CreatePortPool(base, static_cast<WORD>(base + 2)));
    EXPECT_EQ(base, pool.GetPort(QMT_AF_INET));
    EXPECT_EQ(base + 2, pool.GetPort(QMT_AF_INET));
    EXPECT_EQ(0, pool.GetPort(QMT_AF_INET));
    EXPECT_EQ(1u, pool.Count());  // the held port waits at the tail
    // Given back, the ports come round again; the held one is still skipped.
    pool.ReleasePort(base);
    EXPECT_EQ(base, pool.GetPort(QMT_AF_INET));
}

INSTANTIATE_TEST_SUITE_P(TcpAndUdp, HeldPortTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

TEST_F(PortRingTest, ProbeIsClosedSoThePortCanBeBoundNext)
{
    const uint16_t base = FreeRun(1);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.CreatePortPool(base, base));
    const WORD wPort = pool.GetPort(QMT_AF_INET);
    ASSERT_EQ(base, wPort);
    const int s = BindAny(wPort);
    EXPECT_GE(s, 0);
    ::close(s);
    EXPECT_EQ(0u, pool.Count());
}

TEST_F(PortRingTest, IPv6ProbeUsesTheIPv6Family)
{
    const uint16_t base = FreeRun(2);
    const int held = BindAny(base, false, true);  // [::]:base
    ASSERT_GE(held, 0);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.CreatePortPool(base, static_cast<WORD>(base + 1)));
    EXPECT_EQ(base + 1, pool.GetPort(QMT_AF_INET6));
    ::close(held);
}

TEST_F(PortRingTest, ParallelTakersGetDistinctPorts)
{
    const uint16_t base = FreeRun(40);
    ASSERT_NE(0, base);
    CTcpPortPool pool;
    ASSERT_EQ(0, pool.CreatePortPool(base, static_cast<WORD>(base + 39)));
    std::mutex m;
    std::multiset<WORD> got;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                const WORD p = pool.GetPort(QMT_AF_INET);
                std::lock_guard<std::mutex> lk(m);
                got.insert(p);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(40u, got.size());
    EXPECT_EQ(40u, std::set<WORD>(got.begin(), got.end()).size());
    EXPECT_EQ(0u, got.count(0));
}

}  // namespace

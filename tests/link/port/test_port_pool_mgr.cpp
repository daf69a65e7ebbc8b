// Managed port pools and their manager.
#include <vector>

#include "link/port/PortPoolMgr.h"
#include "../port_test_helpers.h"

using namespace Kavrin;
using namespace porttest;

namespace {

TEST(PortPoolMgr, HandsOutTheRangeThenReusesAGivenBackPortOnceTheCursorCameRound)
{
    const uint16_t base = FreeRun(3);
    ASSERT_NE(0, base);
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    EXPECT_TRUE(mgr.Init());  // already initialised
    // The upper bound is exclusive: base + 3 makes a pool of base, base + 1 and base + 2.
    const int32_t h = mgr.CreatePortPool("127.0.0.1", QMT_AF_INET, QMT_SOCK_STREAM, base, static_cast<WORD>(base + 3));
    ASSERT_EQ(0, h);
    EXPECT_EQ(base, mgr.GetPort(h));
    EXPECT_EQ(base + 1, mgr.GetPort(h));
    EXPECT_EQ(base + 2, mgr.GetPort(h));
    EXPECT_EQ(0, mgr.GetPort(h));  // the maximum itself is not handed out
    // The range is used up at this point, so the next GetPort has to start over and finds only the
    // port given back. After that the pool is empty again and returns 0.
    mgr.ResusePort(h, static_cast<WORD>(base + 1));
    mgr.ResusePort(h, static_cast<WORD>(base + 3));  // outside: ignored
    EXPECT_EQ(base + 1, mgr.GetPort(h));
    EXPECT_EQ(0, mgr.GetPort(h));
    EXPECT_TRUE(mgr.DestroyPortPool(h));
    EXPECT_EQ(0, mgr.GetPort(h));
}

TEST(PortPoolMgr, PortHeldByAnotherProgramIsSkipped)
{
    const uint16_t base = FreeRun(2);
    // The holder occupies the first port of the range, so GetPort has to move on to the second.
    // The held port is not handed out on the following call either.
    PythonHolder holder(base);
    ASSERT_TRUE(holder.Ok());
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    const int32_t h = mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, base, static_cast<WORD>(base + 2));
    ASSERT_GE(h, 0);
    EXPECT_EQ(base + 1, mgr.GetPort(h));
    EXPECT_EQ(0, mgr.GetPort(h));
}

TEST(PortPoolMgr, UdpPoolProbesWithDatagrams)
{
    const uint16_t base = FreeRun(2);
    // The TCP socket stays open during the test. A pool that probed with stream sockets would fail
    // on base and return base + 1.
    const int heldTcp = BindAny(base, false);
    ASSERT_GE(heldTcp, 0);
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    const int32_t h = mgr.CreatePortPool(nullptr, QMT_AF_INET, QMT_SOCK_DGRAM, base, static_cast<WORD>(base + 2));
    ASSERT_GE(h, 0);
    EXPECT_EQ(base, mgr.GetPort(h));  // a TCP holder does not take the UDP port
    ::close(heldTcp);
}

TEST(PortPoolMgr, EightPoolsAtMostAndHandleChecks)
{
    // Without Init each call reports failure in its own way: -1 for a handle, FALSE, and port 0.
    CPortPoolMgr notInit;
    EXPECT_EQ(-1, notInit.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 100, 200));
    EXPECT_FALSE(notInit.DestroyPortPool(0));
    EXPECT_EQ(0, notInit.GetPort(0));

    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    // Handles are the entry numbers 0 to 7. The ranges are ten apart and five wide, so they do not
    // overlap, and the ninth pool is refused for want of an entry.
    for (int i = 0; i < PORT_POOL_MAX_NUM; ++i) {
        EXPECT_EQ(i, mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, static_cast<WORD>(20000 + i * 10),
                                        static_cast<WORD>(20005 + i * 10)));
    }
    EXPECT_EQ(-1, mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 30000, 30010));  // a ninth
    // 8 and -1 lie just outside the valid handles on either side.
    EXPECT_FALSE(mgr.DestroyPortPool(8));
    EXPECT_FALSE(mgr.DestroyPortPool(-1));
    EXPECT_EQ(0, mgr.GetPort(8));
    mgr.ResusePort(8, 20000);
    EXPECT_TRUE(mgr.DestroyPortPool(3));
    EXPECT_FALSE(mgr.DestroyPortPool(3));  // not found
    EXPECT_EQ(0, mgr.GetPort(3));
    mgr.ResusePort(3, 20030);  // a free entry: nothing
    // Entry 3 is the only free one, so the new pool gets the old handle back.
    EXPECT_EQ(3, mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 30000, 30010));
}

TEST(PortPoolMgr, RefusedParameters)
{
    CPortPoolMgr mgr;
    ASSERT_TRUE(mgr.Init());
    // With an exclusive upper bound 300 to 300 holds no port, so it is refused like the reversed
    // range. An unknown family and an unknown socket type are refused too. The pool created last
    // gets handle 0, so none of the four kept an entry.
    EXPECT_EQ(-1, mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 300, 300));
    EXPECT_EQ(-1, mgr.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 301, 300));
    EXPECT_EQ(-1, mgr.CreatePortPool("", 3, QMT_SOCK_STREAM, 300, 310));
    EXPECT_EQ(-1, mgr.CreatePortPool("", QMT_AF_INET, 3, 300, 310));
    // The refused pools gave their entry back.
    EXPECT_EQ(0, mgr.CreatePortPool("", QMT_AF_INET6, QMT_SOCK_DGRAM, 300, 310));
}

TEST(PortPool, CreatingTwiceIsAnOrderError)
{
    CPortPool pool;
    EXPECT_EQ(0, pool.GetPort());  // not created
    ASSERT_TRUE(pool.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 100, 110));
    // The second call has the same valid parameters, so only the existing pool can be the reason
    // for the refusal.
    EXPECT_FALSE(pool.CreatePortPool("", QMT_AF_INET, QMT_SOCK_STREAM, 100, 110));
}

TEST(PortPool, IPv6PoolBindsTheIPv6Address)
{
    const uint16_t base = FreeRun(2);
    // The port is held on the IPv6 wildcard address, which also blocks ::1, so the pool has to
    // skip base.
    const int held = BindAny(base, false, true);
    ASSERT_GE(held, 0);
    CPortPool pool;
    ASSERT_TRUE(pool.CreatePortPool("::1", QMT_AF_INET6, QMT_SOCK_STREAM, base, static_cast<WORD>(base + 2)));
    EXPECT_EQ(base + 1, pool.GetPort());
    ::close(held);
}

TEST(PortPool, RangeOverlap)
{
    CPortPool pool;
    ASSERT_TRUE(pool.CreatePortPool("10.0.0.1", QMT_AF_INET, QMT_SOCK_STREAM, 1000, 2000));
    struct Case {
        const char* pAddr;
        WORD wMin, wMax;
        BOOL bOverlap;
    };
    // The pool covers 1000 to 1999, so 2000-2100 does not touch it. The upper end of the asked
    // range does count: 500-1000 overlaps, 100-999 does not. A null or empty address matches any
    // address. Empty and reversed ranges never overlap, even inside the pool.
    const Case cases[] = {
        {"10.0.0.1", 1500, 2500, TRUE},  {"10.0.0.1", 500, 1000, TRUE},
        {nullptr, 1999, 2001, TRUE},     {"", 10, 1500, TRUE},
        {"10.0.0.1", 2000, 2100, FALSE}, {"10.0.0.1", 100, 999, FALSE},
        {"10.0.0.2", 1500, 1600, FALSE}, {"10.0.0.1", 1600, 1500, FALSE},
        {"10.0.0.1", 1500, 1500, FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bOverlap, pool.IsRangeOverlap(c.pAddr, QMT_AF_INET, c.wMin, c.wMax))
            << (c.pAddr ? c.pAddr : "NULL") << " " << c.wMin << "-" << c.wMax;
    }
}

}  // namespace

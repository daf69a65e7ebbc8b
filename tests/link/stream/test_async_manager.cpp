// The handle table of the asynchronous-IO manager.
#include <set>
#include <vector>

#include "../asyncio_test_helpers.h"

// The handle lock is taken inside the test macros' branches, which the lock
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace Kavrin;
using asynctest::ManagerFixture;

namespace {

// Objects only stand for links here; the manager never calls into them.
std::vector<CLinkAsyncIO*> Dummies(size_t n)
{
    std::vector<CLinkAsyncIO*> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = reinterpret_cast<CLinkAsyncIO*>(static_cast<uintptr_t>(0x1000 + 16 * i));
    return v;
}

class AsyncManagerTest : public ManagerFixture {};

TEST_F(AsyncManagerTest, StartsWith128AndGrowsBy128For129thHandle)
{
    EXPECT_EQ(ASYNC_HANDLE_TOTAL_NUM, (int)m_pMgr->GetTotalNum());
    EXPECT_EQ(128u, m_pMgr->GetCurrentCap());
    auto objs = Dummies(129);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(i, m_pMgr->CreateHandle(objs[i]));
    EXPECT_EQ(128u, m_pMgr->GetCurrentCap());
    EXPECT_EQ(128, m_pMgr->CreateHandle(objs[128]));
    EXPECT_EQ(256u, m_pMgr->GetCurrentCap());
    EXPECT_EQ(129u, m_pMgr->GetCurrentCount());
    EXPECT_EQ(objs[128], m_pMgr->GetObjectByHandle(128));
}

TEST_F(AsyncManagerTest, ReleasedHandlesAreReusedLowestFirstOnceTheCursorWraps)
{
    auto objs = Dummies(200);
    for (int i = 0; i < 130; ++i) ASSERT_EQ(i, m_pMgr->CreateHandle(objs[i]));  // capacity 256
    m_pMgr->DestroyHandle(5);
    m_pMgr->DestroyHandle(3);
    m_pMgr->DestroyHandle(100);
    // The cursor first runs on to the end of the capacity in use...
    for (int i = 130; i < 256; ++i) ASSERT_EQ(i, m_pMgr->CreateHandle(objs[0]));
    // ...then wraps and hands out the lowest free handles.
    EXPECT_EQ(3, m_pMgr->CreateHandle(objs[1]));
    EXPECT_EQ(5, m_pMgr->CreateHandle(objs[2]));
    EXPECT_EQ(100, m_pMgr->CreateHandle(objs[3]));
    EXPECT_EQ(256u, m_pMgr->GetCurrentCap());
}

TEST_F(AsyncManagerTest, FullTableRefusesAfterTwoPassesAndEveryHandleIsDistinct)
{
    auto objs = Dummies(1);
    std::set<int32_t> handles;
    for (DWORD i = 0; i < ASYNC_HANDLE_TOTAL_NUM; ++i) {
        const int32_t h = m_pMgr->CreateHandle(objs[0]);
        ASSERT_GE(h, 0) << "at " << i;
        handles.insert(h);
    }
    EXPECT_EQ((size_t)ASYNC_HANDLE_TOTAL_NUM, handles.size());
    EXPECT_EQ((int32_t)ASYNC_HANDLE_TOTAL_NUM - 1, *handles.rbegin());
    EXPECT_EQ((DWORD)ASYNC_HANDLE_TOTAL_NUM, m_pMgr->GetCurrentCap());
    EXPECT_EQ(-1, m_pMgr->CreateHandle(objs[0]));
    EXPECT_EQ(-1, m_pMgr->CreateHandle(objs[0]));
    // One handle free again anywhere: found.
    m_pMgr->DestroyHandle(70000);
    EXPECT_EQ(70000, m_pMgr->CreateHandle(objs[0]));
}

TEST_F(AsyncManagerTest, GenerationChangesWhenAHandleIsHandedOutAgain)
{
    auto objs = Dummies(2);
    WORD g1 = 0, g2 = 0;
    ASSERT_EQ(0, m_pMgr->CreateHandle(objs[0], &g1));
    m_pMgr->DestroyHandle(0);
    // Run the cursor round so handle 0 comes back.
    for (int i = 1; i < 128; ++i) ASSERT_EQ(i, m_pMgr->CreateHandle(objs[1]));
    ASSERT_EQ(0, m_pMgr->CreateHandle(objs[1], &g2));
    EXPECT_NE(g1, g2);
    EXPECT_EQ(g2, m_pMgr->GetAsyncInfo(0)->wGeneration);
    EXPECT_EQ(0, m_pMgr->GetAsyncInfo(0)->iHandle);
}

TEST_F(AsyncManagerTest, InvalidHandlesAreRefused)
{
    EXPECT_EQ(-1, m_pMgr->CreateHandle(nullptr));
    EXPECT_EQ(nullptr, m_pMgr->GetObjectByHandle(-1));
    EXPECT_EQ(nullptr, m_pMgr->GetObjectByHandle(ASYNC_HANDLE_TOTAL_NUM));
    EXPECT_EQ(nullptr, m_pMgr->GetAsyncInfo(ASYNC_HANDLE_TOTAL_NUM));
    EXPECT_FALSE(m_pMgr->LockHandle(ASYNC_HANDLE_TOTAL_NUM));
    EXPECT_FALSE(m_pMgr->LockHandle(7));  // its lock was never made
    m_pMgr->DestroyHandle(7);             // free: logged, nothing changes
    m_pMgr->DestroyHandle(-3);
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
    EXPECT_EQ(nullptr, m_pMgr->GetObjectByHandle(7));
}

TEST_F(AsyncManagerTest, DestroyWaitsForTheHandleLockHolder)
{
    auto objs = Dummies(1);
    const int32_t h = m_pMgr->CreateHandle(objs[0]);
    ASSERT_TRUE(m_pMgr->LockHandle(h));  // as a completion in progress does
    std::atomic<bool> destroyed{false};
    std::thread t([&] {
        m_pMgr->DestroyHandle(h);
        destroyed = true;
    });
    // The release cannot pass while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    EXPECT_EQ(objs[0], m_pMgr->GetObjectByHandle(h));
    m_pMgr->UnlockHandle(h);
    t.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(nullptr, m_pMgr->GetObjectByHandle(h));
}

TEST_F(AsyncManagerTest, ParallelCreateAndDestroyNeverShareAHandle)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::atomic<int>> owners(ASYNC_HANDLE_TOTAL_NUM);
    for (auto& o : owners) o = 0;
    std::atomic<int> clashes{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            auto* obj = reinterpret_cast<CLinkAsyncIO*>(static_cast<uintptr_t>(0x10000 + t * 64));
            for (int r = 0; r < kRounds; ++r) {
                const int32_t h = m_pMgr->CreateHandle(obj);
                if (h < 0) continue;
                if (owners[h].fetch_add(1) != 0) clashes++;
                owners[h].fetch_sub(1);
                m_pMgr->DestroyHandle(h);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(0, clashes.load());
    EXPECT_EQ(0u, m_pMgr->GetCurrentCount());
}

TEST(AsyncManagerQueue, QueueExistsAndIsDestroyedWithTheManager)
{
    QMT_HANDLE q = nullptr;
    {
        CAsyncManager mgr(2);
        ASSERT_TRUE(mgr.CheckResource());
        q = mgr.GetAsyncIOQueue();
        ASSERT_NE(nullptr, q);
    }
    // The queue is gone: the runtime no longer knows it.
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    EXPECT_NE(0, QMT_AsyncIO_BindIOHandleToQueueEx(sv[0], q));
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace

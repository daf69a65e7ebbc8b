// Size-class blocks kept per thread (MemBlockCache.h): blocks freed on one thread come
// back to another, the pool's in-use count stays exact (live + kept), a second free is
// refused, and a pool that goes takes the kept blocks with it.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "MemBlockCache.h"
#include "MemoryMgr.h"
#include "pool_core_fixture.h"

using namespace Kavrin;

namespace {

constexpr DWORD kSize = 1200;  // an alarm work item's class
constexpr DWORD kBatch = CMemBlockCache::kBatch;
constexpr DWORD kShared = CMemBlockCache::kSharedBatches * kBatch;

class BlockCache : public pooltest::PoolCoreTest {
protected:
    static std::atomic<uint32_t>* Mark(void* p) { return reinterpret_cast<std::atomic<uint32_t>*>((char*)p + 64); }
    static int32_t Pool() { return CoreBase_GetMemPoolIndex((DWORD)MemPool_SizeClassKind(kSize)); }
    static DWORD InUse() { return Stat(Pool()).second; }

    // Frees the blocks on a thread of its own, which then ends.
    static void FreeOnOtherThread(const std::vector<void*>& blocks)
    {
        std::thread t([&] {
            for (void* p : blocks) CoreBase_DelAlignMemCached(p, kSize);
        });
        t.join();
    }
    static std::vector<void*> NewOnOtherThread(size_t n)
    {
        std::vector<void*> blocks;
        std::thread t([&] {
            for (size_t i = 0; i < n; ++i) blocks.push_back(CoreBase_NewAlignMemCached(kSize));
        });
        t.join();
        return blocks;
    }
};

TEST_F(BlockCache, BlocksFreedOnOneThreadComeBackOnAnother)
{
    ASSERT_GE(Pool(), 0);
    ASSERT_EQ(CMemBlockCache::SharedCount(kSize), 0u) << "a fresh core keeps nothing";
    const DWORD dwBase = InUse();
    const size_t n = 4 * kBatch;
    std::vector<void*> made = NewOnOtherThread(n);
    ASSERT_EQ(made.size(), n);
    for (void* p : made) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), Pool());
        memset(p, 0xA5, kSize);
    }
    EXPECT_EQ(InUse(), dwBase + n);
    FreeOnOtherThread(made);
    // Every block went to the shared store (the ending thread gave its last batch
    // too), still counted in use by the pool.
    ASSERT_EQ(CMemBlockCache::SharedCount(kSize), n);
    const DWORD dwKept = InUse();
    EXPECT_EQ(dwKept, dwBase + n);

    std::vector<void*> again = NewOnOtherThread(n);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(made.begin(), made.end()));
    EXPECT_EQ(InUse(), dwKept) << "taken from the store, not from the pool";
    EXPECT_EQ(CMemBlockCache::SharedCount(kSize), 0u);
    for (void* p : again) EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), Pool()) << "marked the pool's again";
    FreeOnOtherThread(again);
}

TEST_F(BlockCache, AllocatingThreadsTogetherHoldABoundedNumber)
{
    // With a receive thread per connection thousands of threads allocate: each may take
    // a batch, but together they sit on no more than the lent batches.
    constexpr DWORD kRounds = CMemBlockCache::kLentBatches + 8;
    ASSERT_EQ(InUse(), 0u) << "a fresh core";
    std::vector<void*> all;
    for (DWORD i = 0; i < kRounds * kBatch; ++i) all.push_back(CoreBase_NewAlignMemCached(kSize));
    std::mutex mu;
    std::condition_variable cv;
    DWORD taken = 0;
    bool bEnd = false;
    std::vector<std::thread> takers;
    for (DWORD r = 0; r < kRounds; ++r) {
        FreeOnOtherThread(std::vector<void*>(all.begin() + r * kBatch, all.begin() + (r + 1) * kBatch));
        takers.emplace_back([&] {
            void* p = CoreBase_NewAlignMemCached(kSize);
            std::unique_lock<std::mutex> lock(mu);
            taken += p != nullptr;
            cv.notify_all();
            cv.wait(lock, [&] { return bEnd; });
            lock.unlock();
            CoreBase_DelAlignMemCached(p, kSize);
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return taken == r + 1; });
    }
    const DWORD dwHeld = InUse() - CMemBlockCache::SharedCount(kSize) - kRounds;
    EXPECT_LE(dwHeld, CMemBlockCache::kLentBatches * kBatch);
    EXPECT_GT(dwHeld, 0u) << "batches are lent";
    {
        std::lock_guard<std::mutex> lock(mu);
        bEnd = true;
    }
    cv.notify_all();
    for (auto& t : takers) t.join();
    EXPECT_EQ(InUse(), CMemBlockCache::SharedCount(kSize)) << "every ended thread gave its blocks back";
}

TEST_F(BlockCache, StoreIsBoundedAndTheRestGoesBackToThePool)
{
    ASSERT_EQ(CMemBlockCache::SharedCount(kSize), 0u);
    const DWORD dwBase = InUse();
    const size_t n = kShared + 5 * kBatch + 3;
    std::vector<void*> made;
    for (size_t i = 0; i < n; ++i) made.push_back(CoreBase_NewAlignMemCached(kSize));
    FreeOnOtherThread(made);
    EXPECT_EQ(CMemBlockCache::SharedCount(kSize), kShared);
    // Nothing lost, nothing counted twice: in use are the blocks kept and no more.
    EXPECT_EQ(InUse(), dwBase + kShared);
}

TEST_F(BlockCache, SecondFreeIsRefused)
{
    void* p = CoreBase_NewAlignMemCached(kSize);
    ASSERT_NE(p, nullptr);
    CoreBase_DelAlignMemCached(p, kSize);
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), MEMPOOL_INDEX_FREED);
    const DWORD dwInUse = InUse();
    CoreBase_DelAlignMemCached(p, kSize);
    EXPECT_EQ(InUse(), dwInUse);
    // Kept once: handed out once.
    void* a = CoreBase_NewAlignMemCached(kSize);
    void* b = CoreBase_NewAlignMemCached(kSize);
    EXPECT_EQ(a, p);
    EXPECT_NE(b, p);
    CoreBase_DelAlignMemCached(a, kSize);
    CoreBase_DelAlignMemCached(b, kSize);
}

TEST_F(BlockCache, BlocksKeptOverARestartAreForgotten)
{
    // A thread keeps blocks while the core stops and starts again (their pool and its
    // memory go); its next block is one of the new pool, and its old ones are never touched.
    std::mutex mu;
    std::condition_variable cv;
    int step = 0;
    void* pAfter = nullptr;
    int32_t iPoolAfter = -9;
    std::thread keeper([&] {
        std::vector<void*> v;
        for (int i = 0; i < 5; ++i) v.push_back(CoreBase_NewAlignMemCached(kSize));
        for (void* p : v) CoreBase_DelAlignMemCached(p, kSize);
        std::unique_lock<std::mutex> lock(mu);
        step = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 2; });
        pAfter = CoreBase_NewAlignMemCached(kSize);
        if (pAfter != nullptr) memset(pAfter, 0x5A, kSize);
        iPoolAfter = CMemoryMgr::GetBlockIndex(pAfter);
        CoreBase_DelAlignMemCached(pAfter, kSize);
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return step == 1; });
    }
    CoreBase_Fini();
    ASSERT_TRUE(CoreBase_Init());
    {
        std::lock_guard<std::mutex> lock(mu);
        step = 2;
    }
    cv.notify_all();
    keeper.join();
    ASSERT_NE(pAfter, nullptr);
    EXPECT_EQ(iPoolAfter, Pool());
    EXPECT_EQ(InUse(), CMemBlockCache::SharedCount(kSize)) << "nothing forgotten is counted";
}

TEST_F(BlockCache, ManyMakersAndFreers)
{
    // Completion workers make, alarm threads free: every block is handed to one owner at
    // a time, and when all is freed the pool counts exactly the kept blocks.
    constexpr int kPairs = 4;
    constexpr int kPerMaker = 20000;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<void*> queue;
    std::atomic<int> makersLeft{kPairs};
    std::atomic<int> doubleHandouts{0};
    std::vector<std::thread> threads;
    for (int m = 0; m < kPairs; ++m) {
        threads.emplace_back([&, m] {
            for (int i = 0; i < kPerMaker; ++i) {
                void* p = CoreBase_NewAlignMemCached(kSize);
                if (p == nullptr) continue;
                // A block still owned by someone else carries its owner's mark (past the
                // bytes a kept block links through).
                if (Mark(p)->exchange(0xC0DE0000u | (uint32_t)m) >> 16 == 0xC0DE) doubleHandouts++;
                std::lock_guard<std::mutex> lock(mu);
                queue.push_back(p);
                cv.notify_one();
            }
            if (--makersLeft == 0) {
                std::lock_guard<std::mutex> lock(mu);
                cv.notify_all();
            }
        });
        threads.emplace_back([&] {
            for (;;) {
                void* p = nullptr;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return !queue.empty() || makersLeft == 0; });
                    if (queue.empty()) return;
                    p = queue.front();
                    queue.pop_front();
                }
                Mark(p)->store(0);
                CoreBase_DelAlignMemCached(p, kSize);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(doubleHandouts.load(), 0);
    EXPECT_EQ(InUse(), CMemBlockCache::SharedCount(kSize));
}

class BlockCacheNoPool : public BlockCache {
protected:
    bool NoMemPool() override { return true; }
};

TEST_F(BlockCacheNoPool, HeapBlocksAreNotKept)
{
    const DWORD dwShared = CMemBlockCache::SharedCount(kSize);
    std::vector<void*> made;
    for (DWORD i = 0; i < 3 * kBatch; ++i) {
        made.push_back(CoreBase_NewAlignMemCached(kSize));
        ASSERT_EQ(CMemoryMgr::GetBlockIndex(made.back()), MEMPOOL_INDEX_HEAP);
    }
    FreeOnOtherThread(made);
    EXPECT_EQ(CMemBlockCache::SharedCount(kSize), dwShared);
}

}  // namespace

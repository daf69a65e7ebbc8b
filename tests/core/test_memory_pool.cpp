// The memory manager and its fixed-unit pools, on a manager of the test's own.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "MemoryMgr.h"

using namespace Kavrin;

namespace {

// Builds pools with small, chosen settings, takes and returns units, and compares the counts of
// units held and in use after each step. A pool grows by whole blocks, hands units out first fit,
// and keeps idle blocks until a release pass, its last returned unit or its own destruction gives
// them back. Most cases go through CMemoryMgr, which finds the pool of a returned unit from the
// unit itself; one case talks to a CMemPool directly. The last tests check the size-class
// arithmetic, registered kind sizes and heap blocks, which need no manager object.
CORE_MEMPOOL_PARAM Param(DWORD member, DWORD once, DWORD max, LONG interval = 0, DWORD releaseOnEmpty = 0)
{
    // The struct takes releaseOnEmpty before interval, the reverse of the parameters here.
    // Param(32, 2, 64, 0, 1) therefore becomes {32, 2, 64, 1, 0}.
    CORE_MEMPOOL_PARAM p = {member, once, max, releaseOnEmpty, interval};
    return p;
}

class MemoryMgrTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_mgr.Init()); }

    // Units of the pool: (held from the heap, in use).
    std::pair<DWORD, DWORD> Stat(int32_t index)
    {
        DWORD fromSys = 0, inUse = 0;
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // A refused index fails the test and yields {0, 0}.
        EXPECT_TRUE(m_mgr.GetPoolStatistic((DWORD)index, &fromSys, &inUse));
        return {fromSys, inUse};
    }

    // Made anew for each test, so indexes start again at 0.
    CMemoryMgr m_mgr;
};

TEST_F(MemoryMgrTest, PoolIndexesAreHandedOutFromTheFirstFreeEntry)
{
    CORE_MEMPOOL_PARAM p = Param(64, 4, 16);
    EXPECT_EQ(m_mgr.CreateMemoryPool(&p), 0);
    EXPECT_EQ(m_mgr.CreateMemoryPool(&p), 1);
    EXPECT_EQ(m_mgr.CreateMemoryPool(&p), 2);
    // Leaves a hole between the live pools 0 and 2; the next create must fill it rather than take
    // 3.
    EXPECT_TRUE(m_mgr.ReleaseMemoryPool(1));
    EXPECT_EQ(m_mgr.CreateMemoryPool(&p), 1);
    EXPECT_EQ(m_mgr.CreateMemoryPool(nullptr), -1);
}

TEST_F(MemoryMgrTest, TableOf2048PoolsIsFinite)
{
    CORE_MEMPOOL_PARAM p = Param(16, 1, 1);
    // The returned index must equal the loop counter, which proves the table fills without gaps;
    // the create after the loop finds no free entry.
    for (DWORD i = 0; i < MEMPOOL_TOTAL_NUM; ++i) ASSERT_EQ(m_mgr.CreateMemoryPool(&p), (int32_t)i);
    EXPECT_EQ(m_mgr.CreateMemoryPool(&p), -1);
}

TEST_F(MemoryMgrTest, RequestUpToTheMemberSizeFitsOneByteMoreFails)
{
    CORE_MEMPOOL_PARAM p = Param(100, 4, 16);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    ASSERT_GE(index, 0);
    void* fits = m_mgr.NewMemory(100, (DWORD)index);
    ASSERT_NE(fits, nullptr);
    memset(fits, 0xA5, 100);  // the whole member size is usable (ASan checks the bounds)

    // Cleared first, so the code read below can only stem from the refused request.
    CoreBase_SetLastError(0);
    EXPECT_EQ(m_mgr.NewMemory(101, (DWORD)index), nullptr);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_RESOURCE);
    EXPECT_TRUE(m_mgr.DelMemory(fits));
}

TEST_F(MemoryMgrTest, UnknownOrOutOfRangeIndexIsRefused)
{
    // Three different refusals: an index in range with no pool, the first one past the table, and
    // the value a failed create gives once cast to DWORD.
    EXPECT_EQ(m_mgr.NewMemory(8, 5), nullptr) << "no pool was created at index 5";
    EXPECT_EQ(m_mgr.NewMemory(8, MEMPOOL_TOTAL_NUM), nullptr);
    EXPECT_EQ(m_mgr.NewMemory(8, (DWORD)-1), nullptr);
    EXPECT_FALSE(m_mgr.ReleaseMemoryPool(MEMPOOL_TOTAL_NUM));
    EXPECT_FALSE(m_mgr.DelMemory(nullptr));
}

TEST_F(MemoryMgrTest, EveryUnitIsSixteenByteAligned)
{
    std::vector<std::pair<int32_t, void*>> blocks;
    // Most of these are not multiples of 16, so the second and third unit of a block are aligned
    // only if the spacing between units is rounded up.
    for (DWORD member : {1u, 4u, 7u, 12u, 16u, 20u, 33u, 100u, 176u, 1000u, 33792u}) {
        CORE_MEMPOOL_PARAM p = Param(member, 3, 30);
        const int32_t index = m_mgr.CreateMemoryPool(&p);
        ASSERT_GE(index, 0);
        // With 3 units per block, 7 units need three blocks (3 + 3 + 1).
        for (int i = 0; i < 7; ++i) {  // crosses block boundaries
            void* unit = m_mgr.NewMemory(member, (DWORD)index);
            ASSERT_NE(unit, nullptr);
            EXPECT_EQ((uintptr_t)unit % 16, 0u) << "member size " << member;
            blocks.push_back({index, unit});
        }
    }
    // No index is passed: DelMemory works out the pool from the unit, so one loop can return units
    // of eleven pools.
    for (auto& b : blocks) EXPECT_TRUE(m_mgr.DelMemory(b.second));
}

TEST_F(MemoryMgrTest, SecondReturnOfAUnitIsRefusedWithoutTouchingThePool)
{
    CORE_MEMPOOL_PARAM p = Param(32, 4, 16);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    void* a = m_mgr.NewMemory(32, (DWORD)index);
    void* b = m_mgr.NewMemory(32, (DWORD)index);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(a), index);

    EXPECT_TRUE(m_mgr.DelMemory(a));
    // The mark can still be read after the return because the pool keeps the block; it is also how
    // a second return can be told from a first.
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(a), MEMPOOL_INDEX_FREED);
    EXPECT_EQ(Stat(index), std::make_pair(4u, 1u));
    // b is kept out on purpose: had this return been counted, the units in use would fall from 1
    // to 0.
    EXPECT_FALSE(m_mgr.DelMemory(a));
    EXPECT_EQ(Stat(index), std::make_pair(4u, 1u)) << "b is still in use";

    // The freed unit comes back first (first fit).
    void* c = m_mgr.NewMemory(8, (DWORD)index);
    // From here a and c are the same address, so only c is returned below. Returning both would be
    // a double return.
    EXPECT_EQ(c, a);
    EXPECT_TRUE(m_mgr.DelMemory(b));
    EXPECT_TRUE(m_mgr.DelMemory(c));
}

TEST_F(MemoryMgrTest, SmallPoolIsExhaustedAndRecoversWhenUnitsComeBack)
{
    // Growth happens while fewer than the maximum are held, block by block:
    // max 10 with 4 per block ends at 12 units.
    CORE_MEMPOOL_PARAM p = Param(24, 4, 10);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    std::vector<void*> units;
    for (;;) {
        void* u = m_mgr.NewMemory(24, (DWORD)index);
        if (u == nullptr) break;
        units.push_back(u);
        // Ends the test if the pool never runs dry, which would otherwise loop until memory is
        // gone.
        ASSERT_LE(units.size(), 100u);
    }
    // The pool holds 4, then 8, and as 8 is below 10 it adds one more block; at 12 it stops.
    EXPECT_EQ(units.size(), 12u);
    EXPECT_EQ(Stat(index), std::make_pair(12u, 12u));
    EXPECT_EQ(m_mgr.NewMemory(24, (DWORD)index), nullptr) << "no fallback to the heap";

    // This becomes the single free unit in a full pool, so the next request has to get this very
    // address.
    ASSERT_TRUE(m_mgr.DelMemory(units[5]));
    void* again = m_mgr.NewMemory(24, (DWORD)index);
    EXPECT_EQ(again, units[5]);
    units[5] = again;
    for (void* u : units) EXPECT_TRUE(m_mgr.DelMemory(u));
    // The blocks stay with the pool although nothing is in use, since releaseOnEmpty is 0 and no
    // release pass has run.
    EXPECT_EQ(Stat(index), std::make_pair(12u, 0u));
}

TEST_F(MemoryMgrTest, DefaultsGrowEightAtATimeUpToTheDefaultMaximum)
{
    // Zero for both the block size and the maximum selects the defaults.
    CORE_MEMPOOL_PARAM p = Param(16, 0, 0);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    std::vector<void*> units;
    units.reserve(MEMPOOL_DEFAULT_MAX_ALLOC);
    void* first = m_mgr.NewMemory(16, (DWORD)index);
    ASSERT_NE(first, nullptr);
    units.push_back(first);
    // Read after a single unit, so it shows the growth step and not the total.
    EXPECT_EQ(Stat(index).first, 8u);
    for (DWORD i = 1; i < MEMPOOL_DEFAULT_MAX_ALLOC; ++i) {
        void* u = m_mgr.NewMemory(16, (DWORD)index);
        ASSERT_NE(u, nullptr) << i;
        units.push_back(u);
    }
    EXPECT_EQ(m_mgr.NewMemory(16, (DWORD)index), nullptr);
    EXPECT_EQ(Stat(index), std::make_pair(MEMPOOL_DEFAULT_MAX_ALLOC, MEMPOOL_DEFAULT_MAX_ALLOC));
    // The units are all still in use here. Their addresses are dead afterwards, and the test does
    // not touch them again.
    EXPECT_TRUE(m_mgr.ReleaseMemoryPool((DWORD)index)) << "its destructor gives every block back";
}

TEST_F(MemoryMgrTest, IdleReleaseGivesBackOnlyWhollyIdleBlocksAndKeepsAddresses)
{
    CORE_MEMPOOL_PARAM p = Param(40, 4, 64);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    std::vector<void*> units;
    for (int i = 0; i < 12; ++i) units.push_back(m_mgr.NewMemory(40, (DWORD)index));  // three blocks
    // Each unit is filled with its own number, so a unit that was moved or overwritten can be
    // recognised later.
    for (int i = 0; i < 12; ++i) memset(units[i], i, 40);
    // Free all of block 0 and block 2 but one unit of block 2.
    for (int i : {0, 1, 2, 3, 8, 9, 10}) ASSERT_TRUE(m_mgr.DelMemory(units[i]));
    // Block 0 is wholly free and goes. Block 2 stays because unit 11 is in use, and block 1 is
    // fully used: 12 - 4 = 8 held, 12 - 7 = 5 in use.
    m_mgr.ReleaseAllIdleMemoryPool(FALSE);
    EXPECT_EQ(Stat(index), std::make_pair(8u, 5u));

    for (int i : {4, 5, 6, 7, 11}) {
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(units[i]), index);
        EXPECT_EQ(((unsigned char*)units[i])[39], i) << "content kept";
    }
    // A new unit comes from the freed part of the (former) third block first.
    void* u = m_mgr.NewMemory(40, (DWORD)index);
    // Units 8, 9 and 10 are the free ones left. Getting the address of unit 0 to 3 would mean
    // memory already given back.
    EXPECT_TRUE(u == units[8] || u == units[9] || u == units[10]);
    for (int i : {4, 5, 6, 7, 11}) EXPECT_TRUE(m_mgr.DelMemory(units[i]));
    EXPECT_TRUE(m_mgr.DelMemory(u));
    m_mgr.ReleaseAllIdleMemoryPool(FALSE);
    EXPECT_EQ(Stat(index), std::make_pair(0u, 0u));
}

// passesThatRelease lists the passes after which the pool holds nothing.
struct TimerCase {
    LONG interval;
    std::vector<int> passesThatRelease;  // 1-based, within the first 12 passes
};

class MemoryTimerRelease : public MemoryMgrTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(MemoryTimerRelease, IdleBlocksGoBackOnEveryIntervalPlusOnePass)
{
    const TimerCase& tc = GetParam();
    CORE_MEMPOOL_PARAM p = Param(32, 2, 64, tc.interval);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    std::vector<int> released;
    // The block is taken afresh or reused on each pass, so the pool holds 2 units before the
    // release call whether or not the previous pass emptied it.
    for (int pass = 1; pass <= 12; ++pass) {
        void* u = m_mgr.NewMemory(32, (DWORD)index);  // one idle block after the return
        ASSERT_NE(u, nullptr);
        ASSERT_TRUE(m_mgr.DelMemory(u));
        ASSERT_EQ(Stat(index).first, 2u);
        m_mgr.ReleaseAllIdleMemoryPool(TRUE);
        // A pass that keeps the block leaves 2 held, one that releases leaves 0, so the list
        // records the rhythm of the pool's pass counter.
        if (Stat(index).first == 0) released.push_back(pass);
    }
    EXPECT_EQ(released, tc.passesThatRelease);

    // Outside the timer, a release pass always gives idle blocks back.
    void* u = m_mgr.NewMemory(32, (DWORD)index);
    ASSERT_TRUE(m_mgr.DelMemory(u));
    m_mgr.ReleaseAllIdleMemoryPool(FALSE);
    EXPECT_EQ(Stat(index).first, 0u);
}

// The period is the interval plus one: 2 gives passes 3, 6, 9 and 12, while 0 counts as 5 and
// gives 6 and 12. A negative interval keeps idle blocks through all timer passes.
INSTANTIATE_TEST_SUITE_P(Intervals, MemoryTimerRelease,
                         ::testing::Values(TimerCase{0, {6, 12}},  // 0 means 5
                                           TimerCase{2, {3, 6, 9, 12}}, TimerCase{1, {2, 4, 6, 8, 10, 12}},
                                           TimerCase{-1, {}}),
                         [](const ::testing::TestParamInfo<TimerCase>& i) {
                             // Test names may not contain a minus sign, so -1 gets a word.
                             return i.param.interval < 0 ? std::string("Never")
                                                         : "Interval" + std::to_string(i.param.interval);
                         });

TEST_F(MemoryMgrTest, ReleaseOnEmptyGivesEverythingBackWithTheLastUnit)
{
    CORE_MEMPOOL_PARAM p = Param(32, 2, 64, 0, 1);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    void* a = m_mgr.NewMemory(32, (DWORD)index);
    void* b = m_mgr.NewMemory(32, (DWORD)index);
    void* c = m_mgr.NewMemory(32, (DWORD)index);
    EXPECT_EQ(Stat(index), std::make_pair(4u, 3u));
    EXPECT_TRUE(m_mgr.DelMemory(a));
    EXPECT_TRUE(m_mgr.DelMemory(c));
    // The second block is wholly idle once c is back, yet 4 units stay held: the setting looks at
    // the whole pool, not at single blocks.
    EXPECT_EQ(Stat(index), std::make_pair(4u, 1u));
    EXPECT_TRUE(m_mgr.DelMemory(b));
    EXPECT_EQ(Stat(index), std::make_pair(0u, 0u));
}

TEST_F(MemoryMgrTest, AddressInsideAUnitIsNotAccepted)
{
    // A pool of its own, outside the manager, so the refusals below are the pool's own checks of
    // the address.
    CMemPool pool(Param(32, 2, 8));
    ASSERT_TRUE(pool.CheckResource());
    unsigned char* unit = (unsigned char*)pool.NewAlloc();
    ASSERT_NE(unit, nullptr);
    pool.DelAlloc(unit + 8);  // refused: not the start of a unit
    DWORD fromSys = 0, inUse = 0;
    pool.GetStatistic(&fromSys, &inUse);
    EXPECT_EQ(inUse, 1u);
    // An address that lies in none of the pool's blocks.
    int foreign = 0;
    pool.DelAlloc(&foreign);
    pool.GetStatistic(&fromSys, &inUse);
    EXPECT_EQ(inUse, 1u);
    pool.DelAlloc(unit);
    pool.DelAlloc(unit);  // second return straight to the pool: counted once
    pool.GetStatistic(&fromSys, &inUse);
    EXPECT_EQ(inUse, 0u);
}

TEST_F(MemoryMgrTest, ConcurrentUseNeverHandsOutAUnitTwice)
{
    CORE_MEMPOOL_PARAM p = Param(64, 8, 4096, 1);
    const int32_t index = m_mgr.CreateMemoryPool(&p);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Both kinds of pass run back to back while the workers take and return units, so blocks
    // vanish and reappear under load.
    std::thread releaser([&] {
        while (!stop.load()) {
            m_mgr.ReleaseAllIdleMemoryPool(TRUE);
            m_mgr.ReleaseAllIdleMemoryPool(FALSE);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        workers.emplace_back([&, t] {
            std::vector<unsigned char*> mine;
            for (int round = 0; round < 300; ++round) {
                for (int i = 0; i < 8; ++i) {
                    unsigned char* u = (unsigned char*)m_mgr.NewMemory(64, (DWORD)index);
                    // At most 16 * 8 = 128 units are out at once, far below 4096, so a null here
                    // is a real failure. It is not stored, since the check loop dereferences each
                    // entry.
                    if (u == nullptr) {
                        failures++;
                        continue;
                    }
                    // The marks run from 1 to 16, one per thread, so a unit given to two threads
                    // shows a foreign value in the check before its return.
                    memset(u, t + 1, 64);
                    mine.push_back(u);
                }
                for (unsigned char* u : mine) {
                    for (int k = 0; k < 64; ++k)
                        if (u[k] != t + 1) failures++;
                    m_mgr.DelMemory(u);
                }
                // Without this the next round would check and return the same units again.
                mine.clear();
            }
        });
    }
    // The workers finish first so that releases overlap their whole run. stop must be set before
    // the releaser is joined, or that join never ends.
    for (auto& w : workers) w.join();
    stop = true;
    releaser.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Stat(index).second, 0u);
}

TEST(MemPoolSizeClasses, SmallestClassNotBelowTheSize)
{
    struct Case {
        DWORD size;
        int32_t kind;
        DWORD bytes;
    };
    // Pairs on both sides of a class edge: 4096 fits kind 17 exactly, 4097 moves to kind 18 with
    // 8192. Zero and anything above 0x200000 have no class, shown as kind -1 with 0 bytes.
    const Case cases[] = {{1, 10, 32},
                          {32, 10, 32},
                          {33, 11, 64},
                          {64, 11, 64},
                          {65, 12, 128},
                          {4096, 17, 4096},
                          {4097, 18, 8192},
                          {0x100000, 25, 0x100000},
                          {0x100001, 26, 0x200000},
                          {0x200000, 26, 0x200000},
                          {0x200001, -1, 0},
                          {0, -1, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(MemPool_SizeClassKind(c.size), c.kind) << c.size;
        EXPECT_EQ(MemPool_SizeClassBytes(c.kind), c.bytes) << c.size;
    }
    // Units per block shrink as units grow: 64 units of 32 bytes make 2048 bytes, while kinds 24,
    // 25 and 26 each come to 0x200000 bytes per block.
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(10), 64u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(14), 32u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(17), 32u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(18), 16u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(22), 8u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(24), 4u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(25), 2u);
    EXPECT_EQ(MemPool_SizeClassOnceAlloc(26), 1u);
}

TEST(MemPoolKindSize, DefaultKindsCoverTheClassesThatLiveThere)
{
    // Registered sizes raise a kind's member size, never lower it.
    static const CMemPoolKindSize big(ENUM_MEMPOOL_PRIVATE_128, 200);
    // Registered after the 200 and for the same kind, so a plain overwrite would give 50 below.
    static const CMemPoolKindSize small(ENUM_MEMPOOL_PRIVATE_128, 50);
    EXPECT_EQ(MemPool_KindMemberSize(ENUM_MEMPOOL_PRIVATE_128, 128), 200u);
    EXPECT_EQ(MemPool_KindMemberSize(ENUM_MEMPOOL_XML, 176), 176u);
    EXPECT_GE(MemPool_KindMemberSize(ENUM_MEMPOOL_MEMBER_PRIVATE, 0), 1u) << "the member private part";
    // With nothing registered for the kind, the size passed in comes back unchanged.
    EXPECT_EQ(MemPool_KindMemberSize(99, 7), 7u);
}

TEST(HeapBlocks, CarryAHeapHeaderAndAreAligned)
{
    // 15, 16 and 17 surround the alignment step; the last size is larger than the biggest size
    // class.
    for (size_t size : {1u, 15u, 16u, 17u, 1000u, 3u * 1024 * 1024}) {
        void* p = CMemoryMgr::NewHeapBlock(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), MEMPOOL_INDEX_HEAP);
        memset(p, 0x5A, size);
        EXPECT_TRUE(CMemoryMgr::FreeBlock(p));
    }
    void* a = CMemoryMgr::NewArray(24);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    CMemoryMgr::DelArray(a);
    // Null is accepted without effect; the check is that the call returns.
    CMemoryMgr::DelArray(nullptr);
}

}  // namespace

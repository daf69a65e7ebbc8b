// Size-class blocks of CoreBase_NewAlignMem on an initialised core, the default
// pools, and the idle release by the core's own timer thread.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "dered_test_support.h"
#include "pool_core_fixture.h"

using namespace Kavrin;

namespace {

// Takes blocks through the exported CoreBase_ calls and judges them by reported usable size,
// address, cleared bytes and the pool index read back from the block. AlignMemClasses runs one
// ClassCase row at a time, the AlignMem tests cover refusals, default pools and idle release, and
// AlignMemNoPool repeats the basics on a core without a memory manager. Stat comes from the
// fixture and yields units held and units in use, so a test that counts relies on nobody else
// using that pool meanwhile.
class AlignMem : public pooltest::PoolCoreTest {
protected:
    static bool AllZero(const void* p, size_t n)
    {
        const unsigned char* b = (const unsigned char*)p;
        for (size_t i = 0; i < n; ++i)
            if (b[i]) return false;
        return true;
    }
};

// kind is not a pool index: the test turns it into one with CoreBase_GetMemPoolIndex before
// comparing.
struct ClassCase {
    DWORD size;
    DWORD usable;
    int32_t kind;  // -1: a heap block
};

class AlignMemClasses : public AlignMem, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(AlignMemClasses, BlockOfTheClassClearedAndAligned)
{
    const ClassCase& c = GetParam();
    // Dirty a block first, so the clearing is visible when the same unit comes back.
    DWORD usable = 0;
    unsigned char* dirty = (unsigned char*)CoreBase_NewAlignMem(c.size, &usable);
    ASSERT_NE(dirty, nullptr);
    ASSERT_EQ(usable, c.usable);
    // Dirties the usable size, not the requested one: for 33 bytes that is 64, so the check below
    // also covers the 31 bytes past the request.
    memset(dirty, 0xEE, usable);
    CoreBase_DelAlignMem(dirty);

    usable = 0;
    void* p = CoreBase_NewAlignMem(c.size, &usable);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    EXPECT_TRUE(AllZero(p, usable));
    if (c.kind < 0) {
        // The heap may place the second block anywhere, so no address is compared here.
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), MEMPOOL_INDEX_HEAP);
    } else {
        const int32_t index = CoreBase_GetMemPoolIndex((DWORD)c.kind);
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), index);
        EXPECT_EQ(Stat(index).second, 1u);
        EXPECT_EQ(p, dirty) << "first fit gives the same unit back";
    }
    CoreBase_DelAlignMem(p);
    if (c.kind >= 0) {
        EXPECT_EQ(Stat(CoreBase_GetMemPoolIndex((DWORD)c.kind)).second, 0u);
    }
}

// The rows sit on class edges. A class holds 32 << (kind - 10) bytes: 33 no longer fits 32 and
// takes kind 11 with 64, 1000 takes kind 15 with 1024. One byte over 0x200000 leaves the pools,
// and the usable size is then the request itself.
INSTANTIATE_TEST_SUITE_P(Sizes, AlignMemClasses,
                         ::testing::Values(ClassCase{1, 32, 10}, ClassCase{32, 32, 10}, ClassCase{33, 64, 11},
                                           ClassCase{1000, 1024, 15}, ClassCase{0x100000, 0x100000, 25},
                                           ClassCase{0x100001, 0x200000, 26}, ClassCase{0x200000, 0x200000, 26},
                                           ClassCase{0x200001, 0x200001, -1}),
                         [](const ::testing::TestParamInfo<ClassCase>& i) {
                             return "Size" + std::to_string(i.param.size);
                         });

TEST_F(AlignMem, SizeZeroGivesNothingAndNullIsRefused)
{
    DWORD usable = 77;
    EXPECT_EQ(CoreBase_NewAlignMem(0, &usable), nullptr);
    CoreBase_DelAlignMem(nullptr);       // reported, no effect
    void* p = CoreBase_NewAlignMem(10);  // the out-pointer is optional
    ASSERT_NE(p, nullptr);
    CoreBase_DelAlignMem(p);
}

TEST_F(AlignMem, EveryBlockIsAligned)
{
    std::vector<void*> blocks;
    // Sizes 1, 38, 75 up to 4996 give 136 blocks, held together so that the loop sees different
    // units and not one unit reused.
    for (DWORD size = 1; size <= 5000; size += 37) {
        void* p = CoreBase_NewAlignMem(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 16, 0u) << size;
        blocks.push_back(p);
    }
    for (void* p : blocks) CoreBase_DelAlignMem(p);
}

TEST_F(AlignMem, SecondReturnOfAPoolBlockIsRefused)
{
    const int32_t index = CoreBase_GetMemPoolIndex(11);
    // keep pins the count at 1, so a wrongly accepted second return of p would show as 0.
    void* keep = CoreBase_NewAlignMem(40);
    void* p = CoreBase_NewAlignMem(40);
    ASSERT_NE(p, nullptr);
    CoreBase_DelAlignMem(p);
    EXPECT_EQ(Stat(index).second, 1u);
    CoreBase_DelAlignMem(p);
    EXPECT_EQ(Stat(index).second, 1u) << "the block still in use was not returned in its place";
    CoreBase_DelAlignMem(keep);
    EXPECT_EQ(Stat(index).second, 0u);
}

TEST_F(AlignMem, DefaultPoolsExistWithTheirKinds)
{
    EXPECT_NE(CCoreGlobalCtrlBase::GetMemoryMgr(), nullptr);
    for (DWORD kind : {0u, 1u, 2u, 3u}) EXPECT_GE(CoreBase_GetMemPoolIndex(kind), 0) << kind;
    for (DWORD kind = 10; kind <= 26; ++kind) EXPECT_GE(CoreBase_GetMemPoolIndex(kind), 0) << kind;
    EXPECT_EQ(CoreBase_GetMemPoolIndex(5), -1);
    EXPECT_EQ(CoreBase_GetMemPoolIndex(27), -1);
}

TEST_F(AlignMem, CoreTimerGivesIdleBlocksBack)
{
    // Interval 1: released on every second pass of the timer (one pass a second).
    CORE_MEMPOOL_PARAM param = {48, 4, 64, 0, 1};
    const int32_t index = CoreBase_CreateMemoryPool(&param);
    ASSERT_GE(index, 0);
    void* p = CoreBase_NewMemory((DWORD)index, 48);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(CoreBase_DelMemory(p));
    EXPECT_EQ(Stat(index).first, 4u) << "kept for at least one more pass";
    // Polls because the timer pass falls at an unknown moment; the check is repeated below since
    // the result of the wait is not used.
    dtest::WaitFor([&] { return Stat(index).first == 0; }, 30000);
    EXPECT_EQ(Stat(index).first, 0u);
    EXPECT_TRUE(CoreBase_DestroyMemoryPool((DWORD)index));
}

TEST_F(AlignMem, ReleaseAllIdleGivesBackAtOnce)
{
    CORE_MEMPOOL_PARAM param = {48, 4, 64, 0, -1};  // never by timer
    const int32_t index = CoreBase_CreateMemoryPool(&param);
    void* p = CoreBase_NewMemory((DWORD)index, 48);
    ASSERT_TRUE(CoreBase_DelMemory(p));
    EXPECT_EQ(Stat(index).first, 4u);
    // No timer pass can empty this pool, so the drop from 4 to 0 is due to this call.
    EXPECT_TRUE(CoreBase_ReleaseAllIdleMemPool());
    EXPECT_EQ(Stat(index).first, 0u);
}

class AlignMemNoPool : public AlignMem {
    bool NoMemPool() override { return true; }
};

TEST_F(AlignMemNoPool, HeapBlocksOfExactlyTheSize)
{
    EXPECT_EQ(CCoreGlobalCtrlBase::GetMemoryMgr(), nullptr);
    EXPECT_EQ(CoreBase_GetMemPoolIndex(10), -1);
    // 33 stays 33 here instead of growing to 64, and 0x200001 behaves like the small sizes.
    for (DWORD size : {1u, 33u, 4096u, 0x200001u}) {
        DWORD usable = 0;
        void* p = CoreBase_NewAlignMem(size, &usable);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(usable, size);
        EXPECT_EQ((uintptr_t)p % 16, 0u);
        EXPECT_TRUE(AllZero(p, size));
        EXPECT_EQ(CMemoryMgr::GetBlockIndex(p), MEMPOOL_INDEX_HEAP);
        CoreBase_DelAlignMem(p);
    }
    // These settings would do for a pool elsewhere, so -1 comes from the absent manager.
    CORE_MEMPOOL_PARAM param = {48, 4, 64, 0, 0};
    EXPECT_EQ(CoreBase_CreateMemoryPool(&param), -1);
}

// A plain TEST without the fixture, so nothing initialises the core; it needs earlier tests to
// have left the core down.
TEST(AlignMemNoInit, RefusedBeforeInit)
{
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_NewAlignMem(64), nullptr);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_NOINIT);
}

}  // namespace

// A manager's own pool for its members, on an initialised core.
#include <gtest/gtest.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "kavrin/MemberBase.h"
#include "pool_core_fixture.h"

using namespace Kavrin;

namespace {

// The 100-byte name alone makes this object larger than 16 bytes, which
// MemberLargerThanThePoolIsRefused depends on when it asks for a pool with that member size.
class PooledMember : public CMemberBase {
public:
    BOOL Start(uint64_t) override { return TRUE; }
    char m_szName[100] = {};
};

class PooledMgr : public CMemberMgrBase {
public:
    PooledMgr(DWORD n, DWORD memberSize) : CMemberMgrBase(n)
    {
        // The pool has to exist before the first allocation, because NewMemoryObject passes
        // GetPoolIndex() to the member's operator new.
        CORE_MEMPOOL_PARAM p = {memberSize, 16, 0, 0, 0};
        m_bPool = CreateMemoryPool(&p);
    }
    CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) PooledMember(); }
    BOOL m_bPool;
};

class MemberPool : public pooltest::PoolCoreTest {
protected:
    // Only PoolStat's return value matters here; the two counts are there to fill its parameters.
    static bool PoolExists(int32_t index)
    {
        DWORD a = 0, b = 0;
        return PoolStat(index, &a, &b);
    }
};

TEST_F(MemberPool, MembersLiveInTheManagersPoolWhichGoesWithTheManager)
{
    // Declared outside the block so the number can still be looked up after the manager, and its
    // pool with it, is gone.
    int32_t index = -1;
    {
        PooledMgr mgr(64, sizeof(PooledMember));
        ASSERT_TRUE(mgr.m_bPool);
        index = mgr.GetPoolIndex();
        ASSERT_GE(index, 0);
        for (int i = 0; i < 20; ++i) {  // more than one growth step
            const int32_t slot = mgr.AllocIndex2(0, 0);
            ASSERT_EQ(slot, i);
            ASSERT_TRUE(mgr.ReadLockMember(slot));
            CMemberBase* m = mgr.GetMember(slot);
            EXPECT_EQ(CMemoryMgr::GetBlockIndex(m), index);
            EXPECT_EQ((uintptr_t)m % 16, 0u);
            EXPECT_TRUE(mgr.ReadUnlockMember(slot));
        }
        EXPECT_TRUE(PoolExists(index));
    }
    EXPECT_FALSE(PoolExists(index)) << "released with the table";
}

TEST_F(MemberPool, MemberLargerThanThePoolIsRefused)
{
    // The pool is created without trouble; it is the later allocation of a bigger member that
    // fails, and the member count must stay at 0.
    PooledMgr mgr(8, 16);
    ASSERT_GE(mgr.GetPoolIndex(), 0);
    CoreBase_SetLastError(0);
    EXPECT_EQ(mgr.AllocIndex2(0, 0), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_RESOURCE);
    EXPECT_EQ(mgr.GetMemberNum(), 0u);
}

TEST_F(MemberPool, ZeroMemberSizeNeedsNoPool)
{
    PooledMgr mgr(8, 0);
    // A TRUE result does not prove there is a pool: with size 0 the call succeeds and the index
    // stays -1.
    EXPECT_TRUE(mgr.m_bPool);
    EXPECT_EQ(mgr.GetPoolIndex(), -1);
    EXPECT_EQ(mgr.AllocIndex2(0, 0), 0) << "members come from the heap";
}

class MemberPoolOff : public MemberPool {
    bool NoMemPool() override { return true; }
};

TEST_F(MemberPoolOff, NoPoolAndHeapMembers)
{
    PooledMgr mgr(8, sizeof(PooledMember));
    EXPECT_TRUE(mgr.m_bPool);
    EXPECT_EQ(mgr.GetPoolIndex(), -1);
    // Allocation works as before with index -1; only the origin of the block changes, which
    // GetBlockIndex reports as the heap.
    const int32_t slot = mgr.AllocIndex2(0, 0);
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(mgr.GetMember(slot)), MEMPOOL_INDEX_HEAP);
}

}  // namespace

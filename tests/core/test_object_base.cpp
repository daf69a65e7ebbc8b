// Objects and private parts taken from a pool or the heap and returned to where
// they came from.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "kavrin/MemberBase.h"
#include "kavrin/ObjectBase.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "pool_core_fixture.h"

using namespace Kavrin;

namespace {

// Checks where CObjectBase and CObjectBasePrivate objects get their memory and that deletion hands
// it back. The index given to placement new picks the source: -1 takes the heap, a pool's index
// takes a unit of that pool. The tests make a small pool through the fixture, create objects, and
// compare the pool's in-use count, the block's index and the control's private-part count before
// and after. The last fixture runs without a memory manager, where a pool index ends up on the
// heap.
class CoreFixture : public pooltest::PoolCoreTest {
protected:
    // A pool of the test's own in the core's manager.
    int32_t NewPool(DWORD member, DWORD once = 4)
    {
        CORE_MEMPOOL_PARAM p = {member, once, 64, 0, 0};
        return CoreBase_CreateMemoryPool(&p);
    }
    static DWORD InUse(int32_t index) { return Stat(index).second; }
};

struct Thing : public CObjectBase {
    explicit Thing(int v) : value(v) { memset(payload, 0x11, sizeof(payload)); }
    int value;
    // The 16-byte alignment puts this array at an offset divisible by 16, so its address is a
    // multiple of 16 only when the block itself starts on one.
    alignas(16) unsigned char payload[40];
};

struct Thrower : public CObjectBase {
    // The throw happens after operator new has handed out memory, so the language calls the
    // matching placement operator delete with the same index.
    Thrower() { throw std::runtime_error("constructor fails"); }
    int64_t field = 0;
};

struct Priv : public CObjectBasePrivate {
    int64_t a = 1, b = 2;
};

TEST_F(CoreFixture, HeapAndPoolObjectsReturnToWhereTheyCameFrom)
{
    const int32_t pool = NewPool(sizeof(Thing));
    ASSERT_GE(pool, 0);

    Thing* fromHeap = new (-1) Thing(1);
    ASSERT_NE(fromHeap, nullptr);
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(fromHeap), MEMPOOL_INDEX_HEAP);

    Thing* fromPool = new (pool) Thing(2);
    ASSERT_NE(fromPool, nullptr);
    EXPECT_EQ(fromPool->value, 2) << "the constructor ran and kept its fields";
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(fromPool), pool);
    EXPECT_EQ(InUse(pool), 1u);

    // Deleting through the base pointer gives no hint of pool or heap; the block itself must tell,
    // as GetBlockIndex showed above.
    CObjectBase* base = fromPool;
    delete base;  // no index needed
    EXPECT_EQ(InUse(pool), 0u);
    delete fromHeap;
}

TEST_F(CoreFixture, EveryObjectIsSixteenByteAligned)
{
    const int32_t pool = NewPool(sizeof(Thing), 3);
    std::vector<Thing*> things;
    for (int i = 0; i < 10; ++i) {
        // Even i takes the pool and odd i the heap, so five objects come from each; five is more
        // than the 3 passed as once.
        things.push_back(new (i % 2 ? -1 : pool) Thing(i));
        ASSERT_NE(things.back(), nullptr);
        EXPECT_EQ((uintptr_t)things.back() % 16, 0u);
        EXPECT_EQ((uintptr_t)things.back()->payload % 16, 0u);
    }
    for (Thing* t : things) delete t;
}

TEST_F(CoreFixture, PlainNewRefusesAndLogs)
{
    dtest::LogSink cap;
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &cap));
    // C++ skips the constructor on a null result just for allocation functions declared
    // non-throwing; without that, Thing's constructor would write through NULL.
    Thing* t = new Thing(3);
    EXPECT_EQ(t, nullptr) << "the constructor is skipped on NULL";
    Priv* p = new Priv();
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(cap.Wait("Can't get memory user this function.", 20000));
    // cap is a local, so the core must let go of its address before the test returns.
    CoreBase_SetLogCallBack(LOG_LEVEL_INF, nullptr, nullptr);
}

TEST_F(CoreFixture, NullGivenToTheOperatorsFreesNothing)
{
    // Called by name: a delete expression on a null pointer need not reach them.
    dtest::LogSink cap;
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &cap));
    const int32_t pool = NewPool(sizeof(Thing));
    Thing* live = new (pool) Thing(7);
    ASSERT_NE(live, nullptr);
    CCoreGlobalCtrlBase* ctrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    const DWORD privates = ctrl->GetPrivateCount();
    CObjectBase::operator delete(nullptr);
    CObjectBasePrivate::operator delete(nullptr);  // a private part is never NULL: asserts
    EXPECT_EQ(InUse(pool), 1u);
    EXPECT_EQ(ctrl->GetPrivateCount(), privates);
    EXPECT_EQ(live->value, 7);
    EXPECT_TRUE(cap.WaitCount("Utils_Assert!", 1, 20000));
    delete live;
    EXPECT_EQ(InUse(pool), 0u);
    CoreBase_SetLogCallBack(LOG_LEVEL_INF, nullptr, nullptr);
}

TEST_F(CoreFixture, ThrowingConstructorGivesTheUnitBack)
{
    const int32_t pool = NewPool(sizeof(Thrower));
    EXPECT_THROW(new (pool) Thrower(), std::runtime_error);
    EXPECT_EQ(InUse(pool), 0u);
    EXPECT_THROW(new (-1) Thrower(), std::runtime_error);  // heap block freed (LeakSanitizer checks)
}

TEST_F(CoreFixture, ObjectLargerThanThePoolUnitIsNotCreated)
{
    const int32_t pool = NewPool(8);
    // Cleared first so that a code left by an earlier call cannot satisfy the check below.
    CoreBase_SetLastError(0);
    // An 8-byte unit cannot hold Thing, whose payload alone takes 40 bytes; the request fails
    // instead of moving to the heap.
    Thing* t = new (pool) Thing(4);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_RESOURCE);
    EXPECT_EQ(new (4000) Thing(5), nullptr) << "no pool at that index";
}

TEST_F(CoreFixture, PrivatePartsAreCountedAndPooled)
{
    CCoreGlobalCtrlBase* ctrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    const DWORD before = ctrl->GetPrivateCount();
    const int32_t pool = NewPool(sizeof(Priv));
    Priv* a = new (pool) Priv();
    Priv* b = new (-1) Priv();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->b, 2);
    EXPECT_EQ(ctrl->GetPrivateCount(), before + 2);
    EXPECT_EQ(InUse(pool), 1u);
    delete a;
    delete b;
    EXPECT_EQ(ctrl->GetPrivateCount(), before);
    EXPECT_EQ(InUse(pool), 0u);
}

TEST_F(CoreFixture, MemberPrivatePartComesFromTheMemberPrivatePool)
{
    struct M : public CMemberBase {};
    const int32_t kind0 = CoreBase_GetMemPoolIndex(ENUM_MEMPOOL_MEMBER_PRIVATE);
    ASSERT_GE(kind0, 0);
    const DWORD before = InUse(kind0);
    // M itself lies on the heap, so the one extra unit in kind0 belongs to the private part that
    // CMemberBase obtains.
    M* m = new (-1) M();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->CheckResource());
    EXPECT_EQ(InUse(kind0), before + 1);
    delete m;
    EXPECT_EQ(InUse(kind0), before);
}

class CoreFixtureNoPool : public CoreFixture {
    bool NoMemPool() override { return true; }
};

TEST_F(CoreFixtureNoPool, PoolIndexFallsBackToTheHeap)
{
    EXPECT_EQ(CCoreGlobalCtrlBase::GetMemoryMgr(), nullptr);
    // Index 3 names no pool here and still yields an object; with a manager present, an index
    // without a pool gives NULL instead.
    Thing* t = new (3) Thing(6);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(CMemoryMgr::GetBlockIndex(t), MEMPOOL_INDEX_HEAP);
    delete t;
    struct M : public CMemberBase {};
    M* m = new (-1) M();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->CheckResource());
    delete m;
}

}  // namespace

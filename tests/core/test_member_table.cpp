// Member tables: slot allocation in a widening window, slot locks and their
// error codes, start and stop of members, the reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "kavrin/MemberBase.h"

// These tests take, re-take and misuse the locks on purpose, and inside the
// test macros' branches, which the lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using namespace Kavrin;

namespace {

// Atomic because the free tests start, stop and delete members on more than one thread.
struct Counters {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<int> destroyed{0};
};

class TestMember : public CMemberBase {
public:
    TestMember(Counters* c, BOOL startResult, DWORD startError)
        : m_pCounters(c), m_bStartResult(startResult), m_dwStartError(startError)
    {}
    ~TestMember() override
    {
        // A member made by NewLoose() without an argument has no counters, hence the null checks
        // here and in Start and Stop.
        if (m_pCounters) m_pCounters->destroyed++;
    }
    BOOL Start(uint64_t param) override
    {
        m_ullStartParam = param;
        // Taken during Start so a test can tell an index recorded beforehand from one filled in
        // later.
        m_iIndexAtStart = GetMemberIndex();
        if (m_pCounters) m_pCounters->started++;
        // The code is set just before the failure is returned; FailedStartLeavesNoTrace expects to
        // read it unchanged after AllocIndex2.
        if (!m_bStartResult) CoreBase_SetLastError(m_dwStartError);
        return m_bStartResult;
    }
    BOOL Stop() override
    {
        if (m_pCounters) m_pCounters->stopped++;
        // Runs in the middle of a free, on the thread that is freeing, which lets a test look at
        // the table from there before the member is deleted.
        if (m_fnOnStop) m_fnOnStop();
        return TRUE;
    }

    Counters* m_pCounters;
    std::function<void()> m_fnOnStop;
    BOOL m_bStartResult;
    DWORD m_dwStartError;
    uint64_t m_ullStartParam = 0;
    // Starts at -2 because -1 is already the value of a member without an index, so "Start never
    // ran" stays distinct.
    int32_t m_iIndexAtStart = -2;
};

// The create parameter selects whether Start succeeds.
class TestMgr : public CMemberMgrBase {
public:
    explicit TestMgr(DWORD n) : CMemberMgrBase(n) {}
    CMemberBase* NewMemoryObject(uint64_t createParam) override
    {
        // This parameter is the first argument of AllocIndex2; the second one goes to Start. A
        // value of 2 gives no object, 1 gives an object whose Start fails with code 8, and others
        // give one that starts.
        if (createParam == kNoObject) return nullptr;
        return new (GetPoolIndex()) TestMember(&m_counters, createParam != kStartFails, 8);
    }
    static constexpr uint64_t kStartFails = 1;
    static constexpr uint64_t kNoObject = 2;
    Counters m_counters;
};

// Index -1 is what a manager without a pool reports, so the object comes from the heap. The caller
// owns it until a table accepts it.
TestMember* NewLoose(Counters* c = nullptr) { return new (-1) TestMember(c, TRUE, 0); }

// ---- allocation sequences ----------------------------------------------------

// One step: allocate and expect the index (-1: expect failure), or free an index.
struct Step {
    enum { Alloc, Free } op;
    int32_t value;
};
Step A(int32_t expect) { return {Step::Alloc, expect}; }
Step F(int32_t index) { return {Step::Free, index}; }
// Both ends are included, so Range(0, 4) is five allocations; a start above the end gives no
// steps.
std::vector<Step> Range(int32_t from, int32_t to)
{  // allocations giving from..to
    std::vector<Step> s;
    for (int32_t i = from; i <= to; ++i) s.push_back(A(i));
    return s;
}
// Joins the parts in the order given. The order matters, since each expected index depends on all
// steps before it.
std::vector<Step> Cat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct AllocCase {
    std::string name;
    DWORD tableSize;
    std::vector<Step> steps;
};

class MemberAllocSequence : public ::testing::TestWithParam<AllocCase> {};

TEST_P(MemberAllocSequence, IndexesFollowTheRotatingWindow)
{
    const AllocCase& c = GetParam();
    TestMgr mgr(c.tableSize);
    ASSERT_TRUE(mgr.CheckResource());
    // Tracks how many members should be in the table: successful allocations minus frees. Expected
    // failures do not count.
    size_t held = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        if (s.op == Step::Free) {
            ASSERT_TRUE(mgr.FreeIndex(s.value, TRUE)) << "step " << i;
            --held;
            continue;
        }
        // Each index is asserted at once, because after one wrong index the rest of the sequence
        // would no longer mean anything.
        const int32_t got = mgr.AllocIndex2(0, 0);
        ASSERT_EQ(got, s.value) << "step " << i;
        if (got >= 0) {
            ++held;
        } else {
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_TABLE_FULL);
        }
    }
    EXPECT_EQ(mgr.GetMemberNum(), held);
}

// In the first case 0 to 4 are filled and 2 is freed, yet the next indexes are 5 to 15. Only then
// does the cursor wrap and find 2, and with 16 members held the window widens to give 16. In the
// table of 10, after 3 is taken again, 9 and 0 are freed; the cursor stands past 3, so 9 comes
// back before 0.
INSTANTIATE_TEST_SUITE_P(
    Tables, MemberAllocSequence,
    ::testing::Values(
        // A freed index comes back only after the cursor wrapped at the window's end.
        AllocCase{"FreedIndexWaitsForTheWrap", 100, Cat({Range(0, 4), {F(2)}, Range(5, 15), {A(2), A(16)}})},
        // 16 members fill the first window; the 17th widens it to 32.
        AllocCase{"WindowWidensBy16WhenFull", 100, Cat({Range(0, 16), {F(3)}, {A(17), A(18)}})},
        // The window grows 16, 32, ... 96 and then to the table size 100.
        AllocCase{"WindowStopsAtTheTableSize", 100, Cat({Range(0, 99), {A(-1), F(40), F(7)}, {A(7), A(40), A(-1)}})},
        // A table of 16 slots or fewer starts with the window equal to the table.
        AllocCase{"SmallTableWindowIsTheTable", 10, Cat({Range(0, 9), {A(-1), F(3), A(3), F(9), F(0), A(9), A(0)}})},
        AllocCase{"EmptyTableIsAlwaysFull", 0, {A(-1), A(-1)}}),
    [](const ::testing::TestParamInfo<AllocCase>& i) { return i.param.name; });

// ---- slot locks and their codes ----------------------------------------------

struct LockCase {
    std::string name;
    // A pointer to member lets one test body run the lock, unlock and try-lock calls, which share
    // this signature.
    BOOL (CMemberMgrBase::*op)(int32_t);
    int32_t index;
    BOOL result;
    DWORD error;  // expected last error when the result is FALSE
};

class MemberLockCodes : public ::testing::TestWithParam<LockCase> {};

// Table of 8 slots holding one member in slot 0; slot 5 was never used.
TEST_P(MemberLockCodes, ChecksInOrder)
{
    const LockCase& c = GetParam();
    TestMgr mgr(8);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    // A marker no row expects from a real failure. It must survive a success, and the rows with
    // error 999 show a refusal that sets no code.
    CoreBase_SetLastError(999);
    EXPECT_EQ((mgr.*c.op)(c.index), c.result);
    EXPECT_EQ(CoreBase_GetLastError(), c.result ? 999u : c.error);
    // A lock taken by the call under test is given back before the manager is destroyed. The
    // unlock and try-lock rows all expect FALSE, so they leave nothing to release.
    if (c.result && c.op == &CMemberMgrBase::LockMember) {
        EXPECT_TRUE(mgr.UnlockMember(c.index));
    }
    if (c.result && c.op == &CMemberMgrBase::ReadLockMember) {
        EXPECT_TRUE(mgr.ReadUnlockMember(c.index));
    }
}

// Index 8 is the first one outside the table, and the two locks answer it differently:
// CORE_ERR_TABLE_FULL for writing, CORE_ERR_PARAM for reading. Slot 5 is in range but has no lock
// yet, which gives CORE_ERR_ORDER.
INSTANTIATE_TEST_SUITE_P(
    Codes, MemberLockCodes,
    ::testing::Values(LockCase{"WriteNegative", &CMemberMgrBase::LockMember, -1, FALSE, CORE_ERR_PARAM},
                      LockCase{"WriteAtSize", &CMemberMgrBase::LockMember, 8, FALSE, CORE_ERR_TABLE_FULL},
                      LockCase{"WriteNeverUsedSlot", &CMemberMgrBase::LockMember, 5, FALSE, CORE_ERR_ORDER},
                      LockCase{"WriteOccupied", &CMemberMgrBase::LockMember, 0, TRUE, 0},
                      LockCase{"ReadNegative", &CMemberMgrBase::ReadLockMember, -1, FALSE, CORE_ERR_PARAM},
                      LockCase{"ReadAtSize", &CMemberMgrBase::ReadLockMember, 8, FALSE, CORE_ERR_PARAM},
                      LockCase{"ReadNeverUsedSlot", &CMemberMgrBase::ReadLockMember, 5, FALSE, CORE_ERR_ORDER},
                      LockCase{"ReadOccupied", &CMemberMgrBase::ReadLockMember, 0, TRUE, 0},
                      // Unlocks and the try-lock refuse quietly: the code stays.
                      LockCase{"UnlockOutside", &CMemberMgrBase::UnlockMember, 8, FALSE, 999},
                      LockCase{"ReadUnlockNegative", &CMemberMgrBase::ReadUnlockMember, -1, FALSE, 999},
                      LockCase{"UnlockNoLock", &CMemberMgrBase::UnlockMember, 5, FALSE, 999},
                      LockCase{"UnlockNotLocked", &CMemberMgrBase::UnlockMember, 0, FALSE, 999},
                      LockCase{"TryLockNoLock", &CMemberMgrBase::TryLockMember, 5, FALSE, 999}),
    [](const ::testing::TestParamInfo<LockCase>& i) { return i.param.name; });

TEST(MemberLocks, EmptyTableReportsOrderForEveryLock)
{
    // No member is allocated, so even index -1 gives CORE_ERR_ORDER here, where the ReadNegative
    // row above gets CORE_ERR_PARAM from a table with a member.
    TestMgr mgr(8);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(mgr.LockMember(0));
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_ORDER);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(mgr.ReadLockMember(-1)) << "the empty table is checked before the index";
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_ORDER);
}

TEST(MemberLocks, SlotLockOutlivesItsMember)
{
    TestMgr mgr(8);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    // This second member keeps the table from being empty once slot 0 is freed; otherwise the
    // empty-table refusal could hide what the slot itself answers.
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 1);
    ASSERT_TRUE(mgr.FreeIndex(0, TRUE));
    EXPECT_TRUE(mgr.ReadLockMember(0)) << "the slot keeps its lock";
    EXPECT_EQ(mgr.GetMember(0), nullptr);
    EXPECT_TRUE(mgr.ReadUnlockMember(0));
    EXPECT_TRUE(mgr.TryLockMember(0));
    EXPECT_TRUE(mgr.UnlockMember(0));
}

// ---- freeing -----------------------------------------------------------------

// Both frees, in the lock and outside it, answer alike.
TEST(MemberFree, CodesOfFreeIndex)
{
    // The two functions have the same signature, so a loop over their pointers holds both to the
    // same codes, with a fresh manager and fresh counters each round.
    for (auto fnFree : {&CMemberMgrBase::FreeIndex, &CMemberMgrBase::FreeIndexOutsideLock}) {
        const bool bOutside = fnFree == &CMemberMgrBase::FreeIndexOutsideLock;
        SCOPED_TRACE(bOutside ? "FreeIndexOutsideLock" : "FreeIndex");
        TestMgr mgr(8);
        CoreBase_SetLastError(0);
        EXPECT_FALSE((mgr.*fnFree)(0, TRUE));
        EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_ORDER) << "empty table";

        ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
        // With slot 1 still filled, the second free of slot 0 further down is refused because of
        // that slot and not because the table is empty.
        ASSERT_EQ(mgr.AllocIndex2(0, 0), 1);
        for (int32_t bad : {-1, 8, 1000}) {
            CoreBase_SetLastError(0);
            EXPECT_FALSE((mgr.*fnFree)(bad, TRUE));
            EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM) << bad;
        }
        // FALSE skips Stop but not the deletion, so the stopped count stays 0 while the destroyed
        // count goes to 1.
        EXPECT_TRUE((mgr.*fnFree)(0, FALSE));
        EXPECT_EQ(mgr.m_counters.stopped.load(), 0) << "no stop requested";
        EXPECT_EQ(mgr.m_counters.destroyed.load(), 1);
        CoreBase_SetLastError(0);
        EXPECT_FALSE((mgr.*fnFree)(0, TRUE)) << "freed already";
        EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_ORDER);
        EXPECT_TRUE((mgr.*fnFree)(1, TRUE));
        EXPECT_EQ(mgr.m_counters.stopped.load(), 1);
        EXPECT_EQ(mgr.GetMemberNum(), 0u);
    }
}

// The member leaves its slot under the write lock and is stopped and deleted after it:
// meanwhile other threads find the slot empty and unlocked, and it is not handed out.
TEST(MemberFree, FreeIndexOutsideLockStopsWithTheSlotUnlockedAndReserved)
{
    // Two slots make the outcome exact: while slot 0 is being freed, slot 1 is the only place
    // left, and a third member has nowhere to go.
    TestMgr mgr(2);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);

    auto* m = dynamic_cast<TestMember*>(mgr.GetMember(0));
    ASSERT_NE(m, nullptr);
    // Written by the async thread and read by this one after the hook; the get() at its end puts
    // the writes before the reads.
    bool bUnlocked = false, bEmpty = false;
    int32_t iOther = -2, iThird = -2;
    m->m_fnOnStop = [&] {
        // From another thread: a writer on this one could re-enter the lock anyway.
        std::async(std::launch::async, [&] {
            // The try form returns FALSE if the slot is still locked, so a wrong order shows up as
            // a failed check and not as a deadlock with the free that waits for this hook.
            bUnlocked = mgr.TryLockMember(0) == TRUE;
            if (bUnlocked) {
                bEmpty = mgr.GetMember(0) == nullptr;
                mgr.UnlockMember(0);
            }
            // Once filed, the loose object belongs to the table, and it is the one member still
            // counted after slot 0 is done.
            iOther = mgr.AllocIndex(NewLoose(&mgr.m_counters));
            iThird = mgr.AllocIndex2(0, 0);
        }).get();
    };
    EXPECT_TRUE(mgr.FreeIndexOutsideLock(0, TRUE));
    EXPECT_TRUE(bUnlocked) << "stopped under the slot's lock";
    EXPECT_TRUE(bEmpty);
    EXPECT_EQ(iOther, 1) << "the slot being freed was handed out";
    EXPECT_EQ(iThird, -1) << "still counted while it is deleted";
    EXPECT_EQ(mgr.m_counters.stopped.load(), 1);
    EXPECT_EQ(mgr.m_counters.destroyed.load(), 1);
    EXPECT_EQ(mgr.GetMemberNum(), 1u);
    EXPECT_EQ(mgr.AllocIndex2(0, 0), 0) << "free again once deleted";
}

// A second free of a slot that is being freed that way returns only after the first.
TEST(MemberFree, SecondFreeOutsideLockWaitsForTheFirst)
{
    TestMgr mgr(2);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    auto* m = dynamic_cast<TestMember*>(mgr.GetMember(0));
    ASSERT_NE(m, nullptr);
    // Each side takes the next number when it finishes. The stop should get 0 and the second free
    // 1, which records the order without comparing clock times.
    std::atomic<int> iSeq{0}, iStopEnd{-1}, iSecondEnd{-1};
    // Must live outside the hook. The destructor of a future from std::async waits for its task,
    // so a local one would wait for the second free, which itself waits for this stop to end.
    std::future<BOOL> second;
    DWORD dwSecondError = 0;
    m->m_fnOnStop = [&] {
        second = std::async(std::launch::async, [&] {
            const BOOL b = mgr.FreeIndexOutsideLock(0, TRUE);
            // Read on the thread that made the call and handed over through a plain variable,
            // which is read only after second.get().
            dwSecondError = CoreBase_GetLastError();
            iSecondEnd = iSeq++;
            return b;
        });
        // The second free cannot end while this stop runs.
        EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(100)));
        iStopEnd = iSeq++;
    };
    EXPECT_TRUE(mgr.FreeIndexOutsideLock(0, TRUE));
    ASSERT_TRUE(second.valid());
    // The second call finds the slot already emptied, so it fails with the code of a free slot,
    // and the member is stopped and deleted just once.
    EXPECT_FALSE(second.get());
    EXPECT_EQ(dwSecondError, (DWORD)CORE_ERR_ORDER);
    EXPECT_LT(iStopEnd.load(), iSecondEnd.load());
    EXPECT_EQ(mgr.m_counters.stopped.load(), 1);
    EXPECT_EQ(mgr.m_counters.destroyed.load(), 1);
}

// ---- start and stop ----------------------------------------------------------

TEST(MemberStart, AllocIndex2RecordsTheIndexAndStartsUnderTheSlotLock)
{
    TestMgr mgr(8);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    // The start parameter needs more than 32 bits, so a cut to DWORD on its way to Start would be
    // noticed.
    const int32_t index = mgr.AllocIndex2(0, 0x1234567890ull);
    ASSERT_EQ(index, 1);
    auto* m = dynamic_cast<TestMember*>(mgr.GetMember(index));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetMemberIndex(), 1);
    EXPECT_EQ(m->m_iIndexAtStart, 1) << "the index is set before Start";
    EXPECT_EQ(m->m_ullStartParam, 0x1234567890ull);
    EXPECT_EQ(mgr.m_counters.started.load(), 2);
}

TEST(MemberStart, FailedStartLeavesNoTrace)
{
    TestMgr mgr(8);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    CoreBase_SetLastError(0);
    // Start runs and fails after the member was filed, so the slot, the count and the object all
    // have to be undone. The 8 comes from NewMemoryObject's last constructor argument.
    EXPECT_EQ(mgr.AllocIndex2(TestMgr::kStartFails, 0), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 8u) << "the code Start set";
    EXPECT_EQ(mgr.GetMemberNum(), 1u);
    EXPECT_EQ(mgr.m_counters.destroyed.load(), 1);
    EXPECT_EQ(mgr.m_counters.stopped.load(), 0) << "deleted without Stop";
    EXPECT_EQ(mgr.GetMember(1), nullptr);
}

TEST(MemberStart, NoObjectGives41AndFullTableGives46)
{
    // With a single slot, the allocation after the failed one also proves that getting no object
    // does not use up the slot.
    TestMgr mgr(1);
    CoreBase_SetLastError(0);
    EXPECT_EQ(mgr.AllocIndex2(TestMgr::kNoObject, 0), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_RESOURCE);
    ASSERT_EQ(mgr.AllocIndex2(0, 0), 0);
    EXPECT_TRUE(mgr.IsFull());
    EXPECT_EQ(mgr.AllocIndex2(0, 0), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_TABLE_FULL);
    Counters c;
    TestMember* loose = NewLoose(&c);
    // A refused object is not taken over by the table: it is still undestroyed here, and the
    // caller has to delete it.
    EXPECT_EQ(mgr.AllocIndex(loose), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_TABLE_FULL);
    delete loose;
    EXPECT_EQ(c.destroyed.load(), 1);
}

TEST(MemberStart, ClearedStartFlagFilesWithoutIndexOrStart)
{
    TestMgr mgr(4);
    mgr.SetStartOnAlloc(FALSE);
    // kStartFails is passed on purpose: if Start were called in spite of the flag, the allocation
    // would return -1.
    const int32_t index = mgr.AllocIndex2(TestMgr::kStartFails, 0);
    ASSERT_EQ(index, 0) << "Start is not called, so it cannot fail";
    EXPECT_EQ(mgr.m_counters.started.load(), 0);
    EXPECT_EQ(mgr.GetMember(0)->GetMemberIndex(), -1);
}

TEST(MemberStart, AllocIndexFilesAnExistingObjectWithoutTouchingIt)
{
    TestMgr mgr(4);
    Counters c;
    TestMember* m = NewLoose(&c);
    ASSERT_NE(m, nullptr);
    // Unlike AllocIndex2, this call neither records the index in the object nor starts it, so a
    // caller that needs either must do it itself.
    EXPECT_EQ(mgr.AllocIndex(m), 0);
    EXPECT_EQ(m->GetMemberIndex(), -1);
    EXPECT_EQ(c.started.load(), 0);
    EXPECT_EQ(mgr.GetMember(0), m);
    CoreBase_SetLastError(0);
    EXPECT_EQ(mgr.AllocIndex(nullptr), -1);
    EXPECT_EQ(CoreBase_GetLastError(), (DWORD)CORE_ERR_PARAM);
}

TEST(MemberStart, DestroyingATableStopsThenDeletesEveryMember)
{
    Counters* c = nullptr;
    // Declared before the manager's block because the members still write to it while the table is
    // being destroyed.
    std::vector<std::string> order;
    struct OrderMember : public CMemberBase {
        explicit OrderMember(std::vector<std::string>* o, int id) : m_pOrder(o), m_id(id) {}
        ~OrderMember() override { m_pOrder->push_back("delete" + std::to_string(m_id)); }
        BOOL Start(uint64_t) override { return TRUE; }
        BOOL Stop() override
        {
            m_pOrder->push_back("stop" + std::to_string(m_id));
            return TRUE;
        }
        std::vector<std::string>* m_pOrder;
        int m_id;
    };
    struct OrderMgr : public CMemberMgrBase {
        // With 40 slots the first window is 16, so 20 members also reach into the widened part,
        // and the destructor has to cover both.
        explicit OrderMgr(std::vector<std::string>* o) : CMemberMgrBase(40), m_pOrder(o) {}
        CMemberBase* NewMemoryObject(uint64_t id) override
        {
            return new (GetPoolIndex()) OrderMember(m_pOrder, (int)id);
        }
        std::vector<std::string>* m_pOrder;
    };
    {
        OrderMgr mgr(&order);
        // The create parameter doubles as the member's number, so number and slot index are the
        // same in the log.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(mgr.AllocIndex2((uint64_t)i, 0), i);
        for (int i = 0; i < 20; i += 2) ASSERT_TRUE(mgr.FreeIndex(i, FALSE));
        // Drops the entries of the ten frees above; what the log holds after the block comes from
        // the table's destruction alone.
        order.clear();
    }
    (void)c;
    std::vector<std::string> expected;
    // The odd members remain. The log must read stop1, delete1, stop3, delete3 and so on: each
    // member is finished before the next one is stopped, in index order.
    for (int i = 1; i < 20; i += 2) {
        expected.push_back("stop" + std::to_string(i));
        expected.push_back("delete" + std::to_string(i));
    }
    EXPECT_EQ(order, expected);
}

TEST(MemberBase, PlainMemberHasDefaultsAndAPrivatePart)
{
    TestMember* m = NewLoose();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->CheckResource());
    EXPECT_EQ(m->GetMemberIndex(), -1);
    EXPECT_TRUE(m->SetIndex(42));
    EXPECT_EQ(m->GetMemberIndex(), 42);
    // The qualified calls go past TestMember's overrides to the base versions, which refuse by
    // default. A member class that does not override Start therefore cannot be started.
    EXPECT_FALSE(m->CMemberBase::Start(0));
    EXPECT_FALSE(m->CMemberBase::Stop());
    delete m;
}

// ---- CRWLock ---------------------------------------------------------------

// True when fn() finishes within the time.
bool FinishesWithin(std::function<void()> fn, int ms)
{
    // The async policy is required: a deferred task would not run, and wait_for would report
    // deferred, never ready.
    auto f = std::async(std::launch::async, fn);
    return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

TEST(SlotRWLock, ReadersShareWritersExclude)
{
    CRWLock lock;
    ASSERT_TRUE(lock.CheckInit());
    ASSERT_TRUE(lock.ReadLock());
    // The second reader runs on another thread while this one keeps its read lock, so the two
    // holds really overlap.
    EXPECT_TRUE(FinishesWithin(
        [&] {
            EXPECT_TRUE(lock.ReadLock());
            EXPECT_TRUE(lock.ReadUnlock());
        },
        5000));
    BOOL tryResult = TRUE;
    // Tried from another thread so that this thread's own hold on the lock plays no part in the
    // answer. The join makes the plain variable readable here.
    std::thread([&] { tryResult = lock.TryWriteLock(); }).join();
    EXPECT_FALSE(tryResult) << "a reader holds it";

    // A writer waits until the last reader leaves.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(lock.WriteLock());
        written = true;
        EXPECT_TRUE(lock.WriteUnlock());
    });
    // Gives the writer time to reach the lock. If it starts late the check below still holds, so a
    // slow machine cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(written.load());
    EXPECT_TRUE(lock.ReadUnlock());
    writer.join();
    EXPECT_TRUE(written.load());
}

TEST(SlotRWLock, WriterBlocksReadersAndMayReenter)
{
    CRWLock lock;
    ASSERT_TRUE(lock.WriteLock());
    EXPECT_TRUE(lock.ReadLock()) << "the writer may read";
    EXPECT_TRUE(lock.ReadUnlock());
    // Re-entry is counted: the unlock on the next line ends only this inner hold, and the lock
    // stays taken until the last WriteUnlock of the test.
    EXPECT_TRUE(lock.WriteLock()) << "and write again";
    EXPECT_TRUE(lock.WriteUnlock());

    // By now the nested read and write are paired off, but the first WriteLock is still held, so
    // the reader below has to wait for it.
    std::atomic<bool> read{false};
    std::thread reader([&] {
        EXPECT_TRUE(lock.ReadLock());
        read = true;
        EXPECT_TRUE(lock.ReadUnlock());
    });
    BOOL tryResult = TRUE;
    // On the owning thread this would count as re-entry and succeed, so only another thread can
    // show that the lock excludes others.
    std::thread([&] { tryResult = lock.TryWriteLock(); }).join();
    EXPECT_FALSE(tryResult);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(read.load());
    EXPECT_TRUE(lock.WriteUnlock());
    reader.join();
    EXPECT_TRUE(read.load());
}

TEST(SlotRWLock, UnbalancedUnlocksAreRefusedAndDoNotWedgeTheLock)
{
    CRWLock lock;
    // Nothing is held yet, so both unlocks must return FALSE and leave the lock's state as it was.
    EXPECT_FALSE(lock.ReadUnlock());
    EXPECT_FALSE(lock.WriteUnlock());
    EXPECT_TRUE(FinishesWithin(
        [&] {
            EXPECT_TRUE(lock.WriteLock());
            EXPECT_TRUE(lock.WriteUnlock());
        },
        5000))
        << "a stray read unlock must not leave a negative reader count behind";
}

TEST(SlotRWLock, TypedFormsAndGuard)
{
    CRWLock lock;
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_TRUE(lock.Unlock(0));
    // The same type must be given to Unlock, since the type selects the read or the write form on
    // both sides.
    EXPECT_TRUE(lock.Lock(1));
    BOOL tryResult = TRUE;
    std::thread([&] { tryResult = lock.TryWriteLock(); }).join();
    EXPECT_FALSE(tryResult) << "type 1 is the read form";
    EXPECT_TRUE(lock.Unlock(1));
    EXPECT_TRUE(lock.Lock(7));
    std::thread([&] { tryResult = lock.TryWriteLock(); }).join();
    EXPECT_FALSE(tryResult) << "other types are the write form";
    EXPECT_TRUE(lock.Unlock(7));

    {
        // The guard takes the lock in its constructor and releases it at the closing brace;
        // without that release the write guard in the next block could not get the lock.
        CRWLockGuard g(&lock, 1);
        EXPECT_TRUE(g.IsLocked());
        std::thread([&] { tryResult = lock.TryWriteLock(); }).join();
        EXPECT_FALSE(tryResult);
    }
    {
        CRWLockGuard g(&lock, 0);
        EXPECT_TRUE(g.IsLocked());
    }
    std::thread([&] {
        tryResult = lock.TryWriteLock();
        // This probe is expected to succeed, unlike the ones before, so it has to release the lock
        // itself, on the thread that took it.
        if (tryResult) lock.WriteUnlock();
    }).join();
    EXPECT_TRUE(tryResult) << "both guards released";
    // A null lock is accepted: the guard just reports that it holds nothing, so callers with an
    // optional lock must ask IsLocked().
    CRWLockGuard none(nullptr, 1);
    EXPECT_FALSE(none.IsLocked());
}

}  // namespace

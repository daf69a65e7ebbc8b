// 32 threads allocate, use under slot locks, and free the members of one table.
// A member seen under its slot lock must stay alive and whole until the lock is
// released; meant to run under ThreadSanitizer as well as ASan.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "kavrin/MemberBase.h"

using namespace Kavrin;

namespace {

// The constructor writes the first mark and the destructor the second, so a thread that still sees
// a member can tell whether it has been deleted under it.
constexpr uint32_t kAlive = 0x600DF00Du;
constexpr uint32_t kDead = 0xDEADDEADu;

// Counts constructed minus destroyed members over all threads, to be compared with the table's own
// count once the threads have ended.
std::atomic<int> g_live{0};

class StressMember : public CMemberBase {
public:
    StressMember() : m_dwMagic(kAlive), m_nWrites(0) { g_live++; }
    ~StressMember() override
    {
        m_dwMagic = kDead;
        g_live--;
    }
    BOOL Start(uint64_t) override { return TRUE; }
    BOOL Stop() override { return TRUE; }

    // Plain, not atomic, so a delete that overlaps a locked reader is also a data race that
    // ThreadSanitizer can report.
    uint32_t m_dwMagic;
    int64_t m_nWrites;  // changed only under the slot's write lock
};

class StressMgr : public CMemberMgrBase {
public:
    explicit StressMgr(DWORD n) : CMemberMgrBase(n) {}
    CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) StressMember(); }
};

// A member is filed before AllocIndex2 records its index and starts it under
// the slot lock, so a thread that guesses the index may meet it at -1.
bool IndexOk(CMemberBase* m, int32_t i)
{
    const int32_t got = m->GetMemberIndex();
    return got == i || got == -1;
}

TEST(MemberStress, ThirtyTwoThreadsKeepMembersAliveUnderSlotLocks)
{
    constexpr DWORD kSlots = 48;
    constexpr int kThreads = 32;
    constexpr int kRounds = 3000;
    std::atomic<int> broken{0};
    std::atomic<int64_t> writes{0};
    {
        StressMgr mgr(kSlots);
        ASSERT_TRUE(mgr.CheckResource());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A fixed seed for each thread repeats the same draws on every run; only the
                // interleaving of the threads differs.
                std::mt19937 rng(1234 + t);
                // Draws -2 to 49 while the valid slots are 0 to 47, so 4 of the 52 values are out
                // of range and must be refused by the free and lock calls.
                std::uniform_int_distribution<int> slot(-2, (int)kSlots + 1);
                std::uniform_int_distribution<int> action(0, 9);
                for (int r = 0; r < kRounds; ++r) {
                    const int32_t i = slot(rng);
                    // Of ten equally likely draws two allocate, one frees, two write and five
                    // read, so readers are usually around when a free comes in.
                    switch (action(rng)) {
                    case 0:
                    // The result is ignored because a full table is an ordinary outcome here.
                    case 1: mgr.AllocIndex2(0, 0); break;
                    case 2: mgr.FreeIndex(i, TRUE); break;
                    case 3:
                    case 4:
                        if (mgr.LockMember(i)) {
                            // A locked slot may be empty. The cast of a null pointer gives null,
                            // the body is skipped, and the unlock below still has to run.
                            if (auto* m = dynamic_cast<StressMember*>(mgr.GetMember(i))) {
                                if (m->m_dwMagic != kAlive || !IndexOk(m, i)) broken++;
                                m->m_nWrites++;
                                writes++;
                            }
                            mgr.UnlockMember(i);
                        }
                        break;
                    default:
                        if (mgr.ReadLockMember(i)) {
                            if (auto* m = dynamic_cast<StressMember*>(mgr.GetMember(i))) {
                                if (m->m_dwMagic != kAlive || !IndexOk(m, i)) broken++;
                                std::this_thread::yield();  // hold it while others try to free
                                // Checked again after the yield: a free that did not wait for the
                                // read lock would have had time to overwrite the mark.
                                if (m->m_dwMagic != kAlive) broken++;
                            }
                            mgr.ReadUnlockMember(i);
                        }
                        break;
                    }
                }
            });
        }
        // The checks below compare several counts with each other, which makes sense only when no
        // thread is changing them.
        for (auto& th : threads) th.join();
        EXPECT_EQ(broken.load(), 0);
        EXPECT_LE(mgr.GetMemberNum(), kSlots);
        EXPECT_EQ((int)mgr.GetMemberNum(), g_live.load()) << "the count matches the live members";
        EXPECT_GT(writes.load(), 0);
        int32_t occupied = 0;
        for (DWORD i = 0; i < kSlots; ++i) occupied += mgr.GetMember((int32_t)i) != nullptr;
        EXPECT_EQ((DWORD)occupied, mgr.GetMemberNum());
    }
    EXPECT_EQ(g_live.load(), 0) << "the table's destruction deleted the rest";
}

TEST(MemberStress, ManyWritersOneSlotSerialise)
{
    StressMgr mgr(4);
    const int32_t index = mgr.AllocIndex2(0, 0);
    ASSERT_EQ(index, 0);
    constexpr int kThreads = 32;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                // Odd thread numbers write and even ones read, giving 16 writers with 200
                // increments each, so the final count must be 3200.
                if (t % 2) {
                    ASSERT_TRUE(mgr.LockMember(index));
                    // Nothing in this test frees slot 0, so the member is always there and a
                    // static cast is enough.
                    auto* m = static_cast<StressMember*>(mgr.GetMember(index));
                    const int64_t before = m->m_nWrites;
                    m->m_nWrites = before + 1;  // a lost update shows a hole in the exclusion
                    ASSERT_TRUE(mgr.UnlockMember(index));
                } else {
                    ASSERT_TRUE(mgr.ReadLockMember(index));
                    ASSERT_NE(mgr.GetMember(index), nullptr);
                    ASSERT_TRUE(mgr.ReadUnlockMember(index));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(mgr.ReadLockMember(index));
    EXPECT_EQ(static_cast<StressMember*>(mgr.GetMember(index))->m_nWrites, (int64_t)(kThreads / 2) * kEach);
    ASSERT_TRUE(mgr.ReadUnlockMember(index));
}

}  // namespace

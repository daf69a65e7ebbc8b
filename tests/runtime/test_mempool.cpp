/*
 * Checks three layers of memory pools, from the bottom up. The lowest hands out fixed-size blocks
 * with guard bytes around them, the middle one carves 16-byte-aligned pieces out of such blocks,
 * and the top one is process-wide and serves a request from a size class. Each layer is tested for
 * growth up to its limit, reuse of what was returned, and indifference to pointers it did not hand
 * out. The top layer is global state, so its tests run under a fixture that shuts it down
 * afterwards. Several expected numbers rest on pieces being rounded up to a multiple of 16 bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) % 16) == 0; }

// ---- block pool ----

TEST(BlockPool, BlocksAreFramedByGuardBytesAndAligned)
{
    // An odd block size must not shift the next block's alignment.
    qmt::CRealMemoryPool pool(37, 2, 6, -1, false);
    // The pool starts with 2 blocks of 37 bytes and may grow to 6.
    ASSERT_TRUE(pool.CheckResource());
    std::vector<uint8_t*> blocks;
    // Taking all six covers the blocks made at construction as well as those added by growth.
    for (int i = 0; i < 6; ++i) {
        auto* p = static_cast<uint8_t*>(pool.Alloc());
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p)) << i;
        // The head guard is p[-8] to p[-1], so g starts at 1: p[-0] would already be the caller's
        // first byte. The tail guard follows the 37 user bytes directly, at p[37] to p[44], with
        // no padding in between.
        for (int g = 1; g <= 8; ++g) EXPECT_EQ(p[-g], 0x16) << "head " << g;
        for (int g = 0; g < 8; ++g) EXPECT_EQ(p[37 + g], 0x16) << "tail " << g;
        // 0xAB differs from the guard value 0x16, so if blocks overlapped, this write could show
        // up as a damaged guard in a later round.
        memset(p, 0xAB, 37);  // the whole user area is the caller's
        blocks.push_back(p);
    }
    for (uint8_t* p : blocks) pool.Free(p);
}

TEST(BlockPool, ExhaustionAndReuse)
{
    qmt::CRealMemoryPool pool(128, 1, 2, -1, false);
    void* a = pool.Alloc();
    void* b = pool.Alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The maximum is 2, so a third request fails with null rather than growing the pool.
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.GetUsedCount(), 2u);
    pool.Free(b);
    // The most recently returned block is taken first.
    EXPECT_EQ(pool.Alloc(), b);
    pool.Free(a);
    pool.Free(b);
    EXPECT_EQ(pool.GetIdleCount(), 2u);
}

TEST(BlockPool, ForeignPointersAreIgnored)
{
    qmt::CRealMemoryPool pool(64, 1, 1, -1, false);
    void* a = pool.Alloc();
    ASSERT_NE(a, nullptr);
    int local = 0;
    pool.Free(&local);
    // This address lies inside the block but is not the one handed out. Free has to match the
    // exact start, not just the range.
    pool.Free(static_cast<uint8_t*>(a) + 16);
    pool.Free(nullptr);
    // None of the three calls above may change the count, or a would be given out while still in
    // use.
    EXPECT_EQ(pool.GetUsedCount(), 1u);
    pool.Free(a);
    pool.Free(a);  // twice: the second is not handed out any more
    EXPECT_EQ(pool.GetUsedCount(), 0u);
    // Had the second Free been counted, the idle count would be 2 for a pool that holds one block.
    EXPECT_EQ(pool.GetIdleCount(), 1u);
}

TEST(BlockPool, BoundaryCheckReportsAndRestoresGuards)
{
    // The last argument turns on the boundary check. With a maximum of one block, the Alloc after
    // the Free must return the same block, which lets the test look at its guards again.
    qmt::CRealMemoryPool pool(40, 1, 1, -1, false, true);
    auto* p = static_cast<uint8_t*>(pool.Alloc());
    ASSERT_NE(p, nullptr);
    // Index 40 is the first tail byte, so it is printed first in the tail list; p[-1] is the last
    // head byte and is printed last in the head list.
    p[40] = 0x00;  // one byte past the end
    p[-1] = 0x80;  // and one before the start
    // The report goes to standard output during Free, so the capture spans just that call.
    testing::internal::CaptureStdout();
    pool.Free(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("check boundary overflow, Block: { \"BlockSize\": 40, \"Alloc\": \"0x"), std::string::npos)
        << out;
    // The block already counts as returned when the report is printed.
    EXPECT_NE(out.find("\"Used\": false"), std::string::npos) << out;
    // Bytes of 0x80 and above print sign-extended.
    EXPECT_NE(out.find("\"HeaderBoundary\": \" 0x16 0x16 0x16 0x16 0x16 0x16 0x16 0xffffff80\""), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"TailBoundary\": \" 0x0 0x16 0x16 0x16 0x16 0x16 0x16 0x16\" }"), std::string::npos) << out;

    p = static_cast<uint8_t*>(pool.Alloc());
    EXPECT_EQ(p[40], 0x16);
    EXPECT_EQ(p[-1], 0x16);
    // With the guards rewritten, an undamaged block is returned without any output.
    testing::internal::CaptureStdout();
    pool.Free(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(BlockPool, IdleBlocksGoBackDownToTheInitialCount)
{
    const auto interval = 1000ms;
    // The fourth argument is the idle time in milliseconds after which a returned block may go;
    // the -1 of the other tests keeps time out of play. One initial block and a maximum of 8 let
    // the pool grow to the four taken here.
    qmt::CRealMemoryPool pool(64, 1, 8, interval.count(), false);
    void* a = pool.Alloc();
    void* b = pool.Alloc();
    void* c = pool.Alloc();
    void* d = pool.Alloc();
    ASSERT_TRUE(a && b && c && d);
    pool.Free(a);
    pool.Free(b);
    // Half an interval separates the returns, so a and b fall due about 500 ms before c, and the
    // state in between can be observed.
    std::this_thread::sleep_for(interval / 2);  // c is returned later than a and b
    pool.Free(c);
    // Read after the Free, so the time measured from here can come out slightly short; the 20 ms
    // allowance below covers that.
    auto cReturned = Clock::now();
    auto total = [&] { return pool.GetUsedCount() + pool.GetIdleCount(); };

    // The total falls from 4 to 2 when a and b go. The test is for at most 2, because a slow
    // machine may not look again until c has gone too.
    ASSERT_TRUE(dtest::WaitFor([&] { return total() <= 2; }));
    // The intermediate state is checked only while c is clearly not due yet; later, c may rightly
    // be gone.
    if (Clock::now() - cReturned < interval - 50ms) {
        // a and b went back; c, returned less than an interval ago, stays.
        EXPECT_EQ(pool.GetIdleCount(), 1u);
        EXPECT_EQ(pool.GetUsedCount(), 1u);
    }
    // Blocks in use count towards the initial one: d alone makes up the total of 1, so idle c can
    // go as well.
    ASSERT_TRUE(dtest::WaitFor([&] { return total() == 1; }));
    EXPECT_GE(Clock::now() - cReturned, interval - 20ms);
    EXPECT_EQ(pool.GetUsedCount(), 1u);  // d
    pool.Free(d);
    EXPECT_EQ(pool.GetIdleCount(), 1u);  // never below the initial count
}

// ---- sub-allocating pool ----

struct PoolDeleter {
    // The creator owns the pool and ends it with delete. The destructor prints a leak report if
    // pieces are still out, which is why the leak test deletes by hand inside a capture.
    void operator()(QMT_MemoryPoolEx* p) const { delete p; }
};
using PoolPtr = std::unique_ptr<QMT_MemoryPoolEx, PoolDeleter>;

TEST(MemoryPoolEx, CarvesAlignedPiecesOutOfOneBlock)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(0, 4, -1, 0, 2048));
    ASSERT_TRUE(pool);
    EXPECT_EQ(QMT_MemoryPoolEx_GetTotalSize(pool.get()), 2048u);  // 0 meant one block
    std::vector<uint8_t*> ptrs;
    // Rounded up to 16, these sizes take 16 bytes five times, then 32, 112 and 256: 480 bytes in
    // all, well within the one block of 2048.
    for (uint64_t size : {1u, 3u, 7u, 15u, 16u, 17u, 100u, 250u}) {
        auto* p = static_cast<uint8_t*>(QMT_MemoryPoolEx_Alloc(pool.get(), size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p)) << size;
        memset(p, 0x5A, size);
        ptrs.push_back(p);
    }
    // All from the one block, each at least 16 bytes after the previous one.
    for (size_t i = 1; i < ptrs.size(); ++i) EXPECT_GE(ptrs[i] - ptrs[i - 1], 16);
    EXPECT_EQ(QMT_MemoryPoolEx_GetTotalSize(pool.get()), 2048u);
    for (uint8_t* p : ptrs) QMT_MemoryPoolEx_Free(pool.get(), p);
}

TEST(MemoryPoolEx, ZeroByteRequestsGetPointersOfTheirOwn)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(1, 1, -1, 0, 256));
    void* a = QMT_MemoryPoolEx_Alloc(pool.get(), 0);
    void* b = QMT_MemoryPoolEx_Alloc(pool.get(), 0);
    void* c = QMT_MemoryPoolEx_Alloc(pool.get(), 0);
    ASSERT_TRUE(a && b && c);
    // A request for nothing still takes up room; otherwise a and b would share an address and
    // freeing one could not be told from freeing the other.
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    QMT_MemoryPoolEx_Free(pool.get(), a);
    QMT_MemoryPoolEx_Free(pool.get(), b);
    QMT_MemoryPoolEx_Free(pool.get(), c);
    // Every piece was accounted for: the block starts over.
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 8), a);
}

TEST(MemoryPoolEx, LastPieceIsTakenBack)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(1, 2, -1, 0, 1024));
    void* a = QMT_MemoryPoolEx_Alloc(pool.get(), 100);
    void* b = QMT_MemoryPoolEx_Alloc(pool.get(), 100);
    // The two requests take 112 bytes each, so 800 of the 1024 bytes are idle here and 912 once b
    // is back.
    uint64_t idle = QMT_MemoryPoolEx_GetIdleSize(pool.get());
    QMT_MemoryPoolEx_Free(pool.get(), b);
    EXPECT_GT(QMT_MemoryPoolEx_GetIdleSize(pool.get()), idle);
    // Because b was the last piece carved, its space rejoins the unused rest of the block although
    // a is still live, and the next request of that size lands at the same address.
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 100), b);
    EXPECT_EQ(QMT_MemoryPoolEx_GetIdleSize(pool.get()), idle);
    QMT_MemoryPoolEx_Free(pool.get(), a);
    QMT_MemoryPoolEx_Free(pool.get(), b);
}

TEST(MemoryPoolEx, EmptiedChunkStartsAtTheBlockAgain)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(1, 2, -1, 0, 1024));
    void* first = QMT_MemoryPoolEx_Alloc(pool.get(), 10);
    void* second = QMT_MemoryPoolEx_Alloc(pool.get(), 20);
    void* third = QMT_MemoryPoolEx_Alloc(pool.get(), 30);
    // Freeing the first piece before the others leaves a gap at the front of the block. That gap
    // must be gone once nothing in the block is live, whatever the order of the frees.
    QMT_MemoryPoolEx_Free(pool.get(), first);
    QMT_MemoryPoolEx_Free(pool.get(), third);
    QMT_MemoryPoolEx_Free(pool.get(), second);
    EXPECT_EQ(QMT_MemoryPoolEx_GetIdleSize(pool.get()), 1024u);
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 500), first);
}

TEST(MemoryPoolEx, OldChunkGoesBackWhenItsLastPieceIsFreed)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(1, 2, -1, 0, 256));
    // 200 rounds up to 208, leaving 48 bytes of the 256, too few for the next request.
    void* a = QMT_MemoryPoolEx_Alloc(pool.get(), 200);
    void* b = QMT_MemoryPoolEx_Alloc(pool.get(), 200);  // does not fit: second block
    ASSERT_TRUE(a && b);
    EXPECT_EQ(QMT_MemoryPoolEx_GetTotalSize(pool.get()), 512u);
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 200), nullptr);  // both blocks in use, maximum reached
    QMT_MemoryPoolEx_Free(pool.get(), a);
    // a's block is idle again and serves the next request that needs a block.
    EXPECT_EQ(QMT_MemoryPoolEx_GetIdleSize(pool.get()), 256u + 256u - 208u);
    // The 48 bytes left behind b cannot hold this request, so it has to take the returned block,
    // starting at the same address as a.
    void* c = QMT_MemoryPoolEx_Alloc(pool.get(), 200);
    EXPECT_EQ(c, a);
    QMT_MemoryPoolEx_Free(pool.get(), b);
    QMT_MemoryPoolEx_Free(pool.get(), c);
}

TEST(MemoryPoolEx, RefusesOversizeNullPoolAndForeignPointers)
{
    PoolPtr pool(QMT_MemoryPoolEx_Create(1, 1, -1, 1, 512));
    // A piece cannot span blocks, so one byte more than the block size is refused even with the
    // pool empty.
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 513), nullptr);
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(nullptr, 8), nullptr);
    EXPECT_EQ(QMT_MemoryPoolEx_GetTotalSize(nullptr), 0u);
    EXPECT_EQ(QMT_MemoryPoolEx_GetIdleSize(nullptr), 0u);
    QMT_MemoryPoolEx_Free(nullptr, nullptr);
    // A request of exactly the block size succeeds, so the bookkeeping of pieces takes no room
    // away from the block.
    auto* a = static_cast<uint8_t*>(QMT_MemoryPoolEx_Alloc(pool.get(), 512));
    ASSERT_NE(a, nullptr);
    int local = 0;
    QMT_MemoryPoolEx_Free(pool.get(), &local);
    QMT_MemoryPoolEx_Free(pool.get(), a + 16);                  // inside a piece: not a piece
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 1), nullptr);  // a still holds the block
    QMT_MemoryPoolEx_Free(pool.get(), a);
    EXPECT_EQ(QMT_MemoryPoolEx_Alloc(pool.get(), 1), a);
    QMT_MemoryPoolEx_Free(pool.get(), a);
}

TEST(MemoryPoolEx, DeletionReportsLeaks)
{
    // A raw pointer is used because the delete itself has to happen between the start and the end
    // of the capture.
    QMT_MemoryPoolEx* pool = QMT_MemoryPoolEx_Create(1, 2, 60000, 0, 256);
    ASSERT_NE(pool, nullptr);
    // The result is dropped on purpose: this is the leak to be reported.
    ASSERT_NE(QMT_MemoryPoolEx_Alloc(pool, 40), nullptr);
    testing::internal::CaptureStdout();
    delete pool;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("check memory leaked, Used record: { \"AllocPtr\": \"0x"), std::string::npos) << out;
    // 40 bytes take a piece of 48, and 256 - 48 leaves 208.
    EXPECT_NE(out.find("\"RemainBytes\": 208, \"UsedNum\": 1 }"), std::string::npos) << out;
    // The same leak is reported twice, first for the carved block with its count of live pieces,
    // then for the underlying block that was not returned.
    EXPECT_NE(out.find("check memory leaked, Block: { \"BlockSize\": 256"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Used\": true"), std::string::npos) << out;

    // Nothing live: nothing to report.
    pool = QMT_MemoryPoolEx_Create(1, 2, 60000, 0, 256);
    void* p = QMT_MemoryPoolEx_Alloc(pool, 40);
    QMT_MemoryPoolEx_Free(pool, p);
    testing::internal::CaptureStdout();
    delete pool;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---- process-wide manager ----

class GlobalPool : public testing::Test {
protected:
    // Runs even when an assertion ends a test early, so no pools carry over into the next one.
    // Fini may therefore be called when a test has already called it.
    void TearDown() override { QMT_GlobalMemoryPool_Fini(); }
};

// A request size and the number of bytes by which the total grows once the class serving it needs
// another block.
struct ClassCase {
    uint64_t request;
    uint64_t block;
};

// Requests of one size are repeated until the pools grow; the growth is one
// block of the class that served them.
TEST_F(GlobalPool, SizeClasses)
{
    // Both sides of each class limit are listed: 500 is still served from 2048-byte blocks, 501
    // already from 20480-byte ones. In the last class a single request may fill a whole block.
    const ClassCase cases[] = {{1, 2048},          {500, 2048},         {501, 20480},     {5120, 20480},
                               {5121, 204800},     {51200, 204800},     {51201, 2097152}, {512000, 2097152},
                               {512001, 10485760}, {10485760, 10485760}};
    for (const ClassCase& c : cases) {
        // The cap of 4 GiB is far above what a case uses, so it cannot be the reason for a
        // refusal.
        ASSERT_EQ(QMT_GlobalMemoryPool_Init(1ull << 32), 0);
        const uint64_t start = QMT_GlobalMemoryPool_GetTotalSize();
        std::vector<void*> ptrs;
        // The pre-allocated block is used up first without changing the total. For 1-byte requests
        // that takes 2048 / 16 = 128 pieces, and the 129th makes the pool grow.
        while (QMT_GlobalMemoryPool_GetTotalSize() == start) {
            void* p = QMT_GlobalMemoryPool_Alloc(c.request);
            ASSERT_NE(p, nullptr) << c.request;
            EXPECT_TRUE(Aligned(p)) << c.request;
            ptrs.push_back(p);
            // Stops a pool that never grows; 129 pieces is the most a case needs.
            ASSERT_LT(ptrs.size(), 200u) << c.request;
        }
        EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize() - start, c.block) << c.request;
        for (void* p : ptrs) QMT_GlobalMemoryPool_Free(p);
        // Gives the next case fresh pools with one block per class.
        QMT_GlobalMemoryPool_Fini();
    }
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(1ull << 32), 0);
    EXPECT_EQ(QMT_GlobalMemoryPool_Alloc(10485761), nullptr);
}

TEST_F(GlobalPool, FourSmallRequestsShareABlock)
{
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(1ull << 30), 0);
    const uint64_t start = QMT_GlobalMemoryPool_GetTotalSize();
    // The sum is 2048 + 20480 + 204800 + 2097152 + 10485760.
    EXPECT_EQ(start, 12810240u);  // one pre-allocated block per class
    EXPECT_EQ(QMT_GlobalMemoryPool_GetIdleSize(), 12810240u);
    std::vector<uint8_t*> ptrs;
    for (int i = 0; i < 4; ++i) ptrs.push_back(static_cast<uint8_t*>(QMT_GlobalMemoryPool_Alloc(500)));
    // 500 rounds up to 512, so the pieces start at 0, 512, 1024 and 1536 and fill the 2048-byte
    // block exactly.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ptrs[i] - ptrs[0], 512 * i);
    EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize(), start);
    EXPECT_EQ(QMT_GlobalMemoryPool_GetIdleSize(), start - 2048);
    // The fifth piece finds no room and adds one more block of its class.
    ptrs.push_back(static_cast<uint8_t*>(QMT_GlobalMemoryPool_Alloc(500)));
    ASSERT_NE(ptrs.back(), nullptr);
    EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize(), start + 2048);
    for (uint8_t* p : ptrs) QMT_GlobalMemoryPool_Free(p);
}

TEST_F(GlobalPool, CapRefusesWhatIdleSpaceCannotServe)
{
    // The cap is below the 12810240 bytes allocated up front, yet Init succeeds: the cap limits
    // growth, not the first block of each class.
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(4096), 0);
    std::vector<void*> ptrs;
    for (int i = 0; i < 4; ++i) {
        ptrs.push_back(QMT_GlobalMemoryPool_Alloc(500));
        ASSERT_NE(ptrs.back(), nullptr) << i;
    }
    EXPECT_EQ(QMT_GlobalMemoryPool_Alloc(500), nullptr);
    // Other classes still have their pre-allocated block idle.
    void* mid = QMT_GlobalMemoryPool_Alloc(5000);
    EXPECT_NE(mid, nullptr);
    QMT_GlobalMemoryPool_Free(mid);
    // The piece freed is the last one carved, so its 512 bytes can be used again without growth
    // and the cap does not matter.
    QMT_GlobalMemoryPool_Free(ptrs.back());
    ptrs.pop_back();
    EXPECT_NE(QMT_GlobalMemoryPool_Alloc(500), nullptr);
}

TEST_F(GlobalPool, ForeignPointersNotReadyAndFini)
{
    // Holds only because the tests before this one shut the manager down.
    EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize(), 0u);
    EXPECT_EQ(QMT_GlobalMemoryPool_Alloc(16), nullptr);
    int local = 0;
    QMT_GlobalMemoryPool_Free(&local);
    QMT_GlobalMemoryPool_Free(nullptr);

    // InitEx reports success as true, Init as 0.
    ASSERT_TRUE(QMT_GlobalMemoryPool_InitEx(1ull << 30));
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(1ull << 30), 0);  // pools of the first call remain
    EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize(), 12810240u);
    auto* p = static_cast<uint8_t*>(QMT_GlobalMemoryPool_Alloc(64));
    ASSERT_NE(p, nullptr);
    QMT_GlobalMemoryPool_Free(&local);
    QMT_GlobalMemoryPool_Free(p + 16);
    // 64 is already a multiple of 16, so exactly that much is taken; the two foreign frees above
    // gave nothing back.
    EXPECT_EQ(QMT_GlobalMemoryPool_GetIdleSize(), 12810240u - 64);
    QMT_GlobalMemoryPool_Free(p);
    EXPECT_EQ(QMT_GlobalMemoryPool_GetIdleSize(), 12810240u);

    QMT_GlobalMemoryPool_Fini();
    EXPECT_EQ(QMT_GlobalMemoryPool_GetTotalSize(), 0u);
    EXPECT_EQ(QMT_GlobalMemoryPool_GetIdleSize(), 0u);
    EXPECT_EQ(QMT_GlobalMemoryPool_Alloc(16), nullptr);
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(1ull << 30), 0);
    EXPECT_NE(QMT_GlobalMemoryPool_Alloc(16), nullptr);
}

TEST_F(GlobalPool, ConcurrentUseKeepsPiecesApart)
{
    ASSERT_EQ(QMT_GlobalMemoryPool_Init(256ull << 20), 0);
    std::vector<std::thread> threads;
    // Worker threads count their failures here, and the main thread checks the sum once after
    // joining.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            std::vector<std::pair<uint8_t*, size_t>> live;
            // Fixed seeds, different per thread, give the same request sizes on each run.
            uint32_t seed = 12345u + (uint32_t)t;
            for (int i = 0; i < 3000; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Sizes from 1 to 6000 reach three of the classes. The shift skips the low bits of
                // the generator, which repeat after few steps.
                size_t size = 1 + (seed >> 8) % 6000;
                auto* p = static_cast<uint8_t*>(QMT_GlobalMemoryPool_Alloc(size));
                if (p == nullptr || !Aligned(p)) {
                    ++failures;
                    continue;
                }
                // The fill value is 1 to 8, one per thread, so a piece overwritten by another
                // thread no longer reads as t + 1.
                memset(p, t + 1, size);
                live.emplace_back(p, size);
                // The lowest bit of the seed flips each round, so at least every second round
                // frees a piece. With at most 21 live pieces of up to 6000 bytes in each of 8
                // threads, about 1 MB is in use, far below the cap, and a null result is a real
                // failure.
                if (live.size() > 20 || (seed & 1)) {
                    // The oldest piece goes first, so it has lived through later allocations of
                    // all threads before its content is checked.
                    auto [q, n] = live.front();
                    for (size_t k = 0; k < n; ++k) {
                        if (q[k] != t + 1) {
                            ++failures;
                            break;
                        }
                    }
                    QMT_GlobalMemoryPool_Free(q);
                    live.erase(live.begin());
                }
            }
            for (auto [q, n] : live) QMT_GlobalMemoryPool_Free(q);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace

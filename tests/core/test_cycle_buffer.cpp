// Cycle buffer: the capacity-8 table, refusals, wrap order and a seeded run
// against a model that keeps the same fill rule.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "kavrin/CycleBuffer.h"
#include "pool_core_fixture.h"

using Kavrin::CCycleBuffer;

namespace {

std::string Take(CCycleBuffer& buf, DWORD n)
{
    std::string out(n, '\0');
    if (!buf.Read(out.data(), n)) return "<fail>";
    return out;
}

TEST(CycleBuffer, EightBytesFillAnEmptyBufferAndOneMoreIsRefused)
{
    CCycleBuffer buf(8);
    ASSERT_TRUE(buf.InitCheck());
    EXPECT_TRUE(buf.IsEmpty());
    EXPECT_TRUE(buf.Write("abcdefgh", 8));
    EXPECT_EQ(buf.GetDataLen(), 8u);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(buf.Write("i", 1));
    EXPECT_EQ(CoreBase_GetLastError(), 43u);
    EXPECT_EQ(Take(buf, 8), "abcdefgh");
    EXPECT_TRUE(buf.IsEmpty());
}

TEST(CycleBuffer, AWrappingWriteLeavesOneByteFree)
{
    CCycleBuffer buf(8);
    ASSERT_TRUE(buf.Write("012345", 6));
    EXPECT_EQ(Take(buf, 4), "0123");
    ASSERT_TRUE(buf.Write("ABCDE", 5));  // 2 bytes at the end, 3 at the start
    EXPECT_EQ(buf.GetDataLen(), 7u);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(buf.Write("x", 1));  // would reach the read position
    EXPECT_EQ(CoreBase_GetLastError(), 43u);
    char out[8] = {0};
    EXPECT_EQ(buf.ReadAll(out), 7);
    EXPECT_EQ(std::string(out, 7), "45ABCDE");
    EXPECT_TRUE(buf.IsEmpty());
}

TEST(CycleBuffer, RefusalsChangeNothing)
{
    CCycleBuffer buf(8);
    ASSERT_TRUE(buf.Write("abc", 3));
    char out[8];
    EXPECT_FALSE(buf.Read(out, 4));  // more than held
    EXPECT_EQ(buf.GetDataLen(), 3u);
    // A length near 2^32 must not wrap the position sums and overrun the area.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(buf.Write("x", 0xFFFFFFFFu));
    EXPECT_EQ(CoreBase_GetLastError(), 43u);
    EXPECT_FALSE(buf.Write("x", 0xFFFFFFFEu));
    EXPECT_EQ(buf.GetDataLen(), 3u);
    EXPECT_EQ(Take(buf, 3), "abc");
    EXPECT_FALSE(buf.Read(out, 1));  // empty
    char empty[1];
    EXPECT_EQ(buf.ReadAll(empty), 0);
}

TEST(CycleBuffer, BoundedReadAllTakesNothingWhenTheDataDoNotFit)
{
    CCycleBuffer buf(16);
    ASSERT_TRUE(buf.Write("0123456789", 10));
    char small[4];
    CoreBase_SetLastError(0);
    EXPECT_EQ(buf.ReadAll(small, sizeof(small)), -1);
    EXPECT_EQ(CoreBase_GetLastError(), 43u);
    EXPECT_EQ(buf.GetDataLen(), 10u);
    char big[16];
    EXPECT_EQ(buf.ReadAll(big, sizeof(big)), 10);
    EXPECT_EQ(std::string(big, 10), "0123456789");
}

TEST(CycleBuffer, ResetEmptiesAndAZeroCapacityBufferIsUnusable)
{
    CCycleBuffer buf(8);
    ASSERT_TRUE(buf.Write("abcde", 5));
    EXPECT_TRUE(buf.Reset());
    EXPECT_TRUE(buf.IsEmpty());
    EXPECT_TRUE(buf.Write("abcdefgh", 8));  // positions back at 0: full again possible

    CCycleBuffer none(0);
    EXPECT_FALSE(none.Write("a", 1));
    char out[1];
    EXPECT_FALSE(none.Read(out, 1));
}

// The same rule as the buffer: a run that ends exactly at the end of the area
// with the read position at 0 may fill it; any other must leave one byte free.
struct RingModel {
    explicit RingModel(DWORD cap) : cap(cap) {}
    bool Write(const std::string& s)
    {
        const DWORD len = (DWORD)s.size();
        if (len > cap - (DWORD)data.size()) return false;
        const bool full = wpos == rpos && data.size() == cap;
        if (full) return false;
        if (wpos >= rpos) {
            if (wpos + len > cap && (wpos - rpos) + len >= cap) return false;
        } else if (wpos + len >= rpos) {
            return false;
        }
        wpos = (wpos + len) % cap;
        for (char c : s) data.push_back(c);
        return true;
    }
    bool Read(DWORD len, std::string* out)
    {
        if (data.empty() || len > data.size()) return false;
        out->assign(data.begin(), data.begin() + len);
        data.erase(data.begin(), data.begin() + len);
        rpos = (rpos + len) % cap;
        return true;
    }
    DWORD cap, wpos = 0, rpos = 0;
    std::deque<char> data;
};

TEST(CycleBuffer, SeededRunMatchesTheModel)
{
    for (DWORD cap : {1u, 7u, 64u}) {
        std::mt19937 rng(cap * 7919u);
        CCycleBuffer buf(cap);
        RingModel model(cap);
        char next = 'a';
        for (int step = 0; step < 20000; step++) {
            const DWORD len = rng() % (cap + 2);
            if (rng() % 2 == 0) {
                std::string s;
                for (DWORD i = 0; i < len; i++) s.push_back(next = next == 'z' ? 'a' : (char)(next + 1));
                ASSERT_EQ(buf.Write(s.data(), len) != FALSE, model.Write(s)) << "cap " << cap << " step " << step;
            } else {
                std::string want;
                std::string got(len, '\0');
                const bool ok = model.Read(len, &want);
                ASSERT_EQ(buf.Read(got.data(), len) != FALSE, ok) << "cap " << cap << " step " << step;
                if (ok) {
                    ASSERT_EQ(got, want);
                }
            }
            ASSERT_EQ(buf.GetDataLen(), (DWORD)model.data.size());
        }
    }
}

// Everything held, in order (the buffer is emptied).
std::string Drain(CCycleBuffer& buf)
{
    std::string out(buf.GetDataLen() + 8, '\0');
    const LONG n = buf.ReadAll(out.data(), (DWORD)out.size());
    return n < 0 ? "<fail>" : out.substr(0, (size_t)n);
}

// Capacity 8 in the states that matter to a copy: empty, part held, wrapped, full.
struct CycleState {
    const char* name;
    const char* written;
    DWORD read;
    const char* more;
    const char* held;
};
const CycleState kStates[] = {
    {"empty", "", 0, "", ""},
    {"part held", "abc", 1, "", "bc"},
    {"wrapped", "012345", 4, "ABCDE", "45ABCDE"},
    {"full", "abcdefgh", 0, "", "abcdefgh"},
};

void Fill(CCycleBuffer& buf, const CycleState& st)
{
    for (const char* pRun : {st.written, st.more}) {
        if (*pRun != '\0') {
            ASSERT_TRUE(buf.Write(pRun, (DWORD)strlen(pRun)));
        }
        if (pRun == st.written && st.read > 0) {
            std::string skip(st.read, '\0');
            ASSERT_TRUE(buf.Read(skip.data(), st.read));
        }
    }
}

TEST(CycleBuffer, ACopyHoldsTheSameBytesApartFromItsSource)
{
    for (const CycleState& st : kStates) {
        SCOPED_TRACE(st.name);
        CCycleBuffer src(8);
        Fill(src, st);
        CCycleBuffer copy(src);
        ASSERT_TRUE(copy.InitCheck());
        EXPECT_EQ(copy.GetDataLen(), src.GetDataLen());
        EXPECT_EQ(Drain(copy), st.held);
        // Taking the copy's bytes left the source's where they were.
        EXPECT_EQ(src.GetDataLen(), (DWORD)strlen(st.held));
        ASSERT_TRUE(copy.Reset());
        EXPECT_TRUE(copy.Write("12345678", 8)) << "the copy has the source's capacity";
        EXPECT_EQ(Drain(src), st.held);
    }
}

TEST(CycleBuffer, AssignmentReplacesCapacityAndBytes)
{
    for (const CycleState& st : kStates) {
        SCOPED_TRACE(st.name);
        CCycleBuffer src(8);
        Fill(src, st);
        CCycleBuffer dst(4);
        ASSERT_TRUE(dst.Write("xy", 2));
        dst = src;
        EXPECT_EQ(Drain(dst), st.held);
        ASSERT_TRUE(dst.Reset());
        EXPECT_TRUE(dst.Write("12345678", 8));
        EXPECT_EQ(Drain(src), st.held);
    }
    CCycleBuffer self(8);
    ASSERT_TRUE(self.Write("012345", 6));
    ASSERT_EQ(Take(self, 4), "0123");
    ASSERT_TRUE(self.Write("ABCDE", 5));
    CCycleBuffer& alias = self;
    self = alias;
    EXPECT_EQ(Drain(self), "45ABCDE") << "assigning a buffer to itself changes nothing";
}

// One thread writes numbered 4-byte runs, one reads them, both and a third thread ask for
// the length meanwhile: every answer is whole runs within the capacity, a run is written
// when the length leaves room for it (and a free run: the fill rule) and read when the
// length holds one, and the runs come out in order.
TEST(CycleBuffer, LengthAskedWhileOthersWriteAndReadIsWholeRuns)
{
    constexpr uint32_t kRuns = 20000;
    constexpr DWORD kRun = sizeof(uint32_t);
    constexpr DWORD kCapacity = 16 * kRun;
    CCycleBuffer buf(kCapacity);
    ASSERT_TRUE(buf.InitCheck());
    std::atomic<bool> bWriterDone{false}, bReaderDone{false}, bFailed{false};
    uint32_t dwOutOfOrder = 0;
    std::thread writer([&] {
        for (uint32_t i = 0; i < kRuns && !bFailed;) {
            if (buf.GetDataLen() + 2 * kRun > kCapacity) {
                std::this_thread::yield();
                continue;
            }
            if (!buf.Write(&i, kRun)) {
                bFailed = true;  // nothing more for the reader to wait for
                break;
            }
            ++i;
        }
        bWriterDone = true;
    });
    std::thread reader([&] {
        for (uint32_t i = 0; i < kRuns && !bFailed;) {
            if (buf.GetDataLen() < kRun) {
                std::this_thread::yield();
                continue;
            }
            uint32_t v = kRuns;
            if (!buf.Read(&v, kRun)) {
                bFailed = true;
                break;
            }
            if (v != i) ++dwOutOfOrder;
            ++i;
        }
        bReaderDone = true;
    });
    uint32_t dwBad = 0;
    while (!bWriterDone || !bReaderDone) {
        const DWORD dwLen = buf.GetDataLen();
        if (dwLen % kRun != 0 || dwLen > kCapacity) ++dwBad;
        std::this_thread::yield();
    }
    writer.join();
    reader.join();
    EXPECT_EQ(dwBad, 0u);
    EXPECT_FALSE(bFailed) << "a run that the length had room for was refused, or one it held was missing";
    EXPECT_EQ(dwOutOfOrder, 0u);
    EXPECT_TRUE(buf.IsEmpty());
}

class CycleBufferPool : public pooltest::PoolCoreTest {};

// The private part of a buffer and of each copy comes from the pool of kind 1.
TEST_F(CycleBufferPool, PrivatePartsComeFromKindOne)
{
    const int32_t index = CoreBase_GetMemPoolIndex(1);
    ASSERT_GE(index, 0);
    const DWORD before = Stat(index).second;
    {
        CCycleBuffer a(16);
        EXPECT_EQ(Stat(index).second, before + 1);
        CCycleBuffer b(a);
        CCycleBuffer c(4);
        EXPECT_EQ(Stat(index).second, before + 3);
        c = a;
        EXPECT_EQ(Stat(index).second, before + 3) << "the old private part went back";
    }
    EXPECT_EQ(Stat(index).second, before);
}

}  // namespace

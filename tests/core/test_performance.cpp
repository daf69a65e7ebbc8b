// Performance monitor: its log lines, the interval limits, switching, and a
// counter source that cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "Performance.h"
#include "corec_test_util.h"
#include "dered_test_support.h"

using namespace Kavrin;

namespace {

using corec::WaitFor;

// Runs CPerformanceBase both as a parser of status text and as a monitor thread whose results are
// seen as log lines. The fixture's m_sink collects those lines, and kLine is the prefix by which
// the tests count and fetch them. PerformanceMonitor starts, re-times or stops the thread, and a
// start or a changed interval gives a sample at once, so the tests get several lines without
// waiting out the minimum of 5 seconds. SetStatusPath swaps the source file for a made-up one in
// the failure test.
const char* const kLine = "CPerformanceBase::QueryPerformance, ThreadCount[";

class PerformanceTest : public corec::CoreTest {
protected:
    void TearDown() override
    {
        // The path is set through a static function, so a fake one would carry over into later
        // tests in the same process.
        CPerformanceBase::SetStatusPath(nullptr);
        corec::CoreTest::TearDown();
    }
    static void WriteStatus(const std::string& path, int threads, unsigned long long vmKB, unsigned long long rssKB)
    {
        std::ofstream out(path, std::ios::trunc);
        out << "Name:\tfake\nThreads:\t" << threads << "\nVmSize:\t" << vmKB << " kB\nVmRSS:\t" << rssKB << " kB\n";
    }
};

TEST(PerformanceParse, ReadsTheStatusFigures)
{
    PerformanceSample s = {};
    // The lines stand in another order than in the next sample, so the parser must find them by
    // label, not by position.
    ASSERT_TRUE(CPerformanceBase::ParseStatus("Name:\tx\nVmSize:\t  123456 kB\nVmRSS:\t 789 kB\nThreads:\t17\n", &s));
    EXPECT_EQ(s.dwThreadCount, 17u);
    EXPECT_EQ(s.dwVirtualKB, 123456u);
    EXPECT_EQ(s.dwWorkingSetKB, 789u);
    // Sizes above 4 GiB keep their value (no wrap of a 32-bit byte count).
    ASSERT_TRUE(CPerformanceBase::ParseStatus("Threads:\t3\nVmSize:\t8388608 kB\nVmRSS:\t6291456 kB\n", &s));
    // 8388608 kB is 8 GiB, or 8589934592 bytes, twice what 32 bits can count; kept in KB it fits.
    EXPECT_EQ(s.dwVirtualKB, 8388608u);
    EXPECT_EQ(s.dwWorkingSetKB, 6291456u);
    // One missing or non-numeric figure fails the whole parse: here VmRSS is absent, next Threads
    // is a letter.
    EXPECT_FALSE(CPerformanceBase::ParseStatus("Threads:\t3\nVmSize:\t10 kB\n", &s));
    EXPECT_FALSE(CPerformanceBase::ParseStatus("Threads:\tx\nVmSize:\t10 kB\nVmRSS:\t1 kB\n", &s));
    EXPECT_FALSE(CPerformanceBase::ParseStatus(nullptr, &s));
}

TEST_F(PerformanceTest, WritesTheProcessFiguresAtOnce)
{
    CPerformanceBase perf;
    ASSERT_TRUE(perf.PerformanceMonitor(1, 5000));
    ASSERT_TRUE(m_sink.WaitCount(kLine, 1));
    const std::string line = m_sink.Lines(kLine).at(0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        line, m, std::regex(R"(ThreadCount\[(\d+)\], VirtualBytes\[ *(\d+)\]KByte, WorkingSet\[ *(\d+)\]KByte)")))
        << line;
    EXPECT_GT(std::stoul(m[1]), 1ul);
    EXPECT_GT(std::stoul(m[2]), 1000ul);
    EXPECT_GT(std::stoul(m[3]), 100ul);
    EXPECT_LE(std::stoul(m[3]), std::stoul(m[2]));
    EXPECT_NE(line.find("[INF]"), std::string::npos) << line;
    EXPECT_TRUE(perf.PerformanceMonitor(0, 5000));
    EXPECT_FALSE(perf.IsRunning());
}

TEST_F(PerformanceTest, IntervalIsClamped)
{
    CPerformanceBase perf;
    ASSERT_TRUE(perf.PerformanceMonitor(1, 1000));
    // Requests are held between 5000 and 120000 ms: 1000 is raised, 600000 is lowered, and 120000
    // itself passes unchanged.
    EXPECT_EQ(perf.GetInterval(), 5000u);
    ASSERT_TRUE(perf.PerformanceMonitor(1, 600000));
    EXPECT_EQ(perf.GetInterval(), 120000u);
    ASSERT_TRUE(perf.PerformanceMonitor(1, 120000));
    EXPECT_EQ(perf.GetInterval(), 120000u);
    ASSERT_TRUE(perf.Stop());
}

TEST_F(PerformanceTest, SameIntervalLeavesTheThreadOtherIntervalSamplesAtOnce)
{
    CPerformanceBase perf;
    ASSERT_TRUE(perf.PerformanceMonitor(1, 60000));
    ASSERT_TRUE(m_sink.WaitCount(kLine, 1));
    ASSERT_TRUE(perf.PerformanceMonitor(1, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The next regular sample is 60 s away, so a second line within 300 ms could come only from a
    // restart or a wake-up.
    EXPECT_EQ(m_sink.Count(kLine), 1u);
    ASSERT_TRUE(perf.PerformanceMonitor(1, 70000));
    EXPECT_TRUE(m_sink.WaitCount(kLine, 2));
    EXPECT_EQ(perf.GetInterval(), 70000u);
    // Stopped: no more lines; a new start writes one at once again.
    ASSERT_TRUE(perf.PerformanceMonitor(0, 70000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_sink.Count(kLine), 2u);
    ASSERT_TRUE(perf.PerformanceMonitor(1, 70000));
    EXPECT_TRUE(m_sink.WaitCount(kLine, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_sink.Count(kLine), 3u);  // no leftover wake-up from the earlier run
}

TEST_F(PerformanceTest, UnreadableCounterKeepsThePreviousFigures)
{
    const std::string status = dtest::TempDir("perf_status") + "/status";
    WriteStatus(status, 42, 5000000, 3000);
    CPerformanceBase::SetStatusPath(status.c_str());
    CPerformanceBase perf;
    ASSERT_TRUE(perf.PerformanceMonitor(1, 60000));
    ASSERT_TRUE(m_sink.WaitCount(kLine, 1));
    // Both sizes are right-aligned in 13 columns, so 5000000 has six blanks before it and 3000 has
    // nine.
    EXPECT_NE(m_sink.Lines(kLine).at(0).find(
                  "ThreadCount[42], VirtualBytes[      5000000]KByte, WorkingSet[         3000]KByte"),
              std::string::npos)
        << m_sink.Lines(kLine).at(0);

    std::remove(status.c_str());
    // A call with 60000 again would leave the thread asleep; 61000 and then 62000 each force a
    // read of the file that is now gone.
    ASSERT_TRUE(perf.PerformanceMonitor(1, 61000));  // samples at once
    ASSERT_TRUE(m_sink.WaitCount(kLine, 2));
    ASSERT_TRUE(perf.PerformanceMonitor(1, 62000));
    ASSERT_TRUE(m_sink.WaitCount(kLine, 3));
    for (const std::string& l : m_sink.Lines(kLine)) EXPECT_NE(l.find("ThreadCount[42]"), std::string::npos) << l;
    EXPECT_EQ(m_sink.Count("CPerformanceBase::QueryPerformanceWin, PdhQuery Failed!"), 2u);
    // The reading error itself is logged once per process.
    EXPECT_EQ(m_sink.Count("MIRP_Performance_Monitor,CPerformanceBase::PdhQuery"), 1u);
    EXPECT_NE(m_sink.Lines("MIRP_Performance_Monitor,CPerformanceBase::PdhQuery").at(0).find(status),
              std::string::npos);
    ASSERT_TRUE(perf.Stop());
}

TEST_F(PerformanceTest, CreatedAndRegisteredByTheCore)
{
    // The core's own monitor exists after initialisation and is not running.
    CPerformanceBase* core = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetPerformance();
    ASSERT_NE(core, nullptr);
    EXPECT_FALSE(core->IsRunning());
    CPerformanceBase* extra = PerformanceCreate();
    ASSERT_NE(extra, nullptr);
    ASSERT_TRUE(extra->PerformanceMonitor(1, 5000));
    ASSERT_TRUE(m_sink.WaitCount(kLine, 1));
    PerformanceDestroy(extra);  // stops and deletes
    PerformanceDestroy(nullptr);
    EXPECT_TRUE(m_sink.WaitCount("Utils_Assert!", 1));
}

}  // namespace

// Time-consumption probes: start checks, the line of a period, bulk additions and
// one real pass of the shared 5 s timer proxy.
#include <gtest/gtest.h>

#include <string>

#include "CoreGlobalCtrlBase.h"
#include "TimeConsuming.h"
#include "corec_test_util.h"

namespace {

using Kavrin::CTimeConsuming;
using Kavrin::CTimeConsumingMgr;

class TimeConsumingTest : public corec::CoreTest {
protected:
    CTimeConsumingMgr* Mgr() { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetTimeConsumingMgr(); }
    // The probe of a handle; the caller holds no lock, the test is the only user.
    CTimeConsuming* Probe(int32_t h) { return static_cast<CTimeConsuming*>(Mgr()->GetMember(h)); }
};

TEST(TimeConsumingBeforeInit, NoManagerAndNoProbe)
{
    EXPECT_EQ(Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetTimeConsumingMgr(), nullptr);
    EXPECT_EQ(CoreBase_CreateTimeConsumingTest(1, 1, "x"), -1);
}

TEST_F(TimeConsumingTest, StartRefusesBadRecords)
{
    ASSERT_NE(Mgr(), nullptr);
    const std::string k256(256, 'n');
    const std::string k255(255, 'n');
    struct Case {
        DWORD value, tags;
        const char* name;
        bool ok;
    } cases[] = {
        {1, 9, "Parse", false}, {0, 2, "Parse", false},      {1, 0, "Parse", false},     {1, 2, nullptr, false},
        {1, 2, "", false},      {1, 2, k256.c_str(), false}, {1, 8, k255.c_str(), true},
    };
    for (const Case& c : cases) {
        const int32_t h = CoreBase_CreateTimeConsumingTest(c.value, c.tags, c.name);
        EXPECT_EQ(h >= 0, c.ok) << c.value << "/" << c.tags;
        if (h >= 0) CoreBase_DestroyTimeConsumingTest((DWORD)h);
    }
    EXPECT_EQ(Mgr()->GetMemberNum(), 0u);
}

TEST_F(TimeConsumingTest, ThePeriodLineGivesCountsAndAveragesThenStartsAfresh)
{
    const int32_t h = CoreBase_CreateTimeConsumingTest(7, 2, "Parse");
    ASSERT_GE(h, 0);
    CTimeConsuming* p = Probe(h);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->AddTime(0, 10));
    EXPECT_TRUE(p->AddTime(0, 30));
    EXPECT_FALSE(p->AddTime(2, 5));  // tag not in use
    EXPECT_EQ(CTimeConsuming::LogCallBack(p), 1);
    EXPECT_TRUE(m_sink.Wait("Parse, Tag1[2][20]ms, Tag2[0][0]ms", 5000)) << m_sink.Tail(5);
    EXPECT_EQ(CTimeConsuming::LogCallBack(p), 1);
    EXPECT_TRUE(m_sink.Wait("Parse, Tag1[0][0]ms, Tag2[0][0]ms", 5000)) << m_sink.Tail(5);
    EXPECT_EQ(CTimeConsuming::LogCallBack(nullptr), 0);
    CoreBase_DestroyTimeConsumingTest((DWORD)h);
}

TEST_F(TimeConsumingTest, BulkAdditionsSkipNegativeEntries)
{
    const int32_t h = CoreBase_CreateTimeConsumingTest(1, 3, "Bulk");
    ASSERT_GE(h, 0);
    CTimeConsuming* p = Probe(h);
    const int32_t first[] = {4, -1, 6};
    const int32_t second[] = {8, 2};
    EXPECT_TRUE(p->AddTimes(first, 3));
    EXPECT_TRUE(p->AddTimes(second, 2));
    EXPECT_FALSE(p->AddTimes(first, 4));  // more than the tags in use
    EXPECT_FALSE(p->AddTimes(first, 0));
    CTimeConsuming::LogCallBack(p);
    EXPECT_TRUE(m_sink.Wait("Bulk, Tag1[2][6]ms, Tag2[1][2]ms, Tag3[1][6]ms", 5000)) << m_sink.Tail(5);
    CoreBase_DestroyTimeConsumingTest((DWORD)h);
}

TEST_F(TimeConsumingTest, TheSharedProxyWritesTheLineEveryFiveSeconds)
{
    const int32_t h = CoreBase_CreateTimeConsumingTest(1, 1, "RealPass");
    ASSERT_GE(h, 0);
    Probe(h)->AddTime(0, 12);
    EXPECT_TRUE(m_sink.Wait("RealPass, Tag1[1][12]ms", 15000)) << m_sink.Tail(5);
    // A second probe while the first is live; Fini below tears both down with the manager.
    EXPECT_GE(CoreBase_CreateTimeConsumingTest(1, 1, "Second"), 0);
}

}  // namespace

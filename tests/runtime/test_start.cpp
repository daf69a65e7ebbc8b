// Reference-counted start and stop of the runtime. The error slot is the
// visible piece of state: it is valid exactly while the runtime runs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "QMT.h"

namespace {

// Stores a value and reads it back; both steps work only while the runtime is up. The probe
// overwrites the error number held before.
bool Running() { return QMT_SetErrorNo(5) == 0 && QMT_GetErrorNo() == 5u; }

TEST(Start, NestedPairsStopOnlyAtTheLastFini)
{
    ASSERT_FALSE(Running());
    ASSERT_EQ(QMT_Init(), 0);
    ASSERT_EQ(QMT_Init(), 0);
    EXPECT_TRUE(Running());
    QMT_Fini();
    EXPECT_TRUE(Running()) << "one start still counted";
    QMT_Fini();
    EXPECT_FALSE(Running());
}

TEST(Start, FiniAtZeroDoesNotWrapTheCount)
{
    // Both stops arrive at a count of 0. If they pushed it below that, the next start would not
    // bring the runtime up.
    QMT_Fini();
    QMT_Fini();
    ASSERT_EQ(QMT_Init(), 0);
    EXPECT_TRUE(Running()) << "the start after unpaired stops is a real first start";
    QMT_Fini();
    EXPECT_FALSE(Running());
}

TEST(Start, StoppedRuntimeStartsAgain)
{
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(QMT_Init(), 0);
        EXPECT_TRUE(Running()) << round;
        QMT_Fini();
        EXPECT_FALSE(Running()) << round;
    }
}

TEST(Start, ConcurrentPairsLeaveItStopped)
{
    // This start keeps the count at 1 or more during the 8 x 200 = 1600 pairs, so none of them
    // stops the runtime. One lost update would show in the checks after the join.
    ASSERT_EQ(QMT_Init(), 0);  // held across the storm
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                if (QMT_Init() == 0) QMT_Fini();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Running());
    QMT_Fini();
    EXPECT_FALSE(Running());
}

TEST(Start, StopLogServiceKeepsTheCountAndVersionIsFixed)
{
    EXPECT_EQ(QMT_GetVersion(), 0x0101000Cu);
    ASSERT_EQ(QMT_Init(), 0);
    // Stopping the log service must not use up a start, so one QMT_Fini is still needed to stop
    // the runtime.
    QMT_StopLogService();
    EXPECT_TRUE(Running());
    QMT_Fini();
    EXPECT_FALSE(Running());
}

}  // namespace

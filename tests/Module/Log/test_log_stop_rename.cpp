// A log file still open when the log service stops is finished: it leaves "_w.log"
// for ".log", whether the host finalises or only the writer is stopped.
#include "dered_test_support.h"
#include "log_test_util.h"

using namespace logtest;

namespace {

class LogStopRename : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // No zlib: the files stay as they are written.
        ASSERT_TRUE(Ctrl()->SetDllLoadPath(3, "/nonexistent/dir/libz-none.so.9"));
    }

    std::vector<std::string> Files() { return ListDir(dir); }

    std::string Content() { return ReadFiles(dir); }

    void WriteAndWait(const char* text)
    {
        CoreBase_WriteLog(1, "%s", text);
        ASSERT_TRUE(WaitFor([&] { return Content().find(text) != std::string::npos; }));
    }

    std::string dir;
};

TEST_F(LogStopRename, FiniFinishesTheOpenFile)
{
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    WriteAndWait("before fini");
    ASSERT_EQ(Files().size(), 1u);
    ASSERT_TRUE(EndsWith(Files()[0], "_w.log")) << Files()[0];
    const std::string strOpen = Files()[0];

    CoreBase_Fini();
    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    // The same name without "_w", and nothing lost.
    EXPECT_EQ(files[0], strOpen.substr(0, strOpen.size() - 6) + ".log");
    EXPECT_NE(ReadFile(dir + "/" + files[0]).find("before fini"), std::string::npos);

    Ctrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());  // for TearDown
}

TEST_F(LogStopRename, EveryStopFinishesItsFileAndLeavesNoneUnfinished)
{
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    WriteAndWait("first run");
    Service()->Stop();
    ASSERT_FALSE(Service()->IsWriterRunning());
    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(EndsWith(files[0], "_w.log")) << files[0];
    EXPECT_TRUE(EndsWith(files[0], ".log")) << files[0];

    // Logging again opens a new file; finalising finishes that one too.
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    WriteAndWait("second run");
    CoreBase_Fini();
    files = Files();
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files) {
        EXPECT_FALSE(EndsWith(f, "_w.log")) << f;
        EXPECT_TRUE(EndsWith(f, ".log")) << f;
    }
    EXPECT_NE(ReadFile(dir + "/" + files[0]).find("first run"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/" + files[1]).find("second run"), std::string::npos);

    Ctrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());  // for TearDown
}

}  // namespace

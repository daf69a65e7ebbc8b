// The writer thread's outputs and its start and stop, including stops asked from its own callback.
#include <atomic>

#include "dered_test_support.h"
#include "log_test_util.h"

using namespace logtest;

namespace {

// The callback runs on the writer thread while the test body runs on its own, so these tests wait
// on conditions instead of checking state straight after a write.
class LogWriter : public SinkTest {
protected:
    // Takes over as the callback after the first sink is removed, so lines from before and after
    // the change can be told apart.
    Sink second;
    // Atomic because the hook raises it on the writer thread while the test thread polls it.
    std::atomic<int> stops{0};
};

TEST_F(LogWriter, CallbackThatSwitchesTheOutputsOffDoesNotJoinItself)
{
    std::string dir = dtest::TempDir("log_selfstop");
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    // Set before the callback is registered, so the hook is in place when the writer delivers the
    // first line.
    sink.hook = [&](const Record& r) {
        if (r.text.find("STOP-NOW") != std::string::npos) {
            // On the writer thread: file and debugger off leaves no output.
            CoreBase_SetLogFile(0, nullptr, FALSE);
            // Counted only after the call returns. If the writer waited for its own thread to end,
            // the count would stay 0 and the wait below would fail.
            ++stops;
        }
    };
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    CoreBase_WriteLog(2, "STOP-NOW");
    ASSERT_TRUE(WaitFor([&] { return stops.load() == 1; }));
    EXPECT_FALSE(Service()->IsOutputOn(LOG_OUTPUT_FILE));
    // The callback is still set: the next line starts a new writer, which joins the old one.
    ASSERT_EQ(CoreBase_WriteLog(2, "AFTER-STOP"), 1);
    EXPECT_TRUE(sink.WaitText("AFTER-STOP"));
    EXPECT_TRUE(Service()->IsWriterRunning());
    // Nothing more went to the file after it was switched off.
    EXPECT_EQ(ReadFiles(dir).find("AFTER-STOP"), std::string::npos);
}

TEST_F(LogWriter, CallbackThatRemovesItselfStopsTheWriter)
{
    // The callback is cleared from inside its own call, so the writer loses its last output while
    // still handling a line.
    sink.hook = [&](const Record& r) {
        if (r.text.find("UNREGISTER") != std::string::npos) CoreBase_SetLogCallBack(0, nullptr, nullptr);
    };
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    CoreBase_WriteLog(2, "UNREGISTER");
    ASSERT_TRUE(sink.WaitText("UNREGISTER"));
    // With no output and no callback, lines are dropped.
    EXPECT_TRUE(WaitFor([] { return CoreBase_WriteLog(2, "dropped") == 0; }));
    // A new callback brings the writer back.
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &second));
    CoreBase_WriteLog(2, "second-sink");
    EXPECT_TRUE(second.WaitText("second-sink"));
    // The removed sink must stay silent even though a writer is running again.
    EXPECT_EQ(sink.Count("second-sink"), 0u);
}

TEST_F(LogWriter, ConsolePrintsTheHeadOnceBeforeItsFirstLine)
{
    CoreBase_SetLogHeadInfo("console-head-text");
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // Capture starts before the console is switched on, so a line printed too early would show up
    // in the text.
    testing::internal::CaptureStdout();
    CoreBase_WriteLog(2, "before-console");
    // The first line has to be through the writer while the console is still off; left in the
    // queue, it could be printed once the console comes on.
    Drain();
    ASSERT_TRUE(CoreBase_SetLogPrint(3, 1, TRUE));
    CoreBase_WriteLog(2, "console-one");
    CoreBase_WriteLog(2, "console-two");
    Drain();
    ASSERT_TRUE(CoreBase_SetLogPrint(0, 1, FALSE));
    Drain();  // the batch that printed has been flushed
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("before-console"), std::string::npos);
    const std::string kHead = "RODuziZodi version is 1.1.0.12, 2023_08_11. Async:0.\r\nconsole-head-text\r\n";
    size_t head = out.find(kHead);
    ASSERT_NE(head, std::string::npos) << out;
    // The search starts just past the first head, so a hit would mean the head was printed twice.
    EXPECT_EQ(out.find("console-head-text", head + kHead.size()), std::string::npos);
    size_t one = out.find("console-one\r\n");
    size_t two = out.find("console-two\r\n");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(head, one);
    EXPECT_LT(one, two);
}

TEST_F(LogWriter, HeadInfoThatDoesNotFitIsIgnored)
{
    // Set first so that the file shows which text survives: the refused one must leave this in
    // place, not clear it.
    CoreBase_SetLogHeadInfo("short");
    std::string dir = dtest::TempDir("log_head");
    std::string big(1000, 'h');
    CoreBase_SetLogHeadInfo(big.c_str());  // version line + 1000 + 4 > 1023
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    CoreBase_WriteLog(1, "first line");
    // The directory can still be empty at this point, so that is tested before the first entry is
    // read.
    ASSERT_TRUE(WaitFor([&] {
        return !ListDir(dir).empty() && ReadFile(dir + "/" + ListDir(dir)[0]).find("first line") != std::string::npos;
    }));
    std::string content = ReadFile(dir + "/" + ListDir(dir)[0]);
    EXPECT_EQ(content.rfind("RODuziZodi version is", 0), 0u);
    EXPECT_NE(content.find("\r\nshort\r\n"), std::string::npos);
    EXPECT_EQ(content.find("hhhh"), std::string::npos);
}

TEST_F(LogWriter, FurtherServicesAreLimitedBySixteenRegistrations)
{
    std::vector<Kavrin::CLogService*> created;
    // Twenty attempts go past the limit, so the loop is expected to end on a null result: 15
    // created here plus the core's own make 16.
    for (int i = 0; i < 20; ++i) {
        Kavrin::CLogService* p = CoreBase_CreateLogService();
        if (p == nullptr) break;
        created.push_back(p);
    }
    EXPECT_EQ(created.size(), 15u);  // the core's own service holds the first entry
    // The core's own service cannot be destroyed through the flat function.
    CoreBase_DestroyLogService(Service());
    EXPECT_NE(Service(), nullptr);
    for (auto* p : created) CoreBase_DestroyLogService(p);
    // All places were taken before the loop above, so this succeeds only if destroying a service
    // gives its place back.
    Kavrin::CLogService* again = CoreBase_CreateLogService();
    EXPECT_NE(again, nullptr);
    CoreBase_DestroyLogService(again);
}

TEST_F(LogWriter, FileSettingOfAnotherServiceAlsoSetsTheCore)
{
    std::string dir = dtest::TempDir("log_to");
    Kavrin::CLogService* other = CoreBase_CreateLogService();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(CoreBase_SetLogFilePrefixTo(other, "Other_"));
    // The 0 at the end results in cover mode here, whereas FALSE as the last argument of
    // CoreBase_SetLogFile selects no-cover.
    ASSERT_TRUE(CoreBase_SetLogFileTo(other, 3, dir.c_str(), 0));
    EXPECT_EQ(Service()->GetLogDir(), dir + "/");
    EXPECT_EQ(other->GetMode(), (DWORD)LOG_MODE_COVER);
    CoreBase_WriteLogTo(other, 1, "through other");
    // Picks the file by prefix because the core is now set to the same directory and may have a
    // file there too. Until a match exists it returns an empty string, which keeps the wait
    // polling.
    auto otherFile = [&] {
        for (const std::string& f : ListDir(dir))
            if (f.rfind("Other_", 0) == 0) return ReadFile(dir + "/" + f);
        return std::string();
    };
    ASSERT_TRUE(WaitFor([&] { return otherFile().find("through other") != std::string::npos; }));
    std::string content = otherFile();
    // The version appears here as an ordinary line with a level tag, unlike the bare version line
    // that heads the core's files.
    EXPECT_NE(content.find("][INF] RODuziZodi version is 1.1.0.12"), std::string::npos);
    EXPECT_NE(content.find("The storage path of core log: " + dir + "/"), std::string::npos);
    CoreBase_DestroyLogService(other);
}

TEST_F(LogWriter, PrefixLongerThan30IsIgnored)
{
    // The limit is inclusive: 31 characters are refused and 30 accepted.
    ASSERT_FALSE(CoreBase_SetLogFilePrefix(std::string(31, 'p').c_str()));
    ASSERT_TRUE(CoreBase_SetLogFilePrefix(std::string(30, 'p').c_str()));
    ASSERT_TRUE(CoreBase_SetLogFilePrefix(""));  // back to the default
    std::string dir = dtest::TempDir("log_prefix");
    ASSERT_TRUE(CoreBase_SetLogFile(1, dir.c_str(), TRUE));
    CoreBase_WriteLog(1, "prefix line");
    // Only the file's name is checked, so it is enough that the file exists; its content may still
    // be on the way.
    ASSERT_TRUE(WaitFor([&] { return !ListDir(dir).empty(); }));
    EXPECT_EQ(ListDir(dir)[0].rfind("SdkLog_", 0), 0u);
}

}  // namespace

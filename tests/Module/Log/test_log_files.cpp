// Log files: naming, rotation at the last line feed, retention, zip archives and the file settings.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "dered_test_support.h"
#include "log_test_util.h"

using namespace logtest;

namespace {

const char kVersionLine[] = "RODuziZodi version is 1.1.0.12, 2023_08_11. Async:0.";

class LogFiles : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // No zlib: the files are kept unpacked.
    void NoZlib() { ASSERT_TRUE(Ctrl()->SetDllLoadPath(3, "/nonexistent/dir/libz-none.so.9")); }

    void SetReserved(WORD n)
    {
        CORE_LOG_CALLBACK_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.wMaxLogFileReserved = n;
        cfg.byLogCallbackLevel = 0;
        ASSERT_TRUE(CoreBase_SetSDKLocalCfg(15, &cfg));
    }

    std::string Line(int i)
    {
        std::string t = "seq-" + std::to_string(100000 + i) + "-";
        t.resize(120, (char)('a' + i % 26));
        return t;
    }

    // Everything in the directory's log files, oldest first.
    std::string AllLogs() { return ReadFiles(dir, ".log"); }

    // Waits until the writer has written the marker, then stops it (which also
    // resets the count of files opened: it is kept in opened).
    void Finish()
    {
        CoreBase_WriteLog(1, "finish-marker");
        ASSERT_TRUE(WaitFor([&] { return AllLogs().find("finish-marker") != std::string::npos; }));
        opened = Service()->GetLogIndex();
        Service()->OutputOff(LOG_OUTPUT_FILE);
    }

    // A line the queue refused (it was full) is written again.
    void Write(int i)
    {
        while (CoreBase_WriteLog(2, "%s", Line(i).c_str()) == 0) QMT_Sleep(1);
    }

    // The seq- lines in the order the files hold them.
    std::vector<int> Sequence(const std::string& text)
    {
        std::vector<int> v;
        for (const std::string& l : SplitLines(text)) {
            size_t p = l.find("seq-");
            if (p == std::string::npos) continue;
            int i = std::stoi(l.substr(p + 4, 6)) - 100000;
            EXPECT_TRUE(EndsWith(l, Line(i) + "\r\n")) << "broken line: " << l;
            v.push_back(i);
        }
        return v;
    }

    std::string dir;
    DWORD opened = 0;
};

TEST_F(LogFiles, RotationCutsAtTheLastLineFeedAndRenamesTheFinishedFile)
{
    NoZlib();
    CoreBase_SetLogHeadInfo("rotation-head");
    ASSERT_TRUE(Service()->SetLogLevel(3));
    const DWORD kMax = 8192;
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), kMax, LOG_MODE_NOCOVER));
    for (int i = 0; i < 400; ++i) Write(i);
    Finish();

    std::vector<std::string> files = ListDir(dir);
    ASSERT_GT(files.size(), 4u);
    std::string all;
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string& f = files[k];
        std::string content = ReadFile(dir + "/" + f);
        all += content;
        EXPECT_EQ(f.rfind("SdkLog_", 0), 0u) << f;
        // Only the file being written when the output went off keeps "_w".
        bool last = k + 1 == files.size();
        EXPECT_EQ(EndsWith(f, "_w.log"), last) << f;
        EXPECT_EQ(f.size(), last ? 31u : 29u) << f;
        // Every file begins with the head and the parameter lines.
        EXPECT_EQ(content.rfind(std::string(kVersionLine) + "\r\nrotation-head\r\nLogParam, UseCfgFile[0], "
                                                            "LogMod=NoCover(AutoDel=FALSE)",
                                0),
                  0u)
            << f;
        if (!last) {
            EXPECT_LE(content.size(), kMax) << f;
            EXPECT_TRUE(EndsWith(content, "\r\n")) << f;
        }
    }
    std::vector<int> seq = Sequence(all);
    ASSERT_EQ(seq.size(), 400u);
    for (int i = 0; i < 400; ++i) EXPECT_EQ(seq[i], i);
}

TEST_F(LogFiles, CoverModeKeepsTheNewestNFiles)
{
    NoZlib();
    SetReserved(3);
    // Left over from earlier runs: a log, and things that only look like one.
    std::string outside = dtest::TempDir("log_cover_outside") + "/precious.log";
    {
        std::ofstream(outside) << "keep me";
    }
    {
        std::ofstream(dir + "/SdkLog_20000101_000000000.log") << "old";
    }
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/SdkLog_20000101_000000001.log").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/SdkLog_20000101_000000002.log").c_str(), 0750), 0);
    {
        std::ofstream(dir + "/SdkLog_20000101_000000000_with_a_long_tail.log") << "long";
    }
    {
        std::ofstream(dir + "/notes.txt") << "mine";
    }

    ASSERT_TRUE(Service()->SetLogLevel(3));
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), 4096, LOG_MODE_COVER));
    for (int i = 0; i < 300; ++i) Write(i);
    Finish();
    EXPECT_GT(opened, 4u);

    std::vector<std::string> logs;
    for (const std::string& f : ListDir(dir))
        if (f.rfind("SdkLog_2", 0) == 0 && f.size() < 33) logs.push_back(f);
    ASSERT_EQ(logs.size(), 3u);
    // The newest three: their lines are the tail of the sequence.
    std::string kept;
    for (const std::string& f : logs) kept += ReadFile(dir + "/" + f);
    std::vector<int> seq = Sequence(kept);
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), 299);
    for (size_t k = 1; k < seq.size(); ++k) EXPECT_EQ(seq[k], seq[k - 1] + 1);
    EXPECT_EQ(ReadFile(dir + "/SdkLog_20000101_000000000.log"), "");  // the old log went first
    EXPECT_NE(access((dir + "/SdkLog_20000101_000000000.log").c_str(), F_OK), 0);
    // The link, its target, the directory, the long name and other files stay.
    struct stat st;
    EXPECT_EQ(lstat((dir + "/SdkLog_20000101_000000001.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(outside), "keep me");
    EXPECT_EQ(stat((dir + "/SdkLog_20000101_000000002.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(dir + "/SdkLog_20000101_000000000_with_a_long_tail.log"), "long");
    EXPECT_EQ(ReadFile(dir + "/notes.txt"), "mine");
}

TEST_F(LogFiles, NoCoverModeNeverTouchesExistingFiles)
{
    NoZlib();
    {
        std::ofstream(dir + "/SdkLog_20000101_000000000.log") << "old";
    }
    {
        std::ofstream(dir + "/SdkLog_20000101_000000000.zip") << "old zip";
    }
    ASSERT_TRUE(Service()->SetLogLevel(3));
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), 2048, LOG_MODE_NOCOVER));
    for (int i = 0; i < 200; ++i) Write(i);
    Finish();
    EXPECT_EQ(ReadFile(dir + "/SdkLog_20000101_000000000.log"), "old");
    EXPECT_EQ(ReadFile(dir + "/SdkLog_20000101_000000000.zip"), "old zip");
    EXPECT_EQ(Sequence(AllLogs()).size(), 200u);
}

TEST_F(LogFiles, NewFilesNeverReplaceOldOnes)
{
    // Every raw line overflows the tiny maximum and opens a file: many per millisecond.
    NoZlib();
    ASSERT_TRUE(Service()->SetLogLevel(3));
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), 64, LOG_MODE_NOCOVER));
    const int kLines = 300;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(Service()->WriteRaw((Line(i) + "\r\n").c_str()), 1);
    Finish();
    std::vector<std::string> files = ListDir(dir);
    // Every file opened is still there: none was created over another.
    EXPECT_EQ(files.size(), (size_t)opened);
    EXPECT_GE(files.size(), (size_t)kLines);
    std::vector<int> seq = Sequence(AllLogs());
    ASSERT_EQ(seq.size(), (size_t)kLines);
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seq[i], i);
}

TEST_F(LogFiles, CoverModeWithZipPacksFiftyAndKeepsNArchives)
{
    SetReserved(2);
    ASSERT_TRUE(Service()->SetLogLevel(3));
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), 2048, LOG_MODE_COVER));
    ASSERT_TRUE(Service()->IsZipOn());
    // About eight lines a file: well past the 151st file, when the third archive
    // is made and the first deleted.
    const int kLines = 2500;
    for (int i = 0; i < kLines; ++i) Write(i);
    Finish();
    ASSERT_GT(opened, 160u);

    std::vector<std::string> zips, logs;
    for (const std::string& f : ListDir(dir)) (EndsWith(f, ".zip") ? zips : logs).push_back(f);
    ASSERT_EQ(zips.size(), 2u);
    EXPECT_LE(logs.size(), 50u);
    std::string packed;
    for (const std::string& z : zips) {
        std::string path = dir + "/" + z;
        EXPECT_EQ(dtest::RunCommand("unzip -tqq " + path), 0) << z;
        struct stat zst {};
        ASSERT_EQ(0, ::stat(path.c_str(), &zst));
        EXPECT_EQ(0640u, zst.st_mode & 0777) << z;  // archives keep the log files' mode
        std::string names;
        ASSERT_EQ(dtest::RunCommand("unzip -Z1 " + path, &names), 0);
        std::vector<std::string> entries;
        for (const std::string& n : SplitLines(names)) entries.push_back(n.substr(0, n.size() - 1));
        std::sort(entries.begin(), entries.end());
        ASSERT_EQ(entries.size(), 50u) << z;
        // Named after the oldest file it holds.
        const std::string& e0 = entries.front();
        std::string base = e0.substr(0, e0.size() - (EndsWith(e0, "_w.log") ? 6 : 4));
        EXPECT_EQ(z, base + ".zip");
        for (const std::string& e : entries) {
            std::string content;
            ASSERT_EQ(dtest::RunCommand("unzip -p " + path + " " + e, &content), 0);
            packed += content;
            // Packed files are gone from the directory.
            EXPECT_NE(access((dir + "/" + e).c_str(), F_OK), 0) << e;
        }
    }
    // The archives and the files still there hold one unbroken tail of the lines.
    std::vector<int> seq = Sequence(packed + AllLogs());
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.back(), kLines - 1);
    for (size_t k = 1; k < seq.size(); ++k) ASSERT_EQ(seq[k], seq[k - 1] + 1) << k;
    EXPECT_GT(seq.front(), 0);  // the first archive was deleted
}

TEST_F(LogFiles, SettingTheSameDirectoryKeepsTheFileAnotherClosesIt)
{
    NoZlib();
    std::string dir2 = dtest::TempDir("log_second_dir");
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    CoreBase_WriteLog(1, "line one");
    ASSERT_TRUE(WaitFor([&] { return AllLogs().find("line one") != std::string::npos; }));
    std::string first = Service()->GetCurFileName();
    // The same directory, written differently.
    ASSERT_TRUE(CoreBase_SetLogFile(3, (dir + "//").c_str(), TRUE));
    CoreBase_WriteLog(1, "line two");
    ASSERT_TRUE(WaitFor([&] { return AllLogs().find("line two") != std::string::npos; }));
    EXPECT_EQ(Service()->GetCurFileName(), first);
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir2.c_str(), TRUE));
    CoreBase_WriteLog(1, "line three");
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> f = ListDir(dir2);
        return !f.empty() && ReadFile(dir2 + "/" + f[0]).find("line three") != std::string::npos;
    }));
    // The first file was closed under its "_w" name.
    std::vector<std::string> old = ListDir(dir);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_TRUE(EndsWith(old[0], "_w.log"));
    EXPECT_EQ(ReadFile(dir + "/" + old[0]).find("line three"), std::string::npos);
}

TEST_F(LogFiles, FileSettingsRefuseBadValues)
{
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogFile(4, dir.c_str(), TRUE));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    std::string longDir = "/tmp/" + std::string(200, 'x');
    EXPECT_FALSE(CoreBase_SetLogFile(2, longDir.c_str(), TRUE));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_FALSE(CoreBase_SetLogParam(FALSE, 4, dir.c_str(), TRUE));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    // A directory that cannot be read keeps the previous mode.
    {
        std::ofstream(dir + "/plainfile") << "x";
    }
    EXPECT_FALSE(Service()->OutputOn(LOG_OUTPUT_FILE, (dir + "/plainfile/sub").c_str(), 0, LOG_MODE_COVER));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(Service()->GetMode(), (DWORD)LOG_MODE_OFF);
    // Level 0 switches the file off and succeeds.
    ASSERT_TRUE(CoreBase_SetLogFile(2, dir.c_str(), FALSE));
    EXPECT_TRUE(Service()->IsOutputOn(LOG_OUTPUT_FILE));
    EXPECT_EQ(Service()->GetMode(), (DWORD)LOG_MODE_NOCOVER);
    CoreBase_SetLastError(99);
    ASSERT_TRUE(CoreBase_SetLogFile(0, dir.c_str(), FALSE));
    EXPECT_EQ(CoreBase_GetLastError(), 0u);
    EXPECT_FALSE(Service()->IsOutputOn(LOG_OUTPUT_FILE));
}

TEST_F(LogFiles, SwitchFileSettingsAreUndoneWhenLifted)
{
    NoZlib();
    std::string cfgDir = dtest::TempDir("log_cfg_dir");
    ASSERT_TRUE(CoreBase_SetLogFile(1, dir.c_str(), TRUE));
    ASSERT_TRUE(CoreBase_SetLogParam(TRUE, 3, cfgDir.c_str(), FALSE));
    EXPECT_TRUE(Service()->IsUseCfgFile());
    EXPECT_EQ(Service()->GetLogLevel(), 3u);
    EXPECT_EQ(Service()->GetLogDir(), cfgDir + "/");
    EXPECT_EQ(Service()->GetMode(), (DWORD)LOG_MODE_NOCOVER);
    ASSERT_TRUE(CoreBase_SetLogParam(FALSE, 2, "/ignored", TRUE));
    EXPECT_FALSE(Service()->IsUseCfgFile());
    EXPECT_EQ(Service()->GetLogLevel(), 1u);
    EXPECT_EQ(Service()->GetLogDir(), dir + "/");
    EXPECT_EQ(Service()->GetMode(), (DWORD)LOG_MODE_COVER);
}

TEST_F(LogFiles, ParameterLineShowsTheSettings)
{
    NoZlib();
    SetReserved(7);
    ASSERT_TRUE(CoreBase_SetLogFile(2, dir.c_str(), TRUE));
    CoreBase_WriteLog(1, "param line");
    ASSERT_TRUE(WaitFor([&] { return AllLogs().find("param line") != std::string::npos; }));
    EXPECT_NE(AllLogs().find("LogParam, UseCfgFile[0], LogMod=Cover(AutoDel=TRUE), LogIndex[1], LogLevel[2], "
                             "ZipFine[0], MaxLogFileReserved[7], LogCallBack[0x0000000000000000], "
                             "LogCallbackLevel[0]\r\n"),
              std::string::npos)
        << AllLogs();
}

// Stopping the service writes out what is queued, into a file with its head.
TEST_F(LogFiles, StopWritesOutTheQueueUnderTheFileHead)
{
    NoZlib();
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    for (int i = 0; i < 50; ++i) Write(i);
    Service()->Stop();
    EXPECT_FALSE(Service()->IsWriterRunning());
    std::string all = AllLogs();
    EXPECT_EQ(all.rfind("LogParam, UseCfgFile[0], LogMod=Cover(AutoDel=TRUE)", 0), 0u) << all;
    EXPECT_EQ(Sequence(all).size(), 50u);
}

// A program that starts the core with file logging leaves a readable log that
// begins with the version line and the parameter lines.
TEST_F(LogFiles, CoreWithFileLoggingLeavesAReadableLog)
{
    CoreBase_SetLogHeadInfo("host program");
    ASSERT_TRUE(CoreBase_SetLogFile(3, dir.c_str(), TRUE));
    CoreBase_WriteLog(2, "hello from the host");
    ASSERT_TRUE(WaitFor([&] { return AllLogs().find("hello from the host") != std::string::npos; }));
    CoreBase_Fini();
    std::vector<std::string> files = ListDir(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("SdkLog_", 0), 0u);
    std::vector<std::string> lines = SplitLines(ReadFile(dir + "/" + files[0]));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::string(kVersionLine) + "\r\n");
    EXPECT_EQ(lines[1], "host program\r\n");
    EXPECT_EQ(lines[2].rfind("LogParam, UseCfgFile[0], LogMod=Cover(AutoDel=TRUE), LogIndex[1], LogLevel[3], ", 0), 0u);
    bool hello = false;
    for (const std::string& l : lines) hello = hello || EndsWith(l, "][DBG] hello from the host\r\n");
    EXPECT_TRUE(hello);
    Ctrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());  // for TearDown
}

// Log lines carry addresses and device names: the directories the service makes
// are 0750 and its files 0640, whatever the umask lets through.
class LogFileModes : public LogFiles, public ::testing::WithParamInterface<mode_t> {
protected:
    void TearDown() override
    {
        ::umask(m_saved);
        LogFiles::TearDown();
    }
    mode_t m_saved = ::umask(022);
};

TEST_P(LogFileModes, DirectoriesAre0750AndFiles0640)
{
    NoZlib();
    ::umask(GetParam());
    const std::string nested = dir + "/made/by/log/";
    ASSERT_TRUE(CoreBase_SetLogFile(3, nested.c_str(), TRUE));
    CoreBase_WriteLog(1, "mode line");
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string& f : ListDir(nested))
            if (ReadFile(nested + f).find("mode line") != std::string::npos) return true;
        return false;
    }));
    struct stat st;
    for (const char* sub : {"/made", "/made/by", "/made/by/log"}) {
        ASSERT_EQ(0, stat((dir + sub).c_str(), &st)) << sub;
        EXPECT_EQ(0750u, st.st_mode & 07777) << sub;
    }
    std::vector<std::string> files = ListDir(nested);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        ASSERT_EQ(0, stat((nested + f).c_str(), &st)) << f;
        EXPECT_EQ(0640u, st.st_mode & 07777) << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Umask, LogFileModes, ::testing::Values(0, 022), [](const ::testing::TestParamInfo<mode_t>& i) {
    return i.param == 0 ? "Umask000" : "Umask022";
});

}  // namespace

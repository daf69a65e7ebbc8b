/*
 * Drives the log service through its public calls and checks the files, console text and standard
 * error it produces. Lines are queued by the printing thread and written by a separate writer, so
 * most tests enable an output, print, close the service and only then read the result. The fixture
 * gives each test its own working directory, because the log files go to the relative directory
 * qmtlog. File numbers run on through the whole process, so the fixture carries the next expected
 * number from one test to the next.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dtest::ReadFile;

// Returns the lines without their CR LF. Text left after the last line end is recorded as a
// failure, so a line that was cut off cannot pass unnoticed; empty input gives no lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

// Prints, retrying while the ring is full (the writer frees it as it goes).
template <typename... Args>
int PrintRetry(int level, const char* file, int line, const char* format, Args... args)
{
    // Any result other than a full ring is final and goes back to the caller, including errors.
    // The loop depends on a running writer to make room.
    for (;;) {
        int rc = QMT_LogPrint(level, file, line, format, args...);
        if (rc != QMT_LOG_ERR_RING_FULL) return rc;
        std::this_thread::sleep_for(1ms);
    }
}

// The log files by number, finished or being written.
std::map<int, fs::path> LogFiles()
{
    std::map<int, fs::path> files;
    // The directory does not exist until file output has been used, which counts as having no
    // files.
    if (!fs::exists("qmtlog")) return files;
    // The first group is the file number and the optional _w marks a file still being written. The
    // map sorts by number, so file 10 comes after file 9, which sorting by name would not give.
    std::regex name("qmt_log_([0-9]+)(_w)?\\.log");
    for (const auto& entry : fs::directory_iterator("qmtlog")) {
        std::smatch m;
        std::string leaf = entry.path().filename().string();
        if (std::regex_match(leaf, m, name)) files[std::stoi(m[1])] = entry.path();
    }
    return files;
}

// The service numbers its files on across the whole process: the first file a
// test sees is the one after the last file of the tests before it.
int g_nextFileNumber = 1;

fs::path FinishedFile(int number) { return fs::path("qmtlog") / ("qmt_log_" + std::to_string(number) + ".log"); }
// A file carries this name while the service writes it and loses the _w when it is finished.
fs::path WritingFile(int number) { return fs::path("qmtlog") / ("qmt_log_" + std::to_string(number) + "_w.log"); }

// Each test starts with the service open, the outputs off and an empty working directory. This
// relies on the TearDown of the test before it.
class RuntimeLog : public testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        m_oldDir = fs::current_path();
        m_dir = dtest::TempDir(std::string("rtlog_") + info->name());
        // Must come before the first print, as qmtlog is created below the current directory.
        fs::current_path(m_dir);
        QMT_LogOpen();
    }
    // Outputs are turned off and the service is closed first, so no file is still being written
    // when the directory is listed. The service is then opened again for the next test.
    void TearDown() override
    {
        QMT_LogDisable(QMT_LOG_OUTPUT_CONSOLE);
        QMT_LogDisable(QMT_LOG_OUTPUT_DEBUGGER);
        QMT_LogDisable(QMT_LOG_OUTPUT_FILE);
        QMT_LogClose();
        QMT_LogOpen();
        auto files = LogFiles();
        // A test that left files n and n + 1 makes the next number n + 2; one without files leaves
        // the number alone. The listing uses a relative path, so it has to happen before the
        // working directory is changed back.
        if (!files.empty()) g_nextFileNumber = files.rbegin()->first + 1;
        fs::current_path(m_oldDir);
    }

    fs::path m_oldDir;
    std::string m_dir;
};

// Relies on the outputs being off at the start. A refused line must not create the log directory
// either.
TEST_F(RuntimeLog, NoOutputRefusesAndStartsNothing)
{
    EXPECT_EQ(QMT_LogPrint(3, __FILE__, __LINE__, "nothing %d", 1), QMT_LOG_ERR_NO_OUTPUT);
    EXPECT_FALSE(fs::exists("qmtlog"));
}

// The refusals come first, while no output is on, so the error codes also show that arguments and
// level are checked before the outputs. Levels 0 to 3 are then printed for real, one line each.
TEST_F(RuntimeLog, ArgumentsLevelsAndOutputs)
{
    const char* noFormat = nullptr;
    EXPECT_EQ(QMT_LogPrint(1, nullptr, 1, "x"), QMT_LOG_ERR_PARAM);
    EXPECT_EQ(QMT_LogPrint(1, "a.cpp", 1, noFormat, 0), QMT_LOG_ERR_PARAM);  // an argument: no format warning
    // The level is checked before the outputs.
    EXPECT_EQ(QMT_LogPrint(4, "a.cpp", 1, "x"), QMT_LOG_ERR_LEVEL);
    EXPECT_EQ(QMT_LogPrint(-1, "a.cpp", 1, "x"), QMT_LOG_ERR_LEVEL);
    EXPECT_EQ(QMT_LogEnable(3), QMT_LOG_ERR_PARAM);
    EXPECT_EQ(QMT_LogDisable(-1), QMT_LOG_ERR_PARAM);
    EXPECT_EQ(QMT_LogResetLevel(), 0);
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    for (int level = 0; level <= 3; ++level) EXPECT_EQ(QMT_LogPrint(level, "a.cpp", level, "l"), 0) << level;
    // Closing waits for the queued lines and finishes the file, so it can be read completely.
    QMT_LogClose();
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    auto lines = SplitLines(ReadFile(files.begin()->second));
    ASSERT_EQ(lines.size(), 4u);
    // Indexed by level. The brackets belong to the neighbouring fields, so the match is on the
    // level field and not on the message.
    const char* names[] = {"][DISABLE][", "][ERR][", "][DBG][", "][INF]["};
    for (int level = 0; level <= 3; ++level) EXPECT_NE(lines[level].find(names[level]), std::string::npos);
}

// Enabling an output works on a closed service but does not start it: prints are refused until it
// is opened.
TEST_F(RuntimeLog, ClosedServiceRefusesUntilOpened)
{
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    ASSERT_EQ(QMT_LogPrint(3, "a.cpp", 1, "before"), 0);
    QMT_LogClose();
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    EXPECT_EQ(QMT_LogPrint(3, "a.cpp", 2, "while closed"), QMT_LOG_ERR_STOPPED);
    // The output enabled while the service was closed is still on after this, so the next print
    // needs no further enable.
    QMT_LogOpen();
    EXPECT_EQ(QMT_LogPrint(3, "a.cpp", 3, "after"), 0);
    QMT_LogClose();
    std::string all;
    // The lines before and after the reopening can be in different files, so all of them are
    // joined before searching.
    for (auto& [n, path] : LogFiles()) all += ReadFile(path);
    EXPECT_NE(all.find("before"), std::string::npos);
    EXPECT_EQ(all.find("while closed"), std::string::npos);
    EXPECT_NE(all.find("after"), std::string::npos);
}

// The minute can change during the test, so the system date is read before and after printing, and
// the line may carry either one.
TEST_F(RuntimeLog, LineFormat)
{
    std::string before, after;
    ASSERT_EQ(dtest::RunCommand("date '+%Y-%m-%d %H:%M'", &before), 0);
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    // The path mixes both kinds of separator; only the part after the last one may appear in the
    // line.
    ASSERT_EQ(QMT_LogPrint(1, "/src/deep\\win/src_file.cpp", 42, "hello %d %s", 7, "world"), 0);
    QMT_LogClose();
    ASSERT_EQ(dtest::RunCommand("date '+%Y-%m-%d %H:%M'", &after), 0);
    // "YYYY-MM-DD HH:MM" is 16 characters, so this cuts off the line break that date prints.
    before.resize(16);
    after.resize(16);

    const int n = g_nextFileNumber;
    ASSERT_TRUE(fs::exists(FinishedFile(n))) << n;
    EXPECT_FALSE(fs::exists(WritingFile(n)));
    std::string text = ReadFile(FinishedFile(n));
    std::smatch m;
    std::regex shape(
        "\\[([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}):[0-9]{2}\\.[0-9]{3}\\]"
        "\\[ERR\\]\\[FILE:src_file\\.cpp\\]\\[LINE:42\\] hello 7 world\r\n");
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    // Local time, as the system's own clock tells it.
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " vs " << before << " / " << after;
}

TEST_F(RuntimeLog, LongestMessageFillsTheLine)
{
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    // "[YYYY-MM-DD HH:MM:SS.mmm]" "[INF]" "[FILE:b.cpp]" "[LINE:9] "
    const size_t prefix = 25 + 5 + 12 + 9;
    // The prefix is 51 bytes, and 3 more go to CR, LF and the terminating zero. The longest
    // message is therefore QMT_LOG_LINE_SIZE - 54.
    const size_t room = QMT_LOG_LINE_SIZE - 3 - prefix;
    std::string fits(room, 'm');
    std::string tooLong(room + 1, 'm');
    // One character too many makes the call fail instead of shortening the message. The size check
    // below also shows that nothing of it was written.
    EXPECT_EQ(QMT_LogPrint(3, "b.cpp", 9, "%s", tooLong.c_str()), QMT_LOG_ERR_FORMAT);
    EXPECT_EQ(QMT_LogPrint(3, "b.cpp", 9, "%s", fits.c_str()), 0);
    QMT_LogClose();
    std::string text = ReadFile(FinishedFile(g_nextFileNumber));
    EXPECT_EQ(text.size(), QMT_LOG_LINE_SIZE - 1u);  // everything but the terminating zero
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// Writes enough equal lines for one change of file, then checks the names during the run and the
// contents after the close.
TEST_F(RuntimeLog, RotatesAtTwoMiB)
{
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    const std::string payload(1000, 'r');
    // A line is 1062 bytes: 53 of prefix, 7 for the number and its space, 1000 of payload and 2
    // for the line end. With a limit of 2097152 bytes, the first file takes 1974 lines and the
    // second the remaining 326.
    const int count = 2300;  // about 2.4 MB of lines
    for (int i = 0; i < count; ++i) ASSERT_EQ(PrintRetry(3, "rot.cpp", 1, "%06d %s", i, payload.c_str()), 0);

    // While the service runs, the first file is finished and the second written.
    const int n = g_nextFileNumber;
    // The files change on the writer's side, some time after the prints return, so the test waits.
    // It must look before the close, which takes the _w off the second file.
    ASSERT_TRUE(dtest::WaitFor([n] { return fs::exists(WritingFile(n + 1)); }, 30000));
    EXPECT_TRUE(fs::exists(FinishedFile(n)));
    EXPECT_FALSE(fs::exists(WritingFile(n)));

    QMT_LogClose();
    auto files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    std::string first = ReadFile(FinishedFile(n));
    std::string second = ReadFile(FinishedFile(n + 1));
    auto firstLines = SplitLines(first);
    ASSERT_FALSE(firstLines.empty());
    // SplitLines removed the CR LF, so its 2 bytes are added back.
    const size_t lineBytes = firstLines[0].size() + 2;
    EXPECT_LE(first.size(), (size_t)QMT_LOG_FILE_MAX_SIZE);
    // One more line would have passed the limit, so the first file was not ended early.
    EXPECT_GT(first.size() + lineBytes, (size_t)QMT_LOG_FILE_MAX_SIZE);

    // Every line once, in order, across both files; none was lost at the stop.
    auto lines = firstLines;
    auto more = SplitLines(second);
    lines.insert(lines.end(), more.begin(), more.end());
    ASSERT_EQ(lines.size(), (size_t)count);
    for (int i = 0; i < count; ++i) {
        char seq[16];
        snprintf(seq, sizeof(seq), "%06d ", i);
        // The fixed six digits keep the lines equally long, and together with the bracket before
        // them they tie each line to its place in the order.
        ASSERT_NE(lines[i].find(std::string("] ") + seq + payload), std::string::npos) << i;
        ASSERT_EQ(lines[i].size(), lineBytes - 2) << i;
    }
}

// Eight threads print lines of different lengths and content at once. Each line names its thread
// and step, so the reader can rebuild the expected text and notice mixed, lost or repeated lines.
TEST_F(RuntimeLog, ConcurrentPrintersKeepEveryLineWhole)
{
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    constexpr int kThreads = 8;
    constexpr int kLines = 2500;
    // Depends only on t and s, so the printing and the checking side get the same text. Lengths
    // run from 20 to 1519: for t = 1 and s = 1, 112648 % 1500 is 148, which gives 168 characters
    // starting with 'i'.
    auto body = [](int t, int s) {
        size_t length = 20 + (size_t)((t * 7919 + s * 104729) % 1500);
        std::string text(length, ' ');
        for (size_t i = 0; i < length; ++i) text[i] = (char)('a' + (t * 7 + s + (int)i) % 26);
        return text;
    };
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable moves on. The other two are taken
        // by reference and stay alive until the threads are joined.
        threads.emplace_back([t, &body, &failures] {
            for (int s = 0; s < kLines; ++s) {
                std::string text = body(t, s);
                if (PrintRetry(3, "conc.cpp", t, "T%d S%d <%s>", t, s, text.c_str()) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    QMT_LogClose();

    // Counts how often each line was found. In the end each count must be 1: 0 means a lost line
    // and 2 a repeated one.
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    std::regex shape(
        "\\[[0-9 :.-]{23}\\]\\[INF\\]\\[FILE:conc\\.cpp\\]\\[LINE:([0-9]+)\\] T([0-9]+) S([0-9]+) <([a-z]+)>");
    size_t total = 0;
    for (auto& [n, path] : LogFiles()) {
        // After the close no file may still have the name of one being written.
        EXPECT_EQ(path.filename().string().find("_w"), std::string::npos) << path;
        std::string text = ReadFile(path);
        EXPECT_LE(text.size(), (size_t)QMT_LOG_FILE_MAX_SIZE);
        for (const std::string& line : SplitLines(text)) {
            ++total;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
            int t = std::stoi(m[2]);
            int s = std::stoi(m[3]);
            ASSERT_TRUE(t >= 0 && t < kThreads && s >= 0 && s < kLines) << line.substr(0, 200);
            // The thread number was also passed as the line number, so prefix and message must
            // come from the same print.
            EXPECT_EQ(std::stoi(m[1]), t);
            EXPECT_EQ(m[4].str(), body(t, s)) << "T" << t << " S" << s;
            ++seen[t][s];
        }
    }
    EXPECT_EQ(total, (size_t)kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) {
        for (int s = 0; s < kLines; ++s) ASSERT_EQ(seen[t][s], 1) << "T" << t << " S" << s;
    }
}

TEST_F(RuntimeLog, FilesArePrivateAndNotInherited)
{
    // With the umask cleared, the modes seen below are the ones the service asked for and not ones
    // narrowed by the environment. The old mask is put back at the end.
    mode_t old = umask(0);
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    ASSERT_EQ(QMT_LogPrint(3, "m.cpp", 1, "mode"), 0);
    const fs::path writing = WritingFile(g_nextFileNumber);
    // The writer creates and fills the file in its own time, so the test waits until there is
    // content.
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            std::error_code ec;
            return fs::exists(writing) && fs::file_size(writing, ec) > 0;
        },
        30000));
    struct stat st {};
    ASSERT_EQ(stat("qmtlog", &st), 0);
    // The mask drops the file type and keeps the permissions with the set-id and sticky bits, so
    // an unexpected one of those would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(stat(writing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Find the descriptor the service holds and check its close-on-exec flag.
    const fs::path target = fs::canonical(writing);
    int found = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path link = fs::read_symlink(entry.path(), ec);
        // The links in /proc/self/fd hold absolute paths, so they are compared with the canonical
        // form of the file's relative path.
        if (!ec && link == target) found = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(found, 0);
    int flags = fcntl(found, F_GETFD);
    ASSERT_GE(flags, 0);
    // With this flag set, programs started by the process do not keep the log file open.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    umask(old);
}

// Turning off the only output finishes the file without a QMT_LogClose. Unlike after a close,
// enabling an output is then enough to print again, with no QMT_LogOpen in between.
TEST_F(RuntimeLog, TurningFileOutputOffKeepsItsFile)
{
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    ASSERT_EQ(QMT_LogPrint(3, "k.cpp", 1, "first run"), 0);
    // Turning the last output off stops the service after the writer drained.
    // Lines accepted before the last output went off are all written.
    ASSERT_EQ(QMT_LogDisable(QMT_LOG_OUTPUT_FILE), 0);
    const int n = g_nextFileNumber;
    ASSERT_TRUE(fs::exists(FinishedFile(n)));
    EXPECT_NE(ReadFile(FinishedFile(n)).find("first run"), std::string::npos);

    // The next file output starts a new file instead of replacing that one.
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_FILE), 0);
    ASSERT_EQ(QMT_LogPrint(3, "k.cpp", 2, "second run"), 0);
    QMT_LogClose();
    // The first file must still have its line after the second run, which went to the next number.
    EXPECT_NE(ReadFile(FinishedFile(n)).find("first run"), std::string::npos);
    EXPECT_NE(ReadFile(FinishedFile(n + 1)).find("second run"), std::string::npos);
}

// The capture starts before the output is enabled and ends after the close, so it covers whatever
// the writer prints in between.
TEST_F(RuntimeLog, ConsoleGetsEveryQueuedLineBeforeTheStop)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_CONSOLE), 0);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(PrintRetry(2, "c.cpp", i, "console %d", i), 0);
    QMT_LogClose();
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = SplitLines(out);
    ASSERT_EQ(lines.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        // The same number is used as line number and in the message, so the check covers content
        // and order together.
        EXPECT_NE(lines[i].find("][DBG][FILE:c.cpp][LINE:" + std::to_string(i) + "] console " + std::to_string(i)),
                  std::string::npos)
            << lines[i];
    }
}

}  // namespace

namespace {

// The variable is set before the output is enabled, so the sink is already switched on when the
// line arrives. Debugger output carries the same prefix and CR LF as a file line, but on its own
// it creates no log directory.
TEST_F(RuntimeLog, DebuggerOutputReachesTheDebugSink)
{
    setenv(QMT_DEBUG_OUTPUT_ENV, "1", 1);  // the sink is standard error when switched on
    testing::internal::CaptureStderr();
    ASSERT_EQ(QMT_LogEnable(QMT_LOG_OUTPUT_DEBUGGER), 0);
    ASSERT_EQ(QMT_LogPrint(1, "d.cpp", 5, "to the debugger %s", "now"), 0);
    QMT_LogClose();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("][ERR][FILE:d.cpp][LINE:5] to the debugger now\r\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists("qmtlog"));
}

}  // namespace

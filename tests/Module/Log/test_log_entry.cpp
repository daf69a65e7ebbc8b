// Log entry points: level and tag filters, the line format and the callback record.
#include <regex>

#include "log_test_util.h"

using namespace logtest;

namespace {

// Absence checks in these tests are made after Drain. Its marker is logged last, so once the
// marker has arrived, a line missing from the sink was filtered out and is not merely late.
class LogEntry : public SinkTest {};

// One row of the level table: the level the callback registers with, the level of the line, and
// whether that pair must reach the callback.
struct LevelCase {
    uint32_t cbLevel;
    uint32_t lineLevel;
    bool delivered;
};

class LogLevels : public LogEntry, public ::testing::WithParamInterface<LevelCase> {};

// A line of level L reaches a callback of level S when L <= S.
TEST_P(LogLevels, CallbackSeesLinesUpToItsLevel)
{
    const LevelCase& c = GetParam();
    ASSERT_TRUE(CoreBase_SetLogCallBack(c.cbLevel, &Sink::Cb, &sink));
    CoreBase_WriteLog(c.lineLevel, "candidate level %u", c.lineLevel);
    // The marker is a level 1 line, so it passes even the strictest registration in the table, and
    // Drain works for each row.
    Drain();
    EXPECT_EQ(sink.Count("candidate level"), c.delivered ? 1u : 0u);
    for (const Record& r : sink.Snapshot()) {
        // The sink also holds the drain marker and possibly the registration line, whose levels
        // are not this row's, so only the candidate is compared.
        if (r.text.find("candidate") != std::string::npos) {
            EXPECT_EQ(r.level, c.lineLevel);
        }
    }
}

// All nine pairs of levels 1 to 3. The generator names a row after its values, such as
// Callback2Line3, so a failure shows which pair broke.
INSTANTIATE_TEST_SUITE_P(Table, LogLevels,
                         ::testing::Values(LevelCase{1, 1, true}, LevelCase{1, 2, false}, LevelCase{1, 3, false},
                                           LevelCase{2, 1, true}, LevelCase{2, 2, true}, LevelCase{2, 3, false},
                                           LevelCase{3, 1, true}, LevelCase{3, 2, true}, LevelCase{3, 3, true}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) {
                             return "Callback" + std::to_string(i.param.cbLevel) + "Line" +
                                    std::to_string(i.param.lineLevel);
                         });

TEST_F(LogEntry, CallbackLevelAboveThreeIsRefused)
{
    // Zeroed first, so that the 17 read below can only come from the refused registration.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogCallBack(4, &Sink::Cb, &sink));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
}

TEST_F(LogEntry, RegistrationIsLogged)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // The notice reaches the very callback being registered, so the callback must be in place
    // before the line is delivered. It arrives on the writer thread, hence the wait.
    EXPECT_TRUE(sink.WaitText("Register log callback successfully. ["));
}

TEST_F(LogEntry, LineHasTimeAndLevelPrefixAndCrLf)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    CoreBase_WriteLog(1, "alpha %d", 1);
    CoreBase_WriteLog(2, "beta %s", "x");
    CoreBase_WriteLog(3, "gamma");
    Drain();
    // Matched against the whole record: nothing may precede the time or follow the CR LF. The dot
    // matches neither CR nor LF, so the text itself can't hold a line break.
    const std::regex re(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[(ERR|DBG|INF)\] (.*)\r\n$)");
    int seen = 0;
    for (const Record& r : sink.Snapshot()) {
        std::smatch m;
        if (r.text.find("alpha") == std::string::npos && r.text.find("beta") == std::string::npos &&
            r.text.find("gamma") == std::string::npos)
            continue;
        ASSERT_TRUE(std::regex_match(r.text, m, re)) << r.text;
        // Indexed by record level, with an empty entry because levels start at 1.
        const char* names[] = {"", "ERR", "DBG", "INF"};
        EXPECT_EQ(m[1].str(), names[r.level]);
        ++seen;
    }
    // Without this count the loop would also pass if none of the three lines had arrived.
    EXPECT_EQ(seen, 3);
}

TEST_F(LogEntry, CallbackRecordLayout)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // Prefix (31 characters with "DBG") + 7 + CR LF = 40.
    CoreBase_WriteLog(2, "%s", "forty!!");
    Drain();
    bool found = false;
    for (const Record& r : sink.Snapshot()) {
        if (r.text.find("forty!!") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(r.len, 40u);
        EXPECT_EQ(r.text.size(), 40u);
        EXPECT_EQ(r.level, 2u);
        EXPECT_TRUE(r.reservedZero);
        EXPECT_TRUE(r.terminated);
        EXPECT_TRUE(EndsWith(r.text, "forty!!\r\n"));
    }
    EXPECT_TRUE(found);
    // Host code reads the record by its binary layout, so these numbers are a contract. They
    // assume 8-byte pointers: text pointer at 0, length at 8, level at 12, then the reserved bytes
    // from 16 on.
    EXPECT_EQ(sizeof(Kavrin::LOG_CALLBACK_INFO), 136u);
    EXPECT_EQ(offsetof(Kavrin::LOG_CALLBACK_INFO, dwLen), 8u);
    EXPECT_EQ(offsetof(Kavrin::LOG_CALLBACK_INFO, dwLevel), 12u);
    EXPECT_EQ(offsetof(Kavrin::LOG_CALLBACK_INFO, byRes), 16u);
}

TEST_F(LogEntry, PercentInDataIsPrintedUnchanged)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // The percent signs are in the argument, not the format. If the finished line were formatted a
    // second time, %d and %s would read arguments that don't exist and %n would write through one.
    CoreBase_WriteLog(2, "%s", "rate 100%d %s %n");
    LogModule_Print(2, "%s", "module 50%d");
    Drain();
    EXPECT_EQ(sink.Count("rate 100%d %s %n\r\n"), 1u);
    EXPECT_EQ(sink.Count("module 50%d\r\n"), 1u);
}

struct LengthCase {
    size_t textLen;
    bool written;
};

class LogLength : public LogEntry, public ::testing::WithParamInterface<LengthCase> {};

// Prefix and text must fit into 1022 characters.
TEST_P(LogLength, LongLinesAreDroppedNotCut)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // The length is put in front to make the text recognisable, then the resize cuts the surplus,
    // so the text has exactly textLen characters.
    std::string text = "L" + std::to_string(GetParam().textLen) + "_" + std::string(GetParam().textLen, 'q');
    text.resize(GetParam().textLen);
    // 31 + 991 = 1022 is accepted and returns 1; 31 + 992 = 1023 is refused and returns 0.
    EXPECT_EQ(CoreBase_WriteLog(2, "%s", text.c_str()), GetParam().written ? 1 : 0);
    LogModule_Print(2, "%s", text.c_str());
    Drain();
    size_t n = 0;
    for (const Record& r : sink.Snapshot()) {
        if (r.text.find(text) == std::string::npos) continue;
        ++n;
        // The record carries at most 1023 characters: the longest line loses its LF there.
        size_t lineLen = 31 + text.size() + 2;
        // For 900 characters this is 31 + 900 + 2 = 933. For 991 it is 1024, capped to 1023.
        EXPECT_EQ(r.len, std::min<size_t>(lineLen, 1023));
        EXPECT_EQ(r.text.substr(31), (text + "\r\n").substr(0, r.len - 31));
    }
    // Two because the text went through both entry points, which must agree on the limit.
    EXPECT_EQ(n, GetParam().written ? 2u : 0u);
}

// The DBG prefix is 31 characters: 991 is the longest text that fits.
INSTANTIATE_TEST_SUITE_P(Table, LogLength,
                         ::testing::Values(LengthCase{900, true}, LengthCase{991, true}, LengthCase{992, false},
                                           LengthCase{1000, false}),
                         [](const ::testing::TestParamInfo<LengthCase>& i) {
                             return "Text" + std::to_string(i.param.textLen);
                         });

TEST_F(LogEntry, PositionalPrintRefusesLongTexts)
{
    std::string text(1022, 'z');
    EXPECT_EQ(LogModule_PrintWithPos(1, "file", 1, text.c_str()), LOG_ERR_TOO_LONG);
    text.resize(1021);
    // Only the too-long result is ruled out: 1021 characters pass the length check, whatever the
    // call returns otherwise.
    EXPECT_NE(LogModule_PrintWithPos(1, "file", 1, text.c_str()), LOG_ERR_TOO_LONG);
}

TEST_F(LogEntry, WriteLogWithPosRefusesWhatDoesNotFit)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    std::string big(1100, 'w');
    EXPECT_EQ(CoreBase_WriteLogWithPos(1, "f.cpp", 10, "pos %s", big.c_str()), 0);
    EXPECT_EQ(CoreBase_WriteLogWithPos(1, "f.cpp", 10, "pos %s", "small"), 1);
    Drain();
    EXPECT_EQ(sink.Count("pos small\r\n"), 1u);
    EXPECT_EQ(sink.Count("pos www"), 0u);
    // File and line are not printed.
    EXPECT_EQ(sink.Count("f.cpp"), 0u);
}

// One row of the tag table: the tag, whether it is added before logging, the entry point used, and
// whether the line must arrive.
struct TagCase {
    uint32_t tag;
    bool add;
    bool debugLog;  // CoreBase_DebugLog instead of LogModule_PrintTag
    bool delivered;
};

class LogTags : public LogEntry, public ::testing::WithParamInterface<TagCase> {};

TEST_P(LogTags, TaggedLinesNeedTheirTag)
{
    const TagCase& c = GetParam();
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    if (c.add) {
        ASSERT_TRUE(CoreBase_AddLogTag(c.tag));
    }
    if (c.debugLog) {
        CoreBase_DebugLog(c.tag, "tagged line %u", c.tag);
    } else {
        LogModule_PrintTag(c.tag, "tagged line %u", c.tag);
    }
    Drain();
    EXPECT_EQ(sink.Count("tagged line"), c.delivered ? 1u : 0u);
    for (const Record& r : sink.Snapshot()) {
        if (r.text.find("tagged line") != std::string::npos) {
            EXPECT_EQ(r.level, 2u);  // always DBG
        }
    }
}

// Tags 6 and 2000 are tried with and without being added, one through each entry point; 5 and 12
// only when added.
INSTANTIATE_TEST_SUITE_P(Table, LogTags,
                         ::testing::Values(TagCase{6, false, false, false}, TagCase{6, true, false, true},
                                           TagCase{2000, false, true, false}, TagCase{2000, true, true, true},
                                           TagCase{5, true, true, true}, TagCase{12, true, false, true}),
                         [](const ::testing::TestParamInfo<TagCase>& i) {
                             return std::string(i.param.debugLog ? "DebugLog" : "PrintTag") + "Tag" +
                                    std::to_string(i.param.tag) + (i.param.add ? "Added" : "Absent");
                         });

TEST_F(LogEntry, ClearedTagsSilenceTaggedLinesAgain)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    ASSERT_TRUE(CoreBase_AddLogTag(6));
    LogModule_PrintTag(6, "first tagged");
    // The first line may still be waiting for the writer here, yet it must arrive. The tag
    // therefore has to be judged when a line is logged, not when it is delivered.
    ASSERT_TRUE(CoreBase_ClearLogTag());
    LogModule_PrintTag(6, "second tagged");
    Drain();
    EXPECT_EQ(sink.Count("first tagged"), 1u);
    EXPECT_EQ(sink.Count("second tagged"), 0u);
}

TEST_F(LogEntry, TaggedLinesPassAtTheCallbackLevelOfDbg)
{
    // A callback of level 1 does not see tagged (level 2) lines even with the tag.
    ASSERT_TRUE(CoreBase_SetLogCallBack(1, &Sink::Cb, &sink));
    ASSERT_TRUE(CoreBase_AddLogTag(5));
    CoreBase_DebugLog(5, "mqtt detail");
    Drain();
    EXPECT_EQ(sink.Count("mqtt detail"), 0u);
}

TEST_F(LogEntry, HexDumpShowsTheFirst128Bytes)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    std::vector<uint8_t> data(300);
    // Each byte equals its index modulo 256, so the dumped values show which positions were
    // printed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    EXPECT_FALSE(CoreBase_DumpDataByHex(nullptr, 4));
    EXPECT_FALSE(CoreBase_DumpDataByHex(data.data(), 0));
    EXPECT_TRUE(CoreBase_DumpDataByHex(data.data(), (DWORD)data.size()));
    Drain();
    std::vector<Record> rs = sink.Snapshot();
    auto it = std::find_if(rs.begin(), rs.end(),
                           [](const Record& r) { return r.text.find("CoreBase_DumpDataByHex[") != std::string::npos; });
    ASSERT_NE(it, rs.end());
    // The full length comes first, then the number of bytes shown.
    EXPECT_NE(it->text.find("[300][128][00 01 02 "), std::string::npos);
    // 7E and 7F are bytes 126 and 127, the last two of the 128; 80 would be the first byte past
    // the limit.
    EXPECT_NE(it->text.find("7E 7F ]"), std::string::npos);
    EXPECT_EQ(it->text.find(" 80 "), std::string::npos);
}

TEST_F(LogEntry, StringDumpNeedsItsTagAndSplitsInto500BytePieces)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    std::string data(1200, 'd');
    CoreBase_DumpDataByString(2000, data.data(), (DWORD)data.size());
    Drain();
    EXPECT_EQ(sink.Count("CoreBase_DumpDataByString["), 0u);
    ASSERT_TRUE(CoreBase_AddLogTag(2000));
    CoreBase_DumpDataByString(2000, data.data(), (DWORD)data.size());
    Drain();
    // 1200 bytes split into 500 + 500 + 200, and each piece repeats the total before its own
    // length.
    EXPECT_EQ(sink.Count("][1200][500]["), 2u);
    EXPECT_EQ(sink.Count("][1200][200]["), 1u);
}

TEST_F(LogEntry, DefaultLogDirectory)
{
    char buf[16];
    EXPECT_TRUE(CoreBase_GetDefaultLogDir(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "./sdklog/");
    // The path has 9 characters and needs a tenth byte for the terminator, so 9 is refused and 10
    // is just enough.
    EXPECT_FALSE(CoreBase_GetDefaultLogDir(buf, 9));
    EXPECT_TRUE(CoreBase_GetDefaultLogDir(buf, 10));
}

// A plain TEST without the fixture, so no core is initialised while these calls run.
TEST(LogEntryUninitialised, SettingsNeedTheCoreAndWritingDoesNothing)
{
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetLogCallBack(3, &Sink::Cb, nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 3u);
    EXPECT_FALSE(CoreBase_SetLogFile(3, "/tmp", TRUE));
    EXPECT_EQ(CoreBase_GetLogServiceValue(), -1);
    EXPECT_EQ(CoreBase_CreateLogService(), nullptr);
    EXPECT_EQ(CoreBase_WriteLog(1, "nothing"), 0);
    EXPECT_EQ(LogModule_Print(1, "nothing"), 0);
    EXPECT_EQ(CoreBase_WriteLogRaw("nothing"), 0);
}

TEST_F(LogEntry, ServiceValueIsTheFileLevelWhileTheWriterRuns)
{
    Service()->SetLogLevel(2);
    // The level is already 2, but with no writer running the value is 0. Without a core it is -1,
    // as the test above checks.
    EXPECT_EQ(CoreBase_GetLogServiceValue(), 0);
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &Sink::Cb, &sink));
    // The marker's arrival proves that the writer is running, so the value read next must be the
    // file level.
    Drain();
    EXPECT_EQ(CoreBase_GetLogServiceValue(), 2);
}

}  // namespace

// The log-switch file: file texts to the fields of the result, the log tags it
// switches, and the lines a malformed file leaves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "alarm/LogSwitchFile.h"
#include "alarm_formats_test_util.h"
#include "dered_test_support.h"

namespace {

// Gives each test a path of its own and an empty set of log tags. A test writes a text with Write,
// usually built by File, and reads it back with Check. It then looks at three results: the fields
// of the configuration, the tags held by CoreBase and the lines caught by m_sink.
class LogSwitchFile : public fmt_test::CoreLogTest {
protected:
    void SetUp() override
    {
        fmt_test::CoreLogTest::SetUp();
        // The test's name is part of the directory, so no test meets a file left by another. The
        // file itself is not created here, which NoFileGivesZeroWithoutALine relies on.
        m_path = dtest::TempDir("log_switch_" +
                                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())) +
                 "/ZKMIRPSDK_Log_Switch.xml";
        // The tags live in CoreBase and not in the fixture, so those of an earlier test would
        // still be set.
        CoreBase_ClearLogTag();
    }

    void Write(const std::string& text)
    {
        // Opening with "wb" empties the file first, so a test can call Write repeatedly and each
        // reading sees the latest text alone. Binary mode keeps the byte count exact, which the
        // 2048-byte test needs.
        FILE* pFile = fopen(m_path.c_str(), "wb");
        ASSERT_NE(pFile, nullptr);
        fwrite(text.data(), 1, text.size(), pFile);
        fclose(pFile);
    }

    BOOL Check(LOG_SWITCH_CFG* pCfg)
    {
        // Fills the result with a pattern so that a field the reading leaves untouched shows up:
        // it would hold 0xA5A5A5A5 where the tests expect 0.
        memset(pCfg, 0xA5, sizeof(*pCfg));
        return PUB_CheckLogSwitchFile("AMSLog", "AMSPerfmMonitor", m_path.c_str(), pCfg);
    }

    // A file with the given log section body and optional monitor section body.
    static std::string File(const std::string& log, const std::string& monitor = "", bool bMonitor = false)
    {
        // The monitor text is used when bMonitor is true and ignored otherwise, which keeps a
        // missing section apart from an empty one. The monitor section is placed after the log
        // section, the order in which it is found.
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SdkLocal>\n<AMSLog>" + log + "</AMSLog>\n";
        if (bMonitor) text += "<AMSPerfmMonitor>" + monitor + "</AMSPerfmMonitor>\n";
        return text + "</SdkLocal>\n";
    }

    std::string m_path;
};

TEST_F(LogSwitchFile, NoFileGivesZeroWithoutALine)
{
    LOG_SWITCH_CFG cfg;
    // Nothing was written before this call. The pattern set by Check must still be cleared, so a
    // caller finds level 0 and an empty directory even without a file.
    EXPECT_FALSE(Check(&cfg));
    EXPECT_EQ(cfg.dwLogLevel, 0u);
    EXPECT_EQ(cfg.szLogDirectory[0], 0);
    // A missing file counts as normal and stays silent, unlike a file that cannot be parsed, which
    // leaves a line.
    EXPECT_FALSE(m_sink.Logged("PUB_CheckLogSwitchFile"));
    // A null section name, path or result is refused, although no file exists here for the other
    // arguments either.
    EXPECT_FALSE(PUB_CheckLogSwitchFile(nullptr, "m", m_path.c_str(), &cfg));
    EXPECT_FALSE(PUB_CheckLogSwitchFile("AMSLog", "m", nullptr, &cfg));
    EXPECT_FALSE(PUB_CheckLogSwitchFile("AMSLog", "m", m_path.c_str(), nullptr));
}

TEST_F(LogSwitchFile, FileTextsToFields)
{
    // One file text and what it must give. An empty or 0 logOutMode sets bAutoDelete to 1, a 2
    // sets it to 0, and a 3 refuses the file. A bad monitor section does not fail the reading:
    // "monitor without interval" still returns TRUE with level 2, but its True flag is not kept,
    // so the three monitor fields stay 0.
    struct Case {
        const char* name;
        std::string file;
        BOOL bResult;
        DWORD dwLevel;
        const char* dir;
        DWORD bAutoDelete;
        DWORD bMonitorSection;
        DWORD bUse;
        DWORD dwInterval;
    } cases[] = {
        {"empty directory, TRUE",
         File("<logLevel>3</logLevel><logDirectory></logDirectory><autoDelete>TRUE</autoDelete>"), TRUE, 3,
         LOG_SWITCH_DEFAULT_DIR, 1, 0, 0, 0},
        {"false in any case",
         File("<logLevel>1</logLevel><logDirectory>/var/log/ams/</logDirectory><autoDelete>FaLsE</autoDelete>"), TRUE,
         1, "/var/log/ams/", 0, 0, 0, 0},
        {"logOutMode 2 without autoDelete",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><logOutMode>2</logOutMode>"), TRUE, 2, "d/", 0, 0,
         0, 0},
        {"logOutMode 0", File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><logOutMode>0</logOutMode>"), TRUE,
         2, "d/", 1, 0, 0, 0},
        {"logOutMode empty counts as 0",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><logOutMode></logOutMode>"), TRUE, 2, "d/", 1, 0, 0,
         0},
        {"monitor false, interval 5",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>",
              "<UsePerfmMonitor>false</UsePerfmMonitor><MonitorInterval>5</MonitorInterval>", true),
         TRUE, 2, "d/", 1, 1, 0, 5},
        {"monitor True, interval 60",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>",
              "<UsePerfmMonitor>True</UsePerfmMonitor><MonitorInterval>60</MonitorInterval>", true),
         TRUE, 2, "d/", 1, 1, 1, 60},
        {"monitor without interval",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>",
              "<UsePerfmMonitor>True</UsePerfmMonitor>", true),
         TRUE, 2, "d/", 1, 0, 0, 0},
        {"monitor with a bad flag",
         File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>",
              "<UsePerfmMonitor>yes</UsePerfmMonitor><MonitorInterval>5</MonitorInterval>", true),
         TRUE, 2, "d/", 1, 0, 0, 0},
        {"level after directory",
         File("<logDirectory>d/</logDirectory><logLevel>3</logLevel><autoDelete>true</autoDelete>"), FALSE, 0, "", 0, 0,
         0, 0},
        {"level 4", File("<logLevel>4</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>"), FALSE,
         0, "", 0, 0, 0, 0},
        {"level empty", File("<logLevel></logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>"),
         FALSE, 0, "", 0, 0, 0, 0},
        {"no directory", File("<logLevel>3</logLevel><autoDelete>true</autoDelete>"), FALSE, 0, "", 0, 0, 0, 0},
        {"bad autoDelete", File("<logLevel>3</logLevel><logDirectory>d/</logDirectory><autoDelete>1</autoDelete>"),
         FALSE, 0, "", 0, 0, 0, 0},
        {"bad logOutMode", File("<logLevel>3</logLevel><logDirectory>d/</logDirectory><logOutMode>3</logOutMode>"),
         FALSE, 0, "", 0, 0, 0, 0},
        {"neither", File("<logLevel>3</logLevel><logDirectory>d/</logDirectory>"), FALSE, 0, "", 0, 0, 0, 0},
        {"other section name", "<SdkLocal><OtherLog><logLevel>3</logLevel></OtherLog></SdkLocal>", FALSE, 0, "", 0, 0,
         0, 0},
        {"no SdkLocal", "<Local><AMSLog><logLevel>3</logLevel></AMSLog></Local>", FALSE, 0, "", 0, 0, 0, 0},
        {"not XML", "logLevel=3", FALSE, 0, "", 0, 0, 0, 0},
    };
    // A refused log section leaves no partial result. "no directory" holds a valid level 3, yet
    // dwLogLevel is expected to be 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        LOG_SWITCH_CFG cfg;
        EXPECT_EQ(Check(&cfg), c.bResult);
        EXPECT_EQ(cfg.dwLogLevel, c.dwLevel);
        EXPECT_STREQ(cfg.szLogDirectory, c.dir);
        EXPECT_EQ(cfg.bAutoDelete, c.bAutoDelete);
        EXPECT_EQ(cfg.bMonitorSection, c.bMonitorSection);
        EXPECT_EQ(cfg.bUsePerfmMonitor, c.bUse);
        EXPECT_EQ(cfg.dwMonitorInterval, c.dwInterval);
    }
}

TEST_F(LogSwitchFile, ValuesAreCutBeforeTheyAreRead)
{
    // A directory of 300 characters keeps 259; a level padded past 31 characters is
    // read from its first 31.
    const std::string dir(300, 'd');
    // The 40 spaces and the 40 letters push both values past 31 characters. For autoDelete the
    // first 31 are "true" and 27 times x, so the reading is refused over that value.
    Write(File("<logLevel>2" + std::string(40, ' ') + "</logLevel><logDirectory>" + dir +
               "</logDirectory><autoDelete>true" + std::string(40, 'x') + "</autoDelete>"));
    LOG_SWITCH_CFG cfg;
    EXPECT_FALSE(Check(&cfg));  // autoDelete cut to "truexxx..." is not "true"
    // The same directory with the other values short, so that its cut can be seen in a reading
    // that succeeds.
    Write(File("<logLevel>2</logLevel><logDirectory>" + dir + "</logDirectory><autoDelete>true</autoDelete>"));
    ASSERT_TRUE(Check(&cfg));
    // 259 characters and the terminating zero make 260 bytes. A longer directory is shortened
    // without failing the reading.
    EXPECT_EQ(std::string(cfg.szLogDirectory), dir.substr(0, 259));
}

TEST_F(LogSwitchFile, OnlyTheFirst2048BytesAreRead)
{
    std::string file = File("<logLevel>2</logLevel><logDirectory>d/</logDirectory><autoDelete>true</autoDelete>");
    LOG_SWITCH_CFG cfg;
    // The whole document comes first and the 2048 spaces after it, so the cut falls among the
    // spaces and the XML stays complete.
    Write(file + std::string(2048, ' '));
    EXPECT_TRUE(Check(&cfg));
    // The closing tags lie past the bytes read.
    Write("<SdkLocal><!--" + std::string(2100, '-') + "-->" + file.substr(file.find("<AMSLog>")));
    EXPECT_FALSE(Check(&cfg));
    EXPECT_TRUE(m_sink.Logged("PUB_CheckLogSwitchFile, Parse[" + m_path + "] Failed"));
}

TEST_F(LogSwitchFile, TagsAreSwitched)
{
    // A complete log section, so that the tag list appended to it is what differs between the
    // files.
    const std::string head = "<logLevel>3</logLevel><logDirectory></logDirectory><autoDelete>true</autoDelete>";
    LOG_SWITCH_CFG cfg;

    Write(File(head + "<logTagList><logTag>1007</logTag><logTag>42</logTag></logTagList>"));
    ASSERT_TRUE(Check(&cfg));
    // 1007 stands for the three tags 1008, 1009 and 1010 and is not set itself, while 42 is taken
    // as it is.
    for (DWORD dwTag : {1008u, 1009u, 1010u, 42u}) EXPECT_TRUE(CoreBase_IsLogTag(dwTag)) << dwTag;
    EXPECT_FALSE(CoreBase_IsLogTag(1007));

    // Tags stay from one reading to the next; 1002 stands for 1005; every child from the
    // first logTag on counts, whatever its name.
    Write(File(head + "<logTagList><note>7</note><logTag>1002</logTag><other>2000</other></logTagList>"));
    ASSERT_TRUE(Check(&cfg));
    for (DWORD dwTag : {1005u, 2000u, 42u, 1008u}) EXPECT_TRUE(CoreBase_IsLogTag(dwTag)) << dwTag;
    EXPECT_FALSE(CoreBase_IsLogTag(1002));
    EXPECT_FALSE(CoreBase_IsLogTag(7));

    // A section without a list, or with an empty list, clears them.
    Write(File(head + "<logTagList></logTagList>"));
    ASSERT_TRUE(Check(&cfg));
    EXPECT_FALSE(CoreBase_IsLogTag(42));
    // The empty list has just removed 42. It is set again so that the file without any list has
    // something to clear.
    CoreBase_AddLogTag(42);
    Write(File(head));
    ASSERT_TRUE(Check(&cfg));
    EXPECT_FALSE(CoreBase_IsLogTag(42));

    // An incomplete section leaves them alone.
    CoreBase_AddLogTag(42);
    // The directory is missing, so the section fails before its list counts: 43 is not added and
    // 42 is not cleared. Tags change with a log section that is accepted.
    Write(File("<logLevel>3</logLevel><logTagList><logTag>43</logTag></logTagList>"));
    EXPECT_FALSE(Check(&cfg));
    EXPECT_TRUE(CoreBase_IsLogTag(42));
    EXPECT_FALSE(CoreBase_IsLogTag(43));
}

TEST_F(LogSwitchFile, MonitorSectionFollowsTheLogSection)
{
    // Found after the tag list (the cursor returns to the sections' level), never before.
    Write(
        File("<logLevel>3</logLevel><logDirectory></logDirectory><autoDelete>true</autoDelete>"
             "<logTagList><logTag>5</logTag></logTagList>",
             "<UsePerfmMonitor>true</UsePerfmMonitor><MonitorInterval>9</MonitorInterval>", true));
    LOG_SWITCH_CFG cfg;
    ASSERT_TRUE(Check(&cfg));
    EXPECT_EQ(cfg.bMonitorSection, 1u);
    EXPECT_EQ(cfg.dwMonitorInterval, 9u);

    // Written out by hand because File cannot put the monitor section first. The search runs
    // forward from the log section, so the earlier monitor section is passed over, and the reading
    // still succeeds.
    Write(
        "<SdkLocal><AMSPerfmMonitor><UsePerfmMonitor>true</UsePerfmMonitor><MonitorInterval>9</MonitorInterval>"
        "</AMSPerfmMonitor><AMSLog><logLevel>3</logLevel><logDirectory></logDirectory><autoDelete>true</autoDelete>"
        "</AMSLog></SdkLocal>");
    ASSERT_TRUE(Check(&cfg));
    EXPECT_EQ(cfg.bMonitorSection, 0u);
}

TEST_F(LogSwitchFile, MalformedFilesNameTheirFault)
{
    // An empty monitor text means that no monitor section is written. The rows with
    // <logDirectory/> get past the directory check, since an empty element counts as present, and
    // so reach the fault that follows it.
    struct Case {
        std::string log;
        std::string monitor;
        const char* line;
    } cases[] = {
        {"<logDirectory>d/</logDirectory><autoDelete>true</autoDelete>", "", "No logLevel"},
        // Each value is searched from the one found last: a directory before the level
        // is passed by the time it is looked for.
        {"<logDirectory>d/</logDirectory><logLevel>3</logLevel><autoDelete>true</autoDelete>", "", "No logDirectory"},
        {"<logLevel>9</logLevel>", "", "Invalid logLevel"},
        {"<logLevel>3</logLevel>", "", "No logDirectory"},
        {"<logLevel>3</logLevel><logDirectory/><autoDelete>maybe</autoDelete>", "", "Invalid autoDelete[maybe]"},
        {"<logLevel>3</logLevel><logDirectory/><logOutMode>7</logOutMode>", "", "Invalid logOutMode[7]"},
        {"<logLevel>3</logLevel><logDirectory/>", "", "No autoDelete or logOutMode"},
        {"<logLevel>3</logLevel><logDirectory/><autoDelete>true</autoDelete>", "<MonitorInterval>5</MonitorInterval>",
         "No UsePerfmMonitor"},
        {"<logLevel>3</logLevel><logDirectory/><autoDelete>true</autoDelete>", "<UsePerfmMonitor>on</UsePerfmMonitor>",
         "Invalid UsePerfmMonitor[on]"},
        {"<logLevel>3</logLevel><logDirectory/><autoDelete>true</autoDelete>",
         "<UsePerfmMonitor>false</UsePerfmMonitor>", "No MonitorInterval"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Write(File(c.log, c.monitor, !c.monitor.empty()));
        LOG_SWITCH_CFG cfg;
        // The result is left aside because it differs between the rows: a fault in the log section
        // gives FALSE, one in the monitor section still gives TRUE. What they share is the line
        // naming the path and the fault.
        Check(&cfg);
        EXPECT_TRUE(m_sink.Logged("PUB_CheckLogSwitchFile, " + m_path + ", " + c.line));
    }
}

}  // namespace

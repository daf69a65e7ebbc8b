// The exported functions of both families: guards, codes, argument checks,
// configuration tables and device keys.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "alarm/DeviceKeyStore.h"
#include "alarm/HostCallbackScope.h"
#include "ams_ctrl_test_util.h"

using namespace amstest;

namespace {

// Lines the host's log callback received.
struct LogSink {
    // Guards both vectors. OnLog appends to them in one locked step, so entry i of lines and entry
    // i of levels come from the same call.
    std::mutex cs;
    std::vector<std::string> lines;
    std::vector<DWORD> levels;

    // Static, so it fits the plain function pointer of the callback record; the sink itself comes
    // back through pUser, which InstallLogSink sets to the fixture's m_sink.
    static void OnLog(MIRP_AMS_LOG_INFO* pInfo, void* pUser)
    {
        LogSink* p = static_cast<LogSink*>(pUser);
        std::lock_guard<std::mutex> lock(p->cs);
        // The text is copied by its given length, so it needs no terminating zero and the copy
        // stays valid after the callback returns.
        p->lines.emplace_back(pInfo->pLog, pInfo->dwLogLen);
        p->levels.push_back(pInfo->dwLogLevel);
    }
    // Looks for the text as a substring of a received line, so a test can leave out what surrounds
    // the message. It takes cs itself: a caller already holding the non-recursive mutex would
    // deadlock.
    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(cs);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Qualified because this member hides the helper of the same name. Has takes and drops the
    // lock on each check, so OnLog can add lines between two checks.
    bool WaitFor(const std::string& text)
    {
        return amstest::WaitFor([&] { return Has(text); }, 10000);
    }
};

// The sink is a member of the fixture and the library gets its raw address. Members outlive
// TearDown, so lines logged while the base fixture tears down still land in a live object.
class ExportsTest : public AmsTest {
protected:
    // Needs a successful Init first, since the configuration call is refused with code 3 before
    // it. byLevel is the highest level delivered. The ASSERT leaves this helper alone on failure;
    // the calling test goes on and would then miss its lines.
    void InstallLogSink(BYTE byLevel = 3)
    {
        MIRP_CMS_LOG_CALLBACK_CFG struCfg;
        memset(&struCfg, 0, sizeof(struCfg));
        struCfg.fnCB = LogSink::OnLog;
        struCfg.pUserData = &m_sink;
        struCfg.byLogCallbackLevel = byLevel;
        ASSERT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_LOG_CALLBACK, &struCfg));
    }
    LogSink m_sink;
};

// The records hold plausible arguments, so the refusals come from the guard and not from an
// argument check. The StartListen(NULL) row shows the order of the two: it must give 3, the
// guard's code, where the same call after Init gives 17.
TEST_F(ExportsTest, GuardedCallsBeforeInitFailWith3)
{
    MIRP_AMS_LISTEN_PARAM struMirp = MirpListen("127.0.0.1", 7660);
    NET_DALARM_LISTEN_PARAM struNet = NetListen("127.0.0.1", 7660);
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "dev");
    NET_DALARM_DEVICE_KEY struNetKey;
    memset(&struNetKey, 0, sizeof(struNetKey));
    strcpy(struNetKey.byDeviceID, "dev");
    MIRP_AMS_GENERAL_CFG struGeneral;
    memset(&struGeneral, 0, sizeof(struGeneral));

    struct Case {
        const char* pName;
        // True when the call failed in its own way: 0 from the version functions, -1 from
        // StartListen, FALSE from the others.
        std::function<bool()> fnFailed;
    } cases[] = {
        {"MIRP_AMS_GetBuildVersion", [] { return MIRP_AMS_GetBuildVersion() == 0; }},
        {"MIRP_AMS_SetLogToFile", [] { return !MIRP_AMS_SetLogToFile(3, "./logs/", 1); }},
        {"MIRP_AMS_SetSDKLocalCfg", [&] { return !MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &struGeneral); }},
        {"MIRP_AMS_StartListen", [&] { return MIRP_AMS_StartListen(&struMirp) == -1; }},
        {"MIRP_AMS_StartListen(NULL)", [] { return MIRP_AMS_StartListen(nullptr) == -1; }},
        {"MIRP_AMS_StopListen", [] { return !MIRP_AMS_StopListen(0); }},
        {"MIRP_AMS_SetDeviceSessionKey", [&] { return !MIRP_AMS_SetDeviceSessionKey(&struKey); }},
        {"MIRP_AMS_GetDeviceSessionKey", [&] { return !MIRP_AMS_GetDeviceSessionKey(&struKey); }},
        {"NET_DALARM_GetBuildVersion", [] { return NET_DALARM_GetBuildVersion() == 0; }},
        {"NET_DALARM_SetLogToFile", [] { return !NET_DALARM_SetLogToFile(3, "./logs/", 1); }},
        {"NET_DALARM_SetSDKLocalCfg", [&] { return !NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &struGeneral); }},
        {"NET_DALARM_GetSDKLocalCfg", [&] { return !NET_DALARM_GetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &struGeneral); }},
        {"NET_DALARM_StartListen", [&] { return NET_DALARM_StartListen(&struNet) == -1; }},
        {"NET_DALARM_StopListen", [] { return !NET_DALARM_StopListen(0); }},
        {"NET_DALARM_SetDeviceSessionKey", [&] { return !NET_DALARM_SetDeviceSessionKey(&struNetKey); }},
        {"NET_DALARM_GetDeviceSessionKey", [&] { return !NET_DALARM_GetDeviceSessionKey(&struNetKey); }},
        {"MIRP_AMS_Fini", [] { return !MIRP_AMS_Fini(); }},
        {"NET_DALARM_Fini", [] { return !NET_DALARM_Fini(); }},
    };
    for (const Case& c : cases) {
        // A marker no export is expected to set. Without it a 3 left by the previous row would let
        // a call pass that stored nothing. Both getters are read because the two families share
        // one stored code.
        CoreBase_SetLastError(99);
        EXPECT_TRUE(c.fnFailed()) << c.pName;
        EXPECT_EQ(3u, MIRP_AMS_GetLastError()) << c.pName;
        EXPECT_EQ(3u, NET_DALARM_GetLastError()) << c.pName;
    }
    // A count left raised would stand for a call that never ends, and the last Fini waits for
    // calls in flight.
    EXPECT_EQ(0u, Ctrl()->GetUseCount()->load()) << "every refused call lowered the in-flight count";
}

// The getters have no guard: unlike the calls in the table above they work without Init and do not
// replace the stored code with 3.
TEST_F(ExportsTest, GetLastErrorReadsTheStoredCodeBeforeInit)
{
    CoreBase_SetLastError(41);
    EXPECT_EQ(41u, MIRP_AMS_GetLastError());
    EXPECT_EQ(41u, NET_DALARM_GetLastError());
    // A configuration refused before Init is readable too.
    EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

TEST_F(ExportsTest, FailedInitLeaves41ForEveryThread)
{
    // Makes the start of the timer thread fail, which gives Init a failure the test can rely on.
    NETDovek::CCoreAMSGlobalCtrl::SetFailTimerThread(TRUE);
    EXPECT_FALSE(Init());
    EXPECT_EQ(41u, MIRP_AMS_GetLastError());
    // The second thread never called Init itself, yet it must read 41: with no successful Init the
    // code is shared between threads. LastErrorIsPerThreadAfterInit shows the opposite once Init
    // has succeeded.
    DWORD dwOther = 0;
    std::thread([&] { dwOther = NET_DALARM_GetLastError(); }).join();
    EXPECT_EQ(41u, dwOther);
}

// Both families raise and lower one count. Two Inits make it 2, the first Fini brings it to 1 and
// calls still work, the second brings it to 0 and calls fail with 3. A third Fini is refused by
// the same guard, so the count cannot go below zero.
TEST_F(ExportsTest, InitAndFiniAreCounted)
{
    ASSERT_TRUE(Init());
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    ASSERT_TRUE(NET_DALARM_Init());
    EXPECT_EQ(0x1060003u, MIRP_AMS_GetBuildVersion());
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    EXPECT_EQ(0x1060003u, NET_DALARM_GetBuildVersion());
    ASSERT_TRUE(MIRP_AMS_Fini());
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    EXPECT_EQ(0x1060003u, MIRP_AMS_GetBuildVersion());
    ASSERT_TRUE(NET_DALARM_Fini());
    // The version function has no separate failure value: 0 means refused, and the reason is in
    // the last error.
    EXPECT_EQ(0u, MIRP_AMS_GetBuildVersion());
    EXPECT_EQ(3u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(MIRP_AMS_Fini());
    EXPECT_EQ(3u, MIRP_AMS_GetLastError());
}

TEST_F(ExportsTest, LastErrorIsPerThreadAfterInit)
{
    ASSERT_TRUE(Init());
    EXPECT_EQ(-1, MIRP_AMS_StartListen(nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // Starts at 99 so that the 0 expected below must have been read by the new thread. A thread
    // with no failed call of its own sees 0, and its reading leaves this thread's 17 in place.
    DWORD dwOther = 99;
    std::thread([&] { dwOther = MIRP_AMS_GetLastError(); }).join();
    EXPECT_EQ(0u, dwOther);
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

// Runs without Init on purpose: these settings are taken before the service starts, and their
// codes are readable then.
TEST_F(ExportsTest, InitCfgFamiliesAndCodes)
{
    CoreBase_SetLastError(0);
    EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_LIBEAY_PATH, nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // The older family knows only the two OpenSSL paths; others fail with the code untouched.
    for (DWORD dwType : {2u, 3u, 32u, 48u, 49u, 50u}) {
        // The marker 77 has to survive. This refusal stores no code, so a host cannot tell it from
        // an earlier error by the code alone.
        CoreBase_SetLastError(77);
        EXPECT_FALSE(NET_DALARM_SetSDKInitCfg(dwType, "x")) << dwType;
        EXPECT_EQ(77u, MIRP_AMS_GetLastError()) << dwType;
    }
    EXPECT_TRUE(NET_DALARM_SetSDKInitCfg(CORE_AMS_INIT_CFG_SSLEAY_PATH, "/opt/n/libssl.so.3"));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    // One byte longer than the longest path and zero-filled, so the string compare below finds a
    // terminator even if the whole length is written.
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    // Reads the path back from the core's loader, which proves that the setting got there and was
    // not merely accepted.
    Core()->GetLibLoader()->GetDllLoadPath(Kavrin::BASE_DLL_SSLEASY, szPath);
    EXPECT_STREQ("/opt/n/libssl.so.3", szPath);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(NET_DALARM_SetSDKInitCfg(CORE_AMS_INIT_CFG_LIBEAY_PATH, ""));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

TEST_F(ExportsTest, MirpLocalCfg)
{
    ASSERT_TRUE(Init());
    MIRP_AMS_GENERAL_CFG struGeneral;
    memset(&struGeneral, 0, sizeof(struGeneral));
    EXPECT_FALSE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // An unknown type gives the same 17 as a null record, so the code does not tell the two apart.
    for (DWORD dwType : {0u, 4u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(MIRP_AMS_SetSDKLocalCfg(dwType, &struGeneral)) << dwType;
        EXPECT_EQ(17u, MIRP_AMS_GetLastError()) << dwType;
    }
    // Walks over the upper limit: 0, 1 and 2 are accepted with code 0, 3 is refused with 17.
    for (BYTE by = 0; by <= 3; by++) {
        struGeneral.byAlarmPictureSeparate = by;
        EXPECT_EQ(by <= 2, MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &struGeneral) == TRUE) << (int)by;
        EXPECT_EQ(by <= 2 ? 0u : 17u, MIRP_AMS_GetLastError());
    }
    // The last accepted value was 2. Reading 2 here shows that the refused 3 was dropped before it
    // reached the stored setting.
    EXPECT_EQ(2, Ctrl()->GetAlarmPictureSeparate());
}

// A record that ends at its last defined field (the page after it unmapped) is read
// without touching a byte past that field.
TEST_F(ExportsTest, LocalCfgRecordsAreReadUpToTheirLastField)
{
    ASSERT_TRUE(Init());
    const size_t nPage = (size_t)sysconf(_SC_PAGESIZE);
    // Two pages side by side. The second loses its access rights below, so a record placed to end
    // at pEnd makes a read of even one byte too many crash the test instead of passing unnoticed.
    BYTE* pPages =
        static_cast<BYTE*>(mmap(nullptr, 2 * nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure as MAP_FAILED, not as a null pointer, so a null check would miss it.
    ASSERT_NE(MAP_FAILED, (void*)pPages);
    ASSERT_EQ(0, mprotect(pPages + nPage, nPage, PROT_NONE));
    BYTE* pEnd = pPages + nPage;

    MIRP_CMS_LOG_CALLBACK_CFG struLog;
    memset(&struLog, 0, sizeof(struLog));
    struLog.fnCB = LogSink::OnLog;
    struLog.pUserData = &m_sink;
    struLog.byLogCallbackLevel = 3;
    struLog.wMaxLogFileReserved = 4;
    // The length runs to the end of the last field read, not to sizeof, which also counts whatever
    // follows that field in the record.
    const size_t nLog = offsetof(MIRP_CMS_LOG_CALLBACK_CFG, wMaxLogFileReserved) + sizeof(WORD);
    memcpy(pEnd - nLog, &struLog, nLog);
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_LOG_CALLBACK, pEnd - nLog));
    // The version call writes a log line. Its arrival in m_sink shows that the callback, user
    // pointer and level were taken from the shortened record.
    ASSERT_EQ(0x1060003u, MIRP_AMS_GetBuildVersion());
    EXPECT_TRUE(m_sink.WaitFor("DEREDERUD version is"));

    MIRP_CMS_PERFORMANCE_MONITOR_CFG struPerf;
    memset(&struPerf, 0, sizeof(struPerf));
    struPerf.bUsePerfmMonitor = 1;
    struPerf.dwMonitorInterval = 4999;  // refused: the interval was read
    const size_t nPerf = offsetof(MIRP_CMS_PERFORMANCE_MONITOR_CFG, dwMonitorInterval) + sizeof(DWORD);
    memcpy(pEnd - nPerf, &struPerf, nPerf);
    EXPECT_FALSE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, pEnd - nPerf));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // 4999 was refused and 5000 passes, which puts the lower limit of the interval at exactly 5000
    // while the monitor is on.
    struPerf.dwMonitorInterval = 5000;
    memcpy(pEnd - nPerf, &struPerf, nPerf);
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, pEnd - nPerf));

    // Overwrites the last byte of the previous record, so that a one-byte record starts and ends
    // right before the closed page.
    pEnd[-1] = 2;  // byAlarmPictureSeparate, the general record's only field
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, pEnd - 1));
    EXPECT_EQ(2, Ctrl()->GetAlarmPictureSeparate());
    munmap(pPages, 2 * nPage);
}

TEST_F(ExportsTest, LogCallbackReceivesLines)
{
    ASSERT_TRUE(Init());
    InstallLogSink(2);
    ASSERT_EQ(0x1060003u, MIRP_AMS_GetBuildVersion());
    // The line is waited for because the callback may run after the call that caused it has
    // returned. The dotted version agrees with the returned number: 0x1060003 has the bytes 01,
    // 06, 00 and 03.
    ASSERT_TRUE(m_sink.WaitFor("DEREDERUD version is 1.6.0.3 build2024_07_01 Linux 64"));
    // Held for the whole loop so that no line is added while the vectors are walked. Has and
    // WaitFor must not be called under it, as they lock cs themselves.
    std::lock_guard<std::mutex> lock(m_sink.cs);
    for (size_t i = 0; i < m_sink.lines.size(); i++) {
        EXPECT_LE(m_sink.levels[i], 2u) << m_sink.lines[i];
        // The size test comes first: for a line shorter than two characters size() - 2 would wrap
        // to a huge position and compare would throw.
        EXPECT_TRUE(m_sink.lines[i].size() >= 2 && m_sink.lines[i].compare(m_sink.lines[i].size() - 2, 2, "\r\n") == 0)
            << m_sink.lines[i];
    }
}

TEST_F(ExportsTest, PerformanceMonitorSwitch)
{
    ASSERT_TRUE(Init());
    MIRP_CMS_PERFORMANCE_MONITOR_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.bUsePerfmMonitor = 1;
    struCfg.dwMonitorInterval = 5000;
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struCfg));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    struCfg.bUsePerfmMonitor = 0;
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struCfg));
    // The core's range check reaches the host.
    struCfg.dwMonitorInterval = 1;
    // The switch is still off here, so the interval is checked even when no monitor is asked for.
    // An interval of 0 with the switch off does pass, as SwitchFileTakesPrecedence relies on.
    EXPECT_FALSE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struCfg));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

// While the switch file holds a section, the host's call for the same setting fails with 103. The
// file is written and removed after Init and each change takes effect at the next call, so the
// answer is not fixed at Init.
TEST_F(ExportsTest, SwitchFileTakesPrecedence)
{
    ASSERT_TRUE(Init());
    // Two separate directories, so files that show up in hostDir can only stem from the host's own
    // setting and not from the switch file's.
    const std::string logDir = m_strDir + "/switch_logs/";
    const std::string hostDir = m_strDir + "/host_logs/";
    const std::string logSection = "<AMSLog><logLevel>3</logLevel><logDirectory>" + logDir +
                                   "</logDirectory><autoDelete>false</autoDelete></AMSLog>";
    // A file without a monitor section leaves the monitor to the host.
    WriteSwitchFile("<SdkLocal>" + logSection + "</SdkLocal>");
    MIRP_CMS_PERFORMANCE_MONITOR_CFG struMon;
    memset(&struMon, 0, sizeof(struMon));
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struMon));
    EXPECT_FALSE(MIRP_AMS_SetLogToFile(3, hostDir.c_str(), 1));
    EXPECT_EQ(103u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(NET_DALARM_SetLogToFile(2, hostDir.c_str(), 0));
    EXPECT_EQ(103u, NET_DALARM_GetLastError());

    // The same monitor record that passed above is now refused. The section says false, so it is
    // the presence of the section that counts, not whether it turns the monitor on.
    WriteSwitchFile("<SdkLocal>" + logSection +
                    "<AMSPerfmMonitor><UsePerfmMonitor>false</UsePerfmMonitor><MonitorInterval>5</MonitorInterval>"
                    "</AMSPerfmMonitor></SdkLocal>");
    EXPECT_FALSE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struMon));
    EXPECT_EQ(103u, MIRP_AMS_GetLastError());

    RemoveSwitchFile();
    EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_CMS_PERFORMANCE_MONITOR, &struMon));
    ASSERT_TRUE(MIRP_AMS_SetLogToFile(3, hostDir.c_str(), 1));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    // Called for its log line alone, which gives the new log directory something to hold.
    MIRP_AMS_GetBuildVersion();
    // The existence test must stay first: is_empty throws on a missing path, and the directory may
    // not be there at the first checks.
    EXPECT_TRUE(
        WaitFor([&] { return std::filesystem::exists(hostDir) && !std::filesystem::is_empty(hostDir); }, 10000));
    // The core refuses a level above 3.
    EXPECT_FALSE(MIRP_AMS_SetLogToFile(4, hostDir.c_str(), 1));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

// The rows share struSec and struGeneral by reference and run in order, each setting the fields it
// depends on. The accepted rows leave the values that are read back after the loop, so moving or
// adding an accepted row changes those expectations.
TEST_F(ExportsTest, NetLocalCfgTable)
{
    ASSERT_TRUE(Init());
    NET_DALARM_ACCESS_SECURITY_CFG struSec;
    memset(&struSec, 0, sizeof(struSec));
    NET_DALARM_LOCAL_GENERAL_CFG struGeneral;
    memset(&struGeneral, 0, sizeof(struGeneral));

    struct Case {
        const char* pName;
        std::function<BOOL()> fn;
        BOOL bOk;
    } cases[] = {
        {"set NULL", [] { return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, nullptr); }, FALSE},
        {"get NULL", [] { return NET_DALARM_GetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, nullptr); }, FALSE},
        {"set undefined", [&] { return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_UNDEFINE, &struGeneral); }, FALSE},
        {"get undefined", [&] { return NET_DALARM_GetSDKLocalCfg(LOCAL_CFG_TYPE_UNDEFINE, &struGeneral); }, FALSE},
        {"set type 1", [&] { return NET_DALARM_SetSDKLocalCfg(1, &struGeneral); }, FALSE},
        {"get type 6", [&] { return NET_DALARM_GetSDKLocalCfg(6, &struGeneral); }, FALSE},
        {"set security size 131",
         [&] {
             // The value 2 is one that passes with size 132 further down, so the wrong size alone
             // explains this refusal.
             struSec.dwSize = 131;
             struSec.byAccessSecurity = 2;
             return NET_DALARM_SetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struSec);
         },
         FALSE},
        {"set security 1",
         [&] {
             // Now the size is right and the value is wrong, which separates the value check from
             // the size check.
             struSec.dwSize = 132;
             struSec.byAccessSecurity = 1;
             return NET_DALARM_SetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struSec);
         },
         FALSE},
        {"set security 2",
         [&] {
             struSec.dwSize = 132;
             struSec.byAccessSecurity = 2;
             return NET_DALARM_SetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struSec);
         },
         TRUE},
        {"get security size 0",
         [&] {
             // Get checks dwSize as well, so a caller has to fill it in before reading, not just
             // before setting.
             struSec.dwSize = 0;
             return NET_DALARM_GetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struSec);
         },
         FALSE},
        {"set pictures 3",
         [&] {
             struGeneral.byAlarmPictureSeparate = 3;
             return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &struGeneral);
         },
         FALSE},
        {"set pictures 1",
         [&] {
             struGeneral.byAlarmPictureSeparate = 1;
             return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &struGeneral);
         },
         TRUE},
        {"set empty path", [] { return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_COM_PATH, ""); }, FALSE},
        {"set path", [] { return NET_DALARM_SetSDKLocalCfg(LOCAL_CFG_TYPE_COM_PATH, "D:\\qdv\\com"); }, TRUE},
    };
    for (const Case& c : cases) {
        // 99 shows that both outcomes store a code: success must replace it with 0, refusal with
        // 17.
        CoreBase_SetLastError(99);
        EXPECT_EQ(c.bOk, c.fn()) << c.pName;
        EXPECT_EQ(c.bOk ? 0u : 17u, MIRP_AMS_GetLastError()) << c.pName;
    }
    struSec.dwSize = 132;
    // Cleared so that the 2 below must come from the stored setting and not from what the rows
    // left in the record. The general record gets the same treatment.
    struSec.byAccessSecurity = 0;
    ASSERT_TRUE(NET_DALARM_GetSDKLocalCfg(ACTIVE_ACCESS_SECURITY, &struSec));
    EXPECT_EQ(2, struSec.byAccessSecurity);
    struGeneral.byAlarmPictureSeparate = 0;
    ASSERT_TRUE(NET_DALARM_GetSDKLocalCfg(LOCAL_CFG_TYPE_GENERAL, &struGeneral));
    EXPECT_EQ(1, struGeneral.byAlarmPictureSeparate);
    char szPath[NET_DALARM_COM_PATH_BUF_LEN];
    // Filled with a non-zero byte so that the terminator found by the string compare must have
    // been written by the call.
    memset(szPath, 'x', sizeof(szPath));
    ASSERT_TRUE(NET_DALARM_GetSDKLocalCfg(LOCAL_CFG_TYPE_COM_PATH, szPath));
    // The path is stored in a normal form: D:\\qdv\\com has its backslashes turned into slashes
    // and gets a slash at the end.
    EXPECT_STREQ("D:/qdv/com/", szPath);
}

// The four refusals share the code 17, so the log line is the one sign of which check failed. That
// is why the sink is installed before the calls.
TEST_F(ExportsTest, MirpStartListenRefusals)
{
    ASSERT_TRUE(Init());
    InstallLogSink(1);
    MIRP_AMS_LISTEN_PARAM struNoCb = MirpListen("", 0);
    // The port is 0 here too, yet the expected line names the callback: the callback is tested
    // before the port.
    struNoCb.fnMsgCb = nullptr;
    // An IP field whose first byte is zero is empty whatever follows.
    MIRP_AMS_LISTEN_PARAM struEmpty = MirpListen("", 7000);
    memset(struEmpty.szIP + 1, '1', sizeof(struEmpty.szIP) - 1);
    MIRP_AMS_LISTEN_PARAM struPort = MirpListen("127.0.0.1", 0);
    struct Case {
        const MIRP_AMS_LISTEN_PARAM* pParam;
        const char* pLine;
    } cases[] = {
        {nullptr, "MIRP_AMS_StartListen, Invalid Param, NULL == pAlarmListenParam"},
        {&struNoCb, "MIRP_AMS_StartListen, Invalid Param, NULL == fnMsgCb"},
        {&struEmpty, "MIRP_AMS_StartListen, Invalid Param, Empty IP"},
        {&struPort, "MIRP_AMS_StartListen, Invalid Param, wPort == 0"},
    };
    for (const Case& c : cases) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, MIRP_AMS_StartListen(c.pParam)) << c.pLine;
        EXPECT_EQ(17u, MIRP_AMS_GetLastError()) << c.pLine;
        EXPECT_TRUE(m_sink.WaitFor(c.pLine)) << c.pLine;
    }
}

TEST_F(ExportsTest, NetStartListenChecksInOrder)
{
    ASSERT_TRUE(Init());
    InstallLogSink(1);
    // Also carries a bad protocol type and port 0. The expected line names the callback, which
    // puts that check ahead of the protocol type.
    NET_DALARM_LISTEN_PARAM struNoCb = NetListen("", 0);
    struNoCb.fnMsgCb = nullptr;
    struNoCb.byProtocolType = 1;
    // The protocol type is tested before the thread-pool flag, the IP and the port.
    NET_DALARM_LISTEN_PARAM struProto = NetListen("", 0);
    struProto.byProtocolType = 1;
    struProto.byUseThreadPool = 5;
    NET_DALARM_LISTEN_PARAM struPool = NetListen("", 0);
    // Has a valid protocol type and port 0, so the line about the thread-pool flag shows that this
    // flag is tested before the port.
    struPool.byUseThreadPool = 2;
    NET_DALARM_LISTEN_PARAM struEmpty = NetListen("", 0);
    NET_DALARM_LISTEN_PARAM struPort = NetListen("127.0.0.1", 0);
    struct Case {
        const NET_DALARM_LISTEN_PARAM* pParam;
        const char* pLine;
    } cases[] = {
        {nullptr, "NET_DALARM_StartListen, Invalid Param, NULL == pAlarmListenParam"},
        {&struNoCb, "NET_DALARM_StartListen, Invalid Param, NULL == fnMsgCb"},
        {&struProto, "NET_DALARM_StartListen, Invalid byProtocolType[1]"},
        {&struPool, "NET_DALARM_StartListen, Invalid byUseThreadPool[2]"},
        {&struEmpty, "NET_DALARM_StartListen, Invalid Param, Empty IP"},
        {&struPort, "NET_DALARM_StartListen, Invalid Param, wPort == 0"},
    };
    for (const Case& c : cases) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(-1, NET_DALARM_StartListen(c.pParam)) << c.pLine;
        EXPECT_EQ(17u, MIRP_AMS_GetLastError()) << c.pLine;
        EXPECT_TRUE(m_sink.WaitFor(c.pLine)) << c.pLine;
    }
    // struProto also had the flag 5. Its line must be missing because a call stops at its first
    // failed check. No wait is needed: the lines of later rows have already arrived.
    EXPECT_FALSE(m_sink.Has("Invalid byUseThreadPool[5]"));
}

TEST_F(ExportsTest, MirpDeviceKeyRoundTrip)
{
    ASSERT_TRUE(Init());
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "DS-0001");
    // Gives 64 different non-zero bytes, from 1 up to 63 * 3 + 1 = 190, so a key that is cut short
    // or shifted cannot compare equal.
    for (int i = 0; i < 64; i++) struKey.bySessionKey[i] = (BYTE)(i * 3 + 1);
    // Copies the 32 characters without the literal's terminating zero; the IV is handled as raw
    // bytes, not as a string.
    memcpy(struKey.byIV, "00112233445566778899aabbccddeeff", 32);
    struKey.byKeyType = 2;
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());

    // For a Get the device ID is the input and the key, IV and key type are filled in by the call.
    MIRP_AMS_DEVICE_KEY struBack;
    memset(&struBack, 0, sizeof(struBack));
    strcpy(struBack.byDeviceID, "DS-0001");
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struBack));
    EXPECT_EQ(0, memcmp(struKey.bySessionKey, struBack.bySessionKey, 64));
    EXPECT_EQ(0, memcmp(struKey.byIV, struBack.byIV, 32));
    EXPECT_EQ(2, struBack.byKeyType);

    // A device ID whose only non-zero byte is its last is not empty.
    MIRP_AMS_DEVICE_KEY struLast;
    memset(&struLast, 0, sizeof(struLast));
    // The emptiness test therefore looks at the whole ID field, unlike that of the listen IP,
    // where a zero first byte is enough.
    struLast.byDeviceID[255] = 'z';
    EXPECT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struLast));

    MIRP_AMS_DEVICE_KEY struEmpty;
    memset(&struEmpty, 0, sizeof(struEmpty));
    EXPECT_FALSE(MIRP_AMS_SetDeviceSessionKey(&struEmpty));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(MIRP_AMS_SetDeviceSessionKey(nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(MIRP_AMS_GetDeviceSessionKey(nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // The record now passes the emptiness test and fails because no such device is stored. Both
    // cases give 17.
    strcpy(struEmpty.byDeviceID, "unknown");
    EXPECT_FALSE(MIRP_AMS_GetDeviceSessionKey(&struEmpty));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());

    // A device ID filling all 256 bytes is read within its field.
    MIRP_AMS_DEVICE_KEY struFull;
    memset(&struFull, 0, sizeof(struFull));
    // Leaves no terminator in the field, so code treating the ID as a C string would run on into
    // the fields behind it.
    memset(struFull.byDeviceID, 'F', sizeof(struFull.byDeviceID));
    struFull.bySessionKey[0] = 0x5A;
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struFull));
    // Cleared so that the 0x5A compared below must come back from the store.
    memset(struFull.bySessionKey, 0, sizeof(struFull.bySessionKey));
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struFull));
    EXPECT_EQ(0x5A, struFull.bySessionKey[0]);
}

TEST_F(ExportsTest, NetDeviceKeyRoundTrip)
{
    ASSERT_TRUE(Init());
    NET_DALARM_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "NET-7");
    // Sixteen different bytes from 0xF0 down to 0xE1, the full key length of this family.
    for (int i = 0; i < 16; i++) struKey.bySessionKey[i] = (BYTE)(0xF0 - i);
    ASSERT_TRUE(NET_DALARM_SetDeviceSessionKey(&struKey));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());

    NET_DALARM_DEVICE_KEY struBack;
    memset(&struBack, 0, sizeof(struBack));
    strcpy(struBack.byDeviceID, "NET-7");
    ASSERT_TRUE(NET_DALARM_GetDeviceSessionKey(&struBack));
    EXPECT_EQ(0, memcmp(struKey.bySessionKey, struBack.bySessionKey, 16));

    // Stored as raw key type 4 with a zero IV and the rest of the key field zero.
    MIRP_AMS_DEVICE_KEY struMirp;
    // The filler makes the later zero checks meaningful: zeros in the IV and in the key's tail
    // must have been written by the Get. The ID field is cleared again so that no filler follows
    // the name. That this family finds the key at all shows that both use one store.
    memset(&struMirp, 0xEE, sizeof(struMirp));
    memset(struMirp.byDeviceID, 0, sizeof(struMirp.byDeviceID));
    strcpy(struMirp.byDeviceID, "NET-7");
    ASSERT_TRUE(MIRP_AMS_GetDeviceSessionKey(&struMirp));
    EXPECT_EQ(4, struMirp.byKeyType);
    EXPECT_TRUE(PUB_IsAllZero(struMirp.byIV, sizeof(struMirp.byIV)));
    // The first 16 of the 64 key bytes hold the key, the other 48 are padding.
    EXPECT_TRUE(PUB_IsAllZero(struMirp.bySessionKey + 16, 48));

    EXPECT_FALSE(NET_DALARM_SetDeviceSessionKey(nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(NET_DALARM_GetDeviceSessionKey(nullptr));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    NET_DALARM_DEVICE_KEY struUnknown;
    memset(&struUnknown, 0, sizeof(struUnknown));
    strcpy(struUnknown.byDeviceID, "nobody");
    EXPECT_FALSE(NET_DALARM_GetDeviceSessionKey(&struUnknown));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    memset(&struUnknown, 0, sizeof(struUnknown));
    EXPECT_FALSE(NET_DALARM_SetDeviceSessionKey(&struUnknown));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

TEST_F(ExportsTest, StopListenStartListenAndFiniRefusedInsideAnAlarmCallback)
{
    ASSERT_TRUE(Init());
    // The scope marks the thread it is created on, so the test uses a thread of its own and leaves
    // the main thread unmarked.
    std::thread alarmThread([] {
        // What an alarm thread looks like while the host's callback runs.
        NETDovek::CHostCallbackScope scope(3);
        // No listener was started, so 12 is given before the handle is looked up. Handle 3 is the
        // scope's own and 5 is another, and both are refused: inside a callback a host may not
        // stop other listeners either.
        EXPECT_FALSE(MIRP_AMS_StopListen(3));
        EXPECT_EQ(12u, MIRP_AMS_GetLastError());
        EXPECT_FALSE(NET_DALARM_StopListen(5));
        EXPECT_EQ(12u, MIRP_AMS_GetLastError());
        EXPECT_FALSE(MIRP_AMS_Fini());
        EXPECT_EQ(12u, MIRP_AMS_GetLastError());
        EXPECT_FALSE(NET_DALARM_Fini());
        EXPECT_EQ(12u, MIRP_AMS_GetLastError());
        // Complete enough to pass the argument checks, so the refusal with 12 comes from the
        // callback check.
        MIRP_AMS_LISTEN_PARAM listen{};
        std::snprintf(listen.szIP, sizeof(listen.szIP), "127.0.0.1");
        listen.wPort = 1;
        listen.fnMsgCb = [](LONG, MIRP_AMS_ALARM_MSG*, void*) -> BOOL { return TRUE; };
        EXPECT_EQ(-1, MIRP_AMS_StartListen(&listen));
        EXPECT_EQ(12u, MIRP_AMS_GetLastError());
        // Other calls work from the callback.
        EXPECT_EQ(0x1060003u, MIRP_AMS_GetBuildVersion());
    });
    alarmThread.join();
    // The two refused Finis left the count from the single Init untouched.
    EXPECT_EQ(1u, Ctrl()->GetInitCount());
    // Outside the callback the same thread kind may stop the service.
    std::thread([] { EXPECT_TRUE(MIRP_AMS_Fini()); }).join();
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
}

TEST_F(ExportsTest, FiniWaitsForACallInFlight)
{
    ASSERT_TRUE(Init());
    // Fetched before the Fini starts, so the store already exists when the call in flight asks for
    // it again below.
    ASSERT_NE(nullptr, NETDovek::GetAMSDeviceManager());
    // Flag and thread are declared outside the watchdog's function because the finisher writes the
    // flag by reference and the flag is read again after the watchdog returns.
    std::atomic<bool> bFiniDone{false};
    std::thread finisher;
    RunWithWatchdog(
        [&] {
            // A call in flight holds the guard; the last Fini waits for it.
            auto guard = std::make_unique<Kavrin::CCtrlCallGuard>(Ctrl());
            // The guard is on the heap so that the test can end the call at a chosen moment with
            // reset instead of at the end of the scope.
            ASSERT_TRUE(guard->Entered());
            finisher = std::thread([&] {
                EXPECT_TRUE(MIRP_AMS_Fini());
                bFiniDone = true;
            });
            // New calls are refused as soon as the Fini has begun.
            ASSERT_TRUE(WaitFor([] { return Ctrl()->IsFinishing() == TRUE; }, 5000));
            // A call that arrives during the Fini gets the same answer as one before Init, and
            // gets it at once instead of waiting.
            EXPECT_EQ(0u, MIRP_AMS_GetBuildVersion());
            EXPECT_EQ(3u, MIRP_AMS_GetLastError());
            // Gives a Fini that does not wait the time to finish and set the flag, which the next
            // check would catch.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(bFiniDone.load());
            // The call in flight still finds everything alive.
            CCoreDeviceManager* pStore = NETDovek::GetAMSDeviceManager();
            ASSERT_NE(nullptr, pStore);
            EXPECT_EQ(0u, pStore->GetDeviceCount());
            // Must come before the join: the Fini waits for this guard, so joining first would
            // leave both threads waiting for each other until the watchdog steps in.
            guard.reset();
            finisher.join();
        },
        60, "Fini with a call in flight");
    EXPECT_TRUE(bFiniDone.load());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
}

}  // namespace

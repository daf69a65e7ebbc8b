// The alarm service's global control: configuration and defaults, counted start
// and stop, managers on first use, the timer thread and the log-switch file.
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "alarm/DeviceKeyStore.h"
#include "alarm_log_test_util.h"
#include "ams_ctrl_test_util.h"

using namespace amstest;

namespace {

// Returns a copy of the thread counts the alarm service holds, so a test can keep one from before
// a call and compare it with one taken afterwards.
AMS_THREAD_CFG ThreadCfg()
{
    AMS_THREAD_CFG struCfg;
    Ctrl()->GetThreadCfg(&struCfg);
    return struCfg;
}

// Reads the limit from the core's own pool, not from the alarm service's record. A test needs both
// views, because a value can be stored in the service without having been passed on.
DWORD CoreMaxThreads(DWORD dwKind)
{
    CORE_THREADPOOL_PARAM struParam;
    Core()->GetThreadPoolParam(&struParam, (int32_t)dwKind);
    return struParam.dwMaxCount;
}

DWORD CoreMaxMqtt()
{
    CORE_ABILITY_CFG struCfg;
    Core()->GetAbility(&struCfg);
    return struCfg.dwMaxMqttConnection;
}

// The buffer is zeroed and has one byte more than the path length, so the text stays terminated,
// and a slot that writes nothing gives an empty string instead of stack contents.
std::string LoaderPath(Kavrin::CDependLibLoader* pLoader, int32_t iSlot)
{
    char szPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    pLoader->GetDllLoadPath(iSlot, szPath);
    return szPath;
}

// Asks the system for the count instead of the code under test, so the expected default is worked
// out independently. The --all option counts installed processors, not just those this process may
// run on. std::stoul stops at the newline that ends the output, and throws if there is no number
// at all.
DWORD ProcessorCount()
{
    std::string out;
    EXPECT_EQ(0, dtest::RunCommand("nproc --all", &out));
    return (DWORD)std::stoul(out);
}

using alarmlog::ReadLogs;

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". The log tests compare such counts before and after a wait to see
// whether a line was written again.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

// The directory goes into the XML as it is, without escaping, so it must not contain characters
// such as & or <. Any monitor text is placed beside the AMSLog element, not inside it.
std::string SwitchFile(const std::string& dir, const std::string& monitor = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SdkLocal>\n<AMSLog>\n<logLevel>3</logLevel>\n"
           "<logDirectory>" +
           dir + "</logDirectory>\n<autoDelete>true</autoDelete>\n</AMSLog>\n" + monitor + "</SdkLocal>\n";
}

class GlobalCtrlTest : public AmsTest {};

TEST_F(GlobalCtrlTest, DefaultsAtLoad)
{
    AMS_THREAD_CFG struThread = ThreadCfg();
    EXPECT_EQ(128u, struThread.dwDefaultThreadCount);
    // The default grows with the machine but does not fall below 64. With 8 processors 2 * 8 + 2
    // is 18, so 64 holds; with 32 it is 66, which wins. A fixed number here would fail on larger
    // hosts.
    EXPECT_EQ(std::max<DWORD>(64, 2 * ProcessorCount() + 2), struThread.dwAsyncIOThreadCount);
    EXPECT_EQ(10u, struThread.dwMsgCBThreadCount);
    EXPECT_EQ(10u, struThread.dwServerLinkThreadCount);
    EXPECT_EQ(64u, struThread.dwTimerProxyThreadCount);
    EXPECT_EQ(256u, struThread.dwAlarmThreadCount);
    EXPECT_EQ(128u, struThread.dwOffThreadCount);
    AMS_ABILITY_CFG struAbility;
    Ctrl()->GetAbility(&struAbility);
    EXPECT_EQ(20480u, struAbility.dwMaxAlarmConnection);
    AMS_MEMPOOL_CFG struMemPool;
    Ctrl()->GetMemPoolCfg(&struMemPool);
    EXPECT_EQ(0u, struMemPool.bNoMemPool);
    EXPECT_EQ(0, Ctrl()->GetAlarmPictureSeparate());
    EXPECT_EQ(0, Ctrl()->GetAccessSecurity());
    EXPECT_EQ(0x1060003u, Ctrl()->GetSDKVersion());
    // The library slots hold the bare names the system's loader resolves.
    EXPECT_EQ("libssl.so.3", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_SSLEASY));
    EXPECT_EQ("libcrypto.so.3", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_LIBEAY));
    EXPECT_EQ("libc.so.6", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_LIBICONV));
    EXPECT_EQ("libz.so.1", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_ZLIB));
    EXPECT_FALSE(Ctrl()->IsInitialised());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
}

// The cases come in pairs, the highest accepted count and the first refused one, for seven fields.
// iField is an offset in DWORDs from dwDefaultThreadCount, so the table depends on the order of
// the fields in AMS_THREAD_CFG. Reordering or inserting a field there shifts which limit each row
// tests.
TEST_F(GlobalCtrlTest, ThreadCountLimits)
{
    struct Case {
        int iField;
        DWORD dwValue;
        BOOL bAccepted;
    } cases[] = {
        {0, 256, TRUE},  {0, 257, FALSE}, {1, 128, TRUE},  {1, 129, FALSE}, {2, 128, TRUE},
        {2, 129, FALSE}, {3, 256, TRUE},  {3, 257, FALSE}, {4, 128, TRUE},  {4, 129, FALSE},
        {5, 255, TRUE},  {5, 256, FALSE}, {6, 255, TRUE},  {6, 256, FALSE},
    };
    for (const Case& c : cases) {
        // Goes back to the defaults for each row; otherwise a count accepted in one row would
        // still be stored when the next one is judged.
        Ctrl()->SetDefaultParam();
        const AMS_THREAD_CFG struBefore = ThreadCfg();
        AMS_THREAD_CFG struCfg;
        // The other fields stay zero, which is accepted as a request for the default, so a refusal
        // can only come from the field under test.
        memset(&struCfg, 0, sizeof(struCfg));
        (&struCfg.dwDefaultThreadCount)[c.iField] = c.dwValue;
        // Clears what the previous row left, so that a 17 read below was set by this call.
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.bAccepted, MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &struCfg))
            << "field " << c.iField << " value " << c.dwValue;
        EXPECT_EQ(c.bAccepted ? 0u : 17u, MIRP_AMS_GetLastError()) << c.iField;
        AMS_THREAD_CFG struStored = ThreadCfg();
        // The same offset is used for reading back as for writing, so the value is looked up in
        // the field that was set.
        const DWORD dwStored = (&struStored.dwDefaultThreadCount)[c.iField];
        if (c.bAccepted) {
            EXPECT_EQ(c.dwValue, dwStored) << c.iField;
        } else {
            EXPECT_EQ(0, memcmp(&struBefore, &struStored, sizeof(struStored)))
                << "a refused record stores nothing, field " << c.iField;
        }
    }
}

// Four fields get values and three are left at zero. The filled ones must arrive in the core's
// pools, and the empty ones must be replaced by defaults in the stored record.
TEST_F(GlobalCtrlTest, ThreadCountZeroTakesDefaultsAndReachesCore)
{
    AMS_THREAD_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.dwDefaultThreadCount = 200;
    struCfg.dwMsgCBThreadCount = 20;
    struCfg.dwServerLinkThreadCount = 30;
    struCfg.dwTimerProxyThreadCount = 40;
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &struCfg));
    AMS_THREAD_CFG struStored = ThreadCfg();
    EXPECT_EQ(std::max<DWORD>(64, 2 * ProcessorCount() + 2), struStored.dwAsyncIOThreadCount);
    // A zero alarm count is stored as 128, although the count at load is 256. The replacement for
    // zero and the initial default are two separate values for this field.
    EXPECT_EQ(128u, struStored.dwAlarmThreadCount);
    EXPECT_EQ(128u, struStored.dwOffThreadCount);
    // The four values differ from one another, so a count handed to the wrong pool would show up
    // here.
    EXPECT_EQ(200u, CoreMaxThreads(ENUM_COREBASE_THREADPOOL_DEFAULT));
    EXPECT_EQ(20u, CoreMaxThreads(ENUM_COREBASE_THREADPOOL_MSGCB));
    EXPECT_EQ(30u, CoreMaxThreads(ENUM_COREBASE_THREADPOOL_SERVERLINK));
    EXPECT_EQ(40u, CoreMaxThreads(ENUM_COREBASE_THREADPOOL_TIMERPROXY));
}

// Accepted values are 0 and the range from 128 to 20480; the rows test both edges and their outer
// neighbours. Unlike thread counts, an accepted capacity is seen in the core straight after the
// call, before any Init.
TEST_F(GlobalCtrlTest, AbilityValues)
{
    struct Case {
        DWORD dwValue;
        BOOL bAccepted;
        DWORD dwCore;  // the core's MQTT capacity afterwards (0: unchanged)
    } cases[] = {{127, FALSE, 0},      {1, FALSE, 0},    {20481, FALSE, 0}, {128, TRUE, 128},
                 {20480, TRUE, 20480}, {0, TRUE, 20480}, {5000, TRUE, 5000}};
    // Nothing is reset between rows, so their order matters. The first three are refused and must
    // leave the core at its starting capacity, while the row with 0 runs when the core already
    // stands at 20480.
    for (const Case& c : cases) {
        const DWORD dwBefore = CoreMaxMqtt();
        AMS_ABILITY_CFG struPrevious;
        // Taken before the call because a refused row is compared with whatever the earlier rows
        // left, not with a fixed default.
        Ctrl()->GetAbility(&struPrevious);
        AMS_ABILITY_CFG struCfg;
        memset(&struCfg, 0, sizeof(struCfg));
        struCfg.dwMaxAlarmConnection = c.dwValue;
        EXPECT_EQ(c.bAccepted, MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ABILITY, &struCfg)) << c.dwValue;
        EXPECT_EQ(c.bAccepted ? 0u : 17u, MIRP_AMS_GetLastError()) << c.dwValue;
        AMS_ABILITY_CFG struStored;
        Ctrl()->GetAbility(&struStored);
        if (c.bAccepted) {
            // Zero is kept as zero in the service's record and not replaced by a number, while the
            // core goes on reporting 20480.
            EXPECT_EQ(c.dwValue, struStored.dwMaxAlarmConnection);
            EXPECT_EQ(c.dwCore, CoreMaxMqtt()) << c.dwValue;
        } else {
            EXPECT_EQ(struPrevious.dwMaxAlarmConnection, struStored.dwMaxAlarmConnection)
                << "refused values are not kept";
            EXPECT_EQ(dwBefore, CoreMaxMqtt()) << c.dwValue;
        }
    }
}

// No capacity is set here, so the change in the core from 40960 to 20480 must come from Init
// itself. Until then the service's default exists only in its own record.
TEST_F(GlobalCtrlTest, DefaultCapacityReachesCoreAtInit)
{
    // The core's own default is larger; the alarm service's default is passed at Init.
    EXPECT_EQ(40960u, CoreMaxMqtt());
    ASSERT_TRUE(Init());
    EXPECT_EQ(20480u, CoreMaxMqtt());
}

TEST_F(GlobalCtrlTest, MemPoolSwitch)
{
    AMS_MEMPOOL_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    // The field is a switch, and 2 is refused instead of being taken as true.
    struCfg.bNoMemPool = 2;
    EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_MEMPOOL, &struCfg));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    struCfg.bNoMemPool = 1;
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_MEMPOOL, &struCfg));
    // The two flags have opposite senses: bNoMemPool at 1 means that IsUseMemPool reports 0.
    EXPECT_EQ(0u, Core()->IsUseMemPool());
    AMS_MEMPOOL_CFG struStored;
    Ctrl()->GetMemPoolCfg(&struStored);
    EXPECT_EQ(1u, struStored.bNoMemPool);
    // The switch has to be set before Init, since that is when the setting takes effect; with it
    // on, the core comes up without a pool.
    ASSERT_TRUE(Init());
    EXPECT_FALSE(Core()->IsMemPoolCreated());
}

// The thread and ability records hold zeros, which are accepted before Init. The refusal is
// therefore about the time of the call, and it has its own code, 12, where a bad value gives 17.
TEST_F(GlobalCtrlTest, InitialSettingsRefusedAfterInit)
{
    ASSERT_TRUE(Init());
    AMS_THREAD_CFG struThread;
    memset(&struThread, 0, sizeof(struThread));
    AMS_ABILITY_CFG struAbility;
    memset(&struAbility, 0, sizeof(struAbility));
    AMS_MEMPOOL_CFG struMemPool;
    memset(&struMemPool, 0, sizeof(struMemPool));
    const std::pair<DWORD, const void*> cases[] = {{CORE_AMS_INIT_CFG_ABILITY, &struAbility},
                                                   {CORE_AMS_INIT_CFG_THREAD, &struThread},
                                                   {CORE_AMS_INIT_CFG_MEMPOOL, &struMemPool}};
    for (const auto& c : cases) {
        EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(c.first, c.second)) << c.first;
        EXPECT_EQ(12u, MIRP_AMS_GetLastError()) << c.first;
    }
    // Library paths may be set at any time.
    EXPECT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, "libz.so.1"));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
}

// The service and the core each have a loader with its own slots, and one call must update both.
// If only one were updated, the two could load different builds of the same library.
TEST_F(GlobalCtrlTest, LibraryPathsReachBothLoaders)
{
    struct Case {
        DWORD dwType;
        int32_t iSlot;
        const char* pPath;
    } cases[] = {{CORE_AMS_INIT_CFG_LIBEAY_PATH, Kavrin::BASE_DLL_LIBEAY, "/opt/a/libcrypto.so.3"},
                 {CORE_AMS_INIT_CFG_SSLEAY_PATH, Kavrin::BASE_DLL_SSLEASY, "/opt/a/libssl.so.3"},
                 {CORE_AMS_INIT_CFG_LIBICONV_PATH, Kavrin::BASE_DLL_LIBICONV, "/opt/b/libiconv.so.2"},
                 {CORE_AMS_INIT_CFG_ZLIB_PATH, Kavrin::BASE_DLL_ZLIB, "/opt/c/libz.so.1"}};
    for (const Case& c : cases) {
        ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(c.dwType, c.pPath)) << c.dwType;
        EXPECT_EQ(c.pPath, LoaderPath(Ctrl()->GetLibLoader(), c.iSlot));
        EXPECT_EQ(c.pPath, LoaderPath(Core()->GetLibLoader(), c.iSlot));
        // Both this empty path and the overlong one below must leave the slot as it was, which is
        // why the good path is set first and read again at the end of the round.
        EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(c.dwType, "")) << c.dwType;
        EXPECT_EQ(17u, MIRP_AMS_GetLastError());
        // A path the loader would have to cut is refused, not loaded from a wrong place.
        EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(c.dwType, std::string(260, 'p').c_str()));
        EXPECT_EQ(c.pPath, LoaderPath(Core()->GetLibLoader(), c.iSlot));
    }
    // The directory of both OpenSSL libraries keeps their file names.
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_OPENSSL_DIR, "C:\\ssl\\dir"));
    // The directory replaces the one set in the loop, backslashes become slashes, and a separator
    // is put before the file name: C:\ssl\dir gives C:/ssl/dir/libcrypto.so.3.
    EXPECT_EQ("C:/ssl/dir/libcrypto.so.3", LoaderPath(Core()->GetLibLoader(), Kavrin::BASE_DLL_LIBEAY));
    EXPECT_EQ("C:/ssl/dir/libssl.so.3", LoaderPath(Core()->GetLibLoader(), Kavrin::BASE_DLL_SSLEASY));
    EXPECT_EQ("C:/ssl/dir/libssl.so.3", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_SSLEASY));
    EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_OPENSSL_DIR, ""));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // The text would do as a path, so this 17 is about the type number.
    EXPECT_FALSE(MIRP_AMS_SetSDKInitCfg(7, "x"));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
}

// Changes settings of several kinds, some before Init and some after, then checks that they last
// until the count of starts returns to zero and that the final Fini resets them in the service and
// in the core.
TEST_F(GlobalCtrlTest, LastFiniRestoresEveryDefault)
{
    AMS_THREAD_CFG struThread;
    memset(&struThread, 0, sizeof(struThread));
    // 7 and 99 differ from the load defaults of 256 and 128, so the checks after the final Fini
    // cannot pass by accident.
    struThread.dwAlarmThreadCount = 7;
    struThread.dwDefaultThreadCount = 99;
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &struThread));
    AMS_ABILITY_CFG struAbility;
    memset(&struAbility, 0, sizeof(struAbility));
    struAbility.dwMaxAlarmConnection = 1000;
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ABILITY, &struAbility));
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, "/opt/z/libz.so.1"));

    // Two starts need two stops. The second Init raises the count and must not disturb the
    // capacity of 1000 set before it.
    ASSERT_TRUE(Init());
    ASSERT_TRUE(Init());
    EXPECT_EQ(1000u, CoreMaxMqtt());
    ASSERT_TRUE(Ctrl()->SetAlarmPictureSeparate(2));
    ASSERT_TRUE(Ctrl()->SetAccessSecurity(2));
    ASSERT_TRUE(Ctrl()->SetQDVComPath("/some/dir"));
    // The first Fini only counts.
    ASSERT_TRUE(MIRP_AMS_Fini());
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    // A value set after Init is still there, which shows that the first Fini reset nothing.
    EXPECT_EQ(2, Ctrl()->GetAlarmPictureSeparate());
    ASSERT_TRUE(MIRP_AMS_Fini());

    EXPECT_EQ(256u, ThreadCfg().dwAlarmThreadCount);
    EXPECT_EQ(128u, ThreadCfg().dwDefaultThreadCount);
    AMS_ABILITY_CFG struStored;
    Ctrl()->GetAbility(&struStored);
    EXPECT_EQ(20480u, struStored.dwMaxAlarmConnection);
    EXPECT_EQ(0, Ctrl()->GetAlarmPictureSeparate());
    EXPECT_EQ(0, Ctrl()->GetAccessSecurity());
    char szPath[AMS_QDV_COM_PATH_LEN + 1] = {0};
    ASSERT_TRUE(Ctrl()->GetQDVComPath(szPath));
    EXPECT_STREQ("./ZOZUVOZURAzi/", szPath);
    EXPECT_EQ("libz.so.1", LoaderPath(Ctrl()->GetLibLoader(), Kavrin::BASE_DLL_ZLIB));
    EXPECT_EQ("libz.so.1", LoaderPath(Core()->GetLibLoader(), Kavrin::BASE_DLL_ZLIB));
    EXPECT_EQ(128u, CoreMaxThreads(ENUM_COREBASE_THREADPOOL_DEFAULT));
    // The core returns to its own default of 40960, not to the service's 20480, which is passed on
    // again only at the next Init.
    EXPECT_EQ(40960u, CoreMaxMqtt());
    // With the count already at zero a further Fini fails with 3 and does not wrap the counter.
    EXPECT_FALSE(MIRP_AMS_Fini());
    EXPECT_EQ(3u, MIRP_AMS_GetLastError());

    // A second start begins from the defaults.
    ASSERT_TRUE(Init());
    EXPECT_EQ(20480u, CoreMaxMqtt());
    EXPECT_EQ(256u, ThreadCfg().dwAlarmThreadCount);
}

// The core is started and stopped along with the service. Its count goes to 1 and back to 0, so
// the service takes one reference and gives it back.
TEST_F(GlobalCtrlTest, InitStartsAndFiniStopsTheTimerAndCore)
{
    ASSERT_TRUE(Init());
    EXPECT_TRUE(Ctrl()->IsInitialised());
    EXPECT_TRUE(Ctrl()->IsTimerThreadRunning());
    EXPECT_TRUE(Core()->IsInitialised());
    EXPECT_EQ(1u, Core()->GetInitCount());
    ASSERT_TRUE(MIRP_AMS_Fini());
    EXPECT_FALSE(Ctrl()->IsInitialised());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_FALSE(Core()->IsInitialised());
    EXPECT_EQ(0u, Core()->GetInitCount());
}

TEST_F(GlobalCtrlTest, TimerThreadFailureFailsInitWith41)
{
    // The switch is static and does not belong to one start, so it stays on until it is turned off
    // below; the second Init would fail without that.
    NETDovek::CCoreAMSGlobalCtrl::SetFailTimerThread(TRUE);
    EXPECT_FALSE(Init());
    // The code stays readable although nothing is initialised.
    EXPECT_EQ(41u, MIRP_AMS_GetLastError());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    EXPECT_FALSE(Ctrl()->IsInitialised());
    // The core was initialised and finalised again.
    EXPECT_FALSE(Core()->IsInitialised());
    EXPECT_EQ(0u, Core()->GetInitCount());
    // This call fails because nothing is initialised, and its 3 replaces the 41. The cause of a
    // failed Init therefore has to be read before calls like this one.
    EXPECT_EQ(0u, MIRP_AMS_GetBuildVersion());
    EXPECT_EQ(3u, MIRP_AMS_GetLastError());

    NETDovek::CCoreAMSGlobalCtrl::SetFailTimerThread(FALSE);
    // A failed start must leave nothing behind that blocks the next one.
    ASSERT_TRUE(Init());
    EXPECT_TRUE(Ctrl()->IsTimerThreadRunning());
}

TEST_F(GlobalCtrlTest, CoreInitFailureFailsInitWith41)
{
    Kavrin::CCoreGlobalCtrlBase::SetInitFailStep(COREBASE_INIT_STEP_LOCKS);
    EXPECT_FALSE(Init());
    // Turned off right after the call, before the checks, because the setting is static and would
    // also make the Init at the end fail.
    Kavrin::CCoreGlobalCtrlBase::SetInitFailStep(0);
    EXPECT_EQ(41u, MIRP_AMS_GetLastError());
    // A failure in the core gives the same 41 as a failed timer thread, and leaves neither a
    // running timer nor a count.
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    ASSERT_TRUE(Init());
}

TEST_F(GlobalCtrlTest, ManagersOnFirstUseOnly)
{
    // Before Init nothing is created.
    EXPECT_EQ(nullptr, NETDovek::GetAMSServerManager());
    EXPECT_EQ(nullptr, NETDovek::GetAMSDeviceManager());
    // The lock is refused before Init, so callers must check the result and call Unlock only after
    // a successful Lock.
    EXPECT_FALSE(Ctrl()->Lock());
    ASSERT_TRUE(Init());
    NETDovek::CCoreAMSServerManager* pServer = NETDovek::GetAMSServerManager();
    CCoreDeviceManager* pDevice = NETDovek::GetAMSDeviceManager();
    ASSERT_NE(nullptr, pServer);
    ASSERT_NE(nullptr, pDevice);
    // A second call returns the same object, so callers share one manager and do not get one each.
    EXPECT_EQ(pServer, NETDovek::GetAMSServerManager());
    EXPECT_EQ(pDevice, NETDovek::GetAMSDeviceManager());
    const BOOL bLocked = Ctrl()->Lock();  // kept apart from the macro: the lock analysis follows it
    EXPECT_TRUE(bLocked);
    if (bLocked) {
        EXPECT_TRUE(Ctrl()->Unlock());
    }
    ASSERT_TRUE(MIRP_AMS_Fini());
    // After the last Fini the getter gives null again instead of the earlier pointer, so a pointer
    // must be fetched anew after a restart.
    EXPECT_EQ(nullptr, NETDovek::GetAMSServerManager());
}

// Sixteen threads ask for a manager that does not exist yet, eight for each kind. If creation were
// not guarded, two threads could each build one and see different pointers.
TEST_F(GlobalCtrlTest, ConcurrentFirstUseCreatesOneManager)
{
    ASSERT_TRUE(Init());
    std::vector<std::thread> threads;
    std::vector<void*> seen(16, nullptr);
    for (size_t i = 0; i < seen.size(); i++) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // just its own element and the vector is not resized, so no lock is needed; the joins come
        // before the results are read.
        threads.emplace_back([&seen, i] {
            seen[i] = i % 2 ? (void*)NETDovek::GetAMSServerManager() : (void*)NETDovek::GetAMSDeviceManager();
        });
    }
    for (auto& t : threads) t.join();
    // Even slots hold the device manager and odd ones the server manager, so slot 5 is compared
    // with slot 1. The null checks that follow are needed because sixteen nulls would also be
    // equal.
    for (size_t i = 2; i < seen.size(); i++) EXPECT_EQ(seen[i % 2], seen[i]) << i;
    EXPECT_NE(nullptr, seen[0]);
    EXPECT_NE(nullptr, seen[1]);
}

TEST_F(GlobalCtrlTest, PictureSeparationAndAccessSecurity)
{
    for (BYTE by = 0; by < 5; by++) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(by <= 2, Ctrl()->SetAlarmPictureSeparate(by) == TRUE) << (int)by;
        EXPECT_EQ(by <= 2 ? 0u : 17u, CoreBase_GetLastError());
        // The values rise, so 2 is the last one accepted; the refused 3 and 4 must leave it in
        // place.
        EXPECT_EQ(by <= 2 ? by : 2, Ctrl()->GetAlarmPictureSeparate());
    }
    // The accepted values are not a range here: 0 and 2 pass, while 1 between them is refused.
    for (BYTE by = 0; by < 4; by++) {
        const bool bOk = by == 0 || by == 2;
        EXPECT_EQ(bOk, Ctrl()->SetAccessSecurity(by) == TRUE) << (int)by;
        if (bOk) {
            EXPECT_EQ(by, Ctrl()->GetAccessSecurity());
        }
    }
}

TEST_F(GlobalCtrlTest, ComponentDirectory)
{
    char szPath[AMS_QDV_COM_PATH_LEN + 1];
    // Filled with a visible character, so that a missing terminator spoils the comparison instead
    // of being hidden by zeros.
    memset(szPath, 'x', sizeof(szPath));
    ASSERT_TRUE(Ctrl()->GetQDVComPath(szPath));
    EXPECT_STREQ("./ZOZUVOZURAzi/", szPath);

    // Backslashes become slashes and one slash is added at the end if there is none. The limit
    // applies to the result: 259 characters plus the added slash make 260 and fit, 259 with their
    // own slash also fit, but 260 without one would need 261 and are refused.
    struct Case {
        std::string in;
        BOOL bOk;
        std::string stored;
    } cases[] = {
        {"C:\\Program Files\\qdv", TRUE, "C:/Program Files/qdv/"},
        {"/opt/qdv/", TRUE, "/opt/qdv/"},
        {"rel\\dir\\", TRUE, "rel/dir/"},
        {std::string(259, 'a'), TRUE, std::string(259, 'a') + "/"},
        {std::string(259, 'a') + "/", TRUE, std::string(259, 'a') + "/"},
        {std::string(260, 'a'), FALSE, ""},
        {std::string(261, 'a'), FALSE, ""},
        {"", FALSE, ""},
    };
    for (const Case& c : cases) {
        // Puts a known directory in place first, so a refused row can be seen to have kept it.
        Ctrl()->SetQDVComPath("/before/");
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.bOk, Ctrl()->SetQDVComPath(c.in.c_str())) << c.in.size();
        memset(szPath, 'x', sizeof(szPath));
        ASSERT_TRUE(Ctrl()->GetQDVComPath(szPath));
        if (c.bOk) {
            EXPECT_EQ(c.stored, std::string(szPath)) << c.in;
        } else {
            EXPECT_STREQ("/before/", szPath) << c.in.size();
            EXPECT_EQ(17u, CoreBase_GetLastError());
        }
    }
    EXPECT_FALSE(Ctrl()->SetQDVComPath(nullptr));
    EXPECT_FALSE(Ctrl()->GetQDVComPath(nullptr));
}

TEST_F(GlobalCtrlTest, PublicAddress)
{
    const std::string logDir = m_strDir + "/logs/";
    ASSERT_TRUE(Init());
    PUB_IP_ADDR struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    strcpy(struAddr.szIP, "127.0.0.1");
    struAddr.wPort = 7661;
    ASSERT_TRUE(Ctrl()->SetPublicIpPort(&struAddr));
    EXPECT_EQ(0u, CoreBase_GetLastError());
    EXPECT_STREQ("127.0.0.1", struAddr.szIP);
    // A name that cannot be resolved keeps the address set before.
    PUB_IP_ADDR struName;
    memset(&struName, 0, sizeof(struName));
    // Names under .invalid are reserved and do not resolve, so this fails without depending on a
    // real host.
    strcpy(struName.szIP, "no-such-host.invalid");
    struName.wPort = 7662;
    EXPECT_FALSE(Ctrl()->SetPublicIpPort(&struName));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    PUB_IP_ADDR struBad;
    memset(&struBad, 0, sizeof(struBad));
    // A port without an address is refused, and so is the reverse case below, where the address is
    // good and the port is 0.
    struBad.wPort = 1;
    EXPECT_FALSE(Ctrl()->SetPublicIpPort(&struBad));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    strcpy(struBad.szIP, "127.0.0.1");
    struBad.wPort = 0;
    EXPECT_FALSE(Ctrl()->SetPublicIpPort(&struBad));
    EXPECT_FALSE(Ctrl()->SetPublicIpPort(nullptr));
    // The kept address shows in the parameter lines.
    ASSERT_TRUE(MIRP_AMS_SetLogToFile(3, logDir.c_str(), 1));
    // Logging is switched on first because the parameters are written to the log. Port 7661 in the
    // line, not 7662, shows that the refused calls changed nothing.
    ASSERT_TRUE(Ctrl()->PrintParam());
    EXPECT_TRUE(
        WaitFor([&] { return ReadLogs(logDir).find("AMS: PublicAddr[127.0.0.1:7661]") != std::string::npos; }, 10000));
}

// The timer thread looks for the switch file, so each step is followed by a wait long enough for a
// few of its rounds. The file also turns logging on and names the directory the test reads.
TEST_F(GlobalCtrlTest, SwitchFilePrintsParameterLinesOncePerPlacement)
{
    ASSERT_TRUE(Init());
    const std::string logDir = m_strDir + "/logs/";
    // No file: nothing is printed and nothing is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ("", ReadLogs(logDir));

    WriteSwitchFile(SwitchFile(logDir));
    ASSERT_TRUE(WaitFor([&] { return Count(ReadLogs(logDir), "AMS: InitTime[") > 0; }, 10000));
    // Give the timer a few more rounds: the lines do not come again while the file stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string first = ReadLogs(logDir);
    // The count at this point is kept as the baseline instead of assuming a single line; what
    // matters is that it stays the same while the file is there.
    const size_t nFirst = Count(first, "AMS: InitTime[");
    EXPECT_NE(std::string::npos, first.find("AMS: ThreadInfo, dwAlarmThreadCount[256]"));
    EXPECT_NE(std::string::npos, first.find("AMS: AbilityInfo, dwMaxAlarmConnection[20480]"));
    EXPECT_NE(std::string::npos, first.find("AMS: MemInfo, Use MemPool"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(nFirst, Count(ReadLogs(logDir), "AMS: InitTime["));

    // Removed and placed again: printed again.
    RemoveSwitchFile();
    // The timer has to run a round with the file absent. If the file were put back at once, the
    // gap could go unnoticed and the lines would not be printed again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    WriteSwitchFile(SwitchFile(logDir));
    EXPECT_TRUE(WaitFor([&] { return Count(ReadLogs(logDir), "AMS: InitTime[") > nFirst; }, 10000));
}

TEST_F(GlobalCtrlTest, CounterLineEveryTenSeconds)
{
    const std::string logDir = m_strDir + "/logs/";
    ASSERT_TRUE(Init());
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "counted-device");
    // Registering one device before the switch file appears makes the expected device count 1,
    // which tells a real count from one that is zero by default.
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    WriteSwitchFile(SwitchFile(logDir));
    // The limit of 25 seconds leaves room for two periods of ten, so a start in the middle of a
    // period does not fail the test.
    EXPECT_TRUE(WaitFor(
        [&] {
            return ReadLogs(logDir).find(
                       "CCoreAMSGlobalCtrl::TimeThreadCallback, nServerMemberCount[0], "
                       "nDeviceCount(From DeviceMgr)[1]") != std::string::npos;
        },
        25000));
    // Read without a further wait, so this line must already be in the log when the counter line
    // appears.
    EXPECT_NE(std::string::npos, ReadLogs(logDir).find("AMS: Device Count[1]"));
}

}  // namespace

// The core's flat interface: the initialisation check of every guarded row, the local
// configuration, the time-outs, the buffer helpers, splitting sends and compression.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Performance.h"
#include "dered_test_support.h"

using Kavrin::CCoreGlobalCtrlBase;

namespace {

// One guarded call and its refusal check. The check reports true when the call was refused, so a
// call that works counts as a failed row.
struct InitRow {
    const char* name;
    std::function<bool()> failed;  // true when the row returned its failure value
};

// Builds the table afresh on each call. The lambdas capture nothing: the shared buffer is static,
// so they can name it directly and it outlives the returned vector.
std::vector<InitRow> InitRows()
{
    static BYTE byBuf[8192];
    return {
        {"GetVersion", [] { return CoreBase_GetVersion() == 0; }},
        {"SetSDKLocalCfg",
         [] {
             // Type 22 takes a plain DWORD and is accepted once the core is running, so a refusal
             // here cannot be blamed on the arguments.
             DWORD v = 0;
             return CoreBase_SetSDKLocalCfg(22, &v) == FALSE;
         }},
        {"GetSDKLocalCfg",
         [] {
             DWORD v = 0;
             return CoreBase_GetSDKLocalCfg(22, &v) == FALSE;
         }},
        {"SetConnectTimeOut", [] { return CoreBase_SetConnectTimeOut(1000, 1) == FALSE; }},
        {"GetConnectTimeOut",
         [] {
             // This call also returns 0 when it succeeds, so the return value proves nothing by
             // itself. The 7 left in place is what shows that no time-out was written.
             DWORD a = 7, b = 7;
             return CoreBase_GetConnectTimeOut(&a, &b) == 0 && a == 7;
         }},
        {"SetRecvTimeOut", [] { return CoreBase_SetRecvTimeOut(2000) == FALSE; }},
        {"GetRecvTimeOut", [] { return CoreBase_GetRecvTimeOut() == 0; }},
        {"SetUseNagle", [] { return CoreBase_SetUseNagle(1) == FALSE; }},
        {"GetUseNagle",
         [] {
             DWORD v = 7;
             return CoreBase_GetUseNagle(&v) == FALSE && v == 7;
         }},
        {"GetNagleCode", [] { return CoreBase_GetNagleCode() == 6; }},
        {"GetModeSwitch", [] { return CoreBase_GetModeSwitch() == 0; }},
        {"IsUseAsyncIO", [] { return CoreBase_IsUseAsyncIO() == FALSE; }},
        {"IsTcpPortRangeSet", [] { return CoreBase_IsTcpPortRangeSet() == FALSE; }},
        {"IsUdpPortRangeSet", [] { return CoreBase_IsUdpPortRangeSet() == FALSE; }},
        {"CreateTcpPortPool", [] { return CoreBase_CreateTcpPortPool() == -1; }},
        {"CreateUdpPortPool", [] { return CoreBase_CreateUdpPortPool() == -1; }},
        {"GetTcpPort", [] { return CoreBase_GetTcpPort(2) == 65535; }},
        {"GetUdpPort", [] { return CoreBase_GetUdpPort(2) == 65535; }},
        {"ReleaseTcpPort", [] { return CoreBase_ReleaseTcpPort(1000) == FALSE; }},
        {"GetTcpPortRange",
         [] {
             // The result comes back through the two pointers alone, so the sign of refusal is
             // that both keep their 7.
             WORD a = 7, b = 7;
             CoreBase_GetTcpPortRange(&a, &b);
             return a == 7 && b == 7;
         }},
        {"CreateTcpPortPoolEx", [] { return CoreBase_CreateTcpPortPoolEx("", 20000, 20010, FALSE) == -1; }},
        {"DestroyTcpPortPoolEx", [] { return CoreBase_DestroyTcpPortPoolEx(0) == FALSE; }},
        {"GetTcpPortEx", [] { return CoreBase_GetTcpPortEx(0) == 0; }},
        {"ResuseTcpPortEx",
         [] {
             // Nothing comes back from this call that could be tested, so the row reports true and
             // depends entirely on the error code checked by the caller.
             CoreBase_ResuseTcpPortEx(0, 20000);
             return true;
         }},
        {"GetLocalIPList", [] { return CoreBase_GetLocalIPList((char*)byBuf, nullptr, nullptr) == FALSE; }},
        {"GetLocalIPv6List", [] { return CoreBase_GetLocalIPv6List(byBuf, nullptr, nullptr) == FALSE; }},
        {"GetLocalIP", [] { return CoreBase_GetLocalIP((char*)byBuf) == -1; }},
        {"GetLocalIPv6", [] { return CoreBase_GetLocalIPv6(byBuf) == -1; }},
        {"SetValidIP", [] { return CoreBase_SetValidIP(0, 1) == FALSE; }},
        {"SetLocalIPv6", [] { return CoreBase_SetLocalIPv6(0, 1) == FALSE; }},
        {"IsUseValidIP", [] { return CoreBase_IsUseValidIP() == FALSE; }},
        {"UpdateLocalIP", [] { return CoreBase_UpdateLocalIP() == FALSE; }},
        {"NewMemory", [] { return CoreBase_NewMemory(0, 16) == nullptr; }},
        {"DelMemory", [] { return CoreBase_DelMemory(byBuf) == FALSE; }},
        {"CreateMemoryPool",
         [] {
             CORE_MEMPOOL_PARAM p = {64, 8, 0, 0, 0};
             return CoreBase_CreateMemoryPool(&p) == -1;
         }},
        {"DestroyMemoryPool", [] { return CoreBase_DestroyMemoryPool(0) == FALSE; }},
        {"NewAlignMem", [] { return CoreBase_NewAlignMem(64) == nullptr; }},
        {"ReleaseAllIdleMemPool", [] { return CoreBase_ReleaseAllIdleMemPool() == FALSE; }},
        {"Compress", [] { return CoreBase_Compress(byBuf, 10, byBuf + 100, 100) == -1; }},
        {"UnCompress", [] { return CoreBase_UnCompress(byBuf, 10, byBuf + 100, 100) == -1; }},
        {"GzipCompress", [] { return CoreBase_GzipCompress(byBuf, 10, byBuf + 100, 100) == -1; }},
        {"GzipUnCompress", [] { return CoreBase_GzipUnCompress(byBuf, 10, byBuf + 100, 100) == -1; }},
        {"SetUnusedPair", [] { return CoreBase_SetUnusedPair(1, 2) == FALSE; }},
        {"IsIPv4", [] { return CoreBase_IsIPv4("10.0.0.1") == FALSE; }},
        {"StringToIPv6",
         [] {
             // The initialiser sets b[0] to 7 and the other bytes to 0. Parsing "::2" would give
             // b[0] = 0 and b[15] = 2, so the two comparisons together show that the array was not
             // written.
             BYTE b[16] = {7};
             CoreBase_StringToIPv6(b, "::2");
             return b[0] == 7 && b[15] == 0;
         }},
        {"IPv4ToString",
         [] {
             char t[16] = "x";
             CoreBase_IPv4ToString(0x0A000001, t);
             return strcmp(t, "x") == 0;
         }},
        {"IPv6ToString",
         [] {
             char t[128] = "x";
             BYTE b[16] = {0};
             CoreBase_IPv6ToString(b, t);
             return strcmp(t, "x") == 0;
         }},
        {"IsDomain", [] { return CoreBase_IsDomain("example.com") == FALSE; }},
        {"DomainParse",
         [] {
             // The input is already a numeric address, so a name server plays no part in the
             // outcome. The marker text must survive.
             char t[64] = "x";
             CoreBase_DomainParse("10.0.0.1", t, sizeof(t));
             return strcmp(t, "x") == 0;
         }},
        {"MakeAddr",
         [] {
             // The structure stays uninitialised because a refused call gives nothing to read
             // back; look at its fields only after a result of 0.
             QMT_ADDR_T a;
             return CoreBase_MakeAddr(2, "10.0.0.1", 80, &a) == -1;
         }},
        {"CreateThreadPool", [] { return CoreBase_CreateThreadPool([](void*) {}) == nullptr; }},
        {"CreateThreadPoolEx", [] { return CoreBase_CreateThreadPoolEx([](void*) {}, 2) == nullptr; }},
        {"DestroyThreadPool", [] { return CoreBase_DestroyThreadPool(nullptr) == FALSE; }},
        {"PostWorkToThreadPool", [] { return CoreBase_PostWorkToThreadPool(nullptr, nullptr, nullptr) == FALSE; }},
        {"CreateTimerProxy",
         [] {
             // The empty braces zero the fields that are not set below, so no stray values reach
             // the core.
             TIMER_PROXY_PARAM p = {};
             p.dwTotalNum = 4;
             p.dwInterval = 1000;
             return CoreBase_CreateTimerProxy(&p) == -1;
         }},
        {"RigisterTimerProxy",
         [] {
             TIMER_PROXY_REGISTER r = {};
             return CoreBase_RigisterTimerProxy(0, &r) == 0;
         }},
        {"UnRigisterTimerProxy", [] { return CoreBase_UnRigisterTimerProxy(0, 0) == 0; }},
        {"PerformanceMonitor", [] { return CoreBase_PerformanceMonitor(TRUE, 5000) == FALSE; }},
    };
}

// Runs the whole table and demands two things of each row: its failure value and error code 3. The
// second matters because some failure values are also normal results: GetNagleCode gives 6 on a
// running core too, as long as Nagle has not been set.
void ExpectEveryRowRefusedWith3(const char* when)
{
    for (const InitRow& row : InitRows()) {
        // Clearing the code before each row keeps a 3 left by the previous row from passing for
        // this one. Setting and reading the last error must therefore work without Init.
        CoreBase_SetLastError(0);
        // EXPECT rather than ASSERT lets the loop go on, so one run names all the rows that
        // misbehave.
        EXPECT_TRUE(row.failed()) << row.name << " " << when;
        EXPECT_EQ(3u, CoreBase_GetLastError()) << row.name << " " << when;
    }
}

// Switches asynchronous I/O off on the control object and then starts the core. The object can be
// reached before Init, and the setting is made first so that it is in place when Init runs. The
// result of Init is passed on for the caller to assert.
BOOL InitWithoutAsyncIO()
{
    CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    return CoreBase_Init();
}

// Uses a plain TEST because the fixture below would already have started the core. It needs an
// uninitialised core on entry, so any test that calls Init has to pair it with Fini.
TEST(ComInterfaceInit, GuardedRowsRefuseBeforeInitAndAfterFini)
{
    ExpectEveryRowRefusedWith3("before Init");
    ASSERT_TRUE(InitWithoutAsyncIO());
    DWORD v = 0;
    // The same call as in the GetSDKLocalCfg row, now successful. This shows that the earlier
    // refusal came from the missing Init and not from the arguments.
    EXPECT_TRUE(CoreBase_GetSDKLocalCfg(22, &v));
    EXPECT_EQ(0x0101000Cu, CoreBase_GetVersion());
    CoreBase_Fini();
    ExpectEveryRowRefusedWith3("after Fini");
}

// Gives each test its own Init and Fini. The tests depend on settings not surviving that pair:
// LocalCfgReadBack ends with the mode switch at 1, while TimeOutsAndNagle begins with
// SetConnectTimeOut, which is refused in that mode.
class ComInterface : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InitWithoutAsyncIO()); }
    // googletest calls TearDown even when the assertion in SetUp has failed, so Fini can also
    // follow an Init that returned false.
    void TearDown() override { CoreBase_Fini(); }
};

// One call of SetSDKLocalCfg with the result and last error it must leave behind.
struct LocalCfgCase {
    const char* name;
    DWORD type;
    // An empty vector stands for a null pointer; anything else is the start of the record and is
    // padded with zeros before the call.
    std::vector<BYTE> record;
    BOOL result;
    DWORD error;  // 0xFFFFFFFF: not checked
};

// Lays out a port range as two 16-bit values in host byte order, minimum first, which is how
// CORE_PORT_RANGE is read back further down. No order is enforced, so Range(200, 100) can build a
// reversed range for the refusal cases.
std::vector<BYTE> Range(WORD a, WORD b)
{
    std::vector<BYTE> v(4);
    memcpy(v.data(), &a, 2);
    memcpy(v.data() + 2, &b, 2);
    return v;
}

std::vector<BYTE> U32(DWORD a)
{
    std::vector<BYTE> v(4);
    memcpy(v.data(), &a, 4);
    return v;
}

// ComInterface already derives from testing::Test, so just the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ComLocalCfg : public ComInterface, public ::testing::WithParamInterface<LocalCfgCase> {};

TEST_P(ComLocalCfg, ResultAndCode)
{
    const LocalCfgCase& c = GetParam();
    std::vector<BYTE> rec = c.record;
    // The table holds four bytes at most, but a record type may be longer. Padding to 8192 zero
    // bytes keeps the core from reading past the end of the vector.
    rec.resize(8192);
    // A success leaves the last error alone, so the accepted rows expect to find this marker
    // again, while the refused ones expect 17.
    CoreBase_SetLastError(0xABCD);
    // The test for null looks at c.record, because rec is never empty after the resize.
    EXPECT_EQ(c.result, CoreBase_SetSDKLocalCfg(c.type, c.record.empty() ? nullptr : rec.data())) << c.name;
    if (c.error != 0xFFFFFFFF) {
        EXPECT_EQ(c.error, CoreBase_GetLastError()) << c.name;
    }
}

// For port ranges, 0/0 means off and is accepted. A range with just one zero end, such as 0/100 or
// 100/0, is refused, and so is one whose minimum exceeds its maximum, such as 200/100.
INSTANTIATE_TEST_SUITE_P(Table, ComLocalCfg,
                         ::testing::Values(LocalCfgCase{"null record", 22, {}, FALSE, 17},
                                           LocalCfgCase{"tcp 0/100", 0, Range(0, 100), FALSE, 17},
                                           LocalCfgCase{"tcp 100/0", 0, Range(100, 0), FALSE, 17},
                                           LocalCfgCase{"tcp 200/100", 0, Range(200, 100), FALSE, 17},
                                           LocalCfgCase{"tcp off", 0, Range(0, 0), TRUE, 0xABCD},
                                           LocalCfgCase{"udp 0/100", 1, Range(0, 100), FALSE, 17},
                                           LocalCfgCase{"udp off", 1, Range(0, 0), TRUE, 0xABCD},
                                           LocalCfgCase{"type 8 refused", 8, U32(1), FALSE, 17},
                                           LocalCfgCase{"mode switch", 22, U32(1), TRUE, 0xABCD},
                                           LocalCfgCase{"port multiplexing off", 21, U32(0), TRUE, 0xABCD},
                                           LocalCfgCase{"unknown type", 99, U32(0), FALSE, 17}),
                         [](const ::testing::TestParamInfo<LocalCfgCase>& info) {
                             // googletest allows letters, digits and underscores in these names
                             // and wants them unique. "tcp 0/100" becomes tcp_0_100 and "tcp
                             // 100/0" becomes tcp_100_0; a new row must still differ from the
                             // others after this replacement.
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             }
                             return n;
                         });

TEST_F(ComInterface, LocalCfgReadBack)
{
    // Ranges are kept as given, whatever the ring does with them.
    std::vector<BYTE> r = Range(4000, 4100);
    // The result is not checked here; what counts is that the range reads back unchanged below.
    CoreBase_SetSDKLocalCfg(0, r.data());
    CORE_PORT_RANGE struRange = {0, 0};
    ASSERT_TRUE(CoreBase_GetSDKLocalCfg(0, &struRange));
    EXPECT_EQ(4000, struRange.wMinPort);
    EXPECT_EQ(4100, struRange.wMaxPort);
    r = Range(0, 0);
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(0, r.data()));
    EXPECT_FALSE(CoreBase_IsTcpPortRangeSet());

    // The address is a mere pattern to compare and points at no function. Nothing in this test may
    // trigger a character conversion while it is installed.
    CORE_CHAR_CONVERT_CFG struConv = {reinterpret_cast<CORE_CHAR_CONVERT_FN>(0x1234)};
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(13, &struConv));
    CORE_CHAR_CONVERT_CFG struConvOut = {nullptr};
    ASSERT_TRUE(CoreBase_GetSDKLocalCfg(13, &struConvOut));
    EXPECT_EQ(struConv.fnConvert, struConvOut.fnConvert);

    CORE_PROXY_TABLE struProxy;
    // Zeroing the table first leaves entry 5 as the one entry with contents, so a lookup that
    // picked another index would return an empty address.
    memset(&struProxy, 0, sizeof(struProxy));
    strcpy(struProxy.struProxy[5].szProxyIP, "10.9.8.7");
    struProxy.struProxy[5].wProxyPort = 1080;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(14, &struProxy));
    CORE_PROXY_PARAM struOne;
    CCoreGlobalCtrlBase* pCtrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    ASSERT_TRUE(pCtrl->GetProxyByID(5, &struOne));
    EXPECT_STREQ("10.9.8.7", struOne.szProxyIP);
    EXPECT_EQ(1080, struOne.wProxyPort);
    // Refilling the structure makes a write by the two refused lookups visible: the first address
    // byte must still be 0x77 afterwards.
    memset(&struOne, 0x77, sizeof(struOne));
    EXPECT_FALSE(pCtrl->GetProxyByID(32, &struOne));
    EXPECT_FALSE(pCtrl->GetProxyByID(-1, &struOne));
    EXPECT_EQ(0x77, (BYTE)struOne.szProxyIP[0]);

    DWORD dwMode = 1;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(22, &dwMode));
    DWORD dwOut = 0;
    ASSERT_TRUE(CoreBase_GetSDKLocalCfg(22, &dwOut));
    EXPECT_EQ(1u, dwOut);
    // The mode written through the generic record must also show in the dedicated getter, so the
    // two have to share one value.
    EXPECT_EQ(1u, CoreBase_GetModeSwitch());

    // Type 8 is readable and writes nothing; 15 is not readable.
    dwOut = 0x55;
    EXPECT_TRUE(CoreBase_GetSDKLocalCfg(8, &dwOut));
    EXPECT_EQ(0x55u, dwOut);
    BYTE byLog[256];
    EXPECT_FALSE(CoreBase_GetSDKLocalCfg(15, byLog));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_GetSDKLocalCfg(22, nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

// A trailing slash is added when it is missing and not doubled when present. The empty string has
// to stay empty, since a slash added to it would name the root directory.
TEST_F(ComInterface, CADirectoryGetsASeparator)
{
    struct Case {
        const char* in;
        const char* stored;
    } cases[] = {{"/etc/ssl/certs", "/etc/ssl/certs/"}, {"/etc/ssl/certs/", "/etc/ssl/certs/"}, {"", ""}};
    for (const Case& c : cases) {
        CORE_SSL_VERIFY_CFG struCfg;
        memset(&struCfg, 0, sizeof(struCfg));
        strcpy(struCfg.szCADir, c.in);
        CoreBase_SetSDKLocalCfg(20, &struCfg);
        CORE_SSL_VERIFY_CFG struOut;
        // Filling with a non-zero byte means that the text and its terminator must come from the
        // getter. With a zeroed structure the empty case would pass even if nothing were written.
        memset(&struOut, 0x11, sizeof(struOut));
        ASSERT_TRUE(CoreBase_GetSDKLocalCfg(20, &struOut));
        EXPECT_STREQ(c.stored, struOut.szCADir) << c.in;
    }
}

TEST_F(ComInterface, TimeOutsAndNagle)
{
    // Connect time-outs are clamped to 300..75000 and not refused: 100 becomes 300, 100000 becomes
    // 75000, and both limits are kept as they are.
    struct {
        DWORD in, stored;
    } connect[] = {{100, 300}, {300, 300}, {5000, 5000}, {75000, 75000}, {100000, 75000}};
    for (auto& c : connect) {
        // The second value is not clamped; 42 comes back unchanged whatever the first one was.
        ASSERT_TRUE(CoreBase_SetConnectTimeOut(c.in, 42));
        DWORD ms = 0, second = 0;
        EXPECT_EQ(0, CoreBase_GetConnectTimeOut(&ms, &second));
        EXPECT_EQ(c.stored, ms) << c.in;
        EXPECT_EQ(42u, second);
    }
    EXPECT_EQ(0, CoreBase_GetConnectTimeOut(nullptr, nullptr));

    // This has to come after the loop above, because with the mode switch at 1 the connect
    // time-out can no longer be set and the call fails with 186. The receive time-out below can
    // still be changed in that mode.
    DWORD dwMode = 1;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(22, &dwMode));
    EXPECT_FALSE(CoreBase_SetConnectTimeOut(1000, 1));
    EXPECT_EQ(186u, CoreBase_GetLastError());

    // The value before any call is 5000. Small values are raised to 1000, so 10 reads back as 1000
    // while 7000 is kept.
    EXPECT_EQ(5000u, CoreBase_GetRecvTimeOut());
    EXPECT_TRUE(CoreBase_SetRecvTimeOut(10));
    EXPECT_EQ(1000u, CoreBase_GetRecvTimeOut());
    EXPECT_TRUE(CoreBase_SetRecvTimeOut(7000));
    EXPECT_EQ(7000u, CoreBase_GetRecvTimeOut());

    EXPECT_EQ(6, CoreBase_GetNagleCode());
    // A refused value must leave the setting alone. The code is 6 before Nagle is set and 18 once
    // it has been set to 1.
    EXPECT_FALSE(CoreBase_SetUseNagle(2));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_TRUE(CoreBase_SetUseNagle(1));
    DWORD dwNagle = 0;
    EXPECT_TRUE(CoreBase_GetUseNagle(&dwNagle));
    EXPECT_EQ(1u, dwNagle);
    EXPECT_EQ(18, CoreBase_GetNagleCode());
    EXPECT_FALSE(CoreBase_GetUseNagle(nullptr));
}

TEST_F(ComInterface, MakeAddrTakesOnlyTheSystemFamilies)
{
    QMT_ADDR_T struAddr;
    // IPv6 goes by the number 23 here. The value 10, which is AF_INET6 on Linux, is refused with
    // 17, so callers there cannot pass the system constant. Square brackets around an IPv6 address
    // are accepted, but a lone bracket fails even with a valid family.
    struct {
        DWORD family;
        const char* ip;
        int32_t result;
        DWORD error;
    } cases[] = {{2, "192.0.2.7", 0, 0},
                 {23, "[fd00::2]", 0, 0},
                 {10, "fd00::2", -1, 17},
                 {0, "1.2.3.4", -1, 17},
                 {2, "[", -1, 17}};
    for (auto& c : cases) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.result, CoreBase_MakeAddr(c.family, c.ip, 8080, &struAddr)) << c.family << " " << c.ip;
        EXPECT_EQ(c.error, CoreBase_GetLastError()) << c.family << " " << c.ip;
        // The address is looked at after a success alone, since it is never initialised and a
        // refused call promises nothing about it.
        if (c.result == 0) {
            EXPECT_EQ(c.family, struAddr.family);
            // The port is stored in network order: 8080 is 0x1F90 and lies in memory as 1F 90.
            EXPECT_EQ(htons(8080), struAddr.port);
        }
    }
    EXPECT_EQ(-1, CoreBase_MakeAddr(2, "1.2.3.4", 80, nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST_F(ComInterface, ThreadPoolRunsPostedWork)
{
    // The worker is passed as a plain function, so its lambda cannot capture, and the counter has
    // to be static. It is atomic because several pool threads may add to it at once.
    static std::atomic<int> s_iRuns{0};
    QMT_THREADPOOLFLEX_HANDLE hPool = CoreBase_CreateThreadPool([](void* p) { s_iRuns += *(int*)p; });
    ASSERT_NE(nullptr, hPool);
    // The workers receive just the address of this value, so it must stay alive until the last one
    // has run.
    static int s_iOne = 1;
    // With a null function in the second argument, the work goes to the function given when the
    // pool was created.
    for (int i = 0; i < 20; i++) ASSERT_TRUE(CoreBase_PostWorkToThreadPool(hPool, nullptr, &s_iOne));
    // The wait ends early once 20 runs are counted. If it expires instead, the comparison below
    // reports how many were reached.
    dtest::WaitFor([] { return s_iRuns.load() >= 20; }, 30000);
    EXPECT_EQ(20, s_iRuns.load());
    EXPECT_TRUE(CoreBase_DestroyThreadPool(hPool));
}

TEST_F(ComInterface, PerformanceMonitorIntervals)
{
    // Intervals from 5000 to 120000 are accepted and those outside are refused with 17, except 0,
    // which selects 5000. The last two rows also show that a running monitor takes over a new
    // interval without being stopped first.
    struct {
        DWORD interval;
        BOOL result;
        DWORD running;  // interval in use afterwards, 0 when not checked
    } cases[] = {{4999, FALSE, 0}, {120001, FALSE, 0},     {600000, FALSE, 0},
                 {0, TRUE, 5000},  {120000, TRUE, 120000}, {5000, TRUE, 5000}};
    Kavrin::CPerformanceBase* pPerf = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetPerformance();
    ASSERT_NE(nullptr, pPerf);
    for (auto& c : cases) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.result, CoreBase_PerformanceMonitor(TRUE, c.interval)) << c.interval;
        EXPECT_EQ(c.result ? 0u : 17u, CoreBase_GetLastError()) << c.interval;
        if (c.running != 0) {
            EXPECT_TRUE(pPerf->IsRunning());
            EXPECT_EQ(c.running, pPerf->GetInterval());
        }
    }
    EXPECT_TRUE(CoreBase_PerformanceMonitor(FALSE, 0));
    EXPECT_FALSE(pPerf->IsRunning());
}

// Needs no Init, unlike the guarded rows. Four bytes take eight digits and a terminator, so a size
// of 8 is refused before anything is written and 9 is enough. The third argument selects upper
// case with 1 and lower case with 0.
TEST(ComInterfaceText, HexEncodeNeedsRoomForEveryDigitAndTheTerminator)
{
    const BYTE bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    char out[9];
    memset(out, 'x', sizeof(out));
    EXPECT_FALSE(CoreBase_HexEncode(bytes, 4, 1, out, 8));
    EXPECT_EQ('x', out[0]);
    EXPECT_TRUE(CoreBase_HexEncode(bytes, 4, 1, out, 9));
    EXPECT_STREQ("00AB7FFF", out);
    EXPECT_TRUE(CoreBase_HexEncode(bytes, 4, 0, out, 9));
    EXPECT_STREQ("00ab7fff", out);
    // A negative length has to be caught before it is used as a size, where it would turn into a
    // huge count.
    EXPECT_FALSE(CoreBase_HexEncode(bytes, -1, 0, out, 9));
    EXPECT_FALSE(CoreBase_HexEncode(nullptr, 1, 0, out, 9));
}

struct CopyCase {
    std::string in;
    std::string removed;  // RemoveCRLF
    std::string escaped;  // EscapePlus
};

// Has no SetUp, so both copy functions are exercised without a running core.
class ComInterfaceCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ComInterfaceCopy, LineBreaksDroppedPlusEscapedNothingPastTheBuffer)
{
    const CopyCase& c = GetParam();
    // Escaping never yields less text than dropping line breaks, so a buffer sized for the escaped
    // form serves both calls.
    std::vector<char> out(c.escaped.size() + 8, '#');
    int32_t n = CoreBase_RemoveCRLF(c.in.data(), (DWORD)c.in.size(), out.data(), (DWORD)out.size());
    ASSERT_EQ((int32_t)c.removed.size(), n);
    // The string is built from the returned length, so the check does not depend on a terminator
    // being written.
    EXPECT_EQ(c.removed, std::string(out.data(), n));
    n = CoreBase_EscapePlus(c.in.data(), (DWORD)c.in.size(), out.data(), (DWORD)out.size());
    ASSERT_EQ((int32_t)c.escaped.size(), n);
    EXPECT_EQ(c.escaped, std::string(out.data(), n));

    // One byte short: refused, and the byte after the given size stays untouched.
    if (!c.escaped.empty()) {
        // The text has at least one byte here. For an empty one, the size minus one below would
        // wrap to a very large DWORD.
        std::vector<char> small(c.escaped.size(), '#');
        small.push_back('!');
        // For "abc" the buffer holds four bytes, the call is told of two, and the '!' checked
        // afterwards sits at index 3.
        EXPECT_EQ(-1, CoreBase_EscapePlus(c.in.data(), (DWORD)c.in.size(), small.data(), (DWORD)c.escaped.size() - 1));
        EXPECT_EQ('!', small.back());
    }
}

// Escaping drops line breaks as well and turns each plus into %2B: the six characters of
// "x+y\r\n+" become four with the breaks removed and eight when escaped. Input made of nothing but
// a line break gives length 0, which is a success and not an error.
INSTANTIATE_TEST_SUITE_P(Table, ComInterfaceCopy,
                         ::testing::Values(CopyCase{"abc", "abc", "abc"}, CopyCase{"ab\r\ncd\r\n", "abcd", "abcd"},
                                           CopyCase{"a\nb", "ab", "ab"}, CopyCase{"x+y\r\n+", "x+y+", "x%2By%2B"},
                                           CopyCase{"\r\n", "", ""}, CopyCase{"", "", ""}));

// A stream socket pair stands in for a connection: what the core sends must arrive whole.
class SplittingSend : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd)); }
    void TearDown() override
    {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    // Collects at least n bytes, since one read on a stream may return just part of what was sent.
    // It stops early at end of stream or on an error. A read can also take bytes beyond n, so one
    // transfer must be finished before the next begins.
    std::string ReadAll(size_t n)
    {
        std::string s;
        char buf[4096];
        while (s.size() < n) {
            ssize_t r = read(m_fd[1], buf, sizeof(buf));
            if (r <= 0) break;
            s.append(buf, r);
        }
        return s;
    }
    // Index 0 is the end the core sends on and index 1 the end the test reads from.
    int m_fd[2];
};

TEST_F(SplittingSend, EveryByteArrivesInOrder)
{
    std::string data(3000, '\0');
    // Values step by 7 modulo 256, so 256 bytes in a row all differ and swapped neighbours are
    // noticed; index 37, for example, gives 259, stored as 3.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
    std::string got;
    // Reading in parallel keeps the sender from stalling on a full socket buffer. The thread
    // writes to got, so the string may be compared only after join.
    std::thread reader([&] { got = ReadAll(data.size()); });
    EXPECT_EQ(3000, CoreBase_SplittingSendWithTimeout(m_fd[0], data.data(), 3000, 5000));
    reader.join();
    EXPECT_EQ(data, got);

    std::thread reader2([&] { got = ReadAll(data.size()); });
    // A time-out of -1 is accepted too and must still deliver the whole block.
    EXPECT_EQ(3000, CoreBase_SplittingSendWithTimeout(m_fd[0], data.data(), 3000, -1));
    reader2.join();
    EXPECT_EQ(data, got);

    std::thread reader3([&] { got = ReadAll(data.size()); });
    EXPECT_EQ(3000, CoreBase_SplittingSend(m_fd[0], data.data(), 3000));
    reader3.join();
    EXPECT_EQ(data, got);
}

TEST_F(SplittingSend, InvalidArgumentsAndAPeerThatNeverReads)
{
    // A valid byte to point at, so that each call below has just one wrong argument.
    char c = 0;
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(QMT_INVALID_SOCKET, &c, 1, 100));
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(m_fd[0], nullptr, 1, 100));
    EXPECT_EQ(-1, CoreBase_SplittingSendWithTimeout(m_fd[0], &c, 0, 100));
    EXPECT_EQ(-1, CoreBase_SplittingSend(QMT_INVALID_SOCKET, &c, 1));

    // A small send buffer and no reader mean that 8 MiB cannot fit, so the call is certain to run
    // into its time-out.
    int iSmall = 4096;
    setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof(iSmall));
    std::vector<char> big(8 * 1024 * 1024, 'z');
    auto t0 = std::chrono::steady_clock::now();
    int32_t n = CoreBase_SplittingSendWithTimeout(m_fd[0], big.data(), (int32_t)big.size(), 300);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Running out of time is reported as the count sent so far and not as -1, so callers must
    // compare the result with the length they asked for.
    EXPECT_GE(n, 0);
    EXPECT_LT(n, (int32_t)big.size());
    // The bound is far above the 300 requested. It catches a send that hangs while leaving room
    // for a slow machine.
    EXPECT_LT(ms, 20000);
}

// Compression through the run-time zlib, checked against python's zlib and gzip.
TEST_F(ComInterface, CompressionAgainstPython)
{
    std::string text;
    for (int i = 0; i < 500; i++) text += "alarm line " + std::to_string(i) + "\n";
    // Data that does not compress grows slightly, so the output buffer is larger than the input.
    std::vector<BYTE> z(text.size() + 1024), back(text.size() + 16);
    int32_t n = CoreBase_Compress((const BYTE*)text.data(), (DWORD)text.size(), z.data(), (DWORD)z.size());
    ASSERT_GT(n, 0);
    int32_t m = CoreBase_UnCompress(z.data(), (DWORD)n, back.data(), (DWORD)back.size());
    ASSERT_EQ((int32_t)text.size(), m);
    EXPECT_EQ(0, memcmp(text.data(), back.data(), m));
    // Too little room for the output gives -1, not a shortened text.
    EXPECT_EQ(-1, CoreBase_UnCompress(z.data(), (DWORD)n, back.data(), 10));

    std::string dir = dtest::TempDir("corea_gzip");
    int32_t g = CoreBase_GzipCompress((const BYTE*)text.data(), (DWORD)text.size(), z.data(), (DWORD)z.size());
    ASSERT_GT(g, 0);
    {
        // The inner block closes the file, and so flushes it, before python opens it.
        std::ofstream f(dir + "/a.gz", std::ios::binary);
        f.write((const char*)z.data(), g);
    }
    std::string out;
    ASSERT_EQ(0, dtest::RunCommand(dtest::Python3() + " -c \"import gzip,sys;sys.stdout.write(gzip.open('" + dir +
                                       "/a.gz').read().decode())\"",
                                   &out));
    EXPECT_EQ(text, out);

    // And the other way: python's gzip and zlib output decoded by the core.
    ASSERT_EQ(0, dtest::RunCommand(dtest::Python3() +
                                   " -c \"import gzip,zlib;d=''.join('row %d\\n'%i for i in range(300));"
                                   "open('" +
                                   dir +
                                   "/p.gz','wb').write(gzip.compress(d.encode()));"
                                   "open('" +
                                   dir + "/p.z','wb').write(zlib.compress(d.encode()))\""));
    std::string expect;
    for (int i = 0; i < 300; i++) expect += "row " + std::to_string(i) + "\n";
    for (const char* name : {"/p.gz", "/p.z"}) {
        std::ifstream f(dir + name, std::ios::binary);
        // The extra parentheses around the first iterator are needed; without them the line would
        // declare a function.
        std::vector<BYTE> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<BYTE> plain(expect.size() + 100);
        // The two formats have different headers, so each file needs its own decoder. Wrapping the
        // name in std::string compares the text; comparing the bare pointers would not.
        int32_t k = std::string(name) == "/p.gz"
                        ? CoreBase_GzipUnCompress(in.data(), (DWORD)in.size(), plain.data(), (DWORD)plain.size())
                        : CoreBase_UnCompress(in.data(), (DWORD)in.size(), plain.data(), (DWORD)plain.size());
        // ASSERT stops the test before a negative result could be used as a string length on the
        // next line.
        ASSERT_EQ((int32_t)expect.size(), k) << name;
        EXPECT_EQ(expect, std::string((const char*)plain.data(), k)) << name;
    }
}

}  // namespace

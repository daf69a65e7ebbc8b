// The core's global control: Init/Fini sequences (with asynchronous IO on and off),
// failure of every initialisation step, the last-error slots, defaults restored by
// the last Fini, and the objects of the link and crypto modules it holds.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "../link/port_test_helpers.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "dered_test_support.h"
#include "link/stream/AsyncManager.h"
#include "link/port/PortPoolMgr.h"

using Kavrin::CCoreGlobalCtrlBase;

namespace {

CCoreGlobalCtrlBase* Ctrl() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

DWORD ErrorOnOtherThread()
{
    DWORD dwError = 0xFFFFFFFF;
    std::thread t([&] { dwError = CoreBase_GetLastError(); });
    t.join();
    return dwError;
}

// The switch is a default, so it is set again before every first Init.
BOOL InitCore(bool bAsyncIO)
{
    Ctrl()->SetAsyncIO(bAsyncIO ? 1 : 0);
    return CoreBase_Init();
}

BOOL InitWithoutAsyncIO() { return InitCore(false); }

using dtest::BaselineThreadCount;
using dtest::ThreadCount;

// A joined thread may linger in the task list for a moment.
bool WaitThreadCount(int iExpected)
{
    return dtest::WaitFor([iExpected] { return ThreadCount() == iExpected; });
}

DWORD AsyncWorkers()
{
    CORE_THREADPOOL_PARAM struParam;
    return Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_ASYNCIO)->dwMaxCount;
}

class CoreCtrl : public ::testing::Test {
protected:
    void TearDown() override
    {
        CCoreGlobalCtrlBase::SetInitFailStep(0);
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
    }
};

// The life-cycle tests run with asynchronous IO on (the default) and off.
class CoreCtrlAsync : public CoreCtrl, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(AsyncIO, CoreCtrlAsync, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "On" : "Off"); });

TEST_P(CoreCtrlAsync, InitTwiceFiniThrice)
{
    ASSERT_TRUE(InitCore(GetParam()));
    EXPECT_TRUE(Ctrl()->IsInitialised());
    EXPECT_TRUE(CoreBase_Init());
    EXPECT_EQ(2u, Ctrl()->GetInitCount());

    CoreBase_SetLastError(17);
    CoreBase_Fini();
    EXPECT_EQ(1u, Ctrl()->GetInitCount());
    EXPECT_EQ(0u, CoreBase_GetLastError());
    EXPECT_TRUE(Ctrl()->IsInitialised());

    CoreBase_Fini();
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    EXPECT_FALSE(Ctrl()->IsInitialised());
    // The process-wide value is back to 0 after the last Fini.
    EXPECT_EQ(0u, CoreBase_GetLastError());

    CoreBase_Fini();
    EXPECT_EQ(3u, CoreBase_GetLastError());
    EXPECT_EQ(3u, ErrorOnOtherThread());
}

TEST_P(CoreCtrlAsync, InitCreatesServicesAndFiniRemovesThem)
{
    const int iBefore = BaselineThreadCount();
    ASSERT_TRUE(InitCore(GetParam()));
    EXPECT_NE(nullptr, Ctrl()->GetLogService());
    EXPECT_NE(nullptr, Ctrl()->GetPerformance());
    EXPECT_NE(nullptr, Ctrl()->GetMsgCallBackBase());
    EXPECT_NE(nullptr, CCoreGlobalCtrlBase::GetTimerProxyMgr());
    EXPECT_NE(nullptr, CCoreGlobalCtrlBase::GetMemoryMgr());
    EXPECT_TRUE(Ctrl()->IsTimerThreadRunning());
    EXPECT_TRUE(Ctrl()->IsMemPoolCreated());
    EXPECT_GE(CoreBase_GetMemPoolIndex(0), 0);
    EXPECT_GE(CoreBase_GetMemPoolIndex(26), 0);
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(5));
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(27));
    EXPECT_TRUE(Ctrl()->AddLogTag(6));
    EXPECT_EQ(GetParam() ? TRUE : FALSE, CoreBase_IsUseAsyncIO());

    // With asynchronous IO on, Init made the manager and its workers; with it off
    // the first use makes them.
    const int iAfterInit = ThreadCount();
    Kavrin::CAsyncManager* pAsync = CCoreGlobalCtrlBase::GetAsyncLinkMgr();
    ASSERT_NE(nullptr, pAsync);
    EXPECT_TRUE(pAsync->CheckResource());
    EXPECT_NE(nullptr, pAsync->GetAsyncIOQueue());
    EXPECT_EQ(pAsync, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    const int iWorkers = ThreadCount() - iAfterInit;
    if (GetParam()) {
        EXPECT_EQ(0, iWorkers);
        EXPECT_GE(iAfterInit - iBefore, (int)AsyncWorkers());
    } else {
        EXPECT_GE(iWorkers, (int)AsyncWorkers());
    }

    CoreBase_Fini();
    EXPECT_EQ(nullptr, Ctrl()->GetLogService());
    EXPECT_EQ(nullptr, Ctrl()->GetPerformance());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_FALSE(Ctrl()->IsMemPoolCreated());
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(0));
    // Without the locks the tag table refuses quietly.
    EXPECT_FALSE(Ctrl()->AddLogTag(6));
    EXPECT_FALSE(Ctrl()->IsLogTag(6));
    // Every thread the core started is gone, and nothing new is made afterwards.
    EXPECT_TRUE(WaitThreadCount(iBefore)) << ThreadCount() << " threads, " << iBefore << " before Init";
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    EXPECT_EQ(iBefore, ThreadCount());
}

TEST_F(CoreCtrl, AsyncIOManagerIsMadeOnlyWhileTheCoreIsUp)
{
    const int iBefore = BaselineThreadCount();
    EXPECT_EQ(1u, Ctrl()->IsUseAsyncIO());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    EXPECT_EQ(iBefore, ThreadCount());
    // Asynchronous IO is on by default, and Init makes the manager at once.
    ASSERT_TRUE(CoreBase_Init());
    EXPECT_GE(ThreadCount() - iBefore, (int)AsyncWorkers());
    Kavrin::CAsyncManager* pFirst = CCoreGlobalCtrlBase::GetAsyncLinkMgr();
    ASSERT_NE(nullptr, pFirst);
    // Getters racing on many threads see the one manager.
    std::atomic<int> iOthers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            if (CCoreGlobalCtrlBase::GetAsyncLinkMgr() != pFirst) iOthers++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, iOthers.load());
    CoreBase_Fini();
    EXPECT_TRUE(WaitThreadCount(iBefore));
}

TEST_P(CoreCtrlAsync, MemoryPoolOffMeansNoPoolsNoManagerNoTimer)
{
    CORE_MEMPOOL_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.bNoMemPool = 1;
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &struCfg));
    ASSERT_TRUE(InitCore(GetParam()));
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetMemoryMgr());
    EXPECT_FALSE(Ctrl()->ReleaseAllIdleMemPool(TRUE));
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(0));
    // Pooled allocations fall back to the heap.
    void* p = CoreBase_NewMemory(0, 100);
    ASSERT_NE(nullptr, p);
    memset(p, 0xAB, 100);
    EXPECT_TRUE(CoreBase_DelMemory(p));
    // The objects of the link layer live on the heap then.
    EXPECT_NE(nullptr, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    DWORD dwOn = 1;
    EXPECT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &dwOn));
    CoreBase_Fini();
    EXPECT_EQ(1u, Ctrl()->IsUseMemPool());
}

// Every step of InitAllResource fails in turn, with asynchronous IO on and off:
// Init reports 41 to every thread, nothing stays created (no thread is left), and a
// following Init from the defaults works.
class CoreInitStep : public CoreCtrl, public ::testing::WithParamInterface<std::tuple<DWORD, bool>> {};

TEST_P(CoreInitStep, FailureUndoesEverything)
{
    const DWORD dwStep = std::get<0>(GetParam());
    const bool bAsyncIO = std::get<1>(GetParam());
    const int iBefore = BaselineThreadCount();
    CCoreGlobalCtrlBase::SetInitFailStep(dwStep);
    if (dwStep == COREBASE_INIT_STEP_ASYNC_IO && !bAsyncIO) {
        // Without asynchronous IO the step does not run.
        EXPECT_TRUE(InitCore(bAsyncIO));
        CoreBase_Fini();
        EXPECT_TRUE(WaitThreadCount(iBefore));
        return;
    }
    EXPECT_FALSE(InitCore(bAsyncIO));
    EXPECT_EQ(41u, CoreBase_GetLastError());
    EXPECT_EQ(41u, ErrorOnOtherThread());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    EXPECT_FALSE(Ctrl()->IsInitialised());
    EXPECT_EQ(nullptr, Ctrl()->GetLogService());
    EXPECT_EQ(nullptr, Ctrl()->GetPerformance());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_FALSE(Ctrl()->IsMemPoolCreated());
    EXPECT_FALSE(Ctrl()->SSLLibLock());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    EXPECT_TRUE(WaitThreadCount(iBefore)) << "step " << dwStep;
    // The defaults are back (the switch set above among them), except when the runtime
    // itself did not start: then the step returns at once with nothing to undo.
    if (dwStep != COREBASE_INIT_STEP_RUNTIME) {
        EXPECT_EQ(1u, Ctrl()->IsUseAsyncIO());
    }

    CCoreGlobalCtrlBase::SetInitFailStep(0);
    ASSERT_TRUE(InitCore(bAsyncIO)) << "step " << dwStep;
    EXPECT_NE(nullptr, Ctrl()->GetLogService());
    CoreBase_SetLastError(12);
    EXPECT_EQ(0u, ErrorOnOtherThread());
    CoreBase_Fini();
    EXPECT_TRUE(WaitThreadCount(iBefore)) << "step " << dwStep;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CoreInitStep,
                         ::testing::Combine(::testing::Range<DWORD>(1, COREBASE_INIT_STEP_COUNT + 1),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<DWORD, bool>>& i) {
                             return "Step" + std::to_string(std::get<0>(i.param)) +
                                    (std::get<1>(i.param) ? "AsyncOn" : "AsyncOff");
                         });

TEST_F(CoreCtrl, LastErrorIsProcessWideBeforeInitAndPerThreadAfter)
{
    CoreBase_SetLastError(5);
    EXPECT_EQ(5u, ErrorOnOtherThread());
    std::thread t([] { CoreBase_SetLastError(6); });
    t.join();
    EXPECT_EQ(6u, CoreBase_GetLastError());

    ASSERT_TRUE(InitWithoutAsyncIO());
    EXPECT_EQ(0u, CoreBase_GetLastError());
    CoreBase_SetLastError(17);
    EXPECT_EQ(0u, ErrorOnOtherThread());
    DWORD dwSeen = 0;
    std::thread u([&] {
        CoreBase_SetLastError(12);
        dwSeen = CoreBase_GetLastError();
    });
    u.join();
    EXPECT_EQ(12u, dwSeen);
    EXPECT_EQ(17u, CoreBase_GetLastError());

    CoreBase_SetLastErrorEx(7, 8);
    DWORD a = 1, b = 1;
    CoreBase_GetLastErrorEx(&a, &b);
    EXPECT_EQ(7u, a);
    EXPECT_EQ(8u, b);
    std::thread v([&] { CoreBase_GetLastErrorEx(&a, &b); });
    v.join();
    EXPECT_EQ(0u, a);
    EXPECT_EQ(0u, b);

    CoreBase_Fini();
    EXPECT_EQ(0u, CoreBase_GetLastError());
    EXPECT_EQ(0u, CoreBase_GetVersion());
    EXPECT_EQ(3u, ErrorOnOtherThread());
}

TEST_F(CoreCtrl, InitialConfigurationBeforeInitOnlyAndDefaultsAfterFini)
{
    CORE_ABILITY_CFG struAbility;
    memset(&struAbility, 0, sizeof(struAbility));
    struAbility.dwMaxMqttConnection = 100;
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_ABILITY, &struAbility));
    CORE_THREADPOOL_CFG struThreads = {0, 3, 0, 7, 0};
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struThreads));
    CORE_THREADPOOL_PARAM struParam;
    EXPECT_EQ(3u, Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_MSGCB)->dwMaxCount);
    EXPECT_EQ(128u, Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_DEFAULT)->dwMaxCount);

    ASSERT_TRUE(InitWithoutAsyncIO());
    CORE_ABILITY_CFG struOut;
    EXPECT_EQ(100u, Ctrl()->GetAbility(&struOut)->dwMaxMqttConnection);
    EXPECT_EQ(7u, Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_TIMERPROXY)->dwMaxCount);
    struAbility.dwMaxMqttConnection = 200;
    EXPECT_FALSE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_ABILITY, &struAbility));
    EXPECT_TRUE(CoreBase_SetConnectTimeOut(1000, 9));
    CoreBase_Fini();

    EXPECT_EQ(40960u, Ctrl()->GetAbility(&struOut)->dwMaxMqttConnection);
    EXPECT_EQ(10u, Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_MSGCB)->dwMaxCount);
    EXPECT_EQ(64u, Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_TIMERPROXY)->dwMaxCount);
    DWORD dwTimeOut = 0, dwSecond = 0;
    Ctrl()->GetConnectTimeOut(&dwTimeOut, &dwSecond);
    EXPECT_EQ(3500u, dwTimeOut);
    EXPECT_EQ(3u, dwSecond);
}

struct InitCfgCase {
    DWORD type;
    DWORD first;  // first u32 of the record
    bool null;
    BOOL result;
    DWORD maxMqtt;  // read back after the call
    DWORD useMemPool;
};

class CoreInitCfg : public CoreCtrl, public ::testing::WithParamInterface<InitCfgCase> {};

TEST_P(CoreInitCfg, ResultAndValue)
{
    const InitCfgCase& c = GetParam();
    BYTE byRecord[260] = {0};
    memcpy(byRecord, &c.first, sizeof(c.first));
    CoreBase_SetLastError(99);
    EXPECT_EQ(c.result, CoreBase_SetSDKInitCfg(c.type, c.null ? nullptr : byRecord));
    // The initial configuration never sets a code.
    EXPECT_EQ(99u, CoreBase_GetLastError());
    CORE_ABILITY_CFG struOut;
    EXPECT_EQ(c.maxMqtt, Ctrl()->GetAbility(&struOut)->dwMaxMqttConnection);
    EXPECT_EQ(c.useMemPool, Ctrl()->IsUseMemPool());
    Ctrl()->SetDefaultParam();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CoreInitCfg,
    ::testing::Values(InitCfgCase{1, 0, false, TRUE, 40960, 1}, InitCfgCase{1, 500, false, TRUE, 500, 1},
                      InitCfgCase{1, 0, true, FALSE, 40960, 1}, InitCfgCase{2, 1, false, TRUE, 40960, 0},
                      InitCfgCase{2, 0, false, TRUE, 40960, 1}, InitCfgCase{2, 2, false, FALSE, 40960, 1},
                      InitCfgCase{2, 0, true, FALSE, 40960, 1}, InitCfgCase{3, 0, false, TRUE, 40960, 1},
                      InitCfgCase{3, 0, true, FALSE, 40960, 1}, InitCfgCase{4, 0, false, FALSE, 40960, 1},
                      InitCfgCase{0, 0, false, FALSE, 40960, 1}));

TEST_F(CoreCtrl, ThreadPoolRecordOfZerosChangesNothing)
{
    CORE_THREADPOOL_CFG struZero = {0, 0, 0, 0, 0};
    CORE_THREADPOOL_PARAM before[COREBASE_THREADPOOL_KIND_COUNT], after[COREBASE_THREADPOOL_KIND_COUNT];
    for (int k = 0; k < COREBASE_THREADPOOL_KIND_COUNT; k++) Ctrl()->GetThreadPoolParam(&before[k], k);
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struZero));
    for (int k = 0; k < COREBASE_THREADPOOL_KIND_COUNT; k++) {
        Ctrl()->GetThreadPoolParam(&after[k], k);
        EXPECT_EQ(0, memcmp(&before[k], &after[k], sizeof(after[k]))) << "kind " << k;
    }
    EXPECT_EQ(131072u, before[ENUM_COREBASE_THREADPOOL_DEFAULT].dwStackSize);
    EXPECT_GE(before[ENUM_COREBASE_THREADPOOL_ASYNCIO].dwMaxCount, 64u);
    EXPECT_EQ(2 * std::thread::hardware_concurrency() + 2 > 64 ? 2 * std::thread::hardware_concurrency() + 2 : 64u,
              before[ENUM_COREBASE_THREADPOOL_ASYNCIO].dwMaxCount);
}

TEST_F(CoreCtrl, LogTags)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
    EXPECT_FALSE(Ctrl()->AddLogTag(0));
    EXPECT_FALSE(Ctrl()->IsLogTag(6));
    EXPECT_TRUE(Ctrl()->AddLogTag(6));
    EXPECT_TRUE(Ctrl()->AddLogTag(6));  // already there: no second entry
    EXPECT_TRUE(Ctrl()->IsLogTag(6));
    for (DWORD t = 100; t < 131; t++) EXPECT_TRUE(Ctrl()->AddLogTag(t)) << t;
    EXPECT_FALSE(Ctrl()->AddLogTag(131));  // the 33rd distinct tag
    EXPECT_TRUE(Ctrl()->DelLogTag(6));
    EXPECT_FALSE(Ctrl()->IsLogTag(6));
    EXPECT_TRUE(Ctrl()->AddLogTag(131));  // the freed entry takes it
    EXPECT_TRUE(Ctrl()->ClearLogTag());
    EXPECT_FALSE(Ctrl()->IsLogTag(131));
    CoreBase_Fini();
}

TEST_F(CoreCtrl, RegistriesRefuseDuplicatesAndOverflow)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
    // The core's own log service and performance object hold entry 0.
    auto* pFake = reinterpret_cast<Kavrin::CPerformanceBase*>(0x1000);
    EXPECT_EQ(-1, Ctrl()->RegisterPerformance(Ctrl()->GetPerformance()));
    int32_t iFirst = Ctrl()->RegisterPerformance(pFake);
    EXPECT_GT(iFirst, 0);
    EXPECT_EQ(-1, Ctrl()->RegisterPerformance(pFake));
    int iAdded = 1;
    for (uintptr_t i = 1; i < 32; i++) {
        if (Ctrl()->RegisterPerformance(reinterpret_cast<Kavrin::CPerformanceBase*>(0x1000 + 16 * i)) >= 0) iAdded++;
    }
    EXPECT_EQ(15, iAdded);
    Ctrl()->UnregisterPerformance(pFake);
    EXPECT_EQ(iFirst, Ctrl()->RegisterPerformance(pFake));
    for (uintptr_t i = 0; i < 32; i++) {
        Ctrl()->UnregisterPerformance(reinterpret_cast<Kavrin::CPerformanceBase*>(0x1000 + 16 * i));
    }
    CoreBase_Fini();
}

TEST_F(CoreCtrl, IdleReleaseRunsWithTheManager)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
    EXPECT_TRUE(Ctrl()->ReleaseAllIdleMemPool(FALSE));
    EXPECT_TRUE(CoreBase_ReleaseAllIdleMemPool());
    CoreBase_Fini();
}

// Every new log file begins with the core's parameter lines (the log service's head
// callback runs the control's PrintParam). The line is written right before the
// last Fini, so the file may be opened by the Fini's own drain of the queue.
TEST_F(CoreCtrl, LogFileBeginsWithTheParameterLines)
{
    CORE_THREADPOOL_CFG struThreads = {0, 4, 0, 0, 0};
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struThreads));
    ASSERT_TRUE(CoreBase_Init());
    // A digest binds OpenSSL, whose version line then heads the file.
    char szHex[65];
    ASSERT_TRUE(CoreBase_SHA256HexStr("x", 1, szHex));
    std::string dir = dtest::TempDir("corea_logfile");
    ASSERT_TRUE(CoreBase_SetLogFile(3, (dir + "/").c_str(), FALSE));
    CoreBase_WriteLog(1, "CoreCtrlTest, marker line");
    CoreBase_Fini();

    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path());
        text += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    size_t nMem = text.find("CoreBase: MemInfo, UseMemPool[1]");
    size_t nMark = text.find("CoreCtrlTest, marker line");
    ASSERT_NE(std::string::npos, nMem) << text;
    ASSERT_NE(std::string::npos, nMark) << text;
    EXPECT_LT(nMem, nMark);
    EXPECT_NE(std::string::npos, text.find("CoreBase: ThreadInfo, ENUM_COREBASE_THREADPOOL_MSGCB, dwMaxCount[4]"));
    EXPECT_NE(std::string::npos, text.find("CoreBase: ThreadInfo, ENUM_COREBASE_THREADPOOL_ASYNCIO, dwMaxCount["));
    EXPECT_NE(std::string::npos, text.find("CoreBase: AbilityInfo, dwMaxMqttConnection[40960]"));
    // The version the library reports is the one the openssl tool reports.
    std::string strVersion;
    ASSERT_EQ(0, dtest::RunCommand("openssl version", &strVersion));
    strVersion = strVersion.substr(0, strVersion.find(" ("));
    strVersion = strVersion.substr(0, strVersion.find_last_not_of("\r\n") + 1);
    EXPECT_NE(std::string::npos, text.find("OpenSSL: OpenSSL Version[" + strVersion + "]")) << text;
}

TEST_F(CoreCtrl, SharedSSLObjectAndOpenSSLTable)
{
    // Nothing is made before the core is up.
    EXPECT_EQ(nullptr, Ctrl()->GetSSLTrans());
    ASSERT_TRUE(InitWithoutAsyncIO());
    Kavrin::CSSLTrans* pSSL = Ctrl()->GetSSLTrans();
    ASSERT_NE(nullptr, pSSL);
    EXPECT_EQ(pSSL, Ctrl()->GetSSLTrans());
    // A plain client object of its own kind.
    EXPECT_EQ(0u, pSSL->IsServer());
    EXPECT_EQ(0u, pSSL->IsDTLS());
    EXPECT_EQ(Kavrin::CSSLTrans::GetOpenSSLAPI(), CCoreGlobalCtrlBase::GetOpenSSLAPI());
    EXPECT_NE(nullptr, CCoreGlobalCtrlBase::GetOpenSSLAPI());
    // The digests of the flat interface run on that object.
    EXPECT_EQ(static_cast<Kavrin::CSSLTransInterface*>(pSSL), Interim_GetCryptionIns());
    CoreBase_Fini();
    EXPECT_EQ(nullptr, Ctrl()->GetSSLTrans());
    EXPECT_EQ(nullptr, Interim_GetCryptionIns());
}

TEST_F(CoreCtrl, SubsystemTablesAreMadeOnceAndKeptUntilFinalisation)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
    Kavrin::CQZUDPLinkMgr* pQZ = Ctrl()->GetQZUDPLinkMgr();
    EXPECT_NE(nullptr, pQZ);
    EXPECT_EQ(pQZ, Ctrl()->GetQZUDPLinkMgr());
    // The secure tables: sessions and listen endpoints (the getter names are crossed).
    Kavrin::CSecureServerLinkMgr* pSessions = Ctrl()->GetSecureLinkMgr();
    Kavrin::CSecureLinkListenMgr* pListeners = Ctrl()->GetSecureLinkServerMgr();
    EXPECT_NE(nullptr, pSessions);
    EXPECT_NE(nullptr, pListeners);
    EXPECT_NE((void*)pSessions, (void*)pListeners);
    EXPECT_EQ(pSessions, Ctrl()->GetSecureLinkMgr());
    EXPECT_EQ(pListeners, Ctrl()->GetSecureLinkServerMgr());
    CoreBase_Fini();
    EXPECT_EQ(nullptr, Ctrl()->GetSecureLinkMgr()) << "nothing is made after finalisation";
}

// ---- local-port rings ------------------------------------------------------

class CorePorts : public CoreCtrl {
protected:
    void SetUp() override { ASSERT_TRUE(InitWithoutAsyncIO()); }
};

std::vector<BYTE> RangeRecord(WORD wMin, WORD wMax)
{
    CORE_PORT_RANGE struRange = {wMin, wMax};
    std::vector<BYTE> v(sizeof(struRange));
    memcpy(v.data(), &struRange, sizeof(struRange));
    return v;
}

TEST_F(CorePorts, TcpRangeFillsTheRingAndAHeldPortIsSkipped)
{
    const WORD wBase = porttest::FreeRun(3);
    ASSERT_NE(0, wBase);
    std::vector<BYTE> rec = RangeRecord(wBase, (WORD)(wBase + 2));
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, rec.data()));
    EXPECT_TRUE(CoreBase_IsTcpPortRangeSet());
    EXPECT_EQ(3u, Ctrl()->TcpPortPoolCount());

    // Another program holds the middle port: the ring hands out the others.
    porttest::PythonHolder holder((uint16_t)(wBase + 1));
    ASSERT_TRUE(holder.Ok());
    EXPECT_EQ(wBase, CoreBase_GetTcpPort(QMT_AF_INET));
    EXPECT_EQ(wBase + 2, CoreBase_GetTcpPort(QMT_AF_INET));
    EXPECT_EQ(0, CoreBase_GetTcpPort(QMT_AF_INET));
    EXPECT_EQ(1u, Ctrl()->TcpPortPoolCount());  // the held port waits at the tail

    // A port given back is handed out again; one outside the range is ignored.
    EXPECT_TRUE(CoreBase_ReleaseTcpPort(wBase));
    EXPECT_TRUE(Ctrl()->ReleasePort(FALSE, (WORD)(wBase + 100)));
    EXPECT_EQ(2u, Ctrl()->TcpPortPoolCount());
    EXPECT_EQ(wBase, CoreBase_GetTcpPort(QMT_AF_INET));

    // 0/0 switches the ring off and empties it.
    rec = RangeRecord(0, 0);
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE, rec.data()));
    EXPECT_FALSE(CoreBase_IsTcpPortRangeSet());
    EXPECT_EQ(0u, Ctrl()->TcpPortPoolCount());
    EXPECT_EQ(0, CoreBase_GetTcpPort(QMT_AF_INET));
}

TEST_F(CorePorts, UdpRangeAndTheLastFiniEmptyTheRing)
{
    const WORD wBase = porttest::FreeRun(2);
    ASSERT_NE(0, wBase);
    std::vector<BYTE> rec = RangeRecord(wBase, (WORD)(wBase + 1));
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE, rec.data()));
    EXPECT_TRUE(CoreBase_IsUdpPortRangeSet());
    EXPECT_EQ(0u, Ctrl()->TcpPortPoolCount());
    // The UDP ring probes with datagram sockets: a TCP listener on a port does not hold it.
    porttest::PythonHolder holder(wBase, false);
    ASSERT_TRUE(holder.Ok());
    EXPECT_EQ(wBase, CoreBase_GetUdpPort(QMT_AF_INET));
    EXPECT_TRUE(CoreBase_ReleaseUdpPort(wBase));
    EXPECT_EQ(2u, Ctrl()->UdpPortPoolCount());
    // Filling the ring from a stored range with a zero bound is refused.
    CoreBase_SetUdpPortRange(0, 10);
    EXPECT_EQ(-1, CoreBase_CreateUdpPortPool());
    CoreBase_SetTcpPortRange(0, 10);
    EXPECT_EQ(-1, CoreBase_CreateTcpPortPool());
    CoreBase_SetTcpPortRange(wBase, wBase);
    EXPECT_EQ(0, CoreBase_CreateTcpPortPool());
    EXPECT_EQ(1u, Ctrl()->TcpPortPoolCount());

    CoreBase_Fini();
    EXPECT_FALSE(Ctrl()->IsUdpPortRangeSet());
    EXPECT_EQ(0u, Ctrl()->UdpPortPoolCount());
    EXPECT_EQ(0u, Ctrl()->TcpPortPoolCount());
}

TEST_F(CorePorts, ManagedPortPoolsThroughTheFlatFunctions)
{
    const WORD wBase = porttest::FreeRun(3);
    ASSERT_NE(0, wBase);
    // Ports wBase to wBase + 2 (the maximum is not handed out).
    int32_t iHandle = CoreBase_CreateTcpPortPoolEx("127.0.0.1", wBase, (WORD)(wBase + 3), FALSE);
    ASSERT_GE(iHandle, 0);
    EXPECT_NE(nullptr, Ctrl()->GetPortPoolMgr());
    EXPECT_EQ(Ctrl()->GetPortPoolMgr(), Kavrin::CPortPoolMgr::GetPortPoolMgr());
    EXPECT_EQ(wBase, CoreBase_GetTcpPortEx((DWORD)iHandle));
    EXPECT_EQ(wBase + 1, CoreBase_GetTcpPortEx((DWORD)iHandle));
    EXPECT_EQ(wBase + 2, CoreBase_GetTcpPortEx((DWORD)iHandle));
    EXPECT_EQ(0, CoreBase_GetTcpPortEx((DWORD)iHandle));
    CoreBase_ResuseTcpPortEx((DWORD)iHandle, (WORD)(wBase + 1));
    EXPECT_EQ(wBase + 1, CoreBase_GetTcpPortEx((DWORD)iHandle));

    // An IPv6 pool binds its probes to the IPv6 address.
    int32_t iV6 = CoreBase_CreateTcpPortPoolEx("::1", wBase, (WORD)(wBase + 1), TRUE);
    ASSERT_GE(iV6, 0);
    EXPECT_NE(iHandle, iV6);
    EXPECT_EQ(wBase, CoreBase_GetTcpPortEx((DWORD)iV6));

    EXPECT_EQ(-1, CoreBase_CreateTcpPortPoolEx("127.0.0.1", wBase, wBase, FALSE));
    EXPECT_TRUE(CoreBase_DestroyTcpPortPoolEx((DWORD)iHandle));
    EXPECT_FALSE(CoreBase_DestroyTcpPortPoolEx((DWORD)iHandle));
    EXPECT_FALSE(CoreBase_DestroyTcpPortPoolEx(8));
    EXPECT_EQ(0, CoreBase_GetTcpPortEx((DWORD)iHandle));
    CoreBase_Fini();
    EXPECT_EQ(nullptr, Ctrl()->GetPortPoolMgr());
}

// ---- port-multiplexing lists -------------------------------------------------

QMT_ADDR_T PeerAddr(const char* pIP, WORD wPort)
{
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    EXPECT_EQ(0, CoreBase_MakeAddr(strchr(pIP, ':') ? QMT_AF_INET6 : QMT_AF_INET, pIP, wPort, &struAddr));
    return struAddr;
}

TEST_F(CorePorts, PortMultiplexListsFollowTheirSwitch)
{
    QMT_ADDR_T struA = PeerAddr("10.0.0.1", 80);
    QMT_ADDR_T struB = PeerAddr("10.0.0.2", 80);
    QMT_ADDR_T struV6 = PeerAddr("fd00::9", 80);
    // Without the switch there is no list to enter a port in.
    EXPECT_FALSE(Ctrl()->InsertPortMulti(FALSE, &struA, 5000));
    DWORD dwOn = 1;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &dwOn));
    EXPECT_EQ(1u, Ctrl()->IsUsePortMulti());

    ASSERT_TRUE(Ctrl()->InsertPortMulti(FALSE, &struA, 5000));
    EXPECT_EQ(1u, Ctrl()->PortMultiTotalNum(FALSE));
    EXPECT_EQ(0u, Ctrl()->PortMultiTotalNum(TRUE));
    WORD wPort = 0;
    // Port 5000 already serves A: another link to A needs another port.
    EXPECT_FALSE(Ctrl()->FindPortMulti(FALSE, &struA, &wPort));
    EXPECT_TRUE(Ctrl()->FindPortMulti(FALSE, &struB, &wPort));
    EXPECT_EQ(5000, wPort);
    wPort = 0;
    EXPECT_TRUE(Ctrl()->FindPortMulti(FALSE, &struV6, &wPort));
    EXPECT_EQ(5000, wPort);
    // The UDP list is another list.
    EXPECT_FALSE(Ctrl()->FindPortMulti(TRUE, &struB, &wPort));

    DWORD dwRemoved = 7;
    EXPECT_TRUE(Ctrl()->DeletePortMulti(FALSE, 5000, &struB, &dwRemoved));
    EXPECT_EQ(0u, dwRemoved);
    EXPECT_TRUE(Ctrl()->DeletePortMulti(FALSE, 5000, &struV6, &dwRemoved));
    EXPECT_TRUE(Ctrl()->DeletePortMulti(FALSE, 5000, &struA, &dwRemoved));
    EXPECT_EQ(1u, dwRemoved);
    EXPECT_EQ(0u, Ctrl()->PortMultiTotalNum(FALSE));
    EXPECT_FALSE(Ctrl()->DeletePortMulti(FALSE, 5000, &struA, &dwRemoved));
    EXPECT_EQ(0u, dwRemoved);

    // An address of another family makes no key.
    QMT_ADDR_T struOther = struA;
    struOther.family = 10;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Ctrl()->InsertPortMulti(TRUE, &struOther, 6000));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(Ctrl()->FindPortMulti(TRUE, nullptr, &wPort));

    ASSERT_TRUE(Ctrl()->InsertPortMulti(TRUE, &struA, 6000));
    EXPECT_EQ(1u, Ctrl()->PortMultiTotalNum(TRUE));
    DWORD dwOff = 0;
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &dwOff));
    EXPECT_EQ(0u, Ctrl()->IsUsePortMulti());
    EXPECT_EQ(0u, Ctrl()->PortMultiTotalNum(TRUE));
    EXPECT_FALSE(Ctrl()->InsertPortMulti(TRUE, &struA, 6000));

    // Lists left on at the last Fini are freed with it (the sanitizer build sees leaks).
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX, &dwOn));
    ASSERT_TRUE(Ctrl()->InsertPortMulti(TRUE, &struA, 6000));
    CoreBase_Fini();
    EXPECT_EQ(0u, Ctrl()->IsUsePortMulti());
    EXPECT_FALSE(Ctrl()->InsertPortMulti(TRUE, &struA, 6000));
    EXPECT_EQ(0u, Ctrl()->PortMultiTotalNum(TRUE));
}

}  // namespace

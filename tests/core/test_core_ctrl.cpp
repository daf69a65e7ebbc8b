// The core's global control: Init/Fini sequences, failure of every initialisation
// step, the last-error slots, and defaults restored by the last Fini.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "dered_test_support.h"

using Kavrin::CCoreGlobalCtrlBase;

namespace {

CCoreGlobalCtrlBase* Ctrl()
{
    return CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
}

DWORD ErrorOnOtherThread()
{
    DWORD dwError = 0xFFFFFFFF;
    std::thread t([&] { dwError = CoreBase_GetLastError(); });
    t.join();
    return dwError;
}

// The asynchronous-IO manager belongs to the link module; the tests run without it.
// The switch is a default, so it is set again before every first Init.
BOOL InitWithoutAsyncIO()
{
    Ctrl()->SetAsyncIO(0);
    return CoreBase_Init();
}

class CoreCtrl : public ::testing::Test {
protected:
    void TearDown() override
    {
        CCoreGlobalCtrlBase::SetInitFailStep(0);
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
    }
};

TEST_F(CoreCtrl, InitTwiceFiniThrice)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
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

TEST_F(CoreCtrl, InitCreatesServicesAndFiniRemovesThem)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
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

    CoreBase_Fini();
    EXPECT_EQ(nullptr, Ctrl()->GetLogService());
    EXPECT_EQ(nullptr, Ctrl()->GetPerformance());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_FALSE(Ctrl()->IsMemPoolCreated());
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(0));
    // Without the locks the tag table refuses quietly.
    EXPECT_FALSE(Ctrl()->AddLogTag(6));
    EXPECT_FALSE(Ctrl()->IsLogTag(6));
}

TEST_F(CoreCtrl, AsyncIOOnFailsUntilTheLinkModuleProvidesItsManager)
{
    EXPECT_EQ(1u, Ctrl()->IsUseAsyncIO());
    EXPECT_FALSE(CoreBase_Init());
    EXPECT_EQ(41u, CoreBase_GetLastError());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    EXPECT_EQ(nullptr, Ctrl()->GetLogService());
}

TEST_F(CoreCtrl, MemoryPoolOffMeansNoPoolsNoManagerNoTimer)
{
    CORE_MEMPOOL_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    struCfg.bNoMemPool = 1;
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_MEMPOOL, &struCfg));
    ASSERT_TRUE(InitWithoutAsyncIO());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetMemoryMgr());
    EXPECT_FALSE(Ctrl()->ReleaseAllIdleMemPool(TRUE));
    EXPECT_EQ(-1, CoreBase_GetMemPoolIndex(0));
    // Pooled allocations fall back to the heap.
    void* p = CoreBase_NewMemory(0, 100);
    ASSERT_NE(nullptr, p);
    memset(p, 0xAB, 100);
    EXPECT_TRUE(CoreBase_DelMemory(p));
    CoreBase_Fini();
    EXPECT_EQ(1u, Ctrl()->IsUseMemPool());
}

// Every step of InitAllResource fails in turn: Init reports 41 to every thread, nothing
// stays created, and a following Init from the defaults works.
class CoreInitStep : public CoreCtrl, public ::testing::WithParamInterface<DWORD> {};

TEST_P(CoreInitStep, FailureUndoesEverything)
{
    const DWORD dwStep = GetParam();
    CCoreGlobalCtrlBase::SetInitFailStep(dwStep);
    // Step 10 runs only with asynchronous IO on (and fails then in any case).
    Ctrl()->SetAsyncIO(dwStep == COREBASE_INIT_STEP_ASYNC_IO ? 1 : 0);
    EXPECT_FALSE(CoreBase_Init());
    EXPECT_EQ(41u, CoreBase_GetLastError());
    EXPECT_EQ(41u, ErrorOnOtherThread());
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
    EXPECT_FALSE(Ctrl()->IsInitialised());
    EXPECT_EQ(nullptr, Ctrl()->GetLogService());
    EXPECT_EQ(nullptr, Ctrl()->GetPerformance());
    EXPECT_FALSE(Ctrl()->IsTimerThreadRunning());
    EXPECT_FALSE(Ctrl()->IsMemPoolCreated());
    EXPECT_FALSE(Ctrl()->SSLLibLock());
    // The defaults are back (the switch set above among them), except when the runtime
    // itself did not start: then the step returns at once with nothing to undo.
    if (dwStep != COREBASE_INIT_STEP_RUNTIME) {
        EXPECT_EQ(1u, Ctrl()->IsUseAsyncIO());
    }

    CCoreGlobalCtrlBase::SetInitFailStep(0);
    ASSERT_TRUE(InitWithoutAsyncIO()) << "step " << dwStep;
    EXPECT_NE(nullptr, Ctrl()->GetLogService());
    CoreBase_SetLastError(12);
    EXPECT_EQ(0u, ErrorOnOtherThread());
    CoreBase_Fini();
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CoreInitStep, ::testing::Range<DWORD>(1, COREBASE_INIT_STEP_COUNT + 1));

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

INSTANTIATE_TEST_SUITE_P(Table, CoreInitCfg,
                         ::testing::Values(InitCfgCase{1, 0, false, TRUE, 40960, 1},
                                           InitCfgCase{1, 500, false, TRUE, 500, 1},
                                           InitCfgCase{1, 0, true, FALSE, 40960, 1},
                                           InitCfgCase{2, 1, false, TRUE, 40960, 0},
                                           InitCfgCase{2, 0, false, TRUE, 40960, 1},
                                           InitCfgCase{2, 2, false, FALSE, 40960, 1},
                                           InitCfgCase{2, 0, true, FALSE, 40960, 1},
                                           InitCfgCase{3, 0, false, TRUE, 40960, 1},
                                           InitCfgCase{3, 0, true, FALSE, 40960, 1},
                                           InitCfgCase{4, 0, false, FALSE, 40960, 1},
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
// callback runs the control's PrintParam).
TEST_F(CoreCtrl, LogFileBeginsWithTheParameterLines)
{
    CORE_THREADPOOL_CFG struThreads = {0, 4, 0, 0, 0};
    ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &struThreads));
    ASSERT_TRUE(InitWithoutAsyncIO());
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
    EXPECT_NE(std::string::npos, text.find("CoreBase: pOpenSSLAPI is NULL"));
}

TEST_F(CoreCtrl, ManagersOfLaterModulesFailAsAFailedCreation)
{
    ASSERT_TRUE(InitWithoutAsyncIO());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetAsyncLinkMgr());
    EXPECT_EQ(nullptr, Ctrl()->GetServerLinkMgr());
    EXPECT_EQ(nullptr, Ctrl()->GetMqttServerMgr());
    EXPECT_EQ(nullptr, Ctrl()->GetSSLTrans());
    EXPECT_EQ(nullptr, CCoreGlobalCtrlBase::GetOpenSSLAPI());
    CoreBase_Fini();
}

}  // namespace

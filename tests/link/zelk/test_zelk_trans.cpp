// The packet-quality library interface against a stand-in library that records its
// calls: binding, error mapping, the service life cycle and the version text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "link/zelk/ZelkTrans.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CZelkTrans;

namespace {

const std::string kFull = DERED_ZELK_STUB_DIR "/libZELKos.so";
const std::string kNoStat = DERED_ZELK_STUB_DIR "/libZELKos-nostat.so";

enum { S_CREATE, S_DESTROY, S_START, S_STOP, S_REGISTER, S_INPUT, S_RAW, S_SETPARAM, S_GETSTAT, S_NOTIFY, S_VERSION };

CCoreGlobalCtrlBase* Ctrl() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

// The stand-in's own control functions, reached in the copy the core loaded.
struct Stub {
    void* h = nullptr;
    // dlsym gives null for an unknown name and the wrappers below call the result straight away,
    // so Open must have succeeded and F must match the function's real signature.
    template <typename F>
    F Fn(const char* name)
    {
        return reinterpret_cast<F>(dlsym(h, name));
    }
    // RTLD_NOLOAD returns a handle only for a library already in the process. That makes the
    // controls act on the very copy the core calls, and it is why Open comes after the creation.
    void Open(const std::string& path) { h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD); }
    void SetResult(int which, int32_t v) { Fn<void (*)(int, int32_t)>("ZelkStub_SetResult")(which, v); }
    int32_t Calls(int which) { return Fn<int32_t (*)(int)>("ZelkStub_Calls")(which); }
    void SetVersion(const char* t) { Fn<void (*)(const char*)>("ZelkStub_SetVersion")(t); }
    const uint8_t* LastParam() { return Fn<const uint8_t* (*)()>("ZelkStub_LastParam")(); }
    const uint8_t* LastPack() { return Fn<const uint8_t* (*)()>("ZelkStub_LastPack")(); }
    const uint8_t* LastData() { return Fn<const uint8_t* (*)()>("ZelkStub_LastData")(); }
    void* LastCallBack() { return Fn<void* (*)()>("ZelkStub_LastCallBack")(); }
    void* LastUser() { return Fn<void* (*)()>("ZelkStub_LastUser")(); }
    uint32_t LastHandle() { return Fn<uint32_t (*)()>("ZelkStub_LastHandle")(); }
};

// Only its address matters: the tests check that it reaches the library.
void DataCb(int32_t, DWORD, BYTE*, DWORD, void*) {}

class ZelkTrans : public ::testing::Test {
protected:
    void SetUp() override
    {
        Ctrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
    }
    // Finalises until the count is zero, so it fits a test that has already called CoreBase_Fini
    // itself as well as one that has not.
    void TearDown() override
    {
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
    }
    // Creates an object over the stand-in at path and opens the stand-in's controls.
    CZelkTrans* Create(const std::string& path = kFull)
    {
        // The path has to be set before the creation, which is the step that loads the library.
        EXPECT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_ZELK, path.c_str()));
        CZelkTrans* p = CoreBase_CreateZelkTrans();
        stub.Open(path);
        EXPECT_NE(nullptr, stub.h);
        return p;
    }
    Stub stub;
};

TEST(ZelkErrorMapping, LibraryResultsBecomeLastErrors)
{
    // The codes 0x80000001 to 0x80000005 become 8000 plus their low part, so 0x80000003 gives
    // 8003. The neighbours 0x80000000 and 0x80000006 lie outside that range and pass unchanged, as
    // does 7, while -1 becomes 256.
    struct Case {
        int32_t iRet;
        DWORD dwError;
    } cases[] = {{-1, 256},
                 {(int32_t)0x80000001u, 8001},
                 {(int32_t)0x80000003u, 8003},
                 {(int32_t)0x80000005u, 8005},
                 {(int32_t)0x80000006u, 0x80000006u},
                 {(int32_t)0x80000000u, 0x80000000u},
                 {7, 7}};
    for (const Case& c : cases) EXPECT_EQ(c.dwError, Kavrin::ZelkMapError(c.iRet)) << c.iRet;
}

// A plain TEST without the fixture, so no core has been started when the creation is tried.
TEST(ZelkTransNoCore, CreateBeforeInitialisationFailsWith3)
{
    EXPECT_EQ(nullptr, CoreBase_CreateZelkTrans());
    EXPECT_EQ(3u, CoreBase_GetLastError());
}

TEST_F(ZelkTrans, MissingLibraryFailsWith256)
{
    // Setting the path succeeds although nothing is there. The failure shows only when the
    // creation tries to load it.
    ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_ZELK, "/nonexistent/dir/libZELKos.so"));
    EXPECT_EQ(nullptr, CoreBase_CreateZelkTrans());
    EXPECT_EQ(256u, CoreBase_GetLastError());
}

TEST_F(ZelkTrans, StartPassesTheRecordsAndStopEndsTheService)
{
    CZelkTrans* p = Create();
    ASSERT_NE(nullptr, p);
    // The values are not used. The two variables supply distinct addresses to recognise in the
    // records.
    int iUser = 0, iExtra = 0;
    ASSERT_TRUE(p->StartZelkService(9, 77, &DataCb, &iUser, &iExtra));
    EXPECT_EQ(5, p->GetHandle());
    EXPECT_TRUE(p->IsStarted());
    EXPECT_EQ(5u, stub.LastHandle());
    EXPECT_EQ((void*)&DataCb, stub.LastCallBack());
    EXPECT_EQ((void*)&iUser, stub.LastUser());

    // The parameter record: zero but for the named fields.
    std::vector<uint8_t> want(288, 0);
    const uint32_t dwValue = 77, dwOne = 1;
    void* pExtra = &iExtra;
    // The second argument of the start, 77, belongs at offset 4. The extra pointer fills bytes 24
    // to 31, which takes 8-byte pointers for granted.
    std::memcpy(&want[4], &dwValue, 4);
    std::memcpy(&want[8], &dwOne, 4);
    std::memcpy(&want[16], &dwOne, 4);
    std::memcpy(&want[24], &pExtra, 8);
    std::memcpy(&want[172], &dwOne, 4);
    EXPECT_EQ(want, std::vector<uint8_t>(stub.LastParam(), stub.LastParam() + 288));

    // A second start while the handle is held would leak it.
    EXPECT_FALSE(p->StartZelkService(9, 77, &DataCb, &iUser, &iExtra));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    // Still one, so the refusal came before the library was asked for another handle.
    EXPECT_EQ(1, stub.Calls(S_CREATE));

    ASSERT_TRUE(p->StopZelkService());
    EXPECT_EQ(1, stub.Calls(S_STOP));
    EXPECT_EQ(1, stub.Calls(S_DESTROY));
    EXPECT_EQ(-1, p->GetHandle());
    // Nothing held: a stop is out of order.
    CoreBase_SetLastError(0);
    // The last error was cleared just before, so the 12 below can only come from this call and not
    // from the refused start.
    EXPECT_FALSE(p->StopZelkService());
    EXPECT_EQ(12u, CoreBase_GetLastError());
    CoreBase_DestroyZelkTrans(p);
    // The stop has already given the handle back, so destroying the object must not destroy it a
    // second time.
    EXPECT_EQ(1, stub.Calls(S_DESTROY));
}

TEST_F(ZelkTrans, StartFailuresAreMappedAndStopAfterAFailedStartSkipsZelkStop)
{
    // bHandleHeld tells whether the object still has a handle after the failed step. A failed
    // create leaves none, while a failure in a later step keeps it until StopZelkService releases
    // it.
    struct Case {
        int iStep;
        int32_t iRet;
        DWORD dwError;
        bool bHandleHeld;
    } cases[] = {{S_CREATE, -1, 256, false},
                 {S_REGISTER, (int32_t)0x80000002u, 8002, true},
                 {S_START, -1, 256, true},
                 {S_START, 7, 7, true}};
    CZelkTrans* p = Create();
    ASSERT_NE(nullptr, p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iStep);
        // Clears counts and forced results, so each case starts afresh although all share one
        // object.
        stub.Fn<void (*)()>("ZelkStub_Reset")();
        stub.SetResult(c.iStep, c.iRet);
        EXPECT_FALSE(p->StartZelkService(1, 0, &DataCb, nullptr, nullptr));
        EXPECT_EQ(c.dwError, CoreBase_GetLastError());
        EXPECT_FALSE(p->IsStarted());
        EXPECT_EQ(c.bHandleHeld, p->GetHandle() != -1);
        if (c.bHandleHeld) {
            EXPECT_TRUE(p->StopZelkService());
            // The service never ran, so the library's stop is skipped and only the handle is
            // destroyed.
            EXPECT_EQ(0, stub.Calls(S_STOP));
            EXPECT_EQ(1, stub.Calls(S_DESTROY));
        }
    }
    // SetParam's failure is only logged.
    stub.Fn<void (*)()>("ZelkStub_Reset")();
    stub.SetResult(S_SETPARAM, -1);
    EXPECT_TRUE(p->StartZelkService(1, 0, &DataCb, nullptr, nullptr));
    // A failing stop leaves the service started.
    stub.SetResult(S_STOP, (int32_t)0x80000004u);
    EXPECT_FALSE(p->StopZelkService());
    EXPECT_EQ(8004u, CoreBase_GetLastError());
    EXPECT_TRUE(p->IsStarted());
    // Lets the stop made during the destruction succeed.
    stub.SetResult(S_STOP, 0);
    // Destruction stops and destroys what is still held.
    CoreBase_DestroyZelkTrans(p);
    // One is the stop that failed with 0x80000004, the other comes from the destruction. The
    // handle is destroyed just once.
    EXPECT_EQ(2, stub.Calls(S_STOP));
    EXPECT_EQ(1, stub.Calls(S_DESTROY));
}

TEST_F(ZelkTrans, SlotsNeedAHandleAndPassTheirArguments)
{
    CZelkTrans* p = Create();
    ASSERT_NE(nullptr, p);
    BYTE byData[3] = {1, 2, 3};
    ZELK_PACK_PARAM struPack;
    // Gives neighbouring bytes different values, so a shifted or shortened copy would not compare
    // equal.
    for (int i = 0; i < ZELK_PACK_PARAM_LEN; i++) struPack.byData[i] = (BYTE)i;
    uint32_t dwOut = 0;
    // Nothing has been started yet, so all four calls must fail with 12 before their arguments
    // matter. SetNotifyParam, for one, is given null here.
    EXPECT_FALSE(p->InputData(1, byData, 3));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    EXPECT_FALSE(p->InputRawData(&struPack, byData, 3));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    EXPECT_FALSE(p->GetState(1, &dwOut));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    EXPECT_FALSE(p->SetNotifyParam(nullptr));
    EXPECT_EQ(12u, CoreBase_GetLastError());

    ASSERT_TRUE(p->StartZelkService(1, 0, &DataCb, nullptr, nullptr));
    EXPECT_TRUE(p->InputData(1, byData, 3));
    stub.SetResult(S_INPUT, 5);
    EXPECT_FALSE(p->InputData(1, byData, 3));

    // With a handle held the arguments are checked next: a missing pack record or a zero length
    // gives 17 rather than 12.
    EXPECT_FALSE(p->InputRawData(nullptr, byData, 3));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(p->InputRawData(&struPack, byData, 0));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    ASSERT_TRUE(p->InputRawData(&struPack, byData, 3));
    EXPECT_EQ(0, std::memcmp(stub.LastPack(), struPack.byData, ZELK_PACK_PARAM_LEN));
    ZELK_DATA_RECORD struData;
    std::memcpy(&struData, stub.LastData(), sizeof(struData));
    // Compares addresses: the record points at the caller's buffer, not at a copy of it.
    EXPECT_EQ(byData, struData.pData);
    EXPECT_EQ(3u, struData.dwLen);
    // The OR is zero only if all four bytes are.
    EXPECT_EQ(0, struData.byRes[0] | struData.byRes[1] | struData.byRes[2] | struData.byRes[3]);

    ASSERT_TRUE(p->GetState(4, &dwOut));
    EXPECT_EQ(40u, dwOut);
    stub.SetResult(S_GETSTAT, (int32_t)0x80000001u);
    EXPECT_FALSE(p->GetState(4, &dwOut));
    EXPECT_EQ(8001u, CoreBase_GetLastError());
    stub.SetResult(S_NOTIFY, -1);
    EXPECT_FALSE(p->SetNotifyParam(nullptr));
    EXPECT_EQ(256u, CoreBase_GetLastError());
    CoreBase_DestroyZelkTrans(p);
}

TEST_F(ZelkTrans, LibraryWithoutGetStatFailsGetStateWith256)
{
    CZelkTrans* p = Create(kNoStat);
    // The missing entry does not stop the creation or the start. It matters only once GetState
    // needs it.
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(p->StartZelkService(1, 0, &DataCb, nullptr, nullptr));
    uint32_t dwOut = 0;
    EXPECT_FALSE(p->GetState(1, &dwOut));
    EXPECT_EQ(256u, CoreBase_GetLastError());
    CoreBase_DestroyZelkTrans(p);
}

TEST_F(ZelkTrans, EntryPointsAreLookedUpOnce)
{
    CZelkTrans* p = Create(kFull);
    ASSERT_NE(nullptr, p);
    CoreBase_DestroyZelkTrans(p);
    // A second creation binds nothing again: the slot now names the library without
    // ZELK_GetStat, and the table still holds the first library's entry.
    ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_ZELK, kNoStat.c_str()));
    p = CoreBase_CreateZelkTrans();
    ASSERT_NE(nullptr, p);
    // Null means the second library was never loaded, although its path was set before this
    // creation.
    EXPECT_EQ(nullptr, dlopen(kNoStat.c_str(), RTLD_NOW | RTLD_NOLOAD));
    ASSERT_TRUE(p->StartZelkService(1, 0, &DataCb, nullptr, nullptr));
    uint32_t dwOut = 0;
    // This library path has no ZELK_GetStat, so success proves that the entry bound the first time
    // is still in use.
    EXPECT_TRUE(p->GetState(2, &dwOut));
    EXPECT_EQ(20u, dwOut);
    CoreBase_DestroyZelkTrans(p);
}

TEST_F(ZelkTrans, VersionTextBecomesFourBytes)
{
    // Numbers count only after a v or V, which other text may precede, so "1.2.3 build 4" fails.
    // At most three digits are taken: v12345.1 gives 123 and then zeros. With four or more numbers
    // the first four are used. A shorter version ends in 3, except 1.3.0, which ends in 0 for
    // build 7 and build 20 alike.
    struct Case {
        const char* pText;
        bool bOk;
        uint8_t by[4];
    } cases[] = {
        {"V1.3.0 build 7", true, {1, 3, 0, 0}},      {"v2.1.5 build 1", true, {2, 1, 5, 3}},
        {"lib v1.3.0 build 20", true, {1, 3, 0, 0}}, {"ZELK V4.0.2.9 build 1", true, {4, 0, 2, 9}},
        {"v12345.1", true, {123, 0, 0, 3}},          {"v1.2.3.4.5.6.7", true, {1, 2, 3, 4}},
        {"1.2.3 build 4", false, {0, 0, 0, 0}},
    };
    CZelkTrans* p = Create();
    ASSERT_NE(nullptr, p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pText);
        stub.SetVersion(c.pText);
        uint8_t out[8];
        // A marker value that no expected result contains, so bytes the call did not write can be
        // recognised.
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(c.bOk, p->GetVersion(out) != FALSE);
        if (c.bOk) {
            EXPECT_EQ(0, std::memcmp(out, c.by, 4));
        }
        // After a success bytes 4 to 7 must be untouched, after a failure all eight.
        for (int i = c.bOk ? 4 : 0; i < 8; i++) EXPECT_EQ(0xEE, out[i]) << i;
    }
    EXPECT_FALSE(p->GetVersion(nullptr));
    EXPECT_EQ(12u, CoreBase_GetLastError());
    stub.SetResult(S_VERSION, (int32_t)0x80000005u);
    uint8_t out[4];
    EXPECT_FALSE(p->GetVersion(out));
    EXPECT_EQ(8005u, CoreBase_GetLastError());
    CoreBase_DestroyZelkTrans(p);
}

TEST_F(ZelkTrans, TheControlKeepsOneSharedObject)
{
    CZelkTrans* p = Ctrl()->GetZelkTrans();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, Ctrl()->GetZelkTrans());
    // The shared object exists but has not been started, so it holds no handle.
    EXPECT_EQ(-1, p->GetHandle());
    CoreBase_Fini();
    // After finalisation the getter returns null and does not make a new object.
    EXPECT_EQ(nullptr, Ctrl()->GetZelkTrans());
}

}  // namespace

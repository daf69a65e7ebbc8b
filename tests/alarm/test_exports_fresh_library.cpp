// The built library loaded into this process for the first time: what a host reads
// before it initialised anything.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "MIRP_AMS_API.h"
#include "dered_test_support.h"

namespace {

TEST(ExportsFreshLibrary, LastErrorBeforeAnyInitialisationIs3)
{
    void* h = dlopen(DERED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto fnGetLastError = reinterpret_cast<DWORD (*)()>(dlsym(h, "MIRP_AMS_GetLastError"));
    auto fnNetGetLastError = reinterpret_cast<DWORD (*)()>(dlsym(h, "NET_DALARM_GetLastError"));
    auto fnSetInitCfg = reinterpret_cast<BOOL (*)(DWORD, const void*)>(dlsym(h, "MIRP_AMS_SetSDKInitCfg"));
    ASSERT_NE(nullptr, fnGetLastError);
    ASSERT_NE(nullptr, fnNetGetLastError);
    ASSERT_NE(nullptr, fnSetInitCfg);

    EXPECT_EQ(3u, fnGetLastError());
    EXPECT_EQ(3u, fnNetGetLastError());
    // A code set before Init replaces it and stays readable.
    EXPECT_FALSE(fnSetInitCfg(CORE_AMS_INIT_CFG_ZLIB_PATH, nullptr));
    EXPECT_EQ(17u, fnGetLastError());
    dlclose(h);
}

}  // namespace

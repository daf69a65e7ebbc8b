// The dependent-library loader: slot paths, the load search and its fall-back.
// The fall-back names are bare sonames: this program's run path holds a pair of
// stand-ins for them, and a second pair lies beside the program, which must never
// be loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "QMT.h"
#include "kavrin/DependLibLoader.h"

using Kavrin::CDependLibLoader;

namespace {

// The slash is part of the constant, so a case appends a bare file name straight to it.
const std::string kDir = DERED_LOADER_DIR "/";

// The buffer has one byte more than DEPEND_LIB_PATH_LEN for the terminator and starts zeroed, so a
// refused read yields an empty string beside the failed expectation. It is EXPECT_TRUE because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::string LoadPath(CDependLibLoader& l, int slot)
{
    char buf[DEPEND_LIB_PATH_LEN + 1] = {0};
    EXPECT_TRUE(l.GetDllLoadPath(slot, buf));
    return buf;
}

// Reads the second table: the name under which the search succeeded, which can differ from the
// configured path and stays empty when nothing was loaded.
std::string RealPath(CDependLibLoader& l, int slot)
{
    char buf[DEPEND_LIB_PATH_LEN + 1] = {0};
    EXPECT_TRUE(l.GetDllRealPath(slot, buf));
    return buf;
}

// The fixture names itself, so a test can tell which file was mapped.
std::string FixtureName(void* hLib)
{
    typedef const char* (*Fn)();
    // A library without this symbol gives a null pointer here and an empty name below, so a wrong
    // library shows up as a mismatch and not as a crash.
    Fn fn = reinterpret_cast<Fn>(QMT_GetDsoSym(hLib, "fixture_name"));
    return fn ? fn() : std::string();
}

// One row of the search table: what is configured in a slot and what the search must make of it.
struct LoadCase {
    const char* name;
    int slot;
    std::string path;
    bool loads;
    std::string real;     // expected real path ("" = unchanged empty)
    std::string fixture;  // expected fixture_name(), "" for system libraries
};

class LoaderLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoaderLoad, SearchesTheConfiguredPathThenTheBareName)
{
    const LoadCase& c = GetParam();
    CDependLibLoader loader;
    ASSERT_TRUE(loader.SetDllLoadPath(c.slot, c.path.c_str()));
    void* h = loader.LoadLib(c.slot);
    EXPECT_EQ(h != nullptr, c.loads);
    // The configured path is never changed by the search.
    EXPECT_EQ(LoadPath(loader, c.slot), c.path);
    EXPECT_EQ(RealPath(loader, c.slot), c.real);
    // System libraries export no fixture_name, so their rows leave the field empty and are judged
    // by the real path alone.
    if (h != nullptr && !c.fixture.empty()) {
        EXPECT_EQ(FixtureName(h), c.fixture);
    }
    // The quiet search finds the same.
    CDependLibLoader quiet;
    // A fresh loader, so no handle or real path held by the first one can answer for the quiet
    // search.
    quiet.SetDllLoadPath(c.slot, c.path.c_str());
    EXPECT_EQ(quiet.LoadLibQuiet(c.slot) != nullptr, c.loads);
}

// SslFallsBack takes all three steps: the full path fails, its bare name libssl-missing.so fails,
// then libssl.so.1.1 loads and becomes the real path. OtherSlotNoFallBack gives the same path to
// slot 2, so the slot number alone decides whether the third step happens.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderLoad,
    ::testing::Values(LoadCase{"FullPath", 14, kDir + "libloaderfixture.so", true, kDir + "libloaderfixture.so",
                               "libloaderfixture.so"},
                      LoadCase{"BareSoname", 3, "libz.so.1", true, "libz.so.1", ""},
                      // A full path that is missing falls back to its bare name.
                      LoadCase{"MissingDirBareName", 3, "/nonexistent/dir/libz.so.1", true, "libz.so.1", ""},
                      // zlib has no second chance.
                      LoadCase{"MissingZlib", 3, "/nonexistent/dir/libz-missing.so.7", false, "", ""},
                      // OpenSSL slots fall back once to the bare 1.1 sonames, which the system
                      // loader resolves from its search path, not from beside the program.
                      LoadCase{"SslFallsBack", 0, "/nonexistent/libssl-missing.so", true, "libssl.so.1.1",
                               "libssl.so.1.1"},
                      LoadCase{"CryptoFallsBack", 1, "/nonexistent/libcrypto-missing.so", true, "libcrypto.so.1.1",
                               "libcrypto.so.1.1"},
                      // Other slots have none.
                      LoadCase{"OtherSlotNoFallBack", 2, "/nonexistent/libssl-missing.so", false, "", ""}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

TEST(Loader, EmptySlotLoadsNothing)
{
    CDependLibLoader loader;
    EXPECT_EQ(loader.LoadLib(5), nullptr);
    EXPECT_EQ(loader.LoadLibQuiet(5), nullptr);
    char name[DEPEND_LIB_PATH_LEN + 1];
    // Only the return value counts here; the buffer is uninitialised and must not be read after a
    // refusal.
    EXPECT_FALSE(loader.GetDllFileName(5, name));
}

TEST(Loader, BadIndexIsRefusedByEveryOperation)
{
    CDependLibLoader loader;
    char buf[DEPEND_LIB_PATH_LEN + 1];
    // The nearest values on either side of the valid slots 0 to 15.
    for (int idx : {-1, 16}) {
        // Cleared before each call, so a 17 left by the previous refusal cannot satisfy the next
        // check.
        CoreBase_SetLastError(0);
        EXPECT_FALSE(loader.SetDllLoadPath(idx, "libz.so.1"));
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        CoreBase_SetLastError(0);
        EXPECT_FALSE(loader.SetDllLoadDir(idx, "/usr/lib"));
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        CoreBase_SetLastError(0);
        EXPECT_FALSE(loader.GetDllLoadPath(idx, buf));
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        CoreBase_SetLastError(0);
        EXPECT_FALSE(loader.GetDllFileName(idx, buf));
        EXPECT_EQ(CoreBase_GetLastError(), 17u);
        // Loads set no code.
        CoreBase_SetLastError(0);
        EXPECT_EQ(loader.LoadLib(idx), nullptr);
        EXPECT_EQ(loader.LoadLibQuiet(idx), nullptr);
        EXPECT_EQ(CoreBase_GetLastError(), 0u);
    }
    // The slot is valid here, so the null path alone causes the refusal.
    EXPECT_FALSE(loader.SetDllLoadPath(0, nullptr));
    // Every setter above was refused, so the slots are still empty: the result counts slots, not
    // configured paths.
    EXPECT_EQ(loader.PrintAllDllLoadPath(), 16);
}

struct DirCase {
    const char* name;
    const char* path;
    const char* dir;
    const char* expect;
};

class LoaderDir : public ::testing::TestWithParam<DirCase> {};

// The order of the two setters matters: the directory is joined to the file name already in the
// slot, so the path must be set first.
TEST_P(LoaderDir, PutsTheDirectoryBeforeTheFileName)
{
    const DirCase& c = GetParam();
    CDependLibLoader loader;
    ASSERT_TRUE(loader.SetDllLoadPath(0, c.path));
    ASSERT_TRUE(loader.SetDllLoadDir(0, c.dir));
    EXPECT_EQ(LoadPath(loader, 0), c.expect);
}

// In the first row D:/app/ is dropped, the backslash in E:\ssl becomes a slash, and one slash is
// put before the name. A directory that already ends in a slash gets no second one, and an empty
// directory gets none at all, which keeps the result relative.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderDir,
    ::testing::Values(DirCase{"Backslashes", "D:/app/libssl-3-x64.dll", "E:\\ssl", "E:/ssl/libssl-3-x64.dll"},
                      DirCase{"FinalSlashKept", "/opt/a/libssl.so.3", "/usr/lib/", "/usr/lib/libssl.so.3"},
                      DirCase{"BareName", "libssl.so.3", "/usr/lib", "/usr/lib/libssl.so.3"},
                      DirCase{"EmptyDirLeavesName", "/opt/a/libssl.so.3", "", "libssl.so.3"},
                      DirCase{"WindowsName", "C:\\x\\libssl.dll", "/lib", "/lib/libssl.dll"}),
    [](const ::testing::TestParamInfo<DirCase>& i) { return std::string(i.param.name); });

TEST(Loader, LongPathsAreCutAt260)
{
    CDependLibLoader loader;
    // 1 + 400 + 10 = 411 characters, so the cut at 260 keeps the slash and 259 letters and loses
    // the library name. The setter still reports success.
    std::string longPath = "/" + std::string(400, 'a') + "/libz.so.1";
    ASSERT_TRUE(loader.SetDllLoadPath(3, longPath.c_str()));
    EXPECT_EQ(LoadPath(loader, 3), longPath.substr(0, 260));
    // The directory alone has 301 characters, so the joined path is over the limit whatever name
    // the slot holds.
    ASSERT_TRUE(loader.SetDllLoadDir(3, ("/" + std::string(300, 'b')).c_str()));
    EXPECT_EQ(LoadPath(loader, 3).size(), 260u);
}

TEST(Loader, FileNameIsThePartBehindTheLastSeparator)
{
    CDependLibLoader loader;
    char buf[DEPEND_LIB_PATH_LEN + 1];
    // Both kinds of separator are mixed and the last is a backslash, so a search for slashes alone
    // would return sub\libiconv2.dll.
    loader.SetDllLoadPath(2, "C:\\dir/sub\\libiconv2.dll");
    ASSERT_TRUE(loader.GetDllFileName(2, buf));
    EXPECT_STREQ(buf, "libiconv2.dll");
    loader.SetDllLoadPath(2, "libc.so.6");
    ASSERT_TRUE(loader.GetDllFileName(2, buf));
    EXPECT_STREQ(buf, "libc.so.6");
}

TEST(Loader, DefaultsAreSystemSonames)
{
    CDependLibLoader loader;
    for (int i = 0; i < 16; ++i) {
        const char* name = CDependLibLoader::GetDefaultFileName(i);
        // A slot without a default name must report FALSE, and slot 5 below shows that its path
        // then stays empty.
        EXPECT_EQ(loader.SetDefaultDllLoadPath(i), name != nullptr ? TRUE : FALSE);
    }
    EXPECT_EQ(LoadPath(loader, 0), "libssl.so.3");
    EXPECT_EQ(LoadPath(loader, 1), "libcrypto.so.3");
    EXPECT_EQ(LoadPath(loader, 2), "libc.so.6");
    EXPECT_EQ(LoadPath(loader, 3), "libz.so.1");
    EXPECT_EQ(LoadPath(loader, 4), "libZELKos.so");
    EXPECT_EQ(LoadPath(loader, 14), "libMIRPBUF.so");
    EXPECT_EQ(LoadPath(loader, 5), "");
    // The iconv slot binds glibc's own converter.
    void* h = loader.LoadLib(2);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(QMT_GetDsoSym(h, "iconv_open"), nullptr);
    EXPECT_NE(QMT_GetDsoSym(h, "iconv"), nullptr);
    EXPECT_NE(QMT_GetDsoSym(h, "iconv_close"), nullptr);
    EXPECT_NE(loader.LoadLib(3), nullptr);
}

TEST(Loader, CopiesCarryBothTables)
{
    CDependLibLoader a;
    a.SetDllLoadPath(14, (kDir + "libloaderfixture.so").c_str());
    // The load must come before the copies, because it fills the real path that they are checked
    // for.
    ASSERT_NE(a.LoadLib(14), nullptr);
    CDependLibLoader b(a);
    CDependLibLoader c;
    // c already exists, so this runs the assignment operator, while b above runs the copy
    // constructor.
    c = a;
    EXPECT_EQ(LoadPath(b, 14), LoadPath(a, 14));
    EXPECT_EQ(RealPath(b, 14), kDir + "libloaderfixture.so");
    EXPECT_EQ(RealPath(c, 14), kDir + "libloaderfixture.so");
}

}  // namespace

// Dynamic libraries: loading, symbols, refused paths and the owning class.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <string>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Fixed location in the multiarch layout of x86-64 Linux; the tests that use it need the library
// to exist exactly there.
const char* kZlibPath = "/usr/lib/x86_64-linux-gnu/libz.so.1";

// Probe for whether a library is resident: with RTLD_NOLOAD, dlopen hands back a handle only for
// something already loaded, so asking never brings it in.
bool Loaded(const char* path)
{
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    // Even a NOLOAD hit raises the reference count. Without this dlclose the probe itself would
    // pin the library and the later "no longer loaded" checks could not hold.
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

}  // namespace

TEST(Dso, LoadsBySonameAndFindsSymbols)
{
    QMT_HANDLE z = QMT_LoadDSo("libz.so.1");
    ASSERT_NE(z, nullptr) << QMT_GetDsoError();
    using VersionFn = const char* (*)();
    auto version = reinterpret_cast<VersionFn>(QMT_GetDsoSym(z, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    std::string out;
    // The expected version comes from a separate Python process, so calling through the looked-up
    // pointer is checked against an independent source. Python's print ends with a newline, hence
    // the one added in the comparison.
    ASSERT_EQ(0, dtest::RunCommand(dtest::Python3() + " -c 'import zlib; print(zlib.ZLIB_RUNTIME_VERSION)'", &out));
    EXPECT_EQ(std::string(version()) + "\n", out);

    EXPECT_EQ(QMT_GetDsoSym(z, "no_such_symbol_here"), nullptr);
    EXPECT_NE(std::string(QMT_GetDsoError()).find("no_such_symbol_here"), std::string::npos);
    EXPECT_EQ(QMT_GetDsoSym(z, nullptr), nullptr);
    EXPECT_EQ(QMT_GetDsoSym(nullptr, "zlibVersion"), nullptr);
    EXPECT_EQ(QMT_OK, QMT_UnloadDSo(z));
    EXPECT_EQ(QMT_ERROR, QMT_UnloadDSo(nullptr));
}

TEST(Dso, AbsolutePathLoads)
{
    QMT_HANDLE z = QMT_LoadDSo(kZlibPath);
    ASSERT_NE(z, nullptr) << QMT_GetDsoError();
    EXPECT_NE(QMT_GetDsoSym(z, "crc32"), nullptr);
    QMT_UnloadDSo(z);
}

TEST(Dso, RelativePathWithSlashIsRefused)
{
    // Even with the library right there in the current directory.
    const std::string dir = dtest::TempDir("dso_relative");
    std::filesystem::create_directories(dir + "/lib");
    std::filesystem::copy_file(kZlibPath, dir + "/lib/libz.so.1");
    std::filesystem::copy_file(kZlibPath, dir + "/libz.so.1");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // Three of these resolve to a real file from the current directory, so a missing file cannot
    // explain the refusal; EINVAL marks it as a rule about the path's form.
    for (const char* path : {"./libz.so.1", "lib/libz.so.1", "../", "lib/../libz.so.1"}) {
        errno = 0;
        EXPECT_EQ(QMT_LoadDSo(path), nullptr) << path;
        EXPECT_EQ(errno, EINVAL) << path;
        EXPECT_STRNE(QMT_GetDsoError(), "") << path;
    }
    // The current directory belongs to the whole process. The loop uses EXPECT, not ASSERT, so a
    // failed check still gets here and later tests keep their directory.
    std::filesystem::current_path(previous);
    // The same file by its absolute path is fine.
    QMT_HANDLE h = QMT_LoadDSo((dir + "/lib/libz.so.1").c_str());
    EXPECT_NE(h, nullptr) << QMT_GetDsoError();
    if (h != nullptr) QMT_UnloadDSo(h);
}

TEST(Dso, MissingAndTooLongAndNull)
{
    EXPECT_EQ(QMT_LoadDSo("libdoes-not-exist-here.so.7"), nullptr);
    EXPECT_NE(std::string(QMT_GetDsoError()).find("libdoes-not-exist-here.so.7"), std::string::npos);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(QMT_LoadDSo("/nonexistent/dir/libz.so.1"), nullptr);
    // One slash plus 259 letters gives 260 characters. errno is cleared next because the failures
    // above left it set.
    const std::string longPath = "/" + std::string(259, 'a');
    errno = 0;
    EXPECT_EQ(QMT_LoadDSo(longPath.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(QMT_LoadDSo(nullptr), nullptr);
}

TEST(Dso, ErrorTextIsPerThread)
{
    EXPECT_EQ(QMT_LoadDSo("libmissing-one.so"), nullptr);
    std::string other;
    // The second thread fails after the first. With one shared buffer the main thread would then
    // read "libmissing-two.so"; the join also orders the write to other before it is read.
    std::thread t([&] {
        EXPECT_EQ(QMT_LoadDSo("libmissing-two.so"), nullptr);
        other = QMT_GetDsoError();
    });
    t.join();
    EXPECT_NE(std::string(QMT_GetDsoError()).find("libmissing-one.so"), std::string::npos);
    EXPECT_NE(other.find("libmissing-two.so"), std::string::npos);
}

TEST(DsoClass, PathReadingAndNormalize)
{
    qmt::qmt_dso empty;
    EXPECT_EQ(empty.handle(), nullptr);
    EXPECT_STREQ(empty.path(), "");

    qmt::qmt_dso d("  /opt/lib/libx.so tail words");
    EXPECT_STREQ(d.path(), "/opt/lib/libx.so") << "read up to the first white space";
    EXPECT_EQ(d.handle(), nullptr) << "the class loads nothing";
    EXPECT_EQ(QMT_OK, d.normalize());
    EXPECT_STREQ(d.path(), "/opt/lib/libx.so") << "separators stay as they are";

    // QMT_MAX_PATH characters leave no room for the terminator, and the path must come out empty
    // rather than cut short. One character fewer is kept whole.
    const std::string longPath(QMT_MAX_PATH, 'p');
    qmt::qmt_dso tooLong(longPath.c_str());
    EXPECT_STREQ(tooLong.path(), "");
    const std::string fits(QMT_MAX_PATH - 1, 'p');
    qmt::qmt_dso ok(fits.c_str());
    EXPECT_EQ(std::string(ok.path()), fits);
    // The cast selects the constructor that takes text, as the class can also be built from a
    // handle.
    qmt::qmt_dso none(static_cast<const char*>(nullptr));
    EXPECT_STREQ(none.path(), "");
}

TEST(DsoClass, OwnsAndReleasesItsHandle)
{
    // If something else already holds zlib, releasing our handle cannot unload it, and the checks
    // for its absence would fail for no fault of the class.
    if (Loaded(kZlibPath)) GTEST_SKIP() << "zlib is already part of this process";
    {
        qmt::qmt_dso owner(QMT_LoadDSo(kZlibPath));
        ASSERT_NE(owner.handle(), nullptr);
        EXPECT_TRUE(Loaded(kZlibPath));
        // Both the move constructor and the move assignment must empty their source. Otherwise
        // several destructors at the end of this scope would release the same handle; only target
        // may own it by then.
        qmt::qmt_dso moved(std::move(owner));
        EXPECT_EQ(owner.handle(), nullptr);
        EXPECT_NE(moved.handle(), nullptr);
        qmt::qmt_dso target;
        target = std::move(moved);
        EXPECT_EQ(moved.handle(), nullptr);
        EXPECT_TRUE(Loaded(kZlibPath));
    }
    EXPECT_FALSE(Loaded(kZlibPath)) << "the destructor frees the library";

    qmt::qmt_dso again(QMT_LoadDSo(kZlibPath));
    EXPECT_EQ(QMT_OK, again.unload());
    EXPECT_EQ(again.handle(), nullptr);
    EXPECT_FALSE(Loaded(kZlibPath));
    // Unloading an already empty object succeeds, unlike QMT_UnloadDSo(nullptr), which reports
    // QMT_ERROR.
    EXPECT_EQ(QMT_OK, again.unload());
}

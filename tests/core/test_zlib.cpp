// The run-time zlib binding and in-memory gzip, checked against gzip(1) and python's gzip.
#include <gtest/gtest.h>

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogService.h"
#include "ZlibAPI.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CZlibAPI;

namespace {

// Checks the zlib table the core binds at run time and the gzip calls built on it, using outside
// tools and the linked zlib as references. Each fixture test starts the core through the shared
// controller, and most then take the core's one table from GetZlibAPI; the unbound and version
// tests build a table of their own. Load path slot 3 names the library to bind, so it is set
// before the load it is meant to affect. The last test also follows error lines through a log
// callback, where Drain has to run before lines are counted.
const std::string kDir = DERED_LOADER_DIR "/";

CCoreGlobalCtrlBase* Ctrl() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

// Error lines the core logs, collected through the host log callback.
using LogSink = dtest::LogSink;

class Zlib : public ::testing::Test {
protected:
    void SetUp() override
    {
        Ctrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
    }
    void TearDown() override
    {
        // The callback may hold a pointer to sink, a member of this fixture, so it is withdrawn
        // before the core stops and the fixture is destroyed.
        CoreBase_SetLogCallBack(0, nullptr, nullptr);
        CoreBase_Fini();
    }
    LogSink sink;

    // Writes a marker at level 1 and waits until the writer has delivered it, so
    // every line logged before it has reached the callback.
    void Drain()
    {
        // The counter is static so that a second Drain waits for a new marker; with a fixed text
        // it would find the first marker and return too early.
        static int n = 0;
        std::string marker = "drain-marker-" + std::to_string(++n);
        CoreBase_WriteLog(1, "%s", marker.c_str());
        sink.Wait(marker);
        ASSERT_EQ(sink.Count(marker), 1u);
    }

    // Gives the same text for the same seed, so a failure can be repeated.
    static std::vector<uint8_t> Random(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) {
            // Unsigned arithmetic wraps modulo 2^32. The index below uses the bits from 16 up,
            // since the low bits of such a generator repeat quickly. Seed 7 becomes 3429651764,
            // shifted 52332, modulo 13 it is 7, so the first byte is 'h'.
            seed = seed * 1103515245u + 12345u;
            // Compressible but not trivial.
            v[i] = (uint8_t)("abcdefgh0123\n"[(seed >> 16) % 13]);
        }
        return v;
    }
};

TEST_F(Zlib, TableBindsTheSystemLibrary)
{
    CZlibAPI* api = Ctrl()->GetZlibAPI();
    ASSERT_NE(api, nullptr);
    EXPECT_TRUE(api->IsLoaded());
    EXPECT_TRUE(api->IsAllFunctionExist());
    EXPECT_TRUE(api->CompareVersion());
    // The argument is what an unbound entry would return, so a match with the linked zlib shows
    // that the call reached a real library.
    EXPECT_STREQ(api->zlibVersion(""), zlibVersion());
    const Bytef data[] = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value of the nine digits; length 9 leaves out the
    // terminating zero.
    EXPECT_EQ(api->crc32(0, data, 9, 0), 0xCBF43926u);
}

TEST_F(Zlib, GzipCompressIsReadByPython)
{
    CZlibAPI* api = Ctrl()->GetZlibAPI();
    ASSERT_NE(api, nullptr);
    std::vector<uint8_t> src = Random(300000, 7);
    std::vector<uint8_t> dst(src.size() + 1024);
    int32_t n = api->GzipCompress(src.data(), (uint32_t)src.size(), dst.data(), (uint32_t)dst.size());
    ASSERT_GT(n, 0);
    std::string dir = dtest::TempDir("zlib_py");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // python opens it. Only the n bytes returned by GzipCompress are written, not the whole
    // buffer.
    std::ofstream(dir + "/a.gz", std::ios::binary).write((const char*)dst.data(), n);
    std::ofstream(dir + "/a.raw", std::ios::binary).write((const char*)src.data(), (std::streamsize)src.size());
    std::string out;
    int rc = dtest::RunCommand(dtest::Python3() +
                                   " -c \"import gzip,sys; d=gzip.decompress(open(sys.argv[1],'rb').read());"
                                   " r=open(sys.argv[2],'rb').read(); print('same' if d==r else 'differ')\" " +
                                   dir + "/a.gz " + dir + "/a.raw",
                               &out);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out.substr(0, 4), "same");
}

TEST_F(Zlib, GzipUnCompressReadsGzipOutput)
{
    CZlibAPI* api = Ctrl()->GetZlibAPI();
    ASSERT_NE(api, nullptr);
    std::vector<uint8_t> src = Random(100000, 11);
    std::string dir = dtest::TempDir("zlib_gz");
    std::ofstream(dir + "/b", std::ios::binary).write((const char*)src.data(), (std::streamsize)src.size());
    // gzip replaces b by b.gz, so src stays the only copy of the plain bytes.
    ASSERT_EQ(dtest::RunCommand("gzip -9 -f " + dir + "/b"), 0);
    std::ifstream in(dir + "/b.gz", std::ios::binary);
    std::vector<uint8_t> gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(gz.empty());

    std::vector<uint8_t> out(src.size());
    // A buffer of exactly the plain size is enough; no spare byte is needed.
    EXPECT_EQ(api->GzipUnCompress(gz.data(), (uint32_t)gz.size(), out.data(), (uint32_t)out.size()),
              (int32_t)src.size());
    EXPECT_EQ(out, src);
    // One byte short of the whole output fails.
    std::vector<uint8_t> small(src.size() - 1);
    EXPECT_EQ(api->GzipUnCompress(gz.data(), (uint32_t)gz.size(), small.data(), (uint32_t)small.size()), -1);
}

TEST_F(Zlib, GzipFailuresAreReported)
{
    CZlibAPI* api = Ctrl()->GetZlibAPI();
    ASSERT_NE(api, nullptr);
    std::vector<uint8_t> src = Random(20000, 3);
    std::vector<uint8_t> dst(src.size() + 100);
    // Nothing to compress.
    EXPECT_EQ(api->GzipCompress(src.data(), 0, dst.data(), (uint32_t)dst.size()), -1);
    EXPECT_EQ(api->GzipCompress(nullptr, 10, dst.data(), (uint32_t)dst.size()), -1);
    // A destination far too small is a failure, not a count of bytes left over.
    EXPECT_EQ(api->GzipCompress(src.data(), (uint32_t)src.size(), dst.data(), 16), -1);
    // So is one that holds everything but the trailer.
    int32_t full = api->GzipCompress(src.data(), (uint32_t)src.size(), dst.data(), (uint32_t)dst.size());
    // A gzip trailer is 8 bytes, CRC-32 and length. With full above 8, full - 4 leaves room for
    // all the compressed data but only half the trailer.
    ASSERT_GT(full, 8);
    EXPECT_EQ(api->GzipCompress(src.data(), (uint32_t)src.size(), dst.data(), (uint32_t)full - 4), -1);
    EXPECT_EQ(api->GzipCompress(src.data(), (uint32_t)src.size(), dst.data(), (uint32_t)full), full);
    // zlib-wrapped data are not gzip.
    uLongf zlen = (uLongf)dst.size();
    // zlen goes in as the capacity of dst and comes back as the length written. The gzip bytes in
    // dst are overwritten here.
    ASSERT_EQ(compress(dst.data(), &zlen, src.data(), (uLong)src.size()), Z_OK);
    std::vector<uint8_t> back(src.size());
    EXPECT_EQ(api->GzipUnCompress(dst.data(), (uint32_t)zlen, back.data(), (uint32_t)back.size()), -1);
    // Without a table.
    EXPECT_EQ(CZlibAPI::GzipCompress(nullptr, src.data(), 10, dst.data(), 100), -102);
    // A null table has its own code, -102, apart from the -1 of a failed conversion.
    EXPECT_EQ(CZlibAPI::GzipUnCompress(nullptr, src.data(), 10, dst.data(), 100), -102);
}

TEST_F(Zlib, UnboundEntriesReturnTheDefault)
{
    CZlibAPI api;  // never loaded
    EXPECT_FALSE(api.IsLoaded());
    // The last argument of each wrapper comes back when its entry is unbound. Unusual values such
    // as 77 and -5 show that the result is the caller's default and not a zero.
    EXPECT_EQ(api.crc32(0, nullptr, 0, 77), 77u);
    EXPECT_STREQ(api.zlibVersion("none"), "none");
    EXPECT_EQ(api.compress(nullptr, nullptr, nullptr, 0, -5), -5);
    EXPECT_FALSE(api.CompareVersion());
    EXPECT_FALSE(api.IsAllFunctionExist());
    EXPECT_FALSE(api.LoadAPI());
    uint8_t src[10] = {1}, dst[100];
    // The table object exists here, only its entries are unbound, so the result is -1 and not
    // -102.
    EXPECT_EQ(api.GzipCompress(src, 10, dst, 100), -1);
    EXPECT_EQ(api.GzipUnCompress(src, 10, dst, 100), -1);
}

// name becomes the end of the test's name, file is looked up under kDir, and accepted is the
// expected answer of CompareVersion.
struct VersionCase {
    const char* name;
    const char* file;
    bool accepted;
};

class ZlibVersion : public Zlib, public ::testing::WithParamInterface<VersionCase> {};

// Version texts are compared as byte strings, as they always were.
TEST_P(ZlibVersion, ComparesAsByteStrings)
{
    ASSERT_TRUE(Ctrl()->SetDllLoadPath(3, (kDir + GetParam().file).c_str()));
    CZlibAPI api;
    ASSERT_TRUE(api.LoadZlib());
    // "1.10.0" sorts before "1.2.9" because the third characters are '1' and '2', so the
    // numerically newer library is the one refused.
    EXPECT_EQ(api.CompareVersion() != 0, GetParam().accepted);
    // The fixture has no deflate: the table is usable but not complete.
    EXPECT_FALSE(api.IsAllFunctionExist());
}

INSTANTIATE_TEST_SUITE_P(Table, ZlibVersion,
                         ::testing::Values(VersionCase{"V1_2_9", "libzfixture-1.2.9.so", true},
                                           VersionCase{"V1_10_0", "libzfixture-1.10.0.so", false}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) { return std::string(i.param.name); });

TEST_F(Zlib, MissingLibraryReportsOnceAndRetriesQuietly)
{
    ASSERT_TRUE(CoreBase_SetLogCallBack(1, &LogSink::Cb, &sink));
    ASSERT_TRUE(Ctrl()->SetDllLoadPath(3, "/nonexistent/dir/libz-missing.so.9"));

    // Cleared first, so that the 161 below can only come from this load.
    CoreBase_SetLastError(0);
    CZlibAPI* api = Ctrl()->GetZlibAPI();
    ASSERT_NE(api, nullptr);  // a failed load keeps the table
    EXPECT_EQ(CoreBase_GetLastError(), 161u);
    EXPECT_FALSE(api->IsLoaded());
    // The writer delivers lines on its own time; counting without this wait could miss some.
    Drain();
    EXPECT_EQ(sink.Count("CZlibAPI::LoadZlib, LoadDSo BASE_DLL_ZLIB Failed"), 1u);
    // The number of loader lines per attempt is not fixed here, only remembered. It must be above
    // zero, or the later comparison would hold even if the searched text never appeared.
    size_t loaderLines = sink.Count("CDependLibLoader::LoadLib");
    EXPECT_GT(loaderLines, 0u);

    // Later requests retry without a word.
    EXPECT_EQ(Ctrl()->GetZlibAPI(), api);
    EXPECT_EQ(Ctrl()->GetZlibAPI(), api);
    Drain();
    // The shorter text matches any line naming LoadZlib, so a differently worded message from a
    // retry would be noticed too.
    EXPECT_EQ(sink.Count("CZlibAPI::LoadZlib"), 1u);
    EXPECT_EQ(sink.Count("CDependLibLoader::LoadLib"), loaderLines);

    // Once the library is there, the next request picks it up.
    ASSERT_TRUE(Ctrl()->SetDllLoadPath(3, "libz.so.1"));
    // The same table is bound in place, so a pointer taken while the library was missing becomes
    // usable.
    EXPECT_EQ(Ctrl()->GetZlibAPI(), api);
    EXPECT_TRUE(api->IsLoaded());
    EXPECT_TRUE(api->CompareVersion());
}

}  // namespace

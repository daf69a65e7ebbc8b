// Character-set conversion: every named set against python3's codecs, the refusals,
// the host's function, an incomplete library, first use from many threads, and the
// A2UTF8 / UTF82A / CompareWithUTF8 rows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CharIConv.h"
#include "ComInterfaceCoreBase.h"
#include "corec_test_util.h"
#include "dered_test_support.h"

namespace {

// Turns two digits at a time into a byte, so "62a5" becomes 0x62 0xa5. A single digit left at the
// end is dropped, and std::stoi throws when a pair does not start with a hex digit.
std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The bytes of a text (given as python escapes) in one of python's codecs.
std::string PyEncode(const std::string& pyText, const std::string& codec)
{
    std::string out;
    const std::string cmd =
        dtest::Python3() + " -c \"import sys; sys.stdout.write(('" + pyText + "').encode('" + codec + "').hex())\"";
    EXPECT_EQ(dtest::RunCommand(cmd, &out), 0) << cmd;
    return FromHex(out);
}

// Looks through the files mapped into this process, so it tells whether a library is loaded at
// this moment. The match is on part of a line, which lets a bare file name do.
bool InMaps(const std::string& needle)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// Gives the suite its name; each test gets a core of its own from the base class.
class CharIConvTest : public corec::CoreTest {};

TEST_F(CharIConvTest, EveryNamedSetAgreesWithPython)
{
    // The number is the one the convert function takes for the set, with codec as python's name
    // for it. UTF-8 itself is number 6 and stands on the other side of each conversion.
    struct Case {
        DWORD number;
        const char* codec;
        const char* text;  // python escapes
    } cases[] = {
        {1, "gb18030", "\\u62a5\\u8b66 alarm \\u20ac"},
        {2, "gbk", "\\u62a5\\u8b66 alarm"},
        {3, "big5", "\\u5831\\u8b66 alarm"},
        {4, "shift_jis", "\\u8b66\\u5831 \\u30a2\\u30e9\\u30fc\\u30e0"},
        {5, "euc_kr", "\\uacbd\\ubcf4 alarm"},
        {7, "iso8859_1", "caf\\u00e9 \\u00c5"},
        {13, "iso8859_7", "\\u03b1\\u03bb\\u03b1\\u03c1\\u03bc"},
        {21, "iso8859_15", "\\u20ac \\u0153"},
    };
    for (const Case& c : cases) {
        const std::string utf8 = PyEncode(c.text, "utf-8");
        const std::string native = PyEncode(c.text, c.codec);
        // An empty text would convert successfully without testing anything.
        ASSERT_FALSE(native.empty());
        // Generous room filled with zeros. The convert function returns no length, so the result
        // is read up to its first zero byte; these texts have none inside them in any of the sets
        // used.
        std::string out(native.size() * 4 + 4, '\0');
        ASSERT_TRUE(
            CoreBase_CharEncodeConvert(utf8.data(), (DWORD)utf8.size(), 6, out.data(), (DWORD)out.size(), c.number))
            << c.codec << " error " << CoreBase_GetLastError();
        EXPECT_EQ(std::string(out.c_str()), native) << c.codec;
        std::string back(utf8.size() * 2 + 4, '\0');
        ASSERT_TRUE(CoreBase_CharEncodeConvert(native.data(), (DWORD)native.size(), c.number, back.data(),
                                               (DWORD)back.size(), 6))
            << c.codec;
        EXPECT_EQ(std::string(back.c_str()), utf8) << c.codec;
    }
}

// 0 and 22 lie outside the numbering and give 11 on either side. 18 is a proper number: part 1 of
// ISO-8859 has number 7 and part 15 has 21, so 18 means part 12. It fails later, with 41, as no
// such set can be opened.
TEST_F(CharIConvTest, UnnamedAndUnknownSetsAreRefused)
{
    char out[16];
    struct Case {
        DWORD in, out;
        DWORD error;
    } cases[] = {{0, 6, 11}, {6, 22, 11}, {22, 6, 11}, {18, 6, 41}};  // ISO-8859-12 exists nowhere
    for (const Case& c : cases) {
        // Cleared for each row, so that an error left by the row before cannot pass for this one.
        CoreBase_SetLastError(0);
        EXPECT_FALSE(CoreBase_CharEncodeConvert("abc", 3, c.in, out, sizeof(out), c.out)) << c.in << "->" << c.out;
        EXPECT_EQ(CoreBase_GetLastError(), c.error) << c.in << "->" << c.out;
    }
    // The whole text must fit: a short output fails.
    EXPECT_FALSE(CoreBase_CharEncodeConvert("abcdef", 6, 6, out, 3, 1));
}

TEST_F(CharIConvTest, ZeroBytesSucceedWithoutAnyLibrary)
{
    // Set before the first conversion of the test, because the library is looked for when a
    // conversion needs it.
    CoreBase_SetDllLoadPath(2, "/nonexistent/libnoiconv.so");
    char out[4] = {'x', 'x', 'x', 'x'};
    // With no bytes to convert the call succeeds before it needs the library and leaves the output
    // alone. The same call with three bytes then fails with 158.
    EXPECT_TRUE(CoreBase_CharEncodeConvert("abc", 0, 1, out, sizeof(out), 6));
    EXPECT_EQ(out[0], 'x');
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_CharEncodeConvert("abc", 3, 1, out, sizeof(out), 6));
    EXPECT_EQ(CoreBase_GetLastError(), 158u);
}

TEST_F(CharIConvTest, ALibraryWithoutCloseIsUnloadedAndRefused)
{
    // Linked without and with the C library: its iconv names beneath must not fill the gap.
    for (const char* pPath : {DERED_ICONV_PARTIAL, DERED_ICONV_LINKED}) {
        SCOPED_TRACE(pPath);
        CoreBase_SetDllLoadPath(2, pPath);
        char out[8];
        CoreBase_SetLastError(0);
        EXPECT_FALSE(CoreBase_CharEncodeConvert("abc", 3, 6, out, sizeof(out), 1));
        EXPECT_EQ(CoreBase_GetLastError(), 158u);
        // The file name is what follows the last slash, so the path must contain one. Its absence
        // from the maps shows that the refused library was closed again and not just ignored.
        EXPECT_FALSE(InMaps(strrchr(pPath, '/') + 1));
    }
}

// A library without iconv names of its own is refused, though the C library it
// depends on has the plain ones.
TEST_F(CharIConvTest, ALibraryWithoutNamesOfItsOwnIsRefused)
{
    // The refusal must come from looking at the library's own names, since an ordinary symbol
    // lookup also searches what it depends on.
    CoreBase_SetDllLoadPath(2, DERED_ICONV_NONE);
    char out[8];
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_CharEncodeConvert("abc", 3, 6, out, sizeof(out), 1));
    EXPECT_EQ(CoreBase_GetLastError(), 158u);
    EXPECT_FALSE(InMaps("libiconvnone.so"));
}

// A conversion whose result no real library would give. Its state is static because the
// configuration carries a bare function pointer with no place for a user pointer.
struct HostConv {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<DWORD> lastIn{0};
    static int32_t Convert(const char* in, DWORD len, DWORD inType, char* out, DWORD outSize, DWORD outType)
    {
        calls++;
        lastIn = inType;
        // The output number 99 makes the function report a failure.
        if (outType == 99) return -5;
        // Flipping bit 0x20 swaps the case of a letter: 'a' is 0x61 and becomes 0x41, 'A'. No
        // terminator is written.
        for (DWORD i = 0; i < len && i < outSize; i++) out[i] = (char)(in[i] ^ 0x20);
        return 0;
    }
};

TEST_F(CharIConvTest, TheHostsFunctionIsCalledInsteadOfTheLibrary)
{
    // No library can be loaded from here, so a success below must come from the host's function.
    CoreBase_SetDllLoadPath(2, "/nonexistent/libnoiconv.so");
    CORE_CHAR_CONVERT_CFG cfg = {&HostConv::Convert};
    ASSERT_TRUE(CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT, &cfg));
    char out[4] = {0};
    EXPECT_TRUE(CoreBase_CharEncodeConvert("abc", 3, 1234, out, sizeof(out), 6));  // unknown number passed on
    // Three characters are written into four zeroed bytes, so the last one ends the text.
    EXPECT_EQ(std::string(out), "ABC");
    EXPECT_EQ(HostConv::lastIn.load(), 1234u);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_CharEncodeConvert("abc", 3, 1, out, sizeof(out), 99));
    // The caller sees 17 and not the function's own -5.
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_EQ(HostConv::calls.load(), 2);
}

TEST_F(CharIConvTest, FirstUseFromEightThreads)
{
    // Encoded before the threads start, and without using the convert function, so that the first
    // conversions race to load the library.
    const std::string native = PyEncode("\\u62a5\\u8b66", "gb18030");
    const std::string utf8 = PyEncode("\\u62a5\\u8b66", "utf-8");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                char out[32] = {0};
                // One byte is held back from the size given, so the zeroed buffer stays terminated
                // for the comparison with utf8.
                if (CoreBase_CharEncodeConvert(native.data(), (DWORD)native.size(), 1, out, sizeof(out) - 1, 6) &&
                    utf8 == out) {
                    // Counted in an atomic and checked once after the join; 8 threads times 50
                    // rounds make 400.
                    good++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 400);
}

TEST_F(CharIConvTest, A2UTF8AndBack)
{
    const std::string native = PyEncode("\\u62a5\\u8b66 x", "gb18030");
    const std::string utf8 = PyEncode("\\u62a5\\u8b66 x", "utf-8");
    // Exactly as long as the result: two characters of three bytes, a space and an x make 8.
    std::string out(utf8.size(), '#');
    DWORD outLen = 0;
    ASSERT_TRUE(CoreBase_A2UTF8(native.data(), (DWORD)native.size(), out.data(), (DWORD)out.size(), &outLen));
    EXPECT_EQ(outLen, utf8.size());
    EXPECT_EQ(out, utf8);  // exact fit, no terminator needed

    // One byte too few. The call fails with 43 and writes nothing, so a caller never finds half a
    // text.
    std::string shortOut(utf8.size() - 1, '#');
    CoreBase_SetLastError(0);
    EXPECT_FALSE(
        CoreBase_A2UTF8(native.data(), (DWORD)native.size(), shortOut.data(), (DWORD)shortOut.size(), nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 43u);
    EXPECT_EQ(shortOut, std::string(utf8.size() - 1, '#'));  // untouched

    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_A2UTF8(native.data(), (DWORD)native.size(), nullptr, 10, nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    // A null input is an empty text even with a length of 5: the call succeeds and sets the output
    // length to 0.
    EXPECT_TRUE(CoreBase_A2UTF8(nullptr, 5, out.data(), 1, &outLen));
    EXPECT_EQ(outLen, 0u);

    char back[32];
    ASSERT_TRUE(CoreBase_UTF82A(utf8.data(), (DWORD)utf8.size(), back, sizeof(back), &outLen));
    EXPECT_EQ(std::string(back, outLen), native);
    // The native text has 2 + 2 + 2 = 6 bytes, so this looks at back[6], the first byte behind it.
    EXPECT_EQ(back[outLen], '\0');  // the rest of the output is zeroed
}

TEST_F(CharIConvTest, CompareWithUTF8)
{
    const std::string native = PyEncode("\\u62a5\\u8b66", "gb18030");
    const std::string utf8 = PyEncode("\\u62a5\\u8b66", "utf-8");
    // The UTF-8 text comes first and the native one second; swapped, the wrong one would be
    // converted.
    EXPECT_EQ(CoreBase_CompareWithUTF8(utf8.c_str(), native.c_str()), 0);
    // Just "not 0" is checked, as the sign is no part of what the test fixes. Null on either side
    // gives -1, so it can never pass as equal.
    EXPECT_NE(CoreBase_CompareWithUTF8("other", native.c_str()), 0);
    EXPECT_EQ(CoreBase_CompareWithUTF8(nullptr, native.c_str()), -1);
    EXPECT_EQ(CoreBase_CompareWithUTF8(utf8.c_str(), nullptr), -1);
}

}  // namespace

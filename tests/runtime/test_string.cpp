// Strings, numbers, UUIDs, code pages, debug output and system queries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "QMT.h"
#include "dered_test_support.h"

TEST(StringNumbers, ItoaTable)
{
    // A minus sign appears only in base 10. Other bases print the 32-bit pattern: -1 in base 16 is
    // eight f digits, and -2 in base 2 is 31 ones and a zero. INT32_MIN is listed because its
    // positive value does not fit in an int32_t.
    const struct {
        int32_t value, base;
        const char* text;
    } cases[] = {
        {-255, 10, "-255"},
        {255, 16, "ff"},
        {0, 2, "0"},
        {0, 10, "0"},
        {INT32_MIN, 10, "-2147483648"},
        {INT32_MAX, 10, "2147483647"},
        {35, 36, "z"},
        {5, 2, "101"},
        {-1, 16, "ffffffff"},
        {-2, 2, "11111111111111111111111111111110"},
        {INT32_MIN, 16, "80000000"},
    };
    for (const auto& c : cases) {
        // The longest result is 32 binary digits plus the terminator, so 40 bytes are enough.
        char text[40];
        // Filling with X makes a missing terminator visible in the string comparison.
        memset(text, 'X', sizeof(text));
        EXPECT_EQ(QMT_Itoa(text, c.value, c.base), text) << c.value << " base " << c.base;
        EXPECT_STREQ(text, c.text) << c.value << " base " << c.base;
        memset(text, 'X', sizeof(text));
        EXPECT_EQ(QMT_Ltoa(text, c.value, c.base), text);
        EXPECT_STREQ(text, c.text);
    }
    char text[40];
    // 37 and 1 lie just outside the bases 2 to 36 that digits and letters can express.
    EXPECT_EQ(QMT_Itoa(text, 1, 37), nullptr);
    EXPECT_EQ(QMT_Itoa(text, 1, 1), nullptr);
    EXPECT_EQ(QMT_Itoa(nullptr, 1, 10), nullptr);
}

TEST(StringNumbers, Atoi32Table)
{
    // Leading white space and one sign are accepted, and reading stops at the first character that
    // is not a digit. Values out of range clamp to the nearest limit, so 2147483648 gives
    // INT32_MAX. Leading zeros do not count towards overflow, and text without a number gives 0.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"  -12ab", -12},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", INT32_MAX},
        {"+7", 7},
        {"\t\n\v\f\r 42x", 42},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"++5", 0},
        {"0000000000000000000012", 12},
        {"-0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QMT_Atoi32(c.text), c.value) << "[" << c.text << "]";
    EXPECT_EQ(QMT_Atoi32(nullptr), 0);
}

TEST(StringNumbers, Atoi64Table)
{
    // Unlike the 32-bit version, overflow in either direction gives -1 and does not clamp.
    // INT64_MIN and INT64_MAX still fit and are returned exactly; one more than INT64_MAX already
    // gives -1.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"12A", 12},
        {"99999999999999999999", -1},
        {"-99999999999999999999", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", -1},
        {"  +4294967296", 4294967296LL},
        {"x1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QMT_Atoi64(c.text), c.value) << "[" << c.text << "]";
}

TEST(StringCopy, StrncpyTerminatorAndFill)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(QMT_Strncpy(buf, "abc", 2), buf);
    EXPECT_EQ(0, memcmp(buf, "abXXXXXX", 8)) << "no terminator when the source is as long as n";

    memset(buf, 'X', sizeof(buf));
    // Three characters are followed by zeros up to the sixth byte; the last two keep their X, so
    // nothing is written past n.
    QMT_Strncpy(buf, "abc", 6);
    EXPECT_EQ(0, memcmp(buf, "abc\0\0\0XX", 8)) << "zero fill to n";

    memset(buf, 'X', sizeof(buf));
    QMT_Strncpy(buf, "abc", 0);
    // With n 0 not even a terminator is written.
    EXPECT_EQ(0, memcmp(buf, "XXXXXXXX", 8));

    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(QMT_Strcpy(buf, "hey"), buf);
    EXPECT_STREQ(buf, "hey");
    EXPECT_EQ(QMT_Strcat(buf, "!!"), buf);
    EXPECT_STREQ(buf, "hey!!");
    EXPECT_EQ(QMT_StrCopy(buf, "x"), buf);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(QMT_Strlen("hello"), 5u);
    EXPECT_EQ(QMT_Strlen(nullptr), 0u);
}

TEST(StringCopy, DupAndNdup)
{
    char* a = QMT_Strdup("hello");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "hello");
    // The copy belongs to the caller and is released with free.
    free(a);
    char* b = QMT_Strndup("hello", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "hel");
    free(b);
    // n is an upper limit: the copy ends with the text even though 10 were allowed.
    char* c = QMT_Strndup("hi", 10);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "hi");
    free(c);
    EXPECT_EQ(QMT_Strdup(nullptr), nullptr);
}

TEST(StringCompare, Table)
{
    EXPECT_LT(QMT_Strcmp("a", "b"), 0);
    EXPECT_EQ(QMT_Strcmp("abc", "abc"), 0);
    // 0xff counts as 255 and is greater than 'a', which is 97. Compared as signed bytes it would
    // be -1 and sort first.
    EXPECT_GT(QMT_Strcmp("\xff", "a"), 0) << "bytes compare unsigned";
    // The result is the difference of the first unequal bytes, here the terminator minus 'c', so 0
    // - 99 = -99.
    EXPECT_EQ(QMT_Strcmp("ab", "abc"), -'c');
    // QMT_StrCompare reduces the same ordering to -1, 0 or 1, however far apart the bytes are.
    EXPECT_EQ(QMT_StrCompare("a", "zzz"), -1);
    EXPECT_EQ(QMT_StrCompare("zzz", "a"), 1);
    EXPECT_EQ(QMT_StrCompare("q", "q"), 0);
    EXPECT_EQ(QMT_Strncmp("abcX", "abcY", 3), 0);
    EXPECT_LT(QMT_Strncmp("abcX", "abcY", 4), 0);
    EXPECT_EQ(QMT_Strncmp("a", "b", 0), 0);
    EXPECT_EQ(QMT_Strncmp("ab", "ab", 100), 0) << "stops at the terminator";
    EXPECT_LT(QMT_Strcasecmp("ABC", "abd"), 0);
    EXPECT_EQ(QMT_Strcasecmp("HeLLo", "hEllO"), 0);
    EXPECT_EQ(QMT_Strncasecmp("ABx", "abY", 2), 0);
    EXPECT_NE(QMT_Strncasecmp("ABx", "abY", 3), 0);
    EXPECT_EQ(QMT_Strncasecmp("x", "y", 0), 0);
    EXPECT_EQ(QMT_Strncasecmp("Ax", "aY", -5), 0) << "negative n: first bytes only";
    // The first bytes still decide: 'B' sorts after 'a' once case is ignored.
    EXPECT_GT(QMT_Strncasecmp("Bx", "aY", -1), 0);
}

TEST(StringSearch, Table)
{
    const char* text = "abc:def";
    EXPECT_EQ(QMT_Strchr(text, ':'), text + 3);
    EXPECT_EQ(QMT_Strchr(text, 'z'), nullptr);
    // The standard strchr would return the address of the terminator here.
    EXPECT_EQ(QMT_Strchr(text, 0), nullptr) << "the terminator is not found";

    const char bytes[] = {'a', 0, 'b', 0};
    // The 'b' sits behind a zero byte at index 2, so it is found with a length of 3 and missed
    // with 2.
    EXPECT_EQ(QMT_Memchr(bytes, 'b', 3), bytes + 2) << "terminators are not special";
    EXPECT_EQ(QMT_Memchr(bytes, 'b', 2), nullptr);
    EXPECT_EQ(QMT_Memchr(bytes, 'a', 0), nullptr);
    EXPECT_EQ(QMT_Memchr(bytes, 'a', -1), nullptr);

    EXPECT_EQ(QMT_Strstr(text, "def"), text + 4);
    EXPECT_EQ(QMT_Strstr(text, "xyz"), nullptr);

    const char* topic = "dev/1/5000/19715/up";
    // n is the number of needle bytes to compare, not a limit on the text searched: all 11 bytes
    // of the needle match at offset 5.
    EXPECT_EQ(QMT_Strnstr(topic, "/5000/19715", 11), topic + 5);
    EXPECT_EQ(QMT_Strnstr(topic, "/5000/19714", 11), nullptr);
    // Both strings share the ten bytes "/5000/1971", so the differing last digit is never looked
    // at.
    EXPECT_EQ(QMT_Strnstr(topic, "/5000/19714", 10), topic + 5) << "only n bytes compared";
    EXPECT_EQ(QMT_Strnstr("short", "short", 6), nullptr) << "n beyond the text";
    EXPECT_EQ(QMT_Strnstr("aaaa", "a", 3), nullptr) << "needle shorter than n";
    const char* abc = "abc";
    EXPECT_EQ(QMT_Strnstr(abc, "zz", 0), abc) << "zero bytes match at once";

    const char* hello = "Hello World";
    EXPECT_EQ(QMT_Strcasestr(hello, "WORLD"), hello + 6);
    EXPECT_EQ(QMT_Strcasestr(hello, ""), hello);
    EXPECT_EQ(QMT_Strcasestr(hello, "worlds"), nullptr);
}

TEST(StringUuid, TextFormAgreesWithPython)
{
    QMT_UUID_T uuid;
    ASSERT_EQ(QMT_OK, QMT_CreateUUID(&uuid));
    char text[37];
    ASSERT_EQ(QMT_OK, QMT_StringFromUUID(&uuid, text, sizeof(text)));
    ASSERT_EQ(strlen(text), 36u);
    // The record is laid out like a little-endian GUID.
    std::string hex;
    // Takes the record's bytes in memory order, which Python reads back with bytes_le. This ties
    // the field layout to the printed text.
    const unsigned char* raw = (const unsigned char*)&uuid;
    for (int i = 0; i < 16; ++i) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", raw[i]);
        hex += two;
    }
    std::string out;
    ASSERT_EQ(0, dtest::RunCommand(dtest::Python3() + " -c \"import uuid,sys; u=uuid.UUID(bytes_le=bytes.fromhex('" +
                                       hex + "')); print(str(u).upper(), u.version, u.variant == uuid.RFC_4122)\"",
                                   &out));
    // Python also confirms a version 4 UUID of the RFC 4122 variant; its print adds the line end.
    EXPECT_EQ(out, std::string(text) + " 4 True\n");
}

TEST(StringUuid, BufferSizes)
{
    QMT_UUID_T uuid{0x01234567, 0x89ab, 0xcdef, {0, 1, 2, 3, 4, 5, 6, 0xff}};
    char text[40];
    memset(text, 'X', sizeof(text));
    // 36 bytes hold just the text, so it is written without a terminator; 37 is the smallest size
    // that gives a C string.
    ASSERT_EQ(QMT_OK, QMT_StringFromUUID(&uuid, text, 36));
    EXPECT_EQ(0, memcmp(text, "01234567-89AB-CDEF-0001-0203040506FF", 36));
    EXPECT_EQ(text[36], 'X') << "no terminator in a 36-byte buffer";
    ASSERT_EQ(QMT_OK, QMT_StringFromUUID(&uuid, text, 37));
    EXPECT_STREQ(text, "01234567-89AB-CDEF-0001-0203040506FF");
    memset(text, 'X', sizeof(text));
    EXPECT_EQ(QMT_ERROR, QMT_StringFromUUID(&uuid, text, 35));
    // A buffer that is too small must be left untouched, not partly filled.
    EXPECT_EQ(text[0], 'X');
    EXPECT_EQ(QMT_ERROR, QMT_CreateUUID(nullptr));
}

TEST(StringUuid, CreatedUuidsDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        QMT_UUID_T uuid;
        ASSERT_EQ(QMT_OK, QMT_CreateUUID(&uuid));
        char text[37];
        ASSERT_EQ(QMT_OK, QMT_StringFromUUID(&uuid, text, sizeof(text)));
        // Index 14 follows 8 digits, a dash, 4 digits and a dash, which is where the version digit
        // stands.
        EXPECT_EQ(text[14], '4');
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(StringCodePage, ConversionsAreFreshCopies)
{
    const char* text = "Grüße \xe4\xb8\xad";
    char* a = QMT_AnsiToUtf8(text);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, text);
    // The bytes are the same in both encodings here, so the conversion changes nothing but must
    // still return a separate block that the caller frees.
    EXPECT_STREQ(a, text);
    char* b = QMT_Utf8ToAnsi(a);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_STREQ(b, text);
    free(a);
    free(b);
    // A null input gives an allocated empty string, not null, and it has to be freed like the
    // others.
    char* empty = QMT_AnsiToUtf8(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
}

class DebugOutput : public ::testing::Test {
protected:
    // Returns what emit wrote to stderr. It takes a plain function pointer, so the lambdas passed
    // in cannot capture local variables.
    std::string Capture(void (*emit)())
    {
        ::testing::internal::CaptureStderr();
        emit();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(DebugOutput, OffUnlessEnabled)
{
    unsetenv(QMT_DEBUG_OUTPUT_ENV);
    EXPECT_EQ(Capture([] { QMT_OutputDebug("hidden %d", 1); }), "");
    setenv(QMT_DEBUG_OUTPUT_ENV, "0", 1);
    EXPECT_EQ(Capture([] { QMT_OutputDebugString("hidden"); }), "");
}

TEST_F(DebugOutput, LinesAndLimits)
{
    setenv(QMT_DEBUG_OUTPUT_ENV, "1", 1);
    EXPECT_EQ(Capture([] { QMT_OutputDebug("value %d of %s", 7, "x"); }), "value 7 of x\n");
    // The string version writes the text unchanged, while the formatting version adds a line end.
    EXPECT_EQ(Capture([] { QMT_OutputDebugString("as is"); }), "as is");
    EXPECT_EQ(Capture([] { QMT_OutputDebugNone("nothing %d", 1); }), "");
    // The limit counts the added line end: 5118 characters make 5119 bytes and pass, while 5119
    // make 5120 and are replaced by the error text. The strings are static so that lambdas without
    // captures can use them.
    static const std::string fits(5118, 'a');
    static const std::string tooLong(5119, 'b');
    static const std::string huge(6000, 'c');
    EXPECT_EQ(Capture([] { QMT_OutputDebug("%s", fits.c_str()); }), fits + "\n");
    const std::string error = "QMT_OutputDebug error,input parameter is too long!!!";
    EXPECT_EQ(Capture([] { QMT_OutputDebug("%s", tooLong.c_str()); }), error);
    EXPECT_EQ(Capture([] { QMT_OutputDebug("%s", huge.c_str()); }), error);
}

TEST_F(DebugOutput, KeepsTheSystemError)
{
    setenv(QMT_DEBUG_OUTPUT_ENV, "1", 1);
    Capture([] {
        errno = ENOENT;
        QMT_OutputDebug("failed, errno = %d", errno);
        // Writing the output must put errno back, so that a caller can log a failure and still
        // examine its cause.
        EXPECT_EQ(errno, ENOENT);
    });
}

TEST(StringSystem, ZeroMemory)
{
    char buf[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    QMT_ZeroMemory(buf, 4);
    EXPECT_EQ(0, memcmp(buf, "\0\0\0\0ef", 6));
    // A negative length must clear nothing; taken as an unsigned size it would be enormous.
    QMT_ZeroMemory(buf + 4, -3);
    EXPECT_EQ(buf[4], 'e');
}

TEST(StringSystem, CpuNumberMatchesGetconf)
{
    std::string out;
    // getconf asks the system separately for the processors now online, which is the number
    // expected from the runtime.
    ASSERT_EQ(0, dtest::RunCommand("getconf _NPROCESSORS_ONLN", &out));
    EXPECT_EQ(QMT_GetCPUNumber(), (uint32_t)std::stoul(out));
}

TEST(StringSystem, RandVaries)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(QMT_Rand());
    // Asks for at least 61 different values out of 64, leaving room for a few chance repeats while
    // catching a constant or short-cycled source.
    EXPECT_GT(seen.size(), 60u);
}

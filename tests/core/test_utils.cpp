// Stateless utilities: addresses against the system's inet_pton / inet_ntop,
// paths, hex, mid-strings, MQTT type names, random hex and thread pools.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "CoreUtils.h"
#include "corec_test_util.h"
#include "dered_test_support.h"

namespace {

using corec::CoreTest;

// Runs the utility functions one by one and compares their answers with an independent source: the
// system's address calls, the /proc link of the running program, or literal tables. The fixture
// adds nothing to its base; tests use the inherited m_sink when a refused call must also leave a
// log line. Many tests loop over a local table whose rows hold input and expected output, and a
// trace or message names the failing row. Buffers are often filled with a marker byte first, so
// that missing writes and writes past the promised end both show. Only the thread pool test shares
// state with other threads, through g_poolRuns.
class UtilsTest : public CoreTest {};

// A missing path makes stat fail and answers false; st is read only after stat returned 0. Links
// are followed, so a link to a directory counts as one.
bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- addresses --------------------------------------------------------------

struct MakeAddrCase {
    // The library numbers IPv4 as 2 and IPv6 as 23. The second differs from Linux's AF_INET6,
    // which is 10, so the system constants go to inet_pton only and are not compared with this
    // field.
    DWORD family;
    const char* text;
    int32_t result;
    const char* expect;  // the address the record must hold (system text form)
};

TEST_F(UtilsTest, MakeAddrTakesBracketsAndEmptyText)
{
    // With 48 characters between the brackets this is longer than any textual IPv6 address, which
    // needs at most 45. The named string keeps the pointer from c_str() valid while the table uses
    // it.
    const std::string longBracket = "[" + std::string(48, '1') + "]";
    const MakeAddrCase cases[] = {
        {2, "192.168.1.2", 0, "192.168.1.2"}, {2, "", 0, "0.0.0.0"},
        {2, nullptr, 0, "0.0.0.0"},           {23, "", 0, "::"},
        {23, "[fe80::1]", 0, "fe80::1"},      {23, "[2001:db8::7]:8080", 0, "2001:db8::7"},
        {23, "fe80::2", 0, "fe80::2"},        {23, "[]", -1, nullptr},
        {23, "x[fe80::1]", -1, nullptr},      {23, longBracket.c_str(), -1, nullptr},
        {2, "300.1.1.1", -1, nullptr},        {2, "255.255.255.255", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        QMT_ADDR_T addr;
        memset(&addr, 0xAB, sizeof(addr));
        ASSERT_EQ(Utils_MakeAddr(c.family, c.text, 8080, &addr), c.result);
        // Refused rows carry no expected address, so the comparisons below would hand inet_pton a
        // null text.
        if (c.result != 0) continue;
        EXPECT_EQ(addr.family, c.family);
        // The record keeps the port in network order: 8080 is 0x1F90 and lies in memory as 1F 90,
        // hence the swap before comparing.
        EXPECT_EQ(ntohs(addr.port), 8080);
        if (c.family == 2) {
            in_addr want;
            ASSERT_EQ(inet_pton(AF_INET, c.expect, &want), 1);
            // Both sides hold the address in network order, so they compare without a conversion.
            EXPECT_EQ(addr.u.v4.addr, want.s_addr);
        } else {
            in6_addr want;
            ASSERT_EQ(inet_pton(AF_INET6, c.expect, &want), 1);
            EXPECT_EQ(memcmp(addr.u.v6.addr, &want, 16), 0);
        }
    }
    EXPECT_EQ(Utils_MakeAddr(2, "1.2.3.4", 1, nullptr), -1);
}

TEST_F(UtilsTest, StringToIPv4MatchesNetworkOrder)
{
    // The first octet lands in the lowest byte: 192, 168, 1, 2 are C0, A8, 01, 02, which a
    // little-endian machine reads as 0x0201A8C0. The rows below compare with s_addr instead and so
    // do not depend on the machine's byte order.
    EXPECT_EQ(Utils_StringToIPv4("192.168.1.2"), 0x0201A8C0u);
    const char* valid[] = {"10.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "172.16.254.3"};
    for (const char* t : valid) {
        SCOPED_TRACE(t);
        in_addr want;
        ASSERT_EQ(inet_pton(AF_INET, t, &want), 1);
        EXPECT_EQ(Utils_StringToIPv4(t), want.s_addr);
    }
    const char* invalid[] = {"256.1.1.1", "1.2.3", "a.b.c.d", "", "1.2.3.256", "-1.2.3.4"};
    for (const char* t : invalid) {
        SCOPED_TRACE(t);
        EXPECT_EQ(Utils_StringToIPv4(t), 0u);
    }
    EXPECT_EQ(Utils_StringToIPv4(nullptr), 0u);
}

// This direction takes the address in host order, highest byte first: 0xC0A80102 gives
// 192.168.1.2. It is therefore not the inverse of Utils_StringToIPv4, which answers 0x0201A8C0 for
// the same text.
TEST_F(UtilsTest, IPv4ToStringClearsAllSixteenBytes)
{
    // The function gets no size. Sixteen bytes hold the longest text, 15 characters and a
    // terminator; the four beyond them are guards.
    char out[20];
    memset(out, 'x', sizeof(out));
    ASSERT_TRUE(Utils_IPv4ToString(0xC0A80102u, out));
    EXPECT_STREQ(out, "192.168.1.2");
    // The text has 11 characters, so indexes 11 to 15 must be zero while index 16 keeps its
    // marker.
    for (int i = (int)strlen(out); i < 16; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[16], 'x');
    ASSERT_TRUE(Utils_IPv4ToString(0xFFFFFFFFu, out));
    EXPECT_STREQ(out, "255.255.255.255");
}

// Addresses are compared as 16 bytes and not as text, because one address has several valid
// spellings; "2001:db8:0:0:1:0:0:1" may come back in a shortened form.
TEST_F(UtilsTest, IPv6TextsRoundTripAgainstTheSystem)
{
    const char* texts[] = {"::1",
                           "fe80::1",
                           "2001:db8::8:800:200c:417a",
                           "::",
                           "ff02::1:ff00:1",
                           "2001:db8:0:0:1:0:0:1",
                           "::ffff:192.0.2.1"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        in6_addr want;
        ASSERT_EQ(inet_pton(AF_INET6, t, &want), 1);
        BYTE bytes[16];
        ASSERT_TRUE(Utils_StringToIPv6(t, bytes));
        EXPECT_EQ(memcmp(bytes, &want, 16), 0);

        // Utils_IPv6ToString receives no size either, so the caller has to bring enough room for
        // the longest form.
        char text[128];
        ASSERT_TRUE(Utils_IPv6ToString(bytes, text));
        in6_addr back;
        // The system parses the printed text again, which proves it is valid and names the same
        // address, whatever spelling was chosen.
        ASSERT_EQ(inet_pton(AF_INET6, text, &back), 1) << text;
        EXPECT_EQ(memcmp(&back, &want, 16), 0);
    }
    BYTE bytes[16];
    // Two "::" make the text ambiguous. The call must fail and also clear the output; the 0x55
    // fill proves that the zeroes come from the call.
    memset(bytes, 0x55, sizeof(bytes));
    EXPECT_FALSE(Utils_StringToIPv6("fe80::1::2", bytes));
    for (BYTE b : bytes) EXPECT_EQ(b, 0);
}

TEST_F(UtilsTest, AddrStringAndPort)
{
    // Utils_MakeAddr swaps the port into network order and this reader swaps it back, so 1883 goes
    // in and comes out in host order. The brackets are not kept in the text.
    QMT_ADDR_T addr;
    ASSERT_EQ(Utils_MakeAddr(23, "[fe80::9]", 1883, &addr), 0);
    char text[64];
    WORD port = 0;
    ASSERT_TRUE(Utils_GetAddrStringAndPort(&addr, text, sizeof(text), &port));
    EXPECT_STREQ(text, "fe80::9");
    EXPECT_EQ(port, 1883);
    EXPECT_FALSE(Utils_GetAddrStringAndPort(&addr, nullptr, 64, &port));
}

struct CheckCase {
    const char* text;
    BOOL result;
    // 0 for an IPv4 text and 1 for an IPv6 text. In refused rows the value is a filler that is not
    // compared.
    DWORD kind;
};

TEST_F(UtilsTest, CheckIPAddrKinds)
{
    const CheckCase cases[] = {
        {"10.0.0.1", TRUE, 0},   {"255.255.255.255", TRUE, 0}, {"fe80::1", TRUE, 1},
        {":::", TRUE, 1},        {"10.0.0", FALSE, 0},         {"", FALSE, 0},
        {"256.0.0.1", FALSE, 0}, {"1.2.3.4.5", FALSE, 0},      {"::", FALSE, 0},
        {"abc", FALSE, 0},       {"1..2.3", FALSE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 77 is neither kind, so it must still be there after a refused text: the output is
        // written on success only.
        DWORD kind = 77;
        EXPECT_EQ(Utils_CheckIPAddr(c.text, &kind), c.result);
        EXPECT_EQ(kind, c.result ? c.kind : 77u);
        // The kind is optional; a null pointer must not change the verdict.
        EXPECT_EQ(Utils_CheckIPAddr(c.text, nullptr), c.result);
    }
}

TEST_F(UtilsTest, IsDomain)
{
    EXPECT_TRUE(Utils_IsDomain("www.example.com"));
    EXPECT_TRUE(Utils_IsDomain("a."));
    EXPECT_FALSE(Utils_IsDomain("10.1.2.3"));
    EXPECT_FALSE(Utils_IsDomain("localhost"));
    EXPECT_FALSE(Utils_IsDomain(nullptr));
}

TEST_F(UtilsTest, DomainParseCopiesAddressesAndReportsFailures)
{
    char out[64];
    ASSERT_TRUE(Utils_DomainParse("10.1.2.3", out, sizeof(out)));
    EXPECT_STREQ(out, "10.1.2.3");
    // A numeric address is copied, and a short buffer cuts it without reporting failure: 5 bytes
    // take "10.1" and the terminator, and the answer is still TRUE.
    ASSERT_TRUE(Utils_DomainParse("10.1.2.3", out, 5));
    EXPECT_STREQ(out, "10.1");

    // The last error is cleared so that the 17 read afterwards can only come from the call under
    // test.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Utils_DomainParse(nullptr, out, sizeof(out)));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(m_sink.WaitCount("Utils_DomainParse, Invalid Param", 1));

    CoreBase_SetLastError(0);
    // The ".invalid" top-level domain is reserved and does not resolve, so the failure does not
    // depend on the network.
    EXPECT_FALSE(Utils_DomainParse("no-such-host.invalid", out, sizeof(out)));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
}

TEST_F(UtilsTest, DomainParseAnswersTheResolvedAddress)
{
    // "0x7f.1" holds a letter and a dot, so it goes to the resolver, which reads it
    // (as every system resolver does) as the classic short form of 127.0.0.1.
    addrinfo* list = nullptr;
    ASSERT_EQ(getaddrinfo("0x7f.1", nullptr, nullptr, &list), 0);
    char want[64] = {0};
    // The text has to be taken before freeaddrinfo, since sin_addr lies inside the list.
    inet_ntop(AF_INET, &((sockaddr_in*)list->ai_addr)->sin_addr, want, sizeof(want));
    freeaddrinfo(list);
    ASSERT_STREQ(want, "127.0.0.1");

    char out[64];
    memset(out, 'x', sizeof(out));
    ASSERT_TRUE(Utils_DomainParse("0x7f.1", out, sizeof(out)));
    EXPECT_STREQ(out, want);
}

// ---- paths ------------------------------------------------------------------

TEST_F(UtilsTest, CurrentModulePathIsTheExecutableDirectory)
{
    // readlink writes no terminator. The zeroed array with its last byte held back supplies one.
    char exe[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string dir(exe);
    // The slash itself stays: "/opt/t/run" becomes "/opt/t/", the form the function must answer.
    dir.erase(dir.rfind('/') + 1);

    char buf[300];
    memset(buf, 'x', sizeof(buf));
    ASSERT_TRUE(Utils_GetCurrentModulePath(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf), dir);
    for (size_t i = dir.size(); i < sizeof(buf); ++i) ASSERT_EQ(buf[i], '\0') << i;

    EXPECT_FALSE(Utils_GetCurrentModulePath(buf, 1));
    EXPECT_FALSE(Utils_GetCurrentModulePath(nullptr, 100));
    // Too small for the directory: refused rather than cut to another place.
    EXPECT_FALSE(Utils_GetCurrentModulePath(buf, (DWORD)dir.size()));
    // One byte more than the directory text is the exact fit, the extra byte being the terminator.
    EXPECT_TRUE(Utils_GetCurrentModulePath(buf, (DWORD)dir.size() + 1));
}

// Slash and backslash both separate, and the last of either kind wins: "/a/b\c/d" gives "d". A
// path that ends in a separator has an empty name and still succeeds, while an empty path is
// refused.
TEST_F(UtilsTest, FileNames)
{
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"c:/log/x.log", "x.log"}, {"x.log", "x.log"}, {"a\\b\\c.txt", "c.txt"}, {"dir/", ""}, {"/a/b\\c/d", "d"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(Utils_GetFileNamePtr(c.path), c.name);
        char out[QMT_MAX_PATH];
        ASSERT_TRUE(Utils_GetFileName(c.path, out));
        EXPECT_STREQ(out, c.name);
    }
    char out[QMT_MAX_PATH];
    EXPECT_FALSE(Utils_GetFileName("", out));
    EXPECT_FALSE(Utils_GetFileName(nullptr, out));
    // With the size left out, 259 characters and the terminator are the most that fit; the 260th
    // tips the copy into refusal instead of a cut name.
    EXPECT_TRUE(Utils_GetFileName(std::string(259, 'a').c_str(), out));
    EXPECT_FALSE(Utils_GetFileName(std::string(260, 'a').c_str(), out));
    char small[4];
    EXPECT_FALSE(Utils_GetFileName("d/abcd", small, sizeof(small)));
    EXPECT_EQ(Utils_GetFileNamePtr(nullptr), nullptr);
}

// Backslashes become slashes and one separator is appended if none is there. Empty text stays
// empty, so it does not turn into the root directory.
TEST_F(UtilsTest, FormatDirPath)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"a\\b", "a/b/"}, {"a/b/", "a/b/"}, {"", ""}, {"c:\\log\\", "c:/log/"}};
    for (const auto& c : cases) {
        char buf[QMT_MAX_PATH] = {0};
        // The conversion works in place, so each literal is copied into writable memory with spare
        // room.
        strcpy(buf, c.in);
        Utils_FormatDirPath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char full[4] = "a\\c";  // no room for the separator: only the slashes change
    Utils_FormatDirPath(full, sizeof(full));
    EXPECT_STREQ(full, "a/c");
}

// Mode 1 makes the path end in a separator, mode 0 strips a final one and mode 2 leaves the end
// alone. Unlike Utils_FormatDirPath, mode 1 turns empty text into "/".
TEST_F(UtilsTest, ReplaceBlackSlash)
{
    struct Case {
        const char* in;
        DWORD mode;
        const char* out;
    } cases[] = {{"a\\b", 1, "a/b/"}, {"a/b/", 0, "a/b"},    {"a/b", 0, "a/b"},
                 {"a/b/", 1, "a/b/"}, {"x\\y\\", 2, "x/y/"}, {"", 1, "/"}};
    for (const auto& c : cases) {
        char buf[32] = {0};
        strcpy(buf, c.in);
        ASSERT_TRUE(Utils_ReplaceBlackSlash(buf, sizeof(buf), c.mode)) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in << " mode " << c.mode;
    }
    char tight[4] = "a\\b";  // "a/b" fills it: nothing appended
    ASSERT_TRUE(Utils_ReplaceBlackSlash(tight, sizeof(tight), 1));
    EXPECT_STREQ(tight, "a/b");
    // No terminator lies within the given size, so the call must refuse instead of reading on past
    // the array.
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_FALSE(Utils_ReplaceBlackSlash(unterminated, sizeof(unterminated), 1));
    char one[1] = {0};
    EXPECT_FALSE(Utils_ReplaceBlackSlash(one, 1, 1));
    EXPECT_FALSE(Utils_ReplaceBlackSlash(nullptr, 10, 1));
}

TEST_F(UtilsTest, RemoveDoubleSlash)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"a//b///c", "a/b/c"}, {"//x", "/x"}, {"a/b", "a/b"}, {"////", "/"}, {"", ""}};
    for (const auto& c : cases) {
        char buf[261];
        memset(buf, 'z', sizeof(buf));
        strcpy(buf, c.in);
        Utils_RemoveDoubleSlash(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        // The text shrinks in place and the bytes it gives up must be zero: "a//b///c" goes from 8
        // characters to 5, so indexes 5 to 8 are checked, the old terminator included.
        for (size_t i = strlen(c.out); i <= strlen(c.in); ++i) EXPECT_EQ(buf[i], '\0');
    }
}

TEST_F(UtilsTest, CreateMultiDirMakesEveryLevel)
{
    const std::string base = dtest::TempDir("utils_multidir");
    char path[QMT_MAX_PATH] = {0};
    // The separators are mixed deliberately: the function rewrites the caller's path to the slash
    // form with a final separator, and so needs a writable buffer with room for one more
    // character.
    snprintf(path, sizeof(path), "%s/one\\two/three", base.c_str());
    ASSERT_TRUE(Utils_CreateMultiDir(path));
    EXPECT_EQ(std::string(path), base + "/one/two/three/");
    EXPECT_TRUE(IsDir(base + "/one/two/three"));
    // Existing directories are fine.
    ASSERT_TRUE(Utils_CreateMultiDir(path));
    EXPECT_FALSE(Utils_CreateMultiDir(nullptr));
}

// ---- texts ------------------------------------------------------------------

TEST_F(UtilsTest, MqttMessageTypeNames)
{
    struct Case {
        DWORD type;
        const char* name;
    } cases[] = {{1, "MSG_CONNECT"},
                 {2, "MSG_CONNACK"},
                 {3, "MSG_PUBLISH"},
                 {4, "MSG_PUBLISH_ACK"},
                 {8, "MSG_SUBSCRIBE"},
                 {9, "MSG_SUBSCRIBE_ACK"},
                 {10, "MSG_UNSUBSCRIBE"},
                 {11, "MSG_UNSUBSCRIBE_ACK"},
                 {12, "MSG_PINGREQ"},
                 {13, "MSG_PINGRSP"},
                 {14, "MSG_DISCONNECT"},
                 {96, "MSG_PRIVATE_SESSION_KEY_SEARCH"},
                 {101, "MSG_PRIVATE_ERROR"},
                 {111, "MSG_PRIVATE_INIT_AUTH_CONTEXT"},
                 {0, "NULL"},
                 {5, "NULL"},
                 {15, "NULL"},
                 {0xFFFFFFFF, "NULL"}};
    // A type without a name gives the text "NULL" and not a null pointer, so the answer can be
    // printed unchecked. That covers gaps such as 5 as well as values past the end.
    for (const auto& c : cases) EXPECT_STREQ(Utils_GetMqttMsgTypeName(c.type), c.name) << c.type;
}

TEST_F(UtilsTest, ByteArrayToHexStringNeedsRoomForTheTerminator)
{
    const BYTE bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    char out[9];
    memset(out, 'x', sizeof(out));
    // Each byte takes two digits and the text one terminator, so 4 bytes need 9. Given 8, the call
    // writes no partial text but clears the buffer and logs both lengths.
    ByteArrayToHexString(bytes, 4, out, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], '\0');
    EXPECT_TRUE(m_sink.WaitCount("ByteArrayToHexString, Invalid Length, nSrcLen[4], nDstLen[8]", 1));
    ByteArrayToHexString(bytes, 4, out, 9);
    EXPECT_STREQ(out, "deadbeef");
}

TEST_F(UtilsTest, HexStringToByteArrayRefusesNonHexPairs)
{
    BYTE out[8];
    memset(out, 0, sizeof(out));
    ASSERT_TRUE(HexStringToByteArray("00ff10Ab", 8, out, sizeof(out)));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x10);
    EXPECT_EQ(out[3], 0xAB);

    // The length, the room and a final single digit bound what is read.
    memset(out, 0, sizeof(out));
    // TRUE does not tell how many bytes came out. That is the smaller of half the length and the
    // room: 4 digits give 2 bytes, and 6 digits with room for 2 also give 2.
    ASSERT_TRUE(HexStringToByteArray("aabbcc", 4, out, sizeof(out)));
    EXPECT_EQ(out[1], 0xBB);
    EXPECT_EQ(out[2], 0x00);
    memset(out, 0, sizeof(out));
    ASSERT_TRUE(HexStringToByteArray("aabbcc", 6, out, 2));
    EXPECT_EQ(out[2], 0x00);
    memset(out, 0, sizeof(out));
    ASSERT_TRUE(HexStringToByteArray("123", 3, out, sizeof(out)));
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x00);

    // A mistyped pair must not become a different key byte.
    const char* bad[] = {"0g", "1 ", " 1", "+1", "-1", "0x", "aa1z"};
    // Blanks, signs and "0x" are things a scanf number conversion would skip or accept, so both
    // characters must be checked as digits. "aa1z" shows that a bad pair fails the call even after
    // a good one.
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(HexStringToByteArray(t, (DWORD)strlen(t), out, sizeof(out)));
    }
    EXPECT_TRUE(m_sink.WaitCount("HexStringToByteArray, sscanf Failed", 1));
    EXPECT_FALSE(HexStringToByteArray(nullptr, 2, out, sizeof(out)));
}

// In "x=<v>12</v>" the begin marker covers indexes 2 to 4, the value 5 and 6, and the end marker 7
// to 10. A marker must lie wholly within the length, so 4 cuts the first and 8 cuts the second. A
// null begin starts at the front and a null end runs to the length; with both null there is
// nothing to search for.
TEST_F(UtilsTest, MidStringBetweenMarkers)
{
    struct Case {
        const char* src;
        DWORD len;  // 0: the whole text
        const char* begin;
        const char* end;
        DWORD outSize;
        BOOL result;
        const char* out;
    } cases[] = {
        {"x=<v>12</v>", 0, "<v>", "</v>", 16, TRUE, "12"},
        {"x=<v>12</v>", 0, "<v>", nullptr, 16, TRUE, "12</v>"},
        {"x=<v>12</v>", 0, nullptr, "<v>", 16, TRUE, "x="},
        {"x=<v>12</v>", 0, nullptr, nullptr, 16, FALSE, nullptr},
        {"x=<v>12</v>", 0, "<w>", "</v>", 16, FALSE, nullptr},
        {"x=<v>12</v>", 0, "<v>", "</w>", 16, FALSE, nullptr},
        {"x=<v>12</v>", 0, "<v>", "</v>", 2, FALSE, nullptr},  // as long as the output: refused
        {"x=<v>12</v>", 0, "<v>", "</v>", 3, TRUE, "12"},
        {"x=<v>12</v>", 4, "<v>", "</v>", 16, FALSE, nullptr},  // begin marker past the length
        {"x=<v>12</v>", 8, "<v>", "</v>", 16, FALSE, nullptr},  // end marker past the length
        {"x=<v>12</v>", 7, "<v>", nullptr, 16, TRUE, "12"},     // runs to the length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.begin ? c.begin : "-") + " " + (c.end ? c.end : "-") + " " + std::to_string(c.len));
        char out[16];
        memset(out, 'q', sizeof(out));
        const DWORD len = c.len ? c.len : (DWORD)strlen(c.src);
        ASSERT_EQ(Utils_GetMidString(c.src, len, c.begin, c.end, out, c.outSize), c.result);
        // After a refusal the output is not looked at, so no promise is made about its content.
        if (c.result) {
            EXPECT_STREQ(out, c.out);
        }
    }
    char out[8];
    EXPECT_FALSE(Utils_GetMidString(nullptr, 3, "a", "b", out, sizeof(out)));
    EXPECT_FALSE(Utils_GetMidString("abc", 3, "a", "b", nullptr, 8));
}

TEST_F(UtilsTest, StrStrNSearchesWithinTheLimit)
{
    const char* text = "hello world";
    // The whole match must lie within the limit: "world" covers indexes 6 to 10, so 11 finds it
    // and 10 does not. A limit beyond the text stops at the terminator.
    EXPECT_EQ(Utils_StrStrN(text, "world", 11), text + 6);
    EXPECT_EQ(Utils_StrStrN(text, "world", 10), nullptr);
    EXPECT_EQ(Utils_StrStrN(text, "world", 100), text + 6);
    // An empty or null needle matches at once at the start, as an empty one does with strstr.
    EXPECT_EQ(Utils_StrStrN(text, "", 3), text);
    EXPECT_EQ(Utils_StrStrN(text, nullptr, 3), text);
    EXPECT_EQ(Utils_StrStrN(nullptr, "a", 3), nullptr);
    EXPECT_EQ(Utils_StrStrN(text, "xyz", 11), nullptr);
}

// strchr also finds the terminator of its own list when asked for a zero byte, so zero is tested
// separately. Upper-case digits are refused.
bool AllHex(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!strchr("0123456789abcdef", p[i]) || p[i] == '\0') return false;
    return true;
}

TEST_F(UtilsTest, RandomHexComesFromTheKernel)
{
    char a[40], b[40];
    memset(a, 'Z', sizeof(a));
    memset(b, 'Z', sizeof(b));
    // No size is passed and no terminator is written: exactly 32 characters change, and the caller
    // has to carry the length.
    Utils_GetRandomHex32(a);
    Utils_GetRandomHex32(b);
    EXPECT_TRUE(AllHex(a, 32));
    EXPECT_EQ(a[32], 'Z');  // no terminator
    // Two calls within one second differ: no time-seeded generator.
    EXPECT_NE(std::string(a, 32), std::string(b, 32));

    memset(a, 'Z', sizeof(a));
    Utils_GetRandomHex16(a);
    EXPECT_TRUE(AllHex(a, 16));
    EXPECT_EQ(a[16], 'Z');

    memset(a, 'Z', sizeof(a));
    Utils_GetRandomHexString(a, 7);
    EXPECT_TRUE(AllHex(a, 7));
    EXPECT_EQ(a[7], 'Z');

    // The secure form works for any length, not only up to 16.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char s[300];
        memset(s, 'Z', sizeof(s));
        // 257 is odd and above 256, so neither whole digit pairs nor a one-byte counter would do.
        ASSERT_TRUE(Utils_GetSecureRandomHexString(s, 257));
        ASSERT_TRUE(AllHex(s, 257));
        EXPECT_EQ(s[257], 'Z');
        seen.insert(std::string(s, 257));
    }
    // A set drops duplicates, so 20 entries prove that no two draws were equal.
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_FALSE(Utils_GetSecureRandomHexString(nullptr, 8));
}

TEST_F(UtilsTest, RandStaysInTheClassicRange)
{
    for (int i = 0; i < 1000; ++i) {
        // The flag is true on the first call only; the range must hold with it and without it.
        const int32_t v = Utils_Rand(i == 0);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

TEST_F(UtilsTest, AssertLogsAndReturns)
{
    // The call must come back: the checks below run only if it logs without ending the process.
    Utils_Assert();
    EXPECT_TRUE(m_sink.WaitCount("Utils_Assert!", 1));
    auto lines = m_sink.Lines("Utils_Assert!");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("[ERR]"), std::string::npos) << lines[0];
}

// ---- thread pools -----------------------------------------------------------

std::atomic<int> g_poolRuns{0};
// Runs on a pool thread. The int behind p must live until the work has run, and the atomic add
// keeps the sum right when workers overlap.
void PoolWork(void* p) { g_poolRuns.fetch_add(*static_cast<int*>(p)); }

TEST_F(UtilsTest, ThreadPoolRunsPostedWork)
{
    g_poolRuns = 0;
    QMT_THREADPOOLFLEX_HANDLE pool = Utils_CreateThreadPool(PoolWork, 0);
    ASSERT_NE(pool, nullptr);
    // Static storage keeps the numbers alive even if a failed check leaves the test while work is
    // still queued.
    static int values[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A null function makes the pool run the one given at creation. The loop variable is a
    // reference, so each post gets the address of its own array element.
    for (int& v : values) ASSERT_TRUE(Utils_PostWorkToThreadPool(pool, nullptr, &v));
    // 1 to 10 add up to 55, which is reached only when each item ran once. Waiting before the
    // destroy keeps the test independent of what that does with queued work.
    EXPECT_TRUE(corec::WaitFor([] { return g_poolRuns.load() == 55; }));
    EXPECT_TRUE(Utils_DestroyThreadPool(pool));

    EXPECT_FALSE(Utils_DestroyThreadPool(nullptr));
    EXPECT_TRUE(m_sink.WaitCount("Utils_DestroyThreadPool, Invalid hThreadPool[0]", 1));
    EXPECT_FALSE(Utils_PostWorkToThreadPool(nullptr, PoolWork, &values[0]));
    EXPECT_TRUE(m_sink.WaitCount("Utils_PostWorkToThreadPool, Invalid hThreadPool[0]", 1));
}

}  // namespace

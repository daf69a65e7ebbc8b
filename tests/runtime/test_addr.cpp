#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

using dtest::Hex;

QMT_ADDR_T V6(const uint8_t (&b)[16])
{
    QMT_ADDR_T a;
    EXPECT_EQ(0, QMT_MakeAddrByIPv6(b, 0, &a));
    return a;
}

// Texts every IPv6 parser accepts: ours must give glibc's bytes.
TEST(AddrIPv6Parse, AgreesWithGlibcOnValidTexts)
{
    const char* texts[] = {
        "::1",
        "1::",
        "::",
        "fe80::1:2",
        "::ffff:192.168.1.1",
        "2001:db8:0:0:1:0:0:1",
        "1:2:3:4:5:6:7:8",
        "2001:DB8::A",
        "1:2:3:4:5:6:1.2.3.4",
        "::1.2.3.4",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "0:0:0:0:0:0:0:0",
        "fe80::0001:0:0:a",
        "1:2:3::7:8",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        uint8_t ours[16], theirs[16];
        ASSERT_EQ(1, inet_pton(AF_INET6, t, theirs));
        ASSERT_EQ(0, QMT_InetPton(t, ours));
        EXPECT_EQ(Hex(theirs, 16), Hex(ours, 16));

        QMT_ADDR_T a;
        ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, t, 8080, &a));
        EXPECT_EQ(QMT_AF_INET6, a.family);
        EXPECT_EQ(8080, QMT_GetAddrPort(&a));
        EXPECT_EQ(Hex(theirs, 16), Hex(a.u.v6.addr, 16));
    }
}

// Malformed texts: refused by ours (and by glibc, so the refusals are not our quirks).
TEST(AddrIPv6Parse, RefusesMalformedTexts)
{
    const char* texts[] = {
        "1:::2",
        "1:2",
        "12345::1",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8:9:10:11",
        "1::2::3",
        "g::1",
        ":1::2",
        "1::2:",
        ":",
        ":::",
        "::1.2.3",
        "::256.1.1.1",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3.4x",
        "1:2:3:4:5:6:7",
        ":1:2:3:4:5:6:7",
        "abcde::",
        "::-1.2.3.4",
        "::1.2..3",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        uint8_t out[16] = {0xAA};
        uint8_t glibc[16];
        EXPECT_NE(1, inet_pton(AF_INET6, t, glibc));
        EXPECT_EQ(-1, QMT_InetPton(t, out));
        EXPECT_EQ(0xAA, out[0]) << "output touched on failure";
        QMT_ADDR_T a;
        EXPECT_EQ(-1, QMT_MakeAddrByString(QMT_AF_INET6, t, 1, &a));
    }
}

// Where this parser is deliberately more lenient than glibc.
TEST(AddrIPv6Parse, OwnRules)
{
    struct Case {
        const char* text;
        const char* same;  // the standard text it stands for
    } cases[] = {
        {" fe80 :: 1 ", "fe80::1"},  // white space anywhere is ignored
        {"\tfe80::\n1:2", "fe80::1:2"},
        {"::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},  // a gap beside 8 groups stands for nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t ours[16], want[16];
        ASSERT_EQ(1, inet_pton(AF_INET6, c.same, want));
        ASSERT_EQ(0, QMT_InetPton(c.text, ours));
        EXPECT_EQ(Hex(want, 16), Hex(ours, 16));
    }
    // A text longer than the 255-character work buffer is refused, not cut.
    std::string padded = "::1" + std::string(300, ' ') + "zz";
    uint8_t out[16];
    EXPECT_EQ(-1, QMT_InetPton(padded.c_str(), out));
    std::string spaced = "::1" + std::string(200, ' ');
    EXPECT_EQ(0, QMT_InetPton(spaced.c_str(), out));
}

TEST(AddrIPv4Parse, StrictDottedTable)
{
    struct Case {
        const char* text;
        int result;
        uint8_t bytes[4];
    } cases[] = {
        {"1.2.3.4", 0, {1, 2, 3, 4}},
        {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"0.0.0.0", 0, {0, 0, 0, 0}},
        {"010.2.3.4", 0, {10, 2, 3, 4}},  // digits simply accumulate
        {"1.2.3", -1, {}},
        {"1.2.3.4.", -1, {}},
        {"1.2.3.4.5", -1, {}},
        {"1..2.3", -1, {}},
        {".1.2.3", -1, {}},
        {"256.1.1.1", -1, {}},
        {"1.2.3.2555", -1, {}},
        {"", -1, {}},
        {"a.b.c.d", -1, {}},
        {" 1.2.3.4", -1, {}},
        {"1.2.3.4 ", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4] = {9, 9, 9, 9};
        ASSERT_EQ(c.result, QMT_InetPton(c.text, out));
        if (c.result == 0) {
            EXPECT_EQ(0, std::memcmp(out, c.bytes, 4));
        } else {
            EXPECT_EQ(9, out[0]);
        }
    }
    EXPECT_EQ(-1, QMT_InetPton(nullptr, nullptr));
}

TEST(AddrMake, ByStringIPv4ClassicConversion)
{
    // The classic conversion accepts its short forms; compare with the C library's.
    const char* texts[] = {"192.168.1.1", "127.1", "10.1.2", "0x7f.0.0.1", "1"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        in_addr want;
        ASSERT_EQ(1, inet_aton(t, &want));
        QMT_ADDR_T a;
        ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, t, 80, &a));
        EXPECT_EQ(QMT_AF_INET, QMT_GetAddrType(&a));
        uint32_t v = 0;
        ASSERT_EQ(0, QMT_GetAddrIPv4(&a, &v));
        EXPECT_EQ(want.s_addr, v);
        EXPECT_EQ(htons(80), a.port);
    }
    QMT_ADDR_T a;
    // Its error value cannot be told from the broadcast address: refused.
    EXPECT_EQ(-1, QMT_MakeAddrByString(QMT_AF_INET, "255.255.255.255", 80, &a));
    EXPECT_EQ(-1, QMT_MakeAddrByString(QMT_AF_INET, "not an address", 80, &a));
}

TEST(AddrMake, EmptyTextIsAnyAddressAndFamiliesAreChecked)
{
    for (const char* t : {static_cast<const char*>(nullptr), ""}) {
        QMT_ADDR_T a;
        std::memset(&a, 0x5A, sizeof(a));
        ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, t, 8080, &a));
        EXPECT_STREQ("0.0.0.0", QMT_GetAddrString(&a));
        EXPECT_EQ(8080, QMT_GetAddrPort(&a));
        const uint8_t zero[28 - 8] = {};
        EXPECT_EQ(0, std::memcmp(a.u.v4.zero, zero, sizeof(a.u.v4.zero)));

        ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, t, 8080, &a));
        EXPECT_EQ(QMT_AF_INET6, a.family);
        EXPECT_STREQ("::", QMT_GetAddrString(&a));
        EXPECT_EQ(8080, QMT_GetAddrPort(&a));
    }
    QMT_ADDR_T a;
    EXPECT_EQ(-1, QMT_MakeAddrByString(5, "", 8080, &a));
    EXPECT_EQ(-1, QMT_MakeAddrByString(5, "1.2.3.4", 8080, &a));
    EXPECT_EQ(-1, QMT_MakeAddrByString(QMT_AF_INET, "1.2.3.4", 8080, nullptr));
}

TEST(AddrText, IPv6CompressedForms)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0:0:0:0:0:0:0:1", "::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
        {"0:0:0:0:0:ffff:c0a8:101", "::ffff:192.168.1.1"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group is not compressed
        {"1:0:0:0:0:0:0:0", "1::"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"::c0a8:101", "::192.168.1.1"},
        {"FE80:0:0:0:0:0:0:ABCD", "fe80::abcd"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        QMT_ADDR_T a;
        ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, c.in, 0, &a));
        EXPECT_STREQ(c.out, QMT_GetAddrString(&a));
    }
}

// The printer against glibc's over addresses rich in zero runs.
TEST(AddrText, IPv6AgreesWithGlibcOverASweep)
{
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        uint8_t b[16];
        for (int g = 0; g < 8; ++g) {
            const unsigned kind = rng() % 4;
            const uint16_t v = kind < 2 ? 0 : (kind == 2 ? 0xffff : static_cast<uint16_t>(rng()));
            b[2 * g] = static_cast<uint8_t>(v >> 8);
            b[2 * g + 1] = static_cast<uint8_t>(v);
        }
        char want[INET6_ADDRSTRLEN];
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, b, want, sizeof(want)));
        QMT_ADDR_T a = V6(b);
        ASSERT_STREQ(want, QMT_GetAddrString(&a)) << Hex(b, 16);
        // and the text parses back to the same bytes
        uint8_t back[16];
        ASSERT_EQ(0, QMT_InetPton(want, back));
        ASSERT_EQ(0, std::memcmp(b, back, 16));
    }
}

TEST(AddrText, BufferSizesAndTermination)
{
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByIPv4(0xFFFFFFFFu, 1, &a));
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(buf, QMT_GetAddrStringEx(&a, buf, 16));
    EXPECT_STREQ("255.255.255.255", buf);
    char small[15];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(nullptr, QMT_GetAddrStringEx(&a, small, 15));
    EXPECT_EQ(nullptr, QMT_GetAddrStringEx(&a, small, 0));
    EXPECT_EQ(nullptr, QMT_GetAddrStringEx(nullptr, small, 15));

    const uint8_t full[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                              0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44};
    QMT_ADDR_T b = V6(full);
    const std::string text = "2001:db8:1234:5678:9abc:def0:1122:3344";
    std::string out(text.size() + 1, 'x');
    EXPECT_NE(nullptr, QMT_GetAddrStringEx(&b, out.data(), static_cast<uint32_t>(text.size() + 1)));
    EXPECT_STREQ(text.c_str(), out.c_str());
    EXPECT_EQ(nullptr, QMT_GetAddrStringEx(&b, out.data(), static_cast<uint32_t>(text.size())));

    QMT_ADDR_T other;
    std::memset(&other, 0, sizeof(other));
    other.family = 7;
    EXPECT_EQ(nullptr, QMT_GetAddrString(&other));
    EXPECT_EQ(nullptr, QMT_GetAddrString(nullptr));
}

TEST(AddrText, GetAddrStringBufferBelongsToTheThread)
{
    QMT_ADDR_T a, b;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "10.0.0.1", 0, &a));
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, "fe80::2", 0, &b));
    const char* mine = QMT_GetAddrString(&a);
    std::string theirs;
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) theirs = QMT_GetAddrString(&b);
    });
    t.join();
    EXPECT_STREQ("10.0.0.1", mine);
    EXPECT_EQ("fe80::2", theirs);
}

TEST(AddrAccess, FieldsAndNullArguments)
{
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByIPv4(htonl(0x7F000001), 4242, &a));
    EXPECT_EQ(4242, QMT_GetAddrPort(&a));
    EXPECT_EQ(0, QMT_SetAddrPort(&a, 1234));
    EXPECT_EQ(1234, QMT_GetAddrPort(&a));
    uint8_t v6[16];
    EXPECT_EQ(-1, QMT_GetAddrIPv6(&a, v6));
    QMT_ADDR_PLAIN_T plain;
    ASSERT_EQ(0, QMT_GetAddrPlain(&a, &plain));
    EXPECT_EQ(QMT_AF_INET, plain.family);
    EXPECT_EQ(1234, plain.port);
    const uint8_t lo[4] = {127, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(plain.addr, lo, 4));

    const uint8_t b[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    QMT_ADDR_T c;
    ASSERT_EQ(0, QMT_MakeAddrByIPv6(b, 53, &c));
    uint32_t v4;
    EXPECT_EQ(-1, QMT_GetAddrIPv4(&c, &v4));
    ASSERT_EQ(0, QMT_GetAddrIPv6(&c, v6));
    EXPECT_EQ(0, std::memcmp(v6, b, 16));
    ASSERT_EQ(0, QMT_GetAddrPlain(&c, &plain));
    EXPECT_EQ(QMT_AF_INET6, plain.family);
    EXPECT_EQ(0, std::memcmp(plain.addr, b, 16));

    EXPECT_EQ(-1, QMT_GetAddrType(nullptr));
    EXPECT_EQ(0, QMT_GetAddrPort(nullptr));
    EXPECT_EQ(-1, QMT_SetAddrPort(nullptr, 1));
    EXPECT_EQ(-1, QMT_GetAddrIPv4(nullptr, &v4));
    EXPECT_EQ(-1, QMT_GetAddrPlain(nullptr, &plain));
    EXPECT_EQ(-1, QMT_MakeAddrByIPv4(1, 1, nullptr));
    EXPECT_EQ(-1, QMT_MakeAddrByIPv6(b, 1, nullptr));
}

TEST(AddrSockAddr, FromSystemRecordsWithinTheRecordSize)
{
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(443);
    ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::7", &s6.sin6_addr));
    QMT_ADDR_T a;
    std::memset(&a, 0x77, sizeof(a));
    ASSERT_EQ(0, QMT_MakeAddrBySockAddr(&s6, sizeof(s6), &a));
    EXPECT_EQ(QMT_AF_INET6, a.family);  // the system's 10 never reaches a record
    EXPECT_EQ(443, QMT_GetAddrPort(&a));
    EXPECT_STREQ("2001:db8::7", QMT_GetAddrString(&a));

    sockaddr_in s4{};
    s4.sin_family = AF_INET;
    s4.sin_port = htons(80);
    s4.sin_addr.s_addr = htonl(0x0A000001);
    ASSERT_EQ(0, QMT_MakeAddrBySockAddr(&s4, sizeof(s4), &a));
    EXPECT_EQ(QMT_AF_INET, a.family);
    EXPECT_STREQ("10.0.0.1", QMT_GetAddrString(&a));
    const uint8_t zero[12] = {};
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(&a) + 16, zero, 12)) << "rest cleared";

    // A length above the record's 28 bytes would write past it.
    unsigned char big[64] = {};
    QMT_ADDR_T guard[2];
    std::memset(guard, 0x33, sizeof(guard));
    EXPECT_EQ(-1, QMT_MakeAddrBySockAddr(big, 29, &guard[0]));
    EXPECT_EQ(0x33, reinterpret_cast<unsigned char*>(&guard[0])[0]);
    EXPECT_EQ(-1, QMT_MakeAddrBySockAddr(big, 0, &a));
    EXPECT_EQ(-1, QMT_MakeAddrBySockAddr(big, -1, &a));
    EXPECT_EQ(-1, QMT_MakeAddrBySockAddr(nullptr, 16, &a));
}

TEST(AddrSockAddr, GetAddrBySockFd)
{
    QMT_SOCKET u = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    ASSERT_NE(QMT_INVALID_SOCKET, u);
    QMT_ADDR_T bindAddr;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", 0, &bindAddr));
    ASSERT_EQ(0, QMT_Bind(u, &bindAddr));
    QMT_ADDR_T local, peer;
    // Not connected: only the local query may run, and it must succeed alone.
    ASSERT_EQ(0, QMT_GetAddrBySockFd(u, &local, nullptr));
    EXPECT_STREQ("127.0.0.1", QMT_GetAddrString(&local));
    EXPECT_NE(0, QMT_GetAddrPort(&local));
    EXPECT_EQ(-1, QMT_GetAddrBySockFd(u, &local, &peer));
    EXPECT_EQ(-1, QMT_GetAddrBySockFd(u, nullptr, nullptr));
    QMT_CloseSocket(u, 0);

    // A connected IPv6 pair reports family 23 on both ends.
    QMT_SOCKET l = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    ASSERT_NE(QMT_INVALID_SOCKET, l);
    QMT_ADDR_T any6;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, "::1", 0, &any6));
    if (QMT_Bind(l, &any6) != 0) {
        QMT_CloseSocket(l, 0);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(0, QMT_Listen(l, 4));
    QMT_ADDR_T where;
    ASSERT_EQ(0, QMT_GetAddrBySockFd(l, &where, nullptr));
    EXPECT_EQ(QMT_AF_INET6, QMT_GetAddrType(&where));
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    ASSERT_EQ(0, QMT_ConnectWithTimeOut(c, &where, QMT_INFINITE));
    ASSERT_EQ(0, QMT_GetAddrBySockFd(c, &local, &peer));
    EXPECT_EQ(QMT_AF_INET6, local.family);
    EXPECT_EQ(QMT_AF_INET6, peer.family);
    EXPECT_STREQ("::1", QMT_GetAddrString(&peer));
    EXPECT_EQ(QMT_GetAddrPort(&where), QMT_GetAddrPort(&peer));
    QMT_CloseSocket(c, 0);
    QMT_CloseSocket(l, 0);
}

}  // namespace

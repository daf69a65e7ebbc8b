// Golden bytes of every QZ stream packet and the reader's rules for bad ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rudp/QZStreamPacket.h"
#include "rudp_test_util.h"

using namespace Kavrin;
using rudptest::Bytes;
using rudptest::Hex;

namespace {

// Copies the bytes out, so one buffer can be built into again before the copies are compared.
Bytes Out(const BYTE* p, DWORD n) { return Bytes(p, p + n); }

TEST(QZStreamPacket, GoldenBytes)
{
    BYTE b[64];
    const BYTE pay[3] = {0xAA, 0xBB, 0xCC};
    const DWORD seqs[3] = {7, 3, 5};
    struct Case {
        const char* name;
        // Filled by a real build in the first row alone, while the table is being initialised; the
        // other rows leave it 0 and are built below, in the order of the table.
        DWORD n;
        const char* hex;
    } cases[] = {
        {"heart", QZStreamPacket::BuildHeart(b, QZSTREAM_HEART, 0x0102, 0xA1B2C3D4), "000c 0000 0102 0000 a1b2c3d4"},
        {"heart_ret", 0, "000c 0100 0102 0000 a1b2c3d4"},
        {"data", 0, "0010 0300 0007 0003 00000102 00000102 aabbcc"},
        {"data_resend", 0, "0010 0301 0007 0003 00000102 00000102 aabbcc"},
        {"ack", 0, "0018 0400 0009 11223344 0003 00000007 00000003 00000005"},
        {"connect", 0, "0010 0500 0005 0000 00000000 00100000 11223344 00000320"},
        {"syn_ret", 0, "0010 0600 0011 0005 00000000 00000000 11223344"},
        {"fin", 0, "0010 0700 0011 0000 00000000 11223344"},
        {"fin_ret", 0, "0010 0800 0011 0000 00000000 11223344"},
        {"upper", 0, "000a 0900 0011 11223344 aabbcc"},
    };
    Bytes got[10];
    // Must come before the next build: b still holds the heart packet written while cases was
    // initialised, and BuildHeart below overwrites it.
    got[0] = Out(b, cases[0].n);
    got[1] = Out(b, QZStreamPacket::BuildHeart(b, QZSTREAM_HEART_RET, 0x0102, 0xA1B2C3D4));
    got[2] = Out(b, QZStreamPacket::BuildData(b, 7, 0x102, pay, 3, false));
    got[3] = Out(b, QZStreamPacket::BuildData(b, 7, 0x102, pay, 3, true));
    // The first field counts the numbers as well: 12 bytes of head and 3 times 4 make 24, written
    // 0018. The numbers keep the order given, 7, 3, 5.
    got[4] = Out(b, QZStreamPacket::BuildAck(b, 9, 0x11223344, seqs, 3));
    got[5] = Out(b, QZStreamPacket::BuildConnect(b, 5, 0x11223344, 800));
    got[6] = Out(b, QZStreamPacket::BuildSynRet(b, 0x11, 5, 0x11223344));
    got[7] = Out(b, QZStreamPacket::BuildFin(b, QZSTREAM_FIN, 0x11, 0x11223344));
    got[8] = Out(b, QZStreamPacket::BuildFin(b, QZSTREAM_FIN_RET, 0x11, 0x11223344));
    // Here the first field is the head alone, 10 bytes (000a), while the packet is 13 bytes long
    // with its payload.
    got[9] = Out(b, QZStreamPacket::BuildUpper(b, 0x11, 0x11223344, pay, 3));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], Hex(cases[i].hex)) << cases[i].name;
}

TEST(QZStreamPacket, SizesAtTheLimits)
{
    std::vector<BYTE> b(QZSTREAM_DATA_HEAD_LEN + QZSTREAM_DATA_PAYLOAD_MAX);
    std::vector<BYTE> pay(QZSTREAM_DATA_PAYLOAD_MAX, 0x5A);
    EXPECT_EQ(QZStreamPacket::BuildData(b.data(), 1, 1, pay.data(), (WORD)pay.size(), false), 9998u);
    EXPECT_EQ(QZStreamPacket::BuildUpper(b.data(), 1, 1, pay.data(), 1500), 1510u);
    // One byte past the 1500 limit is refused with length 0, not cut to fit.
    EXPECT_EQ(QZStreamPacket::BuildUpper(b.data(), 1, 1, pay.data(), 1501), 0u);
    // More than ten numbers are never written.
    DWORD seqs[12] = {};
    // Twelve are asked for and ten written: 12 + 10 * 4 = 52 bytes.
    EXPECT_EQ(QZStreamPacket::BuildAck(b.data(), 1, 1, seqs, 12), 52u);
}

TEST(QZStreamPacket, RawDatagramsAndShortHeads)
{
    // A value that no packet here carries, so the check after the failed GetType shows that the
    // output was left alone.
    DWORD type = 99;
    WORD link = 0;
    const BYTE raw[4] = {0x80, 0, 3, 0};
    const BYTE qz[6] = {0x00, 0x10, 0x03, 0x00, 0x12, 0x34};
    EXPECT_FALSE(QZStreamPacket::IsQZPacket(raw, 4));
    EXPECT_FALSE(QZStreamPacket::IsQZPacket(qz, 2));
    // Three bytes are enough because the type sits at offset 2; the link fills offsets 4 and 5, so
    // GetLink needs six.
    EXPECT_TRUE(QZStreamPacket::IsQZPacket(qz, 3));
    EXPECT_EQ(QZStreamPacket::GetType(qz, 2, &type), -1);
    EXPECT_EQ(type, 99u);
    EXPECT_EQ(QZStreamPacket::GetType(qz, 3, &type), 0);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(QZStreamPacket::GetLink(qz, 5, &link), -1);
    EXPECT_EQ(QZStreamPacket::GetLink(qz, 6, &link), 0);
    EXPECT_EQ(link, 0x1234);
}

// The head length must be 16 and the payload field must equal the bytes after the head. In the
// rows with head length 12 and 20 the payload field agrees with the claimed head (18 - 12 = 6, 20
// - 20 = 0), so it is the head length that gets them refused.
TEST(QZStreamPacket, DataIsTakenOnlyWithTheSixteenByteHead)
{
    struct Case {
        const char* name;
        const char* hex;
        bool ok;
    } cases[] = {
        {"good", "0010 0300 0007 0002 00000009 00000009 aabb", true},
        {"empty payload", "0010 0300 0007 0000 00000009 00000009", true},
        {"short of the head", "0010 0300 0007 0000 00000009 000000", false},
        {"head length 12", "000c 0300 0007 0006 00000009 00000009 aabb", false},
        {"head length 20", "0014 0300 0007 0000 00000009 00000009 aabbccdd", false},
        {"payload field too long", "0010 0300 0007 0003 00000009 00000009 aabb", false},
        {"payload field too short", "0010 0300 0007 0001 00000009 00000009 aabb", false},
        {"wrong type", "0010 0400 0007 0002 00000009 00000009 aabb", false},
    };
    for (const Case& c : cases) {
        const Bytes p = Hex(c.hex);
        QZSTREAM_DATA_VIEW v{};
        EXPECT_EQ(QZStreamPacket::ParseData(p.data(), (DWORD)p.size(), &v), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(v.wLink, 7);
            EXPECT_EQ(v.dwSeq, 9u);
            EXPECT_EQ(v.wPayloadLen, p.size() - 16);
            // The view points into the datagram and copies nothing, so p has to outlive v. With an
            // empty payload the pointer is the end of the datagram.
            EXPECT_EQ(v.pPayload, p.data() + 16);
        }
    }
}

// Code and window are optional tails: the code ends at byte 20, the window at byte 24. The 18-byte
// row still parses, with both as 0, and the 20-byte row has a code but window 0. A window above
// 800 is read as 800.
TEST(QZStreamPacket, ConnectFieldsAndWindowClamp)
{
    struct Case {
        const char* name;
        const char* hex;
        DWORD code;
        DWORD wnd;
    } cases[] = {
        {"full", "0010 0500 0005 0000 00000000 00100000 11223344 00000019", 0x11223344, 25},
        {"window 800", "0010 0500 0005 0000 00000000 00100000 11223344 00000320", 0x11223344, 800},
        {"window 801", "0010 0500 0005 0000 00000000 00100000 11223344 00000321", 0x11223344, 800},
        {"window huge", "0010 0500 0005 0000 00000000 00100000 11223344 ffffffff", 0x11223344, 800},
        {"no window", "0010 0500 0005 0000 00000000 00100000 11223344", 0x11223344, 0},
        {"no code", "0010 0500 0005 0000 00000000 00100000 1122", 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes p = Hex(c.hex);
        QZSTREAM_CONNECT_VIEW v{};
        ASSERT_TRUE(QZStreamPacket::ParseConnect(p.data(), (DWORD)p.size(), &v)) << c.name;
        EXPECT_EQ(v.wClientLink, 5) << c.name;
        EXPECT_EQ(v.dwRecognizeCode, c.code) << c.name;
        EXPECT_EQ(v.dwWindow, c.wnd) << c.name;
    }
}

TEST(QZStreamPacket, AckReadingAndAcknowledgementsBeyondWhatWasSent)
{
    // n is checked against the datagram; more than ten numbers are read as ten.
    const Bytes shortAck = Hex("0014 0400 0009 11223344 0003 00000007 00000003");
    QZSTREAM_ACK_VIEW v{};
    // Three numbers need 12 + 3 * 4 = 24 bytes and 20 arrive.
    EXPECT_FALSE(QZStreamPacket::ParseAck(shortAck.data(), (DWORD)shortAck.size(), &v));
    Bytes big = Hex("0000 0400 0009 11223344 000b");
    for (int i = 0; i < 11; ++i) big.insert(big.end(), {0, 0, 0, (BYTE)i});
    ASSERT_TRUE(QZStreamPacket::ParseAck(big.data(), (DWORD)big.size(), &v));
    EXPECT_EQ(v.wCount, 10);
    EXPECT_EQ(v.dwRecognizeCode, 0x11223344u);
    EXPECT_EQ(v.adwSeq[9], 9u);

    // Next new packet would be number 11 (0..10 sent).
    struct Case {
        const char* name;
        // Entry 0 is the highest received, entry 1 the one needed next, the rest are gaps. With 11
        // as the next new number, the needed one may equal 11 since everything sent may have
        // arrived; the others must stay below it.
        std::vector<DWORD> seqs;
        bool within;
    } cases[] = {
        {"all received", {10, 11}, true},    {"gap", {10, 4, 6}, true},
        {"highest beyond", {11, 11}, false}, {"need beyond", {10, 12}, false},
        {"gap beyond", {10, 4, 11}, false},  {"gap just below the next", {10, 4, 10}, true},
    };
    for (const Case& c : cases) {
        QZSTREAM_ACK_VIEW a{};
        a.wCount = (WORD)c.seqs.size();
        for (size_t i = 0; i < c.seqs.size(); ++i) a.adwSeq[i] = c.seqs[i];
        EXPECT_EQ(QZStreamPacket::AckWithinSent(a, 11), c.within) << c.name;
    }
    // Across the 32-bit wrap.
    QZSTREAM_ACK_VIEW w{};
    w.wCount = 2;
    w.adwSeq[0] = 0xFFFFFFFFu;
    w.adwSeq[1] = 0;
    // 0xFFFFFFFF was the last number sent before the count went round to 0, so it is below the
    // next number 0 although it is larger as a plain integer.
    EXPECT_TRUE(QZStreamPacket::AckWithinSent(w, 0));
    EXPECT_FALSE(QZStreamPacket::AckWithinSent(w, 0xFFFFFFFFu));
}

TEST(QZStreamPacket, FieldsOfBuiltPackets)
{
    // The count of an ACK is read as the peer sent it, beyond ten too.
    const Bytes ack = Hex("0000 0400 0009 11223344 000b");
    EXPECT_EQ(QZStreamPacket::AckCode(ack.data()), 0x11223344u);
    // ParseAck would give 10 here. AckCode and AckCount take no length, so the caller must know
    // that the 12 bytes of head are there.
    EXPECT_EQ(QZStreamPacket::AckCount(ack.data()), 11);
    BYTE b[32];
    const BYTE pay[1] = {0xAA};
    QZStreamPacket::BuildData(b, 7, 0x01020304, pay, 1, false);
    EXPECT_EQ(QZStreamPacket::DataSeq(b), 0x01020304u);
    QZStreamPacket::SetResend(b);
    EXPECT_EQ(Out(b, 17), Hex("0010 0301 0007 0001 01020304 01020304 aa"));
}

TEST(QZStreamPacket, CodesOfControlPackets)
{
    BYTE b[1600];
    DWORD code = 0;
    WORD child = 0, client = 0;
    QZStreamPacket::BuildSynRet(b, 3, 4, 0xCAFE);
    // The code takes the last four bytes, 16 to 19, so 19 bytes are refused. A FIN has its code at
    // 12 to 15 and needs 16 bytes.
    EXPECT_FALSE(QZStreamPacket::ParseSynRet(b, 19, &child, &client, &code));
    ASSERT_TRUE(QZStreamPacket::ParseSynRet(b, 20, &child, &client, &code));
    EXPECT_EQ(child, 3);
    EXPECT_EQ(client, 4);
    EXPECT_EQ(code, 0xCAFEu);
    QZStreamPacket::BuildFin(b, QZSTREAM_FIN, 3, 0xBEEF);
    EXPECT_FALSE(QZStreamPacket::ParseFinCode(b, 15, &code));
    ASSERT_TRUE(QZStreamPacket::ParseFinCode(b, 16, &code));
    EXPECT_EQ(code, 0xBEEFu);
    QZStreamPacket::BuildHeart(b, QZSTREAM_HEART, 3, 0xD00D);
    ASSERT_TRUE(QZStreamPacket::ParseHeartCode(b, 12, &code));
    EXPECT_EQ(code, 0xD00Du);

    const BYTE* pay = nullptr;
    DWORD len = 0;
    BYTE big[1500] = {};
    const DWORD n = QZStreamPacket::BuildUpper(b, 3, 0xF00D, big, 1500);
    ASSERT_TRUE(QZStreamPacket::ParseUpper(b, n, &code, &pay, &len));
    EXPECT_EQ(len, 1500u);
    EXPECT_EQ(code, 0xF00Du);
    // 1511 - 10 = 1501 bytes of payload is over the limit; the array has 1600 bytes, so the length
    // stays inside it.
    EXPECT_FALSE(QZStreamPacket::ParseUpper(b, 1511, &code, &pay, &len));
    // A head with no payload is refused here, while ParseData accepts an empty payload.
    EXPECT_FALSE(QZStreamPacket::ParseUpper(b, 10, &code, &pay, &len));
}

}  // namespace

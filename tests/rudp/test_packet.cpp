// The wire bytes of every packet kind, and the reader's view of hostile headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rudp/QZUdpPacket.h"

using namespace Kavrin;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads two digits as one byte and skips blanks, which may stand only between bytes: "0C 81" gives
// 0C and 81. An empty string gives an empty vector, which the tables use for "nothing written".
Bytes Hex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// The builder is a plain function pointer, so the lambdas in the table cannot capture anything.
struct GoldenCase {
    const char* name;
    Bytes (*make)();
    const char* hex;
};

// Runs a writer on a 64-byte buffer, more than the 28 bytes of the longest header, and cuts it to
// the length returned. The 0xEE filling makes a byte that was counted but not written show up in
// the comparison.
Bytes Make(DWORD (*fn)(BYTE*))
{
    Bytes b(64, 0xEE);
    b.resize(fn(b.data()));
    return b;
}

// Fields are big-endian. Byte 4 is the header length: 12 for control packets, and 16, 20 or 28 for
// DATA of version 0, 1 or 2. In control packets byte 5 is version * 64 + type, so INIT v2 is 2 *
// 64 + 1 = 0x81. In DATA its upper two bits hold the fragment kind instead, C0 for a whole
// message, and versions 1 and 2 carry their number at offset 18.
const GoldenCase kGolden[] = {
    {"INIT v2",
     [] { return Make([](BYTE* p) { return QZUdpPacket::WriteCtrl(p, QZUDP_INIT_PACKET, 2, 0x0102, 0xA1B2C3D4); }); },
     "52554450 0C 81 0102 A1B2C3D4"},
    {"INIT_ACK keeps header length 12",
     [] { return Make([](BYTE* p) { return QZUdpPacket::WriteInitAck(p, 2, 0x0102, 0xA1B2C3D4, 0x4FFF); }); },
     "52554450 0C 82 0102 A1B2C3D4 4FFF"},
    {"ACK", [] { return Make([](BYTE* p) { return QZUdpPacket::WriteAck(p, 1, 7, 0x11223344, 9, 0xFFFFFFFF); }); },
     "52554450 0C 44 0007 11223344 00000009 FFFFFFFF"},
    {"FIN", [] { return Make([](BYTE* p) { return QZUdpPacket::WriteCtrl(p, QZUDP_FIN_PACKET, 2, 3, 5); }); },
     "52554450 0C 85 0003 00000005"},
    {"FIN_RET", [] { return Make([](BYTE* p) { return QZUdpPacket::WriteCtrl(p, QZUDP_FIN_RET_PACKET, 0, 3, 5); }); },
     "52554450 0C 06 0003 00000005"},
    {"HEART", [] { return Make([](BYTE* p) { return QZUdpPacket::WriteCtrl(p, QZUDP_HEART_PACKET, 2, 3, 5); }); },
     "52554450 0C 87 0003 00000005"},
    {"HEART_RET",
     [] { return Make([](BYTE* p) { return QZUdpPacket::WriteCtrl(p, QZUDP_HEART_RET_PACKET, 2, 3, 5); }); },
     "52554450 0C 88 0003 00000005"},
    {"DATA v0 whole",
     [] {
         return Make(
             [](BYTE* p) { return QZUdpPacket::WriteDataHead(p, 0, QZUDP_FRAG_WHOLE, 9, 1, 0xFFFFFFFF, 4, 7); });
     },
     "52554450 10 C0 0009 00000001 FFFFFFFF"},
    {"DATA v1 first",
     [] { return Make([](BYTE* p) { return QZUdpPacket::WriteDataHead(p, 1, QZUDP_FRAG_FIRST, 9, 2, 5, 4, 7); }); },
     "52554450 14 00 0009 00000002 00000005 0004 01 00"},
    {"DATA v2 last",
     [] {
         return Make([](BYTE* p) { return QZUdpPacket::WriteDataHead(p, 2, QZUDP_FRAG_LAST, 9, 3, 5, 4, 0xCAFEBABE); });
     },
     "52554450 1C 80 0009 00000003 00000005 0004 02 00 CAFEBABE 00000000"},
    {"DATA v3 has no form",
     [] { return Make([](BYTE* p) { return QZUdpPacket::WriteDataHead(p, 3, 0, 9, 3, 5, 4, 1); }); }, ""},
};

TEST(RudpPacket, GoldenBytes)
{
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make(), Hex(c.hex));
    }
}

struct InvalidCase {
    const char* name;
    const char* data;
    const char* answer;  // "" for no answer
};

// In the answered cases the DATA's sender id at offset 16 becomes the session id of the answer,
// and its version moves from offset 18 into the upper bits of byte 5: version 2 with type 9 gives
// 0x89, version 1 gives 0x49.
const InvalidCase kInvalid[] = {
    {"v2 DATA: version bits, sender id and code copied",
     "52554450 1C 80 0009 00000003 00000005 0004 02 00 CAFEBABE 00000000 AA", "52554450 0C 89 0004 CAFEBABE"},
    {"v1 DATA: code FFFFFFFF", "52554450 14 C0 0009 00000003 00000005 1234 01 00 AA", "52554450 0C 49 1234 FFFFFFFF"},
    {"v0 DATA: no answer", "52554450 10 C0 0009 00000003 00000005 AA", ""},
    {"odd header length 24: all zero", "52554450 18 C0 0009 00000003 00000005 1234 01 00 AABBCCDD",
     "52554450 0C 09 0000 00000000"},
    {"header beyond the datagram: no answer", "52554450 1C C0 0009 00000003 00000005 1234", ""},
    {"too short", "52554450 1C C0 0009 000000", ""},
};

TEST(RudpPacket, InvalidAnswers)
{
    for (const InvalidCase& c : kInvalid) {
        SCOPED_TRACE(c.name);
        const Bytes in = Hex(c.data);
        // An answer has 12 bytes or none; a return of 0 empties the vector, which then equals the
        // empty expectation.
        Bytes out(12, 0xEE);
        const DWORD n = QZUdpPacket::WriteInvalidFor(in.data(), (DWORD)in.size(), out.data());
        out.resize(n);
        EXPECT_EQ(out, Hex(c.answer));
    }
}

TEST(RudpPacket, MagicAndHeadReading)
{
    const Bytes ok = Hex("52554450 0C 81 0102 A1B2C3D4");
    EXPECT_TRUE(QZUdpPacket::IsRUDP(ok.data(), 12));
    // The bytes are the same and only the stated length is one short of the smallest header.
    EXPECT_FALSE(QZUdpPacket::IsRUDP(ok.data(), 11));
    const Bytes bad = Hex("52554451 0C 81 0102 A1B2C3D4");
    EXPECT_FALSE(QZUdpPacket::IsRUDP(bad.data(), 12));
    EXPECT_FALSE(QZUdpPacket::IsRUDP(nullptr, 12));
    QZUDP_HEAD_VIEW v{};
    ASSERT_TRUE(QZUdpPacket::ReadHead(ok.data(), 12, &v));
    EXPECT_EQ(v.byPacketType, QZUDP_INIT_PACKET);
    // Byte 5 is 0x81: the low six bits give type 1, the upper two give 2.
    EXPECT_EQ(v.byHighBits, 2);
    EXPECT_EQ(v.wSessionId, 0x0102);
    EXPECT_EQ(v.dwCodeOrSeq, 0xA1B2C3D4u);
    EXPECT_FALSE(QZUdpPacket::ReadHead(ok.data(), 11, &v));
}

TEST(RudpPacket, SequenceOrderWraps)
{
    // The difference is taken modulo 2^32 and read as signed, so 0 comes one after FFFFFFFF, and
    // FFFFFFF0 lies 21 before 5. A plain comparison would put both the wrong way round.
    EXPECT_GT(QZUdpPacket::SeqDiff(0, 0xFFFFFFFFu), 0);
    EXPECT_LT(QZUdpPacket::SeqDiff(0xFFFFFFF0u, 5), 0);
    EXPECT_EQ(QZUdpPacket::SeqDiff(130, 2), 128);
}

}  // namespace

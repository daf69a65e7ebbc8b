// OCTET STRINGs, their envelope and Base64, against `openssl asn1parse` and python3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/Base64Asn1.h"
#include "crypto/SSLTrans.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"

using namespace ctest_util;

namespace {

// Checks three encodings in both directions: the DER OCTET STRING of an SSL object, the
// indefinite-length envelope around it, and Base64 with line breaks. Encoder output is compared
// with fixed bytes, openssl's parser or python, then decoders are given good, damaged and cut
// input. Buffers are tried at the exact size needed and one byte below, where the result must be
// -1. CoreTest starts the core and supplies m_dir, where the files for the outside commands are
// written.
class Asn1 : public CoreTest {
protected:
};

// Bytes step by 31 modulo 256, an odd step, so no value repeats within 256 bytes and a shifted or
// swapped byte shows up. Sample(5) is 07 26 45 64 83.
Bytes Sample(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 31 + 7);
    return b;
}

TEST_F(Asn1, OctetStringSlots)
{
    Kavrin::CSSLTransInterface* p = CoreBase_CreateSSLTrans();
    ASSERT_NE(nullptr, p);
    const Bytes five = Sample(5);
    BYTE out[512];
    // Tag, length and five content bytes make 7, which is both the result and the smallest buffer
    // accepted.
    EXPECT_EQ(7, p->SSLTrans_ASN1_Encode(five.data(), 5, out, 7));
    EXPECT_EQ("0405" + Hex(five), Hex(out, 7));
    EXPECT_EQ(-1, p->SSLTrans_ASN1_Encode(five.data(), 5, out, 6));

    // Long form of the length, checked by openssl's own parser.
    const Bytes big = Sample(200);
    // Lengths above 127 need the long form: 0x81 says one length byte follows, 0xC8 is 200. The
    // header is then 3 bytes and the total 203.
    ASSERT_EQ(203, p->SSLTrans_ASN1_Encode(big.data(), 200, out, sizeof(out)));
    EXPECT_EQ("0481c8", Hex(out, 3));
    WriteFile(m_dir + "/der.bin", Bytes(out, out + 203));
    std::string parsed;
    ASSERT_EQ(0, dtest::RunCommand("openssl asn1parse -inform DER -in " + m_dir + "/der.bin", &parsed));
    // openssl pads the length to four columns, hence the space before 200.
    EXPECT_NE(std::string::npos, parsed.find("hl=3 l= 200 prim: OCTET STRING")) << parsed;

    BYTE content[256];
    EXPECT_EQ(200, p->SSLTrans_ASN1_Decode(out, 203, content, sizeof(content)));
    EXPECT_EQ(Hex(big), Hex(content, 200));
    EXPECT_EQ(-1, p->SSLTrans_ASN1_Decode(out, 203, content, 199));
    // Three refusals: an OCTET STRING without content, an INTEGER tag, and a header that promises
    // 5 bytes where 2 follow.
    const BYTE empty[] = {0x04, 0x00}, integer[] = {0x02, 0x01, 0x05}, cut[] = {0x04, 0x05, 1, 2};
    EXPECT_EQ(-1, p->SSLTrans_ASN1_Decode(empty, 2, content, sizeof(content)));
    EXPECT_EQ(-1, p->SSLTrans_ASN1_Decode(integer, 3, content, sizeof(content)));
    EXPECT_EQ(-1, p->SSLTrans_ASN1_Decode(cut, 4, content, sizeof(content)));
    CoreBase_DestroySSLTrans(p);
}

TEST_F(Asn1, Envelope)
{
    const BYTE two[] = {0x01, 0x02};
    BYTE out[64];
    // 30 80 opens the sequence, 04 02 01 02 is the OCTET STRING and 00 00 closes it: 2 + 4 + 2 = 8
    // bytes.
    ASSERT_EQ(8, ASN1_Encode(two, 2, out, sizeof(out)));
    EXPECT_EQ("3080040201020000", Hex(out, 8));
    // openssl reads it as a SEQUENCE of indefinite length holding the OCTET STRING.
    WriteFile(m_dir + "/env.bin", Bytes(out, out + 8));
    std::string parsed;
    ASSERT_EQ(0, dtest::RunCommand("openssl asn1parse -inform DER -in " + m_dir + "/env.bin", &parsed));
    EXPECT_NE(std::string::npos, parsed.find("cons: SEQUENCE")) << parsed;
    EXPECT_NE(std::string::npos, parsed.find("prim: OCTET STRING")) << parsed;
    EXPECT_EQ(-1, ASN1_Encode(two, 2, out, 7));

    BYTE content[8];
    EXPECT_EQ(2, ASN1_Decode(out, 8, content, sizeof(content)));
    EXPECT_EQ("0102", Hex(content, 2));
    // Spoils the second closing zero; the decoder checks the end mark and not just the content.
    out[7] = 0x01;
    EXPECT_EQ(-1, ASN1_Decode(out, 8, content, sizeof(content)));
    // Starting at offset 2 with length 4 leaves out the spoiled byte, so this succeeds although
    // out is still changed.
    EXPECT_EQ(2, ASN1_Decode(out + 2, 4, content, sizeof(content)));  // a bare OCTET STRING
    // 0x31 is the tag of a SET where the envelope needs 0x30.
    const BYTE other[] = {0x31, 0x80, 0x04, 0x00, 0x00, 0x00};
    EXPECT_EQ(-1, ASN1_Decode(other, sizeof(other), content, sizeof(content)));
    EXPECT_EQ(-1, ASN1_Encode(nullptr, 2, out, sizeof(out)));
    EXPECT_EQ(-1, ASN1_Decode(out, 0, content, sizeof(content)));
}

TEST_F(Asn1, Base64EncodeAgainstPython)
{
    // 1 to 3 bytes cover each kind of '=' padding, 59 to 62 surround the 60 bytes that fill one
    // line of 80, and 200 gives several lines.
    for (size_t n : {1u, 2u, 3u, 59u, 60u, 61u, 62u, 200u}) {
        const Bytes data = Sample(n);
        char out[512];
        const int32_t r = Base64Encode(data.data(), (int32_t)n, out, sizeof(out));
        ASSERT_GT(r, 0) << n;
        const std::string text(out, (size_t)r);
        // Python's text without line breaks, and ours with CR LF after every 80.
        std::string ref =
            Python(m_dir, "import base64\nprint(base64.b64encode(bytes.fromhex('" + Hex(data) + "')).decode())\n");
        std::string expect;
        // Counts only characters from whole groups of three bytes; a padded last group gets no
        // line break after it. For 59 bytes full is 76, so the 80th character ends the text. For
        // 60 it is 80, and CR LF follows even though nothing comes after.
        const size_t full = (n / 3) * 4;
        for (size_t i = 0; i < ref.size(); ++i) {
            expect += ref[i];
            if ((i + 1) % 80 == 0 && i + 1 <= full) expect += "\r\n";
        }
        EXPECT_EQ(expect, text) << n;
    }
    const Bytes three = Sample(3);
    char out[128];
    // Four bytes of room are enough, so the encoder asks for none for a terminating zero.
    EXPECT_EQ(4, Base64Encode(three.data(), 3, out, 4));
    EXPECT_EQ(-1, Base64Encode(three.data(), 3, out, 3));
    const Bytes sixty = Sample(60);
    // 80 characters and the closing CR LF, which counts towards the room needed.
    EXPECT_EQ(82, Base64Encode(sixty.data(), 60, out, 82));
    EXPECT_EQ(-1, Base64Encode(sixty.data(), 60, out, 81));
    EXPECT_EQ(-1, Base64Encode(three.data(), 0, out, 128));
}

TEST_F(Asn1, Base64DecodeKeepsToItsOutput)
{
    BYTE out[16];
    memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(3, Base64Decode("TWFu", 4, out, sizeof(out)));
    EXPECT_EQ("4d616e00", Hex(out, 4));  // with the zero byte behind
    EXPECT_EQ(1, Base64Decode("TQ==", 4, out, sizeof(out)));
    EXPECT_EQ(2, Base64Decode("TWE=", 4, out, sizeof(out)));
    // CR and LF are skipped: 8 of the 10 characters carry data and give 6 bytes.
    EXPECT_EQ(6, Base64Decode("TWFu\r\nTWFu", 10, out, sizeof(out)));
    EXPECT_EQ("4d616e4d616e00", Hex(out, 7));

    // Room for the bytes and the zero byte, never more.
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(-1, Base64Decode("TWFuTWFu", 8, out, 6));
    // The byte just behind the stated size of 6 is untouched, although the array itself is larger.
    EXPECT_EQ(0xEE, out[6]);
    EXPECT_EQ(6, Base64Decode("TWFuTWFu", 8, out, 7));
    // A last group cut short is refused.
    EXPECT_EQ(-1, Base64Decode("TWFuTW", 6, out, sizeof(out)));
    EXPECT_EQ(-1, Base64Decode("TWFu\r\nT", 7, out, sizeof(out)));
    EXPECT_EQ(-1, Base64Decode("TWFu", 4, nullptr, 16));
    EXPECT_EQ(-1, Base64Decode("TWFu", 0, out, 16));

    // A round trip through python's line-broken encoding.
    const Bytes data = Sample(150);
    // encodebytes breaks lines after 76 characters with LF alone, so the decoder must not depend
    // on the encoder's own CR LF after 80.
    const std::string text = Python(m_dir, "import base64,sys\nsys.stdout.write(base64.encodebytes(bytes.fromhex('" +
                                               Hex(data) + "')).decode())\n");
    BYTE back[160];
    ASSERT_EQ(150, Base64Decode(text.c_str(), (DWORD)text.size(), back, sizeof(back)));
    EXPECT_EQ(Hex(data), Hex(back, 150));
}

}  // namespace

// The core's flat crypto functions against Debian's python3 (hashlib, hmac, base64,
// cryptography): digests raw and as text, HMAC, ChaCha20, Base64, the ASN.1
// envelope, and the secure random text of the utilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "crypto/SSLTrans.h"
#include "dered_test_support.h"
#include "pool_core_fixture.h"

namespace {

using dtest::Hex;

// The cast matters where char is signed: toupper is undefined for negative values other than EOF.
std::string Upper(std::string s)
{
    for (char& c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// The bytes 0, 7, 14, ... of the given length.
std::vector<BYTE> Pattern(size_t n)
{
    std::vector<BYTE> v(n);
    // The product wraps at 256, so byte 37 is 259 - 256 = 3. As 7 is odd, 256 bytes in a row hold
    // each value once, zero bytes included.
    for (size_t i = 0; i < n; i++) v[i] = (BYTE)(i * 7);
    return v;
}

// Runs a python3 expression over the hex arguments a, b, c (as bytes) and returns
// what it prints, without the line break print adds.
std::string Python(const std::string& expr, const std::vector<BYTE>& a, const std::vector<BYTE>& b = {},
                   const std::vector<BYTE>& c = {})
{
    // The bytes travel as hex in quotes, so an empty vector is still an argument and a, b and c
    // can be unpacked every time. The expression stands inside double quotes for the shell and
    // must use single quotes itself.
    std::string cmd = dtest::Python3() +
                      " -c \"import sys,hashlib,hmac,base64;"
                      "a,b,c=[bytes.fromhex(x) for x in sys.argv[1:4]];"
                      "print(" +
                      expr + ")\" '" + Hex(a) + "' '" + Hex(b) + "' '" + Hex(c) + "'";
    std::string out;
    EXPECT_EQ(0, dtest::RunCommand(cmd, &out)) << cmd;
    if (!out.empty() && out.back() == '\n') out.pop_back();  // the one print adds
    return out;
}

using ComCrypto = pooltest::PoolCoreTest;

// The parameter is the number of bytes to digest.
class ComDigest : public ComCrypto, public ::testing::WithParamInterface<size_t> {};

TEST_P(ComDigest, MatchesHashlib)
{
    const std::vector<BYTE> data = Pattern(GetParam());
    // The empty case passes a null pointer on purpose: null is allowed when the length is 0,
    // though it is refused with a length of 3 further down.
    const void* p = data.empty() ? nullptr : data.data();

    // MD5 as text: exactly 32 digits, nothing behind them.
    char szMD5[40];
    // The filling shows where writing ends. This MD5 text gets no terminator, so it is compared by
    // length and place 32 must still hold its mark.
    memset(szMD5, '#', sizeof(szMD5));
    ASSERT_TRUE(CoreBase_MD5(p, (DWORD)data.size(), szMD5, FALSE));
    const std::string strMD5 = Python("hashlib.md5(a).hexdigest()", data);
    EXPECT_EQ(strMD5, std::string(szMD5, 32));
    EXPECT_EQ('#', szMD5[32]);
    ASSERT_TRUE(CoreBase_MD5(p, (DWORD)data.size(), szMD5, TRUE));
    EXPECT_EQ(Upper(strMD5), std::string(szMD5, 32));
    BYTE byMD5[16];
    ASSERT_TRUE(CoreBase_MD5Raw(p, (DWORD)data.size(), byMD5));
    EXPECT_EQ(strMD5, Hex(byMD5, 16));

    // A 32-byte digest, raw and as terminated text.
    auto check32 = [&](const char* pExpr, const std::function<BOOL(BYTE*)>& fnRaw,
                       const std::function<BOOL(char*)>& fnHex) {
        // Names the digest in a failure message, since two of them share this code. An ASSERT in
        // here leaves just the lambda, so the second digest is checked even if the first fails.
        SCOPED_TRACE(pExpr);
        const std::string strWant = Python(pExpr, data);
        BYTE byRaw[32];
        ASSERT_TRUE(fnRaw(byRaw));
        EXPECT_EQ(strWant, Hex(byRaw, 32));
        // 64 digits and the terminator. Unlike the MD5 text this one is terminated, and the string
        // comparison depends on it.
        char szHex[65];
        memset(szHex, '#', sizeof(szHex));
        ASSERT_TRUE(fnHex(szHex));
        EXPECT_STREQ(strWant.c_str(), szHex);
    };
    check32(
        "hashlib.new('sm3',a).hexdigest()",
        [&](BYTE* pOut) { return CoreBase_SM3_Original(p, (DWORD)data.size(), pOut); },
        [&](char* pOut) { return CoreBase_SM3HexStr(p, (DWORD)data.size(), pOut); });
    check32(
        "hashlib.sha256(a).hexdigest()", [&](BYTE* pOut) { return CoreBase_StrSHA256(p, (int32_t)data.size(), pOut); },
        [&](char* pOut) { return CoreBase_SHA256HexStr(p, (DWORD)data.size(), pOut); });
}

// 64 is the block size of all three digests, so its padding needs a further block. 0 has padding
// alone, and 1000 runs over several blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, ComDigest, ::testing::Values(0, 3, 64, 1000));

// Lengths in bytes. A key of 100 is longer than the 64-byte block and so is hashed before use; 0
// and 16 are filled up with zeros.
struct HmacCase {
    size_t key;
    size_t data;
};

class ComHmac : public ComCrypto, public ::testing::WithParamInterface<HmacCase> {};

TEST_P(ComHmac, MatchesPythonHmac)
{
    const std::vector<BYTE> key = Pattern(GetParam().key);
    std::vector<BYTE> data = Pattern(GetParam().data);
    // Makes the data differ from the key, which comes from the same pattern.
    for (BYTE& b : data) b ^= 0x5A;
    BYTE byOut[32];
    // The argument order differs between the two functions: data before key here, key before data
    // in the SHA-256 one. In the python call a is the data and b the key.
    ASSERT_TRUE(CoreBase_HMAC_MD5_Encrypt(data.data(), (DWORD)data.size(), key.data(), (DWORD)key.size(), byOut));
    EXPECT_EQ(Python("hmac.new(b,a,'md5').hexdigest()", data, key), Hex(byOut, 16));
    ASSERT_TRUE(CoreBase_HMAC_SHA256(key.data(), (DWORD)key.size(), data.data(), (int32_t)data.size(), byOut, 0));
    EXPECT_EQ(Python("hmac.new(b,a,'sha256').hexdigest()", data, key), Hex(byOut, 32));
}

INSTANTIATE_TEST_SUITE_P(Keys, ComHmac,
                         ::testing::Values(HmacCase{0, 10}, HmacCase{16, 0}, HmacCase{16, 100}, HmacCase{100, 300}));

TEST_F(ComCrypto, HmacWithAFlagIsRefusedNotReportedAsDone)
{
    BYTE byOut[32];
    memset(byOut, 0xEE, sizeof(byOut));
    CoreBase_SetLastError(0);
    // A last argument other than 0 must fail outright and leave the output alone, so that the
    // caller cannot take old bytes for a result.
    EXPECT_FALSE(CoreBase_HMAC_SHA256("key", 3, "data", 4, byOut, 1));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_HMAC_SHA256("key", 3, "data", 4, byOut, -1));
    for (BYTE b : byOut) EXPECT_EQ(0xEE, b);
}

TEST_F(ComCrypto, MissingArgumentsAreRefused)
{
    BYTE byOut[64];
    char szOut[65];
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_MD5("abc", 3, nullptr, FALSE));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_SHA256HexStr(nullptr, 3, szOut));
    // The length is signed here, so a negative one has to be refused before it becomes a huge
    // unsigned size.
    EXPECT_FALSE(CoreBase_StrSHA256("abc", -1, byOut));
    // A null key is refused because its length is 5; an empty key of length 0 is accepted in the
    // table above.
    EXPECT_FALSE(CoreBase_HMAC_MD5_Encrypt("abc", 3, nullptr, 5, byOut));
    EXPECT_FALSE(CoreBase_SM3_Original("abc", 3, nullptr));
}

// Runs without the fixture and so without a core. The digest functions share one crypto object
// that exists while the core is initialised, and each call must fail cleanly when it is null.
TEST(ComCryptoUninitialised, DigestsNeedTheSharedObject)
{
    char szOut[65];
    BYTE byOut[32];
    EXPECT_EQ(nullptr, Interim_GetCryptionIns());
    EXPECT_FALSE(CoreBase_SHA256HexStr("abc", 3, szOut));
    EXPECT_FALSE(CoreBase_MD5("abc", 3, szOut, FALSE));
    EXPECT_FALSE(CoreBase_HMAC_SHA256("k", 1, "abc", 3, byOut, 0));
    DWORD dwLen = 0;
    EXPECT_FALSE(CoreBase_CHACHA20(byOut, &dwLen, byOut, 4, byOut, 0, byOut));
}

TEST_F(ComCrypto, ChaCha20MatchesCryptography)
{
    const std::vector<BYTE> key = Pattern(32);
    std::vector<BYTE> nonce(12);
    for (size_t i = 0; i < nonce.size(); i++) nonce[i] = (BYTE)(0xA0 + i);
    const std::vector<BYTE> data = Pattern(200);
    // 300 is above 255 and shows the reduction: 300 % 255 = 45, so the counter word is 2d2d2d2d.
    // For 7 it is 07070707.
    for (DWORD dwCounter : {0u, 7u, 300u}) {
        std::vector<BYTE> out(data.size());
        DWORD dwOutLen = 0;
        ASSERT_TRUE(CoreBase_CHACHA20(out.data(), &dwOutLen, data.data(), (DWORD)data.size(), key.data(), dwCounter,
                                      nonce.data()));
        ASSERT_EQ(data.size(), dwOutLen);
        // The counter word is four bytes of the counter modulo 255.
        std::vector<BYTE> iv(16, (BYTE)(dwCounter % 255));
        // Python's ChaCha20 takes 16 bytes, the counter word first and the 12 nonce bytes behind
        // it. As the four counter bytes are equal, their order does not matter.
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
        const std::string expect = Python(
            "__import__('cryptography.hazmat.primitives.ciphers',fromlist=['x']).Cipher(__import__("
            "'cryptography.hazmat.primitives.ciphers.algorithms',fromlist=['x']).ChaCha20(b,c),mode=None)"
            ".encryptor().update(a).hex()",
            data, key, iv);
        EXPECT_EQ(expect, Hex(out)) << dwCounter;
    }
}

class ComBase64 : public ComCrypto, public ::testing::WithParamInterface<size_t> {};

TEST_P(ComBase64, EncodesWithBreaksEvery80AndDecodesWithinTheSize)
{
    const std::vector<BYTE> data = Pattern(GetParam());
    // CR LF after every line of 80 characters of whole groups; never after the padded group.
    const std::string strExpect = Python(
        "''.join(c+(chr(13)+chr(10) if len(c)==80 and not c.endswith('=') else '') for c in "
        "(lambda s:[s[i:i+80] for i in range(0,len(s),80)])(base64.b64encode(a).decode()))",
        data);
    // Eight marked characters more than needed, so the returned length and not the buffer size
    // decides what is compared.
    std::vector<char> text(strExpect.size() + 8, '#');
    int32_t n = CoreBase_Base64Encode(data.data(), (int32_t)data.size(), text.data(), (int32_t)text.size());
    ASSERT_EQ((int32_t)strExpect.size(), n);
    EXPECT_EQ(strExpect, std::string(text.data(), (size_t)n));
    // Too little room is refused, and the text must stay as it was because it is decoded below.
    EXPECT_EQ(-1, CoreBase_Base64Encode(data.data(), (int32_t)data.size(), text.data(), 3));

    // Both decoding forms give the bytes back, with a zero byte behind them.
    std::vector<BYTE> out(data.size() + 4, 0xEE);
    ASSERT_EQ((int32_t)data.size(), CoreBase_Base64Decode(text.data(), (DWORD)n, out.data(), (DWORD)out.size()));
    EXPECT_EQ(Hex(data), Hex(out.data(), data.size()));
    EXPECT_EQ(0, out[data.size()]);
    std::fill(out.begin(), out.end(), 0xEE);
    // The second overload takes the output before the input length. Both lengths are plain
    // numbers, so the position of the pointers selects the form.
    ASSERT_EQ((int32_t)data.size(), CoreBase_Base64Decode(text.data(), out.data(), (DWORD)n, (DWORD)out.size()));
    EXPECT_EQ(Hex(data), Hex(out.data(), data.size()));

    // An output without room for the bytes and the zero is refused and not overrun.
    std::fill(out.begin(), out.end(), 0xEE);
    // The size equals the data and leaves no place for the closing zero, so the call fails even
    // though the bytes alone would fit.
    EXPECT_EQ(-1, CoreBase_Base64Decode(text.data(), (DWORD)n, out.data(), (DWORD)data.size()));
    EXPECT_EQ(0xEE, out[data.size()]);
}

// 3 bytes give 4 characters and no break. 60 give exactly 80 and still end in CR LF, 82 in all. 61
// give 80, a break and a padded group of 4, 86 in all. 200 give 268 characters and three breaks,
// 274 in all.
INSTANTIATE_TEST_SUITE_P(Sizes, ComBase64, ::testing::Values(3, 60, 61, 200));

TEST_F(ComCrypto, Asn1EnvelopeRoundTrip)
{
    const BYTE byIn[2] = {0x01, 0x02};
    BYTE byEnv[16];
    // Six bytes are added to the two given: a sequence of indefinite length (30 80), the octet
    // string's tag and length (04 02) and the two zero bytes that close the sequence.
    ASSERT_EQ(8, CoreBase_ASN1Encode(byIn, 2, byEnv, sizeof(byEnv)));
    EXPECT_EQ(
        "308004020102"
        "0000",
        Hex(byEnv, 8));
    BYTE byOut[8] = {0};
    ASSERT_EQ(2, CoreBase_ASN1Decode(byEnv, 8, byOut, sizeof(byOut)));
    EXPECT_EQ("0102", Hex(byOut, 2));
    // Spoils the closing zeros, which the decoder must check although the content in front of them
    // is intact.
    byEnv[7] = 0x01;
    EXPECT_EQ(-1, CoreBase_ASN1Decode(byEnv, 8, byOut, sizeof(byOut)));
}

// The utilities' secure random text draws from the kernel; it needs no initialisation.
TEST(ComSecureRandom, LowerCaseHexOfTheLengthAskedAndNeverTheSame)
{
    // The odd lengths 1 and 17 end in the middle of a byte, as each random byte gives two digits.
    for (DWORD dwLen : {1u, 8u, 16u, 17u, 64u, 300u}) {
        std::vector<char> buf(dwLen + 1, '#');
        ASSERT_TRUE(Utils_GetSecureRandomHexString(buf.data(), dwLen)) << dwLen;
        for (DWORD i = 0; i < dwLen; i++) {
            // strchr also finds the terminator of the digit list, so a zero byte would pass
            // without the second condition.
            EXPECT_TRUE(strchr("0123456789abcdef", buf[i]) != nullptr && buf[i] != '\0') << dwLen << " at " << i;
        }
        // The length counts digits alone: no terminator is written, and a caller who wants a text
        // must supply it, as the zeroed buffer of 33 does below.
        EXPECT_EQ('#', buf[dwLen]) << dwLen;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char sz[33] = {0};
        ASSERT_TRUE(Utils_GetSecureRandomHexString(sz, 32));
        seen.insert(sz);
    }
    // Each text carries 128 random bits, so a repeat among 50 points to a broken source and not to
    // chance.
    EXPECT_EQ(50u, seen.size());
    // All sixteen digits turn up in a long text.
    std::vector<char> big(4096);
    ASSERT_TRUE(Utils_GetSecureRandomHexString(big.data(), (DWORD)big.size()));
    // With 4096 digits the chance that one of the sixteen is missing is too small to matter.
    EXPECT_EQ(16u, std::set<char>(big.begin(), big.end()).size());
    EXPECT_FALSE(Utils_GetSecureRandomHexString(nullptr, 8));
}

}  // namespace

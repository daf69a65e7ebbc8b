// Symmetric ciphers of the SSL object against published vectors, the openssl
// command and python's cryptography.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"

using namespace ctest_util;
using Kavrin::CSSLTransInterface;

namespace {

// Adds one SM4 helper to the base fixture, which supplies the SSL object m_p and the working
// directory m_dir that the openssl and python helpers take.
class Symmetric : public SSLTransTest {
protected:
    // Runs one SM4 operation and returns exactly the bytes the call reports, or nothing if it
    // failed. Without pOk a failure fails the test; with pOk the result goes to the caller, which
    // is how the refusal tests expect a failure.
    Bytes Sm4(DWORD mode, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, BOOL* pOk = nullptr)
    {
        // Padding can add up to a whole block, so 16 bytes in may give 32 out. The 32 spare bytes
        // cover that.
        Bytes out(in.size() + 32, 0xEE);
        SM4_PARAM p;
        memset(&p, 0, sizeof(p));
        p.pInputBuf = const_cast<BYTE*>(in.data());
        p.iInputBufLen = (int32_t)in.size();
        p.pOutputBuf = out.data();
        p.pKey = const_cast<BYTE*>(key.data());
        p.iKeyLen = 16;
        // An empty iv becomes a null pointer, which is how the ECB cases call it. The length field
        // still says 16 then.
        p.pIv = iv.empty() ? nullptr : const_cast<BYTE*>(iv.data());
        p.iIvLen = 16;
        p.dwMode = mode;
        const BOOL bOk = m_p->SSLTrans_SM4(&p, enc ? TRUE : FALSE);
        if (pOk != nullptr) *pOk = bOk;
        EXPECT_TRUE(pOk != nullptr || bOk);
        out.resize(bOk ? (size_t)p.iOutputBufLen : 0);
        return out;
    }
};

// Encryption and decryption treat the IV differently: encryption advances the caller's buffer,
// while decryption takes it as const and leaves it as it was. The round trip therefore needs a
// second, untouched copy of the IV.
TEST_F(Symmetric, AesCbcAgainstSp800_38A)
{
    const Bytes plain = FromHex(kSp800Plain);
    struct {
        const char* key;
        const char* cipher;
    } cases[] = {{kSp800Key128,
                  "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
                 {kSp800Key256,
                  "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}};
    for (const auto& c : cases) {
        const Bytes key = FromHex(c.key);
        // The IV is decoded anew for each key, because the encryption below overwrites it.
        Bytes iv = FromHex(kSp800IV), out(plain.size()), back(plain.size());
        ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(key.data(), plain.data(), out.data(), (int32_t)plain.size(),
                                                (int32_t)key.size(), iv.data()));
        EXPECT_EQ(c.cipher, Hex(out));
        // The caller's IV now holds the last ciphertext block.
        EXPECT_EQ(Hex(out).substr(96), Hex(iv));
        const Bytes iv0 = FromHex(kSp800IV);
        ASSERT_TRUE(m_p->SSLTrans_AesCbcDecrypt(key.data(), out.data(), back.data(), (int32_t)out.size(),
                                                (int32_t)key.size(), iv0.data()));
        EXPECT_EQ(Hex(plain), Hex(back));
        EXPECT_EQ(kSp800IV, Hex(iv0));
    }
}

// Two calls of 32 bytes must equal one of 64. This works only because the second call starts from
// the IV that the first one left behind, so a caller who wants independent messages has to reset
// the IV between them.
TEST_F(Symmetric, AesCbcChainsThroughTheCallersIV)
{
    const Bytes plain = FromHex(kSp800Plain), key = FromHex(kSp800Key128);
    Bytes iv = FromHex(kSp800IV), out(64);
    ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(key.data(), plain.data(), out.data(), 32, 16, iv.data()));
    ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(key.data(), plain.data() + 32, out.data() + 32, 32, 16, iv.data()));
    // The reference starts from the original IV, since iv has moved on by now. With -nopad openssl
    // adds no extra block, and both sides are 64 bytes long.
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", key, FromHex(kSp800IV), plain, "-nopad")), Hex(out));
}

// ECB encryption accepts a partial last block and fills it with zeros, while decryption refuses
// one. The original length is not recorded in the output, so a caller has to keep it to get the 20
// bytes back.
TEST_F(Symmetric, AesEcbAgainstSp800_38AAndOpenssl)
{
    const Bytes plain = FromHex(kSp800Plain), key = FromHex(kSp800Key128);
    Bytes out(64), back(64);
    ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(key.data(), plain.data(), out.data(), 64, 16));
    EXPECT_EQ(
        "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4",
        Hex(out));
    ASSERT_TRUE(m_p->SSLTrans_AesEcbDecrypt(key.data(), out.data(), back.data(), 64, 16));
    EXPECT_EQ(Hex(plain), Hex(back));

    // 20 bytes: a second block of the last 4 bytes and 12 zero bytes.
    Bytes twenty(plain.begin(), plain.begin() + 20), padded = twenty;
    // Builds by hand what the call should do inside: 20 bytes grow to 32, with 12 zeros at the
    // end.
    padded.resize(32, 0);
    Bytes out32(32, 0xEE);
    ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(key.data(), twenty.data(), out32.data(), 20, 16));
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-ecb", key, {}, padded, "-nopad")), Hex(out32));
    // Decryption takes whole blocks only and writes nothing otherwise.
    Bytes untouched(32, 0xEE);
    // The buffer really holds 32 bytes of valid ciphertext; the length of 20 alone causes the
    // refusal.
    EXPECT_FALSE(m_p->SSLTrans_AesEcbDecrypt(key.data(), out32.data(), untouched.data(), 20, 16));
    EXPECT_EQ(Bytes(32, 0xEE), untouched);
}

// A key length of 16 selects AES-128 and any other tried here selects AES-256 on a full 32-byte
// key. The length does not limit what is read: with 20 or 24 the result still depends on all 32
// bytes, so the key buffer must hold that many.
TEST_F(Symmetric, OnlyA16ByteKeyIsAes128)
{
    const Bytes plain = FromHex(kSp800Plain), key = FromHex(kSp800Key256);
    for (int32_t keyLen : {24, 32, 20}) {
        Bytes iv = FromHex(kSp800IV), out(64);
        ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(key.data(), plain.data(), out.data(), 64, keyLen, iv.data()));
        // The openssl reference gets the whole 32-byte key for each keyLen, so equal output shows
        // that the bytes beyond keyLen took part.
        EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-256-cbc", key, FromHex(kSp800IV), plain, "-nopad")), Hex(out)) << keyLen;
        Bytes ecb(64);
        ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(key.data(), plain.data(), ecb.data(), 64, keyLen));
        EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-256-ecb", key, {}, plain, "-nopad")), Hex(ecb)) << keyLen;
    }
}

// The low-level AES calls as a reference: every result of the SSL object, whichever
// way it computes it, must be theirs byte for byte.
struct LowLevelAes {
    // len bytes of in (which holds whole blocks: the call reads a whole last block).
    static Bytes Cbc(const Bytes& key, int bits, Bytes iv, const Bytes& in, size_t len, bool enc,
                     Bytes* pIvAfter = nullptr)
    {
        // Works on the loaded OpenSSL function table directly, past the SSL object, so that the
        // reference does not share the code under test.
        Kavrin::COpenSSLAPI* a = Kavrin::CSSLTrans::GetOpenSSLAPI();
        AES_KEY k;
        // AES expands its key differently for the two directions, so the schedule has to match the
        // flag given to the CBC call below.
        if (enc) {
            a->SSLTrans_AES_set_encrypt_key(key.data(), bits, &k);
        } else {
            a->SSLTrans_AES_set_decrypt_key(key.data(), bits, &k);
        }
        // Encryption of a partial block writes a whole one.
        Bytes out((len + 15) / 16 * 16, 0);
        // Guards the reference itself: for len 20 the call reads 32 bytes of input, and a shorter
        // buffer would be read past its end.
        EXPECT_GE(in.size(), out.size());
        a->SSLTrans_AES_cbc_encrypt(in.data(), out.data(), len, &k, iv.data(), enc ? AES_ENCRYPT : AES_DECRYPT);
        // Decrypting a partial block gives only its own bytes: for len 20 the 32-byte buffer is
        // cut back to 20.
        if (!enc) out.resize(len);
        // iv came in by value, so the caller's copy is unchanged and the advanced one is handed
        // out only on request.
        if (pIvAfter != nullptr) *pIvAfter = iv;
        return out;
    }
};

// Repeatable test data. The product alone would repeat every 256 bytes; mixing in i >> 8 makes
// neighbouring runs of 256 differ, so a block copied from or written to the wrong place shows up
// in long inputs.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)((i * 131u + seed * 7u) ^ (i >> 8));
    return b;
}

// Compares the SSL object with the low-level calls over one block, several blocks, a large buffer
// and partial blocks. Whole-block lengths also go through decryption, in-place decryption and ECB;
// partial lengths check that neither direction writes further than the reference does.
TEST_F(Symmetric, AesGivesTheLowLevelResultAtEveryLength)
{
    const Bytes key256 = FromHex(kSp800Key256);
    struct Case {
        int32_t len;
        int32_t keyLen;  // 16 is AES-128, anything else AES-256
    } cases[] = {{16, 16}, {48, 16}, {1024, 16}, {204800, 16}, {1024, 32}, {64, 24}, {20, 16}, {1, 32}, {33, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " keyLen " << c.keyLen);
        const int bits = c.keyLen == 16 ? 128 : 256;
        const Bytes plain = Pattern((size_t)c.len, (unsigned)c.len), iv0 = FromHex(kSp800IV);
        // Rounded up to whole blocks: 1 gives 16, 20 gives 32, 33 gives 48, and 1024 stays.
        const size_t whole = ((size_t)c.len + 15) / 16 * 16;

        // The extra 16 bytes hold 0xEE as a guard, so a write past the last whole block is seen.
        Bytes ivRef, iv = iv0, cbc(whole + 16, 0xEE);
        Bytes in = plain;
        in.resize(whole + 16, 0);  // the low-level call reads a whole last block
        const Bytes ref = LowLevelAes::Cbc(key256, bits, iv0, in, plain.size(), true, &ivRef);
        ASSERT_TRUE(m_p->SSLTrans_AesCbcEncrypt(key256.data(), in.data(), cbc.data(), c.len, c.keyLen, iv.data()));
        EXPECT_EQ(Hex(ref), Hex(cbc.data(), whole));
        // The IV left behind must match too, partial last block included, or a following chained
        // call would start from the wrong state.
        EXPECT_EQ(Hex(ivRef), Hex(iv));
        EXPECT_EQ(0xEE, cbc[whole]);

        if (c.len % 16 == 0) {
            Bytes back(plain.size(), 0xEE);
            ASSERT_TRUE(
                m_p->SSLTrans_AesCbcDecrypt(key256.data(), cbc.data(), back.data(), c.len, c.keyLen, iv0.data()));
            EXPECT_EQ(Hex(plain), Hex(back));
            // In place, as the payload cipher works, with the same result.
            Bytes inplace(cbc.begin(), cbc.begin() + c.len);
            // Input and output are the same buffer here. CBC decryption needs the previous
            // ciphertext block after its place has been overwritten, so this fails if that block
            // is not kept aside.
            ASSERT_TRUE(m_p->SSLTrans_AesCbcDecrypt(key256.data(), inplace.data(), inplace.data(), c.len, c.keyLen,
                                                    iv0.data()));
            EXPECT_EQ(Hex(plain), Hex(inplace));

            Bytes ecb(plain.size()), ecbBack(plain.size());
            ASSERT_TRUE(m_p->SSLTrans_AesEcbEncrypt(key256.data(), plain.data(), ecb.data(), c.len, c.keyLen));
            ASSERT_TRUE(m_p->SSLTrans_AesEcbDecrypt(key256.data(), ecb.data(), ecbBack.data(), c.len, c.keyLen));
            EXPECT_EQ(Hex(plain), Hex(ecbBack));
            // ECB is CBC of each block alone with a zero IV.
            Bytes firstBlock(plain.begin(), plain.begin() + 16);
            // With a zero IV the first CBC block is just the cipher applied to the plaintext,
            // which is the ECB result for that block.
            EXPECT_EQ(Hex(LowLevelAes::Cbc(key256, bits, Bytes(16, 0), firstBlock, 16, true)), Hex(ecb.data(), 16));
            // The largest case is also held against the openssl command. It gets only the first 16
            // bytes of the 32-byte key, because those are all that a 128-bit key set-up reads.
            if (c.len == 204800) {
                const Bytes key128(key256.begin(), key256.begin() + 16);
                EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", key128, iv0, plain, "-nopad")), Hex(cbc.data(), whole));
            }
        } else {
            // A partial block decrypts as the low-level call does it: only its own bytes.
            Bytes back(whole + 16, 0xEE);
            ASSERT_TRUE(
                m_p->SSLTrans_AesCbcDecrypt(key256.data(), cbc.data(), back.data(), c.len, c.keyLen, iv0.data()));
            // cbc has whole + 16 bytes, enough for the size check in the reference even though
            // only c.len bytes are decrypted.
            const Bytes refBack = LowLevelAes::Cbc(key256, bits, iv0, cbc, (size_t)c.len, false);
            EXPECT_EQ(Hex(refBack), Hex(back.data(), (size_t)c.len));
            // Byte c.len is the first one past the partial result. For 20 it lies inside the
            // second block, so writing a full block would be caught.
            EXPECT_EQ(0xEE, back[(size_t)c.len]);
        }
    }
}

// Takes the EVP entries out of the shared function table for three calls and checks that AES still
// gives the same bytes and the same final IV through the low-level functions.
TEST_F(Symmetric, AesWithoutTheEvpCiphersTakesTheLowLevelCalls)
{
    // Nothing has fetched a cipher yet in this process: without the fetch and the
    // cipher entries no EVP cipher can be had.
    Kavrin::COpenSSLAPI* a = Kavrin::CSSLTrans::GetOpenSSLAPI();
    // The table is shared by the whole process, so the old entries must be put back or later tests
    // would run without EVP ciphers.
    auto savedFetch = a->m_fnEVP_CIPHER_fetch;
    auto saved128 = a->m_fnEVP_aes_128_cbc;
    auto savedEcb = a->m_fnEVP_aes_128_ecb;
    a->m_fnEVP_CIPHER_fetch = nullptr;
    a->m_fnEVP_aes_128_cbc = nullptr;
    a->m_fnEVP_aes_128_ecb = nullptr;
    const Bytes plain = Pattern(1024, 3), key = FromHex(kSp800Key128), iv0 = FromHex(kSp800IV);
    Bytes iv = iv0, cbc(1024), back(1024), ecb(1024);
    // Results are kept and asserted only after the table is restored. A failing ASSERT returns
    // from the test at once and would leave the null entries in place.
    const bool bEnc = m_p->SSLTrans_AesCbcEncrypt(key.data(), plain.data(), cbc.data(), 1024, 16, iv.data());
    const bool bDec = m_p->SSLTrans_AesCbcDecrypt(key.data(), cbc.data(), back.data(), 1024, 16, iv0.data());
    const bool bEcb = m_p->SSLTrans_AesEcbEncrypt(key.data(), plain.data(), ecb.data(), 1024, 16);
    a->m_fnEVP_CIPHER_fetch = savedFetch;
    a->m_fnEVP_aes_128_cbc = saved128;
    a->m_fnEVP_aes_128_ecb = savedEcb;
    ASSERT_TRUE(bEnc && bDec && bEcb);
    Bytes ivRef;
    EXPECT_EQ(Hex(LowLevelAes::Cbc(key, 128, iv0, plain, plain.size(), true, &ivRef)), Hex(cbc));
    EXPECT_EQ(Hex(ivRef), Hex(iv));
    EXPECT_EQ(Hex(plain), Hex(back));
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-ecb", key, {}, plain, "-nopad")), Hex(ecb));
}

// A negative length must be refused before anything is touched: neither the output nor the IV
// changes in either direction. Converted to an unsigned size, -16 would become a huge length.
TEST_F(Symmetric, AesCbcRefusesANegativeLength)
{
    const Bytes key = FromHex(kSp800Key128), iv0 = FromHex(kSp800IV);
    Bytes in(64, 1), out(64, 0xEE), iv = iv0;
    EXPECT_FALSE(m_p->SSLTrans_AesCbcEncrypt(key.data(), in.data(), out.data(), -16, 16, iv.data()));
    EXPECT_FALSE(m_p->SSLTrans_AesCbcDecrypt(key.data(), in.data(), out.data(), -16, 16, iv.data()));
    EXPECT_EQ(Bytes(64, 0xEE), out);
    EXPECT_EQ(Hex(iv0), Hex(iv));
    // A missing key still fails as the key set-up reports it.
    EXPECT_FALSE(m_p->SSLTrans_AesCbcEncrypt(nullptr, in.data(), out.data(), 64, 16, iv.data()));
    EXPECT_FALSE(m_p->SSLTrans_AesEcbDecrypt(nullptr, in.data(), out.data(), 64, 16));
}

// The standard example uses the same 16 bytes as key and as plaintext, which is why k is passed
// twice.
TEST_F(Symmetric, Sm4StandardVector)
{
    // GB/T 32907 example 1: one block under ECB; the padding block follows.
    const Bytes k = FromHex("0123456789abcdeffedcba9876543210");
    const Bytes out = Sm4(SM4_MODE_ECB, true, k, {}, k);
    // A full block still gets a whole block of padding, so 16 bytes become 32, and only the first
    // 32 hex digits belong to the standard's vector.
    ASSERT_EQ(32u, out.size());
    EXPECT_EQ("681edf34d206965e86b3e94f536e4246", Hex(out).substr(0, 32));
    EXPECT_EQ(Hex(k), Hex(Sm4(SM4_MODE_ECB, false, k, {}, out)));
}

// Lengths below, at and between block borders run through each mode in both directions. CBC and
// CBC2 must both equal openssl's sm4-cbc.
TEST_F(Symmetric, Sm4ModesAgainstOpenssl)
{
    const Bytes key = FromHex("00112233445566778899aabbccddeeff");
    const Bytes iv = FromHex("0f0e0d0c0b0a09080706050403020100");
    struct {
        DWORD mode;
        const char* cipher;
    } modes[] = {{SM4_MODE_CBC, "sm4-cbc"},    {SM4_MODE_CBC2, "sm4-cbc"}, {SM4_MODE_ECB, "sm4-ecb"},
                 {SM4_MODE_CFB128, "sm4-cfb"}, {SM4_MODE_OFB, "sm4-ofb"},  {SM4_MODE_CTR, "sm4-ctr"}};
    for (size_t len : {1u, 5u, 16u, 31u, 48u}) {
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = (uint8_t)(i * 7 + 1);
        for (const auto& m : modes) {
            // ECB takes no IV; the empty value leads to a null pIv in the helper.
            const Bytes ivArg = m.mode == SM4_MODE_ECB ? Bytes() : iv;
            // No -nopad here: openssl pads the block modes by default, just as the SSL object is
            // expected to.
            const Bytes ref = OpensslEnc(m_dir, m.cipher, key, ivArg, plain);
            const Bytes out = Sm4(m.mode, true, key, ivArg, plain);
            EXPECT_EQ(Hex(ref), Hex(out)) << m.cipher << " " << len;
            EXPECT_EQ(Hex(plain), Hex(Sm4(m.mode, false, key, ivArg, out))) << m.cipher << " " << len;
        }
    }
    // Padding stays on: a whole block of 16 becomes 32; the stream modes keep the length.
    EXPECT_EQ(32u, Sm4(SM4_MODE_CBC, true, key, iv, Bytes(16, 1)).size());
    EXPECT_EQ(5u, Sm4(SM4_MODE_CTR, true, key, iv, Bytes(5, 1)).size());
}

TEST_F(Symmetric, Sm4RefusesUnknownModesAndBadPadding)
{
    const Bytes key(16, 3), iv(16, 4);
    BOOL ok = TRUE;
    // Passing &ok turns a failure into a result to check instead of a test failure.
    Sm4(6, true, key, iv, Bytes(16, 1), &ok);
    EXPECT_FALSE(ok);
    // A ciphertext whose padding does not check out fails at the final step.
    Bytes cipher = Sm4(SM4_MODE_CBC, true, key, iv, Bytes(16, 1));
    // The 16 plaintext bytes fill the first block, so the second is all padding. Changing one
    // ciphertext byte garbles the whole block it belongs to, and the padding no longer reads as
    // valid.
    cipher[cipher.size() - 1] ^= 0x55;
    Sm4(SM4_MODE_CBC, false, key, iv, cipher, &ok);
    EXPECT_FALSE(ok);
}

// The IV is not a parameter of either call, so python is given the same 12 bytes to reproduce the
// result. Being fixed, it makes the output depend on key and plaintext alone. GCM does not pad: 45
// bytes give 45, with the 16-byte tag in its own buffer.
TEST_F(Symmetric, AesGcmAgainstPythonCryptography)
{
    // The fixed IV of the GCM operations, shared by both directions.
    const std::string ivHex = Hex(reinterpret_cast<const uint8_t*>("DRD-GCM-IV01"), 12);
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes plain(45);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (uint8_t)(255 - i);
    Bytes out(plain.size()), tag(16);
    DWORD dwOut = 0;
    ASSERT_TRUE(m_p->SSLTrans_AesGcmEncrypt(out.data(), &dwOut, tag.data(), 16, 0, key.data(), plain.data(),
                                            (int32_t)plain.size()));
    EXPECT_EQ(plain.size(), dwOut);
    const std::string ref = Python(m_dir,
                                   "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                   "print(AESGCM(bytes.fromhex('" +
                                       Hex(key) + "')).encrypt(bytes.fromhex('" + ivHex + "'), bytes.fromhex('" +
                                       Hex(plain) + "'), None).hex())\n");
    // The python library returns ciphertext and tag as one string, in that order, so the two
    // buffers are joined for the comparison.
    EXPECT_EQ(ref, Hex(out) + Hex(tag));

    Bytes back(plain.size());
    ASSERT_TRUE(m_p->SSLTrans_AesGcmDecrypt(back.data(), &dwOut, tag.data(), 16, 0, key.data(), out.data(),
                                            (int32_t)out.size()));
    EXPECT_EQ(Hex(plain), Hex(back));

    Bytes badTag = tag;
    // One changed bit is enough: the key, ciphertext and length stay those of the decryption that
    // just succeeded.
    badTag[0] ^= 1;
    EXPECT_FALSE(m_p->SSLTrans_AesGcmDecrypt(back.data(), &dwOut, badTag.data(), 16, 0, key.data(), out.data(),
                                             (int32_t)out.size()));
    // A shortened tag, though a true prefix, is refused.
    EXPECT_FALSE(m_p->SSLTrans_AesGcmDecrypt(back.data(), &dwOut, tag.data(), 12, 0, key.data(), out.data(),
                                             (int32_t)out.size()));
    // Only selector 0 names a cipher.
    EXPECT_FALSE(m_p->SSLTrans_AesGcmEncrypt(out.data(), &dwOut, tag.data(), 16, 1, key.data(), plain.data(),
                                             (int32_t)plain.size()));
    // An empty plaintext is refused as well, although GCM itself could produce a tag for it.
    EXPECT_FALSE(m_p->SSLTrans_AesGcmEncrypt(out.data(), &dwOut, tag.data(), 16, 0, key.data(), plain.data(), 0));
}

// The python library wants the 4 counter bytes and the 12 nonce bytes as one 16-byte value. The
// object fills all four bytes with the same number instead of storing the counter as an integer:
// 256 modulo 255 is 1, giving 01010101, and 255 gives 00000000. Counters 255 apart thus yield the
// same keystream.
TEST_F(Symmetric, ChaCha20CounterBytesAgainstPythonCryptography)
{
    const Bytes key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes nonce = FromHex("000000090000004a00000000");
    // 100 bytes reach into a second 64-byte keystream block, so the step of the counter from one
    // block to the next is compared as well.
    Bytes plain(100);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (uint8_t)i;
    // Each of the four counter bytes holds the counter modulo 255.
    for (auto c : {std::pair<DWORD, const char*>{256, "01010101"}, {255, "00000000"}, {7, "07070707"}}) {
        Bytes out(plain.size());
        DWORD dwOut = 0;
        ASSERT_TRUE(m_p->SSLTrans_ChaCha20(out.data(), &dwOut, plain.data(), (DWORD)plain.size(), key.data(), c.first,
                                           nonce.data()));
        EXPECT_EQ(plain.size(), dwOut);
        const std::string ref = Python(m_dir,
                                       "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
                                       "e = Cipher(algorithms.ChaCha20(bytes.fromhex('" +
                                           Hex(key) + "'), bytes.fromhex('" + std::string(c.second) + Hex(nonce) +
                                           "')), mode=None).encryptor()\n"
                                           "print(e.update(bytes.fromhex('" +
                                           Hex(plain) + "')).hex())\n");
        EXPECT_EQ(ref, Hex(out)) << c.first;
        // One operation serves both directions.
        Bytes back(plain.size());
        // The cipher XORs a keystream onto its input, so the same call with the same counter and
        // nonce undoes it.
        ASSERT_TRUE(m_p->SSLTrans_ChaCha20(back.data(), &dwOut, out.data(), (DWORD)out.size(), key.data(), c.first,
                                           nonce.data()));
        EXPECT_EQ(Hex(plain), Hex(back));
    }
    DWORD dwOut = 0;
    Bytes out(4);
    // A length of zero is refused, not treated as an empty success.
    EXPECT_FALSE(m_p->SSLTrans_ChaCha20(out.data(), &dwOut, plain.data(), 0, key.data(), 1, nonce.data()));
}

}  // namespace

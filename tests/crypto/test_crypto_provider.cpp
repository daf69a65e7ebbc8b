// The MQTT payload cipher: known answers against `openssl enc`, its padding rules,
// the IV rule devices rely on, the buffer checks and many sessions at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/CryptoPadding.h"
#include "crypto/SSLTrans.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"
#include "kavrin/CryptoProvider.h"

using namespace ctest_util;
using Kavrin::CCryptoProvider;

namespace {

const Bytes kKey = FromHex("8f1d4a2c6b3e5f7091a2b3c4d5e6f708");
const Bytes kIV = FromHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");

Bytes DefaultIV() { return Bytes(Kavrin::g_byCryptoProviderDefaultIV, Kavrin::g_byCryptoProviderDefaultIV + 16); }

Bytes Sample(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 29 + seed);
    return b;
}

CRYPTO_PROVIDER_PARAM Param(BYTE type, const Bytes& key, const Bytes* iv, Bytes& in, Bytes& out, DWORD* len,
                            BYTE padding = CRYPTO_PROVIDER_PADDING_LENGTH)
{
    CRYPTO_PROVIDER_PARAM p;
    memset(&p, 0, sizeof(p));
    p.byCryptoType = type;
    p.iIndex = 7;
    p.pKey = key.data();
    p.pIV = iv != nullptr ? iv->data() : nullptr;
    p.pInputData = in.data();
    p.dwInputDataLen = (DWORD)in.size();
    p.pOutputData = out.data();
    p.dwOutputDataSize = (DWORD)out.size();
    p.pOutputDataLen = len;
    p.byPaddingType = padding;
    return p;
}

class Provider : public CoreTest {
protected:
    // Encrypts with the provider; the output holds what it wrote.
    Bytes Encrypt(BYTE type, const Bytes* iv, const Bytes& plain, BYTE padding = CRYPTO_PROVIDER_PADDING_LENGTH)
    {
        Bytes in = plain;
        Bytes out(plain.size() + Kavrin::CalcPaddingLength(padding, (DWORD)plain.size()), 0xEE);
        DWORD len = 0;
        CRYPTO_PROVIDER_PARAM p = Param(type, kKey, iv, in, out, &len, padding);
        EXPECT_TRUE(CCryptoProvider::Encrypt(&p));
        if (padding == CRYPTO_PROVIDER_PADDING_LENGTH || type == CRYPTO_PROVIDER_TYPE_SM4) {
            EXPECT_EQ(out.size(), len);
        } else {
            EXPECT_EQ(0u, len);
        }
        EXPECT_EQ(Hex(plain), Hex(in));  // the input is left as it was
        return out;
    }

    BOOL Decrypt(BYTE type, const Bytes* iv, const Bytes& cipher, Bytes* plain,
                 BYTE padding = CRYPTO_PROVIDER_PADDING_LENGTH)
    {
        Bytes in = cipher, out(cipher.size(), 0xEE);
        DWORD len = 0xFFFF;
        CRYPTO_PROVIDER_PARAM p = Param(type, kKey, iv, in, out, &len, padding);
        const BOOL bOk = CCryptoProvider::Decrypt(&p);
        if (bOk) {
            if (len != 0xFFFF) out.resize(len);
            *plain = out;
        }
        return bOk;
    }
};

TEST(ProviderPadding, CalcPaddingLength)
{
    EXPECT_EQ(16u, Kavrin::CalcPaddingLength(1, 0));
    EXPECT_EQ(15u, Kavrin::CalcPaddingLength(0, 1));
    EXPECT_EQ(1u, Kavrin::CalcPaddingLength(1, 15));
    EXPECT_EQ(16u, Kavrin::CalcPaddingLength(7, 32));
}

TEST_F(Provider, KnownAnswersAgainstOpensslEnc)
{
    // Padding type 1 is PKCS#7, which is what `openssl enc` pads with.
    for (size_t n : {1u, 15u, 16u, 17u, 100u, 1024u}) {
        const Bytes plain = Sample(n);
        const Bytes aes = Encrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, plain);
        EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", kKey, kIV, plain)), Hex(aes)) << n;
        const Bytes sm4 = Encrypt(CRYPTO_PROVIDER_TYPE_SM4, &kIV, plain);
        EXPECT_EQ(Hex(OpensslEnc(m_dir, "sm4-cbc", kKey, kIV, plain)), Hex(sm4)) << n;

        // And what openssl encrypts, the provider decrypts.
        Bytes back;
        ASSERT_TRUE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, OpensslEnc(m_dir, "aes-128-cbc", kKey, kIV, plain), &back));
        EXPECT_EQ(Hex(plain), Hex(back)) << n;
        ASSERT_TRUE(Decrypt(CRYPTO_PROVIDER_TYPE_SM4, &kIV, OpensslEnc(m_dir, "sm4-cbc", kKey, kIV, plain), &back));
        EXPECT_EQ(Hex(plain), Hex(back)) << n;
    }
}

TEST_F(Provider, AesPaddingOnEncryption)
{
    // 16 bytes with padding type 1: a whole block of 16 x 0x10 is added.
    const Bytes sixteen = Sample(16);
    const Bytes out = Encrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, sixteen);
    ASSERT_EQ(32u, out.size());
    Bytes padded = sixteen;
    padded.resize(32, 0x10);
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", kKey, kIV, padded, "-nopad")), Hex(out));

    // 20 bytes with padding type 0: 12 zero bytes, nothing written through the length.
    const Bytes twenty = Sample(20);
    const Bytes zero = Encrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, twenty, CRYPTO_PROVIDER_PADDING_ZERO);
    padded = twenty;
    padded.resize(32, 0);
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", kKey, kIV, padded, "-nopad")), Hex(zero));
    // Zero padding is not removed on the way back.
    Bytes back;
    ASSERT_TRUE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, zero, &back, CRYPTO_PROVIDER_PADDING_ZERO));
    EXPECT_EQ(Hex(padded), Hex(back));
}

struct PadCase {
    const char* name;
    BYTE type;
    BYTE padding;
    bool ok;
};

class ProviderPaddingTypes : public Provider, public ::testing::WithParamInterface<PadCase> {};

TEST_P(ProviderPaddingTypes, EncryptAcceptsOrRefuses)
{
    const PadCase& c = GetParam();
    Bytes in = Sample(20), out(64);
    DWORD len = 0;
    CRYPTO_PROVIDER_PARAM p = Param(c.type, kKey, &kIV, in, out, &len, c.padding);
    EXPECT_EQ(c.ok, CCryptoProvider::Encrypt(&p) == TRUE) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ProviderPaddingTypes,
                         ::testing::Values(PadCase{"sm4_ignores_padding_type", 1, 7, true},
                                           PadCase{"aes_padding_7", 0, 7, false},
                                           PadCase{"type2_padding_1", 2, 1, false},
                                           PadCase{"type2_padding_0", 2, 0, false}, PadCase{"aes_zero", 0, 0, true},
                                           PadCase{"aes_length", 0, 1, true}),
                         [](const ::testing::TestParamInfo<PadCase>& info) { return std::string(info.param.name); });

// Blocks whose plaintext ends in the given bytes, encrypted without padding.
Bytes CipherEndingIn(const std::string& dir, const Bytes& tail)
{
    Bytes plain = Sample(32 - tail.size());
    plain.insert(plain.end(), tail.begin(), tail.end());
    return OpensslEnc(dir, "aes-128-cbc", kKey, kIV, plain, "-nopad");
}

TEST_F(Provider, AesPaddingOnDecryption)
{
    Bytes back;
    // Sixteen bytes of 0x10: a whole block removed.
    ASSERT_TRUE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, CipherEndingIn(m_dir, Bytes(16, 0x10)), &back));
    EXPECT_EQ(16u, back.size());
    EXPECT_EQ(Hex(Sample(16)), Hex(back));
    // 0x11 is no pad length, nor is 0.
    EXPECT_FALSE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, CipherEndingIn(m_dir, Bytes(17, 0x11)), &back));
    EXPECT_FALSE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, CipherEndingIn(m_dir, Bytes(1, 0)), &back));
    // A 3 with a 2 before it: refused at the second byte from the end.
    EXPECT_FALSE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, CipherEndingIn(m_dir, {3, 3, 2, 3}), &back));
    ASSERT_TRUE(Decrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, CipherEndingIn(m_dir, {3, 3, 3}), &back));
    EXPECT_EQ(29u, back.size());
    // SM4's padding is checked by OpenSSL.
    Bytes sm4 = Encrypt(CRYPTO_PROVIDER_TYPE_SM4, &kIV, Sample(20));
    sm4[sm4.size() - 1] ^= 0x40;
    EXPECT_FALSE(Decrypt(CRYPTO_PROVIDER_TYPE_SM4, &kIV, sm4, &back));
}

TEST_F(Provider, DecryptRefusesBeforeMakingAnything)
{
    Bytes in = Sample(17), out(64);
    DWORD len = 0;
    CRYPTO_PROVIDER_PARAM p = Param(CRYPTO_PROVIDER_TYPE_AES, kKey, &kIV, in, out, &len);
    // Refused before any SSL object is made: the client kind never comes to count one.
    EXPECT_FALSE(CCryptoProvider::Decrypt(&p));
    EXPECT_EQ(0, Kavrin::CSSLTrans::GetKindRecord(SSL_KIND_CLIENT)->iLoadCount.load());
    EXPECT_FALSE(CCryptoProvider::Decrypt(nullptr));
    p = Param(CRYPTO_PROVIDER_TYPE_AES, kKey, &kIV, in, out, nullptr);
    p.dwInputDataLen = 16;
    EXPECT_FALSE(CCryptoProvider::Decrypt(&p));
    p = Param(5, kKey, &kIV, in, out, &len);
    p.dwInputDataLen = 16;
    EXPECT_FALSE(CCryptoProvider::Decrypt(&p));
}

TEST_F(Provider, OutputBuffersThatCannotHoldTheResultAreRefused)
{
    // Decryption: an output smaller than the input.
    const Bytes cipher = Encrypt(CRYPTO_PROVIDER_TYPE_AES, &kIV, Sample(40));
    for (BYTE type : {CRYPTO_PROVIDER_TYPE_AES, CRYPTO_PROVIDER_TYPE_SM4}) {
        Bytes in = cipher, out(cipher.size() + 8, 0xEE);
        DWORD len = 0;
        CRYPTO_PROVIDER_PARAM p = Param(type, kKey, &kIV, in, out, &len);
        p.dwOutputDataSize = (DWORD)cipher.size() - 1;
        EXPECT_FALSE(CCryptoProvider::Decrypt(&p)) << (int)type;
        EXPECT_EQ(Bytes(out.size(), 0xEE), out) << (int)type;
    }
    // Encryption: no room for the padding it adds (48 bytes of 40 + 8 are needed).
    for (BYTE type : {CRYPTO_PROVIDER_TYPE_AES, CRYPTO_PROVIDER_TYPE_SM4}) {
        for (BYTE padding : {CRYPTO_PROVIDER_PADDING_ZERO, CRYPTO_PROVIDER_PADDING_LENGTH}) {
            Bytes in = Sample(40), out(64, 0xEE);
            DWORD len = 0;
            CRYPTO_PROVIDER_PARAM p = Param(type, kKey, &kIV, in, out, &len, padding);
            p.dwOutputDataSize = 47;
            EXPECT_FALSE(CCryptoProvider::Encrypt(&p)) << (int)type << "/" << (int)padding;
            EXPECT_EQ(Bytes(64, 0xEE), out);
            EXPECT_EQ(Hex(Sample(40)), Hex(in));
            p.dwOutputDataSize = 48;
            EXPECT_TRUE(CCryptoProvider::Encrypt(&p)) << (int)type << "/" << (int)padding;
            EXPECT_EQ(0xEE, out[48]);
        }
    }
}

TEST_F(Provider, IVRuleOfTheDevices)
{
    const Bytes plain = Sample(40);
    const Bytes def = DefaultIV();
    for (BYTE type : {CRYPTO_PROVIDER_TYPE_AES, CRYPTO_PROVIDER_TYPE_SM4}) {
        const char* name = type == CRYPTO_PROVIDER_TYPE_AES ? "aes-128-cbc" : "sm4-cbc";
        // No IV: both directions use the protocol's default IV.
        const Bytes noIV = Encrypt(type, nullptr, plain);
        EXPECT_EQ(Hex(OpensslEnc(m_dir, name, kKey, def, plain)), Hex(noIV)) << name;
        Bytes back;
        ASSERT_TRUE(Decrypt(type, nullptr, noIV, &back));
        EXPECT_EQ(Hex(plain), Hex(back));

        // An IV whose first byte is 0: encryption takes it as given, decryption
        // takes the default instead.
        Bytes zeroFirst = kIV;
        zeroFirst[0] = 0;
        const Bytes enc = Encrypt(type, &zeroFirst, plain);
        EXPECT_EQ(Hex(OpensslEnc(m_dir, name, kKey, zeroFirst, plain)), Hex(enc)) << name;
        ASSERT_TRUE(Decrypt(type, &zeroFirst, OpensslEnc(m_dir, name, kKey, def, plain), &back)) << name;
        EXPECT_EQ(Hex(plain), Hex(back));
    }
}

TEST_F(Provider, SixtyFourSessionsDecryptAtOnce)
{
    const int kThreads = 64, kRounds = 20;
    // Every session its own key, IV and payload; references made beforehand.
    struct Work {
        Bytes key, iv, plain, aes, sm4;
    };
    std::vector<Work> work(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        Work& w = work[t];
        w.key = Sample(16, (uint8_t)(t + 3));
        w.iv = Sample(16, (uint8_t)(t + 101));
        w.iv[0] |= 1;
        w.plain = Sample(100 + (size_t)t * 13, (uint8_t)t);
        w.aes = OpensslEnc(m_dir, "aes-128-cbc", w.key, w.iv, w.plain);
        w.sm4 = OpensslEnc(m_dir, "sm4-cbc", w.key, w.iv, w.plain);
    }
    std::atomic<int> good{0}, bad{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const Work& w = work[t];
            for (int r = 0; r < kRounds; ++r) {
                const Bytes& cipher = (r % 2 == 0) ? w.aes : w.sm4;
                Bytes in = cipher, out(cipher.size());
                DWORD len = 0;
                CRYPTO_PROVIDER_PARAM p = Param(r % 2 == 0 ? CRYPTO_PROVIDER_TYPE_AES : CRYPTO_PROVIDER_TYPE_SM4, w.key,
                                                &w.iv, in, out, &len);
                if (CCryptoProvider::Decrypt(&p) && len == w.plain.size() &&
                    memcmp(out.data(), w.plain.data(), len) == 0) {
                    good.fetch_add(1);
                } else {
                    bad.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kRounds, good.load());
    EXPECT_EQ(0, bad.load());
}

// A thread keeps its cipher contexts from call to call: nothing of one call (its
// key, cipher, direction or a failure) may reach the next.
TEST_F(Provider, OneThreadMixesKeysCiphersDirectionsAndFailures)
{
    const Bytes key2 = Sample(16, 77), iv2 = Sample(16, 91);
    const Bytes plain = Sample(333, 5);
    struct Step {
        BYTE type;
        const Bytes* key;
        const Bytes* iv;
        const char* name;
        bool bCorrupt;  // last byte changed: the padding check fails
    } steps[] = {
        {CRYPTO_PROVIDER_TYPE_AES, &kKey, &kIV, "aes-128-cbc", false},
        {CRYPTO_PROVIDER_TYPE_SM4, &key2, &iv2, "sm4-cbc", true},
        {CRYPTO_PROVIDER_TYPE_SM4, &key2, &iv2, "sm4-cbc", false},
        {CRYPTO_PROVIDER_TYPE_AES, &key2, &iv2, "aes-128-cbc", true},
        {CRYPTO_PROVIDER_TYPE_AES, &key2, &kIV, "aes-128-cbc", false},
        {CRYPTO_PROVIDER_TYPE_SM4, &kKey, &kIV, "sm4-cbc", false},
        {CRYPTO_PROVIDER_TYPE_AES, &kKey, &iv2, "aes-128-cbc", false},
    };
    for (const Step& st : steps) {
        // Encryption first, on the same thread, then the decryption of openssl's bytes.
        Bytes in = plain, enc(plain.size() + 16, 0xEE);
        DWORD len = 0;
        CRYPTO_PROVIDER_PARAM pe = Param(st.type, *st.key, st.iv, in, enc, &len);
        ASSERT_TRUE(CCryptoProvider::Encrypt(&pe)) << st.name;
        enc.resize(len);
        Bytes ref = OpensslEnc(m_dir, st.name, *st.key, *st.iv, plain);
        EXPECT_EQ(Hex(ref), Hex(enc)) << st.name;
        if (st.bCorrupt) ref.back() ^= 0x5A;
        Bytes out(ref.size(), 0xEE);
        DWORD outLen = 0;
        CRYPTO_PROVIDER_PARAM pd = Param(st.type, *st.key, st.iv, ref, out, &outLen);
        const BOOL bOk = CCryptoProvider::Decrypt(&pd);
        if (st.bCorrupt) {
            // A changed last block may still end in valid padding; then the text differs.
            if (bOk) {
                EXPECT_NE(Hex(plain), Hex(Bytes(out.begin(), out.begin() + outLen))) << st.name;
            }
            continue;
        }
        ASSERT_TRUE(bOk) << st.name;
        EXPECT_EQ(Hex(plain), Hex(Bytes(out.begin(), out.begin() + outLen))) << st.name;
    }
}

TEST(ProviderBeforeInit, FailsWithoutACore)
{
    Bytes in = Sample(16), out(32);
    DWORD len = 0;
    CRYPTO_PROVIDER_PARAM p = Param(CRYPTO_PROVIDER_TYPE_AES, kKey, &kIV, in, out, &len);
    EXPECT_FALSE(CCryptoProvider::Decrypt(&p));
    EXPECT_FALSE(CCryptoProvider::Encrypt(&p));
}

}  // namespace

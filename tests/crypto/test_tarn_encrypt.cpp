// The crypto interface object and its flat functions: AES against SP 800-38A and
// the openssl command, RSA and SM2 with openssl-made ciphertexts, SM4 acceptance,
// aligned blocks and CRC-32 against python's zlib.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "crypto/TarnEncrypt.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"

using namespace ctest_util;
using Kavrin::CTarnCryptInterface;
using Kavrin::CTARNEncrypt;

namespace {

// Each test gets its own crypto object, so keys, IVs and key pairs stored by one test cannot reach
// the next. Within a test the object keeps that state between calls, and several tests depend on
// it.
class Tarn : public ctest_util::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // A fatal assertion in the base set-up only leaves that function, so the failure has to be
        // checked here before the core is used.
        if (HasFatalFailure()) return;
        m_p = CoreBase_CreateTARNEncrypt();
        ASSERT_NE(nullptr, m_p);
    }
    void TearDown() override
    {
        // m_p is still null if set-up stopped early. The object goes before the base fixture takes
        // down what it was created on.
        if (m_p != nullptr) CoreBase_DestroyTARNEncrypt(m_p);
        CoreTest::TearDown();
    }
    std::string F(const std::string& name) { return m_dir + "/" + name; }

    // One flat AES call; the output as written (its size is the input rounded up).
    BOOL Aes(BOOL (*fn)(lpAesParam), const Bytes& key, const Bytes& iv, const Bytes& in, Bytes* pOut,
             DWORD dwOutLen = 0)
    {
        // The record is filled from the vectors, so an empty key or IV arrives with length 0. A
        // nonzero dwOutLen replaces the rounded-up buffer size, which lets a test offer too little
        // room, such as 31 bytes for 20 bytes of input.
        AES_PARAM p;
        memset(&p, 0, sizeof(p));
        p.pInterface = m_p;
        p.pInputBuf = const_cast<BYTE*>(in.data());
        p.iInputBufLen = (DWORD)in.size();
        const DWORD dwCap = dwOutLen != 0 ? dwOutLen : (DWORD)((in.size() + 15) / 16 * 16);
        // The fill of 0xEE shows afterwards whether a refused call wrote anything.
        pOut->assign(dwCap, 0xEE);
        p.pOutputBuf = pOut->data();
        p.iOutputBufLen = dwCap;
        p.pKey = const_cast<BYTE*>(key.data());
        p.iKeyLen = (DWORD)key.size();
        p.pIv = const_cast<BYTE*>(iv.data());
        p.iIvLen = (DWORD)iv.size();
        return fn(&p);
    }

    CTarnCryptInterface* m_p = nullptr;
};

// Runs CBC and ECB in both directions for both key sizes on one object. Each call brings its own
// key, so the second case also shows that a new key replaces the stored one.
TEST_F(Tarn, AesAgainstSp800_38A)
{
    const Bytes plain = FromHex(kSp800Plain);
    struct {
        const char* key;
        const char* cbc;
        const char* ecb;
    } cases[] = {{kSp800Key128,
                  "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
                  "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                  "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
                 {kSp800Key256,
                  "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                  "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
                  "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
                  "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = FromHex(c.key), iv = FromHex(kSp800IV);
        Bytes out, back;
        ASSERT_TRUE(Aes(CoreBase_EncryptByAesCbc, key, iv, plain, &out));
        EXPECT_EQ(c.cbc, Hex(out));
        ASSERT_TRUE(Aes(CoreBase_DecryptByAesCbc, key, iv, out, &back));
        EXPECT_EQ(plain, back);
        // ECB runs with an empty IV, so the flat call must not insist on one.
        ASSERT_TRUE(Aes(CoreBase_EncryptByAesEcb, key, Bytes(), plain, &out));
        EXPECT_EQ(c.ecb, Hex(out));
        ASSERT_TRUE(Aes(CoreBase_DecryptByAesEcb, key, Bytes(), out, &back));
        EXPECT_EQ(plain, back);
    }
}

// The order of the steps matters. The object remembers the last key it accepted, so the empty key
// can fail only while none has been set; once a 16-byte key is stored, a call with a refused key
// length runs on that one.
TEST_F(Tarn, AesKeyLengths)
{
    const Bytes all = FromHex(kSp800Plain);
    const Bytes plain(all.begin(), all.begin() + 16);
    Bytes out;
    // No key ever set (0 bytes refused): nothing runs on an all-zero key.
    EXPECT_FALSE(Aes(CoreBase_EncryptByAesEcb, Bytes(), Bytes(), plain, &out));
    // 24 bytes: AES-256 on the key with its cleared tail, as openssl does with that key.
    Bytes key24 = FromHex(kSp800Key256);
    key24.resize(24);
    ASSERT_TRUE(Aes(CoreBase_EncryptByAesEcb, key24, Bytes(), plain, &out));
    Bytes key32 = key24;
    // Rebuilds what the object should hold after a 24-byte key: those 24 bytes followed by 8
    // zeros.
    key32.resize(32, 0);
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-256-ecb", key32, Bytes(), plain, "-nopad")), Hex(out));
    // 16 bytes: AES-128; then 0 and 33 are refused and the 16-byte key stays.
    const Bytes key16 = FromHex(kSp800Key128);
    ASSERT_TRUE(Aes(CoreBase_EncryptByAesEcb, key16, Bytes(), plain, &out));
    // Kept as the mark of the 16-byte key, to recognise it in the loop below.
    const std::string expected = Hex(out);
    EXPECT_EQ("3ad77bb40d7a3660a89ecaf32466ef97", expected);
    for (size_t n : {0u, 33u}) {
        SCOPED_TRACE(n);
        // The call succeeds although its key was not taken. Success therefore does not mean that
        // the supplied key was used: the output equals that of the earlier key, not of the 0x11
        // bytes.
        ASSERT_TRUE(Aes(CoreBase_EncryptByAesEcb, Bytes(n, 0x11), Bytes(), plain, &out));
        EXPECT_EQ(expected, Hex(out));
    }
}

// Encryption needs room for the input rounded up to whole blocks, so 20 bytes fit into 32 but not
// into 31. Decryption refuses partial blocks whatever the room: 33 bytes fail even with 48
// available.
TEST_F(Tarn, AesOutputSizesAndBlocks)
{
    const Bytes key = FromHex(kSp800Key128), iv = FromHex(kSp800IV);
    Bytes out;
    struct {
        BOOL (*fn)(lpAesParam);
        size_t nIn;
        DWORD dwOut;
        bool bOk;
    } cases[] = {
        {CoreBase_EncryptByAesCbc, 20, 31, false},  // a partial block is written whole: 32 needed
        {CoreBase_EncryptByAesCbc, 20, 32, true},  {CoreBase_EncryptByAesEcb, 16, 15, false},
        {CoreBase_DecryptByAesCbc, 20, 32, false},  // only whole blocks decrypt
        {CoreBase_DecryptByAesEcb, 33, 48, false}, {CoreBase_DecryptByAesEcb, 32, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nIn) + " into " + std::to_string(c.dwOut));
        EXPECT_EQ(c.bOk ? TRUE : FALSE, Aes(c.fn, key, iv, Bytes(c.nIn, 0x61), &out, c.dwOut));
        // A refusal has to come before the first write, so the fill must be intact.
        if (!c.bOk) EXPECT_EQ(Bytes(c.dwOut, 0xEE), out);
    }
    // Null record, no object.
    EXPECT_FALSE(CoreBase_EncryptByAesCbc(nullptr));
    // A record of zeros has a null pInterface, so it is refused even though the record itself
    // exists.
    AES_PARAM p;
    memset(&p, 0, sizeof(p));
    EXPECT_FALSE(CoreBase_DecryptByAesEcb(&p));
}

// Key and IV are set once on the object. The second encryption goes on from the last ciphertext
// block of the first, so the two halves together equal one 64-byte encryption. Calling SetAesCbcIv
// in between would start a new chain.
TEST_F(Tarn, CbcEncryptionsThroughOneObjectChainTheirIV)
{
    const Bytes key = FromHex(kSp800Key128), iv = FromHex(kSp800IV), plain = FromHex(kSp800Plain);
    m_p->SetAesCbcKey(key.data(), 16);
    m_p->SetAesCbcIv(iv.data(), 16);
    Bytes a(32), b(32);
    ASSERT_TRUE(m_p->AesCbcEncrypt(plain.data(), 32, a.data(), 32));
    ASSERT_TRUE(m_p->AesCbcEncrypt(plain.data() + 32, 32, b.data(), 32));
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(Hex(OpensslEnc(m_dir, "aes-128-cbc", key, iv, plain, "-nopad")), Hex(a));
}

// The object makes each key pair itself and hands out only the public half through these calls.
// What openssl encrypts to it can then be decrypted by the matching call, with 1024 and 2048 bits
// each having their own pair of functions.
TEST_F(Tarn, RsaSlotsDecryptOpensslCiphertext)
{
    for (bool b2048 : {false, true}) {
        SCOPED_TRACE(b2048 ? "2048" : "1024");
        Bytes pub(2048);
        DWORD dwPub = 0;
        ASSERT_TRUE(b2048 ? CoreBase_GeneratePublicKey2048(m_p, pub.data(), &dwPub)
                          : CoreBase_GeneratePublicKey(m_p, pub.data(), &dwPub));
        // The buffer is larger than needed; dwPub gives the real length of the key, and openssl
        // must see just that part.
        pub.resize(dwPub);
        const Bytes key(16, 0x3C);
        const Bytes ct = OpensslRsaEncrypt(m_dir, pub, key);
        // RSA ciphertext is as long as the modulus, so an output of that size has room for
        // whatever decrypts from it.
        Bytes out(ct.size(), 0);
        ASSERT_TRUE(b2048 ? CoreBase_DecryptByPrivateKey2048(m_p, (DWORD)ct.size(), ct.data(), out.data())
                          : CoreBase_DecryptByPrivateKey(m_p, (DWORD)ct.size(), ct.data(), out.data()));
        // Only the 16 bytes that were encrypted are compared; the rest of the buffer is not part
        // of the message.
        EXPECT_EQ(Hex(key), Hex(out.data(), 16));
        // The wrong length is refused.
        EXPECT_FALSE(CoreBase_DecryptByPrivateKey(m_p, (DWORD)ct.size() - 1, ct.data(), out.data()));
    }
    // Null output pointers are refused, and the reason stays readable through
    // CoreBase_GetLastError.
    EXPECT_FALSE(CoreBase_GeneratePublicKey2048(m_p, nullptr, nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST_F(Tarn, StoredPrivateKeyOfAnySizeDecrypts)
{
    // A pair handed to the caller is kept; a 2048-bit private key set for slot 3 decrypts too.
    Bytes pub(2048), pri(2048);
    DWORD dwPub = 0, dwPri = 0;
    // Unlike the flat calls above, this one gives the private half to the caller as well, and it
    // can be loaded back with SetPrivateKey.
    ASSERT_TRUE(m_p->GenerateRSAKey2048(pub.data(), &dwPub, pri.data(), &dwPri));
    pub.resize(dwPub);
    const Bytes ct = OpensslRsaEncrypt(m_dir, pub, Bytes(16, 0x77));
    Bytes out(256);
    // DecryptByPrivateKey takes no key argument and works with the one stored here, so this call
    // has to come first.
    m_p->SetPrivateKey(pri.data(), dwPri);
    ASSERT_TRUE(m_p->DecryptByPrivateKey((DWORD)ct.size(), ct.data(), out.data()));
    EXPECT_EQ(Hex(Bytes(16, 0x77)), Hex(out.data(), 16));
    // A key larger than the member is refused and the stored one stays.
    const Bytes huge(2049, 0x30);
    // SetPrivateKey gives the test no result to check, so the refusal shows only in the next
    // decryption still working with the earlier key.
    m_p->SetPrivateKey(huge.data(), (DWORD)huge.size());
    EXPECT_TRUE(m_p->DecryptByPrivateKey((DWORD)ct.size(), ct.data(), out.data()));
}

// Covers two ways to use SM2: a private key kept in the object, and one passed in the record. In
// both, the key length has to be exact: 65 bytes for the public key, an uncompressed point, and 32
// for the private one.
TEST_F(Tarn, Sm2SlotsAndKeyLengths)
{
    // Never generated: no private key, -1.
    Bytes out(64);
    const Bytes junk(130, 0x01);
    // This call returns the plaintext length, 40 further down, so failure needs a value that no
    // length can have.
    EXPECT_EQ(-1, CoreBase_DecryptBySM2PrivateKey(m_p, junk.data(), (DWORD)junk.size(), out.data(), 64));

    Bytes pub(65);
    DWORD dwPub = 0;
    ASSERT_TRUE(CoreBase_GenerateSM2PublicKey(m_p, pub.data(), &dwPub));
    ASSERT_EQ(65u, dwPub);
    const Bytes msg(40, 0x5D);
    // SM2 adds a 65-byte curve point and a 32-byte hash to the message: 40 + 97 = 137.
    Bytes ct(40 + 97);
    SM2_PARAM p;
    memset(&p, 0, sizeof(p));
    p.pInterface = m_p;
    p.pInputBuf = const_cast<BYTE*>(msg.data());
    p.iInputBufLen = 40;
    p.pOutputBuf = ct.data();
    // Holds the room available before the call and the bytes written after it, so it has to be set
    // again before the record is reused.
    p.iOutputBufLen = (int32_t)ct.size();
    p.pKey = pub.data();
    // One byte less and one byte more are both refused, although pub itself is a valid key.
    for (int32_t n : {64, 66}) {
        p.iKeyLen = n;
        EXPECT_FALSE(CoreBase_SM2Encrypt(&p)) << n;
    }
    p.iKeyLen = 65;
    ASSERT_TRUE(CoreBase_SM2Encrypt(&p));
    EXPECT_EQ(137, p.iOutputBufLen);
    Bytes plain(40, 0);
    EXPECT_EQ(40, CoreBase_DecryptBySM2PrivateKey(m_p, ct.data(), (DWORD)ct.size(), plain.data(), 40));
    EXPECT_EQ(msg, plain);

    // Decryption through the record needs exactly the 32-byte private key.
    Bytes pub2(65), pri2(64, 0);
    DWORD a = 0, b = 0;
    ASSERT_TRUE(CoreBase_GenerateSM2Key(pub2.data(), &a, pri2.data(), &b));
    // The buffer has 64 bytes, but the private key fills only 32; this length is what the
    // decryption record needs later.
    ASSERT_EQ(32u, b);
    p.pKey = pub2.data();
    p.iKeyLen = 65;
    p.iOutputBufLen = (int32_t)ct.size();
    // Encrypts again, now to the second pair, so ct can no longer be opened with the key kept in
    // the object. The decryption below has to use the one in the record.
    ASSERT_TRUE(CoreBase_SM2Encrypt(&p));
    SM2_PARAM d;
    memset(&d, 0, sizeof(d));
    d.pInterface = m_p;
    d.pInputBuf = ct.data();
    d.iInputBufLen = 137;
    d.pOutputBuf = plain.data();
    d.iOutputBufLen = 40;
    d.pKey = pri2.data();
    for (int32_t n : {31, 33}) {
        d.iKeyLen = n;
        EXPECT_FALSE(CoreBase_SM2Decrypt(&d)) << n;
    }
    d.iKeyLen = 32;
    ASSERT_TRUE(CoreBase_SM2Decrypt(&d));
    EXPECT_EQ(40, d.iOutputBufLen);
    EXPECT_EQ(msg, plain);
    // Even with the key in the record, the call needs an object.
    d.pInterface = nullptr;
    EXPECT_FALSE(CoreBase_SM2Decrypt(&d));
}

// The lengths in the record decide, not the buffers: iv really has 17 bytes and key 16, so each
// refused row differs from an accepted one only in what it declares. A missing IV is refused for
// CBC even when its length says 16.
TEST_F(Tarn, Sm4KeyAndIvChecks)
{
    const Bytes key(16, 0x21), iv(17, 0x42), in(32, 0x63);
    Bytes out(64), ref(64);
    struct {
        DWORD dwMode;
        bool bIv;
        int32_t iIvLen;
        int32_t iKeyLen;
        bool bOk;
    } cases[] = {
        {SM4_MODE_ECB, false, 0, 16, true},                                         // ECB needs no IV
        {SM4_MODE_CBC, true, 16, 16, true},   {SM4_MODE_CBC, true, 17, 16, false},  // an IV longer than a block
        {SM4_MODE_CBC, true, 15, 16, false},                                        // shorter: it would be over-read
        {SM4_MODE_CBC, false, 16, 16, false}, {SM4_MODE_ECB, false, 0, 15, false},  // a short key would be over-read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dwMode) + "/" + std::to_string(c.iIvLen) + "/" + std::to_string(c.iKeyLen));
        SM4_PARAM p;
        memset(&p, 0, sizeof(p));
        p.pInterface = m_p;
        p.pInputBuf = const_cast<BYTE*>(in.data());
        p.iInputBufLen = 32;
        p.pOutputBuf = out.data();
        // Padding turns the 32 input bytes into 48, so 64 is enough room.
        p.iOutputBufLen = 64;
        p.pKey = const_cast<BYTE*>(key.data());
        p.iKeyLen = c.iKeyLen;
        p.pIv = c.bIv ? const_cast<BYTE*>(iv.data()) : nullptr;
        p.iIvLen = c.iIvLen;
        p.dwMode = c.dwMode;
        EXPECT_EQ(c.bOk ? TRUE : FALSE, CoreBase_SM4Encrypt(&p));
        if (c.bOk) {
            // The same bytes as the SSL object's own SM4.
            SM4_PARAM q = p;
            // The copied record keeps key, IV and mode but writes to its own buffer; otherwise the
            // reference would overwrite the output it is compared with.
            q.pOutputBuf = ref.data();
            ASSERT_TRUE(Interim_GetCryptionIns()->SSLTrans_SM4(&q, TRUE));
            EXPECT_EQ(Hex(ref.data(), (size_t)q.iOutputBufLen), Hex(out.data(), (size_t)p.iOutputBufLen));
        }
    }
}

// An alignment must be a positive power of two. The loop takes 1 as the smallest and 4096 as a
// page-sized one; 0, 3, 24 and -8 break the rule and give null.
TEST_F(Tarn, AlignedBlocks)
{
    for (int32_t iAlign : {1, 2, 16, 64, 4096}) {
        SCOPED_TRACE(iAlign);
        BYTE* p = static_cast<BYTE*>(CTARNEncrypt::AlignMalloc(1000, iAlign));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, (uintptr_t)p % (uintptr_t)iAlign);
        memset(p, 0x5A, 1000);  // the whole block is ours (asan checks)
        CTARNEncrypt::AlignFree(p);
    }
    for (int32_t iAlign : {0, 3, 24, -8}) EXPECT_EQ(nullptr, CTARNEncrypt::AlignMalloc(100, iAlign)) << iAlign;
    // Extra room for the alignment would overflow a 32-bit size: 0xFFFFFFF0 + 64 wraps to 0x30,
    // and a tiny block would pass for a huge one. The call has to return null instead.
    EXPECT_EQ(nullptr, CTARNEncrypt::AlignMalloc(0xFFFFFFF0u, 64));
    CTARNEncrypt::AlignFree(nullptr);
}

// dwInit is a finished CRC to go on from, as in zlib, so data can be fed in pieces: 0xCBF43926 is
// the CRC of the digits in the "text" row, and the "continued" row goes on from there. The
// all-ones rows check that 0xFFFFFFFF is treated as an ordinary CRC, both as a result and as a
// start.
TEST_F(Tarn, Crc32AgainstZlib)
{
    const std::string forge = dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/crypto/fixtures/crc_forge.py";
    const Bytes allOnes = FromHex(Sh(forge + " 48656c6c6f20435243 ffffffff"));
    struct {
        const char* name;
        DWORD dwInit;
        Bytes data;
    } cases[] = {
        {"empty from 0", 0, Bytes()},
        {"text", 0, FromHex("313233343536373839")},
        {"continued", 0xCBF43926u, FromHex("abcdef")},
        {"a CRC of 0xFFFFFFFF", 0, allOnes},
        {"nothing after 0xFFFFFFFF", 0xFFFFFFFFu, Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // zlib takes the running CRC as its second argument, which matches the role of dwInit.
        const std::string expected = Sh(dtest::Python3() + " -c \"import zlib;print(zlib.crc32(bytes.fromhex('" +
                                        Hex(c.data) + "'), " + std::to_string(c.dwInit) + "))\"");
        // Starts at a value that none of the rows expects, so a call that returns success without
        // writing its result is caught.
        DWORD dwCrc = 12345;
        // Empty data is passed as a null pointer with length 0, which must succeed and give back
        // dwInit. A null pointer with a length of 5 is refused below.
        ASSERT_TRUE(CoreBase_CRC32(c.dwInit, c.data.empty() ? nullptr : c.data.data(), (DWORD)c.data.size(), &dwCrc));
        EXPECT_EQ(expected, std::to_string(dwCrc));
    }
    DWORD dwCrc = 0;
    EXPECT_FALSE(CoreBase_CRC32(0, nullptr, 5, &dwCrc));
}

// The flat functions take null for the object or the record without crashing: the destroy call
// returns normally and the others report failure.
TEST_F(Tarn, DestroyingNothingIsReported)
{
    CoreBase_DestroyTARNEncrypt(nullptr);  // logged, nothing else
    EXPECT_FALSE(CoreBase_GeneratePublicKey(nullptr, nullptr, nullptr));
    EXPECT_FALSE(CoreBase_SM4Encrypt(nullptr));
}

}  // namespace

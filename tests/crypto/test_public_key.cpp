// Public-key slots of the SSL object against the openssl command, python's
// cryptography and a pure-Python multiply on the SM2 curve.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/SSLTrans.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"

using namespace ctest_util;
using Kavrin::CSSLTrans;

namespace {

const DWORD kP256 = 2, kP384 = 3, kSM2 = 16;

std::string Ref() { return dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/crypto/fixtures/sm2_ref.py"; }

struct RsaPair {
    Bytes pub, pri;
};

struct EcPair {
    Bytes point, pri, spki;
};

class PublicKey : public SSLTransTest {
protected:
    CSSLTrans* T() { return static_cast<CSSLTrans*>(m_p); }
    std::string F(const std::string& name) { return m_dir + "/" + name; }

    RsaPair NewRsa(bool b2048)
    {
        RsaPair k;
        k.pub.assign(2048, 0);
        k.pri.assign(2048, 0);
        DWORD dwPub = 0, dwPri = 0;
        const BOOL bOk = b2048 ? m_p->SSLTrans_GeneralRSAKey2048(k.pub.data(), &dwPub, k.pri.data(), &dwPri)
                               : m_p->SSLTrans_GeneralRSAKey(k.pub.data(), &dwPub, k.pri.data(), &dwPri);
        EXPECT_TRUE(bOk);
        k.pub.resize(dwPub);
        k.pri.resize(dwPri);
        return k;
    }

    Bytes OpensslRsaEncrypt(const RsaPair& k, const Bytes& plain)
    {
        return ctest_util::OpensslRsaEncrypt(m_dir, k.pub, plain);
    }

    EcPair NewEc(DWORD dwCurve)
    {
        EcPair k;
        k.point.assign(512, 0);
        k.pri.assign(512, 0);
        k.spki.assign(512, 0xAB);
        DWORD a = 0, b = 0, c = 0;
        EXPECT_TRUE(
            m_p->SSLTrans_GenerateECDHPubPriKey(dwCurve, k.point.data(), &a, k.pri.data(), &b, k.spki.data(), &c));
        k.point.resize(a);
        k.pri.resize(b);
        k.spki.resize(c);
        return k;
    }

    BOOL Sm2(bool bEncrypt, const Bytes& in, const Bytes& key, Bytes* pOut, int32_t iCap)
    {
        SM2_PARAM p;
        memset(&p, 0, sizeof(p));
        p.pInputBuf = const_cast<BYTE*>(in.data());
        p.iInputBufLen = (int32_t)in.size();
        pOut->assign((size_t)iCap + 8, 0xEE);
        p.pOutputBuf = pOut->data();
        p.iOutputBufLen = iCap;
        p.pKey = const_cast<BYTE*>(key.data());
        p.iKeyLen = (int32_t)key.size();
        const BOOL bOk = bEncrypt ? m_p->SSLTrans_SM2Encrypt(&p) : m_p->SSLTrans_SM2Decrypt(&p);
        m_iSm2Len = p.iOutputBufLen;
        if (bOk) pOut->resize((size_t)p.iOutputBufLen);
        return bOk;
    }

    // An SM2 key made by openssl: its PEM file, private scalar and public point.
    void OpensslSm2Key(Bytes* pPri, Bytes* pPub)
    {
        Sh("openssl genpkey -algorithm SM2 -out " + F("sm2.pem"));
        Sh("openssl ec -in " + F("sm2.pem") + " -outform DER -out " + F("sm2.der"));
        *pPri = FromHex(Sh(Ref() + " ecpriv " + Hex(dtest::ReadFileBytes(F("sm2.der")))));
        *pPub = FromHex(Sh(Ref() + " base " + Hex(*pPri)));
        Sh("openssl pkey -in " + F("sm2.pem") + " -pubout -out " + F("sm2pub.pem"));
    }

    int32_t m_iSm2Len = 0;
};

// ---- RSA ------------------------------------------------------------------

TEST_F(PublicKey, RsaKeysParseWithOpensslAndDecryptItsCiphertext)
{
    for (bool b2048 : {false, true}) {
        SCOPED_TRACE(b2048 ? "2048" : "1024");
        const RsaPair k = NewRsa(b2048);
        ASSERT_FALSE(k.pub.empty());
        WriteFile(F("pub.der"), k.pub);
        WriteFile(F("pri.der"), k.pri);
        const std::string bits = b2048 ? "2048" : "1024";
        EXPECT_NE(
            std::string::npos,
            Sh("openssl rsa -RSAPublicKey_in -inform DER -in " + F("pub.der") + " -noout -text").find(bits + " bit"));
        EXPECT_NE(std::string::npos,
                  Sh("openssl rsa -inform DER -in " + F("pri.der") + " -check -noout").find("RSA key ok"));
        EXPECT_NE(std::string::npos, Sh("openssl rsa -inform DER -in " + F("pri.der") + " -noout -text").find("65537"));

        const Bytes key = FromHex("00112233445566778899aabbccddeeff");
        const Bytes ct = OpensslRsaEncrypt(k, key);
        ASSERT_EQ(b2048 ? 256u : 128u, ct.size());
        // The slot: a modulus-sized output.
        Bytes out(ct.size(), 0);
        EXPECT_TRUE(m_p->SSLTrans_DecryptByPrivateKey((DWORD)ct.size(), ct.data(), out.data(), k.pri.data(),
                                                      (DWORD)k.pri.size()));
        EXPECT_EQ(Hex(key), Hex(out.data(), 16));
        // With a capacity: the length comes back.
        Bytes out16(16, 0);
        DWORD dwLen = 16;
        EXPECT_TRUE(T()->RSAPrivateDecrypt("t", ct.data(), (DWORD)ct.size(), out16.data(), &dwLen, k.pri.data(),
                                           (DWORD)k.pri.size()));
        EXPECT_EQ(16u, dwLen);
        EXPECT_EQ(key, out16);
    }
}

TEST_F(PublicKey, RsaDecryptionRefusals)
{
    const RsaPair k = NewRsa(false);
    const RsaPair other = NewRsa(false);
    const Bytes key16(16, 0x5A);
    const Bytes ct = OpensslRsaEncrypt(k, key16);
    const Bytes ct117 = OpensslRsaEncrypt(k, Bytes(117, 0x33));  // the largest PKCS#1 plaintext of 1024 bits
    Bytes bad = ct;
    bad[5] ^= 1;
    Bytes longer = ct;
    longer.push_back(0);
    struct {
        const char* name;
        const Bytes* in;
        const Bytes* key;
        DWORD dwInLen;
    } cases[] = {
        {"another key", &ct, &other.pri, 128},          {"a changed byte", &bad, &k.pri, 128},
        {"shorter than the modulus", &ct, &k.pri, 127}, {"longer than the modulus", &longer, &k.pri, 129},
        {"117 bytes into 16", &ct117, &k.pri, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly 16 bytes of room: asan reports any write past them.
        std::unique_ptr<BYTE[]> out(new BYTE[16]);
        memset(out.get(), 0xEE, 16);
        DWORD dwLen = 16;
        EXPECT_FALSE(T()->RSAPrivateDecrypt("t", c.in->data(), c.dwInLen, out.get(), &dwLen, c.key->data(),
                                            (DWORD)c.key->size()));
        EXPECT_EQ(16u, dwLen);
        EXPECT_EQ(std::string(32, 'e'), Hex(out.get(), 16));
    }
    // A broken private key.
    Bytes out(128);
    EXPECT_FALSE(m_p->SSLTrans_DecryptByPrivateKey(128, ct.data(), out.data(), k.pri.data(), 20));
    BYTE by[4];
    DWORD dw = 0;
    EXPECT_FALSE(m_p->SSLTrans_GeneralRSAKey(nullptr, &dw, by, &dw));
}

// ---- ECDH -----------------------------------------------------------------

TEST_F(PublicKey, EcdhKeyPairsHaveTheirForms)
{
    const EcPair p256 = NewEc(kP256);
    EXPECT_EQ(65u, p256.point.size());
    EXPECT_EQ(0x04, p256.point[0]);
    ASSERT_GT(p256.spki.size(), 65u);
    // The SubjectPublicKeyInfo ends with the same point.
    EXPECT_EQ(Hex(p256.point), Hex(p256.spki.data() + p256.spki.size() - 65, 65));

    // P-384 and SM2: the point and private key only; the encoded outputs stay as they were.
    for (DWORD c : {kP384, kSM2}) {
        Bytes point(512), pri(512), spki(8, 0xAB);
        DWORD a = 0, b = 0, n = 77;
        ASSERT_TRUE(m_p->SSLTrans_GenerateECDHPubPriKey(c, point.data(), &a, pri.data(), &b, spki.data(), &n));
        EXPECT_EQ(c == kP384 ? 97u : 65u, a);
        EXPECT_GT(b, 0u);
        EXPECT_EQ(77u, n);
        EXPECT_EQ(Bytes(8, 0xAB), spki);
    }
    Bytes point(512), pri(512);
    DWORD a = 0, b = 0;
    EXPECT_FALSE(m_p->SSLTrans_GenerateECDHPubPriKey(5, point.data(), &a, pri.data(), &b, nullptr, nullptr));
}

TEST_F(PublicKey, EcdhSecretMatchesOpensslDerive)
{
    struct {
        DWORD dwCurve;
        const char* name;
        size_t nSecret;
    } cases[] = {{kP256, "P-256", 32}, {kP384, "P-384", 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EcPair ours = NewEc(c.dwCurve);
        WriteFile(F("ours.der"), ours.pri);
        Sh("openssl ec -inform DER -in " + F("ours.der") + " -pubout -out " + F("ours_pub.pem"));
        Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(c.name) + " -out " +
           F("peer.pem"));
        Sh("openssl pkey -in " + F("peer.pem") + " -pubout -outform DER -out " + F("peer_pub.der"));
        Sh("openssl pkeyutl -derive -inkey " + F("peer.pem") + " -peerkey " + F("ours_pub.pem") + " -out " +
           F("secret.bin"));
        const Bytes expected = dtest::ReadFileBytes(F("secret.bin"));
        ASSERT_EQ(c.nSecret, expected.size());
        const Bytes spki = dtest::ReadFileBytes(F("peer_pub.der"));
        const Bytes peerPoint(spki.end() - (c.dwCurve == kP256 ? 65 : 97), spki.end());

        Bytes secret(256, 0);
        DWORD dwLen = 0;
        ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(c.dwCurve, secret.data(), &dwLen, ours.pri.data(),
                                                      (DWORD)ours.pri.size(), peerPoint.data(),
                                                      (DWORD)peerPoint.size()));
        EXPECT_EQ(c.nSecret, dwLen);
        EXPECT_EQ(Hex(expected), Hex(secret.data(), dwLen));
        // From the encoded peer key.
        Bytes secret2(256, 0);
        DWORD dwLen2 = 0;
        ASSERT_TRUE(m_p->SSLTrans_ECCDHComputeShareKey(c.dwCurve, secret2.data(), &dwLen2, ours.pri.data(),
                                                       (DWORD)ours.pri.size(), spki.data(), (DWORD)spki.size()));
        EXPECT_EQ(Hex(expected), Hex(secret2.data(), dwLen2));
    }
}

TEST_F(PublicKey, EcdhOnTheSm2CurveAgreesBothWaysAndWithThePythonMultiply)
{
    const EcPair a = NewEc(kSM2), b = NewEc(kSM2);
    Bytes sAB(256), sBA(256);
    DWORD n1 = 0, n2 = 0;
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(kSM2, sAB.data(), &n1, a.pri.data(), (DWORD)a.pri.size(),
                                                  b.point.data(), (DWORD)b.point.size()));
    ASSERT_TRUE(m_p->SSLTrans_ECDHComputeShareKey(kSM2, sBA.data(), &n2, b.pri.data(), (DWORD)b.pri.size(),
                                                  a.point.data(), (DWORD)a.point.size()));
    ASSERT_EQ(32u, n1);
    EXPECT_EQ(Hex(sAB.data(), 32), Hex(sBA.data(), 32));
    const std::string d = Sh(Ref() + " ecpriv " + Hex(a.pri));
    EXPECT_EQ(Hex(a.point), Sh(Ref() + " base " + d));
    EXPECT_EQ(Hex(sAB.data(), 32), Sh(Ref() + " mul " + d + " " + Hex(b.point)));
}

TEST_F(PublicKey, EcdhRefusesMixedCurvesAndBadInput)
{
    const EcPair p256 = NewEc(kP256), p384 = NewEc(kP384);
    Bytes secret(256);
    DWORD n = 0;
    // A P-256 key against a P-384 point, and the other way round.
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(kP256, secret.data(), &n, p256.pri.data(), (DWORD)p256.pri.size(),
                                                   p384.point.data(), (DWORD)p384.point.size()));
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(kP384, secret.data(), &n, p384.pri.data(), (DWORD)p384.pri.size(),
                                                   p256.point.data(), (DWORD)p256.point.size()));
    // A point off the curve, a private key that is no DER, an unknown curve, a missing argument.
    Bytes offCurve = p256.point;
    offCurve[40] ^= 1;
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(kP256, secret.data(), &n, p256.pri.data(), (DWORD)p256.pri.size(),
                                                   offCurve.data(), (DWORD)offCurve.size()));
    const Bytes junk(40, 0x30);
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(kP256, secret.data(), &n, junk.data(), (DWORD)junk.size(),
                                                   p256.point.data(), (DWORD)p256.point.size()));
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(7, secret.data(), &n, p256.pri.data(), (DWORD)p256.pri.size(),
                                                   p256.point.data(), (DWORD)p256.point.size()));
    EXPECT_FALSE(m_p->SSLTrans_ECDHComputeShareKey(kP256, secret.data(), &n, p256.pri.data(), 0, p256.point.data(),
                                                   (DWORD)p256.point.size()));
    EXPECT_FALSE(m_p->SSLTrans_ECCDHComputeShareKey(kP256, secret.data(), &n, p256.pri.data(), (DWORD)p256.pri.size(),
                                                    junk.data(), (DWORD)junk.size()));
}

// ---- SM2 ------------------------------------------------------------------

TEST_F(PublicKey, Sm2KeyAndRoundTrip)
{
    Bytes pub(65), pri(32);
    DWORD dwPub = 0, dwPri = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(pub.data(), &dwPub, pri.data(), &dwPri));
    EXPECT_EQ(65u, dwPub);
    EXPECT_EQ(32u, dwPri);
    EXPECT_EQ(0x04, pub[0]);
    // The point is d*G on the curve.
    EXPECT_EQ(Hex(pub), Sh(Ref() + " base " + Hex(pri)));

    for (size_t n : {1u, 16u, 1000u}) {
        SCOPED_TRACE(n);
        Bytes msg(n);
        for (size_t i = 0; i < n; ++i) msg[i] = (BYTE)(i * 7 + 1);
        Bytes ct, back;
        ASSERT_TRUE(Sm2(true, msg, pub, &ct, (int32_t)n + 97));
        EXPECT_EQ((int32_t)n + 97, m_iSm2Len);
        EXPECT_EQ(0x04, ct[0]);
        ASSERT_TRUE(Sm2(false, ct, pri, &back, (int32_t)n));
        EXPECT_EQ((int32_t)n, m_iSm2Len);
        EXPECT_EQ(msg, back);
    }
    // Output capacities: 16 bytes need 113, 113 bytes give 16.
    Bytes ct, out;
    EXPECT_FALSE(Sm2(true, Bytes(16, 1), pub, &ct, 112));
    ASSERT_TRUE(Sm2(true, Bytes(16, 1), pub, &ct, 113));
    EXPECT_EQ(113, m_iSm2Len);
    EXPECT_FALSE(Sm2(false, ct, pri, &out, 15));
    ASSERT_TRUE(Sm2(false, ct, pri, &out, 16));
    EXPECT_EQ(16, m_iSm2Len);
}

TEST_F(PublicKey, Sm2AgainstOpensslPkeyutl)
{
    Bytes pri, pub;
    OpensslSm2Key(&pri, &pub);
    const Bytes msg = FromHex("e4b8ade69687205465737420534d32206d657373616765");
    // openssl encrypts, we decrypt.
    WriteFile(F("msg.bin"), msg);
    Sh("openssl pkeyutl -encrypt -pubin -inkey " + F("sm2pub.pem") + " -in " + F("msg.bin") + " -out " + F("ct.der"));
    const Bytes raw = FromHex(Sh(Ref() + " der2raw " + Hex(dtest::ReadFileBytes(F("ct.der")))));
    ASSERT_EQ(msg.size() + 97, raw.size());
    Bytes back;
    ASSERT_TRUE(Sm2(false, raw, pri, &back, (int32_t)msg.size()));
    EXPECT_EQ(msg, back);
    // We encrypt, openssl decrypts.
    Bytes ct;
    ASSERT_TRUE(Sm2(true, msg, pub, &ct, (int32_t)msg.size() + 97));
    WriteFile(F("ours.der"), FromHex(Sh(Ref() + " raw2der " + Hex(ct))));
    Sh("openssl pkeyutl -decrypt -inkey " + F("sm2.pem") + " -in " + F("ours.der") + " -out " + F("back.bin"));
    EXPECT_EQ(msg, dtest::ReadFileBytes(F("back.bin")));
}

TEST_F(PublicKey, Sm2TamperedOrEmptyInputIsRefusedWithTheOutputUntouched)
{
    Bytes pub(65), pri(32);
    DWORD a = 0, b = 0;
    ASSERT_TRUE(m_p->SSLTrans_GenerateSM2Key(pub.data(), &a, pri.data(), &b));
    const Bytes msg(24, 0x42);
    Bytes ct;
    ASSERT_TRUE(Sm2(true, msg, pub, &ct, 200));
    auto flip = [&](size_t i) {
        Bytes c = ct;
        c[i] ^= 0x01;
        return c;
    };
    const Bytes zero(32, 0);
    struct {
        const char* name;
        Bytes in;
        const Bytes* key;
    } cases[] = {
        {"C2 changed", flip(97 + 3), &pri},
        {"C3 changed", flip(65 + 31), &pri},
        {"C1 off the curve", flip(64), &pri},
        {"private key zero", ct, &zero},
        {"C1 and C3 only", Bytes(ct.begin(), ct.begin() + 97), &pri},
        {"shorter than C1 and C3", Bytes(ct.begin(), ct.begin() + 50), &pri},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_FALSE(Sm2(false, c.in, *c.key, &out, 64));
        EXPECT_EQ(Bytes(72, 0xEE), out);
    }
    // An empty message, and a public key off the curve.
    Bytes out;
    EXPECT_FALSE(Sm2(true, Bytes(), pub, &out, 200));
    Bytes badPub = pub;
    badPub[64] ^= 1;
    EXPECT_FALSE(Sm2(true, msg, badPub, &out, 200));
    // A length whose ciphertext size would overflow.
    SM2_PARAM p;
    memset(&p, 0, sizeof(p));
    BYTE by[8] = {};
    p.pInputBuf = by;
    p.iInputBufLen = INT32_MAX - 50;
    p.pOutputBuf = by;
    p.iOutputBufLen = INT32_MAX;
    p.pKey = pub.data();
    EXPECT_FALSE(m_p->SSLTrans_SM2Encrypt(&p));
}

}  // namespace

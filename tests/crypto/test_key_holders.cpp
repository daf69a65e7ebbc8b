// The RSA and ECDH key holders: their pairs against the openssl command, the
// session-key decryption that answers every ciphertext alike, the GetECDHKey
// buffer and form rules, renewal beside readers, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/KeyHolders.h"
#include "crypto/TarnEncrypt.h"
#include "crypto_core_fixture.h"
#include "crypto_test_util.h"

using namespace ctest_util;
using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CECDHKey;
using Kavrin::CRSAKey;

namespace {

struct Pair {
    Bytes pub, pri;
};

Pair RsaPair(CRSAKey* p, bool b2048)
{
    Pair k;
    k.pub.assign(b2048 ? 512 : 256, 0);
    k.pri.assign(b2048 ? 2048 : 1024, 0);
    DWORD a = 0, b = 0;
    EXPECT_TRUE(b2048 ? p->GetRSAKey2048(k.pub.data(), &a, k.pri.data(), &b)
                      : p->GetRSAKey(k.pub.data(), &a, k.pri.data(), &b));
    k.pub.resize(a);
    k.pri.resize(b);
    return k;
}

// The modulus of an RSAPublicKey DER appears in the private key of the same pair.
bool SamePair(const Pair& k)
{
    if (k.pub.size() < 8 || k.pri.empty()) return false;
    size_t i = 1;
    i += (k.pub[i] & 0x80) ? 1 + (k.pub[i] & 0x7F) : 1;                // past the SEQUENCE head
    const Bytes modulusTlv(k.pub.begin() + (long)i, k.pub.end() - 5);  // INTEGER n; e is 02 03 01 00 01
    return std::search(k.pri.begin(), k.pri.end(), modulusTlv.begin(), modulusTlv.end()) != k.pri.end();
}

class Holders : public ctest_util::CoreTest {
protected:
    std::string F(const std::string& name) { return m_dir + "/" + name; }

    Bytes EncryptTo(const Pair& k, const Bytes& plain) { return OpensslRsaEncrypt(m_dir, k.pub, plain); }
};

TEST_F(Holders, CoreMakesOneStartedRsaHolderWhosePairsOpensslReads)
{
    CRSAKey* p = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt());
    for (bool b2048 : {false, true}) {
        SCOPED_TRACE(b2048 ? "2048" : "1024");
        const Pair k = RsaPair(p, b2048);
        EXPECT_TRUE(SamePair(k));
        WriteFile(F("pri.der"), k.pri);
        EXPECT_NE(std::string::npos,
                  Sh("openssl rsa -inform DER -in " + F("pri.der") + " -check -noout").find("RSA key ok"));
        // Every caller gets the holder's current pair.
        Pair flat;
        flat.pub.assign(512, 0);
        flat.pri.assign(2048, 0);
        DWORD a = 0, b = 0;
        ASSERT_TRUE(b2048 ? CoreBase_GenerateRSAKey2048(flat.pub.data(), &a, flat.pri.data(), &b)
                          : CoreBase_GenerateRSAKey(flat.pub.data(), &a, flat.pri.data(), &b));
        flat.pub.resize(a);
        flat.pri.resize(b);
        EXPECT_EQ(k.pub, flat.pub);
        EXPECT_EQ(k.pri, flat.pri);
    }
}

TEST_F(Holders, DecryptDataWritesTheLengthAndKeepsToTheCapacity)
{
    CRSAKey* p = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt();
    ASSERT_NE(nullptr, p);
    const Pair k = RsaPair(p, false);
    const Bytes key(16, 0xA7);
    const Bytes ct = EncryptTo(k, key);
    Bytes out(16, 0);
    DWORD dwLen = 16;
    ASSERT_TRUE(CoreBase_DecryptByPrivateKeyEx(k.pri.data(), (DWORD)k.pri.size(), ct.data(), (DWORD)ct.size(),
                                               out.data(), &dwLen));
    EXPECT_EQ(16u, dwLen);
    EXPECT_EQ(key, out);
    // 117 bytes into 16: refused, nothing written past the 16 (asan checks).
    const Bytes ct117 = EncryptTo(k, Bytes(117, 0x01));
    std::unique_ptr<BYTE[]> small(new BYTE[16]);
    dwLen = 16;
    EXPECT_FALSE(
        p->DecryptData(k.pri.data(), (DWORD)k.pri.size(), ct117.data(), (DWORD)ct117.size(), small.get(), &dwLen));
    EXPECT_FALSE(p->DecryptData(k.pri.data(), (DWORD)k.pri.size(), ct.data(), (DWORD)ct.size(), out.data(), nullptr));
    // RSA-2048 through its own flat function.
    const Pair k2 = RsaPair(p, true);
    const Bytes ct2 = EncryptTo(k2, key);
    Bytes out2(256, 0);
    dwLen = 256;
    ASSERT_TRUE(CoreBase_DecryptByPrivateKeyEx2048(k2.pri.data(), (DWORD)k2.pri.size(), ct2.data(), (DWORD)ct2.size(),
                                                   out2.data(), &dwLen));
    EXPECT_EQ(16u, dwLen);
    EXPECT_EQ(Hex(key), Hex(out2.data(), 16));
}

TEST_F(Holders, SessionKeyDecryptionAnswersEveryCiphertextWithSixteenBytes)
{
    CRSAKey* p = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt();
    ASSERT_NE(nullptr, p);
    const Pair k = RsaPair(p, false);
    const Bytes key = FromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const Bytes good = EncryptTo(k, key);
    Bytes badPadding = good;
    badPadding[60] ^= 0x80;
    const Bytes short15 = EncryptTo(k, Bytes(key.begin(), key.begin() + 15));
    const Bytes long17 = EncryptTo(k, Bytes(17, 0x0f));
    Bytes out(16);
    ASSERT_TRUE(p->DecryptSessionKey(k.pri.data(), (DWORD)k.pri.size(), good.data(), (DWORD)good.size(), out.data()));
    EXPECT_EQ(key, out);
    struct {
        const char* name;
        const Bytes* in;
        DWORD dwLen;
    } bad[] = {{"bad padding", &badPadding, 128},
               {"15 bytes", &short15, 128},
               {"17 bytes", &long17, 128},
               {"wrong length", &good, 100}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Bytes a(16, 0), b(16, 0);
        EXPECT_TRUE(p->DecryptSessionKey(k.pri.data(), (DWORD)k.pri.size(), c.in->data(), c.dwLen, a.data()));
        EXPECT_TRUE(p->DecryptSessionKey(k.pri.data(), (DWORD)k.pri.size(), c.in->data(), c.dwLen, b.data()));
        EXPECT_NE(key, a);
        EXPECT_NE(a, b);  // drawn afresh each time
    }
}

TEST_F(Holders, GetECDHKeyForms)
{
    CECDHKey* p = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetECDHEncrypt();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetECDHEncrypt());
    struct {
        const char* name;
        DWORD dwCurve;
        DWORD dwKeyType;
        DWORD dwPubSize;
        BOOL bRet;
        DWORD dwError;   // last error after the call (set to 0 before)
        DWORD dwPubLen;  // when bRet
    } cases[] = {
        {"P-256 point, 64 bytes", TYPE_SECP_256_R1, 0, 64, FALSE, 17, 0},
        {"P-256 point, 65 bytes", TYPE_SECP_256_R1, 0, 65, TRUE, 0, 65},
        {"P-256 DER, 65 bytes", TYPE_SECP_256_R1, 1, 65, FALSE, 17, 0},
        {"P-256 DER", TYPE_SECP_256_R1, 1, 512, TRUE, 0, 91},
        {"P-384", TYPE_SECP_384_R1, 9, 512, TRUE, 0, 97},
        {"P-384, 96 bytes", TYPE_SECP_384_R1, 0, 96, FALSE, 17, 0},
        {"SM2 point", TYPE_SECP_SM2, 4, 65, TRUE, 0, 65},
        {"SM2 second form", TYPE_SECP_SM2, 5, 512, TRUE, 0, 0},
        {"SM2 type 3", TYPE_SECP_SM2, 3, 512, FALSE, 0, 0},
        {"curve 7", 7, 0, 512, FALSE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pub(512, 0xEE), pri(512, 0xEE);
        ECDH_KEY_INFO info;
        memset(&info, 0, sizeof(info));
        info.pPriKeyBuf = pri.data();
        info.pPubKeyBuf = pub.data();
        info.dwPriKeyBufSize = 512;
        info.dwPubKeyBufSize = c.dwPubSize;
        info.dwKeyType = c.dwKeyType;
        CoreBase_SetLastError(0);
        EXPECT_EQ(c.bRet, CoreBase_GenerateECDHKey(c.dwCurve, &info));
        EXPECT_EQ(c.dwError, CoreBase_GetLastError());
        if (!c.bRet) continue;
        EXPECT_EQ(c.dwPubLen, info.dwPubKeyLen);
        EXPECT_GT(info.dwPriKeyLen, 0u);
        if (c.dwPubLen == 65 || c.dwPubLen == 97) EXPECT_EQ(0x04, pub[0]);
        if (c.dwKeyType == 1) {
            // The DER form is the SubjectPublicKeyInfo openssl reads.
            WriteFile(F("spki.der"), Bytes(pub.begin(), pub.begin() + info.dwPubKeyLen));
            EXPECT_NE(std::string::npos,
                      Sh("openssl pkey -pubin -inform DER -in " + F("spki.der") + " -noout -text").find("P-256"));
        }
    }
    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_GenerateECDHKey(TYPE_SECP_256_R1, nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST_F(Holders, NeverStartedHolderAnswersNothingAndStopsAtOnce)
{
    CRSAKey rsa;
    Bytes a(512), b(2048);
    DWORD x = 0, y = 0;
    EXPECT_FALSE(rsa.GetRSAKey(a.data(), &x, b.data(), &y));
    EXPECT_TRUE(rsa.Stop());
    CECDHKey ecdh;
    ECDH_KEY_INFO info;
    memset(&info, 0, sizeof(info));
    EXPECT_FALSE(ecdh.GetECDHKey(TYPE_SECP_256_R1, &info));
    EXPECT_TRUE(ecdh.Stop());
}

TEST_F(Holders, ReadersGetWholePairsWhileAPairIsRenewed)
{
    CRSAKey rsa;
    ASSERT_TRUE(rsa.Start());
    const Pair before = RsaPair(&rsa, false);
    std::atomic<bool> bDone{false};
    std::thread renew([&] {
        EXPECT_TRUE(rsa.CreateRSAKey());
        bDone = true;
    });
    // A renewal generates outside the lock: many reads complete while it runs, and
    // each one sees a whole pair, old or new.
    int iReadsDuring = 0;
    bool bAllWhole = true;
    while (!bDone) {
        const Pair k = RsaPair(&rsa, iReadsDuring % 2 == 1);
        bAllWhole = bAllWhole && SamePair(k);
        ++iReadsDuring;
    }
    renew.join();
    EXPECT_TRUE(bAllWhole);
    EXPECT_GT(iReadsDuring, 20);
    const Pair after = RsaPair(&rsa, false);
    EXPECT_NE(before.pub, after.pub);
    EXPECT_TRUE(SamePair(after));
    EXPECT_TRUE(rsa.Stop());
    EXPECT_FALSE(rsa.GetRSAKey(Bytes(256).data(), nullptr, nullptr, nullptr));
}

TEST_F(Holders, StopEndsAThreadThatIsRenewingAllTheTime)
{
    // A period of 1 ms: the thread generates RSA-2048 pairs on its 0x20000 stack
    // back to back, and Stop ends it within the generation that runs.
    CRSAKey rsa(1);
    ASSERT_TRUE(rsa.Start());
    const Pair first = RsaPair(&rsa, false);
    ASSERT_TRUE(dtest::WaitFor([&] { return RsaPair(&rsa, false).pub != first.pub; }, 120000));
    EXPECT_TRUE(rsa.Stop());
    CECDHKey ecdh(1);
    ASSERT_TRUE(ecdh.Start());
    EXPECT_TRUE(ecdh.Stop());
}

TEST_F(Holders, FinalisationStopsRunningHoldersAndTheNextInitMakesNewOnes)
{
    ASSERT_NE(nullptr, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt());
    ASSERT_NE(nullptr, CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetECDHEncrypt());
    CoreBase_Fini();
    EXPECT_FALSE(Interim_GenerateRSAKey(Bytes(256).data(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(CoreBase_Init());
    CRSAKey* p = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt();
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(SamePair(RsaPair(p, true)));
}

}  // namespace

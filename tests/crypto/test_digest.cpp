// Digests, HMAC, PBKDF2 and random bytes of the SSL object against python3's hashlib.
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

class Digest : public SSLTransTest {
protected:
    std::string Ref(const std::string& expr) { return Python(m_dir, "import hashlib, hmac\nprint(" + expr + ")\n"); }
};

std::string PyBytes(const Bytes& b) { return "bytes.fromhex('" + Hex(b) + "')"; }

Bytes Sample(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(i * 13 + 5);
    return b;
}

TEST_F(Digest, OneShotDigestsAgainstHashlib)
{
    for (size_t n : {0u, 3u, 64u, 1000u}) {
        const Bytes data = Sample(n);
        BYTE md[64];
        const BYTE* p = data.empty() ? md : data.data();  // any address for zero bytes
        ASSERT_EQ(md, m_p->SSLTrans_SHA256(p, n, md));
        EXPECT_EQ(Ref("hashlib.sha256(" + PyBytes(data) + ").hexdigest()"), Hex(md, 32)) << n;
        ASSERT_EQ(md, m_p->SSLTrans_SHA384(p, n, md));
        EXPECT_EQ(Ref("hashlib.sha384(" + PyBytes(data) + ").hexdigest()"), Hex(md, 48)) << n;
        ASSERT_EQ(md, m_p->SSLTrans_SHA512(p, n, md));
        EXPECT_EQ(Ref("hashlib.sha512(" + PyBytes(data) + ").hexdigest()"), Hex(md, 64)) << n;
        ASSERT_EQ(md, m_p->SSLTrans_MD5(p, n, md));
        EXPECT_EQ(Ref("hashlib.md5(" + PyBytes(data) + ").hexdigest()"), Hex(md, 16)) << n;
        ASSERT_TRUE(m_p->SSLTrans_SM3(p, (DWORD)n, md));
        EXPECT_EQ(Ref("hashlib.new('sm3', " + PyBytes(data) + ").hexdigest()"), Hex(md, 32)) << n;
    }
}

TEST_F(Digest, IncrementalSha256MatchesOneShot)
{
    const Bytes data = Sample(301);
    SHA256_CTX ctx;
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Init(&ctx));
    for (size_t at = 0; at < data.size(); at += 77) {
        ASSERT_EQ(1, m_p->SSLTrans_SHA256Update(&ctx, data.data() + at, std::min<size_t>(77, data.size() - at)));
    }
    BYTE md[32], one[32];
    ASSERT_EQ(1, m_p->SSLTrans_SHA256Final(md, &ctx));
    ASSERT_NE(nullptr, m_p->SSLTrans_SHA256(data.data(), data.size(), one));
    EXPECT_EQ(Hex(one, 32), Hex(md, 32));
}

TEST_F(Digest, HmacByDigestNumber)
{
    const Bytes key = Sample(20), data = Sample(150);
    struct {
        DWORD type;
        const char* name;
        DWORD len;
    } cases[] = {{1, "sha256", 32}, {2, "sha1", 20}, {7, "sha384", 48}, {3, "md5", 16}};
    for (const auto& c : cases) {
        BYTE md[64] = {0};
        DWORD dwLen = 0;
        ASSERT_EQ(md,
                  m_p->SSLTrans_HMAC_SHA(c.type, key.data(), (int32_t)key.size(), data.data(), data.size(), md, &dwLen))
            << c.name;
        EXPECT_EQ(c.len, dwLen) << c.name;
        EXPECT_EQ(Ref("hmac.new(" + PyBytes(key) + ", " + PyBytes(data) + ", '" + c.name + "').hexdigest()"),
                  Hex(md, c.len))
            << c.name;
    }
    BYTE md[64];
    DWORD dwLen = 0;
    for (DWORD bad : {0u, 4u, 8u}) {
        EXPECT_EQ(nullptr, m_p->SSLTrans_HMAC_SHA(bad, key.data(), 20, data.data(), data.size(), md, &dwLen)) << bad;
    }
    ASSERT_EQ(md, m_p->SSLTrans_HMAC_SM3(key.data(), 20, data.data(), data.size(), md, &dwLen));
    EXPECT_EQ(32u, dwLen);
    EXPECT_EQ(
        Ref("hmac.new(" + PyBytes(key) + ", " + PyBytes(data) + ", lambda d=b'': hashlib.new('sm3', d)).hexdigest()"),
        Hex(md, 32));
}

TEST_F(Digest, Pbkdf2AgainstHashlib)
{
    const char* pass = "device-password";
    const Bytes salt = Sample(16);
    BYTE key[40];
    ASSERT_EQ(1, m_p->SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(pass, (int32_t)strlen(pass), salt.data(), 16, 1000, 40, key));
    EXPECT_EQ(Ref("hashlib.pbkdf2_hmac('sha256', b'" + std::string(pass) + "', " + PyBytes(salt) + ", 1000, 40).hex()"),
              Hex(key, 40));
    ASSERT_EQ(1, m_p->SSLTrans_PKCS5_PBKDF2_HMAC_SM3(pass, (int32_t)strlen(pass), salt.data(), 16, 3, 40, key));
    EXPECT_EQ(Ref("hashlib.pbkdf2_hmac('sm3', b'" + std::string(pass) + "', " + PyBytes(salt) + ", 3, 40).hex()"),
              Hex(key, 40));
}

TEST_F(Digest, RandomBytes)
{
    BYTE a[32] = {0}, b[32] = {0};
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(a, 32));
    ASSERT_EQ(1, m_p->SSLTrans_RAND_Bytes(b, 32));
    EXPECT_NE(Hex(a, 32), Hex(b, 32));
}

}  // namespace

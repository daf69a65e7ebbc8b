// The OpenSSL binding: the installed OpenSSL 3, stand-ins for older libraries (the
// one-time initialisation and the lock array), missing modules and missing entries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "dered_test_support.h"

// These tests take, re-take and misuse the locks on purpose, and inside the
// test macros' branches, which the lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::COpenSSLAPI;
using Kavrin::CSSLTrans;

namespace {

std::string Fake(const char* name) { return std::string(DERED_FAKE_OPENSSL_DIR) + "/" + name; }

class Binding : public ::testing::Test {
protected:
    void SetUp() override
    {
        Ctrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
    }
    void TearDown() override { CoreBase_Fini(); }

    static CCoreGlobalCtrlBase* Ctrl() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }
    static COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

    static void UseModules(const std::string& crypto, const std::string& ssl)
    {
        ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_LIBEAY, crypto.c_str()));
        ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_SSLEASY, ssl.c_str()));
    }

    // LoadSSLLib as its callers run it, under the SSL library lock.
    static BOOL Load()
    {
        EXPECT_TRUE(Ctrl()->SSLLibLock());
        const BOOL bRet = CSSLTrans::LoadSSLLib();
        EXPECT_TRUE(Ctrl()->SSLLibUnlock());
        return bRet;
    }

    template <class F>
    static F FakeFn(const std::string& path, const char* name)
    {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(nullptr, h) << path;
        F fn = h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
        EXPECT_NE(nullptr, fn) << name;
        if (h != nullptr) dlclose(h);
        return fn;
    }
};

// The version number the `openssl` command reports for its library: 0xMNN00PP0.
DWORD VersionOfOpensslCommand()
{
    std::string out;
    if (dtest::RunCommand("openssl version", &out) != 0) return 0;
    unsigned major = 0, minor = 0, patch = 0;
    if (sscanf(out.c_str(), "OpenSSL %u.%u.%u", &major, &minor, &patch) != 3) return 0;
    return (major << 28) | (minor << 20) | (patch << 4);
}

TEST_F(Binding, InstalledOpenSSL3)
{
    ASSERT_TRUE(Load());
    COpenSSLAPI* a = API();
    // The version comes from OpenSSL_version_num and is the one the CLI reports.
    EXPECT_EQ(VersionOfOpensslCommand(), a->GetVersion());
    EXPECT_GE(a->GetVersion(), OPENSSL_VERSION_1_1_1A);
    // No init call and no lock array for 1.1.1a and later.
    EXPECT_TRUE(CSSLTrans::IsSSLLibLoaded());
    EXPECT_FALSE(CSSLTrans::IsSSLLibInited());
    EXPECT_EQ(nullptr, CSSLTrans::GetLockArray());
    // The first checked entry is already missing, as with every 1.1.1 and 3.x.
    EXPECT_EQ(nullptr, a->m_fnSSL_library_init);
    EXPECT_FALSE(a->IsAllAPILoaded());

    // OpenSSL 3 lacks exactly these names of the table.
    std::set<std::string> missing;
    DWORD dwCount = 0;
    const Kavrin::OPENSSL_API_ENTRY_DESC* pTable = COpenSSLAPI::GetEntryTable(&dwCount);
    // the 213 look-ups, the MD5 digest of HMAC-MD5, four AES ciphers, fetch and free, the
    // modulus size of an RSA key, the connection data slot (set, get) and the host-name
    // and IP checks (three)
    ASSERT_EQ(226u, dwCount);
    for (DWORD i = 0; i < OPENSSL_API_LOOKUPS; ++i) {
        void* p = nullptr;
        memcpy(&p, reinterpret_cast<const char*>(a) + pTable[i].nOffset, sizeof(p));
        if (p == nullptr) missing.insert(pTable[i].pName);
    }
    const std::set<std::string> expected = {
        "SSL_library_init",     "SSLeay_version",      "OpenSSL_add_all_ciphers", "OpenSSL_add_all_digests",
        "SSLv2_method",         "SSLv2_client_method", "SSLv2_server_method",     "SSLv3_method",
        "SSLv3_client_method",  "SSLv3_server_method", "SSLv23_method",           "SSLv23_client_method",
        "SSLv23_server_method", "CRYPTO_num_locks",    "CRYPTO_set_id_callback",  "CRYPTO_set_locking_callback"};
    EXPECT_EQ(expected, missing);
    EXPECT_NE(nullptr, a->m_fnEVP_md5);
    EXPECT_NE(nullptr, a->m_fnEVP_aes_128_cbc);
    EXPECT_NE(nullptr, a->m_fnEVP_aes_256_ecb);
    EXPECT_NE(nullptr, a->m_fnSSL_set_ex_data);
    EXPECT_NE(nullptr, a->m_fnSSL_get_ex_data);
    EXPECT_NE(nullptr, a->m_fnSSL_set1_host);
    EXPECT_NE(nullptr, a->m_fnSSL_get0_param);
    EXPECT_NE(nullptr, a->m_fnX509_VERIFY_PARAM_set1_ip_asc);

    // The table calls the library: the resolved version function answers as the CLI.
    EXPECT_EQ(VersionOfOpensslCommand(), (DWORD)a->m_fnOpenSSL_version_num());

    // A second load touches nothing.
    EXPECT_TRUE(Load());
}

TEST_F(Binding, LibraryOlderThan111aGetsOneInitAndALockArray)
{
    const std::string crypto = Fake("libfakecrypto102.so");
    const std::string ssl = Fake("libfakessl102.so");
    UseModules(crypto, ssl);
    ASSERT_TRUE(Load());
    EXPECT_EQ(OPENSSL_VERSION_1_0_2A + ('k' - 'a'), API()->GetVersion());
    EXPECT_TRUE(CSSLTrans::IsSSLLibInited());
    QMT_MUTEX_T* pMutex = CSSLTrans::GetLockArray();
    ASSERT_NE(nullptr, pMutex);

    auto initCalls = FakeFn<int (*)()>(ssl, "fake_library_init_calls");
    auto hasCallbacks = FakeFn<int (*)()>(crypto, "fake_has_callbacks");
    auto lock = FakeFn<int (*)(int, int)>(crypto, "fake_lock");
    auto threadId = FakeFn<unsigned long (*)()>(crypto, "fake_thread_id");
    ASSERT_TRUE(initCalls && hasCallbacks && lock && threadId);
    EXPECT_EQ(1, initCalls());
    EXPECT_EQ(1, hasCallbacks());
    EXPECT_EQ((unsigned long)QMT_Thread_GetSelfId(), threadId());

    // OpenSSL locking index 5 holds mutex 5 and nothing else.
    ASSERT_EQ(1, lock(CRYPTO_LOCK | CRYPTO_WRITE, 5));
    std::thread([&] {
        EXPECT_NE(QMT_OK, QMT_MutexTryLock(&pMutex[5]));
        ASSERT_EQ(QMT_OK, QMT_MutexTryLock(&pMutex[6]));
        QMT_MutexUnlock(&pMutex[6]);
    }).join();
    ASSERT_EQ(1, lock(CRYPTO_UNLOCK | CRYPTO_WRITE, 5));
    std::thread([&] {
        ASSERT_EQ(QMT_OK, QMT_MutexTryLock(&pMutex[5]));
        QMT_MutexUnlock(&pMutex[5]);
    }).join();
    // An index past the library's lock count is ignored.
    EXPECT_EQ(1, lock(CRYPTO_LOCK, 41));

    // Once loaded, a second load neither initialises again nor rebuilds the array.
    EXPECT_TRUE(Load());
    EXPECT_EQ(1, initCalls());
    EXPECT_EQ(pMutex, CSSLTrans::GetLockArray());

    ASSERT_TRUE(Ctrl()->SSLLibLock());
    EXPECT_TRUE(CSSLTrans::SSLReleaseLockArray());
    Ctrl()->SSLLibUnlock();
    EXPECT_EQ(nullptr, CSSLTrans::GetLockArray());
    EXPECT_EQ(0, hasCallbacks());
}

TEST_F(Binding, OldVersionWithoutLockCountFailsOnEveryCall)
{
    UseModules(Fake("libfakecrypto111nolocks.so"), Fake("libfakessl102.so"));
    EXPECT_FALSE(Load());
    EXPECT_EQ(0x1010100Fu, API()->GetVersion());
    EXPECT_FALSE(Load());
    EXPECT_FALSE(CSSLTrans::IsSSLLibLoaded());
    EXPECT_EQ(nullptr, CSSLTrans::GetLockArray());
    auto initCalls = FakeFn<int (*)()>(Fake("libfakessl102.so"), "fake_library_init_calls");
    ASSERT_TRUE(initCalls);
    EXPECT_EQ(1, initCalls());
    // Nothing is created on top of a binding that did not load.
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateSSLTransEx(0));
}

TEST_F(Binding, VersionTextNamingLetterKCountsAs111aOrLater)
{
    UseModules(Fake("libfakecrypto111k.so"), Fake("libfakessl102.so"));
    ASSERT_TRUE(Load());
    EXPECT_EQ(0x10101029u, API()->GetVersion());
    EXPECT_FALSE(CSSLTrans::IsSSLLibInited());
    EXPECT_EQ(nullptr, CSSLTrans::GetLockArray());
    auto initCalls = FakeFn<int (*)()>(Fake("libfakessl102.so"), "fake_library_init_calls");
    ASSERT_TRUE(initCalls);
    EXPECT_EQ(0, initCalls());
}

TEST_F(Binding, UndetectableVersionIsDrivenAsAnOldLibrary)
{
    UseModules(Fake("libfakecryptounknown.so"), Fake("libfakessl102.so"));
    ASSERT_TRUE(Load());
    EXPECT_EQ(0u, API()->GetVersion());
    EXPECT_TRUE(CSSLTrans::IsSSLLibInited());
    EXPECT_NE(nullptr, CSSLTrans::GetLockArray());
}

TEST_F(Binding, MissingModulesFailWith156Then157UntilBothLoad)
{
    const std::string dir = dtest::TempDir("binding_missing");
    UseModules(dir + "/libnocrypto.so", dir + "/libnossl.so");
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Load());
    EXPECT_EQ(156u, CoreBase_GetLastError());

    ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_LIBEAY, "libcrypto.so.3"));
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Load());
    EXPECT_EQ(157u, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Load());
    EXPECT_EQ(157u, CoreBase_GetLastError());
    // Until the ssl module is in, nothing is resolved.
    EXPECT_EQ(0u, API()->GetVersion());

    ASSERT_TRUE(Ctrl()->SetDllLoadPath(Kavrin::BASE_DLL_SSLEASY, "libssl.so.3"));
    EXPECT_TRUE(Load());
    EXPECT_NE(0u, API()->GetVersion());
}

TEST(OpenSSLWrappers, MissingEntriesGiveTheirStatedResults)
{
    COpenSSLAPI api{};
    BYTE buf[16] = {0};
    int n = 0;
    // Fixed -1.
    EXPECT_EQ(-1, api.SSLTrans_RAND_Bytes(buf, 8));
    EXPECT_EQ(-1, api.SSLTrans_EVP_EncryptFinal_ex((EVP_CIPHER_CTX*)nullptr, buf, &n));
    EXPECT_EQ(-1, api.SSLTrans_AES_set_encrypt_key(buf, 128, (AES_KEY*)nullptr));
    EXPECT_EQ(-1, api.SSLTrans_ASN1_OCTET_STRING_set((ASN1_OCTET_STRING*)nullptr, buf, 1));
    // Fixed null.
    EXPECT_EQ(nullptr, api.SSLTrans_EVP_sm4_cbc());
    EXPECT_EQ(nullptr, api.SSLTrans_EVP_CIPHER_CTX_new());
    EXPECT_EQ(nullptr, api.SSLTrans_bio_new_dgram(3, 0));
    // The caller's value.
    EXPECT_EQ(77, api.SSLTrans_CTX_set_cipher_list((SSL_CTX*)nullptr, "x", 77));
    SSL_CTX* pMarker = reinterpret_cast<SSL_CTX*>(&buf[0]);
    EXPECT_EQ(pMarker, api.SSLTrans_CTX_new((const SSL_METHOD*)nullptr, pMarker));
    EXPECT_EQ(-5, api.SSLTrans_CRYPTO_num_locks(-5));
    EXPECT_EQ(-1, api.SSLTrans_CRYPTO_set_locking_callback(nullptr, -1));
    EXPECT_EQ(nullptr, api.SSLTrans_SHA256(buf, 1, buf, (unsigned char*)nullptr));
    // No result: nothing happens.
    api.SSLTrans_free((SSL*)nullptr);
    api.SSLTrans_AES_cbc_encrypt(buf, buf, 16, (const AES_KEY*)nullptr, buf, 1);

    DWORD dwVersion = 7;
    EXPECT_FALSE(api.GetOpenSSLVersion(&dwVersion));
    EXPECT_EQ(7u, dwVersion);
    EXPECT_EQ(0u, api.GetVersion());
    EXPECT_FALSE(api.IsAllAPILoaded());
    EXPECT_FALSE(api.LoadAPI(nullptr, buf));
}

// A library without some EVP step: a missing entry's -1 must not pass for success.
TEST_F(Binding, MissingEvpStepsFailTheOperation)
{
    ASSERT_TRUE(Load());
    COpenSSLAPI* a = API();
    CSSLTrans obj(0, 0);
    BYTE key[32] = {1}, iv[16] = {2}, in[32] = {3}, out[64] = {0}, tag[16] = {0};
    SM4_PARAM sm4 = {};
    sm4.pInputBuf = in;
    sm4.iInputBufLen = 16;
    sm4.pOutputBuf = out;
    sm4.pKey = key;
    sm4.pIv = iv;
    DWORD dwOut = 0;
    // All work with the full table.
    ASSERT_TRUE(obj.SSLTrans_SM4(&sm4, TRUE));
    ASSERT_TRUE(obj.SSLTrans_AesGcmEncrypt(out, &dwOut, tag, 16, 0, key, in, 16));
    ASSERT_TRUE(obj.SSLTrans_ChaCha20(out, &dwOut, in, 16, key, 1, iv));
    ASSERT_TRUE(obj.SSLTrans_SM3(in, 16, out));

    a->m_fnEVP_EncryptFinal_ex = nullptr;
    a->m_fnEVP_DecryptFinal_ex = nullptr;
    a->m_fnEVP_DigestFinal_ex = nullptr;
    EXPECT_FALSE(obj.SSLTrans_SM4(&sm4, TRUE));
    EXPECT_FALSE(obj.SSLTrans_AesGcmEncrypt(out, &dwOut, tag, 16, 0, key, in, 16));
    EXPECT_FALSE(obj.SSLTrans_ChaCha20(out, &dwOut, in, 16, key, 1, iv));
    EXPECT_FALSE(obj.SSLTrans_SM3(in, 16, out));

    a->m_fnEVP_EncryptUpdate = nullptr;
    a->m_fnEVP_DecryptInit_ex = nullptr;
    EXPECT_FALSE(obj.SSLTrans_AesGcmEncrypt(out, &dwOut, tag, 16, 0, key, in, 16));
    EXPECT_FALSE(obj.SSLTrans_ChaCha20(out, &dwOut, in, 16, key, 1, iv));
}

}  // namespace

// SSL objects and their shared contexts: kinds and counts, versions, parameter
// blocks, the CA directory of the client kind and the thin connection slots. The
// installed OpenSSL is linked here only to look into what the library set up.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/SSLTrans.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CSSLTrans;
using Kavrin::CSSLTransInterface;
using Kavrin::SSL_KIND_RECORD;
using Kavrin::SSLParam;

namespace {

// The record belongs to the kind and not to one object, so a test can still read its count,
// context and flags after it has destroyed the objects it made.
SSL_KIND_RECORD* Kind(DWORD k) { return CSSLTrans::GetKindRecord(k); }

// A self-signed certificate and its key, made by the openssl command.
struct CertFiles {
    // Both members are paths, not file contents. Param() hands their c_str() pointers on, so a
    // CertFiles must outlive the blocks made from it.
    std::string cert;
    std::string key;
};

// The name becomes both the file stem and the certificate's common name, which is how CommonName()
// can later tell which file was loaded. The directory must exist already. A failed command is
// recorded as a test failure, but the paths are returned all the same.
CertFiles MakeCert(const std::string& dir, const std::string& name)
{
    CertFiles f{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    // With -nodes the key is written without a passphrase, so loading it never prompts. The
    // certificate is self-signed, so the same file can also serve as its own CA file. The paths
    // enter the shell command unquoted and must hold no blanks.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + f.key + " -out " + f.cert + " 2>/dev/null";
    EXPECT_EQ(0, dtest::RunCommand(cmd)) << cmd;
    return f;
}

// Only the setting changes here; the directory is read by a later creation of a client object or
// by a refresh. A slash is appended to whatever is given, so "/tmp/ca" is stored as "/tmp/ca/". A
// path too long for szCADir is cut short by snprintf.
void SetCADir(const std::string& dir)
{
    CORE_SSL_VERIFY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.szCADir, sizeof(cfg.szCADir), "%s/", dir.c_str());
    // Stored by the control; whether it can already reach the crypto module does not matter here.
    (void)CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &cfg);
}

// The get0 call lends the store's own list, so nothing is freed here. The number covers every
// object in the store, which would include revocation lists as well as certificates.
int StoreCount(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

// A null certificate, or one without a common name, gives an empty string, because the buffer
// starts zeroed and is then left as it was. A comparison with an expected name then fails cleanly
// instead of crashing.
std::string CommonName(X509* cert)
{
    char buf[256] = {0};
    if (cert != nullptr) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    return buf;
}

// Builds a block by storing bare pointers: the strings behind own and ca must stay alive until the
// block has been used. That is why callers keep paths such as m_dir + "/absent.pem" in named
// variables and do not pass temporaries.
SSLParam Param(BYTE mode, const CertFiles* own, const char* ca)
{
    SSLParam p;
    // Everything not set below stays zero, including the two file type bytes. Zero is the file
    // type in the blocks that the tests expect to be accepted; a test that wants another type
    // writes it afterwards.
    memset(&p, 0, sizeof(p));
    p.byVerifyMode = mode;
    if (own != nullptr) {
        p.pUserCertificateFile = own->cert.c_str();
        p.pUserPrivateKeyFile = own->key.c_str();
    }
    p.pCACertificateFile = ca;
    return p;
}

// Every test runs between its own CoreBase_Init and CoreBase_Fini. The tests compare absolute
// counts, such as 1 after the first creation, and some need a kind that has no context yet, so
// they rely on the kind records starting out fresh.
class SSLLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { CoreBase_Fini(); }
    std::string m_dir;
};

// This uses TEST and not the SSLLife fixture, because the refusals depend on CoreBase_Init not
// being in effect.
TEST(SSLLifeBeforeInit, CheckedVariantsRefuseWith3)
{
    // The last error is set to 0 before a call so that the code read afterwards must come from
    // that call and cannot be left over from an earlier one. The same pattern is used throughout.
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, CoreBase_CreateSSLTrans());
    EXPECT_EQ(3u, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, CoreBase_CreateSSLServerEx(6));
    EXPECT_EQ(3u, CoreBase_GetLastError());
    SSLParam p = Param(0, nullptr, nullptr);
    EXPECT_FALSE(CoreBase_SetSSLClientParam(nullptr, &p, sizeof(p)));
}

// The count follows creations and releases, not living objects. Two creations bring it to 2, both
// destructions leave it at 2, and three releases take it to 1, 0 and 0 again, each returning TRUE.
// The context outlives a count of 0.
TEST_F(SSLLife, ClientKindSetsItsContextUpOnceAndCounts)
{
    CoreBase_SetLastError(0);
    CSSLTransInterface* a = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, a);
    // No CA directory configured: reported, yet the object is made.
    EXPECT_EQ(40u, CoreBase_GetLastError());
    SSL_CTX* ctx = Kind(SSL_KIND_CLIENT)->pCtx.load();
    ASSERT_NE(nullptr, ctx);
    // With OpenSSL 1.1.1a and later version 0 becomes the version-flexible method.
    EXPECT_EQ(TLS_client_method(), SSL_CTX_get_ssl_method(ctx));
    EXPECT_EQ(1, Kind(SSL_KIND_CLIENT)->iLoadCount.load());
    EXPECT_EQ(ctx, a->SSLTrans_GetSSLCtx());

    // A different version is asked for here, yet the context made for version 0 is kept: the
    // second creation only adds to the count.
    CSSLTransInterface* b = CoreBase_CreateSSLTransEx(3);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2, Kind(SSL_KIND_CLIENT)->iLoadCount.load());
    EXPECT_EQ(ctx, Kind(SSL_KIND_CLIENT)->pCtx.load());

    // Destruction leaves the count; releasing does, down to 0 and no further.
    Interim_DestroySSLTrans(a);
    CoreBase_DestroySSLTrans(b);
    EXPECT_EQ(2, Kind(SSL_KIND_CLIENT)->iLoadCount.load());
    EXPECT_TRUE(Interim_ReleaseSSLLib());
    EXPECT_TRUE(Interim_ReleaseSSLLib());
    EXPECT_TRUE(Interim_ReleaseSSLLib());
    EXPECT_EQ(0, Kind(SSL_KIND_CLIENT)->iLoadCount.load());
    EXPECT_EQ(ctx, Kind(SSL_KIND_CLIENT)->pCtx.load());
}

TEST_F(SSLLife, TLSServerContextTakesTheCoreCipherList)
{
    CSSLTransInterface* s[3];
    for (int i = 0; i < 3; ++i) {
        s[i] = Interim_CreateSSLServerEx(0, 0);
        ASSERT_NE(nullptr, s[i]);
        EXPECT_EQ(i + 1, Kind(SSL_KIND_TLS_SERVER)->iLoadCount.load());
    }
    SSL_CTX* ctx = Kind(SSL_KIND_TLS_SERVER)->pCtx.load();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(TLS_server_method(), SSL_CTX_get_ssl_method(ctx));
    // Two flags are needed: bOther alone would also stay false for an empty list, so bGcm proves
    // that at least one suite was really looked at.
    bool bGcm = false, bOther = false;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        if (SSL_CIPHER_get_version(c) != std::string("TLSv1.2")) continue;  // 1.3 suites are not set by the list
        // The conditional expression below yields one of the two flags as an assignable value, so
        // each name sets exactly one. ECDHE-RSA-AES128-GCM-SHA256 sets bGcm, while
        // ECDHE-RSA-AES128-SHA256 would set bOther and fail the test.
        std::string name = SSL_CIPHER_get_name(c);
        (name.find("GCM") != std::string::npos ? bGcm : bOther) = true;
    }
    EXPECT_TRUE(bGcm);
    EXPECT_FALSE(bOther);
    for (CSSLTransInterface* p : s) Interim_DestroySSLTrans(p);
}

struct VersionCase {
    const char* name;
    int kind;  // 0 client, 1 server
    DWORD version;
    // Passed on only for servers; a client row's value is ignored.
    DWORD dtls;
    bool created;
    DWORD error;  // checked when not created
};

// Deriving from SSLLife gives each row its own set-up and tear-down. The rows depend on that: a
// server kind that already had a context would accept version 7, and the row expecting 41 would
// fail.
class SSLVersions : public SSLLife, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SSLVersions, AcceptedOrRefused)
{
    const VersionCase& c = GetParam();
    CoreBase_SetLastError(0);
    CSSLTransInterface* p =
        c.kind == 0 ? Interim_CreateSSLTransEx(c.version) : Interim_CreateSSLServerEx(c.version, c.dtls);
    EXPECT_EQ(c.created, p != nullptr);
    // The error is compared only for refusals, since a successful creation can leave one too: a
    // client made without a CA directory reports 40.
    if (!c.created) {
        EXPECT_EQ(c.error, CoreBase_GetLastError());
    }
    if (p != nullptr) Interim_DestroySSLTrans(p);
}

// Two codes separate two stages. 17 means the arguments were refused: a client version of 6, a
// server version of 12, or a DTLS flag that does not fit the version, as in 5 with the flag or 10
// without it. 41 means the arguments passed but no context could be made.
INSTANTIATE_TEST_SUITE_P(Table, SSLVersions,
                         ::testing::Values(VersionCase{"client_tls12", 0, 5, 0, true, 0},
                                           VersionCase{"client_6_refused", 0, 6, 0, false, 17},
                                           VersionCase{"server_tls", 1, 6, 0, true, 0},
                                           // 7 passes the range check, but no method knows it.
                                           VersionCase{"server_7_without_context", 1, 7, 0, false, 41},
                                           VersionCase{"server_12_refused", 1, 12, 1, false, 17},
                                           VersionCase{"dtls_flag_without_dtls_version", 1, 5, 1, false, 17},
                                           VersionCase{"dtls_version_without_flag", 1, 10, 0, false, 17},
                                           VersionCase{"dtls_1_2", 1, 11, 1, true, 0}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             // GoogleTest builds the test's full name from this, so row names must
                             // be unique and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The order of calls is the point. Version 7 fails while the kind has no context and leaves none
// behind, version 5 then creates one with the TLS 1.2 method, and the same version 7 now succeeds
// because the existing context is used without choosing a method.
TEST_F(SSLLife, AServerKindsMethodIsFixedByItsFirstCreation)
{
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateSSLServerEx(7, 0));
    EXPECT_EQ(41u, CoreBase_GetLastError());
    CSSLTransInterface* a = Interim_CreateSSLServerEx(5, 0);
    ASSERT_NE(nullptr, a);
    SSL_CTX* ctx = Kind(SSL_KIND_TLS_SERVER)->pCtx.load();
    EXPECT_EQ(TLSv1_2_server_method(), SSL_CTX_get_ssl_method(ctx));
    // Now any accepted version succeeds, on the same context.
    CSSLTransInterface* b = Interim_CreateSSLServerEx(7, 0);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(ctx, b->SSLTrans_GetSSLCtx());

    // The DTLS servers have a record of their own, so the TLS context made above does not decide
    // their method: version 10 still gets the DTLS 1.0 one.
    CSSLTransInterface* d = Interim_CreateSSLServerEx(10, 1);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(DTLSv1_server_method(), SSL_CTX_get_ssl_method(Kind(SSL_KIND_DTLS_SERVER)->pCtx.load()));
    EXPECT_EQ(Kind(SSL_KIND_DTLS_SERVER)->pCtx.load(), d->SSLTrans_GetSSLCtx());
    for (CSSLTransInterface* p : {a, b, d}) Interim_DestroySSLTrans(p);
}

TEST_F(SSLLife, ParameterBlockMustBe160Bytes)
{
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    CSSLTransInterface* s = Interim_CreateSSLServerEx(6, 0);
    ASSERT_TRUE(c && s);
    SSLParam p = Param(0, nullptr, nullptr);
    CoreBase_SetLastError(0);
    // One byte short of 160 is enough for a refusal; the block itself is well formed, so only the
    // size can be the cause.
    EXPECT_FALSE(Interim_SetSSLClientParam(c, &p, 159));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLServerParam(s, &p, 159));
    // Unlike the client call, the server call leaves the last error untouched on a wrong size. A
    // caller learns of this refusal from the return value alone.
    EXPECT_EQ(0u, CoreBase_GetLastError());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLClientParam(nullptr, &p, 160));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    // Not an SSL object at all: an assertion, no crash.
    Interim_DestroySSLTrans(nullptr);
    Interim_DestroySSLTrans(c);
    Interim_DestroySSLTrans(s);
}

TEST_F(SSLLife, TLSServerTakesItsCertificateOnceAndTheVerifyModeEveryTime)
{
    const CertFiles first = MakeCert(m_dir, "first");
    const CertFiles second = MakeCert(m_dir, "second");
    CSSLTransInterface* s = Interim_CreateSSLServerEx(6, 0);
    ASSERT_NE(nullptr, s);
    SSL_CTX* ctx = s->SSLTrans_GetSSLCtx();

    SSLParam p = Param(0, &first, nullptr);
    ASSERT_TRUE(CoreBase_SetSSLServerParam(s, &p, sizeof(p)));
    EXPECT_EQ("first", CommonName(SSL_CTX_get0_certificate(ctx)));
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(ctx));

    // The second block differs in both certificate and mode, so one call shows both rules: the
    // call succeeds and the mode changes, but the context keeps the certificate named "first". The
    // second certificate acts as the CA file here.
    p = Param(1, &second, second.cert.c_str());
    ASSERT_TRUE(CoreBase_SetSSLServerParam(s, &p, sizeof(p)));
    EXPECT_EQ("first", CommonName(SSL_CTX_get0_certificate(ctx)));
    EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_CTX_get_verify_mode(ctx));
    EXPECT_EQ(&Kavrin::ServerVerifyCallback, SSL_CTX_get_verify_callback(ctx));

    // Verify mode 3 is no server mode.
    p = Param(3, &first, nullptr);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLServerParam(s, &p, sizeof(p)));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    Interim_DestroySSLTrans(s);
}

TEST_F(SSLLife, TLSServerRefusesAKeyThatIsNotTheCertificates)
{
    const CertFiles first = MakeCert(m_dir, "first");
    const CertFiles second = MakeCert(m_dir, "second");
    CSSLTransInterface* s = Interim_CreateSSLServerEx(6, 0);
    ASSERT_NE(nullptr, s);
    // Each file is valid by itself and both keys use the same curve, so what is refused is the
    // pairing and not the file format.
    CertFiles mixed{first.cert, second.key};
    SSLParam p = Param(0, &mixed, nullptr);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLServerParam(s, &p, sizeof(p)));
    EXPECT_EQ(147u, CoreBase_GetLastError());
    // Nothing was marked done, so a sound block is still taken.
    p = Param(0, &first, nullptr);
    EXPECT_TRUE(Interim_SetSSLServerParam(s, &p, sizeof(p)));
    Interim_DestroySSLTrans(s);
}

// A GM server shares the TLS server kind, so its choice is the bGM flag on that kind's record. The
// flag goes to 1 with the GM object, stays 1 through a client creation and drops to 0 with a plain
// TLS server, even though the GM object still exists.
TEST_F(SSLLife, GMServerKeepsItsCipherListChoiceAcrossClientObjects)
{
    const CertFiles cert = MakeCert(m_dir, "gm");
    CSSLTransInterface* gm = Interim_CreateSSLServerGMEx(6, 0);
    ASSERT_NE(nullptr, gm);
    EXPECT_EQ(1u, Kind(SSL_KIND_TLS_SERVER)->bGM.load());
    // Short-lived crypto objects (one per payload) leave the server's choice alone.
    CSSLTransInterface* c = CoreBase_CreateSSLTrans();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1u, Kind(SSL_KIND_TLS_SERVER)->bGM.load());
    // The installed OpenSSL has no GM suites: the list is refused (17), the set-up stands.
    SSLParam p = Param(0, &cert, nullptr);
    CoreBase_SetLastError(0);
    // Success and a non-zero last error occur together here, so the return value decides and the
    // error only tells what was passed over on the way.
    EXPECT_TRUE(Interim_SetSSLServerParam(gm, &p, sizeof(p)));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    // A plain TLS server object turns it off.
    CSSLTransInterface* plain = Interim_CreateSSLServerEx(6, 0);
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(0u, Kind(SSL_KIND_TLS_SERVER)->bGM.load());
    for (CSSLTransInterface* o : {gm, c, plain}) Interim_DestroySSLTrans(o);
}

// The steps build on each other. The blocks with no CA file and with an absent one must come
// before the good block, because once CA material is in the shared client context, a mode 1 block
// without a CA file is accepted.
TEST_F(SSLLife, ClientParametersOnTheConnection)
{
    const CertFiles own = MakeCert(m_dir, "client");
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    SSLParam p = Param(1, &own, own.cert.c_str());
    // Without a connection there is nothing to set.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLClientParam(c, &p, sizeof(p)));
    EXPECT_EQ(17u, CoreBase_GetLastError());

    ASSERT_TRUE(c->SSLTrans_new());
    SSL* ssl = c->SSLTrans_GetSSL();
    ASSERT_NE(nullptr, ssl);
    // Mode 1 needs a CA file while no CA material is in the context.
    SSLParam noCA = Param(1, &own, nullptr);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLClientParam(c, &noCA, sizeof(noCA)));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    const std::string absent = m_dir + "/absent.pem";
    SSLParam badCA = Param(1, &own, absent.c_str());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLClientParam(c, &badCA, sizeof(badCA)));
    EXPECT_EQ(147u, CoreBase_GetLastError());

    ASSERT_TRUE(Interim_SetSSLClientParam(c, &p, sizeof(p)));
    EXPECT_EQ(SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_get_verify_mode(ssl));
    EXPECT_EQ(1, SSL_get_verify_depth(ssl));
    // The certificate is read from the connection: the client's own certificate is applied there.
    EXPECT_EQ("client", CommonName(SSL_get_certificate(ssl)));
    EXPECT_EQ(1u, Kind(SSL_KIND_CLIENT)->bParamApplied.load());
    // The CA material is in: later blocks need no CA file.
    EXPECT_TRUE(Interim_SetSSLClientParam(c, &noCA, sizeof(noCA)));

    // Mode 2 needs neither a CA file nor a certificate of its own. It asks for the peer's
    // certificate and leaves the judgement to the callback, without the flag that mode 1 adds for
    // a missing peer certificate.
    SSLParam viaCallback = Param(2, nullptr, nullptr);
    ASSERT_TRUE(Interim_SetSSLClientParam(c, &viaCallback, sizeof(viaCallback)));
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_get_verify_mode(ssl));
    EXPECT_EQ(&CSSLTrans::VeritifyCallback, SSL_get_verify_callback(ssl));

    // Mode 3 changes nothing and is accepted.
    SSLParam three = Param(3, nullptr, nullptr);
    EXPECT_TRUE(Interim_SetSSLClientParam(c, &three, sizeof(three)));
    // SSL_VERIFY_PEER is what mode 2 left behind, so this shows that mode 3 kept the earlier
    // setting and did not reset it to none.
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_get_verify_mode(ssl));

    // A server object takes no client block.
    CSSLTransInterface* s = Interim_CreateSSLServerEx(6, 0);
    ASSERT_NE(nullptr, s);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Interim_SetSSLClientParam(s, &p, sizeof(p)));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    Interim_DestroySSLTrans(s);
    Interim_DestroySSLTrans(c);
}

// Prints the low 32 bits of an address in upper-case hex without padding, to match the log lines.
// On a 64-bit system 0x7F0012345678 becomes "0x12345678", and a null pointer becomes "0x0".
std::string Hex32(const void* p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%X", (unsigned)(uintptr_t)p);
    return buf;
}

std::string Addr(const void* p) { return "[" + Hex32(p) + "]"; }

// Each refusal of a parameter block: its code and its line, in the form of the object's kind.
TEST_F(SSLLife, ParameterBlockRefusalsByKind)
{
    // The log keeps this address and calls back from another thread, so the sink must stay alive
    // until the callback is removed at the end of the test.
    dtest::LogSink sink;
    ASSERT_TRUE(CoreBase_SetLogCallBack(3, &dtest::LogSink::Cb, &sink));
    const CertFiles own = MakeCert(m_dir, "own");
    const CertFiles other = MakeCert(m_dir, "other");
    const CertFiles mixed{own.cert, other.key};
    const CertFiles absentCert{m_dir + "/absent-cert.pem", own.key};
    const std::string absent = m_dir + "/absent.pem";
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    CSSLTransInterface* tls = Interim_CreateSSLServerEx(6, 0);
    CSSLTransInterface* dtls = Interim_CreateSSLServerEx(10, 1);
    ASSERT_TRUE(c && tls && dtls);
    // Without a connection the client blocks would be refused for that reason alone, and the later
    // checks in the table would not be reached. The addresses below are taken afterwards because
    // the expected lines contain the connection's address.
    ASSERT_TRUE(c->SSLTrans_new());
    const std::string cSelf = Addr(c);
    const std::string cSSL = Hex32(c->SSLTrans_GetSSL());
    const std::string dSelf = Addr(dtls);
    // The last target sends a client block to the TLS server object, which is refused for the kind
    // of object and not for its content.
    enum Target { CLIENT, TLS, DTLS, CLIENT_BLOCK_ON_TLS };
    // The rows run in order on the same three objects, so a refusal must leave nothing marked as
    // done. The TLS row with the absent certificate file, for example, gets its error only because
    // no earlier row has had a certificate accepted.
    struct Case {
        Target target;
        SSLParam block;
        DWORD code;
        std::string line;
    } cases[] = {
        {CLIENT_BLOCK_ON_TLS, Param(1, &own, nullptr), 17,
         Addr(tls) + "CSSLTrans::SSLInitClientParam, m_bServer == FALSE"},
        {CLIENT,
         [&] {
             // This block also lacks the CA file that mode 1 needs, yet the file type is what gets
             // reported: the types are checked before the CA path.
             SSLParam p = Param(1, &own, nullptr);
             p.byCertificateFileType = 2;
             return p;
         }(),
         17, cSelf + "CSSLTrans::SSLInitClientParam, Invalid byCertificateFileType[2], m_pSSL[" + cSSL + "]"},
        {CLIENT,
         [&] {
             SSLParam p = Param(1, &own, nullptr);
             p.byPrivateKeyFileType = 2;
             return p;
         }(),
         17, cSelf + "CSSLTrans::SSLInitClientParam, byPrivateKeyFileType[2], m_pSSL[" + cSSL + "]"},
        {CLIENT, Param(1, &own, nullptr), 17, cSelf + "CSSLTrans::SSLInitClientParam, Invalid pCACertificateFile[0x0]"},
        {CLIENT, Param(1, &own, absent.c_str()), 147,
         cSelf + "CSSLTrans::SSLInitClientParam, m_fnCTXLoadVerifyLocations Failed"},
        {TLS, Param(2, &own, nullptr), 17, "CSSLTrans::SSLInitTLSServerParam, Invalid byVerifyMode[2]"},
        {TLS, Param(0, nullptr, nullptr), 17,
         "CSSLTrans::SSLInitTLSServerParam, pUserCertificateFile[0x0], pUserPrivateKeyFile[0x0]"},
        {TLS, Param(1, &own, absent.c_str()), 147,
         "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_load_verify_locations Failed"},
        {TLS, Param(0, &absentCert, nullptr), 147,
         "CSSLTrans::SSLInitTLSServerParam, SSLTrans_use_certificate_file Failed"},
        {DTLS,
         [&] {
             SSLParam p = Param(0, &own, nullptr);
             p.byPrivateKeyFileType = 2;
             return p;
         }(),
         17, dSelf + "CSSLTrans::SSLInitDTLSServerParam, Invalid byPrivateKeyFileType[2]"},
        {DTLS, Param(0, nullptr, nullptr), 17,
         dSelf + "CSSLTrans::SSLInitDTLSServerParam, Invalid pUserCertificateFile[0x0], pUserPrivateKeyFile[0x0]"},
        {DTLS, Param(1, &own, nullptr), 17,
         dSelf + "CSSLTrans::SSLInitDTLSServerParam, Invalid pCACertificateFile[0x0]"},
        // A key that is not the certificate's is refused as it is loaded.
        {DTLS, Param(0, &mixed, nullptr), 147,
         dSelf + "CSSLTrans::SSLInitDTLSServerParam, m_fnUsePrivateKeyFile Failed"},
    };
    for (const Case& k : cases) {
        CoreBase_SetLastError(0);
        // Starting from TRUE makes a target that no case handles fail the check below.
        BOOL bRet = TRUE;
        switch (k.target) {
        case CLIENT: bRet = Interim_SetSSLClientParam(c, &k.block, sizeof(k.block)); break;
        case CLIENT_BLOCK_ON_TLS: bRet = Interim_SetSSLClientParam(tls, &k.block, sizeof(k.block)); break;
        case TLS: bRet = Interim_SetSSLServerParam(tls, &k.block, sizeof(k.block)); break;
        case DTLS: bRet = Interim_SetSSLServerParam(dtls, &k.block, sizeof(k.block)); break;
        }
        EXPECT_FALSE(bRet) << k.line;
        EXPECT_EQ(k.code, CoreBase_GetLastError()) << k.line;
        // The callback hands lines over from the log's own thread.
        EXPECT_TRUE(sink.Wait(k.line)) << k.line << "\n" << sink.Tail(4);
    }
    // The callback is taken out before the sink goes out of scope, so the log's thread has no dead
    // object to call.
    CoreBase_SetLogCallBack(3, nullptr, &sink);
    for (CSSLTransInterface* o : {c, tls, dtls}) Interim_DestroySSLTrans(o);
}

TEST_F(SSLLife, CADirectoryLoadsItsCertificateFiles)
{
    const std::string caDir = m_dir + "/ca";
    ASSERT_EQ(0, dtest::RunCommand("mkdir -p " + caDir + "/sub"));
    MakeCert(caDir, "one");
    MakeCert(caDir, "two");
    MakeCert(caDir + "/sub", "three");
    // The keys are removed so that junk.txt is the only file here expected to be refused. The
    // certificate in sub stays, to show that subdirectories are not entered.
    ASSERT_EQ(0, dtest::RunCommand("rm " + caDir + "/*.key " + caDir + "/sub/*.key"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // any loader reads the directory.
    std::ofstream(caDir + "/junk.txt") << "not a certificate\n";
    // A name whose path would need 256 bytes or more is skipped.
    const std::string longName(256 - (caDir.size() + 1), 'x');
    // The name is sized so that directory, slash and name make exactly 256 characters: a caDir of
    // 40 gives 215 letters, as 40 + 1 + 215 = 256. This needs a caDir shorter than 255 characters.
    ASSERT_EQ(0, dtest::RunCommand("cp " + caDir + "/one.pem " + caDir + "/" + longName));

    // Nothing configured: every creation reports 40 and loads nothing.
    for (int i = 0; i < 2; ++i) {
        CoreBase_SetLastError(0);
        CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(40u, CoreBase_GetLastError());
        EXPECT_EQ(0u, Kind(SSL_KIND_CLIENT)->bParamApplied.load());
        Interim_DestroySSLTrans(c);
    }
    SSL_CTX* ctx = Kind(SSL_KIND_CLIENT)->pCtx.load();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(0, StoreCount(ctx));

    SetCADir(caDir);
    CoreBase_SetLastError(0);
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    // The text file is refused (147) and the loader goes on.
    EXPECT_EQ(147u, CoreBase_GetLastError());
    EXPECT_EQ(1u, Kind(SSL_KIND_CLIENT)->bParamApplied.load());
    // The two are one.pem and two.pem. The context is the one fetched before the directory was
    // configured, so the certificates were added to the existing context.
    EXPECT_EQ(2, StoreCount(ctx));
    Interim_DestroySSLTrans(c);

    // Loaded once: later creations do not read the directory.
    CoreBase_SetLastError(0);
    c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    // junk.txt is still in the directory, so reading it again would have reported 147; a last
    // error of 0 shows that it was not read.
    EXPECT_EQ(0u, CoreBase_GetLastError());
    Interim_DestroySSLTrans(c);

    // A refresh drops the old store and reads the directory again.
    ASSERT_EQ(0, dtest::RunCommand("rm " + caDir + "/two.pem " + caDir + "/junk.txt"));
    EXPECT_TRUE(CSSLTrans::SSLTrans_CXT_RefreshCA());
    // Going from 2 to 1 proves that the store was replaced, since merely adding files could not
    // lower the count. The context is fetched from the record again, so the check does not assume
    // that the refresh kept the old pointer.
    EXPECT_EQ(1, StoreCount(Kind(SSL_KIND_CLIENT)->pCtx.load()));
}

TEST_F(SSLLife, RefreshBeforeOpenSSLIsBoundLeavesTheDirectoryToTheFirstCreation)
{
    const std::string caDir = m_dir + "/ca";
    ASSERT_EQ(0, dtest::RunCommand("mkdir -p " + caDir));
    MakeCert(caDir, "one");
    ASSERT_EQ(0, dtest::RunCommand("rm " + caDir + "/*.key"));
    SetCADir(caDir);
    // The refresh reports success although there is no context to fill, and it does not load the
    // library either. The next check must therefore come before the first creation, which does
    // load it.
    EXPECT_TRUE(CSSLTrans::SSLTrans_CXT_RefreshCA());
    EXPECT_FALSE(CSSLTrans::IsSSLLibLoaded());
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, StoreCount(c->SSLTrans_GetSSLCtx()));
    Interim_DestroySSLTrans(c);
}

TEST_F(SSLLife, ADirectoryThatCannotBeOpenedIsTriedAgainByTheNextCreation)
{
    const std::string caDir = m_dir + "/absent/";
    SetCADir(caDir);
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    // A failed attempt leaves the flag at 0, and that flag is what allows the next creation to try
    // again. The path is not configured a second time below.
    EXPECT_EQ(0u, Kind(SSL_KIND_CLIENT)->bParamApplied.load());
    EXPECT_EQ(0, StoreCount(c->SSLTrans_GetSSLCtx()));
    Interim_DestroySSLTrans(c);
    // Once the directory is there, the next creation loads it.
    ASSERT_EQ(0, dtest::RunCommand("mkdir -p " + caDir));
    MakeCert(caDir, "late");
    ASSERT_EQ(0, dtest::RunCommand("rm " + caDir + "*.key"));
    c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1u, Kind(SSL_KIND_CLIENT)->bParamApplied.load());
    EXPECT_EQ(1, StoreCount(c->SSLTrans_GetSSLCtx()));
    Interim_DestroySSLTrans(c);
}

TEST_F(SSLLife, ThinConnectionSlots)
{
    CSSLTransInterface* c = Interim_CreateSSLTransEx(0);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(nullptr, c->SSLTrans_SSLv3_method());
    EXPECT_EQ(0, c->SSLTrans_CTX_set_dhparam(nullptr));
    EXPECT_EQ(1, c->SSLTrans_CTX_set_ecdhparam());
    EXPECT_EQ(nullptr, c->SSLTrans_GetSSL());
    EXPECT_EQ(Kind(SSL_KIND_CLIENT)->pCtx.load(), c->SSLTrans_GetSSLCtx());

    ASSERT_TRUE(c->SSLTrans_new());
    SSL* first = c->SSLTrans_GetSSL();
    ASSERT_TRUE(c->SSL_BIO_set_read_write());
    BIO* rbio = SSL_get_rbio(first);
    ASSERT_NE(nullptr, rbio);
    EXPECT_TRUE(c->SSL_BIO_set_read_write());
    // The second call succeeds without attaching new BIOs: the read BIO is still the same pointer.
    // It belongs to the connection and is not freed here.
    EXPECT_EQ(rbio, SSL_get_rbio(first));

    // A second connection object replaces the first (which is released: the leak
    // checker of the sanitizer build watches this), reported with 12.
    CoreBase_SetLastError(0);
    EXPECT_TRUE(c->SSLTrans_new());
    EXPECT_EQ(12u, CoreBase_GetLastError());
    // The pointer in first is dead from here on, so the connection is fetched anew from the
    // object.
    ASSERT_NE(nullptr, c->SSLTrans_GetSSL());

    EXPECT_TRUE(c->SSLTrans_set_tlsext_host_name("device.example"));
    EXPECT_STREQ("device.example", SSL_get_servername(c->SSLTrans_GetSSL(), TLSEXT_NAMETYPE_host_name));
    // ALPN names are sent with a length byte in front: 2 followed by the two letters of "h2",
    // three bytes in all. The OpenSSL call behind this returns 0 for success, the reverse of most
    // of its functions.
    const BYTE alpn[] = {2, 'h', '2'};
    EXPECT_EQ(0, c->SSLTrans_set_alpn_protos(alpn, sizeof(alpn)));
    // Passing 0 adds no mode bits and just returns the current mask, from which the one bit of
    // interest is picked.
    EXPECT_EQ(SSL_MODE_AUTO_RETRY, c->SSLTrans_CTX_ctrl(SSL_CTRL_MODE, 0, nullptr) & SSL_MODE_AUTO_RETRY);

    EXPECT_TRUE(c->SSLTrans_shutdown());
    // Shutting down also gives up the connection object, so a new SSLTrans_new is needed before
    // further use.
    EXPECT_EQ(nullptr, c->SSLTrans_GetSSL());
    Interim_DestroySSLTrans(c);

    // An object whose kind has no context yet cannot make a connection.
    CSSLTrans noCtx(1, 1);
    // This test has created only client objects, so the kind chosen by these constructor arguments
    // has no context. The object is built directly, without the create functions that would set
    // one up.
    EXPECT_EQ(nullptr, noCtx.SSLTrans_GetSSLCtx());
    CoreBase_SetLastError(0);
    EXPECT_FALSE(noCtx.SSLTrans_new());
    // The same code 12 came with a successful replacement above, so it marks a failure only
    // together with the FALSE result.
    EXPECT_EQ(12u, CoreBase_GetLastError());
    EXPECT_EQ(-1, noCtx.SSLTrans_CTX_ctrl(SSL_CTRL_MODE, 0, nullptr));
}

}  // namespace

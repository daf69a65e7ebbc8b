// TLS client links (types 19 and 20) against real peers: openssl s_server and a python3
// STARTTLS server. Certificates are made by the test.
#include <ctime>
#include <sstream>

#include "crypto/SSLTrans.h"
#include "tls_test_helpers.h"

using namespace linktest;
using namespace tlstest;

namespace {

// Makes a fresh set of certificates before each test body. The core is not started here: each test
// calls StartCore itself before it creates a link. Tests that go through ConnectToSServer keep
// their peer in m_server, the others hold a local one. Members are destroyed in reverse order, so
// m_server goes before m_certs.
class TlsClient : public CoreFixture {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on without
        // its certificates.
        m_certs = MakeCerts(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(m_certs.dir.empty()) << "openssl could not make the test certificates";
    }
    // An s_server (kept in m_server) and a plain type-19 link to it.
    Kavrin::CLinkBase* ConnectToSServer(const std::vector<std::string>& serverArgs)
    {
        uint16_t port = 0;
        // A peer from an earlier call is destroyed only once its successor has been started. A
        // null result of this method means that either the server or the link failed.
        m_server = StartSServer(m_certs, &port, serverArgs);
        if (m_server == nullptr) return nullptr;
        m_port = port;
        LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port);
        return Link_CreateLinkEx(&cond, 1, nullptr);
    }
    uint16_t Port() const { return m_port; }
    Certs m_certs;
    std::unique_ptr<Peer> m_server;
    uint16_t m_port = 0;
};

// The ALPN wire form: each name follows one byte with its length, 2 for "h2" and 8 for "http/1.1",
// 12 bytes in all. There is no closing zero, so sizeof is the exact length to pass.
const BYTE kAlpnH2Http[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Both directions over an open client link and its s_server.
void Exchange(Kavrin::CLinkBase* pLink, Peer* pServer, const std::string& tag)
{
    // The tag goes into both texts, so a search of the server's collected output finds this
    // exchange and not an earlier one. The newline ends the line for s_server, which takes its
    // input line by line. A failed ASSERT here leaves only this helper; the calling test goes on.
    const std::string up = "up-" + tag + "\n";
    ASSERT_EQ((int32_t)up.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(up.data()), (int32_t)up.size(), 0));
    EXPECT_TRUE(pServer->WaitFor(up)) << pServer->Text();
    const std::string down = "down-" + tag + "\n";
    ASSERT_TRUE(pServer->Write(down));
    EXPECT_EQ(down, LinkRecvN(pLink, down.size()));
}

// The client context takes its method from the first client creation of the process, so
// each row runs in a process of its own (one test per row).
struct VersionRow {
    DWORD dwVersion;
    const char* pServerFlag;
    DWORD dwError;  // 0: connects
};

class TlsClientVersion : public TlsClient, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(TlsClientVersion, AgainstOpensslServer)
{
    const VersionRow& r = GetParam();
    StartCore(false);
    uint16_t port = 0;
    auto server = StartSServer(m_certs, &port, {r.pServerFlag});
    ASSERT_NE(nullptr, server);
    LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port, r.dwVersion);
    // Cleared first, so that the value read after a refused creation was set by that creation.
    CoreBase_SetLastError(0);
    Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    if (r.dwError != 0) {
        EXPECT_EQ(nullptr, pLink);
        EXPECT_EQ(r.dwError, CoreBase_GetLastError());
        return;
    }
    ASSERT_NE(nullptr, pLink);
    Exchange(pLink, server.get(), std::to_string(r.dwVersion));
    Link_DestroyLink(pLink);
}

// SSL_VERSION_SSLV23 negotiates, so the same value meets a TLS 1.2 and a TLS 1.3 server. A client
// fixed to 1.2 shares no version with a server that speaks only 1.3, and its handshake fails. The
// last two rows end with the same error whatever the server speaks, because no client object is
// made.
INSTANTIATE_TEST_SUITE_P(Rows, TlsClientVersion,
                         ::testing::Values(VersionRow{SSL_VERSION_SSLV23, "-tls1_2", 0},
                                           VersionRow{SSL_VERSION_SSLV23, "-tls1_3", 0},
                                           VersionRow{SSL_VERSION_TLSV1_2, "-tls1_2", 0},
                                           VersionRow{SSL_VERSION_TLSV1_2, "-tls1_3", LINK_ERR_SSL_HANDSHAKE},
                                           // Client objects are made for versions below 6 only.
                                           VersionRow{SSL_VERSION_TLS, "-tls1_2", LINK_ERR_RESOURCE},
                                           VersionRow{SSL_VERSION_TLS, "-tls1_3", LINK_ERR_RESOURCE}));

TEST_F(TlsClient, AlpnFlagAndParamBufferSize)
{
    StartCore(false);
    // The client offers both names each time and the server knows just one, so the server's
    // argument decides the outcome: the flag is 1 for "h2" and 0 for "http/1.1".
    for (const char* pServerAlpn : {"h2", "http/1.1"}) {
        SCOPED_TRACE(pServerAlpn);
        uint16_t port = 0;
        auto server = StartSServer(m_certs, &port, {"-alpn", pServerAlpn});
        ASSERT_NE(nullptr, server);
        LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port);
        cond.struProtocol.pALPN = kAlpnH2Http;
        cond.struProtocol.dwALPNLen = sizeof(kAlpnH2Http);
        Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
        ASSERT_NE(nullptr, pLink);
        // 7 is neither of the expected answers, so a call that reports success without writing the
        // flag is noticed.
        DWORD dwFlag = 7;
        EXPECT_EQ(1u, Link_GetLinkParam(pLink, LINK_PARAM_SSL_ALPN_FLAG, nullptr, 0, &dwFlag, sizeof(dwFlag)));
        EXPECT_EQ(std::string(pServerAlpn) == "h2" ? 1u : 0u, dwFlag);
        // Two bytes cannot hold the DWORD: the call must answer 0 and leave the buffer alone,
        // which the 9 still in its first byte shows.
        BYTE small[2] = {9, 9};
        EXPECT_EQ(0u, Link_GetLinkParam(pLink, LINK_PARAM_SSL_ALPN_FLAG, nullptr, 0, small, sizeof(small)));
        EXPECT_EQ(9, small[0]);
        Exchange(pLink, server.get(), pServerAlpn);
        Link_DestroyLink(pLink);
    }
}

// ---- verification ----

struct HostVerify {
    // Everything is static because the library takes a plain function pointer. The state therefore
    // outlives a single test, and Install has to reset it before each use. The mutex guards the
    // answer and both lists, since the callback may run on another thread than the test.
    static std::mutex cs;
    static int32_t iAnswer;
    static std::vector<CORE_SSL_CERT_INFO> records;
    static std::vector<int32_t> verdicts;
    static int32_t Callback(int32_t iVerdict, CORE_SSL_CERT_INFO* pInfo, void* pUser)
    {
        std::lock_guard<std::mutex> g(cs);
        // The user pointer is only a marker: it is compared and never dereferenced.
        EXPECT_EQ(reinterpret_cast<void*>(0x1234), pUser);
        // The record is copied, so the tests can still read it after the callback has returned.
        // The two lists grow together: verdicts[i] belongs to records[i].
        records.push_back(*pInfo);
        verdicts.push_back(iVerdict);
        return iAnswer;
    }
    static void Install(int32_t iAnswer_)
    {
        {
            // The inner scope releases the lock before the library is called, so a callback that
            // runs meanwhile would not wait for Install.
            std::lock_guard<std::mutex> g(cs);
            iAnswer = iAnswer_;
            records.clear();
            verdicts.clear();
        }
        CORE_SSL_VERIFY_CFG cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.fnVerifyCallBack = &HostVerify::Callback;
        cfg.pUserData = reinterpret_cast<void*>(0x1234);
        // Stored whatever the CA refresh says (there is no CA directory here).
        (void)CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &cfg);
    }
};
std::mutex HostVerify::cs;
int32_t HostVerify::iAnswer = 0;
std::vector<CORE_SSL_CERT_INFO> HostVerify::records;
std::vector<int32_t> HostVerify::verdicts;

// "Dec 27 19:00:00 2026 GMT" as the record's six fields.
CORE_SSL_CERT_TIME ParseOpensslDate(const std::string& text)
{
    // Reads the fields as printed, with no time zone conversion, and leaves the trailing "GMT"
    // unread. struct tm counts years from 1900 and months from 0, so the example date is parsed as
    // 126 and 11 and becomes 2026 and 12.
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    strptime(text.c_str(), "%b %d %H:%M:%S %Y", &tm);
    CORE_SSL_CERT_TIME t;
    t.dwYear = (DWORD)tm.tm_year + 1900;
    t.dwMonth = (DWORD)tm.tm_mon + 1;
    t.dwDay = (DWORD)tm.tm_mday;
    t.dwHour = (DWORD)tm.tm_hour;
    t.dwMinute = (DWORD)tm.tm_min;
    t.dwSecond = (DWORD)tm.tm_sec;
    return t;
}

std::string Field(const std::string& text, const std::string& key)
{
    // Returns what stands between the first "key=" and the end of its line, or an empty string if
    // the key is absent. For "issuer=X\n" at position 0 the value starts at 7 and is 8 - 0 - 6 - 1
    // = 1 character long. Without a newline the length becomes huge and substr cuts it at the end
    // of the text.
    const size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    const size_t e = text.find('\n', p);
    return text.substr(p + key.size() + 1, e - p - key.size() - 1);
}

bool SameTime(const CORE_SSL_CERT_TIME& a, const CORE_SSL_CERT_TIME& b)
{
    return a.dwYear == b.dwYear && a.dwMonth == b.dwMonth && a.dwDay == b.dwDay && a.dwHour == b.dwHour &&
           a.dwMinute == b.dwMinute && a.dwSecond == b.dwSecond;
}

TEST_F(TlsClient, VerifyModesAgainstOpensslServer)
{
    StartCore(false);
    struct Row {
        const char* pName;
        BYTE byMode;
        const char* pServerCert;
        const char* pServerName;
        int32_t iHostAnswer;  // mode 2
        bool bConnects;
    };
    // An empty name leaves only the certificate chain to be checked in mode 1. In mode 2 the
    // host's answer decides alone: 1 connects even with a foreign certificate or a wrong name, 0
    // refuses even our own. The mode 1 rows carry the answer 0, so asking the host there would not
    // help a link to connect.
    const Row rows[] = {
        {"mode 1, our CA, right name", 1, "server", "good.test", 0, true},
        {"mode 1, our CA, right IP", 1, "server", "127.0.0.1", 0, true},
        {"mode 1, our CA, no name", 1, "server", "", 0, true},
        {"mode 1, another CA", 1, "stranger", "good.test", 0, false},
        {"mode 1, wrong name", 1, "server", "bad.test", 0, false},
        {"mode 1, wrong IP", 1, "server", "127.0.0.2", 0, false},
        {"mode 2, host accepts a certificate OpenSSL rejects", 2, "stranger", "", 1, true},
        {"mode 2, host rejects", 2, "server", "", 0, false},
        {"mode 2, host accepts a wrong name", 2, "stranger", "bad.test", 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pName);
        HostVerify::Install(r.iHostAnswer);
        uint16_t port = 0;
        std::vector<std::string> extra;
        // With -Verify the server demands a certificate from the client, and -verify_return_error
        // makes it break off if that one does not verify. The mode 1 rows that connect thus cover
        // both directions of the check.
        if (r.byMode == 1) extra = {"-Verify", "1", "-CAfile", m_certs.F("ca.pem"), "-verify_return_error"};
        auto server = StartSServer(m_certs, &port, extra, r.pServerCert);
        ASSERT_NE(nullptr, server);
        LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port);
        // The condition takes bare pointers into these strings, so they are named variables that
        // live as long as the link, not temporaries.
        const std::string cert = m_certs.F("client.pem"), key = m_certs.F("client.key"), ca = m_certs.F("ca.pem");
        cond.struProtocol.byVerifyMode = r.byMode;
        cond.struProtocol.pCertFile = cert.c_str();
        cond.struProtocol.pKeyFile = key.c_str();
        cond.struProtocol.pCAFile = ca.c_str();
        snprintf(cond.struProtocol.szServerName, sizeof(cond.struProtocol.szServerName), "%s", r.pServerName);
        CoreBase_SetLastError(0);
        Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
        if (r.byMode == 1) {
            std::lock_guard<std::mutex> g(HostVerify::cs);
            EXPECT_TRUE(HostVerify::records.empty()) << "mode 1 does not ask the host";
        } else {
            std::lock_guard<std::mutex> g(HostVerify::cs);
            ASSERT_FALSE(HostVerify::records.empty());
            if (std::string(r.pServerCert) == "stranger") {
                // The first verdict handed to the host is OpenSSL's own: 0, as the client's CA did
                // not sign this certificate. The host may still overrule it with its answer.
                EXPECT_EQ(0, HostVerify::verdicts.front());
            }
        }
        if (!r.bConnects) {
            EXPECT_EQ(nullptr, pLink);
            EXPECT_EQ((DWORD)LINK_ERR_SSL_HANDSHAKE, CoreBase_GetLastError());
            continue;
        }
        ASSERT_NE(nullptr, pLink);
        Exchange(pLink, server.get(), r.pServerCert);
        if (r.byMode == 1) {
            // The server prints the subject of the certificate it received, so this name in its
            // output shows that the client really presented client.pem.
            EXPECT_NE(std::string::npos, server->Text().find("client.test")) << server->Text();
        }
        Link_DestroyLink(pLink);
    }
}

TEST_F(TlsClient, HostRecordMatchesTheCertificate)
{
    StartCore(false);
    // The host accepts, so the handshake completes and the records can be examined afterwards.
    HostVerify::Install(1);
    uint16_t port = 0;
    auto server = StartSServer(m_certs, &port, {});
    ASSERT_NE(nullptr, server);
    LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port);
    const std::string ca = m_certs.F("ca.pem");
    cond.struProtocol.byVerifyMode = 2;
    cond.struProtocol.pCAFile = ca.c_str();
    Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    std::string x509;
    ASSERT_EQ(0,
              dtest::RunCommand(
                  "openssl x509 -noout -subject -issuer -dates -nameopt compat -in " + m_certs.F("server.pem"), &x509));
    std::lock_guard<std::mutex> g(HostVerify::cs);
    const CORE_SSL_CERT_INFO* pLeaf = nullptr;
    for (const auto& rec : HostVerify::records) {
        // The callback can run for more than one certificate of the chain, so the server's own is
        // picked by its subject. strnlen stops at 64 characters, which also covers a field filled
        // to the end without a closing zero. pLeaf points into the vector and holds only while
        // nothing is added, hence the lock above.
        if (std::string(rec.szSubject, strnlen(rec.szSubject, 64)) == Field(x509, "subject")) pLeaf = &rec;
    }
    ASSERT_NE(nullptr, pLeaf) << x509;
    EXPECT_EQ(0u, pLeaf->dwRes);
    EXPECT_EQ(Field(x509, "issuer"), std::string(pLeaf->szIssuer, strnlen(pLeaf->szIssuer, 64)));
    EXPECT_TRUE(SameTime(ParseOpensslDate(Field(x509, "notBefore")), pLeaf->struNotBefore));
    EXPECT_TRUE(SameTime(ParseOpensslDate(Field(x509, "notAfter")), pLeaf->struNotAfter));
    for (BYTE b : pLeaf->byRes) ASSERT_EQ(0, b);
    Link_DestroyLink(pLink);
}

TEST_F(TlsClient, BadVerifyModeGivesUpAndLeaksNothing)
{
    StartCore(false);
    // A first link warms up what stays for the process (contexts, pools).
    Kavrin::CLinkBase* pWarm = ConnectToSServer({});
    ASSERT_NE(nullptr, pWarm);
    Link_DestroyLink(pWarm);
    // Goes back to the s_server that ConnectToSServer started, which is still running in m_server.
    // The mode is then the only thing that differs from the link that worked.
    LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, Port());
    cond.struProtocol.byVerifyMode = 3;
    // The list of names serves the failure message alone; the check itself compares counts.
    const std::string fdsBefore = OpenFds();
    const int before = OpenFdCount();
    // Five failures in a row: a descriptor lost in each would leave the count five above the one
    // taken before.
    for (int i = 0; i < 5; ++i) {
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr));
        EXPECT_EQ((DWORD)LINK_ERR_PARAM, CoreBase_GetLastError());
    }
    // Other threads of the process (the peer's reader) open and close pipes of their own
    // for a moment: a leak is a count that stays above the one before.
    EXPECT_TRUE(dtest::WaitFor([&] { return OpenFdCount() <= before; }, 3000)) << fdsBefore << "----\n" << OpenFds();
}

// Destroyed at once after its last send, the link still delivers every byte the send
// accepted: the close waits for the socket's queue before its reset.
TEST_F(TlsClient, DestroyRightAfterALargeSendLosesNothing)
{
    StartCore(false);
    Kavrin::CLinkBase* pLink = ConnectToSServer({});
    ASSERT_NE(nullptr, pLink);
    // 1048576 bytes of 0x01 and then the 4 bytes of the end mark. Seeing the mark tells that the
    // stream has arrived up to its end. The filler is a control character, so it can be counted
    // apart from the text s_server prints itself.
    const std::string data = std::string(1 << 20, '\x01') + "END\n";
    ASSERT_EQ((int32_t)data.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(data.data()), (int32_t)data.size(), 10000));
    Link_DestroyLink(pLink);
    ASSERT_TRUE(m_server->WaitFor("END\n")) << m_server->Text().size();
    const std::string text = m_server->Text();
    EXPECT_EQ((size_t)1 << 20, (size_t)std::count(text.begin(), text.end(), '\x01'));
}

TEST_F(TlsClient, SendToAClosedPeerFailsWithoutSigpipe)
{
    StartCore(false);
    // The default disposition: a SIGPIPE that reached us would end the test program.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    Kavrin::CLinkBase* pLink = ConnectToSServer({"-tls1_2"});
    ASSERT_NE(nullptr, pLink);
    m_server->Kill();
    const std::string chunk(16384, 'p');
    int32_t iLast = 0;
    // The first sends after the kill may still succeed, because the kernel takes the bytes before
    // it learns that the peer is gone. The loop therefore repeats, with a short pause, until a
    // send fails, and gives up after 200 tries.
    for (int i = 0; i < 200 && iLast >= 0; ++i) {
        iLast = Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(chunk.data()), (int32_t)chunk.size(), 1000);
        if (iLast >= 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(-1, iLast);
    // Read before the link is destroyed, so that the destruction cannot change the value.
    EXPECT_EQ((DWORD)LINK_ERR_SEND, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(TlsClient, HighDescriptorNumberWorks)
{
    StartCore(false);
    // The descriptors used below go up to about 1600, beyond the usual soft limit of 1024.
    RaiseFdLimit();
    // Fill the low descriptors so that the link's socket lands above 1500.
    std::vector<int> fillers;
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    for (int fd = base; fd < 1600; ++fd) {
        // Returns the lowest free descriptor not below fd. Going on from d skips numbers already
        // in use: if 10 is asked for and 12 comes back, the next request is for 13. The
        // close-on-exec flag keeps the fillers out of the s_server process started next.
        const int d = ::fcntl(base, F_DUPFD_CLOEXEC, fd);
        if (d < 0) break;
        fillers.push_back(d);
        fd = d;
    }
    Kavrin::CLinkBase* pLink = ConnectToSServer({});
    ASSERT_NE(nullptr, pLink);
    // The bound lies 100 below the fill level, which leaves room for low descriptors freed
    // meanwhile. Such a number does not fit an fd_set, which ends at 1024, so a wait built on
    // select would not work for this link.
    EXPECT_GE((int)Link_GetSockByLink(pLink), 1500);
    Exchange(pLink, m_server.get(), "high");
    Link_DestroyLink(pLink);
    for (int fd : fillers) ::close(fd);
    ::close(base);
}

TEST_F(TlsClient, SmallReadsDrainARecordWithoutWaitingAndPeerCloseIs73)
{
    StartCore(false);
    Kavrin::CLinkBase* pLink = ConnectToSServer({});
    ASSERT_NE(nullptr, pLink);
    Peer* server = m_server.get();
    std::string record;
    // "piece-0..." is 10 bytes long, so ten pieces make 100. Turning the last dot into a newline
    // keeps that length and makes s_server send the line.
    for (int i = 0; i < 10; ++i) record += "piece-" + std::to_string(i) + "...";
    record.back() = '\n';
    ASSERT_EQ(100u, record.size());
    ASSERT_TRUE(server->Write(record));
    // One record, read ten bytes at a time: the bytes wait in the TLS object, so no read
    // may wait on the socket (which stays silent) for them.
    std::string got;
    for (int i = 0; i < 10; ++i) {
        BYTE buf[10];
        DWORD n = 0;
        ASSERT_TRUE(Link_RecvData(pLink, buf, sizeof(buf), &n, 1000, 1)) << i;
        // A successful read with no bytes is a wait that ran out. It is accepted for the first
        // piece only, which is then tried again; once the record has begun to arrive, an empty
        // read fails the check for 10 bytes below.
        if (n == 0 && i == 0) {  // the record may still be on its way
            --i;
            continue;
        }
        ASSERT_EQ(10u, n) << i;
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_EQ(record, got);
    // The peer goes: a closed connection, not an error of the system.
    server->Kill();
    BYTE buf[16];
    DWORD n = 0;
    EXPECT_FALSE(Link_RecvData(pLink, buf, sizeof(buf), &n, 5000, 1));
    EXPECT_EQ((DWORD)LINK_ERR_PEER_CLOSED, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
}

// A link that starts plain and switches when the peer agrees (STARTTLS); the peer's SNI
// callback sees the server name.
TEST_F(TlsClient, StartTlsAgainstPythonPeer)
{
    StartCore(false);
    // The script prints its port only after listen, so a connection cannot come too early. It
    // reads the plain lines one byte at a time, because a larger read could swallow the start of
    // the TLS handshake before wrap_socket sees it. The last recv keeps the connection open until
    // the client has read its answer.
    static const char* kScript = R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
names = []
ctx.sni_callback = lambda s, name, c: names.append(name)
ls = socket.socket()
ls.bind(('127.0.0.1', 0))
ls.listen(1)
print('PORT', ls.getsockname()[1], flush=True)
c, _ = ls.accept()
line = b''
while not line.endswith(b'\n'):
    line += c.recv(1)
c.sendall(b'PLAIN ' + line)
line = b''
while not line.endswith(b'\n'):
    line += c.recv(1)
c.sendall(b'OK\n')
t = ctx.wrap_socket(c, server_side=True)
d = t.recv(100)
t.sendall(b'sni=' + str(names[0] if names else None).encode() + b' got=' + d)
t.recv(10)
)PY";
    Peer peer({dtest::Python3(), "-c", kScript, m_certs.F("server.pem"), m_certs.F("server.key")});
    // Waiting for the newline ensures that the port number is complete before it is parsed.
    ASSERT_TRUE(peer.WaitFor("\n"));
    unsigned port = 0;
    ASSERT_EQ(1, sscanf(peer.Text().c_str(), "PORT %u", &port));
    LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_TLS, (uint16_t)port);
    const std::string ca = m_certs.F("ca.pem"), cert = m_certs.F("client.pem"), key = m_certs.F("client.key");
    cond.struProtocol.byVerifyMode = 1;
    cond.struProtocol.pCAFile = ca.c_str();
    cond.struProtocol.pCertFile = cert.c_str();
    cond.struProtocol.pKeyFile = key.c_str();
    // The name is used twice: it is sent as the SNI name that the peer reports back, and in mode 1
    // the server's certificate must match it.
    snprintf(cond.struProtocol.szServerName, sizeof(cond.struProtocol.szServerName), "good.test");
    Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    auto send = [&](const std::string& s) {
        return Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(s.data()), (int32_t)s.size(), 0);
    };
    // Plain bytes before the switch, answered in plain.
    ASSERT_EQ(6, send("hello\n"));
    EXPECT_EQ("PLAIN hello\n", LinkRecvN(pLink, 12));
    ASSERT_EQ(9, send("STARTTLS\n"));
    // The peer's plain answer must be read completely before the switch. Bytes of it left in the
    // socket would be taken for the start of a TLS record.
    EXPECT_EQ("OK\n", LinkRecvN(pLink, 3));
    ASSERT_TRUE(Link_ChangeConnectTypeByLink(pLink));
    EXPECT_EQ(1u, dynamic_cast<Kavrin::CLinkTCPTLS*>(pLink)->IsSwitched());
    ASSERT_EQ(6, send("secret"));
    const std::string want = "sni=good.test got=secret";
    EXPECT_EQ(want, LinkRecvN(pLink, want.size()));
    Link_DestroyLink(pLink);
}

}  // namespace

namespace {

// The host's verification callback holds its own lock only: while it takes its time,
// other threads create and set up TLS objects.
struct SlowHost {
    // The three flags form the handshake between the threads: the callback sets entered, the test
    // answers with release, and the callback sets returned just before it leaves.
    static std::atomic<bool> entered;
    static std::atomic<bool> release;
    static std::atomic<bool> returned;
    static int32_t Callback(int32_t, CORE_SSL_CERT_INFO*, void*)
    {
        entered = true;
        // Waits for at most 1000 times 10 ms, about ten seconds, so the callback returns even if
        // the release never comes.
        for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
        returned = true;
        return 1;
    }
};
std::atomic<bool> SlowHost::entered{false};
std::atomic<bool> SlowHost::release{false};
std::atomic<bool> SlowHost::returned{false};

TEST_F(TlsClient, SlowHostCallbackHoldsUpNoOtherCreation)
{
    StartCore(false);
    CORE_SSL_VERIFY_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.fnVerifyCallBack = &SlowHost::Callback;
    (void)CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &cfg);
    uint16_t port = 0;
    auto server = StartSServer(m_certs, &port, {});
    ASSERT_NE(nullptr, server);
    Kavrin::CLinkBase* pLink = nullptr;
    std::thread handshake([&] {
        LINK_COND cond = TlsClientCond(LINK_TYPE_TCP_SSL, port);
        // Long enough for the handshake to outlast the time the host callback may hold it up.
        cond.dwConnectTimeout = 20000;
        cond.struProtocol.byVerifyMode = 2;
        pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    });
    // Without this wait the creations below could be over before the callback has started, and the
    // test would prove nothing.
    ASSERT_TRUE(dtest::WaitFor([] { return SlowHost::entered.load(); }));
    // While the host sits in its callback: 100 objects made, set up and released.
    for (int i = 0; i < 100; ++i) {
        Kavrin::CSSLTransInterface* p = Interim_CreateSSLTransEx(0);
        ASSERT_NE(nullptr, p);
        ASSERT_TRUE(p->SSLTrans_new());
        Kavrin::SSLParam param;
        memset(&param, 0, sizeof(param));
        param.byVerifyMode = 2;
        EXPECT_TRUE(Interim_SetSSLClientParam(p, &param, sizeof(param)));
        Interim_DestroySSLTrans(p);
    }
    // Has to be checked before the release. Had the creations needed a lock held around the
    // callback, they would have gone on only after it gave up waiting, and returned would be true
    // by now.
    EXPECT_FALSE(SlowHost::returned.load()) << "the creations waited for the host's callback";
    // Set before the join, which would otherwise sit through the callback's full wait. pLink is
    // written by the handshake thread and is read only after the join, so it needs no lock.
    SlowHost::release = true;
    handshake.join();
    ASSERT_NE(nullptr, pLink);
    Link_DestroyLink(pLink);
}

}  // namespace

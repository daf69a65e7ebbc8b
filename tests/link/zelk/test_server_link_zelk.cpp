// The packet-quality server links against real peers: python3 over UDP for the plain
// kind; openssl s_client, gnutls-cli, python3 hellos and in-process OpenSSL clients
// for the DTLS kind.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <set>
#include <sstream>
#include <thread>

#include "crypto/SSLTrans.h"
#include "link/stream/LinkBase.h"
#include "link/server/ServerLinkMgr.h"
#include "link/zelk/ServerLinkZELK.h"
#include "link/zelk/ServerLinkZELKDTLS.h"
#include "link/zelk/ServerRoute.h"
#include "../server_link_test_helpers.h"

using namespace Kavrin;
using namespace sltest;

namespace {

bool WaitUntil(const std::function<bool()>& f, int ms) { return dtest::WaitFor(f, ms); }

// What openssl s_client prints once its handshake is done.
const char* const kReady = "SSL handshake has read";

const std::string kPeer = std::string(DERED_TEST_SOURCE_DIR) + "/link/zelk/dtls_peer.py";

// Records every message; answers data with "echo:" + data when bEcho.
struct ZelkOwner {
    std::mutex mu;
    std::vector<SERVER_LINK_MSG> msgs;
    std::vector<std::string> data;
    std::atomic<int32_t> iLink{-1};
    bool bEcho = true;

    static int32_t Cb(void* u, SERVER_LINK_MSG* m)
    {
        ZelkOwner* o = static_cast<ZelkOwner*>(u);
        std::string d((const char*)m->pData, m->dwDataLen);
        {
            std::lock_guard<std::mutex> g(o->mu);
            o->msgs.push_back(*m);
            o->data.push_back(d);
        }
        if (o->bEcho) {
            std::string reply = "echo:" + d;
            SERVER_LINK_SEND_PARAM p{};
            p.pPeerIP = m->szPeerIP;
            p.wPeerPort = m->wPeerPort;
            p.pData = (BYTE*)reply.data();
            p.dwDataLen = (DWORD)reply.size();
            Interim_ServerLinkSendData(o->iLink.load(), &p);
        }
        return 1;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return msgs.size();
    }
    bool Has(const std::string& s)
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto& d : data)
            if (d == s) return true;
        return false;
    }
};

struct Certs {
    std::string cert, key;
};

Certs MakeCerts()
{
    const std::string dir = dtest::TempDir("zelk_certs");
    Certs c{dir + "/server.pem", dir + "/server.key"};
    EXPECT_EQ(0, dtest::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                   "-subj /CN=zelk -keyout " +
                                   c.key + " -out " + c.cert + " >/dev/null 2>&1"));
    return c;
}

class ZelkLink : public CoreFixture {
protected:
    void SetUp() override { StartCore(false); }
    void TearDown() override
    {
        if (iLink >= 0) Interim_DestroyServerLink(iLink);
        CoreFixture::TearDown();
    }
    int32_t Open(BYTE byKind, DWORD dwSSLVersion = SSL_VERSION_DTLSV1_2)
    {
        wPort = dtest::FreePort(true);
        SERVER_LINK_COND cond{};
        cond.pLocalIP = "127.0.0.1";
        cond.wPort = wPort;
        cond.byProType = byKind;
        cond.dwRecvTimeOut = 3000;  // also the handshake time-out
        cond.fnDataCallBack = &ZelkOwner::Cb;
        cond.pUserData = &owner;
        if (byKind == SERVER_LINK_PRO_ZELK_DTLS) {
            certs = MakeCerts();
            LINK_PROTOCOL_BLOCK block{};
            block.pCertFile = certs.cert.c_str();
            block.pKeyFile = certs.key.c_str();
            block.dwSSLVersion = dwSSLVersion;
            memcpy(cond.byProtocol, &block, sizeof(block));
        }
        iLink = Interim_CreateServerLink(&cond);
        owner.iLink = iLink;
        return iLink;
    }
    CServerLinkZELKDTLS* Dtls() { return dynamic_cast<CServerLinkZELKDTLS*>(GetServerLinkMgr()->GetMember(iLink)); }
    std::string Run(const std::string& cmd)
    {
        std::string out;
        dtest::RunCommand(cmd + " 2>&1", &out);
        return out;
    }
    // A command-line client that gets the line on its input once it printed ready (its
    // handshake is done), and again each second until the echo of the line came back (at
    // most ten times); its input then ends. A client whose input ends closes at once,
    // the handshake alone can outlast a fixed wait on a busy machine, and the line is
    // one datagram, which a full socket buffer may drop.
    std::string Converse(const std::string& line, const std::string& client, const std::string& ready)
    {
        const std::string out = dtest::TempDir("zelk_converse") + "/out";
        const std::string wait =
            "j=0; while [ $j -lt 150 ] && ! grep -q '" + ready + "' " + out +
            "; do sleep 0.1; j=$((j+1)); done; i=0; while [ $i -lt 10 ] && ! grep -q 'echo:" + line + "' " + out +
            "; do printf '" + line + "\\n'; i=$((i+1)); j=0; while [ $j -lt 10 ] && ! grep -q 'echo:" + line + "' " +
            out + "; do sleep 0.1; j=$((j+1)); done; done";
        return Run("(" + wait + ") | " + client + " > " + out + " 2>&1; cat " + out);
    }
    ZelkOwner owner;
    Certs certs;
    uint16_t wPort = 0;
    int32_t iLink = -1;
};

TEST_F(ZelkLink, UdpDatagramReachesTheOwnerAndSendDataAnswers)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK), 0);
    const std::string out = Run(dtest::Python3() + " " + kPeer + " udp " + std::to_string(wPort));
    std::istringstream lines(out);
    int iPeerPort = 0;
    std::string reply;
    lines >> iPeerPort >> reply;
    ASSERT_EQ(1u, owner.Count()) << out;  // the empty datagram is not delivered
    const SERVER_LINK_MSG& m = owner.msgs[0];
    EXPECT_EQ((DWORD)SERVER_LINK_MSG_NEW, m.dwMsgType);
    EXPECT_EQ((DWORD)SERVER_LINK_KIND_ZELK, m.dwLinkType);
    EXPECT_EQ(iLink, m.iListenHandle);
    EXPECT_EQ(40u, m.dwDataLen);
    EXPECT_STREQ("127.0.0.1", m.szPeerIP);
    EXPECT_EQ(iPeerPort, (int)m.wPeerPort);
    std::string want;
    for (int i = 0; i < 40; i++) want += (char)i;
    EXPECT_EQ(want, owner.data[0]);
    // "echo:" + the 40 bytes, as the peer saw it.
    std::string hex;
    for (unsigned char ch : "echo:" + want) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", ch);
        hex += b;
    }
    EXPECT_EQ(hex, reply);
    EXPECT_TRUE(m_sink.Wait("CServerLinkZELK::RecvData, QMT_RecvFrom Failed"));
}

TEST_F(ZelkLink, DtlsVersionAboveElevenDoesNotOpen) { EXPECT_EQ(-1, Open(SERVER_LINK_PRO_ZELK_DTLS, 12)); }

TEST_F(ZelkLink, OpensslClientEchoesAfterHelloVerifyRequest)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    const std::string out = Converse(
        "ping-dtls", "timeout 30 openssl s_client -dtls1_2 -trace -connect 127.0.0.1:" + std::to_string(wPort), kReady);
    EXPECT_NE(std::string::npos, out.find("HelloVerifyRequest")) << out;
    EXPECT_NE(std::string::npos, out.find("echo:ping-dtls")) << out;
    EXPECT_TRUE(owner.Has("ping-dtls\n"));
}

TEST_F(ZelkLink, GnutlsClientEchoes)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    const std::string out =
        Converse("ping-gnutls", "timeout 30 gnutls-cli --udp --insecure --port " + std::to_string(wPort) + " 127.0.0.1",
                 "Handshake was completed");
    EXPECT_NE(std::string::npos, out.find("echo:ping-gnutls")) << out;
    EXPECT_TRUE(owner.Has("ping-gnutls\n"));
}

TEST_F(ZelkLink, DtlsOneZeroSendsItsOwnRecordVersion)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS, SSL_VERSION_DTLSV1), 0);
    const std::string flood = Run(dtest::Python3() + " " + kPeer + " hellos " + std::to_string(wPort) + " 5 feff");
    EXPECT_NE(std::string::npos, flood.find("versions=['feff/feff']")) << flood;
    EXPECT_EQ(0u, Dtls()->GetRouteCount());
}

// ---- in-process clients ---------------------------------------------------------

struct DtlsClient {
    int fd = -1;
    SSL* ssl = nullptr;
    uint16_t wLocalPort = 0;

    // Binds a port of the system's choice. No address reuse: with it on both sockets,
    // Linux may give two clients one port, and the server rightly sees one client.
    bool Connect(SSL_CTX* ctx, uint16_t wServer)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) return false;
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        wLocalPort = ntohs(a.sin_port);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.sin_port = htons(wServer);
        if (connect(fd, (sockaddr*)&s, sizeof(s)) != 0) return false;
        server = s;
        NewSSL(ctx);
        return true;
    }
    // A fresh connection on the same socket.
    void NewSSL(SSL_CTX* ctx)
    {
        if (ssl != nullptr) SSL_free(ssl);
        BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &server);
        timeval tv{0, 200000};
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
        ssl = SSL_new(ctx);
        SSL_set_bio(ssl, bio, bio);
    }
    sockaddr_in server{};
    // Handshake until it succeeds or the time is up.
    bool Handshake(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            const int r = SSL_connect(ssl);
            if (r == 1) return true;
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            DTLSv1_handle_timeout(ssl);
        }
        return false;
    }
    // Sends and waits for the echo.
    std::string Echo(const std::string& s, int ms = 3000)
    {
        if (SSL_write(ssl, s.data(), (int)s.size()) <= 0) return "";
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        char buf[2048];
        while (Clock::now() < end) {
            const int n = SSL_read(ssl, buf, sizeof(buf));
            if (n > 0) return std::string(buf, (size_t)n);
        }
        return "";
    }
    void Close()
    {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
        ssl = nullptr;
        fd = -1;
    }
    ~DtlsClient() { Close(); }
};

SSL_CTX* ClientCtx()
{
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

TEST_F(ZelkLink, CookielessHellosMakeNoRouteWhileAClientConnects)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    std::string flood;
    std::thread t(
        [&] { flood = Run(dtest::Python3() + " " + kPeer + " hellos " + std::to_string(wPort) + " 1000 fefd"); });
    // An OpenSSL client of the test's own: s_client, when its handshake needed a
    // retransmission during the flood, at times stopped reading its input.
    SSL_CTX* ctx = ClientCtx();
    DtlsClient client;
    ASSERT_TRUE(client.Connect(ctx, wPort));
    const bool bShook = client.Handshake(20000);
    std::string echo;
    for (int i = 0; bShook && i < 10 && echo.find("echo:during-flood") == std::string::npos; i++)
        echo += client.Echo("during-flood\n", 1000);
    t.join();
    client.Close();
    SSL_CTX_free(ctx);
    ASSERT_TRUE(bShook);
    EXPECT_NE(std::string::npos, echo.find("echo:during-flood")) << echo;
    // Every answer is a HelloVerifyRequest that echoes the hello's record sequence and
    // carries a 20-byte cookie: record version DTLS 1.2, body version DTLS 1.0.
    unsigned sent = 0, hvr = 0, echoed = 0;
    ASSERT_EQ(3, sscanf(flood.c_str(), "sent=%u hvr=%u echoed=%u", &sent, &hvr, &echoed)) << flood;
    EXPECT_EQ(2000u, sent);
    EXPECT_GT(hvr, 0u);
    EXPECT_EQ(hvr, echoed);
    EXPECT_NE(std::string::npos, flood.find("cookie=[20] versions=['fefd/feff']")) << flood;
    // Only the real client made a route.
    EXPECT_LE(Dtls()->GetRouteCount(), 1u);
    EXPECT_EQ(0u, m_sink.Count("CreateServerDTLSLocal, pSSL") > 1 ? 1u : 0u);
}

TEST_F(ZelkLink, SendDataBeforeTheHandshakeEndsFailsWith8)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    SERVER_LINK_SEND_PARAM p{};
    p.pPeerIP = "127.0.0.1";
    p.wPeerPort = 40999;
    p.pData = (BYTE*)"x";
    p.dwDataLen = 1;
    EXPECT_EQ(-1, Interim_ServerLinkSendData(iLink, &p));
    EXPECT_EQ(8u, CoreBase_GetLastError());
}

// A user-space relay in front of the server: the server sees its socket as the
// client. It forwards the server's datagrams to whoever sent last and the clients'
// ones while their count is below the limit.
struct Relay {
    int fd = -1;
    uint16_t wPort = 0;
    std::atomic<int> iForwardLimit{1 << 30};
    std::atomic<int> iForwarded{0};
    std::atomic<bool> bStop{false};
    std::thread t;

    void Start(uint16_t wServer)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, (sockaddr*)&a, &len);
        wPort = ntohs(a.sin_port);
        t = std::thread([this, wServer] {
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            server.sin_port = htons(wServer);
            sockaddr_in client{};
            char buf[4096];
            while (!bStop.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                const ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr*)&from, &fl);
                if (n < 0) continue;
                if (from.sin_port == server.sin_port) {
                    sendto(fd, buf, (size_t)n, 0, (sockaddr*)&client, sizeof(client));
                } else {
                    client = from;
                    if (iForwarded.load() < iForwardLimit.load()) {
                        iForwarded++;
                        sendto(fd, buf, (size_t)n, 0, (sockaddr*)&server, sizeof(server));
                    }
                }
            }
        });
    }
    ~Relay()
    {
        bStop = true;
        if (t.joinable()) t.join();
        if (fd >= 0) close(fd);
    }
};

TEST_F(ZelkLink, ClientKilledMidHandshakeReconnectsFromTheSameAddress)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    SSL_CTX* ctx = ClientCtx();
    Relay relay;
    relay.Start(wPort);
    // Only the two hellos get through: the server waits for a flight that never comes.
    relay.iForwardLimit = 2;
    {
        DtlsClient dead;
        ASSERT_TRUE(dead.Connect(ctx, relay.wPort));
        EXPECT_FALSE(dead.Handshake(800));
        EXPECT_EQ(2, relay.iForwarded.load());
        EXPECT_TRUE(m_sink.Wait("Accept & Listen In", 2000));
    }
    // The stale handshake gives up after its time-out and takes its route with it.
    ASSERT_TRUE(m_sink.Wait("SSLTrans_accept Failed", 10000));
    ASSERT_TRUE(WaitUntil([&] { return Dtls()->GetRouteCount() == 0; }, 2000));
    relay.iForwardLimit = 1 << 30;
    // A new client behind the same address (the relay's) connects.
    const std::string out = Converse(
        "back", "timeout 30 openssl s_client -dtls1_2 -connect 127.0.0.1:" + std::to_string(relay.wPort), kReady);
    EXPECT_NE(std::string::npos, out.find("echo:back")) << out;
    SSL_CTX_free(ctx);
}

TEST_F(ZelkLink, OfHundredTwentyNineClientsTheLastConnectsOnceOneLeaves)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    owner.bEcho = true;
    SSL_CTX* ctx = ClientCtx();
    std::vector<std::unique_ptr<DtlsClient>> clients;
    std::set<uint16_t> ports;
    for (int i = 0; i < ZELK_DTLS_MAX_PEERS; i++) {
        clients.emplace_back(new DtlsClient);
        ASSERT_TRUE(clients.back()->Connect(ctx, wPort));
        // Every client has an address of its own, or the server counts it as one already there.
        ASSERT_TRUE(ports.insert(clients.back()->wLocalPort).second) << i << " port " << clients.back()->wLocalPort;
        ASSERT_TRUE(clients.back()->Handshake(10000)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return Dtls()->GetConnectedCount() == (DWORD)ZELK_DTLS_MAX_PEERS; }, 5000));
    EXPECT_EQ("echo:first", clients[0]->Echo("first"));
    EXPECT_EQ("echo:last", clients.back()->Echo("last"));

    DtlsClient extra;
    ASSERT_TRUE(extra.Connect(ctx, wPort));
    ASSERT_TRUE(ports.insert(extra.wLocalPort).second);
    bool bConnected = false;
    std::thread t([&] { bConnected = extra.Handshake(30000); });
    ASSERT_TRUE(m_sink.Wait("pDtlsInfo == NULL", 10000));
    // The refused client's route went at once: its retries are gated afresh.
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", clients[0]->wLocalPort, &a));
    Interim_ExitRecvThread(iLink, &a);
    t.join();
    EXPECT_TRUE(bConnected);
    EXPECT_EQ("echo:129", extra.Echo("129"));
    EXPECT_EQ((DWORD)ZELK_DTLS_MAX_PEERS, Dtls()->GetConnectedCount());
    clients.clear();
    SSL_CTX_free(ctx);
}

TEST_F(ZelkLink, DroppedClientReconnectsFromTheSamePortAtOnce)
{
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    SSL_CTX* ctx = ClientCtx();
    DtlsClient c;
    ASSERT_TRUE(c.Connect(ctx, wPort));
    ASSERT_TRUE(c.Handshake(5000));
    EXPECT_EQ("echo:one", c.Echo("one"));
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", c.wLocalPort, &a));
    Interim_ExitRecvThread(iLink, &a);
    EXPECT_EQ(0u, Dtls()->GetConnectedCount());
    // Its route is only given up, yet a new hello with our cookie replaces it.
    const auto t0 = Clock::now();
    c.NewSSL(ctx);
    ASSERT_TRUE(c.Handshake(4000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(4000));
    EXPECT_EQ("echo:two", c.Echo("two"));
    SSL_CTX_free(ctx);
}

TEST_F(ZelkLink, StopDuringAHandshakeFreesEverything)
{
    const int iFds = dtest::OpenDescriptors();
    ASSERT_GE(Open(SERVER_LINK_PRO_ZELK_DTLS), 0);
    SSL_CTX* ctx = ClientCtx();
    {
        DtlsClient stuck;
        ASSERT_TRUE(stuck.Connect(ctx, wPort));
        for (int i = 0; i < 3; i++) SSL_connect(stuck.ssl);
        ASSERT_TRUE(m_sink.Wait("Accept & Listen In", 5000));
        Interim_DestroyServerLink(iLink);
        iLink = -1;
    }
    SSL_CTX_free(ctx);
    EXPECT_TRUE(dtest::OpenDescriptorsBecome(iFds));
}

}  // namespace

namespace {

std::string RouteKey(const char* pIP, uint16_t wPort)
{
    QMT_ADDR_T a;
    EXPECT_EQ(0, QMT_MakeAddrByString(strchr(pIP, ':') != nullptr ? QMT_AF_INET6 : QMT_AF_INET, pIP, wPort, &a));
    char sz[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(&a, sz, sizeof(sz));
    return sz;
}

// A client's entry holds its whole route key and matches only that key: IPv6 keys
// longer than 32 characters that begin alike stay apart.
TEST(ZelkDtlsEntryKey, KeysAreKeptAndComparedWhole)
{
    const std::string a = RouteKey("2001:db8:aaaa:bbbb:cccc:dddd:eeee:1", 40000);
    const std::string b = RouteKey("2001:db8:aaaa:bbbb:cccc:dddd:eeee:2", 40000);
    const std::string c = RouteKey("2001:db8:aaaa:bbbb:cccc:dddd:eeee:1", 40001);
    const std::string widest = RouteKey("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535);
    ASSERT_EQ(0, a.compare(0, 34, b, 0, 34));
    ASSERT_EQ(45u, widest.size());
    DTLS_INFO ea{}, eb{}, ew{};
    ASSERT_TRUE(CServerLinkZELKDTLS::SetEntryKey(&ea, a.c_str()));
    ASSERT_TRUE(CServerLinkZELKDTLS::SetEntryKey(&eb, b.c_str()));
    ASSERT_TRUE(CServerLinkZELKDTLS::SetEntryKey(&ew, widest.c_str()));
    struct {
        const DTLS_INFO* entry;
        std::string key;
        BOOL bMatch;
    } rows[] = {
        {&ea, a, TRUE},
        {&ea, b, FALSE},
        {&ea, c, FALSE},
        {&eb, b, TRUE},
        {&eb, a, FALSE},
        {&ea, a.substr(0, 32), FALSE},
        {&ea, a + "0", FALSE},
        {&ew, widest, TRUE},
        {&ew, widest.substr(0, 44), FALSE},
        {&ea, "127.0.0.1:40000", FALSE},
    };
    for (const auto& r : rows) EXPECT_EQ(r.bMatch, CServerLinkZELKDTLS::EntryHasKey(r.entry, r.key.c_str())) << r.key;
    // An empty entry matches nothing, not even the empty key.
    const DTLS_INFO empty{};
    EXPECT_FALSE(CServerLinkZELKDTLS::EntryHasKey(&empty, ""));
    // A key the entry cannot hold is refused and the entry keeps its key.
    const std::string tooLong(ZELK_DTLS_KEY_LEN, '1');
    EXPECT_FALSE(CServerLinkZELKDTLS::SetEntryKey(&ea, tooLong.c_str()));
    EXPECT_TRUE(CServerLinkZELKDTLS::EntryHasKey(&ea, a.c_str()));
    EXPECT_FALSE(CServerLinkZELKDTLS::EntryHasKey(&ea, tooLong.substr(0, ZELK_DTLS_KEY_LEN - 1).c_str()));
}

}  // namespace

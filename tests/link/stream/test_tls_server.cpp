// TLS server links on accepted sockets (type 19, server mode 1) against openssl s_client
// and gnutls-cli, with and without asynchronous IO.
#include <map>

#include "crypto/SSLTrans.h"
#include "tls_test_helpers.h"

using namespace linktest;
using namespace tlstest;

namespace {

// Each test plays the TLS server: it takes a TCP connection from a client, wraps the socket in a
// link and exchanges short texts with that client. The fixture makes fresh certificates per test,
// and the handshake runs inside link creation, so a null link stands for a failed one. After that
// data moves either by direct send and receive calls or through an AsyncSink whose callback is
// started on the link. A started sink has to outlive its link, so tests destroy the link before
// the sink leaves scope. The socket belongs to the test when creation fails and is left to the
// link when it succeeds.
class TlsServer : public CoreFixture {
protected:
    void SetUp() override
    {
        // The running test's name goes into the directory name, which keeps the certificates of
        // different tests apart.
        m_certs = MakeCerts(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A fatal failure in SetUp keeps the test body from running, so no test has to check for
        // missing certificates itself.
        ASSERT_FALSE(m_certs.dir.empty()) << "openssl could not make the test certificates";
        m_cert = m_certs.F("server.pem");
        m_key = m_certs.F("server.key");
    }
    // A server link over the accepted socket with the given certificate.
    Kavrin::CLinkBase* Accept(int fd, const std::string& cert, const std::string& key, const BYTE* pAlpn = nullptr,
                              DWORD dwAlpnLen = 0)
    {
        // The condition borrows raw pointers from cert, key and pAlpn, so those must stay alive
        // through the create call. Without an ALPN list the pointer is null and the length 0.
        LINK_COND cond = AcceptedCond(fd);
        cond.enumLinkType = LINK_TYPE_TCP_SSL;
        cond.dwRecvTimeout = 5000;
        cond.struProtocol.pCertFile = cert.c_str();
        cond.struProtocol.pKeyFile = key.c_str();
        cond.struProtocol.pALPN = pAlpn;
        cond.struProtocol.dwALPNLen = dwAlpnLen;
        // Returns null when the link cannot be made; fd is then still open and the caller has to
        // close it.
        return Link_CreateLinkEx(&cond, 1, nullptr);
    }
    std::unique_ptr<Peer> SClient(uint16_t port, const std::vector<std::string>& extra)
    {
        // The client checks the server against the test CA and gives up on a verification error,
        // so a wrong certificate shows as a failed handshake and not as a warning in its output.
        std::vector<std::string> args = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-CAfile",
                                         m_certs.F("ca.pem"),
                                         "-verify_return_error",
                                         "-servername",
                                         "good.test"};
        // Extra options go last, behind the fixed ones; they pick the protocol version, a client
        // certificate or quiet mode.
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<Peer>(args);
    }

    // A listener, an s_client connected to it and the accepted socket.
    struct Connection {
        // Closed by the destructor, also when an assertion leaves the test early. The value -1
        // means that it was never opened.
        int lst = -1;
        std::unique_ptr<Peer> client;
        // Not closed by the destructor: once a link is made over it, the tests leave the socket to
        // the link.
        int fd = -1;
        ~Connection()
        {
            if (lst >= 0) ::close(lst);
        }
    };
    // Fills pConn step by step and returns void because the ASSERT macros need that. They leave
    // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void Connect(Connection* pConn, const std::vector<std::string>& clientArgs)
    {
        uint16_t port = 0;
        pConn->lst = Listen(&port);
        ASSERT_GE(pConn->lst, 0);
        // The client starts only after the socket listens. The kernel completes its TCP connect
        // from the backlog, and its TLS hello then waits until a link is made over the accepted
        // socket.
        pConn->client = SClient(port, clientArgs);
        pConn->fd = AcceptOne(pConn->lst);
        ASSERT_GE(pConn->fd, 0);
    }
    static void StartAsync(Kavrin::CLinkBase* pLink, AsyncSink* pSink)
    {
        // The callback and its sink are registered first, then receiving is resumed, so the sink
        // is in place for the first bytes.
        ASSERT_TRUE(pLink->StartRecv(&AsyncSink::Callback, pSink, 0));
        ASSERT_TRUE(pLink->ResumeRecvThread());
    }

    Certs m_certs;
    std::string m_cert;
    std::string m_key;
};

// True only if the link took the whole text; a short count is a failure just like an error return.
bool Send(Kavrin::CLinkBase* pLink, const std::string& s)
{
    return Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(s.data()), (int32_t)s.size(), 0) ==
           (int32_t)s.size();
}

TEST_F(TlsServer, AcceptsOpensslClientSynchronously)
{
    StartCore(false);
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    // One listener serves both rounds, and each round has its own client and link. A failure names
    // the version through the trace.
    for (const char* pVersion : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(pVersion);
        // Quiet mode keeps the session report out of the output and turns off s_client's
        // one-letter commands, so typed lines go to the server as plain data.
        auto client = SClient(port, {"-quiet", pVersion});
        const int fd = AcceptOne(lst);
        ASSERT_GE(fd, 0);
        Kavrin::CLinkBase* pLink = Accept(fd, m_cert, m_key);
        ASSERT_NE(nullptr, pLink);
        ASSERT_TRUE(client->Write("hello\n"));
        // Six is the length of "hello" plus its newline.
        EXPECT_EQ("hello\n", LinkRecvN(pLink, 6));
        ASSERT_TRUE(Send(pLink, "world\n"));
        EXPECT_TRUE(client->WaitFor("world\n")) << client->Text();
        Link_DestroyLink(pLink);
    }
    ::close(lst);
}

TEST_F(TlsServer, AcceptsOpensslClientWithAsynchronousIO)
{
    StartCore(true);
    Connection conn;
    // Connect has set conn.client and conn.fd once this line is passed; a failure inside it ends
    // the test here.
    ASSERT_NO_FATAL_FAILURE(Connect(&conn, {"-quiet"}));
    Peer* client = conn.client.get();
    Kavrin::CLinkBase* pLink = Accept(conn.fd, m_cert, m_key);
    ASSERT_NE(nullptr, pLink);
    AsyncSink sink;
    ASSERT_NO_FATAL_FAILURE(StartAsync(pLink, &sink));
    ASSERT_TRUE(client->Write("hello\n"));
    // Waiting for the full six bytes matters because the callback may deliver the text in pieces.
    ASSERT_TRUE(sink.WaitData(6));
    EXPECT_EQ("hello\n", sink.data);
    // Large enough for several records in one seal.
    const std::string big(40000, 'b');
    // That makes 40001 bytes with the newline. A TLS record carries at most 16384, so at least
    // three are needed: two full ones and 7233 bytes.
    ASSERT_TRUE(Send(pLink, big + "\n"));
    EXPECT_TRUE(client->WaitFor(big + "\n"));
    // SIGKILL gives the client no chance to send a close notification, so the link has to report
    // the end from the broken connection alone.
    client->Kill();
    EXPECT_TRUE(sink.WaitStatus());
    Link_DestroyLink(pLink);
}

TEST_F(TlsServer, AcceptsGnutlsClient)
{
    StartCore(false);
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    // A second TLS implementation checks the chain and the host name, so the server is not only
    // proven against the library behind s_client.
    Peer client({"gnutls-cli", "--x509cafile", m_certs.F("ca.pem"), "--sni-hostname", "good.test", "--verify-hostname",
                 "good.test", "-p", std::to_string(port), "127.0.0.1"});
    const int fd = AcceptOne(lst);
    ASSERT_GE(fd, 0);
    Kavrin::CLinkBase* pLink = Accept(fd, m_cert, m_key);
    ASSERT_NE(nullptr, pLink);
    // The text is typed in only after the client reports its handshake, so it cannot be taken for
    // anything but application data.
    ASSERT_TRUE(client.WaitFor("Handshake was completed")) << client.Text();
    ASSERT_TRUE(client.Write("from gnutls\n"));
    // "from gnutls" is 11 characters, and the newline makes 12.
    EXPECT_EQ("from gnutls\n", LinkRecvN(pLink, 12));
    ASSERT_TRUE(Send(pLink, "to gnutls\n"));
    EXPECT_TRUE(client.WaitFor("to gnutls")) << client.Text();
    Link_DestroyLink(pLink);
    ::close(lst);
}

TEST_F(TlsServer, FailedHandshakeLeavesTheSocketToTheCaller)
{
    StartCore(false);
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    // A plain TCP socket stands in for the client because no TLS client would send such an
    // opening.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const int fd = AcceptOne(lst);
    ASSERT_GE(fd, 0);
    // The 18 bytes are sent before the link is made. The handshake thus finds plain HTTP where a
    // TLS record should start and fails on content, not by running out of time.
    ASSERT_TRUE(dtest::SendAll(c, "GET / HTTP/1.0\r\n\r\n", 18));
    // Cleared first, so the error checked below can only come from this attempt.
    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Accept(fd, m_cert, m_key));
    EXPECT_EQ((DWORD)LINK_ERR_CONNECT, CoreBase_GetLastError());
    // A failed creation must not close the descriptor. If it did, the close below could hit an
    // unrelated descriptor that had since been given the same number.
    EXPECT_TRUE(FdIsOpen(fd));
    ::close(fd);
    ::close(c);
    ::close(lst);
}

// Verify mode 1 on the server side: a client certificate from the CA file is required;
// a listener with another CA file than the one the shared context trusts is refused.
TEST_F(TlsServer, ClientCertificatesAndTheContextsCAFile)
{
    StartCore(false);
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    const std::string ca = m_certs.F("ca.pem"), otherCa = m_certs.F("otherca.pem");
    // Differs from the fixture's Accept by verify mode 1 and the CA file; the certificate and key
    // are the same in each row.
    auto accept = [&](int fd, const std::string& caFile) {
        LINK_COND cond = AcceptedCond(fd);
        cond.enumLinkType = LINK_TYPE_TCP_SSL;
        cond.struProtocol.byVerifyMode = 1;
        cond.struProtocol.pCertFile = m_cert.c_str();
        cond.struProtocol.pKeyFile = m_key.c_str();
        cond.struProtocol.pCAFile = caFile.c_str();
        return Link_CreateLinkEx(&cond, 1, nullptr);
    };
    struct Row {
        const char* pName;
        std::vector<std::string> clientArgs;
        bool bOtherCA;
        // Zero means that the link must be made and carry data; any other value is the last error
        // expected beside a null link.
        DWORD dwError;
    };
    // The order matters: the rows before the last one use ca.pem, so the shared context already
    // trusts it when the last row names otherca.pem. That row's client certificate is a good one,
    // which leaves the CA file as the reason for the refusal and explains the parameter error in
    // place of the connect error.
    const Row rows[] = {
        {"client certificate from our CA",
         {"-cert", m_certs.F("client.pem"), "-key", m_certs.F("client.key")},
         false,
         0},
        {"no client certificate", {}, false, LINK_ERR_CONNECT},
        {"certificate from a CA we do not trust",
         {"-cert", m_certs.F("stranger.pem"), "-key", m_certs.F("stranger.key")},
         false,
         LINK_ERR_CONNECT},
        {"a listener with another CA file",
         {"-cert", m_certs.F("client.pem"), "-key", m_certs.F("client.key")},
         true,
         LINK_ERR_PARAM},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pName);
        std::vector<std::string> extra = {"-quiet"};
        extra.insert(extra.end(), r.clientArgs.begin(), r.clientArgs.end());
        auto client = SClient(port, extra);
        const int fd = AcceptOne(lst);
        ASSERT_GE(fd, 0);
        // Reset for each row, or the error of one row could satisfy the check of the next.
        CoreBase_SetLastError(0);
        Kavrin::CLinkBase* pLink = accept(fd, r.bOtherCA ? otherCa : ca);
        // A refused socket is still ours, so this branch closes it and goes on; the client process
        // ends with its Peer at the end of the round.
        if (r.dwError != 0) {
            EXPECT_EQ(nullptr, pLink);
            EXPECT_EQ(r.dwError, CoreBase_GetLastError());
            ::close(fd);
            continue;
        }
        ASSERT_NE(nullptr, pLink);
        ASSERT_TRUE(client->Write("signed\n"));
        // Data has to flow too: under TLS 1.3 a client can finish its side before the server has
        // judged the certificate, so only the exchange shows that both sides accepted.
        EXPECT_EQ("signed\n", LinkRecvN(pLink, 7));
        Link_DestroyLink(pLink);
    }
    ::close(lst);
}

// Type 32 makes its server objects for the GM suites; OpenSSL 3 has none of them, so
// the standard suites serve.
TEST_F(TlsServer, GMTypeServesWithTheStandardSuites)
{
    StartCore(false);
    Connection conn;
    ASSERT_NO_FATAL_FAILURE(Connect(&conn, {"-quiet"}));
    Peer* client = conn.client.get();
    LINK_COND cond = AcceptedCond(conn.fd);
    // Only the link type differs from the other tests. The client is an ordinary s_client that
    // offers the standard suites.
    cond.enumLinkType = LINK_TYPE_TCP_SSL_GM;
    cond.struProtocol.pCertFile = m_cert.c_str();
    cond.struProtocol.pKeyFile = m_key.c_str();
    Kavrin::CLinkBase* pLink = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    ASSERT_TRUE(client->Write("gm\n"));
    EXPECT_EQ("gm\n", LinkRecvN(pLink, 3));
    Link_DestroyLink(pLink);
}

// Two listeners with their own certificates and ALPN lists, many clients at once: every
// client sees its own listener's certificate and protocol.
TEST_F(TlsServer, ListenersKeepTheirOwnCertificateAndAlpn)
{
    StartCore(true);
    const std::string cert2 = m_certs.F("server2.pem"), key2 = m_certs.F("server2.key");
    // ALPN wire format: each name follows a byte with its length, so "alpha" takes 6 bytes and
    // "beta" 5. The sizes passed on include the length byte.
    static const BYTE kAlpha[] = {5, 'a', 'l', 'p', 'h', 'a'};
    static const BYTE kBeta[] = {4, 'b', 'e', 't', 'a'};
    uint16_t portA = 0, portB = 0;
    // Both sockets listen before any client starts, so connections can queue in the backlog until
    // the accept loop below reaches them.
    const int lstA = Listen(&portA), lstB = Listen(&portB);
    ASSERT_GE(lstA, 0);
    ASSERT_GE(lstB, 0);
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kClients; ++i) {
        // Even numbers go to the first listener and odd ones to the second, 25 each. The three
        // loops must use the same split.
        const bool bA = i % 2 == 0;
        clients.push_back(std::make_unique<Peer>(std::vector<std::string>{
            "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(bA ? portA : portB), "-alpn", "beta,alpha",
            "-CAfile", m_certs.F("ca.pem"), "-verify_return_error"}));
    }
    // Guards links, which the acceptor threads fill at the same time.
    std::mutex cs;
    std::vector<Kavrin::CLinkBase*> links;
    std::atomic<int> failures{0};
    std::vector<std::thread> acceptors;
    for (int i = 0; i < kClients; ++i) {
        const bool bA = i % 2 == 0;
        // The socket accepted here need not belong to clients[i], only to a client of the same
        // listener, which is all the checks rely on.
        const int fd = AcceptOne(bA ? lstA : lstB);
        ASSERT_GE(fd, 0);
        // fd and bA are captured by value because they change with each round; the rest is shared
        // by reference and lives until the threads are joined.
        acceptors.emplace_back([&, fd, bA] {
            Kavrin::CLinkBase* p =
                bA ? Accept(fd, m_cert, m_key, kAlpha, sizeof(kAlpha)) : Accept(fd, cert2, key2, kBeta, sizeof(kBeta));
            if (p == nullptr) {
                // Threads only count failures and the main thread checks the sum after joining.
                failures++;
                ::close(fd);
                return;
            }
            std::lock_guard<std::mutex> g(cs);
            links.push_back(p);
        });
    }
    // After the joins links is no longer shared, so the loop that destroys them needs no lock.
    for (auto& t : acceptors) t.join();
    EXPECT_EQ(0, failures.load());
    for (int i = 0; i < kClients; ++i) {
        const bool bA = i % 2 == 0;
        SCOPED_TRACE(i);
        EXPECT_TRUE(clients[i]->WaitFor(bA ? "ALPN protocol: alpha" : "ALPN protocol: beta")) << clients[i]->Text();
        const std::string text = clients[i]->Text();
        // Both names are looked for: the listener's own has to appear and the other's must not,
        // which catches a certificate mixed up between parallel handshakes.
        EXPECT_NE(std::string::npos, text.find(bA ? "CN = good.test" : "CN = other.test")) << text;
        EXPECT_EQ(std::string::npos, text.find(bA ? "CN = other.test" : "CN = good.test")) << text;
    }
    for (Kavrin::CLinkBase* p : links) {
        // Starts at 0, so the 1 expected below must have been written by the call.
        DWORD dwFlag = 0;
        EXPECT_EQ(1u, Link_GetLinkParam(p, LINK_PARAM_SSL_ALPN_FLAG, nullptr, 0, &dwFlag, sizeof(dwFlag)));
        EXPECT_EQ(1u, dwFlag);
        Link_DestroyLink(p);
    }
    ::close(lstA);
    ::close(lstB);
}

// 1 MiB from four sending threads while the client asks for a key update: everything
// arrives, in each thread's order, and the link answers the update.
TEST_F(TlsServer, ParallelSendersAcrossAKeyUpdate)
{
    StartCore(true);
    Connection conn;
    // Key updates exist only in TLS 1.3. Quiet mode is left out because it would turn off the "K"
    // command used below.
    ASSERT_NO_FATAL_FAILURE(Connect(&conn, {"-tls1_3"}));
    Peer* client = conn.client.get();
    Kavrin::CLinkBase* pLink = Accept(conn.fd, m_cert, m_key);
    ASSERT_NE(nullptr, pLink);
    AsyncSink sink;
    ASSERT_NO_FATAL_FAILURE(StartAsync(pLink, &sink));
    // The dashes belong to the report s_client prints about the connection, so sending starts only
    // after the client has begun to report.
    ASSERT_TRUE(client->WaitFor("---\n"));

    // Lines of 1024 bytes: "<thread> <sequence> <filler>\n"; 256 lines per thread.
    constexpr int kThreads = 4, kLines = 256, kLineLen = 1024;
    auto line = [](int t, int n) {
        char head[32];
        const int h = snprintf(head, sizeof(head), "T%d %06d ", t, n);
        std::string s(head, (size_t)h);
        s.append((size_t)(kLineLen - h - 1), (char)('a' + (t * 7 + n) % 26));
        s.push_back('\n');
        return s;
    };
    std::atomic<int> sent{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                if (!Send(pLink, line(t, n))) failed = true;
                // The counter is atomic and passes 512, half of 1024, exactly once, so one thread
                // alone sends the command.
                if (++sent == kThreads * kLines / 2) {
                    // Half way: the client updates its keys and asks us to update ours.
                    client->Write("K\n");
                }
                // Short pauses, 8 per thread, stretch the sending so that the update falls among
                // the data and not behind it.
                if (n % 32 == 0) std::this_thread::sleep_for(2ms);
            }
        });
    }
    for (auto& th : senders) th.join();
    EXPECT_FALSE(failed.load());
    // Data after the update in the other direction too. s_client takes a whole read of
    // its input starting with "K" for the command and drops the rest of it: the line
    // goes in only once the update was made.
    ASSERT_TRUE(client->WaitFor("KEYUPDATE")) << client->Text().substr(0, 2000);
    ASSERT_TRUE(client->Write("after update\n"));
    // Thirteen is the length of "after update" with its newline; the "K" line was a command to
    // s_client and never reached the link.
    ASSERT_TRUE(sink.WaitData(13));
    EXPECT_NE(std::string::npos, sink.data.find("after update\n"));
    ASSERT_TRUE(client->WaitFor(line(kThreads - 1, kLines - 1)) || client->WaitFor(line(0, kLines - 1)));
    // Each thread sends in order over one stream, so its last line can only arrive after its
    // others. The last lines of all four threads therefore mark the end of the data.
    ASSERT_TRUE(dtest::WaitFor([&] {
        const std::string text = client->Text();
        for (int t = 0; t < kThreads; ++t) {
            if (text.find(line(t, kLines - 1)) == std::string::npos) return false;
        }
        return true;
    }));
    const std::string text = client->Text();
    EXPECT_NE(std::string::npos, text.find("KEYUPDATE")) << text.substr(0, 2000);
    // Every line once, each thread's lines in order, checksummed.
    std::map<int, int> next;
    uint64_t sum = 0, want = 0;
    // The expected sum runs over thread 0 to 3, each in line order. Factor 131 makes it depend on
    // the order of the bytes, and unsigned overflow simply wraps.
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kLines; ++n) {
            for (char ch : line(t, n)) want = want * 131 + (unsigned char)ch;
        }
    }
    // Threads mix freely in the output, so lines are sorted by thread before they are summed in
    // the same order as above.
    std::vector<std::string> perThread(kThreads);
    size_t pos = 0;
    int lines = 0;
    while ((pos = text.find('T', pos)) != std::string::npos) {
        int t = -1, n = -1;
        // The client's report holds capital Ts as well. A hit counts only if a whole line fits,
        // both numbers parse, the thread is in range and all 1024 bytes match; otherwise the
        // search moves on by one character.
        if (pos + kLineLen <= text.size() && sscanf(text.c_str() + pos, "T%d %d ", &t, &n) == 2 && t >= 0 &&
            t < kThreads && text.compare(pos, kLineLen, line(t, n)) == 0) {
            EXPECT_EQ(next[t], n) << "thread " << t;
            next[t] = n + 1;
            perThread[t] += text.substr(pos, kLineLen);
            pos += kLineLen;
            ++lines;
        } else {
            ++pos;
        }
    }
    EXPECT_EQ(kThreads * kLines, lines);
    for (int t = 0; t < kThreads; ++t) {
        for (char ch : perThread[t]) sum = sum * 131 + (unsigned char)ch;
        EXPECT_EQ((size_t)kLines * kLineLen, perThread[t].size());
    }
    EXPECT_EQ(want, sum);
    Link_DestroyLink(pLink);
}

// A peer that sends bytes that are no TLS record after the handshake: the link hears of
// a closed connection (73), not of more data to wait for.
TEST_F(TlsServer, GarbageCiphertextEndsTheLink)
{
    StartCore(true);
    // After the handshake the script waits for a line of input, then writes to the descriptor
    // below the TLS layer: a header announcing 0x20 = 32 bytes and 32 bytes never encrypted with
    // the session keys. The last readline keeps the socket open, so the link's status must come
    // from the bad bytes and not from the peer leaving.
    static const char* kScript = R"PY(
import os, socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
t = ctx.wrap_socket(s)
t.sendall(b'ok\n')
sys.stdin.readline()
os.write(t.fileno(), b'\x17\x03\x03\x00\x20' + b'\x55' * 32)
sys.stdin.readline()
)PY";
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    Peer client({dtest::Python3(), "-c", kScript, std::to_string(port)});
    const int fd = AcceptOne(lst);
    ASSERT_GE(fd, 0);
    Kavrin::CLinkBase* pLink = Accept(fd, m_cert, m_key);
    ASSERT_NE(nullptr, pLink);
    AsyncSink sink;
    ASSERT_NO_FATAL_FAILURE(StartAsync(pLink, &sink));
    // Valid data has to arrive first, which shows that the link worked before the bad record is
    // released.
    ASSERT_TRUE(sink.WaitData(3));
    EXPECT_EQ("ok\n", sink.data);
    ASSERT_TRUE(client.Write("\n"));
    ASSERT_TRUE(sink.WaitStatus());
    // The first status counts: no other status may come ahead of the closed connection.
    EXPECT_EQ((DWORD)NET_KPL_SOCKETCLOSE_ERROR, sink.statuses.front());
    Link_DestroyLink(pLink);
    ::close(lst);
}

// Bound to no asynchronous IO, an accepted link in memory-BIO mode has nothing that
// carries its records: sends and receives are refused (12), nothing leaves, and the link
// serves both ways once bound.
TEST_F(TlsServer, MemoryBIOLinkRefusesSynchronousCallsUntilBound)
{
    StartCore(true);
    Connection conn;
    ASSERT_NO_FATAL_FAILURE(Connect(&conn, {"-quiet"}));
    Peer* client = conn.client.get();
    Kavrin::CLinkBase* pLink = Accept(conn.fd, m_cert, m_key);
    ASSERT_NE(nullptr, pLink);
    CoreBase_SetLastError(0);
    const std::string early = "early\n";
    // The refused send must not queue its bytes either; the last check of the client's text
    // depends on that.
    EXPECT_EQ(-1, Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(early.data()), (int32_t)early.size(), 0));
    EXPECT_EQ((DWORD)LINK_ERR_ORDER, CoreBase_GetLastError());
    ASSERT_TRUE(client->Write("hello\n"));
    BYTE buf[16];
    // A value no call would leave by chance, so the 0 below shows that the receive call set the
    // count even though it failed.
    DWORD dwGot = 99;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Link_RecvData(pLink, buf, sizeof(buf), &dwGot, 200, 1));
    EXPECT_EQ(0u, dwGot);
    EXPECT_EQ((DWORD)LINK_ERR_ORDER, CoreBase_GetLastError());

    AsyncSink sink;
    ASSERT_NO_FATAL_FAILURE(StartAsync(pLink, &sink));
    // The line was sent before the link was bound and must still come through: the refused receive
    // call may not consume or lose it.
    ASSERT_TRUE(sink.WaitData(6));
    EXPECT_EQ("hello\n", sink.data);
    ASSERT_TRUE(Send(pLink, "world\n"));
    EXPECT_TRUE(client->WaitFor("world\n")) << client->Text();
    // Checked after "world" arrived. The stream keeps its order, so bytes of the refused send
    // would have shown up before it.
    EXPECT_EQ(std::string::npos, client->Text().find("early"));
    Link_DestroyLink(pLink);
}

// A peer that refuses a truncated stream: it reads until the close notification and
// prints how many bytes came, or how the stream ended without one.
const char* const kCleanClosePeer = R"PY(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.options &= ~getattr(ssl, 'OP_IGNORE_UNEXPECTED_EOF', 0)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
t = ctx.wrap_socket(s, server_hostname='good.test', suppress_ragged_eofs=False)
t.sendall(b'hello\n')
n = 0
try:
    while True:
        d = t.recv(65536)
        if not d:
            print('CLEAN', n, flush=True)
            break
        n += len(d)
except Exception as e:
    print('UNCLEAN', n, type(e).__name__, flush=True)
)PY";

// Destroyed right after its last send, a link under asynchronous IO ends its stream with
// a close notification behind every byte it accepted; also for a peer that reads slowly.
TEST_F(TlsServer, AsynchronousLinkClosesWithCloseNotifyAfterItsData)
{
    StartCore(true);
    uint16_t port = 0;
    const int lst = Listen(&port);
    ASSERT_GE(lst, 0);
    // One byte, and 3 MiB = 3145728 bytes, the latter so much that part of it is likely still
    // waiting when the link is destroyed.
    for (size_t len : {(size_t)1, (size_t)3 << 20}) {
        SCOPED_TRACE(len);
        Peer client({dtest::Python3(), "-c", kCleanClosePeer, std::to_string(port), m_certs.F("ca.pem")});
        const int fd = AcceptOne(lst);
        ASSERT_GE(fd, 0);
        // As the TCP listener leaves its accepted sockets: a close resets.
        const linger zero{1, 0};
        ASSERT_EQ(0, ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &zero, sizeof(zero)));
        Kavrin::CLinkBase* pLink = Accept(fd, m_cert, m_key);
        ASSERT_NE(nullptr, pLink);
        AsyncSink sink;
        ASSERT_NO_FATAL_FAILURE(StartAsync(pLink, &sink));
        // The peer's greeting is taken in first; closing a socket with unread input would reset
        // the connection as well.
        ASSERT_TRUE(sink.WaitData(6));
        ASSERT_TRUE(Send(pLink, std::string(len, 'd')));
        Link_DestroyLink(pLink);
        // The newline behind the number matters: an "UNCLEAN" report contains "CLEAN" and the
        // count too, but goes on with the exception's name, so it cannot match.
        EXPECT_TRUE(client.WaitFor("CLEAN " + std::to_string(len) + "\n")) << client.Text();
    }
    ::close(lst);
}

}  // namespace

// SOCKS5 links. The client through microsocks to a python3 echo peer and against a raw
// python3 proxy; the server side against curl (--socks5, --socks5-hostname) and a raw
// python3 client.
#include <poll.h>

#include <thread>

#include "../asyncio_test_helpers.h"
#include "link/stream/LinkSocks5.h"
#include "../socks_test_helpers.h"

using namespace linktest;
using namespace sockstest;
using Kavrin::CLinkBase;

namespace {

class LinkSocks5 : public CoreFixture {};

constexpr int kProxyID = 3;

LINK_COND Socks5Cond(const char* ip, uint16_t port)
{
    LINK_COND c = ClientCond(LINK_TYPE_TCP_SOCKS5, ip, port);
    c.byProxyID = kProxyID;
    c.dwRecvTimeout = 300;
    return c;
}

bool Ping(CLinkBase* pLink, const std::string& msg)
{
    if (Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0) !=
        (int32_t)msg.size()) {
        return false;
    }
    return LinkRecvN(pLink, msg.size(), 5000) == msg;
}

// A listening socket on 127.0.0.1 and its port.
std::pair<int, uint16_t> ListenLocal()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 8) != 0) return {-1, 0};
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return {s, ntohs(a.sin_port)};
}

int AcceptWithin(int ls, int ms)
{
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

// Closes a socket the test owns with a FIN (the link set a zero linger time on it).
void CloseGently(int fd)
{
    linger l{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

LINK_COND ServerCond(int fd, DWORD dwRecvTimeout = 2000)
{
    LINK_COND c = AcceptedCond(fd);
    c.enumLinkType = LINK_TYPE_TCP_SOCKS5_SERVER;
    c.dwRecvTimeout = dwRecvTimeout;
    return c;
}

}  // namespace

// ---- client ----------------------------------------------------------------------------

// The echo peer answers only because the proxy connected to the destination of the
// condition: IPv4 (ATYP 1) and IPv6 (ATYP 4, the proxy reached through the mapped form).
TEST_F(LinkSocks5, ClientThroughMicrosocksReachesTheDestination)
{
    StartCore(false);
    Microsocks proxy(false);
    if (proxy.Port() == 0) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh)";
    SetProxy(kProxyID, "127.0.0.1", proxy.Port());
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (HasIPv6Loopback()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        PyEcho echo("tcp", host);
        ASSERT_NE(0, echo.Port()) << host;
        for (DWORD bPool : {1u, 0u}) {
            LINK_COND c = Socks5Cond(host.c_str(), echo.Port());
            CLinkBase* pLink = Link_CreateLinkEx(&c, bPool, nullptr);
            ASSERT_NE(nullptr, pLink) << host << " last error " << CoreBase_GetLastError();
            auto* pSocks = dynamic_cast<Kavrin::CLinkTCPSocks5*>(pLink);
            ASSERT_NE(nullptr, pSocks);
            // microsocks knows only 0x00 of our two methods.
            EXPECT_EQ(SOCKS5_METHOD_NONE, pSocks->GetSelectedMethod());
            EXPECT_TRUE(Ping(pLink, "through the proxy to " + host));
            Link_DestroyLink(pLink);
        }
    }
}

// A proxy that wants credentials refuses both our methods (FF): the start fails with 7
// and leaves no descriptor behind.
TEST_F(LinkSocks5, ClientRefusedByMicrosocksWithCredentials)
{
    StartCore(false);
    Microsocks proxy(true);
    if (proxy.Port() == 0) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh)";
    SetProxy(kProxyID, "127.0.0.1", proxy.Port());
    PyEcho echo("tcp");
    const int before = FdCount();
    for (DWORD bPool : {1u, 0u}) {
        LINK_COND c = Socks5Cond("127.0.0.1", echo.Port());
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&c, bPool, nullptr));
        EXPECT_EQ(7u, CoreBase_GetLastError());
    }
    EXPECT_EQ(before, FdCount());
}

// What the client writes and how it judges each answer of a raw proxy.
TEST_F(LinkSocks5, ClientAgainstRawProxy)
{
    StartCore(false);
    struct Row {
        const char* name;
        const char* method;
        std::string reply;
        bool ok;
        DWORD lastError;  // checked for failures
    };
    const Row rows[] = {
        {"our method", "0580", "05000001000000000000", true, 0},
        {"no authentication", "0500", "05000001000000000000", true, 0},
        {"IPv6 bound address", "0580", "05000004" + std::string(32, '0') + "1f90", true, 0},
        // The whole domain reply is read: the echo after it arrives clean.
        {"domain bound address", "0580", "050000030b6578616d706c652e6f72671f90", true, 0},
        {"method FF", "05ff", "-", false, 7},
        {"method 02", "0502", "-", false, 7},
        {"wrong version", "0480", "-", false, 7},
        {"reply refused", "0580", "05010001000000000000", false, 7},
        {"reply wrong version", "0580", "04000001000000000000", false, 7},
        {"reply ATYP 7", "0580", "05000007000000000000", false, 9},
        // Each read must deliver what it asked for: a part and then silence fails.
        {"half a head, then silence", "0580", "0500", false, 10},
        {"head without address", "0580", "0500000100", false, 10},
    };
    PyEcho echo("tcp");  // never reached: the raw proxy echoes itself
    for (const Row& r : rows) {
        FakeProxy proxy(r.method, r.reply);
        ASSERT_NE(0, proxy.Port()) << r.name;
        SetProxy(kProxyID, "127.0.0.1", proxy.Port());
        const int before = FdCount();
        LINK_COND c = Socks5Cond("10.1.2.3", 554);
        CoreBase_SetLastError(0);
        CLinkBase* pLink = Link_CreateLinkEx(&c, 1, nullptr);
        const DWORD dwErr = CoreBase_GetLastError();
        EXPECT_EQ("05028000", proxy.Next("GREETING")) << r.name;
        if (r.method == std::string("0580") || r.method == std::string("0500")) {
            // CONNECT to the condition's address and port.
            EXPECT_EQ("050100010a010203022a", proxy.Next("REQUEST")) << r.name;
        }
        if (r.ok) {
            ASSERT_NE(nullptr, pLink) << r.name << " last error " << dwErr;
            EXPECT_TRUE(Ping(pLink, std::string("after ") + r.name)) << r.name;
            Link_DestroyLink(pLink);
        } else {
            EXPECT_EQ(nullptr, pLink) << r.name;
            if (r.lastError != 0) {
                EXPECT_EQ(r.lastError, dwErr) << r.name;
            }
            EXPECT_EQ(before, FdCount()) << r.name;
        }
    }
}

TEST_F(LinkSocks5, ClientWithoutUsableProxyEntry)
{
    StartCore(false);
    CORE_PROXY_TABLE table;
    std::memset(&table, 0, sizeof(table));
    ASSERT_TRUE(Ctrl()->SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PROXY, &table));
    for (BYTE id : {(BYTE)kProxyID, (BYTE)40}) {
        LINK_COND c = Socks5Cond("127.0.0.1", 9);
        c.byProxyID = id;
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&c, 1, nullptr)) << (int)id;
        EXPECT_EQ(17u, CoreBase_GetLastError()) << (int)id;
    }
}

// ---- server ----------------------------------------------------------------------------

// curl names the destination by address (ATYP 1) or by name (ATYP 3); the link keeps it
// and then carries the request and the answer. From the pool and from the heap.
TEST_F(LinkSocks5, ServerAgainstCurl)
{
    StartCore(false);
    struct Row {
        const char* option;
        const char* url;
        std::string dst;  // 129 bytes
        const char* port;
    };
    std::string v4(129, '\0');
    v4[0] = 10, v4[1] = 1, v4[2] = 2, v4[3] = 3;
    std::string name(129, '\0');
    std::memcpy(name.data(), "device.example", 14);
    const Row rows[] = {
        {"--socks5", "http://10.1.2.3:554/alarm", v4, "022a"},
        {"--socks5-hostname", "http://device.example:8080/alarm", name, "1f90"},
    };
    auto [ls, port] = ListenLocal();
    ASSERT_GE(ls, 0);
    for (const Row& r : rows) {
        for (DWORD bPool : {1u, 0u}) {
            std::string out;
            std::thread curl([&, port = port] {
                dtest::RunCommand("curl -s --max-time 10 " + std::string(r.option) +
                                      " 127.0.0.1:" + std::to_string(port) + " " + r.url,
                                  &out);
            });
            const int s = AcceptWithin(ls, 10000);
            ASSERT_GE(s, 0);
            LINK_COND c = ServerCond(s);
            CLinkBase* pLink = Link_CreateLinkEx(&c, bPool, nullptr);
            ASSERT_NE(nullptr, pLink) << r.option << " last error " << CoreBase_GetLastError();
            BYTE dst[SOCKS5_DST_ADDR_LEN];
            std::memset(dst, 0x5A, sizeof(dst));
            WORD wPort = 0;
            EXPECT_TRUE(pLink->GetProxyLinkDstAddr(dst, &wPort));
            EXPECT_EQ(Hex(r.dst), Hex(dst, sizeof(dst))) << r.option;
            EXPECT_EQ(r.port, Hex(&wPort, 2)) << r.option;
            // The request comes through the link, the answer goes back through it.
            const std::string req = LinkRecvN(pLink, 16, 5000);
            EXPECT_EQ("GET /alarm HTTP/", req) << r.option;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
            EXPECT_EQ((int32_t)answer.size(), Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(answer.data()),
                                                                  (int32_t)answer.size(), 0));
            curl.join();
            EXPECT_EQ("hello", out) << r.option;
            Link_DestroyLink(pLink);
        }
    }
    ::close(ls);
}

// A large answer relayed to curl and the link destroyed at once: curl still gets all of
// it, since the close waits for the socket's queue before its reset.
TEST_F(LinkSocks5, ServerLinkDestroyedAfterRelayingDeliversEverything)
{
    StartCore(false);
    auto [ls, port] = ListenLocal();
    ASSERT_GE(ls, 0);
    constexpr size_t kBody = 4 << 20;
    std::string out;
    std::thread curl([&, port = port] {
        dtest::RunCommand("curl -s --max-time 20 -o /dev/null -w '%{size_download}' --socks5 127.0.0.1:" +
                              std::to_string(port) + " http://10.1.2.3:554/big",
                          &out);
    });
    const int s = AcceptWithin(ls, 10000);
    ASSERT_GE(s, 0);
    LINK_COND c = ServerCond(s);
    CLinkBase* pLink = Link_CreateLinkEx(&c, 1, nullptr);
    ASSERT_NE(nullptr, pLink) << "last error " << CoreBase_GetLastError();
    EXPECT_EQ("GET /big HTTP/", LinkRecvN(pLink, 14, 5000));
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'r');
    EXPECT_EQ((int32_t)answer.size(),
              Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(answer.data()), (int32_t)answer.size(), 10000));
    Link_DestroyLink(pLink);
    curl.join();
    EXPECT_EQ(std::to_string(kBody), out);
    ::close(ls);
}

// Raw requests: what the server answers, what it keeps, and that a failed start leaves
// the socket open with its owner.
TEST_F(LinkSocks5, ServerRawTable)
{
    StartCore(false);
    const std::string okReply = "05000001000000000000";
    const std::string connect4 = "050100010a010203022a";
    const std::string longName = "0501000381" + std::string(129 * 2, '6') + "1f90";
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        bool ok;
        BYTE method;
        std::string answer;  // what the client receives
        std::string dstPrefix;
        const char* port;
        DWORD dwError;  // the last error of a refused start
    };
    const Row rows[] = {
        {"00 and 80 listed", {"05020080", connect4}, true, 0x80, "0580" + okReply, "0a010203", "022a", 0},
        {"only 00", {"050100", connect4}, true, 0x00, "0500" + okReply, "0a010203", "022a", 0},
        {"IPv6 destination",
         {"050100", "05010004" + std::string(30, '0') + "01" + "0050"},
         true,
         0x00,
         "0500" + okReply,
         std::string(30, '0') + "01",
         "0050",
         0},
        {"10-byte name, port 8080",
         {"050180", "050100030a" + Hex(std::string("camera.lan")) + "1f90"},
         true,
         0x80,
         "0580" + okReply,
         Hex(std::string("camera.lan")),
         "1f90",
         0},
        {"only 02", {"050102"}, false, 0, "05ff", "", "", 7},
        {"NMETHODS 0", {"0500"}, false, 0, "", "", "", 7},
        // Another version is refused on its first two bytes, unanswered.
        {"SOCKS4 CONNECT", {"040100507f00000100"}, false, 0, "", "", "", 7},
        {"version 4 greeting and a request", {"040100" + connect4}, false, 0, "", "", "", 7},
        {"version 0", {"000100"}, false, 0, "", "", "", 7},
        {"an HTTP request", {Hex(std::string("GET / HTTP/1.1\r\n\r\n"))}, false, 0, "", "", "", 7},
        {"129-byte name",
         {"050100", longName},
         false,
         0,
         "0500"
         "05010001000000000000",
         "",
         "",
         7},
        {"CMD 2 (BIND)",
         {"050100", "050200010a010203022a"},
         false,
         0,
         "0500"
         "05070001000000000000",
         "",
         "",
         7},
        {"ATYP 9",
         {"050100", "05010009"},
         false,
         0,
         "0500"
         "05080001000000000000",
         "",
         "",
         7},
        {"greeting, then silence", {"050100"}, false, 0, "0500", "", "", 10},
        {"request version 4", {"050100", "040100010a010203022a"}, false, 0, "0500", "", "", 7},
    };
    auto [ls, port] = ListenLocal();
    ASSERT_GE(ls, 0);
    for (const Row& r : rows) {
        std::string out;
        std::string cmd = dtest::Python3() + " " + PeerScript() + " client 127.0.0.1 " + std::to_string(port) +
                          " 4000 " + std::to_string(r.ok ? r.answer.size() / 2 : 0);
        for (const std::string& ch : r.chunks) cmd += " " + ch;
        std::thread client([&] { dtest::RunCommand(cmd, &out); });
        const int s = AcceptWithin(ls, 10000);
        ASSERT_GE(s, 0) << r.name;
        const int before = FdCount();
        LINK_COND c = ServerCond(s, 400);
        CoreBase_SetLastError(0);
        CLinkBase* pLink = Link_CreateLinkEx(&c, 1, nullptr);
        if (r.ok) {
            ASSERT_NE(nullptr, pLink) << r.name << " last error " << CoreBase_GetLastError();
            auto* pServer = dynamic_cast<Kavrin::CLinkTCPSocks5Server*>(pLink);
            ASSERT_NE(nullptr, pServer);
            EXPECT_EQ(r.method, pServer->GetSelectedMethod()) << r.name;
            BYTE dst[SOCKS5_DST_ADDR_LEN];
            WORD wPort = 0;
            ASSERT_TRUE(pLink->GetProxyLinkDstAddr(dst, &wPort));
            std::string want = r.dstPrefix;
            want.resize(SOCKS5_DST_ADDR_LEN * 2, '0');
            EXPECT_EQ(want, Hex(dst, sizeof(dst))) << r.name;
            EXPECT_EQ(r.port, Hex(&wPort, 2)) << r.name;
            client.join();
            EXPECT_EQ(r.answer + " FULL\n", out) << r.name;
            Link_DestroyLink(pLink);
        } else {
            EXPECT_EQ(nullptr, pLink) << r.name;
            EXPECT_EQ(r.dwError, CoreBase_GetLastError()) << r.name;
            EXPECT_TRUE(FdIsOpen(s)) << r.name;
            EXPECT_EQ(before, FdCount()) << r.name;
            CloseGently(s);
            client.join();
            EXPECT_EQ(r.answer + " EOF\n", out) << r.name;
        }
    }
    ::close(ls);
}

// Only an accepted socket is negotiated on: other server modes and client use are refused
// with 17, and the socket stays open.
TEST_F(LinkSocks5, ServerNeedsAnAcceptedSocket)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    for (DWORD mode : {0u, (DWORD)LINK_SERVER_MODE_GIVEN}) {
        LINK_COND cond = ServerCond(s);
        cond.dwServerMode = mode;
        cond.pServerIP = "127.0.0.1";
        cond.wServerPort = 80;
        CoreBase_SetLastError(0);
        EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, 1, nullptr)) << mode;
        EXPECT_EQ(17u, CoreBase_GetLastError()) << mode;
        EXPECT_TRUE(FdIsOpen(s));
    }
    ::close(s);
    ::close(c);
}

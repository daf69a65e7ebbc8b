/*
 * Runs the runtime's socket calls on real kernel sockets, mostly over loopback, and checks
 * results, time limits and error codes, often by asking the kernel directly through fcntl or
 * getsockopt. Listener binds to port 0 and reads back the port it was given; Pair uses a
 * short-lived Listener to join two TCP ends. Both close their sockets on destruction, so a test
 * that closes one end of a Pair itself must set that field to QMT_INVALID_SOCKET. Timed tests
 * compare ElapsedMs with bounds looser than the requested limit, to allow for rounding and
 * scheduling. An expected error code is read before another failing call can replace it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Asks the kernel for the flag instead of relying on the runtime's own record. If fcntl fails, its
// -1 has all bits set and the answer is true.
bool IsNonBlocking(QMT_SOCKET s) { return (::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK) != 0; }

// Port 0 asks the kernel to pick a free port at bind time; the caller then has to read the real
// one back with QMT_GetAddrBySockFd.
QMT_ADDR_T Loopback(uint16_t port)
{
    QMT_ADDR_T a;
    EXPECT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", port, &a));
    return a;
}

// A listening TCP socket on 127.0.0.1 and a port chosen by the kernel.
struct Listener {
    QMT_SOCKET s = QMT_INVALID_SOCKET;
    QMT_ADDR_T addr{};
    // The backlog sets how many finished connections may wait for an accept. The silent-peer test
    // passes 0 so that the queue fills quickly.
    explicit Listener(int backlog = 16)
    {
        s = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        QMT_ADDR_T any = Loopback(0);
        EXPECT_EQ(0, QMT_Bind(s, &any));
        EXPECT_EQ(0, QMT_Listen(s, backlog));
        // The bind used port 0, so the real port is known only now. Clients connect to addr, which
        // would be useless without this step.
        EXPECT_EQ(0, QMT_GetAddrBySockFd(s, &addr, nullptr));
    }
    ~Listener() { QMT_CloseSocket(s, 0); }
};

// A connected TCP pair over loopback.
struct Pair {
    QMT_SOCKET client = QMT_INVALID_SOCKET;
    QMT_SOCKET server = QMT_INVALID_SOCKET;
    Pair()
    {
        // Needed only for the handshake: it closes when the constructor ends, and the accepted
        // connection lives on without it.
        Listener l;
        client = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        // One thread can do both halves, because the kernel completes the handshake into the
        // listen queue before anyone accepts.
        EXPECT_EQ(0, QMT_ConnectWithTimeOut(client, &l.addr, 5000));
        server = QMT_Accept(l.s, nullptr, 5000);
        EXPECT_NE(QMT_INVALID_SOCKET, server);
    }
    ~Pair()
    {
        // A test that closed this end has set it to QMT_INVALID_SOCKET. Without the check a second
        // close could hit a descriptor number that has since been reused.
        if (client != QMT_INVALID_SOCKET) QMT_CloseSocket(client, 0);
        if (server != QMT_INVALID_SOCKET) QMT_CloseSocket(server, 0);
    }
};

TEST(Socket, CreateTranslatesTheFamilyAndClosesOnExec)
{
    // The first three values are the runtime's constants, passed to QMT_CreateSocket; the last two
    // are the system's constants the kernel should report back.
    struct Case {
        int32_t family, type, protocol, domain, sockType;
    } cases[] = {
        {QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP, AF_INET, SOCK_STREAM},
        {QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP, AF_INET, SOCK_DGRAM},
        {QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP, AF_INET6, SOCK_STREAM},
        {QMT_AF_INET6, QMT_SOCK_DGRAM, 0, AF_INET6, SOCK_DGRAM},
    };
    for (const Case& c : cases) {
        QMT_SOCKET s = QMT_CreateSocket(c.family, c.type, c.protocol);
        ASSERT_NE(QMT_INVALID_SOCKET, s) << c.family;
        int v = 0;
        socklen_t l = sizeof(v);
        // SO_DOMAIN and SO_TYPE tell what the kernel really created, so a wrong translation of the
        // family or type shows up here.
        ASSERT_EQ(0, ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_DOMAIN, &v, &l));
        EXPECT_EQ(c.domain, v);
        ASSERT_EQ(0, ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_TYPE, &v, &l));
        EXPECT_EQ(c.sockType, v);
        // With FD_CLOEXEC set, programs started through exec do not inherit the socket and hold it
        // open.
        EXPECT_NE(0, ::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(0, QMT_CloseSocket(s, 0));
    }
    // A family that is not translated must give QMT_INVALID_SOCKET instead of being handed on to
    // the kernel as it is.
    EXPECT_EQ(QMT_INVALID_SOCKET, QMT_CreateSocket(5, QMT_SOCK_STREAM, 0));
    EXPECT_EQ(-1, QMT_CloseSocket(QMT_INVALID_SOCKET, 0));
}

TEST(Socket, DescriptorZeroIsAValidSocket)
{
    ::close(0);  // each test runs in its own process
    // The system hands out the lowest free descriptor, so this socket gets 0. A check such as "s >
    // 0" in one of the calls below would then reject a good socket.
    QMT_SOCKET s = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    ASSERT_EQ(0, s);
    QMT_ADDR_T a = Loopback(0);
    EXPECT_EQ(0, QMT_Bind(s, &a));
    QMT_ADDR_T local;
    ASSERT_EQ(0, QMT_GetAddrBySockFd(s, &local, nullptr));
    // The socket sends to its own bound address, so one descriptor covers sending and receiving.
    EXPECT_EQ(5, QMT_SendTo(s, "hello", 5, &local));
    char buf[8];
    QMT_ADDR_T from;
    EXPECT_EQ(5, QMT_RecvWithTimeOut(s, buf, sizeof(buf), 2000));
    EXPECT_EQ(0, QMT_SetNonBlock(s, 1));
    // The single datagram has already been read, so the non-blocking receive finds nothing and
    // must report QMT_ERR_WOULDBLOCK.
    EXPECT_EQ(-1, QMT_RecvFrom(s, buf, sizeof(buf), &from));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_WOULDBLOCK), QMT_GetSysLastError());
    EXPECT_EQ(0, QMT_CloseSocket(s, 0));
}

TEST(Socket, ConnectWithTimeOutToASilentPeerTimesOutAndRestoresBlocking)
{
    // A listener with a full accept queue drops further SYNs: the connect hangs.
    Listener l(0);
    std::vector<QMT_SOCKET> fillers;
    // Four attempts are more than a backlog of 0 can hold. They are non-blocking because those
    // that find the queue full would otherwise hang here.
    for (int i = 0; i < 4; ++i) {
        QMT_SOCKET f = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
        QMT_SetNonBlock(f, 1);
        sockaddr_storage ss{};
        // The start of QMT_ADDR_T is used as an IPv4 socket address, whose size is 16 bytes, so
        // that the system's connect can be called directly.
        std::memcpy(&ss, &l.addr, 16);
        (void)::connect(static_cast<int>(f), reinterpret_cast<sockaddr*>(&ss), 16);
        fillers.push_back(f);
    }
    // Gives the handshakes time to finish, so that the queue is full before the measured connect
    // begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, QMT_ConnectWithTimeOut(c, &l.addr, 400));
    const long ms = ElapsedMs(t0);
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_TIMEDOUT), QMT_GetSysLastError());
    // The limit was 400 ms: the lower bound proves that the call really waited, the upper one that
    // the limit ended it and not the kernel's far longer connect timeout.
    EXPECT_GE(ms, 350);
    EXPECT_LT(ms, 3000);
    // The timed connect must not leave the socket in non-blocking mode, even when it gives up.
    EXPECT_FALSE(IsNonBlocking(c));
    QMT_CloseSocket(c, 0);
    for (QMT_SOCKET f : fillers) QMT_CloseSocket(f, 0);
}

TEST(Socket, ConnectWithTimeOutRefusedOrConnectedLeavesTheSocketBlocking)
{
    uint16_t closedPort = dtest::FreePort();
    QMT_ADDR_T nobody = Loopback(closedPort);
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, QMT_ConnectWithTimeOut(c, &nobody, 3000));
    // A refusal has to be reported when it happens, not after the 3000 ms limit has run out.
    EXPECT_LT(ElapsedMs(t0), 2000);
    EXPECT_EQ(static_cast<uint32_t>(ECONNREFUSED), QMT_GetSysLastError());
    EXPECT_FALSE(IsNonBlocking(c));
    QMT_CloseSocket(c, 0);

    Listener l;
    c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    // The socket enters the call non-blocking and is expected to leave it blocking. So the call
    // sets blocking mode at the end; it does not put back the mode it found.
    QMT_SetNonBlock(c, 1);
    EXPECT_EQ(0, QMT_ConnectWithTimeOut(c, &l.addr, 3000));
    EXPECT_FALSE(IsNonBlocking(c));
    QMT_CloseSocket(c, 0);
    EXPECT_EQ(-1, QMT_ConnectWithTimeOut(c, nullptr, 10));
}

TEST(Socket, AcceptWithTimeOut)
{
    Listener l;
    QMT_ADDR_T peer;
    const auto t0 = Clock::now();
    // A limit of 0 is a poll: with nobody connecting the call returns at once.
    EXPECT_EQ(QMT_INVALID_SOCKET, QMT_Accept(l.s, &peer, 0));
    EXPECT_LT(ElapsedMs(t0), 100);
    EXPECT_EQ(QMT_INVALID_SOCKET, QMT_Accept(l.s, &peer, 200));
    // Measured from t0, so the figure covers both accepts; nearly all of it is the 200 ms wait.
    EXPECT_GE(ElapsedMs(t0), 150);

    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    ASSERT_EQ(0, QMT_ConnectWithTimeOut(c, &l.addr, 2000));
    QMT_SOCKET s = QMT_Accept(l.s, &peer, 2000);
    ASSERT_NE(QMT_INVALID_SOCKET, s);
    QMT_ADDR_T clientLocal;
    ASSERT_EQ(0, QMT_GetAddrBySockFd(c, &clientLocal, nullptr));
    EXPECT_EQ(QMT_AF_INET, peer.family);
    // The peer address given by accept must name the client's own local port, which the kernel
    // chose during connect.
    EXPECT_EQ(QMT_GetAddrPort(&clientLocal), QMT_GetAddrPort(&peer));
    // The accepted socket is a new descriptor and does not inherit FD_CLOEXEC from the listener,
    // so accept has to set it as well.
    EXPECT_NE(0, ::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC);
    QMT_CloseSocket(s, 1);
    QMT_CloseSocket(c, 0);
}

TEST(Socket, IPv6ConnectWithoutLimit)
{
    QMT_SOCKET l = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    QMT_ADDR_T a;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, "::1", 0, &a));
    // Hosts without IPv6 fail at this point, which is a property of the machine and not an error
    // of the runtime.
    if (QMT_Bind(l, &a) != 0) {
        QMT_CloseSocket(l, 0);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(0, QMT_Listen(l, 1));
    // Overwrites the port 0 in a with the real port, which the connect below needs.
    ASSERT_EQ(0, QMT_GetAddrBySockFd(l, &a, nullptr));
    QMT_SOCKET c = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    EXPECT_EQ(0, QMT_ConnectWithTimeOut(c, &a, QMT_INFINITE));
    QMT_ADDR_T peer;
    // Waiting without a limit does not hang here, because the connection is already queued once
    // the connect has returned.
    QMT_SOCKET s = QMT_Accept(l, &peer, QMT_INFINITE);
    ASSERT_NE(QMT_INVALID_SOCKET, s);
    EXPECT_EQ(QMT_AF_INET6, QMT_GetAddrType(&peer));
    EXPECT_STREQ("::1", QMT_GetAddrString(&peer));
    QMT_CloseSocket(s, 0);
    QMT_CloseSocket(c, 0);
    QMT_CloseSocket(l, 0);
}

// Sends 1 MiB through small buffers to a reader that pauses before each receive, so the sender
// runs out of room again and again and has to wait for more.
TEST(Socket, SendnWithoutLimitWaitsForASlowReader)
{
    Pair p;
    // A size of 0 leaves that direction unchanged: the client's send buffer and the server's
    // receive buffer are the two that shrink.
    QMT_SetBuffSize(p.client, 16384, 0);
    QMT_SetBuffSize(p.server, 0, 16384);
    std::vector<uint8_t> data(1024 * 1024);
    // Neighbouring bytes differ: index 0 gives 7, index 1 gives 38, index 8 gives 255 and index 9
    // wraps to 30. A lost or swapped piece therefore shows in the final comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (got.size() < data.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            int32_t n = QMT_Recv(p.server, buf.data(), static_cast<uint32_t>(buf.size()));
            // Ends the loop on an error or a closed peer, so that the join below can return.
            if (n <= 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_EQ(static_cast<int32_t>(data.size()),
              QMT_Sendn(p.client, data.data(), static_cast<uint32_t>(data.size()), QMT_INFINITE));
    // The reader fills got without a lock, so got may be read only after the join.
    reader.join();
    EXPECT_TRUE(got == data);
}

// With no reader the send can never finish. The limit covers the whole call and does not start
// again after each piece, and the result is the number of bytes already accepted, not -1.
TEST(Socket, SendnIsBoundByItsTotalTimeOut)
{
    Pair p;  // nobody reads: the buffers fill and the rest must give up in time
    // 64 MiB is far more than the two socket buffers take, so part of the data must remain unsent.
    std::vector<uint8_t> data(64 * 1024 * 1024);
    const auto t0 = Clock::now();
    const int32_t sent = QMT_Sendn(p.client, data.data(), static_cast<uint32_t>(data.size()), 500);
    const long ms = ElapsedMs(t0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int32_t>(data.size()));
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 2000);
}

TEST(Socket, RecvnPartialOnTimeOutAndMinusOneWhenThePeerCloses)
{
    Pair p;
    ASSERT_EQ(10, QMT_Send(p.client, "0123456789", 10));
    char buf[64];
    const auto t0 = Clock::now();
    // Asks for 64 bytes when 10 exist. The call waits out its 300 ms hoping for more, then returns
    // the 10 it has.
    EXPECT_EQ(10, QMT_Recvn(p.server, buf, sizeof(buf), 300));
    const long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(0, std::memcmp(buf, "0123456789", 10));

    ASSERT_EQ(4, QMT_Send(p.client, "abcd", 4));
    QMT_CloseSocket(p.client, 0);
    // Tells the destructor of Pair that this end is already closed.
    p.client = QMT_INVALID_SOCKET;
    // Four bytes did arrive before the close, yet the result is -1: a closed peer outweighs a
    // partial count, unlike the timeout above.
    EXPECT_EQ(-1, QMT_Recvn(p.server, buf, sizeof(buf), 2000));
}

TEST(Socket, RecvnCollectsPiecesFromAPythonPeer)
{
    Listener l;
    // The pieces are 6, 5 and 5 bytes, 16 in all, with 50 ms between them so that they tend to
    // arrive apart. The script uses single quotes only, since the command wraps it in double
    // quotes.
    const std::string script =
        "import socket,time,sys\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(QMT_GetAddrPort(&l.addr)) +
        "))\n"
        "for part in (b'alpha-', b'beta-', b'gamma'):\n"
        "    s.sendall(part); time.sleep(0.05)\n"
        "s.close()\n";
    const std::string cmd = dtest::Python3() + " -c \"" + script + "\"";
    // RunCommand returns when the script ends, so it needs its own thread while this one accepts
    // and reads.
    std::thread peer([&] { EXPECT_EQ(0, dtest::RunCommand(cmd)); });
    QMT_SOCKET s = QMT_Accept(l.s, nullptr, 10000);
    ASSERT_NE(QMT_INVALID_SOCKET, s);
    char buf[16] = {};
    // Exactly 16 bytes are wanted, so the call has to join the pieces and return once the last one
    // is in, without using up its 10 seconds.
    EXPECT_EQ(16, QMT_Recvn(s, buf, 16, 10000));
    EXPECT_EQ(0, std::memcmp(buf, "alpha-beta-gamma", 16));
    QMT_CloseSocket(s, 0);
    peer.join();
}

// Once asked, a TCP socket's receive tells the bytes it left behind, as FIONREAD would
// after it; unasked (or on a socket that cannot tell) it says it does not know.
TEST(Socket, AStreamReceiveTellsTheBytesLeftBehindOnceAsked)
{
    Pair p;
    ASSERT_EQ(1000, QMT_Sendn(p.client, std::string(1000, 'x').data(), 1000, 5000));
    // All 1000 bytes must be queued at the server first, or the counts of what is left would
    // depend on timing.
    dtest::WaitFor(
        [&] {
            uint32_t u = 0;
            return QMT_IoCtl(p.server, QMT_FIONREAD, &u) == 0 && u == 1000;
        },
        5000);
    char buf[1000];
    // 7 is a result that no step expects, so an output the call failed to write would be noticed.
    int32_t queued = 7;
    // Takes 100 of the 1000 bytes, so the steps below start from 900.
    EXPECT_EQ(100, QMT_RecvStreamNoWait(p.server, buf, 100, &queued, 0));
    EXPECT_EQ(-1, queued) << "not asked yet";
    ASSERT_EQ(0, QMT_SetRecvQueuedHint(p.server, 1));
    struct Step {
        uint32_t uAsk;
        int32_t iGot;
        // -1 means not known, while 0 means that nothing is left.
        int32_t iBehind;
    } steps[] = {{300, 300, 600}, {1, 1, 599}, {599, 599, 0}, {100, -1, -1}};
    // The count runs 900 - 300 = 600, then 600 - 1 = 599, then 599 - 599 = 0. The fourth receive
    // finds an empty queue, so both its result and its count are -1.
    for (const Step& st : steps) {
        SCOPED_TRACE(st.uAsk);
        queued = 7;
        EXPECT_EQ(st.iGot, QMT_RecvStreamNoWait(p.server, buf, st.uAsk, &queued, 0));
        EXPECT_EQ(st.iBehind, queued);
        uint32_t u = 0;
        ASSERT_EQ(0, QMT_IoCtl(p.server, QMT_FIONREAD, &u));
        // Where a count was given, the kernel's FIONREAD answer must be the same number.
        if (st.iBehind >= 0) {
            EXPECT_EQ((uint32_t)st.iBehind, u);
        }
    }
    // The code comes from the failed fourth receive; the FIONREAD call after it succeeded and must
    // not have replaced the error.
    EXPECT_EQ(QMT_ERR_WOULDBLOCK, (uint32_t)QMT_GetSysLastError());
    EXPECT_EQ(0, std::memcmp(buf, std::string(599, 'x').data(), 599));
    // A socket that is not TCP refuses the question and its receives stay unknowing.
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    EXPECT_NE(0, QMT_SetRecvQueuedHint(sv[0], 1));
    ASSERT_EQ(3, QMT_Send(sv[1], "abc", 3));
    EXPECT_EQ(2, QMT_RecvStreamNoWait(sv[0], buf, 2, &queued, 0));
    EXPECT_EQ(-1, queued);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(Socket, RecvWithTimeOut)
{
    Pair p;
    char buf[8];
    const auto t0 = Clock::now();
    // Nothing has been sent, so the limit expires with -1. The closed peer below gives -1 as well,
    // so the result alone does not tell the two cases apart.
    EXPECT_EQ(-1, QMT_RecvWithTimeOut(p.server, buf, sizeof(buf), 200));
    EXPECT_GE(ElapsedMs(t0), 150);
    ASSERT_EQ(3, QMT_Send(p.client, "xyz", 3));
    EXPECT_EQ(3, QMT_RecvWithTimeOut(p.server, buf, sizeof(buf), 2000));
    // Ends only the client's sending direction, which the server sees as the end of the stream.
    QMT_ShutDown(p.client, QMT_SHUT_WR);
    EXPECT_EQ(-1, QMT_RecvWithTimeOut(p.server, buf, sizeof(buf), 2000));  // peer closed
}

TEST(Socket, SendToAClosedPeerReportsAnErrorInsteadOfRaisingSigpipe)
{
    signal(SIGPIPE, SIG_DFL);  // the default would end the process
    Pair p;
    QMT_CloseSocket(p.server, 0);
    p.server = QMT_INVALID_SOCKET;
    // Lets the close reach the client before it sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char data[4096] = {};
    int32_t r = 0;
    // The first sends may still succeed, because the kernel accepts data until the peer's reset
    // comes back. The loop stops at the first failure.
    for (int i = 0; i < 100 && r >= 0; ++i) r = QMT_Send(p.client, data, sizeof(data));
    EXPECT_EQ(-1, r);
    const uint32_t err = QMT_GetSysLastError();
    // Which code appears depends on how far the kernel has got with the reset when the send is
    // made.
    EXPECT_TRUE(err == static_cast<uint32_t>(EPIPE) || err == QMT_ERR_CONNRESET) << err;
    std::vector<uint8_t> big(1 << 20);
    // A total below the full size or -1 both count as failure; the point is that the process is
    // still alive.
    EXPECT_LT(QMT_Sendn(p.client, big.data(), static_cast<uint32_t>(big.size()), 500),
              static_cast<int32_t>(big.size()));
}

TEST(Socket, DatagramsCarryTheSenderAddress)
{
    QMT_SOCKET a = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    QMT_SOCKET b = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    QMT_ADDR_T la = Loopback(0), lb = Loopback(0);
    ASSERT_EQ(0, QMT_Bind(a, &la));
    ASSERT_EQ(0, QMT_Bind(b, &lb));
    // Both were bound to port 0, so their real ports have to be read back before they can be used
    // as targets or compared.
    ASSERT_EQ(0, QMT_GetAddrBySockFd(a, &la, nullptr));
    ASSERT_EQ(0, QMT_GetAddrBySockFd(b, &lb, nullptr));
    EXPECT_EQ(4, QMT_SendTo(a, "ping", 4, &lb));
    char buf[16];
    QMT_ADDR_T from;
    // A receive limit of 2 seconds turns a lost datagram into a failed check instead of a hang.
    ASSERT_EQ(0, QMT_SetTimeOut(b, 0, 2000));
    EXPECT_EQ(4, QMT_RecvFrom(b, buf, sizeof(buf), &from));
    EXPECT_EQ(QMT_AF_INET, from.family);
    EXPECT_EQ(QMT_GetAddrPort(&la), QMT_GetAddrPort(&from));
    EXPECT_EQ(-1, QMT_SendTo(a, "x", 1, nullptr));
    uint32_t pending = 0;
    EXPECT_EQ(4, QMT_SendTo(a, "pong", 4, &lb));
    int32_t ioctlResult = -1;
    // Delivery may take a moment, so this polls until bytes are pending. A failing ioctl also ends
    // the wait and is caught by the next line.
    dtest::WaitFor([&] { return (ioctlResult = QMT_IoCtl(b, QMT_FIONREAD, &pending)) != 0 || pending != 0; });
    ASSERT_EQ(0, ioctlResult);
    // "ping" has already been read, so just the 4 bytes of "pong" are pending.
    EXPECT_EQ(4u, pending);
    QMT_CloseSocket(a, 0);
    QMT_CloseSocket(b, 0);
}

TEST(Socket, OptionsReachTheKernel)
{
    QMT_SOCKET t = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_STREAM, QMT_IPPROTO_TCP);
    const int fd = static_cast<int>(t);
    // Reads options straight from the kernel, so a setter is not judged by the runtime's matching
    // getter.
    auto get = [&](int level, int name) {
        int v = -1;
        socklen_t l = sizeof(v);
        EXPECT_EQ(0, ::getsockopt(fd, level, name, &v, &l));
        return v;
    };
    EXPECT_EQ(0, QMT_SetReuseAddr(t, 1));
    EXPECT_EQ(1, get(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, QMT_SetReuseAddr(t, 0));
    EXPECT_EQ(0, get(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, QMT_SetNoDelay(t, 1));
    EXPECT_EQ(1, get(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, QMT_SetTTL(t, 33));
    int32_t v = 0;
    EXPECT_EQ(0, QMT_GetTTL(t, &v));
    EXPECT_EQ(33, v);
    EXPECT_EQ(0, QMT_SetTOS(t, 0x10));
    EXPECT_EQ(0, QMT_GetTOS(t, &v));
    EXPECT_EQ(0x10, v);

    EXPECT_EQ(0, QMT_LingerOn(t, 7));
    linger lg{};
    socklen_t ll = sizeof(lg);
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &ll));
    EXPECT_EQ(1, lg.l_onoff);
    EXPECT_EQ(7, lg.l_linger);
    EXPECT_EQ(0, QMT_LingerOff(t));
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &ll));
    EXPECT_EQ(0, lg.l_onoff);

    uint32_t snd = 0, rcv = 0, snd2 = 0, rcv2 = 0;
    ASSERT_EQ(0, QMT_GetBuffSize(t, &snd, &rcv));
    EXPECT_EQ(0, QMT_SetBuffSize(t, 0, 0));  // both 0: nothing changes
    ASSERT_EQ(0, QMT_GetBuffSize(t, &snd2, &rcv2));
    EXPECT_EQ(snd, snd2);
    EXPECT_EQ(rcv, rcv2);
    // Changes one direction; the unchanged send size below shows that 0 means "leave it".
    EXPECT_EQ(0, QMT_SetBuffSize(t, 0, 65536));  // receive only
    ASSERT_EQ(0, QMT_GetBuffSize(t, &snd2, nullptr));
    EXPECT_EQ(snd, snd2);
    ASSERT_EQ(0, QMT_GetBuffSize(t, nullptr, &rcv2));
    EXPECT_GE(rcv2, 65536u);  // the kernel doubles what it is given

    // The first limit is for sending and the second for receiving, both in milliseconds: 1500
    // becomes 1500000 us and 250 becomes 250000 us in the checks below.
    EXPECT_EQ(0, QMT_SetTimeOut(t, 1500, 250));
    timeval tv{};
    socklen_t tl = sizeof(tv);
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tl));
    auto us = [](const timeval& t) { return static_cast<long>(t.tv_sec) * 1000000L + t.tv_usec; };
    EXPECT_NEAR(250000L, us(tv), 10000L);  // the kernel keeps it in clock ticks
    ASSERT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &tl));
    EXPECT_NEAR(1500000L, us(tv), 10000L);
    QMT_CloseSocket(t, 0);

    QMT_SOCKET u = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    EXPECT_EQ(0, QMT_SetBroadcast(u));
    int b = 0;
    socklen_t bl = sizeof(b);
    ASSERT_EQ(0, ::getsockopt(static_cast<int>(u), SOL_SOCKET, SO_BROADCAST, &b, &bl));
    EXPECT_EQ(1, b);
    EXPECT_EQ(0, QMT_SetMultiCastTTL(u, 5));
    QMT_CloseSocket(u, 0);

    QMT_SOCKET u6 = QMT_CreateSocket(QMT_AF_INET6, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    // Machines without IPv6 cannot create this socket, so its options are then passed over.
    if (u6 != QMT_INVALID_SOCKET) {
        EXPECT_EQ(0, QMT_SetTTL6(u6, 12));
        EXPECT_EQ(0, QMT_GetTTL6(u6, &v));
        EXPECT_EQ(12, v);
        EXPECT_EQ(0, QMT_SetMultiCastTTL6(u6, 3));
        QMT_CloseSocket(u6, 0);
    }
    EXPECT_EQ(-1, QMT_SetNoDelay(QMT_INVALID_SOCKET, 1));
    EXPECT_EQ(-1, QMT_GetTTL(QMT_INVALID_SOCKET, &v));
}

TEST(Socket, NonBlockAndIoCtl)
{
    Pair p;
    EXPECT_EQ(0, QMT_SetNonBlock(p.server, 1));
    EXPECT_TRUE(IsNonBlocking(p.server));
    char c;
    // The client has sent nothing, so a blocking socket would wait here; the non-blocking one
    // fails at once.
    EXPECT_EQ(-1, QMT_Recv(p.server, &c, 1));
    EXPECT_EQ(static_cast<uint32_t>(QMT_ERR_WOULDBLOCK), QMT_GetSysLastError());
    EXPECT_EQ(0, QMT_SetNonBlock(p.server, 0));
    EXPECT_FALSE(IsNonBlocking(p.server));
    uint32_t on = 1;
    // FIONBIO must act on the same kernel flag as QMT_SetNonBlock, with a non-zero value turning
    // it on.
    EXPECT_EQ(0, QMT_IoCtl(p.server, QMT_FIONBIO, &on));
    EXPECT_TRUE(IsNonBlocking(p.server));
    EXPECT_EQ(-1, QMT_IoCtl(p.server, QMT_FIONBIO, nullptr));
}

TEST(Socket, MulticastMembership)
{
    QMT_SOCKET u = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    QMT_ADDR_T ifAddr, group, bad;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "", 0, &ifAddr));
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, "239.1.2.3", 0, &group));
    EXPECT_EQ(-1, QMT_JoinMultiCastGroup(u, nullptr, &group));
    EXPECT_EQ(-1, QMT_JoinMultiCastGroup(u, &ifAddr, nullptr));
    // Clearing the whole record first makes the unknown family 7 the deliberate reason for the
    // refusal.
    std::memset(&bad, 0, sizeof(bad));
    bad.family = 7;
    EXPECT_EQ(-1, QMT_JoinMultiCastGroup(u, &ifAddr, &bad));
    // Joining needs a usable interface or route, which a closed-off build machine may lack, so a
    // failure here skips the test.
    if (QMT_JoinMultiCastGroup(u, &ifAddr, &group) != 0) {
        QMT_CloseSocket(u, 0);
        GTEST_SKIP() << "no multicast route here, syserror " << QMT_GetSysLastError();
    }
    // Joining twice is refused by the kernel; leaving works once.
    EXPECT_EQ(-1, QMT_JoinMultiCastGroup(u, &ifAddr, &group));
    EXPECT_EQ(0, QMT_LeaveMultiCastGroup(u, &ifAddr, &group));
    EXPECT_EQ(-1, QMT_LeaveMultiCastGroup(u, &ifAddr, &group));
    QMT_CloseSocket(u, 0);
}

TEST(Socket, StartupAndCleanupPair)
{
    EXPECT_EQ(0, QMT_SocketStartup());
    // A second startup with no cleanup in between must succeed too.
    EXPECT_EQ(0, QMT_SocketStartup());
    EXPECT_EQ(0, QMT_SocketCleanup());
}

}  // namespace

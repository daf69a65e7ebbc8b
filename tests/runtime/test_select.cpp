// Select over the runtime's 64-socket sets, implemented with poll().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// socketpair writes two descriptors starting at &a, so b has to stay declared directly after a.
// The -1 defaults keep the destructor from closing anything when the call failed.
struct Pair {
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, &a), 0); }
    ~Pair()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// Entries go in through QMT_FD_SET_ADD, so repeated sockets collapse into one and an empty list
// gives a set with fd_count 0.
QMT_FD_SET SetOf(std::initializer_list<QMT_SOCKET> sockets)
{
    QMT_FD_SET set;
    QMT_FD_ZERO(&set);
    for (QMT_SOCKET s : sockets) QMT_FD_SET_ADD(s, &set);
    return set;
}

TEST(FdSet, AddIgnoresDuplicatesAndStopsAt64)
{
    QMT_FD_SET set;
    QMT_FD_ZERO(&set);
    // Offers 100 numbers twice each. The 64 places go to 100 through 163, so 163 is the last one
    // accepted and 164 the first one turned away. No descriptor needs to be open, since the set
    // merely stores numbers.
    for (QMT_SOCKET s = 100; s < 200; ++s) {
        QMT_FD_SET_ADD(s, &set);
        QMT_FD_SET_ADD(s, &set);
    }
    EXPECT_EQ(set.fd_count, (uint32_t)QMT_FD_SETSIZE);
    EXPECT_TRUE(QMT_FdIsSet(163, &set));
    EXPECT_FALSE(QMT_FdIsSet(164, &set));
    QMT_FD_CLR(120, &set);
    EXPECT_EQ(set.fd_count, (uint32_t)QMT_FD_SETSIZE - 1);
    EXPECT_FALSE(QMT_FdIsSet(120, &set));
    EXPECT_TRUE(QMT_FdIsSet(121, &set));
    EXPECT_TRUE(QMT_FdIsSet(163, &set)) << "order after the removed entry is kept";
}

TEST(Select, DescriptorAbove1024IsWaitedOn)
{
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // dup2 onto 1500 fails when the soft limit is lower, so the limit is raised where the hard
    // limit permits; otherwise the test is skipped.
    if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
        lim.rlim_cur = 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur < 2048) GTEST_SKIP() << "descriptor limit below 2048";
    Pair p;
    const int high = 1500;
    // 1500 lies beyond the 1024 bits of the system's own fd_set, which a select() based version
    // could not represent.
    ASSERT_EQ(dup2(p.a, high), high);

    QMT_FD_SET rd = SetOf({high});
    QMT_TIMEVAL zero{0, 0};
    EXPECT_EQ(QMT_Select(high + 1, &rd, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(rd.fd_count, 0u) << "nothing ready: the set is emptied";

    std::thread writer([&] {
        QMT_Sleep(20);
        EXPECT_EQ(write(p.b, "x", 1), 1);
    });
    // The call above emptied rd, so it must be filled again before the next wait.
    rd = SetOf({high});
    // 30 seconds is just a ceiling: the byte comes after about 20 ms and should end the wait.
    QMT_TIMEVAL wait{30, 0};
    EXPECT_EQ(QMT_Select(high + 1, &rd, nullptr, nullptr, &wait), 1);
    EXPECT_TRUE(QMT_FdIsSet(high, &rd));
    writer.join();
    close(high);
}

TEST(Select, SetsKeepOnlyReadySocketsAndCountEachMembership)
{
    Pair ready, idle;
    ASSERT_EQ(write(ready.b, "x", 1), 1);
    QMT_FD_SET rd = SetOf({idle.a, ready.a});
    QMT_FD_SET wr = SetOf({ready.a});
    QMT_TIMEVAL t{5, 0};
    // The result counts memberships, not sockets: ready.a is readable and writable, which makes 2,
    // while idle.a adds nothing. The first argument is 0 here, so it does not limit which sockets
    // are looked at.
    EXPECT_EQ(QMT_Select(0, &rd, &wr, nullptr, &t), 2);
    EXPECT_EQ(rd.fd_count, 1u);
    EXPECT_TRUE(QMT_FdIsSet(ready.a, &rd));
    EXPECT_FALSE(QMT_FdIsSet(idle.a, &rd));
    EXPECT_TRUE(QMT_FdIsSet(ready.a, &wr));
}

TEST(Select, RefusedConnectShowsInWriteAndErrorSets)
{
    uint16_t port = dtest::FreePort();  // nothing listens there
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    // Non-blocking mode lets connect return before the refusal is known, leaving it for QMT_Select
    // to find.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(s, (sockaddr*)&to, sizeof(to));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    QMT_FD_SET wr = SetOf({s}), ex = SetOf({s});
    QMT_TIMEVAL t{10, 0};
    EXPECT_EQ(QMT_Select(s + 1, nullptr, &wr, &ex, &t), 2);
    EXPECT_TRUE(QMT_FdIsSet(s, &wr));
    EXPECT_TRUE(QMT_FdIsSet(s, &ex));
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so finding ECONNREFUSED here shows that QMT_Select left the
    // pending error for the caller.
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, ECONNREFUSED);
    close(s);
}

TEST(Select, BadCallsFail)
{
    Pair p;
    QMT_TIMEVAL zero{0, 0};
    EXPECT_EQ(QMT_Select(0, nullptr, nullptr, nullptr, &zero), -1) << "no socket at all";
    QMT_FD_SET empty = SetOf({});
    // With a null timeout and no sockets nothing could ever end the wait, so this has to fail
    // rather than block.
    EXPECT_EQ(QMT_Select(0, &empty, nullptr, nullptr, nullptr), -1);
    QMT_FD_SET invalid = SetOf({QMT_INVALID_SOCKET});
    EXPECT_EQ(QMT_Select(0, &invalid, nullptr, nullptr, &zero), -1);
    // Gives a number that was valid a moment ago. Nothing may open a descriptor before the select,
    // or the number would be in use again.
    int closed = dup(p.a);
    close(closed);
    QMT_FD_SET stale = SetOf({closed});
    EXPECT_EQ(QMT_Select(0, &stale, nullptr, nullptr, &zero), -1);
    QMT_FD_SET rd = SetOf({p.a});
    QMT_TIMEVAL negative{-1, 0};
    EXPECT_EQ(QMT_Select(0, &rd, nullptr, nullptr, &negative), -1);
}

TEST(SelectEx, SpentTimeIsTakenFromEachFieldWithoutBorrow)
{
    Pair p;
    std::thread writer([&] {
        QMT_Sleep(700);
        EXPECT_EQ(write(p.b, "x", 1), 1);
    });
    QMT_FD_SET rd = SetOf({p.a});
    QMT_FD_SET ex = SetOf({p.a});
    // The write comes after about 0.7 s. Zero whole seconds are taken from tv_sec, and 700000 from
    // the 500000 microseconds, which clamps to 0. Ordinary subtraction with a borrow would have
    // left 0 s and 800000 us.
    QMT_TIMEVAL t{1, 500000};
    EXPECT_EQ(QMT_SelectEx(0, &rd, nullptr, &ex, &t), 1);
    writer.join();
    EXPECT_EQ(t.tv_sec, 1) << "700 ms leave the seconds alone";
    EXPECT_EQ(t.tv_usec, 0) << "500000 - 700000 stops at 0";
    EXPECT_EQ(ex.fd_count, 1u) << "the error set is not waited on";

    QMT_TIMEVAL small{0, 40000};
    // The writer's byte is queued at p.a, so p.b stays silent and the 40 ms run out.
    rd = SetOf({p.b});  // nothing to read on this side
    EXPECT_EQ(QMT_SelectEx(0, &rd, nullptr, nullptr, &small), 0);
    EXPECT_EQ(small.tv_sec, 0);
    EXPECT_LT(small.tv_usec, 40000);
}

}  // namespace

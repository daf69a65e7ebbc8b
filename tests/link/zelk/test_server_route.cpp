// Loopback routes with fake owners: datagrams reach the client's route-out socket,
// what is written there comes back with the client's address, and routes close their
// sockets when they go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "dered_test_support.h"
#include "link/zelk/ServerRoute.h"

using Kavrin::CServerRoute;

namespace {

// Uses EXPECT rather than ASSERT because ASSERT leaves a function with a plain return, and this
// helper must return an address.
QMT_ADDR_T Client(uint16_t wPort, const char* pIP = "127.0.0.1")
{
    QMT_ADDR_T a;
    EXPECT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET, pIP, wPort, &a));
    return a;
}

std::string Key(const QMT_ADDR_T& a)
{
    char sz[SERVER_ROUTE_KEY_LEN];
    CServerRoute::MakeKey(&a, sz, sizeof(sz));
    return sz;
}

// The fake owner: keeps every route-out socket it is given.
struct Owner {
    // Guards routes and sent. The two counters are atomic and are read without it.
    std::mutex mu;
    std::vector<std::pair<std::string, QMT_SOCKET>> routes;
    std::vector<std::pair<std::string, std::string>> sent;  // (client, data)
    std::atomic<int> posts{0};
    std::atomic<int> creates{0};
    // Read inside the Feed call that makes a route, so a test changes it between two feeds.
    BOOL bCreateResult = TRUE;

    // Counts the call before it can refuse, so creates includes refused attempts. The socket
    // number is only noted down here, and the fake owner does not close it.
    static BOOL Create(void* u, QMT_SOCKET sockOut, const QMT_ADDR_T* c)
    {
        Owner* o = static_cast<Owner*>(u);
        o->creates++;
        if (!o->bCreateResult) return FALSE;
        std::lock_guard<std::mutex> g(o->mu);
        o->routes.emplace_back(Key(*c), sockOut);
        return TRUE;
    }
    // Copies exactly n bytes, so the data may hold zeros, and keeps nothing of the pointer p. The
    // lock is needed because a test thread polls SentCount while replies come in.
    static BOOL Send(void* u, const BYTE* p, DWORD n, const QMT_ADDR_T* c)
    {
        Owner* o = static_cast<Owner*>(u);
        std::lock_guard<std::mutex> g(o->mu);
        o->sent.emplace_back(Key(*c), std::string((const char*)p, n));
        return TRUE;
    }
    static BOOL Post(void* u, const QMT_ADDR_T*)
    {
        static_cast<Owner*>(u)->posts++;
        return TRUE;
    }
    // Returns the first match, and entries are not removed when a route goes. Ask only for a
    // client whose route has been made once, or the answer is the earlier socket.
    QMT_SOCKET RouteOut(const std::string& key)
    {
        std::lock_guard<std::mutex> g(mu);
        for (auto& r : routes)
            if (r.first == key) return r.second;
        return QMT_INVALID_SOCKET;
    }
    size_t SentCount()
    {
        std::lock_guard<std::mutex> g(mu);
        return sent.size();
    }
};

// One datagram from a route-out socket, "" after 2 s.
std::string ReadOut(QMT_SOCKET s)
{
    // The 2000 ms limit keeps a lost datagram from blocking the test. A timeout, a receive error
    // and an empty datagram all come back as the same empty string, so the tests send text that is
    // not empty.
    pollfd p{(int)s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return "";
    char buf[2048];
    const ssize_t n = recv((int)s, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, (size_t)n) : "";
}

// Polls f about every 2 ms on the steady clock, which changes of the system time do not move. The
// last call after the deadline counts a condition that came true during the final sleep.
template <typename F>
bool WaitUntil(F f, int ms = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

class ServerRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        // Taken after initialisation, so descriptors the core opened are part of the baseline and
        // what is left over afterwards belongs to the table.
        iFdsBefore = dtest::OpenDescriptors();
    }
    void TearDown() override { CoreBase_Fini(); }
    // The callbacks get the address of the fixture's owner, which outlives a table declared in a
    // test body, even when an ASSERT ends the test early.
    void StartTable(CServerRoute& t)
    {
        Kavrin::SERVER_ROUTE_CALLBACKS cb{&Owner::Create, &Owner::Send, &Owner::Post, &owner};
        ASSERT_TRUE(t.Start(&cb));
    }
    bool Feed(CServerRoute& t, const QMT_ADDR_T& c, const std::string& data)
    {
        return t.ProcessRecvedClientData((const BYTE*)data.data(), (DWORD)data.size(), &c) != FALSE;
    }
    Owner owner;
    int iFdsBefore = 0;
};

TEST_F(ServerRoute, TwoDatagramsOfOneClientMakeOneRouteAndOnePost)
{
    CServerRoute t;
    StartTable(t);
    const QMT_ADDR_T c = Client(40001);
    ASSERT_TRUE(Feed(t, c, "first"));
    ASSERT_TRUE(Feed(t, c, "second"));
    // The first datagram makes the route (creates 1, posts 0) and the second finds it (creates 1,
    // posts 1).
    EXPECT_EQ(1, owner.creates.load());
    EXPECT_EQ(1, owner.posts.load());  // not for the first datagram
    EXPECT_EQ(1u, t.GetRouteCount());
    const QMT_SOCKET out = owner.RouteOut("127.0.0.1:40001");
    ASSERT_NE(QMT_INVALID_SOCKET, out);
    // The datagram that caused the route is delivered too, and the two reads show that order and
    // datagram borders are kept.
    EXPECT_EQ("first", ReadOut(out));
    EXPECT_EQ("second", ReadOut(out));

    // The route-out socket sits on loopback and answers only its route-in.
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, getsockname((int)out, (sockaddr*)&sin, &len));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sin.sin_addr.s_addr);
    sockaddr_in peer{};
    // The length is both input and output and the call above wrote to it, so it is set again.
    len = sizeof(peer);
    // Succeeds only on a connected socket, which is what makes route-out take datagrams from its
    // peer alone.
    ASSERT_EQ(0, getpeername((int)out, (sockaddr*)&peer, &len));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);

    // What the connection writes goes to the client's address.
    ASSERT_EQ(5, send((int)out, "reply", 5, 0));
    // The reply passes through the table before Send runs, so the test must wait for it. Once the
    // count is 1 nothing more is due, and sent can be read without the lock.
    ASSERT_TRUE(WaitUntil([&] { return owner.SentCount() == 1; }));
    EXPECT_EQ("127.0.0.1:40001", owner.sent[0].first);
    EXPECT_EQ("reply", owner.sent[0].second);
    EXPECT_TRUE(t.Stop());
}

TEST_F(ServerRoute, RouteInTakesNothingFromOtherSenders)
{
    CServerRoute t;
    StartTable(t);
    const QMT_ADDR_T c = Client(40002);
    ASSERT_TRUE(Feed(t, c, "hello"));
    const QMT_SOCKET out = owner.RouteOut("127.0.0.1:40002");
    ASSERT_NE(QMT_INVALID_SOCKET, out);
    // route-in's address is route-out's peer; a stranger's datagram there is dropped.
    sockaddr_in in{};
    socklen_t len = sizeof(in);
    ASSERT_EQ(0, getpeername((int)out, (sockaddr*)&in, &len));
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    // It leaves from loopback like route-out does, so only the source port tells the two apart.
    ASSERT_EQ(8, sendto(stranger, "injected", 8, 0, (sockaddr*)&in, sizeof(in)));
    close(stranger);
    // Sent after the stranger's datagram, so by the time this one reaches Send the earlier one has
    // had its chance.
    ASSERT_EQ(2, send((int)out, "ok", 2, 0));
    // Accepts more than one, so a datagram let through by mistake fails the exact count below
    // instead of timing out here.
    ASSERT_TRUE(WaitUntil([&] { return owner.SentCount() >= 1; }));
    // Gives a second datagram time to show up, since the count must stay at one and not merely
    // pass through it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(1u, owner.SentCount());
    EXPECT_EQ("ok", owner.sent[0].second);
    EXPECT_TRUE(t.Stop());
}

TEST_F(ServerRoute, SeventyRoutesAllDeliver)
{
    CServerRoute t;
    StartTable(t);
    const int kRoutes = 70;
    // Ports 41000 to 41069 stand for seventy different clients, each of which needs a route of its
    // own.
    for (int i = 0; i < kRoutes; i++) ASSERT_TRUE(Feed(t, Client((uint16_t)(41000 + i)), "x"));
    ASSERT_EQ((DWORD)kRoutes, t.GetRouteCount());
    for (int i = 0; i < kRoutes; i++) {
        const QMT_SOCKET out = owner.RouteOut("127.0.0.1:" + std::to_string(41000 + i));
        ASSERT_NE(QMT_INVALID_SOCKET, out);
        const std::string msg = "from-" + std::to_string(i);
        ASSERT_EQ((ssize_t)msg.size(), send((int)out, msg.data(), msg.size(), 0));
    }
    ASSERT_TRUE(WaitUntil([&] { return owner.SentCount() == (size_t)kRoutes; }));
    std::set<std::string> seen;
    for (auto& s : owner.sent) {
        EXPECT_EQ("from-" + std::to_string(std::stoi(s.first.substr(s.first.find(':') + 1)) - 41000), s.second);
        seen.insert(s.first);
    }
    // Catches a reply delivered twice in place of another one: every pair would still match above,
    // but the set would hold 69 clients.
    EXPECT_EQ((size_t)kRoutes, seen.size());
    EXPECT_TRUE(t.Stop());
}

TEST_F(ServerRoute, StopClosesTwoDescriptorsPerRoute)
{
    {
        CServerRoute t;
        StartTable(t);
        // Counted after Start, so descriptors the table opens for itself do not disturb the count
        // per route.
        const int iStarted = dtest::OpenDescriptors();
        for (int i = 0; i < 5; i++) ASSERT_TRUE(Feed(t, Client((uint16_t)(42000 + i)), "x"));
        // Five routes with a route-in and a route-out socket each make ten.
        EXPECT_TRUE(dtest::OpenDescriptorsBecome(iStarted + 10));
        EXPECT_TRUE(t.Stop());
        EXPECT_EQ(0u, t.GetRouteCount());
    }
    // Checked after the table's scope has ended, against the count from before Start, so it also
    // covers what the table itself had open.
    EXPECT_TRUE(dtest::OpenDescriptorsBecome(iFdsBefore));
}

TEST_F(ServerRoute, CreateCallbackRefusingLeavesNothing)
{
    CServerRoute t;
    StartTable(t);
    const int iStarted = dtest::OpenDescriptors();
    owner.bCreateResult = FALSE;
    EXPECT_FALSE(Feed(t, Client(40003), "x"));
    EXPECT_EQ(0u, t.GetRouteCount());
    EXPECT_TRUE(dtest::OpenDescriptorsBecome(iStarted));
    // The next datagram tries again.
    owner.bCreateResult = TRUE;
    EXPECT_TRUE(Feed(t, Client(40003), "x"));
    // One refused and one accepted attempt, which shows that a refusal is not remembered for the
    // client.
    EXPECT_EQ(2, owner.creates.load());
    EXPECT_EQ(1u, t.GetRouteCount());
    EXPECT_TRUE(t.Stop());
}

TEST_F(ServerRoute, RemovedRouteIsMadeAgainAndGivenUpRouteLastsItsDelay)
{
    CServerRoute t;
    StartTable(t);
    const QMT_ADDR_T c = Client(40004);
    ASSERT_TRUE(Feed(t, c, "a"));
    EXPECT_TRUE(t.RemoveRoute(&c));
    EXPECT_FALSE(t.HasRoute(&c));
    ASSERT_TRUE(Feed(t, c, "b"));
    // Removal takes effect at once, so "b" finds no route and makes the second one.
    EXPECT_EQ(2, owner.creates.load());

    // Given up: still fed (and posted) until the route thread drops it.
    EXPECT_TRUE(t.DelSingleRoute(&c));
    ASSERT_TRUE(Feed(t, c, "c"));
    EXPECT_EQ(2, owner.creates.load());
    // "a" and "b" each made a route and were not posted. Only "c" met an existing one.
    EXPECT_EQ(1, owner.posts.load());
    // A given-up route stays for a delay, hence a limit longer than the default 3 seconds.
    EXPECT_TRUE(WaitUntil([&] { return !t.HasRoute(&c); }, 8000));
    ASSERT_TRUE(Feed(t, c, "d"));
    EXPECT_EQ(3, owner.creates.load());
    const QMT_ADDR_T other = Client(40005);
    EXPECT_FALSE(t.DelSingleRoute(&other));
    // Only a given-up route is dropped early.
    EXPECT_FALSE(t.DropGivenUpRoute(&c));
    EXPECT_TRUE(t.DelSingleRoute(&c));
    EXPECT_TRUE(t.DropGivenUpRoute(&c));
    EXPECT_FALSE(t.HasRoute(&c));
    EXPECT_TRUE(t.Stop());
}

TEST_F(ServerRoute, ForwardsRaceRemovalsWithoutTouchingClosedSockets)
{
    {
        CServerRoute t;
        StartTable(t);
        const QMT_ADDR_T c = Client(40006);
        std::atomic<bool> stop{false};
        // Removes the route as fast as it can while the main thread feeds the same client, so
        // removals fall at every stage of a forward.
        std::thread remover([&] {
            while (!stop.load()) t.RemoveRoute(&c);
        });
        int ok = 0;
        // Adds up results instead of using ASSERT, because leaving the test with the thread still
        // joinable would end the process. A feed that finds its route gone makes a new one, so all
        // 3000 must succeed.
        for (int i = 0; i < 3000; i++) ok += Feed(t, c, "payload") ? 1 : 0;
        stop = true;
        // The thread uses t and c by reference, so it has to end before they go out of scope. The
        // flag must be set first, or the join would wait forever.
        remover.join();
        EXPECT_EQ(3000, ok);
        EXPECT_TRUE(t.Stop());
    }
    // Routes were made and removed many times over, so even a rare missed close would leave the
    // count above the baseline.
    EXPECT_TRUE(dtest::OpenDescriptorsBecome(iFdsBefore));
}

TEST(ServerRouteKey, AddressTextAndPort)
{
    EXPECT_EQ("127.0.0.1:5000", Key(Client(5000)));
    QMT_ADDR_T a6;
    ASSERT_EQ(0, QMT_MakeAddrByString(QMT_AF_INET6, "::1", 7, &a6));
    // An IPv6 address gets no brackets, so the port is what follows the last colon, not the first.
    EXPECT_EQ("::1:7", Key(a6));
}

}  // namespace

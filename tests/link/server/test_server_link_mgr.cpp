// The server-link table and the TCP listener: creation and refusal, the flat
// functions' failures, serving and handing over connections, accept slots, stops.
#include <sys/resource.h>

#include <future>
#include <set>
#include <thread>

#include "link/server/ServerLinkMgr.h"
#include "link/server/ServerLinkTCP.h"
#include "../server_link_test_helpers.h"

using namespace sltest;

namespace {

// A valid condition for a link on the loopback address, with all other fields zero. The tests
// spoil one field of it, so a refusal can be put down to that field. pOwner goes to the callback
// as user data and must outlive the link.
SERVER_LINK_COND TcpCond(uint16_t wPort, Owner* pOwner, BYTE byMode)
{
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = "127.0.0.1";
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_TCP;
    c.byManagerMode = byMode;
    c.fnDataCallBack = &Owner::Cb;
    c.pUserData = pOwner;
    return c;
}

// A TCP link for pOwner on wPort; -1 when refused.
int32_t ListenTcp(uint16_t wPort, Owner* pOwner, BYTE byMode)
{
    // The condition ends with this call while the link runs on, so creation has to take over what
    // it needs from it.
    SERVER_LINK_COND c = TcpCond(wPort, pOwner, byMode);
    return Interim_CreateServerLink(&c);
}

// Captures the type by value, so the returned predicate can be used after this function has ended.
std::function<bool(const Seen&)> IsMsg(DWORD dwMsgType)
{
    return [dwMsgType](const Seen& s) { return s.dwMsgType == dwMsgType; };
}

// A send of dwLen bytes to an accepted socket.
SERVER_LINK_SEND_PARAM SendParam(BYTE* pData, DWORD dwLen, QMT_SOCKET sock)
{
    // Only the pointer is stored. The caller's bytes must stay in place until the send has
    // returned.
    SERVER_LINK_SEND_PARAM sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.pData = pData;
    sp.dwDataLen = dwLen;
    sp.sock = sock;
    return sp;
}

// No manager counts as no links, so this can be asked in any state of the core.
DWORD LinkCount()
{
    Kavrin::CServerLinkMgr* pMgr = Kavrin::GetServerLinkMgr();
    return pMgr != nullptr ? pMgr->GetMemberNum() : 0;
}

// Success is a real connection, and the owner may be told of it. Tests that count messages
// therefore call this only once listening has ended.
bool CanConnect(uint16_t wPort)
{
    Device d;
    return d.Connect(wPort);
}

class ServerLinkTest : public CoreFixture {
protected:
    void SetUp() override { StartCore(false); }
};

}  // namespace

// A plain TEST without the fixture, so nothing starts the core. The condition itself is valid,
// which leaves the missing core as the reason for the refusal. The link call reports 41 and the
// MQTT call 3.
TEST(ServerLinkNoCore, CreationFailsWithoutTheCore)
{
    Owner owner;
    SERVER_LINK_COND c = TcpCond(dtest::FreePort(), &owner, SERVER_LINK_MODE_SERVE);
    EXPECT_EQ(-1, Interim_CreateServerLink(&c));
    EXPECT_EQ(41u, CoreBase_GetLastError());
    EXPECT_EQ(-1, CoreBase_ServerLinkSendData(0, nullptr));
    MQTT_LISTEN_PARAM p;
    std::memset(&p, 0, sizeof(p));
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(&p));
    EXPECT_EQ(3u, CoreBase_GetLastError());
}

TEST_F(ServerLinkTest, CreateListenDestroyFreesThePort)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    SERVER_LINK_COND c = TcpCond(wPort, &owner, SERVER_LINK_MODE_SERVE);
    const int32_t h = CoreBase_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    EXPECT_EQ(1u, LinkCount());
    EXPECT_TRUE(CanConnect(wPort));

    // The port is taken while the link lives.
    EXPECT_EQ(-1, CoreBase_CreateServerLink(&c));
    EXPECT_EQ(72u, CoreBase_GetLastError());
    EXPECT_EQ(1u, LinkCount());

    CoreBase_DestroyServerLink((DWORD)h);
    EXPECT_EQ(0u, LinkCount());
    EXPECT_FALSE(CanConnect(wPort));
    // Listening on the same port again shows that the destroy really closed the listener, and did
    // not merely remove the table entry.
    const int32_t h2 = CoreBase_CreateServerLink(&c);
    EXPECT_GE(h2, 0);
    CoreBase_DestroyServerLink((DWORD)h2);
}

TEST_F(ServerLinkTest, KindsOutsideThisBuildAreRefused)
{
    Owner owner;
    for (BYTE byKind : {2, 23, 255}) {
        // The cast makes the trace print a number; a BYTE would be printed as a character.
        SCOPED_TRACE(testing::Message() << "byProType " << (int)byKind);
        SERVER_LINK_COND c = TcpCond(dtest::FreePort(), &owner, SERVER_LINK_MODE_SERVE);
        c.byProType = byKind;
        EXPECT_EQ(-1, Interim_CreateServerLink(&c));
        EXPECT_EQ(41u, CoreBase_GetLastError());
        // The refusal also has to be logged with the kind's number. The line is waited for rather
        // than expected at once.
        EXPECT_TRUE(m_sink.WaitCount(
            "CServerLinkMgr::NewMemoryObject, Invalid byProType[" + std::to_string(byKind) + "]", 1, 5000));
        EXPECT_EQ(0u, LinkCount());
    }
    // A null condition is refused without touching the table.
    EXPECT_EQ(-1, Interim_CreateServerLink(nullptr));
    EXPECT_EQ(0u, LinkCount());
}

TEST_F(ServerLinkTest, CommandHeadCheckIsAccepted)
{
    Owner owner;
    SERVER_LINK_COND c = TcpCond(dtest::FreePort(), &owner, SERVER_LINK_MODE_SERVE);
    c.bCheckHead = 1;
    const int32_t h = Interim_CreateServerLink(&c);
    EXPECT_GE(h, 0);
    EXPECT_EQ(1u, LinkCount());
    Interim_DestroyServerLink(h);
    EXPECT_EQ(0u, LinkCount());
}

// Builds a manager directly instead of taking the core's own, since the fixture's manager would
// have a working pool.
TEST(ServerLinkMgrAlone, WithoutItsPoolEveryKindIsRefused)
{
    Ctrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    {
        // The inner block destroys this manager before CoreBase_Fini takes the core down.
        Kavrin::CServerLinkMgr mgr(0, 0, nullptr, 0);  // a pool of no thread cannot be made
        EXPECT_FALSE(mgr.CheckResource());
        Owner owner;
        for (BYTE byKind : {SERVER_LINK_PRO_TCP, SERVER_LINK_PRO_MQTT}) {
            SERVER_LINK_COND c = TcpCond(dtest::FreePort(), &owner, SERVER_LINK_MODE_SERVE);
            c.byProType = byKind;
            // Both kinds are valid ones, yet they fail with 41, the code an unknown kind gets too.
            EXPECT_EQ(-1, mgr.Create(&c));
            EXPECT_EQ(41u, CoreBase_GetLastError());
        }
        EXPECT_EQ(0u, mgr.GetMemberNum());
    }
    CoreBase_Fini();
}

TEST_F(ServerLinkTest, FlatFunctionsRefuseBadHandles)
{
    Owner owner;
    // One live link stays in the table throughout, so the calls are refused for their handles and
    // not because the table is empty. The count at the end shows that none of them hit it.
    const int32_t h = ListenTcp(dtest::FreePort(), &owner, SERVER_LINK_MODE_SERVE);
    ASSERT_GE(h, 0);
    SERVER_LINK_SEND_PARAM sp;
    std::memset(&sp, 0, sizeof(sp));
    struct Case {
        int32_t iHandle;
        DWORD dwError;  // 0: not looked at (the table's own code for "past the end")
    };
    // -1 lies before the table, 20480 is the first index past its end, and 20479 is a valid index
    // that holds no link. The last gives 12, so an empty place can be told from a bad number.
    for (const Case& k : {Case{-1, 17u}, Case{20480, 0u}, Case{20479, 12u}}) {
        SCOPED_TRACE(k.iHandle);
        EXPECT_EQ(-1, Interim_ServerLinkSendData(k.iHandle, &sp));
        if (k.dwError != 0) {
            EXPECT_EQ(k.dwError, CoreBase_GetLastError());
        }
        EXPECT_EQ(-1, Interim_CloseAcceptHandle(k.iHandle, 0));
        EXPECT_EQ(-1, Interim_SetInfo(k.iHandle, 0, 9, nullptr, 0));
        EXPECT_FALSE(Interim_CloseServerLink(k.iHandle));
        // Returns nothing to check; the point is that a bad handle does not leave the caller
        // waiting.
        Interim_WaitRecvThread(k.iHandle, 0);
        Interim_DestroyServerLink(k.iHandle);
        // Destroy gives 17 for both numbers outside the table and 12 for the empty place.
        EXPECT_EQ(k.iHandle == 20479 ? 12u : 17u, CoreBase_GetLastError());
    }
    EXPECT_EQ(1u, LinkCount());
    Interim_DestroyServerLink(h);
    // Destroying what is gone changes nothing.
    Interim_DestroyServerLink(h);
    EXPECT_EQ(0u, LinkCount());
}

TEST_F(ServerLinkTest, ServingModeReportsDataAndCloseWithTheOwnersHandle)
{
    Owner owner;
    // The owner puts its own handle into the NEW message. The link must remember it and repeat it
    // in every later message of this connection. Returning 1 accepts the connection.
    owner.m_fnHook = [](SERVER_LINK_MSG* m) {
        if (m->dwMsgType == SERVER_LINK_MSG_NEW) m->iPreviewHandle = 77;
        return 1;
    };
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_SERVE);
    ASSERT_GE(h, 0);

    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    auto news = owner.WaitFor(IsMsg(SERVER_LINK_MSG_NEW));
    ASSERT_EQ(1u, news.size());
    const Seen n = news[0];
    EXPECT_EQ(SERVER_LINK_KIND_TCP, n.dwLinkType);
    EXPECT_EQ(h, n.iListenHandle);
    // The message arrives with -1, meaning no owner's handle yet; the 77 appears from the first
    // DATA message on.
    EXPECT_EQ(-1, n.iPreviewHandle);
    EXPECT_GE(n.iAcceptHandle, 0);
    EXPECT_NE(QMT_INVALID_SOCKET, n.sock);

    ASSERT_TRUE(dev.Send(Bytes{'h', 'e', 'l', 'l', 'o'}));
    // Empty DATA messages are left out, because silence on the connection is reported as DATA
    // without bytes.
    auto data = owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_DATA && !s.data.empty(); });
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o'}), data[0].data);
    EXPECT_EQ(0u, data[0].dwStatus);
    EXPECT_EQ(77, data[0].iPreviewHandle);
    EXPECT_EQ(n.iAcceptHandle, data[0].iAcceptHandle);

    // The owner writes to the accepted socket through the link.
    BYTE byAnswer[] = {'w', 'o', 'r', 'l', 'd'};
    // A link serves many connections, so a send names the link by its handle and the connection by
    // the accepted socket.
    SERVER_LINK_SEND_PARAM sp = SendParam(byAnswer, sizeof(byAnswer), n.sock);
    EXPECT_EQ(5, CoreBase_ServerLinkSendData((DWORD)h, &sp));
    uint8_t got[5];
    ASSERT_TRUE(dev.ReadN(got, 5, 5000));
    EXPECT_EQ(0, std::memcmp(got, byAnswer, 5));

    dev.Close();
    auto closed = owner.WaitFor(IsMsg(SERVER_LINK_MSG_CLOSED));
    ASSERT_EQ(1u, closed.size());
    // 73 stands for a close by the device. When the owner ends the connection the status is 0, as
    // the time-out test shows.
    EXPECT_EQ(73u, closed[0].dwStatus);
    EXPECT_EQ(77, closed[0].iPreviewHandle);
    EXPECT_EQ(n.iAcceptHandle, closed[0].iAcceptHandle);

    // The owner releases the slot; waiting for it returns at once.
    Interim_ExitRecvThread(h, n.iAcceptHandle);
    Interim_WaitRecvThread(h, n.iAcceptHandle);
    Interim_DestroyServerLink(h);
}

TEST_F(ServerLinkTest, RefusedConnectionIsClosed)
{
    Owner owner;
    // The owner answers 0, which refuses the connection: the listener closes the socket and the
    // device sees the end.
    owner.m_iResult = 0;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_SERVE);
    ASSERT_GE(h, 0);
    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    EXPECT_TRUE(dev.WaitClosed(10000));
    auto news = owner.WaitFor(IsMsg(SERVER_LINK_MSG_NEW));
    ASSERT_EQ(1u, news.size());
    // The refused connection still had an accept handle in its NEW message, and the owner gives it
    // back in the same way as for a served one.
    Interim_ExitRecvThread(h, news[0].iAcceptHandle);
    Interim_DestroyServerLink(h);
}

TEST_F(ServerLinkTest, SilenceIsReportedAsTimeOutAndReleaseEndsTheLoop)
{
    // Set before the link is created, so that the receive loop reports silence soon.
    ASSERT_TRUE(CoreBase_SetRecvTimeOut(1000));
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_SERVE);
    ASSERT_GE(h, 0);
    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    // A time-out is a DATA message with status 10 and no bytes. It does not end the connection;
    // that takes the release below.
    auto timeouts =
        owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_DATA && s.dwStatus == 10; });
    ASSERT_EQ(1u, timeouts.size());
    EXPECT_TRUE(timeouts[0].data.empty());

    // The release tells the receive loop to end and the wait returns once it has. Only then is
    // CLOSED looked for, so the message must have come from that loop.
    Interim_ExitRecvThread(h, timeouts[0].iAcceptHandle);
    Interim_WaitRecvThread(h, timeouts[0].iAcceptHandle);
    auto closed = owner.WaitFor(IsMsg(SERVER_LINK_MSG_CLOSED), 1, 1);
    ASSERT_EQ(1u, closed.size());
    EXPECT_EQ(0u, closed[0].dwStatus);  // ended by the owner, not by the device
    EXPECT_TRUE(dev.WaitClosed(5000));
    Interim_DestroyServerLink(h);
}

// CoreBase_CloseServerLink is only half a stop: the port is closed and sends are refused, but
// accepted connections are still read and reported. Interim_DestroyServerLink ends those as well.
TEST_F(ServerLinkTest, StopListenKeepsConnectionsButRefusesSends)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_SERVE);
    ASSERT_GE(h, 0);
    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    auto news = owner.WaitFor(IsMsg(SERVER_LINK_MSG_NEW));
    ASSERT_EQ(1u, news.size());

    EXPECT_TRUE(CoreBase_CloseServerLink((DWORD)h));
    EXPECT_FALSE(CanConnect(wPort));

    ASSERT_TRUE(dev.Send(Bytes{'x'}));
    EXPECT_EQ(
        1u, owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_DATA && !s.data.empty(); }).size());

    BYTE b = 'y';
    // The socket is the one still being read, so the refusal comes from the link's state. Its code
    // 17 is also the one for a handle outside the table.
    SERVER_LINK_SEND_PARAM sp = SendParam(&b, 1, news[0].sock);
    EXPECT_EQ(-1, Interim_ServerLinkSendData(h, &sp));
    EXPECT_EQ(17u, CoreBase_GetLastError());

    // The full stop ends the connection that is still served.
    Interim_DestroyServerLink(h);
    EXPECT_TRUE(dev.WaitClosed(10000));
    EXPECT_EQ(1u, owner.WaitFor(IsMsg(SERVER_LINK_MSG_CLOSED)).size());
}

TEST_F(ServerLinkTest, HandOverModeGivesTheSocketToTheOwner)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_HANDOVER);
    ASSERT_GE(h, 0);
    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    auto news = owner.WaitFor(IsMsg(SERVER_LINK_MSG_NEW));
    ASSERT_EQ(1u, news.size());
    // A handed-over connection gets no slot of its own; the number is 0 for each of them.
    EXPECT_EQ(0, news[0].iAcceptHandle);
    ASSERT_NE(QMT_INVALID_SOCKET, news[0].sock);

    // Nothing more is reported; the socket is the owner's to use and close.
    ASSERT_TRUE(dev.Send(Bytes{'a'}));
    uint8_t byIn = 0;
    // Read straight from the socket, past the link. If the link still had a receive loop on it,
    // that loop could take the byte first.
    ASSERT_EQ(1, QMT_RecvWithTimeOut(news[0].sock, &byIn, 1, 5000));
    EXPECT_EQ('a', byIn);
    ASSERT_EQ(1, QMT_Send(news[0].sock, "b", 1));
    ASSERT_TRUE(dev.ReadN(&byIn, 1, 5000));
    EXPECT_EQ('b', byIn);
    Interim_DestroyServerLink(h);
    // Only the NEW message was ever reported: neither the byte that came in nor the destroy of the
    // link produced another.
    EXPECT_EQ(1u, owner.Count());
    // The destroy left this socket open, so closing it falls to the owner. The device sees the end
    // only after this.
    QMT_CloseSocket(news[0].sock, 0);
    EXPECT_TRUE(dev.WaitClosed(5000));
}

// A stop waits for every hand-over still in the owner's hands (they all share slot 0,
// so one that ended must not hide another still running), and nothing the listener
// accepted reaches the owner once the stop has returned.
TEST_F(ServerLinkTest, StopWaitsForHandOversInFlight)
{
    Owner owner;
    // One pair for each connection: entered tells the test that the owner's callback is running,
    // and release lets it return.
    std::promise<void> entered[2], release[2];
    std::shared_future<void> released[2] = {release[0].get_future().share(), release[1].get_future().share()};
    std::atomic<int> iCalls{0}, iInCallback{0};
    owner.m_fnHook = [&](SERVER_LINK_MSG*) {
        // Each call takes its own number, so it finds its own pair. Calls after the second touch
        // neither array and return at once.
        const int i = iCalls++;
        iInCallback++;
        if (i < 2) {
            entered[i].set_value();
            released[i].wait();
        }
        iInCallback--;
        return 0;  // refused: the listener closes the socket
    };
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = ListenTcp(wPort, &owner, SERVER_LINK_MODE_HANDOVER);
    ASSERT_GE(h, 0);
    Device dev[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(dev[i].Connect(wPort));
        // Waiting here before the next connect ties device i to call i. With both connected at
        // once, either could take number 0.
        ASSERT_EQ(std::future_status::ready, entered[i].get_future().wait_for(std::chrono::seconds(30)));
    }
    // The first hand-over ends; the second is still with the owner.
    release[0].set_value();
    ASSERT_TRUE(dev[0].WaitClosed(10000));
    // One callback has left and one is still inside, which is the state the stop has to cope with.
    ASSERT_TRUE(dtest::WaitFor([&] { return iInCallback.load() == 1; }, 30000));

    // Run on another thread, because the call is expected to block for as long as the owner holds
    // the second connection.
    auto destroyed = std::async(std::launch::async, [h] { Interim_DestroyServerLink(h); });
    // Not returning within 300 milliseconds is the wanted result. A stop that looked only at the
    // shared slot 0 could take the first hand-over's end for the end of both.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(1, iInCallback.load());
    release[1].set_value();
    ASSERT_EQ(std::future_status::ready, destroyed.wait_for(std::chrono::seconds(30)));
    // Read after the stop has returned, so no callback may be running any more.
    EXPECT_EQ(0, iInCallback.load());
    EXPECT_TRUE(dev[1].WaitClosed(5000));
    EXPECT_FALSE(CanConnect(wPort));
}

// With every pool thread held by the owner, the listener accepts until one item more
// than the pool's threads waits for a thread, and then no further connection; it
// goes on as soon as the owner lets the threads go, and every device is served.
TEST_F(ServerLinkTest, AcceptingWaitsWhileMoreItemsQueueThanThePoolHasThreads)
{
    Kavrin::CServerLinkMgr* pMgr = Kavrin::GetServerLinkMgr();
    ASSERT_NE(nullptr, pMgr);
    // Taken from the manager, so the numbers below follow the pool's size. With 4 threads, 5 items
    // may queue and 3 connections stay in the backlog: 12 devices in all, 9 of them accepted.
    const int32_t iThreads = (int32_t)pMgr->GetPoolThreadNum();
    ASSERT_GT(iThreads, 0);

    Owner owner;
    std::promise<void> release;
    // Shared, because every pool thread waits on it at the same time. Once it is set, later
    // callbacks pass straight through.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int32_t> iEntered{0};
    owner.m_fnHook = [&](SERVER_LINK_MSG*) {
        iEntered++;
        released.wait();
        return 0;  // refused: the listener closes the socket
    };
    const uint16_t wPort = dtest::FreePort();
    SERVER_LINK_COND c = TcpCond(wPort, &owner, SERVER_LINK_MODE_HANDOVER);
    // Made directly and not through the manager's table, because the test reads the link's own
    // counters. It therefore has to stop and delete the link itself.
    Kavrin::CServerLinkTCP* pLink = new (-1) Kavrin::CServerLinkTCP();
    ASSERT_NE(nullptr, pLink);
    ASSERT_TRUE(pLink->Start((uint64_t)(uintptr_t)&c));

    const int32_t iQueued = iThreads + 1;  // the most that may wait
    const int32_t iBacklog = 3;            // left to the listen backlog
    std::vector<Device> devs((size_t)(iThreads + iQueued + iBacklog));
    // The system completes a connection as soon as it is in the listen backlog, so all of these
    // succeed although the last three are not accepted yet.
    for (Device& d : devs) ASSERT_TRUE(d.Connect(wPort));
    // The result is not checked here: the two asserts below fail with the actual numbers, which
    // say more than a plain time-out.
    dtest::WaitFor([&] { return iEntered.load() >= iThreads && pLink->GetTaskWait() >= iQueued; }, 30000);
    ASSERT_EQ(iThreads, iEntered.load());
    ASSERT_EQ(iQueued, pLink->GetTaskWait());
    // Held there: the connections past the limit stay unaccepted.
    QMT_Sleep(200);
    EXPECT_EQ(iQueued, pLink->GetTaskWait());
    // In flight counts the items in the owner's callbacks and the waiting ones together: 4 + 5 = 9
    // for a pool of 4.
    EXPECT_EQ(iThreads + iQueued, pLink->GetTaskInFlight());

    release.set_value();
    // The listener closes a socket only after the owner has refused it, so every device being
    // closed means that every connection got its turn.
    for (Device& d : devs) EXPECT_TRUE(d.WaitClosed(30000));
    EXPECT_EQ((int32_t)devs.size(), iEntered.load());
    EXPECT_EQ(0, pLink->GetTaskWait());
    pLink->Stop();
    EXPECT_EQ(0, pLink->GetTaskInFlight());
    delete pLink;
}

TEST_F(ServerLinkTest, AllAcceptSlotsAreAddressable)
{
    Kavrin::CServerLinkTCP* pLink = new (-1) Kavrin::CServerLinkTCP();
    ASSERT_NE(nullptr, pLink);
    // Only the slots are set up. The link never listens, so no connection takes a slot while the
    // test counts them.
    ASSERT_TRUE(pLink->InitAcceptSlots());
    // A set drops duplicates, so reaching the full size proves that no slot was given out twice.
    // Its first and last members then show that the range is exactly 0 to the maximum minus one.
    std::set<int32_t> slots;
    for (int i = 0; i < SERVER_LINK_MAX_ACCEPT; i++) slots.insert(pLink->AllocAcceptIndex());
    EXPECT_EQ((size_t)SERVER_LINK_MAX_ACCEPT, slots.size());
    EXPECT_EQ(0, *slots.begin());
    EXPECT_EQ(SERVER_LINK_MAX_ACCEPT - 1, *slots.rbegin());
    // With all slots taken the answer is -1 instead of a slot in use.
    EXPECT_EQ(-1, pLink->AllocAcceptIndex());

    // The cursor stands past the start: a slot freed behind it is found by going round.
    EXPECT_TRUE(pLink->DelAcceptIndex(0));
    EXPECT_EQ(0, pLink->AllocAcceptIndex());
    // The same at the other end: the last slot must be found as well, not stepped over when the
    // search goes round.
    EXPECT_TRUE(pLink->DelAcceptIndex(SERVER_LINK_MAX_ACCEPT - 1));
    EXPECT_EQ(SERVER_LINK_MAX_ACCEPT - 1, pLink->AllocAcceptIndex());

    // The two numbers next to the valid range. Freeing reports 17, and the two calls without a
    // result must leave the slots alone and return.
    for (int32_t iBad : {-1, SERVER_LINK_MAX_ACCEPT}) {
        EXPECT_FALSE(pLink->DelAcceptIndex(iBad));
        EXPECT_EQ(17u, CoreBase_GetLastError());
        pLink->SetPreviewHandle(iBad, 5);
        pLink->WaitRecvThread(iBad);  // returns at once
    }
    delete pLink;
}

TEST(ServerLinkLimits, DescriptorLimitIsRaisedForTheTable)
{
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // The test lowers the soft limit to 1024 and expects it to be raised, which needs a hard limit
    // above that.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 1024) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit low = saved;
    // Only the soft limit is changed. A process without privileges could not raise a lowered hard
    // limit again, and the restore at the end would fail.
    low.rlim_cur = 1024;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));

    Ctrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    ASSERT_NE(nullptr, Kavrin::GetServerLinkMgr());
    rlimit now{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
    // The wanted number, or the hard limit where that is smaller, since the soft limit cannot go
    // beyond it.
    const rlim_t want = saved.rlim_max == RLIM_INFINITY || saved.rlim_max > SERVER_LINK_WANT_DESCRIPTORS
                            ? (rlim_t)SERVER_LINK_WANT_DESCRIPTORS
                            : saved.rlim_max;
    EXPECT_EQ(want, now.rlim_cur);
    CoreBase_Fini();
    // The limit belongs to the whole process, so tests that run later in it would inherit the
    // changed one.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The MQTT server link, the session table and the listen sessions: accept
// throttling, address checks, closing by handle, by listener and all at once,
// listen sessions, and stopping a link with many connected devices.
#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "link/mqtt/MqttListenSession.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/mqtt/ServerLinkMQTT.h"
#include "link/server/ServerLinkMgr.h"
#include "../server_link_test_helpers.h"

using namespace sltest;
using Kavrin::CServerLinkMQTT;

namespace {

// With no session manager the count is 0, so a check for zero cannot tell an empty table from a
// missing one.
DWORD SessionCount()
{
    Kavrin::CMqttServerMgr* pMgr = Ctrl()->GetMqttServerMgr();
    return pMgr != nullptr ? pMgr->GetMemberNum() : 0;
}

DWORD LinkCount()
{
    Kavrin::CServerLinkMgr* pMgr = Kavrin::GetServerLinkMgr();
    return pMgr != nullptr ? pMgr->GetMemberNum() : 0;
}

// Polls for exactly n sessions, not for at least n: a count that passes n between two polls runs
// on to the timeout and gives false.
bool WaitSessions(DWORD n, int timeoutMs = 30000)
{
    return dtest::WaitFor([n] { return SessionCount() == n; }, timeoutMs);
}

// Each TEST_P of this fixture runs twice, since the bool parameter goes to StartCore as the mode:
// false is listed as "Threads" and true as "AsyncIO" at the end of the file.
class MqttLinkTest : public CoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { StartCore(GetParam()); }
    // An MQTT link on the port whose owner holds the devices' key.
    int32_t Connected(Owner& owner, uint16_t wPort)
    {
        // The key is set before the link exists, so that even the first device's key search finds
        // an owner able to answer it.
        owner.SetKey(kKey, kIV);
        m_cond = MqttCond(wPort, &owner);
        return CoreBase_CreateServerLink(&m_cond);
    }
    // A member and not a local, so the structure whose address is passed on outlives Connected. A
    // second call in the same test overwrites it.
    SERVER_LINK_COND m_cond;
};

}  // namespace

TEST(MqttListenWait, PauseFollowsTheTableLoad)
{
    struct Case {
        DWORD dwSessions, dwCapacity, dwPending, dwPause;
    };
    // The steps fall at 70, 80, 90 and 100 percent of the capacity. Of 20480 slots, 14336 is
    // exactly 70 percent and gives 5, while 14335 still gives the pending pause of 7. From the
    // first step on the pending value no longer counts, and a count above the capacity is treated
    // as full. A capacity of 0 gives the pending value back (4 here), not the pause of a full
    // table.
    const Case cases[] = {
        {0, 20480, 7, 7},      {10240, 20480, 7, 7},  {10241, 20480, 7, 7},   {14335, 20480, 7, 7},
        {14336, 20480, 7, 5},  {16383, 20480, 0, 5},  {16384, 20480, 0, 15},  {18431, 20480, 0, 15},
        {18432, 20480, 0, 25}, {20479, 20480, 0, 25}, {20480, 20480, 0, 100}, {30000, 20480, 0, 100},
        {5, 10, 3, 3},         {6, 10, 3, 3},         {7, 10, 3, 5},          {8, 10, 3, 15},
        {9, 10, 3, 25},        {10, 10, 3, 100},      {0, 1, 9, 9},           {1, 1, 9, 100},
        {0, 0, 4, 4},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.dwPause, CServerLinkMQTT::CalcListenWaitFor(k.dwSessions, k.dwCapacity, k.dwPending))
            << k.dwSessions << " of " << k.dwCapacity;
    }
}

TEST_P(MqttLinkTest, AddressLongerThan128IsRefused)
{
    Owner owner;
    const std::string ip129(129, '1'), ip128(128, '1');
    SERVER_LINK_COND c = MqttCond(dtest::FreePort(), &owner);
    // The condition only points into the string, so both strings must stay alive until the calls
    // that use them are done.
    c.pLocalIP = ip129.c_str();
    EXPECT_EQ(-1, CoreBase_CreateServerLink(&c));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_TRUE(m_sink.WaitCount("CreateMqttLink, Invalid dwLocalIPLen[129]", 1, 5000));
    // 128 characters pass the length check (and then fail as an address).
    c.pLocalIP = ip128.c_str();
    // Both lengths end in -1, so the return value cannot show which check refused the address. The
    // absence of the length message for 128 does.
    EXPECT_EQ(-1, CoreBase_CreateServerLink(&c));
    EXPECT_EQ(0u, m_sink.Count("Invalid dwLocalIPLen[128]"));
    EXPECT_EQ(0u, LinkCount());
}

TEST_P(MqttLinkTest, CloseServerLinkDoesNotStopAccepting)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    // The close comes before the device connects, so the connect and the handshake below both
    // prove that the listener outlives it. Only the destruction at the end is relied on to end the
    // link.
    EXPECT_TRUE(CoreBase_CloseServerLink((DWORD)h));
    Device dev;
    ASSERT_TRUE(dev.Connect(wPort));
    EXPECT_TRUE(dev.Handshake("dev-still"));
    CoreBase_DestroyServerLink((DWORD)h);
}

TEST_P(MqttLinkTest, MessagesCarryTheSessionAndTheLinkAnswers)
{
    Owner owner;
    // They start at -2, which is neither of the expected results 0 and -1, so a call that was
    // never made cannot pass for one that was.
    std::atomic<int32_t> iPauseSet{-2}, iBadCommand{-2}, iNoBuffer{-2};
    std::promise<void> answered;
    std::atomic<bool> bFirst{true};
    owner.m_fnHook = [&](SERVER_LINK_MSG* m) {
        // The second device's CONNECT reaches this hook too. The exchange lets only the first one
        // in, because setting the promise twice would throw inside the callback.
        if (m->byMsgType == MQTT_MSG_CONNECT && bFirst.exchange(false)) {
            DWORD dwPause = 100;
            // The link's answer function comes with the message and is called from inside the
            // callback, with the link's own user pointer. The two calls after it keep everything
            // else valid and change one thing each: the command number, then the buffer.
            iPauseSet = m->fnServerLinkSetInfo(SERVER_LINK_CMD_SET_ACCEPT_WAIT, &dwPause, 4, m->pServerLinkUser);
            iBadCommand = m->fnServerLinkSetInfo(8, &dwPause, 4, m->pServerLinkUser);
            iNoBuffer = m->fnServerLinkSetInfo(SERVER_LINK_CMD_SET_ACCEPT_WAIT, nullptr, 4, m->pServerLinkUser);
            answered.set_value();
        }
        return 1;
    };
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    Device dev;
    ASSERT_TRUE(dev.Join(wPort, "dev-msg"));

    auto keys = owner.WaitMqtt(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH);
    ASSERT_EQ(1u, keys.size());
    EXPECT_TRUE(keys[0].bHasAnswer);
    EXPECT_EQ(0, owner.m_iKeyAnswer.load());
    auto conns = owner.WaitMqtt(MQTT_MSG_CONNECT);
    ASSERT_EQ(1u, conns.size());
    const Seen& c = conns[0];
    EXPECT_EQ(SERVER_LINK_MSG_NEW, c.dwMsgType);
    EXPECT_EQ(SERVER_LINK_KIND_MQTT, c.dwLinkType);
    EXPECT_EQ(-1, c.iPreviewHandle);
    EXPECT_EQ(0, c.iListenHandle);
    EXPECT_GE(c.iAcceptHandle, 0);
    EXPECT_EQ("dev-msg", c.clientID);
    EXPECT_EQ("127.0.0.1", c.peerIP);
    EXPECT_NE(0, c.wPeerPort);
    EXPECT_TRUE(c.bHasLinkAnswer);
    // Waiting for the promise makes sure that all three calls have returned before their results
    // are read.
    ASSERT_EQ(std::future_status::ready, answered.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(0, iPauseSet.load());
    EXPECT_EQ(-1, iBadCommand.load());
    EXPECT_EQ(-1, iNoBuffer.load());

    // The pause is slept once before the next accept.
    Device dev2;
    ASSERT_TRUE(dev2.Connect(wPort));
    EXPECT_TRUE(m_sink.WaitCount("CServerLinkTCP::ListenProcess, Sleep[100]", 1, 10000));
    EXPECT_TRUE(dev2.Handshake("dev-msg2"));
    CoreBase_DestroyServerLink((DWORD)h);
}

TEST_P(MqttLinkTest, CloseByAcceptHandleEndsOneDevice)
{
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    Device a, b;
    ASSERT_TRUE(a.Join(wPort, "dev-a"));
    ASSERT_TRUE(b.Join(wPort, "dev-b"));
    auto conns = owner.WaitMqtt(MQTT_MSG_CONNECT, 2);
    ASSERT_EQ(2u, conns.size());
    // The device is picked by its client ID, so the test does not depend on the order in which the
    // two CONNECT messages were recorded.
    const int32_t iA = conns[0].clientID == "dev-a" ? conns[0].iAcceptHandle : conns[1].iAcceptHandle;
    ASSERT_TRUE(WaitSessions(2));

    // A handle that can never name a session gives -1. That differs from a valid handle whose
    // session is already gone, which gives 0 further down.
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(h, -1));
    EXPECT_EQ(0, Interim_CloseAcceptHandle(h, iA));
    EXPECT_TRUE(a.WaitClosed(10000));
    // Read without polling: once the close has returned, the session must already be out of the
    // table.
    EXPECT_EQ(1u, SessionCount());
    // The other device is still served.
    ASSERT_TRUE(b.Send(Frame(0xC0, {})));
    uint8_t byHead = 0;
    // The frame sent above, 0xC0 with an empty body, is an MQTT PINGREQ, and 0xD0 is the header of
    // its PINGRESP. The answer shows that the remaining session still both receives and sends.
    Bytes body;
    ASSERT_TRUE(b.ReadFrame(&byHead, &body));
    EXPECT_EQ(0xD0, byHead);
    // Closing what is gone is no failure of the link.
    EXPECT_EQ(0, Interim_CloseAcceptHandle(h, iA));
    CoreBase_DestroyServerLink((DWORD)h);
    EXPECT_TRUE(b.WaitClosed(10000));
    EXPECT_EQ(0u, SessionCount());
}

TEST_P(MqttLinkTest, FullSessionTableClosesNewDevicesAndSlowsAccepting)
{
    // A small table, so the throttling steps are reached with a few devices.
    TearDown();
    // SetUp has already started a core with its default table, so that one is torn down first and
    // a new one started with 10 slots.
    StartCore(GetParam(), 10);
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    std::vector<std::unique_ptr<Device>> devs;
    for (int i = 0; i < 10; i++) {
        devs.push_back(std::make_unique<Device>());
        ASSERT_TRUE(devs.back()->Join(wPort, "dev-" + std::to_string(i)));
        // Waiting after each device makes the load rise one session at a time, so every throttling
        // step is met and the next device finds the table as expected.
        ASSERT_TRUE(WaitSessions((DWORD)i + 1));
    }
    // With 10 slots the steps lie at 7, 8 and 9 sessions, which give the pauses 5, 15 and 25 by
    // the same rule as in PauseFollowsTheTableLoad.
    EXPECT_TRUE(m_sink.WaitCount("CServerLinkMQTT::ServerDataCallBack, SetWait[5]", 1, 5000));
    EXPECT_TRUE(m_sink.WaitCount("CServerLinkMQTT::ServerDataCallBack, SetWait[15]", 1, 5000));
    EXPECT_TRUE(m_sink.WaitCount("CServerLinkMQTT::ServerDataCallBack, SetWait[25]", 1, 5000));
    Device extra;
    // Only the TCP connect is asserted, not a full join: the listener still accepts the connection
    // and the link then closes it for want of a free slot.
    ASSERT_TRUE(extra.Connect(wPort));
    EXPECT_TRUE(extra.WaitClosed(10000));
    EXPECT_TRUE(m_sink.WaitCount("CServerLinkMQTT::ServerDataCallBack, SetWait[100]", 1, 5000));
    EXPECT_EQ(10u, SessionCount());
    CoreBase_DestroyServerLink((DWORD)h);
}

TEST_P(MqttLinkTest, CloseAllDestroysEverySession)
{
    TearDown();
    StartCore(GetParam(), 16);
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    Device a, b;
    ASSERT_TRUE(a.Join(wPort, "all-a"));
    ASSERT_TRUE(b.Join(wPort, "all-b"));
    ASSERT_TRUE(WaitSessions(2));
    CoreBase_MqttServerCloseAll();
    // Read at once and not polled, because closing all must have removed the sessions by the time
    // it returns.
    EXPECT_EQ(0u, SessionCount());
    EXPECT_TRUE(a.WaitClosed(10000));
    EXPECT_TRUE(b.WaitClosed(10000));
    // The walk goes over the whole table and logs a failure for each empty slot: 16 slots less 2
    // sessions leaves 14 messages.
    EXPECT_TRUE(m_sink.WaitCount("Interim_MqttServerCloseAll, Destroy Failed", 14, 5000));
    EXPECT_TRUE(m_sink.WaitCount("Interim_MqttServerCloseAll, Finish", 1, 5000));
    CoreBase_DestroyServerLink((DWORD)h);
}

TEST_P(MqttLinkTest, SessionHandlesCoverTheWholeTable)
{
    TearDown();
    StartCore(GetParam(), 20480);
    Kavrin::CMqttServerMgr* pMgr = Ctrl()->GetMqttServerMgr();
    ASSERT_NE(nullptr, pMgr);
    // Handles are indexes into the table, so with 20480 slots the valid ones run from 0 to 20479,
    // and the size itself is the first one refused.
    EXPECT_EQ(20480u, pMgr->GetMaxNum());
    EXPECT_TRUE(pMgr->CheckHandle(0));
    EXPECT_TRUE(pMgr->CheckHandle(20479));
    for (int32_t iBad : {-1, 20480}) {
        EXPECT_FALSE(pMgr->CheckHandle(iBad));
        EXPECT_EQ(17u, CoreBase_GetLastError());
    }
    EXPECT_GE(pMgr->GetTimeOutProxyID(), 0);
}

TEST_P(MqttLinkTest, FlatSessionFunctionsRefuseMissingSessions)
{
    BYTE b = 0;
    // This test creates no session and no listen session, so the handle 3 names neither. The
    // functions that return a truth value answer FALSE, those that return a number answer -1.
    EXPECT_FALSE(CoreBase_MqttServerClose(3));
    EXPECT_EQ(-1, CoreBase_MqttServerSend(3, 0, &b, 1, 0));
    EXPECT_FALSE(CoreBase_MqttServerSetBuffSize(3, 0, 0));
    EXPECT_EQ(-1, CoreBase_MqttServerSetInfo(3, MQTT_CMD_SETINFO_USER_TAG, &b, 1));
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(nullptr));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_FALSE(CoreBase_MqttServerDestroyListen(3));
    EXPECT_EQ(-1, Interim_MqttServerGetListenHandle(3));
}

namespace {

// Records what listen sessions report straight from their MQTT sessions.
struct SessionOwner {
    // Static because it is passed as a plain function pointer. The object comes back through
    // pUser, so it must stay alive as long as a session or listener can still report to it.
    static int32_t Cb(DWORD dwIndex, MQTT_SESSION_MSG* pMsg, void* pUser)
    {
        auto* self = static_cast<SessionOwner*>(pUser);
        // The key is supplied from inside the callback, before the message is recorded. When Wait
        // sees the key search, the answer has therefore been given already.
        if (pMsg->dwType == MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH && pMsg->fnSetInfo != nullptr) {
            AMS_SESSION_KEY_ANSWER k;
            std::memset(&k, 0, sizeof(k));
            std::memcpy(k.bySessionKey, kKey, 16);
            std::memcpy(k.byIV, kIV, 16);
            pMsg->fnSetInfo(MQTT_CMD_SETINFO_SESSIONKEY, &k, sizeof(k), pMsg->pSetInfoUser);
        }
        // Taken only after the call into the session, so no lock of this object is held while the
        // session's code runs.
        std::lock_guard<std::mutex> g(self->mu);
        self->types.push_back(pMsg->dwType);
        self->handles.push_back(dwIndex);
        self->cv.notify_all();
        return 1;
    }
    // Looks through everything recorded so far, so a message that arrived before the call counts
    // too. It gives false when the time runs out.
    bool Wait(DWORD dwType, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return std::find(types.begin(), types.end(), dwType) != types.end(); });
    }
    // Guards both vectors. They are appended to together, so the same position in each belongs to
    // the same message.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<DWORD> types;
    std::vector<DWORD> handles;
};

}  // namespace

TEST_P(MqttLinkTest, ListenSessionHandsDevicesToItsCallback)
{
    SessionOwner so;
    MQTT_LISTEN_PARAM p;
    // Zeroing first leaves every field that is not set below at 0 or null, including the callback
    // in the test that leaves it out.
    std::memset(&p, 0, sizeof(p));
    std::strcpy(p.szLocalIP, "127.0.0.1");
    p.wPort = dtest::FreePort();
    p.fnCB = &SessionOwner::Cb;
    p.pUserData = &so;
    const int32_t iListen = CoreBase_MqttServerCreateListen(&p);
    ASSERT_GE(iListen, 0);
    EXPECT_EQ(0u, CoreBase_GetLastError());
    // The link handle is fetched now because it can no longer be asked for once the listen session
    // is destroyed, and it is needed below to close the sessions that came in through that link.
    const int32_t iLink = Interim_MqttServerGetListenHandle((DWORD)iListen);
    EXPECT_GE(iLink, 0);
    EXPECT_EQ(1u, LinkCount());

    Device dev;
    ASSERT_TRUE(dev.Connect(p.wPort));
    ASSERT_TRUE(dev.Handshake("listen-dev"));
    EXPECT_TRUE(so.Wait(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH));
    EXPECT_TRUE(so.Wait(MQTT_MSG_CONNECT));
    ASSERT_TRUE(WaitSessions(1));

    // Stopping the listen session ends its listener only; the session lives on.
    EXPECT_TRUE(CoreBase_MqttServerDestroyListen((DWORD)iListen));
    EXPECT_EQ(-1, Interim_MqttServerGetListenHandle((DWORD)iListen));
    EXPECT_EQ(0u, LinkCount());
    Device late;
    // The refused connect shows that the port is really closed, not merely that the link is
    // missing from the table.
    EXPECT_FALSE(late.Connect(p.wPort));
    ASSERT_TRUE(dev.Send(Frame(0xC0, {})));
    uint8_t byHead = 0;
    Bytes body;
    ASSERT_TRUE(dev.ReadFrame(&byHead, &body));
    EXPECT_EQ(0xD0, byHead);

    Interim_MqttServerCloseByListen(12345);  // nobody's
    EXPECT_EQ(1u, SessionCount());
    // Sessions remember the link they came from, so its handle still finds them although the link
    // itself is gone.
    Interim_MqttServerCloseByListen((DWORD)iLink);
    EXPECT_EQ(0u, SessionCount());
    EXPECT_TRUE(dev.WaitClosed(10000));
}

TEST_P(MqttLinkTest, ListenSessionWithoutCallbackMakesNoListener)
{
    MQTT_LISTEN_PARAM p;
    std::memset(&p, 0, sizeof(p));
    std::strcpy(p.szLocalIP, "127.0.0.1");
    p.wPort = dtest::FreePort();
    // The callback stays null from the memset. The refusal must leave nothing behind, so the link
    // count and a connect to the port are checked as well as the result.
    EXPECT_EQ(-1, CoreBase_MqttServerCreateListen(&p));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    EXPECT_EQ(0u, LinkCount());
    Device dev;
    EXPECT_FALSE(dev.Connect(p.wPort));
}

// Stopping a link with many devices must not wait for each silent device in turn
// (a graceful close waits up to 3 s for the peer: 200 devices would take 10 minutes).
TEST_P(MqttLinkTest, DestroyWithManyConnectedDevicesIsQuick)
{
    constexpr int kDevices = 200;
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    std::vector<std::unique_ptr<Device>> devs;
    for (int i = 0; i < kDevices; i++) {
        devs.push_back(std::make_unique<Device>());
        ASSERT_TRUE(devs.back()->Connect(wPort));
        ASSERT_TRUE(devs.back()->Handshake("many-" + std::to_string(i))) << i;
    }
    // All 200 sessions must exist before the clock starts, or the destruction would be timed with
    // less work than intended.
    ASSERT_TRUE(WaitSessions(kDevices));

    const auto t0 = Clock::now();
    CoreBase_DestroyServerLink((DWORD)h);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Closing in turn would take up to 200 times 3 s, or 600 s. A limit of 60 s tells that apart
    // from closing together and still leaves room for a slow machine.
    EXPECT_LT(ms, 60000);
    RecordProperty("destroy_ms", std::to_string(ms));
    EXPECT_EQ(0u, SessionCount());
    EXPECT_EQ(0u, LinkCount());
    // Counted after the destruction returned and compared after all devices saw their close, which
    // gives a late message time to show up.
    const size_t nAfter = owner.Count();
    for (auto& d : devs) EXPECT_TRUE(d->WaitClosed(10000));
    // Once the destruction returned, the owner hears nothing more.
    EXPECT_EQ(nAfter, owner.Count());
}

// An owner hook that, on a PINGREQ, answers the session from inside the callback until
// the link refuses (its last result in iLastSend, the accepted sends counted in iSends).
static std::function<int32_t(SERVER_LINK_MSG*)> SendUntilRefused(std::promise<void>& entered,
                                                                 std::atomic<int32_t>& iLink,
                                                                 std::atomic<int32_t>& iLastSend,
                                                                 std::atomic<int32_t>& iSends)
{
    // The captures refer to the caller's variables, so these must outlive the last callback.
    // Messages other than PINGREQ pass straight through.
    return [&](SERVER_LINK_MSG* m) {
        if (m->byMsgType != MQTT_MSG_PINGREQ) return 1;
        // A promise can be set only once, so a test using this hook may send just one PINGREQ.
        entered.set_value();
        SERVER_LINK_SEND_PARAM sp;
        std::memset(&sp, 0, sizeof(sp));
        BYTE byData[] = {'o', 'k'};
        // The data goes back to the very session whose callback is running, which is the case
        // where a lock held by the closing thread would block both.
        sp.dwAcceptHandle = (DWORD)m->iAcceptHandle;
        sp.pData = byData;
        sp.dwDataLen = 2;
        // The deadline keeps a link that never refuses from holding the callback for ever. The
        // last result is then not negative, and the caller's check for -1 fails.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        int32_t iRet = 0;
        while (Clock::now() < deadline && (iRet = Interim_ServerLinkSendData(iLink.load(), &sp)) >= 0) {
            iSends++;
            QMT_Sleep(5);
        }
        iLastSend = iRet;
        return 1;
    };
}

// An owner may use the link's flat functions from its callback on a session's receive
// path while the link is torn down, by its own destruction or by finalising the core:
// the teardown must not hold the link locked while it waits for that callback.
static void SendFromCallbackDuringTeardown(Owner& owner, const std::function<int32_t(uint16_t)>& connect,
                                           const std::function<void(int32_t)>& teardown, LogSink& sink)
{
    std::promise<void> entered;
    std::atomic<int32_t> iLastSend{0}, iSends{0};
    std::atomic<int32_t> iLink{-1};
    // Answers until the link refuses, which it does once its teardown began.
    owner.m_fnHook = SendUntilRefused(entered, iLink, iLastSend, iSends);
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = connect(wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    // Must be set before the device sends its PINGREQ, since the hook sends through this handle
    // and would be refused at once with -1.
    iLink = h;
    Device dev;
    ASSERT_TRUE(dev.Join(wPort, "dev-cb"));
    ASSERT_TRUE(dev.Send(Frame(0xC0, {})));
    // The teardown may start only when the callback is known to be running. Otherwise it could
    // finish first and the test would prove nothing.
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(30)));

    // Runs on its own thread so that a deadlock shows as a timeout here.
    auto done = std::async(std::launch::async, [&teardown, h] { teardown(h); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the teardown is stuck behind the owner's callback";
        // A mere failure would not end the test: the destructor of a future from std::async waits
        // for its task, which is stuck.
        std::abort();
    }
    // The teardown waits for the callback, so the value is final by now. The -1 alone does not say
    // why the send was refused; the log line below ties it to the teardown.
    EXPECT_EQ(-1, iLastSend.load());
    EXPECT_TRUE(sink.WaitCount("CServerLinkMQTT::SendData, Link has been destoryed", 1, 5000));
    EXPECT_EQ(0u, SessionCount());
    EXPECT_TRUE(dev.WaitClosed(10000));
}

// The same while only that device's session is closed: the close holds the session's
// write lock while it waits for the callback, so the callback's sends must not ask for it.
TEST_P(MqttLinkTest, OwnerMaySendFromItsCallbackWhileItsSessionIsClosed)
{
    Owner owner;
    std::promise<void> entered;
    std::atomic<int32_t> iLastSend{0}, iSends{0};
    std::atomic<int32_t> iLink{-1};
    // Answers until the closed connection refuses.
    owner.m_fnHook = SendUntilRefused(entered, iLink, iLastSend, iSends);
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    iLink = h;
    Device dev;
    ASSERT_TRUE(dev.Join(wPort, "dev-own"));
    auto conns = owner.WaitMqtt(MQTT_MSG_CONNECT);
    ASSERT_EQ(1u, conns.size());
    ASSERT_TRUE(dev.Send(Frame(0xC0, {})));
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(30)));
    // At least one send must have been accepted, so that the final -1 comes from the close and not
    // from sends that never worked.
    ASSERT_TRUE(dtest::WaitFor([&] { return iSends.load() > 0; }));

    const int32_t iAccept = conns[0].iAcceptHandle;
    auto closed = std::async(std::launch::async, [h, iAccept] { return Interim_CloseAcceptHandle(h, iAccept); });
    if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the close is stuck behind the owner's callback";
        std::abort();
    }
    // get is called only after the wait reported ready, as it would otherwise block without a
    // limit.
    EXPECT_EQ(0, closed.get());
    EXPECT_EQ(-1, iLastSend.load());
    EXPECT_EQ(0u, SessionCount());
    EXPECT_TRUE(dev.WaitClosed(10000));
    CoreBase_DestroyServerLink((DWORD)h);
}

// Two devices' callbacks, each answering the other device, while both connections are
// closed at once: each close waits for its own session's callback, so a close must not
// keep its session's slot locked meanwhile (the other callback's send waits for it).
TEST_P(MqttLinkTest, CallbacksSendingToEachOtherWhileBothSessionsClose)
{
    Owner owner;
    // Written by the test thread and read in the callbacks, hence atomic. Both session handles
    // must be set before either PINGREQ is sent, because the hook picks its target from them.
    std::atomic<int32_t> iLink{-1}, iA{-1}, iB{-1};
    std::atomic<int32_t> iInside{0}, iSends{0}, iRefused{0};
    owner.m_fnHook = [&](SERVER_LINK_MSG* m) {
        if (m->byMsgType != MQTT_MSG_PINGREQ) return 1;
        iInside++;
        SERVER_LINK_SEND_PARAM sp;
        std::memset(&sp, 0, sizeof(sp));
        BYTE byData[] = {'o', 'k'};
        // Each callback aims at the other session: with the handles 0 and 1, the callback of 0
        // sends to 1 and that of 1 sends to 0.
        sp.dwAcceptHandle = (DWORD)(m->iAcceptHandle == iA.load() ? iB.load() : iA.load());
        sp.pData = byData;
        sp.dwDataLen = 2;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (Interim_ServerLinkSendData(iLink.load(), &sp) < 0) {
                iRefused++;
                break;
            }
            iSends++;
            QMT_Sleep(5);
        }
        return 1;
    };
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    iLink = h;
    Device devA, devB;
    ASSERT_TRUE(devA.Join(wPort, "dev-a"));
    ASSERT_TRUE(devB.Join(wPort, "dev-b"));
    auto conns = owner.WaitMqtt(MQTT_MSG_CONNECT, 2);
    ASSERT_EQ(2u, conns.size());
    iA = conns[0].iAcceptHandle;
    iB = conns[1].iAcceptHandle;
    ASSERT_NE(iA.load(), iB.load());

    ASSERT_TRUE(devA.Send(Frame(0xC0, {})));
    ASSERT_TRUE(devB.Send(Frame(0xC0, {})));
    // Both callbacks must be inside the hook before anything closes. iSends counts for both
    // together, so two sends may have come from the same one.
    ASSERT_TRUE(dtest::WaitFor([&] { return iInside.load() == 2 && iSends.load() >= 2; }));

    // Two threads, so that the closes overlap and each can find the other session's callback in
    // the middle of a send.
    auto closeA = std::async(std::launch::async, [h, &iA] { return Interim_CloseAcceptHandle(h, iA.load()); });
    auto closeB = std::async(std::launch::async, [h, &iB] { return Interim_CloseAcceptHandle(h, iB.load()); });
    for (auto* f : {&closeA, &closeB}) {
        if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the closes are stuck behind each other's callbacks";
            std::abort();
        }
    }
    EXPECT_EQ(0, closeA.get());
    EXPECT_EQ(0, closeB.get());
    // Each callback ended because the other session was gone, not by its deadline.
    EXPECT_EQ(2, iRefused.load());
    EXPECT_EQ(0u, SessionCount());
    EXPECT_TRUE(devA.WaitClosed(10000));
    EXPECT_TRUE(devB.WaitClosed(10000));
    CoreBase_DestroyServerLink((DWORD)h);
}

// A session being deleted by one thread (its close waits for its owner's callback) while
// another destroys the whole link: the destruction returns only after that session is
// gone, so the link is never deleted under the callback.
TEST_P(MqttLinkTest, LinkDestroyWaitsForASessionClosingOnAnotherThread)
{
    Owner owner;
    std::promise<void> entered;
    std::atomic<bool> bRelease{false};
    // iSeq hands out a number to each event as it ends. In the right order the callback gets 0 and
    // the destruction 1. The value -1 means that the event has not happened.
    std::atomic<int> iSeq{0}, iCallbackEnd{-1};
    owner.m_fnHook = [&](SERVER_LINK_MSG* m) {
        if (m->byMsgType != MQTT_MSG_PINGREQ) return 1;
        entered.set_value();
        // Holds the callback, and with it the close of its session, until the test lets go. The
        // limit ends it even if the release never comes.
        dtest::WaitFor([&] { return bRelease.load(); }, 60000);
        iCallbackEnd = iSeq++;
        return 1;
    };
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0) << CoreBase_GetLastError();
    Device dev;
    ASSERT_TRUE(dev.Join(wPort, "dev-held"));
    auto conns = owner.WaitMqtt(MQTT_MSG_CONNECT);
    ASSERT_EQ(1u, conns.size());
    const int32_t iAccept = conns[0].iAcceptHandle;
    ASSERT_TRUE(dev.Send(Frame(0xC0, {})));
    ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(std::chrono::seconds(30)));

    Kavrin::CMqttServerMgr* pMgr = Ctrl()->GetMqttServerMgr();
    ASSERT_NE(nullptr, pMgr);
    // By the session's own handle: nothing of the link is held while it closes.
    auto closed = std::async(std::launch::async, [iAccept] { return CoreBase_MqttServerClose((DWORD)iAccept); });
    // The destruction must start only after the other thread has taken the session out of the
    // table. Started earlier, it could close the session itself and the case would not arise.
    ASSERT_TRUE(dtest::WaitFor([&] { return pMgr->IsDetached(iAccept) == TRUE; }));
    std::atomic<int> iDestroyEnd{-1};
    auto destroyed = std::async(std::launch::async, [&] {
        CoreBase_DestroyServerLink((DWORD)h);
        iDestroyEnd = iSeq++;
    });
    // Gives a destruction that does not wait the time to return before the release.
    EXPECT_EQ(std::future_status::timeout, destroyed.wait_for(std::chrono::milliseconds(300)));
    bRelease = true;
    if (destroyed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the destruction is stuck";
        std::abort();
    }
    ASSERT_EQ(std::future_status::ready, closed.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(TRUE, closed.get());
    EXPECT_LT(iCallbackEnd.load(), iDestroyEnd.load()) << "the link went while its session's callback ran";
    // Needed beside the comparison above, which a callback that never ended would also pass with
    // its -1.
    EXPECT_GE(iCallbackEnd.load(), 0);
    EXPECT_EQ(0u, SessionCount());
    EXPECT_EQ(0u, LinkCount());
    EXPECT_TRUE(dev.WaitClosed(10000));
}

// Finalising the core with devices still connected, on an MQTT link and on a listen
// session's listener, ends every connection without waiting for the devices.
TEST_P(MqttLinkTest, FinaliseClosesWhatIsStillConnected)
{
    constexpr int kDevices = 40;
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    const int32_t h = Connected(owner, wPort);
    ASSERT_GE(h, 0);
    // Sessions and listener keep reporting to this object until the core is finalised, so it has
    // to live past that call.
    SessionOwner so;
    MQTT_LISTEN_PARAM p;
    std::memset(&p, 0, sizeof(p));
    std::strcpy(p.szLocalIP, "127.0.0.1");
    p.wPort = dtest::FreePort();
    p.fnCB = &SessionOwner::Cb;
    p.pUserData = &so;
    ASSERT_GE(CoreBase_MqttServerCreateListen(&p), 0);

    std::vector<std::unique_ptr<Device>> devs;
    for (int i = 0; i < kDevices; i++) {
        devs.push_back(std::make_unique<Device>());
        // Even numbers go to the link and odd ones to the listen session's listener, 20 devices
        // each.
        ASSERT_TRUE(devs.back()->Connect(i % 2 == 0 ? wPort : p.wPort));
        ASSERT_TRUE(devs.back()->Handshake("fini-" + std::to_string(i)));
    }
    ASSERT_TRUE(WaitSessions(kDevices));
    const auto t0 = Clock::now();
    CoreBase_Fini();
    // Waiting up to 3 s for each of the 40 devices in turn would take 120 s, well above this
    // limit.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 30000);
    for (auto& d : devs) EXPECT_TRUE(d->WaitClosed(10000));
    Device late;
    EXPECT_FALSE(late.Connect(wPort));
}

TEST_P(MqttLinkTest, OwnerMaySendFromItsCallbackWhileTheLinkIsDestroyed)
{
    Owner owner;
    SendFromCallbackDuringTeardown(
        owner, [&](uint16_t wPort) { return Connected(owner, wPort); },
        [](int32_t h) { CoreBase_DestroyServerLink((DWORD)h); }, m_sink);
}

TEST_P(MqttLinkTest, OwnerMaySendFromItsCallbackWhileTheCoreIsFinalised)
{
    Owner owner;
    // The handle is ignored, because finalising the core has to bring the link down without being
    // told which one.
    SendFromCallbackDuringTeardown(
        owner, [&](uint16_t wPort) { return Connected(owner, wPort); }, [](int32_t) { CoreBase_Fini(); }, m_sink);
}

// The generator's text becomes the last part of the test name, so the two must differ and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, MqttLinkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AsyncIO" : "Threads"; });

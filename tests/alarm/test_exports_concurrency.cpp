// Ending the service while its threads work: a Fini during key searches, a Fini
// while alarm callbacks run, and a host that tries to stop from inside its own
// alarm callback. A server link double delivers the messages from threads of its
// own, as the MQTT server link does; every test runs under a watchdog.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "alarm/DeviceKeyStore.h"
#include "alarm/ListenServer.h"
#include "ams_ctrl_test_util.h"

using namespace amstest;

namespace {

// A server link that lets the test deliver messages; once destroyed it calls its
// owner no more, and destroying waits for a delivery in progress.
struct FakeLink {
    SERVER_LINK_COND struCond;
    std::shared_mutex csGate;
    bool bAlive = true;
};

std::mutex g_csLinks;
std::map<int32_t, FakeLink*> g_mapLinks;
std::vector<std::unique_ptr<FakeLink>> g_vecKept;
int32_t g_iNextLink = 1;

int32_t FakeCreate(const SERVER_LINK_COND* pCond)
{
    std::lock_guard<std::mutex> lock(g_csLinks);
    g_vecKept.push_back(std::make_unique<FakeLink>());
    g_vecKept.back()->struCond = *pCond;
    g_mapLinks[g_iNextLink] = g_vecKept.back().get();
    return g_iNextLink++;
}

// When set, a device's key search is in progress on a link thread at the moment its
// link is destroyed, and the destroy waits for it (as the MQTT server link does).
std::atomic<bool> g_bSearchDuringDestroy{false};
SERVER_LINK_MSG KeySearch(const char* pDeviceID, int32_t iAcceptHandle);

void FakeDestroy(DWORD dwHandle)
{
    FakeLink* pLink = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_csLinks);
        auto it = g_mapLinks.find((int32_t)dwHandle);
        if (it == g_mapLinks.end()) return;
        pLink = it->second;
        g_mapLinks.erase(it);
    }
    std::unique_lock<std::shared_mutex> gate(pLink->csGate);
    if (g_bSearchDuringDestroy.load()) {
        std::thread([pLink] {
            SERVER_LINK_MSG struMsg = KeySearch("dev-late", 7);
            pLink->struCond.fnDataCallBack(pLink->struCond.pUserData, &struMsg);
        }).join();
    }
    pLink->bAlive = false;
}

int32_t FakeSend(DWORD, const SERVER_LINK_SEND_PARAM*) { return 0; }

void FakeClose(DWORD, DWORD) {}

const AMS_SERVER_LINK_OPS kFakeOps = {FakeCreate, FakeDestroy, FakeSend, FakeClose, nullptr, nullptr, nullptr};

// Delivers a message to the newest live link; FALSE when there is none.
bool Deliver(SERVER_LINK_MSG* pMsg)
{
    FakeLink* pLink = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_csLinks);
        if (g_mapLinks.empty()) return false;
        pLink = g_mapLinks.rbegin()->second;
    }
    std::shared_lock<std::shared_mutex> gate(pLink->csGate);
    if (!pLink->bAlive) return false;
    pLink->struCond.fnDataCallBack(pLink->struCond.pUserData, pMsg);
    return true;
}

std::atomic<int> g_nKeyAnswers{0};

int32_t OnSessionSetInfo(DWORD dwCommand, void*, DWORD dwLen, void*)
{
    if (dwCommand == 4 && dwLen == 97) g_nKeyAnswers++;
    return 0;
}

SERVER_LINK_MSG KeySearch(const char* pDeviceID, int32_t iAcceptHandle)
{
    SERVER_LINK_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.byMsgType = 96;
    struMsg.iAcceptHandle = iAcceptHandle;
    strncpy(struMsg.szClientID, pDeviceID, sizeof(struMsg.szClientID) - 1);
    strcpy(struMsg.szPeerIP, "127.0.0.1");
    struMsg.wPeerPort = 50000;
    struMsg.fnSessionSetInfo = OnSessionSetInfo;
    return struMsg;
}

// A PUBLISH on a topic that is no alarm topic: the data are the topic length, the
// topic and the payload.
struct Publish {
    std::string data;
    SERVER_LINK_MSG struMsg;
    explicit Publish(const std::string& payload)
    {
        const std::string topic = "devices/status";
        data.push_back((char)(topic.size() >> 8));
        data.push_back((char)(topic.size() & 0xFF));
        data += topic + payload;
        memset(&struMsg, 0, sizeof(struMsg));
        struMsg.byMsgType = 3;
        struMsg.iAcceptHandle = 1;
        strcpy(struMsg.szClientID, "publisher");
        strcpy(struMsg.szTopic, topic.c_str());
        strcpy(struMsg.szPeerIP, "127.0.0.1");
        struMsg.pData = reinterpret_cast<BYTE*>(&data[0]);
        struMsg.dwDataLen = (DWORD)data.size();
    }
};

MIRP_AMS_LISTEN_PARAM MirpListen(MIRP_AMS_ALARM_MSG_CB fnCb, void* pUser, WORD wPort)
{
    MIRP_AMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strcpy(struParam.szIP, "127.0.0.1");
    struParam.wPort = wPort;
    struParam.fnMsgCb = fnCb;
    struParam.pUserData = pUser;
    return struParam;
}

class ConcurrencyTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(&kFakeOps);
    }
    void TearDown() override
    {
        AmsTest::TearDown();
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);
    }
};

TEST_F(ConcurrencyTest, FiniDuringKeySearches)
{
    RunWithWatchdog(
        [] {
            for (int round = 0; round < 30; round++) {
                ASSERT_TRUE(Init());
                // Every other round the store does not exist yet: the first key search
                // creates it while the Fini may already be tearing down.
                if (round % 2 == 0) {
                    MIRP_AMS_DEVICE_KEY struKey;
                    memset(&struKey, 0, sizeof(struKey));
                    strcpy(struKey.byDeviceID, "dev-1");
                    struKey.byKeyType = 4;
                    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
                }
                MIRP_AMS_LISTEN_PARAM struParam =
                    MirpListen([](LONG, MIRP_AMS_ALARM_MSG*, void*) -> BOOL { return TRUE; }, nullptr, 7900);
                ASSERT_GE(MIRP_AMS_StartListen(&struParam), 0);
                std::atomic<bool> bStop{false};
                std::vector<std::thread> linkThreads;
                const bool bStoreExists = round % 2 == 0;
                for (int t = 0; t < 4; t++) {
                    linkThreads.emplace_back([&bStop, t, bStoreExists] {
                        // Without a store the first search comes once the teardown has
                        // begun, so that it is the search that asks to create the store.
                        while (!bStoreExists && !bStop.load() && !Ctrl()->IsFinishing()) std::this_thread::yield();
                        int i = 0;
                        while (!bStop.load()) {
                            SERVER_LINK_MSG struMsg = KeySearch(t % 2 ? "dev-1" : "dev-unknown", i++);
                            if (!Deliver(&struMsg)) std::this_thread::yield();
                        }
                    });
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_TRUE(MIRP_AMS_Fini()) << "round " << round;
                bStop = true;
                for (auto& t : linkThreads) t.join();
                EXPECT_EQ(0u, Ctrl()->GetInitCount());
            }
        },
        120, "Fini during key searches");
    EXPECT_GT(g_nKeyAnswers.load(), 0);
}

TEST_F(ConcurrencyTest, KeySearchInsideTheLinksTeardown)
{
    // The store does not exist yet when the last Fini destroys the listener, and a key
    // search that would create it is running on the link's thread at that moment.
    g_bSearchDuringDestroy = true;
    RunWithWatchdog(
        [] {
            ASSERT_TRUE(Init());
            MIRP_AMS_LISTEN_PARAM struParam =
                MirpListen([](LONG, MIRP_AMS_ALARM_MSG*, void*) -> BOOL { return TRUE; }, nullptr, 7903);
            ASSERT_GE(MIRP_AMS_StartListen(&struParam), 0);
            EXPECT_TRUE(MIRP_AMS_Fini());
        },
        60, "key search inside the link's teardown");
    g_bSearchDuringDestroy = false;
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
}

TEST_F(ConcurrencyTest, KeySearchAskingForTheStoreWhileFiniTearsDown)
{
    // The store does not exist yet. The last Fini has begun and waits for the control's
    // lock (held here to line the threads up); then a device's key search arrives on the
    // link's thread and asks to create the store. The Fini goes on to destroy the
    // listener, whose link waits for that very search.
    RunWithWatchdog(
        [] {
            for (int round = 0; round < 5; round++) {
                ASSERT_TRUE(Init());
                MIRP_AMS_LISTEN_PARAM struParam =
                    MirpListen([](LONG, MIRP_AMS_ALARM_MSG*, void*) -> BOOL { return TRUE; }, nullptr, 7904);
                ASSERT_GE(MIRP_AMS_StartListen(&struParam), 0);
                const BOOL bLocked = Ctrl()->Lock();  // apart from the macro: the lock analysis follows it
                ASSERT_TRUE(bLocked);
                std::thread finisher([] { EXPECT_TRUE(MIRP_AMS_Fini()); });
                ASSERT_TRUE(WaitFor([] { return Ctrl()->IsFinishing() == TRUE; }, 10000));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::thread link([] {
                    SERVER_LINK_MSG struMsg = KeySearch("dev-first", 3);
                    Deliver(&struMsg);
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (bLocked) Ctrl()->Unlock();
                link.join();
                finisher.join();
                EXPECT_EQ(0u, Ctrl()->GetInitCount()) << round;
            }
        },
        60, "key search asking for the store while Fini tears down");
}

struct CallbackProbe {
    std::atomic<int> nCalls{0};
    std::atomic<int> nRefusedStop{0};
    std::atomic<int> nRefusedFini{0};
    std::atomic<LONG> iHandle{-1};
};

BOOL SelfStoppingCallback(LONG iListenHandle, MIRP_AMS_ALARM_MSG*, void* pUser)
{
    CallbackProbe* p = static_cast<CallbackProbe*>(pUser);
    if (!MIRP_AMS_StopListen(iListenHandle) && MIRP_AMS_GetLastError() == 12) p->nRefusedStop++;
    if (!NET_DALARM_StopListen(iListenHandle) && MIRP_AMS_GetLastError() == 12) p->nRefusedStop++;
    if (!MIRP_AMS_Fini() && MIRP_AMS_GetLastError() == 12) p->nRefusedFini++;
    if (!NET_DALARM_Fini() && MIRP_AMS_GetLastError() == 12) p->nRefusedFini++;
    p->nCalls++;
    return TRUE;
}

TEST_F(ConcurrencyTest, StopFromInsideTheAlarmCallbackIsRefused)
{
    ASSERT_TRUE(Init());
    CallbackProbe probe;
    MIRP_AMS_LISTEN_PARAM struParam = MirpListen(SelfStoppingCallback, &probe, 7901);
    const LONG iHandle = MIRP_AMS_StartListen(&struParam);
    ASSERT_GE(iHandle, 0);
    RunWithWatchdog(
        [&] {
            Publish pub("{\"event\":\"status\"}");
            ASSERT_TRUE(Deliver(&pub.struMsg));
            ASSERT_TRUE(WaitFor([&] { return probe.nCalls.load() == 1; }, 10000));
        },
        60, "StopListen and Fini from the alarm callback");
    EXPECT_EQ(2, probe.nRefusedStop.load());
    EXPECT_EQ(2, probe.nRefusedFini.load());
    EXPECT_EQ(1u, Ctrl()->GetInitCount());
    // From a host thread both work.
    RunWithWatchdog(
        [&] {
            EXPECT_TRUE(MIRP_AMS_StopListen(iHandle));
            EXPECT_TRUE(MIRP_AMS_Fini());
        },
        60, "StopListen and Fini from a host thread");
}

struct SlowProbe {
    std::atomic<int> nStarted{0};
    std::atomic<int> nFinished{0};
    std::atomic<int> nRefusedAfterFini{0};
};

BOOL SlowCallback(LONG, MIRP_AMS_ALARM_MSG*, void* pUser)
{
    SlowProbe* p = static_cast<SlowProbe*>(pUser);
    p->nStarted++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The Fini has begun by now: a guarded call is refused instead of blocking.
    if (Ctrl()->IsFinishing() && MIRP_AMS_GetBuildVersion() == 0 && MIRP_AMS_GetLastError() == 3) {
        p->nRefusedAfterFini++;
    }
    p->nFinished++;
    return TRUE;
}

TEST_F(ConcurrencyTest, FiniWhileAlarmCallbacksRun)
{
    ASSERT_TRUE(Init());
    SlowProbe probe;
    MIRP_AMS_LISTEN_PARAM struParam = MirpListen(SlowCallback, &probe, 7902);
    ASSERT_GE(MIRP_AMS_StartListen(&struParam), 0);
    RunWithWatchdog(
        [&] {
            std::vector<std::unique_ptr<Publish>> pubs;
            for (int i = 0; i < 8; i++) {
                pubs.push_back(std::make_unique<Publish>("{\"n\":" + std::to_string(i) + "}"));
                ASSERT_TRUE(Deliver(&pubs.back()->struMsg));
            }
            ASSERT_TRUE(WaitFor([&] { return probe.nStarted.load() > 0; }, 10000));
            EXPECT_TRUE(MIRP_AMS_Fini());
            // Every callback that started has returned; queued alarms were dropped.
            EXPECT_EQ(probe.nStarted.load(), probe.nFinished.load());
        },
        60, "Fini while alarm callbacks run");
    EXPECT_GT(probe.nRefusedAfterFini.load(), 0);
    EXPECT_EQ(0u, Ctrl()->GetInitCount());
}

TEST_F(ConcurrencyTest, ExportsFromManyThreads)
{
    // Keys, settings and listeners from several host threads at once, then the last Fini.
    ASSERT_TRUE(Init());
    RunWithWatchdog(
        [] {
            std::vector<std::thread> hosts;
            for (int t = 0; t < 6; t++) {
                hosts.emplace_back([t] {
                    for (int i = 0; i < 200; i++) {
                        NET_DALARM_DEVICE_KEY struKey;
                        memset(&struKey, 0, sizeof(struKey));
                        snprintf(struKey.byDeviceID, sizeof(struKey.byDeviceID), "dev-%d-%d", t, i % 10);
                        struKey.bySessionKey[0] = (BYTE)i;
                        EXPECT_TRUE(NET_DALARM_SetDeviceSessionKey(&struKey));
                        EXPECT_TRUE(NET_DALARM_GetDeviceSessionKey(&struKey));
                        EXPECT_EQ((BYTE)i, struKey.bySessionKey[0]);
                        MIRP_AMS_GENERAL_CFG struGeneral;
                        memset(&struGeneral, 0, sizeof(struGeneral));
                        struGeneral.byAlarmPictureSeparate = (BYTE)(i % 3);
                        EXPECT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &struGeneral));
                        MIRP_AMS_LISTEN_PARAM struParam = MirpListen(
                            [](LONG, MIRP_AMS_ALARM_MSG*, void*) -> BOOL { return TRUE; }, nullptr, (WORD)(7910 + t));
                        const LONG iHandle = MIRP_AMS_StartListen(&struParam);
                        EXPECT_GE(iHandle, 0);
                        EXPECT_TRUE(MIRP_AMS_StopListen(iHandle));
                    }
                });
            }
            for (auto& h : hosts) h.join();
            CCoreDeviceManager* pStore = NETDovek::GetAMSDeviceManager();
            ASSERT_NE(nullptr, pStore);
            EXPECT_EQ(60u, pStore->GetDeviceCount());
            EXPECT_TRUE(MIRP_AMS_Fini());
        },
        120, "exports from many threads");
    EXPECT_EQ(0, Ctrl()->GetUseCount()->load());
}

}  // namespace

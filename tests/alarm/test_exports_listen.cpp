// StartListen and StopListen of both families: time-out limits as the server link
// receives them, the table of ten listeners, addresses in use; and the same over
// the real MQTT server link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "alarm/ListenServer.h"
#include "ams_ctrl_test_util.h"
#include "link/server/ServerLinkBase.h"
#include "link/server/ServerLinkMgr.h"

using namespace amstest;

namespace {

// A server link that only records what it was started with.
struct FakeLinks {
    // Guards the maps and the counter below, since listeners are started and stopped from several
    // host threads at once in FiniWhileStartListenRuns.
    static std::mutex cs;
    // Holds one entry per link created and not yet destroyed, so its size is the number of running
    // listeners as the link layer sees it.
    static std::map<int32_t, SERVER_LINK_COND> live;
    // The stored condition copies only the pointer pLocalIP, so the text itself is copied here
    // while Create still has it.
    static std::map<int32_t, std::string> ips;
    static int32_t next;

    static int32_t Create(const SERVER_LINK_COND* pCond)
    {
        std::lock_guard<std::mutex> lock(cs);
        const int32_t iHandle = next++;
        live[iHandle] = *pCond;
        ips[iHandle] = pCond->pLocalIP != nullptr ? pCond->pLocalIP : "";
        return iHandle;
    }
    static void Destroy(DWORD dwHandle)
    {
        std::lock_guard<std::mutex> lock(cs);
        live.erase((int32_t)dwHandle);
    }
    static int32_t Send(DWORD, const SERVER_LINK_SEND_PARAM*) { return 0; }
    static void Close(DWORD, DWORD) {}
    // Handles only grow, so the highest key is the newest link. At least one link must be live:
    // rbegin of an empty map is undefined, which is why callers first assert that StartListen
    // succeeded.
    static SERVER_LINK_COND Last()
    {
        std::lock_guard<std::mutex> lock(cs);
        return live.rbegin()->second;
    }
    static size_t Count()
    {
        std::lock_guard<std::mutex> lock(cs);
        return live.size();
    }
};
std::mutex FakeLinks::cs;
std::map<int32_t, SERVER_LINK_COND> FakeLinks::live;
std::map<int32_t, std::string> FakeLinks::ips;
// Link handles start at 100, outside the 0 to 9 that listen handles take, so one cannot pass for
// the other. No test resets the counter.
int32_t FakeLinks::next = 100;

// The entries are positional and must follow the member order of AMS_SERVER_LINK_OPS. The object
// is static, so the address passed to SetServerLinkOps stays valid for the whole run.
const AMS_SERVER_LINK_OPS kFakeOps = {
    FakeLinks::Create, FakeLinks::Destroy, FakeLinks::Send, FakeLinks::Close, nullptr, nullptr, nullptr};

class ListenTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(&kFakeOps);
        ASSERT_TRUE(Init());
    }
    void TearDown() override
    {
        // Some tests end with listeners still running. The fake operations stay in place until the
        // base class has torn down, and only then does nullptr bring back the core's own link.
        AmsTest::TearDown();
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);
    }
};

// Installs no operations and so runs on the core's MQTT link. Ports are really bound here, hence
// FreePort instead of fixed numbers.
class RealLinkTest : public AmsTest {
protected:
    void SetUp() override
    {
        AmsTest::SetUp();
        ASSERT_TRUE(Init());
    }
};

TEST_F(ListenTest, MirpTimeOutLimits)
{
    // Seconds given by the host against milliseconds at the link: 0 selects the default of 30 s, 1
    // to 900 are multiplied by 1000, and anything above 900 is cut to 900000.
    const std::pair<DWORD, DWORD> cases[] = {{0, 30000},    {1, 1000},     {45, 45000},
                                             {900, 900000}, {901, 900000}, {0xFFFFFFFF, 900000}};
    for (const auto& c : cases) {
        // Each round uses port 7700 again, which works only because the round before stopped its
        // listener and so released the address.
        MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", 7700, c.first);
        const LONG iHandle = MIRP_AMS_StartListen(&struParam);
        ASSERT_GE(iHandle, 0) << c.first;
        EXPECT_EQ(0u, MIRP_AMS_GetLastError());
        const SERVER_LINK_COND struCond = FakeLinks::Last();
        EXPECT_EQ(c.second, struCond.dwRecvTimeOut) << c.first;
        EXPECT_EQ(SERVER_LINK_PRO_MQTT, struCond.byProType);
        ASSERT_TRUE(MIRP_AMS_StopListen(iHandle));
    }
}

TEST_F(ListenTest, NetTimeOutIsTheProductOfItsFactors)
{
    // The time-out in seconds is dwBase times dwCount, then limited as for the other family: 5 x 9
    // = 45 gives 45000, 10 x 100 = 1000 is cut to 900000, and a zero factor gives the default
    // 30000. In 32 bits 0x10000 x 0x10000 would wrap to 0 and come out as 30000, which the last
    // row rules out.
    struct Case {
        DWORD dwBase, dwCount, dwMs;
    } cases[] = {{10, 100, 900000},
                 {0, 100, 30000},
                 {10, 0, 30000},
                 {5, 9, 45000},
                 {30, 30, 900000},
                 {30, 31, 900000},
                 // A product that does not fit 32 bits is still far above 900 seconds.
                 {0x10000, 0x10000, 900000}};
    for (const Case& c : cases) {
        NET_DALARM_LISTEN_PARAM struParam = NetListen("127.0.0.1", 7701, c.dwBase, c.dwCount);
        const LONG iHandle = NET_DALARM_StartListen(&struParam);
        ASSERT_GE(iHandle, 0) << c.dwBase << "x" << c.dwCount;
        EXPECT_EQ(c.dwMs, FakeLinks::Last().dwRecvTimeOut) << c.dwBase << "x" << c.dwCount;
        ASSERT_TRUE(NET_DALARM_StopListen(iHandle));
    }
}

TEST_F(ListenTest, ListenerKeepsTheHostsCallbackInItsForm)
{
    MIRP_AMS_LISTEN_PARAM struMirp = MirpListen("127.0.0.1", 7702, 5);
    // The structure's own address serves as a marker that differs for each listener, so a mix-up
    // of the two user pointers would show.
    struMirp.pUserData = &struMirp;
    const LONG iMirp = MIRP_AMS_StartListen(&struMirp);
    ASSERT_GE(iMirp, 0);
    NET_DALARM_LISTEN_PARAM struNet = NetListen("127.0.0.1", 7703, 2, 3);
    struNet.pUserData = &struNet;
    const LONG iNet = NET_DALARM_StartListen(&struNet);
    ASSERT_GE(iNet, 0);

    NETDovek::CCoreAMSServerManager* pManager = NETDovek::GetAMSServerManager();
    ASSERT_NE(nullptr, pManager);
    // Copies the parameters out under the member's read lock, so the result stays usable after the
    // unlock. The checks are EXPECT because a fatal assertion cannot be used in a lambda that
    // returns a value, and an early return would skip ReadUnlockMember.
    auto kept = [&](LONG iHandle) {
        AMS_LISTEN_PARAM struKept;
        memset(&struKept, 0, sizeof(struKept));
        EXPECT_TRUE(pManager->ReadLockMember(iHandle));
        auto* pServer = dynamic_cast<NETDovek::CCoreAMSServer*>(pManager->GetMember(iHandle));
        EXPECT_NE(nullptr, pServer);
        if (pServer != nullptr) pServer->GetListenParam(&struKept);
        pManager->ReadUnlockMember(iHandle);
        return struKept;
    };
    const AMS_LISTEN_PARAM struM = kept(iMirp);
    EXPECT_STREQ("127.0.0.1", struM.szIP);
    EXPECT_EQ(7702, struM.wPort);
    // Only the callback of the family that started the listener is set; the other one stays null.
    EXPECT_EQ(reinterpret_cast<void*>(OnAlarm), reinterpret_cast<void*>(struM.fnMsgCb));
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(struM.fnKAVUMsgCb));
    EXPECT_EQ(&struMirp, struM.pUserData);
    EXPECT_EQ(5u, struM.dwTimeOut);
    const AMS_LISTEN_PARAM struN = kept(iNet);
    EXPECT_EQ(7703, struN.wPort);
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(struN.fnMsgCb));
    EXPECT_EQ(reinterpret_cast<void*>(OnKavu), reinterpret_cast<void*>(struN.fnKAVUMsgCb));
    EXPECT_EQ(&struNet, struN.pUserData);
    // The listener keeps seconds, here 2 x 3 = 6, while the link is given milliseconds.
    EXPECT_EQ(6u, struN.dwTimeOut);
}

TEST_F(ListenTest, TenListenersThenTableFull)
{
    std::vector<LONG> handles;
    for (int i = 0; i < 10; i++) {
        MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", (WORD)(7710 + i));
        const LONG iHandle = MIRP_AMS_StartListen(&struParam);
        ASSERT_GE(iHandle, 0) << i;
        // The handle is the slot in the table of ten, so it lies between 0 and 9.
        ASSERT_LE(iHandle, 9);
        handles.push_back(iHandle);
    }
    // Port 7720 is not used by the ten listeners on 7710 to 7719, so the refusal can only come
    // from the full table.
    MIRP_AMS_LISTEN_PARAM struEleventh = MirpListen("127.0.0.1", 7720);
    EXPECT_EQ(-1, MIRP_AMS_StartListen(&struEleventh));
    EXPECT_EQ(46u, MIRP_AMS_GetLastError());
    // Both families share one table: ten listeners of the first leave no slot for the second.
    NET_DALARM_LISTEN_PARAM struNet = NetListen("127.0.0.1", 7721, 1, 1);
    EXPECT_EQ(-1, NET_DALARM_StartListen(&struNet));
    EXPECT_EQ(46u, NET_DALARM_GetLastError());

    // A freed slot is taken again.
    ASSERT_TRUE(MIRP_AMS_StopListen(handles[3]));
    const LONG iAgain = MIRP_AMS_StartListen(&struEleventh);
    EXPECT_GE(iAgain, 0);
    // Ten links again: the stopped one was destroyed, the new one created, and the two refused
    // starts left none behind.
    EXPECT_EQ(10u, FakeLinks::Count());
}

TEST_F(ListenTest, AddressInUse)
{
    MIRP_AMS_LISTEN_PARAM struAny = MirpListen("0.0.0.0", 7660);
    const LONG iAny = MIRP_AMS_StartListen(&struAny);
    ASSERT_GE(iAny, 0);
    struct Case {
        const char* pIP;
        WORD wPort;
        bool bUsed;
    } cases[] = {
        {"10.0.0.5", 7660, true}, {"127.0.0.1", 7660, true}, {"0.0.0.0", 7660, true}, {"10.0.0.5", 7661, false}};
    // The wildcard listener belongs to the other family, so the rows also show that the address
    // check spans both. The last row differs only in its port and is accepted.
    for (const Case& c : cases) {
        NET_DALARM_LISTEN_PARAM struParam = NetListen(c.pIP, c.wPort, 1, 1);
        const LONG iHandle = NET_DALARM_StartListen(&struParam);
        if (c.bUsed) {
            EXPECT_EQ(-1, iHandle) << c.pIP << ":" << c.wPort;
            EXPECT_EQ(17u, MIRP_AMS_GetLastError());
        } else {
            EXPECT_GE(iHandle, 0) << c.pIP << ":" << c.wPort;
        }
    }
    // Once the wildcard listener is gone the port is free for one address.
    ASSERT_TRUE(MIRP_AMS_StopListen(iAny));
    MIRP_AMS_LISTEN_PARAM struOne = MirpListen("10.0.0.5", 7660);
    EXPECT_GE(MIRP_AMS_StartListen(&struOne), 0);
}

TEST_F(ListenTest, StopListenCodes)
{
    // An empty table answers 12 for any handle.
    EXPECT_FALSE(MIRP_AMS_StopListen(4));
    EXPECT_EQ(12u, MIRP_AMS_GetLastError());
    // Handle 10 is outside the table, yet the code is 12: an empty table is noticed before the
    // range is checked. Below, with one listener running, the same handle gives 17.
    EXPECT_FALSE(MIRP_AMS_StopListen(10));
    EXPECT_EQ(12u, MIRP_AMS_GetLastError());
    MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", 7730);
    const LONG iHandle = MIRP_AMS_StartListen(&struParam);
    ASSERT_GE(iHandle, 0);
    // With a listener: a free slot 12, a handle outside the table 17.
    EXPECT_FALSE(MIRP_AMS_StopListen(iHandle == 4 ? 5 : 4));
    EXPECT_EQ(12u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(MIRP_AMS_StopListen(10));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    EXPECT_FALSE(NET_DALARM_StopListen(-1));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    // Started through one family and stopped through the other, as the handles are common to both.
    EXPECT_TRUE(NET_DALARM_StopListen(iHandle));
    EXPECT_EQ(0u, MIRP_AMS_GetLastError());
    EXPECT_EQ(0u, FakeLinks::Count());
}

TEST_F(ListenTest, LastFiniStopsEveryListener)
{
    for (int i = 0; i < 3; i++) {
        MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", (WORD)(7740 + i));
        ASSERT_GE(MIRP_AMS_StartListen(&struParam), 0);
    }
    EXPECT_EQ(3u, FakeLinks::Count());
    // SetUp initialised once, so this Fini is the last one. The links must already be gone when it
    // returns, as the count is read straight after.
    ASSERT_TRUE(MIRP_AMS_Fini());
    EXPECT_EQ(0u, FakeLinks::Count());
}

TEST_F(ListenTest, FiniWhileStartListenRuns)
{
    // Hosts that start and stop listeners while another thread ends the library:
    // every call returns and the last Fini completes.
    RunWithWatchdog(
        [] {
            for (int round = 0; round < 20; round++) {
                std::atomic<bool> bStop{false};
                std::vector<std::thread> hosts;
                for (int t = 0; t < 4; t++) {
                    // The flag is taken by reference and must outlive the threads, which are
                    // joined before the round ends. The index is taken by value, giving each
                    // thread its own port from 7800 to 7803, so the threads do not refuse each
                    // other's address.
                    hosts.emplace_back([&bStop, t] {
                        while (!bStop.load()) {
                            MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", (WORD)(7800 + t));
                            const LONG iHandle = MIRP_AMS_StartListen(&struParam);
                            // A negative handle is expected here once Fini has run; the thread
                            // simply tries again until it is told to stop.
                            if (iHandle >= 0) MIRP_AMS_StopListen(iHandle);
                        }
                    });
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_TRUE(MIRP_AMS_Fini());
                // Set only after Fini has returned, so the hosts keep calling during the shutdown
                // and after it.
                bStop = true;
                for (auto& h : hosts) h.join();
                // Counted after the join, when no call is in flight: a start that overlapped Fini
                // must not leave a link behind.
                EXPECT_EQ(0u, FakeLinks::Count()) << "round " << round;
                // Readies the next round, and after the last one leaves the library initialised as
                // SetUp did.
                ASSERT_TRUE(Init());
            }
        },
        120, "Fini racing StartListen");
}

TEST_F(RealLinkTest, ListensAndReleasesThePort)
{
    const WORD wPort = dtest::FreePort();
    MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", wPort, 45);
    const LONG iHandle = MIRP_AMS_StartListen(&struParam);
    ASSERT_GE(iHandle, 0) << MIRP_AMS_GetLastError();
    // A device can connect.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    close(s);
    // The same port on every address is refused by the table before any bind.
    MIRP_AMS_LISTEN_PARAM struAny = MirpListen("0.0.0.0", wPort);
    EXPECT_EQ(-1, MIRP_AMS_StartListen(&struAny));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());
    ASSERT_TRUE(MIRP_AMS_StopListen(iHandle));
    // Stopped: the port can be listened on again.
    const LONG iAgain = MIRP_AMS_StartListen(&struAny);
    EXPECT_GE(iAgain, 0) << MIRP_AMS_GetLastError();
}

TEST_F(RealLinkTest, TimeOutReachesTheServerLink)
{
    // The MQTT server link itself holds the limited time-out in milliseconds.
    struct Case {
        bool bNet;
        // For the first family dwA is the time-out in seconds and dwB is not used; for the other
        // the two are the factors.
        DWORD dwA, dwB, dwMs;
    } cases[] = {{false, 45, 0, 45000},
                 {false, 0, 0, 30000},
                 {false, 901, 0, 900000},
                 {true, 10, 100, 900000},
                 {true, 0, 7, 30000}};
    for (const Case& c : cases) {
        const WORD wPort = dtest::FreePort();
        LONG iHandle;
        if (c.bNet) {
            NET_DALARM_LISTEN_PARAM struParam = NetListen("127.0.0.1", wPort, c.dwA, c.dwB);
            iHandle = NET_DALARM_StartListen(&struParam);
        } else {
            MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", wPort, c.dwA);
            iHandle = MIRP_AMS_StartListen(&struParam);
        }
        ASSERT_GE(iHandle, 0) << MIRP_AMS_GetLastError();
        NETDovek::CCoreAMSServerManager* pManager = NETDovek::GetAMSServerManager();
        ASSERT_TRUE(pManager->ReadLockMember(iHandle));
        auto* pServer = dynamic_cast<NETDovek::CCoreAMSServer*>(pManager->GetMember(iHandle));
        const int32_t iLink = pServer != nullptr ? pServer->GetServerLinkHandle() : -1;
        // Released before the assertion below, which would otherwise return from the test with the
        // listener still locked. It also means the listener lock is not held while the link's lock
        // is taken.
        pManager->ReadUnlockMember(iHandle);
        ASSERT_GE(iLink, 0);
        Kavrin::CServerLinkMgr* pLinks = Core()->GetServerLinkMgr();
        ASSERT_NE(nullptr, pLinks);
        ASSERT_TRUE(pLinks->ReadLockMember(iLink));
        auto* pLink = dynamic_cast<Kavrin::CServerLinkBase*>(pLinks->GetMember(iLink));
        // Not a fatal check, since returning here would leave the link read-locked.
        EXPECT_NE(nullptr, pLink);
        if (pLink != nullptr) {
            EXPECT_EQ(c.dwMs, pLink->GetRecvTimeOut()) << c.dwA << " " << c.dwB;
        }
        pLinks->ReadUnlockMember(iLink);
        ASSERT_TRUE(MIRP_AMS_StopListen(iHandle));
    }
}

TEST_F(RealLinkTest, PortHeldByAnotherProcessFails)
{
    // This socket is unknown to the listener table, so the table's address check does not catch it
    // and the start has to fail when the real link takes the port.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one; getsockname below reads back which.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(s, 4));
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
    MIRP_AMS_LISTEN_PARAM struParam = MirpListen("127.0.0.1", ntohs(a.sin_port));
    EXPECT_EQ(-1, MIRP_AMS_StartListen(&struParam));
    EXPECT_NE(0u, MIRP_AMS_GetLastError());
    close(s);
    // Nothing of the failed start is left: all ten slots are free.
    std::set<WORD> ports;
    while (ports.size() < 10) ports.insert(dtest::FreePort());
    // The set has dropped repeated ports, as a duplicate would be refused as an address in use.
    // With ten distinct ones, a slot still held by the failed start would make the last start
    // return -1.
    for (WORD wFree : ports) {
        MIRP_AMS_LISTEN_PARAM struFree = MirpListen("127.0.0.1", wFree);
        EXPECT_GE(MIRP_AMS_StartListen(&struFree), 0) << wFree;
    }
}

}  // namespace

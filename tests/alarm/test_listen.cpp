// Listen servers and their manager: the server link each one starts, addresses in
// use, the table of ten, a start whose server link fails, and the parameter lines.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "alarm_log_test_util.h"
#include "alarm_server_test_util.h"

using namespace alarmtest;

namespace {

// Adds nothing to ServerTest beyond a suite name of its own. Each test calls Init, starts servers
// through StartMirp and then compares two views of the outcome: the links FakeLink still counts as
// alive and the members the manager's table holds. The two must agree after a start, a stop or a
// refusal.
class Listen : public ServerTest {};

TEST_F(Listen, ServerLinkStartCondition)
{
    Init();
    const LONG iListen = StartMirp("127.0.0.1", 7660, 45);
    ASSERT_GE(iListen, 0);
    // LastHandle is the link made by the start just above, so no other start may come between the
    // two.
    const SERVER_LINK_COND cond = FakeLink::Get().Cond(FakeLink::Get().LastHandle());
    EXPECT_STREQ("127.0.0.1", cond.pLocalIP);
    EXPECT_EQ(7660, cond.wPort);
    EXPECT_EQ(SERVER_LINK_PRO_MQTT, cond.byProType);
    // The 45 passed to StartMirp reaches the link times 1000, 45 * 1000 = 45000, while the listen
    // parameters read back further down still hold 45.
    EXPECT_EQ(45000u, cond.dwRecvTimeOut);
    // 4194304 is 4 * 1024 * 1024, the same for both directions.
    EXPECT_EQ(4194304u, cond.dwSendMult);
    EXPECT_EQ(4194304u, cond.dwRecvMult);
    EXPECT_EQ(0, cond.byManagerMode);
    EXPECT_EQ(0u, cond.dwLinkTimeOut);
    EXPECT_NE(nullptr, cond.fnDataCallBack);
    EXPECT_NE(nullptr, cond.pUserData);
    AMS_LISTEN_PARAM struParam;
    // The member pointer is used between this lock and ReadUnlockMember, and the lock is given
    // back before StopListen removes the member.
    ASSERT_TRUE(NETDovek::GetAMSGlobalCtrl()->GetAMSServerManager()->ReadLockMember(iListen));
    auto* pServer = dynamic_cast<NETDovek::CCoreAMSServer*>(Manager()->GetMember(iListen));
    ASSERT_NE(nullptr, pServer);
    pServer->GetListenParam(&struParam);
    EXPECT_EQ(FakeLink::Get().LastHandle(), pServer->GetServerLinkHandle());
    Manager()->ReadUnlockMember(iListen);
    EXPECT_EQ(45u, struParam.dwTimeOut);
    EXPECT_EQ((void*)&Host::OnMirp, (void*)struParam.fnMsgCb);
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(0u, FakeLink::Get().LiveCount());
}

// Two starts in a row, with the first still listening when the second is tried.
struct AddrCase {
    const char* pFirstIP;
    WORD wFirstPort;
    const char* pSecondIP;
    WORD wSecondPort;
    bool bSecondStarts;
};

TEST_F(Listen, AddressesInUse)
{
    Init();
    const AddrCase cases[] = {
        {"0.0.0.0", 7660, "10.0.0.5", 7660, false},  {"10.0.0.5", 7660, "0.0.0.0", 7660, false},
        {"10.0.0.5", 7660, "10.0.0.5", 7660, false}, {"10.0.0.5", 7660, "10.0.0.5", 7661, true},
        {"10.0.0.5", 7660, "10.0.0.6", 7660, true},  {"0.0.0.0", 7660, "0.0.0.0", 7661, true},
    };
    for (const AddrCase& c : cases) {
        SCOPED_TRACE(std::string(c.pFirstIP) + " then " + c.pSecondIP + ":" + std::to_string(c.wSecondPort));
        const LONG iFirst = StartMirp(c.pFirstIP, c.wFirstPort);
        ASSERT_GE(iFirst, 0);
        const LONG iSecond = StartMirp(c.pSecondIP, c.wSecondPort);
        if (c.bSecondStarts) {
            EXPECT_GE(iSecond, 0);
            EXPECT_NE(iFirst, iSecond);
            EXPECT_TRUE(MIRP_AMS_StopListen(iSecond));
        } else {
            EXPECT_EQ(-1, iSecond);
            // A failed server link gives the same 17 in FailedServerLinkLeavesNothingBehind, so
            // the code alone does not tell the two causes apart.
            EXPECT_EQ(17u, MIRP_AMS_GetLastError());
        }
        // Each row must end with nothing listening, or its addresses would clash with the next
        // row's. The count of 0 also shows that a refused second start left no link.
        EXPECT_TRUE(MIRP_AMS_StopListen(iFirst));
        EXPECT_EQ(0u, FakeLink::Get().LiveCount());
    }
}

TEST_F(Listen, TenListenersAndHandleReuse)
{
    Init();
    LONG iHandles[10];
    // Ten different ports, 7700 to 7709, keep the address rule out of the way. The handles double
    // as table indexes, hence the range 0 to 9.
    for (int i = 0; i < 10; i++) {
        iHandles[i] = StartMirp("127.0.0.1", (WORD)(7700 + i));
        ASSERT_GE(iHandles[i], 0);
        ASSERT_LT(iHandles[i], 10);
    }
    // Port 7710 is used by none of the ten, so the refusal comes from the full table and carries
    // 46 instead of the 17 of a clash.
    EXPECT_EQ(-1, StartMirp("127.0.0.1", 7710));
    EXPECT_EQ(46u, MIRP_AMS_GetLastError());
    ASSERT_TRUE(MIRP_AMS_StopListen(iHandles[3]));
    EXPECT_FALSE(MIRP_AMS_StopListen(iHandles[3]));
    EXPECT_EQ(12u, MIRP_AMS_GetLastError());
    // 7703 is 7700 + 3, the address just given up. Slot 3 is the one free slot, so the new handle
    // has to equal the old one.
    const LONG iAgain = StartMirp("127.0.0.1", 7703);
    EXPECT_EQ(iHandles[3], iAgain);
    EXPECT_EQ(10u, Manager()->GetMemberNum());
    EXPECT_EQ(10u, FakeLink::Get().LiveCount());
}

TEST_F(Listen, FailedServerLinkLeavesNothingBehind)
{
    Init();
    // The failure stays switched on until it is set back to false, which must happen before the
    // second start.
    FakeLink::Get().FailCreate(true);
    EXPECT_EQ(-1, StartMirp("127.0.0.1", 7660));
    EXPECT_EQ(17u, MIRP_AMS_GetLastError());  // the link's own code
    EXPECT_EQ(0u, Manager()->GetMemberNum());
    FakeLink::Get().FailCreate(false);
    // The same address is free again and the slot is reused.
    const LONG iListen = StartMirp("127.0.0.1", 7660);
    EXPECT_GE(iListen, 0);
    EXPECT_LT(iListen, 10);
    EXPECT_EQ(1u, Manager()->GetMemberNum());
    EXPECT_EQ(1u, FakeLink::Get().LiveCount());
}

using alarmlog::ReadLogs;

TEST_F(Listen, ParameterLines)
{
    Init();
    const std::string strLogDir = m_strDir + "/logs/";
    ASSERT_TRUE(MIRP_AMS_SetLogToFile(3, strLogDir.c_str(), 0));
    const LONG iListen = StartMirp("127.0.0.1", 7660);
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "t", "x")));
    // The expected lines contain dwAlarmCount[1], so the alarm has to be counted before anything
    // is printed.
    ASSERT_TRUE(PollUntil([&] { return AlarmCount(iListen) == 1; }));
    Manager()->PrintParam(1);
    Manager()->PrintParam(0);
    const std::string strHandle = std::to_string(iListen);
    // These are fragments of lines. StartTime[20 stops after the first two digits of the year
    // because the rest changes with each run, and the count that follows the time is therefore a
    // fragment of its own.
    const std::vector<std::string> expected = {
        "CCoreAMSServerManager, ServerCount[1]",
        "CCoreAMSServerManager, iListenHandle[" + strHandle + "], TCP, Addr[127.0.0.1:7660], StartTime[20",
        "], dwAlarmCount[1]",
        "CCoreAMSServerManager::PrintParam, iListenHandle[" + strHandle + "], dwAlarmCount[1]",
    };
    for (const std::string& strLine : expected) {
        // The log files are read afresh on each try, since a line may reach them after the print
        // has returned.
        EXPECT_TRUE(PollUntil([&] { return ReadLogs(strLogDir).find(strLine) != std::string::npos; })) << strLine;
    }
}

// The generic manager's print: the same shape under its own head, without counts.
TEST_F(Listen, GenericParameterLines)
{
    Init();
    const std::string strLogDir = m_strDir + "/logs/";
    ASSERT_TRUE(MIRP_AMS_SetLogToFile(3, strLogDir.c_str(), 0));
    const LONG iFirst = StartMirp("127.0.0.1", 7660);
    const LONG iSecond = StartMirp("0.0.0.0", 7661);
    ASSERT_GE(iFirst, 0);
    ASSERT_GE(iSecond, 0);
    Manager()->PrintServers();
    const std::vector<std::string> expected = {
        "ServerManager: ServerCount[2]",
        "ServerManager: iListenHandle[" + std::to_string(iFirst) + "], TCP, Addr[127.0.0.1:7660], StartTime[20",
        "ServerManager: iListenHandle[" + std::to_string(iSecond) + "], TCP, Addr[0.0.0.0:7661], StartTime[20",
    };
    for (const std::string& strLine : expected) {
        EXPECT_TRUE(PollUntil([&] { return ReadLogs(strLogDir).find(strLine) != std::string::npos; })) << strLine;
    }
    const std::string strLogs = ReadLogs(strLogDir);
    // Visits each server line, cutting it at its newline and searching on from at + 1. It has to
    // follow the polling above: with no line written yet the loop would find nothing and check
    // nothing.
    for (size_t at = strLogs.find("ServerManager: iListenHandle["); at != std::string::npos;
         at = strLogs.find("ServerManager: iListenHandle[", at + 1)) {
        const std::string strLine = strLogs.substr(at, strLogs.find('\n', at) - at);
        EXPECT_EQ(std::string::npos, strLine.find("dwAlarmCount")) << strLine;
    }
}

// The walk reaches the hook of the manager's own class once per index, in order.
TEST_F(Listen, WalkCallsTheHookForEveryIndex)
{
    Init();
    struct Walker : NETDovek::CMIRPAMSServerManager {
        Walker() : CMIRPAMSServerManager(10) {}
        void OnIndex(int32_t iIndex) override { seen.push_back(iIndex); }
        std::vector<int32_t> seen;
    } walker;
    ASSERT_TRUE(walker.CheckResource());
    // No server was started in this manager, so the ten indexes show that empty slots are walked
    // as well.
    walker.WalkIndexes();
    EXPECT_EQ(walker.seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The manager's own hook does nothing: the walk of the live manager changes no server.
    ASSERT_GE(StartMirp("127.0.0.1", 7660), 0);
    Manager()->WalkIndexes();
    EXPECT_EQ(1u, Manager()->GetMemberNum());
}

}  // namespace

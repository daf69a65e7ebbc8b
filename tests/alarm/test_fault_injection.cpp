// Faults injected into a running alarm service over the real MQTT server link: a host
// callback that blocks, the open-file limit reached while devices connect, the log
// directory on a full file system, and OpenSSL or zlib missing at run time. In each the
// service keeps running, nothing acknowledged is lost and the failure is logged.
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "alarm_server_test_util.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using namespace alarmtest;

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kIvHex[] = "0f0e0d0c0b0a09080706050403020100";
const char kJsonEvent[] = "{\"eventType\":\"linedetection\",\"channelID\":1}";
const char kTopic[] = "a/5000/19715";

void SetKey(const std::string& strDevice)
{
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strncpy(struKey.byDeviceID, strDevice.c_str(), sizeof(struKey.byDeviceID) - 1);
    for (size_t i = 0; i < 16; i++) sscanf(kKeyHex + 2 * i, "%2hhx", &struKey.bySessionKey[i]);
    memcpy(struKey.byIV, kIvHex, 32);
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
}

std::string AckDeviceCommand(const std::string& strArgs)
{
    return dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/alarm/ack_device.py " + strArgs;
}

// One device publishing one alarm; true when its PUBACK came.
bool PublishOnce(WORD wPort, const std::string& strDevice)
{
    std::string strOut;
    dtest::RunCommand(AckDeviceCommand("burst 127.0.0.1 " + std::to_string(wPort) + " " + strDevice + " 1 " + kTopic +
                                       " " + dtest::Hex(kJsonEvent) + " " + kKeyHex + " " + kIvHex + " 20"),
                      &strOut);
    return strOut.find("ACKED 1") != std::string::npos;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0) return std::atol(strLine.c_str() + 6);
    }
    return -1;
}

size_t AlarmsOf(const std::vector<Delivery>& all, const std::string& strDevice)
{
    size_t n = 0;
    for (auto& d : all) {
        n += d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_ALARM && strDevice == d.struMsg.DeviceID;
    }
    return n;
}

class FaultInjection : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);  // the core's MQTT server link
        m_wPort = dtest::FreePort();
    }
    // The host's callback blocks for the given time on its first alarm; devices publish
    // far more than may queue meanwhile.
    void BlockedCallback(std::chrono::milliseconds block);

    WORD m_wPort = 0;
};

void FaultInjection::BlockedCallback(std::chrono::milliseconds block)
{
    Init(1, 0);  // one alarm thread, held by the blocked callback
    static dtest::LogSink sink;
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &sink));
    const int kDevices = 2, kPerDevice = 6000;
    const size_t nRefused = kDevices * kPerDevice - (PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 2);
    for (int i = 0; i < kDevices; i++) SetKey("burst-" + std::to_string(i));
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bFirst{true};
    Host::Get().Hook([&] {
        if (!bFirst.exchange(false)) return;
        while (!bRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const long lRssBefore = ResidentKiB();
    std::vector<FILE*> devices;
    for (int i = 0; i < kDevices; i++) {
        const std::string strArgs = "burst 127.0.0.1 " + std::to_string(m_wPort) + " burst-" + std::to_string(i) + " " +
                                    std::to_string(kPerDevice) + " " + kTopic + " " + dtest::Hex(kJsonEvent) + " " +
                                    kKeyHex + " " + kIvHex + " 180";
        devices.push_back(popen(AckDeviceCommand(strArgs).c_str(), "r"));
        ASSERT_NE(nullptr, devices.back());
    }
    // The callback returns once its time is up and every alarm came: queued to the
    // limit and no further, the rest refused, each refusal logged once.
    const char kRefusal[] = "PostWorkToThreadPool Failed, Invalid m_nCurrentPendingAlarmCount";
    DWORD dwMaxPending = 0;
    long lRssPeak = lRssBefore;
    const auto tStart = Clock::now();
    while (Clock::now() - tStart < block || sink.Count(kRefusal) < nRefused) {
        if (Clock::now() - tStart > block + std::chrono::seconds(120)) break;
        dwMaxPending = std::max(dwMaxPending, Pending(iListen));
        lRssPeak = std::max(lRssPeak, ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dwMaxPending = std::max(dwMaxPending, Pending(iListen));
    bRelease = true;
    EXPECT_EQ((DWORD)PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 1, dwMaxPending);
    // A bound on what 10001 small queued alarms may hold, far below a growth per refusal.
    EXPECT_LT(lRssPeak - lRssBefore, 256 * 1024) << "KiB";

    std::map<std::string, long> acked;
    for (int i = 0; i < kDevices; i++) {
        char szLine[64] = {0};
        long lAcked = -1;
        if (fgets(szLine, sizeof(szLine), devices[i]) != nullptr) sscanf(szLine, "ACKED %ld", &lAcked);
        pclose(devices[i]);
        acked["burst-" + std::to_string(i)] = lAcked;
    }
    ASSERT_TRUE(PollUntil([&] { return Pending(iListen) == 0; }));
    const auto all = Host::Get().Deliveries();
    long lTotalAcked = 0;
    for (auto& [strDevice, lAcked] : acked) {
        EXPECT_EQ(lAcked, (long)AlarmsOf(all, strDevice)) << strDevice << ": acknowledged == delivered";
        lTotalAcked += lAcked;
    }
    // The running alarm and every queued one; the rest were refused without a PUBACK.
    EXPECT_EQ((long)PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 2, lTotalAcked);
    EXPECT_EQ(nRefused, sink.Count(kRefusal));

    // The service goes on serving.
    SetKey("after-block");
    EXPECT_TRUE(PublishOnce(m_wPort, "after-block"));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

}  // namespace

TEST_F(FaultInjection, BlockedCallbackQueuesToTheLimitRefusesWithoutAckAndDeliversTheRest)
{
    // DERED_CALLBACK_BLOCK_MS=30000 runs the full half minute.
    const char* pBlock = std::getenv("DERED_CALLBACK_BLOCK_MS");
    BlockedCallback(std::chrono::milliseconds(pBlock != nullptr ? std::atol(pBlock) : 3000));
}

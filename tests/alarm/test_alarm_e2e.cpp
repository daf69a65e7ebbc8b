// End to end over the real MQTT server link: devices (mosquitto_pub, and a raw
// python3 device for the exact answer frames) publish AES-encrypted alarms that
// reach the host's callback with the right records, and are answered.
#include <poll.h>
#include <stdio.h>

#include <fstream>
#include <semaphore>
#include <sstream>

#include "alarm_server_test_util.h"
#include "crypto/CryptoPadding.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using namespace alarmtest;

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kIvHex[] = "0f0e0d0c0b0a09080706050403020100";
const char kJsonEvent[] = "{\"eventType\":\"linedetection\",\"channelID\":1}";
const char kHttpRequest[] =
    "POST /alarm HTTP/1.1\r\nHost: device\r\nContent-Type: application/json\r\nContent-Length: 44\r\n\r\n"
    "{\"eventType\":\"linedetection\",\"channelID\":1}";
const char kHttpAnswer[] = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";

using dtest::Hex;

void Unhex(const char* pHex, BYTE* pOut, size_t n)
{
    for (size_t i = 0; i < n; i++) sscanf(pHex + 2 * i, "%2hhx", &pOut[i]);
}

class AlarmE2E : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);  // the core's MQTT server link
        m_wPort = dtest::FreePort();
    }

    std::string File(const std::string& strName, const std::string& strData)
    {
        const std::string strPath = m_strDir + "/" + strName;
        std::ofstream(strPath, std::ios::binary) << strData;
        return strPath;
    }

    // The key as a host sets it: the raw key in the key field, the IV in hexadecimal.
    void SetHexIvKey(const char* pDevice, BYTE byKeyType)
    {
        MIRP_AMS_DEVICE_KEY struKey;
        memset(&struKey, 0, sizeof(struKey));
        strcpy(struKey.byDeviceID, pDevice);
        Unhex(kKeyHex, struKey.bySessionKey, 16);
        memcpy(struKey.byIV, kIvHex, 32);
        struKey.byKeyType = byKeyType;
        ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    }

    // Encrypts with the openssl command line, as a device's firmware would.
    std::string OpensslEncrypt(const std::string& strPlain, const char* pKey, const char* pIV,
                               const char* pCipher = "-aes-128-cbc")
    {
        const std::string strIn = File("plain.bin", strPlain);
        const std::string strOut = m_strDir + "/enc.bin";
        const std::string strCmd = "openssl enc " + std::string(pCipher) + " -K " + std::string(pKey) + " -iv " + pIV +
                                   " -in " + strIn + " -out " + strOut;
        EXPECT_EQ(0, dtest::RunCommand(strCmd));
        return strOut;
    }

    int MosquittoPub(const char* pDevice, const std::string& strTopic, const std::string& strFile)
    {
        const std::string strCmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_wPort) +
                                   " -V mqttv311 -q 1 -k 20 -i " + pDevice + " -u " + pDevice + " -t '" + strTopic +
                                   "' -f " + strFile;
        return dtest::RunCommand(strCmd);
    }

    // Frames the raw device received: (first byte, body).
    std::vector<std::pair<int, std::string>> RawDevice(const char* pDevice, const std::string& strTopic,
                                                       const std::string& strPayload, bool bEncrypt)
    {
        const std::string strPayloadFile = File("raw-payload.bin", strPayload);
        std::string strCmd = dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/alarm/alarm_device.py 127.0.0.1 " +
                             std::to_string(m_wPort) + " " + pDevice + " '" + strTopic + "' " + strPayloadFile;
        if (bEncrypt) strCmd += std::string(" ") + kKeyHex + " " + kIvHex;
        std::string strOut;
        EXPECT_EQ(0, dtest::RunCommand(strCmd, &strOut));
        std::vector<std::pair<int, std::string>> frames;
        std::istringstream lines(strOut);
        std::string strTag, strFirst, strBody;
        while (lines >> strTag) {
            if (strTag != "FRAME") continue;
            lines >> strFirst;
            std::getline(lines, strBody);
            if (!strBody.empty() && strBody[0] == ' ') strBody.erase(0, 1);
            frames.emplace_back(std::stoi(strFirst, nullptr, 16), strBody);
        }
        return frames;
    }

    // The first delivery that is no connection report: a device's disconnection is
    // reported too, on another alarm thread, so it may come first.
    static Delivery FirstAlarm()
    {
        Delivery found;
        EXPECT_TRUE(PollUntil([&] {
            for (auto& d : Host::Get().Deliveries()) {
                const bool bReport = d.bHeaderForm ? d.struHeader.dwAlarmType == 0 && d.strData.empty()
                                                   : d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_REPORT;
                if (!bReport) {
                    found = d;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }

    // ack_device.py in the background; its lines are read as they come.
    FILE* AckDevice(const std::string& strArgs)
    {
        const std::string strCmd = dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/alarm/ack_device.py " + strArgs;
        return popen(strCmd.c_str(), "r");
    }
    // The next line of the device within iMillis ("" when none came). Read byte by
    // byte from the pipe, so that nothing waits in a buffer poll cannot see.
    static std::string NextLine(FILE* pDevice, int iMillis)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMillis);
        std::string strLine;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            struct pollfd pfd = {fileno(pDevice), POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, (int)left.count()) <= 0) return "";
            char c = 0;
            if (read(fileno(pDevice), &c, 1) != 1) return "";
            strLine += c;
            if (c == '\n') return strLine;
        }
    }
    std::string Endpoint() { return "127.0.0.1 " + std::to_string(m_wPort) + " "; }

    WORD m_wPort = 0;
};

TEST_F(AlarmE2E, MosquittoPubAesAlarmReachesTheHost)
{
    Init();
    SetHexIvKey("dev-e2e", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    const std::string strEnc = OpensslEncrypt(kJsonEvent, kKeyHex, kIvHex);
    ASSERT_EQ(0, MosquittoPub("dev-e2e", "site/7/5000/19715/event", strEnc));
    Delivery d = FirstAlarm();
    EXPECT_EQ(iListen, d.iListenHandle);
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_ALARM, d.struMsg.byAlarmType);
    EXPECT_EQ(MIRP_AMS_DATA_TYPE_JSON, d.struMsg.byDataType);
    EXPECT_STREQ("dev-e2e", d.struMsg.DeviceID);
    EXPECT_EQ('\0', d.struMsg.szTopic[0]);
    EXPECT_EQ(std::string(kJsonEvent), d.strInfo);
    // Every delivery counts, the report of the device's disconnection too.
    EXPECT_TRUE(PollUntil([&] {
        const DWORD dwCount = AlarmCount(iListen);
        return dwCount >= 1 && dwCount == Host::Get().Count();
    }));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

TEST_F(AlarmE2E, Sm4KeyAndRawIv)
{
    Init();
    // Key type 2 selects SM4 with a hexadecimal IV.
    SetHexIvKey("dev-sm4", 2);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(0, MosquittoPub("dev-sm4", "s/5000/19715", OpensslEncrypt(kJsonEvent, kKeyHex, kIvHex, "-sm4-cbc")));
    EXPECT_EQ(std::string(kJsonEvent), FirstAlarm().strInfo);

    // Key type 4: key and IV as raw bytes, AES.
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "dev-raw");
    Unhex(kKeyHex, struKey.bySessionKey, 16);
    Unhex(kIvHex, struKey.byIV, 16);
    struKey.byKeyType = 4;
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    ASSERT_EQ(0, MosquittoPub("dev-raw", "s/5000/19715", OpensslEncrypt("{\"eventType\":2}", kKeyHex, kIvHex)));
    // The first device's connection end is reported too: look for the alarm itself.
    Delivery alarm;
    ASSERT_TRUE(PollUntil([&] {
        for (auto& d : Host::Get().Deliveries()) {
            if (strcmp(d.struMsg.DeviceID, "dev-raw") == 0 && d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_ALARM) {
                alarm = d;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ("{\"eventType\":2}", alarm.strInfo);
    EXPECT_EQ(MIRP_AMS_DATA_TYPE_JSON, alarm.struMsg.byDataType);
}

// A device ID of the key record's full 256 bytes (no terminator) is the MQTT client
// identifier of its device, which must find that key; the alarm record carries all of it.
TEST_F(AlarmE2E, DeviceIdOf256BytesFindsItsKey)
{
    Init();
    const std::string strDevice = std::string(250, 'd') + "-id256";
    ASSERT_EQ(256u, strDevice.size());
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    memcpy(struKey.byDeviceID, strDevice.data(), 256);
    Unhex(kKeyHex, struKey.bySessionKey, 16);
    memcpy(struKey.byIV, kIvHex, 32);
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(0, MosquittoPub(strDevice.c_str(), "s/5000/19715", OpensslEncrypt(kJsonEvent, kKeyHex, kIvHex)));
    Delivery d = FirstAlarm();
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_ALARM, d.struMsg.byAlarmType);
    EXPECT_EQ(std::string(kJsonEvent), d.strInfo);
    EXPECT_EQ(strDevice, std::string(d.struMsg.DeviceID, sizeof(d.struMsg.DeviceID)));
}

TEST_F(AlarmE2E, MessageOnAnotherTopicKeepsItsTopic)
{
    Init();
    SetHexIvKey("dev-topic", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    const std::string strEnc = OpensslEncrypt("status:ok", kKeyHex, kIvHex);
    ASSERT_EQ(0, MosquittoPub("dev-topic", "devices/dev-topic/status", strEnc));
    Delivery d = FirstAlarm();
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_TOPIC, d.struMsg.byAlarmType);
    EXPECT_EQ(1, d.struMsg.byDataType);
    EXPECT_STREQ("devices/dev-topic/status", d.struMsg.szTopic);
    EXPECT_EQ("status:ok", d.strInfo);
}

TEST_F(AlarmE2E, NetListenerWithARawKey)
{
    Init();
    NET_DALARM_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "dev-net");
    Unhex(kKeyHex, struKey.bySessionKey, 16);
    ASSERT_TRUE(NET_DALARM_SetDeviceSessionKey(&struKey));
    const LONG iListen = StartNet("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    // Key type 4 with the all-zero IV the older interface stores: the payload cipher then
    // decrypts with the protocol's IV for keys without one.
    const std::string strDefaultIV =
        Hex(std::string(reinterpret_cast<const char*>(Kavrin::g_byCryptoProviderDefaultIV), CRYPTO_PROVIDER_BLOCK));
    const std::string strEnc = OpensslEncrypt(kJsonEvent, kKeyHex, strDefaultIV.c_str());
    ASSERT_EQ(0, MosquittoPub("dev-net", "x/5000/19714", strEnc));
    Delivery d = FirstAlarm();
    ASSERT_TRUE(d.bHeaderForm);
    EXPECT_EQ(iListen, d.iListenHandle);
    EXPECT_EQ((DWORD)KAVU_ALARM_TYPE_WOBRI, d.struHeader.dwAlarmType);
    EXPECT_EQ(sizeof(WOBRI_ALARM_INFO), d.struHeader.dwAlarmInfoLen);
    ASSERT_TRUE(d.bHasInfo);
    EXPECT_EQ(WOBRI_DATA_TYPE_JSON, d.struInfo.byDataType);
    EXPECT_EQ(std::string(kJsonEvent), d.strData);
}

TEST_F(AlarmE2E, HttpAlarmIsAnsweredInOneFrameOfTypeZero)
{
    Init();
    SetHexIvKey("dev-http", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    auto frames = RawDevice("dev-http", "a/5000/19715", kHttpRequest, true);
    Delivery d = FirstAlarm();
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_ALARM, d.struMsg.byAlarmType);
    EXPECT_EQ(MIRP_AMS_DATA_TYPE_HTTP, d.struMsg.byDataType);
    EXPECT_EQ(sizeof(KAVU_ALARM_HEADER), d.struMsg.dwAlarmInfoLen);

    bool bConnAck = false, bPubAck = false, bAnswer = false;
    for (auto& f : frames) {
        if (f.first == 0x20) bConnAck = f.second == "0000";
        if (f.first == 0x40) bPubAck = f.second == "0007";
        if (f.first == 0x00) bAnswer = f.second == Hex(kHttpAnswer);
    }
    EXPECT_TRUE(bConnAck);
    EXPECT_TRUE(bPubAck);
    EXPECT_TRUE(bAnswer) << "the device did not receive the 37-byte answer";
}

TEST_F(AlarmE2E, DeviceWithoutKeyIsRefusedAndReportedOnce)
{
    Init();
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    auto frames = RawDevice("dev-unknown", "a/5000/19715", kJsonEvent, false);
    ASSERT_TRUE(Host::Get().WaitCount(1));
    // Nothing else is on its way once the device is gone and its connection closed.
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    auto d = Host::Get().Deliveries();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_REPORT, d[0].struMsg.byAlarmType);
    EXPECT_EQ((DWORD)AMS_REPORT_NO_SESSION_KEY, d[0].dwReport);
    EXPECT_STREQ("dev-unknown", d[0].struMsg.DeviceID);
    bool bRefused = false, bPubAck = false;
    for (auto& f : frames) {
        if (f.first == 0x20) bRefused = f.second == "0005";
        if (f.first == 0x40) bPubAck = true;
    }
    EXPECT_TRUE(bRefused);
    EXPECT_FALSE(bPubAck);
}

// A device that ends its session cleanly (mosquitto_pub: DISCONNECT, then FIN) is
// reported once, with the status its link gives a connection the peer closed: 9
// with asynchronous IO (the default), 73 from a link's own receive thread.
TEST_F(AlarmE2E, CleanDisconnectIsReportedOnce)
{
    struct Case {
        DWORD bAsyncIO;
        DWORD dwStatus;
    } cases[] = {{1, 9}, {0, 73}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bAsyncIO);
        Host::Get().Reset();
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(c.bAsyncIO);
        ASSERT_TRUE(MIRP_AMS_Init());
        SetHexIvKey("dev-bye", 0);
        const LONG iListen = StartMirp("127.0.0.1", m_wPort);
        ASSERT_GE(iListen, 0);
        ASSERT_EQ(0, MosquittoPub("dev-bye", "s/5000/19715", OpensslEncrypt(kJsonEvent, kKeyHex, kIvHex)));
        ASSERT_TRUE(Host::Get().WaitCount(2));
        ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
        auto d = Host::Get().Deliveries();
        ASSERT_EQ(2u, d.size());
        int iAlarms = 0;
        for (auto& e : d) {
            EXPECT_STREQ("dev-bye", e.struMsg.DeviceID);
            if (e.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_REPORT) {
                EXPECT_EQ(c.dwStatus, e.dwReport);
            } else {
                iAlarms++;
                EXPECT_EQ(std::string(kJsonEvent), e.strInfo);
            }
        }
        EXPECT_EQ(1, iAlarms);
        ASSERT_TRUE(MIRP_AMS_Fini());
    }
}

// The PUBACK tells the device that the host has the alarm: none while the host's
// callback still holds it, one as soon as the callback returned.
TEST_F(AlarmE2E, PubAckFollowsTheCallback)
{
    Init();
    SetHexIvKey("dev-held", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    std::binary_semaphore release(0);
    Host::Get().Hook([&] { release.acquire(); });
    FILE* pDevice =
        AckDevice("once " + Endpoint() + "dev-held a/5000/19715 " + Hex(kJsonEvent) + " " + kKeyHex + " " + kIvHex);
    ASSERT_NE(nullptr, pDevice);
    EXPECT_EQ("FRAME 20 0000\n", NextLine(pDevice, 20000));
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 1));
    // Held: nothing may tell the device it was delivered.
    EXPECT_EQ("", NextLine(pDevice, 500));
    release.release();
    EXPECT_EQ("FRAME 40 0007\n", NextLine(pDevice, 20000));
    Host::Get().Hook(nullptr);
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    pclose(pDevice);
    EXPECT_EQ(1u, Host::Get().Count());
}

// A payload that is empty, or that decrypts to nothing (one block of padding), is
// acknowledged and reported as an alarm that cannot be read.
TEST_F(AlarmE2E, EmptyPayloadIsAcknowledgedAndReportedAsUnreadable)
{
    Init();
    SetHexIvKey("dev-empty", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    FILE* pDevice = AckDevice("once " + Endpoint() + "dev-empty a/5000/19715 '' " + kKeyHex + " " + kIvHex);
    ASSERT_NE(nullptr, pDevice);
    EXPECT_EQ("FRAME 20 0000\n", NextLine(pDevice, 20000));
    EXPECT_EQ("FRAME 40 0007\n", NextLine(pDevice, 20000));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    pclose(pDevice);
    // Reports of the connection carry a 4-byte status; the alarm carries nothing.
    bool bFound = false;
    for (auto& e : Host::Get().Deliveries()) {
        if (e.struMsg.byAlarmType != MIRP_AMS_ALARM_TYPE_REPORT || e.struMsg.dwAlarmInfoLen != 0) continue;
        bFound = true;
        EXPECT_EQ(MIRP_AMS_DATA_TYPE_UNKNOWN, e.struMsg.byDataType);
        EXPECT_STREQ("dev-empty", e.struMsg.DeviceID);
    }
    EXPECT_TRUE(bFound);
}

// Payloads of every size reach the host byte for byte, also when their device's
// connection closed while they were still queued for the host.
TEST_F(AlarmE2E, PayloadsArriveWholeAlsoAfterTheirConnectionClosed)
{
    Init(1, 0);  // one alarm thread, held: the alarms wait in the queue
    static dtest::LogSink sink;
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &sink));
    SetHexIvKey("bulk-dev", 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    std::counting_semaphore<1000> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    const size_t sizes[] = {1024, 64 * 1024, 200 * 1024};
    std::vector<std::string> plains;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        std::string strPlain(sizes[i], '\0');
        for (size_t k = 0; k < strPlain.size(); k++) strPlain[k] = (char)(k * 29 + i);
        plains.push_back(strPlain);
        const std::string strEnc = OpensslEncrypt(strPlain, kKeyHex, kIvHex);
        // QoS 0: the device sends both and leaves, whatever the host does.
        const std::string strCmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_wPort) +
                                   " -V mqttv311 -q 0 --repeat 2 -i bulk-dev -u bulk-dev -t plain/bulk -f " + strEnc;
        ASSERT_EQ(0, dtest::RunCommand(strCmd)) << sizes[i];
        ASSERT_TRUE(sink.WaitCount("CMqttServerSession::Stop, Addr", i + 1)) << "the session closed";
    }
    permits.release(1000);
    ASSERT_TRUE(PollUntil([&] {
        size_t n = 0;
        for (auto& d : Host::Get().Deliveries()) n += d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_TOPIC;
        return n == 2 * plains.size();
    }));
    std::vector<int> seen(plains.size(), 0);
    for (auto& d : Host::Get().Deliveries()) {
        if (d.struMsg.byAlarmType != MIRP_AMS_ALARM_TYPE_TOPIC) continue;
        EXPECT_STREQ("plain/bulk", d.struMsg.szTopic);
        for (size_t i = 0; i < plains.size(); i++) seen[i] += d.strInfo == plains[i];
    }
    for (size_t i = 0; i < plains.size(); i++) EXPECT_EQ(2, seen[i]) << sizes[i];
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
}

// Stopping a listener while devices publish: every alarm the devices saw acknowledged
// reached the host, and every alarm the host received was acknowledged.
TEST_F(AlarmE2E, StopUnderLoadAcknowledgesExactlyWhatWasDelivered)
{
    Init(2, 0);  // two alarm threads: the stop finds alarms queued behind the running ones
    const int kDevices = 40;
    for (int i = 0; i < kDevices; i++) SetHexIvKey(("load-" + std::to_string(i)).c_str(), 0);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    // Slow callbacks once the devices stop sending: alarms are then queued and running at
    // the stop, and no PUBLISH is still unread when the connections close (a close with
    // unread bytes resets, and a reset may cost the device PUBACKs it was sent).
    std::atomic<bool> bSlow{false};
    Host::Get().Hook([&] { std::this_thread::sleep_for(std::chrono::microseconds(bSlow.load() ? 200000 : 200)); });
    const std::string strStop = m_strDir + "/stop-sending";
    FILE* pDevice = AckDevice("load " + Endpoint() + "load- " + std::to_string(kDevices) + " a/5000/19715 " +
                              Hex(kJsonEvent) + " " + kKeyHex + " " + kIvHex + " " + strStop);
    ASSERT_NE(nullptr, pDevice);
    ASSERT_TRUE(Host::Get().WaitCount(2000, 60000));
    bSlow = true;
    File("stop-sending", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    long lSent = -1, lAcked = -1;
    for (int i = 0; i < 2; i++) {
        const std::string strLine = NextLine(pDevice, 60000);
        sscanf(strLine.c_str(), "SENT %ld", &lSent);
        sscanf(strLine.c_str(), "ACKED %ld", &lAcked);
    }
    pclose(pDevice);
    size_t nAlarms = 0;
    for (auto& d : Host::Get().Deliveries()) nAlarms += d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_ALARM;
    EXPECT_EQ((long)nAlarms, lAcked) << "sent " << lSent;
    EXPECT_GT(lSent, lAcked) << "the stop came with nothing in flight";
}

}  // namespace

// The intake of a listen server: key searches answered from the key store, error
// reports, published alarms copied into the alarm pool and its pending limit, and
// what a stop does with alarms still queued.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <semaphore>
#include <thread>

#include "alarm/DeviceKeyStore.h"
#include "alarm_server_test_util.h"
#include "dered_log_sink.h"

using namespace alarmtest;

namespace {

// The session's answer function, as a double that keeps what it was handed.
struct KeyAnswer {
    int iCalls = 0;
    DWORD dwCommand = 0;
    DWORD dwLen = 0;
    BYTE byData[256] = {0};

    static int32_t SetInfo(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pUser)
    {
        KeyAnswer* pThis = static_cast<KeyAnswer*>(pUser);
        pThis->iCalls++;
        pThis->dwCommand = dwCommand;
        pThis->dwLen = dwLen;
        memcpy(pThis->byData, pBuf, dwLen < sizeof(pThis->byData) ? dwLen : sizeof(pThis->byData));
        return 0;
    }
};

SERVER_LINK_MSG KeySearch(int32_t iAccept, const char* pDevice, KeyAnswer* pAnswer)
{
    SERVER_LINK_MSG struMsg = Message(AMS_MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH, iAccept, pDevice);
    struMsg.fnSessionSetInfo = &KeyAnswer::SetInfo;
    struMsg.pSessionUser = pAnswer;
    return struMsg;
}

class Intake : public ServerTest {};

// The log lines of the library, for a test to see that a stop has begun. Registered
// again at every call from a test's own thread: a Fini of an earlier test dropped it.
dtest::LogSink& StopBegun()
{
    static dtest::LogSink sink;
    CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &sink);
    return sink;
}

const char* const kWaitRunning = "CCoreAMSServer::Stop, Wait Running Alarms";

// Stops the listener while the host's callback holds alarm threads: fnRelease lets them
// go once the stop waits for the running alarms.
void StopReleasingHeld(LONG iListen, const std::function<void()>& fnRelease)
{
    // Counted from here: an earlier stop in this process logged the same line.
    dtest::LogSink& sink = StopBegun();
    const size_t nBefore = sink.Count(kWaitRunning);
    std::thread releaser([&] {
        sink.WaitCount(kWaitRunning, nBefore + 1);
        fnRelease();
    });
    EXPECT_TRUE(MIRP_AMS_StopListen(iListen));
    releaser.join();
}

struct KeyCase {
    const char* pName;
    BYTE byKeyType;
    BYTE byIV[32];
    BYTE byCipher;
    BYTE byExpectIV[16];
};

TEST_F(Intake, KeySearchAnswersTheNinetySevenByteRecord)
{
    Init();
    ASSERT_GE(StartMirp(), 0);
    const KeyCase cases[] = {
        {"raw, key type 4",
         4,
         {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
         0,
         {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
        {"hex, SM4",
         2,
         {'0', '0', 'f', 'f', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0',
          '7', '0', '8', '0', '9', '0', 'a', '0', 'b', '0', 'c', '0', 'd', '0', 'E', 'F'},
         1,
         {0x00, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xEF}},
        {"hex, AES",
         0,
         {'0', '1', '0', '2', '0', '3', '0', '4', '0', '5', '0', '6', '0', '7', '0', '8',
          '0', '9', '0', 'a', '0', 'b', '0', 'c', '0', 'd', '0', 'e', '0', 'f', '1', '0'},
         0,
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}},
    };
    int32_t iAccept = 1;
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string strDevice = std::string("dev-") + c.pName;
        MIRP_AMS_DEVICE_KEY struKey;
        memset(&struKey, 0, sizeof(struKey));
        strcpy(struKey.byDeviceID, strDevice.c_str());
        for (int i = 0; i < 64; i++) struKey.bySessionKey[i] = (BYTE)(i + 1);
        memcpy(struKey.byIV, c.byIV, 32);
        struKey.byKeyType = c.byKeyType;
        ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));

        KeyAnswer answer;
        EXPECT_EQ(1, Deliver(KeySearch(iAccept++, strDevice.c_str(), &answer)));
        ASSERT_EQ(1, answer.iCalls);
        EXPECT_EQ((DWORD)AMS_MQTT_CMD_SETINFO_SESSIONKEY, answer.dwCommand);
        ASSERT_EQ(97u, answer.dwLen);
        EXPECT_EQ(0, memcmp(answer.byData, struKey.bySessionKey, 64));
        EXPECT_EQ(c.byCipher, answer.byData[64]);
        EXPECT_EQ(0, memcmp(answer.byData + 65, c.byExpectIV, 16));
        EXPECT_EQ(0, memcmp(answer.byData + 81, c.byExpectIV, 16));
    }
    // A device with a key is neither closed nor reported.
    EXPECT_EQ(0u, FakeLink::Get().Closes().size());
    EXPECT_EQ(0u, Host::Get().Count());
}

TEST_F(Intake, DeviceWithoutKeyIsClosedAndReportedOnce)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    const int32_t iLink = FakeLink::Get().LastHandle();
    // The close stays in the link while the connection's error arrives.
    FakeLink::Get().HoldCloses(true);
    KeyAnswer answer;
    EXPECT_EQ(0, Deliver(KeySearch(7, "stranger", &answer)));
    EXPECT_EQ(0, answer.iCalls);
    // The session then refuses the device and its connection fails: no second report,
    // no second close.
    // Nor does anything it publishes before its close reach the host.
    EXPECT_EQ(0, Deliver(Publish(7, "stranger", "a/5000/19715", "{\"eventType\":\"forged\"}")));
    SERVER_LINK_MSG struError = Message(AMS_MQTT_MSG_PRIVATE_ERROR, 7, "stranger");
    struError.dwStatus = 12;
    EXPECT_EQ(0, Deliver(struError));
    FakeLink::Get().HoldCloses(false);

    ASSERT_TRUE(FakeLink::Get().WaitCloses(1));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    // Whatever else was in flight has landed by the time the listener stops.
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    auto closes = FakeLink::Get().Closes();
    ASSERT_EQ(1u, closes.size());
    EXPECT_EQ(iLink, closes[0].first);
    EXPECT_EQ(7u, closes[0].second);
    auto d = Host::Get().Deliveries();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(iListen, d[0].iListenHandle);
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_REPORT, d[0].struMsg.byAlarmType);
    EXPECT_EQ(0, d[0].struMsg.byDataType);
    EXPECT_EQ(4u, d[0].struMsg.dwAlarmInfoLen);
    EXPECT_EQ((DWORD)AMS_REPORT_NO_SESSION_KEY, d[0].dwReport);
    EXPECT_STREQ("stranger", d[0].struMsg.DeviceID);
}

TEST_F(Intake, ClosedRefusedConnectionFreesItsHandleForTheNextDevice)
{
    Init();
    ASSERT_GE(StartMirp(), 0);
    KeyAnswer answer;
    Deliver(KeySearch(9, "stranger", &answer));
    ASSERT_TRUE(FakeLink::Get().WaitCloses(1));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    // Once closed, handle 9 may serve another device whose failure is reported again.
    SERVER_LINK_MSG struError = Message(AMS_MQTT_MSG_PRIVATE_ERROR, 9, "next");
    struError.dwStatus = 10;
    const auto end = Clock::now() + std::chrono::seconds(30);
    // The close routine clears the refusal right after the close was made.
    while (Host::Get().Count() < 2 && Clock::now() < end) {
        Deliver(struError);
        if (Host::Get().WaitCount(2, 50)) break;
    }
    ASSERT_GE(Host::Get().Count(), 2u);
    auto d = Host::Get().Deliveries();
    EXPECT_EQ(10u, d[1].dwReport);
}

TEST_F(Intake, ErrorReportClosesAndTellsTheHost)
{
    Init();
    ASSERT_GE(StartMirp(), 0);
    SERVER_LINK_MSG struError = Message(AMS_MQTT_MSG_PRIVATE_ERROR, 3, "dev-err");
    struError.dwStatus = 10;
    EXPECT_EQ(0, Deliver(struError));
    ASSERT_TRUE(FakeLink::Get().WaitCloses(1));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    auto d = Host::Get().Deliveries();
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_REPORT, d[0].struMsg.byAlarmType);
    EXPECT_EQ(10u, d[0].dwReport);
    EXPECT_EQ(3u, FakeLink::Get().Closes()[0].second);
}

TEST_F(Intake, OtherMessageKindsAreIgnored)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    for (BYTE byType : {AMS_MQTT_MSG_CONNECT, AMS_MQTT_MSG_SUBSCRIBE, AMS_MQTT_MSG_PINGREQ, AMS_MQTT_MSG_DISCONNECT}) {
        SERVER_LINK_MSG struMsg = Message(byType, 2, "dev");
        EXPECT_EQ(0, Deliver(struMsg)) << (int)byType;
    }
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(0u, Host::Get().Count());
    EXPECT_EQ(0u, FakeLink::Get().Closes().size());
}

// An empty payload (also one that decrypted to nothing) cannot be read: it reaches the
// host as a payload of unknown format, so that its packet identifier is acknowledged.
// A pointer missing under a length is refused.
TEST_F(Intake, EmptyPayloadIsDeliveredAsUnreadableAndNullDataRefused)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    SERVER_LINK_MSG struNull = Publish(1, "dev", "a/5000/19715", "x");
    struNull.pData = nullptr;
    EXPECT_EQ(0, Deliver(struNull));
    EXPECT_EQ(0u, Pending(iListen));
    for (const char* pTopic : {"a/5000/19715", "plain/topic"}) {
        const std::string strEmpty;
        SERVER_LINK_MSG struEmpty = Publish(1, "dev", pTopic, strEmpty);
        EXPECT_EQ(1, Deliver(struEmpty)) << pTopic;
        struEmpty.pData = nullptr;  // no payload at all
        EXPECT_EQ(1, Deliver(struEmpty)) << pTopic;
    }
    ASSERT_TRUE(Host::Get().WaitCount(4));
    for (auto& d : Host::Get().Deliveries()) {
        EXPECT_EQ(MIRP_AMS_ALARM_TYPE_REPORT, d.struMsg.byAlarmType);
        EXPECT_EQ(MIRP_AMS_DATA_TYPE_UNKNOWN, d.struMsg.byDataType);
        EXPECT_EQ(0u, d.struMsg.dwAlarmInfoLen);
        EXPECT_EQ("", d.strInfo);
    }
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(4u, Host::Get().Count());
}

// An alarm document of 3000 elements of 1024 attributes each (26.8 MB) passes every
// bound of one element, not the bound of the document: it is refused before the parse
// (whose cost would grow with the square of each element's attributes), reaches the host
// as unreadable and is acknowledged; a stop right behind it waits for that, nothing more.
TEST_F(Intake, AlarmDocumentWithTooManyAttributesIsRefusedBeforeItsParse)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::string element = "<a";
    for (int i = 0; i < 1024; ++i) element += " k" + std::to_string(i) + "='v'";
    element += "/>";
    std::string doc = "<?xml version=\"1.0\"?><DURNOMessage>";
    doc.reserve(element.size() * 3000 + 64);
    for (int i = 0; i < 3000; ++i) doc += element;
    doc += "</DURNOMessage>";
    const size_t nSends = FakeLink::Get().Sends().size();
    SERVER_LINK_MSG struMsg = Publish(1, "dev", "a/5000/19715", doc, 0x31);
    struMsg.byQos = 1;
    EXPECT_NE(0, Deliver(struMsg));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    ASSERT_TRUE(FakeLink::Get().WaitSends(nSends + 1));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    const auto d = Host::Get().Deliveries();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(MIRP_AMS_DATA_TYPE_UNKNOWN, d[0].struMsg.byDataType);
    bool bAcked = false;
    const auto sends = FakeLink::Get().Sends();
    for (size_t i = nSends; i < sends.size(); i++) bAcked |= sends[i].byMqttMsgType == AMS_MQTT_MSG_PUBACK;
    EXPECT_TRUE(bAcked);
}

// A stop that begins while an alarm's document is parsed waits for that parse (which the
// document bounds keep short) and for the callbacks already running, nothing more: the
// parsed alarm is abandoned, neither delivered nor answered nor acknowledged (counted and
// logged), while the alarm whose callback was running is delivered and acknowledged.
// Should the parse end before the stop begins, that alarm is delivered and acknowledged
// instead: never one without the other.
TEST_F(Intake, StopDuringAParseAbandonsThatAlarmUnacknowledged)
{
    Init(2, 0);
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::counting_semaphore<10> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    const std::string strEvent = "{\"eventType\":\"x\"}";  // the message points into it
    SERVER_LINK_MSG struHeld = Publish(1, "held-device", "a/5000/19715", strEvent, 0x11);
    struHeld.byQos = 1;
    ASSERT_NE(0, Deliver(struHeld));
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 1));  // one alarm thread holds it
    const std::string strDoc =
        "<?xml version=\"1.0\"?><DURNOMessage><Version>2.5</Version><Sequence>7</Sequence>"
        "<Command>ALARM</Command><Params><RetransFlag>0</RetransFlag><Blob>" +
        std::string(24u << 20, 'x') + "</Blob></Params></DURNOMessage>";
    SERVER_LINK_MSG struParsed = Publish(2, "parsed-device", "a/5000/19715", strDoc, 0x22);
    struParsed.byQos = 1;
    const DWORD dwAbandonedBefore = NETDovek::CCoreAMSServer::GetAbandonedAlarms();
    const size_t nSends = FakeLink::Get().Sends().size();
    ASSERT_NE(0, Deliver(struParsed));
    // The other alarm thread took it: its parse runs.
    ASSERT_TRUE(dtest::WaitFor([&] { return Pending(iListen) == 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    StopReleasingHeld(iListen, [&] {
        TheJournal().Add("stop-begun");
        permits.release(2);
    });
    const auto llStopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    bool bHeldDelivered = false, bParsedDelivered = false;
    for (const auto& d : Host::Get().Deliveries()) {
        const std::string strDevice(d.struMsg.DeviceID, strnlen(d.struMsg.DeviceID, sizeof(d.struMsg.DeviceID)));
        bHeldDelivered |= strDevice == "held-device";
        bParsedDelivered |= strDevice == "parsed-device";
    }
    bool bHeldAcked = false, bParsedAcked = false, bParsedAnswered = false;
    const auto sends = FakeLink::Get().Sends();
    for (size_t i = nSends; i < sends.size(); i++) {
        const bool bAck = sends[i].byMqttMsgType == AMS_MQTT_MSG_PUBACK;
        bHeldAcked |= bAck && sends[i].strData == std::string("\x00\x11", 2);
        bParsedAcked |= bAck && sends[i].strData == std::string("\x00\x22", 2);
        bParsedAnswered |= !bAck && sends[i].dwAcceptHandle == 2;
    }
    EXPECT_TRUE(bHeldDelivered);
    EXPECT_TRUE(bHeldAcked);
    EXPECT_EQ(bParsedDelivered, bParsedAcked);
    if (bParsedDelivered) {
        // Only a parse that ended before the stop began may still deliver.
        const auto events = TheJournal().Events();
        const auto itStop = std::find(events.begin(), events.end(), "stop-begun");
        EXPECT_EQ(2, std::count(events.begin(), itStop, std::string("cb-enter"))) << "delivered after the stop began";
    }
    // Answers are refused once the stop began; an abandoned alarm is not even tried.
    if (!bParsedDelivered) {
        EXPECT_FALSE(bParsedAnswered);
    }
    EXPECT_EQ(bParsedDelivered ? 0u : 1u, NETDovek::CCoreAMSServer::GetAbandonedAlarms() - dwAbandonedBefore)
        << (bParsedDelivered ? "the parse ended before the stop began" : "abandoned");
    if (!bParsedDelivered) {
        EXPECT_TRUE(StopBegun().Wait("Alarm Abandoned")) << "logged";
    }
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
    // A figure, not a bound: how long this stop took.
    std::cout << (bParsedDelivered ? "delivered" : "abandoned") << ", StopListen " << llStopMs << " ms" << std::endl;
}

TEST_F(Intake, PublishIsCopiedWithItsTopicAndATerminatedPayload)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::string strPayload("bin\0ary", 7);
    {
        std::string strCopy = strPayload;
        EXPECT_EQ(1, Deliver(Publish(1, "dev", "plain/topic", strCopy)));
        strCopy.assign(7, '#');  // the message is valid during the call only
    }
    ASSERT_TRUE(Host::Get().WaitCount(1));
    auto d = Host::Get().Deliveries();
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_TOPIC, d[0].struMsg.byAlarmType);
    EXPECT_EQ(strPayload, d[0].strInfo);
    EXPECT_STREQ("plain/topic", d[0].struMsg.szTopic);
}

namespace {

// Frames as a session would lend them: the payload inside a block, one byte to spare
// behind it. The double counts what the intake takes and frees; the test owns the memory.
struct LentFrame {
    explicit LentFrame(const std::string& strPayload, bool bLendable)
        : bytes(16 + strPayload.size() + 1, 0x5A), nLen(strPayload.size()), bLendable(bLendable)
    {
        memcpy(bytes.data() + 16, strPayload.data(), strPayload.size());
    }
    BYTE* Payload() { return bytes.data() + 16; }

    std::vector<BYTE> bytes;
    size_t nLen;
    bool bLendable;
    bool bTaken = false;
    int iFreed = 0;
    bool bTerminatedAtFree = false;
};

class Lender {
public:
    static Lender& Get()
    {
        static Lender lender;
        return lender;
    }
    // The double's functions with a taker.
    static const AMS_SERVER_LINK_OPS* Ops()
    {
        static AMS_SERVER_LINK_OPS ops = [] {
            AMS_SERVER_LINK_OPS o = *FakeLink::Ops();
            o.fnTakePayload = &Lender::Take;
            return o;
        }();
        return &ops;
    }
    LentFrame* Add(const std::string& strPayload, bool bLendable)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_frames.push_back(std::make_unique<LentFrame>(strPayload, bLendable));
        return m_frames.back().get();
    }
    // Frees counted so far (over all frames).
    int Frees()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        int n = 0;
        for (auto& f : m_frames) n += f->iFreed;
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_frames.clear();
    }
    std::mutex m_mu;

private:
    static BOOL Take(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken)
    {
        Lender& l = Get();
        std::lock_guard<std::mutex> lock(l.m_mu);
        for (auto& f : l.m_frames) {
            if (f->Payload() != pData || f->nLen != dwLen) continue;
            if (!f->bLendable || f->bTaken) return FALSE;
            f->bTaken = true;
            pTaken->pBlock = f.get();
            pTaken->fnFree = &Lender::Free;
            return TRUE;
        }
        return FALSE;
    }
    static void Free(void* pBlock)
    {
        std::lock_guard<std::mutex> lock(Get().m_mu);
        LentFrame* f = static_cast<LentFrame*>(pBlock);
        f->iFreed++;
        f->bTerminatedAtFree = f->Payload()[f->nLen] == 0;
    }
    std::vector<std::unique_ptr<LentFrame>> m_frames;
};

class IntakeTaking : public Intake {
protected:
    void SetUp() override
    {
        Intake::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(Lender::Ops());
    }
    void TearDown() override
    {
        Intake::TearDown();
        Lender::Get().Clear();
    }
    static SERVER_LINK_MSG PublishLent(LentFrame* f, const char* pTopic = "plain/topic")
    {
        SERVER_LINK_MSG struMsg = Message(AMS_MQTT_MSG_PUBLISH, 1, "dev");
        strncpy(struMsg.szTopic, pTopic, sizeof(struMsg.szTopic) - 1);
        struMsg.pData = f->Payload();
        struMsg.dwDataLen = (DWORD)f->nLen;
        struMsg.dwMessageID = 3;
        return struMsg;
    }
};

std::string Pattern(size_t n, int iSeed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + iSeed);
    return s;
}

}  // namespace

// A frame the link lends reaches the host where it lies, terminated, and is freed once
// the alarm is done; one it keeps is copied, and never freed here.
TEST_F(IntakeTaking, LentFramesReachTheHostUncopiedAndAreFreedOnce)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    struct Case {
        size_t nLen;
        bool bLendable;
    } cases[] = {{1024, true}, {64 * 1024, true}, {200 * 1024, true}, {1024, false}, {200 * 1024, false}};
    std::vector<LentFrame*> frames;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        frames.push_back(Lender::Get().Add(Pattern(cases[i].nLen, (int)i), cases[i].bLendable));
        EXPECT_EQ(1, Deliver(PublishLent(frames.back()))) << i;
    }
    ASSERT_TRUE(Host::Get().WaitCount(frames.size()));
    ASSERT_TRUE(PollUntil([] { return NETDovek::CCoreAMSServer::GetLiveWorkItems() == 0; }));
    const auto d = Host::Get().Deliveries();
    for (size_t i = 0; i < frames.size(); i++) {
        const Delivery* pSeen = nullptr;
        for (auto& x : d)
            if (x.strInfo.size() == cases[i].nLen && x.strInfo == Pattern(cases[i].nLen, (int)i)) pSeen = &x;
        ASSERT_NE(nullptr, pSeen) << i;
        EXPECT_EQ(MIRP_AMS_ALARM_TYPE_TOPIC, pSeen->struMsg.byAlarmType);
        std::lock_guard<std::mutex> lock(Lender::Get().m_mu);
        EXPECT_EQ(cases[i].bLendable, frames[i]->bTaken) << i;
        EXPECT_EQ(cases[i].bLendable ? 1 : 0, frames[i]->iFreed) << i;
        EXPECT_EQ(cases[i].bLendable, pSeen->struMsg.pAlarmInfo == frames[i]->Payload()) << i << ": in place";
        if (cases[i].bLendable) {
            EXPECT_TRUE(frames[i]->bTerminatedAtFree) << i;
        }
    }
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(3, Lender::Get().Frees());
}

// An alarm refused at the pending limit takes nothing; lent alarms still queued at a stop
// are freed once, unseen; the running ones once they are done.
TEST_F(IntakeTaking, RefusedAlarmsTakeNothingAndQueuedOnesAreFreedAtTheStop)
{
    Init(1, 0);
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::counting_semaphore<10> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    std::vector<LentFrame*> frames;
    for (int i = 0; i < PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 2; i++) {
        frames.push_back(Lender::Get().Add(Pattern(64, i), true));
        ASSERT_EQ(1, Deliver(PublishLent(frames.back()))) << i;
        if (i == 0) {
            ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 1));  // the only thread holds the first
        }
    }
    EXPECT_EQ(10001u, Pending(iListen));
    LentFrame* pRefused = Lender::Get().Add(Pattern(64, -1), true);
    EXPECT_EQ(0, Deliver(PublishLent(pRefused)));
    StopReleasingHeld(iListen, [&] { permits.release(); });
    EXPECT_EQ(1u, Host::Get().Count());
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
    std::lock_guard<std::mutex> lock(Lender::Get().m_mu);
    EXPECT_FALSE(pRefused->bTaken);
    EXPECT_EQ(0, pRefused->iFreed);
    int iOnce = 0;
    for (LentFrame* f : frames) iOnce += f->bTaken && f->iFreed == 1;
    EXPECT_EQ((int)frames.size(), iOnce) << "every taken frame freed exactly once";
}

// One alarm thread, held inside the host's callback: 10001 alarms may wait, the next
// is refused, and once the thread takes one the next is accepted again.
TEST_F(Intake, PendingLimitWithALatchedAlarmThread)
{
    Init(1, 0);
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::counting_semaphore<100000> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    const std::string strPayload = "{\"eventType\":\"x\"}";

    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", strPayload)));
    // The only thread took it and is held.
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 1));
    EXPECT_EQ(0u, Pending(iListen));
    for (int i = 0; i < PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 1; i++) {
        ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", strPayload))) << i;
    }
    EXPECT_EQ(10001u, Pending(iListen));
    EXPECT_EQ(0, Deliver(Publish(1, "dev", "a/5000/19715", strPayload)));
    EXPECT_EQ(10001u, Pending(iListen));

    permits.release();  // the held alarm returns; the thread takes the next one
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 2));
    EXPECT_EQ(10000u, Pending(iListen));
    EXPECT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", strPayload)));
    EXPECT_EQ(10001u, Pending(iListen));

    // Stopping frees everything still queued without a callback.
    StopReleasingHeld(iListen, [&] { permits.release(); });
    EXPECT_EQ(2u, Host::Get().Count());
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
}

TEST_F(Intake, StopFreesQueuedAlarmsWithoutCallbacks)
{
    Init(2, 0, TRUE);  // heap blocks: the sanitizer's leak check sees a lost item too
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::counting_semaphore<1000> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    for (int i = 0; i < 500; i++) ASSERT_EQ(1, Deliver(Publish(1, "dev", "t", std::string(1000, 'p'))));
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 2));
    StopReleasingHeld(iListen, [&] { permits.release(2); });
    // The two running callbacks finished; the 498 queued alarms were freed unseen.
    EXPECT_EQ(2u, Host::Get().Count());
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
}

TEST_F(Intake, LateMessageDuringStopDoesNothing)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    std::atomic<int32_t> iResult{-5};
    KeyAnswer answer;
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strcpy(struKey.byDeviceID, "late");
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
    FakeLink::Get().OnDestroy([&](const SERVER_LINK_COND& cond) {
        SERVER_LINK_MSG struMsg = Publish(1, "late", "a/5000/19715", "{\"eventType\":1}");
        int32_t iSum = cond.fnDataCallBack(cond.pUserData, &struMsg);
        SERVER_LINK_MSG struKeyMsg = KeySearch(2, "late", &answer);
        iSum += cond.fnDataCallBack(cond.pUserData, &struKeyMsg);
        SERVER_LINK_MSG struError = Message(AMS_MQTT_MSG_PRIVATE_ERROR, 3, "late");
        iSum += cond.fnDataCallBack(cond.pUserData, &struError);
        iResult = iSum;
    });
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    EXPECT_EQ(0, iResult.load());
    EXPECT_EQ(0, answer.iCalls);
    EXPECT_EQ(0u, Host::Get().Count());
    EXPECT_EQ(0u, FakeLink::Get().Closes().size());
}

TEST_F(Intake, LastFiniStopsListenersWithAlarmsQueued)
{
    Init(1, 0);
    ASSERT_GE(StartMirp("127.0.0.1", 7661), 0);
    std::counting_semaphore<10> permits(0);
    Host::Get().Hook([&] { permits.acquire(); });
    for (int i = 0; i < 50; i++) ASSERT_EQ(1, Deliver(Publish(1, "dev", "t", "payload")));
    ASSERT_TRUE(TheJournal().WaitCount("cb-enter", 1));
    dtest::LogSink& sink = StopBegun();
    const size_t nBefore = sink.Count(kWaitRunning);
    std::thread releaser([&] {
        sink.WaitCount(kWaitRunning, nBefore + 1);
        permits.release();
    });
    ASSERT_TRUE(MIRP_AMS_Fini());
    releaser.join();
    EXPECT_EQ(1u, Host::Get().Count());
    EXPECT_EQ(0, NETDovek::CCoreAMSServer::GetLiveWorkItems());
    EXPECT_EQ(0u, FakeLink::Get().LiveCount());
}

}  // namespace

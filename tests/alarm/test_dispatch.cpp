// The dispatch: how a published message is classified by topic and payload, the two
// callback forms the host receives, the answers and when they go, the delivery count,
// and a host that stops its listener or the library from inside its callback.
#include <set>
#include <thread>

#include "alarm_server_test_util.h"

using namespace alarmtest;

namespace {

const char kHttpAnswer[] = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";

// POST stands at the very first byte, which is what the HTTP reading depends on. The body also
// holds EventNotificationAlert, so the copy with a space in front is expected to fall through to
// the XML event class instead of to nothing.
const char kHttpRequest[] =
    "POST /ISAPI/Event/notification/alertStream HTTP/1.1\r\nHost: 10.0.0.1\r\nContent-Type: "
    "application/xml\r\nContent-Length: 40\r\n\r\n<EventNotificationAlert></EventNotificationAlert>";
// The opening brace has to be the first byte. With one space before it the same text is expected
// as type 0, data type 0.
const char kJsonEvent[] = "{\"eventType\":\"linedetection\",\"dateTime\":\"2024-07-01T10:00:00+08:00\"}";
// Carries both an event element and the word DURNOMessage, so the row using it fixes the
// precedence: the event reading wins over the DURNO reading.
const char kXmlEvent[] =
    "<EventNotificationAlert><eventType>VMD</eventType><x>DURNOMessage</x></EventNotificationAlert>";
// Sequence comes before Command, as the response builder requires. The major version 2 and the
// Sequence 7 are what the DURNO test below expects to see taken up in the answer.
const char kDurnoDoc[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DURNOMessage><Version>2.5</Version><Sequence>7</Sequence>"
    "<Command>ALARM</Command><Params><RetransFlag>0</RetransFlag></Params></DURNOMessage>";

// One row serves both callback forms. The MIRP test reads the alarm and data type columns. The
// header test reads the last two, and uses byDataType to recognise the HTTP rows.
struct ClassCase {
    const char* pName;
    const char* pTopic;
    std::string strPayload;
    BYTE byAlarmType;  // MIRP form
    BYTE byDataType;
    bool bHttpAnswer;    // the 37-byte HTTP answer goes to the device
    // Stays 0 in the two HTTP rows, where the header test continues with the next row before
    // comparing it.
    DWORD dwHeaderType;  // header form, simple cases: 13 or 0
    BYTE byWobriType;    // header form, simple cases
};

// The order of rows matters: the two that are answered stand first, and the MIRP test expects
// their answers under accept handles 10 and 11. A row put before them shifts those numbers.
std::vector<ClassCase> Cases()
{
    // The topic is judged before the payload. "plain/5000/1971" is one digit short of 19715, so
    // even a complete DURNO document sent there is expected as a plain topic message, while the
    // same document on "d/5000/19715" is read as DURNO.
    return {
        {"http on 19715 between other characters", "dev/abc/5000/19715/x", kHttpRequest, 2, 3, true, 0, 0},
        {"http on 19714", "/5000/19714", kHttpRequest, 2, 3, true, 0, 0},
        {"space before POST", "x/5000/19715", std::string(" ") + kHttpRequest, 2, 2, false, 13, 1},
        {"space before POST, nothing else known", "x/5000/19715", " POST /a HTTP/1.1\r\n\r\n", 0, 0, false, 0, 0},
        {"json event", "x/5000/19715", kJsonEvent, 2, 1, false, 13, 2},
        {"space before the brace", "x/5000/19715", std::string(" ") + kJsonEvent, 0, 0, false, 0, 0},
        {"xml event beats durno", "x/5000/19715", kXmlEvent, 2, 2, false, 13, 1},
        {"one character", "x/5000/19715", "{", 0, 0, false, 0, 0},
        {"not an alarm topic, http payload", "plain/topic", kHttpRequest, 1, 1, false, 13, 2},
        {"not an alarm topic, durno payload", "plain/5000/1971", kDurnoDoc, 1, 1, false, 13, 2},
    };
}

// Adds nothing to ServerTest; it gives these tests their own suite name.
class Dispatch : public ServerTest {};

// Sends the rows one at a time through a single listener and waits for each delivery, so the last
// record in the host's list belongs to the row being checked.
TEST_F(Dispatch, ClassificationTableInTheMirpForm)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    // Taken right after the start, so that the answers can be checked against the link this
    // listener opened.
    const int32_t iLink = FakeLink::Get().LastHandle();
    // A running total, because the fake link's record of sends grows over the whole test and
    // WaitSends is given the total expected so far. It ends at 2.
    size_t nAnswers = 0;
    // A different handle for each row ties an answer to its message: the first row gets 10, the
    // second 11, and the answers must carry the same numbers.
    int32_t iAccept = 10;
    for (const ClassCase& c : Cases()) {
        SCOPED_TRACE(c.pName);
        // Read before Deliver. The callback may run on another thread, so a count taken afterwards
        // could already include this row, and the wait would then be for one more that does not
        // come.
        const size_t nBefore = Host::Get().Count();
        ASSERT_EQ(1, Deliver(Publish(iAccept, "dev-class", c.pTopic, c.strPayload)));
        ASSERT_TRUE(Host::Get().WaitCount(nBefore + 1));
        // Waiting here, before the next row is published, keeps the recorded answers in row order,
        // which the indexed checks at the end rely on.
        if (c.bHttpAnswer) {
            nAnswers++;
            ASSERT_TRUE(FakeLink::Get().WaitSends(nAnswers));
        }
        Delivery d = Host::Get().Deliveries().back();
        EXPECT_EQ(iListen, d.iListenHandle);
        EXPECT_EQ(c.byAlarmType, d.struMsg.byAlarmType);
        EXPECT_EQ(c.byDataType, d.struMsg.byDataType);
        EXPECT_STREQ("dev-class", d.struMsg.DeviceID);
        // The topic text is handed over for this alarm type alone; the other rows must leave the
        // field empty.
        if (c.byAlarmType == MIRP_AMS_ALARM_TYPE_TOPIC) {
            EXPECT_STREQ(c.pTopic, d.struMsg.szTopic);
        } else {
            EXPECT_EQ('\0', d.struMsg.szTopic[0]);
        }
        // For HTTP the length is that of the header structure, not of the payload. The other rows
        // hand over the payload itself, so length and bytes must match what was published.
        if (c.byDataType == MIRP_AMS_DATA_TYPE_HTTP) {
            EXPECT_EQ(sizeof(KAVU_ALARM_HEADER), d.struMsg.dwAlarmInfoLen);
            EXPECT_NE(nullptr, d.struHeader.pAlarmUrl);
        } else {
            EXPECT_EQ(c.strPayload.size(), d.struMsg.dwAlarmInfoLen);
            EXPECT_EQ(c.strPayload, d.strInfo);
        }
        iAccept++;
    }
    // The sends are read after the stop, so the exact count is taken once the listener is gone; an
    // answer to a row that expects none would make it larger than nAnswers.
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    auto sends = FakeLink::Get().Sends();
    ASSERT_EQ(nAnswers, sends.size());
    for (const SentData& s : sends) {
        EXPECT_EQ(iLink, s.iLinkHandle);
        EXPECT_EQ(kHttpAnswer, s.strData);
        EXPECT_EQ(0, s.byNaked);
        EXPECT_EQ(0, s.byMqttMsgType);
    }
    EXPECT_EQ(10u, sends[0].dwAcceptHandle);
    EXPECT_EQ(11u, sends[1].dwAcceptHandle);
}

// Runs the same rows through the other callback form. The accept handle stays 1 throughout, since
// this test does not look at the answers.
TEST_F(Dispatch, ClassificationTableInTheHeaderForm)
{
    Init();
    const LONG iListen = StartNet();
    ASSERT_GE(iListen, 0);
    for (const ClassCase& c : Cases()) {
        SCOPED_TRACE(c.pName);
        const size_t nBefore = Host::Get().Count();
        ASSERT_EQ(1, Deliver(Publish(1, "dev-net", c.pTopic, c.strPayload)));
        ASSERT_TRUE(Host::Get().WaitCount(nBefore + 1));
        Delivery d = Host::Get().Deliveries().back();
        ASSERT_TRUE(d.bHeaderForm);
        EXPECT_EQ(iListen, d.iListenHandle);
        if (c.byDataType == MIRP_AMS_DATA_TYPE_HTTP) {
            // The HTTP reading's header: its info and URL buffers are the dispatch's.
            EXPECT_NE(nullptr, d.struHeader.pAlarmUrl);
            continue;
        }
        // These two fields do not separate a plain topic message from a JSON event: both arrive as
        // type 13 with data type 2. Unrecognised payloads arrive as type 0.
        EXPECT_EQ(c.dwHeaderType, d.struHeader.dwAlarmType);
        // An info record is expected even for type 0, with the untouched payload in it. The
        // assertion ends the test before fields of a record that did not arrive are compared.
        ASSERT_TRUE(d.bHasInfo);
        EXPECT_EQ(c.byWobriType, d.struInfo.byDataType);
        EXPECT_EQ(c.strPayload, d.strData);
        EXPECT_EQ(0, d.struInfo.byPicturesNumber);
        EXPECT_EQ(nullptr, d.struInfo.pStruPicture);
    }
    ASSERT_TRUE(NET_DALARM_StopListen(iListen));
}

TEST_F(Dispatch, ReportsInTheHeaderFormCarryNoData)
{
    Init();
    ASSERT_GE(StartNet(), 0);
    // An error report goes in through the same Deliver call as a published message, but must come
    // out as type 0 with a null data pointer and zero length, which is how the host can tell it
    // from an unrecognised payload.
    SERVER_LINK_MSG struError = Message(AMS_MQTT_MSG_PRIVATE_ERROR, 4, "dev");
    struError.dwStatus = 10;
    Deliver(struError);
    ASSERT_TRUE(Host::Get().WaitCount(1));
    Delivery d = Host::Get().Deliveries()[0];
    ASSERT_TRUE(d.bHeaderForm);
    EXPECT_EQ(0u, d.struHeader.dwAlarmType);
    ASSERT_TRUE(d.bHasInfo);
    EXPECT_EQ(nullptr, d.struInfo.pAlarmData);
    EXPECT_EQ(0u, d.struInfo.dwAlarmDataLen);
    EXPECT_EQ(0, d.struInfo.byDataType);
}

// Follows a readable DURNO document both ways: to the host as a header plus the original text, and
// back to the device as a RESPONSE.
TEST_F(Dispatch, DurnoDocumentOnAnAlarmTopic)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(1, Deliver(Publish(5, "dev-durno", "d/5000/19715", kDurnoDoc)));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    Delivery d = Host::Get().Deliveries()[0];
    EXPECT_EQ(MIRP_AMS_ALARM_TYPE_DURNO, d.struMsg.byAlarmType);
    EXPECT_EQ(0, d.struMsg.byDataType);
    // The info is the header structure here, so this length says nothing about the document; its
    // text is compared through strData.
    EXPECT_EQ(sizeof(KAVU_ALARM_HEADER), d.struMsg.dwAlarmInfoLen);
    EXPECT_EQ(std::string(kDurnoDoc), d.strData);
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    // ALARM, version 2: a RESPONSE document goes back unencrypted, after the callback.
    auto sends = FakeLink::Get().Sends();
    ASSERT_EQ(1u, sends.size());
    // kDurnoDoc has no CommandType, so the one found here was written by the response builder,
    // while the Sequence was copied from the request.
    EXPECT_NE(std::string::npos, sends[0].strData.find("<CommandType>RESPONSE</CommandType>"));
    EXPECT_NE(std::string::npos, sends[0].strData.find("<Sequence>7</Sequence>"));
    EXPECT_EQ(5u, sends[0].dwAcceptHandle);
    EXPECT_EQ(0, sends[0].byMqttMsgType);
    EXPECT_EQ(0, sends[0].byNaked);
    EXPECT_EQ(1u, TheJournal().Count("cb-exit"));
}

// A device ID that fills its 256 bytes reaches the host whole, in both record forms.
TEST_F(Dispatch, DeviceIdOf256BytesReachesTheHostWhole)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    // 250 letters and the 6 characters of "-id256" make 256. The distinct tail shows whether the
    // last bytes arrive, or were cut off or replaced by a terminator.
    const std::string strDevice = std::string(250, 'd') + "-id256";
    ASSERT_EQ(256u, strDevice.size());
    // The messages point into these texts.
    const std::string strDoc = kDurnoDoc;
    const std::string strEvent = "<EventNotificationAlert><eventType>VMD</eventType></EventNotificationAlert>";
    // The device ID is left empty here and copied in below with memcpy, because 256 characters
    // fill the field and leave no room for a terminating null.
    SERVER_LINK_MSG struDurno = Publish(5, "", "d/5000/19715", strDoc);
    SERVER_LINK_MSG struAlarm = Publish(6, "", "d/5000/19715", strEvent, 2);
    memcpy(struDurno.szClientID, strDevice.data(), 256);
    memcpy(struAlarm.szClientID, strDevice.data(), 256);
    ASSERT_EQ(1, Deliver(struDurno));
    ASSERT_EQ(1, Deliver(struAlarm));
    ASSERT_TRUE(Host::Get().WaitCount(2));
    // The comparison string is built with the field's size, since there is no null to stop at. The
    // cast prints the alarm type as a number instead of a character.
    for (const Delivery& d : Host::Get().Deliveries())
        EXPECT_EQ(strDevice, std::string(d.struMsg.DeviceID, sizeof(d.struMsg.DeviceID))) << (int)d.struMsg.byAlarmType;
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

TEST_F(Dispatch, DurnoDocumentThatCannotBeReadStillReachesTheHost)
{
    Init();
    const LONG iListen = StartNet();
    ASSERT_GE(iListen, 0);
    // Breaks off inside the closing Version tag. The name DURNOMessage is still there, yet no
    // element can be read to its end.
    const std::string strDoc = "<DURNOMessage><Version>2.0</Vers";
    ASSERT_EQ(1, Deliver(Publish(5, "dev-durno", "d/5000/19715", strDoc)));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    Delivery d = Host::Get().Deliveries()[0];
    ASSERT_TRUE(d.bHeaderForm);
    // Type 0 with no record is how the failed reading shows; the host still gets the text as it
    // came.
    EXPECT_EQ(0u, d.struHeader.dwAlarmType);
    EXPECT_EQ(nullptr, d.struHeader.pAlarmInfo);
    EXPECT_EQ(0u, d.struHeader.dwAlarmInfoLen);
    EXPECT_EQ(strDoc, d.strData);
    ASSERT_TRUE(NET_DALARM_StopListen(iListen));
    // No RESPONSE can be built without the request's Sequence.
    EXPECT_EQ(0u, FakeLink::Get().Sends().size());
}

TEST_F(Dispatch, AnswerGoesAfterTheCallbackReturned)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    // The pause holds the callback open for 50 ms, so an answer sent before or alongside it would
    // land in the journal ahead of "cb-exit".
    Host::Get().Hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", kHttpRequest)));
    ASSERT_TRUE(FakeLink::Get().WaitSends(1));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    auto events = TheJournal().Events();
    std::vector<std::string> order;
    // Other journal entries are skipped; what is compared is the relative order of these three.
    for (auto& e : events)
        if (e == "cb-enter" || e == "cb-exit" || e == "send") order.push_back(e);
    EXPECT_EQ((std::vector<std::string>{"cb-enter", "cb-exit", "send"}), order);
}

TEST_F(Dispatch, FailedAnswerStillDelivered)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    // The fake link reports failure but still records the attempt, so WaitSends(1) can be used to
    // wait for it.
    FakeLink::Get().SetSendResult(-1);
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", kHttpRequest)));
    ASSERT_TRUE(FakeLink::Get().WaitSends(1));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
    // A failed answer must neither take back the delivery nor cause a second one.
    EXPECT_EQ(1u, Host::Get().Count());
}

// Four publishing threads send 1000 alarms apiece to one listener, so the delivery count is raised
// under real contention.
TEST_F(Dispatch, AlarmCountIsExactWithEightAlarmThreads)
{
    Init(8, 0);
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    const int kAlarms = 4000;
    std::vector<std::thread> links;
    for (int t = 0; t < 4; t++) {
        links.emplace_back([t] {
            for (int i = 0; i < kAlarms / 4; i++) {
                // The numbers cannot overlap: i stays below 1000 and the threads lie 100000 apart,
                // so thread 3 sends 300000 to 300999. The distinct texts let the set below find a
                // loss.
                const std::string strPayload = "{\"eventType\":" + std::to_string(t * 100000 + i) + "}";
                EXPECT_EQ(1, Deliver(Publish(t, "dev", "a/5000/19714", strPayload)));
            }
        });
    }
    for (auto& th : links) th.join();
    ASSERT_TRUE(Host::Get().WaitCount(kAlarms));
    // Raised after each callback returned: every one of them counted, none twice.
    EXPECT_TRUE(PollUntil([&] { return AlarmCount(iListen) >= (DWORD)kAlarms; }));
    EXPECT_EQ((DWORD)kAlarms, AlarmCount(iListen));
    EXPECT_EQ(0u, Pending(iListen));
    // Equal payloads collapse in the set. A size of 4000 therefore means that no alarm was
    // replaced by a second copy of another.
    std::set<std::string> payloads;
    for (auto& d : Host::Get().Deliveries()) {
        EXPECT_EQ(iListen, d.iListenHandle);
        payloads.insert(d.strInfo);
    }
    EXPECT_EQ((size_t)kAlarms, payloads.size());
}

TEST_F(Dispatch, StopListenOrFiniInsideTheCallbackIsRefusedWith12)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    // Written in the callback and read by the test thread, hence atomic. The start value -1
    // differs from the expected 0, so a hook that did not run cannot pass as a refusal.
    std::atomic<int> iStop{-1}, iFini{-1};
    std::atomic<DWORD> dwStopErr{0}, dwFiniErr{0};
    // The error code is fetched directly after each call, before the next call can replace it.
    Host::Get().Hook([&] {
        iStop = MIRP_AMS_StopListen(iListen);
        dwStopErr = MIRP_AMS_GetLastError();
        iFini = MIRP_AMS_Fini();
        dwFiniErr = MIRP_AMS_GetLastError();
    });
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "t", "x1")));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    EXPECT_EQ(0, iStop.load());
    EXPECT_EQ(12u, dwStopErr.load());
    EXPECT_EQ(0, iFini.load());
    EXPECT_EQ(12u, dwFiniErr.load());
    // The hook refers to locals of this test, so it is taken out before they go out of scope.
    Host::Get().Hook(nullptr);
    // The listener is still there and stops normally from a host thread.
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

TEST_F(Dispatch, HttpRequestInThePlainReading)
{
    Init();
    const LONG iListen = StartMirp();
    ASSERT_GE(iListen, 0);
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", kHttpRequest)));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    Delivery d = Host::Get().Deliveries()[0];
    EXPECT_EQ((DWORD)KAVU_ALARM_TYPE_WOBRI, d.struHeader.dwAlarmType);
    // The text includes the request line and headers, unlike the multipart test below, where the
    // host gets the XML part.
    EXPECT_EQ(std::string(kHttpRequest), d.strData);
    // The URL length covers the method and both spaces around the path: 5 + 37 + 1 = 43
    // characters.
    EXPECT_EQ(strlen("POST /ISAPI/Event/notification/alertStream "), d.struHeader.dwUrlLen);
    ASSERT_TRUE(FakeLink::Get().WaitSends(1));
}

TEST_F(Dispatch, HttpRequestThatCannotBeReadIsDeliveredAsTypeZeroAndAnswered)
{
    Init();
    ASSERT_GE(StartNet(), 0);
    // Starts with POST, so it is classed as HTTP, but the request line lacks the version. The
    // device must get the same 200 answer as for a readable request.
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", "POST /no-version\r\n\r\n")));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    // Needed before Sends()[0] is read below: the answer follows the callback, so the list may
    // still be empty when the delivery is counted.
    ASSERT_TRUE(FakeLink::Get().WaitSends(1));
    Delivery d = Host::Get().Deliveries()[0];
    ASSERT_TRUE(d.bHeaderForm);
    EXPECT_EQ(0u, d.struHeader.dwAlarmType);
    EXPECT_EQ(0u, d.struHeader.dwAlarmInfoLen);
    EXPECT_EQ(kHttpAnswer, FakeLink::Get().Sends()[0].strData);
}

// The multipart reading hands the pictures apart; their array is the dispatch's to
// free once the callback returned (heap blocks, so the sanitizer's leak check sees it).
TEST_F(Dispatch, MultipartPicturesAreFreedAfterTheCallback)
{
    Init(0, 0, TRUE);
    MIRP_AMS_GENERAL_CFG struGeneral;
    // Clears the fields this test does not set, so that picture separation is the one option
    // switched on.
    memset(&struGeneral, 0, sizeof(struGeneral));
    struGeneral.byAlarmPictureSeparate = 1;
    ASSERT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &struGeneral));
    const LONG iListen = StartNet();
    ASSERT_GE(iListen, 0);
    const std::string strXml = "<EventNotificationAlert><pic>pic1</pic></EventNotificationAlert>";
    const std::string strPic = "JPEGDATA";
    // Each part's Content-Length is computed from its text, so the texts can be edited freely. The
    // Content-ID pic1 matches the name inside the XML's pic element.
    const std::string strBody =
        "--BND\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(strXml.size()) + "\r\n\r\n" +
        strXml + "\r\n--BND\r\nContent-Type: image/jpeg\r\nContent-ID: pic1\r\nContent-Length: " +
        std::to_string(strPic.size()) + "\r\n\r\n" + strPic + "\r\n--BND--\r\n";
    // Built after the body, whose finished size goes into the outer Content-Length.
    const std::string strRequest =
        "POST /alarm HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=BND\r\n"
        "Content-Length: " +
        std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    ASSERT_EQ(1, Deliver(Publish(1, "dev", "a/5000/19715", strRequest)));
    ASSERT_TRUE(Host::Get().WaitCount(1));
    ASSERT_TRUE(FakeLink::Get().WaitSends(1));
    Delivery d = Host::Get().Deliveries()[0];
    EXPECT_EQ((DWORD)KAVU_ALARM_TYPE_WOBRI, d.struHeader.dwAlarmType);
    ASSERT_TRUE(d.bHasInfo);
    EXPECT_EQ(WOBRI_DATA_TYPE_XML, d.struInfo.byDataType);
    EXPECT_EQ(1, d.struInfo.byPicturesNumber);
    // Compared with null and not followed: the record outlives the callback, but the array it
    // points to does not.
    EXPECT_NE(nullptr, d.struInfo.pStruPicture);
    // The line break before the next boundary is part of the delivered text, although the part's
    // own Content-Length does not count it.
    EXPECT_EQ(strXml + "\r\n", d.strData);
    ASSERT_TRUE(NET_DALARM_StopListen(iListen));
}

}  // namespace

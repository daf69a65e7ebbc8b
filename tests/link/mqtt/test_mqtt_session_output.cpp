// MQTT session output and settings: byte-exact frames, encrypted PUBLISH checked
// with openssl, the owner's send rules, the settings commands, the heartbeat
// with short intervals, closing with and without force.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mqtt_session_harness.h"

using namespace mqtttest;
using namespace std::chrono_literals;

namespace {

// Each test here runs twice, once for each value of the bool parameter. Connected brings a device
// through CONNECT with a known key, while the base's plain Connect leaves the session in the state
// where owner sends are refused. Send and the direct calls go through With, which runs a lambda on
// the session behind the handle. The checks then compare the returned byte count with what the raw
// client reads from the socket, so return value and wire are tested together.
class MqttSessionOutput : public SessionTestBase {
protected:
    int32_t Connected(RawClient& c, BYTE byCipher = 0)
    {
        // byCipher 0 goes with aes-128-cbc and 1 with sm4-cbc, as the encryption test below pairs
        // them. Key and IV are the same constants that openssl gets there, so both sides must
        // agree.
        AMS_SESSION_KEY_ANSWER k = MakeKey(kKeyHex, kIvHex, byCipher);
        return ConnectDevice(c, ConnectFields{}, &k);
    }
    int32_t Send(int32_t h, DWORD dwType, const Bytes& data, int32_t byNaked = 0)
    {
        // byNaked 0 lets a type 3 send be encrypted, and 1 sends the data as given. The other
        // types used here go out in clear even with 0.
        return m_h->With(
            h, [&](TestSession* p) { return p->Send(dwType, data.data(), static_cast<DWORD>(data.size()), byNaked); });
    }
};

// Frames written by the session, byte for byte.
TEST_P(MqttSessionOutput, NakedFramesAndAnswers)
{
    RawClient c;
    int32_t h = Connected(c);
    ASSERT_GE(h, 0);
    struct Case {
        const char* pName;
        DWORD dwType;
        Bytes data;
        int32_t byNaked;
        // The head is the type shifted into the high four bits, then the length in groups of seven
        // bits, lowest first, with 0x80 set while more follow. 200 gives 72 with the flag, 0xC8,
        // then 1. 16384 is 128 * 128, so it needs three bytes: 0x80 0x80 0x01. Type 17 shifted is
        // 0x110, of which the byte keeps 0x10.
        Bytes expectHead;
    } cases[] = {
        {"type 0, 100 bytes", 0, Bytes(100, 0x5A), 0, Bytes{0x00, 0x64}},
        {"200-byte body", 0, Bytes(200, 0x11), 0, Bytes{0x00, 0xC8, 0x01}},
        {"empty body", 0, Bytes{}, 0, Bytes{0x00, 0x00}},
        {"type 3 naked", 3, Bytes{0x00, 0x01, 't', 'c', 'l', 'e', 'a', 'r'}, 1, Bytes{0x30, 0x08}},
        {"type 17 truncated to a byte", 17, B("x"), 0, Bytes{0x10, 0x01}},
        {"16384-byte body", 0, Bytes(16384, 0x22), 0, Bytes{0x00, 0x80, 0x80, 0x01}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pName);
        // The return value counts the whole frame, head included: 102 for the 100-byte body, 2 for
        // the empty one.
        EXPECT_EQ(Send(h, cs.dwType, cs.data, cs.byNaked), static_cast<int32_t>(cs.expectHead.size() + cs.data.size()));
        // Reading exactly one frame keeps the stream aligned, so a surplus byte would show up as a
        // mismatch in the next case.
        EXPECT_EQ(c.Recv(cs.expectHead.size() + cs.data.size()), Cat({cs.expectHead, cs.data}));
    }
    // Answers of the session itself.
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendConnectAck(0x0B); }), 4);
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x0B}));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendPublishAck(0xABCD); }), 4);
    // The packet id travels high byte first, which is why an id with two different bytes is used.
    EXPECT_EQ(c.Recv(4), (Bytes{0x40, 0x02, 0xAB, 0xCD}));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendUnSubscribeAck(0x0102); }), 4);
    EXPECT_EQ(c.Recv(4), (Bytes{0xB0, 0x02, 0x01, 0x02}));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendPingResp(); }), 2);
    EXPECT_EQ(c.Recv(2), (Bytes{0xD0, 0x00}));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendSubscribe("cmd/a"); }), 12);
    // The length 0x0A covers two bytes of packet id, two of topic length, the five of the topic
    // and one for the requested QoS; with type and length byte the frame has 12.
    EXPECT_EQ(c.Recv(12), (Bytes{0x80, 0x0A, 0x00, 0x01, 0x00, 0x05, 'c', 'm', 'd', '/', 'a', 0x01}));
    const std::string longTopic(508, 't');
    // The body may have at most 512 bytes, and five of them are not topic. 508 characters would
    // need 513 and are refused, while 507 just fit. A length of 512 takes two bytes, hence the
    // three bytes of head in the next check.
    EXPECT_EQ(m_h->With(h, [&](TestSession* p) { return p->SendSubscribe(longTopic.c_str()); }), -1);
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->SendSubscribe(std::string(507, 't').c_str()); }), 3 + 512);
    c.Recv(3 + 512);
}

// PUBLISH to the device: clear topic, payload encrypted with the device's key.
TEST_P(MqttSessionOutput, PublishIsEncryptedForTheDevice)
{
    for (BYTE byCipher : {BYTE(0), BYTE(1)}) {
        const char* cipher = byCipher ? "sm4-cbc" : "aes-128-cbc";
        SCOPED_TRACE(cipher);
        RawClient c;
        int32_t h = Connected(c, byCipher);
        ASSERT_GE(h, 0);
        struct Case {
            std::string plain;
            // Padding fills up to the next 16-byte block and is always added: 20 bytes become 32,
            // a full block of 16 gains a whole block and also becomes 32, and one byte becomes 16.
            size_t encLen;
        } cases[] = {{std::string(20, 'p'), 32}, {std::string(16, 'q'), 32}, {"x", 16}};
        for (const auto& cs : cases) {
            Bytes data{0x00, 0x03, 'a', 'b', 'c'};
            data.insert(data.end(), cs.plain.begin(), cs.plain.end());
            // Topic length, topic and ciphertext give 37 or 21 bytes. Both are below 128, so the
            // length takes one byte and the frame is body plus two.
            const size_t body = 2 + 3 + cs.encLen;
            EXPECT_EQ(Send(h, 3, data), static_cast<int32_t>(2 + body));
            Bytes frame = c.Recv(2 + body);
            // This has to stop the test on a short read, because the lines below index into the
            // frame.
            ASSERT_EQ(frame.size(), 2 + body);
            EXPECT_EQ(frame[0], 0x30) << "PUBLISH, QoS 0";
            EXPECT_EQ(frame[1], body);
            EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 7), (Bytes{0x00, 0x03, 'a', 'b', 'c'}))
                << "topic in clear";
            Bytes enc(frame.begin() + 7, frame.end());
            // Decrypting with openssl checks cipher, key, IV and padding without relying on the
            // session's own code.
            EXPECT_EQ(OpensslEnc(cipher, kKeyHex, kIvHex, enc, true, m_dir), B(cs.plain));
        }
        EXPECT_TRUE(m_h->Close(h));
    }
}

// Two kinds of refusal are told apart by the last error: 12 when the connection is not ready for
// owner data, 11 when the data cannot be a PUBLISH. Both return -1.
TEST_P(MqttSessionOutput, SendRules)
{
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // Cleared first so that a code left by an earlier call cannot satisfy the check.
    CoreBase_SetLastError(0);
    EXPECT_EQ(Send(h, 0, Bytes(4, 1)), -1) << "not connected";
    EXPECT_EQ(CoreBase_GetLastError(), 12u);

    // Connected with a key: the data themselves are refused.
    RawClient d;
    int32_t h2 = Connected(d);
    ASSERT_GE(h2, 0);
    struct Case {
        const char* pName;
        // A PUBLISH needs a two-byte topic length, the topic and at least one byte of payload. In
        // the second row the length says 9 but only three bytes follow; in the third the topic
        // uses up all four bytes.
        Bytes data;
        DWORD dwError;
    } cases[] = {
        {"three bytes", Bytes{0x00, 0x01, 'a'}, 11},
        {"topic longer than the data", Bytes{0x00, 0x09, 'a', 'b', 'c'}, 11},
        {"empty payload", Bytes{0x00, 0x02, 'a', 'b'}, 11},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pName);
        CoreBase_SetLastError(0);
        EXPECT_EQ(Send(h2, 3, cs.data), -1);
        EXPECT_EQ(CoreBase_GetLastError(), cs.dwError);
    }
    // One check after the loop covers all three cases, since bytes from any of them would still be
    // waiting here.
    EXPECT_TRUE(d.Quiet(200)) << "nothing written";
}

// An alarm's answer and the PUBACK of its PUBLISH: the answer frame first, then the
// PUBACK, as two sends gave them; the answer under the owner's send rules, the PUBACK
// only on the connection of its serial.
TEST_P(MqttSessionOutput, AnswerBeforePublishAck)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";
    struct Case {
        const char* pName;
        bool bConnected;  // with a key: past the subscription
        bool bOwnSerial;
        size_t nAnswer;  // 0: the HTTP answer
        int32_t iRet;
        bool bAnswerGoes;
    } cases[] = {
        {"connected", true, true, 0, 4, true},
        {"answer too long for one write", true, true, 3000, 4, true},
        {"not past the subscription: the PUBACK alone", false, true, 0, 4, false},
        {"an earlier connection's serial: nothing", true, false, 0, -1, false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pName);
        RawClient c;
        const int32_t h = cs.bConnected ? Connected(c) : Connect(c);
        ASSERT_GE(h, 0);
        const Bytes body = cs.nAnswer == 0 ? B(answer) : Bytes(cs.nAnswer, 0x3C);
        // Starts at 0 so that the -1 expected for a refused answer must have been written by the
        // call.
        int32_t iAnswer = 0;
        CoreBase_SetLastError(0);
        const int32_t iRet = m_h->With(h, [&](TestSession* p) {
            // Any serial other than the current one has to be turned down; adding one is enough to
            // get a mismatch.
            const DWORD dwSerial = cs.bOwnSerial ? p->GetSerial() : p->GetSerial() + 1;
            return p->AckPublishAfterAnswer(dwSerial, 0x1234, body.data(), static_cast<DWORD>(body.size()), &iAnswer);
        });
        EXPECT_EQ(iRet, cs.iRet);
        const Bytes ack{0x40, 0x02, 0x12, 0x34};
        if (cs.bAnswerGoes) {
            Bytes head{0x00};
            // Builds the expected length independently of the session. For 3000 the low seven bits
            // are 56, sent with the flag as 0xB8, and the rest is 23, or 0x17, so the answer
            // counts 3003 bytes. The 37-byte HTTP answer needs only 0x25.
            for (size_t n = body.size();; n >>= 7) {
                head.push_back(static_cast<BYTE>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
                if (n <= 0x7F) break;
            }
            EXPECT_EQ(iAnswer, static_cast<int32_t>(head.size() + body.size()));
            EXPECT_EQ(c.Recv(head.size() + body.size() + ack.size()), Cat({head, body, ack}));
        } else {
            EXPECT_EQ(iAnswer, -1);
            // A positive result with a refused answer is the connection that is not subscribed:
            // the PUBACK still goes out, and the last error keeps the answer's 12. With the wrong
            // serial nothing is to be read.
            if (cs.iRet > 0) {
                EXPECT_EQ(CoreBase_GetLastError(), 12u) << "the answer's refusal";
                EXPECT_EQ(c.Recv(ack.size()), ack);
            }
        }
        EXPECT_TRUE(c.Quiet(100)) << "nothing more";
        EXPECT_TRUE(m_h->Close(h));
    }
}

TEST_P(MqttSessionOutput, PublishWithoutKeyIsRefused)
{
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // A key record of the wrong length is not taken.
    BYTE buf[64] = {0};
    EXPECT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_SESSIONKEY, buf, 64); }), -1);
    // The log line shows that the length was the reason for the refusal: 64 bytes came where 97
    // are wanted.
    EXPECT_TRUE(m_h->sink().WaitCount("MQTT_CMD_SETINFO_SESSIONKEY, iBufLen[64], Limit:[97]", 1));
    CoreBase_SetLastError(0);
    EXPECT_EQ(m_h->With(h,
                        [](TestSession* p) {
                            const BYTE d[6] = {0x00, 0x01, 't', 'p', 'a', 'y'};
                            return p->SendPublish(d, sizeof(d));
                        }),
              -1);
    // The rejected record left no key behind, so SendPublish fails as if none had been set.
    EXPECT_EQ(CoreBase_GetLastError(), 12u);
    EXPECT_TRUE(c.Quiet(200));
}

TEST_P(MqttSessionOutput, SetInfoCommands)
{
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // Passes the length separately from the buffer, so that wrong sizes can be claimed for a valid
    // object.
    auto set = [&](DWORD cmd, void* buf, DWORD len) {
        return m_h->With(h, [&](TestSession* p) { return p->SetInfo(cmd, buf, len); });
    };
    AMS_SESSION_KEY_ANSWER k = MakeKey(kKeyHex, kIvHex, 0);
    EXPECT_EQ(set(MQTT_CMD_SETINFO_SESSIONKEY, &k, 64), -1);
    EXPECT_EQ(set(MQTT_CMD_SETINFO_SESSIONKEY, &k, 96), -1);
    // 97 is the exact length of a key record; 96, one byte short, was refused above.
    EXPECT_EQ(set(MQTT_CMD_SETINFO_SESSIONKEY, &k, 97), 0);
    DWORD dwAlive = 12000;
    // The time-out is a DWORD, so two bytes are refused and four accepted.
    EXPECT_EQ(set(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 2), -1);
    EXPECT_EQ(set(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4), 0);
    EXPECT_EQ(set(99, &dwAlive, 4), 0) << "unknown commands succeed";
    EXPECT_TRUE(m_h->sink().WaitCount("dwCommand:99 not support!", 1));
    EXPECT_EQ(set(MQTT_CMD_SETINFO_USER_TAG, nullptr, 1), -1) << "NULL buffer";
    EXPECT_EQ(
        m_h->With(
            h, [](TestSession*) { return TestSession::SetInfoProxy(MQTT_CMD_SETINFO_USER_TAG, nullptr, 0, nullptr); }),
        -1);
    // Like SetInfoProxy above, this static entry must answer -1 to a null last argument instead of
    // using it.
    EXPECT_EQ(TestSession::SendToClientProxy(0xD0, nullptr, 0, nullptr), -1);
    EXPECT_TRUE(m_h->With(h, [](TestSession* p) { return p->SetBuffSize(2, 2); }));

    // The key given by command 4 serves the next CONNECT's device, user tag and
    // force-close flag appear in its messages.
    BYTE tag = 0x5C;
    EXPECT_EQ(set(MQTT_CMD_SETINFO_USER_TAG, &tag, 1), 0);
    DWORD dwForce = 1;
    EXPECT_EQ(set(MQTT_CMD_SETINFO_FORCE_CLOSE, &dwForce, 4), 0);
    // The settings must precede this frame, because the checks below look for their effect in the
    // message that CONNECT posts.
    ASSERT_TRUE(c.Send(ConnectFrame({})));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x00})) << "the key set before counts";
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT));
    auto conn = m_h->owner().Of(MQTT_MSG_CONNECT)[0];
    EXPECT_EQ(conn.byUserTag, 0x5C);
    EXPECT_EQ(conn.dwSubscribed, 1u);
}

// A silent device: one MSG_PRIVATE_ERROR with 10 after the limit of ticks,
// nothing on the following ticks.
class MqttHeartbeat : public SessionTestBase {
protected:
    SessionHarness::Options Opt() override
    {
        SessionHarness::Options o;
        o.bAsync = GetParam();
        o.dwAliveTimeOut = 60000;  // the link's own receive time-out stays far away
        // The tick is 100 ms, so the tests below can reach their limits in fractions of a second.
        o.dwHeartbeat = 100;
        o.dwProxyPeriod = 100;
        return o;
    }
};

TEST_P(MqttHeartbeat, SilenceIsReportedOnceAfterTheLimit)
{
    struct Case {
        DWORD dwAlive;
        // The limit is the alive time divided by the 100 ms tick, rounded down but at least 1: 300
        // gives 3, 250 gives 2, and 50 would give 0 but counts as 1.
        DWORD dwLimit;
    } cases[] = {{300, 3}, {250, 2}, {50, 1}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.dwAlive);
        // The owner's list keeps growing over the cases, so each one waits for one report more
        // than it found.
        const size_t nErr = m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR);
        RawClient c;
        int32_t h = Connect(c);
        ASSERT_GE(h, 0);
        DWORD dwAlive = cs.dwAlive;
        ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4); }),
                  0);
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, nErr + 1));
        auto err = m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR).back();
        EXPECT_EQ(err.dwStats, 10u);
        const std::string line = "m_dwRecvTimeOutCnt[" + std::to_string(cs.dwLimit) + "] >= m_dwLimitCnt[" +
                                 std::to_string(cs.dwLimit) + "]";
        EXPECT_TRUE(m_h->sink().WaitCount(line, 1)) << line;
        std::this_thread::sleep_for(500ms);  // five more ticks
        EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), nErr + 1);
        EXPECT_TRUE(m_h->Close(h));
    }
}

// Data keep the watchdog quiet.
TEST_P(MqttHeartbeat, TrafficResetsTheCounter)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = MakeKey(kKeyHex, kIvHex, 0);
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // 400 ms allows four silent ticks. The ten pings below last about a second, so the limit would
    // be passed more than twice if traffic did not reset the counter.
    DWORD dwAlive = 400;
    ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4); }), 0);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(c.Send(Bytes{0xC0, 0x00}));
        EXPECT_EQ(c.Recv(2), (Bytes{0xD0, 0x00}));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 0u);
}

// Once the owner was told of the end, a PUBLISH that still arrives is neither
// posted nor acknowledged: the device must not take it for delivered.
TEST_P(MqttHeartbeat, PublishAfterTheEndIsNotAcknowledged)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = MakeKey(kKeyHex, kIvHex, 0);
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    DWORD dwAlive = 100;
    ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4); }), 0);
    // The report must have arrived before anything is sent; otherwise the PUBLISH could still be
    // handled in the normal way.
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0].dwStats, 10u);
    // The silent connection is closed at once: what the device still sends may not even arrive.
    c.Send(PublishFrame("a/b", OpensslEnc("aes-128-cbc", kKeyHex, kIvHex, B("late"), false, m_dir), 1, 0x99));
    // The result is not checked, because the session may already have closed the socket. The ping
    // shows that other frames get no answer either.
    c.Send(Bytes{0xC0, 0x00});
    EXPECT_TRUE(c.NoAnswer(500)) << "no PUBACK, no PINGRESP";
    EXPECT_TRUE(c.WaitClosed(5000));
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PUBLISH), 0u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 1u);
}

// Freeing a session waits for its heartbeat callback that is running.
TEST_P(MqttHeartbeat, CloseWaitsForRunningHeartbeat)
{
    // Static, so the hook can use them without a capture. They are reset below because the test
    // body runs once per mode in the same process.
    static std::atomic<int> s_inside{0}, s_done{0};
    s_inside = 0;
    s_done = 0;
    m_h->owner().m_fnHook = [](MQTT_SESSION_MSG* m) {
        if (m->dwType != MQTT_MSG_PRIVATE_ERROR || m->dwStats != 10) return;
        s_inside = 1;
        // Holds the callback long enough for Close to be called while it is still running.
        std::this_thread::sleep_for(400ms);
        s_done = 1;
    };
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    DWORD dwAlive = 100;
    ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4); }), 0);
    // Close must not start before the hook is entered, or there would be no running callback to
    // wait for.
    ASSERT_TRUE(dtest::WaitFor([] { return s_inside.load() == 1; }, 10000));
    EXPECT_TRUE(m_h->Close(h));
    // The flag is set only after the sleep, so a Close that returned early would find 0 here.
    EXPECT_EQ(s_done.load(), 1) << "the session was freed while its heartbeat ran";
}

// The receive path and the heartbeat race for the end: exactly one report each.
TEST_P(MqttHeartbeat, OneErrorPerConnectionUnderRace)
{
    constexpr int kSessions = 12;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<int32_t> handles;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        int32_t h = Connect(*clients.back());
        ASSERT_GE(h, 0);
        handles.push_back(h);
        DWORD dwAlive = 100;
        ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_ALIVE_TIMEOUT, &dwAlive, 4); }),
                  0);
    }
    // Close the devices around the first tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
    for (auto& c : clients) c->Close();
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, kSessions));
    // Leaves time for a surplus second report to arrive before they are counted.
    std::this_thread::sleep_for(500ms);
    std::map<DWORD, int> perSession;
    for (auto& s : m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)) ++perSession[s.dwIndex];
    // Twelve different indexes show that no session was missed, and the count of 1 for each shows
    // that none reported twice. The total alone could hide one of each.
    EXPECT_EQ(perSession.size(), static_cast<size_t>(kSessions));
    for (auto& [idx, n] : perSession) EXPECT_EQ(n, 1) << "session " << idx;
}

// Closing waits up to 3 s for the device to close first, unless force close is set.
TEST_P(MqttSessionOutput, ForceCloseDoesNotWaitForTheDevice)
{
    for (bool bForce : {true, false}) {
        SCOPED_TRACE(bForce ? "force" : "no force");
        RawClient c;
        int32_t h = Connected(c);
        ASSERT_GE(h, 0);
        DWORD dwForce = bForce ? 1 : 0;
        ASSERT_EQ(m_h->With(h, [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_FORCE_CLOSE, &dwForce, 4); }),
                  0);
        auto t0 = std::chrono::steady_clock::now();
        // The client keeps its socket open here, so without force close the full wait has to run
        // out.
        EXPECT_TRUE(m_h->Close(h, true));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (bForce) {
            EXPECT_LT(ms, 2000);
        } else {
            // The bounds of 2000 and 2500 ms lie below the 3 s wait, leaving room for scheduling
            // on either side while still telling the two cases apart.
            EXPECT_GE(ms, 2500);
        }
        // With or without force, the device must see the connection end.
        EXPECT_TRUE(c.WaitClosed());
    }
}

// The bool becomes the suffix of the test name, Thread for false and Async for true, so a failure
// shows its mode.
INSTANTIATE_TEST_SUITE_P(Modes, MqttSessionOutput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });
INSTANTIATE_TEST_SUITE_P(Modes, MqttHeartbeat, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });

}  // namespace

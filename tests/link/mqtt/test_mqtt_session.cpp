// MQTT server session over real sockets: the state table, the key search before
// the CONNACK, the refusal of devices without a key, will and PUBLISH decryption
// against openssl, acknowledgements, the frame-size bound, private
// authentication and the one error message per connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mqtt_session_harness.h"

using namespace mqtttest;
using namespace std::chrono_literals;

namespace {

// Used as a fence. Frames of one connection are handled in order, so when the next bytes read
// after a PINGREQ are this PINGRESP, the frames sent before it drew no further answer and their
// handling is over.
const Bytes kPingReq{0xC0, 0x00};
const Bytes kPingResp{0xD0, 0x00};

// The bool parameter selects the session's mode, named in the suite instantiation at the end, so
// each test body has to hold in both. The harness m_h supplies the listener, the recording owner
// and access to the session by its handle.
class MqttSession : public SessionTestBase {
protected:
    // The last argument picks the cipher, 0 for AES and 1 for SM4. The same number comes back as
    // byCipher in the owner's messages.
    AMS_SESSION_KEY_ANSWER Aes() { return MakeKey(kKeyHex, kIvHex, 0); }
    AMS_SESSION_KEY_ANSWER Sm4() { return MakeKey(kKeyHex, kIvHex, 1); }
    // Encrypts with the key and IV that Aes() and Sm4() hand to the session. Both sides must keep
    // using the same two constants, or the comparisons with the plain text fail.
    Bytes Enc(const char* cipher, const std::string& plain)
    {
        return OpensslEnc(cipher, kKeyHex, kIvHex, B(plain), false, m_dir);
    }
};

// The key search reaches the owner before the device has its CONNACK; the
// MSG_CONNECT after it.
TEST_P(MqttSession, ConnectSearchesKeyBeforeConnack)
{
    RawClient c;
    // The key has to be registered before the CONNECT is sent, because the session asks for it
    // while it handles that frame. Without it the answer would be CONNACK 5.
    m_h->owner().SetKey("dev1", Aes());
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // The owner's callbacks look at how many bytes wait unread on this socket. It must be set
    // before the CONNECT goes out, and the test may not read until MSG_CONNECT has come, since
    // reading early would empty the count.
    m_h->owner().m_iProbeFd = c.Fd();
    ConnectFields s;
    s.wKeepAlive = 33;
    ASSERT_TRUE(c.Send(ConnectFrame(s)));
    // The CONNACK is read only after the owner's callbacks have probed the socket.
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(m_h->owner().Types(), (std::vector<DWORD>{MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH, MQTT_MSG_CONNECT}));

    auto search = m_h->owner().Of(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH)[0];
    // The probe gives 0 bytes here and 4, the length of the whole CONNACK, in MSG_CONNECT. The two
    // numbers together fix the order: search, CONNACK, message.
    EXPECT_EQ(search.iDeviceBytes, 0) << "no CONNACK yet while the key is searched";
    EXPECT_TRUE(search.bSetInfo);
    EXPECT_EQ(search.strClientID, "dev1");
    EXPECT_EQ(m_h->owner().m_iKeyAnswer.load(), 0);

    auto conn = m_h->owner().Of(MQTT_MSG_CONNECT)[0];
    EXPECT_EQ(conn.iDeviceBytes, 4) << "the CONNACK is out before the owner hears of the connection";
    EXPECT_EQ(conn.dwIndex, static_cast<DWORD>(h));
    EXPECT_TRUE(conn.bWillNull);
    EXPECT_EQ(conn.wKeepAlive, 33);
    EXPECT_EQ(conn.strClientID, "dev1");
    EXPECT_EQ(conn.strUserName, "user1");
    // The function for changing the session comes with the key search, where the owner answers
    // with the key, and is absent from this message.
    EXPECT_FALSE(conn.bSetInfo);
    EXPECT_TRUE(conn.bReservedZero);
    EXPECT_EQ(conn.strPeerAddr, "127.0.0.1");
    EXPECT_NE(conn.wPeerPort, 0);
    EXPECT_EQ(conn.strLocalAddr, "127.0.0.1");
    EXPECT_EQ(conn.wLocalPort, m_h->Port());
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->GetState(); }), static_cast<DWORD>(MQTT_STATE_CONNECTED));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->GetListenHandle(); }), 3);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 0u);
}

// A client identifier of 256 bytes and more reaches the owner as its first 256 bytes
// (the whole field, unterminated), and the key is searched under them; the user name
// is a text of 255 bytes and a terminator. Every message carries the same.
TEST_P(MqttSession, LongIdentifiersKeepTheirFirst256Bytes)
{
    ConnectFields s;
    // Both lengths lie past their limits: 300 is cut to 256, and the user name of 256 loses one
    // byte to make room for its terminator.
    s.strClientID = std::string(300, 'i');
    s.strUserName = std::string(256, 'u');
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = MakeKey(kKeyHex, kIvHex, 0);
    // The key is stored under the shortened identifier. A session that searched with the full 300
    // bytes would find none and answer with code 5.
    m_h->owner().SetKey(std::string(256, 'i'), k);
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(c.Send(ConnectFrame(s)));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x00})) << "the key was found under the 256-byte identifier";
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT));
    // Goes over the key search as well as MSG_CONNECT, so a field that is filled differently for
    // one message type shows up.
    for (const Seen& m : m_h->owner().All()) {
        EXPECT_FALSE(m.bTermID);
        EXPECT_TRUE(m.bTermUser);
        EXPECT_EQ(m.strClientID, std::string(256, 'i'));
        EXPECT_EQ(m.strUserName, std::string(255, 'u'));
    }
}

// Refused CONNECTs: the answer (or none) and one MSG_PRIVATE_ERROR.
TEST_P(MqttSession, RefusedConnects)
{
    struct Case {
        const char* pName;
        ConnectFields fields;
        Bytes connack;  // empty: nothing is sent
    };
    // Starts from the default fields, which form an acceptable CONNECT, and changes what the case
    // is about, so that the refusal can be put down to that change.
    auto with = [](auto fn) {
        ConnectFields s;
        fn(s);
        return s;
    };
    // Flags 0x80 announce a user name and leave clean session off, which makes the empty
    // identifier unacceptable. Flags 0x02 set clean session and announce no user name. The last
    // two cases end the connection without a CONNACK.
    const Case cases[] = {
        {"protocol level 3", with([](ConnectFields& s) { s.byLevel = 3; }), Bytes{0x20, 0x02, 0x00, 0x01}},
        {"empty id without clean session", with([](ConnectFields& s) {
             s.byFlags = 0x80;
             s.strClientID = "";
         }),
         Bytes{0x20, 0x02, 0x00, 0x0B}},
        {"keep alive 700", with([](ConnectFields& s) { s.wKeepAlive = 700; }), Bytes{}},
        {"no user name", with([](ConnectFields& s) { s.byFlags = 0x02; }), Bytes{}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pName);
        // The owner is shared by the cases and its counts keep growing, so each round waits for
        // one more error than it found at its start.
        const size_t errorsBefore = m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR);
        RawClient c;
        int32_t h = Connect(c);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(c.Send(ConnectFrame(cs.fields)));
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, errorsBefore + 1));
        if (!cs.connack.empty()) {
            EXPECT_EQ(c.Recv(4), cs.connack);
        } else {
            EXPECT_TRUE(c.NoAnswer(300)) << "nothing is sent";
            EXPECT_TRUE(c.WaitClosed(5000)) << "closed at once, without waiting for the device";
        }
        EXPECT_TRUE(m_h->Close(h));
    }
    // The refusals come before the key search: none of the four cases makes the session ask the
    // owner for a key.
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH), 0u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_CONNECT), 0u);
}

// A device whose key search brings no key is not served: CONNACK 5, nothing of
// it is posted, the connection ends; the owner still hears the key search.
TEST_P(MqttSession, DeviceWithoutKeyIsRefused)
{
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    ConnectFields s;
    s.strClientID = "intruder";
    // The device does not wait for the CONNACK before publishing.
    ASSERT_TRUE(c.Send(Cat({ConnectFrame(s), PublishFrame("alarm/x", B("forged alarm"), 1, 4), kPingReq})));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x05}));
    EXPECT_TRUE(c.WaitClosed()) << "the session ends the connection";
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    auto types = m_h->owner().Types();
    EXPECT_EQ(types, (std::vector<DWORD>{MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH, MQTT_MSG_PRIVATE_ERROR}));
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH)[0].strClientID, "intruder");
    // Status 12 stands for the missing key, as against 11 for data that cannot be decrypted or a
    // frame over the size bound.
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0].dwStats, 12u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PUBLISH), 0u);
    // The session object can still be reached by its handle after the connection has ended, until
    // Close. Sending through it then fails with -1.
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->Send(0, reinterpret_cast<const BYTE*>("x"), 1, 0); }), -1);
}

// Will decrypted with the session key (AES and SM4), posted with the first
// SUBSCRIBE only; both SUBSCRIBEs get SUBACK with granted QoS 1.
TEST_P(MqttSession, WillDecryptedAndPostedWithFirstSubscribe)
{
    for (const char* cipher : {"aes-128-cbc", "sm4-cbc"}) {
        SCOPED_TRACE(cipher);
        const bool bSm4 = std::string(cipher) == "sm4-cbc";
        const std::string will = std::string("{\"will\":\"offline\",\"cipher\":\"") + cipher + "\"}";
        const Bytes enc = Enc(cipher, will);
        // Both ciphers work in blocks of 16 bytes. This checks the test's own input, so that a
        // later failure points at the session and not at the openssl call.
        ASSERT_EQ(enc.size() % 16, 0u);
        ConnectFields s;
        s.strClientID = bSm4 ? "dev-sm4" : "dev-aes";
        // The bits add up as 0x80 + 0x20 + 0x08 + 0x04 + 0x02 = 0xAE.
        s.byFlags = 0xAE;  // user, will retain, will QoS 1, will, clean
        s.strWillTopic = "will/topic";
        // The encrypted will is binary and may contain zero bytes, so it is copied by its range
        // and not as a C string, which would stop at the first zero.
        s.strWillMsg.assign(enc.begin(), enc.end());
        RawClient c;
        AMS_SESSION_KEY_ANSWER k = bSm4 ? Sm4() : Aes();
        // Both ciphers run against the same owner, so the counts are taken before the device
        // connects and the checks below are relative to them.
        const size_t nConnect = m_h->owner().Count(MQTT_MSG_CONNECT);
        const size_t nSub = m_h->owner().Count(MQTT_MSG_SUBSCRIBE);
        int32_t h = ConnectDevice(c, s, &k);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT, nConnect + 1));
        auto conn = m_h->owner().Of(MQTT_MSG_CONNECT).back();
        EXPECT_FALSE(conn.bWillNull);
        EXPECT_EQ(conn.strWill, will);
        EXPECT_EQ(conn.byCipher, bSm4 ? 1 : 0);

        ASSERT_TRUE(c.Send(SubscribeFrame("cmd/" + s.strClientID, 1, 0x0A0B)));
        // The SUBACK repeats the identifier high byte first, 0x0A0B as 0A 0B, followed by the
        // granted QoS.
        EXPECT_EQ(c.Recv(5), (Bytes{0x90, 0x03, 0x0A, 0x0B, 0x01}));
        ASSERT_TRUE(c.Send(SubscribeFrame("cmd/other", 1, 0x0C0D)));
        EXPECT_EQ(c.Recv(5), (Bytes{0x90, 0x03, 0x0C, 0x0D, 0x01}));
        // The PINGRESP shows that the second SUBSCRIBE has been dealt with. Counting straight
        // after its SUBACK could miss a wrong message that is posted later.
        ASSERT_TRUE(c.Send(kPingReq));
        EXPECT_EQ(c.Recv(2), kPingResp);
        EXPECT_EQ(m_h->owner().Count(MQTT_MSG_SUBSCRIBE), nSub + 1) << "the second SUBSCRIBE is not posted";
        // The will travels with the subscription message too, already decrypted, so the session
        // has to keep it from the CONNECT until the first SUBSCRIBE.
        auto sub = m_h->owner().Of(MQTT_MSG_SUBSCRIBE).back();
        EXPECT_EQ(sub.strData, will);
        EXPECT_EQ(sub.dwSubscribed, 1u);
        EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->GetState(); }),
                  static_cast<DWORD>(MQTT_STATE_SUBSCRIBED));
        EXPECT_TRUE(m_h->Close(h));
    }
}

// A will that is not whole cipher blocks: no CONNACK, MSG_PRIVATE_ERROR with 11.
TEST_P(MqttSession, UndecryptableWillIsRefused)
{
    ConnectFields s;
    s.byFlags = 0xAE;
    s.strWillTopic = "w";
    // 20 bytes are one block of 16 and 4 left over. The key is registered below, so the refusal is
    // due to the will and not to a missing key, which would give status 12 and a CONNACK.
    s.strWillMsg = std::string(20, 'x');
    m_h->owner().SetKey("dev1", Aes());
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(c.Send(ConnectFrame(s)));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0].dwStats, 11u);
    EXPECT_TRUE(c.NoAnswer(300)) << "no CONNACK";
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_CONNECT), 0u);
}

// PUBLISH payloads decrypted with the device's cipher; QoS 1, 2 and 3 answered
// with PUBACK, QoS 0 not answered.
TEST_P(MqttSession, PublishDecryptedAndAcknowledged)
{
    for (const char* cipher : {"aes-128-cbc", "sm4-cbc"}) {
        SCOPED_TRACE(cipher);
        const bool bSm4 = std::string(cipher) == "sm4-cbc";
        ConnectFields s;
        s.strClientID = bSm4 ? "p-sm4" : "p-aes";
        AMS_SESSION_KEY_ANSWER k = bSm4 ? Sm4() : Aes();
        RawClient c;
        int32_t h = ConnectDevice(c, s, &k);
        ASSERT_GE(h, 0);
        // Messages of the first cipher's round are still in the owner's list. This offset makes
        // seen[n0 + i] the message for pubs[i].
        const size_t n0 = m_h->owner().Count(MQTT_MSG_PUBLISH);
        // The plain texts cover a part of a block (7 bytes), exactly one block (16) and many
        // blocks with a rest (1000 = 62 * 16 + 8), so wrong handling of the padding would change
        // the length of the result.
        struct Pub {
            uint8_t qos;
            uint16_t id;
            std::string plain;
        } pubs[] = {{0, 0, "<EventNotificationAlert>qos0</EventNotificationAlert>"},
                    {1, 0x0101, std::string(16, 'A')},
                    {2, 0x0202, "qos two"},
                    {3, 0x0303, std::string(1000, 'z')}};
        for (const auto& p : pubs) {
            ASSERT_TRUE(c.Send(PublishFrame("dev/" + s.strClientID + "/alarm", Enc(cipher, p.plain), p.qos, p.id)));
            // The answer is read before the next PUBLISH goes out, so each PUBACK is matched with
            // its own identifier. QoS 2 ends with this PUBACK as well; no further exchange
            // follows.
            if (p.qos > 0) {
                EXPECT_EQ(c.Recv(4), (Bytes{0x40, 0x02, static_cast<uint8_t>(p.id >> 8), static_cast<uint8_t>(p.id)}));
            }
        }
        // The QoS 0 message has no answer to read, so the test waits for the owner's count instead
        // of relying on the acknowledgements.
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH, n0 + 4));
        auto seen = m_h->owner().Of(MQTT_MSG_PUBLISH);
        for (size_t i = 0; i < 4; ++i) {
            const Seen& m = seen[n0 + i];
            EXPECT_EQ(m.strData, pubs[i].plain) << i;
            EXPECT_EQ(m.dwMessageID, pubs[i].id);
            EXPECT_EQ(m.strTopic, "dev/" + s.strClientID + "/alarm");
            EXPECT_EQ(m.byCipher, bSm4 ? 1 : 0);
            EXPECT_EQ(m.strClientID, s.strClientID);
        }
        EXPECT_TRUE(c.Quiet(200)) << "QoS 0 gets no answer";
        EXPECT_TRUE(m_h->Close(h));
    }
}

// Topics with "/1100/" never reach the owner; QoS 1 is still acknowledged.
TEST_P(MqttSession, DiscardedTopicIsAcknowledgedButNotPosted)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // The QoS 0 frame goes first. Were it answered by mistake, those bytes would arrive ahead of
    // the PUBACK for 0x55 and the next comparison would fail.
    ASSERT_TRUE(c.Send(PublishFrame("dev/1100/x", Enc("aes-128-cbc", "a"), 0)));
    ASSERT_TRUE(c.Send(PublishFrame("dev/1100/y", Enc("aes-128-cbc", "b"), 1, 0x55)));
    EXPECT_EQ(c.Recv(4), (Bytes{0x40, 0x02, 0x00, 0x55}));
    ASSERT_TRUE(c.Send(kPingReq));
    EXPECT_EQ(c.Recv(2), kPingResp) << "nothing else was sent before";
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PUBLISH), 0u);
    // The log line is the one visible trace of the discarded message. The text is compared
    // literally, so a change to the session's wording has to be made here as well.
    EXPECT_TRUE(m_h->sink().WaitCount("Discarded type[3][MSG_PUBLISH], dwStats[0] topic[dev/1100/y]", 1));
}

// A PUBLISH the owner refused is not acknowledged; the session goes on.
TEST_P(MqttSession, RefusedPublishIsNotAcknowledged)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // With 0 the owner's callback refuses a PUBLISH, with 1 it takes it. The session acknowledges
    // on the strength of this result, so a device is not told that a lost message has arrived.
    m_h->owner().m_iPublishResult = 0;
    ASSERT_TRUE(c.Send(PublishFrame("a/b", Enc("aes-128-cbc", "lost?"), 1, 0x77)));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH));
    ASSERT_TRUE(c.Send(kPingReq));
    EXPECT_EQ(c.Recv(2), kPingResp) << "no PUBACK before the PINGRESP";
    // Switched back only after the PINGRESP, when the first PUBLISH is finished. Earlier, the
    // change could reach the callback for that frame and have it acknowledged.
    m_h->owner().m_iPublishResult = 1;
    ASSERT_TRUE(c.Send(PublishFrame("a/b", Enc("aes-128-cbc", "taken"), 1, 0x78)));
    EXPECT_EQ(c.Recv(4), (Bytes{0x40, 0x02, 0x00, 0x78}));
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 0u);
}

// A PUBLISH whose payload does not decrypt ends the session with 11.
TEST_P(MqttSession, UndecryptablePublishEndsSession)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // The payload is 11 bytes, less than one cipher block, so decryption fails whatever the key.
    ASSERT_TRUE(c.Send(PublishFrame("a/b", B("not sixteen"), 1, 1)));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0].dwStats, 11u);
    EXPECT_TRUE(c.NoAnswer(300)) << "no PUBACK";
    EXPECT_TRUE(c.WaitClosed(5000)) << "closed at once, without waiting for the device";
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PUBLISH), 0u);
}

// The decrypt filter decides per topic.
TEST_P(MqttSession, DecryptFilterChoosesTopics)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // Static, so that the captureless lambda below can use it. The filter returns non-zero for
    // topics whose payload is to be decrypted; other payloads reach the owner as they were sent.
    static MQTT_DECRYPT_FILTER_FN fn = [](const char* topic) -> int32_t { return strncmp(topic, "enc/", 4) == 0; };
    EXPECT_EQ(m_h->With(h,
                        [](TestSession* p) {
                            return p->SetInfo(MQTT_CMD_SETINFO_DECRYPT_FILTER, reinterpret_cast<void*>(fn), 0);
                        }),
              0);
    ASSERT_TRUE(c.Send(PublishFrame("enc/a", Enc("aes-128-cbc", "secret"), 0)));
    ASSERT_TRUE(c.Send(PublishFrame("plain/a", B("clear text"), 0)));
    // Both frames are QoS 0 and bring no answer, so the owner's count is what tells that they have
    // been handled. They are posted in the order sent, which the indexes below rely on.
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH, 2));
    auto seen = m_h->owner().Of(MQTT_MSG_PUBLISH);
    EXPECT_EQ(seen[0].strData, "secret");
    EXPECT_EQ(seen[1].strData, "clear text");
}

// Walks the state from CONNECTED to SUBSCRIBED and back. Without a will there is nothing to hand
// over with the subscription, so SUBSCRIBE and UNSUBSCRIBE are answered but not posted, while
// PINGREQ and DISCONNECT are.
TEST_P(MqttSession, SubscribeWithoutWillAndUnsubscribe)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(c.Send(SubscribeFrame("cmd/dev1", 1, 0x0042)));
    EXPECT_EQ(c.Recv(5), (Bytes{0x90, 0x03, 0x00, 0x42, 0x01}));
    // The state is read after the SUBACK has arrived, which shows that the SUBSCRIBE has been
    // handled. The same order is kept for the UNSUBACK below.
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->GetState(); }), static_cast<DWORD>(MQTT_STATE_SUBSCRIBED));
    ASSERT_TRUE(c.Send(UnsubscribeFrame("cmd/dev1", 0x4321)));
    EXPECT_EQ(c.Recv(4), (Bytes{0xB0, 0x02, 0x43, 0x21}));
    EXPECT_EQ(m_h->With(h, [](TestSession* p) { return p->GetState(); }), static_cast<DWORD>(MQTT_STATE_CONNECTED));
    ASSERT_TRUE(c.Send(Bytes{0xE0, 0x00}));  // DISCONNECT: no answer, nothing closed
    ASSERT_TRUE(c.Send(kPingReq));
    EXPECT_EQ(c.Recv(2), kPingResp);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_SUBSCRIBE), 0u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_UNSUBSCRIBE), 0u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PINGREQ), 1u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_DISCONNECT), 1u);
}

// Frames that end an established session: a second CONNECT, a PUBACK or PUBREL
// from the device, a malformed PUBLISH.
TEST_P(MqttSession, InvalidFramesEndTheSession)
{
    // The frame 0x32 is a PUBLISH with QoS 1 whose body is a topic length of 1 and the letter t.
    // It ends where the two bytes of the identifier should follow. A SUBSCRIBE asking for QoS 2 is
    // refused as well, not granted at a lower level.
    struct Case {
        const char* pName;
        Bytes frame;
    } cases[] = {
        {"second CONNECT", ConnectFrame({})},        {"PUBACK from the device", Bytes{0x40, 0x02, 0x00, 0x01}},
        {"PUBREL", Bytes{0x62, 0x02, 0x00, 0x01}},   {"QoS 1 without identifier", Frame(0x32, Bytes{0x00, 0x01, 't'})},
        {"SUBSCRIBE QoS 2", SubscribeFrame("a", 2)},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pName);
        const size_t nErr = m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR);
        RawClient c;
        AMS_SESSION_KEY_ANSWER k = Aes();
        int32_t h = ConnectDevice(c, ConnectFields{}, &k);
        ASSERT_GE(h, 0);
        ASSERT_TRUE(c.Send(cs.frame));
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, nErr + 1));
        // Nothing is handled afterwards.
        c.Send(kPingReq);
        // The result of the PINGREQ above is left unchecked because the connection may be closed
        // by then. What counts is that no PINGRESP comes.
        EXPECT_TRUE(c.NoAnswer(300));
        EXPECT_TRUE(m_h->Close(h));
        // Counted after Close, so that a second report made while the session is taken down would
        // be noticed too.
        EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), nErr + 1);
    }
}

// Three frames in one receive, the second invalid: the first is answered, the
// third is discarded with the parser's queue.
TEST_P(MqttSession, FramesBehindAFailureAreDropped)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    // Joined into one send so that the parser can have the third frame queued when the second, a
    // PUBACK, fails. Sent one by one, the last might never reach the parser and the test would
    // prove little.
    ASSERT_TRUE(c.Send(Cat({kPingReq, Bytes{0x40, 0x02, 0x00, 0x09}, kPingReq})));
    EXPECT_EQ(c.Recv(2), kPingResp);
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_TRUE(c.NoAnswer(300)) << "the third frame is not answered";
    EXPECT_TRUE(c.WaitClosed(5000)) << "closed at once, without waiting for the device";
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PINGREQ), 1u);
}

// The peer closing reaches the owner once, with the link's status.
TEST_P(MqttSession, PeerCloseIsReportedOnce)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    c.Close();
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    auto err = m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0];
    // The value comes from the link and not from the session's own numbers, so the test asks for
    // no more than that it is not zero.
    EXPECT_NE(err.dwStats, 0u);
    EXPECT_EQ(err.strClientID, "dev1");
    std::this_thread::sleep_for(300ms);  // room for a wrong second report
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 1u);
    // The handle stays valid after the peer has gone. Closing it is still up to the owner, and
    // succeeds.
    EXPECT_TRUE(m_h->Close(h));
}

// Every message names the connection's two ends, the end report too (made after the
// peer has gone): the device's address and port, and the listener's.
TEST_P(MqttSession, EveryMessageNamesBothEnds)
{
    RawClient c;
    AMS_SESSION_KEY_ANSWER k = Aes();
    int32_t h = ConnectDevice(c, ConnectFields{}, &k);
    ASSERT_GE(h, 0);
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    // Asked while the socket is open, because its descriptor is no longer usable after c.Close().
    // The port is chosen by the system, so it has to be read and cannot be a constant.
    ASSERT_EQ(getsockname(c.Fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    ASSERT_TRUE(c.Send(PublishFrame("dev/dev1/alarm", Enc("aes-128-cbc", "ends"), 1, 7)));
    // Reading the PUBACK before closing makes sure that the PUBLISH has reached the owner.
    // Otherwise the close might overtake it and its count below would be 0.
    EXPECT_EQ(c.Recv(4), (Bytes{0x40, 0x02, 0x00, 0x07}));
    c.Close();
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    const auto all = m_h->owner().All();
    // The casts give the list elements one common type, without which the loop's initializer list
    // could not be deduced.
    for (DWORD dwType : {DWORD(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH), DWORD(MQTT_MSG_CONNECT), DWORD(MQTT_MSG_PUBLISH),
                         DWORD(MQTT_MSG_PRIVATE_ERROR)}) {
        SCOPED_TRACE(dwType);
        size_t n = 0;
        for (const Seen& m : all) {
            if (m.dwType != dwType) continue;
            ++n;
            EXPECT_EQ(m.strPeerAddr, "127.0.0.1");
            EXPECT_EQ(m.wPeerPort, ntohs(mine.sin_port));
            EXPECT_EQ(m.strLocalAddr, "127.0.0.1");
            EXPECT_EQ(m.wLocalPort, m_h->Port());
        }
        // Guards the loop against passing without having compared anything, which would happen if
        // a message type were missing.
        EXPECT_EQ(n, 1u);
    }
    EXPECT_TRUE(m_h->Close(h));
}

// Frame-size bound: before the CONNECT is accepted 64 KiB, afterwards 32 MiB.
TEST_P(MqttSession, FrameSizeBound)
{
    {
        RawClient c;
        int32_t h = Connect(c);
        ASSERT_GE(h, 0);
        // Just the type byte and the length are sent. 70000 is above 65536, and as no body
        // follows, the refusal has to come from the announced length alone.
        Bytes header{0x10};
        PutLen(header, 70000);
        ASSERT_TRUE(c.Send(header));
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
        EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[0].dwStats, 11u);
        EXPECT_TRUE(m_h->Close(h));
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        RawClient c;
        AMS_SESSION_KEY_ANSWER k = Aes();
        int32_t h = ConnectDevice(c, ConnectFields{}, &k);
        ASSERT_GE(h, 0);
        // One megabyte is fine once connected.
        const std::string big(1024 * 1024, 'm');
        ASSERT_TRUE(c.Send(PublishFrame("big", Enc("aes-128-cbc", big), 1, 9)));
        EXPECT_EQ(c.Recv(4, 30000), (Bytes{0x40, 0x02, 0x00, 0x09}));
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH));
        EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PUBLISH)[0].strData, big);
        // An announced 33 MiB frame is refused before anything is allocated for it.
        Bytes header{0x30};
        PutLen(header, 33u * 1024u * 1024u);
        ASSERT_TRUE(c.Send(header));
        // The error from the first block is still in the owner's list, so this is the second one
        // and is found at index 1.
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, 2));
        EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR)[1].dwStats, 11u);
    }
}

// A CONNECT followed at once by a frame that is only allowed after it: the
// bound follows the accepted CONNECT even within one receive.
TEST_P(MqttSession, LargePublishRightBehindConnect)
{
    m_h->owner().SetKey("dev1", Aes());
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // 100000 bytes are more than 64 KiB, so the PUBLISH gets through only if the bound is raised
    // before the parser looks at its length. Raising it once per receive would be too late when
    // both frames arrive together.
    const std::string payload(100000, 'q');
    ASSERT_TRUE(c.Send(Cat({ConnectFrame({}), PublishFrame("t", Enc("aes-128-cbc", payload), 1, 2)})));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x00}));
    EXPECT_EQ(c.Recv(4, 30000), (Bytes{0x40, 0x02, 0x00, 0x02}));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH));
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PUBLISH)[0].strData, payload);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR), 0u);
}

// A first frame that is not an MQTT CONNECT and no authenticator: 111, then 101,
// nothing sent.
TEST_P(MqttSession, PrivateAuthWithoutAuthenticator)
{
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    // A CONNECT in the older form: protocol name MQIsdp, level 3, clean session, keep alive 0x3C =
    // 60 seconds. The name decides the path, since level 3 under the current name is answered with
    // CONNACK 1 and not passed to private authentication.
    Bytes old;
    PutStr(old, "MQIsdp");
    old.insert(old.end(), {0x03, 0x02, 0x00, 0x3c});
    PutStr(old, "dev1");
    ASSERT_TRUE(c.Send(Frame(0x10, old)));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_EQ(m_h->owner().Types(), (std::vector<DWORD>{MQTT_MSG_PRIVATE_INIT_AUTH_CONTEXT, MQTT_MSG_PRIVATE_ERROR}));
    auto init = m_h->owner().Of(MQTT_MSG_PRIVATE_INIT_AUTH_CONTEXT)[0];
    EXPECT_TRUE(init.bSetInfo);
    // The owner is handed the frame node itself, so the recorded data has the size of that
    // structure and not of the received bytes.
    EXPECT_EQ(init.strData.size(), sizeof(Kavrin::MqttFrameNode));
    EXPECT_TRUE(c.NoAnswer(300));
    EXPECT_TRUE(c.WaitClosed(5000)) << "closed at once, without waiting for the device";
}

// An authenticator given in the 111 callback takes the frames until an MQTT CONNECT.
TEST_P(MqttSession, AuthenticatorTakesFramesUntilConnect)
{
    // Answers each frame with its message type and sets a user tag through the session's own
    // functions. A true result keeps the session going; here that depends on the tag being
    // accepted.
    struct Auth : Kavrin::CMqttAuthenticator {
        std::atomic<int>* pFrames;
        std::atomic<int>* pDeleted;
        ~Auth() override { ++*pDeleted; }
        int32_t ProcessFrame(DWORD, Kavrin::MqttFrameNode* pNode, MQTT_SESSION_SETINFO_FN fnSetInfo,
                             MQTT_SESSION_SEND_FN fnSend, void* pSession) override
        {
            ++*pFrames;
            const BYTE echo[1] = {pNode->GetMsgType()};
            // The session adds the length byte between the header and the data, so a first frame
            // of 0x50 comes back as F0 01 05.
            fnSend(0xF0, echo, 1, pSession);
            BYTE tag = 7;
            return fnSetInfo(MQTT_CMD_SETINFO_USER_TAG, &tag, 1, pSession) == 0;
        }
    };
    // Static so that the hook can reach them without a capture. The test runs once per mode and
    // the values would carry over, hence the reset.
    static std::atomic<int> s_frames{0}, s_deleted{0};
    s_frames = 0;
    s_deleted = 0;
    // The hook sees the other messages as well and has to leave them alone. The authenticator must
    // be set inside this callback, because the frame that caused it is the first one to be handed
    // over.
    m_h->owner().m_fnHook = [](MQTT_SESSION_MSG* m) {
        if (m->dwType != MQTT_MSG_PRIVATE_INIT_AUTH_CONTEXT) return;
        auto* a = new Auth;
        a->pFrames = &s_frames;
        a->pDeleted = &s_deleted;
        m->fnSetInfo(MQTT_CMD_SETINFO_AUTHENTICATOR, a, sizeof(void*), m->pSetInfoUser);
    };
    // Private authentication does not replace the device key. The CONNECT that follows still goes
    // through the key search.
    m_h->owner().SetKey("dev1", Aes());
    RawClient c;
    int32_t h = Connect(c);
    ASSERT_GE(h, 0);
    ASSERT_TRUE(c.Send(Frame(0x50, B("\x01\x02"))));
    EXPECT_EQ(c.Recv(3), (Bytes{0xF0, 0x01, 0x05})) << "the authenticator answered the first frame";
    ASSERT_TRUE(c.Send(Frame(0x60, B("\x03"))));
    EXPECT_EQ(c.Recv(3), (Bytes{0xF0, 0x01, 0x06}));
    ASSERT_TRUE(c.Send(ConnectFrame({})));
    EXPECT_EQ(c.Recv(4), (Bytes{0x20, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT));
    // Two frames and not three: the MQTT CONNECT goes to the session itself and is not shown to
    // the authenticator.
    EXPECT_EQ(s_frames.load(), 2);
    // The tag was set before the device was connected and is kept by the session, so it appears in
    // the later message.
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_CONNECT)[0].byUserTag, 7);
    EXPECT_TRUE(m_h->Close(h));
    // Checked after Close, which has to destroy the authenticator exactly once. The test must
    // therefore not delete it itself.
    EXPECT_EQ(s_deleted.load(), 1) << "the session owns the authenticator";
}

// false runs under the name Thread and true under Async, which makes the failing mode readable in
// the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, MqttSession, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });

}  // namespace

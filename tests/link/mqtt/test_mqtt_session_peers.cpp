// MQTT sessions against real peers: mosquitto_pub and mosquitto_sub with payloads
// encrypted by openssl, paho clients (a will with QoS 1 and retain, an empty client
// identifier with clean session) and a raw python socket client for exact frames.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "mqtt_session_harness.h"

using namespace mqtttest;
using namespace std::chrono_literals;

namespace {

// The -1 keeps a result that was never filled from comparing equal to exit status 0.
struct PeerRun {
    int iStatus = -1;
    std::string strOut;
};

class MqttPeers : public SessionTestBase {
protected:
    // The async launch policy starts the peer on its own thread at once. A deferred one would
    // start it only in get(), after the test had already waited for a connection. The command is
    // captured by value because the argument may be a temporary. The future's destructor waits for
    // the command, so a test that stops at a failed ASSERT still waits for its peer to exit.
    std::future<PeerRun> Spawn(const std::string& cmd)
    {
        return std::async(std::launch::async, [cmd] {
            PeerRun r;
            // Error output is merged into strOut because the tests search it for the peer's
            // messages, such as the refusal text.
            r.iStatus = dtest::RunCommand(cmd + " 2>&1", &r.strOut);
            return r;
        });
    }
    // The subcommand has to come first in args; the port of the harness is appended last.
    std::string Peer(const std::string& args)
    {
        return dtest::Python3() + " " + DERED_TEST_SOURCE_DIR "/link/mqtt/mqtt_peer.py " + args + " --port " +
               std::to_string(m_h->Port());
    }
    // The stream is flushed and closed as the function returns, so a peer started with the
    // returned path reads the whole payload.
    std::string File(const std::string& name, const Bytes& b)
    {
        std::string path = m_dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return path;
    }
    // The session that the peer's connection became, and its CONNECT seen.
    int32_t AcceptConnected()
    {
        // Callers take a negative handle as no session and stop there. What the session parsed is
        // awaited separately, through the owner's messages.
        int32_t h = m_h->AcceptSession(30000);
        return h;
    }
};

TEST_P(MqttPeers, MosquittoPubEncryptedPayload)
{
    // The cipher number passed to MakeKey and the openssl name must agree: 0 goes with
    // aes-128-cbc, 1 with sm4-cbc. Both passes use the same key and IV.
    for (BYTE byCipher : {BYTE(0), BYTE(1)}) {
        const char* cipher = byCipher ? "sm4-cbc" : "aes-128-cbc";
        SCOPED_TRACE(cipher);
        const std::string device = std::string("mosq-") + (byCipher ? "sm4" : "aes");
        const std::string plain = "<EventNotificationAlert><eventType>VMD</eventType></EventNotificationAlert>";
        m_h->owner().SetKey(device, MakeKey(kKeyHex, kIvHex, byCipher));
        const std::string path = File(device + ".bin", OpensslEnc(cipher, kKeyHex, kIvHex, B(plain), false, m_dir));
        // The owner keeps its messages across both passes. In the second pass n0 is 1, so the wait
        // below asks for 2 and cannot be satisfied by the first cipher's PUBLISH; back() is then
        // the new one.
        const size_t n0 = m_h->owner().Count(MQTT_MSG_PUBLISH);
        // The client identifier equals the name the key was stored under. With QoS 1 mosquitto_pub
        // waits for the PUBACK, so exit status 0 also shows that the session acknowledged the
        // message.
        auto run = Spawn("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_h->Port()) + " -V mqttv311 -u owner-" +
                         device + " -i " + device + " -q 1 -k 20 -t dev/" + device + "/alarm -f " + path);
        // The session is accepted before run.get(), because the peer exits only after its
        // connection has been served.
        int32_t h = AcceptConnected();
        ASSERT_GE(h, 0);
        PeerRun r = run.get();
        EXPECT_EQ(r.iStatus, 0) << r.strOut;
        ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH, n0 + 1));
        auto pub = m_h->owner().Of(MQTT_MSG_PUBLISH).back();
        EXPECT_EQ(pub.strData, plain);
        EXPECT_EQ(pub.strClientID, device);
        EXPECT_EQ(pub.strUserName, "owner-" + device);
        EXPECT_EQ(pub.strTopic, "dev/" + device + "/alarm");
        EXPECT_EQ(pub.byCipher, byCipher);
        // A QoS 1 PUBLISH carries a packet identifier, and MQTT does not allow zero there.
        EXPECT_NE(pub.dwMessageID, 0u);
        EXPECT_TRUE(m_h->Close(h));
    }
}

TEST_P(MqttPeers, MosquittoPubWithoutKeyIsNotAuthorised)
{
    // No SetKey call precedes this, so the search for the key of unknown-dev finds nothing and the
    // payload is never looked at.
    const std::string path = File("p.bin", B("forged"));
    auto run = Spawn("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_h->Port()) +
                     " -V mqttv311 -u someone -i unknown-dev -q 1 -k 20 -t dev/x -f " + path);
    int32_t h = AcceptConnected();
    ASSERT_GE(h, 0);
    PeerRun r = run.get();
    EXPECT_NE(r.iStatus, 0);
    EXPECT_NE(r.strOut.find("not authori"), std::string::npos) << r.strOut;
    // Waiting for the error first makes the zero counts below meaningful: the session has ended by
    // then. The key was searched once, and neither CONNECT nor PUBLISH reached the owner.
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR));
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH), 1u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_PUBLISH), 0u);
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_CONNECT), 0u);
}

// The session publishes to a subscribed mosquitto_sub; openssl decrypts what it got.
TEST_P(MqttPeers, MosquittoSubReceivesEncryptedPublish)
{
    const std::string device = "sub-dev";
    m_h->owner().SetKey(device, MakeKey(kKeyHex, kIvHex, 0));
    // -C 1 ends mosquitto_sub after one message and -W 30 limits its wait in seconds. %x prints
    // the payload as hex, since the encrypted bytes would not survive as text.
    auto run = Spawn("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(m_h->Port()) + " -V mqttv311 -u u -i " + device +
                     " -q 1 -k 20 -t cmd/" + device + " -C 1 -W 30 -F %x");
    int32_t h = AcceptConnected();
    ASSERT_GE(h, 0);
    // The publish has to follow the subscription, or mosquitto_sub would have nothing to wait for
    // on this topic. The state is polled because it changes while the peer runs.
    ASSERT_TRUE(dtest::WaitFor(
        [&] { return m_h->With(h, [](TestSession* p) { return p->GetState(); }) == MQTT_STATE_SUBSCRIBED; }, 30000));
    const std::string topic = "cmd/" + device;
    const std::string plain = "{\"cmd\":\"reboot\",\"seq\":17}";
    // Send with type 3 takes a two-byte topic length, the topic and the payload in plain text.
    // Here "cmd/sub-dev" has 11 characters, so the buffer starts with 00 0B. Encryption happens on
    // the way out, as the openssl check below shows.
    Bytes data;
    PutStr(data, topic);
    data.insert(data.end(), plain.begin(), plain.end());
    EXPECT_GT(m_h->With(h, [&](TestSession* p) { return p->Send(3, data.data(), static_cast<DWORD>(data.size()), 0); }),
              0);
    PeerRun r = run.get();
    ASSERT_EQ(r.iStatus, 0) << r.strOut;
    // Only the first output line is the payload. Without a line end find_first_of gives npos and
    // substr keeps the whole text.
    std::string hex = r.strOut.substr(0, r.strOut.find_first_of("\r\n"));
    EXPECT_EQ(OpensslEnc("aes-128-cbc", kKeyHex, kIvHex, HexToBytes(hex), true, m_dir), B(plain));
    EXPECT_EQ(m_h->owner().Count(MQTT_MSG_SUBSCRIBE), 0u) << "no will, the SUBSCRIBE is not posted";
}

TEST_P(MqttPeers, PahoWillWithQos1AndRetain)
{
    const std::string device = "paho-will";
    const std::string will = "device paho-will went away";
    m_h->owner().SetKey(device, MakeKey(kKeyHex, kIvHex, 0));
    // The peer gets the will already encrypted, while the owner is expected to see it in plain
    // text.
    const Bytes enc = OpensslEnc("aes-128-cbc", kKeyHex, kIvHex, B(will), false, m_dir);
    auto run = Spawn(Peer("paho-will --client-id " + device + " --user u1 --hex " + BytesToHex(enc)));
    int32_t h = AcceptConnected();
    ASSERT_GE(h, 0);
    PeerRun r = run.get();
    EXPECT_EQ(r.iStatus, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("granted [1]"), std::string::npos) << r.strOut;
    // With a will the SUBSCRIBE is posted and carries the decrypted will as its data. The same
    // text already came with the CONNECT, in strWill.
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_SUBSCRIBE));
    auto conn = m_h->owner().Of(MQTT_MSG_CONNECT);
    ASSERT_EQ(conn.size(), 1u);
    EXPECT_EQ(conn[0].strWill, will);
    EXPECT_EQ(conn[0].wKeepAlive, 20);
    EXPECT_EQ(m_h->owner().Of(MQTT_MSG_SUBSCRIBE)[0].strData, will);
}

TEST_P(MqttPeers, PahoEmptyClientIdUsesUserName)
{
    const std::string user = "device-by-user";
    const std::string plain = "alarm via paho";
    // The key is stored under the user name. It can only be found if the session puts the user
    // name in place of the empty client identifier, which strClientID confirms below.
    m_h->owner().SetKey(user, MakeKey(kKeyHex, kIvHex, 1));
    const Bytes enc = OpensslEnc("sm4-cbc", kKeyHex, kIvHex, B(plain), false, m_dir);
    auto run = Spawn(Peer("paho-empty-id --user " + user + " --hex " + BytesToHex(enc)));
    int32_t h = AcceptConnected();
    ASSERT_GE(h, 0);
    PeerRun r = run.get();
    EXPECT_EQ(r.iStatus, 0) << r.strOut;
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PUBLISH));
    auto pub = m_h->owner().Of(MQTT_MSG_PUBLISH)[0];
    EXPECT_EQ(pub.strClientID, user);
    EXPECT_EQ(pub.strData, plain);
}

// Exact frames from a raw python client.
TEST_P(MqttPeers, RawFrames)
{
    m_h->owner().SetKey("dev1", MakeKey(kKeyHex, kIvHex, 0));
    const Bytes enc = OpensslEnc("aes-128-cbc", kKeyHex, kIvHex, B("qos two payload"), false, m_dir);
    // Each expected string must occur in the peer's output. The answers are whole frames in hex:
    // 40021234 is a PUBACK of length 2 for identifier 0x1234, b002002a an UNSUBACK for 0x002a and
    // d000 a PINGRESP. So the QoS 2 publish is answered with a PUBACK.
    struct Case {
        const char* pScenario;
        std::vector<std::string> expect;
        DWORD dwClosedWith;  // the error the session ends with (0: it stays)
    } cases[] = {
        // A malformed remaining length ends the session at once; the PINGREQ behind it
        // is not answered.
        {"badlen", {"closed"}, 11},
        {"qos2", {"answer 40021234"}, 0},
        {"unsub", {"answer b002002a", "answer d000"}, 0},
        {"puback", {"sent", "closed"}, 11},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.pScenario);
        // Two scenarios end with an error and share one owner, so each waits for one error more
        // than were there before it started.
        const size_t nErr = m_h->owner().Count(MQTT_MSG_PRIVATE_ERROR);
        auto run = Spawn(Peer(std::string("raw --scenario ") + cs.pScenario + " --hex " + BytesToHex(enc)));
        int32_t h = AcceptConnected();
        ASSERT_GE(h, 0);
        if (cs.dwClosedWith != 0) {
            ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_PRIVATE_ERROR, nErr + 1));
            EXPECT_EQ(m_h->owner().Of(MQTT_MSG_PRIVATE_ERROR).back().dwStats, cs.dwClosedWith);
        }
        PeerRun r = run.get();
        EXPECT_EQ(r.iStatus, 0) << r.strOut;
        // 20020000 is a CONNACK with return code 0. The scenarios that end with an error are
        // accepted first as well, so the error comes from the frames after the CONNECT.
        EXPECT_NE(r.strOut.find("connack 20020000"), std::string::npos) << r.strOut;
        for (const auto& e : cs.expect) EXPECT_NE(r.strOut.find(e), std::string::npos) << e << "\n" << r.strOut;
        EXPECT_TRUE(m_h->Close(h));
    }
    // Over all four scenarios just one PUBLISH reaches the owner, the one with identifier 0x1234
    // from qos2.
    auto pubs = m_h->owner().Of(MQTT_MSG_PUBLISH);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0].strData, "qos two payload");
    EXPECT_EQ(pubs[0].dwMessageID, 0x1234u);
}

// The alarm answers travel as frames of type 0.
TEST_P(MqttPeers, RawClientReceivesTypeZeroAnswer)
{
    m_h->owner().SetKey("dev1", MakeKey(kKeyHex, kIvHex, 0));
    auto run = Spawn(Peer("raw --scenario type0"));
    int32_t h = AcceptConnected();
    ASSERT_GE(h, 0);
    ASSERT_TRUE(m_h->owner().Wait(MQTT_MSG_CONNECT));
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";
    // The answer has 37 bytes. Below 128 the remaining length fits one byte, so the frame is type
    // byte, length byte and text: 39 in all. The peer must see the text unencrypted although dev1
    // has a key.
    EXPECT_EQ(m_h->With(h,
                        [&](TestSession* p) {
                            return p->Send(0, reinterpret_cast<const BYTE*>(answer.data()),
                                           static_cast<DWORD>(answer.size()), 0);
                        }),
              static_cast<int32_t>(2 + answer.size()));
    PeerRun r = run.get();
    EXPECT_EQ(r.iStatus, 0) << r.strOut;
    EXPECT_NE(r.strOut.find("frame 00 " + BytesToHex(B(answer))), std::string::npos) << r.strOut;
}

// Each test runs twice, with the suffixes Thread and Async.
INSTANTIATE_TEST_SUITE_P(Modes, MqttPeers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; });

}  // namespace

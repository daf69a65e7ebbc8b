// Clients of other makers against the library: mosquitto_pub and mosquitto_sub
// (payloads encrypted by the openssl command) and a paho-mqtt device.
#include "e2e_support.h"

using namespace e2e;

namespace {

// Both keys and IVs are 32 hex digits, that is 16 bytes, the key and block size of AES-128 and of
// SM4. The same text goes to MakeKey and to the device side, so the two ends cannot drift apart.
const char* kAesKey = "2b3f4c92420bce57e3989dce43c2c7c5";
const char* kAesIv = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const char* kSm4Key = "0123456789abcdeffedcba9876543210";
const char* kSm4Iv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

class ClientsTest : public LibraryTest {
protected:
    // A key the library refuses is a fatal failure with its last error, but the ASSERT returns
    // from this helper only; the calling test goes on.
    void SetKey(const std::string& device, int keyType, const char* key, const char* iv)
    {
        MIRP_AMS_DEVICE_KEY k = MakeKey(device, keyType, key, iv);
        ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&k)) << MIRP_AMS_GetLastError();
    }

    // The fixture encrypted by the openssl command into the test's directory.
    std::string Encrypted(const std::string& fixture, const char* cipher, const char* key, const char* iv)
    {
        // The cipher is part of the output name, so one fixture encrypted with two ciphers gives
        // two files.
        std::string out = m_dir + "/" + fixture + "." + cipher;
        // With -K and -iv given, openssl derives nothing from a password and writes no salt
        // header: the file is bare CBC ciphertext, padded to whole 16-byte blocks.
        std::string cmd = std::string("openssl enc -") + cipher + "-cbc -K " + key + " -iv " + iv + " -in " +
                          Fixtures() + "/" + fixture + " -out " + out + " 2>&1";
        std::string msg;
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void and
        // this one returns the path.
        EXPECT_EQ(dtest::RunCommand(cmd, &msg), 0) << msg;
        return out;
    }

    // The id serves as client id and as user name, and -f sends the whole file as one message. The
    // command's output, errors included, lands in out for the failure text.
    int MosquittoPub(const std::string& id, const std::string& topic, const std::string& file, std::string* out)
    {
        return dtest::RunCommand("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_port) + " -V mqttv311 -i " + id +
                                     " -u " + id + " -q 1 -k 60 -t '" + topic + "' -f " + file + " 2>&1",
                                 out);
    }
};

TEST_F(ClientsTest, MosquittoPubDeliversOpensslEncryptedEvents)
{
    Listen();
    SetKey("mosq-aes", 0, kAesKey, kAesIv);
    SetKey("mosq-sm4", MIRP_AMS_KEY_TYPE_SM4, kSm4Key, kSm4Iv);
    std::string out;
    // mosquitto_pub exits 0 only once its QoS 1 publish was acknowledged.
    ASSERT_EQ(MosquittoPub("mosq-aes", "alarm/mosq-aes/5000/19714", Encrypted("event.json", "aes-128", kAesKey, kAesIv),
                           &out),
              0)
        << out;
    ASSERT_EQ(MosquittoPub("mosq-sm4", "alarm/mosq-sm4/5000/19715",
                           Encrypted("event_notification.xml", "sm4", kSm4Key, kSm4Iv), &out),
              0)
        << out;
    // The exit codes speak only for the clients, so the two payloads are waited for on the host's
    // side as well.
    ASSERT_TRUE(m_capture.WaitForPayloads(2)) << m_capture.Count();

    // Type 0 records, such as connection reports, are passed over. Without a match a default Alarm
    // comes back, so the checks below still have an object to compare.
    auto first = [&](const std::string& dev) {
        for (const Alarm& a : m_capture.Of(dev))
            if (a.alarmType != 0) return a;
        return Alarm{};
    };
    Alarm j = first("mosq-aes");
    EXPECT_EQ(j.alarmType, 2);
    EXPECT_EQ(j.dataType, MIRP_AMS_DATA_TYPE_JSON);
    // Equality with the plain fixture shows that both decryption and removal of the padding gave
    // back the original bytes.
    EXPECT_EQ(j.info, ReadFile(Fixtures() + "/event.json"));
    Alarm x = first("mosq-sm4");
    EXPECT_EQ(x.alarmType, 2);
    EXPECT_EQ(x.dataType, MIRP_AMS_DATA_TYPE_XML);
    EXPECT_EQ(x.info, ReadFile(Fixtures() + "/event_notification.xml"));
}

TEST_F(ClientsTest, MosquittoSubGetsItsSubscriptionAcknowledged)
{
    Listen();
    SetKey("mosq-sub", 0, kAesKey, kAesIv);
    // The command runs under timeout, so a subscription that is never acknowledged ends in a
    // nonzero exit code instead of a hanging test.
    std::string out;
    // -E: exit once the broker acknowledged the subscription (granted QoS 1).
    int rc = dtest::RunCommand("timeout 30 mosquitto_sub -h 127.0.0.1 -p " + std::to_string(m_port) +
                                   " -V mqttv311 -i mosq-sub -u mosq-sub -q 1 -t 'cmd/mosq-sub/#' -E 2>&1",
                               &out);
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(ClientsTest, PahoDevicePublishesEventsWithAesAndSm4)
{
    Listen();
    SetKey("paho-aes", 0, kAesKey, kAesIv);
    SetKey("paho-sm4", MIRP_AMS_KEY_TYPE_SM4, kSm4Key, kSm4Iv);
    const std::string files = Fixtures() + "/event.json " + Fixtures() + "/event_notification.xml";
    const std::string script = std::string(DERED_E2E_SOURCE_DIR) + "/paho_device.py ";
    // Deduction turns the literals into const char*, so both tuples have one type, as the braced
    // list requires. The devices run one after the other.
    for (auto [dev, kind, key, iv] :
         {std::tuple{"paho-aes", "aes", kAesKey, kAesIv}, std::tuple{"paho-sm4", "sm4", kSm4Key, kSm4Iv}}) {
        std::string out;
        int rc = dtest::RunCommand(dtest::Python3() + " " + script + std::to_string(m_port) + " " + dev + " " + kind +
                                       " " + key + " " + iv + " alarm/" + dev + "/5000/19715 " + files + " 2>&1",
                                   &out);
        ASSERT_EQ(rc, 0) << out;
    }
    // Two devices send two files each, which makes four payloads.
    ASSERT_TRUE(m_capture.WaitForPayloads(4)) << m_capture.Count();
    for (const char* dev : {"paho-aes", "paho-sm4"}) {
        // Keyed by data type, so the order of arrival does not matter. A type that never came
        // reads as an empty string and fails the comparison.
        std::map<int, std::string> byData;
        for (const Alarm& a : m_capture.Of(dev))
            if (a.alarmType == 2) byData[a.dataType] = a.info;
        EXPECT_EQ(byData[MIRP_AMS_DATA_TYPE_JSON], ReadFile(Fixtures() + "/event.json")) << dev;
        EXPECT_EQ(byData[MIRP_AMS_DATA_TYPE_XML], ReadFile(Fixtures() + "/event_notification.xml")) << dev;
    }
}

}  // namespace

// Every alarm format, published by the device simulator over a real MQTT
// connection, reaches the host with the right records, and the device
// receives the answer its format calls for.
#include "e2e_support.h"

using namespace e2e;

namespace {

// One row describes the same key for both ends: cipher is the simulator's word for it, keyType the
// library's value.
struct KeyCase {
    const char* name;
    const char* cipher;  // device side: aes | sm4
    int keyType;         // the store's byKeyType
    const char* key;
    const char* iv;
};

// The order matters: the tests further down take row 0 for AES and row 1 for SM4. Each name
// becomes part of a gtest name and of a device id, so it must be unique and made of letters,
// digits or underscores.
const KeyCase kKeyCases[] = {
    {"AesHexIv", "aes", 0, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
    {"Sm4HexIv", "sm4", MIRP_AMS_KEY_TYPE_SM4, "0123456789abcdeffedcba9876543210", "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
    {"AesRawIv", "raw", MIRP_AMS_KEY_TYPE_RAW, "603deb1015ca71be2b73aef0857d7781", "1f352c073b6108d72d9810a30914dff4"},
    // An IV whose first byte is 0 stands for the protocol's default IV on both ends.
    {"AesZeroLeadIv", "aes", 0, "2b7e151628aed2a6abf7158809cf4f3c", "00112233445566778899aabbccddeeff"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of KeyCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const KeyCase& k, std::ostream* os) { *os << k.name; }

class FormatsTest : public LibraryTest, public ::testing::WithParamInterface<KeyCase> {};

// For example fmt-AesHexIv; the id differs in each case, and the captured alarms are looked up by
// it.
std::string Device(const KeyCase& k) { return std::string("fmt-") + k.name; }

std::string SimKeyArgs(const KeyCase& k)
{
    return std::string("--cipher ") + k.cipher + " --key " + k.key + " --iv " + k.iv;
}

// The key is registered first, then the simulator sends each fixture once. The device's view is
// checked from the simulator's lines, the host's view from the captured alarms.
TEST_P(FormatsTest, EveryFormatIsDeliveredAndAnswered)
{
    const KeyCase& k = GetParam();
    Listen();
    MIRP_AMS_DEVICE_KEY key = MakeKey(Device(k), k.keyType, k.key, k.iv);
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&key)) << MIRP_AMS_GetLastError();

    SimRun sim =
        RunSim("once " + PortArgs() + " --id " + Device(k) + " " + SimKeyArgs(k) + " --fixtures " + Fixtures());
    ASSERT_EQ(sim.rc, 0) << sim.out;
    // What the device got back: HTTP and DURNO alarms are answered, nothing else.
    const char* answers[][2] = {{"http_multipart.http", "http"}, {"event_notification.xml", "none"},
                                {"event.json", "none"},          {"durno_alarm.xml", "durno"},
                                {"durno_gps.xml", "none"},       {"raw.bin", "none"}};
    for (auto& a : answers) {
        // A null pointer means the simulator printed no publish line for that file, so it is
        // asserted on before the fields are read.
        const rapidjson::Value* p = sim.Publish(a[0]);
        ASSERT_NE(p, nullptr) << a[0] << "\n" << sim.out;
        // The MQTT acknowledgement is expected for each file, also for those whose format calls
        // for no answer.
        EXPECT_TRUE((*p)["puback"].GetBool()) << a[0];
        EXPECT_EQ(Str(*p, "answer"), a[1]) << a[0];
    }

    // Six alarms, then the report of the device's closed connection.
    ASSERT_TRUE(m_capture.WaitFor(7)) << m_capture.Count();
    std::vector<Alarm> got = m_capture.Of(Device(k));
    ASSERT_EQ(got.size(), 7u);
    // The records are sorted by kind because the checks must not depend on order. Alarm type 2
    // with data type 3 becomes "2/3"; type 3 is split by header type into durno_alarm and
    // durno_other; type 0 becomes report.
    std::map<std::string, Alarm> byKind;
    for (const Alarm& a : got) {
        EXPECT_EQ(a.handle, m_handle);
        std::string kind = a.alarmType == 3 ? (a.headerType == 1 ? "durno_alarm" : "durno_other")
                                            : std::to_string(a.alarmType) + "/" + std::to_string(a.dataType);
        if (a.alarmType == 0) kind = "report";
        // A second record of a kind would overwrite the first and hide it. Seven records without a
        // repeated kind are seven different kinds.
        EXPECT_EQ(byKind.count(kind), 0u) << kind;
        byKind[kind] = a;
    }

    const std::string http = ReadFile(Fixtures() + "/http_multipart.http");
    const Alarm& h = byKind["2/3"];
    // In the header form the length is that of the structure, not of the text that belongs to it;
    // the text is compared through xml.
    EXPECT_EQ(h.infoLen, sizeof(KAVU_ALARM_HEADER));
    ASSERT_TRUE(h.hasHeader);
    EXPECT_EQ(h.headerType, 13u);
    // Without separated pictures the whole multipart document arrives as one text, picture parts
    // included.
    EXPECT_EQ(h.xml, http);
    // The expected text is the start of the request line, method and path, and keeps the space
    // that follows the path.
    EXPECT_EQ(h.url, "POST /ISAPI/Event/notification/alarm ");
    EXPECT_EQ(h.urlLen, h.url.size());

    EXPECT_EQ(byKind["2/2"].info, ReadFile(Fixtures() + "/event_notification.xml"));
    EXPECT_EQ(byKind["2/1"].info, ReadFile(Fixtures() + "/event.json"));

    const Alarm& d = byKind["durno_alarm"];
    EXPECT_EQ(d.dataType, 0);
    EXPECT_EQ(d.xml, ReadFile(Fixtures() + "/durno_alarm.xml"));
    ASSERT_EQ(d.record.size(), 440u);
    // The record's first four bytes hold its own size. memcpy is used because a byte buffer need
    // not be aligned for a uint32_t.
    uint32_t size;
    std::memcpy(&size, d.record.data(), 4);
    EXPECT_EQ(size, 440u);
    // Fields are read by fixed offset and width: the time takes bytes 4 to 35, and this one starts
    // right after it at 36 and ends before 292, well inside the 440 bytes.
    EXPECT_EQ(Field(d.record.data() + 36, 256), "durno-cam-0001");
    EXPECT_EQ(Field(d.record.data() + 4, 32), "2024-07-01 10:15:32");  // converted, offset kept apart
    EXPECT_EQ(static_cast<uint8_t>(d.record[377]), 8);

    const Alarm& g = byKind["durno_other"];
    EXPECT_EQ(g.headerType, 4u);  // GPS
    EXPECT_EQ(g.record.size(), 380u);

    // raw.bin goes to a status topic here, and the host gets that topic with it. The same file on
    // an alarm topic is delivered as type 0 with an empty topic, as a test below shows.
    const Alarm& r = byKind["1/1"];
    EXPECT_EQ(r.topic, "device/" + Device(k) + "/status");
    EXPECT_EQ(r.info, ReadFile(Fixtures() + "/raw.bin"));

    EXPECT_EQ(byKind["report"].infoLen, 4u);
}

// The generator names each instance after its row, as in
// Keys/FormatsTest.EveryFormatIsDeliveredAndAnswered/AesHexIv.
INSTANTIATE_TEST_SUITE_P(Keys, FormatsTest, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

// These tests need one fixed key each, so their fixture takes no parameter; GetParam works only
// inside TEST_P.
class FormatsSingleTest : public LibraryTest {
protected:
    void SetKey(const std::string& device, const KeyCase& k)
    {
        MIRP_AMS_DEVICE_KEY key = MakeKey(device, k.keyType, k.key, k.iv);
        ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&key)) << MIRP_AMS_GetLastError();
    }
};

// The part body of the picture named by Content-ID, with the line break that ends it.
std::string PartBody(const std::string& doc, const std::string& contentId)
{
    // The id must occur in doc. From its header line the search moves to the blank line, whose 4
    // bytes are skipped, and then to the boundary. Adding 2 to the end keeps the line break: a
    // picture of 3000 bytes gives the 3002 checked below.
    size_t p = doc.find("Content-ID: " + contentId + "\r\n");
    size_t b = doc.find("\r\n\r\n", p) + 4;
    size_t e = doc.find("\r\n--MIME_boundary", b);
    return doc.substr(b, e + 2 - b);
}

TEST_F(FormatsSingleTest, MultipartReadingHandsTextAndPicturesApart)
{
    // This setting is what sets the test apart from the one above: the same document now leaves
    // xml empty and comes as a text part and a list of pictures.
    SetPictureSeparate(1);
    Listen();
    SetKey("sm4-multipart", kKeyCases[1]);
    SimRun sim = RunSim("once " + PortArgs() + " --id sm4-multipart " + SimKeyArgs(kKeyCases[1]) + " --fixtures " +
                        Fixtures() + " --only http_multipart.http");
    ASSERT_EQ(sim.rc, 0) << sim.out;
    EXPECT_EQ(Str(*sim.Publish("http_multipart.http"), "answer"), "http");
    ASSERT_TRUE(m_capture.WaitFor(1));
    // at(0) throws when the device has no record, which GoogleTest reports as a failure, where
    // operator[] would be undefined.
    const Alarm a = m_capture.Of("sm4-multipart").at(0);
    EXPECT_EQ(a.alarmType, 2);
    EXPECT_EQ(a.dataType, 3);
    EXPECT_EQ(a.headerType, 13u);
    EXPECT_EQ(a.headerInfoLen, sizeof(WOBRI_ALARM_INFO));
    EXPECT_TRUE(a.xml.empty());
    ASSERT_TRUE(a.hasWobri);
    EXPECT_EQ(a.wobriDataType, WOBRI_DATA_TYPE_XML);
    // rfind with position 0 can match only at the very start, so this means "begins with".
    EXPECT_EQ(a.wobriData.rfind("<?xml", 0), 0u);
    EXPECT_NE(a.wobriData.find("</EventNotificationAlert>"), std::string::npos);
    const std::string doc = ReadFile(Fixtures() + "/http_multipart.http");
    // The count the library states and the pictures that were captured are checked separately,
    // before the list is indexed.
    ASSERT_EQ(a.picturesNumber, 2);
    ASSERT_EQ(a.pictures.size(), 2u);
    EXPECT_EQ(a.pictures[0].name, "pic0.jpg");
    EXPECT_EQ(a.pictures[1].name, "pic1.jpg");
    EXPECT_EQ(a.pictures[0].data, PartBody(doc, "pic0.jpg"));
    EXPECT_EQ(a.pictures[1].data, PartBody(doc, "pic1.jpg"));
    EXPECT_EQ(a.pictures[0].data.size(), 3002u);
}

TEST_F(FormatsSingleTest, UnknownPayloadOnAlarmTopicIsDeliveredAsIsAndNotAnswered)
{
    Listen();
    SetKey("unknown-fmt", kKeyCases[0]);
    SimRun sim = RunSim("once " + PortArgs() + " --id unknown-fmt " + SimKeyArgs(kKeyCases[0]) + " --fixtures " +
                        Fixtures() + " --only raw.bin --topic alarm/{id}/5000/19715");
    ASSERT_EQ(sim.rc, 0) << sim.out;
    ASSERT_TRUE(m_capture.WaitFor(1));
    const Alarm a = m_capture.Of("unknown-fmt").at(0);
    EXPECT_EQ(a.alarmType, 0);
    EXPECT_EQ(a.dataType, 0);
    EXPECT_EQ(a.topic, "");
    EXPECT_EQ(a.info, ReadFile(Fixtures() + "/raw.bin"));
}

TEST_F(FormatsSingleTest, DeviceWithoutKeyIsRefusedAndTheHostIsTold)
{
    Listen();
    // No key is set for this id. With --expect-close the closed connection is the outcome the
    // simulator is asked for, so its exit code must be 0.
    SimRun sim = RunSim("once " + PortArgs() + " --id no-key-device --expect-close --answer-timeout 20000");
    ASSERT_EQ(sim.rc, 0) << sim.out;
    ASSERT_TRUE(m_capture.WaitFor(1));
    std::vector<Alarm> got = m_capture.Of("no-key-device");
    // More records may follow, so only the first one is pinned down.
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].alarmType, 0);
    EXPECT_EQ(got[0].infoLen, 4u);
    EXPECT_EQ(got[0].status, 163u);
}

TEST_F(FormatsSingleTest, PayloadUnderAnotherKeyIsNotDelivered)
{
    Listen();
    SetKey("wrong-key", kKeyCases[0]);
    // The device encrypts with a key of its own.
    SimRun sim = RunSim("once " + PortArgs() +
                        " --id wrong-key --cipher aes --key 000102030405060708090a0b0c0d0e0f"
                        " --iv f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff --fixtures " +
                        Fixtures() + " --only event.json --answer-timeout 10000");
    EXPECT_NE(sim.rc, 0) << sim.out;
    ASSERT_NE(sim.Publish("event.json"), nullptr) << sim.out;
    // The payload was sent but not acknowledged, which is also why a nonzero exit code is expected
    // above.
    EXPECT_FALSE((*sim.Publish("event.json"))["puback"].GetBool());
    // The awaited record is a report. Once it is there, the loop makes sure that no record of this
    // device carries an alarm.
    ASSERT_TRUE(m_capture.WaitFor(1));
    for (const Alarm& a : m_capture.Of("wrong-key")) {
        EXPECT_EQ(a.alarmType, 0) << "an undecryptable payload reached the host";
        EXPECT_EQ(a.infoLen, 4u);
    }
}

}  // namespace

// Devices of other makers against an MQTT server link made the way the alarm
// service makes it (kind 24 through CoreBase_CreateServerLink): mosquitto_pub with
// a payload encrypted by the openssl command, and a raw python socket client.
#include <future>

#include "server_link_test_helpers.h"

using namespace sltest;

namespace {

// The script takes the port, key and IV as hex arguments and builds its MQTT frames by hand.
// CONNECT flags 0x82 announce a user name and a clean session, and the CONNACK must be 20 00 00.
// The 13-byte body is padded to 16, encrypted with AES-CBC and published at QoS 1 under packet id
// 7. Once the PUBACK is taken out, the remaining frame is printed as header byte and body in hex,
// which is the text the test compares. A failed assert ends the script with a non-zero status.
const char* kRawClient = R"PY(
import socket, struct, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

port, key, iv = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])

def enc_len(n):
    out = bytearray()
    while True:
        d, n = n % 128, n // 128
        out.append(d | (0x80 if n else 0))
        if not n:
            return bytes(out)

def frame(h, body):
    return bytes([h]) + enc_len(len(body)) + body

def s16(b):
    return struct.pack('>H', len(b)) + b

s = socket.create_connection(('127.0.0.1', port), timeout=30)

def read_exact(n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise SystemExit('closed')
        b += c
    return b

def read_frame():
    h = read_exact(1)[0]
    n, mult = 0, 1
    while True:
        d = read_exact(1)[0]
        n += (d & 0x7F) * mult
        mult *= 128
        if not d & 0x80:
            break
    return h, read_exact(n)

s.sendall(frame(0x10, s16(b'MQTT') + bytes([4, 0x82]) + struct.pack('>H', 60) + s16(b'py-dev') + s16(b'py-user')))
h, b = read_frame()
assert h == 0x20 and b == b'\x00\x00', (h, b)
p = padding.PKCS7(128).padder()
plain = p.update(b'py-alarm-body') + p.finalize()
e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
s.sendall(frame(0x32, s16(b'py/topic') + struct.pack('>H', 7) + e.update(plain) + e.finalize()))
# The PUBACK and the owner's answer, in whichever order they were written.
frames = [read_frame(), read_frame()]
assert (0x40, b'\x00\x07') in frames, frames
frames.remove((0x40, b'\x00\x07'))
h, b = frames[0]
print('%02x %s' % (h, b.hex()))
)PY";

// The parameter goes straight to StartCore, so each test runs once per core mode with its own
// link, port and owner.
class MqttE2ETest : public CoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The core must run before a link can be created on it, and the owner gets its key before
        // the link can ask for one.
        StartCore(GetParam());
        m_dir = dtest::TempDir(std::string("mqtt_e2e_") + (GetParam() ? "async" : "threads"));
        m_owner.SetKey(kKey, kIV);
        m_wPort = dtest::FreePort();
        SERVER_LINK_COND c = MqttCond(m_wPort, &m_owner);
        m_iLink = CoreBase_CreateServerLink(&c);
        ASSERT_GE(m_iLink, 0) << CoreBase_GetLastError();
    }
    void TearDown() override
    {
        // The link was given a pointer to m_owner, so it goes first, while owner and core still
        // exist. gtest also calls this after a failed SetUp, when m_iLink may be negative.
        if (m_iLink >= 0) CoreBase_DestroyServerLink((DWORD)m_iLink);
        CoreFixture::TearDown();
    }

    std::string m_dir;
    Owner m_owner;
    uint16_t m_wPort = 0;
    int32_t m_iLink = -1;
};

}  // namespace

TEST_P(MqttE2ETest, MosquittoPublishArrivesDecryptedAndIsAcknowledged)
{
    const std::string text = "{\"alarm\":\"intrusion\",\"zone\":7}";
    const Bytes cipher = OpensslEncrypt(m_dir, Bytes(text.begin(), text.end()), kKey, kIV);
    // The text is 30 bytes, and padding to the 16-byte AES block adds 2.
    ASSERT_EQ(32u, cipher.size());
    WriteFile(m_dir + "/payload.bin", cipher);

    // QoS 1: mosquitto_pub ends only once its PUBACK came.
    const std::string cmd = "timeout 30 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_wPort) +
                            " -i mosq-dev -u mosq-user -t alarm/e2e -q 1 -f " + m_dir + "/payload.bin";
    // Exit status 0 therefore proves the acknowledgement; a hang is cut off by timeout, which
    // exits with 124.
    ASSERT_EQ(0, dtest::RunCommand(cmd));

    auto keys = m_owner.WaitMqtt(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH);
    ASSERT_EQ(1u, keys.size());
    EXPECT_EQ("mosq-dev", keys[0].clientID);
    EXPECT_EQ(0, m_owner.m_iKeyAnswer.load());

    auto pubs = m_owner.WaitMqtt(MQTT_MSG_PUBLISH);
    ASSERT_EQ(1u, pubs.size());
    const Seen& p = pubs[0];
    EXPECT_EQ(text, std::string(p.data.begin(), p.data.end()));
    EXPECT_EQ("alarm/e2e", p.topic);
    EXPECT_EQ("mosq-dev", p.clientID);
    EXPECT_EQ("mosq-user", p.userName);
    EXPECT_EQ(SERVER_LINK_KIND_MQTT, p.dwLinkType);
    // The same accept handle ties the key search and the message to one connection.
    EXPECT_EQ(keys[0].iAcceptHandle, p.iAcceptHandle);
    // mosquitto_pub picks the packet id itself, so only its being non-zero, as QoS 1 demands, can
    // be checked.
    EXPECT_NE(0u, p.dwMessageID);
    EXPECT_EQ(0, p.byCipher);
    EXPECT_EQ(1u, m_owner.WaitMqtt(MQTT_MSG_DISCONNECT).size());
}

TEST_P(MqttE2ETest, AnswerOfTypeZeroIsOneFrameWithHeaderByteZero)
{
    // The script blocks until it has the owner's answer, which this thread sends below, so it
    // needs a thread of its own. If an ASSERT leaves the test early, the future's destructor waits
    // for the script, whose 30-second socket time-out bounds that wait.
    auto client = std::async(std::launch::async, [this] {
        const std::string script = m_dir + "/raw_client.py";
        // The raw literal keeps \x00 as four characters, so strlen reaches the end of the script.
        WriteFile(script, Bytes(kRawClient, kRawClient + std::strlen(kRawClient)));
        std::string out;
        const int rc = dtest::RunCommand(
            dtest::Python3() + " " + script + " " + std::to_string(m_wPort) + " " + Hex(kKey, 16) + " " + Hex(kIV, 16),
            &out);
        return std::make_pair(rc, out);
    });

    auto pubs = m_owner.WaitMqtt(MQTT_MSG_PUBLISH);
    ASSERT_EQ(1u, pubs.size());
    EXPECT_EQ("py-alarm-body", std::string(pubs[0].data.begin(), pubs[0].data.end()));
    EXPECT_EQ("py/topic", pubs[0].topic);
    EXPECT_EQ(7u, pubs[0].dwMessageID);

    // What the alarm service sends: accept handle, data and length, the rest zero.
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection:close\r\n\r\n";
    SERVER_LINK_SEND_PARAM sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.dwAcceptHandle = (DWORD)pubs[0].iAcceptHandle;
    sp.pData = reinterpret_cast<BYTE*>(const_cast<char*>(answer.data()));
    sp.dwDataLen = (DWORD)answer.size();
    const int32_t iSent = CoreBase_ServerLinkSendData((DWORD)m_iLink, &sp);
    // The answer is 37 bytes; the frame adds the header byte and one length byte, giving 39. From
    // 128 bytes on, the length would take a second byte.
    EXPECT_EQ((int32_t)answer.size() + 2, iSent);

    ASSERT_EQ(std::future_status::ready, client.wait_for(std::chrono::seconds(60)));
    auto [rc, out] = client.get();
    ASSERT_EQ(0, rc) << out;
    EXPECT_EQ("00 " + Hex(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()) + "\n", out);
}

TEST_P(MqttE2ETest, DeviceWithoutKeyIsNotServed)
{
    // An owner that knows no key for the device does not answer the search.
    Owner keyless;
    // The fixture's link has an owner with a key, so this case needs a second link on another
    // port.
    const uint16_t wPort = dtest::FreePort();
    SERVER_LINK_COND c = MqttCond(wPort, &keyless);
    const int32_t h = CoreBase_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    const std::string cmd = "timeout 30 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(wPort) +
                            " -i stranger -u nobody -t alarm/x -q 1 -m hello";
    EXPECT_NE(0, dtest::RunCommand(cmd + " 2>/dev/null"));
    // The search must have reached the owner, or the missing message below would prove nothing
    // about the key.
    EXPECT_EQ(1u, keyless.WaitMqtt(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH).size());
    EXPECT_TRUE(keyless.WaitMqtt(MQTT_MSG_PUBLISH, 1, 500).empty());
    // TearDown knows only m_iLink, and this link points at the local owner, so it must end before
    // keyless does. The checks above are EXPECTs so that a failure still gets here.
    CoreBase_DestroyServerLink((DWORD)h);
}

// The name generator makes the test names end in Threads or AsyncIO instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, MqttE2ETest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AsyncIO" : "Threads"; });

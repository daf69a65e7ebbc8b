// Devices of other makers against an MQTT server link made the way the alarm
// service makes it (kind 24 through CoreBase_CreateServerLink): mosquitto_pub with
// a payload encrypted by the openssl command, and a raw python socket client.
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "../server_link_test_helpers.h"

using namespace sltest;

namespace {

// Run with the port, key and IV as arguments, the last two in hex. The client sends CONNECT,
// insists on a CONNACK of 00 00, then publishes its 13-byte body padded to 16 and encrypted. Of
// the next two frames it removes the PUBACK for identifier 7 and prints the other as header byte
// and body in hex. A failed assert, a closed socket or a time-out gives a non-zero exit status.
// Lengths go out seven bits at a time, low bits first: 200 becomes 0xC8 0x01.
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

// Each test runs twice, the parameter choosing asynchronous IO (true) or threads (false). Every
// run gets its own core, port and owner.
class MqttE2ETest : public CoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        StartCore(GetParam());
        // The mode is part of the directory's name, so the two runs of a test do not share payload
        // or script files.
        m_dir = dtest::TempDir(std::string("mqtt_e2e_") + (GetParam() ? "async" : "threads"));
        // The key is set before the link exists, so the owner can answer the key search of the
        // first device that connects.
        m_owner.SetKey(kKey, kIV);
        m_wPort = dtest::FreePort();
        SERVER_LINK_COND c = MqttCond(m_wPort, &m_owner);
        m_iLink = CoreBase_CreateServerLink(&c);
        ASSERT_GE(m_iLink, 0) << CoreBase_GetLastError();
    }
    void TearDown() override
    {
        // The link goes before the core it runs on, and while m_owner, which its messages reach,
        // is still alive. A negative handle means that creation failed or that the test destroyed
        // the link itself.
        if (m_iLink >= 0) CoreBase_DestroyServerLink((DWORD)m_iLink);
        CoreFixture::TearDown();
    }

    std::string m_dir;
    Owner m_owner;
    uint16_t m_wPort = 0;
    // Zero is a valid handle, so -1 stands for no link.
    int32_t m_iLink = -1;
};

}  // namespace

TEST_P(MqttE2ETest, MosquittoPublishArrivesDecryptedAndIsAcknowledged)
{
    const std::string text = "{\"alarm\":\"intrusion\",\"zone\":7}";
    const Bytes cipher = OpensslEncrypt(m_dir, Bytes(text.begin(), text.end()), kKey, kIV);
    // The text is 30 bytes; padding fills it up to the next multiple of 16, which is 32.
    ASSERT_EQ(32u, cipher.size());
    WriteFile(m_dir + "/payload.bin", cipher);

    // QoS 1: mosquitto_pub ends only once its PUBACK came.
    const std::string cmd = "timeout 30 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(m_wPort) +
                            " -i mosq-dev -u mosq-user -t alarm/e2e -q 1 -f " + m_dir + "/payload.bin";
    ASSERT_EQ(0, dtest::RunCommand(cmd));

    // The key search comes once for the session, and it already carries the client identifier from
    // the CONNECT.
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
    // The same accept handle in both messages ties the PUBLISH to the session whose key was
    // searched for.
    EXPECT_EQ(keys[0].iAcceptHandle, p.iAcceptHandle);
    // mosquitto_pub picks the identifier itself, so only the rule that a QoS 1 message has a
    // non-zero one can be checked.
    EXPECT_NE(0u, p.dwMessageID);
    EXPECT_EQ(0, p.byCipher);
    EXPECT_EQ(1u, m_owner.WaitMqtt(MQTT_MSG_DISCONNECT).size());
}

TEST_P(MqttE2ETest, AnswerOfTypeZeroIsOneFrameWithHeaderByteZero)
{
    // The script ends only after it has read the answer that this thread sends further down, so it
    // has to run beside the test. If an ASSERT returns early, the future's destructor still waits
    // for the script, whose socket time-out of 30 s ends a read that gets nothing.
    auto client = std::async(std::launch::async, [this] {
        const std::string script = m_dir + "/raw_client.py";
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
    // The zeroed fields matter: the message type stays 0, and that is what makes the frame's
    // header byte 0x00.
    std::memset(&sp, 0, sizeof(sp));
    sp.dwAcceptHandle = (DWORD)pubs[0].iAcceptHandle;
    sp.pData = reinterpret_cast<BYTE*>(const_cast<char*>(answer.data()));
    sp.dwDataLen = (DWORD)answer.size();
    const int32_t iSent = CoreBase_ServerLinkSendData((DWORD)m_iLink, &sp);
    // The count covers the whole frame. The answer is 37 bytes, below 128, so one header byte and
    // one length byte are added: 39.
    EXPECT_EQ((int32_t)answer.size() + 2, iSent);

    // get() alone would wait without limit; this wait reports a stuck script as a failure first.
    ASSERT_EQ(std::future_status::ready, client.wait_for(std::chrono::seconds(60)));
    auto [rc, out] = client.get();
    ASSERT_EQ(0, rc) << out;
    // The script prints the header byte, a space, the body in lower-case hex and a newline; an
    // exact match also shows that the answer went out unencrypted and in one frame.
    EXPECT_EQ("00 " + Hex(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()) + "\n", out);
}

TEST_P(MqttE2ETest, DeviceWithoutKeyIsNotServed)
{
    // An owner that knows no key for the device does not answer the search.
    Owner keyless;
    // A second link on its own port keeps this owner apart from the fixture's, which does have a
    // key.
    const uint16_t wPort = dtest::FreePort();
    SERVER_LINK_COND c = MqttCond(wPort, &keyless);
    const int32_t h = CoreBase_CreateServerLink(&c);
    ASSERT_GE(h, 0);
    const std::string cmd = "timeout 30 mosquitto_pub -h 127.0.0.1 -p " + std::to_string(wPort) +
                            " -i stranger -u nobody -t alarm/x -q 1 -m hello";
    // QoS 1 makes the command wait for a PUBACK, so it fails whether the server refuses the device
    // or the 30 s limit ends it.
    EXPECT_NE(0, dtest::RunCommand(cmd + " 2>/dev/null"));
    EXPECT_EQ(1u, keyless.WaitMqtt(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH).size());
    EXPECT_TRUE(keyless.WaitMqtt(MQTT_MSG_PUBLISH, 1, 500).empty());
    // Destroyed here because the link's messages go to keyless, which ends with this scope.
    CoreBase_DestroyServerLink((DWORD)h);
}

namespace {

// Installed as a session's decrypt filter; its 0 for whatever it is asked leaves the payload as it
// came.
int32_t NothingDecrypted(const char*) { return 0; }

// A payload an owner took from its session, as it was taken.
struct TakenPayload {
    std::string name;
    SERVER_LINK_TAKEN_DATA struTaken;
    // Points into the block held by struTaken, so it is valid only until fnFree is called.
    BYTE* pData;
    DWORD dwLen;
};

}  // namespace

// An owner may take a PUBLISH payload with its frame: the bytes stay where the message
// pointed, one byte to spare follows them, and they outlive the device's session and the
// link until the owner frees them. The device's answers are those of an owner that
// copied the bytes; what cannot be taken stays the session's.
TEST_P(MqttE2ETest, TakenPayloadOutlivesItsSessionAndTheLink)
{
    struct Case {
        const char* pName;
        size_t nPlain;
        size_t nPiece;  // 0: the frame in one write
        bool bDecrypt;
        // Non-zero has the PUBLISH acknowledged; 0 withholds the PUBACK, even when the payload was
        // taken.
        int32_t iResult;  // the owner's answer
        bool bTaken;
    } cases[] = {
        {"1 KiB", 1024, 0, true, 1, true},
        {"64 KiB", 64 * 1024, 0, true, 1, true},
        {"200 KiB", 200 * 1024, 0, true, 1, true},
        {"200 KiB in pieces", 200 * 1024 + 5, 1000, true, 1, true},
        {"refused once taken", 1024, 0, true, 0, true},
        {"not decrypted", 1024, 0, false, 1, false},
    };
    // Guards taken and iFailedTakes, which the hook changes while the link is delivering messages
    // and this thread reads the results.
    std::mutex mu;
    std::vector<TakenPayload> taken;
    int iFailedTakes = 0;
    std::vector<Bytes> plains;
    std::vector<std::unique_ptr<Device>> devices;
    // Set once, before any device: the case is the one the device's identifier names.
    m_owner.m_fnHook = [&](SERVER_LINK_MSG* pMsg) -> int32_t {
        // The case number follows the five characters of the prefix: "take-3" gives 3. Text
        // without digits would give 0, a valid case, hence the check of the prefix as well.
        const size_t iCase = std::strtoul(pMsg->szClientID + 5, nullptr, 10);
        if (std::strncmp(pMsg->szClientID, "take-", 5) != 0 || iCase >= sizeof(cases) / sizeof(cases[0])) return 1;
        const Case& c = cases[iCase];
        // The filter is set during the key search, which comes before the session's PUBLISH; any
        // later and the payload could already have been decrypted.
        if (pMsg->byMsgType == MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH && !c.bDecrypt)
            pMsg->fnSessionSetInfo(MQTT_CMD_SETINFO_DECRYPT_FILTER, reinterpret_cast<void*>(&NothingDecrypted), 0,
                                   pMsg->pSessionUser);
        if (pMsg->byMsgType != MQTT_MSG_PUBLISH) return 1;
        SERVER_LINK_TAKEN_DATA struTaken = {nullptr, nullptr};
        std::lock_guard<std::mutex> g(mu);
        // Other bytes than the message's are never taken.
        if (CoreBase_MqttServerTakePayload(pMsg->pData + 1, pMsg->dwDataLen - 1, &struTaken)) iFailedTakes++;
        // The undecrypted case leaves here with nothing recorded, and its PUBLISH is still
        // acknowledged because its answer is 1.
        if (!CoreBase_MqttServerTakePayload(pMsg->pData, pMsg->dwDataLen, &struTaken)) return c.iResult;
        taken.push_back({c.pName, struTaken, pMsg->pData, pMsg->dwDataLen});
        // Once only.
        if (CoreBase_MqttServerTakePayload(pMsg->pData, pMsg->dwDataLen, &struTaken)) iFailedTakes++;
        return c.iResult;
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        Bytes plain(c.nPlain);
        // The case number shifts the pattern (case 0 starts 0, 31, 62 and case 3 starts 3, 34,
        // 65), so bytes from another case's payload would not match.
        for (size_t k = 0; k < plain.size(); k++) plain[k] = static_cast<uint8_t>(k * 31 + i);
        plains.push_back(plain);
        // The undecrypted case sends its plain bytes, so the owner should see the same content in
        // every case.
        const Bytes payload = c.bDecrypt ? OpensslEncrypt(m_dir, plain, kKey, kIV) : plain;
        ASSERT_FALSE(payload.empty());
        devices.push_back(std::make_unique<Device>());
        Device& dev = *devices.back();
        ASSERT_TRUE(dev.Join(m_wPort, std::string("take-") + std::to_string(i))) << c.pName;
        const int one = 1;
        // Without this the kernel may join small writes, and the 1000-byte pieces could arrive
        // merged.
        setsockopt(dev.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const Bytes frame = PublishFrame("alarm/take", payload, 1, 9);
        if (c.nPiece == 0) {
            ASSERT_TRUE(dev.Send(frame));
        } else {
            for (size_t off = 0; off < frame.size(); off += c.nPiece) {
                const size_t n = std::min(c.nPiece, frame.size() - off);
                ASSERT_TRUE(dev.Send(Bytes(frame.begin() + off, frame.begin() + off + n)));
                // A pause at pieces 0, 20, 40 and so on lets the server read part of the frame, so
                // it has to be put together over several reads.
                if (off / c.nPiece % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // A PINGREQ behind it: its answer comes after any PUBACK of the PUBLISH.
        ASSERT_TRUE(dev.Send(Bytes{0xC0, 0x00}));
        bool bAcked = false;
        for (;;) {
            uint8_t h = 0;
            Bytes body;
            ASSERT_TRUE(dev.ReadFrame(&h, &body)) << c.pName;
            if (h == 0xD0) break;
            if (h == 0x40 && body == Bytes{0x00, 0x09}) bAcked = true;
        }
        EXPECT_EQ(c.iResult != 0, bAcked) << c.pName;
        // The owner's record grows across the cases. They run one after another, so entry i
        // belongs to case i.
        auto pubs = m_owner.WaitMqtt(MQTT_MSG_PUBLISH, i + 1);
        ASSERT_EQ(i + 1, pubs.size());
        EXPECT_TRUE(pubs[i].data == plain) << c.pName << ": what the owner saw";
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(c.bTaken, !taken.empty() && taken.back().name == c.pName) << c.pName;
    }
    // Sessions end first, then the link, so the checks below read memory that only the taken
    // blocks keep alive.
    devices.clear();
    CoreBase_DestroyServerLink((DWORD)m_iLink);
    // Keeps TearDown from destroying the link a second time.
    m_iLink = -1;

    EXPECT_EQ(0, iFailedTakes);
    for (const TakenPayload& t : taken) {
        SERVER_LINK_TAKEN_DATA struAgain = {nullptr, nullptr};
        EXPECT_FALSE(CoreBase_MqttServerTakePayload(t.pData, t.dwLen, &struAgain)) << "outside a callback";
        size_t iCase = 0;
        while (cases[iCase].pName != t.name) iCase++;
        EXPECT_EQ(plains[iCase].size(), t.dwLen) << t.name;
        EXPECT_EQ(0, memcmp(plains[iCase].data(), t.pData, t.dwLen)) << t.name;
        t.pData[t.dwLen] = 0;  // the byte to spare
        ASSERT_NE(nullptr, t.struTaken.fnFree);
        // The block is released through its own pointer, not pData, and once per take. This also
        // shows that freeing needs neither the session nor the link.
        t.struTaken.fnFree(t.struTaken.pBlock);
    }
}

// The suffix names the mode in the test's name: false gives Threads, true gives AsyncIO.
INSTANTIATE_TEST_SUITE_P(Modes, MqttE2ETest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AsyncIO" : "Threads"; });

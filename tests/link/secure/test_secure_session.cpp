// One secure session over a fake transport with the core's RSA holder: hello
// answers, the key exchange, command reassembly and decryption, framing of sent
// data against `openssl enc`, and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../crypto/crypto_core_fixture.h"
#include "../crypto/crypto_test_util.h"
#include "link/secure/SecureServerLinkSession.h"

using namespace ctest_util;
using namespace Kavrin;

namespace {

// One datagram as the session handed it to the fake transport. The address is an empty string and
// the port 0 when the session passed no address.
struct Sent {
    Bytes data;
    std::string addr;
    WORD port;
};

// One call of the data callback, copied out. The token keeps all 16 bytes with their zero fill, so
// the tests compare it with memcmp and include the zero behind the text.
struct Delivery {
    Bytes data;
    std::string token;
};

// Holds the session under test and records both of its outputs: m_sent fills from FakeSend, m_got
// from OnData. Both only grow, so a test clears them before a step whose count it checks.
class SecureSession : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the session would be started on a core that did not come up.
        if (HasFatalFailure()) return;
        SECURE_SESSION_PORTS ports;
        ports.fnSend = &SecureSession::FakeSend;
        ports.pSendCtx = this;
        // The holder is looked up on every call, so the session gets the one the core has at that
        // moment.
        ports.fnGetRSA = []() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetRSAEncrypt(); };
        m_s.SetPorts(ports);
        // OnData expects this same 7 back as its handle argument.
        m_s.SetSecureHandle(7);
        SECURE_SESSION_PARAM p{};
        p.iListenHandle = 1;
        strcpy(p.szAddr, "127.0.0.1");
        p.wPort = 4000;
        p.byWithoutQZUDP = 1;
        p.fnDataCB = &SecureSession::OnData;
        p.pUserData = this;
        p.iQZUDPHandle = 1;
        ASSERT_TRUE(m_s.Start(&p));
    }

    // Static, because the port is a plain function pointer; the fixture comes in through ctx. It
    // reports all n bytes as sent.
    static int32_t FakeSend(void* ctx, int32_t, const BYTE* d, DWORD n, const QZUDP_ADDR* a, DWORD)
    {
        auto* self = static_cast<SecureSession*>(ctx);
        self->m_sent.push_back({Bytes(d, d + n), a ? a->szIP : "", a ? a->wPort : (WORD)0});
        return (int32_t)n;
    }
    // Copies data and token during the call, so that the tests do not depend on how long the
    // session keeps its buffers. Writing m_answerStatus into dwStatus is how a test plays the
    // owner's answer to the session.
    static void OnData(uint32_t h, SECURE_RECV_DATA* r, void* user)
    {
        auto* self = static_cast<SecureSession*>(user);
        EXPECT_EQ(7u, h);
        self->m_got.push_back({Bytes(r->pData, r->pData + r->dwDataLen), std::string(r->szDeviceToken, 16)});
        r->dwStatus = self->m_answerStatus;
    }

    // Feeds one datagram from the address given at Start and returns the session's verdict on it.
    // The session gets a writable copy, so the same bytes can be fed again, as the hostile and
    // threaded tests do, whatever it does to its input.
    int32_t Input(const Bytes& b)
    {
        SECURE_SESSION_INPUT in{};
        Bytes copy = b;
        in.pData = copy.data();
        in.dwDataLen = (DWORD)copy.size();
        strcpy(in.szAddr, "127.0.0.1");
        in.wPort = 4000;
        in.byWithoutQZUDP = 1;
        return m_s.InputData(&in);
    }

    // Builds the bare 36-byte head: magic at 0, head length at 4, type at 7 and three words at 8,
    // 12 and 16, big-endian. The rest stays zero. Type 0 opens the negotiation and type 1 carries
    // a key.
    static Bytes Hello(BYTE type, DWORD w1, DWORD w2, DWORD w3)
    {
        Bytes b(36, 0);
        memcpy(b.data(), "QJSC", 4);
        SecurePutBE16(&b[4], 36);
        b[7] = type;
        SecurePutBE32(&b[8], w1);
        SecurePutBE32(&b[12], w2);
        SecurePutBE32(&b[16], w3);
        return b;
    }
    // A type 1 head, a two-byte big-endian length and the ciphertext. For 128 bytes that gives 36
    // + 2 + 128 = 166 bytes with the length written as 00 80; the head's own length field stays
    // 36.
    static Bytes KeyExchange(const Bytes& ct)
    {
        Bytes b = Hello(1, 0, 0, 0);
        b.push_back((BYTE)(ct.size() >> 8));
        b.push_back((BYTE)ct.size());
        b.insert(b.end(), ct.begin(), ct.end());
        return b;
    }
    // The status word lies at offset 20, so the answer must hold at least 24 bytes. The tests see
    // 100 and 200 here.
    static DWORD Status(const Bytes& answer) { return SecureGetBE32(&answer[20]); }

    // Suite negotiation; the public key of the answer.
    Bytes Negotiate()
    {
        // Cleared first, so that the one entry counted below is this answer.
        m_sent.clear();
        // A function that returns a value cannot use ASSERT, hence the EXPECTs. Three ones are the
        // offer that gets a key: the answer is then the 36-byte head, the key length at 36 and the
        // key from 38 to the end.
        EXPECT_EQ(ENUM_PROCDATA_OK, Input(Hello(0, 1, 1, 1)));
        EXPECT_EQ(1u, m_sent.size());
        const Bytes& a = m_sent.back().data;
        EXPECT_GT(a.size(), 38u);
        const WORD n = SecureGetBE16(&a[36]);
        EXPECT_EQ(a.size(), 38u + n);
        return Bytes(a.begin() + 38, a.end());
    }
    // Brings the session to the state where commands are encrypted with m_key. Negotiate has to
    // come first, since it yields the public key that m_key is wrapped with. m_sent is left empty
    // for the caller.
    void Exchange()
    {
        const Bytes pub = Negotiate();
        m_sent.clear();
        ASSERT_EQ(ENUM_PROCDATA_OK, Input(KeyExchange(OpensslRsaEncrypt(m_dir, pub, m_key))));
        ASSERT_EQ(1u, m_sent.size());
        ASSERT_EQ(36u, m_sent[0].data.size());
        ASSERT_EQ(200u, Status(m_sent[0].data));
        m_sent.clear();
    }
    // Encrypts without cipher padding, so the input must already be a multiple of 16 bytes. Empty
    // input comes back as it is, without a run of openssl.
    Bytes Ecb(const Bytes& plain)
    {
        return plain.empty() ? plain : OpensslEnc(m_dir, "aes-128-ecb", m_key, {}, plain, "-nopad");
    }

    // A device command: content zero-padded to whole blocks and encrypted.
    Bytes Command(const Bytes& content, DWORD cmd, BYTE recordFlag, const std::string& token, bool encrypt = true)
    {
        Bytes head(52, 0);
        memcpy(head.data(), "QJBD", 4);
        Bytes body = content;
        // Offset 8 gets the real content length and offset 4 the total with the padding. The
        // receiver needs both: one to find the next command, the other to drop the zeros after
        // decryption.
        body.resize(SecurePaddedLen((DWORD)content.size()), 0);
        if (encrypt) body = Ecb(body);
        SecurePutBE32(&head[4], (DWORD)(52 + body.size()));
        SecurePutBE32(&head[8], (DWORD)content.size());
        // The head's own length. The hostile cases spoil this byte and the two length words before
        // it.
        head[12] = 52;
        head[13] = 4;
        head[14] = recordFlag;
        head[15] = 9;
        SecurePutBE32(&head[16], 0x55);
        SecurePutBE32(&head[24], cmd);
        SecurePutBE32(&head[28], 0xABCD);
        // A token may have at most 16 bytes. A shorter one is zero-filled to one cipher block
        // before encryption, so "tok" becomes three letters and 13 zeros. Without a token the
        // field stays 16 plain zeros.
        if (!token.empty()) {
            Bytes t(16, 0);
            memcpy(t.data(), token.data(), token.size());
            if (encrypt) t = Ecb(t);
            memcpy(&head[32], t.data(), 16);
        }
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }

    CSecureServerLinkSession m_s;
    std::vector<Sent> m_sent;
    std::vector<Delivery> m_got;
    DWORD m_answerStatus = 0;
    // A fixed key, so that openssl can reproduce what the session encrypts. Exchange delivers it
    // and Ecb uses it; the two must agree.
    Bytes m_key = FromHex("000102030405060708090a0b0c0d0e0f");
};

// Every hello here is processed without an error and answered once with status 100. What differs
// is whether a key follows the head: a zero in one of the first two words, or type 2, leaves it
// out.
TEST_F(SecureSession, SuiteNegotiationAnswers)
{
    struct Case {
        BYTE type;
        DWORD w1, w2, w3;
        bool keyAttached;
    } cases[] = {
        {0, 1, 1, 1, true}, {0, 1, 0, 0, false}, {0, 1, 0, 1, false}, {0, 0, 1, 1, false}, {2, 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        m_sent.clear();
        EXPECT_EQ(ENUM_PROCDATA_OK, Input(Hello(c.type, c.w1, c.w2, c.w3)));
        ASSERT_EQ(1u, m_sent.size());
        const Bytes& a = m_sent[0].data;
        EXPECT_EQ(0, memcmp(a.data(), "QJSC", 4));
        EXPECT_EQ(36, SecureGetBE16(&a[4]));
        EXPECT_EQ(1, a[6]);
        EXPECT_EQ(100u, Status(a));
        // The head alone is 36 bytes, so anything longer carries the key.
        EXPECT_EQ(c.keyAttached, a.size() > 36u) << (int)c.type << c.w1 << c.w2 << c.w3;
        if (c.type == 0) {
            // The raw twelve bytes of the three words, the same whatever was offered. Here each 1
            // stands in the first byte of its word, while Hello puts it in the last.
            EXPECT_EQ("010000000100000001000000", Hex(Bytes(a.begin() + 8, a.begin() + 20)));
        }
        EXPECT_EQ("127.0.0.1", m_sent[0].addr);
        EXPECT_EQ(4000, m_sent[0].port);
    }
}

// Every well-formed exchange is answered alike once a private key is held.
TEST_F(SecureSession, KeyExchangeAnswers)
{
    // This must come before Negotiate, because the negotiation is what gives the session a private
    // key.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(KeyExchange(Bytes(128, 1))));
    ASSERT_EQ(1u, m_sent.size());
    EXPECT_EQ(100u, Status(m_sent[0].data)) << "no private key held";

    const Bytes pub = Negotiate();
    struct Case {
        const char* name;
        Bytes ct;
    } cases[] = {
        {"exchange", OpensslRsaEncrypt(m_dir, pub, m_key)},
        {"bad padding", Bytes(128, 0x5A)},
        {"15-byte key", OpensslRsaEncrypt(m_dir, pub, Bytes(15, 3))},
    };
    // The garbage and the 15-byte key get the same 36 bytes and status 200 as the real exchange,
    // so the answer does not tell the sender whether decryption gave a usable key.
    for (const Case& c : cases) {
        m_sent.clear();
        EXPECT_EQ(ENUM_PROCDATA_OK, Input(KeyExchange(c.ct))) << c.name;
        ASSERT_EQ(1u, m_sent.size()) << c.name;
        EXPECT_EQ(36u, m_sent[0].data.size()) << c.name;
        EXPECT_EQ(200u, Status(m_sent[0].data)) << c.name;
    }
}

TEST_F(SecureSession, SentCommandsMatchOpensslAndTheHeadLayout)
{
    // Before the exchange data goes out bare.
    SECURE_SEND_DATA s{};
    BYTE bare[3] = {1, 2, 3};
    s.pData = bare;
    s.dwDataLen = 3;
    EXPECT_EQ(3, m_s.SendData(&s));
    ASSERT_EQ(1u, m_sent.size());
    EXPECT_EQ(Bytes(bare, bare + 3), m_sent[0].data);
    m_sent.clear();

    Exchange();
    // All 16 bytes are used and no terminating zero is sent; the length argument alone marks the
    // end.
    ASSERT_EQ(0, m_s.SetInfo(SECURE_CMD_SETINFO_USE_TOKEN, (const BYTE*)"dev-token-16byte", 16));
    // The body is total minus the 52-byte head. Content of 20 bytes is padded to 32, and content
    // of 16 also goes to 32, because aligned content gets a further block of zeros. Empty content
    // gets no body at all.
    struct Case {
        DWORD content, total, seq;
    } cases[] = {{16, 84, 0}, {20, 84, 0x01020304}, {0, 52, 7}};
    for (const Case& c : cases) {
        Bytes content(c.content);
        // Gives 1, 8, 15 and so on, so that a shifted or repeated block would show in the
        // comparison.
        for (DWORD i = 0; i < c.content; ++i) content[i] = (BYTE)(i * 7 + 1);
        SECURE_SEND_DATA d{};
        d.dwCommand = 0x2002;
        d.dwSequence = c.seq;
        d.dwRecordValue = 0x11223344;
        d.byRecordFlag = 1;
        d.byRecordValue = 5;
        d.pData = content.data();
        d.dwDataLen = c.content;
        m_sent.clear();
        // The result counts the framed bytes, not the content: 84 for 16 bytes.
        EXPECT_EQ((int32_t)c.total, m_s.SendData(&d));
        ASSERT_EQ(1u, m_sent.size());
        const Bytes& p = m_sent[0].data;
        ASSERT_EQ(c.total, p.size());
        EXPECT_EQ(0, memcmp(p.data(), "QJBD", 4));
        EXPECT_EQ(c.total, SecureGetBE32(&p[4]));
        EXPECT_EQ(c.content, SecureGetBE32(&p[8]));
        EXPECT_EQ(52, p[12]);
        EXPECT_EQ(4, p[13]);
        EXPECT_EQ(1, p[14]);
        EXPECT_EQ(5, p[15]);
        EXPECT_EQ(c.seq, SecureGetBE32(&p[16]));
        EXPECT_EQ(0x2002u, SecureGetBE32(&p[24]));
        EXPECT_EQ(0x11223344u, SecureGetBE32(&p[28]));
        Bytes tok(16);
        memcpy(tok.data(), "dev-token-16byte", 16);
        EXPECT_EQ(Hex(Ecb(tok)), Hex(Bytes(p.begin() + 32, p.begin() + 48)));
        Bytes padded = content;
        // Rebuilds the zero fill the session must have added: 32 bytes for the first two cases,
        // none for the third, where both sides of the comparison are empty.
        padded.resize(c.total - 52, 0);
        EXPECT_EQ(Hex(Ecb(padded)), Hex(Bytes(p.begin() + 52, p.end())));
    }
}

// Commands that arrive in one datagram reach the owner in one call, joined in order. With the
// record flag set, a 280-byte record describing the command is put before its content; with the
// flag clear only the content appears.
TEST_F(SecureSession, CommandsAreDecryptedWithRecordsAndReassembled)
{
    Exchange();
    const Bytes a = Command(Bytes(16, 0x41), 0x2001, 0, "tok");
    const Bytes b = Command(Bytes(5, 0x42), SECURE_CMD_HEARTBEAT, 1, "tok");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // The owner's answer of 100, together with the heartbeat in this datagram, makes Input return
    // ENUM_PROCDATA_ALIVE rather than OK.
    m_answerStatus = 100;
    EXPECT_EQ(ENUM_PROCDATA_ALIVE, Input(both));
    ASSERT_EQ(1u, m_got.size());
    const Bytes& g = m_got[0].data;
    // 16 bytes of the first command, then the second one's record at 16 to 295 and its 5 bytes
    // from 296, without their padding.
    ASSERT_EQ(16u + 280u + 5u, g.size());
    EXPECT_EQ(Bytes(16, 0x41), Bytes(g.begin(), g.begin() + 16));
    SECURE_CMD_RECORD r;
    // Copied out, because offset 16 in a byte vector need not be aligned for the struct.
    memcpy(&r, &g[16], sizeof(r));
    EXPECT_EQ(0, memcmp(r.szMagic, "QJBD", 4));
    EXPECT_EQ((DWORD)SECURE_CMD_HEARTBEAT, r.dwCommand);
    // These are the constants Command writes into its head, now in host byte order.
    EXPECT_EQ(0x55u, r.dwSequence);
    EXPECT_EQ(0xABCDu, r.dwRecordValue);
    EXPECT_EQ(9, r.byRecordValue);
    EXPECT_EQ(0, memcmp(r.byDeviceToken, "tok", 4));
    EXPECT_EQ(4, r.byRecordType);
    EXPECT_EQ(Bytes(5, 0x42), Bytes(g.begin() + 296, g.end()));
    EXPECT_EQ(0, memcmp(m_got[0].token.data(), "tok\0", 4));

    // One command split over two datagrams.
    m_got.clear();
    m_answerStatus = 0;
    const Bytes c = Command(Bytes(40, 0x43), 0x2001, 0, "tok");
    // Byte 60 lies 8 bytes into the body, so the cut falls inside a cipher block and the session
    // has to keep the part until the rest comes.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Bytes(c.begin(), c.begin() + 60)));
    EXPECT_TRUE(m_got.empty());
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Bytes(c.begin() + 60, c.end())));
    ASSERT_EQ(1u, m_got.size());
    EXPECT_EQ(Bytes(40, 0x43), m_got[0].data);
}

TEST_F(SecureSession, TokenMismatchFailsAndClearsTheBuffer)
{
    Exchange();
    // No token has been set, so the session takes the one of this first command and holds later
    // commands to it.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(4, 1), 0x2001, 0, "first")));
    // A command with another token, and the start of a good one behind it.
    Bytes d = Command(Bytes(4, 3), 0x2001, 0, "other");
    const Bytes c = Command(Bytes(30, 2), 0x2001, 0, "first");
    // 60 bytes are the head and 8 bytes of body, an unfinished command. If it survived the fault,
    // the next input would be taken as its continuation.
    d.insert(d.end(), c.begin(), c.begin() + 60);
    m_got.clear();
    EXPECT_EQ(ENUM_PROCDATA_PARAM_ERROR, Input(d));
    EXPECT_TRUE(m_got.empty());
    // The held start went with the fault: a whole command stands alone.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(4, 4), 0x2001, 0, "first")));
    ASSERT_EQ(1u, m_got.size());
    EXPECT_EQ(Bytes(4, 4), m_got[0].data);
}

// A token read before the key exchange is forgotten once the exchange succeeds.
TEST_F(SecureSession, TokenLearnedBeforeTheExchangeIsForgotten)
{
    // Sent unencrypted, as no key is agreed yet. It is accepted, and its token would bind the
    // session if the exchange did not drop it.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(4, 1), 0x2001, 0, "spoofed", false)));
    Exchange();
    m_got.clear();
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(4, 2), 0x2001, 0, "real")));
    ASSERT_EQ(1u, m_got.size());
    // Five bytes take in the zero, so a longer token that merely starts with these letters would
    // fail.
    EXPECT_EQ(0, memcmp(m_got[0].token.data(), "real\0", 5));
}

TEST_F(SecureSession, HostileInputIsRefusedInsideItsBuffers)
{
    Exchange();
    // The valid command that the cases spoil one field at a time. It is 84 bytes long: the 52-byte
    // head and a 32-byte body. It also serves as the check after each case.
    const Bytes good = Command(Bytes(16, 1), 0x2001, 0, "");
    auto with = [&](size_t off, BYTE v) {
        Bytes b = good;
        b[off] = v;
        return b;
    };
    auto be32 = [&](size_t off, DWORD v) {
        Bytes b = good;
        SecurePutBE32(&b[off], v);
        return b;
    };
    // Small input that asks for much output: 40 heads are 2080 bytes, but their records would take
    // 40 * 280 = 11200.
    Bytes flood;
    for (int i = 0; i < 40; ++i) {
        const Bytes c = Command(Bytes(0), 0x2001, 1, "", false);
        flood.insert(flood.end(), c.begin(), c.end());
    }
    Bytes hugeBody = Command(Bytes(4000, 1), 0x2001, 1, "");
    // Here the contents add to the records: two times 280 + 4000 bytes make 8560 bytes of output.
    Bytes twoHuge = hugeBody;
    twoHuge.insert(twoHuge.end(), hugeBody.begin(), hugeBody.end());
    Bytes oversized(9000, 0);
    memcpy(oversized.data(), "QJBD", 4);
    // The values sit just outside their limits where that is possible: a head length of 51 against
    // 52, and a content length of 33 against a body of 32. A head length of 90 is past the whole
    // 84 bytes.
    struct Case {
        const char* name;
        Bytes in;
        int32_t ret;
    } cases[] = {
        {"byCmdHeadLen 0", with(12, 0), ENUM_PROCDATA_PARAM_ERROR},
        {"byCmdHeadLen 51", with(12, 51), ENUM_PROCDATA_PARAM_ERROR},
        {"head length past dwLength", with(12, 90), ENUM_PROCDATA_PARAM_ERROR},
        {"dwLength past the buffer", be32(4, 9000), ENUM_PROCDATA_PARAM_ERROR},
        {"dwLength huge", be32(4, 0xFFFFFFF0), ENUM_PROCDATA_PARAM_ERROR},
        {"content over body", be32(8, 33), ENUM_PROCDATA_PARAM_ERROR},
        {"record flood", flood, ENUM_PROCDATA_PARAM_ERROR},
        {"two big records", twoHuge, ENUM_PROCDATA_PARAM_ERROR},
        {"past the receive buffer", oversized, ENUM_PROCDATA_PARAM_ERROR},
    };
    for (const Case& c : cases) {
        m_got.clear();
        EXPECT_EQ(c.ret, Input(c.in)) << c.name;
        EXPECT_TRUE(m_got.empty()) << c.name;
        // Nothing wedged: a good command is delivered next.
        EXPECT_EQ(ENUM_PROCDATA_OK, Input(good)) << c.name;
        ASSERT_EQ(1u, m_got.size()) << c.name;
        EXPECT_EQ(Bytes(16, 1), m_got[0].data) << c.name;
    }
    // 20 zero-length records fit: 20 * 280 = 5600 bytes of output.
    m_got.clear();
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Bytes(flood.begin(), flood.begin() + 20 * 52)));
    ASSERT_EQ(1u, m_got.size());
    EXPECT_EQ(20u * 280u, m_got[0].data.size());
    // A 40-byte command start is held, not delivered.
    m_got.clear();
    // The error does not mean the bytes were dropped. A start shorter than the 52-byte head is
    // reported this way and still kept, as the next input shows by completing it.
    EXPECT_EQ(ENUM_PROCDATA_PARAM_ERROR, Input(Bytes(good.begin(), good.begin() + 40)));
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Bytes(good.begin() + 40, good.end())));
    ASSERT_EQ(1u, m_got.size());
}

TEST_F(SecureSession, HelloReadsStayInsideTheDatagram)
{
    // Needed for the cases to mean anything: without a private key every exchange would be
    // answered with 100 anyway.
    Negotiate();
    Bytes keyPastEnd = KeyExchange(Bytes(128, 1));
    // The length field still says 128, but only 100 bytes of the key are left.
    keyPastEnd.resize(36 + 2 + 100);
    Bytes headLenPastEnd = KeyExchange(Bytes(128, 1));
    // 400 would place the key length far behind the 166 bytes that were received.
    SecurePutBE16(&headLenPastEnd[4], 400);
    // All 129 bytes are present, so only the limit on the key length can refuse it.
    Bytes keyLenOver = KeyExchange(Bytes(129, 1));
    Bytes shortHello = Hello(0, 1, 1, 1);
    shortHello.resize(20);
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"short hello", shortHello},
        {"key past the end", keyPastEnd},
        {"head length past the end", headLenPastEnd},
        {"key length over 128", keyLenOver},
    };
    // A malformed hello is no error for Input either. It is answered with a bare head and status
    // 100, where a well-formed exchange would get 200.
    for (const Case& c : cases) {
        m_sent.clear();
        EXPECT_EQ(ENUM_PROCDATA_OK, Input(c.in)) << c.name;
        ASSERT_EQ(1u, m_sent.size()) << c.name;
        EXPECT_EQ(36u, m_sent[0].data.size()) << c.name;
        EXPECT_EQ(100u, Status(m_sent[0].data)) << c.name;
    }
}

// SetInfo gives 3 for an unknown command, 1 for a null pointer, 2 for a length of 17 or -1, and 0
// when the token is taken.
TEST_F(SecureSession, SetInfoAndForcedStop)
{
    const BYTE buf[32] = "0123456789abcdefXYZ";
    struct Case {
        DWORD cmd;
        const BYTE* p;
        int32_t len, ret;
    } cases[] = {{2, buf, 4, 3}, {1, nullptr, 4, 1}, {1, buf, 17, 2}, {1, buf, -1, 2}, {1, buf, 16, 0}};
    for (const Case& c : cases) EXPECT_EQ(c.ret, m_s.SetInfo(c.cmd, c.p, c.len));
    Exchange();
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(3, 1), 0x2001, 0, "0123456789abcdef")));
    ASSERT_EQ(1u, m_got.size());
    EXPECT_EQ(0, m_s.SetInfo(1, buf, 3));  // only 3 bytes taken
    m_got.clear();
    // Accepted only because the token is now "012"; against the 16 characters used before it would
    // be a mismatch.
    EXPECT_EQ(ENUM_PROCDATA_OK, Input(Command(Bytes(3, 2), 0x2001, 0, "012")));
    ASSERT_EQ(1u, m_got.size());

    // The same command was accepted a moment ago, so the refusal comes from the stop alone.
    // Sending fails too.
    m_s.ForceStop();
    EXPECT_EQ(ENUM_PROCDATA_PARAM_ERROR, Input(Command(Bytes(3, 2), 0x2001, 0, "012")));
    SECURE_SEND_DATA s{};
    EXPECT_EQ(-1, m_s.SendData(&s));
}

// Input, sending and SetInfo of one session run together without tearing the
// token or the key they share.
TEST_F(SecureSession, InputSendAndSetInfoSerialise)
{
    Exchange();
    // The value stays the same through the whole test, so a command that fails can only have met a
    // half-written token or key.
    ASSERT_EQ(0, m_s.SetInfo(SECURE_CMD_SETINFO_USE_TOKEN, (const BYTE*)"tok", 3));
    const Bytes cmd = Command(Bytes(16, 7), 0x2001, 0, "tok");
    // Plain integers are enough: each is written by one thread and read after the joins. The same
    // holds for m_got, which the callback fills from the input thread.
    int bad = 0, badSends = 0;
    std::thread in([&] {
        for (int i = 0; i < 300; ++i)
            if (Input(cmd) != ENUM_PROCDATA_OK) ++bad;
    });
    std::thread out([&] {
        BYTE content[16] = {};
        for (int i = 0; i < 300; ++i) {
            SECURE_SEND_DATA d{};
            d.dwCommand = 0x2002;
            d.pData = content;
            d.dwDataLen = 16;
            // 52 bytes of head and 32 of body for 16 bytes of content.
            if (m_s.SendData(&d) != 84) ++badSends;
        }
    });
    for (int i = 0; i < 300; ++i) EXPECT_EQ(0, m_s.SetInfo(SECURE_CMD_SETINFO_USE_TOKEN, (const BYTE*)"tok", 3));
    in.join();
    out.join();
    EXPECT_EQ(0, bad);
    EXPECT_EQ(0, badSends);
    EXPECT_EQ(300u, m_got.size());
}

}  // namespace

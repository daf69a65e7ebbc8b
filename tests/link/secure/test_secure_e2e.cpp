// End to end through the server-link functions: kind 9 (secure) with the python device
// over raw UDP and over a reliable-UDP session, the owner's answers, and the TCP
// listener's check of a stream's first bytes for a command head.
#include <gtest/gtest.h>

#include <thread>

#include "secure_test_helpers.h"
#include "../server_link_test_helpers.h"

using namespace sltest;
using securetest::HexOf;
using securetest::RunDevice;
using securetest::Text;

namespace {

// Runs a secure server link as its owner would: a python device or a hand-built frame sends to the
// link's port, the hook set in SetUp answers from inside the callback, and the tests compare the
// device's output, the recorded messages and the session counts. Atomics carry the link handle and
// the send results between the callback and the test thread. A test that destroys the link itself
// puts m_link back to -1, because TearDown destroys whatever handle is left. HeadCheck stands
// apart: it opens a TCP link and sends stream starts, whole or split, to see which bytes are taken
// as a head.
class SecureServerLink : public CoreFixture {
protected:
    void SetUp() override
    {
        StartCore(false);
        // A fatal failure inside StartCore only leaves StartCore, so it has to be checked here
        // before a link is made on a core that did not start.
        if (HasFatalFailure()) return;
        CoreBase_AddLogTag(7);
        m_port = dtest::FreePort(true);
        SERVER_LINK_COND c{};
        c.pLocalIP = "127.0.0.1";
        c.wPort = m_port;
        c.byProType = SERVER_LINK_PRO_QZUDP;
        c.fnDataCallBack = &Owner::Cb;
        c.pUserData = &m_owner;
        // Secure content is confirmed and answered from inside the callback.
        m_owner.m_fnHook = [this](SERVER_LINK_MSG* pMsg) {
            // A plain datagram arrives with handle -1 and has no session to confirm or answer; it
            // is only recorded.
            if (pMsg->iAcceptHandle == -1) return 1;
            if (m_slowReply) {
                // Counted before the sleep, so that a test can see the callback is inside and act
                // during the 300 ms that follow.
                m_entered++;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            // 100 confirms the session; a 1 in the second answer asks for its destruction once
            // this delivery is over.
            pMsg->dwSecureAnswer1 = 100;
            pMsg->dwSecureAnswer2 = m_destroy.load() ? 1 : 0;
            Bytes out = Text("ok:");
            out.insert(out.end(), pMsg->pData, pMsg->pData + pMsg->dwDataLen);
            SERVER_LINK_SEND_PARAM p{};
            p.pPeerIP = pMsg->szPeerIP;
            p.wPeerPort = pMsg->wPeerPort;
            p.dwAcceptHandle = (DWORD)pMsg->iAcceptHandle;
            p.dwCommand = 0x3001;
            p.dwSequence = 7;
            p.pData = out.data();
            p.dwDataLen = (DWORD)out.size();
            const int32_t iSent = Interim_ServerLinkSendData(m_link, &p);
            m_lastSend = iSent;
            // The return value is the framed size: a 52-byte head plus the content padded to
            // blocks of 16, where a full last block gains another. "ok:first" is 8 bytes and gives
            // 52 + 16 = 68; "ok:second command" is 17 and gives 52 + 32 = 84. m_sent counts only
            // the sends of exactly this size.
            m_sent += iSent == (int32_t)(52 + 16 * ((out.size() / 16) + 1));
            return 1;
        };
        // The hook sends through m_link, so the handle is stored before a test lets anything speak
        // to the port.
        m_link = Interim_CreateServerLink(&c);
        ASSERT_GE(m_link.load(), 0) << CoreBase_GetLastError();
    }
    void TearDown() override
    {
        // Goes before the core's own teardown, while the link functions can still work. A failed
        // SetUp leaves -1 here and nothing is destroyed.
        if (m_link >= 0) Interim_DestroyServerLink(m_link);
        CoreFixture::TearDown();
    }
    // Counts the sessions of the whole manager, not those of one link; the tests can use it
    // because they have a single secure link.
    DWORD Sessions() { return Kavrin::GetSecureSessionMgr()->GetMemberNum(); }

    Owner m_owner;
    uint16_t m_port = 0;
    std::atomic<int32_t> m_link{-1};
    std::atomic<bool> m_destroy{false};
    std::atomic<int> m_sent{0};
    // -2 means that no send has returned yet, which keeps it apart from the -1 of a refused send.
    std::atomic<int32_t> m_lastSend{-2};
    std::atomic<bool> m_slowReply{false};
    std::atomic<int> m_entered{0};
};

void ExpectReplies(const std::vector<std::vector<std::string>>& out, const std::vector<std::string>& contents)
{
    ASSERT_EQ(3 + contents.size(), out.size());
    EXPECT_EQ((std::vector<std::string>{"KEY", "36", "200"}), out[1]);
    for (size_t i = 0; i < contents.size(); i++) {
        // The command and sequence are those the hook put into its answer, read back by the
        // device: 0x3001 is printed in decimal as 12289.
        EXPECT_EQ(
            (std::vector<std::string>{"RECV", std::to_string(0x3001), "7", HexOf(Text("ok:" + contents[i])), "dev-9"}),
            out[3 + i]);
    }
}

TEST_F(SecureServerLink, DeviceOverRawUdp)
{
    const auto out = RunDevice({"127.0.0.1", std::to_string(m_port), "--token", "dev-9", "--plain", "0a0b", "--send",
                                HexOf(Text("first")), "--send", HexOf(Text("second command")), "--expect", "2"});
    ExpectReplies(out, {"first", "second command"});
    // Three messages are due: the plain datagram and the two commands.
    const auto got = m_owner.WaitFor([](const Seen&) { return true; }, 3);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(-1, got[0].iAcceptHandle);
    EXPECT_EQ((Bytes{0x0a, 0x0b}), got[0].data);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ((DWORD)SERVER_LINK_MSG_NEW, got[i].dwMsgType);
        EXPECT_EQ((DWORD)SERVER_LINK_KIND_DATAGRAM, got[i].dwLinkType);
        EXPECT_EQ(-1, got[i].iPreviewHandle);
        EXPECT_EQ("dev-9", got[i].userName) << "the device token in the extra block";
        EXPECT_EQ("127.0.0.1", got[i].peerIP);
    }
    EXPECT_EQ(Text("first"), got[1].data);
    // Both commands come from one address and port, so they share one session.
    EXPECT_EQ(got[1].iAcceptHandle, got[2].iAcceptHandle);
    EXPECT_EQ(2, m_sent.load());
    EXPECT_EQ(1u, Sessions());

    // The device token through the link's answer function: the secure session's SetInfo.
    char token[17] = "dev-9";
    // The result tells the cases apart: 0 for a stored token, 3 for a command other than 1, 2 for
    // a length of 17. The array has 17 bytes, so even the refused length stays inside it.
    EXPECT_EQ(0, Interim_SetInfo(m_link, got[1].iAcceptHandle, 1, token, 5));
    EXPECT_EQ(3, Interim_SetInfo(m_link, got[1].iAcceptHandle, 2, token, 5));
    EXPECT_EQ(2, Interim_SetInfo(m_link, got[1].iAcceptHandle, 1, token, 17));
    EXPECT_EQ(-1, Interim_SetInfo(m_link, 20000, 1, token, 5)) << "no such session";

    // The owner closes the peer; then the link goes and takes its listener along.
    EXPECT_EQ(0, Interim_CloseAcceptHandle(m_link, got[1].iAcceptHandle));
    // Read without waiting: the session is gone by the time the close returns.
    EXPECT_EQ(0u, Sessions());
    Interim_DestroyServerLink(m_link);
    // Keeps TearDown from destroying the same handle a second time.
    m_link = -1;
    EXPECT_EQ(0u, Kavrin::GetSecureListenMgr()->GetMemberNum());
}

TEST_F(SecureServerLink, DeviceOverReliableUdpAndTheOwnersDestroyRequest)
{
    const auto out = RunDevice({"127.0.0.1", std::to_string(m_port), "--rudp", "--token", "dev-9", "--send",
                                HexOf(Text("over rudp")), "--expect", "1"});
    ExpectReplies(out, {"over rudp"});
    EXPECT_TRUE(dtest::WaitFor([&] { return Sessions() == 0; }, 20000)) << "closed with the device's FIN";
    // Asked from the callback, the destruction follows that delivery.
    m_destroy = true;
    // Raw UDP this time, which has no FIN to end the session, so its end has to come from the
    // callback's answer. The reply still reaches the device because the destruction comes after
    // the callback.
    const auto again = RunDevice(
        {"127.0.0.1", std::to_string(m_port), "--token", "dev-9", "--send", HexOf(Text("x")), "--expect", "1"});
    ExpectReplies(again, {"x"});
    EXPECT_TRUE(m_sink.Wait("InputData return ENUM_PROCDATA_DESTROY_SESSION", 5000));
    EXPECT_EQ(0u, Sessions());
}

// The owner replies from the callback while the link is destroyed: the link's close
// waits for the callback, whose send through the link must not wait for the link.
TEST_F(SecureServerLink, DestroyWhileTheCallbackSends)
{
    m_slowReply = true;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(m_port);
    // A command frame of 68 bytes: byte 7 holds the total length and byte 12 the head length of
    // 52. No key exchange comes before it, and it still reaches the owner.
    Bytes d(52 + 16, 0);
    memcpy(d.data(), "QJBD", 4);
    d[7] = 52 + 16;
    d[11] = 5;
    d[12] = 52;
    ASSERT_EQ((ssize_t)d.size(), ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    // The destruction has to start while the hook sleeps; without this wait it could finish before
    // the datagram is delivered.
    ASSERT_TRUE(dtest::WaitFor([&] { return m_entered.load() == 1; }, 10000));
    Interim_DestroyServerLink(m_link);
    // Cleared only after the destruction returns. Cleared earlier, the hook would send with -1 and
    // be refused for the wrong reason.
    m_link = -1;
    ::close(fd);
    // The destruction returned: the callback's reply was refused (the link closes first)
    // rather than waiting for the link's slot.
    EXPECT_EQ(-1, m_lastSend.load());
    EXPECT_EQ(0u, Sessions());
    EXPECT_EQ(0u, Kavrin::GetSecureListenMgr()->GetMemberNum());
}

// ---- the TCP listener's head check ----

Bytes CmdHead(BYTE byHeadLen)
{
    // The block is 52 bytes whatever length byte 12 claims, so a test can claim 51 or 60 without
    // changing the size. The 16 token bytes at offset 32 fill their field with no terminating
    // zero.
    Bytes h(52, 0);
    memcpy(h.data(), "QJBD", 4);
    h[12] = byHeadLen;
    memcpy(&h[32], "TOKENTOKENTOKEN1", 16);
    return h;
}
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HeadCheck : public CoreFixture {};

TEST_F(HeadCheck, FirstBytesOfAStream)
{
    StartCore(false);
    Owner owner;
    const uint16_t wPort = dtest::FreePort();
    SERVER_LINK_COND c{};
    c.pLocalIP = "127.0.0.1";
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_TCP;
    c.byManagerMode = SERVER_LINK_MODE_SERVE;
    c.fnDataCallBack = &Owner::Cb;
    c.pUserData = &owner;
    // Turns on the check under test: the start of each stream is looked at for a head before its
    // data is delivered.
    c.bCheckHead = 1;
    const int32_t hLink = Interim_CreateServerLink(&c);
    ASSERT_GE(hLink, 0);
    const Bytes head = CmdHead(52);
    // A claimed length of 52 or 60 is accepted and 51 ends the connection. With 60 the four bytes
    // of "rest", right behind the 52-byte block, are still delivered, so the claimed length does
    // not decide how much is cut off. Bytes held back while the magic was undecided must come out
    // again in order.
    struct Case {
        const char* name;
        std::vector<Bytes> segments;  // sent 100 ms apart, then the client closes
        Bytes delivered;              // all data the owner received, in order
        bool token;                   // the head's token field came in the extra block
        bool closedByServer;          // the listener ended the connection itself
    } cases[] = {
        {"head and content", {Cat(CmdHead(52), Text("payload"))}, Text("payload"), true, false},
        {"longer head length", {Cat(CmdHead(60), Text("rest"))}, Text("rest"), true, false},
        {"bad head length", {Cat(CmdHead(51), Text("x"))}, {}, false, true},
        {"no head", {Text("hello world, no head")}, Text("hello world, no head"), false, false},
        {"head over two segments",
         {Bytes(head.begin(), head.begin() + 30), Cat(Bytes(head.begin() + 30, head.end()), Text("tail"))},
         Text("tail"),
         true,
         false},
        {"short start, then no head", {Text("ab"), Text("cdefgh")}, Text("abcdefgh"), false, false},
        {"magic start that is no head", {Text("QJ"), Text("XYZ and more")}, Text("QJXYZ and more"), false, false},
        {"stream ends inside the magic", {Text("QJ")}, Text("QJ"), false, false},
        {"exactly a head", {CmdHead(52)}, {}, true, false},
    };
    size_t dwSeen = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Device d;
        ASSERT_TRUE(d.Connect(wPort));
        for (const Bytes& s : k.segments) {
            ASSERT_TRUE(d.Send(s));
            // The pause lets the listener read the segments separately; sent back to back, TCP
            // could join them and the split cases would test nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (k.closedByServer) {
            uint8_t b = 0;
            // The read has to end without a byte before the client closes, otherwise the client's
            // own close could hide a missing one.
            EXPECT_FALSE(d.ReadN(&b, 1, 10000)) << "the listener closes the connection";
        }
        d.Close();
        // One connection's messages: new, data..., closed.
        const auto all = owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_CLOSED; }, dwSeen + 1);
        ASSERT_EQ(dwSeen + 1, all.size());
        dwSeen++;
        std::vector<Seen> mine;
        // A minimum of 0 returns what is recorded so far without waiting.
        const auto everything = owner.WaitFor([](const Seen&) { return true; }, 0);
        // Messages after the previous connection's close.
        size_t start = 0, closes = 0;
        for (size_t i = 0; i < everything.size(); i++) {
            // Finds the message after the previous connection's close. For the second connection
            // dwSeen is 2, so the first close sets start; for the first connection the target is
            // 0, which the count never equals, and start stays 0.
            if (everything[i].dwMsgType == SERVER_LINK_MSG_CLOSED && ++closes == dwSeen - 1) start = i + 1;
        }
        Bytes data;
        bool bToken = false, bEmptyData = false;
        for (size_t i = start; i < everything.size(); i++) {
            const Seen& s = everything[i];
            // New and closed messages and data with a nonzero status carry no stream content.
            if (s.dwMsgType != SERVER_LINK_MSG_DATA || s.dwStatus != 0) continue;
            data.insert(data.end(), s.data.begin(), s.data.end());
            bToken |= s.userName == "TOKENTOKENTOKEN1";
            bEmptyData |= s.data.empty();
        }
        EXPECT_EQ(k.delivered, data);
        EXPECT_EQ(k.token, bToken);
        if (k.closedByServer) {
            EXPECT_EQ(0u, everything.back().dwStatus) << "closed with status 0";
        }
        if (k.token && k.delivered.empty()) {
            // With no content behind the head, the token still needs a message to travel in, so an
            // empty one is delivered.
            EXPECT_TRUE(bEmptyData) << "a data message of length 0";
        }
    }
    // The link holds a pointer to the local owner and has to go before it does.
    Interim_DestroyServerLink(hLink);
}

}  // namespace

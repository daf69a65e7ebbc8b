// One RUDP session driven by hand with a fake clock: round-trip estimate, send
// window, retransmission and giving up, keep-alive, receive rules.
#include <gtest/gtest.h>

#include <set>

#include "rudp_test_util.h"

using namespace rudptest;
using Kavrin::CQZUdp;
using Kavrin::CRWGuard;
using Kavrin::GetQZUDPLinkMgr;

namespace {

const uint32_t kCode = 0x77;
const uint16_t kPeerId = 9;

// Drives one session by direct calls. Time for it moves only when a test changes FakeNow, incoming
// packets enter through Feed, and what it sends leaves by the real socket m_fd and is read back
// from m_peer.
class RudpSession : public RudpCoreTest {
protected:
    void SetUp() override
    {
        RudpCoreTest::SetUp();
        FakeNow() = 1000000;
        Kavrin::QZUdp_SetClock(&FakeClock);
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t n = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        if (m_handle >= 0) GetQZUDPLinkMgr()->Destroy(m_handle);
        close(m_fd);
        RudpCoreTest::TearDown();
    }
    // A session as an owner would set it up, sending to m_peer.
    CQZUdp* Make(DWORD mode, uint16_t remoteId = kPeerId, uint8_t version = 2)
    {
        QZUDP_CREATE_COND_INTER c{};
        c.struCond = Cond(mode);
        m_handle = GetQZUDPLinkMgr()->Create(&c);
        if (m_handle < 0) return nullptr;
        // The guard covers only the set-up. The returned pointer is used after it is released and
        // holds good until Destroy, which the test or TearDown calls.
        CRWGuard g(m_handle);
        CQZUdp* s = GetQZUDPLinkMgr()->GetAs<CQZUdp>(m_handle);
        s->SetRemoteVersion(version);
        s->SetRemoteId(remoteId);
        s->SetRecognizeCode(kCode);
        s->SetFatherLink(-1);
        s->SetSocket(m_fd);
        QZUDP_ADDR a = m_peer.Addr();
        s->SetRemoteSockAddr(&a);
        s->SetLocalPort(m_port);
        s->SetWorkMode(mode);
        return s;
    }
    void Feed(CQZUdp* s, const Bytes& b, BOOL* notify = nullptr, int32_t* count = nullptr)
    {
        BOOL n = FALSE;
        int32_t c = 0;
        s->ManageRecvData(b.data(), (DWORD)b.size(), &n, &c);
        if (notify) *notify = n;
        if (count) *count = c;
    }
    // Builds a version-2 ACK of 20 bytes. highest is the furthest block received and cumulative
    // the last one before any gap: Ack(3, 1) says that 2 is missing while 3 has arrived.
    Bytes Ack(uint32_t highest, uint32_t cumulative, uint32_t code = kCode)
    {
        Bytes b(20);
        Kavrin::QZUdpPacket::WriteAck(b.data(), 2, (uint16_t)m_handle, code, highest, cumulative);
        return b;
    }
    // Sequences of the DATA packets the peer got so far.
    std::vector<uint32_t> DataSeqs(int ms = 100)
    {
        std::vector<uint32_t> out;
        for (;;) {
            Bytes b = m_peer.Recv(ms);
            if (b.empty()) return out;
            // The low six bits of byte 5 hold the packet type, 0 for DATA, and the sequence stands
            // at byte 8. Reading also consumes, so the next call sees only newer packets.
            if ((b[5] & 0x3F) == 0) out.push_back(U32(b, 8));
        }
    }

    RawPeer m_peer;
    int m_fd = -1;
    uint16_t m_port = 0;
    int32_t m_handle = -1;
};

TEST_F(RudpSession, RoundTripEstimate)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetRTO(), 300u);
    Bytes one = {1};
    ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    FakeNow() += 50;
    Feed(s, Ack(0, 0));
    // SRTT is kept times 8: a first sample of 50 gives 50 * 8 = 400 and a deviation of 50 * 2 =
    // 100. The time-out is 400 / 8 + 200 = 250, so the variance term counts as 200 and not as 100.
    EXPECT_EQ(s->GetSRTT(), 400u);
    EXPECT_EQ(s->GetMDev(), 100u);
    EXPECT_EQ(s->GetRTTVar(), 200u);
    EXPECT_EQ(s->GetRTO(), 250u);
    // A sample of 500 ms or more changes nothing.
    ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    FakeNow() += 500;
    Feed(s, Ack(1, 1));
    EXPECT_EQ(s->GetSRTT(), 400u);
    EXPECT_EQ(s->GetRTO(), 250u);
    // A retransmitted block gives no sample.
    ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    // 400 ms is beyond the time-out of 250, so the block is sent again. The ACK could then answer
    // either transmission, 410 ms or 10 ms old, so it cannot be used as a sample.
    FakeNow() += 400;
    s->DataSendProc();  // resent
    FakeNow() += 10;
    Feed(s, Ack(2, 2));
    EXPECT_EQ(s->GetSRTT(), 400u);
}

TEST_F(RudpSession, WindowOfTwentyOneAndAnAckThatOpensIt)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    Bytes one = {1};
    for (int i = 0; i < 40; i++) ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    std::vector<uint32_t> seqs = DataSeqs();
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*std::max_element(seqs.begin(), seqs.end()), 20u);
    // Blocks 0 to 20 are out. Acknowledging 0 to 9 moves the base to 10, and 21 blocks from there
    // end at 30, which releases 21 to 30 at once.
    Feed(s, Ack(9, 9));
    EXPECT_EQ(s->GetSendBase(), 10u);
    seqs = DataSeqs();
    ASSERT_FALSE(seqs.empty()) << "the ACK sends at once";
    EXPECT_EQ(seqs.front(), 21u);
    EXPECT_EQ(*std::max_element(seqs.begin(), seqs.end()), 30u) << "31 waits";
    // An acknowledgement of what was never sent is ignored.
    Feed(s, Ack(35, 35));
    EXPECT_EQ(s->GetSendBase(), 10u);
}

TEST_F(RudpSession, FastResendAfterThreeAcksBeyondTheGap)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    Bytes one = {1};
    for (int i = 0; i < 6; i++) ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    DataSeqs();
    // Block 2 is the gap. The ACKs for 3, 4 and 5 each name a block beyond it, and the third one
    // triggers the resend. The clock stands still, so no time-out can be the cause.
    Feed(s, Ack(3, 1));
    Feed(s, Ack(4, 1));
    EXPECT_TRUE(DataSeqs(50).empty());
    Feed(s, Ack(5, 1));
    EXPECT_EQ(DataSeqs(), (std::vector<uint32_t>{2}));
    Feed(s, Ack(5, 1));
    EXPECT_TRUE(DataSeqs(50).empty()) << "resent once";
}

TEST_F(RudpSession, GiveUpAfterTheLastTransmission)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    Bytes one = {1};
    ASSERT_EQ(s->SendTo(one.data(), 1, nullptr, 0), 1);
    int fins = 0;
    // SendTo makes the first transmission and the passes make the other 126. The limit of 200 ends
    // the loop even if the session does not give up.
    for (int i = 0; i < 200 && !s->IsFin(); i++) {
        FakeNow() += 600;
        s->DataSendProc();
    }
    int transmissions = 0;
    for (;;) {
        Bytes b = m_peer.Recv(100);
        if (b.empty()) break;
        if ((b[5] & 0x3F) == 0) transmissions++;
        if ((b[5] & 0x3F) == Kavrin::QZUDP_FIN_PACKET) fins++;
    }
    EXPECT_EQ(transmissions, 127);
    EXPECT_EQ(fins, 1) << "the peer is told";
    EXPECT_TRUE(s->IsKeepLiveTimeOut()) << "closed as on a time-out";
    EXPECT_EQ(s->SendTo(one.data(), 1, nullptr, 0), -1) << "a closed session takes nothing more";
    EXPECT_TRUE(DataSeqs(50).empty());
}

TEST_F(RudpSession, KeepAliveClientAndServer)
{
    CQZUdp* c = Make(1);
    ASSERT_NE(c, nullptr);
    const DWORD t0 = FakeNow();
    c->CheckDoKeepLive(t0);
    // 60 s of silence is still too short for a HEART, 61 s is enough. The client gives up beyond
    // 80 s: 80000 passes, 80001 does not.
    c->CheckDoKeepLive(t0 + 60000);
    EXPECT_TRUE(m_peer.RecvType(Kavrin::QZUDP_HEART_PACKET, 50).empty());
    c->CheckDoKeepLive(t0 + 61000);
    Bytes heart = m_peer.RecvType(Kavrin::QZUDP_HEART_PACKET, 1000);
    ASSERT_EQ(heart.size(), 12u);
    EXPECT_EQ(U32(heart, 8), kCode);
    c->CheckDoKeepLive(t0 + 80000);
    EXPECT_FALSE(c->IsKeepLiveTimeOut());
    c->CheckDoKeepLive(t0 + 80001);
    EXPECT_TRUE(c->IsKeepLiveTimeOut());
    // Make overwrites m_handle and TearDown destroys only the last one, so the client has to go
    // first; c is invalid from here.
    GetQZUDPLinkMgr()->Destroy(m_handle);

    CQZUdp* sv = Make(0);
    ASSERT_NE(sv, nullptr);
    sv->CheckDoKeepLive(t0);
    sv->CheckDoKeepLive(t0 + 90000);
    EXPECT_FALSE(sv->IsKeepLiveTimeOut());
    // Any packet restarts the measurement.
    Feed(sv, Ctrl(Kavrin::QZUDP_HEART_RET_PACKET, 2, (uint16_t)m_handle, kCode));
    // Without the packet this pass would be the time-out. It starts the count again from 90001
    // instead, so 170000 is 79999 ms later and 180002 is 90001 ms later, just over the 90 s a
    // server allows.
    sv->CheckDoKeepLive(t0 + 90001);
    sv->CheckDoKeepLive(t0 + 170000);
    EXPECT_FALSE(sv->IsKeepLiveTimeOut());
    sv->CheckDoKeepLive(t0 + 180002);
    EXPECT_TRUE(sv->IsKeepLiveTimeOut());
}

Bytes Truncated(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

TEST_F(RudpSession, ReceiveRules)
{
    CQZUdp* s = Make(0);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* name;
        Bytes packet;
        bool acked;
        bool notify;
        int count;
        uint32_t need, highest;
    };
    const Bytes p = {5};
    // The order matters, since the rows share one session. Sequence 1 is stored while 0 is
    // missing; when 0 arrives, both become ready, so count is 2 and need goes from 0 to 2. The
    // same 0 again is acknowledged but not counted.
    const Case cases[] = {
        {"one ahead: stored, not announced", Data(2, 3, 1, 1, 0xFFFFFFFF, kPeerId, kCode, p), true, false, 0, 0, 1},
        {"128 ahead: dropped", Data(2, 3, 1, 128, 0xFFFFFFFF, kPeerId, kCode, p), false, false, 0, 0, 1},
        {"16-byte header on a version-2 connection", Data(0, 3, 1, 0, 0xFFFFFFFF, kPeerId, kCode, p), false, false, 0,
         0, 1},
        {"header longer than the datagram", Truncated(Data(2, 3, 1, 0, 0xFFFFFFFF, kPeerId, kCode, p), 20), false,
         false, 0, 0, 1},
        {"next expected: advances past the stored one", Data(2, 3, 1, 0, 0xFFFFFFFF, kPeerId, kCode, p), true, true, 2,
         2, 1},
        {"already delivered: only acknowledged", Data(2, 3, 1, 0, 0xFFFFFFFF, kPeerId, kCode, p), true, false, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BOOL notify = FALSE;
        int32_t count = 0;
        Feed(s, c.packet, &notify, &count);
        Bytes ack = m_peer.RecvType(Kavrin::QZUDP_ACK_PACKET, c.acked ? 1000 : 100);
        EXPECT_EQ(!ack.empty(), c.acked);
        EXPECT_EQ(notify != FALSE, c.notify);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(s->GetNeedSeq(), c.need);
        EXPECT_EQ(s->GetHighestRecv(), c.highest);
        if (!ack.empty()) {
            // The ACK names the last block received in order. While need is still 0 this wraps to
            // 0xFFFFFFFF, which stands for none yet.
            EXPECT_EQ(U32(ack, 16), c.need - 1);
        }
    }
}

TEST_F(RudpSession, SendRefusals)
{
    CQZUdp* s = Make(1, QZUDP_SESSION_NONE);
    ASSERT_NE(s, nullptr);
    Bytes msg(100 * 1438);
    EXPECT_EQ(s->SendTo(msg.data(), 10, nullptr, 0), -1) << "no peer id before INIT_ACK";
    EXPECT_TRUE(m_sink.Wait("CQZUdp::SendData, Remote Link Closed", 5000));
    s->SetRemoteId(kPeerId);
    // 184065 bytes would need 129 units. msg holds only 143800, so the refusal has to come from
    // the length before anything is copied.
    EXPECT_EQ(s->SendTo(msg.data(), 128 * 1438 + 1, nullptr, 0), -1) << "more units than can be reassembled";
    ASSERT_EQ(s->SendTo(msg.data(), (DWORD)msg.size(), nullptr, 0), (int32_t)msg.size());
    EXPECT_EQ(s->SendTo(msg.data(), (DWORD)msg.size(), nullptr, 0), -1) << "full queue, no wait";
    // An INVALID of another connection changes nothing; one of this connection ends sending.
    Feed(s, Ctrl(Kavrin::QZUDP_INVALID_PACKET, 2, (uint16_t)m_handle, kCode + 1));
    EXPECT_EQ(s->GetRemoteSessionId(), kPeerId);
    Feed(s, Ctrl(Kavrin::QZUDP_INVALID_PACKET, 2, (uint16_t)m_handle, kCode));
    EXPECT_EQ(s->GetRemoteSessionId(), QZUDP_SESSION_NONE);
    EXPECT_EQ(s->SendTo(msg.data(), 1, nullptr, 0), -1);
}

TEST_F(RudpSession, SendToWaitsForTheAckThatFreesSpace)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    Bytes msg(100 * 1438, 3);
    ASSERT_EQ(s->SendTo(msg.data(), (DWORD)msg.size(), nullptr, 0), (int32_t)msg.size());
    std::atomic<int32_t> result{0};
    // SendTo blocks, so it runs on its own thread. No ASSERT may stand before the join: returning
    // with the thread unjoined would end the process.
    std::thread t([&] { result = s->SendTo(msg.data(), (DWORD)msg.size(), nullptr, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result.load(), 0) << "still waiting";
    // Acknowledging everything sent lets the window slide until all 100 blocks are gone.
    for (uint32_t k = 20; k < 120 && result.load() == 0; k += 20) {
        // Steps of 20 stay inside the window of 21: after Ack(20, 20) blocks up to 41 are out, so
        // 40 is a valid acknowledgement. An ACK past the last block sent would be ignored. 99 is
        // the last block of the first message.
        Feed(s, Ack(k < 99 ? k : 99, k < 99 ? k : 99));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.join();
    EXPECT_EQ(result.load(), (int32_t)msg.size());
}

}  // namespace

namespace {

Bytes WithU32At12(size_t size, uint32_t value)
{
    Bytes b(size, 0);
    if (size >= 16) Kavrin::QZUdpPacket::PutU32(b.data() + 12, value);
    return b;
}

TEST_F(RudpSession, PeerMTUAndReceiveSize)
{
    CQZUdp* s = Make(1);
    ASSERT_NE(s, nullptr);
    // One session takes the rows in turn, and its MTU only shrinks: 1500, 1000, then 768, which is
    // 0x0300. The unit is the MTU less 62, as in 1000 - 62 = 938.
    struct Case {
        const char* name;
        Bytes packet;
        WORD mtu;
        DWORD unit;
    } cases[] = {
        {"15 bytes: refused", WithU32At12(15, 1000), 1500, 1438},
        {"larger than ours: kept", WithU32At12(16, 1600), 1500, 1438},
        {"smaller: taken, both queues follow", WithU32At12(16, 1000), 1000, 938},
        {"larger than the effective one: kept", WithU32At12(16, 1200), 1000, 938},
        {"only the low 16 bits count", WithU32At12(20, 0xFFFF0300), 768, 706},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s->SetRemoteMTUSize(c.packet.data(), (int32_t)c.packet.size());
        EXPECT_EQ(s->GetMTU(), c.mtu);
        EXPECT_EQ(s->SndQueue()->GetOneDataSize(), c.unit);
        EXPECT_EQ(s->RecvQueue()->GetOneDataSize(), c.unit);
    }
    EXPECT_TRUE(m_sink.Wait("CQZUdp::SetRemoteMTUSize, Invalid Param"));

    EXPECT_EQ(s->GetRemoteRecvSize(), 0u);
    const Bytes shortPacket = WithU32At12(12, 0);
    s->SetRemoteRecvSize(shortPacket.data(), (int32_t)shortPacket.size());
    EXPECT_EQ(s->GetRemoteRecvSize(), 0u);
    EXPECT_TRUE(m_sink.Wait("CQZUdp::SetRemoteRecvSize, Invalid Param"));
    const Bytes sized = WithU32At12(16, 0x12345678);
    s->SetRemoteRecvSize(sized.data(), (int32_t)sized.size());
    EXPECT_EQ(s->GetRemoteRecvSize(), 0x12345678u);
}

}  // namespace

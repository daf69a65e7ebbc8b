// The stream sender against a hand-played receiver on loopback: round-trip
// estimate (with Karn's rule), bit-rate table, payload limits, the full ring,
// ACK validation, gap resends, the send-count ceiling and transient send errors.
#include <gtest/gtest.h>

#include <errno.h>

#include <thread>

#include "CoreUtils.h"
#include "rudp/QZClientStream.h"
#include "rudp/QZStreamPacket.h"
#include "rudp_test_util.h"

using namespace rudptest;
using Kavrin::CQZClientStream;
using Kavrin::QZSTREAM_SEND_ENTRY;

namespace {

constexpr uint32_t kCode = 0x5A5A0001;
constexpr uint16_t kChild = 300;

class StreamSender : public RudpCoreTest {
protected:
    void SetUp() override
    {
        RudpCoreTest::SetUp();
        m_sock = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
        ASSERT_NE(QMT_INVALID_SOCKET, m_sock);
        QMT_SetNonBlock(m_sock, 1);
        QMT_ADDR_T addr;
        ASSERT_EQ(0, Utils_MakeAddr(QMT_AF_INET, "127.0.0.1", m_peer.Port(), &addr));
        m_cs = new CQZClientStream();
        m_cs->SetSocket(m_sock);
        m_cs->SetRemoteAddr(&addr);
    }
    void TearDown() override
    {
        delete m_cs;
        QMT_CloseSocket(m_sock, 0);
        RudpCoreTest::TearDown();
    }
    // Started and through the handshake; then on the fake clock.
    void Connect()
    {
        ASSERT_EQ(0, m_cs->Start());
        int rc = -1;
        std::thread t([&] { rc = m_cs->ConnectRemote(9, kCode, 5000); });
        Bytes b = m_peer.Recv(3000);
        while (!b.empty() && b.size() != 24) b = m_peer.Recv(3000);  // left from an earlier case
        Bytes syn(20);
        Kavrin::QZStreamPacket::BuildSynRet(syn.data(), kChild, 9, kCode);
        EXPECT_EQ(0, m_cs->ParseSynRet(syn.data(), (DWORD)syn.size()));
        t.join();
        ASSERT_EQ(24u, b.size());
        ASSERT_EQ(0, rc);
        FakeNow().store(Kavrin::QZUdp_NowMs());
        Kavrin::QZUdp_SetClock(&FakeClock);
    }
    int32_t Ack(const std::vector<DWORD>& seqs, uint16_t n = 0, uint32_t code = kCode)
    {
        Bytes b(12 + 4 * seqs.size());
        Kavrin::QZUdpPacket::PutU16(b.data(), (uint16_t)b.size());
        b[2] = 4;
        Kavrin::QZUdpPacket::PutU16(b.data() + 4, 9);
        Kavrin::QZUdpPacket::PutU32(b.data() + 6, code);
        Kavrin::QZUdpPacket::PutU16(b.data() + 10, n != 0 ? n : (uint16_t)seqs.size());
        for (size_t i = 0; i < seqs.size(); i++) Kavrin::QZUdpPacket::PutU32(b.data() + 12 + 4 * i, seqs[i]);
        return m_cs->ParseAck(b.data(), (DWORD)b.size());
    }
    int32_t Send(size_t n, uint8_t fill = 'p')
    {
        const Bytes payload(n, fill);
        return m_cs->SendVideoData(payload.data(), (DWORD)n);
    }
    // DATA datagrams the peer got, by sequence number.
    std::vector<std::pair<DWORD, Bytes>> Drain(int ms = 100)
    {
        std::vector<std::pair<DWORD, Bytes>> out;
        for (Bytes b = m_peer.Recv(ms); !b.empty(); b = m_peer.Recv(ms))
            if (b.size() >= 16 && b[2] == 3) out.emplace_back(U32(b, 8), b);
        return out;
    }
    QZSTREAM_SEND_ENTRY Entry(DWORD seq)
    {
        QZSTREAM_SEND_ENTRY e{};
        m_cs->PeekEntry(seq, &e);
        return e;
    }
    RawPeer m_peer;
    QMT_SOCKET m_sock = QMT_INVALID_SOCKET;
    CQZClientStream* m_cs = nullptr;
};

TEST_F(StreamSender, RoundTripEstimate)
{
    const struct {
        const char* name;
        DWORD maxGoBack;
        std::vector<DWORD> samples;
        DWORD srtt, rttvar, rto;
    } cases[] = {
        {"first sample 10 ms", 500, {10}, 80, 200, 210},
        {"capped", 150, {10}, 80, 200, 150},
        {"10 then 30 ms", 500, {10, 30}, 100, 200, 212},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        QZUDP_STREAM_ADJUST_PARAM p{25, 5, 3, c.maxGoBack};
        m_cs->SetAjustParam(&p);
        Connect();
        DWORD seq = 0;
        for (DWORD ms : c.samples) {
            ASSERT_EQ(16 + 100, Send(100));
            FakeNow() += ms;
            ASSERT_EQ(0, Ack({seq, seq + 1}));
            seq++;
        }
        const auto rtt = m_cs->GetRTT();
        EXPECT_EQ(c.srtt, rtt.dwSRTT);
        EXPECT_EQ(c.rttvar, rtt.dwRTTVar);
        EXPECT_EQ(c.rto, rtt.dwRTO);
    }
}

TEST_F(StreamSender, AResentPacketGivesNoRoundTripSample)
{
    Connect();
    ASSERT_GT(Send(100), 0);
    FakeNow() += 301;  // past the starting resend time-out
    ASSERT_TRUE(dtest::WaitFor([&] { return Entry(0).bySendCount == 2; }, 10000));
    const auto sent = Drain();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(0, sent[0].second[3]);
    EXPECT_EQ(1, sent[1].second[3]) << "a resend is marked";
    ASSERT_EQ(0, Ack({0, 1}));
    EXPECT_EQ(0u, m_cs->GetRTT().dwSRTT);
    EXPECT_EQ(300u, m_cs->GetRTT().dwRTO);
}

TEST_F(StreamSender, BitrateTable)
{
    const struct {
        std::vector<DWORD> rates;
        DWORD wnd, one, resend, buf;
    } cases[] = {
        {{4000}, 400, 80, 24, 0x400000},
        {{4000, 4100}, 400, 80, 24, 0x400000},  // smoothed 4012: a move of 12 changes nothing
        {{100}, 25, 5, 3, 0x200000},
        {{100, 20001}, 25, 5, 3, 0x200000},  // above 20000: ignored
        {{100, 2000}, 50, 10, 5, 0x200000},  // smoothed 337
        {{5000}, 800, 160, 48, 0x600000},
        {{1000, 1100}, 100, 20, 10, 0x200000},
    };
    for (const auto& c : cases) {
        CQZClientStream cs;
        for (DWORD r : c.rates) cs.SetBitrate(r);
        DWORD wnd = 0, one = 0, resend = 0, buf = 0;
        cs.GetWindow(&wnd, &one, &resend, &buf);
        EXPECT_EQ(c.wnd, wnd) << c.rates.back();
        EXPECT_EQ(c.one, one);
        EXPECT_EQ(c.resend, resend);
        EXPECT_EQ(c.buf, buf);
    }
}

TEST_F(StreamSender, PayloadLimits)
{
    Connect();
    EXPECT_EQ(9998, Send(9982));
    EXPECT_EQ(0, Send(9983));
    EXPECT_EQ(0, Send(0));
    EXPECT_EQ(0, m_cs->SendVideoData(nullptr, 10));
    const auto sent = Drain();
    ASSERT_EQ(1u, sent.size());
    const Bytes& d = sent[0].second;
    ASSERT_EQ(9998u, d.size());
    EXPECT_EQ(16, U16(d, 0));
    EXPECT_EQ(kChild, U16(d, 4));
    EXPECT_EQ(9982, U16(d, 6));
    EXPECT_EQ(0u, U32(d, 8));
    EXPECT_EQ(0u, U32(d, 12));
    EXPECT_EQ(Bytes(9982, 'p'), Bytes(d.begin() + 16, d.end()));
}

TEST_F(StreamSender, AFullRingRefusesThePayload)
{
    // Not connected: nothing leaves, so the 2 MiB ring fills with 209 entries.
    ASSERT_EQ(0, m_cs->Start());
    int stored = 0;
    while (Send(9982) == 9998) stored++;
    EXPECT_EQ(209, stored);
    EXPECT_EQ(0, Send(9982));
    EXPECT_EQ(2u * 9982, m_cs->GetCounts().dwDroppedBytes);
    EXPECT_EQ(209u, m_cs->GetCounts().dwNextSeq);
}

TEST_F(StreamSender, AnAckOfElevenNumbersIsTakenButNothingIsRemovedUntilAValidOne)
{
    Connect();
    for (int i = 0; i < 3; i++) ASSERT_GT(Send(50), 0);
    EXPECT_EQ(0, Ack({2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(m_sink.Wait("FastResend, Invalid m_wACKNum[11]", 5000));
    EXPECT_TRUE(m_sink.Wait("RemoveAfterRecvSeq, Invalid m_wACKNum[11]", 5000));
    EXPECT_EQ(3u * (16 + 50 + 28), m_cs->GetCounts().dwRBufDataLen);
    // Eleven announced, ten present: refused.
    EXPECT_EQ(-1, Ack({2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 11));
    EXPECT_EQ(0, Ack({2, 3}));
    EXPECT_TRUE(dtest::WaitFor([&] { return m_cs->GetCounts().dwRBufDataLen == 0; }, 10000));
    EXPECT_EQ(0u, m_cs->GetCounts().dwInFlight);
}

TEST_F(StreamSender, AcksBeyondWhatWasSentOrWithAnotherCodeAreIgnored)
{
    Connect();
    for (int i = 0; i < 4; i++) ASSERT_GT(Send(50), 0);
    EXPECT_EQ(-1, Ack({9, 4}));
    EXPECT_EQ(-1, Ack({3, 5}));
    EXPECT_EQ(-1, Ack({3, 4}, 0, kCode + 1));
    QMT_Sleep(50);
    EXPECT_EQ(4u * (16 + 50 + 28), m_cs->GetCounts().dwRBufDataLen);
    EXPECT_EQ(0, Ack({3, 4}));
    EXPECT_TRUE(dtest::WaitFor([&] { return m_cs->GetCounts().dwRBufDataLen == 0; }, 10000));
}

TEST_F(StreamSender, AnAckOlderThanTheLastTakenIsIgnored)
{
    Connect();
    for (int i = 0; i < 6; i++) ASSERT_GT(Send(50), 0);
    ASSERT_EQ(0, Ack({3, 4}));
    ASSERT_TRUE(dtest::WaitFor([&] { return m_cs->GetCounts().dwAckThrough == 4; }, 10000));
    // Reordered on the way: an ACK that still needed 2.
    ASSERT_EQ(0, Ack({1, 2}));
    QMT_Sleep(50);
    EXPECT_EQ(4u, m_cs->GetCounts().dwAckThrough);
    // The oldest entry (4) is the acknowledged point: its time-out still resends it.
    Drain();
    FakeNow() += 400;
    ASSERT_TRUE(dtest::WaitFor([&] { return Entry(4).bySendCount == 2; }, 10000));
    const auto again = Drain();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(4u, again[0].first);
}

TEST_F(StreamSender, AGapNamedInThreeAcksIsResentOnce)
{
    Connect();
    for (int i = 0; i < 4; i++) ASSERT_GT(Send(50), 0);
    ASSERT_EQ(4u, Drain().size());
    // The receiver holds 0, 2, 3 and needs 1.
    ASSERT_EQ(0, Ack({3, 1}));
    ASSERT_EQ(0, Ack({3, 1}));
    QMT_Sleep(50);
    EXPECT_EQ(1, Entry(1).bySendCount) << "two reports are not enough";
    ASSERT_EQ(0, Ack({3, 1}));
    ASSERT_TRUE(dtest::WaitFor([&] { return Entry(1).bySendCount == 2; }, 10000));
    ASSERT_EQ(0, Ack({3, 1}));
    QMT_Sleep(100);
    EXPECT_EQ(2, Entry(1).bySendCount);
    const auto again = Drain();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(1u, again[0].first);
    EXPECT_EQ(1, again[0].second[3]);
    // Packet 0 left with the first ACK: 1, 2, 3 and the resend of 1 are in flight.
    EXPECT_EQ(4u, m_cs->GetCounts().dwInFlight);
    EXPECT_EQ(1u, m_cs->GetCounts().dwResendCount);
}

TEST_F(StreamSender, TheSendCountStopsAt255AndTheCountsReturnToZero)
{
    Connect();
    ASSERT_GT(Send(20), 0);
    for (int i = 2; i <= 255; i++) {
        const BYTE before = Entry(0).bySendCount;
        FakeNow() += 600;
        ASSERT_TRUE(dtest::WaitFor([&] { return Entry(0).bySendCount != before; }, 10000)) << i;
    }
    Drain(1);
    // Still resent, still 255.
    FakeNow() += 600;
    ASSERT_TRUE(dtest::WaitFor([&] { return !Drain(1).empty(); }, 10000));
    EXPECT_EQ(255, Entry(0).bySendCount);
    EXPECT_EQ(255u, m_cs->GetCounts().dwInFlight);
    EXPECT_EQ(254u, m_cs->GetCounts().dwResendCount);
    ASSERT_EQ(0, Ack({0, 1}));
    ASSERT_TRUE(dtest::WaitFor([&] { return m_cs->GetCounts().dwRBufDataLen == 0; }, 10000));
    EXPECT_EQ(0u, m_cs->GetCounts().dwInFlight);
    EXPECT_EQ(0u, m_cs->GetCounts().dwResendCount);
}

// A socket whose buffer is full for the first sends, then one that fails for good.
struct FlakySocket {
    std::atomic<int> transient{0};
    std::atomic<int> hard{0};
    static int32_t Send(void* pUser, QMT_SOCKET s, const BYTE* p, DWORD n, const QMT_ADDR_T* to)
    {
        auto* self = static_cast<FlakySocket*>(pUser);
        if (self->transient.load() > 0) {
            self->transient--;
            QMT_SetSysLastError(EAGAIN);
            return -1;
        }
        if (self->hard.load() > 0) {
            QMT_SetSysLastError(EBADF);
            return -1;
        }
        return QMT_SendTo(s, p, n, to);
    }
};

TEST_F(StreamSender, AFullSocketBufferIsRetriedAtTheNextPassAnotherErrorEndsResending)
{
    FlakySocket flaky;
    Connect();
    m_cs->SetSendFn(&FlakySocket::Send, &flaky);
    flaky.transient = 7;
    for (int i = 0; i < 5; i++) ASSERT_GT(Send(30, (uint8_t)('a' + i)), 0);
    // All five still reach the peer, once each, once the buffer has room again.
    std::map<DWORD, int> got;
    ASSERT_TRUE(dtest::WaitFor(
        [&] {
            for (const auto& d : Drain(5)) got[d.first]++;
            return got.size() == 5;
        },
        10000));
    for (const auto& g : got) EXPECT_EQ(1, g.second) << g.first;
    EXPECT_GE(m_cs->GetCounts().dwTransientErrors, 5u);
    EXPECT_FALSE(m_cs->IsExit());
    // A hard error ends the resend thread, with last error 8.
    flaky.hard = 1;
    FakeNow() += 1000;
    ASSERT_TRUE(dtest::WaitFor([&] { return m_cs->IsExit() != 0; }, 10000));
    EXPECT_TRUE(m_sink.Wait("CQZClientStream::SendData, QMT_SendTo Failed", 5000));
}

}  // namespace

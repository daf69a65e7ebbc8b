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
    // A fresh sender built at the fake tick, started and marked connected
    // without a handshake (its recognize code stays 0).
    void Reopen(DWORD dwTick)
    {
        FakeNow().store(dwTick);
        Kavrin::QZUdp_SetClock(&FakeClock);
        delete m_cs;
        m_cs = new CQZClientStream();
        m_cs->SetSocket(m_sock);
        QMT_ADDR_T addr;
        ASSERT_EQ(0, Utils_MakeAddr(QMT_AF_INET, "127.0.0.1", m_peer.Port(), &addr));
        m_cs->SetRemoteAddr(&addr);
        ASSERT_EQ(0, m_cs->Start());
        Bytes syn(20);
        Kavrin::QZStreamPacket::BuildSynRet(syn.data(), kChild, 9, 0);
        ASSERT_EQ(0, m_cs->ParseSynRet(syn.data(), (DWORD)syn.size()));
    }
    // Stores n payloads whose entries take 1000 bytes each, and acknowledges all
    // but the last `keep`; returns the acknowledged bytes so far.
    DWORD SendAndAck(DWORD n, DWORD keep = 0)
    {
        for (DWORD i = 0; i < n; i++) EXPECT_EQ(972, Send(956));
        const DWORD next = m_cs->GetCounts().dwNextSeq;
        EXPECT_EQ(0, Ack({next - 1, next - keep}, 0, 0));
        m_cs->RemoveAfterRecvSeq();
        DWORD stat[4];
        m_cs->GetStatistics(stat);
        return stat[1];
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

TEST_F(StreamSender, RateSamplesFollowTheClockAcrossItsWrap)
{
    const DWORD t0 = 0xFFFFFC00u;  // the clock wraps 1024 ms later
    Reopen(t0);
    ASSERT_EQ(10000u, SendAndAck(10));
    struct Step {
        DWORD at;  // ms after t0
        DWORD avgRate, avgBufLen;
    } first[] = {
        {1000, 0, 0},     // not more than a second: no sample
        {1500, 1333, 0},  // 10000 bytes in 1500 ms, past the wrap
        {1400, 1333, 0},  // the clock went back: no sample
    };
    for (const Step& st : first) {
        FakeNow().store(t0 + st.at);
        m_cs->SampleSendRate();
        EXPECT_EQ(st.avgRate, m_cs->GetAverageRate()) << st.at;
        EXPECT_EQ(st.avgBufLen, m_cs->GetAverageBufLen()) << st.at;
    }
    ASSERT_EQ(13000u, SendAndAck(5, 2));  // two entries (2000 bytes) stay stored
    Step second[] = {
        {3500, 1633, 400},  // 3000 bytes in 2000 ms
        {4501, 1633, 800},  {5502, 1633, 1200},
        {6503, 1633, 1600}, {7504, 300, 2000},  // the sixth sample takes the first one's place
    };
    for (const Step& st : second) {
        FakeNow().store(t0 + st.at);
        m_cs->SampleSendRate();
        EXPECT_EQ(st.avgRate, m_cs->GetAverageRate()) << st.at;
        EXPECT_EQ(st.avgBufLen, m_cs->GetAverageBufLen()) << st.at;
    }
    m_cs->AdjustEncodeRate();
    EXPECT_TRUE(m_sink.Wait("AdjustEncodeRate, m_dwRBufDataLen[2000], m_dwSequence[15]", 5000));
}

TEST_F(StreamSender, ARateOfMegabytesPerSecondIsNotCutTo32Bits)
{
    Reopen(5000);
    DWORD acked = 0;
    for (int round = 0; round < 5; round++) acked = SendAndAck(1000);
    ASSERT_EQ(5000000u, acked);
    FakeNow().store(5000 + 1001);
    m_cs->SampleSendRate();
    EXPECT_EQ(4995004u / 5, m_cs->GetAverageRate());
}

TEST_F(StreamSender, IncreaseRateSteps)
{
    Reopen(100);
    SendAndAck(10);
    FakeNow().store(100 + 2000);
    m_cs->SampleSendRate();
    ASSERT_EQ(1000u, m_cs->GetAverageRate());  // 5000 bytes/s in one of five samples
    const struct {
        DWORD expect;
        BOOL first;
        BOOL result;
        DWORD detect;
    } steps[] = {
        {999, TRUE, FALSE, 0},       // the average is above the target
        {1000, TRUE, TRUE, 0},       // no headroom
        {1050, TRUE, TRUE, 50},      // a tenth of the average, cut to the target
        {2000, TRUE, TRUE, 100},     // a tenth of the average
        {2000, FALSE, TRUE, 300},    // doubled step fits
        {2000, FALSE, TRUE, 900},    // doubled step fits
        {2000, FALSE, TRUE, 22480},  // too far: twice the headroom plus 20480
        {500, FALSE, TRUE, 20480},   // above the target: no headroom, not a wrapped one
    };
    for (const auto& st : steps) {
        m_cs->SetExpectRate(st.expect);
        EXPECT_EQ(st.result, m_cs->ComputeIncSendRate(st.first)) << st.expect << " " << st.first;
        EXPECT_EQ(st.detect, m_cs->GetDetectDataSendRate()) << st.expect << " " << st.first;
    }
    EXPECT_TRUE(m_sink.Wait("ComputeIncSendRate, dwAverageRate[1000] > m_dwExpectRate[999]", 5000));
}

TEST_F(StreamSender, BlockWindow)
{
    EXPECT_EQ(25u, m_cs->GetSendWndBlockCtrl());
    const struct {
        Kavrin::QZSTREAM_BLOCK_WND_PARAM p;
        DWORD want;
    } cases[] = {
        {{5, 0, 0}, 10},   // twice the removed count
        {{20, 0, 0}, 25},  // at most the window
        {{5, 1, 5}, 6},    // removed reached what was waiting: one more
        {{5, 1, 6}, 5},   {{0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        m_cs->AdjustBlockWnd(&c.p);
        EXPECT_EQ(c.want, m_cs->GetSendWndBlockCtrl()) << c.p.dwRemoveNum << " " << c.p.bFlag;
    }
    m_cs->AdjustBlockWnd(nullptr);
    EXPECT_EQ(0u, m_cs->GetSendWndBlockCtrl());
    EXPECT_TRUE(m_sink.WaitCount("AdjustBlockWnd, m_dwSendWndBlockCtrl[", 2, 5000));
    EXPECT_EQ(2u, m_sink.Count("AdjustBlockWnd, m_dwSendWndBlockCtrl["));
}

TEST_F(StreamSender, FloatAverageOfTheNonZeroSamples)
{
    m_cs->PushFloatSample(0.0f);
    EXPECT_EQ(0.0f, m_cs->GetFloatAverage());
    for (int i = 1; i <= 10; i++) m_cs->PushFloatSample((float)i);
    EXPECT_FLOAT_EQ(5.5f, m_cs->GetFloatAverage());
    m_cs->PushFloatSample(11.0f);  // the ring wraps after ten: 1 is gone
    EXPECT_FLOAT_EQ(6.5f, m_cs->GetFloatAverage());
    for (int i = 0; i < 9; i++) m_cs->PushFloatSample(0.0f);
    EXPECT_FLOAT_EQ(11.0f, m_cs->GetFloatAverage());
    m_cs->PushFloatSample(0.0f);  // all zero: the average stays
    EXPECT_FLOAT_EQ(11.0f, m_cs->GetFloatAverage());
}

}  // namespace

// The stream receiver without sockets: arrival orders against deliveries and the
// ACKs it sends, node pools against windows, the stop flag.
#include <gtest/gtest.h>

#include <vector>

#include "rudp/QZStreamPacket.h"
#include "rudp/QZUDPStream.h"
#include "rudp_test_util.h"

using namespace Kavrin;
using Seqs = std::vector<DWORD>;

namespace {

class StreamReceiver : public rudptest::RudpCoreTest {};

struct Delivery {
    std::vector<BYTE> data;
    DWORD msgType;
};

// Collects what the receiver hands up and sends out.
struct Peer {
    std::vector<Delivery> got;
    std::vector<Seqs> acks;
    std::vector<DWORD> accept;  // results for the callback, in turn; 1 once exhausted
    int32_t sendResult = 0;     // 0: report every byte sent

    static DWORD Recv(const BYTE* p, DWORD n, DWORD type, void* user)
    {
        Peer* self = (Peer*)user;
        self->got.push_back({std::vector<BYTE>(p, p + n), type});
        const size_t i = self->got.size() - 1;
        return i < self->accept.size() ? self->accept[i] : 1;
    }
    static int32_t Send(void* user, const BYTE* p, DWORD n)
    {
        Peer* self = (Peer*)user;
        QZSTREAM_ACK_VIEW v{};
        EXPECT_TRUE(QZStreamPacket::ParseAck(p, n, &v));
        EXPECT_EQ(v.wLink, 0x1234);
        EXPECT_EQ(v.dwRecognizeCode, 0xC0DE0001u);
        self->acks.push_back(Seqs(v.adwSeq, v.adwSeq + v.wCount));
        return self->sendResult != 0 ? self->sendResult : (int32_t)n;
    }
    Seqs DeliveredSeqs() const
    {
        Seqs out;
        for (const Delivery& d : got) out.push_back(d.data.size() >= 4 ? QZUdpPacket::GetU32(d.data.data()) : ~0u);
        return out;
    }
};

// A payload that names its sequence number in its first four bytes.
std::vector<BYTE> Data(DWORD seq, DWORD size = 8)
{
    std::vector<BYTE> pay(size < 4 ? 4 : size);
    QZUdpPacket::PutU32(pay.data(), seq);
    for (size_t i = 4; i < pay.size(); ++i) pay[i] = (BYTE)(seq * 31 + i);
    std::vector<BYTE> pkt(QZSTREAM_DATA_HEAD_LEN + pay.size());
    QZStreamPacket::BuildData(pkt.data(), 7, seq, pay.data(), (WORD)pay.size(), false);
    return pkt;
}

void Prepare(CQZUDPStream& s, Peer& peer, DWORD wnd = 25)
{
    s.SetRemoteLink(0x1234);
    s.SetRecognizeCode(0xC0DE0001u);
    s.SetRecvCallback(&Peer::Recv, &peer);
    s.SetAckSender(&Peer::Send, &peer);
    s.SetRemoteWndSize(wnd);
    ASSERT_TRUE(s.CheckStreamInit());
}

void Push(CQZUDPStream& s, DWORD seq, DWORD size = 8)
{
    const std::vector<BYTE> pkt = Data(seq, size);
    s.PushDateToGetStreamCB(pkt.data(), 2, (DWORD)pkt.size(), 0);
}

TEST_F(StreamReceiver, ArrivalOrdersGiveDeliveriesAndAcks)
{
    struct Case {
        const char* name;
        Seqs arrivals;
        Seqs delivered;
        std::vector<Seqs> acks;
    } cases[] = {
        {"in order: one ACK per two", {0, 1}, {0, 1}, {{1, 2}}},
        {"in order, odd count", {0, 1, 2}, {0, 1, 2}, {{1, 2}}},
        {"gap then fill: the fill leaves one credit", {0, 2, 1}, {0, 1, 2}, {{2, 1}}},
        {"gap, fill, next brings the ACK", {0, 2, 1, 3}, {0, 1, 2, 3}, {{2, 1}, {3, 4}}},
        {"duplicate draws an ACK, no second delivery", {0, 1, 0}, {0, 1}, {{1, 2}, {1, 2}}},
        {"gaps are listed below what is held", {0, 3, 5}, {0}, {{3, 1, 2}, {5, 1, 2, 4}}},
        {"many lost: the fill is acknowledged at once", {0, 3, 5, 1}, {0, 1}, {{3, 1, 2}, {5, 1, 2, 4}, {5, 2, 4}}},
        {"first packet missing", {1, 2}, {}, {{1, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        Peer peer;
        CQZUDPStream s;
        Prepare(s, peer);
        for (DWORD seq : c.arrivals) Push(s, seq);
        EXPECT_EQ(peer.DeliveredSeqs(), c.delivered) << c.name;
        EXPECT_EQ(peer.acks, c.acks) << c.name;
    }
}

TEST_F(StreamReceiver, AckListsAtMostTenNumbers)
{
    Peer peer;
    CQZUDPStream s;
    Prepare(s, peer, 100);
    Push(s, 40);  // 0..39 missing
    ASSERT_EQ(peer.acks.size(), 1u);
    EXPECT_EQ(peer.acks[0], (Seqs{40, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    DWORD table[10];
    EXPECT_EQ(s.GenerateSeqTableByNode(table, 3), 3u);
    EXPECT_EQ(table[2], 1u);
}

TEST_F(StreamReceiver, WindowsToNodeCounts)
{
    struct Case {
        DWORD wnd, nodes;
    } cases[] = {{0, 50}, {25, 75}, {299, 349}, {300, 400}, {800, 900}, {801, 900}, {0xFFFFFFFFu, 900}};
    for (const Case& c : cases) {
        CQZUDPStream s;
        EXPECT_FALSE(s.CheckStreamInit());
        s.SetRemoteWndSize(c.wnd);
        EXPECT_TRUE(s.CheckStreamInit()) << c.wnd;
        EXPECT_EQ(s.GetNodeCount(), c.nodes) << c.wnd;
        EXPECT_EQ(s.GetFreeCount(), c.nodes) << c.wnd;
    }
}

TEST_F(StreamReceiver, FullPoolDropsAboveAndReplacesBelowTheHighest)
{
    Peer peer;
    CQZUDPStream s;
    Prepare(s, peer, 0);  // 50 nodes
    for (DWORD seq = 2; seq <= 51; ++seq) Push(s, seq);
    EXPECT_EQ(s.GetFreeCount(), 0u);
    Push(s, 60);  // above every held packet: dropped
    Push(s, 1);   // below the highest: takes the place of 51
    Push(s, 0);
    Seqs want;
    for (DWORD i = 0; i <= 50; ++i) want.push_back(i);
    EXPECT_EQ(peer.DeliveredSeqs(), want);
    EXPECT_EQ(s.GetFreeCount(), 50u);
    EXPECT_EQ(s.GetNeedSeq(), 51u);
    Push(s, 60);
    Push(s, 51);
    want.push_back(51);
    EXPECT_EQ(peer.DeliveredSeqs(), want);  // 60 is held again, not delivered
    EXPECT_EQ(s.GetFreeCount(), 49u);
}

TEST_F(StreamReceiver, LargeEarlyPacketsAreHeldIntact)
{
    struct Case {
        DWORD size;
        bool held;
    } cases[] = {{1499, true}, {1500, true}, {9982, true}, {9983, false}};
    for (const Case& c : cases) {
        Peer peer;
        CQZUDPStream s;
        Prepare(s, peer);
        Push(s, 1, c.size);
        Push(s, 0, 100);
        const std::vector<BYTE> sent = Data(1, c.size);
        if (c.held) {
            ASSERT_EQ(peer.got.size(), 2u) << c.size;
            EXPECT_EQ(peer.got[1].data, std::vector<BYTE>(sent.begin() + 16, sent.end())) << c.size;
        } else {
            EXPECT_EQ(peer.DeliveredSeqs(), Seqs{0}) << c.size;
            Push(s, 1, c.size);  // in order it is delivered whatever its size
            EXPECT_EQ(peer.DeliveredSeqs(), (Seqs{0, 1})) << c.size;
        }
        EXPECT_EQ(s.GetFreeCount(), 75u) << c.size;
    }
}

TEST_F(StreamReceiver, MessageTypeStaysZeroUntilADeliveryIsAccepted)
{
    Peer peer;
    peer.accept = {0, 0, 1, 1};
    CQZUDPStream s;
    Prepare(s, peer);
    for (DWORD seq = 0; seq < 4; ++seq) Push(s, seq);
    ASSERT_EQ(peer.got.size(), 4u);
    EXPECT_EQ(peer.got[0].msgType, 0u);
    EXPECT_EQ(peer.got[1].msgType, 0u);
    EXPECT_EQ(peer.got[2].msgType, 0u);
    EXPECT_EQ(peer.got[3].msgType, 1u);
}

TEST_F(StreamReceiver, IgnoredPackets)
{
    Peer peer;
    CQZUDPStream s;
    CQZUDPStream notReady;
    notReady.SetRecvCallback(&Peer::Recv, &peer);
    Push(notReady, 0);
    EXPECT_EQ(notReady.GetRecvCount(), 0u);
    Prepare(s, peer);

    std::vector<BYTE> bad = Data(0);
    bad[1] = 12;  // header length 12
    s.PushDateToGetStreamCB(bad.data(), 2, (DWORD)bad.size(), 0);
    bad = Data(0);
    s.PushDateToGetStreamCB(bad.data(), 2, (DWORD)bad.size() - 1, 0);  // payload field too long
    s.PushDateToGetStreamCB(bad.data(), 1, (DWORD)bad.size(), 0);      // kind 1
    s.PushDateToGetStreamCB(bad.data(), 2, (DWORD)bad.size(), 1);      // flag set
    EXPECT_TRUE(peer.got.empty());
    EXPECT_TRUE(peer.acks.empty());

    Push(s, 0);
    s.SetStop();
    Push(s, 1);
    Push(s, 3);
    EXPECT_EQ(peer.DeliveredSeqs(), Seqs{0});
    EXPECT_TRUE(peer.acks.empty());
}

TEST_F(StreamReceiver, FailedAckSendIsNotRepeated)
{
    Peer peer;
    peer.sendResult = -1;
    CQZUDPStream s;
    Prepare(s, peer);
    Push(s, 2);
    Push(s, 3);
    EXPECT_EQ(peer.acks, (std::vector<Seqs>{{2, 0, 1}, {3, 0, 1}}));
}

}  // namespace

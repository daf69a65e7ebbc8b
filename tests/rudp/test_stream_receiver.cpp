// The stream receiver without sockets: arrival orders against deliveries and the
// ACKs it sends, node pools against windows, the stop flag; the contiguous sort
// buffer, the framed byte stream, the start command and the heartbeat thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
    // One list per ACK in wire order: highest number received, number needed next, then the gaps
    // below the highest.
    std::vector<Seqs> acks;
    std::vector<DWORD> accept;           // results for the callback, in turn; 1 once exhausted
    int32_t sendResult = 0;              // 0: report every byte sent
    std::vector<std::vector<BYTE>> raw;  // what SendRaw was given

    static DWORD Recv(const BYTE* p, DWORD n, DWORD type, void* user)
    {
        Peer* self = (Peer*)user;
        self->got.push_back({std::vector<BYTE>(p, p + n), type});
        const size_t i = self->got.size() - 1;
        // The result is chosen by the position of this delivery: with accept {0, 0, 1, 1} the
        // third call returns 1.
        return i < self->accept.size() ? self->accept[i] : 1;
    }
    // Checks the ACK on its way out as well: link and code must be those set by Prepare. The data
    // packets carry link 7, so 0x1234 has to come from SetRemoteLink.
    static int32_t Send(void* user, const BYTE* p, DWORD n)
    {
        Peer* self = (Peer*)user;
        QZSTREAM_ACK_VIEW v{};
        EXPECT_TRUE(QZStreamPacket::ParseAck(p, n, &v));
        EXPECT_EQ(v.wLink, 0x1234);
        EXPECT_EQ(v.dwRecognizeCode, 0xC0DE0001u);
        self->acks.push_back(Seqs(v.adwSeq, v.adwSeq + v.wCount));
        // Returning n means the send succeeded; a non-zero sendResult stands for a failed or
        // partial one.
        return self->sendResult != 0 ? self->sendResult : (int32_t)n;
    }
    static int32_t SendRaw(void* user, const BYTE* p, DWORD n)
    {
        Peer* self = (Peer*)user;
        self->raw.emplace_back(p, p + n);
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
    // The filler depends on number and position, so a payload that is shifted or mixed up with
    // another does not compare equal.
    for (size_t i = 4; i < pay.size(); ++i) pay[i] = (BYTE)(seq * 31 + i);
    std::vector<BYTE> pkt(QZSTREAM_DATA_HEAD_LEN + pay.size());
    QZStreamPacket::BuildData(pkt.data(), 7, seq, pay.data(), (WORD)pay.size(), false);
    return pkt;
}

// CheckStreamInit is true once a window has been set, so it comes last. A failed ASSERT here
// leaves this helper, not the calling test.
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
    // Kind 2 and flag 0 are the values the receiver takes; IgnoredPackets tries others. pkt dies
    // on return, so a packet that is held early must have been copied by then.
    s.PushDateToGetStreamCB(pkt.data(), 2, (DWORD)pkt.size(), 0);
}

// The second packet to arrive in order since the last ACK brings the next one; an early packet or
// a duplicate draws one at once. For {0, 3, 5} the last ACK is {5, 1, 2, 4}: 5 is the highest, 1
// is needed, 2 and 4 are missing and 3 is held. A fill that leaves gaps behind, as 1 does after 0,
// 3, 5, is acknowledged at once too.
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
    // 40 numbers are missing, but the list stops at ten: the highest, the needed 0 and the gaps 1
    // to 8.
    EXPECT_EQ(peer.acks[0], (Seqs{40, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    DWORD table[10];
    EXPECT_EQ(s.GenerateSeqTableByNode(table, 3), 3u);
    EXPECT_EQ(table[2], 1u);
}

// The pool is the window plus 50 below 300 and plus 100 from there on, with the window capped at
// 800 first: 299 gives 349, 300 gives 400, and 801 gives 900 like 800.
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
    // Goes up at once although the pool is full, then releases the held 1 to 50. 51 lost its place
    // to 1, so it is the next one needed.
    Push(s, 0);
    Seqs want;
    for (DWORD i = 0; i <= 50; ++i) want.push_back(i);
    EXPECT_EQ(peer.DeliveredSeqs(), want);
    EXPECT_EQ(s.GetFreeCount(), 50u);
    EXPECT_EQ(s.GetNeedSeq(), 51u);
    Push(s, 60);
    // Delivered at once; 52 is missing, so 60 keeps its node and 49 remain free.
    Push(s, 51);
    want.push_back(51);
    EXPECT_EQ(peer.DeliveredSeqs(), want);  // 60 is held again, not delivered
    EXPECT_EQ(s.GetFreeCount(), 49u);
}

// A packet can be held with up to 9982 bytes of payload. Packet 1 comes first and must wait, then
// 0 releases it if it was kept.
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
    // The type handed over reflects earlier results, not the current one: the third delivery is
    // the first accepted and still sees 0, and the fourth sees 1.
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
    // Has no window yet, so packet 0 is not even counted.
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
    // Without the stop, 1 would be delivered and complete the pair for an ACK, and 3 would draw an
    // ACK as an early packet.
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
    // Each early packet makes one attempt, which Send records before it returns -1. A retry after
    // the failure would add a third entry.
    Push(s, 2);
    Push(s, 3);
    EXPECT_EQ(peer.acks, (std::vector<Seqs>{{2, 0, 1}, {3, 0, 1}}));
}

// A payload naming its number in its first four bytes, for the sort buffer.
std::vector<BYTE> Payload(DWORD seq, DWORD size = 8)
{
    // size must be at least 4 because the number is written there; unlike Data, nothing widens it.
    std::vector<BYTE> pay(size);
    QZUdpPacket::PutU32(pay.data(), seq);
    return pay;
}

void BufInsert(CQZUDPStream& s, DWORD seq, DWORD size = 8)
{
    const std::vector<BYTE> pay = Payload(seq, size);
    s.SortBufInsert(pay.data(), (DWORD)pay.size(), QZSTREAM_DATA, seq);
}

Seqs Held(CQZUDPStream& s)
{
    Seqs out;
    for (DWORD seq = 0; seq < 32; ++seq)
        if (s.FindSeqInBuf(seq)) out.push_back(seq);
    return out;
}

TEST_F(StreamReceiver, SortBufferHoldsInOrderAndMakesRoomByDelivering)
{
    // Entries of 8-byte payloads take 20 bytes: a 61-byte buffer holds three.
    struct Op {
        char what;  // 'i' insert, 's' SkipLostSeq, 'c' CheckSortBuf
        DWORD seq;
    };
    // Delivery out of the buffer waits for a lack of room, a skip or a check: when 5 arrives after
    // 1, 2 and 3, the buffer sends up 1, and 2 stays held although it is now the needed one. An
    // arrival older than everything in a full buffer goes up itself and takes the run behind it
    // along, so 1 after 2, 3 and 4 empties the buffer. A skip to 5 with 1 and 2 held leaves 3 as
    // the needed number, right after the last one delivered.
    struct Case {
        const char* name;
        std::vector<Op> ops;
        Seqs delivered;
        DWORD need;
        Seqs held;
    } cases[] = {
        {"early ones are held", {{'i', 3}, {'i', 1}, {'i', 2}}, {}, 0, {1, 2, 3}},
        {"a duplicate is held once", {{'i', 2}, {'i', 2}}, {}, 0, {2}},
        {"the expected one is flushed by a check", {{'i', 1}, {'i', 0}, {'c', 0}}, {0, 1}, 2, {}},
        {"a skip past the gap flushes", {{'i', 2}, {'i', 1}, {'s', 5}}, {1, 2}, 3, {}},
        {"a skip not beyond the expected one does nothing", {{'i', 1}, {'s', 0}}, {}, 0, {1}},
        {"full: the oldest goes up to make room", {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 5}}, {1}, 2, {2, 3, 5}},
        {"full: one older than all held goes up at once",
         {{'i', 2}, {'i', 3}, {'i', 4}, {'i', 1}},
         {1, 2, 3, 4},
         5,
         {}},
        {"full: the head's own number changes nothing", {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 1}}, {}, 0, {1, 2, 3}},
        {"a number already delivered is not taken", {{'s', 3}, {'i', 0}}, {}, 1, {}},
    };
    for (const Case& c : cases) {
        Peer peer;
        CQZUDPStream s;
        Prepare(s, peer);
        ASSERT_TRUE(s.SetSortBufSize(61));
        for (const Op& op : c.ops) {
            if (op.what == 'i') BufInsert(s, op.seq);
            if (op.what == 's') s.SkipLostSeq(op.seq);
            if (op.what == 'c') s.CheckSortBuf();
        }
        EXPECT_EQ(peer.DeliveredSeqs(), c.delivered) << c.name;
        EXPECT_EQ(s.GetNeedSeq(), c.need) << c.name;
        EXPECT_EQ(Held(s), c.held) << c.name;
        // Each entry costs 12 bytes besides its 8 of payload, and the length must shrink as
        // entries go up.
        EXPECT_EQ(s.GetSortBufLen(), 20 * c.held.size()) << c.name;
    }
}

TEST_F(StreamReceiver, SortBufferKeepsPayloadsAndRefusesWhatCannotFit)
{
    Peer peer;
    CQZUDPStream s;
    Prepare(s, peer);
    BufInsert(s, 1);  // no buffer yet: nothing
    EXPECT_EQ(s.GetSortBufLen(), 0u);
    ASSERT_TRUE(s.SetSortBufSize(1012));
    BufInsert(s, 1, 1000);  // 1012 bytes: not below the size
    EXPECT_EQ(s.GetSortBufLen(), 0u);
    // 12 + 999 = 1011 is below 1012. The next entry needs 16 more, so 1 goes up although 0 never
    // came.
    BufInsert(s, 1, 999);
    BufInsert(s, 2, 4);  // no room: 1 goes up, 2 is held
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0].data, Payload(1, 999));
    s.CheckSortBuf();
    ASSERT_EQ(peer.got.size(), 2u);
    EXPECT_EQ(peer.got[1].data, Payload(2, 4));
    EXPECT_EQ(s.GetSortBufLen(), 0u);
}

// With fewer than six entries the table is just the needed number. From six on it adds the gaps
// below the highest held: 2, 4, 6, 8, 10, 12 give 0, 1, 3, 5, 7, 9, 11. Unlike the ACK list it
// does not start with the highest number, and max limits the total, the needed one included.
TEST_F(StreamReceiver, SortBufferTableNamesGapsOnceSixEntriesAreHeld)
{
    struct Case {
        Seqs held;
        DWORD max;
        Seqs table;
    } cases[] = {
        {{}, 10, {0}},
        {{2, 4, 6, 8, 10}, 10, {0}},
        {{2, 4, 6, 8, 10, 12}, 10, {0, 1, 3, 5, 7, 9, 11}},
        {{2, 4, 6, 8, 10, 12}, 3, {0, 1, 3}},
        {{20, 21, 22, 23, 24, 25}, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {{1, 2, 3, 4, 5, 6}, 10, {0}},
    };
    for (const Case& c : cases) {
        Peer peer;
        CQZUDPStream s;
        Prepare(s, peer);
        ASSERT_TRUE(s.SetSortBufSize(4096));
        for (DWORD seq : c.held) BufInsert(s, seq);
        DWORD table[10] = {};
        const DWORD n = s.GenerateSeqTable(table, c.max);
        EXPECT_EQ(Seqs(table, table + n), c.table) << c.held.size() << " held, max " << c.max;
    }
}

// A heartbeat frame: marker, length 5, number, type 1.
std::vector<BYTE> Heart(WORD number, BYTE type = 1)
{
    // The length counts the bytes after the marker, its own two included: 2 + 2 + 1 = 5, so the
    // frame is 7 bytes.
    std::vector<BYTE> f = {0xEE, 0xFF, 0x00, 0x05, 0, 0, type};
    QZUdpPacket::PutU16(f.data() + 4, number);
    return f;
}

void Append(std::vector<BYTE>* pTo, const std::vector<BYTE>& b) { pTo->insert(pTo->end(), b.begin(), b.end()); }

void Input(CQZUDPStream& s, const std::vector<BYTE>& b, size_t from, size_t to)
{
    s.InputTCPData(b.data() + from, (DWORD)(to - from), 0);
}

TEST_F(StreamReceiver, HeartbeatFrameSplitAnywhereAcrossTwoInputsIsFound)
{
    // Lead-ins put the frame at the start, inside, and across the end of the buffer.
    for (size_t lead : {0u, 100u, 2044u, 2047u, 3000u}) {
        std::vector<BYTE> stream(lead, 0x11);
        Append(&stream, Heart(0x1234));
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            // A fresh receiver for each cut, as the last heartbeat number would otherwise still be
            // there from the round before.
            CQZUDPStream s;
            Input(s, stream, 0, cut);
            Input(s, stream, cut, stream.size());
            EXPECT_EQ(s.GetLastHeartSeq(), 0x1234) << "lead " << lead << " cut " << cut;
            EXPECT_EQ(s.GetTCPDataLen(), 0u) << "lead " << lead << " cut " << cut;
        }
    }
}

TEST_F(StreamReceiver, FramedStreamCases)
{
    std::vector<BYTE> tooLong = {0xEE, 0xFF, 0x07, 0xD1};  // 2001: no frame
    // Were 2001 taken as a length, the parser would wait for 2003 bytes and heartbeat 7 would stay
    // buried in them.
    Append(&tooLong, std::vector<BYTE>(40, 0x22));
    Append(&tooLong, Heart(7));
    std::vector<BYTE> tooShort = {0xEE, 0xFF, 0x00, 0x04, 0x00, 0x09, 0x01};
    Append(&tooShort, Heart(8));
    std::vector<BYTE> other = Heart(9, 2);  // a frame of another type is passed over
    Append(&other, Heart(10));
    Append(&other, Heart(11, 3));
    // The largest frame (2002 bytes), behind bytes that make it cross the buffer's end.
    std::vector<BYTE> largest(100, 0x33);
    // Length 0x07D0 is 2000, the largest allowed, and with the marker's two bytes makes 2002. The
    // number is 12, the type 1.
    std::vector<BYTE> big = {0xEE, 0xFF, 0x07, 0xD0, 0x00, 0x0C, 0x01};
    big.resize(2002, 0x44);
    Append(&largest, big);
    // A marker at the very end waits for its length.
    std::vector<BYTE> tail = Heart(13);
    // 0x55 is dropped; the marker and half a length, three bytes, stay in the buffer.
    Append(&tail, {0x55, 0xEE, 0xFF, 0x00});
    struct Case {
        const char* name;
        const std::vector<BYTE>& stream;
        WORD last;
        DWORD left;
    } cases[] = {
        {"a length above 2000 is skipped", tooLong, 7, 0},
        {"a length below 5 is skipped", tooShort, 8, 0},
        {"other types are consumed", other, 10, 0},
        {"the largest frame across the buffer's end", largest, 12, 0},
        {"a trailing marker is kept", tail, 13, 3},
    };
    for (const Case& c : cases) {
        CQZUDPStream s;
        Input(s, c.stream, 0, c.stream.size());
        EXPECT_EQ(s.GetLastHeartSeq(), c.last) << c.name;
        EXPECT_EQ(s.GetTCPDataLen(), c.left) << c.name;
    }
    CQZUDPStream s;
    const std::vector<BYTE> h = Heart(5);
    s.InputTCPData(h.data(), (DWORD)h.size(), 1);  // flag set: ignored
    s.InputTCPData(h.data(), 0, 0);
    EXPECT_EQ(s.InputTCPData(nullptr, 7, 0), 1u);
    EXPECT_EQ(s.GetLastHeartSeq(), 0);
    EXPECT_EQ(s.GetTCPDataLen(), 0u);
}

TEST_F(StreamReceiver, LongInputsInRandomPiecesLoseNoHeartbeat)
{
    std::mt19937 rng(31);
    std::vector<BYTE> stream;
    const WORD kBeats = 300;
    // Starts at 1 because 0 is what GetLastHeartSeq gives before the first heartbeat.
    for (WORD n = 1; n <= kBeats; ++n) {
        const size_t gap = rng() % 3000;
        for (size_t i = 0; i < gap; ++i) stream.push_back((BYTE)(rng() % 0xE0));  // never a marker
        Append(&stream, Heart(n));
    }
    CQZUDPStream s;
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(1 + rng() % 5000, stream.size() - at);
        Input(s, stream, at, at + n);
        at += n;
    }
    // GetLastHeartSeq shows just the last number, so the log lines are what proves that each of
    // the 300 was found, once and in order.
    ASSERT_TRUE(m_sink.WaitCount("ParseTCPData, Recv Heart", kBeats, 10000));
    const std::vector<std::string> lines = m_sink.Lines("ParseTCPData, Recv Heart");
    ASSERT_EQ(lines.size(), kBeats);
    for (WORD n = 1; n <= kBeats; ++n)
        EXPECT_NE(lines[n - 1].find("wSeq[" + std::to_string(n) + "]"), std::string::npos) << lines[n - 1];
    EXPECT_EQ(s.GetLastHeartSeq(), kBeats);
}

TEST_F(StreamReceiver, StartCommandLayoutAndFailedSend)
{
    Peer peer;
    CQZUDPStream s;
    Prepare(s, peer);
    s.SetAckSender(&Peer::SendRaw, &peer);
    EXPECT_EQ(s.SendStartCommandToDev(), 16);
    ASSERT_EQ(peer.raw.size(), 1u);
    // The total length 16 comes first, as four bytes; the remote link 0x1234 sits at offset 12.
    EXPECT_EQ(peer.raw[0], (std::vector<BYTE>{0, 0, 0, 16, 2, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0}));
    peer.sendResult = 10;
    // Cleared first, so the 8 read below was set by this call, where 10 of 16 bytes sent counts as
    // a failure.
    CoreBase_SetLastError(0);
    EXPECT_LT(s.SendStartCommandToDev(), 0);
    EXPECT_EQ(CoreBase_GetLastError(), 8u);
    EXPECT_TRUE(m_sink.Wait("SendStartCommandToDev, QMT_SendTo Failed", 5000));
}

TEST_F(StreamReceiver, HeartbeatThreadRunsUntilTheReceiverGoes)
{
    CQZUDPStream* s = new CQZUDPStream();
    ASSERT_TRUE(s->StartSendRetSeqThread());
    // One thread per receiver: a second start is refused while the first is running.
    EXPECT_FALSE(s->StartSendRetSeqThread());
    // Waits until the thread has entered, so that the delete meets a running one.
    EXPECT_TRUE(m_sink.Wait("SendRetSeqThread, in", 10000));
    delete s;  // joins the thread
    EXPECT_TRUE(m_sink.Wait("SendRetSeqThread, Exit", 10000));
    EXPECT_EQ(m_sink.Count("SendRetSeqThread, in"), 1u);
}

}  // namespace

// Send-queue fragmentation and limits, receive-window ordering and reassembly.
#include <gtest/gtest.h>

#include <vector>

#include "rudp/QZUdpPacket.h"
#include "rudp/QZUdpQueue.h"
#include "rudp_test_util.h"

using namespace Kavrin;
using rudptest::Bytes;

namespace {

// These tests call the queues directly, without sockets or sessions.
class RudpQueue : public rudptest::RudpCoreTest {};

// Walks the send cursor to the end, as sending would. The blocks are then in flight but still
// occupy the queue until UpdateWindow releases them.
std::vector<QZUDP_SND_BLOCK> Drain(CSndQueue& q)
{
    std::vector<QZUDP_SND_BLOCK> out;
    while (QZUDP_SND_BLOCK* b = q.getSendBlock()) {
        out.push_back(*b);
        q.NextCur();
    }
    return out;
}

TEST_F(RudpQueue, FragmentsOfAMessage)
{
    // A block carries up to 1438 bytes behind a 28-byte header, 1466 in all. 3000 bytes make 1438
    // + 1438 + 124, so the last block has 152. 2876 is exactly two blocks and must not produce an
    // empty third.
    struct Case {
        DWORD len;
        std::vector<DWORD> sizes;
        std::vector<BYTE> frags;
    } cases[] = {
        {1438, {1466}, {QZUDP_FRAG_WHOLE}},
        {1439, {1466, 29}, {QZUDP_FRAG_FIRST, QZUDP_FRAG_LAST}},
        {2876, {1466, 1466}, {QZUDP_FRAG_FIRST, QZUDP_FRAG_LAST}},
        {3000, {1466, 1466, 152}, {QZUDP_FRAG_FIRST, QZUDP_FRAG_MIDDLE, QZUDP_FRAG_LAST}},
        {1, {29}, {QZUDP_FRAG_WHOLE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        CSndQueue q;
        ASSERT_EQ(q.InitQueue(), 0);
        Bytes msg(c.len);
        for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 7);
        ASSERT_EQ(q.InsertDataToSendList(msg.data(), (int32_t)msg.size(), 9, 4, 2, 0xABCD), 0);
        const auto blocks = Drain(q);
        ASSERT_EQ(blocks.size(), c.sizes.size());
        Bytes joined;
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i].iDataLen, c.sizes[i]);
            EXPECT_EQ(blocks[i].dwSequence, i);
            // The fragment kind is in the upper two bits of byte 5.
            EXPECT_EQ(blocks[i].pbyData[5] >> 6, c.frags[i]);
            EXPECT_EQ(blocks[i].pbyData[4], 28);
            EXPECT_EQ(QZUdpPacket::GetU32(blocks[i].pbyData + 12), 0xFFFFFFFFu) << "nothing received yet";
            joined.insert(joined.end(), blocks[i].pbyData + 28, blocks[i].pbyData + blocks[i].iDataLen);
        }
        EXPECT_EQ(joined, msg);
    }
}

TEST_F(RudpQueue, LimitAndLists)
{
    CSndQueue q;
    ASSERT_EQ(q.InitQueue(), 0);
    EXPECT_EQ(q.GetListCount(), 0u) << "no list before the first message";
    Bytes one(1);
    ASSERT_EQ(q.InsertDataToSendList(one.data(), 1, 1, 1, 2, 1), 0);
    EXPECT_EQ(q.GetListCount(), 1u);
    // Sixteen more blocks make 17, one more than a list of 16 holds.
    Bytes sixteen(16 * 1438);
    ASSERT_EQ(q.InsertDataToSendList(sixteen.data(), (int32_t)sixteen.size(), 1, 1, 2, 1), 0);
    EXPECT_EQ(q.GetListCount(), 2u) << "the block after the tail may never be the head";

    // No InitQueue here: a queue can be used straight after construction. The default limit
    // amounts to 11 lists of 16 blocks with one kept free, 11 * 16 - 1 = 175, so 176 blocks are
    // one too many.
    CSndQueue full;
    Bytes big(176 * 1438);
    EXPECT_EQ(full.InsertDataToSendList(big.data(), (int32_t)big.size(), 1, 1, 2, 1), QZUDP_NOENOUGH_BUF);
    EXPECT_EQ(full.getSendBlock(), nullptr) << "nothing of a refused message is queued";
    EXPECT_EQ(full.InsertDataToSendList(big.data(), 175 * 1438, 1, 1, 2, 1), 0);
    EXPECT_EQ(Drain(full).size(), 175u);
    // The drained blocks have not been released and the queue is still full, so the null pointer
    // is refused before the limit is looked at.
    EXPECT_EQ(full.InsertDataToSendList(nullptr, 5, 1, 1, 2, 1), QZUDP_INVALID_PARAM);
}

TEST_F(RudpQueue, WindowReleaseAndUnsent)
{
    CSndQueue q;
    Bytes msg(3000);
    ASSERT_EQ(q.InsertDataToSendList(msg.data(), 3000, 1, 1, 2, 1), 0);
    EXPECT_EQ(q.NextUnsentSeq(), 0u);
    q.getSendBlock();
    q.NextCur();
    q.getSendBlock();
    q.NextCur();
    EXPECT_EQ(q.NextUnsentSeq(), 2u);
    EXPECT_NE(q.getBlockBySeq(1), nullptr);
    EXPECT_EQ(q.getBlockBySeq(2), nullptr) << "unsent blocks are not in flight";
    // Releases everything up to and including the given sequence, here block 0; block 1 becomes
    // the head.
    q.UpdateWindow(0);
    EXPECT_EQ(q.getBlockBySeq(0), nullptr);
    EXPECT_NE(q.GetHeadBlock(), nullptr);
    q.UpdateWindow(5);  // beyond what was sent: the head stops at the send cursor
    EXPECT_EQ(q.GetHeadBlock(), nullptr);
    EXPECT_FALSE(q.IsEmpty()) << "block 2 still waits to be sent";
}

// Does what the receive path does with a DATA packet: takes a free block, fills it and inserts it.
// The last argument of InsertArray says whether this is the very sequence waited for. On success
// *need may move on. With no free block the return is null and *result keeps its old value, so
// callers that test the limit look at the pointer.
QZUDP_RECV_BLOCK* Store(CRecvQueue& q, DWORD seq, BYTE frag, const Bytes& payload, DWORD* need, int* result)
{
    QZUDP_RECV_BLOCK* b = q.GetEmptyBuffer();
    if (b == nullptr) return nullptr;
    const Bytes d = rudptest::Data(2, frag, 1, seq, 0, 2, 3, payload);
    memcpy(b->pbyData, d.data(), d.size());
    b->iDataLen = (DWORD)d.size();
    b->byFrag = frag;
    b->dwSequence = seq;
    *result = q.InsertArray(b, need, QZUdpPacket::SeqDiff(seq, *need) == 0);
    return b;
}

TEST_F(RudpQueue, OrderingAndReassembly)
{
    CRecvQueue q;
    ASSERT_EQ(q.InitQueue(), 0);
    EXPECT_EQ(q.GetListCount(), 0u);
    DWORD need = 0;
    int r = 0;
    Bytes a(1438, 'a'), b(1438, 'b'), c(124, 'c');
    // The pieces arrive as 1, 2, 0. The first two leave need at 0; the arrival of 0 closes the gap
    // and takes it to 3 in one step.
    Store(q, 1, QZUDP_FRAG_MIDDLE, b, &need, &r);
    EXPECT_EQ(r, 0);
    Store(q, 2, QZUDP_FRAG_LAST, c, &need, &r);
    EXPECT_EQ(need, 0u) << "ahead of order: stored, not announced";
    EXPECT_FALSE(q.CheckWholePacket());
    Store(q, 0, QZUDP_FRAG_FIRST, a, &need, &r);
    EXPECT_EQ(need, 3u) << "the need-sequence moves past the stored successors";
    Store(q, 1, QZUDP_FRAG_MIDDLE, b, &need, &r);
    EXPECT_EQ(r, 1) << "a duplicate finds its slot taken";
    Bytes out(4000);
    ASSERT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 3000);
    Bytes expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    expect.insert(expect.end(), c.begin(), c.end());
    out.resize(3000);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(q.GetStoredCount(), 0u);
}

TEST_F(RudpQueue, TooSmallBufferDiscardsWholeMessage)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
    // Three messages of 3000, 10 and 2438 bytes in six blocks, read with room for 2000.
    Store(q, 0, QZUDP_FRAG_FIRST, Bytes(1438, 'x'), &need, &r);
    Store(q, 1, QZUDP_FRAG_MIDDLE, Bytes(1438, 'y'), &need, &r);
    Store(q, 2, QZUDP_FRAG_LAST, Bytes(124, 'z'), &need, &r);
    Store(q, 3, QZUDP_FRAG_WHOLE, Bytes(10, 'w'), &need, &r);
    Store(q, 4, QZUDP_FRAG_FIRST, Bytes(1438, 'p'), &need, &r);
    Store(q, 5, QZUDP_FRAG_LAST, Bytes(1000, 'q'), &need, &r);
    Bytes out(2000);
    // The oversized message goes whole; the next one waits for the next call.
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(q.GetDroppedMessages(), 1u);
    // Blocks 0 to 2 are gone together; 3, 4 and 5 remain.
    EXPECT_EQ(q.GetStoredCount(), 3u);
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 10);
    EXPECT_EQ(out[0], 'w');
    // One too large again: only it goes, the window is then empty.
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(q.GetDroppedMessages(), 2u);
    EXPECT_EQ(q.GetStoredCount(), 0u);
    // An empty window also reads as 0, the same as a dropped message. Only GetDroppedMessages
    // tells the two apart.
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 0);
}

TEST_F(RudpQueue, MessageWithoutBeginningIsDropped)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
    // Sequence 0 is in order but is not the start of a message, so nothing before it can complete
    // it. Both pieces are removed and count as one dropped message.
    Store(q, 0, QZUDP_FRAG_MIDDLE, Bytes(100, 'm'), &need, &r);
    Store(q, 1, QZUDP_FRAG_LAST, Bytes(100, 'l'), &need, &r);
    Bytes out(4000);
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(q.GetStoredCount(), 0u);
    EXPECT_EQ(q.GetDroppedMessages(), 1u);
}

TEST_F(RudpQueue, AliasedSlotDoesNotAdvance)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
    // Sequence 0 is the start of an unfinished message; 1..127 follow; 128 shares slot 0.
    Store(q, 0, QZUDP_FRAG_FIRST, Bytes(10, 'a'), &need, &r);
    // The window has 128 slots and a sequence goes to slot sequence mod 128, so 128 falls on slot
    // 0 again. If need moved past 128 here, a block that was not stored would count as received.
    for (DWORD s = 1; s < 128; s++) Store(q, s, QZUDP_FRAG_MIDDLE, Bytes(10, 'b'), &need, &r);
    EXPECT_EQ(need, 128u);
    Store(q, 128, QZUDP_FRAG_LAST, Bytes(10, 'c'), &need, &r);
    EXPECT_EQ(r, 1) << "slot 0 still holds sequence 0";
    EXPECT_EQ(need, 128u);
}

// GetLostSeq takes the array's size in bytes and returns the bytes it filled, so the count is a
// quarter of that.
std::vector<DWORD> Lost(CRecvQueue& q, int32_t bytes, DWORD first)
{
    std::vector<DWORD> out(64, 0xEEEEEEEE);
    const int32_t n = q.GetLostSeq(out.data(), bytes, first);
    EXPECT_EQ(n % 4, 0);
    out.resize((size_t)n / 4);
    return out;
}

TEST_F(RudpQueue, LostSequencesUpToTheHighestStored)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
    EXPECT_TRUE(Lost(q, 64, 0).empty()) << "nothing stored, nothing lost";
    for (DWORD s : {0u, 1u, 4u, 6u}) Store(q, s, QZUDP_FRAG_MIDDLE, Bytes(10, 'm'), &need, &r);
    // The walk ends at 6, the highest sequence stored; 7 and later are not lost, just not seen
    // yet.
    EXPECT_EQ(Lost(q, 64, 0), (std::vector<DWORD>{2, 3, 5}));
    EXPECT_EQ(Lost(q, 8, 0), (std::vector<DWORD>{2, 3})) << "only as many as the array holds";
    // Seven bytes hold one whole entry; the other three are left alone.
    EXPECT_EQ(Lost(q, 7, 0), (std::vector<DWORD>{2}));
    EXPECT_EQ(q.GetLostSeq(nullptr, 64, 0), 0);
    DWORD one = 0;
    EXPECT_EQ(q.GetLostSeq(&one, 0, 0), 0);
}

TEST_F(RudpQueue, LostSequencesAcrossTheWindowsEnd)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
    Bytes out(100);
    // Each message is read at once, so the window stays empty while the read position moves up to
    // slot 126.
    for (DWORD s = 0; s < 126; s++) {
        Store(q, s, QZUDP_FRAG_WHOLE, Bytes(3, 'w'), &need, &r);
        ASSERT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 3);
    }
    // The read position is slot 126 and empty: the walk starts at the given sequence.
    Store(q, 128, QZUDP_FRAG_WHOLE, Bytes(3, 'w'), &need, &r);
    EXPECT_EQ(Lost(q, 64, 126), (std::vector<DWORD>{126, 127}));
    Store(q, 126, QZUDP_FRAG_FIRST, Bytes(3, 'w'), &need, &r);
    Store(q, 131, QZUDP_FRAG_WHOLE, Bytes(3, 'w'), &need, &r);
    // Slot 126 is taken now: its block's sequence leads, whatever the caller gives.
    EXPECT_EQ(Lost(q, 64, 9), (std::vector<DWORD>{127, 129, 130}));
}

TEST_F(RudpQueue, SendLimitSetters)
{
    // One list of the default unit counts 24096 bytes and offers 15 free blocks
    // to its first message; the default limit offers 175.
    struct Case {
        const char* name;
        std::vector<std::pair<int, DWORD>> calls;  // 0 SetBufSize, 1 SetBufferSize, 2 SetSendBufSize
        DWORD fits;
    } cases[] = {
        {"SetBufSize to one list", {{0, 24096}}, 15},
        {"SetBufSize ignores 0", {{0, 24096}, {0, 0}}, 15},
        {"SetBufferSize takes 0", {{1, 0}}, 15},
        {"SetSendBufSize makes 0 the default", {{1, 24096}, {2, 0}}, 175},
        {"SetBufferSize to two lists", {{1, 2 * 24096}}, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSndQueue q;
        for (auto& call : c.calls) {
            if (call.first == 0) q.SetBufSize(call.second);
            if (call.first == 1) q.SetBufferSize(call.second);
            if (call.first == 2) q.SetSendBufSize(call.second);
        }
        // One block more than fits is tried first. As a refused message leaves nothing behind, the
        // second insert meets an empty queue and shows the exact limit.
        Bytes msg((c.fits + 1) * 1438);
        EXPECT_EQ(q.InsertDataToSendList(msg.data(), (int32_t)msg.size(), 1, 1, 2, 1), QZUDP_NOENOUGH_BUF);
        EXPECT_EQ(q.InsertDataToSendList(msg.data(), (int32_t)(c.fits * 1438), 1, 1, 2, 1), 0);
    }
}

TEST_F(RudpQueue, ReceiveLimitSetters)
{
    // One receive list counts 23456 bytes (16 blocks).
    struct Case {
        const char* name;
        std::vector<std::pair<int, DWORD>> calls;  // 0 SetBufSize, 1 SetRecvBufSize
        bool seventeenth;
    } cases[] = {
        {"SetBufSize to one list", {{0, 23456}}, false},
        {"SetBufSize ignores 0", {{0, 23456}, {0, 0}}, false},
        {"SetRecvBufSize makes 0 the default", {{0, 23456}, {1, 0}}, true},
        {"SetRecvBufSize to two lists", {{1, 2 * 23456}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRecvQueue q;
        for (auto& call : c.calls) {
            if (call.first == 0) q.SetBufSize(call.second);
            if (call.first == 1) q.SetRecvBufSize(call.second);
        }
        DWORD need = 0;
        int r = 0;
        // Middle pieces never form a message and are not read, so all 16 blocks of the first list
        // stay taken. The next request succeeds only if the limit allows a second list.
        for (DWORD s = 0; s < 16; s++) ASSERT_NE(Store(q, s, QZUDP_FRAG_MIDDLE, Bytes(10, 'm'), &need, &r), nullptr);
        EXPECT_EQ(q.GetEmptyBuffer() != nullptr, c.seventeenth);
    }
}

TEST_F(RudpQueue, InitParamMakesAFreshQueue)
{
    // Size, limit, counter, lists and send cursor are all changed first, so that each has
    // something to lose when InitParam runs. With an MTU of 1000 a block carries 938 bytes.
    CSndQueue q;
    q.SetMTUSize(1000);
    q.SetBufferSize(24096);
    q.IncNum(3);
    q.IncNum(4);
    EXPECT_EQ(q.GetNum(), 7u);
    Bytes msg(3 * 938);
    ASSERT_EQ(q.InsertDataToSendList(msg.data(), (int32_t)msg.size(), 1, 1, 2, 1), 0);
    q.getSendBlock();
    q.NextCur();
    ASSERT_EQ(q.InitParam(), 0);
    EXPECT_EQ(q.GetNum(), 0u);
    EXPECT_EQ(q.GetListCount(), 0u);
    EXPECT_EQ(q.GetOneDataSize(), 1438u);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.NextUnsentSeq(), 0u);
    Bytes big(175 * 1438);
    ASSERT_EQ(q.InsertDataToSendList(big.data(), (int32_t)big.size(), 1, 1, 2, 1), 0) << "the default limit is back";
    const auto blocks = Drain(q);
    ASSERT_EQ(blocks.size(), 175u);
    // Numbering starts again at 0 although three sequences had been used before the reset.
    EXPECT_EQ(blocks[0].dwSequence, 0u);
}

}  // namespace

// Send-queue fragmentation and limits, receive-window ordering and reassembly.
#include <gtest/gtest.h>

#include <vector>

#include "rudp/QZUdpPacket.h"
#include "rudp/QZUdpQueue.h"
#include "rudp_test_util.h"

using namespace Kavrin;
using rudptest::Bytes;

namespace {

class RudpQueue : public rudptest::RudpCoreTest {};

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
    Bytes sixteen(16 * 1438);
    ASSERT_EQ(q.InsertDataToSendList(sixteen.data(), (int32_t)sixteen.size(), 1, 1, 2, 1), 0);
    EXPECT_EQ(q.GetListCount(), 2u) << "the block after the tail may never be the head";

    CSndQueue full;
    Bytes big(176 * 1438);
    EXPECT_EQ(full.InsertDataToSendList(big.data(), (int32_t)big.size(), 1, 1, 2, 1), QZUDP_NOENOUGH_BUF);
    EXPECT_EQ(full.getSendBlock(), nullptr) << "nothing of a refused message is queued";
    EXPECT_EQ(full.InsertDataToSendList(big.data(), 175 * 1438, 1, 1, 2, 1), 0);
    EXPECT_EQ(Drain(full).size(), 175u);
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
    q.UpdateWindow(0);
    EXPECT_EQ(q.getBlockBySeq(0), nullptr);
    EXPECT_NE(q.GetHeadBlock(), nullptr);
    q.UpdateWindow(5);  // beyond what was sent: the head stops at the send cursor
    EXPECT_EQ(q.GetHeadBlock(), nullptr);
    EXPECT_FALSE(q.IsEmpty()) << "block 2 still waits to be sent";
}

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
    Store(q, 0, QZUDP_FRAG_FIRST, Bytes(1438, 'x'), &need, &r);
    Store(q, 1, QZUDP_FRAG_MIDDLE, Bytes(1438, 'y'), &need, &r);
    Store(q, 2, QZUDP_FRAG_LAST, Bytes(124, 'z'), &need, &r);
    Store(q, 3, QZUDP_FRAG_WHOLE, Bytes(10, 'w'), &need, &r);
    Bytes out(2000);
    // The oversized message goes whole; the one after it is read in the same call.
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 10);
    EXPECT_EQ(out[0], 'w');
    EXPECT_EQ(q.GetDroppedMessages(), 1u);
    EXPECT_EQ(q.ReadPacket(out.data(), (int32_t)out.size()), 0);
    EXPECT_EQ(q.GetStoredCount(), 0u);
}

TEST_F(RudpQueue, MessageWithoutBeginningIsDropped)
{
    CRecvQueue q;
    DWORD need = 0;
    int r = 0;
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
    for (DWORD s = 1; s < 128; s++) Store(q, s, QZUDP_FRAG_MIDDLE, Bytes(10, 'b'), &need, &r);
    EXPECT_EQ(need, 128u);
    Store(q, 128, QZUDP_FRAG_LAST, Bytes(10, 'c'), &need, &r);
    EXPECT_EQ(r, 1) << "slot 0 still holds sequence 0";
    EXPECT_EQ(need, 128u);
}

}  // namespace

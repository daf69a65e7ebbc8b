// Priority message queues of the runtime table, and the pointer FIFO.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QMT.h"

namespace {

// Starts the runtime and creates one queue for each test. The queue is destroyed before QMT_Fini,
// because stopping clears the table and the handle would be refused afterwards.
class MsgQ : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QMT_Init(), 0);
        ASSERT_EQ(QMT_MsgQCreate(&m_queue), 0);
    }
    void TearDown() override
    {
        // Null if creation failed, or if the test destroyed the queue itself and reset the handle.
        if (m_queue != nullptr) {
            EXPECT_EQ(QMT_MsgQDestroy(m_queue), 0);
        }
        QMT_Fini();
    }

    // Builds a zeroed message around the text. The text must not exceed QMT_MSGQ_MAX_DATA bytes,
    // as the copy is not checked here.
    static std::unique_ptr<QMT_MSG_T> Message(uint32_t type, int32_t priority, const std::string& text)
    {
        auto m = std::make_unique<QMT_MSG_T>();
        memset(m.get(), 0, sizeof(QMT_MSG_T));
        m->dwType = type;
        m->iPriority = priority;
        m->iLength = (int32_t)text.size();
        memcpy(m->data, text.data(), text.size());
        return m;
    }

    // Receives with a full-size buffer.
    int Receive(QMT_MSG_T* out, uint32_t timeoutMs)
    {
        // iLength is the buffer's capacity on entry and the message's length on return. It has to
        // be set before each receive, or a short message would leave too small a capacity for the
        // next one.
        out->iLength = QMT_MSGQ_MAX_DATA;
        return QMT_MsgQRecv(m_queue, out, timeoutMs);
    }

    QMT_MSGQ_T m_queue = nullptr;
};

TEST_F(MsgQ, HigherPriorityFirstAndEqualOnesInSendingOrder)
{
    // The type records the sending position. The two messages of priority 5 were sent as 1 and 2
    // and must come out in that order, then 3 with priority 3, then 0 with priority 1.
    const int32_t priorities[] = {1, 5, 5, 3};
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(QMT_MsgQSend(m_queue, Message(i, priorities[i], "m" + std::to_string(i)).get()), 0);
    auto out = std::make_unique<QMT_MSG_T>();
    const uint32_t expectTypes[] = {1, 2, 3, 0};
    const int32_t expectPriorities[] = {5, 5, 3, 1};
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(Receive(out.get(), 1000), 0);
        EXPECT_EQ(out->dwType, expectTypes[k]);
        EXPECT_EQ(out->iPriority, expectPriorities[k]);
        EXPECT_EQ(std::string(out->data, out->iLength), "m" + std::to_string(expectTypes[k]));
    }
    EXPECT_EQ(Receive(out.get(), 0), -1) << "empty now";
}

TEST_F(MsgQ, LengthLimits)
{
    struct Case {
        int32_t length;
        int result;
    };
    // An empty message is valid and so is one of exactly the maximum size. Negative lengths must
    // be refused before they are used as a size, since -1 would turn into a huge unsigned count.
    const Case cases[] = {{0, 0},   {1, 0},         {QMT_MSGQ_MAX_DATA, 0}, {QMT_MSGQ_MAX_DATA + 1, -1},
                          {-1, -1}, {INT32_MIN, -1}};
    auto msg = std::make_unique<QMT_MSG_T>();
    auto out = std::make_unique<QMT_MSG_T>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        memset(msg.get(), 0x5A, sizeof(QMT_MSG_T));
        msg->dwType = 7;
        msg->iPriority = 0;
        msg->iLength = c.length;
        EXPECT_EQ(QMT_MsgQSend(m_queue, msg.get()), c.result);
        if (c.result == 0) {
            ASSERT_EQ(Receive(out.get(), 1000), 0);
            ASSERT_EQ(out->iLength, c.length);
            EXPECT_EQ(memcmp(out->data, msg->data, (size_t)c.length), 0);
        }
        // After an accepted length this also shows that the message was queued just once.
        EXPECT_EQ(Receive(out.get(), 0), -1) << "a refused message is not queued";
    }
}

TEST_F(MsgQ, TooSmallBufferLeavesTheMessageQueued)
{
    std::string text(100, 'x');
    // A different last byte makes a message cut off at 99 bytes visible.
    text[99] = 'z';
    ASSERT_EQ(QMT_MsgQSend(m_queue, Message(9, 4, text).get()), 0);
    auto out = std::make_unique<QMT_MSG_T>();
    memset(out.get(), 0, sizeof(QMT_MSG_T));
    out->iLength = 99;
    // The receive fails at once with the message still in the queue, but type and priority are
    // filled in, so the caller learns which message is waiting.
    EXPECT_EQ(QMT_MsgQRecv(m_queue, out.get(), 1000), -1);
    EXPECT_EQ(out->dwType, 9u);
    EXPECT_EQ(out->iPriority, 4);
    EXPECT_EQ(out->iLength, 99) << "the capacity is left as given";
    EXPECT_EQ(out->data[0], 0) << "no data copied";

    // A capacity equal to the length is enough, and the same message is delivered in full.
    out->iLength = 100;
    ASSERT_EQ(QMT_MsgQRecv(m_queue, out.get(), 1000), 0);
    EXPECT_EQ(std::string(out->data, out->iLength), text);
    EXPECT_EQ(Receive(out.get(), 0), -1);
}

TEST_F(MsgQ, EmptyQueueTimesOut)
{
    auto out = std::make_unique<QMT_MSG_T>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Receive(out.get(), 100), -1);
    // Five milliseconds of slack allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(Receive(out.get(), 0), -1) << "0 does not wait";
}

TEST_F(MsgQ, WaitingReceiverIsWokenBySender)
{
    // Starts at 1, which no receive returns here, so a receiver still waiting can be told from one
    // that succeeded or failed.
    std::atomic<int> result{1};
    auto out = std::make_unique<QMT_MSG_T>();
    std::thread receiver([&] { result.store(Receive(out.get(), QMT_INFINITE)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block first
    EXPECT_EQ(result.load(), 1);
    ASSERT_EQ(QMT_MsgQSend(m_queue, Message(3, 0, "wake").get()), 0);
    // The receiver writes out from its own thread, so the contents are read only after the join.
    receiver.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(std::string(out->data, out->iLength), "wake");
}

TEST_F(MsgQ, ManySendersAndReceiversLoseNothing)
{
    constexpr int kSenders = 4, kReceivers = 4, kEach = 2000;
    // One counter per message id, 4 * 2000 = 8000 in all.
    std::vector<std::atomic<int>> seen(kSenders * kEach);
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReceivers; ++r)
        threads.emplace_back([&] {
            auto out = std::make_unique<QMT_MSG_T>();
            while (received.load() < kSenders * kEach) {
                out->iLength = QMT_MSGQ_MAX_DATA;
                // The short timeout makes an idle receiver look at the total again. With an
                // endless wait, receivers left over after the last message would never finish.
                if (QMT_MsgQRecv(m_queue, out.get(), 50) != 0) continue;
                uint32_t id = 0;
                ASSERT_EQ(out->iLength, (int32_t)sizeof(id));
                memcpy(&id, out->data, sizeof(id));
                seen[id].fetch_add(1);
                received.fetch_add(1);
            }
        });
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            // The 16 bytes must hold the header fields and the 4-byte id, so sending may read no
            // more data than iLength says.
            QMT_MSG_T* m = static_cast<QMT_MSG_T*>(malloc(16));  // a sender's record needs only its data
            for (int i = 0; i < kEach; ++i) {
                // Ids do not overlap between senders: sender 2 uses 4000 to 5999.
                uint32_t id = (uint32_t)(s * kEach + i);
                m->dwType = 1;
                // Mixed priorities reorder the messages on the way, so the check goes by id and
                // not by order of arrival.
                m->iPriority = i % 7;
                m->iLength = sizeof(id);
                memcpy(m->data, &id, sizeof(id));
                ASSERT_EQ(QMT_MsgQSend(m_queue, m), 0);
            }
            free(m);
        });
    for (auto& t : threads) t.join();
    // A count of 0 would be a lost message, 2 one delivered twice.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST_F(MsgQ, TableHoldsOneHundredQueues)
{
    std::vector<QMT_MSGQ_T> queues{m_queue};
    // Starts at 1 because the fixture's queue already takes a slot.
    for (int i = 1; i < QMT_MSGQ_MAX_QUEUES; ++i) {
        QMT_MSGQ_T q = nullptr;
        ASSERT_EQ(QMT_MsgQCreate(&q), 0) << i;
        queues.push_back(q);
    }
    QMT_MSGQ_T extra = nullptr;
    EXPECT_EQ(QMT_MsgQCreate(&extra), -1);
    ASSERT_EQ(QMT_MsgQDestroy(queues[42]), 0);
    EXPECT_EQ(QMT_MsgQCreate(&extra), 0);
    // With the table otherwise full, the freed slot is the only one left, so the new handle equals
    // the old one.
    EXPECT_EQ(extra, queues[42]) << "the freed slot is reused";
    queues[42] = extra;
    for (QMT_MSGQ_T q : queues) EXPECT_EQ(QMT_MsgQDestroy(q), 0);
    // Keeps TearDown from destroying the queue a second time, which would return -1.
    m_queue = nullptr;
}

TEST_F(MsgQ, BadHandlesAreRefused)
{
    auto msg = Message(1, 1, "x");
    QMT_MSG_T* raw = msg.get();
    // Readable, aligned memory that is not a queue of the table: a handle has to be checked
    // against the table, not just for null.
    alignas(16) char fake[256] = {};
    QMT_MSGQ_T bogus = reinterpret_cast<QMT_MSGQ_T>(fake);
    EXPECT_EQ(QMT_MsgQSend(nullptr, raw), -1);
    EXPECT_EQ(QMT_MsgQSend(bogus, raw), -1);
    EXPECT_EQ(QMT_MsgQSend(m_queue, nullptr), -1);
    EXPECT_EQ(QMT_MsgQRecv(bogus, raw, 0), -1);
    EXPECT_EQ(QMT_MsgQRecv(m_queue, nullptr, 0), -1);
    EXPECT_EQ(QMT_MsgQDestroy(nullptr), -1);
    EXPECT_EQ(QMT_MsgQDestroy(bogus), -1);
    EXPECT_EQ(QMT_MsgQCreate(nullptr), -1);

    QMT_MSGQ_T q = nullptr;
    ASSERT_EQ(QMT_MsgQCreate(&q), 0);
    ASSERT_EQ(QMT_MsgQDestroy(q), 0);
    // No queue is created in between, as a new one could take over the slot and make the old
    // handle valid again.
    EXPECT_EQ(QMT_MsgQSend(q, raw), -1) << "a destroyed queue";
    EXPECT_EQ(QMT_MsgQDestroy(q), -1);
}

// Calls QMT_Init and QMT_Fini itself instead of using the fixture, since the stop and restart are
// what is tested.
TEST(MsgQTable, StopFreesQueuedMessagesAndStartRebuilds)
{
    ASSERT_EQ(QMT_Init(), 0);
    QMT_MSGQ_T q = nullptr;
    ASSERT_EQ(QMT_MsgQCreate(&q), 0);
    auto msg = std::make_unique<QMT_MSG_T>();
    msg->dwType = 1;
    msg->iPriority = 0;
    msg->iLength = 1000;
    memset(msg->data, 1, 1000);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(QMT_MsgQSend(q, msg.get()), 0);
    QMT_Fini();  // the leak checker sees what is not freed here
    EXPECT_EQ(QMT_MsgQSend(q, msg.get()), -1) << "the table was cleared";

    ASSERT_EQ(QMT_Init(), 0);
    // The second start must give a working table although the first was stopped with ten messages
    // unread.
    QMT_MSGQ_T again = nullptr;
    ASSERT_EQ(QMT_MsgQCreate(&again), 0);
    msg->iLength = 0;
    EXPECT_EQ(QMT_MsgQSend(again, msg.get()), 0);
    EXPECT_EQ(QMT_MsgQDestroy(again), 0);
    QMT_Fini();
}

TEST(PointerQueue, GivesPointersInTheOrderPut)
{
    // Unlike the queues of the table, this one is used without QMT_Init.
    qmt::qmt_msgq q;
    int items[5];
    for (int& i : items) EXPECT_EQ(q.put(&i), 0);
    for (int& i : items) {
        void* p = nullptr;
        ASSERT_EQ(q.get(&p, 1000), 0);
        // The queue carries the address itself, so the pointer received equals the one put in; the
        // item's value plays no part.
        EXPECT_EQ(p, &i);
    }
    void* p = nullptr;
    EXPECT_EQ(q.get(&p, 0), -1);
    EXPECT_EQ(q.put(nullptr), -1);
    EXPECT_EQ(q.get(nullptr, 0), -1);
}

TEST(PointerQueue, ClearedPointersAreNotHandedOut)
{
    qmt::qmt_msgq q;
    int a, b;
    ASSERT_EQ(q.put(&a), 0);
    // Two puts leave two counts behind, so get wakes twice without finding an item.
    ASSERT_EQ(q.put(&a), 0);
    q.clear();
    void* p = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.get(&p, 100), -1) << "counts left by clear() only use up the time";
    // The empty wake-ups must neither end the wait early nor start the 100 ms anew.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    // The queue stays usable after clear(), and the old pointer to a does not come out ahead of b.
    ASSERT_EQ(q.put(&b), 0);
    ASSERT_EQ(q.get(&p, 1000), 0);
    EXPECT_EQ(p, &b);
}

TEST(PointerQueue, BlockingGetIsWokenByPut)
{
    qmt::qmt_msgq q;
    int item;
    void* got = nullptr;
    // A timeout of -1 waits without limit, so the thread can end only if put wakes it.
    std::thread getter([&] { EXPECT_EQ(q.get(&got, -1), 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(q.put(&item), 0);
    getter.join();
    EXPECT_EQ(got, &item);
}

}  // namespace

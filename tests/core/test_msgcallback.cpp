// Host message and exception callbacks: delivered on the pool, never on the
// notifying thread; settings errors; window delivery refused; posting waits
// while every worker is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "MsgCallBack.h"
#include "corec_test_util.h"

using namespace Kavrin;

namespace {

using corec::WaitFor;

// Posts messages and exception reports and records what reaches the callback: the values, the user
// pointer and the thread it ran on. Each MsgSink or ExcSink stores its entries under a mutex,
// because pool workers write them while the test thread reads. A post may return before its
// callback has run, so tests wait for a count before they look at the entries. The fixture gives
// the sink to the core as user data and takes the callback away before teardown.
struct Seen {
    DWORD first, second, third, lastError;
    void* user;
    std::thread::id thread;
};

struct MsgSink {
    std::mutex mu;
    std::vector<Seen> seen;
    std::atomic<bool> gateOpen{true};
    // Counted before the gate, so a test can tell that a worker has entered the callback even
    // while it is held there.
    std::atomic<int> inside{0};

    static void Cb(DWORD a, DWORD b, DWORD c, void* user)
    {
        auto* self = static_cast<MsgSink*>(user);
        ++self->inside;
        while (!self->gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken after the gate: a held worker must not keep the mutex, or Count would block with
        // it.
        std::lock_guard<std::mutex> g(self->mu);
        // The last error is read on the worker thread, inside the callback, which is where the
        // posted code has to be visible.
        self->seen.push_back({a, b, c, CoreBase_GetLastError(), user, std::this_thread::get_id()});
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }
};

class MsgCallBackTest : public corec::CoreTest {
protected:
    void TearDown() override
    {
        // m_msgs was passed as a raw pointer, so the callback is cleared while the sink still
        // exists.
        CoreBase_SetExceptionCallBack_V30(0, nullptr, nullptr, nullptr);
        corec::CoreTest::TearDown();
    }
    MsgSink m_msgs;
};

TEST_F(MsgCallBackTest, MessagesRunOnThePoolWithTheirErrorCode)
{
    ASSERT_TRUE(CoreBase_SetExceptionCallBack_V30(0x400, nullptr, &MsgSink::Cb, &m_msgs));
    // The three values and the error code derive from i, so each entry can be checked by itself:
    // message 7 must carry 107, 207 and error 1007.
    for (DWORD i = 0; i < 20; ++i) ASSERT_TRUE(CoreBase_MsgOrCallBack(i, i + 100, i + 200, 1000 + i));
    ASSERT_TRUE(WaitFor([&] { return m_msgs.Count() == 20; }));
    std::lock_guard<std::mutex> g(m_msgs.mu);
    std::vector<bool> got(20, false);
    // Entries are matched by their first value and not by position, since several workers may
    // finish in a different order.
    for (const Seen& s : m_msgs.seen) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        // Stops here on a bad value, which would otherwise index past the end of got.
        ASSERT_LT(s.first, 20u);
        EXPECT_EQ(s.second, s.first + 100);
        EXPECT_EQ(s.third, s.first + 200);
        EXPECT_EQ(s.lastError, 1000 + s.first);  // the worker's own last error
        EXPECT_EQ(s.user, &m_msgs);
        got[s.first] = true;
    }
    // Together with the count of 20, a full table also rules out duplicates.
    for (bool b : got) EXPECT_TRUE(b);
}

TEST_F(MsgCallBackTest, NothingHappensWithoutAFunction)
{
    CMsgCallBackBase* cb = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMsgCallBackBase();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(cb->PostMessageOrCallBack(1, 2, 3, 4), 0);
    // Sets a function and removes it again, so the post that follows shows that removal takes
    // effect.
    ASSERT_EQ(cb->SetMessageCallBack(0, nullptr, &MsgSink::Cb, &m_msgs), 0);
    ASSERT_EQ(cb->SetMessageCallBack(0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cb->PostMessageOrCallBack(1, 2, 3, 4), 0);
    // Something that must not happen cannot be waited for, so a short pause gives a wrong delivery
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_msgs.Count(), 0u);
}

TEST_F(MsgCallBackTest, WindowDeliveryIsNotAvailable)
{
    // Only the address matters, as a window handle that is not null.
    int fakeWindow = 0;
    ASSERT_TRUE(CoreBase_SetExceptionCallBack_V30(0x401, &fakeWindow, &MsgSink::Cb, &m_msgs));
    CoreBase_SetLastError(0);
    EXPECT_TRUE(CoreBase_MsgOrCallBack(1, 2, 3, 77));  // 0 whatever the posting gave
    // The code given to the post is set on the calling thread too; it was cleared to 0 just
    // before.
    EXPECT_EQ(CoreBase_GetLastError(), 77u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_msgs.Count(), 0u);  // the window took it, not the function
}

TEST_F(MsgCallBackTest, ExceptionCallbackGetsTheReport)
{
    struct ExcSink {
        std::mutex mu;
        std::vector<CORE_EXCEPTION_REPORT> reports;
        std::vector<std::thread::id> threads;
        void* user = nullptr;
        static void Cb(const CORE_EXCEPTION_REPORT* r, void* u)
        {
            auto* self = static_cast<ExcSink*>(u);
            std::lock_guard<std::mutex> g(self->mu);
            // Copied, so the checks made after the callback do not depend on the pointer.
            self->reports.push_back(*r);
            self->threads.push_back(std::this_thread::get_id());
            self->user = u;
        }
    } sink;

    CORE_EXCEPTION_REPORT report;
    memset(&report, 0, sizeof(report));
    report.dwFirst = 5;
    report.dwSecond = 6;
    report.dwThird = 7;
    strcpy(report.szText, "link lost");

    CoreBase_SetLastError(0);
    // Has to run before a callback is set below, or the post would be accepted.
    EXPECT_FALSE(CoreBase_PostException(&report));  // no callback yet
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(m_sink.WaitCount("CCoreCMSGlobalCtrl::PostException, Failed, fnCB == NULL", 1));

    CoreBase_SetLastError(0);
    EXPECT_FALSE(CoreBase_SetExceptionCallback(nullptr));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    CORE_EXCEPTION_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    CoreBase_SetLastError(0);
    // A zeroed configuration has no function and is refused with the same code as a null pointer.
    EXPECT_FALSE(CoreBase_SetExceptionCallback(&cfg));
    EXPECT_EQ(CoreBase_GetLastError(), 17u);
    EXPECT_TRUE(m_sink.WaitCount("CMsgCallBackBase::SetExceptionCallback, Failed, fnCB == NULL", 1));

    cfg.fnExceptionCallBack = &ExcSink::Cb;
    // sink is a local object; it stays valid because the test waits for both reports before it
    // ends.
    cfg.pUserData = &sink;
    ASSERT_TRUE(CoreBase_SetExceptionCallback(&cfg));
    EXPECT_TRUE(m_sink.WaitCount("CMsgCallBackBase::SetExceptionCallback, SUCC, fnCB[0x", 1));

    // A callback is set by now, so this refusal is due to the null report alone.
    EXPECT_FALSE(CoreBase_PostException(nullptr));
    // A text filling all 128 bytes still reaches the host terminated.
    CORE_EXCEPTION_REPORT full = report;
    // Leaves no terminator in the text. The host must get 127 letters and a zero in the last byte.
    memset(full.szText, 'A', sizeof(full.szText));
    ASSERT_TRUE(CoreBase_PostException(&report));
    ASSERT_TRUE(CoreBase_PostException(&full));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(sink.mu);
        return sink.reports.size() == 2;
    }));
    std::lock_guard<std::mutex> g(sink.mu);
    EXPECT_EQ(sink.user, &sink);
    for (size_t i = 0; i < 2; ++i) {
        const CORE_EXCEPTION_REPORT& r = sink.reports[i];
        EXPECT_NE(sink.threads[i], std::this_thread::get_id());
        EXPECT_EQ(r.dwFirst, 5u);
        EXPECT_EQ(r.dwSecond, 6u);
        EXPECT_EQ(r.dwThird, 7u);
        // Bounded, because the terminator is the very thing under test. Either text is accepted at
        // either place, as the order of delivery is not fixed.
        const std::string text(r.szText, strnlen(r.szText, sizeof(r.szText)));
        EXPECT_TRUE(text == "link lost" || text == std::string(127, 'A')) << text;
        EXPECT_EQ(r.szText[127], '\0');
    }
}

// One message worker: a second notification waits for it.
class MsgCallBackOneWorkerTest : public MsgCallBackTest {
protected:
    void SetUp() override
    {
        CORE_THREADPOOL_CFG cfg = {0, 1, 0, 0, 0};
        // Set ahead of the base SetUp, so that the pool is built with this configuration.
        ASSERT_TRUE(CoreBase_SetSDKInitCfg(ENUM_COREBASE_INIT_CFG_THREADPOOL, &cfg));
        MsgCallBackTest::SetUp();
    }
};

TEST_F(MsgCallBackOneWorkerTest, PostingWaitsWhileTheWorkerIsBusy)
{
    ASSERT_TRUE(CoreBase_SetExceptionCallBack_V30(0, nullptr, &MsgSink::Cb, &m_msgs));
    // Closed before the first post; otherwise the worker could run through and be free again.
    m_msgs.gateOpen = false;
    ASSERT_TRUE(CoreBase_MsgOrCallBack(1, 0, 0, 0));
    // The second post may start only once the worker is known to be held.
    ASSERT_TRUE(WaitFor([&] { return m_msgs.inside.load() == 1; }));
    // Runs on its own thread because the call blocks. launch::async is needed, as a deferred call
    // would not start and wait_for would not report a timeout.
    auto second = std::async(std::launch::async, [] { return CoreBase_MsgOrCallBack(2, 0, 0, 0); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Lets the first callback finish, which frees the worker and so the waiting post.
    m_msgs.gateOpen = true;
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(second.get());
    ASSERT_TRUE(WaitFor([&] { return m_msgs.Count() == 2; }));
    std::lock_guard<std::mutex> g(m_msgs.mu);
    // The order is certain here, unlike in the tests with more workers: the second message was
    // still waiting while the first one ran.
    EXPECT_EQ(m_msgs.seen[0].first, 1u);
    EXPECT_EQ(m_msgs.seen[1].first, 2u);
    EXPECT_EQ(m_msgs.seen[0].thread, m_msgs.seen[1].thread);
}

TEST_F(MsgCallBackTest, DestructionOfAnObjectEndsItsPool)
{
    // Declared before the object that calls into it and alive after the delete.
    MsgSink sink;
    auto* cb = new CMsgCallBackBase();
    ASSERT_TRUE(cb->CheckResource());
    ASSERT_EQ(cb->SetMessageCallBack(0, nullptr, &MsgSink::Cb, &sink), 0);
    for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(cb->PostMessageOrCallBack(i, 0, 0, 0), 0);
    // Waits for all five before the delete, so the test does not depend on what happens to
    // messages still queued at that point.
    ASSERT_TRUE(WaitFor([&] { return sink.Count() == 5; }));
    delete cb;  // the workers are gone after this
    EXPECT_EQ(sink.Count(), 5u);
}

}  // namespace

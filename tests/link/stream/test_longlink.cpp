// The long link and its protocol object, in both receive modes (a receive thread of its
// own, or asynchronous IO): nothing before Resume, a 0 callback result stops receiving,
// a time-out keeps the thread going, and the life cycle around the link.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "link/stream/LongLink.h"
#include "../link_test_helpers.h"
#include "../asyncio_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;
using Kavrin::CLongLinkPrivate;

namespace {

// The link condition the MQTT session builds over an accepted socket.
LINK_COND SessionCond(int fd, DWORD dwAliveMs)
{
    LINK_COND c = AcceptedCond(fd);
    c.dwRecvTimeout = dwAliveMs;
    c.dwSendTimeout = 5000;
    DWORD* pWords = reinterpret_cast<DWORD*>(&c.struProtocol);
    pWords[0] = 2;     // session link
    pWords[2] = 1;     // synchronous send
    pWords[3] = 3000;  // close wait
    return c;
}

// ll as the session link over fd, closed by force on stop, receiving into rec (not
// yet resumed).
::testing::AssertionResult StartSessionLink(CLongLinkPrivate& ll, int fd, DWORD dwAliveMs, asynctest::Recorder& rec)
{
    LINK_COND cond = SessionCond(fd, dwAliveMs);
    if (!ll.CreateGeneralLink(&cond, 1)) return ::testing::AssertionFailure() << "CreateGeneralLink";
    ll.SetLinkForceClose();
    if (!ll.StartRecvThread(asynctest::Recorder::Callback, &rec, 32768)) {
        return ::testing::AssertionFailure() << "StartRecvThread";
    }
    return ::testing::AssertionSuccess();
}

class LongLinkModes : public CoreFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { StartCore(GetParam()); }
};

std::string ModeName(const ::testing::TestParamInfo<bool>& i) { return i.param ? "Async" : "Thread"; }

}  // namespace

TEST(LongLinkRecords, SessionBlockLayout)
{
    LINK_COND c = SessionCond(-1, 90000);
    EXPECT_EQ(LINK_KIND_SESSION, c.struProtocol.byLinkKind);
    EXPECT_EQ(1, c.struProtocol.bySyncSend);
    EXPECT_EQ(3000u, c.struProtocol.dwCloseWait);
}

TEST_P(LongLinkModes, NothingBeforeResumeThenData)
{
    auto [s, c] = asynctest::TcpPair();
    // Private parts come from a pool or the heap by index, never from plain new.
    std::unique_ptr<CLongLinkPrivate> pLong(new (-1) CLongLinkPrivate());
    ASSERT_NE(nullptr, pLong);
    LINK_COND cond = SessionCond(s, 90000);
    ASSERT_TRUE(pLong->CreateGeneralLink(&cond, 1));
    ASSERT_TRUE(pLong->HasCreateLink());
    pLong->SetLinkForceClose();
    asynctest::Recorder rec;
    ASSERT_TRUE(pLong->StartRecvThread(asynctest::Recorder::Callback, &rec, 32768));
    EXPECT_EQ(GetParam() ? TRUE : FALSE, pLong->GetLink()->IsBindSocket());

    asynctest::WriteAll(c, "early");
    EXPECT_FALSE(rec.WaitEvents(1, 400ms));  // parked until resumed
    ASSERT_TRUE(pLong->ResumeRecvThread());
    ASSERT_TRUE(rec.WaitBytes(5));
    EXPECT_EQ("early", rec.strAll);
    asynctest::WriteAll(c, "later");
    ASSERT_TRUE(rec.WaitBytes(10));
    EXPECT_EQ("earlylater", rec.strAll);
    for (auto& e : rec.Snapshot()) EXPECT_EQ(0u, e.dwStatus);

    // Answers go back synchronously.
    LONG_LINK_SEND_BUF buf = {reinterpret_cast<const BYTE*>("pong"), 0, 4};
    EXPECT_EQ(4, pLong->SendNakeData(&buf, 0));
    EXPECT_EQ("pong", ReadN(c, 4));

    char szAddr[48] = {0};
    WORD wPort = 0;
    EXPECT_TRUE(pLong->GetRemoteAddr(szAddr, &wPort, sizeof(szAddr)));
    EXPECT_STREQ("127.0.0.1", szAddr);
    EXPECT_NE(0, wPort);

    EXPECT_TRUE(pLong->Stop());
    EXPECT_FALSE(pLong->HasCreateLink());
    EXPECT_FALSE(FdIsOpen(s));
    ::close(c);
}

TEST_P(LongLinkModes, ZeroResultStopsReceiving)
{
    auto [s, c] = asynctest::TcpPair();
    CLongLinkPrivate ll;
    asynctest::Recorder rec;
    rec.dwResult = 0;
    ASSERT_TRUE(StartSessionLink(ll, s, 90000, rec));
    ASSERT_TRUE(ll.ResumeRecvThread());
    asynctest::WriteAll(c, "one");
    ASSERT_TRUE(rec.WaitEvents(1));
    asynctest::WriteAll(c, "two");
    EXPECT_FALSE(rec.WaitEvents(2, 500ms));
    EXPECT_EQ("one", rec.strAll);
    EXPECT_TRUE(ll.Stop());
    ::close(c);
}

// The peer's close reaches the callback once: status 9 through asynchronous IO, 73 on the
// receive thread (each path keeps its own value).
TEST_P(LongLinkModes, PeerCloseStatus)
{
    auto [s, c] = asynctest::TcpPair();
    CLongLinkPrivate ll;
    asynctest::Recorder rec;
    rec.dwResult = 0;  // as the MQTT session answers an error
    ASSERT_TRUE(StartSessionLink(ll, s, 90000, rec));
    ASSERT_TRUE(ll.ResumeRecvThread());
    ::shutdown(c, SHUT_WR);
    ASSERT_TRUE(rec.WaitEvents(1));
    EXPECT_FALSE(rec.WaitEvents(2, 300ms));
    EXPECT_EQ(GetParam() ? 9u : 73u, rec.Snapshot()[0].dwStatus);
    EXPECT_TRUE(ll.Stop());
    ::close(c);
}

TEST_P(LongLinkModes, StopWithoutLinkAndDestroyWithoutLink)
{
    CLongLinkPrivate ll;
    EXPECT_FALSE(ll.HasCreateLink());
    EXPECT_TRUE(ll.Stop());
    Kavrin::CBaseProtocol proto;
    EXPECT_FALSE(proto.DestroyLink());
    EXPECT_FALSE(proto.CloseLink());
    EXPECT_EQ(nullptr, proto.GetLink());
    EXPECT_FALSE(ll.StartRecvThreadUseAysn(asynctest::Recorder::Callback, nullptr, 0));
}

// The destructor alone ends a receive still running, in either mode.
TEST_P(LongLinkModes, DestructorEndsReceiving)
{
    auto [s, c] = asynctest::TcpPair();
    asynctest::Recorder rec;
    {
        CLongLinkPrivate ll;
        ASSERT_TRUE(StartSessionLink(ll, s, 90000, rec));
        ASSERT_TRUE(ll.ResumeRecvThread());
        asynctest::WriteAll(c, "x");
        ASSERT_TRUE(rec.WaitEvents(1));
    }
    EXPECT_FALSE(FdIsOpen(s));
    ::close(c);
}

// A frame that arrived just before a stop reaches the callback whole or not at all: the
// stop closes the socket while the callback still reads the received bytes, and must
// leave them alone until the receive has ended.
TEST_P(LongLinkModes, FrameBeingDeliveredAtStopStaysWhole)
{
    struct Slow {
        std::promise<void> entered;
        std::atomic<bool> bEntered{false};
        std::mutex m;
        std::vector<std::string> chunks;
        static DWORD Callback(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus)
        {
            auto* self = static_cast<Slow*>(pUser);
            if (dwStatus != 0 || pData == nullptr || dwLen == 0) return 0;
            if (!self->bEntered.exchange(true)) {
                self->entered.set_value();
                // Long enough for the stop to close the link meanwhile.
                std::this_thread::sleep_for(300ms);
            }
            std::lock_guard<std::mutex> lk(self->m);
            self->chunks.emplace_back(reinterpret_cast<const char*>(pData), dwLen);
            return 1;
        }
    };
    std::string strFrame(4000, '\0');
    for (size_t i = 0; i < strFrame.size(); i++) strFrame[i] = (char)('A' + i % 26);

    auto [s, c] = asynctest::TcpPair();
    CLongLinkPrivate ll;
    Slow slow;
    LINK_COND cond = SessionCond(s, 90000);
    ASSERT_TRUE(ll.CreateGeneralLink(&cond, 1));
    ll.SetLinkForceClose();
    ASSERT_TRUE(ll.StartRecvThread(&Slow::Callback, &slow, 32768));
    ASSERT_TRUE(ll.ResumeRecvThread());
    asynctest::WriteAll(c, strFrame);
    ASSERT_EQ(std::future_status::ready, slow.entered.get_future().wait_for(20s));
    EXPECT_TRUE(ll.Stop());

    std::string strGot;
    for (const std::string& chunk : slow.chunks) strGot += chunk;
    ASSERT_FALSE(strGot.empty());
    ASSERT_LE(strGot.size(), strFrame.size());
    const auto diff = std::mismatch(strGot.begin(), strGot.end(), strFrame.begin());
    EXPECT_EQ(strGot.size(), (size_t)(diff.first - strGot.begin())) << "delivered bytes differ from the frame there";
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Modes, LongLinkModes, ::testing::Values(false, true), ModeName);

class LongLink : public CoreFixture {};

// Thread mode: a receive that brought nothing reaches the callback with status 10, and
// the thread goes on even though the callback answered 0.
TEST_F(LongLink, TimeoutKeepsThreadGoing)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    CLongLinkPrivate ll;
    asynctest::Recorder rec;
    rec.dwResult = 0;
    ASSERT_TRUE(StartSessionLink(ll, s, 1000, rec));
    ASSERT_TRUE(ll.ResumeRecvThread());
    ASSERT_TRUE(rec.WaitEvents(1, 5s));
    EXPECT_EQ(10u, rec.Snapshot()[0].dwStatus);
    EXPECT_TRUE(rec.Snapshot()[0].strData.empty());
    asynctest::WriteAll(c, "after");
    ASSERT_TRUE(rec.WaitBytes(5, 5s));
    EXPECT_EQ("after", rec.strAll);
    EXPECT_TRUE(ll.Stop());
    ::close(c);
}

// Asynchronous mode: with the receive callback disabled data are dropped and receiving
// goes on.
TEST_F(LongLink, DisabledCallbackDropsAndContinues)
{
    StartCore(true);
    auto [s, c] = asynctest::TcpPair();
    CLongLinkPrivate ll;
    asynctest::Recorder rec;
    ASSERT_TRUE(StartSessionLink(ll, s, 90000, rec));
    ll.SetRecvCallBackEnable(0);
    ASSERT_TRUE(ll.ResumeRecvThread());
    asynctest::WriteAll(c, "dropped");
    ASSERT_TRUE(asynctest::WaitUntil([&] {
        DWORD n = 1;
        return ll.GetLink()->IoCtlRecvLen(&n) && n == 0;
    }));
    std::this_thread::sleep_for(100ms);  // let the dropping callback finish
    ll.SetRecvCallBackEnable(1);
    asynctest::WriteAll(c, "kept");
    ASSERT_TRUE(rec.WaitBytes(4));
    EXPECT_EQ("kept", rec.strAll);
    EXPECT_TRUE(ll.Stop());
    ::close(c);
}

// Link creation by address: type 3 becomes TCP; type 19 reaches the factory as 19 (and is
// refused there until the TLS links are built); a NULL record is 17.
TEST_F(LongLink, CreateLinkByAddress)
{
    StartCore(false);
    PyEcho echo("tcp");
    ASSERT_NE(0, echo.Port());
    CLongLinkPrivate ll;
    PROTOCOL_LINK_PARAM_SHORT sp;
    std::memset(&sp, 0, sizeof(sp));
    sp.pServerIP = "127.0.0.1";
    sp.wPort = echo.Port();
    sp.dwLinkType = 3;
    sp.dwExtra = 77;
    ASSERT_TRUE(ll.CreateLink(5, 0, &sp));
    EXPECT_EQ(77u, ll.GetLink()->GetUserID());
    EXPECT_EQ(5u, ll.GetLink()->GetCommand());
    LONG_LINK_SEND_BUF buf = {reinterpret_cast<const BYTE*>("via ip"), 0, 6};
    EXPECT_EQ(6, ll.SendNakeData(&buf, 0));
    EXPECT_EQ("via ip", LinkRecvN(ll.GetLink(), 6));
    EXPECT_TRUE(ll.Stop());

    sp.dwLinkType = 11;  // passed on to the factory, which has no such kind
    CoreBase_SetLastError(0);
    EXPECT_FALSE(ll.CreateLink(5, 0, &sp));
    EXPECT_EQ(41u, CoreBase_GetLastError());
    // A TLS link: the echo peer speaks no TLS, so the handshake fails.
    sp.dwLinkType = 19;
    CoreBase_SetLastError(0);
    EXPECT_FALSE(ll.CreateLink(5, 0, &sp));
    EXPECT_EQ(159u, CoreBase_GetLastError());

    CoreBase_SetLastError(0);
    EXPECT_EQ(nullptr, Interim_CreateLinkByIPEx("127.0.0.1", echo.Port(), nullptr, 0));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST_F(LongLink, SendThreadRunsOnce)
{
    StartCore(false);
    CLongLinkPrivate ll;
    static std::atomic<int> runs{0};
    runs = 0;
    auto fn = [](void*) -> uint32_t {
        runs++;
        return 0;
    };
    EXPECT_TRUE(ll.StartSendThread(fn, nullptr));
    EXPECT_TRUE(ll.StartSendThread(fn, nullptr));  // one exists: refused, answered 1
    EXPECT_TRUE(ll.Stop());
    EXPECT_EQ(1, runs.load());
}

TEST_F(LongLink, ProtocolSetLinkAndPushLink)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    Kavrin::CBaseProtocol proto;
    ASSERT_TRUE(proto.CreatePushLink(s));
    CLinkBase* pFirst = proto.GetLink();
    ASSERT_NE(nullptr, pFirst);
    EXPECT_TRUE(proto.EnlargeBufferSize(2, 2));
    auto [s2, c2] = asynctest::TcpPair();
    LINK_COND cond = AcceptedCond(s2);
    CLinkBase* pSecond = Link_CreateLinkEx(&cond, 1, nullptr);
    ASSERT_NE(nullptr, pSecond);
    proto.SetLink(pSecond);  // the first link is destroyed
    EXPECT_FALSE(FdIsOpen(s));
    EXPECT_EQ(pSecond, proto.GetLink());
    asynctest::WriteAll(c2, "hi");
    DWORD len = 0, status = 99;
    BYTE* p = proto.RecvData(&len, &status, 2000, 1);
    EXPECT_EQ(0u, status);
    ASSERT_EQ(2u, len);
    EXPECT_EQ(0, std::memcmp(p, "hi", 2));
    EXPECT_TRUE(proto.DestroyLink());
    ::close(c);
    ::close(c2);
}

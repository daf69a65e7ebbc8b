// Server-link kind 10 over the transport's QZ stream protocol, against the python stream
// peer: new streams take the owner's handle and their data arrive with it, ends of
// streams the owner never saw are dropped, plain datagrams pass as datagrams, and a new
// stream the owner gives no handle is refused.
#include <gtest/gtest.h>

#include "../server_link_test_helpers.h"

using namespace sltest;

namespace {

std::string StreamPeer() { return std::string(DERED_TEST_SOURCE_DIR) + "/rudp/qz_stream_peer.py"; }

class QzStreamLink : public CoreFixture {
protected:
    void SetUp() override
    {
        StartCore(false);
        if (HasFatalFailure()) return;
        // Each new stream gets 500 + its QZ handle, unless the owner is told to give none.
        m_owner.m_fnHook = [this](SERVER_LINK_MSG* pMsg) {
            if (pMsg->dwLinkType == SERVER_LINK_KIND_QZ_STREAM && pMsg->dwMsgType == SERVER_LINK_MSG_NEW &&
                m_giveHandle.load()) {
                pMsg->iPreviewHandle = 500 + pMsg->iAcceptHandle;
            }
            return 1;
        };
        m_port = dtest::FreePort(true);
        SERVER_LINK_COND c{};
        c.pLocalIP = "127.0.0.1";
        c.wPort = m_port;
        c.byProType = SERVER_LINK_PRO_QZUDP_STREAM;
        c.fnDataCallBack = &Owner::Cb;
        c.pUserData = &m_owner;
        m_link = Interim_CreateServerLink(&c);
        ASSERT_GE(m_link.load(), 0) << CoreBase_GetLastError();
    }
    void TearDown() override
    {
        if (m_link >= 0) Interim_DestroyServerLink(m_link);
        CoreFixture::TearDown();
    }
    int RunPeer(const std::string& scenario, const std::string& arg = "")
    {
        std::string cmd = dtest::Python3() + " " + StreamPeer() + " " + scenario + " " + std::to_string(m_port);
        if (!arg.empty()) cmd += " " + arg;
        std::string out;
        return dtest::RunCommand(cmd + " 2>&1", &out);
    }

    Owner m_owner;
    uint16_t m_port = 0;
    std::atomic<int32_t> m_link{-1};
    std::atomic<bool> m_giveHandle{true};
};

TEST_F(QzStreamLink, StreamsCarryTheOwnersHandle)
{
    EXPECT_EQ(0, RunPeer("data", "3"));
    const auto news = m_owner.WaitFor(
        [](const Seen& s) { return s.dwLinkType == SERVER_LINK_KIND_QZ_STREAM && s.dwMsgType == SERVER_LINK_MSG_NEW; });
    ASSERT_EQ(1u, news.size());
    const int32_t iQZ = news[0].iAcceptHandle;
    EXPECT_EQ(-1, news[0].iPreviewHandle) << "no handle stored yet";
    EXPECT_EQ("127.0.0.1", news[0].peerIP);
    EXPECT_EQ("payload-0", std::string(news[0].data.begin(), news[0].data.end())) << "the stream's first data";
    const auto data = m_owner.WaitFor(
        [](const Seen& s) { return s.dwLinkType == SERVER_LINK_KIND_QZ_STREAM && s.dwMsgType == SERVER_LINK_MSG_DATA; },
        2);
    ASSERT_GE(data.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(500 + iQZ, data[i].iPreviewHandle);
        EXPECT_EQ(iQZ, data[i].iAcceptHandle);
    }
    EXPECT_EQ("payload-1", std::string(data[0].data.begin(), data[0].data.end()));
    // The owner's close of the stream forgets its handle.
    EXPECT_EQ(0, Interim_CloseAcceptHandle(m_link, iQZ));
    EXPECT_EQ(-1, Interim_CloseAcceptHandle(m_link, 20480));
}

TEST_F(QzStreamLink, UnknownStreamEndsAreDroppedAndPlainDatagramsPass)
{
    // A stream that ends before the owner ever saw it names no stored handle.
    EXPECT_EQ(0, RunPeer("fin"));
    EXPECT_TRUE(m_sink.Wait("ENUM_R_LINK_STATUS_STOP, Invalid Param", 10000));
    EXPECT_TRUE(m_owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_CLOSED; }, 1, 500).empty());
    EXPECT_EQ(0, RunPeer("raw"));
    const auto raw = m_owner.WaitFor([](const Seen& s) { return s.dwLinkType == SERVER_LINK_KIND_DATAGRAM; }, 2);
    ASSERT_EQ(2u, raw.size());
    EXPECT_EQ((DWORD)SERVER_LINK_MSG_NEW, raw[0].dwMsgType);
    EXPECT_EQ("\x80raw-bytes", std::string(raw[0].data.begin(), raw[0].data.end()));
}

TEST_F(QzStreamLink, NewStreamWithoutAnOwnersHandleIsRefused)
{
    m_giveHandle = false;
    RunPeer("data", "2");
    EXPECT_TRUE(m_sink.Wait("CServerLinkQZUDPStream::ProcessRecvedData, Invalid Param", 10000));
    EXPECT_TRUE(m_sink.Wait("ENUM_R_LINK_STATUS_DATA, Invalid Param", 10000)) << "its data are dropped";
    const auto data = m_owner.WaitFor([](const Seen& s) { return s.dwMsgType == SERVER_LINK_MSG_DATA; }, 1, 500);
    EXPECT_TRUE(data.empty());
}

}  // namespace

// The link factory and the plain Link_* functions: types, memory source, the head-only
// creation, NULL links and the size of the link pool's unit.
#include "MemoryMgr.h"
#include "link/stream/LinkMultiCast.h"
#include "link/stream/LinkSocks5.h"
#include "link/stream/LinkTCP.h"
#include "link/stream/LinkTCPSSL.h"
#include "link/stream/LinkUDP.h"
#include "../link_test_helpers.h"
#include "../asyncio_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkFactory : public CoreFixture {};

}  // namespace

// Types outside the table, and the TLS kinds whose links are not built yet, are refused
// with 41 from either memory source.
TEST_F(LinkFactory, RefusedTypes)
{
    StartCore(false);
    const DWORD types[] = {3, 11, 12, 15, 0xFFFFFFFF};
    for (DWORD bPool : {1u, 0u}) {
        for (DWORD t : types) {
            LINK_COND cond = ClientCond(t, "127.0.0.1", 80);
            // Clearing the last error in each pass makes sure the 41 read below comes from this
            // call and not from the type tried before it.
            CoreBase_SetLastError(0);
            EXPECT_EQ(nullptr, Link_CreateLinkEx(&cond, bPool, nullptr)) << t;
            EXPECT_EQ(41u, CoreBase_GetLastError()) << t;
        }
    }
}

// The concrete class behind each returned base pointer is checked with dynamic_cast: an accepted
// TCP socket from both memory sources, a UDP client from the pool only.
TEST_F(LinkFactory, KindsAndMemorySources)
{
    StartCore(false);
    ASSERT_GE(Ctrl()->GetLinkMemPoolIndex(), 0);
    auto [s, c] = asynctest::TcpPair();
    for (DWORD bPool : {1u, 0u}) {
        LINK_COND cond = AcceptedCond(s);
        CLinkBase* pLink = Link_CreateLinkEx(&cond, bPool, nullptr);
        ASSERT_NE(nullptr, pLink);
        EXPECT_NE(nullptr, dynamic_cast<Kavrin::CLinkTCP*>(pLink));
        // A link closes its socket when it is destroyed. Without this detach the second pass would
        // build its link on a closed descriptor, and the close of s at the end would hit it again.
        pLink->RestSocketByNoClose();  // the pair is reused
        Link_DestroyLink(pLink);
    }
    const uint16_t port = dtest::FreePort(true);
    LINK_COND u = ClientCond(LINK_TYPE_UDP, "127.0.0.1", port);
    CLinkBase* pUdp = Link_CreateLinkEx(&u, 1, nullptr);
    ASSERT_NE(nullptr, pUdp);
    EXPECT_NE(nullptr, dynamic_cast<Kavrin::CLinkUDP*>(pUdp));
    // The cast to CLinkUDP would also succeed for a class derived from it, so this second cast
    // rules out that a multicast link was built.
    EXPECT_EQ(nullptr, dynamic_cast<Kavrin::CLinkMcast*>(pUdp));
    Link_DestroyLink(pUdp);
    ::close(s);
    ::close(c);
}

// Two steps are checked: the reported maximum covers the size of each class named here, and the
// member size configured for the link pool covers that maximum. A link class that outgrows the
// unit fails here before it can overrun a pool block.
TEST_F(LinkFactory, PoolUnitFitsEveryLinkClass)
{
    StartCore(false);
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkTCP));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkUDP));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkMcast));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkTCPSSL));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkTCPTLS));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkTCPSocks5));
    EXPECT_GE(Link_GetMaxLinkSize(), sizeof(Kavrin::CLinkTCPSocks5Server));
    const CORE_MEMPOOL_PARAM param = Ctrl()->GetMemPoolParam(COREBASE_MEMPOOL_LINK);
    EXPECT_GE(MemPool_KindMemberSize(Kavrin::ENUM_MEMPOOL_LINK, param.dwMaxMemberSize), Link_GetMaxLinkSize());
    // Many links from the pool at once, all usable.
    std::vector<CLinkBase*> links;
    // The first socket of each pair goes to its link and is closed with it; the second stays with
    // the test, which closes it at the end.
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 40; ++i) {
        pairs.push_back(asynctest::UnixPair());
        LINK_COND cond = AcceptedCond(pairs.back().first);
        cond.dwServerMode = LINK_SERVER_MODE_GIVEN;
        cond.pServerIP = "192.0.2.1";
        links.push_back(Link_CreateLinkEx(&cond, 1, nullptr));
        ASSERT_NE(nullptr, links.back());
    }
    // Destruction starts only after all 40 links exist, so 40 blocks are in use together.
    // Destroying inside the creation loop could pass with a single block handed out again and
    // again.
    for (CLinkBase* p : links) Link_DestroyLink(p);
    for (auto& pr : pairs) ::close(pr.second);
}

TEST_F(LinkFactory, CreateFromHeadOnly)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    LINK_COND full = AcceptedCond(s);
    // Both fields are set to values that would show if the head-only creation read them; the 5000
    // is the one the timing below can detect.
    full.struProtocol.byLinkKind = LINK_KIND_SESSION;  // beyond the head: not taken
    full.struProtocol.dwCloseWait = 5000;
    CLinkBase* pLink = Link_CreateLink(&full, 1, nullptr);
    ASSERT_NE(nullptr, pLink);
    // The peer c stays open during the destroy, so a close wait taken from the condition would not
    // be cut short by the peer's close and would exceed the one-second limit.
    const auto t0 = std::chrono::steady_clock::now();
    Link_DestroyLink(pLink);  // no close wait: the protocol block was empty
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ::close(c);
}

// The neutral result differs by function: sending gives -1, the parameter query 0, and most others
// false or a null pointer. Callers may rely on these values, so they are fixed one by one.
TEST_F(LinkFactory, NullLinksAreTolerated)
{
    StartCore(false);
    Link_DestroyLink(nullptr);
    Link_CloseLinkSocket(nullptr);
    EXPECT_FALSE(Link_ResetLink(nullptr));
    EXPECT_EQ(-1, Link_SendDataByLink(nullptr, reinterpret_cast<const BYTE*>("x"), 1, 0));
    DWORD got = 7;
    BYTE buf[4];
    EXPECT_FALSE(Link_RecvData(nullptr, buf, sizeof(buf), &got, 10, 1));
    EXPECT_EQ(0u, Link_GetLinkParam(nullptr, LINK_PARAM_ASYNC_LOCAL_PORT, nullptr, 0, buf, sizeof(buf)));
    EXPECT_EQ(QMT_INVALID_SOCKET, Link_GetSockByLink(nullptr));
    // Unlike the reset and receive calls above, adjusting the time-out of a null link reports
    // success.
    EXPECT_TRUE(Link_AdjustRecvTimeOut(nullptr, 100));
    EXPECT_FALSE(Link_ChangeConnectTypeByLink(nullptr));
    EXPECT_EQ(nullptr, Link_CreateLinkEx(nullptr, 1, nullptr));
    EXPECT_EQ(nullptr, Link_CreateLink(nullptr, 1, nullptr));
}

TEST_F(LinkFactory, ChangeConnectTypeRefusesPlainTcp)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    CoreBase_SetLastError(0);
    EXPECT_FALSE(Link_ChangeConnectTypeByLink(pLink));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    // The refused change must leave the link usable: the new time-out is accepted and can be read
    // back from the link itself.
    EXPECT_TRUE(Link_AdjustRecvTimeOut(pLink, 1234));
    EXPECT_EQ(1234u, pLink->GetRecvTimeout());
    Link_DestroyLink(pLink);
    ::close(c);
}

// A short send is reported: fewer bytes than asked set last error 8.
TEST_F(LinkFactory, ShortSendSetsEight)
{
    StartCore(false);
    auto [s, c] = asynctest::TcpPair();
    // Small buffers on both ends keep the kernel from absorbing much of the 4 MiB (4194304 bytes)
    // sent below, so the send has to stall.
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    CLinkBase* pLink = AcceptedLink(s);
    ASSERT_NE(nullptr, pLink);
    const std::string big(4 << 20, 'b');  // nobody reads: the time-out cuts it short
    CoreBase_SetLastError(0);
    const int32_t n = Link_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(big.data()), (int32_t)big.size(), 300);
    // Only an upper bound is checked, because how many bytes fit depends on the kernel. The signed
    // comparison also lets a negative result pass, so the last error is what identifies the short
    // send.
    EXPECT_LT(n, (int32_t)big.size());
    EXPECT_EQ(8u, CoreBase_GetLastError());
    Link_DestroyLink(pLink);
    ::close(c);
}

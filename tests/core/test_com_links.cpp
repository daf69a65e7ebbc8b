// The core's link rows: refused before initialisation, and a real round trip with a
// python3 TCP echo peer after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "link/stream/LinkInterface.h"
#include "../link/link_test_helpers.h"

namespace {

LINK_COND TcpCond(uint16_t port)
{
    LINK_COND c;
    // Fields not set below stay zero or null; a local struct would otherwise hold indeterminate
    // values.
    std::memset(&c, 0, sizeof(c));
    // A string literal outlives this function, so the returned copy's pointer stays valid.
    c.pServerIP = "127.0.0.1";
    c.wServerPort = port;
    c.enumLinkType = LINK_TYPE_TCP;
    return c;
}

TEST(ComLinks, EveryRowRefusesBeforeInit)
{
    LINK_COND cond = TcpCond(1);
    BYTE buf[4];
    DWORD got = 7;
    CORE_RECV_PARAM rp = {100, 0, 1, 0};
    // Non-null on purpose, so a refusal can't be put down to a null link. It points at a
    // LINK_COND, so the calls must refuse before using it as a link.
    auto* fake = reinterpret_cast<Kavrin::CLinkBase*>(&cond);  // never reached
    // Cleared first, so the 3 read below comes from the refused create.
    CoreBase_SetLastError(0);
    EXPECT_EQ(CoreBase_CreateLink(&cond, 0, nullptr), nullptr);
    EXPECT_EQ(CoreBase_GetLastError(), 3u);
    EXPECT_EQ(CoreBase_CreateLinkEx(&cond, 0, nullptr), nullptr);
    EXPECT_FALSE(CoreBase_ResetLink(fake));
    EXPECT_FALSE(CoreBase_ChangeConnectTypeByLink(fake));
    EXPECT_EQ(CoreBase_GetSockByLink(fake), (QMT_SOCKET)-1);
    EXPECT_EQ(CoreBase_GetLinkParam(fake, 0, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(CoreBase_SendDataByLink(fake, buf, 4, 0), -1);
    EXPECT_FALSE(CoreBase_RecvData(fake, buf, 4, &got, 100));
    EXPECT_FALSE(CoreBase_RecvDataEx(fake, buf, 4, &got, &rp));
    // These two calls return nothing to check; the last-error read after them must still give 3.
    CoreBase_DestroyLink(fake);
    CoreBase_CloseLinkSocket(fake);
    EXPECT_EQ(CoreBase_GetLastError(), 3u);
}

TEST(ComLinks, RoundTripWithAnEchoPeer)
{
    // Set before Init, which with the switch on starts the asynchronous manager and its workers at
    // once.
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    {
        linktest::PyEcho echo("tcp");
        ASSERT_NE(0, echo.Port());
        LINK_COND cond = TcpCond(echo.Port());
        Kavrin::CLinkBase* pLink = CoreBase_CreateLinkEx(&cond, 0, nullptr);
        ASSERT_NE(pLink, nullptr);
        EXPECT_GE(CoreBase_GetSockByLink(pLink), 0);
        const std::string msg = "ping through the core";
        EXPECT_EQ(CoreBase_SendDataByLink(pLink, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0),
                  (int32_t)msg.size());
        // Sized to the 21 bytes sent. A short receive fails the comparison too: with dwGot at 10,
        // substr yields 10 characters.
        std::string got(msg.size(), '\0');
        DWORD dwGot = 0;
        ASSERT_TRUE(CoreBase_RecvData(pLink, reinterpret_cast<BYTE*>(got.data()), (DWORD)got.size(), &dwGot, 5000));
        EXPECT_EQ(got.substr(0, dwGot), msg);
        // With the one-receive flag the call returns once the first bytes are there.
        EXPECT_EQ(CoreBase_SendDataByLink(pLink, reinterpret_cast<const BYTE*>("xy"), 2, 0), 2);
        CORE_RECV_PARAM rp = {5000, 0, 1, 0};
        // Larger than the 2-byte echo, so the receive has to return with the buffer part full.
        BYTE buf[64];
        dwGot = 0;
        ASSERT_TRUE(CoreBase_RecvDataEx(pLink, buf, sizeof(buf), &dwGot, &rp));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), dwGot), "xy");
        EXPECT_FALSE(CoreBase_RecvDataEx(pLink, buf, sizeof(buf), &dwGot, nullptr));
        // Destroyed while the echo peer still exists and before Fini, after which link calls are
        // refused.
        CoreBase_DestroyLink(pLink);
    }
    CoreBase_Fini();
}

}  // namespace

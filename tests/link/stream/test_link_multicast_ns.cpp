// Multicast links in a network namespace of the test's own: the group is joined, the
// datagram loops back to every member, and the group is left; with a fixed local address
// the group is joined on that address's interface. Skipped where no namespace can be made.
#include "link/stream/LinkMultiCast.h"
#include "../link_test_helpers.h"
#include "netns_test_helpers.h"

using namespace linktest;
using Kavrin::CLinkBase;

namespace {

class LinkMcastNs : public CoreFixture {
protected:
    void SetUp() override
    {
        std::string why;
        if (!netnstest::EnterOwnNetNamespace(&why)) GTEST_SKIP() << "no network namespace here: " << why;
    }
};

constexpr uint16_t kGroupPort = 40000;  // the namespace is ours: nothing else holds it

LINK_COND McastCond(const char* group)
{
    LINK_COND c = ClientCond(LINK_TYPE_MCAST, "127.0.0.1", 0);
    c.pSecondIP = group;
    c.wSecondPort = kGroupPort;
    return c;
}

std::string Recv(CLinkBase* pLink)
{
    std::string buf(256, '\0');
    DWORD got = 0;
    if (!Link_RecvData(pLink, reinterpret_cast<BYTE*>(buf.data()), (DWORD)buf.size(), &got, 3000, 1)) return "";
    return buf.substr(0, got);
}

}  // namespace

TEST_F(LinkMcastNs, JoinLoopBackLeave)
{
    StartCore(false);
    const std::string group = netnstest::GroupHex(239, 1, 2, 3);
    LINK_COND c = McastCond("239.1.2.3");
    CLinkBase* pA = Link_CreateLinkEx(&c, 1, nullptr);
    ASSERT_NE(nullptr, pA) << CoreBase_GetLastError();
    CLinkBase* pB = Link_CreateLinkEx(&c, 0, nullptr);
    ASSERT_NE(nullptr, pB) << CoreBase_GetLastError();
    EXPECT_EQ(1u, netnstest::GroupsOn("lo").count(group));

    const std::string msg = "to every member";
    EXPECT_EQ((int32_t)msg.size(),
              Link_SendDataByLink(pA, reinterpret_cast<const BYTE*>(msg.data()), (int32_t)msg.size(), 0));
    EXPECT_EQ(msg, Recv(pB));
    EXPECT_EQ(msg, Recv(pA));

    // Each link leaves for itself: the group stays while one member is left.
    Link_DestroyLink(pA);
    EXPECT_EQ(1u, netnstest::GroupsOn("lo").count(group));
    Link_DestroyLink(pB);
    EXPECT_EQ(0u, netnstest::GroupsOn("lo").count(group));
}

// The route sends 224/4 to lo, so a join left to the system lands there; with the fixed
// local address 10.9.8.7 (on v0) configured, the group is joined, and left, on v0.
TEST_F(LinkMcastNs, JoinsOnTheFixedAddressInterface)
{
    if (std::system("ip link add v0 type veth peer name v1 && ip addr add 10.9.8.7/24 dev v0 && "
                    "ip link set v1 up && ip link set v0 up") != 0) {
        GTEST_SKIP() << "no veth pair in this namespace";
    }
    StartCore(false);
    const std::string group = netnstest::GroupHex(239, 1, 2, 4);
    LINK_COND c = McastCond("239.1.2.4");

    CLinkBase* pDefault = Link_CreateLinkEx(&c, 1, nullptr);
    ASSERT_NE(nullptr, pDefault) << CoreBase_GetLastError();
    EXPECT_EQ(1u, netnstest::GroupsOn("lo").count(group));
    EXPECT_EQ(0u, netnstest::GroupsOn("v0").count(group));
    Link_DestroyLink(pDefault);

    char list[256] = {0};
    DWORD count = 0;
    ASSERT_TRUE(CoreBase_GetLocalIPList(list, &count, nullptr));
    DWORD index = count;
    for (DWORD i = 0; i < count; ++i) {
        if (std::string(list + 16 * i, strnlen(list + 16 * i, 16)) == "10.9.8.7") index = i;
    }
    ASSERT_LT(index, count) << "10.9.8.7 is not in the core's address table";
    ASSERT_TRUE(CoreBase_SetValidIP(index, 1));

    CLinkBase* pFixed = Link_CreateLinkEx(&c, 1, nullptr);
    ASSERT_NE(nullptr, pFixed) << CoreBase_GetLastError();
    EXPECT_EQ(1u, netnstest::GroupsOn("v0").count(group));
    EXPECT_EQ(0u, netnstest::GroupsOn("lo").count(group));
    Link_DestroyLink(pFixed);
    EXPECT_EQ(0u, netnstest::GroupsOn("v0").count(group));
}

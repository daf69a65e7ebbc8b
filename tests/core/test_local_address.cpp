// Local address tables: filling from adapter lists, refresh, selection, the lists
// handed to callers, and the real machine's addresses against ip(8).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "LocalAddress.h"
#include "dered_test_support.h"
#include "pool_core_fixture.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CLocalAddress;

namespace {

// An adapter list built in the test, in the runtime's own layout.
class AdapterList {
public:
    // The parentheses in new T() zero the structure, so pNext and both address lists start out
    // null. Each adapter is a separate heap object, so the links between them survive when the
    // vector grows.
    QMT_ADAPTER_INFO_T* Add(const BYTE (&mac)[6])
    {
        m_adapters.emplace_back(new QMT_ADAPTER_INFO_T());
        QMT_ADAPTER_INFO_T* p = m_adapters.back().get();
        memcpy(p->byAddress, mac, 6);
        p->dwAddressLength = 6;
        if (m_adapters.size() > 1) m_adapters[m_adapters.size() - 2]->pNext = p;
        return p;
    }
    // The text is stored unchecked, which lets a test feed in addresses that the table must
    // reject.
    void AddIPv4(QMT_ADAPTER_INFO_T* p, const char* text)
    {
        QMT_IP_ADDR_NODE_T* n = NewNode(&p->pIPv4AddrList);
        snprintf(n->u.ipv4.szAddress, sizeof(n->u.ipv4.szAddress), "%s", text);
    }
    // IPv6 goes in as 16 raw bytes, unlike the IPv4 text. The ASSERT leaves only this helper on a
    // bad literal, not the calling test.
    void AddIPv6(QMT_ADAPTER_INFO_T* p, const char* text)
    {
        QMT_IP_ADDR_NODE_T* n = NewNode(&p->pIPv6AddrList);
        ASSERT_EQ(1, inet_pton(AF_INET6, text, n->u.ipv6.byAddress));
    }
    // Null for an empty list. The pointer is borrowed and is good only while this object lives.
    const QMT_ADAPTER_INFO_T* Head() const { return m_adapters.empty() ? nullptr : m_adapters[0].get(); }

private:
    // Walks to the tail through a pointer to the link itself, so an empty list needs no special
    // case and addresses keep the order in which they were added.
    QMT_IP_ADDR_NODE_T* NewNode(QMT_IP_ADDR_NODE_T** head)
    {
        m_nodes.emplace_back(new QMT_IP_ADDR_NODE_T());
        QMT_IP_ADDR_NODE_T* n = m_nodes.back().get();
        QMT_IP_ADDR_NODE_T** pp = head;
        while (*pp) pp = &(*pp)->pNext;
        *pp = n;
        return n;
    }
    std::vector<std::unique_ptr<QMT_ADAPTER_INFO_T>> m_adapters;
    std::vector<std::unique_ptr<QMT_IP_ADDR_NODE_T>> m_nodes;
};

// Two different hardware addresses, so a test can tell from which adapter an entry was filled.
const BYTE kMacA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const BYTE kMacB[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Unpacks the flat output: 16 slots of 16 bytes, entry i at offset 16 * i. strnlen keeps the read
// inside a slot even if its text has no terminator. The counters start at 99, so a count that was
// never written cannot pass for an empty list.
std::vector<std::string> IPv4List(CLocalAddress& addr)
{
    char out[256];
    DWORD count = 99, use = 99;
    addr.IPv4List(out, &count, &use);
    std::vector<std::string> v;
    for (DWORD i = 0; i < count; i++) v.emplace_back(std::string(out + 16 * i, strnlen(out + 16 * i, 16)));
    return v;
}

TEST(LocalAddress, SkipsLoopbackAnyAndInvalidTexts)
{
    AdapterList list;
    QMT_ADAPTER_INFO_T* a = list.Add(kMacA);
    for (const char* t : {"127.0.0.1", "0.0.0.0", "300.1.1.1", "10.0.0.7", "abc", "192.168.5.20"}) list.AddIPv4(a, t);
    QMT_ADAPTER_INFO_T* b = list.Add(kMacB);
    list.AddIPv4(b, "172.16.0.1");

    CLocalAddress addr;
    ASSERT_EQ(0, addr.Fill(list.Head()));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.7", "192.168.5.20", "172.16.0.1"}), IPv4List(addr));
    EXPECT_EQ(inet_addr("10.0.0.7"), addr.IPv4Entry(0).dwAddr);  // network byte order
    EXPECT_EQ(0, memcmp(kMacB, addr.IPv4Entry(2).byMac, 6));
    EXPECT_EQ(1, addr.IPv4Entry(2).byValid);
    EXPECT_EQ(0, addr.IPv4Entry(3).byValid);
}

// Fills one object twice, from three IPv4 and two IPv6 addresses down to a single IPv4 one.
// Whatever the second fill does not overwrite must become invalid, or callers would still be
// offered addresses that are gone.
TEST(LocalAddress, SmallerRefreshClearsWhatItNoLongerFills)
{
    AdapterList big;
    QMT_ADAPTER_INFO_T* a = big.Add(kMacA);
    for (const char* t : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) big.AddIPv4(a, t);
    big.AddIPv6(a, "fe80::1");
    big.AddIPv6(a, "fe80::2");
    CLocalAddress addr;
    ASSERT_EQ(0, addr.Fill(big.Head()));
    ASSERT_EQ(3u, IPv4List(addr).size());

    AdapterList small;
    QMT_ADAPTER_INFO_T* b = small.Add(kMacB);
    small.AddIPv4(b, "10.0.0.9");
    ASSERT_EQ(0, addr.Fill(small.Head()));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.9"}), IPv4List(addr));
    EXPECT_EQ(0, addr.IPv4Entry(1).byValid);
    EXPECT_EQ(0, addr.IPv6Entry(0).byValid);
    BYTE out[256];
    DWORD count = 9;
    // The third argument is optional: null is accepted when the caller does not want the index in
    // use.
    addr.IPv6List(out, &count, nullptr);
    EXPECT_EQ(0u, count);
}

TEST(LocalAddress, OnlyIPv6StillSucceedsAndNothingFails53)
{
    AdapterList v6;
    QMT_ADAPTER_INFO_T* a = v6.Add(kMacA);
    // The loopback address comes first, so 2001:db8::5 must move up to entry 0 and entry 1 must
    // stay empty.
    v6.AddIPv6(a, "::1");
    v6.AddIPv6(a, "2001:db8::5");
    CLocalAddress addr;
    EXPECT_EQ(0, addr.Fill(v6.Head()));
    EXPECT_TRUE(IPv4List(addr).empty());
    EXPECT_EQ(1, addr.IPv6Entry(0).byValid);  // ::1 skipped
    EXPECT_EQ(0, addr.IPv6Entry(1).byValid);

    AdapterList none;
    QMT_ADAPTER_INFO_T* b = none.Add(kMacB);
    none.AddIPv4(b, "0.0.0.0");
    CoreBase_SetLastError(0);
    EXPECT_EQ(-1, addr.Fill(none.Head()));
    EXPECT_EQ(53u, CoreBase_GetLastError());
    EXPECT_EQ(-1, addr.Fill(nullptr));
}

TEST(LocalAddress, SelectCompareAllSixteenBytesOfIPv6)
{
    AdapterList list;
    QMT_ADAPTER_INFO_T* a = list.Add(kMacA);
    list.AddIPv4(a, "10.1.2.3");
    list.AddIPv6(a, "fe80::1");
    QMT_ADAPTER_INFO_T* b = list.Add(kMacB);
    list.AddIPv6(b, "fe80::2");
    CLocalAddress addr;
    ASSERT_EQ(0, addr.Fill(list.Head()));

    // Both addresses begin fe 80 00: a string compare would stop at the zero byte.
    BYTE want[16];
    inet_pton(AF_INET6, "fe80::2", want);
    // fe80::1 and fe80::2 differ only in their last byte. The hardware address read next proves
    // that the second entry was chosen, since it belongs to the other adapter.
    ASSERT_TRUE(addr.Select(want, 0, TRUE));
    BYTE mac[6], got[16];
    addr.SelectedMac(mac, TRUE);
    EXPECT_EQ(0, memcmp(kMacB, mac, 6));
    addr.SelectedIPv6(got);
    EXPECT_EQ(0, memcmp(want, got, 16));
    inet_pton(AF_INET6, "fe80::3", want);
    EXPECT_FALSE(addr.Select(want, 0, TRUE));

    // IPv4 by number (host order); 127.0.0.1 selects entry 0 though it is never listed.
    EXPECT_TRUE(addr.Select(nullptr, 0x0A010203, FALSE));
    EXPECT_FALSE(addr.Select(nullptr, 0x0A010204, FALSE));
    EXPECT_TRUE(addr.Select(nullptr, 0x7F000001, FALSE));
    char ip[16];
    // Entry 0 is the selection after the loopback number, so the real address comes back and not
    // 127.0.0.1.
    addr.SelectedIP(ip);
    EXPECT_STREQ("10.1.2.3", ip);
}

// One call of SetValid with its result and the last error expected after it; an error of 0 means
// the cleared code was left alone.
struct ValidCase {
    DWORD index;
    BOOL ipv6;
    int32_t result;
    DWORD error;
};

class LocalAddressSetValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(LocalAddressSetValid, IndexMustNameAValidEntryBelow16)
{
    AdapterList list;
    QMT_ADAPTER_INFO_T* a = list.Add(kMacA);
    // Twenty addresses are offered, so index 16 is refused because of the limit and not for want
    // of addresses.
    for (int i = 0; i < 20; i++) list.AddIPv4(a, ("10.0.0." + std::to_string(i + 1)).c_str());
    list.AddIPv6(a, "2001:db8::1");
    CLocalAddress addr;
    ASSERT_EQ(0, addr.Fill(list.Head()));
    const ValidCase& c = GetParam();
    CoreBase_SetLastError(0);
    EXPECT_EQ(c.result, addr.SetValid(c.index, TRUE, c.ipv6));
    EXPECT_EQ(c.error, CoreBase_GetLastError());
    // A refused index must not switch the chosen address on.
    EXPECT_EQ(c.result == 0 ? 1u : 0u, addr.IsUseValidIP());
    if (c.result == 0) {
        EXPECT_EQ(c.ipv6 ? 1u : 0u, addr.GetValidFamily());
    }
}

// Index 1 is good for IPv4 but refused for IPv6, because the list has a single IPv6 address:
// validity is judged per family.
INSTANTIATE_TEST_SUITE_P(Table, LocalAddressSetValid,
                         ::testing::Values(ValidCase{0, FALSE, 0, 0}, ValidCase{15, FALSE, 0, 0},
                                           ValidCase{16, FALSE, -1, 17}, ValidCase{0, TRUE, 0, 0},
                                           ValidCase{1, TRUE, -1, 17}, ValidCase{200, TRUE, -1, 17}));

TEST(LocalAddress, ListsStopAtSixteenAndAtTheFirstEmptyEntry)
{
    AdapterList list;
    QMT_ADAPTER_INFO_T* a = list.Add(kMacA);
    for (int i = 0; i < 20; i++) list.AddIPv4(a, ("10.0.0." + std::to_string(i + 1)).c_str());
    CLocalAddress addr;
    ASSERT_EQ(0, addr.Fill(list.Head()));
    auto v = IPv4List(addr);
    ASSERT_EQ(16u, v.size());
    EXPECT_EQ("10.0.0.16", v[15]);
}

// RefreshDue is more than a query: a TRUE answer also records the time, so asking again at once
// gives FALSE. A caller that gets TRUE must do the refresh, as the next chance is four seconds
// away unless Reset comes first.
TEST(LocalAddress, RefreshAtMostEveryFourSecondsUntilReset)
{
    CLocalAddress addr;
    EXPECT_TRUE(addr.RefreshDue());
    EXPECT_FALSE(addr.RefreshDue());
    addr.Reset();
    EXPECT_TRUE(addr.RefreshDue());
}

// The machine's own addresses, read through the initialised core, against ip(8).
using LocalAddressCore = pooltest::PoolCoreTest;

// The addresses ip(8) lists for one family ("-4" or "-6"), less the loopback ones.
std::set<std::string> AddressesFromIp(const std::string& family, bool (*isLoopback)(const std::string&))
{
    std::string out;
    EXPECT_EQ(0, dtest::RunCommand("ip " + family + " -o addr show | awk '{print $4}' | cut -d/ -f1", &out));
    std::set<std::string> addresses;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && !isLoopback(line)) addresses.insert(line);
    }
    return addresses;
}

TEST_F(LocalAddressCore, IPv4ListMatchesIp)
{
    const std::set<std::string> expected =
        AddressesFromIp("-4", [](const std::string& a) { return a.rfind("127.", 0) == 0; });
    char list[256];
    // The non-zero fill makes the loop further down meaningful: bytes behind the last entry are
    // zero only if the call cleared them.
    memset(list, 0x5A, sizeof(list));
    DWORD count = 99, use = 99;
    ASSERT_TRUE(CoreBase_GetLocalIPList(list, &count, &use));
    EXPECT_EQ(0u, CoreBase_GetLastError());
    // No address has been chosen yet, and the index in use then reads 0.
    EXPECT_EQ(0u, use);
    std::set<std::string> got;
    for (DWORD i = 0; i < count; i++) got.insert(std::string(list + 16 * i, strnlen(list + 16 * i, 16)));
    // A machine with more than 16 addresses gets a shortened list, so equality can be asked only
    // up to that number.
    if (expected.size() <= 16) {
        EXPECT_EQ(expected, got);
    }
    for (DWORD i = count * 16; i < sizeof(list); i++) ASSERT_EQ(0, list[i]) << i;

    EXPECT_FALSE(CoreBase_GetLocalIPList(nullptr, &count, &use));
    EXPECT_EQ(17u, CoreBase_GetLastError());
    // A machine with nothing but loopback has no entry 0 to choose, so this part is skipped there.
    if (count > 0) {
        EXPECT_TRUE(CoreBase_SetValidIP(0, 1));
        EXPECT_TRUE(CoreBase_IsUseValidIP());
        char ip[16] = {0};
        EXPECT_EQ(0, CoreBase_GetLocalIP(ip));
        EXPECT_STREQ(std::string(list, strnlen(list, 16)).c_str(), ip);
    }
    EXPECT_FALSE(CoreBase_SetValidIP(16, 1));
    EXPECT_EQ(17u, CoreBase_GetLastError());
}

TEST_F(LocalAddressCore, IPv6ListMatchesIp)
{
    // IPv6 has a single loopback address, so an exact match is enough where IPv4 needs the whole
    // 127 prefix.
    const std::set<std::string> expected = AddressesFromIp("-6", [](const std::string& a) { return a == "::1"; });
    BYTE list[256];
    DWORD count = 99;
    ASSERT_TRUE(CoreBase_GetLocalIPv6List(list, &count, nullptr));
    std::set<std::string> got;
    for (DWORD i = 0; i < count; i++) {
        char text[INET6_ADDRSTRLEN];
        // Converted to text because ip prints text; both sides must use the same shortened
        // spelling to compare equal.
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, list + 16 * i, text, sizeof(text)));
        got.insert(text);
    }
    if (expected.size() <= 16) {
        EXPECT_EQ(expected, got);
    }
}

// Calls Init and Fini itself instead of using the fixture, because what it checks is the state
// left after Fini. The control object is still used then, so it has to outlive the shutdown.
TEST(LocalAddressFini, DefaultsBackAfterFini)
{
    CCoreGlobalCtrlBase* pCtrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    pCtrl->SetAsyncIO(0);
    ASSERT_TRUE(CoreBase_Init());
    DWORD count = 0;
    char list[256];
    CoreBase_GetLocalIPList(list, &count, nullptr);
    if (count > 0) {
        // Makes the flag non-zero first, so the check after Fini shows a real reset.
        ASSERT_TRUE(CoreBase_SetValidIP(0, 1));
    }
    CoreBase_Fini();
    EXPECT_EQ(0u, pCtrl->IsUseValidIP());
    EXPECT_EQ(0, pCtrl->GetLocalAddress()->IPv4Entry(0).byValid);
    // The refresh stamp went with the tables: the next Init reads the adapters again.
    EXPECT_TRUE(pCtrl->GetLocalAddress()->RefreshDue());
}

}  // namespace

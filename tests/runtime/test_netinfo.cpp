// Adapter list, MAC lookup, name resolution and host name, checked against
// the system's own tools (ip, getent, hostname).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QMT.h"
#include "dered_test_support.h"

namespace {

// Both sources of adapter data are reduced to this shape so they can be compared field by field.
// The vectors compare in order, while the ipv6 set ignores order and repeats. The gateways and the
// dhcpServer flag are filled from the library's list; the side read from ip leaves them at their
// defaults.
struct AdapterView {
    uint32_t index = 0;
    std::string name;
    std::string mac;                // "aa:bb:..." or ""
    std::vector<std::string> ipv4;  // "address/mask"
    std::vector<std::string> gateways;
    std::set<std::string> ipv6;
    bool dhcpServer = false;
};

// Each byte after the first brings its own colon, so there is no separator to trim at the end. A
// length of 0 gives "", which is how an adapter without a hardware address compares.
std::string MacText(const uint8_t* b, uint32_t n)
{
    std::string s;
    // Room for the longest piece, a colon with two hex digits, and its terminator.
    char part[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(part, sizeof(part), i == 0 ? "%02x" : ":%02x", b[i]);
        s += part;
    }
    return s;
}

// inet_ntop writes the short lower-case form, such as 2001:db8:1::1, so the text can be compared
// directly with what ip prints. The buffer starts zeroed, so a failed conversion gives an empty
// string.
std::string V6Text(const uint8_t* b)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, b, text, sizeof(text));
    return text;
}

// Copies what the tests compare out of the library's linked list and then frees it, so the
// returned views hold no pointers into that list. The checks are EXPECTs because ASSERT cannot be
// used in a function that returns a value. If the call fails and leaves the list null, the result
// is empty and the free is called with null.
std::vector<AdapterView> OurAdapters()
{
    QMT_ADAPTER_INFO_T* list = nullptr;
    EXPECT_EQ(QMT_GetAdapterInfo(&list), 0);
    std::vector<AdapterView> out;
    for (QMT_ADAPTER_INFO_T* a = list; a != nullptr; a = a->pNext) {
        AdapterView v;
        v.index = a->dwIndex;
        v.name = a->szAdapterName;
        EXPECT_STREQ(a->szDescription, a->szAdapterName);
        EXPECT_LE(a->dwAddressLength, 8u);
        EXPECT_EQ(a->dwDhcpEnabled, 0u);
        v.mac = MacText(a->byAddress, a->dwAddressLength);
        for (QMT_IP_ADDR_NODE_T* n = a->pIPv4AddrList; n != nullptr; n = n->pNext)
            v.ipv4.push_back(std::string(n->u.ipv4.szAddress) + "/" + n->u.ipv4.szMask);
        for (QMT_IP_ADDR_NODE_T* n = a->pGatewayList; n != nullptr; n = n->pNext)
            v.gateways.push_back(n->u.ipv4.szAddress);
        for (QMT_IP_ADDR_NODE_T* n = a->pIPv6AddrList; n != nullptr; n = n->pNext) {
            v.ipv6.insert(V6Text(n->u.ipv6.byAddress));
            // The sixteen bytes of byZero, next to the address in the node, must all be zero.
            static const uint8_t zero[16] = {};
            EXPECT_EQ(memcmp(n->u.ipv6.byZero, zero, 16), 0);
        }
        v.dhcpServer = a->pDhcpServer != nullptr;
        out.push_back(v);
    }
    EXPECT_EQ(QMT_FreeAdapterInfo(list), 0);
    return out;
}

// `ip -j addr show`, reduced by python to one line per interface:
// index|name|mac|v4/mask,...|v6,...   (loopback left out)
const char* kIpToLines = R"PY(
import ipaddress, json, subprocess, sys
for i in json.loads(subprocess.check_output(['ip', '-j', 'addr', 'show'])):
    if i.get('link_type') == 'loopback' or 'LOOPBACK' in i.get('flags', []):
        continue
    v4 = []; v6 = []
    for a in i.get('addr_info', []):
        if a['family'] == 'inet':
            mask = str(ipaddress.IPv4Network('0.0.0.0/%d' % a['prefixlen']).netmask)
            v4.append(a['local'] + '/' + mask)
        elif a['family'] == 'inet6':
            v6.append(a['local'])
    mac = i.get('address', '') if i.get('link_type') not in ('none',) else ''
    print('%d|%s|%s|%s|%s' % (i['ifindex'], i['ifname'], mac, ','.join(v4), ','.join(v6)))
)PY";

// Splits on one character and keeps empty fields, since the position of a field carries its
// meaning. An empty input gives no parts at all, not one empty part.
std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline reports no empty field after a final separator, so it is added here. "2|a1|mac|v4|"
    // therefore gives five parts with the last one empty, which is the line of an interface
    // without IPv6 addresses and would otherwise be rejected by IpAdapters.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// Writes the Python script to a temporary directory, runs it and parses one adapter from each
// output line. A child process inherits the network namespace of its caller, so after the fixture
// has switched namespaces this reports the adapters inside the new one. If the script cannot be
// created the result is an empty list and a recorded failure.
std::vector<AdapterView> IpAdapters()
{
    std::string out;
    std::string dir = dtest::TempDir("netinfo_ip");
    std::string script = dir + "/ip_lines.py";
    FILE* f = fopen(script.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    fputs(kIpToLines, f);
    fclose(f);
    EXPECT_EQ(dtest::RunCommand(dtest::Python3() + " " + script, &out), 0);
    std::vector<AdapterView> list;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> p = Split(line, '|');
        // The fields are read by index below, so a line with any other number of parts is reported
        // and skipped.
        if (p.size() != 5) {
            ADD_FAILURE() << "bad line " << line;
            continue;
        }
        AdapterView v;
        v.index = (uint32_t)std::stoul(p[0]);
        v.name = p[1];
        v.mac = p[2];
        if (!p[3].empty()) v.ipv4 = Split(p[3], ',');
        // The library lists an adapter without an IPv4 address as a single all-zero entry with a
        // zero mask. The same entry is added here so that the two vectors are equal, as for a1 in
        // the namespace tests.
        if (v.ipv4.empty()) v.ipv4.push_back("0.0.0.0/0.0.0.0");
        if (!p[4].empty())
            for (const std::string& a : Split(p[4], ',')) v.ipv6.insert(a);
        list.push_back(v);
    }
    return list;
}

// Compares by position, so both lists have to be in the same order. Gateways are left out because
// the ip side does not collect them.
void ExpectSameAdapters(const std::vector<AdapterView>& ours, const std::vector<AdapterView>& theirs)
{
    // This must be an ASSERT: the loop indexes both lists with the size of the first one. It
    // leaves this function only, and the calling test goes on.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // Adds the adapter name to failure messages from this round of the loop.
        SCOPED_TRACE(theirs[i].name);
        EXPECT_EQ(ours[i].index, theirs[i].index);
        EXPECT_EQ(ours[i].name, theirs[i].name);
        EXPECT_EQ(ours[i].mac, theirs[i].mac);
        EXPECT_EQ(ours[i].ipv4, theirs[i].ipv4);
        EXPECT_EQ(ours[i].ipv6, theirs[i].ipv6);
        EXPECT_FALSE(ours[i].dhcpServer);
    }
}

// Uses whatever adapters the machine has. The two lists are taken one after the other, so an
// address or interface that changes in between shows up as a mismatch.
TEST(NetInfo, AdapterListMatchesIpAddrShow)
{
    std::vector<AdapterView> theirs = IpAdapters();
    std::vector<AdapterView> ours = OurAdapters();
    ExpectSameAdapters(ours, theirs);
}

// Null is accepted as an empty list when freeing, but a null output pointer makes the query fail
// with -1.
TEST(NetInfo, FreeAdapterInfoAcceptsNull)
{
    EXPECT_EQ(QMT_FreeAdapterInfo(nullptr), 0);
    EXPECT_EQ(QMT_GetAdapterInfo(nullptr), -1);
}

// A network namespace of our own, entered by this test process, with two
// adapters of known addresses. Skipped where namespaces cannot be made.
class NetNamespace : public ::testing::Test {
protected:
    // Builds the namespace with ip and then moves the calling thread into it. A skip at either
    // stage returns from here without running the test body, but gtest still calls TearDown, so
    // the members must always tell how far the setup got.
    void SetUp() override
    {
        // The process id keeps two test processes running at the same time from using the same
        // namespace name.
        m_name = "dtest_netinfo_" + std::to_string(getpid());
        const std::string n = " -n " + m_name + " ";
        std::string cmds = "ip netns add " + m_name + " && ip" + n +
                           "link add a0 address 02:11:22:33:44:55 type veth peer name a1 address 02:11:22:33:44:66" +
                           " && ip" + n + "link set a0 up && ip" + n + "link set a1 up" + " && ip" + n +
                           "addr add 198.51.100.1/24 dev a0" + " && ip" + n + "addr add 198.51.100.9/25 dev a0" +
                           " && ip" + n + "addr add 2001:db8:1::1/64 dev a0 nodad" + " && ip" + n +
                           "addr add 2001:db8:2::1/64 dev a1 nodad" + " && ip" + n +
                           "route add default via 198.51.100.254 dev a0";
        // A chain that failed halfway can leave the namespace behind, so it is deleted before the
        // test is skipped.
        if (dtest::RunCommand("(" + cmds + ") >/dev/null 2>&1") != 0) {
            dtest::RunCommand("ip netns del " + m_name + " >/dev/null 2>&1");
            GTEST_SKIP() << "network namespaces are not available here";
        }
        // Opened before setns, because afterwards this path would lead to the new namespace and
        // the way back would be lost. Close-on-exec keeps the descriptor out of the commands the
        // tests start.
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int ns = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        // On failure only the descriptor of the new namespace is closed here; m_home stays open
        // for TearDown to close.
        if (m_home < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) close(ns);
            dtest::RunCommand("ip netns del " + m_name + " >/dev/null 2>&1");
            GTEST_SKIP() << "cannot enter a network namespace";
        }
        // The thread's membership keeps the namespace alive, so its descriptor is no longer
        // needed.
        close(ns);
        m_entered = true;
    }
    // Also runs after a skipped setup, so each step depends on what SetUp managed to do. The
    // thread returns home before the name is deleted, since a namespace that still has a member
    // outlives its name.
    void TearDown() override
    {
        if (m_entered) {
            EXPECT_EQ(setns(m_home, CLONE_NEWNET), 0);
        }
        if (m_home >= 0) close(m_home);
        if (!m_name.empty()) dtest::RunCommand("ip netns del " + m_name + " >/dev/null 2>&1");
    }

    std::string m_name;
    // Descriptor of the namespace the process started in, or -1 while it is not open.
    int m_home = -1;
    // Set only after setns succeeded, so TearDown does not try to leave a namespace it was never
    // in.
    bool m_entered = false;
};

// Checks the list against the addresses given in SetUp first, and then against ip, so an error
// shared by both sources would still be noticed.
TEST_F(NetNamespace, TwoAdaptersInIndexOrderWithTheirOwnAddresses)
{
    std::vector<AdapterView> ours = OurAdapters();
    // An ASSERT, because the checks below index both entries.
    ASSERT_EQ(ours.size(), 2u) << "loopback is left out";
    // veth peers: a1 is made first and has the lower index.
    EXPECT_EQ(ours[0].name, "a1");
    EXPECT_EQ(ours[1].name, "a0");
    EXPECT_LT(ours[0].index, ours[1].index);

    const AdapterView& a1 = ours[0];
    EXPECT_EQ(a1.mac, "02:11:22:33:44:66");
    EXPECT_EQ(a1.ipv4, std::vector<std::string>{"0.0.0.0/0.0.0.0"}) << "no IPv4 address is listed as 0.0.0.0";
    EXPECT_TRUE(a1.gateways.empty());
    // Looks for the one address instead of comparing the whole set, since an interface that is up
    // can also carry a link-local address.
    EXPECT_EQ(a1.ipv6.count("2001:db8:2::1"), 1u);
    EXPECT_EQ(a1.ipv6.count("2001:db8:1::1"), 0u) << "IPv6 addresses stay with their own adapter";

    const AdapterView& a0 = ours[1];
    EXPECT_EQ(a0.mac, "02:11:22:33:44:55");
    EXPECT_EQ(a0.ipv4, (std::vector<std::string>{"198.51.100.1/255.255.255.0", "198.51.100.9/255.255.255.128"}));
    EXPECT_EQ(a0.gateways, std::vector<std::string>{"198.51.100.254"});
    EXPECT_EQ(a0.ipv6.count("2001:db8:1::1"), 1u);

    // And the same as ip reports inside the namespace.
    ExpectSameAdapters(ours, IpAdapters());
}

// Walks the raw list because the type is not part of AdapterView. Counting the entries keeps an
// empty list from passing.
TEST_F(NetNamespace, AdapterTypeIsEthernet)
{
    QMT_ADAPTER_INFO_T* list = nullptr;
    ASSERT_EQ(QMT_GetAdapterInfo(&list), 0);
    int n = 0;
    for (QMT_ADAPTER_INFO_T* a = list; a != nullptr; a = a->pNext, ++n) {
        EXPECT_EQ(a->dwType, (uint32_t)QMT_IF_TYPE_ETHERNET);
        EXPECT_EQ(a->dwAddressLength, 6u);
    }
    EXPECT_EQ(n, 2);
    QMT_FreeAdapterInfo(list);
}

// The length goes in as the room in the buffer, 8, and comes back as the length of the address, 6.
// The 0xEE filling shows which bytes the call has written.
TEST_F(NetNamespace, MacOfTheAdapterWhoseFirstAddressMatches)
{
    uint8_t mac[8];
    memset(mac, 0xEE, sizeof(mac));
    uint32_t len = sizeof(mac);
    ASSERT_EQ(QMT_GetMacAddr("198.51.100.1", mac, &len), 0);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(MacText(mac, 6), "02:11:22:33:44:55");
    EXPECT_EQ(mac[6], 0xEE) << "nothing past the adapter's own length";

    // Only the first address of an adapter is compared.
    len = sizeof(mac);
    EXPECT_EQ(QMT_GetMacAddr("198.51.100.9", mac, &len), -1);
    EXPECT_EQ(len, 6u);
}

// Room for 4 bytes is too little for a 6-byte address: the call fails, writes no part of it and
// reports 6. A caller can therefore ask again with the length it got back.
TEST_F(NetNamespace, MacLookupNeverWritesPastTheCallersLength)
{
    uint8_t mac[8];
    memset(mac, 0xEE, sizeof(mac));
    uint32_t len = 4;
    EXPECT_EQ(QMT_GetMacAddr("198.51.100.1", mac, &len), -1);
    EXPECT_EQ(len, 6u) << "the length needed";
    for (uint8_t b : mac) EXPECT_EQ(b, 0xEE);

    // Exactly enough room succeeds, and the byte after the address keeps its filling.
    len = 6;
    EXPECT_EQ(QMT_GetMacAddr("198.51.100.1", mac, &len), 0);
    EXPECT_EQ(MacText(mac, len), "02:11:22:33:44:55");
    EXPECT_EQ(mac[6], 0xEE);
}

// Neither adapter has this address. The length changes from 8 to 6 even so, and only the buffer
// stays as it was, so the length alone does not tell success from failure.
TEST_F(NetNamespace, MacOfUnknownAddressLeavesTheOutputAlone)
{
    uint8_t mac[8];
    memset(mac, 0xEE, sizeof(mac));
    uint32_t len = 8;
    EXPECT_EQ(QMT_GetMacAddr("203.0.113.7", mac, &len), -1);
    EXPECT_EQ(len, 6u);
    for (uint8_t b : mac) EXPECT_EQ(b, 0xEE);
}

// Each of the first four calls has one bad argument, the fourth being a buffer length of zero.
TEST(NetInfo, MacLookupRefusesBadArguments)
{
    uint8_t mac[8];
    uint32_t len = 8;
    uint32_t zero = 0;
    EXPECT_EQ(QMT_GetMacAddr(nullptr, mac, &len), -1);
    EXPECT_EQ(QMT_GetMacAddr("127.0.0.1", nullptr, &len), -1);
    EXPECT_EQ(QMT_GetMacAddr("127.0.0.1", mac, nullptr), -1);
    EXPECT_EQ(QMT_GetMacAddr("127.0.0.1", mac, &zero), -1);
    // Loopback is not an adapter.
    EXPECT_EQ(QMT_GetMacAddr("127.0.0.1", mac, &len), -1);
}

// Collects the resolved addresses as text. The set merges an address that is listed several times,
// for example once for each socket type. A failed lookup gives an empty set without recording a
// failure, so callers have to compare it with a set that is not empty.
std::set<std::string> OurAddresses(const char* node, const QMT_ADDRINFO_T* hints)
{
    QMT_ADDRINFO_T* list = nullptr;
    std::set<std::string> out;
    if (QMT_GetAddressInfo(node, nullptr, hints, &list) != 0) return out;
    for (QMT_ADDRINFO_T* a = list; a != nullptr; a = a->pNext) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->iFamily == QMT_AF_INET) {
            EXPECT_EQ(a->struAddr.family, QMT_AF_INET);
            inet_ntop(AF_INET, &a->struAddr.u.v4.addr, text, sizeof(text));
        } else if (a->iFamily == QMT_AF_INET6) {
            EXPECT_EQ(a->struAddr.family, QMT_AF_INET6);
            inet_ntop(AF_INET6, a->struAddr.u.v6.addr, text, sizeof(text));
        } else {
            // The text stays empty for any other family, so "" also ends up in the set.
            ADD_FAILURE() << "family " << a->iFamily;
        }
        out.insert(text);
    }
    QMT_FreeAddressInfo(list);
    return out;
}

// getent ahosts prints a line for each address and socket type; awk keeps the address and sort -u
// drops the repeats, which matches what the set does on our side.
TEST(NetInfo, ResolvesLikeGetent)
{
    std::string out;
    ASSERT_EQ(dtest::RunCommand("getent ahosts localhost | awk '{print $1}' | sort -u", &out), 0);
    std::set<std::string> theirs;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) theirs.insert(line);
    // Without this check, two failed lookups would compare as equal empty sets.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(OurAddresses("localhost", nullptr), theirs) << "no hints resolve like zeroed hints";
}

// Runs the same checks on an IPv4 and an IPv6 literal, so that the family asked for must show in
// the entry and in the address inside it.
TEST(NetInfo, HintsSelectFamilyAndCarryThePort)
{
    struct Case {
        const char* node;
        int32_t family;
        const char* expect;
    };
    const Case cases[] = {
        {"127.0.0.1", QMT_AF_INET, "127.0.0.1"},
        {"::1", QMT_AF_INET6, "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        QMT_ADDRINFO_T hints{};
        hints.iFamily = c.family;
        hints.iSockType = 1;  // stream
        // Host and port are both given as numbers, so the result does not depend on a name
        // service.
        hints.iFlags = QMT_AI_NUMERICHOST | QMT_AI_NUMERICSERV;
        QMT_ADDRINFO_T* list = nullptr;
        ASSERT_EQ(QMT_GetAddressInfo(c.node, "8080", &hints, &list), 0);
        ASSERT_NE(list, nullptr);
        // One literal address and one socket type give a single entry. Without the type, the same
        // address could be listed once for each type.
        EXPECT_EQ(list->pNext, nullptr);
        EXPECT_EQ(list->iFamily, c.family);
        EXPECT_EQ(list->iSockType, 1);
        EXPECT_EQ(list->struAddr.family, c.family);
        // The port is stored in network order: 8080 is 0x1F90 and lies in memory as 1F 90, so it
        // has to be converted before comparing.
        EXPECT_EQ(QMT_Ntohs(list->struAddr.port), 8080);
        QMT_FreeAddressInfo(list);
        EXPECT_EQ(OurAddresses(c.node, &hints), std::set<std::string>{c.expect});
    }
}

// Only the first entry is checked for the name. The test expects localhost to be its own canonical
// name, which depends on how the machine resolves it.
TEST(NetInfo, CanonicalNameIsCopied)
{
    QMT_ADDRINFO_T hints{};
    hints.iFamily = QMT_AF_INET;
    hints.iFlags = QMT_AI_CANONNAME;
    QMT_ADDRINFO_T* list = nullptr;
    ASSERT_EQ(QMT_GetAddressInfo("localhost", nullptr, &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->pCanonName, nullptr);
    EXPECT_STREQ(list->pCanonName, "localhost");
    QMT_FreeAddressInfo(list);
}

TEST(NetInfo, UnresolvableNameFails)
{
    QMT_ADDRINFO_T hints{};
    hints.iFlags = QMT_AI_NUMERICHOST;
    // Starts as a non-null value that points nowhere, so the null check after the failed call
    // proves that the call itself cleared it. It must not be followed or freed.
    QMT_ADDRINFO_T* list = reinterpret_cast<QMT_ADDRINFO_T*>(1);
    EXPECT_EQ(QMT_GetAddressInfo("not-an-address", nullptr, &hints, &list), -1);
    EXPECT_EQ(list, nullptr);
    // The address is a valid literal this time, so the failure comes from the unknown family.
    hints.iFamily = 99;
    EXPECT_EQ(QMT_GetAddressInfo("127.0.0.1", nullptr, &hints, &list), -1);
    EXPECT_EQ(QMT_GetAddressInfo("127.0.0.1", nullptr, nullptr, nullptr), -1);
}

// The command ends its output with a line break, which has to be removed before the names can be
// equal.
TEST(NetInfo, HostNameMatchesHostnameCommand)
{
    std::string out;
    ASSERT_EQ(dtest::RunCommand("hostname", &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    char name[256];
    ASSERT_EQ(QMT_GetHostName(name, sizeof(name)), 0);
    EXPECT_EQ(out, name);
    // A size of zero has no room even for the terminator, and a null buffer is refused whatever
    // size is given.
    EXPECT_EQ(QMT_GetHostName(name, 0), -1);
    EXPECT_EQ(QMT_GetHostName(nullptr, 10), -1);
}

// Looks at the bytes in memory, because a round trip alone would also succeed if the conversions
// did nothing. 0x1234 must lie as 12 34 on any host; on a little-endian one the converted value
// reads as 0x3412.
TEST(NetInfo, ByteOrderIsNetworkOrder)
{
    uint16_t s = QMT_Htons(0x1234);
    uint32_t l = QMT_Htonl(0x01020304);
    const uint8_t* sb = reinterpret_cast<const uint8_t*>(&s);
    const uint8_t* lb = reinterpret_cast<const uint8_t*>(&l);
    EXPECT_EQ(sb[0], 0x12);
    EXPECT_EQ(sb[1], 0x34);
    EXPECT_EQ(lb[0], 0x01);
    EXPECT_EQ(lb[3], 0x04);
    EXPECT_EQ(QMT_Ntohs(s), 0x1234);
    EXPECT_EQ(QMT_Ntohl(l), 0x01020304u);
}

}  // namespace

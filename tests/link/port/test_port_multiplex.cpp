// The port-multiplex list.
#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ComInterfaceCoreBase.h"
#include "PortMultiplexList.h"

using namespace Kavrin;

namespace {

// A colon in the text selects IPv6. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
PORT_MULTI_KEY Key(const char* ip, uint16_t port)
{
    QMT_ADDR_T addr;
    const bool v6 = std::strchr(ip, ':') != nullptr;
    EXPECT_EQ(0, QMT_MakeAddrByString(v6 ? QMT_AF_INET6 : QMT_AF_INET, ip, port, &addr));
    PORT_MULTI_KEY key;
    EXPECT_TRUE(PortMulti_MakeKey(&addr, &key));
    return key;
}

class PortMultiplexTest : public ::testing::Test {
protected:
    // The lock has to exist before the list, since CreatList refuses without it. TearDown goes the
    // other way round.
    void SetUp() override
    {
        ASSERT_TRUE(m_list.CreateLock());
        ASSERT_TRUE(m_list.CreatList());
    }
    void TearDown() override
    {
        m_list.DeleteList();
        m_list.DestroyLock();
    }
    CPortMultiplexList m_list;
};

// The 28 bytes hold an IPv4 address at 0 to 3, an IPv6 address at 4 to 19 and the port at 24 and
// 25, high byte first; the rest is zero. Port 0x1234 gives 12 34, and port 80 shows only in byte
// 25.
TEST(PortMultiKey, LayoutOfIPv4AndIPv6Destinations)
{
    PORT_MULTI_KEY k4 = Key("10.1.2.3", 0x1234);
    const BYTE want4[28] = {10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0};
    EXPECT_EQ(0, std::memcmp(want4, k4.byKey, 28));
    PORT_MULTI_KEY k6 = Key("fd00::2", 80);
    BYTE want6[28] = {0};
    want6[4] = 0xfd;
    want6[19] = 0x02;
    want6[25] = 80;
    EXPECT_EQ(0, std::memcmp(want6, k6.byKey, 28));
    QMT_ADDR_T other{};
    // A family that is neither IPv4 nor IPv6 yields no key.
    other.family = 7;
    PORT_MULTI_KEY k;
    EXPECT_FALSE(PortMulti_MakeKey(&other, &k));
}

TEST(PortMultiNoLock, EveryOperationRefusesWithoutALock)
{
    CPortMultiplexList list;
    PORT_MULTI_KEY k = Key("10.0.0.1", 1);
    WORD wPort = 0;
    // Starts at a value other than zero, so the check below proves that DeleteAddr writes the
    // result even when it refuses.
    DWORD dwRemoved = 7;
    EXPECT_FALSE(list.CreatList());
    EXPECT_FALSE(list.InsertNode(100, &k));
    EXPECT_FALSE(list.GetMultiplexPort(&k, &wPort));
    EXPECT_FALSE(list.DeleteAddr(&k, 100, &dwRemoved));
    EXPECT_EQ(0u, dwRemoved);
    EXPECT_FALSE(list.DeleteList());
    EXPECT_EQ(0, list.PortMultiTotalNum());
    list.PrintList();
}

TEST_F(PortMultiplexTest, LookupOnAnEmptyListFindsNothing)
{
    PORT_MULTI_KEY k = Key("10.0.0.1", 80);
    WORD wPort = 0;
    EXPECT_FALSE(m_list.GetMultiplexPort(&k, &wPort));
    EXPECT_EQ(0, m_list.PortMultiTotalNum());
}

// A lookup looks for a listed port that does not serve the destination yet. With the same key each
// time it fails on 0, 1 and 2 listed ports, and the caller has to insert a new port.
TEST_F(PortMultiplexTest, ThreeLinksToOneDestinationNeedThreePorts)
{
    PORT_MULTI_KEY k = Key("10.0.0.9", 554);
    WORD wPort = 0;
    const WORD ports[] = {5000, 5001, 5002};
    for (WORD p : ports) {
        EXPECT_FALSE(m_list.GetMultiplexPort(&k, &wPort));  // every port serves it already
        ASSERT_TRUE(m_list.InsertNode(p, &k));
    }
    EXPECT_EQ(3, m_list.PortMultiTotalNum());
    // Another destination shares the first port.
    PORT_MULTI_KEY other = Key("10.0.0.10", 554);
    // All three ports could take the other destination; the one inserted first is chosen.
    ASSERT_TRUE(m_list.GetMultiplexPort(&other, &wPort));
    EXPECT_EQ(5000, wPort);
    m_list.PrintList();
}

TEST_F(PortMultiplexTest, FullNodeTakesNo257thAndTheLookupGoesOn)
{
    // A null key is refused and leaves no node behind.
    ASSERT_TRUE(m_list.InsertNode(6000, nullptr) == FALSE);
    PORT_MULTI_KEY first = Key("10.0.0.0", 1);
    ASSERT_TRUE(m_list.InsertNode(6000, &first));
    WORD wPort = 0;
    for (int i = 1; i < PORT_MULTI_MAX_KEYS; ++i) {
        char ip[32];
        std::snprintf(ip, sizeof(ip), "10.0.%d.%d", i / 200, i % 200 + 1);
        PORT_MULTI_KEY k = Key(ip, 1);
        ASSERT_TRUE(m_list.GetMultiplexPort(&k, &wPort)) << i;
        EXPECT_EQ(6000, wPort);
    }
    PORT_MULTI_KEY extra = Key("10.9.9.9", 1);
    EXPECT_FALSE(m_list.GetMultiplexPort(&extra, &wPort));  // 256 keys: full
    // Port 6001 starts with a key that 6000 holds too, which InsertNode allows. The lookup for the
    // extra key then passes the full 6000 and lands here.
    ASSERT_TRUE(m_list.InsertNode(6001, &first));
    ASSERT_TRUE(m_list.GetMultiplexPort(&extra, &wPort));
    EXPECT_EQ(6001, wPort);
    // One place more than the maximum, so a 257th key would show in the returned count.
    std::vector<PORT_MULTI_KEY> keys(PORT_MULTI_MAX_KEYS + 1);
    EXPECT_EQ((DWORD)PORT_MULTI_MAX_KEYS, m_list.GetPortKeys(6000, keys.data(), (DWORD)keys.size()));
    for (int i = 1; i < PORT_MULTI_MAX_KEYS; ++i) {
        // Strictly less also rules out the same key being stored twice.
        EXPECT_LT(std::memcmp(keys[i - 1].byKey, keys[i].byKey, 28), 0) << "keys sorted at " << i;
    }
}

TEST_F(PortMultiplexTest, KeysOfOnePortAreKeptInByteOrder)
{
    // The keys are entered as k2, k1, k3 and must come back as k1, k3, k2. The address bytes lie
    // before the port bytes, so the port decides only between equal addresses.
    PORT_MULTI_KEY k2 = Key("10.0.0.2", 80);
    PORT_MULTI_KEY k1 = Key("10.0.0.1", 80);
    PORT_MULTI_KEY k3 = Key("10.0.0.1", 81);
    ASSERT_TRUE(m_list.InsertNode(7000, &k2));
    WORD wPort = 0;
    ASSERT_TRUE(m_list.GetMultiplexPort(&k1, &wPort));
    ASSERT_TRUE(m_list.GetMultiplexPort(&k3, &wPort));
    PORT_MULTI_KEY keys[4];
    ASSERT_EQ(3u, m_list.GetPortKeys(7000, keys, 4));
    EXPECT_EQ(0, std::memcmp(&keys[0], &k1, 28));
    EXPECT_EQ(0, std::memcmp(&keys[1], &k3, 28));
    EXPECT_EQ(0, std::memcmp(&keys[2], &k2, 28));
}

TEST_F(PortMultiplexTest, RemovingTheLastKeyRemovesTheNode)
{
    PORT_MULTI_KEY a = Key("10.0.0.1", 80);
    PORT_MULTI_KEY b = Key("10.0.0.2", 80);
    ASSERT_TRUE(m_list.InsertNode(8000, &a));
    WORD wPort = 0;
    ASSERT_TRUE(m_list.GetMultiplexPort(&b, &wPort));
    // Neither 0 nor 1, so that both outcomes are seen to be written. The value becomes 1 only when
    // the node itself went with its last key; removing one of several keys succeeds with 0.
    DWORD dwRemoved = 9;
    EXPECT_TRUE(m_list.DeleteAddr(&a, 8000, &dwRemoved));
    EXPECT_EQ(0u, dwRemoved);  // b still uses the port
    EXPECT_EQ(1, m_list.PortMultiTotalNum());
    EXPECT_FALSE(m_list.DeleteAddr(&a, 8000, &dwRemoved));  // gone already
    EXPECT_EQ(0u, dwRemoved);
    EXPECT_FALSE(m_list.DeleteAddr(&b, 8001, &dwRemoved));  // no such port
    EXPECT_TRUE(m_list.DeleteAddr(&b, 8000, &dwRemoved));
    EXPECT_EQ(1u, dwRemoved);
    EXPECT_EQ(0, m_list.PortMultiTotalNum());
    EXPECT_FALSE(m_list.GetMultiplexPort(&b, &wPort));
}

TEST_F(PortMultiplexTest, The401stPortIsRefusedWith187)
{
    PORT_MULTI_KEY k = Key("10.0.0.1", 80);
    // One key may stand under many ports, because InsertNode does not check the other nodes for
    // it.
    for (int i = 0; i < PORT_MULTI_MAX_NODES; ++i) ASSERT_TRUE(m_list.InsertNode(static_cast<WORD>(10000 + i), &k));
    EXPECT_EQ(PORT_MULTI_MAX_NODES, m_list.PortMultiTotalNum());
    // Cleared first, so that the code read afterwards comes from the refused insert.
    CoreBase_SetLastError(0);
    EXPECT_FALSE(m_list.InsertNode(20000, &k));
    EXPECT_EQ((DWORD)PORT_MULTI_ERR_LIST_FULL, CoreBase_GetLastError());
    EXPECT_EQ(PORT_MULTI_MAX_NODES, m_list.PortMultiTotalNum());
}

TEST_F(PortMultiplexTest, DeleteListLeavesNoHead)
{
    PORT_MULTI_KEY k = Key("10.0.0.1", 80);
    ASSERT_TRUE(m_list.InsertNode(9000, &k));
    // DeleteList leaves the lock in place. Inserts are refused until CreatList has made a new
    // head, and then the same port can be used again.
    EXPECT_TRUE(m_list.DeleteList());
    EXPECT_EQ(0, m_list.PortMultiTotalNum());
    EXPECT_FALSE(m_list.InsertNode(9000, &k));
    ASSERT_TRUE(m_list.CreatList());
    EXPECT_TRUE(m_list.InsertNode(9000, &k));
}

TEST_F(PortMultiplexTest, ParallelLookupsEnterEachKeyWhereTheyReport)
{
    constexpr int kPorts = 4;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;
    // The seed creates the four nodes. Its address lies outside the 10.x.x.1 range of the threads,
    // so the check below can skip it.
    PORT_MULTI_KEY seed = Key("192.0.2.200", 1);
    for (int p = 0; p < kPorts; ++p) ASSERT_TRUE(m_list.InsertNode(static_cast<WORD>(11000 + p), &seed));
    // A lookup skips busy nodes, so it may miss room that another thread was using;
    // what it reports must hold, and no key may be entered twice.
    std::mutex m;
    std::map<std::string, WORD> entered;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                char ip[32];
                // Thread and step numbers make 800 distinct keys. The four nodes have 4 * 255 =
                // 1020 free places, so a failed lookup comes from busy nodes and not from lack of
                // room.
                std::snprintf(ip, sizeof(ip), "10.%d.%d.1", t, i);
                PORT_MULTI_KEY k = Key(ip, 80);
                WORD wPort = 0;
                if (m_list.GetMultiplexPort(&k, &wPort)) {
                    // The mutex covers only the map; the lookups run outside it so that they
                    // really compete.
                    std::lock_guard<std::mutex> lk(m);
                    entered[std::string(reinterpret_cast<char*>(k.byKey), 28)] = wPort;
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_GT(entered.size(), (size_t)(kThreads * kPerThread / 2));
    size_t total = 0;
    for (int p = 0; p < kPorts; ++p) {
        const WORD wPort = static_cast<WORD>(11000 + p);
        std::vector<PORT_MULTI_KEY> keys(PORT_MULTI_MAX_KEYS);
        const DWORD n = m_list.GetPortKeys(wPort, keys.data(), PORT_MULTI_MAX_KEYS);
        for (DWORD i = 0; i < n; ++i) {
            if (std::memcmp(keys[i].byKey, seed.byKey, 28) == 0) continue;
            // Each stored key must have been reported for this very port. With the equal totals at
            // the end, each reported key is stored exactly once: a copy under a second port would
            // fail the comparison of ports.
            auto it = entered.find(std::string(reinterpret_cast<char*>(keys[i].byKey), 28));
            ASSERT_NE(entered.end(), it);
            EXPECT_EQ(wPort, it->second);
            ++total;
        }
        for (DWORD i = 1; i < n; ++i) EXPECT_LT(std::memcmp(keys[i - 1].byKey, keys[i].byKey, 28), 0);
    }
    EXPECT_EQ(entered.size(), total);
}

}  // namespace

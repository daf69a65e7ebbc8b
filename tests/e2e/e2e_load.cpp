// Many devices at once through the whole library: nothing is lost or doubled,
// and stopping a listener or the library while devices publish ends cleanly.
#include <future>

#include "e2e_support.h"

using namespace e2e;

namespace {

// All simulated devices share this key and IV; they differ only in their ids.
const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

class LoadTest : public LibraryTest {
protected:
    // Registers prefix0 up to prefix(n-1), for example stop-0 to stop-199. This must come before
    // the simulator starts, because a device without a key is refused.
    void Keys(const std::string& prefix, int n)
    {
        for (int i = 0; i < n; ++i) {
            MIRP_AMS_DEVICE_KEY k = MakeKey(prefix + std::to_string(i), 0, kKey, kIv);
            ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&k)) << MIRP_AMS_GetLastError();
        }
    }

    // How much to send is left open: callers append --count for a fixed number of messages or
    // --duration for a stream that is cut off.
    std::string LoadArgs(const std::string& prefix, int n) const
    {
        return "load " + PortArgs() + " --id " + prefix + " --connections " + std::to_string(n) +
               " --cipher aes --key " + kKey + " --iv " + kIv + " --payload " + Fixtures() +
               "/event_notification.xml --unique";
    }

    // A missing member gives -1, which matches no expected count, so the check fails with the
    // output shown instead of tripping an assertion in rapidjson.
    static long Num(const rapidjson::Value& v, const char* k) { return v.HasMember(k) ? v[k].GetInt64() : -1; }

    // Devices publish until the listener (or the library) goes away under them.
    void StopWhilePublishing(bool fini)
    {
        const int devices = 200;
        Listen();
        Keys("stop-", devices);
        // Thousands of payloads arrive, and the checks here need only counts.
        m_capture.SetKeepRecords(false);
        // RunSim blocks until the simulator ends, so it runs on its own thread. The future of
        // std::async waits in its destructor, so even an early ASSERT return leaves no thread
        // using the captured locals.
        auto sim = std::async(std::launch::async,
                              [&] { return RunSim(LoadArgs("stop-", devices) + " --duration 60 --drain 2"); });
        // The stop must hit running traffic: 5000 payloads are 25 per device on average.
        ASSERT_TRUE(m_capture.WaitForPayloads(5000)) << m_capture.Count();
        auto t0 = std::chrono::steady_clock::now();
        if (fini) {
            ASSERT_TRUE(MIRP_AMS_Fini()) << MIRP_AMS_GetLastError();
            // Fini has ended the listener along with the library, so the fixture's state is
            // brought in line with that.
            m_inited = false;
            m_handle = -1;
        } else {
            StopListen();
        }
        // Set as soon as the stop has returned: from here on a callback counts as late, and Late()
        // must stay 0.
        m_capture.MarkStopped();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s with %d publishing devices: %.1f ms\n", fini ? "Fini" : "StopListen", devices, ms);

        // Every device sees its connection end; the run stops long before its 60 s.
        ASSERT_EQ(sim.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        SimRun r = sim.get();
        const rapidjson::Value* s = r.Last();
        ASSERT_NE(s, nullptr) << r.out;
        EXPECT_EQ(Num(*s, "connected"), devices) << r.out;
        // The simulator must see each of the 200 connections ended by the other side, not by its
        // own timer. Less than 50 s of the requested 60 confirms it.
        EXPECT_EQ(Num(*s, "closed_by_peer"), devices) << r.out;
        EXPECT_LT((*s)["elapsed_s"].GetDouble(), 50.0) << r.out;
        EXPECT_EQ(m_capture.Late(), 0) << "callbacks after the stop returned";
        if (!fini) {
            // The library stays usable: the same port listens again.
            const LONG again = StartMsgListen(m_port, &m_second, 0);
            EXPECT_GE(again, 0) << MIRP_AMS_GetLastError();
            m_handle = again;
        }
    }

    // The listener started again reports here, which keeps its callbacks out of m_capture. As a
    // member it outlives the function that starts that listener.
    Capture m_second;
};

TEST_F(LoadTest, ThousandDevicesPublishingAtOnceLoseNothing)
{
    const int devices = 1000, each = 20;
    rlimit lim{};
    // Needs 1000 descriptors for the connections and leaves 200 for the rest. A hard limit below
    // 1200 skips the test; if the limit cannot be read, the test runs.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max < static_cast<rlim_t>(devices + 200))
        GTEST_SKIP() << "the open-file limit " << lim.rlim_max << " cannot hold " << devices << " connections";
    Listen();
    Keys("many-", devices);
    m_capture.SetKeepRecords(false);
    SimRun r = RunSim(LoadArgs("many-", devices) + " --count " + std::to_string(each));
    ASSERT_EQ(r.rc, 0) << r.out;
    const rapidjson::Value* s = r.Last();
    ASSERT_NE(s, nullptr) << r.out;
    EXPECT_EQ(Num(*s, "connected"), devices);
    EXPECT_EQ(Num(*s, "acked"), devices * each);

    ASSERT_TRUE(m_capture.WaitForPayloads(static_cast<size_t>(devices * each))) << m_capture.Count();
    // Each device's connection ends with one report once the simulator leaves.
    ASSERT_TRUE(m_capture.WaitForReports(static_cast<size_t>(devices))) << m_capture.Reports();
    char sum[20];
    // Sixteen zero-padded hex digits and the terminator take 17 of the 20 bytes. The text must
    // match the form in which the simulator prints its checksum.
    std::snprintf(sum, sizeof(sum), "%016llx", static_cast<unsigned long long>(m_capture.ChecksumSum()));
    EXPECT_EQ(Str(*s, "checksum"), sum) << "the payloads that arrived are not the payloads that were sent";
    // A total can hide one lost and one doubled payload, so each device must show exactly 20.
    std::map<std::string, long> per = m_capture.PerDevice();
    EXPECT_EQ(per.size(), static_cast<size_t>(devices));
    for (const auto& [dev, n] : per) EXPECT_EQ(n, each) << dev;
    // 20000 payloads and 1000 reports: 21000 callbacks and not one more.
    EXPECT_EQ(m_capture.Count(), static_cast<size_t>(devices * each + devices));
}

TEST_F(LoadTest, StopListenWhileDevicesPublishEndsCleanly) { StopWhilePublishing(false); }

TEST_F(LoadTest, FiniWhileDevicesPublishEndsCleanly) { StopWhilePublishing(true); }

}  // namespace

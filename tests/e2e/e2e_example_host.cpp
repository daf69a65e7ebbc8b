// The example host (a C program over the exported header and libDEREDERUD.so)
// prints every alarm the simulator sends, and stops cleanly on SIGINT.
#include <set>

#include "e2e_support.h"

using namespace e2e;

namespace {

// Each output is kept as raw text for failure messages and as parsed lines for the checks. A
// rapidjson::Document can be moved but not copied, so the same holds for this struct.
struct HostRun {
    std::string hostOut, simOut;
    int hostRc = -1, simRc = -1;
    std::vector<rapidjson::Document> host, sim;
    // The pointer leads into host and is valid only while this HostRun lives. It is null when no
    // stopped line was printed, so callers assert on it before reading.
    const rapidjson::Value* Stopped() const
    {
        for (const auto& d : host)
            if (Str(d, "event") == "stopped") return &d;
        return nullptr;
    }
};

// Starts the host, waits for its ready file, runs the simulator, interrupts
// the host and collects what both printed.
HostRun RunHost(const std::string& dir, const std::string& hostArgs, const std::string& simArgs, int alarmLines = 0)
{
    uint16_t port = dtest::FreePort();
    std::string p = std::to_string(port);
    // The host runs in the background and its pid is kept in hp. Both wait loops give up after 600
    // rounds of 0.05 s, about 30 s, so a host that never gets ready or prints too little shows up
    // in the checks, not as a hang. With alarmLines 0 the second loop ends at once. Errors of kill
    // are hidden because a host started with --stop-after may be gone already; wait still fetches
    // its exit code.
    std::string script = "cd " + dir + " && (" + DERED_EXAMPLE_HOST + " --port " + p + " --ready-file ready " +
                         hostArgs +
                         " > host.out 2> host.err & hp=$!; i=0; while [ ! -f ready ] && [ $i -lt 600 ]; do i=$((i+1)); "
                         "sleep 0.05; done; " +
                         Sim() + " " + simArgs + " --port " + p + " > sim.out 2>&1; echo $? > sim.rc; " +
                         // Alarms still queued when the listener stops are dropped: wait for the awaited ones.
                         "i=0; while [ $(grep -c '\"event\":\"alarm\"' host.out) -lt " + std::to_string(alarmLines) +
                         " ] && [ $i -lt 600 ]; do i=$((i+1)); sleep 0.05; done; kill -INT $hp 2>/dev/null; wait $hp; "
                         "echo $? > host.rc)";
    // The shell's own output and result are not needed: both programs write to files in dir, and
    // their exit codes are saved as host.rc and sim.rc.
    std::string ignored;
    dtest::RunCommand(script, &ignored);
    HostRun r;
    // Standard error is added here for failure messages only. The parsed lines come from host.out
    // alone, so error text never mixes with the JSON.
    r.hostOut = ReadFile(dir + "/host.out") + ReadFile(dir + "/host.err");
    r.simOut = ReadFile(dir + "/sim.out");
    r.hostRc = std::atoi(ReadFile(dir + "/host.rc").c_str());
    r.simRc = std::atoi(ReadFile(dir + "/sim.rc").c_str());
    r.host = JsonLines(ReadFile(dir + "/host.out"));
    r.sim = JsonLines(r.simOut);
    return r;
}

class ExampleHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is made from the running test's name, which keeps the ready file and the
        // outputs of different tests apart.
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // One key file is handed to both the host and the simulator, so the two ends agree. The
        // last entry goes with the load test, which opens 50 connections under the prefix
        // host-many-.
        WriteFile(m_dir + "/keys.txt",
                  "host-aes aes 2b7e151628aed2a6abf7158809cf4f3c f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"
                  "host-net raw 603deb1015ca71be2b73aef0857d7781 -\n"
                  "host-many-*50 sm4 0123456789abcdeffedcba9876543210 f0e1d2c3b4a5968778695a4b3c2d1e0f\n");
    }
    std::string m_dir;
};

// A multiset ignores order but keeps repeats: sent {a, a, b} differs from printed {a, b}, so a
// lost or doubled payload shows even when two payloads are equal.
std::multiset<std::string> SimChecksums(const HostRun& r)
{
    std::multiset<std::string> s;
    for (const auto& d : r.sim)
        if (Str(d, "event") == "publish") s.insert(Str(d, "checksum"));
    return s;
}

TEST_F(ExampleHostTest, PrintsEveryAlarmAsOneJsonLine)
{
    HostRun r = RunHost(m_dir, "--keys keys.txt",
                        "once --id host-aes --keys " + m_dir + "/keys.txt --fixtures " + Fixtures(), 6);
    ASSERT_EQ(r.simRc, 0) << r.simOut;
    EXPECT_EQ(r.hostRc, 0) << r.hostOut;
    std::multiset<std::string> printed;
    int reports = 0;
    for (const auto& d : r.host) {
        if (Str(d, "event") != "alarm") continue;
        EXPECT_EQ(Str(d, "device"), "host-aes");
        // Reports have no publish line on the simulator's side, so they are counted apart and kept
        // out of the checksum comparison.
        if (d["alarm_type"].GetInt() == 0)
            ++reports;
        else
            printed.insert(Str(d, "checksum"));
    }
    // The host saw exactly the payloads the device sent, byte for byte.
    EXPECT_EQ(printed, SimChecksums(r)) << r.hostOut;
    // The report of the closed connection races with the interrupt, as the script does not wait
    // for it: none or one are both right.
    EXPECT_LE(reports, 1);
    const rapidjson::Value* s = r.Stopped();
    ASSERT_NE(s, nullptr) << r.hostOut;
    EXPECT_EQ((*s)["late_alarms"].GetInt(), 0);
    EXPECT_EQ((*s)["signal"].GetInt(), 2);  // SIGINT
}

TEST_F(ExampleHostTest, NetListenerPrintsTheHeaderForm)
{
    HostRun r = RunHost(m_dir, "--keys keys.txt --net",
                        "once --id host-net --keys " + m_dir + "/keys.txt --fixtures " + Fixtures() +
                            " --only event.json,durno_alarm.xml",
                        2);
    ASSERT_EQ(r.simRc, 0) << r.simOut;
    EXPECT_EQ(r.hostRc, 0) << r.hostOut;
    // Flags instead of positions, since the two alarms may be printed in either order and a report
    // may stand between them.
    bool json = false, durno = false;
    for (const auto& d : r.host) {
        if (Str(d, "event") != "alarm") continue;
        EXPECT_EQ(Str(d, "form"), "header");
        const rapidjson::Value& h = d["header"];
        // HasMember comes first because rapidjson's operator[] requires the member to exist, and
        // not every header carries wobri or record_len.
        if (h["alarm_type"].GetInt() == 13 && h.HasMember("wobri") && h["wobri"]["data_type"].GetInt() == 2)
            json = true;
        if (h["alarm_type"].GetInt() == 1 && h.HasMember("record_len") && h["record_len"].GetInt() == 440) durno = true;
    }
    EXPECT_TRUE(json) << r.hostOut;
    EXPECT_TRUE(durno) << r.hostOut;
}

// 50 connections send 10 events each, which gives the 500 that --stop-after waits for. No awaited
// alarm lines are passed to RunHost, since this mode prints none.
TEST_F(ExampleHostTest, CountOnlyPrintsTotalsThatMatchTheDevices)
{
    // The host stops by itself once the 500 events arrived.
    HostRun r = RunHost(m_dir, "--keys keys.txt --count-only --checksum --stop-after 500",
                        "load --id host-many- --connections 50 --count 10 --unique --keys " + m_dir +
                            "/keys.txt --payload " + Fixtures() + "/event.json --payload-topic alarm/{id}/5000/19714");
    ASSERT_EQ(r.simRc, 0) << r.simOut;
    ASSERT_FALSE(r.sim.empty()) << r.simOut;
    // The simulator's last line holds its totals. back() needs a vector that is not empty, hence
    // the assertion before it.
    const rapidjson::Value& sim = r.sim.back();
    const rapidjson::Value* s = r.Stopped();
    ASSERT_NE(s, nullptr) << r.hostOut;
    for (const auto& d : r.host) EXPECT_NE(Str(d, "event"), "alarm") << "count-only printed an alarm";
    // The 500 events; the reports of the closed connections are counted apart.
    EXPECT_EQ((*s)["alarms"].GetInt64(), 500);
    // At most one report for each of the 50 connections; how many arrive before the host stops
    // depends on timing.
    EXPECT_LE((*s)["reports"].GetInt64(), 50);
    // The product holds only if --unique changes the payloads without changing their length.
    EXPECT_EQ((*s)["bytes"].GetInt64(), 500L * static_cast<long>(ReadFile(Fixtures() + "/event.json").size()));
    // Counts and bytes alone would miss altered content; the checksum compares what both ends saw.
    EXPECT_EQ(Str(*s, "checksum"), Str(sim, "checksum")) << "the host's payloads differ from the devices'";
    EXPECT_EQ(sim["acked"].GetInt64(), 500);
}

}  // namespace

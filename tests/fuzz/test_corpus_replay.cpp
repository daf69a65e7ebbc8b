// Replays the fuzz corpus through the same harness as the libFuzzer targets, so the
// inputs that once mattered run in every build (the sanitizer build included).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dered_test_support.h"
#include "fuzz_alarm_formats.h"
#include "fuzz_core_formats.h"
#include "fuzz_rudp.h"
#include "fuzz_secure_session.h"

namespace {

std::vector<std::string> CorpusFiles(const std::string& name)
{
    const std::string dir = std::string(DERED_TEST_SOURCE_DIR) + "/fuzz/corpus/" + name;
    std::vector<std::string> files;
    if (DIR* pDir = opendir(dir.c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] != '.') files.push_back(dir + "/" + pEntry->d_name);
        }
        closedir(pDir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

using dtest::ReadFile;

template <typename Once>
void Replay(const char* pszCorpus, Once once)
{
    const std::vector<std::string> files = CorpusFiles(pszCorpus);
    ASSERT_GE(files.size(), 5u) << "corpus " << pszCorpus;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string data = ReadFile(file);
        once(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
}

TEST(FuzzCorpusReplay, HttpAlarm) { Replay("http", fuzz_alarm::HttpAlarmOnce); }

TEST(FuzzCorpusReplay, DurnoAlarm) { Replay("durno", fuzz_alarm::DurnoAlarmOnce); }

TEST(FuzzCorpusReplay, MqttStream) { Replay("mqtt", fuzz_core::MqttStreamOnce); }

TEST(FuzzCorpusReplay, LogSwitchFile) { Replay("logswitch", fuzz_core::LogSwitchOnce); }

TEST(FuzzCorpusReplay, XmlDocument) { Replay("xml", fuzz_core::XmlOnce); }

TEST(FuzzCorpusReplay, JsonDocument) { Replay("json", fuzz_core::JsonOnce); }

TEST(FuzzCorpusReplay, Rudp) { Replay("rudp", fuzz_rudp::RudpOnce); }

TEST(FuzzCorpusReplay, SecureSession) { Replay("secure", fuzz_secure::SecureOnce); }

}  // namespace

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
#include "fuzz_codecs.h"
#include "fuzz_core_formats.h"
#include "fuzz_mqtt_session.h"
#include "fuzz_qz_stream.h"
#include "fuzz_rudp.h"
#include "fuzz_secure_listen.h"
#include "fuzz_secure_session.h"
#include "fuzz_socks5.h"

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

TEST(FuzzCorpusReplay, QzStream) { Replay("qzstream", fuzz_qz_stream::QzStreamOnce); }

TEST(FuzzCorpusReplay, Socks5) { Replay("socks5", fuzz_socks5::Socks5Once); }

TEST(FuzzCorpusReplay, Base64Asn1) { Replay("base64", fuzz_codecs::Base64Asn1Once); }

TEST(FuzzCorpusReplay, Asn1Octets) { Replay("octets", fuzz_codecs::Asn1OctetsOnce); }

TEST(FuzzCorpusReplay, Charset) { Replay("charset", fuzz_codecs::CharsetOnce); }

TEST(FuzzCorpusReplay, Gzip) { Replay("gzip", fuzz_codecs::GzipOnce); }

TEST(FuzzCorpusReplay, MqttSession) { Replay("mqttsession", fuzz_mqtt_session::MqttSessionOnce); }

TEST(FuzzCorpusReplay, SecureListen) { Replay("securelisten", fuzz_secure_listen::SecureListenOnce); }

}  // namespace

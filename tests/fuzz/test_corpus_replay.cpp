// Replays the fuzz corpus through the same harness as the libFuzzer targets, so the
// inputs that once mattered run in every build (the sanitizer build included).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/KeyHolders.h"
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

// A World as the harnesses make it, and a key holder made after it (as the secure session
// harness gets the core's inside an input) that renews in its thread; then the exit. The
// World's destructor must stop the holder before OpenSSL's exit handler runs, or that
// thread's OpenSSL state is left behind and LeakSanitizer fails the exit (a renewal still
// running then dies in OpenSSL's freed locks).
#if defined(__SANITIZE_ADDRESS__)
[[noreturn]] void ExitAfterARenewal()
{
    struct HolderWorld {
        Kavrin::CRSAKey* pHolder = nullptr;
        HolderWorld() { fuzz_support::StartCore(); }
        ~HolderWorld()
        {
            delete pHolder;
            CoreBase_Fini();
        }
    };
    static HolderWorld s_world;
    s_world.pHolder = new Kavrin::CRSAKey(50);
    if (!s_world.pHolder->Start()) _exit(3);
    // Until the thread renewed: the public key is another.
    std::vector<BYTE> first(RSA_HOLDER_PUB_LEN), now(RSA_HOLDER_PUB_LEN), pri(RSA_HOLDER_PRI_LEN);
    DWORD dwFirst = 0, dwNow = 0, dwPri = 0;
    if (!s_world.pHolder->GetRSAKey(first.data(), &dwFirst, pri.data(), &dwPri)) _exit(4);
    do {
        usleep(20000);
        if (!s_world.pHolder->GetRSAKey(now.data(), &dwNow, pri.data(), &dwPri)) _exit(5);
    } while (dwNow == dwFirst && memcmp(now.data(), first.data(), dwNow) == 0);
    exit(0);
}
#endif

TEST(FuzzWorld, OpenSSLsExitHandlerRunsAfterTheWorldStoppedAKeyHolder)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak shows only under LeakSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitAfterARenewal(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

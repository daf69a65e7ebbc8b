// Faults injected into a running alarm service over the real MQTT server link: a host
// callback that blocks, the open-file limit reached while devices connect, the log
// directory on a full file system, and OpenSSL or zlib missing at run time. In each the
// service keeps running, nothing acknowledged is lost and the failure is logged.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "alarm_server_test_util.h"
#include "crypto/SSLTrans.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"

using namespace alarmtest;

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kIvHex[] = "0f0e0d0c0b0a09080706050403020100";
const char kJsonEvent[] = "{\"eventType\":\"linedetection\",\"channelID\":1}";
const char kTopic[] = "a/5000/19715";

void SetKey(const std::string& strDevice)
{
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    strncpy(struKey.byDeviceID, strDevice.c_str(), sizeof(struKey.byDeviceID) - 1);
    for (size_t i = 0; i < 16; i++) sscanf(kKeyHex + 2 * i, "%2hhx", &struKey.bySessionKey[i]);
    memcpy(struKey.byIV, kIvHex, 32);
    ASSERT_TRUE(MIRP_AMS_SetDeviceSessionKey(&struKey));
}

std::string AckDeviceCommand(const std::string& strArgs)
{
    return dtest::Python3() + " " DERED_TEST_SOURCE_DIR "/alarm/ack_device.py " + strArgs;
}

// One device publishing one alarm; true when its PUBACK came.
bool PublishOnce(WORD wPort, const std::string& strDevice)
{
    std::string strOut;
    dtest::RunCommand(AckDeviceCommand("burst 127.0.0.1 " + std::to_string(wPort) + " " + strDevice + " 1 " + kTopic +
                                       " " + dtest::Hex(kJsonEvent) + " " + kKeyHex + " " + kIvHex + " 20"),
                      &strOut);
    return strOut.find("ACKED 1") != std::string::npos;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string strLine;
    while (std::getline(status, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0) return std::atol(strLine.c_str() + 6);
    }
    return -1;
}

size_t AlarmsOf(const std::vector<Delivery>& all, const std::string& strDevice)
{
    size_t n = 0;
    for (auto& d : all) {
        n += d.struMsg.byAlarmType == MIRP_AMS_ALARM_TYPE_ALARM && strDevice == d.struMsg.DeviceID;
    }
    return n;
}

// ---- the open-file limit -----------------------------------------------------------------

std::string MqttText(const std::string& s) { return std::string{(char)(s.size() >> 8), (char)(s.size() & 0xFF)} + s; }

// CONNECT with the client identifier as user name (clean session, keep-alive 30 s).
std::string ConnectFrame(const std::string& strClient)
{
    const std::string strBody =
        MqttText("MQTT") + std::string{4, (char)0x82, 0, 30} + MqttText(strClient) + MqttText(strClient);
    return std::string{0x10, (char)strBody.size()} + strBody;
}

// A device connection; true once its CONNACK (accepted) came within the time.
struct RawDevice {
    int fd = -1;
    bool Connect(WORD wPort, const std::string& strClient)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        const std::string strFrame = ConnectFrame(strClient);
        return ::send(fd, strFrame.data(), strFrame.size(), MSG_NOSIGNAL) == (ssize_t)strFrame.size();
    }
    bool WaitConnack(int iMillis)
    {
        std::string strGot;
        const auto tEnd = Clock::now() + std::chrono::milliseconds(iMillis);
        while (strGot.size() < 4) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, (int)left) != 1) return false;
            char buf[16];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            strGot.append(buf, (size_t)n);
        }
        return strGot.compare(0, 4, std::string{0x20, 2, 0, 0}) == 0;
    }
    void Close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int OpenFdCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n - 2;
}

// The service in a process of its own, its descriptor limit a little above what it holds
// once listening. Commands come on iCmd, one byte each, answers go out on iAns as lines:
// 'C' its CPU time in microseconds (getrusage), 'L' its accept-failure log lines,
// 'Q' stop, finish and exit.
[[noreturn]] void LimitedService(WORD wPort, int iCmd, int iAns, int iSpare)
{
    auto answer = [iAns](const std::string& s) {
        const std::string strLine = s + "\n";
        (void)!::write(iAns, strLine.data(), strLine.size());
    };
    static dtest::LogSink sink;
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    if (!MIRP_AMS_Init()) _exit(2);
    CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &sink);
    for (int i = 0; i < 400; i++) {
        MIRP_AMS_DEVICE_KEY struKey;
        memset(&struKey, 0, sizeof(struKey));
        snprintf(struKey.byDeviceID, sizeof(struKey.byDeviceID), "hold-%d", i);
        for (size_t k = 0; k < 16; k++) sscanf(kKeyHex + 2 * k, "%2hhx", &struKey.bySessionKey[k]);
        memcpy(struKey.byIV, kIvHex, 32);
        MIRP_AMS_SetDeviceSessionKey(&struKey);
    }
    MIRP_AMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    strcpy(struParam.szIP, "127.0.0.1");
    struParam.wPort = wPort;
    struParam.fnMsgCb = &Host::OnMirp;
    const LONG iListen = MIRP_AMS_StartListen(&struParam);
    if (iListen < 0) _exit(3);
    const rlim_t nLimit = (rlim_t)(OpenFdCount() + iSpare);
    const rlimit lim{nLimit, nLimit};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(4);
    answer("READY");
    const char kFailed[] = "CServerLinkTCP::ListenProcess, QMT_Accept Failed";
    for (;;) {
        char c = 0;
        if (::read(iCmd, &c, 1) != 1) break;
        if (c == 'C') {
            rusage ru{};
            getrusage(RUSAGE_SELF, &ru);
            const long long llUs =
                (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
            answer(std::to_string(llUs));
        } else if (c == 'L') {
            const auto lines = sink.Lines(kFailed);
            std::string strFirst = lines.empty() ? std::string("-") : lines[0];
            strFirst.erase(std::remove(strFirst.begin(), strFirst.end(), '\n'), strFirst.end());
            answer(std::to_string(lines.size()) + " " + strFirst);
        } else if (c == 'Q') {
            break;
        }
    }
    MIRP_AMS_StopListen(iListen);
    MIRP_AMS_Fini();
    _exit(0);
}

// Lines from the service, with a limit.
std::string ReadLine(int fd, int iMillis = 30000)
{
    std::string strLine;
    const auto tEnd = Clock::now() + std::chrono::milliseconds(iMillis);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, (int)left) != 1) return strLine;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return strLine;
        if (c == '\n') return strLine;
        strLine += c;
    }
}

class FaultInjection : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);  // the core's MQTT server link
        m_wPort = dtest::FreePort();
    }
    // The host's callback blocks for the given time on its first alarm; devices publish
    // far more than may queue meanwhile.
    void BlockedCallback(std::chrono::milliseconds block);

    WORD m_wPort = 0;
};

void FaultInjection::BlockedCallback(std::chrono::milliseconds block)
{
    Init(1, 0);  // one alarm thread, held by the blocked callback
    static dtest::LogSink sink;
    ASSERT_TRUE(CoreBase_SetLogCallBack(LOG_LEVEL_INF, &dtest::LogSink::Cb, &sink));
    const int kDevices = 2, kPerDevice = 6000;
    const size_t nRefused = kDevices * kPerDevice - (PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 2);
    for (int i = 0; i < kDevices; i++) SetKey("burst-" + std::to_string(i));
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    std::atomic<bool> bRelease{false};
    std::atomic<bool> bFirst{true};
    Host::Get().Hook([&] {
        if (!bFirst.exchange(false)) return;
        while (!bRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    const long lRssBefore = ResidentKiB();
    std::vector<FILE*> devices;
    for (int i = 0; i < kDevices; i++) {
        const std::string strArgs = "burst 127.0.0.1 " + std::to_string(m_wPort) + " burst-" + std::to_string(i) + " " +
                                    std::to_string(kPerDevice) + " " + kTopic + " " + dtest::Hex(kJsonEvent) + " " +
                                    kKeyHex + " " + kIvHex + " 180";
        devices.push_back(popen(AckDeviceCommand(strArgs).c_str(), "r"));
        ASSERT_NE(nullptr, devices.back());
    }
    // The callback returns once its time is up and every alarm came: queued to the
    // limit and no further, the rest refused, each refusal logged once.
    const char kRefusal[] = "PostWorkToThreadPool Failed, Invalid m_nCurrentPendingAlarmCount";
    DWORD dwMaxPending = 0;
    long lRssPeak = lRssBefore;
    const auto tStart = Clock::now();
    while (Clock::now() - tStart < block || sink.Count(kRefusal) < nRefused) {
        if (Clock::now() - tStart > block + std::chrono::seconds(120)) break;
        dwMaxPending = std::max(dwMaxPending, Pending(iListen));
        lRssPeak = std::max(lRssPeak, ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dwMaxPending = std::max(dwMaxPending, Pending(iListen));
    bRelease = true;
    EXPECT_EQ((DWORD)PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 1, dwMaxPending);
    // A bound on what 10001 small queued alarms may hold, far below a growth per refusal.
    EXPECT_LT(lRssPeak - lRssBefore, 256 * 1024) << "KiB";

    std::map<std::string, long> acked;
    for (int i = 0; i < kDevices; i++) {
        char szLine[64] = {0};
        long lAcked = -1;
        if (fgets(szLine, sizeof(szLine), devices[i]) != nullptr) sscanf(szLine, "ACKED %ld", &lAcked);
        pclose(devices[i]);
        acked["burst-" + std::to_string(i)] = lAcked;
    }
    ASSERT_TRUE(PollUntil([&] { return Pending(iListen) == 0; }));
    const auto all = Host::Get().Deliveries();
    long lTotalAcked = 0;
    for (auto& [strDevice, lAcked] : acked) {
        EXPECT_EQ(lAcked, (long)AlarmsOf(all, strDevice)) << strDevice << ": acknowledged == delivered";
        lTotalAcked += lAcked;
    }
    // The running alarm and every queued one; the rest were refused without a PUBACK.
    EXPECT_EQ((long)PUBLIC_AMS_MAX_ALARM_CACHE_NUM + 2, lTotalAcked);
    EXPECT_EQ(nRefused, sink.Count(kRefusal));

    // The service goes on serving.
    SetKey("after-block");
    EXPECT_TRUE(PublishOnce(m_wPort, "after-block"));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

}  // namespace

TEST_F(FaultInjection, BlockedCallbackQueuesToTheLimitRefusesWithoutAckAndDeliversTheRest)
{
    // DERED_CALLBACK_BLOCK_MS=30000 runs the full half minute.
    const char* pBlock = std::getenv("DERED_CALLBACK_BLOCK_MS");
    BlockedCallback(std::chrono::milliseconds(pBlock != nullptr ? std::atol(pBlock) : 3000));
}

// Devices keep connecting while the service is out of descriptors: accept fails with
// EMFILE, logged once with its code; the process does not spin; once descriptors are free
// the waiting devices are served, and new ones too.
TEST_F(FaultInjection, OpenFileLimitReachedWhileDevicesConnect)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe to probe memory): at the limit
    // they report what is no fault of ours.
    GTEST_SKIP() << "not at the descriptor limit under the address sanitizer";
#endif
    int cmd[2], ans[2];
    ASSERT_EQ(0, ::pipe(cmd));
    ASSERT_EQ(0, ::pipe(ans));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(cmd[1]);
        ::close(ans[0]);
        LimitedService(m_wPort, cmd[0], ans[1], 24);
    }
    ::close(cmd[0]);
    ::close(ans[1]);
    auto ask = [&](char c) {
        EXPECT_EQ(1, ::write(cmd[1], &c, 1));
        return ReadLine(ans[0]);
    };
    ASSERT_EQ("READY", ReadLine(ans[0], 60000));

    // Devices connect one by one until one is not answered; a few more then wait too.
    std::vector<RawDevice> served, waiting;
    for (int i = 0; i < 200 && waiting.empty(); i++) {
        RawDevice d;
        ASSERT_TRUE(d.Connect(m_wPort, "hold-" + std::to_string(i)));
        (d.WaitConnack(1500) ? served : waiting).push_back(d);
    }
    ASSERT_FALSE(waiting.empty()) << "the limit was never reached";
    ASSERT_GE(served.size(), 4u);
    for (int i = 0; i < 3; i++) {
        RawDevice d;
        ASSERT_TRUE(d.Connect(m_wPort, "hold-" + std::to_string(300 + i)));
        EXPECT_FALSE(d.WaitConnack(300));
        waiting.push_back(d);
    }

    // Two seconds at the limit cost a small part of one core.
    const long long llBefore = std::atoll(ask('C').c_str());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long llUsed = std::atoll(ask('C').c_str()) - llBefore;
    EXPECT_LT(llUsed, 500000) << "CPU microseconds in 2 s at the limit";
    const std::string strLog = ask('L');
    EXPECT_EQ(0u, strLog.rfind("1 ", 0)) << strLog;
    EXPECT_NE(std::string::npos, strLog.find("syserror[24]")) << strLog;

    // Descriptors free: the waiting devices are served, then a new device publishes.
    for (auto& d : served) d.Close();
    for (auto& d : waiting) EXPECT_TRUE(d.WaitConnack(20000));
    EXPECT_TRUE(PublishOnce(m_wPort, "hold-399"));
    for (auto& d : waiting) d.Close();

    char q = 'Q';
    EXPECT_EQ(1, ::write(cmd[1], &q, 1));
    int iStatus = -1;
    ASSERT_EQ(pid, ::waitpid(pid, &iStatus, 0));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    ::close(cmd[1]);
    ::close(ans[0]);
}

// ---- libraries missing at run time ----------------------------------------------------------

struct MissingLibRow {
    const char* pName;
    DWORD dwType;
    const char* pPath;  // "" for a file of the test that is no library
    const char* pDefault;
};

class MissingLibrary : public FaultInjection, public ::testing::WithParamInterface<MissingLibRow> {};

// A library that cannot be loaded (by its path nor by its bare name) fails Init with no crash and leaves nothing behind:
// with the library's path put right, the next Init serves devices. Rows in processes of
// their own, since a library once loaded stays loaded.
TEST_P(MissingLibrary, FailsInitClearlyAndTheServiceStartsOnceItIsThere)
{
    const MissingLibRow& r = GetParam();
    if (r.dwType != CORE_AMS_INIT_CFG_ZLIB_PATH && Kavrin::CSSLTrans::IsSSLLibLoaded()) {
        GTEST_SKIP() << "OpenSSL was loaded by an earlier test of this process";
    }
    std::string strPath = r.pPath;
    if (strPath.empty()) {
        strPath = m_strDir + "/not-a-library.so.1";
        std::ofstream(strPath) << "no ELF here\n";
    }
    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(r.dwType, strPath.c_str()));
    EXPECT_FALSE(MIRP_AMS_Init());
    EXPECT_EQ(41u, MIRP_AMS_GetLastError());
    EXPECT_EQ(0, NETDovek::GetAMSGlobalCtrl()->GetInitCount());

    ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(r.dwType, r.pDefault));
    Init();
    SetKey("lib-dev");
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);
    EXPECT_TRUE(PublishOnce(m_wPort, "lib-dev"));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MissingLibrary,
    ::testing::Values(
        MissingLibRow{"crypto", CORE_AMS_INIT_CFG_LIBEAY_PATH, "/nonexistent/libcrypto-gone.so.3", "libcrypto.so.3"},
        MissingLibRow{"ssl", CORE_AMS_INIT_CFG_SSLEAY_PATH, "/nonexistent/libssl-gone.so.3", "libssl.so.3"},
        MissingLibRow{"zlib", CORE_AMS_INIT_CFG_ZLIB_PATH, "/nonexistent/libz-gone.so.1", "libz.so.1"},
        MissingLibRow{"zlib_no_library", CORE_AMS_INIT_CFG_ZLIB_PATH, "", "libz.so.1"}),
    [](const ::testing::TestParamInfo<MissingLibRow>& info) { return std::string(info.param.pName); });

// ---- the log directory on a full file system --------------------------------------------

namespace {

// Devices that publish n alarms each; the acknowledged counts, by device.
std::map<std::string, long> PublishFromDevices(WORD wPort, const std::vector<std::string>& ids, int n)
{
    std::vector<FILE*> devices;
    for (const auto& id : ids) {
        const std::string strArgs = "burst 127.0.0.1 " + std::to_string(wPort) + " " + id + " " + std::to_string(n) +
                                    " " + kTopic + " " + dtest::Hex(kJsonEvent) + " " + kKeyHex + " " + kIvHex + " 60";
        devices.push_back(popen(AckDeviceCommand(strArgs).c_str(), "r"));
    }
    std::map<std::string, long> acked;
    for (size_t i = 0; i < ids.size(); i++) {
        long lAcked = -1;
        char szLine[64] = {0};
        if (devices[i] != nullptr && fgets(szLine, sizeof(szLine), devices[i]) != nullptr) {
            sscanf(szLine, "ACKED %ld", &lAcked);
        }
        if (devices[i] != nullptr) pclose(devices[i]);
        acked[ids[i]] = lAcked;
    }
    return acked;
}

uint64_t LogBytes(const std::string& strDir)
{
    uint64_t n = 0;
    if (DIR* d = opendir(strDir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string strName = e->d_name;
            if (strName.find(".log") == std::string::npos) continue;
            struct stat st {};
            if (::stat((strDir + "/" + strName).c_str(), &st) == 0) n += (uint64_t)st.st_size;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

// Logging to a directory whose file system is full gives up quietly: alarms flow and are
// all delivered as acknowledged; once there is room again the log grows again.
TEST_F(FaultInjection, LogDirectoryOnAFullFileSystem)
{
    const std::string strLogDir = m_strDir + "/logfs";
    ASSERT_EQ(0, ::mkdir(strLogDir.c_str(), 0755));
    if (::mount("tmpfs", strLogDir.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no tmpfs mount here: " << strerror(errno);
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{strLogDir};
    Init();
    ASSERT_TRUE(MIRP_AMS_SetLogToFile(3, strLogDir.c_str(), 0)) << MIRP_AMS_GetLastError();
    const std::vector<std::string> ids = {"full-0", "full-1", "full-2"};
    for (const auto& id : ids) SetKey(id);
    const LONG iListen = StartMirp("127.0.0.1", m_wPort);
    ASSERT_GE(iListen, 0);

    // Whatever room is left goes to a filler.
    const std::string strFiller = strLogDir + "/filler";
    {
        std::ofstream filler(strFiller, std::ios::binary);
        const std::string strBlock(4096, 'f');
        for (int i = 0; i < 1024 && filler.write(strBlock.data(), (std::streamsize)strBlock.size()); i++) {}
    }
    struct statvfs vfs {};
    ASSERT_EQ(0, ::statvfs(strLogDir.c_str(), &vfs));
    EXPECT_EQ(0u, (uint64_t)vfs.f_bavail);

    // Two rounds from the same devices: every alarm acknowledged, each delivered.
    const uint64_t ullFull = LogBytes(strLogDir);
    std::map<std::string, long> acked;
    for (int iRound = 0; iRound < 2; iRound++) {
        for (const auto& [strDevice, lAcked] : PublishFromDevices(m_wPort, ids, 200)) {
            EXPECT_EQ(200, lAcked) << strDevice;
            acked[strDevice] += lAcked;
        }
    }
    const auto all = Host::Get().Deliveries();
    for (const auto& [strDevice, lAcked] : acked) EXPECT_EQ(lAcked, (long)AlarmsOf(all, strDevice)) << strDevice;
    EXPECT_LE(LogBytes(strLogDir), ullFull + 4096) << "the log found room it should not have";

    // Room again: the log takes up where it stopped.
    ASSERT_EQ(0, ::unlink(strFiller.c_str()));
    SetKey("full-after");
    EXPECT_TRUE(PublishOnce(m_wPort, "full-after"));
    EXPECT_TRUE(PollUntil([&] { return LogBytes(strLogDir) > ullFull; }));
    ASSERT_TRUE(MIRP_AMS_StopListen(iListen));
}

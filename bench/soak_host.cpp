// The host side of the soak (bench/soak.py): the library listening for devices, the
// listener stopped and started again every cycle, alarms counted per device, and the
// process's resident memory, descriptors and threads sampled every second.
//
//   soak_host --port P --devices N --prefix ID --key HEX --iv HEX --cycle S --stop-file F --out F
//
// Runs until the stop file exists, then stops listening and writes to --out one line per
// device "DELIVERED id n", the samples "SAMPLE t rss_kib fds threads" and the stops
// "STOP t ms".
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MIRP_AMS_API.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::map<std::string, long> g_delivered;

BOOL OnAlarm(LONG /*iListen*/, MIRP_AMS_ALARM_MSG* pMsg, void* /*pUser*/)
{
    if (pMsg->byAlarmType != MIRP_AMS_ALARM_TYPE_ALARM) return TRUE;
    std::lock_guard<std::mutex> g(g_mu);
    g_delivered[std::string(pMsg->DeviceID, strnlen(pMsg->DeviceID, sizeof(pMsg->DeviceID)))]++;
    return TRUE;
}

long ReadStatus(const char* pField)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = strlen(pField);
    while (std::getline(f, line)) {
        if (line.compare(0, n, pField) == 0) return std::atol(line.c_str() + n);
    }
    return -1;
}

long CountFds()
{
    long n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

bool Unhex(const char* pHex, BYTE* pOut, size_t n)
{
    if (strlen(pHex) != 2 * n) return false;
    for (size_t i = 0; i < n; i++) {
        if (sscanf(pHex + 2 * i, "%2hhx", &pOut[i]) != 1) return false;
    }
    return true;
}

LONG Listen(WORD wPort)
{
    MIRP_AMS_LISTEN_PARAM p;
    memset(&p, 0, sizeof(p));
    strcpy(p.szIP, "127.0.0.1");
    p.wPort = wPort;
    p.fnMsgCb = &OnAlarm;
    return MIRP_AMS_StartListen(&p);
}

}  // namespace

int main(int argc, char** argv)
{
    int iPort = 7660, iDevices = 2000, iCycle = 60;
    std::string strPrefix = "soak-", strKey, strIv, strStop, strOut;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--port")
            iPort = std::atoi(v.c_str());
        else if (a == "--devices")
            iDevices = std::atoi(v.c_str());
        else if (a == "--prefix")
            strPrefix = v;
        else if (a == "--key")
            strKey = v;
        else if (a == "--iv")
            strIv = v;
        else if (a == "--cycle")
            iCycle = std::atoi(v.c_str());
        else if (a == "--stop-file")
            strStop = v;
        else if (a == "--out")
            strOut = v;
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    BYTE byKey[16];
    if (strStop.empty() || strOut.empty() || !Unhex(strKey.c_str(), byKey, 16) || strIv.size() != 32) {
        fprintf(stderr,
                "usage: soak_host --port P --devices N --prefix ID --key HEX --iv HEX --cycle S "
                "--stop-file F --out F\n");
        return 2;
    }
    if (!MIRP_AMS_Init()) {
        fprintf(stderr, "MIRP_AMS_Init failed, %u\n", MIRP_AMS_GetLastError());
        return 1;
    }
    // Beyond the devices, keys for the hostile peers that flood once connected.
    for (int i = 0; i < iDevices + 64; i++) {
        MIRP_AMS_DEVICE_KEY k;
        memset(&k, 0, sizeof(k));
        snprintf(k.byDeviceID, sizeof(k.byDeviceID), "%s%d", strPrefix.c_str(), i);
        memcpy(k.bySessionKey, byKey, 16);
        memcpy(k.byIV, strIv.data(), 32);
        MIRP_AMS_SetDeviceSessionKey(&k);
    }
    LONG iListen = Listen((WORD)iPort);
    if (iListen < 0) {
        fprintf(stderr, "MIRP_AMS_StartListen failed, %u\n", MIRP_AMS_GetLastError());
        return 1;
    }
    printf("LISTENING %d\n", iPort);
    fflush(stdout);

    struct Sample {
        double t;
        long rss, fds, threads;
    };
    std::vector<Sample> samples;
    std::vector<std::pair<double, double>> stops;
    const auto t0 = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    double dNextCycle = iCycle;
    struct stat st;
    while (::stat(strStop.c_str(), &st) != 0) {
        samples.push_back({since(), ReadStatus("VmRSS:"), CountFds(), ReadStatus("Threads:")});
        if (iCycle > 0 && since() >= dNextCycle) {
            dNextCycle += iCycle;
            const auto tStop = Clock::now();
            MIRP_AMS_StopListen(iListen);
            const double dMs = std::chrono::duration<double, std::milli>(Clock::now() - tStop).count();
            stops.emplace_back(since(), dMs);
            iListen = -1;
            for (int i = 0; i < 50 && iListen < 0; i++) {
                iListen = Listen((WORD)iPort);
                if (iListen < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (iListen < 0) {
                fprintf(stderr, "StartListen after the stop failed, %u\n", MIRP_AMS_GetLastError());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (iListen >= 0) MIRP_AMS_StopListen(iListen);
    std::ofstream out(strOut);
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (const auto& [id, n] : g_delivered) out << "DELIVERED " << id << " " << n << "\n";
    }
    for (const auto& s : samples) out << "SAMPLE " << s.t << " " << s.rss << " " << s.fds << " " << s.threads << "\n";
    for (const auto& [t, ms] : stops) out << "STOP " << t << " " << ms << "\n";
    out.close();
    MIRP_AMS_Fini();
    return 0;
}

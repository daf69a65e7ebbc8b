// End-to-end tests: the library receives alarms from real device programs (the
// simulator, mosquitto_pub, a paho client) and every callback is copied here.
#ifndef DERED_E2E_SUPPORT_H
#define DERED_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "MIRP_AMS_API.h"
#include "dered_test_support.h"

namespace e2e {

inline std::string Fixtures() { return DERED_FIXTURES_DIR; }
inline std::string Sim() { return DERED_DEVICE_SIM; }

using dtest::ReadFile;

inline void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

inline uint64_t Fnv1a64(const std::string& s)
{
    uint64_t h = 1469598103934665603ull;
    // Bytes are taken as unsigned: a signed char of 0xFF would widen to 64 set bits and change the
    // upper part of the hash too.
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Reads a fixed-width text field that may be full and so lack a zero byte. The search stays within
// width: with width 4, "ab" and a zero gives "ab", while "abcd" gives all four characters.
inline std::string Field(const char* p, size_t width)
{
    const void* z = std::memchr(p, 0, width);
    return std::string(p, z ? static_cast<const char*>(z) - p : width);
}

struct Picture {
    std::string name;
    std::string data;
};

// A deep copy of one callback: every pointer of the library is valid only
// while the callback runs.
struct Alarm {
    int handle = -1;
    bool headerForm = false;  // came through the NET callback
    // The value -1 stays where Take set nothing, which keeps it apart from 0, a value that alarms
    // really carry.
    int alarmType = -1;
    int dataType = -1;
    std::string device, topic, info;
    uint32_t infoLen = 0;
    uint32_t status = 0;  // reports: the 32-bit value
    bool hasHeader = false;
    uint32_t headerType = 0, headerInfoLen = 0, urlLen = 0;
    std::string xml, url, record;
    bool hasWobri = false;
    int wobriDataType = -1, picturesNumber = 0;
    std::string wobriData;
    std::vector<Picture> pictures;
};

// Collects the callbacks for a test that waits on another thread. The records and plain counters
// change together under m_lock; the atomics can be read and set without it. The object must
// outlive the listener it is registered with, since the callbacks reach it through a raw pointer.
class Capture {
public:
    // Static, because the library takes a plain function pointer; the user pointer given at
    // registration leads back to the object. Both callback forms end in Take, which tells them
    // apart by which of its two pointers is null.
    static BOOL OnMsg(LONG handle, MIRP_AMS_ALARM_MSG* m, void* user)
    {
        return static_cast<Capture*>(user)->Take(handle, m, nullptr);
    }
    static BOOL OnHeader(LONG handle, KAVU_ALARM_HEADER* h, void* user)
    {
        return static_cast<Capture*>(user)->Take(handle, nullptr, h);
    }

    // Waits until n alarms (in all) arrived; false on time-out.
    bool WaitFor(size_t n, int seconds = 60)
    {
        std::unique_lock<std::mutex> l(m_lock);
        // The condition is tested under the lock before the first sleep and after each wake-up, so
        // alarms that came earlier count and a stray wake-up does no harm.
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_count >= n; });
    }

    std::vector<Alarm> Alarms()
    {
        // Returns a copy made under the lock, so the caller can walk through it while further
        // callbacks append.
        std::lock_guard<std::mutex> l(m_lock);
        return m_alarms;
    }
    // The alarms of one device, in arrival order.
    std::vector<Alarm> Of(const std::string& device)
    {
        std::vector<Alarm> out;
        // Takes no lock of its own: Alarms() locks m_lock, which is not recursive. The loop runs
        // over the returned copy, which lives until the loop ends.
        for (const Alarm& a : Alarms())
            if (a.device == device) out.push_back(a);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_count;
    }
    size_t Reports()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_reports;
    }
    // Waits until n alarms that are no connection reports arrived.
    bool WaitForPayloads(size_t n, int seconds = 120)
    {
        std::unique_lock<std::mutex> l(m_lock);
        // The difference cannot wrap below zero: Take raises m_count before m_reports, both within
        // one hold of the lock.
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_count - m_reports >= n; });
    }
    bool WaitForReports(size_t n, int seconds = 120)
    {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, std::chrono::seconds(seconds), [&] { return m_reports >= n; });
    }
    // Sum of the FNV-1a checksums of every payload (reports left out).
    uint64_t ChecksumSum() const { return m_checksum.load(); }
    // Payloads per device (reports left out).
    std::map<std::string, long> PerDevice()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_perDevice;
    }

    // Load runs keep counts and checksums only.
    void SetKeepRecords(bool keep) { m_keep = keep; }
    // From now on every callback counts as late.
    void MarkStopped() { m_stopped = true; }
    long Late() const { return m_late.load(); }

private:
    BOOL Take(LONG handle, MIRP_AMS_ALARM_MSG* m, KAVU_ALARM_HEADER* h)
    {
        // A late callback is only counted here; it is still recorded like the others below.
        if (m_stopped) ++m_late;
        Alarm a;
        a.handle = handle;
        std::string content;
        if (m != nullptr) {
            a.alarmType = m->byAlarmType;
            a.dataType = m->byDataType;
            a.device = Field(m->DeviceID, sizeof(m->DeviceID));
            a.topic = Field(m->szTopic, sizeof(m->szTopic));
            a.infoLen = m->dwAlarmInfoLen;
            // Two kinds of message carry a whole header as their info. It is then handed to the
            // header branch below, so both callback forms share one decoding. The length check
            // keeps shorter or longer info from being read as that structure.
            if ((m->byDataType == MIRP_AMS_DATA_TYPE_HTTP || m->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO) &&
                m->dwAlarmInfoLen == sizeof(KAVU_ALARM_HEADER) && m->pAlarmInfo != nullptr) {
                h = static_cast<KAVU_ALARM_HEADER*>(m->pAlarmInfo);
            } else if (m->pAlarmInfo != nullptr) {
                a.info.assign(static_cast<const char*>(m->pAlarmInfo), m->dwAlarmInfoLen);
                // Copied bytewise because the pointer promises no alignment. Any info of 4 bytes
                // fills status, so its value means something only for a report.
                if (m->dwAlarmInfoLen == 4) std::memcpy(&a.status, m->pAlarmInfo, 4);
                content = a.info;
            }
        } else {
            a.headerForm = true;
        }
        if (h != nullptr) {
            a.hasHeader = true;
            a.headerType = h->dwAlarmType;
            a.headerInfoLen = h->dwAlarmInfoLen;
            a.urlLen = h->dwUrlLen;
            if (h->pXmlBuf) a.xml.assign(h->pXmlBuf, h->dwXmlBufLen);
            if (h->pAlarmUrl) a.url = Field(h->pAlarmUrl, MIRP_AMS_URL_BUF_LEN);
            // Decides how pAlarmInfo is read: as plain record bytes or as a structure with
            // pointers of its own. The message form names the type. The header form does not, so
            // the shape decides: XML present, no URL, and an info length other than that of
            // WOBRI_ALARM_INFO. A 440-byte record beside an XML text without URL is thus kept as
            // bytes in record.
            bool durno = (m != nullptr && m->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO) ||
                         (m == nullptr && h->pXmlBuf != nullptr && h->dwUrlLen == 0 &&
                          h->dwAlarmInfoLen != sizeof(WOBRI_ALARM_INFO));
            if (durno) {
                if (h->pAlarmInfo) a.record.assign(static_cast<const char*>(h->pAlarmInfo), h->dwAlarmInfoLen);
            } else if (h->pAlarmInfo != nullptr && h->dwAlarmInfoLen == sizeof(WOBRI_ALARM_INFO)) {
                const auto* w = static_cast<const WOBRI_ALARM_INFO*>(h->pAlarmInfo);
                a.hasWobri = true;
                a.wobriDataType = w->byDataType;
                a.picturesNumber = w->byPicturesNumber;
                if (w->pAlarmData) a.wobriData.assign(w->pAlarmData, w->dwAlarmDataLen);
                // The picture pointer is tested before each access, so a count without an array
                // adds nothing. Names and data are copied, as the array is gone after the
                // callback.
                for (int i = 0; w->pStruPicture != nullptr && i < w->byPicturesNumber; ++i) {
                    const WOBRI_PICTURE& p = w->pStruPicture[i];
                    a.pictures.push_back({Field(p.szPictureName, sizeof(p.szPictureName)),
                                          std::string(reinterpret_cast<const char*>(p.pPictureData), p.dwPictureLen)});
                }
            }
            // One text stands for the alarm in the checksum: the XML when there is one, else the
            // alarm data. Pictures are not part of it.
            content = !a.xml.empty() ? a.xml : a.wobriData;
        }
        // Reports of connections carry a 32-bit value, no payload.
        bool report = a.headerForm ? (a.headerType == 0 && a.wobriData.empty() && a.xml.empty())
                                   : (a.alarmType == 0 && a.infoLen == 4);
        // Adding the hashes makes the total independent of arrival order, so a load run can
        // compare it with a sum built in any order. Overflow simply wraps at 64 bits.
        if (!report) m_checksum += Fnv1a64(content);
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_count;
            if (report)
                ++m_reports;
            else
                ++m_perDevice[a.device];
            // Moving empties the alarm, so this comes after the last use of its device name.
            if (m_keep) m_alarms.push_back(std::move(a));
        }
        // Wakes all waiters, as they may wait for different counts; the lock is already released,
        // so they can take it at once.
        m_cv.notify_all();
        return TRUE;
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Alarm> m_alarms;
    std::map<std::string, long> m_perDevice;
    size_t m_count = 0;
    size_t m_reports = 0;
    std::atomic<uint64_t> m_checksum{0};
    std::atomic<bool> m_keep{true};
    std::atomic<bool> m_stopped{false};
    std::atomic<long> m_late{0};
};

// The JSON lines a program printed (other lines skipped).
inline std::vector<rapidjson::Document> JsonLines(const std::string& out)
{
    std::vector<rapidjson::Document> docs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '{') continue;
        rapidjson::Document d;
        // Parse copies the strings into the document, so line can be reused for the next round.
        d.Parse(line.c_str());
        if (!d.HasParseError() && d.IsObject()) docs.push_back(std::move(d));
    }
    return docs;
}

inline std::string Str(const rapidjson::Value& v, const char* key)
{
    // HasMember comes first because RapidJSON asserts when operator[] names a missing member. A
    // missing key and a value that is no string both give an empty text.
    return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : std::string();
}

// Publish and Last return pointers into lines, so they hold only while this object lives and lines
// is unchanged.
struct SimRun {
    int rc = -1;
    std::string out;
    std::vector<rapidjson::Document> lines;
    // The publish line of one fixture (null when missing).
    const rapidjson::Value* Publish(const std::string& fixture) const
    {
        for (const auto& d : lines)
            if (Str(d, "event") == "publish" && Str(d, "fixture") == fixture) return &d;
        return nullptr;
    }
    const rapidjson::Value* Last() const { return lines.empty() ? nullptr : &lines.back(); }
};

inline SimRun RunSim(const std::string& args)
{
    SimRun r;
    // Error output is merged into out, so a failed assertion that prints out shows it; JsonLines
    // drops what is not a JSON object.
    r.rc = dtest::RunCommand(Sim() + " " + args + " 2>&1", &r.out);
    r.lines = JsonLines(r.out);
    return r;
}

// A key file line for MIRP_AMS_DEVICE_KEY: the library keeps the key raw and,
// except with key type 4, the IV as hexadecimal text.
inline MIRP_AMS_DEVICE_KEY MakeKey(const std::string& device, int keyType, const std::string& keyHex,
                                   const std::string& ivHex)
{
    MIRP_AMS_DEVICE_KEY k;
    std::memset(&k, 0, sizeof(k));
    // The structure is zeroed and one byte is held back, so a longer name is cut and still ends in
    // zero.
    std::strncpy(k.byDeviceID, device.c_str(), sizeof(k.byDeviceID) - 1);
    // Each byte comes from two digits: "603d" gives 0x60, then 0x3d. keyHex needs at least 32
    // hexadecimal digits, since stoi throws on an empty piece.
    for (size_t i = 0; i < 16; ++i)
        k.bySessionKey[i] = static_cast<BYTE>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
    k.byKeyType = static_cast<BYTE>(keyType);
    if (keyType == MIRP_AMS_KEY_TYPE_RAW) {
        // Only complete pairs are read, and the rest stays zero: five digits give two bytes, an
        // empty text none.
        for (size_t i = 0; i < 16 && 2 * i + 1 < ivHex.size(); ++i)
            k.byIV[i] = static_cast<BYTE>(std::stoi(ivHex.substr(2 * i, 2), nullptr, 16));
    } else {
        // Copies the digits themselves, cut to the field's width; no terminator is added when they
        // fill it.
        std::memcpy(k.byIV, ivHex.data(), std::min<size_t>(ivHex.size(), sizeof(k.byIV)));
    }
    return k;
}

// The library initialised for one test, with one listener of either family.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A thousand device connections need more descriptors than a default soft limit.
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
            r.rlim_cur = r.rlim_max;
            setrlimit(RLIMIT_NOFILE, &r);
        }
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(MIRP_AMS_Init()) << MIRP_AMS_GetLastError();
        // GoogleTest runs TearDown even when SetUp fails, so this flag keeps Fini from running
        // without a successful Init.
        m_inited = true;
    }
    void TearDown() override
    {
        // The listener stops before the library shuts down. Handle 0 is valid, -1 means none;
        // handles of both families are stopped by this call.
        if (m_handle >= 0) MIRP_AMS_StopListen(m_handle);
        if (m_inited) MIRP_AMS_Fini();
    }

    void SetPictureSeparate(int v)
    {
        MIRP_AMS_GENERAL_CFG c;
        std::memset(&c, 0, sizeof(c));
        c.byAlarmPictureSeparate = static_cast<BYTE>(v);
        ASSERT_TRUE(MIRP_AMS_SetSDKLocalCfg(ENUM_MIRP_AMS_GENERAL, &c)) << MIRP_AMS_GetLastError();
    }

    // A failed assertion leaves only this function, not the test that called it. The timeout goes
    // to whichever listener family is chosen.
    void Listen(bool net = false, uint32_t timeout = 60)
    {
        m_port = dtest::FreePort();
        ASSERT_NE(m_port, 0);
        if (net) {
            NET_DALARM_LISTEN_PARAM p;
            std::memset(&p, 0, sizeof(p));
            std::strcpy(p.szIP, "127.0.0.1");
            p.wPort = m_port;
            p.fnMsgCb = &Capture::OnHeader;
            p.pUserData = &m_capture;
            p.byProtocolType = 2;
            p.dwTimeOutBase = timeout;
            p.dwTimeOutCount = 1;
            m_handle = NET_DALARM_StartListen(&p);
        } else {
            m_handle = StartMsgListen(m_port, &m_capture, timeout);
        }
        ASSERT_GE(m_handle, 0) << MIRP_AMS_GetLastError();
    }

    // A listener on 127.0.0.1:port whose alarms go to capture.
    static LONG StartMsgListen(uint16_t port, Capture* capture, uint32_t timeout)
    {
        MIRP_AMS_LISTEN_PARAM p;
        std::memset(&p, 0, sizeof(p));
        std::strcpy(p.szIP, "127.0.0.1");
        p.wPort = port;
        p.fnMsgCb = &Capture::OnMsg;
        p.pUserData = capture;
        p.dwTimeOut = timeout;
        return MIRP_AMS_StartListen(&p);
    }

    void StopListen()
    {
        ASSERT_TRUE(MIRP_AMS_StopListen(m_handle)) << MIRP_AMS_GetLastError();
        // Forgets the handle so that TearDown does not stop it again; after a failed stop it is
        // kept and TearDown tries once more.
        m_handle = -1;
    }

    // Call it after Listen, which picks the port; before that the port is 0.
    std::string PortArgs() const { return "--port " + std::to_string(m_port); }

    Capture m_capture;
    std::string m_dir;
    uint16_t m_port = 0;
    LONG m_handle = -1;
    bool m_inited = false;
};

}  // namespace e2e

#endif

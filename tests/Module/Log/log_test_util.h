// Helpers of the log tests: a core started for one test, a callback sink and file reading.
#ifndef LOG_TEST_UTIL_H
#define LOG_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"
#include "dered_test_support.h"

namespace logtest {

inline Kavrin::CCoreGlobalCtrlBase* Ctrl() { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }
inline Kavrin::CLogService* Service() { return Ctrl()->GetLogService(); }

using dtest::WaitFor;

// One record as the host callback saw it.
struct Record {
    std::string text;
    uint32_t len;
    uint32_t level;
    bool reservedZero;
    bool terminated;
};

// Collects what the log callback receives.
class Sink {
public:
    static void Cb(void* pInfo, void* pUser)
    {
        auto* info = static_cast<Kavrin::LOG_CALLBACK_INFO*>(pInfo);
        auto* self = static_cast<Sink*>(pUser);
        Record r;
        r.text.assign(info->pText, info->dwLen);
        r.len = info->dwLen;
        r.level = info->dwLevel;
        r.reservedZero = std::all_of(info->byRes, info->byRes + sizeof(info->byRes), [](uint8_t b) { return b == 0; });
        r.terminated = info->pText[info->dwLen] == '\0';
        if (self->hook) self->hook(r);
        std::lock_guard<std::mutex> g(self->m);
        self->records.push_back(r);
        self->cv.notify_all();
    }
    size_t Count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& r : records) n += r.text.find(needle) != std::string::npos;
        return n;
    }
    bool WaitText(const std::string& needle, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> g(m);
        size_t from = 0;  // each record is looked at once
        return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            for (; from < records.size(); ++from)
                if (records[from].text.find(needle) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<Record> Snapshot()
    {
        std::lock_guard<std::mutex> g(m);
        return records;
    }

    std::function<void(const Record&)> hook;  // runs on the writer thread

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Record> records;
};

// A core initialised for one test (asynchronous IO off: no log test needs its workers).
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Ctrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_NE(Service(), nullptr);
    }
    // Finalising joins the writer: after it no callback runs, so state a test's
    // callback uses lives in the fixture, not on the test's stack.
    void TearDown() override
    {
        CoreBase_SetLogCallBack(0, nullptr, nullptr);
        CoreBase_Fini();
    }
};

// A core test with a callback sink.
class SinkTest : public CoreTest {
protected:
    // Every line logged before the call has been handed to the callback after it.
    void Drain()
    {
        std::string marker = "drain-" + std::to_string(++m_marker);
        ASSERT_EQ(CoreBase_WriteLog(1, "%s", marker.c_str()), 1);
        ASSERT_TRUE(sink.WaitText(marker));
    }
    Sink sink;
    int m_marker = 0;
};

using dtest::ReadFile;

// Names (not paths) in a directory, sorted; only regular files unless all.
inline std::vector<std::string> ListDir(const std::string& dir, bool all = false)
{
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    if (!d) return v;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (!all && (lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        v.push_back(n);
    }
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

inline bool EndsWith(const std::string& s, const std::string& e)
{
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// The regular files of a directory (those ending in suffix), read one after the other
// in name order.
inline std::string ReadFiles(const std::string& dir, const std::string& suffix = "")
{
    std::string all;
    for (const std::string& f : ListDir(dir))
        if (EndsWith(f, suffix)) all += ReadFile(dir + "/" + f);
    return all;
}

inline std::vector<std::string> SplitLines(const std::string& s)
{
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') {
            v.push_back(s.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < s.size()) v.push_back(s.substr(start));
    return v;
}

}  // namespace logtest

#endif

// The lines the core's log callback hands to the host, kept for a test to look at.
#ifndef DERED_LOG_SINK_H
#define DERED_LOG_SINK_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Module/Log/LogService.h"

namespace dtest {

// Registered with CoreBase_SetLogCallBack(level, &LogSink::Cb, pSink).
class LogSink {
public:
    // The two void pointers are the log record and the pUser given at registration, which must be
    // the LogSink itself and must outlive the registration.
    static void Cb(void* pInfo, void* pUser)
    {
        auto* info = static_cast<Kavrin::LOG_CALLBACK_INFO*>(pInfo);
        auto* self = static_cast<LogSink*>(pUser);
        if (self == nullptr) return;
        std::lock_guard<std::mutex> g(self->m_mu);
        // Copies exactly dwLen bytes, so the stored line depends neither on a terminator nor on
        // the record's buffer afterwards.
        self->m_lines.emplace_back(info->pText, info->dwLen);
        self->m_cv.notify_all();
    }
    size_t Count(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(m_mu);
        return CountLocked(needle);
    }
    std::vector<std::string> Lines(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        for (auto& l : m_lines)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // Counts lines already stored as well as new ones, so a line logged before the call is not
    // missed. The predicate runs with m_mu held and therefore uses CountLocked; Count would lock
    // the same mutex again.
    bool WaitCount(const std::string& needle, size_t count, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(needle) >= count; });
    }
    bool Wait(const std::string& needle, int timeoutMs = 30000) { return WaitCount(needle, 1, timeoutMs); }
    // The last n lines, for the report of a failed test.
    std::string Tail(size_t n)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::string out;
        // The comparison keeps the unsigned subtraction from wrapping: 10 lines with n = 4 start
        // at 6, while 3 lines with n = 5 start at 0.
        for (size_t i = m_lines.size() > n ? m_lines.size() - n : 0; i < m_lines.size(); i++) out += m_lines[i];
        return out;
    }

private:
    // The caller must hold m_mu. A line containing the needle twice counts once.
    size_t CountLocked(const std::string& needle)
    {
        size_t n = 0;
        for (auto& l : m_lines) n += l.find(needle) != std::string::npos;
        return n;
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

}  // namespace dtest

#endif

// Reading back what the library's log files hold, for tests that look for log lines.
#ifndef ALARM_LOG_TEST_UTIL_H
#define ALARM_LOG_TEST_UTIL_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace alarmlog {

// Every log line the files of a directory hold so far, in file order (nothing while
// the directory does not exist yet).
inline std::string ReadLogs(const std::string& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

}  // namespace alarmlog

#endif

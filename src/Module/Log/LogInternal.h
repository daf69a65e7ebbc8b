// Helpers shared by the files of the log module.
#ifndef LOG_INTERNAL_H
#define LOG_INTERNAL_H

#include <cstdarg>

#include "QMT.h"

namespace Kavrin {

struct LogLocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The local time of a runtime time (microseconds); false when it cannot be had.
bool LogLocalTimeAt(int64_t llTimeUs, LogLocalTime* pOut);

// "RODuziZodi version is 1.1.0.12, 2023_08_11. Async:%d." into pBuf.
int LogBuildVersionLine(char* pBuf, size_t size);

// Formats a raw line (no prefix): at most 1022 characters, CR LF appended to
// texts of 2 to 1021 characters. Its length.
int LogFormatRaw(char (&buf)[1024 + 1], const char* format, va_list args);

// Formats a line into a cleared buffer of 1024 characters and a terminator (a
// longer result is cut); the formatted length, which may exceed what was kept,
// or -1 without a format.
int LogFormatLine(char (&buf)[1024 + 1], const char* format, va_list args);

}  // namespace Kavrin

#endif

// Helpers shared by the files of the log module.
#ifndef LOG_INTERNAL_H
#define LOG_INTERNAL_H

#include <cstdarg>

#include "QMT.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

struct LogLocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

// The local time of a runtime time (microseconds); false when it cannot be had.
bool LogLocalTimeAt(int64_t llTimeUs, LogLocalTime* pOut);

// The ports and settings the core handed over (LogModule.h).
void LogSetLastError(DWORD dwError);
BOOL LogCompressReady();
BOOL LogIsTag(DWORD dwTag);
int32_t LogRegisterService(CLogService* pService);
void LogUnregisterService(CLogService* pService);
BOOL LogSwitchFileInForce();
WORD LogFileReserve();

// The system's last-error codes the log module sets.
#define LOG_LAST_ERR_SUCCESS 0
#define LOG_LAST_ERR_PARAM 17
#define LOG_LAST_ERR_RESOURCE 41
#define LOG_LAST_ERR_SWITCH_FILE 103

// Formats a raw line (no prefix): at most 1022 characters, CR LF appended to
// texts of 2 to 1021 characters. Its length.
int LogFormatRaw(char (&buf)[1024 + 1], const char* format, va_list args);
// Formats a raw line as above and writes it to the service; 0 without a service.
int LogWriteRawV(CLogService* pService, const char* format, va_list args);

// Formats a line into a cleared buffer of 1024 characters and a terminator (a
// longer result is cut); the formatted length, which may exceed what was kept,
// or -1 without a format.
int LogFormatLine(char (&buf)[1024 + 1], const char* format, va_list args);

}  // namespace Kavrin

#endif

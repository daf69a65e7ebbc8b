// The log entry points of the core: format, filter by level or tag, hand to the service.
#include "Module/Log/LogModule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <atomic>

#include "Module/Log/LogInternal.h"
#include "Module/Log/LogService.h"

using Kavrin::CLogService;

namespace {

// Passed to an external print function as the source of every core line.
const char kSourcePath[] = "..\\..\\src\\Module\\Log\\LogModule";
const DWORD kSourceLine = 1;

const char* const kLevelNames[] = {"DISABLE", "ERR", "DBG", "INF"};

// The longest text a positional print accepts: with the prefix it must still fit.
const size_t kPosTextMax = 1021;

// Holds the caller's pointer, not a copy, so the table must stay valid for as long as any log call
// can run. The helpers below load it once into a local, so the null check and the call through it
// see the same table.
std::atomic<const LOG_MODULE_PORTS*> g_pPorts{nullptr};
// Zero means no setting was given; CLogService::ManageLogFiles then falls back to
// LOG_DEFAULT_RESERVED.
std::atomic<WORD> g_wFileReserve{0};
// Not owned here: replacing or clearing the pointer deletes nothing, and a print that has already
// loaded the old value goes on using it.
std::atomic<CLogService*> g_pService{nullptr};
std::atomic<LOG_EXTERNAL_PRINT> g_fnExtPrint{nullptr};

CLogService* CoreLogService() { return g_pService.load(); }

}  // namespace

void LogModule_SetPorts(const LOG_MODULE_PORTS* pPorts) { g_pPorts.store(pPorts); }

void LogModule_SetSettings(const LOG_MODULE_SETTINGS* pSettings)
{
    g_wFileReserve.store(pSettings != nullptr ? pSettings->wFileReserve : 0);
}

void LogModule_SetService(CLogService* pService) { g_pService.store(pService); }

CLogService* LogModule_GetService() { return g_pService.load(); }

void LogModule_SetExternalPrint(LOG_EXTERNAL_PRINT fnPrint) { g_fnExtPrint.store(fnPrint); }

LOG_EXTERNAL_PRINT LogModule_GetExternalPrint() { return g_fnExtPrint.load(); }

namespace Kavrin {

bool LogLocalTimeAt(int64_t llTimeUs, LogLocalTime* pOut)
{
    QMT_TIME_EXP_T exp;
    memset(&exp, 0, sizeof(exp));
    // The structure follows the C convention of years since 1900 and months from 0, hence the
    // offsets below.
    if (QMT_ExpTimeFromTimeLocal(llTimeUs, &exp) != 0) {
        return false;
    }
    pOut->year = exp.tm_year + 1900;
    pOut->month = exp.tm_mon + 1;
    pOut->day = exp.tm_mday;
    pOut->hour = exp.tm_hour;
    pOut->minute = exp.tm_min;
    pOut->second = exp.tm_sec;
    // Microseconds within the second, cut down to milliseconds: 123456 becomes 123.
    pOut->millisecond = exp.tm_usec / 1000;
    // Four-digit years keep the stamps at a fixed width. File names are built from them and
    // ScanDir sorts those names as text to find the oldest.
    if (pOut->year < 0 || pOut->year > 9999 || pOut->millisecond < 0) {
        return false;
    }
    return true;
}

void LogSetLastError(DWORD dwError)
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    if (p != nullptr && p->pfnSetLastError != nullptr) p->pfnSetLastError(dwError);
}

BOOL LogCompressReady()
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    return p != nullptr && p->pfnCompressReady != nullptr ? p->pfnCompressReady() : FALSE;
}

BOOL LogIsTag(DWORD dwTag)
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    return p != nullptr && p->pfnIsLogTag != nullptr ? p->pfnIsLogTag(dwTag) : FALSE;
}

int32_t LogRegisterService(CLogService* pService)
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    // Without a port the caller gets -1, as no registration took place.
    return p != nullptr && p->pfnRegisterService != nullptr ? p->pfnRegisterService(pService) : -1;
}

void LogUnregisterService(CLogService* pService)
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    if (p != nullptr && p->pfnUnregisterService != nullptr) p->pfnUnregisterService(pService);
}

BOOL LogSwitchFileInForce()
{
    const LOG_MODULE_PORTS* p = g_pPorts.load();
    return p != nullptr && p->pfnSwitchFileInForce != nullptr ? p->pfnSwitchFileInForce() : FALSE;
}

WORD LogFileReserve() { return g_wFileReserve.load(); }

}  // namespace Kavrin

// Levels index the table directly, so 3 gives INF, while 4 and above give an empty string rather
// than a read past the end.
const char* LogModule_LevelName(DWORD level) { return level < 4 ? kLevelNames[level] : ""; }

int LogModule_FormatPrefix(char* buffer, DWORD size, DWORD level)
{
    Kavrin::LogLocalTime t;
    int n;
    if (Kavrin::LogLocalTimeAt(QMT_TimeNow(), &t)) {
        n = snprintf(buffer, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03d][%s] ", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.millisecond, LogModule_LevelName(level));
    } else {
        n = snprintf(buffer, size, "[LocalTime out of range][%s] ", LogModule_LevelName(level));
    }
    // snprintf returns the length it needed, without the terminator. A result equal to size has
    // therefore already lost its last character and counts as a failure.
    if (n < 0 || (DWORD)n >= size) {
        return -1;
    }
    return n;
}

int LogModule_PrintWithPos(DWORD level, const char* sourceFile, DWORD line, const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    // PrintV can hand over up to 1024 characters, so a formatted text of 1022 or more ends here
    // with LOG_ERR_TOO_LONG.
    if (strlen(text) > kPosTextMax) {
        return LOG_ERR_TOO_LONG;
    }
    // An external function replaces the service: the line goes to one or the other, and the result
    // is 1 whatever the function did with it.
    LOG_EXTERNAL_PRINT fnExt = g_fnExtPrint.load();
    if (fnExt != nullptr) {
        fnExt(level, sourceFile, line, text);
        return 1;
    }
    CLogService* pService = CoreLogService();
    return pService ? pService->WriteLog(level, text) : 0;
}

int LogModule_PrintText(DWORD level, const char* sourceFile, DWORD line, const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    // Goes straight to the service, past both the external function and the length limit of
    // LogModule_PrintWithPos.
    CLogService* pService = CoreLogService();
    return pService ? pService->WriteLog(level, text) : 0;
}

// Without an external print function, a line the service would refuse is not formatted.
static bool Refused(DWORD level)
{
    // The external function receives lines of every level, so the service's filter must not drop
    // them first.
    if (g_fnExtPrint.load() != nullptr) {
        return false;
    }
    CLogService* pService = CoreLogService();
    return pService == nullptr || !pService->WouldLog(level);
}

// A formatted line at a level, under the core's source position.
static int PrintV(DWORD level, const char* format, va_list args)
{
    char buf[LOG_LINE_MAX + 1];
    // The result is not needed: a null format leaves the cleared buffer, which goes on as an empty
    // line.
    Kavrin::LogFormatLine(buf, format, args);
    return LogModule_PrintWithPos(level, kSourcePath, kSourceLine, buf);
}

int LogModule_Print(DWORD level, const char* format, ...)
{
    if (Refused(level)) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = PrintV(level, format, args);
    va_end(args);
    return n;
}

int LogModule_PrintTag(DWORD tag, const char* format, ...)
{
    // Tagged lines go out at debug level, so they need both a recognised tag and a service that
    // accepts that level, unless an external function is set.
    if (!Kavrin::LogIsTag(tag) || Refused(LOG_LEVEL_DBG)) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = PrintV(LOG_LEVEL_DBG, format, args);
    va_end(args);
    return n;
}

namespace Kavrin {

int LogFormatLine(char (&buf)[LOG_LINE_MAX + 1], const char* format, va_list args)
{
    memset(buf, 0, sizeof(buf));
    if (format == nullptr) {
        return -1;
    }
    // A result of 2000 characters leaves 1024 in the buffer and returns 2000, so the value must
    // not be used as an index into it.
    return vsnprintf(buf, sizeof(buf), format, args);
}

// Raw lines: at most 1022 characters, CR LF appended to texts of 2 to 1021.
int LogFormatRaw(char (&buf)[LOG_LINE_MAX + 1], const char* format, va_list args)
{
    memset(buf, 0, sizeof(buf));
    if (format == nullptr) {
        return 0;
    }
    vsnprintf(buf, LOG_LINE_MAX - 1, format, args);
    // Measured from the buffer because vsnprintf reports the uncut length, or a negative value on
    // error.
    size_t n = strlen(buf);
    // The longest text that gets a line end has 1021 characters: CR LF makes 1023 and the
    // terminator still fits. The returned length includes both, so "abc" gives 5.
    if (n >= 2 && n < LOG_LINE_MAX - 2) {
        buf[n++] = '\r';
        buf[n++] = '\n';
        buf[n] = '\0';
    }
    return (int)n;
}

int LogWriteRawV(CLogService* pService, const char* format, va_list args)
{
    char buf[LOG_LINE_MAX + 1];
    LogFormatRaw(buf, format, args);
    return pService ? pService->WriteRaw(buf) : 0;
}

}  // namespace Kavrin

int LogModule_PrintRaw(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Raw lines skip the level check and the external function; only the service receives them.
    const int n = Kavrin::LogWriteRawV(CoreLogService(), format, args);
    va_end(args);
    return n;
}

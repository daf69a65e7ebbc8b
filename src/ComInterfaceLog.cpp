// The log rows of the core's flat interface.
#include "ComInterfaceLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogInternal.h"
#include "Module/Log/LogModule.h"
#include "Module/Log/LogService.h"
#include "ZlibAPI.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CLogService;
using Kavrin::Ctrl;
using Kavrin::CZlibAPI;

namespace {

// Forwards plain function calls to the log service that the core's control hands out, or to a
// service named by the caller. Formatted lines pass through WriteLogV or CoreBase_WriteLogWithPos,
// which ask the service about the level before building text in a stack buffer, and return 0 when
// there is no service. The settings check initialisation first, through InitService,
// InitServiceFor, CallerService or CheckInit itself, and stop there on refusal. Tag calls go
// straight to the control. The one variable kept here is the flag that limits how often an old
// zlib is reported.
CLogService* Service() { return Ctrl()->GetLogService(); }

// The core's service, once the core is initialised (last error 3 otherwise).
CLogService* InitService()
{
    if (!Ctrl()->CheckInit()) {
        return nullptr;
    }
    return Service();
}

// The core's service for a call whose arguments are good (last error 17 otherwise).
CLogService* InitServiceFor(bool bArgsOk)
{
    // Initialisation is checked before the arguments, so a bad argument on an uninitialised core
    // is reported as 3 and not as 17. Callers need only test the result for null; the error is
    // already set by then.
    CLogService* p = InitService();
    if (p != nullptr && !bArgsOk) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return nullptr;
    }
    return p;
}

// A service the caller names, once the core is initialised (last error 17 for none).
bool CallerService(CLogService* service)
{
    if (!Ctrl()->CheckInit()) {
        return false;
    }
    // The null test comes second for the same reason as in InitServiceFor: a missing core outranks
    // a missing service.
    if (service == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return false;
    }
    return true;
}

void SwitchOutput(CLogService* p, DWORD dwKind, BOOL bOn)
{
    if (bOn) {
        p->OutputOn(dwKind);
    } else {
        p->OutputOff(dwKind);
    }
}

// A formatted line at a level, when the core's service would write it.
int WriteLogV(DWORD level, const char* format, va_list args)
{
    CLogService* p = Service();
    // Asking WouldLog first spares the cost of formatting a line that would be dropped, which
    // matters for debug lines in busy code.
    if (p == nullptr || !p->WouldLog(level)) {
        return 0;
    }
    char buf[LOG_LINE_MAX + 1];
    Kavrin::LogFormatLine(buf, format, args);
    return p->WriteLog(level, buf);
}

// "RODuziZodi version is 1.1.0.12, 2023_08_11. Async:%d." into pBuf.
int BuildVersionLine(char* pBuf, size_t size)
{
    const DWORD v = COREBASE_VERSION;
    DWORD bAsync = Ctrl()->IsUseAsyncIO();
    // Each byte of the version word is one part of the number: 0x0101000C gives 1, 1, 0 and 12.
    // The return value is snprintf's, the length the full text needs, so a caller that uses it as
    // a length must check it first, as CoreBase_SetLogHeadInfo does.
    return snprintf(pBuf, size, "RODuziZodi version is %d.%d.%d.%d, %s. Async:%d.", (int)((v >> 24) & 0xFF),
                    (int)((v >> 16) & 0xFF), (int)((v >> 8) & 0xFF), (int)(v & 0xFF), COREBASE_BUILD_DATE, (int)bAsync);
}

int WriteVersionLine(CLogService* pService)
{
    char szVersion[LOG_LINE_MAX];
    BuildVersionLine(szVersion, sizeof(szVersion));
    return pService->WriteLog(LOG_LEVEL_INF, szVersion);
}

// The refusal of an old zlib by CoreBase_SetLogParam is logged once until a check passes.
std::atomic<bool> g_bZlibRefusalLogged{false};

}  // namespace

// ---- writing ----------------------------------------------------------------------

int CoreBase_WriteLog(DWORD level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // WriteLogV consumes args, so the list is started and ended here, around a single use. Using
    // it a second time would need va_copy.
    const int n = WriteLogV(level, format, args);
    va_end(args);
    return n;
}

int CoreBase_DebugLog(DWORD tag, const char* format, ...)
{
    // Two gates apply: the tag must be in the control's table, and the service must accept the
    // debug level in WriteLogV. The tag only filters; it is not put into the line.
    if (!Ctrl()->IsLogTag(tag)) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    const int n = WriteLogV(LOG_LEVEL_DBG, format, args);
    va_end(args);
    return n;
}

int CoreBase_WriteLogRaw(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // No level is involved, so WouldLog is not asked, and the service pointer is handed on even
    // when it is null.
    const int n = Kavrin::LogWriteRawV(Service(), format, args);
    va_end(args);
    return n;
}

int CoreBase_WriteLogWithPos(DWORD level, const char* sourceFile, DWORD line, const char* format, ...)
{
    // A line the service would refuse is not formatted.
    CLogService* p = Service();
    // The same early refusal as in WriteLogV, repeated because this function must see the
    // formatted length before it writes. sourceFile and line are accepted but not used in the
    // text.
    if (p == nullptr || !p->WouldLog(level)) {
        return 0;
    }
    char buf[LOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = Kavrin::LogFormatLine(buf, format, args);
    va_end(args);
    // A text that does not fit is not written, rather than written cut.
    if (n < 0 || n > LOG_LINE_MAX) {
        return 0;
    }
    return p->WriteLog(level, buf);
}

int CoreBase_WriteLogText(DWORD level, DWORD, DWORD, const char* text)
{
    CLogService* p = Service();
    // The text is passed on as it stands, with no formatting here, so percent signs in it need no
    // escaping by the caller. The two unnamed numbers are ignored.
    return p && text ? p->WriteLog(level, text) : 0;
}

int CoreBase_WriteLogTo(CLogService* service, DWORD level, const char* text)
{
    // Initialisation is not checked and no last error is set here; a null service or text simply
    // gives 0.
    return service && text ? service->WriteLog(level, text) : 0;
}

// ---- tags ----------------------------------------------------------------------------

BOOL CoreBase_AddLogTag(DWORD tag) { return Ctrl()->AddLogTag(tag); }

BOOL CoreBase_DelLogTag(DWORD tag) { return Ctrl()->DelLogTag(tag); }

BOOL CoreBase_ClearLogTag() { return Ctrl()->ClearLogTag(); }

BOOL CoreBase_IsLogTag(DWORD tag) { return Ctrl()->IsLogTag(tag); }

// ---- services and settings ---------------------------------------------------------

CLogService* CoreBase_CreateLogService()
{
    if (!Ctrl()->CheckInit()) {
        return nullptr;
    }
    // The caller owns the new service and gives it back through CoreBase_DestroyLogService.
    return CLogService::Create();
}

void CoreBase_DestroyLogService(CLogService* service)
{
    if (!Ctrl()->CheckInit() || service == nullptr) {
        return;
    }
    // The core's own service belongs to the control.
    if (service == Service()) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return;
    }
    CLogService::Destroy(service);
}

BOOL CoreBase_SetLogFilePrefix(const char* prefix)
{
    CLogService* p = InitService();
    return p ? p->SetPrefix(prefix) : FALSE;
}

BOOL CoreBase_SetLogFilePrefixTo(CLogService* service, const char* prefix)
{
    return CallerService(service) ? service->SetPrefix(prefix) : FALSE;
}

void CoreBase_SetLogHeadInfo(const char* text)
{
    CLogService* p = InitService();
    if (p == nullptr) {
        return;
    }
    if (text == nullptr) {
        text = "";
    }
    char szVersion[LOG_LINE_MAX];
    int n = BuildVersionLine(szVersion, sizeof(szVersion));
    // The 4 counts the two line ends added below. The sum must stay under LOG_HEAD_MAX, which
    // leaves room for a terminator; a longer head is dropped whole and the earlier one stays.
    // Testing n for negative first keeps the cast to size_t from turning a failure into a huge
    // length.
    if (n < 0 || (size_t)n + strlen(text) + 4 >= LOG_HEAD_MAX) {
        return;
    }
    std::string strHead = std::string(szVersion, (size_t)n) + "\r\n" + text + "\r\n";
    p->SetHeadText(strHead.c_str());
}

void CoreBase_SetLogHeadCallBack(COREBASE_LOG_HEAD_CALLBACK fn, void* user)
{
    CLogService* p = InitService();
    if (p != nullptr) {
        p->SetHeadCallBack(fn, user);
    }
}

BOOL CoreBase_SetLogCallBack(DWORD level, COREBASE_LOG_CALLBACK fn, void* user)
{
    CLogService* p = InitService();
    if (p == nullptr) {
        return FALSE;
    }
    if (!p->SetLogCallBack(level, fn, user)) {
        return FALSE;
    }
    // Written after registration, at the information level, so it appears only if the service
    // accepts that level. Its result does not affect the return value.
    CoreBase_WriteLog(LOG_LEVEL_INF, "Register log callback successfully. [%s]", p->GetLogDir().c_str());
    return TRUE;
}

namespace {

// Zipping wants a recent zlib; without one the files are kept unpacked. Logged when
// there is none at all.
CZlibAPI* ZlibForLogFiles()
{
    CZlibAPI* pZlib = Ctrl()->GetZlibAPI();
    if (pZlib == nullptr) LogModule_Print(LOG_LEVEL_ERR, "CoreBase_SetLogParam, GetZlibAPI Failed");
    return pZlib;
}

}  // namespace

BOOL CoreBase_SetLogFile(DWORD level, const char* dir, BOOL bAutoDel)
{
    CLogService* p = InitServiceFor(level <= LOG_LEVEL_INF);
    if (p == nullptr) {
        return FALSE;
    }
    CZlibAPI* pZlib = ZlibForLogFiles();
    // A failed version check is only logged; the log file is still set up below.
    if (pZlib != nullptr && !pZlib->CompareVersion()) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_SetLogFile, CompareVersion Failed");
    }
    // Level 0 means no log file, whatever bAutoDel says. For levels above 0, bAutoDel picks
    // between covering old files and keeping them.
    DWORD dwMode = level == 0 ? LOG_MODE_OFF : (bAutoDel ? LOG_MODE_COVER : LOG_MODE_NOCOVER);
    return p->SetLogFile(level, dir, dwMode, 2);
}

BOOL CoreBase_SetLogParam(BOOL bUseConfigFile, DWORD level, const char* dir, BOOL bAutoDel)
{
    CLogService* p = InitServiceFor(level <= LOG_LEVEL_INF);
    if (p == nullptr) {
        return FALSE;
    }
    CZlibAPI* pZlib = ZlibForLogFiles();
    if (pZlib != nullptr && !pZlib->CompareVersion()) {
        // exchange returns the previous value, so when several threads arrive together only the
        // one that changes false to true logs the refusal.
        if (!g_bZlibRefusalLogged.exchange(true)) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CoreBase_SetLogParam, Zlib CompareVersion Failed, m_szCurZlibVersion[%s], m_szCurZlibPath[%s]",
                pZlib->GetCurZlibVersion(), pZlib->GetCurZlibPath());
        }
    } else if (pZlib != nullptr) {
        // A passed check arms the message again, so a later refusal is logged once more. When
        // there is no zlib at all the flag keeps its value.
        g_bZlibRefusalLogged = false;
    }
    return p->SetCfgFileParam(bUseConfigFile, level, dir, bAutoDel ? LOG_MODE_COVER : LOG_MODE_NOCOVER);
}

BOOL CoreBase_SetLogFileTo(CLogService* service, DWORD level, const char* dir, DWORD mode)
{
    // Both services are needed: the caller's for its own file and the core's, which is pointed at
    // the same directory below. A null service counts as a bad argument.
    CLogService* pCore = InitServiceFor(service != nullptr && level <= LOG_LEVEL_INF && mode <= 2);
    if (pCore == nullptr) {
        return FALSE;
    }
    // Mode 0 covers old files, while 1 and 2 both keep them. Larger values were refused above.
    DWORD dwMode = mode == 0 ? LOG_MODE_COVER : LOG_MODE_NOCOVER;
    if (!service->SetLogFile(level, dir, dwMode, 2)) {
        return FALSE;
    }
    // The core's service follows only after the caller's has succeeded, and with a last argument
    // of 1 where the caller's gets 2.
    if (!pCore->SetLogFile(level, dir, dwMode, 1)) {
        return FALSE;
    }
    // The version and the core's log path go into the caller's log, so these lines must follow
    // both SetLogFile calls for GetLogDir to reflect the new setting.
    WriteVersionLine(service);
    char szLine[LOG_LINE_MAX + 1];
    snprintf(szLine, sizeof(szLine), "The storage path of core log: %s", pCore->GetLogDir().c_str());
    service->WriteLog(LOG_LEVEL_INF, szLine);
    return TRUE;
}

BOOL CoreBase_SetLogToFile(DWORD level, const char* dir, DWORD coverMode)
{
    CLogService* p = InitServiceFor(level <= LOG_LEVEL_INF && coverMode <= 2);
    if (p == nullptr) {
        return FALSE;
    }
    // While the configuration file governs logging, a switch by call is refused with last error
    // 103, before any setting is touched.
    if (Ctrl()->IsUseLogConfigFile()) {
        CoreBase_SetLastError(CORE_ERR_LOG_SWITCH_FILE);
        return FALSE;
    }
    p->SetLogLevel(level);
    p->OutputOn(LOG_OUTPUT_DEBUGGER);
    // Level 0 turns the file output off but still counts as success, and the debugger output stays
    // on. For other levels a file that cannot be opened ends the call before the version line and
    // the success code.
    if (level == 0) {
        p->OutputOff(LOG_OUTPUT_FILE);
    } else if (!p->OutputOn(LOG_OUTPUT_FILE, dir, 0, coverMode != 0 ? LOG_MODE_NOCOVER : LOG_MODE_COVER)) {
        return FALSE;
    }
    WriteVersionLine(p);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL CoreBase_SetLogPrint(DWORD level, DWORD output, BOOL bOn)
{
    CLogService* p = InitService();
    if (p == nullptr) {
        return FALSE;
    }
    // A level outside this range leaves the current one alone, which lets a caller switch an
    // output without touching the level.
    if (level >= LOG_LEVEL_ERR && level <= LOG_LEVEL_INF) {
        p->SetLogLevel(level);
    }
    // Output 1 is the console and 2 the debugger. Any other value becomes the all-ones marker, so
    // nothing is switched, yet the call still returns TRUE.
    DWORD dwKind = output == 1 ? LOG_OUTPUT_CONSOLE : (output == 2 ? LOG_OUTPUT_DEBUGGER : 0xFFFFFFFFu);
    if (dwKind != 0xFFFFFFFFu) {
        SwitchOutput(p, dwKind, bOn);
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL CoreBase_SetLogOutput1(BOOL bOn)
{
    // No level: only the debugger output is switched.
    return CoreBase_SetLogPrint(0, 2, bOn);
}

BOOL CoreBase_SetLogToDebugger(BOOL bOn)
{
    CLogService* p = InitService();
    if (p == nullptr) {
        return FALSE;
    }
    p->SetDebuggerOutput(bOn);
    return TRUE;
}

BOOL CoreBase_SetLogToDebuggerTo(CLogService* service, BOOL bOn)
{
    if (!CallerService(service)) {
        return FALSE;
    }
    service->SetDebuggerOutput(bOn);
    return TRUE;
}

int32_t CoreBase_GetLogServiceValue()
{
    if (!Ctrl()->CheckInit()) {
        return -1;
    }
    CLogService* p = Service();
    if (p == nullptr) {
        return -1;
    }
    // Three kinds of answer: -1 without an initialised core or service, 0 when the writer is not
    // running, otherwise the current level.
    return p->IsWriterRunning() ? (int32_t)p->GetLogLevel() : 0;
}

BOOL CoreBase_GetDefaultLogDir(char* buffer, DWORD size)
{
    const size_t len = strlen(LOG_DEFAULT_DIR);
    // size must exceed the text length so that the terminator fits: a directory of 10 characters
    // needs a buffer of at least 11.
    if (buffer == nullptr || size <= len) {
        return FALSE;
    }
    memcpy(buffer, LOG_DEFAULT_DIR, len + 1);
    return TRUE;
}

// ---- dumps -----------------------------------------------------------------------------

namespace {
const DWORD kHexDumpMax = 128;
const DWORD kTextPiece = 500;
}  // namespace

BOOL CoreBase_DumpDataByHex(const void* data, DWORD length)
{
    if (data == nullptr || length == 0) {
        return FALSE;
    }
    // Longer data is cut to 128 bytes; the log line shows both the full length and the number of
    // bytes dumped.
    DWORD n = length < kHexDumpMax ? length : kHexDumpMax;
    // Each byte takes two digits and a space, plus one terminator at the end: 128 bytes need 385.
    char* pText = static_cast<char*>(calloc(3 * (size_t)n + 1, 1));
    if (pText == nullptr) {
        return FALSE;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (DWORD i = 0; i < n; ++i) {
        // The size of 4 covers three characters and a terminator, which the next round overwrites.
        // The last terminator lands on the final byte of the buffer.
        snprintf(pText + 3 * i, 4, "%02X ", p[i]);
    }
    CoreBase_WriteLog(LOG_LEVEL_DBG, "CoreBase_DumpDataByHex[%d][0x%X][%d][%d][%s]", (int)QMT_Thread_GetSelfId(),
                      P32(data), (int)length, (int)n, pText);
    free(pText);
    return TRUE;
}

int CoreBase_DumpDataByString(DWORD tag, const void* data, DWORD length)
{
    if (!Ctrl()->IsLogTag(tag) || data == nullptr || length == 0) {
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    // Data is logged in pieces of 500 bytes, so 1200 bytes give lines of 500, 500 and 200.
    for (DWORD off = 0; off < length; off += kTextPiece) {
        DWORD n = length - off < kTextPiece ? length - off : kTextPiece;
        char szPiece[kTextPiece + 1];
        // The extra zeroed byte ends a full piece. Since the piece is printed as a string, a zero
        // byte inside the data ends the text of that line, though its length is still shown.
        memset(szPiece, 0, sizeof(szPiece));
        memcpy(szPiece, p + off, n);
        CoreBase_WriteLog(LOG_LEVEL_DBG, "CoreBase_DumpDataByString[0x%X][%d][%d][%s]", P32(data), (int)length, (int)n,
                          szPiece);
    }
    return 0;
}

// The log rows of the core's flat interface (included by ComInterfaceCoreBase.h).
#ifndef COM_INTERFACE_LOG_H
#define COM_INTERFACE_LOG_H

#include "QMT.h"

namespace Kavrin {
class CLogService;
struct LOG_CALLBACK_INFO;
}  // namespace Kavrin

// Called on the log writer thread with a Kavrin::LOG_CALLBACK_INFO record and the user pointer.
typedef void (*COREBASE_LOG_CALLBACK)(void* pLogRecord, void* pUser);
typedef void (*COREBASE_LOG_HEAD_CALLBACK)(void* pUser);

// Writing. These work before initialisation too (they then reach no service).
int CoreBase_WriteLog(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int CoreBase_DebugLog(DWORD tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
int CoreBase_WriteLogRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int CoreBase_WriteLogWithPos(DWORD level, const char* sourceFile, DWORD line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int CoreBase_WriteLogText(DWORD level, DWORD unused1, DWORD unused2, const char* text);
int CoreBase_WriteLogTo(Kavrin::CLogService* service, DWORD level, const char* text);

// The tag table of the core's control.
BOOL CoreBase_AddLogTag(DWORD tag);
BOOL CoreBase_DelLogTag(DWORD tag);
BOOL CoreBase_ClearLogTag();
BOOL CoreBase_IsLogTag(DWORD tag);

// Services and settings (need an initialised core).
Kavrin::CLogService* CoreBase_CreateLogService();
void CoreBase_DestroyLogService(Kavrin::CLogService* service);
BOOL CoreBase_SetLogFilePrefix(const char* prefix);
BOOL CoreBase_SetLogFilePrefixTo(Kavrin::CLogService* service, const char* prefix);
void CoreBase_SetLogHeadInfo(const char* text);
void CoreBase_SetLogHeadCallBack(COREBASE_LOG_HEAD_CALLBACK fn, void* user);
BOOL CoreBase_SetLogCallBack(DWORD level, COREBASE_LOG_CALLBACK fn, void* user);
BOOL CoreBase_SetLogFile(DWORD level, const char* dir, BOOL bAutoDel);
BOOL CoreBase_SetLogParam(BOOL bUseConfigFile, DWORD level, const char* dir, BOOL bAutoDel);
BOOL CoreBase_SetLogFileTo(Kavrin::CLogService* service, DWORD level, const char* dir, DWORD mode);
BOOL CoreBase_SetLogToFile(DWORD level, const char* dir, DWORD coverMode);
BOOL CoreBase_SetLogPrint(DWORD level, DWORD output, BOOL bOn);
BOOL CoreBase_SetLogOutput1(BOOL bOn);
BOOL CoreBase_SetLogToDebugger(BOOL bOn);
BOOL CoreBase_SetLogToDebuggerTo(Kavrin::CLogService* service, BOOL bOn);
int32_t CoreBase_GetLogServiceValue();
BOOL CoreBase_GetDefaultLogDir(char* buffer, DWORD size);

// Dumps.
BOOL CoreBase_DumpDataByHex(const void* data, DWORD length);
int CoreBase_DumpDataByString(DWORD tag, const void* data, DWORD length);

// The core's version and build date as the log head prints them.
#define COREBASE_VERSION 0x0101000Cu
#define COREBASE_BUILD_DATE "2023_08_11"

#endif

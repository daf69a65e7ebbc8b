// Log entry points used inside the core, and what the log module is handed by the
// core when it starts: it includes nothing of the layers above it.
#ifndef LOG_MODULE_H
#define LOG_MODULE_H

#include "QMT_Types.h"

namespace Kavrin {
class CLogService;
}

// Levels
#define LOG_LEVEL_DISABLE 0
#define LOG_LEVEL_ERR 1
#define LOG_LEVEL_DBG 2
#define LOG_LEVEL_INF 3

// Tags that switch on the debug traces of one area
#define LOG_TAG_LINK 1
#define LOG_TAG_MQTT 5
#define LOG_TAG_RUDP 6
#define LOG_TAG_SECURE 7
#define LOG_TAG_SSL 10
#define LOG_TAG_MEMPOOL 12
#define LOG_TAG_ALARM 2000

// Result of a positional print whose text is too long.
#define LOG_ERR_TOO_LONG (-7)

int LogModule_Print(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogModule_PrintTag(DWORD tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogModule_PrintRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LogModule_PrintWithPos(DWORD level, const char* sourceFile, DWORD line, const char* text);
// Writes a ready text at the level, without formatting.
int LogModule_PrintText(DWORD level, const char* sourceFile, DWORD line, const char* text);

// The external print function the core's control may hold in place of the log service.
typedef void (*LOG_EXTERNAL_PRINT)(DWORD level, const char* sourceFile, DWORD line, const char* text);

// What the log module calls in the layer that starts it; a missing port is skipped
// (a missing registry refuses every new service).
typedef struct LOG_MODULE_PORTS {
    // The calling thread's last-error code.
    void (*pfnSetLastError)(DWORD dwError);
    // TRUE when finished files may be packed: the run-time compression library is
    // loaded and recent enough.
    BOOL (*pfnCompressReady)();
    // The tag table, read for every tagged line.
    BOOL (*pfnIsLogTag)(DWORD dwTag);
    // The registry of services: an index, or -1 when the service is refused.
    int32_t (*pfnRegisterService)(Kavrin::CLogService* pService);
    void (*pfnUnregisterService)(Kavrin::CLogService* pService);
    // TRUE while a log-switch file rules the log settings.
    BOOL (*pfnSwitchFileInForce)();
} LOG_MODULE_PORTS;

// Read-only settings, handed over again whenever the configuration behind them changes.
typedef struct LOG_MODULE_SETTINGS {
    // Finished files kept beside the current one (0: the default).
    WORD wFileReserve;
} LOG_MODULE_SETTINGS;

// The record must outlive the module's use.
void LogModule_SetPorts(const LOG_MODULE_PORTS* pPorts);
void LogModule_SetSettings(const LOG_MODULE_SETTINGS* pSettings);
// The service LogModule_ lines go to (NULL: they are dropped).
void LogModule_SetService(Kavrin::CLogService* pService);
Kavrin::CLogService* LogModule_GetService();
// An external print function that takes every positional line in place of the service.
void LogModule_SetExternalPrint(LOG_EXTERNAL_PRINT fnPrint);
LOG_EXTERNAL_PRINT LogModule_GetExternalPrint();

// Level names: "DISABLE", "ERR", "DBG", "INF" ("" for others).
const char* LogModule_LevelName(DWORD level);

// Builds the line prefix "[yyyy-mm-dd hh:mm:ss.mmm][LVL] " into buffer; its length, or -1.
int LogModule_FormatPrefix(char* buffer, DWORD size, DWORD level);

#endif

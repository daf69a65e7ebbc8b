// Log entry points used inside the core.
#ifndef LOG_MODULE_H
#define LOG_MODULE_H

#include "QMT_Types.h"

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

// Level names: "DISABLE", "ERR", "DBG", "INF" ("" for others).
const char* LogModule_LevelName(DWORD level);

// Builds the line prefix "[yyyy-mm-dd hh:mm:ss.mmm][LVL] " into buffer; its length, or -1.
int LogModule_FormatPrefix(char* buffer, DWORD size, DWORD level);

#endif

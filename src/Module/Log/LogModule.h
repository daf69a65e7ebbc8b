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

int LogModule_Print(DWORD level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogModule_PrintTag(DWORD tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
int LogModule_PrintRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
int LogModule_PrintWithPos(DWORD level, const char* sourceFile, DWORD line, const char* text);

#endif

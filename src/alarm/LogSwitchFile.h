// The log-switch file: an XML file an operator drops into the working directory to
// switch file logging (level, directory, auto delete, tags) and the performance
// monitor on at run time, without the host's help.
#ifndef ALARM_LOG_SWITCH_FILE_H
#define ALARM_LOG_SWITCH_FILE_H

#include "QMT.h"

// Only the first bytes of the file are read.
#define LOG_SWITCH_FILE_MAX_READ 2048
#define LOG_SWITCH_DIR_LEN 260
// Directory used when logDirectory is empty.
#define LOG_SWITCH_DEFAULT_DIR "./sdklog/"

// Tags that stand for a group of tags.
#define LOG_SWITCH_TAG_1002 1002
#define LOG_SWITCH_TAG_1005 1005
#define LOG_SWITCH_TAG_1007 1007

// What one reading of the file gives (zero-filled by the reader first).
typedef struct LOG_SWITCH_CFG {
    DWORD dwLogLevel;                         // 1 to 3
    char szLogDirectory[LOG_SWITCH_DIR_LEN];  // terminated, at most 259 characters
    DWORD bAutoDelete;
    DWORD bMonitorSection;  // 1 when both monitor values were read
    DWORD bUsePerfmMonitor;
    DWORD dwMonitorInterval;
} LOG_SWITCH_CFG;
static_assert(sizeof(LOG_SWITCH_CFG) == 280, "LOG_SWITCH_CFG is 280 bytes");

// Reads the file at pPath: 1 when its log section pLogSection (level, directory, and
// autoDelete or logOutMode) was read completely, else 0. A complete log section also
// sets the log tags (or clears them when it lists none). The monitor section
// pMonitorSection is optional; bMonitorSection tells whether it was read.
BOOL PUB_CheckLogSwitchFile(const char* pLogSection, const char* pMonitorSection, const char* pPath,
                            LOG_SWITCH_CFG* pCfg);

#endif

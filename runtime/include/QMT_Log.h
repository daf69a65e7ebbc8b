/*
 * The runtime's own small log service: lines with a time, level, source file
 * and line prefix, queued in a ring and written by one writer thread to the
 * console, the debug output and rotating files under "./qmtlog/".
 */
#ifndef QMT_LOG_H
#define QMT_LOG_H

#include "QMT_Types.h"

/* Levels. */
#define QMT_LOG_LEVEL_DISABLE 0
#define QMT_LOG_LEVEL_ERR 1
#define QMT_LOG_LEVEL_DBG 2
#define QMT_LOG_LEVEL_INF 3

/* Outputs. */
#define QMT_LOG_OUTPUT_CONSOLE 0
#define QMT_LOG_OUTPUT_DEBUGGER 1
#define QMT_LOG_OUTPUT_FILE 2

/* Results of the log functions. */
#define QMT_LOG_OK 0
#define QMT_LOG_ERR_START (-1)     /* the writer could not be started */
#define QMT_LOG_ERR_STOPPED (-2)   /* closed, or the writer does not run */
#define QMT_LOG_ERR_LEVEL (-3)     /* level outside 0-3 or above the service level */
#define QMT_LOG_ERR_RING_FULL (-4) /* no room for the line in the ring */
#define QMT_LOG_ERR_NO_OUTPUT (-5) /* no output is on */
#define QMT_LOG_ERR_PARAM (-6)     /* NULL text or unknown output */
#define QMT_LOG_ERR_FORMAT (-7)    /* the line does not fit or cannot be formatted */
#define QMT_LOG_ERR_FILE (-8)      /* the log file could not be opened or finished */

/* Size of one line (prefix, message, CR LF and the terminating zero), of the
 * ring and of one log file. */
#define QMT_LOG_LINE_SIZE 2048
#define QMT_LOG_RING_SIZE 2097152
#define QMT_LOG_FILE_MAX_SIZE 2097152
#define QMT_LOG_DIRECTORY "./qmtlog/"

int QMT_LogPrint(int32_t level, const char* file, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int QMT_LogEnable(int32_t output);
int QMT_LogDisable(int32_t output);
int QMT_LogOpen(void);
int QMT_LogClose(void);
int QMT_LogResetLevel(void);

#endif /* QMT_LOG_H */

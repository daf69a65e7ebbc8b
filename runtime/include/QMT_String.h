/*
 * Byte strings, numbers, UUIDs, code pages, debug output and small system
 * queries (processor count, random numbers).
 */
#ifndef QMT_STRING_H
#define QMT_STRING_H

#include "QMT_Types.h"

/* Number conversion (bases 2 to 36, lower-case digits). A negative value is
 * written with "-" in base 10 and as its 32-bit two's complement otherwise. */
char* QMT_Itoa(char* text, int32_t value, int32_t base);
char* QMT_Ltoa(char* text, LONG value, int32_t base);
/* Out of range: 2147483647, or -2147483648 for a negative text. */
int32_t QMT_Atoi32(const char* text);
/* Out of range: -1. */
int64_t QMT_Atoi64(const char* text);

/* Strings. Byte compares use unsigned bytes; a null text compares as empty. */
char* QMT_Strcpy(char* dest, const char* src);
char* QMT_StrCopy(char* dest, const char* src);
char* QMT_Strncpy(char* dest, const char* src, uint32_t n);
/* Released with free(). */
char* QMT_Strdup(const char* src);
char* QMT_Strndup(const char* src, uint32_t n);
char* QMT_Strcat(char* dest, const char* src);
size_t QMT_Strlen(const char* text);
int QMT_Strcmp(const char* a, const char* b);
int QMT_StrCompare(const char* a, const char* b);
int QMT_Strncmp(const char* a, const char* b, uint32_t n);
int QMT_Strcasecmp(const char* a, const char* b);
/* A negative n compares the first bytes only. */
int QMT_Strncasecmp(const char* a, const char* b, int32_t n);
char* QMT_Strchr(const char* text, int32_t byte);
void* QMT_Memchr(const void* bytes, int32_t byte, int32_t n);
char* QMT_Strstr(const char* text, const char* needle);
char* QMT_Strnstr(const char* text, const char* needle, uint32_t n);
char* QMT_Strcasestr(const char* text, const char* needle);

/* UUID: u32, u16, u16, eight bytes. */
typedef struct QMT_UUID_T {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} QMT_UUID_T;
static_assert(sizeof(QMT_UUID_T) == 16, "QMT_UUID_T is 16 bytes");

#define QMT_UUID_TEXT_LEN 36

/* A random (version 4) UUID from the kernel's generator; 0 or -1. */
int QMT_CreateUUID(QMT_UUID_T* uuid);
/* 36 upper-case characters; the terminator only when size is at least 37. */
int QMT_StringFromUUID(const QMT_UUID_T* uuid, char* text, int32_t size);

/* The ANSI code page is UTF-8 here: both return a new copy (free()); a null
 * text gives a new empty text; null only when memory runs out. */
char* QMT_AnsiToUtf8(const char* text);
char* QMT_Utf8ToAnsi(const char* text);

/* Debug output: off unless the environment variable QMT_DEBUG_OUTPUT is "1",
 * then standard error. Leaves errno as it was, so a caller may report a
 * failure before it hands the error on. */
#define QMT_DEBUG_OUTPUT_ENV "QMT_DEBUG_OUTPUT"
#define QMT_DEBUG_BUFFER_SIZE 5120
void QMT_OutputDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void QMT_OutputDebugString(const char* text);
void QMT_OutputDebugNone(const char* format, ...);

void QMT_ZeroMemory(void* bytes, int32_t n);
/* Logical processors online (at least 1). */
uint32_t QMT_GetCPUNumber(void);
/* 32 random bits from the kernel's generator; 0 with errno set when it fails. */
uint32_t QMT_Rand(void);

#endif /* QMT_STRING_H */

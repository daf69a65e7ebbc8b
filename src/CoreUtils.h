// Stateless utilities of the core (Utils_*).
// Unless noted, a function gives 1 on success and 0 on failure. Texts are single-byte.
#ifndef CORE_UTILS_H
#define CORE_UTILS_H

#include "QMT.h"

// ---- log fields ----------------------------------------------------------------
// A pointer as the 32-bit field of the log lines ("[0x%X]"); only the low half shows.
inline unsigned P32(const void* p) { return (unsigned)(uintptr_t)p; }
template <typename R, typename... Args>
inline unsigned P32(R (*fn)(Args...))
{
    return (unsigned)(uintptr_t)fn;
}

// ---- assertion, system error, thread pools ---------------------------------
// Logs "Utils_Assert!" at level 1 and returns; the process goes on.
void Utils_Assert();
// The calling thread's operating-system last error (the "syserror[%d]" of log lines).
DWORD Utils_GetSysLastError();

// An elastic pool running fnWork; dwMaxThreads 0 takes the core's default setting.
QMT_THREADPOOLFLEX_HANDLE Utils_CreateThreadPool(QMT_THREADPOOLFLEX_WORK fnWork, DWORD dwMaxThreads);
// Discards queued work, waits for running callbacks.
BOOL Utils_DestroyThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool);
// fnWork is not used: the pool's own work function runs on pParam.
BOOL Utils_PostWorkToThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool, QMT_THREADPOOLFLEX_WORK fnWork, void* pParam);

// ---- addresses -------------------------------------------------------------
// Longest address text taken (a bracketed one longer than this is refused).
#define UTILS_MAX_ADDR_TEXT 47

// dwFamily 2 or 23; pIP may be "[v6]" or NULL / "" (any address); wPort in host order.
// 0 when filled, -1 on failure.
int32_t Utils_MakeAddr(DWORD dwFamily, const char* pIP, WORD wPort, QMT_ADDR_T* pAddr);
// Network-order address as stored in memory (first number in the lowest byte); 0 when invalid.
DWORD Utils_StringToIPv4(const char* pText);
// dwAddr has the first number in the highest byte; pOut is 16 bytes.
BOOL Utils_IPv4ToString(DWORD dwAddr, char* pOut);
// pOut is 16 bytes (cleared on failure).
BOOL Utils_StringToIPv6(const char* pText, BYTE* pOut);
// pOut is 128 bytes.
BOOL Utils_IPv6ToString(const BYTE* pAddr, char* pOut);
// Address text and port (host order; pPort may be NULL).
BOOL Utils_GetAddrStringAndPort(const QMT_ADDR_T* pAddr, char* pOut, DWORD dwSize, WORD* pPort);
// 1 for an IPv4 text (kind 0) or an IPv6-looking text (kind 1); pKind is optional.
BOOL Utils_CheckIPAddr(const char* pText, DWORD* pKind);
// 1 when the text holds an ASCII letter and a '.'.
BOOL Utils_IsDomain(const char* pText);
// A domain name becomes its first resolved address other than "::1"; any other
// text is copied unchanged. Failures set last error 17 (41 for a failed free).
BOOL Utils_DomainParse(const char* pIn, char* pOut, DWORD dwSize);

// ---- paths -----------------------------------------------------------------
// Directory of the host's executable, with its trailing '/', zero-filled to dwSize.
BOOL Utils_GetCurrentModulePath(char* pBuf, DWORD dwSize);
// The part behind the last '/' or '\\' (NULL for NULL).
const char* Utils_GetFileNamePtr(const char* pPath);
// Copies the file name of a path of 1 to 259 characters into pOut (dwOutSize bytes).
BOOL Utils_GetFileName(const char* pPath, char* pOut, DWORD dwOutSize = QMT_MAX_PATH);
// '\\' becomes '/', and a '/' is appended when missing and the buffer
// (dwSize bytes) has room for it.
void Utils_FormatDirPath(char* pDir, DWORD dwSize = QMT_MAX_PATH);
// dwMode 1 appends a final '/', 0 removes one; the buffer's last byte must be 0.
BOOL Utils_ReplaceBlackSlash(char* pPath, DWORD dwSize, DWORD dwMode);
// Every run of '/' becomes one '/', in place.
void Utils_RemoveDoubleSlash(char* pPath);
// Formats the path and creates every directory along it (existing ones are fine).
BOOL Utils_CreateMultiDir(char* pPath, DWORD dwSize = QMT_MAX_PATH);

// ---- texts -----------------------------------------------------------------
// MQTT message-type name for log lines; "NULL" for an unknown type.
const char* Utils_GetMqttMsgTypeName(DWORD dwType);
// Two hex digits per byte into pOut: 2 * dwCount characters, no terminator.
void Utils_WriteHex(const BYTE* pBytes, DWORD dwCount, BOOL bUpper, char* pOut);
// Lower-case hex with terminator; leaves pOut empty (and logs) when it does not fit.
void ByteArrayToHexString(const BYTE* pBytes, int32_t iCount, char* pOut, int32_t iOutSize);
// Reads hex pairs while text and room remain; FALSE (logged) at the first pair that
// is not two hex digits, or for missing arguments. A final single character is ignored.
BOOL HexStringToByteArray(const char* pHex, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);
// Where the text between the markers (either may be NULL, not both) starts and how long
// it is; FALSE when a marker is not found within the first dwSrcLen characters.
BOOL Utils_FindMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, const char** ppStart,
                         size_t* pLen);
// The text between the markers (either may be NULL, not both) copied with terminator.
BOOL Utils_GetMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, char* pOut,
                        DWORD dwOutSize);
// First place of pPattern within the first min(strlen, dwLimit) characters of pText.
const char* Utils_StrStrN(const char* pText, const char* pPattern, DWORD dwLimit);
// Standard library's pseudo-random value 0..32767 (reseeded from the tick when asked).
int32_t Utils_Rand(DWORD bReseed);
// Lower-case hex digits from the kernel's generator, no terminator written.
void Utils_GetRandomHex32(char* pOut);
void Utils_GetRandomHex16(char* pOut);
void Utils_GetRandomHexString(char* pOut, DWORD dwLen);
// As Utils_GetRandomHexString but never falls back to a weaker generator:
// FALSE (and the digits cleared) when the kernel's generator fails.
BOOL Utils_GetSecureRandomHexString(char* pOut, DWORD dwLen);

#endif

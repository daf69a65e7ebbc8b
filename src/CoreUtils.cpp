// Stateless utilities of the core.
#include "CoreUtils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"

using Kavrin::CCoreGlobalCtrlBase;

namespace {

// Both values go unchanged into every QMT_ThreadPoolFlex_Create call made by
// Utils_CreateThreadPool; callers can choose only the thread limit. The stack value 0x20000 is
// 131072.
const DWORD kThreadPoolIdleMs = 30000;
const int32_t kThreadPoolStack = 0x20000;
const DWORD kCheckIPChars = 16;
const DWORD kFileNameMax = QMT_MAX_PATH - 1;
const char kHexDigits[] = "0123456789abcdef";
const char kHexDigitsUpper[] = "0123456789ABCDEF";

bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool HasLetterAndDot(const char* pText)
{
    bool bLetter = false;
    bool bDot = false;
    for (const char* p = pText; *p != '\0'; ++p) {
        const unsigned char c = (unsigned char)*p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) bLetter = true;
        if (c == '.') bDot = true;
    }
    return bLetter && bDot;
}

// Copies at most dwSize - 1 characters and terminates; nothing for a zero size.
void CopyBounded(char* pOut, DWORD dwSize, const char* pText)
{
    // dwSize is unsigned, so dwSize - 1 would wrap to a huge limit for a zero size.
    if (dwSize == 0) return;
    size_t n = strlen(pText);
    if (n > dwSize - 1) n = dwSize - 1;
    // memmove allows source and target to overlap, so Utils_DomainParse may be given the same
    // buffer as input and output.
    memmove(pOut, pText, n);
    pOut[n] = '\0';
}

// Gives 0 to 15, or -1 for any other character, the terminator included.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills pBytes from the kernel's generator; false when it fails.
bool KernelRandomBytes(BYTE* pBytes, DWORD dwCount)
{
    DWORD dwDone = 0;
    while (dwDone < dwCount) {
        // Zero is also a valid random value. Only zero together with a set errno means failure, so
        // an old errno has to be cleared before each call.
        errno = 0;
        const uint32_t uValue = QMT_Rand();
        if (uValue == 0 && errno != 0) return false;
        // Takes up to four bytes from each value, lowest byte first. For 5 bytes there are two
        // calls, and the last three bytes of the second value are dropped.
        for (int i = 0; i < 4 && dwDone < dwCount; ++i) pBytes[dwDone++] = (BYTE)(uValue >> (8 * i));
    }
    return true;
}

// The digits of dwLen random nibble pairs; the kernel's generator first.
bool WriteRandomHex(char* pOut, DWORD dwLen, bool bFallback)
{
    // 64 bytes yield 128 digits per round, so any length works with a fixed buffer. A request for
    // 130 digits runs as 128 and then 2.
    BYTE byChunk[64];
    DWORD dwPos = 0;
    bool bSeeded = false;
    while (dwPos < dwLen) {
        const DWORD dwDigits = (dwLen - dwPos) > 2 * sizeof(byChunk) ? 2 * sizeof(byChunk) : dwLen - dwPos;
        // Rounds up for an odd digit count: 5 digits take 3 bytes, and the low half of the third
        // is not used.
        const DWORD dwBytes = (dwDigits + 1) / 2;
        if (!KernelRandomBytes(byChunk, dwBytes)) {
            // Digits of earlier rounds are already in pOut at this point; a caller that must not
            // leave them there has to clear the buffer itself.
            if (!bFallback) return false;
            // Only the plain forms get here, and only when the kernel refuses.
            if (!bSeeded) {
                // Seeded once per call. Seeding again for each chunk within the same second would
                // restart the sequence and repeat the digits.
                srand((unsigned)time(nullptr));
                bSeeded = true;
            }
            // Overwrites the whole chunk, including bytes the kernel delivered before it failed.
            for (DWORD i = 0; i < dwBytes; ++i) byChunk[i] = (BYTE)(rand() & 0xFF);
        }
        for (DWORD i = 0; i < dwDigits; ++i) {
            const BYTE byValue = byChunk[i / 2];
            // High half first, so byte 0x3f becomes '3' and then 'f'.
            pOut[dwPos + i] = kHexDigits[(i % 2 == 0) ? (byValue >> 4) : (byValue & 0x0F)];
        }
        dwPos += dwDigits;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// assertion, system error, thread pools

void Utils_Assert() { LogModule_Print(LOG_LEVEL_ERR, "Utils_Assert!"); }

DWORD Utils_GetSysLastError() { return QMT_GetSysLastError(); }

QMT_THREADPOOLFLEX_HANDLE Utils_CreateThreadPool(QMT_THREADPOOLFLEX_WORK fnWork, DWORD dwMaxThreads)
{
    // A limit of 0 means "not chosen by the caller" and is replaced by the dwMaxCount of the
    // core's default pool setting.
    if (dwMaxThreads == 0) {
        CORE_THREADPOOL_PARAM struParam = {0, 0, 0};
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_DEFAULT);
        dwMaxThreads = struParam.dwMaxCount;
    }
    QMT_THREADPOOLFLEX_HANDLE hPool =
        QMT_ThreadPoolFlex_Create((int32_t)dwMaxThreads, kThreadPoolIdleMs, fnWork, kThreadPoolStack);
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Utils_CreateThreadPool, QMT_ThreadPoolFlex_Create Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
    }
    return hPool;
}

BOOL Utils_DestroyThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool)
{
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Utils_DestroyThreadPool, Invalid hThreadPool[%d]", 0);
        return FALSE;
    }
    QMT_ThreadPoolFlex_Destroy(hPool);
    return TRUE;
}

// The work function is fixed when the pool is created, so a different kind of job needs a pool of
// its own. Nothing here frees pParam, also when FALSE is returned.
BOOL Utils_PostWorkToThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool, QMT_THREADPOOLFLEX_WORK fnWork, void* pParam)
{
    (void)fnWork;
    if (hPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Utils_PostWorkToThreadPool, Invalid hThreadPool[%d]", 0);
        return FALSE;
    }
    if (QMT_ThreadPoolFlex_Work(hPool, pParam) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "Utils_PostWorkToThreadPool, QMT_ThreadPoolFlex_Work Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// addresses

int32_t Utils_MakeAddr(DWORD dwFamily, const char* pIP, WORD wPort, QMT_ADDR_T* pAddr)
{
    if (pAddr == nullptr) return QMT_ERROR;
    // One byte longer than the longest text and zeroed: a NULL pIP stays an empty string, and the
    // copies below need no terminator of their own.
    char szIP[UTILS_MAX_ADDR_TEXT + 1] = {0};
    if (pIP != nullptr) {
        if (strchr(pIP, '[') != nullptr && strchr(pIP, ']') != nullptr) {
            // "[addr]...": the brackets must open the text and enclose at least one
            // character, and what they enclose must fit.
            if (pIP[0] != '[') return QMT_ERROR;
            // For "[::1]:80" only "::1" is kept. What follows the bracket is ignored, and the port
            // comes from wPort alone. "[]" is refused because nothing lies between the brackets.
            const char* pClose = strchr(pIP + 1, ']');
            if (pClose == nullptr || pClose == pIP + 1) return QMT_ERROR;
            const size_t n = (size_t)(pClose - (pIP + 1));
            if (n > UTILS_MAX_ADDR_TEXT) return QMT_ERROR;
            memcpy(szIP, pIP + 1, n);
        } else {
            // Plain text is limited to 47 characters, which leaves the zero in the last byte of
            // szIP as terminator.
            strncpy(szIP, pIP, UTILS_MAX_ADDR_TEXT);
        }
    }
    return QMT_MakeAddrByString((int32_t)dwFamily, szIP, wPort, pAddr) == QMT_OK ? QMT_OK : QMT_ERROR;
}

DWORD Utils_StringToIPv4(const char* pText)
{
    if (pText == nullptr) return 0;
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (sscanf(pText, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    if (a > 255 || b > 255 || c > 255 || d > 255) return 0;
    return (DWORD)a | ((DWORD)b << 8) | ((DWORD)c << 16) | ((DWORD)d << 24);
}

BOOL Utils_IPv4ToString(DWORD dwAddr, char* pOut)
{
    if (pOut == nullptr) return FALSE;
    memset(pOut, 0, 16);
    snprintf(pOut, 16, "%u.%u.%u.%u", (unsigned)(dwAddr >> 24), (unsigned)((dwAddr >> 16) & 0xFF),
             (unsigned)((dwAddr >> 8) & 0xFF), (unsigned)(dwAddr & 0xFF));
    return TRUE;
}

BOOL Utils_StringToIPv6(const char* pText, BYTE* pOut)
{
    if (pOut == nullptr) return FALSE;
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (QMT_MakeAddrByString(QMT_AF_INET6, pText, 0, &struAddr) != QMT_OK ||
        QMT_GetAddrIPv6(&struAddr, pOut) != QMT_OK) {
        // Callers find either a full address or zeros, whichever of the two calls failed.
        memset(pOut, 0, 16);
        return FALSE;
    }
    return TRUE;
}

BOOL Utils_IPv6ToString(const BYTE* pAddr, char* pOut)
{
    if (pAddr == nullptr || pOut == nullptr) return FALSE;
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (QMT_MakeAddrByIPv6(pAddr, 0, &struAddr) != QMT_OK) return FALSE;
    // There is no size parameter: pOut must hold QMT_ADDR_STRING_SIZE bytes, as that is the limit
    // passed on.
    return QMT_GetAddrStringEx(&struAddr, pOut, QMT_ADDR_STRING_SIZE) != nullptr ? TRUE : FALSE;
}

BOOL Utils_GetAddrStringAndPort(const QMT_ADDR_T* pAddr, char* pOut, DWORD dwSize, WORD* pPort)
{
    if (pOut == nullptr || pAddr == nullptr) return FALSE;
    if (QMT_GetAddrStringEx(pAddr, pOut, dwSize) == nullptr) return FALSE;
    // The port is read only after the text succeeded, so *pPort keeps its old value on failure.
    if (pPort != nullptr) *pPort = QMT_GetAddrPort(pAddr);
    return TRUE;
}

// Texts made only of digits, dots and blanks must be a complete IPv4 address; everything else is
// tested for an IPv6 shape. *pKind is written only when TRUE is returned.
BOOL Utils_CheckIPAddr(const char* pText, DWORD* pKind)
{
    if (pText == nullptr) return FALSE;
    char szText[kCheckIPChars + 1] = {0};
    strncpy(szText, pText, kCheckIPChars);
    const size_t nLen = strlen(szText);
    if (nLen == 0) return FALSE;

    bool bDigitsOnly = true;
    int iDots = 0;
    for (size_t i = 0; i < nLen; ++i) {
        const char c = szText[i];
        if (c == '.') {
            ++iDots;
        } else if (!(c >= '0' && c <= '9') && c != ' ') {
            bDigitsOnly = false;
        }
    }
    if (bDigitsOnly) {
        int a = -1, b = -1, c = -1, d = -1;
        // The dot count rejects "1.2.3" and "1.2.3.4.", the latter of which sscanf alone would
        // accept. Blanks before a number pass because %d skips them.
        if (iDots != 3 || sscanf(szText, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return FALSE;
        if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) return FALSE;
        if (pKind != nullptr) *pKind = 0;
        return TRUE;
    }
    // A shape test, not a parse: three characters with a ':' among them are enough, so "12:30"
    // also counts as kind 1. Use Utils_StringToIPv6 where the address must really convert.
    if (nLen >= 3 && strchr(szText, ':') != nullptr) {
        if (pKind != nullptr) *pKind = 1;
        return TRUE;
    }
    return FALSE;
}

// Nothing is resolved, and "v1.2" passes as well as a real host name.
BOOL Utils_IsDomain(const char* pText)
{
    if (pText == nullptr) return FALSE;
    return HasLetterAndDot(pText) ? TRUE : FALSE;
}

BOOL Utils_DomainParse(const char* pIn, char* pOut, DWORD dwSize)
{
    if (pIn == nullptr || pOut == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "Utils_DomainParse, Invalid Param, pInBuf[0x%X], pOutBuf[0x%X]", P32(pIn),
                           P32(pOut));
    }
    // Numeric IPv4 text, IPv6 text without a dot and names such as "localhost" take this way out
    // without a lookup. Like the resolved address below, the text is cut when pOut is too small.
    if (!HasLetterAndDot(pIn)) {
        CopyBounded(pOut, dwSize, pIn);
        return TRUE;
    }

    QMT_ADDRINFO_T* pList = nullptr;
    if (QMT_GetAddressInfo(pIn, nullptr, nullptr, &pList) != QMT_OK) {
        return MODULE_FAIL(CORE_ERR_PARAM, "Utils_DomainParse, QMT_GetAddressInfo Failed, syserror[%d]",
                           (int)QMT_GetSysLastError());
    }
    // A lookup may report success and still deliver no list; that counts as a failure too.
    if (pList == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "Utils_DomainParse, NULL == pAddressInfo, syserror[%d]",
                           (int)QMT_GetSysLastError());
    }

    BOOL bFound = FALSE;
    for (QMT_ADDRINFO_T* p = pList; p != nullptr; p = p->pNext) {
        char szAddr[QMT_ADDR_STRING_SIZE] = {0};
        if (QMT_GetAddrStringEx(&p->struAddr, szAddr, sizeof(szAddr)) == nullptr) continue;
        // The IPv6 loopback is passed over so that a later entry can be used. If no entry
        // qualifies, pOut is left untouched.
        if (strcmp(szAddr, "::1") == 0) continue;
        CopyBounded(pOut, dwSize, szAddr);
        bFound = TRUE;
        break;
    }
    // The list is freed whether or not an address was found. A failed free sets the last error but
    // does not change the result, so TRUE can come with an error set.
    if (QMT_FreeAddressInfo(pList) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "Utils_DomainParse, QMT_FreeAddressInfo Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    // Runs after the free, so that "no address found" is the error that remains when both go
    // wrong.
    if (!bFound) CoreBase_SetLastError(CORE_ERR_PARAM);
    return bFound;
}

// ---------------------------------------------------------------------------
// paths

BOOL Utils_GetCurrentModulePath(char* pBuf, DWORD dwSize)
{
    if (pBuf == nullptr || dwSize < 2) return FALSE;
    char szPath[QMT_MAX_PATH] = {0};
    if (QMT_GetCurExePath(szPath, (int32_t)sizeof(szPath)) != QMT_OK) return FALSE;
    char* pLast = nullptr;
    for (char* p = szPath; *p != '\0'; ++p) {
        if (IsSlash(*p)) pLast = p;
    }
    // Cuts behind the last slash and keeps it: "/opt/app/run" becomes "/opt/app/".
    if (pLast != nullptr) pLast[1] = '\0';
    const size_t nLen = strlen(szPath);
    // A cut-off directory would name another place: refuse it.
    if (nLen + 1 > dwSize) return FALSE;
    // The zero fill also supplies the terminator, as memcpy copies only the nLen characters.
    memset(pBuf, 0, dwSize);
    memcpy(pBuf, szPath, nLen);
    return TRUE;
}

// The result points into pPath and is valid only as long as that text. A path without a slash is
// returned whole; "dir/" gives an empty string.
const char* Utils_GetFileNamePtr(const char* pPath)
{
    if (pPath == nullptr) return nullptr;
    const char* pName = pPath;
    for (const char* p = pPath; *p != '\0'; ++p) {
        if (IsSlash(*p)) pName = p + 1;
    }
    return pName;
}

BOOL Utils_GetFileName(const char* pPath, char* pOut, DWORD dwOutSize)
{
    if (pPath == nullptr || pOut == nullptr) return FALSE;
    // Looks no further than one character past the limit, so an over-long path is refused before
    // the unbounded scans below. A path ending in a slash succeeds with an empty name.
    const size_t nLen = strnlen(pPath, kFileNameMax + 1);
    if (nLen == 0 || nLen > kFileNameMax) return FALSE;
    const char* pName = Utils_GetFileNamePtr(pPath);
    const size_t nName = strlen(pName);
    if (nName + 1 > dwOutSize) return FALSE;
    memcpy(pOut, pName, nName + 1);
    return TRUE;
}

void Utils_FormatDirPath(char* pDir, DWORD dwSize)
{
    if (pDir == nullptr || dwSize == 0) return;
    const size_t nLen = strnlen(pDir, dwSize);
    if (nLen == 0 || nLen >= dwSize) return;  // empty, or no terminator within the buffer
    for (size_t i = 0; i < nLen; ++i) {
        if (pDir[i] == '\\') pDir[i] = '/';
    }
    // Two bytes are needed, for the slash and the moved terminator: "abc" fits in 5 bytes, while
    // "abcd" in 5 bytes stays as it is. Backslashes were converted first, so a final one already
    // counts as the slash.
    if (pDir[nLen - 1] != '/' && nLen + 2 <= dwSize) {
        pDir[nLen] = '/';
        pDir[nLen + 1] = '\0';
    }
}

BOOL Utils_ReplaceBlackSlash(char* pPath, DWORD dwSize, DWORD dwMode)
{
    // The zero in the last byte guarantees that strlen stops inside the buffer.
    if (pPath == nullptr || dwSize < 2 || pPath[dwSize - 1] != '\0') return FALSE;
    const size_t nLen = strlen(pPath);
    for (size_t i = 0; i < nLen; ++i) {
        if (pPath[i] == '\\') pPath[i] = '/';
    }
    if (dwMode == 1) {
        // Unlike Utils_FormatDirPath, an empty path becomes "/" here.
        if ((nLen == 0 || pPath[nLen - 1] != '/') && nLen + 2 <= dwSize) {
            pPath[nLen] = '/';
            pPath[nLen + 1] = '\0';
        }
    } else if (dwMode == 0) {
        // Removes one slash only: "a//" becomes "a/", and "/" becomes empty. Modes other than 0
        // and 1 just convert the backslashes.
        if (nLen > 0 && pPath[nLen - 1] == '/') pPath[nLen - 1] = '\0';
    }
    return TRUE;
}

void Utils_RemoveDoubleSlash(char* pPath)
{
    if (pPath == nullptr) return;
    const size_t nLen = strlen(pPath);
    size_t nOut = 0;
    for (size_t i = 0; i < nLen; ++i) {
        // Compares with the last character kept, not the last one read, so "a///b" shrinks to
        // "a/b". nOut never passes i, which makes working in place possible. The "//" of a URL is
        // reduced as well.
        if (pPath[i] == '/' && nOut > 0 && pPath[nOut - 1] == '/') continue;
        pPath[nOut++] = pPath[i];
    }
    // Clear what the shorter text left behind, within the old text only.
    memset(pPath + nOut, 0, nLen - nOut + 1);
}

BOOL Utils_CreateMultiDir(char* pPath, DWORD dwSize)
{
    if (pPath == nullptr) return FALSE;
    if (strnlen(pPath, kFileNameMax + 1) > kFileNameMax) return FALSE;
    // Changes the caller's buffer. The final slash matters to the loop below, which creates a
    // directory only on reaching a '/': "/a/b" becomes "/a/b/" and yields "/a" and then "/a/b".
    Utils_FormatDirPath(pPath, dwSize);
    char szPart[QMT_MAX_PATH + 1];
    const size_t nLen = strlen(pPath);
    // Starts at 1 so that the leading slash of an absolute path does not produce an empty name.
    // Parents come before children, as each directory needs its parent.
    for (size_t i = 1; i < nLen; ++i) {
        if (pPath[i] != '/') continue;
        memcpy(szPart, pPath, i);
        szPart[i] = '\0';
        // The result is not looked at, so TRUE from this function does not prove that the
        // directories exist.
        QMT_MakeDir(szPart);  // an existing directory is fine
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// texts

const char* Utils_GetMqttMsgTypeName(DWORD dwType)
{
    switch (dwType) {
    case 1: return "MSG_CONNECT";
    case 2: return "MSG_CONNACK";
    case 3: return "MSG_PUBLISH";
    case 4: return "MSG_PUBLISH_ACK";
    case 8: return "MSG_SUBSCRIBE";
    case 9: return "MSG_SUBSCRIBE_ACK";
    case 10: return "MSG_UNSUBSCRIBE";
    case 11: return "MSG_UNSUBSCRIBE_ACK";
    case 12: return "MSG_PINGREQ";
    case 13: return "MSG_PINGRSP";
    case 14: return "MSG_DISCONNECT";
    case 96: return "MSG_PRIVATE_SESSION_KEY_SEARCH";
    case 101: return "MSG_PRIVATE_ERROR";
    case 111: return "MSG_PRIVATE_INIT_AUTH_CONTEXT";
    // A text rather than a null pointer, so the result can go straight into a %s field.
    default: return "NULL";
    }
}

// Checks neither pointers nor room; the caller must provide 2 * dwCount characters. Byte 0xAF
// gives "AF" with bUpper and "af" without.
void Utils_WriteHex(const BYTE* pBytes, DWORD dwCount, BOOL bUpper, char* pOut)
{
    const char* pDigits = bUpper ? kHexDigitsUpper : kHexDigits;
    for (DWORD i = 0; i < dwCount; ++i) {
        pOut[2 * i] = pDigits[pBytes[i] >> 4];
        pOut[2 * i + 1] = pDigits[pBytes[i] & 0x0F];
    }
}

void ByteArrayToHexString(const BYTE* pBytes, int32_t iCount, char* pOut, int32_t iOutSize)
{
    if (pOut == nullptr || iOutSize <= 0) return;
    // Clearing first gives the empty result for the error path and the terminator which
    // Utils_WriteHex does not write.
    memset(pOut, 0, (size_t)iOutSize);
    // The 64-bit product keeps a large iCount from overflowing and passing the test. 3 bytes need
    // 7 characters. A NULL pBytes is accepted with a count of 0.
    if (iCount < 0 || (int64_t)iCount * 2 + 1 > (int64_t)iOutSize || (pBytes == nullptr && iCount > 0)) {
        LogModule_Print(LOG_LEVEL_ERR, "ByteArrayToHexString, Invalid Length, nSrcLen[%d], nDstLen[%d]", (int)iCount,
                        (int)iOutSize);
        return;
    }
    Utils_WriteHex(pBytes, (DWORD)iCount, FALSE, pOut);
}

BOOL HexStringToByteArray(const char* pHex, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    if (pHex == nullptr || pOut == nullptr) return FALSE;
    const char* p = pHex;
    DWORD dwLeft = dwLen;
    DWORD dwRoom = dwOutSize;
    // All three ways out of the loop give TRUE, also when pOut was filled before the text ended,
    // and the number of bytes written is not reported. With "abc", dwLen 3 stops after 0xAB,
    // whereas dwLen 4 pairs 'c' with the terminator and fails.
    while (*p != '\0' && dwLeft >= 2 && dwRoom > 0) {
        // Two hex digits exactly: a sign, a blank or "0x" must not slip through as a value.
        const int iHigh = HexValue(p[0]);
        const int iLow = iHigh < 0 ? -1 : HexValue(p[1]);
        if (iHigh < 0 || iLow < 0) {
            LogModule_Print(LOG_LEVEL_ERR, "HexStringToByteArray, sscanf Failed");
            // Bytes of the pairs before the bad one stay in pOut.
            return FALSE;
        }
        *pOut++ = (BYTE)((iHigh << 4) | iLow);
        p += 2;
        dwLeft -= 2;
        --dwRoom;
    }
    return TRUE;
}

const char* Utils_StrStrN(const char* pText, const char* pPattern, DWORD dwLimit)
{
    if (pText == nullptr) return nullptr;
    // An empty pattern matches at the start, as with strstr.
    if (pPattern == nullptr || *pPattern == '\0') return pText;
    // Bounds the search, so pText needs no terminator if dwLimit characters are readable. The
    // match must lie wholly inside the limit.
    const size_t nText = strnlen(pText, dwLimit);
    const size_t nPattern = strlen(pPattern);
    if (nPattern > nText) return nullptr;
    return static_cast<const char*>(memmem(pText, nText, pPattern, nPattern));
}

// Searches for pEnd only behind pBegin. "id=42;" with "id=" and ";" gives a start at '4' and a
// length of 2. The result points into pSrc without a copy, and both outputs stay unset on FALSE.
BOOL Utils_FindMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, const char** ppStart,
                         size_t* pLen)
{
    if (pSrc == nullptr || (pBegin == nullptr && pEnd == nullptr)) return FALSE;
    const char* pStart = pSrc;
    if (pBegin != nullptr) {
        const char* pFound = Utils_StrStrN(pSrc, pBegin, dwSrcLen);
        if (pFound == nullptr) return FALSE;
        pStart = pFound + strlen(pBegin);
    }
    // Cannot wrap: the begin marker was found wholly within dwSrcLen, so pStart is at most at its
    // end.
    const DWORD dwRest = dwSrcLen - (DWORD)(pStart - pSrc);
    if (pEnd != nullptr) {
        const char* pFound = Utils_StrStrN(pStart, pEnd, dwRest);
        if (pFound == nullptr) return FALSE;
        *pLen = (size_t)(pFound - pStart);
    } else {
        *pLen = strnlen(pStart, dwRest);
    }
    *ppStart = pStart;
    return TRUE;
}

BOOL Utils_GetMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, char* pOut,
                        DWORD dwOutSize)
{
    const char* pStart = nullptr;
    size_t nResult = 0;
    if (pOut == nullptr || !Utils_FindMidString(pSrc, dwSrcLen, pBegin, pEnd, &pStart, &nResult)) return FALSE;
    // A length equal to dwOutSize is refused too, because the terminator needs a byte.
    if (nResult >= dwOutSize) return FALSE;
    memcpy(pOut, pStart, nResult);
    pOut[nResult] = '\0';
    return TRUE;
}

int32_t Utils_Rand(DWORD bReseed)
{
    // srand sets the state of the whole process, so reseeding also affects other users of rand,
    // among them the fallback in WriteRandomHex.
    if (bReseed) srand((unsigned)QMT_GetTimeTick());
    // The remainder keeps the range at 0 to 32767 whatever RAND_MAX is.
    return (int32_t)(rand() % 32768);
}

// Writes exactly 32 characters, so a caller that wants a string needs 33 bytes and sets the
// terminator itself. The same holds for the two functions below with their own lengths.
void Utils_GetRandomHex32(char* pOut)
{
    if (pOut == nullptr) return;
    WriteRandomHex(pOut, 32, true);
}

void Utils_GetRandomHex16(char* pOut)
{
    if (pOut == nullptr) return;
    WriteRandomHex(pOut, 16, true);
}

void Utils_GetRandomHexString(char* pOut, DWORD dwLen)
{
    if (pOut == nullptr) return;
    WriteRandomHex(pOut, dwLen, true);
}

BOOL Utils_GetSecureRandomHexString(char* pOut, DWORD dwLen)
{
    if (pOut == nullptr) return FALSE;
    if (!WriteRandomHex(pOut, dwLen, false)) {
        // Rounds completed before the failure have already left digits in pOut; clearing keeps a
        // partly random value from being used.
        memset(pOut, 0, dwLen);
        LogModule_Print(LOG_LEVEL_ERR, "Utils_GetSecureRandomHexString, QMT_Rand Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

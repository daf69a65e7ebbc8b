/*
 * Checks, converts and derives the small values the alarm service works with, such as addresses,
 * times, paths, error codes, padding and share keys. The share key salt is the only state the code
 * itself keeps between calls, and a mutex guards it; the rest works on the caller's buffers and
 * constant tables. The two routines that decrypt or hash create an SSL object for the call and
 * destroy it before returning, also when a step fails. The share key reads the salt midway through
 * its hash chain, so a new salt changes the keys generated after it.
 */
#include "alarm/PubUtils.h"

#include <limits.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace {

// The salt of the share key is a setting (PUB_SetShareKeySalt); this is its default.
#define PUB_DEFAULT_SHARE_KEY_SALT "Dered#ShareSalt1"
// sizeof counts the terminator, so a default that is not exactly 16 characters long stops the
// build.
static_assert(sizeof(PUB_DEFAULT_SHARE_KEY_SALT) == PUB_SHARE_KEY_SALT_LEN + 1, "salt length");

std::mutex g_csSalt;
// Holds exactly 16 characters and a terminator at all times: PUB_SetShareKeySalt refuses other
// lengths, which is what lets PUB_GetShareKeySalt copy a fixed 17 bytes.
char g_szShareKeySalt[PUB_SHARE_KEY_SALT_LEN + 1] = PUB_DEFAULT_SHARE_KEY_SALT;

#define PUB_MD5_LEN 16
#define PUB_SHA256_LEN 32
#define PUB_AES_BLOCK 16
// Compared with >=, so at most 512 bytes are hashed: the 32-byte digest and a device ID of up to
// 480 characters.
#define PUB_SHARE_KEY_INPUT_MAX 513

// The IV of the digit-IV decryption: the fixed digits, then eight zero bytes.
void BuildFixedDigitIV(BYTE* pIV)
{
    // The digits fill this array with no terminator, so they are copied by length and not as a
    // string. In CBC the IV enters only the first block: another run here would garble the first
    // 16 plain bytes and leave later blocks intact.
    char szDigits[PUB_FIXED_DIGITS_LEN] = {0};
    PUB_FillFixedDigits(szDigits, sizeof(szDigits));
    memset(pIV, 0, PUB_AES_BLOCK);
    memcpy(pIV, szDigits, PUB_FIXED_DIGITS_LEN);
}

// Upper-case hex of an MD5 digest (32 characters and a terminator).
BOOL Md5Hex(Kavrin::CSSLTransInterface* pSSL, const BYTE* pData, size_t nLen, char* pHex)
{
    BYTE byMd[PUB_MD5_LEN] = {0};
    if (pSSL->SSLTrans_MD5(pData, nLen, byMd) == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_Generate_Sharekey, SSLTrans_MD5 Failed");
        return FALSE;
    }
    // The letter case matters beyond display: PUB_Generate_Sharekey hashes this text again, so
    // lower-case digits would lead to a different key.
    return CoreBase_HexEncode(byMd, PUB_MD5_LEN, TRUE, pHex, 2 * PUB_MD5_LEN + 1);
}

struct CODE_ENTRY {
    const char* pText;
    DWORD dwCode;
};

// Several texts share one code ("3" and "4" both give 29), so a code cannot be turned back into
// its text.
const CODE_ENTRY kStatusTable[] = {
    {"1", 0}, {"2", 24}, {"3", 29}, {"4", 29}, {"5", 11}, {"6", 11}, {"7", 11},
};

const CODE_ENTRY kSubStatusTable[] = {
    {"0x00000000", 0},    {"0x00100002", 2},    {"0x00100003", 23},   {"0x00100004", 4109}, {"0x00100007", 11},
    {"0x0010005b", 11},   {"0x0010005c", 29},   {"0x0040001a", 29},   {"0x00500032", 4001}, {"0x00500033", 4002},
    {"0x00500034", 4003}, {"0x00500035", 4004}, {"0x00500036", 4005}, {"0x00500037", 4006}, {"0x00500038", 4007},
    {"0x00500039", 4008}, {"0x0050003a", 4009}, {"0x0050003b", 4010}, {"0x0050003c", 4011}, {"0x0050003d", 4012},
    {"0x0050003e", 4013}, {"0x00600021", 4100}, {"0x00600022", 4101}, {"0x00600023", 4102}, {"0x00600024", 4103},
    {"0x00600025", 4104}, {"0x00600026", 4105}, {"0x0070000A", 4103}, {"0x00700021", 4104}, {"0x00700022", 4106},
    {"0x00700023", 4107}, {"0x00700024", 4108}, {"0x00700025", 4105}, {"0x00700026", 4104}, {"0x00700027", 4102},
    {"0x00700028", 4103}, {"0x00900011", 4100}, {"0x00900012", 4109}, {"0x00900013", 4104}, {"0x00d00001", 17},
};

// The array reference lets the compiler deduce the number of entries, so a table can grow without
// a count to maintain. The whole text must match apart from case: "0x0070000a" finds 4103, while
// "0x70000A" finds nothing and gives 4110.
template <size_t N>
DWORD LookUpCode(const CODE_ENTRY (&table)[N], const char* pText)
{
    if (pText == nullptr) return PUB_ERROR_UNKNOWN_STATUS;
    for (const CODE_ENTRY& e : table) {
        if (strcasecmp(e.pText, pText) == 0) return e.dwCode;
    }
    return PUB_ERROR_UNKNOWN_STATUS;
}

bool IsPrintable(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 32 && u < 127;
}

}  // namespace

int32_t PUB_CheckIP(const char* pIP)
{
    DWORD dwKind = 0;
    if (pIP == nullptr || !CoreBase_IsIPv4Addr(pIP, &dwKind) || dwKind != 0) return 0;
    return CoreBase_StringToIPv4(pIP) == 0 ? 1 : 2;
}

// The terminator is looked for within the field first, because PUB_CheckIP takes a plain string
// and would otherwise be handed text that runs past the 128 bytes. bAllowEmpty matters only when
// text and port are both empty; an address with port 0 is refused either way.
BOOL PUB_CheckIpAddrEx(const PUB_IP_ADDR* pAddr, BOOL bAllowEmpty)
{
    if (pAddr == nullptr) return FALSE;
    const size_t nLen = strnlen(pAddr->szIP, sizeof(pAddr->szIP));
    if (nLen == sizeof(pAddr->szIP)) return FALSE;
    if (nLen == 0 && pAddr->wPort == 0) return bAllowEmpty ? TRUE : FALSE;
    for (size_t i = 0; i < nLen; i++) {
        if (!IsPrintable(pAddr->szIP[i])) return FALSE;
    }
    if (pAddr->wPort == 0) return FALSE;
    return PUB_CheckIP(pAddr->szIP) != 0 ? TRUE : FALSE;
}

// The port is tested before the text, so a record with both wrong is logged as a port error. For
// an unprintable character the log gives its index and signed value: byte 0xE9 at the start
// appears as szIP[0]=-23.
BOOL PUB_CheckIpAddr(const PUB_IP_ADDR* pAddr)
{
    if (pAddr == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid Param, pAddr == NULL");
        return FALSE;
    }
    if (pAddr->wPort == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid wPort, wPort == 0");
        return FALSE;
    }
    const size_t nLen = strnlen(pAddr->szIP, sizeof(pAddr->szIP));
    if (nLen == sizeof(pAddr->szIP)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, Not End With \\0.");
        return FALSE;
    }
    for (size_t i = 0; i < nLen; i++) {
        if (!IsPrintable(pAddr->szIP[i])) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, szIP[%d]=%d", (int)i,
                              (int)(signed char)pAddr->szIP[i]);
            return FALSE;
        }
    }
    if (PUB_CheckIP(pAddr->szIP) == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_CheckIpAddr, Invalid szIP, PUB_CheckIP Failed");
        return FALSE;
    }
    return TRUE;
}

// The year field counts from 1900 and the month from 0, hence the additions; microseconds are cut
// to milliseconds, so 45999 prints as 045. The full text needs 24 bytes with its terminator, and a
// smaller buffer gets a shortened, terminated one. A time that cannot be converted yields a
// message in place of a date.
void PUB_GetLocalTimeString(char* pBuf, DWORD dwSize)
{
    if (pBuf == nullptr || dwSize == 0) return;
    QMT_TIME_EXP_T struExp;
    memset(&struExp, 0, sizeof(struExp));
    if (QMT_ExpTimeFromTimeLocal(QMT_TimeNow(), &struExp) != 0) {
        snprintf(pBuf, dwSize, "LocalTime out of range");
        return;
    }
    snprintf(pBuf, dwSize, "%04u-%02u-%02u %02u:%02u:%02u.%03u", (unsigned)(struExp.tm_year + 1900),
             (unsigned)(struExp.tm_mon + 1), (unsigned)struExp.tm_mday, (unsigned)struExp.tm_hour,
             (unsigned)struExp.tm_min, (unsigned)struExp.tm_sec, (unsigned)(struExp.tm_usec / 1000));
}

// Decrypts into pOutput first and checks the padding there. After a padding failure the buffer
// therefore already holds decrypted bytes, while *pOutLength is written only on success; callers
// must go by the return value.
BOOL PUB_General_AesCbc128DecPadding(const BYTE* pKey, const BYTE* pInput, DWORD dwInputLength, BYTE* pOutput,
                                     DWORD dwOutputSize, DWORD* pOutLength)
{
    if (pKey == nullptr || pInput == nullptr || pOutput == nullptr || pOutLength == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "PUB_General_AesCbc128DecPadding, Invalid Param, pKey[0x%X], pInput[0x%X], pOutput[0x%X]",
                          P32(pKey), P32(pInput), P32(pOutput));
        return FALSE;
    }
    // Padded CBC data is a non-empty whole number of blocks. The upper limit keeps the later cast
    // to int32_t from turning negative.
    if (dwInputLength == 0 || dwInputLength % PUB_AES_BLOCK != 0 || dwInputLength > (DWORD)INT32_MAX) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding Failed, Invalid dwInputLength[%d]",
                          (int)dwInputLength);
        return FALSE;
    }
    // The caller's output must take the whole plain text before its padding is cut.
    if (dwOutputSize < dwInputLength) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "PUB_General_AesCbc128DecPadding, Invalid dwOutputSize[%d] < dwInputLength[%d]",
                          (int)dwOutputSize, (int)dwInputLength);
        return FALSE;
    }
    BYTE byIV[PUB_AES_BLOCK];
    BuildFixedDigitIV(byIV);

    Kavrin::CSSLTransInterface* pSSL = CoreBase_CreateSSLTrans();
    if (pSSL == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, CoreBase_CreateSSLTrans Failed, error[%d]",
                          (int)CoreBase_GetLastError());
        return FALSE;
    }
    BOOL bDecrypted = pSSL->SSLTrans_AesCbcDecrypt(pKey, pInput, pOutput, (int32_t)dwInputLength, PUB_AES_BLOCK, byIV);
    // Destroyed before the result is looked at, so both outcomes release the object.
    CoreBase_DestroySSLTrans(pSSL);
    if (!bDecrypted) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, SSLTrans_AesCbcDecrypt Failed");
        return FALSE;
    }
    // The last byte tells how many padding bytes there are, and each of them must hold that
    // number. With 32 bytes ending in 5, bytes 27 to 31 must be 5 and the plain length is 27; 16
    // bytes of value 16 give length 0.
    const BYTE byPadding = pOutput[dwInputLength - 1];
    if (byPadding == 0 || byPadding > PUB_AES_BLOCK) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, Invalid byPaddingChar[%d]", (int)byPadding);
        return FALSE;
    }
    for (DWORD i = dwInputLength - byPadding; i < dwInputLength; i++) {
        if (pOutput[i] != byPadding) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_General_AesCbc128DecPadding, byOtherChar[%d] != byPaddingChar[%d]",
                              (int)pOutput[i], (int)byPadding);
            return FALSE;
        }
    }
    *pOutLength = dwInputLength - byPadding;
    return TRUE;
}

BOOL PUB_SetShareKeySalt(const char* pSalt)
{
    // The bounded length looks at no more than 17 characters, enough to tell 16 from anything
    // longer.
    if (pSalt == nullptr || strnlen(pSalt, PUB_SHARE_KEY_SALT_LEN + 1) != PUB_SHARE_KEY_SALT_LEN) {
        return CORE_FAIL(CORE_ERR_PARAM, "PUB_SetShareKeySalt, Invalid Param, pSalt[0x%X]", P32(pSalt));
    }
    std::lock_guard<std::mutex> lock(g_csSalt);
    memcpy(g_szShareKeySalt, pSalt, PUB_SHARE_KEY_SALT_LEN);
    g_szShareKeySalt[PUB_SHARE_KEY_SALT_LEN] = '\0';
    return TRUE;
}

void PUB_GetShareKeySalt(char* pOut)
{
    if (pOut == nullptr) return;
    // Copying under the lock keeps a reader from getting half of an old salt and half of a new
    // one.
    std::lock_guard<std::mutex> lock(g_csSalt);
    memcpy(pOut, g_szShareKeySalt, PUB_SHARE_KEY_SALT_LEN + 1);
}

// Builds the key in four steps: SHA-256 of pFirst, as 32 raw bytes with the device ID behind them;
// MD5 of that as hex text (M1); MD5 of M1 and the salt (M2); MD5 of M2 (M3). The hex text, not the
// raw digest, feeds each following MD5. pOut receives M3 and is untouched on failure.
BOOL PUB_Generate_Sharekey(const char* pFirst, const char* pDeviceID, char* pOut)
{
    if (pFirst == nullptr || pDeviceID == nullptr || pOut == nullptr) return FALSE;
    const size_t nDeviceIDLen = strlen(pDeviceID);
    if (PUB_SHA256_LEN + nDeviceIDLen >= PUB_SHARE_KEY_INPUT_MAX) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_Generate_Sharekey, Invalid Length, dwDeviceIDLen[%d]", (int)nDeviceIDLen);
        return FALSE;
    }
    Kavrin::CSSLTransInterface* pSSL = CoreBase_CreateSSLTrans();
    if (pSSL == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_Generate_Sharekey, CoreBase_CreateSSLTrans Failed, error[%d]",
                          (int)CoreBase_GetLastError());
        return FALSE;
    }
    BOOL bRet = FALSE;
    BYTE byInput[PUB_SHARE_KEY_INPUT_MAX] = {0};
    // Room for 32 hex characters, the 16 of the salt and a terminator, 49 bytes. The salt is
    // copied over M1's own terminator at offset 32 and brings a new one.
    char szM1[2 * PUB_MD5_LEN + PUB_SHARE_KEY_SALT_LEN + 1] = {0};
    char szM2[2 * PUB_MD5_LEN + 1] = {0};
    char szM3[2 * PUB_MD5_LEN + 1] = {0};
    // Runs once; a break on a failed step leads to the shared clean-up below, which a return from
    // inside would skip.
    do {
        if (pSSL->SSLTrans_SHA256(reinterpret_cast<const BYTE*>(pFirst), strlen(pFirst), byInput) == nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_Generate_Sharekey, SSLTrans_SHA256 failed");
            break;
        }
        memcpy(byInput + PUB_SHA256_LEN, pDeviceID, nDeviceIDLen);
        if (!Md5Hex(pSSL, byInput, PUB_SHA256_LEN + nDeviceIDLen, szM1)) break;
        // M1 followed by the salt.
        PUB_GetShareKeySalt(szM1 + 2 * PUB_MD5_LEN);
        if (!Md5Hex(pSSL, reinterpret_cast<const BYTE*>(szM1), 2 * PUB_MD5_LEN + PUB_SHARE_KEY_SALT_LEN, szM2)) break;
        if (!Md5Hex(pSSL, reinterpret_cast<const BYTE*>(szM2), 2 * PUB_MD5_LEN, szM3)) break;
        memcpy(pOut, szM3, PUB_SHARE_KEY_LEN);
        bRet = TRUE;
    } while (false);
    CoreBase_DestroySSLTrans(pSSL);
    // The intermediate values lead to the key: they do not stay on the stack (a plain
    // memset of buffers that die here may be dropped by the compiler).
    explicit_bzero(byInput, sizeof(byInput));
    explicit_bzero(szM1, sizeof(szM1));
    explicit_bzero(szM2, sizeof(szM2));
    explicit_bzero(szM3, sizeof(szM3));
    return bRet;
}

// pApiName is used as an address inside the wanted module, not as a text. The path is built in a
// local buffer, so pSDKPath is written only when all checks have passed.
BOOL PUB_GetSDKPath(const void* pApiName, char* pSDKPath, DWORD dwSDKPathSize)
{
    if (pApiName == nullptr || pSDKPath == nullptr || dwSDKPathSize == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR,
                          "PUB_GetSDKPath, Invalid Param, pApiName[0x%X], pSDKPath[0x%X], dwSDKPathSize[%d]",
                          P32(pApiName), P32(pSDKPath), (int)dwSDKPathSize);
        return FALSE;
    }
    // The module whose mapping holds the address.
    char szModule[PATH_MAX + 1] = {0};
    if (QMT_GetAddressModule(pApiName, szModule, (int32_t)sizeof(szModule)) != QMT_OK) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GetSDKPath, dladdr Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    if (szModule[0] == '\0' && QMT_GetCurExePath(szModule, (int32_t)sizeof(szModule)) != 0) {
        // The main program has no file name of its own in its mapping record.
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GetSDKPath, QMT_GetCurExePath Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    if (strnlen(szModule, sizeof(szModule)) >= QMT_MAX_PATH) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GetSDKPath, Module Path too Long, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    for (char* p = szModule; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    char* pSlash = strrchr(szModule, '/');
    if (pSlash == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GetSDKPath, No Directory in Path[%s]", szModule);
        return FALSE;
    }
    // Cutting behind the last slash keeps the slash itself: "/opt/app/libx.so" becomes
    // "/opt/app/", which needs 10 bytes with its terminator.
    pSlash[1] = '\0';
    const DWORD dwCopyLen = (DWORD)strlen(szModule) + 1;
    if (dwSDKPathSize < dwCopyLen) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GetSDKPath, dwSDKPathSize[%d] < dwCopyLen[%d]", (int)dwSDKPathSize,
                          (int)dwCopyLen);
        return FALSE;
    }
    memcpy(pSDKPath, szModule, dwCopyLen);
    CoreBase_WriteLog(LOG_LEVEL_DBG, "PUB_GetSDKPath SUCC, dll/so Path[%s]", pSDKPath);
    return TRUE;
}

BOOL PUB_IsDomainName(const char* pText)
{
    if (pText == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    const char* pDot = strchr(pText, '.');
    if (pDot == nullptr) return FALSE;
    for (const char* p = pText; p < pDot; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) return TRUE;
    }
    return FALSE;
}

// The length need not be a multiple of 16, so the padding count is also compared with iLen;
// without that the loop could start before the buffer. Five bytes ending in 2, 2 give 3.
int32_t PUB_RemovePKCS7Padding(const BYTE* pData, int32_t iLen)
{
    if (pData == nullptr || iLen <= 0) return -1;
    const int32_t iPadding = pData[iLen - 1];
    if (iPadding < 1 || iPadding > PUB_AES_BLOCK || iLen < iPadding) return -1;
    for (int32_t i = iLen - iPadding; i < iLen; i++) {
        if (pData[i] != iPadding) return -1;
    }
    return iLen - iPadding;
}

// Hour 24 is accepted only as the end of a day, so 24:00:01 is refused. The year has no limits of
// its own and serves only to find the length of February.
BOOL IsValidDateTime(WORD wYear, BYTE byMonth, BYTE byDay, BYTE byHour, BYTE byMinute, BYTE bySecond)
{
    if (byHour > 24 || (byHour == 24 && (byMinute != 0 || bySecond != 0))) return FALSE;
    if (byMinute >= 60 || bySecond >= 60) return FALSE;
    if (byMonth < 1 || byMonth > 12 || byDay < 1) return FALSE;
    BYTE byMaxDay = 31;
    switch (byMonth) {
    case 4:
    case 6:
    case 9:
    case 11: byMaxDay = 30; break;
    case 2: {
        // 2000 and 2024 are leap years; 1900 is not, being divisible by 100 but not by 400.
        const bool bLeap = (wYear % 400 == 0) || (wYear % 4 == 0 && wYear % 100 != 0);
        byMaxDay = bLeap ? 29 : 28;
        break;
    }
    default: break;
    }
    return byDay <= byMaxDay ? TRUE : FALSE;
}

// Only a buffer longer than 8 bytes ends up as a terminated string, since the digits take the
// first 8 and the zero fill supplies the rest.
BOOL PUB_FillFixedDigits(char* pBuf, DWORD dwSize)
{
    if (pBuf == nullptr || dwSize < PUB_FIXED_DIGITS_LEN) return FALSE;
    memset(pBuf, 0, dwSize);
    for (int i = 0; i < PUB_FIXED_DIGITS_LEN; i++) {
        pBuf[i] = (char)('1' + i);
    }
    return TRUE;
}

BOOL PUB_GenerateUUID(char* pUUID, DWORD dwSize)
{
    if (pUUID == nullptr || dwSize < PUB_UUID_MIN_SIZE) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GenerateUUID, Invalid Param, pUUID[0x%X], dwSize[%d]", P32(pUUID),
                          (int)dwSize);
        return FALSE;
    }
    QMT_UUID_T struUUID;
    memset(&struUUID, 0, sizeof(struUUID));
    if (QMT_CreateUUID(&struUUID) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GenerateUUID, QMT_CreateUUID Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    // The size is capped because the callee takes a signed 32-bit length and a larger value would
    // arrive negative.
    if (QMT_StringFromUUID(&struUUID, pUUID, (int32_t)(dwSize > INT32_MAX ? INT32_MAX : dwSize)) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "PUB_GenerateUUID, QMT_StringFromUUID Failed");
        return FALSE;
    }
    return TRUE;
}

DWORD PUB_GetErrorByStatus(const char* pStatus) { return LookUpCode(kStatusTable, pStatus); }

DWORD PUB_GetErrorBySubStatus(const char* pSubStatus) { return LookUpCode(kSubStatusTable, pSubStatus); }

BOOL PUB_IsAllZero(const void* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0) return TRUE;
    const BYTE* p = static_cast<const BYTE*>(pData);
    for (DWORD i = 0; i < dwLen; i++) {
        if (p[i] != 0) return FALSE;
    }
    return TRUE;
}

// Reads 16 bytes of a non-null key, so a shorter buffer must not be passed.
BOOL PUB_IsEmptySessionKey(const BYTE* pSessionKey)
{
    if (pSessionKey == nullptr) return TRUE;
    int32_t iSum = 0;
    for (int i = 0; i < 16; i++) {
        iSum += (signed char)pSessionKey[i];
    }
    if (pSessionKey[0] == 0 && iSum == 0) {
        CoreBase_WriteLog(LOG_LEVEL_DBG, "PUB_IsEmptySessionKey, Empty SessionKey");
        return TRUE;
    }
    return FALSE;
}

const char* PUB_StrnStr(const char* pText, const char* pNeedle, DWORD n) { return Utils_StrStrN(pText, pNeedle, n); }

// Opening with "wb" empties an existing file at once, so a later failure leaves it empty or partly
// written. Length 0 is allowed, even with no data pointer, and produces an empty file.
BOOL WriteDataToFile(const char* pPath, const void* pData, DWORD dwLen)
{
    if (pPath == nullptr || (pData == nullptr && dwLen != 0)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "WriteDataToFile, Invalid Param, pPath[0x%X], pData[0x%X]", P32(pPath),
                          P32(pData));
        return FALSE;
    }
    FILE* pFile = fopen(pPath, "wb");
    if (pFile == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "WriteDataToFile, Failed to open file for writing: %s", pPath);
        return FALSE;
    }
    const size_t nWritten = dwLen == 0 ? 0 : fwrite(pData, 1, dwLen, pFile);
    // fwrite may only fill the stream's buffer, so an error such as a full disk can surface first
    // in fclose. It is called after a short write too, to release the file.
    const bool bClosed = fclose(pFile) == 0;
    if (nWritten != dwLen || !bClosed) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "WriteDataToFile, Failed to write all data to file: %s", pPath);
        return FALSE;
    }
    return TRUE;
}

// Stateless helpers of the alarm service. Failures are logged at level 1 with the
// function's name first.
#ifndef ALARM_PUB_UTILS_H
#define ALARM_PUB_UTILS_H

#include "QMT.h"

// An IP text and a port, as the address checks take them.
typedef struct PUB_IP_ADDR {
    char szIP[128];  // zero-terminated within the field
    WORD wPort;
} PUB_IP_ADDR;
static_assert(sizeof(PUB_IP_ADDR) == 130, "PUB_IP_ADDR");

#define PUB_SHARE_KEY_LEN 32
#define PUB_SHARE_KEY_SALT_LEN 16
#define PUB_UUID_MIN_SIZE 64
#define PUB_FIXED_DIGITS_LEN 8
#define PUB_ERROR_UNKNOWN_STATUS 4110

// 0: not a dotted IPv4 address; 1: "0.0.0.0"; 2: any other IPv4 address.
int32_t PUB_CheckIP(const char* pIP);
// The record holds a printable IPv4 text (PUB_CheckIP non-zero) and a non-zero port;
// an empty text with port 0 passes only with bAllowEmpty.
BOOL PUB_CheckIpAddrEx(const PUB_IP_ADDR* pAddr, BOOL bAllowEmpty);
// As PUB_CheckIpAddrEx without the empty case; each refusal is logged.
BOOL PUB_CheckIpAddr(const PUB_IP_ADDR* pAddr);

// The local time as "yyyy-mm-dd hh:mm:ss.mmm" (at most dwSize - 1 characters).
void PUB_GetLocalTimeString(char* pBuf, DWORD dwSize);

// AES-128-CBC decryption with the fixed digit IV and a PKCS#7 padding check. The
// output must hold dwOutputSize >= dwInputLength bytes; *pOutLength is the plain length.
BOOL PUB_General_AesCbc128DecPadding(const BYTE* pKey, const BYTE* pInput, DWORD dwInputLength, BYTE* pOutput,
                                     DWORD dwOutputSize, DWORD* pOutLength);

// The device share key: 32 upper-case hex characters (no terminator) into pOut.
BOOL PUB_Generate_Sharekey(const char* pFirst, const char* pDeviceID, char* pOut);
// The 16-character salt of the share key (a setting; NULL or a text of another
// length is refused). PUB_GetShareKeySalt copies it with a terminator (17 bytes).
BOOL PUB_SetShareKeySalt(const char* pSalt);
void PUB_GetShareKeySalt(char* pOut);

// The directory of the module that holds pApiName, with "/" separators and a final "/".
BOOL PUB_GetSDKPath(const void* pApiName, char* pSDKPath, DWORD dwSDKPathSize);

// A "." and an ASCII letter before the first "."; NULL sets 17.
BOOL PUB_IsDomainName(const char* pText);

// The length without the PKCS#7 padding, or -1.
int32_t PUB_RemovePKCS7Padding(const BYTE* pData, int32_t iLen);

// A valid calendar date and time of day (24:00:00 included).
BOOL IsValidDateTime(WORD wYear, BYTE byMonth, BYTE byDay, BYTE byHour, BYTE byMinute, BYTE bySecond);

// Zero-fills the buffer and writes the fixed run of 8 digits into its first bytes.
BOOL PUB_FillFixedDigits(char* pBuf, DWORD dwSize);

// A new UUID as text; the buffer holds at least 64 bytes.
BOOL PUB_GenerateUUID(char* pUUID, DWORD dwSize);

// Error codes of a device's status and sub-status texts (case-insensitive); 4110 otherwise.
DWORD PUB_GetErrorByStatus(const char* pStatus);
DWORD PUB_GetErrorBySubStatus(const char* pSubStatus);

// 1 for no data, length 0 or all zero bytes.
BOOL PUB_IsAllZero(const void* pData, DWORD dwLen);
// 1 for no key, or a key whose first byte is 0 and whose 16 signed bytes sum to 0.
BOOL PUB_IsEmptySessionKey(const BYTE* pSessionKey);

// The first needle lying wholly within the first min(n, strlen(pText)) bytes; NULL when
// none or for no text; pText for no or an empty needle.
const char* PUB_StrnStr(const char* pText, const char* pNeedle, DWORD n);

// Creates or truncates the file and writes the data.
BOOL WriteDataToFile(const char* pPath, const void* pData, DWORD dwLen);

#endif

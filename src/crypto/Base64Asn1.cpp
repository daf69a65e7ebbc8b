// Base64 and the OCTET STRING envelope.
#include "crypto/Base64Asn1.h"

#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#define BASE64_GROUPS_PER_LINE 20
#define ASN1_SEQUENCE_TAG 0x30
#define ASN1_INDEFINITE_LENGTH 0x80
#define ASN1_OCTET_STRING_TAG 0x04
#define ASN1_ENVELOPE_OVERHEAD 4

// A character's value; characters outside the alphabet count as 0.
BYTE Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return (BYTE)(c - 'A');
    if (c >= 'a' && c <= 'z') return (BYTE)(c - 'a' + 26);
    if (c >= '0' && c <= '9') return (BYTE)(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

// Turns each 3 bytes into 4 characters and returns the number written, with no terminator, so
// callers must use the length. The bytes 4D 61 6E become "TWFu". Space is checked before each
// group, so a failed call may leave earlier groups in pOut.
int32_t Base64Encode(const BYTE* pIn, int32_t iLen, char* pOut, int32_t iOutSize)
{
    if (pIn == nullptr || pOut == nullptr || iLen <= 0) return -1;
    int32_t iWritten = 0;
    int32_t iGroupsOnLine = 0;
    int32_t i = 0;
    for (; i + 3 <= iLen; i += 3) {
        if (iOutSize < iWritten + 4) return -1;
        const uint32_t v = ((uint32_t)pIn[i] << 16) | ((uint32_t)pIn[i + 1] << 8) | pIn[i + 2];
        pOut[iWritten++] = kAlphabet[(v >> 18) & 0x3F];
        pOut[iWritten++] = kAlphabet[(v >> 12) & 0x3F];
        pOut[iWritten++] = kAlphabet[(v >> 6) & 0x3F];
        pOut[iWritten++] = kAlphabet[v & 0x3F];
        // The line break follows every 20th group, also when it is the last: 60 bytes give 80
        // characters and CR LF, 82 in all.
        if (++iGroupsOnLine == BASE64_GROUPS_PER_LINE) {
            if (iOutSize < iWritten + 2) return -1;
            pOut[iWritten++] = '\r';
            pOut[iWritten++] = '\n';
            iGroupsOnLine = 0;
        }
    }
    // One byte left gives two characters and "==", two give three and "=": a single 4D becomes
    // "TQ==".
    const int32_t iRest = iLen - i;
    if (iRest > 0) {
        if (iOutSize < iWritten + 4) return -1;
        const uint32_t v = ((uint32_t)pIn[i] << 16) | (iRest == 2 ? ((uint32_t)pIn[i + 1] << 8) : 0);
        pOut[iWritten++] = kAlphabet[(v >> 18) & 0x3F];
        pOut[iWritten++] = kAlphabet[(v >> 12) & 0x3F];
        pOut[iWritten++] = iRest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        pOut[iWritten++] = '=';
    }
    return iWritten;
}

// Line breaks are skipped only between groups; inside one they would count as two of its four
// characters. Text made up only of line breaks returns 0, not -1.
int32_t Base64Decode(const char* pText, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    if (pText == nullptr || pOut == nullptr || dwLen == 0 || dwOutSize == 0) return -1;
    DWORD dwUsed = 0;
    DWORD dwWritten = 0;
    while (dwUsed < dwLen) {
        const char c = pText[dwUsed];
        if (c == '\r' || c == '\n') {
            ++dwUsed;
            continue;
        }
        // A group cut short by the end of the text is refused, not guessed at.
        if (dwLen - dwUsed < 4) return -1;
        const char* g = pText + dwUsed;
        // The position of the first "=" gives the byte count: "TQ==" holds one byte, "TWE=" two.
        const DWORD dwBytes = g[2] == '=' ? 1 : (g[3] == '=' ? 2 : 3);
        // Room for this group and the zero byte behind the last one.
        if (dwOutSize - dwWritten < dwBytes + 1) return -1;
        const uint32_t v = ((uint32_t)Base64Value(g[0]) << 18) | ((uint32_t)Base64Value(g[1]) << 12) |
                           ((uint32_t)Base64Value(g[2]) << 6) | Base64Value(g[3]);
        pOut[dwWritten++] = (BYTE)(v >> 16);
        if (dwBytes >= 2) pOut[dwWritten++] = (BYTE)(v >> 8);
        if (dwBytes == 3) pOut[dwWritten++] = (BYTE)v;
        dwUsed += 4;
    }
    // The zero byte is not part of the returned length; it lets decoded text be used as a string.
    pOut[dwWritten] = 0;
    return (int32_t)dwWritten;
}

// The library writes its encoding at pOut + 2, leaving room for the two header bytes, and its
// limit is 4 lower to keep two for the end. An indefinite length has no byte count, so two zero
// bytes close it: 10 encoded bytes give 14.
int32_t ASN1_Encode(const BYTE* pIn, int32_t iLen, BYTE* pOut, DWORD dwOutSize)
{
    if (pIn == nullptr || pOut == nullptr || iLen < 1 || (int32_t)dwOutSize <= 0) return -1;
    Kavrin::CSSLTransInterface* pSSLTrans = Interim_CreateSSLTransEx(0);
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "ASN1_Encode Failed");
        return -1;
    }
    const int32_t n = pSSLTrans->SSLTrans_ASN1_Encode(pIn, iLen, pOut + 2, (int32_t)dwOutSize - ASN1_ENVELOPE_OVERHEAD);
    Interim_DestroySSLTrans(pSSLTrans);
    if (n < 1) return -1;
    pOut[0] = ASN1_SEQUENCE_TAG;
    pOut[1] = ASN1_INDEFINITE_LENGTH;
    pOut[n + 2] = 0;
    pOut[n + 3] = 0;
    return n + ASN1_ENVELOPE_OVERHEAD;
}

// Accepts the envelope ASN1_Encode writes or a bare OCTET STRING, and hands the library only the
// string. The signed casts refuse lengths above INT32_MAX.
int32_t ASN1_Decode(const BYTE* pIn, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    if (pIn == nullptr || pOut == nullptr || (int32_t)dwLen < 1 || (int32_t)dwOutSize <= 0) return -1;
    const BYTE* pString = nullptr;
    DWORD dwStringLen = 0;
    // The size test comes first because the trailing zeros are read at dwLen - 2, which would wrap
    // for one byte.
    if (dwLen >= ASN1_ENVELOPE_OVERHEAD && pIn[0] == ASN1_SEQUENCE_TAG && pIn[1] == ASN1_INDEFINITE_LENGTH &&
        pIn[dwLen - 2] == 0 && pIn[dwLen - 1] == 0) {
        pString = pIn + 2;
        dwStringLen = dwLen - ASN1_ENVELOPE_OVERHEAD;
    } else if (pIn[0] == ASN1_OCTET_STRING_TAG) {
        pString = pIn;
        dwStringLen = dwLen;
    } else {
        return -1;
    }
    Kavrin::CSSLTransInterface* pSSLTrans = Interim_CreateSSLTransEx(0);
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "ASN1_Decode Failed");
        return -1;
    }
    const int32_t n = pSSLTrans->SSLTrans_ASN1_Decode(pString, (int32_t)dwStringLen, pOut, (int32_t)dwOutSize);
    Interim_DestroySSLTrans(pSSLTrans);
    // An empty result counts as a failure, so success is a length of at least 1.
    return n > 0 ? n : -1;
}

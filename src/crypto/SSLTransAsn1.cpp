// DER OCTET STRINGs: encoding a byte string and taking the content back out.
#include <cstring>

#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

}  // namespace

int32_t CSSLTrans::SSLTrans_ASN1_Encode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize)
{
    COpenSSLAPI* a = API();
    ASN1_OCTET_STRING* pString = a->SSLTrans_ASN1_OCTET_STRING_new();
    if (pString == nullptr) return -1;
    int32_t iRet = -1;
    if (a->SSLTrans_ASN1_OCTET_STRING_set(pString, pData, (int)iLen) == 1) {
        const int n = a->SSLTrans_i2d_ASN1_OCTET_STRING(pString, (unsigned char**)nullptr);
        if (n > 0 && n <= iSize) {
            unsigned char* pCursor = pOut;
            if (a->SSLTrans_i2d_ASN1_OCTET_STRING(pString, &pCursor) > 0) iRet = n;
        }
    }
    // Released on every path (the failures too).
    a->SSLTrans_ASN1_OCTET_STRING_free(pString);
    return iRet;
}

int32_t CSSLTrans::SSLTrans_ASN1_Decode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize)
{
    COpenSSLAPI* a = API();
    const unsigned char* pCursor = pData;
    ASN1_OCTET_STRING* pString = a->SSLTrans_d2i_ASN1_OCTET_STRING((ASN1_OCTET_STRING**)nullptr, &pCursor, (long)iLen);
    if (pString == nullptr) return -1;
    int32_t iRet = -1;
    // The string's own accessors are not bound; its public record carries length and data.
    const int n = pString->length;
    if (n > 0 && n <= iSize && pString->data != nullptr) {
        memcpy(pOut, pString->data, (size_t)n);
        iRet = n;
    }
    a->SSLTrans_ASN1_OCTET_STRING_free(pString);
    return iRet;
}

}  // namespace Kavrin

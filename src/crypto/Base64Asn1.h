// Base64 with line breaks, and a byte string wrapped as an OCTET STRING inside an
// indefinite-length SEQUENCE. Stateless flat functions of the crypto layer.
#ifndef CRYPTO_BASE64_ASN1_H
#define CRYPTO_BASE64_ASN1_H

#include "QMT.h"

// The characters written (CR LF after every 80 included, no terminator), or -1 when
// an argument is missing or iOutSize is too small.
int32_t Base64Encode(const BYTE* pIn, int32_t iLen, char* pOut, int32_t iOutSize);
// The bytes decoded, followed by a zero byte that is not counted; -1 when an argument
// is missing, the last group is cut short, or the bytes and the zero byte do not fit
// in dwOutSize. Nothing is written past dwOutSize.
int32_t Base64Decode(const char* pText, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);
// 0x30 0x80, the DER OCTET STRING, 0x00 0x00: the envelope's length, or -1.
int32_t ASN1_Encode(const BYTE* pIn, int32_t iLen, BYTE* pOut, DWORD dwOutSize);
// Takes an envelope of ASN1_Encode or a bare OCTET STRING: the content length, or -1.
int32_t ASN1_Decode(const BYTE* pIn, DWORD dwLen, BYTE* pOut, DWORD dwOutSize);

#endif

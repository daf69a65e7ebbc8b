// One input of the fuzz targets of Base64 and the OCTET STRING envelope, the DER
// OCTET STRING pair, character-set conversion and in-memory gzip, and of the corpus
// replay. Every output buffer is a block of exactly the size given, so a write past it
// is seen; a result that breaks its contract aborts.
#ifndef FUZZ_CODECS_H
#define FUZZ_CODECS_H

#include <openssl/asn1.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "CharIConv.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ZlibAPI.h"
#include "crypto/Base64Asn1.h"
#include "crypto/SSLTrans.h"

namespace fuzz_codecs {

using Bytes = std::vector<uint8_t>;

using fuzz_support::Require;

struct World {
    World() { fuzz_support::StartCore(); }
    ~World() { CoreBase_Fini(); }
};

inline void Start()
{
    static World s_world;
    (void)s_world;
}

// A heap block of exactly n bytes (at least one, so that a pointer exists).
struct Block {
    explicit Block(size_t n) : size(n), p(static_cast<uint8_t*>(malloc(n > 0 ? n : 1))) { memset(p, 0xA5, size); }
    ~Block() { free(p); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    size_t size;
    uint8_t* p;
};

// The input split into a 16-bit size chosen by the first two bytes and the rest.
inline size_t TakeSize(const uint8_t*& pData, size_t& nSize, size_t nMax)
{
    if (nSize < 2) return 0;
    const size_t n = (((size_t)pData[0] << 8) | pData[1]) % (nMax + 1);
    pData += 2;
    nSize -= 2;
    return n;
}

// ---- Base64 and the envelope ------------------------------------------------------

inline void Base64Asn1Once(const uint8_t* pData, size_t nSize)
{
    Start();
    const size_t nOut = TakeSize(pData, nSize, 2 * nSize + 16);
    const std::string text(reinterpret_cast<const char*>(pData), nSize);
    {
        // Any text, into any room: the zero byte behind the bytes fits too.
        Block out(nOut);
        const int32_t n = Base64Decode(text.data(), (DWORD)text.size(), out.p, (DWORD)out.size);
        Require(n >= -1 && (n < 0 || (size_t)n < out.size), "decoded bytes and their zero byte fit");
        if (n >= 0) Require(out.p[n] == 0, "decoded bytes are followed by a zero byte");
    }
    if (nSize > 0) {
        // The bytes encoded give the bytes back; too little room is refused.
        const size_t nNeed = (nSize + 2) / 3 * 4 + (nSize / 60) * 2;
        Block enc(nOut < nNeed ? nOut : nNeed);
        int32_t n = Base64Encode(pData, (int32_t)nSize, reinterpret_cast<char*>(enc.p), (int32_t)enc.size);
        Require(n == (enc.size == nNeed ? (int32_t)nNeed : -1), "encoded length, or a refusal for too little room");
        if (n > 0) {
            Block dec(nSize + 1);
            Require(Base64Decode(reinterpret_cast<char*>(enc.p), (DWORD)n, dec.p, (DWORD)dec.size) == (int32_t)nSize &&
                        memcmp(dec.p, pData, nSize) == 0,
                    "Base64 gives back what it encoded");
        }
    }
    {
        Block out(nOut);
        const int32_t n = ASN1_Decode(pData, (DWORD)nSize, out.p, (DWORD)out.size);
        Require(n == -1 || (n > 0 && (size_t)n <= out.size && (size_t)n < nSize), "envelope content fits");
    }
    if (nSize > 0) {
        Block env(nOut);
        const int32_t n = ASN1_Encode(pData, (int32_t)nSize, env.p, (DWORD)env.size);
        Require(n == -1 || (n > 0 && (size_t)n <= env.size), "envelope fits its room");
        if (n > 0) {
            Require(env.p[0] == 0x30 && env.p[1] == 0x80 && env.p[n - 2] == 0 && env.p[n - 1] == 0, "envelope frame");
            Block dec(nSize);
            Require(ASN1_Decode(env.p, (DWORD)n, dec.p, (DWORD)dec.size) == (int32_t)nSize &&
                        memcmp(dec.p, pData, nSize) == 0,
                    "the envelope gives back what it wrapped");
        }
    }
}

// ---- DER OCTET STRING -----------------------------------------------------------------

inline void Asn1OctetsOnce(const uint8_t* pData, size_t nSize)
{
    Start();
    const size_t nOut = TakeSize(pData, nSize, nSize + 8);
    Kavrin::CSSLTransInterface* pTrans = Interim_CreateSSLTransEx(0);
    Require(pTrans != nullptr, "a crypto object");
    {
        Block out(nOut);
        const int32_t n = pTrans->SSLTrans_ASN1_Decode(pData, (int32_t)nSize, out.p, (int32_t)out.size);
        // The reference reading of the same bytes.
        const unsigned char* p = pData;
        ASN1_OCTET_STRING* pRef = d2i_ASN1_OCTET_STRING(nullptr, &p, (long)nSize);
        const int32_t iRef =
            pRef != nullptr && pRef->length > 0 && (size_t)pRef->length <= out.size ? pRef->length : -1;
        Require(n == iRef, "the content length OpenSSL reads");
        if (n > 0) Require(memcmp(out.p, pRef->data, (size_t)n) == 0, "the content OpenSSL reads");
        ASN1_OCTET_STRING_free(pRef);
    }
    if (nSize > 0) {
        const size_t nHead = nSize < 128 ? 2 : (nSize < 256 ? 3 : (nSize < 65536 ? 4 : 5));
        Block enc(nOut < nSize + nHead ? nOut : nSize + nHead);
        const int32_t n = pTrans->SSLTrans_ASN1_Encode(pData, (int32_t)nSize, enc.p, (int32_t)enc.size);
        Require(n == (enc.size == nSize + nHead ? (int32_t)enc.size : -1), "encoding length, or a refusal");
        if (n > 0) {
            Require(enc.p[0] == 0x04 && memcmp(enc.p + nHead, pData, nSize) == 0, "tag and content");
            Block dec(nSize);
            Require(pTrans->SSLTrans_ASN1_Decode(enc.p, n, dec.p, (int32_t)dec.size) == (int32_t)nSize &&
                        memcmp(dec.p, pData, nSize) == 0,
                    "decoding gives back what was encoded");
        }
    }
    Interim_DestroySSLTrans(pTrans);
}

// ---- character sets ------------------------------------------------------------------

inline void CharsetOnce(const uint8_t* pData, size_t nSize)
{
    Start();
    if (nSize < 2) return;
    // Numbers 0 and 22 have no name.
    const DWORD dwFrom = pData[0] % 23, dwTo = pData[1] % 23;
    pData += 2;
    nSize -= 2;
    const size_t nOut = TakeSize(pData, nSize, 4 * nSize + 8);
    {
        Block out(nOut);
        const BOOL bOk = CoreBase_CharEncodeConvert(reinterpret_cast<const char*>(pData), (DWORD)nSize, dwFrom,
                                                    reinterpret_cast<char*>(out.p), (DWORD)out.size, dwTo);
        if (nSize > 0 && (dwFrom == 0 || dwFrom == 22 || dwTo == 0 || dwTo == 22))
            Require(!bOk, "a number without name");
    }
    // GB18030 covers all of Unicode: a text that converts one way converts back to itself.
    Block utf8(nOut);
    DWORD dwUtf8 = 0xFFFFFFFF;
    if (!CoreBase_A2UTF8(reinterpret_cast<const char*>(pData), (DWORD)nSize, reinterpret_cast<char*>(utf8.p),
                         (DWORD)utf8.size, &dwUtf8)) {
        return;
    }
    Require(dwUtf8 <= utf8.size, "converted text fits");
    const size_t nText = strnlen(reinterpret_cast<const char*>(pData), nSize);
    Block back(nText);
    DWORD dwBack = 0xFFFFFFFF;
    Require(CoreBase_UTF82A(reinterpret_cast<char*>(utf8.p), dwUtf8, reinterpret_cast<char*>(back.p), (DWORD)back.size,
                            &dwBack) != FALSE,
            "converted text converts back");
    Require(dwBack == nText && memcmp(back.p, pData, nText) == 0, "converted text converts back to itself");
}

// ---- gzip -----------------------------------------------------------------------------

// zlib's own reading of a gzip buffer into a room of nRoom: the bytes, or -1.
inline int64_t ReferenceGunzip(const uint8_t* pData, size_t nSize, Bytes* pOut, size_t nRoom)
{
    pOut->assign(nRoom > 0 ? nRoom : 1, 0);
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(pData);
    s.avail_in = (uInt)nSize;
    s.next_out = pOut->data();
    s.avail_out = (uInt)nRoom;
    const int r = inflate(&s, Z_FINISH);
    const int64_t n = r == Z_STREAM_END ? (int64_t)s.total_out : -1;
    inflateEnd(&s);
    return n;
}

inline void GzipOnce(const uint8_t* pData, size_t nSize)
{
    Start();
    const size_t nOut = TakeSize(pData, nSize, 8 * nSize + 64);
    Bytes ref;
    {
        Block out(nOut);
        const int32_t n = CoreBase_GzipUnCompress(pData, (DWORD)nSize, out.p, (DWORD)out.size);
        const int64_t iRef = nSize > 0 && nOut > 0 ? ReferenceGunzip(pData, nSize, &ref, nOut) : -1;
        Require(n == iRef, "the length zlib itself reads");
        if (n > 0) Require(memcmp(out.p, ref.data(), (size_t)n) == 0, "the bytes zlib itself reads");
    }
    if (nSize > 0) {
        Block gz(nOut);
        const int32_t n = CoreBase_GzipCompress(pData, (DWORD)nSize, gz.p, (DWORD)gz.size);
        Require(n == -1 || (n > 0 && (size_t)n <= gz.size), "compressed length fits");
        if (n > 0) {
            Require(ReferenceGunzip(gz.p, (size_t)n, &ref, nSize) == (int64_t)nSize &&
                        memcmp(ref.data(), pData, nSize) == 0,
                    "zlib reads back what was compressed");
            Block back(nSize);
            Require(CoreBase_GzipUnCompress(gz.p, (DWORD)n, back.p, (DWORD)back.size) == (int32_t)nSize &&
                        memcmp(back.p, pData, nSize) == 0,
                    "the pair gives back what it compressed");
        }
        // With room for any output it succeeds.
        Block big(nSize + nSize / 8 + 64);
        Require(CoreBase_GzipCompress(pData, (DWORD)nSize, big.p, (DWORD)big.size) > 0, "compression with room");
    }
}

}  // namespace fuzz_codecs

#endif

// zlib bound at run time (library slot 3) and in-memory gzip over it.
#ifndef ZLIB_API_H
#define ZLIB_API_H

#include <atomic>
#include <mutex>

#include <zlib.h>  // types only; the library is never linked for these calls

#include "QMT.h"

namespace Kavrin {

#define ZLIB_REQUIRED_VERSION "1.2.13"
#define ZLIB_ERR_NO_TABLE (-102)

class CZlibAPI {
public:
    CZlibAPI();
    ~CZlibAPI();
    CZlibAPI(const CZlibAPI&) = delete;
    CZlibAPI& operator=(const CZlibAPI&) = delete;

    // Bind the library on first use; 1 when the table is usable (last error 161 otherwise).
    BOOL LoadZlib();
    BOOL LoadZlibQuiet();
    // Resolve the eleven names; 0 without a library, else 1 even when names are missing.
    BOOL LoadAPI();
    BOOL IsLoaded() const { return m_hZlibCom.load() != nullptr; }

    BOOL IsFunctionExist(const void* pEntry, const char* pName);
    BOOL IsAllFunctionExist();
    // 1 when the loaded library's version text is "1.2.13" or later (byte order).
    BOOL CompareVersion();
    void PrintZlibInfo(BOOL bRaw);
    const char* GetCurZlibVersion() const { return m_szCurZlibVersion; }
    const char* GetCurZlibPath() const { return m_szCurZlibPath; }

    // gzip of a whole buffer: bytes written, -1 on failure, -102 without a table.
    static int32_t GzipCompress(CZlibAPI* pApi, const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen);
    static int32_t GzipUnCompress(CZlibAPI* pApi, const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen);
    int32_t GzipCompress(const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen)
    {
        return GzipCompress(this, pSrc, dwSrcLen, pDst, dwDstLen);
    }
    int32_t GzipUnCompress(const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen)
    {
        return GzipUnCompress(this, pSrc, dwSrcLen, pDst, dwDstLen);
    }

    // One wrapper per entry point: the bound function's result, or the default without a call.
    uLong crc32(uLong crc, const Bytef* buf, uInt len, uLong def);
    int deflateEnd(z_streamp strm, int def);
    int deflate(z_streamp strm, int flush, int def);
    int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                      const char* version, int streamSize, int def);
    const z_crc_t* get_crc_table(const z_crc_t* def);
    const char* zlibVersion(const char* def);
    int inflateEnd(z_streamp strm, int def);
    int inflate(z_streamp strm, int flush, int def);
    int inflateInit2_(z_streamp strm, int windowBits, const char* version, int streamSize, int def);
    int compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int def);
    int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int def);

    typedef uLong (*PFN_crc32)(uLong, const Bytef*, uInt);
    typedef int (*PFN_deflateEnd)(z_streamp);
    typedef int (*PFN_deflate)(z_streamp, int);
    typedef int (*PFN_deflateInit2_)(z_streamp, int, int, int, int, int, const char*, int);
    typedef const z_crc_t* (*PFN_get_crc_table)(void);
    typedef const char* (*PFN_zlibVersion)(void);
    typedef int (*PFN_inflateEnd)(z_streamp);
    typedef int (*PFN_inflate)(z_streamp, int);
    typedef int (*PFN_inflateInit2_)(z_streamp, int, const char*, int);
    typedef int (*PFN_compress)(Bytef*, uLongf*, const Bytef*, uLong);
    typedef int (*PFN_uncompress)(Bytef*, uLongf*, const Bytef*, uLong);

private:
    BOOL Load(bool bQuiet);
    // Keeps the first version text seen; TRUE when one was kept before this call.
    BOOL KeepVersion(const char* pVersion);

    // Written once, by the first caller that reads the library's version; callers race for it.
    std::mutex m_versionLock;
    char m_szCurZlibVersion[256];
    char m_szCurZlibPath[260];
    std::atomic<void*> m_hZlibCom{nullptr};
    // Entry points, in table order.
    std::atomic<PFN_crc32> m_fnCrc32{nullptr};
    std::atomic<PFN_deflateEnd> m_fnDeflateEnd{nullptr};
    std::atomic<PFN_deflate> m_fnDeflate{nullptr};
    std::atomic<PFN_deflateInit2_> m_fnDeflateInit2{nullptr};
    std::atomic<PFN_get_crc_table> m_fnGetCrcTable{nullptr};
    std::atomic<PFN_zlibVersion> m_fnZlibVersion{nullptr};
    std::atomic<PFN_inflateEnd> m_fnInflateEnd{nullptr};
    std::atomic<PFN_inflate> m_fnInflate{nullptr};
    std::atomic<PFN_inflateInit2_> m_fnInflateInit2{nullptr};
    std::atomic<PFN_compress> m_fnCompress{nullptr};
    std::atomic<PFN_uncompress> m_fnUncompress{nullptr};
};

}  // namespace Kavrin

#endif

// zlib bound by name from library slot 3, and gzip of whole buffers over it.
#include "ZlibAPI.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"
#include "kavrin/DependLibLoader.h"

namespace Kavrin {

namespace {

// The refusal of an old library is logged once per process.
std::atomic<bool> g_bVersionRefusalLogged{false};

// The cast checks nothing, so T has to match the signature of the named zlib function. The symbol
// lookup's answer is passed on untested; a gap shows up later as a null slot.
template <typename T>
T Bind(void* hLib, const char* pName)
{
    return reinterpret_cast<T>(QMT_GetDsoSym(hLib, pName));
}

}  // namespace

CZlibAPI::CZlibAPI()
{
    // An empty first byte is how KeepVersion recognises that no version has been kept yet, so the
    // buffer has to start zeroed. The zeroed last byte also terminates a version cut short there.
    memset(m_szCurZlibVersion, 0, sizeof(m_szCurZlibVersion));
    memset(m_szCurZlibPath, 0, sizeof(m_szCurZlibPath));
}

// The library stays mapped: other tables may hold its entry points.
CZlibAPI::~CZlibAPI() = default;

BOOL CZlibAPI::LoadZlib() { return Load(false); }

BOOL CZlibAPI::LoadZlibQuiet() { return Load(true); }

// Both public loaders end here. bQuiet picks the loader call and silences the log lines of this
// method; the return value and the last error are the same either way.
BOOL CZlibAPI::Load(bool bQuiet)
{
    if (IsLoaded()) {
        return TRUE;
    }
    CCoreGlobalCtrlBase* pCtrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    // A failed lock returns at once, before the unlock at the end, which must run only for a lock
    // that was obtained.
    if (!pCtrl->ZlibLibLock()) {
        CoreBase_SetLastError(CORE_ERR_ZLIB_NOT_LOADED);
        return FALSE;
    }
    BOOL bRet = TRUE;
    // Asked a second time under the lock, because another thread may have finished loading while
    // this one waited.
    if (!IsLoaded()) {
        void* hLib = bQuiet ? pCtrl->LoadLibQuiet(BASE_DLL_ZLIB) : pCtrl->LoadLib(BASE_DLL_ZLIB);
        if (hLib == nullptr) {
            if (!bQuiet) {
                LogModule_Print(LOG_LEVEL_ERR, "CZlibAPI::LoadZlib, LoadDSo BASE_DLL_ZLIB Failed, syserror[%d]",
                                (int)CoreBase_GetSysLastError());
            }
            CoreBase_SetLastError(CORE_ERR_ZLIB_NOT_LOADED);
            bRet = FALSE;
        } else {
            // The handle goes into the member first, since LoadAPI takes no argument and reads it
            // from there.
            m_hZlibCom = hLib;
            if (!LoadAPI()) {
                if (!bQuiet) {
                    LogModule_Print(LOG_LEVEL_ERR, "CZlibAPI::LoadZlib, LoadAPI Failed");
                }
                CoreBase_SetLastError(CORE_ERR_ZLIB_NOT_LOADED);
                bRet = FALSE;
            }
        }
    }
    pCtrl->ZlibLibUnlock();
    return bRet;
}

// Succeeds as soon as there is a handle, even if some names were not found. IsAllFunctionExist
// reports such gaps, and the wrappers answer their default for them.
BOOL CZlibAPI::LoadAPI()
{
    void* hLib = m_hZlibCom.load();
    if (hLib == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CZlibAPI::LoadAPI, m_hZlibCom[%d]", 0);
        return FALSE;
    }
    m_fnCrc32 = Bind<PFN_crc32>(hLib, "crc32");
    m_fnDeflateEnd = Bind<PFN_deflateEnd>(hLib, "deflateEnd");
    m_fnDeflate = Bind<PFN_deflate>(hLib, "deflate");
    // The trailing underscore belongs to the exported name: in zlib's header deflateInit2 is a
    // macro that adds the version text and the record size. The same holds for inflateInit2_.
    m_fnDeflateInit2 = Bind<PFN_deflateInit2_>(hLib, "deflateInit2_");
    m_fnGetCrcTable = Bind<PFN_get_crc_table>(hLib, "get_crc_table");
    m_fnZlibVersion = Bind<PFN_zlibVersion>(hLib, "zlibVersion");
    m_fnInflateEnd = Bind<PFN_inflateEnd>(hLib, "inflateEnd");
    m_fnInflate = Bind<PFN_inflate>(hLib, "inflate");
    m_fnInflateInit2 = Bind<PFN_inflateInit2_>(hLib, "inflateInit2_");
    m_fnCompress = Bind<PFN_compress>(hLib, "compress");
    m_fnUncompress = Bind<PFN_uncompress>(hLib, "uncompress");
    return TRUE;
}

BOOL CZlibAPI::IsFunctionExist(const void* pEntry, const char* pName)
{
    if (pEntry != nullptr) {
        return TRUE;
    }
    LogModule_Print(LOG_LEVEL_ERR, "CZlibAPI::IsFunctionExist, Function[%s] Unload", pName ? pName : "");
    return FALSE;
}

// Stops at the first null slot, so one call logs at most one missing name, the earliest in the
// table.
BOOL CZlibAPI::IsAllFunctionExist()
{
    const struct {
        const void* p;
        const char* name;
    } entries[] = {
        {(const void*)m_fnCrc32.load(), "crc32"},
        {(const void*)m_fnDeflateEnd.load(), "deflateEnd"},
        {(const void*)m_fnDeflate.load(), "deflate"},
        {(const void*)m_fnDeflateInit2.load(), "deflateInit2_"},
        {(const void*)m_fnGetCrcTable.load(), "get_crc_table"},
        {(const void*)m_fnZlibVersion.load(), "zlibVersion"},
        {(const void*)m_fnInflateEnd.load(), "inflateEnd"},
        {(const void*)m_fnInflate.load(), "inflate"},
        {(const void*)m_fnInflateInit2.load(), "inflateInit2_"},
        {(const void*)m_fnCompress.load(), "compress"},
        {(const void*)m_fnUncompress.load(), "uncompress"},
    };
    for (const auto& e : entries) {
        if (!IsFunctionExist(e.p, e.name)) {
            return FALSE;
        }
    }
    return TRUE;
}

// FALSE covers three cases alike: zlibVersion not bound, a null version text, and a version that
// compares below the required one. Only the last is logged.
BOOL CZlibAPI::CompareVersion()
{
    PFN_zlibVersion fn = m_fnZlibVersion.load();
    if (fn == nullptr) {
        return FALSE;
    }
    const char* pVersion = fn();
    if (pVersion == nullptr) {
        return FALSE;
    }
    // Kept before the comparison, so that the refusal line below can print the member as well.
    KeepVersion(pVersion);
    // Byte order, as the version texts have always been compared.
    if (strcmp(pVersion, ZLIB_REQUIRED_VERSION) >= 0) {
        return TRUE;
    }
    // exchange sets the flag and returns its old value in one step, so of two threads refusing
    // together just one logs.
    if (!g_bVersionRefusalLogged.exchange(true)) {
        LogModule_Print(LOG_LEVEL_INF,
                        "CZlibAPI::CompareVersion, Zlib required [%s] and Later Version, m_fnZlibVersion[%s], "
                        "m_szCurZlibVersion[%s], m_szCurZlibPath[%s]",
                        ZLIB_REQUIRED_VERSION, pVersion, m_szCurZlibVersion, m_szCurZlibPath);
    }
    return FALSE;
}

// Answers TRUE if a version was already there and FALSE if this call found none. The first
// non-empty text stays; later ones do not replace it.
BOOL CZlibAPI::KeepVersion(const char* pVersion)
{
    std::lock_guard<std::mutex> guard(m_versionLock);
    if (m_szCurZlibVersion[0] != '\0') {
        return TRUE;
    }
    if (pVersion != nullptr) {
        strncpy(m_szCurZlibVersion, pVersion, sizeof(m_szCurZlibVersion) - 1);
    }
    return FALSE;
}

void CZlibAPI::PrintZlibInfo(BOOL bRaw)
{
    char szLine[1024];
    PFN_zlibVersion fn = m_fnZlibVersion.load();
    if (fn == nullptr) {
        // Held while the text is formatted, because KeepVersion may be filling the buffer on
        // another thread.
        std::lock_guard<std::mutex> guard(m_versionLock);
        snprintf(szLine, sizeof(szLine),
                 "Zlib: m_fnZlibVersion[0x0], Unload, m_szCurZlibVersion[%s], m_szCurZlibPath[%s]", m_szCurZlibVersion,
                 m_szCurZlibPath);
    } else {
        const char* pVersion = fn();
        if (pVersion == nullptr) {
            pVersion = "";
        }
        // The first print finds nothing kept and shows the live version alone; later prints show
        // the live and the kept one side by side. KeepVersion no longer writes a filled buffer, so
        // it is read here without the lock.
        if (KeepVersion(pVersion)) {
            snprintf(szLine, sizeof(szLine), "Zlib: m_fnZlibVersion[%s], m_szCurZlibVersion[%s], m_szCurZlibPath[%s]",
                     pVersion, m_szCurZlibVersion, m_szCurZlibPath);
        } else {
            snprintf(szLine, sizeof(szLine), "Zlib: m_fnZlibVersion[%s], m_szCurZlibPath[%s]", pVersion,
                     m_szCurZlibPath);
        }
    }
    if (bRaw) {
        // The finished line is passed as an argument, not as the format, so a percent sign in it
        // is printed as it stands.
        LogModule_PrintRaw("%s", szLine);
    } else {
        LogModule_Print(LOG_LEVEL_DBG, "%s", szLine);
    }
}

// ---- wrappers ---------------------------------------------------------------

namespace {

// The bound entry point called with args; def while it is not bound.
template <typename Fn, typename R, typename... Args>
R CallBound(const std::atomic<Fn>& fnSlot, R def, Args... args)
{
    // The slot is loaded once, so the null test and the call use the same pointer even if the slot
    // is stored to in between.
    const Fn fn = fnSlot.load();
    return fn ? fn(args...) : def;
}

}  // namespace

// def comes back only while the entry point is unbound. Any 32-bit value can be a real checksum,
// so def alone does not prove that the call was skipped.
uLong CZlibAPI::crc32(uLong crc, const Bytef* buf, uInt len, uLong def)
{
    return CallBound(m_fnCrc32, def, crc, buf, len);
}

int CZlibAPI::deflateEnd(z_streamp strm, int def) { return CallBound(m_fnDeflateEnd, def, strm); }

int CZlibAPI::deflate(z_streamp strm, int flush, int def) { return CallBound(m_fnDeflate, def, strm, flush); }

int CZlibAPI::deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                            const char* version, int streamSize, int def)
{
    return CallBound(m_fnDeflateInit2, def, strm, level, method, windowBits, memLevel, strategy, version, streamSize);
}

const z_crc_t* CZlibAPI::get_crc_table(const z_crc_t* def) { return CallBound(m_fnGetCrcTable, def); }

const char* CZlibAPI::zlibVersion(const char* def) { return CallBound(m_fnZlibVersion, def); }

int CZlibAPI::inflateEnd(z_streamp strm, int def) { return CallBound(m_fnInflateEnd, def, strm); }

int CZlibAPI::inflate(z_streamp strm, int flush, int def) { return CallBound(m_fnInflate, def, strm, flush); }

int CZlibAPI::inflateInit2_(z_streamp strm, int windowBits, const char* version, int streamSize, int def)
{
    return CallBound(m_fnInflateInit2, def, strm, windowBits, version, streamSize);
}

// destLen carries the room in dest on entry and the bytes written on return. While compress is
// unbound it is left untouched, so the caller must look at the result first.
int CZlibAPI::compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int def)
{
    return CallBound(m_fnCompress, def, dest, destLen, source, sourceLen);
}

int CZlibAPI::uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int def)
{
    return CallBound(m_fnUncompress, def, dest, destLen, source, sourceLen);
}

// ---- gzip of whole buffers ------------------------------------------------------

namespace {

// Window bits 15 with 16 added: a gzip header and trailer.
const int kGzipWindowBits = 15 + 16;
const int kMemLevel = 8;
// A missing entry point must not look like Z_OK.
const int kNotBound = Z_STREAM_ERROR;

// What a gzip call answers to arguments it cannot use; 0 when it can.
int32_t RefuseGzipArgs(const CZlibAPI* pApi, const void* pSrc, uint32_t dwSrcLen, const void* pDst, uint32_t dwDstLen)
{
    // The table is tested first, so a null table with bad buffers still answers its own code and
    // not -1.
    if (pApi == nullptr) return ZLIB_ERR_NO_TABLE;
    if (pSrc == nullptr || dwSrcLen < 1 || pDst == nullptr || dwDstLen < 1) return -1;
    return 0;
}

}  // namespace

// Returns the compressed length, or a refusal code or -1. On failure the destination may already
// hold part of a stream.
int32_t CZlibAPI::GzipCompress(CZlibAPI* pApi, const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen)
{
    if (const int32_t iRefused = RefuseGzipArgs(pApi, pSrc, dwSrcLen, pDst, dwDstLen)) return iRefused;
    z_stream strm;
    // Null allocator fields make zlib use its own default allocation, so the record must be zeroed
    // before the init call.
    memset(&strm, 0, sizeof(strm));
    // The record size is Linux's z_stream, taken from the header the library was built with.
    if (pApi->deflateInit2_(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY,
                            ZLIB_REQUIRED_VERSION, (int)sizeof(z_stream), kNotBound) != Z_OK) {
        return -1;
    }
    // The cast drops const because zlib declares next_in without it; deflate only reads the
    // source.
    strm.next_in = (Bytef*)pSrc;
    strm.avail_in = dwSrcLen;
    strm.next_out = (Bytef*)pDst;
    strm.avail_out = dwDstLen;

    int32_t iRet = -1;
    bool bOk = true;
    // This phase feeds the input. It ends when the source is taken or the destination is full;
    // zlib may still hold output back at that point.
    while (strm.avail_in > 0 && strm.total_out < dwDstLen) {
        if (pApi->deflate(&strm, Z_NO_FLUSH, kNotBound) != Z_OK) {
            bOk = false;
            break;
        }
    }
    // A destination that filled up before the input was taken is a failure, not
    // a count that a caller would read as the compressed length.
    if (bOk && strm.avail_in == 0) {
        for (;;) {
            // No new input follows; Z_FINISH drains what zlib held back and writes the gzip
            // trailer. Only Z_STREAM_END proves that the stream is complete.
            int r = pApi->deflate(&strm, Z_FINISH, kNotBound);
            if (r == Z_STREAM_END) {
                // If 1000 source bytes pack into 120, the result is 120. With a destination of 100
                // this line is not reached and the result stays -1.
                iRet = (int32_t)strm.total_out;
                break;
            }
            // Z_OK means more output room was used; Z_BUF_ERROR means none is left.
            if (r != Z_OK || strm.avail_out == 0) {
                break;
            }
        }
    }
    // The stream is released on every path.
    if (pApi->deflateEnd(&strm, kNotBound) != Z_OK && iRet >= 0) {
        // A length is reported only if the stream also closed cleanly.
        iRet = -1;
    }
    return iRet;
}

int32_t CZlibAPI::GzipUnCompress(CZlibAPI* pApi, const void* pSrc, uint32_t dwSrcLen, void* pDst, uint32_t dwDstLen)
{
    if (const int32_t iRefused = RefuseGzipArgs(pApi, pSrc, dwSrcLen, pDst, dwDstLen)) return iRefused;
    z_stream strm;
    memset(&strm, 0, sizeof(strm));
    // Input is set before the init call here, unlike in GzipCompress, because zlib wants next_in
    // and avail_in filled in before inflateInit2_.
    strm.next_in = (Bytef*)pSrc;
    strm.avail_in = dwSrcLen;
    strm.next_out = (Bytef*)pDst;
    strm.avail_out = dwDstLen;
    int32_t iRet = -1;
    // With these window bits inflate accepts a gzip header only; a plain zlib or raw deflate
    // stream fails and gives -1.
    if (pApi->inflateInit2_(&strm, kGzipWindowBits, ZLIB_REQUIRED_VERSION, (int)sizeof(z_stream), kNotBound) == Z_OK) {
        // One call has to do it all, so the destination must hold the whole plain data: 1000 bytes
        // fit into 1000, while room for 999 gives no Z_STREAM_END and the result -1.
        if (pApi->inflate(&strm, Z_FINISH, kNotBound) == Z_STREAM_END) {
            iRet = (int32_t)strm.total_out;
        }
        // Runs only after a successful init, whether or not inflate succeeded, and its result does
        // not change iRet.
        pApi->inflateEnd(&strm, kNotBound);
    }
    return iRet;
}

}  // namespace Kavrin

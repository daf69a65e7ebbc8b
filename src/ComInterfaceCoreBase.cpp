// The core's flat interface: initialisation check, then the core's global control,
// a manager of the core or a stateless utility.
#include "ComInterfaceCoreBase.h"

#include <cstring>

#include "CoreFail.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "MsgCallBack.h"
#include "Performance.h"
#include "TimerProxy.h"
#include "ZlibAPI.h"
#include "Module/Log/LogModule.h"

using Kavrin::CCoreGlobalCtrlBase;
using Kavrin::CMemoryMgr;
using Kavrin::CMsgCallBackBase;
using Kavrin::CPerformanceBase;
using Kavrin::CTimerProxyMgr;
using Kavrin::Ctrl;
using Kavrin::CZlibAPI;

namespace {

// Upper limit of one piece in both send loops: 4000 bytes go out as 1460, 1460 and 1080.
#define CORE_SEND_PIECE 1460
#define CORE_NAGLE_CODE_OFF 6
#define CORE_NAGLE_CODE_ON 18

// Guard at the head of the functions that need a running core. What a refused caller gets depends
// on the function: FALSE, a null pointer, -1, 65535 or untouched output, so each return value has
// to be read by that function's own rule.
inline bool NotInit() { return !Ctrl()->CheckInit(); }

}  // namespace

// ---- control --------------------------------------------------------------

BOOL CoreBase_Init() { return Ctrl()->Init(); }

void CoreBase_Fini() { Ctrl()->Fini(); }

// Reports TRUE whatever comes of the control's own call.
BOOL CoreBase_PrintParam()
{
    Ctrl()->PrintParam();
    return TRUE;
}

// A version of 0 means that the core is not initialised.
DWORD CoreBase_GetVersion()
{
    if (NotInit()) return 0;
    return COREBASE_VERSION;
}

// ---- last error -----------------------------------------------------------

void CoreBase_SetLastError(DWORD code) { Ctrl()->SetLastError(code); }

// The error functions make no initialisation check, so a code can be set and read while the core
// is down as well.
DWORD CoreBase_GetLastError() { return Ctrl()->GetLastError(); }

void CoreBase_SetLastErrorEx(DWORD first, DWORD second) { Ctrl()->SetLastErrorEx(first, second); }

void CoreBase_GetLastErrorEx(DWORD* first, DWORD* second) { Ctrl()->GetLastErrorEx(first, second); }

DWORD CoreBase_GetSysLastError() { return QMT_GetSysLastError(); }

void CoreBase_Assert() { Utils_Assert(); }

// ---- configuration --------------------------------------------------------

BOOL CoreBase_SetSDKInitCfg(DWORD dwType, const void* pInBuff) { return Ctrl()->SetInitConfig(dwType, pInBuff); }

// Unlike CoreBase_SetSDKInitCfg, which reaches the control at any time, the local settings are
// refused until the core is initialised.
BOOL CoreBase_SetSDKLocalCfg(DWORD dwType, const void* pInBuff)
{
    if (NotInit()) return FALSE;
    return Ctrl()->SetSDKLocalCfg(dwType, pInBuff);
}

BOOL CoreBase_GetSDKLocalCfg(DWORD dwType, void* pOutBuff)
{
    if (NotInit()) return FALSE;
    return Ctrl()->GetSDKLocalCfg(dwType, pOutBuff);
}

BOOL CoreBase_SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond)
{
    if (NotInit()) return FALSE;
    return Ctrl()->SetConnectTimeOut(dwTimeOut, dwSecond);
}

// A refused call returns 0 and leaves both outputs as they were, so callers should preset them.
int32_t CoreBase_GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond)
{
    if (NotInit()) return 0;
    return Ctrl()->GetConnectTimeOut(pTimeOut, pSecond);
}

BOOL CoreBase_SetRecvTimeOut(DWORD dwTimeOut)
{
    if (NotInit()) return FALSE;
    return Ctrl()->SetRecvTimeOut(dwTimeOut);
}

DWORD CoreBase_GetRecvTimeOut()
{
    if (NotInit()) return 0;
    return Ctrl()->GetRecvTimeOut();
}

BOOL CoreBase_SetUseNagle(DWORD dwUse)
{
    if (NotInit()) return FALSE;
    // Only 0 and 1 are accepted here, not any non-zero value as for other flags.
    if (dwUse != 0 && dwUse != 1) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return Ctrl()->SetUseNagle(dwUse);
}

BOOL CoreBase_GetUseNagle(DWORD* pOut)
{
    if (NotInit()) return FALSE;
    return Ctrl()->GetUseNagle(pOut);
}

// Turns the Nagle switch into one of two codes, 18 for on and 6 for off. An uninitialised core
// reports the off code, so the caller cannot tell the two cases apart.
int32_t CoreBase_GetNagleCode()
{
    if (NotInit()) return CORE_NAGLE_CODE_OFF;
    // Preset to off, so the result is defined even if the control leaves it unwritten.
    DWORD dwUse = 0;
    Ctrl()->GetUseNagle(&dwUse);
    return dwUse ? CORE_NAGLE_CODE_ON : CORE_NAGLE_CODE_OFF;
}

DWORD CoreBase_GetModeSwitch()
{
    if (NotInit()) return 0;
    return Ctrl()->GetModeSwitch();
}

BOOL CoreBase_IsUseAsyncIO()
{
    if (NotInit()) return FALSE;
    return Ctrl()->IsUseAsyncIO() ? TRUE : FALSE;
}

BOOL CoreBase_SetUnusedPair(DWORD dwFirst, DWORD dwSecond)
{
    NotInit();
    return FALSE;
}

// ---- local ports ----------------------------------------------------------

void CoreBase_SetTcpPortRange(WORD wMin, WORD wMax)
{
    if (NotInit()) return;
    Ctrl()->SetTcpPortRange(wMin, wMax);
}

void CoreBase_SetUdpPortRange(WORD wMin, WORD wMax)
{
    if (NotInit()) return;
    Ctrl()->SetUdpPortRange(wMin, wMax);
}

// The range outputs are not written when the core is not initialised; the same holds for the UDP
// twin below.
void CoreBase_GetTcpPortRange(WORD* pMin, WORD* pMax)
{
    if (NotInit()) return;
    Ctrl()->GetTcpPortRange(pMin, pMax);
}

void CoreBase_GetUdpPortRange(WORD* pMin, WORD* pMax)
{
    if (NotInit()) return;
    Ctrl()->GetUdpPortRange(pMin, pMax);
}

BOOL CoreBase_IsTcpPortRangeSet()
{
    if (NotInit()) return FALSE;
    return Ctrl()->IsTcpPortRangeSet();
}

BOOL CoreBase_IsUdpPortRangeSet()
{
    if (NotInit()) return FALSE;
    return Ctrl()->IsUdpPortRangeSet();
}

// A refused call gives -1 here, while the cleanup functions below do nothing in that case.
int32_t CoreBase_CreateTcpPortPool()
{
    if (NotInit()) return -1;
    return Ctrl()->CreateTcpPortPool();
}

int32_t CoreBase_CreateUdpPortPool()
{
    if (NotInit()) return -1;
    return Ctrl()->CreateUdpPortPool();
}

void CoreBase_CleanupTcpPortPool()
{
    if (NotInit()) return;
    Ctrl()->CleanupTcpPortPool();
}

void CoreBase_CleanupUdpPortPool()
{
    if (NotInit()) return;
    Ctrl()->CleanupUdpPortPool();
}

// 65535 is -1 as a WORD and marks a refused call, so a caller must test for it before binding. A
// port obtained here goes back through CoreBase_ReleaseTcpPort, one from CoreBase_GetUdpPort
// through its UDP twin.
WORD CoreBase_GetTcpPort(WORD wFamily)
{
    if (NotInit()) return 65535;
    return Ctrl()->GetTcpPort(wFamily);
}

WORD CoreBase_GetUdpPort(WORD wFamily)
{
    if (NotInit()) return 65535;
    return Ctrl()->GetUdpPort(wFamily);
}

BOOL CoreBase_ReleaseTcpPort(WORD wPort)
{
    if (NotInit()) return FALSE;
    return Ctrl()->ReleaseTcpPort(wPort);
}

BOOL CoreBase_ReleaseUdpPort(WORD wPort)
{
    if (NotInit()) return FALSE;
    return Ctrl()->ReleaseUdpPort(wPort);
}

// ---- libraries ------------------------------------------------------------

void* CoreBase_LoadLib(DWORD dwSlot) { return Ctrl()->LoadLib(dwSlot); }

// No initialisation check is made in this layer, so a path given before CoreBase_Init still
// reaches the control.
void CoreBase_SetDllLoadPath(DWORD dwSlot, const char* pPath) { Ctrl()->SetDllLoadPath(dwSlot, pPath); }

void CoreBase_SetDllLoadDir(DWORD dwSlot, const char* pDir) { Ctrl()->SetDllLoadDir(dwSlot, pDir); }

void CoreBase_GetCurrentModulePath(char* pBuf, DWORD dwSize) { Utils_GetCurrentModulePath(pBuf, dwSize); }

// ---- local addresses ------------------------------------------------------

BOOL CoreBase_GetLocalIPList(char* pOut, DWORD* pCount, DWORD* pUse)
{
    if (NotInit()) return FALSE;
    if (pOut == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // The addresses are read anew before the list is copied. The result of the refresh is not
    // looked at, so after a failed one the list holds what the control has at that moment.
    Ctrl()->RefreshLocalIP();
    Ctrl()->GetLocalIPv4List(pOut, pCount, pUse);
    // Clears any code the refresh may have left behind, so that after TRUE the last error reads as
    // success.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL CoreBase_GetLocalIPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse)
{
    if (NotInit()) return FALSE;
    if (pOut == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    Ctrl()->RefreshLocalIP();
    // Counted in a local first, which lets the caller pass a null pCount. The IPv4 function above
    // hands its pointer straight to the control.
    DWORD dwCount = 0;
    Ctrl()->GetLocalIPv6List(pOut, &dwCount, pUse);
    if (pCount != nullptr) *pCount = dwCount;
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

int32_t CoreBase_GetLocalIP(char* pIP)
{
    if (NotInit()) return -1;
    return Ctrl()->GetLocalIP(pIP);
}

int32_t CoreBase_GetLocalIPv6(BYTE* pIPv6)
{
    if (NotInit()) return -1;
    return Ctrl()->GetLocalIPv6(pIPv6);
}

BOOL CoreBase_SetValidIP(DWORD dwIPIndex, DWORD bEnableBind)
{
    if (NotInit()) return FALSE;
    // The control answers 0 for success, the reverse of the BOOL returned here.
    // CoreBase_SetLocalIPv6 below makes the same conversion.
    if (Ctrl()->SetValidIP(dwIPIndex, bEnableBind) != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CoreBase_SetValidIP, SetDefaultIPv4Index Failed, dwIPIndex[%d], bEnableBind[%d]",
                           (int)dwIPIndex, (int)bEnableBind);
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL CoreBase_SetLocalIPv6(DWORD dwIPIndex, DWORD bEnableBind)
{
    if (NotInit()) return FALSE;
    if (Ctrl()->SetValidIPv6(dwIPIndex, bEnableBind) != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CoreBase_SetLocalIPv6, SetDefaultIPv6Index Failed, dwIPIndex[%d], bEnableBind[%d]",
                           (int)dwIPIndex, (int)bEnableBind);
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL CoreBase_IsUseValidIP()
{
    if (NotInit()) return FALSE;
    return Ctrl()->IsUseValidIP() ? TRUE : FALSE;
}

int32_t CoreBase_UpdateLocalIP()
{
    if (NotInit()) return FALSE;
    return Ctrl()->RefreshLocalIP();
}

// ---- memory ---------------------------------------------------------------

void* CoreBase_NewArray(DWORD size) { return CMemoryMgr::NewArray(size); }

// Takes blocks from CoreBase_NewArray only. Neither function needs an initialised core, so such a
// block can still be released after CoreBase_Fini.
void CoreBase_DelArray(void* block) { CMemoryMgr::DelArray(block); }

// The memory-pool switch decides where the block comes from: with pools off it is a plain heap
// block and poolIndex is ignored, with pools on it comes from the pool of that index. A null
// result covers an uninitialised core, a missing manager and a failed allocation.
void* CoreBase_NewMemory(DWORD poolIndex, DWORD size)
{
    if (NotInit()) return nullptr;
    if (!Ctrl()->IsUseMemPool()) return CMemoryMgr::NewHeapBlock(size);
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    return pMgr != nullptr ? pMgr->NewMemory(size, poolIndex) : nullptr;
}

// Chooses between heap and pool by the same switch as CoreBase_NewMemory, not by looking at the
// block. The switch must therefore not change while blocks are in use. Blocks must also be
// returned while the core is initialised; later the call gives FALSE and frees nothing.
BOOL CoreBase_DelMemory(void* block)
{
    if (NotInit()) return FALSE;
    if (!Ctrl()->IsUseMemPool()) {
        CMemoryMgr::FreeBlock(block);
        return TRUE;
    }
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    return pMgr != nullptr ? pMgr->DelMemory(block) : FALSE;
}

int32_t CoreBase_CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam)
{
    // Pools switched off also give -1. A caller may still allocate then, because
    // CoreBase_NewMemory does not use the index in that mode.
    if (NotInit() || !Ctrl()->IsUseMemPool()) return -1;
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    return pMgr != nullptr ? pMgr->CreateMemoryPool(pParam) : -1;
}

BOOL CoreBase_DestroyMemoryPool(DWORD dwIndex)
{
    if (NotInit() || !Ctrl()->IsUseMemPool()) return FALSE;
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    return pMgr != nullptr ? pMgr->ReleaseMemoryPool(dwIndex) : FALSE;
}

void* CoreBase_NewAlignMem(DWORD size, DWORD* usableSize)
{
    if (NotInit()) return nullptr;
    return CMemoryMgr::NewAlignMem(size, usableSize);
}

// Uses the same allocator as CoreBase_NewAlignMem, without reporting the usable size and with the
// fill turned off, so the caller must write the block before reading it. Both kinds are released
// through CoreBase_DelAlignMem.
void* CoreBase_NewAlignMemUnfilled(DWORD size)
{
    if (NotInit()) return nullptr;
    return CMemoryMgr::NewAlignMem(size, nullptr, false);
}

void CoreBase_DelAlignMem(void* block)
{
    // Aligned blocks have to be released before the core goes down, since this check returns
    // without freeing them.
    if (NotInit()) return;
    CMemoryMgr::DelAlignMem(block);
}

int32_t CoreBase_GetMemPoolIndex(DWORD kind) { return Ctrl()->GetMemPoolIndex(kind); }

BOOL CoreBase_ReleaseAllIdleMemPool()
{
    if (NotInit()) return FALSE;
    return Ctrl()->ReleaseAllIdleMemPool(FALSE);
}

// ---- compression ----------------------------------------------------------

namespace {

// Fetches the compression wrapper for the four functions below. The argument only names the caller
// in the log line; a null result is logged here, so callers just return -1.
CZlibAPI* ZlibFor(const char* pFunction)
{
    CZlibAPI* pApi = CCoreGlobalCtrlBase::GetZlibAPIEx();
    if (pApi == nullptr) LogModule_Print(LOG_LEVEL_ERR, "%s, GetZlibAPI Failed", pFunction);
    return pApi;
}

}  // namespace

// Returns the compressed length, or -1 for any failure without setting an error code here. Data
// that does not compress grows slightly in zlib format, so dwDstCap should be larger than
// dwSrcLen.
int32_t CoreBase_Compress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap)
{
    if (NotInit()) return -1;
    CZlibAPI* pApi = ZlibFor("CoreBase_Compress");
    if (pApi == nullptr || pSrc == nullptr || pDst == nullptr) return -1;
    // Goes in as the capacity of pDst and comes back as the number of bytes written.
    uLongf ulDstLen = dwDstCap;
    if (pApi->compress(pDst, &ulDstLen, pSrc, dwSrcLen, Z_STREAM_ERROR) != Z_OK) return -1;
    return (int32_t)ulDstLen;
}

// The zlib format does not carry the original size, so the caller has to know it or choose a large
// enough dwDstCap. A buffer that is too small ends in -1.
int32_t CoreBase_UnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap)
{
    if (NotInit()) return -1;
    CZlibAPI* pApi = ZlibFor("CoreBase_UnCompress");
    if (pApi == nullptr || pSrc == nullptr || pDst == nullptr) return -1;
    uLongf ulDstLen = dwDstCap;
    if (pApi->uncompress(pDst, &ulDstLen, pSrc, dwSrcLen, Z_STREAM_ERROR) != Z_OK) return -1;
    return (int32_t)ulDstLen;
}

// The buffer pointers go to the wrapper without a test here, unlike in CoreBase_Compress. Its
// negative codes are all folded into -1.
int32_t CoreBase_GzipCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap)
{
    if (NotInit()) return -1;
    CZlibAPI* pApi = ZlibFor("CoreBase_GzipCompress");
    if (pApi == nullptr) return -1;
    int32_t iRet = pApi->GzipCompress(pSrc, dwSrcLen, pDst, dwDstCap);
    return iRet < 0 ? -1 : iRet;
}

int32_t CoreBase_GzipUnCompress(const BYTE* pSrc, DWORD dwSrcLen, BYTE* pDst, DWORD dwDstCap)
{
    if (NotInit()) return -1;
    CZlibAPI* pApi = ZlibFor("CoreBase_GzipUnCompress");
    if (pApi == nullptr) return -1;
    int32_t iRet = pApi->GzipUnCompress(pSrc, dwSrcLen, pDst, dwDstCap);
    return iRet < 0 ? -1 : iRet;
}

// ---- sockets --------------------------------------------------------------

int32_t CoreBase_SplittingSendWithTimeout(QMT_SOCKET sock, const char* pBuf, int32_t iLen, int32_t iTimeOut)
{
    // Sends the buffer in pieces under one time budget for the whole call, not one for each piece.
    // An iTimeOut of -1 means no limit; with 0 or another negative value the loop never starts and
    // the result is 0. The return value is the count sent, so success means that it equals iLen.
    if (sock == QMT_INVALID_SOCKET || pBuf == nullptr || iLen < 1) {
        LogModule_Print(LOG_LEVEL_INF,
                        "CoreBase_SplittingSendWithTimeout, Invalid Param, iSockFd[%d], pBuf[0x%X], iBufLen[%d]",
                        (int)sock, P32(pBuf), iLen);
        return -1;
    }
    int32_t iSent = 0;
    int32_t iTimeOutLeft = iTimeOut;
    while (iSent < iLen && (iTimeOut == -1 || iTimeOutLeft > 0)) {
        int32_t iSendOnce = iLen - iSent < CORE_SEND_PIECE ? iLen - iSent : CORE_SEND_PIECE;
        DWORD dwStart = QMT_GetTimeTick();
        int32_t iRet =
            QMT_Sendn(sock, pBuf + iSent, (uint32_t)iSendOnce, iTimeOut == -1 ? QMT_INFINITE : (uint32_t)iTimeOutLeft);
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32.
        DWORD dwElapsed = QMT_GetTimeTick() - dwStart;
        if (iRet < 0) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CoreBase_SplittingSendWithTimeout, QMT_Sendn Failed, iSockFd[%d], pBuf[0x%X], iSendOnce[%d], "
                "iTimeOutLeft[%d], syserror[%d]",
                (int)sock, P32(pBuf), iSendOnce, iTimeOutLeft, (int)QMT_GetSysLastError());
            CoreBase_SetLastError(CORE_ERR_SEND);
            // Bytes of earlier pieces may already be on the wire, but their count is not reported,
            // so the caller cannot resume the message on this connection.
            return -1;
        }
        if (iRet == 0) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CoreBase_SplittingSendWithTimeout, QMT_Sendn Failed, iSockFd[%d], pBuf[0x%X], iSendOnce[%d], "
                "iSentLen[%d], iTimeOutLeft[%d], syserror[%d]",
                (int)sock, P32(pBuf), iSendOnce, iSent, iTimeOutLeft, (int)QMT_GetSysLastError());
            // Nothing of this piece went out. The earlier pieces are still reported and, unlike
            // the negative case, no last error is set.
            return iSent;
        }
        iSent += iRet;
        // A short count means that QMT_Sendn ended before the piece was complete, say 500 of 1460,
        // so the loop stops and the partial total is returned.
        if (iRet < iSendOnce) return iSent;
        // Each piece gets what its predecessors left: with a budget of 1000 and 300 spent on the
        // first piece, the second may use 700. At 0 or below the loop ends with a partial count.
        if (iTimeOut != -1) iTimeOutLeft -= (int32_t)dwElapsed;
    }
    return iSent;
}

// The variant without a time budget. QMT_Send may take only part of a piece, and the loop then
// goes on from the first unsent byte instead of stopping as the timed version does.
int32_t CoreBase_SplittingSend(QMT_SOCKET sock, const char* pBuf, int32_t iLen)
{
    if (sock == QMT_INVALID_SOCKET || pBuf == nullptr || iLen < 1) return -1;
    int32_t iSent = 0;
    while (iSent < iLen) {
        int32_t iSendOnce = iLen - iSent < CORE_SEND_PIECE ? iLen - iSent : CORE_SEND_PIECE;
        int32_t iRet = QMT_Send(sock, pBuf + iSent, (uint32_t)iSendOnce);
        if (iRet < 0) {
            CoreBase_SetLastError(CORE_ERR_SEND);
            return -1;
        }
        // Stops on a call that sends nothing, which would otherwise repeat without end.
        if (iRet == 0) return iSent;
        iSent += iRet;
    }
    return iSent;
}

// ---- text -----------------------------------------------------------------

BOOL CoreBase_HexEncode(const BYTE* pBytes, int32_t iCount, DWORD bUpper, char* pOut, DWORD dwOutSize)
{
    if (pBytes == nullptr || pOut == nullptr || iCount < 0) return FALSE;
    // Two digits per byte and the terminator must fit the caller's buffer.
    if ((uint64_t)iCount * 2 + 1 > dwOutSize) return FALSE;
    Utils_WriteHex(pBytes, (DWORD)iCount, bUpper ? TRUE : FALSE, pOut);
    // Follows the last digit, at index 6 for three bytes; with iCount 0 the result is an empty
    // string.
    pOut[2 * iCount] = '\0';
    return TRUE;
}

namespace {

// Copies the input without its CR and LF bytes, writing each '+' as "%2B" when asked.
// Nothing is written unless the whole result fits; no terminator is added.
int32_t CopyWithoutLineBreaks(const char* pIn, DWORD dwLen, char* pOut, DWORD dwOutSize, bool bEscapePlus)
{
    // Returns the number of characters written, or -1. Empty input gives 0.
    if (pIn == nullptr || pOut == nullptr) return -1;
    // The first pass only measures. With escaping, "a+b" followed by CR and LF needs 1 + 3 + 1 = 5
    // characters and becomes "a%2Bb".
    uint64_t ullNeed = 0;
    for (DWORD i = 0; i < dwLen; i++) {
        if (pIn[i] == '\r' || pIn[i] == '\n') continue;
        ullNeed += (bEscapePlus && pIn[i] == '+') ? 3 : 1;
    }
    // The second limit keeps the count within int32_t, where a negative value stands for failure.
    if (ullNeed > dwOutSize || ullNeed > 0x7FFFFFFF) return -1;
    int32_t iOut = 0;
    for (DWORD i = 0; i < dwLen; i++) {
        // The skip and escape tests must match those of the measuring pass, or the size check no
        // longer covers what is written here.
        if (pIn[i] == '\r' || pIn[i] == '\n') continue;
        if (bEscapePlus && pIn[i] == '+') {
            memcpy(pOut + iOut, "%2B", 3);
            iOut += 3;
        } else {
            pOut[iOut++] = pIn[i];
        }
    }
    return iOut;
}

}  // namespace

// Output never gets ahead of input here, so pOut may be the same buffer as pIn. The caller adds a
// terminator if one is needed.
int32_t CoreBase_RemoveCRLF(const char* pIn, DWORD dwLen, char* pOut, DWORD dwOutSize)
{
    return CopyWithoutLineBreaks(pIn, dwLen, pOut, dwOutSize, false);
}

// Input and output must not overlap: each '+' grows to three characters and would overwrite input
// not yet read.
int32_t CoreBase_EscapePlus(const char* pIn, DWORD dwLen, char* pOut, DWORD dwOutSize)
{
    return CopyWithoutLineBreaks(pIn, dwLen, pOut, dwOutSize, true);
}

BOOL CoreBase_HexStringToByteArray(const char* pHex, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    return HexStringToByteArray(pHex, dwLen, pOut, dwOutSize);
}

void CoreBase_ByteArrayToHexString(const BYTE* pBytes, DWORD dwLen, char* pOut, DWORD dwOutSize)
{
    // Both lengths are handed on as int32_t, where a larger value would turn negative. Such a call
    // returns with pOut untouched, and the caller is not told.
    if (dwLen > 0x7FFFFFFF || dwOutSize > 0x7FFFFFFF) return;
    ByteArrayToHexString(pBytes, (int32_t)dwLen, pOut, (int32_t)dwOutSize);
}

BOOL CoreBase_IsIPv4Addr(const char* pText, DWORD* pKind)
{
    if (pText == nullptr) return FALSE;
    return Utils_CheckIPAddr(pText, pKind);
}

// The same test as CoreBase_IsIPv4Addr, but FALSE for any text while the core is not initialised.
BOOL CoreBase_IsIPv4(const char* pText)
{
    if (NotInit()) return FALSE;
    return CoreBase_IsIPv4Addr(pText, nullptr);
}

BOOL CoreBase_CheckIPAddr(const char* pText) { return Utils_CheckIPAddr(pText, nullptr); }

DWORD CoreBase_StringToIPv4(const char* pText) { return Utils_StringToIPv4(pText); }

// The output comes first here and the text second, the reverse of Utils_StringToIPv6 and of the
// two functions that follow. While the core is down pOut is left unwritten.
void CoreBase_StringToIPv6(BYTE* pOut, const char* pText)
{
    if (NotInit()) return;
    Utils_StringToIPv6(pText, pOut);
}

void CoreBase_IPv4ToString(DWORD dwAddr, char* pOut)
{
    if (NotInit()) return;
    Utils_IPv4ToString(dwAddr, pOut);
}

void CoreBase_IPv6ToString(const BYTE* pAddr, char* pOut)
{
    if (NotInit()) return;
    Utils_IPv6ToString(pAddr, pOut);
}

BOOL CoreBase_IsDomain(const char* pText)
{
    if (NotInit()) return FALSE;
    return Utils_IsDomain(pText);
}

void CoreBase_DomainParse(const char* pName, char* pOut, DWORD dwSize)
{
    if (NotInit()) return;
    Utils_DomainParse(pName, pOut, dwSize);
}

int32_t CoreBase_MakeAddr(DWORD dwFamily, const char* pIP, WORD wPort, QMT_ADDR_T* pAddr)
{
    if (NotInit()) return -1;
    // The family is checked before the text is parsed, so only IPv4 and IPv6 get through. A bad
    // family, a null pAddr and an address that cannot be built all give CORE_ERR_PARAM.
    if (pAddr == nullptr || (dwFamily != QMT_AF_INET && dwFamily != QMT_AF_INET6)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    if (Utils_MakeAddr(dwFamily, pIP, wPort, pAddr) != 0) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    return 0;
}

BOOL CoreBase_GetMidString(const char* pSrc, DWORD dwSrcLen, const char* pBegin, const char* pEnd, char* pOut,
                           DWORD dwOutSize)
{
    return Utils_GetMidString(pSrc, dwSrcLen, pBegin, pEnd, pOut, dwOutSize);
}

void CoreBase_GetRandomHex32(char* pOut) { Utils_GetRandomHex32(pOut); }

void CoreBase_GetRandomHex16(char* pOut) { Utils_GetRandomHex16(pOut); }

void CoreBase_GetRandomHexString(char* pOut, DWORD dwLen) { Utils_GetRandomHexString(pOut, dwLen); }

int32_t CoreBase_Rand(DWORD bReseed) { return Utils_Rand(bReseed); }

BOOL CoreBase_ReplaceBlackSlash(char* pPath, DWORD dwSize, DWORD dwMode)
{
    return Utils_ReplaceBlackSlash(pPath, dwSize, dwMode);
}

// ---- thread pools -----------------------------------------------------------

QMT_THREADPOOLFLEX_HANDLE CoreBase_CreateThreadPool(QMT_THREADPOOLFLEX_WORK fnWork)
{
    if (NotInit()) return nullptr;
    CORE_THREADPOOL_PARAM struParam;
    // The upper thread count comes from the control's setting for the default pool kind.
    // CoreBase_CreateThreadPoolEx takes it from the caller instead and does not read that setting.
    Ctrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_DEFAULT);
    return Utils_CreateThreadPool(fnWork, struParam.dwMaxCount);
}

QMT_THREADPOOLFLEX_HANDLE CoreBase_CreateThreadPoolEx(QMT_THREADPOOLFLEX_WORK fnWork, DWORD dwCount)
{
    if (NotInit()) return nullptr;
    return Utils_CreateThreadPool(fnWork, dwCount);
}

BOOL CoreBase_DestroyThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool)
{
    if (NotInit()) return FALSE;
    return Utils_DestroyThreadPool(hPool);
}

// The work function is given with each item, so one pool can run different functions.
BOOL CoreBase_PostWorkToThreadPool(QMT_THREADPOOLFLEX_HANDLE hPool, QMT_THREADPOOLFLEX_WORK fnWork, void* pParam)
{
    if (NotInit()) return FALSE;
    return Utils_PostWorkToThreadPool(hPool, fnWork, pParam);
}

// ---- timer proxies, messages, performance ------------------------------------

int32_t CoreBase_CreateTimerProxy(const TIMER_PROXY_PARAM* pProxyParam)
{
    // An uninitialised core and a missing manager both give -1, but only the second is logged.
    if (NotInit()) return -1;
    CTimerProxyMgr* pMgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateTimerProxy, GetTimerProxyMgr Failed");
        return -1;
    }
    return pMgr->CreateProxy(pProxyParam);
}

void CoreBase_DestroryTimerProxy(DWORD dwProxyID)
{
    if (NotInit()) return;
    CTimerProxyMgr* pMgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_DestroryTimerProxy, GetTimerProxyMgr Failed");
        return;
    }
    // The public interface carries the id as a DWORD while CoreBase_CreateTimerProxy returns
    // int32_t. The cast restores the signed value, so a failed creation's -1 arrives as -1 again.
    pMgr->DestroyProxy((int32_t)dwProxyID);
}

// A refused call gives 0 here, not the -1 of CoreBase_CreateTimerProxy.
int32_t CoreBase_RigisterTimerProxy(DWORD dwProxyID, const TIMER_PROXY_REGISTER* pRegister)
{
    if (NotInit()) return 0;
    return Interim_RigisterTimerProxy((int32_t)dwProxyID, pRegister);
}

int32_t CoreBase_UnRigisterTimerProxy(DWORD dwProxyID, DWORD dwRegisterID)
{
    if (NotInit()) return 0;
    return Interim_UnRigisterTimerProxy((int32_t)dwProxyID, (int32_t)dwRegisterID);
}

// Makes no initialisation check of its own and depends on the control having a message object.
// That object answers 0 for success, which is turned into TRUE here.
BOOL CoreBase_MsgOrCallBack(DWORD dwFirst, DWORD dwSecond, DWORD dwThird, DWORD dwError)
{
    CMsgCallBackBase* pMsg = Ctrl()->GetMsgCallBackBase();
    if (pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_MsgOrCallBack, GetMsgCallBackBase Failed");
        return FALSE;
    }
    return pMsg->PostMessageOrCallBack(dwFirst, dwSecond, dwThird, dwError) == 0 ? TRUE : FALSE;
}

BOOL CoreBase_PostException(const CORE_EXCEPTION_REPORT* pReport)
{
    CMsgCallBackBase* pMsg = Ctrl()->GetMsgCallBackBase();
    if (pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_PostException, GetMsgCallBackBase Failed");
        return FALSE;
    }
    // This call answers with a truth value, unlike PostMessageOrCallBack above, where 0 is the
    // success.
    if (!pMsg->PostException(pReport)) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_PostException, PostException Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_SetExceptionCallback(const CORE_EXCEPTION_CFG* pSettings)
{
    CMsgCallBackBase* pMsg = Ctrl()->GetMsgCallBackBase();
    // A missing message object and refused settings share one log line and one result, so the log
    // does not tell them apart.
    if (pMsg == nullptr || !pMsg->SetExceptionCallback(pSettings)) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_SetExceptionCallback, SetExceptionCallback Failed");
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CoreBase_SetExceptionCallback, SetExceptionCallback SUCC");
    return TRUE;
}

BOOL CoreBase_SetExceptionCallBack_V30(DWORD dwMessage, void* hWnd, CORE_MSG_CALLBACK fnCallBack, void* pUserData)
{
    CMsgCallBackBase* pMsg = Ctrl()->GetMsgCallBackBase();
    if (pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_SetExceptionCallBack_V30, GetMsgCallBack Failed");
        return FALSE;
    }
    // Zero means that the message and callback were accepted; any other value becomes FALSE.
    if (pMsg->SetMessageCallBack(dwMessage, hWnd, fnCallBack, pUserData) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_SetExceptionCallBack_V30, SetExceptionMessOrCallBack Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CoreBase_PerformanceMonitor(BOOL bUsePerfmMonitor, DWORD dwMonitorInterval)
{
    if (NotInit()) return FALSE;
    CPerformanceBase* pPerf = Ctrl()->GetPerformance();
    if (pPerf == nullptr) {
        return MODULE_FAIL(CORE_ERR_ORDER, "CoreBase_PerformanceMonitor, pHandle is NULL");
    }
    // An interval of 0 asks for the default. It is replaced before the range check, which would
    // otherwise refuse it.
    if (dwMonitorInterval == 0) dwMonitorInterval = PERFORMANCE_MIN_INTERVAL;
    // Both limits are allowed values. The check also applies when monitoring is being switched
    // off, so a caller doing that should pass 0 or a valid interval.
    if (dwMonitorInterval < PERFORMANCE_MIN_INTERVAL || dwMonitorInterval > PERFORMANCE_MAX_INTERVAL) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CoreBase_PerformanceMonitor, Invalid Param dwMonitorInterval[%d]",
                           (int)dwMonitorInterval);
    }
    // Any non-zero switch value is passed on as 1.
    if (!pPerf->PerformanceMonitor(bUsePerfmMonitor ? 1 : 0, dwMonitorInterval)) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CoreBase_PerformanceMonitor, PerformanceMonitorConfig Failed, bUsePerfmMonitor[%d], "
                           "dwMonitorInterval[%d]",
                           (int)bUsePerfmMonitor, (int)dwMonitorInterval);
    }
    return TRUE;
}

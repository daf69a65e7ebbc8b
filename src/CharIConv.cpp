// Character-set conversion through the host's function or the run-time iconv binding.
#include "CharIConv.h"

#include <cstdio>
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "kavrin/DependLibLoader.h"

namespace Kavrin {

namespace {

// Library error: the iconv library could not be loaded or lacks an entry point.
constexpr DWORD kErrIconvLib = 158;
// Room for the longest name EncodeName can write, "ISO-8859-15", which takes 12 characters with
// its terminator.
constexpr size_t kEncodeNameLen = 100;

// A configured GNU libiconv exports the prefixed names; glibc, the default, the plain ones.
struct IconvNames {
    const char* pOpen;
    const char* pConvert;
    const char* pClose;
};
// The order matters: LoadLib tries the rows from the top and binds the first complete one, so a
// library that has both sets is used through its prefixed names.
const IconvNames kNameSets[] = {{"libiconv_open", "libiconv", "libiconv_close"},
                                {"iconv_open", "iconv", "iconv_close"}};

}  // namespace

std::atomic<DWORD> CCharIConv::m_bLoad{0};
// Read and written only while the libiconv lock is held, which is why it needs no atomic, unlike
// the flag and the entry points that are read without the lock.
void* CCharIConv::m_hLib = QMT_INVALID_HANDLE;
std::atomic<ICONV_OPEN_FN> CCharIConv::m_fnOpen{nullptr};
std::atomic<ICONV_FN> CCharIConv::m_fnConvert{nullptr};
std::atomic<ICONV_CLOSE_FN> CCharIConv::m_fnClose{nullptr};

// Covers an object that goes out of scope while its descriptor is still open. A null handle means
// it was never opened, CHAR_ICONV_INVALID that the open failed or Close already ran.
CCharIConv::~CCharIConv()
{
    if (m_hIconv != nullptr && m_hIconv != CHAR_ICONV_INVALID) Close();
}

BOOL CCharIConv::EncodeName(DWORD dwEncode, char* pName, size_t dwNameSize)
{
    // Must stay in the order of the CHAR_ENCODE_ numbers, because the number less
    // CHAR_ENCODE_GB18030 is the index: 3 gives index 2, "BIG5".
    static const char* const kNames[] = {"GB18030", "GBK", "BIG5", "SHIFT_JIS", "EUC-KR", "UTF-8"};
    if (dwEncode >= CHAR_ENCODE_GB18030 && dwEncode <= CHAR_ENCODE_UTF8) {
        snprintf(pName, dwNameSize, "%s", kNames[dwEncode - CHAR_ENCODE_GB18030]);
        return TRUE;
    }
    if (dwEncode >= CHAR_ENCODE_ISO8859_FIRST && dwEncode <= CHAR_ENCODE_ISO8859_LAST) {
        // The part number is the set number less 6, so 7 gives "ISO-8859-1" and 21 gives
        // "ISO-8859-15".
        snprintf(pName, dwNameSize, "%s-%d", "ISO-8859", (int)(dwEncode - 6));
        return TRUE;
    }
    return FALSE;
}

// Uses double-checked locking: the flag is read without the lock for the usual case and again
// under it before anything is loaded. Each path after the lock was taken has to unlock before it
// returns. A failed attempt leaves the state as it was before, so a later call tries again.
BOOL CCharIConv::LoadLib()
{
    if (m_bLoad.load() != 0) return TRUE;
    if (!Ctrl()->LibiconvLibLock()) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Another thread may have finished the binding while this one waited for the lock; loading
    // again would take a second reference to the library.
    if (m_bLoad.load() != 0) {
        LogModule_Print(LOG_LEVEL_DBG, "CCharIConv::LoadLib, m_bLoad is True");
        Ctrl()->LibiconvLibUnlock();
        return TRUE;
    }
    // A handle without the loaded flag is an inconsistent state. Loading over it would lose the
    // only copy of that handle, so the call is refused.
    if (m_hLib != QMT_INVALID_HANDLE) {
        LogModule_Print(LOG_LEVEL_ERR, "CCharIConv::LoadLib, m_hLib[%d] != QMT_INVALID_HANDLE", 1);
        Utils_Assert();
        Ctrl()->LibiconvLibUnlock();
        return FALSE;
    }
    void* hLib = Ctrl()->LoadLib(BASE_DLL_LIBICONV);
    if (hLib == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCharIConv::LoadLib, LoadDSo Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(kErrIconvLib);
        Ctrl()->LibiconvLibUnlock();
        return FALSE;
    }
    m_hLib = hLib;
    // Only names the library itself defines count: a look-up on the handle would
    // also find the C library's iconv beneath it. A library with some of the
    // prefixed names is incomplete; the plain names are taken only without any.
    for (const IconvNames& names : kNameSets) {
        auto fnOpen = reinterpret_cast<ICONV_OPEN_FN>(QMT_GetDsoOwnSym(hLib, names.pOpen));
        auto fnConvert = reinterpret_cast<ICONV_FN>(QMT_GetDsoOwnSym(hLib, names.pConvert));
        auto fnClose = reinterpret_cast<ICONV_CLOSE_FN>(QMT_GetDsoOwnSym(hLib, names.pClose));
        // The three functions must come from the same set, since a descriptor made by one
        // implementation means nothing to another.
        if (fnOpen != nullptr && fnConvert != nullptr && fnClose != nullptr) {
            m_fnOpen.store(fnOpen);
            m_fnConvert.store(fnConvert);
            m_fnClose.store(fnClose);
            m_bLoad.store(1);
            Ctrl()->LibiconvLibUnlock();
            return TRUE;
        }
        if (fnOpen != nullptr || fnConvert != nullptr || fnClose != nullptr) break;
    }
    // No complete set: the library is given back; the loaded flag was never set.
    QMT_UnloadDSo(hLib);
    // Without this reset the handle check above would refuse each later attempt.
    m_hLib = QMT_INVALID_HANDLE;
    Ctrl()->LibiconvLibUnlock();
    CoreBase_SetLastError(kErrIconvLib);
    return FALSE;
}

BOOL CCharIConv::UnloadLib()
{
    if (!Ctrl()->LibiconvLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "CCharIConv::UnloadLib, LibiconvLibLock Failed");
    }
    BOOL bRet = TRUE;
    // Nothing bound counts as success, so the call can be repeated.
    if (m_bLoad.load() == 0) {
        LogModule_Print(LOG_LEVEL_INF, "CCharIConv::UnloadLib, m_bLoad is False");
    } else if (QMT_UnloadDSo(m_hLib) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "CCharIConv::UnloadLib, QMT_UnloadDSo Failed, m_hLib[%d], syserror[%d]", 1,
                        (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        bRet = FALSE;
    } else {
        // From here on new LoadLib callers no longer return early; they wait at the lock until the
        // handle and the entry points are cleared too.
        m_bLoad.store(0);
        m_hLib = QMT_INVALID_HANDLE;
        m_fnOpen.store(nullptr);
        m_fnConvert.store(nullptr);
        m_fnClose.store(nullptr);
    }
    Ctrl()->LibiconvLibUnlock();
    return bRet;
}

// Needs a successful LoadLib first, as the entry point is null until then. The target name comes
// before the source name, as in iconv_open.
BOOL CCharIConv::Open(const char* pToName, const char* pFromName)
{
    ICONV_OPEN_FN fnOpen = m_fnOpen.load();
    if (fnOpen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen == NULL");
        return FALSE;
    }
    m_hIconv = fnOpen(pToName, pFromName);
    if (m_hIconv == CHAR_ICONV_INVALID) {
        LogModule_Print(LOG_LEVEL_ERR, "CCharIConv::Open, fnOpen Failed");
        return FALSE;
    }
    return TRUE;
}

// A missing binding or descriptor gives the same all-bits-set value as a failed conversion, so the
// caller has one test to make. The library moves the pointers and lowers the counts it is given,
// so callers pass variables they can spare.
size_t CCharIConv::Convert(char** ppIn, size_t* pInLeft, char** ppOut, size_t* pOutLeft)
{
    ICONV_FN fnConvert = m_fnConvert.load();
    if (fnConvert == nullptr || m_hIconv == nullptr || m_hIconv == CHAR_ICONV_INVALID) return (size_t)-1;
    return fnConvert(m_hIconv, ppIn, pInLeft, ppOut, pOutLeft);
}

void CCharIConv::Close()
{
    ICONV_CLOSE_FN fnClose = m_fnClose.load();
    if (fnClose != nullptr && m_hIconv != nullptr && m_hIconv != CHAR_ICONV_INVALID) fnClose(m_hIconv);
    // Marks the descriptor as closed, so a second Close or the destructor does not pass it to the
    // library again.
    m_hIconv = CHAR_ICONV_INVALID;
}

}  // namespace Kavrin

using Kavrin::CCharIConv;

BOOL CharEncodeFromIntToChar(const char* pInput, DWORD dwInputLen, DWORD dwInEncodeType, char* pOutput,
                             DWORD dwOutputLen, DWORD dwOutEncodeType)
{
    // Empty input succeeds before any pointer or set number is looked at, and the output buffer is
    // left untouched.
    if (dwInputLen == 0) return TRUE;
    // A registered host function replaces the whole iconv path. It gets the set numbers and
    // pointers unchecked, so it may accept numbers that EncodeName has no name for. A negative
    // result means failure.
    if (CORE_CHAR_CONVERT_FN fnConvert = Kavrin::Ctrl()->GetCharConvertFunc()) {
        int32_t iRet = fnConvert(pInput, dwInputLen, dwInEncodeType, pOutput, dwOutputLen, dwOutEncodeType);
        if (iRet >= 0) return TRUE;
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CharEncodeFromIntToChar, fnConvertFun Failed, iRet[%d], pInput[0x%X], dwInputLen[%d], "
                           "dwInEncodeType[%d]",
                           iRet, P32(pInput), (int)dwInputLen, (int)dwInEncodeType);
    }
    if (pInput == nullptr || pOutput == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    CCharIConv struConv;
    char szInName[Kavrin::kEncodeNameLen] = {0};
    char szOutName[Kavrin::kEncodeNameLen] = {0};
    const BOOL bInName = CCharIConv::EncodeName(dwInEncodeType, szInName, sizeof(szInName));
    const BOOL bOutName = CCharIConv::EncodeName(dwOutEncodeType, szOutName, sizeof(szOutName));
    if (!bInName || !bOutName) {
        LogModule_Print(LOG_LEVEL_ERR, "CharEncodeFromIntToChar, Invalid pEncode[0x%X]", 0u);
        return MODULE_FAIL(CORE_ERR_DATA,
                           "CharEncodeFromIntToChar, CharEncodeFromIntToChar Failed, dwInEncodeType[%d], "
                           "dwOutEncodeType[%d]",
                           (int)dwInEncodeType, (int)dwOutEncodeType);
    }
    if (!CCharIConv::LoadLib()) {
        // LoadLib's own code stays: 158 tells a missing or incomplete library from a lock failure (41).
        LogModule_Print(LOG_LEVEL_ERR,
                        "CharEncodeFromIntToChar, LoadLib Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                        (int)dwInEncodeType, (int)dwOutEncodeType);
        return FALSE;
    }
    if (!struConv.Open(szOutName, szInName)) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "CharEncodeFromIntToChar, Open Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                           (int)dwInEncodeType, (int)dwOutEncodeType);
    }
    // The iconv signature takes a non-const input pointer although the input bytes are only read.
    // Local copies are used because the call advances them.
    char* pIn = const_cast<char*>(pInput);
    size_t dwInLeft = dwInputLen;
    char* pOut = pOutput;
    size_t dwOutLeft = dwOutputLen;
    const size_t dwRet = struConv.Convert(&pIn, &dwInLeft, &pOut, &dwOutLeft);
    // Closed before the result is tested, so success and failure both release the descriptor here.
    struConv.Close();
    // Any other value is a success, including a positive one: iconv returns the number of
    // characters it converted in a non-reversible way. Bad input or a full output buffer gives all
    // bits set, and part of the output may have been written by then.
    if (dwRet != (size_t)-1) return TRUE;
    return MODULE_FAIL(CORE_ERR_RESOURCE,
                       "CharEncodeFromIntToChar, Convert Failed, dwInEncodeType[%d], dwOutEncodeType[%d]",
                       (int)dwInEncodeType, (int)dwOutEncodeType);
}

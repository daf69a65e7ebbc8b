// Library slots: where each run-time bound library is loaded from, and where it was found.
#include "kavrin/DependLibLoader.h"

#include <cstdio>
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "QMT.h"

namespace Kavrin {

namespace {

// Linux names of the libraries; bare sonames are found by the system loader.
const char* const kDefaultNames[BASE_DLL_MAX] = {
    "libssl.so.3",     // BASE_DLL_SSLEASY
    "libcrypto.so.3",  // BASE_DLL_LIBEAY
    "libc.so.6",       // BASE_DLL_LIBICONV: glibc carries iconv_open, iconv, iconv_close
    "libz.so.1",       // BASE_DLL_ZLIB
    "libZELKos.so",    // BASE_DLL_ZELK
    nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "libMIRPBUF.so",  // BASE_DLL_MIRPBUF
};

// Tried once when the configured OpenSSL 3 library cannot be had.
const char* SecondChanceName(int32_t iDllIndex)
{
    // The slots without a second name get null, which LoadLibImpl skips as a step that has nothing
    // to try.
    switch (iDllIndex) {
    case BASE_DLL_SSLEASY: return "libssl.so.1.1";
    case BASE_DLL_LIBEAY: return "libcrypto.so.1.1";
    default: return nullptr;
    }
}

// The methods that take a slot index pass through this check before they touch a path table or the
// default names.
bool ValidIndex(int32_t iDllIndex) { return iDllIndex >= 0 && iDllIndex < BASE_DLL_MAX; }

// Copies at most 260 characters and zero-fills the rest of the slot.
void CopyPath(char* pDst, const char* pSrc)
{
    // A slot is one byte longer than the longest text copied, so clearing it first leaves a
    // terminating zero even after a cut. The clearing also means that pSrc must not point into
    // pDst.
    memset(pDst, 0, DEPEND_LIB_PATH_LEN + 1);
    memcpy(pDst, pSrc, strnlen(pSrc, DEPEND_LIB_PATH_LEN));
}

// The part behind the last '/' or '\\' (the whole text without one).
const char* FileNamePart(const char* pPath)
{
    const char* pName = pPath;
    // The scan runs to the end because the last separator decides: "/opt/lib/libz.so.1" gives
    // "libz.so.1", and "libs/" gives an empty text. The result points into pPath and lives no
    // longer than it does.
    for (const char* p = pPath; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            pName = p + 1;
        }
    }
    return pName;
}

}  // namespace

// Both tables start blank, and a blank slot refuses to load. A slot first gets its name from
// SetDefaultDllLoadPath or SetDllLoadPath; SetDllLoadDir can then move it to another directory,
// and a successful load fills in the real path.
CDependLibLoader::CDependLibLoader()
{
    memset(m_szDllLoadPath, 0, sizeof(m_szDllLoadPath));
    memset(m_szRealLoadPath, 0, sizeof(m_szRealLoadPath));
}

// Copying the characters is enough: a library handle goes to the caller of LoadLib and is not kept
// in these tables.
CDependLibLoader::CDependLibLoader(const CDependLibLoader& other)
{
    memcpy(m_szDllLoadPath, other.m_szDllLoadPath, sizeof(m_szDllLoadPath));
    memcpy(m_szRealLoadPath, other.m_szRealLoadPath, sizeof(m_szRealLoadPath));
}

CDependLibLoader& CDependLibLoader::operator=(const CDependLibLoader& other)
{
    // memcpy must not be given overlapping areas, which self-assignment would do.
    if (this != &other) {
        memcpy(m_szDllLoadPath, other.m_szDllLoadPath, sizeof(m_szDllLoadPath));
        memcpy(m_szRealLoadPath, other.m_szRealLoadPath, sizeof(m_szRealLoadPath));
    }
    return *this;
}

// Only the configured paths are wiped. No library is unloaded here; the handles stay with those
// who loaded them.
CDependLibLoader::~CDependLibLoader() { memset(m_szDllLoadPath, 0, sizeof(m_szDllLoadPath)); }

// Replaces the slot's whole path, directory and name. The file is not looked for yet, and a path
// that is too long is cut without an error.
BOOL CDependLibLoader::SetDllLoadPath(int32_t iDllIndex, const char* pPath)
{
    if (!ValidIndex(iDllIndex) || pPath == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CDependLibLoader::SetDllLoadPath, Invalid iDllIndex[%d], pPath[0x%X]",
                           iDllIndex, P32(pPath));
    }
    CopyPath(m_szDllLoadPath[iDllIndex], pPath);
    LogModule_Print(LOG_LEVEL_DBG, "CDependLibLoader::SetDllLoadPath, iDllIndex[%d], pPath[%s]", iDllIndex,
                    m_szDllLoadPath[iDllIndex]);
    return TRUE;
}

// Changes the directory and keeps the file name already in the slot, so the name has to be set
// first. With "libz.so.1" in the slot, the directory "\opt\libs" gives "/opt/libs/libz.so.1". An
// empty directory leaves the bare name, which the system loader then searches for.
BOOL CDependLibLoader::SetDllLoadDir(int32_t iDllIndex, const char* pDir)
{
    if (!ValidIndex(iDllIndex) || pDir == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CDependLibLoader::SetDllLoadDir, Invalid iDllIndex[%d], pDir[0x%X]",
                           iDllIndex, P32(pDir));
    }
    // Two bytes beyond the longest directory: one for the slash that may be appended, one for the
    // terminating zero.
    char szDir[DEPEND_LIB_PATH_LEN + 2] = {0};
    strncpy(szDir, pDir, DEPEND_LIB_PATH_LEN);
    // Done before the check for a trailing slash, so that a directory ending in a backslash does
    // not get a second separator.
    for (char* p = szDir; *p != '\0'; ++p) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    size_t len = strlen(szDir);
    if (len > 0 && szDir[len - 1] != '/') {
        szDir[len] = '/';
        szDir[len + 1] = '\0';
    }
    // The name needs a copy of its own because CopyPath clears the slot before it writes the
    // joined path.
    char szName[DEPEND_LIB_PATH_LEN + 1] = {0};
    strncpy(szName, FileNamePart(m_szDllLoadPath[iDllIndex]), DEPEND_LIB_PATH_LEN);

    // Large enough for both parts at full length, so a cut happens only in CopyPath and takes
    // characters from the end, that is, from the file name.
    char szJoined[2 * DEPEND_LIB_PATH_LEN + 4];
    snprintf(szJoined, sizeof(szJoined), "%s%s", szDir, szName);
    CopyPath(m_szDllLoadPath[iDllIndex], szJoined);
    LogModule_Print(LOG_LEVEL_DBG, "CDependLibLoader::SetDllLoadDir, iDllIndex[%d], pDir[%s], Path[%s]", iDllIndex,
                    pDir, m_szDllLoadPath[iDllIndex]);
    return TRUE;
}

// pPath needs room for DEPEND_LIB_PATH_LEN bytes, since that many are written however short the
// path is.
BOOL CDependLibLoader::GetDllLoadPath(int32_t iDllIndex, char* pPath)
{
    if (!ValidIndex(iDllIndex) || pPath == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CDependLibLoader::GetDllLoadPath, Invalid iDllIndex[%d], pPath[0x%X]",
                           iDllIndex, P32(pPath));
    }
    memset(pPath, 0, DEPEND_LIB_PATH_LEN);
    memcpy(pPath, m_szDllLoadPath[iDllIndex], DEPEND_LIB_PATH_LEN);
    return TRUE;
}

// Like the path getters, this fills DEPEND_LIB_PATH_LEN bytes of the caller's buffer. A path that
// ends in a separator has no file name and gives FALSE with an empty text.
BOOL CDependLibLoader::GetDllFileName(int32_t iDllIndex, char* pFileName)
{
    if (!ValidIndex(iDllIndex) || pFileName == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CDependLibLoader::GetDllFileName, Invalid iDllIndex[%d], pFileName[0x%X]",
                           iDllIndex, P32(pFileName));
    }
    if (m_szDllLoadPath[iDllIndex][0] == '\0') {
        LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::GetDllFileName, Empty Path, iDllIndex[%d]", iDllIndex);
        return FALSE;
    }
    memset(pFileName, 0, DEPEND_LIB_PATH_LEN);
    strncpy(pFileName, FileNamePart(m_szDllLoadPath[iDllIndex]), DEPEND_LIB_PATH_LEN - 1);
    return pFileName[0] != '\0' ? TRUE : FALSE;
}

// The text is blank, with TRUE returned, until a load of this slot has succeeded. A later failed
// load leaves the earlier path in place.
BOOL CDependLibLoader::GetDllRealPath(int32_t iDllIndex, char* pPath)
{
    if (!ValidIndex(iDllIndex) || pPath == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    memset(pPath, 0, DEPEND_LIB_PATH_LEN);
    memcpy(pPath, m_szRealLoadPath[iDllIndex], DEPEND_LIB_PATH_LEN);
    return TRUE;
}

void* CDependLibLoader::LoadDSo(const char* pPath)
{
    if (pPath == nullptr) {
        return nullptr;
    }
    void* hLib = QMT_LoadDSo(pPath);
    if (hLib == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadDSo, syserror[%d], pPath[%s]",
                        (int)CoreBase_GetSysLastError(), pPath);
        const char* pWhy = QMT_GetDsoError();
        if (pWhy != nullptr && pWhy[0] != '\0') {
            LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadDSo, dlerror[%s]", pWhy);
        }
    }
    return hLib;
}

// The same load as LoadDSo, but a failure leaves no log entry.
void* CDependLibLoader::LoadDSoQuiet(const char* pPath)
{
    if (pPath == nullptr) {
        return nullptr;
    }
    return QMT_LoadDSo(pPath);
}

// This and the quiet form differ in what they log about failures; the final success line is
// written by both.
void* CDependLibLoader::LoadLib(int32_t iDllIndex) { return LoadLibImpl(iDllIndex, false); }

void* CDependLibLoader::LoadLibQuiet(int32_t iDllIndex) { return LoadLibImpl(iDllIndex, true); }

// Tries the candidate names in order and returns the first handle obtained. For
// "/opt/app/libssl.so.3" in the SSL slot these are that path, then "libssl.so.3", then
// "libssl.so.1.1". For a bare "libz.so.1" there is a single attempt.
void* CDependLibLoader::LoadLibImpl(int32_t iDllIndex, bool bQuiet)
{
    if (!ValidIndex(iDllIndex)) {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Invalid iDllIndex[%d]", iDllIndex);
        }
        return nullptr;
    }
    if (m_szDllLoadPath[iDllIndex][0] == '\0') {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Path is NULL, iDllIndex[%d]", iDllIndex);
        }
        return nullptr;
    }
    // szLoaded may point into these two arrays, so they have to last until the real path has been
    // stored.
    char szFullPath[DEPEND_LIB_PATH_LEN + 1] = {0};
    char szFileName[DEPEND_LIB_PATH_LEN + 1] = {0};
    strncpy(szFullPath, m_szDllLoadPath[iDllIndex], DEPEND_LIB_PATH_LEN);
    if (m_szDllLoadPath[iDllIndex][0] != '\0') {
        strncpy(szFileName, FileNamePart(m_szDllLoadPath[iDllIndex]), DEPEND_LIB_PATH_LEN);
    }
    // A path such as "libs/" names a directory only and is refused before any load is tried.
    if (szFileName[0] == '\0') {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CDependLibLoader::LoadLib, GetDllFileName Failed, iDllIndex[%d], m_szDllLoadPath[%s]",
                            iDllIndex, m_szDllLoadPath[iDllIndex]);
        }
        return nullptr;
    }

    // Step 1 the path as configured; step 3 its bare file name, which the system
    // loader looks up in its own search path; for the OpenSSL slots step 4, once,
    // the 1.1 soname, bare as well. Nothing is looked for beside the host: a
    // library dropped there is never picked up in place of the system's.
    struct Step {
        int iStep;
        const char* pName;
    };
    // A step with a null name is skipped. The second one drops out when the configured path is
    // already a bare name, which would only repeat the first attempt.
    const Step struSteps[] = {{1, szFullPath},
                              {3, strcmp(szFileName, szFullPath) != 0 ? szFileName : nullptr},
                              {4, SecondChanceName(iDllIndex)}};
    void* hLib = nullptr;
    const char* szLoaded = nullptr;
    for (const Step& struStep : struSteps) {
        if (struStep.pName == nullptr) {
            continue;
        }
        hLib = bQuiet ? LoadDSoQuiet(struStep.pName) : LoadDSo(struStep.pName);
        if (!bQuiet) {
            LogModule_Print(hLib != nullptr ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                            "CDependLibLoader::LoadLib, Load Step%d %s, iDllIndex[%d], %s[%s]", struStep.iStep,
                            hLib != nullptr ? "SUCC" : "Failed", iDllIndex,
                            struStep.iStep == 1 ? "szFullPath" : "szFileName", struStep.pName);
        }
        if (hLib != nullptr) {
            szLoaded = struStep.pName;
            // Stops at the first success, so no second handle is opened that nobody would hold.
            break;
        }
    }

    if (hLib == nullptr) {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Failed, iDllIndex[%d], m_szRealLoadPath[%s]",
                            iDllIndex, m_szRealLoadPath[iDllIndex]);
        }
        return nullptr;
    }
    // The runtime cannot yet tell which file the system loader mapped for a
    // handle; the path that loaded stands in for it (the full path of step 1,
    // else the file name the system loader resolved).
    CopyPath(m_szRealLoadPath[iDllIndex], szLoaded);
    LogModule_Print(
        LOG_LEVEL_DBG,
        "CDependLibLoader::LoadLib, QMT_LoadDSo SUCC, iDllIndex[%d], m_szDllLoadPath[%s], m_szRealLoadPath[%s]",
        iDllIndex, m_szDllLoadPath[iDllIndex], m_szRealLoadPath[iDllIndex]);
    return hLib;
}

void CDependLibLoader::PrintDllLoadPath(int32_t iDllIndex)
{
    if (!ValidIndex(iDllIndex)) {
        LogModule_Print(LOG_LEVEL_ERR, "CDependLibLoader::LoadLib, Invalid iDllIndex[%d]", iDllIndex);
        return;
    }
    LogModule_Print(LOG_LEVEL_DBG,
                    "CDependLibLoader::PrintDllLoadPath, iDllIndex[%d], m_szDllLoadPath[%s], m_szRealLoadPath[%s]",
                    iDllIndex, m_szDllLoadPath[iDllIndex], m_szRealLoadPath[iDllIndex]);
}

// Blank slots are printed too, and the result is the number of slots, not of configured libraries.
int CDependLibLoader::PrintAllDllLoadPath()
{
    for (int32_t i = 0; i < BASE_DLL_MAX; ++i) {
        PrintDllLoadPath(i);
    }
    return BASE_DLL_MAX;
}

// Null stands both for an index out of range and for a slot without a default name. The text is a
// constant and must not be freed.
const char* CDependLibLoader::GetDefaultFileName(int32_t iDllIndex)
{
    if (!ValidIndex(iDllIndex)) {
        return nullptr;
    }
    return kDefaultNames[iDllIndex];
}

// A slot without a default name keeps the path it has, and FALSE is returned.
BOOL CDependLibLoader::SetDefaultDllLoadPath(int32_t iDllIndex)
{
    const char* pName = GetDefaultFileName(iDllIndex);
    if (pName == nullptr) {
        return FALSE;
    }
    CopyPath(m_szDllLoadPath[iDllIndex], pName);
    return TRUE;
}

}  // namespace Kavrin

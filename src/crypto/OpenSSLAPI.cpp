// Resolving the OpenSSL table and telling which library version it came from.
#include "crypto/OpenSSLAPI.h"

#include <cstring>

#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// offsetof needs each m_fn member to be public and COpenSSLAPI to keep a standard layout. The one
// string serves as both look-up and log name.
#define OSSL_DESCRIBE_ENTRY(id, name, module, checked, ret, params) \
    {name, name, offsetof(COpenSSLAPI, m_fn##id), module, checked},

// The main list must come first: loops bounded by OPENSSL_API_LOOKUPS treat indices 0 to 212 as
// the main rows and never reach the extra ones.
const OPENSSL_API_ENTRY_DESC kEntries[] = {OPENSSL_API_ENTRIES(OSSL_DESCRIBE_ENTRY)
                                               OPENSSL_API_EXTRA_ENTRIES(OSSL_DESCRIBE_ENTRY)};
#undef OSSL_DESCRIBE_ENTRY

// 213 main rows plus 13 extra ones give 226; LoadAPI binds them all.
constexpr DWORD kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

void* ReadEntry(const COpenSSLAPI* pAPI, const OPENSSL_API_ENTRY_DESC& e)
{
    void* p = nullptr;
    // Copying the bytes avoids reading a typed function pointer through a void* lvalue; it relies
    // on both pointer kinds having the same size.
    memcpy(&p, reinterpret_cast<const char*>(pAPI) + e.nOffset, sizeof(p));
    return p;
}

void WriteEntry(COpenSSLAPI* pAPI, const OPENSSL_API_ENTRY_DESC& e, void* p)
{
    memcpy(reinterpret_cast<char*>(pAPI) + e.nOffset, &p, sizeof(p));
}

// The name IsAllAPILoaded reports: the entry's, but for the one its member is known by.
const char* CheckLogName(const OPENSSL_API_ENTRY_DESC& e)
{
    if (strcmp(e.pName, "SSL_CTX_use_PrivateKey_file") == 0) return "m_fnCTXUsePrivateKeyFile";
    return e.pName;
}

bool IsMovedInCheck(const OPENSSL_API_ENTRY_DESC& e)
{
    // IsAllAPILoaded stops at the first gap, so the order decides which name is logged when
    // several are absent.
    return strcmp(e.pName, "SSL_get_rbio") == 0 || strcmp(e.pName, "SSL_get_wbio") == 0 ||
           strcmp(e.pName, "ECDH_compute_key") == 0;
}

const OPENSSL_API_ENTRY_DESC* FindEntry(const char* pName)
{
    // Covers the main rows only. For a name listed twice, such as CRYPTO_free, the first row wins,
    // here the one bound from the SSL module.
    for (DWORD i = 0; i < OPENSSL_API_LOOKUPS; ++i) {
        if (strcmp(kEntries[i].pName, pName) == 0) return &kEntries[i];
    }
    return nullptr;
}

// Searches the version text for "<prefix><letter>"; the letter's position, or -1.
int FindLetterVersion(const char* pText, const char* pPrefix)
{
    if (pText == nullptr) return -1;
    char szPattern[16];
    for (int i = 0; i < 26; ++i) {
        // "OpenSSL 1.1.1k" with prefix "1.1.1" matches at 'k' and returns 10; a text without a
        // letter after the prefix returns -1.
        snprintf(szPattern, sizeof(szPattern), "%s%c", pPrefix, 'a' + i);
        if (strstr(pText, szPattern) != nullptr) return i;
    }
    return -1;
}

}  // namespace

const OPENSSL_API_ENTRY_DESC* COpenSSLAPI::GetEntryTable(DWORD* pCount)
{
    if (pCount != nullptr) *pCount = kEntryCount;
    return kEntries;
}

BOOL COpenSSLAPI::LoadAPI(void* hSSLCom, void* hEAYCom)
{
    if (hSSLCom == nullptr || hEAYCom == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "COpenSSLAPI::LoadAPI, hSSLCom[%d], hEAYCom[%d]", hSSLCom != nullptr ? 1 : 0,
                        hEAYCom != nullptr ? 1 : 0);
        // Returns before any write, so earlier bindings survive a call with a null handle.
        return FALSE;
    }
    for (DWORD i = 0; i < kEntryCount; ++i) {
        const OPENSSL_API_ENTRY_DESC& e = kEntries[i];
        void* hModule = e.iModule == OSSL_M_SSL ? hSSLCom : hEAYCom;
        // The result is stored unchecked: one absent name does not stop the load, and a second
        // load replaces every pointer.
        WriteEntry(this, e, QMT_GetDsoSym(hModule, e.pName));
    }
    DWORD dwVersion = 0;
    // Has to follow the loop, because the version is asked through the entries just bound.
    if (!GetOpenSSLVersion(&dwVersion)) {
        LogModule_Print(LOG_LEVEL_ERR, "COpenSSLAPI::LoadAPI, GetOpenSSLVersion Failed, m_dwOpenSSLVeresion[0x%X]",
                        m_dwOpenSSLVeresion);
    } else {
        LogModule_Print(LOG_LEVEL_DBG, "COpenSSLAPI::LoadAPI, m_dwOpenSSLVeresion[0x%X]", m_dwOpenSSLVeresion);
    }
    return TRUE;
}

BOOL COpenSSLAPI::GetOpenSSLVersion(DWORD* pVersion)
{
    // The numeric entry is preferred since it needs no parsing; the two text entries are tried
    // only when it is unbound.
    if (m_fnOpenSSL_version_num != nullptr) {
        m_dwOpenSSLVeresion = (DWORD)m_fnOpenSSL_version_num();
        LogModule_Print(LOG_LEVEL_DBG, "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersionNum, OpensslVersion[0x%X]",
                        m_dwOpenSSLVeresion);
        if (pVersion != nullptr) *pVersion = m_dwOpenSSLVeresion;
        return TRUE;
    }
    if (m_fnOpenSSL_version != nullptr) {
        const char* pText = m_fnOpenSSL_version(0);
        LogModule_Print(LOG_LEVEL_DBG, "COpenSSLAPI::GetOpenSSLVersion, m_fnOpenSSLVersion, OpensslVersion[%s]",
                        pText != nullptr ? pText : "");
        // A text without a 1.1.1 letter release falls through to the SSLeay_version attempt below.
        int i = FindLetterVersion(pText, "1.1.1");
        if (i >= 0) {
            m_dwOpenSSLVeresion = OPENSSL_VERSION_1_1_1A + (DWORD)i;
            if (pVersion != nullptr) *pVersion = m_dwOpenSSLVeresion;
            return TRUE;
        }
    }
    if (m_fnSSLeay_version != nullptr) {
        const char* pText = m_fnSSLeay_version(0);
        LogModule_Print(LOG_LEVEL_DBG, "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion, OpensslVersion[%s]",
                        pText != nullptr ? pText : "");
        int i = FindLetterVersion(pText, "1.0.2");
        if (i >= 0) {
            m_dwOpenSSLVeresion = OPENSSL_VERSION_1_0_2A + (DWORD)i;
            if (pVersion != nullptr) *pVersion = m_dwOpenSSLVeresion;
            return TRUE;
        }
    }
    LogModule_Print(LOG_LEVEL_ERR,
                    "COpenSSLAPI::GetOpenSSLVersion, m_fnSSLeayVersion[0x%X] or m_fnOpenSSLVersion[0x%X] or "
                    "m_fnOpenSSLVersionNum[0x%X] Unload",
                    P32(m_fnSSLeay_version), P32(m_fnOpenSSL_version), P32(m_fnOpenSSL_version_num));
    return FALSE;
}

BOOL COpenSSLAPI::IsAllAPILoaded()
{
    auto check = [this](const OPENSSL_API_ENTRY_DESC& e) {
        if (ReadEntry(this, e) != nullptr) return true;
        LogModule_Print(LOG_LEVEL_DBG, "COpenSSLAPI::IsAllAPILoaded, Function[%s] Unload", CheckLogName(e));
        return false;
    };
    for (DWORD i = 0; i < OPENSSL_API_LOOKUPS; ++i) {
        const OPENSSL_API_ENTRY_DESC& e = kEntries[i];
        // The moved entries are skipped here and checked after their anchor row. An anchor must
        // stay marked as checked, or this line would skip it and its followers would never be
        // tested.
        if (!e.bChecked || IsMovedInCheck(e)) continue;
        if (!check(e)) return FALSE;
        // Three entries are checked out of table order, right after these.
        if (strcmp(e.pName, "BIO_new_dgram") == 0) {
            // FindEntry's result is dereferenced untested, so these names must stay in
            // OPENSSL_API_ENTRIES.
            if (!check(*FindEntry("SSL_get_rbio")) || !check(*FindEntry("SSL_get_wbio"))) return FALSE;
        } else if (strcmp(e.pName, "i2d_ECPrivateKey") == 0) {
            if (!check(*FindEntry("ECDH_compute_key"))) return FALSE;
        }
    }
    return TRUE;
}

void COpenSSLAPI::PrintOpenSSLVersion(DWORD bRaw)
{
    char szLine[1024];
    if (m_fnOpenSSL_version != nullptr) {
        const char* pText = m_fnOpenSSL_version(0);
        // snprintf cuts an overlong version text to fit szLine and still terminates it.
        snprintf(szLine, sizeof(szLine), "OpenSSL: OpenSSL Version[%s]", pText != nullptr ? pText : "");
    } else if (m_fnSSLeay_version != nullptr) {
        const char* pText = m_fnSSLeay_version(0);
        snprintf(szLine, sizeof(szLine), "OpenSSL: SSLeay Version[%s]", pText != nullptr ? pText : "");
    } else {
        snprintf(szLine, sizeof(szLine), "OpenSSL: m_fnSSLeayVersion[0x%X], m_fnOpenSSLVersion[0x%X] Unload",
                 P32(m_fnSSLeay_version), P32(m_fnOpenSSL_version));
    }
    if (bRaw) {
        // Passing the line as an argument keeps percent signs in the library's text from being
        // read as format directives.
        LogModule_PrintRaw("%s", szLine);
    } else {
        LogModule_Print(LOG_LEVEL_DBG, "%s", szLine);
    }
}

}  // namespace Kavrin

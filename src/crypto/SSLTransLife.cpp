// SSL objects: the shared context of each kind, creation and destruction under
// the SSL library lock, and the certificate settings of the parameter block.
#include <cstring>
#include <new>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "crypto/CryptoCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Manages the shared SSL contexts and the objects that use them. Each kind (client, TLS server,
// DTLS server) has one record here with its context, a load count and flags for settings already
// applied. A creation call takes the SSL library lock, loads the library, prepares the kind's
// context and only then builds the object, which copies the context pointer. Certificates and
// verification are set afterwards through the parameter calls, under the same lock. What is set on
// a context is shared by the objects of that kind, while what is set on m_pSSL belongs to one
// connection.
SSL_KIND_RECORD g_struKind[SSL_KIND_COUNT];

// The CA file the TLS server context trusts (written under the SSL library lock).
std::string g_strServerCAFile;

inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// OpenSSL's file types for the parameter block's 0 (PEM) and 1 (ASN.1).
inline int FileType(BYTE byType) { return byType == 0 ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1; }

// Picks the client method for a version. A null result has two meanings, so pKnown tells them
// apart: false for a version without a case here, true with null when the library gave no method
// for a known one.
const SSL_METHOD* ClientMethod(DWORD dwSSLVersion, bool* pKnown)
{
    COpenSSLAPI* a = API();
    const SSL_METHOD* n = nullptr;
    *pKnown = true;
    switch (dwSSLVersion) {
    case SSL_VERSION_SSLV23:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnClientMethodV23",
                        (int)dwSSLVersion);
        return a->SSLTrans_SSLv23_client_method(n);
    case SSL_VERSION_SSLV2:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnClientMethodV2",
                        (int)dwSSLVersion);
        return a->SSLTrans_SSLv2_client_method(n);
    case SSL_VERSION_SSLV3:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnClientMethodV3",
                        (int)dwSSLVersion);
        return a->SSLTrans_SSLv3_client_method(n);
    case SSL_VERSION_TLSV1:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnTLSClientMethodV1",
                        (int)dwSSLVersion);
        return a->SSLTrans_TLSv1_client_method(n);
    case SSL_VERSION_TLSV1_1:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnTLSClientMethodV1_1",
                        (int)dwSSLVersion);
        return a->SSLTrans_TLSv1_1_client_method(n);
    case SSL_VERSION_TLSV1_2: return a->SSLTrans_TLSv1_2_client_method(n);
    // Interim_CreateSSLTransEx refuses this version from its callers; it arrives here when
    // CreateSSLTrans has replaced an older version with it.
    case SSL_VERSION_TLS: return a->SSLTrans_TLS_client_method(n);
    default: *pKnown = false; return nullptr;
    }
}

// Server counterpart of ClientMethod, with the same use of pKnown. The name table is indexed by
// the version itself, so the version constants must run from 0 in the order of the table, ending
// with SSL_VERSION_TLS.
const SSL_METHOD* TLSServerMethod(DWORD dwSSLVersion, bool* pKnown)
{
    static const char* const kNames[] = {"m_fnServerMethodV23",   "m_fnServerMethodV2",      "m_fnServerMethodV3",
                                         "m_fnTLSServerMethodV1", "m_fnTLSServerMethodV1_1", "m_fnTLSServerMethodV1_2",
                                         "m_fnTLSServerMethod"};
    COpenSSLAPI* a = API();
    const SSL_METHOD* n = nullptr;
    *pKnown = dwSSLVersion <= SSL_VERSION_TLS;
    // Has to come before the log line, which would otherwise read past the end of kNames.
    if (!*pKnown) return nullptr;
    LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], %s", (int)dwSSLVersion,
                    kNames[dwSSLVersion]);
    switch (dwSSLVersion) {
    case SSL_VERSION_SSLV23: return a->SSLTrans_SSLv23_server_method(n);
    case SSL_VERSION_SSLV2: return a->SSLTrans_SSLv2_server_method(n);
    case SSL_VERSION_SSLV3: return a->SSLTrans_SSLv3_server_method(n);
    case SSL_VERSION_TLSV1: return a->SSLTrans_TLSv1_server_method(n);
    case SSL_VERSION_TLSV1_1: return a->SSLTrans_TLSv1_1_server_method(n);
    case SSL_VERSION_TLSV1_2: return a->SSLTrans_TLSv1_2_server_method(n);
    // The range test above leaves SSL_VERSION_TLS as the value that ends up here.
    default: return a->SSLTrans_TLS_server_method(n);
    }
}

// Picks the DTLS server method; pKnown again separates an unknown version from a method that the
// library did not deliver.
const SSL_METHOD* DTLSServerMethod(DWORD dwSSLVersion, bool* pKnown)
{
    COpenSSLAPI* a = API();
    const SSL_METHOD* n = nullptr;
    *pKnown = true;
    switch (dwSSLVersion) {
    case SSL_VERSION_DTLSV1:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnDTLSServerMethodV1",
                        (int)dwSSLVersion);
        return a->SSLTrans_DTLSv1_server_method(n);
    case SSL_VERSION_DTLSV1_2:
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLCtxInit, dwSSLVersion[%d], m_fnDTLSServerMethodV1_2",
                        (int)dwSSLVersion);
        return a->SSLTrans_DTLSv1_2_server_method(n);
    case SSL_VERSION_DTLS: return a->SSLTrans_DTLS_server_method(n);
    default: *pKnown = false; return nullptr;
    }
}

// The kind's context, created on first use; NULL (logged) when that fails.
SSL_CTX* CreateKindCtx(SSL_KIND_RECORD* pKind, const SSL_METHOD* pMeth, const char* pNullMethLog,
                       const char* pNewFailLog)
{
    // The callers have already ruled out unknown versions, so null here means that the library has
    // no such method. The message comes from the caller because each kind logs its own text.
    if (pMeth == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pNullMethLog);
        return nullptr;
    }
    SSL_CTX* pCtx = API()->SSLTrans_CTX_new(pMeth, (SSL_CTX*)nullptr);
    if (pCtx == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pNewFailLog);
        return nullptr;
    }
    // Stored only after a successful creation, so a failure leaves the record empty and a later
    // attempt starts afresh. The release order pairs with the acquire load in AttachKind: whoever
    // sees the pointer also sees the finished context.
    pKind->pCtx.store(pCtx, std::memory_order_release);
    return pCtx;
}

}  // namespace

// ---------------------------------------------------------------------------
// kinds

DWORD CSSLTrans::KindOf(DWORD bServerLink, DWORD bDTLS)
{
    // A client is one kind whatever bDTLS says; the flag matters for servers only.
    if (!bServerLink) return SSL_KIND_CLIENT;
    return bDTLS ? SSL_KIND_DTLS_SERVER : SSL_KIND_TLS_SERVER;
}

// The number is unsigned, so this one comparison rejects anything outside the table, and the
// caller gets null instead of a pointer past its end.
SSL_KIND_RECORD* CSSLTrans::GetKindRecord(DWORD dwKind)
{
    return dwKind < SSL_KIND_COUNT ? &g_struKind[dwKind] : nullptr;
}

// Prepares the shared context of a kind and counts one more user; it builds no object. The callers
// in this file already hold the SSL library lock when they call it, and it takes the lock again,
// so the lock must let the same thread enter twice. Each path that leaves after the lock was taken
// also gives it back.
BOOL CSSLTrans::CreateSSLTrans(DWORD bServerLink, DWORD dwSSLVersion)
{
    const CCoreServices* pCore = &CryptoCore();
    if (!pCore->SSLLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "CSSLTrans::CreateSSLTrans, SSLLibLock Failed, bServerLink[%d], dwSSLVersion[%d]",
                           (int)bServerLink, (int)dwSSLVersion);
    }
    // Runs on each creation and under the lock, since the method pointers used further down come
    // from the loaded library.
    if (!LoadSSLLib()) {
        if (!pCore->SSLLibUnlock()) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::CreateSSLTrans, LoadOpenSSLLib Failed 2, syserror[%d]",
                            (int)CoreBase_GetSysLastError());
        }
        return FALSE;
    }

    // The version decides between TLS and DTLS here, whereas the object's own kind comes from a
    // flag; CreateServer checks that the two agree.
    const DWORD dwKind = KindOf(bServerLink, dwSSLVersion >= SSL_VERSION_DTLSV1);
    SSL_KIND_RECORD* pKind = &g_struKind[dwKind];
    // A server kind sets its context up on its first two creations (the second
    // re-applies the cipher list), the client kind on its first only.
    const int32_t iThreshold = dwKind == SSL_KIND_CLIENT ? 0 : 1;
    // Client: count 0 runs the setup and becomes 1, and the next call sees 1 > 0 and only counts.
    // Server: counts 0 and 1 both run the setup, and the third call sees 2 > 1 and only counts.
    // UnloadSSLLib lowers the count, so the setup can run again later, but it then finds the
    // context in place and keeps it.
    if (pKind->iLoadCount.load() > iThreshold) {
        pKind->iLoadCount.fetch_add(1);
        // A failed unlock is logged but does not undo the creation, which has been counted by now.
        if (!pCore->SSLLibUnlock()) {
            static const char* const kTexts[] = {
                "CSSLTrans::CreateSSLTrans, ClientLink SSLLibUnlock Failed, syserror[%d]",
                "CSSLTrans::CreateSSLTrans, TLS ServerLink SSLLibUnlock Failed, syserror[%d]",
                "CSSLTrans::CreateSSLTrans, DTLS ServerLink SSLLibUnlock Failed, syserror[%d]"};
            // The texts are indexed by kind, so their order must follow the SSL_KIND values:
            // client, TLS server, DTLS server.
            LogModule_Print(LOG_LEVEL_ERR, kTexts[dwKind], (int)CoreBase_GetSysLastError());
        }
        return TRUE;
    }

    DWORD dwVersion = dwSSLVersion;
    // From OpenSSL 1.1.1a on, the versions below SSL_VERSION_TLSV1 are replaced by the general TLS
    // method, which negotiates the protocol. A caller passing SSL_VERSION_SSLV23, as
    // CoreBase_CreateSSLTrans does, therefore gets SSL_VERSION_TLS. The kind worked out above
    // stays valid, because both the old and the new value lie below the DTLS range.
    if (API()->GetVersion() >= OPENSSL_VERSION_1_1_1A && dwVersion < SSL_VERSION_TLSV1) {
        dwVersion = SSL_VERSION_TLS;
    }
    if (!SSLCtxInit(bServerLink, dwVersion)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSSLTrans::CreateSSLTrans, SSLCtxInit Failed, bServerLink[%d], dwSSLVersion[%d]",
                        (int)bServerLink, (int)dwVersion);
        if (!pCore->SSLLibUnlock()) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::CreateSSLTrans, SSLLibUnlock Failed 3, syserror[%d]",
                            (int)CoreBase_GetSysLastError());
        }
        // Set after the unlock and the log calls, so that this is the error the caller finds.
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Counted only after a successful setup; after a failure the count is unchanged and the next
    // creation tries the setup again.
    pKind->iLoadCount.fetch_add(1);
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CSSLTrans::CreateSSLTrans, SSLLibUnlock Failed 4, syserror[%d], bServerLink[%d], dwSSLVersion[%d]",
            (int)CoreBase_GetSysLastError(), (int)bServerLink, (int)dwVersion);
    }
    return TRUE;
}

// Creates the context of the chosen kind if there is none and, for servers, applies the configured
// cipher list. It relies on the library lock held by CreateSSLTrans: testing the pointer and
// storing a new one are separate steps, and without the lock two threads could each create a
// context.
BOOL CSSLTrans::SSLCtxInit(DWORD bServerLink, DWORD dwSSLVersion)
{
    COpenSSLAPI* a = API();
    bool bKnown = false;
    if (!bServerLink) {
        SSL_KIND_RECORD* pKind = &g_struKind[SSL_KIND_CLIENT];
        if (pKind->pCtx.load() == nullptr) {
            const SSL_METHOD* pMeth = ClientMethod(dwSSLVersion, &bKnown);
            // Tested before the method pointer is used, so that a wrong version is reported as
            // such and not as a null method.
            if (!bKnown) {
                LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, Invalid dwSSLVersion[%d]", (int)dwSSLVersion);
                return FALSE;
            }
            if (CreateKindCtx(pKind, pMeth, "CSSLTrans::SSLCtxInit, NULL == pMeth",
                              "CSSLTrans::SSLCtxInit, SSLTrans_CTX_new Failed") == nullptr) {
                return FALSE;
            }
        }
    } else if (dwSSLVersion >= SSL_VERSION_DTLSV1) {
        SSL_KIND_RECORD* pKind = &g_struKind[SSL_KIND_DTLS_SERVER];
        // An existing context is kept even if this call names another DTLS version; the version
        // counts only for the call that creates the context.
        if (pKind->pCtx.load() == nullptr) {
            const SSL_METHOD* pMeth = DTLSServerMethod(dwSSLVersion, &bKnown);
            if (!bKnown) {
                LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, DTLS dwSSLVersion[%d], Failed",
                                (int)dwSSLVersion);
                return FALSE;
            }
            if (CreateKindCtx(pKind, pMeth, "CSSLTrans::SSLCtxInit, DTLS m_fnServerMethod(), Failed",
                              "CSSLTrans::SSLCtxInit, DTLS SSLTrans_CTX_new Failed") == nullptr) {
                return FALSE;
            }
        }
        // Outside the creation test on purpose: it also runs when the context already exists,
        // which is how a second server creation re-applies the list. A refused list is logged and
        // the setup still counts as successful.
        if (a->SSLTrans_CTX_set_cipher_list(pKind->pCtx.load(), CryptoCore().GetCipherList(), 0) != 1) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, DTLS SSLTrans_CTX_set_cipher_list Failed");
        }
    } else {
        SSL_KIND_RECORD* pKind = &g_struKind[SSL_KIND_TLS_SERVER];
        if (pKind->pCtx.load() == nullptr) {
            const SSL_METHOD* pMeth = TLSServerMethod(dwSSLVersion, &bKnown);
            if (!bKnown) {
                LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, TLS dwSSLVersion[%d], Failed",
                                (int)dwSSLVersion);
                return FALSE;
            }
            if (CreateKindCtx(pKind, pMeth, "CSSLTrans::SSLCtxInit, TLS m_fnServerMethod(), Failed",
                              "CSSLTrans::SSLCtxInit, TLS SSLTrans_CTX_new Failed") == nullptr) {
                return FALSE;
            }
        }
        // With the GM flag set the configured list is skipped, so it does not replace the GM list
        // that SSLInitTLSServerParam puts on the same context. A refused list sets the last error,
        // but the method still returns TRUE, so the return value alone does not show it.
        if (!pKind->bGM.load() &&
            a->SSLTrans_CTX_set_cipher_list(pKind->pCtx.load(), CryptoCore().GetCipherList(), 0) != 1) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLCtxInit, TLS SSLTrans_CTX_set_cipher_list Failed");
            CoreBase_SetLastError(CORE_ERR_PARAM);
        }
    }
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLCtxInit, SUCC, bServerLink[%d], dwSSLVersion[%d]", (int)bServerLink,
                       (int)dwSSLVersion);
    return TRUE;
}

// Lowers the kind's load count and does no more: the context stays in its record and the library
// stays loaded. The result is TRUE even if the count was already 0; only a failed lock gives
// FALSE.
BOOL CSSLTrans::UnloadSSLLib(DWORD bServerLink, DWORD bDTLS)
{
    const CCoreServices* pCore = &CryptoCore();
    if (!pCore->SSLLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "CSSLTrans::UnloadSSLLib, SSLLibLock Failed");
    }
    const DWORD dwKind = KindOf(bServerLink, bDTLS);
    SSL_KIND_RECORD* pKind = &g_struKind[dwKind];
    // Keeps the count from going below zero. A count of 1 becomes 0; a further call finds 0,
    // leaves it and logs that nothing was loaded.
    const bool bCounted = pKind->iLoadCount.load() != 0;
    if (bCounted) pKind->iLoadCount.fetch_sub(1);
    // Read while the lock is held, because the log line that prints it comes after the unlock,
    // when another thread may have changed the count.
    const int32_t iCount = pKind->iLoadCount.load();
    const bool bUnlocked = pCore->SSLLibUnlock() != FALSE;
    if (!bUnlocked) {
        const char* pText = dwKind == SSL_KIND_CLIENT
                                ? (bCounted ? "CSSLTrans::UnloadSSLLib, SSLLibUnlock Failed 4, syserror[%d]"
                                            : "CSSLTrans::UnloadSSLLib, SSLLibUnlock Failed 3, syserror[%d]")
                                : (bCounted ? "CSSLTrans::UnloadSSLLib, SSLLibUnlock Failed 2, syserror[%d]"
                                            : "CSSLTrans::UnloadSSLLib, SSLLibUnlock Failed 1, syserror[%d]");
        LogModule_Print(LOG_LEVEL_ERR, pText, (int)CoreBase_GetSysLastError());
    }
    if (bCounted) {
        // Both text tables are indexed by kind, in the same order as the one in CreateSSLTrans.
        static const char* const kTexts[] = {"CSSLTrans::UnloadSSLLib, m_iLoadCount[%d]",
                                             "CSSLTrans::UnloadSSLLib, ServerLink, m_iLoadCount[%d]",
                                             "CSSLTrans::UnloadSSLLib, ServerLink m_iLoadCount[%d]"};
        LogModule_Print(LOG_LEVEL_INF, kTexts[dwKind], iCount);
    } else {
        static const char* const kTexts[] = {"CSSLTrans::UnloadSSLLib, Lib Not Load",
                                             "CSSLTrans::UnloadSSLLib, ServerLink, Lib Not Load",
                                             "CSSLTrans::UnloadSSLLib, ServerLink Lib Not Load"};
        LogModule_Print(LOG_LEVEL_INF, "%s", kTexts[dwKind]);
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// objects

void CSSLTrans::InitMembers(DWORD bServerLink, DWORD bDTLS)
{
    // Overwrites the pointers without freeing anything, so this is for constructors only; on an
    // object in use it would lose the SSL object, the buffer and the BIOs. It must come before
    // AttachKind, which reads m_bServer and m_bDTLS.
    m_bServer = bServerLink;
    m_pSelfCtx = nullptr;
    m_pKind = nullptr;
    m_pSSL = nullptr;
    m_pDataBuf = nullptr;
    m_dwDataBufLen = 0;
    m_dwDataLen = 0;
    m_iSocket = QMT_INVALID_SOCKET;
    m_pRecvBIO = nullptr;
    m_pSendBIO = nullptr;
    m_bDTLS = bDTLS;
}

void CSSLTrans::AttachKind()
{
    // Points at the record itself, while the context pointer below is copied once.
    m_pKind = &g_struKind[KindOf(m_bServer, m_bDTLS)];
    // The copy is null if no CreateSSLTrans has succeeded for this kind, and it is not refreshed
    // here later. That is why the parameter methods test m_pSelfCtx before use.
    m_pSelfCtx = m_pKind->pCtx.load(std::memory_order_acquire);
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::CSSLTrans, bServerLink[%d], m_pSelfCtx[0x%X]", (int)m_bServer,
                       P32(m_pSelfCtx));
    m_iSocket = QMT_INVALID_SOCKET;
}

// Builds an ordinary client or server object. CreateSSLTrans for the same kind should have
// succeeded first, otherwise the object has no context.
CSSLTrans::CSSLTrans(DWORD bServerLink, DWORD bDTLS)
{
    InitMembers(bServerLink, bDTLS);
    AttachKind();
    // A plain TLS server object turns the GM cipher list off for the next parameter
    // application. Client and DTLS objects have nothing to do with that context.
    if (KindOf(m_bServer, m_bDTLS) == SSL_KIND_TLS_SERVER) {
        g_struKind[SSL_KIND_TLS_SERVER].bGM.store(0);
    }
}

// The GM form. The flag goes into the shared TLS server record and not into the object, so it
// holds for that context until another TLS server object is constructed. It takes effect when
// SSLInitTLSServerParam or SSLCtxInit next reads it.
CSSLTrans::CSSLTrans(DWORD bServerLink, DWORD bDTLS, DWORD bGM)
{
    InitMembers(bServerLink, bDTLS);
    g_struKind[SSL_KIND_TLS_SERVER].bGM.store(bGM);
    AttachKind();
}

CSSLTrans::~CSSLTrans() { SSLTrans_free(); }

// Ignores its arguments and returns null; its one effect is a log entry.
void* CSSLTrans::ErrorCallback(void* /*p1*/, void* /*p2*/, void* /*p3*/)
{
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::ErrorCallback");
    return nullptr;
}

// ---------------------------------------------------------------------------
// parameter blocks

BOOL CSSLTrans::SSLInitClientParam(const SSLParam* pSSLParam)
{
    // Sets up one client connection. Mode 1 verifies the server against the CA file and presents
    // the user's own certificate, mode 2 verifies through VeritifyCallback without reading files,
    // and other modes leave the connection as it is. The CA goes into the shared client context;
    // certificate, key and verify settings go onto m_pSSL.
    COpenSSLAPI* a = API();
    if (m_bServer) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[0x%X]CSSLTrans::SSLInitClientParam, m_bServer == FALSE", P32(this));
    }
    // m_pSSL must already exist, since most settings below go directly onto the connection. The
    // context is needed as well, for the CA file.
    if (pSSLParam == nullptr || m_pSSL == nullptr || m_pSelfCtx == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "[0x%X]CSSLTrans::SSLInitClientParam, Invalid Param, pSSLParam[0x%X], m_pSSL[0x%X]",
                           P32(this), P32(pSSLParam), P32(m_pSSL));
    }
    if (pSSLParam->byVerifyMode == 1) {
        // FileType turns any value other than 0 into ASN.1, so a 2 would be taken for ASN.1
        // without this check.
        if (pSSLParam->byCertificateFileType > 1) {
            return MODULE_FAIL(CORE_ERR_PARAM,
                               "[0x%X]CSSLTrans::SSLInitClientParam, Invalid byCertificateFileType[%d], m_pSSL[0x%X]",
                               P32(this), pSSLParam->byCertificateFileType, P32(m_pSSL));
        }
        if (pSSLParam->byPrivateKeyFileType > 1) {
            return MODULE_FAIL(CORE_ERR_PARAM,
                               "[0x%X]CSSLTrans::SSLInitClientParam, byPrivateKeyFileType[%d], m_pSSL[0x%X]", P32(this),
                               pSSLParam->byPrivateKeyFileType, P32(m_pSSL));
        }
        SSL_KIND_RECORD* pClient = &g_struKind[SSL_KIND_CLIENT];
        // The CA file is loaded once for the client context. Later objects skip the block, so
        // their CA path is neither read nor required.
        if (!pClient->bParamApplied.load()) {
            if (pSSLParam->pCACertificateFile == nullptr) {
                return MODULE_FAIL(CORE_ERR_PARAM,
                                   "[0x%X]CSSLTrans::SSLInitClientParam, Invalid pCACertificateFile[0x%X]", P32(this),
                                   P32(pSSLParam->pCACertificateFile));
            }
            LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLInitClientParam, pCACertificateFile[%s]", P32(this),
                            pSSLParam->pCACertificateFile);
            // The null directory argument means that the CAs come from this file alone.
            if (a->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pSSLParam->pCACertificateFile, (const char*)nullptr,
                                                      -1) != 1) {
                return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                                   "[0x%X]CSSLTrans::SSLInitClientParam, m_fnCTXLoadVerifyLocations Failed", P32(this));
            }
            // Set only after the load has succeeded, so a wrong path can be corrected with another
            // call.
            pClient->bParamApplied.store(1);
        }
        // Checked for each connection, also when the CA step was skipped. A failure here does not
        // undo a CA file loaded just above.
        if (pSSLParam->pUserCertificateFile == nullptr || pSSLParam->pUserPrivateKeyFile == nullptr) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[0x%X]CSSLTrans::SSLInitClientParam, pUserCertificateFile[0x%X], pUserPrivateKeyFile[0x%X], "
                "m_pSSL[0x%X]",
                P32(this), P32(pSSLParam->pUserCertificateFile), P32(pSSLParam->pUserPrivateKeyFile), P32(m_pSSL));
            CoreBase_SetLastError(CORE_ERR_PARAM);
            return FALSE;
        }
        // OpenSSL reports success as 1, so the comparison with 1 catches both 0 and negative
        // results.
        if (a->SSLTrans_use_certificate_file(m_pSSL, pSSLParam->pUserCertificateFile,
                                             FileType(pSSLParam->byCertificateFileType), 0) < 1) {
            return MODULE_FAIL(
                SSL_ERR_CERT_REFUSED,
                "[0x%X]CSSLTrans::SSLInitClientParam, SSLTrans_use_certificate_file Failed, m_pSSL[0x%X]", P32(this),
                P32(m_pSSL));
        }
        // The key follows the certificate so that the check below has both and can compare them.
        if (a->SSLTrans_use_PrivateKey_file(m_pSSL, pSSLParam->pUserPrivateKeyFile,
                                            FileType(pSSLParam->byPrivateKeyFileType), 0) < 1) {
            return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                               "[0x%X]CSSLTrans::SSLInitClientParam, SSLTrans_use_PrivateKey_file Failed, m_pSSL[0x%X]",
                               P32(this), P32(m_pSSL));
        }
        // Catches a key that loads properly but belongs to another certificate; otherwise the
        // mistake would show up only in the handshake.
        if (a->SSLTrans_check_private_key(m_pSSL, 0) == 0) {
            return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                               "[0x%X]CSSLTrans::SSLInitClientParam, SSLTrans_check_private_key Failed, m_pSSL[0x%X]",
                               P32(this), P32(m_pSSL));
        }
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, (long)SSL_MODE_AUTO_RETRY, (void*)nullptr, -1L);
        // Without a callback, OpenSSL's own verdict on the chain decides. In a client the second
        // flag has no effect, as OpenSSL uses it for servers only.
        a->SSLTrans_set_verify(m_pSSL, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, (SSL_verify_cb) nullptr);
        a->SSLTrans_set_verify_depth(m_pSSL, 1);
        return TRUE;
    }
    if (pSSLParam->byVerifyMode == 2) {
        // Here the callback's return value decides whether the handshake goes on. The peer flag
        // makes OpenSSL check the server's chain and call it with the outcome.
        a->SSLTrans_set_verify(m_pSSL, SSL_VERIFY_PEER, (SSL_verify_cb)&CSSLTrans::VeritifyCallback);
        a->SSLTrans_set_verify_depth(m_pSSL, 1);
        return TRUE;
    }
    // Reached for the remaining modes, such as 0: nothing is changed and the call succeeds.
    return TRUE;
}

BOOL CSSLTrans::SSLInitTLSServerParam(const SSLParam* pSSLParam)
{
    // Configures the shared TLS server context and not a connection, so m_pSSL is not needed. The
    // files are read by the first successful call only, while the verify mode is set by each call.
    // SSLInitServerConnParam is the way to give one connection its own certificate.
    COpenSSLAPI* a = API();
    if (!m_bServer) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CSSLTrans::SSLInitTLSServerParam, m_bServer == FALSE");
    }
    if (pSSLParam == nullptr || m_pSelfCtx == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CSSLTrans::SSLInitTLSServerParam, Invalid Param, pSSLParam[%d]",
                           P32(pSSLParam));
    }
    // The first field out of range leaves its message and value here, and one exit reports them.
    // With byVerifyMode 2 the message shows 2 and the file types are not examined. Mode 2 exists
    // for clients only, so the limit here is 1.
    const char* pFail = nullptr;
    int iValue = 0;
    if (pSSLParam->byVerifyMode > 1) {
        pFail = "CSSLTrans::SSLInitTLSServerParam, Invalid byVerifyMode[%d]";
        iValue = pSSLParam->byVerifyMode;
    } else if (pSSLParam->byCertificateFileType > 1) {
        pFail = "CSSLTrans::SSLInitTLSServerParam, Invalid byCertificateFileType[%d]";
        iValue = pSSLParam->byCertificateFileType;
    } else if (pSSLParam->byPrivateKeyFileType > 1) {
        pFail = "CSSLTrans::SSLInitTLSServerParam, Invalid byPrivateKeyFileType[%d]";
        iValue = pSSLParam->byPrivateKeyFileType;
    }
    if (pFail != nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, pFail, iValue);
    }
    // Required on each call, even when the context is already configured and the files will not be
    // read.
    if (pSSLParam->pUserCertificateFile == nullptr || pSSLParam->pUserPrivateKeyFile == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CSSLTrans::SSLInitTLSServerParam, pUserCertificateFile[0x%X], pUserPrivateKeyFile[0x%X]",
                           P32(pSSLParam->pUserCertificateFile), P32(pSSLParam->pUserPrivateKeyFile));
    }

    SSL_KIND_RECORD* pKind = &g_struKind[SSL_KIND_TLS_SERVER];
    // Once a call has succeeded, later ones skip the whole block, and the context keeps the first
    // certificate, key and CA file whatever paths they pass.
    if (!pKind->bParamApplied.load()) {
        if (pSSLParam->byVerifyMode == 1) {
            if (pSSLParam->pCACertificateFile == nullptr) {
                return MODULE_FAIL(CORE_ERR_PARAM, "CSSLTrans::SSLInitTLSServerParam, Invalid pCACertificateFile[0x%X]",
                                   P32(pSSLParam->pCACertificateFile));
            }
            LogModule_Print(LOG_LEVEL_DBG, "CSSLTrans::SSLInitTLSServerParam, pCACertificateFile[%s]",
                            pSSLParam->pCACertificateFile);
            if (a->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pSSLParam->pCACertificateFile, (const char*)nullptr,
                                                      -1) != 1) {
                return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                                   "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_load_verify_locations Failed");
            }
            // Only the configured CA file is trusted, not the system's whole store.
            g_strServerCAFile = pSSLParam->pCACertificateFile;
            (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, (long)SSL_MODE_AUTO_RETRY, (void*)nullptr, -1L);
        }
        // Certificate first, then key, then the check that the two belong together; the check has
        // nothing to compare until both are loaded.
        if (a->SSLTrans_CTX_use_certificate_file(m_pSelfCtx, pSSLParam->pUserCertificateFile,
                                                 FileType(pSSLParam->byCertificateFileType), -1) < 1) {
            return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                               "CSSLTrans::SSLInitTLSServerParam, SSLTrans_use_certificate_file Failed");
        }
        if (a->SSLTrans_CTX_use_PrivateKey_file(m_pSelfCtx, pSSLParam->pUserPrivateKeyFile,
                                                FileType(pSSLParam->byPrivateKeyFileType), -1) < 1) {
            return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                               "CSSLTrans::SSLInitTLSServerParam, SSLTrans_use_PrivateKey_file Failed");
        }
        if (a->SSLTrans_CTX_check_private_key(m_pSelfCtx, 0) == 0) {
            return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                               "CSSLTrans::SSLInitTLSServerParam, SSLTrans_check_private_key Failed");
        }
        LogModule_Print(
            LOG_LEVEL_DBG,
            "CSSLTrans::SSLInitTLSServerParam, byVerifyMode[%d], pUserCertificateFile[%s], pUserPrivateKeyFile[%s]",
            pSSLParam->byVerifyMode, pSSLParam->pUserCertificateFile, pSSLParam->pUserPrivateKeyFile);
        // The flag was set by the TLS server object constructed last. A refused GM list is logged
        // and sets the last error, but the parameters still count as applied.
        if (pKind->bGM.load()) {
            if (a->SSLTrans_CTX_set_cipher_list(m_pSelfCtx, SSL_GM_CIPHER_LIST, 0) != 1) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM Failed");
                CoreBase_SetLastError(CORE_ERR_PARAM);
            } else {
                LogModule_Print(LOG_LEVEL_DBG,
                                "CSSLTrans::SSLInitTLSServerParam, SSLTrans_CTX_set_cipher_list GM SUCC");
            }
        }
        // Comes last, so that a failure in any step above leaves the flag clear and the next call
        // reads the files again.
        pKind->bParamApplied.store(1);
    }
    // Outside the block above, so the latest call decides the mode for the shared context. A
    // connection copies the mode when it is created, so existing ones keep theirs.
    if (pSSLParam->byVerifyMode == 1) {
        a->SSLTrans_CTX_set_verify(m_pSelfCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   (SSL_verify_cb)&ServerVerifyCallback);
    } else {
        a->SSLTrans_CTX_set_verify(m_pSelfCtx, SSL_VERIFY_NONE, (SSL_verify_cb) nullptr);
    }
    return TRUE;
}

BOOL CSSLTrans::SSLInitDTLSServerParam(const SSLParam* pSSLParam)
{
    // Configures the shared DTLS server context. Unlike the TLS version, the applied flag covers
    // only the CA file: certificate, key and verify mode are set again on each call, so a later
    // call can replace them.
    COpenSSLAPI* a = API();
    // Takes a fixed set of three values so that the checks below can share it. Formats that use
    // fewer get zeros as padding, and surplus arguments are ignored by printf-style formatting.
    auto refuse = [](const char* pText, unsigned v1, unsigned v2, unsigned v3) {
        return MODULE_FAIL(CORE_ERR_PARAM, pText, v1, v2, v3);
    };
    if (!m_bServer) {
        return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_bServer is False", P32(this), 0, 0);
    }
    if (pSSLParam == nullptr || m_pSelfCtx == nullptr) {
        return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid Param, pSSLParam[0x%X], m_pSSL[0x%X]",
                      P32(this), P32(pSSLParam), P32(m_pSSL));
    }
    if (pSSLParam->byVerifyMode > 1) {
        return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byVerifyMode[%d]", P32(this),
                      pSSLParam->byVerifyMode, 0);
    }
    if (pSSLParam->byCertificateFileType > 1) {
        return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byCertificateFileType[%d]", P32(this),
                      pSSLParam->byCertificateFileType, 0);
    }
    if (pSSLParam->byPrivateKeyFileType > 1) {
        return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid byPrivateKeyFileType[%d]", P32(this),
                      pSSLParam->byPrivateKeyFileType, 0);
    }
    if (pSSLParam->pUserCertificateFile == nullptr || pSSLParam->pUserPrivateKeyFile == nullptr) {
        return refuse(
            "[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid pUserCertificateFile[0x%X], pUserPrivateKeyFile[0x%X]",
            P32(this), P32(pSSLParam->pUserCertificateFile), P32(pSSLParam->pUserPrivateKeyFile));
    }

    SSL_KIND_RECORD* pKind = &g_struKind[SSL_KIND_DTLS_SERVER];
    // The mode is changed before any file is read, so it stays changed if a later step fails.
    if (pSSLParam->byVerifyMode == 0) {
        a->SSLTrans_CTX_set_verify(m_pSelfCtx, SSL_VERIFY_NONE, (SSL_verify_cb) nullptr);
    } else {
        a->SSLTrans_CTX_set_verify(m_pSelfCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                                   (SSL_verify_cb) nullptr);
        // The CA file is needed only in mode 1 and only until it has been loaded once; after that
        // a null path is accepted.
        if (!pKind->bParamApplied.load()) {
            if (pSSLParam->pCACertificateFile == nullptr) {
                return refuse("[0x%X]CSSLTrans::SSLInitDTLSServerParam, Invalid pCACertificateFile[0x%X]", P32(this),
                              P32(pSSLParam->pCACertificateFile), 0);
            }
            LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, pCACertificateFile[%s]", P32(this),
                            pSSLParam->pCACertificateFile);
            if (a->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pSSLParam->pCACertificateFile, (const char*)nullptr,
                                                      -1) != 1) {
                return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                                   "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_fnCTXLoadVerifyLocations Failed",
                                   P32(this));
            }
            // Only the configured CA file is trusted, not the system's whole store.
            (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSL_CTRL_MODE, (long)SSL_MODE_AUTO_RETRY, (void*)nullptr, -1L);
            // Marks the CA file as loaded and nothing more. The certificate and key below do not
            // depend on this flag.
            pKind->bParamApplied.store(1);
        }
    }
    // Runs on each call. As in the TLS version the certificate precedes the key, and the pair is
    // checked at the end.
    if (a->SSLTrans_CTX_use_certificate_file(m_pSelfCtx, pSSLParam->pUserCertificateFile,
                                             FileType(pSSLParam->byCertificateFileType), -1) < 1) {
        return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                           "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_fnUseCertificateFile Failed", P32(this));
    }
    if (a->SSLTrans_CTX_use_PrivateKey_file(m_pSelfCtx, pSSLParam->pUserPrivateKeyFile,
                                            FileType(pSSLParam->byPrivateKeyFileType), -1) < 1) {
        return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                           "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_fnUsePrivateKeyFile Failed", P32(this));
    }
    if (a->SSLTrans_CTX_check_private_key(m_pSelfCtx, 0) == 0) {
        return MODULE_FAIL(SSL_ERR_CERT_REFUSED, "[0x%X]CSSLTrans::SSLInitDTLSServerParam, m_fnCheckPrivateKey Failed",
                           P32(this));
    }
    return TRUE;
}

BOOL CSSLTrans::SSLInitServerConnParam(const SSLParam* pSSLParam)
{
    // Gives one TLS server connection its own certificate, key and verify mode, while the context
    // goes on serving the others. Only the trusted CAs remain shared, which is why the CA path
    // gets special treatment below.
    COpenSSLAPI* a = API();
    // The order matters: the null test of pSSLParam stands before the tests that read its fields,
    // and || stops at the first one that holds. DTLS objects are refused, and the SSL object must
    // already exist.
    if (!m_bServer || m_bDTLS || m_pSSL == nullptr || m_pSelfCtx == nullptr || pSSLParam == nullptr ||
        pSSLParam->byVerifyMode > 1 || pSSLParam->byCertificateFileType > 1 || pSSLParam->byPrivateKeyFileType > 1 ||
        pSSLParam->pUserCertificateFile == nullptr || pSSLParam->pUserPrivateKeyFile == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[0x%X]CSSLTrans::SSLInitServerConnParam, Invalid Param, m_pSSL[0x%X]",
                           P32(this), P32(m_pSSL));
    }
    if (pSSLParam->byVerifyMode == 1) {
        if (pSSLParam->pCACertificateFile == nullptr) {
            return MODULE_FAIL(CORE_ERR_PARAM, "[0x%X]CSSLTrans::SSLInitServerConnParam, Invalid pCACertificateFile",
                               P32(this));
        }
        // An empty name means that no CA file has been recorded for the context, so this call
        // loads it. Otherwise the path must equal the recorded one. The comparison is by text:
        // "ca.pem" and "./ca.pem" count as different even if they name the same file.
        if (g_strServerCAFile.empty()) {
            if (a->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pSSLParam->pCACertificateFile, (const char*)nullptr,
                                                      -1) != 1) {
                return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                                   "[0x%X]CSSLTrans::SSLInitServerConnParam, SSLTrans_CTX_load_verify_locations Failed",
                                   P32(this));
            }
            // Recorded only after the load succeeded. SSLInitTLSServerParam writes the same
            // variable, so both ways of configuring agree on which file is in use.
            g_strServerCAFile = pSSLParam->pCACertificateFile;
        } else if (g_strServerCAFile != pSSLParam->pCACertificateFile) {
            // The context holds one set of trusted CAs for every listener: a second file
            // would be trusted by all of them, or by none.
            return MODULE_FAIL(CORE_ERR_PARAM,
                               "[0x%X]CSSLTrans::SSLInitServerConnParam, pCACertificateFile[%s] differs from the "
                               "context's[%s]",
                               P32(this), pSSLParam->pCACertificateFile, g_strServerCAFile.c_str());
        }
    }
    // Evaluated from left to right, stopping at the first failure: certificate, key, then the
    // match of the two. One message covers all three, so the log does not tell which step failed.
    if (a->SSLTrans_use_certificate_file(m_pSSL, pSSLParam->pUserCertificateFile,
                                         FileType(pSSLParam->byCertificateFileType), 0) < 1 ||
        a->SSLTrans_use_PrivateKey_file(m_pSSL, pSSLParam->pUserPrivateKeyFile,
                                        FileType(pSSLParam->byPrivateKeyFileType), 0) < 1 ||
        a->SSLTrans_check_private_key(m_pSSL, 0) != 1) {
        return MODULE_FAIL(SSL_ERR_CERT_REFUSED,
                           "[0x%X]CSSLTrans::SSLInitServerConnParam, certificate or key refused, m_pSSL[0x%X]",
                           P32(this), P32(m_pSSL));
    }
    // Set on the connection, where it overrides the mode inherited from the context. Both branches
    // are needed, because the context may be set to the opposite mode.
    if (pSSLParam->byVerifyMode == 1) {
        a->SSLTrans_set_verify(m_pSSL, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                               (SSL_verify_cb)&ServerVerifyCallback);
    } else {
        a->SSLTrans_set_verify(m_pSSL, SSL_VERIFY_NONE, (SSL_verify_cb) nullptr);
    }
    return TRUE;
}

// Hands OpenSSL's verdict back unchanged: 1 lets the chain check continue, 0 ends the handshake.
// Returning a constant 1 would accept any certificate.
int ServerVerifyCallback(int iPreverify, X509_STORE_CTX* /*pStoreCtx*/) { return iPreverify; }

}  // namespace Kavrin

// ---------------------------------------------------------------------------
// flat functions

using Kavrin::CCoreServices;
using Kavrin::CryptoCore;
using Kavrin::CSSLTrans;
using Kavrin::CSSLTransInterface;

namespace {

// Common path of the plain and the GM server creation; bGM selects the constructor and the name
// used in the log. Both argument checks come before the lock, so a bad call changes nothing.
CSSLTransInterface* CreateServer(DWORD dwSSLVersion, DWORD bDTLS, bool bGM)
{
    const char* pName = bGM ? "Interim_CreateSSLServerGMEx" : "Interim_CreateSSLServerEx";
    if (dwSSLVersion >= SSL_VERSION_DTLS) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid dwSSLVersion[%d]", pName, (int)dwSSLVersion);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return nullptr;
    }
    // The flag picks the object's kind, the version the context's: they must agree,
    // or the object would sit on the other kind's context.
    if ((bDTLS != 0) != (dwSSLVersion >= SSL_VERSION_DTLSV1)) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, dwSSLVersion[%d], bDTLS[%d]", pName, (int)dwSSLVersion,
                        (int)bDTLS);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return nullptr;
    }
    const CCoreServices* pCore = &CryptoCore();
    // Held from here until the object is built, so that other users of the lock cannot change the
    // kind's record between its setup and the constructor. CreateSSLTrans takes the lock a second
    // time inside.
    if (!pCore->SSLLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, SSLLibLock Failed 1, syserror[%d]", pName, (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    // Must precede the constructor, which copies the context pointer that this call puts into the
    // record.
    if (!CSSLTrans::CreateSSLTrans(1, dwSSLVersion)) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, LoadSSLLib Failed, dwSSLVersion[%d]", pName, (int)dwSSLVersion);
        pCore->SSLLibUnlock();
        return nullptr;
    }
    // The third argument selects the GM constructor. The nothrow form gives null when memory runs
    // out, so the unlock below is reached in that case too.
    CSSLTrans* pSSLTrans = bGM ? new (std::nothrow) CSSLTrans(1, bDTLS, 1) : new (std::nothrow) CSSLTrans(1, bDTLS);
    pCore->SSLLibUnlock();
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, New pSSLTrans Failed, size[%d]", pName, (int)sizeof(CSSLTrans));
        return nullptr;
    }
    LogModule_PrintTag(LOG_TAG_SSL, "%s, SUCC, pSSLTrans[0x%X], dwSSLVersion[%d]", pName, P32(pSSLTrans),
                       (int)dwSSLVersion);
    return pSSLTrans;
}

}  // namespace

// Creates a client object. Versions from SSL_VERSION_TLS upward are refused, so a caller can name
// versions up to TLS 1.2 but not the general method, which CreateSSLTrans picks by itself where
// needed.
CSSLTransInterface* Interim_CreateSSLTransEx(DWORD dwSSLVersion)
{
    if (dwSSLVersion >= SSL_VERSION_TLS) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, Invalid dwSSLVersion[%d]", (int)dwSSLVersion);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return nullptr;
    }
    const CCoreServices* pCore = &CryptoCore();
    if (!pCore->SSLLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, SSLLibLock 1 Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    // A failure has been logged inside with its cause; this path only has to give back the outer
    // lock.
    if (!CSSLTrans::CreateSSLTrans(0, dwSSLVersion)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, LoadSSLLib Failed, dwSSLVersion[%d]",
                        (int)dwSSLVersion);
        pCore->SSLLibUnlock();
        return nullptr;
    }
    (void)CSSLTrans::SSLTrans_CTX_Load_CA();
    // Built while the lock is still held and after the context exists, as AttachKind takes its
    // pointer now. Both flags are 0: not a server, not DTLS.
    CSSLTrans* pSSLTrans = new (std::nothrow) CSSLTrans(0, 0);
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, New pSSLTrans Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    pCore->SSLLibUnlock();
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateSSLTransEx, New pSSLTrans Failed, size[%d]",
                        (int)sizeof(CSSLTrans));
        return nullptr;
    }
    LogModule_PrintTag(LOG_TAG_SSL, "Interim_CreateSSLTransEx, SUCC, pSSLTrans[0x%X], dwSSLVersion[%d]", P32(pSSLTrans),
                       (int)dwSSLVersion);
    return pSSLTrans;
}

// The version and bDTLS must agree: a DTLS version needs a nonzero flag and a TLS version needs 0,
// otherwise the result is null.
CSSLTransInterface* Interim_CreateSSLServerEx(DWORD dwSSLVersion, DWORD bDTLS)
{
    return CreateServer(dwSSLVersion, bDTLS, false);
}

// Same rules as Interim_CreateSSLServerEx, but the object raises the GM flag of the TLS server
// context.
CSSLTransInterface* Interim_CreateSSLServerGMEx(DWORD dwSSLVersion, DWORD bDTLS)
{
    return CreateServer(dwSSLVersion, bDTLS, true);
}

void Interim_DestroySSLTrans(CSSLTransInterface* pInstance)
{
    LogModule_PrintTag(LOG_TAG_SSL, "Interim_DestroySSLTrans, pInstance[0x%X]", P32(pInstance));
    // Gives null for a null pointer as well as for an object of another class behind the
    // interface; neither is deleted.
    CSSLTrans* pSSLTrans = dynamic_cast<CSSLTrans*>(pInstance);
    if (pSSLTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DestroySSLTrans, pSSLTrans == NULL");
        Utils_Assert();
        return;
    }
    const CCoreServices* pCore = &CryptoCore();
    // Even without the lock the object is deleted, so after this point the caller's pointer is
    // dead on both paths.
    if (!pCore->SSLLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DestroySSLTrans, SSLLibLock Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        delete pSSLTrans;
        return;
    }
    delete pSSLTrans;
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DestroySSLTrans, SSLLibUnlock Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
    }
}

BOOL Interim_SetSSLClientParam(CSSLTransInterface* pInstance, const void* pSSLParam, DWORD dwDataLen)
{
    CSSLTrans* pSSLTrans = dynamic_cast<CSSLTrans*>(pInstance);
    if (pSSLTrans == nullptr) {
        Utils_Assert();
        return MODULE_FAIL(CORE_ERR_PARAM, "Interim_SetSSLClientParam, pSSLTrans == NULL");
    }
    // The block arrives as a bare pointer, so its length is the only sign that the caller means
    // the same structure. It must match exactly, and it is checked before the cast.
    if (pSSLParam == nullptr || dwDataLen != SSL_PARAM_LEN) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "Interim_SetSSLClientParam, Invalid Param, pSSLParam[0x%X], dwDataLen[%d], pSSLTrans[0x%X]",
                           P32(pSSLParam), (int)dwDataLen, P32(pSSLTrans));
    }
    const CCoreServices* pCore = &CryptoCore();
    // Protects the shared client context and its applied flag, which SSLInitClientParam tests and
    // sets in separate steps.
    if (!pCore->SSLLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "Interim_SetSSLClientParam, SSLLibLock Failed, syserror[%d], pSSLTrans[0x%X]",
                           (int)CoreBase_GetSysLastError(), P32(pSSLTrans));
    }
    const BOOL bRet = pSSLTrans->SSLInitClientParam(static_cast<const Kavrin::SSLParam*>(pSSLParam));
    if (!bRet) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLClientParam, SSLInitClientParam Failed, pSSLTrans[0x%X]",
                        P32(pSSLTrans));
    }
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLClientParam, SSLLibUnlock Failed, syserror[%d], pSSLTrans[0x%X]",
                        (int)CoreBase_GetSysLastError(), P32(pSSLTrans));
        // Replaces the last error but not the result: bRet still tells whether the parameters were
        // applied.
        CoreBase_SetLastError(CORE_ERR_ORDER);
    }
    return bRet;
}

BOOL Interim_SetSSLServerParam(CSSLTransInterface* pInstance, const void* pSSLParam, DWORD dwDataLen)
{
    CSSLTrans* pSSLTrans = dynamic_cast<CSSLTrans*>(pInstance);
    if (pSSLTrans == nullptr) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLServerParam, pSSLTrans == NULL");
        return FALSE;
    }
    // The same length rule as for the client; here the failure is only logged and no error code is
    // set.
    if (pSSLParam == nullptr || dwDataLen != SSL_PARAM_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLServerParam, Invalid Param, pSSLParam[0x%X], dwDataLen[%d]",
                        P32(pSSLParam), (int)dwDataLen);
        return FALSE;
    }
    const CCoreServices* pCore = &CryptoCore();
    if (!pCore->SSLLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "Interim_SetSSLServerParam, SSLLibLock Failed");
    }
    const Kavrin::SSLParam* pParam = static_cast<const Kavrin::SSLParam*>(pSSLParam);
    // The object's own flag picks the method, since each of the two works on a different shared
    // context and record.
    const BOOL bRet =
        pSSLTrans->IsDTLS() ? pSSLTrans->SSLInitDTLSServerParam(pParam) : pSSLTrans->SSLInitTLSServerParam(pParam);
    if (!bRet) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLServerParam, SSLInitServerParam Failed, pSSLTrans[0x%X]",
                        P32(pSSLTrans));
    }
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLServerParam, SSLLibUnlock Failed");
    }
    return bRet;
}

BOOL Interim_SetSSLServerConnParam(CSSLTransInterface* pInstance, const void* pSSLParam, DWORD dwDataLen)
{
    CSSLTrans* pSSLTrans = dynamic_cast<CSSLTrans*>(pInstance);
    // The three tests share one exit, so the log values have to show which one failed.
    if (pSSLTrans == nullptr || pSSLParam == nullptr || dwDataLen != SSL_PARAM_LEN) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "Interim_SetSSLServerConnParam, Invalid Param, pSSLTrans[0x%X], dwDataLen[%d]",
                           P32(pSSLTrans), (int)dwDataLen);
    }
    const CCoreServices* pCore = &CryptoCore();
    // Needed although the settings are for one connection, because the call may also load the CA
    // file into the shared context and record its name.
    if (!pCore->SSLLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "Interim_SetSSLServerConnParam, SSLLibLock Failed");
    }
    const BOOL bRet = pSSLTrans->SSLInitServerConnParam(static_cast<const Kavrin::SSLParam*>(pSSLParam));
    if (!pCore->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SetSSLServerConnParam, SSLLibUnlock Failed");
    }
    return bRet;
}

CSSLTransInterface* Interim_GetCryptionIns()
{
    // Tested without the lock so that the usual case, a library already loaded, costs no locking.
    // Threads that find it unloaded at the same time take turns on the lock, and each calls
    // LoadSSLLib.
    if (!CSSLTrans::IsSSLLibLoaded()) {
        const CCoreServices* pCore = &CryptoCore();
        if (!pCore->SSLLibLock()) {
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return nullptr;
        }
        const BOOL bLoaded = CSSLTrans::LoadSSLLib();
        const BOOL bUnlocked = pCore->SSLLibUnlock();
        // Unlike in the creation calls, a failed unlock counts as a failure here, even if the
        // library was loaded.
        if (!bLoaded || !bUnlocked) return nullptr;
    }
    // Returns the instance that the core holds, not a new object, and raises no load count.
    return CryptoCore().GetSSLTrans();
}

// Both zeros select the client kind, so this lowers the client count only; the server counts are
// not touched.
BOOL Interim_ReleaseSSLLib() { return CSSLTrans::UnloadSSLLib(0, 0); }

// ---- checked variants ----

CSSLTransInterface* CoreBase_CreateSSLTrans() { return CoreBase_CreateSSLTransEx(SSL_VERSION_SSLV23); }

// The CoreBase_ functions put the core's init check in front of the Interim_ ones. If it fails,
// nothing is locked, loaded or counted.
CSSLTransInterface* CoreBase_CreateSSLTransEx(DWORD dwSSLVersion)
{
    if (!CryptoCore().CheckInit()) return nullptr;
    return Interim_CreateSSLTransEx(dwSSLVersion);
}

CSSLTransInterface* CoreBase_CreateSSLServer() { return CoreBase_CreateSSLServerEx(SSL_VERSION_SSLV23); }

// The DTLS flag is fixed at 0, so a DTLS version fails the agreement test in CreateServer and
// gives null; this entry creates TLS servers only.
CSSLTransInterface* CoreBase_CreateSSLServerEx(DWORD dwSSLVersion)
{
    if (!CryptoCore().CheckInit()) return nullptr;
    return Interim_CreateSSLServerEx(dwSSLVersion, 0);
}

void CoreBase_DestroySSLTrans(CSSLTransInterface* pInstance)
{
    // When the check fails, the function returns before the delete and the object stays alive.
    if (!CryptoCore().CheckInit()) return;
    Interim_DestroySSLTrans(pInstance);
}

BOOL CoreBase_SetSSLClientParam(CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen)
{
    if (!CryptoCore().CheckInit()) return FALSE;
    return Interim_SetSSLClientParam(pSSLTrans, pSSLParam, dwDataLen);
}

BOOL CoreBase_SetSSLServerParam(CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen)
{
    // The init check comes first; the object and the block are then examined by the Interim_
    // function, which chooses between TLS and DTLS.
    if (!CryptoCore().CheckInit()) return FALSE;
    return Interim_SetSSLServerParam(pSSLTrans, pSSLParam, dwDataLen);
}

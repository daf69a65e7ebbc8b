// Certificates of the shared contexts and the trusted CA directory of the client kind.
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

#define SSL_CA_DIR_LEN 256

}  // namespace

int32_t CSSLTrans::SSLTrans_CTX_use_certificate_file(const char* pFile, int32_t iType)
{
    if (pFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_certificate_file, pFile[0x%X], iType[%d]", P32(this),
                          P32(pFile), iType);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_use_certificate_file(m_pSelfCtx, pFile, iType, -1);
}

int32_t CSSLTrans::SSLTrans_CTX_use_PrivateKey_file(const char* pFile, int32_t iType)
{
    if (pFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_use_PrivateKey_file, pFile[0x%X], iType[%d]", P32(this),
                          P32(pFile), iType);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_use_PrivateKey_file(m_pSelfCtx, pFile, iType, -1);
}

int32_t CSSLTrans::SSLTrans_CTX_check_private_key()
{
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_check_private_key(m_pSelfCtx, -1);
}

void CSSLTrans::SSLTrans_CTX_set_verify(int32_t iMode, SSLTRANS_VERIFY_CB fnVerify)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_verify(m_pSelfCtx, iMode, (SSL_verify_cb)fnVerify);
}

int32_t CSSLTrans::SSLTrans_CTX_load_verify_locations(const char* pCAFile)
{
    if (pCAFile != nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_INF, "[0x%X]SSLTrans_CTX_load_verify_locations, pPath[%s]", P32(this), pCAFile);
    }
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_load_verify_locations(m_pSelfCtx, pCAFile, (const char*)nullptr, -1);
}

BOOL CSSLTrans::SSLTrans_CTX_Load_CA()
{
    SSL_KIND_RECORD* pClient = GetKindRecord(SSL_KIND_CLIENT);
    if (pClient->bParamApplied.load()) return TRUE;

    char szDir[SSL_CA_DIR_LEN] = {0};
    CORE_SSL_VERIFY_CFG struCfg;
    memset(&struCfg, 0, sizeof(struCfg));
    if (CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY, &struCfg)) {
        memcpy(szDir, struCfg.szCADir, sizeof(szDir) - 1);
    }
    if (szDir[0] == '\0') {
        LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_CTX_Load_CA, GetCAPath Failed");
        CoreBase_SetLastError(SSL_ERR_NO_CA_DIR);
        return FALSE;
    }
    SSL_CTX* pCtx = pClient->pCtx.load();
    if (pCtx == nullptr) {
        // No client context yet: the first client creation loads the directory.
        return FALSE;
    }
    QMT_DIR_T* pDir = QMT_OpenDir(szDir);
    if (pDir == nullptr) {
        pClient->bParamApplied.store(1);
        return TRUE;
    }
    const size_t nDirLen = strlen(szDir);
    QMT_FILE_INFO_T struInfo;
    while (QMT_ReadDir(pDir, &struInfo) == QMT_OK) {
        if (struInfo.dwType == QMT_FILE_TYPE_DIR) continue;
        const size_t nNameLen = strnlen(struInfo.szName, sizeof(struInfo.szName));
        if (nDirLen + nNameLen >= SSL_CA_DIR_LEN) continue;
        char szCAName[SSL_CA_DIR_LEN];
        memcpy(szCAName, szDir, nDirLen);
        memcpy(szCAName + nDirLen, struInfo.szName, nNameLen);
        szCAName[nDirLen + nNameLen] = '\0';
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_CTX_Load_CA, szCAName[%s]", szCAName);
        if (API()->SSLTrans_CTX_load_verify_locations(pCtx, szCAName, (const char*)nullptr, -1) != 1) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CSSLTrans::SSLTrans_CTX_Load_CA, SSLTrans_CTX_load_verify_locations Failed");
            CoreBase_SetLastError(SSL_ERR_CERT_REFUSED);
        }
    }
    QMT_CloseDir(pDir);
    pClient->bParamApplied.store(1);
    return TRUE;
}

void CSSLTrans::SSLTrans_CTX_Unload_CA()
{
    SSL_KIND_RECORD* pClient = GetKindRecord(SSL_KIND_CLIENT);
    if (!pClient->bParamApplied.load()) return;
    SSL_CTX* pCtx = pClient->pCtx.load();
    X509_STORE* pStore = API()->SSLTrans_X509_STORE_new((X509_STORE*)nullptr);
    // The context frees its old store, and every CA certificate in it, itself.
    if (pStore != nullptr && pCtx != nullptr) API()->SSLTrans_CTX_set_cert_store(pCtx, pStore);
    pClient->bParamApplied.store(0);
}

BOOL CSSLTrans::SSLTrans_CXT_RefreshCA()
{
    // Runs with every library version: a host that sets a new CA directory means it
    // to take effect. Before OpenSSL is bound nothing is loaded yet, and the first
    // client creation reads the directory as it then stands.
    if (!IsSSLLibLoaded()) return TRUE;
    CCoreGlobalCtrlBase* pCtrl = CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
    if (!pCtrl->SSLLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_CXT_RefreshCA, SSLLibLock Failed");
        return FALSE;
    }
    BOOL bRet = TRUE;
    if (GetKindRecord(SSL_KIND_CLIENT)->bParamApplied.load()) {
        SSLTrans_CTX_Unload_CA();
        bRet = SSLTrans_CTX_Load_CA();
    }
    if (!pCtrl->SSLLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLTrans_CXT_RefreshCA, SSLLibUnlock Failed");
    }
    return bRet;
}

}  // namespace Kavrin

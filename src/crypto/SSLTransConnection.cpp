// The connection object of a CSSLTrans and the thin connection and context slots.
#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// OpenSSL controls and options used here.
#define SSLTRANS_CTRL_OPTIONS 32
#define SSLTRANS_CTRL_SET_ECDH_AUTO 94
#define SSLTRANS_CTRL_SET_TLSEXT_HOSTNAME 55
#define SSLTRANS_TLSEXT_NAMETYPE_HOST_NAME 0
#define SSLTRANS_OP_CIPHER_SERVER_PREFERENCE 0x400000L

}  // namespace

BOOL CSSLTrans::SSLTrans_free()
{
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_free, m_pSSL[0x%X], m_pSelfCtx[0x%X]", P32(m_pSSL),
                       P32(m_pSelfCtx));
    if (m_pSSL != nullptr) {
        // One close notification, no wait for the peer's.
        (void)API()->SSLTrans_shutdown(m_pSSL, 0);
        API()->SSLTrans_free(m_pSSL);
        m_pSSL = nullptr;
    }
    // The memory BIOs went with the connection.
    m_pRecvBIO = nullptr;
    m_pSendBIO = nullptr;
    if (m_pDataBuf != nullptr) {
        CoreBase_DelArray(m_pDataBuf);
        m_pDataBuf = nullptr;
        m_dwDataLen = 0;
    }
    return TRUE;
}

const struct ssl_method_st* CSSLTrans::SSLTrans_SSLv3_method() { return nullptr; }

BOOL CSSLTrans::SSLTrans_new()
{
    if (m_pSelfCtx == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, NULL == m_pSelfCtx");
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    if (m_pSSL != nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X] != NULL", P32(m_pSSL));
        CoreBase_SetLastError(CORE_ERR_ORDER);
        // The new connection replaces the old one, which would otherwise be lost
        // with its BIOs.
        API()->SSLTrans_free(m_pSSL);
        m_pSSL = nullptr;
        m_pRecvBIO = nullptr;
        m_pSendBIO = nullptr;
    }
    m_pSSL = API()->SSLTrans_new(m_pSelfCtx, (SSL*)nullptr);
    if (m_pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "CSSLTrans::SSLTrans_new, SSLTrans_new, Failed, m_pSelfCtx[0x%X]",
                        P32(m_pSelfCtx));
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_SSL, "CSSLTrans::SSLTrans_new, m_pSSL[0x%X], m_pSelfCtx[0x%X]", P32(m_pSSL),
                       P32(m_pSelfCtx));
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_shutdown()
{
    const BOOL bRet = SSLTrans_free();
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_shutdown, m_iSocket[%d], bRet[%d]", P32(this),
                       (int)m_iSocket, bRet);
    return bRet;
}

BOOL CSSLTrans::SSL_BIO_set_read_write()
{
    if (m_pRecvBIO != nullptr && m_pSendBIO != nullptr) return TRUE;
    COpenSSLAPI* a = API();
    if (m_pSSL == nullptr) return FALSE;
    m_pRecvBIO = a->SSLTrans_bio_new(a->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr), (BIO*)nullptr);
    if (m_pRecvBIO == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Recv Failed",
                        P32(this));
        return FALSE;
    }
    m_pSendBIO = a->SSLTrans_bio_new(a->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr), (BIO*)nullptr);
    if (m_pSendBIO == nullptr) {
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CSSLTrans::SSL_BIO_set_read_write, SSLTrans_bio_mem Send Failed",
                        P32(this));
        (void)a->SSLTrans_bio_free(m_pRecvBIO, 0);
        m_pRecvBIO = nullptr;
        return FALSE;
    }
    a->SSLTrans_set_bio(m_pSSL, m_pRecvBIO, m_pSendBIO);
    return TRUE;
}

struct bio_st* CSSLTrans::SSLTrans_BIO_new(const struct bio_method_st* pMethod)
{
    return API()->SSLTrans_bio_new(pMethod, (BIO*)nullptr);
}

const struct bio_method_st* CSSLTrans::SSLTrans_BIO_s_mem()
{
    return API()->SSLTrans_bio_s_mem((const BIO_METHOD*)nullptr);
}

void CSSLTrans::SSLTrans_set_bio(struct ssl_st* pSSL, struct bio_st* pRead, struct bio_st* pWrite)
{
    API()->SSLTrans_set_bio(pSSL, pRead, pWrite);
}

int32_t CSSLTrans::SSLTrans_BIO_read(struct bio_st* pBIO, void* pBuf, int32_t iLen)
{
    return API()->SSLTrans_bio_read(pBIO, pBuf, iLen, 0);
}

int32_t CSSLTrans::SSLTrans_BIO_write(struct bio_st* pBIO, const void* pData, int32_t iLen)
{
    return API()->SSLTrans_bio_write(pBIO, pData, iLen, 0);
}

struct bio_st* CSSLTrans::SSLTrans_BIO_new_dgram(int32_t iSocket, int32_t iCloseFlag)
{
    return API()->SSLTrans_bio_new_dgram(iSocket, iCloseFlag);
}

int32_t CSSLTrans::SSLTrans_CTX_set_alpn_protos(const BYTE* pProtos, DWORD dwLen)
{
    if (m_pSelfCtx == nullptr) return 0;
    return API()->SSLTrans_CTX_set_alpn_protos(m_pSelfCtx, pProtos, (unsigned int)dwLen, 0);
}

int32_t CSSLTrans::SSLTrans_set_alpn_protos(const BYTE* pProtos, DWORD dwLen)
{
    if (m_pSSL == nullptr) return 0;
    return API()->SSLTrans_set_alpn_protos(m_pSSL, pProtos, (unsigned int)dwLen, 0);
}

BOOL CSSLTrans::SSLTrans_set_tlsext_host_name(const char* pHostName)
{
    if (m_pSSL == nullptr) return FALSE;
    return (BOOL)API()->SSLTrans_ctrl(m_pSSL, SSLTRANS_CTRL_SET_TLSEXT_HOSTNAME,
                                      (long)SSLTRANS_TLSEXT_NAMETYPE_HOST_NAME, (void*)pHostName, 0L);
}

void CSSLTrans::SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnSelect, void* pArg)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_alpn_select_cb(m_pSelfCtx, (SSL_CTX_alpn_select_cb_func)fnSelect, pArg);
}

int32_t CSSLTrans::SSLTrans_select_next_proto(BYTE** ppOut, BYTE* pOutLen, const BYTE* pServer, DWORD dwServerLen,
                                              const BYTE* pClient, DWORD dwClientLen)
{
    return API()->SSLTrans_select_next_proto(ppOut, pOutLen, pServer, (unsigned int)dwServerLen, pClient,
                                             (unsigned int)dwClientLen, 0);
}

void CSSLTrans::SSLTrans_get0_alpn_selected(const BYTE** ppData, DWORD* pLen)
{
    if (m_pSSL == nullptr) return;
    unsigned int uLen = 0;
    API()->SSLTrans_get0_alpn_selected(m_pSSL, ppData, &uLen);
    if (pLen != nullptr) *pLen = uLen;
}

LONG CSSLTrans::SSLTrans_CTX_ctrl(int32_t iCmd, int32_t iLong, void* pArg)
{
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_ctrl, cmd[%d]", P32(this), iCmd);
    if (m_pSelfCtx == nullptr) return -1;
    return (LONG)API()->SSLTrans_CTX_ctrl(m_pSelfCtx, iCmd, (long)iLong, pArg, -1L);
}

int32_t CSSLTrans::SSLTrans_set_cipher_list(const char* pList)
{
    if (m_pSSL == nullptr) return 0;
    COpenSSLAPI* a = API();
    const int32_t iRet = a->SSLTrans_set_cipher_list(m_pSSL, pList, 0);
    if (a->GetVersion() >= OPENSSL_VERSION_1_1_1A) {
        (void)a->SSLTrans_set_options(m_pSSL, (uint64_t)SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (uint64_t)0);
    } else {
        (void)a->SSLTrans_ctrl(m_pSSL, SSLTRANS_CTRL_OPTIONS, SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (void*)nullptr, 0L);
    }
    return iRet;
}

int32_t CSSLTrans::SSLTrans_CTX_set_cipher_list(const char* pList)
{
    if (m_pSelfCtx == nullptr) return 0;
    COpenSSLAPI* a = API();
    const int32_t iRet = a->SSLTrans_CTX_set_cipher_list(m_pSelfCtx, pList, 0);
    (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_OPTIONS, SSLTRANS_OP_CIPHER_SERVER_PREFERENCE, (void*)nullptr,
                               0L);
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_set_cipher_list", P32(this));
    return iRet;
}

int32_t CSSLTrans::SSLTrans_CTX_set_dhparam(void* /*pUnused*/) { return 0; }

int32_t CSSLTrans::SSLTrans_CTX_set_ecdhparam()
{
    LogModule_PrintTag(LOG_TAG_SSL, "[0x%X]CSSLTrans::SSLTrans_CTX_set_ecdhparam", P32(this));
    if (m_pSelfCtx == nullptr) return 1;
    COpenSSLAPI* a = API();
    if (a->GetVersion() < OPENSSL_VERSION_1_1_1A) {
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_OPTIONS, 0L, (void*)nullptr, 0L);
        (void)a->SSLTrans_CTX_ctrl(m_pSelfCtx, SSLTRANS_CTRL_SET_ECDH_AUTO, 1L, (void*)nullptr, 0L);
    } else {
        (void)a->SSLTrans_CTX_set_options(m_pSelfCtx, (uint64_t)0, (uint64_t)0);
    }
    return 1;
}

void CSSLTrans::SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnGenerate)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_cookie_generate_cb(m_pSelfCtx, (OPENSSL_COOKIE_GEN_CB)fnGenerate);
}

void CSSLTrans::SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnVerify)
{
    if (m_pSelfCtx == nullptr) return;
    API()->SSLTrans_CTX_set_cookie_verify_cb(m_pSelfCtx, (OPENSSL_COOKIE_VERIFY_CB)fnVerify);
}

LONG CSSLTrans::SSLTrans_ctrl(int32_t iCmd, int32_t iLong, void* pArg, int32_t iMissing)
{
    if (m_pSSL == nullptr) return iMissing;
    return (LONG)API()->SSLTrans_ctrl(m_pSSL, iCmd, (long)iLong, pArg, (long)iMissing);
}

int32_t CSSLTrans::SSLTrans_CTX_set_ssl_version(SSL_CTX* pCtx, const SSL_METHOD* pMethod)
{
    if (m_pSelfCtx == nullptr) return -1;
    return API()->SSLTrans_CTX_set_ssl_version(pCtx, pMethod, -1);
}

struct ssl_st* CSSLTrans::SSLTrans_GetSSL() { return m_pSSL; }

struct ssl_ctx_st* CSSLTrans::SSLTrans_GetSSLCtx() { return m_pSelfCtx; }

}  // namespace Kavrin

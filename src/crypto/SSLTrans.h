// The one implementation of the SSL and crypto interface, the shared OpenSSL
// contexts of its three kinds, and the flat functions that create and destroy it.
#ifndef CRYPTO_SSL_TRANS_H
#define CRYPTO_SSL_TRANS_H

#include <atomic>
#include <mutex>

#include "QMT.h"
#include "crypto/OpenSSLAPI.h"
#include "kavrin/SSLTransInterface.h"

namespace Kavrin {

// Kinds of objects; each has one context shared by all its objects.
#define SSL_KIND_CLIENT 0
#define SSL_KIND_TLS_SERVER 1
#define SSL_KIND_DTLS_SERVER 2
#define SSL_KIND_COUNT 3

// Protocol versions (dwSSLVersion).
#define SSL_VERSION_SSLV23 0
#define SSL_VERSION_SSLV2 1
#define SSL_VERSION_SSLV3 2
#define SSL_VERSION_TLSV1 3
#define SSL_VERSION_TLSV1_1 4
#define SSL_VERSION_TLSV1_2 5
#define SSL_VERSION_TLS 6
#define SSL_VERSION_DTLSV1 10
#define SSL_VERSION_DTLSV1_2 11
#define SSL_VERSION_DTLS 12

#define SSL_PARAM_LEN 160
#define SSL_DATA_BUF_LEN 32768
#define SSL_GM_CIPHER_LIST "ECC-SM4-SM3"

// Last-error codes of this layer.
#define SSL_ERR_NO_CA_DIR 40
#define SSL_ERR_CERT_REFUSED 147
#define SSL_ERR_CRYPTO_LIB 156
#define SSL_ERR_SSL_LIB 157

// What the objects of one kind share. Written only under the SSL library lock;
// the context is also read by constructors that run outside it.
struct SSL_PARAM_TEXTS;

struct SSL_KIND_RECORD {
    std::atomic<SSL_CTX*> pCtx;
    std::atomic<int32_t> iLoadCount;
    std::atomic<DWORD> bParamApplied;  // client: CA loaded; TLS server: certificates set; DTLS: CA file
    std::atomic<DWORD> bGM;            // TLS server only
};

// Data slot of a connection that names the link it serves.
#define SSL_EX_DATA_LINK 0

// The SSL parameter block (160 bytes; the rest is reserved and zero).
typedef struct SSLParam {
    BYTE byVerifyMode;
    BYTE byCertificateFileType;  // 0 PEM, 1 ASN.1
    BYTE byPrivateKeyFileType;
    BYTE byRes1[5];
    const char* pUserCertificateFile;
    const char* pUserPrivateKeyFile;
    const char* pCACertificateFile;
    BYTE byRes[128];
} SSLParam;
static_assert(sizeof(SSLParam) == SSL_PARAM_LEN, "SSL parameter block");

class CSSLTrans : public CSSLTransInterface {
public:
    CSSLTrans(DWORD bServerLink, DWORD bDTLS);
    CSSLTrans(DWORD bServerLink, DWORD bDTLS, DWORD bGM);
    ~CSSLTrans() override;
    CSSLTrans(const CSSLTrans&) = delete;
    CSSLTrans& operator=(const CSSLTrans&) = delete;

    // ---- library binding ----
    // The caller holds the SSL library lock.
    static BOOL LoadSSLLib();
    static COpenSSLAPI* GetOpenSSLAPI();
    static BOOL IsSSLLibLoaded();
    static BOOL IsSSLLibInited();
    static BOOL SSLInitLockArray();
    static BOOL SSLReleaseLockArray();
    static QMT_MUTEX_T* GetLockArray();

    // ---- contexts and kinds ----
    static BOOL CreateSSLTrans(DWORD bServerLink, DWORD dwSSLVersion);
    static BOOL SSLCtxInit(DWORD bServerLink, DWORD dwSSLVersion);
    static BOOL UnloadSSLLib(DWORD bServerLink, DWORD bDTLS);
    static DWORD KindOf(DWORD bServerLink, DWORD bDTLS);
    static SSL_KIND_RECORD* GetKindRecord(DWORD dwKind);

    BOOL SSLInitClientParam(const SSLParam* pSSLParam);
    BOOL SSLInitTLSServerParam(const SSLParam* pSSLParam);
    BOOL SSLInitDTLSServerParam(const SSLParam* pSSLParam);
    static void* ErrorCallback(void* p1, void* p2, void* p3);

    DWORD IsServer() const { return m_bServer; }
    DWORD IsDTLS() const { return m_bDTLS; }

    // ---- CA directory and verification ----
    // Load and unload: the caller holds the SSL library lock.
    static BOOL SSLTrans_CTX_Load_CA();
    static void SSLTrans_CTX_Unload_CA();
    static BOOL SSLTrans_CXT_RefreshCA();
    static int VeritifyCallback(int iPreverify, X509_STORE_CTX* pStoreCtx);

    // Seconds since 1970 of an ASN.1 UTCTime (23) or GeneralizedTime (24); 0 for anything
    // that is not one exactly.
    static int64_t ASN1TimeToSeconds(int iType, const BYTE* pText, int iLen);

    // ---- public keys ----
    // One PKCS#1 v1.5 block with a DER private key: the input must be exactly the
    // modulus long; *pdwOutLen holds the output's capacity and receives the plaintext
    // length. The plaintext goes through a local buffer and is copied only when it
    // fits. bQuiet keeps a failure out of the log (no timing or trace of padding).
    BOOL RSAPrivateDecrypt(const char* pSlot, const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD* pdwOutLen,
                           const BYTE* pPriKey, DWORD dwPriKeyLen, BOOL bQuiet = FALSE);

    // ---- connection ----
    BOOL SSLTrans_free();
    int32_t SSLTrans_CTX_set_ssl_version(SSL_CTX* pCtx, const SSL_METHOD* pMethod);
    // Serialises the memory-BIO reads and writes of the connection; a holder may seal
    // and post ciphertext under it, so that it leaves in the order it was sealed.
    std::recursive_mutex& ConnLock() { return m_csConn; }
    // The peer certificate must name this host (or IP address); 1 / 0 (0 also when the
    // library lacks the check: nothing goes unchecked).
    BOOL SSLTrans_set_verify_host(const char* pHost);
    // The certificate, key and verify mode of a server parameter block on this connection
    // alone (the context is shared by every listener); 1, or 0 with the last error.
    BOOL SSLInitServerConnParam(const SSLParam* pSSLParam);
    // Memory-BIO mode: ciphertext goes only where the owner carries it.
    BOOL SSLTrans_InMemoryBIO() const { return m_pRecvBIO != nullptr && m_pSendBIO != nullptr ? TRUE : FALSE; }
    // Memory-BIO mode: the close notification sealed into the send BIO, the connection
    // kept; 1 / 0.
    BOOL SSLTrans_SealCloseNotify();
    // The link a connection serves, for the callbacks OpenSSL makes on it.
    BOOL SSLTrans_set_link(void* pLink);
    static void* SSLTrans_get_link(const SSL* pSSL);

    // ---- slots ----
    const struct ssl_method_st* SSLTrans_SSLv3_method() override;
    BOOL SSLTrans_new() override;
    BOOL SSLTrans_connect(int64_t fdSocket) override;
    BOOL SSLTrans_shutdown() override;
    BOOL SSLTrans_accept(int64_t fdSocket) override;
    BOOL SSLTrans_accept_with_timeout(int64_t fdSocket, DWORD dwTimeOut) override;
    BOOL SSLTrans_SynAccept_with_timeout(int64_t fdSocket, DWORD dwTimeOut) override;
    int32_t SSLTrans_write(const BYTE* pData, DWORD dwLen) override;
    int32_t SSLTrans_read(BYTE* pBuf, DWORD dwSize, DWORD* pDrained) override;
    BOOL SSLTrans_connect_with_timeout(int64_t fdSocket, DWORD dwTimeOut) override;
    int32_t SSLTrans_write_with_timeout(int64_t fdSocket, const BYTE* pData, int32_t iLen, int32_t iTimeOut) override;
    int32_t SSLTrans_read_with_timeout(int64_t fdSocket, BYTE* pBuf, int32_t iSize, int32_t iTimeOut) override;
    int32_t SSLTrans_read_with_BIO(const BYTE* pCipher, DWORD dwCipherLen, BYTE* pBuf, DWORD dwSize,
                                   int32_t* pMore) override;
    int32_t SSLTrans_write_with_BIO(const BYTE* pPlain, DWORD dwPlainLen, BYTE* pBuf, DWORD dwSize) override;
    struct bio_st* SSLTrans_BIO_new(const struct bio_method_st* pMethod) override;
    const struct bio_method_st* SSLTrans_BIO_s_mem() override;
    void SSLTrans_set_bio(struct ssl_st* pSSL, struct bio_st* pRead, struct bio_st* pWrite) override;
    int32_t SSLTrans_BIO_read(struct bio_st* pBIO, void* pBuf, int32_t iLen) override;
    int32_t SSLTrans_BIO_write(struct bio_st* pBIO, const void* pData, int32_t iLen) override;
    BOOL SSL_BIO_set_read_write() override;
    struct bio_st* SSLTrans_BIO_new_dgram(int32_t iSocket, int32_t iCloseFlag) override;
    int32_t SSLTrans_CTX_set_alpn_protos(const BYTE* pProtos, DWORD dwLen) override;
    int32_t SSLTrans_set_alpn_protos(const BYTE* pProtos, DWORD dwLen) override;
    BOOL SSLTrans_set_tlsext_host_name(const char* pHostName) override;
    void SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnSelect, void* pArg) override;
    int32_t SSLTrans_select_next_proto(BYTE** ppOut, BYTE* pOutLen, const BYTE* pServer, DWORD dwServerLen,
                                       const BYTE* pClient, DWORD dwClientLen) override;
    void SSLTrans_get0_alpn_selected(const BYTE** ppData, DWORD* pLen) override;

    int32_t SSLTrans_CTX_use_certificate_file(const char* pFile, int32_t iType) override;
    int32_t SSLTrans_CTX_use_PrivateKey_file(const char* pFile, int32_t iType) override;
    int32_t SSLTrans_CTX_check_private_key() override;
    void SSLTrans_CTX_set_verify(int32_t iMode, SSLTRANS_VERIFY_CB fnVerify) override;
    int32_t SSLTrans_CTX_load_verify_locations(const char* pCAFile) override;
    LONG SSLTrans_CTX_ctrl(int32_t iCmd, int32_t iLong, void* pArg) override;
    int32_t SSLTrans_set_cipher_list(const char* pList) override;
    int32_t SSLTrans_CTX_set_cipher_list(const char* pList) override;
    int32_t SSLTrans_CTX_set_dhparam(void* pUnused) override;
    int32_t SSLTrans_CTX_set_ecdhparam() override;
    void SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnGenerate) override;
    void SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnVerify) override;

    BYTE* SSLTrans_HMAC_SM3(const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen, BYTE* pMd,
                            DWORD* pMdLen) override;
    BYTE* SSLTrans_HMAC_SHA(DWORD dwType, const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen, BYTE* pMd,
                            DWORD* pMdLen) override;
    int32_t SSLTrans_SHA256Init(struct SHA256state_st* pCtx) override;
    int32_t SSLTrans_SHA256Update(struct SHA256state_st* pCtx, const void* pData, size_t nLen) override;
    int32_t SSLTrans_SHA256Final(BYTE* pMd, struct SHA256state_st* pCtx) override;
    BYTE* SSLTrans_SHA256(const BYTE* pData, size_t nLen, BYTE* pMd) override;
    BYTE* SSLTrans_SHA384(const BYTE* pData, size_t nLen, BYTE* pMd) override;
    BYTE* SSLTrans_SHA512(const BYTE* pData, size_t nLen, BYTE* pMd) override;
    BYTE* SSLTrans_MD5(const BYTE* pData, size_t nLen, BYTE* pMd) override;
    int32_t SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* pPass, int32_t iPassLen, const BYTE* pSalt, int32_t iSaltLen,
                                              int32_t iIter, int32_t iKeyLen, BYTE* pOut) override;
    int32_t SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* pPass, int32_t iPassLen, const BYTE* pSalt, int32_t iSaltLen,
                                           int32_t iIter, int32_t iKeyLen, BYTE* pOut) override;

    BOOL SSLTrans_GenerateECDHPubPriKey(DWORD dwCurve, BYTE* pPoint, DWORD* pPointLen, BYTE* pPriKey, DWORD* pPriKeyLen,
                                        BYTE* pPubKey, DWORD* pPubKeyLen) override;
    BOOL SSLTrans_ECDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                      DWORD dwPriKeyLen, const BYTE* pPeerPoint, DWORD dwPeerPointLen) override;
    BOOL SSLTrans_ECCDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                       DWORD dwPriKeyLen, const BYTE* pPeerPubKey, DWORD dwPeerPubKeyLen) override;
    BOOL SSLTrans_ChaCha20(BYTE* pOut, DWORD* pOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey,
                           DWORD dwCounter, const BYTE* pNonce) override;
    BOOL SSLTrans_GeneralRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    BOOL SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    BOOL SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                      DWORD dwPriKeyLen) override;
    BOOL SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                          DWORD dwPriKeyLen) override;
    BOOL SSLTrans_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    // The symmetric ciphers need no connection: these run without an object (pOwner
    // only names the caller in log lines), each thread on cipher contexts of its own.
    // The library must be loaded.
    static BOOL AesCbcEncryptFor(const void* pOwner, const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen,
                                 int32_t iKeyLen, BYTE* pIV);
    static BOOL AesCbcDecryptFor(const void* pOwner, const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen,
                                 int32_t iKeyLen, const BYTE* pIV);
    static BOOL SM4For(const void* pOwner, lpSM4Param pParam, DWORD bEncrypt);
    BOOL SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                BYTE* pIV) override;
    BOOL SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                const BYTE* pIV) override;
    BOOL SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen) override;
    BOOL SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t nLength,
                                int32_t iKeyLen) override;
    BOOL SSLTrans_SM2Encrypt(lpSM2Param pParam) override;
    BOOL SSLTrans_SM2Decrypt(lpSM2Param pParam) override;
    BOOL SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pMd) override;
    BOOL SSLTrans_SM4(lpSM4Param pParam, DWORD bEncrypt) override;
    BOOL SSLTrans_AesGcmEncrypt(BYTE* pOut, DWORD* pOutLen, BYTE* pTag, DWORD dwTagLen, DWORD dwCipher,
                                const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen) override;
    BOOL SSLTrans_AesGcmDecrypt(BYTE* pOut, DWORD* pOutLen, const BYTE* pTag, DWORD dwTagLen, DWORD dwCipher,
                                const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen) override;
    int32_t SSLTrans_RAND_Bytes(BYTE* pBuf, int32_t iCount) override;
    LONG SSLTrans_ctrl(int32_t iCmd, int32_t iLong, void* pArg, int32_t iMissing) override;
    int32_t SSLTrans_ASN1_Encode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize) override;
    int32_t SSLTrans_ASN1_Decode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize) override;
    struct ssl_st* SSLTrans_GetSSL() override;
    struct ssl_ctx_st* SSLTrans_GetSSLCtx() override;

private:
    void InitMembers(DWORD bServerLink, DWORD bDTLS);
    // Before a handshake: a fresh, cleared data buffer.
    BOOL PrepareDataBuf();
    BOOL AcceptWithTimeout(int64_t fdSocket, DWORD dwTimeOut, const char* pSlot);
    // The steps of the three parameter blocks, each with its kind's texts: the side and
    // the block, the verify mode and the file types, the own files named, the CA file
    // loaded, the own files used (by the session object where the kind has one).
    BOOL CheckParamBlock(const SSL_PARAM_TEXTS& t, const SSLParam* p);
    BOOL CheckParamTypes(const SSL_PARAM_TEXTS& t, const SSLParam* p);
    BOOL CheckOwnFiles(const SSL_PARAM_TEXTS& t, const SSLParam* p);
    BOOL LoadCAFile(const SSL_PARAM_TEXTS& t, const SSLParam* p);
    BOOL UseOwnFiles(const SSL_PARAM_TEXTS& t, const SSLParam* p);
    void SetAutoRetry();
    // A refusal in the kind's form: the object first where its texts name it, the
    // session object after the values (the client's texts end with it).
    template <typename... Values>
    BOOL RefuseParam(const SSL_PARAM_TEXTS& t, DWORD dwCode, const char* pText, Values... values);
    // The data buffer and the socket under the session before an accept (the timed one
    // sets the socket non-blocking first); on failure the session is freed.
    BOOL PrepareAccept(int64_t fdSocket, const char* pSlot, bool bTimed);
    // After a server handshake: memory BIOs and the socket noted.
    BOOL FinishAccept(int64_t fdSocket, const char* pSlot);
    int32_t DeliverBuffered(BYTE* pBuf, DWORD dwSize, DWORD* pDrained);
    // Chooses the kind record and copies its context.
    void AttachKind();

    DWORD m_bServer;
    SSL_CTX* m_pSelfCtx;
    SSL_KIND_RECORD* m_pKind;
    SSL* m_pSSL;
    BYTE* m_pDataBuf;
    DWORD m_dwDataBufLen;
    DWORD m_dwDataLen;
    QMT_SOCKET m_iSocket;
    BIO* m_pRecvBIO;
    BIO* m_pSendBIO;
    DWORD m_bDTLS;
    std::recursive_mutex m_csConn;
};

// The TLS server verification callback: OpenSSL's verdict stands.
int ServerVerifyCallback(int iPreverify, X509_STORE_CTX* pStoreCtx);

}  // namespace Kavrin

// ---- flat functions of the SSL layer (objects are CSSLTransInterface pointers) ----
Kavrin::CSSLTransInterface* Interim_CreateSSLTransEx(DWORD dwSSLVersion);
Kavrin::CSSLTransInterface* Interim_CreateSSLServerEx(DWORD dwSSLVersion, DWORD bDTLS);
Kavrin::CSSLTransInterface* Interim_CreateSSLServerGMEx(DWORD dwSSLVersion, DWORD bDTLS);
void Interim_DestroySSLTrans(Kavrin::CSSLTransInterface* pInstance);
BOOL Interim_SetSSLClientParam(Kavrin::CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen);
BOOL Interim_SetSSLServerParam(Kavrin::CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen);
// The block's certificate, key and verify mode on the object's own connection (after
// slot 2), so that listeners sharing the server context each serve their own.
BOOL Interim_SetSSLServerConnParam(Kavrin::CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen);
Kavrin::CSSLTransInterface* Interim_GetCryptionIns();
BOOL Interim_ReleaseSSLLib();

// The core's checked variants: 3 and NULL / 0 before the core is initialised.
Kavrin::CSSLTransInterface* CoreBase_CreateSSLTrans();
Kavrin::CSSLTransInterface* CoreBase_CreateSSLTransEx(DWORD dwSSLVersion);
Kavrin::CSSLTransInterface* CoreBase_CreateSSLServer();
Kavrin::CSSLTransInterface* CoreBase_CreateSSLServerEx(DWORD dwSSLVersion);
void CoreBase_DestroySSLTrans(Kavrin::CSSLTransInterface* pInstance);
BOOL CoreBase_SetSSLClientParam(Kavrin::CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen);
BOOL CoreBase_SetSSLServerParam(Kavrin::CSSLTransInterface* pSSLTrans, const void* pSSLParam, DWORD dwDataLen);

#endif

/*
 * The SSL and crypto object of the core: at most one TLS or DTLS connection,
 * and the stateless crypto operations (ciphers, digests, HMAC, PBKDF2, random
 * bytes, RSA, ECDH, SM2, SM3, SM4, ASN.1 octet strings).
 *
 * OpenSSL is bound at run time; its objects cross this interface by pointer
 * only, under OpenSSL's own structure tags, so no OpenSSL header is needed here.
 */
#ifndef KAVRIN_SSL_TRANS_INTERFACE_H
#define KAVRIN_SSL_TRANS_INTERFACE_H

#include <stddef.h>

#include "kavrin/KavrinExport.h"

// Puts TLS and DTLS connections and crypto operations behind one abstract class: connection state
// stays with the object, while crypto calls take their inputs as arguments. A connection is
// configured first, then shakes hands through a connect or accept call, and only then carries
// data. Traffic runs over a socket given by descriptor, or through memory BIOs, where the caller
// moves the ciphertext itself. SM2 and SM4 take their arguments in records whose sizes are checked
// at compile time.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct bio_st;
struct bio_method_st;
struct x509_store_ctx_st;
struct SHA256state_st;

/* The record of the SM4 operation (and of the crypto interface's SM4 call). */
typedef struct tagSM4_PARAM {
    void* pInterface; /* read only by the crypto interface's dispatcher */
    BYTE* pInputBuf;
    int32_t iInputBufLen;
    BYTE* pOutputBuf;
    // Since no field carries the capacity, pOutputBuf must be large enough beforehand. Block modes
    // work in 16-byte units: 20 input bytes span two blocks, so 32 bytes.
    int32_t iOutputBufLen; /* out: bytes written (not read as a capacity) */
    BYTE* pKey;            /* 16 bytes */
    int32_t iKeyLen;
    BYTE* pIv; /* 16 bytes; not read in ECB mode */
    int32_t iIvLen;
    // Fills offsets 68 to 83 so that dwMode lands at 84. Removing 4 of these bytes would move
    // dwMode to 80, yet tail padding would keep the record at 88 and the size check would still
    // pass.
    BYTE byRes[16];
    DWORD dwMode; /* 0 CBC, 1 ECB, 2 CFB-128, 3 OFB, 4 CTR, 5 CBC */
} SM4_PARAM, *lpSM4Param;

/* The record of the SM2 operations: the first seven fields of the SM4 record. */
typedef struct tagSM2_PARAM {
    void* pInterface;
    BYTE* pInputBuf;
    int32_t iInputBufLen;
    BYTE* pOutputBuf;
    // Set this again before reusing a record, because the previous call replaced the capacity with
    // its byte count. SM2 ciphertext also carries a curve point and a 32-byte digest, so
    // encryption needs more room than the plaintext.
    int32_t iOutputBufLen; /* in: capacity, out: bytes written */
    BYTE* pKey;            /* 65-byte public key to encrypt, 32-byte private key to decrypt */
    int32_t iKeyLen;
} SM2_PARAM, *lpSM2Param;

#define SM4_MODE_CBC 0
#define SM4_MODE_ECB 1
#define SM4_MODE_CFB128 2
#define SM4_MODE_OFB 3
#define SM4_MODE_CTR 4
// A second number for CBC, so code that branches on the mode has to treat 0 and 5 alike.
#define SM4_MODE_CBC2 5

#ifdef __cplusplus
// The sums need 8-byte pointers: the SM4 fields end at 84 + 4 = 88, and the SM2 fields end at 52
// and are padded to 56. With 4-byte pointers the build stops here.
static_assert(sizeof(SM4_PARAM) == 88, "SM4 record");
static_assert(sizeof(SM2_PARAM) == 56, "SM2 record");

namespace Kavrin {

/* OpenSSL callback shapes used by the slots. */
typedef int (*SSLTRANS_VERIFY_CB)(int iPreverify, struct x509_store_ctx_st* pStoreCtx);
// pIn is a list of length-prefixed names without terminators; "h2" arrives as the bytes 02 68 32.
// *ppOut must point into pIn or at memory that outlives the callback, not at a local buffer.
typedef int (*SSLTRANS_ALPN_SELECT_CB)(struct ssl_st* pSSL, const unsigned char** ppOut, unsigned char* pOutLen,
                                       const unsigned char* pIn, unsigned int dwInLen, void* pArg);
typedef int (*SSLTRANS_COOKIE_GENERATE_CB)(struct ssl_st* pSSL, unsigned char* pCookie, unsigned int* pCookieLen);
// Must accept what the generate callback produced for the same peer; a DTLS server uses this echo
// to confirm the client's address before going on with the handshake.
typedef int (*SSLTRANS_COOKIE_VERIFY_CB)(struct ssl_st* pSSL, const unsigned char* pCookie, unsigned int dwCookieLen);

// Callers reach each operation by its place in the virtual table, so inserting, removing or
// reordering a method requires rebuilding every caller and implementation together.
class KAVRIN_EXPORT CSSLTransInterface {
public:
    CSSLTransInterface();
    virtual ~CSSLTransInterface();

    /* connection (1 to 27) */
    virtual const struct ssl_method_st* SSLTrans_SSLv3_method() = 0;
    virtual BOOL SSLTrans_new() = 0;
    virtual BOOL SSLTrans_connect(int64_t fdSocket) = 0;
    virtual BOOL SSLTrans_shutdown() = 0;
    virtual BOOL SSLTrans_accept(int64_t fdSocket) = 0;
    virtual BOOL SSLTrans_accept_with_timeout(int64_t fdSocket, DWORD dwTimeOut) = 0;
    virtual BOOL SSLTrans_SynAccept_with_timeout(int64_t fdSocket, DWORD dwTimeOut) = 0;
    virtual int32_t SSLTrans_write(const BYTE* pData, DWORD dwLen) = 0;
    virtual int32_t SSLTrans_read(BYTE* pBuf, DWORD dwSize, DWORD* pDrained) = 0;
    virtual BOOL SSLTrans_connect_with_timeout(int64_t fdSocket, DWORD dwTimeOut) = 0;
    virtual int32_t SSLTrans_write_with_timeout(int64_t fdSocket, const BYTE* pData, int32_t iLen,
                                                int32_t iTimeOut) = 0;
    virtual int32_t SSLTrans_read_with_timeout(int64_t fdSocket, BYTE* pBuf, int32_t iSize, int32_t iTimeOut) = 0;
    // A chunk of ciphertext may end inside a TLS record, and a record yields plaintext only once
    // it is complete, so input can be consumed without any output.
    virtual int32_t SSLTrans_read_with_BIO(const BYTE* pCipher, DWORD dwCipherLen, BYTE* pBuf, DWORD dwSize,
                                           int32_t* pMore) = 0;
    // dwSize must exceed dwPlainLen because of record overhead. Under TLS 1.3 with AES-GCM, 100
    // bytes become 5 header + 100 + 1 type + 16 tag = 122.
    virtual int32_t SSLTrans_write_with_BIO(const BYTE* pPlain, DWORD dwPlainLen, BYTE* pBuf, DWORD dwSize) = 0;
    virtual struct bio_st* SSLTrans_BIO_new(const struct bio_method_st* pMethod) = 0;
    virtual const struct bio_method_st* SSLTrans_BIO_s_mem() = 0;
    // In OpenSSL the connection takes ownership of both BIOs and frees them with itself; freeing
    // them separately afterwards would be a double free.
    virtual void SSLTrans_set_bio(struct ssl_st* pSSL, struct bio_st* pRead, struct bio_st* pWrite) = 0;
    virtual int32_t SSLTrans_BIO_read(struct bio_st* pBIO, void* pBuf, int32_t iLen) = 0;
    virtual int32_t SSLTrans_BIO_write(struct bio_st* pBIO, const void* pData, int32_t iLen) = 0;
    virtual BOOL SSL_BIO_set_read_write() = 0;
    virtual struct bio_st* SSLTrans_BIO_new_dgram(int32_t iSocket, int32_t iCloseFlag) = 0;
    // Takes the length-prefixed list, not a comma-separated string. OpenSSL's own call returns 0
    // on success here, the reverse of its usual 1.
    virtual int32_t SSLTrans_CTX_set_alpn_protos(const BYTE* pProtos, DWORD dwLen) = 0;
    virtual int32_t SSLTrans_set_alpn_protos(const BYTE* pProtos, DWORD dwLen) = 0;
    virtual BOOL SSLTrans_set_tlsext_host_name(const char* pHostName) = 0;
    virtual void SSLTrans_CTX_set_alpn_select_cb(SSLTRANS_ALPN_SELECT_CB fnSelect, void* pArg) = 0;
    // In OpenSSL the result points into one of the two lists rather than to a copy, so both must
    // stay alive while it is used.
    virtual int32_t SSLTrans_select_next_proto(BYTE** ppOut, BYTE* pOutLen, const BYTE* pServer, DWORD dwServerLen,
                                               const BYTE* pClient, DWORD dwClientLen) = 0;
    virtual void SSLTrans_get0_alpn_selected(const BYTE** ppData, DWORD* pLen) = 0;

    /* certificates and context (28 to 39) */
    virtual int32_t SSLTrans_CTX_use_certificate_file(const char* pFile, int32_t iType) = 0;
    virtual int32_t SSLTrans_CTX_use_PrivateKey_file(const char* pFile, int32_t iType) = 0;
    // Compares the private key with the certificate, so load both first.
    virtual int32_t SSLTrans_CTX_check_private_key() = 0;
    virtual void SSLTrans_CTX_set_verify(int32_t iMode, SSLTRANS_VERIFY_CB fnVerify) = 0;
    virtual int32_t SSLTrans_CTX_load_verify_locations(const char* pCAFile) = 0;
    virtual LONG SSLTrans_CTX_ctrl(int32_t iCmd, int32_t iLong, void* pArg) = 0;
    virtual int32_t SSLTrans_set_cipher_list(const char* pList) = 0;
    virtual int32_t SSLTrans_CTX_set_cipher_list(const char* pList) = 0;
    virtual int32_t SSLTrans_CTX_set_dhparam(void* pUnused) = 0;
    virtual int32_t SSLTrans_CTX_set_ecdhparam() = 0;
    virtual void SSLTrans_CTX_set_cookie_generate_cb(SSLTRANS_COOKIE_GENERATE_CB fnGenerate) = 0;
    virtual void SSLTrans_CTX_set_cookie_verify_cb(SSLTRANS_COOKIE_VERIFY_CB fnVerify) = 0;

    /* digests and key derivation (40 to 50) */
    virtual BYTE* SSLTrans_HMAC_SM3(const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen, BYTE* pMd,
                                    DWORD* pMdLen) = 0;
    virtual BYTE* SSLTrans_HMAC_SHA(DWORD dwType, const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen,
                                    BYTE* pMd, DWORD* pMdLen) = 0;
    // Call Init once, Update for each piece in order, then Final for the 32-byte digest. Feeding
    // "a" and then "bc" gives the same digest as "abc".
    virtual int32_t SSLTrans_SHA256Init(struct SHA256state_st* pCtx) = 0;
    virtual int32_t SSLTrans_SHA256Update(struct SHA256state_st* pCtx, const void* pData, size_t nLen) = 0;
    virtual int32_t SSLTrans_SHA256Final(BYTE* pMd, struct SHA256state_st* pCtx) = 0;
    virtual BYTE* SSLTrans_SHA256(const BYTE* pData, size_t nLen, BYTE* pMd) = 0;
    virtual BYTE* SSLTrans_SHA384(const BYTE* pData, size_t nLen, BYTE* pMd) = 0;
    virtual BYTE* SSLTrans_SHA512(const BYTE* pData, size_t nLen, BYTE* pMd) = 0;
    virtual BYTE* SSLTrans_MD5(const BYTE* pData, size_t nLen, BYTE* pMd) = 0;
    // Cost grows with the output length as well as iIter: a 48-byte key needs two 32-byte blocks,
    // each running all the iterations.
    virtual int32_t SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* pPass, int32_t iPassLen, const BYTE* pSalt,
                                                      int32_t iSaltLen, int32_t iIter, int32_t iKeyLen, BYTE* pOut) = 0;
    virtual int32_t SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* pPass, int32_t iPassLen, const BYTE* pSalt,
                                                   int32_t iSaltLen, int32_t iIter, int32_t iKeyLen, BYTE* pOut) = 0;

    /* public keys and ciphers (51 to 73) */
    virtual BOOL SSLTrans_GenerateECDHPubPriKey(DWORD dwCurve, BYTE* pPoint, DWORD* pPointLen, BYTE* pPriKey,
                                                DWORD* pPriKeyLen, BYTE* pPubKey, DWORD* pPubKeyLen) = 0;
    virtual BOOL SSLTrans_ECDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                              DWORD dwPriKeyLen, const BYTE* pPeerPoint, DWORD dwPeerPointLen) = 0;
    virtual BOOL SSLTrans_ECCDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                               DWORD dwPriKeyLen, const BYTE* pPeerPubKey, DWORD dwPeerPubKeyLen) = 0;
    // Encrypts and decrypts alike, by XOR with a keystream. The counter numbers 64-byte blocks, so
    // resuming at byte 128 means adding 2 to it. Reusing a key, nonce and counter repeats the
    // keystream.
    virtual BOOL SSLTrans_ChaCha20(BYTE* pOut, DWORD* pOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey,
                                   DWORD dwCounter, const BYTE* pNonce) = 0;
    virtual BOOL SSLTrans_GeneralRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    virtual BOOL SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    // Neither a capacity nor a result length is passed, so pOut must have room for the largest
    // plaintext the key allows, which is below the modulus size.
    virtual BOOL SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                              DWORD dwPriKeyLen) = 0;
    virtual BOOL SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                                  DWORD dwPriKeyLen) = 0;
    virtual BOOL SSLTrans_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    // pIV is writable here but const in the decrypt call; keep a copy if the starting IV is needed
    // later.
    virtual BOOL SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                        BYTE* pIV) = 0;
    virtual BOOL SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                        const BYTE* pIV) = 0;
    virtual BOOL SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen,
                                        int32_t iKeyLen) = 0;
    virtual BOOL SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t nLength,
                                        int32_t iKeyLen) = 0;
    virtual BOOL SSLTrans_SM2Encrypt(lpSM2Param pParam) = 0;
    virtual BOOL SSLTrans_SM2Decrypt(lpSM2Param pParam) = 0;
    virtual BOOL SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pMd) = 0;
    virtual BOOL SSLTrans_SM4(lpSM4Param pParam, DWORD bEncrypt) = 0;
    virtual BOOL SSLTrans_AesGcmEncrypt(BYTE* pOut, DWORD* pOutLen, BYTE* pTag, DWORD dwTagLen, DWORD dwCipher,
                                        const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen) = 0;
    // The tag is an input here. Use pOut only after TRUE, since GCM output is unauthenticated
    // until the tag has matched.
    virtual BOOL SSLTrans_AesGcmDecrypt(BYTE* pOut, DWORD* pOutLen, const BYTE* pTag, DWORD dwTagLen, DWORD dwCipher,
                                        const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen) = 0;
    virtual int32_t SSLTrans_RAND_Bytes(BYTE* pBuf, int32_t iCount) = 0;
    virtual LONG SSLTrans_ctrl(int32_t iCmd, int32_t iLong, void* pArg, int32_t iMissing) = 0;
    // Leave room for the DER header: 16 bytes of data become 04 10 plus the data, 18 in all, while
    // 200 bytes need a 3-byte header.
    virtual int32_t SSLTrans_ASN1_Encode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize) = 0;
    virtual int32_t SSLTrans_ASN1_Decode(const BYTE* pData, int32_t iLen, BYTE* pOut, int32_t iSize) = 0;
    // Supplies the connection pointer that calls such as SSLTrans_set_bio take as an argument.
    virtual struct ssl_st* SSLTrans_GetSSL() = 0;
    virtual struct ssl_ctx_st* SSLTrans_GetSSLCtx() = 0;
};

}  // namespace Kavrin
#endif

#endif

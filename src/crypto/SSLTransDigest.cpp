// Digests, HMAC, PBKDF2 and random bytes. Stateless, like the ciphers.
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Computes digests, HMACs, PBKDF2 keys and random bytes by forwarding to the shared COpenSSLAPI
// object. The HMAC and PBKDF2 methods first fetch a digest descriptor and stop with a logged error
// if it is null; the one-shot hashes go straight to the library. SM3 is the exception among the
// plain hashes: it runs through an EVP context that it creates and frees itself. Nothing is kept
// between calls, so a SHA-256 computed in pieces lives in the caller's SHA256state_st and needs
// the order Init, Update, Final.
inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// Digest numbers of the HMAC slot.
#define SSLTRANS_HMAC_SHA256 1
#define SSLTRANS_HMAC_SHA1 2
#define SSLTRANS_HMAC_MD5 3
// Numbers 4 to 6 have no case in SSLTrans_HMAC_SHA, so they end in its default branch and give a
// null result.
#define SSLTRANS_HMAC_SHA384 7

// OpenSSL reports the length through an unsigned int, so it goes into a local first and is then
// copied to the caller's DWORD. The copy happens only on success and only if pOutLen is given;
// after a failure *pOutLen keeps its old value.
BYTE* CallHMAC(const EVP_MD* pMd, const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen, BYTE* pOut,
               DWORD* pOutLen)
{
    unsigned int uLen = 0;
    BYTE* pRet = API()->SSLTrans_HMAC(pMd, pKey, (int)iKeyLen, pData, nLen, pOut, &uLen, (unsigned char*)nullptr);
    if (pRet != nullptr && pOutLen != nullptr) *pOutLen = uLen;
    return pRet;
}

}  // namespace

BYTE* CSSLTrans::SSLTrans_HMAC_SM3(const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen, BYTE* pMd,
                                   DWORD* pMdLen)
{
    // Without a descriptor there is nothing to key the HMAC with, so the method returns before pMd
    // or *pMdLen is touched.
    const EVP_MD* pDigest = API()->SSLTrans_EVP_sm3();
    if (pDigest == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SM3, SSLTrans_EVP_sm3 Failed",
                        P32(this));
        return nullptr;
    }
    return CallHMAC(pDigest, pKey, iKeyLen, pData, nLen, pMd, pMdLen);
}

// Turns the digest number into a descriptor and hands the rest to CallHMAC. With dwType 7 the
// descriptor is SHA-384 and a success writes 48 bytes to pMd, so the buffer must suit the chosen
// digest: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256.
BYTE* CSSLTrans::SSLTrans_HMAC_SHA(DWORD dwType, const void* pKey, int32_t iKeyLen, const BYTE* pData, size_t nLen,
                                   BYTE* pMd, DWORD* pMdLen)
{
    COpenSSLAPI* a = API();
    const EVP_MD* pDigest = nullptr;
    switch (dwType) {
    case SSLTRANS_HMAC_SHA256:
        pDigest = a->SSLTrans_EVP_sha256((const EVP_MD*)nullptr);
        if (pDigest == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_HMAC_SHA, SSLTrans_EVP_sha256 Failed", P32(this));
            return nullptr;
        }
        break;
    case SSLTRANS_HMAC_SHA1:
    case SSLTRANS_HMAC_SHA384:
        // Two numbers share this case, so the number has to be tested again to pick the right
        // digest.
        pDigest = dwType == SSLTRANS_HMAC_SHA1 ? a->SSLTrans_EVP_sha1((const EVP_MD*)nullptr)
                                               : a->SSLTrans_EVP_sha384((const EVP_MD*)nullptr);
        if (pDigest == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_HMAC_SHA, SSLTrans_EVP_sha1 Failed", P32(this));
            return nullptr;
        }
        break;
    case SSLTRANS_HMAC_MD5:
        // The number the core's HMAC-MD5 asks for.
        pDigest = a->SSLTrans_EVP_md5();
        if (pDigest == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_HMAC_SHA, SSLTrans_EVP_md5 Failed", P32(this));
            return nullptr;
        }
        break;
    default:
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SSLHMAC, Invalid enumType[%d]", P32(this),
                        (int)dwType);
        return nullptr;
    }
    return CallHMAC(pDigest, pKey, iKeyLen, pData, nLen, pMd, pMdLen);
}

int32_t CSSLTrans::SSLTrans_SHA256Init(struct SHA256state_st* pCtx) { return API()->SSLTrans_SHA256_Init(pCtx, 0); }

// May be called repeatedly between Init and Final; the pieces are hashed as if they were one
// block.
int32_t CSSLTrans::SSLTrans_SHA256Update(struct SHA256state_st* pCtx, const void* pData, size_t nLen)
{
    return API()->SSLTrans_SHA256_Update(pCtx, pData, nLen, 0);
}

// Writes 32 bytes to pMd and ends the computation; the state needs a new Init before it is used
// again.
int32_t CSSLTrans::SSLTrans_SHA256Final(BYTE* pMd, struct SHA256state_st* pCtx)
{
    return API()->SSLTrans_SHA256_Final(pMd, pCtx, 0);
}

// One-shot form for data that is all in memory; pMd receives 32 bytes.
BYTE* CSSLTrans::SSLTrans_SHA256(const BYTE* pData, size_t nLen, BYTE* pMd)
{
    return API()->SSLTrans_SHA256(pData, nLen, pMd, (unsigned char*)nullptr);
}

// pMd receives 48 bytes.
BYTE* CSSLTrans::SSLTrans_SHA384(const BYTE* pData, size_t nLen, BYTE* pMd)
{
    return API()->SSLTrans_SHA384(pData, nLen, pMd, (unsigned char*)nullptr);
}

// pMd receives 64 bytes.
BYTE* CSSLTrans::SSLTrans_SHA512(const BYTE* pData, size_t nLen, BYTE* pMd)
{
    return API()->SSLTrans_SHA512(pData, nLen, pMd, (unsigned char*)nullptr);
}

// pMd receives 16 bytes.
BYTE* CSSLTrans::SSLTrans_MD5(const BYTE* pData, size_t nLen, BYTE* pMd)
{
    return API()->SSLTrans_MD5(pData, nLen, pMd, (unsigned char*)nullptr);
}

int32_t CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SHA256(const char* pPass, int32_t iPassLen, const BYTE* pSalt,
                                                     int32_t iSaltLen, int32_t iIter, int32_t iKeyLen, BYTE* pOut)
{
    const EVP_MD* pDigest = API()->SSLTrans_EVP_sha256((const EVP_MD*)nullptr);
    if (pDigest == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SHA256, SSLTrans_EVP_sha256 Failed",
                        P32(this));
        return -1;
    }
    // iKeyLen is the wanted output length in bytes, so pOut must hold that many. OpenSSL gives 1
    // for success and 0 for failure, and the missing digest above gives -1, so callers should test
    // for a positive result.
    return API()->SSLTrans_PKCS5_PBKDF2_HMAC(pPass, iPassLen, pSalt, iSaltLen, iIter, pDigest, iKeyLen, pOut, -1);
}

int32_t CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SM3(const char* pPass, int32_t iPassLen, const BYTE* pSalt,
                                                  int32_t iSaltLen, int32_t iIter, int32_t iKeyLen, BYTE* pOut)
{
    const EVP_MD* pDigest = API()->SSLTrans_EVP_sm3();
    if (pDigest == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_PKCS5_PBKDF2_HMAC_SM3, SSLTrans_EVP_sm3 Failed",
                        P32(this));
        return -1;
    }
    return API()->SSLTrans_PKCS5_PBKDF2_HMAC(pPass, iPassLen, pSalt, iSaltLen, iIter, pDigest, iKeyLen, pOut, -1);
}

BOOL CSSLTrans::SSLTrans_SM3(const BYTE* pData, DWORD dwLen, BYTE* pMd)
{
    COpenSSLAPI* a = API();
    EVP_MD_CTX* pCtx = a->SSLTrans_EVP_MD_CTX_new();
    if (pCtx == nullptr) return FALSE;
    (void)a->SSLTrans_EVP_MD_CTX_reset(pCtx);
    // EVP steps give 1; a missing entry's -1 is a failure as well.
    const EVP_MD* pDigest = a->SSLTrans_EVP_sm3();
    // The && chain stops at the first failing step, yet control still reaches the free below. The
    // length pointer may be null because an SM3 digest is always 32 bytes, which pMd must hold.
    BOOL bRet = pDigest != nullptr && a->SSLTrans_EVP_DigestInit_ex(pCtx, pDigest, (ENGINE*)nullptr) > 0 &&
                a->SSLTrans_EVP_DigestUpdate(pCtx, (const void*)pData, (size_t)dwLen) > 0 &&
                a->SSLTrans_EVP_DigestFinal_ex(pCtx, pMd, (unsigned int*)nullptr) > 0;
    a->SSLTrans_EVP_MD_CTX_free(pCtx);
    return bRet;
}

int32_t CSSLTrans::SSLTrans_RAND_Bytes(BYTE* pBuf, int32_t iCount) { return API()->SSLTrans_RAND_Bytes(pBuf, iCount); }

}  // namespace Kavrin

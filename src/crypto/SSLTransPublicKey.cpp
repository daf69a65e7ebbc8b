// Public-key slots: RSA key pairs and private-key decryption, ECDH key pairs and
// shared secrets on P-256, P-384 and the SM2 curve, and SM2 through the binding's
// own SM2 routines. No member is used: calls may run in parallel on one object.
#include <cstring>

#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// The methods below go straight to the table without asking IsSSLLibLoaded, so LoadSSLLib must
// have succeeded before any of them is called.
inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

// These are the curve numbers callers pass in, not OpenSSL's own; CurveOf translates them, for
// example 2 to 415.
#define ECDH_TYPE_SECP_256_R1 2
#define ECDH_TYPE_SECP_384_R1 3
#define ECDH_TYPE_SECP_SM2 16
// Upper limit for an encoded point, a DER private key and a DER public key. The key generation
// slot takes no buffer capacities, so its callers must provide room for what is written, which
// this value bounds.
#define ECDH_ENCODING_MAX 512
// The capacity told to the library for a shared secret. It is far above what the curves here need:
// 32 bytes for P-256 and SM2, 48 for P-384.
#define ECDH_SECRET_MAX 256
#define RSA_PUBLIC_EXPONENT 65537
#define RSA_BLOCK_MAX 1024  // 8192-bit keys; larger moduli are refused
// How much longer a ciphertext is than its message: 65 bytes of C1 plus 32 bytes of C3.
#define SM2_CIPHER_EXTRA 97
#define SM2_C1_LEN 65
#define SM2_C3_LEN 32
// The 32-byte private key followed by the 65-byte public one. That this equals SM2_CIPHER_EXTRA is
// a coincidence; the two must not be merged.
#define SM2_PAIR_LEN 97
#define SM2_PRIVATE_LEN 32
#define SM2_PUBLIC_LEN 65

// The OpenSSL curve of a curve type, or 0.
int CurveOf(DWORD dwType)
{
    switch (dwType) {
    case ECDH_TYPE_SECP_256_R1: return 415;  // prime256v1
    case ECDH_TYPE_SECP_384_R1: return 715;  // secp384r1
    // An older library does not know this curve number; creating the key then fails and
    // NewCurveKey returns null.
    case ECDH_TYPE_SECP_SM2: return 1172;
    default: return 0;
    }
}

// Null stands for an unknown type as well as for a failure in the library, and callers log both
// alike. A key that is returned belongs to the caller, who must release it with EC_KEY_free.
EC_KEY* NewCurveKey(DWORD dwType)
{
    const int iNid = CurveOf(dwType);
    return iNid != 0 ? API()->SSLTrans_EC_KEY_new_by_curve_name(iNid) : nullptr;
}

// An encoding the library allocated: wiped (it may hold a private key) and freed.
void FreeEncoding(unsigned char* p, int iLen)
{
    if (p == nullptr) return;
    // The length comes straight from the encoder and may be 0 or negative after a failure. Without
    // this test a negative one would turn into a huge size_t.
    if (iLen > 0) explicit_bzero(p, (size_t)iLen);
    // The block came from the library's allocator and has to go back to it. The last two arguments
    // are the source file and line OpenSSL accepts for tracing.
    API()->SSLTrans_CRYPTO_free(p, (const char*)nullptr, 0);
}

// The DER of one half of an RSA key, measured first so it never outgrows nMax;
// its length, or -1.
int EncodeRSA(bool bPrivate, const RSA* pRSA, unsigned char* pOut, size_t nMax)
{
    COpenSSLAPI* a = API();
    const int iLen = bPrivate ? a->SSLTrans_i2d_RSAPrivateKey(pRSA, (unsigned char**)nullptr)
                              : a->SSLTrans_i2d_RSAPublicKey(pRSA, (unsigned char**)nullptr);
    // With a null output the calls above only report the length. A 2048-bit key's public half
    // takes 270 bytes with this exponent, its private half roughly 1190, so both fit the 2048 that
    // slot allows.
    if (iLen <= 0 || (size_t)iLen > nMax) return -1;
    // The encoder moves the pointer it is given past the last byte written, so it gets a copy.
    unsigned char* p = pOut;
    const int iWritten = bPrivate ? a->SSLTrans_i2d_RSAPrivateKey(pRSA, &p) : a->SSLTrans_i2d_RSAPublicKey(pRSA, &p);
    // A second pass that differs from the measured length counts as a failure, not as a shorter
    // key.
    return iWritten == iLen ? iLen : -1;
}

// The names one RSA generation slot logs under.
struct RSA_GEN_NAMES {
    // The slot name for the parameter, generation and encoding lines of the log.
    const char* pSlot;
    const char* pNewSlot;  // the slot name of the RSA_new and BN_new lines
};

// Does the work of both RSA generation slots. The two length pointers are written but never read,
// so no capacity is checked against them: each key buffer must have room for nMax bytes. Both
// halves are encoded into local buffers first, and the caller's memory changes only when both have
// succeeded.
BOOL GenerateRSA(const void* pThis, const RSA_GEN_NAMES& n, int iBits, size_t nMax, BYTE* pPubKey, DWORD* pPubKeyLen,
                 BYTE* pPriKey, DWORD* pPriKeyLen)
{
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid Param", P32(pThis), n.pSlot);
        return FALSE;
    }
    COpenSSLAPI* a = API();
    RSA* pRSA = a->SSLTrans_RSA_new();
    if (pRSA == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_RSA_new Failed", P32(pThis), n.pNewSlot);
        return FALSE;
    }
    BIGNUM* pExp = a->SSLTrans_BN_new();
    if (pExp == nullptr) {
        a->SSLTrans_RSA_free(pRSA);
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_BN_new Failed", P32(pThis), n.pNewSlot);
        return FALSE;
    }
    // A failed generation must not reach the encoder as an empty key.
    const bool bGenerated = a->SSLTrans_BN_set_word(pExp, (BN_ULONG)RSA_PUBLIC_EXPONENT) == 1 &&
                            a->SSLTrans_RSA_generate_key_ex(pRSA, iBits, pExp, (BN_GENCB*)nullptr) == 1;
    // The exponent is not needed after generation, so it is released before the outcome is tested
    // and neither path has to remember it.
    a->SSLTrans_BN_free(pExp);
    if (!bGenerated) {
        a->SSLTrans_RSA_free(pRSA);
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_RSA_generate_key_ex Failed", P32(pThis), n.pSlot);
        return FALSE;
    }
    // Both buffers must be at least as large as the biggest nMax passed in, which is 2048; raising
    // that limit means enlarging them too.
    BYTE byPub[2048];
    BYTE byPri[2048];
    const int iPub = EncodeRSA(false, pRSA, byPub, nMax);
    if (iPub < 0) {
        a->SSLTrans_RSA_free(pRSA);
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPublicKey Failed", P32(pThis), n.pSlot);
        return FALSE;
    }
    const int iPri = EncodeRSA(true, pRSA, byPri, nMax);
    // Both halves are encoded or have failed by now, so one release covers the error path and the
    // success path.
    a->SSLTrans_RSA_free(pRSA);
    if (iPri < 0) {
        // A failed encoding may already have written part of the private key.
        explicit_bzero(byPri, sizeof(byPri));
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_i2d_RSAPrivateKey Failed", P32(pThis), n.pSlot);
        return FALSE;
    }
    memcpy(pPubKey, byPub, (size_t)iPub);
    *pPubKeyLen = (DWORD)iPub;
    memcpy(pPriKey, byPri, (size_t)iPri);
    *pPriKeyLen = (DWORD)iPri;
    explicit_bzero(byPri, sizeof(byPri));
    return TRUE;
}

// The uncompressed point in a zeroed buffer of ECDH_ENCODING_MAX bytes: its length,
// or 0 when it cannot be written there.
size_t PointOctets(const EC_GROUP* pGroup, const EC_POINT* pPoint, BYTE* pBuf)
{
    // The uncompressed form is one leading byte, then X and Y at full field width: 1 + 2 * 32 = 65
    // bytes on P-256 and SM2, 1 + 2 * 48 = 97 on P-384.
    memset(pBuf, 0, ECDH_ENCODING_MAX);
    const size_t n = API()->SSLTrans_EC_POINT_point2oct(pGroup, pPoint, POINT_CONVERSION_UNCOMPRESSED, pBuf,
                                                        (size_t)ECDH_ENCODING_MAX, (BN_CTX*)nullptr);
    // The library reports an error as length 0, so callers have a single value to test.
    return n >= 1 && n <= ECDH_ENCODING_MAX ? n : 0;
}

// The texts of one shared-secret computation.
struct ECDH_NAMES {
    // Each text is a complete format string handed to the log as it stands. All take the object
    // address; pOct2Point takes the library's result as a second value, so the placeholders must
    // keep matching the calls in ComputeShared.
    const char* pCurve;
    const char* pDecodeKey;
    const char* pGroup;
    const char* pNewPoint;
    const char* pOct2Point;
    const char* pCompute;
};

// The shared secret (raw X of the shared point) of a DER private key and a peer
// point on the type's curve.
BOOL ComputeShared(const void* pThis, const ECDH_NAMES& n, DWORD dwType, BYTE* pSecret, DWORD* pSecretLen,
                   const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pPoint, size_t nPointLen)
{
    // The callers have already refused null pointers and zero lengths. The capacity of pSecret is
    // not known here: it must hold the full field width of the curve, 48 bytes for P-384.
    COpenSSLAPI* a = API();
    // The key is created on the curve first, so that a DER private key that leaves out its curve
    // parameters can still be decoded.
    EC_KEY* pKey = NewCurveKey(dwType);
    if (pKey == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, n.pCurve, P32(pThis));
        return FALSE;
    }
    // Decoding advances the pointer, so it works on a copy.
    const unsigned char* pDer = pPriKey;
    if (a->SSLTrans_d2i_ECPrivateKey(&pKey, &pDer, (long)dwPriKeyLen) == nullptr) {
        // The key given in stays ours on a failed decoding.
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR, n.pDecodeKey, P32(pThis));
        return FALSE;
    }
    // The group is borrowed from pKey: it is not freed here, and it must not be used after pKey is
    // released.
    const EC_GROUP* pGroup = a->SSLTrans_EC_KEY_get0_group((const EC_KEY*)pKey);
    if (pGroup == nullptr) {
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR, n.pGroup, P32(pThis));
        return FALSE;
    }
    EC_POINT* pPeer = a->SSLTrans_EC_POINT_new(pGroup);
    if (pPeer == nullptr) {
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR, n.pNewPoint, P32(pThis));
        return FALSE;
    }
    BOOL bRet = FALSE;
    // The peer's bytes are read against the private key's group, and the library refuses a point
    // that is not on that curve. A 97-byte P-384 point therefore fails against a P-256 key, which
    // expects 65 bytes.
    const int iRet = a->SSLTrans_EC_POINT_oct2point(pGroup, pPeer, pPoint, nPointLen, (BN_CTX*)nullptr);
    if (iRet < 1) {
        LogModule_Print(LOG_LEVEL_ERR, n.pOct2Point, P32(pThis), iRet);
    } else {
        *pSecretLen = (DWORD)((a->SSLTrans_EC_GROUP_get_degree(pGroup) + 7) / 8);
        // The length set above is the field degree rounded up to whole bytes: (256 + 7) / 8 = 32,
        // (384 + 7) / 8 = 48. With no key derivation function the library writes X padded with
        // leading zeros to that width, so the length does not vary with the value. The result is
        // the number of bytes written, hence the test for less than 1.
        if (a->SSLTrans_ECDH_compute_key((void*)pSecret, (size_t)ECDH_SECRET_MAX, (const EC_POINT*)pPeer,
                                         (const EC_KEY*)pKey, (OPENSSL_ECDH_KDF) nullptr) < 1) {
            LogModule_Print(LOG_LEVEL_ERR, n.pCompute, P32(pThis));
        } else {
            bRet = TRUE;
        }
    }
    // Success and both failures above meet here, so the point and the key are released once on
    // each path.
    a->SSLTrans_EC_POINT_free(pPeer);
    a->SSLTrans_EC_KEY_free(pKey);
    return bRet;
}

}  // namespace

// ---- RSA ------------------------------------------------------------------

BOOL CSSLTrans::SSLTrans_GeneralRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // The first 1024 is the modulus in bits, the second the largest encoding in bytes. The second
    // name is the one logged when RSA_new or BN_new fails.
    return GenerateRSA(this, {"SSLTrans_GeneralRSAKey", "SSLTrans_RSA_new"}, 1024, 1024, pPubKey, pPubKeyLen, pPriKey,
                       pPriKeyLen);
}

BOOL CSSLTrans::SSLTrans_GeneralRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // Again bits first, then bytes: each key buffer must have room for up to 2048 bytes.
    return GenerateRSA(this, {"SSLTrans_GeneralRSAKey2048", "SSLTrans_GeneralRSAKey2048"}, 2048, 2048, pPubKey,
                       pPubKeyLen, pPriKey, pPriKeyLen);
}

// Shared by both decryption slots. On entry *pdwOutLen is the capacity of pOut, on success the
// plaintext length; on failure neither it nor pOut is changed. bQuiet silences just the two errors
// that can follow the decryption itself: bad parameters, an undecodable key and a wrong input
// length are logged regardless.
BOOL CSSLTrans::RSAPrivateDecrypt(const char* pSlot, const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD* pdwOutLen,
                                  const BYTE* pPriKey, DWORD dwPriKeyLen, BOOL bQuiet)
{
    // The upper limit keeps the key length positive when it is cast to long, which has 32 bits on
    // some platforms.
    if (pIn == nullptr || pOut == nullptr || pdwOutLen == nullptr || pPriKey == nullptr || dwPriKeyLen == 0 ||
        dwPriKeyLen > (DWORD)INT32_MAX) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid Param", P32(this), pSlot);
        return FALSE;
    }
    COpenSSLAPI* a = API();
    const unsigned char* pDer = pPriKey;
    RSA* pRSA = a->SSLTrans_d2i_RSAPrivateKey((RSA**)nullptr, &pDer, (long)dwPriKeyLen);
    if (pRSA == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_d2i_RSAPrivateKey Failed", P32(this), pSlot);
        return FALSE;
    }
    // One block of exactly the modulus: anything else is no RSA ciphertext.
    const int iSize = a->SSLTrans_RSA_size((const RSA*)pRSA);
    // A 2048-bit key gives a size of 256, so the ciphertext must have exactly 256 bytes. The limit
    // on iSize also guarantees that the plaintext fits byPlain.
    if (iSize <= 0 || iSize > RSA_BLOCK_MAX || dwInLen != (DWORD)iSize) {
        a->SSLTrans_RSA_free(pRSA);
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Invalid dwInLen[%u], iRSASize[%d]", P32(this), pSlot,
                        dwInLen, iSize);
        return FALSE;
    }
    // Decrypting into a local block lets the plaintext length be compared with the caller's
    // capacity before a byte is copied. PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte
    // block carries 245 at most.
    BYTE byPlain[RSA_BLOCK_MAX];
    const int iLen = a->SSLTrans_RSA_private_decrypt(iSize, pIn, byPlain, pRSA, RSA_PKCS1_PADDING);
    a->SSLTrans_RSA_free(pRSA);
    BOOL bRet = FALSE;
    // Only a negative length is a failure. A length of 0 is an empty plaintext: nothing is copied,
    // the output length becomes 0 and the call succeeds.
    if (iLen < 0) {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, SSLTrans_RSA_private_decrypt Failed", P32(this),
                            pSlot);
        }
    } else if ((DWORD)iLen > *pdwOutLen) {
        if (!bQuiet) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, Output too small, iLen[%d], dwOutLen[%u]", P32(this),
                            pSlot, iLen, *pdwOutLen);
        }
    } else {
        memcpy(pOut, byPlain, (size_t)iLen);
        *pdwOutLen = (DWORD)iLen;
        bRet = TRUE;
    }
    // Reached on all three outcomes, since the block also holds plaintext when the output was too
    // small.
    explicit_bzero(byPlain, sizeof(byPlain));
    return bRet;
}

// The slots' callers hand in an output of the modulus length, which holds any
// PKCS#1 v1.5 plaintext of that key.
BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                             DWORD dwPriKeyLen)
{
    // The input length doubles as the output capacity. The plaintext length that comes back ends
    // in this local variable, because the slot has no parameter for it; a caller must learn it
    // from the data or its protocol.
    DWORD dwOutLen = dwInLen;
    return RSAPrivateDecrypt("SSLTrans_DecryptByPrivateKey", pIn, dwInLen, pOut, &dwOutLen, pPriKey, dwPriKeyLen);
}

BOOL CSSLTrans::SSLTrans_DecryptByPrivateKey2048(DWORD dwInLen, const BYTE* pIn, BYTE* pOut, const BYTE* pPriKey,
                                                 DWORD dwPriKeyLen)
{
    DWORD dwOutLen = dwInLen;
    // The name picks the log text and no key size: the modulus is read from the decoded key, so
    // either slot accepts any key up to RSA_BLOCK_MAX bytes.
    return RSAPrivateDecrypt("SSLTrans_DecryptByPrivateKey2048", pIn, dwInLen, pOut, &dwOutLen, pPriKey, dwPriKeyLen);
}

// ---- ECDH -----------------------------------------------------------------

BOOL CSSLTrans::SSLTrans_GenerateECDHPubPriKey(DWORD dwCurve, BYTE* pPoint, DWORD* pPointLen, BYTE* pPriKey,
                                               DWORD* pPriKeyLen, BYTE* pPubKey, DWORD* pPubKeyLen)
{
    // The public key pair of parameters is left out of this test because it is optional. The
    // lengths are outputs and are not read as capacities.
    if (pPoint == nullptr || pPointLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, Invalid parameter", P32(this));
        return FALSE;
    }
    COpenSSLAPI* a = API();
    EC_KEY* pKey = NewCurveKey(dwCurve);
    if (pKey == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_new_by_curve_name Failed",
                        P32(this));
        return FALSE;
    }
    if (a->SSLTrans_EC_KEY_generate_key(pKey) != 1) {
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_generate_key Failed",
                        P32(this));
        return FALSE;
    }
    // The point belongs to pKey, as does the group used below, so the key has to stay alive until
    // the point is encoded.
    const EC_POINT* pPub = a->SSLTrans_EC_KEY_get0_public_key((const EC_KEY*)pKey);
    if (pPub == nullptr) {
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_KEY_get0_public_key Failed",
                        P32(this));
        return FALSE;
    }
    BYTE byPoint[ECDH_ENCODING_MAX];
    const size_t nPoint = PointOctets(a->SSLTrans_EC_KEY_get0_group((const EC_KEY*)pKey), pPub, byPoint);
    if (nPoint == 0) {
        a->SSLTrans_EC_KEY_free(pKey);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_EC_POINT_point2oct Failed, iLen[%d]",
                        P32(this), (int)nPoint);
        return FALSE;
    }
    *pPointLen = (DWORD)nPoint;
    // The point reaches the caller before the private key is encoded. When a later step fails,
    // pPoint and its length are already filled, so the return value decides whether the set is
    // complete.
    memcpy(pPoint, byPoint, nPoint);

    BOOL bRet = TRUE;
    // Starting from null makes the library allocate the encoding and leave the pointer at its
    // first byte, which FreeEncoding relies on.
    unsigned char* pDer = nullptr;
    const int iPri = a->SSLTrans_i2d_ECPrivateKey((const EC_KEY*)pKey, &pDer);
    // The limit is tested before the copy because the library chose the size itself.
    if (iPri < 1 || iPri > ECDH_ENCODING_MAX) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey, SSLTrans_i2dECPrivateKey Failed, iLen[%d]",
                        P32(this), iPri);
        bRet = FALSE;
    } else {
        *pPriKeyLen = (DWORD)iPri;
        memcpy(pPriKey, pDer, (size_t)iPri);
    }
    // Runs after success and failure alike: an encoding that was too long is wiped as well, and a
    // null pointer is ignored.
    FreeEncoding(pDer, iPri);
    // Just P-256 yields the encoded public key, and only if both pointers are given; for the other
    // curves pPubKey stays untouched and the call can still succeed. The encoding is 91 bytes long
    // and is the form SSLTrans_ECCDHComputeShareKey reads. A failed private key does not skip this
    // step, but bRet stays FALSE.
    if (dwCurve == ECDH_TYPE_SECP_256_R1 && pPubKey != nullptr && pPubKeyLen != nullptr) {
        unsigned char* pSpki = nullptr;
        const int iPub = a->SSLTrans_i2d_EC_PUBKEY((const EC_KEY*)pKey, &pSpki);
        if (iPub < 1 || iPub > ECDH_ENCODING_MAX) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_GenerateECDHPubPriKey SSLTrans_i2dECPubKey Failed, iLen[%d]",
                            P32(this), iPub);
            bRet = FALSE;
        } else {
            *pPubKeyLen = (DWORD)iPub;
            memcpy(pPubKey, pSpki, (size_t)iPub);
        }
        FreeEncoding(pSpki, iPub);
    }
    a->SSLTrans_EC_KEY_free(pKey);
    return bRet;
}

// Takes the peer's key as a bare point, the form SSLTrans_GenerateECDHPubPriKey writes to pPoint,
// and passes it on to ComputeShared unchanged.
BOOL CSSLTrans::SSLTrans_ECDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                             DWORD dwPriKeyLen, const BYTE* pPeerPoint, DWORD dwPeerPointLen)
{
    // Type 0 is refused here; any other unknown type gets as far as NewCurveKey and fails there.
    if (dwCurve == 0 || pSecret == nullptr || pSecretLen == nullptr || pPriKey == nullptr || dwPriKeyLen == 0 ||
        pPeerPoint == nullptr || dwPeerPointLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, Invalid parameter", P32(this));
        return FALSE;
    }
    // Filled by position, so the texts must stay in the order of the fields in ECDH_NAMES.
    static const ECDH_NAMES kNames = {
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_EC_KEY_new_by_curve_name Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_d2i_ECPrivateKey Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_EC_KEY_get0_group Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_EC_POINT_new Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_EC_POINT_oct2point Failed, iRet[%d]",
        "[0x%X]CSSLTrans::SSLTrans_ECDHComputeShareKey, SSLTrans_ECDH_compute_key Failed"};
    return ComputeShared(this, kNames, dwCurve, pSecret, pSecretLen, pPriKey, dwPriKeyLen, pPeerPoint, dwPeerPointLen);
}

// Takes the peer's key as a DER public key instead of a bare point. It is decoded and turned into
// an uncompressed point, and from there the path is the same as for SSLTrans_ECDHComputeShareKey.
BOOL CSSLTrans::SSLTrans_ECCDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                              DWORD dwPriKeyLen, const BYTE* pPeerPubKey, DWORD dwPeerPubKeyLen)
{
    if (dwCurve == 0 || pSecret == nullptr || pSecretLen == nullptr || pPriKey == nullptr || dwPriKeyLen == 0 ||
        pPeerPubKey == nullptr || dwPeerPubKeyLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, Invalid parameter", P32(this));
        return FALSE;
    }
    COpenSSLAPI* a = API();
    const unsigned char* pDer = pPeerPubKey;
    // With null as the first argument the library creates the key, on the curve the encoding
    // names. dwCurve plays no part yet.
    EC_KEY* pPeer = a->SSLTrans_d2i_EC_PUBKEY((EC_KEY**)nullptr, &pDer, (long)dwPeerPubKeyLen);
    if (pPeer == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_d2iECPubKey fail",
                        P32(this));
        return FALSE;
    }
    const EC_POINT* pPub = a->SSLTrans_EC_KEY_get0_public_key((const EC_KEY*)pPeer);
    if (pPub == nullptr) {
        a->SSLTrans_EC_KEY_free(pPeer);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey SSLTrans_EC_KEY_get0_public_key Failed.",
                        P32(this));
        return FALSE;
    }
    const EC_GROUP* pGroup = a->SSLTrans_EC_KEY_get0_group((const EC_KEY*)pPeer);
    if (pGroup == nullptr) {
        a->SSLTrans_EC_KEY_free(pPeer);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_KEY_get0_group Failed.",
                        P32(this));
        return FALSE;
    }
    BYTE byPoint[ECDH_ENCODING_MAX];
    // Encoded with the peer's own group. Whether that curve matches the private key shows later,
    // when ComputeShared reads the bytes against its own group: a P-256 point has the 65 bytes SM2
    // expects but does not lie on the SM2 curve, so it is refused.
    const size_t nPoint = PointOctets(pGroup, pPub, byPoint);
    // The point and the group are borrowed from pPeer, so it can go only now that the bytes are in
    // byPoint.
    a->SSLTrans_EC_KEY_free(pPeer);
    if (nPoint == 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey SSLTrans_EC_POINT_point2oct Failed, Retlen[%d].", P32(this),
            (int)nPoint);
        return FALSE;
    }
    static const ECDH_NAMES kNames = {
        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_KEY_new_by_curve_name Failed.",
        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_d2i_ECPrivateKey Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_KEY_get0_group Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_POINT_new Failed",
        "[0x%X]CSSLTrans::SSLTrans_ECCDHComputeShareKey, SSLTrans_EC_POINT_oct2point Failed, iRet[%d]",
        "[0x%X]CSSLTrans::SSLTrans_Gener_ECDH_PublicKey, SSLTrans_ECDH_compute_key Failed"};
    return ComputeShared(this, kNames, dwCurve, pSecret, pSecretLen, pPriKey, dwPriKeyLen, byPoint, nPoint);
}

// ---- SM2 ------------------------------------------------------------------

BOOL CSSLTrans::SSLTrans_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // As in the other generation slots the lengths are outputs only: the caller must provide 65
    // bytes for the public key and 32 for the private one.
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_GenerateSM2Key, Invalid Param", P32(this));
        return FALSE;
    }
    // One block for both keys: bytes 0 to 31 are the private key, bytes 32 to 96 the public one.
    BYTE byPair[SM2_PAIR_LEN];
    memset(byPair, 0, sizeof(byPair));
    if (!API()->SSLTrans_SM2CreateKeyPair(byPair)) {
        // Wiped on failure too, since the routine may have written part of a private key before it
        // gave up.
        explicit_bzero(byPair, sizeof(byPair));
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_GenerateSM2Key Failed", P32(this));
        return FALSE;
    }
    memcpy(pPubKey, byPair + SM2_PRIVATE_LEN, SM2_PUBLIC_LEN);
    *pPubKeyLen = SM2_PUBLIC_LEN;
    memcpy(pPriKey, byPair, SM2_PRIVATE_LEN);
    *pPriKeyLen = SM2_PRIVATE_LEN;
    explicit_bzero(byPair, sizeof(byPair));
    return TRUE;
}

// On entry iOutputBufLen is the capacity of the output, afterwards the ciphertext size. The output
// is C1 at offset 0, C3 at 65 and the encrypted message from 97 on, the same layout
// SSLTrans_SM2Decrypt expects.
BOOL CSSLTrans::SSLTrans_SM2Encrypt(lpSM2Param pParam)
{
    if (pParam == nullptr || pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->pKey == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Encrypt, Invalid Param", P32(this));
        return FALSE;
    }
    // No empty message, and no length whose ciphertext size does not fit.
    if (pParam->iInputBufLen <= 0 || pParam->iInputBufLen > INT32_MAX - SM2_CIPHER_EXTRA) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Encrypt, Invalid iInputBufLen[%d]", P32(this),
                        pParam->iInputBufLen);
        return FALSE;
    }
    // A 16-byte message needs 16 + 97 = 113 bytes. The upper limit above keeps this sum from
    // overflowing.
    const int32_t iNeeded = pParam->iInputBufLen + SM2_CIPHER_EXTRA;
    if (pParam->iOutputBufLen < iNeeded) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Encrypt, lpSM2Param->iOutputBufLen[%d]", P32(this),
                        pParam->iOutputBufLen);
        return FALSE;
    }
    BYTE* pOut = pParam->pOutputBuf;
    // The three output pointers all lead into the one buffer. No capacity goes along with them, so
    // the size test above is what keeps the writes inside it.
    const BOOL bRet = API()->SSLTrans_SM2Encrypt(pParam->pInputBuf, pParam->iInputBufLen, pParam->pKey, pOut,
                                                 pOut + SM2_C1_LEN, pOut + SM2_CIPHER_EXTRA);
    // Set whatever bRet is, so the return value alone tells whether the buffer holds a ciphertext.
    pParam->iOutputBufLen = iNeeded;
    return bRet;
}

// The reverse of SSLTrans_SM2Encrypt, with the same parameter block: iOutputBufLen is the capacity
// on entry and the message length afterwards.
BOOL CSSLTrans::SSLTrans_SM2Decrypt(lpSM2Param pParam)
{
    if (pParam == nullptr || pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->pKey == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Decrypt, Invalid Param", P32(this));
        return FALSE;
    }
    // C1 and C3 alone carry no message: nothing to decrypt.
    if (pParam->iInputBufLen <= SM2_CIPHER_EXTRA) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Decrypt, Invalid iInputBufLen[%d]", P32(this),
                        pParam->iInputBufLen);
        return FALSE;
    }
    // At least 1 after the test above, which also makes the cast to DWORD below lossless: 113
    // bytes of input give a 16-byte message.
    const int32_t iPlain = pParam->iInputBufLen - SM2_CIPHER_EXTRA;
    if (pParam->iOutputBufLen < iPlain) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM2Decrypt, lpSM2Param->iOutputBufLen[%d]", P32(this),
                        pParam->iOutputBufLen);
        return FALSE;
    }
    const BYTE* pIn = pParam->pInputBuf;
    // The input is split at the offsets the encryption wrote, and only the length of the encrypted
    // message is passed, as C1 and C3 have fixed sizes.
    const BOOL bRet = API()->SSLTrans_SM2Decrypt(pIn, pIn + SM2_C1_LEN, pIn + SM2_CIPHER_EXTRA, (DWORD)iPlain,
                                                 pParam->pKey, pParam->pOutputBuf);
    // As in encryption the length is set even when bRet is FALSE, so it is no sign of success.
    pParam->iOutputBufLen = iPlain;
    return bRet;
}

}  // namespace Kavrin

// The core's flat crypto functions: digests (raw and as hexadecimal text), HMAC,
// ChaCha20 and the ECDH share keys on the shared crypto object, then the Base64, ASN.1,
// crypto-interface, SM2, SM4, key-holder and CRC-32 forwards. None checks the
// initialisation; the shared object is not there before the core is initialised.
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "crypto/Base64Asn1.h"
#include "crypto/KeyHolders.h"
#include "crypto/SSLTrans.h"
#include "crypto/TarnEncrypt.h"
#include "kavrin/SSLTransInterface.h"
#include "Module/Log/LogModule.h"

using Kavrin::CSSLTransInterface;

namespace {

// These lengths size the local buffers of the hexadecimal variants, into which the digest
// functions write without being told a size: a value below the digest's true length would let them
// write past the buffer. The text is twice as long, so MD5's 16 bytes become 32 characters.
#define CORE_MD5_LEN 16
#define CORE_SM3_LEN 32
#define CORE_SHA256_LEN 32

// Digest numbers of the crypto object's HMAC operation.
#define CORE_HMAC_SHA256 1
#define CORE_HMAC_MD5 3

// The shared crypto object, or NULL after "<function>, Interim_GetCryptionIns Failed".
CSSLTransInterface* CryptoFor(const char* pFunction)
{
    // When there is no object only a log line is written; the last error is not set here, unlike
    // after the parameter failures of ArgsOk.
    CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
    if (pCrypto == nullptr) LogModule_Print(LOG_LEVEL_ERR, "%s, Interim_GetCryptionIns Failed", pFunction);
    return pCrypto;
}

// Data may be absent only when there are none; the digest needs somewhere to go.
bool ArgsOk(const char* pFunction, const void* pData, int64_t llLen, const void* pOut)
{
    // llLen is 64 bits wide so that both length types of the callers keep their value: a DWORD of
    // 0xFFFFFFFF arrives as 4294967295 and is accepted, an int32_t of -1 arrives as -1 and is
    // refused. A null pData passes with length 0, and DataOrEmpty then gives it an address.
    if (pOut == nullptr || llLen < 0 || (pData == nullptr && llLen > 0)) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, pData[0x%X], iLen[%lld], pOut[0x%X]", pFunction, P32(pData),
                        (long long)llLen, P32(pOut));
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return false;
    }
    return true;
}

// An empty input still needs a readable address for OpenSSL.
const BYTE* DataOrEmpty(const void* pData)
{
    // Static, so the address stays valid after the return. It stands for zero bytes of input, so
    // ArgsOk must first have refused a null pointer with a length above 0: the digest would
    // otherwise read past this single byte.
    static const BYTE s_byEmpty = 0;
    return pData != nullptr ? static_cast<const BYTE*>(pData) : &s_byEmpty;
}

// Expects arguments that ArgsOk has passed and room for 16 bytes in pOut; it checks neither. The
// object reports failure by a null pointer here and in DigestSHA256, but by a false value in
// DigestSM3.
BOOL DigestMD5(const char* pFunction, const void* pData, DWORD dwLen, BYTE* pOut)
{
    CSSLTransInterface* pCrypto = CryptoFor(pFunction);
    if (pCrypto == nullptr) return FALSE;
    if (pCrypto->SSLTrans_MD5(DataOrEmpty(pData), dwLen, pOut) == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, SSLTrans_MD5 Failed", pFunction);
        return FALSE;
    }
    return TRUE;
}

// Writes 32 bytes, as many as DigestSHA256, so a mix-up of the two shows only in the value and not
// in the length.
BOOL DigestSM3(const char* pFunction, const void* pData, DWORD dwLen, BYTE* pOut)
{
    CSSLTransInterface* pCrypto = CryptoFor(pFunction);
    if (pCrypto == nullptr) return FALSE;
    if (!pCrypto->SSLTrans_SM3(DataOrEmpty(pData), dwLen, pOut)) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, SSLTrans_SM3 Failed", pFunction);
        return FALSE;
    }
    return TRUE;
}

BOOL DigestSHA256(const char* pFunction, const void* pData, DWORD dwLen, BYTE* pOut)
{
    CSSLTransInterface* pCrypto = CryptoFor(pFunction);
    if (pCrypto == nullptr) return FALSE;
    if (pCrypto->SSLTrans_SHA256(DataOrEmpty(pData), dwLen, pOut) == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, SSLTrans_SHA256 Failed", pFunction);
        return FALSE;
    }
    return TRUE;
}

// Shared body of both HMAC entry points. dwType picks the digest and with it how much is written
// to pOut, 16 bytes for MD5 and 32 for SHA-256; no size is passed in, so the caller's buffer must
// fit the digest chosen.
BOOL Hmac(const char* pFunction, DWORD dwType, const void* pKey, DWORD dwKeyLen, const void* pData, int64_t llLen,
          BYTE* pOut)
{
    if (!ArgsOk(pFunction, pData, llLen, pOut)) return FALSE;
    // An empty key is allowed, and DataOrEmpty supplies its address. The upper bound belongs to
    // the cast below: a length of 0x80000000 would turn into a negative int32_t.
    if ((pKey == nullptr && dwKeyLen > 0) || dwKeyLen > INT32_MAX) {
        return MODULE_FAIL(CORE_ERR_PARAM, "%s, Invalid Param, pKey[0x%X], dwKeyLen[%u]", pFunction, P32(pKey),
                           dwKeyLen);
    }
    CSSLTransInterface* pCrypto = CryptoFor(pFunction);
    if (pCrypto == nullptr) return FALSE;
    // Takes the length of the result, which is not passed on because it follows from dwType.
    DWORD dwMdLen = 0;
    if (pCrypto->SSLTrans_HMAC_SHA(dwType, DataOrEmpty(pKey), (int32_t)dwKeyLen, DataOrEmpty(pData), (size_t)llLen,
                                   pOut, &dwMdLen) == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, SSLTrans_HMAC_SHA Failed", pFunction);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// ---- digests --------------------------------------------------------------

BOOL CoreBase_MD5(const void* pData, DWORD dwLen, char* pOut, DWORD bUpper)
{
    if (!ArgsOk("CoreBase_MD5", pData, dwLen, pOut)) return FALSE;
    // The raw digest is held here first, so a digest that fails leaves the caller's text buffer
    // untouched.
    BYTE byDigest[CORE_MD5_LEN];
    if (!DigestMD5("CoreBase_MD5", pData, dwLen, byDigest)) return FALSE;
    // bUpper is a DWORD, so a value such as 2 is first brought down to TRUE.
    Utils_WriteHex(byDigest, CORE_MD5_LEN, bUpper != 0 ? TRUE : FALSE, pOut);
    return TRUE;
}

BOOL CoreBase_MD5Raw(const void* pData, DWORD dwLen, BYTE* pOut)
{
    if (!ArgsOk("CoreBase_MD5", pData, dwLen, pOut)) return FALSE;
    return DigestMD5("CoreBase_MD5", pData, dwLen, pOut);
}

BOOL CoreBase_SM3_Original(const void* pData, DWORD dwLen, BYTE* pOut)
{
    if (!ArgsOk("CoreBase_SM3_Original", pData, dwLen, pOut)) return FALSE;
    return DigestSM3("CoreBase_SM3_Original", pData, dwLen, pOut);
}

BOOL CoreBase_SM3HexStr(const void* pData, DWORD dwLen, char* pOut)
{
    if (!ArgsOk("CoreBase_SM3HexStr", pData, dwLen, pOut)) return FALSE;
    BYTE byDigest[CORE_SM3_LEN];
    if (!DigestSM3("CoreBase_SM3HexStr", pData, dwLen, byDigest)) return FALSE;
    Utils_WriteHex(byDigest, CORE_SM3_LEN, FALSE, pOut);
    // The terminator lands at index 64, behind the 64 hexadecimal characters, so pOut needs at
    // least 65 bytes.
    pOut[2 * CORE_SM3_LEN] = '\0';
    return TRUE;
}

BOOL CoreBase_StrSHA256(const void* pData, int32_t iLen, BYTE* pOut)
{
    // iLen is tested while still signed: -1 is refused here, whereas the cast to DWORD below would
    // make it a length of 4294967295.
    if (!ArgsOk("CoreBase_StrSHA256", pData, iLen, pOut)) return FALSE;
    return DigestSHA256("CoreBase_StrSHA256", pData, (DWORD)iLen, pOut);
}

BOOL CoreBase_SHA256HexStr(const void* pData, DWORD dwLen, char* pOut)
{
    if (!ArgsOk("CoreBase_SHA256HexStr", pData, dwLen, pOut)) return FALSE;
    BYTE byDigest[CORE_SHA256_LEN];
    if (!DigestSHA256("CoreBase_SHA256HexStr", pData, dwLen, byDigest)) return FALSE;
    Utils_WriteHex(byDigest, CORE_SHA256_LEN, FALSE, pOut);
    pOut[2 * CORE_SHA256_LEN] = '\0';
    return TRUE;
}

// ---- HMAC -----------------------------------------------------------------

BOOL CoreBase_HMAC_MD5_Encrypt(const void* pData, DWORD dwLen, const void* pKey, DWORD dwKeyLen, BYTE* pOut)
{
    // This signature takes the data before the key, while Hmac and CoreBase_HMAC_SHA256 take the
    // key first. Both are const void* with an integer length, so swapped arguments still compile
    // and merely give a wrong HMAC.
    return Hmac("CoreBase_HMAC_MD5_Encrypt", CORE_HMAC_MD5, pKey, dwKeyLen, pData, dwLen, pOut);
}

BOOL CoreBase_HMAC_SHA256(const void* pKey, DWORD dwKeyLen, const void* pData, int32_t iLen, BYTE* pOut, int32_t iFlag)
{
    // Only flag 0 asks for the HMAC; any other value computes nothing, and the
    // caller must not take its untouched output for a result.
    if (iFlag != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CoreBase_HMAC_SHA256, Invalid iFlag[%d]", iFlag);
    }
    return Hmac("CoreBase_HMAC_SHA256", CORE_HMAC_SHA256, pKey, dwKeyLen, pData, iLen, pOut);
}

// ---- ciphers and share keys -----------------------------------------------

BOOL CoreBase_CHACHA20(BYTE* pOut, DWORD* pOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey, DWORD dwCounter,
                       const BYTE* pNonce)
{
    CSSLTransInterface* pCrypto = CryptoFor("CoreBase_CHACHA20");
    if (pCrypto == nullptr) return FALSE;
    // ChaCha20 XORs its input with a key stream, so one call serves both encryption and
    // decryption, given the same key, counter and nonce. The arguments go to the object as they
    // come, and a failure is not logged at this level.
    return pCrypto->SSLTrans_ChaCha20(pOut, pOutLen, pIn, dwInLen, pKey, dwCounter, pNonce);
}

BOOL CoreBase_ECDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                  DWORD dwPriKeyLen, const BYTE* pPeerPoint, DWORD dwPeerPointLen)
{
    CSSLTransInterface* pCrypto = CryptoFor("CoreBase_ECDHComputeShareKey");
    if (pCrypto == nullptr) return FALSE;
    if (!pCrypto->SSLTrans_ECDHComputeShareKey(dwCurve, pSecret, pSecretLen, pPriKey, dwPriKeyLen, pPeerPoint,
                                               dwPeerPointLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_ECDHComputeShareKey, SSLTrans_ECDHComputeShareKey Failed");
        return FALSE;
    }
    return TRUE;
}

// The parameter types are the same as those of CoreBase_ECDHComputeShareKey, but another operation
// of the object is called, so using one in place of the other compiles without a warning.
BOOL CoreBase_ECCDHComputeShareKey(DWORD dwCurve, BYTE* pSecret, DWORD* pSecretLen, const BYTE* pPriKey,
                                   DWORD dwPriKeyLen, const BYTE* pPeerPubKey, DWORD dwPeerPubKeyLen)
{
    CSSLTransInterface* pCrypto = CryptoFor("CoreBase_ECDHComputeShareKey");
    if (pCrypto == nullptr) return FALSE;
    if (!pCrypto->SSLTrans_ECCDHComputeShareKey(dwCurve, pSecret, pSecretLen, pPriKey, dwPriKeyLen, pPeerPubKey,
                                                dwPeerPubKeyLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_ECDHComputeShareKey, SSLTrans_ECDHComputeShareKey Failed");
        return FALSE;
    }
    return TRUE;
}

// ---- Base64 and ASN.1 ---------------------------------------------------------

int32_t CoreBase_Base64Encode(const BYTE* pIn, int32_t iLen, char* pOut, int32_t iOutSize)
{
    // The output needs room for the line breaks too: 100 bytes make 34 groups of four, 136
    // characters, and with one CR LF 138. A caller that wants a C string adds the terminator
    // itself.
    return Base64Encode(pIn, iLen, pOut, iOutSize);
}

int32_t CoreBase_Base64Decode(const char* pText, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    // The uncounted zero byte needs room as well: text that decodes to 3 bytes needs a dwOutSize
    // of at least 4 and returns 3.
    return Base64Decode(pText, dwLen, pOut, dwOutSize);
}

// Same decoder with the output before the text length; whether the second argument is a number or
// a pointer picks the overload. The last two parameters are both DWORD, text length first and room
// in pOut second, so the compiler cannot catch a swap.
int32_t CoreBase_Base64Decode(const char* pText, BYTE* pOut, DWORD dwLen, DWORD dwOutSize)
{
    return Base64Decode(pText, dwLen, pOut, dwOutSize);
}

int32_t CoreBase_ASN1Encode(const BYTE* pIn, int32_t iLen, BYTE* pOut, DWORD dwOutSize)
{
    // For 16 bytes the envelope takes 22: two to open the SEQUENCE, two for the OCTET STRING's tag
    // and length, the content, and two zero bytes. Contents above 127 bytes need a longer length
    // field, so 200 bytes take 207.
    return ASN1_Encode(pIn, iLen, pOut, dwOutSize);
}

int32_t CoreBase_ASN1Decode(const BYTE* pIn, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    return ASN1_Decode(pIn, dwLen, pOut, dwOutSize);
}

// ---- the crypto interface, SM2, SM4, the key holders, CRC-32 ---------------

using Kavrin::CTarnCryptInterface;

// An object obtained here is given back through CoreBase_DestroyTARNEncrypt.
CTarnCryptInterface* CoreBase_CreateTARNEncrypt() { return Interim_CreateTARNEncrypt(); }

void CoreBase_DestroyTARNEncrypt(CTarnCryptInterface* pEncrypt) { Interim_DestroyTARNEncrypt(pEncrypt); }

BOOL CoreBase_EncryptByAesCbc(lpAesParam pParam) { return Interim_EncryptByAesCbc(pParam); }

BOOL CoreBase_DecryptByAesCbc(lpAesParam pParam) { return Interim_DecryptByAesCbc(pParam); }

// ECB does not chain blocks: under one key, equal plaintext blocks give equal ciphertext blocks.
BOOL CoreBase_EncryptByAesEcb(lpAesParam pParam) { return Interim_EncryptByAesEcb(pParam); }

BOOL CoreBase_DecryptByAesEcb(lpAesParam pParam) { return Interim_DecryptByAesEcb(pParam); }

// No size is given for pOutputBuf and no length comes back, so the caller must provide enough room
// beforehand and know how long the plaintext is.
BOOL CoreBase_DecryptByPrivateKey(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                  BYTE* pOutputBuf)
{
    return Interim_DecryptByPrivateKey(pInterface, iInputBufLen, pInputBuf, pOutputBuf);
}

BOOL CoreBase_DecryptByPrivateKey2048(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                      BYTE* pOutputBuf)
{
    return Interim_DecryptByPrivateKey2048(pInterface, iInputBufLen, pInputBuf, pOutputBuf);
}

// Takes the private key as bytes instead of an interface object. The input pointer comes before
// its length here, the reverse of the two functions above.
BOOL CoreBase_DecryptByPrivateKeyEx(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                    BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Interim_DecryptByPrivateKeyEx(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

BOOL CoreBase_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                                        DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Interim_DecryptByPrivateKeyEx2048(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

// The int32_t of the inner call is returned unchanged, so the result is not a BOOL like that of
// the RSA forms.
int32_t CoreBase_DecryptBySM2PrivateKey(CTarnCryptInterface* pInterface, const BYTE* pInputBuf, DWORD iInputBufLen,
                                        BYTE* pOutputBuf, DWORD iOutBufLen)
{
    return Interim_DecryptBySM2PrivateKey(pInterface, pInputBuf, iInputBufLen, pOutputBuf, iOutBufLen);
}

// One inner function serves both directions, for SM2 and for SM4 alike: 1 encrypts, 0 decrypts.
BOOL CoreBase_SM2Encrypt(lpSM2Param pParam) { return Interim_SM2(pParam, 1); }

BOOL CoreBase_SM2Decrypt(lpSM2Param pParam) { return Interim_SM2(pParam, 0); }

BOOL CoreBase_SM4Encrypt(lpSM4Param pParam) { return Interim_SM4(pParam, 1); }

BOOL CoreBase_SM4Decrypt(lpSM4Param pParam) { return Interim_SM4(pParam, 0); }

BOOL CoreBase_GenerateECDHKey(DWORD dwCurveType, ECDH_KEY_INFO* pKeyInfo)
{
    return Interim_GenerateECDHKey(dwCurveType, pKeyInfo);
}

BOOL CoreBase_GeneratePublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GeneratePublicKey(pInterface, pKey, pKeyLen);
}

BOOL CoreBase_GeneratePublicKey2048(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GeneratePublicKey2048(pInterface, pKey, pKeyLen);
}

// Both halves of the pair go into the caller's buffers, so wiping the private key after use is up
// to the caller.
BOOL CoreBase_GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateRSAKey(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateRSAKey2048(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateSM2PublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GenerateSM2PublicKey(pInterface, pKey, pKeyLen);
}

// The checksum comes back through pResult because 0 is a valid CRC-32; the return value tells only
// success or failure.
BOOL CoreBase_CRC32(DWORD dwInitCrc, const BYTE* pBuf, DWORD dwLen, DWORD* pResult)
{
    return Interim_CRC32(dwInitCrc, pBuf, dwLen, pResult);
}

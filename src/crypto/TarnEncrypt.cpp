// The crypto interface object and its flat functions. Operations without a key of
// their own run on the shared crypto object; RSA, SM2 and key generation on a
// short-lived client SSL object.
#include "crypto/TarnEncrypt.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "crypto/CryptoCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "ZlibAPI.h"
#include "crypto/KeyHolders.h"
#include "crypto/SSLTrans.h"

using Kavrin::CSSLTrans;
using Kavrin::CSSLTransInterface;
using Kavrin::CTarnCryptInterface;
using Kavrin::CTARNEncrypt;

namespace {

#define AES_BLOCK 16
// SM4 is defined with a 128-bit key and a 128-bit block, so key and IV are both exactly 16 bytes.
// The SM4 method compares with == and accepts neither a shorter nor a longer one.
#define SM4_KEY_LEN 16
#define SM4_IV_LEN 16
#define RSA_OUT_MAX 1024

// A client SSL object for one operation, destroyed on every way out.
class CTempSSL {
public:
    CTempSSL() : m_p(Interim_CreateSSLTransEx(0)) {}
    ~CTempSSL()
    {
        // A failed creation leaves m_p null, and then there is nothing to destroy.
        if (m_p != nullptr) Interim_DestroySSLTrans(m_p);
    }
    // The object owns its SSL object alone. A copy would hold the same pointer, and the second
    // destructor would destroy it again.
    CTempSSL(const CTempSSL&) = delete;
    CTempSSL& operator=(const CTempSSL&) = delete;
    // Null when creation failed, so each user tests it before the first call. The pointer is
    // borrowed and ends with this object, at the end of the enclosing scope.
    CSSLTransInterface* Get() const { return m_p; }

private:
    CSSLTransInterface* m_p;
};

// A crypto interface object for one operation.
class CTempTarn {
public:
    // Goes through the same factory that outside callers use, so the object also starts with every
    // key length at 0 and wipes its keys when destroyed.
    CTempTarn() : m_p(Interim_CreateTARNEncrypt()) {}
    ~CTempTarn()
    {
        // The test is needed here because Interim_DestroyTARNEncrypt asserts and logs an error on
        // null.
        if (m_p != nullptr) Interim_DestroyTARNEncrypt(m_p);
    }
    CTempTarn(const CTempTarn&) = delete;
    CTempTarn& operator=(const CTempTarn&) = delete;
    CTarnCryptInterface* Get() const { return m_p; }

private:
    CTarnCryptInterface* m_p;
};

// Rounds up to whole 16-byte blocks: 20 gives 35 / 16 * 16 = 32, and 32 stays 32. The sum is taken
// in 64 bits so that adding 15 cannot wrap. Above 0xFFFFFFF0 the rounded value is 2^32, which the
// cast turns into 0, so RunAes tests its upper bound before calling this.
inline DWORD RoundUpToBlock(DWORD dwLen) { return (DWORD)(((uint64_t)dwLen + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK); }

}  // namespace

namespace Kavrin {

// Every key starts cleared with length 0. The length, not the bytes, says whether a key is there:
// RunAes refuses to work while m_dwAesKeyLen is 0.
CTARNEncrypt::CTARNEncrypt()
{
    memset(m_byRSAPriKey, 0, sizeof(m_byRSAPriKey));
    memset(m_byRSAPubKey, 0, sizeof(m_byRSAPubKey));
    m_dwRSAPriKeyLen = 0;
    m_dwRSAPubKeyLen = 0;
    memset(m_byAesKey, 0, sizeof(m_byAesKey));
    m_dwAesKeyLen = 0;
    memset(m_byAesIv, 0, sizeof(m_byAesIv));
    m_dwAesIvLen = 0;
    memset(m_byRSA2048PriKey, 0, sizeof(m_byRSA2048PriKey));
    memset(m_byRSA2048PubKey, 0, sizeof(m_byRSA2048PubKey));
    m_dwRSA2048PriKeyLen = 0;
    m_dwRSA2048PubKeyLen = 0;
    memset(m_bySM2PriKey, 0, sizeof(m_bySM2PriKey));
    memset(m_bySM2PubKey, 0, sizeof(m_bySM2PubKey));
    m_dwSM2PriKeyLen = 0;
    m_dwSM2PubKeyLen = 0;
}

CTARNEncrypt::~CTARNEncrypt() { Wipe(); }

// Keys never outlive the object in freed memory.
void CTARNEncrypt::Wipe()
{
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be released. The list covers the private keys, the AES key and the IV; the public keys are
    // no secret and are left out. A new secret member has to be added here by hand.
    explicit_bzero(m_byRSAPriKey, sizeof(m_byRSAPriKey));
    explicit_bzero(m_byAesKey, sizeof(m_byAesKey));
    explicit_bzero(m_byAesIv, sizeof(m_byAesIv));
    explicit_bzero(m_byRSA2048PriKey, sizeof(m_byRSA2048PriKey));
    explicit_bzero(m_bySM2PriKey, sizeof(m_bySM2PriKey));
}

// ---- RSA ------------------------------------------------------------------

BOOL CTARNEncrypt::GenerateRSA(bool b2048, const char* pName, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey,
                               DWORD* pPriKeyLen)
{
    // Shared body of GenerateRSAKey and GenerateRSAKey2048. The pair is generated straight into
    // the caller's buffers and then copied into the members b2048 selects, so a later
    // DecryptByPrivateKey or DecryptByPrivateKey2048 on this object works with it. pName only
    // serves the log lines.
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CTARNEncrypt::%s, Invalid Param, pPubKey[0x%X], pPubKeyLen[0x%X], pPriKey[0x%X], "
                        "pPriKeyLen[0x%X]",
                        pName, P32(pPubKey), P32(pPubKeyLen), P32(pPriKey), P32(pPriKeyLen));
        return FALSE;
    }
    // Lives until the method returns, so the early returns below need no cleanup of their own.
    CTempSSL ssl;
    if (ssl.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Interim_CreateSSLTransEx Failed, error[%d]", pName,
                        (int)CoreBase_GetLastError());
        return FALSE;
    }
    const BOOL bOk = b2048 ? ssl.Get()->SSLTrans_GeneralRSAKey2048(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen)
                           : ssl.Get()->SSLTrans_GeneralRSAKey(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
    if (!bOk) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, SSLTrans_GeneralRSAKey FAILED", pName);
        return FALSE;
    }
    // The two key sizes have separate members, so generating one pair leaves the other as it was.
    BYTE* pMyPub = b2048 ? m_byRSA2048PubKey : m_byRSAPubKey;
    BYTE* pMyPri = b2048 ? m_byRSA2048PriKey : m_byRSAPriKey;
    const DWORD dwPubCap = b2048 ? sizeof(m_byRSA2048PubKey) : sizeof(m_byRSAPubKey);
    // Both lengths are tested before any member is touched. A refused pair therefore leaves the
    // stored one whole, although the caller's buffers have been written by then.
    if (*pPubKeyLen > dwPubCap || *pPriKeyLen > TARN_RSA_KEY_LEN) return FALSE;
    // The whole array is cleared, not just the new length. Otherwise the tail of a longer old
    // private key would stay behind a shorter new one.
    explicit_bzero(pMyPri, TARN_RSA_KEY_LEN);
    memcpy(pMyPub, pPubKey, *pPubKeyLen);
    memcpy(pMyPri, pPriKey, *pPriKeyLen);
    (b2048 ? m_dwRSA2048PubKeyLen : m_dwRSAPubKeyLen) = *pPubKeyLen;
    (b2048 ? m_dwRSA2048PriKeyLen : m_dwRSAPriKeyLen) = *pPriKeyLen;
    return TRUE;
}

BOOL CTARNEncrypt::GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return GenerateRSA(false, "GenerateRSAKey", pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CTARNEncrypt::GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return GenerateRSA(true, "GenerateRSAKey2048", pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CTARNEncrypt::GeneratePublic(bool b2048, const char* pName, BYTE* pKey, DWORD* pKeyLen)
{
    // Differs from GenerateRSA in what the caller gets: only the public key comes out, and the
    // private key stays in the object for DecryptStored. A peer can then encrypt to this object
    // without the private half ever being handed over.
    if (pKey == nullptr || pKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Invalid Param, pKey[0x%X], pKeyLen[0x%X]", pName, P32(pKey),
                        P32(pKeyLen));
        return FALSE;
    }
    CTempSSL ssl;
    if (ssl.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Interim_CreateSSLTransEx Failed", pName);
        return FALSE;
    }
    // Generated into locals and kept only as a whole pair.
    BYTE byPub[TARN_RSA_KEY_LEN];
    // This copy of the private key is on the stack, so both ways out after generation clear it:
    // the failure branch and the end of the successful path.
    BYTE byPri[TARN_RSA_KEY_LEN];
    DWORD dwPub = 0, dwPri = 0;
    const BOOL bOk = b2048 ? ssl.Get()->SSLTrans_GeneralRSAKey2048(byPub, &dwPub, byPri, &dwPri)
                           : ssl.Get()->SSLTrans_GeneralRSAKey(byPub, &dwPub, byPri, &dwPri);
    const DWORD dwPubCap = b2048 ? sizeof(m_byRSA2048PubKey) : sizeof(m_byRSAPubKey);
    // One test covers a failed generator and a pair too large for the members. The buffer is
    // cleared in either case, since a failed generator may already have written part of a key.
    // Neither the members nor the caller's buffer have changed at this point.
    if (!bOk || dwPub > dwPubCap || dwPri > TARN_RSA_KEY_LEN) {
        explicit_bzero(byPri, sizeof(byPri));
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, SSLTrans_GeneralRSAKey FAILED", pName);
        return FALSE;
    }
    BYTE* pMyPub = b2048 ? m_byRSA2048PubKey : m_byRSAPubKey;
    BYTE* pMyPri = b2048 ? m_byRSA2048PriKey : m_byRSAPriKey;
    // From here on nothing can fail, so key bytes and lengths change together and the object never
    // holds half of an old pair and half of a new one.
    explicit_bzero(pMyPri, TARN_RSA_KEY_LEN);
    memcpy(pMyPub, byPub, dwPub);
    memcpy(pMyPri, byPri, dwPri);
    explicit_bzero(byPri, sizeof(byPri));
    (b2048 ? m_dwRSA2048PubKeyLen : m_dwRSAPubKeyLen) = dwPub;
    (b2048 ? m_dwRSA2048PriKeyLen : m_dwRSAPriKeyLen) = dwPri;
    // The public key reaches the caller last, after the matching private key is in place. pKey
    // must have room for the whole key, as no capacity is passed in.
    memcpy(pKey, byPub, dwPub);
    *pKeyLen = dwPub;
    return TRUE;
}

BOOL CTARNEncrypt::GeneratePublicKey(BYTE* pKey, DWORD* pKeyLen)
{
    return GeneratePublic(false, "GeneratePublicKey", pKey, pKeyLen);
}

BOOL CTARNEncrypt::GeneratePublicKey2048(BYTE* pKey, DWORD* pKeyLen)
{
    return GeneratePublic(true, "GeneratePublicKey2048", pKey, pKeyLen);
}

void CTARNEncrypt::SetPrivateKey(const BYTE* pKey, DWORD dwKeyLen)
{
    // A key larger than the member is no key of ours: the stored one stays.
    if (pKey == nullptr || dwKeyLen > TARN_RSA_KEY_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SetPrivateKey, Invalid Param, pKey[0x%X], dwKeyLen[%u]",
                        P32(pKey), dwKeyLen);
        return;
    }
    // Replaces only the private key that DecryptByPrivateKey uses; the stored public key and the
    // 2048-bit pair stay. Clearing first removes the rest of a longer old key. A length of 0
    // passes the test above and leaves the object with an empty key.
    explicit_bzero(m_byRSAPriKey, sizeof(m_byRSAPriKey));
    memcpy(m_byRSAPriKey, pKey, dwKeyLen);
    m_dwRSAPriKeyLen = dwKeyLen;
}

BOOL CTARNEncrypt::DecryptWithKey(const char* pCaller, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pIn,
                                  DWORD dwInLen, BYTE* pOut, DWORD* pdwOutLen, BOOL bQuiet)
{
    CTempSSL ssl;
    // RSAPrivateDecrypt is called on the concrete class, hence the cast. dynamic_cast gives null
    // both for a failed creation and for an object of another type, so the single test below
    // covers the two cases.
    CSSLTrans* pSSL = dynamic_cast<CSSLTrans*>(ssl.Get());
    if (pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Interim_CreateSSLTransEx Failed", pCaller);
        return FALSE;
    }
    // Works only on the key passed in and reads no member key, so the caller chooses which one
    // applies. pCaller names the operation in the log lines.
    return pSSL->RSAPrivateDecrypt(pCaller, pIn, dwInLen, pOut, pdwOutLen, pPriKey, dwPriKeyLen, bQuiet);
}

BOOL CTARNEncrypt::DecryptStored(bool b2048, const char* pName, DWORD dwInLen, const BYTE* pIn, BYTE* pOut)
{
    // Shared body of the two stored-key decryptions. b2048 picks key and length as a pair, and the
    // two must always come from the same set of members.
    if (pIn == nullptr || pOut == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X]", pName,
                        P32(pIn), P32(pOut));
        return FALSE;
    }
    // The output holds the modulus (the input's length), as the slot's callers know.
    DWORD dwOutLen = dwInLen;
    // The longest name passed in gives "CTARNEncrypt::DecryptByPrivateKey2048", 37 characters and
    // the terminator, so 64 is enough. snprintf would cut a longer one rather than overrun the
    // buffer.
    char szCaller[64];
    snprintf(szCaller, sizeof(szCaller), "CTARNEncrypt::%s", pName);
    return DecryptWithKey(szCaller, b2048 ? m_byRSA2048PriKey : m_byRSAPriKey,
                          b2048 ? m_dwRSA2048PriKeyLen : m_dwRSAPriKeyLen, pIn, dwInLen, pOut, &dwOutLen);
}

// The caller learns only success or failure: the signature has no place for the length of the
// plain text. pOutputBuf must hold at least iInputBufLen bytes.
BOOL CTARNEncrypt::DecryptByPrivateKey(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf)
{
    return DecryptStored(false, "DecryptByPrivateKey", iInputBufLen, pInputBuf, pOutputBuf);
}

BOOL CTARNEncrypt::DecryptByPrivateKey2048(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf)
{
    return DecryptStored(true, "DecryptByPrivateKey2048", iInputBufLen, pInputBuf, pOutputBuf);
}

// ---- AES ------------------------------------------------------------------

void CTARNEncrypt::SetAesCbcKey(const BYTE* pKey, DWORD iKeyLen)
{
    // A refused key is logged and the stored key and its length stay unchanged. Nothing is
    // returned, so the caller cannot see the refusal here.
    if (pKey == nullptr || iKeyLen == 0 || iKeyLen > TARN_AES_KEY_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SetAesCbcKey, pKey[0x%X], iKeyLen[%d]", P32(pKey), (int)iKeyLen);
        return;
    }
    // Cleared in full first, so that a 16-byte key set after a 32-byte one does not leave the last
    // 16 old bytes in the array.
    explicit_bzero(m_byAesKey, sizeof(m_byAesKey));
    memcpy(m_byAesKey, pKey, iKeyLen);
    m_dwAesKeyLen = iKeyLen;
}

void CTARNEncrypt::SetAesCbcIv(const BYTE* pIv, DWORD iIvLen)
{
    if (pIv == nullptr || iIvLen > TARN_AES_IV_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SetAesCbcIv, pIv[0x%X], iIvLen[%d]", P32(pIv), (int)iIvLen);
        return;
    }
    // The array is cleared before the copy, so the bytes of an earlier, longer IV cannot follow a
    // shorter new one. This matters because RunAes passes the array without its length.
    explicit_bzero(m_byAesIv, sizeof(m_byAesIv));
    memcpy(m_byAesIv, pIv, iIvLen);
    m_dwAesIvLen = iIvLen;
}

// Common path of the four AES methods: it checks buffers, lengths and key in that order, then
// hands the work to the shared crypto object with the key, and for CBC the IV, stored by the
// setters. The setters must therefore run before it.
BOOL CTARNEncrypt::RunAes(AesOp op, const char* pName, const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD dwOutLen)
{
    if (pIn == nullptr || pOut == nullptr || dwInLen == 0 || dwOutLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CTARNEncrypt::%s, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], "
                        "iOutputBufLen[%d]",
                        pName, P32(pIn), P32(pOut), (int)dwInLen, (int)dwOutLen);
        return FALSE;
    }
    // A partial last block is written as a whole one, and only whole blocks decrypt.
    const bool bDecrypt = op == AesOp::CbcDecrypt || op == AesOp::EcbDecrypt;
    // The first test keeps the length inside int32_t even after rounding: the largest one allowed,
    // 2147483631, rounds up to 2147483632. It also has to come first, as RoundUpToBlock is exact
    // only below its own limit. With 20 input bytes an encryption needs 32 bytes of output, so 31
    // is refused; a decryption of 20 bytes fails since 20 % 16 is 4.
    if (dwInLen > (DWORD)INT32_MAX - AES_BLOCK || dwOutLen < RoundUpToBlock(dwInLen) ||
        (bDecrypt && dwInLen % AES_BLOCK != 0)) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Invalid Length, iInputBufLen[%d], iOutputBufLen[%d]", pName,
                        (int)dwInLen, (int)dwOutLen);
        return FALSE;
    }
    // Without a key set there is nothing to encrypt with: an all-zero key is no key.
    if (m_dwAesKeyLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, No Key Set", pName);
        return FALSE;
    }
    // The shared object is borrowed and must not be destroyed here. It receives key and IV with
    // every call, so nothing of this object's state has to be set up in it beforehand.
    CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
    if (pCrypto == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::%s, Interim_GetCryptionIns Failed", pName);
        return FALSE;
    }
    // Both casts keep their value: the input length was bounded above, and SetAesCbcKey stores no
    // key longer than TARN_AES_KEY_LEN.
    const int32_t iLen = (int32_t)dwInLen, iKeyLen = (int32_t)m_dwAesKeyLen;
    switch (op) {
    // The CBC calls take the stored IV as an extra last argument; the ECB calls have none and
    // ignore whatever SetAesCbcIv stored.
    case AesOp::CbcEncrypt: return pCrypto->SSLTrans_AesCbcEncrypt(m_byAesKey, pIn, pOut, iLen, iKeyLen, m_byAesIv);
    case AesOp::CbcDecrypt: return pCrypto->SSLTrans_AesCbcDecrypt(m_byAesKey, pIn, pOut, iLen, iKeyLen, m_byAesIv);
    case AesOp::EcbEncrypt: return pCrypto->SSLTrans_AesEcbEncrypt(m_byAesKey, pIn, pOut, iLen, iKeyLen);
    case AesOp::EcbDecrypt: return pCrypto->SSLTrans_AesEcbDecrypt(m_byAesKey, pIn, pOut, iLen, iKeyLen);
    }
    // Reached only for a value outside the four enumerators. A new AesOp needs its own case above,
    // and a decrypting one also has to join bDecrypt.
    return FALSE;
}

BOOL CTARNEncrypt::AesCbcEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen)
{
    return RunAes(AesOp::CbcEncrypt, "AesCbcEncrypt", pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTARNEncrypt::AesCbcDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen)
{
    return RunAes(AesOp::CbcDecrypt, "AesCbcDecrypt", pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTARNEncrypt::AesEcbEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen)
{
    return RunAes(AesOp::EcbEncrypt, "AesEcbEncrypt", pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

BOOL CTARNEncrypt::AesEcbDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen)
{
    return RunAes(AesOp::EcbDecrypt, "AesEcbDecrypt", pInputBuf, iInputBufLen, pOutputBuf, iOutputBufLen);
}

// ---- SM2 and SM4 ----------------------------------------------------------

BOOL CTARNEncrypt::GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // Unlike the RSA generators, this one keeps nothing: the pair goes only to the caller's
    // buffers and no member changes. GenerateSM2PublicKey relies on that when it lets another
    // object write into its own members.
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CTARNEncrypt::GenerateSM2Key, Invalid Param, pPubKey[0x%X], pPubKeyLen[0x%X], pPriKey[0x%X], "
                        "pPriKeyLen[0x%X]",
                        P32(pPubKey), P32(pPubKeyLen), P32(pPriKey), P32(pPriKeyLen));
        return FALSE;
    }
    CTempSSL ssl;
    if (ssl.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::GenerateSM2Key, Interim_CreateSSLTransEx Failed");
        return FALSE;
    }
    return ssl.Get()->SSLTrans_GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen) ? TRUE : FALSE;
}

BOOL CTARNEncrypt::GenerateSM2PublicKey(BYTE* pKey, DWORD* pKeyLen)
{
    if (pKey == nullptr || pKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::GenerateSM2PublicKey, Invalid Param, pKey[0x%X], pKeyLen[0x%X]",
                        P32(pKey), P32(pKeyLen));
        return FALSE;
    }
    CTempTarn tmp;
    if (tmp.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::GenerateSM2PublicKey, Interim_CreateTARNEncrypt Failed");
        return FALSE;
    }
    // The temporary object does the generating, but the buffers are this object's members. The
    // pair thus stays here for DecryptBySM2PrivateKey after the temporary is gone.
    if (!tmp.Get()->GenerateSM2Key(m_bySM2PubKey, &m_dwSM2PubKeyLen, m_bySM2PriKey, &m_dwSM2PriKeyLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_GenerateSM2Key, GenerateSM2Key Failed");
        return FALSE;
    }
    memcpy(pKey, m_bySM2PubKey, m_dwSM2PubKeyLen);
    *pKeyLen = m_dwSM2PubKeyLen;
    return TRUE;
}

BOOL CTARNEncrypt::SM2(lpSM2Param pParam, DWORD dwMode)
{
    // dwMode sets the direction: any nonzero value encrypts, 0 decrypts. Key, buffers and lengths
    // all come from the record, and the keys stored in this object are not consulted.
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM2, Invalid Param, lpSM2Param[0x%X]", P32(pParam));
        return FALSE;
    }
    // The public key (encryption) or the private key (decryption), exactly.
    const int32_t iKeyNeeded = dwMode != 0 ? TARN_SM2_PUBLIC_LEN : TARN_SM2_PRIVATE_LEN;
    // The length must match exactly, which also catches a key of the wrong kind: a private key
    // offered for encryption fails here if its length differs from that of a public one.
    if (pParam->pKey == nullptr || pParam->iKeyLen != iKeyNeeded) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM2, Invalid Key, iKeyLen[%d], dwMode[%u]", pParam->iKeyLen,
                        dwMode);
        return FALSE;
    }
    if (pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->iInputBufLen == 0 ||
        pParam->iOutputBufLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CTARNEncrypt::SM2, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], "
                        "iOutputBufLen[%d]",
                        P32(pParam->pInputBuf), P32(pParam->pOutputBuf), pParam->iInputBufLen, pParam->iOutputBufLen);
        return FALSE;
    }
    CTempSSL ssl;
    if (ssl.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM2, Interim_CreateSSLTransEx Failed");
        return FALSE;
    }
    // The record itself goes to the SSL object, not a copy. DecryptBySM2PrivateKey depends on
    // this, since it reads the output length from the same record afterwards.
    return dwMode != 0 ? ssl.Get()->SSLTrans_SM2Encrypt(pParam) : ssl.Get()->SSLTrans_SM2Decrypt(pParam);
}

// Wraps the stored private key in a record and runs SM2 in decrypt mode. The result is the
// record's output length on success and -1 on failure, so the caller can tell a length from an
// error by its sign.
int32_t CTARNEncrypt::DecryptBySM2PrivateKey(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf,
                                             DWORD iOutputBufLen)
{
    // The record holds its lengths as signed 32-bit values. A length such as 0x80000000 would turn
    // negative in the casts below, so it is refused before they happen.
    if (iInputBufLen > (DWORD)INT32_MAX || iOutputBufLen > (DWORD)INT32_MAX) return -1;
    SM2_PARAM struParam;
    // Gives the fields that are not filled in below a defined value.
    memset(&struParam, 0, sizeof(struParam));
    struParam.pInputBuf = const_cast<BYTE*>(pInputBuf);
    struParam.iInputBufLen = (int32_t)iInputBufLen;
    struParam.pOutputBuf = pOutputBuf;
    struParam.iOutputBufLen = (int32_t)iOutputBufLen;
    // Points at the member itself, so no second copy of the private key is made. If no pair was
    // generated yet, the length is 0 and the exact length check in SM2 turns the call down. SM2
    // also does the null checks for the two buffers.
    struParam.pKey = m_bySM2PriKey;
    struParam.iKeyLen = (int32_t)m_dwSM2PriKeyLen;
    if (!SM2(&struParam, 0)) return -1;
    return struParam.iOutputBufLen;
}

BOOL CTARNEncrypt::SM4(lpSM4Param pParam, DWORD bEncrypt)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM4, Invalid Param, lpSM4Param[0x%X]", P32(pParam));
        return FALSE;
    }
    // The IV is a secret of the session: its address is logged, never its bytes.
    if (pParam->dwMode != SM4_MODE_ECB && (pParam->pIv == nullptr || pParam->iIvLen != SM4_IV_LEN)) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM4, Invalid Param, pIv[0x%X], iIvLen[%d]", P32(pParam->pIv),
                        pParam->iIvLen);
        return FALSE;
    }
    if (pParam->pKey == nullptr || pParam->iKeyLen != SM4_KEY_LEN) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM4, Invalid Key, iKeyLen[%d]", pParam->iKeyLen);
        return FALSE;
    }
    if (pParam->pInputBuf == nullptr || pParam->pOutputBuf == nullptr || pParam->iInputBufLen == 0 ||
        pParam->iOutputBufLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CTARNEncrypt::SM4, Invalid Param, pInputBuf[0x%X], pOutputBuf[0x%X], iInputBufLen[%d], "
                        "iOutputBufLen[%d]",
                        P32(pParam->pInputBuf), P32(pParam->pOutputBuf), pParam->iInputBufLen, pParam->iOutputBufLen);
        return FALSE;
    }
    CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
    if (pCrypto == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::SM4, Interim_GetCryptionIns Failed");
        return FALSE;
    }
    // Mode, key and IV travel in the record and bEncrypt gives the direction. Nothing is stored in
    // this object, so unlike AES no setter has to run first.
    return pCrypto->SSLTrans_SM4(pParam, bEncrypt);
}

// ---- aligned blocks -------------------------------------------------------

void* CTARNEncrypt::AlignMalloc(DWORD dwSize, int32_t iAlign)
{
    // Only powers of two have a single bit set, and the mask below is right only for them: 16 & 15
    // is 0 and passes, 24 & 23 is 16 and is refused. Zero and negative values are caught by the
    // first test.
    if (iAlign <= 0 || (iAlign & (iAlign - 1)) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::AlignMalloc, Invalid iAlign[%d]", iAlign);
        return nullptr;
    }
    // The worst case puts the aligned address iAlign + 3 bytes past the base, four for the stored
    // offset and at most iAlign - 1 to round up, so this total always leaves room for dwSize. It
    // is summed in 64 bits: 0xFFFFFFF0 with an alignment of 16 gives 0x100000004, which 32 bits
    // would wrap to 4.
    const uint64_t ullTotal = (uint64_t)dwSize + (uint64_t)iAlign + sizeof(uint32_t);
    if (ullTotal > UINT32_MAX) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::AlignMalloc, Invalid dwSize[%u], iAlign[%d]", dwSize, iAlign);
        return nullptr;
    }
    BYTE* pBase = static_cast<BYTE*>(CoreBase_NewArray((DWORD)ullTotal));
    if (pBase == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTARNEncrypt::AlignMalloc, New pBasePtr Failed, iTotalAlloc[%d]",
                        (int)ullTotal);
        return nullptr;
    }
    // Skips four bytes for the offset before rounding up, so there is always space for it in front
    // of the result. With iAlign 16 and a base of 0x1008, uFirst is 0x100C, uAligned 0x1010 and
    // dwOffset 8.
    const uintptr_t uFirst = (uintptr_t)pBase + sizeof(uint32_t);
    const uintptr_t uAligned = (uFirst + (uintptr_t)iAlign - 1) & ~((uintptr_t)iAlign - 1);
    const uint32_t dwOffset = (uint32_t)(uAligned - (uintptr_t)pBase);
    BYTE* pAligned = pBase + dwOffset;
    // The offset is written byte by byte, lowest first, and copied with memcpy because its place
    // need not be aligned for a uint32_t when iAlign is 1 or 2. An offset of 8 is stored as 08 00
    // 00 00.
    const BYTE byOffset[4] = {(BYTE)dwOffset, (BYTE)(dwOffset >> 8), (BYTE)(dwOffset >> 16), (BYTE)(dwOffset >> 24)};
    memcpy(pAligned - sizeof(uint32_t), byOffset, sizeof(byOffset));
    // This is not the address the allocator returned, so the block may be released only through
    // AlignFree. That holds for a dwSize of 0 too, which still yields a real block.
    return pAligned;
}

void CTARNEncrypt::AlignFree(void* p)
{
    if (p == nullptr) return;
    BYTE* pAligned = static_cast<BYTE*>(p);
    BYTE byOffset[4];
    // Reads the offset from the four bytes in front of the block, in the order AlignMalloc wrote
    // them. The pointer must be exactly the one AlignMalloc returned: any other address, or a
    // write just before the block, gives a wrong base. The stored 08 00 00 00 becomes 8, and
    // 0x1010 goes back to 0x1008.
    memcpy(byOffset, pAligned - sizeof(uint32_t), sizeof(byOffset));
    const uint32_t dwOffset = (uint32_t)byOffset[0] | ((uint32_t)byOffset[1] << 8) | ((uint32_t)byOffset[2] << 16) |
                              ((uint32_t)byOffset[3] << 24);
    CoreBase_DelArray(pAligned - dwOffset);
}

}  // namespace Kavrin

// ---- flat functions -------------------------------------------------------

using Kavrin::CECDHKey;
using Kavrin::CRSAKey;

// The caller owns the result and gives it back through Interim_DestroyTARNEncrypt. Failure is
// reported as null in both cases: nothrow covers the lack of memory, and the catch keeps an
// exception from leaving this flat function.
CTarnCryptInterface* Interim_CreateTARNEncrypt()
{
    try {
        return new (std::nothrow) CTARNEncrypt();
    } catch (...) {
        return nullptr;
    }
}

void Interim_DestroyTARNEncrypt(CTarnCryptInterface* pEncrypt)
{
    // Null counts as a caller's mistake, not as a harmless no-op: it asserts and logs before
    // returning.
    if (pEncrypt == nullptr) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DestroyTARNEncrypt, pEncrypt == NULL");
        return;
    }
    delete pEncrypt;
}

namespace {

// Picks the interface method in FlatAesRun. It is separate from the AesOp of the class, which
// selects the operation on the crypto object further down.
enum class FlatAes { CbcEncrypt, CbcDecrypt, EcbEncrypt, EcbDecrypt };

BOOL FlatAesRun(FlatAes op, const char* pName, lpAesParam p)
{
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, lpAesParam[0x%X]", pName, P32(p));
        return FALSE;
    }
    // pInterface must have been filled with a CTarnCryptInterface pointer, as
    // Interim_CreateTARNEncrypt returns it; static_cast cannot check what it really points to.
    CTarnCryptInterface* pObj = static_cast<CTarnCryptInterface*>(p->pInterface);
    if (pObj == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, lpAesParam[0x%X], pInterface[0x%X]", pName, P32(p),
                        P32(pObj));
        return FALSE;
    }
    // The AES methods take no key of their own and run on the stored one, so the key is set before
    // the switch. Key and IV then remain in the object after the call. Two threads working on one
    // object could replace each other's key between setting and use, so they need separate objects
    // or a lock outside.
    pObj->SetAesCbcKey(p->pKey, p->iKeyLen);
    BOOL bOk = FALSE;
    switch (op) {
    case FlatAes::CbcEncrypt:
        // Only the two CBC cases set the IV, before the call that uses it. The ECB cases leave the
        // object's stored IV alone and ignore the record's.
        pObj->SetAesCbcIv(p->pIv, p->iIvLen);
        bOk = pObj->AesCbcEncrypt(p->pInputBuf, p->iInputBufLen, p->pOutputBuf, p->iOutputBufLen);
        if (!bOk)
            LogModule_Print(LOG_LEVEL_ERR, "%s, AesCbcEncrypt Failed, iInputBufLen[%d]", pName, (int)p->iInputBufLen);
        break;
    case FlatAes::CbcDecrypt:
        pObj->SetAesCbcIv(p->pIv, p->iIvLen);
        bOk = pObj->AesCbcDecrypt(p->pInputBuf, p->iInputBufLen, p->pOutputBuf, p->iOutputBufLen);
        if (!bOk)
            LogModule_Print(LOG_LEVEL_ERR, "%s, AesCbcDecrypt Failed, iInputBufLen[%d]", pName, (int)p->iInputBufLen);
        break;
    case FlatAes::EcbEncrypt:
        bOk = pObj->AesEcbEncrypt(p->pInputBuf, p->iInputBufLen, p->pOutputBuf, p->iOutputBufLen);
        if (!bOk) {
            LogModule_Print(LOG_LEVEL_ERR, "%s, AesEcbEncrypt Failed, iInputBufLen[%d], pEncryptInterface[0x%X]", pName,
                            (int)p->iInputBufLen, P32(pObj));
        }
        break;
    case FlatAes::EcbDecrypt:
        bOk = pObj->AesEcbDecrypt(p->pInputBuf, p->iInputBufLen, p->pOutputBuf, p->iOutputBufLen);
        if (!bOk)
            LogModule_Print(LOG_LEVEL_ERR, "%s, AesEcbDecrypt Failed, iInputBufLen[%d]", pName, (int)p->iInputBufLen);
        break;
    }
    // Turns any nonzero result into TRUE, so that callers may compare with it.
    return bOk ? TRUE : FALSE;
}

}  // namespace

BOOL Interim_EncryptByAesCbc(lpAesParam pParam)
{
    return FlatAesRun(FlatAes::CbcEncrypt, "Interim_EncryptByAesCbc", pParam);
}

BOOL Interim_DecryptByAesCbc(lpAesParam pParam)
{
    return FlatAesRun(FlatAes::CbcDecrypt, "Interim_DecryptByAesCbc", pParam);
}

BOOL Interim_EncryptByAesEcb(lpAesParam pParam)
{
    return FlatAesRun(FlatAes::EcbEncrypt, "Interim_EncryptByAesEcb", pParam);
}

BOOL Interim_DecryptByAesEcb(lpAesParam pParam)
{
    return FlatAesRun(FlatAes::EcbDecrypt, "Interim_DecryptByAesEcb", pParam);
}

BOOL Interim_DecryptByPrivateKey(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                 BYTE* pOutputBuf)
{
    // Uses the private key held in pInterface, which GeneratePublicKey, GenerateRSAKey or
    // SetPrivateKey put there earlier. The form for a key supplied by the caller is
    // Interim_DecryptByPrivateKeyEx.
    if (pInterface == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_DecryptByPrivateKey, Invalid Param, pInterface[0x%X], pInputBuf[0x%X], "
                        "pOutputBuf[0x%X]",
                        P32(pInterface), P32(pInputBuf), P32(pOutputBuf));
        return FALSE;
    }
    if (!pInterface->DecryptByPrivateKey(iInputBufLen, pInputBuf, pOutputBuf)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DecryptByPrivateKey, DecryptByPrivateKey Failed, iInputBufLen[%d]",
                        (int)iInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_DecryptByPrivateKey2048(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                     BYTE* pOutputBuf)
{
    // Needs the 2048-bit pair of the object. SetPrivateKey does not reach that one, so it has to
    // come from one of the 2048-bit generators.
    if (pInterface == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_DecryptByPrivateKey2048, Invalid Param, pInterface[0x%X], pInputBuf[0x%X], "
                        "pOutputBuf[0x%X]",
                        P32(pInterface), P32(pInputBuf), P32(pOutputBuf));
        return FALSE;
    }
    if (!pInterface->DecryptByPrivateKey2048(iInputBufLen, pInputBuf, pOutputBuf)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_DecryptByPrivateKey2048, DecryptByPrivateKey2048 Failed");
        return FALSE;
    }
    return TRUE;
}

namespace {

// Fetches the RSA holder from the crypto core for the functions that take no interface object. The
// pointer is borrowed and must not be deleted. Null is logged here under the caller's name, so
// callers just return FALSE.
CRSAKey* RSAHolder(const char* pName)
{
    CRSAKey* p = Kavrin::CryptoCore().GetRSAEncrypt();
    if (p == nullptr) LogModule_Print(LOG_LEVEL_ERR, "%s, GetRSAEncrypt Failed", pName);
    return p;
}

}  // namespace

BOOL Interim_DecryptByPrivateKeyEx(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                   BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    CRSAKey* p = RSAHolder("Interim_DecryptByPrivateKeyEx");
    if (p == nullptr) return FALSE;
    // The private key comes with the call, and no interface object or key stored in one takes
    // part. pOutputBufLen reports the length, which Interim_DecryptByPrivateKey has no parameter
    // for.
    return p->DecryptData(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

BOOL Interim_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                                       DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    CRSAKey* p = RSAHolder("Interim_DecryptByPrivateKeyEx2048");
    if (p == nullptr) return FALSE;
    return p->DecryptData2048(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

int32_t Interim_DecryptBySM2PrivateKey(CTarnCryptInterface* pInterface, const BYTE* pInputBuf, DWORD iInputBufLen,
                                       BYTE* pOutputBuf, DWORD iOutBufLen)
{
    // Results have three ranges: a positive value is the plain-text length, 0 stands for bad
    // arguments, and -1 comes from the object when the decryption failed. Callers should test for
    // greater than 0, since a plain test for nonzero would take -1 as success.
    if (pInterface == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr || iInputBufLen == 0 ||
        iOutBufLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_DecryptBySM2PrivateKey, Invalid Param, pInterface[0x%X], iInputBufLen[%d], "
                        "iOutBufLen[%d]",
                        P32(pInterface), (int)iInputBufLen, (int)iOutBufLen);
        return 0;
    }
    const int32_t iRet = pInterface->DecryptBySM2PrivateKey(pInputBuf, iInputBufLen, pOutputBuf, iOutBufLen);
    // A 0 from the object counts as a failure as well: it is logged and returned unchanged.
    if (iRet > 0) return iRet;
    LogModule_Print(LOG_LEVEL_ERR, "Interim_DecryptBySM2PrivateKey, DecryptBySM2PrivateKey Failed");
    return iRet;
}

namespace {

// Selects the generator and, in FlatGeneratePublic, whether a missing argument also sets the last
// error.
enum class FlatPublic { Rsa1024, Rsa2048, Sm2 };

// The three public-key generators: a new pair kept in the object, its public key out.
BOOL FlatGeneratePublic(FlatPublic kind, const char* pName, const char* pFailed, CTarnCryptInterface* pInterface,
                        BYTE* pKey, DWORD* pKeyLen)
{
    if (pInterface == nullptr || pKey == nullptr || pKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, pInterface[0x%X], pKey[0x%X]", pName, P32(pInterface),
                        P32(pKey));
        // Only the 2048-bit generator reports the missing argument as a last error.
        if (kind == FlatPublic::Rsa2048) CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // Each kind fills its own members in the object, so one object can hold all three pairs at
    // once. The private half stays inside for the matching decryption call.
    const BOOL bOk = kind == FlatPublic::Rsa1024   ? pInterface->GeneratePublicKey(pKey, pKeyLen)
                     : kind == FlatPublic::Rsa2048 ? pInterface->GeneratePublicKey2048(pKey, pKeyLen)
                                                   : pInterface->GenerateSM2PublicKey(pKey, pKeyLen);
    if (!bOk) {
        // The text comes from the caller as a whole, because the three messages do not follow one
        // pattern. It is passed as an argument to "%s" so that it is never read as a format
        // string.
        LogModule_Print(LOG_LEVEL_ERR, "%s", pFailed);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL Interim_GeneratePublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return FlatGeneratePublic(FlatPublic::Rsa1024, "Interim_GeneratePublicKey",
                              "Interim_GeneratePublicKey, GeneratePublicKey Failed", pInterface, pKey, pKeyLen);
}

BOOL Interim_GeneratePublicKey2048(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return FlatGeneratePublic(FlatPublic::Rsa2048, "Interim_GeneratePublicKey2048",
                              "Interim_GeneratePublicKey2048, GeneratePublicKey2048 Failed", pInterface, pKey, pKeyLen);
}

BOOL Interim_GenerateSM2PublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return FlatGeneratePublic(FlatPublic::Sm2, "Interim_GenerateSM2PublicKey",
                              "Interim_GenerateSM2PublicKey, GeneratePublicKey Failed", pInterface, pKey, pKeyLen);
}

BOOL Interim_GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // Takes the pair from the shared holder, so no interface object is given it. To decrypt later,
    // the caller has to pass the private key to Interim_DecryptByPrivateKeyEx.
    CRSAKey* p = RSAHolder("Interim_GenerateRSAKey");
    if (p == nullptr) return FALSE;
    return p->GetRSAKey(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL Interim_GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    CRSAKey* p = RSAHolder("Interim_GenerateRSAKey2048");
    if (p == nullptr) return FALSE;
    return p->GetRSAKey2048(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL Interim_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // The temporary object only lends its method, which stores no key, and is destroyed on return.
    // The caller's buffers then hold the only copy this function leaves.
    CTempTarn tmp;
    if (tmp.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_GenerateSM2Key Failed");
        return FALSE;
    }
    if (!tmp.Get()->GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_GenerateSM2Key, GenerateSM2Key Failed");
        return FALSE;
    }
    return TRUE;
}

BOOL Interim_GenerateECDHKey(DWORD dwCurveType, struct tagECDH_KEY_INFO* pKeyInfo)
{
    CECDHKey* p = Kavrin::CryptoCore().GetECDHEncrypt();
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_GenerateECDHKey, GetECDHEncrypt Failed");
        return FALSE;
    }
    // The curve type and the record go to the holder as given, and its result is returned
    // unchanged.
    return p->GetECDHKey(dwCurveType, pKeyInfo);
}

namespace {

// SM2 and SM4 through the object their record names.
template <class R>
BOOL FlatRecordRun(const char* pName, const char* pRecord, const char* pOp, R* pParam, DWORD dwFlag,
                   BOOL (CTarnCryptInterface::*fnRun)(R*, DWORD))
{
    // R is deduced from both the record and the member pointer, so a record paired with the other
    // algorithm's method does not compile. A record type must have the fields pInterface and
    // iInputBufLen. dwFlag is passed on untouched and means dwMode for SM2 and bEncrypt for SM4.
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, %s[0x%X]", pName, pRecord, P32(pParam));
        return FALSE;
    }
    CTarnCryptInterface* pObj = static_cast<CTarnCryptInterface*>(pParam->pInterface);
    if (pObj == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, Invalid Param, %s[0x%X], pInterface[0x%X]", pName, pRecord, P32(pParam),
                        P32(pObj));
        return FALSE;
    }
    // The call goes through the interface's member pointer with the object from the record. That
    // object then makes its own checks of key, IV and buffers; only the two pointers needed to get
    // there are tested here.
    if (!(pObj->*fnRun)(pParam, dwFlag)) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, %s Failed, iInputBufLen[%d], pEncryptInterface[0x%X]", pName, pOp,
                        pParam->iInputBufLen, P32(pObj));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL Interim_SM2(lpSM2Param pParam, DWORD dwMode)
{
    return FlatRecordRun("Interim_SM2", "lpSM2Param", "SM2", pParam, dwMode, &CTarnCryptInterface::SM2);
}

BOOL Interim_SM4(lpSM4Param pParam, DWORD bEncrypt)
{
    return FlatRecordRun("Interim_SM4", "lpSM4Param", "SM4", pParam, bEncrypt, &CTarnCryptInterface::SM4);
}

BOOL Interim_CRC32(DWORD dwInitCrc, const BYTE* pBuf, DWORD dwLen, DWORD* pResult)
{
    // A null buffer is accepted only together with length 0. dwInitCrc allows a checksum in
    // pieces: 0 for the first piece, then the previous result for the next.
    if (pResult == nullptr || (pBuf == nullptr && dwLen > 0)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CRC32, Invalid Param, pBuf[0x%X], dwLen[%u], pResult[0x%X]", P32(pBuf),
                        dwLen, P32(pResult));
        return FALSE;
    }
    Kavrin::CZlibAPI* pApi = Kavrin::CryptoCore().GetZlibAPI();
    if (pApi == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CRC32, GetZlibAPI Failed");
        return FALSE;
    }
    // zlib answers a null buffer with its start value 0, whatever CRC is passed in. A pointer to
    // one unused byte makes an empty piece return dwInitCrc instead, so 0x1234 with no data stays
    // 0x1234.
    static const BYTE s_byEmpty = 0;
    const Bytef* p = pBuf != nullptr ? pBuf : &s_byEmpty;
    // 0xFFFFFFFF is a CRC like any other; only a second default tells a missing entry.
    uLong ulCrc = pApi->crc32(dwInitCrc, p, dwLen, 0xFFFFFFFFUL);
    // The last argument of the wrapper is what comes back when the zlib entry is missing. A real
    // 0xFFFFFFFF, such as that start value with no data, comes out the same on the second call,
    // while a missing entry now gives 0. The buffer is read twice only for this one value. On
    // failure *pResult is left unwritten.
    if (ulCrc == 0xFFFFFFFFUL && pApi->crc32(dwInitCrc, p, dwLen, 0UL) == 0UL) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CRC32, ZlibCrc32 Failed");
        return FALSE;
    }
    *pResult = (DWORD)ulCrc;
    return TRUE;
}

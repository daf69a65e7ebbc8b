// The core's crypto interface: an object that keeps RSA, AES and SM2 keys and runs
// RSA, AES, SM2 and SM4 with them on SSL objects, and the flat functions over it.
#ifndef CRYPTO_TARN_ENCRYPT_H
#define CRYPTO_TARN_ENCRYPT_H

#include "QMT.h"
#include "kavrin/SSLTransInterface.h"

// The record of the flat AES functions.
typedef struct tagAES_PARAM {
    void* pInterface;  // the CTarnCryptInterface object
    BYTE* pInputBuf;
    DWORD iInputBufLen;
    BYTE* pOutputBuf;
    DWORD iOutputBufLen;
    BYTE* pKey;
    DWORD iKeyLen;
    BYTE* pIv;
    DWORD iIvLen;
} AES_PARAM, *lpAesParam;
// The sum holds for 8-byte pointers only: pInterface takes 8 bytes, then four pointer-and-length
// pairs take 8 + 4 bytes and 4 of padding each, so 8 + 4 * 16 = 72. A build with 4-byte pointers
// would give 36 and stop here, as would an added or widened field.
static_assert(sizeof(AES_PARAM) == 72, "AES record");

namespace Kavrin {

// Counted in bytes, not bits: it sizes the BYTE arrays of both RSA private keys and of the larger
// public key. An encoded 2048-bit private key takes roughly 1,200 bytes, so it fits with room to
// spare.
#define TARN_RSA_KEY_LEN 2048
#define TARN_RSA1024_PUB_LEN 1024
// The longest AES key, 256 bits. AES also takes 16 and 24 bytes, which is why the length in use is
// kept beside the array.
#define TARN_AES_KEY_LEN 32
// One AES block; CBC needs an IV of exactly this size whatever the key length.
#define TARN_AES_IV_LEN 16
#define TARN_SM2_PRIVATE_LEN 32
// An uncompressed curve point: one prefix byte and two 32-byte coordinates, 1 + 32 + 32.
#define TARN_SM2_PUBLIC_LEN 65
// Equals 65 + 32, an uncompressed point plus an SM3 digest, the parts a raw SM2 ciphertext carries
// beside the data: 16 plaintext bytes would make 113.
#define TARN_SM2_CIPHER_EXTRA 97

class CTarnCryptInterface {
public:
    CTarnCryptInterface() = default;
    // Virtual because objects are handed out as pointers to this base; deleting through one must
    // still reach the CTARNEncrypt destructor.
    virtual ~CTarnCryptInterface() = default;
    // Deleting the copy here also makes CTARNEncrypt uncopyable, so its key arrays cannot be
    // duplicated by passing an object by value.
    CTarnCryptInterface(const CTarnCryptInterface&) = delete;
    CTarnCryptInterface& operator=(const CTarnCryptInterface&) = delete;

    virtual BOOL GeneratePublicKey(BYTE* pKey, DWORD* pKeyLen) = 0;
    virtual BOOL GeneratePublicKey2048(BYTE* pKey, DWORD* pKeyLen) = 0;
    // Takes neither an output capacity nor a place for the plaintext length. The caller must size
    // pOutputBuf for the largest result of the key and learns only success or failure.
    virtual BOOL DecryptByPrivateKey(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) = 0;
    virtual BOOL DecryptByPrivateKey2048(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) = 0;
    // Returns nothing, so a caller sees the effect of the key only in the result of a later
    // decryption.
    virtual void SetPrivateKey(const BYTE* pKey, DWORD dwKeyLen) = 0;
    virtual BOOL GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    virtual BOOL GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    virtual BOOL GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) = 0;
    // The AES calls below take no key, so it has to be set before them. ECB depends on this setter
    // too, despite its name: the object has a single AES key.
    virtual void SetAesCbcKey(const BYTE* pKey, DWORD iKeyLen) = 0;
    // Needed for CBC only, since ECB uses no IV.
    virtual void SetAesCbcIv(const BYTE* pIv, DWORD iIvLen) = 0;
    virtual BOOL AesCbcEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) = 0;
    virtual BOOL AesCbcDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) = 0;
    virtual BOOL AesEcbEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) = 0;
    virtual BOOL AesEcbDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) = 0;
    virtual BOOL SM2(lpSM2Param pParam, DWORD dwMode) = 0;
    virtual BOOL GenerateSM2PublicKey(BYTE* pKey, DWORD* pKeyLen) = 0;
    // The plaintext length, or -1.
    virtual int32_t DecryptBySM2PrivateKey(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf,
                                           DWORD iOutputBufLen) = 0;
    virtual BOOL SM4(lpSM4Param pParam, DWORD bEncrypt) = 0;
};

class CTARNEncrypt : public CTarnCryptInterface {
public:
    CTARNEncrypt();
    ~CTARNEncrypt() override;

    BOOL GeneratePublicKey(BYTE* pKey, DWORD* pKeyLen) override;
    BOOL GeneratePublicKey2048(BYTE* pKey, DWORD* pKeyLen) override;
    BOOL DecryptByPrivateKey(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) override;
    BOOL DecryptByPrivateKey2048(DWORD iInputBufLen, const BYTE* pInputBuf, BYTE* pOutputBuf) override;
    void SetPrivateKey(const BYTE* pKey, DWORD dwKeyLen) override;
    BOOL GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    BOOL GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    BOOL GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen) override;
    void SetAesCbcKey(const BYTE* pKey, DWORD iKeyLen) override;
    void SetAesCbcIv(const BYTE* pIv, DWORD iIvLen) override;
    BOOL AesCbcEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) override;
    BOOL AesCbcDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) override;
    BOOL AesEcbEncrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) override;
    BOOL AesEcbDecrypt(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutputBufLen) override;
    BOOL SM2(lpSM2Param pParam, DWORD dwMode) override;
    BOOL GenerateSM2PublicKey(BYTE* pKey, DWORD* pKeyLen) override;
    int32_t DecryptBySM2PrivateKey(const BYTE* pInputBuf, DWORD iInputBufLen, BYTE* pOutputBuf,
                                   DWORD iOutputBufLen) override;
    BOOL SM4(lpSM4Param pParam, DWORD bEncrypt) override;

    // RSA decryption with a DER private key on a short-lived SSL object; *pdwOutLen
    // holds the output's capacity and receives the plaintext length. bQuiet: no log
    // line for a refused ciphertext.
    static BOOL DecryptWithKey(const char* pCaller, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pIn,
                               DWORD dwInLen, BYTE* pOut, DWORD* pdwOutLen, BOOL bQuiet = FALSE);

    // A block of dwSize bytes at a power-of-two alignment; freed with AlignFree.
    static void* AlignMalloc(DWORD dwSize, int32_t iAlign);
    static void AlignFree(void* p);

private:
    // Joins mode and direction in one value, so that the four public AES methods can share RunAes.
    enum class AesOp { CbcEncrypt, CbcDecrypt, EcbEncrypt, EcbDecrypt };
    // Has no key or IV parameter: both are object state, set beforehand through SetAesCbcKey and
    // SetAesCbcIv.
    BOOL RunAes(AesOp op, const char* pName, const BYTE* pIn, DWORD dwInLen, BYTE* pOut, DWORD dwOutLen);
    // b2048 tells the two stored RSA pairs apart here and in the two helpers below, so each public
    // pair of methods needs one implementation.
    BOOL GenerateRSA(bool b2048, const char* pName, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    BOOL GeneratePublic(bool b2048, const char* pName, BYTE* pKey, DWORD* pKeyLen);
    BOOL DecryptStored(bool b2048, const char* pName, DWORD dwInLen, const BYTE* pIn, BYTE* pOut);
    void Wipe();

    // The arrays are fixed capacities. The bytes in use are told by the length fields, which must
    // change together with them, as an encoded RSA key varies in size even for one modulus length.
    BYTE m_byRSAPriKey[TARN_RSA_KEY_LEN];
    BYTE m_byRSAPubKey[TARN_RSA1024_PUB_LEN];
    DWORD m_dwRSAPriKeyLen;
    DWORD m_dwRSAPubKeyLen;
    BYTE m_byAesKey[TARN_AES_KEY_LEN];
    DWORD m_dwAesKeyLen;
    BYTE m_byAesIv[TARN_AES_IV_LEN];
    DWORD m_dwAesIvLen;
    // Held apart from the first RSA pair, so one object can have both at the same time.
    BYTE m_byRSA2048PriKey[TARN_RSA_KEY_LEN];
    BYTE m_byRSA2048PubKey[TARN_RSA_KEY_LEN];
    DWORD m_dwRSA2048PriKeyLen;
    DWORD m_dwRSA2048PubKeyLen;
    BYTE m_bySM2PriKey[TARN_SM2_PRIVATE_LEN];
    BYTE m_bySM2PubKey[TARN_SM2_PUBLIC_LEN];
    DWORD m_dwSM2PriKeyLen;
    DWORD m_dwSM2PubKeyLen;
};

}  // namespace Kavrin

// ---- flat functions (objects are CTarnCryptInterface pointers) ----
struct tagECDH_KEY_INFO;

// The caller owns the object and gives it back through Interim_DestroyTARNEncrypt.
Kavrin::CTarnCryptInterface* Interim_CreateTARNEncrypt();
void Interim_DestroyTARNEncrypt(Kavrin::CTarnCryptInterface* pEncrypt);
// The object travels inside the record as a void pointer, so the compiler cannot check its type;
// it must have been stored as a CTarnCryptInterface pointer.
BOOL Interim_EncryptByAesCbc(lpAesParam pParam);
BOOL Interim_DecryptByAesCbc(lpAesParam pParam);
BOOL Interim_EncryptByAesEcb(lpAesParam pParam);
BOOL Interim_DecryptByAesEcb(lpAesParam pParam);
BOOL Interim_DecryptByPrivateKey(Kavrin::CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                 BYTE* pOutputBuf);
BOOL Interim_DecryptByPrivateKey2048(Kavrin::CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                     BYTE* pOutputBuf);
// *pOutputBufLen: the output's capacity in, the plaintext length out.
BOOL Interim_DecryptByPrivateKeyEx(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                   BYTE* pOutputBuf, DWORD* pOutputBufLen);
// The key comes with the call, so no object is needed. Set *pOutputBufLen again before each call:
// after a 20-byte plaintext in a 256-byte buffer it holds 20, not the capacity.
BOOL Interim_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                                       DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen);
int32_t Interim_DecryptBySM2PrivateKey(Kavrin::CTarnCryptInterface* pInterface, const BYTE* pInputBuf,
                                       DWORD iInputBufLen, BYTE* pOutputBuf, DWORD iOutBufLen);
BOOL Interim_GeneratePublicKey(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
BOOL Interim_GeneratePublicKey2048(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
BOOL Interim_GenerateSM2PublicKey(Kavrin::CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen);
// Takes no object, so the new pair reaches the caller only through these buffers.
BOOL Interim_GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL Interim_GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL Interim_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
BOOL Interim_GenerateECDHKey(DWORD dwCurveType, struct tagECDH_KEY_INFO* pKeyInfo);
BOOL Interim_SM2(lpSM2Param pParam, DWORD dwMode);
BOOL Interim_SM4(lpSM4Param pParam, DWORD bEncrypt);
// The checksum comes back through pResult because every 32-bit value, 0 included, is a possible
// CRC and could not also signal failure.
BOOL Interim_CRC32(DWORD dwInitCrc, const BYTE* pBuf, DWORD dwLen, DWORD* pResult);

#endif

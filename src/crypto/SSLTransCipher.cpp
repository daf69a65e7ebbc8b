// Symmetric ciphers: AES-CBC, AES-ECB, SM4, AES-128-GCM and ChaCha20. Stateless;
// any number of threads may run them on one object.
#include <atomic>
#include <cstring>

#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Encrypts and decrypts caller-owned buffers through the bound OpenSSL functions. AES-CBC and
// AES-ECB try EVP first and go to the low-level AES calls when EVP cannot be set up or the input
// is not whole blocks. AES and SM4 keep one cipher context each per thread, while GCM and ChaCha20
// make a fresh one per call. An Init has to come before Update, and Update before Final; the
// reused contexts also record which cipher they last ran, so that a failed Init forces a full
// set-up next time.
inline COpenSSLAPI* API() { return CSSLTrans::GetOpenSSLAPI(); }

#define AES_BLOCK 16
#define GCM_IV_LEN 12
#define GCM_TAG_LEN 16
// For EVP's ChaCha20 the IV is the 4-byte block counter followed by a 12-byte nonce.
#define CHACHA20_IV_LEN 16

// Only a 16-byte key is AES-128; every other length reads a 32-byte key.
inline int AesKeyBits(int32_t iKeyLen) { return iKeyLen == 16 ? 128 : 256; }

// The fixed GCM initialisation vector, built where it is used.
void BuildGcmIV(unsigned char* pIV)
{
    // Encryption and decryption both take these bytes, so changing one makes data sealed earlier
    // fail its tag check.
    static const unsigned char kIV[GCM_IV_LEN] = {0x44, 0x52, 0x44, 0x2D, 0x47, 0x43,
                                                  0x4D, 0x2D, 0x49, 0x56, 0x30, 0x31};
    memcpy(pIV, kIV, GCM_IV_LEN);
}

// Key schedules are secrets: none is left on the stack.
inline void WipeKey(AES_KEY* pKey, size_t nLen) { explicit_bzero(pKey, nLen); }

// An EVP step succeeded: OpenSSL's 1. A missing entry (-1) is a failure too.
inline bool EvpOk(int iRet) { return iRet > 0; }

// Frees the cipher context on every way out.
class CCipherCtx {
public:
    // Creation can fail and leave null, so users test Get() before the first EVP call.
    CCipherCtx() : m_pCtx(API()->SSLTrans_EVP_CIPHER_CTX_new()) {}
    ~CCipherCtx()
    {
        if (m_pCtx != nullptr) API()->SSLTrans_EVP_CIPHER_CTX_free(m_pCtx);
    }
    // A copy would free the same context twice.
    CCipherCtx(const CCipherCtx&) = delete;
    CCipherCtx& operator=(const CCipherCtx&) = delete;
    EVP_CIPHER_CTX* Get() const { return m_pCtx; }

private:
    EVP_CIPHER_CTX* m_pCtx;
};

// Where the library fetches its ciphers (3.0 and later), each is fetched once for
// the process; a cipher object of the older kind would be looked up again by every call.
enum FetchedCipherIndex { kAes128Cbc, kAes256Cbc, kAes128Ecb, kAes256Ecb, kSm4Cbc, kFetchedCount };

// Returns the process-wide cipher for an index of FetchedCipherIndex, or null when it could not be
// fetched; callers then use the older getter functions. The returned object belongs to the table
// and must not be freed by them.
EVP_CIPHER* FetchedCipher(int i)
{
    // The names follow the order of FetchedCipherIndex; moving one without the other would hand
    // out the wrong cipher.
    static const char* const kNames[kFetchedCount] = {"AES-128-CBC", "AES-256-CBC", "AES-128-ECB", "AES-256-ECB",
                                                      "SM4-CBC"};
    static std::atomic<EVP_CIPHER*> s_fetched[kFetchedCount];
    static std::atomic<bool> s_noFetch{false};
    COpenSSLAPI* a = API();
    EVP_CIPHER* pFetched = s_fetched[i].load(std::memory_order_acquire);
    if (pFetched == nullptr && !s_noFetch.load(std::memory_order_relaxed)) {
        pFetched = a->SSLTrans_EVP_CIPHER_fetch((OSSL_LIB_CTX*)nullptr, kNames[i], (const char*)nullptr);
        if (pFetched == nullptr) {
            // One failed fetch ends further attempts for every index, which spares later calls a
            // useless lookup. Slots filled before it are still returned.
            s_noFetch.store(true, std::memory_order_relaxed);
        } else {
            EVP_CIPHER* pExpected = nullptr;
            // Two threads may fetch the same cipher at once. The exchange lets one pointer in; for
            // the loser it puts the winner's pointer into pExpected, which is what gets returned.
            if (!s_fetched[i].compare_exchange_strong(pExpected, pFetched, std::memory_order_acq_rel)) {
                // Another thread fetched it first: keep one reference.
                a->SSLTrans_EVP_CIPHER_free(pFetched);
                pFetched = pExpected;
            }
        }
    }
    return pFetched;
}

// AES through EVP: the same bytes as the low-level AES calls, but with the
// processor's AES instructions, which the low-level calls never use.
const EVP_CIPHER* AesEvpCipher(int32_t iKeyLen, bool bCbc)
{
    COpenSSLAPI* a = API();
    const bool b128 = AesKeyBits(iKeyLen) == 128;
    // Relies on the enum listing the 256-bit cipher right after the 128-bit one of the same mode:
    // ECB with a 32-byte key is 2 + 1 = 3, kAes256Ecb.
    const EVP_CIPHER* pFetched = FetchedCipher((bCbc ? kAes128Cbc : kAes128Ecb) + (b128 ? 0 : 1));
    if (pFetched != nullptr) return pFetched;
    if (bCbc) return b128 ? a->SSLTrans_EVP_aes_128_cbc() : a->SSLTrans_EVP_aes_256_cbc();
    return b128 ? a->SSLTrans_EVP_aes_128_ecb() : a->SSLTrans_EVP_aes_256_ecb();
}

// One cipher context per thread and use, kept from call to call: making and freeing a
// context, and setting a cipher up again, cost more than a small payload's decryption.
// The library is never unloaded once loaded, so a thread's contexts go with the thread.
enum ReusedCtxSlot { kCtxAes, kCtxSm4, kCtxSlots };

// Owns the contexts in pCtx and frees them when the thread ends. The pointers in pLast are
// borrowed and serve for comparison only.
struct ThreadCipherCtx {
    EVP_CIPHER_CTX* pCtx[kCtxSlots] = {};
    const EVP_CIPHER* pLast[kCtxSlots] = {};
    ~ThreadCipherCtx()
    {
        for (EVP_CIPHER_CTX* p : pCtx) {
            if (p != nullptr) API()->SSLTrans_EVP_CIPHER_CTX_free(p);
        }
    }
};

// Being per thread, the contexts need no lock, but a context must not be handed to another thread.
thread_local ThreadCipherCtx t_cipherCtx;

// The thread's context of the slot (NULL when none could be made), and the cipher to
// hand to its Init: NULL when the context already runs that cipher, so the library
// keeps its set-up and only takes the new key and IV.
EVP_CIPHER_CTX* ReusedCtx(ReusedCtxSlot slot, const EVP_CIPHER* pCipher, const EVP_CIPHER** ppInit)
{
    // Callers rule out a null cipher first, since it would equal the empty pLast of a new context
    // and leave that context without any cipher. Going from AES-128-CBC to AES-256-CBC changes the
    // pointer, so the new cipher is passed on to Init.
    ThreadCipherCtx& t = t_cipherCtx;
    if (t.pCtx[slot] == nullptr) {
        t.pCtx[slot] = API()->SSLTrans_EVP_CIPHER_CTX_new();
        t.pLast[slot] = nullptr;
    }
    *ppInit = t.pLast[slot] == pCipher ? nullptr : pCipher;
    return t.pCtx[slot];
}

// After an Init: the cipher the context now runs (NULL when the Init failed, so the
// next call sets it up from the start).
inline void ReusedCtxRan(ReusedCtxSlot slot, const EVP_CIPHER* pCipher) { t_cipherCtx.pLast[slot] = pCipher; }

// Failed is kept apart from Unavailable because by then output may have been written. Starting
// over on the low-level path could read input that an in-place call has already overwritten.
enum class EvpRun { Done, Unavailable, Failed };

// iLen bytes of whole blocks, no padding. Unavailable (no EVP cipher, context or
// key set-up) has written nothing: the low-level path takes over.
EvpRun AesEvpBlocks(const EVP_CIPHER* pCipher, bool bEncrypt, const BYTE* pKey, const BYTE* pIV, const BYTE* pIn,
                    BYTE* pOut, int32_t iLen)
{
    if (pCipher == nullptr) return EvpRun::Unavailable;
    COpenSSLAPI* a = API();
    const EVP_CIPHER* pInit = nullptr;
    EVP_CIPHER_CTX* pCtx = ReusedCtx(kCtxAes, pCipher, &pInit);
    if (pCtx == nullptr) return EvpRun::Unavailable;
    const int iInit = bEncrypt ? a->SSLTrans_EVP_EncryptInit_ex(pCtx, pInit, (ENGINE*)nullptr, pKey, pIV)
                               : a->SSLTrans_EVP_DecryptInit_ex(pCtx, pInit, (ENGINE*)nullptr, pKey, pIV);
    // Padding has to be off: with it on, decryption would hold back the last block and the length
    // test below would fail. No Final call is needed, as whole blocks without padding leave
    // nothing behind.
    const bool bReady = EvpOk(iInit) && EvpOk(a->SSLTrans_EVP_CIPHER_CTX_set_padding(pCtx, 0));
    // Recorded only once both steps have succeeded. After a failure the state of the context is
    // unknown, and null makes the next call pass the cipher again.
    ReusedCtxRan(kCtxAes, bReady ? pCipher : nullptr);
    if (!bReady) return EvpRun::Unavailable;
    int iOut = 0;
    const int iRet = bEncrypt ? a->SSLTrans_EVP_EncryptUpdate(pCtx, pOut, &iOut, pIn, iLen)
                              : a->SSLTrans_EVP_DecryptUpdate(pCtx, pOut, &iOut, pIn, iLen);
    // Without padding the output is as long as the input, so a shorter count is a failure even if
    // Update reported success.
    return EvpOk(iRet) && iOut == iLen ? EvpRun::Done : EvpRun::Failed;
}

// Whole blocks only: a partial last block keeps the low-level call's own handling.
inline bool EvpFits(const BYTE* pKey, const BYTE* pIn, const BYTE* pOut, int32_t iLen)
{
    // Zero length is turned away too. That lets the CBC caller step back one block from the end of
    // the output after a success.
    return pKey != nullptr && pIn != nullptr && pOut != nullptr && iLen > 0 && iLen % AES_BLOCK == 0;
}

// Whole blocks through EVP. True when EVP settled the call, its result in *pbRet;
// false when EVP is unavailable and the low-level path takes over.
bool AesEvpSettles(const void* pThis, const char* pFunc, bool bCbc, bool bEncrypt, const BYTE* pKey, int32_t iKeyLen,
                   const BYTE* pIV, const BYTE* pIn, BYTE* pOut, int32_t iLen, BOOL* pbRet)
{
    // A reused context would keep the IV of an earlier call if Init were given none, so CBC
    // without an IV does not go to EVP. ECB has no IV and passes null.
    if (!EvpFits(pKey, pIn, pOut, iLen) || (bCbc && pIV == nullptr)) return false;
    const EvpRun r = AesEvpBlocks(AesEvpCipher(iKeyLen, bCbc), bEncrypt, pKey, pIV, pIn, pOut, iLen);
    // *pbRet is left alone here; it has a meaning only when the function returns true.
    if (r == EvpRun::Unavailable) return false;
    if (r == EvpRun::Failed) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::%s, %s Failed, iLen[%d]", P32(pThis), pFunc,
                        bEncrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate", iLen);
    }
    *pbRet = r == EvpRun::Done ? TRUE : FALSE;
    return true;
}

}  // namespace

// Passes the object on as pOwner, which serves as a label in log lines and has no part in the
// encryption.
BOOL CSSLTrans::SSLTrans_AesCbcEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                       BYTE* pIV)
{
    return AesCbcEncryptFor(this, pKey, pIn, pOut, iLen, iKeyLen, pIV);
}

// Encrypts through EVP or, failing that, the low-level calls, with the same result: ciphertext as
// long as whole-block input and pIV replaced by the last ciphertext block. A caller that wants
// independent messages has to set pIV anew for each.
BOOL CSSLTrans::AesCbcEncryptFor(const void* pOwner, const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen,
                                 int32_t iKeyLen, BYTE* pIV)
{
    if (iLen < 0) {
        // Widened to 64 bits a negative length would run over both buffers.
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcEncrypt, Invalid iLen[%d]", P32(pOwner), iLen);
        return FALSE;
    }
    BOOL bRet = FALSE;
    if (AesEvpSettles(pOwner, "SSLTrans_AesCbcEncrypt", true, true, pKey, iKeyLen, pIV, pIn, pOut, iLen, &bRet)) {
        // The caller's IV carries the chain on to its next call.
        if (bRet) memcpy(pIV, pOut + iLen - AES_BLOCK, AES_BLOCK);
        return bRet;
    }
    AES_KEY struKey;
    // The call returns -1 for a null key and -2 for a bad key size. AesKeyBits yields only 128 or
    // 256, so the second cannot occur.
    if (API()->SSLTrans_AES_set_encrypt_key(pKey, AesKeyBits(iKeyLen), &struKey) == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcEncrypt, SSLTrans_AES_set_encrypt_key Failed",
                        P32(pOwner));
        return FALSE;
    }
    // The caller's IV carries the chain on to its next call.
    API()->SSLTrans_AES_cbc_encrypt(pIn, pOut, (size_t)(int64_t)iLen, &struKey, pIV, AES_ENCRYPT);
    // The wipe comes after the last use of the schedule and before the return; explicit_bzero is
    // not optimised away as a plain memset of a dying variable may be.
    WipeKey(&struKey, sizeof(struKey));
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_AesCbcDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen,
                                       const BYTE* pIV)
{
    return AesCbcDecryptFor(this, pKey, pIn, pOut, iLen, iKeyLen, pIV);
}

// Unlike encryption this does not carry the chain on: to decrypt a stream in pieces, the caller
// has to pass the last ciphertext block of one piece as the IV of the next. Decrypting in place
// overwrites that block, so it must be saved beforehand.
BOOL CSSLTrans::AesCbcDecryptFor(const void* pOwner, const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen,
                                 int32_t iKeyLen, const BYTE* pIV)
{
    if (iLen < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcDecrypt, Invalid iLen[%d]", P32(pOwner), iLen);
        return FALSE;
    }
    // The caller's IV stays as it is: EVP works on its own copy.
    BOOL bRet = FALSE;
    if (AesEvpSettles(pOwner, "SSLTrans_AesCbcDecrypt", true, false, pKey, iKeyLen, pIV, pIn, pOut, iLen, &bRet)) {
        return bRet;
    }
    // The low-level call writes the chaining block back into the IV it is given, so it gets a copy
    // and the caller's const buffer is kept.
    unsigned char byIV[AES_BLOCK];
    memcpy(byIV, pIV, AES_BLOCK);
    AES_KEY struKey;
    // Decryption needs its own key schedule; one made by the encrypt variant would give wrong
    // plaintext without an error.
    if (API()->SSLTrans_AES_set_decrypt_key(pKey, AesKeyBits(iKeyLen), &struKey) == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesCbcDecrypt, SSLTrans_AES_set_decrypt_key Failed",
                        P32(pOwner));
        return FALSE;
    }
    API()->SSLTrans_AES_cbc_encrypt(pIn, pOut, (size_t)(int64_t)iLen, &struKey, byIV, AES_DECRYPT);
    WipeKey(&struKey, sizeof(struKey));
    return TRUE;
}

// Each block is encrypted on its own, with no IV or chain. The output buffer must hold iLen
// rounded up to 16: 20 bytes of input write 32. The padding does not record its length, so the
// receiver must learn the original length by other means.
BOOL CSSLTrans::SSLTrans_AesEcbEncrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t iLen, int32_t iKeyLen)
{
    BOOL bRet = FALSE;
    if (AesEvpSettles(this, "SSLTrans_AesEcbEncrypt", false, true, pKey, iKeyLen, nullptr, pIn, pOut, iLen, &bRet)) {
        return bRet;
    }
    AES_KEY struKey;
    if (API()->SSLTrans_AES_set_encrypt_key(pKey, AesKeyBits(iKeyLen), &struKey) == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesEcbEncrypt, SSLTrans_AES_set_encrypt_key Failed",
                        P32(this));
        return FALSE;
    }
    // With iLen 20 there is one whole block and iRest is 4. With zero or a negative length neither
    // the loop nor the tail writes anything, and the result is still TRUE.
    const int32_t iBlocks = iLen / AES_BLOCK;
    for (int32_t i = 0; i < iBlocks; ++i) {
        API()->SSLTrans_AES_ecb_encrypt(pIn + AES_BLOCK * i, pOut + AES_BLOCK * i, &struKey, AES_ENCRYPT);
    }
    const int32_t iRest = iLen - iBlocks * AES_BLOCK;
    if (iRest > 0) {
        // The last partial block is padded with zero bytes.
        unsigned char byBlock[AES_BLOCK] = {0};
        // The tail goes through a local block because reading 16 bytes straight from pIn would run
        // past the input.
        memcpy(byBlock, pIn + AES_BLOCK * iBlocks, (size_t)iRest);
        API()->SSLTrans_AES_ecb_encrypt(byBlock, pOut + AES_BLOCK * iBlocks, &struKey, AES_ENCRYPT);
    }
    WipeKey(&struKey, sizeof(struKey));
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_AesEcbDecrypt(const BYTE* pKey, const BYTE* pIn, BYTE* pOut, int32_t nLength, int32_t iKeyLen)
{
    // Ciphertext comes in whole blocks, so a partial one is refused before any key set-up. A
    // length of 0 passes and writes nothing. Zero bytes added by encryption stay in the output.
    if (nLength % AES_BLOCK != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesEcbDecrypt, Invalid nLength[%d]", P32(this),
                        nLength);
        return FALSE;
    }
    BOOL bRet = FALSE;
    if (AesEvpSettles(this, "SSLTrans_AesEcbDecrypt", false, false, pKey, iKeyLen, nullptr, pIn, pOut, nLength,
                      &bRet)) {
        return bRet;
    }
    AES_KEY struKey;
    if (API()->SSLTrans_AES_set_decrypt_key(pKey, AesKeyBits(iKeyLen), &struKey) == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesEcbDecrypt, SSLTrans_AES_set_decrypt_key Failed",
                        P32(this));
        return FALSE;
    }
    for (int32_t i = 0; i < nLength / AES_BLOCK; ++i) {
        // The same ECB function serves both directions; AES_DECRYPT must go with the schedule from
        // the decrypt variant.
        API()->SSLTrans_AES_ecb_encrypt(pIn + AES_BLOCK * i, pOut + AES_BLOCK * i, &struKey, AES_DECRYPT);
    }
    WipeKey(&struKey, sizeof(struKey));
    return TRUE;
}

BOOL CSSLTrans::SSLTrans_SM4(lpSM4Param pParam, DWORD bEncrypt) { return SM4For(this, pParam, bEncrypt); }

// Runs Init, Update and Final on the thread's SM4 context, with results in pParam's output buffer
// and length. Padding is left at OpenSSL's default, so ECB and CBC encryption adds 1 to 16 bytes:
// 16 in gives 32 out, and the buffer needs that room. CFB, OFB and CTR keep the input length.
BOOL CSSLTrans::SM4For(const void* pOwner, lpSM4Param pParam, DWORD bEncrypt)
{
    COpenSSLAPI* a = API();
    if (pParam == nullptr || pParam->dwMode > SM4_MODE_CBC2) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, EVP_CIPHER_CTX_new Failed", P32(pOwner));
        return FALSE;
    }
    const EVP_CIPHER* pCipher = nullptr;
    switch (pParam->dwMode) {
    case SM4_MODE_ECB: pCipher = a->SSLTrans_EVP_sm4_ecb(); break;
    case SM4_MODE_CFB128: pCipher = a->SSLTrans_EVP_sm4_cfb128(); break;
    case SM4_MODE_OFB: pCipher = a->SSLTrans_EVP_sm4_ofb(); break;
    case SM4_MODE_CTR: pCipher = a->SSLTrans_EVP_sm4_ctr(); break;
    default:
        // CBC is the one SM4 mode with a fetched cipher; the default branch takes every mode up to
        // SM4_MODE_CBC2 that has no case of its own.
        pCipher = FetchedCipher(kSm4Cbc);
        if (pCipher == nullptr) pCipher = a->SSLTrans_EVP_sm4_cbc();
        break;
    }
    const EVP_CIPHER* pInit = nullptr;
    // SM4 has a slot apart from AES. The AES path turns padding off on its context, and sharing
    // one could carry that setting over to SM4.
    EVP_CIPHER_CTX* pCtx = pCipher != nullptr ? ReusedCtx(kCtxSm4, pCipher, &pInit) : nullptr;
    if (pCtx == nullptr || pCipher == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, EVP_CIPHER_CTX_new Failed", P32(pOwner));
        return FALSE;
    }
    int iRet = bEncrypt ? a->SSLTrans_EVP_EncryptInit_ex(pCtx, pInit, (ENGINE*)nullptr, pParam->pKey, pParam->pIv)
                        : a->SSLTrans_EVP_DecryptInit_ex(pCtx, pInit, (ENGINE*)nullptr, pParam->pKey, pParam->pIv);
    // Stored before the failure test, so that a failed Init also clears the record.
    ReusedCtxRan(kCtxSm4, EvpOk(iRet) ? pCipher : nullptr);
    if (!EvpOk(iRet)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Init_ex Failed bEncrypt[%d]", P32(pOwner),
                        (int)bEncrypt);
        return FALSE;
    }
    int iOutLen = 0;
    iRet = bEncrypt ? a->SSLTrans_EVP_EncryptUpdate(pCtx, pParam->pOutputBuf, &iOutLen, pParam->pInputBuf,
                                                    pParam->iInputBufLen)
                    : a->SSLTrans_EVP_DecryptUpdate(pCtx, pParam->pOutputBuf, &iOutLen, pParam->pInputBuf,
                                                    pParam->iInputBufLen);
    if (!EvpOk(iRet)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Update Failed, dwOutLen[%d], iInputLen[%d] bEncrypt[%d]",
                        P32(pOwner), iOutLen, pParam->iInputBufLen, (int)bEncrypt);
        return FALSE;
    }
    // Set before Final, so if Final fails the field holds the Update count, not a finished length.
    // The buffer may then already contain output that the caller must discard.
    pParam->iOutputBufLen = iOutLen;
    int iFinalLen = 0;
    // Final writes behind the Update output. For 20 bytes encrypted in CBC, Update gives 16 and
    // Final the padded last 16, 32 in all.
    iRet = bEncrypt ? a->SSLTrans_EVP_EncryptFinal_ex(pCtx, pParam->pOutputBuf + iOutLen, &iFinalLen)
                    : a->SSLTrans_EVP_DecryptFinal_ex(pCtx, pParam->pOutputBuf + iOutLen, &iFinalLen);
    // On decryption in ECB or CBC this is where wrong padding shows, for example after a wrong key
    // or a cut input. It is no full integrity check, since damaged data can still end in valid
    // padding.
    if (iRet != 1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_SM4, EVP Final_ex Failed, dwOutLen[%d], iInputLen[%d] bEncrypt[%d]",
                        P32(pOwner), pParam->iOutputBufLen, pParam->iInputBufLen, (int)bEncrypt);
        return FALSE;
    }
    pParam->iOutputBufLen += iFinalLen;
    return TRUE;
}

// Writes as many ciphertext bytes as there is input, and a 16-byte tag to pTag whatever tag length
// the caller passes. pOutLen may be null, pTag may not. No additional data is fed in, so the tag
// covers the ciphertext alone.
BOOL CSSLTrans::SSLTrans_AesGcmEncrypt(BYTE* pOut, DWORD* pOutLen, BYTE* pTag, DWORD /*dwTagLen*/, DWORD dwCipher,
                                       const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen)
{
    COpenSSLAPI* a = API();
    if (pOut == nullptr || pInput == nullptr || pAesKey == nullptr || iInputLen <= 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, Invalid Parameter, pOut[0x%X], pInput[0x%X], "
                        "pAesKey[0x%X], iInputLen[%d]",
                        P32(this), P32(pOut), P32(pInput), P32(pAesKey), iInputLen);
        return FALSE;
    }
    CCipherCtx ctx;
    if (ctx.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, EVP_CIPHER_CTX_new Failed", P32(this));
        return FALSE;
    }
    // Only 0 selects a cipher. With another value the context stays without one, and the Init that
    // brings the key fails.
    if (dwCipher == 0) {
        const EVP_CIPHER* pCipher = a->SSLTrans_EVP_aes_128_gcm();
        if (pCipher == nullptr ||
            !EvpOk(a->SSLTrans_EVP_EncryptInit_ex(ctx.Get(), pCipher, (ENGINE*)nullptr, (const unsigned char*)nullptr,
                                                  (const unsigned char*)nullptr))) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_AES_128_GCM Failed",
                            P32(this));
            return FALSE;
        }
    }
    // Init is split in two because the IV length belongs to a chosen cipher and must be set before
    // the IV itself is handed over.
    unsigned char byIV[GCM_IV_LEN];
    BuildGcmIV(byIV);
    (void)a->SSLTrans_EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, GCM_IV_LEN, (void*)nullptr);
    if (!EvpOk(
            a->SSLTrans_EVP_EncryptInit_ex(ctx.Get(), (const EVP_CIPHER*)nullptr, (ENGINE*)nullptr, pAesKey, byIV))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptInit_ex Failed",
                        P32(this));
        return FALSE;
    }
    int iOutLen = 0;
    if (!EvpOk(a->SSLTrans_EVP_EncryptUpdate(ctx.Get(), pOut, &iOutLen, pInput, iInputLen))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptUpdate Failed, iInputLen[%d]",
                        P32(this), iInputLen);
        return FALSE;
    }
    if (pOutLen != nullptr) *pOutLen = (DWORD)iOutLen;
    int iFinalLen = 0;
    // For GCM, Final adds no bytes but completes the tag, so it has to run before the tag is read.
    if (!EvpOk(a->SSLTrans_EVP_EncryptFinal_ex(ctx.Get(), pOut + iOutLen, &iFinalLen))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_EncryptFinal_ex Failed, iOutLen[%d]",
                        P32(this), iOutLen);
        return FALSE;
    }
    if (pOutLen != nullptr) *pOutLen += (DWORD)iFinalLen;
    // A missing pTag is noticed only here, after the ciphertext has been written; FALSE therefore
    // does not mean that pOut is untouched.
    if (pTag == nullptr ||
        !EvpOk(a->SSLTrans_EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, pTag))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmEncrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed",
                        P32(this));
        return FALSE;
    }
    return TRUE;
}

// Reverses SSLTrans_AesGcmEncrypt with the same key and the tag it produced. Plaintext reaches
// pOut before the tag is checked, so a caller must not use pOut or *pOutLen unless the result is
// TRUE.
BOOL CSSLTrans::SSLTrans_AesGcmDecrypt(BYTE* pOut, DWORD* pOutLen, const BYTE* pTag, DWORD dwTagLen, DWORD dwCipher,
                                       const BYTE* pAesKey, const BYTE* pInput, int32_t iInputLen)
{
    COpenSSLAPI* a = API();
    if (pOut == nullptr || pInput == nullptr || pAesKey == nullptr || iInputLen <= 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, Invalid parameter", P32(this));
        return FALSE;
    }
    CCipherCtx ctx;
    if (ctx.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, EVP_CIPHER_CTX_new Failed", P32(this));
        return FALSE;
    }
    if (dwCipher == 0) {
        const EVP_CIPHER* pCipher = a->SSLTrans_EVP_aes_128_gcm();
        if (pCipher == nullptr ||
            !EvpOk(a->SSLTrans_EVP_DecryptInit_ex(ctx.Get(), pCipher, (ENGINE*)nullptr, (const unsigned char*)nullptr,
                                                  (const unsigned char*)nullptr))) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptInit_ex Failed", P32(this));
            return FALSE;
        }
    }
    unsigned char byIV[GCM_IV_LEN];
    BuildGcmIV(byIV);
    if (!EvpOk(a->SSLTrans_EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_IVLEN, GCM_IV_LEN, (void*)nullptr))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed",
                        P32(this));
        return FALSE;
    }
    // The null cipher keeps the one chosen above; this call adds just the key and the IV.
    if (!EvpOk(
            a->SSLTrans_EVP_DecryptInit_ex(ctx.Get(), (const EVP_CIPHER*)nullptr, (ENGINE*)nullptr, pAesKey, byIV))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptInit_ex Failed",
                        P32(this));
        return FALSE;
    }
    int iOutLen = 0;
    if (!EvpOk(a->SSLTrans_EVP_DecryptUpdate(ctx.Get(), pOut, &iOutLen, pInput, iInputLen))) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptUpdate Failed, dwOutLen[%d], iInputLen[%d]",
            P32(this), iOutLen, iInputLen);
        return FALSE;
    }
    // Still provisional: the later steps can fail with this count already stored.
    if (pOutLen != nullptr) *pOutLen = (DWORD)iOutLen;
    // Only the whole tag that encryption produced is accepted; a shortened one
    // would weaken the check.
    if (pTag == nullptr || dwTagLen != GCM_TAG_LEN ||
        !EvpOk(a->SSLTrans_EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, (int)dwTagLen, (void*)pTag))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_CIPHER_CTX_ctrl Failed, dwTagLen[%d]",
                        P32(this), (int)dwTagLen);
        return FALSE;
    }
    int iFinalLen = 0;
    // The tag is compared here, which is why it had to be set beforehand. A changed ciphertext,
    // tag or key ends in this branch.
    if (!EvpOk(a->SSLTrans_EVP_DecryptFinal_ex(ctx.Get(), pOut + iOutLen, &iFinalLen))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_AesGcmDecrypt, SSLTrans_EVP_DecryptFinal_ex Failed, dwOutLen[%d]",
                        P32(this), iOutLen);
        return FALSE;
    }
    if (pOutLen != nullptr) *pOutLen += (DWORD)iFinalLen;
    return TRUE;
}

// ChaCha20 XORs the data with a key stream, so this one function both encrypts and decrypts, and
// the Decrypt calls serve either way. Running it twice with the same key, counter and nonce
// restores the input. There is no tag, so altered data goes unnoticed.
BOOL CSSLTrans::SSLTrans_ChaCha20(BYTE* pOut, DWORD* pOutLen, const BYTE* pIn, DWORD dwInLen, const BYTE* pKey,
                                  DWORD dwCounter, const BYTE* pNonce)
{
    COpenSSLAPI* a = API();
    if (pOut == nullptr || pOutLen == nullptr || pIn == nullptr || dwInLen == 0 || pKey == nullptr ||
        pNonce == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, Invalid parameter", P32(this));
        return FALSE;
    }
    CCipherCtx ctx;
    if (ctx.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_CIPHER_CTX_new Failed",
                        P32(this));
        return FALSE;
    }
    // Four counter bytes, each the counter modulo 255, then the 12 nonce bytes.
    unsigned char byIV[CHACHA20_IV_LEN];
    // A counter of 300 gives 300 % 255 = 45, so all four bytes are 0x2D. The other side has to
    // build its counter bytes in the same way, or the key streams differ.
    memset(byIV, (int)(dwCounter % 255), 4);
    // Twelve bytes are read from pNonce without a length from the caller, so the buffer must hold
    // at least that many.
    memcpy(byIV + 4, pNonce, CHACHA20_IV_LEN - 4);
    const EVP_CIPHER* pCipher = a->SSLTrans_EVP_chacha20();
    if (pCipher == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_CHACHA20, Failed", P32(this));
        return FALSE;
    }
    if (!EvpOk(a->SSLTrans_EVP_DecryptInit_ex(ctx.Get(), pCipher, (ENGINE*)nullptr, pKey, byIV))) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptInit_ex, Failed",
                        P32(this));
        return FALSE;
    }
    int iOutLen = 0;
    if (!EvpOk(a->SSLTrans_EVP_DecryptUpdate(ctx.Get(), pOut, &iOutLen, pIn, (int)dwInLen))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptUpdate Failed, InputLen[%d]",
                        P32(this), (int)dwInLen);
        return FALSE;
    }
    *pOutLen = (DWORD)iOutLen;
    int iFinalLen = 0;
    // A stream cipher holds nothing back, so Final adds 0 bytes and *pOutLen ends up equal to the
    // input length.
    if (!EvpOk(a->SSLTrans_EVP_DecryptFinal_ex(ctx.Get(), pOut + iOutLen, &iFinalLen))) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CSSLTrans::SSLTrans_ChaCha20, SSLTrans_EVP_DecryptFinal_ex Failed, dwOutLen[%d]",
                        P32(this), iOutLen);
        return FALSE;
    }
    *pOutLen += (DWORD)iFinalLen;
    return TRUE;
}

}  // namespace Kavrin

// The payload cipher of the MQTT sessions. The ciphers run without a TLS object, on
// cipher contexts of the calling thread, so sessions on any number of threads never
// share cipher state and no call takes the library's lock.
#include "kavrin/CryptoProvider.h"

#include <cstring>

#include "crypto/CryptoCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/CryptoPadding.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

// Agreed with the devices: used by both directions when a key record has no IV.
const BYTE g_byCryptoProviderDefaultIV[CRYPTO_PROVIDER_BLOCK] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

namespace {

void BuildDefaultIV(BYTE* pIV) { memcpy(pIV, g_byCryptoProviderDefaultIV, CRYPTO_PROVIDER_BLOCK); }

// The length SM4's own PKCS#7 padding makes of dwLen bytes.
inline DWORD PaddedLength(DWORD dwLen) { return dwLen + CalcPaddingLength(CRYPTO_PROVIDER_PADDING_LENGTH, dwLen); }

// The checks of both directions; pszFn names the caller in the log.
BOOL CheckBuffers(const CRYPTO_PROVIDER_PARAM* pParam, const char* pszFn)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::%s, pParam == NULL", pszFn);
        return FALSE;
    }
    if (pParam->pInputData == nullptr || pParam->dwInputDataLen == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::%s, Invalid Param, pInputData[0x%X], dwInputDataLen[%d]",
                        pszFn, P32(pParam->pInputData), (int)pParam->dwInputDataLen);
        return FALSE;
    }
    if (pParam->pOutputData == nullptr || pParam->dwOutputDataSize == 0 || pParam->pOutputDataLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCryptoProvider::%s, Invalid Param, pOutputData[0x%X], dwOutputDataSize[%d], "
                        "pOutputDataLen[0x%X]",
                        pszFn, P32(pParam->pOutputData), (int)pParam->dwOutputDataSize, P32(pParam->pOutputDataLen));
        return FALSE;
    }
    return TRUE;
}

// The library is loaded by the first call; a load that fails is tried again by the next.
// The creation of a TLS object loads it, and reports why it could not (the core not
// initialised among the reasons).
BOOL CipherReady(const CRYPTO_PROVIDER_PARAM* pParam, const char* pszFn)
{
    if (CryptoCore().CheckInit() && CSSLTrans::IsSSLLibLoaded()) return TRUE;
    CSSLTransInterface* pSSLInterface = CoreBase_CreateSSLTransEx(0);
    if (pSSLInterface == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CCryptoProvider::%s, CoreBase_CreateSSLTransEx Failed", pParam->iIndex,
                        pszFn);
        return FALSE;
    }
    CoreBase_DestroySSLTrans(pSSLInterface);
    return CSSLTrans::IsSSLLibLoaded();
}

// SM4-CBC over dwLen input bytes with its own PKCS#7 padding; the length it wrote goes
// to the caller.
BOOL RunSM4(const CRYPTO_PROVIDER_PARAM* pParam, DWORD dwLen, BYTE* pIV, BOOL bEncrypt)
{
    SM4_PARAM struSM4;
    memset(&struSM4, 0, sizeof(struSM4));
    struSM4.pInputBuf = pParam->pInputData;
    struSM4.iInputBufLen = (int32_t)dwLen;
    struSM4.pOutputBuf = pParam->pOutputData;
    struSM4.iOutputBufLen = (int32_t)pParam->dwOutputDataSize;
    struSM4.pKey = const_cast<BYTE*>(pParam->pKey);
    struSM4.iKeyLen = CRYPTO_PROVIDER_BLOCK;
    struSM4.pIv = pIV;
    struSM4.iIvLen = CRYPTO_PROVIDER_BLOCK;
    struSM4.dwMode = SM4_MODE_CBC;
    if (!CSSLTrans::SM4For(nullptr, &struSM4, bEncrypt)) return FALSE;
    *pParam->pOutputDataLen = (DWORD)struSM4.iOutputBufLen;
    return TRUE;
}

}  // namespace

CCryptoProvider& CCryptoProvider::operator=(const CCryptoProvider&) = default;

BOOL CCryptoProvider::Encrypt(CRYPTO_PROVIDER_PARAM* pParam)
{
    if (!CheckBuffers(pParam, "Encrypt")) return FALSE;

    // The caller's IV is used as given, whatever its first byte.
    BYTE byIV[CRYPTO_PROVIDER_BLOCK] = {0};
    if (pParam->pIV != nullptr) {
        memcpy(byIV, pParam->pIV, CRYPTO_PROVIDER_BLOCK);
    } else {
        BuildDefaultIV(byIV);
    }

    DWORD n = pParam->dwInputDataLen;
    const BYTE* pPlain = pParam->pInputData;
    BYTE byPad = 0;
    if (pParam->byCryptoType != CRYPTO_PROVIDER_TYPE_SM4) {
        if (pParam->byPaddingType == CRYPTO_PROVIDER_PADDING_LENGTH &&
            pParam->byCryptoType == CRYPTO_PROVIDER_TYPE_AES) {
            byPad = (BYTE)CalcPaddingLength(pParam->byPaddingType, n);
        } else if (pParam->byPaddingType != CRYPTO_PROVIDER_PADDING_ZERO) {
            LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::Encrypt, Invalid Param, byPaddingType[%d]",
                            pParam->byPaddingType);
            return FALSE;
        }
    }
    // Both algorithms write the padded length; the output must hold it.
    const DWORD dwPadded = PaddedLength(n);
    if (dwPadded < n || pParam->dwOutputDataSize < dwPadded) {
        LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::Encrypt, Invalid Param, dwOutputDataSize[%d], dwPaddedLen[%d]",
                        (int)pParam->dwOutputDataSize, (int)dwPadded);
        return FALSE;
    }
    if (pParam->byCryptoType != CRYPTO_PROVIDER_TYPE_SM4) {
        const DWORD p = dwPadded - n;
        // The padded plaintext is built in the output, which is known to hold it,
        // and encrypted there in place: the input is never written.
        memmove(pParam->pOutputData, pParam->pInputData, n);
        memset(pParam->pOutputData + n, byPad, p);
        n = dwPadded;
        if (pParam->byPaddingType == CRYPTO_PROVIDER_PADDING_LENGTH) *pParam->pOutputDataLen = n;
        pPlain = pParam->pOutputData;
    }

    if (!CipherReady(pParam, "Encrypt")) return FALSE;
    BOOL bRet = FALSE;
    switch (pParam->byCryptoType) {
    case CRYPTO_PROVIDER_TYPE_AES:
        bRet = CSSLTrans::AesCbcEncryptFor(nullptr, pParam->pKey, pPlain, pParam->pOutputData, (int32_t)n,
                                           CRYPTO_PROVIDER_BLOCK, byIV);
        if (!bRet) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CCryptoProvider::Encrypt, SSLTrans_AesCbcEncrypt Failed, pSSLInterface[0x%X]",
                            pParam->iIndex, 0u);
        }
        break;
    case CRYPTO_PROVIDER_TYPE_SM4:
        bRet = RunSM4(pParam, n, byIV, TRUE);
        if (!bRet) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CCryptoProvider::Encrypt, SSLTrans_SM4 Failed, pSSLInterface[0x%X]",
                            pParam->iIndex, 0u);
        }
        break;
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::Encrypt, Invalid Param, byCryptoType[%d]",
                        pParam->byCryptoType);
        break;
    }
    explicit_bzero(byIV, sizeof(byIV));
    return bRet;
}

BOOL CCryptoProvider::Decrypt(CRYPTO_PROVIDER_PARAM* pParam)
{
    if (!CheckBuffers(pParam, "Decrypt")) return FALSE;
    const DWORD dwLen = pParam->dwInputDataLen;
    if (dwLen % CRYPTO_PROVIDER_BLOCK != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCryptoProvider::Decrypt, Invalid Param, dwInputDataLen[%d]", (int)dwLen);
        return FALSE;
    }
    // Both algorithms may write as many bytes as the ciphertext has.
    if (pParam->dwOutputDataSize < dwLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCryptoProvider::Decrypt, Invalid Param, dwOutputDataSize[%d], dwInputDataLen[%d]",
                        (int)pParam->dwOutputDataSize, (int)dwLen);
        return FALSE;
    }

    // An IV whose first byte is 0 stands for none: devices send it so.
    BYTE byIV[CRYPTO_PROVIDER_BLOCK] = {0};
    if (pParam->pIV != nullptr && pParam->pIV[0] != 0) {
        memcpy(byIV, pParam->pIV, CRYPTO_PROVIDER_BLOCK);
    } else {
        BuildDefaultIV(byIV);
    }

    if (!CipherReady(pParam, "Decrypt")) return FALSE;
    BOOL bRet = FALSE;
    switch (pParam->byCryptoType) {
    case CRYPTO_PROVIDER_TYPE_AES:
        bRet = CSSLTrans::AesCbcDecryptFor(nullptr, pParam->pKey, pParam->pInputData, pParam->pOutputData,
                                           (int32_t)dwLen, CRYPTO_PROVIDER_BLOCK, byIV);
        if (!bRet) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CCryptoProvider::Decrypt, SSLTrans_AesCbcDecrypt Failed, pSSLInterface[0x%X]",
                            pParam->iIndex, 0u);
        }
        break;
    case CRYPTO_PROVIDER_TYPE_SM4:
        bRet = RunSM4(pParam, dwLen, byIV, FALSE);
        if (!bRet) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, SSLTrans_SM4 Failed, pSSLInterface[0x%X]",
                            pParam->iIndex, 0u);
        }
        break;
    default:
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, Invalid byCryptoType[%d]", pParam->iIndex,
                        pParam->byCryptoType);
        break;
    }
    explicit_bzero(byIV, sizeof(byIV));
    if (!bRet) return FALSE;

    // AES with zero padding keeps the whole plaintext; SM4 has removed its own padding.
    if (pParam->byPaddingType != CRYPTO_PROVIDER_PADDING_LENGTH || pParam->byCryptoType != CRYPTO_PROVIDER_TYPE_AES) {
        return TRUE;
    }
    const BYTE byPaddingChar = pParam->pOutputData[dwLen - 1];
    if (byPaddingChar == 0 || byPaddingChar > CRYPTO_PROVIDER_BLOCK) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CCryptoProvider::Decrypt, Invalid byPaddingChar[%d], dwInputDataLen[%d]",
                        pParam->iIndex, byPaddingChar, (int)dwLen);
        return FALSE;
    }
    for (DWORD i = 1; i <= byPaddingChar; ++i) {
        const BYTE byOtherChar = pParam->pOutputData[dwLen - i];
        if (byOtherChar != byPaddingChar) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CCryptoProvider::Decrypt, byOtherChar[%d] != byPaddingChar[%d], dwInputDataLen[%d], i[%d]",
                pParam->iIndex, byOtherChar, byPaddingChar, (int)dwLen, (int)i);
            return FALSE;
        }
    }
    *pParam->pOutputDataLen = dwLen - byPaddingChar;
    return TRUE;
}

}  // namespace Kavrin

/*
 * The symmetric payload cipher of the MQTT sessions: AES-128-CBC or SM4-CBC with
 * the device's session key. Stateless; any number of threads may call it.
 */
#ifndef KAVRIN_CRYPTO_PROVIDER_H
#define KAVRIN_CRYPTO_PROVIDER_H

#include "kavrin/KavrinExport.h"

#define CRYPTO_PROVIDER_TYPE_AES 0
#define CRYPTO_PROVIDER_TYPE_SM4 1
#define CRYPTO_PROVIDER_PADDING_ZERO 0
#define CRYPTO_PROVIDER_PADDING_LENGTH 1

typedef struct CRYPTO_PROVIDER_PARAM {
    BYTE byCryptoType; /* 0 AES-128-CBC, 1 SM4-CBC */
    int32_t iIndex;    /* the caller's session index, for log lines */
    const BYTE* pKey;  /* 16 bytes */
    const BYTE* pIV;   /* 16 bytes, or NULL for the protocol's default IV */
    BYTE* pInputData;
    DWORD dwInputDataLen;
    BYTE* pOutputData;
    DWORD dwOutputDataSize; /* capacity of pOutputData */
    DWORD* pOutputDataLen;
    BYTE byPaddingType; /* 0 zero bytes, 1 the pad length (AES only) */
} CRYPTO_PROVIDER_PARAM;

#ifdef __cplusplus
static_assert(sizeof(CRYPTO_PROVIDER_PARAM) == 72, "CRYPTO_PROVIDER_PARAM layout");

namespace Kavrin {

class KAVRIN_EXPORT CCryptoProvider {
public:
    CCryptoProvider& operator=(const CCryptoProvider& other);

    /* 1 on success, 0 on failure (logged). The last-error code is left to the caller. */
    static BOOL Encrypt(CRYPTO_PROVIDER_PARAM* pParam);
    static BOOL Decrypt(CRYPTO_PROVIDER_PARAM* pParam);
};

}  // namespace Kavrin
#endif

#endif

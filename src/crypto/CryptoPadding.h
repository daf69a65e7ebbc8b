// Block padding of the MQTT payload cipher.
#ifndef CRYPTO_CRYPTO_PADDING_H
#define CRYPTO_CRYPTO_PADDING_H

#include "QMT.h"

namespace Kavrin {

#define CRYPTO_PROVIDER_BLOCK 16

// Padding bytes for 16-byte blocks: 1 to 16, a whole block when dwDataLen is
// already a multiple of 16. The padding type does not change the count.
inline DWORD CalcPaddingLength(BYTE /*byPaddingType*/, DWORD dwDataLen)
{
    return CRYPTO_PROVIDER_BLOCK - (dwDataLen % CRYPTO_PROVIDER_BLOCK);
}

// The protocol's IV for a payload whose key record carries none (16 bytes).
extern const BYTE g_byCryptoProviderDefaultIV[CRYPTO_PROVIDER_BLOCK];

}  // namespace Kavrin

#endif

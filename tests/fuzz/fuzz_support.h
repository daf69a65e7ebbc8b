// What the fuzz harnesses share: the abort on a broken contract, and the records of the
// datagram harnesses.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"

namespace fuzz_support {

// Starts the core for a harness's World (receives in threads, not through asynchronous IO).
// OpenSSL is initialised first, so that its exit handler is registered before the World's
// destructor is and runs after it: the handler drops the per-thread state of every thread
// still alive, and the core's threads that use OpenSSL (the key holders' renewals) are
// joined only by the World's CoreBase_Fini. The core loads OpenSSL when first used, which
// for some harnesses is inside an input, after the World was made. An option is named:
// with none the call returns at once and registers nothing.
inline void StartCore()
{
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) abort();
    Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
    if (!CoreBase_Init()) abort();
}

inline void Require(bool bHolds, const char* pszWhat)
{
    if (bHolds) return;
    fprintf(stderr, "contract broken: %s\n", pszWhat);
    abort();
}

// Records: selector byte, 16-bit big-endian length, bytes (cut at the input's end). Each
// goes to fn(selector, bytes, length) in a heap block of exactly its size, so that a read
// past it is seen; fn may change the bytes.
template <typename F>
void ForEachRecord(const uint8_t* pData, size_t nSize, F fn)
{
    size_t i = 0;
    while (i + 3 <= nSize) {
        const uint8_t sel = pData[i];
        size_t n = ((size_t)pData[i + 1] << 8) | pData[i + 2];
        i += 3;
        if (n > nSize - i) n = nSize - i;
        uint8_t* pRecord = static_cast<uint8_t*>(malloc(n > 0 ? n : 1));
        if (n > 0) memcpy(pRecord, pData + i, n);
        i += n;
        fn(sel, pRecord, n);
        free(pRecord);
    }
}

}  // namespace fuzz_support

#endif

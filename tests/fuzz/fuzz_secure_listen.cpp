// libFuzzer target: datagrams through a secure listen endpoint, and TCP command heads.
#include "fuzz_secure_listen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_secure_listen::SecureListenOnce(pData, dwSize);
    return 0;
}

// libFuzzer target: hellos, command packets and sends through secure sessions.
#include "fuzz_secure_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_secure::SecureOnce(pData, dwSize);
    return 0;
}

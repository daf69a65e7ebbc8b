// libFuzzer target: SOCKS5 negotiations, either side.
#include "fuzz_socks5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_socks5::Socks5Once(pData, dwSize);
    return 0;
}

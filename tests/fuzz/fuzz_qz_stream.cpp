// libFuzzer target: datagrams through QZ stream links.
#include "fuzz_qz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_qz_stream::QzStreamOnce(pData, dwSize);
    return 0;
}

// libFuzzer target: buffers through in-memory gzip.
#include "fuzz_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_codecs::GzipOnce(pData, dwSize);
    return 0;
}

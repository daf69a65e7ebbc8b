// libFuzzer target: JSON texts through the document wrapper.
#include "fuzz_core_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_core::JsonOnce(pData, dwSize);
    return 0;
}

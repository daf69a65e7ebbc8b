// libFuzzer target: log-switch files through their reader.
#include "fuzz_core_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_core::LogSwitchOnce(pData, dwSize);
    return 0;
}

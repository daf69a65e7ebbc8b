// libFuzzer target: XML texts through the document wrapper.
#include "fuzz_core_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_core::XmlOnce(pData, dwSize);
    return 0;
}

// libFuzzer target: texts through the character-set conversion.
#include "fuzz_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_codecs::CharsetOnce(pData, dwSize);
    return 0;
}

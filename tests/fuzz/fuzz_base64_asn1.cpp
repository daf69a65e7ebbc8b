// libFuzzer target: Base64 texts and OCTET STRING envelopes.
#include "fuzz_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_codecs::Base64Asn1Once(pData, dwSize);
    return 0;
}

// libFuzzer target: DER OCTET STRINGs.
#include "fuzz_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_codecs::Asn1OctetsOnce(pData, dwSize);
    return 0;
}

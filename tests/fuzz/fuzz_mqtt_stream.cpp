// libFuzzer target: an MQTT byte stream, cut anywhere, through a session's parser.
#include "fuzz_core_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_core::MqttStreamOnce(pData, dwSize);
    return 0;
}

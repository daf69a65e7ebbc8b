// libFuzzer target: HTTP alarm requests through the plain and the multipart reading.
#include "fuzz_alarm_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_alarm::HttpAlarmOnce(pData, dwSize);
    return 0;
}

// libFuzzer target: DURNO documents through version, conversion and response.
#include "fuzz_alarm_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_alarm::DurnoAlarmOnce(pData, dwSize);
    return 0;
}

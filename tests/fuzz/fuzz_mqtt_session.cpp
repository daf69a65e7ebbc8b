// libFuzzer target: device streams through an MQTT server session.
#include "fuzz_mqtt_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_mqtt_session::MqttSessionOnce(pData, dwSize);
    return 0;
}

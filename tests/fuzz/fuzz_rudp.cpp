// libFuzzer target: RUDP datagrams into a listening socket owner and a session.
#include "fuzz_rudp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t dwSize)
{
    fuzz_rudp::RudpOnce(pData, dwSize);
    return 0;
}

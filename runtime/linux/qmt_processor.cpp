// Processor count for the default worker counts.
#include <unistd.h>

#include "QMT_String.h"

uint32_t QMT_GetCPUNumber(void)
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (uint32_t)n : 1u;
}

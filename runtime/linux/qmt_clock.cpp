// Clocks: the wall clock for runtime time, the monotonic clock for the tick
// and the performance-counter functions (a 1 GHz counter).
#include <time.h>

#include <cerrno>

#include "QMT_Time.h"

namespace {

int64_t MonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t QMT_TimeNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

uint32_t QMT_GetTimeTick(void) { return (uint32_t)(uint64_t)(MonotonicNs() / 1000000); }

uint64_t QMT_GetClockMs(void) { return (uint64_t)((MonotonicNs() / 1000 + 500) / 1000); }

int64_t QMT_GetClockUs(void) { return MonotonicNs() / 1000; }

int QMT_GetTimeOfDay(QMT_TIMEVAL* tv)
{
    if (tv == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Millisecond resolution, as the standard library's millisecond time gives.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = (int32_t)ts.tv_sec;
    tv->tv_usec = (int32_t)(ts.tv_nsec / 1000000 * 1000);
    return QMT_OK;
}

// Monotonic deadlines for the runtime's timed waits (never the wall clock,
// so a clock step cannot stretch or cut a wait).
#ifndef QMT_DEADLINE_H
#define QMT_DEADLINE_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

namespace qmt_detail {

inline timespec MonotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

inline uint64_t MonotonicMs()
{
    timespec ts = MonotonicNow();
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// The milliseconds from now until a MonotonicMs() deadline; 0 once it has passed.
inline uint64_t MsLeft(uint64_t deadlineMs)
{
    const uint64_t now = MonotonicMs();
    return now >= deadlineMs ? 0 : deadlineMs - now;
}

inline timespec DeadlineAfterMs(uint32_t ms)
{
    timespec ts = MonotonicNow();
    ts.tv_sec += ms / 1000u;
    ts.tv_nsec += (long)(ms % 1000u) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// A condition variable whose timed waits run on CLOCK_MONOTONIC.
inline int InitMonotonicCond(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

}  // namespace qmt_detail

#endif

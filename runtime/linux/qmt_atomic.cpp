// Atomic counters: every operation is sequentially consistent (a full barrier).
#include "QMT_Sync.h"

void QMT_AtomicInc(volatile int32_t* value) { __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }

void QMT_AtomicDec(volatile int32_t* value) { __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }

int32_t QMT_AtomicAdd(volatile int32_t* value, int32_t addend)
{
    return __atomic_fetch_add(value, addend, __ATOMIC_SEQ_CST);
}

int32_t QMT_AtomicExchange(volatile int32_t* value, int32_t newValue)
{
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}

int32_t QMT_AtomicCompareExchange(volatile int32_t* value, int32_t newValue, int32_t expected)
{
    // On failure the builtin writes the current value into 'expected'; on
    // success 'expected' already is the previous value.
    __atomic_compare_exchange_n(value, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

int64_t QMT_AtomicCompareExchange64(volatile int64_t* value, int64_t newValue, int64_t expected)
{
    __atomic_compare_exchange_n(value, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

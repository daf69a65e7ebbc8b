/*
 * The pause of a short busy-wait loop: less power and no memory-order stall when the
 * loop ends, and the sibling hardware thread gets the core meanwhile. Internal to the
 * runtime.
 */
#ifndef QMT_INTERNAL_CPU_PAUSE_H
#define QMT_INTERNAL_CPU_PAUSE_H

namespace qmt_internal {

inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace qmt_internal

#endif

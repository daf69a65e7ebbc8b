/*
 * Keeps a reference-counted tally of one connection's unsent bytes beside a process-wide total;
 * Reserve adds to both and Done takes off both.
 */
#include "link/stream/SendAccount.h"

#include <new>

namespace Kavrin {

namespace {

std::atomic<uint64_t> g_ullQueuedTotal{0};

}  // namespace

CSendAccount* CSendAccount::Create() { return new (std::nothrow) CSendAccount(); }

void CSendAccount::Release()
{
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

BOOL CSendAccount::Reserve(DWORD dwLen, uint64_t ullCap)
{
    uint64_t ullNow = m_ullQueued.load(std::memory_order_relaxed);
    // A failed exchange reloads ullNow, so the cap is tested again: at 900 queued and a cap of
    // 1000, 100 more fit and 101 are refused.
    do {
        if (ullNow + dwLen > ullCap) return FALSE;
    } while (!m_ullQueued.compare_exchange_weak(ullNow, ullNow + dwLen, std::memory_order_acq_rel));
    g_ullQueuedTotal.fetch_add(dwLen, std::memory_order_relaxed);
    return TRUE;
}

void CSendAccount::Done(DWORD dwLen)
{
    g_ullQueuedTotal.fetch_sub(dwLen, std::memory_order_relaxed);
    m_ullQueued.fetch_sub(dwLen, std::memory_order_acq_rel);
}

uint64_t CSendAccount::GetQueuedTotal() { return g_ullQueuedTotal.load(std::memory_order_relaxed); }

}  // namespace Kavrin

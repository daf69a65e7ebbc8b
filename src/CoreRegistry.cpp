/*
 * Holds plain pointers in a fixed array, null meaning free, and never dereferences or deletes
 * them. Register and Unregister test the locks flag before touching the mutex, which may not exist
 * yet.
 */
#include "CoreRegistry.h"

#include <cstring>

#include "CoreUtils.h"

namespace Kavrin {

CCoreRegistry::CCoreRegistry(const std::atomic<DWORD>* pLocksUp) : m_pLocksUp(pLocksUp) { Clear(); }

int32_t CCoreRegistry::Register(void* p)
{
    if (p == nullptr || !m_pLocksUp->load()) return -1;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (!lock.locked()) return -1;
    int32_t iFree = -1;
    // All entries are checked before storing: with entry 0 free and p in entry 1, p is still found
    // as a duplicate.
    for (int32_t i = 0; i < COREBASE_REGISTRY_SIZE; i++) {
        if (m_pEntry[i] == p) {
            // Unlock first, so the assertion does not run with the lock held.
            lock.release();
            Utils_Assert();
            return -1;
        }
        if (iFree < 0 && m_pEntry[i] == nullptr) iFree = i;
    }
    if (iFree >= 0) m_pEntry[iFree] = p;
    return iFree;
}

void CCoreRegistry::Unregister(void* p)
{
    if (p == nullptr || !m_pLocksUp->load()) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    if (!lock.locked()) return;
    for (void*& pEntry : m_pEntry) {
        if (pEntry == p) pEntry = nullptr;
    }
}

// Only while no lock exists (construction, defaults after the last Fini).
void CCoreRegistry::Clear() NO_THREAD_SAFETY_ANALYSIS { memset(m_pEntry, 0, sizeof(m_pEntry)); }

}  // namespace Kavrin

#include "CoreRegistry.h"

#include <cstring>

#include "CoreUtils.h"

namespace Kavrin {

CCoreRegistry::CCoreRegistry(const std::atomic<DWORD>* pLocksUp) : m_pLocksUp(pLocksUp) { Clear(); }

int32_t CCoreRegistry::Register(void* p)
{
    if (p == nullptr || !m_pLocksUp->load() || QMT_MutexLockChecked(&m_csLock) != 0) return -1;
    int32_t iFree = -1;
    for (int32_t i = 0; i < COREBASE_REGISTRY_SIZE; i++) {
        if (m_pEntry[i] == p) {
            QMT_MutexUnlock(&m_csLock);
            Utils_Assert();
            return -1;
        }
        if (iFree < 0 && m_pEntry[i] == nullptr) iFree = i;
    }
    if (iFree >= 0) m_pEntry[iFree] = p;
    QMT_MutexUnlock(&m_csLock);
    return iFree;
}

void CCoreRegistry::Unregister(void* p)
{
    if (p == nullptr || !m_pLocksUp->load() || QMT_MutexLockChecked(&m_csLock) != 0) return;
    for (void*& pEntry : m_pEntry) {
        if (pEntry == p) pEntry = nullptr;
    }
    QMT_MutexUnlock(&m_csLock);
}

// Only while no lock exists (construction, defaults after the last Fini).
void CCoreRegistry::Clear() { memset(m_pEntry, 0, sizeof(m_pEntry)); }

}  // namespace Kavrin

// The core's global memory pools, one per kind, over the memory manager: made at
// initialisation in a fixed order (allocation records first, then the member, private,
// XML and link kinds, then the size classes) and released in the reverse one. Their
// parameters are configuration and stay with it.
#ifndef CORE_MEM_POOLS_H
#define CORE_MEM_POOLS_H

#include <atomic>

#include "QMT.h"
#include "CoreConfig.h"

namespace Kavrin {

class CMemoryMgr;

class CCoreMemPools {
public:
    CCoreMemPools();

    // pParams: the configured parameters of every kind. A kind whose unit nobody has
    // sized gets no pool; its users take the heap.
    void Create(CMemoryMgr* pMgr, const CORE_MEMPOOL_PARAM* pParams);
    // pMgr may be NULL: the indexes are forgotten all the same.
    void Release(CMemoryMgr* pMgr);
    // The pool of a kind, -1 when it has none.
    int32_t Index(DWORD dwKind) const { return m_iIndex[dwKind].load(); }
    BOOL IsCreated() const { return m_bCreated.load() ? TRUE : FALSE; }
    // Forgets every pool without releasing it.
    void Reset();

private:
    std::atomic<DWORD> m_bCreated;
    std::atomic<int32_t> m_iIndex[COREBASE_MEMPOOL_KIND_COUNT];
};

}  // namespace Kavrin

#endif

/*
 * Creates the pools through the memory manager and keeps their indexes by kind, with -1 for no
 * pool. Create and Release first list the kinds in an order array and then walk it, so the order
 * is decided apart from the work.
 */
#include "CoreMemPools.h"

#include "MemoryMgr.h"

namespace Kavrin {

CCoreMemPools::CCoreMemPools() { Reset(); }

void CCoreMemPools::Create(CMemoryMgr* pMgr, const CORE_MEMPOOL_PARAM* pParams)
{
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    for (DWORD k = COREBASE_MEMPOOL_MEMBER_PRIVATE; k <= COREBASE_MEMPOOL_LINK; k++) dwOrder[dwCount++] = k;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    for (DWORD i = 0; i < dwCount; i++) {
        DWORD dwKind = dwOrder[i];
        // Work on a copy, so the size adjustment below leaves the configured table as it was.
        CORE_MEMPOOL_PARAM struParam = pParams[dwKind];
        // The classes placed in a kind may be larger than the table says.
        struParam.dwMaxMemberSize = MemPool_KindMemberSize((int32_t)dwKind, struParam.dwMaxMemberSize);
        if (struParam.dwMaxMemberSize == 0) continue;
        m_iIndex[dwKind].store(pMgr->CreateMemoryPool(&struParam));
    }
    // This says that the pass has run, not that each kind got a pool.
    m_bCreated.store(1);
}

void CCoreMemPools::Release(CMemoryMgr* pMgr)
{
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    // A signed counter lets the countdown end even if the lowest kind is 0.
    for (int32_t k = COREBASE_MEMPOOL_LINK; k >= COREBASE_MEMPOOL_MEMBER_PRIVATE; k--) dwOrder[dwCount++] = (DWORD)k;
    for (DWORD i = 0; i < dwCount; i++) {
        // The index is forgotten before the release, so a second Release finds -1 and skips it.
        int32_t iIndex = m_iIndex[dwOrder[i]].exchange(-1);
        if (iIndex >= 0 && pMgr != nullptr) pMgr->ReleaseMemoryPool((DWORD)iIndex);
    }
    m_bCreated.store(0);
}

void CCoreMemPools::Reset()
{
    m_bCreated.store(0);
    for (auto& idx : m_iIndex) idx.store(-1);
}

}  // namespace Kavrin

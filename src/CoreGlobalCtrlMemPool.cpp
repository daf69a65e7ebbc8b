// The core's global memory pools: one per kind, made at initialisation in a fixed order
// and released in the reverse one; idle units go back on the timer thread.
#include "CoreGlobalCtrlBase.h"

#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

BOOL CCoreGlobalCtrlBase::CreateGlobalMemoryPool()
{
    CMemoryMgr* pMgr = GetMemoryMgrObj();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateGlobalMemoryPool, GetMemoryMgr Failed");
        return FALSE;
    }
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    for (DWORD k = COREBASE_MEMPOOL_MEMBER_PRIVATE; k <= COREBASE_MEMPOOL_LINK; k++) dwOrder[dwCount++] = k;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    for (DWORD i = 0; i < dwCount; i++) {
        DWORD dwKind = dwOrder[i];
        CORE_MEMPOOL_PARAM struParam = GetMemPoolParam(dwKind);
        // The classes placed in a kind may be larger than the table says.
        struParam.dwMaxMemberSize = MemPool_KindMemberSize((int32_t)dwKind, struParam.dwMaxMemberSize);
        // A kind whose unit nobody has sized yet gets no pool; its users take the heap.
        if (struParam.dwMaxMemberSize == 0) continue;
        m_iMemPoolIndex[dwKind].store(pMgr->CreateMemoryPool(&struParam));
    }
    m_bCreateMemPoolSucc.store(1);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseGlobalMemoryPool()
{
    CMemoryMgr* pMgr = m_pMemoryMgr.load();
    DWORD dwOrder[COREBASE_MEMPOOL_KIND_COUNT];
    DWORD dwCount = 0;
    for (DWORD k = COREBASE_MEMPOOL_SIZE_CLASS_FIRST; k <= COREBASE_MEMPOOL_SIZE_CLASS_LAST; k++) {
        dwOrder[dwCount++] = k;
    }
    dwOrder[dwCount++] = COREBASE_MEMPOOL_OBJECT_PRIVATE;
    for (int32_t k = COREBASE_MEMPOOL_LINK; k >= COREBASE_MEMPOOL_MEMBER_PRIVATE; k--) dwOrder[dwCount++] = (DWORD)k;
    for (DWORD i = 0; i < dwCount; i++) {
        int32_t iIndex = m_iMemPoolIndex[dwOrder[i]].exchange(-1);
        if (iIndex >= 0 && pMgr != nullptr) pMgr->ReleaseMemoryPool((DWORD)iIndex);
    }
    m_bCreateMemPoolSucc.store(0);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseAllIdleMemPool(BOOL bTimer)
{
    CMemoryMgr* pMgr = GetMemoryMgrObj();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CCoreGlobalCtrlBase::ReleaseAllIdleMemPool, GetMemoryMgr Failed",
                        P32(this));
        return FALSE;
    }
    pMgr->ReleaseAllIdleMemoryPool(bTimer);
    return TRUE;
}

int32_t CCoreGlobalCtrlBase::GetMemPoolIndex(DWORD dwKind)
{
    if (!IsUseMemPool()) return -1;
    if (dwKind <= COREBASE_MEMPOOL_LINK ||
        (dwKind >= COREBASE_MEMPOOL_SIZE_CLASS_FIRST && dwKind <= COREBASE_MEMPOOL_SIZE_CLASS_LAST)) {
        return m_iMemPoolIndex[dwKind].load();
    }
    return -1;
}

int32_t CCoreGlobalCtrlBase::GetObjectPrivateMemPoolIndex()
{
    return m_iMemPoolIndex[COREBASE_MEMPOOL_OBJECT_PRIVATE].load();
}

int32_t CCoreGlobalCtrlBase::GetMemberPrivateMemPoolIndex()
{
    return m_iMemPoolIndex[COREBASE_MEMPOOL_MEMBER_PRIVATE].load();
}

int32_t CCoreGlobalCtrlBase::GetLinkMemPoolIndex() { return m_iMemPoolIndex[COREBASE_MEMPOOL_LINK].load(); }

BOOL CCoreGlobalCtrlBase::IsMemPoolCreated() { return m_bCreateMemPoolSucc.load() ? TRUE : FALSE; }

}  // namespace Kavrin

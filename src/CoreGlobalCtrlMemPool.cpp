// The core's global memory pools (CCoreMemPools, CoreMemPools.cpp) as the control
// names them; idle units go back on the timer thread.
#include "CoreGlobalCtrlBase.h"

#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// GetMemoryMgrObj makes the manager on first use and gives null when pools are switched off, so
// this returns FALSE in that case as well.
BOOL CCoreGlobalCtrlBase::CreateGlobalMemoryPool()
{
    CMemoryMgr* pMgr = GetMemoryMgrObj();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateGlobalMemoryPool, GetMemoryMgr Failed");
        return FALSE;
    }
    // Takes a copy of each kind's parameters first, so Create runs without the configuration lock.
    CORE_MEMPOOL_PARAM struParams[COREBASE_MEMPOOL_KIND_COUNT];
    for (DWORD dwKind = 0; dwKind < COREBASE_MEMPOOL_KIND_COUNT; dwKind++) struParams[dwKind] = GetMemPoolParam(dwKind);
    m_struMemPools.Create(pMgr, struParams);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseGlobalMemoryPool()
{
    // Reads the pointer directly instead of calling GetMemoryMgrObj, which would make a new
    // manager during the release if none existed.
    m_struMemPools.Release(m_pMemoryMgr.load());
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

// Only the kinds up to COREBASE_MEMPOOL_LINK and those of the size-class range have an index here;
// a kind between or beyond them gives -1, as does every kind when pools are off.
int32_t CCoreGlobalCtrlBase::GetMemPoolIndex(DWORD dwKind)
{
    if (!IsUseMemPool()) return -1;
    if (dwKind <= COREBASE_MEMPOOL_LINK ||
        (dwKind >= COREBASE_MEMPOOL_SIZE_CLASS_FIRST && dwKind <= COREBASE_MEMPOOL_SIZE_CLASS_LAST)) {
        return m_struMemPools.Index(dwKind);
    }
    return -1;
}

// Unlike GetMemPoolIndex, this and the two getters after it go straight to the pool table without
// asking IsUseMemPool.
int32_t CCoreGlobalCtrlBase::GetObjectPrivateMemPoolIndex()
{
    return m_struMemPools.Index(COREBASE_MEMPOOL_OBJECT_PRIVATE);
}

int32_t CCoreGlobalCtrlBase::GetMemberPrivateMemPoolIndex()
{
    return m_struMemPools.Index(COREBASE_MEMPOOL_MEMBER_PRIVATE);
}

int32_t CCoreGlobalCtrlBase::GetLinkMemPoolIndex() { return m_struMemPools.Index(COREBASE_MEMPOOL_LINK); }

BOOL CCoreGlobalCtrlBase::IsMemPoolCreated() { return m_struMemPools.IsCreated(); }

}  // namespace Kavrin

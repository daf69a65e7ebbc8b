/*
 * Backs every QZ handle with a slot: it makes the object for a creation condition, destroys it in
 * an order its threads can survive, and supplies the scoped guards. Create passes the condition
 * through the base table, NewMemoryObject picks the class and the pool, and Destroy lets the
 * object end its threads before the slot is freed. Two pools are in play, one for links and
 * sessions alike and one for CQZUdpCommand objects. Code that uses an object by handle holds its
 * read lock meanwhile, usually through CRWGuard.
 */
#include "rudp/QZUDPLinkMgr.h"

#include <string.h>

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "rudp/RudpCore.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUDPLink.h"
#include "rudp/QZUdp.h"
#include "rudp/QZUdpCommand.h"

namespace Kavrin {

namespace {

// The member pool serves sessions and stream links alike.
size_t MemberObjectSize() { return sizeof(CQZUdp) > sizeof(CQZUDPLink) ? sizeof(CQZUdp) : sizeof(CQZUDPLink); }

}  // namespace

CQZUDPLinkMgr* GetQZUDPLinkMgr() { return RudpCore().GetQZUDPLinkMgr(); }

// A failed command pool is logged and leaves the index negative, but the member pool is still
// attempted. m_bPoolCreated records the member pool alone.
CQZUDPLinkMgr::CQZUDPLinkMgr(DWORD dwSlots, DWORD bUseMemPool)
    : CMemberMgrBase(dwSlots), m_nClassQZUdpCommandMemPoolIndex(-1), m_bPoolCreated(0), m_bUseMemPool(bUseMemPool)
{
    // With pools off this stays null, so the command index remains -1 and commands are later
    // allocated with that index.
    CMemoryMgr* pMemMgr = m_bUseMemPool ? RudpCore().GetMemoryMgr() : nullptr;
    if (pMemMgr != nullptr) {
        CORE_MEMPOOL_PARAM struOwner;
        memset(&struOwner, 0, sizeof(struOwner));
        struOwner.dwMaxMemberSize = sizeof(CQZUdpCommand);
        struOwner.dwOnceAllocCount = QZUDP_MEMPOOL_GROW;
        // Each command occupies a slot of this table, so more than dwSlots of them can never be
        // needed.
        struOwner.dwMaxAllocCount = dwSlots;
        m_nClassQZUdpCommandMemPoolIndex = pMemMgr->CreateMemoryPool(&struOwner);
        if (m_nClassQZUdpCommandMemPoolIndex < 0) {
            LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::CQZUDPLinkMgr, CreateMemoryPool Failed");
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
        } else {
            LogModule_Print(LOG_LEVEL_DBG,
                            "CQZUDPLinkMgr::CQZUDPLinkMgr, CreateMemoryPool SUCC, m_nClassQZUdpCommandMemPoolIndex[%d]",
                            m_nClassQZUdpCommandMemPoolIndex);
        }
    }
    // Inside a constructor the virtual call resolves to this class, so an override in a derived
    // class has no effect here.
    const CORE_MEMPOOL_PARAM struMember = GetMemPoolParam();
    if (CMemberMgrBase::CreateMemoryPool(&struMember)) {
        LogModule_Print(LOG_LEVEL_DBG, "CQZUDPLinkMgr::CQZUDPLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                        GetPoolIndex());
        m_bPoolCreated = 1;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::CQZUDPLinkMgr, CreateMemoryPool Failed");
        // Released here because the destructor gives the command pool back only when
        // m_bPoolCreated is set.
        if (pMemMgr != nullptr && m_nClassQZUdpCommandMemPoolIndex >= 0)
            pMemMgr->ReleaseMemoryPool((DWORD)m_nClassQZUdpCommandMemPoolIndex);
        m_nClassQZUdpCommandMemPoolIndex = -1;
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CQZUDPLinkMgr::~CQZUDPLinkMgr()
{
    // A table whose base failed its resource check is not walked at all: the bound is 0 and the
    // three passes do nothing.
    const DWORD dwMax = CMemberMgrBase::CheckResource() ? GetMaxNum() : 0;
    // Fathers first end their threads under a read lock (those threads take locks of
    // their own children), then every object goes under its write lock.
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        if (!ReadLockMember((int32_t)i)) continue;
        if (CQZUdpBase* p = dynamic_cast<CQZUdpBase*>(GetMember((int32_t)i))) p->PrepareDestroy();
        ReadUnlockMember((int32_t)i);
    }
    // Fathers before the rest: an owner takes its sessions out of its table as it
    // destroys them, so a session never reaches back into a father.
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        CQZUdpBase* p = dynamic_cast<CQZUdpBase*>(GetMember((int32_t)i));
        // A negative father link marks an object that has no father.
        if (p != nullptr && p->GetFatherLink() < 0) FreeIndex((int32_t)i, TRUE);
    }
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        if (GetMember((int32_t)i) != nullptr) FreeIndex((int32_t)i, TRUE);
    }
    // The command pool goes last, since the commands destroyed above still live in its memory.
    if (m_bPoolCreated && m_nClassQZUdpCommandMemPoolIndex >= 0) {
        if (CMemoryMgr* pMemMgr = RudpCore().GetMemoryMgr())
            pMemMgr->ReleaseMemoryPool((DWORD)m_nClassQZUdpCommandMemPoolIndex);
    }
    m_nClassQZUdpCommandMemPoolIndex = -1;
}

CORE_MEMPOOL_PARAM CQZUDPLinkMgr::GetMemPoolParam()
{
    CORE_MEMPOOL_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Links and sessions share GetPoolIndex(), so a cell has to hold the larger of the two
    // classes.
    struParam.dwMaxMemberSize = (DWORD)MemberObjectSize();
    struParam.dwOnceAllocCount = QZUDP_MEMPOOL_GROW;
    return struParam;
}

// A stream condition gives a CQZUDPLink, father or child. A RUDP condition gives a CQZUdpCommand
// from its own pool when bFatherLink is set, otherwise a CQZUdp from the member pool. A null
// condition, an unknown type, a failed allocation and an exception all end in null.
CMemberBase* CQZUDPLinkMgr::NewMemoryObject(uint64_t ullCreateParam)
{
    const QZUDP_CREATE_COND_INTER* pCond =
        reinterpret_cast<const QZUDP_CREATE_COND_INTER*>(static_cast<uintptr_t>(ullCreateParam));
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, pstLinkNew is NULL");
        return nullptr;
    }
    CQZUdpBase* pObject = nullptr;
    // An exception from an allocation or a constructor becomes a null result here, so the caller
    // has one kind of failure to handle.
    try {
        switch (pCond->struCond.enumType) {
        case ENUM_QZUDP_TYPE_STREAM:
            pObject = new (GetPoolIndex()) CQZUDPLink();
            if (pObject == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, New CQZUDPLink Failed");
                return nullptr;
            }
            break;
        case ENUM_QZUDP_TYPE_RUDP:
            if (pCond->bFatherLink != 0) {
                int32_t iPool = m_nClassQZUdpCommandMemPoolIndex;
                // A negative index is normal with pools off; with pools on it means the
                // constructor could not make the command pool.
                if (iPool < 0 && m_bUseMemPool) {
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "CQZUDPLinkMgr::NewMemoryObject, m_nClassQZUdpCommandMemPoolIndex[%d] < 0", iPool);
                    Utils_Assert();
                }
                pObject = new (iPool) CQZUdpCommand();
                if (pObject == nullptr) {
                    LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, new CQZUdpCommand Failed");
                    return nullptr;
                }
            } else {
                pObject = new (GetPoolIndex()) CQZUdp();
                if (pObject == nullptr) {
                    LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, New CQZUdp Failed");
                    return nullptr;
                }
            }
            break;
        default:
            LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, Invalid enumType[%u]",
                            pCond->struCond.enumType);
            return nullptr;
        }
    } catch (...) {
        LogModule_Print(LOG_LEVEL_ERR, "CQZUDPLinkMgr::NewMemoryObject, Exception!!!!");
        return nullptr;
    }
    return pObject;
}

// The condition goes in twice: once as the create parameter that NewMemoryObject reads, once as
// the start parameter for the object's Start.
int32_t CQZUDPLinkMgr::Create(const QZUDP_CREATE_COND_INTER* pCond)
{
    const uint64_t ull = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pCond));
    const int32_t iHandle = AllocIndex2(ull, ull);
    LogModule_PrintTag(LOG_TAG_RUDP, "CQZUDPLinkMgr::Create, iQZUDPHandle[%d]", iHandle);
    return iHandle;
}

// Returns FALSE and leaves the object in place when PrepareDestroy refuses, as it does on one of
// the object's own threads. If the read lock cannot be had, the result is that of FreeIndex.
BOOL CQZUDPLinkMgr::Destroy(int32_t iHandle)
{
    LogModule_PrintTag(LOG_TAG_RUDP, "CQZUDPLinkMgr::Destroy, iQZUDPHandle[%d]", iHandle);
    if (ReadLockMember(iHandle)) {
        BOOL bReady = TRUE;
        if (CQZUdpBase* p = dynamic_cast<CQZUdpBase*>(GetMember(iHandle))) bReady = p->PrepareDestroy();
        // The read lock has to be given back before FreeIndex, which needs the write lock on the
        // same handle and would otherwise wait for this thread.
        ReadUnlockMember(iHandle);
        if (!bReady) return FALSE;
    }
    return FreeIndex(iHandle, TRUE);
}

// ---- guards ----

// The member guard does the locking; the analysis checks the users of this one.
CGuard::CGuard(QMT_MUTEX_T* pMutex) NO_THREAD_SAFETY_ANALYSIS : m_lock(pMutex) {}

CGuard::~CGuard() NO_THREAD_SAFETY_ANALYSIS {}

// Construction does not report failure: with no table, or a handle that cannot be locked, the
// guard stays empty. Callers must test IsLocked() before they touch the object.
CRWGuard::CRWGuard(int32_t iHandle) : m_bLocked(FALSE), m_iHandle(-1)
{
    CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr();
    if (pMgr != nullptr && pMgr->ReadLockMember(iHandle)) {
        m_bLocked = TRUE;
        m_iHandle = iHandle;
    }
}

CRWGuard::~CRWGuard() { Release(); }

// Clearing m_bLocked makes a second call, or the destructor after an early release, do nothing, so
// the lock is given back once.
void CRWGuard::Release()
{
    if (!m_bLocked) return;
    if (CQZUDPLinkMgr* pMgr = GetQZUDPLinkMgr()) pMgr->ReadUnlockMember(m_iHandle);
    m_bLocked = FALSE;
    m_iHandle = -1;
}

}  // namespace Kavrin

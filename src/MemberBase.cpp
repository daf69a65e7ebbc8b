// Member tables, their members and the slots' reader-writer locks.
#include "kavrin/MemberBase.h"

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "MemberBasePrivate.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {
// The search window of AllocIndex starts at this many slots and grows by it up to the table's
// size: a table of 40 slots searches 16, then 32, then 40. Small tables start with the window at
// their full size.
constexpr DWORD kWindowStep = 16;
inline unsigned long long Addr(const void* p) { return (unsigned long long)(uintptr_t)p; }
}  // namespace

// ---------------------------------------------------------------------------
// CRWLock

// The lock is built from the mutex: its functions hold the mutex across calls
// and take the guard's kind at run time, which the analysis cannot follow.
#define RWLOCK_MUTEX() (reinterpret_cast<QMT_MUTEX_T*>(m_csLock))

// Readers hold the mutex just long enough to change m_nReadCount, a writer holds it from WriteLock
// to WriteUnlock. If the mutex cannot be created m_bInit stays FALSE, and the lock functions then
// return FALSE without touching it.
CRWLock::CRWLock() : m_bInit(FALSE), m_nReadCount(0), m_dwWriteCount(0)
{
    static_assert(sizeof(QMT_MUTEX_T) <= sizeof(m_csLock), "mutex storage too small");
    static_assert(alignof(QMT_MUTEX_T) <= 16, "mutex storage under-aligned");
    if (QMT_MutexCreate(RWLOCK_MUTEX(), 0) == 0) m_bInit = TRUE;  // fixed from here on
}

CRWLock::~CRWLock()
{
    if (!m_bInit) return;
    // A count left here means some thread still believes it holds the lock that is about to go.
    if (m_nReadCount != 0 || m_dwWriteCount != 0) Utils_Assert();
    QMT_MutexDestroy(RWLOCK_MUTEX());
}

BOOL CRWLock::CheckInit() { return m_bInit; }

BOOL CRWLock::ReadLock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit) return FALSE;
    // The guard lets the mutex go on return, so several readers can be in at once. While a writer
    // has the lock it owns this mutex, and the reader waits here.
    qmt::qmt_lock_guard lock(RWLOCK_MUTEX());
    if (!lock.locked()) return FALSE;
    ++m_nReadCount;
    return TRUE;
}

BOOL CRWLock::ReadUnlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit) return FALSE;
    // The result is carried out of the block so that the assert runs after the mutex is released.
    BOOL bOk = TRUE;
    {
        qmt::qmt_lock_guard lock(RWLOCK_MUTEX());
        if (!lock.locked()) return FALSE;
        if (m_nReadCount <= 0) {
            // An unlock without its lock: a negative count would make every later
            // writer wait for ever, so the count stays at 0.
            m_nReadCount = 0;
            bOk = FALSE;
        } else {
            --m_nReadCount;
        }
    }
    if (!bOk) Utils_Assert();
    return bOk;
}

// Returns with the mutex still held, which keeps out readers and other writers until WriteUnlock.
// A thread must not call this while it holds a read lock: its own count would keep the loop
// waiting for ever.
BOOL CRWLock::WriteLock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit) return FALSE;
    for (;;) {
        if (QMT_MutexLock(RWLOCK_MUTEX()) != 0) return FALSE;
        if (m_nReadCount == 0) break;
        // The readers need the mutex to count themselves out, so it is released before the sleep.
        // New readers may enter in that millisecond, and the writer then waits for them too.
        QMT_MutexUnlock(RWLOCK_MUTEX());
        QMT_Sleep(1);
    }
    ++m_dwWriteCount;
    return TRUE;
}

BOOL CRWLock::WriteUnlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit) return FALSE;
    if (m_dwWriteCount == 0) {
        // Not write-locked: releasing the mutex would release somebody else's hold.
        Utils_Assert();
        return FALSE;
    }
    // Lowered while the mutex is still held, because the next writer may change the count as soon
    // as it is released.
    --m_dwWriteCount;
    return QMT_MutexUnlock(RWLOCK_MUTEX()) == 0;
}

// Never waits. FALSE means "not now": besides a writer or a counted reader, a thread that is just
// inside ReadLock or ReadUnlock also makes the try fail.
BOOL CRWLock::TryWriteLock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bInit || QMT_MutexTryLock(RWLOCK_MUTEX()) != 0) return FALSE;
    if (m_nReadCount != 0) {
        QMT_MutexUnlock(RWLOCK_MUTEX());
        return FALSE;
    }
    ++m_dwWriteCount;
    return TRUE;
}

// Type 0 takes no lock and succeeds, 1 takes the read lock, any other value the write lock. Unlock
// must get the same type, or it would release the wrong kind.
BOOL CRWLock::Lock(DWORD dwType) NO_THREAD_SAFETY_ANALYSIS
{
    if (dwType == 0) return TRUE;
    return dwType == 1 ? ReadLock() : WriteLock();
}

BOOL CRWLock::Unlock(DWORD dwType) NO_THREAD_SAFETY_ANALYSIS
{
    if (dwType == 0) return TRUE;
    return dwType == 1 ? ReadUnlock() : WriteUnlock();
}

#undef RWLOCK_MUTEX

// ---------------------------------------------------------------------------
// CRWLockGuard

CRWLockGuard::CRWLockGuard(CRWLock* pLock, DWORD bRead) NO_THREAD_SAFETY_ANALYSIS : m_bLocked(FALSE),
                                                                                    m_bRead(bRead ? TRUE : FALSE),
                                                                                    m_pLock(pLock)
{
    // A null or uninitialised lock leaves the guard unlocked without an error, as does a failed
    // lock call, so a caller that depends on the lock has to ask IsLocked.
    if (m_pLock == nullptr || !m_pLock->CheckInit()) return;
    m_bLocked = m_bRead ? m_pLock->ReadLock() : m_pLock->WriteLock();
}

CRWLockGuard::~CRWLockGuard() NO_THREAD_SAFETY_ANALYSIS
{
    if (m_bLocked && m_pLock != nullptr) {
        // The kind was fixed at construction, so the release matches the lock that was taken.
        if (m_bRead)
            m_pLock->ReadUnlock();
        else
            m_pLock->WriteUnlock();
    }
    m_bLocked = FALSE;
    m_pLock = nullptr;
}

BOOL CRWLockGuard::IsLocked() const { return m_bLocked; }

// ---------------------------------------------------------------------------
// CMemberBase

CMemberBase::CMemberBase() : m_pPrivate(nullptr)
{
    // The private part is placed by pool index, taken from the global control's pool for these
    // objects.
    const int32_t iPoolIndex = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMemberPrivateMemPoolIndex();
    try {
        m_pPrivate = new (iPoolIndex) CMemberBasePrivate();
    } catch (...) {
        // The exception stops here: the member is still constructed, but without its private part.
        // Both this way and a null result end in the check below, and CheckResource tells the
        // owner later.
        m_pPrivate = nullptr;
        LogModule_Print(LOG_LEVEL_ERR, "CMemberBase::CMemberBase, new CMemberBasePrivate exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    if (m_pPrivate == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberBase::CMemberBase, new CMemberBasePrivate Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        Utils_Assert();
    }
}

CMemberBase::~CMemberBase()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CMemberBase::CheckResource()
{
    if (m_pPrivate != nullptr) return TRUE;
    LogModule_Print(LOG_LEVEL_ERR, "CMemberBase::CheckResource, Failed, m_pPrivate[0x%llX]", Addr(m_pPrivate));
    return FALSE;
}

// The base versions report failure. A derived class has to override Start, or AllocIndex2 treats
// the member as not started and frees it again while starting on allocation is on.
BOOL CMemberBase::Start(uint64_t) { return FALSE; }

BOOL CMemberBase::Stop() { return FALSE; }

// Returns -1 without a private part. Otherwise it is the value last given to SetIndex, which
// AllocIndex2 calls just before Start; AllocIndex alone does not set it.
int32_t CMemberBase::GetMemberIndex() { return m_pPrivate ? m_pPrivate->m_iIndex.load() : -1; }

BOOL CMemberBase::SetIndex(int32_t iIndex)
{
    if (m_pPrivate == nullptr) return FALSE;
    m_pPrivate->m_iIndex.store(iIndex);
    return TRUE;
}

// ---------------------------------------------------------------------------
// CMemberMgrBasePrivate

class CMemberMgrBasePrivate {
public:
    // Takes no memory yet: m_bInit stays FALSE until AllocMemory has built everything, and
    // CheckResource fails as long as it is.
    explicit CMemberMgrBasePrivate(DWORD dwTotalNum)
        : m_dwTotalNum(dwTotalNum),
          m_pMember(nullptr),
          m_bInit(FALSE),
          m_dwCurrNum(0),
          m_bMutexCreated(FALSE),
          m_dwCursor(0),
          m_dwWindow(dwTotalNum < kWindowStep ? dwTotalNum : kWindowStep),
          m_pMemberLock(nullptr),
          m_pbMemberLock(nullptr),
          m_pbDetached(nullptr),
          m_bUseMemberLock(TRUE),
          m_bStartOnAlloc(TRUE),
          m_iPoolIndex(-1)
    {}

    // Takes the mutex and the four arrays; all or nothing.
    void AllocMemory()
    {
        if (QMT_MutexCreate(&m_csTable, 0) != 0) return;
        m_bMutexCreated = TRUE;
        // A table of 0 slots still gets arrays of one entry, so no array of 0 bytes is requested.
        // m_dwTotalNum stays 0, and the index checks reject every slot.
        const size_t n = m_dwTotalNum ? m_dwTotalNum : 1;
        if (!NewSlotArray(m_pMember, n, "m_pMember") || !NewSlotArray(m_pMemberLock, n, "m_pMemberLock") ||
            !NewSlotArray(m_pbMemberLock, n, "m_pbMemberLock") || !NewSlotArray(m_pbDetached, n, "m_pbDetached")) {
            FreeMemory();
            return;
        }
        // The arrays arrive as raw memory, so each atomic is constructed in place before its first
        // load or store.
        for (size_t i = 0; i < n; ++i) {
            new (&m_pMember[i]) std::atomic<CMemberBase*>(nullptr);
            new (&m_pMemberLock[i]) std::atomic<CRWLock*>(nullptr);
            new (&m_pbMemberLock[i]) std::atomic<DWORD>(0);
            new (&m_pbDetached[i]) std::atomic<DWORD>(0);
        }
        // Set last, because other threads test it without a lock and go on to use the arrays.
        m_bInit.store(TRUE);
    }

    // Frees the arrays, the created slot locks and the mutex.
    void FreeMemory()
    {
        // Cleared before anything is freed, so that CheckResource refuses new calls from here on.
        m_bInit.store(FALSE);
        if (m_pMemberLock != nullptr && m_pbMemberLock != nullptr) {
            for (DWORD i = 0; i < m_dwTotalNum; ++i) {
                // Slot locks are made on a slot's first use in AllocIndex; a slot that was never
                // handed out has none to delete.
                if (m_pbMemberLock[i].load()) {
                    delete m_pMemberLock[i].load();
                    m_pMemberLock[i].store(nullptr);
                    m_pbMemberLock[i].store(0);
                }
            }
        }
        CoreBase_DelArray(m_pMember);
        CoreBase_DelArray(m_pMemberLock);
        CoreBase_DelArray(m_pbMemberLock);
        CoreBase_DelArray(m_pbDetached);
        m_pMember = nullptr;
        m_pMemberLock = nullptr;
        m_pbMemberLock = nullptr;
        m_pbDetached = nullptr;
        if (m_bMutexCreated) {
            QMT_MutexDestroy(&m_csTable);
            m_bMutexCreated = FALSE;
        }
    }

    static void* NewArrayOf(size_t bytes)
    {
        // The allocator takes a DWORD size, and a larger one would be cut by the cast: 0x20000001
        // entries of 8 bytes are 0x100000008 bytes, which would become an array of 8.
        if (bytes > 0xFFFFFFFFu) return nullptr;
        return CoreBase_NewArray((DWORD)bytes);
    }

    // One entry per slot, not yet constructed; FALSE (logged) when out of memory.
    template <typename T>
    bool NewSlotArray(T*& p, size_t n, const char* pName)
    {
        // p refers to the table's own pointer, so on failure that member is left null.
        p = static_cast<T*>(NewArrayOf(n * sizeof(T)));
        if (p != nullptr) return true;
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBasePrivate::AllocMemory, New %s Failed, m_dwTotalNum[%u]", pName,
                        m_dwTotalNum);
        return false;
    }

    // Null means the slot was never handed out. The flag is read first, with acquire: once it is
    // seen set, the pointer that AllocIndex stored before it is visible too. A lock stays with its
    // slot until FreeMemory, however often the member in it changes.
    CRWLock* SlotLock(int32_t iIndex)
    {
        return m_pbMemberLock[iIndex].load(std::memory_order_acquire) ? m_pMemberLock[iIndex].load() : nullptr;
    }

    const DWORD m_dwTotalNum;
    std::atomic<CMemberBase*>* m_pMember;
    std::atomic<BOOL> m_bInit;  // read by every operation without a lock
    // Counts the members in their slots and also the detached ones, until FreeDetached has deleted
    // them.
    std::atomic<DWORD> m_dwCurrNum;
    QMT_MUTEX_T m_csTable;
    BOOL m_bMutexCreated;
    // The slot the next search looks at first. It moves on with each look, so a slot just freed is
    // normally not reused until the cursor comes round again.
    DWORD m_dwCursor GUARDED_BY(m_csTable);
    // The cursor stays below this bound. It only grows, from kWindowStep or the table size up to
    // m_dwTotalNum.
    DWORD m_dwWindow GUARDED_BY(m_csTable);
    std::atomic<CRWLock*>* m_pMemberLock;
    std::atomic<DWORD>* m_pbMemberLock;
    // Set while a member taken out of its slot is stopped and deleted outside the
    // slot's lock: the slot reads as empty but is not handed out again until then.
    std::atomic<DWORD>* m_pbDetached;
    DWORD m_bUseMemberLock;
    std::atomic<DWORD> m_bStartOnAlloc;
    std::atomic<int32_t> m_iPoolIndex;
};

// ---------------------------------------------------------------------------
// CMemberMgrBase

CMemberMgrBase::CMemberMgrBase(DWORD uiTotalNum) : m_pPrivate(nullptr)
{
    m_pPrivate = new (std::nothrow) CMemberMgrBasePrivate(uiTotalNum);
    if (m_pPrivate == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CMemberMgrBase::CMemberMgrBase, New CMemberMgrBasePrivate Failed, uiTotalNum[%d]",
                        (int32_t)uiTotalNum);
        Utils_Assert();
        return;
    }
    // A failure here is not reported: the object stays, with m_bInit FALSE, and CheckResource
    // shows it.
    m_pPrivate->AllocMemory();
}

CMemberMgrBase::~CMemberMgrBase()
{
    if (m_pPrivate == nullptr) return;
    CMemberMgrBasePrivate* p = m_pPrivate;
    if (p->m_bInit) {
        for (DWORD i = 0; i < p->m_dwTotalNum; ++i) {
            CRWLock* pLock = p->SlotLock((int32_t)i);
            if (pLock == nullptr) continue;  // never used, so never occupied
            // A detached member is no longer in the slot, but FreeDetached still writes to the
            // table after deleting it. The arrays must not go before that is done.
            WaitDetached((int32_t)i);
            // Waits for the slot's readers and writers. The guard ends with each pass, so the lock
            // is free again when FreeMemory deletes it.
            CRWLockGuard slot(pLock, FALSE);
            CMemberBase* pMember = p->m_pMember[i].exchange(nullptr);
            if (pMember != nullptr) {
                pMember->Stop();
                delete pMember;
                p->m_dwCurrNum.fetch_sub(1);
            }
        }
    }
    p->FreeMemory();
    // The pool goes after the members, since those made from it must be deleted while its memory
    // is still there.
    const int32_t iPoolIndex = p->m_iPoolIndex.exchange(-1);
    if (iPoolIndex >= 0) {
        CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
        if (pMgr != nullptr) pMgr->ReleaseMemoryPool((DWORD)iPoolIndex);
    }
    delete p;
    m_pPrivate = nullptr;
}

BOOL CMemberMgrBase::CheckResource() { return m_pPrivate != nullptr && m_pPrivate->m_bInit; }

DWORD CMemberMgrBase::GetMaxNum() { return CheckResource() ? m_pPrivate->m_dwTotalNum : 0; }

DWORD CMemberMgrBase::GetMemberNum() { return CheckResource() ? m_pPrivate->m_dwCurrNum.load() : 0; }

BOOL CMemberMgrBase::IsFull()
{
    // An unusable table counts as full, so that nobody tries to put a member in.
    if (!CheckResource()) return TRUE;
    return m_pPrivate->m_dwCurrNum.load() >= m_pPrivate->m_dwTotalNum;
}

int32_t CMemberMgrBase::GetPoolIndex() { return m_pPrivate ? m_pPrivate->m_iPoolIndex.load() : -1; }

// When off, AllocIndex2 just files the new member and leaves both SetIndex and Start to the
// caller.
void CMemberMgrBase::SetStartOnAlloc(BOOL bStart)
{
    if (m_pPrivate != nullptr) m_pPrivate->m_bStartOnAlloc.store(bStart ? TRUE : FALSE);
}

// Takes no lock. The pointer is sure to stay valid only while the caller holds the slot's read or
// write lock, because a free needs the write lock to take the member out. Null stands for an empty
// slot, a detached member, a bad index or an unusable table.
CMemberBase* CMemberMgrBase::GetMember(int32_t iIndex)
{
    if (iIndex < 0 || !CheckResource() || (DWORD)iIndex >= m_pPrivate->m_dwTotalNum) return nullptr;
    return m_pPrivate->m_pMember[iIndex].load(std::memory_order_acquire);
}

BOOL CMemberMgrBase::CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam)
{
    if (pParam == nullptr) {
        Utils_Assert();
        return FALSE;
    }
    // With pools switched off, or a member size of 0, this succeeds without a pool and
    // GetPoolIndex stays as it was, -1 at first.
    if (!CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->IsUseMemPool() || pParam->dwMaxMemberSize == 0) return TRUE;
    if (m_pPrivate == nullptr) return FALSE;
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    if (pMgr == nullptr) return FALSE;
    const int32_t nIndex = pMgr->CreateMemoryPool(pParam);
    if (nIndex < 0) return FALSE;
    // A second call replaces the first pool instead of leaking its entry.
    const int32_t iOld = m_pPrivate->m_iPoolIndex.exchange(nIndex);
    // The new index was exchanged in before this, so GetPoolIndex no longer returns the pool being
    // released.
    if (iOld >= 0) pMgr->ReleaseMemoryPool((DWORD)iOld);
    return TRUE;
}

int32_t CMemberMgrBase::AllocIndex(CMemberBase* pMember)
{
    if (!CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex, CheckResource Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    if (pMember == nullptr) {
        // A NULL member would count as occupied yet read as a free slot.
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // A quick look without the table's mutex. Another thread may take the last slot after it, so
    // the search below decides.
    if (IsFull()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex, IsFull Failed");
        CoreBase_SetLastError(CORE_ERR_TABLE_FULL);
        return -1;
    }
    CMemberMgrBasePrivate* p = m_pPrivate;
    // Guards the cursor, the window and the creation of slot locks, and keeps two threads from
    // choosing the same slot.
    qmt::qmt_lock_guard table(&p->m_csTable);
    int32_t iFound = -1;
    // The bound is read again on each pass, so a window that grows during the search lengthens it.
    // With 40 slots, 0 to 15 occupied and the cursor at 5, the search looks at 5 to 15, widens the
    // window to 32 and finds slot 16 on the twelfth pass.
    for (DWORD k = 0; k < p->m_dwWindow; ++k) {
        const DWORD dwCandidate = p->m_dwCursor;
        ++p->m_dwCursor;
        if (p->m_dwCursor >= p->m_dwWindow) {
            // At the end of the window the cursor wraps while fewer members exist than the window
            // has slots, since one inside may be free. At 16 members in a window of 16 it grows
            // instead and the cursor goes on into the new part. This keeps the indexes in use low.
            if (p->m_dwCurrNum.load() < p->m_dwWindow || p->m_dwWindow == p->m_dwTotalNum) {
                p->m_dwCursor = 0;
            } else {
                p->m_dwWindow =
                    (p->m_dwWindow + kWindowStep < p->m_dwTotalNum) ? p->m_dwWindow + kWindowStep : p->m_dwTotalNum;
            }
        }
        // An empty slot may still be reserved by DetachMember. The acquire pairs with the release
        // in FreeDetached, so a slot is reused only after its old member has been deleted.
        if (p->m_pMember[dwCandidate].load(std::memory_order_relaxed) == nullptr &&
            p->m_pbDetached[dwCandidate].load(std::memory_order_acquire) == 0) {
            iFound = (int32_t)dwCandidate;
            break;
        }
    }
    if (iFound < 0) {
        // Filled up by other threads since the check above.
        CoreBase_SetLastError(CORE_ERR_TABLE_FULL);
    } else if (!p->m_pbMemberLock[iFound].load()) {
        // Made under the table's mutex, so two threads cannot both create the lock of one slot. It
        // is then kept for later members of the slot.
        CRWLock* pLock = new (std::nothrow) CRWLock();
        if (pLock != nullptr && !pLock->CheckInit()) {
            delete pLock;
            pLock = nullptr;
        }
        if (pLock == nullptr) {
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            iFound = -1;
        } else {
            // The pointer goes in before the flag, because SlotLock trusts the pointer as soon as
            // it sees the flag set.
            p->m_pMemberLock[iFound].store(pLock);
            p->m_pbMemberLock[iFound].store(1, std::memory_order_release);
        }
    }
    if (iFound < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMemberMgrBase::AllocIndex, Failed, m_dwTotalNum[%u], m_dwCurrNum[%u]",
                        p->m_iPoolIndex.load(), p->m_dwTotalNum, p->m_dwCurrNum.load());
        return -1;
    }
    // Counted before the member becomes visible: another thread could free it at once, and its
    // decrement would otherwise come first and take the count below 0.
    p->m_dwCurrNum.fetch_add(1);
    p->m_pMember[iFound].store(pMember, std::memory_order_release);
    return iFound;
}

// Creates a member through NewMemoryObject, files it and starts it under its slot's write lock.
// Returns the index, or -1 with the last error set and no member left behind.
int32_t CMemberMgrBase::AllocIndex2(uint64_t ullCreateParam, uint64_t ullStartParam)
{
    if (!CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, CheckResource Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    if (IsFull()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, IsFull Failed, dwTotalNum[%u]",
                        m_pPrivate->m_dwTotalNum);
        CoreBase_SetLastError(CORE_ERR_TABLE_FULL);
        return -1;
    }
    CMemberBase* pMember = NewMemoryObject(ullCreateParam);
    if (pMember == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, NewMemoryObject Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    const int32_t iIndex = AllocIndex(pMember);
    if (iIndex < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::AllocIndex2, AllocIndex Failed");
        // The member was not filed, so it still belongs to this function. The error set next
        // replaces the one from AllocIndex: a table filled meanwhile is reported as
        // CORE_ERR_RESOURCE.
        delete pMember;
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    BOOL bStarted = FALSE;
    // The member can be found by its index as soon as it is filed. The write lock keeps threads
    // that lock the slot away until Start has returned.
    if (LockMember(iIndex)) {
        // Another thread may have freed the slot between filing and locking it:
        // then the member is gone and must not be touched.
        if (GetMember(iIndex) != pMember) {
            UnlockMember(iIndex);
            CoreBase_SetLastError(CORE_ERR_ORDER);
            return -1;
        }
        if (m_pPrivate->m_bStartOnAlloc.load()) {
            // Set before Start, so that Start can already use GetMemberIndex.
            pMember->SetIndex(iIndex);
            bStarted = pMember->Start(ullStartParam);
        } else {
            bStarted = TRUE;
        }
        UnlockMember(iIndex);
    }
    if (!bStarted) {
        // The last error stays what Start (or the lock) set. Deleted outside the slot's
        // lock: the half-started member's destructor may wait for its own callbacks.
        const DWORD dwError = CoreBase_GetLastError();
        // Stop is not called for a member whose Start failed, so its destructor has to clean up
        // whatever Start had begun. A failed LockMember ends here as well.
        FreeIndexOutsideLock(iIndex, FALSE);
        CoreBase_SetLastError(dwError);
        return -1;
    }
    return iIndex;
}

// Stops and deletes the member while holding the slot's write lock. If Stop or the destructor
// waits for a thread that itself needs this slot's lock, neither gets on; FreeIndexOutsideLock is
// the way for such members.
BOOL CMemberMgrBase::FreeIndex(int32_t iIndex, DWORD bStop)
{
    if (!CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::FreeIndex, CheckResource Failed, iIndex[%d]", iIndex);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    CMemberMgrBasePrivate* p = m_pPrivate;
    // Tested before the index, so an empty table gives CORE_ERR_ORDER even for an index out of
    // range.
    if (p->m_dwCurrNum.load() == 0) {
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    if (iIndex < 0 || (DWORD)iIndex >= p->m_dwTotalNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::FreeIndex, Invalid iIndex[%d]", iIndex);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    if (!LockMember(iIndex)) return FALSE;
    BOOL bResult = FALSE;
    CMemberBase* pMember = p->m_pMember[iIndex].load(std::memory_order_acquire);
    // The slot was already empty or its member is detached: a second free of the same index ends
    // here and deletes nothing.
    if (pMember == nullptr) {
        CoreBase_SetLastError(CORE_ERR_ORDER);
    } else {
        if (bStop) pMember->Stop();
        delete pMember;
        // Emptied only after the delete, so AllocIndex cannot hand the slot out while the old
        // member is still being destroyed.
        p->m_pMember[iIndex].store(nullptr, std::memory_order_release);
        p->m_dwCurrNum.fetch_sub(1);
        bResult = TRUE;
    }
    UnlockMember(iIndex);
    return bResult;
}

// The caller owns the returned member and must pass it to FreeDetached with the same index. Until
// then the slot stays reserved, the member stays counted, and WaitDetached on that index does not
// return.
CMemberBase* CMemberMgrBase::DetachMember(int32_t iIndex)
{
    if (!CheckResource()) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    CMemberMgrBasePrivate* p = m_pPrivate;
    if (iIndex < 0 || (DWORD)iIndex >= p->m_dwTotalNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemberMgrBase::DetachMember, Invalid iIndex[%d]", iIndex);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return nullptr;
    }
    // The write lock lets the current readers finish. Later ones find the slot empty, so after
    // this nobody who follows the locking rule still uses the member.
    if (!LockMember(iIndex)) return nullptr;
    CMemberBase* pMember = p->m_pMember[iIndex].load(std::memory_order_acquire);
    if (pMember == nullptr) {
        CoreBase_SetLastError(CORE_ERR_ORDER);
    } else {
        // Reserved before it reads as empty: AllocIndex must not hand it out meanwhile.
        p->m_pbDetached[iIndex].store(1, std::memory_order_release);
        p->m_pMember[iIndex].store(nullptr, std::memory_order_release);
    }
    UnlockMember(iIndex);
    return pMember;
}

void CMemberMgrBase::FreeDetached(int32_t iIndex, CMemberBase* pMember, DWORD bStop)
{
    if (pMember == nullptr || !CheckResource() || iIndex < 0 || (DWORD)iIndex >= m_pPrivate->m_dwTotalNum) {
        Utils_Assert();
        return;
    }
    if (bStop) pMember->Stop();
    delete pMember;
    m_pPrivate->m_dwCurrNum.fetch_sub(1);
    // The last access to the table: the destructor waits for this flag and frees the arrays
    // afterwards, and AllocIndex may reuse the slot from here on.
    m_pPrivate->m_pbDetached[iIndex].store(0, std::memory_order_release);
}

BOOL CMemberMgrBase::FreeIndexOutsideLock(int32_t iIndex, DWORD bStop)
{
    CMemberBase* pMember = DetachMember(iIndex);
    if (pMember == nullptr) {
        // Freed by another thread right now: returns once that member is gone, as a
        // free waiting for the write lock of FreeIndex would.
        const DWORD dwError = CoreBase_GetLastError();
        // Returns at once for a bad index or a slot that is merely empty. The error of
        // DetachMember is put back afterwards, so the caller learns why nothing was freed.
        WaitDetached(iIndex);
        CoreBase_SetLastError(dwError);
        return FALSE;
    }
    FreeDetached(iIndex, pMember, bStop);
    return TRUE;
}

BOOL CMemberMgrBase::IsDetached(int32_t iIndex)
{
    // FALSE for an unusable table or a bad index also makes WaitDetached return immediately
    // instead of polling for ever.
    if (!CheckResource() || iIndex < 0 || (DWORD)iIndex >= m_pPrivate->m_dwTotalNum) return FALSE;
    return m_pPrivate->m_pbDetached[iIndex].load(std::memory_order_acquire) != 0 ? TRUE : FALSE;
}

void CMemberMgrBase::WaitDetached(int32_t iIndex)
{
    // Polled as a waiting writer polls: frees outside the lock are rare and short.
    while (IsDetached(iIndex)) QMT_Sleep(1);
}

// A slot past the end is reported as a full table by the write lock, as a bad
// parameter by the read lock.
static BOOL LockSlot(CMemberMgrBasePrivate* p, int32_t iIndex, bool bWrite)
{
    if (p == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    DWORD dwError = 0;
    // The order of these tests decides the error: with no members at all it is CORE_ERR_ORDER,
    // whatever the index.
    if (p->m_dwCurrNum.load() == 0)
        dwError = CORE_ERR_ORDER;
    else if (iIndex < 0)
        dwError = CORE_ERR_PARAM;
    else if ((DWORD)iIndex >= p->m_dwTotalNum)
        dwError = bWrite ? CORE_ERR_TABLE_FULL : CORE_ERR_PARAM;
    else if (!p->m_bInit)
        dwError = CORE_ERR_RESOURCE;
    if (dwError) {
        CoreBase_SetLastError(dwError);
        return FALSE;
    }
    // Without member locks, locking and unlocking report success and exclude nobody.
    if (!p->m_bUseMemberLock) return TRUE;
    CRWLock* pLock = p->SlotLock(iIndex);
    // The slot has never held a member, so there is nothing to lock yet.
    if (pLock == nullptr) {
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    if (!(bWrite ? pLock->WriteLock() : pLock->ReadLock())) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // TRUE says that the lock is held, not that the slot is occupied. The member may have been
    // freed during the wait, so callers get it with GetMember after locking and test for null.
    return TRUE;
}

BOOL CMemberMgrBase::LockMember(int32_t iIndex) { return LockSlot(m_pPrivate, iIndex, true); }

// Several threads may hold this on one slot together; they keep out frees and writers, not each
// other.
BOOL CMemberMgrBase::ReadLockMember(int32_t iIndex) { return LockSlot(m_pPrivate, iIndex, false); }

namespace {
enum class SlotOp { WriteUnlock, ReadUnlock, TryWrite };
}

// The slot lock is handed across the member table's functions by index.
static BOOL SlotOperation(CMemberMgrBasePrivate* p, int32_t iIndex, SlotOp op) NO_THREAD_SAFETY_ANALYSIS
{
    if (p == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Unlike LockSlot this does not refuse an empty table: FreeIndex lowers the count, perhaps to
    // 0, before it unlocks, and a refusal would leave the slot locked for ever. The last error is
    // not set here either.
    if (iIndex < 0 || (DWORD)iIndex >= p->m_dwTotalNum || !p->m_bInit) return FALSE;
    if (!p->m_bUseMemberLock) return TRUE;
    CRWLock* pLock = p->SlotLock(iIndex);
    if (pLock == nullptr) return FALSE;
    switch (op) {
    case SlotOp::WriteUnlock: return pLock->WriteUnlock();
    case SlotOp::ReadUnlock: return pLock->ReadUnlock();
    case SlotOp::TryWrite: return pLock->TryWriteLock();
    }
    return FALSE;
}

BOOL CMemberMgrBase::UnlockMember(int32_t iIndex) { return SlotOperation(m_pPrivate, iIndex, SlotOp::WriteUnlock); }

BOOL CMemberMgrBase::ReadUnlockMember(int32_t iIndex) { return SlotOperation(m_pPrivate, iIndex, SlotOp::ReadUnlock); }

// Returns FALSE at once when the slot is in use, was never handed out or has a bad index. After
// TRUE the slot is write-locked and is released with UnlockMember.
BOOL CMemberMgrBase::TryLockMember(int32_t iIndex) { return SlotOperation(m_pPrivate, iIndex, SlotOp::TryWrite); }

}  // namespace Kavrin

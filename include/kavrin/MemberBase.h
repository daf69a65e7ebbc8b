/* Member tables: managers (CMemberMgrBase) keep their objects (CMemberBase) in a
 * fixed table addressed by slot index, each slot guarded by its own
 * reader-writer lock (CRWLock), created on the slot's first use.
 *
 * Contract for every user of a table: take the slot's read (or write) lock,
 * GetMember, check the pointer, work, unlock. Only FreeIndex deletes under the
 * slot's write lock; FreeIndexOutsideLock first takes the member out of the slot
 * under that lock and deletes it after. Either way a member seen under a slot
 * lock stays alive until that lock is released.
 */
#ifndef KAVRIN_MEMBER_BASE_H
#define KAVRIN_MEMBER_BASE_H

#include <stdint.h>

#include "kavrin/KavrinExport.h"
#include "kavrin/ObjectBase.h"

/* Lock annotations for clang's -Wthread-safety (this header stands alone). */
#if defined(__clang__)
#define KAVRIN_TSA(x) __attribute__((x))
#else
#define KAVRIN_TSA(x)
#endif

namespace Kavrin {

/* Reader-writer lock over one recursive mutex: readers hold the mutex only
 * while counting; a writer keeps it for its whole section and polls (1 ms)
 * while readers remain. A writer may re-enter read or write locks; a reader
 * must not ask for the write lock of the same lock. */
class KAVRIN_EXPORT KAVRIN_TSA(capability("rwlock")) CRWLock {
public:
    CRWLock();
    virtual ~CRWLock();
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    BOOL ReadLock() KAVRIN_TSA(try_acquire_shared_capability(TRUE));
    BOOL ReadUnlock() KAVRIN_TSA(release_shared_capability());
    BOOL WriteLock() KAVRIN_TSA(try_acquire_capability(TRUE));
    BOOL WriteUnlock() KAVRIN_TSA(release_capability());
    BOOL TryWriteLock() KAVRIN_TSA(try_acquire_capability(TRUE));
    BOOL CheckInit();
    /* Type 0 does nothing, 1 is the read form, any other value the write form. */
    BOOL Lock(DWORD dwType);
    BOOL Unlock(DWORD dwType);

private:
    alignas(16) unsigned char m_csLock[64]; /* the runtime's recursive mutex */
    BOOL m_bInit;
    LONG m_nReadCount;
    DWORD m_dwWriteCount;
};

/* Scoped lock: read lock when bRead is non-zero, else write lock, taken only
 * when the lock is present and initialised. The kind is chosen at run time, so
 * the analysis counts either as the write lock. */
class KAVRIN_EXPORT KAVRIN_TSA(scoped_lockable) CRWLockGuard {
public:
    CRWLockGuard(CRWLock* pLock, DWORD bRead) KAVRIN_TSA(acquire_capability(pLock));
    virtual ~CRWLockGuard() KAVRIN_TSA(release_capability());
    CRWLockGuard(const CRWLockGuard&) = delete;
    CRWLockGuard& operator=(const CRWLockGuard&) = delete;

    BOOL IsLocked() const;

private:
    BOOL m_bLocked;
    BOOL m_bRead;
    CRWLock* m_pLock;
};

class CMemberBasePrivate;
class CMemberMgrBasePrivate;

/* Base of every object kept in a member table. Created with the pool index of
 * its manager: new (mgr->GetPoolIndex()) CDerived(...). */
class KAVRIN_EXPORT CMemberBase : public CObjectBase {
public:
    CMemberBase();
    virtual ~CMemberBase();
    /* A member belongs to one table slot; copies would share the private part. */
    CMemberBase(const CMemberBase&) = delete;
    CMemberBase& operator=(const CMemberBase&) = delete;

    virtual BOOL CheckResource();
    virtual BOOL Start(uint64_t ullStartParam);
    virtual BOOL Stop();

    /* Slot index, -1 until the table sets it (and without private part). */
    int32_t GetMemberIndex();
    BOOL SetIndex(int32_t iIndex);

private:
    CMemberBasePrivate* m_pPrivate;
};

class KAVRIN_EXPORT CMemberMgrBase {
public:
    explicit CMemberMgrBase(DWORD uiTotalNum);
    /* Stops and deletes every member still in the table, each under its slot
     * write lock, then frees the slot locks and the member pool. */
    virtual ~CMemberMgrBase();
    CMemberMgrBase(const CMemberMgrBase&) = delete;
    CMemberMgrBase& operator=(const CMemberMgrBase&) = delete;

    virtual BOOL CheckResource();
    /* Creates one member of the derived kind with GetPoolIndex(); NULL on failure. */
    virtual CMemberBase* NewMemoryObject(uint64_t ullCreateParam) = 0;

    int32_t AllocIndex(CMemberBase* pMember);
    int32_t AllocIndex2(uint64_t ullCreateParam, uint64_t ullStartParam);
    BOOL FreeIndex(int32_t iIndex, DWORD bStop);
    /* FreeIndex for members whose stop waits for threads that may be inside this
     * table's functions (a callback using the flat functions): the member leaves its
     * slot under the slot's write lock, and is stopped and deleted once the lock is
     * released, so no lock the stop waits on is taken under the slot's lock. From
     * the detach on the slot reads as empty; it is handed out again only after the
     * deletion. FALSE when the slot holds no member; when another thread is freeing
     * it that way, only once that free is over. */
    BOOL FreeIndexOutsideLock(int32_t iIndex, DWORD bStop);
    /* The two steps of FreeIndexOutsideLock, for callers that decide under the slot's
     * lock (DetachMember may be called with the write lock held; the caller then
     * releases it before FreeDetached). DetachMember returns NULL when the slot is empty. */
    CMemberBase* DetachMember(int32_t iIndex);
    void FreeDetached(int32_t iIndex, CMemberBase* pMember, DWORD bStop);
    /* TRUE while a member taken out of the slot is being stopped and deleted. */
    BOOL IsDetached(int32_t iIndex);
    /* Returns once no such free runs on the slot (at once when none does). Never from
     * the member's own stop or its callbacks: it would wait for itself. */
    void WaitDetached(int32_t iIndex);

    /* No lock is taken: the caller holds the slot's lock. */
    CMemberBase* GetMember(int32_t iIndex);
    DWORD GetMaxNum();
    DWORD GetMemberNum();
    BOOL IsFull();

    int32_t GetPoolIndex();
    BOOL CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam);

    BOOL LockMember(int32_t iIndex);
    BOOL UnlockMember(int32_t iIndex);
    BOOL ReadLockMember(int32_t iIndex);
    BOOL ReadUnlockMember(int32_t iIndex);
    BOOL TryLockMember(int32_t iIndex);

    /* When clear, allocation neither records the index nor starts the member. */
    void SetStartOnAlloc(BOOL bStart);

private:
    CMemberMgrBasePrivate* m_pPrivate;
};

}  // namespace Kavrin

#endif /* KAVRIN_MEMBER_BASE_H */

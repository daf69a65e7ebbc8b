// The QZ handle table: one member table for every object of the reliable-UDP
// transport (RUDP socket owners and sessions, QZ stream links), addressed by slot
// index. Also the common base of those objects and the two scoped guards the
// subsystem uses.
#ifndef RUDP_QZUDP_LINK_MGR_H
#define RUDP_QZUDP_LINK_MGR_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "rudp/QZUdpDef.h"

namespace Kavrin {

#define QZUDP_MEMPOOL_GROW 16

// Common base of every object behind a QZ handle.
class CQZUdpBase : public CMemberBase {
public:
    CQZUdpBase() = default;
    ~CQZUdpBase() override = default;

    BOOL CheckResource() override { return CMemberBase::CheckResource(); }
    // ullStartParam: the QZUDP_CREATE_COND_INTER*.
    BOOL Start(uint64_t ullStartParam) override { return CMemberBase::Start(ullStartParam); }
    BOOL Stop() override { return CMemberBase::Stop(); }
    virtual int32_t ShutDown(int32_t /*iHow*/) { return -1; }
    virtual BOOL Bind(const QZUDP_ADDR* /*pAddr*/) { return FALSE; }
    virtual BOOL ConnectRemote(const QZUDP_ADDR* /*pAddr*/, DWORD /*nTimeOut*/) { return FALSE; }
    virtual BOOL Listen(void* /*pUser*/, QZUDP_RECV_CALLBACK /*fnRecv*/) { return FALSE; }
    virtual int32_t SendFin() { return 0; }
    virtual int32_t SendTo(const BYTE* /*pData*/, DWORD /*dwLen*/, const QZUDP_ADDR* /*pPeer*/, DWORD /*nTimeOut*/)
    {
        return 0;
    }
    virtual BOOL SetSockBuffSize(int32_t /*iSnd*/, int32_t /*iRcv*/) { return FALSE; }
    virtual int32_t Reserved(DWORD /*dw1*/, DWORD /*dw2*/) { return 0; }
    virtual void SetAcceptIndex(DWORD /*dwHandle*/) {}
    virtual int32_t GetFatherLink() { return -1; }
    virtual int32_t RecvFrom(BYTE* /*pBuffer*/, DWORD /*dwSize*/, QMT_ADDR_T* /*pFrom*/, DWORD /*nTimeOut*/)
    {
        return -1;
    }
    virtual QMT_SOCKET GetSocket() = 0;
    virtual BOOL SetDeleteHandle(DWORD /*dwChild*/) { return TRUE; }
    // Run under the object's read lock before its destruction takes the write lock:
    // an object with threads ends and joins them here, since they take read locks
    // of their own (and of this handle) that the write lock would wait for. FALSE
    // (last error 12) when called on one of those threads.
    virtual BOOL PrepareDestroy() { return TRUE; }
};

class CQZUDPLinkMgr : public CMemberMgrBase {
public:
    // bUseMemPool: the core's memory pools are on (the owners' commands then come from one).
    CQZUDPLinkMgr(DWORD dwSlots, DWORD bUseMemPool);
    ~CQZUDPLinkMgr() override;

    // ullCreateParam: the QZUDP_CREATE_COND_INTER*.
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;
    virtual CORE_MEMPOOL_PARAM GetMemPoolParam();

    int32_t Create(const QZUDP_CREATE_COND_INTER* pCond);
    BOOL Destroy(int32_t iHandle);

    // Under a lock the caller holds on iHandle.
    template <typename T>
    T* GetAs(int32_t iHandle)
    {
        return dynamic_cast<T*>(GetMember(iHandle));
    }
    int32_t GetOwnerPoolIndex() const { return m_nClassQZUdpCommandMemPoolIndex; }

private:
    int32_t m_nClassQZUdpCommandMemPoolIndex;
    DWORD m_bPoolCreated;
    const DWORD m_bUseMemPool;
};

// The core's one table, created on first use; NULL when it cannot be made.
CQZUDPLinkMgr* GetQZUDPLinkMgr();

// Locks a QMT mutex for a scope. The pragma as in QMT_Sync.h: the attribute check does not
// see the capability behind the mutex typedef.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-attributes"
#endif
class SCOPED_CAPABILITY CGuard {
public:
    explicit CGuard(QMT_MUTEX_T* pMutex) ACQUIRE(pMutex);
    virtual ~CGuard() RELEASE();
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;
    BOOL IsLocked() const { return m_lock.locked() ? TRUE : FALSE; }

private:
    qmt::qmt_lock_guard m_lock;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Holds the read lock of one QZ handle for a scope: the object cannot be
// destroyed meanwhile.
class CRWGuard {
public:
    explicit CRWGuard(int32_t iHandle);
    virtual ~CRWGuard();
    CRWGuard(const CRWGuard&) = delete;
    CRWGuard& operator=(const CRWGuard&) = delete;
    BOOL IsLocked() const { return m_bLocked; }
    // Releases early (an order some callers need); the destructor then does nothing.
    void Release();

private:
    BOOL m_bLocked;
    int32_t m_iHandle;
};

}  // namespace Kavrin

#endif

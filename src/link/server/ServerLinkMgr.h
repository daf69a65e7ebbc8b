// The core's one table of server links and the pool on which every TCP listener
// serves its accepted connections.
#ifndef LINK_SERVER_LINK_MGR_H
#define LINK_SERVER_LINK_MGR_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "link/server/ServerLinkDef.h"

#define SERVER_LINK_POOL_IDLE_MS 60000
#define SERVER_LINK_MEMPOOL_GROW 16
// Descriptors the process should be allowed (the soft limit is raised to this).
#define SERVER_LINK_WANT_DESCRIPTORS 65536

namespace Kavrin {

class CServerLinkBase;

// A kind of server link made by a folder above this one (MQTT, packet-quality,
// DTLS), handed to the manager by the link registration: the manager knows the
// kinds of its own folder and these, never their classes.
struct SERVER_LINK_KIND {
    BYTE byProType;  // SERVER_LINK_PRO_*
    DWORD dwObjectSize;
    // Places a new link of the kind in the pool (CMemberBase's placement form).
    CServerLinkBase* (*pfnNew)(int32_t iPoolIndex);
};

class CServerLinkMgr : public CMemberMgrBase {
public:
    // pKinds: dwKinds kinds besides this folder's own; they must outlive the manager.
    CServerLinkMgr(DWORD dwThreadNum, DWORD dwStackSize, const SERVER_LINK_KIND* pKinds, DWORD dwKinds);
    // Stops and deletes every server link (their stops wait for the connections they
    // posted to the pool), then the pool.
    ~CServerLinkMgr() override;

    BOOL CheckResource() override;
    // ullCreateParam: the SERVER_LINK_COND*.
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;

    int32_t Create(const SERVER_LINK_COND* pCond);
    // Closes the link under the slot's read lock (its callbacks may still send on it),
    // then takes it out of the slot under the write lock and stops and deletes it
    // outside any slot lock. The manager's own teardown does the same.
    void Destroy(int32_t iHandle);

    QMT_THREADPOOLFLEX_HANDLE GetThreadPoolHandle() const { return m_hThreadPool.load(); }
    DWORD GetPoolThreadNum() const { return m_dwThreadNum; }
    // The pool's unit: the largest kind.
    DWORD GetMaxObjectSize() const;
    CORE_MEMPOOL_PARAM GetMemoryPoolParam() const;

private:
    const SERVER_LINK_KIND* FindKind(BYTE byProType) const;

    std::atomic<QMT_THREADPOOLFLEX_HANDLE> m_hThreadPool;
    std::atomic<DWORD> m_bInit;
    DWORD m_dwThreadNum;
    const SERVER_LINK_KIND* const m_pKinds;
    const DWORD m_dwKinds;
};

// The core's server-link manager, created on first use; NULL when it cannot be made.
CServerLinkMgr* GetServerLinkMgr();

}  // namespace Kavrin

#endif

// The process-wide asynchronous-IO manager: one completion queue of the runtime and a
// table that maps small handles to the links' CLinkAsyncIO objects. Each handle has its
// own lock, held while a completion for it is handled, so a completion that arrives for
// a link being torn down, or whose handle went to another link, is recognised and dropped.
#ifndef LINK_ASYNC_MANAGER_H
#define LINK_ASYNC_MANAGER_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

class CLinkAsyncIO;

#define ASYNC_HANDLE_TOTAL_NUM 0x14000  // 81920 handles
#define ASYNC_HANDLE_CAP_STEP 128       // the table in use grows by this much
#define ASYNC_PREMEM_RECORD_COUNT 100000

// One record of the handle table (changed under the handle's lock).
struct ASYNC_HANDLE_INFO {
    int32_t iHandle;   // -1 while free
    WORD wGeneration;  // changes every time the handle is handed out
    WORD wRes;
    std::atomic<CLinkAsyncIO*> pObject;  // NULL while free; read without the lock to skip busy records
};

class CAsyncManager {
public:
    // dwWorkerCount 0 takes the core's asynchronous-IO thread setting.
    explicit CAsyncManager(DWORD dwWorkerCount = 0);
    virtual ~CAsyncManager();
    CAsyncManager(const CAsyncManager&) = delete;
    CAsyncManager& operator=(const CAsyncManager&) = delete;

    // TRUE when the table, its lock and the queue exist.
    BOOL CheckResource() const { return m_bInit; }

    // A free handle now holding the object (its generation in *pGeneration), or -1.
    int32_t CreateHandle(CLinkAsyncIO* pObject, WORD* pGeneration = nullptr);
    // Frees the handle; waits for a completion in progress on it.
    void DestroyHandle(int32_t iHandle);
    // No lock is taken: callers hold the handle's lock.
    CLinkAsyncIO* GetObjectByHandle(int32_t iHandle);
    ASYNC_HANDLE_INFO* GetAsyncInfo(int32_t iHandle);
    BOOL LockHandle(int32_t iHandle) TRY_ACQUIRE(TRUE, m_pHandleLock[iHandle]);
    void UnlockHandle(int32_t iHandle) RELEASE(m_pHandleLock[iHandle]);
    QMT_HANDLE GetAsyncIOQueue() const { return m_hQueue; }

    DWORD GetTotalNum() const { return m_dwTotalNum; }
    DWORD GetCurrentCap() const { return m_dwCurrentCap.load(); }
    DWORD GetCurrentCount() const { return m_dwCurrentCount.load(); }

private:
    BOOL m_bInit;
    QMT_MUTEX_T m_csLock;
    DWORD m_dwTotalNum;
    DWORD m_uiCurIndex GUARDED_BY(m_csLock);
    std::atomic<DWORD> m_dwCurrentCap;  // written under m_csLock
    std::atomic<DWORD> m_dwCurrentCount;
    std::atomic<DWORD>* m_pLockCreated;  // per handle, set once its lock exists
    QMT_MUTEX_T* m_pHandleLock;
    ASYNC_HANDLE_INFO* m_pHandleInfo;
    QMT_HANDLE m_hQueue;
};

}  // namespace Kavrin

#endif

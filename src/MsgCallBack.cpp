// Host message and exception callbacks, delivered on a fixed pool.
#include "MsgCallBack.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {
// Moves host notifications from the posting thread to a pool worker. A post method copies its
// values into a heap record, MakePool creates the pool on first need, and HandOver queues the
// record for WorkerCB, which runs Deliver and frees it. The setters and Deliver share the callback
// settings through m_rwLock, so a worker uses the settings in force at delivery, not those at
// posting. m_bClosing and m_iPosting let the destructor turn new posts away and wait for those
// under way.
const DWORD kWorkMessage = 0;
const DWORD kWorkException = 1;
const DWORD kClosePollMs = 1;
}  // namespace

// One notification on its way to a worker; the worker frees it.
struct MsgCallBackWork {
    // Selects the branch in Deliver: kWorkMessage or kWorkException.
    DWORD dwKind;
    DWORD dwFirst;
    DWORD dwSecond;
    DWORD dwThird;
    // Filled for messages only; the record is value-initialised, so it stays 0 for exceptions.
    DWORD dwError;
    // Not owned by the record; Deliver is called on it, so the owner must outlive every queued
    // record.
    CMsgCallBackBase* pOwner;
    char szText[CORE_EXCEPTION_TEXT_LEN];
};

// Cannot report failure itself: m_bResoure becomes 1 only when both the read-write lock and the
// pool mutex are usable. Callers test it through CheckResource, and both post methods refuse to
// queue while it is 0.
CMsgCallBackBase::CMsgCallBackBase()
    : m_fnMsgCallBack(nullptr),
      m_dwMessage(0),
      m_hWnd(nullptr),
      m_pUserData(nullptr),
      m_hThreadPool(nullptr),
      m_bResoure(0),
      m_iPosting(0),
      m_bClosing(0)
{
    memset(&m_struException, 0, sizeof(m_struException));
    if (m_rwLock.CheckInit() && QMT_MutexCreate(&m_csPoolLock, 0) == QMT_OK) m_bResoure.store(1);
}

CMsgCallBackBase::~CMsgCallBackBase()
{
    // No hand-over may run while the pool goes away.
    m_bClosing.store(1);
    while (m_iPosting.load() != 0) QMT_Sleep(kClosePollMs);
    // The pool goes before the mutex and the callback fields, because its workers still use those
    // fields in Deliver. The exchange empties the handle in the same step that reads it.
    if (QMT_THREADPOOL_HANDLE hPool = m_hThreadPool.exchange(nullptr)) QMT_ThreadPool_Destroy(hPool);
    // The constructor creates the mutex last, so a flag of 1 also means that there is a mutex to
    // destroy.
    if (m_bResoure.exchange(0) != 0) QMT_MutexDestroy(&m_csPoolLock);
    m_fnMsgCallBack.store(nullptr);
    m_hWnd.store(nullptr);
    m_pUserData = nullptr;
    memset(&m_struException, 0, sizeof(m_struException));
}

BOOL CMsgCallBackBase::CheckResource() { return m_bResoure.load() != 0 ? TRUE : FALSE; }

// Replaces the settings under one lock, so Deliver cannot pair a new function with an old user
// value. A null fnCallBack turns message delivery off, and records already queued are then dropped
// by Deliver.
int32_t CMsgCallBackBase::SetMessageCallBack(DWORD dwMessage, void* hWnd, CORE_MSG_CALLBACK fnCallBack, void* pUserData)
{
    CRWLockGuard lock(&m_rwLock, FALSE);
    if (!lock.IsLocked()) return -1;
    m_dwMessage.store(dwMessage);
    m_hWnd.store(hWnd);
    m_pUserData = pUserData;
    m_fnMsgCallBack.store(fnCallBack);
    return 0;
}

// Unlike the message setter, this one refuses a null function, so it cannot switch exceptions off.
// A failed call leaves the earlier settings as they were.
BOOL CMsgCallBackBase::SetExceptionCallback(const CORE_EXCEPTION_CFG* pParam)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMsgCallBackBase::SetExceptionCallback, Failed, pExceptionParam == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    if (pParam->fnExceptionCallBack == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMsgCallBackBase::SetExceptionCallback, Failed, fnCB == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    {
        CRWLockGuard lock(&m_rwLock, FALSE);
        if (!lock.IsLocked()) {
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return FALSE;
        }
        // Copies the pointers, not what they refer to: the data behind pUserData must stay valid
        // for as long as exceptions can be delivered.
        memcpy(&m_struException, pParam, sizeof(m_struException));
    }
    LogModule_Print(LOG_LEVEL_DBG, "CMsgCallBackBase::SetExceptionCallback, SUCC, fnCB[0x%X]",
                    P32(pParam->fnExceptionCallBack));
    return TRUE;
}

// Creates the pool at the first notification that needs it. A failed creation leaves the handle
// null, so the next post tries again. pCaller only names the posting method in the log.
BOOL CMsgCallBackBase::MakePool(const char* pCaller)
{
    if (m_hThreadPool.load() != nullptr) return TRUE;
    qmt::qmt_lock_guard lock(&m_csPoolLock);
    // Tested again under the mutex: another thread may have created the pool between the first
    // test and the lock, and a second one would overwrite its handle.
    if (m_hThreadPool.load() == nullptr) {
        CORE_THREADPOOL_PARAM struParam = {0, 0, 0};
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_MSGCB);
        QMT_THREADPOOL_HANDLE hPool = QMT_ThreadPool_Create(1, struParam.dwMaxCount, struParam.dwStackSize);
        if (hPool == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "%s, QMT_ThreadPool_CreateEx Failed, syserror[%d]", pCaller,
                            (int)QMT_GetSysLastError());
        }
        m_hThreadPool.store(hPool);
    }
    const BOOL bMade = m_hThreadPool.load() != nullptr ? TRUE : FALSE;
    return bMade;
}

// Hands the record to a worker, waiting while every worker is busy; frees it
// when refused.
BOOL CMsgCallBackBase::HandOver(MsgCallBackWork* pWork, const char* pCaller)
{
    QMT_THREADPOOL_HANDLE hPool = m_hThreadPool.load();
    if (hPool == nullptr || QMT_ThreadPool_WorkEx(hPool, WorkerCB, pWork, 1) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "%s, QMT_ThreadPool_WorkEx Failed, syserror[%d]", pCaller,
                        (int)QMT_GetSysLastError());
        delete pWork;
        return FALSE;
    }
    // From here the worker owns the record and may already have freed it, so neither this method
    // nor its caller may touch pWork again.
    return TRUE;
}

// The three values reach the host function unchanged, and dwError is made the last error just
// before that call. A window takes precedence over a function: with m_hWnd set, nothing is queued
// even if a callback is registered.
int32_t CMsgCallBackBase::PostMessageOrCallBack(DWORD dwFirst, DWORD dwSecond, DWORD dwThird, DWORD dwError)
{
    static const char* const kCaller = "CMsgCallBackBase::PostMessageOrCallBack";
    if (m_hWnd.load() != nullptr) {
        // Window messages do not exist here: the post fails as for an invalid
        // window, which the caller is not told about.
        CoreBase_SetLastError(dwError);
        return 0;
    }
    // Having no listener is not an error, so the caller gets 0 as it would after a delivery.
    if (m_fnMsgCallBack.load() == nullptr) return 0;
    if (m_bClosing.load() != 0 || m_bResoure.load() == 0) return -1;

    // Counted until the matching decrement on the common way out; the destructor waits for 0
    // before it destroys the pool. A return added in between would leave it waiting forever.
    m_iPosting.fetch_add(1);
    int32_t iResult = 0;
    MsgCallBackWork* pWork = new (std::nothrow) MsgCallBackWork();
    if (pWork == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        iResult = -1;
    } else {
        pWork->dwKind = kWorkMessage;
        pWork->dwFirst = dwFirst;
        pWork->dwSecond = dwSecond;
        pWork->dwThird = dwThird;
        pWork->dwError = dwError;
        pWork->pOwner = this;
        if (!MakePool(kCaller)) {
            // No worker has seen the record yet, so it is freed here; once HandOver is called,
            // freeing is no longer this method's task.
            delete pWork;
            iResult = -1;
        } else {
            HandOver(pWork, kCaller);
        }
    }
    m_iPosting.fetch_sub(1);
    return iResult;
}

// Checks resources, argument and callback in that order, then queues a copy, so pReport need not
// outlive the call.
BOOL CMsgCallBackBase::PostException(const CORE_EXCEPTION_REPORT* pReport)
{
    static const char* const kCaller = "CMsgCallBackBase::PostException";
    if (m_bResoure.load() == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreCMSGlobalCtrl::PostException, Failed, m_bResoure is False");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    if (pReport == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreCMSGlobalCtrl::PostException, Failed, pExceptionParam == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    BOOL bHaveCallBack = FALSE;
    {
        // The lock is held only for this look, not for the hand-over. Deliver tests the function
        // again, because the settings may change before a worker runs.
        CRWLockGuard lock(&m_rwLock, TRUE);
        if (lock.IsLocked()) bHaveCallBack = m_struException.fnExceptionCallBack != nullptr ? TRUE : FALSE;
    }
    if (!bHaveCallBack) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreCMSGlobalCtrl::PostException, Failed, fnCB == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    if (m_bClosing.load() != 0) return FALSE;

    m_iPosting.fetch_add(1);
    BOOL bResult = FALSE;
    MsgCallBackWork* pWork = new (std::nothrow) MsgCallBackWork();
    if (pWork == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    } else {
        pWork->dwKind = kWorkException;
        pWork->dwFirst = pReport->dwFirst;
        pWork->dwSecond = pReport->dwSecond;
        pWork->dwThird = pReport->dwThird;
        pWork->pOwner = this;
        // Copies the whole array, terminator or not, so the source must be a full
        // CORE_EXCEPTION_REPORT. Deliver sets the final zero.
        memcpy(pWork->szText, pReport->szText, sizeof(pWork->szText));
        if (!MakePool(kCaller)) {
            delete pWork;
        } else {
            bResult = HandOver(pWork, kCaller);
        }
    }
    m_iPosting.fetch_sub(1);
    return bResult;
}

// Entry point of the pool's workers. It frees the record whether or not Deliver found a function
// to call.
uint32_t CMsgCallBackBase::WorkerCB(void* pParam)
{
    MsgCallBackWork* pWork = static_cast<MsgCallBackWork*>(pParam);
    if (pWork == nullptr) return 0;
    if (pWork->pOwner != nullptr) pWork->pOwner->Deliver(pWork);
    delete pWork;
    return 0;
}

void CMsgCallBackBase::Deliver(MsgCallBackWork* pWork)
{
    if (pWork->dwKind == kWorkMessage) {
        // Skips taking the lock when there is clearly nothing to call; the deciding read follows
        // under the lock.
        if (m_fnMsgCallBack.load() == nullptr) return;
        CRWLockGuard lock(&m_rwLock, TRUE);
        if (!lock.IsLocked()) return;
        // Read again under the lock: a function cleared meanwhile is skipped.
        CORE_MSG_CALLBACK fnCallBack = m_fnMsgCallBack.load();
        if (fnCallBack != nullptr) {
            CoreBase_SetLastError(pWork->dwError);
            // Runs with the lock still held, so the setter cannot replace m_pUserData until the
            // host function returns.
            fnCallBack(pWork->dwFirst, pWork->dwSecond, pWork->dwThird, m_pUserData);
        }
        return;
    }
    // One lock covers the test, the function and its user value, so all three come from the same
    // SetExceptionCallback call.
    CRWLockGuard lock(&m_rwLock, TRUE);
    if (!lock.IsLocked()) return;
    if (m_struException.fnExceptionCallBack != nullptr) {
        CORE_EXCEPTION_REPORT struReport;
        memset(&struReport, 0, sizeof(struReport));
        struReport.dwFirst = pWork->dwFirst;
        struReport.dwSecond = pWork->dwSecond;
        struReport.dwThird = pWork->dwThird;
        memcpy(struReport.szText, pWork->szText, sizeof(struReport.szText));
        struReport.szText[sizeof(struReport.szText) - 1] = '\0';  // hosts read it as a C string
        m_struException.fnExceptionCallBack(&struReport, m_struException.pUserData);
    }
}

}  // namespace Kavrin

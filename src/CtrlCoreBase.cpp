// Reference-counted start and stop of a control, its initialisation check and the
// in-flight count of the guarded calls.
#include "kavrin/CtrlCoreBase.h"

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

#define CTRL_FINI_POLL_MS 5

class CCtrlBasePrivate {
public:
    CCtrlBasePrivate();
    virtual ~CCtrlBasePrivate();

    QMT_MUTEX_T m_csLock;
    DWORD m_bCreated;
    std::atomic<DWORD> m_dwInitCount;
    std::atomic<int32_t> m_iUseCount;
    // Set by the last Fini from the moment the count reached 0 until its teardown
    // is done; it refuses new work without taking the lock.
    std::atomic<DWORD> m_bFinishing;
};

CCtrlBasePrivate::CCtrlBasePrivate() : m_bCreated(0), m_dwInitCount(0), m_iUseCount(0), m_bFinishing(0)
{
    if (QMT_MutexCreate(&m_csLock, 0) == QMT_OK) {
        m_bCreated = 1;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "CCtrlBasePrivate::CCtrlBasePrivate, QMT_MutexCreate Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
    }
}

CCtrlBasePrivate::~CCtrlBasePrivate()
{
    if (m_bCreated) {
        QMT_MutexDestroy(&m_csLock);
        m_bCreated = 0;
    }
}

CCtrlCoreBase::CCtrlCoreBase() : m_pPrivate(new (std::nothrow) CCtrlBasePrivate()) {}

CCtrlCoreBase::~CCtrlCoreBase()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CCtrlCoreBase::CheckResource()
{
    if (m_pPrivate == nullptr || !m_pPrivate->m_bCreated) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    return TRUE;
}

// Hands the lock to the caller.
BOOL CCtrlCoreBase::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!CheckResource()) return FALSE;
    return QMT_MutexLock(&m_pPrivate->m_csLock) == QMT_OK ? TRUE : FALSE;
}

BOOL CCtrlCoreBase::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!CheckResource()) return FALSE;
    return QMT_MutexUnlock(&m_pPrivate->m_csLock) == QMT_OK ? TRUE : FALSE;
}

std::atomic<int32_t>* CCtrlCoreBase::GetUseCount()
{
    return m_pPrivate != nullptr ? &m_pPrivate->m_iUseCount : nullptr;
}

DWORD CCtrlCoreBase::GetInitCount() { return m_pPrivate != nullptr ? m_pPrivate->m_dwInitCount.load() : 0; }

BOOL CCtrlCoreBase::IsFinishing() { return (m_pPrivate != nullptr && m_pPrivate->m_bFinishing.load()) ? TRUE : FALSE; }

BOOL CCtrlCoreBase::LockUnlessFinishing() NO_THREAD_SAFETY_ANALYSIS
{
    if (!CheckResource()) return FALSE;
    // Polls instead of blocking: the lock may be held by a teardown that waits for
    // this very thread.
    for (;;) {
        if (m_pPrivate->m_bFinishing.load()) return FALSE;
        if (QMT_MutexTryLock(&m_pPrivate->m_csLock) == QMT_OK) {
            if (!m_pPrivate->m_bFinishing.load()) return TRUE;
            QMT_MutexUnlock(&m_pPrivate->m_csLock);
            return FALSE;
        }
        QMT_Sleep(1);
    }
}

BOOL CCtrlCoreBase::Init()
{
    if (!CheckResource()) return FALSE;
    if (!LockUnlessFinishing()) {
        // The last Fini is tearing down; waiting for it could deadlock when this thread
        // is one that the teardown waits for.
        return MODULE_FAIL(CORE_ERR_RESOURCE, "CCtrlCoreBase::Init, Refused while finishing");
    }
    if (m_pPrivate->m_dwInitCount.load() == 0) {
        if (!InitAllResource()) {
            Unlock();
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return FALSE;
        }
    }
    m_pPrivate->m_dwInitCount.fetch_add(1);
    Unlock();
    return TRUE;
}

BOOL CCtrlCoreBase::Fini()
{
    if (!CheckResource()) {
        CoreBase_SetLastError(CORE_ERR_NOINIT);
        return FALSE;
    }
    if (!LockUnlessFinishing()) {
        // Finishing means the count is already 0.
        if (m_pPrivate->m_bFinishing.load()) CoreBase_SetLastError(CORE_ERR_NOINIT);
        return FALSE;
    }
    if (m_pPrivate->m_dwInitCount.load() == 0) {
        Unlock();
        CoreBase_SetLastError(CORE_ERR_NOINIT);
        return FALSE;
    }
    if (m_pPrivate->m_dwInitCount.fetch_sub(1) - 1 > 0) {
        Unlock();
        CoreBase_SetLastError(CORE_ERR_SUCCESS);
        return TRUE;
    }

    // The count reached 0: from here on CheckInit refuses every new call. The lock is
    // released while the calls in flight finish, so that a call which needs it (to
    // create an object, or from a host callback) never waits for this thread.
    m_pPrivate->m_bFinishing.store(1);
    Unlock();
    while (m_pPrivate->m_iUseCount.load() != 0) {
        QMT_Sleep(CTRL_FINI_POLL_MS);
    }
    Lock();
    FiniAllResource();
    m_pPrivate->m_bFinishing.store(0);
    Unlock();
    return TRUE;
}

BOOL CCtrlCoreBase::CheckInit()
{
    if (!CheckResource()) return FALSE;
    // The in-flight count is raised before this check (CCtrlCallGuard): a Fini that
    // has not yet seen the call sees it now, or the call sees the control finishing.
    if (m_pPrivate->m_dwInitCount.load() > 0 && !m_pPrivate->m_bFinishing.load()) {
        if (m_pPrivate->m_iUseCount.load() < 0) {
            Utils_Assert();
            return FALSE;
        }
        return TRUE;
    }
    CoreBase_SetLastError(CORE_ERR_NOINIT);
    return FALSE;
}

CCtrlCallGuard::CCtrlCallGuard(CCtrlCoreBase* pCtrl) : m_pCount(nullptr), m_bEntered(FALSE)
{
    if (pCtrl == nullptr || pCtrl->GetUseCount() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCtrlCallGuard::CCtrlCallGuard, pCount == NULL");
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_NOINIT);
        return;
    }
    // A finishing control refuses without touching the count, so a stream of refused
    // calls cannot keep the last Fini waiting.
    if (pCtrl->IsFinishing()) {
        CoreBase_SetLastError(CORE_ERR_NOINIT);
        return;
    }
    m_pCount = pCtrl->GetUseCount();
    m_pCount->fetch_add(1);
    m_bEntered = pCtrl->CheckInit();
    if (!m_bEntered) {
        m_pCount->fetch_sub(1);
        m_pCount = nullptr;
    }
}

CCtrlCallGuard::~CCtrlCallGuard()
{
    if (m_pCount == nullptr) return;
    int32_t iCount = m_pCount->fetch_sub(1) - 1;
    if (iCount < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCtrlCallGuard::~CCtrlCallGuard, Invalid Count[%d]", iCount);
        Utils_Assert();
    }
    m_pCount = nullptr;
}

}  // namespace Kavrin

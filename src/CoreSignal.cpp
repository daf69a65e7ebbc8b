// Core signal and multi-thread control.
#include "kavrin/CoreSignal.h"

#include <atomic>

#include "QMT.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MemoryMgr.h"
#include "kavrin/ObjectBase.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {
// The pause handshake polls its flags at this interval, so a waiting side notices a change up to
// about one interval late.
const DWORD kThreadControlPollMs = 5;
}

// ---------------------------------------------------------------------------
// CCoreSignal

class CCoreSignalPrivate : public CObjectBasePrivate {
public:
    CCoreSignalPrivate() : m_bCreated(0), m_hSem(nullptr) {}
    ~CCoreSignalPrivate() override
    {
        // The exchange keeps the semaphore from being destroyed twice when Destroy has already
        // run.
        if (m_bCreated.exchange(0) != 0) QMT_SemDestroy(&m_hSem);
    }

    std::atomic<DWORD> m_bCreated;
    QMT_SEM_T m_hSem;
};

// The member-private pool's unit must hold this private part.
static const CMemPoolKindSize s_struSignalPrivateSize(COREBASE_MEMPOOL_MEMBER_PRIVATE, sizeof(CCoreSignalPrivate));

// No exception leaves the constructor. A failed allocation leaves m_pPrivate null, and the other
// methods then return FALSE.
CCoreSignal::CCoreSignal() : m_pPrivate(nullptr)
{
    const int32_t iPoolIndex =
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMemPoolIndex(COREBASE_MEMPOOL_MEMBER_PRIVATE);
    try {
        m_pPrivate = new (iPoolIndex) CCoreSignalPrivate();
    } catch (...) {
        m_pPrivate = nullptr;
        LogModule_Print(LOG_LEVEL_ERR, "CCoreSignal::CCoreSignal, new CCoreSignalPrivate exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CCoreSignal::~CCoreSignal()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CCoreSignal::Create()
{
    if (m_pPrivate == nullptr) return FALSE;
    // A repeated call succeeds and keeps the existing semaphore with its count.
    if (m_pPrivate->m_bCreated.load() != 0) return TRUE;
    // The count starts at 0, so a wait blocks until the first Post.
    if (QMT_SemCreate(&m_pPrivate->m_hSem, 0) != QMT_OK) return FALSE;
    // Set only once the semaphore exists, because Post and the waits take this flag as leave to
    // use the handle.
    m_pPrivate->m_bCreated.store(1);
    return TRUE;
}

BOOL CCoreSignal::Destroy()
{
    if (m_pPrivate == nullptr) return FALSE;
    // The flag drops before the semaphore goes, so later calls are refused and only one of two
    // Destroy calls reaches the handle. A signal that was not created counts as success.
    if (m_pPrivate->m_bCreated.exchange(0) == 0) return TRUE;
    QMT_SemDestroy(&m_pPrivate->m_hSem);
    m_pPrivate->m_hSem = nullptr;
    return TRUE;
}

BOOL CCoreSignal::Post()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_bCreated.load() == 0) return FALSE;
    return QMT_SemPost(&m_pPrivate->m_hSem) == QMT_OK ? TRUE : FALSE;
}

// FALSE covers a time-out, a failed wait and a signal that was not created alike.
BOOL CCoreSignal::TimedWait(DWORD dwMilliseconds)
{
    if (m_pPrivate == nullptr || m_pPrivate->m_bCreated.load() == 0) return FALSE;
    return QMT_SemTimedWait(&m_pPrivate->m_hSem, dwMilliseconds) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreSignal::Wait()
{
    if (m_pPrivate == nullptr || m_pPrivate->m_bCreated.load() == 0) return FALSE;
    while (!TimedWait(QMT_INFINITE)) {
        LogModule_Print(LOG_LEVEL_INF, "CCoreSignal::Wait");
        // A signal destroyed meanwhile can never be posted again.
        if (m_pPrivate->m_bCreated.load() == 0) return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// CMultiThreadControl

class CMultiThreadControlPrivate : public CObjectBasePrivate {
public:
    CMultiThreadControlPrivate()
        : m_bInit(0), m_bPauseRequest(0), m_bPaused(0), m_bRunning(1), m_dwPollMs(kThreadControlPollMs)
    {
        // On failure m_bInit stays 0, so CheckResource fails and the control's methods return
        // without doing anything.
        if (QMT_MutexCreate(&m_csLock, 0) != QMT_OK) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "CMultiThreadControlPrivate::CMultiThreadControlPrivate, QMT_MutexCreate Failed, syserror[%d]",
                (int)QMT_GetSysLastError());
            return;
        }
        m_bInit.store(1);
    }
    ~CMultiThreadControlPrivate() override
    {
        if (m_bInit.exchange(0) != 0) QMT_MutexDestroy(&m_csLock);
    }

    std::atomic<DWORD> m_bInit;
    // Set by the controlling side and cleared by Resume or Stop; m_bPaused is the worker's answer
    // to it.
    std::atomic<DWORD> m_bPauseRequest;
    std::atomic<DWORD> m_bPaused;
    // Starts at 1, so Pause works without StartPaused. At 0 it ends the polling loops on both
    // sides.
    std::atomic<DWORD> m_bRunning;
    QMT_MUTEX_T m_csLock;
    DWORD m_dwPollMs;
};

static const CMemPoolKindSize s_struThreadControlPrivateSize(COREBASE_MEMPOOL_PRIVATE_128,
                                                             sizeof(CMultiThreadControlPrivate));

CMultiThreadControl::CMultiThreadControl() : m_pPrivate(nullptr)
{
    const int32_t iPoolIndex = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMemPoolIndex(COREBASE_MEMPOOL_PRIVATE_128);
    try {
        m_pPrivate = new (iPoolIndex) CMultiThreadControlPrivate();
    } catch (...) {
        m_pPrivate = nullptr;
        LogModule_Print(LOG_LEVEL_ERR,
                        "CMultiThreadControl::CMultiThreadControl, new CMultiThreadControlPrivate exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CMultiThreadControl::~CMultiThreadControl()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CMultiThreadControl::CheckResource()
{
    return (m_pPrivate != nullptr && m_pPrivate->m_bInit.load() != 0) ? TRUE : FALSE;
}

// Returns once a worker has parked in CheckPause or Stop is called. A worker must not call it on
// itself, since it would be waiting for its own answer.
void CMultiThreadControl::Pause()
{
    if (!CheckResource()) return;
    CMultiThreadControlPrivate* p = m_pPrivate;
    if (p->m_bRunning.load() == 0) return;
    qmt::qmt_lock_guard lock(&p->m_csLock);
    // If a pause is already requested or in effect, the call returns at once without waiting for
    // the worker.
    if (p->m_bPauseRequest.load() == 0 && p->m_bPaused.load() == 0) {
        p->m_bPauseRequest.store(1);
        // CheckPause needs this lock to set m_bPaused, so holding it through the wait would block
        // the answer.
        lock.release();
        while (p->m_bPaused.load() == 0 && p->m_bRunning.load() != 0) QMT_Sleep(p->m_dwPollMs);
    }
}

// Workers call this at points where they can be held. With no request pending it returns straight
// away.
void CMultiThreadControl::CheckPause()
{
    if (!CheckResource()) return;
    CMultiThreadControlPrivate* p = m_pPrivate;
    if (p->m_bRunning.load() == 0) return;
    qmt::qmt_lock_guard lock(&p->m_csLock);
    // One thread parks for the whole control; another that arrives while m_bPaused is set carries
    // on.
    if (p->m_bPauseRequest.load() != 0 && p->m_bPaused.load() == 0) {
        // This is what ends the wait in Pause.
        p->m_bPaused.store(1);
        lock.release();
        while (p->m_bPauseRequest.load() != 0 && p->m_bRunning.load() != 0) QMT_Sleep(p->m_dwPollMs);
        // The lock is taken again so that m_bPaused does not change between the flag tests in
        // Pause or Resume.
        qmt::qmt_lock_guard again(&p->m_csLock);
        p->m_bPaused.store(0);
    }
}

void CMultiThreadControl::Resume()
{
    if (!CheckResource()) return;
    CMultiThreadControlPrivate* p = m_pPrivate;
    if (p->m_bRunning.load() == 0) return;
    qmt::qmt_lock_guard lock(&p->m_csLock);
    if (p->m_bPauseRequest.load() != 0) {
        p->m_bPauseRequest.store(0);
        // A worker that has not parked yet has nothing to leave, so the withdrawn request is
        // enough.
        if (p->m_bPaused.load() != 0) {
            // The worker takes the lock on its way out to clear m_bPaused, so it must be free
            // during this wait.
            lock.release();
            while (p->m_bPaused.load() != 0 && p->m_bRunning.load() != 0) QMT_Sleep(p->m_dwPollMs);
        }
    }
}

void CMultiThreadControl::Stop()
{
    if (!CheckResource()) return;
    // Takes no lock and waits for nobody: sleeping loops see the 0 at their next poll, and a
    // parked worker clears m_bPaused itself.
    m_pPrivate->m_bRunning.store(0);
    m_pPrivate->m_bPauseRequest.store(0);
}

void CMultiThreadControl::StartPaused()
{
    if (!CheckResource()) return;
    m_pPrivate->m_bRunning.store(1);
    // Does not wait. The request is 1 and m_bPaused is 0, so the first CheckPause parks its thread
    // until Resume sets the request back to 0.
    m_pPrivate->m_bPauseRequest.store(1);
}

}  // namespace Kavrin

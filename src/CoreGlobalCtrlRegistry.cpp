// The control's registries of log services and performance objects (CoreRegistry.h), the external
// print function, the count of live private parts, the library locks and the embedded
// library loader.
#include "CoreGlobalCtrlBase.h"

#include "CoreUtils.h"

namespace Kavrin {

CLogService* CCoreGlobalCtrlBase::GetLogService() { return m_pLogService.load(); }

CPerformanceBase* CCoreGlobalCtrlBase::GetPerformance() { return m_pPerformance.load(); }

int32_t CCoreGlobalCtrlBase::RegisterLogService(CLogService* pService) { return m_struLogRegistry.Register(pService); }

void CCoreGlobalCtrlBase::UnregisterLogService(CLogService* pService) { m_struLogRegistry.Unregister(pService); }

int32_t CCoreGlobalCtrlBase::RegisterPerformance(CPerformanceBase* pPerformance)
{
    return m_struPerfRegistry.Register(pPerformance);
}

void CCoreGlobalCtrlBase::UnregisterPerformance(CPerformanceBase* pPerformance)
{
    m_struPerfRegistry.Unregister(pPerformance);
}

// The log module holds it: it is the one that prints through it.
void CCoreGlobalCtrlBase::SetExtPrintFunc(LOG_EXTERNAL_PRINT fnPrint) { LogModule_SetExternalPrint(fnPrint); }

LOG_EXTERNAL_PRINT CCoreGlobalCtrlBase::GetExtPrintFunc() { return LogModule_GetExternalPrint(); }

void CCoreGlobalCtrlBase::IncPrivateCount() { m_dwPrivateCount.fetch_add(1); }

void CCoreGlobalCtrlBase::DecPrivateCount() { m_dwPrivateCount.fetch_sub(1); }

DWORD CCoreGlobalCtrlBase::GetPrivateCount() { return m_dwPrivateCount.load(); }

// ---------------------------------------------------------------------------
// library locks

// Hands the lock to the caller.
BOOL CCoreGlobalCtrlBase::LockOne(QMT_MUTEX_T* pMutex) NO_THREAD_SAFETY_ANALYSIS
{
    // Before the locks exist (and after they are gone) nobody may block on them.
    if (!m_bLocksCreated.load()) return FALSE;
    return QMT_MutexLock(pMutex) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::UnlockOne(QMT_MUTEX_T* pMutex) NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bLocksCreated.load()) return FALSE;
    return QMT_MutexUnlock(pMutex) == QMT_OK ? TRUE : FALSE;
}

BOOL CCoreGlobalCtrlBase::SSLLibLock() { return LockOne(&m_csSSLLib); }
BOOL CCoreGlobalCtrlBase::SSLLibUnlock() { return UnlockOne(&m_csSSLLib); }
BOOL CCoreGlobalCtrlBase::LibiconvLibLock() { return LockOne(&m_csLibiconv); }
BOOL CCoreGlobalCtrlBase::LibiconvLibUnlock() { return UnlockOne(&m_csLibiconv); }
BOOL CCoreGlobalCtrlBase::ZelkLibLock() { return LockOne(&m_csZelkLib); }
BOOL CCoreGlobalCtrlBase::ZelkLibUnlock() { return UnlockOne(&m_csZelkLib); }
BOOL CCoreGlobalCtrlBase::ZlibLibLock() { return LockOne(&m_csZlibLib); }
BOOL CCoreGlobalCtrlBase::ZlibLibUnlock() { return UnlockOne(&m_csZlibLib); }

// ---------------------------------------------------------------------------
// libraries

void* CCoreGlobalCtrlBase::LoadLib(DWORD dwSlot) { return m_struLibLoader.LoadLib((int32_t)dwSlot); }

void* CCoreGlobalCtrlBase::LoadLibQuiet(DWORD dwSlot) { return m_struLibLoader.LoadLibQuiet((int32_t)dwSlot); }

BOOL CCoreGlobalCtrlBase::SetDllLoadPath(DWORD dwSlot, const char* pPath)
{
    return m_struLibLoader.SetDllLoadPath((int32_t)dwSlot, pPath);
}

BOOL CCoreGlobalCtrlBase::SetDllLoadDir(DWORD dwSlot, const char* pDir)
{
    return m_struLibLoader.SetDllLoadDir((int32_t)dwSlot, pDir);
}

}  // namespace Kavrin

// Loading OpenSSL: the two modules, the table, and for libraries older than
// 1.1.1a their one-time initialisation and locking callbacks.
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "crypto/CryptoCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"

namespace Kavrin {

namespace {

// Zero at load: the table is resolved once, under the SSL library lock.
COpenSSLAPI g_struOpenSSLAPI;

// Both handles outlive a failed load. A later LoadSSLLib call then skips the module it already has
// and loads just the missing one.
void* s_hSSLCom = nullptr;
void* s_hEAYCom = nullptr;
// Read without the lock by the shared-instance getter, so published with release.
std::atomic<DWORD> s_bLoaded{0};
// Set just on the path for libraries older than 1.1.1a, so IsSSLLibInited stays FALSE with a newer
// library even once it is loaded. It is kept apart from s_bLoaded so that a retry after a failed
// lock array does not run the library's initialisation a second time.
DWORD s_bInited = 0;
// Points to one mutex per OpenSSL lock number, or null while there is no array. It is stored after
// the last mutex has been created, so a reader never sees a half-built array.
std::atomic<QMT_MUTEX_T*> s_pMutexA{nullptr};

// OpenSSL names the lock and the direction.
void LockingCallback(int iMode, int n, const char* /*pFile*/, int /*iLine*/) NO_THREAD_SAFETY_ANALYSIS
{
    QMT_MUTEX_T* pMutex = s_pMutexA.load(std::memory_order_acquire);
    if (pMutex == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "LockingCallback, s_pMutexA is NULL");
        Utils_Assert();
        return;
    }
    // A negative lock count, which SSLInitLockArray takes as a failure, makes every n out of range
    // here, so no mutex is touched.
    if (n < 0 || n >= g_struOpenSSLAPI.SSLTrans_CRYPTO_num_locks(-1)) return;
    // OpenSSL also sets a read or a write bit in iMode. Just the lock bit is tested, so a read
    // lock is as exclusive as a write lock: modes 5 and 9 both lock, 6 and 10 both unlock.
    if (iMode & CRYPTO_LOCK) {
        QMT_MutexLock(&pMutex[n]);
    } else {
        QMT_MutexUnlock(&pMutex[n]);
    }
}

// Older libraries use this number to tell threads apart, so two threads running at the same time
// must not get the same one.
unsigned long ThreadIdCallback() { return (unsigned long)QMT_Thread_GetSelfId(); }

}  // namespace

// The address is valid from the start, but the slots behind it are resolved only by LoadSSLLib,
// which therefore has to come first.
COpenSSLAPI* CSSLTrans::GetOpenSSLAPI() { return &g_struOpenSSLAPI; }

// The acquire pairs with the release stores in LoadSSLLib: a thread that reads TRUE also sees the
// resolved table and, for an older library, the lock array.
BOOL CSSLTrans::IsSSLLibLoaded() { return s_bLoaded.load(std::memory_order_acquire) ? TRUE : FALSE; }

BOOL CSSLTrans::IsSSLLibInited() { return s_bInited ? TRUE : FALSE; }

QMT_MUTEX_T* CSSLTrans::GetLockArray() { return s_pMutexA.load(std::memory_order_acquire); }

BOOL CSSLTrans::LoadSSLLib()
{
    if (s_bLoaded.load(std::memory_order_acquire)) return TRUE;

    const CCoreServices* pCore = &CryptoCore();
    if (s_hEAYCom == nullptr) {
        s_hEAYCom = pCore->LoadLib(BASE_DLL_LIBEAY);
        if (s_hEAYCom == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_LIBEAY Failed, syserror[%d]",
                            (int)CoreBase_GetSysLastError());
            CoreBase_SetLastError(SSL_ERR_CRYPTO_LIB);
            return FALSE;
        }
    }
    if (s_hSSLCom == nullptr) {
        s_hSSLCom = pCore->LoadLib(BASE_DLL_SSLEASY);
        if (s_hSSLCom == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::LoadSSLLib, LoadDSo BASE_DLL_SSLEASY Failed, syserror[%d]",
                            (int)CoreBase_GetSysLastError());
            CoreBase_SetLastError(SSL_ERR_SSL_LIB);
            return FALSE;
        }
        // The table is resolved only by the call that brought the ssl module in.
        g_struOpenSSLAPI.LoadAPI(s_hSSLCom, s_hEAYCom);
        // A table with gaps does not fail the load; it is logged at debug level and loading goes
        // on.
        if (!g_struOpenSSLAPI.IsAllAPILoaded()) {
            LogModule_Print(LOG_LEVEL_DBG, "CSSLTrans::LoadSSLLib, Not All Function Loaded!");
        }
        if (g_struOpenSSLAPI.GetVersion() >= OPENSSL_VERSION_1_1_1A) {
            g_struOpenSSLAPI.PrintOpenSSLVersion(0);
        }
    }

    // Read outside the block above, because a retry may find both modules loaded and still has to
    // choose between the old and the new path.
    const DWORD dwVersion = g_struOpenSSLAPI.GetVersion();
    if (!s_bInited && dwVersion < OPENSSL_VERSION_1_1_1A) {
        (void)g_struOpenSSLAPI.SSLTrans_library_init(0);
        s_bInited = 1;
        g_struOpenSSLAPI.PrintOpenSSLVersion(0);
    }
    // From this version on OpenSSL initialises itself and does its own locking, so neither the
    // library init nor the callbacks are needed.
    if (dwVersion >= OPENSSL_VERSION_1_1_1A) {
        s_bLoaded.store(1, std::memory_order_release);
        return TRUE;
    }
    if (!SSLInitLockArray()) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::LoadSSLLib, SSLInitLockArray Failed");
        return FALSE;
    }
    // Stored last, once the callbacks are in place. Any failure before this leaves it 0, and the
    // next call resumes where this one stopped.
    s_bLoaded.store(1, std::memory_order_release);
    return TRUE;
}

BOOL CSSLTrans::SSLInitLockArray()
{
    if (s_pMutexA.load(std::memory_order_acquire) != nullptr) return TRUE;

    const int iLockCount = g_struOpenSSLAPI.SSLTrans_CRYPTO_num_locks(-1);
    if (iLockCount < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLInitLockArray, SSLTrans_CRYPTO_num_locks Failed, iLockCount[%d]",
                        iLockCount);
        return FALSE;
    }
    const DWORD dwSize = (DWORD)iLockCount * (DWORD)sizeof(QMT_MUTEX_T);
    // CoreBase_NewArray refuses a size of 0; a library with no locks still gets a block.
    QMT_MUTEX_T* pMutex = static_cast<QMT_MUTEX_T*>(CoreBase_NewArray(dwSize > 0 ? dwSize : 1));
    if (pMutex == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLInitLockArray, New pMutex Failed, dwSize[%d], iLockCount[%d]",
                        (int)dwSize, iLockCount);
        return FALSE;
    }
    memset(static_cast<void*>(pMutex), 0, dwSize);
    for (int i = 0; i < iLockCount; ++i) {
        if (QMT_MutexCreate(&pMutex[i], 0) != QMT_OK) {
            LogModule_Print(LOG_LEVEL_ERR, "CSSLTrans::SSLInitLockArray, QMT_MutexCreate Failed, i[%d], syserror[%d]",
                            i, (int)CoreBase_GetSysLastError());
            // Only the mutexes before i exist: a failure at i = 3 destroys 0, 1 and 2.
            for (int j = 0; j < i; ++j) {
                QMT_MutexDestroy(&pMutex[j]);
            }
            memset(static_cast<void*>(pMutex), 0, dwSize);
            CoreBase_DelArray(pMutex);
            return FALSE;
        }
    }
    // The array has to be published before the callback is registered, or a lock request arriving
    // in between would find null and assert.
    s_pMutexA.store(pMutex, std::memory_order_release);
    (void)g_struOpenSSLAPI.SSLTrans_CRYPTO_set_locking_callback(LockingCallback, -1);
    (void)g_struOpenSSLAPI.SSLTrans_CRYPTO_set_id_callback(ThreadIdCallback, -1);
    return TRUE;
}

BOOL CSSLTrans::SSLReleaseLockArray()
{
    QMT_MUTEX_T* pMutex = s_pMutexA.load(std::memory_order_acquire);
    if (pMutex == nullptr) return TRUE;
    const int iLockCount = g_struOpenSSLAPI.SSLTrans_CRYPTO_num_locks(-1);
    // Without the count the number of mutexes to destroy is unknown, so the array and the
    // callbacks are left in place.
    if (iLockCount < 0) return FALSE;
    // OpenSSL stops calling into the array before it goes.
    (void)g_struOpenSSLAPI.SSLTrans_CRYPTO_set_locking_callback(nullptr, -1);
    (void)g_struOpenSSLAPI.SSLTrans_CRYPTO_set_id_callback(nullptr, -1);
    // Cleared before the mutexes are destroyed, so a LockingCallback that starts from here on
    // finds null instead of a dying array. Nothing here waits for a holder: the caller must see to
    // it that no thread is still inside OpenSSL.
    s_pMutexA.store(nullptr, std::memory_order_release);
    for (int i = 0; i < iLockCount; ++i) {
        QMT_MutexDestroy(&pMutex[i]);
    }
    memset(static_cast<void*>(pMutex), 0, (size_t)iLockCount * sizeof(QMT_MUTEX_T));
    CoreBase_DelArray(pMutex);
    return TRUE;
}

}  // namespace Kavrin

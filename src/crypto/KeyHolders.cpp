// RSA and ECDH key holders. A renewal builds the new pairs outside the lock and
// swaps each one in, so a reader waits for a copy, never for a generation.
#include "crypto/KeyHolders.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "crypto/SSLTrans.h"
#include "crypto/TarnEncrypt.h"

namespace Kavrin {

namespace {

// 0xFF when a equals b, else 0, without a branch on either.
inline BYTE MaskEqual(uint32_t a, uint32_t b)
{
    // For a nonzero d, either d or its negation has the top bit set, so the shift gives 1 and the
    // subtraction 0. For 48 and 47, d is 31 and its negation 0xFFFFFFE1, which yields 0x00; for 48
    // and 48 both are 0, and 0 - 1 cut to a byte is 0xFF.
    const uint32_t d = a ^ b;
    return (BYTE)(((d | (0u - d)) >> 31) - 1u);
}

}  // namespace

// ---- lock, wake-up and thread ---------------------------------------------

CKeyHolderSync::CKeyHolderSync() : m_hWake(nullptr), m_hThread(QMT_INVALID_THREAD), m_bExit(0), m_bCreated(false)
{
    memset(&m_csLock, 0, sizeof(m_csLock));
}

// Makes the lock, then the condition. If the second fails the first is undone, so after FALSE
// there is nothing for the caller to destroy.
BOOL CKeyHolderSync::Create(const char* pOwner)
{
    if (QMT_MutexCreate(&m_csLock, 0) != QMT_OK) {
        LogModule_Print(LOG_LEVEL_ERR, "%s::Start, QMT_MutexCreate failed! syserror[%d]", pOwner,
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    if (QMT_CondCreate(&m_hWake) != QMT_OK) {
        QMT_MutexDestroy(&m_csLock);
        LogModule_Print(LOG_LEVEL_ERR, "%s::Start, QMT_CondCreate failed! syserror[%d]", pOwner,
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    // StopThread leaves the flag at 1. Without this reset a holder started again would have its
    // update thread end at the first WaitPeriod.
    m_bExit.store(0);
    m_bCreated = true;
    return TRUE;
}

void CKeyHolderSync::Destroy()
{
    // Lets Destroy be called twice, or without a successful Create. The thread must have been
    // joined before, since it uses both the lock and the condition.
    if (!m_bCreated) return;
    QMT_CondDestroy(&m_hWake);
    QMT_MutexDestroy(&m_csLock);
    m_bCreated = false;
}

BOOL CKeyHolderSync::StartThread(QMT_THREAD_FUNC fn, void* pParam, const char* pOwner)
{
    // On failure the handle keeps the invalid value, which StopThread takes to mean that there is
    // nothing to join.
    m_hThread = QMT_Thread_Create(fn, pParam, KEY_HOLDER_STACK, 0);
    if (m_hThread == QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR, "%s::Start, QMT_Thread_Create Failed!, syserror[%d]", pOwner,
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// Returns TRUE when the period has run out and a renewal is due, FALSE when the holder is
// stopping.
BOOL CKeyHolderSync::WaitPeriod(DWORD dwPeriodMs)
{
    // The lock is held from the test of m_bExit up to the wait. StopThread sets the flag under the
    // same lock, so its broadcast cannot fall between the two and be missed.
    Lock();
    // A fixed deadline keeps early wake-ups from stretching or shortening the period: with 60000
    // ms starting at clock 5000 it is 65000, and a wake-up at 20000 leads to a further wait of
    // 45000.
    const uint64_t ullDeadline = QMT_GetClockMs() + dwPeriodMs;
    while (!m_bExit.load()) {
        const uint64_t ullNow = QMT_GetClockMs();
        // Must come before the subtraction below, which is unsigned and would wrap to a huge wait
        // once the deadline has passed.
        if (ullNow >= ullDeadline) break;
        QMT_CondTimedWait(&m_hWake, &m_csLock, (uint32_t)(ullDeadline - ullNow));
    }
    // Checked again right before renewing: a stop never waits for one more generation.
    const BOOL bRenew = m_bExit.load() ? FALSE : TRUE;
    Unlock();
    return bRenew;
}

void CKeyHolderSync::StopThread()
{
    Lock();
    m_bExit.store(1);
    QMT_CondBroadcast(&m_hWake);
    // Released before the join, because the thread needs this lock to get out of WaitPeriod;
    // joining while holding it would hang both.
    Unlock();
    if (m_hThread != QMT_INVALID_THREAD) {
        // If a renewal is under way, this waits until it has finished. The update thread must
        // therefore not call it on itself.
        QMT_Thread_Wait(m_hThread);
        m_hThread = QMT_INVALID_THREAD;
    }
}

namespace {

// Start of either holder: lock and condition, the first keys, the update thread.
// A failure leaves nothing behind.
template <class T>
BOOL StartHolder(T* pSelf, CKeyHolderSync* pSync, std::atomic<DWORD>* pbInitSucc, BOOL (T::*fnCreate)(),
                 const char* pOwner, const char* pCreateFailed)
{
    // A holder already running is left as it is, without a second thread. The test and the work
    // after it are not one step, so Start and Stop of one holder must not run at the same time.
    if (pbInitSucc->load()) return TRUE;
    if (!pSync->Create(pOwner)) return FALSE;
    // The first keys are made in the caller's thread, so a successful Start means keys are there
    // to read. The lock has to exist by now because fnCreate takes it to store them.
    if (!(pSelf->*fnCreate)()) {
        pSync->Destroy();
        LogModule_Print(LOG_LEVEL_ERR, "%s", pCreateFailed);
        return FALSE;
    }
    if (!pSync->StartThread(&T::UpdateKey, pSelf, pOwner)) {
        pSync->Destroy();
        return FALSE;
    }
    // Set last: the getters test this flag before they touch the lock, so it may become 1 only
    // once the lock and the first keys exist.
    pbInitSucc->store(1);
    return TRUE;
}

BOOL StopHolder(CKeyHolderSync* pSync, std::atomic<DWORD>* pbInitSucc)
{
    // Stopping a holder that is not running succeeds, so the destructor may call Stop after an
    // explicit one.
    if (!pbInitSucc->load()) return TRUE;
    // Cleared first, so that getters called from now on are refused; then the thread is joined,
    // and only then do the lock and condition it uses go away.
    pbInitSucc->store(0);
    pSync->StopThread();
    pSync->Destroy();
    return TRUE;
}

// The update thread's loop: one renewal per period until stopped; a failed renewal
// keeps the keys there are.
template <class T>
void RunUpdates(T* pSelf, CKeyHolderSync* pSync, DWORD dwPeriodMs, BOOL (T::*fnCreate)(), const char* pFailed)
{
    // Waits before renewing, since Start has just made the first keys. After a failure the next
    // attempt comes a full period later.
    while (pSync->WaitPeriod(dwPeriodMs)) {
        if (!(pSelf->*fnCreate)()) {
            LogModule_Print(LOG_LEVEL_ERR, "%s", pFailed);
            Utils_Assert();
        }
    }
}

}  // namespace

// ---- RSA ------------------------------------------------------------------

CRSAKey::CRSAKey(DWORD dwPeriodMs) : m_bInitSucc(0), m_dwPeriodMs(dwPeriodMs)
{
    memset(m_byPubKey, 0, sizeof(m_byPubKey));
    memset(m_byPriKey, 0, sizeof(m_byPriKey));
    m_dwPubKeyLen = 0;
    m_dwPriKeyLen = 0;
    memset(m_byPubKey2048, 0, sizeof(m_byPubKey2048));
    memset(m_byPriKey2048, 0, sizeof(m_byPriKey2048));
    m_dwPubKey2048Len = 0;
    m_dwPriKey2048Len = 0;
}

CRSAKey::~CRSAKey()
{
    // The thread must be gone before the wiping below, or a renewal could store a private key
    // after it. An exception leaving a destructor would end the program, so none is let out.
    try {
        Stop();
    } catch (...) {}
    // explicit_bzero, unlike a plain memset, is not dropped by the compiler although the arrays
    // are never read again.
    explicit_bzero(m_byPriKey, sizeof(m_byPriKey));
    explicit_bzero(m_byPriKey2048, sizeof(m_byPriKey2048));
}

BOOL CRSAKey::Start()
{
    return StartHolder(this, &m_struSync, &m_bInitSucc, &CRSAKey::CreateRSAKey, "CRSAKey",
                       "CRSAKey::Start, CreateRSAKey Failed");
}

BOOL CRSAKey::Stop() { return StopHolder(&m_struSync, &m_bInitSucc); }

// Runs in the caller's thread during Start and in the update thread afterwards. TRUE needs both
// pairs, so a 2048-bit failure makes Start fail too, even though the 1024-bit pair has been
// stored.
BOOL CRSAKey::CreateRSAKey()
{
    CTarnCryptInterface* pTarn = Interim_CreateTARNEncrypt();
    if (pTarn == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::CreateRSAKey, Interim_CreateTARNEncrypt Failed");
        return FALSE;
    }
    // Sized for the 2048-bit pair and used for both, one after the other.
    BYTE byPub[RSA_HOLDER_PUB2048_LEN];
    BYTE byPri[RSA_HOLDER_PRI2048_LEN];
    DWORD dwPub = 0, dwPri = 0;
    BOOL bRet = FALSE;
    // The lengths are compared with the member arrays before the copy, as the smaller pair's
    // arrays need not be as large as these buffers.
    if (!pTarn->GenerateRSAKey(byPub, &dwPub, byPri, &dwPri) || dwPub > sizeof(m_byPubKey) ||
        dwPri > sizeof(m_byPriKey)) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::CreateRSAKey, GenerateRSAKey Failed");
    } else {
        // Both halves and their lengths change under one hold of the lock, so a reader cannot get
        // a public key with the private key of another generation.
        m_struSync.Lock();
        // Encoded RSA private keys vary a little in length. If 608 bytes replaced 610, the last
        // two of the old key would stay behind without this.
        explicit_bzero(m_byPriKey, sizeof(m_byPriKey));
        memcpy(m_byPubKey, byPub, dwPub);
        m_dwPubKeyLen = dwPub;
        memcpy(m_byPriKey, byPri, dwPri);
        m_dwPriKeyLen = dwPri;
        m_struSync.Unlock();
        // A failure here keeps the new 1024-bit pair.
        if (!pTarn->GenerateRSAKey2048(byPub, &dwPub, byPri, &dwPri) || dwPub > sizeof(m_byPubKey2048) ||
            dwPri > sizeof(m_byPriKey2048)) {
            LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::CreateRSAKey, GenerateRSAKey2048 Failed");
        } else {
            m_struSync.Lock();
            explicit_bzero(m_byPriKey2048, sizeof(m_byPriKey2048));
            memcpy(m_byPubKey2048, byPub, dwPub);
            m_dwPubKey2048Len = dwPub;
            memcpy(m_byPriKey2048, byPri, dwPri);
            m_dwPriKey2048Len = dwPri;
            m_struSync.Unlock();
            bRet = TRUE;
        }
    }
    // Reached on success and on failure of either generation; the buffer may hold one of the
    // private keys in any of these cases.
    explicit_bzero(byPri, sizeof(byPri));
    Interim_DestroyTARNEncrypt(pTarn);
    return bRet;
}

// Thread entry point; pParam is the holder itself, which stays alive because its destructor joins
// this thread through Stop.
uint32_t CRSAKey::UpdateKey(void* pParam)
{
    CRSAKey* pSelf = static_cast<CRSAKey*>(pParam);
    if (pSelf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::UpdateKey, pSelf == NULL");
        Utils_Assert();
        return 0;
    }
    RunUpdates(pSelf, &pSelf->m_struSync, pSelf->m_dwPeriodMs, &CRSAKey::CreateRSAKey,
               "CRSAKey::UpdateKey, CreateRSAKey Failed");
    return 0;
}

// Shared by both getters. No buffer sizes are passed, so the caller's buffers must be able to hold
// the full member arrays of the chosen key size. What it gets is a copy, private key included,
// which later renewals do not change.
BOOL CRSAKey::CopyOut(const char* pName, bool b2048, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    // Tested before locking, because the lock exists only between Create and Destroy.
    if (!m_bInitSucc.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::%s, m_bInitSucc is False", pName);
        return FALSE;
    }
    if (pPubKey == nullptr || pPubKeyLen == nullptr || pPriKey == nullptr || pPriKeyLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CRSAKey::%s, Invalid Param, pPubKey[0x%X], pPubKeyLen[0x%X], pPriKey[0x%X], pPriKeyLen[0x%X]",
                        pName, P32(pPubKey), P32(pPubKeyLen), P32(pPriKey), P32(pPriKeyLen));
        return FALSE;
    }
    // One hold covers both halves, so the copy is a matching pair even if a renewal is about to
    // store a new one.
    m_struSync.Lock();
    if (b2048) {
        memcpy(pPubKey, m_byPubKey2048, m_dwPubKey2048Len);
        *pPubKeyLen = m_dwPubKey2048Len;
        memcpy(pPriKey, m_byPriKey2048, m_dwPriKey2048Len);
        *pPriKeyLen = m_dwPriKey2048Len;
    } else {
        memcpy(pPubKey, m_byPubKey, m_dwPubKeyLen);
        *pPubKeyLen = m_dwPubKeyLen;
        memcpy(pPriKey, m_byPriKey, m_dwPriKeyLen);
        *pPriKeyLen = m_dwPriKeyLen;
    }
    m_struSync.Unlock();
    return TRUE;
}

BOOL CRSAKey::GetRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return CopyOut("GetRSAKey", false, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CRSAKey::GetRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return CopyOut("GetRSAKey2048", true, pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

// The key comes from the caller and not from the members, so data encrypted for a pair fetched
// before a renewal can still be decrypted with that copy. It needs neither the lock nor a started
// holder.
BOOL CRSAKey::Decrypt(const char* pName, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                      DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    if (pPriKey == nullptr || pInputBuf == nullptr || pOutputBuf == nullptr || pOutputBufLen == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CRSAKey::%s, Invalid Param, pPriKey[0x%X], pInputBuf[0x%X], pOutputBuf[0x%X], "
                        "pOutputBufLen[0x%X]",
                        pName, P32(pPriKey), P32(pInputBuf), P32(pOutputBuf), P32(pOutputBufLen));
        return FALSE;
    }
    // The longest name passed in this file gives "CRSAKey::DecryptData2048", 24 characters and the
    // terminator; snprintf would cut a longer one short.
    char szCaller[48];
    snprintf(szCaller, sizeof(szCaller), "CRSAKey::%s", pName);
    if (!CTARNEncrypt::DecryptWithKey(szCaller, pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf,
                                      pOutputBufLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::%s, DecryptByPrivateKey Failed, dwInputBufLen[%d]", pName,
                        (int)dwInputBufLen);
        return FALSE;
    }
    return TRUE;
}

BOOL CRSAKey::DecryptData(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                          BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Decrypt("DecryptData", pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

// Differs from DecryptData only in the name for the log; the key size is not passed separately.
BOOL CRSAKey::DecryptData2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                              BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Decrypt("DecryptData2048", pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

// A failed decryption still returns TRUE, with random bytes in pKey, so the result does not show
// whether the input was well formed. The caller finds out only when the key does not work. FALSE
// is left for missing arguments and a failure to get random bytes.
BOOL CRSAKey::DecryptSessionKey(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                BYTE* pKey)
{
    if (pPriKey == nullptr || pInputBuf == nullptr || pKey == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::DecryptSessionKey, Invalid Param, pPriKey[0x%X], pInputBuf[0x%X]",
                        P32(pPriKey), P32(pInputBuf));
        return FALSE;
    }
    CSSLTransInterface* pCrypto = Interim_GetCryptionIns();
    BYTE byRandom[SESSION_KEY_LEN];
    // The random bytes are drawn before decrypting, whether or not they will be needed, so the
    // steps do not depend on the input. OpenSSL's generator reports success as 1 and failure as 0
    // or -1, hence the comparison with 1.
    if (pCrypto == nullptr || pCrypto->SSLTrans_RAND_Bytes(byRandom, SESSION_KEY_LEN) != 1) {
        LogModule_Print(LOG_LEVEL_ERR, "CRSAKey::DecryptSessionKey, SSLTrans_RAND_Bytes Failed");
        return FALSE;
    }
    BYTE byPlain[SESSION_KEY_LEN];
    // The bytes are read below even after a failed decryption, so they need a defined value.
    memset(byPlain, 0, sizeof(byPlain));
    DWORD dwLen = SESSION_KEY_LEN;
    const BOOL bOk = CTARNEncrypt::DecryptWithKey("CRSAKey::DecryptSessionKey", pPriKey, dwPriKeyLen, pInputBuf,
                                                  dwInputBufLen, byPlain, &dwLen, TRUE);
    // Both conditions are needed: dwLen starts at the expected length and may still hold it after
    // a failure, and a successful decryption may give another length. bOk must be exactly 1, as
    // any other value selects the random key.
    const BYTE byMask = (BYTE)(MaskEqual((uint32_t)bOk, 1u) & MaskEqual(dwLen, SESSION_KEY_LEN));
    for (int i = 0; i < SESSION_KEY_LEN; ++i) {
        // Picks without a branch: with plain 0x5A and random 0xC3, mask 0xFF gives 0x5A and mask
        // 0x00 gives 0xC3.
        pKey[i] = (BYTE)((byPlain[i] & byMask) | (byRandom[i] & (BYTE)~byMask));
    }
    explicit_bzero(byPlain, sizeof(byPlain));
    explicit_bzero(byRandom, sizeof(byRandom));
    return TRUE;
}

// ---- ECDH -----------------------------------------------------------------

namespace {

void ClearCurve(CECDHKey::CURVE_KEYS* p) { explicit_bzero(p, sizeof(*p)); }

}  // namespace

CECDHKey::CECDHKey(DWORD dwPeriodMs) : m_bInitSucc(0), m_dwPeriodMs(dwPeriodMs)
{
    ClearCurve(&m_struP256);
    ClearCurve(&m_struP384);
    ClearCurve(&m_struSM2);
}

CECDHKey::~CECDHKey()
{
    try {
        Stop();
    } catch (...) {}
    // Wiped only after Stop has joined the thread, for the same reason as in CRSAKey.
    ClearCurve(&m_struP256);
    ClearCurve(&m_struP384);
    ClearCurve(&m_struSM2);
}

BOOL CECDHKey::Start()
{
    return StartHolder(this, &m_struSync, &m_bInitSucc, &CECDHKey::CreateECDHKey, "CECDHKey",
                       "CECDHKey::Start, CreateECDHKey Failed");
}

BOOL CECDHKey::Stop() { return StopHolder(&m_struSync, &m_bInitSucc); }

BOOL CECDHKey::CreateECDHKey()
{
    // Each run uses an SSL object of its own for the generation and destroys it at the end.
    CSSLTransInterface* pSSL = Interim_CreateSSLTransEx(0);
    if (pSSL == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CECDHKey::CreateECDHKey, Interim_CreateSSLTransEx Failed");
        return FALSE;
    }
    static const struct {
        DWORD dwType;
        const char* pFailure;
    } kCurves[] = {
        {TYPE_SECP_256_R1, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_256_R1 Failed"},
        {TYPE_SECP_384_R1, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_384_R1 Failed"},
        {TYPE_SECP_SM2, "CECDHKey::CreateECDHKey, GenerateECDHPubPriKey TYPE_SECP_SM2 Failed"},
    };
    // Matched with kCurves by index: a curve added or moved there must be added or moved here too,
    // or its keys land in another curve's record.
    CURVE_KEYS* const pDest[] = {&m_struP256, &m_struP384, &m_struSM2};
    CURVE_KEYS struNew;
    BOOL bRet = TRUE;
    for (size_t i = 0; i < sizeof(kCurves) / sizeof(kCurves[0]); ++i) {
        // The buffer serves the curves in turn; clearing it keeps bytes and lengths of the
        // previous curve out of the next record.
        ClearCurve(&struNew);
        // The second form of the public key is requested for P-256 alone, where GetECDHKey hands
        // it out for dwKeyType 1.
        const bool bDer = kCurves[i].dwType == TYPE_SECP_256_R1;
        if (!pSSL->SSLTrans_GenerateECDHPubPriKey(
                kCurves[i].dwType, struNew.byPoint, &struNew.dwPointLen, struNew.byPriKey, &struNew.dwPriKeyLen,
                bDer ? struNew.bySecond : nullptr, bDer ? &struNew.dwSecondLen : nullptr)) {
            // The curves renewed before this one keep their new pairs.
            LogModule_Print(LOG_LEVEL_ERR, "%s", kCurves[i].pFailure);
            bRet = FALSE;
            // The curves after this one are not tried and keep their previous pairs until a later
            // renewal.
            break;
        }
        m_struSync.Lock();
        // The whole record is replaced, so nothing of the old key remains and no wipe is needed
        // beforehand as for the RSA arrays.
        memcpy(pDest[i], &struNew, sizeof(struNew));
        m_struSync.Unlock();
    }
    ClearCurve(&struNew);
    Interim_DestroySSLTrans(pSSL);
    return bRet;
}

uint32_t CECDHKey::UpdateKey(void* pParam)
{
    CECDHKey* pSelf = static_cast<CECDHKey*>(pParam);
    if (pSelf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CECDHKey::UpdateKey, pSelf == NULL");
        Utils_Assert();
        return 0;
    }
    RunUpdates(pSelf, &pSelf->m_struSync, pSelf->m_dwPeriodMs, &CECDHKey::CreateECDHKey,
               "CECDHKey::UpdateKey, CreateECDHKey Failed");
    return 0;
}

BOOL CECDHKey::GetECDHKey(DWORD dwCurveType, ECDH_KEY_INFO* pECDHKey)
{
    if (!m_bInitSucc.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "CECDHKey::GetECDHKey, m_bInitSucc is False");
        return FALSE;
    }
    if (pECDHKey == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CECDHKey::GetECDHKey, NULL == pECDHKey");
    }
    if (pECDHKey->pPriKeyBuf == nullptr || pECDHKey->pPubKeyBuf == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CECDHKey::GetECDHKey, Invalid pPriKeyBuf[0x%X], pPubKeyBuf[0x%X]",
                           P32(pECDHKey->pPriKeyBuf), P32(pECDHKey->pPubKeyBuf));
    }
    const CURVE_KEYS* pCurve = nullptr;
    const BYTE* pPub = nullptr;
    const DWORD* pPubLen = nullptr;
    // Taken before the switch, because the cases already read lengths that a renewal may change.
    // Each exit from here on has to release it.
    m_struSync.Lock();
    switch (dwCurveType) {
    case TYPE_SECP_256_R1: {
        pCurve = &m_struP256;
        // Type 1 selects the DER form and any other value the point. If the point had 65 bytes and
        // the DER form 91, a buffer of 60 would fail the test below, and one of 80 would pass it
        // but fail the final check when DER is asked for.
        const bool bDer = pECDHKey->dwKeyType == 1;
        pPub = bDer ? pCurve->bySecond : pCurve->byPoint;
        pPubLen = bDer ? &pCurve->dwSecondLen : &pCurve->dwPointLen;
        // The point form must fit in any case, the DER form too when it is asked for.
        if (pECDHKey->dwPubKeyBufSize < pCurve->dwPointLen) pPubLen = nullptr;
        break;
    }
    // dwKeyType is not looked at for this curve: the point is the one form handed out.
    case TYPE_SECP_384_R1:
        pCurve = &m_struP384;
        pPub = pCurve->byPoint;
        pPubLen = &pCurve->dwPointLen;
        break;
    case TYPE_SECP_SM2:
        pCurve = &m_struSM2;
        // Unlike P-256, SM2 has no default form: a type other than 4 or 5 is refused.
        if (pECDHKey->dwKeyType == 4) {
            pPub = pCurve->byPoint;
            pPubLen = &pCurve->dwPointLen;
            if (pECDHKey->dwPubKeyBufSize < pCurve->dwPointLen) pPubLen = nullptr;
        } else if (pECDHKey->dwKeyType == 5) {
            pPub = pCurve->bySecond;
            pPubLen = &pCurve->dwSecondLen;
            if (pECDHKey->dwPubKeyBufSize < pCurve->dwPointLen) pPubLen = nullptr;
        } else {
            m_struSync.Unlock();
            LogModule_Print(LOG_LEVEL_ERR, "GetECDHKey, Wrong SM2 KeyType[%d]", (int)pECDHKey->dwKeyType);
            return FALSE;
        }
        break;
    default: m_struSync.Unlock(); return FALSE;
    }
    // A null pPubLen is the cases' mark for a buffer too small, so it is tested before being
    // dereferenced. Both sizes are checked before the first copy, so a refusal leaves the caller's
    // buffers and lengths unchanged.
    if (pPubLen == nullptr || pECDHKey->dwPubKeyBufSize < *pPubLen || pECDHKey->dwPriKeyBufSize < pCurve->dwPriKeyLen) {
        m_struSync.Unlock();
        return MODULE_FAIL(CORE_ERR_PARAM, "GetECDHKey, Buf no enough");
    }
    memcpy(pECDHKey->pPubKeyBuf, pPub, *pPubLen);
    pECDHKey->dwPubKeyLen = *pPubLen;
    memcpy(pECDHKey->pPriKeyBuf, pCurve->byPriKey, pCurve->dwPriKeyLen);
    pECDHKey->dwPriKeyLen = pCurve->dwPriKeyLen;
    m_struSync.Unlock();
    return TRUE;
}

}  // namespace Kavrin

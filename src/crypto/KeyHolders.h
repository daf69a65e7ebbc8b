// The process-wide RSA and ECDH key holders: pairs made ahead of time and renewed
// about once a minute in a background thread, so that no caller waits for a key.
#ifndef CRYPTO_KEY_HOLDERS_H
#define CRYPTO_KEY_HOLDERS_H

#include <atomic>

#include "QMT.h"

// The record of CECDHKey::GetECDHKey.
typedef struct tagECDH_KEY_INFO {
    BYTE* pPriKeyBuf;
    BYTE* pPubKeyBuf;
    DWORD dwPriKeyBufSize;
    DWORD dwPubKeyBufSize;
    DWORD dwPriKeyLen;  // out
    DWORD dwPubKeyLen;  // out
    // P-256: 1 the DER form, any other value the point; SM2: 4 the point, 5 the second form.
    DWORD dwKeyType;
} ECDH_KEY_INFO;
static_assert(sizeof(ECDH_KEY_INFO) == 40, "ECDH key record");

#define TYPE_SECP_256_R1 2
#define TYPE_SECP_384_R1 3
#define TYPE_SECP_SM2 16

namespace Kavrin {

#define KEY_HOLDER_PERIOD_MS 60000
#define KEY_HOLDER_STACK 0x20000
#define RSA_HOLDER_PUB_LEN 256
#define RSA_HOLDER_PRI_LEN 1024
#define RSA_HOLDER_PUB2048_LEN 512
#define RSA_HOLDER_PRI2048_LEN 2048
#define ECDH_HOLDER_KEY_LEN 512
#define SESSION_KEY_LEN 16

// The lock, wake-up condition and thread of one holder.
class CKeyHolderSync {
public:
    CKeyHolderSync();
    BOOL Create(const char* pOwner);
    void Destroy();
    void Lock() ACQUIRE(m_csLock) { QMT_MutexLock(&m_csLock); }
    void Unlock() RELEASE(m_csLock) { QMT_MutexUnlock(&m_csLock); }
    BOOL StartThread(QMT_THREAD_FUNC fn, void* pParam, const char* pOwner);
    // Waits one period or until stopped; TRUE when the thread should renew now.
    BOOL WaitPeriod(DWORD dwPeriodMs);
    // Wakes the thread and waits for it to end.
    void StopThread();

private:
    QMT_MUTEX_T m_csLock;
    QMT_COND_T m_hWake;
    QMT_HANDLE m_hThread;
    std::atomic<DWORD> m_bExit;
    bool m_bCreated;
};

class CRSAKey {
public:
    explicit CRSAKey(DWORD dwPeriodMs = KEY_HOLDER_PERIOD_MS);
    virtual ~CRSAKey();
    CRSAKey(const CRSAKey&) = delete;
    CRSAKey& operator=(const CRSAKey&) = delete;

    BOOL Start();
    BOOL Stop();
    BOOL CreateRSAKey();
    // Destinations of 256 and 1024 bytes (2048: 512 and 2048).
    BOOL GetRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    BOOL GetRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);
    // *pOutputBufLen: the output's capacity in, the plaintext length out.
    BOOL DecryptData(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                     BYTE* pOutputBuf, DWORD* pOutputBufLen);
    BOOL DecryptData2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                         BYTE* pOutputBuf, DWORD* pOutputBufLen);
    // A peer's 16-byte session key. Any ciphertext yields 16 bytes: a refused one, or
    // one that is not 16 bytes long, yields random bytes drawn beforehand, chosen in
    // constant time, so the answer tells the peer nothing about the padding.
    BOOL DecryptSessionKey(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                           BYTE* pKey);
    static uint32_t UpdateKey(void* pParam);

private:
    BOOL Decrypt(const char* pName, const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                 BYTE* pOutputBuf, DWORD* pOutputBufLen);
    BOOL CopyOut(const char* pName, bool b2048, BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen);

    BYTE m_byPubKey[RSA_HOLDER_PUB_LEN];
    BYTE m_byPriKey[RSA_HOLDER_PRI_LEN];
    DWORD m_dwPubKeyLen;
    DWORD m_dwPriKeyLen;
    CKeyHolderSync m_struSync;
    std::atomic<DWORD> m_bInitSucc;
    BYTE m_byPubKey2048[RSA_HOLDER_PUB2048_LEN];
    BYTE m_byPriKey2048[RSA_HOLDER_PRI2048_LEN];
    DWORD m_dwPubKey2048Len;
    DWORD m_dwPriKey2048Len;
    DWORD m_dwPeriodMs;
};

class CECDHKey {
public:
    explicit CECDHKey(DWORD dwPeriodMs = KEY_HOLDER_PERIOD_MS);
    virtual ~CECDHKey();
    CECDHKey(const CECDHKey&) = delete;
    CECDHKey& operator=(const CECDHKey&) = delete;

    BOOL Start();
    BOOL Stop();
    BOOL CreateECDHKey();
    BOOL GetECDHKey(DWORD dwCurveType, ECDH_KEY_INFO* pECDHKey);
    static uint32_t UpdateKey(void* pParam);

    // One curve's keys; P-256 fills the second public form with its DER.
    struct CURVE_KEYS {
        BYTE byPoint[ECDH_HOLDER_KEY_LEN];
        BYTE bySecond[ECDH_HOLDER_KEY_LEN];
        BYTE byPriKey[ECDH_HOLDER_KEY_LEN];
        DWORD dwPointLen;
        DWORD dwSecondLen;
        DWORD dwPriKeyLen;
    };

private:
    CURVE_KEYS m_struP256;
    CURVE_KEYS m_struP384;  // the second form stays empty
    CURVE_KEYS m_struSM2;   // the second form stays empty
    CKeyHolderSync m_struSync;
    std::atomic<DWORD> m_bInitSucc;
    DWORD m_dwPeriodMs;
};

}  // namespace Kavrin

#endif

// The device key store: per device ID the keys with which the device's MQTT
// session decrypts and encrypts. Every operation takes the store's lock for its
// whole work and copies records out, so no caller holds a pointer into the map.
#ifndef ALARM_DEVICE_KEY_STORE_H
#define ALARM_DEVICE_KEY_STORE_H

#include <map>
#include <string>

#include "MIRP_AMS_API.h"
#include "QMT.h"

// Device IDs are read as texts of at most this many bytes (the field of the records).
#define DEV_AUTH_DEVICE_ID_LEN 256
#define DEV_AUTH_SHARE_KEY_LEN 32
#define DEV_AUTH_MASTER_KEY_LEN 16
#define DEV_AUTH_SESSION_KEY_LEN 64
#define DEV_AUTH_KEY_HALF_LEN 16
#define DEV_AUTH_PUBLIC_KEY_LEN 512
#define DEV_AUTH_ALARM_IV_LEN 33
#define DEV_AUTH_STREAM_KEY_LEN 32

// One device's record (zero-filled at creation).
typedef struct DEV_AUTH_INFO {
    int32_t iHandle;  // -1 at creation, otherwise unused
    BYTE byKeyType;   // key type, also the protocol version
    BYTE byShareKey[DEV_AUTH_SHARE_KEY_LEN];
    BYTE byMasterKey[DEV_AUTH_MASTER_KEY_LEN];
    BYTE bySessionKey[DEV_AUTH_SESSION_KEY_LEN];
    BYTE byKeyFirstHalf[DEV_AUTH_KEY_HALF_LEN];
    BYTE byKeySecondHalf[DEV_AUTH_KEY_HALF_LEN];
    BYTE byAlarmSessionKey[DEV_AUTH_SESSION_KEY_LEN];  // what the listeners hand to the session
    BYTE byPublicKey[DEV_AUTH_PUBLIC_KEY_LEN];
    BYTE byAlarmIV[DEV_AUTH_ALARM_IV_LEN];
    BYTE byCompress;
    BYTE byDecompress;
    BYTE byCompressVer;
    BYTE byStreamKey[DEV_AUTH_STREAM_KEY_LEN];
} DEV_AUTH_INFO;

// Overwrites key material so that it does not linger in freed memory or on the stack.
void DevAuth_Wipe(void* pData, size_t nLen);

class CCoreDeviceManager {
public:
    CCoreDeviceManager();
    // Frees (wiped) every record under the lock, then the mutex.
    virtual ~CCoreDeviceManager();
    CCoreDeviceManager(const CCoreDeviceManager&) = delete;
    CCoreDeviceManager& operator=(const CCoreDeviceManager&) = delete;

    // The mutex was created.
    virtual BOOL CheckResource();

    // Copies the device's record; 0 for a device without one (nothing is created).
    BOOL FindDevAuthInfo(const char* pDeviceID, DEV_AUTH_INFO* pInfo);
    // As above, but a device without a record gets a new one first.
    BOOL FindDevAuthInfo(const char* pDeviceID, const BYTE* pKey, DEV_AUTH_INFO* pInfo);

    // bySessionKey (64 bytes), byIV (the first 32 stored IV bytes) and byKeyType; 17 for a
    // device without a record.
    BOOL GetDevAlarmSessionKey(const char* pDeviceID, MIRP_AMS_DEVICE_KEY* pSessionKey);
    // Stores bySessionKey and byKeyType (record created when needed).
    BOOL SetDevAlarmSessionKey(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey);
    // Stores min(dwLen, 33) IV bytes (record created when needed).
    BOOL SetDevAlarmIV(const char* pDeviceID, const BYTE* pIV, DWORD dwLen);
    // Key, key type and the record's 32-byte IV in one step under the lock, so a device's
    // CONNECT never meets the new key with the old IV (record created when needed). The
    // exported SetDeviceSessionKey uses this one.
    BOOL SetDevAlarmSessionKeyIV(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey);

    // The store's interface beyond what the library itself uses.
    BOOL SetDevAlarmPublicKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL SetDevShareKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen);
    BOOL SetDevMasterKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen);
    // pSecondKey (32 bytes) may be NULL: both halves then take the first 16 bytes of byIV.
    BOOL SetDevSessionKey(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey, const BYTE* pSecondKey);
    BOOL SetDevStreamKey(const char* pDeviceID, const BYTE* pKey);
    BOOL SetCompressCap(const char* pDeviceID, BYTE byCompress, BYTE byDecompress, BYTE byCompressVer);
    BOOL SetDevProtocolVersion(const char* pDeviceID, BYTE byProtocolVersion);
    BOOL GetDevProtocolVersion(const char* pDeviceID, BYTE* pProtocolVersion);
    BOOL DelDevSessionKey(const char* pDeviceID);
    BOOL ResetDevRegisterState(const char* pDeviceID);

    DWORD GetDeviceCount();

    BOOL Lock() TRY_ACQUIRE(TRUE, m_csLock);
    BOOL Unlock() RELEASE(m_csLock);

private:
    // Both under the lock. NULL when there is none (or it could not be made, 41 set).
    DEV_AUTH_INFO* Find(const std::string& strID) REQUIRES(m_csLock);
    DEV_AUTH_INFO* FindOrCreate(const std::string& strID, const char* pFailLine) REQUIRES(m_csLock);
    // The destructor's: under the lock when it could be taken.
    void FreeAll() NO_THREAD_SAFETY_ANALYSIS;

    std::map<std::string, DEV_AUTH_INFO*> m_mapDevice GUARDED_BY(m_csLock);
    QMT_MUTEX_T m_csLock;
    BOOL m_bMutexCreated;
};

#endif

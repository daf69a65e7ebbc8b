/*
 * Keeps one heap-allocated key record per device ID in a map and lets callers read or change it by
 * ID, with a single mutex around the work. A call first checks its pointers, then takes the lock,
 * looks the record up, copies bytes in or out and unlocks. Some setters create a missing record on
 * the way, while the others fail for an unknown device. The alarm key, the session key and the
 * protocol version share one key type byte, so the last of their setters decides its value. If the
 * mutex could not be created, locking fails and the operations return failure without touching the
 * map.
 */
#include "alarm/DeviceKeyStore.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"

namespace {

// The device ID as a key: at most 256 bytes, whatever follows them.
std::string DeviceKey(const char* pDeviceID)
{
    // The scan stops at the first zero byte or after 256 bytes, so a full field without a
    // terminator can be passed. IDs that differ only after byte 256 therefore share one record.
    // The pointer must not be null; callers test it first.
    return std::string(pDeviceID, strnlen(pDeviceID, DEV_AUTH_DEVICE_ID_LEN));
}

// A terminated copy for log lines.
struct BoundedID {
    // A null pointer gives an empty text, so the copy can be printed with %s in either case.
    explicit BoundedID(const char* pDeviceID)
    {
        const size_t n = pDeviceID != nullptr ? strnlen(pDeviceID, DEV_AUTH_DEVICE_ID_LEN) : 0;
        if (n > 0) memcpy(szID, pDeviceID, n);
        szID[n] = '\0';
    }
    // One byte more than the longest ID, so that a 256-byte ID still gets its terminator at index
    // 256.
    char szID[DEV_AUTH_DEVICE_ID_LEN + 1];
};

// Limits a caller's length to the size of the target field. A shorter value replaces only the
// front: 16 bytes written to the 33-byte IV field change bytes 0 to 15, and bytes 16 to 32 keep
// what they held.
inline DWORD MinLen(DWORD dwLen, DWORD dwField) { return dwLen < dwField ? dwLen : dwField; }

// The alarm session key and its type, and its IV where asked.
void CopyAlarmKey(DEV_AUTH_INFO* pInfo, const MIRP_AMS_DEVICE_KEY* pSessionKey, bool bWithIV)
{
    memcpy(pInfo->byAlarmSessionKey, pSessionKey->bySessionKey, sizeof(pInfo->byAlarmSessionKey));
    pInfo->byKeyType = pSessionKey->byKeyType;
    // The size is that of the source IV, 32 bytes, so the last byte of the 33-byte field is left
    // alone. Without bWithIV the IV from an earlier call stays in force next to the new key.
    if (bWithIV) memcpy(pInfo->byAlarmIV, pSessionKey->byIV, sizeof(pSessionKey->byIV));
}

}  // namespace

void DevAuth_Wipe(void* pData, size_t nLen)
{
    if (pData == nullptr) return;
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
    // store when the memory is freed right afterwards.
    volatile BYTE* p = static_cast<volatile BYTE*>(pData);
    while (nLen-- > 0) *p++ = 0;
}

CCoreDeviceManager::CCoreDeviceManager() : m_bMutexCreated(FALSE)
{
    // On failure m_bMutexCreated stays FALSE. The object still exists, but Lock() then refuses,
    // and CheckResource() is how the owner finds out.
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::CCoreDeviceManager, QMT_MutexCreate Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return;
    }
    m_bMutexCreated = TRUE;
}

CCoreDeviceManager::~CCoreDeviceManager()
{
    if (Lock()) {
        FreeAll();
        Unlock();
    } else {
        // Reached when the mutex was never created or could not be locked. The records are
        // released all the same, since the map holds plain pointers that nothing else would free.
        FreeAll();
    }
    // Comes after Unlock(), because a mutex must not be destroyed while it is held.
    if (m_bMutexCreated) {
        QMT_MutexDestroy(&m_csLock);
        m_bMutexCreated = FALSE;
    }
}

void CCoreDeviceManager::FreeAll()
{
    for (auto& entry : m_mapDevice) {
        // The wipe has to precede the delete, as the keys would otherwise remain readable in the
        // freed block.
        DevAuth_Wipe(entry.second, sizeof(DEV_AUTH_INFO));
        delete entry.second;
    }
    m_mapDevice.clear();
}

BOOL CCoreDeviceManager::CheckResource() { return m_bMutexCreated; }

// Hands the lock to the caller.
BOOL CCoreDeviceManager::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bMutexCreated) return FALSE;
    if (QMT_MutexLock(&m_csLock) != 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::Lock, QMT_MutexLock Failed, syserror[%d]",
                          (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreDeviceManager::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bMutexCreated) return FALSE;
    return QMT_MutexUnlock(&m_csLock) == 0;
}

// The returned pointer may be used only while the lock is held, since other threads write to the
// same record under it.
DEV_AUTH_INFO* CCoreDeviceManager::Find(const std::string& strID)
{
    auto it = m_mapDevice.find(strID);
    return it != m_mapDevice.end() ? it->second : nullptr;
}

// pFailLine is a format string with one %s, which receives the device ID. An existing record is
// returned unchanged.
DEV_AUTH_INFO* CCoreDeviceManager::FindOrCreate(const std::string& strID, const char* pFailLine)
{
    DEV_AUTH_INFO* pInfo = Find(strID);
    if (pInfo != nullptr) return pInfo;
    // The non-throwing form lets a failed allocation reach the same error exit as a failed insert.
    pInfo = new (std::nothrow) DEV_AUTH_INFO;
    if (pInfo != nullptr) {
        memset(pInfo, 0, sizeof(*pInfo));
        pInfo->iHandle = -1;
        try {
            m_mapDevice.emplace(strID, pInfo);
        } catch (...) {
            // The insert can throw when memory for the map node runs out. The map does not own the
            // record at that point, so it is freed here.
            delete pInfo;
            pInfo = nullptr;
        }
    }
    if (pInfo == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, pFailLine, strID.c_str());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    return pInfo;
}

// The caller works out bArgsOk because the two public overloads require different pointers. On
// failure pInfo is left as it was.
BOOL CCoreDeviceManager::CopyRecord(const char* pDeviceID, bool bArgsOk, bool bCreate, DEV_AUTH_INFO* pInfo)
{
    if (!bArgsOk) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::FindDevAuthInfo, Invalid Param, pDeviceID == NULL");
        return FALSE;
    }
    const BoundedID id(pDeviceID);
    if (!Lock()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::FindDevAuthInfo, Lock Failed, DeviceID[%s]", id.szID);
        return FALSE;
    }
    const DEV_AUTH_INFO* pFound =
        bCreate ? FindOrCreate(DeviceKey(pDeviceID),
                               "CCoreDeviceManager::FindDevAuthInfo, New pDevInfo Failed, DeviceID[%s]")
                : Find(DeviceKey(pDeviceID));
    if (pFound != nullptr) memcpy(pInfo, pFound, sizeof(*pInfo));
    Unlock();
    // After Unlock() pFound is only compared with null, not followed. A failed creation has
    // already been logged by FindOrCreate, so only the plain lookup reports here.
    if (pFound == nullptr && !bCreate) {
        CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreDeviceManager::FindDevAuthInfo, Find DeviceID[%s] Failed", id.szID);
    }
    return pFound != nullptr;
}

BOOL CCoreDeviceManager::FindDevAuthInfo(const char* pDeviceID, DEV_AUTH_INFO* pInfo)
{
    return CopyRecord(pDeviceID, pDeviceID != nullptr && pInfo != nullptr, false, pInfo);
}

// pKey must not be null, but its bytes are not read or stored. A newly made record comes back
// zero-filled with iHandle -1.
BOOL CCoreDeviceManager::FindDevAuthInfo(const char* pDeviceID, const BYTE* pKey, DEV_AUTH_INFO* pInfo)
{
    return CopyRecord(pDeviceID, pDeviceID != nullptr && pKey != nullptr && pInfo != nullptr, true, pInfo);
}

BOOL CCoreDeviceManager::GetDevAlarmSessionKey(const char* pDeviceID, MIRP_AMS_DEVICE_KEY* pSessionKey)
{
    if (pDeviceID == nullptr || pSessionKey == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM,
                         "CCoreDeviceManager::GetDevAlarmSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",
                         P32(pDeviceID), P32(pSessionKey));
    }
    const BoundedID id(pDeviceID);
    if (!Lock()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::GetDevAlarmSessionKey, Lock Failed, DeviceID[%s]",
                          id.szID);
        return FALSE;
    }
    const DEV_AUTH_INFO* pFound = Find(DeviceKey(pDeviceID));
    if (pFound != nullptr) {
        memcpy(pSessionKey->bySessionKey, pFound->byAlarmSessionKey, sizeof(pSessionKey->bySessionKey));
        // The length is the caller's 32-byte field, so byte 33 of the stored IV is not handed out.
        memcpy(pSessionKey->byIV, pFound->byAlarmIV, sizeof(pSessionKey->byIV));
        pSessionKey->byKeyType = pFound->byKeyType;
    }
    Unlock();
    if (pFound == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "CCoreDeviceManager::GetDevAlarmSessionKey, Invalid Param, DeviceID[%s]",
                         id.szID);
    }
    return TRUE;
}

// The argument check and lock of the key operations; the log texts are those of the
// alarm-key setters.
#define DEVICE_LOCKED_PROLOG(pValue)                                                                                  \
    if (pDeviceID == nullptr || (pValue) == nullptr) {                                                                \
        CoreBase_WriteLog(LOG_LEVEL_ERR,                                                                              \
                          "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",  \
                          P32(pDeviceID), P32(pValue));                                                               \
        CoreBase_SetLastError(CORE_ERR_PARAM);                                                                        \
        return FALSE;                                                                                                 \
    }                                                                                                                 \
    const BoundedID id(pDeviceID);                                                                                    \
    if (!Lock()) {                                                                                                    \
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::SetDevSessionKey, Lock Failed, DeviceID[%s]", id.szID); \
        return FALSE;                                                                                                 \
    }

// Runs write on the device's record with the lock held. The callback must not throw, because
// Unlock() is an ordinary statement after it and would be skipped.
template <typename Write>
BOOL CCoreDeviceManager::SetOnRecord(const char* pDeviceID, const void* pValue, Write write)
{
    // Returns from this function on a null pointer or a failed lock. Past this line the lock is
    // held, so each later exit must release it.
    DEVICE_LOCKED_PROLOG(pValue)
    DEV_AUTH_INFO* pInfo =
        FindOrCreate(DeviceKey(pDeviceID), "CCoreDeviceManager::FindDevAuthInfo, New pDevInfo Failed, DeviceID[%s]");
    if (pInfo == nullptr) {
        // The error code and log line were already set by FindOrCreate, which leaves only the lock
        // to release.
        Unlock();
        return FALSE;
    }
    write(pInfo);
    Unlock();
    return TRUE;
}

BOOL CCoreDeviceManager::SetDevAlarmSessionKey(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey)
{
    return SetOnRecord(pDeviceID, pSessionKey, [&](DEV_AUTH_INFO* pInfo) { CopyAlarmKey(pInfo, pSessionKey, false); });
}

BOOL CCoreDeviceManager::SetDevAlarmIV(const char* pDeviceID, const BYTE* pIV, DWORD dwLen)
{
    return SetOnRecord(pDeviceID, pIV, [&](DEV_AUTH_INFO* pInfo) {
        memcpy(pInfo->byAlarmIV, pIV, MinLen(dwLen, DEV_AUTH_ALARM_IV_LEN));
    });
}

BOOL CCoreDeviceManager::SetDevAlarmSessionKeyIV(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey)
{
    return SetOnRecord(pDeviceID, pSessionKey, [&](DEV_AUTH_INFO* pInfo) { CopyAlarmKey(pInfo, pSessionKey, true); });
}

BOOL CCoreDeviceManager::SetDevAlarmPublicKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen)
{
    return SetOnRecord(pDeviceID, pKey, [&](DEV_AUTH_INFO* pInfo) {
        memcpy(pInfo->byPublicKey, pKey, MinLen(dwLen, DEV_AUTH_PUBLIC_KEY_LEN));
    });
}

BOOL CCoreDeviceManager::SetDevMasterKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen)
{
    return SetOnRecord(pDeviceID, pKey, [&](DEV_AUTH_INFO* pInfo) {
        memcpy(pInfo->byMasterKey, pKey, MinLen(dwLen, DEV_AUTH_MASTER_KEY_LEN));
    });
}

// Also replaces the key type that goes with the alarm key. The alarm key itself and its IV are not
// touched.
BOOL CCoreDeviceManager::SetDevSessionKey(const char* pDeviceID, const MIRP_AMS_DEVICE_KEY* pSessionKey,
                                          const BYTE* pSecondKey)
{
    return SetOnRecord(pDeviceID, pSessionKey, [&](DEV_AUTH_INFO* pInfo) {
        memcpy(pInfo->bySessionKey, pSessionKey->bySessionKey, sizeof(pInfo->bySessionKey));
        pInfo->byKeyType = pSessionKey->byKeyType;
        if (pSecondKey != nullptr) {
            // Splits the 32 bytes in order: 0 to 15 go to the first half, 16 to 31 to the second.
            memcpy(pInfo->byKeyFirstHalf, pSecondKey, DEV_AUTH_KEY_HALF_LEN);
            memcpy(pInfo->byKeySecondHalf, pSecondKey + DEV_AUTH_KEY_HALF_LEN, DEV_AUTH_KEY_HALF_LEN);
        } else {
            memcpy(pInfo->byKeyFirstHalf, pSessionKey->byIV, DEV_AUTH_KEY_HALF_LEN);
            memcpy(pInfo->byKeySecondHalf, pSessionKey->byIV, DEV_AUTH_KEY_HALF_LEN);
        }
    });
}

// The shared frame of the operations that need an existing record.
#define DEVICE_EXISTING_PROLOG(pValue, pFindFailFmt, ...)                       \
    DEVICE_LOCKED_PROLOG(pValue)                                                \
    DEV_AUTH_INFO* pInfo = Find(DeviceKey(pDeviceID));                          \
    if (pInfo == nullptr) {                                                     \
        Unlock();                                                               \
        CoreBase_WriteLog(LOG_LEVEL_ERR, pFindFailFmt, id.szID, ##__VA_ARGS__); \
        return FALSE;                                                           \
    }

// An unknown device is an error here and no record is created, so one of the creating setters must
// have run for this ID before.
BOOL CCoreDeviceManager::SetDevShareKey(const char* pDeviceID, const BYTE* pKey, DWORD dwLen)
{
    DEVICE_EXISTING_PROLOG(pKey, "CCoreDeviceManager::SetDevShareKey, Find DeviceID[%s] Failed")
    memcpy(pInfo->byShareKey, pKey, MinLen(dwLen, DEV_AUTH_SHARE_KEY_LEN));
    Unlock();
    return TRUE;
}

// There is no length argument: pKey must point to at least 32 readable bytes.
BOOL CCoreDeviceManager::SetDevStreamKey(const char* pDeviceID, const BYTE* pKey)
{
    DEVICE_EXISTING_PROLOG(pKey, "CCoreDeviceManager::SetDevStreamKey, Find DeviceID[%s] Failed")
    memcpy(pInfo->byStreamKey, pKey, DEV_AUTH_STREAM_KEY_LEN);
    Unlock();
    return TRUE;
}

// The version is written to byKeyType. After version 4 is set, storing an alarm key of type 2
// makes GetDevProtocolVersion return 2.
BOOL CCoreDeviceManager::SetDevProtocolVersion(const char* pDeviceID, BYTE byProtocolVersion)
{
    // With no value pointer to check, the ID is passed in its place to satisfy the shared null
    // test.
    DEVICE_EXISTING_PROLOG(pDeviceID,
                           "CCoreDeviceManager::SetDevProtocolVersion, Find DeviceID[%s] Failed, byProtocolVersion[%d]",
                           (int)byProtocolVersion)
    pInfo->byKeyType = byProtocolVersion;
    Unlock();
    return TRUE;
}

BOOL CCoreDeviceManager::GetDevProtocolVersion(const char* pDeviceID, BYTE* pProtocolVersion)
{
    DEVICE_EXISTING_PROLOG(pProtocolVersion, "CCoreDeviceManager::GetDevProtocolVersion, Find DeviceID[%s] Failed")
    *pProtocolVersion = pInfo->byKeyType;
    Unlock();
    return TRUE;
}

// Zeroes only bySessionKey. The two key halves, the key type and the alarm key remain, and the
// device still counts in GetDeviceCount().
BOOL CCoreDeviceManager::DelDevSessionKey(const char* pDeviceID)
{
    DEVICE_EXISTING_PROLOG(pDeviceID, "CCoreDeviceManager::DelDevSessionKey, Find DeviceID[%s] Failed")
    DevAuth_Wipe(pInfo->bySessionKey, sizeof(pInfo->bySessionKey));
    Unlock();
    return TRUE;
}

// Clears the master key alone; the record and its other keys stay usable.
BOOL CCoreDeviceManager::ResetDevRegisterState(const char* pDeviceID)
{
    DEVICE_EXISTING_PROLOG(pDeviceID, "CCoreDeviceManager::ResetDevRegisterState, Find DeviceID[%s] Failed")
    DevAuth_Wipe(pInfo->byMasterKey, sizeof(pInfo->byMasterKey));
    Unlock();
    return TRUE;
}

#undef DEVICE_EXISTING_PROLOG
#undef DEVICE_LOCKED_PROLOG

BOOL CCoreDeviceManager::SetCompressCap(const char* pDeviceID, BYTE byCompress, BYTE byDecompress, BYTE byCompressVer)
{
    if (pDeviceID == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM,
                         "CCoreDeviceManager::SetDevSessionKey, Invalid Param, pDeviceID[0x%X], pSessionKey[0x%X]",
                         P32(pDeviceID), 0u);
    }
    const BoundedID id(pDeviceID);
    if (!Lock()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreDeviceManager::SetDevSessionKey, Lock Failed, DeviceID[%s]", id.szID);
        return FALSE;
    }
    const std::string strID = DeviceKey(pDeviceID);
    // Must be read before FindOrCreate, after which a record exists in both cases. It limits the
    // debug line below to the call that created the record.
    const BOOL bExisted = Find(strID) != nullptr;
    DEV_AUTH_INFO* pInfo = FindOrCreate(strID, "CCoreDeviceManager::SetCompressCap, New pDevInfo Failed, DeviceID[%s]");
    if (pInfo != nullptr) {
        pInfo->byCompress = byCompress;
        pInfo->byDecompress = byDecompress;
        pInfo->byCompressVer = byCompressVer;
    }
    Unlock();
    if (pInfo == nullptr) return FALSE;
    if (!bExisted) {
        CoreBase_WriteLog(LOG_LEVEL_DBG,
                          "CCoreDeviceManager::SetCompressCap, DeviceID[%s], byCompress[%d], byDecompress[%d], "
                          "byCompressVer[%d]",
                          id.szID, (int)byCompress, (int)byDecompress, (int)byCompressVer);
    }
    return TRUE;
}

DWORD CCoreDeviceManager::GetDeviceCount()
{
    // A result of 0 can mean an empty store or a lock that could not be taken.
    if (!Lock()) return 0;
    const DWORD dwCount = (DWORD)m_mapDevice.size();
    Unlock();
    return dwCount;
}

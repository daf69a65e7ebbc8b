// The exported functions of both families. Each guarded call holds the control's
// in-flight guard for its whole duration, so the last Fini never tears the service
// down under it; a successful call ends with last error 0.
#include <cstddef>
#include <cstring>

#include "Base/BuildVersion.h"
#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "MIRP_AMS_API.h"
#include "alarm/DeviceKeyStore.h"
#include "alarm/HostCallbackScope.h"
#include "alarm/ListenServer.h"
#include "alarm/LogSwitchFile.h"
#include "link/server/ServerLinkTCP.h"
#include "link/stream/LinkAsyncIO.h"
#include "link/stream/LinkBase.h"

using NETDovek::CCoreAMSServerManager;
using NETDovek::CHostCallbackScope;
using NETDovek::GetAMSGlobalCtrl;

namespace {

// Bytes of the host's record copied into the listener's own parameter.
#define AMS_MIRP_LISTEN_COPY 136
#define AMS_NET_LISTEN_COPY 132
// The one value of byProtocolType that NET_DALARM_StartListen accepts.
#define AMS_NET_PROTOCOL_TYPE 2

// The copied head ends exactly where the callback pointer starts, so the pointers are never part
// of the block copy and are assigned by name. A field added before that point stops the build
// here. The start of AMS_LISTEN_PARAM must keep the same layout as both heads, since the bytes are
// copied without conversion.
static_assert(offsetof(MIRP_AMS_LISTEN_PARAM, fnMsgCb) == AMS_MIRP_LISTEN_COPY, "copied head of the MIRP record");
static_assert(offsetof(NET_DALARM_LISTEN_PARAM, byRes2) == AMS_NET_LISTEN_COPY, "copied head of the NET record");

// The codes the header names are the ones the layers below set.
static_assert(MIRP_AMS_ERR_SOCKET == LINK_ERR_CREATE_SOCKET && MIRP_AMS_ERR_BIND == LINK_ERR_BIND &&
                  MIRP_AMS_ERR_LISTEN == SERVER_LINK_ERR_LISTEN,
              "listen failure codes");
// These numbers reach the host untranslated. ProcessAlarm in AlarmDispatch.cpp hands out the
// message's dwStatus or AMS_REPORT_NO_SESSION_KEY as the payload of a REPORT alarm, so the public
// names have to be equal to the internal ones.
static_assert(MIRP_AMS_REPORT_CLOSED == NET_KPL_NETWORK_RECV_ERROR && MIRP_AMS_REPORT_TIMEOUT == LINK_RECV_TIMEOUT &&
                  MIRP_AMS_REPORT_DATA == CORE_ERR_DATA && MIRP_AMS_REPORT_RESET == NET_KPL_SOCKETCLOSE_ERROR &&
                  MIRP_AMS_REPORT_NO_KEY == AMS_REPORT_NO_SESSION_KEY,
              "report statuses");

// Zero selects the default, values above the maximum are cut to it, and the rest pass unchanged.
// The cut comes before the cast, so the cast loses nothing. The 64-bit argument matters for the
// NET product: 65536 times 65536 would wrap to 0 in 32 bits and pick the default, whereas here it
// gives the maximum.
DWORD LimitTimeOut(uint64_t ullSeconds)
{
    if (ullSeconds == 0) return MIRP_AMS_DEFAULT_TIMEOUT;
    if (ullSeconds > MIRP_AMS_MAX_TIMEOUT) return MIRP_AMS_MAX_TIMEOUT;
    return (DWORD)ullSeconds;
}

// The IP test runs on a terminated copy of the 128-byte field.
bool IsEmptyIP(const char* pIP)
{
    // One byte longer than the field and zeroed, so a field filled to its last byte still ends in
    // a terminator. The first byte alone decides whether the address counts as empty.
    char szIP[MIRP_AMS_IP_LEN + 1] = {0};
    memcpy(szIP, pIP, MIRP_AMS_IP_LEN);
    return szIP[0] == '\0';
}

// The device ID field as a terminated text.
void CopyDeviceID(const char* pField, char* pOut)
{
    // The field may be full and without a terminator, so pOut needs MIRP_AMS_DEVICE_ID_LEN + 1
    // bytes, as both callers provide.
    memcpy(pOut, pField, MIRP_AMS_DEVICE_ID_LEN);
    pOut[MIRP_AMS_DEVICE_ID_LEN] = '\0';
}

// A listen parameter refused before anything is made.
LONG RefuseListen(const char* pFunc, const char* pWhat)
{
    // Returns the -1 of a failed listen, so that a check can log, set the error and leave in one
    // statement.
    CoreBase_WriteLog(LOG_LEVEL_ERR, "%s, Invalid Param, %s", pFunc, pWhat);
    CoreBase_SetLastError(CORE_ERR_PARAM);
    return -1;
}

// Creates the listener of a ready parameter; the failure code is the manager's.
BOOL RefusedInCallback(const char* pFunc);

// The common end of both StartListen functions. The caller must already hold the guard and have
// checked the parameter, since neither is done here.
LONG CreateListen(const char* pFunc, AMS_LISTEN_PARAM* pParam)
{
    // The address check takes every listener's slot, and a listener stopping on another
    // thread holds its slot while it waits for this callback: refused like StopListen.
    if (RefusedInCallback(pFunc)) return -1;
    CCoreAMSServerManager* pManager = GetAMSGlobalCtrl()->GetAMSServerManager();
    // Without a manager the error is one of call order, not of parameters.
    if (pManager == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "%s, GetAMSServerManager Failed", pFunc);
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return -1;
    }
    LONG iListenHandle = pManager->Create(pParam, pParam);
    // Negative values mean failure, so 0 is a valid handle. The last error is logged but not
    // changed, which lets the manager's code reach the host.
    if (iListenHandle < 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "%s, Create Failed, Addr[%s:%d], error[%d]", pFunc, pParam->szIP,
                          (int)pParam->wPort, (int)CoreBase_GetLastError());
        return -1;
    }
    CoreBase_WriteLog(LOG_LEVEL_DBG, "%s, SUCC, Addr[%s:%d], iListenHandle[%d], dwTimeOut[%d]", pFunc, pParam->szIP,
                      (int)pParam->wPort, (int)iListenHandle, (int)pParam->dwTimeOut);
    // Clears whatever an earlier step left behind, so that a host reading the last error after a
    // success finds 0.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return iListenHandle;
}

// The work of MIRP_AMS_SetDeviceSessionKey, also run under the NET twin's guard.
BOOL SetDeviceSessionKey(const MIRP_AMS_DEVICE_KEY* pDeviceKey)
{
    if (pDeviceKey == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_SetDeviceSessionKey, pDeviceKey == NULL");
    }
    // Such an ID would become an empty name in CopyDeviceID and the key would belong to no device.
    if (PUB_IsAllZero(pDeviceKey->byDeviceID, MIRP_AMS_DEVICE_ID_LEN)) {
        return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_SetDeviceSessionKey, byDeviceID is Empty");
    }
    CCoreDeviceManager* pStore = GetAMSGlobalCtrl()->GetAMSDeviceManager();
    if (pStore == nullptr) {
        return CORE_FAIL(CORE_ERR_ORDER, "MIRP_AMS_SetDeviceSessionKey, GetAMSDeviceManager Failed");
    }
    char szDeviceID[MIRP_AMS_DEVICE_ID_LEN + 1];
    CopyDeviceID(pDeviceKey->byDeviceID, szDeviceID);
    // Key and IV in one step under the store's lock: a CONNECT in between must never
    // get the new key with the old IV.
    if (!pStore->SetDevAlarmSessionKeyIV(szDeviceID, pDeviceKey)) {
        // No error code is set here; the one left by the store stays in place.
        CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_SetDeviceSessionKey, SetDevAlarmSessionKey Failed");
        return FALSE;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// The work of MIRP_AMS_GetDeviceSessionKey, also run under the NET twin's guard.
BOOL GetDeviceSessionKey(MIRP_AMS_DEVICE_KEY* pDeviceKey)
{
    if (pDeviceKey == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_GetDeviceSessionKey, pDeviceKey == NULL");
    }
    CCoreDeviceManager* pStore = GetAMSGlobalCtrl()->GetAMSDeviceManager();
    if (pStore == nullptr) {
        return CORE_FAIL(CORE_ERR_ORDER, "MIRP_AMS_GetDeviceSessionKey, GetAMSDeviceManager Failed");
    }
    char szDeviceID[MIRP_AMS_DEVICE_ID_LEN + 1];
    // The store gets this terminated copy as the name, separate from the record it writes to.
    CopyDeviceID(pDeviceKey->byDeviceID, szDeviceID);
    if (!pStore->GetDevAlarmSessionKey(szDeviceID, pDeviceKey)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_GetDeviceSessionKey, GetDevAlarmSessionKey Failed");
        return FALSE;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// An alarm thread that stopped its own listener (or the library), or started one while
// another thread stops a listener, would wait for itself.
BOOL RefusedInCallback(const char* pFunc)
{
    if (!CHostCallbackScope::IsInCallback()) return FALSE;
    CoreBase_WriteLog(LOG_LEVEL_ERR, "%s, Refused inside an alarm callback, iListenHandle[%d]", pFunc,
                      (int)CHostCallbackScope::CurrentListenHandle());
    CoreBase_SetLastError(CORE_ERR_ORDER);
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// MIRP_AMS_*

BOOL MIRP_AMS_Init(void)
{
    if (!GetAMSGlobalCtrl()->Init()) {
        return FALSE;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL MIRP_AMS_Fini(void)
{
    // The callback test has to come before Fini. No guard is taken either: the last Fini waits for
    // guarded calls to end, so one held here would make it wait for itself.
    if (RefusedInCallback("MIRP_AMS_Fini")) return FALSE;
    return GetAMSGlobalCtrl()->Fini();
}

DWORD MIRP_AMS_GetBuildVersion(void)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    // 0 stands for a refused call, so a host has to read it as "no version".
    if (!guard.Entered()) return 0;
    CoreBase_WriteLog(LOG_LEVEL_DBG, "%s", NETDovek::BuildVersionLine());
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return NETDovek::kBuildVersion;
}

DWORD MIRP_AMS_GetLastError(void)
{
    // Read whatever the state: the 41 of a failed Init and the codes of a
    // configuration made before Init must reach the host too.
    return CoreBase_GetLastError();
}

BOOL MIRP_AMS_SetLogToFile(DWORD dwLogLevel, const char* strLogDir, DWORD bAutoDel)
{
    NETDovek::CMIRPAMSGlobalCtrl* pCtrl = GetAMSGlobalCtrl();
    Kavrin::CCtrlCallGuard guard(pCtrl);
    if (!guard.Entered()) return FALSE;
    // A log switch file in force takes precedence over the host: the call is refused with its own
    // code and the current log settings stay.
    if (pCtrl->IsUseLogConfigFile()) {
        return CORE_FAIL(CORE_ERR_LOG_SWITCH_FILE, "MIRP_AMS_SetLogToFile, Log Switch File In Force, %s",
                         AMS_LOG_SWITCH_FILE);
    }
    // bAutoDel comes in as a DWORD, so any nonzero value, 2 for example, is reduced to TRUE.
    if (!CoreBase_SetLogFile(dwLogLevel, strLogDir, bAutoDel ? TRUE : FALSE)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_SetLogToFile, CoreBase_SetLogFile Failed, error[%d]",
                          (int)CoreBase_GetLastError());
        return FALSE;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Runs without a guard because this configuration may be made before Init, when a guard could not
// be entered.
BOOL MIRP_AMS_SetSDKInitCfg(DWORD enumType, const void* pInBuff)
{
    if (pInBuff == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_SetSDKInitCfg, pInBuff == NULL");
    }
    if (!GetAMSGlobalCtrl()->SetSDKInitCfg(enumType, pInBuff)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_SetSDKInitCfg, SetSDKInitCfg Failed, enumType[%d]", (int)enumType);
        return FALSE;
    }
    CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_SetSDKInitCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// The guard is entered before the arguments are looked at, so outside the initialized state even a
// null buffer is refused for the state. Each case copies the host's record into a zeroed local
// one, passes the values on and leaves on failure; a break leads to the common success end.
BOOL MIRP_AMS_SetSDKLocalCfg(DWORD enumType, const void* pInBuff)
{
    NETDovek::CMIRPAMSGlobalCtrl* pCtrl = GetAMSGlobalCtrl();
    Kavrin::CCtrlCallGuard guard(pCtrl);
    if (!guard.Entered()) return FALSE;
    if (pInBuff == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_SetSDKLocalCfg, NULL == pInBuff");
    }
    // Each record is read only as far as its last defined field: a host may pass a
    // record that ends there.
    switch (enumType) {
    case ENUM_MIRP_CMS_LOG_CALLBACK: {
        MIRP_CMS_LOG_CALLBACK_CFG struIn;
        memset(&struIn, 0, sizeof(struIn));
        // Copies up to and including wMaxLogFileReserved. A field used below has to lie before
        // that point; one placed after it would read as 0 from the memset.
        memcpy(&struIn, pInBuff, offsetof(MIRP_CMS_LOG_CALLBACK_CFG, wMaxLogFileReserved) + sizeof(WORD));
        CORE_LOG_CALLBACK_CFG struCore;
        memset(&struCore, 0, sizeof(struCore));
        // Moved field by field because the public and the core record are separate types, whose
        // layouts need not agree.
        struCore.wMaxLogFileReserved = struIn.wMaxLogFileReserved;
        struCore.byLogCallbackLevel = struIn.byLogCallbackLevel;
        // The cast changes the type alone, so both callback types must keep the same arguments and
        // calling convention.
        struCore.fnLogCallBack = reinterpret_cast<CORE_LOG_CALLBACK_FN>(struIn.fnCB);
        struCore.pUserData = struIn.pUserData;
        if (!CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK, &struCore)) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "MIRP_AMS_SetSDKLocalCfg, MIRP_CMS_LogCallback CoreBase_SetSDKLocalCfg failed");
            return FALSE;
        }
        break;
    }
    case ENUM_MIRP_CMS_PERFORMANCE_MONITOR: {
        MIRP_CMS_PERFORMANCE_MONITOR_CFG struIn;
        memset(&struIn, 0, sizeof(struIn));
        // Stops at byRes, so the reserved tail is never read from the host's memory.
        memcpy(&struIn, pInBuff, offsetof(MIRP_CMS_PERFORMANCE_MONITOR_CFG, byRes));
        LOG_SWITCH_CFG struSwitch;
        memset(&struSwitch, 0, sizeof(struSwitch));
        // The switch file blocks this setting just when it can be read and has a monitor section.
        // A file without one leaves the monitor to the host, which is narrower than the test in
        // MIRP_AMS_SetLogToFile.
        if (pCtrl->ReadLogSwitchFile(&struSwitch) && struSwitch.bMonitorSection) {
            return CORE_FAIL(CORE_ERR_LOG_SWITCH_FILE, "MIRP_AMS_SetSDKLocalCfg, Log Switch File In Force, %s",
                             AMS_LOG_SWITCH_FILE);
        }
        if (!CoreBase_PerformanceMonitor(struIn.bUsePerfmMonitor ? TRUE : FALSE, struIn.dwMonitorInterval)) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "MIRP_AMS_SetSDKLocalCfg,CoreBase_PerformanceMonitor failed");
            return FALSE;
        }
        break;
    }
    case ENUM_MIRP_AMS_GENERAL: {
        MIRP_AMS_GENERAL_CFG struIn;
        memset(&struIn, 0, sizeof(struIn));
        // Reads just this one field from the start of the buffer, which holds as long as
        // byAlarmPictureSeparate is the first member of the record.
        memcpy(&struIn, pInBuff, sizeof(struIn.byAlarmPictureSeparate));
        if (!pCtrl->SetAlarmPictureSeparate(struIn.byAlarmPictureSeparate)) return FALSE;
        break;
    }
    default: return CORE_FAIL(CORE_ERR_PARAM, "MIRP_AMS_SetSDKLocalCfg, Invalid enumType[%d]", (int)enumType);
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Every check comes before the listener is made, so a refused parameter leaves nothing to undo.
// The host's record is not kept: its values go into a local parameter, which CreateListen hands to
// the manager.
LONG MIRP_AMS_StartListen(const MIRP_AMS_LISTEN_PARAM* pAlarmListenParam)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return -1;
    if (pAlarmListenParam == nullptr) return RefuseListen("MIRP_AMS_StartListen", "NULL == pAlarmListenParam");
    if (pAlarmListenParam->fnMsgCb == nullptr) return RefuseListen("MIRP_AMS_StartListen", "NULL == fnMsgCb");
    if (IsEmptyIP(pAlarmListenParam->szIP)) return RefuseListen("MIRP_AMS_StartListen", "Empty IP");
    if (pAlarmListenParam->wPort == 0) return RefuseListen("MIRP_AMS_StartListen", "wPort == 0");
    AMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Brings over the address, port and other head fields in one block; what must differ from the
    // host's record is overwritten below.
    memcpy(&struParam, pAlarmListenParam, AMS_MIRP_LISTEN_COPY);
    // Ends the address inside its own field. A field filled with 128 characters keeps the first
    // 127.
    struParam.szIP[MIRP_AMS_IP_LEN - 1] = '\0';
    // fnKAVUMsgCb stays null from the memset, so this listener's alarms arrive as MIRP messages.
    struParam.fnMsgCb = pAlarmListenParam->fnMsgCb;
    struParam.pUserData = pAlarmListenParam->pUserData;
    struParam.dwTimeOut = LimitTimeOut(pAlarmListenParam->dwTimeOut);
    return CreateListen("MIRP_AMS_StartListen", &struParam);
}

// Holds the guard while the listener is taken down, so a Fini on another thread can't remove the
// manager in the meantime.
BOOL MIRP_AMS_StopListen(LONG iListenHandle)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return FALSE;
    // Has to precede Destroy, which waits for running callbacks and so for the very thread that is
    // calling.
    if (RefusedInCallback("MIRP_AMS_StopListen")) return FALSE;
    CCoreAMSServerManager* pManager = GetAMSGlobalCtrl()->GetAMSServerManager();
    if (pManager == nullptr) {
        return CORE_FAIL(CORE_ERR_ORDER, "MIRP_AMS_StopListen, GetAMSServerManager Failed");
    }
    CoreBase_WriteLog(LOG_LEVEL_DBG, "MIRP_AMS_StopListen, iListenHandle[%d]", (int)iListenHandle);
    // A handle the manager can't stop gives FALSE, with the manager's error code left in place.
    if (!pManager->Destroy(iListenHandle)) {
        return FALSE;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

BOOL MIRP_AMS_SetDeviceSessionKey(const MIRP_AMS_DEVICE_KEY* pDeviceKey)
{
    // The guard stays for the whole call and covers the store that the worker fetches.
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return FALSE;
    return SetDeviceSessionKey(pDeviceKey);
}

BOOL MIRP_AMS_GetDeviceSessionKey(MIRP_AMS_DEVICE_KEY* pDeviceKey)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return FALSE;
    return GetDeviceSessionKey(pDeviceKey);
}

// ---------------------------------------------------------------------------
// NET_DALARM_*

BOOL NET_DALARM_Init(void) { return MIRP_AMS_Init(); }

// Both families work on the same control, so this goes through the same callback test and ends the
// same service as the MIRP call.
BOOL NET_DALARM_Fini(void) { return MIRP_AMS_Fini(); }

DWORD NET_DALARM_GetBuildVersion(void) { return MIRP_AMS_GetBuildVersion(); }

DWORD NET_DALARM_GetLastError(void) { return MIRP_AMS_GetLastError(); }

// Handles of both families come from one manager, so a listener started by either StartListen can
// be stopped through either StopListen.
BOOL NET_DALARM_StopListen(LONG iListenHandle) { return MIRP_AMS_StopListen(iListenHandle); }

BOOL NET_DALARM_SetLogToFile(DWORD dwLogLevel, const char* strLogDir, DWORD bAutoDel)
{
    return MIRP_AMS_SetLogToFile(dwLogLevel, strLogDir, bAutoDel);
}

BOOL NET_DALARM_SetSDKInitCfg(DWORD enumType, const void* pInBuff)
{
    // Narrower than the MIRP call: just the two library path types get through, and other types
    // end here without reaching the control.
    if (enumType != CORE_AMS_INIT_CFG_LIBEAY_PATH && enumType != CORE_AMS_INIT_CFG_SSLEAY_PATH) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "NET_DALARM_SetSDKInitCfg, Invalid enumType[%d]", (int)enumType);
        return FALSE;
    }
    return MIRP_AMS_SetSDKInitCfg(enumType, pInBuff);
}

// Similar in shape to MIRP_AMS_SetSDKLocalCfg, but with its own types and records. The case
// decides how much of the buffer is read, because the function is given no length.
BOOL NET_DALARM_SetSDKLocalCfg(DWORD enumType, const void* lpInBuff)
{
    NETDovek::CMIRPAMSGlobalCtrl* pCtrl = GetAMSGlobalCtrl();
    Kavrin::CCtrlCallGuard guard(pCtrl);
    if (!guard.Entered()) return FALSE;
    if (lpInBuff == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_SetSDKLocalCfg, lpInBuff == NULL");
    }
    switch (enumType) {
    case LOCAL_CFG_TYPE_UNDEFINE: return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_SetSDKLocalCfg, enumType UNDEFINE");
    case ACTIVE_ACCESS_SECURITY: {
        NET_DALARM_ACCESS_SECURITY_CFG struIn;
        // The size is read alone first, and the whole record is read only once the host has
        // declared exactly the expected size. dwSize must therefore stay the first member.
        memcpy(&struIn.dwSize, lpInBuff, sizeof(struIn.dwSize));
        if (struIn.dwSize != NET_DALARM_ACCESS_SECURITY_SIZE) {
            return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_SetSDKLocalCfg, ACTIVE_ACCESS_SECURITY, Invalid dwSize[%d]",
                             (int)struIn.dwSize);
        }
        memcpy(&struIn, lpInBuff, sizeof(struIn));
        if (!pCtrl->SetAccessSecurity(struIn.byAccessSecurity)) return FALSE;
        break;
    }
    case LOCAL_CFG_TYPE_GENERAL: {
        NET_DALARM_LOCAL_GENERAL_CFG struIn;
        // Only this first member is filled and used; the rest of struIn stays unset and must not
        // be read.
        memcpy(&struIn, lpInBuff, sizeof(struIn.byAlarmPictureSeparate));
        if (!pCtrl->SetAlarmPictureSeparate(struIn.byAlarmPictureSeparate)) return FALSE;
        break;
    }
    case LOCAL_CFG_TYPE_COM_PATH:
        // For this type the buffer is the path text itself, not a record. No length goes with it,
        // so it has to be a terminated string.
        if (!pCtrl->SetQDVComPath(static_cast<const char*>(lpInBuff))) return FALSE;
        break;
    default: return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_SetSDKLocalCfg, Invalid enumType[%d]", (int)enumType);
    }
    CoreBase_DebugLog(LOG_TAG_ALARM, "NET_DALARM_SetSDKLocalCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Writes straight into the host's buffer. Just the requested field is changed, and the other
// members of the record keep what the host had in them.
BOOL NET_DALARM_GetSDKLocalCfg(DWORD enumType, void* lpOutBuff)
{
    NETDovek::CMIRPAMSGlobalCtrl* pCtrl = GetAMSGlobalCtrl();
    Kavrin::CCtrlCallGuard guard(pCtrl);
    if (!guard.Entered()) return FALSE;
    if (lpOutBuff == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_GetSDKLocalCfg, lpOutBuff == NULL");
    }
    switch (enumType) {
    case ACTIVE_ACCESS_SECURITY: {
        NET_DALARM_ACCESS_SECURITY_CFG* pOut = static_cast<NET_DALARM_ACCESS_SECURITY_CFG*>(lpOutBuff);
        // The buffer is input here too: the host has to fill in dwSize before the call, and on a
        // mismatch nothing is written.
        if (pOut->dwSize != NET_DALARM_ACCESS_SECURITY_SIZE) {
            return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_GetSDKLocalCfg, ACTIVE_ACCESS_SECURITY Invalid dwSize[%d]",
                             (int)pOut->dwSize);
        }
        pOut->byAccessSecurity = pCtrl->GetAccessSecurity();
        break;
    }
    case LOCAL_CFG_TYPE_GENERAL:
        static_cast<NET_DALARM_LOCAL_GENERAL_CFG*>(lpOutBuff)->byAlarmPictureSeparate =
            pCtrl->GetAlarmPictureSeparate();
        break;
    case LOCAL_CFG_TYPE_COM_PATH:
        // No size is passed, so the host's buffer must have room for the whole path with its
        // terminator.
        if (!pCtrl->GetQDVComPath(static_cast<char*>(lpOutBuff))) return FALSE;
        break;
    default: return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_GetSDKLocalCfg, Invalid enumType[%d]", (int)enumType);
    }
    CoreBase_DebugLog(LOG_TAG_ALARM, "NET_DALARM_GetSDKLocalCfg, SUCC, enumType[%d]", (int)enumType);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Goes the same way as MIRP_AMS_StartListen, with three differences: two more fields are checked,
// the callback is stored as fnKAVUMsgCb, and the timeout is a product of two fields.
LONG NET_DALARM_StartListen(const NET_DALARM_LISTEN_PARAM* pAlarmListenParam)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return -1;
    if (pAlarmListenParam == nullptr) return RefuseListen("NET_DALARM_StartListen", "NULL == pAlarmListenParam");
    if (pAlarmListenParam->fnMsgCb == nullptr) return RefuseListen("NET_DALARM_StartListen", "NULL == fnMsgCb");
    if (pAlarmListenParam->byProtocolType != AMS_NET_PROTOCOL_TYPE) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "NET_DALARM_StartListen, Invalid byProtocolType[%d]",
                          (int)pAlarmListenParam->byProtocolType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // 0 and 1 are accepted. Larger values are refused here rather than through RefuseListen, so
    // that the log line can show the number.
    if (pAlarmListenParam->byUseThreadPool > 1) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "NET_DALARM_StartListen, Invalid byUseThreadPool[%d]",
                          (int)pAlarmListenParam->byUseThreadPool);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    if (IsEmptyIP(pAlarmListenParam->szIP)) return RefuseListen("NET_DALARM_StartListen", "Empty IP");
    if (pAlarmListenParam->wPort == 0) return RefuseListen("NET_DALARM_StartListen", "wPort == 0");
    AMS_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Shorter than the MIRP copy, because this record's head ends at byRes2.
    memcpy(&struParam, pAlarmListenParam, AMS_NET_LISTEN_COPY);
    struParam.szIP[MIRP_AMS_IP_LEN - 1] = '\0';
    // Must be null for this family: ProcessAlarmCallback picks fnMsgCb whenever it is set, and the
    // NET callback would then be passed over.
    struParam.fnMsgCb = nullptr;
    struParam.fnKAVUMsgCb = pAlarmListenParam->fnMsgCb;
    struParam.pUserData = pAlarmListenParam->pUserData;
    // Taken in 64 bits, so that a product that wraps still reads as "above 900".
    struParam.dwTimeOut =
        LimitTimeOut((uint64_t)pAlarmListenParam->dwTimeOutBase * (uint64_t)pAlarmListenParam->dwTimeOutCount);
    return CreateListen("NET_DALARM_StartListen", &struParam);
}

// Translates the NET record into the MIRP one and lets the shared worker store it, so both
// families write to the same device store.
BOOL NET_DALARM_SetDeviceSessionKey(const NET_DALARM_DEVICE_KEY* pDevicesKey)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return FALSE;
    if (pDevicesKey == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_SetDeviceSessionKey, pDevicesKey == NULL");
    }
    MIRP_AMS_DEVICE_KEY struKey;
    // Members that the NET record has no value for go to the store as zeros.
    memset(&struKey, 0, sizeof(struKey));
    memcpy(struKey.byDeviceID, pDevicesKey->byDeviceID, MIRP_AMS_DEVICE_ID_LEN);
    // The length is that of the NET key field, so bySessionKey in the MIRP record must be at least
    // that long.
    memcpy(struKey.bySessionKey, pDevicesKey->bySessionKey, NET_DALARM_SESSION_KEY_LEN);
    struKey.byKeyType = MIRP_AMS_KEY_TYPE_RAW;
    // The twin's work without a second guard: the last Fini may be waiting for this one.
    const BOOL bRet = SetDeviceSessionKey(&struKey);
    // Wiped before the result is looked at, so that both ways out leave no key on the stack. A
    // plain memset of a variable that isn't read again may be dropped by the compiler.
    DevAuth_Wipe(&struKey, sizeof(struKey));
    if (!bRet) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "NET_DALARM_SetDeviceSessionKey, Get SessionKey failed");
        return FALSE;
    }
    return TRUE;
}

// The device ID goes in and the key comes back in the same host record, by way of a local MIRP
// record.
BOOL NET_DALARM_GetDeviceSessionKey(NET_DALARM_DEVICE_KEY* pDevicesKey)
{
    Kavrin::CCtrlCallGuard guard(GetAMSGlobalCtrl());
    if (!guard.Entered()) return FALSE;
    if (pDevicesKey == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "NET_DALARM_GetDeviceSessionKey, pDevicesKey == NULL");
    }
    MIRP_AMS_DEVICE_KEY struKey;
    memset(&struKey, 0, sizeof(struKey));
    memcpy(struKey.byDeviceID, pDevicesKey->byDeviceID, MIRP_AMS_DEVICE_ID_LEN);
    const BOOL bRet = GetDeviceSessionKey(&struKey);
    // The key is copied out on success only, so after a failure the host's bySessionKey is as it
    // was.
    if (bRet) {
        memcpy(pDevicesKey->bySessionKey, struKey.bySessionKey, NET_DALARM_SESSION_KEY_LEN);
    }
    // Has to follow the copy above and come before the result test, so the local key is cleared on
    // both ways out.
    DevAuth_Wipe(&struKey, sizeof(struKey));
    if (!bRet) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "NET_DALARM_GetDeviceSessionKey, Get SessionKey failed");
        return FALSE;
    }
    return TRUE;
}

/*
 * Binds the entry points of a dynamically loaded library into one process-wide table and wraps a
 * single service handle of that library. The exported create function takes the library lock,
 * loads and binds on first use, and returns an object that holds no service yet. StartZelkService
 * creates, configures and starts the service; the input, state and notify calls need its handle,
 * and StopZelkService or the destructor gives it back. Library calls pass through one helper that
 * turns a missing entry point into the failure result, so a partly bound library fails call by
 * call. Library results are turned into the module's error codes by ZelkMapError.
 */
#include "link/zelk/ZelkTrans.h"

#include <string.h>
#include <strings.h>

#include <atomic>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Static storage makes every entry null at first, which Call reports as a failure instead of
// jumping through it.
CZelkAPI g_struZelkAPI;  // zero until the library is bound
// Kept for the life of the process once loaded, so a later attempt to bind does not load the
// library again.
QMT_HANDLE g_hZelkCom = nullptr;
// Written under the library lock; read by CreateZelkTrans under it too.
std::atomic<DWORD> g_bZelkLoaded{0};

// Calls one entry of the table, or yields -1 when it is missing.
template <typename F, typename... A>
int32_t Call(F fn, A... a)
{
    return fn != nullptr ? fn(a...) : ZELK_RESULT_FAILED;
}

// Copies the number text in [pBegin, pEnd) (three characters at most) and converts it.
BYTE ReadNumber(const char* pBegin, const char* pEnd)
{
    char szNumber[4] = {0};
    size_t n = (size_t)(pEnd - pBegin);
    if (n > sizeof(szNumber) - 1) n = sizeof(szNumber) - 1;
    memcpy(szNumber, pBegin, n);
    return (BYTE)QMT_Atoi32(szNumber);
}

}  // namespace

CZelkAPI* GetZelkAPI() { return &g_struZelkAPI; }

// The general failure value is tested first because it also stands for a missing entry point.
// Codes 0x80000001 to 0x80000005 lose their top bit and move up by the base, so 0x80000003 becomes
// ZELK_ERR_CODE_BASE + 3. Other values pass through unchanged.
DWORD ZelkMapError(int32_t iRet)
{
    if (iRet == ZELK_RESULT_FAILED) return ZELK_ERR_LOAD;
    const uint32_t u = (uint32_t)iRet;
    if (u >= 0x80000001u && u <= 0x80000005u) return (u & 0x7FFFFFFFu) + ZELK_ERR_CODE_BASE;
    return u;
}

// A symbol that is not found is no error here: its entry is null and the call that needs it fails
// later through Call. FALSE is returned only for a null argument.
BOOL CZelkAPI::LoadAPI(CZelkAPI* pAPI, QMT_HANDLE hZelkCom)
{
    if (hZelkCom == nullptr || pAPI == nullptr) {
        return MODULE_FAIL(ZELK_ERR_NO_MODULE, "CZelkAPI::LoadAPI, hZelkCom == QMT_INVALID_HANDLE");
    }
    // The order of the look-ups is the library's contract.
    pAPI->m_fnCreate = (FN_CREATE)QMT_GetDsoSym(hZelkCom, "ZELK_Create");
    pAPI->m_fnDestroy = (FN_HANDLE)QMT_GetDsoSym(hZelkCom, "ZELK_Destroy");
    pAPI->m_fnGetStat = (FN_GET_STAT)QMT_GetDsoSym(hZelkCom, "ZELK_GetStat");
    pAPI->m_fnInputData = (FN_INPUT_DATA)QMT_GetDsoSym(hZelkCom, "ZELK_InputData");
    pAPI->m_fnInputRawData = (FN_INPUT_RAW)QMT_GetDsoSym(hZelkCom, "ZELK_InputRawData");
    pAPI->m_fnRegisterDataCallBack = (FN_REGISTER)QMT_GetDsoSym(hZelkCom, "ZELK_RegisterDataCallBack");
    pAPI->m_fnSetParam = (FN_SET_PARAM)QMT_GetDsoSym(hZelkCom, "ZELK_SetParam");
    pAPI->m_fnStart = (FN_HANDLE)QMT_GetDsoSym(hZelkCom, "ZELK_Start");
    pAPI->m_fnStop = (FN_HANDLE)QMT_GetDsoSym(hZelkCom, "ZELK_Stop");
    pAPI->m_fnSetNotifyParam = (FN_SET_NOTIFY)QMT_GetDsoSym(hZelkCom, "ZELK_SetNotifyParam");
    pAPI->m_fnGetVersion = (FN_GET_VERSION)QMT_GetDsoSym(hZelkCom, "ZELK_GetVersion");
    return TRUE;
}

// The failure value doubles as the mark for no service held, so the handle is tested against it
// and not against zero.
CZelkTrans::CZelkTrans() : m_iZelkHandle(ZELK_RESULT_FAILED), m_bStarted(0) {}

// Gives back whatever is still held, including a service that was created but never started.
// Results are ignored, as a destructor has no way to report them; use StopZelkService when the
// outcome matters.
CZelkTrans::~CZelkTrans()
{
    CZelkAPI* a = GetZelkAPI();
    if (m_bStarted) {
        (void)Call(a->m_fnStop, (DWORD)m_iZelkHandle);
        m_bStarted = 0;
    }
    if (m_iZelkHandle != ZELK_RESULT_FAILED) (void)Call(a->m_fnDestroy, (DWORD)m_iZelkHandle);
    m_iZelkHandle = ZELK_RESULT_FAILED;
}

// The caller must hold the library lock, since the module handle and the table are plain globals.
// The table is filled before the flag is set, so a set flag means that the look-ups have been
// done.
BOOL CZelkTrans::LoadZelkLib()
{
    if (g_bZelkLoaded.load()) return TRUE;
    if (g_hZelkCom == nullptr) {
        g_hZelkCom = (QMT_HANDLE)LinkCore().LoadLib(BASE_DLL_ZELK);
        if (g_hZelkCom == nullptr) {
            return MODULE_FAIL(ZELK_ERR_LOAD, "CZelkTrans::LoadZelkLib, LoadDSo BASE_DLL_ZELK Failed, syserror[%d]",
                               (int)QMT_GetSysLastError());
        }
    }
    if (!CZelkAPI::LoadAPI(GetZelkAPI(), g_hZelkCom)) {
        LogModule_Print(LOG_LEVEL_ERR, "CZelkTrans::LoadZelkLib, LoadAPI Failed");
    }
    g_bZelkLoaded.store(1);
    return TRUE;
}

BOOL CZelkTrans::CreateZelkTrans()
{
    if (!LinkCore().ZelkLibLock()) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "CZelkTrans::CreateZelkTrans, ZelkLibLock Failed");
    }
    const BOOL bRet = LoadZelkLib();
    LinkCore().ZelkLibUnlock();
    return bRet;
}

// Gate for the calls that need a service. pName is only the caller's name for the log, and the
// error set is the one for calls made in the wrong order.
BOOL CZelkTrans::HasHandle(const char* pName)
{
    if (m_iZelkHandle != ZELK_RESULT_FAILED) return TRUE;
    return MODULE_FAIL(CORE_ERR_ORDER, "CZelkInterface::%s, Invalid m_iZelkHandle[%d]", pName, m_iZelkHandle);
}

// Create, set parameters, register the callback and start, in that order, so that the callback is
// known before the service runs. If registering or starting fails, the handle is kept, and
// StopZelkService must release it before another start is accepted.
BOOL CZelkTrans::StartZelkService(DWORD dwType, DWORD dwValue, ZELK_DATA_CALLBACK fnCallBack, void* pUser, void* pParam)
{
    // A second start would drop the held service without destroying it.
    if (m_iZelkHandle != ZELK_RESULT_FAILED) {
        return MODULE_FAIL(CORE_ERR_ORDER, "CZelkInterface::StartZelkService, Already Held, m_iZelkHandle[%d]",
                           m_iZelkHandle);
    }
    CZelkAPI* a = GetZelkAPI();
    // The handle is stored at once, so the later failure paths leave it where StopZelkService and
    // the destructor can find it.
    m_iZelkHandle = Call(a->m_fnCreate, dwType);
    if (m_iZelkHandle == ZELK_RESULT_FAILED) {
        return MODULE_FAIL(ZELK_ERR_LOAD, "CZelkInterface::StartZelkService, pZelk_Create Failed, m_iZelkHandle[%d]",
                           m_iZelkHandle);
    }
    ZELK_SERVICE_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwValue = dwValue;
    struParam.dwFlag1 = 1;
    struParam.dwFlag2 = 1;
    struParam.pParam = pParam;
    struParam.dwFlag3 = 1;
    // A refused parameter set is logged but does not end the start, unlike a failure in the two
    // steps below.
    int32_t iRet = Call(a->m_fnSetParam, (DWORD)m_iZelkHandle, &struParam);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::StartZelkService, pZelk_SetParam Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
    }
    iRet = Call(a->m_fnRegisterDataCallBack, (DWORD)m_iZelkHandle, fnCallBack, pUser);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CZelkInterface::StartZelkService, pZelk_RegisterDataCallBack Failed, m_iZelkHandle[%d], iZelkRet[%d]",
            m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    iRet = Call(a->m_fnStart, (DWORD)m_iZelkHandle);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::StartZelkService, pZelk_Start Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    // Set only after the library accepted the start. Until then the release paths skip the stop
    // call and go straight to destroy.
    m_bStarted = 1;
    return TRUE;
}

// Can be called again after a failure. If stop fails, both the handle and the started mark remain;
// if destroy fails, only the handle remains, and the next call goes directly to destroy.
BOOL CZelkTrans::StopZelkService()
{
    if (m_iZelkHandle == ZELK_RESULT_FAILED) {
        LogModule_Print(LOG_LEVEL_ERR, "CZelkInterface::StopZelkService, Invalid m_iZelkHandle[%d]", m_iZelkHandle);
        // An error recorded earlier is kept, so stopping after a failed start does not hide why
        // that start failed.
        if (CoreBase_GetLastError() == CORE_ERR_SUCCESS) CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    CZelkAPI* a = GetZelkAPI();
    if (m_bStarted) {
        const int32_t iRet = Call(a->m_fnStop, (DWORD)m_iZelkHandle);
        if (iRet != ZELK_RESULT_OK) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CZelkInterface::StopZelkService, pZelk_Stop Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                            m_iZelkHandle, iRet);
            CoreBase_SetLastError(ZelkMapError(iRet));
            return FALSE;
        }
        m_bStarted = 0;
    }
    const int32_t iRet = Call(a->m_fnDestroy, (DWORD)m_iZelkHandle);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::StopZelkService, pZelk_Destroy Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    m_iZelkHandle = ZELK_RESULT_FAILED;
    return TRUE;
}

// A library failure is reported only by the return value: unlike InputRawData, nothing is logged
// and no last error is set for it here.
BOOL CZelkTrans::InputData(DWORD dwDataType, BYTE* pData, DWORD dwLen)
{
    if (!HasHandle("InputData")) return FALSE;
    return Call(GetZelkAPI()->m_fnInputData, (DWORD)m_iZelkHandle, dwDataType, pData, dwLen) == ZELK_RESULT_OK ? TRUE
                                                                                                               : FALSE;
}

// Checks the handle first and the arguments second, so a call without a service reports the order
// error even when its arguments are also bad.
BOOL CZelkTrans::InputRawData(const ZELK_PACK_PARAM* lpPackParam, BYTE* pData, DWORD dwLen)
{
    if (!HasHandle("InputRawData")) return FALSE;
    if (lpPackParam == nullptr || pData == nullptr || dwLen == 0) {
        return MODULE_FAIL(CORE_ERR_PARAM,
                           "CZelkInterface::InputRawData, Invalid Param, lpPackParam[0x%X], pData[0x%X]",
                           P32(lpPackParam), P32(pData));
    }
    ZELK_PACK_PARAM struPack;
    // The library is given a local copy, which leaves the caller's const block unchanged whatever
    // the call writes to it.
    memcpy(&struPack, lpPackParam, sizeof(struPack));
    ZELK_DATA_RECORD struData;
    memset(&struData, 0, sizeof(struData));
    // The record points at the caller's buffer without copying it, so pData must stay valid for
    // the whole call.
    struData.pData = pData;
    struData.dwLen = dwLen;
    const int32_t iRet = Call(GetZelkAPI()->m_fnInputRawData, (DWORD)m_iZelkHandle, &struPack, &struData);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::InputRawData, pZelk_InputRawData Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    return TRUE;
}

// pOut goes to the library unchecked, so the caller must supply a block that fits dwStatType.
BOOL CZelkTrans::GetState(DWORD dwStatType, void* pOut)
{
    if (!HasHandle("GetState")) return FALSE;
    const int32_t iRet = Call(GetZelkAPI()->m_fnGetStat, (DWORD)m_iZelkHandle, dwStatType, pOut);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::GetState, pZelk_GetStat Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    return TRUE;
}

BOOL CZelkTrans::SetNotifyParam(void* pNotifyParam)
{
    if (!HasHandle("SetNotifyParam")) return FALSE;
    const int32_t iRet = Call(GetZelkAPI()->m_fnSetNotifyParam, (DWORD)m_iZelkHandle, pNotifyParam);
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::SetNotifyParam, pZelk_SetNotifyParam Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    return TRUE;
}

// Turns the library's version text into ZELK_VERSION_BYTES numbers. It needs no service handle,
// only a bound table. pVersion must have room for all of the bytes and is left untouched on
// failure.
BOOL CZelkTrans::GetVersion(BYTE* pVersion)
{
    if (pVersion == nullptr) {
        return MODULE_FAIL(CORE_ERR_ORDER, "CZelkInterface::GetVersion, pVersion is NULL");
    }
    char szText[ZELK_VERSION_TEXT_LEN];
    memset(szText, 0, sizeof(szText));
    const int32_t iRet = Call(GetZelkAPI()->m_fnGetVersion, szText, (DWORD)sizeof(szText));
    if (iRet != ZELK_RESULT_OK) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CZelkInterface::GetVersion, pZelk_GetVersion Failed, m_iZelkHandle[%d], iZelkRet[%d]",
                        m_iZelkHandle, iRet);
        CoreBase_SetLastError(ZelkMapError(iRet));
        return FALSE;
    }
    // The library may fill the whole buffer: the text ends within it.
    szText[sizeof(szText) - 1] = '\0';
    // Parsing begins at the first v of either case, wherever it stands, so text in front of the
    // version is skipped.
    const char* pV = strpbrk(szText, "vV");
    if (pV == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CZelkInterface::GetVersion, No v, m_iZelkHandle[%d]", m_iZelkHandle);
        return FALSE;
    }
    BYTE byVersion[ZELK_VERSION_BYTES] = {0};
    // Only the first six characters are compared, without regard to case. Byte 3 begins at 0 for a
    // text starting with this version and at 3 for others.
    if (strncasecmp(pV, "V1.3.0", 6) != 0) {
        LogModule_Print(LOG_LEVEL_INF, "CZelkInterface::GetVersion, szZelkVersion[%s]", pV);
        byVersion[3] = 3;
    }
    static const char kBuild[] = " build";
    const char* p = pV + 1;
    // A fourth number replaces byte 3; what follows it is not read.
    for (size_t i = 0; i < ZELK_VERSION_BYTES; i++) {
        // A dot is looked for first and the build mark only when no dot is left. With "V1.3.0
        // build" the passes read 1, 3 and, up to the mark, 0; the next pass finds neither and
        // stops, giving 1, 3, 0, 0. "V2.1.4 build" gives 2, 1, 4, 3 because byte 3 keeps its
        // starting value.
        const char* pSep = strchr(p, '.');
        size_t nSep = 1;
        if (pSep == nullptr) {
            pSep = strstr(p, kBuild);
            nSep = sizeof(kBuild) - 1;
        }
        // A number with no separator after it is not read, so its byte keeps the value it had.
        if (pSep == nullptr) break;
        byVersion[i] = ReadNumber(p, pSep);
        p = pSep + nSep;
    }
    memcpy(pVersion, byVersion, sizeof(byVersion));
    return TRUE;
}

}  // namespace Kavrin

using Kavrin::CCoreServices;
using Kavrin::CZelkTrans;
using Kavrin::LinkCore;

// The lock is held across both the binding and the allocation. The caller owns the object and
// gives it back through CoreBase_DestroyZelkTrans. A null result means that nothing was created.
Kavrin::CZelkTrans* CoreBase_CreateZelkTrans()
{
    const CCoreServices* pCore = &LinkCore();
    if (!pCore->CheckInit()) return nullptr;
    if (!pCore->ZelkLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateZelkTrans, ZelkLibLock Failed 1, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    if (!CZelkTrans::CreateZelkTrans()) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateZelkTrans, CreateZelkTrans Failed");
        if (!pCore->ZelkLibUnlock()) {
            LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateZelkTrans, ZelkLibUnlock Failed 1, syserror[%d]",
                            (int)QMT_GetSysLastError());
        }
        return nullptr;
    }
    // Constructing the object makes no library call; the service itself begins with
    // StartZelkService.
    CZelkTrans* pZelkTrans = new (std::nothrow) CZelkTrans();
    if (!pCore->ZelkLibUnlock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateZelkTrans, ZelkLibUnlock Failed 2, syserror[%d]",
                        (int)QMT_GetSysLastError());
    }
    if (pZelkTrans == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_CreateZelkTrans, New pZelkTrans Failed, size[%d]",
                        (int)sizeof(CZelkTrans));
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    LogModule_Print(LOG_LEVEL_DBG, "CoreBase_CreateZelkTrans, SUCC, pZelkTrans[0x%X]", (unsigned)(uintptr_t)pZelkTrans);
    return pZelkTrans;
}

// The deletion happens under the library lock because the destructor may still stop and destroy a
// running service through the shared table.
void CoreBase_DestroyZelkTrans(Kavrin::CZelkTransInterface* pZelkTrans)
{
    const CCoreServices* pCore = &LinkCore();
    if (!pCore->CheckInit()) return;
    if (!pCore->ZelkLibLock()) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_DestroyZelkTrans, ZelkLibLock Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    // The cast yields null both for a null pointer and for an object of another class behind the
    // interface. Either one is logged and asserted, and nothing is deleted.
    CZelkTrans* p = dynamic_cast<CZelkTrans*>(pZelkTrans);
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CoreBase_DestroyZelkTrans, pZelkTrans == NULL");
        Utils_Assert();
    } else {
        delete p;
    }
    pCore->ZelkLibUnlock();
}

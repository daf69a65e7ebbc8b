// The control's configuration: the initial configuration (before initialisation), the
// local configuration types of SetSDKLocalCfg / GetSDKLocalCfg, one helper per type,
// and the settings read by the rest of the core. Record-valued settings are copied
// under the configuration lock, since other threads copy them at any time.
#include "CoreGlobalCtrlBase.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// ---------------------------------------------------------------------------
// initial configuration

BOOL CCoreGlobalCtrlBase::SetInitConfig(DWORD dwType, const void* pInBuff)
{
    // The initial settings are taken once for all before the control starts: after m_bInitialised
    // is set, every type is refused, and this path leaves no log line and no last error.
    if (m_bInitialised.load()) return FALSE;
    switch (dwType) {
    case ENUM_COREBASE_INIT_CFG_ABILITY: return SetAbilityCfg(pInBuff);
    case ENUM_COREBASE_INIT_CFG_MEMPOOL: return SetMemPoolCfg(pInBuff);
    case ENUM_COREBASE_INIT_CFG_THREADPOOL: return SetThreadPoolCfg(pInBuff);
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetInitConfig, Invalid enumType[%d]", (int)dwType);
        return FALSE;
    }
}

// Reads exactly four DWORDs, so the caller's buffer must hold at least 16 bytes. The order of the
// fields is the order of the stores below.
BOOL CCoreGlobalCtrlBase::SetAbilityCfg(const void* pInBuff)
{
    if (pInBuff == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_ABILITY, pThreadPoolParam == NULL");
        return FALSE;
    }
    // Only the fields the record defines are read.
    DWORD dwFields[4];
    memcpy(dwFields, pInBuff, sizeof(dwFields));
    // Zero has a meaning only for the connection limit, where it selects the default; the other
    // three are stored as given. An input of {0, 64, 30, 512} gives the default limit, then 64, 30
    // and 512.
    m_dwMaxMqttConnection.store(dwFields[0] == 0 ? COREBASE_DEFAULT_MAX_MQTT_CONNECTION : dwFields[0]);
    m_dwMqttFrameBudgetMB.store(dwFields[1]);
    m_dwMqttFrameTimeOut.store(dwFields[2]);
    m_dwMqttOutputCapKB.store(dwFields[3]);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::SetMemPoolCfg(const void* pInBuff)
{
    if (pInBuff == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, pThreadPoolParam == NULL");
        return FALSE;
    }
    // Works on a local copy so that a refused record changes neither m_struMemPoolCfg nor
    // m_bNoMemPool.
    CORE_MEMPOOL_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    // The switch must be exactly 0 or 1; a value such as 2 is refused rather than read as true.
    if (struCfg.bNoMemPool != 0 && struCfg.bNoMemPool != 1) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_MEMPOOL, Invalid bNoMemPool[%d]",
                        (int)struCfg.bNoMemPool);
        return FALSE;
    }
    m_struMemPoolCfg = struCfg;
    // The flag is kept in the negative sense: 1 stored here makes IsUseMemPool return 0, which in
    // turn makes GetMemoryMgrObj return null and SetMemPoolParam a no-op.
    m_bNoMemPool.store(struCfg.bNoMemPool);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::SetThreadPoolCfg(const void* pInBuff)
{
    if (pInBuff == nullptr) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CCoreGlobalCtrlBase::SetInitConfig, ENUM_COREBASE_INIT_CFG_THREADPOOL, pThreadPoolParam == NULL");
        return FALSE;
    }
    CORE_THREADPOOL_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    // dwCounts and dwKinds are parallel arrays: entry i of one belongs to entry i of the other. A
    // new kind must be added at the same position in both, and the loop bound raised with them.
    const DWORD dwCounts[5] = {struCfg.dwDefaultCount, struCfg.dwMsgCBCount, struCfg.dwServerLinkCount,
                               struCfg.dwTimerProxyCount, struCfg.dwAsyncIOCount};
    const DWORD dwKinds[5] = {ENUM_COREBASE_THREADPOOL_DEFAULT, ENUM_COREBASE_THREADPOOL_MSGCB,
                              ENUM_COREBASE_THREADPOOL_SERVERLINK, ENUM_COREBASE_THREADPOOL_TIMERPROXY,
                              ENUM_COREBASE_THREADPOOL_ASYNCIO};
    // All counts change under one hold of the lock, so GetThreadPoolParam cannot copy an entry
    // while it is being written.
    qmt::qmt_lock_guard lock(m_csConfig.native());
    for (int i = 0; i < 5; i++) {
        // Zero means "leave as it is", not "no threads". With dwMsgCBCount at 8 and the other
        // counts at 0, only the ENUM_COREBASE_THREADPOOL_MSGCB entry changes.
        if (dwCounts[i] != 0) m_struThreadPool[dwKinds[i]].dwMaxCount = dwCounts[i];
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// local configuration

BOOL CCoreGlobalCtrlBase::SetSDKLocalCfg(DWORD dwType, const void* pInBuff)
{
    // The one null check for all the Set helpers below, which copy from the buffer without testing
    // it. A helper called from elsewhere needs the same check first. The buffer's size is not
    // passed, so it must hold the whole record of its type.
    if (pInBuff == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, pInBuff == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE: return SetPortRangeCfg(FALSE, pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: return SetPortRangeCfg(TRUE, pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_PROXY: return SetProxyCfg(pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_LOG_CALLBACK: return SetLogCallBackCfg(pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT: return SetCharConvertCfg(pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY: return SetSSLVerifyCfg(pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX: return SetPortMultiplexCfg(pInBuff);
    case ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH: return SetModeSwitchCfg(pInBuff);
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
}

// Mirrors SetSDKLocalCfg: the null check here covers the Get helpers, and the caller's buffer must
// have room for the full record of the type. The log callback has no case, so asking for it ends
// in the default branch with CORE_ERR_PARAM.
BOOL CCoreGlobalCtrlBase::GetSDKLocalCfg(DWORD dwType, void* pOutBuff)
{
    if (pOutBuff == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    switch (dwType) {
    case ENUM_COREBASE_LOCAL_CFG_TCP_PORT_RANGE: return GetPortRangeCfg(FALSE, pOutBuff);
    case ENUM_COREBASE_LOCAL_CFG_UDP_PORT_RANGE: return GetPortRangeCfg(TRUE, pOutBuff);
    // Accepted as a success, but nothing is written: the caller's buffer keeps what it held.
    case ENUM_COREBASE_LOCAL_CFG_RESERVED_8: return TRUE;
    case ENUM_COREBASE_LOCAL_CFG_CHAR_CONVERT: return GetCharConvertCfg(pOutBuff);
    case ENUM_COREBASE_LOCAL_CFG_PROXY: return GetProxyCfg(pOutBuff);
    case ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY: return GetSSLVerifyCfg(pOutBuff);
    case ENUM_COREBASE_LOCAL_CFG_PORT_MULTIPLEX: return GetPortMultiplexCfg(pOutBuff);
    case ENUM_COREBASE_LOCAL_CFG_MODE_SWITCH: return GetModeSwitchCfg(pOutBuff);
    default:
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSDKLocalCfg, Invalid dwType[%d]", (int)dwType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
}

// Serves both protocols, with bUdp choosing the range, the pool and the flag. A valid range is
// stored, its pool is built, and then the range is marked as set; 0 to 0 withdraws the range
// instead.
BOOL CCoreGlobalCtrlBase::SetPortRangeCfg(BOOL bUdp, const void* pInBuff)
{
    CORE_PORT_RANGE struRange;
    memcpy(&struRange, pInBuff, sizeof(struRange));
    // Refuses a reversed range, such as 6000 to 5000, and one that starts at 0 but ends higher,
    // such as 0 to 5000. The pair 0 and 0 passes, as it is the request to clear. A single port,
    // such as 5000 to 5000, is valid.
    if (struRange.wMinPort > struRange.wMaxPort || (struRange.wMinPort == 0 && struRange.wMaxPort != 0)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // The range has to be stored before the pool is built, because CreateTcpPortPool and
    // CreateUdpPortPool take no arguments and read it back through the range getters.
    if (bUdp) {
        SetUdpPortRange(struRange.wMinPort, struRange.wMaxPort);
    } else {
        SetTcpPortRange(struRange.wMinPort, struRange.wMaxPort);
    }
    // Clearing must return here: the create calls below answer -1 for a range with port 0 in it,
    // so going on would turn the request into a failure.
    if (struRange.wMinPort == 0 && struRange.wMaxPort == 0) {
        if (bUdp) {
            // The flag goes down before the pool is emptied, the reverse of the order used when a
            // range is set, so it is not left up over a pool that has been cleaned.
            m_bUdpRangeSet.store(0);
            CleanupUdpPortPool();
        } else {
            m_bTcpRangeSet.store(0);
            CleanupTcpPortPool();
        }
        return TRUE;
    }
    // The create calls return 0 for success, unlike the BOOL methods around them, hence the
    // comparison with 0.
    if ((bUdp ? CreateUdpPortPool() : CreateTcpPortPool()) != 0) {
        LogModule_Print(LOG_LEVEL_DBG, bUdp ? "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateUdpPortPool failed"
                                            : "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreateTcpPortPool failed");
        return FALSE;
    }
    (bUdp ? m_bUdpRangeSet : m_bTcpRangeSet).store(1);
    return TRUE;
}

// Returns the stored range, not the state of the pool; after a clear both ends read 0.
BOOL CCoreGlobalCtrlBase::GetPortRangeCfg(BOOL bUdp, void* pOutBuff)
{
    CORE_PORT_RANGE struRange;
    if (bUdp) {
        GetUdpPortRange(&struRange.wMinPort, &struRange.wMaxPort);
    } else {
        GetTcpPortRange(&struRange.wMinPort, &struRange.wMaxPort);
    }
    memcpy(pOutBuff, &struRange, sizeof(struRange));
    return TRUE;
}

// Replaces the whole proxy table in one copy. To change a single entry a caller must read the
// table with GetProxyCfg, edit it and set it again, or the other entries are overwritten.
BOOL CCoreGlobalCtrlBase::SetProxyCfg(const void* pInBuff)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    memcpy(&m_struProxy, pInBuff, sizeof(m_struProxy));
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetProxyCfg(void* pOutBuff)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    memcpy(pOutBuff, &m_struProxy, sizeof(m_struProxy));
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::SetLogCallBackCfg(const void* pInBuff)
{
    CORE_LOG_CALLBACK_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    {
        // The inner block ends the hold on m_csConfig before PushLogSettings and
        // CoreBase_SetLogCallBack are called, so neither runs with the configuration lock held.
        qmt::qmt_lock_guard lock(m_csConfig.native());
        m_struLogCallBack.wMaxLogFileReserved = struCfg.wMaxLogFileReserved;
        m_struLogCallBack.byLogCallbackLevel = struCfg.byLogCallbackLevel;
        m_struLogCallBack.fnLogCallBack = struCfg.fnLogCallBack;
        m_struLogCallBack.pUserData = struCfg.pUserData;
    }
    // A second copy of the value, kept as an atomic so that GetLogFileReserve can read it without
    // the lock. Both copies must be changed together.
    m_wLogFileReserve.store(struCfg.wMaxLogFileReserved);
    PushLogSettings();
    // The result is that of installing the callback. The settings above are already stored by then
    // and stay so if it is FALSE.
    return CoreBase_SetLogCallBack(struCfg.byLogCallbackLevel,
                                   reinterpret_cast<COREBASE_LOG_CALLBACK>(struCfg.fnLogCallBack), struCfg.pUserData);
}

BOOL CCoreGlobalCtrlBase::SetCharConvertCfg(const void* pInBuff)
{
    CORE_CHAR_CONVERT_CFG struCfg;
    memcpy(&struCfg, pInBuff, sizeof(struCfg));
    m_fnCharConvert.store(struCfg.fnConvert);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetCharConvertCfg(void* pOutBuff)
{
    // The record consists of the function pointer alone, so it is rebuilt from the atomic and
    // needs no lock.
    CORE_CHAR_CONVERT_CFG struCfg = {m_fnCharConvert.load()};
    memcpy(pOutBuff, &struCfg, sizeof(struCfg));
    return TRUE;
}

// This record is guarded by the OpenSSL lock, not by m_csConfig. Without that lock nothing is
// changed and FALSE is returned.
BOOL CCoreGlobalCtrlBase::SetSSLVerifyCfg(const void* pInBuff)
{
    if (!SSLLibLock()) return FALSE;
    memcpy(&m_struSSLVerify, pInBuff, sizeof(m_struSSLVerify));
    // The caller's text may fill the whole array without a terminator; ending it here keeps the
    // strlen below inside the array.
    m_struSSLVerify.szCADir[sizeof(m_struSSLVerify.szCADir) - 1] = '\0';
    // The separator is added only to a non-empty path that lacks one: "/etc/ca" has length 7, so
    // '/' goes to index 7 and the terminator to index 8. An empty path stays empty, since adding
    // '/' would turn it into the root directory. With the limit of 254, the highest index written
    // is 255.
    size_t nLen = strlen(m_struSSLVerify.szCADir);
    // The SSL layer joins file names to the directory, so it must end in a separator.
    if (nLen > 0 && nLen <= 254 && m_struSSLVerify.szCADir[nLen - 1] != '/' &&
        m_struSSLVerify.szCADir[nLen - 1] != '\\') {
        m_struSSLVerify.szCADir[nLen] = '/';
        m_struSSLVerify.szCADir[nLen + 1] = '\0';
    }
    // Called while the lock is still held, so the record cannot be replaced through this method
    // until the change has been handled. Its result is returned, but the new record stays stored
    // either way.
    BOOL bRet = LocalCfgChanged(ENUM_COREBASE_LOCAL_CFG_SSL_VERIFY);
    SSLLibUnlock();
    return bRet;
}

BOOL CCoreGlobalCtrlBase::GetSSLVerifyCfg(void* pOutBuff)
{
    // Written under the OpenSSL lock; the SSL layer already holds it (it is recursive)
    // when it reads the record, other readers take it here.
    BOOL bLocked = SSLLibLock();
    memcpy(pOutBuff, &m_struSSLVerify, sizeof(m_struSSLVerify));
    if (bLocked) SSLLibUnlock();
    return TRUE;
}

// Any non-zero value turns multiplexing on. The lists are created or deleted first and the switch
// is stored last, so after a failure GetPortMultiplexCfg still reports the earlier value.
BOOL CCoreGlobalCtrlBase::SetPortMultiplexCfg(const void* pInBuff)
{
    DWORD dwSwitch;
    memcpy(&dwSwitch, pInBuff, sizeof(dwSwitch));
    if (dwSwitch != 0) {
        if (!CreatPortMultiList()) {
            LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, CreatPortMultiList failed");
            return FALSE;
        }
    } else if (!DestroyPortMultiList()) {
        LogModule_Print(LOG_LEVEL_DBG, "CCoreGlobalCtrlBase::SetSDKLocalCfg, DestroyPortMultiList failed");
        return FALSE;
    }
    // Stored as given, not reduced to 1: a caller that sets 5 reads back 5.
    m_bUsePortMulti.store(dwSwitch);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetPortMultiplexCfg(void* pOutBuff)
{
    DWORD dwValue = m_bUsePortMulti.load();
    memcpy(pOutBuff, &dwValue, sizeof(dwValue));
    return TRUE;
}

// A non-zero value has an effect in this class too: SetConnectTimeOut then refuses every call with
// CORE_ERR_FUNCTION_INVALID.
BOOL CCoreGlobalCtrlBase::SetModeSwitchCfg(const void* pInBuff)
{
    DWORD dwSwitch;
    memcpy(&dwSwitch, pInBuff, sizeof(dwSwitch));
    m_dwModeSwitch.store(dwSwitch);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetModeSwitchCfg(void* pOutBuff)
{
    DWORD dwValue = m_dwModeSwitch.load();
    memcpy(pOutBuff, &dwValue, sizeof(dwValue));
    return TRUE;
}

// ---------------------------------------------------------------------------
// settings

CORE_THREADPOOL_PARAM* CCoreGlobalCtrlBase::GetThreadPoolParam(CORE_THREADPOOL_PARAM* pOut, int32_t iKind)
{
    // Returns the caller's own pointer in every case, null included, so the result does not tell
    // success from failure.
    if (pOut == nullptr) return pOut;
    // The kind is signed and used as an index, so both ends are tested. A bad kind raises the
    // assertion and yields a record of zeros, never an entry outside the table.
    if (iKind < 0 || iKind >= COREBASE_THREADPOOL_KIND_COUNT) {
        Utils_Assert();
        memset(pOut, 0, sizeof(*pOut));
        return pOut;
    }
    qmt::qmt_lock_guard lock(m_csConfig.native());
    *pOut = m_struThreadPool[iKind];
    return pOut;
}

CORE_ABILITY_CFG* CCoreGlobalCtrlBase::GetAbility(CORE_ABILITY_CFG* pOut)
{
    if (pOut == nullptr) return pOut;
    // Clears the record first so that whatever it holds besides the four values below reads as
    // zero.
    memset(pOut, 0, sizeof(*pOut));
    pOut->dwMaxMqttConnection = m_dwMaxMqttConnection.load();
    pOut->dwMqttFrameBudgetMB = m_dwMqttFrameBudgetMB.load();
    pOut->dwMqttFrameTimeOut = m_dwMqttFrameTimeOut.load();
    pOut->dwMqttOutputCapKB = m_dwMqttOutputCapKB.load();
    return pOut;
}

// Out-of-range times are pulled to the nearest limit instead of being refused, so the caller gets
// TRUE even when the stored time differs from the one passed. dwSecond is stored without limits.
BOOL CCoreGlobalCtrlBase::SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond)
{
    if (m_dwModeSwitch.load() != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetConnectTimeOut, NET_SDK_ERR_FUNCTION_INVALID");
        CoreBase_SetLastError(CORE_ERR_FUNCTION_INVALID);
        return FALSE;
    }
    if (dwTimeOut < COREBASE_MIN_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MIN_CONNECT_TIMEOUT;
    if (dwTimeOut > COREBASE_MAX_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MAX_CONNECT_TIMEOUT;
    m_dwConnectTimeOut.store(dwTimeOut);
    m_dwConnectSecond.store(dwSecond);
    return TRUE;
}

// Either pointer may be null when the caller wants only one of the values; the result is 0 in all
// cases.
int32_t CCoreGlobalCtrlBase::GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond)
{
    if (pTimeOut != nullptr) *pTimeOut = m_dwConnectTimeOut.load();
    if (pSecond != nullptr) *pSecond = m_dwConnectSecond.load();
    return 0;
}

// Has a lower limit only: a shorter time, 0 included, becomes COREBASE_MIN_RECV_TIMEOUT, and a
// long one is kept as passed.
BOOL CCoreGlobalCtrlBase::SetRecvTimeOut(DWORD dwTimeOut)
{
    m_dwRecvTimeOut.store(dwTimeOut < COREBASE_MIN_RECV_TIMEOUT ? COREBASE_MIN_RECV_TIMEOUT : dwTimeOut);
    return TRUE;
}

DWORD CCoreGlobalCtrlBase::GetRecvTimeOut() { return m_dwRecvTimeOut.load(); }

BOOL CCoreGlobalCtrlBase::SetUseNagle(DWORD dwUse)
{
    m_bUseNagle.store(dwUse);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::GetUseNagle(DWORD* pOut)
{
    if (pOut == nullptr) return FALSE;
    *pOut = m_bUseNagle.load();
    return TRUE;
}

// Collects the wishes of several callers before the pools are made: each limit can only grow, so a
// later, smaller request cannot shrink what an earlier one needs.
BOOL CCoreGlobalCtrlBase::SetMemPoolParam(DWORD dwKind, const CORE_MEMPOOL_PARAM* pParam)
{
    // With pools switched off there is nothing to size, so the call succeeds without looking at
    // its arguments and stores nothing.
    if (!IsUseMemPool()) return TRUE;
    // CreateGlobalMemoryPool copies the parameters when it makes the pools; a change after that
    // would have no effect on them and is refused.
    if (m_struMemPools.IsCreated()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, m_bCreateMemPoolSucc is TRUE");
        return FALSE;
    }
    if (dwKind >= COREBASE_MEMPOOL_KIND_COUNT || pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::SetMemPoolParam, Invalid enumDefaultMemPool[%d]",
                        (int)dwKind);
        return FALSE;
    }
    qmt::qmt_lock_guard lock(m_csConfig.native());
    CORE_MEMPOOL_PARAM& struEntry = m_struMemPoolParam[dwKind];
    // Each limit is compared on its own. An entry of size 512, count 10, maximum 100 that meets a
    // request of 256, 20, 100 becomes 512, 20, 100.
    if (pParam->dwMaxMemberSize > struEntry.dwMaxMemberSize) struEntry.dwMaxMemberSize = pParam->dwMaxMemberSize;
    if (pParam->dwOnceAllocCount > struEntry.dwOnceAllocCount) struEntry.dwOnceAllocCount = pParam->dwOnceAllocCount;
    if (pParam->dwMaxAllocCount > struEntry.dwMaxAllocCount) struEntry.dwMaxAllocCount = pParam->dwMaxAllocCount;
    return TRUE;
}

// Returns a copy made under the lock, so the caller can use it freely afterwards. An unknown kind
// gives all zeros, with no log line or last error.
CORE_MEMPOOL_PARAM CCoreGlobalCtrlBase::GetMemPoolParam(DWORD dwKind)
{
    CORE_MEMPOOL_PARAM struParam = {0, 0, 0, 0, 0};
    if (dwKind >= COREBASE_MEMPOOL_KIND_COUNT) return struParam;
    qmt::qmt_lock_guard lock(m_csConfig.native());
    struParam = m_struMemPoolParam[dwKind];
    return struParam;
}

// Only stores the two ends, under one lock so that a reader never gets the minimum of one range
// with the maximum of another. It checks nothing and does not touch the pool; SetPortRangeCfg does
// both.
void CCoreGlobalCtrlBase::SetTcpPortRange(WORD wMin, WORD wMax)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    m_struTcpRange = {wMin, wMax};
}

void CCoreGlobalCtrlBase::GetTcpPortRange(WORD* pMin, WORD* pMax)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    if (pMin != nullptr) *pMin = m_struTcpRange.wMinPort;
    if (pMax != nullptr) *pMax = m_struTcpRange.wMaxPort;
}

void CCoreGlobalCtrlBase::SetUdpPortRange(WORD wMin, WORD wMax)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    m_struUdpRange = {wMin, wMax};
}

void CCoreGlobalCtrlBase::GetUdpPortRange(WORD* pMin, WORD* pMax)
{
    qmt::qmt_lock_guard lock(m_csConfig.native());
    if (pMin != nullptr) *pMin = m_struUdpRange.wMinPort;
    if (pMax != nullptr) *pMax = m_struUdpRange.wMaxPort;
}

// The handle is simply the index into the proxy table, from 0 to COREBASE_PROXY_COUNT - 1. The
// entry is copied out, so a later SetProxyCfg does not alter what the caller holds.
BOOL CCoreGlobalCtrlBase::GetProxyByID(int32_t iHandle, CORE_PROXY_PARAM* pOut)
{
    if (iHandle < 0 || iHandle >= COREBASE_PROXY_COUNT || pOut == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetProxyByID, Invalid iHandle[%d]", iHandle);
        return FALSE;
    }
    qmt::qmt_lock_guard lock(m_csConfig.native());
    memcpy(pOut, &m_struProxy.struProxy[iHandle], sizeof(*pOut));
    return TRUE;
}

CORE_CHAR_CONVERT_FN CCoreGlobalCtrlBase::GetCharConvertFunc() { return m_fnCharConvert.load(); }

WORD CCoreGlobalCtrlBase::GetLogFileReserve() { return m_wLogFileReserve.load(); }

// Turns the stored "no pool" flag round: 0 stored gives 1 here.
DWORD CCoreGlobalCtrlBase::IsUseMemPool() { return m_bNoMemPool.load() ? 0 : 1; }

DWORD CCoreGlobalCtrlBase::IsUseAsyncIO() { return m_bUseAsyncIO.load(); }

DWORD CCoreGlobalCtrlBase::GetModeSwitch() { return m_dwModeSwitch.load(); }

void CCoreGlobalCtrlBase::SetAsyncIO(DWORD dwUse) { m_bUseAsyncIO.store(dwUse); }

const char* CCoreGlobalCtrlBase::GetCipherList() { return g_szCoreCipherList; }

}  // namespace Kavrin

/*
 * Runs alarm listeners as members of an index table, where each server owns one server link and
 * two thread pools. A manager refuses an address already in use, then passes the listen parameter
 * on to a server's Start, which copies it, makes the pools and creates the link last. Incoming
 * messages reach the server through a static callback that carries the object's pointer. Stopping
 * sets a flag, waits for running alarms, destroys the link and only then the pools. The link
 * handle is shared between senders and shutdown under a reader-writer lock, and managers reach
 * servers only under the table's slot locks.
 */
#include "alarm/ListenServer.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "CoreUtils.h"
#include "alarm/PubUtils.h"
#include "link/server/ServerLinkInterface.h"

namespace {

// IsSameAddr lets this text on either side match every IP of the same port and kind.
const char kAnyIPv4[] = "0.0.0.0";

// The initializers are positional, so their order must follow the members of AMS_SERVER_LINK_OPS.
const AMS_SERVER_LINK_OPS kCoreServerLinkOps = {
    &CoreBase_CreateServerLink,
    &CoreBase_DestroyServerLink,
    &CoreBase_ServerLinkSendData,
    &CoreBase_CloseAcceptHandle,
    &CoreBase_MqttServerAckPublish,
    &CoreBase_MqttServerTakePayload,
    &CoreBase_MqttServerAckPublishAfterAnswer,
};

// Only the pointer is kept, so a table given to SetServerLinkOps must stay alive as long as
// servers may call through it.
std::atomic<const AMS_SERVER_LINK_OPS*> g_pServerLinkOps{&kCoreServerLinkOps};

// Keeps the calling thread's last error across table walks that set it on free slots.
class CKeepLastError {
public:
    // The code is captured here and put back when the scope ends, early returns included. An error
    // meant for the caller must therefore be set after the object is gone.
    CKeepLastError() : m_dwError(CoreBase_GetLastError()) {}
    ~CKeepLastError() { CoreBase_SetLastError(m_dwError); }

private:
    DWORD m_dwError;
};

// Writes exactly nSize bytes: at most nSize - 1 of text, then zeros to the end, so the result is
// terminated and no old bytes remain. With nSize 4, "abcdef" becomes "abc" and one zero. nSize
// must be at least 1, because nSize - 1 would wrap at 0.
void CopyText(char* pDst, const char* pSrc, size_t nSize)
{
    const size_t n = strnlen(pSrc, nSize - 1);
    memcpy(pDst, pSrc, n);
    memset(pDst + n, 0, nSize - n);
}

// The TCP address a listener of this parameter takes.
void AddrOfListenParam(const AMS_LISTEN_PARAM* pParam, AMS_SERVER_ADDR* pAddr)
{
    memset(pAddr, 0, sizeof(*pAddr));
    CopyText(pAddr->szIP, pParam->szIP, sizeof(pAddr->szIP));
    pAddr->wPort = pParam->wPort;
    pAddr->dwKind = AMS_SERVER_KIND_TCP;
}

}  // namespace

// ---------------------------------------------------------------------------
// CBaseServer

CBaseServer::CBaseServer() : m_dwAlarmCount(0)
{
    memset(&m_struAddr, 0, sizeof(m_struAddr));
    memset(m_szStartTime, 0, sizeof(m_szStartTime));
}

CBaseServer::~CBaseServer() = default;

BOOL CBaseServer::CheckResource() { return CMemberBase::CheckResource(); }

// The start parameter is not used at this level. The count is cleared before the server can
// receive anything, and the start time is stamped only once StartServer has succeeded.
BOOL CBaseServer::Start(uint64_t /*ullStartParam*/)
{
    ResetAlarmCount();
    if (!CheckResource()) {
        return CORE_FAIL(CORE_ERR_PARAM, "[%d]CBaseServer::Start, CheckResource Failed", Index());
    }
    if (!StartServer()) {
        return CORE_FAIL(CORE_ERR_PARAM, "[%d]CBaseServer::Start, StartServer Failed", Index());
    }
    StampStartTime();
    return TRUE;
}

BOOL CBaseServer::Stop()
{
    if (!CheckResource()) return FALSE;
    if (!StopServer()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CBaseServer::Stop, StopServer Failed", Index());
        return FALSE;
    }
    return TRUE;
}

// Port and kind must be equal; the IPs must then be the same text, or one of them the wildcard. A
// wildcard listener on port 7200 thus clashes with a specific IP on 7200, but not with one on
// 7201.
BOOL CBaseServer::IsSameAddr(const AMS_SERVER_ADDR* pAddr)
{
    if (pAddr == nullptr) return FALSE;
    if (pAddr->wPort != m_struAddr.wPort || pAddr->dwKind != m_struAddr.dwKind) return FALSE;
    if (strncmp(pAddr->szIP, m_struAddr.szIP, AMS_SERVER_IP_LEN) == 0) return TRUE;
    return strncmp(pAddr->szIP, kAnyIPv4, AMS_SERVER_IP_LEN) == 0 ||
           strncmp(m_struAddr.szIP, kAnyIPv4, AMS_SERVER_IP_LEN) == 0;
}

void CBaseServer::SetAddr(const AMS_SERVER_ADDR* pAddr)
{
    if (pAddr == nullptr) return;
    CopyText(m_struAddr.szIP, pAddr->szIP, sizeof(m_struAddr.szIP));
    m_struAddr.wPort = pAddr->wPort;
    m_struAddr.dwKind = pAddr->dwKind;
}

void CBaseServer::GetAddr(AMS_SERVER_ADDR* pAddr)
{
    if (pAddr != nullptr) memcpy(pAddr, &m_struAddr, sizeof(*pAddr));
}

void CBaseServer::GetStartTime(char* pBuf, DWORD dwSize)
{
    if (pBuf == nullptr || dwSize == 0) return;
    // CopyText fills the whole size it is given, so the smaller of the two buffers is passed. A
    // larger caller buffer keeps its bytes beyond that point.
    CopyText(pBuf, m_szStartTime, dwSize < sizeof(m_szStartTime) ? dwSize : sizeof(m_szStartTime));
}

void CBaseServer::StampStartTime() { PUB_GetLocalTimeString(m_szStartTime, sizeof(m_szStartTime)); }

// ---------------------------------------------------------------------------
// CBaseServerManager

CBaseServerManager::CBaseServerManager(DWORD dwTotalNum) : CMemberMgrBase(dwTotalNum) {}

CBaseServerManager::~CBaseServerManager()
{
    CKeepLastError keep;
    // An exception that left a destructor would end the process, so it stops here.
    try {
        const DWORD dwTotal = GetMaxNum();
        // The walk ends as soon as no members are left instead of trying the remaining free slots.
        for (DWORD i = 0; i < dwTotal && GetMemberNum() > 0; ++i) {
            CBaseServerManager::Destroy((int32_t)i);
        }
    } catch (...) {
        Utils_Assert();
    }
}

BOOL CBaseServerManager::CheckResource() { return CMemberMgrBase::CheckResource(); }

int32_t CBaseServerManager::Create(uint64_t ullCreateParam, uint64_t ullStartParam)
{
    return AllocIndex2(ullCreateParam, ullStartParam);
}

BOOL CBaseServerManager::Destroy(int32_t iIndex) { return FreeIndex(iIndex, TRUE); }

// Compares the address with each occupied slot, holding that slot's lock only for the comparison,
// and stops at the first match. The answer is TRUE when the address is taken, with CORE_ERR_PARAM
// as the last error.
BOOL CBaseServerManager::IsAddressUsed(const AMS_SERVER_ADDR* pAddr)
{
    const DWORD dwTotal = GetMaxNum();
    BOOL bUsed = FALSE;
    {
        // This inner scope must close before CORE_ERR_PARAM is set below; otherwise the guard's
        // destructor would overwrite that code with the old one.
        CKeepLastError keep;
        for (DWORD i = 0; i < dwTotal && !bUsed; ++i) {
            if (!LockMember((int32_t)i)) continue;
            // A member that is not a CBaseServer gives null here and counts as not using the
            // address.
            CBaseServer* pServer = dynamic_cast<CBaseServer*>(GetMember((int32_t)i));
            bUsed = pServer != nullptr && pServer->IsSameAddr(pAddr);
            UnlockMember((int32_t)i);
        }
    }
    if (bUsed) CoreBase_SetLastError(CORE_ERR_PARAM);
    return bUsed;
}

// Calls OnIndex for every slot number, free ones included, and takes no lock. An override has to
// lock the slot before it touches the member.
void CBaseServerManager::WalkIndexes()
{
    const DWORD dwTotal = GetMaxNum();
    for (DWORD i = 0; i < dwTotal; ++i) OnIndex((int32_t)i);
}

void CBaseServerManager::OnIndex(int32_t /*iIndex*/) {}

void CBaseServerManager::PrintServers() { PrintServerLines("ServerManager: ", false); }

// Writes a count line, then one line per server under that slot's read lock. The count is read
// before the walk, so it can differ from the number of lines when servers come or go meanwhile.
void CBaseServerManager::PrintServerLines(const char* pPrefix, bool bCounts)
{
    CKeepLastError keep;
    CoreBase_WriteLogRaw("%sServerCount[%d]", pPrefix, (int)GetMemberNum());
    const DWORD dwTotal = GetMaxNum();
    for (DWORD i = 0; i < dwTotal; ++i) {
        const int32_t iIndex = (int32_t)i;
        if (!ReadLockMember(iIndex)) continue;
        CBaseServer* pServer = dynamic_cast<CBaseServer*>(GetMember(iIndex));
        if (pServer != nullptr) {
            AMS_SERVER_ADDR struAddr;
            char szTime[AMS_SERVER_TIME_LEN];
            pServer->GetAddr(&struAddr);
            pServer->GetStartTime(szTime, sizeof(szTime));
            // The longest text is "Type[-2147483648]", 17 characters and the terminator, so it is
            // not cut.
            char szKind[24];
            if (struAddr.dwKind == AMS_SERVER_KIND_TCP || struAddr.dwKind == AMS_SERVER_KIND_UDP) {
                snprintf(szKind, sizeof(szKind), "%s", struAddr.dwKind == AMS_SERVER_KIND_TCP ? "TCP" : "UDP");
            } else {
                snprintf(szKind, sizeof(szKind), "Type[%d]", (int)struAddr.dwKind);
            }
            // Stays empty when no counts are wanted, which leaves the %s at the end of the line
            // without output.
            char szCount[40] = "";
            if (bCounts) snprintf(szCount, sizeof(szCount), ", dwAlarmCount[%d]", (int)pServer->GetAlarmCount());
            CoreBase_WriteLogRaw("%siListenHandle[%d], %s, Addr[%s:%d], StartTime[%s]%s", pPrefix, iIndex, szKind,
                                 struAddr.szIP, (int)struAddr.wPort, szTime, szCount);
        }
        ReadUnlockMember(iIndex);
    }
}

namespace NETDovek {

// ---------------------------------------------------------------------------
// CCoreAMSServer: life cycle

void CCoreAMSServer::SetServerLinkOps(const AMS_SERVER_LINK_OPS* pOps)
{
    // Null brings back the built-in table. Each link call reads the pointer anew, so a handle made
    // through one table is destroyed through whichever is set at that time; change tables only
    // while no server holds a link.
    g_pServerLinkOps.store(pOps != nullptr ? pOps : &kCoreServerLinkOps);
}

const AMS_SERVER_LINK_OPS* CCoreAMSServer::GetServerLinkOps() { return g_pServerLinkOps.load(); }

CCoreAMSServer::CCoreAMSServer()
    : m_nCurrentPendingAlarmCount(0),
      m_iListenHandle(-1),
      m_hAlarmPool(nullptr),
      m_hClosePool(nullptr),
      m_bStopping(0),
      m_bQueueMutex(FALSE),
      m_nDroppedAlarms(0)
{
    memset(&m_struListenParam, 0, sizeof(m_struListenParam));
    // The flag records whether the mutex exists: CheckResource refuses a server without it, and
    // the destructor destroys it only when it was made.
    if (QMT_MutexCreate(&m_csQueue, 0) == 0) m_bQueueMutex = TRUE;
}

// A CMIRPAlarmServer runs this from its own destructor and again from the base destructor. The
// second pass finds handle -1 and null pools, so nothing is released twice. The link goes first
// because its callbacks need the pools.
void CCoreAMSServer::ReleaseForDestruction()
{
    try {
        ReleaseServerLink();
        ReleasePools();
        ForgetRefused();
    } catch (...) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::~CCoreAMSServer, Exception!!!", Index());
    }
}

CCoreAMSServer::~CCoreAMSServer()
{
    ReleaseForDestruction();
    if (m_bQueueMutex) {
        QMT_MutexDestroy(&m_csQueue);
        m_bQueueMutex = FALSE;
    }
}

BOOL CCoreAMSServer::CheckResource() { return CBaseServer::CheckResource() && m_bQueueMutex; }

BOOL CCoreAMSServer::IsSameAddr(const AMS_SERVER_ADDR* pAddr) { return CBaseServer::IsSameAddr(pAddr); }

// ullStartParam is the address of an AMS_LISTEN_PARAM. The structure is copied, so the caller's
// memory is needed only during this call.
BOOL CCoreAMSServer::Start(uint64_t ullStartParam)
{
    const AMS_LISTEN_PARAM* pStruTemp = reinterpret_cast<const AMS_LISTEN_PARAM*>((uintptr_t)ullStartParam);
    if (pStruTemp == nullptr) {
        return CORE_FAIL(CORE_ERR_PARAM, "[%d]CCoreAMSServer::Start, Invalid Param, pStruTemp is NULL!", Index());
    }
    if (!CheckResource()) {
        return CORE_FAIL(CORE_ERR_RESOURCE, "[%d]CBaseServer::Start, CheckResource Failed", Index());
    }
    memcpy(&m_struListenParam, pStruTemp, sizeof(m_struListenParam));
    // The text is later logged with %s and handed to the link as a C string, so it must end within
    // the array even if the caller filled it completely.
    m_struListenParam.szIP[sizeof(m_struListenParam.szIP) - 1] = '\0';
    ResetAlarmCount();
    // Clears the flag an earlier Stop left at 1, under which ServerLinkSendData refuses to send.
    // It has to happen before StartServer, since the link may call back as soon as it exists.
    m_bStopping.store(0);
    if (!StartServer()) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::Start, StartServer Failed, Addr[%s:%d]", Index(),
                          m_struListenParam.szIP, (int)m_struListenParam.wPort);
        return FALSE;
    }
    CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::Start, StartServer SUCC, Addr[%s:%d]", Index(),
                      m_struListenParam.szIP, (int)m_struListenParam.wPort);
    AMS_SERVER_ADDR struAddr;
    AddrOfListenParam(&m_struListenParam, &struAddr);
    // The address is published only after a successful start, so a failed attempt does not newly
    // claim it in IsSameAddr.
    SetAddr(&struAddr);
    return TRUE;
}

// Each failing step breaks out to one shared cleanup. Both pools are made before the link, so that
// they are ready when its first callback arrives.
BOOL CCoreAMSServer::StartServer()
{
    AMS_THREAD_CFG struThread;
    memset(&struThread, 0, sizeof(struThread));
    GetAMSGlobalCtrl()->GetThreadCfg(&struThread);

    BOOL bOk = FALSE;
    do {
        m_hAlarmPool = QMT_ThreadPoolFlex_Create((int32_t)struThread.dwAlarmThreadCount, AMS_ALARM_POOL_IDLE_MS,
                                                 &CCoreAMSServer::ThreadPoolAlarmProcessRoutine, AMS_ALARM_POOL_STACK);
        if (m_hAlarmPool == nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CCoreAMSServer::StartServer, QMT_ThreadPoolFlex_Create AlarmProcess Failed!",
                              Index());
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            break;
        }
        m_hClosePool = QMT_ThreadPoolFlex_Create((int32_t)struThread.dwOffThreadCount, AMS_ALARM_POOL_IDLE_MS,
                                                 &CCoreAMSServer::CloseAcceptHandle, AMS_CLOSE_POOL_STACK);
        if (m_hClosePool == nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_ERR,
                              "[%d]CCoreAMSServer::StartServer, QMT_ThreadPoolFlex_Create CloseAccept Failed", Index());
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            break;
        }
        if (!CreateServerLink()) {
            CoreBase_WriteLog(LOG_LEVEL_ERR, "[%d]CCoreAMSServer::StartServer, CreateServerLink Failed", Index());
            break;
        }
        bOk = TRUE;
    } while (false);

    if (!bOk) {
        // The cleanup calls may change the last error, so the code of the step that failed is
        // saved and put back for the caller.
        const DWORD dwError = CoreBase_GetLastError();
        ReleasePools();
        // CreateServerLink stores a handle only when it succeeds, so on this path there is
        // normally no link left to destroy.
        ReleaseServerLink();
        CoreBase_SetLastError(dwError);
        return FALSE;
    }
    // CCoreAMSServer::Start does not go through CBaseServer::Start, so the time is stamped here.
    StampStartTime();
    CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::StartServer, SUCC, Addr[%s:%d], dwTimeOut[%d]s", Index(),
                      m_struListenParam.szIP, (int)m_struListenParam.wPort, (int)m_struListenParam.dwTimeOut);
    return TRUE;
}

BOOL CCoreAMSServer::CreateServerLink()
{
    SERVER_LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Points into this object's own copy, which lives as long as the server does, not into the
    // caller's structure.
    struCond.pLocalIP = m_struListenParam.szIP;
    struCond.wPort = m_struListenParam.wPort;
    struCond.byProType = SERVER_LINK_PRO_MQTT;
    // The parameter is in seconds and the link takes milliseconds: 30 becomes 30000, and 0 selects
    // AMS_DEFAULT_RECV_TIMEOUT_S.
    const DWORD dwTimeOut = m_struListenParam.dwTimeOut != 0 ? m_struListenParam.dwTimeOut : AMS_DEFAULT_RECV_TIMEOUT_S;
    struCond.dwRecvTimeOut = dwTimeOut * 1000;
    struCond.dwSendMult = AMS_SERVER_LINK_BUFFER;
    struCond.dwRecvMult = AMS_SERVER_LINK_BUFFER;
    struCond.fnDataCallBack = &CCoreAMSServer::ServerLinkDataCallback;
    // The link holds a bare pointer to this object, so it must be destroyed before the object is.
    struCond.pUserData = this;

    const int32_t iHandle = GetServerLinkOps()->fnCreate(&struCond);
    CoreBase_WriteLog(LOG_LEVEL_DBG,
                      "[%d]CCoreAMSServer::CreateServerLink, CoreBase_CreateServerLink, iHandle[%d], Addr[%s:%d]",
                      Index(), (int)iHandle, m_struListenParam.szIP, (int)m_struListenParam.wPort);
    if (iHandle < 0) return FALSE;
    // Until the handle is stored, ServerLinkSendData sees -1 and refuses with CORE_ERR_ORDER. A
    // negative result from the link never gets this far.
    std::unique_lock<std::shared_mutex> guard(m_rwLink);
    m_iListenHandle.store(iHandle);
    return TRUE;
}

// The link knows only a plain function and a void pointer, so this static method turns the pointer
// back into the server and forwards the message. The cast relies on CreateServerLink having stored
// a CCoreAMSServer pointer.
int32_t CCoreAMSServer::ServerLinkDataCallback(void* pUserData, SERVER_LINK_MSG* pMsg)
{
    CCoreAMSServer* pThis = static_cast<CCoreAMSServer*>(pUserData);
    if (pThis == nullptr) {
        Utils_Assert();
        return 0;
    }
    return (int32_t)pThis->RecvDataCallback(pMsg);
}

// The result is TRUE whatever state the server was in; on a server without link and pools, the
// release steps find nothing to do.
BOOL CCoreAMSServer::Stop()
{
    // First, so that callbacks still arriving and alarm tasks still running do nothing.
    m_bStopping.store(1);
    // Alarms handed to the host are acknowledged before the devices' connections close.
    WaitRunningAlarms();
    StopServer();
    CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::Stop, SUCC, Addr[%s:%d], m_nCurrentPendingAlarmCount[%d]",
                      Index(), m_struListenParam.szIP, (int)m_struListenParam.wPort,
                      (int)QMT_AtomicAdd(&m_nCurrentPendingAlarmCount, 0));
    return TRUE;
}

// The link must go before the pools: a callback arriving after them would have no pool to hand its
// work to.
BOOL CCoreAMSServer::StopServer()
{
    // Every device connection ends and the link calls back no more once this returns.
    ReleaseServerLink();
    // Running tasks finish; queued ones are handed back by the pools and freed.
    ReleasePools();
    ForgetRefused();
    return TRUE;
}

void CCoreAMSServer::ReleaseServerLink()
{
    int32_t iHandle = -1;
    {
        // The exclusive lock waits for senders still inside the link, and the exchange gives the
        // handle to just one caller, so it is destroyed once.
        std::unique_lock<std::shared_mutex> guard(m_rwLink);
        iHandle = m_iListenHandle.exchange(-1);
    }
    // Called with the lock released. A callback that tries to send during the destruction can then
    // take the lock, see -1 and return, instead of blocking on this thread.
    if (iHandle >= 0) GetServerLinkOps()->fnDestroy((DWORD)iHandle);
}

// Each pool pointer is cleared after its pool is destroyed, which makes a repeated call harmless.
void CCoreAMSServer::ReleasePools()
{
    if (m_hAlarmPool != nullptr) {
        m_nDroppedAlarms = 0;
        QMT_ThreadPoolFlex_DestroyDiscard(m_hAlarmPool, DropQueuedAlarm);
        m_hAlarmPool = nullptr;
        if (m_nDroppedAlarms > 0) {
            // Queued alarms that were dropped will not finish and lower the count themselves, so
            // they are taken off together: 5 pending with 3 dropped leaves 2.
            QMT_AtomicAdd(&m_nCurrentPendingAlarmCount, -m_nDroppedAlarms);
            CoreBase_WriteLog(LOG_LEVEL_DBG, "[%d]CCoreAMSServer::StopServer, Free Queued Alarm, nCount[%d]", Index(),
                              (int)m_nDroppedAlarms);
        }
    }
    if (m_hClosePool != nullptr) {
        QMT_ThreadPoolFlex_DestroyDiscard(m_hClosePool, DropQueuedClose);
        m_hClosePool = nullptr;
    }
}

void CCoreAMSServer::GetListenParam(AMS_LISTEN_PARAM* pParam)
{
    if (pParam != nullptr) memcpy(pParam, &m_struListenParam, sizeof(*pParam));
}

BOOL CCoreAMSServer::GetCurrentPendingAlarmCount(DWORD* pCount)
{
    if (pCount != nullptr) {
        // Adding 0 reads the counter atomically. A value below zero is reported as 0, and a null
        // pCount still gives TRUE.
        const int32_t iCount = QMT_AtomicAdd(&m_nCurrentPendingAlarmCount, 0);
        *pCount = iCount > 0 ? (DWORD)iCount : 0;
    }
    return TRUE;
}

BOOL CCoreAMSServer::ServerLinkSendData(SERVER_LINK_SEND_PARAM* pParam)
{
    // The shared lock is held through the send, so ReleaseServerLink cannot destroy the handle in
    // the middle of it, while several threads can still send at once. Shutdown therefore waits for
    // a send in progress.
    std::shared_lock<std::shared_mutex> guard(m_rwLink);
    const int32_t iHandle = m_iListenHandle.load();
    // During Stop the handle remains valid for a while, so the flag is tested as well; sends are
    // refused from the moment it is set.
    if (iHandle < 0 || m_bStopping.load() != 0) {
        return CORE_FAIL(
            CORE_ERR_ORDER,
            "[%d]CCoreAMSServer::ServerLinkSendData, CoreBase_ServerLinkSendData Failed, m_iListenHandle[%d], "
            "error[%d]",
            Index(), (int)iHandle, CORE_ERR_ORDER);
    }
    if (GetServerLinkOps()->fnSend((DWORD)iHandle, pParam) == -1) {
        CoreBase_WriteLog(
            LOG_LEVEL_ERR,
            "[%d]CCoreAMSServer::ServerLinkSendData, CoreBase_ServerLinkSendData Failed, m_iListenHandle[%d], "
            "error[%d]",
            Index(), (int)iHandle, (int)CoreBase_GetLastError());
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// CMIRPAlarmServer

CMIRPAlarmServer::CMIRPAlarmServer() = default;

CMIRPAlarmServer::~CMIRPAlarmServer()
{
    // The pools run this class's ProcessAlarm: they end before the object does.
    ReleaseForDestruction();
}

// ---------------------------------------------------------------------------
// Managers

CCoreAMSServerManager::CCoreAMSServerManager(DWORD dwTotalNum) : CBaseServerManager(dwTotalNum) {}

CCoreAMSServerManager::~CCoreAMSServerManager()
{
    // The servers stop while this class still exists.
    DestroyAll();
}

// Called from the destructors of this class and of the derived manager. After the first pass has
// emptied the table, the second ends at its loop condition.
void CCoreAMSServerManager::DestroyAll()
{
    CKeepLastError keep;
    try {
        const DWORD dwTotal = GetMaxNum();
        for (DWORD i = 0; i < dwTotal && GetMemberNum() > 0; ++i) Destroy((int32_t)i);
    } catch (...) {
        Utils_Assert();
    }
}

int32_t CCoreAMSServerManager::Create(uint64_t ullCreateParam, uint64_t ullStartParam)
{
    const AMS_LISTEN_PARAM* pListenParam = reinterpret_cast<const AMS_LISTEN_PARAM*>((uintptr_t)ullCreateParam);
    if (pListenParam == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSServerManager::Create, Invalid Param, pListenParam is NULL!");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    AMS_SERVER_ADDR struAddr;
    AddrOfListenParam(pListenParam, &struAddr);
    // Checked before a slot is taken, so a refused address leaves the table as it was.
    if (IsAddressUsed(&struAddr)) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CCoreAMSServerManager::Create, Server Address Used, Addr[%s:%d]",
                          struAddr.szIP, (int)struAddr.wPort);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // Without a separate start parameter the create parameter serves for both, as Start also
    // expects an AMS_LISTEN_PARAM and rejects null.
    return AllocIndex2(ullCreateParam, ullStartParam != 0 ? ullStartParam : ullCreateParam);
}

BOOL CCoreAMSServerManager::Destroy(int32_t iListenHandle) { return FreeIndex(iListenHandle, TRUE); }

// Runs fnRead on the server while its slot is read-locked, so fnRead must not keep the pointer for
// later use. FALSE means the slot could not be locked or holds no CCoreAMSServer. The caller's
// last error is unchanged either way.
template <typename Read>
BOOL CCoreAMSServerManager::ReadServer(int32_t iListenHandle, Read fnRead)
{
    CKeepLastError keep;
    if (!ReadLockMember(iListenHandle)) return FALSE;
    CCoreAMSServer* pServer = dynamic_cast<CCoreAMSServer*>(GetMember(iListenHandle));
    if (pServer != nullptr) fnRead(pServer);
    ReadUnlockMember(iListenHandle);
    return pServer != nullptr;
}

BOOL CCoreAMSServerManager::GetAlarmCount(int32_t iListenHandle, DWORD* pCount)
{
    if (pCount == nullptr) return FALSE;
    // On FALSE fnRead has not run, so *pCount keeps the caller's value.
    return ReadServer(iListenHandle, [pCount](CCoreAMSServer* pServer) { *pCount = pServer->GetAlarmCount(); });
}

BOOL CCoreAMSServerManager::GetPendingAlarmCount(int32_t iListenHandle, DWORD* pCount)
{
    if (pCount == nullptr) return FALSE;
    return ReadServer(iListenHandle,
                      [pCount](CCoreAMSServer* pServer) { pServer->GetCurrentPendingAlarmCount(pCount); });
}

void CCoreAMSServerManager::PrintParam(DWORD bFull)
{
    // The full form shares the base class's printer, with addresses, start times and alarm counts;
    // the short form below writes only handle and count.
    if (bFull) {
        PrintServerLines("CCoreAMSServerManager, ", true);
        return;
    }
    CKeepLastError keep;
    const DWORD dwTotal = GetMaxNum();
    for (DWORD i = 0; i < dwTotal; ++i) {
        const int32_t iIndex = (int32_t)i;
        if (!ReadLockMember(iIndex)) continue;
        CCoreAMSServer* pServer = dynamic_cast<CCoreAMSServer*>(GetMember(iIndex));
        if (pServer != nullptr) {
            CoreBase_WriteLog(LOG_LEVEL_DBG, "CCoreAMSServerManager::PrintParam, iListenHandle[%d], dwAlarmCount[%d]",
                              iIndex, (int)pServer->GetAlarmCount());
        }
        ReadUnlockMember(iIndex);
    }
}

CMIRPAMSServerManager::CMIRPAMSServerManager(DWORD dwTotalNum) : CCoreAMSServerManager(dwTotalNum) {}

CMIRPAMSServerManager::~CMIRPAMSServerManager()
{
    // The servers were made by this class: they go while it exists.
    DestroyAll();
}

// Decides the concrete server type behind this manager. The parameter is only tested for zero
// here; its content is read in Create and in the server's Start.
Kavrin::CMemberBase* CMIRPAMSServerManager::NewMemoryObject(uint64_t ullCreateParam)
{
    if (ullCreateParam == 0) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAMSServerManager::NewMemoryObject, pCond is NULL");
        return nullptr;
    }
    CMIRPAlarmServer* pServer = nullptr;
    try {
        // GetPoolIndex() goes to an operator new that takes an extra argument. Failure is handled
        // both as an exception and as a null result, and both end in CORE_ERR_RESOURCE.
        pServer = new (GetPoolIndex()) CMIRPAlarmServer();
    } catch (...) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAMSServerManager::NewMemoryObject, new CMIRPAlarmServer exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    if (pServer == nullptr) {
        CoreBase_WriteLog(LOG_LEVEL_ERR, "CMIRPAMSServerManager::NewMemoryObject, new CMIRPAlarmServer Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    return pServer;
}

}  // namespace NETDovek

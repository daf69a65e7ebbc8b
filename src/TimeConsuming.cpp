// Time-consumption probes and their table.
#include "TimeConsuming.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogModule.h"
#include "TimerProxy.h"

namespace Kavrin {

namespace {

// Room for a full line: a name of at most 255 characters and eight parts of at most 63 come to
// 759, plus the terminator.
constexpr size_t kLineLen = 1024;

}  // namespace

CTimeConsuming::CTimeConsuming(CTimeConsumingMgr* pMgr)
    : m_pMgr(pMgr), m_dwTagNum(0), m_dwValue(0), m_szName(nullptr), m_dwNameLen(0)
{
    for (DWORD i = 0; i < TIME_CONSUMING_MAX_TAGS; i++) {
        m_dwTagTime[i].store(0);
        m_dwTagCount[i].store(0);
    }
}

CTimeConsuming::~CTimeConsuming() { delete[] m_szName; }

void CTimeConsuming::Clear()
{
    for (DWORD i = 0; i < TIME_CONSUMING_MAX_TAGS; i++) {
        m_dwTagTime[i].store(0);
        m_dwTagCount[i].store(0);
    }
    m_dwTagNum = 0;
    m_dwValue = 0;
    delete[] m_szName;
    m_szName = nullptr;
    m_dwNameLen = 0;
}

// Takes the probe into use: checks the record, copies the name, then registers LogCallBack with
// the manager's proxy. The record is only read during the call, so the caller may free it and its
// name afterwards.
BOOL CTimeConsuming::Start(uint64_t ullStartParam)
{
    const auto* pParam = reinterpret_cast<const TIME_CONSUMING_PARAM*>(static_cast<uintptr_t>(ullStartParam));
    if (pParam == nullptr || pParam->szName == nullptr) return FALSE;
    // One character more than allowed is enough to tell 255 from too long, without reading the
    // rest of the name.
    const size_t dwNameLen = strnlen(pParam->szName, TIME_CONSUMING_NAME_MAX + 1);
    if (dwNameLen == 0 || dwNameLen > TIME_CONSUMING_NAME_MAX || pParam->dwValue == 0 || pParam->dwTagNum == 0 ||
        pParam->dwTagNum > TIME_CONSUMING_MAX_TAGS) {
        return FALSE;
    }
    if (m_pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimeConsuming::Start, GetTimeConsumingMgr Failed");
        return FALSE;
    }
    char* pName = new (std::nothrow) char[dwNameLen + 1];
    if (pName == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    memcpy(pName, pParam->szName, dwNameLen);
    pName[dwNameLen] = '\0';
    // The fields are filled before the registration, because the proxy may run LogCallBack as soon
    // as it has the slot.
    m_szName = pName;
    m_dwNameLen = (DWORD)dwNameLen;
    m_dwTagNum = pParam->dwTagNum;
    m_dwValue = pParam->dwValue;

    TIMER_PROXY_REGISTER struReg;
    memset(&struReg, 0, sizeof(struReg));
    // The probe's index in the manager doubles as its slot in the proxy. The proxy is created with
    // as many slots as the manager has members, so two probes do not meet in one slot.
    struReg.dwSessionIndex = (DWORD)GetMemberIndex();
    struReg.byAutoRemove = 0;
    struReg.pUserData = this;
    struReg.fnDataCallBack = &CTimeConsuming::LogCallBack;
    if (Interim_RigisterTimerProxy(m_pMgr->GetProxyID(), &struReg) != 1) {
        delete[] m_szName;
        m_szName = nullptr;
        m_dwNameLen = 0;
        return FALSE;
    }
    return TRUE;
}

BOOL CTimeConsuming::Stop()
{
    if (m_pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimeConsuming::Stop, GetTimeConsumingMgr Failed");
        return FALSE;
    }
    // Waits for a running line of this probe before its fields are cleared.
    Interim_UnRigisterTimerProxy(m_pMgr->GetProxyID(), GetMemberIndex());
    Clear();
    return TRUE;
}

BOOL CTimeConsuming::AddTime(DWORD dwTag, DWORD dwMs)
{
    const DWORD dwTags = m_dwTagNum < TIME_CONSUMING_MAX_TAGS ? m_dwTagNum : TIME_CONSUMING_MAX_TAGS;
    // The tag count is 0 before Start and after Stop, so a duration arriving then is refused.
    if (dwTag >= dwTags) return FALSE;
    m_dwTagTime[dwTag].fetch_add(dwMs);
    m_dwTagCount[dwTag].fetch_add(1);
    return TRUE;
}

BOOL CTimeConsuming::AddTimes(const int32_t* pTimes, int32_t iCount)
{
    if (pTimes == nullptr || iCount < 1 || (DWORD)iCount > m_dwTagNum) return FALSE;
    for (int32_t i = 0; i < iCount; i++) {
        // A negative entry means no duration for that tag: neither its sum nor its count changes,
        // so its average is unaffected.
        if (pTimes[i] < 0) continue;
        m_dwTagTime[i].store(m_dwTagTime[i].load() + (DWORD)pTimes[i]);
        m_dwTagCount[i].store(m_dwTagCount[i].load() + 1);
    }
    return TRUE;
}

// Runs on a pool thread of the proxy, with the mutex of this probe's slot held by
// CTimerProxy::RunWork; that is what lets Stop wait for it before Clear deletes the name.
int32_t CTimeConsuming::LogCallBack(void* pUser)
{
    auto* pProbe = static_cast<CTimeConsuming*>(pUser);
    if (pProbe == nullptr) return 0;
    char szLine[kLineLen] = {0};
    size_t dwUsed = 0;
    if (pProbe->m_szName != nullptr) {
        dwUsed = strnlen(pProbe->m_szName, kLineLen - 1);
        memcpy(szLine, pProbe->m_szName, dwUsed);
    }
    const DWORD dwTags = pProbe->m_dwTagNum < TIME_CONSUMING_MAX_TAGS ? pProbe->m_dwTagNum : TIME_CONSUMING_MAX_TAGS;
    bool bRoom = true;
    for (DWORD i = 0; i < dwTags; i++) {
        const DWORD dwSum = pProbe->m_dwTagTime[i].exchange(0);
        const DWORD dwCount = pProbe->m_dwTagCount[i].exchange(0);
        // Whole milliseconds, rounded down: a sum of 37 over 4 durations gives 9. A tag without
        // durations shows 0, which also avoids a division by zero.
        const DWORD dwAverage = dwCount == 0 ? 0 : dwSum / dwCount;
        if (!bRoom) continue;
        char szPart[64];
        const int iLen =
            snprintf(szPart, sizeof(szPart), ", Tag%d[%d][%d]ms", (int)(i + 1), (int)dwCount, (int)dwAverage);
        if (iLen <= 0 || dwUsed + (size_t)iLen >= kLineLen) {
            bRoom = false;  // the rest of the tags are still reset
            continue;
        }
        memcpy(szLine + dwUsed, szPart, (size_t)iLen);
        dwUsed += (size_t)iLen;
    }
    szLine[dwUsed] = '\0';
    LogModule_Print(LOG_LEVEL_DBG, "%s", szLine);
    // RunWork removes a registration only for a result of 0 with byAutoRemove set to 1, so the
    // probe stays registered.
    return 1;
}

CTimeConsumingMgr::CTimeConsumingMgr(DWORD dwMembers) : CMemberMgrBase(dwMembers), m_bInit(0), m_iProxyID(-1)
{
    CTimerProxyMgr* pProxyMgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
    if (pProxyMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimeConsumingMgr::CTimeConsumingMgr, GetTimerProxyMgr Failed");
        return;
    }
    TIMER_PROXY_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    struParam.dwTotalNum = dwMembers;
    struParam.dwInterval = TIME_CONSUMING_INTERVAL_MS;
    struParam.fnGetInterval = nullptr;
    struParam.byThreadNum = 1;
    // With 0 the proxy's thread ends when the last probe is gone, and the next probe starts a new
    // one.
    struParam.byKeepThread = 0;
    m_iProxyID = pProxyMgr->CreateProxy(&struParam);
    if (m_iProxyID >= 0) m_bInit = 1;
}

CTimeConsumingMgr::~CTimeConsumingMgr()
{
    // The probes go while this object is whole: each gives its slot back to the proxy,
    // which is destroyed next; the table's own teardown then finds it empty.
    for (DWORD i = 0; i < GetMaxNum() && GetMemberNum() > 0; i++) {
        bool bHeld = false;
        if (ReadLockMember((int32_t)i)) {
            bHeld = GetMember((int32_t)i) != nullptr;
            ReadUnlockMember((int32_t)i);
        }
        // The probe's Stop asks this manager for the proxy ID, so m_iProxyID has to keep its value
        // until the loop is done.
        if (bHeld) FreeIndex((int32_t)i, TRUE);
    }
    if (m_iProxyID >= 0) {
        CTimerProxyMgr* pProxyMgr = CCoreGlobalCtrlBase::GetTimerProxyMgr();
        if (pProxyMgr == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CTimeConsumingMgr::~CTimeConsumingMgr, GetTimerProxyMgr Failed");
        } else {
            pProxyMgr->DestroyProxy(m_iProxyID);
        }
        m_iProxyID = -1;
    }
}

// m_bInit is set only when the proxy exists; without one no probe could register.
BOOL CTimeConsumingMgr::CheckResource() { return CMemberMgrBase::CheckResource() && m_bInit != 0 ? TRUE : FALSE; }

CMemberBase* CTimeConsumingMgr::NewMemoryObject(uint64_t /*ullCreateParam*/)
{
    // From the heap: the plain form of new is refused for core objects.
    CTimeConsuming* pProbe = new (-1) CTimeConsuming(this);
    if (pProbe == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CTimeConsumingMgr::NewMemoryObject, new CTimeConsumingTag Exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return pProbe;
}

int32_t CTimeConsumingMgr::CreateProbe(const TIME_CONSUMING_PARAM* pParam)
{
    // The first argument reaches NewMemoryObject, which ignores it here; the second reaches
    // CTimeConsuming::Start as the record.
    return AllocIndex2((uint64_t)(uintptr_t)pParam, (uint64_t)(uintptr_t)pParam);
}

void CTimeConsumingMgr::DestroyProbe(int32_t iHandle) { FreeIndex(iHandle, TRUE); }

}  // namespace Kavrin

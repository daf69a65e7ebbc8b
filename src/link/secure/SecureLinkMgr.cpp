/*
 * Keeps the two handle tables of the secure link layer, where a slot's index is the handle given
 * to callers. Create passes the parameter block's address to the base class as an integer, and
 * NewMemoryObject supplies the object for the slot. InputData feeds a datagram to a session under
 * that slot's read lock. Listeners keep their peers in the session table, so they have to be
 * stopped before it goes. Session objects come from a pool made in the constructor, and
 * CheckResource fails without it.
 */
#include "link/secure/SecureLinkMgr.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

CSecureLinkListenMgr* GetSecureListenMgr()
{
    // The control's getter names are crossed: the "server" one holds the listeners.
    return LinkCore().GetSecureLinkServerMgr();
}

// The other half of the crossing: the getter without "Server" in its name holds the per-peer
// sessions.
CSecureServerLinkMgr* GetSecureSessionMgr() { return LinkCore().GetSecureLinkMgr(); }

// ---- listen endpoints ----

CSecureLinkListenMgr::CSecureLinkListenMgr(DWORD dwMaxNum) : CMemberMgrBase(dwMaxNum) {}

CSecureLinkListenMgr::~CSecureLinkListenMgr()
{
    // A table whose resources were never set up gives a bound of 0, so no slot is touched.
    // Otherwise the walk ends once the member count reaches zero: with endpoints in slots 0 and 7
    // only, it stops after slot 7 instead of going through all 20480.
    const DWORD dwMax = CMemberMgrBase::CheckResource() ? GetMaxNum() : 0;
    for (DWORD i = 0; i < dwMax && GetMemberNum() > 0; i++) {
        if (GetMember((int32_t)i) != nullptr) FreeIndex((int32_t)i, TRUE);
    }
}

CMemberBase* CSecureLinkListenMgr::NewMemoryObject(uint64_t ullCreateParam)
{
    CSecureLinkListenSession* p = nullptr;
    try {
        // This manager makes no pool of its own, so -1 goes where the session manager passes its
        // pool index.
        p = new (-1) CSecureLinkListenSession();
    } catch (...) {
        p = nullptr;
    }
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureLinkListenMgr::NewMemoryObject, new CSecureLinkListenSession exception!!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    // Prepare returns nothing, so the object is handed back even when the endpoint could not be
    // made; the failure stays in the object until Start reports it. Running it here keeps the
    // callback registration ahead of the slot.
    p->Prepare(reinterpret_cast<const SECURE_LISTEN_PARAM*>(static_cast<uintptr_t>(ullCreateParam)));
    return p;
}

int32_t CSecureLinkListenMgr::Create(const SECURE_LISTEN_PARAM* pParam)
{
    if (pParam == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // Carried as an integer because NewMemoryObject and Start both take uint64_t; the block must
    // stay valid until Create returns.
    const uint64_t ullParam = (uint64_t)(uintptr_t)pParam;
    return AllocIndex2(ullParam, ullParam);
}

BOOL CSecureLinkListenMgr::Destroy(int32_t iHandle)
{
    // Stopped outside the slot's lock: the stop takes the transport's callback lock, whose
    // callbacks reach this slot.
    const BOOL bRet = FreeIndexOutsideLock(iHandle, TRUE);
    LogModule_Print(LOG_LEVEL_INF, "CSecureLinkListenMgr::Destroy Finish, iSecureListenHandle[%d], bRet[%d]", iHandle,
                    (int)bRet);
    return bRet;
}

// ---- per-peer sessions ----

CSecureServerLinkMgr::CSecureServerLinkMgr(DWORD dwMaxNum) : CMemberMgrBase(dwMaxNum), m_bInitSucc(0)
{
    CORE_MEMPOOL_PARAM struPool;
    memset(&struPool, 0, sizeof(struPool));
    struPool.dwMaxMemberSize = (DWORD)sizeof(CSecureServerLinkSession);
    // The pool grows 16 sessions at a time, so filling a default table of 20480 takes 1280 steps.
    struPool.dwOnceAllocCount = SECURE_SESSION_POOL_GROW;
    if (!CMemberMgrBase::CreateMemoryPool(&struPool)) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureServerLinkMgr::CSecureServerLinkMgr, CreateMemoryPool Failed, dwTotalNum[%d]",
                        (int)dwMaxNum);
        return;
    }
    LogModule_Print(LOG_LEVEL_DBG,
                    "CSecureServerLinkMgr::CSecureServerLinkMgr, CreateMemoryPool SUCC, MemPoolIndex[%d]",
                    GetPoolIndex());
    // Set last, and only on success. A constructor cannot return a failure, so the flag left at 0
    // is what makes CheckResource refuse the table.
    m_bInitSucc.store(1);
}

CSecureServerLinkMgr::~CSecureServerLinkMgr() = default;

BOOL CSecureServerLinkMgr::CheckResource()
{
    if (!CMemberMgrBase::CheckResource() || m_bInitSucc.load() == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CSecureServerLinkMgr::CheckResource, Failed, m_bInitSucc[%d]",
                        (int)m_bInitSucc.load());
        return FALSE;
    }
    return TRUE;
}

CMemberBase* CSecureServerLinkMgr::NewMemoryObject(uint64_t /*ullCreateParam*/)
{
    CSecureServerLinkSession* p = nullptr;
    // A throwing allocation or constructor and a null result both end in the one null check below.
    try {
        p = new (GetPoolIndex()) CSecureServerLinkSession();
    } catch (...) {
        p = nullptr;
    }
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CSecureServerLinkMgr::NewMemoryObject, new CSecureServerLinkSession Failed!");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return p;
}

int32_t CSecureServerLinkMgr::Create(const SECURE_SESSION_PARAM* pLinkParam)
{
    if (pLinkParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CSecureServerLinkMgr::Create, NULL == pLinkParam");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    const uint64_t ullParam = (uint64_t)(uintptr_t)pLinkParam;
    return AllocIndex2(ullParam, ullParam);
}

BOOL CSecureServerLinkMgr::Destroy(int32_t iSecureHandle)
{
    const BOOL bRet = FreeIndex(iSecureHandle, TRUE);
    LogModule_PrintTag(LOG_TAG_SECURE, "CSecureServerLinkMgr::Destroy, iSecureHandle[%d], bRet[%d]", iSecureHandle,
                       (int)bRet);
    return bRet;
}

int32_t CSecureServerLinkMgr::InputData(int32_t iSecureHandle, SECURE_SESSION_INPUT* pMsg)
{
    // Checked before the lock because the failure logs below read the sequence and address out of
    // pMsg.
    if (pMsg == nullptr || pMsg->pData == nullptr) {
        LogModule_PrintTag(LOG_TAG_SECURE,
                           "CSecureServerLinkMgr::InputData, Invalid Param, pRecvData[0x%lX], iSecureHandle[%d]",
                           (unsigned long)(uintptr_t)pMsg, iSecureHandle);
        return ENUM_PROCDATA_PARAM_ERROR;
    }
    if (!ReadLockMember(iSecureHandle)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureServerLinkMgr::InputData, ReadLockMember Failed, iSecureHandle[%d], dwSequence[0x%X], "
                        "Addr[%s:%d]",
                        iSecureHandle, (unsigned)pMsg->dwSequence, pMsg->szAddr, pMsg->wPort);
        // A slot that cannot be locked counts as a handled datagram, so the caller is not told to
        // destroy anything.
        return ENUM_PROCDATA_OK;
    }
    int32_t iRet = ENUM_PROCDATA_PARAM_ERROR;
    // dynamic_cast of a null pointer gives null, so this one test covers an empty slot as well as
    // a member of another type; iRet then keeps the parameter error set above.
    if (CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(GetMember(iSecureHandle))) {
        iRet = p->InputData(pMsg);
    } else {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureServerLinkMgr::InputData, GetMember Failed, iSecureHandle[%d], dwSequence[0x%X], "
                        "Addr[%s:%d]",
                        iSecureHandle, (unsigned)pMsg->dwSequence, pMsg->szAddr, pMsg->wPort);
    }
    // The lock is held across the session's whole InputData, data callback included. A close of
    // this same session asked for in that callback has to wait until the input returns, which is
    // what the listener's m_bCloseAfterInput is for.
    ReadUnlockMember(iSecureHandle);
    return iRet;
}

BOOL CSecureServerLinkMgr::SetDataCB(int32_t iSecureHandle, fnServRecvDataCB fn)
{
    if (!ReadLockMember(iSecureHandle)) {
        LogModule_Print(LOG_LEVEL_ERR, "CSecureServerLinkMgr::SetDataCB, ReadLockMember Failed, iSecureHandle[%d]",
                        iSecureHandle);
        return FALSE;
    }
    // FALSE stands for both a slot that cannot be locked and one without a session; only the log
    // tells them apart.
    BOOL bRet = FALSE;
    if (CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(GetMember(iSecureHandle))) {
        bRet = p->SetDataCB(fn);
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "CSecureServerLinkMgr::SetDataCB, GetMember Failed, iSecureHandle[%d]",
                        iSecureHandle);
    }
    ReadUnlockMember(iSecureHandle);
    return bRet;
}

BOOL CSecureServerLinkMgr::ForceStopByLinkHandle(int32_t iListenHandle)
{
    if (!CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureServerLinkMgr::ForceStopByLinkHandle, CheckResource Failed, iSecureListenHandle[%d]",
                        iListenHandle);
        return FALSE;
    }
    const DWORD dwMax = GetMaxNum();
    for (DWORD i = 0; i < dwMax; i++) {
        // The unlocked look spares empty slots the cost of locking. Nothing is held on either path
        // to continue, so no unlock is owed.
        if (GetMember((int32_t)i) == nullptr || !LockMember((int32_t)i)) continue;
        // Read again under the lock, since the slot may have been emptied or reused after the
        // first look.
        CMemberBase* pMember = GetMember((int32_t)i);
        if (pMember != nullptr) {
            CSecureServerLinkSession* p = dynamic_cast<CSecureServerLinkSession*>(pMember);
            if (p == nullptr) {
                LogModule_Print(
                    LOG_LEVEL_ERR,
                    "CSecureServerLinkMgr::ForceStopByLinkHandle, Assert, pMember[0x%lX], iSecureHandle[%d], "
                    "iSecureListenHandle[%d]",
                    (unsigned long)(uintptr_t)pMember, (int)i, iListenHandle);
                Utils_Assert();
            } else if (p->GetSecureListenHandle() == iListenHandle) {
                LogModule_Print(
                    LOG_LEVEL_DBG,
                    "CSecureServerLinkMgr::ForceStopByLinkHandle, Stop, iSecureHandle[%d], iSecureListenHandle[%d]",
                    (int)i, iListenHandle);
                p->ForceStop();
            }
        }
        UnlockMember((int32_t)i);
    }
    // TRUE means the table was walked, even if no session matched the handle.
    return TRUE;
}

}  // namespace Kavrin

/*
 * Turns calls on integer handles into method calls on the transport objects kept in the link
 * table. A typical call checks the handle's range, takes that handle's read lock through CRWGuard,
 * has Lookup fetch the object as the class the operation needs, and calls one or two methods on
 * it. The object pointer may be used only while the guard is in scope. Results go back as BOOL, a
 * byte count or -1, with the reason in the last-error code and a log line. A handle starts in
 * Interim_QZUDP_Create and ends in Interim_QZUDP_Close, which treats children of a father object
 * differently from socket owners.
 */
#include "rudp/QZUdpInterface.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUDPLink.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpCommand.h"

using Kavrin::CQZUdpBase;
using Kavrin::CQZUdpCommand;
using Kavrin::CQZUDPLink;
using Kavrin::CQZUDPLinkMgr;
using Kavrin::CRWGuard;

namespace {

// A handle inside the table, with the table there; else 17 and the function's line.
bool CheckHandle(int32_t iHandle, const char* pszFunc)
{
    // The upper bound is exclusive: with 20480 handles, 20479 passes and 20480 fails. Passing
    // proves only the range and that the table exists. Whether an object sits behind the handle is
    // settled later by Lookup, under the lock.
    if (iHandle >= 0 && iHandle < QZUDP_MAX_HANDLES && Kavrin::GetQZUDPLinkMgr() != nullptr) return true;
    LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, Invalid iQZUDPHandle", iHandle, pszFunc);
    CoreBase_SetLastError(CORE_ERR_PARAM);
    return false;
}

// The object behind a handle under its read lock; NULL for no lock or another kind.
template <typename T>
T* Lookup(CRWGuard& guard, int32_t iHandle)
{
    // A guard that failed to lock gives the same NULL as an empty entry, so callers that test only
    // the pointer still cover a lock failure. Callers that test IsLocked first do so to log or
    // return something different.
    if (!guard.IsLocked()) return nullptr;
    // The table is fetched again because CheckHandle looked at it before the lock was taken. T
    // decides which handles are accepted: CQZUdpBase for operations common to the kinds,
    // CQZUdpCommand for socket owners, CQZUDPLink for the stream settings.
    CQZUDPLinkMgr* pMgr = Kavrin::GetQZUDPLinkMgr();
    return pMgr != nullptr ? pMgr->GetAs<T>(iHandle) : nullptr;
}

// IP and Port feed the log lines. A null address becomes an empty text and port 0, so %s is not
// handed a null pointer.
const char* IP(const QZUDP_ADDR* p) { return p != nullptr ? p->szIP : ""; }
unsigned Port(const QZUDP_ADDR* p) { return p != nullptr ? p->wPort : 0; }

}  // namespace

// Checks the condition, marks it as a socket owner's and lets the table build the object. Returns
// the new handle, where 0 is valid, so callers must test for a negative value and not for zero.
// iAf is not checked here; it is passed on and logged.
int32_t Interim_QZUDP_Create(const QZUDP_CREATE_COND* pCond)
{
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_QZUDP_Create, NULL == pCond");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // Mode and type are compared with their two known values each, so any other number stops here
    // with CORE_ERR_PARAM and does not reach the table.
    if (pCond->enumMode != ENUM_QZUDP_MODE_SERVER && pCond->enumMode != ENUM_QZUDP_MODE_CLIENT) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_QZUDP_Create, Invalid enumMode[%u]", pCond->enumMode);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    if (pCond->enumType != ENUM_QZUDP_TYPE_RUDP && pCond->enumType != ENUM_QZUDP_TYPE_STREAM) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_QZUDP_Create, Invalid enumType[%u]", pCond->enumType);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    QZUDP_CREATE_COND_INTER struInter;
    memset(&struInter, 0, sizeof(struInter));
    struInter.struCond = *pCond;
    // Objects made through this call own their socket. The value 0 is kept for children that a
    // father makes itself, so it must not be passed from here.
    struInter.bFatherLink = 1;
    CQZUDPLinkMgr* pMgr = Kavrin::GetQZUDPLinkMgr();
    // A missing table is folded into the same -1 as a failed Create, so both take one error path.
    // That path sets CORE_ERR_RESOURCE last, replacing a code left by deeper layers.
    const int32_t iHandle = pMgr != nullptr ? pMgr->Create(&struInter) : -1;
    if (iHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_QZUDP_Create, Create Failed, iAf[%u], enumType[%u]", pCond->iAf,
                        pCond->enumType);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    LogModule_Print(LOG_LEVEL_DBG, "Interim_QZUDP_Create, SUCC, iQZUDPHandle[%d], iAf[%u], enumType[%u]", iHandle,
                    pCond->iAf, pCond->enumType);
    return iHandle;
}

BOOL Interim_QZUDP_Bind(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr)
{
    if (!CheckHandle(iQZUDPHandle, "Interim_QZUDP_Bind")) return FALSE;
    if (pstSockAddr == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]Interim_QZUDP_Bind, NULL == pstSockAddr", iQZUDPHandle);
    }
    CRWGuard guard(iQZUDPHandle);
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    // A failed lock, an empty handle and a refused bind all end here with QZUDP_ERR_BIND, so the
    // caller cannot tell them apart by the code.
    if (p == nullptr || !p->Bind(pstSockAddr)) {
        return MODULE_FAIL(QZUDP_ERR_BIND, "[%d]Interim_QZUDP_Bind, Failed, Addr[%s:%u]", iQZUDPHandle, IP(pstSockAddr),
                           Port(pstSockAddr));
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_QZUDP_Bind, SUCC, Addr[%s:%u]", iQZUDPHandle, IP(pstSockAddr),
                    Port(pstSockAddr));
    return TRUE;
}

BOOL Interim_QZUDP_Listen(int32_t iQZUDPHandle, void* pUser, QZUDP_RECV_CALLBACK fnRecv)
{
    if (!CheckHandle(iQZUDPHandle, "Interim_QZUDP_Listen")) return FALSE;
    // The read lock is held across the whole Listen call. The three failures below share
    // QZUDP_ERR_LISTEN and differ only in their log text. fnRecv and pUser are passed on
    // unchecked.
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        return MODULE_FAIL(QZUDP_ERR_LISTEN, "[%d]Interim_QZUDP_Listen, Lock Failed", iQZUDPHandle);
    }
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(QZUDP_ERR_LISTEN, "[%d]Interim_QZUDP_Listen, GetMember Failed", iQZUDPHandle);
    }
    if (!p->Listen(pUser, fnRecv)) {
        return MODULE_FAIL(QZUDP_ERR_LISTEN, "[%d]Interim_QZUDP_Listen, Listen Failed", iQZUDPHandle);
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_QZUDP_Listen, Listen SUCC", iQZUDPHandle);
    return TRUE;
}

// Ends a handle in one of two ways. A child, whose GetFatherLink is 0 or more, is only handed to
// its father for deletion. Any other handle, such as a CQZUdpCommand with its fixed -1, is
// destroyed through the table.
BOOL Interim_QZUDP_Close(int32_t iQZUDPHandle)
{
    if (!CheckHandle(iQZUDPHandle, "Interim_QZUDP_Close")) return FALSE;
    {
        // The guard lives in its own block so that its read lock on the handle is gone before
        // Destroy is called below. Moving Destroy inside the block would call it with this thread
        // still holding that lock.
        CRWGuard guard(iQZUDPHandle);
        CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
        if (p != nullptr) {
            // The fin goes out while the object is still locked and in the table, ahead of either
            // way of removal. Its result is ignored, so a failed fin does not stop the close.
            p->SendFin();
            const int32_t iFather = p->GetFatherLink();
            if (iFather >= 0) {
                // The father is locked while the child's lock is still held, so the order of
                // taking is child, then father. Left to the destructors, this inner guard would be
                // released first; the explicit Release below is what lets the child's lock go
                // before it.
                CRWGuard fatherGuard(iFather);
                if (CQZUdpBase* pFather = Lookup<CQZUdpBase>(fatherGuard, iFather))
                    pFather->SetDeleteHandle((DWORD)iQZUDPHandle);
                LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_QZUDP_Close SUCC, With iFatherLink[%d]", iQZUDPHandle,
                                iFather);
                // The child's lock goes first, then the father's.
                guard.Release();
                // Success here means the request has been passed to the father, not that the child
                // is already gone.
                return TRUE;
            }
        }
    }
    // Also reached when the lookup found nothing, in which case no fin was sent and Destroy alone
    // decides the result.
    CQZUDPLinkMgr* pMgr = Kavrin::GetQZUDPLinkMgr();
    const BOOL bRet = pMgr != nullptr ? pMgr->Destroy(iQZUDPHandle) : FALSE;
    if (bRet) {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_QZUDP_Close SUCC", iQZUDPHandle);
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_QZUDP_Close Failed", iQZUDPHandle);
    }
    return bRet;
}

// The COM_ forms of create, bind, listen and close add no checks of their own, so a change to an
// Interim_ function changes both entry points.
int32_t COM_QZUDP_Create(const QZUDP_CREATE_COND* pCond) { return Interim_QZUDP_Create(pCond); }

BOOL COM_QZUDP_Bind(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr)
{
    return Interim_QZUDP_Bind(iQZUDPHandle, pstSockAddr);
}

BOOL COM_QZUDP_Listen(int32_t iQZUDPHandle, void* pUser, QZUDP_RECV_CALLBACK fnRecv)
{
    return Interim_QZUDP_Listen(iQZUDPHandle, pUser, fnRecv);
}

BOOL COM_QZUDP_Close(int32_t iQZUDPHandle) { return Interim_QZUDP_Close(iQZUDPHandle); }

BOOL COM_QZUDP_Connect(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr, DWORD nTimeOut)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_Connect")) return FALSE;
    if (pstSockAddr == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_Connect, NULL == pstSockAddr", iQZUDPHandle);
    }
    // This read lock stays held until ConnectRemote returns, however much of nTimeOut it uses, so
    // a writer waiting for the same handle waits as long.
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        return MODULE_FAIL(QZUDP_ERR_CONNECT, "[%d]COM_QZUDP_Connect, Lock Failed, Remote Addr[%s:%u]", iQZUDPHandle,
                           IP(pstSockAddr), Port(pstSockAddr));
    }
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(QZUDP_ERR_CONNECT, "[%d]COM_QZUDP_Connect, GetMember Failed, Remote Addr[%s:%u]",
                           iQZUDPHandle, IP(pstSockAddr), Port(pstSockAddr));
    }
    // Clears the last error so that the test after a failed connect sees only what this attempt
    // set. Without it, a QZUDP_ERR_ORDER left by an earlier call on the thread would be taken for
    // the reason of this failure.
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    if (!p->ConnectRemote(pstSockAddr, nTimeOut)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_Connect, ConnectRemote Failed, Remote Addr[%s:%u]", iQZUDPHandle,
                        IP(pstSockAddr), Port(pstSockAddr));
        // A connect refused for the owner's state keeps its own code.
        if (CoreBase_GetLastError() != QZUDP_ERR_ORDER) CoreBase_SetLastError(QZUDP_ERR_CONNECT);
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]COM_QZUDP_Connect, SUCC, Remote Addr[%s:%u]", iQZUDPHandle, IP(pstSockAddr),
                    Port(pstSockAddr));
    return TRUE;
}

int32_t COM_QZUDP_SendTo(int32_t iQZUDPHandle, const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pstAddr,
                         DWORD nTimeOut)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SendTo")) return -1;
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_SendTo, Lock Failed", iQZUDPHandle);
        return -1;
    }
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_SendTo, GetMember Failed", iQZUDPHandle);
        return -1;
    }
    // A result of 0 or more goes back to the caller as it is. A negative one is kept too, but the
    // last error is set to QZUDP_ERR_SEND.
    const int32_t iRet = p->SendTo(pData, dwLen, pstAddr, nTimeOut);
    if (iRet < 0) {
        // A null address is not refused here but passed on to the object, so the log needs a form
        // without it.
        if (pstAddr != nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_SendTo, SendTo Failed, iBufLen[%u], Addr[%s:%u]",
                            iQZUDPHandle, dwLen, IP(pstAddr), Port(pstAddr));
        } else {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_SendTo, SendTo Failed, iBufLen[%u]", iQZUDPHandle, dwLen);
        }
        CoreBase_SetLastError(QZUDP_ERR_SEND);
    }
    return iRet;
}

int32_t COM_QZUDP_RecvFrom(int32_t iQZUDPHandle, BYTE* pBuffer, DWORD dwSize, QZUDP_ADDR* pstFrom, DWORD nTimeOut)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_RecvFrom")) return -1;
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_RecvFrom Lock Failed", iQZUDPHandle);
        return 0;
    }
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_RecvFrom, GetMember Failed", iQZUDPHandle);
        // The code separates the two -1 cases: CORE_ERR_PARAM for a handle with no object,
        // QZUDP_ERR_RECV for a receive that failed on an existing one.
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    QMT_ADDR_T struFrom;
    // Zeroed first so that the address holds no stack contents if RecvFrom leaves it unfilled.
    memset(&struFrom, 0, sizeof(struFrom));
    const int32_t iRet = p->RecvFrom(pBuffer, dwSize, &struFrom, nTimeOut);
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_RecvFrom Failed, iSize[%d]", iQZUDPHandle, iRet);
        CoreBase_SetLastError(QZUDP_ERR_RECV);
        return iRet;
    }
    // The caller's address is written only when at least one byte arrived. On 0 or an error it
    // keeps its old contents, so callers must look at the result before reading it.
    if (iRet >= 1 && pstFrom != nullptr) {
        memset(pstFrom, 0, sizeof(*pstFrom));
        // If the address cannot be turned into text, the IP is left empty while the port and the
        // received bytes are still delivered.
        if (QMT_GetAddrStringEx(&struFrom, pstFrom->szIP, sizeof(pstFrom->szIP)) == nullptr) pstFrom->szIP[0] = '\0';
        pstFrom->wPort = QMT_GetAddrPort(&struFrom);
    }
    LogModule_PrintTag(LOG_TAG_RUDP, "[%d]COM_QZUDP_RecvFrom, SUCC, iSize[%d]", iQZUDPHandle, iRet);
    return iRet;
}

BOOL COM_QZUDP_ShutDown(int32_t iQZUDPHandle, int32_t iHow)
{
    // Tested before the handle, so a call with both wrong reports iHow.
    if (iHow > 2) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_ShutDown, Invalid iHow[%d]", iQZUDPHandle, iHow);
    }
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_ShutDown")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_ShutDown, Lock Failed, syserror[%d]", iQZUDPHandle,
                           (int)QMT_GetSysLastError());
    }
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_ShutDown, GetMember Failed", iQZUDPHandle);
    }
    // The fin is sent for every iHow, also for 0, and before the socket is shut down. Its result
    // is not used.
    p->SendFin();
    // Values other than 0 and 1 become 2. For example, 1 stays 1, while -1 passes the upper-bound
    // test above and ends as 2.
    const int32_t iType = iHow == 0 ? 0 : (iHow == 1 ? 1 : 2);
    const int32_t iRet = p->ShutDown(iType);
    // ShutDown reports success as 0, the reverse of the BOOL methods around it.
    if (iRet != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_ShutDown, ShutDown Failed, iRet[%d], iShutDownType[%d]",
                        iQZUDPHandle, iRet, iType);
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_ShutDown, ShutDown SUCC, iShutDownType[%d]", iQZUDPHandle, iType);
    return TRUE;
}

// Drops the connection but keeps the handle: the object stays in the table and still needs Close.
// The lookup asks for CQZUdpCommand, so a handle of another kind fails with CORE_ERR_PARAM.
BOOL COM_QZUDP_CloseConnect(int32_t iQZUDPHandle)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_CloseConnect")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpCommand* p = Lookup<CQZUdpCommand>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_CloseConnect, Failed", iQZUDPHandle);
    }
    p->SendFin();
    p->CloseConnect();
    LogModule_Print(LOG_LEVEL_DBG, "[%d]COM_QZUDP_CloseConnect, SUCC", iQZUDPHandle);
    return TRUE;
}

QMT_SOCKET COM_QZUDP_GetSocket(int32_t iQZUDPHandle)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_GetSocket")) return QMT_INVALID_SOCKET;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]COM_QZUDP_GetSocket, Failed", iQZUDPHandle);
        return QMT_INVALID_SOCKET;
    }
    // The lock ends with this return, so it does not keep the socket open for the caller. Another
    // thread may close the handle while the value is still in use.
    return p->GetSocket();
}

BOOL COM_QZUDP_SetSockBuffSize(int32_t iQZUDPHandle, int32_t iSndBuffSize, int32_t iRcvBuffSize)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SetSockBuffSize")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpBase* p = Lookup<CQZUdpBase>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetSockBuffSize, Failed, iSndBuffSize[%d], iRcvBuffSize[%d]",
                           iQZUDPHandle, iSndBuffSize, iRcvBuffSize);
    }
    // A refusal by the object is returned and logged, but no last-error code is set here for it,
    // unlike the missing object above.
    const BOOL bRet = p->SetSockBuffSize(iSndBuffSize, iRcvBuffSize);
    LogModule_Print(bRet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                    "[%d]COM_QZUDP_SetSockBuffSize, SetSockBuffSize %s, iSndBuffSize[%d], iRcvBuffSize[%d]",
                    iQZUDPHandle, bRet ? "SUCC" : "Failed", iSndBuffSize, iRcvBuffSize);
    return bRet;
}

BOOL COM_QZUDP_GetSockBuffSize(int32_t iQZUDPHandle, int32_t* piSndBuffSize, int32_t* piRcvBuffSize)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_GetSockBuffSize")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpCommand* p = Lookup<CQZUdpCommand>(guard, iQZUDPHandle);
    // GetSockBuffSize returns 0 on success despite the BOOL results elsewhere, hence the
    // comparison. The null test must stay first, as it guards the call.
    if (p == nullptr || p->GetSockBuffSize(piSndBuffSize, piRcvBuffSize) != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_GetSockBuffSize Failed", iQZUDPHandle);
    }
    return TRUE;
}

BOOL COM_QZUDP_SetNoBlock(int32_t iQZUDPHandle, DWORD dwFlag)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SetNoBlock")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpCommand* p = Lookup<CQZUdpCommand>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetNoBlock Failed", iQZUDPHandle);
    }
    p->SetNoBlock(dwFlag);
    return TRUE;
}

BOOL COM_QZUDP_SetReuseAddr(int32_t iQZUDPHandle, DWORD dwFlag)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SetReuseAddr")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    CQZUdpCommand* p = Lookup<CQZUdpCommand>(guard, iQZUDPHandle);
    // SetReuseAddr uses 0 for success as well, so a nonzero result is the failure.
    if (p == nullptr || p->SetReuseAddr(dwFlag) != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetReuseAddr Failed", iQZUDPHandle);
    }
    return TRUE;
}

BOOL COM_QZUDP_SetRecvFun(int32_t iQZUDPHandle, QZUDP_RECV_CALLBACK fnRecv, void* pUser)
{
    // The same test as CheckHandle, written out, with the difference that a bad handle sets the
    // code without a log line.
    if (iQZUDPHandle < 0 || iQZUDPHandle >= QZUDP_MAX_HANDLES || Kavrin::GetQZUDPLinkMgr() == nullptr) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    CRWGuard guard(iQZUDPHandle);
    CQZUdpCommand* p = Lookup<CQZUdpCommand>(guard, iQZUDPHandle);
    // SetRecvFun waits for a callback still running under the old function, and the handle's read
    // lock is held during that wait.
    if (p == nullptr || !p->SetRecvFun(fnRecv, pUser)) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetRecvFun Failed", iQZUDPHandle);
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]COM_QZUDP_SetRecvFun SUCC", iQZUDPHandle);
    return TRUE;
}

BOOL COM_QZUDP_SetStreamAjustParam(int32_t iQZUDPHandle, const QZUDP_STREAM_ADJUST_PARAM* pAdjustParam)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SetStreamAjustParam")) return FALSE;
    // Checked ahead of the lookup because the success log reads the fields directly. Their values
    // are not range-checked here; accepting them is up to SetAjustParam.
    if (pAdjustParam == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetStreamAjustParam, pAdjustParam is NULL", iQZUDPHandle);
    }
    CRWGuard guard(iQZUDPHandle);
    // The setting belongs to CQZUDPLink objects, so the handle of a CQZUdpCommand is turned down
    // like an empty one.
    CQZUDPLink* p = Lookup<CQZUDPLink>(guard, iQZUDPHandle);
    if (p == nullptr || !p->SetAjustParam(pAdjustParam)) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetStreamAjustParam Failed", iQZUDPHandle);
    }
    LogModule_Print(LOG_LEVEL_DBG,
                    "[%d]COM_QZUDP_SetStreamAjustParam, SUCC, dwSendWndMax[%u], dwOneSendWnd[%u], "
                    "dwResendCountMax[%u], dwMaxGoBackTime[%u]",
                    iQZUDPHandle, pAdjustParam->dwSendWndMax, pAdjustParam->dwOneSendWnd,
                    pAdjustParam->dwResendCountMax, pAdjustParam->dwMaxGoBackTime);
    return TRUE;
}

BOOL COM_QZUDP_SetStreamBitrate(int32_t iQZUDPHandle, DWORD dwBitrate)
{
    if (!CheckHandle(iQZUDPHandle, "COM_QZUDP_SetStreamBitrate")) return FALSE;
    CRWGuard guard(iQZUDPHandle);
    if (!guard.IsLocked()) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetStreamBitrate, Lock Failed, dwBitrate[%u]", iQZUDPHandle,
                           dwBitrate);
    }
    CQZUDPLink* p = Lookup<CQZUDPLink>(guard, iQZUDPHandle);
    if (p == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetStreamBitrate, GetMember Failed, dwBitrate[%u]",
                           iQZUDPHandle, dwBitrate);
    }
    // The bitrate is passed on as given, and a refusal comes only from SetBitrate. Lock, lookup
    // and refusal failures share CORE_ERR_PARAM, so only the log text tells them apart.
    if (!p->SetBitrate(dwBitrate)) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]COM_QZUDP_SetStreamBitrate, SetBitrate Failed, dwBitrate[%u]",
                           iQZUDPHandle, dwBitrate);
    }
    LogModule_Print(LOG_LEVEL_DBG, "[%d]COM_QZUDP_SetStreamBitrate, SUCC, dwBitrate[%u]", iQZUDPHandle, dwBitrate);
    return TRUE;
}

BOOL COM_QZUDP_SetMTUSize(int32_t /*iQZUDPHandle*/, WORD /*wMTU*/) { return TRUE; }

/*
 * Maps plain integer handles onto listener and session objects for callers outside the link layer.
 * A call finds its object through WithListen or WithSession, which keep the slot read-locked while
 * a small lambda works on it, so the object cannot be destroyed in mid-call. Code running inside a
 * callback gets its own listener or session directly, without a second lock. Create and close go
 * to the listen manager instead, as they make or remove the slot itself. The CoreBase_ functions
 * at the end add the initialisation check and forward to their Interim_ twins.
 */
#include "link/secure/SecureInterface.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "Module/Log/LogModule.h"
#include "link/secure/SecureLinkMgr.h"

using Kavrin::CSecureLinkListenMgr;
using Kavrin::CSecureLinkListenSession;
using Kavrin::CSecureServerLinkMgr;
using Kavrin::CSecureServerLinkSession;

namespace {

// Compares against FALSE rather than TRUE, so any non-zero BOOL counts as initialised.
bool CoreUp() { return Kavrin::LinkCore().CheckInit() != FALSE; }

// fn(member) under the slot's read lock; fail when the table, the lock or a member of
// the expected class is missing.
template <typename T, typename Mgr, typename R, typename Fn>
R WithMember(Mgr* pMgr, int32_t iIndex, const char* pszFunc, R fail, Fn&& fn)
{
    // Without a manager there is no slot to lock, so this test comes first. It is the one failure
    // in this helper that records a last error itself; the two below only log.
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, GetSecureMgr Failed", iIndex, pszFunc);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return fail;
    }
    // A failed lock returns at once and must not reach ReadUnlockMember, which pairs only with a
    // lock that was obtained.
    if (!pMgr->ReadLockMember(iIndex)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, ReadLockMember Failed", iIndex, pszFunc);
        return fail;
    }
    R r = fail;
    // The cast checks the class at run time: an empty slot or a member of another class gives null
    // and leaves r at the fail value. The caller therefore cannot tell a missing member from an fn
    // that itself returned fail, except by the log.
    if (T* p = dynamic_cast<T*>(pMgr->GetMember(iIndex))) {
        r = fn(p);
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]%s, GetMember Failed", iIndex, pszFunc);
    }
    // Reached with or without a member, since the lock was taken on the index and not on the
    // object.
    pMgr->ReadUnlockMember(iIndex);
    return r;
}

// Runs fn on the listener with this handle. R is deduced from the fail argument, which is why
// callers cast it, as in (BOOL)FALSE or (int32_t)-1: the lambda's result is converted to that
// type.
template <typename R, typename Fn>
R WithListen(DWORD dwListen, const char* pszFunc, R fail, Fn&& fn)
{
    // From the listener's own callback: it is alive until the callback returns, and a
    // close of it waits for the callback while holding its slot.
    CSecureLinkListenSession* pOwn = CSecureLinkListenSession::GetCallbackListener();
    if (pOwn != nullptr && pOwn->GetMemberIndex() == (int32_t)dwListen) return fn(pOwn);
    // Forwarding fn is fine here because the shortcut above has already returned if it used fn, so
    // fn runs at most once.
    return WithMember<CSecureLinkListenSession>(Kavrin::GetSecureListenMgr(), (int32_t)dwListen, pszFunc, fail,
                                                std::forward<Fn>(fn));
}

// Runs fn on the session with this handle, in the same way as WithListen. The shortcut applies
// only to the session whose callback is running on this thread; a call on another session from
// that callback takes the normal locked path.
template <typename R, typename Fn>
R WithSession(DWORD dwSecure, const char* pszFunc, R fail, Fn&& fn)
{
    // From the session's own data callback: its slot is read-locked around the callback
    // already, and a second read lock would wait behind a close waiting for the first.
    CSecureServerLinkSession* pOwn = CSecureServerLinkSession::GetCallbackSession();
    if (pOwn != nullptr && pOwn->GetMemberIndex() == (int32_t)dwSecure) return fn(pOwn);
    return WithMember<CSecureServerLinkSession>(Kavrin::GetSecureSessionMgr(), (int32_t)dwSecure, pszFunc, fail,
                                                std::forward<Fn>(fn));
}

// These two let the log lines below print an address that may be null: it shows as empty text and
// port 0.
const char* IP(const QZUDP_ADDR* p) { return p != nullptr ? p->szIP : ""; }
int Port(const QZUDP_ADDR* p) { return p != nullptr ? p->wPort : 0; }

}  // namespace

int32_t Interim_SecureCreate(const void* pCreate, int32_t iAddressType, int32_t iTransportMode)
{
    if (iAddressType > 1 || iTransportMode > 1) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_SecureCreate, Invalid Param, iAddressType[%d], iTransportMode[%d]",
                        iAddressType, iTransportMode);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // Mode 1 gets through the range test above but is not available, so it ends here with -1 and,
    // unlike an out-of-range value, without a last error.
    if (iTransportMode != 0) return -1;
    Kavrin::SECURE_LISTEN_PARAM struParam;
    memset(&struParam, 0, sizeof(struParam));
    // Copies the full size of byCreate whatever the caller has, so a non-null pCreate must point
    // to at least that many bytes. A null pCreate is allowed and leaves the block zeroed by the
    // memset.
    if (pCreate != nullptr) memcpy(struParam.byCreate, pCreate, sizeof(struParam.byCreate));
    // Stored as exactly 0 or 1, since the listener's StartListen tests for 1 and treats everything
    // else as the other address family.
    struParam.iAddressType = iAddressType == 1 ? 1 : 0;
    struParam.iTransportMode = 0;
    CSecureLinkListenMgr* pMgr = Kavrin::GetSecureListenMgr();
    int32_t iHandle = -1;
    if (pMgr == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    } else {
        // The parameter block lives on this stack frame. The listener's StartListen copies it into
        // its own member, so it need not outlive the call.
        iHandle = pMgr->Create(&struParam);
    }
    LogModule_Print(LOG_LEVEL_ERR, "Interim_SecureCreate, iSecureHandle[%d], iAddressType[%d], iTransportMode[%d]",
                    iHandle, iAddressType, iTransportMode);
    return iHandle;
}

BOOL Interim_SecureClose(DWORD dwListen)
{
    CSecureLinkListenMgr* pMgr = Kavrin::GetSecureListenMgr();
    if (pMgr == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Goes to the manager without WithListen: holding a read lock on the slot here would stand in
    // the way of the destruction that needs the slot.
    return pMgr->Destroy((int32_t)dwListen);
}

BOOL Interim_SecureBind(DWORD dwListen, const QZUDP_ADDR* pAddr)
{
    return WithListen(dwListen, "Interim_SecureBind", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        // The result is kept in a variable so that it can be logged and still be returned
        // unchanged. The other option setters below follow the same pattern.
        const BOOL bRet = p->Bind(pAddr);
        if (!bRet) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureBind, Bind Failed", (int)dwListen);
        } else {
            LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_SecureBind, Bind SUCC, Addr[%s:%d]", (int)dwListen, IP(pAddr),
                            Port(pAddr));
        }
        return bRet;
    });
}

BOOL Interim_SecureGetSockBuffSize(DWORD dwListen, int32_t* piSend, int32_t* piRecv)
{
    return WithListen(dwListen, "Interim_SecureGetSockBuffSize", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        // Both pointers are handed to the transport as they are; nothing here checks them or fills
        // them on failure.
        const BOOL bRet = p->GetSockBuffSize(piSend, piRecv);
        if (!bRet)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureGetSockBuffSize, GetSockBuffSize Failed", (int)dwListen);
        return bRet;
    });
}

BOOL Interim_SecureServCloseRemote(DWORD dwListen, DWORD dwSecure)
{
    return WithListen(dwListen, "Interim_SecureServCloseRemote", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        // The listener's slot stays read-locked while the session is closed. CloseRemoteLink
        // refuses a handle that is not in this listener's peer table, and when called from that
        // same session's data callback it puts the destruction off until the input has returned.
        if (!p->CloseRemoteLink((int32_t)dwSecure)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]Interim_SecureServCloseRemote, CloseRemoteLink Failed, iSecureHandle[%d]",
                            (int)dwListen, (int)dwSecure);
            return (BOOL)FALSE;
        }
        LogModule_Print(LOG_LEVEL_DBG, "[%d]Interim_SecureServCloseRemote, CloseRemoteLink SUCC, iSecureHandle[%d]",
                        (int)dwListen, (int)dwSecure);
        return (BOOL)TRUE;
    });
}

int32_t Interim_SecureServRecvFrom(DWORD dwSecure, BYTE* pBuf, DWORD dwSize, DWORD dwTimeOut)
{
    return WithSession(dwSecure, "Interim_SecureServRecvFrom", (int32_t)-1, [&](CSecureServerLinkSession* p) {
        const int32_t iRet = p->RecvData(pBuf, dwSize, dwTimeOut);
        // -1 stands both for a failed receive and for a missing session; this extra line appears
        // only when the session was found.
        if (iRet == -1)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureServRecvFrom, RecvData Failed, iBufLen[%d], nTimeOut[%d]",
                            (int)dwSecure, (int)dwSize, (int)dwTimeOut);
        return iRet;
    });
}

int32_t Interim_SecureServSendTo(DWORD dwListen, const Kavrin::SECURE_SEND_DATA* pSend)
{
    if (pSend == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureServSendTo, pSecureSendData == NULL", (int)dwListen);
        return -1;
    }
    if (pSend->iSessionID == -1) {
        // On the listen endpoint, without any secure framing.
        return WithListen(
            dwListen, "Interim_SecureServSendTo, No Use QZUDP", (int32_t)-1, [&](CSecureLinkListenSession* p) {
                const int32_t iRet = p->SendTo(pSend->pData, pSend->dwDataLen, pSend->pstSockAddr, pSend->dwTransParam);
                if (iRet == -1)
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "[%d]Interim_SecureServSendTo, No Use QZUDP, iOutLen = -1, SendData "
                                    "Failed, Addr[%s:%d]",
                                    (int)dwListen, IP(pSend->pstSockAddr), Port(pSend->pstSockAddr));
                return iRet;
            });
    }
    // The session must be one of this listener's. The listener's lock is let go before
    // the session's is taken: a send from a data callback already holds the session.
    const int32_t iListenQZ =
        WithListen(dwListen, "Interim_SecureServSendTo, Use QZUDP", (int32_t)-2, [&](CSecureLinkListenSession* p) {
            // Failure is -2 here because -1 is a value the listener's transport handle can really
            // have, namely before it is opened and after it is closed. So -2 means only that the
            // listener is missing or the session is not its own.
            return p->OwnsSession(pSend->iSessionID) ? p->GetQZUDPListenHandle() : (int32_t)-2;
        });
    if (iListenQZ == -2) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureServSendTo, Use QZUDP, Not This Listener, iSessionID[%d]",
                        (int)dwListen, pSend->iSessionID);
        return -1;
    }
    return WithSession(
        (DWORD)pSend->iSessionID, "Interim_SecureServSendTo, Use QZUDP", (int32_t)-1, [&](CSecureServerLinkSession* p) {
            // Between the two locks the session may have been closed and its handle given to
            // another listener's session, so ownership is tested again under the session's lock.
            // For example, session 5 belongs to the listener with transport handle 3, giving
            // iListenQZ 3; if slot 5 now holds a session whose listen handle is 4, the send ends
            // with -1.
            if (p->GetSecureListenHandle() != iListenQZ) return (int32_t)-1;
            const int32_t iRet = p->SendData(pSend);
            if (iRet == -1)
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]Interim_SecureServSendTo, Use QZUDP, SendData Failed, "
                                "iSessionID[%d], Addr[%s:%d]",
                                (int)dwListen, pSend->iSessionID, IP(pSend->pstSockAddr), Port(pSend->pstSockAddr));
            return iRet;
        });
}

BOOL Interim_SecureServSetRecvFun(DWORD dwListen, Kavrin::fnServRecvDataCB fn, void* pUserData)
{
    return WithListen(dwListen, "Interim_SecureServSetRecvFun", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        // Replaces the pair held by the listener. Sessions that exist already were given the pair
        // that was current at their creation, and SetDataCB passes nothing on to them, so set the
        // callback before peers arrive.
        p->SetDataCB(fn, pUserData);
        LogModule_Print(LOG_LEVEL_DBG,
                        "[%d]Interim_SecureServSetRecvFun, SetDataCB SUCC, fnServRecvDataCB[0x%lX], pUserData[0x%lX]",
                        (int)dwListen, (unsigned long)(uintptr_t)fn, (unsigned long)(uintptr_t)pUserData);
        return (BOOL)TRUE;
    });
}

int32_t Interim_SecureSetInfo(DWORD dwSecure, DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen)
{
    return WithSession(dwSecure, "Interim_SecureSetInfo", (int32_t)-1, [&](CSecureServerLinkSession* p) {
        // The result is passed through as a code and not as a success flag: 0 means done, positive
        // values tell why the command was refused, and -1 is left for a missing session.
        const int32_t iRet = p->SetInfo(dwCommand, pBuf, iBufLen);
        LogModule_PrintTag(LOG_TAG_SECURE, "[%d]Interim_SecureSetInfo, SetInfo, iRet[%d], dwCommand[%d], iBufLen[%d]",
                           (int)dwSecure, iRet, (int)dwCommand, iBufLen);
        return iRet;
    });
}

BOOL Interim_SecureSetMTUSize(DWORD dwListen, WORD wMTU)
{
    return WithListen(dwListen, "Interim_SecureSetMTUSize", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        const BOOL bRet = p->SetMTUSize(wMTU);
        if (!bRet)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureSetMTUSize, SetMTUSize Failed, usMTUSize[%d]",
                            (int)dwListen, (int)wMTU);
        return bRet;
    });
}

BOOL Interim_SecureSetNoBlock(DWORD dwListen, DWORD bYesNo)
{
    return WithListen(dwListen, "Interim_SecureSetNoBlock", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        const BOOL bRet = p->SetNoBlock(bYesNo);
        if (!bRet)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureSetNoBlock, SetNoBlock Failed, bYesNo[%d]", (int)dwListen,
                            (int)bYesNo);
        return bRet;
    });
}

BOOL Interim_SecureSetReuseAddr(DWORD dwListen, DWORD bYesNo)
{
    return WithListen(dwListen, "Interim_SecureSetReuseAddr", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        const BOOL bRet = p->SetReuseAddr(bYesNo);
        if (!bRet)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]Interim_SecureSetReuseAddr, SetReuseAddr Failed, bYesNo[%d]",
                            (int)dwListen, (int)bYesNo);
        return bRet;
    });
}

BOOL Interim_SecureSetSockBuffSize(DWORD dwListen, int32_t iSend, int32_t iRecv)
{
    return WithListen(dwListen, "Interim_SecureSetSockBuffSize", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        const BOOL bRet = p->SetSockBuffSize(iSend, iRecv);
        // The two format strings share one argument list, so both must keep the same placeholders
        // in the same order: handle, send size, receive size.
        LogModule_Print(bRet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                        bRet ? "[%d]Interim_SecureSetSockBuffSize, SetSockBuffSize SUCC, iSendBufferSize[%d], "
                               "iRecvBufferSize[%d]"
                             : "[%d]Interim_SecureSetSockBuffSize, SetSockBuffSize Failed, iSendBufferSize[%d], "
                               "iRecvBufferSize[%d]",
                        (int)dwListen, iSend, iRecv);
        return bRet;
    });
}

BOOL Interim_SecureShutDown(DWORD dwListen, DWORD dwHow)
{
    return WithListen(dwListen, "Interim_SecureShutDown", (BOOL)FALSE, [&](CSecureLinkListenSession* p) {
        const BOOL bRet = p->ShutDown((int32_t)dwHow);
        // As above, one argument list serves both texts.
        LogModule_Print(bRet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR,
                        bRet ? "[%d]Interim_SecureShutDown, ShutDown SUCC, iHow[%d]"
                             : "[%d]Interim_SecureShutDown, ShutDown Failed, iHow[%d]",
                        (int)dwListen, (int)dwHow);
        return bRet;
    });
}

// ---- the same after the core's initialisation check ----

int32_t CoreBase_SecureCreate(const void* pCreate, int32_t iAddressType, int32_t iTransportMode)
{
    // When the core is not initialised, each wrapper returns the same failure value as the
    // function it guards: -1 for handles, byte counts and codes, FALSE for the BOOL functions.
    // Callers then need only one failure test.
    return CoreUp() ? Interim_SecureCreate(pCreate, iAddressType, iTransportMode) : -1;
}
BOOL CoreBase_SecureClose(DWORD dwListen) { return CoreUp() ? Interim_SecureClose(dwListen) : FALSE; }
BOOL CoreBase_SecureBind(DWORD dwListen, const QZUDP_ADDR* pAddr)
{
    return CoreUp() ? Interim_SecureBind(dwListen, pAddr) : FALSE;
}
BOOL CoreBase_SecureGetSockBuffSize(DWORD dwListen, int32_t* piSend, int32_t* piRecv)
{
    return CoreUp() ? Interim_SecureGetSockBuffSize(dwListen, piSend, piRecv) : FALSE;
}
BOOL CoreBase_SecureServCloseRemote(DWORD dwListen, DWORD dwSecure)
{
    return CoreUp() ? Interim_SecureServCloseRemote(dwListen, dwSecure) : FALSE;
}
int32_t CoreBase_SecureServRecvFrom(DWORD dwSecure, BYTE* pBuf, DWORD dwSize, DWORD dwTimeOut)
{
    return CoreUp() ? Interim_SecureServRecvFrom(dwSecure, pBuf, dwSize, dwTimeOut) : -1;
}
int32_t CoreBase_SecureServSendTo(DWORD dwListen, const Kavrin::SECURE_SEND_DATA* pSend)
{
    return CoreUp() ? Interim_SecureServSendTo(dwListen, pSend) : -1;
}
BOOL CoreBase_SecureServSetRecvFun(DWORD dwListen, Kavrin::fnServRecvDataCB fn, void* pUserData)
{
    return CoreUp() ? Interim_SecureServSetRecvFun(dwListen, fn, pUserData) : FALSE;
}
int32_t CoreBase_SecureSetInfo(DWORD dwSecure, DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen)
{
    // -1 here keeps an uninitialised core apart from the positive refusal codes of SetInfo.
    return CoreUp() ? Interim_SecureSetInfo(dwSecure, dwCommand, pBuf, iBufLen) : -1;
}
BOOL CoreBase_SecureSetMTUSize(DWORD dwListen, WORD wMTU)
{
    return CoreUp() ? Interim_SecureSetMTUSize(dwListen, wMTU) : FALSE;
}
BOOL CoreBase_SecureSetNoBlock(DWORD dwListen, DWORD bYesNo)
{
    return CoreUp() ? Interim_SecureSetNoBlock(dwListen, bYesNo) : FALSE;
}
BOOL CoreBase_SecureSetReuseAddr(DWORD dwListen, DWORD bYesNo)
{
    return CoreUp() ? Interim_SecureSetReuseAddr(dwListen, bYesNo) : FALSE;
}
BOOL CoreBase_SecureSetSockBuffSize(DWORD dwListen, int32_t iSend, int32_t iRecv)
{
    return CoreUp() ? Interim_SecureSetSockBuffSize(dwListen, iSend, iRecv) : FALSE;
}
BOOL CoreBase_SecureShutDown(DWORD dwListen, DWORD dwHow)
{
    return CoreUp() ? Interim_SecureShutDown(dwListen, dwHow) : FALSE;
}

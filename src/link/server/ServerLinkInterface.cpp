/*
 * Turns handle-based calls into calls on the server link objects. Creating and destroying go
 * straight to the manager; the other Interim_ functions take a CSlotRef, which looks up and locks
 * the link, and check the lock first and the member second before calling it. The last argument of
 * CSlotRef picks the lock: FALSE is the read lock, used for sending, closing and settings, and
 * TRUE is used by the calls that act on a TCP connection's receive loop. The CoreBase_ functions
 * only convert handle types and forward.
 */
#include "link/server/ServerLinkInterface.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/server/ServerLinkMgr.h"
#include "link/server/SlotRef.h"
#include "link/server/ServerLinkTCP.h"

using namespace Kavrin;

namespace {

// A missing manager fails as a missing member does, with 41.
CServerLinkMgr* ServerLinkMgrOrError()
{
    // Sets the last error itself, so callers only need to return their failure value.
    CServerLinkMgr* pMgr = GetServerLinkMgr();
    if (pMgr == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
    return pMgr;
}

}  // namespace

// ---------------------------------------------------------------------------
// server links

int32_t Interim_CreateServerLink(const SERVER_LINK_COND* pCond)
{
    CServerLinkMgr* pMgr = ServerLinkMgrOrError();
    // Same value as a failed creation, so the owner has one failure to test for and reads the
    // reason from the last error.
    if (pMgr == nullptr) return -1;
    return pMgr->Create(pCond);
}

void Interim_DestroyServerLink(int32_t iLinkHandle)
{
    CServerLinkMgr* pMgr = ServerLinkMgrOrError();
    // With no result to return, the last error is the only sign that nothing was destroyed.
    if (pMgr == nullptr) return;
    pMgr->Destroy(iLinkHandle);
}

// Only stops the listening; the link keeps its handle, and Interim_DestroyServerLink is still
// needed to remove it. Kinds that do not override StopListen simply report TRUE.
BOOL Interim_CloseServerLink(int32_t iLinkHandle)
{
    // The reference lives until the function returns, so the link stays locked while StopListen
    // runs.
    CSlotRef<CServerLinkBase> ref(ServerLinkMgrOrError(), iLinkHandle, FALSE);
    if (!ref.Locked()) return FALSE;
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CloseServerLink, GetMember Failed, iLinkHandle[%d]", iLinkHandle);
        return FALSE;
    }
    return ref.Get()->StopListen();
}

// Takes the read lock, so an owner can send while another call holds the same link for reading.
int32_t Interim_ServerLinkSendData(int32_t iLinkHandle, const SERVER_LINK_SEND_PARAM* pParam)
{
    CSlotRef<CServerLinkBase> ref(ServerLinkMgrOrError(), iLinkHandle, FALSE);
    if (!ref.Locked()) return -1;
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_ServerLinkSendData, GetMember Failed, iLinkHandle[%d]", iLinkHandle);
        return -1;
    }
    // Checked after the link, so a bad handle is reported ahead of a missing parameter. Past this
    // point SendData can count on a non-null record.
    if (pParam == nullptr) {
        Utils_Assert();
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    return ref.Get()->SendData(pParam);
}

// Returns -1 when the link cannot be reached, otherwise whatever the link answers; any non-zero
// answer is logged as a failure but still passed on.
int32_t Interim_CloseAcceptHandle(int32_t iLinkHandle, int32_t iAcceptHandle)
{
    CSlotRef<CServerLinkBase> ref(ServerLinkMgrOrError(), iLinkHandle, FALSE);
    if (!ref.Locked()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_CloseAcceptHandle, ReadLockMember Failed, iLinkHandle[%d], iAcceptHandle[%d]",
                        iLinkHandle, iAcceptHandle);
        return -1;
    }
    CServerLinkBase* pLink = ref.Get();
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_CloseAcceptHandle, GetMember Failed, iLinkHandle[%d], iAcceptHandle[%d]", iLinkHandle,
                        iAcceptHandle);
        return -1;
    }
    const int32_t iRet = pLink->CloseAcceptHandle(iAcceptHandle);
    if (iRet != 0) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "Interim_CloseAcceptHandle, CloseAcceptHandle Failed, iLinkHandle[%d], iAcceptHandle[%d], pLink[0x%X]",
            iLinkHandle, iAcceptHandle, P32(pLink));
    }
    return iRet;
}

// The meaning of the command, buffer and length is left to the link kind. A kind that keeps the
// base SetInfo answers 0 to every command, so 0 alone does not prove that a setting took effect.
int32_t Interim_SetInfo(int32_t iLinkHandle, int32_t iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    CSlotRef<CServerLinkBase> ref(ServerLinkMgrOrError(), iLinkHandle, FALSE);
    if (!ref.Locked()) {
        LogModule_PrintTag(LOG_TAG_LINK,
                           "Interim_SetInfo, ReadLockMember Failed, iLinkHandle[%d], iAcceptHandle[%d], dwCommand[%d]",
                           iLinkHandle, iAcceptHandle, (int)dwCommand);
        return -1;
    }
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_SetInfo, GetMember Failed, iLinkHandle[%d], iAcceptHandle[%d], dwCommand[%d]",
                        iLinkHandle, iAcceptHandle, (int)dwCommand);
        return -1;
    }
    return ref.Get()->SetInfo(iAcceptHandle, dwCommand, pBuf, dwLen);
}

void Interim_ExitRecvThread(int32_t iListenLink, int32_t iStreamLink)
{
    // Asks for the TCP class, as only it offers ExitRecvThread, and takes the stronger lock,
    // unlike the overload for peer addresses.
    CSlotRef<CServerLinkTCP> ref(ServerLinkMgrOrError(), iListenLink, TRUE);
    if (!ref.Locked()) return;
    if (!ref.HasMember()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_ExitRecvThread, GetMember Failed, iListenLink[%d], iStreamLink[%d]",
                        iListenLink, iStreamLink);
        return;
    }
    // A member can exist and still yield no TCP link; such a handle is passed over without a log,
    // unlike an empty slot, which was logged above.
    if (ref.Get() != nullptr) ref.Get()->ExitRecvThread(iStreamLink);
}

void Interim_ExitRecvThread(int32_t iListenLink, const QMT_ADDR_T* pAddr)
{
    // Only DTLS server links keep per-peer routes; other kinds are left alone. The read
    // lock: the link serialises its peers itself, and an owner callback that holds a
    // peer may be sending through this link meanwhile.
    CSlotRef<CServerLinkBase> ref(ServerLinkMgrOrError(), iListenLink, FALSE);
    if (!ref.Locked()) return;
    if (!ref.HasMember()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_ExitRecvThread, GetMember Failed, iListenLink[%d]", iListenLink);
        return;
    }
    // The answer is dropped: the base ExitPeer returns FALSE for kinds that keep no peers, which
    // is no error here.
    if (ref.Get() != nullptr) ref.Get()->ExitPeer(pAddr);
}

// Attaches the owner's handle to one accepted connection. iStreamLink names the connection within
// the listener, iPreviewHandle is the owner's number for it.
void Interim_SetPreviewHandle(int32_t iListenLink, int32_t iStreamLink, int32_t iPreviewHandle)
{
    CSlotRef<CServerLinkTCP> ref(ServerLinkMgrOrError(), iListenLink, TRUE);
    if (!ref.Locked()) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "Interim_SetPreviewHandle, LockMember Failed, iListenLink[%d], iStreamLink[%d], iPreviewHandle[%d]",
            iListenLink, iStreamLink, iPreviewHandle);
        return;
    }
    // Covers both an empty slot and a link that is not TCP; neither is logged here, so the caller
    // gets no sign that the handle was not stored.
    if (ref.Get() != nullptr) ref.Get()->SetPreviewHandle(iStreamLink, iPreviewHandle);
}

// Companion of Interim_ExitRecvThread: that one ends a connection's receive loop, this one waits
// for it. Both address the connection by the same pair of handles.
void Interim_WaitRecvThread(int32_t iListenLink, int32_t iStreamLink)
{
    CSlotRef<CServerLinkTCP> ref(ServerLinkMgrOrError(), iListenLink, TRUE);
    if (!ref.Locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_WaitRecvThread, LockMember Failed, iListenLink[%d], iStreamLink[%d]",
                        iListenLink, iStreamLink);
        return;
    }
    // Separates an empty slot, which is logged, from a link of another kind, which has no receive
    // loop to wait for and is skipped below.
    if (!ref.HasMember()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_WaitRecvThread, GetMember Failed, iListenLink[%d], iStreamLink[%d]",
                        iListenLink, iStreamLink);
        return;
    }
    if (ref.Get() != nullptr) ref.Get()->WaitRecvThread(iStreamLink);
}

// ---------------------------------------------------------------------------
// the core's forms

int32_t CoreBase_CreateServerLink(const SERVER_LINK_COND* pCond) { return Interim_CreateServerLink(pCond); }

// The callers above the core hold handles as unsigned values. The cast restores the sign, so a
// failed creation's -1, kept as 0xFFFFFFFF, arrives as -1 again.
void CoreBase_DestroyServerLink(DWORD dwLinkHandle) { Interim_DestroyServerLink((int32_t)dwLinkHandle); }

BOOL CoreBase_CloseServerLink(DWORD dwLinkHandle) { return Interim_CloseServerLink((int32_t)dwLinkHandle); }

// The result stays signed, so -1 remains distinguishable from a byte count.
int32_t CoreBase_ServerLinkSendData(DWORD dwLinkHandle, const SERVER_LINK_SEND_PARAM* pParam)
{
    return Interim_ServerLinkSendData((int32_t)dwLinkHandle, pParam);
}

// Drops the result of the Interim_ form; a caller that must know whether the close worked has to
// use that one.
void CoreBase_CloseAcceptHandle(DWORD dwLinkHandle, DWORD dwAcceptHandle)
{
    Interim_CloseAcceptHandle((int32_t)dwLinkHandle, (int32_t)dwAcceptHandle);
}

int32_t CoreBase_SetInfo(DWORD dwLinkHandle, DWORD dwAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    return Interim_SetInfo((int32_t)dwLinkHandle, (int32_t)dwAcceptHandle, dwCommand, pBuf, dwLen);
}

// All three values are cast back to signed, so an owner can pass -1 as a preview handle through
// the unsigned parameter.
void CoreBase_SetPreviewHandle(DWORD dwListenLink, DWORD dwStreamLink, DWORD dwPreviewHandle)
{
    Interim_SetPreviewHandle((int32_t)dwListenLink, (int32_t)dwStreamLink, (int32_t)dwPreviewHandle);
}

void CoreBase_ExitRecvThread(DWORD dwListenLink, DWORD dwStreamLink)
{
    Interim_ExitRecvThread((int32_t)dwListenLink, (int32_t)dwStreamLink);
}

// The type of the second argument selects the overload: an address ends a peer's route, a number
// ends a TCP connection's receive loop.
void CoreBase_ExitRecvThread(DWORD dwListenLink, const QMT_ADDR_T* pAddr)
{
    Interim_ExitRecvThread((int32_t)dwListenLink, pAddr);
}

void CoreBase_WaitRecvThread(DWORD dwListenLink, DWORD dwStreamLink)
{
    Interim_WaitRecvThread((int32_t)dwListenLink, (int32_t)dwStreamLink);
}

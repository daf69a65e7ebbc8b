/*
 * Runs the receive side of a long-lived connection and passes the remaining link calls on to a
 * protocol object supplied by the derived class. StartRecvThread stores the user's callback, then
 * either starts a parked thread that loops over the protocol object's RecvData or registers static
 * callbacks with the link; both ways end in the same RecvData method, which decides whether the
 * user is called. The callback, its user pointer and the stop flag are atomics shared between the
 * controlling thread and the receiving one. Teardown goes in a fixed order: deliveries and threads
 * end first, and the link is destroyed after that.
 */
#include "link/stream/LongLink.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkAsyncIO.h"

namespace Kavrin {

// ---- CLongLinkPrivateBase --------------------------------------------------------------

CLongLinkPrivateBase::CLongLinkPrivateBase()
    : m_hSendDataThread(nullptr),
      m_hRecvThread(nullptr),
      m_bRecvCallBackEnable(1),
      m_fnRecv(nullptr),
      m_fnTarget(nullptr),
      m_pUser(nullptr),
      m_bStopRecv(0),
      m_pThreadCtrl(nullptr)
{}

// The derived part, and with it GetProtocolObject, is already gone here. A derived class therefore
// has to end its threads in its own destructor, as CLongLinkPrivate does; the calls below then
// find no handle and return at once.
CLongLinkPrivateBase::~CLongLinkPrivateBase()
{
    EndRecvThread();
    EndSendThread();
    m_fnRecv.store(nullptr);
    m_pUser.store(nullptr);
    // Freed after the wait for the receive thread, which uses this control up to its last
    // statement.
    delete m_pThreadCtrl.exchange(nullptr);
}

void CLongLinkPrivateBase::EndRecvThread()
{
    CMultiThreadControl* pCtrl = m_pThreadCtrl.load();
    if (pCtrl != nullptr) pCtrl->Stop();
    // The exchange gives the handle to one caller only, so repeated or overlapping calls do not
    // wait twice on the same thread.
    QMT_HANDLE hThread = m_hRecvThread.exchange(nullptr);
    if (hThread != nullptr) {
        // Set only if there was a thread: on a link received asynchronously this method leaves the
        // stop flag, and so the deliveries, alone.
        m_bStopRecv.store(1);
        QMT_Thread_Wait(hThread);
    }
}

// A receive thread may be sending from its callback (an answer on the receive path):
// it is woken (the read side shut down, which sends nothing to the peer) and ended
// before the socket is closed, so that no send reaches a descriptor number the system
// has handed to another socket meanwhile. The link's wait for the peer's close comes
// first, as it did when the close began.
void CLongLinkPrivateBase::EndRecvThreadBeforeClose()
{
    // No thread means nothing to wake: a link received asynchronously returns here with its socket
    // untouched.
    if (m_hRecvThread.load() == nullptr) return;
    CLinkBase* pLink = GetLink();
    const QMT_SOCKET sock = pLink != nullptr ? pLink->GetSocket() : QMT_INVALID_SOCKET;
    if (sock != QMT_INVALID_SOCKET) {
        pLink->WaitPeerClose();
        QMT_ShutDown(sock, QMT_SHUT_RD);
    }
    EndRecvThread();
}

void CLongLinkPrivateBase::EndSendThread()
{
    // The send thread's function ends by itself.
    QMT_HANDLE hThread = m_hSendDataThread.exchange(nullptr);
    // No stop signal is given here, so this wait lasts as long as the thread's function runs;
    // whoever supplied the function must see to it that it returns.
    if (hThread != nullptr) QMT_Thread_Wait(hThread);
}

BOOL CLongLinkPrivateBase::CreateLink(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM_SHORT* pShort)
{
    PROTOCOL_LINK_PARAM struFull;
    // A null pShort becomes an all-zero block rather than a null pointer, so it does not take the
    // missing-parameter path further down. Its link type of 0 then selects LINK_TYPE_TCP in
    // Interim_CreateLinkByIPEx.
    memset(&struFull, 0, sizeof(struFull));
    if (pShort != nullptr) struFull.struHead = *pShort;
    return CreateLinkEx(dwCommand, dwReserved, &struFull);
}

BOOL CLongLinkPrivateBase::CreateLinkEx(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM* pParam)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::CreateLinkEx, pProtocol == NULL, dwCommand[%u]",
                        Id(), dwCommand);
        return FALSE;
    }
    return pProtocol->CreateLinkEx(dwCommand, dwReserved, pParam);
}

// Closes the socket but keeps the link object, so HasCreateLink still answers TRUE until
// DestroyLink.
BOOL CLongLinkPrivateBase::CloseLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivateBase::CloseLink, pProtocol[0x%X]", Id(), P32(pProtocol));
    if (pProtocol == nullptr) return FALSE;
    return pProtocol->CloseLink();
}

// The receive thread must have ended before this: the protocol object releases the link and wipes
// the buffer that the thread's callback reads from.
BOOL CLongLinkPrivateBase::DestroyLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivateBase::DestroyLink, pProtocol[0x%X]", Id(), P32(pProtocol));
    if (pProtocol == nullptr) return FALSE;
    return pProtocol->DestroyLink();
}

// Null stands for two cases, no protocol object and a protocol object without a link; callers here
// treat both as having no link.
CLinkBase* CLongLinkPrivateBase::GetLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->GetLink() : nullptr;
}

// Hands the link over to the protocol object, which destroys a different one it still holds and
// switches itself to asynchronous receiving.
void CLongLinkPrivateBase::SetLink(CLinkBase* pLink)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivateBase::SetLink, pProtocol[0x%X], pLink[0x%X]", Id(),
                       P32(pProtocol), P32(pLink));
    if (pProtocol != nullptr) pProtocol->SetLink(pLink);
}

DWORD CLongLinkPrivateBase::GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    return pProtocol != nullptr ? pProtocol->GetLinkParam(dwCommand, pIn, dwInLen, pOut, dwOutLen) : 0;
}

BOOL CLongLinkPrivateBase::CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    const BOOL bRet = pProtocol != nullptr ? pProtocol->CreateGeneralLink(pCond, bUseAsyn) : FALSE;
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[0x%X]CLongLinkPrivateBase::CreateGeneralLink, pProtocol[0x%X], bRet[%d], bUseAsyn[%u]", Id(),
                       P32(pProtocol), bRet, bUseAsyn);
    return bRet;
}

BOOL CLongLinkPrivateBase::SetLinkForceClose()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    const BOOL bRet = pProtocol != nullptr ? pProtocol->SetLinkForceClose() : FALSE;
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivateBase::SetLinkForceClose, pProtocol[0x%X], bRet[%d]", Id(),
                       P32(pProtocol), bRet);
    return bRet;
}

BOOL CLongLinkPrivateBase::GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetRemoteAddr, GetProtocolObject Failed", Id());
        return FALSE;
    }
    // The protocol object returns nothing, so TRUE says only that there was one to ask. Without a
    // link pAddr and pPort keep what the caller put there; initialise them first.
    pProtocol->GetRemoteAddr(pAddr, pPort, dwSize);
    return TRUE;
}

BOOL CLongLinkPrivateBase::GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetLocalAddr, GetProtocolObject Failed", Id());
        return FALSE;
    }
    pProtocol->GetLocalAddr(pAddr, pPort, dwSize);
    return TRUE;
}

BOOL CLongLinkPrivateBase::GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetLocalIPInfo, GetProtocolObject Failed", Id());
        return FALSE;
    }
    // Here the answer is the link's own, so FALSE can also mean that there is no link.
    return pProtocol->GetLocalIPInfo(pInfo);
}

BOOL CLongLinkPrivateBase::GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::GetProxyLinkDstAddr, GetProtocolObject Failed",
                        Id());
        return FALSE;
    }
    return pProtocol->GetProxyLinkDstAddr(pAddr, pPort);
}

BOOL CLongLinkPrivateBase::HasCreateLink()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::HasCreateLink, GetProtocolObject Failed", Id());
        return FALSE;
    }
    return pProtocol->HasLink();
}

BOOL CLongLinkPrivateBase::SetRecvTimeout(DWORD dwTime)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::SetRecvTimeout, GetProtocolObject Failed", Id());
        return FALSE;
    }
    // Without a link the value is dropped, not kept for a later one, and the result is still TRUE.
    pProtocol->SetRecvTimeout(dwTime);
    return TRUE;
}

BOOL CLongLinkPrivateBase::SetRecvCallBackEnable(DWORD bEnable)
{
    // Switching this off does not stop receiving: RecvData answers 1 for what it drops, so bytes
    // that arrive meanwhile are read and lost.
    m_bRecvCallBackEnable.store(bEnable);
    return TRUE;
}

// ---- receiving -------------------------------------------------------------------------

BOOL CLongLinkPrivateBase::StartRecvThread(LONG_LINK_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                                           LONG_LINK_RECV_TARGET fnTarget)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThread, GetProtocolObject Failed", Id());
        return FALSE;
    }
    // dwBufSize and fnTarget matter on this branch alone; the thread below receives into the
    // protocol object's own buffer.
    if (pProtocol->IsUseAsync()) {
        if (!StartRecvThreadUseAysn(fnRecv, pUser, dwBufSize, fnTarget)) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThread, StartRecvThreadUseAysn Failed",
                            Id());
            return FALSE;
        }
        return TRUE;
    }

    // Made once and reused by every later receive thread, because a thread holds the plain pointer
    // for its whole life.
    CMultiThreadControl* pCtrl = m_pThreadCtrl.load();
    if (pCtrl == nullptr) {
        pCtrl = new (std::nothrow) CMultiThreadControl();
        if (pCtrl != nullptr) m_pThreadCtrl.store(pCtrl);
    }
    if (pCtrl == nullptr || !pCtrl->CheckResource()) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThread, CheckResource Failed", Id());
        return FALSE;
    }
    // The old thread has to be gone before anything below: it stops the shared control as it
    // leaves, which would undo StartPaused, and it could call the new callback with the old user
    // pointer.
    EndRecvThread();
    // A null callback is a valid request: the old thread has been ended, the callback is cleared
    // and the result is TRUE without a new thread.
    if (fnRecv != nullptr) {
        m_fnRecv.store(fnRecv);
        m_pUser.store(pUser);
        // The thread parks at its first pause check: nothing arrives before Resume.
        pCtrl->StartPaused();
        // Ending an earlier thread leaves this flag at 1, and a new thread that found it set would
        // leave its loop before receiving anything.
        m_bStopRecv.store(0);
        QMT_HANDLE hThread = QMT_Thread_Create(RecvThreadProc, this, LONG_LINK_THREAD_STACK, 0);
        if (hThread == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLongLinkPrivateBase::StartRecvThread, QMT_Thread_Create, pLink[0x%X], syserror[%d]",
                            Id(), P32(pProtocol->GetLink()), (int)CoreBase_GetSysLastError());
            pCtrl->Stop();
            CoreBase_SetLastError(LINK_ERR_RESOURCE);
            return FALSE;
        }
        m_hRecvThread.store(hThread);
    } else {
        m_fnRecv.store(nullptr);
        m_pUser.store(nullptr);
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivateBase::StartRecvThread, SUCC, pLink[0x%X]", Id(),
                       P32(pProtocol->GetLink()));
    return TRUE;
}

BOOL CLongLinkPrivateBase::StartRecvThreadUseAysn(LONG_LINK_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                                                  LONG_LINK_RECV_TARGET fnTarget)
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThreadUseAysn, GetProtocolObject Failed",
                        Id());
        return FALSE;
    }
    CLinkBase* pLink = pProtocol->GetLink();
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::StartRecvThreadUseAysn, NULL == pLink", Id());
        return FALSE;
    }
    // Everything the static callbacks read is stored before StartRecv hands them to the link, so a
    // delivery cannot find a half-set state.
    m_fnRecv.store(fnRecv);
    m_fnTarget.store(fnTarget);
    m_pUser.store(pUser);
    m_bStopRecv.store(0);
    // The link is given RecvTargetCallBack only when the user supplied a target, since passing one
    // changes how the link provides its buffers.
    return pLink->StartRecv(RecvDataCallBack, this, dwBufSize, fnTarget != nullptr ? RecvTargetCallBack : nullptr);
}

BYTE* CLongLinkPrivateBase::RecvTargetCallBack(void* pUser, DWORD* pLen, DWORD* pWaitFor)
{
    CLongLinkPrivateBase* pThis = static_cast<CLongLinkPrivateBase*>(pUser);
    // Bytes that would not be delivered go to the receive buffer, as ever.
    LONG_LINK_RECV_TARGET fnTarget = pThis != nullptr ? pThis->m_fnTarget.load() : nullptr;
    // These are the switches RecvData tests as well. Without them bytes could be placed in the
    // user's memory while RecvData drops the delivery that should announce them.
    if (fnTarget == nullptr || pThis->m_bRecvCallBackEnable.load() == 0 || pThis->m_fnRecv.load() == nullptr ||
        pThis->m_bStopRecv.load() != 0) {
        *pLen = 0;
        return nullptr;
    }
    return fnTarget(pThis->m_pUser.load(), pLen, pWaitFor);
}

DWORD CLongLinkPrivateBase::RecvDataCallBack(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus)
{
    CLongLinkPrivateBase* pThis = static_cast<CLongLinkPrivateBase*>(pUser);
    // Without an object there is nobody to deliver to, and 0 ends the receiving.
    if (pThis == nullptr) return 0;
    return pThis->RecvData(pData, dwLen, dwStatus);
}

// Both receive modes pass through here. The answers differ on purpose: 1 for a disabled or missing
// callback, so that receiving goes on and the bytes are dropped; 0 once the link is gone or a stop
// was asked for, so that it ends. Otherwise the user's own result is returned.
DWORD CLongLinkPrivateBase::RecvData(BYTE* pData, DWORD dwLen, DWORD dwStatus)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread clears the
    // member in between.
    LONG_LINK_RECV_CALLBACK fnRecv = m_fnRecv.load();
    if (m_bRecvCallBackEnable.load() == 0 || fnRecv == nullptr) return 1;
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr || !pProtocol->HasLink() || m_bStopRecv.load() != 0) return 0;
    return fnRecv(m_pUser.load(), pData, dwLen, dwStatus);
}

uint32_t CLongLinkPrivateBase::RecvThreadProc(void* pParam)
{
    static_cast<CLongLinkPrivateBase*>(pParam)->RecvThreadCallback();
    return 0;
}

// Each round waits while paused, receives once and hands the result to RecvData. The stop flag is
// read again after both places where the thread can block, so a stop that arrives during a pause
// starts no receive, and one that arrives during a receive delivers nothing.
void CLongLinkPrivateBase::RecvThreadCallback()
{
    CBaseProtocol* pProtocol = nullptr;
    // Made before this thread was started, kept until the long link goes.
    CMultiThreadControl* pCtrl = m_pThreadCtrl.load();
    while (m_bStopRecv.load() == 0) {
        DWORD dwStatus = 0;
        pCtrl->CheckPause();
        if (m_bStopRecv.load() != 0) break;
        pProtocol = GetProtocolObject();
        if (pProtocol == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::RecvThreadCallback, GetProtocolObject Failed",
                            Id());
            break;
        }
        DWORD dwLen = 0;
        // Failures and empty receives go to the callback too, told apart by dwStatus. pData is
        // null if the buffer could not be allocated, so a callback has to look at the status and
        // length before the data.
        BYTE* pData = pProtocol->RecvData(&dwLen, &dwStatus, 0, 1);
        if (m_bStopRecv.load() != 0) break;
        // After a receive that brought nothing the thread goes on whatever the answer.
        const DWORD dwGoOn = RecvData(pData, dwLen, dwStatus);
        // A callback that answers 0 to a LINK_RECV_TIMEOUT stays in the loop, while 0 after data
        // or an error ends the thread. A non-zero answer after an error makes it receive again.
        if (dwGoOn == 0 && dwStatus != LINK_RECV_TIMEOUT) break;
        // More than its share over time: it waits before it receives again (a stop does not).
        for (DWORD dwWaited = 0;
             dwGoOn == LINK_ASYNC_RECV_HOLD && dwWaited < LINK_ASYNC_RECV_HOLD_MS && m_bStopRecv.load() == 0;
             dwWaited += 10)
            QMT_Sleep(10);
    }
    // Reached by every way out of the loop, including a callback that ended it. The handle stays
    // stored, so EndRecvThread still has to collect the thread.
    pCtrl->Stop();
    LogModule_Print(LOG_LEVEL_INF, "[0x%X]CLongLinkPrivateBase::StartRecvThread, Exit, pProtocol[0x%X]", Id(),
                    P32(pProtocol));
}

BOOL CLongLinkPrivateBase::ResumeRecvThread()
{
    CBaseProtocol* pProtocol = GetProtocolObject();
    if (pProtocol == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, pBaseProtocol == NULL", Id());
        return FALSE;
    }
    // With asynchronous IO the link itself starts the receiving; in thread mode it is enough to
    // release the thread from its pause check.
    if (pProtocol->IsUseAsync()) {
        CLinkBase* pLink = pProtocol->GetLink();
        if (pLink == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, pLink == NULL", Id());
            return FALSE;
        }
        if (!pLink->ResumeRecvThread()) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CLongLinkPrivateBase::ResumeRecvThread, ResumeRecvThread Failed, pLink[0x%X]", Id(),
                            P32(pLink));
            return FALSE;
        }
        return TRUE;
    }
    CMultiThreadControl* pCtrl = m_pThreadCtrl.load();
    // Without a control no receive thread was ever started, so there is nothing to release and the
    // result is still TRUE.
    if (pCtrl != nullptr) pCtrl->Resume();
    return TRUE;
}

// The thread looks at the pause only at the top of its loop, so a receive already under way is
// still delivered. A link that has only been received asynchronously has no control, and the call
// does nothing.
void CLongLinkPrivateBase::PauseRecvThread()
{
    CMultiThreadControl* pCtrl = m_pThreadCtrl.load();
    if (pCtrl != nullptr) pCtrl->Pause();
}

// Only raises the flag and waits for nothing, so unlike Stop it can be used from inside the
// callback. A thread blocked in a receive notices it when that receive returns; the handle is
// still collected by EndRecvThread.
void CLongLinkPrivateBase::SetRecvThreadExit()
{
    if (m_hRecvThread.load() != nullptr) m_bStopRecv.store(1);
}

// Stops the link's own IO but leaves the stored callbacks and the link in place.
BOOL CLongLinkPrivateBase::StopRecvThreadUseAysn()
{
    CLinkBase* pLink = GetLink();
    if (pLink == nullptr) return FALSE;
    return pLink->Stop();
}

void CLongLinkPrivateBase::StopRecvThread()
{
    EndRecvThreadBeforeClose();
    // Closing the socket also makes a blocked asynchronous receive return.
    CloseLink();
    // Finds no handle when the first call has already ended the thread, and then returns without
    // waiting.
    EndRecvThread();
}

BOOL CLongLinkPrivateBase::StartSendThread(QMT_THREAD_FUNC fnThread, void* pParam)
{
    // One send thread at a time. The handle is cleared only by EndSendThread, so a function that
    // has already returned still blocks a new start until then.
    if (m_hSendDataThread.load() == nullptr && fnThread != nullptr) {
        QMT_HANDLE hThread = QMT_Thread_Create(fnThread, pParam, LONG_LINK_THREAD_STACK, 0);
        if (hThread == nullptr) {
            return MODULE_FAIL(LINK_ERR_RESOURCE,
                               "[0x%X]CLongLinkPrivateBase::StartSendThread, QMT_Thread_Create Failed, syserror[%d]",
                               Id(), (int)CoreBase_GetSysLastError());
        }
        m_hSendDataThread.store(hThread);
        LogModule_Print(LOG_LEVEL_INF, "[0x%X]CLongLinkPrivateBase::StartSendThread, SUCC m_hSendDataThread[%d]", Id(),
                        (int)P32(hThread));
        return TRUE;
    }
    LogModule_Print(
        LOG_LEVEL_ERR,
        "[0x%X]CLongLinkPrivateBase::StartSendThread, Invalid Param, m_hSendDataThread[%d], StartAddress[0x%X]", Id(),
        (int)P32(m_hSendDataThread.load()), P32((const void*)fnThread));
    return TRUE;
}

// ---- CLongLinkPrivate ------------------------------------------------------------------

CLongLinkPrivate::CLongLinkPrivate() = default;

CLongLinkPrivate::~CLongLinkPrivate()
{
    // Nothing may reach the embedded protocol object once it starts to go: stop the
    // deliveries, close the link (a blocked receive returns, asynchronous completions in
    // progress are waited for) and end the threads while this object is still whole.
    m_bStopRecv.store(1);
    // Read now because the next call clears the handle, and the decision to close depends on
    // whether there was a thread.
    const bool bThread = m_hRecvThread.load() != nullptr;
    EndRecvThreadBeforeClose();
    // With neither a thread nor a bound socket nothing can be inside the protocol object, and the
    // link is left to that object's destructor.
    if (bThread || (m_struProtocol.GetLink() != nullptr && m_struProtocol.GetLink()->IsBindSocket())) {
        m_struProtocol.CloseLink();
    }
    EndRecvThread();
    EndSendThread();
}

// The embedded object lives as long as this one and is never null, so the base class's tests for a
// missing protocol object do not fail here.
CBaseProtocol* CLongLinkPrivate::GetProtocolObject() { return &m_struProtocol; }

BOOL CLongLinkPrivate::CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn)
{
    return m_struProtocol.CreateGeneralLink(pCond, bUseAsyn);
}

BOOL CLongLinkPrivate::SetLinkForceClose() { return m_struProtocol.SetLinkForceClose(); }

BOOL CLongLinkPrivate::GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    m_struProtocol.GetRemoteAddr(pAddr, pPort, dwSize);
    return TRUE;
}

BOOL CLongLinkPrivate::GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    m_struProtocol.GetLocalAddr(pAddr, pPort, dwSize);
    return TRUE;
}

BOOL CLongLinkPrivate::GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo) { return m_struProtocol.GetLocalIPInfo(pInfo); }

// Leaves the asynchronous flag as it was. On a fresh object that is off, so StartRecvThread will
// use a thread for such a link.
BOOL CLongLinkPrivate::CreateProxyLink(QMT_SOCKET sock) { return m_struProtocol.CreateProxyLink(sock); }

BOOL CLongLinkPrivate::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    return m_struProtocol.EnlargeBufferSize(dwSndMult, dwRcvMult);
}

void CLongLinkPrivate::RestSocketByNoClose() { m_struProtocol.RestSocketByNoClose(); }

int32_t CLongLinkPrivate::SendNakeData(const LONG_LINK_SEND_BUF* pBuf, DWORD dwTimeout)
{
    // Only the descriptor itself is checked; its pData and dwLen go on as they are.
    if (pBuf == nullptr) return -1;
    return m_struProtocol.SendData(pBuf->pData, pBuf->dwLen, dwTimeout);
}

int32_t CLongLinkPrivate::SendOrQueue(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount, uint64_t ullCap)
{
    CLinkBase* pLink = m_struProtocol.GetLink();
    return pLink != nullptr ? pLink->SendOrQueue(pData, dwLen, pAccount, ullCap) : -1;
}

DWORD CLongLinkPrivate::RecvHeldBackArrivals()
{
    CLinkBase* pLink = m_struProtocol.GetLink();
    return pLink != nullptr ? pLink->RecvHeldBackArrivals() : 0;
}

// Hides the base method of the same name, which is not virtual: a call through a
// CLongLinkPrivateBase pointer runs the base version.
BOOL CLongLinkPrivate::SetRecvTimeout(DWORD dwTime)
{
    m_struProtocol.SetRecvTimeout(dwTime);
    return TRUE;
}

BOOL CLongLinkPrivate::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CLongLinkPrivate::Stop", Id());
    // First, while the socket is still open, so that the send thread can finish what it is
    // sending.
    EndSendThread();
    StopRecvThread();
    // The protocol object asserts when asked to destroy a link it does not have; this test makes a
    // second Stop harmless.
    if (m_struProtocol.HasLink()) DestroyLink();
    return TRUE;
}

}  // namespace Kavrin

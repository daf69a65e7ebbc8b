/*
 * Runs a server link over one listener handle of the secure layer, kept in m_lHandle, where -1
 * means there is none. MakeListener creates the listener and hooks up RecvDataCallback, and
 * OpenLink later binds it to the local address. Incoming data is wrapped in a SERVER_LINK_MSG and
 * pushed to the owner, whose answers travel back to the secure layer in the same call. SendData,
 * SetInfo and EnlargeBufferSize refuse to work once the handle is -1. CloseLink takes the handle
 * out atomically, so the several teardown paths may each call it.
 */
#include "link/server/ServerLinkQZUDP.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkBase.h"
#include "link/secure/SecureInterface.h"

namespace Kavrin {

namespace {

// A buffer-size setting: below 1024 a multiplier of the current size (0 leaves it),
// from 1024 on the size itself.
int32_t ApplySetting(int32_t iCurrent, DWORD dwSetting)
{
    if (dwSetting == 0) return iCurrent;
    // The product is tested in 64 bits because it can pass the int32_t range: 65536 with setting 4
    // gives 262144, while 4194304 with setting 512 would be 2147483648 and is held at 0x7FFFFFFF.
    if (dwSetting < 1024)
        return (int32_t)((uint64_t)iCurrent * dwSetting > 0x7FFFFFFF ? 0x7FFFFFFF : iCurrent * (int64_t)dwSetting);
    // The current size plays no part here: setting 2048 gives 2048. The cap keeps a large DWORD
    // from turning negative in the cast.
    return (int32_t)(dwSetting > 0x7FFFFFFF ? 0x7FFFFFFF : dwSetting);
}

}  // namespace

CServerLinkQZUDP::CServerLinkQZUDP() : m_lHandle(-1)
{
    // Zeroing first leaves byRes defined; the whole structure is handed to Interim_SecureCreate
    // later.
    memset(&m_struCreate, 0, sizeof(m_struCreate));
    m_struCreate.fnNewArray = &CMemoryMgr::NewArray;
    m_struCreate.fnDelArray = &CMemoryMgr::DelArray;
    m_struCreate.fnLog = &LogModule_PrintWithPos;
}

// Usually a repeat, since PrepareDestroy or Stop has closed the listener by then; CloseLink then
// finds -1 and only logs.
CServerLinkQZUDP::~CServerLinkQZUDP() { CloseLink(); }

BOOL CServerLinkQZUDP::Stop()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDP::Stop", Index());
    CloseLink();
    return TRUE;
}

// Ends one peer's session, named by the listener and accept handles together. The listener itself
// stays open for the other peers, and the result is 0 in every case.
int32_t CServerLinkQZUDP::CloseAcceptHandle(int32_t iAcceptHandle)
{
    const int32_t lHandle = m_lHandle.load();
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDP::CloseAcceptHandle, m_lHandle[%d], iAcceptHandle[%d]",
                       Index(), lHandle, iAcceptHandle);
    Interim_SecureServCloseRemote((DWORD)lHandle, (DWORD)iAcceptHandle);
    return 0;
}

// Nothing is left to start: the callback was registered in CreateSocket and the address bound in
// OpenLink.
BOOL CServerLinkQZUDP::StartSever() { return TRUE; }

int32_t CServerLinkQZUDP::SetInfo(int32_t iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    const int32_t lHandle = m_lHandle.load();
    if (lHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDP::SetInfo, Invalid m_lHandle[%d], iSecureLinkHandle[%d]",
                        Index(), lHandle, iAcceptHandle);
        return -1;
    }
    // The command is addressed to the peer's session alone; the listener handle above serves just
    // as a check that the link is still open.
    return Interim_SecureSetInfo((DWORD)iAcceptHandle, dwCommand, static_cast<const BYTE*>(pBuf), (int32_t)dwLen);
}

BOOL CServerLinkQZUDP::CloseLink()
{
    // The exchange lets exactly one caller obtain the handle, even when two closes run at once.
    // From here on new sends see -1 and are refused, while the local copy is used to finish the
    // close.
    const int32_t lHandle = m_lHandle.exchange(-1);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDP::CloseLink, m_lHandle[%d]", Index(), lHandle);
    if (lHandle != -1) {
        Interim_SecureShutDown((DWORD)lHandle, 2);
        QMT_Sleep(5);
        Interim_SecureClose((DWORD)lHandle);
    }
    return TRUE;
}

BOOL CServerLinkQZUDP::CreateSocket()
{
    const int32_t lHandle = Interim_SecureCreate(&m_struCreate, m_bIPv6 ? 1 : 0, 0);
    if (lHandle == -1) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET,
                           "[%d]CServerLinkQZUDP::CreateSocket, Interim_SecureCreate Failed, Addr[%s:%d]", Index(),
                           m_szLocalIP, m_wPort);
    }
    // Stored before the callback is registered, so that a callback answering at once through
    // SendData already finds a valid handle.
    m_lHandle.store(lHandle);
    Interim_SecureServSetRecvFun((DWORD)lHandle, &CServerLinkQZUDP::RecvDataCallback, this);
    // Set here because address reuse has to be in place before the bind, which OpenLink does
    // later.
    Interim_SecureSetReuseAddr((DWORD)lHandle, 1);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDP::CreateSocket, SUCC, m_lHandle[%d], Addr[%s:%d]", Index(),
                       lHandle, m_szLocalIP, m_wPort);
    return TRUE;
}

// CopyCond has to come first, as CreateSocket reads the address family and the logged address from
// the link's members. On failure m_lHandle stays -1, and OpenLink turns that into a failed start.
BOOL CServerLinkQZUDP::MakeListener(const SERVER_LINK_COND* pCond)
{
    CopyCond(pCond, TRUE);
    return CreateSocket();
}

BOOL CServerLinkQZUDP::OpenLink()
{
    // The listener was made with the link (MakeListener); without it the start fails.
    if (m_lHandle.load() == -1) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET, "[%d]CServerLinkQZUDP::OpenLink, CreateSocket Failed", Index());
    }
    QZUDP_ADDR struBind;
    if (!GetLocalAddress(&struBind)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDP::OpenLink, GetLocalAddress Failed", Index());
        // Closing also resets m_lHandle to -1. OpenLink makes no listener itself, so after a
        // failure another OpenLink fails too until a new listener has been created.
        CloseLink();
        return FALSE;
    }
    if (!Interim_SecureBind((DWORD)m_lHandle.load(), &struBind)) {
        // Saved before the logging and CloseLink, which may set an error of their own, and put
        // back afterwards so that the caller sees the reason the bind failed.
        const DWORD dwErr = CoreBase_GetLastError();
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkQZUDP::OpenLink, Interim_SecureBind Failed, error[%d], Addr[%s:%d]", Index(),
                        (int)dwErr, m_szLocalIP, m_wPort);
        CloseLink();
        CoreBase_SetLastError(dwErr);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDP::OpenLink, SUCC", Index());
    return TRUE;
}

BOOL CServerLinkQZUDP::EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult)
{
    const int32_t lHandle = m_lHandle.load();
    if (lHandle == -1) {
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CServerLinkQZUDP::EnlargeBufferSize, Invalid m_lHandle[%d]", Index(),
                           lHandle);
    }
    // The current sizes are read first because a setting may be a multiplier of them. With 65536
    // both ways, settings 4 and 0 ask for 262144 to send and leave 65536 to receive.
    int32_t nSend = 0, nRecv = 0;
    Interim_SecureGetSockBuffSize((DWORD)lHandle, &nSend, &nRecv);
    nSend = ApplySetting(nSend, dwSendMult);
    nRecv = ApplySetting(nRecv, dwRecvMult);
    if (!Interim_SecureSetSockBuffSize((DWORD)lHandle, nSend, nRecv)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkQZUDP::EnlargeBufferSize, Interim_SecureSetSockBuffSize Failed, m_lHandle[%d], "
                        "nSendSize[%d], nRecvSize[%d]",
                        Index(), lHandle, nSend, nRecv);
        return FALSE;
    }
    return TRUE;
}

int32_t CServerLinkQZUDP::StartRecvData(void* pParam)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkQZUDP::StartRecvData, NULL == param");
        Utils_Assert();
    }
    return 0;
}

void CServerLinkQZUDP::RecvDataCallback(uint32_t iSecureHandle, SECURE_RECV_DATA* pSecureData, void* pUserData)
{
    // pUserData is the link pointer that CreateSocket registered, so the link must outlive the
    // listener; this is why each teardown path closes the listener first.
    CServerLinkQZUDP* pLink = static_cast<CServerLinkQZUDP*>(pUserData);
    if (pSecureData == nullptr || pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CServerLinkQZUDP::RecvDataCallback, Invalid Param, pSecureData[0x%lX], pUserData[0x%lX]",
                        (unsigned long)(uintptr_t)pSecureData, (unsigned long)(uintptr_t)pUserData);
        return;
    }
    SERVER_LINK_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.dwMsgType = SERVER_LINK_MSG_NEW;
    struMsg.dwLinkType = SERVER_LINK_KIND_DATAGRAM;
    struMsg.iPreviewHandle = -1;
    struMsg.iAcceptHandle = (int32_t)iSecureHandle;
    // Only the pointer is passed on; the payload is not copied here.
    struMsg.pData = pSecureData->pData;
    struMsg.dwDataLen = pSecureData->dwDataLen;
    memcpy(struMsg.szPeerIP, pSecureData->szAddr, sizeof(struMsg.szPeerIP));
    // The copy above takes the full field width, so an address filling the field would arrive
    // without a terminator.
    struMsg.szPeerIP[sizeof(struMsg.szPeerIP) - 1] = '\0';
    struMsg.wPeerPort = pSecureData->wPort;
    static_assert(sizeof(struMsg.byExtra) == sizeof(pSecureData->szDeviceToken), "the token block fits");
    memcpy(struMsg.byExtra, pSecureData->szDeviceToken, sizeof(struMsg.byExtra));
    pLink->PushDataToCallBack(&struMsg);
    // The owner's callback writes its answers into struMsg during the push. If it writes none,
    // both fields go back as the zeros set by the memset.
    pSecureData->dwDestroySession = struMsg.dwSecureAnswer2;
    pSecureData->dwStatus = struMsg.dwSecureAnswer1;
}

int32_t CServerLinkQZUDP::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    const int32_t lHandle = m_lHandle.load();
    if (lHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDP::SendData, Invalid m_lHandle[%d]", Index(), lHandle);
        return -1;
    }
    QZUDP_ADDR struAddr;
    if (!GetPeerAddress(pParam, &struAddr)) return -1;
    SECURE_SEND_DATA struSend;
    memset(&struSend, 0, sizeof(struSend));
    // struSend only points to the stack address and to the caller's data, so both have to stay
    // valid until the send call returns.
    struSend.pstSockAddr = &struAddr;
    struSend.iSessionID = (int32_t)pParam->dwAcceptHandle;
    struSend.dwTransParam = pParam->dwSecureArg;
    struSend.dwCommand = pParam->dwCommand;
    struSend.dwSequence = pParam->dwSequence;
    struSend.dwRecordValue = pParam->dwSecureValue;
    struSend.byRecordFlag = pParam->byHead1;
    struSend.byRecordValue = pParam->byHead2;
    struSend.byNaked = pParam->byNaked;
    struSend.pData = pParam->pData;
    struSend.dwDataLen = pParam->dwDataLen;
    // A negative result is logged at debug level and returned unchanged; the link stays open.
    const int32_t iRet = Interim_SecureServSendTo((DWORD)lHandle, &struSend);
    if (iRet < 0) {
        LogModule_Print(
            LOG_LEVEL_DBG,
            "[%d]CServerLinkQZUDP::SendData, Interim_SecureServSendTo Failed, m_lHandle[%d], dwCommand[%d], "
            "dwSequence[0x%X], error[%d], Addr[%s:%d]",
            Index(), lHandle, (int)pParam->dwCommand, (unsigned)pParam->dwSequence, (int)CoreBase_GetLastError(),
            struAddr.szIP, struAddr.wPort);
    }
    return iRet;
}

}  // namespace Kavrin

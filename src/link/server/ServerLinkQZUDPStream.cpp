/*
 * Serves streams and plain datagrams over the reliable-UDP transport. OpenLink creates and binds a
 * server handle, then StartSever listens on it and registers RecvQZUDPDataCB with this object as
 * user pointer. Each report passes through ProcessRecvedData, which builds a SERVER_LINK_MSG and
 * pushes it to the owner. The table m_iStreamHandle, indexed by transport handle, ties the two
 * sides together: a stream's first report stores the owner's handle, data and stop reports look it
 * up, and CloseAcceptHandle resets it to -1.
 */
#include "link/server/ServerLinkQZUDPStream.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "rudp/QZUdpInterface.h"

namespace Kavrin {

namespace {

// The message must be zeroed beforehand: the copy leaves out the terminator and relies on the zero
// already there. A 9-character address copies 9 bytes, and one too long for the field is cut to
// its size minus one.
void CopyPeer(SERVER_LINK_MSG* pMsg, const QZUDP_RECV_DATA* pData)
{
    memcpy(pMsg->szPeerIP, pData->szIP, strnlen(pData->szIP, sizeof(pMsg->szPeerIP) - 1));
    pMsg->wPeerPort = pData->wPort;
}

}  // namespace

CServerLinkQZUDPStream::CServerLinkQZUDPStream() : m_iHandle(-1)
{
    // Each slot needs an explicit -1, the mark for no owner handle. A zero would look like a
    // stored handle and make ProcessRecvedData reject the first stream on that slot.
    for (std::atomic<int32_t>& h : m_iStreamHandle) h.store(-1);
}

CServerLinkQZUDPStream::~CServerLinkQZUDPStream()
{
    // A destructor is noexcept by default, so an exception leaving it would end the process; it is
    // logged and dropped instead.
    try {
        CloseLink();
    } catch (...) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkQZUDPStream::~CServerLinkQZUDPStream, Exception!!!");
    }
}

int32_t CServerLinkQZUDPStream::CloseAcceptHandle(int32_t iAcceptHandle)
{
    // The handle is used as an array index below, so one out of range must be turned away first.
    if (!InTable(iAcceptHandle)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::CloseAcceptHandle, Invalid iAcceptHandle[%d]",
                        Index(), iAcceptHandle);
        return -1;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::CloseAcceptHandle, iAcceptHandle[%d]", Index(),
                       iAcceptHandle);
    Interim_QZUDP_Close(iAcceptHandle);
    // With the slot back at -1, late data or stop reports for this handle are refused, and a new
    // stream that gets the same number can be registered.
    m_iStreamHandle[iAcceptHandle].store(-1);
    return 0;
}

// Needs the handle made by OpenLink. The transport keeps calling back with this pointer, so
// CloseLink has to run before the object goes away.
BOOL CServerLinkQZUDPStream::StartSever()
{
    const int32_t iHandle = m_iHandle.load();
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::StartSever, m_iHandle[%d]", Index(), iHandle);
    return Interim_QZUDP_Listen(iHandle, this, &CServerLinkQZUDPStream::RecvQZUDPDataCB);
}

// The exchange makes repeated or concurrent closes harmless, as only the caller that receives the
// old handle closes it. This covers the listening handle alone; accepted streams are closed one at
// a time through CloseAcceptHandle.
BOOL CServerLinkQZUDPStream::CloseLink()
{
    const int32_t iHandle = m_iHandle.exchange(-1);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::CloseLink, m_iHandle[%d]", Index(), iHandle);
    if (iHandle != -1) Interim_QZUDP_Close(iHandle);
    return TRUE;
}

BOOL CServerLinkQZUDPStream::CreateQZUDPLink()
{
    QZUDP_CREATE_COND struCond;
    // Fields not set below reach the transport as zero.
    memset(&struCond, 0, sizeof(struCond));
    struCond.iAf = m_iAf;
    struCond.enumType = ENUM_QZUDP_TYPE_STREAM;
    struCond.enumMode = ENUM_QZUDP_MODE_SERVER;
    const int32_t iHandle = Interim_QZUDP_Create(&struCond);
    if (iHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::CreateQZUDPLink, Interim_QZUDP_Create Failed",
                        Index());
        return FALSE;
    }
    // Stored only after success, so a failed creation leaves m_iHandle at its previous value.
    m_iHandle.store(iHandle);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::CreateQZUDPLink, SUCC, m_iHandle[%d]", Index(),
                       iHandle);
    return TRUE;
}

BOOL CServerLinkQZUDPStream::OpenLink()
{
    if (!CreateQZUDPLink()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::OpenLink, CreateQZUDPLink Failed", Index());
        return FALSE;
    }
    QZUDP_ADDR struBind;
    if (!GetLocalAddress(&struBind)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::OpenLink, GetLocalAddress Failed", Index());
        // Once the handle exists, each failure path has to release it; CloseLink also returns
        // m_iHandle to -1, so that SendData refuses to run.
        CloseLink();
        return FALSE;
    }
    if (!Interim_QZUDP_Bind(m_iHandle.load(), &struBind)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::OpenLink, Interim_QZUDP_Bind Failed, Addr[%s:%d]",
                        Index(), m_szLocalIP, m_wPort);
        CloseLink();
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::OpenLink, SUCC, Addr[%s:%d], m_iHandle[%d]", Index(),
                       m_szLocalIP, m_wPort, m_iHandle.load());
    return TRUE;
}

BOOL CServerLinkQZUDPStream::EnlargeBufferSize(DWORD, DWORD)
{
    // The link must have been opened first; otherwise the call fails with CORE_ERR_ORDER.
    const int32_t iHandle = m_iHandle.load();
    if (iHandle == -1) {
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CServerLinkQZUDPStream::EnlargeBufferSize, Invalid m_iHandle[%d]",
                           Index(), iHandle);
    }
    // Always 256 KiB to send and 1 MiB to receive, whatever the settings say.
    const BOOL bRet = COM_QZUDP_SetSockBuffSize(iHandle, 0x40000, 0x100000);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkQZUDPStream::EnlargeBufferSize, m_iHandle[%d], bRet[%d]", Index(),
                       iHandle, (int)bRet);
    return bRet;
}

// Overwrites whatever the slot holds. The return value is the given QZ handle in either case, so
// it does not tell whether anything was stored.
int32_t CServerLinkQZUDPStream::SetStreamHandle(int32_t iQZHandle, int32_t iStreamHandle)
{
    if (InTable(iQZHandle)) m_iStreamHandle[iQZHandle].store(iStreamHandle);
    return iQZHandle;
}

// Static entry for the transport: it recovers the object from the user pointer given in StartSever
// and drops the result of ProcessRecvedData.
void CServerLinkQZUDPStream::RecvQZUDPDataCB(void* pUser, QZUDP_RECV_DATA* pData)
{
    if (pUser == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerLinkQZUDPStream::RecvQZUDPDataCB, pServerLink == NULL");
        Utils_Assert();
        return;
    }
    static_cast<CServerLinkQZUDPStream*>(pUser)->ProcessRecvedData(pData);
}

// Returns 1 for a report that was passed on and 0 for one that was refused or invalid; a null
// report is logged but also gives 1.
int32_t CServerLinkQZUDPStream::ProcessRecvedData(QZUDP_RECV_DATA* pData)
{
    if (pData == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::ProcessRecvedData, NULL == pStruData", Index());
        return 1;
    }
    SERVER_LINK_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.iPreviewHandle = -1;
    struMsg.iAcceptHandle = pData->iQZUDPHandle;
    struMsg.pData = pData->pData;
    struMsg.dwDataLen = pData->dwDataLen;
    CopyPeer(&struMsg, pData);
    const int32_t iQZ = pData->iQZUDPHandle;
    // Datagrams belong to no stream: the table is not consulted, iPreviewHandle stays -1, and the
    // owner's result is ignored.
    if (pData->enumDataType == ENUM_QZUDP_DATA_RAW) {
        struMsg.dwLinkType = SERVER_LINK_KIND_DATAGRAM;
        struMsg.dwMsgType = SERVER_LINK_MSG_NEW;
        PushDataToCallBack(&struMsg);
        return 1;
    }
    if (pData->enumDataType != ENUM_QZUDP_DATA_LINK) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::ProcessRecvedData, Invalid enumDataType[%d]",
                        Index(), (int)pData->enumDataType);
        Utils_Assert();
        return 0;
    }
    struMsg.dwLinkType = SERVER_LINK_KIND_QZ_STREAM;
    switch (pData->dwMsgType) {
    // The owner supplies its handle by writing iPreviewHandle during the push. For transport
    // handle 7 with slot 7 at -1, the message goes out with -1; if the owner writes 42, slot 7
    // becomes 42 and later data on 7 is delivered with 42.
    case ENUM_R_LINK_STATUS_FIRST: {
        const int32_t iStored = InTable(iQZ) ? m_iStreamHandle[iQZ].load() : -1;
        struMsg.dwMsgType = SERVER_LINK_MSG_NEW;
        struMsg.iPreviewHandle = iStored;
        // Zero means the owner did not take the stream; the slot is left untouched, so later data
        // for it is refused as well.
        if (PushDataToCallBack(&struMsg) == 0) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CServerLinkQZUDPStream::ProcessRecvedData, PushDataToCallBack Failed, iStreamHandle[%d], "
                "iAcceptHandle[%d]",
                Index(), iStored, iQZ);
            return 0;
        }
        // Registration needs a handle within the table, a slot that was empty before the push, and
        // an owner handle that was really filled in. iStored is the value read before the push,
        // not a fresh one.
        if (InTable(iQZ) && iStored == -1 && struMsg.iPreviewHandle != -1) {
            m_iStreamHandle[iQZ].store(struMsg.iPreviewHandle);
            return 1;
        }
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CServerLinkQZUDPStream::ProcessRecvedData, Invalid Param, iStreamHandle[%d], iAcceptHandle[%d]",
            Index(), struMsg.iPreviewHandle, iQZ);
        Utils_Assert();
        return 0;
    }
    case ENUM_R_LINK_STATUS_DATA:
    case ENUM_R_LINK_STATUS_STOP: {
        // The stored handle is read only after the range check.
        const int32_t iStored = InTable(iQZ) ? m_iStreamHandle[iQZ].load() : -1;
        // Covers both a handle outside the table and a stream never registered or already reset by
        // CloseAcceptHandle. Data in this state asserts, whereas a stop is only logged.
        if (iStored == -1) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                pData->dwMsgType == ENUM_R_LINK_STATUS_DATA
                    ? "[%d]CServerLinkQZUDPStream::ProcessRecvedData, ENUM_R_LINK_STATUS_DATA, Invalid Param, "
                      "iAcceptHandle[%d]"
                    : "[%d]CServerLinkQZUDPStream::ProcessRecvedData, ENUM_R_LINK_STATUS_STOP, Invalid Param, "
                      "iAcceptHandle[%d]",
                Index(), iQZ);
            if (pData->dwMsgType == ENUM_R_LINK_STATUS_DATA) Utils_Assert();
            return 0;
        }
        // A stop does not clear the slot. The owner has to call CloseAcceptHandle, or a new stream
        // with the same transport handle fails the empty-slot test above.
        struMsg.dwMsgType = pData->dwMsgType == ENUM_R_LINK_STATUS_DATA ? SERVER_LINK_MSG_DATA : SERVER_LINK_MSG_CLOSED;
        struMsg.iPreviewHandle = iStored;
        PushDataToCallBack(&struMsg);
        return 1;
    }
    default:
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::ProcessRecvedData, Invalid dwMsgType[%d]", Index(),
                        (int)pData->dwMsgType);
        Utils_Assert();
        return 0;
    }
}

int32_t CServerLinkQZUDPStream::SendData(const SERVER_LINK_SEND_PARAM* pParam)
{
    // The listening handle only shows that the link is open; the data itself goes out on the
    // accepted handle from pParam.
    if (m_iHandle.load() == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkQZUDPStream::SendData, Invalid m_iHandle[%d]", Index(), -1);
        Utils_Assert();
        return -1;
    }
    QZUDP_ADDR struAddr;
    if (!GetPeerAddress(pParam, &struAddr)) return -1;
    const int32_t iRet =
        COM_QZUDP_SendTo((int32_t)pParam->dwAcceptHandle, pParam->pData, pParam->dwDataLen, &struAddr, 0);
    // A failed send is logged and its negative result returned as it is; neither the stream nor
    // its slot is touched.
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkQZUDPStream::SendData, COM_QZUDP_SendTo Failed, iAcceptHandle[%d], Addr[%s:%d]",
                        Index(), (int)pParam->dwAcceptHandle, struAddr.szIP, struAddr.wPort);
    }
    return iRet;
}

}  // namespace Kavrin

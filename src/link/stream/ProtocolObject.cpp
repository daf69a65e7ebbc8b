/*
 * Owns one link and the buffer for its synchronous receives, and turns the parameter blocks of
 * callers into the conditions the link layer takes. A link comes in through one of the create
 * methods or SetLink, is closed by CloseLink while the object stays in place, and goes with
 * DestroyLink or the destructor. The link pointer is atomic because receive and control threads
 * both read it; the creation methods and RecvData itself expect one caller at a time.
 */
#include "link/stream/ProtocolObject.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

using Kavrin::CLinkBase;

CLinkBase* Interim_CreateLinkByIPEx(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM* pParam, DWORD dwCommand)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_CreateLinkByIPEx pLinkCond is NULL");
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return nullptr;
    }
    LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Only the pointer is stored, so the caller's string has to stay valid until Link_CreateLinkEx
    // returns.
    struCond.pServerIP = pIP;
    struCond.wServerPort = wPort;
    struCond.dwCommand = dwCommand;
    struCond.dwConnectTimeout = pParam->struHead.dwConnectTimeout;
    struCond.dwRecvTimeout = pParam->struHead.dwRecvTimeout;
    struCond.dwSendTimeout = pParam->struHead.dwSendTimeout;
    struCond.dwUserID = pParam->struHead.dwExtra;
    // Types 11, 12, 14, 15 and 19 keep their number, and 14 and 15 also take the proxy ID.
    // Whatever else comes in is created as LINK_TYPE_TCP: 13, for example, is not an error but a
    // TCP link.
    switch (pParam->struHead.dwLinkType) {
    case 11:
    case 12:
    case 19: struCond.enumLinkType = pParam->struHead.dwLinkType; break;
    case 14:
    case 15:
        struCond.enumLinkType = pParam->struHead.dwLinkType;
        struCond.byProxyID = pParam->struHead.byProxyID;
        break;
    default: struCond.enumLinkType = LINK_TYPE_TCP; break;
    }
    memcpy(&struCond.struProtocol, &pParam->struProtocol, sizeof(struCond.struProtocol));
    // Has to follow the copy above, which would otherwise overwrite the user ID with the one in
    // the caller's protocol block.
    struCond.struProtocol.dwUserID = pParam->struHead.dwExtra;
    CLinkBase* pLink = Link_CreateLinkEx(&struCond, 1, nullptr);
    if (pLink == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "Interim_CreateLinkByIPEx, Link_CreateLinkEx Failed, enumLinkType[%u]",
                           struCond.enumLinkType);
    }
    return pLink;
}

namespace Kavrin {

namespace {

// A null short block gives an all-zero full one, so its users never pass a null pointer on.
void CompleteParam(const PROTOCOL_LINK_PARAM_SHORT* pShort, PROTOCOL_LINK_PARAM* pFull)
{
    memset(pFull, 0, sizeof(*pFull));
    if (pShort != nullptr) pFull->struHead = *pShort;
}

}  // namespace

CBaseProtocol::CBaseProtocol()
    : m_pLink(nullptr), m_pRecvBuf(nullptr), m_dwBufSize(PROTOCOL_RECV_BUF_SIZE), m_dwRecvLen(0), m_bUseAsyn(0)
{
    // The receive buffer is made by the first synchronous receive: tens of thousands of
    // sessions served by asynchronous IO then neither hold nor allocate it.
}

CBaseProtocol::~CBaseProtocol()
{
    // Taken out before it is destroyed, so HasLink already answers FALSE to a delivery that
    // arrives meanwhile.
    CLinkBase* pLink = m_pLink.exchange(nullptr);
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CBaseProtocol::~CBaseProtocol, m_pLink[0x%X]", Id(), P32(pLink));
    if (pLink != nullptr) Link_DestroyLink(pLink);
    delete[] m_pRecvBuf.exchange(nullptr);
}

// Both must agree: the process-wide setting of the link core and this object's own flag. Either
// one off means a receive thread.
BOOL CBaseProtocol::IsUseAsync() { return (LinkCore().IsUseAsyncIO() && m_bUseAsyn) ? TRUE : FALSE; }

BOOL CBaseProtocol::CreateLink(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM_SHORT* pShort, DWORD dwCommand)
{
    PROTOCOL_LINK_PARAM struFull;
    CompleteParam(pShort, &struFull);
    return CreateLinkEx(pIP, wPort, &struFull, dwCommand);
}

BOOL CBaseProtocol::CreateLink(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM_SHORT* pShort)
{
    PROTOCOL_LINK_PARAM struFull;
    CompleteParam(pShort, &struFull);
    return CreateLinkEx(dwCommand, dwReserved, &struFull);
}

BOOL CBaseProtocol::CreateLinkEx(const char* pIP, WORD wPort, const PROTOCOL_LINK_PARAM* pParam, DWORD dwCommand)
{
    CLinkBase* pLink = Interim_CreateLinkByIPEx(pIP, wPort, pParam, dwCommand);
    // The pointer is replaced without releasing what it held, so an earlier link must be destroyed
    // before a new one is created. A failure leaves null here.
    m_pLink.store(pLink);
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CBaseProtocol::CreateLinkEx, Interim_CreateLinkByIPEx Failed, dwCommand[%u]", Id(),
                        dwCommand);
        return FALSE;
    }
    return TRUE;
}

BOOL CBaseProtocol::CreateLinkEx(DWORD dwCommand, DWORD /*dwReserved*/, const PROTOCOL_LINK_PARAM* pParam)
{
    // Passed on as null on purpose, so that Interim_CreateLinkByIPEx reports LINK_ERR_PARAM;
    // reading the head here would crash.
    if (pParam == nullptr) return CreateLinkEx(nullptr, 0, nullptr, dwCommand);
    return CreateLinkEx(pParam->struHead.pServerIP, pParam->struHead.wPort, pParam, dwCommand);
}

// Clears what the last receive wrote (only those pages were ever touched).
void CBaseProtocol::ClearReceived()
{
    BYTE* pBuf = m_pRecvBuf.load();
    if (pBuf == nullptr) return;
    // Keeps the clearing inside the buffer whatever length was reported. After an empty receive
    // the length is 0 and only the first byte is reset below.
    const DWORD dwUsed = m_dwRecvLen < PROTOCOL_RECV_BUF_SIZE ? m_dwRecvLen : (DWORD)PROTOCOL_RECV_BUF_SIZE;
    memset(pBuf, 0, dwUsed);
    pBuf[0] = 0;
}

BOOL CBaseProtocol::CloseLink()
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) return FALSE;
    // The received bytes stay as they are: a receive thread may still hand them to its
    // callback. They are cleared when the link is destroyed, after the thread ended.
    Link_CloseLinkSocket(pLink);
    return TRUE;
}

// Ends the life of the link and wipes the received bytes, so no thread may still be receiving or
// reading the buffer. A call without a link counts as misuse; callers test HasLink first.
BOOL CBaseProtocol::DestroyLink()
{
    CLinkBase* pLink = m_pLink.load();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CBaseProtocol::DestroyLink, m_pLink[0x%X]", Id(), P32(pLink));
    if (pLink == nullptr) {
        Utils_Assert();
        return FALSE;
    }
    Link_DestroyLink(pLink);
    m_pLink.store(nullptr);
    ClearReceived();
    return TRUE;
}

CLinkBase* CBaseProtocol::GetLink() { return m_pLink.load(); }

void CBaseProtocol::SetLink(CLinkBase* pLink)
{
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CBaseProtocol::SetLink, m_pLink[0x%X], pLink[0x%X]", Id(),
                       P32(m_pLink.load()), P32(pLink));
    // Setting the link already held keeps it, whereas null or a different link destroys the held
    // one first.
    if (m_pLink.load() != nullptr && m_pLink.load() != pLink) DestroyLink();
    m_pLink.store(pLink);
    // A link handed in from outside is received asynchronously, provided the link core has that
    // enabled.
    m_bUseAsyn = 1;
}

DWORD CBaseProtocol::GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) return 0;
    return Link_GetLinkParam(pLink, dwCommand, pIn, dwInLen, pOut, dwOutLen);
}

BOOL CBaseProtocol::CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn)
{
    CLinkBase* pLink = Link_CreateLinkEx(pCond, 1, nullptr);
    m_pLink.store(pLink);
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CBaseProtocol::CreateGeneralLink, Link_CreateLinkEx Failed, bUseAsyn[%u]",
                        Id(), bUseAsyn);
        return FALSE;
    }
    // Set only on success; a failed creation leaves the earlier mode in place.
    m_bUseAsyn = bUseAsyn;
    return TRUE;
}

BOOL CBaseProtocol::SetLinkForceClose()
{
    CLinkBase* pLink = m_pLink.load();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CBaseProtocol::SetLinkForceClose, pLink[0x%X]", Id(), P32(pLink));
    if (pLink == nullptr) return FALSE;
    return pLink->SetLinkForceClose();
}

void CBaseProtocol::GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    CLinkBase* pLink = m_pLink.load();
    // Without a link nothing is written and the caller is not told.
    if (pLink != nullptr) pLink->GetRemoteAddr(pAddr, pPort, dwSize);
}

void CBaseProtocol::GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink != nullptr) pLink->GetLocalAddr(pAddr, pPort, dwSize);
}

// Receives once into the buffer this object owns and reuses, so the returned bytes last only until
// the next call and only *pLen of them are meaningful. The status is 0 with data,
// LINK_RECV_TIMEOUT for a success that brought no bytes, and the last error, or LINK_RECV_ERROR if
// none was set, for a failure.
BYTE* CBaseProtocol::RecvData(DWORD* pLen, DWORD* pStatus, DWORD dwTimeout, DWORD dwFlag)
{
    // Reset before anything can fail, so an earlier length is never reported with a new error.
    m_dwRecvLen = 0;
    DWORD dwStatus = 0;
    BYTE* pBuf = m_pRecvBuf.load();
    if (pBuf == nullptr) {
        // Not zero-filled: a receive writes before anything is read.
        pBuf = new (std::nothrow) BYTE[PROTOCOL_RECV_BUF_SIZE];
        if (pBuf == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CBaseProtocol::RecvData, new RecvBuf Failed", Id());
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            if (pStatus != nullptr) *pStatus = LINK_RECV_ERROR;
            if (pLen != nullptr) *pLen = 0;
            return nullptr;
        }
        pBuf[0] = 0;
        m_pRecvBuf.store(pBuf);
    }
    if (!Link_RecvData(m_pLink.load(), pBuf, m_dwBufSize, &m_dwRecvLen, dwTimeout, dwFlag)) {
        // Read straight after the failed call, before another call can replace it.
        dwStatus = CoreBase_GetLastError();
        // A failed call always reports a failure status.
        if (dwStatus == 0) dwStatus = LINK_RECV_ERROR;
    } else if (m_dwRecvLen == 0) {
        dwStatus = LINK_RECV_TIMEOUT;
    }
    // Either output may be null if the caller does not need it.
    if (pStatus != nullptr) *pStatus = dwStatus;
    if (pLen != nullptr) *pLen = m_dwRecvLen;
    return pBuf;
}

// Wraps a socket that is already connected, so no address or time-outs are filled in. The
// asynchronous flag is not touched.
BOOL CBaseProtocol::CreateLinkBySocket(QMT_SOCKET sock, DWORD dwLinkType)
{
    LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.enumLinkType = dwLinkType;
    struCond.dwServerMode = LINK_SERVER_MODE_ACCEPTED;
    struCond.sock = sock;
    CLinkBase* pLink = Link_CreateLink(&struCond, 1, nullptr);
    m_pLink.store(pLink);
    return pLink != nullptr;
}

BOOL CBaseProtocol::CreatePushLink(QMT_SOCKET sock)
{
    if (!CreateLinkBySocket(sock, LINK_TYPE_TCP)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CBaseProtocol::CreatePushLink, Link_CreateLink Failed, sockListen[%d]",
                        Id(), (int)sock);
        return FALSE;
    }
    return TRUE;
}

BOOL CBaseProtocol::CreateProxyLink(QMT_SOCKET sock) { return CreateLinkBySocket(sock, LINK_TYPE_TCP_SOCKS5_SERVER); }

BOOL CBaseProtocol::EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[0x%X]CBaseProtocol::EnlargeBufferSize, pLinkInstance == NULL, dwSndMult[%u], dwRcvMult[%u]",
                        Id(), dwSndMult, dwRcvMult);
        return FALSE;
    }
    const BOOL bRet = pLink->SetBuffSize(dwSndMult, dwRcvMult);
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[0x%X]CBaseProtocol::EnlargeBufferSize, SetBuffSize bRet[%d], dwSndMult[%u], dwRcvMult[%u]",
                       Id(), bRet, dwSndMult, dwRcvMult);
    return bRet;
}

BOOL CBaseProtocol::HasLink() { return GetLink() != nullptr; }

BOOL CBaseProtocol::GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) {
        // Asking without a link is treated as a programming error here, while GetProxyLinkDstAddr
        // below just answers FALSE.
        Utils_Assert();
        return FALSE;
    }
    return pLink->GetIPAddrInfo(pInfo);
}

BOOL CBaseProtocol::GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) return FALSE;
    return pLink->GetProxyLinkDstAddr(pAddr, pPort);
}

// Reconnects the same link object to another address, so pointers to it stay valid. The order
// matters: its IO is stopped first, and the address is set before ResetConnect uses it.
BOOL CBaseProtocol::ResetLink(const char* pName)
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink == nullptr) return FALSE;
    pLink->Stop();
    pLink->SetLinkIP(pName);
    return pLink->ResetConnect();
}

void CBaseProtocol::RestSocketByNoClose()
{
    CLinkBase* pLink = m_pLink.load();
    if (pLink != nullptr) pLink->RestSocketByNoClose();
}

int32_t CBaseProtocol::SendData(const BYTE* pData, DWORD dwLen, DWORD dwTimeout)
{
    // The link layer takes a signed length, and anything above 0x7FFFFFFF would turn negative.
    // Such a call is cut: of 0x80000001 bytes 0x7FFFFFFF are offered and 2 are left over, so the
    // caller must compare the result with dwLen.
    return Link_SendDataByLink(m_pLink.load(), pData, dwLen > 0x7FFFFFFF ? 0x7FFFFFFF : (int32_t)dwLen, dwTimeout);
}

void CBaseProtocol::SetRecvTimeout(DWORD dwTime)
{
    CLinkBase* pLink = m_pLink.load();
    LogModule_PrintTag(LOG_TAG_LINK, "[0x%X]CBaseProtocol::SetRecvTimeout, m_pLink[0x%X], dwTime[%u]", Id(), P32(pLink),
                       dwTime);
    // Applies to the present link only; a link created later does not inherit the value.
    if (pLink != nullptr) pLink->SetRecvTimeout(dwTime);
}

}  // namespace Kavrin

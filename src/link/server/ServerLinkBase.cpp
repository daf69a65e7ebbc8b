/*
 * Holds the state and the start, stop and callback steps shared by the server link kinds, which
 * supply OpenLink, StartSever and EnlargeBufferSize themselves. A start copies the condition,
 * opens the link, sets buffer sizes, installs the callback and manager mode, and only then starts
 * serving. Incoming messages reach the owner through PushDataToCallBack. The socket, callback,
 * user data, mode and start flag are atomics, while the address and time-outs are plain fields
 * written by CopyCond, so they have to be settled before other threads read them.
 */
#include "link/server/ServerLinkBase.h"

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// Starting from the invalid socket makes DestroySocket do nothing on a link that was never opened.
CServerLinkBase::CServerLinkBase()
    : m_socket(QMT_INVALID_SOCKET),
      m_wPort(0),
      m_bIPv6(0),
      m_iAf(QMT_AF_INET),
      m_dwRecTimeOut(0),
      m_dwLinkTimeOut(0),
      m_fnDataCallBack(nullptr),
      m_pUserData(nullptr),
      m_bStart(0),
      m_byManagerMode(SERVER_LINK_MODE_SERVE)
{
    memset(m_szLocalIP, 0, sizeof(m_szLocalIP));
    memset(m_byProtocol, 0, sizeof(m_byProtocol));
}

// Calls DestroySocket directly because a virtual CloseLink would no longer reach a derived
// override at this point.
CServerLinkBase::~CServerLinkBase() { DestroySocket(); }

// Fails until StartCond has set the flag; the member's own check is not even run before that.
BOOL CServerLinkBase::CheckResource() { return (m_bStart.load() != 0 && CMemberBase::CheckResource()) ? TRUE : FALSE; }

// The condition belongs to the caller, so the address text is copied, not its pointer.
void CServerLinkBase::CopyCond(const SERVER_LINK_COND* pCond, BOOL bProtocolBlock)
{
    memset(m_szLocalIP, 0, sizeof(m_szLocalIP));
    if (pCond->pLocalIP != nullptr) {
        // One byte is held back so the zero fill above terminates the text; a longer address is
        // cut.
        strncpy(m_szLocalIP, pCond->pLocalIP, sizeof(m_szLocalIP) - 1);
    }
    m_wPort = pCond->wPort;
    // The family follows from the text alone: a colon means IPv6, and an empty address has none
    // and so becomes IPv4.
    if (strchr(m_szLocalIP, ':') != nullptr) {
        m_bIPv6 = 1;
        m_iAf = QMT_AF_INET6;
    } else {
        m_bIPv6 = 0;
        m_iAf = QMT_AF_INET;
    }
    // Zero selects the core's value here, while a zero link time-out is stored as it is.
    m_dwRecTimeOut = pCond->dwRecvTimeOut != 0 ? pCond->dwRecvTimeOut : LinkCore().GetRecvTimeOut();
    m_dwLinkTimeOut = pCond->dwLinkTimeOut;
    if (bProtocolBlock) memcpy(m_byProtocol, pCond->byProtocol, sizeof(m_byProtocol));
}

BOOL CServerLinkBase::Start(uint64_t ullStartParam)
{
    // The generic start carries the condition's address as an integer, so the record must stay
    // valid until this call returns.
    return StartCond(reinterpret_cast<const SERVER_LINK_COND*>(static_cast<uintptr_t>(ullStartParam)));
}

// The order of steps matters: each relies on the ones before it, and the start flag comes last.
BOOL CServerLinkBase::StartCond(const SERVER_LINK_COND* pCond)
{
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkBase::Start, pCond == NULL", Index());
        Utils_Assert();
        return FALSE;
    }
    CopyCond(pCond, TRUE);

    if (!OpenLink()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkBase::Start, OpenLink Failed, Addr[%s:%d], m_iAf[%d]", Index(),
                        m_szLocalIP, m_wPort, (int)m_iAf);
        return FALSE;
    }
    // Needs the link opened above. The result is not looked at, so a refused size does not stop
    // the start.
    EnlargeBufferSize(pCond->dwSendMult, pCond->dwRecvMult);
    // Both must be in force before the first connection is handed over.
    SetCallBack(pCond->fnDataCallBack, pCond->pUserData);
    m_byManagerMode.store(pCond->byManagerMode);

    if (!StartSever()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkBase::Start, StartSever Failed, Addr[%s:%d], m_iAf[%d]", Index(),
                        m_szLocalIP, m_wPort, (int)m_iAf);
        // The link is already open here, so a failed start has to close it again.
        CloseLink();
        return FALSE;
    }
    // Reached only after both OpenLink and StartSever succeeded; from here CheckResource can pass.
    m_bStart.store(1);
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkBase::Start, SUCC, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                       Index(), m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
    return TRUE;
}

BOOL CServerLinkBase::Stop()
{
    // Virtual, so a kind that overrides CloseLink gets its own teardown run.
    CloseLink();
    return TRUE;
}

// Default for kinds without accept handles: nothing to close counts as success.
int32_t CServerLinkBase::CloseAcceptHandle(int32_t /*iAcceptHandle*/) { return 0; }

int32_t CServerLinkBase::SetInfo(int32_t /*iAcceptHandle*/, DWORD /*dwCommand*/, void* /*pBuf*/, DWORD /*dwLen*/)
{
    return 0;
}

BOOL CServerLinkBase::StopListen() { return TRUE; }

BOOL CServerLinkBase::CloseLink()
{
    LogModule_PrintTag(LOG_TAG_LINK, "[%d]CServerLinkBase::CloseLink, Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                       Index(), m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
    DestroySocket();
    return TRUE;
}

void CServerLinkBase::SetCallBack(SERVER_LINK_DATA_CALLBACK fnCallBack, void* pUserData)
{
    if (fnCallBack == nullptr) Utils_Assert();
    // Stored before the function, which PushDataToCallBack loads first, so a reader that sees the
    // first callback also sees its user data.
    m_pUserData.store(pUserData);
    m_fnDataCallBack.store(fnCallBack);
}

// Hands the owner's answer back to the producer unchanged; without a callback the answer is 0.
int32_t CServerLinkBase::PushDataToCallBack(SERVER_LINK_MSG* pMsg)
{
    SERVER_LINK_DATA_CALLBACK fnCallBack = m_fnDataCallBack.load();
    if (fnCallBack == nullptr) {
        Utils_Assert();
        return 0;
    }
    return fnCallBack(m_pUserData.load(), pMsg);
}

BOOL CServerLinkBase::GetLocalAddress(QMT_ADDR_T* pAddr)
{
    // An empty address means IPv4 in CopyCond, so this text matches m_iAf.
    const char* pIP = m_szLocalIP[0] != '\0' ? m_szLocalIP : "0.0.0.0";
    if (Utils_MakeAddr(m_iAf, pIP, m_wPort, pAddr) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkBase::GetLocalAddress, QMT_MakeAddrByString Failed, syserror[%d], Addr[%s:%d], "
                        "m_iAf[%d]",
                        Index(), (int)QMT_GetSysLastError(), pIP, m_wPort, (int)m_iAf);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Turns a setting into bytes. With a current size of 65536, setting 4 gives 262144, and setting
// 2048 gives 2048 whatever the current size is.
uint32_t ApplyBuffSetting(uint32_t dwCurrent, DWORD dwSetting)
{
    if (dwSetting == 0) return 0;  // leave this buffer as it is
    if (dwSetting >= 1024) return dwSetting;
    // Widened to 64 bits first, as the product can pass 32 bits: 8388608 times 1000 is 8388608000,
    // which is capped at 2147483647.
    const uint64_t ullSize = (uint64_t)dwCurrent * dwSetting;
    return ullSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)ullSize;
}

}  // namespace

BOOL CServerLinkBase::SetBuffSize(QMT_SOCKET sock, DWORD dwSendMult, DWORD dwRecvMult)
{
    if (sock == QMT_INVALID_SOCKET) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CServerLinkBase::SetBuffSize, iSocket == QMT_INVALID_SOCKET", Index());
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return FALSE;
    }
    // Both settings 0 leave both buffers as they are: no call to make for this socket.
    if (dwSendMult == 0 && dwRecvMult == 0) return TRUE;
    // Zero start values matter if the query leaves them untouched: the product is then 0, the same
    // value as for a buffer to be left alone.
    uint32_t dwSend = 0;
    uint32_t dwRecv = 0;
    QMT_GetBuffSize(sock, &dwSend, &dwRecv);
    if (QMT_SetBuffSize(sock, ApplyBuffSetting(dwSend, dwSendMult), ApplyBuffSetting(dwRecv, dwRecvMult)) != 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CServerLinkBase::SetBuffSize, QMT_SetBuffSize, Failed, iSocket[%d], syserror[%d]", Index(),
                        (int)sock, (int)QMT_GetSysLastError());
        return FALSE;
    }
    return TRUE;
}

// May be called repeatedly: the exchange gives the socket to one caller, and later ones find it
// invalid and return.
void CServerLinkBase::DestroySocket()
{
    // Invalid first, so nobody picks the number up again while it is being closed.
    const QMT_SOCKET sockTemp = m_socket.exchange(QMT_INVALID_SOCKET);
    if (sockTemp == QMT_INVALID_SOCKET) return;
    // Both directions are shut down and 5 ms pass before the close, so the number is not released
    // at once under a call still using it.
    QMT_ShutDown(sockTemp, QMT_SHUT_BOTH);
    QMT_Sleep(5);
    QMT_CloseSocket(sockTemp, 0);
    LogModule_PrintTag(LOG_TAG_LINK,
                       "[%d]CServerLinkBase::DestroySocket, sockTemp[%d], Addr[%s:%d], m_iAf[%d], m_byManagerMode[%d]",
                       Index(), (int)sockTemp, m_szLocalIP, m_wPort, (int)m_iAf, (int)m_byManagerMode.load());
}

}  // namespace Kavrin

// The core's flat rows over the link layer: client links and the managed port pools.
// Each checks the core's initialisation, then passes its arguments on unchanged.
#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "link/port/PortPoolMgr.h"
#include "link/stream/LinkInterface.h"
#include "Module/Log/LogModule.h"

using Kavrin::LinkCore;

namespace {

// Asked afresh on each call, so a row follows the core's current state. The sense is inverted to
// let each row name its own failure value first.
inline bool LinkNotInit() { return !Kavrin::LinkCore().CheckInit(); }

}  // namespace

Kavrin::CLinkBase* CoreBase_CreateLink(const void* pHead, DWORD bUseMemPool, const char* pLocalIP)
{
    return LinkNotInit() ? nullptr : Link_CreateLink(pHead, bUseMemPool, pLocalIP);
}

Kavrin::CLinkBase* CoreBase_CreateLinkEx(const LINK_COND* pCond, DWORD bUseMemPool, const char* pLocalIP)
{
    return LinkNotInit() ? nullptr : Link_CreateLinkEx(pCond, bUseMemPool, pLocalIP);
}

// Does nothing while the core is not initialised, so links have to be destroyed before the core is
// shut down.
void CoreBase_DestroyLink(Kavrin::CLinkBase* pLink)
{
    if (!LinkNotInit()) Link_DestroyLink(pLink);
}

void CoreBase_CloseLinkSocket(Kavrin::CLinkBase* pLink)
{
    if (!LinkNotInit()) Link_CloseLinkSocket(pLink);
}

BOOL CoreBase_ResetLink(Kavrin::CLinkBase* pLink) { return LinkNotInit() ? FALSE : Link_ResetLink(pLink); }

BOOL CoreBase_ChangeConnectTypeByLink(Kavrin::CLinkBase* pLink)
{
    return LinkNotInit() ? FALSE : Link_ChangeConnectTypeByLink(pLink);
}

QMT_SOCKET CoreBase_GetSockByLink(Kavrin::CLinkBase* pLink)
{
    // 0 can be a valid descriptor, so the failure value is -1 cast to the socket type.
    return LinkNotInit() ? (QMT_SOCKET)-1 : Link_GetSockByLink(pLink);
}

DWORD CoreBase_GetLinkParam(Kavrin::CLinkBase* pLink, DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut,
                            DWORD dwOutLen)
{
    return LinkNotInit() ? FALSE : Link_GetLinkParam(pLink, dwCommand, pIn, dwInLen, pOut, dwOutLen);
}

int32_t CoreBase_SendDataByLink(Kavrin::CLinkBase* pLink, const BYTE* pData, int32_t iLen, DWORD dwTimeout)
{
    return LinkNotInit() ? -1 : Link_SendDataByLink(pLink, pData, iLen, dwTimeout);
}

BOOL CoreBase_RecvData(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeOut)
{
    if (LinkNotInit()) return FALSE;
    // Only the timeout is given; the remaining fields, bOnce among them, are zero. The extended
    // call then repeats the initialisation check.
    CORE_RECV_PARAM struParam = {dwTimeOut, 0, 0, 0};
    return CoreBase_RecvDataEx(pLink, pBuf, dwSize, pRecvd, &struParam);
}

BOOL CoreBase_RecvDataEx(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd,
                         const CORE_RECV_PARAM* pParam)
{
    // pParam is dereferenced just below, so null is refused here. The other pointers go on
    // unexamined.
    if (LinkNotInit() || pParam == nullptr) return FALSE;
    return Link_RecvData(pLink, pBuf, dwSize, pRecvd, pParam->dwTimeOut, pParam->bOnce);
}

// ---- managed port pools -----------------------------------------------------

namespace {

#define CORE_PORT_POOL_TYPE_TCP 1

// Call it after the initialisation check. pFunction puts the public row's name in the log line,
// and each caller turns a null result into its own failure value.
Kavrin::CPortPoolMgr* PortPoolMgrFor(const char* pFunction)
{
    Kavrin::CPortPoolMgr* pMgr = LinkCore().GetPortPoolMgr();
    if (pMgr == nullptr) LogModule_Print(LOG_LEVEL_ERR, "%s, GetPortPoolMgr Failed", pFunction);
    return pMgr;
}

}  // namespace

// Returns the pool's handle, or -1. The sibling rows take the handle as a DWORD and cast it back,
// so a failed -1 passed on as 0xFFFFFFFF reaches the manager as -1 again.
int32_t CoreBase_CreateTcpPortPoolEx(const char* pAddr, WORD wMinPort, WORD wMaxPort, BOOL bIPv6)
{
    if (LinkNotInit()) return -1;
    Kavrin::CPortPoolMgr* pMgr = PortPoolMgrFor("CoreBase_CreateTcpPortPoolEx");
    if (pMgr == nullptr) return -1;
    return pMgr->CreatePortPool(pAddr, bIPv6 ? QMT_AF_INET6 : QMT_AF_INET, CORE_PORT_POOL_TYPE_TCP, wMinPort, wMaxPort);
}

BOOL CoreBase_DestroyTcpPortPoolEx(DWORD dwHandle)
{
    if (LinkNotInit()) return FALSE;
    Kavrin::CPortPoolMgr* pMgr = PortPoolMgrFor("CoreBase_DestroyTcpPortPoolEx");
    if (pMgr == nullptr) return FALSE;
    return pMgr->DestroyPortPool((int32_t)dwHandle);
}

// 0 means that no port was obtained; it is never a port one can connect to.
WORD CoreBase_GetTcpPortEx(DWORD dwHandle)
{
    if (LinkNotInit()) return 0;
    Kavrin::CPortPoolMgr* pMgr = PortPoolMgrFor("CoreBase_GetTcpPortEx");
    if (pMgr == nullptr) return 0;
    return pMgr->GetPort((int32_t)dwHandle);
}

// Returns nothing, so a caller cannot tell a port handed back from a call dropped for want of the
// core or the manager.
void CoreBase_ResuseTcpPortEx(DWORD dwHandle, WORD wPort)
{
    if (LinkNotInit()) return;
    Kavrin::CPortPoolMgr* pMgr = PortPoolMgrFor("CoreBase_ResuseTcpPortEx");
    if (pMgr == nullptr) return;
    pMgr->ResusePort((int32_t)dwHandle, wPort);
}

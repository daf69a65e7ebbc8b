/*
 * Builds links of the kind a condition names and drives them through plain functions. Creation
 * copies the caller's condition into a LINK_CONNECT_COND, constructs the class chosen by
 * enumLinkType and hands the object out only once its Start succeeded. The functions that drive a
 * link check the pointer before they use it and keep no state of their own between calls. A link
 * from either creator ends in Link_DestroyLink, and its pointer must not be used after that.
 */
#include "link/stream/LinkInterface.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkMultiCast.h"
#include "link/stream/LinkSocks5.h"
#include "link/stream/LinkTCP.h"
#include "link/stream/LinkTCPSSL.h"
#include "link/stream/LinkUDP.h"

using Kavrin::CLinkBase;

// Each class the factory below can build has to be listed here: the pool unit is registered with
// this size, so a larger class left out would not fit its unit.
DWORD Link_GetMaxLinkSize()
{
    return (DWORD)std::max({sizeof(Kavrin::CLinkTCP), sizeof(Kavrin::CLinkUDP), sizeof(Kavrin::CLinkMcast),
                            sizeof(Kavrin::CLinkTCPSocks5), sizeof(Kavrin::CLinkTCPSocks5Server),
                            sizeof(Kavrin::CLinkTCPSSL), sizeof(Kavrin::CLinkTCPTLS)});
}

namespace {

// The core's link pool serves units of the largest link class.
const Kavrin::CMemPoolKindSize s_struLinkPoolSize(Kavrin::ENUM_MEMPOOL_LINK, Link_GetMaxLinkSize());

// iPoolIndex goes to the operator new overload that takes it, not to the constructor; args alone
// reach the constructor, by value.
template <class T, class... Args>
CLinkBase* NewLink(int32_t iPoolIndex, Args... args)
{
    return new (iPoolIndex) T(args...);
}

}  // namespace

// The address texts are handed to Start as pointers, so the strings behind pCond and pLocalIP must
// stay valid until this call returns.
CLinkBase* Link_CreateLinkEx(const LINK_COND* pCond, DWORD bUseMemPool, const char* pLocalIP)
{
    if (pCond == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Link_CreateLinkEx, pLinkCond == NULL");
        Utils_Assert();
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return nullptr;
    }
    LINK_CONNECT_COND struConnect;
    // Zeroed first, so that a field not assigned below reaches Start as zero.
    memset(&struConnect, 0, sizeof(struConnect));
    struConnect.pServerIP = pCond->pServerIP;
    struConnect.wServerPort = pCond->wServerPort;
    struConnect.pSecondIP = pCond->pSecondIP;
    struConnect.wSecondPort = pCond->wSecondPort;
    struConnect.pLocalIP = pLocalIP;
    struConnect.dwConnectTimeout = pCond->dwConnectTimeout;
    struConnect.dwRecvTimeout = pCond->dwRecvTimeout;
    struConnect.dwSendTimeout = pCond->dwSendTimeout;
    struConnect.dwCommand = pCond->dwCommand;
    struConnect.dwServerMode = pCond->dwServerMode;
    struConnect.sock = pCond->sock;
    memcpy(&struConnect.struProtocol, &pCond->struProtocol, sizeof(struConnect.struProtocol));

    // Without the pool the index is -1, and the core is not asked for one.
    const int32_t iPoolIndex = bUseMemPool ? Kavrin::LinkCore().GetLinkMemPoolIndex() : -1;
    CLinkBase* pLink = nullptr;
    try {
        switch (pCond->enumLinkType) {
        case LINK_TYPE_TCP: pLink = NewLink<Kavrin::CLinkTCP>(iPoolIndex); break;
        case LINK_TYPE_UDP: pLink = NewLink<Kavrin::CLinkUDP>(iPoolIndex); break;
        case LINK_TYPE_MCAST: pLink = NewLink<Kavrin::CLinkMcast>(iPoolIndex); break;
        case LINK_TYPE_TCP_SOCKS5: pLink = NewLink<Kavrin::CLinkTCPSocks5>(iPoolIndex, pCond->byProxyID); break;
        // From either source, as every other kind.
        case LINK_TYPE_TCP_SOCKS5_SERVER: pLink = NewLink<Kavrin::CLinkTCPSocks5Server>(iPoolIndex); break;
        // SSL and SSL_GM build the same class and differ only in this argument, 0 here and 1 for
        // GM. The cast makes the template deduce DWORD.
        case LINK_TYPE_TCP_SSL: pLink = NewLink<Kavrin::CLinkTCPSSL>(iPoolIndex, (DWORD)0); break;
        case LINK_TYPE_TCP_TLS: pLink = NewLink<Kavrin::CLinkTCPTLS>(iPoolIndex); break;
        case LINK_TYPE_TCP_SSL_GM: pLink = NewLink<Kavrin::CLinkTCPSSL>(iPoolIndex, (DWORD)1); break;
        default:
            LogModule_Print(LOG_LEVEL_ERR, "Link_CreateLinkEx, Invalid enumLinkType[%u], bUseMemPool[%u]",
                            pCond->enumLinkType, bUseMemPool);
            // pLink stays null, so a refused type runs into the null check below and reports
            // LINK_ERR_RESOURCE, as a failed allocation does.
            break;
        }
    } catch (...) {
        // Catches what operator new or a constructor throws; pLink was not assigned then, so
        // nothing is left to delete. Start runs outside this try.
        LogModule_Print(LOG_LEVEL_ERR, "Link_CreateLinkEx, new CLink exception!!, bUseMemPool[%u], enumLinkType[%u]",
                        bUseMemPool, pCond->enumLinkType);
        CoreBase_SetLastError(LINK_ERR_RESOURCE);
        return nullptr;
    }
    if (pLink == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Link_CreateLinkEx, new CLink Failed!, enumLinkType[%u]", pCond->enumLinkType);
        CoreBase_SetLastError(LINK_ERR_RESOURCE);
        return nullptr;
    }
    if (!pLink->Start(&struConnect)) {
        // A wrapped socket stays with the caller: the failed start already forgot it.
        delete pLink;
        return nullptr;
    }
    return pLink;
}

CLinkBase* Link_CreateLink(const void* pHead, DWORD bUseMemPool, const char* pLocalIP)
{
    if (pHead == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Link_CreateLink, pLinkCond == NULL");
        Utils_Assert();
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return nullptr;
    }
    LINK_COND struCond;
    // The caller's block may end after its 64 head bytes, so no more is read from it. The other
    // 264 of the 328 bytes, the protocol block, stay zero.
    memset(&struCond, 0, sizeof(struCond));
    memcpy(&struCond, pHead, LINK_COND_HEAD_LEN);
    return Link_CreateLinkEx(&struCond, bUseMemPool, pLocalIP);
}

void Link_DestroyLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_DestroyLink, pLink == NULL");
        Utils_Assert();
        return;
    }
    // Called while the object is still whole, so that the override of the real class runs: a
    // multicast link leaves its group in Stop, not in its destructor.
    pLink->Stop();
    LogModule_PrintTag(LOG_TAG_LINK, "Link_DestroyLink, SUCC, pLink[0x%X]", P32(pLink));
    delete pLink;
}

// The object outlives this call and still has to go to Link_DestroyLink.
void Link_CloseLinkSocket(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_CloseLinkSocket, pLink == NULL");
        Utils_Assert();
        return;
    }
    pLink->CloseLink();
}

BOOL Link_ResetLink(CLinkBase* pLink)
{
    if (pLink == nullptr || !pLink->ResetConnect()) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_ResetLink Failed, pLink[0x%X]", P32(pLink));
        return FALSE;
    }
    return TRUE;
}

int32_t Link_SendDataByLink(CLinkBase* pLink, const BYTE* pData, int32_t iLen, DWORD dwTimeout)
{
    if (pLink == nullptr) return -1;
    // A negative length is passed on as 0, because the cast alone would turn -1 into 4294967295.
    const DWORD dwLen = iLen < 0 ? 0 : (DWORD)iLen;
    const int32_t iSent = pLink->SendData(pData, dwLen, dwTimeout);
    // A partial send counts as a failure but still returns its count: with 600 of 1000 bytes sent,
    // the last error is set and 600 is returned. Callers have to compare the result with iLen, not
    // just test for -1.
    if (iSent < iLen) {
        LogModule_Print(LOG_LEVEL_INF,
                        "Link_SendDataByLink Failed, pLinkInstance[0x%X], iSendLen[%d] != uiSendLen[%d], dwTimeout[%u]",
                        P32(pLink), iSent, iLen, dwTimeout);
        // A link refusing the call in its state keeps that code.
        if (CoreBase_GetLastError() != LINK_ERR_ORDER) CoreBase_SetLastError(LINK_ERR_SEND);
    }
    return iSent;
}

BOOL Link_RecvData(CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD dwTimeout, DWORD bOnce)
{
    // With a null link nothing is written to pRecvd, so the caller must not read it after FALSE
    // unless it was set beforehand.
    if (pLink == nullptr || !pLink->RecvData(pBuf, dwSize, pRecvd, dwTimeout, bOnce)) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_RecvData Failed, pLink[0x%X], dwTimeout[%u]", P32(pLink), dwTimeout);
        return FALSE;
    }
    return TRUE;
}

DWORD Link_GetLinkParam(CLinkBase* pLink, DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen)
{
    if (pLink == nullptr) {
        Utils_Assert();
        return 0;
    }
    return pLink->GetLinkParam(dwCommand, pIn, dwInLen, pOut, dwOutLen);
}

QMT_SOCKET Link_GetSockByLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_GetSockByLink, pLink == NULL");
        Utils_Assert();
        return QMT_INVALID_SOCKET;
    }
    return pLink->GetSocket();
}

BOOL Link_AdjustRecvTimeOut(CLinkBase* pLink, DWORD iRecvTimeOut)
{
    LogModule_PrintTag(LOG_TAG_LINK, "Link_AdjustRecvTimeOut, pLink[0x%X], iRecvTimeOut[%u]", P32(pLink), iRecvTimeOut);
    // A null link is only logged, and the result is TRUE for it too.
    if (pLink != nullptr) pLink->SetRecvTimeout(iRecvTimeOut);
    return TRUE;
}

BOOL Link_ChangeConnectTypeByLink(CLinkBase* pLink)
{
    if (pLink == nullptr) {
        LogModule_PrintTag(LOG_TAG_LINK, "Link_ChangeConnectTypeByLink, pLink == NULL");
        Utils_Assert();
        return FALSE;
    }
    // Only the link that starts plain switches.
    Kavrin::CLinkTCPTLS* pTLS = dynamic_cast<Kavrin::CLinkTCPTLS*>(pLink);
    // A link of another class, such as a UDP one, gives null here and sets LINK_ERR_PARAM; a null
    // pLink has already returned above without a code.
    if (pTLS == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Link_ChangeConnectTypeByLink, Invalid Param, pLink[0x%X]", P32(pLink));
        CoreBase_SetLastError(LINK_ERR_PARAM);
        return FALSE;
    }
    return pTLS->ChangeConnectType();
}

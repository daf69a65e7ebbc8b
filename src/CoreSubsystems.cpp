// The one core file that includes the subsystems' headers (link, crypto, reliable
// UDP): the control's getters that make the subsystems' objects on first use
// and their destruction, the local-port rings and port-multiplexing lists the control
// holds, and the calls of the core's flat functions into the subsystems. Every other
// core file reaches a subsystem object only through these functions and the names
// the control's header declares.
#include "CoreSubsystems.h"

#include "ComInterfaceCoreBase.h"
#include "CoreCreateOnce.h"
#include "CoreGlobalCtrlBase.h"
#include "crypto/Base64Asn1.h"
#include "crypto/KeyHolders.h"
#include "crypto/SSLTrans.h"
#include "crypto/TarnEncrypt.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkInterface.h"
#include "link/mqtt/MqttListenSession.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/port/PortMultiplexList.h"
#include "link/port/PortPool.h"
#include "link/port/PortPoolMgr.h"
#include "link/secure/SecureLinkMgr.h"
#include "link/server/ServerLinkMgr.h"
#include "link/zelk/ZelkTrans.h"
#include "rudp/QZUDPLinkMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {
// The secure tables; the control is one per process, so they live beside it.
std::atomic<CSecureLinkListenMgr*> s_pSecureListenMgr{nullptr};
std::atomic<CSecureServerLinkMgr*> s_pSecureSessionMgr{nullptr};
}  // namespace

// ---------------------------------------------------------------------------
// construction, initialisation and teardown

void CCoreGlobalCtrlBase::CreatePortParts()
{
    // Made once with the control and kept until it is destroyed, as members would be.
    m_pTcpPortPool = new CTcpPortPool();
    m_pUdpPortPool = new CUdpPortPool();
    for (CPortMultiplexList*& pList : m_pPortMultiList) pList = new CPortMultiplexList();
}

void CCoreGlobalCtrlBase::DestroyPortParts()
{
    for (CPortMultiplexList*& pList : m_pPortMultiList) {
        delete pList;
        pList = nullptr;
    }
    delete m_pUdpPortPool;
    m_pUdpPortPool = nullptr;
    delete m_pTcpPortPool;
    m_pTcpPortPool = nullptr;
}

BOOL CCoreGlobalCtrlBase::CreatePortMultiLocks()
{
    return m_pPortMultiList[0]->CreateLock() && m_pPortMultiList[1]->CreateLock() ? TRUE : FALSE;
}

void CCoreGlobalCtrlBase::DestroyPortMultiLocks()
{
    for (CPortMultiplexList* pList : m_pPortMultiList) pList->DestroyLock();
}

void CCoreGlobalCtrlBase::DestroyLinkObjects()
{
    // The link subsystem's objects go first: MQTT, server links, port pools.
    // Each is deleted before its pointer is cleared: while one is torn down, what it
    // stops still reaches the others (listen sessions destroy their server links, an
    // MQTT server link closes its sessions). Listen sessions and server links go before
    // the sessions, so no listener can hand a new device to a dying session table.
    if (CMqttListenMgr* p = m_pMqttListenMgr.load()) {
        delete p;
        m_pMqttListenMgr.store(nullptr);
    }
    if (CServerLinkMgr* p = m_pServerLinkMgr.load()) {
        delete p;
        m_pServerLinkMgr.store(nullptr);
    }
    // Secure listeners after the server links that own them; their sessions after them.
    if (CSecureLinkListenMgr* p = s_pSecureListenMgr.load()) {
        delete p;
        s_pSecureListenMgr.store(nullptr);
    }
    if (CSecureServerLinkMgr* p = s_pSecureSessionMgr.load()) {
        delete p;
        s_pSecureSessionMgr.store(nullptr);
    }
    // Reliable-UDP objects after the server links that may use them.
    if (CQZUDPLinkMgr* p = m_pQZUDPLinkMgr.load()) {
        delete p;
        m_pQZUDPLinkMgr.store(nullptr);
    }
    if (CMqttServerMgr* p = m_pMqttServerMgr.load()) {
        delete p;
        m_pMqttServerMgr.store(nullptr);
    }
    if (CPortPoolMgr* p = m_pPortPoolMgr.exchange(nullptr)) delete p;
}

void CCoreGlobalCtrlBase::DestroyTransportObjects()
{
    // Completions delivered while the manager's queue is torn down still look the
    // manager up: the pointer is cleared only once it is gone.
    if (CAsyncManager* p = m_pAsyncMgr.load()) {
        delete p;
        m_pAsyncMgr.store(nullptr);
    }
    if (CZelkTrans* p = m_pZelkTrans.exchange(nullptr)) delete p;
    // The key holders' threads are joined while OpenSSL and the log are still there:
    // the library's exit clean-up must never meet a generation.
    if (CRSAKey* p = m_pRSAKey.exchange(nullptr)) delete p;
    if (CECDHKey* p = m_pECDHKey.exchange(nullptr)) delete p;
    if (CSSLTrans* p = m_pSSLTrans.exchange(nullptr)) delete p;
}

void CCoreGlobalCtrlBase::PrintOpenSSLVersion()
{
    // The table is process-wide and always there; it prints whether OpenSSL is bound.
    if (COpenSSLAPI* pOpenSSL = CSSLTrans::GetOpenSSLAPI()) {
        pOpenSSL->PrintOpenSSLVersion(1);
    } else {
        LogModule_PrintRaw("CoreBase: pOpenSSLAPI is NULL");
    }
}

BOOL CCoreGlobalCtrlBase::RefreshSSLCA() { return CSSLTrans::SSLTrans_CXT_RefreshCA(); }

// ---------------------------------------------------------------------------
// objects created on first use. Those whose module is not there yet (secure links,
// packet-quality transport) fail as a failed allocation does: the failure is logged and the getter returns NULL. Their
// objects are made here and destroyed in DestroyLinkObjects or DestroyTransportObjects.

CAsyncManager* CCoreGlobalCtrlBase::CreateAsyncLinkMgr()
{
    // Its worker threads are made only while the core's resources exist.
    return CreateOnce(
        this, m_pAsyncMgr, [this] { return ResourcesUp() != FALSE; },
        [] {
            CAsyncManager* p = NewOrNull<CAsyncManager>();
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateAsyncLinkMgr, New CAsyncManager Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            // On a failed check the manager has logged its failure and set 41.
            return KeepIfReady(p, &CAsyncManager::CheckResource);
        });
}

CServerLinkMgr* CCoreGlobalCtrlBase::GetServerLinkMgr() { return CreateServerLinkMgr(); }

CServerLinkMgr* CCoreGlobalCtrlBase::CreateServerLinkMgr()
{
    return CreateOnce(
        this, m_pServerLinkMgr, [this] { return IsInitialised() != FALSE; },
        [this] {
            CORE_THREADPOOL_PARAM struParam;
            GetThreadPoolParam(&struParam, ENUM_COREBASE_THREADPOOL_SERVERLINK);
            // Kept even when its pool is missing: it then refuses every creation (41).
            CServerLinkMgr* p = NewOrNull<CServerLinkMgr>(struParam.dwMaxCount, struParam.dwStackSize);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::CreateServerLinkMgr, New CServerLinkMgr Failed");
            }
            return p;
        });
}

// The names are crossed: the "server" getter holds the listen endpoints.
CSecureLinkListenMgr* CCoreGlobalCtrlBase::GetSecureLinkServerMgr()
{
    return CreateOnce(
        this, s_pSecureListenMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CSecureLinkListenMgr* p =
                KeepIfReady(NewOrNull<CSecureLinkListenMgr>(SECURE_MGR_MEMBERS), &CSecureLinkListenMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "CCoreGlobalCtrlBase::GetSecureLinkServerMgr, New CSecureLinkListenMgr Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

CSecureServerLinkMgr* CCoreGlobalCtrlBase::GetSecureLinkMgr()
{
    return CreateOnce(
        this, s_pSecureSessionMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CSecureServerLinkMgr* p =
                KeepIfReady(NewOrNull<CSecureServerLinkMgr>(SECURE_MGR_MEMBERS), &CSecureServerLinkMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "CCoreGlobalCtrlBase::GetSecureLinkMgr, New CSecureServerLinkMgr Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

CQZUDPLinkMgr* CCoreGlobalCtrlBase::GetQZUDPLinkMgr()
{
    return CreateOnce(
        this, m_pQZUDPLinkMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CQZUDPLinkMgr* p = KeepIfReady(NewOrNull<CQZUDPLinkMgr>(QZUDP_MAX_HANDLES), &CQZUDPLinkMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetQZUDPLinkMgr, New CQZUDPLinkMgr Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

CMqttListenMgr* CCoreGlobalCtrlBase::GetMqttListenMgr()
{
    return CreateOnce(
        this, m_pMqttListenMgr, [this] { return IsInitialised() != FALSE; },
        [] {
            CMqttListenMgr* p =
                KeepIfReady(NewOrNull<CMqttListenMgr>(MQTT_LISTEN_MGR_MEMBERS), &CMqttListenMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMqttListenMgr, New CMqttListenMgr Failed");
            }
            return p;
        });
}

CMqttServerMgr* CCoreGlobalCtrlBase::GetMqttServerMgr()
{
    return CreateOnce(
        this, m_pMqttServerMgr, [this] { return IsInitialised() != FALSE; },
        [this] {
            CORE_ABILITY_CFG struAbility;
            GetAbility(&struAbility);
            CMqttServerMgr* p =
                KeepIfReady(NewOrNull<CMqttServerMgr>(struAbility.dwMaxMqttConnection), &CMqttServerMgr::CheckResource);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetMqttServerMgr, New CMqttServerMgr Failed");
            }
            return p;
        });
}

CPortPoolMgr* CCoreGlobalCtrlBase::GetPortPoolMgr()
{
    return CreateOnce(
        this, m_pPortPoolMgr, [this] { return ResourcesUp() != FALSE; },
        [] {
            CPortPoolMgr* p = KeepIfReady(NewOrNull<CPortPoolMgr>(), &CPortPoolMgr::Init);
            if (p == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
            return p;
        });
}

CSSLTrans* CCoreGlobalCtrlBase::GetSSLTrans()
{
    return CreateOnce(
        this, m_pSSLTrans, [this] { return ResourcesUp() != FALSE; },
        [] {
            // A plain client object: no context is set up and no library loaded here.
            CSSLTrans* p = NewOrNull<CSSLTrans>(0, 0);
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetSSLTrans, new CSSLTrans Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

CZelkTrans* CCoreGlobalCtrlBase::GetZelkTrans()
{
    return CreateOnce(
        this, m_pZelkTrans, [this] { return ResourcesUp() != FALSE; },
        [] {
            // The library is loaded by CoreBase_CreateZelkTrans, not here.
            CZelkTrans* p = NewOrNull<CZelkTrans>();
            if (p == nullptr) {
                LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetZelkTrans, new CZelkTrans Failed");
                CoreBase_SetLastError(CORE_ERR_RESOURCE);
            }
            return p;
        });
}

namespace {

// A key holder, made and started on first use; one that does not start is deleted.
template <typename T>
T* StartedHolder(const char* pNewFailed, const char* pStartFailed)
{
    T* p = NewOrNull<T>();
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pNewFailed);
        return nullptr;
    }
    if (!p->Start()) {
        LogModule_Print(LOG_LEVEL_ERR, "%s", pStartFailed);
        delete p;
        return nullptr;
    }
    return p;
}

}  // namespace

CRSAKey* CCoreGlobalCtrlBase::GetRSAEncrypt()
{
    return CreateOnce(
        this, m_pRSAKey, [this] { return ResourcesUp() != FALSE; },
        [] {
            return StartedHolder<CRSAKey>("CCoreGlobalCtrlBase::GetRSAEncrypt, new CRSAKey Failed",
                                          "CCoreGlobalCtrlBase::GetRSAEncrypt, CRSAKey Start Failed");
        });
}

CECDHKey* CCoreGlobalCtrlBase::GetECDHEncrypt()
{
    return CreateOnce(
        this, m_pECDHKey, [this] { return ResourcesUp() != FALSE; },
        [] {
            return StartedHolder<CECDHKey>("CCoreGlobalCtrlBase::GetECDHEncrypt, new CECDHKey Failed",
                                           "CCoreGlobalCtrlBase::GetECDHEncrypt, CECDHKey Start Failed");
        });
}

CAsyncManager* CCoreGlobalCtrlBase::GetAsyncLinkMgr() { return GetCoreGlobalCtrl()->CreateAsyncLinkMgr(); }

COpenSSLAPI* CCoreGlobalCtrlBase::GetOpenSSLAPI()
{
    // The table is process-wide; making the shared object does not bind OpenSSL.
    GetCoreGlobalCtrl()->GetSSLTrans();
    return CSSLTrans::GetOpenSSLAPI();
}

// ---------------------------------------------------------------------------
// local ports (the rings of local configuration types 0 and 1) and port
// multiplexing (the lists of type 21)

WORD CCoreGlobalCtrlBase::GetTcpPort(WORD wFamily) { return m_pTcpPortPool->GetPort(wFamily); }

WORD CCoreGlobalCtrlBase::GetUdpPort(WORD wFamily) { return m_pUdpPortPool->GetPort(wFamily); }

BOOL CCoreGlobalCtrlBase::ReleasePort(BOOL bUdp, WORD wPort)
{
    return bUdp ? ReleaseUdpPort(wPort) : ReleaseTcpPort(wPort);
}

BOOL CCoreGlobalCtrlBase::ReleaseTcpPort(WORD wPort)
{
    m_pTcpPortPool->ReleasePort(wPort);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ReleaseUdpPort(WORD wPort)
{
    m_pUdpPortPool->ReleasePort(wPort);
    return TRUE;
}

DWORD CCoreGlobalCtrlBase::TcpPortPoolCount() { return m_pTcpPortPool->Count(); }

DWORD CCoreGlobalCtrlBase::UdpPortPoolCount() { return m_pUdpPortPool->Count(); }

BOOL CCoreGlobalCtrlBase::IsTcpPortRangeSet() { return m_bTcpRangeSet.load() ? TRUE : FALSE; }
BOOL CCoreGlobalCtrlBase::IsUdpPortRangeSet() { return m_bUdpRangeSet.load() ? TRUE : FALSE; }

int32_t CCoreGlobalCtrlBase::CreateTcpPortPool()
{
    WORD wMin = 0, wMax = 0;
    GetTcpPortRange(&wMin, &wMax);
    // Port 0 is no port: a range that holds it would hand out "none".
    if (wMin == 0 || wMax == 0) return -1;
    return m_pTcpPortPool->CreatePortPool(wMin, wMax);
}

int32_t CCoreGlobalCtrlBase::CreateUdpPortPool()
{
    WORD wMin = 0, wMax = 0;
    GetUdpPortRange(&wMin, &wMax);
    if (wMin == 0 || wMax == 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCoreGlobalCtrlBase::CreateUdpPortPool, Invalid Param, m_wUdpMinPort[%d], m_wUdpMaxPort[%d]",
                        wMin, wMax);
        return -1;
    }
    return m_pUdpPortPool->CreatePortPool(wMin, wMax);
}

void CCoreGlobalCtrlBase::CleanupTcpPortPool() { m_pTcpPortPool->Cleanup(); }
void CCoreGlobalCtrlBase::CleanupUdpPortPool() { m_pUdpPortPool->Cleanup(); }

DWORD CCoreGlobalCtrlBase::IsUsePortMulti() { return m_bUsePortMulti.load(); }

BOOL CCoreGlobalCtrlBase::CreatPortMultiList()
{
    // Without the locks of initialisation step 11 there is nothing to build on.
    if (!m_pPortMultiList[0]->CreatList()) return FALSE;
    if (!m_pPortMultiList[1]->CreatList()) {
        m_pPortMultiList[0]->DeleteList();
        return FALSE;
    }
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::DestroyPortMultiList()
{
    // FALSE only for a list without its lock, which holds nothing.
    BOOL bRet = TRUE;
    for (CPortMultiplexList* pList : m_pPortMultiList) {
        if (!pList->DeleteList()) bRet = FALSE;
    }
    return bRet;
}

BOOL CCoreGlobalCtrlBase::InsertPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD wPort)
{
    PORT_MULTI_KEY struKey;
    if (!PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return PortMultiList(bUdp)->InsertNode(wPort, &struKey);
}

BOOL CCoreGlobalCtrlBase::DeletePortMulti(BOOL bUdp, WORD wPort, const QMT_ADDR_T* pAddr, DWORD* pRemoved)
{
    if (pRemoved != nullptr) *pRemoved = 0;
    PORT_MULTI_KEY struKey;
    if (!PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    DWORD dwRemoved = 0;
    BOOL bRet = PortMultiList(bUdp)->DeleteAddr(&struKey, wPort, &dwRemoved);
    if (pRemoved != nullptr) *pRemoved = dwRemoved;
    return bRet;
}

BOOL CCoreGlobalCtrlBase::FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort)
{
    PORT_MULTI_KEY struKey;
    if (pPort == nullptr || !PortMulti_MakeKey(pAddr, &struKey)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    return PortMultiList(bUdp)->GetMultiplexPort(&struKey, pPort);
}

DWORD CCoreGlobalCtrlBase::PortMultiTotalNum(BOOL bUdp) { return PortMultiList(bUdp)->PortMultiTotalNum(); }

BOOL CCoreGlobalCtrlBase::ReleasePortMultiList(BOOL bUdp) { return PortMultiList(bUdp)->DeleteList(); }

}  // namespace Kavrin

// ---------------------------------------------------------------------------
// the core's flat functions into the subsystems

Kavrin::CSSLTransInterface* CoreSubsystem_CryptionIns() { return Interim_GetCryptionIns(); }

int32_t CoreSubsystem_CreatePortPool(Kavrin::CPortPoolMgr* pMgr, const char* pAddr, WORD wAddrFamily, WORD wType,
                                     WORD wMinPort, WORD wMaxPort)
{
    return pMgr->CreatePortPool(pAddr, wAddrFamily, wType, wMinPort, wMaxPort);
}

BOOL CoreSubsystem_DestroyPortPool(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle)
{
    return pMgr->DestroyPortPool(iHandle);
}

WORD CoreSubsystem_GetPoolPort(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle) { return pMgr->GetPort(iHandle); }

void CoreSubsystem_ResusePoolPort(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle, WORD wPort)
{
    pMgr->ResusePort(iHandle, wPort);
}

int32_t CoreBase_Base64Encode(const BYTE* pIn, int32_t iLen, char* pOut, int32_t iOutSize)
{
    return Base64Encode(pIn, iLen, pOut, iOutSize);
}

int32_t CoreBase_Base64Decode(const char* pText, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    return Base64Decode(pText, dwLen, pOut, dwOutSize);
}

int32_t CoreBase_Base64Decode(const char* pText, BYTE* pOut, DWORD dwLen, DWORD dwOutSize)
{
    return Base64Decode(pText, dwLen, pOut, dwOutSize);
}

int32_t CoreBase_ASN1Encode(const BYTE* pIn, int32_t iLen, BYTE* pOut, DWORD dwOutSize)
{
    return ASN1_Encode(pIn, iLen, pOut, dwOutSize);
}

int32_t CoreBase_ASN1Decode(const BYTE* pIn, DWORD dwLen, BYTE* pOut, DWORD dwOutSize)
{
    return ASN1_Decode(pIn, dwLen, pOut, dwOutSize);
}

// ---------------------------------------------------------------------------
// client links: the core's flat rows over the link layer

namespace {

inline bool LinkNotInit() { return !Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->CheckInit(); }

}  // namespace

Kavrin::CLinkBase* CoreBase_CreateLink(const void* pHead, DWORD bUseMemPool, const char* pLocalIP)
{
    return LinkNotInit() ? nullptr : Link_CreateLink(pHead, bUseMemPool, pLocalIP);
}

Kavrin::CLinkBase* CoreBase_CreateLinkEx(const LINK_COND* pCond, DWORD bUseMemPool, const char* pLocalIP)
{
    return LinkNotInit() ? nullptr : Link_CreateLinkEx(pCond, bUseMemPool, pLocalIP);
}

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
    CORE_RECV_PARAM struParam = {dwTimeOut, 0, 0, 0};
    return CoreBase_RecvDataEx(pLink, pBuf, dwSize, pRecvd, &struParam);
}

BOOL CoreBase_RecvDataEx(Kavrin::CLinkBase* pLink, BYTE* pBuf, DWORD dwSize, DWORD* pRecvd,
                         const CORE_RECV_PARAM* pParam)
{
    if (LinkNotInit() || pParam == nullptr) return FALSE;
    return Link_RecvData(pLink, pBuf, dwSize, pRecvd, pParam->dwTimeOut, pParam->bOnce);
}

// ---- the crypto interface, SM2, SM4, the key holders, CRC-32 ---------------

using Kavrin::CTarnCryptInterface;

CTarnCryptInterface* CoreBase_CreateTARNEncrypt() { return Interim_CreateTARNEncrypt(); }

void CoreBase_DestroyTARNEncrypt(CTarnCryptInterface* pEncrypt) { Interim_DestroyTARNEncrypt(pEncrypt); }

BOOL CoreBase_EncryptByAesCbc(lpAesParam pParam) { return Interim_EncryptByAesCbc(pParam); }

BOOL CoreBase_DecryptByAesCbc(lpAesParam pParam) { return Interim_DecryptByAesCbc(pParam); }

BOOL CoreBase_EncryptByAesEcb(lpAesParam pParam) { return Interim_EncryptByAesEcb(pParam); }

BOOL CoreBase_DecryptByAesEcb(lpAesParam pParam) { return Interim_DecryptByAesEcb(pParam); }

BOOL CoreBase_DecryptByPrivateKey(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                  BYTE* pOutputBuf)
{
    return Interim_DecryptByPrivateKey(pInterface, iInputBufLen, pInputBuf, pOutputBuf);
}

BOOL CoreBase_DecryptByPrivateKey2048(CTarnCryptInterface* pInterface, DWORD iInputBufLen, const BYTE* pInputBuf,
                                      BYTE* pOutputBuf)
{
    return Interim_DecryptByPrivateKey2048(pInterface, iInputBufLen, pInputBuf, pOutputBuf);
}

BOOL CoreBase_DecryptByPrivateKeyEx(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf, DWORD dwInputBufLen,
                                    BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Interim_DecryptByPrivateKeyEx(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

BOOL CoreBase_DecryptByPrivateKeyEx2048(const BYTE* pPriKey, DWORD dwPriKeyLen, const BYTE* pInputBuf,
                                        DWORD dwInputBufLen, BYTE* pOutputBuf, DWORD* pOutputBufLen)
{
    return Interim_DecryptByPrivateKeyEx2048(pPriKey, dwPriKeyLen, pInputBuf, dwInputBufLen, pOutputBuf, pOutputBufLen);
}

int32_t CoreBase_DecryptBySM2PrivateKey(CTarnCryptInterface* pInterface, const BYTE* pInputBuf, DWORD iInputBufLen,
                                        BYTE* pOutputBuf, DWORD iOutBufLen)
{
    return Interim_DecryptBySM2PrivateKey(pInterface, pInputBuf, iInputBufLen, pOutputBuf, iOutBufLen);
}

BOOL CoreBase_SM2Encrypt(lpSM2Param pParam) { return Interim_SM2(pParam, 1); }

BOOL CoreBase_SM2Decrypt(lpSM2Param pParam) { return Interim_SM2(pParam, 0); }

BOOL CoreBase_SM4Encrypt(lpSM4Param pParam) { return Interim_SM4(pParam, 1); }

BOOL CoreBase_SM4Decrypt(lpSM4Param pParam) { return Interim_SM4(pParam, 0); }

BOOL CoreBase_GenerateECDHKey(DWORD dwCurveType, ECDH_KEY_INFO* pKeyInfo)
{
    return Interim_GenerateECDHKey(dwCurveType, pKeyInfo);
}

BOOL CoreBase_GeneratePublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GeneratePublicKey(pInterface, pKey, pKeyLen);
}

BOOL CoreBase_GeneratePublicKey2048(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GeneratePublicKey2048(pInterface, pKey, pKeyLen);
}

BOOL CoreBase_GenerateRSAKey(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateRSAKey(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateRSAKey2048(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateRSAKey2048(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateSM2Key(BYTE* pPubKey, DWORD* pPubKeyLen, BYTE* pPriKey, DWORD* pPriKeyLen)
{
    return Interim_GenerateSM2Key(pPubKey, pPubKeyLen, pPriKey, pPriKeyLen);
}

BOOL CoreBase_GenerateSM2PublicKey(CTarnCryptInterface* pInterface, BYTE* pKey, DWORD* pKeyLen)
{
    return Interim_GenerateSM2PublicKey(pInterface, pKey, pKeyLen);
}

BOOL CoreBase_CRC32(DWORD dwInitCrc, const BYTE* pBuf, DWORD dwLen, DWORD* pResult)
{
    return Interim_CRC32(dwInitCrc, pBuf, dwLen, pResult);
}

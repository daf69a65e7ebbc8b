// What the core lends the subsystems above it (links, crypto, reliable UDP): the
// settings they read, this machine's local addresses, the local-port rings and
// port-multiplexing lists, the library-wide locks and loader, and the objects of first
// use they share. A subsystem gets it from CoreBase_RegisterSubsystem and holds it
// from then on; it never names the control itself, whose setters, life cycle and
// tables stay the core's own. Every call reads the control's current state, so a
// setting changed while the library runs is seen at once, as before.
#ifndef CORE_SERVICES_H
#define CORE_SERVICES_H

#include "QMT.h"
#include "CoreConfig.h"
#include "kavrin/DependLibLoader.h"

namespace Kavrin {

class CAsyncManager;
class CServerLinkMgr;
class CSecureLinkListenMgr;
class CSecureServerLinkMgr;
class CQZUDPLinkMgr;
class CMqttListenMgr;
class CMqttServerMgr;
class CPortPoolMgr;
class CSSLTrans;
class CRSAKey;
class CECDHKey;
class CMemoryMgr;
class CTimerProxyMgr;
class CZlibAPI;

class CCoreServices {
public:
    // ---- state of the library ----
    // Enters a guarded call: FALSE (and the last error set) when not initialised.
    BOOL CheckInit() const;
    DWORD GetInitCount() const;

    // ---- settings (read only) ----
    DWORD GetRecvTimeOut() const;
    int32_t GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond) const;
    BOOL GetNagleSwitch(DWORD* pOut) const;
    DWORD IsUseAsyncIO() const;
    DWORD IsUseMemPool() const;
    BOOL GetProxyByID(int32_t iHandle, CORE_PROXY_PARAM* pOut) const;
    BOOL GetSDKLocalCfg(DWORD dwType, void* pOutBuff) const;
    const char* GetCipherList() const;
    int32_t GetLinkMemPoolIndex() const;
    // The initial configuration's limits; fixed once the library is initialised.
    CORE_ABILITY_CFG* GetAbility(CORE_ABILITY_CFG* pOut) const;

    // ---- local addresses ----
    DWORD IsUseValidIP() const;
    int32_t GetLocalIPAddr(DWORD* pAddr) const;
    int32_t GetLocalIP(char* pIP) const;
    int32_t GetLocalIPv6(BYTE* pIPv6) const;
    BOOL GetLocalMac(BYTE* pMac, const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6) const;

    // ---- local ports and port multiplexing ----
    WORD GetTcpPort(WORD wFamily) const;
    WORD GetUdpPort(WORD wFamily) const;
    BOOL ReleasePort(BOOL bUdp, WORD wPort) const;
    BOOL ReleaseTcpPort(WORD wPort) const;
    BOOL ReleaseUdpPort(WORD wPort) const;
    BOOL IsTcpPortRangeSet() const;
    BOOL IsUdpPortRangeSet() const;
    DWORD IsUsePortMulti() const;
    BOOL InsertPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD wPort) const;
    BOOL DeletePortMulti(BOOL bUdp, WORD wPort, const QMT_ADDR_T* pAddr, DWORD* pRemoved) const;
    BOOL FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort) const;
    DWORD PortMultiTotalNum(BOOL bUdp) const;

    // ---- library-wide locks and the loader (FALSE before the locks exist) ----
    BOOL SSLLibLock() const;
    BOOL SSLLibUnlock() const;
    BOOL ZelkLibLock() const;
    BOOL ZelkLibUnlock() const;
    void* LoadLib(DWORD dwSlot) const;

    // ---- the core's objects of first use (NULL when creation failed) ----
    CMemoryMgr* GetMemoryMgr() const;
    CTimerProxyMgr* GetTimerProxyMgr() const;
    CZlibAPI* GetZlibAPI() const;

    // ---- sibling subsystems' objects, made on first use by the control ----
    CAsyncManager* GetAsyncLinkMgr() const;
    CServerLinkMgr* GetServerLinkMgr() const;
    CSecureLinkListenMgr* GetSecureLinkServerMgr() const;
    CSecureServerLinkMgr* GetSecureLinkMgr() const;
    CQZUDPLinkMgr* GetQZUDPLinkMgr() const;
    CMqttListenMgr* GetMqttListenMgr() const;
    CMqttServerMgr* GetMqttServerMgr() const;
    CPortPoolMgr* GetPortPoolMgr() const;
    CSSLTrans* GetSSLTrans() const;
    CRSAKey* GetRSAEncrypt() const;
    CECDHKey* GetECDHEncrypt() const;
};

}  // namespace Kavrin

#endif

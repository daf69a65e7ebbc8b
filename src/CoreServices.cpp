// The core's side of CCoreServices: each call is the control's own.
#include "CoreServices.h"

#include "CoreGlobalCtrlBase.h"

namespace Kavrin {

// The methods can be const because this object holds no data; calls such as SSLLibLock or
// GetSSLTrans may still change the control.
BOOL CCoreServices::CheckInit() const { return Ctrl()->CheckInit(); }
DWORD CCoreServices::GetInitCount() const { return Ctrl()->GetInitCount(); }
DWORD CCoreServices::GetRecvTimeOut() const { return Ctrl()->GetRecvTimeOut(); }
int32_t CCoreServices::GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond) const
{
    return Ctrl()->GetConnectTimeOut(pTimeOut, pSecond);
}
BOOL CCoreServices::GetNagleSwitch(DWORD* pOut) const { return Ctrl()->GetNagleSwitch(pOut); }
// FillSubsystemSettings also copies this switch into the settings given to pfnCreate. That copy is
// taken once, while this call asks the control again each time.
DWORD CCoreServices::IsUseAsyncIO() const { return Ctrl()->IsUseAsyncIO(); }
DWORD CCoreServices::IsUseMemPool() const { return Ctrl()->IsUseMemPool(); }
BOOL CCoreServices::GetProxyByID(int32_t iHandle, CORE_PROXY_PARAM* pOut) const
{
    return Ctrl()->GetProxyByID(iHandle, pOut);
}
BOOL CCoreServices::GetSDKLocalCfg(DWORD dwType, void* pOutBuff) const
{
    return Ctrl()->GetSDKLocalCfg(dwType, pOutBuff);
}
// A static of the control, so it is called through the class and not through Ctrl().
const char* CCoreServices::GetCipherList() const { return CCoreGlobalCtrlBase::GetCipherList(); }
int32_t CCoreServices::GetLinkMemPoolIndex() const { return Ctrl()->GetLinkMemPoolIndex(); }
// The same limits reach a subsystem in its creation settings, as struAbility.
CORE_ABILITY_CFG* CCoreServices::GetAbility(CORE_ABILITY_CFG* pOut) const { return Ctrl()->GetAbility(pOut); }
DWORD CCoreServices::IsUseValidIP() const { return Ctrl()->IsUseValidIP(); }
int32_t CCoreServices::GetLocalIPAddr(DWORD* pAddr) const { return Ctrl()->GetLocalIPAddr(pAddr); }
int32_t CCoreServices::GetLocalIP(char* pIP) const { return Ctrl()->GetLocalIP(pIP); }
int32_t CCoreServices::GetLocalIPv6(BYTE* pIPv6) const { return Ctrl()->GetLocalIPv6(pIPv6); }
BOOL CCoreServices::GetLocalMac(BYTE* pMac, const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6) const
{
    return Ctrl()->GetLocalMac(pMac, pIPv6, dwIPv4, bIPv6);
}
WORD CCoreServices::GetTcpPort(WORD wFamily) const { return Ctrl()->GetTcpPort(wFamily); }
WORD CCoreServices::GetUdpPort(WORD wFamily) const { return Ctrl()->GetUdpPort(wFamily); }
BOOL CCoreServices::ReleasePort(BOOL bUdp, WORD wPort) const { return Ctrl()->ReleasePort(bUdp, wPort); }
BOOL CCoreServices::ReleaseTcpPort(WORD wPort) const { return Ctrl()->ReleaseTcpPort(wPort); }
BOOL CCoreServices::ReleaseUdpPort(WORD wPort) const { return Ctrl()->ReleaseUdpPort(wPort); }
BOOL CCoreServices::IsTcpPortRangeSet() const { return Ctrl()->IsTcpPortRangeSet(); }
BOOL CCoreServices::IsUdpPortRangeSet() const { return Ctrl()->IsUdpPortRangeSet(); }
DWORD CCoreServices::IsUsePortMulti() const { return Ctrl()->IsUsePortMulti(); }
BOOL CCoreServices::InsertPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD wPort) const
{
    return Ctrl()->InsertPortMulti(bUdp, pAddr, wPort);
}
BOOL CCoreServices::DeletePortMulti(BOOL bUdp, WORD wPort, const QMT_ADDR_T* pAddr, DWORD* pRemoved) const
{
    return Ctrl()->DeletePortMulti(bUdp, wPort, pAddr, pRemoved);
}
BOOL CCoreServices::FindPortMulti(BOOL bUdp, const QMT_ADDR_T* pAddr, WORD* pPort) const
{
    return Ctrl()->FindPortMulti(bUdp, pAddr, pPort);
}
DWORD CCoreServices::PortMultiTotalNum(BOOL bUdp) const { return Ctrl()->PortMultiTotalNum(bUdp); }
// The lock stays held after a TRUE return, and the caller must pair it with SSLLibUnlock. After
// FALSE nothing is held, so there must be no unlock.
BOOL CCoreServices::SSLLibLock() const { return Ctrl()->SSLLibLock(); }
BOOL CCoreServices::SSLLibUnlock() const { return Ctrl()->SSLLibUnlock(); }
// A different mutex from the SSL one, so holding either does not block users of the other.
BOOL CCoreServices::ZelkLibLock() const { return Ctrl()->ZelkLibLock(); }
BOOL CCoreServices::ZelkLibUnlock() const { return Ctrl()->ZelkLibUnlock(); }
// The slot number here is the loader's, unrelated to the object slots behind the getters below.
void* CCoreServices::LoadLib(DWORD dwSlot) const { return Ctrl()->LoadLib(dwSlot); }
CMemoryMgr* CCoreServices::GetMemoryMgr() const { return CCoreGlobalCtrlBase::GetMemoryMgr(); }
CTimerProxyMgr* CCoreServices::GetTimerProxyMgr() const { return CCoreGlobalCtrlBase::GetTimerProxyMgr(); }
CZlibAPI* CCoreServices::GetZlibAPI() const { return Ctrl()->GetZlibAPI(); }
// The static getter finds the control itself and goes to SlotObject. This slot needs only the
// locks step, not full initialisation, and stays reachable while its object is destroyed.
CAsyncManager* CCoreServices::GetAsyncLinkMgr() const { return CCoreGlobalCtrlBase::GetAsyncLinkMgr(); }
// This slot is filled only while the core is initialised. If the link subsystem has registered no
// create operation, the attempt sets CORE_ERR_RESOURCE and yields NULL.
CServerLinkMgr* CCoreServices::GetServerLinkMgr() const { return Ctrl()->GetServerLinkMgr(); }
// Despite the name, this gives the listen endpoints; the sessions come from GetSecureLinkMgr.
CSecureLinkListenMgr* CCoreServices::GetSecureLinkServerMgr() const { return Ctrl()->GetSecureLinkServerMgr(); }
CSecureServerLinkMgr* CCoreServices::GetSecureLinkMgr() const { return Ctrl()->GetSecureLinkMgr(); }
// Made by the reliable-UDP subsystem's operations, so it depends on that registration and not on
// the link one.
CQZUDPLinkMgr* CCoreServices::GetQZUDPLinkMgr() const { return Ctrl()->GetQZUDPLinkMgr(); }
CMqttListenMgr* CCoreServices::GetMqttListenMgr() const { return Ctrl()->GetMqttListenMgr(); }
CMqttServerMgr* CCoreServices::GetMqttServerMgr() const { return Ctrl()->GetMqttServerMgr(); }
// Unlike the link managers above, this slot is emptied before its object is destroyed, so a lookup
// during teardown does not get the object being destroyed.
CPortPoolMgr* CCoreServices::GetPortPoolMgr() const { return Ctrl()->GetPortPoolMgr(); }
// Getting the shared object does not bind OpenSSL. GetOpenSSLAPI makes this same call before it
// asks the crypto subsystem for its function table.
CSSLTrans* CCoreServices::GetSSLTrans() const { return Ctrl()->GetSSLTrans(); }
// Both key holders come from the crypto subsystem and can be made from the locks step on, before
// initialisation is complete.
CRSAKey* CCoreServices::GetRSAEncrypt() const { return Ctrl()->GetRSAEncrypt(); }
CECDHKey* CCoreServices::GetECDHEncrypt() const { return Ctrl()->GetECDHEncrypt(); }

}  // namespace Kavrin

// The reliable-UDP subsystem's face to the core: how the control makes and destroys
// the reliable-UDP link table.
#include "CoreCreateOnce.h"
#include "CoreSubsystemOps.h"
#include "rudp/RudpCore.h"
#include "ComInterfaceCoreBase.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpDef.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

void* CreateRudpObject(DWORD dwSlot, const CORE_SUBSYSTEM_SETTINGS* pSettings)
{
    if (dwSlot != CORE_SLOT_QZUDP_LINK_MGR) return nullptr;
    CQZUDPLinkMgr* p =
        KeepIfReady(NewOrNull<CQZUDPLinkMgr>(QZUDP_MAX_HANDLES, pSettings->bUseMemPool), &CQZUDPLinkMgr::CheckResource);
    if (p == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::GetQZUDPLinkMgr, New CQZUDPLinkMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return p;
}

void DestroyRudpObject(DWORD dwSlot, void* p)
{
    if (dwSlot == CORE_SLOT_QZUDP_LINK_MGR) delete static_cast<CQZUDPLinkMgr*>(p);
}

constexpr CORE_SUBSYSTEM_OPS s_struRudpOps = {CreateRudpObject, DestroyRudpObject, nullptr, nullptr, nullptr};

const CCoreServices* s_pRudpCore = nullptr;

struct CRudpRegistration {
    CRudpRegistration() { s_pRudpCore = CoreBase_RegisterSubsystem(CORE_SUBSYSTEM_RUDP, &s_struRudpOps); }
} s_struRudpRegistration;

}  // namespace

const CCoreServices& RudpCore() { return *s_pRudpCore; }

}  // namespace Kavrin

// Named by the link options of the static library, so that a program linking it keeps
// this file and with it the registration above.
extern "C" const int g_iDeredRudpRegistered = 1;

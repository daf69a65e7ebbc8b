// What a subsystem above the core (links, crypto, reliable UDP) gives the core's
// control, so that the control can make that subsystem's objects on first use, tear
// them down in its own order and print the subsystem's lines at the head of a log
// file, without including any of the subsystem's headers. Each subsystem registers
// one record from its own registration file when the library is loaded.
#ifndef CORE_SUBSYSTEM_OPS_H
#define CORE_SUBSYSTEM_OPS_H

#include "QMT.h"
#include "CoreConfig.h"

namespace Kavrin {
class COpenSSLAPI;
class CCoreServices;
}  // namespace Kavrin

// The subsystems' objects the control holds, in the order FiniAllResource destroys
// them. The core's timer proxies go between the two runs (see CORE_SLOT_FIRST_TRANSPORT).
enum CORE_OBJECT_SLOT : DWORD {
    CORE_SLOT_MQTT_LISTEN_MGR = 0,
    CORE_SLOT_SERVER_LINK_MGR,
    CORE_SLOT_SECURE_LISTEN_MGR,
    CORE_SLOT_SECURE_SESSION_MGR,
    CORE_SLOT_QZUDP_LINK_MGR,
    CORE_SLOT_MQTT_SERVER_MGR,
    CORE_SLOT_PORT_POOL_MGR,
    CORE_SLOT_ASYNC_MGR,
    CORE_SLOT_ZELK_TRANS,
    CORE_SLOT_RSA_KEY,
    CORE_SLOT_ECDH_KEY,
    CORE_SLOT_SSL_TRANS,
    CORE_SLOT_COUNT
};
#define CORE_SLOT_FIRST_TRANSPORT CORE_SLOT_ASYNC_MGR

enum CORE_SUBSYSTEM : DWORD {
    CORE_SUBSYSTEM_LINK = 0,
    CORE_SUBSYSTEM_CRYPTO,
    CORE_SUBSYSTEM_RUDP,
    CORE_SUBSYSTEM_COUNT
};

// Read-only settings handed to an object when it is made: what its constructor would
// otherwise read from the control.
struct CORE_SUBSYSTEM_SETTINGS {
    CORE_THREADPOOL_PARAM struThreadPool[COREBASE_THREADPOOL_KIND_COUNT];
    CORE_ABILITY_CFG struAbility;
    DWORD bUseMemPool;
    DWORD bUseAsyncIO;
};

struct CORE_SUBSYSTEM_OPS {
    // Makes the object of one of the subsystem's slots; NULL (its failure logged and
    // the last error set) when that fails. Called under the control's lock.
    void* (*pfnCreate)(DWORD dwSlot, const CORE_SUBSYSTEM_SETTINGS* pSettings);
    // Destroys what pfnCreate made for the slot.
    void (*pfnDestroy)(DWORD dwSlot, void* pObject);
    // The subsystem's lines at the head of each log file; NULL for none.
    void (*pfnPrint)();
    // A local configuration of the given type was stored; NULL or TRUE when the
    // subsystem has nothing to do for it.
    BOOL (*pfnLocalCfgChanged)(DWORD dwType);
    // The process-wide OpenSSL table (crypto only; NULL elsewhere).
    Kavrin::COpenSSLAPI* (*pfnOpenSSLAPI)();
};

// Called once per subsystem at load; the record must outlive the library. Hands back
// what the core lends the subsystem (CoreServices.h), valid as long as the library.
const Kavrin::CCoreServices* CoreBase_RegisterSubsystem(DWORD dwSubsystem, const CORE_SUBSYSTEM_OPS* pOps);
const CORE_SUBSYSTEM_OPS* CoreBase_SubsystemOps(DWORD dwSubsystem);

#endif

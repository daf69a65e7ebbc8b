// Calls of the core's flat functions into subsystem objects. They are defined in
// CoreSubsystems.cpp, the one core file that includes the subsystems' headers, so the
// flat functions need no subsystem header of their own.
#ifndef CORE_SUBSYSTEMS_H
#define CORE_SUBSYSTEMS_H

#include "QMT.h"

namespace Kavrin {
class CPortPoolMgr;
class CSSLTransInterface;
}  // namespace Kavrin

// The shared crypto object, OpenSSL loaded first; NULL when either fails.
Kavrin::CSSLTransInterface* CoreSubsystem_CryptionIns();

// The managed port pools of a port-pool manager (handles 0 to 7).
int32_t CoreSubsystem_CreatePortPool(Kavrin::CPortPoolMgr* pMgr, const char* pAddr, WORD wAddrFamily, WORD wType,
                                     WORD wMinPort, WORD wMaxPort);
BOOL CoreSubsystem_DestroyPortPool(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle);
WORD CoreSubsystem_GetPoolPort(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle);
void CoreSubsystem_ResusePoolPort(Kavrin::CPortPoolMgr* pMgr, int32_t iHandle, WORD wPort);

#endif

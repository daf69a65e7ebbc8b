// What the reliable-UDP subsystem was lent by the core when it registered
// (RudpRegistration.cpp): the only way its files reach the core's settings, local
// addresses, ports, library locks and shared objects.
#ifndef RUDP_CORE_H
#define RUDP_CORE_H

#include "CoreServices.h"

namespace Kavrin {

const CCoreServices& RudpCore();

}  // namespace Kavrin

#endif

// What the link subsystem was lent by the core when it registered
// (LinkRegistration.cpp): the only way its files reach the core's settings, local
// addresses, ports, library locks and shared objects.
#ifndef LINK_STREAM_LINK_CORE_H
#define LINK_STREAM_LINK_CORE_H

#include "CoreServices.h"

namespace Kavrin {

const CCoreServices& LinkCore();

}  // namespace Kavrin

#endif

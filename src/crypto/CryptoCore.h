// What the crypto subsystem was lent by the core when it registered
// (CryptoRegistration.cpp): the only way its files reach the core's settings, local
// addresses, ports, library locks and shared objects.
#ifndef CRYPTO_CORE_H
#define CRYPTO_CORE_H

#include "CoreServices.h"

namespace Kavrin {

const CCoreServices& CryptoCore();

}  // namespace Kavrin

#endif

// Stateless utilities of the core (Utils_*).
#ifndef CORE_UTILS_H
#define CORE_UTILS_H

#include "QMT.h"

void Utils_Assert();

#endif

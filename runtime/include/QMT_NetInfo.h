#ifndef QMT_NETINFO_H
#define QMT_NETINFO_H

#include "QMT_Types.h"

#endif /* QMT_NETINFO_H */

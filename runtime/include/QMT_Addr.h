#ifndef QMT_ADDR_H
#define QMT_ADDR_H

#include "QMT_Types.h"

#endif /* QMT_ADDR_H */

#ifndef QMT_MEMPOOL_H
#define QMT_MEMPOOL_H

#include "QMT_Types.h"

#endif /* QMT_MEMPOOL_H */

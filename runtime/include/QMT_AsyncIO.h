#ifndef QMT_ASYNCIO_H
#define QMT_ASYNCIO_H

#include "QMT_Types.h"

#endif /* QMT_ASYNCIO_H */

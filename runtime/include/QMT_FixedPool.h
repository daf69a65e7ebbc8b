#ifndef QMT_FIXEDPOOL_H
#define QMT_FIXEDPOOL_H

#include "QMT_Types.h"

#endif /* QMT_FIXEDPOOL_H */

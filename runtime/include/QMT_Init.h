#ifndef QMT_INIT_H
#define QMT_INIT_H

#include "QMT_Types.h"

#endif /* QMT_INIT_H */

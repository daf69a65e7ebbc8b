#ifndef QMT_TIME_H
#define QMT_TIME_H

#include "QMT_Types.h"

#endif /* QMT_TIME_H */

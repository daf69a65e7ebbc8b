#ifndef QMT_TIMER_H
#define QMT_TIMER_H

#include "QMT_Types.h"

#endif /* QMT_TIMER_H */

#ifndef QMT_ALARMCLOCK_H
#define QMT_ALARMCLOCK_H

#include "QMT_Types.h"

#endif /* QMT_ALARMCLOCK_H */

#ifndef QMT_LOG_H
#define QMT_LOG_H

#include "QMT_Types.h"

#endif /* QMT_LOG_H */

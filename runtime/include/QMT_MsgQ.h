#ifndef QMT_MSGQ_H
#define QMT_MSGQ_H

#include "QMT_Types.h"

#endif /* QMT_MSGQ_H */

#ifndef QMT_STRING_H
#define QMT_STRING_H

#include "QMT_Types.h"

#endif /* QMT_STRING_H */

#ifndef QMT_FILE_H
#define QMT_FILE_H

#include "QMT_Types.h"

#endif /* QMT_FILE_H */

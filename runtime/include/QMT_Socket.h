#ifndef QMT_SOCKET_H
#define QMT_SOCKET_H

#include "QMT_Types.h"

#endif /* QMT_SOCKET_H */

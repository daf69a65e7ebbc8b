#ifndef QMT_INIT_H
#define QMT_INIT_H

#include "QMT_Types.h"

/* Reference-counted start and stop of the runtime: only the first QMT_Init
 * and the QMT_Fini that brings the count back to 0 do work. */
int QMT_Init(void);
void QMT_Fini(void);
uint32_t QMT_GetVersion(void);
/* Turns the runtime log service's outputs off and closes it; the count is
 * not touched. */
void QMT_StopLogService(void);

#endif /* QMT_INIT_H */

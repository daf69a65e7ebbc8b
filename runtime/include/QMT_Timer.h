/*
 * Periodic timers: up to QMT_TIMER_MAX_EVENT slots, each calling a function
 * with its slot index and a user value every period.
 */
#ifndef QMT_TIMER_H
#define QMT_TIMER_H

#include "QMT_Types.h"

#define QMT_TIMER_MAX_EVENT 1000

typedef void (*QMT_TIMER_CALLBACK)(uint32_t index, uintptr_t userValue);

/* The callback runs on the slot's own thread, first about 1 ms after the
 * start, then every periodMs (a period of 0 fires once). Every timer here has
 * its own thread; the multimedia flag is accepted and changes nothing. */
int QMT_SetTimer(QMT_TIMER_CALLBACK callback, uintptr_t userValue, uint32_t periodMs, uint32_t* index,
                 int32_t useMultimedia);
/* Returns once the slot's thread has ended: no callback runs after it.
 * -1 for an index outside the table or a slot not in use. Must not be called
 * from the timer's own callback. */
int QMT_KillTimer(int32_t index);

int QMT_TimerTableInit(void);
void QMT_TimerTableFini(void);

#endif /* QMT_TIMER_H */

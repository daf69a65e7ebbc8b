/*
 * Detached worker start of the elastic thread pool. Internal to the runtime.
 */
#ifndef QMT_INTERNAL_THREAD_DETACHED_H
#define QMT_INTERNAL_THREAD_DETACHED_H

#include "../QMT_Thread.h"

/* Starts a thread nobody joins; 1 when it was created, 0 (errno set) when not. */
int qmt_thread_start_detached(QMT_THREAD_FUNC func, void* param, uint32_t stackSize);

#endif

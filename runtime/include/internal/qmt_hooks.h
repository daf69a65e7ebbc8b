/*
 * Start and teardown steps that QMT_Init / QMT_Fini run in the modules that own
 * process-wide runtime state. Internal to the runtime.
 */
#ifndef QMT_INTERNAL_HOOKS_H
#define QMT_INTERNAL_HOOKS_H

#include "../QMT_Types.h"

/* Message-queue table: lock and 100 free slots; fini destroys every queue. */
int qmt_msgq_table_init(void);
void qmt_msgq_table_fini(void);

/* Fixed thread-pool table. */
int qmt_fixedpool_table_init(void);
void qmt_fixedpool_table_fini(void);

/* Asynchronous IO: the queue-table and operation-record locks (created once,
 * by QMT_Init or the first queue creation), and release of the process-wide
 * state (pre-allocated records, their ring or list, the two locks). */
void qmt_asyncio_setup_locks(void);
void qmt_asyncio_global_fini(void);

/* Network-interface information binding. */
int qmt_netinfo_init(void);
void qmt_netinfo_fini(void);

/* Runtime global memory pools and the runtime log service (public names). */
void QMT_GlobalMemoryPool_Fini(void);
int QMT_LogDisable(int32_t output);
int QMT_LogClose(void);

#endif

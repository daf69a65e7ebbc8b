/*
 * Asynchronous-IO state that the runtime's own tests and benchmarks look at.
 * Internal to the runtime.
 */
#ifndef QMT_INTERNAL_ASYNCIO_H
#define QMT_INTERNAL_ASYNCIO_H

#include "../QMT_Types.h"

/* Records now in the selected free store (ring or list); 0 without pre-allocation. */
uint32_t qmt_asyncio_free_record_count(void);
/* Records the pre-allocated block holds; 0 without pre-allocation. */
uint32_t qmt_asyncio_premem_record_count(void);
/* Edges its queue served on a descriptor (with binds and unbinds), for as long as the
 * process runs; 0 for a descriptor never bound. */
uint64_t qmt_asyncio_edges_served(int fd);

#endif

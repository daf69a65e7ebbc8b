// Placeholders for start/teardown steps whose modules have not landed yet.
// Each module's real definition replaces the weak one here.
#include "internal/qmt_hooks.h"

__attribute__((weak)) int qmt_msgq_table_init(void) { return 0; }
__attribute__((weak)) void qmt_msgq_table_fini(void) {}
__attribute__((weak)) int qmt_fixedpool_table_init(void) { return 0; }
__attribute__((weak)) void qmt_fixedpool_table_fini(void) {}
__attribute__((weak)) void qmt_asyncio_setup_locks(void) {}
__attribute__((weak)) void qmt_asyncio_global_fini(void) {}
__attribute__((weak)) int qmt_netinfo_init(void) { return 0; }
__attribute__((weak)) void qmt_netinfo_fini(void) {}
__attribute__((weak)) void QMT_GlobalMemoryPool_Fini(void) {}
__attribute__((weak)) int QMT_LogDisable(int32_t) { return 0; }
__attribute__((weak)) int QMT_LogClose(void) { return 0; }

/*
 * Facts about the running process that the layers above need and may not ask the
 * system for themselves: the file of the module that maps an address, the path of
 * the process's status text, and the limit on its open descriptors.
 * 0 / -1 unless noted; the cause stays in errno (QMT_GetSysLastError).
 */
#ifndef QMT_PROCESS_H
#define QMT_PROCESS_H

#include "QMT_Types.h"

/* A limit the system does not bound. */
#define QMT_NO_LIMIT UINT64_MAX

/*
 * The file of the loaded module (library or program) whose mapping holds addr, with
 * links resolved where the file can still be found (its name as mapped otherwise).
 * An empty text means the mapping names no file (the main program on some systems:
 * QMT_GetCurExePath gives it). -1 when no module maps addr, or ENOBUFS when the name
 * does not fit in size bytes.
 */
int QMT_GetAddressModule(const void* addr, char* text, int32_t size);

/* The path of the status text of this process (threads, virtual and resident size). */
int QMT_GetProcessStatusPath(char* text, int32_t size);

/* The soft and hard limits on this process's open descriptors (QMT_NO_LIMIT: none). */
int QMT_GetDescriptorLimit(uint64_t* soft, uint64_t* hard);
/* Sets both limits; raising the soft one up to the hard one needs no privilege. */
int QMT_SetDescriptorLimit(uint64_t soft, uint64_t hard);

#endif

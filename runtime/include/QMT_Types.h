/*
 * Platform types of the runtime and of every layer above it.
 * Widths follow the 64-bit Windows data model (LONG stays 32-bit), so records
 * that cross the library boundary keep their sizes.
 */
#ifndef QMT_TYPES_H
#define QMT_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define QMT_OK 0
#define QMT_ERROR (-1)

/* Thread, library, queue and file handles are pointers; NULL means none. */
typedef void* QMT_HANDLE;
#define QMT_INVALID_HANDLE ((QMT_HANDLE)0)
#define QMT_INVALID_THREAD ((QMT_HANDLE)0)

/* Files use the descriptor widened to a pointer-sized value; all bits set is invalid. */
typedef intptr_t QMT_FILE_HANDLE;
#define QMT_INVALID_FILE ((QMT_FILE_HANDLE)-1)

/* Sockets are pointer-sized as on the original platform; -1 is the invalid socket
 * and descriptor 0 is a valid one. */
typedef int64_t QMT_SOCKET;
#define QMT_INVALID_SOCKET ((QMT_SOCKET)-1)

/* Address families as the system's records and logs carry them. They are
 * translated to the native values only at the socket boundary. */
#define QMT_AF_INET 2
#define QMT_AF_INET6 23

#define QMT_MAX_PATH 260

/* Error numbers that upper layers compare with (the original platform's values). */
#define QMT_ERR_IO_PENDING 997
#define QMT_ERR_OPERATION_ABORTED 995
#define QMT_ERR_WOULDBLOCK 10035
#define QMT_ERR_CONNRESET 10054
#define QMT_ERR_TIMEDOUT 10060

#define QMT_INFINITE 0xFFFFFFFFu

/* The 28-byte socket address: the IPv4 and IPv6 socket-address layouts. */
typedef struct QMT_ADDR_T {
    uint16_t family; /* QMT_AF_INET or QMT_AF_INET6 */
    uint16_t port;   /* network byte order */
    union {
        struct {
            uint32_t addr; /* network byte order */
            uint8_t zero[20];
        } v4;
        struct {
            uint32_t flowinfo;
            uint8_t addr[16];
            uint32_t scope_id;
        } v6;
    } u;
} QMT_ADDR_T;

#ifdef __cplusplus
static_assert(sizeof(QMT_ADDR_T) == 28, "QMT_ADDR_T is 28 bytes");
static_assert(sizeof(BOOL) == 4 && sizeof(LONG) == 4 && sizeof(DWORD) == 4, "32-bit LONG model");
#else
_Static_assert(sizeof(QMT_ADDR_T) == 28, "QMT_ADDR_T is 28 bytes");
#endif

#endif /* QMT_TYPES_H */

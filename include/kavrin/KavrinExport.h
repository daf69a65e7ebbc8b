/* Export marker and base types of the exported core classes. */
#ifndef KAVRIN_EXPORT_H
#define KAVRIN_EXPORT_H

#include <stdint.h>

#if defined(__GNUC__)
#define KAVRIN_EXPORT __attribute__((visibility("default")))
#else
#define KAVRIN_EXPORT
#endif

/* The same widths as the runtime's platform types (LONG is 32-bit). */
#ifndef QMT_TYPES_H
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

#endif

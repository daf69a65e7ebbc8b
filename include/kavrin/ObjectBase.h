/* Object allocation from the core's memory pools or the heap.
 *
 * Every object of the core created on demand derives from CObjectBase, every
 * private part from CObjectBasePrivate. Both are created with the pool index of
 * their kind:  new (iPoolIndex) CSomething(...)
 * An index >= 0 names a pool of the memory manager (used while the memory pool
 * is on), a negative index the heap. The origin is kept in a 16-byte header in
 * front of the object, so delete needs no index and the object itself is never
 * written before its constructor runs. Every block is 16-byte aligned.
 * Allocation failure yields NULL (the operators are noexcept, so the
 * constructor is then skipped); the plain one-argument new always refuses.
 */
#ifndef KAVRIN_OBJECT_BASE_H
#define KAVRIN_OBJECT_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "kavrin/KavrinExport.h"

#ifdef __cplusplus

/* Parameters of one fixed-unit memory pool (five 32-bit fields; 0 selects the
 * default of a field). */
typedef struct CORE_MEMPOOL_PARAM {
    DWORD dwMaxMemberSize;  /* largest object the pool serves */
    DWORD dwOnceAllocCount; /* units taken from the heap at once; 0 means 8 */
    DWORD dwMaxAllocCount;  /* growth stops at this many units; 0 means 0x28000 */
    DWORD bReleaseOnEmpty;  /* give every block back when the last unit returns */
    LONG iReleaseInterval;  /* timer passes between idle releases; 0 means 5, < 1 never */
} CORE_MEMPOOL_PARAM;
static_assert(sizeof(CORE_MEMPOOL_PARAM) == 20, "CORE_MEMPOOL_PARAM is 20 bytes");

namespace Kavrin {

class KAVRIN_EXPORT CObjectBase {
public:
    CObjectBase() = default;
    CObjectBase(const CObjectBase&) = default;
    CObjectBase& operator=(const CObjectBase&) = default;
    virtual ~CObjectBase();

    /* Pool (iPoolIndex >= 0, memory pool on) or heap; NULL on failure. */
    static void* operator new(size_t size, int32_t iPoolIndex) noexcept;
    /* Refused: logs "Can't get memory user this function." and yields NULL. */
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* pBlock) noexcept;
    /* Runs only when a constructor throws after the pool form succeeded. */
    static void operator delete(void* pBlock, int32_t iPoolIndex) noexcept;
};

class KAVRIN_EXPORT CObjectBasePrivate {
public:
    CObjectBasePrivate() = default;
    CObjectBasePrivate(const CObjectBasePrivate&) = default;
    CObjectBasePrivate& operator=(const CObjectBasePrivate&) = default;
    virtual ~CObjectBasePrivate();

    static void* operator new(size_t size, int32_t iPoolIndex) noexcept;
    /* Refused: yields NULL. */
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* pBlock) noexcept;
    static void operator delete(void* pBlock, int32_t iPoolIndex) noexcept;
};

}  // namespace Kavrin

#endif /* __cplusplus */

#endif /* KAVRIN_OBJECT_BASE_H */

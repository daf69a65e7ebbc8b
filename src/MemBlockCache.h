// Size-class blocks kept per thread between their free and the next allocation of
// the same class, for blocks made on one thread and freed on another at a high rate
// (the alarm work items: made by the completion workers, freed by the alarm threads).
// A freeing thread gathers up to a batch of kBatch blocks; a full batch moves to a
// shared store of a few batches, from which an allocating thread takes a whole batch
// while few batches are out with allocating threads, else one block: the store's lock is
// then taken about once per batch, and however many threads allocate (a receive thread
// per connection) they hold at most kLentBatches batches. Kept blocks stay counted in
// use by their pool (its limits hold), and are marked returned, so a second free is
// refused as before. Heap blocks (memory pool off, or above the classes kept) are not
// kept.
#ifndef MEM_BLOCK_CACHE_H
#define MEM_BLOCK_CACHE_H

#include "QMT.h"

namespace Kavrin {

class CMemBlockCache {
public:
    static constexpr DWORD kBatch = 16;
    static constexpr DWORD kSharedBatches = 8;
    static constexpr DWORD kLentBatches = 64;
    static constexpr DWORD kMaxSize = 4096;  // larger blocks go straight to their pool

    // As CMemoryMgr::NewAlignMem(dwSize, nullptr, false): not cleared.
    static void* NewBlock(DWORD dwSize);
    // Frees a block of NewBlock (or of NewAlignMem) of dwSize bytes.
    static void DelBlock(void* pBlock, DWORD dwSize);
    // The pool iPoolIndex goes away: the shared blocks of it are given back to it and
    // every thread forgets the blocks of it it keeps (they go with the pool's memory).
    static void PoolReleasing(int32_t iPoolIndex);
    // Blocks of the class of dwSize in the shared store (for the tests).
    static DWORD SharedCount(DWORD dwSize);
};

}  // namespace Kavrin

#endif

// Size-class blocks kept per thread (MemBlockCache.h).
#include "MemBlockCache.h"

#include <atomic>
#include <mutex>

#include "ComInterfaceCoreBase.h"
#include "MemoryMgr.h"

namespace Kavrin {

namespace {

constexpr int32_t kFirstKind = ENUM_MEMPOOL_SIZE_FIRST;
constexpr int32_t kKinds = MemPool_SizeClassKind(CMemBlockCache::kMaxSize) - kFirstKind + 1;

// A kept block links to the next through its first bytes.
inline void*& Next(void* p) { return *static_cast<void**>(p); }

// The shared batches of one class. A thread touches a pool for a kept block only
// under this lock and only while the generation it kept the block in is current: a
// pool that goes takes the lock, gives the shared blocks back and moves the
// generation on, so no thread gives a block to a pool that is gone.
struct SHARED {
    std::mutex csLock;
    void* pBatch[CMemBlockCache::kSharedBatches] = {};
    DWORD dwCount[CMemBlockCache::kSharedBatches] = {};  // blocks in each batch
    DWORD dwBatches = 0;
    DWORD dwBlocks = 0;
    DWORD dwLent = 0;  // blocks of batches taken by allocating threads, not yet used up
    // Read by every block's way in and out: on a line of their own, away from the store.
    alignas(64) std::atomic<uint32_t> dwGen{0};
    std::atomic<int32_t> iPool{-1};    // the pool kept blocks of this class are from
    std::atomic<uint32_t> dwAvail{0};  // dwBatches, for a look without the lock
    char pad[64 - 3 * sizeof(std::atomic<uint32_t>)];
};
SHARED g_shared[kKinds];

// Gives a chain of kept blocks of pool iPool back to it. Under the class's lock.
void GiveBack(void* pHead, int32_t iPool)
{
    while (pHead != nullptr) {
        void* p = pHead;
        pHead = Next(p);
        CMemoryMgr::SetBlockIndex(p, iPool);
        CMemoryMgr::FreeBlock(p);
    }
}

struct LOCAL_CLASS {
    void* pHead = nullptr;
    DWORD dwCount = 0;
    uint32_t dwGen = 0;
    int32_t iPool = -1;
    DWORD dwLent = 0;  // counted in the store's dwLent for a batch this thread took
};

struct LOCAL {
    LOCAL_CLASS cls[kKinds];
    ~LOCAL()
    {
        // The thread ends: its blocks go to the shared store, or back to their pool.
        for (int32_t k = 0; k < kKinds; ++k) {
            LOCAL_CLASS& c = cls[k];
            if (c.pHead == nullptr) continue;
            SHARED& s = g_shared[k];
            std::lock_guard<std::mutex> lock(s.csLock);
            if (c.dwGen != s.dwGen.load()) continue;  // its pool is gone, and the blocks with it
            s.dwLent -= c.dwLent;
            c.dwLent = 0;
            if (c.dwCount == CMemBlockCache::kBatch && s.dwBatches < CMemBlockCache::kSharedBatches) {
                s.dwCount[s.dwBatches] = c.dwCount;
                s.pBatch[s.dwBatches++] = c.pHead;
                s.dwAvail.store(s.dwBatches, std::memory_order_relaxed);
                s.dwBlocks += c.dwCount;
            } else {
                GiveBack(c.pHead, c.iPool);
            }
            c.pHead = nullptr;
            c.dwCount = 0;
        }
    }
};
thread_local LOCAL t_local;

// The thread's blocks of class k, forgotten when their pool went since they were kept.
LOCAL_CLASS& Local(int32_t k)
{
    LOCAL_CLASS& c = t_local.cls[k];
    const uint32_t dwGen = g_shared[k].dwGen.load(std::memory_order_acquire);
    if (c.dwGen != dwGen) {
        c.pHead = nullptr;
        c.dwCount = 0;
        c.dwLent = 0;
        c.dwGen = dwGen;
    }
    return c;
}

int32_t ClassOf(DWORD dwSize)
{
    if (dwSize == 0 || dwSize > CMemBlockCache::kMaxSize) return -1;
    return MemPool_SizeClassKind(dwSize) - kFirstKind;
}

}  // namespace

void* CMemBlockCache::NewBlock(DWORD dwSize)
{
    const int32_t k = ClassOf(dwSize);
    if (k >= 0) {
        LOCAL_CLASS& c = Local(k);
        if (c.pHead != nullptr) {
            void* p = c.pHead;
            c.pHead = Next(p);
            --c.dwCount;
            CMemoryMgr::SetBlockIndex(p, c.iPool);
            return p;
        }
        // A whole batch from the shared store while few are out with allocating threads,
        // else one block: with a receive thread per connection there may be thousands of
        // them, and together they hold no more than kLentBatches batches.
        SHARED& s = g_shared[k];
        if (c.dwLent == 0 && s.dwAvail.load(std::memory_order_relaxed) == 0) {
            return CMemoryMgr::NewAlignMem(dwSize, nullptr, false);
        }
        std::unique_lock<std::mutex> lock(s.csLock);
        if (c.dwGen != s.dwGen.load()) return CMemoryMgr::NewAlignMem(dwSize, nullptr, false);
        s.dwLent -= c.dwLent;  // the batch taken before is used up
        c.dwLent = 0;
        if (s.dwBatches > 0 && s.dwLent + kBatch <= kLentBatches * kBatch) {
            s.dwAvail.store(--s.dwBatches, std::memory_order_relaxed);
            c.pHead = s.pBatch[s.dwBatches];
            c.dwCount = s.dwCount[s.dwBatches];
            s.dwBlocks -= c.dwCount;
            s.dwLent += c.dwCount;
            c.dwLent = c.dwCount;
            c.iPool = s.iPool.load();
            lock.unlock();
            void* p = c.pHead;
            c.pHead = Next(p);
            --c.dwCount;
            CMemoryMgr::SetBlockIndex(p, c.iPool);
            return p;
        }
        if (s.dwBatches > 0) {
            void*& pTop = s.pBatch[s.dwBatches - 1];
            void* p = pTop;
            pTop = Next(p);
            if (--s.dwCount[s.dwBatches - 1] == 0) s.dwAvail.store(--s.dwBatches, std::memory_order_relaxed);
            --s.dwBlocks;
            const int32_t iPool = s.iPool.load();
            lock.unlock();
            CMemoryMgr::SetBlockIndex(p, iPool);
            return p;
        }
    }
    return CMemoryMgr::NewAlignMem(dwSize, nullptr, false);
}

void CMemBlockCache::DelBlock(void* pBlock, DWORD dwSize)
{
    if (pBlock == nullptr) return;
    const int32_t k = ClassOf(dwSize);
    const int32_t iPool = CMemoryMgr::GetBlockIndex(pBlock);
    // Only units of the class's own pool are kept; anything else (a heap block, one
    // returned before) takes the ordinary way, which also tells a second free.
    if (k < 0 || iPool < 0 || iPool != CoreBase_GetMemPoolIndex((DWORD)(k + kFirstKind))) {
        CMemoryMgr::DelAlignMem(pBlock);
        return;
    }
    SHARED& s = g_shared[k];
    LOCAL_CLASS& c = Local(k);
    if (s.iPool.load(std::memory_order_relaxed) != iPool) s.iPool.store(iPool);
    CMemoryMgr::SetBlockIndex(pBlock, MEMPOOL_INDEX_FREED);
    Next(pBlock) = c.pHead;
    c.pHead = pBlock;
    c.iPool = iPool;
    if (++c.dwCount < kBatch) return;
    // A batch: to the shared store, for the threads that allocate.
    void* pBatch = c.pHead;
    c.pHead = nullptr;
    c.dwCount = 0;
    std::lock_guard<std::mutex> lock(s.csLock);
    if (c.dwGen != s.dwGen.load()) return;  // the pool went meanwhile, and its blocks with it
    if (s.dwBatches < kSharedBatches) {
        s.dwCount[s.dwBatches] = kBatch;
        s.pBatch[s.dwBatches++] = pBatch;
        s.dwAvail.store(s.dwBatches, std::memory_order_relaxed);
        s.dwBlocks += kBatch;
    } else {
        GiveBack(pBatch, iPool);
    }
}

void CMemBlockCache::PoolReleasing(int32_t iPoolIndex)
{
    if (iPoolIndex < 0) return;
    for (int32_t k = 0; k < kKinds; ++k) {
        SHARED& s = g_shared[k];
        std::lock_guard<std::mutex> lock(s.csLock);
        if (s.iPool.load() != iPoolIndex) continue;
        for (DWORD i = 0; i < s.dwBatches; ++i) GiveBack(s.pBatch[i], iPoolIndex);
        s.dwBatches = 0;
        s.dwAvail.store(0);
        s.dwBlocks = 0;
        s.dwLent = 0;
        s.iPool.store(-1);
        s.dwGen.fetch_add(1, std::memory_order_release);
    }
}

DWORD CMemBlockCache::SharedCount(DWORD dwSize)
{
    const int32_t k = ClassOf(dwSize);
    if (k < 0) return 0;
    std::lock_guard<std::mutex> lock(g_shared[k].csLock);
    return g_shared[k].dwBlocks;
}

}  // namespace Kavrin

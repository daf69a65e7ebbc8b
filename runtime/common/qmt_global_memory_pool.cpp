// Process-wide memory-pool manager: five size classes, one cap on the bytes
// all five hold.
#include <new>
#include <unordered_map>

#include "QMT_MemPool.h"
#include "internal/qmt_hooks.h"

namespace {

// Serves requests of mixed size from pools chosen by the size asked for. Init builds the pools,
// Alloc picks one and records which pool each pointer came from, and Free looks that record up, so
// callers hand back nothing but the pointer. The pools, the cap and the record are shared state
// behind one mutex. Init has to come first: until then the pool slots are null and Alloc returns
// null.
constexpr int kClassCount = 5;
constexpr uint64_t kClassLimit[kClassCount] = {500, 5120, 51200, 512000, QMT_MEMPOOL_MAX_REQUEST};
constexpr uint64_t kClassBlock[kClassCount] = {2048, 20480, 204800, 2097152, 10485760};
constexpr int64_t kReleaseIntervalMs = 60000;

struct Manager {
    QMT_MUTEX_T mutex;
    QMT_MemoryPoolEx* pools[kClassCount] GUARDED_BY(mutex) = {};
    uint64_t cap GUARDED_BY(mutex) = 0;
    bool ready GUARDED_BY(mutex) = false;
    std::unordered_map<void*, QMT_MemoryPoolEx*> owners GUARDED_BY(mutex);

    Manager() { QMT_MutexCreate(&mutex, 0); }
};

// Built on first use, so that no load-order question arises; kept for the
// whole process, like the lock the manager is specified with.
Manager& Mgr()
{
    static Manager* manager = new Manager;
    return *manager;
}

int ClassOf(uint64_t size)
{
    // The limits rise, so the first match is the smallest class that fits: 500 gives 0, 501 gives
    // 1, and a size above the last limit gives -1.
    for (int i = 0; i < kClassCount; ++i) {
        if (size <= kClassLimit[i]) return i;
    }
    return -1;
}

uint64_t TotalLocked(Manager& m) REQUIRES(m.mutex)
{
    uint64_t total = 0;
    for (QMT_MemoryPoolEx* pool : m.pools) {
        if (pool != nullptr) total += pool->GetTotalSize();
    }
    return total;
}

}  // namespace

int QMT_GlobalMemoryPool_Init(uint64_t totalBytes)
{
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    m.cap = totalBytes < QMT_MEMPOOL_MAX_TOTAL ? totalBytes : QMT_MEMPOOL_MAX_TOTAL;
    bool all = true;
    for (int i = 0; i < kClassCount; ++i) {
        if (m.pools[i] == nullptr) {
            // With a cap of 1048576 the first class gets 512 blocks, while the fourth computes 0
            // and is raised to 1. A pool left from an earlier call keeps the count it was built
            // with.
            uint64_t maxCount = m.cap / kClassBlock[i];
            if (maxCount < 1) maxCount = 1;
            if (maxCount > UINT32_MAX) maxCount = UINT32_MAX;
            // The manager's lock serialises the sub-allocating layer.
            m.pools[i] = QMT_MemoryPoolEx_Create(1, (uint32_t)maxCount, kReleaseIntervalMs, 1, kClassBlock[i]);
        }
        if (m.pools[i] == nullptr) all = false;
    }
    m.ready = all;
    return all ? QMT_OK : QMT_ERROR;
}

bool QMT_GlobalMemoryPool_InitEx(uint64_t totalBytes) { return QMT_GlobalMemoryPool_Init(totalBytes) == QMT_OK; }

void QMT_GlobalMemoryPool_Fini(void)
{
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    for (QMT_MemoryPoolEx*& pool : m.pools) {
        delete pool;
        pool = nullptr;
    }
    // Pointers handed out earlier are forgotten here, so a late Free of one finds no owner and
    // does nothing.
    m.owners.clear();
    m.ready = false;
}

void* QMT_GlobalMemoryPool_Alloc(uint64_t size)
{
    int cls = ClassOf(size);
    if (cls < 0) return nullptr;
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    QMT_MemoryPoolEx* pool = m.pools[cls];
    void* ptr = nullptr;
    if (pool != nullptr) {
        // Too few idle bytes mean that the pool may have to grow, which is refused when one more
        // block would pass the cap shared by all classes.
        bool refused = pool->GetIdleSize() < size && TotalLocked(m) + kClassBlock[cls] > m.cap;
        if (!refused) ptr = pool->Alloc(size);
        if (ptr != nullptr) {
            try {
                m.owners.emplace(ptr, pool);
            } catch (const std::bad_alloc&) {
                // Without an owner entry Free could never return this block, so it goes back at
                // once.
                pool->Free(ptr);
                ptr = nullptr;
            }
        }
    }
    return ptr;
}

void QMT_GlobalMemoryPool_Free(void* ptr)
{
    if (ptr == nullptr) return;
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    auto found = m.owners.find(ptr);
    if (found != m.owners.end()) {
        found->second->Free(ptr);
        m.owners.erase(found);
    }
}

uint64_t QMT_GlobalMemoryPool_GetTotalSize(void)
{
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    uint64_t total = m.ready ? TotalLocked(m) : 0;
    return total;
}

uint64_t QMT_GlobalMemoryPool_GetIdleSize(void)
{
    Manager& m = Mgr();
    qmt::qmt_lock_guard lock(&m.mutex);
    uint64_t idle = 0;
    if (m.ready) {
        // ready is true only while all slots are filled, so the pools need no null check here.
        for (QMT_MemoryPoolEx* pool : m.pools) idle += pool->GetIdleSize();
    }
    return idle;
}

// Sub-allocating pool: variable-size requests carved out of block-pool blocks,
// and its object and function wrappers.
#include <stdio.h>

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "QMT_MemPool.h"
#include "qmt_memory_pool_text.h"

namespace qmt {

// Carves variable-size requests out of fixed-size blocks by moving a pointer forward through one
// current chunk. Each chunk counts its live allocations, and a map from live pointers to chunks
// lets Free find that counter without a header in front of the memory. A chunk that is no longer
// current gives its block back when its count reaches zero, while the current one is rewound for
// reuse. The wrappers turn a missing pool into null, zero or no action.
struct CRealMemoryPoolEx::Chunk {
    uint8_t* AllocPtr;
    uint8_t* IdlePtr;
    uint64_t RemainBytes;
    uint64_t UsedNum;
};

// An entry lives exactly as long as its allocation. Several entries may share one chunk, so no
// single entry owns it.
struct CRealMemoryPoolEx::Records {
    std::unordered_map<void*, Chunk*> used;
};

namespace {

// Every carved pointer keeps the block's 16-byte alignment, so callers may
// store any type in it; a zero-byte request still gets a pointer of its own.
uint64_t CarveStep(uint64_t size, uint64_t remain)
{
    if (size == 0) size = 1;
    uint64_t step = (size + QMT_MEMPOOL_ALIGN - 1) & ~(uint64_t)(QMT_MEMPOOL_ALIGN - 1);
    // Near the end of a block the rounded step can exceed what is left, so it is capped: 4 bytes
    // asked with 4 left round up to 16 but take 4, and the remainder cannot wrap below zero.
    return step < remain ? step : remain;
}

}  // namespace

// blockSize is also the largest request, because an allocation never spans two blocks. If the
// records cannot be allocated, m_pRecords stays null and CheckResource tells the creator.
CRealMemoryPoolEx::CRealMemoryPoolEx(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs, bool lockFree,
                                     uint64_t blockSize)
    : m_blockPool(blockSize, initCount == 0 ? 1 : initCount, maxCount, releaseIntervalMs, lockFree),
      m_byLockFree(lockFree ? 1 : 0),
      m_ullMaxRequest(blockSize),
      m_pLastAlloc(nullptr),
      m_pCurrent(nullptr),
      m_pRecords(new (std::nothrow) Records)
{
    QMT_MutexCreate(&m_csPool, 0);
}

CRealMemoryPoolEx::~CRealMemoryPoolEx()
{
    // The blocks themselves go with the block pool.
    if (m_pRecords != nullptr) {
        std::unordered_set<Chunk*> chunks;
        // Three live pointers into one chunk give three entries but must lead to one delete, hence
        // the set.
        for (auto& entry : m_pRecords->used) chunks.insert(entry.second);
        for (Chunk* chunk : chunks) {
            // The current chunk may have no live entry and so be missing from the set; it is
            // deleted once, further down.
            if (chunk != m_pCurrent) delete chunk;
        }
        delete m_pRecords;
    }
    delete m_pCurrent;
    QMT_MutexDestroy(&m_csPool);
}

bool CRealMemoryPoolEx::CheckResource() const { return m_pRecords != nullptr && m_blockPool.CheckResource(); }

void CRealMemoryPoolEx::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    // In lock-free mode nothing here guards the map or the chunk counters, so callers must keep
    // their calls from overlapping.
    if (!m_byLockFree) QMT_MutexLock(&m_csPool);
}

void CRealMemoryPoolEx::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_byLockFree) QMT_MutexUnlock(&m_csPool);
}

void* CRealMemoryPoolEx::Alloc(uint64_t size)
{
    if (m_pRecords == nullptr || size > m_ullMaxRequest) return nullptr;
    uint64_t need = size == 0 ? 1 : size;
    // Matters for a block size of 0: a zero-byte request passes the first test, then needs 1 byte
    // and is refused.
    if (need > m_ullMaxRequest) return nullptr;
    Lock();
    // Compares the unrounded size, which is enough because CarveStep caps the rounding at the
    // bytes that remain.
    if (m_pCurrent == nullptr || m_pCurrent->RemainBytes < need) {
        uint8_t* block = static_cast<uint8_t*>(m_blockPool.Alloc());
        if (block == nullptr) {
            Unlock();
            return nullptr;
        }
        Chunk* chunk = new (std::nothrow) Chunk{block, block, m_ullMaxRequest, 0};
        if (chunk == nullptr) {
            m_blockPool.Free(block);
            Unlock();
            return nullptr;
        }
        // The previous chunk lives on until its last allocation is freed.
        if (m_pCurrent != nullptr && m_pCurrent->UsedNum == 0) {
            m_blockPool.Free(m_pCurrent->AllocPtr);
            delete m_pCurrent;
        }
        m_pCurrent = chunk;
    }
    uint8_t* ptr = m_pCurrent->IdlePtr;
    // The entry is made before the chunk changes, so a failed insertion leaves the pointer and
    // counters as they were.
    try {
        m_pRecords->used.emplace(ptr, m_pCurrent);
    } catch (const std::bad_alloc&) {
        Unlock();
        return nullptr;
    }
    uint64_t step = CarveStep(size, m_pCurrent->RemainBytes);
    m_pCurrent->IdlePtr += step;
    m_pCurrent->RemainBytes -= step;
    m_pCurrent->UsedNum += 1;
    m_pLastAlloc = ptr;
    Unlock();
    return ptr;
}

void CRealMemoryPoolEx::Free(void* ptr)
{
    if (ptr == nullptr || m_pRecords == nullptr) return;
    Lock();
    auto found = m_pRecords->used.find(ptr);
    // A pointer without an entry, foreign or already freed and not handed out again, is ignored.
    if (found == m_pRecords->used.end()) {
        Unlock();
        return;
    }
    Chunk* chunk = found->second;
    chunk->UsedNum -= 1;
    m_pRecords->used.erase(found);
    if (chunk == m_pCurrent) {
        if (chunk->UsedNum == 0) {
            // With no live allocation left the whole block is rewound, which also recovers holes
            // left by earlier frees.
            chunk->IdlePtr = chunk->AllocPtr;
            chunk->RemainBytes = m_ullMaxRequest;
        } else if (ptr == m_pLastAlloc) {
            // The newest allocation ends at IdlePtr, so it can be taken back: with ptr at offset
            // 32 and IdlePtr at 48, 16 bytes return. Freeing an older one leaves a hole until the
            // chunk is empty.
            uint8_t* p = static_cast<uint8_t*>(ptr);
            chunk->RemainBytes += (uint64_t)(chunk->IdlePtr - p);
            chunk->IdlePtr = p;
        }
    } else if (chunk->UsedNum == 0) {
        m_blockPool.Free(chunk->AllocPtr);
        delete chunk;
    }
    Unlock();
}

uint64_t CRealMemoryPoolEx::GetTotalSize()
{
    uint64_t blocks = (uint64_t)m_blockPool.GetUsedCount() + m_blockPool.GetIdleCount();
    return blocks * m_ullMaxRequest;
}

uint64_t CRealMemoryPoolEx::GetIdleSize()
{
    Lock();
    uint64_t idle = (uint64_t)m_blockPool.GetIdleCount() * m_ullMaxRequest;
    // Only the tail of the current chunk counts; freed holes and the tails of older chunks do not.
    if (m_pCurrent != nullptr) idle += m_pCurrent->RemainBytes;
    Unlock();
    return idle;
}

void CRealMemoryPoolEx::ReportLeaks()
{
    if (m_pRecords != nullptr) {
        Lock();
        // An empty current chunk is no leak, so its block goes back before the block pool makes
        // its own report.
        if (m_pCurrent != nullptr && m_pCurrent->UsedNum == 0) {
            m_blockPool.Free(m_pCurrent->AllocPtr);
            delete m_pCurrent;
            m_pCurrent = nullptr;
        }
        // Prints one line per live pointer, so a chunk with three of them appears three times.
        for (auto& entry : m_pRecords->used) {
            const Chunk* chunk = entry.second;
            std::string text = "{ \"AllocPtr\": \"" + mempool_text::Pointer(chunk->AllocPtr) + "\"";
            text += ", \"IdlePtr\": \"" + mempool_text::Pointer(chunk->IdlePtr) + "\"";
            text += ", \"RemainBytes\": " + std::to_string(chunk->RemainBytes);
            text += ", \"UsedNum\": " + std::to_string(chunk->UsedNum) + " }";
            fprintf(stdout, "memory_pool_ex[%p] check memory leaked, Used record: %s\n", (void*)this, text.c_str());
        }
        fflush(stdout);
        Unlock();
    }
    m_blockPool.ReportLeaks();
}

}  // namespace qmt

QMT_MemoryPoolEx::QMT_MemoryPoolEx(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs, int32_t lockFree,
                                   uint64_t blockSize)
    : m_pPool(new (std::nothrow)
                  qmt::CRealMemoryPoolEx(initCount, maxCount, releaseIntervalMs, lockFree >= 1, blockSize))
{}

QMT_MemoryPoolEx::~QMT_MemoryPoolEx()
{
    if (m_pPool == nullptr) return;
    // Must come before the delete, which drops the records the report reads.
    m_pPool->ReportLeaks();
    delete m_pPool;
}

bool QMT_MemoryPoolEx::CheckResource() const { return m_pPool != nullptr && m_pPool->CheckResource(); }

void* QMT_MemoryPoolEx::Alloc(uint64_t size) { return m_pPool != nullptr ? m_pPool->Alloc(size) : nullptr; }

void QMT_MemoryPoolEx::Free(void* ptr)
{
    if (m_pPool != nullptr) m_pPool->Free(ptr);
}

uint64_t QMT_MemoryPoolEx::GetTotalSize() { return m_pPool != nullptr ? m_pPool->GetTotalSize() : 0; }

uint64_t QMT_MemoryPoolEx::GetIdleSize() { return m_pPool != nullptr ? m_pPool->GetIdleSize() : 0; }

QMT_MemoryPoolEx* QMT_MemoryPoolEx_Create(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs,
                                          int32_t lockFree, uint64_t blockSize)
{
    QMT_MemoryPoolEx* pool =
        new (std::nothrow) QMT_MemoryPoolEx(initCount, maxCount, releaseIntervalMs, lockFree, blockSize);
    // Creation is all or nothing: a pool that lacks part of its resources is destroyed and the
    // caller gets null.
    if (pool != nullptr && !pool->CheckResource()) {
        delete pool;
        pool = nullptr;
    }
    return pool;
}

void* QMT_MemoryPoolEx_Alloc(QMT_MemoryPoolEx* pool, uint64_t size)
{
    return pool != nullptr ? pool->Alloc(size) : nullptr;
}

void QMT_MemoryPoolEx_Free(QMT_MemoryPoolEx* pool, void* ptr)
{
    if (pool != nullptr) pool->Free(ptr);
}

uint64_t QMT_MemoryPoolEx_GetTotalSize(QMT_MemoryPoolEx* pool) { return pool != nullptr ? pool->GetTotalSize() : 0; }

uint64_t QMT_MemoryPoolEx_GetIdleSize(QMT_MemoryPoolEx* pool) { return pool != nullptr ? pool->GetIdleSize() : 0; }

/*
 * Runtime memory pools: a block pool of fixed-size guarded blocks, a
 * sub-allocating pool that carves requests out of such blocks, and a
 * process-wide manager with five size classes under one total cap.
 * Every pointer handed out is 16-byte aligned.
 */
#ifndef QMT_MEMPOOL_H
#define QMT_MEMPOOL_H

#include "QMT_Types.h"
#include "QMT_Sync.h"
#include "QMT_AlarmClock.h"

/* Alignment of every block and of every pointer carved from one. */
#define QMT_MEMPOOL_ALIGN 16
/* Guard bytes before and after each block's user area, and their fill. */
#define QMT_MEMPOOL_GUARD_SIZE 8
#define QMT_MEMPOOL_GUARD_BYTE 0x16
/* The manager's cap never exceeds 5 GiB; larger requests than this are refused. */
#define QMT_MEMPOOL_MAX_TOTAL 5368709120ull
#define QMT_MEMPOOL_MAX_REQUEST 10485760ull

namespace qmt {

/* Fixed-size blocks framed by guard bytes; freed blocks are kept for reuse and
 * blocks above the initial count go back to the heap after staying idle for the
 * release interval (a negative interval keeps them). */
class CRealMemoryPool {
public:
    /* boundaryCheck: verify (and restore) the guards whenever a block comes back;
     * lockFree is honoured only with a negative interval (no release thread). */
    CRealMemoryPool(uint64_t blockSize, uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs, bool lockFree,
                    bool boundaryCheck = false);
    virtual ~CRealMemoryPool();
    CRealMemoryPool(const CRealMemoryPool&) = delete;
    CRealMemoryPool& operator=(const CRealMemoryPool&) = delete;

    /* False when the initial blocks, the mutex or the release clock could not be set up. */
    bool CheckResource() const { return m_bReady; }

    void* Alloc();
    void Free(void* user);

    uint64_t GetBlockSize() const { return m_ullBlockSize; }
    uint32_t GetUsedCount();
    uint32_t GetIdleCount();

    /* Stops the release clock and prints every block still handed out. */
    void ReportLeaks();

private:
    struct Block;
    struct Lists;

    static void ReleaseAlarm(CAlarmClock* clock, uint32_t alarmId, void* user);
    void ReleaseIdle();
    Block* NewBlock();
    void DeleteBlock(Block* block);
    // No lock is taken by a lock-free pool.
    void Lock() ACQUIRE(m_csPool);
    void Unlock() RELEASE(m_csPool);

    uint64_t m_ullBlockSize;
    uint32_t m_dwInitCount;
    uint32_t m_dwMaxCount;
    bool m_bBoundaryCheck;
    int64_t m_llReleaseIntervalMs;
    bool m_bLockFree;
    CAlarmClock m_alarmClock;
    QMT_MUTEX_T m_csPool;
    Lists* m_pLists;
    uint8_t m_byReleaseState;
    bool m_bReady;
};

/* Carves variable-size requests out of the blocks of one block pool. */
class CRealMemoryPoolEx {
public:
    CRealMemoryPoolEx(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs, bool lockFree,
                      uint64_t blockSize);
    virtual ~CRealMemoryPoolEx();
    CRealMemoryPoolEx(const CRealMemoryPoolEx&) = delete;
    CRealMemoryPoolEx& operator=(const CRealMemoryPoolEx&) = delete;

    bool CheckResource() const;

    void* Alloc(uint64_t size);
    void Free(void* ptr);
    uint64_t GetTotalSize();
    uint64_t GetIdleSize();

    /* Gives back an empty current chunk and prints every live allocation, then
     * lets the block pool report its blocks. */
    void ReportLeaks();

private:
    struct Chunk;
    struct Records;

    // No lock is taken by a lock-free pool.
    void Lock() ACQUIRE(m_csPool);
    void Unlock() RELEASE(m_csPool);

    CRealMemoryPool m_blockPool;
    uint8_t m_byLockFree;
    uint64_t m_ullMaxRequest;
    QMT_MUTEX_T m_csPool;
    void* m_pLastAlloc;
    Chunk* m_pCurrent;
    Records* m_pRecords;
};

}  // namespace qmt

/* The sub-allocating pool as an object of its own. */
class QMT_MemoryPoolEx {
public:
    /* initCount 0 means 1; lockFree 1 or more: the caller serialises every call. */
    QMT_MemoryPoolEx(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs, int32_t lockFree,
                     uint64_t blockSize);
    /* Reports leaks, then releases every block. */
    virtual ~QMT_MemoryPoolEx();
    QMT_MemoryPoolEx(const QMT_MemoryPoolEx&) = delete;
    QMT_MemoryPoolEx& operator=(const QMT_MemoryPoolEx&) = delete;

    bool CheckResource() const;
    void* Alloc(uint64_t size);
    void Free(void* ptr);
    uint64_t GetTotalSize();
    uint64_t GetIdleSize();

private:
    qmt::CRealMemoryPoolEx* m_pPool;
};

/* A new pool (delete it to release it), NULL when memory is short. */
QMT_MemoryPoolEx* QMT_MemoryPoolEx_Create(uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs,
                                          int32_t lockFree, uint64_t blockSize);
void* QMT_MemoryPoolEx_Alloc(QMT_MemoryPoolEx* pool, uint64_t size);
void QMT_MemoryPoolEx_Free(QMT_MemoryPoolEx* pool, void* ptr);
uint64_t QMT_MemoryPoolEx_GetTotalSize(QMT_MemoryPoolEx* pool);
uint64_t QMT_MemoryPoolEx_GetIdleSize(QMT_MemoryPoolEx* pool);

/* Process-wide manager: 0 when all five class pools exist afterwards, -1 otherwise. */
int QMT_GlobalMemoryPool_Init(uint64_t totalBytes);
/* The same, as true/false. */
bool QMT_GlobalMemoryPool_InitEx(uint64_t totalBytes);
/* Deletes every class pool (the runtime's last stop calls it). */
void QMT_GlobalMemoryPool_Fini(void);
void* QMT_GlobalMemoryPool_Alloc(uint64_t size);
void QMT_GlobalMemoryPool_Free(void* ptr);
uint64_t QMT_GlobalMemoryPool_GetTotalSize(void);
uint64_t QMT_GlobalMemoryPool_GetIdleSize(void);

#endif /* QMT_MEMPOOL_H */

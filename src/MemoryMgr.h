// The core's memory manager: a table of up to 2048 fixed-unit pools addressed by
// index, the size classes behind CoreBase_NewAlignMem, and the heap arrays.
//
// Block layout: every block handed out by this layer (pool unit, heap block of
// the object and size-class layer) carries a 16-byte header in front of the
// caller's address; its first field is the index of the pool the block belongs
// to (>= 0), MEMPOOL_INDEX_HEAP for a heap block, or MEMPOOL_INDEX_FREED once
// returned, so a second return is refused. Units are 16-byte aligned.
#ifndef MEMORY_MGR_H
#define MEMORY_MGR_H

#include <atomic>

#include "QMT.h"
#include "kavrin/ObjectBase.h"

namespace Kavrin {

// Default pool kinds of the core (enumDefaultMemPool): index into the control's
// 27-entry pool parameter table.
enum enumDefaultMemPool : int32_t {
    ENUM_MEMPOOL_MEMBER_PRIVATE = 0,  // private parts of members and signals
    ENUM_MEMPOOL_PRIVATE_128 = 1,     // private parts of thread controls, cycle buffers
    ENUM_MEMPOOL_KIND_2 = 2,          // no user
    ENUM_MEMPOOL_XML = 3,             // private part of the XML wrapper
    ENUM_MEMPOOL_LINK = 4,            // link objects
    ENUM_MEMPOOL_OBJECT_PRIVATE = 6,  // private parts made from pooled objects
    ENUM_MEMPOOL_SIZE_FIRST = 10,     // 32 bytes
    ENUM_MEMPOOL_SIZE_LAST = 26,      // 2 MiB
    ENUM_MEMPOOL_KIND_COUNT = 27
};

constexpr DWORD MEMPOOL_TOTAL_NUM = 2048;
constexpr DWORD MEMPOOL_HEADER_SIZE = 16;
constexpr DWORD MEMPOOL_ALIGN = 16;
constexpr int32_t MEMPOOL_INDEX_FREED = -2;
constexpr int32_t MEMPOOL_INDEX_HEAP = -3;
constexpr DWORD MEMPOOL_DEFAULT_ONCE_ALLOC = 8;
constexpr DWORD MEMPOOL_DEFAULT_MAX_ALLOC = 0x28000;
constexpr LONG MEMPOOL_DEFAULT_RELEASE_INTERVAL = 5;
constexpr DWORD MEMPOOL_SIZE_CLASS_MIN = 32;
constexpr DWORD MEMPOOL_SIZE_CLASS_MAX = 0x200000;

// Bytes of the size class of a kind 10..26 (32 << (kind - 10)); 0 for other kinds.
constexpr DWORD MemPool_SizeClassBytes(int32_t kind)
{
    return (kind >= ENUM_MEMPOOL_SIZE_FIRST && kind <= ENUM_MEMPOOL_SIZE_LAST)
               ? (MEMPOOL_SIZE_CLASS_MIN << (kind - ENUM_MEMPOOL_SIZE_FIRST))
               : 0;
}

// Kind of the smallest size class not below size; -1 for 0 or above 2 MiB.
constexpr int32_t MemPool_SizeClassKind(DWORD size)
{
    if (size == 0 || size > MEMPOOL_SIZE_CLASS_MAX) return -1;
    int32_t kind = ENUM_MEMPOOL_SIZE_FIRST;
    while (MemPool_SizeClassBytes(kind) < size) ++kind;
    return kind;
}

// Units per heap block of a size class (64 up to 256 B, 32 up to 4 KiB, 16 up to
// 64 KiB, 8 for 128 KiB, 4 for 256 and 512 KiB, 2 for 1 MiB, 1 for 2 MiB).
constexpr DWORD MemPool_SizeClassOnceAlloc(int32_t kind)
{
    const DWORD bytes = MemPool_SizeClassBytes(kind);
    if (bytes == 0) return 0;
    if (bytes <= 256) return 64;
    if (bytes <= 4096) return 32;
    if (bytes <= 65536) return 16;
    if (bytes <= 131072) return 8;
    if (bytes <= 524288) return 4;
    if (bytes <= 1048576) return 2;
    return 1;
}

// The member size a default pool kind must serve so that the classes placed in
// it fit: the larger of the table's value and the sizeof of every class that
// lives there (our own, plus those registered by their modules). The control
// fills its default pool parameter table through this before creating the pools.
DWORD MemPool_KindMemberSize(int32_t kind, DWORD dwTableValue);

// Modules whose classes live in a default pool register their size once, at
// load, with a namespace-scope object:
//   static const Kavrin::CMemPoolKindSize s_size(ENUM_MEMPOOL_MEMBER_PRIVATE,
//                                                sizeof(CCoreSignalPrivate));
class CMemPoolKindSize {
public:
    CMemPoolKindSize(int32_t kind, size_t size);
};

// One pool: units of one fixed size, taken from the heap in blocks of
// dwOnceAllocCount units, idle blocks given back on a timer.
class CMemPool {
public:
    explicit CMemPool(const CORE_MEMPOOL_PARAM& param);
    virtual ~CMemPool();
    CMemPool(const CMemPool&) = delete;
    CMemPool& operator=(const CMemPool&) = delete;

    BOOL CheckResource() const { return m_bMutexCreated; }

    // A unit's address (its header first) or NULL.
    void* NewAlloc();
    void DelAlloc(void* pUnit);
    // Gives every wholly idle block back; the number of units given back.
    DWORD ReleaseIdle();
    void ReleaseAll();
    BOOL IsTimeToRelease();
    void PrintStatistic(int32_t iPoolIndex);

    DWORD GetUnitSize() const { return m_dwUnitSize; }
    DWORD GetMaxMemberSize() const { return m_dwMaxMemberSize; }
    void GetStatistic(DWORD* pdwFromSys, DWORD* pdwInUse);

private:
    struct UNIT_ENTRY {
        unsigned char* pAddr;
        DWORD bInUse;
    };
    BOOL Grow() REQUIRES(m_csLock);

    QMT_MUTEX_T m_csLock;
    BOOL m_bMutexCreated;
    UNIT_ENTRY* m_pUnits GUARDED_BY(m_csLock) PT_GUARDED_BY(m_csLock);  // m_dwAllocFromSysCount valid entries
    DWORD m_dwTableCapacity GUARDED_BY(m_csLock);                       // entries the table has room for
    DWORD m_dwMaxAllocCount;
    DWORD m_dwAllocFromSysCount GUARDED_BY(m_csLock);
    DWORD m_dwInUse GUARDED_BY(m_csLock);
    DWORD m_dwMaxMemberSize;
    DWORD m_dwUnitSize;
    DWORD m_dwBlockSize;
    DWORD m_dwOnceAllocCount;
    DWORD m_bReleaseOnEmpty;
    LONG m_iReleaseInterval;
    std::atomic<int32_t> m_iReleaseCountdown;
    DWORD m_dwFirstMaybeFree GUARDED_BY(m_csLock);  // no free unit below this entry (keeps first fit cheap)
};

class CMemoryMgr {
public:
    CMemoryMgr();
    virtual ~CMemoryMgr();
    CMemoryMgr(const CMemoryMgr&) = delete;
    CMemoryMgr& operator=(const CMemoryMgr&) = delete;

    // Creates the mutex and the tables; FALSE leaves a manager that refuses all.
    BOOL Init();
    BOOL CheckResource() const { return m_bInit.load(); }

    int32_t CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam);
    BOOL ReleaseMemoryPool(DWORD dwIndex);
    // A unit of the pool (not cleared) or NULL; size up to the pool's dwMaxMemberSize.
    void* NewMemory(DWORD dwSize, DWORD dwIndex);
    BOOL DelMemory(void* pMemory);
    void ReleaseAllIdleMemoryPool(BOOL bTimer);
    // In-use and heap-held unit counts of one pool; FALSE when it has no pool object.
    BOOL GetPoolStatistic(DWORD dwIndex, DWORD* pdwFromSys, DWORD* pdwInUse);

    // Heap arrays (CoreBase_NewArray / CoreBase_DelArray): NULL with last error 41.
    static void* NewArray(DWORD dwSize);
    static void DelArray(void* pBlock);

    // A heap block of dwSize bytes behind a MEMPOOL_INDEX_HEAP header; NULL with 41.
    static void* NewHeapBlock(size_t size);
    // The origin recorded in front of a block of this layer (pool index,
    // MEMPOOL_INDEX_HEAP, MEMPOOL_INDEX_FREED or anything else for a foreign block).
    static int32_t GetBlockIndex(const void* pMemory);
    // Returns a block of NewMemory or NewHeapBlock to where it came from.
    static BOOL FreeBlock(void* pMemory);

    // The size-class blocks behind CoreBase_NewAlignMem / CoreBase_DelAlignMem
    // (the flat functions check initialisation and forward here): a cleared
    // block of the class, its usable size written to pdwUsable; above 2 MiB, or
    // with the memory pool off, a cleared heap block of exactly the size.
    static void* NewAlignMem(DWORD dwSize, DWORD* pdwUsable, bool bZeroFill = true);
    static void DelAlignMem(void* pBlock);

private:
    struct POOL_ENTRY {
        DWORD bUsed;
        CORE_MEMPOOL_PARAM struParam;
    };

    std::atomic<BOOL> m_bInit;  // read by every allocation without the mutex
    QMT_MUTEX_T m_csLock;
    BOOL m_bMutexCreated;
    std::atomic<CMemPool*>* m_pMemPool;
    POOL_ENTRY* m_pEntry PT_GUARDED_BY(m_csLock);
    DWORD m_dwTotalPoolNum;
};

}  // namespace Kavrin

#endif

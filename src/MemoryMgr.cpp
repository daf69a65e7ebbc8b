// The memory manager, its fixed-unit pools and the size-class blocks.
#include "MemoryMgr.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "MemberBasePrivate.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Front of every block of this layer; 16 bytes so the caller's address keeps
// the block's 16-byte alignment.
struct BLOCK_HEADER {
    // Zero or above names the slot in m_pMemPool that the block came from. MEMPOOL_INDEX_HEAP
    // marks a block taken straight from the heap, and MEMPOOL_INDEX_FREED one that has been given
    // back. FreeBlock chooses its route from this value alone.
    int32_t iPoolIndex;
    uint32_t dwReserved[3];
};
static_assert(sizeof(BLOCK_HEADER) == MEMPOOL_HEADER_SIZE, "block header is 16 bytes");

inline unsigned long long Addr(const void* p) { return (unsigned long long)(uintptr_t)p; }

// Steps back from the caller's address to the header. It only makes sense for addresses handed out
// by NewMemory or NewHeapBlock; a NewArray block has no header in front of it.
inline BLOCK_HEADER* HeaderOf(const void* pMemory)
{
    return (BLOCK_HEADER*)((unsigned char*)pMemory - MEMPOOL_HEADER_SIZE);
}

// Rounds up by integer division, so align must not be zero. With n = 56 and align = 16: (56 + 15)
// / 16 = 4, and 4 * 16 = 64. A multiple such as 64 stays as it is.
inline size_t RoundUp(size_t n, size_t align) { return (n + align - 1) / align * align; }

BOOL UseMemPool() { return CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->IsUseMemPool() ? TRUE : FALSE; }

// Sizes registered by the modules whose classes live in a default pool.
// Zero-initialised before any constructor of a registrar runs.
std::atomic<uint32_t> g_dwKindSize[ENUM_MEMPOOL_KIND_COUNT];

}  // namespace

// ---------------------------------------------------------------------------
// default pool sizes

CMemPoolKindSize::CMemPoolKindSize(int32_t kind, size_t size)
{
    // The table holds 32-bit sizes, so a larger size is dropped here rather than cut short by the
    // cast below.
    if (kind < 0 || kind >= ENUM_MEMPOOL_KIND_COUNT || size > 0xFFFFFFFFu) return;
    uint32_t cur = g_dwKindSize[kind].load();
    // Keeps the largest size registered for a kind, whatever order the registrars run in. A failed
    // exchange reloads cur, so the loop also ends once another thread has stored a value at least
    // as large. With 48 stored, registering 64 replaces it and registering 32 changes nothing.
    while (cur < size && !g_dwKindSize[kind].compare_exchange_weak(cur, (uint32_t)size)) {}
}

// Takes the larger of the caller's table value and the registered size, so a registered class can
// widen a pool but never narrow it. A size registered after this call has no effect on the value
// already returned.
DWORD MemPool_KindMemberSize(int32_t kind, DWORD dwTableValue)
{
    if (kind < 0 || kind >= ENUM_MEMPOOL_KIND_COUNT) return dwTableValue;
    DWORD dwSize = std::max<DWORD>(dwTableValue, g_dwKindSize[kind].load());
    // This class is visible here, so its size is applied directly and needs no registrar.
    if (kind == ENUM_MEMPOOL_MEMBER_PRIVATE) dwSize = std::max<DWORD>(dwSize, sizeof(CMemberBasePrivate));
    return dwSize;
}

// ---------------------------------------------------------------------------
// CMemPool

CMemPool::CMemPool(const CORE_MEMPOOL_PARAM& param)
    : m_bMutexCreated(FALSE),
      m_pUnits(nullptr),
      m_dwTableCapacity(0),
      m_dwMaxAllocCount(param.dwMaxAllocCount ? param.dwMaxAllocCount : MEMPOOL_DEFAULT_MAX_ALLOC),
      m_dwAllocFromSysCount(0),
      m_dwInUse(0),
      m_dwMaxMemberSize(param.dwMaxMemberSize),
      m_dwUnitSize(0),
      m_dwBlockSize(0),
      m_dwOnceAllocCount(param.dwOnceAllocCount ? param.dwOnceAllocCount : MEMPOOL_DEFAULT_ONCE_ALLOC),
      m_bReleaseOnEmpty(param.bReleaseOnEmpty),
      m_iReleaseInterval(param.iReleaseInterval ? param.iReleaseInterval : MEMPOOL_DEFAULT_RELEASE_INTERVAL),
      m_iReleaseCountdown(0),
      m_dwFirstMaybeFree(0)
{
    // Starts from the member, not the parameter, because a zero interval has already been replaced
    // by the default there.
    m_iReleaseCountdown.store(m_iReleaseInterval);
    // Units stay 16-byte aligned: header plus member size, rounded up.
    const size_t unit = RoundUp((size_t)MEMPOOL_HEADER_SIZE + m_dwMaxMemberSize, MEMPOOL_ALIGN);
    // Both products are formed in size_t and checked before they are narrowed to DWORD. For
    // example, 100 bytes per member give 116 with the header, 128 after rounding, and 32 such
    // units make a 4096-byte block.
    const size_t block = unit * m_dwOnceAllocCount;
    if (unit > 0xFFFFFFFFu || block > 0xFFFFFFFFu) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemPool::CMemPool, Invalid Param, dwMaxMemberSize[%u], dwOnceAllocCount[%u]",
                        m_dwMaxMemberSize, m_dwOnceAllocCount);
        return;
    }
    m_dwUnitSize = (DWORD)unit;
    m_dwBlockSize = (DWORD)block;
    m_pUnits = new (std::nothrow) UNIT_ENTRY[m_dwOnceAllocCount];
    if (m_pUnits == nullptr) return;
    m_dwTableCapacity = m_dwOnceAllocCount;
    // The flag is set last and doubles as the sign that construction succeeded. After any early
    // return above it stays FALSE, and the allocating, freeing and releasing methods then leave
    // the table alone.
    if (QMT_MutexCreate(&m_csLock, 0) == 0) m_bMutexCreated = TRUE;
}

CMemPool::~CMemPool()
{
    if (m_bMutexCreated) {
        // Must come before the mutex is destroyed, because ReleaseAll locks it and does nothing
        // once the flag is FALSE. Blocks go back to the system even if units in them are still in
        // use.
        ReleaseAll();
        QMT_MutexDestroy(&m_csLock);
        m_bMutexCreated = FALSE;
    }
    delete[] m_pUnits;
    m_pUnits = nullptr;
}

// Appends one block of m_dwOnceAllocCount units to the end of the table. The caller holds
// m_csLock. On failure the unit count is unchanged and the existing entries remain valid.
BOOL CMemPool::Grow()
{
    if (m_dwAllocFromSysCount + m_dwOnceAllocCount > m_dwTableCapacity) {
        // Grow the table geometrically so a pool filling up to its maximum copies
        // its entries a logarithmic number of times, not once per block.
        uint64_t want = (uint64_t)m_dwAllocFromSysCount + m_dwOnceAllocCount;
        want = std::max<uint64_t>(want, (uint64_t)m_dwTableCapacity * 2);
        // The last block may overshoot the maximum, since NewAlloc asks for one whenever the count
        // is still below it, hence the extra m_dwOnceAllocCount. With 32 units per block and a
        // maximum of 100, the count goes 32, 64, 96, 128 while the capacity goes 32, 64, 128.
        want = std::min<uint64_t>(want, (uint64_t)m_dwMaxAllocCount + m_dwOnceAllocCount);
        UNIT_ENTRY* pNew = (want <= 0xFFFFFFFFu) ? new (std::nothrow) UNIT_ENTRY[want] : nullptr;
        if (pNew == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%llX]CMemPool::NewAlloc, MEM_POOL_ERROR_EXCEPTION, dwUseSize[%u], "
                            "m_dwAllocFromSysCount[%u]",
                            Addr(this), m_dwInUse, m_dwAllocFromSysCount);
            return FALSE;
        }
        // Only the entries move. The blocks they point to stay where they are, so addresses
        // already handed out remain good.
        if (m_dwAllocFromSysCount) memcpy(pNew, m_pUnits, sizeof(UNIT_ENTRY) * m_dwAllocFromSysCount);
        delete[] m_pUnits;
        m_pUnits = pNew;
        m_dwTableCapacity = (DWORD)want;
        LogModule_PrintTag(LOG_TAG_MEMPOOL, "[0x%llX]CMemPool::NewAlloc, size[%u], resize[%u]", Addr(this),
                           m_dwAllocFromSysCount, m_dwTableCapacity);
    }
    unsigned char* pBlock =
        (unsigned char*)::operator new(m_dwBlockSize, std::align_val_t(MEMPOOL_ALIGN), std::nothrow);
    // The table may have been enlarged just before this point. That is harmless: the count still
    // describes the old units, and a later call uses the spare capacity.
    if (pBlock == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%llX]CMemPool::NewAlloc(), pAddrToUse == NULL, m_dwAllocFromSysCount[%u]",
                        Addr(this), m_dwAllocFromSysCount);
        return FALSE;
    }
    for (DWORD i = 0; i < m_dwOnceAllocCount; ++i) {
        // The entry of a block's first unit holds the very address returned by operator new.
        // ReleaseIdle and ReleaseAll free the block through it, so entries must stay in whole
        // groups of m_dwOnceAllocCount, in this order.
        m_pUnits[m_dwAllocFromSysCount + i].pAddr = pBlock + (size_t)i * m_dwUnitSize;
        m_pUnits[m_dwAllocFromSysCount + i].bInUse = FALSE;
    }
    m_dwAllocFromSysCount += m_dwOnceAllocCount;
    return TRUE;
}

// First-fit search that grows the pool when no unit is free. The result is the start of the unit,
// where the header goes, and its bytes are not cleared. Null means the pool is at its maximum,
// could not grow or was never set up.
void* CMemPool::NewAlloc()
{
    if (!m_bMutexCreated) return nullptr;
    DWORD i = 0;
    void* pAddr = nullptr;
    {
        qmt::qmt_lock_guard lock(&m_csLock);
        // Units below m_dwFirstMaybeFree are known to be busy, so the scan can skip them. The unit
        // at the mark itself may be busy or free.
        i = m_dwFirstMaybeFree;
        while (i < m_dwAllocFromSysCount && m_pUnits[i].bInUse) ++i;
        if (i >= m_dwAllocFromSysCount) {
            if (m_dwAllocFromSysCount >= m_dwMaxAllocCount || !Grow()) {
                // Only the limit is reported here, because Grow logs its own failures.
                if (m_dwAllocFromSysCount >= m_dwMaxAllocCount)
                    LogModule_Print(LOG_LEVEL_ERR, "[0x%llX]CMemPool::NewAlloc, MEM_POOL_ERROR_NOMOREBUF", Addr(this));
                // The scan has shown that no unit is free, so the mark moves to the end and the
                // next call need not walk the table again. DelAlloc pulls it back down.
                m_dwFirstMaybeFree = m_dwAllocFromSysCount;
                return nullptr;
            }
            // i now names the first unit of the new block.
        }
        m_pUnits[i].bInUse = TRUE;
        ++m_dwInUse;
        m_dwFirstMaybeFree = i + 1;
        // Copied out under the lock, because the table may be reallocated or shifted by another
        // thread once the lock is gone.
        pAddr = m_pUnits[i].pAddr;
    }
    LogModule_PrintTag(LOG_TAG_MEMPOOL, "[0x%llX]CMemPool::NewAlloc, m_dwUnitSize[%u], index[%u], Addr[0x%llX]",
                       Addr(this), m_dwUnitSize, i, Addr(pAddr));
    return pAddr;
}

// Takes the address of the unit, header included, not the one the caller of NewMemory holds. It
// finds the owning block by address range, then works out the unit from the offset, so the cost
// grows with the number of blocks, not of units.
void CMemPool::DelAlloc(void* pUnit)
{
    if (pUnit == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemPool::DelAlloc, lpAddr == NULL");
        return;
    }
    if (!m_bMutexCreated) return;
    const unsigned char* p = (const unsigned char*)pUnit;
    qmt::qmt_lock_guard lock(&m_csLock);
    for (DWORD b = 0; b < m_dwAllocFromSysCount; b += m_dwOnceAllocCount) {
        const unsigned char* pBase = m_pUnits[b].pAddr;
        if (p < pBase || p >= pBase + m_dwBlockSize) continue;
        const size_t off = (size_t)(p - pBase);
        if (off % m_dwUnitSize != 0) break;  // inside a unit, not at its start
        // With 64-byte units, an offset of 128 in the block starting at entry 32 gives 32 + 128 /
        // 64 = 34. An offset of 130 has already been turned away, as 130 % 64 is 2.
        const DWORD i = b + (DWORD)(off / m_dwUnitSize);
        if (!m_pUnits[i].bInUse) {
            // Already free: counting it again would corrupt the in-use count.
            lock.release();
            LogModule_Print(LOG_LEVEL_ERR, "[0x%llX]CMemPool::DelAlloc, Not in use, dwAllocIndex[%u], Addr[0x%llX]",
                            Addr(this), i, Addr(pUnit));
            Utils_Assert();
            return;
        }
        m_pUnits[i].bInUse = FALSE;
        --m_dwInUse;
        // Keeps the rule NewAlloc relies on, that nothing below the mark is free.
        if (i < m_dwFirstMaybeFree) m_dwFirstMaybeFree = i;
        if (m_bReleaseOnEmpty && m_dwInUse == 0) ReleaseAll();
        lock.release();
        LogModule_PrintTag(LOG_TAG_MEMPOOL, "[0x%llX]CMemPool::DelAlloc, Release, dwAllocIndex[%u], Addr[0x%llX]",
                           Addr(this), i, Addr(pUnit));
        return;
    }
    // Reached for an address that lies in none of the blocks and, through the break above, for one
    // that points into the middle of a unit.
    lock.release();
    LogModule_Print(LOG_LEVEL_ERR, "[0x%llX]CMemPool::DelAlloc, Memory not Find, lpAddr[0x%llX], m_dwUnitSize[%u]",
                    Addr(this), Addr(pUnit), m_dwUnitSize);
    Utils_Assert();
}

// Gives back the blocks in which no unit is in use and closes the gaps they leave in the table.
// The result counts units, not blocks.
DWORD CMemPool::ReleaseIdle()
{
    if (!m_bMutexCreated) return 0;
    DWORD dwReleased = 0;
    qmt::qmt_lock_guard lock(&m_csLock);
    DWORD b = 0;
    // After a release b stays put, because the following block's entries have just moved down to
    // that position. It advances only past a block that is kept.
    while (b < m_dwAllocFromSysCount) {
        BOOL bIdle = TRUE;
        for (DWORD i = b; i < b + m_dwOnceAllocCount; ++i) {
            if (m_pUnits[i].bInUse) {
                bIdle = FALSE;
                break;
            }
        }
        if (!bIdle) {
            b += m_dwOnceAllocCount;
            continue;
        }
        ::operator delete(m_pUnits[b].pAddr, std::align_val_t(MEMPOOL_ALIGN));
        const DWORD dwTail = m_dwAllocFromSysCount - (b + m_dwOnceAllocCount);
        // The ranges can overlap, so memmove is required. With three blocks of 32 and the first
        // one idle, entries 32 to 95 move to 0 to 63, the count drops from 96 to 64, and entries
        // 64 to 95 are cleared.
        if (dwTail) memmove(&m_pUnits[b], &m_pUnits[b + m_dwOnceAllocCount], sizeof(UNIT_ENTRY) * dwTail);
        m_dwAllocFromSysCount -= m_dwOnceAllocCount;
        memset(&m_pUnits[m_dwAllocFromSysCount], 0, sizeof(UNIT_ENTRY) * m_dwOnceAllocCount);
        dwReleased += m_dwOnceAllocCount;
    }
    // Only wholly idle blocks went away, all of them at or above the first free
    // unit, so the units below it are still the same busy ones.
    m_dwFirstMaybeFree = std::min(m_dwFirstMaybeFree, m_dwAllocFromSysCount);
    return dwReleased;
}

// Frees the blocks without looking at bInUse, so any unit still held elsewhere becomes a dangling
// address. DelAlloc therefore calls it only when the in-use count is zero.
void CMemPool::ReleaseAll()
{
    if (!m_bMutexCreated) return;
    qmt::qmt_lock_guard lock(&m_csLock);
    for (DWORD b = 0; b < m_dwAllocFromSysCount; b += m_dwOnceAllocCount)
        ::operator delete(m_pUnits[b].pAddr, std::align_val_t(MEMPOOL_ALIGN));
    if (m_dwAllocFromSysCount) memset(m_pUnits, 0, sizeof(UNIT_ENTRY) * m_dwAllocFromSysCount);
    // The table and its capacity are kept, so the pool can be used again and Grow starts filling
    // from entry 0.
    m_dwAllocFromSysCount = 0;
    m_dwInUse = 0;
    m_dwFirstMaybeFree = 0;
}

// Counts calls, not elapsed time. With an interval of 3 the countdown runs 3, 2, 1, 0: three calls
// return FALSE, the fourth returns TRUE and starts over.
BOOL CMemPool::IsTimeToRelease()
{
    // The constructor replaces only a zero interval, so a negative one arrives here and switches
    // timed release off.
    if (m_iReleaseInterval < 1) return FALSE;
    if (m_iReleaseCountdown.load() < 1) {
        m_iReleaseCountdown.exchange(m_iReleaseInterval);
        return TRUE;
    }
    m_iReleaseCountdown.fetch_sub(1);
    return FALSE;
}

// Either pointer may be null. Both figures are read under one lock, so they belong to the same
// moment.
void CMemPool::GetStatistic(DWORD* pdwFromSys, DWORD* pdwInUse)
{
    if (!m_bMutexCreated) {
        if (pdwFromSys) *pdwFromSys = 0;
        if (pdwInUse) *pdwInUse = 0;
        return;
    }
    qmt::qmt_lock_guard lock(&m_csLock);
    if (pdwFromSys) *pdwFromSys = m_dwAllocFromSysCount;
    if (pdwInUse) *pdwInUse = m_dwInUse;
}

void CMemPool::PrintStatistic(int32_t iPoolIndex)
{
    DWORD dwFromSys = 0, dwInUse = 0;
    GetStatistic(&dwFromSys, &dwInUse);
    LogModule_PrintTag(LOG_TAG_MEMPOOL,
                       "[0x%llX]CMemPool::PrintStatistic, MemPoolIndex[%d], AllocFromSysCount[%u], ActualUse[%u], "
                       "UnitSize[%u], OnceAllocMemSize[%u], OnceAllocUnitNum[%u]",
                       Addr(this), iPoolIndex, dwFromSys, dwInUse, m_dwUnitSize, m_dwBlockSize, m_dwOnceAllocCount);
}

// ---------------------------------------------------------------------------
// CMemoryMgr

CMemoryMgr::CMemoryMgr()
    : m_bInit(FALSE),
      m_bMutexCreated(FALSE),
      m_pMemPool(nullptr),
      m_pEntry(nullptr),
      m_dwTotalPoolNum(MEMPOOL_TOTAL_NUM)
{}

CMemoryMgr::~CMemoryMgr()
{
    m_bInit.store(FALSE);
    if (m_pMemPool != nullptr) {
        // Deleting a pool frees its blocks whether or not they are in use, so objects living in
        // the pools must be gone before the manager is.
        for (DWORD i = 0; i < m_dwTotalPoolNum; ++i) delete m_pMemPool[i].exchange(nullptr);
        delete[] m_pMemPool;
        m_pMemPool = nullptr;
    }
    delete[] m_pEntry;
    m_pEntry = nullptr;
    if (m_bMutexCreated) {
        QMT_MutexDestroy(&m_csLock);
        m_bMutexCreated = FALSE;
    }
}

// May be called again: it returns at once when already set up, and after a failed attempt it keeps
// what was created and tries only for the rest.
BOOL CMemoryMgr::Init()
{
    if (m_bInit) return TRUE;
    if (!m_bMutexCreated) {
        if (QMT_MutexCreate(&m_csLock, 0) != 0) return FALSE;
        m_bMutexCreated = TRUE;
    }
    if (m_pMemPool == nullptr) m_pMemPool = new (std::nothrow) std::atomic<CMemPool*>[m_dwTotalPoolNum];
    if (m_pEntry == nullptr) m_pEntry = new (std::nothrow) POOL_ENTRY[m_dwTotalPoolNum];
    if (m_pMemPool == nullptr || m_pEntry == nullptr) return FALSE;
    for (DWORD i = 0; i < m_dwTotalPoolNum; ++i) {
        // The array from new does not have to start out as null pointers, and NewMemory takes a
        // null slot to mean that the pool is not built yet.
        m_pMemPool[i].store(nullptr);
        memset(&m_pEntry[i], 0, sizeof(POOL_ENTRY));
    }
    // Set last, because the other methods test this flag without the lock and then use both
    // arrays.
    m_bInit.store(TRUE);
    return TRUE;
}

// Reserves a slot and records its parameters, nothing more. The pool itself is built by the first
// NewMemory on that index, so an unused slot costs no units. Returns the index, or -1 on failure
// or when no slot is left.
int32_t CMemoryMgr::CreateMemoryPool(const CORE_MEMPOOL_PARAM* pParam)
{
    if (!UseMemPool() || pParam == nullptr) {
        Utils_Assert();
        return -1;
    }
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::CreateMemoryPool, CheckResource Failed");
        return -1;
    }
    // Works on a copy, so the defaults filled in below do not show up in the caller's structure.
    CORE_MEMPOOL_PARAM struParam = *pParam;
    if (struParam.dwOnceAllocCount == 0) struParam.dwOnceAllocCount = MEMPOOL_DEFAULT_ONCE_ALLOC;
    if (struParam.dwMaxAllocCount == 0) struParam.dwMaxAllocCount = MEMPOOL_DEFAULT_MAX_ALLOC;

    int32_t nIndex = -1;
    {
        qmt::qmt_lock_guard lock(&m_csLock);
        // Takes the lowest unused slot, which means an index given back through ReleaseMemoryPool
        // can be handed out again for a different pool.
        for (DWORD i = 0; i < m_dwTotalPoolNum; ++i) {
            if (!m_pEntry[i].bUsed) {
                m_pEntry[i].bUsed = TRUE;
                m_pEntry[i].struParam = struParam;
                nIndex = (int32_t)i;
                break;
            }
        }
    }
    LogModule_PrintTag(LOG_TAG_MEMPOOL,
                       "CMemoryMgr::CreateMemoryPool, nIndex[%d], dwMaxMemberSize[%u], dwOnceAllocCount[%u], "
                       "dwMaxAllocCount[%u], iReleaseInterval[%d]s",
                       nIndex, struParam.dwMaxMemberSize, struParam.dwOnceAllocCount, struParam.dwMaxAllocCount,
                       struParam.iReleaseInterval);
    return nIndex;
}

// Deletes the pool together with units still in use. The caller must have returned its blocks and
// stopped using the index first, since NewMemory and DelMemory read the slot without taking this
// lock.
BOOL CMemoryMgr::ReleaseMemoryPool(DWORD dwIndex)
{
    if (!m_bInit || dwIndex >= m_dwTotalPoolNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::ReleaseMemoryPool, Invalid nIndex[%d], m_dwTotalPoolNum[%u]",
                        (int32_t)dwIndex, m_dwTotalPoolNum);
        return FALSE;
    }
    qmt::qmt_lock_guard lock(&m_csLock);
    if (!m_pEntry[dwIndex].bUsed) Utils_Assert();
    // The entry and the pool pointer are cleared under the same lock, so NewMemory cannot rebuild
    // the pool from the old parameters in between.
    memset(&m_pEntry[dwIndex], 0, sizeof(POOL_ENTRY));
    CMemPool* pPool = m_pMemPool[dwIndex].exchange(nullptr);
    delete pPool;
    return TRUE;
}

// Builds the pool on first use, takes a unit from it and returns the address just past the header.
// The contents are whatever the unit held before.
void* CMemoryMgr::NewMemory(DWORD dwSize, DWORD dwIndex)
{
    if (!UseMemPool()) {
        Utils_Assert();
        return nullptr;
    }
    if (!m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::NewMemory, CheckResource Failed or m_pMemPool[0x%llX]==NULL",
                        Addr(m_pMemPool));
        return nullptr;
    }
    if (dwIndex >= m_dwTotalPoolNum) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::NewMemory, Invalid Param, nIndex[%d], m_dwTotalPoolNum[0x%X]",
                        (int32_t)dwIndex, m_dwTotalPoolNum);
        return nullptr;
    }
    // The usual path takes no manager lock. This acquire pairs with the release store below, so a
    // thread that sees the pointer also sees a fully constructed pool.
    CMemPool* pPool = m_pMemPool[dwIndex].load(std::memory_order_acquire);
    if (pPool == nullptr) {
        {
            qmt::qmt_lock_guard lock(&m_csLock);
            // Read again under the lock, as another thread may have built the pool while this one
            // was waiting.
            pPool = m_pMemPool[dwIndex].load(std::memory_order_acquire);
            if (pPool == nullptr && m_pEntry[dwIndex].bUsed) {
                CMemPool* pNew = new (std::nothrow) CMemPool(m_pEntry[dwIndex].struParam);
                // A pool that did not get its resources is never published. The slot stays null,
                // so the next request tries to build it again.
                if (pNew != nullptr && !pNew->CheckResource()) {
                    delete pNew;
                    pNew = nullptr;
                }
                if (pNew != nullptr) {
                    m_pMemPool[dwIndex].store(pNew, std::memory_order_release);
                    pPool = pNew;
                    LogModule_Print(LOG_LEVEL_DBG,
                                    "CMemoryMgr::AllocMemoryPoolByIndex, CMemoryMgr[0x%llX], MemPoolIndex[%d], "
                                    "MemPool[0x%llX], dwMaxMemberSize[%u]",
                                    Addr(this), (int32_t)dwIndex, Addr(pNew),
                                    m_pEntry[dwIndex].struParam.dwMaxMemberSize);
                }
            }
        }
        if (pPool == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CMemoryMgr::NewMemory, AllocMemoryPoolByIndex Failed, dwNeedSize[%u], nIndex[0x%X]",
                            dwSize, dwIndex);
            return nullptr;
        }
    }
    // The size serves only as a check: a unit is the same size whatever is asked for.
    if (dwSize > pPool->GetMaxMemberSize()) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::NewMemory, CheckAllocSize Failed, dwNeedSize[%u], nIndex[0x%X]",
                        dwSize, dwIndex);
        return nullptr;
    }
    unsigned char* pUnit = (unsigned char*)pPool->NewAlloc();
    if (pUnit == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::NewMemory, NewAlloc Failed, nIndex[%d], m_pMemPool[0x%llX]",
                        (int32_t)dwIndex, Addr(pPool));
        return nullptr;
    }
    BLOCK_HEADER* pHeader = (BLOCK_HEADER*)pUnit;
    // DelMemory and FreeBlock find their way back to the pool through this index, so callers must
    // not write in front of the address they receive.
    pHeader->iPoolIndex = (int32_t)dwIndex;
    LogModule_PrintTag(LOG_TAG_MEMPOOL, "CMemoryMgr::NewMemory, nIndex[%d], dwSize[%u], Addr[0x%llX]", (int32_t)dwIndex,
                       dwSize, Addr(pUnit + MEMPOOL_HEADER_SIZE));
    return pUnit + MEMPOOL_HEADER_SIZE;
}

// Returns a pool block using the index in its header. TRUE from the last line means that the block
// was passed to its pool; DelAlloc reports its own errors only through the log and an assert.
BOOL CMemoryMgr::DelMemory(void* pMemory)
{
    if (!UseMemPool()) {
        Utils_Assert();
        return TRUE;
    }
    if (pMemory == nullptr || !m_bInit) {
        LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::DelMemory, Invalid Param, pMemory[0x%llX], m_pMemPool[0x%llX]",
                        Addr(pMemory), Addr(m_pMemPool));
        return FALSE;
    }
    BLOCK_HEADER* pHeader = HeaderOf(pMemory);
    const int32_t nIndex = pHeader->iPoolIndex;
    if (nIndex < 0 || (DWORD)nIndex >= m_dwTotalPoolNum) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CMemoryMgr::DelMemory, Invalid nIndex[%d], m_dwTotalPoolNum[%u], pMemory[0x%llX], "
                        "m_pMemPool[0x%llX]",
                        nIndex, m_dwTotalPoolNum, Addr(pMemory), Addr(m_pMemPool));
        return FALSE;
    }
    CMemPool* pPool = m_pMemPool[nIndex].load(std::memory_order_acquire);
    if (pPool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CMemoryMgr::DelMemory, m_pMemPool[%d] == NULL, pMemory[0x%llX], m_pMemPool[0x%llX]", nIndex,
                        Addr(pMemory), Addr(m_pMemPool));
        return FALSE;
    }
    // Must be written before DelAlloc. Afterwards the unit may already belong to another thread,
    // whose new index would be overwritten, or its block may have been freed. The mark also lets a
    // second return be noticed while the unit has not been reused.
    pHeader->iPoolIndex = MEMPOOL_INDEX_FREED;
    pPool->DelAlloc(pHeader);
    return TRUE;
}

void CMemoryMgr::ReleaseAllIdleMemoryPool(BOOL bTimer)
{
    if (!m_bInit) return;
    const DWORD dwStart = QMT_GetTimeTick();
    {
        // Held across the whole walk so that ReleaseMemoryPool cannot delete a pool in use here.
        // The pool locks are taken inside it, so code holding a pool lock must not ask for this
        // one. Allocation from pools already built goes on meanwhile.
        qmt::qmt_lock_guard lock(&m_csLock);
        for (DWORD i = 0; i < m_dwTotalPoolNum; ++i) {
            CMemPool* pPool = m_pMemPool[i].load(std::memory_order_acquire);
            if (pPool == nullptr) continue;
            // With bTimer FALSE the pool is trimmed at once and its countdown is left untouched.
            if (!bTimer || pPool->IsTimeToRelease()) {
                const DWORD dwReleaseCount = pPool->ReleaseIdle();
                if (dwReleaseCount)
                    LogModule_Print(LOG_LEVEL_DBG,
                                    "CMemoryMgr::ReleaseIdleMemeoryPool, index[%u], m_dwTotalPoolNum[%u], "
                                    "dwReleaseCount[%u], bTimer[%d]",
                                    i, m_dwTotalPoolNum, dwReleaseCount, bTimer);
            }
            pPool->PrintStatistic((int32_t)i);
        }
    }
    // Unsigned subtraction gives the right span even if the tick count wraps: from 0xFFFFFFF0 to
    // 0x10 is 0x20, or 32 ms.
    const DWORD dwCost = QMT_GetTimeTick() - dwStart;
    if (dwCost > 1000)
        LogModule_Print(LOG_LEVEL_DBG, "CMemoryMgr::ReleaseAllIdleMemoryPool, bTimer[%d], Coast[%u]ms", bTimer, dwCost);
}

// FALSE leaves both outputs unwritten. That includes a reserved index whose pool has not been
// built because nothing was requested from it yet.
BOOL CMemoryMgr::GetPoolStatistic(DWORD dwIndex, DWORD* pdwFromSys, DWORD* pdwInUse)
{
    if (!m_bInit || dwIndex >= m_dwTotalPoolNum) return FALSE;
    qmt::qmt_lock_guard lock(&m_csLock);
    CMemPool* pPool = m_pMemPool[dwIndex].load(std::memory_order_acquire);
    if (pPool != nullptr) pPool->GetStatistic(pdwFromSys, pdwInUse);
    return pPool != nullptr;
}

// ---------------------------------------------------------------------------
// heap blocks

void* CMemoryMgr::NewArray(DWORD dwSize)
{
    // A size of zero becomes one byte, so null always means failure. No header is written, so the
    // block must go back through DelArray and not FreeBlock.
    void* p = ::operator new(dwSize ? dwSize : 1, std::align_val_t(MEMPOOL_ALIGN), std::nothrow);
    if (p == nullptr) CoreBase_SetLastError(CORE_ERR_RESOURCE);
    return p;
}

void CMemoryMgr::DelArray(void* pBlock)
{
    // The aligned form of delete has to match the aligned new in NewArray.
    if (pBlock != nullptr) ::operator delete(pBlock, std::align_val_t(MEMPOOL_ALIGN));
}

// Gives a heap block the same header layout as a pool unit, so FreeBlock can take either kind.
// Only the header is cleared, not the caller's bytes.
void* CMemoryMgr::NewHeapBlock(size_t size)
{
    unsigned char* p =
        (unsigned char*)::operator new(size + MEMPOOL_HEADER_SIZE, std::align_val_t(MEMPOOL_ALIGN), std::nothrow);
    if (p == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    memset(p, 0, MEMPOOL_HEADER_SIZE);
    ((BLOCK_HEADER*)p)->iPoolIndex = MEMPOOL_INDEX_HEAP;
    return p + MEMPOOL_HEADER_SIZE;
}

// Null reads as a freed block. Any other address must have a header in front of it, because the
// bytes there are read unchecked.
int32_t CMemoryMgr::GetBlockIndex(const void* pMemory)
{
    return pMemory ? HeaderOf(pMemory)->iPoolIndex : MEMPOOL_INDEX_FREED;
}

BOOL CMemoryMgr::FreeBlock(void* pMemory)
{
    if (pMemory == nullptr) return FALSE;
    BLOCK_HEADER* pHeader = HeaderOf(pMemory);
    const int32_t nIndex = pHeader->iPoolIndex;
    // Needs neither the manager nor the pool setting, so heap blocks can still be freed when no
    // manager exists.
    if (nIndex == MEMPOOL_INDEX_HEAP) {
        pHeader->iPoolIndex = MEMPOOL_INDEX_FREED;
        ::operator delete(pHeader, std::align_val_t(MEMPOOL_ALIGN));
        return TRUE;
    }
    if (nIndex >= 0) {
        CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
        if (pMgr == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::FreeBlock, GetMemoryMgr Failed, pMemory[0x%llX], nIndex[%d]",
                            Addr(pMemory), nIndex);
            Utils_Assert();
            return FALSE;
        }
        return pMgr->DelMemory(pMemory);
    }
    // Returned before, or never a block of this layer: leave it alone.
    LogModule_Print(LOG_LEVEL_ERR, "CMemoryMgr::FreeBlock, Invalid nIndex[%d], pMemory[0x%llX]", nIndex, Addr(pMemory));
    Utils_Assert();
    return FALSE;
}

// Serves sizes up to MEMPOOL_SIZE_CLASS_MAX from the size-class pools and larger ones from the
// heap, or everything from the heap when pools are off. Both routes write a header, so DelAlignMem
// need not know which was taken. A zero size yields null.
void* CMemoryMgr::NewAlignMem(DWORD dwSize, DWORD* pdwUsable, bool bZeroFill)
{
    if (dwSize == 0) return nullptr;
    if (!UseMemPool() || dwSize > MEMPOOL_SIZE_CLASS_MAX) {
        void* p = NewHeapBlock(dwSize);
        if (p == nullptr) return nullptr;
        if (bZeroFill) memset(p, 0, dwSize);
        if (pdwUsable) *pdwUsable = dwSize;
        return p;
    }
    CMemoryMgr* pMgr = CCoreGlobalCtrlBase::GetMemoryMgr();
    if (pMgr == nullptr) {
        Utils_Assert();
        return nullptr;
    }
    const int32_t kind = MemPool_SizeClassKind(dwSize);
    const DWORD dwClass = MemPool_SizeClassBytes(kind);
    const int32_t nIndex = CoreBase_GetMemPoolIndex((DWORD)kind);
    // If the index were negative, the cast would make it huge, -1 becoming 0xFFFFFFFF, and
    // NewMemory would refuse it in its range check.
    void* p = pMgr->NewMemory(dwSize, (DWORD)nIndex);
    if (p == nullptr) return nullptr;
    // Clears the full class size rather than dwSize, because pdwUsable tells the caller that it
    // may use that many bytes.
    if (bZeroFill) memset(p, 0, dwClass);
    if (pdwUsable) *pdwUsable = dwClass;
    return p;
}

void CMemoryMgr::DelAlignMem(void* pBlock)
{
    // Null trips an assert here, whereas FreeBlock would just return FALSE.
    if (pBlock == nullptr) {
        Utils_Assert();
        return;
    }
    FreeBlock(pBlock);
}

}  // namespace Kavrin

// Block pool: fixed-size blocks framed by guard bytes, reused when freed and
// given back to the heap after staying idle for the release interval.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <new>
#include <string>
#include <unordered_map>

#include "QMT_MemPool.h"
#include "QMT_Thread.h"
#include "QMT_Time.h"
#include "qmt_memory_pool_text.h"

namespace qmt {

namespace {

// The user area starts this far into the allocation, so that it keeps the
// heap's 16-byte alignment; the head guard fills the 8 bytes just before it.
constexpr uint64_t kUserOffset = 16;
// One id is enough, because m_byReleaseState lets a new alarm be added only when none is pending.
constexpr uint32_t kReleaseAlarmId = 1;

// Release states.
constexpr uint8_t kNothingToRelease = 0;
// Blocks were added on demand but no alarm is running; the next Free sets one.
constexpr uint8_t kExcessNoAlarm = 1;
// Also the permanent state of a pool with a negative release interval: Free adds an alarm only
// from kExcessNoAlarm, so such a pool never gets one.
constexpr uint8_t kAlarmSet = 2;

}  // namespace

// Bookkeeping kept apart from the user memory, so a block is found through the used map and not
// through a header. size counts user bytes only, lastThread is the thread that last took the
// block, and both times are clock milliseconds, not calendar time.
struct CRealMemoryPool::Block {
    uint64_t size;
    uint8_t* alloc;
    uint8_t* user;
    uint8_t used;
    uint64_t lastThread;
    uint64_t createTime;
    uint64_t lastTime;
};

// Between calls a block is in exactly one of the two. The map is keyed by the user pointer, which
// lets Free recognise pointers that are not in use.
struct CRealMemoryPool::Lists {
    std::list<Block*> idle;  // most recently returned first
    std::unordered_map<void*, Block*> used;
};

namespace {

bool GuardsIntact(const uint8_t* user, uint64_t size)
{
    for (int i = 0; i < QMT_MEMPOOL_GUARD_SIZE; ++i) {
        if (user[i - QMT_MEMPOOL_GUARD_SIZE] != QMT_MEMPOOL_GUARD_BYTE) return false;
        // The tail guard starts at the full block size, however little of the block the caller
        // needs.
        if (user[size + i] != QMT_MEMPOOL_GUARD_BYTE) return false;
    }
    return true;
}

void FillGuards(uint8_t* user, uint64_t size)
{
    memset(user - QMT_MEMPOOL_GUARD_SIZE, QMT_MEMPOOL_GUARD_BYTE, QMT_MEMPOOL_GUARD_SIZE);
    memset(user + size, QMT_MEMPOOL_GUARD_BYTE, QMT_MEMPOOL_GUARD_SIZE);
}

std::string GuardText(const uint8_t* bytes)
{
    std::string text;
    char one[16];
    for (int i = 0; i < QMT_MEMPOOL_GUARD_SIZE; ++i) {
        // Printed as a signed char widened to int, as the original tooling reads them.
        snprintf(one, sizeof(one), " 0x%x", (unsigned)(int)(signed char)bytes[i]);
        text += one;
    }
    return text;
}

}  // namespace

std::string mempool_text::Pointer(const void* p)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%016" PRIXPTR, (uintptr_t)p);
    return text;
}

std::string mempool_text::ClockStampTime(uint64_t stampMs)
{
    int64_t now = QMT_TimeNow();
    // Turns a clock stamp into calendar time by its distance from now: with the clock at 50000 and
    // a stamp of 48000, the result is the present minus 2000000 microseconds. A calendar clock
    // that was changed in between shifts the result.
    int64_t t = now - (int64_t)QMT_GetClockMs() * 1000 + (int64_t)stampMs * 1000;
    char text[64] = {0};
    QMT_CTime(text, t);
    return text;
}

// Reads the guard bytes from memory as they are now, so a damaged block must be described before
// its guards are refilled. A null user pointer gives empty boundary texts.
static std::string DescribeBlock(const uint8_t* alloc, const uint8_t* user, uint64_t size, bool used, uint64_t thread,
                                 uint64_t createTime, uint64_t lastTime)
{
    std::string text = "{ \"BlockSize\": " + std::to_string(size);
    text += ", \"Alloc\": \"" + mempool_text::Pointer(alloc) + "\"";
    text += ", \"User\": \"" + mempool_text::Pointer(user) + "\"";
    text += std::string(", \"Used\": ") + (used ? "true" : "false");
    text += ", \"LastThreadId\": \"" + mempool_text::Pointer((const void*)(uintptr_t)thread) + "\"";
    text += ", \"CreateTime\": \"" + mempool_text::ClockStampTime(createTime) + "\"";
    text += ", \"LastTime\": \"" + mempool_text::ClockStampTime(lastTime) + "\"";
    if (user != nullptr) {
        text += ", \"HeaderBoundary\": \"" + GuardText(user - QMT_MEMPOOL_GUARD_SIZE) + "\"";
        text += ", \"TailBoundary\": \"" + GuardText(user + size) + "\"";
    } else {
        text += ", \"HeaderBoundary\": \"\", \"TailBoundary\": \"\"";
    }
    text += " }";
    return text;
}

// A maximum below the initial count is raised to it: 8 initial and 4 maximum gives 8. Running
// without the lock is granted only when there is no release interval, because the release alarm
// also changes the lists.
CRealMemoryPool::CRealMemoryPool(uint64_t blockSize, uint32_t initCount, uint32_t maxCount, int64_t releaseIntervalMs,
                                 bool lockFree, bool boundaryCheck)
    : m_ullBlockSize(blockSize),
      m_dwInitCount(initCount),
      m_dwMaxCount(maxCount < initCount ? initCount : maxCount),
      m_bBoundaryCheck(boundaryCheck),
      m_llReleaseIntervalMs(releaseIntervalMs),
      m_bLockFree(lockFree && releaseIntervalMs < 0),
      m_pLists(new (std::nothrow) Lists),
      m_byReleaseState(releaseIntervalMs < 0 ? kAlarmSet : kNothingToRelease),
      m_bReady(false)
{
    // A failure leaves the object constructed but not ready; blocks made so far stay in the idle
    // list for the destructor to free.
    bool ok = QMT_MutexCreate(&m_csPool, 0) == QMT_OK && m_pLists != nullptr;
    for (uint32_t i = 0; ok && i < m_dwInitCount; ++i) {
        Block* block = NewBlock();
        if (block == nullptr) {
            ok = false;
            break;
        }
        try {
            m_pLists->idle.push_back(block);
        } catch (const std::bad_alloc&) {
            DeleteBlock(block);
            ok = false;
        }
    }
    if (ok && m_llReleaseIntervalMs >= 0) ok = m_alarmClock.Start() == 1;
    m_bReady = ok;
}

CRealMemoryPool::~CRealMemoryPool()
{
    // The release alarm works on the lists: it must be gone before they are.
    m_alarmClock.Stop();
    if (m_pLists != nullptr) {
        for (Block* block : m_pLists->idle) DeleteBlock(block);
        // Blocks still in use are freed as well, so pointers held by callers end with the pool.
        for (auto& entry : m_pLists->used) DeleteBlock(entry.second);
        delete m_pLists;
    }
    QMT_MutexDestroy(&m_csPool);
}

// Locking depends on a flag, which the static analysis cannot follow. Unlock tests the same flag,
// so it must not change after construction.
void CRealMemoryPool::Lock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bLockFree) QMT_MutexLock(&m_csPool);
}

void CRealMemoryPool::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bLockFree) QMT_MutexUnlock(&m_csPool);
}

// The new block is in neither list yet; the caller must enter it in one or delete it.
CRealMemoryPool::Block* CRealMemoryPool::NewBlock()
{
    // The alignment is part of the test so that the rounding below cannot overflow either.
    if (m_ullBlockSize > UINT64_MAX - kUserOffset - QMT_MEMPOOL_GUARD_SIZE - QMT_MEMPOOL_ALIGN) return nullptr;
    Block* block = new (std::nothrow) Block;
    if (block == nullptr) return nullptr;
    uint64_t bytes = kUserOffset + m_ullBlockSize + QMT_MEMPOOL_GUARD_SIZE;
    // aligned_alloc wants a multiple of the alignment, and the mask needs a power of two. A block
    // of 100 takes 16 + 100 + 8 = 124 bytes, which becomes 128 if the alignment is 16.
    bytes = (bytes + QMT_MEMPOOL_ALIGN - 1) & ~(uint64_t)(QMT_MEMPOOL_ALIGN - 1);
    void* raw = aligned_alloc(QMT_MEMPOOL_ALIGN, bytes);
    if (raw == nullptr) {
        delete block;
        return nullptr;
    }
    block->size = m_ullBlockSize;
    block->alloc = static_cast<uint8_t*>(raw);
    block->user = block->alloc + kUserOffset;
    block->used = 0;
    block->lastThread = 0;
    block->createTime = QMT_GetClockMs();
    block->lastTime = block->createTime;
    memset(block->alloc, QMT_MEMPOOL_GUARD_BYTE, kUserOffset);
    FillGuards(block->user, block->size);
    return block;
}

void CRealMemoryPool::DeleteBlock(Block* block)
{
    free(block->alloc);
    delete block;
}

// The user area is not cleared: a reused block still holds what its last user wrote.
void* CRealMemoryPool::Alloc()
{
    if (m_pLists == nullptr) return nullptr;
    Lock();
    Block* block = nullptr;
    bool fresh = false;
    if (!m_pLists->idle.empty()) {
        // Taking the most recently returned block lets the ones at the back age until they can be
        // released.
        block = m_pLists->idle.front();
        m_pLists->idle.pop_front();
    } else if (m_pLists->used.size() < m_dwMaxCount) {
        // The idle list is empty here, so the used count is the count of all blocks.
        block = NewBlock();
        fresh = true;
    }
    if (block == nullptr) {
        Unlock();
        return nullptr;
    }
    try {
        m_pLists->used.emplace(block->user, block);
    } catch (const std::bad_alloc&) {
        if (fresh) {
            DeleteBlock(block);
        } else {
            m_pLists->idle.push_front(block);  // the node just freed makes room
        }
        Unlock();
        return nullptr;
    }
    // A block made on demand can lift the pool above its initial count. No alarm is set yet, since
    // nothing is idle.
    if (fresh && m_byReleaseState == kNothingToRelease) m_byReleaseState = kExcessNoAlarm;
    block->used = 1;
    block->lastThread = QMT_Thread_GetSelfId();
    block->lastTime = QMT_GetClockMs();
    Unlock();
    return block->user;
}

void CRealMemoryPool::Free(void* user)
{
    if (user == nullptr || m_pLists == nullptr) return;
    Lock();
    auto found = m_pLists->used.find(user);
    // An unknown pointer, or one already returned, is not in the map and is ignored.
    if (found == m_pLists->used.end()) {
        Unlock();
        return;
    }
    Block* block = found->second;
    block->used = 0;
    // The idle time that ReleaseIdle measures starts here.
    block->lastTime = QMT_GetClockMs();
    if (m_bBoundaryCheck && !GuardsIntact(block->user, block->size)) {
        std::string text = DescribeBlock(block->alloc, block->user, block->size, block->used, block->lastThread,
                                         block->createTime, block->lastTime);
        fprintf(stdout, "memory_pool[%p] check boundary overflow, Block: %s\n", (void*)this, text.c_str());
        fflush(stdout);
        // Restored so that the next user of this block is not reported for the same damage.
        FillGuards(block->user, block->size);
    }
    try {
        // Added to the idle list before it leaves the used map, so the block stays findable if
        // this allocation fails.
        m_pLists->idle.push_front(block);
    } catch (const std::bad_alloc&) {
        // Without a list node the block cannot be kept for reuse.
        m_pLists->used.erase(found);
        DeleteBlock(block);
        Unlock();
        return;
    }
    m_pLists->used.erase(found);
    if (m_byReleaseState == kExcessNoAlarm) {
        m_byReleaseState = kAlarmSet;
        // Only the first return after growth sets the alarm; later returns find kAlarmSet, and
        // ReleaseIdle decides what follows.
        m_alarmClock.AddAlarm(kReleaseAlarmId, &CRealMemoryPool::ReleaseAlarm, this, m_llReleaseIntervalMs);
    }
    Unlock();
}

uint32_t CRealMemoryPool::GetUsedCount()
{
    if (m_pLists == nullptr) return 0;
    Lock();
    uint32_t n = (uint32_t)m_pLists->used.size();
    Unlock();
    return n;
}

uint32_t CRealMemoryPool::GetIdleCount()
{
    if (m_pLists == nullptr) return 0;
    Lock();
    uint32_t n = (uint32_t)m_pLists->idle.size();
    Unlock();
    return n;
}

void CRealMemoryPool::ReleaseAlarm(CAlarmClock*, uint32_t, void* user)
{
    static_cast<CRealMemoryPool*>(user)->ReleaseIdle();
}

void CRealMemoryPool::ReleaseIdle()
{
    Lock();
    auto& idle = m_pLists->idle;
    // Example with 2 initial blocks, 3 used, 4 idle and an interval of 60000: the total is 7 and
    // the excess 5, capped to the 4 idle. With idle ages of 90000, 70000, 20000 and 5000 from the
    // back, two blocks go, and the next alarm is set for 60000 - 20000 = 40000.
    uint64_t total = m_pLists->used.size() + idle.size();
    if (total <= m_dwInitCount) {
        m_byReleaseState = kNothingToRelease;
        Unlock();
        return;
    }
    if (idle.empty()) {
        // All excess blocks are in use, so there is nothing to wait for until a Free sets the
        // alarm again.
        m_byReleaseState = kExcessNoAlarm;
        Unlock();
        return;
    }
    uint64_t quota = total - m_dwInitCount;
    if (quota > idle.size()) quota = idle.size();
    uint64_t interval = (uint64_t)m_llReleaseIntervalMs;
    uint64_t now = QMT_GetClockMs();
    // The back of the idle list has been idle longest.
    while (quota > 0 && !idle.empty() && now - idle.back()->lastTime >= interval) {
        DeleteBlock(idle.back());
        idle.pop_back();
        --quota;
        --total;
    }
    // The pool is still too large and the oldest idle block is too young, so the alarm is set for
    // the time it has left.
    if (!idle.empty() && total > m_dwInitCount) {
        uint64_t age = now - idle.back()->lastTime;
        if (age < interval) {
            m_byReleaseState = kAlarmSet;
            m_alarmClock.AddAlarm(kReleaseAlarmId, &CRealMemoryPool::ReleaseAlarm, this, (int64_t)(interval - age));
            Unlock();
            return;
        }
    }
    if (!idle.empty()) {
        // Idle blocks remain, but the total is down to the initial count, and these are kept.
        m_byReleaseState = kNothingToRelease;
    } else {
        // Everything left is in use: 3 used with 2 initial is still an excess that the next Free
        // must watch, while 2 used is not.
        m_byReleaseState = m_pLists->used.size() != m_dwInitCount ? kExcessNoAlarm : kNothingToRelease;
    }
    Unlock();
}

void CRealMemoryPool::ReportLeaks()
{
    // Stopped before the lock is taken, because the release callback takes the same lock. It is
    // not started again, so idle blocks are no longer released by time after this call.
    m_alarmClock.Stop();
    if (m_pLists == nullptr) return;
    Lock();
    // Blocks are only described, not freed; they stay in the map, and their owners can still
    // return them.
    for (auto& entry : m_pLists->used) {
        const Block* block = entry.second;
        std::string text = DescribeBlock(block->alloc, block->user, block->size, block->used, block->lastThread,
                                         block->createTime, block->lastTime);
        fprintf(stdout, "memory_pool[%p] check memory leaked, Block: %s\n", (void*)this, text.c_str());
    }
    fflush(stdout);
    Unlock();
}

}  // namespace qmt

// Cycle buffer: a byte ring under the runtime's mutex.
#include "kavrin/CycleBuffer.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "MemoryMgr.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// Keeps a fixed-size byte ring that one or more threads fill and drain under a mutex. The public
// methods check that construction succeeded, take the lock and then call the private part, whose
// REQUIRES methods expect the lock to be held already. Write position, read position and byte
// count change together: equal positions mean either empty or full, and the count tells which.
// Writes and reads are all or nothing, so a request that does not fit leaves the ring as it was.
// Copies and assignments build a complete second private part with its own area and mutex before
// anything is replaced.
class CCycleBufferPrivate : public CObjectBasePrivate {
public:
    explicit CCycleBufferPrivate(DWORD dwBuffSize)
        : m_pBuff(nullptr),
          m_dwBuffLen(dwBuffSize),
          m_dwDataLen(0),
          m_dwWritePos(0),
          m_dwReadPos(0),
          m_bInitResult(0),
          m_bMutex(false)
    {
        // Failures here are not thrown: the constructor returns early with m_bInitResult still 0,
        // and InitCheck reports that to the public methods.
        if (QMT_MutexCreate(&m_csLock, 0) != QMT_OK) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CCycleBufferPrivate::CCycleBufferPrivate, QMT_MutexCreate Failed, syserror[%d]",
                            (int)CoreBase_GetSysLastError());
            return;
        }
        m_bMutex = true;
        m_pBuff = static_cast<BYTE*>(CoreBase_NewArray(m_dwBuffLen));
        if (m_pBuff == nullptr) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "CCycleBufferPrivate::CCycleBufferPrivate, New m_pBuff Failed, m_dwBuffLen[%d]",
                            (int)m_dwBuffLen);
            // The mutex goes at once and m_bMutex is cleared, so the destructor does not destroy
            // it a second time.
            QMT_MutexDestroy(&m_csLock);
            m_bMutex = false;
            return;
        }
        m_bInitResult = 1;
    }
    ~CCycleBufferPrivate() override
    {
        if (m_pBuff != nullptr) CoreBase_DelArray(m_pBuff);
        if (m_bMutex) QMT_MutexDestroy(&m_csLock);
    }
    CCycleBufferPrivate(const CCycleBufferPrivate&) = delete;
    CCycleBufferPrivate& operator=(const CCycleBufferPrivate&) = delete;

    // Capacity 0 is refused as well, because the position arithmetic takes remainders by
    // m_dwBuffLen and would divide by zero.
    bool Usable() const { return m_pBuff != nullptr && m_dwBuffLen != 0 && m_bInitResult != 0; }
    // With a capacity of 10, writing 10 bytes at position 0 brings the write position back to 0;
    // only the count of 10 separates this from the empty ring.
    bool Full() const REQUIRES(m_csLock) { return m_dwWritePos == m_dwReadPos && m_dwDataLen == m_dwBuffLen; }
    bool Empty() const REQUIRES(m_csLock) { return m_dwWritePos == m_dwReadPos && m_dwDataLen == 0; }

    BOOL Write(const BYTE* pData, DWORD dwLen) REQUIRES(m_csLock);
    BOOL Read(BYTE* pOut, DWORD dwLen) REQUIRES(m_csLock);
    LONG TakeAll(BYTE* pOut) REQUIRES(m_csLock);
    // The area, its positions and count as the source holds them (same capacity).
    void CopyFrom(CCycleBufferPrivate& src);

    // The pointer is set only in the constructor and may be tested without the lock; the bytes
    // behind it need the lock. m_dwBuffLen is likewise fixed from construction on.
    BYTE* m_pBuff PT_GUARDED_BY(m_csLock);
    DWORD m_dwBuffLen;
    DWORD m_dwDataLen GUARDED_BY(m_csLock);
    DWORD m_dwWritePos GUARDED_BY(m_csLock);
    DWORD m_dwReadPos GUARDED_BY(m_csLock);
    QMT_MUTEX_T m_csLock;
    DWORD m_bInitResult;
    bool m_bMutex;
};

// Names the same pool kind that NewCycleBufferPrivate looks up, so a change of kind has to be made
// in both places.
static const CMemPoolKindSize s_struCycleBufferPrivateSize(COREBASE_MEMPOOL_PRIVATE_128, sizeof(CCycleBufferPrivate));

BOOL CCycleBufferPrivate::Write(const BYTE* pData, DWORD dwLen)
{
    if (!Usable()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCycleBuffer::Write, Failed, m_bInitResult[%d], m_pBuff[0x%X], m_dwBuffLen[%d]",
                        (int)m_bInitResult, P32(m_pBuff), (int)m_dwBuffLen);
        return FALSE;
    }
    if (Full()) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], m_dwDataLen[%d], "
                        "m_dwBuffLen[%d]",
                        (int)m_dwWritePos, (int)m_dwReadPos, (int)m_dwDataLen, (int)m_dwBuffLen);
        CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
        return FALSE;
    }
    // Checked against the free room first: no position sum below can wrap 32 bits.
    if (dwLen > m_dwBuffLen - m_dwDataLen) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], dwLen[%d], m_dwBuffLen[%d]",
                        (int)m_dwWritePos, (int)m_dwReadPos, (int)dwLen, (int)m_dwBuffLen);
        CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
        return FALSE;
    }
    // A full ring was turned away above, so equal positions mean an empty ring here, and the free
    // room runs from the write position to the end and then from 0 to the read position.
    if (m_dwWritePos >= m_dwReadPos) {
        if (m_dwWritePos + dwLen <= m_dwBuffLen) {
            memcpy(m_pBuff + m_dwWritePos, pData, dwLen);
            m_dwWritePos = (m_dwWritePos + dwLen) % m_dwBuffLen;
        } else {
            // A write that wraps must leave at least one byte free, so the write position stays
            // short of the read position. With capacity 10, write position 6 and read position 2,
            // 5 bytes are taken: 4 go to the end, 1 to the front, and the write position becomes
            // 1. With 6 bytes, 4 + 6 reaches 10 and the write is refused.
            if ((m_dwWritePos - m_dwReadPos) + dwLen >= m_dwBuffLen) {
                LogModule_Print(LOG_LEVEL_ERR,
                                "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], dwLen[%d], "
                                "m_dwBuffLen[%d]",
                                (int)m_dwWritePos, (int)m_dwReadPos, (int)dwLen, (int)m_dwBuffLen);
                CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
                return FALSE;
            }
            const DWORD dwTail = m_dwBuffLen - m_dwWritePos;
            memcpy(m_pBuff + m_dwWritePos, pData, dwTail);
            memcpy(m_pBuff, pData + dwTail, dwLen - dwTail);
            m_dwWritePos = dwLen - dwTail;
        }
    } else {
        // The stored data already wraps, so the free room is the single gap up to the read
        // position, and again one byte of it has to stay free.
        if (m_dwWritePos + dwLen >= m_dwReadPos) {
            LogModule_Print(LOG_LEVEL_ERR, "CCycleBuffer::Write, Failed, m_dwWritePos[%d], m_dwReadPos[%d], dwLen[%d]",
                            (int)m_dwWritePos, (int)m_dwReadPos, (int)dwLen);
            CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
            return FALSE;
        }
        memcpy(m_pBuff + m_dwWritePos, pData, dwLen);
        m_dwWritePos = (m_dwWritePos + dwLen) % m_dwBuffLen;
    }
    m_dwDataLen += dwLen;
    return TRUE;
}

// Takes exactly dwLen bytes or none; a FALSE from here comes without an error code being set. An
// empty ring refuses even a length of 0.
BOOL CCycleBufferPrivate::Read(BYTE* pOut, DWORD dwLen)
{
    if (!Usable() || Empty() || dwLen > m_dwDataLen) return FALSE;
    if (m_dwReadPos >= m_dwWritePos) {
        // The request crosses the end of the area. With capacity 10, read position 6 and write
        // position 1, reading 5 copies 4 bytes from the end and 1 from the front, and the read
        // position becomes 1, equal to the write position with a count of 0.
        if (m_dwReadPos + dwLen > m_dwBuffLen) {
            if ((m_dwReadPos + dwLen) % m_dwBuffLen > m_dwWritePos) return FALSE;
            const DWORD dwTail = m_dwBuffLen - m_dwReadPos;
            memcpy(pOut, m_pBuff + m_dwReadPos, dwTail);
            memcpy(pOut + dwTail, m_pBuff, dwLen - dwTail);
            m_dwReadPos = dwLen - dwTail;
        } else {
            memcpy(pOut, m_pBuff + m_dwReadPos, dwLen);
            m_dwReadPos = (m_dwReadPos + dwLen) % m_dwBuffLen;
        }
    } else {
        if (m_dwReadPos + dwLen > m_dwWritePos) return FALSE;
        memcpy(pOut, m_pBuff + m_dwReadPos, dwLen);
        m_dwReadPos = (m_dwReadPos + dwLen) % m_dwBuffLen;
    }
    m_dwDataLen -= dwLen;
    return TRUE;
}

// Drains the ring into pOut, which must have room for m_dwDataLen bytes; ReadAll checks that
// before calling. The result is the number of bytes copied, 0 for an empty ring.
LONG CCycleBufferPrivate::TakeAll(BYTE* pOut)
{
    if (Empty()) return 0;
    DWORD dwCount = 0;
    // Equal positions mean a full ring here, since the empty one has returned. At position 0 with
    // capacity 10, the tail is 10 bytes and the front part 0.
    if (m_dwReadPos >= m_dwWritePos) {
        const DWORD dwTail = m_dwBuffLen - m_dwReadPos;
        memcpy(pOut, m_pBuff + m_dwReadPos, dwTail);
        memcpy(pOut + dwTail, m_pBuff, m_dwWritePos);
        dwCount = dwTail + m_dwWritePos;
    } else {
        dwCount = m_dwWritePos - m_dwReadPos;
        memcpy(pOut, m_pBuff + m_dwReadPos, dwCount);
    }
    m_dwReadPos = m_dwWritePos;
    m_dwDataLen -= dwCount;
    return (LONG)dwCount;
}

// This part is new and not yet seen by any other thread: only the source's lock is taken.
void CCycleBufferPrivate::CopyFrom(CCycleBufferPrivate& src) NO_THREAD_SAFETY_ANALYSIS
{
    // When either side is unusable, the capacities differ or the lock cannot be had, this part
    // simply stays empty. Otherwise the whole area is copied, not just the stored bytes, so the
    // positions can be taken over unchanged.
    if (!Usable() || !src.Usable() || src.m_dwBuffLen != m_dwBuffLen) return;
    qmt::qmt_lock_guard struLock(&src.m_csLock);
    if (!struLock.locked()) return;
    memcpy(m_pBuff, src.m_pBuff, m_dwBuffLen);
    m_dwDataLen = src.m_dwDataLen;
    m_dwWritePos = src.m_dwWritePos;
    m_dwReadPos = src.m_dwReadPos;
}

namespace {

// Gives null when the allocation throws. A part whose mutex or area could not be made is still
// returned, not null, and is recognised by its m_bInitResult of 0.
CCycleBufferPrivate* NewCycleBufferPrivate(DWORD dwBuffSize)
{
    const int32_t iPoolIndex = CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetMemPoolIndex(COREBASE_MEMPOOL_PRIVATE_128);
    CCycleBufferPrivate* pPrivate = nullptr;
    try {
        pPrivate = new (iPoolIndex) CCycleBufferPrivate(dwBuffSize);
    } catch (...) {
        pPrivate = nullptr;
    }
    if (pPrivate == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CCycleBuffer::CCycleBuffer, new CCycleBufferPrivate exception!! dwBuffSize[%d]",
                        (int)dwBuffSize);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
    return pPrivate;
}

}  // namespace

CCycleBuffer::CCycleBuffer(DWORD dwBuffSize) : m_pPrivate(NewCycleBufferPrivate(dwBuffSize)) {}

// A copy owns an area and a mutex of its own; a source without a private part
// gives a copy without one.
CCycleBuffer::CCycleBuffer(const CCycleBuffer& other) : CObjectBase(other), m_pPrivate(nullptr)
{
    if (other.m_pPrivate == nullptr) return;
    m_pPrivate = NewCycleBufferPrivate(other.m_pPrivate->m_dwBuffLen);
    if (m_pPrivate != nullptr) m_pPrivate->CopyFrom(*other.m_pPrivate);
}

// The copy is made first, so a failed allocation leaves this buffer as it was;
// the source's lock is the only one held, so two buffers assigned to each other
// at once cannot deadlock.
CCycleBuffer& CCycleBuffer::operator=(const CCycleBuffer& other)
{
    if (this == &other) return *this;
    CCycleBufferPrivate* pCopy = nullptr;
    if (other.m_pPrivate != nullptr) {
        pCopy = NewCycleBufferPrivate(other.m_pPrivate->m_dwBuffLen);
        // Null means the allocation failed; returning before the base part is assigned keeps this
        // object whole.
        if (pCopy == nullptr) return *this;
        pCopy->CopyFrom(*other.m_pPrivate);
    }
    CObjectBase::operator=(other);
    delete m_pPrivate;
    m_pPrivate = pCopy;
    return *this;
}

CCycleBuffer::~CCycleBuffer()
{
    delete m_pPrivate;
    m_pPrivate = nullptr;
}

BOOL CCycleBuffer::InitCheck() { return m_pPrivate != nullptr && m_pPrivate->m_bInitResult != 0 ? TRUE : FALSE; }

// Gives 0 for a buffer that failed its initialisation as well as for an empty one.
DWORD CCycleBuffer::GetDataLen()
{
    if (!InitCheck()) return 0;
    // Under the lock: a writer or reader may be changing the count meanwhile.
    qmt::qmt_lock_guard struLock(&m_pPrivate->m_csLock);
    return struLock.locked() ? m_pPrivate->m_dwDataLen : 0;
}

// A buffer that failed its initialisation is not reported as empty. The answer holds for the
// moment of the count; another thread may write before the caller acts on it.
BOOL CCycleBuffer::IsEmpty() { return InitCheck() && GetDataLen() == 0 ? TRUE : FALSE; }

BOOL CCycleBuffer::Write(const void* pData, DWORD dwLen)
{
    if (!InitCheck()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCycleBuffer::Write, InitCheck Failed");
        return FALSE;
    }
    qmt::qmt_lock_guard struLock(&m_pPrivate->m_csLock);
    if (!struLock.locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "CCycleBuffer::Write, QMT_MutexLock Failed, syserror[%d]",
                        (int)CoreBase_GetSysLastError());
        return FALSE;
    }
    // A null pointer is accepted with length 0 only, where no byte is read from it.
    if (pData == nullptr && dwLen != 0) return FALSE;
    return m_pPrivate->Write(static_cast<const BYTE*>(pData), dwLen);
}

BOOL CCycleBuffer::Read(void* pOut, DWORD dwLen)
{
    if (!InitCheck()) return FALSE;
    qmt::qmt_lock_guard struLock(&m_pPrivate->m_csLock);
    if (!struLock.locked() || (pOut == nullptr && dwLen != 0)) return FALSE;
    return m_pPrivate->Read(static_cast<BYTE*>(pOut), dwLen);
}

// The caller's memory must hold the full capacity, as that is the size assumed for it. Without a
// usable private part the size passed is 0 and the other overload answers -1.
LONG CCycleBuffer::ReadAll(void* pOut) { return ReadAll(pOut, InitCheck() ? m_pPrivate->m_dwBuffLen : 0); }

// Hands over everything stored or nothing: the byte count on success, 0 for an empty ring, -1 on
// failure. Only the case of too little room sets an error code here.
LONG CCycleBuffer::ReadAll(void* pOut, DWORD dwOutSize)
{
    if (!InitCheck()) return -1;
    qmt::qmt_lock_guard struLock(&m_pPrivate->m_csLock);
    if (!struLock.locked() || !m_pPrivate->Usable() || pOut == nullptr) return -1;
    // The count is read under the lock: it may have grown since the caller sized its buffer.
    if (m_pPrivate->m_dwDataLen > dwOutSize) {
        CoreBase_SetLastError(CORE_ERR_BUFFER_SMALL);
        return -1;
    }
    return m_pPrivate->TakeAll(static_cast<BYTE*>(pOut));
}

BOOL CCycleBuffer::Reset()
{
    if (!InitCheck()) return FALSE;
    qmt::qmt_lock_guard struLock(&m_pPrivate->m_csLock);
    if (!struLock.locked()) return FALSE;
    // Clearing the count and both positions is enough to empty the ring; the old bytes stay in the
    // area until they are overwritten.
    m_pPrivate->m_dwDataLen = 0;
    m_pPrivate->m_dwWritePos = 0;
    m_pPrivate->m_dwReadPos = 0;
    return TRUE;
}

}  // namespace Kavrin

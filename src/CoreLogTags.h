// The core's log tags: up to 32 non-zero tags that switch the debug traces of one area
// on, changed under their lock and read without it.
#ifndef CORE_LOG_TAGS_H
#define CORE_LOG_TAGS_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

#define COREBASE_LOG_TAG_COUNT 32

class CCoreLogTags {
public:
    // pLocksUp: the owner's flag that its locks, this one's among them, exist; the
    // changes refuse (FALSE) while it is clear.
    explicit CCoreLogTags(const std::atomic<DWORD>* pLocksUp);

    QMT_MUTEX_T* Mutex() { return &m_csLock; }
    BOOL Add(DWORD dwTag);
    BOOL Del(DWORD dwTag);
    BOOL Clear();
    BOOL Is(DWORD dwTag);
    // Every entry free, without the lock (no lock exists then).
    void Reset();

private:
    BOOL Lock() TRY_ACQUIRE(TRUE, m_csLock);
    void Unlock() RELEASE(m_csLock);

    const std::atomic<DWORD>* m_pLocksUp;
    QMT_MUTEX_T m_csLock;
    std::atomic<DWORD> m_dwTag[COREBASE_LOG_TAG_COUNT];
    std::atomic<DWORD> m_dwCount;
};

}  // namespace Kavrin

#endif

/*
 * Keeps a set of tags in a fixed array of atomics, where 0 marks a free entry, with a count beside
 * it. Add, Del and Clear change both under the lock; Is reads them without it and may see a change
 * half done.
 */
#include "CoreLogTags.h"

namespace Kavrin {

CCoreLogTags::CCoreLogTags(const std::atomic<DWORD>* pLocksUp) : m_pLocksUp(pLocksUp) { Reset(); }

BOOL CCoreLogTags::Lock()
{
    // Before the locks exist (and after they are gone) nobody may block on them.
    if (!m_pLocksUp->load()) return FALSE;
    return QMT_MutexLockChecked(&m_csLock) == 0 ? TRUE : FALSE;
}

void CCoreLogTags::Unlock() { QMT_MutexUnlock(&m_csLock); }

BOOL CCoreLogTags::Add(DWORD dwTag)
{
    if (dwTag == 0 || !Lock()) return FALSE;
    BOOL bRet = FALSE;
    for (auto& tag : m_dwTag) {
        DWORD dwEntry = tag.load();
        if (dwEntry == dwTag) {
            bRet = TRUE;
            break;
        }
        // The first free entry ends the search. With 32 other tags present the loop runs out and
        // the result stays FALSE.
        if (dwEntry == 0) {
            tag.store(dwTag);
            m_dwCount.fetch_add(1);
            bRet = TRUE;
            break;
        }
    }
    Unlock();
    return bRet;
}

BOOL CCoreLogTags::Del(DWORD dwTag)
{
    if (dwTag == 0 || !Lock()) return FALSE;
    for (auto& tag : m_dwTag) {
        // The scan goes on after a match, and the count drops once for each entry cleared.
        if (tag.load() == dwTag) {
            tag.store(0);
            m_dwCount.fetch_sub(1);
        }
    }
    Unlock();
    return TRUE;
}

BOOL CCoreLogTags::Clear()
{
    if (!Lock()) return FALSE;
    Reset();
    Unlock();
    return TRUE;
}

BOOL CCoreLogTags::Is(DWORD dwTag)
{
    // A zero count spares the scan while no tag is set.
    if (dwTag == 0 || m_dwCount.load() == 0) return FALSE;
    for (auto& tag : m_dwTag) {
        if (tag.load() == dwTag) return TRUE;
    }
    return FALSE;
}

void CCoreLogTags::Reset()
{
    for (auto& tag : m_dwTag) tag.store(0);
    m_dwCount.store(0);
}

}  // namespace Kavrin

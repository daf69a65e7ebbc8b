// The core's log tags: up to 32 non-zero tags, changed under the log-tag lock and read
// without it.
#include "CoreGlobalCtrlBase.h"

namespace Kavrin {

BOOL CCoreGlobalCtrlBase::AddLogTag(DWORD dwTag)
{
    if (dwTag == 0 || !LockOne(&m_csLogTag)) return FALSE;
    BOOL bRet = FALSE;
    for (auto& tag : m_dwLogTag) {
        DWORD dwEntry = tag.load();
        if (dwEntry == dwTag) {
            bRet = TRUE;
            break;
        }
        if (dwEntry == 0) {
            tag.store(dwTag);
            m_dwLogTagCount.fetch_add(1);
            bRet = TRUE;
            break;
        }
    }
    UnlockOne(&m_csLogTag);
    return bRet;
}

BOOL CCoreGlobalCtrlBase::DelLogTag(DWORD dwTag)
{
    if (dwTag == 0 || !LockOne(&m_csLogTag)) return FALSE;
    for (auto& tag : m_dwLogTag) {
        if (tag.load() == dwTag) {
            tag.store(0);
            m_dwLogTagCount.fetch_sub(1);
        }
    }
    UnlockOne(&m_csLogTag);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::ClearLogTag()
{
    if (!LockOne(&m_csLogTag)) return FALSE;
    for (auto& tag : m_dwLogTag) tag.store(0);
    m_dwLogTagCount.store(0);
    UnlockOne(&m_csLogTag);
    return TRUE;
}

BOOL CCoreGlobalCtrlBase::IsLogTag(DWORD dwTag)
{
    if (dwTag == 0 || m_dwLogTagCount.load() == 0) return FALSE;
    for (auto& tag : m_dwLogTag) {
        if (tag.load() == dwTag) return TRUE;
    }
    return FALSE;
}

}  // namespace Kavrin

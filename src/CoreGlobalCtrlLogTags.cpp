// The control's log-tag operations, over its tag table (CoreLogTags.h).
#include "CoreGlobalCtrlBase.h"

namespace Kavrin {

BOOL CCoreGlobalCtrlBase::AddLogTag(DWORD dwTag) { return m_struLogTags.Add(dwTag); }

BOOL CCoreGlobalCtrlBase::DelLogTag(DWORD dwTag) { return m_struLogTags.Del(dwTag); }

BOOL CCoreGlobalCtrlBase::ClearLogTag() { return m_struLogTags.Clear(); }

BOOL CCoreGlobalCtrlBase::IsLogTag(DWORD dwTag) { return m_struLogTags.Is(dwTag); }

}  // namespace Kavrin

/*
 * Keeps the calling thread's listen handle and callback depth in thread-local variables.
 * Construction saves the previous values in the object and destruction puts them back, so nested
 * scopes must end in reverse order.
 */
#include "alarm/HostCallbackScope.h"

namespace NETDovek {

namespace {
thread_local LONG t_iListenHandle = -1;
thread_local int32_t t_iDepth = 0;
}  // namespace

CHostCallbackScope::CHostCallbackScope(LONG iListenHandle) : m_iPrevHandle(t_iListenHandle), m_iPrevDepth(t_iDepth)
{
    t_iListenHandle = iListenHandle;
    t_iDepth = m_iPrevDepth + 1;
}

CHostCallbackScope::~CHostCallbackScope()
{
    t_iListenHandle = m_iPrevHandle;
    t_iDepth = m_iPrevDepth;
}

BOOL CHostCallbackScope::IsInCallback() { return t_iDepth > 0 ? TRUE : FALSE; }

LONG CHostCallbackScope::CurrentListenHandle() { return t_iDepth > 0 ? t_iListenHandle : -1; }

}  // namespace NETDovek

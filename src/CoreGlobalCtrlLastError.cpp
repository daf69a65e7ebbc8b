// The core's last error: per thread once the initialisation has made its thread-local
// slots, process-wide before that and after teardown.
#include "CoreGlobalCtrlBase.h"

namespace Kavrin {

// The slot index decides where the value goes: a valid index means this thread's slot, an invalid
// one the process-wide value.
void CCoreGlobalCtrlBase::SetLastError(DWORD dwError)
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_LAST_ERROR].load();
    if (lIndex != QMT_INVALID_TLS) {
        // The code itself is stored in the pointer-sized slot, not the address of one, so nothing
        // is allocated or freed. The step through uintptr_t makes the widths match where pointers
        // are wider than a DWORD.
        QMT_ThreadTls_SetValue(lIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(dwError)));
    } else {
        m_dwGlobalError[CORE_TLS_LAST_ERROR].store(dwError);
    }
}

// Must choose the place by the same test as SetLastError, or a thread would read a value it did
// not set.
DWORD CCoreGlobalCtrlBase::GetLastError()
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_LAST_ERROR].load();
    if (lIndex != QMT_INVALID_TLS) {
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(QMT_ThreadTls_GetValue(lIndex)));
    }
    return m_dwGlobalError[CORE_TLS_LAST_ERROR].load();
}

void CCoreGlobalCtrlBase::SetLastErrorEx(DWORD dwFirst, DWORD dwSecond)
{
    const DWORD dwValues[2] = {dwFirst, dwSecond};
    for (int i = 0; i < 2; i++) {
        // Relies on the second spare slot following CORE_TLS_SPARE_1 directly. Each value picks
        // its slot or the global on its own.
        QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_SPARE_1 + i].load();
        if (lIndex != QMT_INVALID_TLS) {
            QMT_ThreadTls_SetValue(lIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(dwValues[i])));
        } else {
            m_dwGlobalError[CORE_TLS_SPARE_1 + i].store(dwValues[i]);
        }
    }
}

void CCoreGlobalCtrlBase::GetLastErrorEx(DWORD* pFirst, DWORD* pSecond)
{
    DWORD* pOut[2] = {pFirst, pSecond};
    for (int i = 0; i < 2; i++) {
        // A caller may pass null for a value it does not want.
        if (pOut[i] == nullptr) continue;
        *pOut[i] = 0;
        QMT_TLS_INDEX lIndex = m_lTlsIndex[CORE_TLS_SPARE_1 + i].load();
        if (lIndex != QMT_INVALID_TLS) {
            *pOut[i] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(QMT_ThreadTls_GetValue(lIndex)));
        } else {
            *pOut[i] = m_dwGlobalError[CORE_TLS_SPARE_1 + i].load();
        }
    }
}

}  // namespace Kavrin

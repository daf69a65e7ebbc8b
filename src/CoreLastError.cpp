/*
 * Keeps three error values, each in a thread-local slot when its index is valid and otherwise in a
 * process-wide atomic. SetSlot and GetSlot make that choice on every access, so CreateSlots moves
 * storage to the threads and DestroySlots moves it back. Values are not copied across either
 * switch.
 */
#include "CoreLastError.h"

namespace Kavrin {

CCoreLastError::CCoreLastError()
{
    for (auto& idx : m_lTlsIndex) idx.store(QMT_INVALID_TLS);
    for (auto& val : m_dwGlobalError) val.store(0);
}

void CCoreLastError::SetSlot(int iSlot, DWORD dwValue)
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[iSlot].load();
    if (lIndex != QMT_INVALID_TLS) {
        // The number travels in the pointer itself, so no thread has memory to free for it.
        QMT_ThreadTls_SetValue(lIndex, reinterpret_cast<void*>(static_cast<uintptr_t>(dwValue)));
    } else {
        m_dwGlobalError[iSlot].store(dwValue);
    }
}

DWORD CCoreLastError::GetSlot(int iSlot)
{
    QMT_TLS_INDEX lIndex = m_lTlsIndex[iSlot].load();
    if (lIndex != QMT_INVALID_TLS) {
        return static_cast<DWORD>(reinterpret_cast<uintptr_t>(QMT_ThreadTls_GetValue(lIndex)));
    }
    return m_dwGlobalError[iSlot].load();
}

void CCoreLastError::Set(DWORD dwError) { SetSlot(CORE_TLS_LAST_ERROR, dwError); }

DWORD CCoreLastError::Get() { return GetSlot(CORE_TLS_LAST_ERROR); }

void CCoreLastError::SetEx(DWORD dwFirst, DWORD dwSecond)
{
    SetSlot(CORE_TLS_SPARE_1, dwFirst);
    SetSlot(CORE_TLS_SPARE_1 + 1, dwSecond);
}

void CCoreLastError::GetEx(DWORD* pFirst, DWORD* pSecond)
{
    if (pFirst != nullptr) *pFirst = GetSlot(CORE_TLS_SPARE_1);
    if (pSecond != nullptr) *pSecond = GetSlot(CORE_TLS_SPARE_1 + 1);
}

BOOL CCoreLastError::CreateSlots(BOOL bFail)
{
    for (auto& idx : m_lTlsIndex) {
        // Slots made by an earlier call are kept, so a retry after a failure at the third slot
        // creates just that one.
        if (idx.load() != QMT_INVALID_TLS) continue;
        QMT_TLS_INDEX lIndex = bFail ? QMT_INVALID_TLS : QMT_ThreadTls_Create();
        if (lIndex == QMT_INVALID_TLS) return FALSE;
        idx.store(lIndex);
    }
    return TRUE;
}

void CCoreLastError::DestroySlots()
{
    for (auto& idx : m_lTlsIndex) {
        // The index is taken out before the slot is destroyed, so later calls use the process-wide
        // value and a repeated teardown finds nothing to destroy.
        QMT_TLS_INDEX lIndex = idx.exchange(QMT_INVALID_TLS);
        if (lIndex != QMT_INVALID_TLS) QMT_ThreadTls_Destroy(lIndex);
    }
}

void CCoreLastError::Reset()
{
    for (auto& idx : m_lTlsIndex) idx.store(QMT_INVALID_TLS);
    for (auto& val : m_dwGlobalError) val.store(0);
}

}  // namespace Kavrin

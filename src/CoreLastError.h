// The core's last error: per thread once its thread-local slots exist (made at
// initialisation), process-wide before that and after teardown. One slot holds the
// last error, two more the extended pair.
#ifndef CORE_LAST_ERROR_H
#define CORE_LAST_ERROR_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

class CCoreLastError {
public:
    CCoreLastError();

    void Set(DWORD dwError);
    DWORD Get();
    void SetEx(DWORD dwFirst, DWORD dwSecond);
    // Each pointer may be NULL.
    void GetEx(DWORD* pFirst, DWORD* pSecond);

    // Makes the slots that are missing; FALSE when one cannot be made (bFail: a test
    // hook fails the first one that is missing). Slots already made stay.
    BOOL CreateSlots(BOOL bFail);
    void DestroySlots();
    // Forgets the slots without destroying them and clears the process-wide values.
    void Reset();

private:
    static constexpr int CORE_TLS_LAST_ERROR = 0;
    static constexpr int CORE_TLS_SPARE_1 = 1;
    static constexpr int CORE_TLS_COUNT = 3;

    void SetSlot(int iSlot, DWORD dwValue);
    DWORD GetSlot(int iSlot);

    std::atomic<QMT_TLS_INDEX> m_lTlsIndex[CORE_TLS_COUNT];
    std::atomic<DWORD> m_dwGlobalError[CORE_TLS_COUNT];
};

}  // namespace Kavrin

#endif

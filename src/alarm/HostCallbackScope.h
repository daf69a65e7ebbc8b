// Marks the calling thread as running a host alarm callback.
#ifndef ALARM_HOST_CALLBACK_SCOPE_H
#define ALARM_HOST_CALLBACK_SCOPE_H

#include "QMT.h"

namespace NETDovek {

/*
 * Held around every call of a host's alarm callback (fnMsgCb or fnKAVUMsgCb),
 * on the alarm thread that makes it. Stopping a listener or finalising the
 * library waits for the alarm threads to finish their callbacks, so an export
 * that would wait for the very thread it runs on (StopListen, Fini) asks this
 * marker and refuses with 12 instead of deadlocking.
 */
class CHostCallbackScope {
public:
    explicit CHostCallbackScope(LONG iListenHandle);
    ~CHostCallbackScope();
    CHostCallbackScope(const CHostCallbackScope&) = delete;
    CHostCallbackScope& operator=(const CHostCallbackScope&) = delete;

    // TRUE while the calling thread is inside a host alarm callback of any listener.
    static BOOL IsInCallback();
    // The listen handle of the callback the calling thread is inside, -1 when none.
    static LONG CurrentListenHandle();

private:
    LONG m_iPrevHandle;
    int32_t m_iPrevDepth;
};

}  // namespace NETDovek

#endif

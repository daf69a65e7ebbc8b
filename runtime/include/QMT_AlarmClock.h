/*
 * Alarm clock: one thread that calls back when an alarm falls due. Alarms are
 * kept in order of their due time and addressed by a 32-bit identifier.
 */
#ifndef QMT_ALARMCLOCK_H
#define QMT_ALARMCLOCK_H

#include "QMT_Types.h"
#include "QMT_Sync.h"

namespace qmt {

class CAlarmClock;

/* Runs on the clock thread, outside every lock of the clock, so it may add or
 * cancel alarms of the same clock. */
typedef void (*QMT_ALARM_FUNC)(CAlarmClock* clock, uint32_t alarmId, void* user);

/* Takes a mutex for the lifetime of the holder; Unlock releases it early, once. */
/* The attribute check does not see the capability behind QMT_MUTEX_T's typedef. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-attributes"
#endif
class SCOPED_CAPABILITY CAlarmLock {
public:
    explicit CAlarmLock(QMT_MUTEX_T* mutex) ACQUIRE(mutex);
    ~CAlarmLock() RELEASE();
    CAlarmLock(const CAlarmLock&) = delete;
    CAlarmLock& operator=(const CAlarmLock&) = delete;
    void Unlock() RELEASE();

private:
    QMT_MUTEX_T* m_pMutex;
    bool m_bHeld;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

class CAlarmClock {
public:
    CAlarmClock();
    virtual ~CAlarmClock();
    CAlarmClock(const CAlarmClock&) = delete;
    CAlarmClock& operator=(const CAlarmClock&) = delete;

    /* 1 when a clock thread runs afterwards, 0 when it could not be started. */
    int Start();
    /* Ends the thread (waiting for it) and drops every queued alarm. */
    void Stop();
    /* Queues an alarm due after delayMs (negative: at once); false when the
     * identifier is queued already or the record cannot be allocated. */
    bool AddAlarm(uint32_t alarmId, QMT_ALARM_FUNC fn, void* user, int64_t delayMs);
    /* 1 when a queued alarm was removed (it will not fire), 0 otherwise. */
    int CancelAlarm(uint32_t alarmId);

private:
    struct AlarmQueue;

    static uint32_t ThreadProc(void* param);
    void Run();
    void ClearAlarms();

    QMT_MUTEX_T m_csControl;
    QMT_MUTEX_T m_csQueue;
    QMT_HANDLE m_hThread;
    qmt_cond m_condWake;
    uint8_t m_byStop;
    uint8_t m_byWaiting;
    AlarmQueue* m_pQueue;
};

}  // namespace qmt

#endif /* QMT_ALARMCLOCK_H */

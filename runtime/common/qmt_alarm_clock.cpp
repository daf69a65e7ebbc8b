// The alarm clock and its small lock holder.
#include <list>
#include <new>
#include <unordered_map>

#include "QMT_AlarmClock.h"
#include "QMT_Thread.h"
#include "QMT_Time.h"

namespace qmt {

// Runs alarm functions on one thread when their due times come. AddAlarm files an alarm in a list
// sorted by due time and in an index by id, and Run sleeps until the front one is due, removes it
// and calls it. m_csQueue guards the queue, the stop flag and the waiting flag, while m_csControl
// serialises Start and Stop and is taken first. CAlarmLock holds a mutex for a scope and can
// release it early.
CAlarmLock::CAlarmLock(QMT_MUTEX_T* mutex) NO_THREAD_SAFETY_ANALYSIS : m_pMutex(mutex), m_bHeld(true)
{
    if (m_pMutex != nullptr) QMT_MutexLock(m_pMutex);
}

CAlarmLock::~CAlarmLock() NO_THREAD_SAFETY_ANALYSIS { Unlock(); }

void CAlarmLock::Unlock() NO_THREAD_SAFETY_ANALYSIS
{
    if (!m_bHeld) return;
    m_bHeld = false;
    if (m_pMutex != nullptr) QMT_MutexUnlock(m_pMutex);
}

namespace {

struct Alarm {
    uint32_t id;
    QMT_ALARM_FUNC fn;
    void* user;
    uint64_t due;  // QMT_GetClockMs value
};

}  // namespace

// Every alarm is in both containers or in neither. The index can store list iterators because they
// stay valid while other alarms come and go.
struct CAlarmClock::AlarmQueue {
    std::list<Alarm> alarms;  // ascending due time
    std::unordered_map<uint32_t, std::list<Alarm>::iterator> byId;
};

CAlarmClock::CAlarmClock()
    : m_hThread(QMT_INVALID_THREAD), m_byStop(0), m_byWaiting(0), m_pQueue(new (std::nothrow) AlarmQueue)
{
    QMT_MutexCreate(&m_csControl, 0);
    QMT_MutexCreate(&m_csQueue, 0);
}

CAlarmClock::~CAlarmClock()
{
    Stop();
    ClearAlarms();
    delete m_pQueue;
    QMT_MutexDestroy(&m_csQueue);
    QMT_MutexDestroy(&m_csControl);
}

int CAlarmClock::Start()
{
    CAlarmLock control(&m_csControl);
    if (m_hThread != QMT_INVALID_THREAD) return 1;
    if (m_pQueue == nullptr || !m_condWake.valid()) return 0;
    {
        // A clock stopped before must run again, so the old stop request goes.
        CAlarmLock queue(&m_csQueue);
        m_byStop = 0;
    }
    m_hThread = QMT_Thread_Create(&CAlarmClock::ThreadProc, this, 0, 0);
    return m_hThread != QMT_INVALID_THREAD ? 1 : 0;
}

void CAlarmClock::Stop()
{
    CAlarmLock control(&m_csControl);
    if (m_hThread == QMT_INVALID_THREAD) return;
    {
        CAlarmLock queue(&m_csQueue);
        if (m_byStop) return;
        // Set and signalled under the queue lock, so Run cannot miss it between testing the flag
        // and starting to wait.
        m_byStop = 1;
        m_condWake.broadcast();
    }
    // The queue lock is already released, since Run needs it to wake up and see the stop. The
    // control lock stays held, so a concurrent Start blocks until the thread has ended.
    QMT_Thread_Wait(m_hThread);
    m_hThread = QMT_INVALID_THREAD;
    ClearAlarms();
}

void CAlarmClock::ClearAlarms()
{
    if (m_pQueue == nullptr) return;
    CAlarmLock queue(&m_csQueue);
    m_pQueue->byId.clear();
    m_pQueue->alarms.clear();
}

bool CAlarmClock::AddAlarm(uint32_t alarmId, QMT_ALARM_FUNC fn, void* user, int64_t delayMs)
{
    if (m_pQueue == nullptr) return false;
    if (delayMs < 0) delayMs = 0;
    Alarm alarm{alarmId, fn, user, QMT_GetClockMs() + (uint64_t)delayMs};

    CAlarmLock queue(&m_csQueue);
    if (m_pQueue->byId.count(alarmId) != 0) return false;
    auto& alarms = m_pQueue->alarms;
    // Equal due times keep their order of addition.
    auto pos = alarms.begin();
    while (pos != alarms.end() && pos->due <= alarm.due) ++pos;
    std::list<Alarm>::iterator it;
    try {
        it = alarms.insert(pos, alarm);
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        m_pQueue->byId.emplace(alarmId, it);
    } catch (const std::bad_alloc&) {
        // Takes the list entry back, so that both containers agree again.
        alarms.erase(it);
        return false;
    }
    // The thread needs waking only when its next due time moved forward, as when a 100 ms alarm
    // arrives during a 500 ms wait.
    if (it == alarms.begin() && m_byWaiting) m_condWake.broadcast();
    return true;
}

// Returns 0 if the id is unknown or its alarm has already been taken out to fire. The thread is
// not woken; it finds nothing due at the old time and waits again.
int CAlarmClock::CancelAlarm(uint32_t alarmId)
{
    if (m_pQueue == nullptr) return 0;
    CAlarmLock queue(&m_csQueue);
    auto found = m_pQueue->byId.find(alarmId);
    if (found == m_pQueue->byId.end()) return 0;
    m_pQueue->alarms.erase(found->second);
    m_pQueue->byId.erase(found);
    return 1;
}

uint32_t CAlarmClock::ThreadProc(void* param)
{
    static_cast<CAlarmClock*>(param)->Run();
    return 0;
}

void CAlarmClock::Run()
{
    for (;;) {
        CAlarmLock queue(&m_csQueue);
        if (m_byStop) return;
        auto& alarms = m_pQueue->alarms;
        bool fire = false;
        Alarm due{};
        if (!alarms.empty()) {
            uint64_t now = QMT_GetClockMs();
            if (alarms.front().due > now) {
                uint64_t wait = alarms.front().due - now;
                // Keeps a very long delay from being read as an endless wait; the loop works out
                // the remainder afterwards.
                if (wait >= QMT_INFINITE) wait = QMT_INFINITE - 1;
                m_byWaiting = 1;
                m_condWake.wait(&m_csQueue, (uint32_t)wait);
                m_byWaiting = 0;
            } else {
                // Copied and removed before the call, so the function can add an alarm with the
                // same id again.
                due = alarms.front();
                m_pQueue->byId.erase(due.id);
                alarms.pop_front();
                fire = true;
            }
        } else {
            m_byWaiting = 1;
            m_condWake.wait(&m_csQueue, QMT_INFINITE);
            m_byWaiting = 0;
        }
        // The function runs without the queue lock and may therefore add or cancel alarms. A slow
        // one delays those behind it.
        queue.Unlock();
        if (fire && due.fn != nullptr) due.fn(this, due.id, due.user);
    }
}

}  // namespace qmt

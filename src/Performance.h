// Performance monitor: samples the process's thread count, virtual size and
// resident set and writes them to the log at a fixed interval.
#ifndef PERFORMANCE_H
#define PERFORMANCE_H

#include <atomic>

#include "QMT.h"
#include "kavrin/CoreSignal.h"

#define PERFORMANCE_MIN_INTERVAL 5000
#define PERFORMANCE_MAX_INTERVAL 120000
#define PERFORMANCE_THREAD_STACK 0x20000

namespace Kavrin {

// One reading of the process's figures.
struct PerformanceSample {
    DWORD dwThreadCount;
    DWORD dwVirtualKB;
    DWORD dwWorkingSetKB;
};

class CPerformanceBase {
public:
    CPerformanceBase();
    ~CPerformanceBase();
    CPerformanceBase(const CPerformanceBase&) = delete;
    CPerformanceBase& operator=(const CPerformanceBase&) = delete;

    // Switch on (with the interval, clamped to 5000..120000 ms) or off.
    BOOL PerformanceMonitor(DWORD bSwitch, DWORD dwInterval);
    BOOL Start();
    BOOL Stop();
    BOOL IsRunning() const { return m_bStart.load() != 0; }
    DWORD GetInterval() const { return m_dwInterval.load(); }
    PerformanceSample GetLastSample() const;

    // Reads the figures of a process status text ("Threads:", "VmSize:", "VmRSS:").
    // FALSE when one is missing.
    static BOOL ParseStatus(const char* pText, PerformanceSample* pOut);
    // Test hook: the status file read instead of the process's own (NULL restores it).
    static void SetStatusPath(const char* pPath);

private:
    BOOL InitCounterPath();
    BOOL QueryPerformanceOnce();
    void QueryPerformance();
    static uint32_t QueryPerformanceStatic(void* pParam);

    std::atomic<DWORD> m_bInit;
    std::atomic<DWORD> m_bStart;
    std::atomic<DWORD> m_bStopped;
    QMT_HANDLE m_hThread;
    std::atomic<DWORD> m_dwInterval;
    CCoreSignal m_struSignal;
    BOOL m_bSignal;
    char* m_pStatusPath;  // the counter source, built with the paths
    std::atomic<DWORD> m_dwThreadCount;
    std::atomic<DWORD> m_dwVirtualKB;
    std::atomic<DWORD> m_dwWorkingSetKB;
    QMT_MUTEX_T m_csSwitch;  // serialises switching from several callers
    BOOL m_bSwitchLock;
};

// Makes a monitor and registers it with the core's control (none when refused).
CPerformanceBase* PerformanceCreate();
// Unregisters, stops and deletes it.
void PerformanceDestroy(CPerformanceBase* pPerformance);

}  // namespace Kavrin

#endif

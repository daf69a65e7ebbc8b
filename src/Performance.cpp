// Performance monitor. The figures come from the process's status text (Threads,
// VmSize, VmRSS), whose path the runtime gives, read as a file.
#include "Performance.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

// Samples thread count, virtual size and resident size of the process on a thread of its own.
// PerformanceMonitor fixes the status path once, limits the interval and starts, retunes or stops
// the thread. The thread reads and parses the status text, stores the figures in atomics for
// GetLastSample, then waits on m_struSignal for one interval. Start and Stop post that signal to
// end the wait early. PerformanceCreate and PerformanceDestroy tie a monitor to the global
// control's registration.
const size_t kStatusMax = 16384;
const size_t kPathMax = 64;

// After the first failed reading is logged, later ones stay silent.
std::atomic<DWORD> g_bCounterErrorLogged{0};

std::mutex g_csStatusPath;
std::string g_strStatusPath;  // test override; empty means the process's own file

// Reads a whole small text file; false with errno set on failure.
bool ReadSmallFile(const char* pPath, char* pBuf, size_t nSize)
{
    // Gathers short reads until the end of the file or a full buffer. One byte is kept for the
    // terminator, so a 16384-byte buffer takes at most 16383 bytes and the rest of a longer file
    // is left out.
    QMT_FILE_HANDLE hFile = QMT_OpenFile(pPath, QMT_FOPEN_READ, 0);
    if (hFile == QMT_INVALID_FILE) return false;
    size_t nDone = 0;
    while (nDone + 1 < nSize) {
        uint32_t dwRead = 0;
        if (QMT_ReadFile(hFile, pBuf + nDone, (uint32_t)(nSize - 1 - nDone), &dwRead) != QMT_OK) {
            // Closing the file may change errno, and the caller logs the value left by the failed
            // read.
            const int iError = errno;
            QMT_CloseFile(hFile);
            errno = iError;
            return false;
        }
        if (dwRead == 0) break;
        nDone += dwRead;
    }
    pBuf[nDone] = '\0';
    QMT_CloseFile(hFile);
    return true;
}

// The number behind "Name:" at the start of a line.
bool FindField(const char* pText, const char* pName, unsigned long long* pValue)
{
    const size_t nName = strlen(pName);
    for (const char* p = pText; p != nullptr && *p != '\0';) {
        // Compared only at line starts, and the names passed in include the colon, so a longer
        // field name with the same beginning does not match.
        if (strncmp(p, pName, nName) == 0) {
            char* pEnd = nullptr;
            errno = 0;
            // Skips the blanks before the number and stops at the unit: "VmRSS:   1234 kB" gives
            // 1234. No digits, or a value too large for the type (errno set), counts as failure.
            const unsigned long long ullValue = strtoull(p + nName, &pEnd, 10);
            if (pEnd == p + nName || errno != 0) return false;
            *pValue = ullValue;
            return true;
        }
        p = strchr(p, '\n');
        if (p != nullptr) ++p;
    }
    return false;
}

// Limits instead of wrapping: 4294967296 KB (4 TiB) would become 0 by a plain cast and is returned
// as 4294967295.
DWORD ClampToDword(unsigned long long ullValue) { return ullValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)ullValue; }

}  // namespace

CPerformanceBase::CPerformanceBase()
    : m_bInit(0),
      m_bStart(0),
      m_bStopped(1),
      m_hThread(nullptr),
      m_dwInterval(PERFORMANCE_MIN_INTERVAL),
      m_bSignal(FALSE),
      m_pStatusPath(nullptr),
      m_dwThreadCount(0),
      m_dwVirtualKB(0),
      m_dwWorkingSetKB(0),
      m_bSwitchLock(FALSE)
{
    // The flag is shared by all monitors, so creating one allows the next failed reading to be
    // logged in detail again.
    g_bCounterErrorLogged.store(0);
    m_bSwitchLock = QMT_MutexCreate(&m_csSwitch, 0) == QMT_OK ? TRUE : FALSE;
    m_bSignal = m_struSignal.Create();
    if (!m_bSignal || !m_bSwitchLock) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CPerformanceBase::CPerformanceBase, Create m_struSignal Failed", 0);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CPerformanceBase::~CPerformanceBase()
{
    // Must come first: the sampling thread uses the path and the signal that are released below.
    Stop();
    delete[] m_pStatusPath;
    m_pStatusPath = nullptr;
    m_struSignal.Destroy();
    if (m_bSwitchLock) QMT_MutexDestroy(&m_csSwitch);
}

// InitCounterPath reads the override once per monitor, so it has to be set before the first
// PerformanceMonitor call to have an effect there. Null or an empty text selects the process's own
// file.
void CPerformanceBase::SetStatusPath(const char* pPath)
{
    std::lock_guard<std::mutex> guard(g_csStatusPath);
    g_strStatusPath = pPath != nullptr ? pPath : "";
}

BOOL CPerformanceBase::ParseStatus(const char* pText, PerformanceSample* pOut)
{
    if (pText == nullptr || pOut == nullptr) return FALSE;
    unsigned long long ullThreads = 0, ullVirtualKB = 0, ullResidentKB = 0;
    // All three fields are required, and pOut is written only after all were found, so a failed
    // parse leaves it unchanged.
    if (!FindField(pText, "Threads:", &ullThreads) || !FindField(pText, "VmSize:", &ullVirtualKB) ||
        !FindField(pText, "VmRSS:", &ullResidentKB)) {
        return FALSE;
    }
    // The kernel gives kilobytes already; sizes of 4 GiB and more keep their value.
    pOut->dwThreadCount = ClampToDword(ullThreads);
    pOut->dwVirtualKB = ClampToDword(ullVirtualKB);
    pOut->dwWorkingSetKB = ClampToDword(ullResidentKB);
    return TRUE;
}

// Gives zeros until a reading has succeeded; after a failed one the figures of the last good
// reading remain.
PerformanceSample CPerformanceBase::GetLastSample() const
{
    PerformanceSample struSample;
    struSample.dwThreadCount = m_dwThreadCount.load();
    struSample.dwVirtualKB = m_dwVirtualKB.load();
    struSample.dwWorkingSetKB = m_dwWorkingSetKB.load();
    return struSample;
}

BOOL CPerformanceBase::InitCounterPath()
{
    // The path is settled once; later calls keep it even if the override has changed.
    if (m_bInit.load() != 0) return TRUE;
    char* pPath = new (std::nothrow) char[QMT_MAX_PATH + 1];
    if (pPath == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "MIRP_Performance_Monitor,CPerformanceBase::Start, PdhMakeCounterPath 2, Failed");
        Stop();
        return FALSE;
    }
    memset(pPath, 0, QMT_MAX_PATH + 1);
    {
        std::lock_guard<std::mutex> guard(g_csStatusPath);
        if (!g_strStatusPath.empty()) {
            snprintf(pPath, QMT_MAX_PATH + 1, "%s", g_strStatusPath.c_str());
        } else {
            QMT_GetProcessStatusPath(pPath, (int32_t)kPathMax);
        }
    }
    // Set before m_bInit, since Start takes that flag as the sign that the thread has a path to
    // read.
    m_pStatusPath = pPath;
    m_bInit.store(1);
    return TRUE;
}

BOOL CPerformanceBase::PerformanceMonitor(DWORD bSwitch, DWORD dwInterval)
{
    // Makes switching on and off from several threads take turns, as Start and Stop change
    // m_hThread without a lock of their own.
    qmt::qmt_lock_guard lock(m_bSwitchLock ? &m_csSwitch : nullptr);
    BOOL bResult = InitCounterPath();
    if (bResult) {
        if (dwInterval < PERFORMANCE_MIN_INTERVAL) dwInterval = PERFORMANCE_MIN_INTERVAL;
        if (dwInterval > PERFORMANCE_MAX_INTERVAL) dwInterval = PERFORMANCE_MAX_INTERVAL;
        if (bSwitch) {
            // A repeated request with the same limited interval changes nothing. With another
            // interval the value is stored first, and Start then wakes the running thread, which
            // uses it for its next wait.
            if (!(m_bStart.load() != 0 && m_dwInterval.load() == dwInterval)) {
                m_dwInterval.store(dwInterval);
                bResult = Start();
            }
        } else {
            bResult = Stop();
        }
    }
    return bResult;
}

BOOL CPerformanceBase::Start()
{
    if (m_bInit.load() == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "MIRP_Performance_Monitor,CPerformanceBase::Start, Not Init");
        return FALSE;
    }
    if (m_bStart.load() == 0) {
        // Set before the thread exists, because QueryPerformance tests it on entry and would
        // otherwise end at once. It is taken back if creation fails.
        m_bStart.store(1);
        if (m_hThread == nullptr) {
            m_hThread = QMT_Thread_Create(QueryPerformanceStatic, this, PERFORMANCE_THREAD_STACK, 0);
            if (m_hThread == nullptr) {
                LogModule_Print(
                    LOG_LEVEL_ERR,
                    "MIRP_Performance_Monitor,CPerformanceBase::Start, QMT_Thread_Create Failed, syserror[%d]",
                    (int)QMT_GetSysLastError());
                m_bStart.store(0);
                return FALSE;
            }
        }
        m_bStopped.store(0);
        return TRUE;
    }
    // Running: sample at once, then keep the new interval.
    m_struSignal.Post();
    return TRUE;
}

// May be called repeatedly: with no thread and the flag clear it returns TRUE at once, as on the
// second call from the destructor after PerformanceDestroy.
BOOL CPerformanceBase::Stop()
{
    if (m_bStart.load() == 0 && m_hThread == nullptr) return TRUE;
    // Cleared before the post, so that the woken thread finds 0 in its loop test and ends instead
    // of waiting another interval.
    m_bStart.store(0);
    m_bStopped.store(1);
    m_struSignal.Post();
    BOOL bResult = TRUE;
    if (m_hThread != nullptr) {
        if (QMT_Thread_Wait(m_hThread) != QMT_OK) bResult = FALSE;
        // A null handle is what lets a later Start create a new thread.
        m_hThread = nullptr;
    }
    // Posts the thread did not take would cut the next run's first wait short.
    while (m_struSignal.TimedWait(0)) {}
    return bResult;
}

// One reading of the three figures; the stored ones stay when it fails.
BOOL CPerformanceBase::QueryPerformanceOnce()
{
    // Taken from the heap, so the 16 KB do not count against the stack size given to the sampling
    // thread.
    char* pText = new (std::nothrow) char[kStatusMax];
    if (pText == nullptr) return FALSE;
    BOOL bResult = FALSE;
    PerformanceSample struSample = {0, 0, 0};
    if (!ReadSmallFile(m_pStatusPath, pText, kStatusMax)) {
        // The exchange returns the old value, so one caller alone writes this detailed line, even
        // with several monitors. Reading and parsing share the flag: whichever fails first uses it
        // up.
        if (g_bCounterErrorLogged.exchange(1) == 0) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "MIRP_Performance_Monitor,CPerformanceBase::PdhQuery, PdhCollectQueryData Failed, ret[0x%X], "
                "Counter Path: %s",
                (unsigned)errno, m_pStatusPath);
        }
    } else if (!ParseStatus(pText, &struSample)) {
        if (g_bCounterErrorLogged.exchange(1) == 0) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "MIRP_Performance_Monitor,CPerformanceBase::PdhQuery, PdhGetFormattedCounterValue "
                            "Failed,Counter Path: %s",
                            m_pStatusPath);
        }
    } else {
        m_dwThreadCount.store(struSample.dwThreadCount);
        m_dwVirtualKB.store(struSample.dwVirtualKB);
        m_dwWorkingSetKB.store(struSample.dwWorkingSetKB);
        bResult = TRUE;
    }
    delete[] pText;
    if (!bResult) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "MIRP_Performance_Monitor,CPerformanceBase::QueryPerformanceWin, PdhQuery Failed!");
    }
    return bResult;
}

// Body of the sampling thread. It samples before it waits, so the first figures come without an
// interval's delay. After a failed reading it logs the stored older figures.
void CPerformanceBase::QueryPerformance()
{
    while (m_bStart.load() != 0) {
        QueryPerformanceOnce();
        LogModule_Print(LOG_LEVEL_INF,
                        "CPerformanceBase::QueryPerformance, ThreadCount[%d], VirtualBytes[%13u]KByte, "
                        "WorkingSet[%13u]KByte",
                        (int)m_dwThreadCount.load(), (unsigned)m_dwVirtualKB.load(), (unsigned)m_dwWorkingSetKB.load());
        // Ends by timeout or by a post from Start or Stop. The interval is loaded anew on each
        // pass, which is how a change reaches a running thread.
        m_struSignal.TimedWait(m_dwInterval.load());
    }
}

uint32_t CPerformanceBase::QueryPerformanceStatic(void* pParam)
{
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "MIRP_Performance_Monitor,CPerformanceBase::QueryPerformanceStatic, param is NULL");
        return 0;
    }
    static_cast<CPerformanceBase*>(pParam)->QueryPerformance();
    return 0;
}

// Returns a registered monitor that is not yet sampling, or null when allocation or registration
// fails. A monitor that cannot be registered is deleted here, so the caller has nothing to free.
CPerformanceBase* PerformanceCreate()
{
    CPerformanceBase* pPerformance = new (std::nothrow) CPerformanceBase();
    if (pPerformance == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return nullptr;
    }
    if (CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->RegisterPerformance(pPerformance) < 0) {
        delete pPerformance;
        return nullptr;
    }
    return pPerformance;
}

void PerformanceDestroy(CPerformanceBase* pPerformance)
{
    if (pPerformance == nullptr) {
        Utils_Assert();
        return;
    }
    // Unregistered before it is stopped and freed, so the global control does not keep a
    // registration for a deleted monitor.
    CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->UnregisterPerformance(pPerformance);
    pPerformance->Stop();
    delete pPerformance;
}

}  // namespace Kavrin

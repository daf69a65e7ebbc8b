// The log service: the ring buffer, its queue and the writer thread that feeds the outputs.
#include "Module/Log/LogService.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Module/Log/LogInternal.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

namespace {

const uint32_t kWriterWaitMs = 25;

// The host's callback, its user pointer and its level are one record: they are
// written and read together under this lock, so no call ever pairs the function
// of one registration with the user pointer of another (or with none). The call
// itself runs outside the lock.
std::mutex& CallBackLock()
{
    static std::mutex s_csCallBack;
    return s_csCallBack;
}

// Set while this thread runs the host's log callback.
thread_local bool t_bInLogCallBack = false;

}  // namespace

CLogService::CLogService() {}

CLogService::~CLogService()
{
    free(m_pRing);
    m_pRing = nullptr;
    if (m_bSemCreated) {
        QMT_SemDestroy(&m_hSem);
        m_bSemCreated = false;
    }
    if (m_bFileLock) QMT_MutexDestroy(&m_csFile);
    if (m_bQueueLock) QMT_MutexDestroy(&m_csQueue);
    if (m_bThreadLock) QMT_MutexDestroy(&m_csThread);
}

BOOL CLogService::InitLocks()
{
    m_bThreadLock = QMT_MutexCreate(&m_csThread, 0) == 0;
    m_bQueueLock = QMT_MutexCreate(&m_csQueue, 0) == 0;
    m_bFileLock = QMT_MutexCreate(&m_csFile, 0) == 0;
    m_bSemCreated = QMT_SemCreate(&m_hSem, 0) == 0;
    if (!m_bThreadLock || !m_bQueueLock || !m_bFileLock || !m_bSemCreated) {
        return FALSE;
    }
    m_bInit = true;
    return TRUE;
}

CLogService* CLogService::Create()
{
    CLogService* p = new (std::nothrow) CLogService();
    if (p == nullptr) {
        LogSetLastError(LOG_LAST_ERR_RESOURCE);
        return nullptr;
    }
    if (!p->InitLocks()) {
        delete p;
        LogSetLastError(LOG_LAST_ERR_RESOURCE);
        return nullptr;
    }
    if (LogRegisterService(p) < 0) {
        delete p;
        LogSetLastError(LOG_LAST_ERR_RESOURCE);
        return nullptr;
    }
    return p;
}

void CLogService::Destroy(CLogService* pService)
{
    if (pService == nullptr) {
        return;
    }
    LogUnregisterService(pService);
    pService->StopWriter();
    {
        qmt::qmt_lock_guard lock(&pService->m_csFile);
        pService->FileOutputOff();
    }
    delete pService;
}

// ---- outputs and settings ------------------------------------------------------

bool CLogService::AnyOutputOn() const { return m_bConsole.load() || m_bDebugger.load() || m_bFile.load(); }

bool CLogService::AnyOutput() const { return AnyOutputOn() || m_fnLog.load() != nullptr; }

BOOL CLogService::IsOutputOn(DWORD dwOutput) const
{
    switch (dwOutput) {
    case LOG_OUTPUT_CONSOLE: return m_bConsole.load() ? TRUE : FALSE;
    case LOG_OUTPUT_DEBUGGER: return m_bDebugger.load() ? TRUE : FALSE;
    case LOG_OUTPUT_FILE: return m_bFile.load() ? TRUE : FALSE;
    default: return FALSE;
    }
}

BOOL CLogService::OutputOn(DWORD dwOutput, const char* pDir, DWORD dwMaxSize, DWORD dwMode)
{
    switch (dwOutput) {
    case LOG_OUTPUT_CONSOLE: m_bConsole = true; return TRUE;
    case LOG_OUTPUT_DEBUGGER: m_bDebugger = true; return TRUE;
    case LOG_OUTPUT_FILE: {
        // Asked before the file lock: the zlib table may be created under the
        // control's lock, which finalisation holds while it destroys this service.
        bool bZip = ZipUsable();
        qmt::qmt_lock_guard lock(&m_csFile);
        return FileOutputOn(pDir, dwMaxSize, dwMode, bZip);
    }
    default: LogSetLastError(LOG_LAST_ERR_PARAM); return FALSE;
    }
}

BOOL CLogService::OutputOff(DWORD dwOutput)
{
    switch (dwOutput) {
    case LOG_OUTPUT_CONSOLE: m_bConsole = false; break;
    case LOG_OUTPUT_DEBUGGER: m_bDebugger = false; break;
    case LOG_OUTPUT_FILE: {
        qmt::qmt_lock_guard lock(&m_csFile);
        FileOutputOff();
        break;
    }
    default: LogSetLastError(LOG_LAST_ERR_PARAM); return FALSE;
    }
    if (!AnyOutputOn()) {
        StopWriter();
    }
    return TRUE;
}

BOOL CLogService::SetLogLevel(DWORD dwLevel)
{
    if (dwLevel > LOG_LEVEL_INF) {
        LogSetLastError(LOG_LAST_ERR_PARAM);
        return FALSE;
    }
    m_dwLogLevel = dwLevel;
    return TRUE;
}

void CLogService::SetDebuggerOutput(BOOL bOn)
{
    if (bOn) {
        OutputOn(LOG_OUTPUT_DEBUGGER);
    } else {
        OutputOff(LOG_OUTPUT_DEBUGGER);
    }
}

BOOL CLogService::SetPrefix(const char* pPrefix)
{
    if (pPrefix == nullptr) {
        return FALSE;
    }
    size_t len = strlen(pPrefix);
    if (len > LOG_PREFIX_MAX) {
        return FALSE;
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    memset(m_szPrefix, 0, sizeof(m_szPrefix));
    memcpy(m_szPrefix, len == 0 ? LOG_DEFAULT_PREFIX : pPrefix, len == 0 ? strlen(LOG_DEFAULT_PREFIX) : len);
    return TRUE;
}

BOOL CLogService::SetHeadText(const char* pText)
{
    if (pText == nullptr || strlen(pText) >= LOG_HEAD_MAX) {
        return FALSE;
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    memset(m_szHead, 0, sizeof(m_szHead));
    memcpy(m_szHead, pText, strlen(pText));
    return TRUE;
}

void CLogService::SetHeadCallBack(LOG_HEAD_CALLBACK fnHead, void* pUser)
{
    qmt::qmt_lock_guard lock(&m_csFile);
    m_pHeadUser = pUser;
    m_fnHead = fnHead;
}

BOOL CLogService::SetLogCallBack(DWORD dwLevel, LOG_CALLBACK_FUNC fnLog, void* pUser)
{
    if (dwLevel > LOG_LEVEL_INF) {
        LogSetLastError(LOG_LAST_ERR_PARAM);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(CallBackLock());
        m_pLogUser = pUser;
        m_dwCallbackLevel = dwLevel;
        m_fnLog = fnLog;
    }
    // A call already running under the old registration ends first; from inside the
    // callback itself there is nothing to wait for.
    if (!t_bInLogCallBack) {
        std::lock_guard<std::mutex> run(m_csCallRun);
    }
    return TRUE;
}

void CLogService::PrintParam()
{
    char szLine[LOG_LINE_MAX];
    DWORD dwMode, dwIndex, dwLimit;
    bool bZip;
    {
        qmt::qmt_lock_guard lock(&m_csFile);
        dwMode = m_dwMode;
        dwIndex = m_dwLogIndex;
        dwLimit = m_dwFileLimit;
        bZip = m_bZip;
    }
    // The callback pointer is printed as the original platform's %p did: 16 hex digits.
    uintptr_t uCallBack = (uintptr_t)m_fnLog.load();
    int iUseCfg = m_bUseCfgFile.load() ? 1 : 0;
    int iLevel = (int)m_dwLogLevel.load();
    int iCbLevel = (int)m_dwCallbackLevel.load();
    if (dwMode == LOG_MODE_COVER) {
        snprintf(szLine, sizeof(szLine),
                 "LogParam, UseCfgFile[%d], LogMod=Cover(AutoDel=TRUE), LogIndex[%d], LogLevel[%d], ZipFine[%d], "
                 "MaxLogFileReserved[%d], LogCallBack[0x%016" PRIXPTR "], LogCallbackLevel[%d]\r\n",
                 iUseCfg, (int)dwIndex, iLevel, bZip ? 1 : 0, (int)dwLimit, uCallBack, iCbLevel);
    } else if (dwMode == LOG_MODE_NOCOVER) {
        snprintf(szLine, sizeof(szLine),
                 "LogParam, UseCfgFile[%d], LogMod=NoCover(AutoDel=FALSE), LogIndex[%d], LogLevel[%d], ZipFine[%d], "
                 "MaxLogFileReserved[%d], LogCallBack[0x%016" PRIXPTR "], LogCallbackLevel[%d]\r\n",
                 iUseCfg, (int)dwIndex, iLevel, bZip ? 1 : 0, (int)dwLimit, uCallBack, iCbLevel);
    } else {
        snprintf(szLine, sizeof(szLine),
                 "LogParam, UseCfgFile[%d], LogMod[%d], LogIndex[%d], LogLevel[%d], ZipFine[%d], "
                 "MaxLogFileReserved[%d], LogCallBack[0x%016" PRIXPTR "], LogCallbackLevel[%d]\r\n",
                 iUseCfg, (int)dwMode, (int)dwIndex, iLevel, bZip ? 1 : 0, (int)dwLimit, uCallBack, iCbLevel);
    }
    WriteRaw(szLine);
}

// ---- writing --------------------------------------------------------------------

bool CLogService::WouldLog(DWORD dwLevel) const
{
    if (!m_bInit.load()) {
        return false;
    }
    // The callback level counts only while a callback is set.
    int32_t iLevel = (int32_t)dwLevel;
    int32_t iFileLevel = (int32_t)m_dwLogLevel.load();
    int32_t iCbLevel = m_fnLog.load() != nullptr ? (int32_t)m_dwCallbackLevel.load() : 0;
    if (iLevel > iFileLevel && iLevel > iCbLevel) {
        return false;
    }
    return AnyOutput();
}

int CLogService::WriteLog(DWORD dwLevel, const char* pText)
{
    if (pText == nullptr || !WouldLog(dwLevel)) {
        return 0;
    }
    if (!m_bRunning.load() && !StartWriter()) {
        return 0;
    }
    // Prefix and text must fit into LOG_LINE_MAX - 2 characters; CR LF follow.
    char szLine[LOG_LINE_MAX + 1];
    memset(szLine, 0, sizeof(szLine));
    int n = LogModule_FormatPrefix(szLine, LOG_LINE_MAX - 1, dwLevel);
    if (n < 0) {
        return 0;
    }
    size_t textLen = strlen(pText);
    if ((size_t)n + textLen > LOG_LINE_MAX - 2) {
        return 0;
    }
    memcpy(szLine + n, pText, textLen);
    n += (int)textLen;
    szLine[n++] = '\r';
    szLine[n++] = '\n';
    return QueueLine(szLine, (DWORD)n, dwLevel);
}

int CLogService::WriteRaw(const char* pText)
{
    if (pText == nullptr) {
        return 0;
    }
    return WriteRawData(pText, (DWORD)strlen(pText));
}

int CLogService::WriteRawData(const char* pData, DWORD dwLen)
{
    if (pData == nullptr || dwLen == 0 || !m_bInit.load()) {
        return 0;
    }
    return WriteToFile(pData, dwLen);
}

BOOL CLogService::QueueLine(const char* pLine, DWORD dwLen, DWORD dwLevel)
{
    qmt::qmt_lock_guard lock(&m_csQueue);
    if (!m_bRunning.load() || m_bStopping.load() || m_pRing == nullptr) {
        return FALSE;
    }
    // A line never wraps: when it does not fit before the ring's end it starts
    // at the beginning, and the skipped tail counts against the free space so the
    // producers' region and the writer's batch still never overlap.
    DWORD dwTail = LOG_RING_SIZE - m_dwWritePos;
    DWORD dwNeed = dwLen <= dwTail ? dwLen : dwTail + dwLen;
    if (dwNeed > m_dwFree) {
        return FALSE;
    }
    if (dwLen > dwTail) {
        m_dwWritePos = 0;
    }
    char* pDst = m_pRing + m_dwWritePos;
    memcpy(pDst, pLine, dwLen);
    // The writer takes the whole queue when it wakes: only the line that finds
    // the queue empty needs to wake it.
    bool bWake = m_queue.empty();
    m_queue.push_back(LogEntry{pDst, dwLen, dwLevel});
    m_dwWritePos += dwLen;
    if (m_dwWritePos >= LOG_RING_SIZE) {
        m_dwWritePos = 0;
    }
    m_dwFree -= dwNeed;
    if (bWake) {
        QMT_SemPost(&m_hSem);
    }
    return TRUE;
}

// ---- the writer ----------------------------------------------------------------

bool CLogService::OnWriterThread() const
{
    uint32_t tid = m_dwWriterTid.load();
    return tid != 0 && tid == QMT_Thread_GetSelfId();
}

BOOL CLogService::StartWriter()
{
    // A host callback logging while its own writer is being stopped: the line is
    // dropped; waiting here would be the writer waiting for itself.
    if (OnWriterThread()) {
        return m_bRunning.load() ? TRUE : FALSE;
    }
    qmt::qmt_lock_guard lock(&m_csThread);
    if (m_bRunning.load()) {
        return TRUE;
    }
    // A writer that stopped itself from a callback is joined first.
    JoinWriterLocked();
    {
        qmt::qmt_lock_guard qlock(&m_csQueue);
        if (m_pRing == nullptr) {
            m_pRing = static_cast<char*>(malloc(LOG_RING_SIZE));
            if (m_pRing == nullptr) {
                return FALSE;
            }
        }
        m_dwWritePos = 0;
        m_dwFree = LOG_QUEUE_LIMIT;
        m_queue.clear();
        m_bStopping = false;
        m_bRunning = true;
    }
    m_hThread = QMT_Thread_Create(&CLogService::WriterThread, this, LOG_WRITER_STACK, 0);
    if (m_hThread == QMT_INVALID_THREAD) {
        qmt::qmt_lock_guard qlock(&m_csQueue);
        m_bRunning = false;
        free(m_pRing);
        m_pRing = nullptr;
        return FALSE;
    }
    return TRUE;
}

// Under the thread lock: stop and join a writer thread that exists, then drop the queue.
void CLogService::JoinWriterLocked()
{
    if (m_hThread != QMT_INVALID_THREAD) {
        m_bRunning = false;
        m_bStopping = true;
        QMT_SemPost(&m_hSem);
        QMT_Thread_Wait(m_hThread);
        m_hThread = QMT_INVALID_THREAD;
        m_dwWriterTid = 0;
    }
    qmt::qmt_lock_guard qlock(&m_csQueue);
    m_queue.clear();
    free(m_pRing);
    m_pRing = nullptr;
}

void CLogService::StopWriter()
{
    // The service stops: a file still open is finished, so it takes its final name.
    // (One already closed by switching the file output off keeps its name.)
    auto finishFile = [this]() REQUIRES(m_csFile) {
        const bool bWasOpen = m_hFile != QMT_INVALID_FILE;
        FileOutputOff();
        if (bWasOpen) {
            RenameLogFile();
        }
        ClearFileState();
    };
    if (OnWriterThread()) {
        // Asked from a callback on the writer itself: it must not join itself. It
        // ends once it has finished this batch; the next start or the destruction
        // joins it and frees the ring (its batch still points into it).
        m_bRunning = false;
        m_bStopping = true;
        qmt::qmt_lock_guard lock(&m_csFile);
        finishFile();
        return;
    }
    {
        qmt::qmt_lock_guard lock(&m_csThread);
        if (m_hThread == QMT_INVALID_THREAD && !m_bRunning.load()) {
            return;
        }
        JoinWriterLocked();
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    finishFile();
}

uint32_t CLogService::WriterThread(void* pParam)
{
    CLogService* p = static_cast<CLogService*>(pParam);
    p->m_dwWriterTid = QMT_Thread_GetSelfId();
    p->WriterLoop();
    return 0;
}

void CLogService::WriterLoop()
{
    std::deque<LogEntry> batch;
    for (;;) {
        if (m_bStopping.load()) {
            qmt::qmt_lock_guard qlock(&m_csQueue);
            if (m_queue.empty()) {
                break;
            }
        }
        QMT_SemTimedWait(&m_hSem, kWriterWaitMs);
        {
            qmt::qmt_lock_guard qlock(&m_csQueue);
            if (!m_queue.empty()) {
                batch.swap(m_queue);
                m_dwFree = LOG_QUEUE_LIMIT;
            }
        }
        if (batch.empty()) {
            continue;
        }
        if (AnyOutput()) {
            DeliverBatch(batch);
        }
        batch.clear();
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    if (m_hFile != QMT_INVALID_FILE) {
        QMT_FlushFile(m_hFile);
    }
}

void CLogService::DeliverBatch(std::deque<LogEntry>& batch)
{
    const char* pRun = nullptr;
    DWORD dwRun = 0;
    bool bConsole = false;
    for (const LogEntry& e : batch) {
        if (m_bConsole.load()) {
            PrintConsole(e.pData, e.dwLen);
            bConsole = true;
        }
        if (m_bDebugger.load()) {
            PrintDebugger(e.pData, e.dwLen);
        }
        CallLogCallBack(e.pData, e.dwLen, e.dwLevel);
        if (!m_bFile.load()) {
            continue;
        }
        // Lines queued for the callback only are above the file level.
        if ((int32_t)e.dwLevel > (int32_t)m_dwLogLevel.load()) {
            if (dwRun > 0) {
                WriteToFile(pRun, dwRun);
                dwRun = 0;
            }
            continue;
        }
        // Lines lying back to back in the ring go out in one write.
        if (dwRun > 0 && pRun + dwRun == e.pData) {
            dwRun += e.dwLen;
        } else {
            if (dwRun > 0) {
                WriteToFile(pRun, dwRun);
            }
            pRun = e.pData;
            dwRun = e.dwLen;
        }
    }
    if (dwRun > 0) {
        WriteToFile(pRun, dwRun);
    }
    if (bConsole) {
        fflush(stdout);
    }
    qmt::qmt_lock_guard lock(&m_csFile);
    if (m_hFile != QMT_INVALID_FILE) {
        QMT_FlushFile(m_hFile);
    }
}

void CLogService::PrintConsole(const char* pData, DWORD dwLen)
{
    if (m_bConsoleHead) {
        m_bConsoleHead = false;
        char szHead[LOG_HEAD_MAX];
        {
            qmt::qmt_lock_guard lock(&m_csFile);
            memcpy(szHead, m_szHead, sizeof(szHead));
        }
        fputs(szHead, stdout);
    }
    char szLine[LOG_LINE_MAX];
    DWORD n = dwLen < LOG_LINE_MAX - 1 ? dwLen : LOG_LINE_MAX - 1;
    memcpy(szLine, pData, n);
    szLine[n] = '\0';
    fputs(szLine, stdout);
}

void CLogService::PrintDebugger(const char* pData, DWORD dwLen)
{
    if (m_bDebuggerHead) {
        m_bDebuggerHead = false;
        char szHead[LOG_HEAD_MAX];
        {
            qmt::qmt_lock_guard lock(&m_csFile);
            memcpy(szHead, m_szHead, sizeof(szHead));
        }
        if (szHead[0] != '\0') {
            QMT_OutputDebugString(szHead);
        }
    }
    char szLine[LOG_LINE_MAX];
    DWORD n = dwLen < LOG_LINE_MAX - 1 ? dwLen : LOG_LINE_MAX - 1;
    memcpy(szLine, pData, n);
    szLine[n] = '\0';
    QMT_OutputDebugString(szLine);
}

void CLogService::CallLogCallBack(const char* pData, DWORD dwLen, DWORD dwLevel)
{
    if (m_fnLog.load() == nullptr) {
        return;
    }
    // Taken before the registration is read: a SetLogCallBack that changes it after
    // this point waits until the call below has returned.
    std::lock_guard<std::mutex> run(m_csCallRun);
    LOG_CALLBACK_FUNC fn;
    void* pUser;
    DWORD dwCallbackLevel;
    {
        std::lock_guard<std::mutex> lock(CallBackLock());
        fn = m_fnLog.load();
        pUser = m_pLogUser.load();
        dwCallbackLevel = m_dwCallbackLevel.load();
    }
    if (fn == nullptr || dwLen == 0 || (int32_t)dwLevel > (int32_t)dwCallbackLevel) {
        return;
    }
    char szText[LOG_LINE_MAX];
    memset(szText, 0, sizeof(szText));
    DWORD n = dwLen < LOG_LINE_MAX - 1 ? dwLen : LOG_LINE_MAX - 1;
    memcpy(szText, pData, n);
    LOG_CALLBACK_INFO info;
    memset(&info, 0, sizeof(info));
    info.pText = szText;
    info.dwLen = n;
    info.dwLevel = dwLevel;
    t_bInLogCallBack = true;
    fn(&info, pUser);
    t_bInLogCallBack = false;
}

// ---- state readers ---------------------------------------------------------------

DWORD CLogService::GetMode()
{
    qmt::qmt_lock_guard lock(&m_csFile);
    return m_dwMode;
}

BOOL CLogService::IsZipOn()
{
    qmt::qmt_lock_guard lock(&m_csFile);
    return m_bZip ? TRUE : FALSE;
}

DWORD CLogService::GetLogIndex()
{
    qmt::qmt_lock_guard lock(&m_csFile);
    return m_dwLogIndex;
}

std::string CLogService::GetLogDir()
{
    qmt::qmt_lock_guard lock(&m_csFile);
    return m_strDir;
}

std::string CLogService::GetCurFileName()
{
    qmt::qmt_lock_guard lock(&m_csFile);
    return m_strCurFile;
}

}  // namespace Kavrin

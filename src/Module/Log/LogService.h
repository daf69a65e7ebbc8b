// The core's log writer: a ring buffer fed by any thread, drained by one
// writer thread into the console, the debug sink, a host callback and the
// rotating log files.
#ifndef LOG_SERVICE_H
#define LOG_SERVICE_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "QMT.h"

namespace Kavrin {

// Outputs of a log service.
#define LOG_OUTPUT_CONSOLE 0
#define LOG_OUTPUT_DEBUGGER 1
#define LOG_OUTPUT_FILE 2

// File modes.
#define LOG_MODE_OFF 0
#define LOG_MODE_COVER 1    // keep a limited number of files, delete the oldest
#define LOG_MODE_NOCOVER 2  // keep every file

#define LOG_LINE_MAX 1024              // one line with its prefix and CR LF
#define LOG_RING_SIZE 0x200000         // 2 MiB ring
#define LOG_QUEUE_LIMIT 0x100000       // producers may fill 1 MiB per writer batch
#define LOG_FILE_MAX_DEFAULT 0x200000  // rotate at 2 MiB
#define LOG_DIR_MAX 200                // longest directory a caller may give
#define LOG_PATH_MAX 260
#define LOG_PREFIX_MAX 30
#define LOG_HEAD_MAX 1024
#define LOG_WRITER_STACK 0x40000
#define LOG_ZIP_PIECE 0x300000  // files are read into archives in 3 MiB pieces
#define LOG_FILE_LIST_ZIP_LIMIT 50
#define LOG_LIST_UNLIMITED 65535
#define LOG_DEFAULT_RESERVED 10

#define LOG_DEFAULT_DIR "./sdklog/"
#define LOG_DEFAULT_PREFIX "SdkLog_"

// The record a host log callback receives (a format: exact layout).
struct LOG_CALLBACK_INFO {
    const char* pText;  // the whole line with prefix and CR LF, NUL-terminated
    uint32_t dwLen;     // bytes of text
    uint32_t dwLevel;   // 1-3
    uint8_t byRes[120];
};
static_assert(sizeof(LOG_CALLBACK_INFO) == 136, "log callback record is 136 bytes");

// Called with the address of a LOG_CALLBACK_INFO and the user pointer.
typedef void (*LOG_CALLBACK_FUNC)(void* pInfo, void* pUser);
typedef void (*LOG_HEAD_CALLBACK)(void* pUser);

class CLogService {
public:
    // One queued line in the ring.
    struct LogEntry {
        const char* pData;
        DWORD dwLen;
        DWORD dwLevel;
    };

    // A new service, registered with the core's control (at most 16); NULL
    // when it cannot be registered or its locks cannot be made.
    static CLogService* Create();
    // Unregister, stop the writer (waiting for it) and delete.
    static void Destroy(CLogService* pService);
    // Writes out what is queued and stops the writer (waiting for it). The owner
    // calls it while the service can still be reached, so that a file opened for
    // the last lines still gets its head lines.
    void Stop() { StopWriter(); }

    // Filter by level, prefix and queue one line; 1 when queued, 0 when dropped.
    int WriteLog(DWORD dwLevel, const char* pText);
    // Whether a line of the level would be queued now (callers skip formatting otherwise).
    bool WouldLog(DWORD dwLevel) const;
    // Straight to the file: no queue, no level, no prefix; 0 when the file output is off.
    int WriteRaw(const char* pText);
    int WriteRawData(const char* pData, DWORD dwLen);

    // Configuration requests (the file ones set the last error).
    BOOL SetLogFile(DWORD dwLevel, const char* pDir, DWORD dwMode, DWORD dwPriority);
    BOOL SetCfgFileParam(BOOL bUse, DWORD dwLevel, const char* pDir, DWORD dwMode);
    BOOL OutputOn(DWORD dwOutput, const char* pDir = nullptr, DWORD dwMaxSize = 0, DWORD dwMode = LOG_MODE_COVER);
    BOOL OutputOff(DWORD dwOutput);
    BOOL SetLogLevel(DWORD dwLevel);
    void SetDebuggerOutput(BOOL bOn);
    BOOL SetPrefix(const char* pPrefix);
    BOOL SetHeadText(const char* pText);
    void SetHeadCallBack(LOG_HEAD_CALLBACK fnHead, void* pUser);
    BOOL SetLogCallBack(DWORD dwLevel, LOG_CALLBACK_FUNC fnLog, void* pUser);
    // The parameter line, straight to the file.
    void PrintParam();

    // State, for the flat interface and for tests.
    DWORD GetLogLevel() const { return m_dwLogLevel.load(); }
    DWORD GetLogCallbackLevel() const { return m_dwCallbackLevel.load(); }
    BOOL IsWriterRunning() const { return m_bRunning.load() ? TRUE : FALSE; }
    BOOL IsOutputOn(DWORD dwOutput) const;
    BOOL IsUseCfgFile() const { return m_bUseCfgFile.load() ? TRUE : FALSE; }
    DWORD GetMode();
    BOOL IsZipOn();
    DWORD GetLogIndex();
    // The directory in use (empty while the file output is off).
    std::string GetLogDir();
    std::string GetCurFileName();

private:
    CLogService();
    ~CLogService();
    CLogService(const CLogService&) = delete;
    CLogService& operator=(const CLogService&) = delete;

    BOOL InitLocks();
    bool AnyOutput() const;    // an output or a callback: lines are worth queueing
    bool AnyOutputOn() const;  // console, debugger or file: the writer is worth keeping
    bool OnWriterThread() const;
    BOOL StartWriter();
    void StopWriter();
    void JoinWriterLocked() REQUIRES(m_csThread);
    BOOL QueueLine(const char* pLine, DWORD dwLen, DWORD dwLevel);
    static uint32_t WriterThread(void* pParam);
    void WriterLoop();
    void DeliverBatch(std::deque<LogEntry>& batch);
    void PrintConsole(const char* pData, DWORD dwLen);
    void PrintDebugger(const char* pData, DWORD dwLen);
    void CallLogCallBack(const char* pData, DWORD dwLen, DWORD dwLevel);

    // Files (LogFile.cpp).
    int WriteToFile(const char* pData, DWORD dwLen);
    BOOL OpenNewFile() REQUIRES(m_csFile);
    BOOL RotateFile(const char*& pData, DWORD& dwLen, DWORD dwCut) REQUIRES(m_csFile);
    void CloseFile() REQUIRES(m_csFile);
    void RenameLogFile() REQUIRES(m_csFile);
    void ManageLogFiles() REQUIRES(m_csFile);
    BOOL PackFiles(DWORD dwMax) REQUIRES(m_csFile);
    BOOL FileOutputOn(const char* pDir, DWORD dwMaxSize, DWORD dwMode, bool bZip) REQUIRES(m_csFile);
    static bool ZipUsable();
    void FileOutputOff() REQUIRES(m_csFile);
    BOOL ScanDir(const std::string& dir) REQUIRES(m_csFile);
    void ClearFileState() REQUIRES(m_csFile);
    static void NormaliseDir(const char* pIn, std::string& out);
    static BOOL MakeDirs(const std::string& dir);
    bool IsLogName(const char* pName, const char* pEnd) const;

    // state
    std::atomic<bool> m_bInit{false};
    bool m_bSemCreated = false;
    QMT_SEM_T m_hSem = nullptr;
    QMT_MUTEX_T m_csThread;
    QMT_MUTEX_T m_csQueue;
    QMT_MUTEX_T m_csFile;
    bool m_bThreadLock = false, m_bQueueLock = false, m_bFileLock = false;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopping{false};
    QMT_HANDLE m_hThread GUARDED_BY(m_csThread) = QMT_INVALID_THREAD;
    std::atomic<uint32_t> m_dwWriterTid{0};

    // settings
    std::atomic<bool> m_bUseCfgFile{false};
    DWORD m_dwSavedMode = 0;
    DWORD m_dwSavedLevel = 0;
    std::string m_strSavedDir;
    std::atomic<DWORD> m_dwLogLevel{0};
    DWORD m_dwPriority = 1;
    std::atomic<bool> m_bConsole{false};
    std::atomic<bool> m_bDebugger{false};
    std::atomic<bool> m_bFile{false};
    bool m_bConsoleHead = true;   // writer thread only
    bool m_bDebuggerHead = true;  // writer thread only

    // head
    char m_szHead[LOG_HEAD_MAX] = {0};
    std::atomic<LOG_HEAD_CALLBACK> m_fnHead{nullptr};
    std::atomic<void*> m_pHeadUser{nullptr};

    // log callback
    std::atomic<LOG_CALLBACK_FUNC> m_fnLog{nullptr};
    // Held by the writer while it runs the host's callback: a new registration waits
    // for it, so the old user pointer is never used after SetLogCallBack returns.
    std::mutex m_csCallRun;
    std::atomic<void*> m_pLogUser{nullptr};
    std::atomic<DWORD> m_dwCallbackLevel{0};

    // queue
    char* m_pRing GUARDED_BY(m_csQueue) = nullptr;
    DWORD m_dwWritePos GUARDED_BY(m_csQueue) = 0;
    DWORD m_dwFree GUARDED_BY(m_csQueue) = LOG_QUEUE_LIMIT;
    std::deque<LogEntry> m_queue GUARDED_BY(m_csQueue);

    // files, under m_csFile
    DWORD m_dwMode GUARDED_BY(m_csFile) = LOG_MODE_OFF;
    std::string m_strDir GUARDED_BY(m_csFile);
    char m_szPrefix[LOG_PREFIX_MAX + 1] = LOG_DEFAULT_PREFIX;
    DWORD m_dwMaxFileSize GUARDED_BY(m_csFile) = LOG_FILE_MAX_DEFAULT;
    bool m_bReopen GUARDED_BY(m_csFile) = false;
    bool m_bZip GUARDED_BY(m_csFile) = false;
    DWORD m_dwFileLimit GUARDED_BY(m_csFile) = LOG_DEFAULT_RESERVED;
    DWORD m_dwZipLimit GUARDED_BY(m_csFile) = LOG_DEFAULT_RESERVED;
    QMT_FILE_HANDLE m_hFile GUARDED_BY(m_csFile) = QMT_INVALID_FILE;
    std::string m_strCurFile GUARDED_BY(m_csFile);
    DWORD m_dwLogIndex GUARDED_BY(m_csFile) = 0;
    std::deque<std::string> m_fileList GUARDED_BY(m_csFile);
    std::deque<std::string> m_zipList GUARDED_BY(m_csFile);
    bool m_bInHead = false;       // the head of a new file is being written
    int64_t m_llLastStampMs = 0;  // time stamp of the last file name, in ms
};

}  // namespace Kavrin

#endif

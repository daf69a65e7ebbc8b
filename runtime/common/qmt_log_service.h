// The runtime log service object behind the QMT_Log* functions. Internal to
// the runtime.
#ifndef QMT_LOG_SERVICE_H
#define QMT_LOG_SERVICE_H

#include <atomic>
#include <deque>

#include "QMT_Log.h"
#include "QMT_Sync.h"

namespace qmt {

class LogService {
public:
    LogService();
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // The one process-wide service, built on first use.
    static LogService& Instance();

    int Start();
    void Stop(bool wait);
    // Copies a line (terminating zero included in length) into the ring.
    int Queue(const char* text, uint32_t length);
    // Writes length bytes to the current file, rotating first when needed.
    int WriteFile(const char* text, uint32_t length);
    void SetFileOutput(bool on, uint8_t cover);

    uint32_t Level() const { return m_dwLevel.load(); }
    void ResetLevel() { m_dwLevel.store(QMT_LOG_LEVEL_INF); }
    void SetConsole(bool on) { m_byConsole.store(on ? 1 : 0); }
    void SetDebugger(bool on) { m_byDebugger.store(on ? 1 : 0); }
    void SetClosed(bool closed) { m_byClosed.store(closed ? 1 : 0); }
    bool AnyOutput() const { return m_byConsole.load() || m_byDebugger.load() || m_byFile.load(); }
    // True when output is on and every other output is off.
    bool IsLastOutput(int32_t output) const
    {
        const std::atomic<uint8_t>* flags[] = {&m_byConsole, &m_byDebugger, &m_byFile};
        for (int32_t i = 0; i < 3; ++i) {
            if ((i == output) != (flags[i]->load() != 0)) return false;
        }
        return true;
    }
    bool IsRunning() const { return m_dwRunning.load() != 0; }

private:
    // A queued line; span also counts the ring's tail that was skipped when the
    // line wrapped to the ring's start, so that the tail stays taken until the
    // line is written.
    struct Entry {
        uint32_t offset;
        uint32_t length;
        uint32_t span;
    };

    static uint32_t WriterProc(void* param);
    void WriterLoop();
    void CloseFileLocked(bool finish) REQUIRES(m_csFile);
    void FileName(char* out, size_t size, bool writing) const REQUIRES(m_csFile);

    std::atomic<uint32_t> m_dwRunning;
    std::atomic<uint32_t> m_dwLevel;
    QMT_MUTEX_T m_csControl ACQUIRED_BEFORE(m_csQueue, m_csFile);
    std::atomic<uint8_t> m_byClosed;
    std::atomic<uint8_t> m_byConsole;
    std::atomic<uint8_t> m_byDebugger;
    std::atomic<uint8_t> m_byFile;
    QMT_HANDLE m_hWriter GUARDED_BY(m_csControl);
    std::atomic<uint32_t> m_dwStop;

    QMT_MUTEX_T m_csQueue;
    char* m_pRing GUARDED_BY(m_csQueue);
    uint32_t m_dwWrite GUARDED_BY(m_csQueue);  // offset of the next free byte
    uint32_t m_dwFree GUARDED_BY(m_csQueue);
    std::deque<Entry> m_queue GUARDED_BY(m_csQueue);

    QMT_MUTEX_T m_csFile;
    QMT_FILE_HANDLE m_hFile GUARDED_BY(m_csFile);
    uint32_t m_dwFileIndex GUARDED_BY(m_csFile);
    uint8_t m_byCover GUARDED_BY(m_csFile);
    uint32_t m_dwMaxFileSize GUARDED_BY(m_csFile);
    char m_szDirectory[QMT_MAX_PATH] GUARDED_BY(m_csFile);
    uint64_t m_ullFileSize GUARDED_BY(m_csFile);
};

// The part of a path after its last slash or backslash.
const char* LogFileNamePart(const char* path);
// Backslashes become slashes and a slash ends the text (an empty text becomes "/").
void LogNormaliseDirectory(char* dir, size_t size);

}  // namespace qmt

#endif

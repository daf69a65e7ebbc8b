// The runtime log service: lines are formatted by the printing thread, queued
// in a ring and written by one writer thread.
#include "qmt_log_service.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "QMT_String.h"
#include "QMT_Thread.h"
#include "QMT_Time.h"
#include "internal/qmt_hooks.h"
#include "qmt_log_file.h"

namespace qmt {

namespace {

// Carries log lines from the printing threads to the console, the debugger and numbered files.
// QMT_LogPrint filters by level and output, starts the writer on demand, formats the line on its
// own stack and lets Queue copy it into the ring; WriterLoop takes lines out in order and passes
// them to whichever outputs are on. One lock serialises start and stop, a second guards the ring
// and a third guards the file, and the first is always taken before the other two. An output must
// be enabled before a print is accepted, and after QMT_LogClose the writer cannot start again
// until QMT_LogOpen.
constexpr uint32_t kWriterStack = 131072;
// The writer polls rather than being signalled, so this bounds how long it sleeps before it looks
// at an empty queue again.
constexpr uint32_t kWriterIdleMs = 5;
constexpr uint32_t kFileCount = 100;  // files per cycle with cover on
// Indexed directly by level once QMT_LogPrint has checked the range, so the order must match the
// level values.
const char* const kLevelNames[] = {"DISABLE", "ERR", "DBG", "INF"};
const char* const kFilePrefix = "qmt_log_";
// Marks the file still being written: qmt_log_1_w.log becomes qmt_log_1.log when it is finished.
const char* const kWritingMark = "_w";
const char* const kFileEnding = ".log";

}  // namespace

// The result points into path itself and lives only as long as it does. "src/a\b.cpp" gives
// "b.cpp", and a path ending in a separator gives an empty text.
const char* LogFileNamePart(const char* path)
{
    const char* part = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') part = p + 1;
    }
    return part;
}

void LogNormaliseDirectory(char* dir, size_t size)
{
    if (size < 2) return;
    // The search stops one byte short of the buffer, so a text without a terminator is cut to fit.
    size_t n = strnlen(dir, size - 1);
    dir[n] = '\0';
    for (size_t i = 0; i < n; ++i) {
        if (dir[i] == '\\') dir[i] = '/';
    }
    // A text that fills the buffer gets no slash: with size 8, seven characters leave room only
    // for the terminator.
    if ((n == 0 || dir[n - 1] != '/') && n + 1 < size) {
        dir[n] = '/';
        dir[n + 1] = '\0';
    }
}

LogService::LogService()
    : m_dwRunning(0),
      m_dwLevel(QMT_LOG_LEVEL_INF),
      m_byClosed(0),
      m_byConsole(0),
      m_byDebugger(0),
      m_byFile(0),
      m_hWriter(QMT_INVALID_THREAD),
      m_dwStop(0),
      m_pRing(nullptr),
      m_dwWrite(0),
      m_dwFree(0),
      m_hFile(QMT_INVALID_FILE),
      m_dwFileIndex(0),
      m_byCover(1),
      m_dwMaxFileSize(0),
      m_szDirectory{},
      m_ullFileSize(0)
{
    QMT_MutexCreate(&m_csControl, 0);
    QMT_MutexCreate(&m_csQueue, 0);
    QMT_MutexCreate(&m_csFile, 0);
}

LogService::~LogService()
{
    // The writer reads the ring: it is waited for before the ring and the
    // locks go, so that lines already queued are written, too.
    Stop(true);
    {
        qmt_lock_guard lock(&m_csFile);
        CloseFileLocked(true);
    }
    // Stop leaves a ring behind when the service is not running, for example after the writer
    // thread could not be created.
    delete[] m_pRing;
    QMT_MutexDestroy(&m_csFile);
    QMT_MutexDestroy(&m_csQueue);
    QMT_MutexDestroy(&m_csControl);
}

LogService& LogService::Instance()
{
    static LogService service;
    return service;
}

int LogService::Start()
{
    qmt_lock_guard control(&m_csControl);
    // Several printing threads may find the service stopped and call this together; the first one
    // starts the writer and the others leave here.
    if (m_dwRunning.load()) return QMT_LOG_OK;
    if (m_byClosed.load()) return QMT_LOG_ERR_STOPPED;
    {
        qmt_lock_guard queue(&m_csQueue);
        if (m_pRing == nullptr) m_pRing = new (std::nothrow) char[QMT_LOG_RING_SIZE];
        if (m_pRing == nullptr) return QMT_LOG_ERR_START;
        m_dwWrite = 0;
        m_dwFree = QMT_LOG_RING_SIZE;
        m_queue.clear();
        m_dwStop.store(0);
        m_dwRunning.store(1);
    }
    // The running flag is already set, so lines can be queued before the writer runs. The writer
    // itself looks only at the stop flag.
    m_hWriter = QMT_Thread_Create(&LogService::WriterProc, this, kWriterStack, 0);
    if (m_hWriter == QMT_INVALID_THREAD) {
        qmt_lock_guard queue(&m_csQueue);
        m_dwRunning.store(0);
        return QMT_LOG_ERR_START;
    }
    return QMT_LOG_OK;
}

void LogService::Stop(bool wait)
{
    qmt_lock_guard control(&m_csControl);
    if (!m_dwRunning.load()) return;
    {
        // Under the queue lock, so that no line is queued once the writer may
        // have seen its last one.
        qmt_lock_guard queue(&m_csQueue);
        m_dwRunning.store(0);
        m_dwStop.store(1);
    }
    bool writerGone = false;
    // The queue lock has been released by now, because the writer needs it to drain the queue. The
    // control lock stays held, which the writer never takes.
    if (wait && m_hWriter != QMT_INVALID_THREAD) writerGone = QMT_Thread_Wait(m_hWriter) == QMT_OK;
    m_hWriter = QMT_INVALID_THREAD;
    // Comes after the wait so that drained lines still reach the file. It also switches file
    // output off, so that output has to be enabled again after a stop, while the console and
    // debugger flags keep their values.
    SetFileOutput(false, 1);
    qmt_lock_guard queue(&m_csQueue);
    m_queue.clear();
    if (writerGone) {
        delete[] m_pRing;
        m_pRing = nullptr;
    } else {
        // A writer still running reads the ring; it is left to the process.
        m_pRing = nullptr;
    }
}

int LogService::Queue(const char* text, uint32_t length)
{
    qmt_lock_guard lock(&m_csQueue);
    if (!m_dwRunning.load() || m_pRing == nullptr) return QMT_LOG_ERR_STOPPED;
    // A quick refusal only: enough free bytes in total may still be split into two pieces that are
    // each too short.
    if (m_dwFree < length) return QMT_LOG_ERR_RING_FULL;
    // Nothing is stored, so starting at 0 makes the whole ring one contiguous piece.
    if (m_queue.empty()) m_dwWrite = 0;
    // Queued lines occupy one circular run from the oldest line's offset up to
    // the write offset; a new line must fit contiguously outside it.
    uint32_t pos;
    uint32_t skipped = 0;
    uint32_t oldest = m_queue.empty() ? 0 : m_queue.front().offset;
    // With lines queued, a write offset equal to the oldest offset means a full ring, hence the
    // strict comparison. Example with 1000 bytes, write offset 900 and oldest 300: a line of 200
    // does not fit the tail of 100, goes to offset 0 and takes a span of 300. A following line of
    // 100 fits exactly at 200, and after it nothing more fits.
    if (m_queue.empty() || m_dwWrite > oldest) {
        uint32_t tail = QMT_LOG_RING_SIZE - m_dwWrite;
        if (length <= tail) {
            pos = m_dwWrite;
        } else if (length <= oldest) {
            pos = 0;
            skipped = tail;
        } else {
            return QMT_LOG_ERR_RING_FULL;
        }
    } else if (m_dwWrite + length <= oldest) {
        pos = m_dwWrite;
    } else {
        return QMT_LOG_ERR_RING_FULL;
    }
    try {
        // The entry is added before the bytes are copied and the space is charged, so a failed
        // allocation takes no ring space. The writer cannot see it early, as the lock is held
        // throughout.
        m_queue.push_back(Entry{pos, length, length + skipped});
    } catch (const std::bad_alloc&) {
        return QMT_LOG_ERR_RING_FULL;
    }
    memcpy(m_pRing + pos, text, length);
    m_dwWrite = pos + length;
    m_dwFree -= length + skipped;
    return QMT_LOG_OK;
}

uint32_t LogService::WriterProc(void* param)
{
    static_cast<LogService*>(param)->WriterLoop();
    return 0;
}

void LogService::WriterLoop()
{
    for (;;) {
        Entry line{};
        const char* text = nullptr;
        bool stop = false;
        {
            qmt_lock_guard lock(&m_csQueue);
            if (m_queue.empty()) {
                // Stop counts only when the queue is empty, which is what makes the writer drain
                // accepted lines before it ends.
                stop = m_dwStop.load() != 0;
            } else {
                line = m_queue.front();
                text = m_pRing + line.offset;
            }
        }
        if (text == nullptr) {
            if (stop) return;
            QMT_Sleep(kWriterIdleMs);
            continue;
        }

        // The line's ring space stays taken until it has been copied out.
        if (m_byConsole.load()) {
            fputs(text, stdout);
            fflush(stdout);
        }
        if (m_byDebugger.load()) QMT_OutputDebugString(text);
        // The terminating zero is counted in length but does not belong in the file.
        if (m_byFile.load()) WriteFile(text, line.length - 1);

        qmt_lock_guard lock(&m_csQueue);
        m_queue.pop_front();
        // Returning span instead of length also frees a skipped tail: 300 bytes for a line of 200
        // that skipped 100.
        m_dwFree += line.span;
    }
}

void LogService::FileName(char* out, size_t size, bool writing) const
{
    if (writing) {
        snprintf(out, size, "%s%s%d%s%s", m_szDirectory, kFilePrefix, (int)(m_dwFileIndex + 1), kWritingMark,
                 kFileEnding);
    } else {
        snprintf(out, size, "%s%s%d%s", m_szDirectory, kFilePrefix, (int)(m_dwFileIndex + 1), kFileEnding);
    }
}

// Closes the open file; finishing renames it to its finished name and moves
// on to the next number.
void LogService::CloseFileLocked(bool finish)
{
    if (m_hFile == QMT_INVALID_FILE) return;
    qmt_logfile::Close(m_hFile);
    m_hFile = QMT_INVALID_FILE;
    m_ullFileSize = 0;
    if (!finish) return;
    char writing[QMT_MAX_PATH * 2];
    char finished[QMT_MAX_PATH * 2];
    // Both names depend on the current index, so they are built before it moves on.
    FileName(writing, sizeof(writing), true);
    FileName(finished, sizeof(finished), false);
    qmt_logfile::Rename(writing, finished);
    // With cover on, index 99 is followed by 0, so file 100 is followed by file 1; otherwise the
    // number keeps growing.
    m_dwFileIndex = m_byCover ? (m_dwFileIndex + 1) % kFileCount : m_dwFileIndex + 1;
}

int LogService::WriteFile(const char* text, uint32_t length)
{
    qmt_lock_guard lock(&m_csFile);
    // The writer tested this flag without the lock. File output may have gone off since, and
    // opening a file now would use an emptied directory.
    if (!m_byFile.load()) return QMT_LOG_OK;
    char writing[QMT_MAX_PATH * 2];
    char finished[QMT_MAX_PATH * 2];
    // Rotation happens before the write, so a line is never split over two files. With a limit of
    // 1000 and 950 bytes written, 50 more still fit and 51 start a new file. A line longer than
    // the limit goes whole into a fresh file.
    if (m_hFile != QMT_INVALID_FILE && m_ullFileSize + length > m_dwMaxFileSize) {
        qmt_logfile::Close(m_hFile);
        m_hFile = QMT_INVALID_FILE;
        m_ullFileSize = 0;
        FileName(writing, sizeof(writing), true);
        FileName(finished, sizeof(finished), false);
        if (qmt_logfile::Rename(writing, finished) != QMT_OK) {
            return QMT_LOG_ERR_FILE;
        }
        m_dwFileIndex = m_byCover ? (m_dwFileIndex + 1) % kFileCount : m_dwFileIndex + 1;
    }
    if (m_hFile == QMT_INVALID_FILE) {
        FileName(writing, sizeof(writing), true);
        FileName(finished, sizeof(finished), false);
        // A finished file that already has this number, from an earlier round or run, gives way
        // once the number is used again.
        qmt_logfile::Remove(finished);
        m_hFile = qmt_logfile::Create(writing);
        if (m_hFile == QMT_INVALID_FILE) {
            QMT_OutputDebug("LogService OpenFile[%s] failed", writing);
            return QMT_LOG_ERR_FILE;
        }
        m_ullFileSize = 0;
    }
    int rc = qmt_logfile::Write(m_hFile, text, length);
    m_ullFileSize += length;
    return rc == QMT_OK ? QMT_LOG_OK : QMT_LOG_ERR_FILE;
}

void LogService::SetFileOutput(bool on, uint8_t cover)
{
    qmt_lock_guard lock(&m_csFile);
    if (on) {
        snprintf(m_szDirectory, sizeof(m_szDirectory), "%s", QMT_LOG_DIRECTORY);
        LogNormaliseDirectory(m_szDirectory, sizeof(m_szDirectory));
        m_dwMaxFileSize = QMT_LOG_FILE_MAX_SIZE;
        qmt_logfile::MakeDirectory(m_szDirectory);
        m_byCover = cover;
        // Set last, when the directory and the size limit are in place. The file itself is opened
        // by the first line written.
        m_byFile.store(1);
    } else {
        // A file closed here is finished like a rotated one, so that the next
        // file output does not replace what it holds.
        CloseFileLocked(true);
        m_byFile.store(0);
        m_szDirectory[0] = '\0';
        m_dwMaxFileSize = 0;
        m_byCover = 1;
    }
}

}  // namespace qmt

using qmt::LogService;

int QMT_LogPrint(int32_t level, const char* file, int32_t line, const char* format, ...)
{
    if (file == nullptr || format == nullptr) return QMT_LOG_ERR_PARAM;
    LogService& service = LogService::Instance();
    // The range is tested while level is still signed, so a negative value never reaches the
    // unsigned comparison or the name table.
    if (level < QMT_LOG_LEVEL_DISABLE || level > QMT_LOG_LEVEL_INF || (uint32_t)level > service.Level()) {
        return QMT_LOG_ERR_LEVEL;
    }
    if (!service.AnyOutput()) return QMT_LOG_ERR_NO_OUTPUT;
    // Only a hint read without a lock: Start checks again under the control lock and Queue under
    // the queue lock.
    if (!service.IsRunning()) {
        int rc = service.Start();
        if (rc != QMT_LOG_OK) return rc;
    }

    QMT_TIME_EXP_T now;
    QMT_ExpTimeFromTimeLocal(QMT_TimeNow(), &now);
    char text[QMT_LOG_LINE_SIZE];
    int prefix = snprintf(text, sizeof(text), "[%04u-%02u-%02u %02u:%02u:%02u.%03u][%s][FILE:%s][LINE:%d] ",
                          (unsigned)(now.tm_year + 1900), (unsigned)(now.tm_mon + 1), (unsigned)now.tm_mday,
                          (unsigned)now.tm_hour, (unsigned)now.tm_min, (unsigned)now.tm_sec,
                          (unsigned)(now.tm_usec / 1000), qmt::kLevelNames[level], qmt::LogFileNamePart(file), line);
    // Room must stay for CR, LF and the terminating zero.
    const int room = QMT_LOG_LINE_SIZE - 3;
    if (prefix < 0 || prefix > room) return QMT_LOG_ERR_FORMAT;
    va_list args;
    va_start(args, format);
    // The size passed includes the terminator. With a line size of 100, room is 97; a prefix of 60
    // leaves 37 characters, so 38 is passed. A message of 37 ends at 97, and CR, LF and zero fill
    // 97 to 99. A longer one is rejected, not cut.
    int message = vsnprintf(text + prefix, (size_t)(room - prefix) + 1, format, args);
    va_end(args);
    if (message < 0 || message > room - prefix) return QMT_LOG_ERR_FORMAT;
    int end = prefix + message;
    text[end] = '\r';
    text[end + 1] = '\n';
    text[end + 2] = '\0';
    return service.Queue(text, (uint32_t)end + 3);
}

int QMT_LogEnable(int32_t output)
{
    LogService& service = LogService::Instance();
    switch (output) {
    case QMT_LOG_OUTPUT_CONSOLE: service.SetConsole(true); break;
    case QMT_LOG_OUTPUT_DEBUGGER: service.SetDebugger(true); break;
    // Cover is off here, so file numbers do not wrap. The writer starts with the next accepted
    // print, not here.
    case QMT_LOG_OUTPUT_FILE: service.SetFileOutput(true, 0); break;
    default: return QMT_LOG_ERR_PARAM;
    }
    return QMT_LOG_OK;
}

int QMT_LogDisable(int32_t output)
{
    // IsLastOutput compares output with positions 0 to 2, so these constants must run in the order
    // console, debugger, file.
    if (output < QMT_LOG_OUTPUT_CONSOLE || output > QMT_LOG_OUTPUT_FILE) return QMT_LOG_ERR_PARAM;
    LogService& service = LogService::Instance();
    // Lines already accepted must not be lost: when this is the last output,
    // the writer drains the queue into it before it goes off.
    if (service.IsLastOutput(output)) service.Stop(true);
    switch (output) {
    case QMT_LOG_OUTPUT_CONSOLE: service.SetConsole(false); break;
    case QMT_LOG_OUTPUT_DEBUGGER: service.SetDebugger(false); break;
    case QMT_LOG_OUTPUT_FILE: service.SetFileOutput(false, 1); break;
    default: return QMT_LOG_ERR_PARAM;
    }
    // A print arriving between the first stop and the cleared flag can start the writer again;
    // this ends it.
    if (!service.AnyOutput()) service.Stop(true);
    return QMT_LOG_OK;
}

int QMT_LogOpen(void)
{
    LogService::Instance().SetClosed(false);
    return QMT_LOG_OK;
}

int QMT_LogClose(void)
{
    LogService& service = LogService::Instance();
    // Set before stopping, so that a print arriving afterwards cannot restart the writer.
    service.SetClosed(true);
    service.Stop(true);
    return QMT_LOG_OK;
}

int QMT_LogResetLevel(void)
{
    LogService::Instance().ResetLevel();
    return QMT_LOG_OK;
}

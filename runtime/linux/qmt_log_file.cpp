// Linux file layer of the runtime log service.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/qmt_log_file.h"

namespace qmt_logfile {

namespace {

// Log lines may carry addresses and device names: no access for others.
constexpr mode_t kDirMode = 0750;
// The process umask can take further bits away from this mode.
constexpr mode_t kFileMode = 0640;

}  // namespace

int MakeDirectory(const char* path)
{
    if (mkdir(path, kDirMode) == 0 || errno == EEXIST) return QMT_OK;
    return QMT_ERROR;
}

// An existing file is emptied but keeps its old permissions, since the mode counts only on
// creation. O_CLOEXEC keeps the descriptor out of programs started by exec.
QMT_FILE_HANDLE Create(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    return fd < 0 ? QMT_INVALID_FILE : (QMT_FILE_HANDLE)fd;
}

// write may accept fewer bytes than asked, so the loop advances by what was taken. After an error,
// part of the data may already be in the file.
int Write(QMT_FILE_HANDLE file, const char* bytes, uint32_t length)
{
    int fd = (int)file;
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return QMT_ERROR;
        }
        bytes += n;
        length -= (uint32_t)n;
    }
    return QMT_OK;
}

void Close(QMT_FILE_HANDLE file)
{
    if (file != QMT_INVALID_FILE) close((int)file);
}

int Rename(const char* from, const char* to) { return rename(from, to) == 0 ? QMT_OK : QMT_ERROR; }

void Remove(const char* path) { unlink(path); }

}  // namespace qmt_logfile

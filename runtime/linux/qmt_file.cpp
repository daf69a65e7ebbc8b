// Files over open(2) and friends. Descriptors are opened close-on-exec.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "QMT_File.h"
#include "qmt_path_limit.h"

namespace {

// Windows reports the end of a file through the thread's last error; the
// same answer is kept per thread from the last read.
thread_local bool t_lastReadAtEnd = false;

// Narrows the handle to a descriptor; call it only after ValidHandle has checked the range.
int Fd(QMT_FILE_HANDLE file) { return (int)file; }

bool ValidHandle(QMT_FILE_HANDLE file)
{
    // The upper bound matters because the handle is narrowed to int later: a larger value could
    // otherwise turn into some other open descriptor.
    if (file == QMT_INVALID_FILE || file < 0 || file > INT32_MAX) {
        errno = EBADF;
        return false;
    }
    return true;
}

// Microseconds since the epoch, with the rest cut off: 2 s and 500,000,999 ns give 2,500,000.
int64_t TimeOf(const struct timespec& ts) { return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000; }

// The bytes one read or write moved, the call made again after a signal; -1 (errno
// set) for a bad handle or buffer, or a failed call.
template <typename Call>
ssize_t Transfer(QMT_FILE_HANDLE file, const void* buffer, uint32_t count, Call fnCall)
{
    if (!ValidHandle(file) || (buffer == nullptr && count > 0)) {
        if (buffer == nullptr) errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = fnCall(Fd(file));
    } while (n < 0 && errno == EINTR);
    return n;
}

// The last step of a move that made the destination: the source goes, or, when it cannot,
// the destination does and the move fails with the source's errno.
int DropSource(const char* source, const char* destination)
{
    if (unlink(source) == 0) return QMT_OK;
    const int saved = errno;
    unlink(destination);
    errno = saved;
    return QMT_ERROR;
}

}  // namespace

// Shared with the directory functions.
namespace qmt_linux {

uint32_t ModeOf(const struct stat& st, bool hidden)
{
    // Read-only means that nobody has a write bit: 0444 is read-only, while 0464 is not, because
    // the group may write. It says nothing about whether this process may write.
    const bool readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    uint32_t mode = readOnly ? QMT_FILE_MODE_READONLY : QMT_FILE_MODE_READWRITE;
    if (hidden) mode |= QMT_FILE_MODE_HIDDEN;
    return mode;
}

void TimesOf(const struct stat& st, QMT_FILE_INFO_T* info)
{
    info->llAccessTime = TimeOf(st.st_atim);
    // st_ctim is the time of the last inode change, so a chmod or rename can move this value
    // forward.
    info->llCreateTime = TimeOf(st.st_ctim);
    info->llWriteTime = TimeOf(st.st_mtim);
}

}  // namespace qmt_linux

QMT_FILE_HANDLE QMT_OpenFile(const char* path, uint32_t openFlags, uint32_t attributes)
{
    return QMT_OpenFileMode(path, openFlags, attributes, 0666);
}

QMT_FILE_HANDLE QMT_OpenFileMode(const char* path, uint32_t openFlags, uint32_t attributes, uint32_t permissions)
{
    if (!qmt_linux::PathFits(path)) return QMT_INVALID_FILE;
    if ((permissions & ~0777u) != 0) {
        errno = EINVAL;
        return QMT_INVALID_FILE;
    }
    // Exclusive opening has a meaning only together with creation, so the flag alone is refused
    // before anything is opened.
    if ((openFlags & QMT_FOPEN_EXCL) && !(openFlags & QMT_FOPEN_CREATE)) {
        errno = EINVAL;
        return QMT_INVALID_FILE;
    }
    int flags = O_CLOEXEC;
    const bool read = (openFlags & QMT_FOPEN_READ) != 0;
    const bool write = (openFlags & QMT_FOPEN_WRITE) != 0;
    // With neither access flag given, the file is opened for reading.
    flags |= (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if (openFlags & QMT_FOPEN_CREATE) {
        flags |= O_CREAT;
        // An exclusive create yields a new, empty file, so a truncate flag given with it is not
        // needed and is ignored.
        if (openFlags & QMT_FOPEN_EXCL) {
            flags |= O_EXCL;
        } else if (openFlags & QMT_FOPEN_TRUNCATE) {
            flags |= O_TRUNC;
        }
    } else if (openFlags & QMT_FOPEN_TRUNCATE) {
        flags |= O_TRUNC;
    }
    // Takes effect only when the file is created: 0666 becomes 0444 before the umask is applied.
    // The descriptor returned by that same call can still write if write access was asked for.
    const mode_t mode = (attributes & QMT_FATTR_READONLY) ? (mode_t)(permissions & ~0222u) : (mode_t)permissions;

    int fd = -1;
    if (openFlags & QMT_FOPEN_UNBUFFERED) {
        // Some file systems (tmpfs) refuse O_DIRECT: open buffered there.
        fd = open(path, flags | O_DIRECT, mode);
        if (fd < 0 && errno == EINVAL) fd = open(path, flags, mode);
    } else {
        fd = open(path, flags, mode);
    }
    if (fd < 0) return QMT_INVALID_FILE;

    if (attributes & QMT_FATTR_DELETE_ON_CLOSE) {
        // The name goes now; the data go with the last descriptor.
        unlink(path);
    }
    // The position moves to the end once, here. O_APPEND is not set, so a later QMT_FileSeek
    // changes where writes land. A target that cannot seek, such as a pipe, makes the open fail.
    if ((openFlags & QMT_FOPEN_APPEND) && lseek(fd, 0, SEEK_END) < 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return QMT_INVALID_FILE;
    }
    return (QMT_FILE_HANDLE)fd;
}

int QMT_CloseFile(QMT_FILE_HANDLE file)
{
    if (!ValidHandle(file)) return QMT_ERROR;
    return close(Fd(file)) == 0 ? QMT_OK : QMT_ERROR;
}

int QMT_ReadFile(QMT_FILE_HANDLE file, void* buffer, uint32_t count, uint32_t* done)
{
    // Cleared before any check, so that a failed call reports zero bytes.
    if (done != nullptr) *done = 0;
    t_lastReadAtEnd = false;
    const ssize_t n = Transfer(file, buffer, count, [&](int fd) { return read(fd, buffer, count); });
    if (n < 0) return QMT_ERROR;
    // Only a read that asked for bytes and got none marks the end. For a 10-byte file read with a
    // count of 64, the first call returns 10 and leaves the flag false; the second returns 0 and
    // sets it.
    if (n == 0 && count > 0) t_lastReadAtEnd = true;
    if (done != nullptr) *done = (uint32_t)n;
    return QMT_OK;
}

// Makes one successful write at most, which may move fewer bytes than asked and still return
// QMT_OK; callers compare the done count with their own.
int QMT_WriteFile(QMT_FILE_HANDLE file, const void* buffer, uint32_t count, uint32_t* done)
{
    if (done != nullptr) *done = 0;
    const ssize_t n = Transfer(file, buffer, count, [&](int fd) { return write(fd, buffer, count); });
    if (n < 0) return QMT_ERROR;
    if (done != nullptr) *done = (uint32_t)n;
    return QMT_OK;
}

int QMT_FileSeek(QMT_FILE_HANDLE file, int64_t offset, int32_t whence, int64_t* position)
{
    if (!ValidHandle(file)) return QMT_ERROR;
    int origin;
    switch (whence) {
    case QMT_SEEK_BEGIN: origin = SEEK_SET; break;
    case QMT_SEEK_CURRENT: origin = SEEK_CUR; break;
    case QMT_SEEK_END: origin = SEEK_END; break;
    default: errno = EINVAL; return QMT_ERROR;
    }
    // Seeking past the end is allowed on regular files and does not grow them until something is
    // written there. On failure the caller's position is left untouched.
    const off_t at = lseek(Fd(file), (off_t)offset, origin);
    if (at < 0) return QMT_ERROR;
    if (position != nullptr) *position = (int64_t)at;
    return QMT_OK;
}

int QMT_FlushFile(QMT_FILE_HANDLE file)
{
    if (!ValidHandle(file)) return QMT_ERROR;
    // Waits until the kernel has handed the file's data and metadata to the device; there is no
    // buffer of the runtime's own to flush.
    return fsync(Fd(file)) == 0 ? QMT_OK : QMT_ERROR;
}

int QMT_DeleteFile(const char* path)
{
    if (!qmt_linux::PathFits(path)) return QMT_ERROR;
    // Removes the name only: a file that is still open keeps its data until the last descriptor
    // closes, and a symbolic link goes without its target.
    return unlink(path) == 0 ? QMT_OK : QMT_ERROR;
}

int QMT_CopyFile(const char* source, const char* destination, BOOL failIfExists)
{
    if (!qmt_linux::PathFits(source) || !qmt_linux::PathFits(destination)) return QMT_ERROR;
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return QMT_ERROR;
    struct stat from;
    const bool statted = fstat(in, &from) == 0;
    // Sources other than regular files are refused with EISDIR, whatever their kind. The error is
    // chosen before close, which could overwrite errno.
    if (!statted || !S_ISREG(from.st_mode)) {
        const int saved = statted ? EISDIR : errno;
        close(in);
        errno = saved;
        return QMT_ERROR;
    }
    // Create first, so that a failed copy removes only a file it made itself.
    bool created = true;
    int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, from.st_mode & 07777);
    if (out < 0 && errno == EEXIST && !failIfExists) {
        created = false;
        // Opened without O_TRUNC on purpose: the contents must survive until the check below has
        // shown that this is not the source itself.
        out = open(destination, O_WRONLY | O_CLOEXEC);
    }
    if (out < 0) {
        const int saved = errno;
        close(in);
        errno = saved;
        return QMT_ERROR;
    }
    // Stays an error until the read loop reaches the end of the source, so each early exit counts
    // as a failure.
    int result = QMT_ERROR;
    int saved = 0;
    struct stat to;
    if (fstat(out, &to) != 0) {
        saved = errno;
    } else if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
        // Copying a file onto itself would truncate it to nothing.
        saved = EINVAL;
    } else if (ftruncate(out, 0) != 0) {
        saved = errno;
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(in, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                saved = errno;
                break;
            }
            if (n == 0) {
                result = QMT_OK;
                break;
            }
            ssize_t off = 0;
            // write may take only part of the block: if 40,000 of 65,536 bytes go out, the next
            // round sends the remaining 25,536 from that offset.
            while (off < n) {
                const ssize_t w = write(out, buffer + off, (size_t)(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) break;
                off += w;
            }
            if (off < n) {
                saved = errno;
                break;
            }
        }
    }
    close(in);
    // Some file systems report a delayed write error only at close, so a finished copy can still
    // fail here. An error that was found earlier is kept instead.
    if (close(out) != 0 && result == QMT_OK) {
        saved = errno;
        result = QMT_ERROR;
    }
    if (result != QMT_OK) {
        // A destination that existed before is not removed, and after a failure it may be empty or
        // hold part of the copy. errno is set last because unlink may change it.
        if (created) unlink(destination);
        errno = saved;
    }
    return result;
}

int QMT_MoveFile(const char* source, const char* destination)
{
    if (!qmt_linux::PathFits(source) || !qmt_linux::PathFits(destination)) return QMT_ERROR;
    // rename(2) would replace an existing destination; the move must not.
    if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0) return QMT_OK;
    // Other errors skip both fallbacks, so an existing destination ends the move with EEXIST from
    // the rename.
    if (errno == EINVAL || errno == ENOSYS) {
        // File system without RENAME_NOREPLACE: a hard link fails on an existing name.
        if (link(source, destination) != 0) return QMT_ERROR;
        return DropSource(source, destination);
    }
    if (errno == EXDEV) {
        // Another file system: copy the file, then remove the source.
        struct stat st;
        // lstat looks at the name itself, so a symbolic link is refused here rather than being
        // replaced by a copy of its target.
        if (lstat(source, &st) != 0) return QMT_ERROR;
        if (!S_ISREG(st.st_mode)) {
            errno = EXDEV;
            return QMT_ERROR;
        }
        // TRUE keeps the rule that a move never replaces an existing destination. The source is
        // removed only after the copy has succeeded.
        if (QMT_CopyFile(source, destination, TRUE) != QMT_OK) return QMT_ERROR;
        return DropSource(source, destination);
    }
    return QMT_ERROR;
}

int QMT_AccessFile(const char* path, int32_t mode)
{
    if (!qmt_linux::PathFits(path)) return QMT_ERROR;
    // Bit 1 would ask for execute permission and is refused, as is anything outside 6: both 3 and
    // 8 give EINVAL.
    if ((mode & 1) != 0 || (mode & ~6) != 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Modes 0, 2, 4 and 6 are F_OK, W_OK, R_OK and both.
    return access(path, mode) == 0 ? QMT_OK : QMT_ERROR;
}

// Answers for the calling thread's most recent QMT_ReadFile, whichever handle that used. Seeks and
// writes do not reset it, so ask directly after the read in question.
int QMT_IsEndOfFile(QMT_FILE_HANDLE file)
{
    if (file == QMT_INVALID_FILE) return 0;
    return t_lastReadAtEnd ? 1 : 0;
}

int QMT_GetFileInfo(QMT_FILE_HANDLE file, QMT_FILE_INFO_T* info)
{
    if (info == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (!ValidHandle(file)) return QMT_ERROR;
    *info = QMT_FILE_INFO_T();
    struct stat st;
    if (fstat(Fd(file), &st) != 0) return QMT_ERROR;
    // The type here names the kind of handle, so directories and block devices count as disk,
    // unlike the types given to directory entries.
    if (S_ISCHR(st.st_mode)) {
        info->dwType = QMT_FILE_TYPE_CHAR;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        info->dwType = QMT_FILE_TYPE_PIPE;
    } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode)) {
        info->dwType = QMT_FILE_TYPE_DISK;
    } else {
        info->dwType = QMT_FILE_TYPE_OTHER;
    }
    // An open descriptor carries no name to test for a leading dot, so the hidden bit is never set
    // here.
    info->dwMode = qmt_linux::ModeOf(st, false);
    // Keeps the low 32 bits of the device number.
    info->dwVolumeSerial = (uint32_t)st.st_dev;
    info->dwLinkCount = (uint32_t)st.st_nlink;
    info->llFileIndex = (int64_t)st.st_ino;
    info->llSize = (int64_t)st.st_size;
    qmt_linux::TimesOf(st, info);
    return QMT_OK;
}

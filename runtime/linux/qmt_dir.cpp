// Directories: creation, removal and enumeration with opendir/readdir.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "QMT_File.h"
#include "qmt_path_limit.h"

namespace qmt_linux {
// Creates and removes directories and walks their entries one record at a time. QMT_OpenDir opens
// the stream and already reads the first entry, QMT_ReadDir hands that one out before it asks
// NextEntry for more, and QMT_CloseDir ends the walk and frees the object. The object holds the
// current record and the pending flag, so each walk has its own state. The mode and time helpers
// declared here fill records in the same way as for open files.
uint32_t ModeOf(const struct stat& st, bool hidden);
void TimesOf(const struct stat& st, QMT_FILE_INFO_T* info);
}  // namespace qmt_linux

namespace {

// Dot names are this platform's hidden entries; "." and ".." are not hidden.
bool IsHiddenName(const char* name) { return name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0; }

// Reads the next entry of the stream into the record; false at the end or on error.
bool NextEntry(QMT_DIR_T* dir)
{
    DIR* stream = (DIR*)dir->hFind;
    // readdir returns null both at the end and on an error, and only a changed errno tells them
    // apart. A plain end is then reported as ENOENT.
    errno = 0;
    struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    QMT_FILE_INFO_T* info = &dir->struCurrent;
    *info = QMT_FILE_INFO_T();
    // The record was just reset, so the last byte stays zero and a name too long for the field is
    // cut but still terminated.
    strncpy(info->szName, entry->d_name, sizeof(info->szName) - 1);

    struct stat st;
    // The name is looked up relative to the open stream, not the current directory, and a symbolic
    // link is described itself rather than its target.
    if (fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            info->dwType = QMT_FILE_TYPE_REPARSE;
        } else if (S_ISDIR(st.st_mode)) {
            info->dwType = QMT_FILE_TYPE_DIR;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            info->dwType = QMT_FILE_TYPE_CHAR;
        } else {
            info->dwType = QMT_FILE_TYPE_FILE;
        }
        info->dwMode = qmt_linux::ModeOf(st, IsHiddenName(entry->d_name));
        info->llSize = (int64_t)st.st_size;
        qmt_linux::TimesOf(st, info);
    } else {
        // Gone since it was listed: report what the listing itself knew.
        switch (entry->d_type) {
        case DT_LNK: info->dwType = QMT_FILE_TYPE_REPARSE; break;
        case DT_DIR: info->dwType = QMT_FILE_TYPE_DIR; break;
        case DT_CHR:
        case DT_BLK: info->dwType = QMT_FILE_TYPE_CHAR; break;
        default: info->dwType = QMT_FILE_TYPE_FILE; break;
        }
        info->dwMode = QMT_FILE_MODE_READWRITE | (IsHiddenName(entry->d_name) ? QMT_FILE_MODE_HIDDEN : 0);
    }
    return true;
}

}  // namespace

int QMT_MakeDir(const char* path) { return QMT_MakeDirMode(path, 0777); }

int QMT_MakeDirMode(const char* path, uint32_t mode)
{
    if (!qmt_linux::PathFits(path)) return QMT_ERROR;
    if ((mode & ~0777u) != 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // The process umask still applies: 0777 under a umask of 022 creates the directory as 0755.
    return mkdir(path, (mode_t)mode) == 0 ? QMT_OK : QMT_ERROR;
}

int QMT_RemoveDir(const char* path)
{
    if (!qmt_linux::PathFits(path)) return QMT_ERROR;
    return rmdir(path) == 0 ? QMT_OK : QMT_ERROR;
}

QMT_DIR_T* QMT_OpenDir(const char* path)
{
    if (!qmt_linux::PathFits(path)) return nullptr;
    QMT_DIR_T* dir = new (std::nothrow) QMT_DIR_T();
    if (dir == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t length = strlen(path);
    memcpy(dir->szPattern, path, length);
    size_t at = length;
    if (length == 0 || (path[length - 1] != '/' && path[length - 1] != '\\')) dir->szPattern[at++] = '/';
    dir->szPattern[at] = '\0';
    // The search is the pattern without its "*": every entry matches it.
    DIR* stream = opendir(dir->szPattern);
    dir->szPattern[at] = '*';
    dir->szPattern[at + 1] = '\0';
    if (stream == nullptr) {
        const int saved = errno;
        delete dir;
        errno = saved;
        return nullptr;
    }
    dir->hFind = stream;
    if (!NextEntry(dir)) {
        // The cleanup calls may change errno, so the reason for the failure is saved around them.
        const int saved = errno;
        closedir(stream);
        delete dir;
        errno = saved;
        return nullptr;
    }
    dir->bFirstPending = TRUE;
    return dir;
}

int QMT_ReadDir(QMT_DIR_T* dir, QMT_FILE_INFO_T* info)
{
    if (dir == nullptr || info == nullptr || dir->hFind == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    // The entry read by QMT_OpenDir is delivered once; without this flag the first entry would be
    // skipped.
    if (dir->bFirstPending) {
        dir->bFirstPending = FALSE;
    } else if (!NextEntry(dir)) {
        return QMT_ERROR;
    }
    *info = dir->struCurrent;
    return QMT_OK;
}

int QMT_CloseDir(QMT_DIR_T* dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (dir->hFind != nullptr) closedir((DIR*)dir->hFind);
    delete dir;
    return QMT_OK;
}

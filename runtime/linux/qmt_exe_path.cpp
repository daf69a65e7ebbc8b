// The executable's full path from /proc/self/exe.
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "QMT_File.h"

// Copies the running program's path to the caller only if it fits whole with its terminator.
// readlink adds no terminator, and a completely filled local buffer is treated as a cut path.
int QMT_GetCurExePath(char* text, int32_t size)
{
    if (text == nullptr || size <= 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    char path[QMT_MAX_PATH];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
    if (n < 0) return QMT_ERROR;
    if (n >= (ssize_t)sizeof(path)) {
        errno = ENAMETOOLONG;
        return QMT_ERROR;
    }
    path[n] = '\0';
    if (n + 1 > size) {
        errno = ENOBUFS;
        return QMT_ERROR;
    }
    memcpy(text, path, (size_t)n + 1);
    return QMT_OK;
}

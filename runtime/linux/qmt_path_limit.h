// The runtime's path length limit: QMT_MAX_PATH bytes with the terminator.
#ifndef QMT_LINUX_PATH_LIMIT_H
#define QMT_LINUX_PATH_LIMIT_H

#include <string.h>

#include <cerrno>

#include "QMT_Types.h"

namespace qmt_linux {

// False (errno set) for a null path or one of QMT_MAX_PATH characters or more.
inline bool PathFits(const char* path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (strnlen(path, QMT_MAX_PATH) >= QMT_MAX_PATH) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace qmt_linux

#endif

// Facts about the process: the module mapping an address (dladdr, then realpath), the
// status text under /proc, and the descriptor limit (RLIMIT_NOFILE).
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "QMT_Process.h"

namespace {

// Answers questions about the running process: which module file holds an address, where its
// status text lies, and how many descriptors it may open. Text results go into a caller's buffer
// whose size counts the terminator, and a result that does not fit fails with ENOBUFS instead of
// being cut. The limit functions exchange QMT_NO_LIMIT for RLIM_INFINITY in both directions.
uint64_t FromRlim(rlim_t value) { return value == RLIM_INFINITY ? QMT_NO_LIMIT : (uint64_t)value; }

rlim_t ToRlim(uint64_t value) { return value == QMT_NO_LIMIT ? RLIM_INFINITY : (rlim_t)value; }

// size must be positive, since the cast would turn a negative one into a huge limit.
int CopyText(const char* from, char* text, int32_t size)
{
    const size_t n = strlen(from);
    if (n + 1 > (size_t)size) {
        errno = ENOBUFS;
        return QMT_ERROR;
    }
    memcpy(text, from, n + 1);
    return QMT_OK;
}

}  // namespace

int QMT_GetAddressModule(const void* addr, char* text, int32_t size)
{
    if (addr == nullptr || text == nullptr || size <= 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    Dl_info info;
    memset(&info, 0, sizeof(info));
    // dladdr reports failure by returning 0 and does not set errno, so that is done here.
    if (dladdr(addr, &info) == 0) {
        errno = ENOENT;
        return QMT_ERROR;
    }
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        text[0] = '\0';
        return QMT_OK;
    }
    char resolved[PATH_MAX + 1] = {0};
    // A file removed since it was mapped keeps the name it was mapped under.
    const char* name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    return CopyText(name, text, size);
}

int QMT_GetProcessStatusPath(char* text, int32_t size)
{
    if (text == nullptr || size <= 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    const int n = snprintf(text, (size_t)size, "/proc/%d/status", (int)getpid());
    // snprintf returns the length without the terminator: "/proc/1/status" has 14 characters, so a
    // size of 14 is too small and 15 fits.
    if (n < 0 || n >= size) {
        text[0] = '\0';
        errno = ENOBUFS;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_GetDescriptorLimit(uint64_t* soft, uint64_t* hard)
{
    if (soft == nullptr || hard == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return QMT_ERROR;
    *soft = FromRlim(limit.rlim_cur);
    *hard = FromRlim(limit.rlim_max);
    return QMT_OK;
}

// The system refuses a soft limit above the hard one.
int QMT_SetDescriptorLimit(uint64_t soft, uint64_t hard)
{
    rlimit limit;
    limit.rlim_cur = ToRlim(soft);
    limit.rlim_max = ToRlim(hard);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? QMT_OK : QMT_ERROR;
}

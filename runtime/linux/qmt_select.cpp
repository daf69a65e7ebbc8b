// Select over the runtime's 64-socket sets, built on poll(): descriptors of
// any value work (a glibc fd_set ends at 1024, and a busy listener passes that).
#include <errno.h>
#include <limits.h>
#include <poll.h>

#include <vector>

#include "QMT_Sync.h"
#include "qmt_deadline.h"

void QMT_FD_ZERO(QMT_FD_SET* set)
{
    if (set != nullptr) set->fd_count = 0;
}

void QMT_FD_SET_ADD(QMT_SOCKET s, QMT_FD_SET* set)
{
    if (set == nullptr) return;
    if (set->fd_count > QMT_FD_SETSIZE) set->fd_count = QMT_FD_SETSIZE;
    for (uint32_t i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < QMT_FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}

void QMT_FD_CLR(QMT_SOCKET s, QMT_FD_SET* set)
{
    if (set == nullptr) return;
    if (set->fd_count > QMT_FD_SETSIZE) set->fd_count = QMT_FD_SETSIZE;
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] != s) continue;
        for (uint32_t j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
        set->fd_count--;
        return;
    }
}

int QMT_FdIsSet(QMT_SOCKET s, QMT_FD_SET* set)
{
    if (set == nullptr) return 0;
    uint32_t count = set->fd_count > QMT_FD_SETSIZE ? QMT_FD_SETSIZE : set->fd_count;
    for (uint32_t i = 0; i < count; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

namespace {

constexpr int kMaxPoll = 3 * QMT_FD_SETSIZE;

// What each set asks of poll, and which results count as ready for it. Read
// and write readiness include errors and hang-ups (the call that follows then
// reports them); the error set stands for urgent data and a failed connect.
constexpr short kReadEvents = POLLIN;
constexpr short kWriteEvents = POLLOUT;
constexpr short kErrorEvents = POLLPRI;
constexpr short kReadReady = POLLIN | POLLHUP | POLLERR;
constexpr short kWriteReady = POLLOUT | POLLHUP | POLLERR;
constexpr short kErrorReady = POLLPRI | POLLERR;

int IndexOf(pollfd* fds, int n, int fd)
{
    for (int i = 0; i < n; ++i)
        if (fds[i].fd == fd) return i;
    return -1;
}

// Adds each socket of the set with its events; false for a socket that
// cannot be a descriptor.
bool Collect(QMT_FD_SET* set, short events, pollfd* fds, int* n)
{
    if (set == nullptr) return true;
    if (set->fd_count > QMT_FD_SETSIZE) set->fd_count = QMT_FD_SETSIZE;
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        QMT_SOCKET s = set->fd_array[i];
        if (s < 0 || s > INT_MAX) return false;
        int at = IndexOf(fds, *n, (int)s);
        if (at < 0) {
            at = (*n)++;
            fds[at].fd = (int)s;
            fds[at].events = 0;
            fds[at].revents = 0;
        }
        fds[at].events |= events;
    }
    return true;
}

// Keeps only the ready sockets of the set; returns how many stayed.
int Filter(QMT_FD_SET* set, short ready, pollfd* fds, int n)
{
    if (set == nullptr) return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->fd_count; ++i) {
        int at = IndexOf(fds, n, (int)set->fd_array[i]);
        if (at >= 0 && (fds[at].revents & ready) != 0) set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
    return (int)kept;
}

int Select(QMT_FD_SET* readSet, QMT_FD_SET* writeSet, QMT_FD_SET* errorSet, const QMT_TIMEVAL* timeout)
{
    pollfd fds[kMaxPoll];
    int n = 0;
    if (!Collect(readSet, kReadEvents, fds, &n) || !Collect(writeSet, kWriteEvents, fds, &n) ||
        !Collect(errorSet, kErrorEvents, fds, &n)) {
        errno = EBADF;
        return -1;
    }
    // As on the original platform, a select without any socket is an error,
    // not a sleep.
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    int waitMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        int64_t ms = (int64_t)timeout->tv_sec * 1000 + ((int64_t)timeout->tv_usec + 999) / 1000;
        waitMs = ms > INT_MAX ? INT_MAX : (int)ms;
    }
    const uint64_t start = qmt_detail::MonotonicMs();
    int rc;
    for (;;) {
        int left = waitMs;
        if (waitMs > 0) {
            uint64_t spent = qmt_detail::MonotonicMs() - start;
            left = spent >= (uint64_t)waitMs ? 0 : waitMs - (int)spent;
        }
        rc = poll(fds, (nfds_t)n, left);
        if (rc >= 0 || errno != EINTR) break;
    }
    if (rc < 0) return -1;
    for (int i = 0; i < n; ++i)
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    if (rc == 0) {
        QMT_FD_ZERO(readSet);
        QMT_FD_ZERO(writeSet);
        QMT_FD_ZERO(errorSet);
        return 0;
    }
    return Filter(readSet, kReadReady, fds, n) + Filter(writeSet, kWriteReady, fds, n) +
           Filter(errorSet, kErrorReady, fds, n);
}

}  // namespace

int QMT_Select(int32_t /*nfds: the sets carry their counts*/, QMT_FD_SET* readSet, QMT_FD_SET* writeSet,
               QMT_FD_SET* errorSet, QMT_TIMEVAL* timeout)
{
    return Select(readSet, writeSet, errorSet, timeout);
}

int QMT_SelectEx(int32_t /*nfds*/, QMT_FD_SET* readSet, QMT_FD_SET* writeSet, QMT_FD_SET* /*errorSet: not waited on*/,
                 QMT_TIMEVAL* timeout)
{
    const uint64_t before = qmt_detail::MonotonicMs();
    int rc = Select(readSet, writeSet, nullptr, timeout);
    if (timeout != nullptr) {
        uint64_t spent = qmt_detail::MonotonicMs() - before;
        if (spent > 0) {
            // The two fields are reduced separately, without a borrow.
            int64_t sec = (int64_t)timeout->tv_sec - (int64_t)(spent / 1000);
            int64_t usec = (int64_t)timeout->tv_usec - (int64_t)(spent % 1000) * 1000;
            timeout->tv_sec = sec > 0 ? (int32_t)sec : 0;
            timeout->tv_usec = usec > 0 ? (int32_t)usec : 0;
        }
    }
    return rc;
}

int QMT_PollRead(const QMT_SOCKET* socks, uint32_t count, uint8_t* ready, uint32_t timeoutMs)
{
    if ((socks == nullptr || ready == nullptr) && count > 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd> fds(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (socks[i] < 0 || socks[i] > INT_MAX) {
            errno = EBADF;
            return -1;
        }
        fds[i].fd = (int)socks[i];
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    const bool infinite = (timeoutMs == QMT_INFINITE);
    const uint64_t deadline = infinite ? 0 : qmt_detail::MonotonicMs() + timeoutMs;
    int rc;
    for (;;) {
        int wait = -1;
        if (!infinite) {
            const uint64_t left = qmt_detail::MsLeft(deadline);
            wait = left > INT_MAX ? INT_MAX : (int)left;
        }
        rc = poll(fds.data(), (nfds_t)count, wait);
        if (rc >= 0 || errno != EINTR) break;
    }
    if (rc < 0) return -1;
    int n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
        n += ready[i];
    }
    return n;
}

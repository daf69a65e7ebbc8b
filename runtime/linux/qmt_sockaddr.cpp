// Translation between the system's address records and the kernel's socket addresses,
// and the two address functions that need the kernel's form.
#include "qmt_sockaddr.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "QMT_Addr.h"
#include "qmt_deadline.h"

namespace qmt_linux {

// Address records and kernel socket addresses share one layout and differ in the IPv6 family
// value, so translation is a copy plus a rewritten family field. These assertions guard that
// assumption, since the copies below use the record lengths on kernel structures. The remaining
// helpers turn socket values into descriptors, map errno, switch blocking mode and poll against a
// fixed deadline. The two public functions at the end build records from raw bytes or from a
// connected socket.
static_assert(sizeof(sockaddr_in) == QMT_ADDR_LEN_IPV4, "IPv4 layout");
static_assert(sizeof(sockaddr_in6) == QMT_ADDR_LEN_IPV6, "IPv6 layout");
static_assert(AF_INET == QMT_AF_INET, "IPv4 family value");

int NativeFamily(int32_t family) { return family == QMT_AF_INET6 ? AF_INET6 : family; }

socklen_t ToNative(const QMT_ADDR_T* addr, sockaddr_storage* out)
{
    std::memset(out, 0, sizeof(*out));
    if (addr->family == QMT_AF_INET) {
        std::memcpy(out, addr, QMT_ADDR_LEN_IPV4);
        reinterpret_cast<sockaddr_in*>(out)->sin_family = AF_INET;
        return QMT_ADDR_LEN_IPV4;
    }
    // Any family other than IPv4 copies the full IPv6 length, so addr must point to a whole
    // record.
    std::memcpy(out, addr, QMT_ADDR_LEN_IPV6);
    out->ss_family = static_cast<sa_family_t>(NativeFamily(addr->family));
    return QMT_ADDR_LEN_IPV6;
}

bool FromNative(const sockaddr* sa, socklen_t len, QMT_ADDR_T* out)
{
    // Checked before the copy, which would otherwise run past the local record; the kernel can
    // report longer addresses, as for Unix sockets.
    if (len > sizeof(QMT_ADDR_T)) return false;
    QMT_ADDR_T a;
    std::memset(&a, 0, sizeof(a));
    std::memcpy(&a, sa, len);
    if (sa->sa_family == AF_INET) {
        a.family = QMT_AF_INET;
    } else if (sa->sa_family == AF_INET6) {
        a.family = QMT_AF_INET6;
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool FdOf(int64_t s, int* fd)
{
    // The range test comes before the narrowing cast; 4294967299 would otherwise become descriptor
    // 3.
    if (s < 0 || s > INT_MAX) {
        errno = EBADF;
        return false;
    }
    *fd = static_cast<int>(s);
    return true;
}

uint32_t ErrnoToStatus(int err)
{
    switch (err) {
    case 0: return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A connect under way counts as would block, so callers test a single status for both.
    case EINPROGRESS: return QMT_ERR_WOULDBLOCK;
    case ECONNRESET: return QMT_ERR_CONNRESET;
    case ETIMEDOUT: return QMT_ERR_TIMEDOUT;
    case ECANCELED: return QMT_ERR_OPERATION_ABORTED;
    default: return static_cast<uint32_t>(err);
    }
}

int SetNonBlocking(int fd, bool nonBlocking)
{
    // The current flags are read first so that the other status flags survive the change.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags) return 0;
    return ::fcntl(fd, F_SETFL, wanted);
}

int PollOne(int fd, short events, uint32_t ms, short* revents)
{
    pollfd p{fd, events, 0};
    const bool infinite = (ms == QMT_INFINITE);
    const uint64_t deadline = infinite ? 0 : qmt_detail::MonotonicMs() + ms;
    for (;;) {
        int wait = -1;
        if (!infinite) {
            const uint64_t left = qmt_detail::MsLeft(deadline);
            // A limit of 3000000000 ms is first cut to 2147483647; when that wait ends, the
            // deadline check below loops for the rest.
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        p.revents = 0;
        const int r = ::poll(&p, 1, wait);
        // The next round recomputes the time left, so repeated signals cannot stretch the wait.
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && !infinite && qmt_detail::MonotonicMs() < deadline) continue;  // waits above INT_MAX ms
        if (revents != nullptr) *revents = p.revents;
        return r;
    }
}

}  // namespace qmt_linux

int QMT_MakeAddrBySockAddr(const void* sockAddr, int32_t length, QMT_ADDR_T* addr)
{
    // A length above the record's size would write past it.
    if (sockAddr == nullptr || addr == nullptr || length <= 0 || length > static_cast<int32_t>(sizeof(QMT_ADDR_T))) {
        return QMT_ERROR;
    }
    QMT_ADDR_T a;
    // A length shorter than the record leaves the remaining fields zero.
    std::memset(&a, 0, sizeof(a));
    std::memcpy(&a, sockAddr, static_cast<size_t>(length));
    if (a.family == AF_INET6) a.family = QMT_AF_INET6;
    *addr = a;
    return QMT_OK;
}

int QMT_GetAddrBySockFd(QMT_SOCKET s, QMT_ADDR_T* local, QMT_ADDR_T* peer)
{
    if (local == nullptr && peer == nullptr) return QMT_ERROR;
    int fd;
    if (!qmt_linux::FdOf(s, &fd)) return QMT_ERROR;
    // One end of the connection through getpeername or getsockname.
    auto read = [fd](int (*call)(int, sockaddr*, socklen_t*), QMT_ADDR_T* out) {
        sockaddr_storage ss;
        socklen_t len = sizeof(ss);
        if (call(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
        if (!qmt_linux::FromNative(reinterpret_cast<sockaddr*>(&ss), len, out)) {
            errno = EAFNOSUPPORT;
            return false;
        }
        return true;
    };
    // The peer is read first: on an unconnected socket the call fails here and local stays
    // untouched. If the local read fails instead, peer has already been filled in.
    if (peer != nullptr && !read(::getpeername, peer)) return QMT_ERROR;
    if (local != nullptr && !read(::getsockname, local)) return QMT_ERROR;
    return QMT_OK;
}

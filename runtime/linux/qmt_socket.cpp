// Sockets over the kernel's socket calls. Sockets are opened close-on-exec and every
// send passes MSG_NOSIGNAL, so a device that hangs up never raises SIGPIPE in the host.
#include "QMT_Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "QMT_Addr.h"
#include "qmt_deadline.h"
#include "qmt_sockaddr.h"

using qmt_linux::FdOf;
using qmt_linux::SetNonBlocking;

// Nearly every call here first turns the socket value into a descriptor, failing with EBADF if it
// cannot be one, then makes one kernel call or a loop around it. Addresses pass through ToNative
// and FromNative on the way in and out. Timed transfers poll first and then use non-blocking
// calls, so the deadline holds even on a blocking socket. Closing, resetting and empty-socket
// notes go through the asynchronous-IO layer, which keeps its own state for bound sockets. The
// signal guard at the end is a begin and end pair around other code. These assertions let command,
// direction and type values reach the kernel untranslated.
static_assert(QMT_FIONREAD == FIONREAD && QMT_FIONBIO == FIONBIO, "ioctl command values");
static_assert(QMT_SHUT_BOTH == SHUT_RDWR && QMT_SHUT_RD == SHUT_RD && QMT_SHUT_WR == SHUT_WR, "shutdown directions");
static_assert(QMT_SOCK_STREAM == SOCK_STREAM && QMT_SOCK_DGRAM == SOCK_DGRAM, "socket types");

namespace {

std::atomic<int> g_startFlag{0};

// The kernel's lengths are int-sized; a larger request is cut, as a short send would be.
size_t Clamp(uint32_t length)
{
    // The limit also keeps byte counts within the int32_t results, so a large transfer cannot come
    // back as a negative number. Callers with more to move must go by the returned count.
    return length > static_cast<uint32_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : length;
}

int SetOpt(QMT_SOCKET s, int level, int name, const void* value, socklen_t len)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return ::setsockopt(fd, level, name, value, len) == 0 ? QMT_OK : QMT_ERROR;
}

int SetIntOpt(QMT_SOCKET s, int level, int name, int value) { return SetOpt(s, level, name, &value, sizeof(value)); }

int GetIntOpt(QMT_SOCKET s, int level, int name, int32_t* value)
{
    int fd;
    // A null pointer is refused without setting errno, unlike a bad descriptor. The caller's value
    // is written only on success.
    if (value == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    int v = 0;
    socklen_t len = sizeof(v);
    if (::getsockopt(fd, level, name, &v, &len) != 0) return QMT_ERROR;
    *value = v;
    return QMT_OK;
}

int SetTimeOpt(int fd, int name, uint32_t ms)
{
    timeval tv{};
    // Split into whole seconds and the remainder in microseconds: 2500 ms becomes 2 s and 500000
    // us.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof(tv));
}

int Membership(QMT_SOCKET s, const QMT_ADDR_T* localIf, const QMT_ADDR_T* group, bool join)
{
    if (localIf == nullptr || group == nullptr) return QMT_ERROR;
    if (group->family == QMT_AF_INET) {
        ip_mreq req{};
        // Both addresses are copied without a byte swap, so the records must hold them in network
        // order. An interface address of zero lets the kernel choose.
        req.imr_multiaddr.s_addr = group->u.v4.addr;
        req.imr_interface.s_addr = localIf->u.v4.addr;
        return SetOpt(s, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req, sizeof(req));
    }
    if (group->family == QMT_AF_INET6) {
        ipv6_mreq req{};
        std::memcpy(&req.ipv6mr_multiaddr, group->u.v6.addr, 16);
        req.ipv6mr_interface = group->u.v6.flowinfo;
        return SetOpt(s, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &req, sizeof(req));
    }
    errno = EAFNOSUPPORT;
    return QMT_ERROR;
}

}  // namespace

int QMT_SocketStartup(void)
{
    // The kernel's sockets need no start; the flag keeps the pairing of the calls.
    g_startFlag.store(1);
    return 0;
}

int QMT_SocketCleanup(void)
{
    g_startFlag.store(0);
    return 0;
}

QMT_SOCKET QMT_CreateSocket(int32_t family, int32_t type, int32_t protocol)
{
    // The close-on-exec flag is part of the creation call; setting it afterwards would leave a gap
    // in which another thread's fork and exec could inherit the socket.
    const int fd = ::socket(qmt_linux::NativeFamily(family), type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? QMT_INVALID_SOCKET : static_cast<QMT_SOCKET>(fd);
}

int QMT_CloseSocket(QMT_SOCKET s, uint32_t shutdownFirst)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    // A plain close would bypass the queue of a bound socket and leave its pending operations
    // without a completion.
    return qmt_asyncio_close_fd(fd, shutdownFirst != 0);
}

int QMT_ShutDown(QMT_SOCKET s, int32_t how)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return ::shutdown(fd, how);
}

int QMT_ResetConnection(QMT_SOCKET s)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return qmt_asyncio_reset_fd(fd);
}

namespace {

// TCP states in which queued bytes may still go out and be acknowledged.
bool CanStillSend(uint8_t state)
{
    // FIN_WAIT2 and TIME_WAIT are left out because the peer has by then acknowledged everything
    // including our FIN; a closed socket sends nothing more.
    return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT || state == TCP_FIN_WAIT1 || state == TCP_CLOSING ||
           state == TCP_LAST_ACK || state == TCP_SYN_SENT || state == TCP_SYN_RECV;
}

}  // namespace

// Polls until the peer has acknowledged all sent bytes, not merely until they left the machine.
// The queue is tested before the time, so a timeout of 0 makes exactly one check. The timeout is
// added as a plain number, with no special case for QMT_INFINITE.
int QMT_WaitSendQueueEmpty(QMT_SOCKET s, uint32_t timeoutMs)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    const uint64_t deadline = qmt_detail::MonotonicMs() + timeoutMs;
    // Short naps first: on a near peer the queue empties within a round trip.
    uint32_t napUs = 200;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return QMT_ERROR;
        // Both tests are needed: bytes of a parked send have not reached the kernel's queue, so
        // its count alone could read 0 too early. This also comes before the state check, so an
        // empty queue on a closed connection is a success.
        if (queued == 0 && !qmt_asyncio_sends_parked(fd)) return QMT_OK;
        // A reset connection keeps its count of unacknowledged bytes: nothing leaves
        // any more, so there is nothing to wait for.
        tcp_info info;
        socklen_t infoLen = sizeof(info);
        // On a socket without TCP_INFO the query fails, and only the queue and the deadline
        // decide.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 && !CanStillSend(info.tcpi_state)) {
            errno = ECONNRESET;
            return QMT_ERROR;
        }
        const uint64_t left = qmt_detail::MsLeft(deadline);
        if (left == 0) {
            errno = ETIMEDOUT;
            return QMT_ERROR;
        }
        // The nap never exceeds the time left: with 3 ms to go it is at most 3000 us.
        const uint64_t napCapUs = left * 1000u;
        ::usleep(static_cast<useconds_t>(napUs < napCapUs ? napUs : napCapUs));
        // Naps run 200, 400, 800 and so on up to 12800 us and stay there, since the doubling stops
        // once the value reaches 10000.
        if (napUs < 10000) napUs *= 2;
    }
}

int QMT_GetSendQueued(QMT_SOCKET s, uint32_t* bytes)
{
    int fd;
    if (bytes == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return QMT_ERROR;
    *bytes = queued > 0 ? static_cast<uint32_t>(queued) : 0u;
    return QMT_OK;
}

int QMT_Bind(QMT_SOCKET s, const QMT_ADDR_T* addr)
{
    int fd;
    if (addr == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    sockaddr_storage ss;
    const socklen_t len = qmt_linux::ToNative(addr, &ss);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
}

int QMT_Listen(QMT_SOCKET s, int32_t backlog)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return ::listen(fd, backlog);
}

QMT_SOCKET QMT_Accept(QMT_SOCKET s, QMT_ADDR_T* peer, uint32_t timeoutMs)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_INVALID_SOCKET;
    // With QMT_INFINITE the poll is skipped and accept4 follows the socket's own blocking mode.
    if (timeoutMs != QMT_INFINITE) {
        short rev = 0;
        const int r = qmt_linux::PollOne(fd, POLLIN, timeoutMs, &rev);
        if (r < 0) return QMT_INVALID_SOCKET;
        if (r == 0 || (rev & POLLIN) == 0) {
            // Tells the three ways of having no connection apart: a closed descriptor gives EBADF,
            // elapsed time ETIMEDOUT, and other events without POLLIN, such as a hang-up, EINVAL.
            errno = (rev & POLLNVAL) != 0 ? EBADF : (r == 0 ? ETIMEDOUT : EINVAL);
            return QMT_INVALID_SOCKET;
        }
    }
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int nfd;
    do {
        // Close-on-exec is not inherited from the listening socket, so it is asked for again here.
        nfd = ::accept4(fd, peer != nullptr ? reinterpret_cast<sockaddr*>(&ss) : nullptr,
                        peer != nullptr ? &len : nullptr, SOCK_CLOEXEC);
    } while (nfd < 0 && errno == EINTR);
    if (nfd < 0) return QMT_INVALID_SOCKET;
    // A peer address the record cannot hold does not cost the connection: the record is zeroed and
    // the socket is still returned.
    if (peer != nullptr && !qmt_linux::FromNative(reinterpret_cast<sockaddr*>(&ss), len, peer)) {
        std::memset(peer, 0, sizeof(*peer));
    }
    return static_cast<QMT_SOCKET>(nfd);
}

int QMT_ConnectWithTimeOut(QMT_SOCKET s, const QMT_ADDR_T* addr, uint32_t timeoutMs)
{
    int fd;
    if (addr == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    sockaddr_storage ss;
    const socklen_t len = qmt_linux::ToNative(addr, &ss);
    // Without a limit the connect uses the socket's own mode, and its flags are left alone.
    if (timeoutMs == QMT_INFINITE) {
        return ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    }

    // The kernel's connect has no timeout argument, so the attempt is started non-blocking and the
    // wait is done by polling.
    if (SetNonBlocking(fd, true) != 0) return QMT_ERROR;
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        err = errno;
        // The kernel reports a connect under way as EINPROGRESS (EINTR: it goes on too).
        if (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
            short rev = 0;
            const int r = qmt_linux::PollOne(fd, POLLOUT, timeoutMs, &rev);
            if (r > 0) {
                // A failed connect also makes the socket writable, so poll alone cannot tell
                // success from failure. SO_ERROR holds the outcome, 0 when connected.
                int soErr = 0;
                socklen_t l = sizeof(soErr);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) {
                    err = errno;
                } else {
                    err = soErr;
                }
            } else if (r == 0) {
                err = ETIMEDOUT;
            } else {
                err = errno;
            }
        }
    }
    // Blocking again whatever happened: callers go on with blocking calls.
    SetNonBlocking(fd, false);
    // errno is set only now because restoring the blocking mode may have overwritten it. After
    // ETIMEDOUT the kernel may still be connecting, so the socket should be closed rather than
    // reused.
    if (err != 0) {
        errno = err;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_JoinMultiCastGroup(QMT_SOCKET s, const QMT_ADDR_T* localIf, const QMT_ADDR_T* group)
{
    return Membership(s, localIf, group, true);
}

int QMT_LeaveMultiCastGroup(QMT_SOCKET s, const QMT_ADDR_T* localIf, const QMT_ADDR_T* group)
{
    return Membership(s, localIf, group, false);
}

int32_t QMT_Send(QMT_SOCKET s, const void* buffer, uint32_t length)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    // Makes a single attempt: it may take fewer bytes than given, and an interrupting signal is
    // reported to the caller as EINTR.
    return static_cast<int32_t>(::send(fd, buffer, Clamp(length), MSG_NOSIGNAL));
}

int32_t QMT_SendNow(QMT_SOCKET s, const void* buffer, uint32_t length)
{
    int fd;
    if (buffer == nullptr && length > 0) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    for (;;) {
        const ssize_t n = ::send(fd, buffer, Clamp(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int32_t>(n);
        if (errno == EINTR) continue;
        // A full queue returns 0 and not an error, so the caller keeps its data and tries again
        // later; QMT_ERROR means a real failure.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : QMT_ERROR;
    }
}

int32_t QMT_Recv(QMT_SOCKET s, void* buffer, uint32_t length)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return static_cast<int32_t>(::recv(fd, buffer, Clamp(length), 0));
}

int32_t QMT_RecvNoWait(QMT_SOCKET s, void* buffer, uint32_t length)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    ssize_t n;
    do {
        n = ::recv(fd, buffer, Clamp(length), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Nothing waiting comes back negative with EAGAIN, which keeps it apart from 0, the end of the
    // stream.
    return static_cast<int32_t>(n);
}

// Reads once without blocking and can report two more things: how many bytes remain queued,
// through queued, and to the asynchronous-IO layer that the socket was found empty. A queued value
// of -1 means unknown.
int32_t QMT_RecvStreamNoWait(QMT_SOCKET s, void* buffer, uint32_t length, int32_t* queued, int32_t noteEmpty)
{
    int fd;
    if (queued != nullptr) *queued = -1;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    const size_t want = Clamp(length);
    // Must be taken before the receive: an edge that arrives between the read and the note then
    // shows as a change since the mark, and no wake-up is lost.
    const uint32_t mark = noteEmpty != 0 ? qmt_asyncio_recv_mark(fd) : 0u;
    ssize_t n;
    int behind = -1;
    if (queued == nullptr) {
        do {
            n = ::recv(fd, buffer, want, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
    } else {
        // With TCP_INQ on, the receive itself tells what is left: no FIONREAD after it.
        iovec iov{buffer, want};
        // The kernel writes a control header here and CMSG_FIRSTHDR reads it in place, so a plain
        // char array needs the alignment.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        do {
            // Reset on each attempt, because recvmsg uses these fields for output as well as
            // input.
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                // The length test makes sure the message really carries an int before it is copied
                // out.
                if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                    std::memcpy(&behind, CMSG_DATA(c), sizeof(behind));
                }
            }
        }
        *queued = behind;
    }
    // Kept because the note below may change errno, while the caller needs the one from the
    // receive.
    const int err = errno;
    // A stream receive that got fewer bytes than it asked for, or nothing, or was told
    // nothing is left, found the socket empty.
    const bool empty = n < 0 ? (err == EAGAIN || err == EWOULDBLOCK)
                             : n > 0 && (behind == 0 || (behind < 0 && static_cast<size_t>(n) < want));
    // A mark of 0 means the caller did not ask or the socket was never bound, so there is nobody
    // to tell.
    if (mark != 0) qmt_asyncio_note_empty(fd, empty ? mark : 0);
    errno = err;
    return static_cast<int32_t>(n);
}

// Needed once before QMT_RecvStreamNoWait can fill in queued; without it that value stays -1.
int QMT_SetRecvQueuedHint(QMT_SOCKET s, int32_t on) { return SetIntOpt(s, SOL_TCP, TCP_INQ, on != 0 ? 1 : 0); }

int32_t QMT_SendTo(QMT_SOCKET s, const void* buffer, uint32_t length, const QMT_ADDR_T* to)
{
    int fd;
    if (to == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    sockaddr_storage ss;
    const socklen_t len = qmt_linux::ToNative(to, &ss);
    return static_cast<int32_t>(
        ::sendto(fd, buffer, Clamp(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len));
}

int32_t QMT_RecvFrom(QMT_SOCKET s, void* buffer, uint32_t length, QMT_ADDR_T* from)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    const ssize_t n = ::recvfrom(fd, buffer, Clamp(length), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    // A sender whose address does not fit the record is zeroed, and the received data is still
    // returned.
    if (n >= 0 && from != nullptr && !qmt_linux::FromNative(reinterpret_cast<sockaddr*>(&ss), len, from)) {
        std::memset(from, 0, sizeof(*from));
    }
    return static_cast<int32_t>(n);
}

// Returns the number of bytes sent, also when time ran out or the connection failed part way: with
// 10 to send and 6 taken before the deadline, the result is 6. The caller must compare the result
// with length, since a failure in the transfer does not return QMT_ERROR.
int32_t QMT_Sendn(QMT_SOCKET s, const void* buffer, uint32_t length, uint32_t timeoutMs)
{
    int fd;
    if (buffer == nullptr && length > 0) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    const size_t total = Clamp(length);
    const bool infinite = (timeoutMs == QMT_INFINITE);
    // One deadline for the whole transfer, however the waits and sends split it.
    const uint64_t deadline = infinite ? 0 : qmt_detail::MonotonicMs() + timeoutMs;
    const char* p = static_cast<const char*>(buffer);
    size_t sent = 0;
    while (sent < total) {
        const uint32_t wait = infinite ? QMT_INFINITE : static_cast<uint32_t>(qmt_detail::MsLeft(deadline));
        short rev = 0;
        const int r = qmt_linux::PollOne(fd, POLLOUT, wait, &rev);
        if (r < 0) break;
        if (r == 0) break;
        // Non-blocking even on a blocking socket: one large send must not outlast the deadline.
        const ssize_t n = ::send(fd, p + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 1) {
            // Room reported by poll can be gone by the time of the send, so this goes back to
            // polling; the deadline still bounds the loop.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(sent);
}

// Fills the whole buffer or stops at the deadline with what has arrived. Unlike QMT_Sendn, an
// error or a closed peer gives QMT_ERROR even after some bytes were read, and their count is not
// reported.
int32_t QMT_Recvn(QMT_SOCKET s, void* buffer, uint32_t length, uint32_t timeoutMs)
{
    int fd;
    if (buffer == nullptr && length > 0) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    const size_t total = Clamp(length);
    const bool infinite = (timeoutMs == QMT_INFINITE);
    const uint64_t deadline = infinite ? 0 : qmt_detail::MonotonicMs() + timeoutMs;
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < total) {
        const uint32_t wait = infinite ? QMT_INFINITE : static_cast<uint32_t>(qmt_detail::MsLeft(deadline));
        short rev = 0;
        const int r = qmt_linux::PollOne(fd, POLLIN, wait, &rev);
        if (r < 0) return QMT_ERROR;
        if (r == 0) break;  // time is up: what arrived so far
        const ssize_t n = ::recv(fd, p + got, total - got, MSG_DONTWAIT);
        if (n < 1) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // Reached also when recv returns 0: the peer closed before the requested length was
            // complete.
            return QMT_ERROR;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(got);
}

// Waits once and makes one receive, so any amount from 1 byte up counts as success.
int32_t QMT_RecvWithTimeOut(QMT_SOCKET s, void* buffer, uint32_t length, uint32_t timeoutMs)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    short rev = 0;
    const int r = qmt_linux::PollOne(fd, POLLIN, timeoutMs, &rev);
    if (r < 1) {
        if (r == 0) errno = ETIMEDOUT;
        return QMT_ERROR;
    }
    const ssize_t n = ::recv(fd, buffer, Clamp(length), 0);
    // An orderly close by the peer, which recv reports as 0, becomes QMT_ERROR too.
    return n < 1 ? QMT_ERROR : static_cast<int32_t>(n);
}

int QMT_SetNonBlock(QMT_SOCKET s, int32_t nonBlocking)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    return SetNonBlocking(fd, nonBlocking != 0) == 0 ? QMT_OK : QMT_ERROR;
}

int QMT_IoCtl(QMT_SOCKET s, uint32_t command, uint32_t* argument)
{
    int fd;
    if (argument == nullptr) return QMT_ERROR;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    // The command must be one whose argument is an int, since the kernel reads and writes this
    // local. The value goes back to the caller only on success.
    int v = static_cast<int>(*argument);
    if (::ioctl(fd, static_cast<unsigned long>(command), &v) != 0) return QMT_ERROR;
    *argument = static_cast<uint32_t>(v);
    return QMT_OK;
}

int QMT_SetReuseAddr(QMT_SOCKET s, int32_t on) { return SetIntOpt(s, SOL_SOCKET, SO_REUSEADDR, on != 0 ? 1 : 0); }

int QMT_SetNoDelay(QMT_SOCKET s, int32_t on) { return SetIntOpt(s, IPPROTO_TCP, TCP_NODELAY, on != 0 ? 1 : 0); }

int QMT_SetRecvLowWater(QMT_SOCKET s, uint32_t bytes)
{
    // Brought into the range 1 to INT_MAX before the cast; 3000000000 would otherwise turn
    // negative.
    return SetIntOpt(s, SOL_SOCKET, SO_RCVLOWAT, bytes == 0 ? 1 : bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes));
}

int QMT_SetBroadcast(QMT_SOCKET s) { return SetIntOpt(s, SOL_SOCKET, SO_BROADCAST, 1); }

int QMT_LingerOn(QMT_SOCKET s, uint16_t seconds)
{
    // For TCP, close then waits up to this many seconds for unsent data; with 0 seconds it drops
    // the data and sends a reset.
    linger l{1, seconds};
    return SetOpt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

int QMT_LingerOff(QMT_SOCKET s)
{
    linger l{0, 0};
    return SetOpt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// A size of 0 leaves that buffer as it is. Both settings are tried even if the first fails, so
// QMT_ERROR can mean that one of them took effect.
int QMT_SetBuffSize(QMT_SOCKET s, uint32_t sendSize, uint32_t recvSize)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    int result = QMT_OK;
    if (recvSize != 0) {
        const int v = recvSize > INT_MAX ? INT_MAX : static_cast<int>(recvSize);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) != 0) result = QMT_ERROR;
    }
    if (sendSize != 0) {
        const int v = sendSize > INT_MAX ? INT_MAX : static_cast<int>(sendSize);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v)) != 0) result = QMT_ERROR;
    }
    return result;
}

// Linux reports twice the size that was set, to cover its own bookkeeping: a request for 65536, if
// within the system's limit, reads back as 131072. Either pointer may be null, and each is written
// if its own query succeeded.
int QMT_GetBuffSize(QMT_SOCKET s, uint32_t* sendSize, uint32_t* recvSize)
{
    int32_t r = 0, w = 0;
    const int a = GetIntOpt(s, SOL_SOCKET, SO_RCVBUF, &r);
    const int b = GetIntOpt(s, SOL_SOCKET, SO_SNDBUF, &w);
    if (a == QMT_OK && recvSize != nullptr) *recvSize = static_cast<uint32_t>(r);
    if (b == QMT_OK && sendSize != nullptr) *sendSize = static_cast<uint32_t>(w);
    return (a == QMT_OK && b == QMT_OK) ? QMT_OK : QMT_ERROR;
}

int QMT_SetTimeOut(QMT_SOCKET s, uint32_t sendTimeoutMs, uint32_t recvTimeoutMs)
{
    int fd;
    if (!FdOf(s, &fd)) return QMT_ERROR;
    int result = QMT_OK;
    // Zero means leave unchanged here, although the kernel itself reads a zero timeout as no
    // limit, so this call cannot remove a timeout already set.
    if (recvTimeoutMs != 0 && SetTimeOpt(fd, SO_RCVTIMEO, recvTimeoutMs) != 0) result = QMT_ERROR;
    if (sendTimeoutMs != 0 && SetTimeOpt(fd, SO_SNDTIMEO, sendTimeoutMs) != 0) result = QMT_ERROR;
    return result;
}

int QMT_SetTTL(QMT_SOCKET s, int32_t ttl) { return SetIntOpt(s, IPPROTO_IP, IP_TTL, ttl); }
// IPv6 keeps its hop limit under its own level and option, so the function must match the family
// of the socket.
int QMT_SetTTL6(QMT_SOCKET s, int32_t hops) { return SetIntOpt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops); }
int QMT_SetMultiCastTTL(QMT_SOCKET s, int32_t ttl) { return SetIntOpt(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl); }
int QMT_SetMultiCastTTL6(QMT_SOCKET s, int32_t hops) { return SetIntOpt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops); }
int QMT_GetTTL(QMT_SOCKET s, int32_t* ttl) { return GetIntOpt(s, IPPROTO_IP, IP_TTL, ttl); }
int QMT_GetTTL6(QMT_SOCKET s, int32_t* hops) { return GetIntOpt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops); }
int QMT_SetTOS(QMT_SOCKET s, int32_t tos) { return SetIntOpt(s, IPPROTO_IP, IP_TOS, tos); }
int QMT_GetTOS(QMT_SOCKET s, int32_t* tos) { return GetIntOpt(s, IPPROTO_IP, IP_TOS, tos); }

// ---- SIGPIPE guard ---------------------------------------------------------------------

static_assert(sizeof(sigset_t) <= sizeof(((QMT_SIGPIPE_GUARD*)nullptr)->mask), "guard holds a signal set");

// Blocks SIGPIPE for the calling thread and remembers the earlier mask in the guard. End must run
// on the same thread with the same guard, because signal masks belong to threads.
void QMT_SigPipeGuardBegin(QMT_SIGPIPE_GUARD* guard)
{
    if (guard == nullptr) return;
    guard->active = 0;
    guard->wasPending = 0;
    sigset_t pending;
    sigemptyset(&pending);
    // Looked at before the guarded code runs; afterwards a SIGPIPE of the host's could not be told
    // from one raised inside the guard.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) guard->wasPending = 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t* old = reinterpret_cast<sigset_t*>(guard->mask);
    // Set only once the old mask is stored, so that End never restores a mask that was not saved.
    if (pthread_sigmask(SIG_BLOCK, &block, old) == 0) guard->active = 1;
}

void QMT_SigPipeGuardEnd(QMT_SIGPIPE_GUARD* guard)
{
    if (guard == nullptr || !guard->active) return;
    // Cleared at once, so a second End on the same guard does nothing.
    guard->active = 0;
    // The guarded call's errno must survive the signal calls below, which can set it themselves.
    const int savedErrno = errno;
    if (!guard->wasPending) {
        // Take back the one our call raised; one that was pending before stays the host's.
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            const struct timespec zero = {0, 0};
            // The zero timeout takes the pending signal without sleeping, and only an interruption
            // repeats it. This must happen while SIGPIPE is still blocked; restoring the mask
            // first would deliver it, and its default action ends the process.
            while (sigtimedwait(&only, nullptr, &zero) == -1 && errno == EINTR) {}
        }
    }
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(guard->mask), nullptr);
    errno = savedErrno;
}

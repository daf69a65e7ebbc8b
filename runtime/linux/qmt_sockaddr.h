// Socket-boundary helpers of the Linux runtime: family and address translation between
// the system's records (families 2 and 23) and the kernel's, descriptor checks, errno
// to status mapping and poll waits. Private to runtime/linux.
#ifndef QMT_LINUX_SOCKADDR_H
#define QMT_LINUX_SOCKADDR_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "QMT_Types.h"

namespace qmt_linux {

// QMT_AF_INET6 becomes AF_INET6; other values pass unchanged (AF_INET is 2 on both).
int NativeFamily(int32_t family);

// Record to kernel address; the length is 16 for family 2 and 28 for any other.
socklen_t ToNative(const QMT_ADDR_T* addr, sockaddr_storage* out);

// Kernel address to record (AF_INET6 becomes 23); false for a family the record
// cannot hold or a length above its 28 bytes.
bool FromNative(const sockaddr* sa, socklen_t len, QMT_ADDR_T* out);

// The descriptor of a socket value; false (errno EBADF) when it cannot be one.
bool FdOf(int64_t s, int* fd);

// errno as the upper layers compare it: would block 10035, reset 10054, timed out
// 10060, cancelled 995; other values pass through.
uint32_t ErrnoToStatus(int err);

// Sets or clears O_NONBLOCK (no call when it is as wanted); 0, or -1 with errno.
int SetNonBlocking(int fd, bool nonBlocking);

// poll() on one descriptor for up to ms (QMT_INFINITE: no limit), resumed after
// signals within the same deadline. The poll result; revents in *revents.
int PollOne(int fd, short events, uint32_t ms, short* revents);

}  // namespace qmt_linux

// Closes a socket through the asynchronous-IO layer: a bound socket leaves its queue and
// its pending operations complete as cancelled. The close result.
int qmt_asyncio_close_fd(int fd, bool shutdownFirst);
/* Disconnects a TCP socket (a reset goes out), under its state lock when it is bound. */
int qmt_asyncio_reset_fd(int fd);
/* True while a send posted on a bound socket waits for room in the kernel's queue. */
bool qmt_asyncio_sends_parked(int fd);
/* Taken before a stream read of the socket: what its queue has served so far (0 for a
 * socket never bound). */
uint32_t qmt_asyncio_recv_mark(int fd);
/* That read left the socket empty (mark from qmt_asyncio_recv_mark), or 0: it did not.
 * The next zero-byte receive posted from a callback of the socket's queue then waits for
 * the socket's next edge without re-arming, unless an edge was served since the mark. */
void qmt_asyncio_note_empty(int fd, uint32_t mark);

#endif

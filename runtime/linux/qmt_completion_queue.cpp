// Completion-port semantics over epoll.
//
// A queue ("port") is a few epoll sets and a completion FIFO. The queue's workers wait in
// epoll themselves, each on one set: the worker that an edge wakes does the socket calls
// and runs the callbacks of what finished, with no thread in between (of every edge that
// is ready on its set by then, up to a few, in their order). What finishes
// elsewhere (a post tried at once, a cancellation, a notification) goes to the FIFO, which
// every worker looks at before it waits; a doorbell eventfd in each set wakes a waiting
// worker for it. A descriptor is in the set of its number modulo the count: one set
// waited on by every worker would have them queue on its lock.
//
// Each bound descriptor has a state record (lock, generation, pending-read and
// pending-write lists); the epoll data points at that record, never at the bare number,
// since the kernel hands a closed number out again at once. Every call on a bound
// descriptor runs under its state lock, and closing or unbinding completes the pending
// operations as cancelled under the same lock, so an old operation can never touch a
// connection that took over the number.
//
// An operation is tried at once when its direction is idle (a result goes to the FIFO,
// so the callback never runs inside the posting call) and parked on EAGAIN; the worker an
// edge wakes retries the head of a list. A non-empty list therefore always means its
// head last saw EAGAIN, or is a stream receive a callback posted (parked untried, so that
// its connection queues behind the others that are ready), and an edge is still to come.
// A worker looks at its set now and then even while the FIFO has work, so that edges are
// not left waiting behind a FIFO that never empties.
//
// Registrations are one-shot: an edge disarms the descriptor, and what is parked later
// re-arms it. A stream whose link reads the socket itself and notes that its last read
// left it empty (QMT_RecvStreamNoWait) keeps an armed edge-triggered registration
// instead, so that its next zero-byte receive is parked with no system call; every edge
// served counts, a note made before the last edge does not hold, and none holds once an
// edge reported the end (a read stops short at it, and it is not reported again).
//
// A descriptor's receives may be held back for a while (QMT_AsyncIO_HoldRecv): its reads
// are not armed until then, and the port keeps the due times in a heap that the workers
// look at between records; one worker waiting in epoll wakes for the earliest.
#include "QMT_AsyncIO.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include "QMT_Addr.h"
#include "QMT_String.h"
#include "QMT_Sync.h"
#include "internal/qmt_asyncio_internal.h"
#include "internal/qmt_scope_exit.h"
#include "internal/qmt_hooks.h"
#include "internal/qmt_pthread_locks.h"
#include "qmt_deadline.h"
#include "qmt_sockaddr.h"

namespace {

struct Port;
struct SQMT_IOCPINFO;

enum : uint8_t { kFromHeap = 0, kFromStore = 1 };

// The operation record. The first block mirrors what the system reports on completion;
// the rest is what the emulation needs to run the call itself.
struct IO_DATA_EX {
    IO_DATA_EX* next;  // FIFO, pending list or free list
    uint32_t status;   // completion status (errno already mapped)
    uint32_t bytes;    // bytes transferred

    uint32_t op;
    UINT_PTR user;
    QMT_SOCKET acceptSock;
    QMT_ADDR_T* peerAddr;
    uint32_t postedValue;
    SQMT_IOCPINFO* queue;
    QMT_ASYNCIO_CALLBACK callback;
    uint32_t workerIndex;

    uint64_t stopTicket;
    Port* port;
    int fd;
    uint32_t generation;
    uint8_t* buf;
    uint32_t len;
    uint32_t done;  // bytes sent so far; for a connect, 1 once it is under way
    QMT_ADDR_T to;
    uint8_t origin;  // survives the zero fill
};

// Per-descriptor state; lives in a table indexed by the descriptor number and is reused
// for that number, so epoll may point at it for as long as the process runs.
struct FdState {
    pthread_mutex_t lock;
    int fd;
    uint32_t generation GUARDED_BY(lock);
    bool bound GUARDED_BY(lock);
    bool pollable GUARDED_BY(lock);
    // The registration stays armed after an edge (edge-triggered, not one-shot): for a
    // stream whose link reads itself and says when it left the socket empty.
    bool persistent GUARDED_BY(lock);
    // An edge reported the end or an error: a read that stops short at them does not
    // say the socket is empty, and no edge comes for them again.
    bool endSeen GUARDED_BY(lock);
    // what its registration may report (EPOLLIN, EPOLLOUT); covers what is parked
    uint32_t armed GUARDED_BY(lock);
    // Edges served (and binds, unbinds): a read's note of an empty socket holds only while
    // this is unchanged. Changed under the lock, read without it by the reader. 32 bits
    // (one word per descriptor): a read and the post after it are never 2^32 edges apart.
    std::atomic<uint32_t> edges;
    // edges + 1 as it was before the last stream read that left the socket empty; 0: none
    // (also where edges + 1 wraps: that note is only lost).
    std::atomic<uint32_t> emptyAt;
    Port* port GUARDED_BY(lock);
    int set GUARDED_BY(lock);  // index of its set in the port, while bound
    dev_t dev GUARDED_BY(lock);
    ino_t ino GUARDED_BY(lock);
    IO_DATA_EX* rHead GUARDED_BY(lock);
    IO_DATA_EX* rTail GUARDED_BY(lock);
    IO_DATA_EX* wHead GUARDED_BY(lock);
    IO_DATA_EX* wTail GUARDED_BY(lock);
    uint64_t readsHeldUntil GUARDED_BY(lock);  // monotonic ms before which its reads are not armed; 0: none
};

// The "completion port". Shared by the queue's handle and its workers; the last one
// to let go frees it (and closes the set), so a worker abandoned by destruction can
// still finish safely and never waits on a number handed out again.
constexpr int kMaxSets = 16;
constexpr uint32_t kDescriptorEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET | EPOLLONESHOT;

struct EventSet {
    int epfd = -1;
    int bellfd = -1;  // the doorbell: written when the FIFO has work and a worker waits here
    int polling = 0;  // workers in epoll_wait on it; under fifoLock
};

constexpr uint64_t kNoHold = UINT64_MAX;
// A worker that waits for edges while receives are held looks at the heap at least this
// often (a hold made later may fall due before the one it woke for).
constexpr uint64_t kHoldLookMs = 50;

struct HeldRead {
    uint64_t due;
    FdState* st;
    uint32_t generation;  // a hold of a descriptor closed since has nothing to let go
};

// The heap's order: the earliest due time on top.
inline bool DueLater(const HeldRead& a, const HeldRead& b) { return a.due > b.due; }

struct Port {
    EventSet sets[kMaxSets];
    int setCount = 0;
    std::atomic<int> nextWorkerSet{0};
    pthread_mutex_t fifoLock;
    IO_DATA_EX* head GUARDED_BY(fifoLock) = nullptr;
    IO_DATA_EX* tail GUARDED_BY(fifoLock) = nullptr;
    bool rung GUARDED_BY(fifoLock) = false;  // a doorbell not yet answered
    int nextBell GUARDED_BY(fifoLock) = 0;   // where the search for a waiting worker starts
    std::atomic<int> refs{1};
    pthread_mutex_t holdLock;
    std::vector<HeldRead> holds GUARDED_BY(holdLock);  // a heap by due time
    std::atomic<uint64_t> nextHoldDue{kNoHold};        // its top, kNoHold when empty
    std::atomic<bool> holdKeeper{false};               // a waiting worker wakes for the top
};

// The queue record.
struct SQMT_IOCPINFO {
    Port* port;
    int32_t workers;
    pthread_t* threads;
    bool* started;
    sem_t* sems;
    IO_DATA_EX** stops;  // one stop record per worker, made with the queue
};

constexpr int kMaxFd = 1 << 20;
constexpr int kChunkBits = 10;
constexpr int kChunkSize = 1 << kChunkBits;
constexpr int kChunks = kMaxFd / kChunkSize;

// Process-wide state. The stop-record lock exists from load; the queue-table and
// operation-record locks are created by qmt_asyncio_setup_locks.
std::atomic<bool> g_locksCreated{false};
// Binds and posts only read the queue table and run side by side; creating and
// destroying a queue change it and wait for them.
// Order: g_setupLock, g_tableLock, a descriptor's state lock, a port's FIFO lock; the
// record, stop-record and chunk locks are leaves.
// (QMT_MUTEX_T and TableLock name the pthread types as capabilities, so that the
// analysis checks the order.)
typedef pthread_rwlock_t TableLock CAPABILITY("rwlock");
QMT_MUTEX_T g_recLock;
QMT_MUTEX_T g_stopLock = PTHREAD_MUTEX_INITIALIZER;
QMT_MUTEX_T g_chunkLock = PTHREAD_MUTEX_INITIALIZER;
TableLock g_tableLock ACQUIRED_BEFORE(g_recLock, g_chunkLock);
QMT_MUTEX_T g_setupLock ACQUIRED_BEFORE(g_tableLock, g_recLock, g_chunkLock) = PTHREAD_MUTEX_INITIALIZER;

std::map<Port*, SQMT_IOCPINFO*>* g_queues PT_GUARDED_BY(g_tableLock) = nullptr;
std::unordered_set<uint64_t>* g_stopSet PT_GUARDED_BY(g_stopLock) = nullptr;
uint64_t g_nextTicket GUARDED_BY(g_stopLock) = 1;
std::atomic<int> g_livePorts{0};
std::atomic<FdState*> g_chunks[kChunks];

// Operation-record supply, under g_recLock.
struct Ring {
    uint32_t head;
    uint32_t tail;
    uint32_t count;
    IO_DATA_EX* slots[QMT_ASYNCIO_PREMEM_SIZE];
};
bool g_preMem GUARDED_BY(g_recLock) = false;
bool g_useRing GUARDED_BY(g_recLock) = false;
IO_DATA_EX* g_block GUARDED_BY(g_recLock) = nullptr;
uint32_t g_blockCount GUARDED_BY(g_recLock) = 0;
Ring* g_ring PT_GUARDED_BY(g_recLock) = nullptr;
IO_DATA_EX* g_listHead GUARDED_BY(g_recLock) = nullptr;
IO_DATA_EX* g_listTail GUARDED_BY(g_recLock) = nullptr;
uint32_t g_listCount GUARDED_BY(g_recLock) = 0;

void EnsureLocks()
{
    if (!g_locksCreated.load(std::memory_order_acquire)) qmt_asyncio_setup_locks();
}

void Append(IO_DATA_EX*& head, IO_DATA_EX*& tail, IO_DATA_EX* rec)
{
    rec->next = nullptr;
    if (tail != nullptr) {
        tail->next = rec;
    } else {
        head = rec;
    }
    tail = rec;
}

// ---- operation records --------------------------------------------------------------

void ClearRecord(IO_DATA_EX* rec)
{
    const uint8_t origin = rec->origin;
    std::memset(static_cast<void*>(rec), 0, sizeof(*rec));
    rec->origin = origin;
    rec->fd = -1;
    rec->acceptSock = QMT_INVALID_SOCKET;
}

// The record whose callback a worker runs: that callback's next post (a stream's next
// receive, mostly) takes it over without going through the supply's lock.
thread_local IO_DATA_EX* t_spare = nullptr;

IO_DATA_EX* TakeRecord()
{
    IO_DATA_EX* rec = t_spare;
    if (rec != nullptr) {
        t_spare = nullptr;
        ClearRecord(rec);
        return rec;
    }
    pthread_mutex_lock(&g_recLock);
    if (g_preMem) {
        if (g_useRing) {
            if (g_ring != nullptr && g_ring->count > 0) {
                rec = g_ring->slots[g_ring->head];
                g_ring->slots[g_ring->head] = nullptr;
                g_ring->head = (g_ring->head + 1) % QMT_ASYNCIO_PREMEM_SIZE;
                --g_ring->count;
            }
        } else if (g_listHead != nullptr) {
            rec = g_listHead;
            g_listHead = rec->next;
            if (g_listHead == nullptr) g_listTail = nullptr;
            --g_listCount;
        }
        pthread_mutex_unlock(&g_recLock);
        if (rec == nullptr) {
            errno = ENOBUFS;
            return nullptr;
        }
    } else {
        pthread_mutex_unlock(&g_recLock);
        rec = new (std::nothrow) IO_DATA_EX;
        if (rec == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        rec->origin = kFromHeap;
    }
    ClearRecord(rec);
    return rec;
}

// Puts a pre-allocated record into the store in use; caller holds g_recLock.
void Store(IO_DATA_EX* rec) REQUIRES(g_recLock)
{
    rec->next = nullptr;
    if (g_useRing) {
        g_ring->slots[g_ring->tail] = rec;
        g_ring->tail = (g_ring->tail + 1) % QMT_ASYNCIO_PREMEM_SIZE;
        ++g_ring->count;
    } else {
        Append(g_listHead, g_listTail, rec);
        ++g_listCount;
    }
}

void GiveBack(IO_DATA_EX* rec)
{
    if (rec->origin == kFromHeap) {
        delete rec;
        return;
    }
    pthread_mutex_lock(&g_recLock);
    Store(rec);
    pthread_mutex_unlock(&g_recLock);
}

// ---- descriptor states ---------------------------------------------------------------

// A new chunk's states are filled before the chunk is published: no state lock yet.
FdState* GetState(int fd, bool create) NO_THREAD_SAFETY_ANALYSIS
{
    if (fd < 0 || fd >= kMaxFd) return nullptr;
    std::atomic<FdState*>& slot = g_chunks[fd >> kChunkBits];
    FdState* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        if (!create) return nullptr;
        pthread_mutex_lock(&g_chunkLock);
        chunk = slot.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) FdState[kChunkSize];
            if (chunk != nullptr) {
                for (int i = 0; i < kChunkSize; ++i) {
                    FdState& st = chunk[i];
                    pthread_mutex_init(&st.lock, nullptr);
                    st.fd = ((fd >> kChunkBits) << kChunkBits) + i;
                    st.generation = 0;
                    st.bound = false;
                    st.pollable = false;
                    st.port = nullptr;
                    st.set = 0;
                    st.dev = 0;
                    st.ino = 0;
                    st.rHead = st.rTail = st.wHead = st.wTail = nullptr;
                    st.readsHeldUntil = 0;
                    st.persistent = false;
                    st.endSeen = false;
                    st.edges.store(0, std::memory_order_relaxed);
                    st.emptyAt.store(0, std::memory_order_relaxed);
                }
                slot.store(chunk, std::memory_order_release);
            }
        }
        pthread_mutex_unlock(&g_chunkLock);
        if (chunk == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return &chunk[fd & (kChunkSize - 1)];
}

// ---- ports and the completion FIFO ----------------------------------------------------

// An operation a worker's callback posts that finishes at once is run by that worker
// next, with its data still in cache, instead of waking another; a few in a row at most,
// so that one busy descriptor leaves the FIFO to the others.
constexpr int kOwnRunsInRow = 8;
// FIFO records a worker takes before it looks at its set without waiting: while the FIFO
// never empties, descriptors that became ready (a new device, a quiet one with a request)
// are still seen.
constexpr int kFifoRunsInRow = 4;
thread_local Port* t_workerPort = nullptr;
thread_local IO_DATA_EX* t_ownHead = nullptr;
thread_local IO_DATA_EX* t_ownTail = nullptr;
thread_local int t_ownInRow = 0;

// Picks a set with a waiting worker and marks the doorbell rung, the search starting one
// further each time; -1 for none. Caller holds fifoLock.
int BellToRing(Port* port) REQUIRES(port->fifoLock)
{
    for (int i = 0; i < port->setCount; ++i) {
        const int k = (port->nextBell + i) % port->setCount;
        if (port->sets[k].polling > 0) {
            port->nextBell = (k + 1) % port->setCount;
            port->rung = true;
            return k;
        }
    }
    return -1;
}

void RingBell(Port* port, int set)
{
    if (set < 0) return;
    const uint64_t one = 1;
    (void)!::write(port->sets[set].bellfd, &one, sizeof(one));
}

// Every caller keeps the port alive past the ring (a reference, or the descriptor's lock
// while bound).
void Push(Port* port, IO_DATA_EX* rec)
{
    pthread_mutex_lock(&port->fifoLock);
    Append(port->head, port->tail, rec);
    // A busy worker finds the record when it comes back to the FIFO; one waiting in epoll
    // needs the doorbell, once until it is answered.
    const int bell = port->rung ? -1 : BellToRing(port);
    pthread_mutex_unlock(&port->fifoLock);
    RingBell(port, bell);
}

// The FIFO's head, or NULL (counted as polling on the worker's set) when it is empty.
IO_DATA_EX* PopOrPoll(Port* port, int set)
{
    pthread_mutex_lock(&port->fifoLock);
    IO_DATA_EX* rec = port->head;
    int bell = -1;
    if (rec == nullptr) {
        ++port->sets[set].polling;
    } else {
        port->head = rec->next;
        if (port->head == nullptr) port->tail = nullptr;
        // More waits: another waiting worker takes it while this one runs its callback.
        if (port->head != nullptr && !port->rung) bell = BellToRing(port);
    }
    pthread_mutex_unlock(&port->fifoLock);
    RingBell(port, bell);
    if (rec != nullptr) rec->next = nullptr;
    return rec;
}

// The last reference empties the FIFO: nobody else can reach the port, no lock.
void ReleasePort(Port* port) NO_THREAD_SAFETY_ANALYSIS
{
    if (port->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Whatever is still queued has no worker left: records go back without a callback.
    IO_DATA_EX* rec = port->head;
    while (rec != nullptr) {
        IO_DATA_EX* next = rec->next;
        if (rec->op == QMT_ASYNCIO_OP_STOP) {
            delete rec;
        } else {
            GiveBack(rec);
        }
        rec = next;
    }
    for (int i = 0; i < port->setCount; ++i) {
        if (port->sets[i].epfd >= 0) ::close(port->sets[i].epfd);
        if (port->sets[i].bellfd >= 0) ::close(port->sets[i].bellfd);
    }
    pthread_mutex_destroy(&port->fifoLock);
    pthread_mutex_destroy(&port->holdLock);
    delete port;
    g_livePorts.fetch_sub(1);
}

// ---- the operations ------------------------------------------------------------------

enum class Try { Done, Pending, Failed };

Try Fail(IO_DATA_EX* rec, int err)
{
    rec->status = qmt_linux::ErrnoToStatus(err);
    rec->bytes = 0;
    errno = err;
    return Try::Failed;
}

Try Complete(IO_DATA_EX* rec, uint32_t bytes)
{
    rec->status = 0;
    rec->bytes = bytes;
    return Try::Done;
}

bool Again(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A call made again for as long as a signal cuts it short.
template <typename Call>
ssize_t NoIntr(Call fnCall)
{
    ssize_t n;
    do {
        n = fnCall();
    } while (n < 0 && errno == EINTR);
    return n;
}

// How a try ends on a failed call: parked on EAGAIN, failed otherwise.
Try Stopped(IO_DATA_EX* rec) { return Again(errno) ? Try::Pending : Fail(rec, errno); }

// Workers and posters must never block in a socket call: make sure, whoever changed the
// descriptor's mode since it was bound.
void EnsureNonBlocking(int fd) { (void)qmt_linux::SetNonBlocking(fd, true); }

void FillAddr(const sockaddr_storage& ss, socklen_t len, QMT_ADDR_T* out)
{
    if (!qmt_linux::FromNative(reinterpret_cast<const sockaddr*>(&ss), len, out)) {
        std::memset(out, 0, sizeof(*out));
    }
}

// A zero-byte receive completes once the socket is readable as the system says it,
// which honours a raised low-water mark (a peek would not), or the end came, or it
// failed with the socket's error. events: what the socket's poll reported, by poll() or
// by an edge (epoll computes its mask with the same poll, at the moment it reports).
Try ReadableByEvents(IO_DATA_EX* rec, uint32_t events)
{
    static_assert(EPOLLIN == POLLIN && EPOLLRDHUP == POLLRDHUP && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) return Try::Pending;
    int queued = 0;
    // As a peek: bytes still there are read before the error is seen.
    if ((events & EPOLLERR) && (::ioctl(rec->fd, FIONREAD, &queued) != 0 || queued == 0)) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(rec->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return Fail(rec, err);
    }
    return Complete(rec, 0);
}

Try TryReadable(IO_DATA_EX* rec)
{
    pollfd p{rec->fd, POLLIN | POLLRDHUP, 0};
    const int r = static_cast<int>(NoIntr([&] { return static_cast<ssize_t>(::poll(&p, 1, 0)); }));
    if (r < 0) return Fail(rec, errno);
    if (r == 0) return Try::Pending;
    if (p.revents & POLLNVAL) return Fail(rec, EBADF);
    return ReadableByEvents(rec, static_cast<uint16_t>(p.revents));
}

Try TryOp(IO_DATA_EX* rec)
{
    const int fd = rec->fd;
    switch (rec->op) {
    case QMT_ASYNCIO_OP_SEND:
        while (rec->done < rec->len) {
            const ssize_t n = NoIntr(
                [&] { return ::send(fd, rec->buf + rec->done, rec->len - rec->done, MSG_NOSIGNAL | MSG_DONTWAIT); });
            if (n < 0) return Stopped(rec);
            rec->done += static_cast<uint32_t>(n);
        }
        return Complete(rec, rec->len);

    case QMT_ASYNCIO_OP_RECV: {
        if (rec->len == 0) return TryReadable(rec);
        const ssize_t n = NoIntr([&] { return ::recv(fd, rec->buf, rec->len, MSG_DONTWAIT); });
        return n < 0 ? Stopped(rec) : Complete(rec, static_cast<uint32_t>(n));
    }

    case QMT_ASYNCIO_OP_SENDTO: {
        sockaddr_storage ss;
        const socklen_t len = qmt_linux::ToNative(&rec->to, &ss);
        const ssize_t n = NoIntr([&] {
            return ::sendto(fd, rec->buf, rec->len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
        });
        return n < 0 ? Stopped(rec) : Complete(rec, static_cast<uint32_t>(n));
    }

    case QMT_ASYNCIO_OP_RECVFROM: {
        sockaddr_storage ss;
        socklen_t len;
        const ssize_t n = NoIntr([&] {
            len = sizeof(ss);
            return ::recvfrom(fd, rec->buf, rec->len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        });
        if (n < 0) return Stopped(rec);
        if (rec->peerAddr != nullptr) FillAddr(ss, len, rec->peerAddr);
        return Complete(rec, static_cast<uint32_t>(n));
    }

    case QMT_ASYNCIO_OP_CONNECT: {
        if (rec->done == 0) {
            EnsureNonBlocking(fd);
            sockaddr_storage ss;
            const socklen_t len = qmt_linux::ToNative(&rec->to, &ss);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return Complete(rec, 0);
            if (errno != EINPROGRESS && errno != EINTR && !Again(errno)) return Fail(rec, errno);
            rec->done = 1;
            return Try::Pending;
        }
        // Edges also come for the other direction: only a finished connect counts.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return Try::Pending;
        }
        int soErr = 0;
        socklen_t l = sizeof(soErr);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) return Fail(rec, errno);
        if (soErr != 0) return Fail(rec, soErr);
        return Complete(rec, 0);
    }

    case QMT_ASYNCIO_OP_ACCEPT: {
        EnsureNonBlocking(fd);
        for (;;) {
            sockaddr_storage peer;
            socklen_t plen = sizeof(peer);
            const int nfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (nfd < 0) {
                // A connection that went away before it was taken: wait for the next.
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                return Stopped(rec);
            }
            // The connection takes over the caller's accepting socket number.
            const int target = static_cast<int>(rec->acceptSock);
            if (nfd != target) {
                if (::dup3(nfd, target, O_CLOEXEC) < 0) {
                    const int err = errno;
                    ::close(nfd);
                    return Fail(rec, err);
                }
                ::close(nfd);
            }
            if (rec->buf != nullptr) {
                QMT_ADDR_T* local = reinterpret_cast<QMT_ADDR_T*>(rec->buf);
                QMT_ADDR_T* remote = reinterpret_cast<QMT_ADDR_T*>(rec->buf + QMT_ASYNCIO_ACCEPT_ADDR_SIZE / 2);
                sockaddr_storage ls;
                socklen_t llen = sizeof(ls);
                if (::getsockname(target, reinterpret_cast<sockaddr*>(&ls), &llen) == 0) {
                    FillAddr(ls, llen, local);
                } else {
                    std::memset(local, 0, sizeof(*local));
                }
                FillAddr(peer, plen, remote);
            }
            return Complete(rec, static_cast<uint32_t>(rec->acceptSock));
        }
    }

    default: return Fail(rec, EINVAL);
    }
}

bool IsWriteOp(uint32_t op)
{
    return op == QMT_ASYNCIO_OP_SEND || op == QMT_ASYNCIO_OP_SENDTO || op == QMT_ASYNCIO_OP_CONNECT;
}

// A descriptor reports once and is then quiet till something is parked on it again: the
// bytes that arrive while its callback runs wake no other worker for nothing, since the
// callback receives them itself (or its next operation finds them when posted).
// Re-armed, it reports at once if it is ready. A persistent one stays armed for what it
// was armed for (no call per receive), and loses its reads only while they are held, so
// that a held connection's bytes wake no one. Caller holds the state lock.
void Rearm(FdState* st) REQUIRES(st->lock)
{
    if (!st->pollable) return;
    // Held reads are armed when their hold is let go.
    const bool held = st->readsHeldUntil != 0;
    const uint32_t want = (st->rHead != nullptr && !held ? EPOLLIN : 0u) | (st->wHead != nullptr ? EPOLLOUT : 0u);
    uint32_t events = want;
    if (st->persistent) {
        events |= st->armed & ~(held ? static_cast<uint32_t>(EPOLLIN) : 0u);
        if (events == st->armed) return;
    } else if ((st->armed & want) == want) {
        return;
    }
    epoll_event ev{};
    // Only for what is parked: a writable socket would report at once for nothing.
    ev.events = EPOLLET | (st->persistent ? 0u : EPOLLONESHOT) | events | ((events & EPOLLIN) != 0 ? EPOLLRDHUP : 0u);
    ev.data.ptr = st;
    if (::epoll_ctl(st->port->sets[st->set].epfd, EPOLL_CTL_MOD, st->fd, &ev) == 0) st->armed = events;
}

// Retries the parked operations of one direction, in order, until one has to wait; what
// finished is appended to the caller's list. events: the edge's mask, which settles a
// zero-byte stream receive while nothing before it took bytes. Caller holds the state lock.
void Drain(FdState* st, uint32_t events, IO_DATA_EX*& head, IO_DATA_EX*& tail, IO_DATA_EX*& doneHead,
           IO_DATA_EX*& doneTail) REQUIRES(st->lock)
{
    bool maskHolds = true;
    while (head != nullptr) {
        IO_DATA_EX* rec = head;
        const bool byEvents = maskHolds && rec->op == QMT_ASYNCIO_OP_RECV && rec->len == 0;
        maskHolds = byEvents;
        if (rec->generation == st->generation &&
            (byEvents ? ReadableByEvents(rec, events) : TryOp(rec)) == Try::Pending)
            return;
        if (rec->generation != st->generation) Fail(rec, ECANCELED);
        head = rec->next;
        if (head == nullptr) tail = nullptr;
        Append(doneHead, doneTail, rec);
    }
}

// Takes the descriptor out of its queue; its parked operations are returned as a list.
// Caller holds the state lock.
IO_DATA_EX* Detach(FdState* st) REQUIRES(st->lock)
{
    if (!st->bound) return nullptr;
    if (st->pollable) ::epoll_ctl(st->port->sets[st->set].epfd, EPOLL_CTL_DEL, st->fd, nullptr);
    IO_DATA_EX* list = st->rHead;
    if (list != nullptr) {
        st->rTail->next = st->wHead;
    } else {
        list = st->wHead;
    }
    st->rHead = st->rTail = st->wHead = st->wTail = nullptr;
    st->readsHeldUntil = 0;
    st->bound = false;
    st->persistent = false;
    st->endSeen = false;
    st->edges.fetch_add(1);
    ++st->generation;
    return list;
}

// Reads of the descriptor still held; a hold that passed is cleared. Caller holds the
// state lock.
bool ReadsHeld(FdState* st) REQUIRES(st->lock)
{
    if (st->readsHeldUntil == 0) return false;
    if (st->readsHeldUntil > qmt_detail::MonotonicMs()) return true;
    st->readsHeldUntil = 0;
    return false;
}

// Lets the holds that fell due go: their descriptors' reads are armed again. A few at a
// time; the rest on the next look.
void ReleaseDueHolds(Port* port)
{
    if (port->nextHoldDue.load(std::memory_order_relaxed) == kNoHold) return;
    const uint64_t now = qmt_detail::MonotonicMs();
    if (port->nextHoldDue.load() > now) return;
    constexpr int kAtOnce = 16;
    HeldRead due[kAtOnce];
    int n = 0;
    pthread_mutex_lock(&port->holdLock);
    while (n < kAtOnce && !port->holds.empty() && port->holds.front().due <= now) {
        std::pop_heap(port->holds.begin(), port->holds.end(), DueLater);
        due[n++] = port->holds.back();
        port->holds.pop_back();
    }
    port->nextHoldDue.store(port->holds.empty() ? kNoHold : port->holds.front().due);
    pthread_mutex_unlock(&port->holdLock);
    for (int i = 0; i < n; ++i) {
        FdState* st = due[i].st;
        pthread_mutex_lock(&st->lock);
        // A later, longer hold of the same descriptor has an entry of its own.
        if (st->bound && st->port == port && st->generation == due[i].generation && st->readsHeldUntil != 0 &&
            st->readsHeldUntil <= now) {
            st->readsHeldUntil = 0;
            Rearm(st);
        }
        pthread_mutex_unlock(&st->lock);
    }
}

// Completes detached operations as cancelled, in their order.
void CancelAll(IO_DATA_EX* list)
{
    while (list != nullptr) {
        IO_DATA_EX* next = list->next;
        list->status = QMT_ERR_OPERATION_ABORTED;
        list->bytes = 0;
        Push(list->port, list);
        list = next;
    }
}

// ---- threads -------------------------------------------------------------------------

// Edges a worker takes from its set at once: a busy set's edges are served by the worker
// that is awake, in their order, rather than one wait and wake-up each.
#ifndef QMT_EDGES_AT_ONCE
#define QMT_EDGES_AT_ONCE 16
#endif
constexpr int kEdgesAtOnce = QMT_EDGES_AT_ONCE;

// Runs what one edge of a descriptor finished; appended to the caller's list in order.
void ServeEdge(Port* port, int set, const epoll_event& ev, IO_DATA_EX*& doneHead, IO_DATA_EX*& doneTail)
{
    FdState* st = static_cast<FdState*>(ev.data.ptr);
    pthread_mutex_lock(&st->lock);
    if (st->bound && st->port == port && st->set == set) {
        if (!st->persistent) st->armed = 0;
        st->edges.fetch_add(1);
        if ((ev.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) st->endSeen = true;
        // Held reads wait for their hold (armed before it, they may still report), unless
        // the connection failed.
        const bool readsWait = (ev.events & (EPOLLERR | EPOLLHUP)) == 0 && ReadsHeld(st);
        if ((ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && !readsWait)
            Drain(st, ev.events, st->rHead, st->rTail, doneHead, doneTail);
        if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            Drain(st, ev.events, st->wHead, st->wTail, doneHead, doneTail);
        if (st->rHead != nullptr || st->wHead != nullptr) Rearm(st);
    }
    pthread_mutex_unlock(&st->lock);
}

// Waits in epoll for events (the caller counted itself as polling) and returns what they
// finished, in order; NULL for the doorbell or edges with nothing to finish. With bNoWait
// it only looks (the caller is not counted): NULL too when nothing is ready.
IO_DATA_EX* WaitForEdge(Port* port, int set, bool bNoWait = false)
{
    // While receives are held one waiting worker keeps their time.
    int timeout = bNoWait ? 0 : -1;
    bool keeper = false;
    if (!bNoWait && port->nextHoldDue.load() != kNoHold && !port->holdKeeper.exchange(true)) {
        keeper = true;
        const uint64_t due = port->nextHoldDue.load();
        const uint64_t now = qmt_detail::MonotonicMs();
        timeout = due <= now ? 0 : static_cast<int>(std::min(due - now, kHoldLookMs));
    }
    epoll_event evs[kEdgesAtOnce];
    int n;
    do {
        n = ::epoll_wait(port->sets[set].epfd, evs, kEdgesAtOnce, timeout);
    } while (n < 0 && errno == EINTR);
    if (keeper) port->holdKeeper.store(false);
    if (bNoWait && n == 0) return nullptr;
    bool bell = false;
    for (int i = 0; i < n; ++i) bell = bell || evs[i].data.ptr == nullptr;
    if (!bNoWait || bell) {
        pthread_mutex_lock(&port->fifoLock);
        if (!bNoWait) --port->sets[set].polling;
        if (bell) port->rung = false;  // the FIFO is looked at next
        pthread_mutex_unlock(&port->fifoLock);
    }
    if (n == 0) return nullptr;  // woken to let holds go
    if (n < 0) {
        // The set lives as long as the port: this is not expected; never spin on it.
        QMT_OutputDebug("QMT_AsyncIO worker epoll_wait error %d\n", errno);
        ::usleep(1000);
        return nullptr;
    }
    IO_DATA_EX* doneHead = nullptr;
    IO_DATA_EX* doneTail = nullptr;
    // The doorbell is never read: a read could take the readiness of a ring made after
    // rung was cleared and leave the worker it woke with nothing to report. Each ring is
    // an edge of its own, and the count cannot fill up.
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.ptr != nullptr) ServeEdge(port, set, evs[i], doneHead, doneTail);
    }
    return doneHead;
}

void DoFileIO(IO_DATA_EX* rec)
{
    // Under the descriptor's lock and only while it is still the file that was posted
    // on: a close in between cancels, a reused number is never touched.
    FdState* st = GetState(rec->fd, false);
    if (st == nullptr) {
        Fail(rec, ECANCELED);
        return;
    }
    pthread_mutex_lock(&st->lock);
    if (!st->bound || st->generation != rec->generation) {
        pthread_mutex_unlock(&st->lock);
        Fail(rec, ECANCELED);
        return;
    }
    uint32_t done = 0;
    bool failed = false;
    while (done < rec->len) {
        const ssize_t n = rec->op == QMT_ASYNCIO_OP_WRITEFILE
                              ? ::pwrite(rec->fd, rec->buf + done, rec->len - done, done)
                              : ::pread(rec->fd, rec->buf + done, rec->len - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(rec, errno);
            failed = true;
            break;
        }
        if (n == 0) break;  // end of file
        done += static_cast<uint32_t>(n);
    }
    pthread_mutex_unlock(&st->lock);
    if (!failed) Complete(rec, done);
}

void* WorkerMain(void* arg)
{
    Port* port = static_cast<Port*>(arg);
    const int set = port->nextWorkerSet.fetch_add(1) % port->setCount;
    t_workerPort = port;
    IO_DATA_EX* mine = nullptr;  // finished by this worker's own edge, run before anything else
    int fifoInRow = 0;
    for (;;) {
        ReleaseDueHolds(port);
        if (t_ownHead != nullptr) {
            // Finished while posted by the last callback: next, behind what the edge finished.
            ++t_ownInRow;
            IO_DATA_EX** pp = &mine;
            while (*pp != nullptr) pp = &(*pp)->next;
            *pp = t_ownHead;
            t_ownHead = t_ownTail = nullptr;
        }
        IO_DATA_EX* rec = mine;
        if (rec != nullptr) {
            mine = rec->next;
            rec->next = nullptr;
        } else {
            t_ownInRow = 0;
            if (fifoInRow >= kFifoRunsInRow) {
                fifoInRow = 0;
                mine = WaitForEdge(port, set, true);
                if (mine != nullptr) continue;
            }
            rec = PopOrPoll(port, set);
            if (rec == nullptr) {
                fifoInRow = 0;
                mine = WaitForEdge(port, set);
                continue;
            }
            ++fifoInRow;
        }
        if (rec->op == QMT_ASYNCIO_OP_STOP) {
            // Done with the port before confirming: once every worker has confirmed,
            // destruction holds the last reference and frees it before it returns.
            ReleasePort(port);
            // Only a destruction still waiting hears of it; an abandoned one has taken
            // its tickets back and may have freed the semaphores.
            pthread_mutex_lock(&g_stopLock);
            if (g_stopSet != nullptr && g_stopSet->erase(rec->stopTicket) > 0) {
                sem_post(&rec->queue->sems[rec->workerIndex]);
            }
            pthread_mutex_unlock(&g_stopLock);
            delete rec;
            return nullptr;
        }
        if (rec->op == QMT_ASYNCIO_OP_WRITEFILE || rec->op == QMT_ASYNCIO_OP_READFILE) DoFileIO(rec);

        if (rec->op == QMT_ASYNCIO_OP_ACCEPT && rec->status != 0 && rec->acceptSock != QMT_INVALID_SOCKET) {
            qmt_asyncio_close_fd(static_cast<int>(rec->acceptSock), false);
            rec->acceptSock = QMT_INVALID_SOCKET;
        }
        const QMT_ASYNCIO_CALLBACK callback = rec->callback;
        const UINT_PTR user = rec->user;
        const uint32_t first = rec->op == QMT_ASYNCIO_OP_POST ? rec->postedValue : rec->status;
        const uint32_t bytes = rec->op != QMT_ASYNCIO_OP_POST && rec->status != 0 ? 0 : rec->bytes;
        // Nothing reads the record past here: the callback's first post may take it.
        t_spare = rec;
        if (callback != nullptr) callback(first, bytes, user);
        if (t_spare != nullptr) GiveBack(t_spare);
        t_spare = nullptr;
    }
}

// Posts one stop record per started worker, waits for each confirmation in order (at
// most QMT_ASYNCIO_STOP_WAIT_MS each, none after the first that fails) and lets every
// worker thread go. stops holds the pre-allocated stop records.
void StopWorkers(SQMT_IOCPINFO* info, int32_t started, IO_DATA_EX** stops)
{
    // Tickets, not record addresses, name the stop records in the set: a worker frees
    // its record, and the address may come back for another queue's destruction.
    pthread_mutex_lock(&g_stopLock);
    if (g_stopSet == nullptr) g_stopSet = new (std::nothrow) std::unordered_set<uint64_t>;
    const uint64_t firstTicket = g_nextTicket;
    g_nextTicket += static_cast<uint64_t>(started);
    bool registered = (g_stopSet != nullptr);
    for (int32_t i = 0; i < started; ++i) {
        IO_DATA_EX* rec = stops[i];
        rec->op = QMT_ASYNCIO_OP_STOP;
        rec->queue = info;
        rec->workerIndex = static_cast<uint32_t>(i);
        rec->stopTicket = firstTicket + static_cast<uint64_t>(i);
        if (registered) {
            try {
                g_stopSet->insert(rec->stopTicket);
            } catch (...) {
                registered = false;
            }
        }
        Push(info->port, rec);
    }
    pthread_mutex_unlock(&g_stopLock);

    // Without a registered stop nothing can confirm: the workers are let go unconfirmed.
    bool waiting = registered;
    for (int32_t i = 0; i < started && waiting; ++i) {
        const timespec deadline = qmt_detail::DeadlineAfterMs(QMT_ASYNCIO_STOP_WAIT_MS);
        int r;
        do {
            r = sem_clockwait(&info->sems[i], CLOCK_MONOTONIC, &deadline);
        } while (r != 0 && errno == EINTR);
        if (r != 0) waiting = false;
    }
    // As closing a thread handle: a worker still busy runs on, unwaited, and ends when it
    // reaches a stop record.
    for (int32_t i = 0; i < started; ++i) {
        if (info->started[i]) pthread_detach(info->threads[i]);
        info->started[i] = false;
    }
    pthread_mutex_lock(&g_stopLock);
    if (g_stopSet != nullptr) {
        for (int32_t i = 0; i < started; ++i) g_stopSet->erase(firstTicket + static_cast<uint64_t>(i));
    }
    pthread_mutex_unlock(&g_stopLock);
}

// Unbinds every descriptor still bound to the port; their operations complete as
// cancelled ahead of the stop records.
void UnbindAll(Port* port)
{
    for (int c = 0; c < kChunks; ++c) {
        FdState* chunk = g_chunks[c].load(std::memory_order_acquire);
        if (chunk == nullptr) continue;
        for (int i = 0; i < kChunkSize; ++i) {
            FdState* st = &chunk[i];
            pthread_mutex_lock(&st->lock);
            if (st->bound && st->port == port) CancelAll(Detach(st));
            pthread_mutex_unlock(&st->lock);
        }
    }
}

void FreeQueueRecord(SQMT_IOCPINFO* info)
{
    if (info->sems != nullptr) {
        for (int32_t i = 0; i < info->workers; ++i) sem_destroy(&info->sems[i]);
    }
    delete[] info->sems;
    delete[] info->threads;
    delete[] info->started;
    delete[] info->stops;  // the records themselves went to the workers
    delete info;
}

// Four workers on each set, at most 16 sets: fewer workers per set wake and queue on its
// lock less, while a descriptor still has four workers that can serve its events.
int SetCountFor(int32_t workers)
{
    const int n = workers / 4;
    return n < 1 ? 1 : (n > kMaxSets ? kMaxSets : n);
}

Port* NewPort(int32_t workers)
{
    Port* port = new (std::nothrow) Port;
    if (port == nullptr) return nullptr;
    pthread_mutex_init(&port->fifoLock, nullptr);
    pthread_mutex_init(&port->holdLock, nullptr);
    g_livePorts.fetch_add(1);
    port->setCount = SetCountFor(workers);
    bool ok = true;
    for (int i = 0; ok && i < port->setCount; ++i) {
        EventSet& set = port->sets[i];
        set.epfd = ::epoll_create1(EPOLL_CLOEXEC);
        set.bellfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;  // one waiter woken per ring
        ev.data.ptr = nullptr;
        ok = set.epfd >= 0 && set.bellfd >= 0 && ::epoll_ctl(set.epfd, EPOLL_CTL_ADD, set.bellfd, &ev) == 0;
    }
    if (!ok) {
        const int err = errno;
        ReleasePort(port);
        errno = err;
        return nullptr;
    }
    return port;
}

// Looks a queue handle up; caller holds g_tableLock (either way).
SQMT_IOCPINFO* FindQueue(QMT_HANDLE queue) REQUIRES_SHARED(g_tableLock)
{
    if (queue == nullptr || g_queues == nullptr) return nullptr;
    auto it = g_queues->find(static_cast<Port*>(queue));
    return it == g_queues->end() ? nullptr : it->second;
}

// The queue of a handle with g_tableLock held, for reading or (exclusive) for a change
// of the table; NULL (lock released, EINVAL) for none. Hands the lock to the caller.
SQMT_IOCPINFO* LockQueueAs(QMT_HANDLE queue, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
    if (exclusive) {
        pthread_rwlock_wrlock(&g_tableLock);
    } else {
        pthread_rwlock_rdlock(&g_tableLock);
    }
    SQMT_IOCPINFO* info = FindQueue(queue);
    if (info == nullptr) {
        pthread_rwlock_unlock(&g_tableLock);
        errno = EINVAL;
    }
    return info;
}

SQMT_IOCPINFO* LockQueue(QMT_HANDLE queue) TRY_ACQUIRE_SHARED(true, g_tableLock) NO_THREAD_SAFETY_ANALYSIS
{
    return LockQueueAs(queue, false);
}

SQMT_IOCPINFO* LockQueueExclusive(QMT_HANDLE queue) TRY_ACQUIRE(true, g_tableLock) NO_THREAD_SAFETY_ANALYSIS
{
    return LockQueueAs(queue, true);
}

// Posts an operation on a bound descriptor: tried at once when its direction is idle,
// parked otherwise. The record goes back to the supply when the post is refused.
int PostOnDescriptor(int fd, IO_DATA_EX* rec)
{
    FdState* st = GetState(fd, false);
    if (st == nullptr) {
        GiveBack(rec);
        errno = EINVAL;
        return QMT_ERROR;
    }
    pthread_mutex_lock(&st->lock);
    if (!st->bound) {
        pthread_mutex_unlock(&st->lock);
        GiveBack(rec);
        errno = EINVAL;
        return QMT_ERROR;
    }
    rec->fd = fd;
    rec->port = st->port;
    rec->generation = st->generation;
    // A note serves the one receive posted after the read that made it.
    const uint32_t note = rec->op == QMT_ASYNCIO_OP_RECV ? st->emptyAt.exchange(0) : 0u;

    if (rec->op == QMT_ASYNCIO_OP_WRITEFILE || rec->op == QMT_ASYNCIO_OP_READFILE) {
        Push(st->port, rec);  // a worker does the transfer
        pthread_mutex_unlock(&st->lock);
        return QMT_OK;
    }
    IO_DATA_EX*& head = IsWriteOp(rec->op) ? st->wHead : st->rHead;
    IO_DATA_EX*& tail = IsWriteOp(rec->op) ? st->wTail : st->rTail;
    if (head != nullptr) {
        Append(head, tail, rec);  // behind the ones already waiting, in posting order
        pthread_mutex_unlock(&st->lock);
        return QMT_OK;
    }
    if (rec->op == QMT_ASYNCIO_OP_RECV && st->pollable && ReadsHeld(st)) {
        // Held back: parked untried; its read is armed once the hold is let go.
        Append(head, tail, rec);
        Rearm(st);
        pthread_mutex_unlock(&st->lock);
        return QMT_OK;
    }
    if (rec->op == QMT_ASYNCIO_OP_RECV && t_workerPort == st->port && st->pollable) {
        // A stream receive posted by a callback of this queue follows a turn of its
        // connection: it waits for its edge, behind the descriptors that are ready already,
        // so that a connection that always has bytes cannot keep a worker to itself.
        Append(head, tail, rec);
        // The link's last read left the socket empty and no edge was served since: any
        // byte there now arrived later, and reports on a registration that stays armed
        // (to a worker that takes this lock after us). Else re-armed; one-shot again
        // without a note (the link may be in a frame that comes in pieces, whose bytes
        // would wake workers for nothing while it reads).
        const bool bEmpty = rec->len == 0 && note != 0 && note == (uint32_t)(st->edges.load() + 1u) && !st->endSeen;
        if (bEmpty && st->persistent && (st->armed & EPOLLIN) != 0) {
            pthread_mutex_unlock(&st->lock);
            return QMT_OK;
        }
        st->persistent = bEmpty;
        st->armed &= ~static_cast<uint32_t>(EPOLLIN);
        Rearm(st);
        pthread_mutex_unlock(&st->lock);
        return QMT_OK;
    }
    switch (TryOp(rec)) {
    case Try::Done:
        if (t_workerPort == st->port && t_ownInRow < kOwnRunsInRow) {
            Append(t_ownHead, t_ownTail, rec);
        } else {
            Push(st->port, rec);
        }
        break;
    case Try::Pending:
        Append(head, tail, rec);
        Rearm(st);
        break;
    case Try::Failed: {
        const int err = errno;
        pthread_mutex_unlock(&st->lock);
        GiveBack(rec);
        errno = err;
        return QMT_ERROR;
    }
    }
    pthread_mutex_unlock(&st->lock);
    return QMT_OK;
}

int CheckSocket(QMT_SOCKET s, int* fd) { return qmt_linux::FdOf(s, fd) ? QMT_OK : QMT_ERROR; }

IO_DATA_EX* RecordFor(const char* fn, bool quiet)
{
    IO_DATA_EX* rec = TakeRecord();
    if (rec == nullptr && !quiet) QMT_OutputDebug("%s no memory\n", fn);
    return rec;
}

// A record with what every operation carries; NULL (errno set) when none is left.
IO_DATA_EX* NewOp(const char* fn, bool quiet, uint32_t op, UINT_PTR user, QMT_ASYNCIO_CALLBACK callback,
                  const void* buf = nullptr, uint32_t len = 0)
{
    IO_DATA_EX* rec = RecordFor(fn, quiet);
    if (rec == nullptr) return nullptr;
    rec->op = op;
    rec->user = user;
    rec->callback = callback;
    rec->buf = const_cast<uint8_t*>(static_cast<const uint8_t*>(buf));
    rec->len = len;
    return rec;
}

// The descriptor of s for an operation; EINVAL without a completion routine or with
// another argument missing (argsOk FALSE).
bool CheckCall(QMT_SOCKET s, QMT_ASYNCIO_CALLBACK callback, int* fd, bool argsOk = true)
{
    if (callback == nullptr || !argsOk) {
        errno = EINVAL;
        return false;
    }
    return CheckSocket(s, fd) == QMT_OK;
}

// Posts a record made by NewOp; a missing one fails with NewOp's errno.
int PostNew(int fd, IO_DATA_EX* rec) { return rec == nullptr ? QMT_ERROR : PostOnDescriptor(fd, rec); }

}  // namespace

// ---- hooks -----------------------------------------------------------------------------

void qmt_asyncio_setup_locks(void)
{
    pthread_mutex_lock(&g_setupLock);
    if (!g_locksCreated.load(std::memory_order_relaxed)) {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        // A destruction must not starve behind a steady stream of binds.
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&g_tableLock, &attr);
        pthread_rwlockattr_destroy(&attr);
        pthread_mutex_init(&g_recLock, nullptr);
        g_locksCreated.store(true, std::memory_order_release);
    }
    pthread_mutex_unlock(&g_setupLock);
}

void qmt_asyncio_global_fini(void)
{
    pthread_mutex_lock(&g_setupLock);
    if (!g_locksCreated.load(std::memory_order_relaxed)) {
        pthread_mutex_unlock(&g_setupLock);
        return;
    }
    if (g_livePorts.load() != 0) {
        // A queue (or an abandoned worker) still uses records and states: keep them.
        QMT_OutputDebug("qmt_asyncio_global_fini: %d queue(s) still alive, records kept\n", g_livePorts.load());
        pthread_mutex_unlock(&g_setupLock);
        return;
    }
    pthread_mutex_lock(&g_recLock);
    delete g_ring;
    g_ring = nullptr;
    ::operator delete(g_block, std::nothrow);
    g_block = nullptr;
    g_blockCount = 0;
    g_listHead = g_listTail = nullptr;
    g_listCount = 0;
    g_preMem = false;
    g_useRing = false;
    pthread_mutex_unlock(&g_recLock);

    pthread_rwlock_wrlock(&g_tableLock);
    delete g_queues;
    g_queues = nullptr;
    pthread_rwlock_unlock(&g_tableLock);

    pthread_mutex_lock(&g_chunkLock);
    for (auto& slot : g_chunks) {
        FdState* chunk = slot.exchange(nullptr);
        if (chunk == nullptr) continue;
        for (int i = 0; i < kChunkSize; ++i) pthread_mutex_destroy(&chunk[i].lock);
        delete[] chunk;
    }
    pthread_mutex_unlock(&g_chunkLock);

    pthread_rwlock_destroy(&g_tableLock);
    pthread_mutex_destroy(&g_recLock);
    g_locksCreated.store(false, std::memory_order_release);
    pthread_mutex_unlock(&g_setupLock);
}

uint32_t qmt_asyncio_free_record_count(void)
{
    EnsureLocks();
    pthread_mutex_lock(&g_recLock);
    uint32_t n = 0;
    if (g_preMem) n = g_useRing ? (g_ring != nullptr ? g_ring->count : 0) : g_listCount;
    pthread_mutex_unlock(&g_recLock);
    return n;
}

uint32_t qmt_asyncio_premem_record_count(void)
{
    EnsureLocks();
    pthread_mutex_lock(&g_recLock);
    const uint32_t n = g_preMem ? g_blockCount : 0;
    pthread_mutex_unlock(&g_recLock);
    return n;
}

int qmt_asyncio_close_fd(int fd, bool shutdownFirst)
{
    FdState* st = GetState(fd, false);
    IO_DATA_EX* cancelled = nullptr;
    Port* port = nullptr;
    if (st != nullptr) {
        pthread_mutex_lock(&st->lock);
        if (st->bound) {
            port = st->port;
            port->refs.fetch_add(1);  // the completions below still need it
            cancelled = Detach(st);
        }
        pthread_mutex_unlock(&st->lock);
    }
    // Unbound first: from here on nothing of ours calls on this number, so the close may
    // linger without holding up a worker.
    if (shutdownFirst) ::shutdown(fd, SHUT_RDWR);
    const int r = ::close(fd);
    const int err = errno;
    if (port != nullptr) {
        CancelAll(cancelled);
        ReleasePort(port);
    }
    errno = err;
    return r;
}

int qmt_asyncio_reset_fd(int fd)
{
    // Connecting a TCP socket to no address disconnects it: a reset goes out and the
    // unsent bytes are dropped, while the descriptor stays the caller's. A bound one is
    // changed under its state lock, as every call on it is, so a worker's send on it
    // does not run at the same time.
    sockaddr none;
    std::memset(&none, 0, sizeof(none));
    none.sa_family = AF_UNSPEC;
    FdState* st = GetState(fd, false);
    int r = 0;
    int err = 0;
    {
        qmt::qmt_lock_guard lock(st != nullptr ? &st->lock : nullptr);
        r = ::connect(fd, &none, sizeof(none));
        err = errno;
    }
    errno = err;
    return r;
}

uint64_t qmt_asyncio_edges_served(int fd)
{
    FdState* st = GetState(fd, false);
    return st != nullptr ? st->edges.load() : 0;
}

uint32_t qmt_asyncio_recv_mark(int fd)
{
    FdState* st = GetState(fd, false);
    return st != nullptr ? st->edges.load() + 1u : 0u;
}

void qmt_asyncio_note_empty(int fd, uint32_t mark)
{
    FdState* st = GetState(fd, false);
    if (st != nullptr) st->emptyAt.store(mark);
}

bool qmt_asyncio_sends_parked(int fd)
{
    FdState* st = GetState(fd, false);
    if (st == nullptr) return false;
    pthread_mutex_lock(&st->lock);
    const bool parked = st->bound && st->wHead != nullptr;
    pthread_mutex_unlock(&st->lock);
    return parked;
}

// ---- queues ----------------------------------------------------------------------------

QMT_HANDLE QMT_AsyncIO_CreateQueueEx_New(int32_t workerCount)
{
    EnsureLocks();
    // A queue without a worker would never call back; destruction stops at most 1024.
    if (workerCount < 1 || workerCount > QMT_ASYNCIO_MAX_WORKERS) {
        QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New worker count %d refused\n", workerCount);
        errno = EINVAL;
        return nullptr;
    }
    Port* port = NewPort(workerCount);
    if (port == nullptr) {
        QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New CreateIoCompletionPort error %d\n",
                        qmt_linux::ErrnoToStatus(errno));
        return nullptr;
    }
    SQMT_IOCPINFO* info = nullptr;
    IO_DATA_EX** stops = nullptr;
    int32_t started = 0;
    // Every failed return below undoes what was made so far, newest first.
    qmt_internal::ScopeExit undo([&] {
        if (info != nullptr && info->started != nullptr) StopWorkers(info, started, stops);
        if (stops != nullptr) {
            for (int32_t i = started; i < workerCount; ++i) delete stops[i];
        }
        delete[] stops;
        if (info != nullptr) FreeQueueRecord(info);
        ReleasePort(port);
    });
    info = new (std::nothrow) SQMT_IOCPINFO{port, workerCount, nullptr, nullptr, nullptr, nullptr};
    if (info == nullptr) {
        QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New new (::std::nothrow) SQMT_IOCPINFO error %d\n", ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    info->sems = new (std::nothrow) sem_t[workerCount];
    if (info->sems == nullptr) {
        QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New new (::std::nothrow) QMT_SEM_T error %d\n", ENOMEM);
        errno = ENOMEM;
        return nullptr;
    }
    for (int32_t i = 0; i < workerCount; ++i) sem_init(&info->sems[i], 0, 0);
    info->threads = new (std::nothrow) pthread_t[workerCount]();
    info->started = new (std::nothrow) bool[workerCount]();
    // The stop records are made now, so that destruction cannot fail for want of memory.
    stops = new (std::nothrow) IO_DATA_EX*[workerCount]();
    bool ok = info->threads != nullptr && info->started != nullptr && stops != nullptr;
    if (ok) {
        for (int32_t i = 0; i < workerCount && ok; ++i) {
            stops[i] = new (std::nothrow) IO_DATA_EX;
            if (stops[i] == nullptr) {
                ok = false;
            } else {
                stops[i]->origin = kFromHeap;
                ClearRecord(stops[i]);
            }
        }
    }
    if (!ok) {
        QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New new (::std::nothrow) QMT_HANDLE error %d\n", ENOMEM);
    }
    for (; ok && started < workerCount; ++started) {
        port->refs.fetch_add(1);
        const int rc = pthread_create(&info->threads[started], nullptr, WorkerMain, port);
        if (rc != 0) {
            port->refs.fetch_sub(1);
            QMT_OutputDebug("[debug] QMT_AsyncIO_CreateQueueEx_New QMT_Thread_Create error %d\n", rc);
            errno = rc;
            ok = false;
            break;
        }
        info->started[started] = true;
    }
    if (!ok) {
        if (errno == 0) errno = ENOMEM;
        return nullptr;
    }
    pthread_rwlock_wrlock(&g_tableLock);
    if (g_queues == nullptr) g_queues = new (std::nothrow) std::map<Port*, SQMT_IOCPINFO*>;
    bool stored = false;
    if (g_queues != nullptr) {
        try {
            (*g_queues)[port] = info;
            stored = true;
        } catch (...) {}
    }
    pthread_rwlock_unlock(&g_tableLock);
    if (!stored) {
        errno = ENOMEM;
        return nullptr;
    }
    undo.Dismiss();
    info->stops = stops;
    return port;
}

QMT_HANDLE QMT_AsyncIO_CreateQueue(void)
{
    long n = 2 * static_cast<long>(QMT_GetCPUNumber()) + 2;
    if (n > QMT_ASYNCIO_MAX_WORKERS) n = QMT_ASYNCIO_MAX_WORKERS;
    return QMT_AsyncIO_CreateQueueEx_New(static_cast<int32_t>(n));
}

int QMT_AsyncIO_DestroyQueueEx(QMT_HANDLE queue)
{
    if (queue == nullptr) return QMT_ERROR;
    EnsureLocks();
    // Taken out of the table at once and the lock left: a callback that binds or posts
    // while the workers stop must not wait for this destruction.
    SQMT_IOCPINFO* info = LockQueueExclusive(queue);
    if (info == nullptr) return QMT_ERROR;
    g_queues->erase(static_cast<Port*>(queue));
    pthread_rwlock_unlock(&g_tableLock);

    Port* port = info->port;
    UnbindAll(port);
    StopWorkers(info, info->workers, info->stops);
    FreeQueueRecord(info);
    ReleasePort(port);
    return 1;  // the port is closed
}

int QMT_AsyncIO_BindIOHandleToQueueEx(QMT_SOCKET s, QMT_HANDLE queue)
{
    int fd;
    if (CheckSocket(s, &fd) != QMT_OK || queue == nullptr) {
        if (queue == nullptr) errno = EINVAL;
        return QMT_ERROR;
    }
    EnsureLocks();
    struct stat sb;
    if (::fstat(fd, &sb) != 0) return QMT_ERROR;

    SQMT_IOCPINFO* info = LockQueue(queue);
    if (info == nullptr) return QMT_ERROR;
    Port* port = info->port;
    FdState* st = GetState(fd, true);
    if (st == nullptr) {
        pthread_rwlock_unlock(&g_tableLock);
        if (errno != ENOMEM) errno = EMFILE;
        return QMT_ERROR;
    }
    if (qmt_linux::SetNonBlocking(fd, true) != 0) {
        pthread_rwlock_unlock(&g_tableLock);
        return QMT_ERROR;
    }

    pthread_mutex_lock(&st->lock);
    if (st->bound) {
        if (st->dev == sb.st_dev && st->ino == sb.st_ino) {
            // The same socket again: it is bound already.
            pthread_mutex_unlock(&st->lock);
            pthread_rwlock_unlock(&g_tableLock);
            errno = EINVAL;
            return QMT_ERROR;
        }
        // The number was closed behind our back and now names another socket: what was
        // pending belonged to the old one.
        CancelAll(Detach(st));
    }
    epoll_event ev{};
    ev.events = kDescriptorEvents;
    ev.data.ptr = st;
    bool pollable = true;
    const int set = fd % port->setCount;
    const int epfd = port->sets[set].epfd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno == EPERM) {
            pollable = false;  // a regular file: its transfers run on the workers
        } else if (errno != EEXIST || ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
            const int err = errno;
            pthread_mutex_unlock(&st->lock);
            pthread_rwlock_unlock(&g_tableLock);
            errno = err;
            return QMT_ERROR;
        }
    }
    st->bound = true;
    st->pollable = pollable;
    st->armed = pollable ? EPOLLIN | EPOLLOUT : 0;
    st->port = port;
    st->set = set;
    st->dev = sb.st_dev;
    st->ino = sb.st_ino;
    st->readsHeldUntil = 0;
    st->persistent = false;
    st->endSeen = false;
    st->edges.fetch_add(1);
    ++st->generation;
    pthread_mutex_unlock(&st->lock);
    pthread_rwlock_unlock(&g_tableLock);
    return QMT_OK;
}

int QMT_AsyncIO_UnBindIOHandleEx(QMT_SOCKET s, QMT_HANDLE queue)
{
    int fd;
    if (!qmt_linux::FdOf(s, &fd)) return QMT_OK;
    FdState* st = GetState(fd, false);
    if (st == nullptr) return QMT_OK;
    pthread_mutex_lock(&st->lock);
    if (st->bound && (queue == nullptr || st->port == static_cast<Port*>(queue))) {
        CancelAll(Detach(st));
    }
    pthread_mutex_unlock(&st->lock);
    return QMT_OK;
}

int QMT_AsyncIO_HoldRecv(QMT_SOCKET s, uint32_t delayMs)
{
    int fd;
    if (CheckSocket(s, &fd) != QMT_OK) return QMT_ERROR;
    FdState* st = GetState(fd, false);
    if (st == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    pthread_mutex_lock(&st->lock);
    if (!st->bound || !st->pollable) {
        pthread_mutex_unlock(&st->lock);
        errno = EINVAL;
        return QMT_ERROR;
    }
    const uint64_t due = qmt_detail::MonotonicMs() + delayMs;
    if (delayMs == 0 || due <= st->readsHeldUntil) {
        pthread_mutex_unlock(&st->lock);
        return QMT_OK;
    }
    Port* port = st->port;
    bool stored = false;
    pthread_mutex_lock(&port->holdLock);
    try {
        port->holds.push_back(HeldRead{due, st, st->generation});
        std::push_heap(port->holds.begin(), port->holds.end(), DueLater);
        stored = true;
    } catch (...) {}
    if (stored) port->nextHoldDue.store(port->holds.front().due);
    pthread_mutex_unlock(&port->holdLock);
    // Without room for its entry nothing would let the hold go: the reads go on unheld.
    if (stored) st->readsHeldUntil = due;
    int bell = -1;
    if (stored && t_workerPort != port) {
        // No worker of this queue is about to wait: one that waits already is woken, so
        // that it keeps the time.
        pthread_mutex_lock(&port->fifoLock);
        if (!port->rung) bell = BellToRing(port);
        pthread_mutex_unlock(&port->fifoLock);
    }
    RingBell(port, bell);
    pthread_mutex_unlock(&st->lock);
    if (!stored) {
        errno = ENOMEM;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_AsyncIO_UsePreMem(int32_t count)
{
    EnsureLocks();
    pthread_mutex_lock(&g_recLock);
    if (g_preMem) {
        pthread_mutex_unlock(&g_recLock);
        return QMT_OK;
    }
    uint32_t n =
        count < QMT_ASYNCIO_PREMEM_SIZE ? static_cast<uint32_t>(QMT_ASYNCIO_PREMEM_SIZE) : static_cast<uint32_t>(count);
    if (count < QMT_ASYNCIO_PREMEM_SIZE) {
        QMT_OutputDebug("QMT_AsyncIO_UsePreMem count[%d] raised to %d\n", count, QMT_ASYNCIO_PREMEM_SIZE);
    }
    // The ring has QMT_ASYNCIO_PREMEM_SIZE slots: more records would have nowhere to go.
    if (g_useRing && n > QMT_ASYNCIO_PREMEM_SIZE) n = QMT_ASYNCIO_PREMEM_SIZE;
    IO_DATA_EX* block = static_cast<IO_DATA_EX*>(::operator new(sizeof(IO_DATA_EX) * n, std::nothrow));
    if (block == nullptr) {
        pthread_mutex_unlock(&g_recLock);
        QMT_OutputDebug("QMT_AsyncIO_UsePreMem malloc Err, Use Default\n");
        errno = ENOMEM;
        return QMT_ERROR;
    }
    for (uint32_t i = 0; i < n; ++i) {
        IO_DATA_EX* rec = new (&block[i]) IO_DATA_EX;
        rec->origin = kFromStore;
        Store(rec);
    }
    g_block = block;
    g_blockCount = n;
    g_preMem = true;
    pthread_mutex_unlock(&g_recLock);
    return QMT_OK;
}

int QMT_AsyncIO_UsePreMemEx(uint32_t count, int32_t useRing)
{
    EnsureLocks();
    const int32_t c = count > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
    pthread_mutex_lock(&g_recLock);
    if (g_preMem) {
        // Switching the store now would strand the records in the other one.
        pthread_mutex_unlock(&g_recLock);
        return QMT_OK;
    }
    if (useRing != 0) {
        if (g_ring == nullptr) {
            g_ring = new (std::nothrow) Ring;
            if (g_ring == nullptr) {
                g_useRing = false;
                pthread_mutex_unlock(&g_recLock);
                errno = ENOMEM;
                return QMT_ERROR;
            }
            std::memset(static_cast<void*>(g_ring), 0, sizeof(Ring));
        }
        g_useRing = true;
    } else {
        g_useRing = false;
    }
    pthread_mutex_unlock(&g_recLock);
    if (QMT_AsyncIO_UsePreMem(c) == QMT_OK) return QMT_OK;
    pthread_mutex_lock(&g_recLock);
    if (!g_preMem && g_useRing) {
        delete g_ring;
        g_ring = nullptr;
        g_useRing = false;
    }
    pthread_mutex_unlock(&g_recLock);
    return QMT_ERROR;
}

int QMT_AsyncIO_IsPoolEmpty(void)
{
    EnsureLocks();
    pthread_mutex_lock(&g_recLock);
    const bool empty = g_useRing ? (g_ring == nullptr || g_ring->count == 0) : (g_listHead == nullptr);
    pthread_mutex_unlock(&g_recLock);
    return empty ? 1 : 0;
}

int QMT_AsyncIO_SendEx(QMT_SOCKET s, const void* buffer, uint32_t length, UINT_PTR user, QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(s, callback, &fd)) {
        QMT_OutputDebug("QMT_AsyncIO_SendEx Invalid param\n");
        return QMT_ERROR;
    }
    return PostNew(fd, NewOp("QMT_AsyncIO_SendEx", true, QMT_ASYNCIO_OP_SEND, user, callback, buffer, length));
}

int QMT_AsyncIO_RecvEx(QMT_SOCKET s, void* buffer, uint32_t length, UINT_PTR user, QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(s, callback, &fd)) return QMT_ERROR;
    return PostNew(fd, NewOp("QMT_AsyncIO_RecvEx", true, QMT_ASYNCIO_OP_RECV, user, callback, buffer, length));
}

int QMT_AsyncIO_SendToEx(QMT_SOCKET s, const void* buffer, uint32_t length, UINT_PTR user, const QMT_ADDR_T* to,
                         QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(s, callback, &fd, to != nullptr)) return QMT_ERROR;
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_SendToEx", false, QMT_ASYNCIO_OP_SENDTO, user, callback, buffer, length);
    if (rec == nullptr) return QMT_ERROR;
    rec->to = *to;
    return PostOnDescriptor(fd, rec);
}

int QMT_AsyncIO_RecvFromEx(QMT_SOCKET s, void* buffer, uint32_t length, UINT_PTR user, QMT_ADDR_T* from,
                           QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(s, callback, &fd)) return QMT_ERROR;
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_RecvFromEx", false, QMT_ASYNCIO_OP_RECVFROM, user, callback, buffer, length);
    if (rec == nullptr) return QMT_ERROR;
    rec->peerAddr = from;
    return PostOnDescriptor(fd, rec);
}

int QMT_AsyncIO_ConnectEx(QMT_SOCKET s, const QMT_ADDR_T* to, const void* sendBuffer, uint32_t sendLength,
                          UINT_PTR user, QMT_ASYNCIO_CALLBACK callback, int32_t reserved)
{
    (void)sendBuffer;
    (void)sendLength;
    (void)reserved;
    int fd;
    if (!CheckCall(s, callback, &fd, to != nullptr)) return QMT_ERROR;
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_ConnectEx", false, QMT_ASYNCIO_OP_CONNECT, user, callback);
    if (rec == nullptr) return QMT_ERROR;
    rec->to = *to;
    return PostOnDescriptor(fd, rec);
}

int QMT_AsyncIO_Accept(QMT_SOCKET listenSocket, void* addressBuffer, QMT_SOCKET acceptSocket, UINT_PTR user,
                       QMT_ASYNCIO_CALLBACK callback)
{
    int fd, afd;
    if (!CheckCall(listenSocket, callback, &fd) || CheckSocket(acceptSocket, &afd) != QMT_OK) return QMT_ERROR;
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_Accept", false, QMT_ASYNCIO_OP_ACCEPT, user, callback, addressBuffer);
    if (rec == nullptr) return QMT_ERROR;
    rec->acceptSock = acceptSocket;
    return PostOnDescriptor(fd, rec);
}

int QMT_AsyncIO_AcceptEx(QMT_SOCKET listenSocket, QMT_SOCKET unusedSocket, void* addressBuffer, uint32_t unusedLength,
                         UINT_PTR user, QMT_ASYNCIO_CALLBACK callback)
{
    (void)unusedSocket;
    (void)unusedLength;
    int fd;
    if (!CheckCall(listenSocket, callback, &fd)) return QMT_ERROR;
    const int afd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (afd < 0) return QMT_ERROR;
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_AcceptEx", false, QMT_ASYNCIO_OP_ACCEPT, user, callback, addressBuffer);
    if (rec != nullptr) rec->acceptSock = afd;
    if (PostNew(fd, rec) != QMT_OK) {
        const int err = errno;
        ::close(afd);
        errno = err;
        return QMT_ERROR;
    }
    return QMT_OK;
}

int QMT_AsyncIO_WriteFileEx(QMT_FILE_HANDLE file, const void* buffer, uint32_t length, UINT_PTR user,
                            QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(static_cast<QMT_SOCKET>(file), callback, &fd)) return QMT_ERROR;
    return PostNew(fd,
                   NewOp("QMT_AsyncIO_WriteFileEx", false, QMT_ASYNCIO_OP_WRITEFILE, user, callback, buffer, length));
}

int QMT_AsyncIO_ReadFileEx(QMT_FILE_HANDLE file, void* buffer, uint32_t length, UINT_PTR user,
                           QMT_ASYNCIO_CALLBACK callback)
{
    int fd;
    if (!CheckCall(static_cast<QMT_SOCKET>(file), callback, &fd)) return QMT_ERROR;
    return PostNew(fd, NewOp("QMT_AsyncIO_ReadFileEx", false, QMT_ASYNCIO_OP_READFILE, user, callback, buffer, length));
}

int QMT_AsyncIO_PostQueuedCompleteStatusEx(QMT_HANDLE queue, QMT_HANDLE handle, uint32_t value, uint32_t byteCount,
                                           UINT_PTR user, QMT_ASYNCIO_CALLBACK callback)
{
    if (queue == nullptr || handle == nullptr || callback == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    EnsureLocks();
    IO_DATA_EX* rec = NewOp("QMT_AsyncIO_PostQueuedCompleteStatusEx", false, QMT_ASYNCIO_OP_POST, user, callback);
    if (rec == nullptr) return QMT_ERROR;
    rec->postedValue = value;
    rec->bytes = byteCount;
    SQMT_IOCPINFO* info = LockQueue(queue);
    if (info == nullptr) {
        GiveBack(rec);
        errno = EINVAL;
        return QMT_ERROR;
    }
    rec->port = info->port;
    Push(info->port, rec);
    pthread_rwlock_unlock(&g_tableLock);
    return QMT_OK;
}

int QMT_AsyncIO_CheckParam(UINT_PTR a, UINT_PTR b, UINT_PTR c)
{
    return (a != 0 && b != 0 && c != 0) ? QMT_OK : QMT_ERROR;
}

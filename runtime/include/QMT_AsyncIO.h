/*
 * Asynchronous IO with completion callbacks (completion-port semantics).
 *
 * A queue has a fixed set of worker threads. Sockets (and files) are bound to a queue,
 * operations are posted with a callback and a pointer-sized user value, and a worker of
 * the queue calls the callback once the operation completed:
 *
 *   callback(status, value, user)
 *     status  0 on success, the system error on failure (QMT_ERR_OPERATION_ABORTED when
 *             the socket was closed or unbound with the operation pending, QMT_ERR_CONNRESET
 *             for a reset, ...), the posted value for a notification;
 *     value   bytes transferred (0 on failure; a receive of 0 bytes with status 0 means the
 *             peer closed), the accepted socket for an accept (low 32 bits).
 *
 * A posting function returns 0 when the operation was taken (completed at once or
 * pending): exactly one callback follows, always on a worker, never inside the posting
 * call. -1 means refused: no callback, the cause in QMT_GetSysLastError. Sends complete
 * once their whole buffer is written, in posting order per socket. Buffers and address
 * records handed to a post stay the caller's and must stay valid until the callback.
 * Callbacks of one queue may run on different workers at the same time; no runtime lock
 * is held while a callback runs.
 */
#ifndef QMT_ASYNCIO_H
#define QMT_ASYNCIO_H

#include "QMT_Types.h"

typedef void (*QMT_ASYNCIO_CALLBACK)(uint32_t status, uint32_t value, UINT_PTR user);

/* Operation codes, as the operation records carry them. */
#define QMT_ASYNCIO_OP_SEND 0
#define QMT_ASYNCIO_OP_RECV 1
#define QMT_ASYNCIO_OP_SENDTO 2
#define QMT_ASYNCIO_OP_RECVFROM 3
#define QMT_ASYNCIO_OP_CONNECT 4
#define QMT_ASYNCIO_OP_ACCEPT 5
#define QMT_ASYNCIO_OP_WRITEFILE 6
#define QMT_ASYNCIO_OP_READFILE 7
#define QMT_ASYNCIO_OP_POST 8
#define QMT_ASYNCIO_OP_STOP 9

/* Workers per queue: at least 1, at most 1024. */
#define QMT_ASYNCIO_MAX_WORKERS 1024
/* Size of the pre-allocated record store (and of the ring). */
#define QMT_ASYNCIO_PREMEM_SIZE 100000
/* How long destruction waits for each worker to confirm its stop. */
#define QMT_ASYNCIO_STOP_WAIT_MS 3000
/* Address buffer of an accept: local address record at 0, peer record at 32. */
#define QMT_ASYNCIO_ACCEPT_ADDR_SIZE 64

/* A queue with that many workers; NULL when refused (fewer than 1 or more than 1024). */
QMT_HANDLE QMT_AsyncIO_CreateQueueEx_New(int32_t workerCount);
/* A queue with 2 x processors + 2 workers. */
QMT_HANDLE QMT_AsyncIO_CreateQueue(void);
/* Stops the workers (waiting up to QMT_ASYNCIO_STOP_WAIT_MS for each, in order, and
 * abandoning the rest after the first that does not answer) and closes the queue.
 * Operations still pending on sockets bound to it complete with
 * QMT_ERR_OPERATION_ABORTED before the workers stop, and those sockets are unbound.
 * 1 when the queue was closed, -1 for NULL or a queue not known. */
int QMT_AsyncIO_DestroyQueueEx(QMT_HANDLE queue);

/* Makes the socket non-blocking and binds it to the queue (a file is bound without
 * readiness events). -1 when the socket is already bound. */
int QMT_AsyncIO_BindIOHandleToQueueEx(QMT_SOCKET s, QMT_HANDLE queue);
/* Takes the socket out of its queue without closing it; pending operations complete
 * with QMT_ERR_OPERATION_ABORTED. 0, also for a socket that is not bound. */
int QMT_AsyncIO_UnBindIOHandleEx(QMT_SOCKET s, QMT_HANDLE queue);

/* Receives on the bound socket are not tried for the next delayMs (unless the connection
 * fails): they wait parked, as receives that found nothing do, and are cancelled as those
 * are when the socket is closed or unbound. A shorter hold than one in force changes
 * nothing. 0, or -1 for a socket not bound. */
int QMT_AsyncIO_HoldRecv(QMT_SOCKET s, uint32_t delayMs);
/* Switches the operation records to one pre-allocated block of count records (raised to
 * QMT_ASYNCIO_PREMEM_SIZE). Once on, it stays on until the runtime stops, later calls
 * change nothing, and an empty store refuses posts (-1) rather than allocating. */
int QMT_AsyncIO_UsePreMem(int32_t count);
/* As QMT_AsyncIO_UsePreMem, with the records kept in a ring of QMT_ASYNCIO_PREMEM_SIZE
 * slots (useRing non-zero; a larger count is cut to the ring's size) or in a list. */
int QMT_AsyncIO_UsePreMemEx(uint32_t count, int32_t useRing);
/* 1 when the selected free store holds no record, else 0. */
int QMT_AsyncIO_IsPoolEmpty(void);

int QMT_AsyncIO_SendEx(QMT_SOCKET s, const void* buffer, uint32_t length, UINT_PTR user, QMT_ASYNCIO_CALLBACK callback);
/* A receive of length 0 receives nothing: it completes (with 0 bytes) once the socket is
 * readable, that is once its low-water mark of bytes (QMT_SetRecvLowWater; 1 by default)
 * or the end is there, or it fails. */
int QMT_AsyncIO_RecvEx(QMT_SOCKET s, void* buffer, uint32_t length, UINT_PTR user, QMT_ASYNCIO_CALLBACK callback);
/* The destination is copied at the post. */
int QMT_AsyncIO_SendToEx(QMT_SOCKET s, const void* buffer, uint32_t length, UINT_PTR user, const QMT_ADDR_T* to,
                         QMT_ASYNCIO_CALLBACK callback);
/* from (optional) is filled with the sender's address before the callback. */
int QMT_AsyncIO_RecvFromEx(QMT_SOCKET s, void* buffer, uint32_t length, UINT_PTR user, QMT_ADDR_T* from,
                           QMT_ASYNCIO_CALLBACK callback);
/* Connects the bound socket; no data is sent with the connect (sendBuffer and
 * sendLength are accepted and not used, as is reserved). The destination is copied
 * at the post. */
int QMT_AsyncIO_ConnectEx(QMT_SOCKET s, const QMT_ADDR_T* to, const void* sendBuffer, uint32_t sendLength,
                          UINT_PTR user, QMT_ASYNCIO_CALLBACK callback, int32_t reserved = 0);
/* Accepts on the bound listening socket into acceptSocket (created by the caller; the
 * connection takes over its descriptor). addressBuffer (QMT_ASYNCIO_ACCEPT_ADDR_SIZE
 * bytes) receives the local and the peer address records. When the accept fails, the
 * worker closes acceptSocket before the callback. */
int QMT_AsyncIO_Accept(QMT_SOCKET listenSocket, void* addressBuffer, QMT_SOCKET acceptSocket, UINT_PTR user,
                       QMT_ASYNCIO_CALLBACK callback);
/* As QMT_AsyncIO_Accept with an IPv4 TCP accepting socket of its own (closed again when
 * the post is refused); the callback's value is the accepted socket. */
int QMT_AsyncIO_AcceptEx(QMT_SOCKET listenSocket, QMT_SOCKET unusedSocket, void* addressBuffer, uint32_t unusedLength,
                         UINT_PTR user, QMT_ASYNCIO_CALLBACK callback);
/* File transfers at file offset 0, run by a worker of the queue the file is bound to. */
int QMT_AsyncIO_WriteFileEx(QMT_FILE_HANDLE file, const void* buffer, uint32_t length, UINT_PTR user,
                            QMT_ASYNCIO_CALLBACK callback);
int QMT_AsyncIO_ReadFileEx(QMT_FILE_HANDLE file, void* buffer, uint32_t length, UINT_PTR user,
                           QMT_ASYNCIO_CALLBACK callback);
/* A notification: callback(value, byteCount, user) on a worker. handle must be non-NULL
 * and is not otherwise used. */
int QMT_AsyncIO_PostQueuedCompleteStatusEx(QMT_HANDLE queue, QMT_HANDLE handle, uint32_t value, uint32_t byteCount,
                                           UINT_PTR user, QMT_ASYNCIO_CALLBACK callback);
/* 0 when all three values are non-zero, else -1. */
int QMT_AsyncIO_CheckParam(UINT_PTR a, UINT_PTR b, UINT_PTR c);

#endif /* QMT_ASYNCIO_H */

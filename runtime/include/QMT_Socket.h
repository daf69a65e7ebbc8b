/*
 * Sockets: a thin layer over the system's socket calls.
 *
 * Families are given as the system's records carry them (QMT_AF_INET 2, QMT_AF_INET6 23);
 * types and protocols are the usual values (1 stream, 2 datagram; 6 TCP, 17 UDP).
 * Sockets are opened close-on-exec, sends never raise SIGPIPE. Time-outs are
 * milliseconds, QMT_INFINITE waits without limit. Functions that forward a system call
 * return its result (-1 on failure); the others 0 / -1. The cause of a failure is read
 * with QMT_GetSysLastError.
 */
#ifndef QMT_SOCKET_H
#define QMT_SOCKET_H

#include "QMT_Types.h"

#define QMT_SOCK_STREAM 1
#define QMT_SOCK_DGRAM 2
#define QMT_IPPROTO_TCP 6
#define QMT_IPPROTO_UDP 17

/* QMT_ShutDown directions. */
#define QMT_SHUT_RD 0
#define QMT_SHUT_WR 1
#define QMT_SHUT_BOTH 2

/* QMT_IoCtl commands (the system's own values). */
#define QMT_FIONREAD 0x541B
#define QMT_FIONBIO 0x5421

/* Winsock start and clean-up: there is nothing to start here; the flag is kept so
 * that the calls pair up as callers expect. */
int QMT_SocketStartup(void);
int QMT_SocketCleanup(void);

QMT_SOCKET QMT_CreateSocket(int32_t family, int32_t type, int32_t protocol);
/* A socket bound to an asynchronous-IO queue is taken out of it first; its pending
 * operations complete with QMT_ERR_OPERATION_ABORTED. */
int QMT_CloseSocket(QMT_SOCKET s, uint32_t shutdownFirst);
int QMT_ShutDown(QMT_SOCKET s, int32_t how);
/* Ends a TCP connection at once with a reset; what the socket still holds unsent is
 * dropped. The socket stays open (and is closed as usual). */
int QMT_ResetConnection(QMT_SOCKET s);
/* Waits up to timeoutMs until nothing the socket accepted is still to leave: no send
 * parked in its asynchronous-IO queue and an empty kernel send queue (sent and
 * acknowledged). QMT_OK once empty; QMT_ERROR with QMT_ERR_TIMEDOUT when time ran out,
 * or with the system's error when the queue cannot be read. */
int QMT_WaitSendQueueEmpty(QMT_SOCKET s, uint32_t timeoutMs);
/* Bytes the socket accepted that the peer has not acknowledged yet (sent or still to
 * leave) into *bytes. QMT_OK, or QMT_ERROR with the system's error. */
int QMT_GetSendQueued(QMT_SOCKET s, uint32_t* bytes);
int QMT_Bind(QMT_SOCKET s, const QMT_ADDR_T* addr);
int QMT_Listen(QMT_SOCKET s, int32_t backlog);
/* Waits up to timeoutMs for a connection (QMT_INFINITE: the accept itself blocks);
 * the new socket or QMT_INVALID_SOCKET. */
QMT_SOCKET QMT_Accept(QMT_SOCKET s, QMT_ADDR_T* peer, uint32_t timeoutMs);
/* The socket is blocking again afterwards (except with QMT_INFINITE, which does a plain
 * connect); a time-out leaves the error QMT_ERR_TIMEDOUT. */
int QMT_ConnectWithTimeOut(QMT_SOCKET s, const QMT_ADDR_T* addr, uint32_t timeoutMs);
/* The group's family decides; for IPv6 the interface index is the group record's
 * flow-information field and the interface record is not read. */
int QMT_JoinMultiCastGroup(QMT_SOCKET s, const QMT_ADDR_T* localIf, const QMT_ADDR_T* group);
int QMT_LeaveMultiCastGroup(QMT_SOCKET s, const QMT_ADDR_T* localIf, const QMT_ADDR_T* group);

int32_t QMT_Send(QMT_SOCKET s, const void* buffer, uint32_t length);
/* One send that never waits, whatever the socket's mode: the bytes the socket took now
 * (0 when it takes nothing at the moment), -1 on error. */
int32_t QMT_SendNow(QMT_SOCKET s, const void* buffer, uint32_t length);
int32_t QMT_Recv(QMT_SOCKET s, void* buffer, uint32_t length);
/* One receive that never waits: the bytes received, 0 when the peer closed, -1 on error
 * (QMT_ERR_WOULDBLOCK when nothing is there). */
int32_t QMT_RecvNoWait(QMT_SOCKET s, void* buffer, uint32_t length);
/* As QMT_RecvNoWait, on a stream socket. queued (may be NULL) gets the bytes still
 * waiting behind those received when the receive tells it (a TCP socket after
 * QMT_SetRecvQueuedHint), -1 otherwise. With noteEmpty, a receive that found the socket
 * empty (nothing there, fewer bytes than asked for, none left behind) is noted for the
 * socket's queue: the next zero-byte receive a callback of that queue posts on it then
 * waits for the next bytes without a system call, on a registration that stays armed
 * (bytes that arrive while a callback runs wake a worker then). */
int32_t QMT_RecvStreamNoWait(QMT_SOCKET s, void* buffer, uint32_t length, int32_t* queued, int32_t noteEmpty);
/* The receives of QMT_RecvStreamNoWait on this TCP socket tell the bytes left behind. */
int QMT_SetRecvQueuedHint(QMT_SOCKET s, int32_t on);
int32_t QMT_SendTo(QMT_SOCKET s, const void* buffer, uint32_t length, const QMT_ADDR_T* to);
/* from may be NULL. */
int32_t QMT_RecvFrom(QMT_SOCKET s, void* buffer, uint32_t length, QMT_ADDR_T* from);
/* Sends the whole buffer within the total time-out; the number of bytes sent. */
int32_t QMT_Sendn(QMT_SOCKET s, const void* buffer, uint32_t length, uint32_t timeoutMs);
/* Receives exactly length bytes within the total time-out; the number received when the
 * time ran out, -1 on error or when the peer closed. */
int32_t QMT_Recvn(QMT_SOCKET s, void* buffer, uint32_t length, uint32_t timeoutMs);
/* One receive after waiting for readability; -1 when nothing arrived in time, on error
 * or when the peer closed. */
int32_t QMT_RecvWithTimeOut(QMT_SOCKET s, void* buffer, uint32_t length, uint32_t timeoutMs);

int QMT_SetNonBlock(QMT_SOCKET s, int32_t nonBlocking);

/* For a library that writes on a socket itself (and cannot pass MSG_NOSIGNAL): from
 * Begin to End the calling thread keeps SIGPIPE blocked, and End takes back one that
 * was raised in between, so the process never sees it. The state lives on the caller's
 * stack; the two calls pair up on one thread. */
typedef struct QMT_SIGPIPE_GUARD {
    uint8_t mask[128];
    int32_t wasPending;
    int32_t active;
} QMT_SIGPIPE_GUARD;
void QMT_SigPipeGuardBegin(QMT_SIGPIPE_GUARD* guard);
void QMT_SigPipeGuardEnd(QMT_SIGPIPE_GUARD* guard);
int QMT_IoCtl(QMT_SOCKET s, uint32_t command, uint32_t* argument);
int QMT_SetReuseAddr(QMT_SOCKET s, int32_t on);
int QMT_SetNoDelay(QMT_SOCKET s, int32_t on);
/* A stream socket signals readability (to a waiting queue) only once this many bytes
 * wait, or the end came; 1 is the default. The system may lower a large value. */
int QMT_SetRecvLowWater(QMT_SOCKET s, uint32_t bytes);
int QMT_SetBroadcast(QMT_SOCKET s);
int QMT_LingerOn(QMT_SOCKET s, uint16_t seconds);
int QMT_LingerOff(QMT_SOCKET s);
/* A size of 0 leaves that buffer as it is. */
int QMT_SetBuffSize(QMT_SOCKET s, uint32_t sendSize, uint32_t recvSize);
/* Either output may be NULL. */
int QMT_GetBuffSize(QMT_SOCKET s, uint32_t* sendSize, uint32_t* recvSize);
/* Milliseconds; 0 leaves that time-out as it is. */
int QMT_SetTimeOut(QMT_SOCKET s, uint32_t sendTimeoutMs, uint32_t recvTimeoutMs);
int QMT_SetTTL(QMT_SOCKET s, int32_t ttl);
int QMT_SetTTL6(QMT_SOCKET s, int32_t hops);
int QMT_SetMultiCastTTL(QMT_SOCKET s, int32_t ttl);
int QMT_SetMultiCastTTL6(QMT_SOCKET s, int32_t hops);
int QMT_GetTTL(QMT_SOCKET s, int32_t* ttl);
int QMT_GetTTL6(QMT_SOCKET s, int32_t* hops);
int QMT_SetTOS(QMT_SOCKET s, int32_t tos);
int QMT_GetTOS(QMT_SOCKET s, int32_t* tos);

#endif /* QMT_SOCKET_H */

/*
 * Address records and helpers.
 *
 * QMT_ADDR_T (QMT_Types.h) keeps the families 2 (QMT_AF_INET) and 23 (QMT_AF_INET6)
 * and the IPv4 / IPv6 socket-address layouts; the runtime translates the family only
 * where a record meets a system socket call. Ports cross every function here in host
 * byte order and are stored in network byte order. Results are 0 / -1 unless noted.
 */
#ifndef QMT_ADDR_H
#define QMT_ADDR_H

#include "QMT_Types.h"

/* Length handed to the socket calls: 16 for IPv4, 28 for everything else. */
#define QMT_ADDR_LEN_IPV4 16
#define QMT_ADDR_LEN_IPV6 28

/* Size of the texts QMT_GetAddrString hands out (terminator included). */
#define QMT_ADDR_STRING_SIZE 128

/* The plain form: the family, the address bytes (IPv4: the 4 bytes first) and the
 * port in host byte order. */
typedef struct QMT_ADDR_PLAIN_T {
    int32_t family;
    uint8_t addr[16];
    uint16_t port;
} QMT_ADDR_PLAIN_T;

#ifdef __cplusplus
static_assert(sizeof(QMT_ADDR_PLAIN_T) == 24, "QMT_ADDR_PLAIN_T is 24 bytes");
#endif

/* Builds a record from a text of the family (2: classic dotted form, 255.255.255.255
 * refused; 23: IPv6 text, white space ignored). NULL or "" gives the any-address. */
int QMT_MakeAddrByString(int32_t family, const char* text, uint16_t port, QMT_ADDR_T* addr);
/* ipv4 in network byte order. */
int QMT_MakeAddrByIPv4(uint32_t ipv4, uint16_t port, QMT_ADDR_T* addr);
int QMT_MakeAddrByIPv6(const uint8_t* ipv6, uint16_t port, QMT_ADDR_T* addr);
/* Copies a system socket address (sockaddr_in / sockaddr_in6) of length bytes, at most
 * 28, into the record; the system's IPv6 family becomes 23. */
int QMT_MakeAddrBySockAddr(const void* sockAddr, int32_t length, QMT_ADDR_T* addr);

int QMT_SetAddrPort(QMT_ADDR_T* addr, uint16_t port);
/* The family, -1 for NULL. */
int32_t QMT_GetAddrType(const QMT_ADDR_T* addr);
/* The port in host order, 0 for NULL. */
uint16_t QMT_GetAddrPort(const QMT_ADDR_T* addr);
/* IPv4 records only; the address in network byte order. */
int QMT_GetAddrIPv4(const QMT_ADDR_T* addr, uint32_t* ipv4);
/* Any family but IPv4; the 16 bytes at the IPv6 address position. */
int QMT_GetAddrIPv6(const QMT_ADDR_T* addr, uint8_t* ipv6);

/* The address text in a buffer of the calling thread (QMT_ADDR_STRING_SIZE bytes),
 * valid until the same thread calls again; NULL for NULL or another family. */
const char* QMT_GetAddrString(const QMT_ADDR_T* addr);
/* The address text in the caller's buffer; NULL when it does not fit with its
 * terminating zero, for bad arguments or another family. */
char* QMT_GetAddrStringEx(const QMT_ADDR_T* addr, char* buffer, uint32_t size);
int QMT_GetAddrPlain(const QMT_ADDR_T* addr, QMT_ADDR_PLAIN_T* plain);

/* The peer (peer-name query) and then the local address (local-name query) of a
 * socket; either output may be NULL, not both. */
int QMT_GetAddrBySockFd(QMT_SOCKET s, QMT_ADDR_T* local, QMT_ADDR_T* peer);

/* A text with a colon is parsed as IPv6 into 16 bytes, any other as strict dotted
 * IPv4 into 4 bytes (network byte order). */
int QMT_InetPton(const char* text, void* out);

#endif /* QMT_ADDR_H */

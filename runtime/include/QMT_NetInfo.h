/*
 * Host name, byte order, name resolution and the machine's network adapters.
 */
#ifndef QMT_NETINFO_H
#define QMT_NETINFO_H

#include "QMT_Types.h"

#define QMT_ADAPTER_NAME_LEN 260
#define QMT_ADAPTER_DESC_LEN 132
#define QMT_MAX_ADAPTER_ADDR_LEN 8
#define QMT_IP_TEXT_LEN 16

/* Adapter types, in the original platform's numbering. */
#define QMT_IF_TYPE_OTHER 1
#define QMT_IF_TYPE_ETHERNET 6
#define QMT_IF_TYPE_PPP 23
#define QMT_IF_TYPE_LOOPBACK 24
#define QMT_IF_TYPE_IEEE80211 71
#define QMT_IF_TYPE_TUNNEL 131

/* One address of an adapter's sub-list. IPv4 lists carry dotted texts,
 * the IPv6 list the raw address followed by 16 zero bytes. */
typedef struct QMT_IP_ADDR_NODE_T {
    struct QMT_IP_ADDR_NODE_T* pNext;
    union {
        struct {
            char szAddress[QMT_IP_TEXT_LEN];
            char szMask[QMT_IP_TEXT_LEN];
        } ipv4;
        struct {
            uint8_t byAddress[16];
            uint8_t byZero[16];
        } ipv6;
    } u;
} QMT_IP_ADDR_NODE_T;

typedef struct QMT_ADAPTER_INFO_T {
    struct QMT_ADAPTER_INFO_T* pNext;
    uint32_t dwIndex;
    char szAdapterName[QMT_ADAPTER_NAME_LEN];
    char szDescription[QMT_ADAPTER_DESC_LEN];
    uint32_t dwAddressLength;
    uint8_t byAddress[QMT_MAX_ADAPTER_ADDR_LEN];
    uint32_t dwType;
    uint32_t dwDhcpEnabled;
    QMT_IP_ADDR_NODE_T* pIPv4AddrList;
    QMT_IP_ADDR_NODE_T* pGatewayList;
    QMT_IP_ADDR_NODE_T* pDhcpServer;
    QMT_IP_ADDR_NODE_T* pIPv6AddrList;
} QMT_ADAPTER_INFO_T;

/* Name-resolution result node; the same form serves as the hints.
 * Flags, family, socket type and protocol take the original platform's
 * values (families QMT_AF_INET / QMT_AF_INET6). */
typedef struct QMT_ADDRINFO_T {
    int32_t iFlags;
    int32_t iFamily;
    int32_t iSockType;
    int32_t iProtocol;
    QMT_ADDR_T struAddr;
    char* pCanonName;
    struct QMT_ADDRINFO_T* pNext;
} QMT_ADDRINFO_T;

/* Hint flags of QMT_ADDRINFO_T (the original platform's bits). */
#define QMT_AI_PASSIVE 0x0001
#define QMT_AI_CANONNAME 0x0002
#define QMT_AI_NUMERICHOST 0x0004
#define QMT_AI_NUMERICSERV 0x0008
#define QMT_AI_ALL 0x0100
#define QMT_AI_ADDRCONFIG 0x0400
#define QMT_AI_V4MAPPED 0x0800

#ifdef __cplusplus
static_assert(sizeof(QMT_IP_ADDR_NODE_T) == 40, "adapter sub-list node is 40 bytes");
static_assert(sizeof(QMT_ADAPTER_INFO_T) == 456, "adapter node is 456 bytes");
static_assert(sizeof(QMT_ADDRINFO_T) == 64, "address-info node is 64 bytes");
#endif

int QMT_GetHostName(char* name, uint32_t size);

uint16_t QMT_Htons(uint16_t value);
uint16_t QMT_Ntohs(uint16_t value);
uint32_t QMT_Htonl(uint32_t value);
uint32_t QMT_Ntohl(uint32_t value);

/* Every interface except loopback, in interface-index order. An interface
 * without an IPv4 address lists "0.0.0.0"; no DHCP information exists here.
 * 0 (the list may be empty), -1 when memory runs out. */
int QMT_GetAdapterInfo(QMT_ADAPTER_INFO_T** list);
int QMT_FreeAdapterInfo(QMT_ADAPTER_INFO_T* list);
void QMT_FreeAddrList(QMT_IP_ADDR_NODE_T* list);

/* Hardware address of the first adapter whose first IPv4 address is the given
 * text. *length gives the capacity of addr and returns the bytes written; a
 * capacity below the adapter's address length gives -1 with *length set to
 * the length needed and addr untouched. */
int QMT_GetMacAddr(const char* ipv4, uint8_t* addr, uint32_t* length);

int QMT_GetAddressInfo(const char* node, const char* service, const QMT_ADDRINFO_T* hints, QMT_ADDRINFO_T** list);
int QMT_FreeAddressInfo(QMT_ADDRINFO_T* list);

#endif /* QMT_NETINFO_H */

// Network information over getifaddrs, /proc/net/route and getaddrinfo.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "QMT_NetInfo.h"
#include "QMT_String.h"
#include "internal/qmt_hooks.h"

namespace {

// The original platform's resolver errors, which callers print as syserror.
constexpr int kErrHostNotFound = 11001;
constexpr int kErrTryAgain = 11002;
constexpr int kErrNoRecovery = 11003;
constexpr int kErrNoData = 11004;

// Dotted text for an address and its mask. Gateways use it too, with the mask of the route.
struct V4Addr {
    std::string address;
    std::string mask;
};

// Gathers what several getifaddrs entries and the route table say about one interface; the name
// ties them together.
struct Interface {
    unsigned index = 0;
    std::string name;
    uint8_t hw[QMT_MAX_ADAPTER_ADDR_LEN] = {};
    // Stays 0 for an interface without a link-layer entry, and never exceeds the size of hw.
    unsigned hwLen = 0;
    unsigned type = QMT_IF_TYPE_OTHER;
    std::vector<V4Addr> ipv4;
    std::vector<V4Addr> gateways;
    std::vector<in6_addr> ipv6;
};

std::string V4Text(const void* addr)
{
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, addr, text, sizeof(text)) == nullptr) return "0.0.0.0";
    return text;
}

// Tests whether the kernel shows a wireless directory for the interface in sysfs; either of the
// two names is enough.
bool IsWireless(const std::string& name)
{
    struct stat st;
    std::string base = "/sys/class/net/" + name;
    return stat((base + "/wireless").c_str(), &st) == 0 || stat((base + "/phy80211").c_str(), &st) == 0;
}

unsigned TypeFor(unsigned short hatype, const std::string& name)
{
    switch (hatype) {
    // Wireless cards in normal use report the Ethernet hardware type as well, so only the sysfs
    // test tells them apart.
    case ARPHRD_ETHER: return IsWireless(name) ? QMT_IF_TYPE_IEEE80211 : QMT_IF_TYPE_ETHERNET;
    case ARPHRD_PPP: return QMT_IF_TYPE_PPP;
    case ARPHRD_LOOPBACK: return QMT_IF_TYPE_LOOPBACK;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return QMT_IF_TYPE_IEEE80211;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return QMT_IF_TYPE_TUNNEL;
    default: return QMT_IF_TYPE_OTHER;
    }
}

// IPv4 address labels ("eth0:1") belong to their interface.
std::string BaseName(const char* ifaName)
{
    // "eth0:1" has its colon at position 4 and becomes "eth0". A null name becomes empty, which
    // CollectInterfaces skips.
    std::string name = ifaName != nullptr ? ifaName : "";
    size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    return name;
}

// The pointer refers into the vector and is good only until the vector grows or is sorted.
Interface* Find(std::vector<Interface>& list, const std::string& name)
{
    for (Interface& i : list)
        if (i.name == name) return &i;
    return nullptr;
}

// Default IPv4 gateways per interface.
void ReadGateways(std::vector<Interface>& list)
{
    FILE* f = fopen("/proc/net/route", "re");
    // Without the route table the gateway lists just stay empty; the interfaces are still
    // reported.
    if (f == nullptr) return;
    char line[512];
    if (fgets(line, sizeof(line), f) == nullptr) {  // header
        fclose(f);
        return;
    }
    while (fgets(line, sizeof(line), f) != nullptr) {
        // IF_NAMESIZE is 16 on Linux, so the array has room for the 16 characters that %16s may
        // store and the terminator.
        char iface[IF_NAMESIZE + 1] = {};
        unsigned dest = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
        // Destination, gateway, flags and mask are hexadecimal, the three counters between them
        // decimal. A line that does not yield all eight values is skipped.
        if (sscanf(line, "%16s %x %x %x %u %u %u %x", iface, &dest, &gateway, &flags, &refcnt, &use, &metric, &mask) !=
            8)
            continue;
        // Keeps routes that are up, lead through a gateway and have destination 0.
        if ((flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0 || dest != 0) continue;
        Interface* i = Find(list, iface);
        // Routes of interfaces left out of the list, such as loopback, end here.
        if (i == nullptr) continue;
        // The kernel prints the address words in memory order.
        in_addr gw, m;
        // Copied without a byte swap: on a little-endian machine the printed 0100000A is read as a
        // number whose bytes in memory are 0A 00 00 01, already the network order that inet_ntop
        // expects.
        memcpy(&gw, &gateway, sizeof(gw));
        memcpy(&m, &mask, sizeof(m));
        i->gateways.push_back({V4Text(&gw), V4Text(&m)});
    }
    fclose(f);
}

// Every interface except loopback, with its addresses, by interface index.
int CollectInterfaces(std::vector<Interface>& out)
{
    ifaddrs* addrs = nullptr;
    if (getifaddrs(&addrs) != 0) return QMT_ERROR;
    std::vector<std::string> loopbacks;
    try {
        // getifaddrs gives one entry per address, so an interface with a link-layer, an IPv4 and
        // an IPv6 address turns up three times and is merged by name.
        for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
            std::string name = BaseName(a->ifa_name);
            if (name.empty()) continue;
            if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
            Interface* i = Find(out, name);
            if (i == nullptr) {
                out.emplace_back();
                // Taken only after the append, because growing the vector may move its elements.
                i = &out.back();
                i->name = name;
                // A first value, so that interfaces without a link-layer entry have an index too;
                // the AF_PACKET case overwrites it.
                i->index = if_nametoindex(name.c_str());
            }
            // An entry may carry no address at all; its interface is listed all the same.
            if (a->ifa_addr == nullptr) continue;
            switch (a->ifa_addr->sa_family) {
            case AF_PACKET: {
                const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                i->index = (unsigned)ll->sll_ifindex;
                // The length is cut to the array in Interface, which keeps the copy here and those
                // made later from hw within bounds.
                i->hwLen = std::min<unsigned>(ll->sll_halen, QMT_MAX_ADAPTER_ADDR_LEN);
                memcpy(i->hw, ll->sll_addr, i->hwLen);
                i->type = TypeFor(ll->sll_hatype, name);
                break;
            }
            case AF_INET: {
                const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                V4Addr v4{V4Text(&sin->sin_addr), "0.0.0.0"};
                if (a->ifa_netmask != nullptr)
                    v4.mask = V4Text(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr);
                i->ipv4.push_back(v4);
                break;
            }
            case AF_INET6: i->ipv6.push_back(reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr); break;
            default: break;
            }
        }
        freeifaddrs(addrs);
        // ReadGateways can still run out of memory below; the null keeps the handler from freeing
        // the list twice.
        addrs = nullptr;
        // Stable, so interfaces with equal indexes keep the order in which they were found.
        std::stable_sort(out.begin(), out.end(),
                         [](const Interface& x, const Interface& y) { return x.index < y.index; });
        // Runs last because it attaches gateways only to interfaces already in the list.
        ReadGateways(out);
    } catch (const std::bad_alloc&) {
        if (addrs != nullptr) freeifaddrs(addrs);
        errno = ENOMEM;
        return QMT_ERROR;
    }
    return QMT_OK;
}

// Cuts text that is too long: "eth10" in a 4-byte field becomes "eth". The size must be at least
// 1, since size - 1 would wrap around at 0.
void CopyText(char* dst, size_t size, const std::string& src)
{
    size_t n = std::min(size - 1, src.size());
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Appends one node; false when memory runs out.
bool AppendNode(QMT_IP_ADDR_NODE_T** head, QMT_IP_ADDR_NODE_T** tail, QMT_IP_ADDR_NODE_T** node)
{
    *node = static_cast<QMT_IP_ADDR_NODE_T*>(calloc(1, sizeof(QMT_IP_ADDR_NODE_T)));
    // calloc zeroes the node, so pNext already ends the list.
    if (*node == nullptr) return false;
    if (*tail == nullptr)
        *head = *node;
    else
        (*tail)->pNext = *node;
    *tail = *node;
    return true;
}

// The caller passes a null head, which an empty source leaves as it is. On false the nodes built
// so far stay linked there, and the caller has to free them.
bool BuildV4List(const std::vector<V4Addr>& src, QMT_IP_ADDR_NODE_T** head)
{
    QMT_IP_ADDR_NODE_T* tail = nullptr;
    for (const V4Addr& a : src) {
        QMT_IP_ADDR_NODE_T* node = nullptr;
        if (!AppendNode(head, &tail, &node)) return false;
        CopyText(node->u.ipv4.szAddress, sizeof(node->u.ipv4.szAddress), a.address);
        CopyText(node->u.ipv4.szMask, sizeof(node->u.ipv4.szMask), a.mask);
    }
    return true;
}

// Same contract as BuildV4List, but the addresses are stored as raw network-order bytes instead of
// text.
bool BuildV6List(const std::vector<in6_addr>& src, QMT_IP_ADDR_NODE_T** head)
{
    QMT_IP_ADDR_NODE_T* tail = nullptr;
    for (const in6_addr& a : src) {
        QMT_IP_ADDR_NODE_T* node = nullptr;
        if (!AppendNode(head, &tail, &node)) return false;
        memcpy(node->u.ipv6.byAddress, &a, sizeof(node->u.ipv6.byAddress));
    }
    return true;
}

// Translates bit by bit, so the two sets of flag values need not match. Bits not named here are
// dropped without an error.
int MapHintFlags(int32_t flags)
{
    int native = 0;
    if (flags & QMT_AI_PASSIVE) native |= AI_PASSIVE;
    if (flags & QMT_AI_CANONNAME) native |= AI_CANONNAME;
    if (flags & QMT_AI_NUMERICHOST) native |= AI_NUMERICHOST;
    if (flags & QMT_AI_NUMERICSERV) native |= AI_NUMERICSERV;
    if (flags & QMT_AI_ALL) native |= AI_ALL;
    if (flags & QMT_AI_ADDRCONFIG) native |= AI_ADDRCONFIG;
    if (flags & QMT_AI_V4MAPPED) native |= AI_V4MAPPED;
    return native;
}

// Reverse of MapHintFlags; system flags without a counterpart disappear from the result.
int32_t UnmapFlags(int native)
{
    int32_t flags = 0;
    if (native & AI_PASSIVE) flags |= QMT_AI_PASSIVE;
    if (native & AI_CANONNAME) flags |= QMT_AI_CANONNAME;
    if (native & AI_NUMERICHOST) flags |= QMT_AI_NUMERICHOST;
    if (native & AI_NUMERICSERV) flags |= QMT_AI_NUMERICSERV;
    if (native & AI_ALL) flags |= QMT_AI_ALL;
    if (native & AI_ADDRCONFIG) flags |= QMT_AI_ADDRCONFIG;
    if (native & AI_V4MAPPED) flags |= QMT_AI_V4MAPPED;
    return flags;
}

// getaddrinfo returns EAI codes, which are not errno values, so they are translated for callers
// that look only at errno.
void SetResolverError(int rc)
{
    switch (rc) {
    case EAI_SYSTEM: break;  // errno already tells
    case EAI_MEMORY: errno = ENOMEM; break;
    case EAI_AGAIN: errno = kErrTryAgain; break;
    case EAI_FAIL: errno = kErrNoRecovery; break;
    case EAI_NODATA: errno = kErrNoData; break;
    case EAI_NONAME: errno = kErrHostNotFound; break;
    default: errno = EINVAL; break;
    }
}

}  // namespace

// Nothing to bind here: getifaddrs is always there.
int qmt_netinfo_init(void) { return QMT_OK; }
void qmt_netinfo_fini(void) {}

int QMT_GetHostName(char* name, uint32_t size)
{
    if (name == nullptr || size == 0) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    if (gethostname(name, size) != 0) return QMT_ERROR;
    // POSIX does not promise a terminator when the name had to be cut, so one is forced into the
    // last byte.
    name[size - 1] = '\0';
    return QMT_OK;
}

uint16_t QMT_Htons(uint16_t value) { return htons(value); }
uint16_t QMT_Ntohs(uint16_t value) { return ntohs(value); }
uint32_t QMT_Htonl(uint32_t value) { return htonl(value); }
uint32_t QMT_Ntohl(uint32_t value) { return ntohl(value); }

void QMT_FreeAddrList(QMT_IP_ADDR_NODE_T* list)
{
    while (list != nullptr) {
        // The link must be read before the node is freed.
        QMT_IP_ADDR_NODE_T* next = list->pNext;
        free(list);
        list = next;
    }
}

// Accepts null and half-built lists: nodes start zeroed, so lists not yet filled are null and
// freeing them does nothing.
int QMT_FreeAdapterInfo(QMT_ADAPTER_INFO_T* list)
{
    while (list != nullptr) {
        QMT_ADAPTER_INFO_T* next = list->pNext;
        QMT_FreeAddrList(list->pIPv4AddrList);
        QMT_FreeAddrList(list->pGatewayList);
        QMT_FreeAddrList(list->pDhcpServer);
        QMT_FreeAddrList(list->pIPv6AddrList);
        free(list);
        list = next;
    }
    return QMT_OK;
}

// On success the caller owns the list and returns it through QMT_FreeAdapterInfo. With no
// interfaces the result is QMT_OK and a null list; after a failure the list is null as well.
int QMT_GetAdapterInfo(QMT_ADAPTER_INFO_T** list)
{
    if (list == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    *list = nullptr;
    std::vector<Interface> interfaces;
    if (CollectInterfaces(interfaces) != QMT_OK) {
        QMT_OutputDebug("quorin QMT_GetAdapterInfo getifaddrs error\n");
        return QMT_ERROR;
    }
    static const std::vector<V4Addr> kNoIPv4 = {{"0.0.0.0", "0.0.0.0"}};
    QMT_ADAPTER_INFO_T* head = nullptr;
    QMT_ADAPTER_INFO_T* tail = nullptr;
    for (const Interface& i : interfaces) {
        QMT_ADAPTER_INFO_T* node = static_cast<QMT_ADAPTER_INFO_T*>(calloc(1, sizeof(QMT_ADAPTER_INFO_T)));
        bool ok = node != nullptr;
        if (ok) {
            // The node is linked before it is filled, so a failure further down frees it together
            // with the rest through head.
            if (tail == nullptr)
                head = node;
            else
                tail->pNext = node;
            tail = node;
            node->dwIndex = i.index;
            // DHCP is not looked up here: the flag is 0 and pDhcpServer stays null from calloc.
            node->dwDhcpEnabled = 0;
            node->dwAddressLength = i.hwLen;
            memcpy(node->byAddress, i.hw, i.hwLen);
            node->dwType = i.type;
            CopyText(node->szAdapterName, sizeof(node->szAdapterName), i.name);
            CopyText(node->szDescription, sizeof(node->szDescription), i.name);
            // As on the original platform, an adapter without IPv4 lists 0.0.0.0.
            ok = BuildV4List(i.ipv4.empty() ? kNoIPv4 : i.ipv4, &node->pIPv4AddrList) &&
                 BuildV4List(i.gateways, &node->pGatewayList) && BuildV6List(i.ipv6, &node->pIPv6AddrList);
        }
        if (!ok) {
            QMT_FreeAdapterInfo(head);
            // Set after the cleanup, so nothing done while freeing can replace it.
            errno = ENOMEM;
            return QMT_ERROR;
        }
    }
    *list = head;
    return QMT_OK;
}

// length goes in as the capacity of addr and comes back as the size of the hardware address.
int QMT_GetMacAddr(const char* ipv4, uint8_t* addr, uint32_t* length)
{
    if (ipv4 == nullptr || addr == nullptr || length == nullptr || *length == 0) {
        QMT_OutputDebug("quorin QMT_GetMacAddr parameter error, return QMT_ERROR\n");
        errno = EINVAL;
        return QMT_ERROR;
    }
    // Saved first, because the next line overwrites the caller's value.
    uint32_t capacity = *length;
    *length = 6;
    QMT_ADAPTER_INFO_T* list = nullptr;
    if (QMT_GetAdapterInfo(&list) != QMT_OK) return QMT_ERROR;
    int result = QMT_ERROR;
    // Stands if the loop finds no adapter with this address.
    errno = ENXIO;
    for (QMT_ADAPTER_INFO_T* a = list; a != nullptr; a = a->pNext) {
        // Compares text with the first IPv4 address of each adapter, so the argument must be in
        // the plain dotted form that inet_ntop writes.
        if (a->pIPv4AddrList == nullptr || strcmp(a->pIPv4AddrList->u.ipv4.szAddress, ipv4) != 0) continue;
        // With a capacity of 4 and a 6-byte address nothing is copied, and length returns 6 so
        // that the caller can retry with enough room.
        if (a->dwAddressLength > capacity) {
            // Never more than the caller's buffer holds.
            *length = a->dwAddressLength;
            errno = ENOBUFS;
        } else {
            memcpy(addr, a->byAddress, a->dwAddressLength);
            *length = a->dwAddressLength;
            result = QMT_OK;
        }
        break;
    }
    QMT_FreeAdapterInfo(list);
    return result;
}

int QMT_FreeAddressInfo(QMT_ADDRINFO_T* list)
{
    while (list != nullptr) {
        QMT_ADDRINFO_T* next = list->pNext;
        // The name is a strdup copy owned by the node; null is fine for free.
        free(list->pCanonName);
        free(list);
        list = next;
    }
    return QMT_OK;
}

// Copies the resolver's answer into nodes of its own, which the caller releases with
// QMT_FreeAddressInfo. The list is null after any failure past the first check.
int QMT_GetAddressInfo(const char* node, const char* service, const QMT_ADDRINFO_T* hints, QMT_ADDRINFO_T** list)
{
    if (list == nullptr) {
        errno = EINVAL;
        return QMT_ERROR;
    }
    *list = nullptr;
    addrinfo native{};
    if (hints != nullptr) {
        native.ai_flags = MapHintFlags(hints->iFlags);
        if (hints->iFamily == QMT_AF_INET)
            native.ai_family = AF_INET;
        else if (hints->iFamily == QMT_AF_INET6)
            native.ai_family = AF_INET6;
        else if (hints->iFamily == 0)
            native.ai_family = AF_UNSPEC;
        else {
            // Other families are refused here, before the resolver is asked.
            errno = EAFNOSUPPORT;
            return QMT_ERROR;
        }
        native.ai_socktype = hints->iSockType;
        native.ai_protocol = hints->iProtocol;
        // The resolver here takes no address or name in the hints.
    }
    addrinfo* result = nullptr;
    // Null hints are passed on as null, because the C library then applies default flags of its
    // own that a zeroed struct would not select.
    int rc = getaddrinfo(node, service, hints != nullptr ? &native : nullptr, &result);
    if (rc != 0) {
        SetResolverError(rc);
        return QMT_ERROR;
    }
    QMT_ADDRINFO_T* head = nullptr;
    QMT_ADDRINFO_T* tail = nullptr;
    for (addrinfo* r = result; r != nullptr; r = r->ai_next) {
        QMT_ADDRINFO_T* n = static_cast<QMT_ADDRINFO_T*>(calloc(1, sizeof(QMT_ADDRINFO_T)));
        if (n != nullptr && r->ai_canonname != nullptr) {
            n->pCanonName = strdup(r->ai_canonname);
            if (n->pCanonName == nullptr) {
                // This node is not linked yet, so the cleanup through head would miss it.
                free(n);
                n = nullptr;
            }
        }
        if (n == nullptr) {
            QMT_FreeAddressInfo(head);
            freeaddrinfo(result);
            errno = ENOMEM;
            return QMT_ERROR;
        }
        n->iFlags = UnmapFlags(r->ai_flags);
        n->iSockType = r->ai_socktype;
        n->iProtocol = r->ai_protocol;
        // Family and length are both checked before the cast, so no field is read beyond the
        // address supplied.
        if (r->ai_family == AF_INET && r->ai_addr != nullptr && r->ai_addrlen >= sizeof(sockaddr_in)) {
            const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
            n->iFamily = QMT_AF_INET;
            n->struAddr.family = QMT_AF_INET;
            // The port stays in network order, as the resolver delivers it; QMT_Ntohs gives the
            // host value.
            n->struAddr.port = sin->sin_port;
            memcpy(&n->struAddr.u.v4.addr, &sin->sin_addr, sizeof(n->struAddr.u.v4.addr));
        } else if (r->ai_family == AF_INET6 && r->ai_addr != nullptr && r->ai_addrlen >= sizeof(sockaddr_in6)) {
            const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(r->ai_addr);
            n->iFamily = QMT_AF_INET6;
            n->struAddr.family = QMT_AF_INET6;
            n->struAddr.port = sin6->sin6_port;
            n->struAddr.u.v6.flowinfo = sin6->sin6_flowinfo;
            memcpy(n->struAddr.u.v6.addr, &sin6->sin6_addr, sizeof(n->struAddr.u.v6.addr));
            n->struAddr.u.v6.scope_id = sin6->sin6_scope_id;
        } else {
            // Any other family keeps the system's number, and struAddr stays zeroed.
            n->iFamily = r->ai_family;
        }
        if (tail == nullptr)
            head = n;
        else
            tail->pNext = n;
        tail = n;
    }
    // Nothing in the new nodes points into the resolver's list, so it can go now.
    freeaddrinfo(result);
    *list = head;
    return QMT_OK;
}

// Tables of the machine's local IPv4 and IPv6 addresses, read from the adapter list.
// The core's global control holds one and guards it with its local-address lock.
#ifndef LOCAL_ADDRESS_H
#define LOCAL_ADDRESS_H

#include <atomic>

#include "QMT.h"

#define CORE_LOCAL_ADDR_COUNT 128
#define CORE_LOCAL_ADDR_LIST_MAX 16
#define CORE_LOCAL_ADDR_REFRESH_US 4000000LL

typedef struct CORE_LOCAL_IPV4_ENTRY {
    BYTE byMac[6];
    BYTE byRes;
    BYTE byValid;
    DWORD dwAddr;  // network byte order
    char szIP[16];
} CORE_LOCAL_IPV4_ENTRY;

typedef struct CORE_LOCAL_IPV6_ENTRY {
    BYTE byMac[6];
    BYTE byRes;
    BYTE byValid;
    BYTE byAddr[16];
} CORE_LOCAL_IPV6_ENTRY;

static_assert(sizeof(CORE_LOCAL_IPV4_ENTRY) == 28, "IPv4 entry");
static_assert(sizeof(CORE_LOCAL_IPV6_ENTRY) == 24, "IPv6 entry");

namespace Kavrin {

class CLocalAddress {
public:
    CLocalAddress();

    // Empty tables, selections 0, no fixed address, refresh stamp 0.
    void Reset();

    // Rebuilds both tables from an adapter list; entries past the last address found
    // are cleared. 0, or -1 (last error 53) without any usable address.
    int32_t Fill(const QMT_ADAPTER_INFO_T* pList);
    // Reads the adapter list and fills the tables (the caller holds the lock).
    int32_t Update();
    // TRUE when the last refresh is at least 4 s old (and records the time).
    BOOL RefreshDue();

    // Selects the entry of the address: IPv4 by number in host order (127.0.0.1 always
    // selects entry 0), IPv6 by its 16 bytes. FALSE when no entry carries it.
    BOOL Select(const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6);
    int32_t SetValid(DWORD dwIndex, BOOL bUse, BOOL bIPv6);

    DWORD SelectedAddr();
    void SelectedIP(char* pIP);
    void SelectedIPv6(BYTE* pIPv6);
    void SelectedMac(BYTE* pMac, BOOL bIPv6);
    void IPv4List(char* pOut, DWORD* pCount, DWORD* pUse);
    void IPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse);

    DWORD IsUseValidIP() { return m_bUseValidIP.load(); }
    DWORD GetValidFamily() { return m_dwValidFamily.load(); }
    const CORE_LOCAL_IPV4_ENTRY& IPv4Entry(DWORD i) const { return m_struIPv4[i]; }
    const CORE_LOCAL_IPV6_ENTRY& IPv6Entry(DWORD i) const { return m_struIPv6[i]; }

private:
    CORE_LOCAL_IPV4_ENTRY m_struIPv4[CORE_LOCAL_ADDR_COUNT];
    CORE_LOCAL_IPV6_ENTRY m_struIPv6[CORE_LOCAL_ADDR_COUNT];
    std::atomic<DWORD> m_dwSelectIPv4;
    std::atomic<DWORD> m_dwSelectIPv6;
    std::atomic<DWORD> m_bUseValidIP;
    std::atomic<DWORD> m_dwValidFamily;  // 0 IPv4, 1 IPv6
    std::atomic<int64_t> m_llRefreshTime;
};

}  // namespace Kavrin

#endif

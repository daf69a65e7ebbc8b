// Tables of the local IPv4 and IPv6 addresses.
#include "LocalAddress.h"

#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"

namespace Kavrin {

// In host byte order, as Select receives its IPv4 argument.
#define LOCAL_IPV4_LOOPBACK 0x7F000001u

static const BYTE s_byIPv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Reset clears the tables as well as the atomics, so the getters give zeros before the first Fill.
CLocalAddress::CLocalAddress() { Reset(); }

void CLocalAddress::Reset()
{
    memset(m_struIPv4, 0, sizeof(m_struIPv4));
    memset(m_struIPv6, 0, sizeof(m_struIPv6));
    // Slot 0 is also the default choice: with nothing selected, the getters read the first address
    // that Fill stores.
    m_dwSelectIPv4.store(0);
    m_dwSelectIPv6.store(0);
    m_bUseValidIP.store(0);
    m_dwValidFamily.store(0);
    // A new Init must read the adapters again, however soon it follows.
    m_llRefreshTime.store(0);
}

// Rebuilds both tables from the adapter list, copying what it needs so that the list can be freed
// afterwards. Accepted addresses are packed from slot 0 without gaps, which IPv4List and IPv6List
// rely on. The selected slot numbers are left alone.
int32_t CLocalAddress::Fill(const QMT_ADAPTER_INFO_T* pList)
{
    DWORD dwCount4 = 0;
    for (const QMT_ADAPTER_INFO_T* pAdapter = pList; pAdapter != nullptr && dwCount4 < CORE_LOCAL_ADDR_COUNT;
         pAdapter = pAdapter->pNext) {
        for (const QMT_IP_ADDR_NODE_T* pNode = pAdapter->pIPv4AddrList;
             pNode != nullptr && dwCount4 < CORE_LOCAL_ADDR_COUNT; pNode = pNode->pNext) {
            CORE_LOCAL_IPV4_ENTRY& struEntry = m_struIPv4[dwCount4];
            memset(&struEntry, 0, sizeof(struEntry));
            // The extra byte keeps the text terminated even when the node's field is filled to its
            // last character.
            char szIP[QMT_IP_TEXT_LEN + 1] = {0};
            memcpy(szIP, pNode->u.ipv4.szAddress, QMT_IP_TEXT_LEN);
            // Starts as a value other than 0, so that only a kind actually reported as 0 passes
            // the test below.
            DWORD dwKind = 0xFFFFFFFF;
            if (strcmp(szIP, "127.0.0.1") == 0 || strcmp(szIP, "0.0.0.0") == 0 || !Utils_CheckIPAddr(szIP, &dwKind) ||
                dwKind != 0) {
                continue;
            }
            // The last byte stays zero from the memset above and ends the string.
            memcpy(struEntry.szIP, szIP, sizeof(struEntry.szIP) - 1);
            struEntry.dwAddr = Utils_StringToIPv4(szIP);
            memcpy(struEntry.byMac, pAdapter->byAddress, sizeof(struEntry.byMac));
            struEntry.byValid = 1;
            LogModule_Print(LOG_LEVEL_INF, "CCoreGlobalCtrlBase::UpdateLocalIP, IPv4 No.%d [%#08x:%s]", (int)dwCount4,
                            struEntry.dwAddr, struEntry.szIP);
            dwCount4++;
        }
    }
    // Entries a longer earlier list left behind would otherwise stay listed.
    for (DWORD i = dwCount4; i < CORE_LOCAL_ADDR_COUNT; i++) {
        memset(&m_struIPv4[i], 0, sizeof(m_struIPv4[i]));
    }
    if (dwCount4 == 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::UpdateLocalIP, Failed to retrieve valid ip address");
    }

    DWORD dwCount6 = 0;
    for (const QMT_ADAPTER_INFO_T* pAdapter = pList; pAdapter != nullptr && dwCount6 < CORE_LOCAL_ADDR_COUNT;
         pAdapter = pAdapter->pNext) {
        for (const QMT_IP_ADDR_NODE_T* pNode = pAdapter->pIPv6AddrList;
             pNode != nullptr && dwCount6 < CORE_LOCAL_ADDR_COUNT; pNode = pNode->pNext) {
            CORE_LOCAL_IPV6_ENTRY& struEntry = m_struIPv6[dwCount6];
            memset(&struEntry, 0, sizeof(struEntry));
            const BYTE* pAddr = pNode->u.ipv6.byAddress;
            if (memcmp(pAddr, s_byIPv6Loopback, sizeof(s_byIPv6Loopback)) == 0) continue;
            memcpy(struEntry.byAddr, pAddr, sizeof(struEntry.byAddr));
            memcpy(struEntry.byMac, pAdapter->byAddress, sizeof(struEntry.byMac));
            struEntry.byValid = 1;
            LogModule_Print(LOG_LEVEL_INF,
                            "GetLocalIP IPv6 No.%d "
                            "[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]",
                            (int)dwCount6, pAddr[0], pAddr[1], pAddr[2], pAddr[3], pAddr[4], pAddr[5], pAddr[6],
                            pAddr[7], pAddr[8], pAddr[9], pAddr[10], pAddr[11], pAddr[12], pAddr[13], pAddr[14],
                            pAddr[15]);
            dwCount6++;
        }
    }
    for (DWORD i = dwCount6; i < CORE_LOCAL_ADDR_COUNT; i++) {
        memset(&m_struIPv6[i], 0, sizeof(m_struIPv6[i]));
    }

    // One family is enough for success; a host with only IPv6 addresses logs the error above but
    // still returns 0.
    if (dwCount4 == 0 && dwCount6 == 0) {
        CoreBase_SetLastError(CORE_ERR_NO_LOCAL_ADDR);
        return -1;
    }
    return 0;
}

// If the adapters cannot be read, it returns before Fill and the earlier tables stay as they were.
// Otherwise the list is freed whether or not Fill found an address.
int32_t CLocalAddress::Update()
{
    QMT_ADAPTER_INFO_T* pList = nullptr;
    if (QMT_GetAdapterInfo(&pList) != QMT_OK) {
        CoreBase_SetLastError(CORE_ERR_NO_LOCAL_ADDR);
        LogModule_Print(LOG_LEVEL_ERR, "CCoreGlobalCtrlBase::UpdateLocalIP, QMT_GetAdapterInfo Failed");
        return -1;
    }
    int32_t iRet = Fill(pList);
    if (pList != nullptr) QMT_FreeAdapterInfo(pList);
    return iRet;
}

// Answers TRUE to the one caller that should refresh now, and moves the stamp in the same step. A
// stamp of 0 means no refresh yet and is due at once. Since the stamp moves before any adapter is
// read, a refresh that then fails is not due again until the interval has passed.
BOOL CLocalAddress::RefreshDue()
{
    int64_t llNow = QMT_TimeNow();
    int64_t llLast = m_llRefreshTime.load();
    if (llLast != 0 && llNow - llLast < CORE_LOCAL_ADDR_REFRESH_US) return FALSE;
    // One of two threads that both find the stamp old refreshes.
    return m_llRefreshTime.compare_exchange_strong(llLast, llNow) ? TRUE : FALSE;
}

// Selects the slot holding the given local address. Without a match it returns FALSE and the
// earlier selection stays.
BOOL CLocalAddress::Select(const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (!bIPv6) {
        if (dwIPv4 == LOCAL_IPV4_LOOPBACK) {
            m_dwSelectIPv4.store(0);
            return TRUE;
        }
        DWORD dwNet = QMT_Htonl(dwIPv4);
        for (DWORD i = 0; i < CORE_LOCAL_ADDR_COUNT; i++) {
            if (m_struIPv4[i].byValid && m_struIPv4[i].dwAddr == dwNet) {
                m_dwSelectIPv4.store(i);
                return TRUE;
            }
        }
        return FALSE;
    }
    if (pIPv6 == nullptr) return FALSE;
    // Addresses hold zero bytes: all 16 are compared, not a string.
    for (DWORD i = 0; i < CORE_LOCAL_ADDR_COUNT; i++) {
        if (m_struIPv6[i].byValid && memcmp(m_struIPv6[i].byAddr, pIPv6, 16) == 0) {
            m_dwSelectIPv6.store(i);
            return TRUE;
        }
    }
    return FALSE;
}

// Selects by slot number instead of by address. An index out of range or an empty slot sets the
// last error and changes nothing.
int32_t CLocalAddress::SetValid(DWORD dwIndex, BOOL bUse, BOOL bIPv6)
{
    BOOL bValid = FALSE;
    if (dwIndex < CORE_LOCAL_ADDR_LIST_MAX) {
        bValid = bIPv6 ? m_struIPv6[dwIndex].byValid : m_struIPv4[dwIndex].byValid;
    }
    if (!bValid) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    if (bIPv6) {
        m_dwSelectIPv6.store(dwIndex);
    } else {
        m_dwSelectIPv4.store(dwIndex);
    }
    // One flag serves both families: IPv4List and IPv6List report the same value, and the family
    // stored next to it tells which was set last.
    m_bUseValidIP.store(bUse ? 1 : 0);
    m_dwValidFamily.store(bIPv6 ? 1 : 0);
    return 0;
}

// In network byte order, and 0 while the selected slot is empty.
DWORD CLocalAddress::SelectedAddr() { return m_struIPv4[m_dwSelectIPv4.load()].dwAddr; }

// The whole field is copied, so pIP must have room for all of szIP, not just for the text.
void CLocalAddress::SelectedIP(char* pIP)
{
    memcpy(pIP, m_struIPv4[m_dwSelectIPv4.load()].szIP, sizeof(m_struIPv4[0].szIP));
}

void CLocalAddress::SelectedIPv6(BYTE* pIPv6)
{
    memcpy(pIPv6, m_struIPv6[m_dwSelectIPv6.load()].byAddr, sizeof(m_struIPv6[0].byAddr));
}

void CLocalAddress::SelectedMac(BYTE* pMac, BOOL bIPv6)
{
    if (bIPv6) {
        memcpy(pMac, m_struIPv6[m_dwSelectIPv6.load()].byMac, 6);
    } else {
        memcpy(pMac, m_struIPv4[m_dwSelectIPv4.load()].byMac, 6);
    }
}

// Writes records of 16 bytes, so the third address starts at offset 32. pOut must hold
// CORE_LOCAL_ADDR_LIST_MAX of them, because the unused ones are zeroed too. pCount and pUse may be
// null.
void CLocalAddress::IPv4List(char* pOut, DWORD* pCount, DWORD* pUse)
{
    memset(pOut, 0, CORE_LOCAL_ADDR_LIST_MAX * 16);
    DWORD dwCount = 0;
    // The first empty slot ends the list, since Fill leaves no gaps.
    while (dwCount < CORE_LOCAL_ADDR_LIST_MAX && m_struIPv4[dwCount].byValid) {
        memcpy(pOut + dwCount * 16, m_struIPv4[dwCount].szIP, 16);
        dwCount++;
    }
    if (pCount != nullptr) *pCount = dwCount;
    if (pUse != nullptr) *pUse = m_bUseValidIP.load();
}

// Same layout as IPv4List, but each record is the 16 raw address bytes without a terminator, so
// the count tells where the list ends.
void CLocalAddress::IPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse)
{
    memset(pOut, 0, CORE_LOCAL_ADDR_LIST_MAX * 16);
    DWORD dwCount = 0;
    while (dwCount < CORE_LOCAL_ADDR_LIST_MAX && m_struIPv6[dwCount].byValid) {
        memcpy(pOut + dwCount * 16, m_struIPv6[dwCount].byAddr, 16);
        dwCount++;
    }
    if (pCount != nullptr) *pCount = dwCount;
    if (pUse != nullptr) *pUse = m_bUseValidIP.load();
}

}  // namespace Kavrin

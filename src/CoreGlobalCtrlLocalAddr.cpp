// The control's local addresses: the table of this machine's addresses, read and
// written under the local-address lock.
#include "CoreGlobalCtrlBase.h"

#include "ComInterfaceCoreBase.h"

namespace Kavrin {

// Takes no lock itself: the caller must hold m_csLocalAddr, as RefreshLocalIP does.
int32_t CCoreGlobalCtrlBase::UpdateLocalIP() { return m_struLocalAddr.Update(); }

// When no refresh is due this returns 0 without taking the lock, so 0 means "nothing failed"
// rather than "the table was read again". Any non-zero result of the update becomes -1.
int32_t CCoreGlobalCtrlBase::RefreshLocalIP()
{
    if (!m_struLocalAddr.RefreshDue()) return 0;
    if (!LockOne(&m_csLocalAddr)) return -1;
    int32_t iRet = UpdateLocalIP();
    UnlockOne(&m_csLocalAddr);
    return iRet == 0 ? 0 : -1;
}

BOOL CCoreGlobalCtrlBase::SelectLocalIP(const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (!LockOne(&m_csLocalAddr)) return FALSE;
    BOOL bRet = m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6);
    UnlockOne(&m_csLocalAddr);
    return bRet;
}

// The index is handed to the table as it is, with FALSE for IPv4; SetValidIPv6 differs only in
// passing TRUE. The last error is set here only when the lock cannot be had.
int32_t CCoreGlobalCtrlBase::SetValidIP(DWORD dwIndex, BOOL bUse)
{
    if (!LockOne(&m_csLocalAddr)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    int32_t iRet = m_struLocalAddr.SetValid(dwIndex, bUse, FALSE);
    UnlockOne(&m_csLocalAddr);
    return iRet;
}

int32_t CCoreGlobalCtrlBase::SetValidIPv6(DWORD dwIndex, BOOL bUse)
{
    if (!LockOne(&m_csLocalAddr)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    int32_t iRet = m_struLocalAddr.SetValid(dwIndex, bUse, TRUE);
    UnlockOne(&m_csLocalAddr);
    return iRet;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPAddr(DWORD* pAddr)
{
    // The null test comes first, so a bad argument returns before the lock is taken and this exit
    // needs no unlock. The getters below keep the same order.
    if (pAddr == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    *pAddr = m_struLocalAddr.SelectedAddr();
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIP(char* pIP)
{
    if (pIP == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.SelectedIP(pIP);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv6(BYTE* pIPv6)
{
    if (pIPv6 == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.SelectedIPv6(pIPv6);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

BOOL CCoreGlobalCtrlBase::GetLocalMac(BYTE* pMac, const BYTE* pIPv6, DWORD dwIPv4, BOOL bIPv6)
{
    if (pMac == nullptr || !LockOne(&m_csLocalAddr)) return FALSE;
    // An address chosen through IsUseValidIP is used as it stands. Otherwise the one passed in is
    // selected, and if the table does not know it, the table is refreshed and the selection tried
    // once more.
    if (!m_struLocalAddr.IsUseValidIP() && !m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6)) {
        // RefreshLocalIP takes m_csLocalAddr again while this method holds it, so the lock must
        // let the same thread enter twice.
        RefreshLocalIP();
        m_struLocalAddr.Select(pIPv6, dwIPv4, bIPv6);
    }
    m_struLocalAddr.SelectedMac(pMac, bIPv6);
    UnlockOne(&m_csLocalAddr);
    return TRUE;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv4List(char* pOut, DWORD* pCount, DWORD* pUse)
{
    if (pOut == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.IPv4List(pOut, pCount, pUse);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

int32_t CCoreGlobalCtrlBase::GetLocalIPv6List(BYTE* pOut, DWORD* pCount, DWORD* pUse)
{
    if (pOut == nullptr || pCount == nullptr || !LockOne(&m_csLocalAddr)) return -1;
    m_struLocalAddr.IPv6List(pOut, pCount, pUse);
    UnlockOne(&m_csLocalAddr);
    return 0;
}

DWORD CCoreGlobalCtrlBase::IsUseValidIP() { return m_struLocalAddr.IsUseValidIP(); }

}  // namespace Kavrin

/*
 * Runs one listening transport endpoint and sorts what arrives on it. Prepare opens the endpoint
 * and Start reports the outcome; from then on the transport calls QZUDPRecvDataCallback, and
 * OnRecv sends each record either straight to the user's callback or through ProcSecureData to a
 * secure session, made on a peer's first data. A peer table, indexed by session handle and
 * searched through two maps, records which sessions belong here and when they were last active.
 * m_dispatchLock lets one record through at a time, while m_tableLock guards the table and is
 * released before a session is destroyed.
 */
#include "link/secure/SecureLinkListenSession.h"

#include <string.h>

#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/secure/SecureLinkMgr.h"
#include "rudp/QZUdpInterface.h"

namespace Kavrin {

namespace {

// Replacement clock for the ageing code, shared by all listeners; null means the system tick.
std::atomic<DWORD (*)()> s_fnClock{nullptr};

DWORD Now()
{
    // Loaded once, so the pointer that is tested is also the one called, even if SetClock changes
    // it meanwhile.
    DWORD (*fn)() = s_fnClock.load();
    return fn != nullptr ? fn() : QMT_GetTimeTick();
}

// The listener and session whose input this thread is feeding, so that a close the
// session's data callback asks for waits until the input has returned.
thread_local const void* t_pFeeding = nullptr;
// -1 when this thread feeds no session. CloseRemoteLink needs both values to match before it
// defers a close, since a callback may also close some other session.
thread_local int32_t t_iFeeding = -1;
// The listener whose transport callback is on this thread's stack. It covers the whole of OnRecv,
// including plain datagrams that belong to no session, so it is set in more cases than t_pFeeding.
thread_local CSecureLinkListenSession* t_pInCallback = nullptr;

// Copies text into a fixed buffer and always terminates it, cutting what does not fit: with dwCap
// 4, "abcdef" becomes "abc". dwCap must be at least 1, or dwCap - 1 wraps round.
void CopyText(char* pDst, size_t dwCap, const char* pSrc)
{
    // Looks at no more than dwCap - 1 bytes, so a source without a terminator in that range is not
    // read further.
    const size_t n = strnlen(pSrc, dwCap - 1);
    memcpy(pDst, pSrc, n);
    pDst[n] = '\0';
}

bool IsSecureMagic(const BYTE* p, DWORD n)
{
    // The length is tested first, so a datagram shorter than 4 bytes is never compared and counts
    // as plain data.
    return n >= 4 && (memcmp(p, SECURE_HELLO_MAGIC, 4) == 0 || memcmp(p, SECURE_CMD_MAGIC, 4) == 0);
}

}  // namespace

// Affects every listener in the process; passing null brings back the system tick.
void CSecureLinkListenSession::SetClock(DWORD (*fnNow)()) { s_fnClock.store(fnNow); }

CSecureLinkListenSession* CSecureLinkListenSession::GetCallbackListener() { return t_pInCallback; }

CSecureLinkListenSession::CSecureLinkListenSession()
    : m_fnDataCB(nullptr),
      m_pUserData(nullptr),
      m_iQZUDPListenHandle(-1),
      m_struParam{},
      m_dwUnconfirmed(0),
      m_dwLastAgeing(0),
      m_bAgedOnce(0),
      m_bCloseAfterInput(0),
      m_bPrepared(FALSE),
      m_dwPrepareError(CORE_ERR_ORDER)
{}

// Does the clean-up if Stop never ran. After a Stop it finds handle -1 and an empty table, so the
// second pass has nothing to release.
CSecureLinkListenSession::~CSecureLinkListenSession() { CleanParam(); }

std::string CSecureLinkListenSession::Key(const char* pAddr, WORD wPort)
{
    // The separator keeps text and port apart. Without it, address "ab1" with port 23 and address
    // "ab12" with port 3 would both give "ab123" and share one map entry.
    std::string s(pAddr, strnlen(pAddr, 128));
    s += '|';
    s += std::to_string(wPort);
    return s;
}

void CSecureLinkListenSession::Prepare(const SECURE_LISTEN_PARAM* pParam)
{
    // The result and its error code are stored together for Start, because other calls made in
    // between may change the last error.
    m_bPrepared = StartListen(pParam);
    m_dwPrepareError = m_bPrepared ? CORE_ERR_SUCCESS : CoreBase_GetLastError();
}

BOOL CSecureLinkListenSession::Start(uint64_t)
{
    // Only reports what Prepare did. If Prepare never ran, the constructor's values stand and this
    // fails with CORE_ERR_ORDER.
    if (!m_bPrepared) CoreBase_SetLastError(m_dwPrepareError);
    return m_bPrepared;
}

// Acquires things in a fixed order: endpoint, peer table, then listening. Failures before the
// endpoint exists just return; later ones go through CleanParam.
BOOL CSecureLinkListenSession::StartListen(const SECURE_LISTEN_PARAM* pParam)
{
    const int32_t iIdx = GetMemberIndex();
    if (pParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, NULL == pParams", iIdx);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    // The first suite hello is answered from pairs made now, never behind a generation.
    if (LinkCore().GetRSAEncrypt() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, GetRSAEncrypt Failed", iIdx);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_struParam = *pParam;
    QZUDP_CREATE_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    // Address type 1 selects family 23, anything else family 2.
    struCond.iAf = pParam->iAddressType == 1 ? 23 : 2;
    struCond.enumType = ENUM_QZUDP_TYPE_RUDP;
    struCond.enumMode = ENUM_QZUDP_MODE_SERVER;
    const int32_t iHandle = COM_QZUDP_Create(&struCond);
    if (iHandle == -1) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, COM_QZUDP_Create Failed", iIdx);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Must be stored before COM_QZUDP_Listen, since callbacks may start at once and read it;
    // CleanParam also needs it to close the endpoint if a later step fails.
    m_iQZUDPListenHandle.store(iHandle);
    try {
        SECURE_LINK_INFO struFree{};
        struFree.iQZUDPHandle = -1;
        std::lock_guard<std::mutex> g(m_tableLock);
        // The table gets its full size here and is not grown later, so a session handle is valid
        // as an index only below SECURE_MAX_PEERS. The allocation may throw, hence the try block.
        m_arrayLinkInfo.assign(SECURE_MAX_PEERS, struFree);
    } catch (...) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::Start, New m_arrayLinkInfo Failed", iIdx);
        CleanParam();
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    if (!COM_QZUDP_Listen(iHandle, this, &CSecureLinkListenSession::QZUDPRecvDataCallback)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureLinkListenSession::Start, COM_QZUDP_Listen Failed, m_iQZUDPListenHandle[%d]", iIdx,
                        iHandle);
        // Saved before the clean-up, whose own transport calls may overwrite the last error, and
        // put back afterwards so the caller sees why listening failed.
        const DWORD dwErr = CoreBase_GetLastError();
        CleanParam();
        CoreBase_SetLastError(dwErr);
        return FALSE;
    }
    return TRUE;
}

BOOL CSecureLinkListenSession::Stop()
{
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureLinkListenSession::Stop", GetMemberIndex());
    return CleanParam();
}

BOOL CSecureLinkListenSession::CleanParam()
{
    const int32_t iIdx = GetMemberIndex();
    const int32_t iHandle = m_iQZUDPListenHandle.load();
    BOOL bRet = TRUE;
    // The transport takes the callback away only between callbacks, so none of ours
    // runs once this returns. A handle that is gone already has none running either;
    // the rest is released all the same.
    if (iHandle != -1 && !COM_QZUDP_SetRecvFun(iHandle, nullptr, this)) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CSecureLinkListenSession::CleanParam, COM_QZUDP_SetRecvFun Failed, m_iQZUDPListenHandle[%d]", iIdx,
            iHandle);
        // Only the return value remembers this failure; everything below is still released.
        bRet = FALSE;
    }
    std::vector<int32_t> vecSessions;
    {
        // Handles are collected under the mutex and destroyed after it, for the reason given in
        // ClearTimeOutLinkSession.
        std::lock_guard<std::mutex> g(m_tableLock);
        for (size_t i = 0; i < m_arrayLinkInfo.size(); i++) {
            if (!m_arrayLinkInfo[i].bUsed) continue;
            LogModule_PrintTag(LOG_TAG_SECURE, "[%d]CSecureLinkListenSession::CleanParam, Destroy, iSecureHandle[%d]",
                               iIdx, (int)i);
            vecSessions.push_back((int32_t)i);
        }
        // The swap frees the memory as well as emptying the table. An empty table also tells a
        // late DelHandle that the listener has been cleaned up, so it returns FALSE without an
        // assertion.
        std::vector<SECURE_LINK_INFO>().swap(m_arrayLinkInfo);
        m_mapAddr.clear();
        m_mapQZ.clear();
        m_dwUnconfirmed = 0;
    }
    // Sessions go before the endpoint is closed, as they were created with its handle.
    for (int32_t iSecure : vecSessions) DestroySession(iSecure);
    // The exchange lets only one caller see the old handle, so the endpoint is closed once even if
    // CleanParam runs again.
    if (m_iQZUDPListenHandle.exchange(-1) != -1) {
        LogModule_PrintTag(LOG_TAG_SECURE,
                           "[%d]CSecureLinkListenSession::CleanParam, COM_QZUDP_Close, m_iQZUDPListenHandle[%d]", iIdx,
                           iHandle);
        COM_QZUDP_Close(iHandle);
    }
    m_fnDataCB.store(nullptr);
    m_pUserData.store(nullptr);
    return bRet;
}

void CSecureLinkListenSession::DestroySession(int32_t iSecureHandle)
{
    CSecureServerLinkMgr* pMgr = GetSecureSessionMgr();
    // Without a manager there is nothing to destroy. Callers take the entry out of the table
    // first, so the handle can no longer be found through this listener.
    if (pMgr != nullptr) pMgr->Destroy(iSecureHandle);
}

BOOL CSecureLinkListenSession::SetDataCB(fnServRecvDataCB fn, void* pUser)
{
    m_fnDataCB.store(fn);
    m_pUserData.store(pUser);
    return TRUE;
}

// ---- peer table ----

BOOL CSecureLinkListenSession::AddHandle(int32_t iSecureHandle, const SECURE_LINK_INFO& info)
{
    std::lock_guard<std::mutex> g(m_tableLock);
    // The handle comes from the session manager, so it has to be checked against this table's
    // size; it is also out of range when the table has been emptied.
    if (iSecureHandle < 0 || (size_t)iSecureHandle >= m_arrayLinkInfo.size()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::AddHandle, Invalid iSecureHandle[%d]",
                        GetMemberIndex(), iSecureHandle);
        Utils_Assert();
        return FALSE;
    }
    SECURE_LINK_INFO& e = m_arrayLinkInfo[(size_t)iSecureHandle];
    e = info;
    e.bUsed = 1;
    // A peer is entered in one map only. Raw secure datagrams all come in on the listen handle, so
    // only the address tells those peers apart; a peer with its own transport session is known by
    // that session's handle. FindPeer relies on the same split.
    if (info.iQZUDPHandle == m_iQZUDPListenHandle.load()) {
        m_mapAddr[Key(info.szAddr, info.wPort)] = iSecureHandle;
    } else {
        m_mapQZ[info.iQZUDPHandle] = iSecureHandle;
    }
    // Counts peers that have not yet produced an ENUM_PROCDATA_ALIVE. Confirming or deleting such
    // an entry must lower the count again, or new peers would in time be refused.
    if (!info.bConfirmed) m_dwUnconfirmed++;
    LogModule_PrintTag(LOG_TAG_SECURE, "[%d]CSecureLinkListenSession::AddHandle, iSecureHandle[%d], Addr[%s:%d]",
                       GetMemberIndex(), iSecureHandle, info.szAddr, info.wPort);
    return TRUE;
}

// Removes a peer from the table without destroying its session. TRUE goes to the one caller that
// really freed the entry, so callers destroy the session only on TRUE and two threads closing the
// same peer do not both do it.
BOOL CSecureLinkListenSession::DelHandle(int32_t iSecureHandle)
{
    std::lock_guard<std::mutex> g(m_tableLock);
    if (iSecureHandle < 0 || (size_t)iSecureHandle >= m_arrayLinkInfo.size()) {
        if (!m_arrayLinkInfo.empty()) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CSecureLinkListenSession::DelHandle, Invalid iSecureHandle[%d]",
                            GetMemberIndex(), iSecureHandle);
            Utils_Assert();
        }
        return FALSE;
    }
    SECURE_LINK_INFO& e = m_arrayLinkInfo[(size_t)iSecureHandle];
    if (!e.bUsed) return FALSE;
    auto itAddr = m_mapAddr.find(Key(e.szAddr, e.wPort));
    // The entry is erased only if it still points to this session. A peer kept in the other map
    // may have the same address and port as a raw one, and that one's entry has to stay.
    if (itAddr != m_mapAddr.end() && itAddr->second == iSecureHandle) m_mapAddr.erase(itAddr);
    auto itQZ = m_mapQZ.find(e.iQZUDPHandle);
    if (itQZ != m_mapQZ.end() && itQZ->second == iSecureHandle) m_mapQZ.erase(itQZ);
    if (!e.bConfirmed) m_dwUnconfirmed--;
    // Resets every field, so the next peer given this index starts unused and unconfirmed.
    e = SECURE_LINK_INFO{};
    e.iQZUDPHandle = -1;
    LogModule_PrintTag(LOG_TAG_SECURE, "[%d]CSecureLinkListenSession::DelHandle, iSecureHandle[%d]", GetMemberIndex(),
                       iSecureHandle);
    return TRUE;
}

BOOL CSecureLinkListenSession::OwnsSession(int32_t iSecureHandle)
{
    std::lock_guard<std::mutex> g(m_tableLock);
    return iSecureHandle >= 0 && (size_t)iSecureHandle < m_arrayLinkInfo.size() &&
                   m_arrayLinkInfo[(size_t)iSecureHandle].bUsed
               ? TRUE
               : FALSE;
}

DWORD CSecureLinkListenSession::GetPeerCount()
{
    std::lock_guard<std::mutex> g(m_tableLock);
    // Adding the sizes counts nobody twice, since AddHandle puts each peer in just one map.
    return (DWORD)(m_mapAddr.size() + m_mapQZ.size());
}

int32_t CSecureLinkListenSession::FindPeer(const SECURE_SESSION_INPUT* pMsg, int32_t iAcceptHandle)
{
    std::lock_guard<std::mutex> g(m_tableLock);
    // byWithoutQZUDP is set by OnRecv for raw secure datagrams, whose iAcceptHandle is the
    // listener's own handle and would not identify the peer.
    if (pMsg->byWithoutQZUDP == 1) {
        auto it = m_mapAddr.find(Key(pMsg->szAddr, pMsg->wPort));
        if (it != m_mapAddr.end()) return it->second;
        LogModule_PrintTag(LOG_TAG_SECURE, "[%d]CSecureLinkListenSession::FindHandleWithAddr, Failed, Addr[%s:%d]",
                           GetMemberIndex(), pMsg->szAddr, pMsg->wPort);
        return -1;
    }
    auto it = m_mapQZ.find(iAcceptHandle);
    if (it != m_mapQZ.end()) return it->second;
    LogModule_PrintTag(LOG_TAG_SECURE, "[%d]CSecureLinkListenSession::FindHandle, Failed, iQZUDPHandle[%d]",
                       GetMemberIndex(), iAcceptHandle);
    return -1;
}

void CSecureLinkListenSession::ClearTimeOutLinkSession(DWORD dwNow)
{
    // Entries are freed under the table mutex, their sessions destroyed after it is
    // released: a destruction waits for the session's slot, whose holder (an owner's
    // send, a close from a callback) may be waiting for this mutex.
    std::vector<int32_t> vecDrop;
    {
        std::lock_guard<std::mutex> g(m_tableLock);
        // The first call always does a pass, as m_dwLastAgeing holds no real time yet. Unsigned
        // subtraction also stays right when the tick wraps: from 0xFFFFFFFB to 5 gives 10.
        if (m_bAgedOnce && dwNow - m_dwLastAgeing < SECURE_AGEING_PERIOD_MS) return;
        m_bAgedOnce = 1;
        m_dwLastAgeing = dwNow;
        for (size_t i = 0; i < m_arrayLinkInfo.size(); i++) {
            const SECURE_LINK_INFO& e = m_arrayLinkInfo[i];
            if (!e.bUsed) continue;
            // A confirmed peer lives by its last ENUM_PROCDATA_ALIVE and not by mere traffic, so
            // data that the session does not count as alive will not keep it. An unconfirmed peer
            // has no such time yet and is measured from its last data.
            const DWORD dwSince = e.bConfirmed ? e.dwLastProcessTime : e.dwLastSeenTime;
            if (dwNow - dwSince <= SECURE_PEER_TIMEOUT_MS) continue;
            LogModule_Print(LOG_LEVEL_DBG,
                            "[%d]CSecureLinkListenSession::ClearTimeOutLinkSession, dwLastProcessTime[%d], Destroy, "
                            "iSecureHandle[%d]",
                            GetMemberIndex(), (int)dwSince, (int)i);
            vecDrop.push_back((int32_t)i);
        }
    }
    for (int32_t iSecure : vecDrop) {
        // The mutex was released in between, so another thread may have closed the peer already;
        // DelHandle then gives FALSE and the session is left alone.
        if (DelHandle(iSecure)) DestroySession(iSecure);
    }
}

BOOL CSecureLinkListenSession::CloseRemoteLink(int32_t iSecureHandle)
{
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CSecureLinkListenSession::CloseRemoteLink, iSecureHandle[%d]", GetMemberIndex(),
                    iSecureHandle);
    // Only this listener's own peers.
    if (!DelHandle(iSecureHandle)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureLinkListenSession::CloseRemoteLink Destroy Failed, iSecureHandle[%d]",
                        GetMemberIndex(), iSecureHandle);
        return FALSE;
    }
    // Destroying the session now would wait for its slot, which this very thread holds for the
    // input, and never return. The entry is already out of the table, so the handle counts as
    // closed for everyone else.
    if (t_pFeeding == this && t_iFeeding == iSecureHandle) {
        // Asked from inside that session's input: it is destroyed once the input returns.
        m_bCloseAfterInput = 1;
        return TRUE;
    }
    DestroySession(iSecureHandle);
    return TRUE;
}

// ---- receiving ----

void CSecureLinkListenSession::QZUDPRecvDataCallback(void* pUser, QZUDP_RECV_DATA* pData)
{
    if (pUser == nullptr || pData == nullptr) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "CSecureLinkListenSession::QZUDPRecvDataCallback, Invalid Param, pUserdata[0x%lX], pStruData[0x%lX]",
            (unsigned long)(uintptr_t)pUser, (unsigned long)(uintptr_t)pData);
        return;
    }
    // The previous value is put back at the end, so a callback nested inside another on the same
    // thread does not wipe out the outer listener.
    CSecureLinkListenSession* pOuter = t_pInCallback;
    t_pInCallback = static_cast<CSecureLinkListenSession*>(pUser);
    t_pInCallback->OnRecv(pData);
    t_pInCallback = pOuter;
}

void CSecureLinkListenSession::OnRecv(QZUDP_RECV_DATA* pData)
{
    // The transport's receive thread (raw datagrams, closes) and its data thread
    // (session data) may both bring records.
    std::lock_guard<std::mutex> g(m_dispatchLock);
    SECURE_SESSION_INPUT struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.pData = pData->pData;
    struMsg.dwDataLen = pData->dwDataLen;
    CopyText(struMsg.szAddr, sizeof(struMsg.szAddr), pData->szIP);
    struMsg.wPort = pData->wPort;
    // Ageing has no timer in this path; it is driven by arriving records and limits itself to one
    // pass per period. It runs before the peer lookup, so a peer dropped here is treated as new by
    // the same record.
    ClearTimeOutLinkSession(Now());
    if (pData->enumDataType == ENUM_QZUDP_DATA_RAW) {
        // Only datagrams starting with one of the two secure magics go to a session. Any other,
        // including an empty one, is given to the user unchanged.
        if (pData->pData != nullptr && IsSecureMagic(pData->pData, pData->dwDataLen)) {
            struMsg.byWithoutQZUDP = 1;
            ProcSecureData(&struMsg, pData->dwMsgType, m_iQZUDPListenHandle.load());
        } else {
            DataCallBack(&struMsg);
        }
        return;
    }
    if (pData->enumDataType == ENUM_QZUDP_DATA_LINK) {
        ProcSecureData(&struMsg, pData->dwMsgType, pData->iQZUDPHandle);
        return;
    }
    LogModule_Print(
        LOG_LEVEL_ERR,
        "CSecureLinkListenSession::QZUDPRecvDataCallback, Invalid enumDataType[%d], dwDataLen[%d], Addr[%s:%d]",
        (int)pData->enumDataType, (int)pData->dwDataLen, struMsg.szAddr, struMsg.wPort);
}

void CSecureLinkListenSession::DataCallBack(SECURE_SESSION_INPUT* pMsg)
{
    // Read once, so the pointer checked for null is the one called below, even if SetDataCB runs
    // at the same time.
    fnServRecvDataCB fn = m_fnDataCB.load();
    if (fn == nullptr || pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "CSecureLinkListenSession::DataCallBack, NULL == m_fnDataCB || NULL == pRecvData");
        Utils_Assert();
        return;
    }
    SECURE_RECV_DATA struRecv;
    memset(&struRecv, 0, sizeof(struRecv));
    // Points at the transport's own bytes; nothing is copied here.
    struRecv.pData = pMsg->pData;
    struRecv.dwDataLen = pMsg->dwDataLen;
    CopyText(struRecv.szAddr, sizeof(struRecv.szAddr), pMsg->szAddr);
    struRecv.wPort = pMsg->wPort;
    // The session id -1 marks data that came outside any session. Interim_SecureServSendTo takes
    // the same id to send on the listen endpoint, so a callback can answer with the id it was
    // given.
    fn((uint32_t)-1, &struRecv, m_pUserData.load());
}

void CSecureLinkListenSession::ProcSecureData(SECURE_SESSION_INPUT* pMsg, DWORD dwLinkStatus, int32_t iAcceptHandle)
{
    const int32_t iIdx = GetMemberIndex();
    CSecureServerLinkMgr* pMgr = GetSecureSessionMgr();
    if (pMgr == nullptr) return;
    const DWORD dwNow = Now();
    int32_t iSecure = FindPeer(pMsg, iAcceptHandle);
    if (dwLinkStatus == ENUM_R_LINK_STATUS_STOP) {
        // A close of a transport session without a secure session makes none.
        if (iSecure != -1) {
            LogModule_Print(LOG_LEVEL_DBG,
                            "[%d]CSecureLinkListenSession::ProcSecureData, Link Close, Destroy, iSecureHandle[%d], "
                            "iAcceptHandle[%d], Addr[%s:%d], dwSequence[0x%X]",
                            iIdx, iSecure, iAcceptHandle, pMsg->szAddr, pMsg->wPort, (unsigned)pMsg->dwSequence);
            if (DelHandle(iSecure)) DestroySession(iSecure);
        }
        return;
    }
    // Empty records neither create a session nor refresh the time of an existing one.
    if (pMsg->pData == nullptr || pMsg->dwDataLen == 0) return;
    if (iSecure == -1) {
        {
            std::lock_guard<std::mutex> g(m_tableLock);
            // Tested before anything is created, so peers that never get confirmed can occupy only
            // a limited number of sessions. Room returns when one is confirmed, closed or aged
            // out. The mutex is released before the session is made, but m_dispatchLock keeps a
            // second record from creating one in between.
            if (m_dwUnconfirmed >= SECURE_MAX_UNCONFIRMED) {
                LogModule_PrintTag(LOG_TAG_SECURE,
                                   "[%d]CSecureLinkListenSession::ProcSecureData, Too Many Unconfirmed Peers, Drop, "
                                   "Addr[%s:%d]",
                                   iIdx, pMsg->szAddr, pMsg->wPort);
                return;
            }
        }
        SECURE_SESSION_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        struParam.iListenHandle = m_iQZUDPListenHandle.load();
        CopyText(struParam.szAddr, sizeof(struParam.szAddr), pMsg->szAddr);
        struParam.wPort = pMsg->wPort;
        struParam.byWithoutQZUDP = pMsg->byWithoutQZUDP;
        // The session receives the callback pair as it stands at this moment.
        struParam.fnDataCB = m_fnDataCB.load();
        struParam.pUserData = m_pUserData.load();
        struParam.iQZUDPHandle = iAcceptHandle;
        iSecure = pMgr->Create(&struParam);
        if (iSecure == -1) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CSecureLinkListenSession::ProcSecureData, Create Failed, iSecureHandle[%d], "
                            "iAcceptHandle[%d], Addr[%s:%d], dwContentLen[%d], dwSequence[0x%X]",
                            iIdx, iSecure, iAcceptHandle, pMsg->szAddr, pMsg->wPort, (int)pMsg->dwDataLen,
                            (unsigned)pMsg->dwSequence);
            return;
        }
        SECURE_LINK_INFO struInfo{};
        struInfo.iQZUDPHandle = iAcceptHandle;
        CopyText(struInfo.szAddr, sizeof(struInfo.szAddr), pMsg->szAddr);
        struInfo.wPort = pMsg->wPort;
        struInfo.dwLastSeenTime = dwNow;
        // The session exists but has no place in the table, so it is destroyed directly through
        // the manager; DelHandle would not find it.
        if (!AddHandle(iSecure, struInfo)) {
            pMgr->Destroy(iSecure);
            return;
        }
        LogModule_Print(LOG_LEVEL_DBG,
                        "[%d]CSecureLinkListenSession::ProcSecureData, Create CSecureServerLinkSession SUCC, "
                        "iSecureHandle[%d], Addr[%s:%d], WithoutQZUDP[%d], iQZUDPHandle[%d], dwSequence[0x%X]",
                        iIdx, iSecure, pMsg->szAddr, pMsg->wPort, pMsg->byWithoutQZUDP, iAcceptHandle,
                        (unsigned)pMsg->dwSequence);
    } else {
        std::lock_guard<std::mutex> g(m_tableLock);
        // FindPeer has released the mutex, so the index is checked against the table's present
        // size before use.
        if ((size_t)iSecure < m_arrayLinkInfo.size()) m_arrayLinkInfo[(size_t)iSecure].dwLastSeenTime = dwNow;
    }
    // Cleared before each input, so that only a close requested during this input is acted on
    // afterwards.
    m_bCloseAfterInput = 0;
    t_pFeeding = this;
    t_iFeeding = iSecure;
    // Runs with m_dispatchLock held but not m_tableLock: the session may call the user, whose
    // calls back into this listener take the table mutex.
    const int32_t iRet = pMgr->InputData(iSecure, pMsg);
    t_pFeeding = nullptr;
    t_iFeeding = -1;
    // CloseRemoteLink has already removed the table entry, so the session is destroyed without
    // another DelHandle. The result in iRet no longer matters, because there is no entry left to
    // update.
    if (m_bCloseAfterInput) {
        m_bCloseAfterInput = 0;
        DestroySession(iSecure);
        return;
    }
    switch (iRet) {
    case ENUM_PROCDATA_OK: break;
    case ENUM_PROCDATA_DESTROY_SESSION:
        LogModule_Print(LOG_LEVEL_DBG,
                        "[%d]CSecureLinkListenSession::ProcSecureData, InputData return ENUM_PROCDATA_DESTROY_SESSION, "
                        "iSecureHandle[%d], Addr[%s:%d], dwSequence[0x%X],iAcceptHandle[%d]",
                        iIdx, iSecure, pMsg->szAddr, pMsg->wPort, (unsigned)pMsg->dwSequence, iAcceptHandle);
        if (DelHandle(iSecure)) DestroySession(iSecure);
        break;
    case ENUM_PROCDATA_ALIVE: {
        std::lock_guard<std::mutex> g(m_tableLock);
        // The peer may have been closed by another thread during the input. A freed entry has
        // bConfirmed 0, so without the bUsed test m_dwUnconfirmed would be lowered a second time
        // for the same peer.
        if ((size_t)iSecure < m_arrayLinkInfo.size() && m_arrayLinkInfo[(size_t)iSecure].bUsed) {
            SECURE_LINK_INFO& e = m_arrayLinkInfo[(size_t)iSecure];
            // Only the first ENUM_PROCDATA_ALIVE of a peer lowers the count; later ones just renew
            // the time.
            if (!e.bConfirmed) m_dwUnconfirmed--;
            e.bConfirmed = 1;
            e.dwLastProcessTime = dwNow;
        }
        break;
    }
    default:
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CSecureLinkListenSession::ProcSecureData, Invalid enumStatus[%d], iSecureHandle[%d], "
                        "Addr[%s:%d], dwSequence[0x%X]",
                        iIdx, iRet, iSecure, pMsg->szAddr, pMsg->wPort, (unsigned)pMsg->dwSequence);
        break;
    }
}

// ---- transport pass-through ----

BOOL CSecureLinkListenSession::Bind(const QZUDP_ADDR* pAddr)
{
    // This and the functions below pass the current handle and arguments to the transport and
    // return its answer. The handle is -1 before Prepare has opened the endpoint and after
    // clean-up, and the transport is then given that value.
    return COM_QZUDP_Bind(m_iQZUDPListenHandle.load(), pAddr);
}

BOOL CSecureLinkListenSession::GetSockBuffSize(int32_t* piSend, int32_t* piRecv)
{
    return COM_QZUDP_GetSockBuffSize(m_iQZUDPListenHandle.load(), piSend, piRecv);
}

int32_t CSecureLinkListenSession::SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr, DWORD dwTransParam)
{
    // Uses the listen endpoint and touches neither the peer table nor a session.
    return COM_QZUDP_SendTo(m_iQZUDPListenHandle.load(), pData, dwLen, pAddr, dwTransParam);
}

BOOL CSecureLinkListenSession::SetMTUSize(WORD wMTU) { return COM_QZUDP_SetMTUSize(m_iQZUDPListenHandle.load(), wMTU); }

BOOL CSecureLinkListenSession::SetNoBlock(DWORD bYesNo)
{
    return COM_QZUDP_SetNoBlock(m_iQZUDPListenHandle.load(), bYesNo);
}

BOOL CSecureLinkListenSession::SetReuseAddr(DWORD bYesNo)
{
    return COM_QZUDP_SetReuseAddr(m_iQZUDPListenHandle.load(), bYesNo);
}

BOOL CSecureLinkListenSession::SetSockBuffSize(int32_t iSend, int32_t iRecv)
{
    return COM_QZUDP_SetSockBuffSize(m_iQZUDPListenHandle.load(), iSend, iRecv);
}

BOOL CSecureLinkListenSession::ShutDown(int32_t iHow) { return COM_QZUDP_ShutDown(m_iQZUDPListenHandle.load(), iHow); }

}  // namespace Kavrin

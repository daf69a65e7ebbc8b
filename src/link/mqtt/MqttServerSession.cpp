// MQTT server session: start and stop, the receive path, the state machine, the
// CONNECT with its key search and will decryption, established traffic and the
// messages to the owner. Output, settings and the heartbeat are in
// MqttServerSessionOutput.cpp.
#include "link/mqtt/MqttServerSession.h"

#include <algorithm>
#include <new>
#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "kavrin/CryptoProvider.h"
#include "link/stream/LinkAsyncIO.h"
#include "link/stream/LinkInterface.h"
#include "link/stream/LongLink.h"
#include "link/stream/SendAccount.h"
#include "link/server/ServerLinkDef.h"

namespace Kavrin {

namespace {

// Topics of this kind carry nothing for the owner (still acknowledged).
const char kDiscardTopic[] = "/1100/";
// How long a closing link waits for the device to close first.
constexpr DWORD kCloseWaitMs = 3000;

std::atomic<DWORD> g_dwNextSerial{0};
std::atomic<DWORD> g_dwHeldTurns{0};
// The session whose owner's callback this thread is running, NULL outside one, and
// the PUBLISH frame that callback reports (NULL for other messages).
thread_local CMqttServerSession* t_pCallbackSession = nullptr;
thread_local MqttFrameNode* t_pCallbackPublish = nullptr;

// Marks the thread as inside one session's callback for the life of the object.
class CCallbackMark {
public:
    explicit CCallbackMark(CMqttServerSession* pSession, MqttFrameNode* pPublish = nullptr)
        : m_pPrev(t_pCallbackSession), m_pPrevPublish(t_pCallbackPublish)
    {
        t_pCallbackSession = pSession;
        t_pCallbackPublish = pPublish;
    }
    ~CCallbackMark()
    {
        t_pCallbackSession = m_pPrev;
        t_pCallbackPublish = m_pPrevPublish;
    }
    CCallbackMark(const CCallbackMark&) = delete;
    CCallbackMark& operator=(const CCallbackMark&) = delete;

private:
    CMqttServerSession* m_pPrev;
    MqttFrameNode* m_pPrevPublish;
};

void FreeTakenFrame(void* pBlock) { delete static_cast<CBuffer*>(pBlock); }

// Copies an identity text into a message field: at most size - 1 bytes and a terminator.
void CopyId(char* pDest, DWORD dwSize, const char* pSrc)
{
    size_t n = strnlen(pSrc, dwSize - 1);
    memcpy(pDest, pSrc, n);
    pDest[n] = '\0';
}

// The client identifier fills its whole field when it is that long (the device ID a key
// is filed under has as many bytes); a shorter one is terminated.
void CopyClientId(char* pDest, DWORD dwSize, const char* pSrc)
{
    const size_t n = strnlen(pSrc, dwSize);
    memcpy(pDest, pSrc, n);
    if (n < dwSize) pDest[n] = '\0';
}

}  // namespace

CMqttServerSession::CMqttServerSession()
    : m_bResource(0),
      m_bCloseCallBack(0),
      m_pLongCtrl(nullptr),
      m_dwLimitCnt(1),
      m_dwRecvTimeOutCnt(0),
      m_iTimerProxyID(-1),
      m_dwLastStats(0),
      m_struParser(-1),
      m_enumState(MQTT_STATE_WAIT_FIRST),
      m_pWillConnect(nullptr),
      m_pIdentity(nullptr),
      m_pAuthenticator(nullptr),
      m_bForceClose(0),
      m_bKeyPresent(0),
      m_byUserTag(0),
      m_fnDecryptFilter(nullptr),
      m_bStopping(0),
      m_dwSerial(0),
      m_ullAcceptMs(0),
      m_ullFrameStartMs(0),
      m_dwTurnFrames(0),
      m_dwChunkControl(0),
      m_llControlCredit(MQTT_SESSION_CONTROL_BURST),
      m_ullCreditMs(0),
      m_bHoldLogged(FALSE),
      m_dwListenAlive(0),
      m_dwFrameTimeOut(0),
      m_bBatching(FALSE),
      m_dwBatchLen(0),
      m_bWriteEnded(0),
      m_pBatch(nullptr),
      m_pOutput(nullptr),
      m_ullOutputCap(MQTT_SESSION_DEFAULT_OUTPUT_CAP),
      m_dwSinceQueueLook(0)
{
    memset(&m_struPeerAddr, 0, sizeof(m_struPeerAddr));
    memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    memset(&m_struParam, 0, sizeof(m_struParam));
    m_struParam.sockAccept = QMT_INVALID_SOCKET;
    m_struParam.iListenHandle = -1;
    memset(&m_struSessionKey, 0, sizeof(m_struSessionKey));
    memset(&m_csSendLock, 0, sizeof(m_csSendLock));

    // The long link holds a 32 KiB receive buffer: it comes from the heap, not a small pool.
    m_pLongCtrl = new (-1) CLongLinkPrivate();
    if (m_pLongCtrl == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::CMqttServerSession, new CLongLinkPrivate Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    if (QMT_MutexCreate(&m_csSendLock, 0) == 0) {
        m_bResource = 1;
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::CMqttServerSession, QMT_MutexCreate Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
    }
}

CMqttServerSession::~CMqttServerSession()
{
    // A heartbeat tick still running is waited for; a receive still running ends
    // with the link, before any state it uses is freed.
    UnRegisterFromHeartbeatProxy();
    if (m_pLongCtrl != nullptr) {
        if (m_pLongCtrl->HasCreateLink()) m_pLongCtrl->Stop();
        delete m_pLongCtrl;
        m_pLongCtrl = nullptr;
    }
    delete m_pAuthenticator;
    m_pAuthenticator = nullptr;
    FreeStoredConnect();
    CoreBase_DelArray(m_pIdentity);
    m_pIdentity = nullptr;
    ReleaseBatch();
    if (m_bResource) QMT_MutexDestroy(&m_csSendLock);
    m_bResource = 0;
    if (m_pOutput != nullptr) m_pOutput->Release();
    m_pOutput = nullptr;
    explicit_bzero(&m_struSessionKey, sizeof(m_struSessionKey));
}

void CMqttServerSession::FreeStoredConnect()
{
    if (m_pWillConnect == nullptr) return;
    delete m_pWillConnect->pBuffer;
    delete m_pWillConnect;
    m_pWillConnect = nullptr;
}

BOOL CMqttServerSession::KeepIdentity(const MqttFrameNode* pConnect)
{
    // Both fields may be 256 bytes on the wire. The client identifier keeps its first
    // 256 bytes (a 256-byte device ID must find its key); the user name is cut to 255
    // bytes and a terminator.
    char szClientID[MQTT_MAX_ID_LEN + 1];
    char szUserName[MQTT_MAX_ID_LEN + 1];
    memset(szClientID, 0, sizeof(szClientID));
    memset(szUserName, 0, sizeof(szUserName));
    m_struParser.GetClientId(pConnect, szClientID, MQTT_MAX_ID_LEN);
    m_struParser.GetUserName(pConnect, szUserName, MQTT_MAX_ID_LEN);
    szUserName[MQTT_MAX_ID_LEN - 1] = '\0';
    const size_t nId = strlen(szClientID) + 1;
    const size_t nUser = strlen(szUserName) + 1;
    char* pNew = static_cast<char*>(CoreBase_NewArray((DWORD)(nId + nUser)));
    if (pNew == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CMqttServerSession::ProcessConnectting, NewArray Failed, dwSize[%d]",
                           GetMemberIndex(), (int)(nId + nUser));
    }
    memcpy(pNew, szClientID, nId);
    memcpy(pNew + nId, szUserName, nUser);
    char* pOld = nullptr;
    {
        qmt::qmt_lock_guard lock(m_csInfoLock.native());
        pOld = m_pIdentity;
        m_pIdentity = pNew;
    }
    CoreBase_DelArray(pOld);
    return TRUE;
}

BOOL CMqttServerSession::CreateLink(QMT_SOCKET sock)
{
    LINK_COND struCond;
    memset(&struCond, 0, sizeof(struCond));
    struCond.enumLinkType = LINK_TYPE_TCP;
    struCond.dwServerMode = ENUM_SERVER_TCP;
    struCond.sock = sock;
    struCond.dwRecvTimeout = m_struParam.dwAliveTimeOut;
    struCond.dwSendTimeout = m_struParam.dwLinkTimeOut;
    // A session link: on closing it waits for the device, and it writes on the
    // socket even when it receives through asynchronous IO.
    struCond.struProtocol.byLinkKind = LINK_KIND_SESSION;
    struCond.struProtocol.bySyncSend = 1;
    struCond.struProtocol.dwCloseWait = kCloseWaitMs;
    if (!m_pLongCtrl->CreateGeneralLink(&struCond, TRUE)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::CreateLink, CreateGeneralLink Failed, error[%d], sockHandle[%d], "
                        "m_LongCtrl[0x%X]",
                        GetMemberIndex(), (int)CoreBase_GetLastError(), (int)sock, P32(m_pLongCtrl));
        return FALSE;
    }
    return TRUE;
}

void CMqttServerSession::ReadAddresses(QMT_SOCKET sock)
{
    // The link's socket is this one: its texts are made from the same two addresses.
    memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    memset(&m_struPeerAddr, 0, sizeof(m_struPeerAddr));
    if (QMT_GetAddrBySockFd(sock, &m_struLocalAddr, &m_struPeerAddr) != 0) {
        // A peer already gone still leaves the local end.
        memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
        memset(&m_struPeerAddr, 0, sizeof(m_struPeerAddr));
        if (QMT_GetAddrBySockFd(sock, &m_struLocalAddr, nullptr) != 0)
            memset(&m_struLocalAddr, 0, sizeof(m_struLocalAddr));
    }
}

const char* CMqttServerSession::AddrText(const QMT_ADDR_T* pAddr, char* pText)
{
    memset(pText, 0, MQTT_SESSION_ADDR_KEPT);
    char szText[QMT_ADDR_STRING_SIZE] = {0};
    if (pAddr->family != 0 && QMT_GetAddrStringEx(pAddr, szText, sizeof(szText)) != nullptr)
        memcpy(pText, szText, strnlen(szText, MQTT_SESSION_ADDR_KEPT - 1));
    return pText;
}

void CMqttServerSession::RefreshPeerAddr(char* pAddr, WORD* pPort)
{
    pAddr[0] = '\0';
    *pPort = 0;
    if (m_pLongCtrl != nullptr && m_pLongCtrl->HasCreateLink())
        m_pLongCtrl->GetRemoteAddr(pAddr, pPort, MQTT_SESSION_ADDR_LEN);
    pAddr[MQTT_SESSION_ADDR_LEN - 1] = '\0';
    if (pAddr[0] == '\0') {
        AddrText(&m_struPeerAddr, pAddr);
        *pPort = AddrPort(&m_struPeerAddr);
    }
}

BOOL CMqttServerSession::Start(uint64_t ullStartParam)
{
    const int32_t iIndex = GetMemberIndex();
    const MQTT_SESSION_PARAM* pParam = reinterpret_cast<const MQTT_SESSION_PARAM*>(ullStartParam);
    if (!m_bResource || m_pLongCtrl == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CMqttServerSession::Start, m_bResource is False", iIndex);
    }
    if (pParam == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CMqttServerSession::Start, pServerParam == NULL", iIndex);
    }
    if (pParam->fnCB == nullptr) {
        return MODULE_FAIL(CORE_ERR_PARAM, "[%d]CMqttServerSession::Start, fnCB == NULL", iIndex);
    }
    m_struParam = *pParam;
    if (m_struParam.dwLinkTimeOut == 0) m_struParam.dwLinkTimeOut = MQTT_SESSION_DEFAULT_LINK_TIMEOUT;
    if (m_struParam.dwAliveTimeOut == 0) m_struParam.dwAliveTimeOut = MQTT_SESSION_DEFAULT_ALIVE_TIMEOUT;
    // The watchdog divides by the interval.
    if (m_struParam.dwHeartbeatInterval == 0) m_struParam.dwHeartbeatInterval = MQTT_SESSION_DEFAULT_HEARTBEAT;

    if (m_pLongCtrl->HasCreateLink()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start, HasCreateLink True, CloseLink, m_LongCtrl[0x%X]",
                        iIndex, P32(m_pLongCtrl));
        CloseLink();
    }
    // Sends of an earlier connection in this slot may still complete: they keep its account.
    // An owner's send may be inside the send lock now; the batch is reset under it.
    qmt::qmt_lock_guard send(&m_csSendLock);
    if (m_pOutput != nullptr) m_pOutput->Release();
    m_pOutput = CSendAccount::Create();
    m_bWriteEnded = 0;
    m_dwSinceQueueLook = 0;
    m_dwBatchLen = 0;
    ReleaseBatch();
    send.release();
    if (m_pOutput == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CMqttServerSession::Start, CSendAccount::Create Failed", iIndex);
    }
    if (!CreateLink(m_struParam.sockAccept)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::Start, CreateLink Failed, socket[%d], iListenHandle[%d], "
                        "m_LongCtrl[0x%X]",
                        iIndex, (int)m_struParam.sockAccept, m_struParam.iListenHandle, P32(m_pLongCtrl));
        return FALSE;
    }
    m_struParser.SetIndex(iIndex);
    m_struParser.Reset();
    ReadAddresses(m_struParam.sockAccept);
    DWORD dwSerial = 0;
    while (dwSerial == 0) dwSerial = g_dwNextSerial.fetch_add(1) + 1;
    m_dwSerial = dwSerial;

    SetAliveTimeout(m_struParam.dwAliveTimeOut);
    m_dwRecvTimeOutCnt = 0;
    m_dwListenAlive = m_struParam.dwAliveTimeOut;
    {
        CORE_ABILITY_CFG struAbility;
        LinkCore().GetAbility(&struAbility);
        m_dwFrameTimeOut = struAbility.dwMqttFrameTimeOut != 0 ? struAbility.dwMqttFrameTimeOut : m_dwListenAlive;
        CMqttParser::SetFrameBudget((uint64_t)struAbility.dwMqttFrameBudgetMB << 20);
        m_ullOutputCap = struAbility.dwMqttOutputCapKB != 0 ? (uint64_t)struAbility.dwMqttOutputCapKB << 10
                                                            : MQTT_SESSION_DEFAULT_OUTPUT_CAP;
    }
    const uint64_t ullNow = QMT_GetClockMs();
    m_ullAcceptMs = ullNow;
    m_ullFrameStartMs = 0;
    m_dwTurnFrames = 0;
    m_dwChunkControl = 0;
    m_llControlCredit = MQTT_SESSION_CONTROL_BURST;
    m_ullCreditMs = ullNow;
    m_bHoldLogged = FALSE;

    // On the watchdog before anything is received, so that a refused registration
    // leaves nothing running.
    if (!RegisterToHeartbeatProxy()) {
        m_pLongCtrl->RestSocketByNoClose();
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::Start, RegisterToHeartbeatProxy Failed, m_LongCtrl[0x%X]", iIndex,
                        P32(m_pLongCtrl));
        return FALSE;
    }
    // Over asynchronous IO the link holds no receive buffer while the device is idle, and
    // the rest of a frame whose length is known is received straight into its buffer.
    if (!m_pLongCtrl->StartRecvThread(&CMqttServerSession::ProMqttClientDataCBStatic, this, MQTT_SESSION_RECV_BUF_SIZE,
                                      &CMqttServerSession::RecvTargetStatic) ||
        !m_pLongCtrl->SetRecvCallBackEnable(TRUE) || !m_pLongCtrl->ResumeRecvThread()) {
        const DWORD dwError = CoreBase_GetLastError();
        UnRegisterFromHeartbeatProxy();
        // The caller still owns the socket and closes it.
        m_pLongCtrl->RestSocketByNoClose();
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Start Failed, error[%d], m_LongCtrl[0x%X]", iIndex,
                        (int)dwError, P32(m_pLongCtrl));
        return FALSE;
    }
    char szPeer[MQTT_SESSION_ADDR_KEPT];
    LogModule_Print(LOG_LEVEL_DBG,
                    "[%d]CMqttServerSession::Start, SUCC, Addr[%s:%d], socket[%d], m_LongCtrl[0x%X], "
                    "m_dwTimeoutLimitCount[%d], dwIntervalTime[%d]",
                    iIndex, AddrText(&m_struPeerAddr, szPeer), AddrPort(&m_struPeerAddr), (int)m_struParam.sockAccept,
                    P32(m_pLongCtrl), (int)m_dwLimitCnt.load(), (int)m_struParam.dwHeartbeatInterval);
    return TRUE;
}

BOOL CMqttServerSession::Stop()
{
    char szPeer[MQTT_SESSION_ADDR_KEPT];
    LogModule_Print(LOG_LEVEL_DBG, "[%d]CMqttServerSession::Stop, Addr[%s:%d], m_LongCtrl[0x%X]", GetMemberIndex(),
                    AddrText(&m_struPeerAddr, szPeer), AddrPort(&m_struPeerAddr), P32(m_pLongCtrl));
    m_bStopping = 1;
    UnRegisterFromHeartbeatProxy();
    CloseLink();
    delete m_pAuthenticator;
    m_pAuthenticator = nullptr;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Receive path

DWORD CMqttServerSession::ProMqttClientDataCBStatic(void* pSession, BYTE* pData, DWORD dwLen, DWORD dwStatus)
{
    if (pSession == nullptr) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::ProMqttClientDataCBStatic, pSession == NULL");
        return 0;
    }
    CMqttServerSession* pThis = static_cast<CMqttServerSession*>(pSession);
    if (pData == nullptr || dwLen == 0) {
        LogModule_PrintTag(LOG_TAG_MQTT,
                           "[%d]CMqttServerSession::ProMqttClientDataCBStatic, Invalid Param, Callback "
                           "MSG_PRIVATE_ERROR, pRecvdata[0x%X], dwDatalen[%d], dwStatus[%d]",
                           pThis->GetMemberIndex(), P32(pData), (int)dwLen, (int)dwStatus);
        // The connection is over: a frame it left incomplete gives its bytes back now.
        pThis->m_struParser.Reset();
        pThis->PostMqttMessage(MQTT_MSG_PRIVATE_ERROR, nullptr, 0, dwStatus);
        // A thread-mode link's own time-out: silence, closed at once like the watchdog's.
        if (dwStatus == LINK_RECV_TIMEOUT) pThis->AbortLink();
        CoreBase_SetLastError(CORE_ERR_RECV);
        return 0;
    }
    return pThis->ProMqttClientDataCB(pData, dwLen, dwStatus);
}

// The link looks at its callback switch (an atomic) before each hand-over, so the
// release's store orders the caller's use of the parser before the receive path's.
void CMqttServerSession::HoldLinkReceive()
{
    if (m_pLongCtrl != nullptr) m_pLongCtrl->SetRecvCallBackEnable(FALSE);
}

void CMqttServerSession::ReleaseLinkReceive()
{
    if (m_pLongCtrl != nullptr) m_pLongCtrl->SetRecvCallBackEnable(TRUE);
}

BYTE* CMqttServerSession::RecvTargetStatic(void* pSession, DWORD* pLen, DWORD* pWaitFor)
{
    const DWORD dwWaiting = *pLen;
    *pLen = 0;
    CMqttServerSession* pThis = static_cast<CMqttServerSession*>(pSession);
    if (pThis == nullptr || pThis->IsClosing()) return nullptr;
    BYTE* pTarget = pThis->m_struParser.GetDirectTarget(dwWaiting, pLen, pWaitFor);
    if (pTarget == nullptr && *pLen == 0 && (pWaitFor == nullptr || *pWaitFor == 0)) {
        // Between frames: about a turn's frames of the size the last one had, so that a
        // flood of tiny frames is taken in small bites and large ones in large.
        // A connection that owes control frames gets the smallest bite, whatever came last.
        const uint64_t ullRead = pThis->m_llControlCredit < 0
                                     ? 0
                                     : (uint64_t)pThis->m_struParser.GetLastFrameLen() * MQTT_SESSION_TURN_FRAMES;
        *pLen = ullRead < MQTT_SESSION_TURN_READ_MIN   ? MQTT_SESSION_TURN_READ_MIN
                : ullRead > MQTT_SESSION_RECV_BUF_SIZE ? MQTT_SESSION_RECV_BUF_SIZE
                                                       : static_cast<DWORD>(ullRead);
    }
    return pTarget;
}

DWORD CMqttServerSession::ProMqttClientDataCB(BYTE* pData, DWORD dwLen, DWORD dwStatus)
{
    const int32_t iIndex = GetMemberIndex();
    // Once the owner was told of the end (or the session is stopping) nothing more
    // is handled, answered or posted: a thread-mode link goes on receiving after a
    // time-out, and those bytes must not start the session again.
    if (IsClosing()) {
        LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::ProMqttClientDataCB, Closing, dwDatalen[%d]", iIndex,
                           (int)dwLen);
        return 0;
    }
    m_dwLastStats = dwStatus;
    if (dwStatus == 0) {
        ResetTimoutCounter();
        // Codes left on this worker thread by earlier work must not be reported.
        CoreBase_SetLastError(CORE_ERR_SUCCESS);
        BOOL bParsed = TRUE, bProcessed = TRUE;
        DWORD dwPos = 0;
        const BOOL bWasInFrame = m_struParser.InFrame();
        const DWORD dwDoneBefore = m_struParser.GetFramesDone();
        m_bBatching = TRUE;
        while (dwPos < dwLen && !IsClosing()) {
            // Until the CONNECT is accepted frames are small and taken one at a time,
            // so that the bound on the next frame follows the state this one leads to.
            const BOOL bConnected = m_enumState.load() >= MQTT_STATE_SUBSCRIBED;
            m_struParser.SetMaxFrameLen(bConnected ? MQTT_MAX_FRAME_LEN : MQTT_MAX_FRAME_BEFORE_CONNECT);
            m_struParser.SetTrusted(bConnected);
            // Chosen to make room in a full frame budget (logged then): closed now.
            if (m_struParser.MustGiveWay()) {
                CoreBase_SetLastError(CORE_ERR_DATA);
                bParsed = FALSE;
                break;
            }
            DWORD dwUsed = 0;
            if (!m_struParser.ParseByteStreamEx(pData + dwPos, dwLen - dwPos, &dwUsed, !bConnected,
                                                CLinkAsyncIO::GetRecvBehind())) {
                bParsed = FALSE;
                break;
            }
            dwPos += dwUsed;
            if (!ProcessFrameData()) {
                char szAddr[MQTT_SESSION_ADDR_LEN];
                WORD wPort = 0;
                RefreshPeerAddr(szAddr, &wPort);
                LogModule_Print(LOG_LEVEL_ERR,
                                "[%d]CMqttServerSession::ProMqttClientDataCB, ProcessFrameData Failed, "
                                "Addr[%s:%d]",
                                iIndex, szAddr, wPort);
                bProcessed = FALSE;
                break;
            }
        }
        TrackFrameStart(bWasInFrame, dwDoneBefore);
        m_bBatching = FALSE;
        // Counted before the answers leave: a device that has them sees the hold made.
        const BOOL bHold = bParsed && bProcessed && SpendControlCredit();
        if (!FlushBatch()) bProcessed = FALSE;
        if (bParsed && bProcessed) {
            m_dwTurnFrames += m_struParser.GetFramesDone() - dwDoneBefore;
            if (bHold) {
                m_dwTurnFrames = 0;
                return LINK_ASYNC_RECV_HOLD;
            }
            if (m_dwTurnFrames < MQTT_SESSION_TURN_FRAMES) return 1;
            m_dwTurnFrames = 0;
            return LINK_ASYNC_RECV_YIELD;
        }
        m_dwLastStats = CoreBase_GetLastError();
        // A refusal that set no code still is a failure.
        if (m_dwLastStats == CORE_ERR_SUCCESS) m_dwLastStats = CORE_ERR_DATA;
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProMqttClientDataCB, RecvData Failed, MSG_PRIVATE_ERROR, "
                        "pRecvdata[0x%X], dwDatalen[%d], m_dwLastStats[%d]",
                        iIndex, P32(pData), (int)dwLen, (int)m_dwLastStats);
        PostMqttMessage(MQTT_MSG_PRIVATE_ERROR, nullptr, 0, m_dwLastStats);
        // A protocol violation, an oversize frame, a refused CONNECT: no wait for the device.
        AbortLink();
        return 0;
    }
    if (dwStatus == LINK_RECV_TIMEOUT) return 1;
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CMqttServerSession::ProMqttClientDataCB, m_dwRecvTimeOutCnt[%d], Other dwStatus[%d]", iIndex,
                    (int)m_dwRecvTimeOutCnt.load(), (int)dwStatus);
    return 0;
}

BOOL CMqttServerSession::SpendControlCredit()
{
    if (m_dwChunkControl == 0) return FALSE;
    const uint64_t ullNow = QMT_GetClockMs();
    // Whole frames only: the part of one earned stays for the next look.
    const uint64_t ullElapsed = ullNow - m_ullCreditMs < 60000 ? ullNow - m_ullCreditMs : 60000;
    const int64_t llEarned = (int64_t)(ullElapsed * MQTT_SESSION_CONTROL_RATE / 1000);
    if (llEarned > 0) {
        m_ullCreditMs = ullNow;
        m_llControlCredit = std::min<int64_t>(MQTT_SESSION_CONTROL_BURST, m_llControlCredit + llEarned);
    }
    m_llControlCredit -= m_dwChunkControl;
    m_dwChunkControl = 0;
    if (m_llControlCredit >= 0) return FALSE;
    g_dwHeldTurns.fetch_add(1);
    if (!m_bHoldLogged) {
        m_bHoldLogged = TRUE;
        char szAddr[MQTT_SESSION_ADDR_LEN];
        WORD wPort = 0;
        RefreshPeerAddr(szAddr, &wPort);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::SpendControlCredit, Control Frames Held, dwBurst[%d], dwRate[%d]/s, "
                        "Addr[%s:%d]",
                        GetMemberIndex(), MQTT_SESSION_CONTROL_BURST, MQTT_SESSION_CONTROL_RATE, szAddr, wPort);
    }
    return TRUE;
}

DWORD CMqttServerSession::GetHeldTurns() { return g_dwHeldTurns.load(); }

BOOL CMqttServerSession::ProcessFrameData()
{
    const int32_t iIndex = GetMemberIndex();
    for (;;) {
        MqttFrameNode struNode;
        m_struParser.GetFrame(&struNode);
        if (struNode.pBuffer == nullptr) return TRUE;
        if (!struNode.pBuffer->IsValid()) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Frame Buffer is NULL", iIndex);
            delete struNode.pBuffer;
            m_struParser.Reset();
            m_enumState = MQTT_STATE_WAIT_FIRST;
            return FALSE;
        }
        LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::ProcessFrameData, m_enumState[%d], wMessageID[%d]",
                           iIndex, (int)m_enumState.load(), struNode.wMessageID);
        BOOL bOk = TRUE;
        for (bool bAgain = true; bAgain;) {
            bAgain = false;
            switch (m_enumState.load()) {
            case MQTT_STATE_WAIT_FIRST:
                m_enumState =
                    m_struParser.CheckProtocolName(&struNode) == 1 ? MQTT_STATE_CONNECTING : MQTT_STATE_AUTH_INIT;
                bAgain = true;
                break;
            case MQTT_STATE_CONNECTING:
                // The stored CONNECT takes the frame's buffer whatever the outcome.
                bOk = ProcessConnectting(&struNode);
                if (!bOk) {
                    LogModule_Print(
                        LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessFrameData, ProcessConnectting Failed, wMessageID[%d]", iIndex,
                        struNode.wMessageID);
                } else {
                    m_enumState = MQTT_STATE_CONNECTED;
                }
                break;
            case MQTT_STATE_AUTH_INIT:
                if (InitAuthContext(&struNode)) {
                    m_enumState = MQTT_STATE_AUTHENTICATING;
                    bAgain = true;
                } else {
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "[%d]CMqttServerSession::ProcessFrameData, InitAuthContext Failed, wMessageID[%d]",
                                    iIndex, struNode.wMessageID);
                    delete struNode.pBuffer;
                    bOk = FALSE;
                }
                break;
            case MQTT_STATE_AUTHENTICATING:
            case MQTT_STATE_AUTHENTICATING2:
                if (m_struParser.CheckProtocolName(&struNode) == 1) {
                    m_enumState = MQTT_STATE_CONNECTING;
                    bAgain = true;
                    break;
                }
                bOk = ProcessAuthenticating(&struNode);
                if (!bOk) {
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "[%d]CMqttServerSession::ProcessFrameData, ProcessAuthenticating Failed, "
                                    "wMessageID[%d]",
                                    iIndex, struNode.wMessageID);
                }
                delete struNode.pBuffer;
                break;
            case MQTT_STATE_SUBSCRIBED:
            case MQTT_STATE_CONNECTED:
                bOk = ProcessMqttData(&struNode);
                if (!bOk) {
                    LogModule_Print(LOG_LEVEL_ERR,
                                    "[%d]CMqttServerSession::ProcessFrameData, ProcessMqttData Failed, wMessageID[%d]",
                                    iIndex, struNode.wMessageID);
                }
                delete struNode.pBuffer;
                break;
            default:
                LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, Invalid m_enumState[%d]",
                                iIndex, (int)m_enumState.load());
                delete struNode.pBuffer;
                bOk = FALSE;
                break;
            }
        }
        if (!bOk) {
            m_struParser.Reset();
            m_enumState = MQTT_STATE_WAIT_FIRST;
            return FALSE;
        }
    }
}

void CMqttServerSession::GetKey(KEPT_KEY* pKey)
{
    qmt::qmt_lock_guard lock(m_csInfoLock.native());
    memcpy(pKey, &m_struSessionKey, sizeof(*pKey));
}

void CMqttServerSession::KeyedCryptoParam(KEPT_KEY* pKey, CRYPTO_PROVIDER_PARAM* pParam)
{
    GetKey(pKey);
    memset(pParam, 0, sizeof(*pParam));
    pParam->byCryptoType = pKey->byCryptoType;
    pParam->iIndex = GetMemberIndex();
    pParam->pKey = pKey->byKey;
    pParam->pIV = pKey->byIV;
    pParam->byPaddingType = CRYPTO_PROVIDER_PADDING_LENGTH;
}

BOOL CMqttServerSession::DecryptField(MqttFrameNode* pNode, DWORD dwOffset, DWORD dwLen, DWORD* pOutLen, BOOL bWill)
{
    const int32_t iIndex = GetMemberIndex();
    CBuffer* pSrc = pNode->pBuffer;
    // A PUBLISH payload is decrypted in place: the frame is dropped whenever this
    // fails, so its ciphertext is never needed again and no second buffer is made.
    // The will message keeps its stored CONNECT whole until it decrypted.
    CBuffer* pCopy = nullptr;
    if (bWill) {
        pCopy = new (std::nothrow) CBuffer(*pSrc);
        if (pCopy == nullptr || !pCopy->IsValid()) {
            delete pCopy;
            CoreBase_SetLastError(CORE_ERR_RESOURCE);
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessConnectting, New CBuffer Failed, dwSize[%d]",
                            iIndex, (int)pSrc->GetSize());
            return FALSE;
        }
    } else {
        LogModule_Print(LOG_LEVEL_DBG, "[%d]CMqttServerSession::ProcessMqttData, dwInputDataLen[%d]", iIndex,
                        (int)dwLen);
    }

    KEPT_KEY struKey;
    CRYPTO_PROVIDER_PARAM struParam;
    KeyedCryptoParam(&struKey, &struParam);
    DWORD dwOutLen = dwLen;
    CBuffer* pOut = bWill ? pCopy : pSrc;
    struParam.pInputData = pSrc->GetData() + dwOffset;
    struParam.dwInputDataLen = dwLen;
    struParam.pOutputData = pOut->GetData() + dwOffset;
    struParam.dwOutputDataSize = pOut->GetSize() - dwOffset;
    struParam.pOutputDataLen = &dwOutLen;
    const BOOL bRet = CCryptoProvider::Decrypt(&struParam);
    explicit_bzero(&struKey, sizeof(struKey));
    if (!bRet) {
        if (bWill) {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessConnectting, Decrypt Failed, iLen[%d][%d]",
                            iIndex, (int)dwLen, (int)dwOutLen);
        } else {
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessMqttData, Decrypt Failed, iLen[%d]", iIndex,
                            (int)dwLen);
        }
        CoreBase_SetLastError(CORE_ERR_DATA);
        delete pCopy;
        return FALSE;
    }
    if (bWill) {
        pSrc->Swap(*pCopy);
        // The old bytes held ciphertext of the device: gone with the copy.
        delete pCopy;
    }
    *pOutLen = dwOutLen;
    return TRUE;
}

void CMqttServerSession::RefuseWithoutKey()
{
    const int32_t iIndex = GetMemberIndex();
    char szAddr[MQTT_SESSION_ADDR_LEN];
    WORD wPort = 0;
    RefreshPeerAddr(szAddr, &wPort);
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CMqttServerSession::ProcessConnectting, No Session Key, ClientID[%s], Addr[%s:%d]", iIndex,
                    ClientId(), szAddr, wPort);
    if (SendConnectAck(MQTT_CONNACK_NOT_AUTHORIZED) < 0)
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, SendConnectAck Failed", iIndex);
    // The device is not served: the connection ends here, whatever the owner does next.
    AbortLink();
    CoreBase_SetLastError(CORE_ERR_ORDER);
}

BOOL CMqttServerSession::ProcessConnectting(MqttFrameNode* pNode)
{
    const int32_t iIndex = GetMemberIndex();
    const int32_t iRet = m_struParser.ParserConnectData(pNode);
    FreeStoredConnect();
    // The frame is this call's until it is kept for its will (below).
    MqttFrameNode struConnect = *pNode;
    pNode->pBuffer = nullptr;
    struct FrameOwner {
        MqttFrameNode* pNode;
        ~FrameOwner() { delete pNode->pBuffer; }
    } owner{&struConnect};

    if (iRet == -1) return FALSE;
    if (iRet == MQTT_CONNACK_BAD_PROTOCOL_LEVEL || iRet == MQTT_CONNACK_EMPTY_CLIENT_ID) {
        if (SendConnectAck(static_cast<BYTE>(iRet)) < 0)
            LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessFrameData, SendConnectAck Failed", iIndex);
        return FALSE;
    }

    if (!KeepIdentity(&struConnect)) return FALSE;
    {
        char szAddr[MQTT_SESSION_ADDR_LEN];
        WORD wPort = 0;
        RefreshPeerAddr(szAddr, &wPort);
        LogModule_PrintTag(LOG_TAG_MQTT,
                           "[%d]CMqttServerSession::ProcessConnectting, Addr[%s:%d], UserName[%s], wKeepAlive[%d]",
                           iIndex, szAddr, wPort, UserName(), struConnect.wKeepAlive);
    }

    // The owner answers inside this call (command 4) when it holds the device's key.
    PostMqttMessage(MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH, &struConnect, 0, 0);
    if (!m_bKeyPresent.load()) {
        // A device that only claims an identity is not served.
        RefuseWithoutKey();
        return FALSE;
    }

    if (struConnect.HasWillFlag() && struConnect.dwSecondLen > 0) {
        DWORD dwPlainLen = 0;
        if (!DecryptField(&struConnect, struConnect.dwSecondOffset, struConnect.dwSecondLen, &dwPlainLen, TRUE))
            return FALSE;
        struConnect.dwSecondLen = dwPlainLen;
    }

    // The device's keep-alive, honoured: silence ends the session after 1.5 times it,
    // never before the listener's own time-out.
    // The watchdog counts whole heartbeat intervals from the first tick after the last
    // bytes, so one interval more keeps it from ending the session early.
    if (struConnect.wKeepAlive != 0) {
        const uint64_t ullKeep = (uint64_t)struConnect.wKeepAlive * 1500u;
        SetAliveTimeout((DWORD)(ullKeep > m_dwListenAlive ? ullKeep : m_dwListenAlive) +
                        m_struParam.dwHeartbeatInterval);
        // A receiving thread of its own times out by the same measure.
        m_pLongCtrl->SetRecvTimeout(m_struParam.dwAliveTimeOut);
    }
    // Connected from the CONNACK on: whoever learns of the connection (the device
    // from the CONNACK, the owner from MSG_CONNECT) may send at once.
    m_enumState = MQTT_STATE_CONNECTED;
    if (SendConnectAck(MQTT_CONNACK_ACCEPTED) < 0) {
        char szAddr[MQTT_SESSION_ADDR_LEN];
        WORD wPort = 0;
        RefreshPeerAddr(szAddr, &wPort);
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessConnectting, SendConnectAck Failed, Addr[%s:%d], "
                        "UserName[%s]",
                        iIndex, szAddr, wPort, UserName());
        return FALSE;
    }
    PostMqttMessage(MQTT_MSG_CONNECT, &struConnect, sizeof(MQTT_CONNECT_INFO), 0);
    // Only a will message is wanted later (with the first SUBSCRIBE): without one the
    // frame is not kept for the life of the connection.
    if (struConnect.HasWillFlag() && struConnect.pBuffer != nullptr) {
        m_pWillConnect = new (std::nothrow) MqttFrameNode(struConnect);
        if (m_pWillConnect == nullptr) {
            return MODULE_FAIL(CORE_ERR_RESOURCE, "[%d]CMqttServerSession::ProcessConnectting, Keep Will Failed",
                               iIndex);
        }
        struConnect.pBuffer = nullptr;
    }
    return TRUE;
}

BOOL CMqttServerSession::ProcessMqttData(MqttFrameNode* pNode)
{
    const int32_t iIndex = GetMemberIndex();
    const BYTE byType = pNode->GetMsgType();
    char szAddr[MQTT_SESSION_ADDR_LEN];
    WORD wPort = 0;
    RefreshPeerAddr(szAddr, &wPort);
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::ProcessMqttData, byMsgType[%d][%s], Addr[%s:%d]", iIndex,
                       byType, Utils_GetMqttMsgTypeName(byType), szAddr, wPort);
    if (!m_struParser.ParsePackage(pNode)) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessMqttData, ParsePackage Failed, byMsgType[%d], "
                        "Addr[%s:%d]",
                        iIndex, byType, szAddr, wPort);
        return FALSE;
    }

    if (byType == MQTT_MSG_PUBLISH && pNode->GetPayloadLen() > 0 && m_bKeyPresent.load()) {
        BOOL bDecrypt = TRUE;
        if (MQTT_DECRYPT_FILTER_FN fnFilter = m_fnDecryptFilter.load()) {
            char szTopic[MQTT_MAX_ID_LEN + 1];
            DWORD n = pNode->GetTopicLen() < MQTT_MAX_ID_LEN ? pNode->GetTopicLen() : MQTT_MAX_ID_LEN;
            memcpy(szTopic, pNode->pBuffer->GetData() + pNode->dwFirstOffset, n);
            szTopic[n] = '\0';
            bDecrypt = fnFilter(szTopic) != 0;
        }
        if (bDecrypt) {
            DWORD dwPlainLen = 0;
            if (!DecryptField(pNode, pNode->dwSecondOffset, pNode->dwSecondLen, &dwPlainLen, FALSE)) return FALSE;
            pNode->dwSecondLen = dwPlainLen;
        }
    }

    // Frames that bring the host nothing are paid for from the connection's credit.
    if (byType != MQTT_MSG_PUBLISH && (byType < MQTT_MSG_PUBACK || byType > MQTT_MSG_PUBCOMP)) ++m_dwChunkControl;
    // Read before the post: the owner may take the PUBLISH frame's buffer with its payload.
    const BYTE byQos = pNode->GetQos();
    const int32_t iPosted = PostMqttMessage(byType, pNode, 0, 0);

    int32_t iSent = 0;
    switch (byType) {
    case MQTT_MSG_PUBLISH:
        // The owner acknowledges it once the alarm was delivered (AckPublish).
        if (byQos == 0 || iPosted == MQTT_SESSION_ACK_LATER) break;
        if (iPosted == 0) {
            // Refused by the owner or arriving while the session closes: the device
            // must not take it for delivered.
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CMqttServerSession::ProcessMqttData, Not Acknowledged, wMessageID[0x%X], "
                            "Addr[%s:%d]",
                            iIndex, pNode->wMessageID, szAddr, wPort);
            break;
        }
        iSent = SendPublishAck(pNode->wMessageID);
        break;
    case MQTT_MSG_SUBSCRIBE: {
        // The will message goes up with the first SUBSCRIBE only.
        FreeStoredConnect();
        const BYTE byBody[3] = {static_cast<BYTE>(pNode->wMessageID >> 8), static_cast<BYTE>(pNode->wMessageID), 1};
        // The state changes before the answer goes out: the device may act on it at once.
        m_enumState = MQTT_STATE_SUBSCRIBED;
        iSent = SendSubscribeAck(byBody);
        break;
    }
    case MQTT_MSG_UNSUBSCRIBE:
        m_enumState = MQTT_STATE_CONNECTED;
        iSent = SendUnSubscribeAck(pNode->wMessageID);
        break;
    case MQTT_MSG_PINGREQ: iSent = SendPingResp(); break;
    default:
        // PINGRESP and DISCONNECT get no answer; the device closes the connection.
        break;
    }
    if (iSent < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::ProcessMqttData, Send byMsgType[%d] Ack Failed, Addr[%s:%d]", iIndex,
                        byType, szAddr, wPort);
        return FALSE;
    }
    return TRUE;
}

BOOL CMqttServerSession::InitAuthContext(MqttFrameNode* pNode)
{
    const int32_t iIndex = GetMemberIndex();
    const BYTE byType = pNode->GetMsgType();
    char szPeer[MQTT_SESSION_ADDR_KEPT];
    LogModule_PrintTag(LOG_TAG_MQTT,
                       "[%d]CMqttServerSession::InitAuthContext, byMsgType[%d][%s], Addr[%s:%d], protocol[%d]", iIndex,
                       byType, Utils_GetMqttMsgTypeName(byType), AddrText(&m_struPeerAddr, szPeer),
                       AddrPort(&m_struPeerAddr), m_struParser.GetConnectProtocol(pNode));
    PostAuthMessage(MQTT_MSG_PRIVATE_INIT_AUTH_CONTEXT, pNode, sizeof(*pNode), 0);
    if (m_pAuthenticator == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::InitAuthContext, m_pAuthenticator NULL", iIndex);
        return FALSE;
    }
    return TRUE;
}

BOOL CMqttServerSession::ProcessAuthenticating(MqttFrameNode* pNode)
{
    const int32_t iIndex = GetMemberIndex();
    if (pNode->pBuffer == nullptr || !pNode->pBuffer->IsValid()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessAuthenticating, pBuffer == NULL", iIndex);
        return FALSE;
    }
    if (m_pAuthenticator == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::ProcessAuthenticating, m_pAuthenticator == NULL",
                        iIndex);
        return FALSE;
    }
    char szPeer[MQTT_SESSION_ADDR_KEPT];
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::ProcessAuthenticating, byMsgType[%d], Addr[%s:%d]",
                       iIndex, pNode->GetMsgType(), AddrText(&m_struPeerAddr, szPeer), AddrPort(&m_struPeerAddr));
    return m_pAuthenticator->ProcessFrame(static_cast<DWORD>(iIndex), pNode, &CMqttServerSession::SetInfoProxy,
                                          &CMqttServerSession::SendToClientProxy, this) != 0;
}

// ---------------------------------------------------------------------------
// Messages to the owner

void CMqttServerSession::FillCommon(MQTT_SESSION_MSG* pMsg, DWORD dwType, DWORD dwStatus)
{
    pMsg->dwStats = dwStatus;
    pMsg->dwType = dwType;
    {
        qmt::qmt_lock_guard lock(m_csInfoLock.native());
        CopyClientId(pMsg->szClientID, sizeof(pMsg->szClientID), ClientId());
        CopyId(pMsg->szUserName, sizeof(pMsg->szUserName), UserName());
        pMsg->byCipher = m_bKeyPresent.load() ? m_struSessionKey.byCryptoType : 0;
    }
    pMsg->dwSubscribed = m_bForceClose.load();
    pMsg->byUserTag = m_byUserTag.load();
    pMsg->dwSerial = m_dwSerial.load();
    RefreshPeerAddr(pMsg->szPeerAddr, &pMsg->wPeerPort);
    AddrText(&m_struLocalAddr, pMsg->szLocalAddr);
    pMsg->wLocalPort = AddrPort(&m_struLocalAddr);
}

int32_t CMqttServerSession::PostMqttMessage(DWORD dwType, MqttFrameNode* pNode, DWORD dwLen, DWORD dwStatus)
{
    const int32_t iIndex = GetMemberIndex();
    const MQTT_SESSION_CALLBACK fnCB = m_struParam.fnCB;
    // The end is reported once: the receive path and the heartbeat race for it.
    const bool bRefused =
        fnCB == nullptr || m_bStopping.load() != 0 ||
        (dwType == MQTT_MSG_PRIVATE_ERROR ? m_bCloseCallBack.exchange(1) != 0 : m_bCloseCallBack.load() != 0);
    if (bRefused) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::PostMqttMessage, type[%d][%s], dwStats[%d] m_fnCB[0x%X]", iIndex,
                        (int)dwType, Utils_GetMqttMsgTypeName(dwType), (int)dwStatus, P32((void*)fnCB));
        return 0;
    }
    if (dwType == MQTT_MSG_UNSUBSCRIBE) {
        LogModule_Print(LOG_LEVEL_INF,
                        "[%d]CMqttServerSession::PostMqttMessage, Discarded type[%d][%s], dwStats[%d] m_fnCB[0x%X]",
                        iIndex, (int)dwType, Utils_GetMqttMsgTypeName(dwType), (int)dwStatus, P32((void*)fnCB));
        return 1;
    }

    MQTT_SESSION_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    if (dwType == MQTT_MSG_PUBLISH && pNode != nullptr && pNode->pBuffer != nullptr) {
        const DWORD n =
            pNode->GetTopicLen() < MQTT_SESSION_TOPIC_LEN - 1 ? pNode->GetTopicLen() : MQTT_SESSION_TOPIC_LEN - 1;
        if (n > 0) memcpy(struMsg.szTopic, pNode->pBuffer->GetData() + pNode->dwFirstOffset, n);
        struMsg.szTopic[n] = '\0';
        if (strstr(struMsg.szTopic, kDiscardTopic) != nullptr) {
            LogModule_Print(LOG_LEVEL_INF,
                            "[%d]CMqttServerSession::PostMqttMessage, Discarded type[%d][%s], dwStats[%d] "
                            "topic[%s]",
                            iIndex, (int)dwType, Utils_GetMqttMsgTypeName(dwType), (int)dwStatus, struMsg.szTopic);
            return 1;
        }
    }
    FillCommon(&struMsg, dwType, dwStatus);

    MQTT_CONNECT_INFO struConnect;
    memset(&struConnect, 0, sizeof(struConnect));
    switch (dwType) {
    case MQTT_MSG_CONNECT:
        if (pNode != nullptr) {
            if (pNode->pBuffer != nullptr && pNode->pBuffer->IsValid() && pNode->HasWillFlag()) {
                struConnect.pWillMessage = pNode->GetWillMessage();
                struConnect.wWillMessageLen = pNode->GetWillMessageLen();
            }
            struConnect.wKeepAlive = pNode->wKeepAlive;
        }
        struMsg.pData = reinterpret_cast<BYTE*>(&struConnect);
        struMsg.dwDataLen = sizeof(struConnect);
        LogModule_Print(LOG_LEVEL_INF, "[%d]CMqttServerSession::PostMqttMessage, MSG_CONNECT, wKeepAlive[%d]", iIndex,
                        struConnect.wKeepAlive);
        break;
    case MQTT_MSG_PUBLISH:
        if (pNode != nullptr) {
            struMsg.pData = pNode->GetPayload();
            struMsg.dwDataLen = struMsg.pData != nullptr ? pNode->GetPayloadLen() : 0;
            struMsg.dwMessageID = pNode->wMessageID;
            struMsg.byQos = pNode->GetQos();
        }
        break;
    case MQTT_MSG_SUBSCRIBE:
        if (m_pWillConnect == nullptr || m_pWillConnect->pBuffer == nullptr || !m_pWillConnect->pBuffer->IsValid() ||
            !m_pWillConnect->HasWillFlag())
            return 1;
        m_bForceClose = 1;
        struMsg.dwSubscribed = 1;
        struMsg.pData = m_pWillConnect->GetWillMessage();
        struMsg.dwDataLen = m_pWillConnect->GetWillMessageLen();
        break;
    case MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH:
        struMsg.fnSetInfo = &CMqttServerSession::SetInfoProxy;
        struMsg.pSetInfoUser = this;
        break;
    default: break;
    }
    (void)dwLen;
    CCallbackMark mark(this, dwType == MQTT_MSG_PUBLISH ? pNode : nullptr);
    return fnCB(static_cast<DWORD>(iIndex), &struMsg, m_struParam.pUserData);
}

int32_t CMqttServerSession::PostAuthMessage(DWORD dwType, MqttFrameNode* pNode, DWORD dwLen, DWORD dwStatus)
{
    const int32_t iIndex = GetMemberIndex();
    const MQTT_SESSION_CALLBACK fnCB = m_struParam.fnCB;
    if (fnCB == nullptr || IsClosing()) {
        LogModule_Print(LOG_LEVEL_INF,
                        "[%d]CMqttServerSession::PostAuthMessage, type[%d][%s], dwStats[%d] m_fnCB[0x%X]", iIndex,
                        (int)dwType, Utils_GetMqttMsgTypeName(dwType), (int)dwStatus, P32((void*)fnCB));
        return 0;
    }
    MQTT_SESSION_MSG struMsg;
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.dwStats = dwStatus;
    struMsg.dwType = dwType;
    struMsg.pData = reinterpret_cast<BYTE*>(pNode);
    struMsg.dwDataLen = pNode != nullptr ? dwLen : 0;
    RefreshPeerAddr(struMsg.szPeerAddr, &struMsg.wPeerPort);
    AddrText(&m_struLocalAddr, struMsg.szLocalAddr);
    struMsg.wLocalPort = AddrPort(&m_struLocalAddr);
    struMsg.fnSetInfo = &CMqttServerSession::SetInfoProxy;
    struMsg.pSetInfoUser = this;
    CCallbackMark mark(this);
    return fnCB(static_cast<DWORD>(iIndex), &struMsg, m_struParam.pUserData);
}

CMqttServerSession* CMqttServerSession::GetCallbackSession() { return t_pCallbackSession; }

BOOL CMqttServerSession::TakeCallbackPayload(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken)
{
    MqttFrameNode* pNode = t_pCallbackPublish;
    if (pTaken == nullptr || pData == nullptr || t_pCallbackSession == nullptr || pNode == nullptr ||
        pNode->pBuffer == nullptr)
        return FALSE;
    const CBuffer* pBuf = pNode->pBuffer;
    // Only the payload the message carries, and only with the room for the owner's terminator.
    if (pData != pNode->GetPayload() || dwLen != pNode->GetPayloadLen() ||
        static_cast<uint64_t>(pNode->dwSecondOffset) + dwLen >= pBuf->GetSize())
        return FALSE;
    pTaken->pBlock = pNode->pBuffer;
    pTaken->fnFree = &FreeTakenFrame;
    pNode->pBuffer = nullptr;
    return TRUE;
}

}  // namespace Kavrin

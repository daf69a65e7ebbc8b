// The MQTT rows of the server-link interface (ServerLinkInterface.h): MQTT sessions
// and listen sessions by handle, each under its slot's lock.
#include <optional>

#include "ComInterfaceCoreBase.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/mqtt/MqttListenSession.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/server/ServerLinkInterface.h"
#include "link/server/SlotRef.h"
#include "link/stream/LinkCore.h"

using namespace Kavrin;

namespace {

// The session of an MQTT handle under its slot's write lock, or without the lock
// when the calling thread is inside that very session's callback: the session
// cannot go while its callback runs (its close waits for the callback), and a close
// in progress holds the write lock while it waits, so asking for it would never return.
class CSessionRef {
public:
    // Picks one of two ways to the session: a plain pointer for the thread's own callback session,
    // else a slot reference. One of the two is set once the constructor ends, and Locked and Get
    // rely on that.
    CSessionRef(CMemberMgrBase* pMgr, int32_t iIndex) : m_pDirect(nullptr)
    {
        CMqttServerSession* pOwn = CMqttServerSession::GetCallbackSession();
        // The index is compared because a callback may act on another session. Inside the callback
        // of session 3, a send to handle 3 goes direct, while a send to handle 5 takes slot 5's
        // lock as usual.
        if (pOwn != nullptr && pOwn->GetMemberIndex() == iIndex) {
            m_pDirect = pOwn;
            return;
        }
        // Built in place and just on this path, so the direct path never asks for the slot's lock.
        // TRUE asks for the write lock.
        m_ref.emplace(pMgr, iIndex, TRUE);
    }
    // The order of the test matters: m_ref is empty when m_pDirect is set, and dereferencing an
    // empty optional is undefined. The direct case counts as locked.
    BOOL Locked() const { return m_pDirect != nullptr || m_ref->Locked(); }
    // May be NULL even when Locked() is true, which is why callers test both before using the
    // session.
    CMqttServerSession* Get() const { return m_pDirect != nullptr ? m_pDirect : m_ref->Get(); }

private:
    // Not owned and not locked here; it is good for as long as the callback on this thread runs,
    // so a reference must not be kept beyond the call that made it.
    CMqttServerSession* m_pDirect;
    // Empty while m_pDirect is set; otherwise it keeps the slot reference for the lifetime of this
    // object.
    std::optional<CSlotRef<CMqttServerSession>> m_ref;
};

// Asked of the core on each call rather than cached. The result can be NULL, and each entry point
// below tests it before use.
CMqttServerMgr* MqttServerMgr() { return LinkCore().GetMqttServerMgr(); }

CMqttListenMgr* MqttListenMgr() { return LinkCore().GetMqttListenMgr(); }

}  // namespace

// ---------------------------------------------------------------------------
// MQTT sessions

BOOL Interim_MqttServerClose(DWORD iMQTTHandle)
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "Interim_MqttServerClose, GetMqttServerMgr Failed, iMQTTHandle[%d]",
                           (int)iMQTTHandle);
    }
    // A refused close is logged at debug level, and this function leaves the last error as Destroy
    // left it.
    if (!pMgr->Destroy((int32_t)iMQTTHandle)) {
        LogModule_Print(LOG_LEVEL_DBG, "Interim_MqttServerClose, Destroy Failed, iMQTTHandle[%d]", (int)iMQTTHandle);
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_INF, "Interim_MqttServerClose, Destroy Success, iMQTTHandle[%d]", (int)iMQTTHandle);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Returns nothing, so a missing manager shows in the log and the last error alone. On the normal
// path this function does not reset the last error.
void Interim_MqttServerCloseAll()
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerCloseAll, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    // The same manager call serves both bulk closes: here -1 and TRUE take the place of a listen
    // handle and FALSE. The text names the caller.
    pMgr->DestroyByListen(-1, TRUE, "Interim_MqttServerCloseAll");
    LogModule_PrintTag(LOG_TAG_LINK, "Interim_MqttServerCloseAll, Finish");
}

void Interim_MqttServerCloseByListen(DWORD dwListenHandle)
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerCloseByListen, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return;
    }
    // The handle goes to the manager as a signed value with the flag FALSE, so this stays apart
    // from the close of all sessions, which passes TRUE.
    pMgr->DestroyByListen((int32_t)dwListenHandle, FALSE, "Interim_MqttServerCloseByListen");
}

// Returns what the session's Send returns, or -1 when the manager, the lock or the session cannot
// be had. Of these three, the missing manager is the one for which this function sets the last
// error itself.
int32_t Interim_MqttServerSend(DWORD iMQTTHandle, DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked)
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSend, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    // The reference lives until the function returns, so the Send below and the handling of its
    // result run while the session is held.
    CSessionRef ref(pMgr, (int32_t)iMQTTHandle);
    if (!ref.Locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSend, LockMember Failed, iMQTTHandle[%d]", (int)iMQTTHandle);
        return -1;
    }
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSend, GetMember Failed, iMQTTHandle[%d]", (int)iMQTTHandle);
        return -1;
    }
    const int32_t iRet = ref.Get()->Send(dwMsgType, pData, dwLen, byNaked);
    // Zero counts as success: a result of 0 clears the last error, while -1 leaves whatever the
    // session set.
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSend, Failed, iMQTTHandle[%d], byMsgType[%d]",
                        (int)iMQTTHandle, (int)dwMsgType);
    } else {
        CoreBase_SetLastError(CORE_ERR_SUCCESS);
    }
    return iRet;
}

// Shares the path of the acknowledgement with an answer by passing a NULL answer. iAnswer exists
// because that function writes through pAnswerRet unconditionally; its value is dropped here.
int32_t Interim_MqttServerAckPublish(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID)
{
    int32_t iAnswer = -1;
    return Interim_MqttServerAckPublishAfterAnswer(iMQTTHandle, dwSerial, wMessageID, nullptr, 0, &iAnswer);
}

// Gives two results: the return value for the acknowledgement and *pAnswerRet for the answer.
// pAnswerRet must not be NULL, since it is set to -1 before anything is checked. A NULL pAnswer,
// not a zero length, selects the plain acknowledgement. The log lines carry the shorter name for
// both entry points.
int32_t Interim_MqttServerAckPublishAfterAnswer(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID, const BYTE* pAnswer,
                                                DWORD dwAnswerLen, int32_t* pAnswerRet)
{
    *pAnswerRet = -1;
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerAckPublish, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    CSessionRef ref(pMgr, (int32_t)iMQTTHandle);
    if (!ref.Locked() || ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerAckPublish, GetMember Failed, iMQTTHandle[%d]",
                        (int)iMQTTHandle);
        // A session that is gone or cannot be locked gets its own error code here, so the caller
        // can tell it from a missing manager although both return -1.
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return -1;
    }
    // Without an answer: the plain deferred PUBACK.
    const int32_t iRet = pAnswer == nullptr
                             ? ref.Get()->AckPublish(dwSerial, wMessageID)
                             : ref.Get()->AckPublishAfterAnswer(dwSerial, wMessageID, pAnswer, dwAnswerLen, pAnswerRet);
    // Both halves must succeed before the last error is cleared. With iRet 0 and *pAnswerRet -1
    // the function still returns 0 but keeps the error. Without an answer *pAnswerRet stays -1,
    // hence the NULL test first.
    if (iRet >= 0 && (pAnswer == nullptr || *pAnswerRet >= 0)) CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return iRet;
}

BOOL Interim_MqttServerSetBuffSize(DWORD iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult)
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "Interim_MqttServerSetBuffSize, GetMqttServerMgr Failed");
    }
    CSessionRef ref(pMgr, (int32_t)iMQTTHandle);
    if (!ref.Locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, LockMember Failed, iMQTTHandle[%d]",
                        (int)iMQTTHandle);
        return FALSE;
    }
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSetBuffSize, GetMember Failed, iMQTTHandle[%d]",
                        (int)iMQTTHandle);
        return FALSE;
    }
    // A refusal by the session is passed on without a log line, and the last error is not touched
    // here.
    if (!ref.Get()->SetBuffSize(dwSndMult, dwRcvMult)) return FALSE;
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Command, buffer and length go to the session unchecked, and its result comes back unchanged.
// Unlike the send, a success does not clear the last error here.
int32_t Interim_MqttServerSetInfo(DWORD iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    CMqttServerMgr* pMgr = MqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, GetMqttServerMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    CSessionRef ref(pMgr, (int32_t)iMQTTHandle);
    if (!ref.Locked()) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, LockMember Failed, iMQTTHandle[%d], dwCommand[%d]",
                        (int)iMQTTHandle, (int)dwCommand);
        return -1;
    }
    if (ref.Get() == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerSetInfo, GetMember Failed, iMQTTHandle[%d], dwCommand[%d]",
                        (int)iMQTTHandle, (int)dwCommand);
        return -1;
    }
    return ref.Get()->SetInfo(dwCommand, pBuf, dwLen);
}

// ---------------------------------------------------------------------------
// MQTT listen sessions

int32_t Interim_MqttServerCreateListen(const MQTT_LISTEN_PARAM* lpParam)
{
    // Tested before the manager is looked up, so a NULL parameter reports CORE_ERR_PARAM even when
    // the manager is missing too.
    if (lpParam == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, lpParam == NULL");
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    CMqttListenMgr* pMgr = MqttListenMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, GetMqttListenMgr Failed");
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    const int32_t iHandle = pMgr->Create(lpParam);
    // Handle 0 is valid; just negative values mean failure. The last error is then left as Create
    // left it.
    if (iHandle < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerCreateListen, Create Failed");
        return -1;
    }
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return iHandle;
}

BOOL Interim_MqttServerDestroyListen(DWORD iMQTTListenHandle)
{
    CMqttListenMgr* pMgr = MqttListenMgr();
    if (pMgr == nullptr) {
        return MODULE_FAIL(CORE_ERR_RESOURCE,
                           "Interim_MqttServerDestroyListen, GetMqttListenMgr Failed, iMQTTListenHandle[%d]",
                           (int)iMQTTListenHandle);
    }
    // On failure the last error is not set here; a success clears it below.
    if (!pMgr->Destroy((int32_t)iMQTTListenHandle)) {
        LogModule_Print(LOG_LEVEL_ERR, "Interim_MqttServerDestroyListen, Destroy Failed, iMQTTListenHandle[%d]",
                        (int)iMQTTListenHandle);
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_MQTT, "Interim_MqttServerDestroyListen, SUCC, iMQTTListenHandle[%d]",
                       (int)iMQTTListenHandle);
    CoreBase_SetLastError(CORE_ERR_SUCCESS);
    return TRUE;
}

// Translates between two handles: it takes the handle of the MQTT listen session and returns the
// listen handle which that session holds. DestroyByListen takes a listen handle as well, so the
// two must not be mixed up.
int32_t Interim_MqttServerGetListenHandle(DWORD iMQTTListenHandle)
{
    CMqttListenMgr* pMgr = MqttListenMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "Interim_MqttServerGetListenHandle, GetMqttListenMgr Failed, iMQTTListenHandle[%d]",
                        (int)iMQTTListenHandle);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    // FALSE where CSessionRef passes TRUE, as this call just reads one value and does not need the
    // write lock.
    CSlotRef<CMqttListenSession> ref(pMgr, (int32_t)iMQTTListenHandle, FALSE);
    // An unknown handle gives -1 with no log line and no error code set here.
    if (ref.Get() == nullptr) return -1;
    return ref.Get()->GetListenHandle();
}

// ---------------------------------------------------------------------------
// the core's forms

BOOL CoreBase_MqttServerClose(DWORD iMQTTHandle)
{
    // The CoreBase forms put the initialisation check in front of the Interim functions, which do
    // not make it themselves. When it fails, nothing is forwarded and no result is logged.
    if (!LinkCore().CheckInit()) return FALSE;
    const BOOL bRet = Interim_MqttServerClose(iMQTTHandle);
    // Logged for failures as well as successes, with bRet telling them apart.
    LogModule_PrintTag(LOG_TAG_MQTT, "CoreBase_MqttServerClose, bRet[%d], iMQTTHandle[%d]", (int)bRet,
                       (int)iMQTTHandle);
    return bRet;
}

void CoreBase_MqttServerCloseAll()
{
    if (!LinkCore().CheckInit()) return;
    LogModule_PrintTag(LOG_TAG_LINK, "CoreBase_MqttServerCloseAll");
    Interim_MqttServerCloseAll();
}

int32_t CoreBase_MqttServerCreateListen(const MQTT_LISTEN_PARAM* lpParam)
{
    if (!LinkCore().CheckInit()) return -1;
    const int32_t iRet = Interim_MqttServerCreateListen(lpParam);
    LogModule_PrintTag(LOG_TAG_LINK, "CoreBase_MqttServerCreateListen, iRet[%d]", iRet);
    return iRet;
}

BOOL CoreBase_MqttServerDestroyListen(DWORD iMQTTListenHandle)
{
    if (!LinkCore().CheckInit()) return FALSE;
    const BOOL bRet = Interim_MqttServerDestroyListen(iMQTTListenHandle);
    LogModule_PrintTag(LOG_TAG_LINK, "CoreBase_MqttServerDestroyListen, bRet[%d], iMQTTListenHandle[%d]", (int)bRet,
                       (int)iMQTTListenHandle);
    return bRet;
}

int32_t CoreBase_MqttServerAckPublish(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID)
{
    if (!LinkCore().CheckInit()) return -1;
    return Interim_MqttServerAckPublish(iMQTTHandle, dwSerial, wMessageID);
}

int32_t CoreBase_MqttServerAckPublishAfterAnswer(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID,
                                                 const BYTE* pAnswer, DWORD dwAnswerLen, int32_t* pAnswerRet)
{
    *pAnswerRet = -1;
    // *pAnswerRet is already -1 at this point, so a caller that reads it after a failed check
    // finds a failure and not an unset value.
    if (!LinkCore().CheckInit()) return -1;
    return Interim_MqttServerAckPublishAfterAnswer(iMQTTHandle, dwSerial, wMessageID, pAnswer, dwAnswerLen, pAnswerRet);
}

BOOL CoreBase_MqttServerTakePayload(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken)
{
    // Unlike its neighbours this takes no handle, so it makes no initialisation check, manager
    // lookup or slot lock here. It goes straight to the session class, and the result is that of
    // the static method.
    return CMqttServerSession::TakeCallbackPayload(pData, dwLen, pTaken);
}

int32_t CoreBase_MqttServerSend(DWORD iMQTTHandle, DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked)
{
    if (!LinkCore().CheckInit()) return -1;
    return Interim_MqttServerSend(iMQTTHandle, dwMsgType, pData, dwLen, byNaked);
}

BOOL CoreBase_MqttServerSetBuffSize(DWORD iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult)
{
    if (!LinkCore().CheckInit()) return FALSE;
    return Interim_MqttServerSetBuffSize(iMQTTHandle, dwSndMult, dwRcvMult);
}

int32_t CoreBase_MqttServerSetInfo(DWORD iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    if (!LinkCore().CheckInit()) return -1;
    return Interim_MqttServerSetInfo(iMQTTHandle, dwCommand, pBuf, dwLen);
}

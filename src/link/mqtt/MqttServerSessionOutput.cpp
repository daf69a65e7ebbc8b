// MQTT server session, the other half: frames written to the device, settings
// the owner changes in a running session, the silence watchdog and closing.
#include "link/mqtt/MqttServerSession.h"

#include <new>

#include <string.h>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "link/stream/LinkCore.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "TimerProxy.h"
#include "kavrin/CryptoProvider.h"
#include "link/stream/LinkInterface.h"
#include "link/stream/LongLink.h"
#include "link/mqtt/MqttServerMgr.h"
#include "link/stream/SendAccount.h"

namespace Kavrin {

namespace {

// Cipher block size: SendPublish rounds the ciphertext buffer up by it, and a payload that is
// already a multiple still gets one block more.
constexpr DWORD kBlock = 16;
// Largest SUBSCRIBE body the session writes (topic length + 4 stays below it).
constexpr DWORD kMaxSubscribeBody = 512;
// Frames up to this size (fixed header included) are written with one send.
constexpr DWORD kOneSendFrame = 576;
// Answers up to this size are batched while the receive path handles one chunk.
constexpr DWORD kBatchFrame = 8;
// Bytes written between two looks at the socket's queue, at most (an eighth of the cap
// when that is less).
constexpr DWORD kQueueLookMax = 64 * 1024;

// One count for the whole process, shared by all sessions. Each session writes under its own send
// lock, so the sum has to be atomic.
std::atomic<DWORD> g_dwOutputCapClosures{0};

}  // namespace

// ---------------------------------------------------------------------------
// Writing frames

int32_t CMqttServerSession::SendToClient(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, const BYTE* pTrail,
                                         DWORD dwTrailLen)
{
    // The acknowledgements, SUBSCRIBE and PUBLISH of this session all come through here. The frame
    // is built from header byte, encoded length and body, then either put into the batch or handed
    // to WriteOut together with what waits. pTrail is a finished frame that follows in the same
    // turn; it is not counted in the announced length.
    const int32_t iIndex = GetMemberIndex();
    if (pBody == nullptr && dwBodyLen > 0) {
        // A header announcing bytes that are not there would corrupt the stream.
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendToClient, Invalid Param, pBody NULL, dwBodyLen[%d]",
                        iIndex, (int)dwBodyLen);
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return -1;
    }
    // The fixed header is the type byte plus the encoded body length. A PUBACK with 2 body bytes
    // has a header of 2 bytes and is 4 bytes long in all.
    BYTE byHead[9];
    byHead[0] = byHeader;
    const DWORD dwHeadLen = 1 + EncodeRemainLength(byHead + 1, dwBodyLen);
    auto lockFailed = [iIndex] {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendToClient, Lock Failed, syserror[%d]", iIndex,
                        (int)QMT_GetSysLastError());
        return -1;
    };
    // m_bResource is tested before the mutex is touched, here as in TryLockSend and FlushBatch:
    // without it the lock must not be used.
    if (!m_bResource || m_pLongCtrl == nullptr) return lockFailed();
    qmt::qmt_lock_guard lock(&m_csSendLock);
    if (!lock.locked()) return lockFailed();
    // An answer of the receive path waits for the chunk's other answers; anything else
    // goes after what is waiting, so the order on the wire stays.
    const BYTE byType = static_cast<BYTE>(byHeader >> 4);
    // HoldBatch stands last so that a buffer is allocated just for a frame that qualifies. If the
    // allocation fails, the frame takes the direct path below and is not lost.
    const bool bBatch = m_bBatching && pTrail == nullptr &&
                        (byType == MQTT_MSG_PINGRESP || byType == MQTT_MSG_PUBACK) &&
                        dwHeadLen + dwBodyLen <= kBatchFrame && HoldBatch();
    BOOL bOk = TRUE;
    if (bBatch) {
        // m_dwBatchLen never exceeds the buffer length, so the subtraction gives the free space
        // and cannot wrap.
        if (dwHeadLen + dwBodyLen > MQTT_SESSION_BATCH_LEN - m_dwBatchLen) {
            // Full: out with it, and the answers after it wait again.
            bOk = WriteOut(m_pBatch, m_dwBatchLen);
            // Emptied whether or not the write worked: after a failure the connection is over, and
            // after a success the bytes must not go out twice.
            m_dwBatchLen = 0;
        }
        if (bOk) {
            memcpy(m_pBatch + m_dwBatchLen, byHead, dwHeadLen);
            if (dwBodyLen > 0) memcpy(m_pBatch + m_dwBatchLen + dwHeadLen, pBody, dwBodyLen);
            m_dwBatchLen += dwHeadLen + dwBodyLen;
        } else {
            // The write failed and the stream has ended, so the new answer is dropped too and the
            // buffer is not needed any more.
            ReleaseBatch();
        }
    } else {
        // What waits and a small frame (every acknowledgement) leave in one write.
        BYTE byFrame[MQTT_SESSION_BATCH_LEN + kOneSendFrame];
        const DWORD dwWaiting = m_dwBatchLen;
        // Taken over before writing. Both branches below send these bytes first, and a failed
        // write must not leave them to be sent again.
        m_dwBatchLen = 0;
        const DWORD dwTotal = dwWaiting + dwHeadLen + dwBodyLen + dwTrailLen;
        // The test is on the total, so with an empty batch a frame larger than kOneSendFrame may
        // still go in one write.
        if (dwTotal <= sizeof(byFrame)) {
            if (dwWaiting > 0) memcpy(byFrame, m_pBatch, dwWaiting);
            memcpy(byFrame + dwWaiting, byHead, dwHeadLen);
            if (dwBodyLen > 0) memcpy(byFrame + dwWaiting + dwHeadLen, pBody, dwBodyLen);
            if (dwTrailLen > 0) memcpy(byFrame + dwWaiting + dwHeadLen + dwBodyLen, pTrail, dwTrailLen);
            bOk = WriteOut(byFrame, dwTotal);
        } else {
            // Too large to copy: the pieces go out one after the other, and the first failure
            // stops the rest. The send lock is held throughout, so no other thread's frame can
            // land between a header and its body.
            bOk = (dwWaiting == 0 || WriteOut(m_pBatch, dwWaiting)) && WriteOut(byHead, dwHeadLen) &&
                  (dwBodyLen == 0 || WriteOut(pBody, dwBodyLen)) && (dwTrailLen == 0 || WriteOut(pTrail, dwTrailLen));
        }
        // Nothing waits now, so the buffer is given back; the next answer to be batched allocates
        // it again.
        ReleaseBatch();
    }
    lock.release();
    if (!bOk) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::SendToClient, Send Failed, byHeader[0x%X], dwBodyLen[%d]", iIndex,
                        byHeader, (int)dwBodyLen);
        CoreBase_SetLastError(CORE_ERR_SEND);
        return -1;
    }
    // Counts this frame alone, without the batch sent ahead of it or the trail. For a batched
    // answer it means accepted, not yet written; a later failure shows up in the call that writes
    // the batch.
    return static_cast<int32_t>(dwHeadLen + dwBodyLen);
}

// Allocates the batch buffer on first need and keeps an existing one with its contents. FALSE
// means no memory, which the caller treats as "do not batch".
BOOL CMqttServerSession::HoldBatch()
{
    if (m_pBatch == nullptr) m_pBatch = new (std::nothrow) BYTE[MQTT_SESSION_BATCH_LEN];
    return m_pBatch != nullptr;
}

// Frees the buffer but leaves m_dwBatchLen alone, so callers must have set that to 0 first;
// otherwise the next write would copy from a null pointer. Calling it with no buffer is harmless.
void CMqttServerSession::ReleaseBatch()
{
    delete[] m_pBatch;
    m_pBatch = nullptr;
}

// Hands bytes to the link; the callers hold m_csSendLock. TRUE means the whole piece was taken and
// the cap still holds. Any failure ends the connection for good: m_bWriteEnded makes each later
// call return FALSE without touching the link.
BOOL CMqttServerSession::WriteOut(const BYTE* pData, DWORD dwLen)
{
    if (m_bWriteEnded.load() || m_pOutput == nullptr) return FALSE;
    // Three results matter: dwLen when all was taken, LINK_SEND_OVER_CAP when the output queue
    // would grow too far, and anything else as a broken connection.
    const int32_t iRet = m_pLongCtrl->SendOrQueue(pData, dwLen, m_pOutput, m_ullOutputCap);
    if (iRet == static_cast<int32_t>(dwLen)) {
        // The socket's own queue holds megabytes before ours has to: the cap counts both,
        // looked at every few KiB and at every write while the device is behind.
        m_dwSinceQueueLook += dwLen;
        const uint64_t ullOurs = m_pOutput->Queued();
        // Asking the socket is skipped while our own queue is empty and few bytes have passed
        // since the last look. As soon as something is queued, each write is checked.
        if (m_dwSinceQueueLook < QueueLookStep() && ullOurs == 0) return TRUE;
        m_dwSinceQueueLook = 0;
        // With a cap of 1000000, 300000 bytes in our queue and 800000 in the socket's, the sum of
        // 1100000 ends the connection although neither queue alone is over.
        const uint64_t ullUnread = ullOurs + SocketQueued();
        if (ullUnread <= m_ullOutputCap) return TRUE;
        EndOverCap(ullUnread, dwLen);
        return FALSE;
    }
    // A frame only partly written breaks the stream, and a device that does not read its
    // answers is not waited for: the connection ends now, its unsent bytes dropped.
    if (iRet == LINK_SEND_OVER_CAP) {
        EndOverCap(m_pOutput->Queued() + SocketQueued(), dwLen);
        return FALSE;
    }
    // Set before the reset, so that later writes are refused without reaching the link again.
    m_bWriteEnded = 1;
    ResetLink();
    return MODULE_FAIL(CORE_ERR_SEND, "[%d]CMqttServerSession::WriteOut, Send Failed, iRet[%d], dwLen[%u], error[%d]",
                       GetMemberIndex(), iRet, dwLen, (int)CoreBase_GetLastError());
}

// An eighth of the cap, at most kQueueLookMax: a cap of 256 KiB gives 32 KiB, a cap of 1 MiB gives
// 64 KiB rather than 128. A cap below 8 gives 0, and then the socket is looked at after every
// write. The bound also makes the cast to DWORD lossless.
DWORD CMqttServerSession::QueueLookStep() const
{
    const uint64_t ullStep = m_ullOutputCap / 8;
    return ullStep > kQueueLookMax ? kQueueLookMax : static_cast<DWORD>(ullStep);
}

// Bytes the socket has accepted but still holds. With no link, no socket or a failed query the
// answer is 0, so the cap is then judged by our own queue alone.
uint64_t CMqttServerSession::SocketQueued()
{
    CLinkBase* pLink = m_pLongCtrl != nullptr ? m_pLongCtrl->GetLink() : nullptr;
    const QMT_SOCKET sock = pLink != nullptr ? Link_GetSockByLink(pLink) : QMT_INVALID_SOCKET;
    uint32_t uQueued = 0;
    if (sock == QMT_INVALID_SOCKET || QMT_GetSendQueued(sock, &uQueued) != 0) return 0;
    return uQueued;
}

// Common end for both ways over the cap: the queue refused the bytes, or it took them and the sum
// with the socket's queue was too high. Writing is barred first, then the connection is reset and
// the closure counted. The error code is set last, after the calls that could change it.
void CMqttServerSession::EndOverCap(uint64_t ullUnread, DWORD dwLen)
{
    m_bWriteEnded = 1;
    ResetLink();
    g_dwOutputCapClosures.fetch_add(1);
    char szPeer[MQTT_SESSION_ADDR_KEPT];
    LogModule_Print(LOG_LEVEL_ERR,
                    "[%d]CMqttServerSession::WriteOut, Output Cap Exceeded, ullQueued[%llu], dwLen[%u], "
                    "ullCap[%llu], Addr[%s:%d]",
                    GetMemberIndex(), (unsigned long long)ullUnread, dwLen, (unsigned long long)m_ullOutputCap,
                    AddrText(&m_struPeerAddr, szPeer), AddrPort(&m_struPeerAddr));
    CoreBase_SetLastError(CORE_ERR_SEND);
}

DWORD CMqttServerSession::GetOutputCapClosures() { return g_dwOutputCapClosures.load(); }

// Static entry for callers that hold the session as an untyped pointer. It passes no trail, so
// what it sends may be batched like a direct call.
int32_t CMqttServerSession::SendToClientProxy(BYTE byHeader, const BYTE* pBody, DWORD dwLen, void* pSession)
{
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::SendToClientProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession*>(pSession)->SendToClient(byHeader, pBody, dwLen);
}

// Hands the lock to the caller.
BOOL CMqttServerSession::TryLockSend() NO_THREAD_SAFETY_ANALYSIS
{
    // Does not wait: FALSE means the lock is held elsewhere or not usable. After TRUE the caller
    // must call UnlockSend, and until then frames from other threads wait in SendToClient.
    return m_bResource && QMT_MutexTryLock(&m_csSendLock) == 0;
}

void CMqttServerSession::UnlockSend() NO_THREAD_SAFETY_ANALYSIS
{
    // To be called just after TryLockSend returned TRUE. m_bResource must not have been cleared in
    // between, or the mutex would stay locked.
    if (m_bResource) QMT_MutexUnlock(&m_csSendLock);
}

int32_t CMqttServerSession::SendConnectAck(BYTE byReturnCode)
{
    // The first byte holds the acknowledge flags, 0 for "no session present"; the second is the
    // return code the device acts on.
    const BYTE byBody[2] = {0x00, byReturnCode};
    return SendToClient(static_cast<BYTE>(MQTT_MSG_CONNACK << 4), byBody, sizeof(byBody));
}

int32_t CMqttServerSession::SendPublishAck(WORD wMessageID)
{
    // Message identifiers travel high byte first: 0x1234 becomes 0x12, 0x34.
    const BYTE byBody[2] = {static_cast<BYTE>(wMessageID >> 8), static_cast<BYTE>(wMessageID)};
    const int32_t iRet = SendToClient(static_cast<BYTE>(MQTT_MSG_PUBACK << 4), byBody, sizeof(byBody));
    // While the receive path is batching, success here means that the PUBACK is waiting in the
    // batch, not that it has been written.
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublishAck, SendToClient Failed, wMessageID[0x%X]",
                        GetMemberIndex(), wMessageID);
    } else {
        LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::SendPublishAck, SUCC, wMessageID[0x%X]",
                           GetMemberIndex(), wMessageID);
    }
    return iRet;
}

// For answers given later than the receive call: dwSerial names the connection the PUBLISH came
// over and must match the present one. Message identifiers are reused per connection, so a late
// PUBACK could otherwise confirm an unrelated message. Serial 0 is refused even if the session's
// own serial is 0.
int32_t CMqttServerSession::AckPublish(DWORD dwSerial, WORD wMessageID)
{
    if (dwSerial == 0 || dwSerial != m_dwSerial.load()) {
        // The PUBLISH came over an earlier connection: this device never sent it.
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::AckPublish, Other Connection, dwSerial[%u], m_dwSerial[%u], "
                        "wMessageID[0x%X]",
                        GetMemberIndex(), (unsigned)dwSerial, (unsigned)m_dwSerial.load(), wMessageID);
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return -1;
    }
    return SendPublishAck(wMessageID);
}

// Sends the owner's answer and the PUBACK under one hold of the send lock, so no other frame comes
// between them. There are two results: *pAnswerRet for the answer, the return value for the
// PUBACK. If the answer is missing or not allowed, *pAnswerRet stays -1 while the PUBACK may still
// succeed.
int32_t CMqttServerSession::AckPublishAfterAnswer(DWORD dwSerial, WORD wMessageID, const BYTE* pAnswer,
                                                  DWORD dwAnswerLen, int32_t* pAnswerRet)
{
    *pAnswerRet = -1;
    // AckPublish repeats the comparison, logs the mismatch and sets the error code. Neither frame
    // goes to the new connection.
    if (dwSerial == 0 || dwSerial != m_dwSerial.load()) return AckPublish(dwSerial, wMessageID);
    // The answer as Send would have it; the PUBACK goes in any case.
    if (pAnswer == nullptr || dwAnswerLen == 0 || !SendAllowed(0)) return SendPublishAck(wMessageID);
    // A trail is written as it stands, so this PUBACK carries its own fixed header: type byte,
    // length 2, identifier. Identifier 0x0102 gives the last two bytes 0x01, 0x02.
    const BYTE byAck[4] = {static_cast<BYTE>(MQTT_MSG_PUBACK << 4), 0x02, static_cast<BYTE>(wMessageID >> 8),
                           static_cast<BYTE>(wMessageID)};
    // Header byte 0x00 is what Send produces for a naked frame of type 0. One result covers both
    // frames, so a failure counts for the answer and for the PUBACK.
    const int32_t iRet = SendToClient(0x00, pAnswer, dwAnswerLen, byAck, sizeof(byAck));
    *pAnswerRet = iRet;
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublishAck, SendToClient Failed, wMessageID[0x%X]",
                        GetMemberIndex(), wMessageID);
        return -1;
    }
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::SendPublishAck, SUCC, wMessageID[0x%X]", GetMemberIndex(),
                       wMessageID);
    // 4, the same value SendPublishAck returns, so callers need not tell the two routes apart.
    return static_cast<int32_t>(sizeof(byAck));
}

int32_t CMqttServerSession::SendSubscribeAck(const BYTE* pBody)
{
    // pBody must hold 3 bytes: the message identifier and one return code, so this acknowledges a
    // single topic. A null pointer is refused by SendToClient.
    return SendToClient(static_cast<BYTE>(MQTT_MSG_SUBACK << 4), pBody, 3);
}

int32_t CMqttServerSession::SendUnSubscribeAck(WORD wMessageID)
{
    // Same body as a PUBACK, but this type is not batched: it goes out at once and takes the
    // waiting answers along in front of it.
    const BYTE byBody[2] = {static_cast<BYTE>(wMessageID >> 8), static_cast<BYTE>(wMessageID)};
    const int32_t iRet = SendToClient(static_cast<BYTE>(MQTT_MSG_UNSUBACK << 4), byBody, sizeof(byBody));
    if (iRet < 0) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::SendUnSubscribeAck, SendToClient Failed, wMessageID[0x%X]",
                        GetMemberIndex(), wMessageID);
    } else {
        LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::SendUnSubscribeAck, SUCC, wMessageID[0x%X]",
                           GetMemberIndex(), wMessageID);
    }
    return iRet;
}

int32_t CMqttServerSession::SendPingResp()
{
    // No body, so the frame is 2 bytes long and may wait in the batch.
    return SendToClient(static_cast<BYTE>(MQTT_MSG_PINGRESP << 4), nullptr, 0);
}

int32_t CMqttServerSession::SendSubscribe(const char* pTopic)
{
    // The scan stops at kMaxSubscribeBody, so an unterminated topic is not read past that and then
    // fails the length test.
    const DWORD dwTopicLen = pTopic != nullptr ? static_cast<DWORD>(strnlen(pTopic, kMaxSubscribeBody)) : 0;
    // The longest topic accepted has 507 characters: 2 bytes of identifier, 2 of length, 507 of
    // topic and 1 of QoS fill the 512 bytes exactly.
    if (pTopic == nullptr || dwTopicLen + 4 >= kMaxSubscribeBody) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendSubscribe, Invalid dwTopicLen[%d]",
                        GetMemberIndex(), (int)dwTopicLen);
        return -1;
    }
    BYTE byBody[kMaxSubscribeBody];
    byBody[0] = 0x00;
    byBody[1] = 0x01;  // message identifier 1
    byBody[2] = static_cast<BYTE>(dwTopicLen >> 8);
    byBody[3] = static_cast<BYTE>(dwTopicLen);
    memcpy(byBody + 4, pTopic, dwTopicLen);
    byBody[4 + dwTopicLen] = 0x01;  // requested QoS 1
    return SendToClient(static_cast<BYTE>(MQTT_MSG_SUBSCRIBE << 4), byBody, dwTopicLen + 5);
}

// Gate for what the owner sends; the session's own acknowledgements do not pass it. Stopping is
// tested first, so a closing session reports that whatever its state. The states are compared by
// order: SUBSCRIBED and those above it may send. dwMsgType serves the log alone.
BOOL CMqttServerSession::SendAllowed(DWORD dwMsgType)
{
    if (m_bStopping.load() != 0) {
        // Closing: what an owner still sends (perhaps from its callback) is refused at once.
        return MODULE_FAIL(CORE_ERR_ORDER, "[%d]CMqttServerSession::Send, Stopping, byMsgType[%d]", GetMemberIndex(),
                           (int)dwMsgType);
    }
    const DWORD dwState = m_enumState.load();
    if (dwState < MQTT_STATE_SUBSCRIBED) {
        CoreBase_SetLastError(CORE_ERR_ORDER);
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::Send, Invalid byMsgType[%d] and m_enumState[%d]",
                        GetMemberIndex(), (int)dwMsgType, (int)dwState);
        return FALSE;
    }
    return TRUE;
}

// Owner's way out. A PUBLISH that is not naked has its payload encrypted by SendPublish;
// everything else goes out as given, with the type in the upper half of the header byte and the
// flags 0.
int32_t CMqttServerSession::Send(DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked)
{
    if (!SendAllowed(dwMsgType)) return -1;
    if (byNaked == 0 && dwMsgType == MQTT_MSG_PUBLISH) return SendPublish(pData, dwLen);
    // A naked frame: type 0 gives the fixed-header byte 0 of the alarm answers.
    return SendToClient(static_cast<BYTE>(dwMsgType << 4), pData, dwLen);
}

// pData holds a 2-byte topic length, the topic and the plaintext. Length and topic stay readable;
// just the part behind them is encrypted. The header flags are 0, which in MQTT means QoS 0, so
// there is no message identifier between topic and payload.
int32_t CMqttServerSession::SendPublish(const BYTE* pData, DWORD dwLen)
{
    const int32_t iIndex = GetMemberIndex();
    WORD wTopicLen = 0;
    if (pData == nullptr || dwLen < 4 || !m_struParser.ReadLength(pData, &wTopicLen, dwLen)) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublish, ReadLength Failed, dwDataLen[%d]", iIndex,
                        (int)dwLen);
        CoreBase_SetLastError(CORE_ERR_DATA);
        return -1;
    }
    // SetInfo raises this flag after storing the key, so a set flag means that a complete key is
    // there.
    if (!m_bKeyPresent.load()) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublish, No Session Key", iIndex);
        CoreBase_SetLastError(CORE_ERR_ORDER);
        return -1;
    }
    const DWORD dwPrefix = 2u + wTopicLen;
    // Needs 2 + wTopicLen to be at most dwLen, otherwise n would wrap to a huge value; the code
    // relies on ReadLength, which is given dwLen, for that.
    const DWORD n = dwLen - dwPrefix;
    // Room for the padded ciphertext: 20 bytes need 20 + 16 - 4 = 32, and 32 bytes need 48 because
    // a full block of padding is added. An empty payload still takes 16.
    const DWORD dwPaddingLen = n + kBlock - (n % kBlock);
    BYTE* pEncData = static_cast<BYTE*>(CoreBase_NewArray(dwPaddingLen + dwPrefix));
    if (pEncData == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR,
                        "[%d]CMqttServerSession::SendPublish, NewArray Failed, pEncData[0x%X], pBufTmp[0x%X], "
                        "dwPaddingLen[%d], dwTopicLen[%d]",
                        iIndex, P32(pEncData), 0u, (int)dwPaddingLen, (int)wTopicLen);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return -1;
    }
    memset(pEncData, 0, dwPaddingLen + dwPrefix);

    // A copy of the key on the stack, filled by KeyedCryptoParam for this one call and wiped
    // below.
    KEPT_KEY struKey;
    CRYPTO_PROVIDER_PARAM struParam;
    KeyedCryptoParam(&struKey, &struParam);
    DWORD dwOutLen = 0;
    // Read only: the cipher pads in its output, so the caller's plaintext needs no copy.
    struParam.pInputData = const_cast<BYTE*>(pData + dwPrefix);
    struParam.dwInputDataLen = n;
    // The cipher writes straight behind the space left for the topic, so the body is in one piece
    // without another copy.
    struParam.pOutputData = pEncData + dwPrefix;
    struParam.dwOutputDataSize = dwPaddingLen;
    struParam.pOutputDataLen = &dwOutLen;
    const BOOL bEncrypted = CCryptoProvider::Encrypt(&struParam);
    // Done before the result is looked at, so the key copy is cleared on failure too. Unlike a
    // plain memset, explicit_bzero is not optimized away.
    explicit_bzero(&struKey, sizeof(struKey));
    int32_t iRet = -1;
    // A reported length beyond the buffer counts as a failure, because SendToClient would read
    // that many bytes.
    if (!bEncrypted || dwOutLen > dwPaddingLen) {
        LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SendPublish, Encrypt Failed", iIndex);
        CoreBase_SetLastError(CORE_ERR_DATA);
    } else {
        memcpy(pEncData, pData, dwPrefix);
        // The length comes from the cipher, not from the buffer size. A 3-byte topic with 32 bytes
        // of ciphertext makes a body of 5 + 32 = 37 bytes.
        iRet = SendToClient(static_cast<BYTE>(MQTT_MSG_PUBLISH << 4), pEncData, dwPrefix + dwOutLen);
    }
    CoreBase_DelArray(pEncData);
    return iRet;
}

// ---------------------------------------------------------------------------
// Settings

void CMqttServerSession::ResetTimoutCounter()
{
    // The count is in heartbeat ticks, not in time: DoExchange adds one per tick and compares it
    // with m_dwLimitCnt.
    m_dwRecvTimeOutCnt = 0;
    LogModule_PrintTag(
        LOG_TAG_MQTT, "[%d]CMqttServerSession::ResetTimoutCounter, m_dwRecvTimeOutCount[%d], m_dwTimeoutLimitCount[%d]",
        GetMemberIndex(), (int)m_dwRecvTimeOutCnt.load(), (int)m_dwLimitCnt.load());
}

void CMqttServerSession::SetAliveTimeout(DWORD dwAlive)
{
    // Before Start the interval may still be unset.
    const DWORD dwInterval =
        m_struParam.dwHeartbeatInterval != 0 ? m_struParam.dwHeartbeatInterval : MQTT_SESSION_DEFAULT_HEARTBEAT;
    m_struParam.dwAliveTimeOut = dwAlive;
    // Turns the timeout into whole ticks, rounded down: 70 with an interval of 30 gives 2. A
    // timeout shorter than the interval would give 0, so the limit is at least 1.
    const DWORD dwLimit = dwAlive / dwInterval;
    m_dwLimitCnt = dwLimit < 1 ? 1 : dwLimit;
}

// What pBuf is depends on the command: a pointer to a value, an object to take over, or a function
// pointer itself. Null is refused for each command, so it cannot be used to clear a setting. An
// unknown command is logged but returns 0 like a success.
int32_t CMqttServerSession::SetInfo(DWORD dwCommand, void* pBuf, DWORD dwLen)
{
    const int32_t iIndex = GetMemberIndex();
    if (pBuf == nullptr) {
        CoreBase_Assert();
        return -1;
    }
    switch (dwCommand) {
    case MQTT_CMD_SETINFO_SESSIONKEY:
        if (dwLen != MQTT_SESSION_KEY_LEN) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_SESSIONKEY, iBufLen[%d], "
                            "Limit:[%d]",
                            iIndex, (int)dwLen, MQTT_SESSION_KEY_LEN);
            return -1;
        }
        {
            const AMS_SESSION_KEY_ANSWER* pRecord = static_cast<const AMS_SESSION_KEY_ANSWER*>(pBuf);
            // Key, IV and cipher type change together under the lock, so a reader that takes it
            // cannot get a mixture of two records.
            qmt::qmt_lock_guard lock(m_csInfoLock.native());
            memcpy(m_struSessionKey.byKey, pRecord->bySessionKey, sizeof(m_struSessionKey.byKey));
            memcpy(m_struSessionKey.byIV, pRecord->byIV, sizeof(m_struSessionKey.byIV));
            m_struSessionKey.byCryptoType = pRecord->byCryptoType;
        }
        // Raised after the copy is complete; SendPublish refuses to work until it is set.
        m_bKeyPresent = 1;
        return 0;
    case MQTT_CMD_SETINFO_ALIVE_TIMEOUT: {
        if (dwLen != sizeof(DWORD)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_ALIVE_TIMEOUT, iBufLen[%d], "
                            "Limit:[%d]",
                            iIndex, (int)dwLen, (int)sizeof(DWORD));
            return -1;
        }
        DWORD dwAlive = 0;
        // Copied rather than dereferenced, since pBuf need not be aligned for a DWORD.
        memcpy(&dwAlive, pBuf, sizeof(dwAlive));
        SetAliveTimeout(dwAlive);
        // Ticks counted under the old limit must not count against the new one: with 3 ticks
        // behind it and a new limit of 2, the session would end at the next tick.
        ResetTimoutCounter();
        return 0;
    }
    case MQTT_CMD_SETINFO_AUTHENTICATOR:
        LogModule_PrintTag(LOG_TAG_MQTT,
                           "[%d]CMqttServerSession::SetInfo, MQTT_CMD_SETINFO_AUTHENTICATOR, "
                           "m_pAuthenticator[0x%x]",
                           iIndex, P32(m_pAuthenticator));
        // The session owns the authenticator and deletes the one it replaces. Passing the current
        // one again must not delete it, or the member would point to freed memory.
        if (m_pAuthenticator != static_cast<CMqttAuthenticator*>(pBuf)) delete m_pAuthenticator;
        m_pAuthenticator = static_cast<CMqttAuthenticator*>(pBuf);
        return 0;
    case MQTT_CMD_SETINFO_DECRYPT_FILTER: m_fnDecryptFilter = reinterpret_cast<MQTT_DECRYPT_FILTER_FN>(pBuf); return 0;
    case MQTT_CMD_SETINFO_FORCE_CLOSE: {
        DWORD dwValue = 0;
        memcpy(&dwValue, pBuf, sizeof(dwValue));
        // Takes effect when CloseLink runs; changing it does nothing to the connection at this
        // moment.
        m_bForceClose = dwValue;
        return 0;
    }
    case MQTT_CMD_SETINFO_USER_TAG: m_byUserTag = *static_cast<const BYTE*>(pBuf); return 0;
    default:
        LogModule_Print(LOG_LEVEL_INF, "[%d]CMqttServerSession::SetInfo, dwCommand:%d not support!", iIndex,
                        (int)dwCommand);
        return 0;
    }
}

int32_t CMqttServerSession::SetInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pSession)
{
    if (pSession == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::SetInfoProxy, pSession NULL");
        return -1;
    }
    return static_cast<CMqttServerSession*>(pSession)->SetInfo(dwCommand, pBuf, dwLen);
}

BOOL CMqttServerSession::SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult)
{
    // The sizes belong to a link that exists, so this fails before one is created and the request
    // is not remembered.
    if (m_pLongCtrl != nullptr && m_pLongCtrl->HasCreateLink()) {
        m_pLongCtrl->EnlargeBufferSize(dwSndMult, dwRcvMult);
        return TRUE;
    }
    LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::SetBuffSize Failed, dwSndMult[%d], dwRcvMult[%d]",
                    GetMemberIndex(), (int)dwSndMult, (int)dwRcvMult);
    return FALSE;
}

// ---------------------------------------------------------------------------
// Heartbeat

int32_t CMqttServerSession::GetHeartbeatProxyID()
{
    // The manager owns the timer proxy that the sessions share; -1 says that there is none to
    // register with.
    CMqttServerMgr* pMgr = LinkCore().GetMqttServerMgr();
    if (pMgr == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::RegisterToHeartbeatProxy, GetMqttServerMgr Failed");
        return -1;
    }
    return pMgr->GetTimeOutProxyID();
}

BOOL CMqttServerSession::RegisterToHeartbeatProxy()
{
    const int32_t iIndex = GetMemberIndex();
    const int32_t iProxyID = GetHeartbeatProxyID();
    if (iProxyID == -1) return FALSE;
    TIMER_PROXY_REGISTER struReg;
    memset(&struReg, 0, sizeof(struReg));
    // The member index is the key of the registration: UnRegisterFromHeartbeatProxy must pass the
    // same one to remove it.
    struReg.dwSessionIndex = static_cast<DWORD>(iIndex);
    struReg.byAutoRemove = 0;  // kept whatever the callback returns
    // The proxy keeps a bare pointer to the session, so the session must unregister before it is
    // destroyed.
    struReg.pUserData = this;
    struReg.fnDataCallBack = &CMqttServerSession::HeartbeatProxy;
    if (!Interim_RigisterTimerProxy(iProxyID, &struReg)) {
        LogModule_Print(
            LOG_LEVEL_ERR,
            "[%d]CMqttServerSession::RegisterToHeartbeatProxy, Interim_RigisterTimerProxy Failed, error[%d]", iIndex,
            (int)CoreBase_GetLastError());
        m_iTimerProxyID = -1;
        return FALSE;
    }
    // Remembered for unregistering. It stays -1 after a failure, so a later unregister does
    // nothing.
    m_iTimerProxyID = iProxyID;
    return TRUE;
}

void CMqttServerSession::UnRegisterFromHeartbeatProxy()
{
    // The exchange lets just one caller see the ID, so a second or simultaneous call does not
    // unregister again.
    const int32_t iProxyID = m_iTimerProxyID.exchange(-1);
    // Waits for a tick of this session that is running on a proxy thread.
    if (iProxyID != -1) Interim_UnRigisterTimerProxy(iProxyID, GetMemberIndex());
}

int32_t CMqttServerSession::HeartbeatProxy(void* pSession)
{
    if (pSession == nullptr) {
        Utils_Assert();
        LogModule_Print(LOG_LEVEL_ERR, "CMqttServerSession::HeartbeatProxy, NULL == pSession");
        return 0;
    }
    // Runs on a proxy thread with the pointer given at registration. It returns 0 when this tick
    // ended the connection, 1 otherwise.
    CMqttServerSession* pThis = static_cast<CMqttServerSession*>(pSession);
    if (!pThis->DoExchange()) {
        LogModule_Print(LOG_LEVEL_INF, "[%d]CMqttServerSession::HeartbeatProxy, DoExchange Failed",
                        pThis->GetMemberIndex());
        return 0;
    }
    return 1;
}

// Called with the parser's state from before the chunk, to be compared with the state after it. If
// frame A was open with 5 frames done and the chunk ends A and begins B, the count is 6 and B gets
// a new start time. If it is still 5, A goes on and keeps its old one. A start of 0 means no frame
// is open.
void CMqttServerSession::TrackFrameStart(BOOL bWasInFrame, DWORD dwDoneBefore)
{
    if (!m_struParser.InFrame()) {
        m_ullFrameStartMs = 0;
    } else if (!bWasInFrame || m_struParser.GetFramesDone() != dwDoneBefore) {
        // A frame began in this chunk; one still in progress keeps its start.
        m_ullFrameStartMs = QMT_GetClockMs();
    }
}

// Gives the reason to end the connection as text for the log, or null to go on. The first limit
// that has passed is the one reported.
const char* CMqttServerSession::DeadlinePassed(uint64_t ullNow)
{
    // A byte a second must not keep a CONNECT or a frame going for ever.
    if (m_enumState.load() < MQTT_STATE_SUBSCRIBED && ullNow - m_ullAcceptMs.load() >= m_dwListenAlive)
        return "Connect Deadline";
    // Read once: if the value became 0 between the test and the subtraction, the frame would seem
    // as old as the clock itself.
    const uint64_t ullFrame = m_ullFrameStartMs.load();
    if (ullFrame != 0 && ullNow - ullFrame >= m_dwFrameTimeOut) return "Frame Deadline";
    if (m_struParser.MustGiveWay()) return "Frame Budget Give Way";
    return nullptr;
}

// One tick of the watchdog. It ends the connection for silence or a passed deadline, and returns
// FALSE in just that case; with no link or during closing it does nothing and returns TRUE.
BOOL CMqttServerSession::DoExchange()
{
    const int32_t iIndex = GetMemberIndex();
    if (m_pLongCtrl != nullptr && m_pLongCtrl->HasCreateLink() && m_bCloseCallBack.load() == 0) {
        // Bytes of a frame that the socket holds back till more of it is there arrived
        // since the last look: the device is not silent.
        if (m_pLongCtrl->RecvHeldBackArrivals() != 0) ResetTimoutCounter();
        // This tick is counted before the comparison. With a limit of 2, the first silent tick
        // goes on to the deadlines and the second ends the connection.
        const DWORD dwCount = ++m_dwRecvTimeOutCnt;
        const DWORD dwLimit = m_dwLimitCnt.load();
        if (dwCount >= dwLimit) {
            LogModule_Print(
                LOG_LEVEL_ERR,
                "[%d]CMqttServerSession::DoExchange Timeout, Callback MSG_PRIVATE_ERROR, m_dwRecvTimeOutCnt[%d] >= "
                "m_dwLimitCnt[%d]",
                iIndex, (int)dwCount, (int)dwLimit);
        } else {
            const char* pWhy = DeadlinePassed(QMT_GetClockMs());
            if (pWhy == nullptr) return TRUE;
            LogModule_Print(LOG_LEVEL_ERR,
                            "[%d]CMqttServerSession::DoExchange %s, Callback MSG_PRIVATE_ERROR, m_dwRecvTimeOutCnt[%d]",
                            iIndex, pWhy, (int)dwCount);
        }
        // Reported first, so that the end the shutdown causes is not reported instead.
        PostMqttMessage(MQTT_MSG_PRIVATE_ERROR, nullptr, 0, LINK_RECV_TIMEOUT);
        // Shuts the socket down but does not stop the link; that is left to CloseLink.
        AbortLink();
        return FALSE;
    }
    LogModule_PrintTag(LOG_TAG_MQTT, "[%d]CMqttServerSession::DoExchange Failed, Link Closed, m_bCloseCallBack[%d]",
                       iIndex, (int)m_bCloseCallBack.load());
    return TRUE;
}

// ---------------------------------------------------------------------------
// Closing

BOOL CMqttServerSession::CloseLink()
{
    if (m_pLongCtrl == nullptr || !m_pLongCtrl->HasCreateLink()) return FALSE;
    if (m_bForceClose.load()) m_pLongCtrl->SetLinkForceClose();
    m_pLongCtrl->Stop();
    return TRUE;
}

// Writes the answers collected while batching. An empty batch counts as success; FALSE means the
// lock could not be had or the write failed, and a failed write has already reset the connection.
BOOL CMqttServerSession::FlushBatch()
{
    if (!m_bResource || m_pLongCtrl == nullptr) return FALSE;
    qmt::qmt_lock_guard lock(&m_csSendLock);
    if (!lock.locked()) return FALSE;
    BOOL bOk = TRUE;
    if (m_dwBatchLen > 0) {
        bOk = WriteOut(m_pBatch, m_dwBatchLen);
        // Cleared even after a failure, as the buffer is released below and must not be sent
        // again.
        m_dwBatchLen = 0;
        if (!bOk) LogModule_Print(LOG_LEVEL_ERR, "[%d]CMqttServerSession::FlushBatch, Send Failed", GetMemberIndex());
    }
    ReleaseBatch();
    return bOk;
}

// Ends the connection from the socket's side after sending what waits. FlushBatch takes the send
// lock, so this is not for code that already holds it; WriteOut uses ResetLink instead.
void CMqttServerSession::AbortLink()
{
    if (m_pLongCtrl == nullptr || !m_pLongCtrl->HasCreateLink()) return;
    // What was answered before the verdict still goes out.
    if (m_bBatching) FlushBatch();
    m_pLongCtrl->SetLinkForceClose();
    CLinkBase* pLink = m_pLongCtrl->GetLink();
    if (pLink == nullptr) return;
    const QMT_SOCKET sock = Link_GetSockByLink(pLink);
    // Shutting both directions ends reading and writing while the socket stays open, so its handle
    // remains valid for whoever still uses it.
    if (sock != QMT_INVALID_SOCKET) QMT_ShutDown(sock, QMT_SHUT_BOTH);
}

// The hard end: no flush, and unsent bytes are dropped. It takes no lock here, so WriteOut and
// EndOverCap can call it with the send lock held.
void CMqttServerSession::ResetLink()
{
    if (m_pLongCtrl == nullptr || !m_pLongCtrl->HasCreateLink()) return;
    m_pLongCtrl->SetLinkForceClose();
    CLinkBase* pLink = m_pLongCtrl->GetLink();
    const QMT_SOCKET sock = pLink != nullptr ? Link_GetSockByLink(pLink) : QMT_INVALID_SOCKET;
    if (sock != QMT_INVALID_SOCKET) QMT_ResetConnection(sock);
}

void CMqttServerSession::Close()
{
    // Set before stopping, so that a heartbeat tick from now on leaves the link alone and reports
    // no timeout for a connection being closed on purpose.
    m_bCloseCallBack = 1;
    CloseLink();
}

}  // namespace Kavrin

// The broker side of one device's MQTT connection: receives over a long link,
// frames and parses, runs the connect / authenticate / connected states, asks
// its owner for the device's session key, decrypts payloads, answers the device
// and reports every relevant packet and failure to its owner.
#ifndef LINK_MQTT_SERVER_SESSION_H
#define LINK_MQTT_SERVER_SESSION_H

#include <string.h>

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "kavrin/CryptoProvider.h"
#include "link/mqtt/MqttParser.h"

struct MQTT_SESSION_MSG;
struct SERVER_LINK_TAKEN_DATA;

// The owner's callback: session index, message (valid during the call only), user.
// For a PUBLISH a result of 0 means the owner refused it, and it is not acknowledged;
// MQTT_SESSION_ACK_LATER means the owner took it and acknowledges it itself once the
// alarm reached its destination (CMqttServerSession::AckPublish); any other value
// has the session acknowledge it at once.
#define MQTT_SESSION_ACK_LATER 2
typedef int32_t (*MQTT_SESSION_CALLBACK)(DWORD dwIndex, MQTT_SESSION_MSG* pMsg, void* pUser);
// Answer function carried in messages: (command, buffer, length, session) -> 0 / -1.
typedef int32_t (*MQTT_SESSION_SETINFO_FN)(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pSession);
// Frame writer given to an authenticator: (fixed-header byte, body, length, session).
typedef int32_t (*MQTT_SESSION_SEND_FN)(BYTE byHeader, const BYTE* pBody, DWORD dwLen, void* pSession);
// Decrypt filter (command 15): nonzero when the PUBLISH payload of this topic is decrypted.
typedef int32_t (*MQTT_DECRYPT_FILTER_FN)(const char* pTopic);

// Start parameters of one session.
typedef struct MQTT_SESSION_PARAM {
    QMT_SOCKET sockAccept;      // the accepted socket
    DWORD dwLinkTimeOut;        // ms, the link's first time-out
    DWORD dwAliveTimeOut;       // ms without data before the owner is told
    DWORD dwHeartbeatInterval;  // ms between heartbeat ticks
    BYTE byRes1[4];
    MQTT_SESSION_CALLBACK fnCB;  // required
    void* pUserData;
    int32_t iListenHandle;  // index of the server link that accepted the socket
    BYTE byRes2[4];
} MQTT_SESSION_PARAM;

#define MQTT_SESSION_ID_LEN 256
#define MQTT_SESSION_ADDR_LEN 128
#define MQTT_SESSION_TOPIC_LEN 512
// The address texts a session keeps: as long as the link's own.
#define MQTT_SESSION_ADDR_KEPT 48

// One message to the owner. Texts are always terminated.
typedef struct MQTT_SESSION_MSG {
    DWORD dwStats;  // 0 for packets; the error code of MSG_PRIVATE_ERROR
    DWORD dwType;   // MQTT type or private code 96, 101, 111
    DWORD dwDataLen;
    DWORD dwSerial;                        // the connection's serial, for AckPublish
    BYTE* pData;                           // valid during the call only
    char szClientID[MQTT_SESSION_ID_LEN];  // up to 256 bytes, terminated when shorter
    char szUserName[MQTT_SESSION_ID_LEN];  // likewise
    DWORD dwSubscribed;                    // the force-close flag
    BYTE byReserved[256];                  // zero
    DWORD dwMessageID;                     // PUBLISH packet identifier
    char szPeerAddr[MQTT_SESSION_ADDR_LEN];
    WORD wPeerPort;
    char szLocalAddr[MQTT_SESSION_ADDR_LEN];
    WORD wLocalPort;
    char szTopic[MQTT_SESSION_TOPIC_LEN];  // PUBLISH topic
    BYTE byRes2[4];
    MQTT_SESSION_SETINFO_FN fnSetInfo;  // type 96 and authentication messages
    void* pSetInfoUser;                 // the session, with fnSetInfo
    BYTE byCipher;                      // byte 64 of the key record
    BYTE byUserTag;
    BYTE byQos;  // PUBLISH QoS
    BYTE byRes3[5];
} MQTT_SESSION_MSG;

// Data block of a MSG_CONNECT message.
typedef struct MQTT_CONNECT_INFO {
    BYTE* pWillMessage;  // NULL without a will
    WORD wWillMessageLen;
    WORD wKeepAlive;
    DWORD dwRes;
} MQTT_CONNECT_INFO;

// The device's key record as the owner hands it over (command 4).
#define MQTT_SESSION_KEY_LEN 97
#define MQTT_SESSION_KEY_CIPHER_OFFSET 64
#define MQTT_SESSION_KEY_IV_OFFSET 65
// Key bytes (and IV bytes) the payload ciphers take.
#define MQTT_SESSION_KEPT_KEY_LEN 16
#ifndef AMS_SESSION_KEY_ANSWER_DEFINED
#define AMS_SESSION_KEY_ANSWER_DEFINED
typedef struct AMS_SESSION_KEY_ANSWER {
    BYTE bySessionKey[64];  // the first 16 bytes are the AES-128 or SM4 key
    BYTE byCryptoType;      // 0 AES-128-CBC, 1 SM4-CBC
    BYTE byIV[16];
    BYTE byIVCopy[16];
} AMS_SESSION_KEY_ANSWER;
#endif

static_assert(sizeof(MQTT_SESSION_PARAM) == 48, "MQTT_SESSION_PARAM layout");
static_assert(sizeof(MQTT_SESSION_MSG) == 1600, "MQTT_SESSION_MSG layout");
static_assert(sizeof(MQTT_CONNECT_INFO) == 16, "MQTT_CONNECT_INFO layout");
static_assert(sizeof(AMS_SESSION_KEY_ANSWER) == MQTT_SESSION_KEY_LEN, "AMS_SESSION_KEY_ANSWER layout");

// Settings commands of CMqttServerSession::SetInfo.
#define MQTT_CMD_SETINFO_SESSIONKEY 4
#define MQTT_CMD_SETINFO_ALIVE_TIMEOUT 7
#define MQTT_CMD_SETINFO_AUTHENTICATOR 14
#define MQTT_CMD_SETINFO_DECRYPT_FILTER 15
#define MQTT_CMD_SETINFO_FORCE_CLOSE 16
#define MQTT_CMD_SETINFO_USER_TAG 18

// Session states.
#define MQTT_STATE_WAIT_FIRST 0
#define MQTT_STATE_CONNECTING 1
#define MQTT_STATE_AUTH_INIT 2
#define MQTT_STATE_AUTHENTICATING 3
#define MQTT_STATE_AUTHENTICATING2 4
#define MQTT_STATE_SUBSCRIBED 5
#define MQTT_STATE_CONNECTED 6

// Defaults of the start parameters.
#define MQTT_SESSION_DEFAULT_LINK_TIMEOUT 5000
#define MQTT_SESSION_DEFAULT_ALIVE_TIMEOUT 90000
#define MQTT_SESSION_DEFAULT_HEARTBEAT 5000
#define MQTT_SESSION_RECV_BUF_SIZE 32768
// Bytes a device may leave unread before its session is closed, unless set otherwise.
#define MQTT_SESSION_DEFAULT_OUTPUT_CAP (1024u * 1024u)
// Bytes of the answers one received chunk may batch.
#define MQTT_SESSION_BATCH_LEN 512
// Frames (and so answers) a connection is handled for before it waits behind the other
// ready connections; receives between frames are sized for about that many.
#define MQTT_SESSION_TURN_FRAMES 256
#define MQTT_SESSION_TURN_READ_MIN 512
// Frames that bring the host nothing (PINGREQ, SUBSCRIBE, UNSUBSCRIBE, ...: all but PUBLISH
// and the acknowledgements of ours) a connection may send at once, and per second after
// that: past them its receives are held back (LINK_ASYNC_RECV_HOLD), so that a flood of
// them costs a few turns a second. Each is still answered, in order.
#define MQTT_SESSION_CONTROL_BURST 1024
#define MQTT_SESSION_CONTROL_RATE 1024

namespace Kavrin {

class CLongLinkPrivate;
class CSendAccount;

// Private authentication of devices whose first frame is not an MQTT CONNECT.
// Given to a session by command 14; the session owns and deletes it.
class CMqttAuthenticator {
public:
    virtual ~CMqttAuthenticator() {}
    // Handles one frame; nonzero on success.
    virtual int32_t ProcessFrame(DWORD dwIndex, MqttFrameNode* pNode, MQTT_SESSION_SETINFO_FN fnSetInfo,
                                 MQTT_SESSION_SEND_FN fnSendToClient, void* pSession) = 0;
};

class CMqttServerSession : public CMemberBase {
public:
    CMqttServerSession();
    ~CMqttServerSession() override;

    // ullStartParam: the MQTT_SESSION_PARAM*.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;

    int32_t GetListenHandle() const { return m_struParam.iListenHandle; }
    DWORD GetState() const { return m_enumState.load(); }

    // ---- receive path ----
    static DWORD ProMqttClientDataCBStatic(void* pSession, BYTE* pData, DWORD dwLen, DWORD dwStatus);
    // Where the link receives the next bytes straight to: the frame in progress (*pLen: the
    // bytes waiting in the socket on the way in, the room on the way out).
    static BYTE* RecvTargetStatic(void* pSession, DWORD* pLen, DWORD* pWaitFor);
    DWORD ProMqttClientDataCB(BYTE* pData, DWORD dwLen, DWORD dwStatus);
    // For a caller that hands the session its chunks itself (ProMqttClientDataCB on its
    // own thread): while held the link hands the session nothing; the release gives the
    // parser back to the link's receive path, ordered after all the caller did with it.
    void HoldLinkReceive();
    void ReleaseLinkReceive();
    int32_t PostMqttMessage(DWORD dwType, MqttFrameNode* pNode, DWORD dwLen, DWORD dwStatus);
    int32_t PostAuthMessage(DWORD dwType, MqttFrameNode* pNode, DWORD dwLen, DWORD dwStatus);

    // ---- output ----
    int32_t Send(DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked);
    // An owner's frame may go now (not closing, past the subscription); logged when not.
    BOOL SendAllowed(DWORD dwMsgType);
    // pTrail: a whole frame more that leaves in the same write right after this one.
    int32_t SendToClient(BYTE byHeader, const BYTE* pBody, DWORD dwBodyLen, const BYTE* pTrail = nullptr,
                         DWORD dwTrailLen = 0);
    static int32_t SendToClientProxy(BYTE byHeader, const BYTE* pBody, DWORD dwLen, void* pSession);
    int32_t SendPublish(const BYTE* pData, DWORD dwLen);
    int32_t SendSubscribe(const char* pTopic);
    int32_t SendConnectAck(BYTE byReturnCode);
    int32_t SendPublishAck(WORD wMessageID);
    int32_t SendSubscribeAck(const BYTE* pBody);
    int32_t SendUnSubscribeAck(WORD wMessageID);
    int32_t SendPingResp();
    // The deferred PUBACK of a PUBLISH the owner took with MQTT_SESSION_ACK_LATER;
    // refused (-1) when dwSerial names an earlier connection of this slot.
    int32_t AckPublish(DWORD dwSerial, WORD wMessageID);
    // As AckPublish, with the alarm's answer (a naked frame of type 0, as Send gives it,
    // and refused as Send refuses it) written before the PUBACK with the same write.
    // *pAnswerRet: the answer's result (-1 when it did not go).
    int32_t AckPublishAfterAnswer(DWORD dwSerial, WORD wMessageID, const BYTE* pAnswer, DWORD dwAnswerLen,
                                  int32_t* pAnswerRet);
    DWORD GetSerial() const { return m_dwSerial.load(); }
    // The session whose owner's callback the calling thread is inside, NULL when none.
    static CMqttServerSession* GetCallbackSession();
    // Inside a PUBLISH callback of a session: hands the frame holding that payload to the
    // owner (CoreBase_MqttServerTakePayload); the session then no longer frees it.
    static BOOL TakeCallbackPayload(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken);
    static DWORD EncodeRemainLength(BYTE* pOut, DWORD dwValue) { return MqttEncodeRemainLength(pOut, dwValue); }
    BOOL TryLockSend();
    void UnlockSend();

    // ---- settings ----
    int32_t SetInfo(DWORD dwCommand, void* pBuf, DWORD dwLen);
    static int32_t SetInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pSession);
    BOOL SetBuffSize(DWORD dwSndMult, DWORD dwRcvMult);

    // ---- heartbeat and closing ----
    // The timer proxy of the sessions' watchdog (the MQTT server manager's); -1 when none.
    virtual int32_t GetHeartbeatProxyID();
    BOOL RegisterToHeartbeatProxy();
    void UnRegisterFromHeartbeatProxy();
    static int32_t HeartbeatProxy(void* pSession);
    BOOL DoExchange();
    // Writes the batched answers; FALSE when the send failed.
    BOOL FlushBatch();
    // Sessions closed because their device left more than the cap unread. For checks.
    static DWORD GetOutputCapClosures();
    // Turns after which a session's receives were held back for its control frames. For checks.
    static DWORD GetHeldTurns();
    BOOL CloseLink();
    void Close();
    // Ends the connection at once, without waiting for the device's FIN: for a device
    // that is silent, late, refused or broke the protocol.
    void AbortLink();
    // Ends the connection with a reset, dropping what is still unsent: for a device that
    // does not read, or a stream a failed write left broken.
    void ResetLink();

private:
    BOOL CreateLink(QMT_SOCKET sock);
    void ReadAddresses(QMT_SOCKET sock);
    void ResetTimoutCounter();
    // One write under the send lock: what the socket does not take now waits in the
    // session's queue; FALSE when it failed or the queue would pass its cap (logged
    // once, and the session is to be closed).
    BOOL WriteOut(const BYTE* pData, DWORD dwLen) REQUIRES(m_csSendLock);
    // The device left more than the cap unread (ours and the socket's queue): reset,
    // counted and logged once.
    void EndOverCap(uint64_t ullUnread, DWORD dwLen) REQUIRES(m_csSendLock);
    // Bytes the socket holds that the device has not acknowledged (0 when unknown).
    uint64_t SocketQueued();
    DWORD QueueLookStep() const;
    // Under the send lock: the batch's bytes, taken when the first answer waits in them
    // (FALSE: none to be had, the answer goes out at once) and given back once sent.
    BOOL HoldBatch() REQUIRES(m_csSendLock);
    void ReleaseBatch() REQUIRES(m_csSendLock);
    // Takes the control frames of the chunk just handled from the connection's credit;
    // TRUE when it is spent (its receives are then held back; logged once per connection).
    BOOL SpendControlCredit();
    // Follows the frame in progress after a chunk was parsed (for the frame deadline).
    void TrackFrameStart(BOOL bWasInFrame, DWORD dwDoneBefore);
    // The reason to drop the connection now (silence, CONNECT or frame deadline), NULL
    // while it may stay.
    const char* DeadlinePassed(uint64_t ullNow);
    // The alive time-out and the number of heartbeat ticks it lasts (at least 1).
    void SetAliveTimeout(DWORD dwAlive);
    BOOL ProcessFrameData();
    BOOL ProcessConnectting(MqttFrameNode* pNode);
    BOOL ProcessMqttData(MqttFrameNode* pNode);
    BOOL InitAuthContext(MqttFrameNode* pNode);
    BOOL ProcessAuthenticating(MqttFrameNode* pNode);
    // Decrypts a field of the frame into a copy of its buffer and swaps the copy in.
    BOOL DecryptField(MqttFrameNode* pNode, DWORD dwOffset, DWORD dwLen, DWORD* pOutLen, BOOL bWill);
    void FillCommon(MQTT_SESSION_MSG* pMsg, DWORD dwType, DWORD dwStatus);
    void FreeStoredConnect();
    // Takes the identity texts of the CONNECT; FALSE when no block was had.
    BOOL KeepIdentity(const MqttFrameNode* pConnect);
    // Under the info lock, or on the receive path, which alone writes the identity.
    const char* ClientId() const NO_THREAD_SAFETY_ANALYSIS { return m_pIdentity != nullptr ? m_pIdentity : ""; }
    const char* UserName() const NO_THREAD_SAFETY_ANALYSIS
    {
        return m_pIdentity != nullptr ? m_pIdentity + strlen(m_pIdentity) + 1 : "";
    }
    void RefreshPeerAddr(char* pAddr, WORD* pPort);
    // The text of a kept address (MQTT_SESSION_ADDR_KEPT bytes, zero-filled after it; ""
    // when none), and its port.
    static const char* AddrText(const QMT_ADDR_T* pAddr, char* pText);
    static WORD AddrPort(const QMT_ADDR_T* pAddr) { return pAddr->family != 0 ? QMT_GetAddrPort(pAddr) : 0; }
    // What a session keeps of the key record: the ciphers here take 128-bit keys, so of
    // the 64-byte key field only its first 16 bytes are ever used.
    struct KEPT_KEY {
        BYTE byKey[MQTT_SESSION_KEPT_KEY_LEN];
        BYTE byIV[MQTT_SESSION_KEPT_KEY_LEN];
        BYTE byCryptoType;
    };
    void GetKey(KEPT_KEY* pKey);
    // A cipher call under the session's key: the key copied into *pKey (the caller
    // wipes it) and the call's key, IV, type, index and padding set.
    void KeyedCryptoParam(KEPT_KEY* pKey, CRYPTO_PROVIDER_PARAM* pParam);
    void RefuseWithoutKey();
    BOOL IsClosing() const { return m_bCloseCallBack.load() != 0 || m_bStopping.load() != 0; }

    // The connection's addresses as read at the start; their texts are made when needed
    // (an idle device keeps no text).
    QMT_ADDR_T m_struPeerAddr;
    QMT_ADDR_T m_struLocalAddr;
    QMT_MUTEX_T m_csSendLock;
    DWORD m_bResource;
    // Read by the receive path, the heartbeat and the owner's threads.
    std::atomic<DWORD> m_bCloseCallBack;
    MQTT_SESSION_PARAM m_struParam;
    CLongLinkPrivate* m_pLongCtrl;
    std::atomic<DWORD> m_dwLimitCnt;
    std::atomic<DWORD> m_dwRecvTimeOutCnt;
    std::atomic<int32_t> m_iTimerProxyID;
    DWORD m_dwLastStats;
    CMqttParser m_struParser;
    std::atomic<DWORD> m_enumState;
    // The CONNECT frame, kept after the CONNECT only when it carries a will (NULL otherwise).
    MqttFrameNode* m_pWillConnect;
    // The CONNECT's client identifier and user name, each terminated, in one block
    // sized to them (NULL before a CONNECT was read): an idle device keeps no more.
    char* m_pIdentity GUARDED_BY(m_csInfoLock);
    CMqttAuthenticator* m_pAuthenticator;
    std::atomic<DWORD> m_bForceClose;
    std::atomic<DWORD> m_bKeyPresent;
    KEPT_KEY m_struSessionKey GUARDED_BY(m_csInfoLock);
    std::atomic<BYTE> m_byUserTag;
    std::atomic<MQTT_DECRYPT_FILTER_FN> m_fnDecryptFilter;
    // Set once Stop began: nothing received from then on is handled.
    std::atomic<DWORD> m_bStopping;
    // Unique per connection (never 0): a deferred PUBACK reaches only the connection
    // that received the PUBLISH, not a later device in the same slot.
    std::atomic<DWORD> m_dwSerial;
    // Monotonic ms: the accept and the first byte of the frame in progress (0: none). Written by the receive path, read by the heartbeat.
    std::atomic<uint64_t> m_ullAcceptMs;
    std::atomic<uint64_t> m_ullFrameStartMs;
    DWORD m_dwTurnFrames;  // frames handled since the connection last gave way
    // Receive path only: control frames of the chunk in hand, the credit left for them
    // (below 0: owed) and when it was last topped up, whether a hold was logged.
    DWORD m_dwChunkControl;
    int64_t m_llControlCredit;
    uint64_t m_ullCreditMs;
    BOOL m_bHoldLogged;
    DWORD m_dwListenAlive;   // the listener's time-out, the floor of the keep-alive
    DWORD m_dwFrameTimeOut;  // ms a begun frame may take
    // Small answers of one received chunk, written with one send at its end (under the
    // send lock). Only the receive path batches. The batch's bytes are held only while
    // answers wait in it (an idle device holds none).
    std::atomic<BOOL> m_bBatching;
    DWORD m_dwBatchLen GUARDED_BY(m_csSendLock);
    // A write failed or passed the output cap: no write follows.
    std::atomic<DWORD> m_bWriteEnded;
    BYTE* m_pBatch GUARDED_BY(m_csSendLock);
    // The connection's unsent bytes (a new account per connection: sends of an earlier
    // one may still complete) and their cap.
    CSendAccount* m_pOutput;
    uint64_t m_ullOutputCap;
    DWORD m_dwSinceQueueLook GUARDED_BY(m_csSendLock);  // bytes written since the socket's queue was looked at
    // The key record and the identity texts are written by one thread and read by
    // others (owner's threads, the heartbeat).
    qmt::qmt_mutex m_csInfoLock;
};

}  // namespace Kavrin

#endif

// Records shared by the server links, their owners and the MQTT listen sessions.
// The alarm service builds and reads them by layout and copies whole messages,
// so every field, reserved bytes included, keeps its place and width.
#ifndef LINK_SERVER_LINK_DEF_H
#define LINK_SERVER_LINK_DEF_H

#include <stddef.h>

#include "QMT_Types.h"

struct SERVER_LINK_MSG;
struct MQTT_SESSION_MSG;

// Kinds of server link (byProType).
#define SERVER_LINK_PRO_TCP 0
#define SERVER_LINK_PRO_UDP 1
#define SERVER_LINK_PRO_QZUDP 9
#define SERVER_LINK_PRO_QZUDP_STREAM 10
#define SERVER_LINK_PRO_ZELK 22
#define SERVER_LINK_PRO_MQTT 24
#define SERVER_LINK_PRO_ZELK_DTLS 25

// Manager modes (byManagerMode).
#define SERVER_LINK_MODE_SERVE 0     // the TCP listener runs each connection's receive loop
#define SERVER_LINK_MODE_HANDOVER 1  // the TCP listener hands each accepted socket to the owner

// dwMsgType of a data message.
#define SERVER_LINK_MSG_NEW 0
#define SERVER_LINK_MSG_DATA 1
#define SERVER_LINK_MSG_CLOSED 2

// Link kind of a data message (the producer).
#define SERVER_LINK_KIND_TCP 0
#define SERVER_LINK_KIND_DATAGRAM 1
#define SERVER_LINK_KIND_QZ_STREAM 10
#define SERVER_LINK_KIND_ZELK 22
#define SERVER_LINK_KIND_MQTT 24

#define SERVER_LINK_MAX_LINKS 20480   // server links in the manager's table
#define SERVER_LINK_MAX_ACCEPT 20480  // accept slots of one TCP listener
#define SERVER_LINK_IP_LEN 128
#define SERVER_LINK_PROTOCOL_BLOCK_LEN 264
#define SERVER_LINK_ID_LEN 256
#define SERVER_LINK_TOPIC_LEN 512

// Command of the server-link answer function: one-shot accept pause in ms (u32 buffer).
#define SERVER_LINK_CMD_SET_ACCEPT_WAIT 9

// What an owner's callback returns for an MQTT PUBLISH it took and acknowledges
// itself once the alarm was delivered (a PUBACK send carrying dwSessionSerial).
#define SERVER_LINK_PUBLISH_ACK_LATER 2

// The owner's data callback: (user data, message valid during the call only).
typedef int32_t (*SERVER_LINK_DATA_CALLBACK)(void* pUserData, SERVER_LINK_MSG* pMsg);
// Answer function carried in MQTT messages: (command, buffer, length, object) -> result.
typedef int32_t (*SERVER_LINK_SETINFO_FN)(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pUser);
// Session callback of an MQTT listen parameter: (session index, message, user).
typedef int32_t (*MQTT_LISTEN_SESSION_CALLBACK)(DWORD dwIndex, MQTT_SESSION_MSG* pMsg, void* pUser);

// Start condition of a server link; read during Start only, the owner keeps it.
typedef struct SERVER_LINK_COND {
    const char* pLocalIP;  // listen address; empty = "0.0.0.0", ':' selects IPv6
    WORD wPort;            // host order
    BYTE byProType;        // kind, SERVER_LINK_PRO_*
    BYTE byManagerMode;    // SERVER_LINK_MODE_*
    DWORD dwRecvTimeOut;   // ms; 0 = the core's receive time-out
    DWORD dwLinkTimeOut;   // ms; read by the MQTT kind only
    DWORD dwSendMult;      // below 1024 a multiplier, from 1024 on bytes
    DWORD dwRecvMult;
    BYTE byRes1[4];
    SERVER_LINK_DATA_CALLBACK fnDataCallBack;  // required
    DWORD bCheckHead;                          // TCP only: check the first data for the command head
    BYTE byRes2[4];
    void* pUserData;                                  // first argument of every callback
    BYTE byProtocol[SERVER_LINK_PROTOCOL_BLOCK_LEN];  // read by the DTLS kind only
} SERVER_LINK_COND;

// Data message handed to the owner's callback (zero-filled by the producer).
typedef struct SERVER_LINK_MSG {
    DWORD dwMsgType;         // SERVER_LINK_MSG_*; always 0 for MQTT
    DWORD dwLinkType;        // SERVER_LINK_KIND_*
    int32_t iListenHandle;   // server-link index (TCP, ZELK)
    int32_t iPreviewHandle;  // owner's per-connection handle; -1 for MQTT
    int32_t iAcceptHandle;   // TCP accept slot; MQTT session handle
    BYTE byMsgType;          // MQTT message type
    BYTE byRes1[3];
    BYTE* pData;
    DWORD dwDataLen;
    DWORD dwStatus;                       // TCP receive result; MQTT session status
    char szClientID[SERVER_LINK_ID_LEN];  // MQTT client identifier (device ID)
    BYTE byExtra[SERVER_LINK_ID_LEN];     // MQTT user name; secure block; command-head token
    char szPeerIP[SERVER_LINK_IP_LEN];
    WORD wPeerPort;                      // host order
    char szLocalIP[SERVER_LINK_IP_LEN];  // MQTT only
    WORD wLocalPort;                     // MQTT only
    DWORD dwMessageID;                   // MQTT PUBLISH packet identifier
    BYTE byRes2[8];                      // with the next three: the MQTT session's reserved block
    // QZ secure, written back by the owner: answer 1 is the peer's status (100: alive,
    // refresh its time), answer 2 non-zero asks for the secure session's destruction.
    DWORD dwSecureAnswer1;
    DWORD dwSecureAnswer2;
    BYTE byRes3[240];
    QMT_SOCKET sock;                      // TCP: the accepted socket
    DWORD dwSubscribed;                   // MQTT: force-close (subscribed) flag
    BYTE byUserTag;                       // MQTT: the session's user tag
    char szTopic[SERVER_LINK_TOPIC_LEN];  // MQTT PUBLISH topic, terminated
    BYTE byRes4[3];
    SERVER_LINK_SETINFO_FN fnSessionSetInfo;     // MQTT: the session's answer function
    void* pSessionUser;                          // MQTT: the session
    SERVER_LINK_SETINFO_FN fnServerLinkSetInfo;  // MQTT: the server link's answer function
    void* pServerLinkUser;                       // MQTT: the server link
    BYTE byCipher;                               // MQTT: 0 AES-128-CBC, 1 SM4
    BYTE byQos;                                  // MQTT: PUBLISH QoS
    BYTE byRes5[2];
    DWORD dwSessionSerial;  // MQTT: the connection's serial, for the deferred PUBACK
} SERVER_LINK_MSG;

// A PUBLISH payload an owner took over from its MQTT session during the callback: the
// bytes stay where the message's pData points, one writable byte follows them, and the
// block is the owner's to free with fnFree once it is done with them.
typedef struct SERVER_LINK_TAKEN_DATA {
    void* pBlock;
    void (*fnFree)(void* pBlock);
} SERVER_LINK_TAKEN_DATA;

// What the owner passes to Interim_ServerLinkSendData.
typedef struct SERVER_LINK_SEND_PARAM {
    const char* pPeerIP;  // UDP, QZ kinds
    WORD wPeerPort;
    BYTE byRes1[2];
    DWORD dwAcceptHandle;  // MQTT session handle; QZ handles
    DWORD dwSecureArg;     // QZ secure
    DWORD dwCommand;       // QZ secure command head
    DWORD dwSequence;      // MQTT PUBACK: the connection's serial
    DWORD dwSecureValue;
    BYTE byHead1;
    BYTE byHead2;
    BYTE byNaked;        // MQTT, QZ secure: send the data as they are
    BYTE byMqttMsgType;  // MQTT: type of the frame to send
    BYTE byRes2[4];
    BYTE* pData;
    DWORD dwDataLen;
    BYTE byRes3[4];
    QMT_SOCKET sock;  // TCP: the accepted socket to write to
} SERVER_LINK_SEND_PARAM;

// Work item of one accepted TCP connection (CoreBase_NewArray, freed by the worker).
typedef struct INTER_LINK_MSG {
    void* pServer;  // the CServerLinkTCP that accepted
    DWORD dwRes;
    int32_t iLinkIndex;  // accept slot, -1 when none
    QMT_SOCKET sock;
    BYTE byRes[32];
} INTER_LINK_MSG;

// MQTT listen parameter (Interim_MqttServerCreateListen, and the MQTT link's session settings).
typedef struct MQTT_LISTEN_PARAM {
    char szLocalIP[SERVER_LINK_IP_LEN];
    WORD wPort;
    BYTE byRes1[2];
    DWORD dwLinkTimeOut;        // ms, 0 = 5000
    DWORD dwAliveTimeOut;       // ms, 0 = 90000
    DWORD dwHeartbeatInterval;  // ms, 0 = 5000
    BYTE byRes2[8];
    MQTT_LISTEN_SESSION_CALLBACK fnCB;  // required
    void* pUserData;
} MQTT_LISTEN_PARAM;

static_assert(sizeof(void*) == 8, "the records are laid out for a 64-bit platform");
static_assert(sizeof(SERVER_LINK_COND) == 320, "SERVER_LINK_COND layout");
static_assert(offsetof(SERVER_LINK_COND, fnDataCallBack) == 32, "SERVER_LINK_COND layout");
static_assert(offsetof(SERVER_LINK_COND, pUserData) == 48, "SERVER_LINK_COND layout");
static_assert(sizeof(SERVER_LINK_MSG) == 1640, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, pData) == 24, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, szClientID) == 40, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, szPeerIP) == 552, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, dwMessageID) == 812, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, sock) == 1072, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, szTopic) == 1085, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, fnSessionSetInfo) == 1600, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, byCipher) == 1632, "SERVER_LINK_MSG layout");
static_assert(offsetof(SERVER_LINK_MSG, dwSessionSerial) == 1636, "SERVER_LINK_MSG layout");
static_assert(sizeof(SERVER_LINK_TAKEN_DATA) == 16, "SERVER_LINK_TAKEN_DATA layout");
static_assert(sizeof(SERVER_LINK_SEND_PARAM) == 64, "SERVER_LINK_SEND_PARAM layout");
static_assert(offsetof(SERVER_LINK_SEND_PARAM, pData) == 40, "SERVER_LINK_SEND_PARAM layout");
static_assert(sizeof(INTER_LINK_MSG) == 56, "INTER_LINK_MSG layout");
static_assert(sizeof(MQTT_LISTEN_PARAM) == 168, "MQTT_LISTEN_PARAM layout");
static_assert(offsetof(MQTT_LISTEN_PARAM, fnCB) == 152, "MQTT_LISTEN_PARAM layout");

#endif

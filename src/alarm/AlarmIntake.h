// What a listen server keeps of the messages its MQTT server link reports: the
// work items posted to its alarm and close pools, and the key answer handed to a
// device's session at its CONNECT.
#ifndef ALARM_ALARM_INTAKE_H
#define ALARM_ALARM_INTAKE_H

#include "QMT.h"
#include "link/server/ServerLinkDef.h"

struct DEV_AUTH_INFO;

namespace NETDovek {
class CCoreAMSServer;
}

// MQTT message types the intake acts on.
#define AMS_MQTT_MSG_CONNECT 1
#define AMS_MQTT_MSG_PUBLISH 3
#define AMS_MQTT_MSG_PUBACK 4
#define AMS_MQTT_MSG_SUBSCRIBE 8
#define AMS_MQTT_MSG_PINGREQ 12
#define AMS_MQTT_MSG_DISCONNECT 14
#define AMS_MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH 96
#define AMS_MQTT_MSG_PRIVATE_ERROR 101

// Command of the session's answer function that hands over the key record.
#define AMS_MQTT_CMD_SETINFO_SESSIONKEY 4

// Alarms posted to a listener's pool and not yet taken; above this, new ones are refused.
#define PUBLIC_AMS_MAX_ALARM_CACHE_NUM 10000

// The value reported to the host for a device that asked for its key and has none.
#define AMS_REPORT_NO_SESSION_KEY 163

// Key types of the store (byKeyType).
#define AMS_KEY_TYPE_SM4 2
#define AMS_KEY_TYPE_RAW 4
// Cipher selector of the key answer.
#define AMS_CIPHER_AES_128_CBC 0
#define AMS_CIPHER_SM4 1

#define AMS_SESSION_KEY_FIELD_LEN 64
#define AMS_SESSION_IV_LEN 16
#define AMS_SESSION_IV_HEX_LEN 32

// The key record a device's MQTT session receives (command 4). Same layout as the
// session's own declaration; whichever header comes first defines it.
#ifndef AMS_SESSION_KEY_ANSWER_DEFINED
#define AMS_SESSION_KEY_ANSWER_DEFINED
typedef struct AMS_SESSION_KEY_ANSWER {
    BYTE bySessionKey[64];  // the stored key field as it stands
    BYTE byCryptoType;      // AMS_CIPHER_*
    BYTE byIV[16];
    BYTE byIVCopy[16];
} AMS_SESSION_KEY_ANSWER;
#endif
static_assert(sizeof(AMS_SESSION_KEY_ANSWER) == 97, "AMS_SESSION_KEY_ANSWER is 97 bytes");

// One block per alarm (and per close), from CoreBase_NewAlignMem. For a PUBLISH
// struMsg.pData / dwDataLen describe the payload, followed by one zero byte: after the
// record, or inside the frame taken from the session (pTakenBlock, freed with
// fnFreeTaken along with the item); for every other message pData is NULL and
// dwDataLen 0. In the copy the texts szClientID, szPeerIP and szTopic are terminated
// within their fields.
typedef struct AMS_ALARM_WORK_ITEM {
    SERVER_LINK_MSG struMsg;  // its texts terminated, for the log lines
    NETDovek::CCoreAMSServer* pServer;
    // The whole client identifier for the host's record: all 256 bytes of a 256-byte
    // device ID, without a terminator then (struMsg.szClientID keeps 255).
    char szDeviceID[SERVER_LINK_ID_LEN];
    void* pTakenBlock;  // NULL when the payload is a copy
    void (*fnFreeTaken)(void* pBlock);
    // The alarm's answer to leave in one write with its PUBACK (bytes that outlive the
    // item), NULL when none waits.
    const BYTE* pAnswer;
    DWORD dwAnswerLen;
} AMS_ALARM_WORK_ITEM;
static_assert(offsetof(AMS_ALARM_WORK_ITEM, pServer) == sizeof(SERVER_LINK_MSG), "message copy first");

// The key answer of a device record: the stored key field, the cipher selector (1 for
// key type 2) and the IV twice: with key type 4 the first 16 stored IV bytes as they
// stand, otherwise the first 32 stored characters read as hexadecimal pairs.
void AMS_BuildSessionKeyAnswer(const DEV_AUTH_INFO* pInfo, AMS_SESSION_KEY_ANSWER* pAnswer);

#endif

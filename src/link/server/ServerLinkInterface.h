// Flat interface of the server links and of the MQTT sessions and listen sessions.
// Objects are addressed by handle; each call locks that member for its duration.
// The CoreBase_ forms are what the layers above the core call.
#ifndef LINK_SERVER_LINK_INTERFACE_H
#define LINK_SERVER_LINK_INTERFACE_H

#include "QMT.h"
#include "link/server/ServerLinkDef.h"

// ---- server links ----------------------------------------------------------
// Handle, or -1 with the last error of the table (41, 46) or of the failed start.
int32_t Interim_CreateServerLink(const SERVER_LINK_COND* pCond);
// Stops and deletes the link; once it returns the link calls its owner no more.
void Interim_DestroyServerLink(int32_t iLinkHandle);
BOOL Interim_CloseServerLink(int32_t iLinkHandle);
// Bytes sent or -1.
int32_t Interim_ServerLinkSendData(int32_t iLinkHandle, const SERVER_LINK_SEND_PARAM* pParam);
// 0 on success.
int32_t Interim_CloseAcceptHandle(int32_t iLinkHandle, int32_t iAcceptHandle);
int32_t Interim_SetInfo(int32_t iLinkHandle, int32_t iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);
// TCP listeners in serving mode: end one connection's receive loop, tag it, wait for it.
void Interim_ExitRecvThread(int32_t iListenLink, int32_t iStreamLink);
// DTLS server links: end one peer's route (pAddr: 28-byte socket address).
void Interim_ExitRecvThread(int32_t iListenLink, const QMT_ADDR_T* pAddr);
void Interim_SetPreviewHandle(int32_t iListenLink, int32_t iStreamLink, int32_t iPreviewHandle);
void Interim_WaitRecvThread(int32_t iListenLink, int32_t iStreamLink);

// ---- MQTT sessions and listen sessions --------------------------------------
BOOL Interim_MqttServerClose(DWORD iMQTTHandle);
void Interim_MqttServerCloseAll();
void Interim_MqttServerCloseByListen(DWORD dwListenHandle);
// Bytes sent, negative on failure.
int32_t Interim_MqttServerSend(DWORD iMQTTHandle, DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked);
// The deferred PUBACK of a PUBLISH, sent only on the connection of that serial.
int32_t Interim_MqttServerAckPublish(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID);
// The same, with the alarm's answer (naked, type 0) in the same write before it; the
// PUBACK's result, *pAnswerRet the answer's (CMqttServerSession::AckPublishAfterAnswer).
int32_t Interim_MqttServerAckPublishAfterAnswer(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID, const BYTE* pAnswer,
                                                DWORD dwAnswerLen, int32_t* pAnswerRet);
BOOL Interim_MqttServerSetBuffSize(DWORD iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult);
int32_t Interim_MqttServerSetInfo(DWORD iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);
int32_t Interim_MqttServerCreateListen(const MQTT_LISTEN_PARAM* lpParam);
BOOL Interim_MqttServerDestroyListen(DWORD iMQTTListenHandle);
// The server-link handle of the listen session's TCP listener, -1 when none.
int32_t Interim_MqttServerGetListenHandle(DWORD iMQTTListenHandle);

// ---- the core's forms ------------------------------------------------------
// Server links: no initialisation check of their own (the Interim_ forms check).
int32_t CoreBase_CreateServerLink(const SERVER_LINK_COND* pCond);
void CoreBase_DestroyServerLink(DWORD dwLinkHandle);
BOOL CoreBase_CloseServerLink(DWORD dwLinkHandle);
// Despite the name the result is Interim_ServerLinkSendData's: bytes sent or -1.
int32_t CoreBase_ServerLinkSendData(DWORD dwLinkHandle, const SERVER_LINK_SEND_PARAM* pParam);
void CoreBase_CloseAcceptHandle(DWORD dwLinkHandle, DWORD dwAcceptHandle);
int32_t CoreBase_SetInfo(DWORD dwLinkHandle, DWORD dwAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);
void CoreBase_SetPreviewHandle(DWORD dwListenLink, DWORD dwStreamLink, DWORD dwPreviewHandle);
void CoreBase_ExitRecvThread(DWORD dwListenLink, DWORD dwStreamLink);
void CoreBase_ExitRecvThread(DWORD dwListenLink, const QMT_ADDR_T* pAddr);
void CoreBase_WaitRecvThread(DWORD dwListenLink, DWORD dwStreamLink);

// MQTT: these check the core's initialisation first (last error 3).
BOOL CoreBase_MqttServerClose(DWORD iMQTTHandle);
void CoreBase_MqttServerCloseAll();
int32_t CoreBase_MqttServerCreateListen(const MQTT_LISTEN_PARAM* lpParam);
BOOL CoreBase_MqttServerDestroyListen(DWORD iMQTTListenHandle);
int32_t CoreBase_MqttServerSend(DWORD iMQTTHandle, DWORD dwMsgType, const BYTE* pData, DWORD dwLen, int32_t byNaked);
// Interim_MqttServerAckPublish: no server-link lock on the way.
int32_t CoreBase_MqttServerAckPublish(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID);
int32_t CoreBase_MqttServerAckPublishAfterAnswer(DWORD iMQTTHandle, DWORD dwSerial, WORD wMessageID,
                                                 const BYTE* pAnswer, DWORD dwAnswerLen, int32_t* pAnswerRet);
// Inside an MQTT session's PUBLISH callback: takes the frame that holds the payload
// (pData, dwLen as the message gave them) from the session, which then no longer frees
// it. FALSE (nothing taken, the session keeps it) outside such a callback, for other
// bytes, or when no byte follows the payload in its frame.
BOOL CoreBase_MqttServerTakePayload(const BYTE* pData, DWORD dwLen, SERVER_LINK_TAKEN_DATA* pTaken);
BOOL CoreBase_MqttServerSetBuffSize(DWORD iMQTTHandle, DWORD dwSndMult, DWORD dwRcvMult);
int32_t CoreBase_MqttServerSetInfo(DWORD iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);

#endif

// Flat functions of the secure link layer. L is a secure listen handle, S a secure
// session handle. Each call holds the slot's read lock for its length; a missing
// table gives 41. The CoreBase_ forms first check that the core is initialised.
#ifndef LINK_SECURE_INTERFACE_H
#define LINK_SECURE_INTERFACE_H

#include "QMT.h"
#include "link/secure/SecurePacket.h"

// pCreate: the caller's 40-byte block. Only transport mode 0 exists.
int32_t Interim_SecureCreate(const void* pCreate, int32_t iAddressType, int32_t iTransportMode);
BOOL Interim_SecureClose(DWORD dwListen);
BOOL Interim_SecureBind(DWORD dwListen, const QZUDP_ADDR* pAddr);
BOOL Interim_SecureGetSockBuffSize(DWORD dwListen, int32_t* piSend, int32_t* piRecv);
// Only a session of this listener is closed.
BOOL Interim_SecureServCloseRemote(DWORD dwListen, DWORD dwSecure);
// Sessions deliver through their callback: always -1.
int32_t Interim_SecureServRecvFrom(DWORD dwSecure, BYTE* pBuf, DWORD dwSize, DWORD dwTimeOut);
// Bytes sent or -1; a session of another listener is refused.
int32_t Interim_SecureServSendTo(DWORD dwListen, const Kavrin::SECURE_SEND_DATA* pSend);
BOOL Interim_SecureServSetRecvFun(DWORD dwListen, Kavrin::fnServRecvDataCB fn, void* pUserData);
// 0 done, 1 no buffer, 2 bad length, 3 other command; -1 no session.
int32_t Interim_SecureSetInfo(DWORD dwSecure, DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen);
BOOL Interim_SecureSetMTUSize(DWORD dwListen, WORD wMTU);
BOOL Interim_SecureSetNoBlock(DWORD dwListen, DWORD bYesNo);
BOOL Interim_SecureSetReuseAddr(DWORD dwListen, DWORD bYesNo);
BOOL Interim_SecureSetSockBuffSize(DWORD dwListen, int32_t iSend, int32_t iRecv);
BOOL Interim_SecureShutDown(DWORD dwListen, DWORD dwHow);

int32_t CoreBase_SecureCreate(const void* pCreate, int32_t iAddressType, int32_t iTransportMode);
BOOL CoreBase_SecureClose(DWORD dwListen);
BOOL CoreBase_SecureBind(DWORD dwListen, const QZUDP_ADDR* pAddr);
BOOL CoreBase_SecureGetSockBuffSize(DWORD dwListen, int32_t* piSend, int32_t* piRecv);
BOOL CoreBase_SecureServCloseRemote(DWORD dwListen, DWORD dwSecure);
int32_t CoreBase_SecureServRecvFrom(DWORD dwSecure, BYTE* pBuf, DWORD dwSize, DWORD dwTimeOut);
int32_t CoreBase_SecureServSendTo(DWORD dwListen, const Kavrin::SECURE_SEND_DATA* pSend);
BOOL CoreBase_SecureServSetRecvFun(DWORD dwListen, Kavrin::fnServRecvDataCB fn, void* pUserData);
int32_t CoreBase_SecureSetInfo(DWORD dwSecure, DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen);
BOOL CoreBase_SecureSetMTUSize(DWORD dwListen, WORD wMTU);
BOOL CoreBase_SecureSetNoBlock(DWORD dwListen, DWORD bYesNo);
BOOL CoreBase_SecureSetReuseAddr(DWORD dwListen, DWORD bYesNo);
BOOL CoreBase_SecureSetSockBuffSize(DWORD dwListen, int32_t iSend, int32_t iRecv);
BOOL CoreBase_SecureShutDown(DWORD dwListen, DWORD dwHow);

#endif

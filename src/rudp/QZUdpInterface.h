// The flat functions of the reliable-UDP transport. Every function that takes a
// QZ handle checks it, holds its read lock for the whole call and reaches the
// object through the common base. Results: BOOL 1 / 0, handles and byte counts -1
// on failure; failures set the last-error code where noted in each function.
#ifndef RUDP_QZUDP_INTERFACE_H
#define RUDP_QZUDP_INTERFACE_H

#include "QMT.h"
#include "rudp/QZUdpDef.h"

int32_t Interim_QZUDP_Create(const QZUDP_CREATE_COND* pCond);
BOOL Interim_QZUDP_Bind(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr);
BOOL Interim_QZUDP_Listen(int32_t iQZUDPHandle, void* pUser, QZUDP_RECV_CALLBACK fnRecv);
BOOL Interim_QZUDP_Close(int32_t iQZUDPHandle);

int32_t COM_QZUDP_Create(const QZUDP_CREATE_COND* pCond);
BOOL COM_QZUDP_Bind(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr);
BOOL COM_QZUDP_Listen(int32_t iQZUDPHandle, void* pUser, QZUDP_RECV_CALLBACK fnRecv);
BOOL COM_QZUDP_Close(int32_t iQZUDPHandle);
BOOL COM_QZUDP_Connect(int32_t iQZUDPHandle, const QZUDP_ADDR* pstSockAddr, DWORD nTimeOut);
int32_t COM_QZUDP_SendTo(int32_t iQZUDPHandle, const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pstAddr,
                         DWORD nTimeOut);
int32_t COM_QZUDP_RecvFrom(int32_t iQZUDPHandle, BYTE* pBuffer, DWORD dwSize, QZUDP_ADDR* pstFrom, DWORD nTimeOut);
BOOL COM_QZUDP_ShutDown(int32_t iQZUDPHandle, int32_t iHow);
BOOL COM_QZUDP_CloseConnect(int32_t iQZUDPHandle);
QMT_SOCKET COM_QZUDP_GetSocket(int32_t iQZUDPHandle);
BOOL COM_QZUDP_SetSockBuffSize(int32_t iQZUDPHandle, int32_t iSndBuffSize, int32_t iRcvBuffSize);
BOOL COM_QZUDP_GetSockBuffSize(int32_t iQZUDPHandle, int32_t* piSndBuffSize, int32_t* piRcvBuffSize);
BOOL COM_QZUDP_SetNoBlock(int32_t iQZUDPHandle, DWORD dwFlag);
BOOL COM_QZUDP_SetReuseAddr(int32_t iQZUDPHandle, DWORD dwFlag);
BOOL COM_QZUDP_SetRecvFun(int32_t iQZUDPHandle, QZUDP_RECV_CALLBACK fnRecv, void* pUser);
BOOL COM_QZUDP_SetStreamAjustParam(int32_t iQZUDPHandle, const QZUDP_STREAM_ADJUST_PARAM* pAdjustParam);
BOOL COM_QZUDP_SetStreamBitrate(int32_t iQZUDPHandle, DWORD dwBitrate);
BOOL COM_QZUDP_SetMTUSize(int32_t iQZUDPHandle, WORD wMTU);

#endif

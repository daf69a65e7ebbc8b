// The long link: the connection front end of a long-lived session. It owns a protocol
// object (which owns one link) and hands everything the link receives to one receive
// callback, from a receive thread of its own or, with asynchronous IO, from the runtime's
// completion workers. Nothing is delivered before ResumeRecvThread; a callback result of
// 0 stops receiving (in thread mode not after a time-out status).
//
// The callback never runs twice at once for one long link. In thread mode Stop waits for
// the receive thread, so it must not be called from inside the callback.
#ifndef LINK_LONG_LINK_H
#define LINK_LONG_LINK_H

#include <atomic>

#include "QMT.h"
#include "kavrin/CoreSignal.h"
#include "kavrin/ObjectBase.h"
#include "CoreUtils.h"
#include "link/stream/ProtocolObject.h"

#define LONG_LINK_THREAD_STACK 0x20000

// Receive callback of a long link: non-zero to keep receiving.
typedef DWORD (*LONG_LINK_RECV_CALLBACK)(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus);
// Where the next bytes go straight to, at most *pLen of them; NULL for a receive buffer,
// *pLen then the most to receive into it (0: what it holds). On the way in *pLen holds
// the bytes known to wait in the socket (0: not known).
// pWaitFor as for LINK_ASYNC_RECV_TARGET: NULL, or where a target that would rather
// take more bytes together says how many it waits for.
typedef BYTE* (*LONG_LINK_RECV_TARGET)(void* pUser, DWORD* pLen, DWORD* pWaitFor);

// The buffer of CLongLinkPrivate::SendNakeData.
typedef struct LONG_LINK_SEND_BUF {
    const BYTE* pData;
    DWORD dwRes;
    DWORD dwLen;
} LONG_LINK_SEND_BUF;
static_assert(sizeof(LONG_LINK_SEND_BUF) == 16, "LONG_LINK_SEND_BUF is 16 bytes");

namespace Kavrin {

class CLongLinkPrivateBase : public CObjectBasePrivate {
public:
    CLongLinkPrivateBase();
    // Ends a receive thread and a send thread still running.
    ~CLongLinkPrivateBase() override;
    CLongLinkPrivateBase(const CLongLinkPrivateBase&) = delete;
    CLongLinkPrivateBase& operator=(const CLongLinkPrivateBase&) = delete;

    virtual CBaseProtocol* GetProtocolObject() = 0;
    virtual BOOL CreateLink(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM_SHORT* pShort);
    virtual BOOL CreateLinkEx(DWORD dwCommand, DWORD dwReserved, const PROTOCOL_LINK_PARAM* pParam);
    virtual BOOL CloseLink();
    virtual BOOL DestroyLink();
    virtual CLinkBase* GetLink();
    virtual void SetLink(CLinkBase* pLink);
    virtual DWORD GetLinkParam(DWORD dwCommand, const void* pIn, DWORD dwInLen, void* pOut, DWORD dwOutLen);
    virtual BOOL CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn);
    virtual BOOL SetLinkForceClose();
    virtual BOOL GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    virtual BOOL GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize);
    virtual BOOL GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo);
    virtual BOOL StartRecvThreadUseAysn(LONG_LINK_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                                        LONG_LINK_RECV_TARGET fnTarget = nullptr);
    // Delivers one receive to the callback; its result (1 when dropped).
    virtual DWORD RecvData(BYTE* pData, DWORD dwLen, DWORD dwStatus);
    virtual void RecvThreadCallback();

    BOOL HasCreateLink();
    // Thread mode: the thread is parked until ResumeRecvThread. Asynchronous: the socket
    // is bound, the first receive is posted by ResumeRecvThread.
    // fnTarget (asynchronous IO only): the link holds no receive buffer of its own and asks
    // the user first where bytes go (CLinkAsyncIO::Start).
    BOOL StartRecvThread(LONG_LINK_RECV_CALLBACK fnRecv, void* pUser, DWORD dwBufSize,
                         LONG_LINK_RECV_TARGET fnTarget = nullptr);
    BOOL SetRecvCallBackEnable(DWORD bEnable);
    BOOL ResumeRecvThread();
    void PauseRecvThread();
    void SetRecvThreadExit();
    BOOL StopRecvThreadUseAysn();
    BOOL StartSendThread(QMT_THREAD_FUNC fnThread, void* pParam);
    BOOL SetRecvTimeout(DWORD dwTime);
    BOOL GetProxyLinkDstAddr(BYTE* pAddr, WORD* pPort);

    static uint32_t RecvThreadProc(void* pParam);
    static DWORD RecvDataCallBack(void* pUser, BYTE* pData, DWORD dwLen, DWORD dwStatus);
    static BYTE* RecvTargetCallBack(void* pUser, DWORD* pLen, DWORD* pWaitFor);

protected:
    void StopRecvThread();
    void EndRecvThread();
    // Wakes the receive thread without closing the socket and waits for it to end.
    void EndRecvThreadBeforeClose();
    void EndSendThread();
    unsigned Id() const { return P32(this); }

    std::atomic<QMT_HANDLE> m_hSendDataThread;
    std::atomic<QMT_HANDLE> m_hRecvThread;
    std::atomic<DWORD> m_bRecvCallBackEnable;
    std::atomic<LONG_LINK_RECV_CALLBACK> m_fnRecv;
    std::atomic<LONG_LINK_RECV_TARGET> m_fnTarget;
    std::atomic<void*> m_pUser;
    std::atomic<DWORD> m_bStopRecv;
    // The pause control of a receive thread, made with the first one: links received
    // through asynchronous IO (nearly all) need none.
    std::atomic<CMultiThreadControl*> m_pThreadCtrl;
};

class CLongLinkPrivate : public CLongLinkPrivateBase {
public:
    CLongLinkPrivate();
    ~CLongLinkPrivate() override;

    CBaseProtocol* GetProtocolObject() override;
    BOOL CreateGeneralLink(const LINK_COND* pCond, DWORD bUseAsyn) override;
    BOOL SetLinkForceClose() override;
    BOOL GetRemoteAddr(char* pAddr, WORD* pPort, DWORD dwSize) override;
    BOOL GetLocalAddr(char* pAddr, WORD* pPort, DWORD dwSize) override;
    BOOL GetLocalIPInfo(LINK_LOCAL_IP_INFO* pInfo) override;

    BOOL CreateProxyLink(QMT_SOCKET sock);
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult);
    void RestSocketByNoClose();
    // One Link_SendDataByLink of the buffer; the bytes the link reports.
    int32_t SendNakeData(const LONG_LINK_SEND_BUF* pBuf, DWORD dwTimeout);
    // CLinkBase::SendOrQueue on the link; -1 without one.
    int32_t SendOrQueue(const BYTE* pData, DWORD dwLen, CSendAccount* pAccount, uint64_t ullCap);
    BOOL SetRecvTimeout(DWORD dwTime);
    // CLinkBase::RecvHeldBackArrivals on the link; 0 without one.
    DWORD RecvHeldBackArrivals();
    // Ends the send thread, the receive side, then destroys the link. Always 1.
    BOOL Stop();

private:
    CBaseProtocol m_struProtocol;
};

}  // namespace Kavrin

#endif

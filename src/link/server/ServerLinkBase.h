// Base of every server link: the listen address, the owner's callback and the
// common start and stop sequence behind the flat server-link functions.
#ifndef LINK_SERVER_LINK_BASE_H
#define LINK_SERVER_LINK_BASE_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "link/server/ServerLinkDef.h"

namespace Kavrin {

class CServerLinkBase : public CMemberBase {
public:
    CServerLinkBase();
    // Closes the socket.
    ~CServerLinkBase() override;

    // The start flag and the member's own check.
    BOOL CheckResource() override;
    // ullStartParam: the SERVER_LINK_COND*; the generic start.
    BOOL Start(uint64_t ullStartParam) override;
    // CloseLink; 1.
    BOOL Stop() override;

    virtual int32_t CloseAcceptHandle(int32_t iAcceptHandle);
    // Bytes sent or -1.
    virtual int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) = 0;
    virtual BOOL StartSever() = 0;
    virtual int32_t SetInfo(int32_t iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen);
    virtual BOOL StopListen();
    virtual BOOL OpenLink() = 0;
    virtual BOOL CloseLink();
    virtual BOOL CreateSocket() = 0;
    virtual BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) = 0;
    // Runs before the destruction takes the member's write lock (under its read lock),
    // so that whatever waits there for the owner's callbacks lets them still use the
    // flat functions of this link. Nothing by default.
    virtual void PrepareDestroy() {}
    // Ends the state kept for one peer address; only DTLS links keep any.
    virtual BOOL ExitPeer(const QMT_ADDR_T*) { return FALSE; }

    void SetCallBack(SERVER_LINK_DATA_CALLBACK fnCallBack, void* pUserData);
    int32_t PushDataToCallBack(SERVER_LINK_MSG* pMsg);
    BOOL GetLocalAddress(QMT_ADDR_T* pAddr);
    // Below 1024 a setting multiplies the socket's current size (0 leaves it); from
    // 1024 on it is the size in bytes.
    BOOL SetBuffSize(QMT_SOCKET sock, DWORD dwSendMult, DWORD dwRecvMult);
    void DestroySocket();

    const char* GetLocalIP() const { return m_szLocalIP; }
    WORD GetPort() const { return m_wPort; }
    DWORD GetAf() const { return m_iAf; }
    DWORD GetRecvTimeOut() const { return m_dwRecTimeOut; }
    DWORD GetLinkTimeOut() const { return m_dwLinkTimeOut; }
    BYTE GetManagerMode() const { return m_byManagerMode.load(); }
    QMT_SOCKET GetSocket() const { return m_socket.load(); }

protected:
    // Copies the address, the times and the protocol block of the condition.
    void CopyCond(const SERVER_LINK_COND* pCond, BOOL bProtocolBlock);
    BOOL StartCond(const SERVER_LINK_COND* pCond);
    int32_t Index() { return GetMemberIndex(); }

    std::atomic<QMT_SOCKET> m_socket;
    char m_szLocalIP[SERVER_LINK_IP_LEN];
    WORD m_wPort;
    DWORD m_bIPv6;
    DWORD m_iAf;
    DWORD m_dwRecTimeOut;
    DWORD m_dwLinkTimeOut;
    std::atomic<SERVER_LINK_DATA_CALLBACK> m_fnDataCallBack;
    std::atomic<void*> m_pUserData;
    std::atomic<DWORD> m_bStart;
    std::atomic<BYTE> m_byManagerMode;
    BYTE m_byProtocol[SERVER_LINK_PROTOCOL_BLOCK_LEN];
};

}  // namespace Kavrin

#endif

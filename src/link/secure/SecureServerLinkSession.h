// The server side of one peer of a secure listen endpoint: answers hellos (suite
// negotiation, RSA key exchange), reassembles and decrypts command packets and
// delivers their content, frames and encrypts what the owner sends.
#ifndef LINK_SECURE_SERVER_LINK_SESSION_H
#define LINK_SECURE_SERVER_LINK_SESSION_H

#include <atomic>
#include <mutex>

#include "kavrin/MemberBase.h"
#include "link/secure/SecurePacket.h"

namespace Kavrin {

class CRSAKey;
class CTarnCryptInterface;

// What the listen session hands to a session for one datagram; the owner's two
// answers come back in dwDestroySession and dwStatus.
typedef struct tagSECURE_SESSION_INPUT {
    BYTE* pData;
    DWORD dwDataLen;
    char szAddr[128];
    WORD wPort;
    BYTE byWithoutQZUDP;
    DWORD dwSequence;
    DWORD dwDestroySession;
    DWORD dwStatus;
    BYTE byExtra[256];
} SECURE_SESSION_INPUT;

// How a session reaches its transport and the core's RSA holder; the listen
// session fills them, tests put fakes in.
struct SECURE_SESSION_PORTS {
    // The transport's send: bytes taken, or negative.
    int32_t (*fnSend)(void* pCtx, int32_t iHandle, const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr,
                      DWORD dwTimeOut) = nullptr;
    void* pSendCtx = nullptr;
    // Closes the peer's reliable-UDP session.
    BOOL (*fnClose)(void* pCtx, int32_t iHandle) = nullptr;
    // The core's RSA holder, or null.
    CRSAKey* (*fnGetRSA)() = nullptr;
};

typedef struct tagSECURE_SESSION_PARAM {
    int32_t iListenHandle;
    char szAddr[128];
    WORD wPort;
    BYTE byWithoutQZUDP;
    fnServRecvDataCB fnDataCB;
    void* pUserData;
    int32_t iQZUDPHandle;
} SECURE_SESSION_PARAM;

// The transport's own send and close (COM_QZUDP_SendTo, COM_QZUDP_Close).
SECURE_SESSION_PORTS SecureTransportPorts();

class CSecureServerLinkSession : public CMemberBase {
public:
    CSecureServerLinkSession();
    ~CSecureServerLinkSession() override;

    void SetPorts(const SECURE_SESSION_PORTS& ports) { m_struPorts = ports; }
    void SetSecureHandle(int32_t iHandle) { m_iSecureHandle = iHandle; }

    // ullStartParam: the SECURE_SESSION_PARAM*; the session takes its table index.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Start(const SECURE_SESSION_PARAM* pParams);
    // Releases everything; closes the peer's reliable-UDP session. Safe to repeat.
    BOOL Stop() override;
    // 0, 1 (destroy), 2 (error) or 3 (processed, peer alive).
    int32_t InputData(SECURE_SESSION_INPUT* pMsg);
    int32_t SendData(const SECURE_SEND_DATA* pSend);
    int32_t SendNakeData(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr);
    int32_t SetInfo(DWORD dwCommand, const BYTE* pBuf, int32_t iBufLen);
    BOOL SetDataCB(fnServRecvDataCB fn);
    int32_t RecvData(BYTE*, DWORD, DWORD) { return -1; }
    // Stops the session and refuses every later input and send.
    void ForceStop();
    // The transport listen handle of the endpoint that owns the peer.
    int32_t GetSecureListenHandle() const { return m_iListenHandle.load(); }

    // The session whose data callback the calling thread is in, or null: what that
    // callback asks of its own session must not wait for the session's slot.
    static CSecureServerLinkSession* GetCallbackSession();

    // Parses a command head's fields; no checks.
    static void ReadCommandHead(const BYTE* pHead, SECURE_CMD_HEAD_INFO* pInfo);

private:
    DWORD ParseSuiteCommuHello(const BYTE* pData, DWORD dwLen, BYTE* pbyPackageType);
    BOOL ProcSuiteCommuHello(const SECURE_SESSION_INPUT* pMsg);
    BOOL ProcCommandData(const BYTE* pData, DWORD dwLen, DWORD* pdwDone);
    void ClearRecvBuf();
    BOOL CheckToken(const BYTE* pToken);
    BOOL Crypt(bool bEncrypt, const BYTE* pIn, DWORD dwLen, BYTE* pOut);
    void DataCallBack(SECURE_SESSION_INPUT* pMsg);
    CRSAKey* GetRSA() const;

    BYTE m_sLinkKey[SECURE_MAX_KEY_LEN];
    DWORD m_bLinkKeyReady;
    DWORD m_bEncrypt;
    DWORD m_dwSuiteWord[3];
    BYTE m_sRecvBuf[SECURE_RECV_BUF_LEN];
    BYTE m_sDecryptDataBuf[SECURE_RECV_BUF_LEN];
    DWORD m_dwRecvBufLen;
    DWORD m_dwRecvOffset;
    DWORD m_dwDecryptDataLen;
    DWORD m_dwDecryptDirty;       // bytes of the output buffer written since it was last cleared
    std::recursive_mutex m_lock;  // input, sending and SetInfo share the key, token and crypto object
    int32_t m_iSecureHandle;
    fnServRecvDataCB m_fnDataCB;
    void* m_pUserData;
    int32_t m_iQZUDPHandle;
    SECURE_SESSION_PARAM m_struParam;
    char m_szDeviceToken[SECURE_TOKEN_LEN + 1];
    DWORD m_bUseToken;
    DWORD m_bTokenLearned;  // taken from a command, not set by the owner
    BYTE m_pPriKey[1024];
    DWORD m_dwPriKeyLen;
    CTarnCryptInterface* m_pEncrypt;
    SECURE_SESSION_PORTS m_struPorts;
    std::atomic<DWORD> m_bForceStopped;
    std::atomic<int32_t> m_iListenHandle;  // kept after Stop, for the owner checks
};

}  // namespace Kavrin

#endif

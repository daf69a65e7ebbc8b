// One secure listen endpoint: a reliable-UDP handle in listening mode whose
// datagrams are told apart here. "QJSC"/"QJBD" traffic goes to the peer's secure
// session, made on the peer's first packet and kept in a peer table; any other
// datagram goes straight to the owner.
#ifndef LINK_SECURE_LINK_LISTEN_SESSION_H
#define LINK_SECURE_LINK_LISTEN_SESSION_H

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrin/MemberBase.h"
#include "link/secure/SecureServerLinkSession.h"

namespace Kavrin {

#define SECURE_MAX_PEERS 20480
// A peer the owner never confirmed may stay silent this long, as a confirmed one may
// after its last confirmation.
#define SECURE_PEER_TIMEOUT_MS 300000
// Peers not yet confirmed by the owner that one listener holds; first packets of
// further new peers are dropped.
#define SECURE_MAX_UNCONFIRMED 4096
#define SECURE_AGEING_PERIOD_MS 1000

typedef struct tagSECURE_LISTEN_PARAM {
    BYTE byCreate[40];  // the caller's block, kept as given
    uint32_t iAddressType;
    uint32_t iTransportMode;
} SECURE_LISTEN_PARAM;
static_assert(sizeof(SECURE_LISTEN_PARAM) == 48, "listen parameter");

typedef struct tagSECURE_LINK_INFO {
    DWORD bUsed;
    int32_t iQZUDPHandle;
    char szAddr[128];
    WORD wPort;
    DWORD dwLastProcessTime;  // tick of the owner's last confirmation
    DWORD bConfirmed;
    DWORD dwLastSeenTime;  // tick of the peer's last datagram
} SECURE_LINK_INFO;

class CSecureLinkListenSession : public CMemberBase {
public:
    CSecureLinkListenSession();
    ~CSecureLinkListenSession() override;

    // Makes the transport endpoint and registers this endpoint's callback with it. Called
    // by the factory, before the endpoint has a slot: the registration takes the
    // transport's callback lock, which the callbacks hold while they reach the owner's
    // slots and, through them, this endpoint's. Start reports the outcome.
    void Prepare(const SECURE_LISTEN_PARAM* pParam);
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;

    // Sessions made later take these; existing ones keep theirs.
    BOOL SetDataCB(fnServRecvDataCB fn, void* pUser);
    static void QZUDPRecvDataCallback(void* pUser, QZUDP_RECV_DATA* pData);

    // 1 when the session was this listener's and is destroyed.
    BOOL CloseRemoteLink(int32_t iSecureHandle);
    // The session is one of this listener's peers.
    BOOL OwnsSession(int32_t iSecureHandle);
    int32_t GetQZUDPListenHandle() const { return m_iQZUDPListenHandle.load(); }
    DWORD GetPeerCount();

    BOOL Bind(const QZUDP_ADDR* pAddr);
    BOOL GetSockBuffSize(int32_t* piSend, int32_t* piRecv);
    int32_t SendTo(const BYTE* pData, DWORD dwLen, const QZUDP_ADDR* pAddr, DWORD dwTransParam);
    BOOL SetMTUSize(WORD wMTU);
    BOOL SetNoBlock(DWORD bYesNo);
    BOOL SetReuseAddr(DWORD bYesNo);
    BOOL SetSockBuffSize(int32_t iSend, int32_t iRecv);
    BOOL ShutDown(int32_t iHow);

    // The listener whose receive callback the calling thread is in, or null: the owner's
    // calls from there must not wait for the listener's slot, whose close waits for them.
    static CSecureLinkListenSession* GetCallbackListener();

    // The millisecond tick used for ageing; null restores the runtime's.
    static void SetClock(DWORD (*fnNow)());

private:
    BOOL StartListen(const SECURE_LISTEN_PARAM* pParam);
    BOOL CleanParam();
    void OnRecv(QZUDP_RECV_DATA* pData);
    void ProcSecureData(SECURE_SESSION_INPUT* pMsg, DWORD dwLinkStatus, int32_t iAcceptHandle);
    void DataCallBack(SECURE_SESSION_INPUT* pMsg);
    int32_t FindPeer(const SECURE_SESSION_INPUT* pMsg, int32_t iAcceptHandle);
    BOOL AddHandle(int32_t iSecureHandle, const SECURE_LINK_INFO& info);
    // Frees the entry; false when it was not in use.
    BOOL DelHandle(int32_t iSecureHandle);
    void ClearTimeOutLinkSession(DWORD dwNow);
    void DestroySession(int32_t iSecureHandle);
    static std::string Key(const char* pAddr, WORD wPort);

    std::atomic<fnServRecvDataCB> m_fnDataCB;
    std::atomic<void*> m_pUserData;
    std::atomic<int32_t> m_iQZUDPListenHandle;
    SECURE_LISTEN_PARAM m_struParam;
    std::vector<SECURE_LINK_INFO> m_arrayLinkInfo;
    std::unordered_map<std::string, int32_t> m_mapAddr;  // raw-datagram peers by address
    std::unordered_map<int32_t, int32_t> m_mapQZ;        // reliable-UDP peers by transport handle
    DWORD m_dwUnconfirmed;
    std::mutex m_tableLock;     // the peer table and its indexes
    std::mutex m_dispatchLock;  // one datagram at a time, whichever transport thread brings it
    DWORD m_dwLastAgeing;
    DWORD m_bAgedOnce;
    // A close of the session being fed, asked for by its own data callback.
    DWORD m_bCloseAfterInput;
    // What Prepare left for Start: made, or the code of its failure.
    BOOL m_bPrepared;
    DWORD m_dwPrepareError;
};

}  // namespace Kavrin

#endif

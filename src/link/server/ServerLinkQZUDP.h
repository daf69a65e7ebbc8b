// Server link of kind 9: a listening endpoint of the secure link layer. The secure
// layer receives, runs one secure session per peer and hands the decrypted data here,
// which passes it to the owner; answers go back through the secure layer. No threads
// of its own.
#ifndef LINK_SERVER_LINK_QZUDP_H
#define LINK_SERVER_LINK_QZUDP_H

#include <atomic>

#include "link/secure/SecurePacket.h"
#include "link/server/ServerLinkBase.h"

namespace Kavrin {

// What the secure layer is created with: the core's allocation, release and
// positioned log functions.
typedef struct tagSECURE_CREATE_PARAM {
    void* (*fnNewArray)(DWORD dwSize);
    void (*fnDelArray)(void* pBlock);
    int (*fnLog)(DWORD dwLevel, const char* pszFile, DWORD dwLine, const char* pszText);
    BYTE byRes[16];
} SECURE_CREATE_PARAM;
static_assert(sizeof(SECURE_CREATE_PARAM) == 40, "secure create parameter");

class CServerLinkQZUDP : public CServerLinkBase {
public:
    CServerLinkQZUDP();
    ~CServerLinkQZUDP() override;

    BOOL Stop() override;
    int32_t CloseAcceptHandle(int32_t iAcceptHandle) override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    int32_t SetInfo(int32_t iAcceptHandle, DWORD dwCommand, void* pBuf, DWORD dwLen) override;
    BOOL OpenLink() override;
    BOOL CloseLink() override;
    BOOL CreateSocket() override;
    // Makes the secure listener and registers this link's callback with it. Called by
    // the factory, before the link has a slot: the listener's making takes the secure
    // layer's and the transport's locks, which its callbacks hold while they send
    // through this link under the slot's lock.
    BOOL MakeListener(const SERVER_LINK_COND* pCond);
    BOOL EnlargeBufferSize(DWORD dwSendMult, DWORD dwRecvMult) override;
    // The secure listener goes before the link's slot is write-locked: its close waits
    // for running callbacks, which may still send through this link.
    void PrepareDestroy() override { CloseLink(); }

    // Receive entry that does no work.
    static int32_t StartRecvData(void* pParam);
    static void RecvDataCallback(uint32_t iSecureHandle, SECURE_RECV_DATA* pSecureData, void* pUserData);

private:
    std::atomic<int32_t> m_lHandle;
    SECURE_CREATE_PARAM m_struCreate;
};

}  // namespace Kavrin

#endif

// The server link through which devices connect over MQTT: an embedded TCP
// listener in hand-over mode, whose every accepted socket becomes an MQTT server
// session reporting back through this link to its owner.
#ifndef LINK_SERVER_LINK_MQTT_H
#define LINK_SERVER_LINK_MQTT_H

#include <atomic>

#include "QMT.h"
#include "link/mqtt/MqttServerSession.h"
#include "link/server/ServerLinkBase.h"
#include "link/server/ServerLinkTCP.h"

#define SERVER_LINK_MQTT_MAX_IP_LEN 128

namespace Kavrin {

class CServerLinkMQTT : public CServerLinkBase {
public:
    CServerLinkMQTT();
    // Stops the listener and closes this link's sessions when Stop did not.
    ~CServerLinkMQTT() override;

    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;
    int32_t CloseAcceptHandle(int32_t iMQTTHandle) override;
    int32_t SendData(const SERVER_LINK_SEND_PARAM* pParam) override;
    BOOL StartSever() override;
    int32_t SetInfo(int32_t iMQTTHandle, DWORD dwCommand, void* pBuf, DWORD dwLen) override;
    BOOL OpenLink() override;
    BOOL CloseLink() override;
    BOOL CreateSocket() override;
    BOOL EnlargeBufferSize(DWORD dwSndMult, DWORD dwRcvMult) override;
    // Stops accepting and closes the sessions before the destruction takes the write
    // lock: an owner's callback on a session's receive path may then still call the
    // flat functions of this link while the session is closed under it.
    void PrepareDestroy() override;

    BOOL CreateMqttLink(const SERVER_LINK_COND* pCond);
    static int32_t ServerDataCallBack(void* pUserData, SERVER_LINK_MSG* pMsg);
    static int32_t RecvDataCallback(DWORD dwMQTTHandle, MQTT_SESSION_MSG* pData, void* pUserData);
    static int32_t SetServerLinkInfoProxy(DWORD dwCommand, void* pBuf, DWORD dwLen, void* pUserData);
    int32_t SetServerLinkInfo(DWORD dwCommand, void* pBuf, DWORD dwLen);

    // Accept pause for a session table holding dwSessions of dwCapacity.
    DWORD CalcListenWait(DWORD dwSessions, DWORD dwCapacity);
    // The same against a given pending pause (returned when the load sets none).
    static DWORD CalcListenWaitFor(DWORD dwSessions, DWORD dwCapacity, DWORD dwPending);

    CServerLinkTCP* GetListener() { return &m_struListener; }
    BOOL IsDestroyed() const { return m_bDestroyLink.load() != 0; }

private:
    MQTT_LISTEN_PARAM m_struSessionParam;
    std::atomic<DWORD> m_bDestroyLink;
    std::atomic<int32_t> m_iAcceptHandle;
    // Serialises the closing (a destruction's early close and its Stop, or two of them).
    QMT_MUTEX_T m_csClose;
    DWORD m_bCloseMutex;
    std::atomic<DWORD> m_bListenerStarted;
    CServerLinkTCP m_struListener;
};

}  // namespace Kavrin

#endif

// Stand-alone MQTT listening: a plain TCP server link in hand-over mode whose
// accepted sockets become MQTT server sessions reporting to the caller's callback.
#ifndef LINK_MQTT_LISTEN_SESSION_H
#define LINK_MQTT_LISTEN_SESSION_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "link/server/ServerLinkDef.h"

#define MQTT_LISTEN_MGR_MEMBERS 512

namespace Kavrin {

class CMqttListenSession : public CMemberBase {
public:
    CMqttListenSession();
    // Destroys its TCP listener if still there.
    ~CMqttListenSession() override;

    // ullStartParam: the MQTT_LISTEN_PARAM*.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;

    int32_t GetListenHandle() const { return m_iListenHandle.load(); }
    static int32_t ServerDataCallBack(void* pUserData, SERVER_LINK_MSG* pMsg);

private:
    void CleanupResource();

    DWORD m_dwLinkTimeOut;
    DWORD m_dwAliveTimeOut;
    DWORD m_dwHeartbeatInterval;
    MQTT_LISTEN_SESSION_CALLBACK m_fnCB;
    void* m_pUserData;
    std::atomic<int32_t> m_iListenHandle;
};

class CMqttListenMgr : public CMemberMgrBase {
public:
    explicit CMqttListenMgr(DWORD dwMaxNum = MQTT_LISTEN_MGR_MEMBERS);
    ~CMqttListenMgr() override;

    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;
    int32_t Create(const MQTT_LISTEN_PARAM* pParam);
    BOOL Destroy(int32_t iHandle);
};

}  // namespace Kavrin

#endif

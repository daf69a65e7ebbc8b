// The two tables of the secure link layer: listen endpoints (index = secure listen
// handle) and per-peer sessions (index = secure handle). The core's control makes
// each on first use.
#ifndef LINK_SECURE_LINK_MGR_H
#define LINK_SECURE_LINK_MGR_H

#include <atomic>

#include "kavrin/MemberBase.h"
#include "link/secure/SecureLinkListenSession.h"
#include "link/secure/SecureServerLinkSession.h"

namespace Kavrin {

#define SECURE_MGR_MEMBERS 20480
#define SECURE_SESSION_POOL_GROW 16

class CSecureLinkListenMgr : public CMemberMgrBase {
public:
    explicit CSecureLinkListenMgr(DWORD dwMaxNum = SECURE_MGR_MEMBERS);
    // Every endpoint is stopped while the session table is still there.
    ~CSecureLinkListenMgr() override;

    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;
    int32_t Create(const SECURE_LISTEN_PARAM* pParam);
    BOOL Destroy(int32_t iHandle);
};

class CSecureServerLinkMgr : public CMemberMgrBase {
public:
    explicit CSecureServerLinkMgr(DWORD dwMaxNum = SECURE_MGR_MEMBERS);
    ~CSecureServerLinkMgr() override;

    BOOL CheckResource() override;
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;
    int32_t Create(const SECURE_SESSION_PARAM* pLinkParam);
    BOOL Destroy(int32_t iSecureHandle);
    // The session's result; 0 when the slot cannot be locked, 2 without a session.
    int32_t InputData(int32_t iSecureHandle, SECURE_SESSION_INPUT* pMsg);
    BOOL SetDataCB(int32_t iSecureHandle, fnServRecvDataCB fn);
    // Stops the sessions of one transport listen handle; they stay in their slots.
    BOOL ForceStopByLinkHandle(int32_t iListenHandle);

private:
    std::atomic<DWORD> m_bInitSucc;
};

// The managers of the core's control; null when they cannot be made.
CSecureLinkListenMgr* GetSecureListenMgr();
CSecureServerLinkMgr* GetSecureSessionMgr();

}  // namespace Kavrin

#endif

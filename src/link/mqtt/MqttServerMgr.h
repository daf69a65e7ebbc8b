// The table of every device's MQTT server session, with the pool of session
// objects and the timer proxy that drives the sessions' silence watchdog.
#ifndef LINK_MQTT_SERVER_MGR_H
#define LINK_MQTT_SERVER_MGR_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"
#include "link/mqtt/MqttServerSession.h"

#define MQTT_SERVER_MEMPOOL_GROW 128
#define MQTT_SERVER_PROXY_PERIOD 5000
// A bulk close runs on at most this many threads, one more for every so many sessions.
#define MQTT_SERVER_BULK_CLOSE_THREADS 16
#define MQTT_SERVER_BULK_CLOSE_PER_THREAD 32
#define MQTT_SERVER_BULK_CLOSE_STACK 0x20000

namespace Kavrin {

class CMqttServerMgr : public CMemberMgrBase {
public:
    // dwProxyThreads: threads of the keep-alive timer proxy (the timer-proxy pool's size).
    CMqttServerMgr(DWORD dwMaxNum, DWORD dwProxyThreads);
    // Stops and deletes the remaining sessions, then the timer proxy.
    ~CMqttServerMgr() override;

    BOOL CheckResource() override;
    // ullCreateParam: the MQTT_SESSION_PARAM* (not read).
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;

    int32_t Create(const MQTT_SESSION_PARAM* pServerParam);
    BOOL Destroy(int32_t iMQTTHandle);
    BOOL CheckHandle(int32_t iMQTTHandle);
    int32_t GetTimeOutProxyID() const { return m_iTimeOutProxyID.load(); }
    BOOL CreateProxy(DWORD dwMaxNum, DWORD dwProxyThreads);
    void DestroyProxy();

    // Destroys every session whose listen handle is iListenHandle (every session when
    // bAll), each without waiting for its device to close first: a bulk close belongs
    // to a stopping listener, whose devices must not hold it up one after another.
    // Failures are logged under pWho (not at all when NULL); with bAll every slot that
    // yields no session counts as one.
    void DestroyByListen(int32_t iListenHandle, BOOL bAll, const char* pWho);

private:
    static void BulkCloseWorker(void* pParam);
    static uint32_t BulkCloseThread(void* pParam);
    BOOL ForceCloseAndDestroy(int32_t iIndex, int32_t iListenHandle, BOOL bAll, BOOL* pFound);

    std::atomic<int32_t> m_iTimeOutProxyID;
    std::atomic<DWORD> m_bInitSucc;
};

}  // namespace Kavrin

#endif

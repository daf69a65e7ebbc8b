// Loopback routes of the DTLS server link: every client address gets a pair of
// connected loopback UDP sockets, so that each client's datagram connection reads and
// writes a socket of its own although all clients share one public socket.
#ifndef LINK_SERVER_ROUTE_H
#define LINK_SERVER_ROUTE_H

#include <stddef.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "QMT.h"

#define SERVER_ROUTE_STACK 0x20000
#define SERVER_ROUTE_POOL_THREADS 32
#define SERVER_ROUTE_POOL_IDLE_MS 60000
#define SERVER_ROUTE_DEL_DELAY_MS 5000
#define SERVER_ROUTE_WAIT_MS 1000
#define SERVER_ROUTE_BUF_LEN 32768
// Datagrams taken from one route in one pass, so one busy client cannot hold up the rest.
#define SERVER_ROUTE_BURST 64
#define SERVER_ROUTE_KEY_LEN 128
#define SERVER_ROUTE_DIR_TO_CLIENT 1

namespace Kavrin {

// (user, route-out socket, client address) -> 1/0: a route was made.
typedef BOOL (*SERVER_ROUTE_CREATE_CB)(void* pUser, QMT_SOCKET sockOut, const QMT_ADDR_T* pClient);
// (user, data, length, client address) -> 1/0: what a client's connection wrote.
typedef BOOL (*SERVER_ROUTE_SEND_CB)(void* pUser, const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pClient);
// (user, client address) -> 1/0: a datagram went into an existing route.
typedef BOOL (*SERVER_ROUTE_POST_CB)(void* pUser, const QMT_ADDR_T* pClient);

typedef struct SERVER_ROUTE_CALLBACKS {
    SERVER_ROUTE_CREATE_CB fnCreate;
    SERVER_ROUTE_SEND_CB fnSend;
    SERVER_ROUTE_POST_CB fnPost;
    void* pUserData;
} SERVER_ROUTE_CALLBACKS;

typedef struct SERVER_ROUTE {
    QMT_SOCKET sockIn;       // route-in: bound to 127.0.0.1, connected to route-out
    QMT_SOCKET sockOut;      // route-out: the client's connection reads and writes it
    QMT_ADDR_T struOutAddr;  // route-out's local address
    QMT_ADDR_T struClientAddr;
    DWORD bActive;    // 1 while in use
    DWORD dwDelTime;  // tick at which it was given up
} SERVER_ROUTE;

class CServerRoute;

// Work item of the route pool.
typedef struct ROUTE_MSG {
    CServerRoute* pRoute;
    BYTE* pData;
    DWORD dwLen;
    QMT_ADDR_T struClientAddr;
    DWORD dwDirection;
    BYTE byRes[4];
    QMT_SOCKET sock;
} ROUTE_MSG;
static_assert(sizeof(ROUTE_MSG) == 64, "ROUTE_MSG layout");

class CServerRoute {
public:
    CServerRoute();
    // Stops the table.
    virtual ~CServerRoute();
    CServerRoute(const CServerRoute&) = delete;
    CServerRoute& operator=(const CServerRoute&) = delete;

    BOOL Start(const SERVER_ROUTE_CALLBACKS* pMsg);
    // Ends the thread, runs what the pool still holds and drops every route.
    BOOL Stop();
    // One datagram from a client: into its route, made first when there is none.
    BOOL ProcessRecvedClientData(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pClient);
    // Gives the route up: it stays (and is still fed) for 5000 ms.
    BOOL DelSingleRoute(const QMT_ADDR_T* pClient);
    // Drops the route at once, so the client's next datagram makes a new one.
    BOOL RemoveRoute(const QMT_ADDR_T* pClient);
    BOOL HasRoute(const QMT_ADDR_T* pClient);
    // Drops the client's route when it was given up: a client back with a new hello
    // gets a new route at once. Only given-up routes, whose connection is gone.
    BOOL DropGivenUpRoute(const QMT_ADDR_T* pClient);
    // Keeps the client's route sockets open for as long as the result lives (the
    // owner's connection reads and writes route-out by its number); empty when the
    // client has no route.
    std::shared_ptr<void> HoldRoute(const QMT_ADDR_T* pClient);
    DWORD GetRouteCount();

    static void MakeKey(const QMT_ADDR_T* pAddr, char* pKey, size_t nSize);

private:
    // The route's sockets close when the last holder lets go: a forward through a
    // copy never meets a closed (or reused) descriptor.
    struct CRouteEntry {
        SERVER_ROUTE stru;
        CRouteEntry();
        ~CRouteEntry();
    };
    typedef std::shared_ptr<CRouteEntry> RoutePtr;

    BOOL MakeRoute(const std::string& strKey, RoutePtr* pRouteOut, const QMT_ADDR_T* pClient);
    BOOL Forward(const RoutePtr& pRoute, const BYTE* pData, DWORD dwLen, const char* pKey, BOOL bFirst);
    void Wake();
    void RouteLoop();
    void DrainRoute(const RoutePtr& pRoute, BYTE* pBuf);
    void Lock() ACQUIRE(m_csLock) { QMT_MutexLock(&m_csLock); }
    void Unlock() RELEASE(m_csLock) { QMT_MutexUnlock(&m_csLock); }
    static uint32_t RouteThread(void* pParam);
    static void RoutePoolProcess(void* pParam);

    std::map<std::string, RoutePtr> m_mapRoute GUARDED_BY(m_csLock);
    QMT_MUTEX_T m_csLock;
    std::atomic<SERVER_ROUTE_CREATE_CB> m_fnCreateDTLSServerCb;
    std::atomic<SERVER_ROUTE_SEND_CB> m_fnSendDTLSServerDataCb;
    std::atomic<SERVER_ROUTE_POST_CB> m_fnPostDTLSServerDataCb;
    std::atomic<void*> m_pUserData;
    QMT_HANDLE m_hRouteThread;
    QMT_THREADPOOLFLEX_HANDLE m_hRoutePool;
    std::atomic<DWORD> m_bStop;
    DWORD m_bInitLock;
    // Connected to itself: a byte on it ends the route thread's wait at once when a
    // route is made or the table stops.
    QMT_SOCKET m_sockWake;
};

}  // namespace Kavrin

#endif

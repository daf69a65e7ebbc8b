/*
 * Gives each client address a private pair of connected loopback UDP sockets and moves datagrams
 * between that pair and the owner's callbacks. Inbound data enters through
 * ProcessRecvedClientData, which finds or makes the route and writes to route-in, so the owner's
 * connection can read it from route-out. What that connection writes comes back on route-in, where
 * the route thread reads it and posts a copy to the pool, whose workers call the send callback.
 * The map and each route's give-up state are shared under one lock, while socket traffic and
 * callbacks run outside it on shared pointers. Start must succeed before datagrams are passed in,
 * and Stop ends the thread before the pool it posts to.
 */
#include "link/zelk/ServerRoute.h"

#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "CoreUtils.h"
#include "Module/Log/LogModule.h"
#include "link/stream/LinkBase.h"

namespace Kavrin {

namespace {

// Resetting the variable makes a second call harmless, so failure paths and Stop can both use it
// on the same socket.
void CloseIfValid(QMT_SOCKET* pSock)
{
    if (*pSock != QMT_INVALID_SOCKET) QMT_CloseSocket(*pSock, 0);
    *pSock = QMT_INVALID_SOCKET;
}

// A UDP socket on 127.0.0.1 with a port of the system's choice, and that address.
BOOL BindLoopback(QMT_SOCKET sock, QMT_ADDR_T* pLocal, const void* pThis)
{
    QMT_ADDR_T struAddr;
    memset(&struAddr, 0, sizeof(struAddr));
    if (QMT_MakeAddrByString(QMT_AF_INET, "127.0.0.1", 0, &struAddr) != 0) {
        return MODULE_FAIL(CORE_ERR_PARAM, "CServerRoute::MakeRoute, QMT_MakeAddrByString Failed, syserror[%d]",
                           (int)QMT_GetSysLastError());
    }
    if (QMT_Bind(sock, &struAddr) != 0) {
        return MODULE_FAIL(LINK_ERR_BIND, "[0x%X]CServerRoute::MakeRoute, QMT_Bind Failed, syserror[%d]", P32(pThis),
                           (int)QMT_GetSysLastError());
    }
    // The bind asked for port 0, so the real port is known only after the bind and has to be read
    // back from the socket.
    if (QMT_GetAddrBySockFd(sock, pLocal, nullptr) != 0) {
        return MODULE_FAIL(CORE_ERR_RESOURCE, "[0x%X]CServerRoute::MakeRoute, QMT_GetAddrBySockFd Failed, syserror[%d]",
                           P32(pThis), (int)QMT_GetSysLastError());
    }
    return TRUE;
}

}  // namespace

// Zeroing alone would leave both sockets at 0, which can be a real descriptor. They are set to the
// invalid value so that an entry dropped half-built closes nothing it does not own.
CServerRoute::CRouteEntry::CRouteEntry()
{
    memset(&stru, 0, sizeof(stru));
    stru.sockIn = QMT_INVALID_SOCKET;
    stru.sockOut = QMT_INVALID_SOCKET;
}

// Runs when the last shared pointer goes, which may be the map's, a forwarding caller's, the route
// thread's or one given out by HoldRoute.
CServerRoute::CRouteEntry::~CRouteEntry()
{
    CloseIfValid(&stru.sockIn);
    CloseIfValid(&stru.sockOut);
}

// The stop flag begins at 1 and is cleared by Start. If the mutex cannot be created, m_bInitLock
// stays 0, and Start and Stop then refuse to run.
CServerRoute::CServerRoute()
    : m_fnCreateDTLSServerCb(nullptr),
      m_fnSendDTLSServerDataCb(nullptr),
      m_fnPostDTLSServerDataCb(nullptr),
      m_pUserData(nullptr),
      m_hRouteThread(QMT_INVALID_THREAD),
      m_hRoutePool(nullptr),
      m_bStop(1),
      m_bInitLock(0),
      m_sockWake(QMT_INVALID_SOCKET)
{
    memset(&m_csLock, 0, sizeof(m_csLock));
    if (QMT_MutexCreate(&m_csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CServerRoute::CServerRoute, QMT_MutexCreate Failed, syserror[%d]",
                        (int)QMT_GetSysLastError());
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return;
    }
    m_bInitLock = 1;
}

CServerRoute::~CServerRoute()
{
    // Without the mutex Start could not have succeeded, so there is no thread, pool or wake socket
    // to end.
    if (!m_bInitLock) return;
    Stop();
    QMT_MutexDestroy(&m_csLock);
    m_bInitLock = 0;
}

// The key is the address text, a colon and the decimal port, so two clients behind one address
// differ by port. The map is searched with keys built here, and a change of format must stay the
// same for insertion and look-up. An address that cannot be turned into text leaves the part
// before the colon empty.
void CServerRoute::MakeKey(const QMT_ADDR_T* pAddr, char* pKey, size_t nSize)
{
    char szIP[SERVER_ROUTE_KEY_LEN] = {0};
    if (QMT_GetAddrStringEx(pAddr, szIP, sizeof(szIP)) == nullptr) szIP[0] = '\0';
    snprintf(pKey, nSize, "%s:%d", szIP, (int)QMT_GetAddrPort(pAddr));
}

// Builds the wake socket, then the pool, then the thread, and undoes the earlier steps when a
// later one fails, so a failed Start can be tried again. A second Start while the thread exists is
// refused.
BOOL CServerRoute::Start(const SERVER_ROUTE_CALLBACKS* pMsg)
{
    if (!m_bInitLock) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, m_bInitLock is False", P32(this));
        return FALSE;
    }
    if (pMsg == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, pMsg == NULL", P32(this));
        return FALSE;
    }
    if (m_hRouteThread != QMT_INVALID_THREAD) {
        return MODULE_FAIL(CORE_ERR_ORDER, "[0x%X]CServerRoute::Start, Already Started", P32(this));
    }
    QMT_SOCKET sockWake = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    QMT_ADDR_T struWake;
    // The socket is connected to its own address, so a byte sent on it arrives on it. It must not
    // block, because the route thread empties it by reading until nothing is left.
    if (sockWake == QMT_INVALID_SOCKET || !BindLoopback(sockWake, &struWake, this) ||
        QMT_ConnectWithTimeOut(sockWake, &struWake, QMT_INFINITE) != 0 || QMT_SetNonBlock(sockWake, 1) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, Wake Socket Failed, syserror[%d]", P32(this),
                        (int)QMT_GetSysLastError());
        CloseIfValid(&sockWake);
        CoreBase_SetLastError(LINK_ERR_CREATE_SOCKET);
        return FALSE;
    }
    m_sockWake = sockWake;
    // The callbacks and their user pointer are in place before the pool and thread exist, so the
    // first item already finds them.
    m_fnCreateDTLSServerCb.store(pMsg->fnCreate);
    m_fnSendDTLSServerDataCb.store(pMsg->fnSend);
    m_fnPostDTLSServerDataCb.store(pMsg->fnPost);
    m_pUserData.store(pMsg->pUserData);
    // The pool first: the thread posts to it from its first pass on.
    m_hRoutePool = QMT_ThreadPoolFlex_Create(SERVER_ROUTE_POOL_THREADS, SERVER_ROUTE_POOL_IDLE_MS,
                                             &CServerRoute::RoutePoolProcess, SERVER_ROUTE_STACK);
    if (m_hRoutePool == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, QMT_ThreadPoolFlex_Create Failed, syserror[%d]",
                        P32(this), (int)QMT_GetSysLastError());
        CloseIfValid(&m_sockWake);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    // Cleared before the thread is created, since RouteLoop tests the flag first and would
    // otherwise return at once.
    m_bStop.store(0);
    m_hRouteThread = QMT_Thread_Create(&CServerRoute::RouteThread, this, SERVER_ROUTE_STACK, 0);
    if (m_hRouteThread == QMT_INVALID_THREAD) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Start, QMT_Thread_Create Failed", P32(this));
        m_bStop.store(1);
        QMT_ThreadPoolFlex_Destroy(m_hRoutePool);
        m_hRoutePool = nullptr;
        CloseIfValid(&m_sockWake);
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    return TRUE;
}

// Each step tests its own handle, so Stop may follow a failed Start or another Stop.
BOOL CServerRoute::Stop()
{
    if (!m_bInitLock) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::Stop, m_bInitLock is False", P32(this));
        return FALSE;
    }
    m_bStop.store(1);
    if (m_hRouteThread != QMT_INVALID_THREAD) {
        // The flag is set first and the wake comes after it. In the other order the thread could
        // use up the wake, see the flag still clear and wait again for up to 1000 ms.
        Wake();
        QMT_Thread_Wait(m_hRouteThread);
        m_hRouteThread = QMT_INVALID_THREAD;
    }
    // What the thread posted still runs (and frees its buffers).
    if (m_hRoutePool != nullptr) {
        // The pool goes only after the thread has ended, because DrainRoute posts to it. Its items
        // carry a plain pointer to this object, so they have to finish while the object still
        // exists.
        QMT_ThreadPoolFlex_DestroyEx(m_hRoutePool, -1);
        m_hRoutePool = nullptr;
    }
    CloseIfValid(&m_sockWake);
    Lock();
    const int nCount = (int)m_mapRoute.size();
    // Drops the table's references only. A socket pair that someone still holds through HoldRoute
    // stays open until that holder lets go.
    m_mapRoute.clear();
    Unlock();
    LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CServerRoute::Stop, Finish, nCount[%d]", P32(this), nCount);
    return TRUE;
}

// The result is ignored because the byte is only a hint: if it is lost, the route thread still
// looks again when its 1000 ms wait runs out.
void CServerRoute::Wake()
{
    const BYTE byWake = 1;
    if (m_sockWake != QMT_INVALID_SOCKET) (void)QMT_Send(m_sockWake, &byWake, 1);
}

// Also TRUE for a route that was given up but not yet dropped. The answer is a snapshot and may be
// out of date once the lock is released.
BOOL CServerRoute::HasRoute(const QMT_ADDR_T* pClient)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    Lock();
    const BOOL bFound = m_mapRoute.find(szKey) != m_mapRoute.end() ? TRUE : FALSE;
    Unlock();
    return bFound;
}

BOOL CServerRoute::DropGivenUpRoute(const QMT_ADDR_T* pClient)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    Lock();
    auto it = m_mapRoute.find(szKey);
    // The state is tested and the entry erased under one lock, so an active route is never removed
    // here, even when another thread is changing the table.
    const BOOL bDrop = (it != m_mapRoute.end() && !it->second->stru.bActive) ? TRUE : FALSE;
    if (bDrop) m_mapRoute.erase(it);
    Unlock();
    return bDrop;
}

// The result is a second owner of the same entry. Although its type is void, letting it go still
// runs the entry's destructor, and so closes both sockets if it was the last owner.
std::shared_ptr<void> CServerRoute::HoldRoute(const QMT_ADDR_T* pClient)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    std::shared_ptr<void> pHold;
    Lock();
    auto it = m_mapRoute.find(szKey);
    if (it != m_mapRoute.end()) pHold = it->second;
    Unlock();
    return pHold;
}

DWORD CServerRoute::GetRouteCount()
{
    Lock();
    const DWORD n = (DWORD)m_mapRoute.size();
    Unlock();
    return n;
}

// Writes to route-in, whose connected peer is route-out, so no destination is needed. The caller's
// shared pointer keeps the socket open during the send. bFirst changes only what is logged.
BOOL CServerRoute::Forward(const RoutePtr& pRoute, const BYTE* pData, DWORD dwLen, const char* pKey, BOOL bFirst)
{
    const int32_t iSend = QMT_Send(pRoute->stru.sockIn, pData, dwLen);
    if (iSend < 0) {
        if (bFirst) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CServerRoute::ProcessRecvedClientData, QMT_SendTo Failed, syserror[%d], Addr[%s]",
                            P32(this), (int)QMT_GetSysLastError(), pKey);
        } else {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CServerRoute::ProcessRecvedClientData, QMT_SendTo Failed, sockIn[%d], syserror[%d], "
                            "Addr[%s]",
                            P32(this), (int)pRoute->stru.sockIn, (int)QMT_GetSysLastError(), pKey);
        }
        CoreBase_SetLastError(CORE_ERR_SEND);
        return FALSE;
    }
    if (bFirst) {
        LogModule_Print(LOG_LEVEL_DBG,
                        "[0x%X]CServerRoute::ProcessRecvedClientData, QMT_SendTo Succ, strKeyAddr[%s], iSendLength[%d]",
                        P32(this), pKey, (int)iSend);
    }
    return TRUE;
}

BOOL CServerRoute::ProcessRecvedClientData(const BYTE* pData, DWORD dwLen, const QMT_ADDR_T* pClient)
{
    // An empty datagram is allowed, with a null or non-null pointer; a null pointer with a length
    // is refused.
    if (pClient == nullptr || (pData == nullptr && dwLen > 0)) {
        CoreBase_SetLastError(CORE_ERR_PARAM);
        return FALSE;
    }
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    RoutePtr pRoute;
    Lock();
    auto it = m_mapRoute.find(szKey);
    // The pointer is copied under the lock and used after it. Another thread may then erase the
    // route without closing the socket in the middle of the send.
    if (it != m_mapRoute.end()) pRoute = it->second;
    Unlock();
    if (pRoute) {
        // A given-up route is still fed until the route thread drops it.
        if (!Forward(pRoute, pData, dwLen, szKey, FALSE)) return FALSE;
        SERVER_ROUTE_POST_CB fnPost = m_fnPostDTLSServerDataCb.load();
        // The datagram is already in the socket, so a failed notice is logged and the call still
        // succeeds. The post callback runs after the send, so that whoever it prompts to read
        // finds the data there.
        if (fnPost != nullptr && !fnPost(m_pUserData.load(), pClient)) {
            LogModule_Print(LOG_LEVEL_ERR,
                            "[0x%X]CServerRoute::ProcessRecvedClientData, m_fnPostDTLSServerDataCb Failed, Addr[%s]",
                            P32(this), szKey);
        }
        return TRUE;
    }
    if (!MakeRoute(szKey, &pRoute, pClient)) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::ProcessRecvedClientData, MakeRoute Failed, Addr[%s]",
                        P32(this), szKey);
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CServerRoute::ProcessRecvedClientData, MakeRoute SUCC, Addr[%s]", P32(this),
                    szKey);
    // No post callback follows a first datagram, as the owner learned of the client through the
    // create callback inside MakeRoute.
    return Forward(pRoute, pData, dwLen, szKey, TRUE);
}

// Until the entry is in the map, pRoute is its only owner, so each early return closes whatever
// sockets were made. *pRouteOut is written only on success.
BOOL CServerRoute::MakeRoute(const std::string& strKey, RoutePtr* pRouteOut, const QMT_ADDR_T* pClient)
{
    SERVER_ROUTE_CREATE_CB fnCreate = m_fnCreateDTLSServerCb.load();
    if (fnCreate == nullptr) return FALSE;
    RoutePtr pRoute;
    try {
        pRoute = std::make_shared<CRouteEntry>();
    } catch (...) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    SERVER_ROUTE& r = pRoute->stru;
    r.sockIn = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (r.sockIn == QMT_INVALID_SOCKET) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET,
                           "[0x%X]CServerRoute::MakeRoute, QMT_CreateSocket routeIn Failed, syserror[%d]", P32(this),
                           (int)QMT_GetSysLastError());
    }
    r.sockOut = QMT_CreateSocket(QMT_AF_INET, QMT_SOCK_DGRAM, QMT_IPPROTO_UDP);
    if (r.sockOut == QMT_INVALID_SOCKET) {
        return MODULE_FAIL(LINK_ERR_CREATE_SOCKET,
                           "[0x%X]CServerRoute::MakeRoute, QMT_CreateSocket routeOut Failed, syserror[%d]", P32(this),
                           (int)QMT_GetSysLastError());
    }
    // Both ends on loopback and connected to each other: route-in takes datagrams
    // from its route-out only, and nothing else on the host can feed either.
    QMT_ADDR_T struInAddr;
    // Both sockets are bound before either is connected, because each connect needs the port the
    // other one was given.
    if (!BindLoopback(r.sockOut, &r.struOutAddr, this) || !BindLoopback(r.sockIn, &struInAddr, this)) return FALSE;
    // Only route-in is made non-blocking here, since the route thread reads it until it is empty
    // and must not get stuck on one client.
    if (QMT_ConnectWithTimeOut(r.sockIn, &r.struOutAddr, QMT_INFINITE) != 0 ||
        QMT_ConnectWithTimeOut(r.sockOut, &struInAddr, QMT_INFINITE) != 0 || QMT_SetNonBlock(r.sockIn, 1) != 0) {
        return MODULE_FAIL(LINK_ERR_CONNECT, "[0x%X]CServerRoute::MakeRoute, Connect Failed, syserror[%d]", P32(this),
                           (int)QMT_GetSysLastError());
    }
    memcpy(&r.struClientAddr, pClient, sizeof(r.struClientAddr));
    r.bActive = 1;
    Lock();
    // emplace does not replace an existing entry. If another thread made a route for this client
    // meanwhile, that one stays and this pair is closed on return.
    const bool bInserted = m_mapRoute.emplace(strKey, pRoute).second;
    Unlock();
    if (!bInserted) return FALSE;
    // The route is in the map before the callback, so the owner can already find it there, for
    // example with HoldRoute. The lock is not held, which leaves the callback free to call back
    // into the table.
    if (!fnCreate(m_pUserData.load(), r.sockOut, pClient)) {
        Lock();
        auto it = m_mapRoute.find(strKey);
        // The pointers are compared because the entry could have been dropped and made anew during
        // the callback. Erasing by key alone would then remove someone else's route.
        if (it != m_mapRoute.end() && it->second == pRoute) m_mapRoute.erase(it);
        Unlock();
        return FALSE;
    }
    LogModule_Print(LOG_LEVEL_DBG, "[0x%X]CServerRoute::MakeRoute, SUCC, sockIn[%d], sockOut[%d], Addr[%s]", P32(this),
                    (int)r.sockIn, (int)r.sockOut, strKey.c_str());
    // The route thread may be waiting on a list without this socket. The wake makes it build a new
    // list at once, where the connection's first answer could otherwise wait up to 1000 ms.
    Wake();
    *pRouteOut = pRoute;
    return TRUE;
}

// Only marks the entry; the route thread erases it later. Giving the same route up again restarts
// the delay from the new tick.
BOOL CServerRoute::DelSingleRoute(const QMT_ADDR_T* pClient)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    Lock();
    if (m_mapRoute.empty()) {
        Unlock();
        return FALSE;
    }
    auto it = m_mapRoute.find(szKey);
    const BOOL bFound = it != m_mapRoute.end() ? TRUE : FALSE;
    if (bFound) {
        it->second->stru.bActive = 0;
        it->second->stru.dwDelTime = QMT_GetTimeTick();
    }
    Unlock();
    if (bFound) {
        LogModule_Print(LOG_LEVEL_DBG, "CServerRoute::DelSingleRoute, SUCC, Addr[%s]", szKey);
    } else {
        LogModule_Print(LOG_LEVEL_ERR, "CServerRoute::DelSingleRoute, Find Failed, Addr[%s]", szKey);
    }
    return bFound;
}

// Erases the entry whether active or given up. The sockets stay open while a caller, the route
// thread or a HoldRoute result still refers to them.
BOOL CServerRoute::RemoveRoute(const QMT_ADDR_T* pClient)
{
    char szKey[SERVER_ROUTE_KEY_LEN];
    MakeKey(pClient, szKey, sizeof(szKey));
    Lock();
    const BOOL bFound = m_mapRoute.erase(szKey) != 0 ? TRUE : FALSE;
    Unlock();
    LogModule_Print(LOG_LEVEL_DBG, "CServerRoute::RemoveRoute, bFound[%d], Addr[%s]", (int)bFound, szKey);
    return bFound;
}

uint32_t CServerRoute::RouteThread(void* pParam)
{
    static_cast<CServerRoute*>(pParam)->RouteLoop();
    return 0;
}

// Each pass takes a snapshot of the active routes under the lock, waits on their sockets without
// it, then drains the ready ones.
void CServerRoute::RouteLoop()
{
    std::vector<RoutePtr> vecRoutes;
    std::vector<QMT_SOCKET> vecSocks;
    std::vector<uint8_t> vecReady;
    // One buffer serves every receive of this thread. It is on the heap because its 32768 bytes
    // would take a quarter of the 0x20000 byte stack.
    BYTE* pBuf = new (std::nothrow) BYTE[SERVER_ROUTE_BUF_LEN];
    if (pBuf == nullptr) {
        LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::RouteThread, New Buffer Failed", P32(this));
        return;
    }
    while (!m_bStop.load()) {
        vecRoutes.clear();
        vecSocks.clear();
        // The wake socket takes index 0, so route i is at index i + 1 in both the socket and the
        // ready list. The two vectors must be filled in step.
        vecSocks.push_back(m_sockWake);
        const uint32_t dwNow = QMT_GetTimeTick();
        Lock();
        for (auto it = m_mapRoute.begin(); it != m_mapRoute.end();) {
            SERVER_ROUTE& r = it->second->stru;
            // Unsigned subtraction stays right when the tick counter wraps: given up at 0xFFFFF000
            // and seen at 0x00000100, the difference is 0x1100, or 4352 ms, so the route is kept
            // for now.
            if (!r.bActive && (uint32_t)(dwNow - r.dwDelTime) > SERVER_ROUTE_DEL_DELAY_MS) {
                it = m_mapRoute.erase(it);
                continue;
            }
            if (r.bActive && r.sockIn != QMT_INVALID_SOCKET) {
                // The snapshot shares ownership, so a route erased during the wait keeps its
                // socket open until the lists are rebuilt. Given-up routes are left out, and what
                // their connection still writes is not passed on.
                vecRoutes.push_back(it->second);
                vecSocks.push_back(r.sockIn);
            }
            ++it;
        }
        Unlock();
        vecReady.assign(vecSocks.size(), 0);
        // The wait is the only pause: a pass that found data starts the next one at once.
        const int iReady =
            QMT_PollRead(vecSocks.data(), (uint32_t)vecSocks.size(), vecReady.data(), SERVER_ROUTE_WAIT_MS);
        if (m_bStop.load()) break;
        if (iReady < 0) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::RouteThread, QMT_PollRead Failed, syserror[%d]",
                            P32(this), (int)QMT_GetSysLastError());
            // A poll that fails returns without waiting, so the short sleep keeps a lasting error
            // from spinning the thread.
            QMT_Sleep(10);
            continue;
        }
        if (vecReady[0]) {
            BYTE byWake[16];
            // The bytes carry no meaning and several wakes count as one. Left unread, they would
            // make every later poll return immediately.
            while (QMT_Recv(m_sockWake, byWake, sizeof(byWake)) > 0) {}
        }
        for (size_t i = 0; i < vecRoutes.size(); i++) {
            if (vecReady[i + 1]) DrainRoute(vecRoutes[i], pBuf);
        }
    }
    delete[] pBuf;
}

// Takes at most 64 datagrams from one route. Anything left keeps the socket readable, so the next
// poll reports it again after the other routes have had their turn.
void CServerRoute::DrainRoute(const RoutePtr& pRoute, BYTE* pBuf)
{
    for (int n = 0; n < SERVER_ROUTE_BURST; n++) {
        // A refused or reset route socket reads as nothing received.
        const int32_t iLen = QMT_Recv(pRoute->stru.sockIn, pBuf, SERVER_ROUTE_BUF_LEN);
        if (iLen <= 0) return;
        // Each datagram gets its own copy, because pBuf is overwritten by the next receive while
        // pool workers may still be sending earlier ones.
        ROUTE_MSG* pMsg = static_cast<ROUTE_MSG*>(CoreBase_NewArray(sizeof(ROUTE_MSG)));
        BYTE* pData = static_cast<BYTE*>(CoreBase_NewArray((DWORD)iLen));
        if (pMsg == nullptr || pData == nullptr) {
            CoreBase_DelArray(pMsg);
            CoreBase_DelArray(pData);
            return;
        }
        memset(pMsg, 0, sizeof(*pMsg));
        memcpy(pData, pBuf, (size_t)iLen);
        pMsg->pRoute = this;
        pMsg->pData = pData;
        pMsg->dwLen = (DWORD)iLen;
        // The client address is copied into the item, so the worker does not need the route, which
        // may be gone by then.
        memcpy(&pMsg->struClientAddr, &pRoute->stru.struClientAddr, sizeof(QMT_ADDR_T));
        pMsg->dwDirection = SERVER_ROUTE_DIR_TO_CLIENT;
        pMsg->sock = pRoute->stru.sockIn;
        // Once posted, both blocks belong to RoutePoolProcess. On failure they are freed here,
        // that datagram is lost, and the loop goes on with the next. Items may run on different
        // workers, so datagrams can leave in another order, which DTLS tolerates.
        if (QMT_ThreadPoolFlex_Work(m_hRoutePool, pMsg) != 0) {
            LogModule_Print(LOG_LEVEL_ERR, "[0x%X]CServerRoute::RouteThread, QMT_ThreadPoolFlex_Work Failed",
                            P32(this));
            CoreBase_DelArray(pData);
            CoreBase_DelArray(pMsg);
        }
    }
}

// Frees the item and its data whether or not a callback was called, so the send callback may use
// the data only until it returns.
void CServerRoute::RoutePoolProcess(void* pParam)
{
    ROUTE_MSG* pMsg = static_cast<ROUTE_MSG*>(pParam);
    if (pMsg == nullptr) return;
    CServerRoute* pThis = pMsg->pRoute;
    if (pThis != nullptr && pMsg->dwDirection == SERVER_ROUTE_DIR_TO_CLIENT) {
        SERVER_ROUTE_SEND_CB fnSend = pThis->m_fnSendDTLSServerDataCb.load();
        if (fnSend != nullptr) fnSend(pThis->m_pUserData.load(), pMsg->pData, pMsg->dwLen, &pMsg->struClientAddr);
    }
    CoreBase_DelArray(pMsg->pData);
    CoreBase_DelArray(pMsg);
}

}  // namespace Kavrin

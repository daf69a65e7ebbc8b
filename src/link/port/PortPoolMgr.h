// Managed port pools: up to 8 ranges of ports, each for one local address, family and
// socket type, handed out by handle 0 to 7 (CoreBase_*TcpPortPoolEx).
#ifndef LINK_PORT_POOL_MGR_H
#define LINK_PORT_POOL_MGR_H

#include "QMT.h"

namespace Kavrin {

#define PORT_POOL_MAX_NUM 8
#define PORT_POOL_ADDR_LEN 32

class CPortPool {
public:
    CPortPool();
    virtual ~CPortPool();
    CPortPool(const CPortPool&) = delete;
    CPortPool& operator=(const CPortPool&) = delete;

    // Ports wMinPort to wMaxPort - 1; wAddrFamily 2 or 23; wType 1 (TCP) or 2 (UDP).
    BOOL CreatePortPool(const char* pAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort);
    // 0 when no port of the range could be bound.
    WORD GetPort();
    void ResusePort(WORD wPort);
    BOOL IsRangeOverlap(const char* pAddr, WORD wAddrFamily, WORD wMinPort, WORD wMaxPort);

private:
    DWORD m_bCreated;
    WORD m_wMinPort;
    WORD m_wMaxPort;
    DWORD m_dwCursor GUARDED_BY(m_csLock);
    char m_szAddr[PORT_POOL_ADDR_LEN];
    WORD m_wAddrFamily;
    WORD m_wType;
    BYTE* m_pPortUsedArray PT_GUARDED_BY(m_csLock);
    QMT_MUTEX_T m_csLock;
};

class CPortPoolMgr {
public:
    CPortPoolMgr();
    virtual ~CPortPoolMgr();
    CPortPoolMgr(const CPortPoolMgr&) = delete;
    CPortPoolMgr& operator=(const CPortPoolMgr&) = delete;

    BOOL Init();
    // Handle 0 to 7, or -1.
    int32_t CreatePortPool(const char* pAddr, WORD wAddrFamily, WORD wType, WORD wMinPort, WORD wMaxPort);
    BOOL DestroyPortPool(int32_t nPortPool);
    WORD GetPort(int32_t nPortPool);
    void ResusePort(int32_t nPortPool, WORD wPort);

    // The manager of the core's control, created and initialised on first use.
    static CPortPoolMgr* GetPortPoolMgr();

private:
    DWORD m_bInit;
    // The manager's lock is taken before a pool's own.
    CPortPool* m_pPortPool[PORT_POOL_MAX_NUM] GUARDED_BY(m_csLock);
    QMT_MUTEX_T m_csLock;
};

}  // namespace Kavrin

#endif

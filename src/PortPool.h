// The core's two port rings (TCP and UDP): the local ports of the configured range that
// client links take and give back. A port is handed out only after a probe socket could
// be bound to it, so a port another program holds is skipped.
#ifndef CORE_PORT_POOL_H
#define CORE_PORT_POOL_H

#include "QMT.h"

namespace Kavrin {

#define PORT_RING_SLOTS 600  // one slot stays empty: at most 599 ports

// A ring queue of ports; every operation takes the ring's mutex.
class CPortRing {
public:
    CPortRing();
    ~CPortRing();
    CPortRing(const CPortRing&) = delete;
    CPortRing& operator=(const CPortRing&) = delete;

    void Clear();
    DWORD Count();
    // The next port without taking it, 0 when empty.
    DWORD Front();
    void Pop();
    // FALSE when PORT_RING_SLOTS - 1 ports are queued.
    BOOL Push(DWORD dwPort);
    BOOL Contains(DWORD dwPort);

private:
    DWORD m_dwSlots[PORT_RING_SLOTS] GUARDED_BY(m_csLock);
    DWORD m_dwHead GUARDED_BY(m_csLock);  // index of the last slot taken
    DWORD m_dwTail GUARDED_BY(m_csLock);  // index of the last slot filled
    QMT_MUTEX_T m_csLock;
    BOOL m_bLock;
};

// The ring of one transport. CTcpPortPool probes with TCP stream sockets,
// CUdpPortPool with UDP datagram sockets.
class CPortRingPool {
public:
    CPortRingPool(int32_t iSockType, int32_t iProtocol, const char* pName);
    virtual ~CPortRingPool();
    CPortRingPool(const CPortRingPool&) = delete;
    CPortRingPool& operator=(const CPortRingPool&) = delete;

    // Empties the ring and queues wMinPort to wMaxPort (only the lowest 599 fit);
    // -1 when wMaxPort < wMinPort (the ring stays empty).
    int32_t CreatePortPool(WORD wMinPort, WORD wMaxPort);
    // The next port a probe of the family (2 or 23) could bind; 0 when none.
    WORD GetPort(WORD wFamily);
    // Queues the port again when it lies in the range and is not queued yet.
    void ReleasePort(WORD wPort);
    void Cleanup();
    DWORD Count() { return m_struRing.Count(); }

private:
    BOOL MakeLocalAddr(WORD wFamily, WORD wPort, QMT_ADDR_T* pAddr);

    CPortRing m_struRing;  // its own lock, taken after this pool's
    QMT_MUTEX_T m_csLock;
    BOOL m_bLock;
    WORD m_wMaxPort GUARDED_BY(m_csLock);
    WORD m_wMinPort GUARDED_BY(m_csLock);
    int32_t m_iSockType;
    int32_t m_iProtocol;
    const char* m_pName;  // "tcp" or "udp", for the log lines
};

class CTcpPortPool : public CPortRingPool {
public:
    CTcpPortPool();
};

class CUdpPortPool : public CPortRingPool {
public:
    CUdpPortPool();
};

}  // namespace Kavrin

#endif

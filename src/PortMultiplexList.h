// The port-multiplex list: per local port in use, the destinations it already serves,
// so that client links can share a local port as long as their destinations differ.
#ifndef CORE_PORT_MULTIPLEX_LIST_H
#define CORE_PORT_MULTIPLEX_LIST_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

class CRWLock;

#define PORT_MULTI_KEY_LEN 28
#define PORT_MULTI_MAX_KEYS 256
#define PORT_MULTI_MAX_NODES 400

// Last-error codes of the list.
#define PORT_MULTI_ERR_HEAD_ALLOC 184
#define PORT_MULTI_ERR_LIST_FULL 187

// The destination key, compared as bytes: IPv4 address (network order) in bytes 0-3, or
// the IPv6 address in bytes 4-19; the port (network order) in bytes 24-25; zero elsewhere.
typedef struct PORT_MULTI_KEY {
    BYTE byKey[PORT_MULTI_KEY_LEN];
} PORT_MULTI_KEY;
static_assert(sizeof(PORT_MULTI_KEY) == 28, "destination key is 28 bytes");

// The key of a peer address (families 2 and 23); FALSE for another family.
BOOL PortMulti_MakeKey(const QMT_ADDR_T* pPeer, PORT_MULTI_KEY* pKey);

typedef struct PORT_MULTI_NODE {
    WORD wPort;                                    // in the head node: the number of port nodes
    PORT_MULTI_KEY struKeys[PORT_MULTI_MAX_KEYS];  // ascending byte order
    std::atomic<DWORD> dwNum;
    QMT_MUTEX_T csLock;
    PORT_MULTI_NODE* pNext;
} PORT_MULTI_NODE;

class CPortMultiplexList {
public:
    CPortMultiplexList();
    ~CPortMultiplexList();
    CPortMultiplexList(const CPortMultiplexList&) = delete;
    CPortMultiplexList& operator=(const CPortMultiplexList&) = delete;

    BOOL CreateLock();
    BOOL DestroyLock();
    BOOL CreatList();
    BOOL DeleteList();
    // Appends a port node holding one key.
    BOOL InsertNode(WORD wPort, const PORT_MULTI_KEY* pKey);
    // Enters the key under a port that does not serve it yet; the port in *pPort.
    BOOL GetMultiplexPort(const PORT_MULTI_KEY* pKey, WORD* pPort);
    // Removes the key from the port's node; *pRemoved 1 when the node went with it.
    BOOL DeleteAddr(const PORT_MULTI_KEY* pKey, WORD wPort, DWORD* pRemoved);
    WORD PortMultiTotalNum();
    void PrintList();

    // Copies the keys of the port's node (at most dwMax); their number. For checks.
    DWORD GetPortKeys(WORD wPort, PORT_MULTI_KEY* pOut, DWORD dwMax);

private:
    BOOL AddAddr(PORT_MULTI_NODE* pNode, const PORT_MULTI_KEY* pKey);
    int32_t FindAddr(PORT_MULTI_NODE* pNode, const PORT_MULTI_KEY* pKey);
    BOOL RemoveNodeIfEmpty(PORT_MULTI_NODE* pPrev, PORT_MULTI_NODE* pNode);
    static PORT_MULTI_NODE* NewNode();
    static void FreeNode(PORT_MULTI_NODE* pNode);

    PORT_MULTI_NODE* m_pHead;
    CRWLock* m_pLock;
};

}  // namespace Kavrin

#endif

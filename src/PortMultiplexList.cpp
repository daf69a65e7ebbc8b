/*
 * Keeps a linked list of local ports, each with a sorted array of the destination keys it serves,
 * and picks a port for a new destination by entering the key in a node that lacks it. The head
 * node holds no port; its wPort counts the nodes behind it. Two lock levels guard the data: the
 * list lock, taken for writing where nodes are linked or freed, and a mutex in each node for its
 * keys. The order of use is CreateLock, CreatList, then inserts, lookups and deletions, and at the
 * end DeleteList before DestroyLock.
 */
#include "PortMultiplexList.h"

#include <cstring>
#include <new>

#include "ComInterfaceCoreBase.h"
#include "CoreConfig.h"
#include "CoreFail.h"
#include "Module/Log/LogModule.h"
#include "kavrin/MemberBase.h"

namespace Kavrin {

BOOL PortMulti_MakeKey(const QMT_ADDR_T* pPeer, PORT_MULTI_KEY* pKey)
{
    if (pPeer == nullptr || pKey == nullptr) return FALSE;
    // Keys are compared whole with memcmp, so the bytes a family does not use must be equal in two
    // keys of one destination; zeroing them first ensures that. For an unknown family the caller
    // is left with this zeroed key and FALSE.
    std::memset(pKey, 0, sizeof(*pKey));
    if (pPeer->family == QMT_AF_INET) {
        std::memcpy(&pKey->byKey[0], &pPeer->u.v4.addr, 4);
    } else if (pPeer->family == QMT_AF_INET6) {
        std::memcpy(&pKey->byKey[4], pPeer->u.v6.addr, 16);
    } else {
        return FALSE;
    }
    std::memcpy(&pKey->byKey[24], &pPeer->port, 2);
    return TRUE;
}

CPortMultiplexList::CPortMultiplexList() : m_pHead(nullptr), m_pLock(nullptr) {}

// Frees neither the nodes nor the lock: the owner has to call DeleteList and DestroyLock before
// this.
CPortMultiplexList::~CPortMultiplexList() {}

// Returns a node with no keys and without its mutex; the caller creates csLock before linking the
// node in, because DeleteList and RemoveNodeIfEmpty destroy that mutex for the nodes they free.
PORT_MULTI_NODE* CPortMultiplexList::NewNode()
{
    void* pBlock = CoreBase_NewArray((DWORD)sizeof(PORT_MULTI_NODE));
    if (pBlock == nullptr) return nullptr;
    std::memset(pBlock, 0, sizeof(PORT_MULTI_NODE));
    PORT_MULTI_NODE* pNode = new (pBlock) PORT_MULTI_NODE;
    pNode->wPort = 0;
    pNode->dwNum.store(0);
    pNode->pNext = nullptr;
    return pNode;
}

// Undoes NewNode by hand: the node was built with placement new in a CoreBase_NewArray block, so a
// plain delete would not match. csLock must already be destroyed, or never created.
void CPortMultiplexList::FreeNode(PORT_MULTI_NODE* pNode)
{
    pNode->~PORT_MULTI_NODE();
    CoreBase_DelArray(pNode);
}

BOOL CPortMultiplexList::CreateLock()
{
    if (m_pLock != nullptr) return TRUE;
    CRWLock* pLock = new (std::nothrow) CRWLock();
    // m_pLock is set only for a lock that passed CheckInit, so the other methods need to test
    // nothing but the pointer.
    if (pLock == nullptr || !pLock->CheckInit()) {
        delete pLock;
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        return FALSE;
    }
    m_pLock = pLock;
    return TRUE;
}

// Nobody may hold or wait for the lock here. Without it DeleteList returns FALSE at once, so the
// nodes have to be gone before this call.
BOOL CPortMultiplexList::DestroyLock()
{
    delete m_pLock;
    m_pLock = nullptr;
    return TRUE;
}

BOOL CPortMultiplexList::CreatList()
{
    if (m_pLock == nullptr) return FALSE;
    CRWLockGuard guard(m_pLock, FALSE);
    if (m_pHead != nullptr) return TRUE;
    PORT_MULTI_NODE* pHead = NewNode();
    if (pHead == nullptr) {
        return MODULE_FAIL(PORT_MULTI_ERR_HEAD_ALLOC, "CPortMultiplexList::CreatList, CoreBase_NewArray Failed");
    }
    if (QMT_MutexCreate(&pHead->csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortMultiplexList::CreatList, QMT_MutexCreate Failed");
        FreeNode(pHead);
        return FALSE;
    }
    m_pHead = pHead;
    return TRUE;
}

BOOL CPortMultiplexList::DeleteList()
{
    if (m_pLock == nullptr) return FALSE;
    CRWLockGuard guard(m_pLock, FALSE);
    PORT_MULTI_NODE* pNode = m_pHead;
    while (pNode != nullptr) {
        PORT_MULTI_NODE* pNext = pNode->pNext;
        QMT_MutexDestroy(&pNode->csLock);
        FreeNode(pNode);
        pNode = pNext;
    }
    m_pHead = nullptr;
    return TRUE;
}

// Appends at the tail, so GetMultiplexPort, which walks from the front, tries older ports first.
// The caller passes a port without a node of its own, since DeleteAddr and GetPortKeys stop at the
// first node with a matching port.
BOOL CPortMultiplexList::InsertNode(WORD wPort, const PORT_MULTI_KEY* pKey)
{
    if (m_pLock == nullptr || pKey == nullptr) return FALSE;
    CRWLockGuard guard(m_pLock, FALSE);
    if (m_pHead == nullptr) return FALSE;
    if (m_pHead->wPort >= PORT_MULTI_MAX_NODES) {
        return MODULE_FAIL(PORT_MULTI_ERR_LIST_FULL, "CPortMultiplexList::InsertNode, Invalid wPort[%d]",
                           (int)m_pHead->wPort);
    }
    PORT_MULTI_NODE* pNewNode = NewNode();
    if (pNewNode == nullptr) {
        CoreBase_SetLastError(CORE_ERR_RESOURCE);
        LogModule_Print(LOG_LEVEL_ERR, "CPortMultiplexList::InsertNode, New pNewNode Failed");
        return FALSE;
    }
    pNewNode->wPort = wPort;
    pNewNode->struKeys[0] = *pKey;
    pNewNode->dwNum.store(1);
    if (QMT_MutexCreate(&pNewNode->csLock, 0) != 0) {
        LogModule_Print(LOG_LEVEL_ERR, "CPortMultiplexList::InsertNode, QMT_MutexCreate Failed");
        FreeNode(pNewNode);
        return FALSE;
    }
    PORT_MULTI_NODE* pLast = m_pHead;
    while (pLast->pNext != nullptr) pLast = pLast->pNext;
    pLast->pNext = pNewNode;
    m_pHead->wPort = (WORD)(m_pHead->wPort + 1);
    return TRUE;
}

// The caller holds the node's mutex, or the order of the keys could break. The first stored key
// greater than the new one gives the insert position: with A and C stored, B finds C at index 1, C
// moves to index 2 and B takes its place. A full node (256 keys) and a key already present both
// give FALSE.
BOOL CPortMultiplexList::AddAddr(PORT_MULTI_NODE* pNode, const PORT_MULTI_KEY* pKey)
{
    const DWORD dwNum = pNode->dwNum.load();
    if (dwNum >= PORT_MULTI_MAX_KEYS) return FALSE;
    if (dwNum == 0) {
        pNode->struKeys[0] = *pKey;
        pNode->dwNum.store(1);
        return TRUE;
    }
    DWORD dwPos = dwNum;
    for (DWORD i = 0; i < dwNum; ++i) {
        const int iCmp = std::memcmp(pNode->struKeys[i].byKey, pKey->byKey, PORT_MULTI_KEY_LEN);
        if (iCmp == 0) return FALSE;  // this port already serves that destination
        if (iCmp > 0) {
            dwPos = i;
            break;
        }
    }
    std::memmove(&pNode->struKeys[dwPos + 1], &pNode->struKeys[dwPos], (dwNum - dwPos) * sizeof(PORT_MULTI_KEY));
    pNode->struKeys[dwPos] = *pKey;
    pNode->dwNum.fetch_add(1);
    return TRUE;
}

BOOL CPortMultiplexList::GetMultiplexPort(const PORT_MULTI_KEY* pKey, WORD* pPort)
{
    if (m_pLock == nullptr || pKey == nullptr || pPort == nullptr) return FALSE;
    // Read access is enough although a key is added: the chain of nodes stays as it is, and the
    // keys are guarded by each node's own mutex.
    CRWLockGuard guard(m_pLock, TRUE);
    if (m_pHead == nullptr || m_pHead->pNext == nullptr) return FALSE;
    for (;;) {
        BOOL bLockedOne = FALSE;
        for (PORT_MULTI_NODE* pNode = m_pHead->pNext; pNode != nullptr; pNode = pNode->pNext) {
            // A busy node is skipped: concurrent lookups spread over the ports.
            if (QMT_MutexTryLock(&pNode->csLock) != 0) continue;
            bLockedOne = TRUE;
            const BOOL bAdded = AddAddr(pNode, pKey);
            const WORD wPort = pNode->wPort;
            QMT_MutexUnlock(&pNode->csLock);
            if (bAdded) {
                *pPort = wPort;
                return TRUE;
            }
        }
        // At least one node was examined and none took the key. Only a pass that found each node
        // busy is repeated, after giving up the time slice; a pass that examined some nodes and
        // skipped others also ends with FALSE.
        if (bLockedOne) return FALSE;
        QMT_Sleep(0);
    }
}

int32_t CPortMultiplexList::FindAddr(PORT_MULTI_NODE* pNode, const PORT_MULTI_KEY* pKey)
{
    const DWORD dwNum = pNode->dwNum.load();
    for (DWORD i = 0; i < dwNum; ++i) {
        if (std::memcmp(pNode->struKeys[i].byKey, pKey->byKey, PORT_MULTI_KEY_LEN) == 0) return (int32_t)i;
    }
    return -1;
}

// Needs the list's write lock and pPrev directly before pNode. The node's mutex must be free
// again, since it is destroyed here.
BOOL CPortMultiplexList::RemoveNodeIfEmpty(PORT_MULTI_NODE* pPrev, PORT_MULTI_NODE* pNode)
{
    if (pNode->dwNum.load() != 0) return FALSE;
    pPrev->pNext = pNode->pNext;
    QMT_MutexDestroy(&pNode->csLock);
    FreeNode(pNode);
    m_pHead->wPort = (WORD)(m_pHead->wPort - 1);
    return TRUE;
}

BOOL CPortMultiplexList::DeleteAddr(const PORT_MULTI_KEY* pKey, WORD wPort, DWORD* pRemoved)
{
    if (pRemoved != nullptr) *pRemoved = 0;
    if (m_pLock == nullptr || pKey == nullptr) return FALSE;
    CRWLockGuard guard(m_pLock, FALSE);
    if (m_pHead == nullptr) return FALSE;
    PORT_MULTI_NODE* pPrev = m_pHead;
    PORT_MULTI_NODE* pNode = m_pHead->pNext;
    while (pNode != nullptr && pNode->wPort != wPort) {
        pPrev = pNode;
        pNode = pNode->pNext;
    }
    if (pNode == nullptr) return FALSE;

    BOOL bRet = FALSE;
    {
        // The inner scope ends before RemoveNodeIfEmpty, which may destroy this mutex and free the
        // node it lies in.
        qmt::qmt_lock_guard lock(&pNode->csLock);
        const int32_t iPos = FindAddr(pNode, pKey);
        if (iPos >= 0) {
            const DWORD dwNum = pNode->dwNum.load();
            // Closes the gap and keeps the order: with 3 keys and iPos 0, two keys move down and
            // slot 2 is zeroed.
            std::memmove(&pNode->struKeys[iPos], &pNode->struKeys[iPos + 1],
                         (dwNum - (DWORD)iPos - 1) * sizeof(PORT_MULTI_KEY));
            std::memset(&pNode->struKeys[dwNum - 1], 0, sizeof(PORT_MULTI_KEY));
            pNode->dwNum.fetch_sub(1);
            bRet = TRUE;
        }
    }

    if (RemoveNodeIfEmpty(pPrev, pNode) && pRemoved != nullptr) *pRemoved = 1;
    return bRet;
}

WORD CPortMultiplexList::PortMultiTotalNum()
{
    if (m_pLock == nullptr) return 0;
    CRWLockGuard guard(m_pLock, TRUE);
    return m_pHead == nullptr ? 0 : m_pHead->wPort;
}

DWORD CPortMultiplexList::GetPortKeys(WORD wPort, PORT_MULTI_KEY* pOut, DWORD dwMax)
{
    if (m_pLock == nullptr || pOut == nullptr) return 0;
    CRWLockGuard guard(m_pLock, TRUE);
    if (m_pHead == nullptr) return 0;
    for (PORT_MULTI_NODE* pNode = m_pHead->pNext; pNode != nullptr; pNode = pNode->pNext) {
        if (pNode->wPort != wPort) continue;
        qmt::qmt_lock_guard lock(&pNode->csLock);
        DWORD dwNum = pNode->dwNum.load();
        if (dwNum > dwMax) dwNum = dwMax;
        std::memcpy(pOut, pNode->struKeys, dwNum * sizeof(PORT_MULTI_KEY));
        return dwNum;
    }
    return 0;
}

void CPortMultiplexList::PrintList()
{
    if (m_pLock == nullptr) return;
    CRWLockGuard guard(m_pLock, TRUE);
    if (m_pHead == nullptr) return;
    for (PORT_MULTI_NODE* pNode = m_pHead->pNext; pNode != nullptr; pNode = pNode->pNext) {
        qmt::qmt_lock_guard lock(&pNode->csLock);
        const DWORD dwNum = pNode->dwNum.load();
        LogModule_Print(LOG_LEVEL_DBG, "CPortMultiplexList::PrintList, wPort[%d], nNum[%u]", (int)pNode->wPort, dwNum);
        for (DWORD i = 0; i < dwNum; ++i) {
            const BYTE* pKey = pNode->struKeys[i].byKey;
            // Bytes 24 and 25 hold the port with the high byte first: 0x1F and 0x40 print as 8000.
            LogModule_Print(LOG_LEVEL_DBG, "CPortMultiplexList::PrintList, Addr[%u.%u.%u.%u:%u]", pKey[0], pKey[1],
                            pKey[2], pKey[3], (unsigned)((pKey[24] << 8) | pKey[25]));
        }
    }
}

}  // namespace Kavrin

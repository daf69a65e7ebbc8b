// One slot of a member table held locked for the life of the object: the server-link
// interface and the MQTT rows above it reach their objects through it.
#ifndef LINK_SERVER_SLOT_REF_H
#define LINK_SERVER_SLOT_REF_H

#include "QMT.h"
#include "kavrin/MemberBase.h"

namespace Kavrin {

// Holds one slot of a member table locked (shared, or exclusive when bWrite) for
// the life of the object and finds the member of class T in it.
template <typename T>
class CSlotRef {
public:
    CSlotRef(CMemberMgrBase* pMgr, int32_t iIndex, BOOL bWrite)
        : m_pMgr(pMgr), m_iIndex(iIndex), m_bWrite(bWrite), m_bLocked(FALSE), m_pMember(nullptr), m_pObject(nullptr)
    {
        if (m_pMgr == nullptr) return;
        m_bLocked = m_bWrite ? m_pMgr->LockMember(iIndex) : m_pMgr->ReadLockMember(iIndex);
        if (!m_bLocked) return;
        m_pMember = m_pMgr->GetMember(iIndex);
        if (m_pMember != nullptr) m_pObject = dynamic_cast<T*>(m_pMember);
    }
    ~CSlotRef()
    {
        if (!m_bLocked) return;
        if (m_bWrite) {
            m_pMgr->UnlockMember(m_iIndex);
        } else {
            m_pMgr->ReadUnlockMember(m_iIndex);
        }
    }
    CSlotRef(const CSlotRef&) = delete;
    CSlotRef& operator=(const CSlotRef&) = delete;

    BOOL Locked() const { return m_bLocked; }
    // A member is there, of whatever class.
    BOOL HasMember() const { return m_pMember != nullptr; }
    T* Get() const { return m_pObject; }

private:
    CMemberMgrBase* m_pMgr;
    int32_t m_iIndex;
    BOOL m_bWrite;
    BOOL m_bLocked;
    CMemberBase* m_pMember;
    T* m_pObject;
};

}  // namespace Kavrin

#endif

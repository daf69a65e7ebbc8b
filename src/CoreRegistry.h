// A registry of up to 16 objects (the control keeps one of log services and one of
// performance objects): each registers itself when made and leaves when destroyed.
#ifndef CORE_REGISTRY_H
#define CORE_REGISTRY_H

#include <atomic>

#include "QMT.h"

namespace Kavrin {

#define COREBASE_REGISTRY_SIZE 16

class CCoreRegistry {
public:
    // pLocksUp: the owner's flag that its locks, this one's among them, exist; nothing
    // blocks on the lock while it is clear.
    explicit CCoreRegistry(const std::atomic<DWORD>* pLocksUp);

    // The owner creates and destroys the lock, in the order of all its locks.
    QMT_MUTEX_T* Mutex() RETURN_CAPABILITY(m_csLock) { return &m_csLock; }
    // The entry index; -1 when full, already registered (an assertion) or not locked.
    int32_t Register(void* p);
    void Unregister(void* p);
    void Clear();

private:
    const std::atomic<DWORD>* m_pLocksUp;
    QMT_MUTEX_T m_csLock;
    void* m_pEntry[COREBASE_REGISTRY_SIZE] GUARDED_BY(m_csLock);
};

}  // namespace Kavrin

#endif

// Helpers of the getters that make the control's objects on first use (the core's own
// in CoreGlobalCtrlObjects.cpp, the subsystems' in their registration files).
#ifndef CORE_CREATE_ONCE_H
#define CORE_CREATE_ONCE_H

#include <atomic>
#include <new>
#include <utility>

#include "kavrin/CtrlCoreBase.h"

namespace Kavrin {

// A new object, or NULL whether the allocation fails or the constructor throws.
template <typename T, typename... Args>
T* NewOrNull(Args&&... args)
{
    try {
        return new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

// Deletes an object whose own set-up check fails.
template <typename T, typename Check>
T* KeepIfReady(T* p, Check pfnCheck)
{
    if (p != nullptr && !(p->*pfnCheck)()) {
        delete p;
        return nullptr;
    }
    return p;
}

// The shared object in slot, made once by fnMake under the control's lock while
// fnMayMake allows it. Nothing new is made while the last Fini tears down.
template <typename T, typename MayMake, typename Make>
T* CreateOnce(CCtrlCoreBase* pCtrl, std::atomic<T*>& slot, MayMake fnMayMake, Make fnMake)
{
    if (T* p = slot.load()) return p;
    if (!fnMayMake() || !pCtrl->LockUnlessFinishing()) return slot.load();
    T* p = slot.load();
    if (p == nullptr && fnMayMake()) {
        p = fnMake();
        slot.store(p);
    }
    pCtrl->Unlock();
    return p;
}

}  // namespace Kavrin

#endif

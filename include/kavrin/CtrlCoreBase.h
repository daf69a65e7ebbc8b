/*
 * Reference-counted start and stop of a global control, its initialisation check
 * and the in-flight count of the calls that run against it.
 */
#ifndef KAVRIN_CTRL_CORE_BASE_H
#define KAVRIN_CTRL_CORE_BASE_H

#include <atomic>

#include "kavrin/KavrinExport.h"
#include "kavrin/DependLibLoader.h"

namespace Kavrin {

class CCtrlBasePrivate;

class KAVRIN_EXPORT CCtrlCoreBase {
public:
    CCtrlCoreBase();
    virtual ~CCtrlCoreBase();
    // A control owns a mutex and the state of a whole service: it is never copied.
    CCtrlCoreBase(const CCtrlCoreBase&) = delete;
    CCtrlCoreBase& operator=(const CCtrlCoreBase&) = delete;

    // The first successful Init runs InitAllResource; later calls only count.
    virtual BOOL Init();
    // The call that brings the count to 0 waits until no call is in flight and runs
    // FiniAllResource. While it does, CheckInit refuses (3) and Init refuses (41).
    virtual BOOL Fini();
    virtual BOOL IsUseLogConfigFile() = 0;
    virtual BOOL PrintParam() = 0;
    virtual BOOL InitAllResource() = 0;
    virtual BOOL FiniAllResource() = 0;
    virtual DWORD GetSDKVersion() = 0;

    BOOL CheckResource();
    // TRUE while initialised and not finishing; 3 otherwise. Takes no lock, so a call
    // made from a thread that the finishing control waits for never blocks.
    BOOL CheckInit();
    BOOL Lock();
    BOOL Unlock();
    // Lock, unless the last Fini is tearing down (then FALSE at once, never blocking).
    BOOL LockUnlessFinishing();
    // The in-flight count of the calls against this control.
    std::atomic<int32_t>* GetUseCount();

    DWORD GetInitCount();
    BOOL IsFinishing();

protected:
    CDependLibLoader m_struLibLoader;

private:
    CCtrlBasePrivate* m_pPrivate;
};

/*
 * Held on the stack of every guarded call for its whole duration. It raises the
 * in-flight count first and only then checks the initialisation, so a finishing
 * control either sees the call or the call sees the control finishing. A refused
 * call (Entered() FALSE, last error set by CheckInit) returns its failure value;
 * the count is lowered on every return.
 */
class CCtrlCallGuard {
public:
    explicit CCtrlCallGuard(CCtrlCoreBase* pCtrl);
    ~CCtrlCallGuard();
    CCtrlCallGuard(const CCtrlCallGuard&) = delete;
    CCtrlCallGuard& operator=(const CCtrlCallGuard&) = delete;

    BOOL Entered() const { return m_bEntered; }

private:
    std::atomic<int32_t>* m_pCount;
    BOOL m_bEntered;
};

}  // namespace Kavrin

#endif

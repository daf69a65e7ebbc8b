// Asynchronous notifications of the core to the host: a host function called on
// a worker of a fixed pool (never on the notifying thread), and the exception
// callback delivered the same way.
#ifndef MSG_CALL_BACK_H
#define MSG_CALL_BACK_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"

// Host message function: first, second, third value, user value.
typedef void (*CORE_MSG_CALLBACK)(DWORD dwFirst, DWORD dwSecond, DWORD dwThird, void* pUserData);

#define CORE_EXCEPTION_TEXT_LEN 128

// An exception report: three values and a text.
typedef struct CORE_EXCEPTION_REPORT {
    DWORD dwFirst;
    DWORD dwSecond;
    DWORD dwThird;
    char szText[CORE_EXCEPTION_TEXT_LEN];
} CORE_EXCEPTION_REPORT;

typedef void (*CORE_EXCEPTION_CALLBACK)(const CORE_EXCEPTION_REPORT* pReport, void* pUserData);

// Exception settings, copied whole from the caller.
typedef struct CORE_EXCEPTION_CFG {
    CORE_EXCEPTION_CALLBACK fnExceptionCallBack;
    void* pUserData;
    BYTE byRes[128];
} CORE_EXCEPTION_CFG;

static_assert(sizeof(CORE_EXCEPTION_REPORT) == 140, "exception report");
static_assert(sizeof(CORE_EXCEPTION_CFG) == 144, "exception settings");

namespace Kavrin {

struct MsgCallBackWork;

class CMsgCallBackBase {
public:
    CMsgCallBackBase();
    virtual ~CMsgCallBackBase();
    CMsgCallBackBase(const CMsgCallBackBase&) = delete;
    CMsgCallBackBase& operator=(const CMsgCallBackBase&) = delete;

    BOOL CheckResource();
    // 0, or -1 when the lock cannot be taken. A window cannot receive messages on
    // this platform: with hWnd set, notifications are not delivered (see
    // PostMessageOrCallBack).
    int32_t SetMessageCallBack(DWORD dwMessage, void* hWnd, CORE_MSG_CALLBACK fnCallBack, void* pUserData);
    BOOL SetExceptionCallback(const CORE_EXCEPTION_CFG* pParam);
    // 0, or -1 when the work record or the pool cannot be made.
    int32_t PostMessageOrCallBack(DWORD dwFirst, DWORD dwSecond, DWORD dwThird, DWORD dwError);
    // 1 when handed to the pool, else 0.
    BOOL PostException(const CORE_EXCEPTION_REPORT* pReport);

private:
    BOOL MakePool(const char* pCaller);
    BOOL HandOver(MsgCallBackWork* pWork, const char* pCaller);
    static uint32_t WorkerCB(void* pParam);
    void Deliver(MsgCallBackWork* pWork);

    std::atomic<CORE_MSG_CALLBACK> m_fnMsgCallBack;
    std::atomic<DWORD> m_dwMessage;
    std::atomic<void*> m_hWnd;
    void* m_pUserData GUARDED_BY(m_rwLock);
    std::atomic<QMT_THREADPOOL_HANDLE> m_hThreadPool;
    QMT_MUTEX_T m_csPoolLock;
    std::atomic<DWORD> m_bResoure;
    std::atomic<int32_t> m_iPosting;  // hand-overs in progress, awaited by destruction
    std::atomic<DWORD> m_bClosing;
    CRWLock m_rwLock;
    CORE_EXCEPTION_CFG m_struException GUARDED_BY(m_rwLock);
};

}  // namespace Kavrin

#endif

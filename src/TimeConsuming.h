// Time-consumption probes: up to eight tags per probe collect the sum and the count
// of measured durations; every 5 s one log line gives each tag's count and average,
// and the sums start afresh. All probes of the table share one timer proxy.
#ifndef TIME_CONSUMING_H
#define TIME_CONSUMING_H

#include <atomic>

#include "QMT.h"
#include "kavrin/MemberBase.h"

#define TIME_CONSUMING_MAX_TAGS 8
#define TIME_CONSUMING_NAME_MAX 255
#define TIME_CONSUMING_MGR_MEMBERS 64
#define TIME_CONSUMING_INTERVAL_MS 5000

// Start record of a probe.
typedef struct TIME_CONSUMING_PARAM {
    DWORD dwTagNum;      // 1 to 8
    DWORD dwValue;       // not 0; kept with the probe
    const char* szName;  // 1 to 255 characters, heads the probe's log line
} TIME_CONSUMING_PARAM;

namespace Kavrin {

class CTimeConsumingMgr;

class CTimeConsuming : public CMemberBase {
public:
    explicit CTimeConsuming(CTimeConsumingMgr* pMgr);
    ~CTimeConsuming() override;

    // ullStartParam: the TIME_CONSUMING_PARAM*.
    BOOL Start(uint64_t ullStartParam) override;
    BOOL Stop() override;

    // One duration of a tag (0-based); atomic. TRUE for a tag in use.
    BOOL AddTime(DWORD dwTag, DWORD dwMs);
    // Durations of tags 0..iCount-1; negative entries are skipped.
    BOOL AddTimes(const int32_t* pTimes, int32_t iCount);

    // Writes the line of the period and starts the sums afresh; the timer proxy's callback.
    static int32_t LogCallBack(void* pUser);

private:
    void Clear();

    CTimeConsumingMgr* m_pMgr;
    DWORD m_dwTagNum;
    std::atomic<DWORD> m_dwTagTime[TIME_CONSUMING_MAX_TAGS];
    std::atomic<DWORD> m_dwTagCount[TIME_CONSUMING_MAX_TAGS];
    DWORD m_dwValue;
    char* m_szName;
    DWORD m_dwNameLen;
};

class CTimeConsumingMgr : public CMemberMgrBase {
public:
    explicit CTimeConsumingMgr(DWORD dwMembers = TIME_CONSUMING_MGR_MEMBERS);
    ~CTimeConsumingMgr() override;

    BOOL CheckResource() override;
    CMemberBase* NewMemoryObject(uint64_t ullCreateParam) override;

    // The probe's handle, -1 on failure.
    int32_t CreateProbe(const TIME_CONSUMING_PARAM* pParam);
    void DestroyProbe(int32_t iHandle);

    int32_t GetProxyID() const { return m_iProxyID; }

private:
    DWORD m_bInit;
    int32_t m_iProxyID;
};

}  // namespace Kavrin

#endif

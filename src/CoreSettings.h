// The core's single-valued settings: the limits of the initial configuration, the
// time-outs, switches and hooks the host may change while the library runs. Each is
// read and written on its own, with no lock. The record-valued configuration (thread
// pools, port ranges, proxies, the log callback, memory-pool parameters) stays with
// the control, under its configuration lock.
#ifndef CORE_SETTINGS_H
#define CORE_SETTINGS_H

#include <atomic>

#include "QMT.h"
#include "CoreConfig.h"

namespace Kavrin {

class CCoreSettings {
public:
    CCoreSettings() { Reset(); }
    // Every setting back to its default.
    void Reset();

    // dwMaxMqttConnection 0: the default limit.
    void SetAbility(DWORD dwMaxMqttConnection, DWORD dwFrameBudgetMB, DWORD dwFrameTimeOut, DWORD dwOutputCapKB);
    // Zeroes the record first.
    void GetAbility(CORE_ABILITY_CFG* pOut) const;
    void SetNoMemPool(DWORD bNoMemPool) { m_bNoMemPool.store(bNoMemPool); }
    DWORD IsUseMemPool() const { return m_bNoMemPool.load() ? 0 : 1; }

    // The time-out is held within its bounds.
    void SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond);
    void GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond) const;
    // Never below the least receive time-out.
    void SetRecvTimeOut(DWORD dwTimeOut);
    DWORD GetRecvTimeOut() const { return m_dwRecvTimeOut.load(); }
    void SetUseNagle(DWORD dwUse) { m_bUseNagle.store(dwUse); }
    DWORD GetUseNagle() const { return m_bUseNagle.load(); }
    void SetAsyncIO(DWORD dwUse) { m_bUseAsyncIO.store(dwUse); }
    DWORD IsUseAsyncIO() const { return m_bUseAsyncIO.load(); }
    void SetModeSwitch(DWORD dwSwitch) { m_dwModeSwitch.store(dwSwitch); }
    DWORD GetModeSwitch() const { return m_dwModeSwitch.load(); }
    void SetUsePortMulti(DWORD dwUse) { m_bUsePortMulti.store(dwUse); }
    DWORD IsUsePortMulti() const { return m_bUsePortMulti.load(); }
    void SetCharConvert(CORE_CHAR_CONVERT_FN fnConvert) { m_fnCharConvert.store(fnConvert); }
    CORE_CHAR_CONVERT_FN GetCharConvert() const { return m_fnCharConvert.load(); }
    void SetLogFileReserve(WORD wReserve) { m_wLogFileReserve.store(wReserve); }
    WORD GetLogFileReserve() const { return m_wLogFileReserve.load(); }

private:
    std::atomic<DWORD> m_dwMaxMqttConnection;
    std::atomic<DWORD> m_dwMqttFrameBudgetMB;
    std::atomic<DWORD> m_dwMqttFrameTimeOut;
    std::atomic<DWORD> m_dwMqttOutputCapKB;
    std::atomic<DWORD> m_bNoMemPool;
    std::atomic<DWORD> m_dwConnectTimeOut;
    std::atomic<DWORD> m_dwConnectSecond;
    std::atomic<DWORD> m_dwRecvTimeOut;
    std::atomic<DWORD> m_bUseNagle;
    std::atomic<DWORD> m_bUseAsyncIO;
    std::atomic<DWORD> m_dwModeSwitch;
    std::atomic<DWORD> m_bUsePortMulti;
    std::atomic<CORE_CHAR_CONVERT_FN> m_fnCharConvert;
    std::atomic<WORD> m_wLogFileReserve;
};

}  // namespace Kavrin

#endif

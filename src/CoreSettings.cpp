/*
 * Holds each setting in its own atomic, so a single value is read whole while a group, such as the
 * four ability limits, is written and read one member at a time. Input is replaced or clamped
 * before it is stored, which lets the getters return what they load without checking it again.
 */
#include "CoreSettings.h"

#include <cstring>

namespace Kavrin {

void CCoreSettings::Reset()
{
    // The first zero becomes the default connection limit; the other three are stored as zero.
    SetAbility(0, 0, 0, 0);
    m_bNoMemPool.store(0);
    m_dwConnectTimeOut.store(COREBASE_DEFAULT_CONNECT_TIMEOUT);
    m_dwConnectSecond.store(COREBASE_DEFAULT_CONNECT_TIMEOUT_SECOND);
    m_dwRecvTimeOut.store(COREBASE_DEFAULT_RECV_TIMEOUT);
    m_bUseNagle.store(0);
    m_bUseAsyncIO.store(1);
    m_dwModeSwitch.store(0);
    m_bUsePortMulti.store(0);
    m_fnCharConvert.store(nullptr);
    m_wLogFileReserve.store(0);
}

void CCoreSettings::SetAbility(DWORD dwMaxMqttConnection, DWORD dwFrameBudgetMB, DWORD dwFrameTimeOut,
                               DWORD dwOutputCapKB)
{
    m_dwMaxMqttConnection.store(dwMaxMqttConnection == 0 ? COREBASE_DEFAULT_MAX_MQTT_CONNECTION : dwMaxMqttConnection);
    m_dwMqttFrameBudgetMB.store(dwFrameBudgetMB);
    m_dwMqttFrameTimeOut.store(dwFrameTimeOut);
    m_dwMqttOutputCapKB.store(dwOutputCapKB);
}

void CCoreSettings::GetAbility(CORE_ABILITY_CFG* pOut) const
{
    // Clears whatever the four assignments below do not cover, padding included.
    memset(pOut, 0, sizeof(*pOut));
    pOut->dwMaxMqttConnection = m_dwMaxMqttConnection.load();
    pOut->dwMqttFrameBudgetMB = m_dwMqttFrameBudgetMB.load();
    pOut->dwMqttFrameTimeOut = m_dwMqttFrameTimeOut.load();
    pOut->dwMqttOutputCapKB = m_dwMqttOutputCapKB.load();
}

void CCoreSettings::SetConnectTimeOut(DWORD dwTimeOut, DWORD dwSecond)
{
    // Only the time-out is clamped; dwSecond is stored as given.
    if (dwTimeOut < COREBASE_MIN_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MIN_CONNECT_TIMEOUT;
    if (dwTimeOut > COREBASE_MAX_CONNECT_TIMEOUT) dwTimeOut = COREBASE_MAX_CONNECT_TIMEOUT;
    m_dwConnectTimeOut.store(dwTimeOut);
    m_dwConnectSecond.store(dwSecond);
}

void CCoreSettings::GetConnectTimeOut(DWORD* pTimeOut, DWORD* pSecond) const
{
    // Either pointer may be null when the caller wants just one value.
    if (pTimeOut != nullptr) *pTimeOut = m_dwConnectTimeOut.load();
    if (pSecond != nullptr) *pSecond = m_dwConnectSecond.load();
}

void CCoreSettings::SetRecvTimeOut(DWORD dwTimeOut)
{
    // There is a floor but no ceiling.
    m_dwRecvTimeOut.store(dwTimeOut < COREBASE_MIN_RECV_TIMEOUT ? COREBASE_MIN_RECV_TIMEOUT : dwTimeOut);
}

}  // namespace Kavrin

// Shared by the tests of the listen servers, the intake and the dispatch: a server
// link double that delivers data messages the way the MQTT server link does and
// records what the listener sends and closes, a host that records every callback,
// and a fixture with an initialised library.
#ifndef ALARM_SERVER_TEST_UTIL_H
#define ALARM_SERVER_TEST_UTIL_H

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Base/GlobalCtrl/CoreAMSGlobalCtrl.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "MIRP_AMS_API.h"
#include "alarm/AlarmIntake.h"
#include "alarm/ListenServer.h"
#include "dered_test_support.h"

namespace alarmtest {

using Clock = std::chrono::steady_clock;

// Waits on a condition variable for a predicate, with a generous limit.
template <class Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred, int iMillis = 30000)
{
    // The predicate runs with mu held, so it may read the guarded members directly but must not
    // lock mu again. The result is the predicate's last value: false means the limit passed and
    // the condition still did not hold.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(iMillis), pred);
}

// Polls a value that changes without a notification (counters raised after a callback).
inline bool PollUntil(const std::function<bool()>& pred, int iMillis = 30000) { return dtest::WaitFor(pred, iMillis); }

// One ordered journal of what the host and the link double saw, so a test can ask
// whether an answer went out after the callback returned.
class Journal {
public:
    void Add(const std::string& strEvent)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.push_back(strEvent);
        m_cv.notify_all();
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // Returns a copy, so a test can walk the events while other threads keep adding to the
        // journal.
        return m_events;
    }
    size_t Count(const std::string& strEvent)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        size_t n = 0;
        // The comparison adds 0 or 1: for "send", "close", "send" the count of "send" is 2.
        for (auto& e : m_events) n += e == strEvent;
        return n;
    }
    bool WaitCount(const std::string& strEvent, size_t nCount, int iMillis = 30000)
    {
        // Counts in the predicate itself: Count would lock m_mu a second time on the same thread,
        // and std::mutex is not recursive.
        return WaitUntil(
            m_mu, m_cv,
            [&] {
                size_t n = 0;
                for (auto& e : m_events) n += e == strEvent;
                // At least nCount is enough, so a surplus event passes unnoticed here; a test that
                // needs the exact number must also check Count.
                return n >= nCount;
            },
            iMillis);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.clear();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

inline Journal& TheJournal()
{
    // FakeLink and Host both write to this one instance, which makes the order of their events
    // comparable. It outlives each test, so the fixture clears it in SetUp.
    static Journal journal;
    return journal;
}

struct SentData {
    int32_t iLinkHandle;
    DWORD dwAcceptHandle;
    BYTE byNaked;
    BYTE byMqttMsgType;
    // An own copy of the bytes, so it can be read after the sender's buffer is gone.
    std::string strData;
};

// The server-link double. Handles count up from 100 so that they differ from listen handles.
class FakeLink {
public:
    // The operations are plain functions without a context argument, so they have to find the
    // double through one process-wide instance.
    static FakeLink& Get()
    {
        static FakeLink link;
        return link;
    }
    static int32_t Create(const SERVER_LINK_COND* pCond) { return Get().DoCreate(pCond); }
    static void Destroy(DWORD dwHandle) { Get().DoDestroy(dwHandle); }
    static int32_t Send(DWORD dwHandle, const SERVER_LINK_SEND_PARAM* pParam) { return Get().DoSend(dwHandle, pParam); }
    static void Close(DWORD dwHandle, DWORD dwAccept) { Get().DoClose(dwHandle, dwAccept); }

    static const AMS_SERVER_LINK_OPS* Ops()
    {
        // Static, because the listener code is handed a pointer to the table and not a copy; the
        // address stays valid until the program ends.
        static const AMS_SERVER_LINK_OPS ops = {&Create, &Destroy, &Send,  &Close,
                                                nullptr, nullptr,  nullptr};  // PUBACKs through Send
        return &ops;
    }

    // Handles go on counting across a reset: if one test's last link was 102, the next test's
    // first is 103. A stale handle therefore finds no link instead of a new one.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_live.clear();
        m_sends.clear();
        m_closes.clear();
        m_bFailCreate = false;
        m_iSendResult = 37;
        m_fnOnDestroy = nullptr;
        m_bHoldCloses = false;
    }
    void FailCreate(bool bFail)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_bFailCreate = bFail;
    }
    void SetSendResult(int32_t iResult)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_iSendResult = iResult;
    }
    // While held, a close waits inside the link until released.
    void HoldCloses(bool bHold)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_bHoldCloses = bHold;
        // Wakes the closes parked in DoClose, which then test the flag again.
        m_cv.notify_all();
    }
    // Runs inside Destroy, before the link is gone (a link delivering a late message).
    void OnDestroy(std::function<void(const SERVER_LINK_COND&)> fn)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_fnOnDestroy = std::move(fn);
    }

    size_t LiveCount()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_live.size();
    }
    SERVER_LINK_COND Cond(int32_t iHandle)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // Throws std::out_of_range when the handle is not live. The pLocalIP of the returned copy
        // stays readable after the link is destroyed, because m_ips keeps its strings.
        return m_live.at(iHandle);
    }
    int32_t LastHandle()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // The handle handed out last, even if that link has since been destroyed; a failed create
        // does not move it. Before the first link it is 99.
        return m_iNext - 1;
    }
    std::vector<SentData> Sends()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_sends;
    }
    std::vector<std::pair<int32_t, DWORD>> Closes()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_closes;
    }
    bool WaitCloses(size_t n, int iMillis = 30000)
    {
        // Counts all closes since the last Reset, not those since this call, so a second wait
        // needs the higher total.
        return WaitUntil(
            m_mu, m_cv, [&] { return m_closes.size() >= n; }, iMillis);
    }
    bool WaitSends(size_t n, int iMillis = 30000)
    {
        return WaitUntil(
            m_mu, m_cv, [&] { return m_sends.size() >= n; }, iMillis);
    }

    // Delivers one message to the link's owner as the MQTT server link does: on the
    // calling thread, the message valid only during the call.
    int32_t Deliver(int32_t iHandle, SERVER_LINK_MSG* pMsg)
    {
        // The condition is copied out and the lock dropped before the callback runs. The callback
        // may send or close on the same thread, and both lock m_mu, so calling it under the lock
        // could deadlock.
        SERVER_LINK_COND struCond;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            auto it = m_live.find(iHandle);
            // An unknown or destroyed handle gives -1 without a callback; otherwise the result is
            // whatever the owner's callback returns.
            if (it == m_live.end()) return -1;
            struCond = it->second;
        }
        return struCond.fnDataCallBack(struCond.pUserData, pMsg);
    }

private:
    int32_t DoCreate(const SERVER_LINK_COND* pCond)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_bFailCreate) {
            CoreBase_SetLastError(CORE_ERR_PARAM);
            return -1;
        }
        const int32_t iHandle = m_iNext++;
        m_live[iHandle] = *pCond;
        // Copying the condition copies only the pointer to the address text, which belongs to the
        // caller. The text is kept in m_ips and the pointer redirected to it; a map never moves
        // its elements, so the pointer survives the creation of further links. A null address
        // becomes an empty string.
        m_ips[iHandle] = pCond->pLocalIP != nullptr ? pCond->pLocalIP : "";
        m_live[iHandle].pLocalIP = m_ips[iHandle].c_str();
        return iHandle;
    }
    void DoDestroy(DWORD dwHandle)
    {
        std::function<void(const SERVER_LINK_COND&)> fn;
        SERVER_LINK_COND struCond;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            auto it = m_live.find((int32_t)dwHandle);
            // Destroying an unknown handle, or the same one a second time, does nothing and leaves
            // no journal entry.
            if (it == m_live.end()) return;
            struCond = it->second;
            fn = m_fnOnDestroy;
        }
        // Runs unlocked and while the link is still in m_live, so the hook can call Deliver on
        // this handle and reach the owner. Erasing first would turn such a late message into -1.
        if (fn) fn(struCond);
        std::lock_guard<std::mutex> lock(m_mu);
        m_live.erase((int32_t)dwHandle);
        TheJournal().Add("link-destroyed");
    }
    int32_t DoSend(DWORD dwHandle, const SERVER_LINK_SEND_PARAM* pParam)
    {
        // The handle is not looked up, so a send on a destroyed link is recorded too. The
        // journal's own lock is taken inside this one; the journal never calls back into the link,
        // so the two cannot lock in opposite order.
        std::lock_guard<std::mutex> lock(m_mu);
        SentData sent;
        sent.iLinkHandle = (int32_t)dwHandle;
        sent.dwAcceptHandle = pParam->dwAcceptHandle;
        sent.byNaked = pParam->byNaked;
        sent.byMqttMsgType = pParam->byMqttMsgType;
        // Built from pointer and length, so zero bytes in the data are kept.
        sent.strData.assign(reinterpret_cast<const char*>(pParam->pData), pParam->dwDataLen);
        m_sends.push_back(sent);
        TheJournal().Add("send");
        m_cv.notify_all();
        // The preset result, whatever the length sent. The data was recorded before, so a test
        // that simulates a failing send still sees the attempt.
        return m_iSendResult;
    }
    void DoClose(DWORD dwHandle, DWORD dwAccept)
    {
        std::unique_lock<std::mutex> lock(m_mu);
        // Waiting releases m_mu, so a held close does not block sends, deliveries or the
        // HoldCloses(false) that ends it. The close is recorded only after the release.
        m_cv.wait(lock, [&] { return !m_bHoldCloses; });
        m_closes.emplace_back((int32_t)dwHandle, dwAccept);
        TheJournal().Add("close");
        m_cv.notify_all();
    }

    std::mutex m_mu;
    // Shared by waits for sends, for closes and for the end of a hold, which is why changes notify
    // all waiters.
    std::condition_variable m_cv;
    std::map<int32_t, SERVER_LINK_COND> m_live;
    std::map<int32_t, std::string> m_ips;
    std::vector<SentData> m_sends;
    std::vector<std::pair<int32_t, DWORD>> m_closes;
    int32_t m_iNext = 100;
    bool m_bFailCreate = false;
    bool m_bHoldCloses = false;
    int32_t m_iSendResult = 37;
    std::function<void(const SERVER_LINK_COND&)> m_fnOnDestroy;
};

// What one host callback received, copied while it ran.
struct Delivery {
    LONG iListenHandle = -1;
    // Tells which callback ran, not what it carried: a MIRP message that wraps a header fills
    // struHeader but leaves this false.
    bool bHeaderForm = false;
    // The three records are flat copies, so their pointers may dangle once the callback has
    // returned. Read the content from strInfo and strData.
    MIRP_AMS_ALARM_MSG struMsg{};
    KAVU_ALARM_HEADER struHeader{};
    WOBRI_ALARM_INFO struInfo{};
    bool bHasInfo = false;
    std::string strInfo;  // MIRP form: the bytes pAlarmInfo points to (header forms aside)
    std::string strData;  // header form: WOBRI pAlarmData bytes; or the header's pXmlBuf
    DWORD dwReport = 0;   // MIRP form, byAlarmType 0 with 4 bytes: the value
};

// Records every callback; an optional hook runs inside the callback.
class Host {
public:
    static Host& Get()
    {
        static Host host;
        return host;
    }
    static BOOL OnMirp(LONG iListenHandle, MIRP_AMS_ALARM_MSG* pMsg, void* pUser)
    {
        return Get().Record(iListenHandle, pMsg, nullptr, pUser);
    }
    static BOOL OnKavu(LONG iListenHandle, KAVU_ALARM_HEADER* pHeader, void* pUser)
    {
        return Get().Record(iListenHandle, nullptr, pHeader, pUser);
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_deliveries.clear();
        // Hooks often capture locals of a test by reference, so none may stay installed for the
        // next test.
        m_fnHook = nullptr;
    }
    void Hook(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_fnHook = std::move(fn);
    }
    std::vector<Delivery> Deliveries()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_deliveries;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_deliveries.size();
    }
    bool WaitCount(size_t n, int iMillis = 30000)
    {
        return WaitUntil(
            m_mu, m_cv, [&] { return m_deliveries.size() >= n; }, iMillis);
    }

private:
    // The order matters to waiting tests: "cb-enter", copying the arguments, the hook, storing the
    // delivery, "cb-exit". While a hook blocks, the delivery is not yet counted; a test that wants
    // to catch a callback in progress waits for "cb-enter".
    BOOL Record(LONG iListenHandle, MIRP_AMS_ALARM_MSG* pMsg, KAVU_ALARM_HEADER* pHeader, void* /*pUser*/)
    {
        TheJournal().Add("cb-enter");
        Delivery d;
        d.iListenHandle = iListenHandle;
        if (pMsg != nullptr) {
            d.struMsg = *pMsg;
            // Size and type must both match before pAlarmInfo is read as a header: a JSON payload
            // that happens to be as long as the header is still copied as plain bytes.
            const bool bHeader =
                pMsg->dwAlarmInfoLen == sizeof(KAVU_ALARM_HEADER) &&
                (pMsg->byDataType == MIRP_AMS_DATA_TYPE_HTTP || pMsg->byAlarmType == MIRP_AMS_ALARM_TYPE_DURNO);
            if (bHeader) {
                // From here on a wrapped header takes the same path as one passed by the header
                // callback.
                pHeader = static_cast<KAVU_ALARM_HEADER*>(pMsg->pAlarmInfo);
            } else if (pMsg->pAlarmInfo != nullptr) {
                d.strInfo.assign(static_cast<const char*>(pMsg->pAlarmInfo), pMsg->dwAlarmInfoLen);
                // The length check keeps dwReport at 0 for a report without a 4-byte value; such a
                // report has to be told apart by dwAlarmInfoLen.
                if (pMsg->byAlarmType == MIRP_AMS_ALARM_TYPE_REPORT && pMsg->dwAlarmInfoLen == 4)
                    memcpy(&d.dwReport, pMsg->pAlarmInfo, 4);
            }
        }
        if (pHeader != nullptr) {
            d.bHeaderForm = pMsg == nullptr;
            d.struHeader = *pHeader;
            if (pHeader->pXmlBuf != nullptr) d.strData.assign(pHeader->pXmlBuf, pHeader->dwXmlBufLen);
            // When the header has both an XML buffer and a WOBRI record with data, the record's
            // data replaces the XML in strData.
            if (pHeader->pAlarmInfo != nullptr && pHeader->dwAlarmInfoLen == sizeof(WOBRI_ALARM_INFO)) {
                d.bHasInfo = true;
                d.struInfo = *static_cast<WOBRI_ALARM_INFO*>(pHeader->pAlarmInfo);
                if (d.struInfo.pAlarmData != nullptr)
                    d.strData.assign(d.struInfo.pAlarmData, d.struInfo.dwAlarmDataLen);
            }
        }
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // The hook is copied and called without the lock, so it may block or use Host itself,
            // and several alarm threads can be inside it at once. Replacing the hook does not
            // affect a callback that already took its copy.
            fn = m_fnHook;
        }
        if (fn) fn();
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_deliveries.push_back(d);
            m_cv.notify_all();
        }
        // Written after the delivery is stored: whoever has seen "cb-exit" can read it. The
        // reverse does not hold, since WaitCount can return just before this entry is made.
        TheJournal().Add("cb-exit");
        return TRUE;
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Delivery> m_deliveries;
    std::function<void()> m_fnHook;
};

// A server-link message as the MQTT server link builds it.
inline SERVER_LINK_MSG Message(BYTE byType, int32_t iAccept, const char* pDevice)
{
    SERVER_LINK_MSG struMsg;
    // The zeroed record supplies the terminators: the copies below leave the last byte of each
    // field alone, so a longer name is cut and still terminated.
    memset(&struMsg, 0, sizeof(struMsg));
    struMsg.dwLinkType = SERVER_LINK_KIND_MQTT;
    struMsg.iPreviewHandle = -1;
    struMsg.iAcceptHandle = iAccept;
    struMsg.byMsgType = byType;
    strncpy(struMsg.szClientID, pDevice, sizeof(struMsg.szClientID) - 1);
    strncpy(struMsg.szPeerIP, "127.0.0.1", sizeof(struMsg.szPeerIP) - 1);
    struMsg.wPeerPort = 40000;
    return struMsg;
}

// A PUBLISH message; the payload stays owned by the caller.
inline SERVER_LINK_MSG Publish(int32_t iAccept, const char* pDevice, const std::string& strTopic,
                               const std::string& strPayload, WORD wMessageID = 1)
{
    SERVER_LINK_MSG struMsg = Message(AMS_MQTT_MSG_PUBLISH, iAccept, pDevice);
    strncpy(struMsg.szTopic, strTopic.c_str(), sizeof(struMsg.szTopic) - 1);
    // Points into strPayload, so a temporary payload lasts only for the full expression: pass the
    // message straight to Deliver, or keep the string in a variable.
    struMsg.pData = reinterpret_cast<BYTE*>(const_cast<char*>(strPayload.data()));
    struMsg.dwDataLen = (DWORD)strPayload.size();
    struMsg.dwMessageID = wMessageID;
    return struMsg;
}

// An initialised library whose listeners run over the server-link double. Thread counts
// of the alarm and close pools can be set before Init.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strDir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(0, chdir(m_strDir.c_str()));
        FakeLink::Get().Reset();
        Host::Get().Reset();
        TheJournal().Clear();
        // Has to happen before a test starts a listener, so that its link is created by the
        // double.
        NETDovek::CCoreAMSServer::SetServerLinkOps(FakeLink::Ops());
    }
    void TearDown() override
    {
        // A test may have initialised the library more than once; with a count of 2 this calls
        // Fini twice. A failing Fini ends the loop, which would otherwise spin forever. The double
        // stays installed until the library is down.
        while (NETDovek::GetAMSGlobalCtrl()->GetInitCount() > 0) {
            if (!MIRP_AMS_Fini()) break;
        }
        NETDovek::CCoreAMSServer::SetServerLinkOps(nullptr);
        Host::Get().Reset();
        ASSERT_EQ(0, chdir(DERED_TEST_BINARY_DIR));
    }

    // dwAlarmThreads / dwOffThreads 0 keep the defaults.
    void Init(DWORD dwAlarmThreads = 0, DWORD dwOffThreads = 0, BOOL bNoMemPool = FALSE)
    {
        if (bNoMemPool) {
            AMS_MEMPOOL_CFG struMem;
            memset(&struMem, 0, sizeof(struMem));
            struMem.bNoMemPool = 1;
            // A failed assertion leaves only this helper, not the test that called it.
            ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_MEMPOOL, &struMem));
        }
        if (dwAlarmThreads != 0 || dwOffThreads != 0) {
            AMS_THREAD_CFG struCfg;
            memset(&struCfg, 0, sizeof(struCfg));
            struCfg.dwAlarmThreadCount = dwAlarmThreads;
            struCfg.dwOffThreadCount = dwOffThreads;
            ASSERT_TRUE(MIRP_AMS_SetSDKInitCfg(CORE_AMS_INIT_CFG_THREAD, &struCfg));
        }
        // Every call switches asynchronous IO off. A test that needs it on sets it and calls
        // MIRP_AMS_Init directly.
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(MIRP_AMS_Init());
    }

    // Returns the listen handle, which tests check to be at least 0. The double opens no socket,
    // so the fixed default port cannot collide with a running service; over a real link, pass a
    // free port.
    LONG StartMirp(const char* pIP = "127.0.0.1", WORD wPort = 7660, DWORD dwTimeOut = 0)
    {
        MIRP_AMS_LISTEN_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        strncpy(struParam.szIP, pIP, sizeof(struParam.szIP) - 1);
        struParam.wPort = wPort;
        struParam.fnMsgCb = &Host::OnMirp;
        struParam.pUserData = this;
        struParam.dwTimeOut = dwTimeOut;
        return MIRP_AMS_StartListen(&struParam);
    }
    LONG StartNet(const char* pIP = "127.0.0.1", WORD wPort = 7660)
    {
        NET_DALARM_LISTEN_PARAM struParam;
        memset(&struParam, 0, sizeof(struParam));
        strncpy(struParam.szIP, pIP, sizeof(struParam.szIP) - 1);
        struParam.wPort = wPort;
        // Deliveries of this listener arrive with bHeaderForm set.
        struParam.fnMsgCb = &Host::OnKavu;
        struParam.pUserData = this;
        struParam.byProtocolType = 2;
        return NET_DALARM_StartListen(&struParam);
    }

    static NETDovek::CCoreAMSServerManager* Manager() { return NETDovek::GetAMSGlobalCtrl()->GetAMSServerManager(); }
    static DWORD Pending(LONG iListenHandle)
    {
        // Preset to a value no real count reaches, so a call that writes nothing is not mistaken
        // for an empty queue.
        DWORD dwCount = 0xFFFFFFFF;
        Manager()->GetPendingAlarmCount(iListenHandle, &dwCount);
        return dwCount;
    }
    static DWORD AlarmCount(LONG iListenHandle)
    {
        DWORD dwCount = 0xFFFFFFFF;
        Manager()->GetAlarmCount(iListenHandle, &dwCount);
        return dwCount;
    }
    // Goes to the link created last, so with several listeners a test must name the handle through
    // FakeLink. The message is taken by value, so the caller can deliver the same one again
    // unchanged.
    static int32_t Deliver(SERVER_LINK_MSG struMsg)
    {
        return FakeLink::Get().Deliver(FakeLink::Get().LastHandle(), &struMsg);
    }

    std::string m_strDir;
};

}  // namespace alarmtest

#endif

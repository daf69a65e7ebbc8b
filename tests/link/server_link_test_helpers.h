// Pieces shared by the server-link and MQTT server tests: a started core (thread
// mode or asynchronous IO), a log sink, an owner that records what a server link
// reports, and a small blocking MQTT device.
#ifndef SERVER_LINK_TEST_HELPERS_H
#define SERVER_LINK_TEST_HELPERS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ComInterfaceLog.h"
#include "Module/Log/LogService.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"
#include "link/mqtt/MqttServerSession.h"
#include "link/server/ServerLinkDef.h"
#include "link/server/ServerLinkInterface.h"
#include "mqtt_frame_builders.h"

namespace sltest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline Kavrin::CCoreGlobalCtrlBase* Ctrl() { return Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl(); }

using LogSink = dtest::LogSink;

// The core started for links: a receive thread per link, or asynchronous IO through
// the control's own manager (the way the alarm service runs).
class CoreFixture : public ::testing::Test {
protected:
    // dwCapacity: the MQTT session table (0 keeps the core's default).
    void StartCore(bool bAsync, DWORD dwCapacity = 0)
    {
        Ctrl()->SetAsyncIO(bAsync ? 1 : 0);
        if (dwCapacity != 0) {
            uint8_t byAbility[256] = {0};
            std::memcpy(byAbility, &dwCapacity, sizeof(dwCapacity));
            ASSERT_TRUE(CoreBase_SetSDKInitCfg(1, byAbility));
        }
        ASSERT_TRUE(CoreBase_Init());
        if (bAsync) {
            ASSERT_NE(nullptr, Kavrin::CCoreGlobalCtrlBase::GetAsyncLinkMgr());
        }
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(1);
        CoreBase_AddLogTag(5);
    }
    void TearDown() override
    {
        // The log's end tells why a test failed.
        if (HasFailure()) std::cerr << "---- last log lines ----\n" << m_sink.Tail(60);
        while (Ctrl()->GetInitCount() > 0) CoreBase_Fini();
        Ctrl()->SetAsyncIO(0);
    }

    LogSink m_sink;
};

// What the owner kept of one message (the record itself is valid during the call only).
struct Seen {
    DWORD dwMsgType = 0;
    DWORD dwLinkType = 0;
    int32_t iListenHandle = 0;
    int32_t iPreviewHandle = 0;
    int32_t iAcceptHandle = 0;
    BYTE byMsgType = 0;
    DWORD dwStatus = 0;
    std::string clientID;
    std::string userName;
    std::string topic;
    std::string peerIP;
    WORD wPeerPort = 0;
    DWORD dwMessageID = 0;
    BYTE byCipher = 0;
    bool bHasAnswer = false;
    bool bHasLinkAnswer = false;
    QMT_SOCKET sock = QMT_INVALID_SOCKET;
    Bytes data;
};

// An owner of a server link: records every message, answers the key search with its
// key, and runs an optional hook inside the callback.
class Owner {
public:
    Owner() { std::memset(&m_key, 0, sizeof(m_key)); }
    void SetKey(const uint8_t* pKey16, const uint8_t* pIV16, BYTE byCipher = 0)
    {
        std::memcpy(m_key.bySessionKey, pKey16, 16);
        std::memcpy(m_key.byIV, pIV16, 16);
        m_key.byCryptoType = byCipher;
        m_bKey = true;
    }
    static int32_t Cb(void* pUser, SERVER_LINK_MSG* pMsg) { return static_cast<Owner*>(pUser)->On(pMsg); }

    int32_t On(SERVER_LINK_MSG* pMsg)
    {
        if (pMsg->dwLinkType == SERVER_LINK_KIND_MQTT && pMsg->byMsgType == MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH &&
            m_bKey && pMsg->fnSessionSetInfo != nullptr) {
            AMS_SESSION_KEY_ANSWER struKey = m_key;
            m_iKeyAnswer =
                pMsg->fnSessionSetInfo(MQTT_CMD_SETINFO_SESSIONKEY, &struKey, sizeof(struKey), pMsg->pSessionUser);
        }
        if (pMsg->byMsgType == m_iUnrecordedType.load()) return m_iResult.load();
        Seen s;
        s.dwMsgType = pMsg->dwMsgType;
        s.dwLinkType = pMsg->dwLinkType;
        s.iListenHandle = pMsg->iListenHandle;
        s.iPreviewHandle = pMsg->iPreviewHandle;
        s.iAcceptHandle = pMsg->iAcceptHandle;
        s.byMsgType = pMsg->byMsgType;
        s.dwStatus = pMsg->dwStatus;
        s.clientID.assign(pMsg->szClientID, strnlen(pMsg->szClientID, sizeof(pMsg->szClientID)));
        s.userName.assign(reinterpret_cast<const char*>(pMsg->byExtra),
                          strnlen(reinterpret_cast<const char*>(pMsg->byExtra), sizeof(pMsg->byExtra)));
        s.topic.assign(pMsg->szTopic, strnlen(pMsg->szTopic, sizeof(pMsg->szTopic)));
        s.peerIP.assign(pMsg->szPeerIP, strnlen(pMsg->szPeerIP, sizeof(pMsg->szPeerIP)));
        s.wPeerPort = pMsg->wPeerPort;
        s.dwMessageID = pMsg->dwMessageID;
        s.byCipher = pMsg->byCipher;
        s.bHasAnswer = pMsg->fnSessionSetInfo != nullptr;
        s.bHasLinkAnswer = pMsg->fnServerLinkSetInfo != nullptr;
        s.sock = pMsg->sock;
        if (pMsg->pData != nullptr && pMsg->dwDataLen > 0) s.data.assign(pMsg->pData, pMsg->pData + pMsg->dwDataLen);
        {
            // Kept as the producer made it, before the hook may write into it.
            std::lock_guard<std::mutex> g(m_mu);
            m_seen.push_back(std::move(s));
            m_cv.notify_all();
        }
        return m_fnHook ? m_fnHook(pMsg) : m_iResult.load();
    }

    // Waits until n messages matched pred; returns the matching ones.
    std::vector<Seen> WaitFor(const std::function<bool(const Seen&)>& pred, size_t n = 1, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> g(m_mu);
        std::vector<Seen> out;
        m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            out.clear();
            for (auto& s : m_seen)
                if (pred(s)) out.push_back(s);
            return out.size() >= n;
        });
        return out;
    }
    std::vector<Seen> WaitMqtt(BYTE byType, size_t n = 1, int timeoutMs = 30000)
    {
        return WaitFor([byType](const Seen& s) { return s.byMsgType == byType; }, n, timeoutMs);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_seen.size();
    }

    std::atomic<int32_t> m_iResult{1};
    // Messages of this type are answered and not recorded (a flood of them would fill memory).
    std::atomic<int> m_iUnrecordedType{-1};
    std::atomic<int32_t> m_iKeyAnswer{-2};
    std::function<int32_t(SERVER_LINK_MSG*)> m_fnHook;

private:
    bool m_bKey = false;
    AMS_SESSION_KEY_ANSWER m_key;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
};

using mqttframe::Frame;
using mqttframe::PublishFrame;
using mqttframe::PutLen;
using mqttframe::PutStr;
using mqttframe::PutU16;

// Devices always name a user.
inline Bytes ConnectFrame(const std::string& clientID, const std::string& userName = "dev-user",
                          uint16_t wKeepAlive = 60)
{
    Bytes body;
    PutStr(body, "MQTT");
    body.push_back(4);     // protocol level
    body.push_back(0x82);  // user name, clean session
    PutU16(body, wKeepAlive);
    PutStr(body, clientID);
    PutStr(body, userName);
    return Frame(0x10, body);
}

// A device over one blocking TCP socket.
class Device {
public:
    ~Device() { Close(); }
    bool Connect(uint16_t wPort)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    bool Send(const Bytes& b) { return dtest::SendAll(m_fd, b.data(), b.size()); }
    // Reads exactly n bytes; false on time-out, error or close.
    bool ReadN(uint8_t* p, size_t n, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t got = 0;
        while (got < n) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return false;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, left) <= 0) return false;
            ssize_t r = ::recv(m_fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    bool ReadFrame(uint8_t* pHeader, Bytes* pBody, int timeoutMs = 10000)
    {
        if (!ReadN(pHeader, 1, timeoutMs)) return false;
        uint32_t len = 0, mult = 1;
        for (int i = 0; i < 4; i++) {
            uint8_t d;
            if (!ReadN(&d, 1, timeoutMs)) return false;
            len += (d & 0x7F) * mult;
            mult *= 128;
            if ((d & 0x80) == 0) break;
        }
        pBody->assign(len, 0);
        return len == 0 || ReadN(pBody->data(), len, timeoutMs);
    }
    // CONNECT and its CONNACK.
    bool Handshake(const std::string& clientID)
    {
        if (!Send(ConnectFrame(clientID))) return false;
        uint8_t h = 0;
        Bytes body;
        if (!ReadFrame(&h, &body)) {
            std::cerr << "Handshake " << clientID << ": no CONNACK\n";
            return false;
        }
        if (h == 0x20 && body.size() == 2 && body[1] == 0) return true;
        std::cerr << "Handshake " << clientID << ": frame " << (int)h << " of " << body.size() << " bytes\n";
        return false;
    }
    // Connected and past the handshake.
    bool Join(uint16_t wPort, const std::string& clientID) { return Connect(wPort) && Handshake(clientID); }
    // True once the peer closed (or reset) the connection within the time.
    bool WaitClosed(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return false;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, left) <= 0) return false;
            uint8_t b[256];
            ssize_t r = ::recv(m_fd, b, sizeof(b), 0);
            if (r <= 0) return true;
        }
    }
    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

using dtest::Hex;

inline void WriteFile(const std::string& path, const Bytes& b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// AES-128-CBC with PKCS#7 padding by the openssl command.
inline Bytes OpensslEncrypt(const std::string& dir, const Bytes& plain, const uint8_t* pKey, const uint8_t* pIV)
{
    const std::string in = dir + "/plain.bin", out = dir + "/cipher.bin";
    WriteFile(in, plain);
    const std::string cmd =
        "openssl enc -aes-128-cbc -K " + Hex(pKey, 16) + " -iv " + Hex(pIV, 16) + " -in " + in + " -out " + out;
    if (dtest::RunCommand(cmd) != 0) return {};
    return dtest::ReadFileBytes(out);
}

// A zeroed MQTT server-link condition on 127.0.0.1.
inline SERVER_LINK_COND MqttCond(uint16_t wPort, Owner* pOwner, DWORD dwRecvTimeOut = 30000)
{
    SERVER_LINK_COND c;
    std::memset(&c, 0, sizeof(c));
    c.pLocalIP = "127.0.0.1";
    c.wPort = wPort;
    c.byProType = SERVER_LINK_PRO_MQTT;
    c.dwRecvTimeOut = dwRecvTimeOut;
    c.dwSendMult = 0x400000;
    c.dwRecvMult = 0x400000;
    c.fnDataCallBack = &Owner::Cb;
    c.pUserData = pOwner;
    return c;
}

inline const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline const uint8_t kIV[16] = {0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08,
                                0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

}  // namespace sltest

#endif

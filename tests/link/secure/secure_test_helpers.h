// Pieces of the secure listen and end-to-end tests: the python device, a listener made
// through the flat functions with an owner that records what it is given, and records
// injected into a listener as the transport would hand them.
#ifndef SECURE_TEST_HELPERS_H
#define SECURE_TEST_HELPERS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "dered_log_sink.h"
#include "dered_test_support.h"
#include "link/secure/SecureInterface.h"
#include "link/secure/SecureLinkMgr.h"
#include "../link_test_helpers.h"
#include "rudp/QZUdpInterface.h"

namespace securetest {

using Bytes = std::vector<uint8_t>;
using linktest::Proc;

inline std::string DeviceScript() { return std::string(DERED_TEST_SOURCE_DIR) + "/link/secure/secure_device.py"; }

inline std::string HexOf(const Bytes& b) { return dtest::Hex(b); }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The python device's output, one vector of words per line.
inline std::vector<std::vector<std::string>> RunDevice(std::vector<std::string> args)
{
    std::vector<std::string> argv = {dtest::Python3(), DeviceScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p(argv);
    std::vector<std::vector<std::string>> out;
    for (std::string l = p.Line(); !l.empty(); l = p.Line()) {
        std::istringstream in(l);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        out.push_back(words);
    }
    return out;
}

struct Delivery {
    uint32_t iHandle;
    Bytes data;
    std::string token;
    std::string addr;
    WORD port;
};

// Records every delivery; for secure ones answers status 100 (when asked) and sends
// "ok:" + content back through the session from inside the callback.
struct Owner {
    std::mutex mu;
    std::vector<Delivery> got;
    DWORD dwListen = 0;
    std::atomic<bool> confirm{true};
    std::atomic<bool> reply{false};
    std::atomic<bool> destroy{false};

    static void Cb(uint32_t h, Kavrin::SECURE_RECV_DATA* r, void* user)
    {
        auto* self = static_cast<Owner*>(user);
        {
            std::lock_guard<std::mutex> g(self->mu);
            self->got.push_back({h, Bytes(r->pData, r->pData + r->dwDataLen),
                                 std::string(r->szDeviceToken, strnlen(r->szDeviceToken, 16)), r->szAddr, r->wPort});
        }
        if (h == (uint32_t)-1) return;
        if (self->confirm) r->dwStatus = 100;
        if (self->destroy) r->dwDestroySession = 1;
        if (self->reply) {
            Bytes out = Text("ok:");
            out.insert(out.end(), r->pData, r->pData + r->dwDataLen);
            // The peer's own address: a raw-datagram peer is answered on the listen socket.
            QZUDP_ADDR to{};
            memcpy(to.szIP, r->szAddr, strnlen(r->szAddr, sizeof(to.szIP) - 1));
            to.wPort = r->wPort;
            Kavrin::SECURE_SEND_DATA s{};
            s.pstSockAddr = &to;
            s.iSessionID = (int32_t)h;
            s.dwCommand = 0x3001;
            s.dwSequence = 7;
            s.pData = out.data();
            s.dwDataLen = (uint32_t)out.size();
            Interim_SecureServSendTo(self->dwListen, &s);
        }
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
    std::vector<Delivery> Copy()
    {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
};

// A listener bound to 127.0.0.1 through the flat functions.
struct Listener {
    int32_t L = -1;
    uint16_t port = 0;
    explicit Listener(Owner* pOwner)
    {
        BYTE block[40] = {};
        L = Interim_SecureCreate(block, 0, 0);
        if (L < 0) return;
        pOwner->dwListen = (DWORD)L;
        Interim_SecureServSetRecvFun((DWORD)L, &Owner::Cb, pOwner);
        port = dtest::FreePort(true);
        QZUDP_ADDR a{};
        strcpy(a.szIP, "127.0.0.1");
        a.wPort = port;
        if (!Interim_SecureBind((DWORD)L, &a)) port = 0;
    }
    ~Listener()
    {
        if (L >= 0) Interim_SecureClose((DWORD)L);
    }
    Kavrin::CSecureLinkListenSession* Session() const
    {
        return dynamic_cast<Kavrin::CSecureLinkListenSession*>(Kavrin::GetSecureListenMgr()->GetMember(L));
    }
    DWORD Peers() const { return Session()->GetPeerCount(); }
    // The lowest secure handle among this listener's peers, -1 when none.
    int32_t FirstPeer() const
    {
        for (int32_t i = 0; i < SECURE_MGR_MEMBERS; i++) {
            if (Session()->OwnsSession(i)) return i;
        }
        return -1;
    }
    // A record as the transport would hand it.
    void Inject(DWORD dwType, DWORD dwStatus, int32_t iHandle, const std::string& addr, WORD wPort,
                const Bytes& data) const
    {
        QZUDP_RECV_DATA r{};
        r.enumDataType = dwType;
        r.dwMsgType = dwStatus;
        r.iQZUDPHandle = iHandle;
        strncpy(r.szIP, addr.c_str(), sizeof(r.szIP) - 1);
        r.wPort = wPort;
        Bytes copy = data;
        r.pData = copy.empty() ? nullptr : copy.data();
        r.dwDataLen = (DWORD)copy.size();
        Kavrin::CSecureLinkListenSession::QZUDPRecvDataCallback(Session(), &r);
    }
};

inline Bytes SuiteHello()
{
    Bytes b(36, 0);
    memcpy(b.data(), "QJSC", 4);
    b[5] = 36;
    for (int i = 0; i < 3; i++) b[11 + 4 * i] = 1;
    return b;
}

// A started core whose log lines reach a sink, tag 7 on.
class SecureCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ASSERT_TRUE(CoreBase_Init());
        ASSERT_TRUE(CoreBase_SetLogCallBack(3, &dtest::LogSink::Cb, &m_sink));
        CoreBase_AddLogTag(7);
    }
    void TearDown() override
    {
        Kavrin::CSecureLinkListenSession::SetClock(nullptr);
        CoreBase_SetLogCallBack(3, nullptr, &m_sink);
        CoreBase_Fini();
    }
    dtest::LogSink m_sink;
};

}  // namespace securetest

#endif

// Harness of the MQTT session tests: a small session table whose sessions use a
// timer proxy of the test's own, a TCP listener whose accepted sockets become
// sessions, an owner that records every message and answers key searches, a raw
// client for exact frames, and the openssl command line as the reference cipher.
#ifndef MQTT_SESSION_HARNESS_H
#define MQTT_SESSION_HARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "TimerProxy.h"
#include "dered_test_support.h"
#include "kavrin/MemberBase.h"
#include "link/stream/AsyncManager.h"
#include "link/stream/LinkAsyncIO.h"
#include "link/mqtt/MqttServerSession.h"
#include "mqtt_test_helpers.h"

namespace mqtttest {

// A session whose watchdog runs on the test's proxy.
class TestSession : public Kavrin::CMqttServerSession {
public:
    // Shared by all sessions of the process. The harness sets it once the timer proxy exists and
    // puts it back to -1 in Stop, so a session started outside that span gets -1.
    static std::atomic<int32_t> s_iProxyID;
    int32_t GetHeartbeatProxyID() override { return s_iProxyID.load(); }
};
// Inline, so that several test sources can include this header and still share one definition.
inline std::atomic<int32_t> TestSession::s_iProxyID{-1};

class TestSessionMgr : public Kavrin::CMemberMgrBase {
public:
    explicit TestSessionMgr(DWORD dwNum = 64) : CMemberMgrBase(dwNum) {}
    ~TestSessionMgr() override = default;
    // The argument is ignored. The pool index goes to an operator new that takes it, so a plain
    // new would not do the same here. As no other type is created, the casts in WithSession hold.
    Kavrin::CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) TestSession(); }
    // Runs fn on the session under its write lock, as the flat functions do.
    template <class F>
    auto WithSession(int32_t iIndex, F fn) -> decltype(fn(static_cast<TestSession*>(nullptr)))
    {
        using R = decltype(fn(static_cast<TestSession*>(nullptr)));
        // R{} stands for "no such session", so fn should return something that differs from it
        // when the caller must tell the two apart. Stop does this with 1 against 0. R cannot be
        // void.
        if (!LockMember(iIndex)) return R{};
        auto* p = static_cast<TestSession*>(GetMember(iIndex));
        // An index can be locked and still hold no member, so the null case skips fn but still
        // goes through the unlock below. fn has to return normally for that unlock to be reached.
        R r = p != nullptr ? fn(p) : R{};
        UnlockMember(iIndex);
        return r;
    }
};

// One message as the owner saw it.
struct Seen {
    // The defaults matter: a field that On does not fill, such as strWill for a message other than
    // CONNECT, keeps its initial value.
    DWORD dwIndex = 0;
    DWORD dwType = 0;
    DWORD dwStats = 0;
    std::string strData;
    // Tells a null data pointer from data of length 0, since strData is empty in both cases. It is
    // also the only trace of the data of a well-formed CONNECT, which is unpacked into the will
    // fields instead.
    bool bDataNull = true;
    std::string strClientID, strUserName, strTopic, strPeerAddr, strLocalAddr;
    WORD wPeerPort = 0, wLocalPort = 0;
    DWORD dwMessageID = 0;
    DWORD dwSubscribed = 0;
    BYTE byCipher = 0, byUserTag = 0;
    bool bSetInfo = false;
    // True when the text array of the message holds a terminating zero within its own size.
    bool bTermID = false, bTermUser = false, bTermTopic = false, bReservedZero = false;
    // MSG_CONNECT
    bool bWillNull = true;
    std::string strWill;
    WORD wKeepAlive = 0;
    // Bytes the device's socket held when the message was posted (-1: not probed).
    int iDeviceBytes = -1;
};

inline Bytes HexToBytes(const std::string& hex)
{
    // Works on pairs of digits, so "0aff" gives 0x0A, 0xFF and an odd last digit is dropped. A
    // pair such as "zz" makes std::stoi throw.
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

inline std::string BytesToHex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        // High half first: 0xA7 gives index 10, 'a', then index 7, '7'. The digits are lower case,
        // which matters when the result is compared as text.
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The key record an owner hands over (command 4).
inline AMS_SESSION_KEY_ANSWER MakeKey(const std::string& keyHex, const std::string& ivHex, BYTE byCipher)
{
    AMS_SESSION_KEY_ANSWER k;
    // Clears the whole record first, so a key shorter than its field is followed by zeros.
    memset(&k, 0, sizeof(k));
    // The copies below do not check lengths: the key must fit bySessionKey, and the IV needs at
    // least 32 hex digits because 16 bytes are read from it.
    Bytes key = HexToBytes(keyHex), iv = HexToBytes(ivHex);
    memcpy(k.bySessionKey, key.data(), key.size());
    k.byCryptoType = byCipher;
    memcpy(k.byIV, iv.data(), 16);
    memcpy(k.byIVCopy, iv.data(), 16);
    return k;
}

// Stands in for the application behind the sessions. Callbacks enter through Cb and are recorded
// by On, while the test thread waits on the condition variable and reads copies of the list.
class Owner {
public:
    // pUser must be the Owner itself; AcceptSession registers this function together with the
    // address of the harness's owner.
    static int32_t Cb(DWORD dwIndex, MQTT_SESSION_MSG* pMsg, void* pUser)
    {
        return static_cast<Owner*>(pUser)->On(dwIndex, pMsg);
    }

    int32_t On(DWORD dwIndex, MQTT_SESSION_MSG* m)
    {
        // Everything is copied into strings and plain values during the call, so a test can look
        // at it later without touching the buffers of the message.
        Seen s;
        s.dwIndex = dwIndex;
        s.dwType = m->dwType;
        s.dwStats = m->dwStats;
        s.bDataNull = m->pData == nullptr;
        // The size is checked before the data is taken as a connect record. A CONNECT of any other
        // size falls to the next branch and its raw bytes land in strData. Copying to a local also
        // avoids relying on the alignment of pData.
        if (m->dwType == MQTT_MSG_CONNECT && m->pData != nullptr && m->dwDataLen == sizeof(MQTT_CONNECT_INFO)) {
            MQTT_CONNECT_INFO ci;
            memcpy(&ci, m->pData, sizeof(ci));
            s.bWillNull = ci.pWillMessage == nullptr;
            if (ci.pWillMessage != nullptr)
                s.strWill.assign(reinterpret_cast<char*>(ci.pWillMessage), ci.wWillMessageLen);
            s.wKeepAlive = ci.wKeepAlive;
        } else if (m->pData != nullptr && m->dwDataLen > 0) {
            s.strData.assign(reinterpret_cast<char*>(m->pData), m->dwDataLen);
        }
        // Looks for the terminator before any text is read as a C string. User name and topic are
        // copied only when it was found and stay empty otherwise; client ID and addresses are cut
        // at the array size.
        s.bTermID = memchr(m->szClientID, 0, sizeof(m->szClientID)) != nullptr;
        s.bTermUser = memchr(m->szUserName, 0, sizeof(m->szUserName)) != nullptr;
        s.bTermTopic = memchr(m->szTopic, 0, sizeof(m->szTopic)) != nullptr;
        s.bReservedZero = true;
        for (BYTE b : m->byReserved) s.bReservedZero = s.bReservedZero && b == 0;
        s.strClientID.assign(m->szClientID, strnlen(m->szClientID, sizeof(m->szClientID)));
        if (s.bTermUser) s.strUserName = m->szUserName;
        if (s.bTermTopic) s.strTopic = m->szTopic;
        s.strPeerAddr.assign(m->szPeerAddr, strnlen(m->szPeerAddr, sizeof(m->szPeerAddr)));
        s.strLocalAddr.assign(m->szLocalAddr, strnlen(m->szLocalAddr, sizeof(m->szLocalAddr)));
        s.wPeerPort = m->wPeerPort;
        s.wLocalPort = m->wLocalPort;
        s.dwMessageID = m->dwMessageID;
        s.dwSubscribed = m->dwSubscribed;
        s.byCipher = m->byCipher;
        s.byUserTag = m->byUserTag;
        s.bSetInfo = m->fnSetInfo != nullptr && m->pSetInfoUser != nullptr;
        // Counts the bytes that wait unread on the device's socket at this moment. A test can so
        // tell whether an answer had reached the device before the message was posted. A failed
        // ioctl leaves -1.
        int fd = m_iProbeFd.load();
        if (fd >= 0) {
            int n = 0;
            if (ioctl(fd, FIONREAD, &n) == 0) s.iDeviceBytes = n;
        }

        int32_t iResult = 1;
        if (m->dwType == MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH) {
            // The lock covers only the lookup. When no key is found, the guard releases it at the
            // end of this block.
            std::unique_lock<std::mutex> g(m_mu);
            auto it = m_keys.find(s.strClientID);
            if (it != m_keys.end() && m->fnSetInfo != nullptr) {
                // A copy, because the map may change through SetKey once the lock is gone.
                AMS_SESSION_KEY_ANSWER k = it->second;
                // Released before calling into the session, so that a callback arriving meanwhile
                // can take the mutex to record its own message.
                g.unlock();
                m_iKeyAnswer = m->fnSetInfo(MQTT_CMD_SETINFO_SESSIONKEY, &k, sizeof(k), m->pSetInfoUser);
            } else {
                // The search is answered with 0 when the ID has no key or the message offers no
                // function to hand one over.
                iResult = 0;
            }
        }
        if (m->dwType == MQTT_MSG_PUBLISH) iResult = m_iPublishResult.load();
        // Runs without the mutex, so the hook may call Count or Of. The current message is not in
        // the list yet at this point.
        if (m_fnHook) m_fnHook(m);
        {
            std::lock_guard<std::mutex> g(m_mu);
            // Recorded last: when Wait sees a key search or a publish, its key answer and its hook
            // have already finished.
            m_seen.push_back(s);
        }
        m_cv.notify_all();
        return iResult;
    }

    void SetKey(const std::string& id, const AMS_SESSION_KEY_ANSWER& k)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_keys[id] = k;
    }

    size_t Count(DWORD dwType)
    {
        std::lock_guard<std::mutex> g(m_mu);
        size_t n = 0;
        for (auto& s : m_seen) n += s.dwType == dwType;
        return n;
    }
    // Counts from the start of the test, not from this call, because the list is never cleared.
    // After one publish was awaited, the next needs n = 2. Returns false when the time runs out.
    bool Wait(DWORD dwType, size_t n = 1, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
            size_t c = 0;
            for (auto& s : m_seen) c += s.dwType == dwType;
            return c >= n;
        });
    }
    std::vector<Seen> All()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_seen;
    }
    std::vector<Seen> Of(DWORD dwType)
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Seen> out;
        for (auto& s : m_seen)
            if (s.dwType == dwType) out.push_back(s);
        return out;
    }
    // The order is that of recording, so messages of several sessions can be interleaved.
    std::vector<DWORD> Types()
    {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<DWORD> out;
        for (auto& s : m_seen) out.push_back(s.dwType);
        return out;
    }

    std::atomic<int32_t> m_iPublishResult{1};
    // Set to the descriptor of a device to have On probe it; a negative value turns the probe off.
    std::atomic<int> m_iProbeFd{-1};
    // Keeps -99 until fnSetInfo has been called, which tells "never answered" from a result of the
    // session.
    std::atomic<int32_t> m_iKeyAnswer{-99};
    // Runs inside the callback (set before the session starts).
    std::function<void(MQTT_SESSION_MSG*)> m_fnHook;

private:
    // Guards m_seen and m_keys. The atomics above are read without it, and m_fnHook has no guard,
    // hence the rule to set it early.
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
    std::map<std::string, AMS_SESSION_KEY_ANSWER> m_keys;
};

// A device that speaks exact bytes.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connect(uint16_t wPort)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Sends small frames at once instead of letting Nagle's algorithm hold them back until
        // earlier data is acknowledged.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    bool Send(const Bytes& b) { return dtest::SendAll(m_fd, b.data(), b.size()); }
    // Exactly n bytes, or fewer when the time runs out or the peer closes.
    Bytes Recv(size_t n, int timeoutMs = 10000)
    {
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            // Computed anew in each round, so the timeout bounds the whole call and not each
            // piece: with 10000 ms, a first piece after 3000 ms leaves 7000 ms for the rest.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            uint8_t buf[65536];
            // Never asks for more than is still missing, so bytes of a following frame stay in the
            // socket for the next call.
            ssize_t r = ::recv(m_fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Nothing arrives within the time.
    bool Quiet(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        // Only a poll that times out counts as quiet. A closed connection also makes the socket
        // readable and gives false, which is where NoAnswer differs.
        if (poll(&p, 1, ms) == 0) return true;
        int n = 0;
        ioctl(m_fd, FIONREAD, &n);
        return false;
    }
    // No byte arrives within the time; the connection may end meanwhile (a session
    // that refused the device closes at once).
    bool NoAnswer(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) == 0) return true;
        char by = 0;
        // Peeking leaves an arrived byte for a later Recv. End of stream gives 0 and a reset gives
        // -1, and both mean that no answer came.
        return recv(m_fd, &by, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // The server ended the connection (EOF or reset) within the time.
    bool WaitClosed(int timeoutMs = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            // Data that arrives before the end is read and thrown away, since the end shows only
            // after it. Frames a test wants to check must be received before this call.
            uint8_t buf[4096];
            ssize_t r = ::recv(m_fd, buf, sizeof(buf), 0);
            if (r <= 0) return true;
        }
    }
    int Fd() const { return m_fd; }
    void Close()
    {
        if (m_fd >= 0) ::close(m_fd);
        // Makes a second Close, or the destructor after it, harmless to a descriptor that has
        // since got the same number.
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// The reference cipher: the openssl command line. cipher "aes-128-cbc" or "sm4-cbc".
inline Bytes OpensslEnc(const std::string& cipher, const std::string& keyHex, const std::string& ivHex, const Bytes& in,
                        bool bDecrypt, const std::string& dir)
{
    // Gives each call its own file names, ossl0, ossl1 and so on, so calls that share a directory
    // do not overwrite each other.
    static std::atomic<int> s_n{0};
    const std::string base = dir + "/ossl" + std::to_string(s_n++);
    {
        // The inner block closes the stream, which flushes the input to disk before openssl reads
        // it.
        std::ofstream f(base + ".in", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    // -K and -iv pass key and IV directly, so no password derivation or salt header is involved.
    // openssl applies its standard block padding, so 16 input bytes encrypt to 32.
    const std::string cmd = "openssl enc -" + cipher + (bDecrypt ? " -d" : "") + " -K " + keyHex + " -iv " + ivHex +
                            " -in " + base + ".in -out " + base + ".out 2>/dev/null";
    // A marker for failure. Two bytes can never equal CBC ciphertext, whose length is a multiple
    // of 16, so a comparison after encrypting fails visibly.
    if (dtest::RunCommand(cmd) != 0) return Bytes{0xDE, 0xAD};
    std::ifstream f(base + ".out", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A started core, a session table on a test proxy, a listener and an owner.
class SessionHarness {
public:
    // The alive timeout and the heartbeat go into the parameters of each session, the proxy period
    // into the timer proxy that all sessions share.
    struct Options {
        bool bAsync = false;
        DWORD dwAliveTimeOut = 60000;
        DWORD dwHeartbeat = 5000;
        DWORD dwProxyPeriod = 5000;
    };

    explicit SessionHarness(const Options& o) : m_opt(o) {}

    // Returns false (with a reason) when the core or the proxy could not start.
    bool Start(std::string* pWhy)
    {
        Kavrin::CCoreGlobalCtrlBase* pCtrl = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl();
        pCtrl->SetAsyncIO(m_opt.bAsync ? 1 : 0);
        if (!CoreBase_Init()) {
            // The comma expression stores the reason and then returns false. In thread mode there
            // is nothing to fall back to.
            if (!m_opt.bAsync) return *pWhy = "CoreBase_Init", false;
            // The core's control cannot make the asynchronous-IO manager (yet): start
            // without it, and let the links use a manager of the test's own.
            pCtrl->SetAsyncIO(0);
            if (!CoreBase_Init()) return *pWhy = "CoreBase_Init", false;
            m_pAsyncMgr = new Kavrin::CAsyncManager(8);
            Kavrin::CLinkAsyncIO::SetManagerForTest(m_pAsyncMgr);
            // Turned on only after the manager is registered, so links created from here on find
            // it.
            pCtrl->SetAsyncIO(1);
        }
        m_bInit = true;
        CoreBase_SetLogCallBack(3, &LogSink::Cb, &m_sink);
        CoreBase_AddLogTag(1);
        CoreBase_AddLogTag(5);
        TIMER_PROXY_PARAM p;
        memset(&p, 0, sizeof(p));
        p.dwTotalNum = 64;
        p.dwInterval = m_opt.dwProxyPeriod;
        p.byThreadNum = 4;
        p.byKeepThread = 1;
        m_iProxy = CoreBase_CreateTimerProxy(&p);
        if (m_iProxy < 0) return *pWhy = "CoreBase_CreateTimerProxy", false;
        // Must come before the first session is accepted, because sessions ask for this ID through
        // GetHeartbeatProxyID.
        TestSession::s_iProxyID = m_iProxy;
        m_pMgr = new TestSessionMgr(64);

        m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one; getsockname below reads back which it was.
        a.sin_port = 0;
        if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(m_listenFd, 64) != 0)
            return *pWhy = "listen", false;
        socklen_t len = sizeof(a);
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        m_wPort = ntohs(a.sin_port);
        return true;
    }

    // Takes things down in reverse order of use: sessions, their table, the timer proxy, the
    // listener, the asynchronous-IO manager, then the core. Each member returns to its initial
    // value, so a second call does nothing.
    void Stop()
    {
        if (m_pMgr != nullptr) {
            // The bound matches the table size given in Start. The lambda yields 1 for a live
            // session, while a free slot yields 0 from WithSession. Close runs after the lock is
            // released, as it takes the lock itself.
            for (int32_t i = 0; i < 64; ++i)
                if (m_pMgr->WithSession(i, [](TestSession*) { return 1; }) == 1) Close(i);
        }
        delete m_pMgr;
        m_pMgr = nullptr;
        if (m_iProxy >= 0) CoreBase_DestroryTimerProxy(static_cast<DWORD>(m_iProxy));
        m_iProxy = -1;
        TestSession::s_iProxyID = -1;
        if (m_listenFd >= 0) ::close(m_listenFd);
        m_listenFd = -1;
        if (m_pAsyncMgr != nullptr) {
            Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
            // Deleted while still registered, because completions delivered during its destruction
            // look the manager up; the pointer is cleared only afterwards.
            delete m_pAsyncMgr;
            Kavrin::CLinkAsyncIO::SetManagerForTest(nullptr);
            m_pAsyncMgr = nullptr;
        }
        if (m_bInit) {
            CoreBase_SetLogCallBack(3, nullptr, &m_sink);
            CoreBase_Fini();
        }
        m_bInit = false;
    }

    // Accepts one connection and starts a session on it; the session handle or -1.
    int32_t AcceptSession(int timeoutMs = 20000)
    {
        pollfd p{m_listenFd, POLLIN, 0};
        // Bounds the wait, as accept alone would block for ever when no device connects.
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        int s = accept(m_listenFd, nullptr, nullptr);
        if (s < 0) return -1;
        MQTT_SESSION_PARAM param;
        memset(&param, 0, sizeof(param));
        param.sockAccept = s;
        param.dwLinkTimeOut = 5000;
        param.dwAliveTimeOut = m_opt.dwAliveTimeOut;
        param.dwHeartbeatInterval = m_opt.dwHeartbeat;
        param.fnCB = &Owner::Cb;
        param.pUserData = &m_owner;
        param.iListenHandle = 3;
        // The parameters travel as an address in an integer and live only in this stack frame.
        int32_t h = m_pMgr->AllocIndex2(0, reinterpret_cast<uint64_t>(&param));
        // Without a session nobody else takes the socket, so it is closed here; after success it
        // is left to the session.
        if (h < 0) ::close(s);
        return h;
    }

    // Frees the session; without bWait the link does not wait for the device to
    // close first (the tests' devices rarely do).
    BOOL Close(int32_t h, bool bWait = false)
    {
        if (!bWait) {
            DWORD dwForce = 1;
            // The result is ignored: for a handle without a session fn is not run, and FreeIndex
            // then decides the return value.
            m_pMgr->WithSession(h,
                                [&](TestSession* p) { return p->SetInfo(MQTT_CMD_SETINFO_FORCE_CLOSE, &dwForce, 4); });
        }
        return m_pMgr->FreeIndex(h, TRUE);
    }

    template <class F>
    auto With(int32_t h, F fn)
    {
        return m_pMgr->WithSession(h, fn);
    }

    uint16_t Port() const { return m_wPort; }
    Owner& owner() { return m_owner; }
    LogSink& sink() { return m_sink; }
    TestSessionMgr* mgr() { return m_pMgr; }

private:
    Options m_opt;
    bool m_bInit = false;
    int32_t m_iProxy = -1;
    // This and the manager below are released by Stop, not by a destructor, so every Start needs a
    // Stop, even one that failed halfway.
    TestSessionMgr* m_pMgr = nullptr;
    Kavrin::CAsyncManager* m_pAsyncMgr = nullptr;
    int m_listenFd = -1;
    uint16_t m_wPort = 0;
    Owner m_owner;
    LogSink m_sink;
};

// Fixture over the harness; the parameter selects asynchronous IO.
class SessionTestBase : public ::testing::TestWithParam<bool> {
protected:
    // Derived fixtures override this for other timeouts. They should start from this result, or
    // the test parameter no longer selects the IO mode.
    virtual SessionHarness::Options Opt()
    {
        SessionHarness::Options o;
        o.bAsync = GetParam();
        return o;
    }
    void SetUp() override
    {
        m_h = std::make_unique<SessionHarness>(Opt());
        std::string why;
        ASSERT_TRUE(m_h->Start(&why)) << why;
        m_dir = dtest::TempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp failed, so Stop may meet a harness that is only
        // partly started. Its checks for -1, null and false cover that.
        if (m_h) m_h->Stop();
    }

    // A device connected and its session started.
    int32_t Connect(RawClient& c)
    {
        // Connecting first works on a single thread, because the system completes the connection
        // in the listen queue before accept is called.
        if (!c.Connect(m_h->Port())) return -1;
        return m_h->AcceptSession();
    }

    // Connects, sends CONNECT with the given key (or none) and expects the CONNACK.
    int32_t ConnectDevice(RawClient& c, const ConnectFields& fields, const AMS_SESSION_KEY_ANSWER* pKey)
    {
        // Registered before CONNECT is sent, since the key search can arrive as soon as the
        // session reads it. On looks keys up by the client ID in the message.
        if (pKey != nullptr)
            m_h->owner().SetKey(fields.strClientID.empty() ? fields.strUserName : fields.strClientID, *pKey);
        int32_t h = Connect(c);
        if (h < 0) return -1;
        c.Send(ConnectFrame(fields));
        Bytes ack = c.Recv(4);
        // A CONNACK: type 0x20, two bytes to follow, no flags, return code 0 for accepted. A
        // refusal, or fewer than 4 bytes in time, gives -1; the session then stays in the table
        // until Stop closes it.
        if (ack != (Bytes{0x20, 0x02, 0x00, 0x00})) return -1;
        return h;
    }

    std::unique_ptr<SessionHarness> m_h;
    std::string m_dir;
};

// 32 digits make 16 bytes, the key length of both AES-128 and SM4. The IV below has the same
// length, as MakeKey requires.
inline const char* kKeyHex = "00112233445566778899aabbccddeeff";
inline const char* kIvHex = "0102030405060708090a0b0c0d0e0f10";

}  // namespace mqtttest

#endif

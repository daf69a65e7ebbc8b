// One input of the MQTT session fuzz target and of the corpus replay: a session on
// an accepted loopback connection is handed the input's chunks as its link would
// hand them over, and what it answered is read from the device's end.
//
// The first byte: bit 0 SM4 instead of AES-128, bit 1 the owner refuses PUBLISHes,
// bit 2 the owner has no key, bit 3 built mode. Then records: 16-bit big-endian
// length, bytes.
//   raw mode:   each record is a chunk of the device's stream.
//   built mode: the first record's bytes are the client identifier of a CONNECT the
//               harness writes; each later record is a PUBLISH: its first byte gives
//               the QoS (bit 0) and bit 7 a ciphertext whose last byte is flipped, the
//               rest is the plaintext, encrypted here under the device's key. The
//               owner must see the plaintext and the device exactly the answers due.
// In both modes every answer must be a whole MQTT frame a broker sends.
#ifndef FUZZ_MQTT_SESSION_H
#define FUZZ_MQTT_SESSION_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "../link/mqtt_frame_builders.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "TimerProxy.h"
#include "kavrin/MemberBase.h"
#include "link/mqtt/MqttServerSession.h"

namespace fuzz_mqtt_session {

using Bytes = std::vector<uint8_t>;

using fuzz_support::Require;

inline const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline const char kIV[] = "0123456789abcdef";

// What the owner was told during one input.
struct Owner {
    bool bRefusePublish = false;
    bool bNoKey = false;
    BYTE byCipher = 0;
    std::vector<Bytes> publishes;  // payloads, in order
    size_t nConnects = 0;
    size_t nErrors = 0;

    static int32_t Cb(DWORD, MQTT_SESSION_MSG* m, void* pUser) { return static_cast<Owner*>(pUser)->On(m); }
    int32_t On(MQTT_SESSION_MSG* m)
    {
        Require(memchr(m->szTopic, 0, sizeof(m->szTopic)) != nullptr, "topic terminated");
        for (BYTE b : m->byReserved) Require(b == 0, "reserved bytes zero");
        if (m->pData != nullptr && m->dwDataLen > 0) {
            // Touch every byte handed over, so a length past the buffer shows.
            volatile uint8_t sum = 0;
            for (DWORD i = 0; i < m->dwDataLen; i++) sum = (uint8_t)(sum + m->pData[i]);
            (void)sum;
        }
        switch (m->dwType) {
        case MQTT_MSG_PRIVATE_SESSION_KEY_SEARCH: {
            if (bNoKey || m->fnSetInfo == nullptr) return 0;
            AMS_SESSION_KEY_ANSWER k;
            memset(&k, 0, sizeof(k));
            memcpy(k.bySessionKey, kKey, sizeof(kKey));
            k.byCryptoType = byCipher;
            memcpy(k.byIV, kIV, 16);
            memcpy(k.byIVCopy, kIV, 16);
            m->fnSetInfo(MQTT_CMD_SETINFO_SESSIONKEY, &k, sizeof(k), m->pSetInfoUser);
            return 1;
        }
        case MQTT_MSG_CONNECT:
            ++nConnects;
            Require(m->pData != nullptr && m->dwDataLen == sizeof(MQTT_CONNECT_INFO), "connect information");
            return 1;
        case MQTT_MSG_PUBLISH:
            publishes.emplace_back(m->pData, m->pData + (m->pData != nullptr ? m->dwDataLen : 0));
            return bRefusePublish ? 0 : 1;
        case MQTT_MSG_PRIVATE_ERROR: ++nErrors; return 1;
        default: return 1;
        }
    }
};

class Session : public Kavrin::CMqttServerSession {
public:
    static int32_t s_iProxyID;
    int32_t GetHeartbeatProxyID() override { return s_iProxyID; }
};
inline int32_t Session::s_iProxyID = -1;

class SessionMgr : public Kavrin::CMemberMgrBase {
public:
    SessionMgr() : CMemberMgrBase(4) {}
    Kavrin::CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) Session(); }
};

struct World {
    int iListen = -1;
    SessionMgr* pMgr = nullptr;
    int32_t iProxy = -1;
    World()
    {
        fuzz_support::StartCore();
        TIMER_PROXY_PARAM p;
        memset(&p, 0, sizeof(p));
        p.dwTotalNum = 8;
        p.dwInterval = 60000;
        p.byThreadNum = 1;
        p.byKeepThread = 1;
        iProxy = CoreBase_CreateTimerProxy(&p);
        if (iProxy < 0) abort();
        Session::s_iProxyID = iProxy;
        pMgr = new SessionMgr();
        iListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(iListen, (sockaddr*)&a, sizeof(a)) != 0 || listen(iListen, 8) != 0 ||
            getsockname(iListen, (sockaddr*)&a, &len) != 0) {
            abort();
        }
        wPort = ntohs(a.sin_port);
    }
    ~World()
    {
        delete pMgr;
        CoreBase_DestroryTimerProxy((DWORD)iProxy);
        close(iListen);
        CoreBase_Fini();
    }
    uint16_t wPort = 0;
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

// Runs fn on the session under its lock, as the session table's users do.
template <class F>
void WithSession(int32_t h, F fn)
{
    SessionMgr* pMgr = TheWorld().pMgr;
    if (!pMgr->LockMember(h)) return;
    if (auto* p = static_cast<Session*>(pMgr->GetMember(h))) fn(p);
    pMgr->UnlockMember(h);
}

inline Bytes Encrypt(BYTE byCipher, const Bytes& plain)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 32);
    int n1 = 0, n2 = 0;
    const EVP_CIPHER* pCipher = byCipher == 1 ? EVP_sm4_cbc() : EVP_aes_128_cbc();
    const bool bOk = EVP_EncryptInit_ex(c, pCipher, nullptr, kKey, reinterpret_cast<const uint8_t*>(kIV)) == 1 &&
                     EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), (int)plain.size()) == 1 &&
                     EVP_EncryptFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    Require(bOk, "reference cipher");
    out.resize((size_t)(n1 + n2));
    return out;
}

// The device's bytes as whole frames: their types and bodies. FALSE when they do not
// split into frames.
inline bool SplitFrames(const Bytes& b, std::vector<Bytes>* pFrames)
{
    size_t i = 0;
    while (i < b.size()) {
        const size_t nStart = i++;
        uint32_t uLen = 0;
        int iShift = 0;
        for (;;) {
            if (i >= b.size() || iShift > 21) return false;
            const uint8_t by = b[i++];
            uLen |= (uint32_t)(by & 0x7F) << iShift;
            iShift += 7;
            if ((by & 0x80) == 0) break;
        }
        if (b.size() - i < uLen) return false;
        i += uLen;
        pFrames->emplace_back(b.begin() + nStart, b.begin() + i);
    }
    return true;
}

// What the session answered: at least nAtLeast bytes and whole frames, waiting for them
// up to two seconds (on a busy machine loopback bytes can arrive a little later than the
// write that sent them); what is there then.
inline Bytes Drain(int fd, size_t nAtLeast)
{
    Bytes out;
    uint8_t buf[65536];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
            out.insert(out.end(), buf, buf + r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        std::vector<Bytes> frames;
        if (out.size() >= nAtLeast && SplitFrames(out, &frames)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, (int)left.count());
    }
    return out;
}

inline void MqttSessionOnce(const uint8_t* pData, size_t nSize)
{
    World& w = TheWorld();
    if (nSize == 0) return;
    Owner owner;
    owner.byCipher = pData[0] & 1;
    owner.bRefusePublish = (pData[0] & 2) != 0;
    owner.bNoKey = (pData[0] & 4) != 0;
    const bool bBuilt = (pData[0] & 8) != 0;

    // The device's address rotates over 127.0.0.2-251: a session that closes first leaves
    // its connection in TIME_WAIT, and one address would run out of ports.
    static uint32_t s_uNext = 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (s_uNext++ % 250));
    Require(bind(fd, (sockaddr*)&from, sizeof(from)) == 0, "bind");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(w.wPort);
    // The fuzzer's timer signal may cut the connect short; it then goes on by itself.
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        Require(errno == EINTR, "connect");
        pollfd p{fd, POLLOUT, 0};
        while (poll(&p, 1, -1) < 0) Require(errno == EINTR, "poll");
        int iErr = 0;
        socklen_t len = sizeof(iErr);
        Require(getsockopt(fd, SOL_SOCKET, SO_ERROR, &iErr, &len) == 0 && iErr == 0, "connect");
    }
    // Reset on close, which leaves no TIME_WAIT behind.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    int s = -1;
    while ((s = accept(w.iListen, nullptr, nullptr)) < 0 && errno == EINTR) {}
    Require(s >= 0, "accept");
    MQTT_SESSION_PARAM param;
    memset(&param, 0, sizeof(param));
    param.sockAccept = s;
    param.dwLinkTimeOut = 5000;
    param.dwAliveTimeOut = 600000;
    param.dwHeartbeatInterval = 60000;
    param.fnCB = &Owner::Cb;
    param.pUserData = &owner;
    param.iListenHandle = 3;
    const int32_t h = w.pMgr->AllocIndex2(0, reinterpret_cast<uint64_t>(&param));
    Require(h >= 0, "a session");
    // This thread stands in for the link's receive path until the device resets; the
    // receive path then takes the parser over (the reset's clean-up runs there).
    WithSession(h, [](Session* p) { p->HoldLinkReceive(); });

    auto Feed = [&](Bytes chunk) {
        WithSession(h, [&](Session* p) { p->ProMqttClientDataCB(chunk.data(), (DWORD)chunk.size(), 0); });
    };
    Bytes expectAnswers;
    bool bDead = false;  // the session refused the device: nothing more is handled
    size_t i = 1;
    bool bFirst = true;
    WORD wNextId = 1;
    while (i + 2 <= nSize) {
        size_t n = ((size_t)pData[i] << 8) | pData[i + 1];
        i += 2;
        if (n > nSize - i) n = nSize - i;
        Bytes rec(pData + i, pData + i + n);
        i += n;
        if (!bBuilt) {
            Feed(rec);
            continue;
        }
        if (bFirst) {
            bFirst = false;
            // Identifiers the parser takes: printable, 1 to 64 bytes.
            std::string strId = "d";
            for (uint8_t c : rec) {
                if (strId.size() < 64) strId += (char)('a' + c % 26);
            }
            Bytes body;
            mqttframe::PutStr(body, "MQTT");
            body.push_back(4);
            body.push_back(0x82);  // a user name, a clean session
            mqttframe::PutU16(body, 30);
            mqttframe::PutStr(body, strId);
            mqttframe::PutStr(body, "fuzz");
            Feed(mqttframe::Frame(0x10, body));
            if (owner.bNoKey) {
                expectAnswers.insert(expectAnswers.end(), {0x20, 0x02, 0x00, 0x05});
                bDead = true;
            } else {
                expectAnswers.insert(expectAnswers.end(), {0x20, 0x02, 0x00, 0x00});
            }
            continue;
        }
        if (rec.empty()) continue;
        const uint8_t byHead = rec[0];
        const bool bQos1 = (byHead & 1) != 0;
        const bool bSpoil = (byHead & 0x80) != 0;
        const Bytes plain(rec.begin() + 1, rec.end());
        Bytes cipher = Encrypt(owner.byCipher, plain);
        if (bSpoil) cipher.back() ^= 0x5A;
        const WORD wId = wNextId++;
        Bytes body;
        mqttframe::PutStr(body, "fz/t");
        if (bQos1) mqttframe::PutU16(body, wId);
        body.insert(body.end(), cipher.begin(), cipher.end());
        const size_t nBefore = owner.publishes.size();
        Feed(mqttframe::Frame(bQos1 ? 0x32 : 0x30, body));
        if (bDead) {
            Require(owner.publishes.size() == nBefore, "nothing handled once refused");
            continue;
        }
        if (owner.publishes.size() == nBefore) {
            // Only a spoilt ciphertext may be refused, and the device is then dropped.
            Require(bSpoil, "a PUBLISH under the device's key delivered");
            bDead = true;
            continue;
        }
        if (!bSpoil) Require(owner.publishes.back() == plain, "the plaintext delivered");
        if (bQos1 && !owner.bRefusePublish)
            expectAnswers.insert(expectAnswers.end(), {0x40, 0x02, (uint8_t)(wId >> 8), (uint8_t)wId});
    }

    const Bytes answers = Drain(fd, bBuilt ? expectAnswers.size() : 0);
    std::vector<Bytes> frames;
    Require(SplitFrames(answers, &frames), "answers are whole frames");
    for (size_t k = 0; k < frames.size(); k++) {
        const uint8_t byType = frames[k][0] >> 4;
        Require(byType == MQTT_MSG_CONNACK || byType == MQTT_MSG_PUBACK || byType == MQTT_MSG_PUBREC ||
                    byType == MQTT_MSG_PUBCOMP || byType == MQTT_MSG_SUBACK || byType == MQTT_MSG_UNSUBACK ||
                    byType == MQTT_MSG_PINGRESP || byType == MQTT_MSG_SUBSCRIBE || byType == MQTT_MSG_PUBLISH,
                "an answer a broker sends");
        Require((byType == MQTT_MSG_CONNACK) == (k == 0), "one CONNACK, first");
    }
    if (!frames.empty() && frames[0][0] >> 4 == MQTT_MSG_CONNACK) {
        Require(frames[0].size() == 4 && frames[0][1] == 2, "CONNACK size");
        if (frames[0][3] != 0)
            Require(frames.size() == 1 && owner.nConnects == 0, "a refused device gets nothing more");
    }
    if (bBuilt && answers != expectAnswers) {
        fprintf(stderr, "answers:");
        for (uint8_t b : answers) fprintf(stderr, " %02x", b);
        fprintf(stderr, "\ndue:    ");
        for (uint8_t b : expectAnswers) fprintf(stderr, " %02x", b);
        fprintf(stderr, "\n");
        Require(false, "the answers due");
    }

    // The device resets first, then the session goes.
    WithSession(h, [](Session* p) { p->ReleaseLinkReceive(); });
    close(fd);
    DWORD dwForce = 1;
    WithSession(h, [&](Session* p) { p->SetInfo(MQTT_CMD_SETINFO_FORCE_CLOSE, &dwForce, 4); });
    w.pMgr->FreeIndex(h, TRUE);
}

}  // namespace fuzz_mqtt_session

#endif

// One input of the SOCKS5 fuzz target and of the corpus replay: the first byte picks
// the side (bit 0: the client, else the server; bit 1: an IPv6 destination for the
// client), the rest is what the peer sends. The links' stream reads and writes are
// taken over here, so the whole negotiation runs on the bytes given; the client's
// proxy connect is a real one, to a listener on loopback. Each answer and what was
// read is checked against RFC 1928.
#ifndef FUZZ_SOCKS5_H
#define FUZZ_SOCKS5_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "link/stream/LinkSocks5.h"

namespace fuzz_socks5 {

using Bytes = std::vector<uint8_t>;

using fuzz_support::Require;

// The peer's side of one negotiation: what it sends, and what the link wrote.
struct Peer {
    const uint8_t* pIn = nullptr;
    size_t nIn = 0;
    size_t nRead = 0;
    Bytes sent;

    BOOL Recv(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd)
    {
        const size_t n = dwSize < nIn - nRead ? dwSize : nIn - nRead;
        if (n > 0) memcpy(pBuf, pIn + nRead, n);
        nRead += n;
        *pRecvd = (DWORD)n;
        if (n > 0) return TRUE;
        CoreBase_SetLastError(LINK_ERR_RECV);
        return FALSE;
    }
    int32_t Send(const BYTE* pData, DWORD dwLen)
    {
        sent.insert(sent.end(), pData, pData + dwLen);
        return (int32_t)dwLen;
    }
};

// A link whose stream reads and writes go to the scripted peer.
template <typename Link>
class Scripted : public Link {
public:
    template <typename... Args>
    explicit Scripted(Peer* pPeer, Args... args) : Link(args...), m_pPeer(pPeer)
    {}
    // The socket is the harness's: the link must not close it.
    ~Scripted() override { this->m_socket.store(QMT_INVALID_SOCKET); }
    BOOL RecvData(BYTE* pBuf, DWORD dwSize, DWORD* pRecvd, DWORD, DWORD) override
    {
        return m_pPeer->Recv(pBuf, dwSize, pRecvd);
    }
    int32_t SendData(const BYTE* pData, DWORD dwLen, DWORD) override { return m_pPeer->Send(pData, dwLen); }

private:
    Peer* m_pPeer;
};

class FuzzServer : public Scripted<Kavrin::CLinkTCPSocks5Server> {
public:
    explicit FuzzServer(Peer* pPeer) : Scripted(pPeer) { m_socket.store(0); }
};

class FuzzClient : public Scripted<Kavrin::CLinkTCPSocks5> {
public:
    FuzzClient(Peer* pPeer, int fd, bool bIPv6) : Scripted(pPeer, (BYTE)0)
    {
        m_socket.store(fd);
        m_iAf = bIPv6 ? QMT_AF_INET6 : QMT_AF_INET;
        snprintf(m_szServerIP, sizeof(m_szServerIP), "%s", bIPv6 ? "2001:db8::7" : "192.0.2.7");
        m_wServerPort = 0x1F90;
        m_dwConncetTimeout = 2000;
    }
};

// A loopback listener that stands in for the proxy; proxy entry 0 names it.
struct World {
    int iListen = -1;
    World()
    {
        fuzz_support::StartCore();
        iListen = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        const int iNo = 0;
        setsockopt(iListen, IPPROTO_IPV6, IPV6_V6ONLY, &iNo, sizeof(iNo));
        socklen_t len = sizeof(a);
        if (bind(iListen, (sockaddr*)&a, sizeof(a)) != 0 || listen(iListen, 64) != 0 ||
            getsockname(iListen, (sockaddr*)&a, &len) != 0) {
            abort();
        }
        // A client that never connected leaves nothing to take.
        fcntl(iListen, F_SETFL, fcntl(iListen, F_GETFL) | O_NONBLOCK);
        CORE_PROXY_TABLE table{};
        strcpy(table.struProxy[0].szProxyIP, "127.0.0.1");
        table.struProxy[0].wProxyPort = ntohs(a.sin6_port);
        CoreBase_SetSDKLocalCfg(ENUM_COREBASE_LOCAL_CFG_PROXY, &table);
    }
    ~World()
    {
        close(iListen);
        CoreBase_Fini();
    }
    // Takes the connection the client made and drops it at once, leaving no TIME_WAIT.
    void DropAccepted() const
    {
        const int fd = accept(iListen, nullptr, nullptr);
        if (fd < 0) return;
        const linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(fd);
    }
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

// The server side: greeting, method, request, reply, as RFC 1928 has them.
inline void ServerOnce(const uint8_t* pIn, size_t nIn)
{
    Peer peer;
    peer.pIn = pIn;
    peer.nIn = nIn;
    FuzzServer link(&peer);
    const bool bOk = link.DoConnect() != FALSE;

    // What a server must have read and answered.
    Bytes expect;
    bool bExpectOk = false;
    size_t nUsed = 0;
    const uint8_t* pAddr = nullptr;
    size_t nAddr = 0;
    [&] {
        if (nIn < 2 || pIn[0] != 0x05 || pIn[1] == 0 || nIn < 2u + pIn[1]) return;
        bool b80 = false, b00 = false;
        for (size_t i = 0; i < pIn[1]; i++) {
            b80 |= pIn[2 + i] == 0x80;
            b00 |= pIn[2 + i] == 0x00;
        }
        nUsed = 2u + pIn[1];
        if (!b80 && !b00) {
            expect = {0x05, 0xFF};
            return;
        }
        expect = {0x05, (uint8_t)(b80 ? 0x80 : 0x00)};
        const uint8_t* r = pIn + nUsed;
        const size_t nRest = nIn - nUsed;
        if (nRest < 4 || r[0] != 0x05) return;
        const Bytes reply = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        auto Answer = [&](uint8_t byRep) {
            expect.insert(expect.end(), reply.begin(), reply.end());
            expect[expect.size() - 9] = byRep;
        };
        if (r[1] != 0x01) return Answer(0x07);
        size_t nHead = 4;
        if (r[3] == 0x01) {
            nAddr = 4;
        } else if (r[3] == 0x04) {
            nAddr = 16;
        } else if (r[3] == 0x03) {
            if (nRest < 5) return;
            if (r[4] > 128) return Answer(0x01);
            nAddr = r[4];
            nHead = 5;
        } else {
            return Answer(0x08);
        }
        if (nRest < nHead + nAddr + 2) return;
        pAddr = r + nHead;
        nUsed += nHead + nAddr + 2;
        bExpectOk = true;
        Answer(0x00);
    }();
    Require(bOk == bExpectOk, "accepted exactly a whole greeting and CONNECT request");
    Require(peer.sent == expect, "the answers sent");
    if (nIn >= 2 && pIn[0] != 0x05) Require(peer.nRead == 2, "another version refused on its first two bytes");
    if (!bOk) return;
    Require(peer.nRead == nUsed, "nothing read past the request");
    BYTE byDst[SOCKS5_DST_ADDR_LEN];
    WORD wPort = 0;
    link.GetProxyLinkDstAddr(byDst, &wPort);
    Require(memcmp(byDst, pAddr, nAddr) == 0, "the destination kept");
    for (size_t i = nAddr; i < sizeof(byDst); i++) Require(byDst[i] == 0, "the destination zero-filled");
    Require(memcmp(&wPort, pAddr + nAddr, 2) == 0, "the port kept as received");
}

// The client side: the proxy's method answer and its reply.
inline void ClientOnce(const uint8_t* pIn, size_t nIn, bool bIPv6)
{
    World& w = TheWorld();
    const int fd = socket(bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    Require(fd >= 0, "a socket");
    Peer peer;
    peer.pIn = pIn;
    peer.nIn = nIn;
    bool bOk;
    {
        FuzzClient link(&peer, fd, bIPv6);
        bOk = link.DoConnect() != FALSE;
    }
    w.DropAccepted();
    close(fd);

    bool bExpectOk = false;
    size_t nUsed = 0;
    size_t nSentExpected = 4;
    [&] {
        if (nIn < 2 || pIn[0] != 0x05) return;
        if (pIn[1] != 0x00 && pIn[1] != 0x80) return;
        nSentExpected += bIPv6 ? 22 : 10;
        const uint8_t* r = pIn + 2;
        const size_t nRest = nIn - 2;
        if (nRest < 4 || r[0] != 0x05 || r[1] != 0x00) return;
        size_t nNeed = 0;
        if (r[3] == 0x01) {
            nNeed = 4 + 6;
        } else if (r[3] == 0x04) {
            nNeed = 4 + 18;
        } else if (r[3] == 0x03) {
            if (nRest < 5) return;
            nNeed = 5 + r[4] + 2;
        } else {
            return;
        }
        if (nRest < nNeed) return;
        nUsed = 2 + nNeed;
        bExpectOk = true;
    }();
    Require(bOk == bExpectOk, "connected exactly on a method we offered and a whole success reply");
    Require(peer.sent.size() == nSentExpected, "greeting, then a request only after an accepted method");
    const Bytes greeting = {0x05, 0x02, 0x80, 0x00};
    Require(std::equal(greeting.begin(), greeting.end(), peer.sent.begin()), "the greeting offers 0x80 and 0x00");
    if (nSentExpected > 4) {
        const Bytes v4 = {0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x1F, 0x90};
        const Bytes v6 = {0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    7, 0x1F, 0x90};
        const Bytes& req = bIPv6 ? v6 : v4;
        Require(std::equal(req.begin(), req.end(), peer.sent.begin() + 4), "the CONNECT request");
    }
    if (bOk) Require(peer.nRead == nUsed, "the whole reply read, nothing after it");
}

inline void Socks5Once(const uint8_t* pData, size_t nSize)
{
    TheWorld();
    if (nSize == 0) return;
    if (pData[0] & 1) {
        ClientOnce(pData + 1, nSize - 1, (pData[0] & 2) != 0);
    } else {
        ServerOnce(pData + 1, nSize - 1);
    }
}

}  // namespace fuzz_socks5

#endif

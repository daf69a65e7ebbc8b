// One input of the QZ stream fuzz target and of the corpus replay: datagrams handed
// to a listening stream father (as from one of four peers, whose sockets the harness
// holds, so that it learns the child links it was given), or to a client link that
// connected to that father for real (as from the father), or data sent through that
// client. Records: selector byte, 16-bit big-endian length, bytes.
//   bit 0     the client, else the father
//   bits 1-2  the peer (father)
//   bit 3     bytes 4-5 become the link handle the datagram is meant for (the last
//             child the peer was given, or the client), and the recognize code at its
//             place in the type is the link's own, so the content checks are reached
//   bit 4     (client) the bytes are sent through the client's sender instead
// The links live for the whole process; a client that ended is connected again.
#ifndef FUZZ_QZ_STREAM_H
#define FUZZ_QZ_STREAM_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "rudp/QZStreamPacket.h"
#include "rudp/QZUDPLink.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpInterface.h"

namespace fuzz_qz_stream {

using fuzz_support::Require;

inline QZUDP_ADDR Loopback(uint16_t wPort)
{
    QZUDP_ADDR a{};
    strcpy(a.szIP, "127.0.0.1");
    a.wPort = wPort;
    return a;
}

inline uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &n);
    return ntohs(a.sin_port);
}

struct World {
    int32_t hFather = -1;
    int32_t hClient = -1;
    uint16_t wFatherPort = 0;
    int aiPeer[4] = {-1, -1, -1, -1};
    WORD awChild[4] = {0, 0, 0, 0};
    DWORD adwChildCode[4] = {0, 0, 0, 0};
    std::atomic<uint64_t> ullDelivered{0};

    // Every byte handed to the user is touched, so a length past the buffer shows.
    static void Cb(void* pUser, QZUDP_RECV_DATA* p)
    {
        if (p->pData != nullptr) {
            volatile uint8_t sum = 0;
            for (DWORD i = 0; i < p->dwDataLen; i++) sum = (uint8_t)(sum + p->pData[i]);
            (void)sum;
            Require(p->dwDataLen <= 65536, "delivered length");
        }
        static_cast<World*>(pUser)->ullDelivered++;
    }

    World()
    {
        fuzz_support::StartCore();
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        c.enumType = ENUM_QZUDP_TYPE_STREAM;
        c.enumMode = ENUM_QZUDP_MODE_SERVER;
        hFather = Interim_QZUDP_Create(&c);
        QZUDP_ADDR a = Loopback(0);
        if (hFather < 0 || !Interim_QZUDP_Bind(hFather, &a) || !Interim_QZUDP_Listen(hFather, this, &World::Cb))
            abort();
        wFatherPort = PortOf((int)COM_QZUDP_GetSocket(hFather));
        for (int& fd : aiPeer) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in b{};
            b.sin_family = AF_INET;
            b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, (sockaddr*)&b, sizeof(b)) != 0) abort();
        }
    }
    ~World()
    {
        if (hClient >= 0) COM_QZUDP_Close(hClient);
        Interim_QZUDP_Close(hFather);
        for (int fd : aiPeer) close(fd);
        CoreBase_Fini();
    }

    // A client connected to the father, made again when the last one ended.
    bool Client()
    {
        if (hClient >= 0) {
            Kavrin::CRWGuard g(hClient);
            auto* p = Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUDPLink>(hClient);
            if (p != nullptr && !p->IsLinkDead()) return true;
        }
        if (hClient >= 0) COM_QZUDP_Close(hClient);
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        c.enumType = ENUM_QZUDP_TYPE_STREAM;
        c.enumMode = ENUM_QZUDP_MODE_CLIENT;
        hClient = COM_QZUDP_Create(&c);
        QZUDP_ADDR to = Loopback(wFatherPort);
        if (hClient >= 0 && COM_QZUDP_Connect(hClient, &to, 5000)) return true;
        if (hClient >= 0) COM_QZUDP_Close(hClient);
        hClient = -1;
        return false;
    }

    // What the father's children sent a peer: the child link of a SYN_RET is kept.
    void ReadPeer(int k)
    {
        BYTE buf[2048];
        for (;;) {
            const ssize_t n = recv(aiPeer[k], buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) return;
            WORD wChild = 0, wClient = 0;
            DWORD dwCode = 0;
            if (Kavrin::QZStreamPacket::ParseSynRet(buf, (DWORD)n, &wChild, &wClient, &dwCode)) {
                awChild[k] = wChild;
                adwChildCode[k] = dwCode;
            }
        }
    }
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

inline void PutU16(BYTE* p, WORD v)
{
    p[0] = (BYTE)(v >> 8);
    p[1] = (BYTE)v;
}

inline void PutU32(BYTE* p, DWORD v)
{
    PutU16(p, (WORD)(v >> 16));
    PutU16(p + 2, (WORD)v);
}

// Where a type carries its recognize code; -1 for none.
inline int CodeOffset(BYTE byType, size_t n)
{
    switch (byType) {
    case Kavrin::QZSTREAM_HEART:
    case Kavrin::QZSTREAM_HEART_RET: return n >= 12 ? 8 : -1;
    case Kavrin::QZSTREAM_ACK: return n >= 12 ? 6 : -1;
    case Kavrin::QZSTREAM_FIN:
    case Kavrin::QZSTREAM_FIN_RET: return n >= 16 ? 12 : -1;
    case Kavrin::QZSTREAM_UPPER: return n >= 10 ? 6 : -1;
    default: return -1;
    }
}

inline void Aim(BYTE* p, size_t n, WORD wLink, DWORD dwCode)
{
    if (n >= 6) PutU16(p + 4, wLink);
    const int iAt = n >= 3 ? CodeOffset(p[2], n) : -1;
    if (iAt >= 0) PutU32(p + iAt, dwCode);
}

inline void QzStreamOnce(const uint8_t* pData, size_t dwSize)
{
    World& w = TheWorld();
    Kavrin::CQZUDPLinkMgr* pMgr = Kavrin::GetQZUDPLinkMgr();
    fuzz_support::ForEachRecord(pData, dwSize, [&](uint8_t sel, BYTE* pDatagram, size_t n) {
        if ((sel & 1) == 0) {
            const int k = (sel >> 1) & 3;
            w.ReadPeer(k);
            if (sel & 8) Aim(pDatagram, n, w.awChild[k], w.adwChildCode[k]);
            QMT_ADDR_T from;
            QMT_MakeAddrByString(2, "127.0.0.1", PortOf(w.aiPeer[k]), &from);
            Kavrin::CRWGuard g(w.hFather);
            if (auto* p = pMgr->GetAs<Kavrin::CQZUDPLink>(w.hFather)) p->ProcessData(pDatagram, (DWORD)n, &from);
        } else if (w.Client()) {
            if (sel & 16) {
                COM_QZUDP_SendTo(w.hClient, pDatagram, (DWORD)n, nullptr, 0);
            } else {
                // A FIN would end the client, and its next connect costs a round trip.
                if (n >= 3 && pDatagram[2] == Kavrin::QZSTREAM_FIN) pDatagram[2] = Kavrin::QZSTREAM_HEART_RET;
                Kavrin::CRWGuard g(w.hClient);
                if (auto* p = pMgr->GetAs<Kavrin::CQZUDPLink>(w.hClient)) {
                    if (sel & 8) Aim(pDatagram, n, (WORD)w.hClient, p->GetRecognizeCode());
                    QMT_ADDR_T from;
                    QMT_MakeAddrByString(2, "127.0.0.1", w.wFatherPort, &from);
                    p->ProcessData(pDatagram, (DWORD)n, &from);
                }
            }
        }
    });
}

}  // namespace fuzz_qz_stream

#endif

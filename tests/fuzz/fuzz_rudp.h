// One input of the RUDP fuzz target and of the corpus replay: a list of datagrams,
// each fed to a listening socket owner (as from one of eight peers) or straight to
// one session, then whatever completed is read out. Records: selector byte, 16-bit
// length, bytes. The owner and the session live for the whole process.
#ifndef FUZZ_RUDP_H
#define FUZZ_RUDP_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ComInterfaceCoreBase.h"
#include "fuzz_support.h"
#include "CoreGlobalCtrlBase.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdp.h"
#include "rudp/QZUdpCommand.h"
#include "rudp/QZUdpInterface.h"

namespace fuzz_rudp {

struct World {
    int32_t hOwner = -1;
    int32_t hSession = -1;
    int fd = -1;
    World()
    {
        fuzz_support::StartCore();
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        hOwner = COM_QZUDP_Create(&c);
        QZUDP_ADDR a{};
        strcpy(a.szIP, "127.0.0.1");
        if (hOwner < 0 || !COM_QZUDP_Bind(hOwner, &a)) abort();
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        QZUDP_CREATE_COND_INTER s{};
        s.struCond.iAf = 2;
        hSession = Kavrin::GetQZUDPLinkMgr()->Create(&s);
        if (hSession < 0) abort();
        Kavrin::CRWGuard g(hSession);
        Kavrin::CQZUdp* p = Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUdp>(hSession);
        p->SetRemoteVersion(2);
        p->SetRemoteId(3);
        p->SetRecognizeCode(0x01020304);
        p->SetSocket(fd);
        QZUDP_ADDR peer{};
        strcpy(peer.szIP, "127.0.0.1");
        peer.wPort = 9;  // discard: what the session answers goes nowhere
        p->SetRemoteSockAddr(&peer);
        p->SetWorkMode(0);
    }
    // At exit, so the leak check sees only what an input left behind.
    ~World()
    {
        Kavrin::GetQZUDPLinkMgr()->Destroy(hSession);
        COM_QZUDP_Close(hOwner);
        CoreBase_Fini();
        close(fd);
    }
};

inline World& TheWorld()
{
    static World s_world;
    return s_world;
}

inline void RudpOnce(const uint8_t* pData, size_t dwSize)
{
    World& w = TheWorld();
    Kavrin::CQZUDPLinkMgr* pMgr = Kavrin::GetQZUDPLinkMgr();
    fuzz_support::ForEachRecord(pData, dwSize, [&](uint8_t sel, uint8_t* pDatagram, size_t n) {
        if ((sel & 1) == 0) {
            QMT_ADDR_T from;
            QMT_MakeAddrByString(2, "127.0.0.1", (uint16_t)(40000 + ((sel >> 1) & 7)), &from);
            Kavrin::CRWGuard g(w.hOwner);
            if (auto* p = pMgr->GetAs<Kavrin::CQZUdpCommand>(w.hOwner)) p->ProccessRUDPData(pDatagram, (DWORD)n, &from);
        } else {
            Kavrin::CRWGuard g(w.hSession);
            if (auto* p = pMgr->GetAs<Kavrin::CQZUdp>(w.hSession)) {
                BOOL bNotify = FALSE;
                int32_t iCount = 0;
                p->ManageRecvData(pDatagram, (DWORD)n, &bNotify, &iCount);
                if (sel & 2) p->DataSendProc();
            }
        }
    });
    Kavrin::CRWGuard g(w.hSession);
    if (auto* p = pMgr->GetAs<Kavrin::CQZUdp>(w.hSession)) {
        static uint8_t s_buffer[QZUDP_DELIVERY_BYTES];
        QMT_ADDR_T from;
        while (p->RecvOnePacket(s_buffer, sizeof(s_buffer), &from) > 0) {}
    }
}

}  // namespace fuzz_rudp

#endif

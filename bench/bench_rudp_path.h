// Pieces the reliable-UDP benchmarks share: a microsecond clock, a receiver that
// stamps latencies, a started core, loopback addresses, an RUDP owner's port, and a
// listener and client of one handle type joined through the impairment relay.
#ifndef BENCH_RUDP_PATH_H
#define BENCH_RUDP_PATH_H

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "ImpairRelay.h"
#include "rudp/QZUDPLinkMgr.h"
#include "rudp/QZUdpCommand.h"
#include "rudp/QZUdpInterface.h"

namespace benchpath {

using Clock = std::chrono::steady_clock;

inline int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::vector<double> latencyUs;
    static void Cb(void* p, QZUDP_RECV_DATA* d)
    {
        if (d->enumDataType != 1 || d->dwMsgType == 2 || d->dwDataLen < 8) return;
        auto* s = static_cast<Sink*>(p);
        int64_t sent = 0;
        memcpy(&sent, d->pData, 8);
        std::lock_guard<std::mutex> g(s->mu);
        s->messages++;
        s->bytes += d->dwDataLen;
        s->latencyUs.push_back((double)(NowUs() - sent));
        s->cv.notify_all();
    }
};

struct Core {
    Core()
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        CoreBase_Init();
    }
    ~Core() { CoreBase_Fini(); }
};

inline QZUDP_ADDR Loopback(uint16_t port)
{
    QZUDP_ADDR a{};
    strcpy(a.szIP, "127.0.0.1");
    a.wPort = port;
    return a;
}

inline uint16_t OwnerPort(int32_t h)
{
    Kavrin::CRWGuard g(h);
    auto* p = Kavrin::GetQZUDPLinkMgr()->GetAs<Kavrin::CQZUdpCommand>(h);
    return p ? (uint16_t)p->GetLocalPort() : 0;
}

// A listener and a connected client of one handle type (0 RUDP, 1 QZ stream) with the
// relay between them, the same loss and one-way delay both ways; closed in reverse.
struct RelayedPair {
    int32_t hListen = -1;
    int32_t hClient = -1;
    std::unique_ptr<impair::Relay> relay;

    // listenPort gives the port the relay forwards to; false when the client cannot connect.
    bool Open(int iType, Sink* pSink, uint16_t (*listenPort)(int32_t), double loss, uint32_t oneWayMs)
    {
        QZUDP_CREATE_COND c{};
        c.iAf = 2;
        c.enumType = iType;
        c.enumMode = 0;
        hListen = COM_QZUDP_Create(&c);
        QZUDP_ADDR any = Loopback(0);
        COM_QZUDP_Bind(hListen, &any);
        COM_QZUDP_Listen(hListen, pSink, &Sink::Cb);
        impair::RelayConfig cfg;
        cfg.wTargetPort = listenPort(hListen);
        cfg.ullSeed = 5;
        for (impair::Impairment* imp : {&cfg.up, &cfg.down}) {
            imp->dLoss = loss;
            imp->dwDelayMs = oneWayMs;
        }
        relay = std::make_unique<impair::Relay>(cfg);
        relay->Start();
        c.enumMode = 1;
        hClient = COM_QZUDP_Create(&c);
        QZUDP_ADDR to = Loopback(relay->Port());
        return COM_QZUDP_Connect(hClient, &to, 10000) != 0;
    }
    ~RelayedPair()
    {
        if (hClient >= 0) COM_QZUDP_Close(hClient);
        if (hListen >= 0) COM_QZUDP_Close(hListen);
        if (relay) relay->Stop();
    }
};

}  // namespace benchpath

#endif

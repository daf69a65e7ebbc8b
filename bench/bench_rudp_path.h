// Pieces the reliable-UDP benchmarks share: a microsecond clock, a receiver that
// stamps latencies, a started core, loopback addresses and an RUDP owner's port.
#ifndef BENCH_RUDP_PATH_H
#define BENCH_RUDP_PATH_H

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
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

}  // namespace benchpath

#endif

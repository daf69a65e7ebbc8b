// Secure sessions: commands per second (16 B and 1 KiB of content) decrypted and
// delivered by one keyed session, and commands dispatched by a listener that holds
// 1000 peers (each datagram found by its peer's address, then fed to that session).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "../tests/fuzz/fuzz_secure_session.h"
#include "link/secure/SecureInterface.h"
#include "link/secure/SecureLinkMgr.h"

namespace {

using fuzz_secure::Bytes;

// A device command: content zero-padded to whole blocks; the body and the empty token
// field encrypted under the link key when asked.
Bytes Command(size_t n, bool bEncrypt)
{
    const size_t padded = (n / 16 + 1) * 16;
    Bytes b(52 + padded, 0);
    memcpy(b.data(), "QJBD", 4);
    Kavrin::SecurePutBE32(&b[4], (DWORD)b.size());
    Kavrin::SecurePutBE32(&b[8], (DWORD)n);
    b[12] = 52;
    b[13] = 4;
    Kavrin::SecurePutBE32(&b[24], 0x2001);
    memset(&b[52], 'c', n);
    if (bEncrypt) {
        fuzz_secure::Ecb(&b[32], 16);
        fuzz_secure::Ecb(&b[52], padded);
    }
    return b;
}

void BM_OneKeyedSession(benchmark::State& state)
{
    fuzz_secure::TheWorld();
    Kavrin::CSecureServerLinkSession s;
    fuzz_secure::Start(s, 1);
    fuzz_secure::KeyExchange(s);
    const Bytes cmd = Command((size_t)state.range(0), true);
    for (auto _ : state) {
        if (fuzz_secure::Feed(s, cmd) != Kavrin::ENUM_PROCDATA_ALIVE) {
            state.SkipWithError("command refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)state.range(0));
}
BENCHMARK(BM_OneKeyedSession)->Arg(16)->Arg(1024);

void Deliver(uint32_t, Kavrin::SECURE_RECV_DATA* r, void*) { r->dwStatus = 100; }

void BM_ListenerWithPeers(benchmark::State& state)
{
    fuzz_secure::TheWorld();
    BYTE block[40] = {};
    const int32_t L = Interim_SecureCreate(block, 0, 0);
    if (L < 0) {
        state.SkipWithError("no listener");
        return;
    }
    Interim_SecureServSetRecvFun((DWORD)L, &Deliver, nullptr);
    auto* pListen = dynamic_cast<Kavrin::CSecureLinkListenSession*>(Kavrin::GetSecureListenMgr()->GetMember(L));
    const int kPeers = (int)state.range(1);
    std::vector<std::string> addrs;
    for (int i = 0; i < kPeers; i++)
        addrs.push_back("127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    Bytes cmd = Command((size_t)state.range(0), false);
    QZUDP_RECV_DATA r{};
    r.enumDataType = ENUM_QZUDP_DATA_RAW;
    r.iQZUDPHandle = -1;
    r.wPort = 9;
    auto feed = [&](int i) {
        strcpy(r.szIP, addrs[(size_t)i].c_str());
        r.pData = cmd.data();
        r.dwDataLen = (DWORD)cmd.size();
        Kavrin::CSecureLinkListenSession::QZUDPRecvDataCallback(pListen, &r);
    };
    for (int i = 0; i < kPeers; i++) feed(i);
    if (pListen->GetPeerCount() != (DWORD)kPeers) state.SkipWithError("peers not made");
    int i = 0;
    for (auto _ : state) {
        feed(i);
        if (++i == kPeers) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["peers"] = pListen->GetPeerCount();
    Interim_SecureClose((DWORD)L);
}
BENCHMARK(BM_ListenerWithPeers)->Args({16, 1000})->Args({1024, 1000});

}  // namespace

BENCHMARK_MAIN();

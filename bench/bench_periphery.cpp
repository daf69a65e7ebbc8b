// The core's periphery: a character-set conversion through iconv (an open and a
// close per call), the cycle buffer one-threaded and as a producer/consumer pair,
// and one duration recorded by a time-consumption probe.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "TimeConsuming.h"
#include "kavrin/CycleBuffer.h"

namespace {

// Sets async I/O to 0 before initialising the core. Benchmarks that need the core check ok and
// skip when initialisation failed.
struct Core {
    Core()
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ok = CoreBase_Init();
    }
    ~Core() { CoreBase_Fini(); }
    BOOL ok;
};

Core& TheCore()
{
    // Built on the first call and shared afterwards, so the core is initialised once per process
    // and CoreBase_Fini runs at exit.
    static Core core;
    return core;
}

void BM_A2UTF8(benchmark::State& state)
{
    if (!TheCore().ok) {
        state.SkipWithError("core init failed");
        return;
    }
    // GB18030 text: two-byte characters and ASCII.
    std::string in;
    while (in.size() < (size_t)state.range(0)) in += "\xb1\xa8\xbe\xaf alarm ";
    // Each 11-byte chunk is two double-byte characters and seven ASCII bytes. The cuts at 64 and
    // 4096 fall between characters; a size such as 67 would split one and leave invalid input.
    in.resize((size_t)state.range(0));
    // Four bytes per input byte leave room for the longest UTF-8 form: 64 bytes in get 260 out.
    std::vector<char> out(in.size() * 4 + 4);
    DWORD outLen = 0;
    for (auto _ : state) {
        if (!CoreBase_A2UTF8(in.data(), (DWORD)in.size(), out.data(), (DWORD)out.size(), &outLen)) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(outLen);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}
BENCHMARK(BM_A2UTF8)->Arg(64)->Arg(4096);

void BM_CycleBufferWriteRead(benchmark::State& state)
{
    Kavrin::CCycleBuffer buf(64 * 1024);
    std::vector<char> block(1024, 'x');
    std::vector<char> out(1024);
    for (auto _ : state) {
        buf.Write(block.data(), (DWORD)block.size());
        buf.Read(out.data(), (DWORD)out.size());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 1024);
}
BENCHMARK(BM_CycleBufferWriteRead);

void BM_CycleBufferProducerConsumer(benchmark::State& state)
{
    Kavrin::CCycleBuffer buf(64 * 1024);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> consumed{0};
    std::thread consumer([&] {
        std::vector<char> out(1024);
        // Relaxed order is enough: stop and consumed carry no other data between the threads, and
        // a read that fails just makes the loop try again.
        while (!stop.load(std::memory_order_relaxed)) {
            if (buf.Read(out.data(), (DWORD)out.size())) consumed.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::vector<char> block(1024, 'y');
    uint64_t written = 0;
    for (auto _ : state) {
        while (!buf.Write(block.data(), (DWORD)block.size())) std::this_thread::yield();
        written++;
    }
    while (consumed.load() < written) std::this_thread::yield();
    // Set only once every written block is consumed. The join must come before buf and the
    // counters, captured by reference, go out of scope.
    stop = true;
    consumer.join();
    state.SetBytesProcessed((int64_t)written * 1024);
}
// Wall time, because the main thread's CPU time leaves out the consumer's share.
BENCHMARK(BM_CycleBufferProducerConsumer)->UseRealTime();

void BM_ProbeDuration(benchmark::State& state)
{
    if (!TheCore().ok) {
        state.SkipWithError("core init failed");
        return;
    }
    Kavrin::CTimeConsumingMgr* pMgr = Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->GetTimeConsumingMgr();
    const int32_t h = CoreBase_CreateTimeConsumingTest(1, 1, "Bench");
    if (pMgr == nullptr || h < 0) {
        state.SkipWithError("no probe");
        return;
    }
    auto* pProbe = static_cast<Kavrin::CTimeConsuming*>(pMgr->GetMember(h));
    // A fixed duration of 3 keeps the loop free of clock reads of its own.
    for (auto _ : state) pProbe->AddTime(0, 3);
    CoreBase_DestroyTimeConsumingTest((DWORD)h);
}
BENCHMARK(BM_ProbeDuration);

}  // namespace

BENCHMARK_MAIN();

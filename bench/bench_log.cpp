// Cost of a log call on the caller's thread: one refused by the level filter, and
// one accepted into the ring (the writer thread delivers it to a callback).
#include <benchmark/benchmark.h>

#include <atomic>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "Module/Log/LogService.h"

namespace {

std::atomic<uint64_t> g_delivered{0};

void CountLine(void*, void*) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

struct Core {
    Core()
    {
        Kavrin::CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ok = CoreBase_Init();
    }
    ~Core()
    {
        CoreBase_SetLogCallBack(0, nullptr, nullptr);
        CoreBase_Fini();
    }
    BOOL ok;
};

Core& TheCore()
{
    static Core core;
    return core;
}

void BM_LogSuppressed(benchmark::State& state)
{
    if (!TheCore().ok) {
        state.SkipWithError("core init failed");
        return;
    }
    // Callback at ERR: a DBG line is refused before any formatting of the line.
    CoreBase_SetLogCallBack(1, &CountLine, nullptr);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CoreBase_WriteLog(2, "suppressed line %d of the benchmark", ++i));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSuppressed);

void BM_LogAccepted(benchmark::State& state)
{
    if (!TheCore().ok) {
        state.SkipWithError("core init failed");
        return;
    }
    CoreBase_SetLogCallBack(3, &CountLine, nullptr);
    int i = 0;
    int64_t queued = 0;
    for (auto _ : state) {
        queued += CoreBase_WriteLog(2, "accepted line %d of the benchmark, name[%s]", ++i, "value");
    }
    state.SetItemsProcessed(state.iterations());
    // Lines refused because the writer had not yet taken 1 MiB of earlier ones.
    state.counters["dropped"] = benchmark::Counter((double)(state.iterations() - queued));
}
BENCHMARK(BM_LogAccepted);

}  // namespace

BENCHMARK_MAIN();

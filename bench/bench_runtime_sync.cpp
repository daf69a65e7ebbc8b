// Costs of the runtime's locks, semaphores and elastic pool hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "QMT.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state)
{
    QMT_MUTEX_T m;
    QMT_MutexCreate(&m, 0);
    for (auto _ : state) {
        QMT_MutexLock(&m);
        QMT_MutexUnlock(&m);
    }
    QMT_MutexDestroy(&m);
}
BENCHMARK(BM_MutexLockUnlock);

void BM_AtomicAdd(benchmark::State& state)
{
    static volatile int32_t counter = 0;
    for (auto _ : state) benchmark::DoNotOptimize(QMT_AtomicAdd(&counter, 1));
}
BENCHMARK(BM_AtomicAdd)->Threads(1)->Threads(4);

// One post and one wake-up across two threads per iteration.
void BM_SemaphorePingPong(benchmark::State& state)
{
    QMT_SEM_T ping = nullptr, pong = nullptr;
    QMT_SemCreate(&ping, 0);
    QMT_SemCreate(&pong, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (QMT_SemWait(&ping) == 0 && !stop.load()) QMT_SemPost(&pong);
    });
    for (auto _ : state) {
        QMT_SemPost(&ping);
        QMT_SemWait(&pong);
    }
    stop = true;
    QMT_SemPost(&ping);
    peer.join();
    QMT_SemDestroy(&ping);
    QMT_SemDestroy(&pong);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

std::atomic<int64_t> g_done{0};
std::atomic<bool> g_warming{false};
void CountTask(void*)
{
    if (g_warming.load(std::memory_order_relaxed)) QMT_Sleep(20);  // keeps every worker busy
    g_done.fetch_add(1, std::memory_order_relaxed);
}

// Tasks posted and run per second with warm workers (the pool's maximum is
// the argument); includes the per-task node allocation.
void BM_FlexPoolThroughput(benchmark::State& state)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create((int32_t)state.range(0), 60000, CountTask, 0);
    constexpr int kBatch = 1000;
    int64_t posted = 0;
    g_done = 0;
    // Start every worker outside the timing (starts are throttled to one per
    // 10 ms per poster): busy tasks make each post need a new worker.
    g_warming = true;
    for (int i = 0; i < state.range(0); ++i) {
        while (QMT_ThreadPoolFlex_Work(pool, nullptr) != 0) std::this_thread::yield();
        ++posted;
    }
    while (g_done.load() < posted) std::this_thread::yield();
    g_warming = false;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            while (QMT_ThreadPoolFlex_Work(pool, nullptr) != 0) std::this_thread::yield();
            ++posted;
        }
        while (g_done.load() < posted) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    QMT_ThreadPoolFlex_DestroyEx(pool, -1);
}
BENCHMARK(BM_FlexPoolThroughput)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// One task at a time to an idle pool, as alarms arrive from many devices at a
// moderate rate: each post finds the workers waiting and wakes one. Real time is
// post to run; CPU time is the poster's share.
void BM_FlexPoolWakeOne(benchmark::State& state)
{
    QMT_THREADPOOLFLEX_HANDLE pool = QMT_ThreadPoolFlex_Create((int32_t)state.range(0), 60000, CountTask, 0);
    g_done = 0;
    int64_t posted = 0;
    for (auto _ : state) {
        while (QMT_ThreadPoolFlex_Work(pool, nullptr) != 0) std::this_thread::yield();
        ++posted;
        while (g_done.load() < posted) {}
    }
    state.SetItemsProcessed(state.iterations());
    QMT_ThreadPoolFlex_DestroyEx(pool, -1);
}
BENCHMARK(BM_FlexPoolWakeOne)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

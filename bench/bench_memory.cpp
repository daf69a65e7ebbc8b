// Size-class blocks against malloc/free, and an uncontended slot read lock
// against std::shared_mutex.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <shared_mutex>

#include "ComInterfaceCoreBase.h"
#include "CoreGlobalCtrlBase.h"
#include "kavrin/MemberBase.h"

using namespace Kavrin;

namespace {

// Compares two facilities of the core with their standard counterparts, each in a loop on a single
// thread. The block benchmarks allocate and release one block per round, so they show the cost of
// a pair and not of a growing heap. They need the core running, which TheCore starts on first use
// and keeps until the program ends; the lock benchmarks work on a member manager of their own.
struct Core {
    Core()
    {
        CCoreGlobalCtrlBase::GetCoreGlobalCtrl()->SetAsyncIO(0);
        ok = CoreBase_Init();
    }
    ~Core()
    {
        // Shuts down only what was started, so a failed initialisation is not followed by a Fini.
        if (ok) CoreBase_Fini();
    }
    BOOL ok;
};

// The static object is built on the first call, so all sizes of BM_AlignMemPair share one
// initialisation; callers check ok before they allocate.
Core& TheCore()
{
    static Core core;
    return core;
}

void BM_AlignMemPair(benchmark::State& state)
{
    if (!TheCore().ok) {
        state.SkipWithError("core not initialised");
        return;
    }
    const DWORD size = (DWORD)state.range(0);
    for (auto _ : state) {
        void* p = CoreBase_NewAlignMem(size);
        benchmark::DoNotOptimize(p);
        CoreBase_DelAlignMem(p);
    }
    state.SetLabel("pool");
}
BENCHMARK(BM_AlignMemPair)->Arg(32)->Arg(256)->Arg(4096)->Arg(65536);

// What the size class replaces; CoreBase_NewAlignMem also clears the block.
void BM_MallocFreePair(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFreePair)->Arg(32)->Arg(256)->Arg(4096)->Arg(65536);

// The closer counterpart to CoreBase_NewAlignMem, since calloc hands out cleared memory as well.
void BM_CallocFreePair(benchmark::State& state)
{
    const size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = calloc(1, size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_CallocFreePair)->Arg(32)->Arg(256)->Arg(4096)->Arg(65536);

class BenchMember : public CMemberBase {
public:
    BOOL Start(uint64_t) override { return TRUE; }
};

// The smallest manager that can hand out a slot: 1024 places, filled with members that do nothing.
class BenchMgr : public CMemberMgrBase {
public:
    BenchMgr() : CMemberMgrBase(1024) {}
    // The pool index goes to the placement form of new, so the object comes from this manager's
    // pool and not from the general heap.
    CMemberBase* NewMemoryObject(uint64_t) override { return new (GetPoolIndex()) BenchMember(); }
};

void BM_SlotReadLock(benchmark::State& state)
{
    BenchMgr mgr;
    // One slot is taken before the loop; a negative index means there is none to lock.
    const int32_t index = mgr.AllocIndex2(0, 0);
    if (index < 0) {
        state.SkipWithError("no member");
        return;
    }
    for (auto _ : state) {
        mgr.ReadLockMember(index);
        // The member is looked up under the lock, as a real reader would do it, so the lookup is
        // included in the time.
        benchmark::DoNotOptimize(mgr.GetMember(index));
        mgr.ReadUnlockMember(index);
    }
}
BENCHMARK(BM_SlotReadLock);

void BM_SharedMutexRead(benchmark::State& state)
{
    std::shared_mutex mu;
    int value = 0;
    for (auto _ : state) {
        mu.lock_shared();
        benchmark::DoNotOptimize(value);
        mu.unlock_shared();
    }
}
BENCHMARK(BM_SharedMutexRead);

}  // namespace

BENCHMARK_MAIN();

// Reference-counted start and stop of a control, the in-flight guard, and the last
// Fini against calls that run while it tears down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ComInterfaceCoreBase.h"
#include "kavrin/CtrlCoreBase.h"

using Kavrin::CCtrlCallGuard;
using Kavrin::CCtrlCoreBase;

namespace {

// Ends the process when the guarded section does not finish in time: a deadlock
// must fail the test, not hang it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock<std::mutex> lk(m_mutex);
              if (!m_cv.wait_for(lk, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: deadlock, the section did not finish\n");
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

// A control whose teardown can run a hook (for example, join a worker thread).
class CTestCtrl : public CCtrlCoreBase {
public:
    BOOL IsUseLogConfigFile() override { return FALSE; }
    BOOL PrintParam() override { return TRUE; }
    BOOL InitAllResource() override
    {
        ++m_iInitRuns;
        return m_bFailInit ? FALSE : TRUE;
    }
    BOOL FiniAllResource() override
    {
        ++m_iFiniRuns;
        m_iUseCountAtFini = GetUseCount()->load();
        if (m_fnOnFini) m_fnOnFini();
        return TRUE;
    }
    DWORD GetSDKVersion() override { return 0; }

    // A guarded call as an exported function makes it: the guard first, then the work.
    BOOL GuardedCall(const std::function<void()>& fnWork = {})
    {
        CCtrlCallGuard guard(this);
        if (!guard.Entered()) return FALSE;
        if (fnWork) fnWork();
        CoreBase_SetLastError(0);
        return TRUE;
    }

    std::atomic<int> m_iInitRuns{0};
    std::atomic<int> m_iFiniRuns{0};
    std::atomic<int> m_iUseCountAtFini{-100};
    bool m_bFailInit = false;
    std::function<void()> m_fnOnFini;
};

enum Op { INIT, FINI, CHECK };
struct Step {
    Op op;
    BOOL result;
    DWORD lastError;  // expected after the call
    DWORD count;      // init count after the call
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    int initRuns;
    int finiRuns;
};

class CtrlSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(CtrlSequence, CountsResultsAndCodes)
{
    CTestCtrl ctrl;
    const Sequence& seq = GetParam();
    for (size_t i = 0; i < seq.steps.size(); i++) {
        const Step& s = seq.steps[i];
        CoreBase_SetLastError(999);
        BOOL r = s.op == INIT ? ctrl.Init() : s.op == FINI ? ctrl.Fini() : ctrl.CheckInit();
        EXPECT_EQ(s.result, r) << seq.name << " step " << i;
        EXPECT_EQ(s.lastError, CoreBase_GetLastError()) << seq.name << " step " << i;
        EXPECT_EQ(s.count, ctrl.GetInitCount()) << seq.name << " step " << i;
    }
    EXPECT_EQ(seq.initRuns, ctrl.m_iInitRuns.load());
    EXPECT_EQ(seq.finiRuns, ctrl.m_iFiniRuns.load());
}

// A successful Init leaves the last error alone (999 stays); Fini while the count stays
// above 0 sets 0; Fini or CheckInit of an uninitialised control sets 3.
INSTANTIATE_TEST_SUITE_P(
    Table, CtrlSequence,
    ::testing::Values(
        Sequence{"fini before init", {{FINI, FALSE, 3, 0}, {CHECK, FALSE, 3, 0}}, 0, 0},
        Sequence{"init fini",
                 {{INIT, TRUE, 999, 1}, {CHECK, TRUE, 999, 1}, {FINI, TRUE, 999, 0}, {CHECK, FALSE, 3, 0}},
                 1,
                 1},
        Sequence{"init twice",
                 {{INIT, TRUE, 999, 1},
                  {INIT, TRUE, 999, 2},
                  {FINI, TRUE, 0, 1},
                  {CHECK, TRUE, 999, 1},
                  {FINI, TRUE, 999, 0},
                  {FINI, FALSE, 3, 0}},
                 1,
                 1},
        Sequence{
            "restart", {{INIT, TRUE, 999, 1}, {FINI, TRUE, 999, 0}, {INIT, TRUE, 999, 1}, {FINI, TRUE, 999, 0}}, 2, 2}),
    [](const ::testing::TestParamInfo<Sequence>& info) {
        std::string n = info.param.name;
        for (char& c : n) {
            if (c == ' ') c = '_';
        }
        return n;
    });

TEST(CtrlCoreBase, FailedInitReports41AndKeepsCountZero)
{
    CTestCtrl ctrl;
    ctrl.m_bFailInit = true;
    CoreBase_SetLastError(17);
    EXPECT_FALSE(ctrl.Init());
    EXPECT_EQ(41u, CoreBase_GetLastError());
    EXPECT_EQ(0u, ctrl.GetInitCount());
    EXPECT_FALSE(ctrl.CheckInit());
    // Each failed first Init tries again.
    EXPECT_FALSE(ctrl.Init());
    EXPECT_EQ(2, ctrl.m_iInitRuns.load());
}

TEST(CtrlCoreBase, GuardRaisesCountAndRefusedCallLowersIt)
{
    CTestCtrl ctrl;
    EXPECT_FALSE(ctrl.GuardedCall());
    EXPECT_EQ(3u, CoreBase_GetLastError());
    EXPECT_EQ(0, ctrl.GetUseCount()->load());

    ASSERT_TRUE(ctrl.Init());
    int32_t iInside = -1;
    EXPECT_TRUE(ctrl.GuardedCall([&] { iInside = ctrl.GetUseCount()->load(); }));
    EXPECT_EQ(1, iInside);
    EXPECT_EQ(0, ctrl.GetUseCount()->load());
    EXPECT_TRUE(ctrl.Fini());
}

TEST(CtrlCoreBase, NegativeInFlightCountFailsCheckWithoutCode)
{
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());
    ctrl.GetUseCount()->store(-1);
    CoreBase_SetLastError(55);
    EXPECT_FALSE(ctrl.CheckInit());
    EXPECT_EQ(55u, CoreBase_GetLastError());
    ctrl.GetUseCount()->store(0);
    EXPECT_TRUE(ctrl.Fini());
}

TEST(CtrlCoreBase, LastFiniWaitsForCallsInFlight)
{
    Watchdog dog(std::chrono::seconds(60));
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());

    std::atomic<bool> bEntered{false}, bRelease{false};
    std::thread caller([&] {
        ctrl.GuardedCall([&] {
            bEntered = true;
            while (!bRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!bEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> bFiniDone{false};
    std::thread finisher([&] {
        ctrl.Fini();
        bFiniDone = true;
    });
    // Fini must hold back while the call runs; new calls are refused meanwhile.
    while (!ctrl.IsFinishing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(bFiniDone.load());
    EXPECT_EQ(0, ctrl.m_iFiniRuns.load());
    EXPECT_FALSE(ctrl.GuardedCall());
    EXPECT_EQ(3u, CoreBase_GetLastError());

    bRelease = true;
    caller.join();
    finisher.join();
    EXPECT_TRUE(bFiniDone.load());
    EXPECT_EQ(1, ctrl.m_iFiniRuns.load());
    EXPECT_EQ(0, ctrl.m_iUseCountAtFini.load());
}

// A call in flight makes a further guarded call and takes the control's lock (as a host
// callback calling an exported function would) after the last Fini has begun.
TEST(CtrlCoreBase, NestedCallDuringLastFiniIsRefusedWithoutDeadlock)
{
    Watchdog dog(std::chrono::seconds(60));
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());

    std::atomic<bool> bEntered{false};
    BOOL bNested = TRUE, bLocked = FALSE;
    DWORD dwNestedError = 0;
    std::thread caller([&] {
        ctrl.GuardedCall([&] {
            bEntered = true;
            while (!ctrl.IsFinishing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bNested = ctrl.GuardedCall();
            dwNestedError = CoreBase_GetLastError();
            bLocked = ctrl.Lock();
            if (bLocked) ctrl.Unlock();
        });
    });
    while (!bEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ctrl.Fini());
    caller.join();
    EXPECT_FALSE(bNested);
    EXPECT_EQ(3u, dwNestedError);
    EXPECT_TRUE(bLocked);
    EXPECT_EQ(1, ctrl.m_iFiniRuns.load());
}

// The teardown waits for a worker (a listener's pool thread) whose host callback keeps
// calling exported functions: each is refused at once, so the worker can end.
TEST(CtrlCoreBase, TeardownJoiningACallingWorkerDoesNotDeadlock)
{
    Watchdog dog(std::chrono::seconds(60));
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());

    std::atomic<bool> bStop{false};
    std::atomic<int> iRefused{0}, iAccepted{0};
    std::thread worker([&] {
        while (!bStop) {
            if (ctrl.GuardedCall()) {
                ++iAccepted;
            } else {
                ++iRefused;
            }
            // What a callback does besides: check the initialisation directly.
            ctrl.CheckInit();
        }
    });
    while (iAccepted.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctrl.m_fnOnFini = [&] {
        // Let the worker run into the finishing control for a while, then join it.
        int iBefore = iRefused.load();
        while (iRefused.load() < iBefore + 50) std::this_thread::yield();
        bStop = true;
        worker.join();
    };
    EXPECT_TRUE(ctrl.Fini());
    EXPECT_EQ(1, ctrl.m_iFiniRuns.load());
    EXPECT_EQ(0, ctrl.GetUseCount()->load());
}

TEST(CtrlCoreBase, InitWhileFinishingIsRefusedAndLaterInitWorks)
{
    Watchdog dog(std::chrono::seconds(60));
    CTestCtrl ctrl;
    ASSERT_TRUE(ctrl.Init());
    BOOL bInitInside = TRUE;
    DWORD dwError = 0;
    ctrl.m_fnOnFini = [&] {
        // A thread the teardown waits for (here: run on it) asks for Init.
        std::thread t([&] {
            bInitInside = ctrl.Init();
            dwError = CoreBase_GetLastError();
        });
        t.join();
    };
    EXPECT_TRUE(ctrl.Fini());
    EXPECT_FALSE(bInitInside);
    EXPECT_EQ(41u, dwError);
    EXPECT_EQ(0u, ctrl.GetInitCount());
    ctrl.m_fnOnFini = nullptr;
    EXPECT_TRUE(ctrl.Init());
    EXPECT_EQ(1u, ctrl.GetInitCount());
    EXPECT_TRUE(ctrl.Fini());
}

TEST(CtrlCoreBase, ManyCallersAgainstInitAndFini)
{
    Watchdog dog(std::chrono::seconds(120));
    CTestCtrl ctrl;
    std::atomic<bool> bStop{false};
    std::atomic<int> iInsideWhileDown{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; i++) {
        callers.emplace_back([&] {
            while (!bStop) {
                ctrl.GuardedCall([&] {
                    // Work only ever runs while the control is up.
                    if (ctrl.m_iInitRuns.load() == ctrl.m_iFiniRuns.load()) ++iInsideWhileDown;
                });
            }
        });
    }
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(ctrl.Init());
        ASSERT_TRUE(ctrl.Fini());
    }
    bStop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(0, iInsideWhileDown.load());
    EXPECT_EQ(200, ctrl.m_iFiniRuns.load());
    EXPECT_EQ(0, ctrl.GetUseCount()->load());
}

}  // namespace

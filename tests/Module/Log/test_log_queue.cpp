// The ring buffer and queue of the log service, driven with the writer held in a callback.
#include <atomic>

#include "dered_test_support.h"
#include "log_test_util.h"

using namespace logtest;

namespace {

// A callback that holds the writer thread while the test fills the queue.
class Gate {
public:
    void Hold(const Record& r)
    {
        if (r.text.find("GATE") == std::string::npos) return;
        std::unique_lock<std::mutex> g(m);
        ++entered;
        cv.notify_all();
        cv.wait(g, [&] { return released >= entered; });
    }
    bool WaitEntered(int n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return entered >= n; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(m);
        ++released;
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    int released = 0;
};

// Every line has the same length: prefix (31) + text (990) + CR LF = 1023 bytes,
// which never divides the ring, so some line meets the ring's end.
const size_t kTextLen = 990;
const size_t kLineLen = 31 + kTextLen + 2;
const size_t kRing = 0x200000;
const size_t kLimit = 0x100000;

std::string Text(const std::string& tag, int i)
{
    std::string t = tag + "-" + std::to_string(i) + "-";
    t.resize(kTextLen, (char)('a' + i % 26));
    return t;
}

class LogQueue : public CoreTest {
protected:
    Gate gate;
    Sink sink;
};

TEST_F(LogQueue, LinesAreKeptUpToTheLimitAndArriveWholeAcrossTheRingEnd)
{
    sink.hook = [&](const Record& r) { gate.Hold(r); };
    std::string dir = dtest::TempDir("log_queue");
    ASSERT_TRUE(Service()->SetLogLevel(3));
    ASSERT_TRUE(Service()->OutputOn(LOG_OUTPUT_FILE, dir.c_str(), 0x10000000, LOG_MODE_NOCOVER));
    ASSERT_TRUE(Service()->SetLogCallBack(3, &Sink::Cb, &sink));

    // Round 0: the writer takes GATE-0 alone and holds.
    ASSERT_EQ(CoreBase_WriteLog(2, "%s", Text("GATE", 0).c_str()), 1);
    ASSERT_TRUE(gate.WaitEntered(1));
    size_t pos = kLineLen;

    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    bool wrapped = false;
    // Rounds 1 to 3: each opens with a gate line the writer will hold on, then
    // fills the queue until a line is refused. The third meets the ring's end.
    for (int round = 1; round <= 3; ++round) {
        size_t freeSpace = kLimit;
        size_t expectAccepted = 0;
        for (int i = 0;; ++i) {
            std::string text = Text(i == 0 ? "GATE" : "R" + std::to_string(round), i);
            // The model of the ring: a line that does not fit before the end
            // starts at the beginning and the skipped tail is used up.
            size_t need = kLineLen <= kRing - pos ? kLineLen : (kRing - pos) + kLineLen;
            bool fits = need <= freeSpace;
            int r = CoreBase_WriteLog(2, "%s", text.c_str());
            ASSERT_EQ(r == 1, fits) << "round " << round << " line " << i;
            if (!fits) {
                refused.push_back(text);
                break;
            }
            accepted.push_back(text);
            ++expectAccepted;
            wrapped = wrapped || need != kLineLen;
            freeSpace -= need;
            pos = (kLineLen <= kRing - pos ? pos : 0) + kLineLen;
        }
        EXPECT_GE(expectAccepted, kLimit / kLineLen - 1);
        // The writer takes the round's lines and holds on its gate line.
        gate.Release();
        ASSERT_TRUE(gate.WaitEntered(round + 1));
    }
    EXPECT_TRUE(wrapped);  // some line met the ring's end
    gate.Release();
    ASSERT_TRUE(sink.WaitText(accepted.back()));

    // The callback got every accepted line once, whole and in order; no refused line.
    std::vector<Record> rs = sink.Snapshot();
    size_t k = 0;
    for (const Record& r : rs) {
        if (k < accepted.size() && r.text.find(accepted[k]) != std::string::npos) {
            EXPECT_EQ(r.len, kLineLen);
            EXPECT_TRUE(EndsWith(r.text, accepted[k] + "\r\n"));
            ++k;
        }
        for (const std::string& t : refused) EXPECT_EQ(r.text.find(t), std::string::npos);
    }
    EXPECT_EQ(k, accepted.size());

    // The file holds the same lines, each whole.
    Service()->OutputOff(LOG_OUTPUT_FILE);
    std::vector<std::string> files = ListDir(dir);
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> lines = SplitLines(ReadFile(dir + "/" + files[0]));
    k = 0;
    for (const std::string& l : lines) {
        if (k < accepted.size() && l.find(accepted[k]) != std::string::npos) {
            EXPECT_EQ(l.size(), kLineLen);
            EXPECT_TRUE(EndsWith(l, accepted[k] + "\r\n"));
            ++k;
        }
    }
    EXPECT_EQ(k, accepted.size());
}

TEST_F(LogQueue, ManyThreadsLoseNoAcceptedLine)
{
    ASSERT_TRUE(Service()->SetLogCallBack(3, &Sink::Cb, &sink));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &ok] {
            for (int i = 0; i < 2000; ++i) ok += CoreBase_WriteLog(2, "thread %d line %d end", t, i);
        });
    }
    for (auto& th : threads) th.join();
    while (CoreBase_WriteLog(1, "last-line") == 0) QMT_Sleep(1);
    ASSERT_TRUE(sink.WaitText("last-line"));
    EXPECT_EQ((int)sink.Count(" end\r\n"), ok.load());
    EXPECT_GT(ok.load(), 0);
}

}  // namespace

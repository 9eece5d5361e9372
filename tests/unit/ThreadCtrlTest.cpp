// ThreadCtrl: start refusals, a body that returns by itself, stops within their bound; and the
// platform's thread handle, whose thread is gone once a join has answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "sdk/core/ThreadCtrl.h"
#include "support/LogCapture.h"

namespace {

using orq::ThreadCtrl;
using orq::test::LogCapture;
using namespace std::chrono_literals;

constexpr char kAlreadyRunning[] = "[ThreadCtrl::Start]: thread is already running\n";
constexpr char kNoBody[] = "[ThreadCtrl::Start]: pointer is not assigned\n";
constexpr char kWaitBegin[] = "[ThreadCtrl::Stop]: WaitForSingleObject >\n";
constexpr char kWaitEnd[] = "[ThreadCtrl::Stop]: WaitForSingleObject <\n";

// What a body shares with its test: how often it ran, and a gate it may be told to wait at.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<bool> entered{false};
    std::mutex m;
    std::condition_variable cv;
    bool open = false;  // the gate

    void OpenGate() {
        {
            std::lock_guard<std::mutex> lk(m);
            open = true;
        }
        cv.notify_all();
    }
    // Waits for the gate, at most 10 s so a broken test cannot hang.
    void WaitGate() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, 10s, [this] { return open; });
    }
};

// Polls cond every millisecond for at most 10 s.
template <class Cond>
bool Eventually(Cond cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

// Loops while running, in 1 ms steps, as library bodies do.
void PollingBody(std::atomic<bool> *running, void *arg) {
    auto *p = static_cast<Probe *>(arg);
    p->runs++;
    p->entered = true;
    while (running->load()) std::this_thread::sleep_for(1ms);
}

// Returns by itself once the gate opens.
void OneShotBody(std::atomic<bool> *, void *arg) {
    auto *p = static_cast<Probe *>(arg);
    p->runs++;
    p->entered = true;
    p->WaitGate();
}

// Ignores its running flag: stays until the gate opens.
void DeafBody(std::atomic<bool> *running, void *arg) { OneShotBody(running, arg); }

TEST(ThreadCtrl, StartWithoutBodyIsRefused) {
    LogCapture cap;
    ThreadCtrl t;
    Probe p;
    EXPECT_FALSE(t.Start(&p));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.Arg(), nullptr);
    EXPECT_EQ(cap.Count(kNoBody), 1u);
}

TEST(ThreadCtrl, StartWhileRunningIsRefusedAndStopEndsTheBody) {
    LogCapture cap;
    ThreadCtrl t;
    Probe p, other;
    ASSERT_TRUE(t.SetFunc(PollingBody));
    ASSERT_TRUE(t.Start(&p));
    EXPECT_TRUE(t.IsRunning());
    ASSERT_TRUE(Eventually([&] { return t.IsBusy(); }));
    EXPECT_FALSE(t.Start(&other));
    EXPECT_EQ(cap.Count(kAlreadyRunning), 1u);
    EXPECT_EQ(t.Arg(), &p);  // argument unchanged
    // The body is kept while running.
    EXPECT_FALSE(t.SetFunc(OneShotBody));
    t.Stop();
    EXPECT_FALSE(t.IsRunningOrBusy());
    EXPECT_TRUE(t.StopRequested());
    EXPECT_EQ(cap.Lines(), (std::vector<std::string>{kAlreadyRunning, kWaitBegin, kWaitEnd}));
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(other.runs, 0);
    // Idle again: the same body starts anew; SetFunc is accepted.
    ASSERT_TRUE(t.Start(&p));
    ASSERT_TRUE(Eventually([&] { return p.runs == 2; }));
    t.Stop();
    EXPECT_TRUE(t.SetFunc(OneShotBody));
}

TEST(ThreadCtrl, BodyThatReturnsByItselfLeavesItIdle) {
    LogCapture cap;
    ThreadCtrl t;
    Probe p;
    ASSERT_TRUE(t.SetFunc(OneShotBody));
    ASSERT_TRUE(t.Start(&p));
    ASSERT_TRUE(Eventually([&] { return p.entered.load(); }));
    EXPECT_TRUE(t.IsRunning());
    EXPECT_TRUE(t.IsBusy());
    p.OpenGate();
    ASSERT_TRUE(Eventually([&] { return !t.IsRunningOrBusy(); }));
    EXPECT_FALSE(t.StopRequested());
    ASSERT_TRUE(t.Start(&p));  // the gate stays open: this run returns at once
    ASSERT_TRUE(Eventually([&] { return p.runs == 2 && !t.IsRunningOrBusy(); }));
    cap.Clear();
    t.Stop();  // idle: returns at once and logs nothing
    EXPECT_TRUE(cap.Lines().empty());
    EXPECT_FALSE(t.StopRequested());
}

// An owner may destroy a ThreadCtrl as soon as it reads idle: by then its thread has let go of
// the object (a later touch is a use after free, which the sanitizers report).
TEST(ThreadCtrl, OwnerMayDestroyItOnceItReadsIdle) {
    Probe p;
    p.OpenGate();
    for (int round = 0; round < 200; ++round) {
        auto t = std::make_unique<ThreadCtrl>();
        ASSERT_TRUE(t->SetFunc(OneShotBody));
        ASSERT_TRUE(t->Start(&p));
        // Spun, not slept: the object goes the moment it reads idle.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (t->IsRunningOrBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_FALSE(t->IsRunningOrBusy());
        t.reset();
    }
    EXPECT_EQ(p.runs, 200);
}

// A thread whose body returned by itself is joined all the same: by a later Stop, which still
// logs nothing, or by the ThreadCtrl's end. A joined thread has run its thread-local destructors;
// this one takes a moment over them, so a Stop or an end that did not join would return first.
struct SlowThreadExit {
    static inline std::atomic<int> exits{0};
    ~SlowThreadExit() {
        std::this_thread::sleep_for(20ms);
        ++exits;
    }
};

void BodyWithSlowExit(std::atomic<bool> *, void *arg) {
    thread_local SlowThreadExit slow;
    (void)&slow;
    static_cast<Probe *>(arg)->runs++;
}

TEST(ThreadCtrl, ThreadThatEndedByItselfIsJoined) {
    struct Case {
        const char *name;
        void (*finish)(std::unique_ptr<ThreadCtrl> &t);
    } cases[] = {
        {"Stop on the idle ThreadCtrl", [](std::unique_ptr<ThreadCtrl> &t) { t->Stop(); }},
        {"the ThreadCtrl's end", [](std::unique_ptr<ThreadCtrl> &t) { t.reset(); }},
        {"JoinEnded", [](std::unique_ptr<ThreadCtrl> &t) { t->JoinEnded(); }},
        {"a second Start", [](std::unique_ptr<ThreadCtrl> &t) {
             Probe again;
             ASSERT_TRUE(t->Start(&again));
             ASSERT_TRUE(Eventually([&] { return again.runs == 1; }));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        Probe p;
        auto t = std::make_unique<ThreadCtrl>();
        ASSERT_TRUE(t->SetFunc(BodyWithSlowExit));
        const int before = SlowThreadExit::exits.load();
        ASSERT_TRUE(t->Start(&p));
        ASSERT_TRUE(Eventually([&] { return p.runs == 1 && !t->IsRunningOrBusy(); }));
        c.finish(t);
        EXPECT_GE(SlowThreadExit::exits.load(), before + 1);
        EXPECT_EQ(cap.Count(kWaitBegin), 0u);
        if (t) t->Stop();
    }
}

// JoinEnded never waits for a body that still runs, and leaves it to be stopped as usual.
TEST(ThreadCtrl, JoinEndedLeavesARunningBodyAlone) {
    LogCapture cap;
    Probe p;
    ThreadCtrl t;
    ASSERT_TRUE(t.SetFunc(OneShotBody));
    ASSERT_TRUE(t.Start(&p));
    ASSERT_TRUE(Eventually([&] { return p.entered.load(); }));
    t.JoinEnded();
    EXPECT_TRUE(t.IsRunningOrBusy());
    EXPECT_EQ(cap.Count(kWaitBegin), 0u);
    p.OpenGate();
    ASSERT_TRUE(Eventually([&] { return !t.IsRunningOrBusy(); }));
    t.JoinEnded();
    t.Stop();  // nothing left to join
    EXPECT_EQ(cap.Count(kWaitBegin), 0u);
}

TEST(ThreadCtrl, StopOnIdleLogsNothing) {
    LogCapture cap;
    ThreadCtrl t;
    t.Stop();
    ASSERT_TRUE(t.SetFunc(PollingBody));
    t.Stop();
    EXPECT_TRUE(cap.Lines().empty());
}

// A body that ignores its flag: Stop gives up after its bound, and the ThreadCtrl refuses a new
// Start until the body has returned.
// A body that overruns the stop wait: Stop logs the overrun and keeps waiting, so that nothing the
// body uses goes before it has returned; a Start after it runs.
TEST(ThreadCtrl, StopOutwaitsABodyThatOverrunsItsWait) {
    constexpr char kOverrun[] = "[ThreadCtrl::Stop]: thread has not ended after 50 ms, still waiting\n";
    LogCapture cap;
    // On the heap: a lock on the stack may take the address of a lock of an earlier test, which
    // the thread sanitizer would take for the same one.
    auto owned = std::make_unique<ThreadCtrl>(50);
    ThreadCtrl &t = *owned;
    Probe p;
    ASSERT_TRUE(t.SetFunc(DeafBody));
    ASSERT_TRUE(t.Start(&p));
    ASSERT_TRUE(Eventually([&] { return p.entered.load(); }));
    std::atomic<bool> stopping{false};
    std::thread opener([&] {
        Eventually([&] { return cap.Count(kOverrun) >= 1; });
        // Stopping: flag cleared, body still there.
        stopping = !t.IsRunning() && t.IsBusy();
        p.OpenGate();
    });
    t.Stop();
    opener.join();
    EXPECT_TRUE(stopping);
    EXPECT_FALSE(t.IsRunningOrBusy());
    EXPECT_GE(cap.Count(kOverrun), 1u);
    EXPECT_EQ(cap.Count(kWaitEnd), 1u);
    ASSERT_TRUE(t.Start(&p));
    ASSERT_TRUE(Eventually([&] { return p.runs == 2 && !t.IsRunningOrBusy(); }));
}

// Owners racing to start one ThreadCtrl: exactly one thread runs the body, round after round.
TEST(ThreadCtrl, ConcurrentStartsRunOneThread) {
    LogCapture cap;
    ThreadCtrl t;
    Probe p;
    ASSERT_TRUE(t.SetFunc(PollingBody));
    constexpr int kRounds = 100, kCallers = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> started{0}, waiting{kCallers};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&] {
                waiting--;
                while (waiting.load() > 0) std::this_thread::yield();
                if (t.Start(&p)) started++;
            });
        for (auto &c : callers) c.join();
        ASSERT_EQ(started, 1) << "round " << round;
        ASSERT_TRUE(Eventually([&] { return p.runs == round + 1; }));
        t.Stop();
    }
    EXPECT_EQ(p.runs, kRounds);
    EXPECT_EQ(cap.Count(kAlreadyRunning), size_t{kRounds} * (kCallers - 1));
}

// A library that started a thread may be unloaded once its join has answered: no code of the
// thread may run after that, not even the destruction of what its body held.
TEST(ThreadHandle, NothingOfTheThreadRunsOnceJoinAnswers) {
    struct SlowToLetGo {
        explicit SlowToLetGo(std::atomic<bool> *g) : gone(g) {}
        std::atomic<bool> *gone;
        ~SlowToLetGo() {
            std::this_thread::sleep_for(20ms);
            gone->store(true);
        }
    };
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> gone{false};
        auto held = std::make_shared<SlowToLetGo>(&gone);
        auto handle = orq::platform::StartThread([held] {});
        held.reset();
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->Join(10000));
        EXPECT_TRUE(gone.load()) << "the thread still ran after Join, round " << round;
    }
}

TEST(ThreadHandle, HandleMayGoFirstOrLast) {
    std::atomic<int> runs{0};
    // The owner lets go at once: the thread keeps the handle until its body has returned.
    for (int round = 0; round < 50; ++round) orq::platform::StartThread([&runs] { ++runs; }).reset();
    // The owner keeps the last handle: its end joins the thread.
    for (int round = 0; round < 50; ++round) {
        auto handle = orq::platform::StartThread([&runs] { ++runs; });
        ASSERT_NE(handle, nullptr);
        while (!handle->Ended()) std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (runs < 100 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(runs, 100);
}

}  // namespace

// A thread's test clock: its sleeps advance it at once, stretched as asked; the real clock goes
// on for other threads and comes back when the clock goes; installs nest.
TEST(ThreadTestClock, SleepsAdvanceItOnItsOwnThreadOnly) {
    using orq::platform::ThreadTestClock;
    {
        ThreadTestClock clock(5000, 1.5, 2);
        EXPECT_EQ(orq::platform::GetTickCount32(), 5000u);
        const auto real = std::chrono::steady_clock::now();
        orq::platform::SleepMs(60000);
        EXPECT_LT(std::chrono::steady_clock::now() - real, 10s);
        EXPECT_EQ(orq::platform::GetTickCount32(), 5000u + 90000u + 2u);
        orq::platform::SleepMs(0);
        EXPECT_EQ(orq::platform::GetTickCount32(), 95002u);
        {
            ThreadTestClock inner(UINT32_MAX - 10);
            orq::platform::SleepMs(20);  // wraps, as the tick count does
            EXPECT_EQ(orq::platform::GetTickCount32(), 9u);
            EXPECT_EQ(ThreadTestClock::Current(), &inner);
        }
        EXPECT_EQ(ThreadTestClock::Current(), &clock);
        uint32_t other = 0;
        std::thread([&] { other = orq::platform::GetTickCount32(); }).join();
        EXPECT_NE(other, 95002u);
    }
    EXPECT_EQ(ThreadTestClock::Current(), nullptr);
}

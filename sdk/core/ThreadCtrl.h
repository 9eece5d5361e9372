// Worker-thread wrapper: one body, at most one thread at a time, a running flag the body polls
// and a stop that returns only once the body has.
//
// States (running, busy): idle (0,0) accepts Start, and Stop returns at once; starting (1,0) and
// running (1,1) refuse Start, and Stop clears running and waits; stopping (0,1) is left by the
// body's return, which a Start or a second Stop waits for. The body's return leads to idle.
//
// Every thread is joined before its ThreadCtrl goes: Stop joins the last thread also when its body
// had already returned by itself, and so does the destructor, so no finished thread is left for the
// process (or the library's unload) to find.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Platform.h"

namespace orq {

class ThreadCtrl {
public:
    // A thread body: loops while *running is set and returns promptly once it is cleared; long
    // waits are cut into short steps that re-test the flag, or woken by the owner before Stop.
    using Body = void (*)(std::atomic<bool> *running, void *arg);

    static constexpr int32_t kDefaultStopWaitMs = 20000;

    // stopWaitMs bounds the wait of Stop; every owner in the library uses the default.
    explicit ThreadCtrl(int32_t stopWaitMs = kDefaultStopWaitMs) : stopWaitMs_(stopWaitMs) {}
    ThreadCtrl(const ThreadCtrl &) = delete;
    ThreadCtrl &operator=(const ThreadCtrl &) = delete;
    // Does not stop the thread: owners stop it before destroying this and what the body uses. Joins
    // the last thread, also a body that has not yet returned (logged at every stop wait it overruns).
    ~ThreadCtrl();

    // What runs on the thread once its body has returned and the running flag is clear, before the
    // ThreadCtrl is idle (so its owner, which stops the thread before it goes, is still there).
    using EndHook = void (*)(void *arg);

    // False while the running flag is set (nothing changed); else stores the body.
    bool SetFunc(Body body);
    // Set before the first Start.
    void SetEndHook(EndHook hook) { endHook_.store(hook); }
    // Starts a thread on the body with arg, at the highest priority the process may set, once a
    // body on its way out (stopping) has returned. False, with a log line, while running or without
    // a body; false, silently, when no thread could be created.
    bool Start(void *arg);
    // Clears the running flag and waits for the thread. A body that overruns the stop wait (20000
    // ms) is logged and waited for again: after Stop nothing of the body runs, so its owner may
    // free what it uses. On an idle ThreadCtrl it logs nothing and only joins a thread whose body
    // returned by itself.
    // wake (when given) runs once the flag is clear, before the wait: it wakes what the body
    // waits on, so that the body sees the flag at once.
    void Stop(const std::function<void()> &wake = {});

    // Joins the last thread when its body has returned by itself (idle) and it was not joined
    // yet; never waits for a body that still runs, and logs nothing. Callers that touch the
    // owner anyway use it, so a thread that ended on its own is not left for the process's exit.
    void JoinEnded();

    bool IsRunning() const { return running_.load(); }
    bool IsBusy() const { return busy_.load(); }
    bool IsRunningOrBusy() const { return running_.load() || busy_.load(); }
    bool StopRequested() const { return stop_.load(); }
    void *Arg() const { return arg_.load(); }
    // The body stored (null: none).
    Body Func() const { return body_.load(); }

private:
    void ThreadProc();
    // Joins thread, however long its body takes, logging every stop wait it overruns.
    void JoinPatiently(platform::ThreadHandle &thread) const;

    std::shared_ptr<platform::ThreadHandle> thread_;  // the last thread started; guarded by lock_
    std::atomic<Body> body_{nullptr};
    std::atomic<EndHook> endHook_{nullptr};
    platform::RecursiveLock lock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> busy_{false};
    std::atomic<void *> arg_{nullptr};
    const int32_t stopWaitMs_;
};

}  // namespace orq

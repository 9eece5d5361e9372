// Worker-thread wrapper: one body, at most one thread at a time, a running flag the body polls
// and a bounded stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Platform.h"

namespace orq {

class ThreadCtrl {
public:
    // A thread body: loops while *running is set, returns promptly once it is cleared.
    using Body = void (*)(std::atomic<bool> *running, void *arg);

    static constexpr int32_t kDefaultStopWaitMs = 20000;

    explicit ThreadCtrl(int32_t stopWaitMs = kDefaultStopWaitMs) : stopWaitMs_(stopWaitMs) {}
    ThreadCtrl(const ThreadCtrl &) = delete;
    ThreadCtrl &operator=(const ThreadCtrl &) = delete;

    // False while running (nothing changed); else stores the body.
    bool SetFunc(Body body);
    // Starts a thread on the body; false while running or busy, without a body, or when no
    // thread could be created.
    bool Start(void *arg);
    // Clears the running flag and waits for the thread, at most the stop wait (20000 ms).
    void Stop();

    bool IsRunning() const { return running_.load(); }
    bool IsBusy() const { return busy_.load(); }
    bool IsRunningOrBusy() const { return running_.load() || busy_.load(); }
    bool StopRequested() const { return stop_.load(); }
    void *Arg() const { return arg_; }

private:
    void ThreadProc();

    std::shared_ptr<platform::ThreadHandle> thread_;
    Body body_ = nullptr;
    platform::RecursiveLock lock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> busy_{false};
    void *arg_ = nullptr;
    const int32_t stopWaitMs_;
};

}  // namespace orq

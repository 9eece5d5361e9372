#include "sdk/core/ThreadCtrl.h"

#include "sdk/core/Log.h"

namespace orq {

namespace {
constexpr char kStartLabel[] = "ThreadCtrl::Start";
constexpr char kStopLabel[] = "ThreadCtrl::Stop";
}  // namespace

bool ThreadCtrl::SetFunc(Body body) {
    if (running_.load()) return false;
    body_.store(body);
    return true;
}

bool ThreadCtrl::Start(void *arg) {
    if (running_.load()) {
        LogPrint(-1, kStartLabel, "thread is already running\n");
        return false;
    }
    if (!body_.load()) {
        LogPrint(-1, kStartLabel, "pointer is not assigned\n");
        return false;
    }
    // The last thread's body has returned, or is returning (its running flag is clear): its thread
    // is joined before a new one takes its place, so its last writes of the flags come first.
    std::shared_ptr<platform::ThreadHandle> previous;
    bool started = false;
    {
        // Under the lock a thread started meanwhile shows as running, and is never waited for.
        platform::LockGuard guard(lock_);
        started = running_.load();
        if (!started) previous = thread_;
    }
    if (started) {
        LogPrint(-1, kStartLabel, "thread is already running\n");
        return false;
    }
    if (previous) JoinPatiently(*previous);
    // Claiming the flag atomically keeps a second thread off this ThreadCtrl even when two
    // callers pass the test above at the same moment.
    bool idle = false;
    if (busy_.load() || !running_.compare_exchange_strong(idle, true)) {
        LogPrint(-1, kStartLabel, "thread is already running\n");
        return false;
    }
    arg_.store(arg);
    stop_.store(false);
    // Held until the handle is stored, so neither the thread's end nor Stop can miss it.
    platform::LockGuard guard(lock_);
    auto handle = platform::StartThread([this] { ThreadProc(); });
    if (!handle) {
        running_.store(false);
        return false;
    }
    thread_ = std::move(handle);
    return true;
}

void ThreadCtrl::ThreadProc() {
    busy_.store(true);
    body_.load()(&running_, arg_.load());
    {
        platform::LockGuard guard(lock_);
        running_.store(false);
    }
    if (const EndHook hook = endHook_.load()) hook(arg_.load());
    // The thread's last touch of this object: once its owner sees it idle, the owner may
    // destroy it, so the lock must already be released.
    busy_.store(false);
}

ThreadCtrl::~ThreadCtrl() {
    if (thread_) JoinPatiently(*thread_);
}

void ThreadCtrl::JoinPatiently(platform::ThreadHandle &thread) const {
    // What the body uses goes with the owner once this returns: a body that overruns the stop
    // wait is logged and waited for again, never left running on freed memory.
    while (!thread.Join(stopWaitMs_))
        LogPrint(-1, kStopLabel, "thread has not ended after %d ms, still waiting\n", static_cast<int>(stopWaitMs_));
}

void ThreadCtrl::JoinEnded() {
    std::shared_ptr<platform::ThreadHandle> handle;
    {
        platform::LockGuard guard(lock_);
        // Idle: the body has returned and the thread made its last touch of this object; what is
        // left of it ends at once. Start and Stop find no handle after this, which is all they
        // would have joined.
        if (!thread_ || running_.load() || busy_.load()) return;
        handle = std::move(thread_);
    }
    handle->Join(stopWaitMs_);
}

void ThreadCtrl::Stop(const std::function<void()> &wake) {
    std::shared_ptr<platform::ThreadHandle> handle;
    bool idle = false;
    {
        platform::LockGuard guard(lock_);
        handle = thread_;
        idle = !running_.load() && !busy_.load();
        if (!idle) {
            running_.store(false);
            stop_.store(true);
            LogPrint(-1, kStopLabel, "WaitForSingleObject >\n");
        }
    }
    if (!idle && wake) wake();
    // Also on an idle ThreadCtrl: a body that returned by itself is past its last touch of this
    // object, and what is left of its thread ends at once; joined here, it is never left unjoined.
    if (handle) JoinPatiently(*handle);
    if (!idle) LogPrint(-1, kStopLabel, "WaitForSingleObject <\n");
}

}  // namespace orq

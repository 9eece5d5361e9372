#include "sdk/core/ThreadCtrl.h"

#include "sdk/core/Log.h"

namespace orq {

bool ThreadCtrl::SetFunc(Body body) {
    if (running_.load()) return false;
    body_ = body;
    return true;
}

bool ThreadCtrl::Start(void *arg) {
    if (running_.load() || busy_.load()) {
        LogPrint(-1, "ThreadCtrl::Start", "thread is already running\n");
        return false;
    }
    if (!body_) {
        LogPrint(-1, "ThreadCtrl::Start", "pointer is not assigned\n");
        return false;
    }
    arg_ = arg;
    running_.store(true);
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
    body_(&running_, arg_);
    platform::LockGuard guard(lock_);
    running_.store(false);
    busy_.store(false);
}

void ThreadCtrl::Stop() {
    std::shared_ptr<platform::ThreadHandle> handle;
    {
        platform::LockGuard guard(lock_);
        if (!running_.load() && !busy_.load()) return;
        running_.store(false);
        stop_.store(true);
        LogPrint(-1, "ThreadCtrl::Stop", "WaitForSingleObject >\n");
        handle = thread_;
    }
    if (handle) handle->Join(stopWaitMs_);
    LogPrint(-1, "ThreadCtrl::Stop", "WaitForSingleObject <\n");
}

}  // namespace orq

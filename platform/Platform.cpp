/*
 * Puts waits, threads, time, folders and file replacement on top of POSIX calls and the standard
 * library. Semaphore1, AutoEvent and ThreadHandle share one pattern: a flag under a mutex, waited
 * for through WaitFor. StartThread runs a body on a thread that co-owns its ThreadHandle; the flag
 * set at the end lets Join through, which then reaps the thread. Ticks and sleeps go to a
 * per-thread test clock while one is installed.
 */
#include "platform/Platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orq::platform {

namespace {

template <class Pred>
bool WaitFor(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int32_t timeoutMs, Pred pred) {
    // Any negative value waits without limit, not just kInfinite; 0 tests the predicate without
    // sleeping.
    if (timeoutMs < 0) {
        cv.wait(lk, pred);
        return true;
    }
    // Answers the predicate's last value, so a flag set just as the time runs out still counts.
    return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), pred);
}

std::string EnvOr(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string HomeDir() {
    const char *h = std::getenv("HOME");
    return (h && *h) ? std::string(h) : std::string(".");
}

}  // namespace

void Semaphore1::Release() {
    {
        std::lock_guard<std::mutex> lk(m_);
        set_ = true;
    }
    cv_.notify_one();
}

bool Semaphore1::Wait(int32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    if (!WaitFor(cv_, lk, timeoutMs, [this] { return set_; })) return false;
    // Cleared under the lock that saw it set, so two waiters cannot both take one Release.
    set_ = false;
    return true;
}

void AutoEvent::Set() {
    {
        std::lock_guard<std::mutex> lk(m_);
        set_ = true;
    }
    cv_.notify_one();
}

void AutoEvent::Reset() {
    std::lock_guard<std::mutex> lk(m_);
    set_ = false;
}

bool AutoEvent::Wait(int32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(m_);
    if (!WaitFor(cv_, lk, timeoutMs, [this] { return set_; })) return false;
    set_ = false;
    return true;
}

namespace {
thread_local ThreadTestClock *tCurrentClock = nullptr;
}  // namespace

ThreadTestClock::ThreadTestClock(uint32_t startMs, double stretch, uint32_t extraMs)
    : now_(startMs), stretch_(stretch), extraMs_(extraMs), outer_(tCurrentClock) {
    // The destructor puts outer_ back, so nested clocks must go in reverse order, on the thread
    // that made them.
    tCurrentClock = this;
}

ThreadTestClock::~ThreadTestClock() { tCurrentClock = outer_; }

ThreadTestClock *ThreadTestClock::Current() { return tCurrentClock; }

uint32_t GetTickCount32() {
    if (tCurrentClock) return tCurrentClock->Now();
    using namespace std::chrono;
    // The cast keeps the low 32 bits: the count wraps about every 49.7 days, and unsigned
    // subtraction of two ticks still gives the interval across one wrap.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) {
    if (ThreadTestClock *c = tCurrentClock) {
        // With stretch 1.5 and extraMs 3, a sleep of 10 advances the clock by 15 + 3 = 18; a sleep
        // of 0 leaves it alone.
        c->Advance(static_cast<uint32_t>(ms * c->stretch_) + (ms > 0 ? c->extraMs_ : 0));
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ThreadHandle::~ThreadHandle() {
    // The thread holds a handle of its own until its body has returned: when the last one goes on
    // another thread, the thread is past its body and joined at once; on the thread itself, it is
    // the thread's own last step and is let go.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

bool ThreadHandle::Join(int32_t timeoutMs) {
    {
        std::unique_lock<std::mutex> lk(m_);
        if (!WaitFor(cv_, lk, timeoutMs, [this] { return ended_; })) return false;
    }
    Reap();
    return true;
}

void ThreadHandle::Reap() {
    // The body has returned; what is left of the thread (dropping its handle, its exit) is brief.
    std::lock_guard<std::mutex> lk(reapM_);
    // reapM_ lets one of several joiners do the join; the rest then find thread_ no longer
    // joinable.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ThreadHandle::Ended() {
    std::lock_guard<std::mutex> lk(m_);
    return ended_;
}

void RaiseThisThread() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    // Tries -20, -15, -10 and -5 in turn and keeps the first value the system accepts.
    for (int nice = -20; nice < 0; nice += 5)
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return;
}

std::shared_ptr<ThreadHandle> StartThread(std::function<void()> body) {
    std::shared_ptr<ThreadHandle> handle;
    try {
        handle = std::make_shared<ThreadHandle>();
        std::lock_guard<std::mutex> starting(handle->reapM_);  // no Reap before thread_ is set
        // The captured handle keeps the mutex, flag and condition variable alive until the thread
        // is done with them, even if the caller drops its own at once.
        handle->thread_ = std::thread([handle, body = std::move(body)] {
            RaiseThisThread();
            body();
            {
                std::lock_guard<std::mutex> lk(handle->m_);
                handle->ended_ = true;
            }
            handle->cv_.notify_all();
        });
    } catch (...) {
        return nullptr;
    }
    return handle;
}

std::string AppDataDir() {
    if (const char *v = std::getenv("APPDATA"); v && *v) return v;
    return EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share");
}

std::string DocumentsDir() { return EnvOr("XDG_DOCUMENTS_DIR", HomeDir() + "/Documents"); }

std::string ConfigDir() { return EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config"); }

bool MakeDirectory(const std::string &path) {
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string &path) {
    // Starting at 1 skips a leading slash: "/a/b/c" makes "/a" and "/a/b" here. Their failures are
    // ignored, as the last call decides.
    for (size_t pos = 1; pos < path.size(); ++pos)
        if (path[pos] == '/') MakeDirectory(path.substr(0, pos));
    return MakeDirectory(path);
}

bool WriteFileAtomic(const std::string &path, const void *data, size_t size) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(static_cast<long>(syscall(SYS_gettid)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char *p = static_cast<const char *>(data);
    size_t left = size;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so path does not switch to contents that have yet to reach the
    // disk.
    bool ok = ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

namespace {
std::mutex g_sinkMutex;
DebugSink g_sink;
}  // namespace

void SetDebugOutputSink(DebugSink sink) {
    std::lock_guard<std::mutex> lk(g_sinkMutex);
    g_sink = std::move(sink);
}

void DebugOutput(const char *line) {
    std::lock_guard<std::mutex> lk(g_sinkMutex);
    // The sink runs under the lock, so it must not call DebugOutput or SetDebugOutputSink itself.
    if (g_sink) g_sink(line);
}

std::string OperatingSystemName() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // Skips the 12 characters of PRETTY_NAME=; matching quotes round the rest are then
        // dropped.
        std::string v = line.substr(12);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

}  // namespace orq::platform

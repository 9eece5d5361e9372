// Operating-system services the library needs, in one small layer: locks, count-1 semaphores,
// auto-reset events, the millisecond tick count, sleeps, worker threads, user folders and the
// debugger-output channel. Nothing above this layer calls the OS for these directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orq::platform {

// A recursive mutual-exclusion lock: the holder may take it again and must release it as often.
class RecursiveLock {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

using LockGuard = std::lock_guard<RecursiveLock>;

// Wait value meaning "no time-out".
inline constexpr int32_t kInfinite = -1;

// A semaphore whose count is at most 1: Release sets it (a second Release before a Wait is lost),
// Wait takes it, waiting at most timeoutMs (kInfinite: no limit). Answers true when taken.
class Semaphore1 {
public:
    explicit Semaphore1(bool initiallySet = false) : set_(initiallySet) {}
    void Release();
    bool Wait(int32_t timeoutMs);
    // Takes the count if it is set, without waiting.
    bool TryWait() { return Wait(0); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_;
};

// An auto-reset event: Set wakes one waiter (or the next Wait), which resets it.
class AutoEvent {
public:
    void Set();
    void Reset();
    bool Wait(int32_t timeoutMs);

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Milliseconds since an arbitrary start, as a 32-bit count that wraps.
uint32_t GetTickCount32();
void SleepMs(uint32_t ms);

// A clock of the calling thread's own, for tests of timing arithmetic: while one is installed on
// a thread, GetTickCount32 there answers its time and SleepMs advances it at once instead of
// sleeping. A sleep advances it by the ms asked, stretched by `stretch` and `extraMs` as a busy
// host stretches sleeps, so a wait that keeps to the clock can be told from one that counts its
// sleeps. Other threads keep the real clock. Installs nest; the newest is in force.
class ThreadTestClock {
public:
    explicit ThreadTestClock(uint32_t startMs = 100000, double stretch = 1.0, uint32_t extraMs = 0);
    ~ThreadTestClock();
    ThreadTestClock(const ThreadTestClock &) = delete;
    ThreadTestClock &operator=(const ThreadTestClock &) = delete;

    uint32_t Now() const { return now_; }
    void Advance(uint32_t ms) { now_ += ms; }
    // The clock installed on the calling thread, or null.
    static ThreadTestClock *Current();

private:
    friend void SleepMs(uint32_t ms);
    uint32_t now_;
    double stretch_;
    uint32_t extraMs_;
    ThreadTestClock *outer_;
};

// A started thread. Join waits at most timeoutMs for its end and answers whether it ended;
// the handle stays valid (and waitable) after the thread ends. Once Join has answered true, or
// the last handle is gone, nothing of the thread runs any more: a library that started it may be
// unloaded. (A thread that outlives every handle, past a Join that timed out, is let go.)
class ThreadHandle {
public:
    ThreadHandle() = default;
    ThreadHandle(const ThreadHandle &) = delete;
    ThreadHandle &operator=(const ThreadHandle &) = delete;
    ~ThreadHandle();

    bool Join(int32_t timeoutMs);
    bool Ended();

private:
    friend std::shared_ptr<ThreadHandle> StartThread(std::function<void()> body);
    // Joins the thread once its body has ended, unless the caller is that thread.
    void Reap();

    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::mutex reapM_;
    std::thread thread_;
};

// Raises the calling thread to the highest priority the process may set short of real-time
// scheduling (nice is per thread on Linux); leaves it as it is where the process may not.
void RaiseThisThread();

// Starts a thread running body at the highest priority the process may set short of real-time
// scheduling (else at normal priority, silently). Answers null when no thread could be created.
std::shared_ptr<ThreadHandle> StartThread(std::function<void()> body);

// The application-data folder: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share.
std::string AppDataDir();
// The Documents folder: $XDG_DOCUMENTS_DIR, else ~/Documents.
std::string DocumentsDir();
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config.
std::string ConfigDir();
// Creates one folder level; answers true when it exists afterwards.
bool MakeDirectory(const std::string &path);
// Creates a folder and its missing parents; answers true when it exists afterwards.
bool MakeDirectories(const std::string &path);
// Writes data to path atomically (a temporary file in the same folder, then rename).
bool WriteFileAtomic(const std::string &path, const void *data, size_t size);

// The debugger-output channel. On Linux nothing is written unless a sink is installed.
using DebugSink = std::function<void(const char *line)>;
void SetDebugOutputSink(DebugSink sink);
void DebugOutput(const char *line);

// A printable name of the operating system (PRETTY_NAME of /etc/os-release), empty if unknown.
std::string OperatingSystemName();

}  // namespace orq::platform

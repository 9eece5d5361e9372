// The state of one camera's capture: the one place that decides whether a capture is under way.
//
//     Idle ──Begin──▶ Starting ──LoopBegins──▶ Running ──Ends──▶ Ending ──Ended──▶ Idle
//                        └────────────────────────Ends / Ended──────────────────────▲
//
// - Idle: no capture thread. A start begins one (Begin); a start move is made by the caller.
// - Starting: a start has begun a capture whose loop has not yet taken over the camera (its thread
//   may not run yet). Start moves asked for are held: the capture is made at the start it was
//   started at.
// - Running: the capture loop runs; it makes the start moves asked for, at frame boundaries (a
//   snap's loop finishes its frame first).
// - Ending: the capture makes no more frames: a snap has its frame, or the loop has ended. Its
//   thread is still finishing (the stream stopped, its reads collected), and start moves asked for
//   are held. Once its body has returned, the thread makes the move still held, on the stopped
//   camera, and the capture is Idle (Ended). A thread that ends without a loop, or that could not
//   start, ends its capture the same way.
//
// Rules that follow:
// - A start is taken in Idle only. While Starting or Running the capture asked for is under way. A
//   start made while the last capture is Ending waits for its end (AwaitIdle), then starts; it
//   never answers as started without a capture.
// - A capture counts as under way (CCameraBase::IsCapturing) in every state but Idle, except to
//   the ending thread itself while it makes the held move: the camera is stopped, and the driver
//   moves the start without streaming again.
// - The state changes only under the camera's start-move lock, so that a move asked for and a
//   change of state come in one order: a move is held, or made by the capture, or made by the
//   caller, never lost between two of them. It may be read anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orq {

class CaptureState {
public:
    enum class Phase : uint8_t { Idle, Starting, Running, Ending };

    Phase Now() const { return phase_.load(std::memory_order_acquire); }
    bool Idle() const { return Now() == Phase::Idle; }
    // A capture whose loop makes (or is about to make) frames: Starting or Running.
    bool Runs() const {
        const Phase p = Now();
        return p == Phase::Starting || p == Phase::Running;
    }
    // Whether start moves are held: a capture is under way and its loop does not take them now.
    bool HoldsMoves() const {
        const Phase p = Now();
        return p == Phase::Starting || p == Phase::Ending;
    }

    // Idle -> Starting; false (nothing changed) in any other state.
    bool Begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_.load() != Phase::Idle) return false;
        phase_.store(Phase::Starting, std::memory_order_release);
        return true;
    }
    // Starting -> Running (the loop has begun); no change in another state.
    void LoopBegins() { Move(Phase::Starting, Phase::Running); }
    // Starting or Running -> Ending (the capture makes no more frames).
    void Ends() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_.load() != Phase::Idle) phase_.store(Phase::Ending, std::memory_order_release);
    }
    // -> Idle: the capture's thread is done with the camera. Wakes the starts waiting for it.
    void Ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            phase_.store(Phase::Idle, std::memory_order_release);
        }
        idle_.notify_all();
    }
    // Waits at most ms for Idle; true once it is.
    bool AwaitIdle(int32_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                              [this] { return phase_.load() == Phase::Idle; });
    }

private:
    void Move(Phase from, Phase to) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase_.load() == from) phase_.store(to, std::memory_order_release);
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::atomic<Phase> phase_{Phase::Idle};
};

}  // namespace orq

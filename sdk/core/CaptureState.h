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
//   start made while the last capture is Ending waits for its end (AwaitIdle), about as long as a
//   stop waits for a capture thread, holding none of the camera's locks, then starts; it never
//   answers as started without a capture.
// - A capture counts as under way (CCameraBase::IsCapturing) in every state but Idle, except to
//   the ending thread itself while it makes the held move: the camera is stopped, and the driver
//   moves the start without streaming again.
// - Every view of the capture is taken from here: whether one is under way and of which kind
//   (a snap or video, set with the start), whether a snap still exposes (Runs(Kind::Snap)), whether moves
//   are held.
// - Every change of the state is made under the camera's start-move lock (csStartMove), so that
//   a move asked for and a change of state come in one order: a move is held, or made by the
//   capture, or made by the caller, never lost between two of them. It may be read anywhere: the
//   phase and the kind are one word.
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
    enum class Kind : uint8_t { Video, Snap };

    Phase Now() const { return PhaseOf(word_.load(std::memory_order_acquire)); }
    // The kind of the capture under way (of the last one while Idle).
    Kind Of() const { return KindOf(word_.load(std::memory_order_acquire)); }
    bool Idle() const { return Now() == Phase::Idle; }
    // A capture whose loop makes (or is about to make) frames: Starting or Running.
    bool Runs() const { return RunsIn(Now()); }
    // A snap under way (not Idle), with its frame or not.
    bool SnapUnderWay() const {
        const uint8_t w = word_.load(std::memory_order_acquire);
        return PhaseOf(w) != Phase::Idle && KindOf(w) == Kind::Snap;
    }
    // A capture of that kind that makes (or is about to make) frames: a snap without its frame,
    // or video that runs.
    bool Runs(Kind kind) const {
        const uint8_t w = word_.load(std::memory_order_acquire);
        return RunsIn(PhaseOf(w)) && KindOf(w) == kind;
    }
    // Whether start moves are held: a capture is under way and its loop does not take them now.
    bool HoldsMoves() const {
        const Phase p = Now();
        return p == Phase::Starting || p == Phase::Ending;
    }

    // Idle -> Starting, a capture of that kind; false (nothing changed) in any other state.
    bool Begin(Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PhaseOf(word_.load()) != Phase::Idle) return false;
        word_.store(Word(Phase::Starting, kind), std::memory_order_release);
        return true;
    }
    // Starting -> Running (the loop has begun); no change in another state.
    void LoopBegins() { Move(Phase::Starting, Phase::Running); }
    // Starting or Running -> Ending (the capture makes no more frames).
    void Ends() {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t w = word_.load();
        if (PhaseOf(w) != Phase::Idle) word_.store(Word(Phase::Ending, KindOf(w)), std::memory_order_release);
    }
    // -> Idle: the capture's thread is done with the camera. Wakes the starts waiting for it.
    void Ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            word_.store(Word(Phase::Idle, KindOf(word_.load())), std::memory_order_release);
        }
        idle_.notify_all();
    }
    // Waits at most ms for Idle; true once it is.
    bool AwaitIdle(int32_t ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                              [this] { return PhaseOf(word_.load()) == Phase::Idle; });
    }

private:
    static constexpr uint8_t kSnapBit = 0x10;
    static constexpr uint8_t Word(Phase p, Kind k) {
        return static_cast<uint8_t>(static_cast<uint8_t>(p) | (k == Kind::Snap ? kSnapBit : 0));
    }
    static constexpr Phase PhaseOf(uint8_t w) { return static_cast<Phase>(w & 0x03); }
    static constexpr Kind KindOf(uint8_t w) { return (w & kSnapBit) ? Kind::Snap : Kind::Video; }
    static constexpr bool RunsIn(Phase p) { return p == Phase::Starting || p == Phase::Running; }

    void Move(Phase from, Phase to) {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t w = word_.load();
        if (PhaseOf(w) == from) word_.store(Word(to, KindOf(w)), std::memory_order_release);
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::atomic<uint8_t> word_{Word(Phase::Idle, Kind::Video)};
};

}  // namespace orq

// The frame reads of one camera ID: what ends them and what they wait on.
//
// A read takes a ticket the moment it begins and is judged by it for as long as it runs: a video
// stop ends every video read of an earlier ticket; whatever leaves a snap's frame unreadable (a
// stop, a new capture, a readout change) every snap read of one; an init or a close every read of
// one, wherever the read is. An init or a close counts from the moment it begins, before it queues
// for any lock, so a read that begins while one is under way (also one still queued behind another
// call) is not ended by it: it waits, within its wait, for it to end (Enter), and then reads what
// the init set up or finds the camera closed. A stop made meanwhile ends it as it ends any read
// begun before it.
//
// The gate is also the one signal a read waits on: every event that may give a read its frame or
// end it (a frame into the ring, a capture start, a stop, a readout change, an init or close
// beginning or ending) moves Changes() and wakes the waiting reads, which then look again. A read
// waits holding no camera lock, and takes the read lock only to take its frame. A capture's end
// moves it too: a start that met the capture ending waits on it the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orq {

// What a capture run takes: a stream of video frames, or a snap's one frame.
enum class FrameKind : uint8_t { Video, Snap };

class ReadGate {
public:
    struct Ticket {
        uint32_t videoEnds = 0, snapEnds = 0, inits = 0, closes = 0;
    };
    // How a read of a ticket stands now.
    enum class Standing { Open, Ended, Closed };

    // The ticket of a read of this kind that begins now, taken at once and handed out once the
    // init or close under way has ended, or at once when something ends the ticket meanwhile (a
    // stop, another init, a close); none when neither comes within waitMs (negative: no limit).
    // The read counts as under way until it calls Leave, whether it got a ticket or not.
    std::optional<Ticket> Enter(int32_t waitMs, FrameKind kind);
    void Leave();
    Standing Of(const Ticket &t, FrameKind kind) const;

    // Ends the reads of this kind begun before the call.
    void EndReads(FrameKind kind);
    // An init or a close begins: ends the reads begun before it and holds back those that begin
    // until it ends (EndReset). Made by the call's own scope (Reset).
    void BeginReset(bool close);
    void EndReset();
    class Reset {
    public:
        Reset(ReadGate &gate, bool close) : gate_(gate) { gate_.BeginReset(close); }
        ~Reset() { gate_.EndReset(); }
        Reset(const Reset &) = delete;
        Reset &operator=(const Reset &) = delete;

    private:
        ReadGate &gate_;
    };

    // Counts what a read may be waiting for; read it before looking, then Await a change of it.
    uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
    // Something a read waits for may have come: wakes every waiting read.
    void Notify();
    // Waits until Changes() differs from seen, at most waitMs (negative: no limit); false when the
    // time ran out first.
    bool Await(uint64_t seen, int32_t waitMs);

    // For tests and logs: inits and closes under way; reads under way (between Enter and Leave),
    // those held back in Enter and those in Await.
    struct Counts {
        int32_t resets = 0, reads = 0, heldBack = 0, waiting = 0;
    };
    Counts Counted();
    bool ResetUnderWay() { return Counted().resets > 0; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Counts counts_;  // under mutex_
    std::atomic<uint64_t> changes_{0};
    std::atomic<uint32_t> videoEnds_{0}, snapEnds_{0}, inits_{0}, closes_{0};
};

}  // namespace orq

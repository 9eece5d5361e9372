#include "sdk/core/ReadGate.h"

#include <chrono>

namespace orq {

namespace {

// Waits on changed until done() holds, at most waitMs (negative: no limit); false when the time
// ran out first.
template <class Done>
bool WaitFor(std::condition_variable &changed, std::unique_lock<std::mutex> &lock, int32_t waitMs, Done done) {
    if (waitMs >= 0) return changed.wait_for(lock, std::chrono::milliseconds(waitMs), done);
    changed.wait(lock, done);
    return true;
}

}  // namespace

std::optional<ReadGate::Ticket> ReadGate::Enter(int32_t waitMs, FrameKind kind) {
    std::unique_lock lock(mutex_);
    ++counts_.reads;
    // Taken before the wait: a stop made while the read waits for an init ends it, and the wait
    // with it (the stop's Notify wakes it), not when the init ends.
    const Ticket ticket{.videoEnds = videoEnds_.load(), .snapEnds = snapEnds_.load(), .inits = inits_.load(),
                        .closes = closes_.load()};
    const auto noReset = [this] { return counts_.resets == 0; };
    if (noReset()) return ticket;
    ++counts_.heldBack;
    const bool ended =
        WaitFor(changed_, lock, waitMs, [&] { return noReset() || Of(ticket, kind) != Standing::Open; });
    --counts_.heldBack;
    if (!ended) return std::nullopt;
    return ticket;
}

void ReadGate::Leave() {
    std::lock_guard lock(mutex_);
    --counts_.reads;
}

ReadGate::Standing ReadGate::Of(const Ticket &t, FrameKind kind) const {
    if (closes_.load() != t.closes) return Standing::Closed;
    if (inits_.load() != t.inits) return Standing::Ended;
    const bool ended = kind == FrameKind::Video ? videoEnds_.load() != t.videoEnds : snapEnds_.load() != t.snapEnds;
    return ended ? Standing::Ended : Standing::Open;
}

void ReadGate::EndReads(FrameKind kind) {
    (kind == FrameKind::Video ? videoEnds_ : snapEnds_).fetch_add(1);
    Notify();
}

void ReadGate::BeginReset(bool close) {
    {
        std::lock_guard lock(mutex_);
        ++counts_.resets;
        (close ? closes_ : inits_).fetch_add(1);
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify_all();
}

void ReadGate::EndReset() {
    {
        std::lock_guard lock(mutex_);
        --counts_.resets;
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify_all();
}

void ReadGate::Notify() {
    // Moved under the mutex: a read that saw the old count and then looked in vain is either not
    // yet waiting (and sees the new count) or already in the wait that this wakes.
    {
        std::lock_guard lock(mutex_);
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    changed_.notify_all();
}

bool ReadGate::Await(uint64_t seen, int32_t waitMs) {
    std::unique_lock lock(mutex_);
    const auto moved = [&] { return changes_.load(std::memory_order_acquire) != seen; };
    ++counts_.waiting;
    const bool changed = WaitFor(changed_, lock, waitMs, moved);
    --counts_.waiting;
    return changed;
}

ReadGate::Counts ReadGate::Counted() {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace orq

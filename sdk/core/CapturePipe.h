// What the two capture loops share inside the engine: the reads they keep in flight on the bulk-in
// pipe (PipeReads) with the buffer rules around them, a snap's end, and the clamped conversions
// of their waits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"

namespace orq::capture::engine {

using platform::GetTickCount32;
using platform::SleepMs;

// Time-outs of reads collected in the drop handling and at the end of a thread.
inline constexpr uint32_t kDropCollectMs = 2;
inline constexpr uint32_t kEndCollectMs = 1;
// A ring copy that has moved no byte for this long: the ring's thread is taken as gone.
inline constexpr uint32_t kRingCopyStallMs = 5000;
// Hand's answer for a frame the ring accepted but did not copy within its limit.
inline constexpr int kCopyStalled = -1;

// A snap ends with the frame the ring accepted; one whose copy into the ring did not finish is
// no frame for the caller to read, and the snap fails.
inline void EndSnap(const CaptureContext &ctx, int answer) {
    if (answer == kCopyStalled)
        ctx.cam.iSnapStatus = EXP_FAILED;
    else
        ctx.SnapSucceeded();
}

inline uint32_t ClampMs(int64_t ms) {
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

inline int32_t ClampUs(int64_t us) {
    return static_cast<int32_t>(std::clamp<int64_t>(us, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

inline uint64_t FullSensorBytes(const CCameraBase &cam) {
    return static_cast<uint64_t>(std::max(cam.iMaxWidth, 0)) * static_cast<uint64_t>(std::max(cam.iMaxHeight, 0)) * 2;
}

// The reads a loop keeps in flight on the bulk-in pipe, one per region of the capture buffers,
// and the buffer rules around them.
class PipeReads {
public:
    PipeReads(CCameraBase &cam, CaptureContext &ctx) : cam_(cam), ctx_(ctx) {}

    // Lays the frame out as reads of at most `piece` bytes.
    void Layout(uint32_t frameBytes, uint32_t piece, int count) {
        frameBytes_ = frameBytes;
        piece_ = piece;
        slots_.assign(static_cast<size_t>(count), Slot{});
        for (int i = 0; i < count; ++i)
            slots_[static_cast<size_t>(i)].length =
                i + 1 < count ? piece : frameBytes - static_cast<uint32_t>(i) * piece;
    }
    void Attach() { ep_ = cam_.BulkIn(); }
    void SetPendingGrace(uint32_t ms) { graceMs_ = ms; }
    bool Attached() const { return ep_ != nullptr; }
    int Count() const { return static_cast<int>(slots_.size()); }

    // Waits for read i (0 ms: a poll), cancels it when it has not completed, collects it.
    // Answers the finish's success; bytes gets what arrived (0..the read's length), waitError the
    // endpoint's error of a failed wait. A read still pending after its wait gets graceMs more
    // (< 0: the pipe's grace).
    // graceFailed (when given) tells whether a grace was given and ran out as well.
    bool Collect(int i, uint32_t waitMs, bool *waitOk, int32_t *bytes, uint32_t *waitError = nullptr,
                 int64_t graceMs = -1, bool *graceFailed = nullptr) {
        const uint32_t grace = graceMs < 0 ? graceMs_ : ClampMs(graceMs);
        Slot &s = slots_[static_cast<size_t>(i)];
        *waitOk = false;
        *bytes = 0;
        if (graceFailed) *graceFailed = false;
        if (waitError) *waitError = usb::kErrorNotFound;  // no read was queued in the slot
        if (!s.read || !ep_) return false;
        *waitOk = ep_->WaitRead(s.read, waitMs);
        if (!*waitOk) {
            const uint32_t error = ep_->LastError();
            if (waitError) *waitError = error;
            // A read still pending may get a short grace before it is cancelled.
            const bool graced = error == usb::kErrorIoPending && grace > 0;
            if (!(graced && ep_->WaitRead(s.read, grace))) {
                if (graced && graceFailed) *graceFailed = true;
                ep_->CancelRead(s.read);  // answers "not found" when it completed meanwhile
            }
        }
        int32_t got = static_cast<int32_t>(s.inFlight);
        const bool ok = ep_->FinishRead(s.read, got);
        s.read = nullptr;
        *bytes = std::clamp<int32_t>(got, 0, static_cast<int32_t>(s.inFlight));
        return ok;
    }
    // Waits up to waitMs for read i, in slices of sliceMs, and gives up early once `leave`
    // answers true; answers true unless it gave up (the read may have completed or not: Collect
    // tells).
    template <class Leave>
    bool WaitUnless(int i, uint32_t waitMs, uint32_t sliceMs, Leave leave) {
        Slot &s = slots_[static_cast<size_t>(i)];
        if (!s.read || !ep_) return true;
        const uint32_t start = GetTickCount32();
        for (;;) {
            const uint32_t spent = GetTickCount32() - start;
            if (spent >= waitMs) return true;
            if (ep_->WaitRead(s.read, std::min(sliceMs, waitMs - spent))) return true;
            if (leave()) return false;
        }
    }
    // Waits for read i for as long as the running flag stays set. Each wait ends when the read
    // completes, when the endpoint is woken (a start move asked for, a stop) or after stepMs, when
    // the flag is tested again; beforeEach (when given) runs before each wait, after the wakes so
    // far were noted, so a wake that comes while it runs ends the wait after it. runOuts (when
    // given) counts the waits that ended after stepMs, neither woken nor with the read. Answers
    // whether the read completed.
    bool WaitWoken(int i, uint32_t stepMs, const std::function<void()> &beforeEach = {},
                   std::atomic<uint64_t> *runOuts = nullptr) {
        Slot &s = slots_[static_cast<size_t>(i)];
        if (!s.read || !ep_) return false;
        const uint32_t step = std::max<uint32_t>(stepMs, 1);
        while (ctx_.Running()) {
            const uint64_t wakes = ep_->Wakes();
            if (beforeEach) beforeEach();
            if (ep_->WaitReadOrWake(s.read, step, wakes)) return true;
            if (runOuts && ep_->Wakes() == wakes) runOuts->fetch_add(1, std::memory_order_relaxed);
        }
        return false;
    }
    // Queues read i into buf, unless one is queued there already.
    void Queue(int i, uint8_t *buf) { QueuePart(i, buf, 0, slots_[static_cast<size_t>(i)].length); }
    // Queues only the first headBytes of read i into buf (QueueTail asks for the rest once the head
    // has come); false, nothing queued, when the read is no longer than that.
    bool QueueHead(int i, uint8_t *buf, uint32_t headBytes) {
        if (slots_[static_cast<size_t>(i)].length <= headBytes) return false;
        QueuePart(i, buf, 0, headBytes);
        return true;
    }
    // Whether read i was queued as a head only, and how long that is (0: the whole read).
    uint32_t HeadBytes(int i) const { return slots_[static_cast<size_t>(i)].head; }
    // Queues the rest of read i after its head, into the buffer of the head.
    void QueueTail(int i) {
        Slot &s = slots_[static_cast<size_t>(i)];
        QueuePart(i, s.into, s.head, s.length - s.head);
    }
    // The capture buffer read i was last queued into (null: never queued).
    uint8_t *Into(int i) const { return slots_[static_cast<size_t>(i)].into; }
    // The capture buffer the reads in flight fill: that of the first one queued (null: none is).
    uint8_t *Target() const {
        for (const Slot &s : slots_)
            if (s.read) return s.into;
        return nullptr;
    }
    void QueueMissing(uint8_t *buf) {
        for (int i = 0; i < Count(); ++i)
            if (!slots_[static_cast<size_t>(i)].read) Queue(i, buf);
    }
    // Whether read i has completed, without waiting.
    bool Landed(int i) {
        const Slot &s = slots_[static_cast<size_t>(i)];
        return s.read && ep_ && ep_->WaitRead(s.read, 0);
    }
    // Back on a frame boundary: flush the pipe, collect every read and queue it into buf again.
    void Requeue(uint8_t *buf) {
        cam_.ResetEndPoint();
        for (int i = 0; i < Count(); ++i) {
            bool waitOk = false;
            int32_t bytes = 0;
            Collect(i, kDropCollectMs, &waitOk, &bytes);
            Queue(i, buf);
        }
    }
    // Ends every read at the end of a thread.
    void Drain() {
        if (ep_) ep_->Abort();
        for (int i = 0; i < Count(); ++i) {
            Slot &s = slots_[static_cast<size_t>(i)];
            if (!s.read) continue;
            if (!ep_->WaitRead(s.read, kEndCollectMs)) ep_->Abort();
            bool waitOk = false;
            int32_t bytes = 0;
            Collect(i, 0, &waitOk, &bytes);
        }
    }

    // Offers the frame in buf to the ring; once accepted, waits for the ring's copy and clears
    // the marks as `marks` says, and no reload is pending any more. Answers InsertBuff's answer,
    // or kCopyStalled when the ring took the frame but did not copy it in time.
    int Hand(uint8_t *buf, const FrameMarks &marks) {
        const uint32_t words = frameBytes_ / 2;
        const int answer = cam_.pCirBuf->InsertBuff(buf, frameBytes_, marks.head, 0, marks.tail, words - 1,
                                                    marks.counterWords ? 1 : 0, marks.counterWords ? words - 2 : 0);
        if (answer != CirBuf::kInsertAccepted) return answer;
        ctx_.reloadPending = false;
        return WaitRingCopy(buf, marks.clearMarks) ? answer : kCopyStalled;
    }

private:
    // Waits until the ring's thread has copied the frame just accepted from buf, then clears the
    // frame's marker words (clearMarks). Until then the buffer must not change: no read is queued
    // into it. False when the copy stalled: the ring's thread may still be reading buf, so it is
    // left as it is, and the frame is not known to be in the ring.
    bool WaitRingCopy(uint8_t *buf, bool clearMarks) {
        if (!cam_.pCirBuf->WaitInsertCopied(kRingCopyStallMs)) {
            ctx_.Log("ring copy stalled for %u ms\n", kRingCopyStallMs);
            return false;
        }
        if (!clearMarks) return true;
        const uint32_t words = frameBytes_ / 2;
        for (uint32_t w : {0u, 1u, words - 2, words - 1}) buf[2 * w] = buf[2 * w + 1] = 0;
        return true;
    }

    // Queues bytes [offset, offset + length) of read i into buf, unless one is queued there already.
    void QueuePart(int i, uint8_t *buf, uint32_t offset, uint32_t length) {
        Slot &s = slots_[static_cast<size_t>(i)];
        if (s.read || !ep_ || !buf) return;
        s.read = ep_->BeginRead(buf + static_cast<size_t>(i) * piece_ + offset, static_cast<int32_t>(length));
        if (!s.read) return;
        s.into = buf;
        s.inFlight = length;
        s.head = offset == 0 && length < s.length ? length : 0;
    }

    struct Slot {
        usb::BulkRead *read = nullptr;
        uint32_t length = 0;
        uint32_t inFlight = 0;  // the length of the read queued
        uint32_t head = 0;      // queued as a head of this many bytes; 0: whole or its tail
        uint8_t *into = nullptr;  // the capture buffer the read was queued into
    };

    CCameraBase &cam_;
    CaptureContext &ctx_;
    usb::BulkInEndpoint *ep_ = nullptr;
    std::vector<Slot> slots_;
    uint32_t frameBytes_ = 0;
    uint32_t piece_ = kChunkBytes;
    uint32_t graceMs_ = 0;
};

}  // namespace orq::capture::engine

#include "sdk/core/CaptureEngine.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/Platform.h"
#include "platform/usb/UsbDevice.h"
#include "sdk/core/CCameraBase.h"

namespace orq::capture {

namespace {

using platform::GetTickCount32;
using platform::SleepMs;

// Automatic bandwidth: failed attempts in a burst, the window after the capture start (or after
// the flag was switched on) in which bursts count, the burst spacing that lowers the bandwidth,
// and by how many points.
constexpr int kBurstFailures = 3;
constexpr uint32_t kBandwidthWindowMs = 20000;
constexpr uint32_t kBurstSpacingMs = 5000;
constexpr int kBandwidthStep = 4;
constexpr int kTryLowerMessageAt = 5;

// Time-outs of reads collected in the drop handling and at the end of a thread.
constexpr uint32_t kDropCollectMs = 2;
constexpr uint32_t kEndCollectMs = 1;
// A ring copy that has moved no byte for this long: the ring's thread is taken as gone.
constexpr uint32_t kRingCopyStallMs = 5000;
// Hand's answer for a frame the ring accepted but did not copy within its limit.
constexpr int kCopyStalled = -1;

// A snap ends with the frame the ring accepted; one whose copy into the ring did not finish is
// no frame for the caller to read, and the snap fails.
void EndSnap(const CaptureContext &ctx, int answer) {
    if (answer == kCopyStalled)
        ctx.cam.iSnapStatus = EXP_FAILED;
    else
        ctx.SnapSucceeded();
}

// The first chunk of a short pass is waited for in slices this long, with the mode tested between.
constexpr uint32_t kModeTestSliceMs = 10;
// The head of a frame's last read that is asked for before a start move (a whole number of bulk
// packets at every speed).
constexpr uint32_t kMoveHeadBytes = 1024;

uint32_t ClampMs(int64_t ms) {
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

int32_t ClampUs(int64_t us) {
    return static_cast<int32_t>(std::clamp<int64_t>(us, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint64_t FullSensorBytes(const CCameraBase &cam) {
    return static_cast<uint64_t>(std::max(cam.iMaxWidth, 0)) * static_cast<uint64_t>(std::max(cam.iMaxHeight, 0)) * 2;
}

uint16_t Word(const uint8_t *buf, uint32_t word) {
    return static_cast<uint16_t>(buf[2 * word] | (buf[2 * word + 1] << 8));
}

void VLog(const CCameraBase &cam, const char *label, bool withId, const char *format, va_list args) {
    if (!format) return;
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    LogPrint(withId ? cam.LogID() : -1, label, "%s", line);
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

// One run of the chunked capture thread.
class CaptureRun {
public:
    CaptureRun(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy)
        : cam_(cam), policy_(policy), d_(policy.design), ctx_(cam, *running, policy.design), reads_(cam, ctx_) {}

    void Run();

private:
    enum class Next { Attempt, End };

    bool StartUp();
    Next Attempt();
    uint32_t LongFirstWaitMs(bool reload) const;
    // The least wait for a chunk of the frame, by the design's waitsCoverReadout (0: none).
    uint32_t ReadoutWaitMs() const;
    void DropReloadOutsideLongMode(bool longExp);
    enum class Collected { Pass, Stopped, Switched };
    // Stopped: a stop cut a long-exposure read short (stopSkipsLongRead). Switched: the caller put
    // the camera into long-exposure mode before the first chunk of a short pass came.
    Collected CollectChunks(uint32_t firstWaitMs, uint8_t *next, bool requeue);
    // Queues read i of the next frame into next, once read i of this one was collected; split:
    // this frame's last read was queued as a head (QueueHead); hold: the next frame is asked for
    // only after a start move, once this one is in.
    void QueueNext(int i, uint8_t *next, bool split, bool hold);
    Next CheckFrame(uint8_t *cur, uint8_t *next);
    Next DropCutFrame(uint8_t *next);
    Next HandleFailure(uint8_t *next);
    void HandleDrop(uint8_t *next, bool fromReload, bool counted = true);
    // The camera no longer answers: a new device, or false when there is none (lost_).
    bool Reconnect(uint8_t *next);
    void BandwidthStep();
    void End();

    CCameraBase &cam_;
    const CapturePolicy &policy_;
    const CaptureDesign &d_;
    CaptureContext ctx_;
    PipeReads reads_;

    uint8_t *buf1_ = nullptr;
    uint8_t *buf2_ = nullptr;
    bool toggle_ = true;
    bool afterShortPass_ = true;      // the last pass ran outside long-exposure mode, or none ran yet
    // The longest exposure a frame still to come may have begun with, and the passes since that
    // got a frame at the exposure they began with.
    uint64_t heldExpUs_ = 0;
    int steadyPasses_ = 0;
    uint8_t *frameBuf_ = nullptr;     // the buffer the last pass's chunks were read into
    uint32_t snapStart_ = 0;
    uint32_t windowStart_ = 0;
    uint32_t lastBurst_ = 0;
    bool lastOk_ = false;  // the last chunk's finish of the last pass
    // The exposure of this pass was cut short by a new exposure during video: its frame, whole or
    // not, has neither exposure and is dropped.
    bool cutPass_ = false;
    bool lost_ = false;    // the camera was lost and could not be reconnected
};

void CaptureRun::Run() {
    if (StartUp()) {
        while (Attempt() == Next::Attempt) {
        }
    }
    End();
}

bool CaptureRun::StartUp() {
    if (cam_.iPrevAutoBandwidth.load() < 0) cam_.iPrevAutoBandwidth = cam_.bAutoBandwidth ? 1 : 0;
    lastBurst_ = GetTickCount32();
    windowStart_ = GetTickCount32();
    ctx_.snap = cam_.bSnap;

    if (d_.beginLineFirst) ctx_.Log("working thread begin!\n");
    policy_.OnThreadStart(ctx_);
    policy_.StopStream(ctx_, StreamPoint::ThreadStart);
    if (!d_.beginLineFirst) ctx_.Log("working thread begin!\n");
    for (const std::string &misfit : TextMisfits(d_)) ctx_.Log("log text does not fit its values: %s", misfit.c_str());

    const uint32_t frameBytes = policy_.FrameBytes(cam_);
    ctx_.frameBytes = frameBytes;
    cam_.iDroppedFrames = 0;
    if (cam_.pCirBuf) cam_.pCirBuf->ResetCirBuff();
    const uint32_t piece = d_.chunkBytes ? d_.chunkBytes : kChunkBytes;
    const uint64_t chunks = frameBytes / piece + (frameBytes % piece ? 1 : 0);
    const uint64_t maxChunks = static_cast<uint64_t>(std::clamp(d_.maxChunks, 1, kMaxChunks));

    buf1_ = cam_.pXferBuf1.get();
    buf2_ = cam_.pXferBuf2.get();
    // A frame must hold its four marker words and fit the capture buffers and the chunk table;
    // anything else would be read past the buffers, so the capture does not start.
    if (!buf1_ || !buf2_ || !cam_.pCirBuf || frameBytes < 8 || chunks > maxChunks ||
        frameBytes > policy_.BufferBytes(cam_)) {
        ctx_.Log("frame of %u bytes does not fit the capture buffers, capture not started\n", frameBytes);
        if (ctx_.snap) cam_.iSnapStatus = EXP_FAILED;
        return false;
    }
    ctx_.chunks = static_cast<int>(chunks);
    reads_.Layout(frameBytes, piece, ctx_.chunks);

    reads_.SetPendingGrace(d_.pendingGraceMs);
    if (!ctx_.snap && d_.gainExpThread) {
        cam_.iSetGainExpLimit = kAutoStepLimitUs;
        cam_.StartSetGainExpThr();
    }
    if (d_.queueBeforeStream) {
        // The camera finds the reads waiting when its stream starts, so its first frame is whole.
        cam_.SetXferSize(piece);
        reads_.Attach();
        for (int i = 0; i < ctx_.chunks; ++i) reads_.Queue(i, buf1_);
        policy_.StartStream(ctx_, StreamPoint::ThreadStart);
    } else {
        policy_.StartStream(ctx_, StreamPoint::ThreadStart);
        cam_.ResetEndPoint();
        cam_.SetXferSize(piece);
        reads_.Attach();
        for (int i = 0; i < ctx_.chunks; ++i) reads_.Queue(i, buf1_);
    }
    if (ctx_.snap) snapStart_ = GetTickCount32();
    return true;
}

uint32_t CaptureRun::LongFirstWaitMs(bool reload) const {
    const LongExposureDesign &le = d_.longExposure;
    const uint32_t ms = reload && le.reloadFirstWaitMs ? le.reloadFirstWaitMs : le.firstWaitMs;
    if (!le.firstWaitAtLeastFrame) return std::max(ms, ReadoutWaitMs());
    return std::max({ms, ClampMs(ctx_.frameUs / 1000), ReadoutWaitMs()});
}

uint32_t CaptureRun::ReadoutWaitMs() const {
    // Chunk by chunk the frame comes at the pace of its read-out: twice a chunk's share of it.
    if (!d_.waitsCoverReadout) return 0;
    return ClampMs(2 * (int64_t{ctx_.frameUs} / std::max(ctx_.chunks, 1)) / 1000);
}

void CaptureRun::DropReloadOutsideLongMode(bool longExp) {
    // A reload re-reads the frame of a long exposure; once the camera has left long-exposure
    // mode there is no such frame, and a reload left pending would hold off the snap deadline
    // for good.
    if (ctx_.reloadPending && !longExp) {
        ctx_.reloadPending = false;
        ctx_.reloads = 0;
    }
}

CaptureRun::Next CaptureRun::Attempt() {
    cam_.NextFramePass();
    policy_.OnPassStart(ctx_);
    DropReloadOutsideLongMode(cam_.bLongExpMode);
    if (ctx_.snap && !ctx_.reloadPending && GetTickCount32() - snapStart_ > d_.snapDeadlineMs) {
        ctx_.LogText(d_.snapFailedLine, {ctx_.failed});
        cam_.iSnapStatus = EXP_FAILED;
        return Next::End;
    }
    if (!ctx_.Running()) return Next::End;

    ctx_.frameUs = policy_.FramePeriodUs(ctx_);

    const LongExposureDesign &le = d_.longExposure;
    bool longExp = cam_.bLongExpMode;
    if (longExp && !le.everyPass.empty()) {
        // SetExp changes the mode bits and the mode flag together under the device lock; the flag
        // is tested again under it and the bits are set only while it still holds, so they never
        // stay set after the camera has left long-exposure mode.
        std::lock_guard<platform::RecursiveLock> lk(cam_.DeviceLock());
        longExp = cam_.bLongExpMode;
        if (longExp) ctx_.Run(le.everyPass);
    }
    ctx_.longExp = longExp;
    cutPass_ = false;
    // Taken with the mode: a short pass reckons its wait from the exposure of its own mode.
    uint64_t passExpUs = cam_.lExpTime.load();
    DropReloadOutsideLongMode(longExp);

    // The frame is checked in the buffer its reads fill, whichever pass queued them.
    uint8_t *cur = reads_.Target();
    if (!cur) cur = toggle_ ? buf1_ : buf2_;
    toggle_ = !toggle_;
    const bool oneBuffer = longExp && le.singleBuffer;
    uint32_t firstWaitMs;
    if (longExp) {
        // The first exposure after short frames: a short frame still on the pipe or already in
        // the reads is not this exposure's frame. The pipe is flushed and the reads start afresh.
        if (!ctx_.reloadPending && afterShortPass_) {
            reads_.Requeue(buf1_);
            cur = buf1_;
        }
        // One buffer: the next frame comes only after the next exposure (or reload), which this
        // thread starts itself once the reads for it are queued.
        if (oneBuffer) reads_.QueueMissing(cur);
    }
    uint8_t *next = oneBuffer ? cur : cur == buf1_ ? buf2_ : buf1_;
    afterShortPass_ = !longExp;
    if (longExp) {
        if (ctx_.reloadPending) {
            ctx_.Run(le.reload);
            ctx_.Log("Reload long exp data.\n");
            firstWaitMs = LongFirstWaitMs(true);
        } else {
            if (le.resetReloadsOnExposure) ctx_.reloads = 0;
            // The frame this pass reads is made by the exposure it begins: a start move waiting
            // is made before it.
            if (!ctx_.snap) cam_.MoveStartAtBoundary(false, 0);
            if (!policy_.SynchroniseExposure(ctx_)) {
                policy_.OnSyncFailed(ctx_);
                return Next::End;
            }
            // Mode and exposure are taken together once the camera is ready for the exposure: an
            // exposure set during the synchronisation that left long-exposure mode is not run as
            // a long one. Nothing was read; the next pass reads the camera's frames afresh.
            uint64_t expUs;
            {
                std::lock_guard<platform::RecursiveLock> lk(cam_.DeviceLock());
                if (!cam_.bLongExpMode) {
                    afterShortPass_ = true;
                    return Next::Attempt;
                }
                expUs = cam_.lExpTime;
            }
            passExpUs = expUs;
            ctx_.LogText(d_.longBeginLine, {static_cast<int>(expUs / 1000)});
            ctx_.refreshPipe = [this, cur] { reads_.Requeue(cur); };
            ctx_.dropEarlyFrame = [this, cur] {
                if (!reads_.Landed(0)) return false;
                ctx_.Log("a frame from before the long exposure dropped\n");
                reads_.Requeue(cur);
                return true;
            };
            ctx_.exposureCut = false;
            ctx_.gateOpened = false;
            ctx_.heldWaitEnd = false;
            firstWaitMs = policy_.RunLongExposure(ctx_, expUs, LongFirstWaitMs(false));
            ctx_.refreshPipe = nullptr;
            ctx_.dropEarlyFrame = nullptr;
            // A stop while the camera exposed cut the exposure short: the frame that follows is
            // not the one asked for. Nothing of it is read, and a snap ends as failed. A snap
            // whose exposure a new value cut short ends the same way: video takes the new value
            // at its next pass, a snap has none.
            if (!ctx_.Running() || (ctx_.snap && ctx_.exposureCut)) {
                if (ctx_.snap) cam_.iSnapStatus = EXP_FAILED;
                return Next::End;
            }
            // In video the cut exposure's frame is still read, so the pipe is back on a frame
            // boundary for the next exposure, but it is not handed out (DropCutFrame).
            cutPass_ = ctx_.exposureCut;
        }
    } else {
        // The frame the camera is making may have begun before the exposure was lowered (or
        // long-exposure mode left): until a frame has come, the wait covers the longer exposure.
        firstWaitMs = policy_.FirstChunkWaitMs(std::max(passExpUs, heldExpUs_), ctx_.frameUs);
    }

    // With one buffer the reads go back into the frame's own buffer only after the ring has taken
    // the frame (QueueMissing, on the next attempt or in the drop handling).
    // Stopped while a chunk was still to come, or during a long exposure where the design reads no
    // frame after a stop: to the end, and a snap fails.
    switch (CollectChunks(firstWaitMs, next, !oneBuffer)) {
    case Collected::Stopped:
        return Next::End;
    case Collected::Switched:
        // No frame of the short exposure is coming: the next pass times the long one. The pass
        // is no empty read and no drop; its reads start afresh on a frame boundary.
        reads_.Requeue(next);
        return Next::Attempt;
    case Collected::Pass:
        break;
    }
    // Only free-run frames of passes whose exposure stayed as it was show that the camera's
    // frames are back to that exposure; until then a frame to come may have begun with a longer
    // one (the sensor takes a new exposure at its next frame, and one left at a long exposure's
    // frame length runs that frame out after long-exposure mode ends). The first such pass may
    // get the frame the camera had begun before the change, whose frame length the next one
    // still waits out (and a frame memory may hold one more).
    const uint64_t nowExpUs = cam_.lExpTime.load();
    if (ctx_.received > 0 && !longExp && passExpUs == nowExpUs) {
        if (++steadyPasses_ > (cam_.bDDR ? 2 : 1)) heldExpUs_ = nowExpUs;
    } else {
        steadyPasses_ = 0;
        heldExpUs_ = std::max({heldExpUs_, passExpUs, nowExpUs});
    }

    if (longExp) policy_.AfterLongRead(ctx_);
    if (!cam_.bAutoBandwidth) cam_.iPrevAutoBandwidth = 0;
    policy_.AfterCollect(ctx_);

    Next result;
    // Whole: every chunk filled its region of one buffer in this pass.
    if (cutPass_)
        result = DropCutFrame(next);
    else if (lastOk_ && ctx_.received == ctx_.frameBytes && frameBuf_)
        result = CheckFrame(frameBuf_, next);
    else
        result = HandleFailure(next);
    if (result == Next::Attempt && oneBuffer) reads_.QueueMissing(cur);
    return result;
}

CaptureRun::Collected CaptureRun::CollectChunks(uint32_t firstWaitMs, uint8_t *next, bool requeue) {
    ctx_.received = 0;
    lastOk_ = false;
    frameBuf_ = reads_.Into(0);
    const uint32_t readoutMs = ReadoutWaitMs();
    uint32_t waitMs = std::max(firstWaitMs, readoutMs);
    const int last = ctx_.chunks - 1;
    // The frame's last read was queued as a head only, for a start move: the reads of the next
    // frame follow its tail.
    const bool split = reads_.HeadBytes(last) > 0;
    // A camera that restreams for a start move drops the frame it is making: the move waits for
    // a frame boundary with no read in flight, and the next frame is asked for after it.
    const bool hold = requeue && !ctx_.snap && cam_.bStartMoveRestreams && cam_.StartMovePending();
    for (int i = 0; i < ctx_.chunks; ++i) {
        if (ctx_.longExp && d_.stopSkipsLongRead && !ctx_.Running()) return Collected::Stopped;
        bool waitOk = false;
        int32_t bytes = 0;
        uint32_t error = 0;
        // A frame whose chunks went to both buffers is no frame of either.
        if (reads_.Into(i) != frameBuf_) frameBuf_ = nullptr;
        policy_.BeforeChunkWait(ctx_, i, waitMs);
        // A camera put into long-exposure mode sends no more free-run frames (some designs also
        // reset the pipe as they enter it), and the wait of a short pass may already have been
        // reckoned from the long exposure: the first chunk's wait ends once the mode has
        // changed, and a pass that got nothing by then leaves the frame to the next pass, which
        // begins the exposure. A frame already arriving at the change still comes whole: the
        // wait ends only once the new mode has stood one more frame period (and 100 ms). A stop
        // ends every chunk's wait: a chunk that has not come by then ends the pass, and the frame
        // is not handed out.
        const bool shortFirst = i == 0 && !ctx_.longExp;
        const uint32_t finishMs = ClampMs(int64_t{ctx_.frameUs} / 1000 + 100);
        uint32_t switchedAt = 0;
        bool switchSeen = false;
        const auto switched = [&] {
            if (!cam_.bLongExpMode.load()) return false;
            if (!switchSeen) switchedAt = GetTickCount32();
            switchSeen = true;
            return GetTickCount32() - switchedAt >= finishMs;
        };
        const bool waited = reads_.WaitUnless(i, waitMs, shortFirst ? kModeTestSliceMs : kStopTestMs,
                                              [&] { return !ctx_.Running() || (shortFirst && switched()); });
        bool graceFailed = false;
        bool ok = reads_.Collect(i, 0, &waitOk, &bytes, &error,
                                 waited && ctx_.Running() ? policy_.PendingGraceMs(ctx_, waitMs) : 0, &graceFailed);
        if (split && i == last && ok && static_cast<uint32_t>(bytes) == reads_.HeadBytes(last)) {
            // The frame has begun, and it cannot leave before its last bytes are asked for: a
            // start move made now is in force from the next frame on (from the one after it with
            // a frame memory, which may hold the next one already).
            cam_.MoveStartAtBoundary(true, cam_.bDDR ? 1 : 0);
            reads_.QueueTail(last);
            if (requeue)
                for (int j = 0; j < last; ++j) reads_.Queue(j, next);
            const bool tailWaited = reads_.WaitUnless(last, waitMs, kStopTestMs, [&] { return !ctx_.Running(); });
            int32_t tail = 0;
            ok = reads_.Collect(last, 0, &waitOk, &tail, &error,
                                tailWaited && ctx_.Running() ? policy_.PendingGraceMs(ctx_, waitMs) : 0, &graceFailed);
            bytes += tail;
        }
        if (!waitOk && !ctx_.Running()) return Collected::Stopped;
        if (shortFirst && bytes == 0 && cam_.bLongExpMode) return Collected::Switched;
        if (!waitOk) policy_.OnChunkWaitFailed(ctx_, i, error);
        if (graceFailed) policy_.OnPendingGraceFailed(ctx_, i);
        waitMs = policy_.NextChunkWaitMs(waitMs, waitOk, ctx_.longExp, ctx_.frameUs, ctx_.chunks);
        if (waitOk) waitMs = std::max(waitMs, readoutMs);
        ctx_.received += static_cast<uint64_t>(bytes);
        lastOk_ = ok;
        if (requeue) QueueNext(i, next, split, hold);
        policy_.AfterChunk(ctx_, i, ok, bytes);
    }
    ctx_.lastWaitMs = waitMs;
    return Collected::Pass;
}

void CaptureRun::QueueNext(int i, uint8_t *next, bool split, bool hold) {
    const int last = ctx_.chunks - 1;
    if (hold && i < last) return;
    if (hold || (last == 0 && cam_.bStartMoveRestreams && !ctx_.snap)) {
        cam_.MoveStartAtBoundary(true, 0);
        for (int j = 0; j <= last; ++j) reads_.Queue(j, next);
        return;
    }
    // Behind a head, the next frame's reads go after the tail (or, when the tail was never asked
    // for, before the next frame's last read).
    if (split && i < last) return;
    if (split)
        for (int j = 0; j < last; ++j) reads_.Queue(j, next);
    if (i < last || ctx_.snap || cam_.bStartMoveRestreams || !cam_.StartMovePending()) {
        reads_.Queue(i, next);
        return;
    }
    // A start move waits: the next frame's last read is asked for in two, and the move is made
    // once its head has come. A read too short to part is queued whole behind the move, so the
    // next frame may be of either start.
    if (!reads_.QueueHead(last, next, kMoveHeadBytes)) {
        cam_.MoveStartAtBoundary(true, cam_.bDDR ? 2 : 1);
        reads_.Queue(last, next);
    }
}

CaptureRun::Next CaptureRun::CheckFrame(uint8_t *cur, uint8_t *next) {
    const bool marksOk = policy_.FrameMarksOk(ctx_, cur);
    if (marksOk && !ctx_.snap && !policy_.OfferVideoFrame(ctx_, cur)) {
        if (d_.acceptedClearsFailed) ctx_.failed = 0;
        reads_.Requeue(next);
        policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        return Next::Attempt;
    }
    const int answer = marksOk ? reads_.Hand(cur, d_.marks) : CirBuf::kInsertBadMarks;
    if (answer != CirBuf::kInsertBadMarks && d_.acceptedClearsFailed) ctx_.failed = 0;
    // SetGainExpFunc measures every whole frame, also one the ring had no room for; long
    // exposures get their steps from this thread below.
    if (answer != CirBuf::kInsertBadMarks && !ctx_.longExp) cam_.KeepAutoSamples(cur, ctx_.frameBytes);
    if (answer == CirBuf::kInsertAccepted || answer == kCopyStalled) {
        if (ctx_.snap) {
            EndSnap(ctx_, answer);
            return Next::End;
        }
        policy_.AfterVideoFrame(ctx_, cur, true, toggle_);
        return Next::Attempt;
    }
    if (answer == CirBuf::kInsertOtherStart) {
        // Perhaps of the start the camera moved from: left out, never reloaded, and counted
        // with the dropped frames, as the caller never gets it; a snap waits for a frame of the
        // start it is at.
        ++cam_.iDroppedFrames;
        ctx_.Log("a frame of the start before a move left out\n");
        ctx_.reloadPending = false;
        ctx_.reloads = 0;
        if (!ctx_.snap) policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        return Next::Attempt;
    }
    if (answer == CirBuf::kInsertNotTaken) {
        const int dropped = ++cam_.iDroppedFrames;
        ctx_.LogText(d_.busyDropLine, {dropped});
        if (!ctx_.snap) policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        return Next::Attempt;
    }
    policy_.OnBadMarkers(ctx_, cur);
    ++ctx_.failed;
    if (d_.badReloadCounts && ctx_.reloadPending) {
        if (ctx_.reloads < d_.maxReloads) {
            ++ctx_.reloads;
        } else {
            ctx_.Log("USB cable has an exception, reload failed!\n");
            ctx_.reloadPending = false;
            ctx_.reloads = 0;
            policy_.OnReloadRefused(ctx_, true);
        }
    }
    HandleDrop(next, false);
    return Next::Attempt;
}

CaptureRun::Next CaptureRun::DropCutFrame(uint8_t *next) {
    // Video goes on at the new exposure; the frame of the exposure it cut short, exposed for
    // neither, counts as dropped. It is never reloaded: a reload would send the same frame again.
    // A frame that did not arrive whole may still be on its way: the pipe starts afresh.
    const int dropped = ++cam_.iDroppedFrames;
    ctx_.Log("a frame of an exposure cut short dropped:%d\n", dropped);
    ctx_.reloadPending = false;
    ctx_.reloads = 0;
    if (!(lastOk_ && ctx_.received == ctx_.frameBytes && frameBuf_)) reads_.Requeue(next);
    return Next::Attempt;
}

CaptureRun::Next CaptureRun::HandleFailure(uint8_t *next) {
    const bool longExp = ctx_.longExp;
    policy_.OnIncompleteFrame(ctx_);
    if (policy_.HandleIncompleteFrame(ctx_)) {
        if (ctx_.dropAfterHandled) {
            ctx_.dropAfterHandled = false;
            HandleDrop(next, false, false);
        }
        return Next::Attempt;
    }
    // A reload is decided on the mode as it stands now: a pass that has left long-exposure mode
    // (the exposure was lowered during the wait) reloads nothing.
    if (longExp && cam_.bLongExpMode && policy_.CanReload(ctx_)) {
        const uint8_t status = ctx_.ReadStatus();
        if (d_.bufferStatusLine) ctx_.Log("Buffer status:%x\n", status);
        if ((status & kFrameHeldBit) && ctx_.reloads < d_.maxReloads) {
            ctx_.LogText(d_.reloadLine);
            ctx_.reloadPending = true;
            ++ctx_.reloads;
            HandleDrop(next, true);
            return Next::Attempt;
        }
        const bool exhausted = ctx_.reloads >= d_.maxReloads;
        if (exhausted)
            ctx_.Log("USB cable has an exception, reload failed!\n");
        else
            ctx_.Log("Data in cache is invalid, could not reload!\n");
        ctx_.reloadPending = false;
        ctx_.reloads = 0;
        policy_.OnReloadRefused(ctx_, exhausted);
    }
    if (ctx_.received == 0 && longExp != cam_.bLongExpMode.load()) {
        // The caller switched the mode while the pass ran: the camera sent nothing for the mode
        // the pass began in, and the next pass runs in the new one. No empty read and no drop;
        // the reads start afresh on a frame boundary.
        reads_.Requeue(next);
        return Next::Attempt;
    }
    ++ctx_.failed;
    ctx_.Log("get len:0x%x drop:%d  frametime:%dus waittime:%dms\n", static_cast<uint32_t>(ctx_.received), ctx_.failed,
             ctx_.frameUs, static_cast<int>(ctx_.lastWaitMs));
    policy_.OnLostFrame(ctx_);
    if (ctx_.snap && longExp && d_.resetOnLostLongSnap) {
        cam_.ResetDevice();
        ctx_.Log("after ResetDevice\n");
        HandleDrop(next, false);
        return Next::Attempt;
    }
    if (d_.incompleteOnlyCounted) {
        if (ctx_.received == 0) SleepWhileRunning(ctx_, d_.emptyPassPauseMs, 10);
        return Next::Attempt;
    }
    if (ctx_.received == 0) {
        ++ctx_.empty;
        ctx_.Log("nothing get count:%d\n", ctx_.empty);
        policy_.OnEmptyRead(ctx_);
        if (!policy_.ConnectionAlive(ctx_) && !Reconnect(next)) return Next::End;
        if (d_.emptyReadsBeforeReset > 0 && ctx_.empty >= d_.emptyReadsBeforeReset) {
            ctx_.Log("no frame more than 5, reset!\n");
            cam_.ResetDevice();
            SleepMs(d_.resetSettleMs);
            policy_.StopStream(ctx_, StreamPoint::Reset);
            SleepMs(d_.restartGapMs);
            policy_.StartStream(ctx_, StreamPoint::Reset);
            ctx_.empty = 0;
            ctx_.reloadPending = false;
            ctx_.failed = 0;
        }
        return Next::Attempt;
    }
    HandleDrop(next, false);
    return Next::Attempt;
}

bool CaptureRun::Reconnect(uint8_t *next) {
    reads_.Drain();
    const bool back = policy_.Reconnect(ctx_);
    // The reconnection replaced the device object, and the endpoint went with the old one; a
    // camera that did not come back has none.
    reads_.Attach();
    if (!back) {
        lost_ = true;
        return false;
    }
    cam_.ResetDevice();
    SleepMs(d_.resetSettleMs);
    policy_.StopStream(ctx_, StreamPoint::Reset);
    SleepMs(d_.restartGapMs);
    policy_.StartStream(ctx_, StreamPoint::Reset);
    cam_.SetXferSize(d_.chunkBytes ? d_.chunkBytes : kChunkBytes);
    for (int i = 0; i < ctx_.chunks; ++i) reads_.Queue(i, next);
    return true;
}

void CaptureRun::HandleDrop(uint8_t *next, bool fromReload, bool counted) {
    if (counted && !fromReload && !ctx_.reloadPending) {
        const int dropped = ++cam_.iDroppedFrames;
        ctx_.LogText(d_.dropLine, {dropped});
    }
    ctx_.empty = 0;
    ctx_.LogText(d_.dropFramesLine, {ctx_.failed});

    if (d_.autoBandwidthStep) BandwidthStep();
    reads_.Requeue(next);
    policy_.AfterDrop(ctx_);
}

void CaptureRun::BandwidthStep() {
    const uint32_t now = GetTickCount32();
    const bool autoBandwidth = cam_.bAutoBandwidth;
    if (autoBandwidth && cam_.iPrevAutoBandwidth.load() == 0) {
        windowStart_ = now;
        if (d_.rearmBurstsOnAutoOn) {
            lastBurst_ = now;
            ctx_.failed = 0;
        }
    }
    cam_.iPrevAutoBandwidth = autoBandwidth ? 1 : 0;
    if (now - windowStart_ < kBandwidthWindowMs && autoBandwidth && ctx_.failed >= kBurstFailures &&
        policy_.AllowBandwidthBurst(ctx_)) {
        ctx_.failed = 0;
        const uint32_t delta = now - lastBurst_;
        lastBurst_ = now;
        if (delta < kBurstSpacingMs) {
            if (!d_.burstLine)
                ctx_.Log("time from start:%d   time_delta:%d \n", static_cast<int>(now - windowStart_),
                         static_cast<int>(delta));
            cam_.SetFPSPerc(cam_.iBandwidthPerc - kBandwidthStep, cam_.bAutoBandwidth);
        }
        if (d_.burstLine)
            ctx_.LogText(d_.burstLine, {static_cast<int>(now - windowStart_), static_cast<int>(delta),
                                        static_cast<unsigned>(cam_.iPkg.load())});
        else
            ctx_.Log("BAD delta time:%d pkg:%x\n", static_cast<int>(delta), static_cast<unsigned>(cam_.iPkg.load()));
    } else if (d_.tryLowerLine && ctx_.failed == kTryLowerMessageAt) {
        ctx_.Log("try lowing pkg!!\n");
    }
}

void CaptureRun::End() {
    if (lost_) {
        // The camera is gone and so is its old pipe: nothing more is sent or collected. The
        // capture has failed and nothing will end it otherwise.
        if (!ctx_.snap) cam_.StopSetGainExpThr();
        if (ctx_.snap) cam_.iSnapStatus = EXP_FAILED;
        cam_.iExpStatus = EXP_FAILED;
        return;
    }
    cam_.iDroppedFrames = 0;
    policy_.StopStream(ctx_, StreamPoint::ThreadEnd);
    cam_.ResetEndPoint();
    cam_.ClearAutoSamples();
    if (!ctx_.snap && d_.clearRingAtVideoEnd && cam_.pCirBuf) cam_.pCirBuf->ResetCirBuff();
    reads_.Drain();
    if (!ctx_.snap) cam_.StopSetGainExpThr();
    policy_.OnThreadEnd(ctx_);
    ctx_.Log("working thread exit!\n");
    const int32_t snapStatus = cam_.iSnapStatus;
    cam_.iExpStatus = snapStatus == EXP_WORKING ? EXP_FAILED : snapStatus;
}

// The read of a triggered frame is waited for until it completes, a start move is asked for or a
// stop comes (each wakes the wait), with the running flag tested this often besides.
constexpr uint32_t kTriggerRunningTestMs = 100;

// One run of the external-trigger thread.
class TriggerRun {
public:
    TriggerRun(CCameraBase &cam, std::atomic<bool> *running, const TriggerPolicy &policy)
        : cam_(cam), policy_(policy), d_(policy.design), ctx_(cam, *running, design_), reads_(cam, ctx_) {
        design_.label = d_.label;
        design_.logWithId = d_.logWithId;
    }

    void Run();

private:
    bool StartUp();
    bool Pass();  // false: the snap has its frame
    void End();
    // The frames still to come that may be of an exposure begun before a start move made now:
    // those of the soft triggers sent and not yet answered by a frame. A frame no soft trigger
    // asked for shows the input triggers the camera too, whose exposures the host cannot see:
    // then every frame the camera may hold.
    int FramesInFlight() const;

    CCameraBase &cam_;
    const TriggerPolicy &policy_;
    const TriggerDesign &d_;
    CaptureDesign design_;  // the label for the context's log lines
    CaptureContext ctx_;
    PipeReads reads_;
    uint8_t *buf1_ = nullptr;
    uint8_t *buf2_ = nullptr;
    bool toggle_ = true;
    uint32_t softTriggersAtStart_ = 0;  // sent before this run armed the camera
    uint32_t framesCome_ = 0;           // frames of triggers (not sent again) read by this run
};

int TriggerRun::FramesInFlight() const {
    const int most = cam_.bDDR ? 2 : 1;
    const uint32_t asked = cam_.SoftTriggersSent() - softTriggersAtStart_;
    if (framesCome_ > asked) return most;
    return static_cast<int>(std::min<uint32_t>(asked - framesCome_, static_cast<uint32_t>(most)));
}

void TriggerRun::Run() {
    if (StartUp()) {
        while (Pass() && ctx_.Running()) {
        }
    }
    End();
}

bool TriggerRun::StartUp() {
    ctx_.snap = cam_.bSnap;
    policy_.StopStream(cam_, StreamPoint::ThreadStart);
    if (d_.restartPipeAtStop) cam_.ResetEndPoint();
    ctx_.Log("Trigger working thread begin!\n");
    const uint32_t frameBytes = policy_.FrameBytes(cam_);
    ctx_.frameBytes = frameBytes;
    cam_.iDroppedFrames = 0;
    if (cam_.pCirBuf) cam_.pCirBuf->ResetCirBuff();
    buf1_ = cam_.pXferBuf1.get();
    buf2_ = cam_.pXferBuf2.get();
    // One read covers the whole frame; it must hold the marker words and fit the buffers.
    if (!buf1_ || !buf2_ || !cam_.pCirBuf || frameBytes < 8 || frameBytes > policy_.BufferBytes(cam_) ||
        frameBytes > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        ctx_.Log("frame of %u bytes does not fit the capture buffers, capture not started\n", frameBytes);
        if (ctx_.snap) cam_.iSnapStatus = EXP_FAILED;
        return false;
    }
    ctx_.chunks = 1;
    reads_.Layout(frameBytes, frameBytes, 1);
    ctx_.Run(d_.beforeStart);
    policy_.StartStream(cam_);
    if (!d_.restartPipeAtStop) cam_.ResetEndPoint();
    cam_.SetXferSize(frameBytes);
    reads_.Attach();
    reads_.Queue(0, buf1_);
    // From here on a soft trigger reaches the running stream (CCameraBase::SendSoftTrigger).
    softTriggersAtStart_ = cam_.SoftTriggersSent();
    cam_.bTriggerArmed = true;
    return true;
}

bool TriggerRun::Pass() {
    // A frame sent again is the one the pass before waited for, and of its start.
    const bool resent = ctx_.reloadPending;
    if (!resent) cam_.NextFramePass();
    uint8_t *cur = toggle_ ? buf1_ : buf2_;
    uint8_t *next = toggle_ ? buf2_ : buf1_;
    toggle_ = !toggle_;
    if (resent) ctx_.Run(d_.reload);

    // Video: a start move asked for while the loop waits wakes it and is made at once, so that it
    // is in force for the next trigger (which waits for it, CCameraBase::SendSoftTrigger); the
    // frame waited for is of either start when its exposure may have begun before
    // (FramesInFlight). A snap is finished at its start, and the move follows it.
    const auto inFlight = [this] { return FramesInFlight(); };
    const bool ended = reads_.WaitWoken(0, kTriggerRunningTestMs, [&] {
        cam_.iTriggerLoopPasses.fetch_add(1, std::memory_order_relaxed);
        if (!ctx_.snap && !resent) cam_.MoveStartBetweenTriggers(false, inFlight);
    }, &cam_.iTriggerLoopRunOuts);
    bool waitOk = false;
    int32_t bytes = 0;
    // A read still pending after a stop is cancelled and collected; it counts as failed.
    const bool ok = reads_.Collect(0, 0, &waitOk, &bytes);
    // After a stop nothing more is queued, and the exposure under way is left alone until End has
    // stopped the stream: a level exposure ended first would be read out and sent.
    if (ended) {
        if (!resent) ++framesCome_;
        // `next` received its last frame two passes ago; the ring has copied it (WaitRingCopy).
        // A start move waiting is made before the read for the next frame: this frame is of the
        // start before it, those of exposures that may have begun before it of either.
        if (!ctx_.snap) cam_.MoveStartBetweenTriggers(true, inFlight);
        reads_.Queue(0, next);
        ctx_.Run(d_.afterFrame);
    }

    if (ok && static_cast<uint32_t>(bytes) == ctx_.frameBytes) {
        ctx_.Log("Ext Trig:Get one Frame.\n");
        const int answer = reads_.Hand(cur, d_.marks);
        if (answer == CirBuf::kInsertAccepted || answer == kCopyStalled) {
            if (ctx_.snap) EndSnap(ctx_, answer);
            return !ctx_.snap;
        }
        // Perhaps of the start the camera moved from: left out, counted with the dropped
        // frames, and never sent again from the frame memory.
        if (answer == CirBuf::kInsertOtherStart) {
            ++cam_.iDroppedFrames;
            ctx_.Log("a frame of the start before a move left out\n");
            ctx_.reloadPending = false;
            return true;
        }
    }
    const uint8_t status = ctx_.ReadStatus();
    if (d_.bufferStatusLine) ctx_.Log("Buffer status:%x\n", status);
    if ((status & kFrameHeldBit) && !ctx_.reloadPending) {
        ctx_.reloadPending = true;
    } else {
        ctx_.reloadPending = false;
        ++cam_.iDroppedFrames;
    }
    return true;
}

void TriggerRun::End() {
    cam_.bTriggerArmed = false;
    cam_.iDroppedFrames = 0;
    policy_.StopStream(cam_, StreamPoint::ThreadEnd);
    cam_.ResetEndPoint();
    reads_.Drain();
    ctx_.Log("Trig working thread exit!\n");
    // A snap ends with its frame or as failed; video ends as every capture thread's video does,
    // with no exposure left working.
    const int32_t snapStatus = cam_.iSnapStatus;
    if (ctx_.snap && snapStatus == EXP_WORKING) cam_.iSnapStatus = EXP_FAILED;
    cam_.iExpStatus = snapStatus == EXP_WORKING ? EXP_FAILED : snapStatus;
}

}  // namespace

// ---- A design's own long-exposure wait ----------------------------------------------------------

bool SleepWhileRunning(const CaptureContext &ctx, uint64_t ms, uint32_t stepMs) {
    // Ends by the clock: a step that overran (a busy host) shortens the rest, so the whole sleep
    // lasts ms however many steps it takes.
    const uint32_t stepLimit = std::clamp<uint32_t>(stepMs, 1, kStopTestMs);
    uint32_t last = GetTickCount32();
    uint64_t elapsed = 0;
    while (elapsed < ms) {
        if (!ctx.Running()) return false;
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(ms - elapsed, stepLimit)));
        const uint32_t now = GetTickCount32();
        elapsed += now - last;  // unsigned: right across a wrap of the tick count
        last = now;
    }
    return true;
}

SlicedWait SleepExposureSlices(const CaptureContext &ctx, uint64_t expUs, uint64_t count, uint32_t sliceMs,
                               const SliceHooks &hooks) {
    return SleepExposureSlicesUntil(ctx, expUs, GetTickCount32(), count * sliceMs, sliceMs, hooks);
}

SlicedWait SleepExposureSlicesUntil(const CaptureContext &ctx, uint64_t expUs, uint32_t fromTick, uint64_t spanMs,
                                    uint32_t sliceMs, const SliceHooks &hooks) {
    SlicedWait w;
    const uint32_t slice = std::max<uint32_t>(sliceMs, 1);
    for (;; ++w.slept) {
        if (static_cast<uint32_t>(GetTickCount32() - fromTick) >= spanMs) break;  // unsigned: across a wrap
        if (hooks.beforeTests) hooks.beforeTests(w.slept);
        if (!ctx.Running()) {
            w.end = SlicedWait::End::Stopped;
            break;
        }
        if (ctx.cam.lExpTime.load() != expUs) {
            w.end = SlicedWait::End::ExposureChanged;
            ctx.exposureCut = true;
            break;
        }
        if (hooks.beforeSleep) hooks.beforeSleep(w.slept);
        // Slices that overran leave less to the last one, which sleeps only what is left.
        const uint64_t now = static_cast<uint32_t>(GetTickCount32() - fromTick);
        if (!SleepWhileRunning(ctx, now < spanMs ? std::min<uint64_t>(spanMs - now, slice) : 0, slice)) {
            w.end = SlicedWait::End::Stopped;
            break;
        }
    }
    return w;
}

// ---- A design's log texts ----------------------------------------------------------------------

bool FormatValues(char *out, size_t size, const char *format, std::span<const int64_t> values) {
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!format) return false;
    size_t used = 0;
    const auto put = [&](int n) {
        if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
    };
    auto next = values.begin();
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *end = std::strchr(p, '%');
            const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
            put(std::snprintf(out + used, size - used, "%.*s", static_cast<int>(n), p));
            p += n;
            continue;
        }
        if (p[1] == '%') {
            put(std::snprintf(out + used, size - used, "%%"));
            p += 2;
            continue;
        }
        // One conversion: flags, width, precision, length, then the conversion itself.
        const char *start = p++;
        p += std::strspn(p, "-+ #0");
        p += std::strspn(p, "0123456789");
        if (*p == '.') {
            ++p;
            p += std::strspn(p, "0123456789");
        }
        const size_t length = std::strspn(p, "hljzt");
        const std::string modifier(p, std::min<size_t>(length, 2));
        p += length;
        const char conv = *p;
        if (!conv || !std::strchr("diuoxXc", conv) || length > 2 || next == values.end() ||
            (length == 2 && modifier != "hh" && modifier != "ll")) {
            out[0] = 0;
            return false;
        }
        ++p;
        const std::string spec(start, static_cast<size_t>(p - start));
        const int64_t v = *next++;
        const bool isSigned = conv == 'd' || conv == 'i' || conv == 'c';
        int n;
        if (modifier == "l")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<long>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned long>(v));
        else if (modifier == "ll")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<long long>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned long long>(v));
        else if (modifier == "j")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<intmax_t>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<uintmax_t>(v));
        else if (modifier == "z" || modifier == "t")
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<ptrdiff_t>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<size_t>(v));
        else  // none, h, hh: the argument is promoted to int
            n = isSigned ? std::snprintf(out + used, size - used, spec.c_str(), static_cast<int>(v))
                         : std::snprintf(out + used, size - used, spec.c_str(), static_cast<unsigned>(v));
        put(n);
    }
    return true;  // values left over are not shown, as printf leaves them
}

std::vector<DesignText> TextValues(const CaptureDesign &d) {
    const LongExposureDesign &le = d.longExposure;
    return {
        {"busyDropLine", d.busyDropLine, 1},
        {"dropLine", d.dropLine, 1},
        {"dropFramesLine", d.dropFramesLine, 1},
        {"longBeginLine", d.longBeginLine, 1},
        {"longFrameLine", d.longFrameLine, 1},
        {"lengthLine", d.lengthLine, kLengthLineValues},
        {"reloadLine", d.reloadLine, 0},
        {"snapFailedLine", d.snapFailedLine, 1},
        {"snapSuccessLine", d.snapSuccessLine, 0},
        {"burstLine", d.burstLine, kBurstLineValues},
        {"sync.readLine", d.sync.readLine, 1},
        {"sync.pendingLine", d.sync.pendingLine, 1},
        {"sync.failedLine", d.sync.failedLine, 0},
        {"longExposure.stopBreakLine", le.stopBreakLine, 1},
        {"longExposure.exposureBreakLine", le.exposureBreakLine, 0},
    };
}

std::vector<std::string> TextMisfits(const CaptureDesign &d) {
    std::vector<std::string> misfits;
    for (const DesignText &t : TextValues(d)) {
        if (!t.text) continue;
        const std::vector<int64_t> values(t.values, 1);
        char line[256];
        if (!FormatValues(line, sizeof line, t.text, values)) misfits.push_back(std::string(t.field) + ": " + t.text);
    }
    return misfits;
}

namespace {

std::mutex &DesignsMutex() {
    static std::mutex m;
    return m;
}
std::vector<NamedDesign> &Designs() {
    static std::vector<NamedDesign> designs;
    return designs;
}

}  // namespace

bool RegisterDesign(const char *name, const CaptureDesign *design) {
    std::lock_guard<std::mutex> lk(DesignsMutex());
    Designs().push_back({name, design});
    return true;
}

std::vector<NamedDesign> RegisteredDesigns() {
    std::lock_guard<std::mutex> lk(DesignsMutex());
    return Designs();
}

// ---- Steps ------------------------------------------------------------------------------------

bool StepApplies(const CCameraBase &cam, When when) {
    switch (when) {
    case When::Always:
        return true;
    case When::WithDDR:
        return cam.bDDR;
    case When::WithoutDDR:
        return !cam.bDDR;
    case When::WithDDROrUsb3:
        return cam.bDDR || cam.bUSB3Host;
    }
    return false;
}

void RunSequence(CCameraBase &cam, Sequence steps, const char *label, bool withId) {
    for (const Step &s : steps) {
        if (!StepApplies(cam, s.when)) continue;
        const uint8_t bit = static_cast<uint8_t>(s.value & 7);
        switch (s.op) {
        case Step::Request:
            cam.SendCMD(static_cast<uint8_t>(s.arg));
            break;
        case Step::SetBit:
            cam.SetFPGARegBit(s.arg, bit, true);
            break;
        case Step::ClearBit:
            cam.SetFPGARegBit(s.arg, bit, false);
            break;
        case Step::Sensor:
            cam.WriteSensorReg(s.arg, static_cast<uint8_t>(s.value));
            break;
        case Step::Sleep:
            SleepMs(s.arg);
            break;
        case Step::Fpga:
            cam.WriteFPGAReg(s.arg, static_cast<uint8_t>(s.value));
            break;
        case Step::Sensor16:
            cam.WriteSensorReg16(s.arg, s.value);
            break;
        case Step::SensorSetBit:
        case Step::SensorClearBit: {
            // One read-modify-write under the device lock, so no other thread's change of the
            // register is lost between the read and the write. A failed read counts as 0 and the
            // bit is written all the same, as the sensor-standby step does: a standby release
            // must not be skipped because of one failed read.
            std::lock_guard<platform::RecursiveLock> lk(cam.DeviceLock());
            uint8_t v = 0;
            if (!cam.ReadSensorReg(s.arg, v)) v = 0;
            const uint8_t mask = static_cast<uint8_t>(1u << bit);
            cam.WriteSensorReg(s.arg, static_cast<uint8_t>(s.op == Step::SensorSetBit ? v | mask : v & ~mask));
            break;
        }
        case Step::Log:
            if (s.text) LogPrint(withId ? cam.LogID() : -1, label, "%s", s.text);
            break;
        }
    }
}

// ---- The context ------------------------------------------------------------------------------

void CaptureContext::Log(const char *format, ...) const {
    va_list args;
    va_start(args, format);
    VLog(cam, design.label, design.logWithId, format, args);
    va_end(args);
}

void CaptureContext::LogText(const char *text, std::initializer_list<int64_t> values) const {
    if (!text) return;
    char line[256];
    if (FormatValues(line, sizeof line, text, values))
        Log("%s", line);
    else
        Log("log text does not fit its %zu values: %s", values.size(), text);
}

uint8_t CaptureContext::ReadStatus() {
    uint8_t v = 0;
    status = cam.ReadFPGAReg(kStatusReg, v) ? v : 0;
    return status;
}

void CaptureContext::Run(Sequence steps) const {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!MovesGate(steps[i], true) || !StepApplies(cam, steps[i].when)) continue;
        RunSequence(cam, steps.first(i + 1), design.label, design.logWithId);
        NoteGateOpened();
        RunSequence(cam, steps.subspan(i + 1), design.label, design.logWithId);
        return;
    }
    RunSequence(cam, steps, design.label, design.logWithId);
}

void CaptureContext::NoteGateOpened() const {
    gateOpened = true;
    gateOpenedAt = GetTickCount32();
}

void CaptureContext::SnapSucceeded() const {
    LogText(design.snapSuccessLine);
    cam.iSnapStatus = EXP_SUCCESS;
}

// ---- Policy defaults --------------------------------------------------------------------------

uint64_t CapturePolicy::BufferBytes(CCameraBase &cam) const { return FullSensorBytes(cam); }

void CapturePolicy::OnThreadStart(CaptureContext &) const {}

void CapturePolicy::StopStream(CaptureContext &ctx, StreamPoint at) const {
    ctx.Run(at == StreamPoint::ThreadStart ? design.stopAtStart : design.stopAtEnd);
}

void CapturePolicy::StartStream(CaptureContext &ctx, StreamPoint) const { ctx.Run(design.startStream); }

void CapturePolicy::OnThreadEnd(CaptureContext &) const {}

void CapturePolicy::OnPassStart(CaptureContext &) const {}

int32_t CapturePolicy::FramePeriodUs(CaptureContext &ctx) const {
    return ClampUs(int64_t{ctx.cam.iFrameTime.load()} + ctx.cam.iTransferTime.load());
}

uint32_t CapturePolicy::FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const {
    // The period is compared as the unsigned widening of a signed number, as the camera's
    // timing values always have been; a negative period thus counts as very long.
    if (expUs < static_cast<uint64_t>(static_cast<int64_t>(frameUs))) return ClampMs(2 * int64_t{frameUs} / 1000 + 50);
    if (expUs < 1000000) return ClampMs(static_cast<int64_t>(expUs / 1000) + 1000);
    return ClampMs(static_cast<int64_t>(expUs / 1000) + 2000);
}

uint32_t CapturePolicy::NextChunkWaitMs(uint32_t, bool waitOk, bool, int32_t frameUs, int chunks) const {
    if (!waitOk) return design.failedChunkWaitMs;
    return ClampMs((frameUs / 1000) / std::max(chunks, 1) + 100);
}

void CapturePolicy::OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t error) const {
    ctx.Log("wait for xfer error:%d %d\n", static_cast<int>(error), chunk);
}

uint32_t CapturePolicy::PendingGraceMs(CaptureContext &, uint32_t) const { return design.pendingGraceMs; }
void CapturePolicy::OnPendingGraceFailed(CaptureContext &, int) const {}

void CapturePolicy::BeforeChunkWait(CaptureContext &, int, uint32_t) const {}

void CapturePolicy::AfterChunk(CaptureContext &, int, bool, int32_t) const {}

void CapturePolicy::AfterCollect(CaptureContext &) const {}

bool CapturePolicy::SynchroniseExposure(CaptureContext &ctx) const {
    const ExposureSyncDesign &s = design.sync;
    if (!s.enabled) return true;
    SleepMs(s.settleMs);
    if (s.readFirst) {
        ctx.ReadStatus();
        ctx.LogText(s.readLine, {ctx.status});
    }
    for (int pulse = 0; !(ctx.status & kSyncedBit); ++pulse) {
        if (pulse >= s.pulses) return false;
        ctx.cam.SetFPGARegBit(0, 4, true);
        SleepMs(s.pulseMs);
        ctx.cam.SetFPGARegBit(0, 4, false);
        SleepMs(s.gapMs);
        ctx.ReadStatus();
        ctx.LogText(s.readLine, {ctx.status});
        if (!(ctx.status & kSyncedBit)) ctx.LogText(s.pendingLine, {ctx.status});
    }
    return true;
}

void CapturePolicy::OnSyncFailed(CaptureContext &ctx) const {
    ctx.LogText(design.sync.failedLine);
}

uint32_t CapturePolicy::RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const {
    const LongExposureDesign &le = design.longExposure;
    ctx.Run(le.open);
    // A held design's gate that is no register bit opens with the last step of `open`.
    if (le.heldFromGate && !ctx.gateOpened) ctx.NoteGateOpened();
    ctx.DropFrameFromBeforeExposure();
    if (le.waitLine) ctx.Log("wait:%ld\n", static_cast<long>(firstWaitMs));
    WaitLongExposure(ctx, le, expUs);
    RunGateClose(ctx, le, {le.close});
    return firstWaitMs;
}

void CapturePolicy::AfterLongRead(CaptureContext &ctx) const {
    ctx.LogText(design.longFrameLine, {static_cast<int>(ctx.cam.lExpTime.load() / 1000)});
}

bool CapturePolicy::FrameMarksOk(CaptureContext &, const uint8_t *) const { return true; }

void CapturePolicy::OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const {
    const uint32_t words = ctx.frameBytes / 2;
    ctx.Log("head:0x%x COUNT:%d tail:0x%x count:%d\n", Word(buf, 0), Word(buf, 1), Word(buf, words - 1),
            Word(buf, words - 2));
}

void CapturePolicy::OnIncompleteFrame(CaptureContext &ctx) const {
    ctx.LogText(design.lengthLine, {ctx.frameBytes, static_cast<int64_t>(ctx.received)});
}

bool CapturePolicy::CanReload(CaptureContext &ctx) const { return ctx.cam.bDDR; }

void CapturePolicy::OnReloadRefused(CaptureContext &, bool) const {}

void CapturePolicy::OnLostFrame(CaptureContext &) const {}

void CapturePolicy::OnEmptyRead(CaptureContext &) const {}

bool CapturePolicy::ConnectionAlive(CaptureContext &) const { return true; }

bool CapturePolicy::Reconnect(CaptureContext &) const { return false; }

bool CapturePolicy::AllowBandwidthBurst(CaptureContext &) const { return true; }

bool CapturePolicy::HandleIncompleteFrame(CaptureContext &) const { return false; }

void CapturePolicy::AfterDrop(CaptureContext &) const {}

bool CapturePolicy::OfferVideoFrame(CaptureContext &, const uint8_t *) const { return true; }

void CapturePolicy::AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool taken, bool everySecond) const {
    CCameraBase &cam = ctx.cam;
    if (!taken || !everySecond) return;
    if (cam.lExpTime.load() < static_cast<uint64_t>(kAutoStepLimitUs) && ctx.frameUs < kAutoStepLimitUs) return;
    if (cam.bAutoExp || cam.bAutoGain) cam.AutoExpGain(buf, ctx.frameBytes);
    if (design.whiteBalanceStep && cam.bAutoWB && cam.CapFlag(kCapColor)) cam.AutoWB_RAW(buf, ctx.frameBytes);
}

// ---- Long-exposure waits ----------------------------------------------------------------------

uint32_t LongExposureWaitMs(uint64_t expUs, uint32_t minMs, uint32_t preStopMs) {
    const uint64_t ms = std::max<uint64_t>(expUs / 1000, minMs);
    return ms > preStopMs ? ClampMs(static_cast<int64_t>(std::min<uint64_t>(ms - preStopMs, UINT32_MAX))) : 0;
}

uint32_t HeldWaitMs(const CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs) {
    const uint64_t holdMs = std::max<uint64_t>(expUs / 1000, le.minMs);
    const uint64_t closeMs = le.gateCloseMs < 0 ? PauseMs(le.close) : static_cast<uint32_t>(le.gateCloseMs);
    const uint64_t openMs = ctx.gateOpened ? GetTickCount32() - ctx.gateOpenedAt : 0;  // unsigned: across a wrap
    const uint64_t fixedMs = openMs + closeMs;
    return holdMs > fixedMs ? static_cast<uint32_t>(std::min<uint64_t>(holdMs - fixedMs, INT32_MAX)) : 0;
}

namespace {

// The register changes of a long-exposure wait: once each, by wait step or when the elapsed time
// passes their mark.
class WaitMarks {
public:
    WaitMarks(const CaptureContext &ctx, const LongExposureDesign &le)
        : ctx_(ctx), le_(le), count_(std::min<size_t>(le.during.size(), kMaxTimedSteps)) {}

    // The step of a wait whose steps last stepMs and that ends endMs after its start, elapsedMs
    // in: at least the steps counted, and as many as the clock says have passed (up to the end),
    // so a step that overran (a busy host) passes the marks of the steps it took the time of
    // instead of leaving them to steps the wait may never reach.
    static uint32_t StepAt(uint32_t counted, uint64_t elapsedMs, uint64_t endMs, uint32_t stepMs) {
        const uint64_t byClock = std::min(elapsedMs, endMs) / std::max<uint32_t>(stepMs, 1);
        return static_cast<uint32_t>(std::max<uint64_t>(counted, std::min<uint64_t>(byClock, UINT32_MAX)));
    }

    // Marks that a held wait no longer has room for: step marks from stepLimit on, time marks due
    // after timeLimitMs (ms from the wait's start).
    void Limit(uint32_t stepLimit, uint64_t timeLimitMs) {
        stepLimit_ = stepLimit;
        timeLimitMs_ = timeLimitMs;
    }

    void Run(uint32_t step, bool byTime, uint32_t elapsed) {
        for (size_t i = 0; i < count_; ++i) {
            const TimedStep &m = le_.during[i];
            if (m.afterMs != byTime || (done_ >> i & 1u)) continue;
            if (byTime ? elapsed <= m.at || uint64_t{m.at} + 1 > timeLimitMs_ : step < m.at || m.at >= stepLimit_)
                continue;
            done_ |= uint64_t{1} << i;
            ctx_.Run(Sequence(&m.step, 1));
        }
    }

    // When the last time mark due by limitMs is due (ms from the wait's start; a mark at `at` is
    // due once more than `at` ms have passed), or 0 when none is.
    uint64_t LastTimeMarkDue(uint64_t limitMs) const {
        uint64_t last = 0;
        for (size_t i = 0; i < count_; ++i) {
            const TimedStep &m = le_.during[i];
            if (m.afterMs && uint64_t{m.at} + 1 <= limitMs) last = std::max<uint64_t>(last, uint64_t{m.at} + 1);
        }
        return last;
    }

private:
    const CaptureContext &ctx_;
    const LongExposureDesign &le_;
    const size_t count_;
    uint64_t done_ = 0;  // elapsed-time marks already run
    uint32_t stepLimit_ = UINT32_MAX;
    uint64_t timeLimitMs_ = UINT64_MAX;
};

}  // namespace

namespace {

void NoteHeldWaitEnd(const CaptureContext &ctx, uint32_t at) {
    ctx.heldWaitEnd = true;
    ctx.heldWaitEndAt = at;
}

// Which marks a held wait of `target` ms has room for, and how long it goes on for them: a step
// mark needs its whole step before the wait's end; a time mark needs to stand timeMarkStandMs
// before the gate falls, and the wait goes on until it has (the close's pauses giving way).
void HeldMarkRoom(const LongExposureDesign &le, WaitMarks &marks, uint64_t expUs, uint32_t &target, uint32_t stepMs) {
    uint32_t stepLimit = le.stepMarkNeedsAStep ? target / stepMs : UINT32_MAX;
    if (le.stepMarkReachCutMs >= 0) {
        // Step k begins when step k - 1 began short of the target: (k - 1) steps < target.
        const int64_t unheld = static_cast<int64_t>(std::min<uint64_t>(expUs / 1000, INT32_MAX)) - le.stepMarkReachCutMs;
        const int64_t reach = unheld > 0 ? (unheld + stepMs - 1) / stepMs + 1 : 1;
        stepLimit = static_cast<uint32_t>(std::min<int64_t>(stepLimit, reach));
    }
    if (le.timeMarkStandMs == 0) {
        marks.Limit(stepLimit, UINT64_MAX);
        return;
    }
    const uint64_t closeMs = le.gateCloseMs < 0 ? PauseMs(le.close) : static_cast<uint32_t>(le.gateCloseMs);
    const uint64_t fallMs = uint64_t{target} + closeMs;  // from the wait's start
    const uint64_t limitMs = fallMs > le.timeMarkStandMs ? fallMs - le.timeMarkStandMs : 0;
    marks.Limit(stepLimit, limitMs);
    const uint64_t last = marks.LastTimeMarkDue(limitMs);
    if (last > 0) target = static_cast<uint32_t>(std::max<uint64_t>(target, std::min(last + le.timeMarkStandMs, fallMs)));
}

}  // namespace

bool WaitLongExposure(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs) {
    const uint64_t ms = expUs / 1000;
    const bool held = le.heldFromGate;
    if (ms <= le.shortMaxMs) {
        const uint32_t preStop = le.shortPreStopMs < 0 ? le.preStopMs : static_cast<uint32_t>(le.shortPreStopMs);
        const uint32_t sleepMs = held ? HeldWaitMs(ctx, le, expUs) : LongExposureWaitMs(expUs, le.minMs, preStop);
        if (held) NoteHeldWaitEnd(ctx, GetTickCount32() + sleepMs);
        SleepWhileRunning(ctx, sleepMs, le.shortSleepStepped ? le.stepMs : kStopTestMs);
        return true;
    }
    if (le.counted && !held)
        return WaitLongSlices(ctx, le, expUs, static_cast<int64_t>(std::min<uint64_t>(ms, INT32_MAX)) + le.countOffsetMs);

    WaitMarks marks(ctx, le);
    const uint32_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    // Taken once: a new exposure during the wait ends the wait, it never stretches or shortens it.
    const auto cut = [&] { return !ctx.Running() || ctx.cam.lExpTime.load() != expUs; };
    bool whole = true;
    const uint32_t start = GetTickCount32();
    uint32_t target = held ? HeldWaitMs(ctx, le, expUs) : LongExposureWaitMs(expUs, 0, le.preStopMs);
    // The close's pauses are planned from the wait's planned end, whatever marks keep the wait on.
    if (held) NoteHeldWaitEnd(ctx, start + target);
    if (held) HeldMarkRoom(le, marks, expUs, target, stepMs);
    const bool clip = held || le.clipLastStep;
    uint32_t step = 0, elapsed = 0;
    do {
        // A held wait that has reached its end runs no more marks: the gate is due to close.
        const uint32_t now = GetTickCount32() - start;  // unsigned: right across a wrap of the tick count
        if (held && now >= target) break;
        marks.Run(WaitMarks::StepAt(step, now, target, stepMs), false, 0);
        if (cut()) {
            whole = false;
            ctx.exposureCut = ctx.Running();
            break;
        }
        elapsed = GetTickCount32() - start;  // unsigned: right across a wrap of the tick count
        marks.Run(step, true, elapsed);
        if (clip && elapsed >= target) break;
        SleepWhileRunning(ctx, clip ? std::min(stepMs, target - elapsed) : stepMs, stepMs);
        ++step;
    } while (clip || elapsed < target);
    if (!whole) ctx.Run(le.interrupted);
    return whole;
}

void RunGateClose(const CaptureContext &ctx, const LongExposureDesign &le, std::initializer_list<Sequence> parts) {
    const auto applies = [&](const Step &s) { return StepApplies(ctx.cam, s.when); };
    bool closes = false;
    for (Sequence part : parts)
        for (const Step &s : part) closes = closes || (applies(s) && MovesGate(s, false));
    if (!le.heldFromGate || !ctx.heldWaitEnd || !closes) {
        for (Sequence part : parts) ctx.Run(part);
        return;
    }
    uint32_t endAt = ctx.heldWaitEndAt;
    bool fallen = false;
    for (Sequence part : parts) {
        for (const Step &s : part) {
            if (!applies(s)) continue;
            if (fallen || s.op != Step::Sleep) {
                fallen = fallen || MovesGate(s, false);
                RunSequence(ctx.cam, Sequence(&s, 1), ctx.design.label, ctx.design.logWithId);
                continue;
            }
            endAt += s.arg;
            const int32_t leftMs = static_cast<int32_t>(endAt - GetTickCount32());  // across a wrap
            if (leftMs > 0) SleepMs(std::min<uint32_t>(static_cast<uint32_t>(leftMs), s.arg));
        }
    }
}

bool WaitLongSlices(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs, int64_t spanMs) {
    WaitMarks marks(ctx, le);
    const uint32_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    const int64_t steps = std::max<int64_t>(0, (spanMs > 0 ? spanMs / stepMs : 0) + le.countAdjust);
    const uint64_t slicesMs = static_cast<uint64_t>(steps) * stepMs;
    const uint64_t restMs = le.countRemainder && spanMs > 0 ? static_cast<uint64_t>(spanMs % stepMs) : 0;
    // The whole count ends by the clock: the slices and the rest end slicesMs + restMs after the
    // start, however long each sleep took.
    const uint32_t start = GetTickCount32();
    const SlicedWait w = SleepExposureSlicesUntil(
        ctx, expUs, start, slicesMs, stepMs,
        {.beforeTests =
             [&](uint64_t step) {
                 const uint32_t counted = static_cast<uint32_t>(std::min<uint64_t>(step, UINT32_MAX));
                 marks.Run(WaitMarks::StepAt(counted, GetTickCount32() - start, slicesMs, stepMs), false, 0);
             },
         .beforeSleep = [&](uint64_t step) { marks.Run(static_cast<uint32_t>(step), true, GetTickCount32() - start); }});
    if (w.end == SlicedWait::End::Stopped) ctx.LogText(le.stopBreakLine, {static_cast<int64_t>(w.slept)});
    if (w.end == SlicedWait::End::ExposureChanged) ctx.LogText(le.exposureBreakLine);
    const bool whole = w.end == SlicedWait::End::Done;
    if (restMs > 0) {
        // After a break the rest is a pause of its own; after the whole count, what is left of it.
        const uint64_t elapsed = static_cast<uint32_t>(GetTickCount32() - start);
        const uint64_t endMs = slicesMs + restMs;
        SleepWhileRunning(ctx, !whole ? restMs : elapsed < endMs ? endMs - elapsed : 0, stepMs);
    }
    if (!whole) ctx.Run(le.interrupted);
    return whole;
}

void RunCapture(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy) {
    const CCameraBase::MoveStartsWhileRunning moves(cam);
    CaptureRun run(cam, running, policy);
    run.Run();
}

// ---- The external-trigger loop ----------------------------------------------------------------

uint64_t TriggerPolicy::BufferBytes(CCameraBase &cam) const { return FullSensorBytes(cam); }

void TriggerPolicy::StopStream(CCameraBase &cam, StreamPoint at) const {
    RunSequence(cam, at == StreamPoint::ThreadStart ? design.stopAtStart : design.stopAtEnd, design.label,
                design.logWithId);
}

void TriggerPolicy::StartStream(CCameraBase &cam) const {
    RunSequence(cam, design.startStream, design.label, design.logWithId);
}

void RunTriggerCapture(CCameraBase &cam, std::atomic<bool> *running, const TriggerPolicy &policy) {
    const CCameraBase::MoveStartsWhileRunning moves(cam);
    TriggerRun run(cam, running, policy);
    run.Run();
}

void InstallTriggerCapture(CCameraBase &cam, ThreadCtrl::Body body) {
    if (cam.TriggerThr.SetFunc(body)) cam.bTriggerCapture = true;
}

}  // namespace orq::capture

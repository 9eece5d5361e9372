// The chunked capture loop (RunCapture): one run of the capture thread, pass by pass, from its
// stream start to its end: the chunks of each frame, long exposures and reloads, the frame checks,
// the drop handling and the automatic bandwidth.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "platform/Platform.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/CapturePipe.h"

namespace orq::capture {

using namespace engine;

namespace {

// Automatic bandwidth: failed attempts in a burst, the window after the capture start (or after
// the flag was switched on) in which bursts count, the burst spacing that lowers the bandwidth,
// and by how many points.
constexpr int kBurstFailures = 3;
constexpr uint32_t kBandwidthWindowMs = 20000;
constexpr uint32_t kBurstSpacingMs = 5000;
constexpr int kBandwidthStep = 4;
constexpr int kTryLowerMessageAt = 5;

// The first chunk of a short pass is waited for in slices this long, with the mode tested between.
constexpr uint32_t kModeTestSliceMs = 10;
// The head of a frame's last read that is asked for before a start move (a whole number of bulk
// packets at every speed).
constexpr uint32_t kMoveHeadBytes = 1024;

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
    Collected CollectChunks(uint32_t firstWaitMs, uint8_t *next, bool requeue, uint64_t passExpUs);
    // Queues read i of the next frame into next, once read i of this one was collected; split:
    // this frame's last read was queued as a head (QueueHead); hold: the next frame is asked for
    // only after a start move, once this one is in.
    void QueueNext(int i, uint8_t *next, bool split, bool hold);
    // A bandwidth change that ended during the pass and lengthened the frame period: how much
    // later the frame under way may come (0: none did). Its chunks are waited for on the new
    // period from then on.
    uint32_t StretchedByLineChangeMs();
    Next CheckFrame(uint8_t *cur, uint8_t *next);
    Next DropCutFrame(uint8_t *next);
    bool LeftOutAfterLongMode();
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
    // The count of exposure changes begun in long-exposure mode (iLongExits) as the last long
    // pass took it.
    uint32_t longExitsSeen_ = 0;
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
    // The camera was in long-exposure mode at a pass since the last frame a short pass left out
    // for it (firstFrameAfterLongModeLeftOut): its first free-run frame after the mode is still
    // to come.
    bool longModeSeen_ = false;
    // Frames still to leave out after the mode, and those left out since it was left.
    int32_t exitFramesLeft_ = 0;
    int32_t leftOutAfterLongMode_ = 0;
    // The stream the frames come on, for the line-change check (CCameraBase::LineChangeFrame):
    // the steady clock before this run started it and the least exposure since (INT64_MAX once a long
    // exposure, a failed frame or a start move may have started it again), the start moves made
    // by then, and whether a whole frame of it has come.
    int64_t streamBegunNs_ = INT64_MAX;
    uint64_t streamExpUs_ = 0;
    uint32_t streamMoves_ = 0;
    bool wholeOfStream_ = false;
    uint32_t dropHandlings_ = 0;
    uint32_t lineChangesEnded_ = 0;  // the bandwidth changes ended when the pass took its period
    void StreamNoLongerKnown() {
        streamBegunNs_ = INT64_MAX;
        wholeOfStream_ = false;
    }
    bool LineChangeHides();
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
    // A bandwidth change made before this run leaves none of its frames in doubt.
    cam_.ForgetLineChangeFrames();
    cam_.iLongExitFrames = 0;
    longExitsSeen_ = cam_.iLongExits.load();
    // A camera that starts its stream in long-exposure mode begins its free-run frames on the
    // mode's frame registers when it leaves the mode, also where it leaves it before the first
    // pass has seen it (a snap lowered below the threshold while the stream starts).
    longModeSeen_ = cam_.bLongExpMode.load();
    // Before anything of the run can start the stream.
    streamBegunNs_ = CCameraBase::LineChangeFrame::ClockNs();
    streamExpUs_ = cam_.lExpTime.load();
    streamMoves_ = cam_.StartMoves();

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

    // Counted before the period is taken: a change counted later may not be in it.
    lineChangesEnded_ = cam_.LineChangesEnded();
    ctx_.frameUs = policy_.FramePeriodUs(ctx_);

    const LongExposureDesign &le = d_.longExposure;
    bool longExp = cam_.bLongExpMode;
    if (longExp) longModeSeen_ = true;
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
        // So too where the caller may have left long-exposure mode since the last long pass and
        // entered it again before any pass ran outside it: the camera free-ran meanwhile, and
        // its frames, begun on the mode's frame registers, come behind the last long frame (a
        // frame memory holds them until it has left). A pending reload asks for its frame after
        // the flush.
        const uint32_t exits = cam_.iLongExits.load();
        const bool afterExit = exits != longExitsSeen_;
        longExitsSeen_ = exits;
        if ((!ctx_.reloadPending && afterShortPass_) || afterExit) {
            if (!afterShortPass_)
                ctx_.Log("long-exposure mode may have been left since the last long exposure: the pipe flushed\n");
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
            // a long one, nor one set after a change that may have left it since the pipe was
            // flushed. Nothing was read; the next pass reads the camera's frames afresh.
            uint64_t expUs;
            {
                std::lock_guard<platform::RecursiveLock> lk(cam_.DeviceLock());
                if (!cam_.bLongExpMode || cam_.iLongExits.load() != longExitsSeen_) {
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
    switch (CollectChunks(firstWaitMs, next, !oneBuffer, passExpUs)) {
    case Collected::Stopped:
        return Next::End;
    case Collected::Switched:
        // No frame of the short exposure is coming: the next pass times the long one. The pass
        // is no empty read and no drop; its reads start afresh on a frame boundary.
        longModeSeen_ = true;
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
    streamExpUs_ = std::min({streamExpUs_, passExpUs, nowExpUs});
    if (ctx_.received > 0 && !longExp && passExpUs == nowExpUs) {
        if (++steadyPasses_ > (cam_.bDDR ? 2 : 1)) heldExpUs_ = nowExpUs;
    } else {
        steadyPasses_ = 0;
        heldExpUs_ = std::max({heldExpUs_, passExpUs, nowExpUs});
    }

    if (longExp) policy_.AfterLongRead(ctx_);
    if (!cam_.bAutoBandwidth) cam_.iPrevAutoBandwidth = 0;
    policy_.AfterCollect(ctx_);

    // What a frame of this pass tells of the stream: after a long exposure, a failed frame or a
    // start move the camera may have started it again.
    if (longExp || cam_.StartMoves() != streamMoves_) {
        StreamNoLongerKnown();
        streamMoves_ = cam_.StartMoves();
    }
    Next result;
    // Whole: every chunk filled its region of one buffer in this pass.
    const bool whole = !cutPass_ && lastOk_ && ctx_.received == ctx_.frameBytes && frameBuf_;
    const uint32_t dropHandlings = dropHandlings_;
    if (cutPass_)
        result = DropCutFrame(next);
    else if (whole)
        result = CheckFrame(frameBuf_, next);
    else
        result = HandleFailure(next);
    if (!whole || dropHandlings != dropHandlings_)
        StreamNoLongerKnown();
    else if (!longExp)
        wholeOfStream_ = true;
    if (result == Next::Attempt && oneBuffer) reads_.QueueMissing(cur);
    return result;
}

CaptureRun::Collected CaptureRun::CollectChunks(uint32_t firstWaitMs, uint8_t *next, bool requeue, uint64_t passExpUs) {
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
        // wait ends only once the new mode has stood as long as the design gives it (by default
        // one more frame period and 100 ms). A stop
        // ends every chunk's wait: a chunk that has not come by then ends the pass, and the frame
        // is not handed out.
        const bool shortFirst = i == 0 && !ctx_.longExp;
        const uint32_t finishMs = shortFirst ? policy_.ModeSwitchWaitMs(ctx_, passExpUs) : 0;
        uint32_t switchedAt = 0;
        bool switchSeen = false;
        const auto switched = [&] {
            if (!cam_.bLongExpMode.load()) return false;
            if (!switchSeen) switchedAt = GetTickCount32();
            switchSeen = true;
            return GetTickCount32() - switchedAt >= finishMs;
        };
        const auto leave = [&] { return !ctx_.Running() || (shortFirst && switched()); };
        const uint32_t sliceMs = shortFirst ? kModeTestSliceMs : kStopTestMs;
        bool waited = reads_.WaitUnless(i, waitMs, sliceMs, leave);
        for (uint32_t moreMs = 0; waited && !reads_.Landed(i) && (moreMs = StretchedByLineChangeMs()) > 0;)
            waited = reads_.WaitUnless(i, moreMs, sliceMs, leave);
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

uint32_t CaptureRun::StretchedByLineChangeMs() {
    // The wait of a pass is reckoned from the period it took at its start. A frame under way
    // when a change lengthens the line is read out (or, begun after it, exposed and read out) on
    // the new one: it comes at most the periods' difference later than its wait allowed for.
    const uint32_t ended = cam_.LineChangesEnded();
    if (ended == lineChangesEnded_) return 0;
    lineChangesEnded_ = ended;
    const int32_t periodUs = policy_.FramePeriodUs(ctx_);
    if (periodUs <= ctx_.frameUs) return 0;
    const uint32_t ms = ClampMs((int64_t{periodUs} - ctx_.frameUs + 999) / 1000);
    ctx_.Log("the line changed during the pass: its wait lengthened by %ums\n", ms);
    ctx_.frameUs = periodUs;
    return ms;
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
    if (marksOk && !ctx_.longExp && d_.firstFrameAfterLongModeLeftOut && LeftOutAfterLongMode()) {
        // The reads of the next frame are queued already: nothing of it is lost. A snap takes
        // that next frame, the first of the exposure reported.
        if (d_.acceptedClearsFailed) ctx_.failed = 0;
        ctx_.Log(leftOutAfterLongMode_++ == 0 ? "the first frame after long-exposure mode left out\n"
                                             : "a frame begun on long-exposure mode's frame registers left out\n");
        if (!ctx_.snap) policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        return Next::Attempt;
    }
    if (marksOk && !ctx_.snap && !policy_.OfferVideoFrame(ctx_, cur)) {
        if (d_.acceptedClearsFailed) ctx_.failed = 0;
        reads_.Requeue(next);
        policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        return Next::Attempt;
    }
    if (marksOk && LineChangeHides()) {
        // Perhaps begun between the new line and its exposure: neither taken nor dropped. A snap
        // takes the next frame, begun once the change was made, whose reads are queued already;
        // the frame left out is no failed attempt, and the snap's deadline starts again from it.
        if (d_.acceptedClearsFailed) ctx_.failed = 0;
        if (ctx_.snap) {
            ctx_.Log("a frame begun while the line changed left out\n");
            snapStart_ = GetTickCount32();
        } else {
            policy_.AfterVideoFrame(ctx_, cur, false, toggle_);
        }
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

bool CaptureRun::LineChangeHides() {
    const bool hides = cam_.LineChangeHidesFrame({.readNs = CCameraBase::LineChangeFrame::ClockNs(),
                                                  .gateTimed = ctx_.longExp,
                                                  .firstOfStream = !wholeOfStream_,
                                                  .streamBegunNs = streamBegunNs_,
                                                  .streamExpUs = streamExpUs_});
    return hides;
}

bool CaptureRun::LeftOutAfterLongMode() {
    // The camera's frames after long-exposure mode run on the mode's frame registers until the
    // new exposure is written: the first one always, and more where the exposure control took
    // longer than a frame to write it (SetExposureLeavingLongMode). Frames that come while it is
    // still writing are among them.
    if (longModeSeen_) {
        if (cam_.iLongExitsOpen.load() > 0) return true;
        longModeSeen_ = false;
        exitFramesLeft_ = std::max(cam_.iLongExitFrames.exchange(0), 1);
    }
    if (exitFramesLeft_ == 0) {
        leftOutAfterLongMode_ = 0;
        return false;
    }
    --exitFramesLeft_;
    return true;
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
    ++dropHandlings_;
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

}  // namespace

void RunCapture(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy) {
    const CCameraBase::MoveStartsWhileRunning moves(cam);
    CaptureRun run(cam, running, policy);
    run.Run();
}

}  // namespace orq::capture

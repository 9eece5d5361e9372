// The external-trigger loop (RunTriggerCapture): one run of the trigger thread, one whole-frame
// read in flight, woken by a frame, a start move or a stop; and the trigger policy's defaults.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/CapturePipe.h"

namespace orq::capture {

using namespace engine;

namespace {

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
    cam_.iSoftTriggersAtArm = softTriggersAtStart_;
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

    // A start move asked for while the loop waits wakes it and is made at once, so that it is in
    // force for the next trigger (which waits for it, CCameraBase::SendSoftTrigger); in video the
    // frame waited for is of either start when its exposure may have begun before
    // (FramesInFlight). A snap is finished at the start its exposure began at: a move asked once
    // its trigger was sent follows it.
    const auto inFlight = [this] { return FramesInFlight(); };
    const bool ended = reads_.WaitWoken(0, kTriggerRunningTestMs, [&] {
        cam_.iTriggerLoopPasses.fetch_add(1, std::memory_order_relaxed);
        if (!resent) cam_.MoveStartBetweenTriggers(false, inFlight, ctx_.snap);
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

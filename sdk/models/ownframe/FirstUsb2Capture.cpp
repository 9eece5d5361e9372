// The capture design of the first USB 2 cameras: whole frames in 480000-byte chunks, checked by
// their 32-bit head and length, a reset on the 22nd failed frame in a row, long exposures timed
// by this thread between the controller's mode requests, and automatic steps of its own (no
// SetGainExpFunc): inline after each frame of a long exposure, else on a one-shot thread once the
// counted frames span more than 200 ms. The loop is the shared capture engine's.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/FirstUsb2Camera.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA, kModeOn = 0xAE, kModeOff = 0xAF;
constexpr uint32_t kChunkBytes = 480000;
constexpr int kChunkRecords = 64;
// Failed frames in a row before the next one resets the sensor and the device.
constexpr int kFailuresBeforeReset = 20;
// A chunk whose wait ran out with its read still pending gets this much longer.
constexpr uint32_t kPendingGraceMs = 20;
// Frames of longer exposures get their automatic step on the capture thread.
constexpr uint64_t kInlineStepUs = 500000;
// The one-shot step runs once the counted frames' chunk time-outs exceed this.
constexpr int64_t kStepSpanMs = 200;
constexpr uint32_t kLongFirstWaitMs = 2000;

constexpr Step kStopAtStart[] = {{Step::Request, kModeOff}};
constexpr Step kStopAtEnd[] = {{Step::Request, kStreamOff}};
constexpr Step kStartStream[] = {{Step::Request, kStreamOn}};
// The exposure register parked at 0x6000 rows holds the sensor; the controller's mode request
// opens the exposure and its release ends it.
constexpr Step kLongOpen[] = {{Step::Sensor16, kRegExposure, kLongExposureRows}, {Step::Sleep, 100},
                              {Step::Request, kModeOn}};
constexpr Step kLongClose[] = {{Step::Request, kModeOff}, {Step::Sleep, 100}};

capture::CaptureDesign MakeDesign() {
    // The head is 32 bits wide and checked by FrameMarksOk.
    capture::CaptureDesign d = Usb2WholeFrameDesign(kStopAtStart, kStopAtEnd, kChunkBytes, kChunkRecords);
    d.beginLineFirst = true;
    d.startStream = kStartStream;
    d.failedChunkWaitMs = 1;
    d.pendingGraceMs = kPendingGraceMs;
    d.gainExpThread = false;
    // A bad frame is counted and the pipe flushed, without the drop line; the ring keeps its
    // frames when video ends.
    d.dropFramesLine = nullptr;
    d.clearRingAtVideoEnd = false;
    d.whiteBalanceStep = false;
    d.snapFailedLine = "Long Exp: EXP_FAILED\n";
    d.snapSuccessLine = "Long Exp: EXP_SUCCESS\n";
    // Transfer size and reads first, then the stream.
    d.queueBeforeStream = true;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = kLongOpen;
    le.close = kLongClose;
    HoldExposureBetweenModeRequests(le);
    le.firstWaitMs = kLongFirstWaitMs;
    return d;
}

const capture::CaptureDesign kDesign = MakeDesign();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK01, ORQK04", &kDesign);

class FirstUsb2Policy final : public capture::CapturePolicy {
public:
    explicit FirstUsb2Policy(FirstUsb2Camera &cam) : CapturePolicy(kDesign), cam_(cam) {}

    uint32_t FrameBytes(CCameraBase &) const override {
        return static_cast<uint32_t>(std::min<uint64_t>(cam_.WireFrameBytes(), std::numeric_limits<uint32_t>::max()));
    }

    void OnThreadStart(capture::CaptureContext &) const override { frameUs_ = cam_.FrameTimeUs(); }

    // Fixed when the thread starts: a new region restarts the thread.
    int32_t FramePeriodUs(capture::CaptureContext &) const override { return frameUs_; }

    // Every chunk of a frame waits the longer of frame time and exposure.
    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        const uint64_t us = expUs < static_cast<uint64_t>(std::max(frameUs, 0)) ? static_cast<uint64_t>(frameUs) : expUs;
        return static_cast<uint32_t>(std::min<uint64_t>(us / 1000, std::numeric_limits<uint32_t>::max()));
    }
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t, int) const override {
        // After a long exposure the frame is there or lost: the rest are only collected.
        return longExp && !waitOk ? design.failedChunkWaitMs : prevMs;
    }
    // After a long exposure a failed wait restarts the byte total: the frame then comes out short.
    void OnChunkWaitFailed(capture::CaptureContext &ctx, int chunk, uint32_t) const override {
        ctx.Log("wait for xfer error:%d\n", chunk);
        if (ctx.longExp) ctx.received = 0;
    }
    // Only the normal read gives a pending chunk more time.
    uint32_t PendingGraceMs(capture::CaptureContext &ctx, uint32_t) const override {
        return ctx.longExp ? 0 : kPendingGraceMs;
    }

    uint32_t RunLongExposure(capture::CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        gainAtStart_ = cam_.iGain;
        return CapturePolicy::RunLongExposure(ctx, expUs, firstWaitMs);
    }
    void AfterLongRead(capture::CaptureContext &ctx) const override {
        CapturePolicy::AfterLongRead(ctx);
        if (cam_.iGain != gainAtStart_) cam_.SetGain(cam_.iGain, cam_.bAutoGain);
        LeaveLongModeWhenFits(ctx);
    }
    void LeaveLongModeWhenFits(capture::CaptureContext &ctx) const {
        if (!cam_.bLongExpMode) return;
        const uint64_t exp = cam_.lExpTime;
        const uint32_t rows = cam_.ExposureRows(exp);
        if (rows < kMaxExposureRows && exp < kLongExposureUs) {
            ctx.Log("-----Exit long exp mode\n");
            cam_.WriteSensorReg16(kRegRestart, 1);
            cam_.WriteSensorReg16(kRegExposure, static_cast<uint16_t>(rows));
            cam_.bLongExpMode = false;
        }
    }

    bool FrameMarksOk(capture::CaptureContext &ctx, const uint8_t *buf) const override {
        if (ctx.frameBytes < 4) return false;
        const uint32_t head = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                              static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
        return head == kUsb2FrameHead;
    }
    // The engine counts the frame as dropped, flushes the pipe and queues the reads again.
    void OnBadMarkers(capture::CaptureContext &ctx, const uint8_t *) const override {
        ctx.Log("bad frame\n");
        if (ctx.failed > kFailuresBeforeReset) {
            ctx.Log("bad frame than 20, reset!\n");
            cam_.WriteSensorReg16(kRegRestart, 1);
            cam_.ResetDevice();
            ctx.failed = -1;  // the engine counts this frame next: the count starts again at 0
        }
    }
    bool AllowBandwidthBurst(capture::CaptureContext &) const override { return false; }
    // A short frame is not a dropped one; the reads are queued for the next frame already.
    bool HandleIncompleteFrame(capture::CaptureContext &ctx) const override {
        if (ctx.failed > kFailuresBeforeReset) {
            ctx.Log("DropCount more than 10, reset!\n");
            cam_.ResetDevice();
            cam_.SendCMD(kModeOff);
            cam_.WriteSensorReg16(kRegRestart, 1);
            cam_.WriteSensorReg16(kRegReadMode, kReadModeValue);
            ctx.failed = 0;
        } else {
            ++ctx.failed;
        }
        if (ctx.received != 0)
            ctx.Log("get len:0x%x drop:%d\n", static_cast<uint32_t>(ctx.received), ctx.failed);
        return true;
    }

    void AfterVideoFrame(capture::CaptureContext &ctx, const uint8_t *buf, bool, bool) const override {
        const bool colourWB = cam_.model.bColour && cam_.bAutoWB;
        if (!cam_.bAutoExp && !cam_.bAutoGain && !colourWB) return;
        if (cam_.lExpTime.load() > kInlineStepUs) {
            cam_.AutoExpGain(buf, ctx.frameBytes);
            return;
        }
        const int count = ++cam_.iAutoStepCount;
        if (int64_t{count} * ctx.lastWaitMs <= kStepSpanMs) return;
        cam_.iAutoStepCount = 0;
        // The one-shot thread works on its own copy: the capture buffer gets new reads at once.
        if (!cam_.AutoStepThr.IsRunningOrBusy()) {
            if (!cam_.pAutoStepFrame || cam_.iAutoStepCapacity < ctx.frameBytes) {
                cam_.pAutoStepFrame.reset(new (std::nothrow) uint8_t[ctx.frameBytes]);
                cam_.iAutoStepCapacity = cam_.pAutoStepFrame ? ctx.frameBytes : 0;
            }
            if (!cam_.pAutoStepFrame) return;
            std::memcpy(cam_.pAutoStepFrame.get(), buf, ctx.frameBytes);
            cam_.iAutoStepBytes = ctx.frameBytes;
            cam_.AutoStepThr.SetFunc(&AutoOnceFunc);
        }
        cam_.AutoStepThr.Start(&cam_);  // refused, and logged, while a step runs
    }

    // A stop that cut a long pass short skipped the end of the mode after its frame.
    void OnThreadEnd(capture::CaptureContext &ctx) const override {
        cam_.AutoStepThr.Stop();
        LeaveLongModeWhenFits(ctx);
    }

private:
    // One automatic step on the frame copy, then, on the colour classes, the white balance.
    static void AutoOnceFunc(std::atomic<bool> *, void *arg) {
        auto &cam = *static_cast<FirstUsb2Camera *>(arg);
        cam.AutoExpGain(cam.pAutoStepFrame.get(), cam.iAutoStepBytes);
        if (cam.model.bColour && cam.bAutoWB) cam.AutoWBStep(cam.pAutoStepFrame.get());
    }

    FirstUsb2Camera &cam_;
    // The run's own state (one policy per thread run).
    mutable int32_t frameUs_ = 0;
    mutable int32_t gainAtStart_ = 0;
};

}  // namespace

void FirstUsb2WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = dynamic_cast<FirstUsb2Camera *>(static_cast<CCameraBase *>(camera));
    if (!cam) return;
    const FirstUsb2Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::ownframe

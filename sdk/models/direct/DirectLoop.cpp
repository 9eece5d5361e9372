#include "sdk/models/direct/DirectLoop.h"

#include <algorithm>
#include <limits>

#include "sdk/core/CCameraBase.h"
#include "sdk/models/direct/DirectCamera.h"

namespace orq::direct {

namespace {

using capture::CaptureContext;
using capture::Sequence;
using capture::StreamPoint;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint32_t kChunkSlackMs = 100;   // added to a chunk's share of the frame time
constexpr uint32_t kCappedChunkMs = 100;  // the most a later chunk waits under the capped rule
constexpr uint32_t kLongFirstChunkMs = 1000;
// The long-exposure wait tests the running flag and the exposure this often.
constexpr uint32_t kLongWaitStepMs = 200;

uint32_t FrameShareMs(int32_t frameUs, int chunks) {
    const int64_t ms = int64_t{frameUs} / 1000 / std::max(chunks, 1) + kChunkSlackMs;
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

capture::CaptureDesign DesignOf(const DirectLoop &loop) {
    capture::CaptureDesign d;
    d.logWithId = false;
    d.resetOnLostLongSnap = false;
    // A stop during a long exposure fails a snap: its frame is not read.
    d.stopSkipsLongRead = true;
    // Leaving long-exposure mode clears the mode bits of FPGA register 0 before the new frame
    // length and shutter are written: the camera's first free-run frame then runs on the long
    // exposure's registers and is left out.
    d.firstFrameAfterLongModeLeftOut = true;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = loop.longOpen;
    le.close = loop.longClose;
    le.interrupted = loop.longInterrupted;
    le.reload = {};
    le.waitLine = true;
    // Up to a second one sleep of the exposure; beyond, ms / 200 steps of 200 ms, which leave out
    // the rest below 200 ms. Where that is more than 2 % of the exposure (and 8 lines: 1.3 s made
    // 1.2 s, 2.55 s made 2.4 s; from about 10 s never) the wait steps to the exposure instead, its
    // last step sleeping only what is left; where it is not (5.1 s made 5 s) the steps stand.
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.preStopMs = 0;
    le.stepMs = kLongWaitStepMs;
    le.counted = true;
    le.ownWaitWhereItHolds = true;
    le.clipLastStep = true;
    le.firstWaitMs = kLongFirstChunkMs;
    le.singleBuffer = false;  // the two buffers alternate in long exposures too
    return d;
}

class DirectPolicy final : public capture::CapturePolicy {
public:
    DirectPolicy(const capture::CaptureDesign &d, const DirectLoop &loop) : CapturePolicy(d), loop_(loop) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        return loop_.frameBytes ? loop_.frameBytes(cam) : DirectFrameBytes(cam);
    }

    // At the start the stream request comes first; at a reset and at the end the sensor is put
    // in standby before the controller stops.
    void StopStream(CaptureContext &ctx, StreamPoint at) const override {
        if (at == StreamPoint::ThreadStart) {
            ctx.cam.SendCMD(kStreamOff);
            Standby(ctx);
        } else {
            Standby(ctx);
            ctx.cam.SendCMD(kStreamOff);
        }
    }
    void StartStream(CaptureContext &ctx, StreamPoint) const override {
        ctx.cam.SendCMD(kStreamOn);
        if (loop_.resumeFn)
            loop_.resumeFn(ctx.cam);
        else
            ctx.Run(ctx.cam.bLongExpMode && !loop_.resumeLong.empty() ? loop_.resumeLong : loop_.resume);
    }

    int32_t FramePeriodUs(CaptureContext &ctx) const override {
        return loop_.framePeriodUs ? loop_.framePeriodUs(ctx.cam) : ctx.cam.iFrameTime.load();
    }

    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t frameUs, int chunks) const override {
        if (longExp) {
            if (!waitOk && loop_.longFailedWaitMs >= 0) return static_cast<uint32_t>(loop_.longFailedWaitMs);
            return loop_.longLaterChunkMs ? loop_.longLaterChunkMs : FrameShareMs(frameUs, chunks);
        }
        if (!waitOk) return 0;
        if (loop_.rule == ChunkRule::Capped) return std::min(prevMs, kCappedChunkMs);
        return FrameShareMs(frameUs, chunks);
    }

    void OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t error) const override {
        if (ctx.longExp)
            ctx.Log("wait for xfer error:%d\n", chunk);
        else
            CapturePolicy::OnChunkWaitFailed(ctx, chunk, error);
    }

    void OnLostFrame(CaptureContext &ctx) const override {
        if (loop_.secondLengthLine) LogShortFrameUnitless(ctx);
    }

    // These cameras hold no frame in memory: a lost long frame is gone.
    bool CanReload(CaptureContext &) const override { return false; }

private:
    void Standby(CaptureContext &ctx) const {
        if (loop_.standbyFn)
            loop_.standbyFn(ctx.cam);
        else
            ctx.Run(ctx.cam.bLongExpMode && !loop_.standbyLong.empty() ? loop_.standbyLong : loop_.standby);
    }

    const DirectLoop &loop_;
};

// The loop of ORQK14 and ORQK18, standing for the family rows in the tests of the design.
const capture::CaptureDesign kStandbyRegisterDesign = DesignOf(StandbyRegisterLoop());
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK14, ORQK18", &kStandbyRegisterDesign);

}  // namespace

void LogShortFrameUnitless(const capture::CaptureContext &ctx) {
    if (ctx.received == 0) return;
    ctx.Log("get len:0x%x drop:%d  frametime:%d waittime:%d\n", static_cast<uint32_t>(ctx.received), ctx.failed,
            ctx.frameUs, static_cast<int>(ctx.lastWaitMs));
}

uint32_t DirectFrameBytes(const CCameraBase &cam) {
    const int64_t bin = cam.bHardwareBin ? 1 : std::max(cam.iBin.load(), 1);
    const int64_t bytes = (cam.b16Bit ? 2 : 1) * int64_t{std::max(cam.iWidth.load(), 0)} *
                          int64_t{std::max(cam.iHeight.load(), 0)} * bin * bin;
    return static_cast<uint32_t>(std::min<int64_t>(bytes, std::numeric_limits<uint32_t>::max()));
}

void RunDirectLoop(CCameraBase &cam, std::atomic<bool> *running, const DirectLoop &loop) {
    const capture::CaptureDesign design = DesignOf(loop);
    const DirectPolicy policy(design, loop);
    capture::RunCapture(cam, running, policy);
}

}  // namespace orq::direct

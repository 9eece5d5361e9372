// The capture design of the trigger-design cameras: the FX3 stream steps, long exposures timed
// through FPGA register 11 in 100 ms steps, the DDR reload through register 24, and the
// whole-frame reads of the external-trigger modes. Both loops are the shared ones.
#include <algorithm>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/trigger/TriggerCamera.h"
#include "sdk/models/trigger/TriggerShared.h"

namespace orq::trigger {

namespace {

using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kControlReg = 0;    // bit 4: the FPGA holds the sensor's data back
constexpr uint16_t kExposureReg = 11;  // bit 0: long exposure running
constexpr uint16_t kStandbyReg = 0x3000;
// The sensor needs 50 ms out of standby before the FPGA lets its data through.
constexpr uint16_t kWakeMs = 50;

constexpr Step kStopAtStart[] = {
    {Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStandbyReg, 1}};
constexpr Step kStopAtEnd[] = {
    {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStandbyReg, 1}, {Step::Request, kStreamOff}};
constexpr Step kStartStream[] = {{Step::Request, kStreamOn},
                                 {Step::Sensor, kStandbyReg, 0},
                                 {Step::Sleep, kWakeMs},
                                 {Step::ClearBit, kControlReg, 4}};
const BoardStream kStream{kStopAtStart, kStartStream, kStopAtEnd};
constexpr Step kLongOpen[] = {{Step::SetBit, kExposureReg, 0}};
constexpr Step kLongClose[] = {{Step::ClearBit, kExposureReg, 0}};

capture::CaptureDesign DesignFor(const TriggerFamily *family) {
    capture::CaptureDesign d = FpgaLongExposureDesign(kStream, kLongOpen, kLongClose);
    capture::LongExposureDesign &le = d.longExposure;
    // Up to a second is one sleep of the exposure; longer ones are waited for in 100 ms steps
    // until the whole exposure has passed.
    le.shortMaxMs = 1000;
    le.stepMs = 100;
    le.firstWaitMs = 1000;
    // Without frame memory a long exposure's frame runs on the line that holds it, and is read out
    // at that line's pace.
    d.waitsCoverReadout = true;
    d.failedChunkWaitMs = 0;
    d.resetSettleMs = 50;
    d.restartGapMs = 10;
    if (family && family->bCaptureMsLines) {
        d.longBeginLine = "Begin long exp %dms\n";
        d.longFrameLine = "Long exp:Get one Frame %dms\n";
        d.busyDropLine = "Frame is dropped due to the busy buffer. Total dropped frames: %d\n";
        d.dropLine = "Do not reload, the frame is dropped. Total dropped frames: %d\n";
    }
    return d;
}

// Registered for the tests of the long-exposure hold, which the two families share.
const capture::CaptureDesign kRegisteredDesign = DesignFor(nullptr);
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK22", &kRegisteredDesign);

class WorkingPolicy final : public capture::CapturePolicy {
public:
    WorkingPolicy(const capture::CaptureDesign &d, bool exitLine) : CapturePolicy(d), exitLine_(exitLine) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = cam.GetFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
    // After the first chunk the rest of the frame is already on its way: at most 100 ms each, and
    // no more waiting at all once one chunk failed.
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool, int32_t, int) const override {
        return waitOk ? std::min<uint32_t>(prevMs, 100) : 0;
    }
    void StopStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::ThreadEnd && exitLine_) ctx.Log("Reset dropped frames to 0\n");
        CapturePolicy::StopStream(ctx, at);
    }

private:
    bool exitLine_;
};

class ExtTriggerPolicy final : public capture::TriggerPolicy {
public:
    explicit ExtTriggerPolicy(const capture::TriggerDesign &d) : TriggerPolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = cam.GetFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
};

}  // namespace

void TriggerWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const TriggerState *state = StateOf(cam);
    const TriggerFamily *family = state ? &state->family : nullptr;
    const capture::CaptureDesign design = DesignFor(family);
    const WorkingPolicy policy(design, family && family->bCaptureMsLines);
    capture::RunCapture(*cam, running, policy);
}

void TriggerFunc(std::atomic<bool> *running, void *camera) {
    static const capture::TriggerDesign design = TriggerDesignOf(kStream);
    const ExtTriggerPolicy policy(design);
    capture::RunTriggerCapture(*static_cast<CCameraBase *>(camera), running, policy);
}

}  // namespace orq::trigger

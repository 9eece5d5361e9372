// The capture designs of the ORQK49 and ORQK52 cameras on the shared loops.
//
// ORQK49: no long exposures; the sensor's own streaming register 0x0100 starts and stops the
// stream (logged under the class), the frame period counts a fixed 22102 us for the transfer, and
// every pass is logged.
// ORQK52: the stream is held by FPGA register 0 bit 4 alone; long exposures from 2 s are timed in
// 200 ms steps between a 150 ms and a 50 ms pause (the gate held for the exposure where their
// count rounds it by more than 2 %), and their first chunk waits at least 2 s.
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/trigger/K49Camera.h"

namespace orq::trigger {

namespace {

using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kControlReg = 0;  // bit 4: the FPGA holds the sensor's data back
constexpr uint16_t kExposureReg = 11;
constexpr uint16_t kSensorStream = 0x0100;
// ORQK49: what the link needs for a frame beside the sensor's frame time.
constexpr int32_t kK49TransferUs = 22102;

// ---- ORQK49 ---------------------------------------------------------------------------------------

class K49Policy final : public capture::CapturePolicy {
public:
    explicit K49Policy(const capture::CaptureDesign &d) : CapturePolicy(d) {}

    uint32_t FrameBytes(CCameraBase &cam) const override { return UnbinnedFrameBytes(cam); }
    int32_t FramePeriodUs(capture::CaptureContext &ctx) const override {
        return ctx.cam.iFrameTime.load() + kK49TransferUs;
    }
    void OnPassStart(capture::CaptureContext &ctx) const override { ctx.Log("working thread 1!\n"); }
    // The stream is not stopped when the thread begins.
    void StopStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::ThreadStart) return;
        CCameraBase &cam = ctx.cam;
        cam.SetFPGARegBit(kControlReg, 4, true);
        cam.LogPrintID(LogLabel(ClassOf(cam), "StopSensorStreaming"), "FPGA Stop!\n");
        cam.WriteSensorReg(kSensorStream, 0);
        cam.SendCMD(kStreamOff);
    }
    void StartStream(capture::CaptureContext &ctx, capture::StreamPoint) const override {
        CCameraBase &cam = ctx.cam;
        cam.SendCMD(kStreamOn);
        cam.WriteSensorReg(kSensorStream, 1);
        cam.LogPrintID(LogLabel(ClassOf(cam), "StartSensorStreaming"), "FPGA Run!\n");
        cam.SetFPGARegBit(kControlReg, 4, false);
    }

private:
    static const char *ClassOf(CCameraBase &cam) {
        const auto *k49 = dynamic_cast<const K49Camera *>(&cam);
        return k49 ? k49->model.className : "CCameraK49";
    }
};

// ---- ORQK52 ---------------------------------------------------------------------------------------

constexpr Step kK52StopAtStart[] = {{Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}, {Step::Sleep, 50}};
constexpr Step kK52TriggerStopAtStart[] = {{Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}};
constexpr Step kK52Start[] = {{Step::Request, kStreamOn}, {Step::ClearBit, kControlReg, 4}};
constexpr Step kK52Stop[] = {{Step::SetBit, kControlReg, 4}, {Step::Request, kStreamOff}};
constexpr Step kK52LongOpen[] = {{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 150}};
constexpr Step kK52LongClose[] = {{Step::Sleep, 50}, {Step::ClearBit, kExposureReg, 0}};

capture::CaptureDesign K52Design() {
    capture::CaptureDesign d =
        FpgaLongExposureDesign({kK52StopAtStart, kK52Start, kK52Stop}, kK52LongOpen, kK52LongClose);
    capture::LongExposureDesign &le = d.longExposure;
    // Every long exposure (2 s and more) is counted in 200 ms steps, (ms + 100) / 200 - 1 of them,
    // so with the pauses around them the exposure bit is held for ms rounded to the nearest
    // 200 ms (2000 ms at 2 s). Where that rounding is more than 2 % (2.1 s held 2.2 s, up to about
    // 5 s) the pauses count into the exposure instead: the wait ends, by the clock, 50 ms before
    // the exposure has passed since the bit was set, so the bit is held for the exposure itself.
    le.shortMaxMs = 0;
    le.stepMs = 200;
    le.counted = true;
    le.countOffsetMs = 100;
    le.countAdjust = -1;
    le.heldFromGate = true;
    le.ownWaitWhereItHolds = true;
    le.firstWaitMs = 2000;
    le.firstWaitAtLeastFrame = true;
    d.bufferStatusLine = false;
    return d;
}

const capture::CaptureDesign kK52Design = K52Design();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK52", &kK52Design);

class K52Policy final : public capture::CapturePolicy {
public:
    explicit K52Policy(const capture::CaptureDesign &d) : CapturePolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return UnbinnedFrameBytes(cam); }
};

class K52TriggerPolicy final : public capture::TriggerPolicy {
public:
    explicit K52TriggerPolicy(const capture::TriggerDesign &d) : TriggerPolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return UnbinnedFrameBytes(cam); }
};

}  // namespace

void K49WorkingFunc(std::atomic<bool> *running, void *camera) {
    static const capture::CaptureDesign design = [] {
        capture::CaptureDesign d;
        d.logWithId = false;
        return d;
    }();
    const K49Policy policy(design);
    capture::RunCapture(*static_cast<CCameraBase *>(camera), running, policy);
}

void K52WorkingFunc(std::atomic<bool> *running, void *camera) {
    const K52Policy policy(kK52Design);
    capture::RunCapture(*static_cast<CCameraBase *>(camera), running, policy);
}

void K52TriggerFunc(std::atomic<bool> *running, void *camera) {
    static const capture::TriggerDesign design = TriggerDesignOf({kK52TriggerStopAtStart, kK52Start, kK52Stop});
    const K52TriggerPolicy policy(design);
    capture::RunTriggerCapture(*static_cast<CCameraBase *>(camera), running, policy);
}

}  // namespace orq::trigger

// The capture design of the ORQK48 cameras and their sensor streaming sequences.
//
// The sensor is started and stopped by fixed 16-bit register sequences; the FPGA's streaming
// control (register 0) opens the frame output. The stream is not stopped when the thread begins.
// A long exposure is timed by the thread: FPGA register 11 held for the exposure (the pauses
// inside counted in), the sensor stopped (0x11, 0x00), the wait, then the sensor restarted by
// EndLongExpReadout before register 11 falls, with offset and (when a caller changed it meanwhile)
// gain applied again. A failed long-exposure frame is
// sent again from the frame memory (FPGA 24 = 1) on the builds that have one. The loop is the
// shared capture engine's.
#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/cooled/K48Camera.h"

namespace orq::cooled {

namespace {

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kFpgaControl = 0, kFpgaExposure = 11;
constexpr uint8_t kStoppedLong = 0xF1, kStopped = 0x31;
constexpr uint8_t kStreamingLong = 0xE1, kStreamingLongHwBin = 0xE3, kHwBinBit = 0x02;

constexpr RegInitEntry kStartReadout[] = {
    {0x1C, 0x0000}, {0x00, 0x0053}, {0x05, 0x1000}, {0x11, 0x3C43},
    {kSleepReg, 10}, {0x1C, 0x0008}, {0x06, 0x7C00}, {0x00, 0x0173},
};
constexpr RegInitEntry kEndLongReadout[] = {
    {0x1C, 0x0000}, {0x00, 0x0053}, {0x05, 0x1000}, {0x11, 0x3C43}, {kSleepReg, 1},
    {0x5F, 0x000D}, {0x61, 0x0000}, {0x1C, 0x0008}, {0x06, 0x7C00}, {0x00, 0x0173},
};
constexpr RegInitEntry kStopReadout[] = {
    {0x5F, 0x0007}, {0x61, 0x0877}, {0x05, 0x0000}, {0x00, 0x0000}, {0x06, 0x73FF}, {0x11, 0x3C42}, {0x1C, 0x0001},
};

// The sensor registers of the long exposure.
constexpr uint16_t kRegLongPace = 0x60, kRegReadout = 0x11, kRegRun = 0x00;
constexpr uint16_t kLongPaceValue = 0x0011, kReadoutHeld = 0x3C40, kRunHeldDDR = 0x0073, kRunStopped = 0x0000;
// Without frame memory the sensor's time to finish its frame after a stepped wait.
constexpr uint32_t kLastFrameMs = 200;

using capture::Step;
constexpr Step kReload[] = {{Step::Fpga, 24, 1}};
constexpr Step kGateOpen[] = {{Step::Fpga, kFpgaExposure, 1}};

// The pauses of a sensor table.
constexpr uint32_t TablePauseMs(std::span<const RegInitEntry> table) {
    uint32_t ms = 0;
    for (const RegInitEntry &e : table)
        if (e.reg == kSleepReg) ms += e.value;
    return ms;
}

capture::CaptureDesign Design() {
    capture::CaptureDesign d;
    d.logWithId = false;
    // The sensor free-runs again as the long frame's gate falls, on the mode's frame registers,
    // before the exposure of the settings now is written: that first frame is neither's.
    d.firstFrameAfterLongModeLeftOut = true;
    // No stream stop at the start: the stream steps come from the policy.
    capture::LongExposureDesign &le = d.longExposure;
    le.waitLine = false;  // logged by the sequence itself
    le.shortMaxMs = 1999;
    le.minMs = 0;
    le.stepMs = 100;
    le.heldFromGate = true;
    le.firstWaitMs = 2000;
    le.firstWaitAtLeastFrame = true;
    le.reload = kReload;
    le.resetReloadsOnExposure = false;  // the three reloads last until one is refused
    le.singleBuffer = true;
    d.bufferStatusLine = false;
    d.badReloadCounts = true;
    d.autoBandwidthStep = true;
    return d;
}

class K48Policy final : public capture::CapturePolicy {
public:
    explicit K48Policy(const capture::CaptureDesign &d) : CapturePolicy(d) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = cam.CalcFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }

    void StopStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at != capture::StreamPoint::ThreadStart) StopSensorStreaming(ctx.cam);
    }

    void StartStream(capture::CaptureContext &ctx, capture::StreamPoint) const override {
        ctx.cam.SendCMD(kStreamOn);
        StartSensorStreaming(ctx.cam);
    }

    uint32_t RunLongExposure(capture::CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        CCameraBase &cam = ctx.cam;
        const int32_t gain = cam.iGain;
        const bool ddr = cam.bDDR;
        if (!ddr) cam.WriteSensorReg16(kRegLongPace, kLongPaceValue);
        ctx.Run(kGateOpen);
        platform::SleepMs(ddr ? 150 : 10);
        cam.WriteSensorReg16(kRegReadout, kReadoutHeld);
        cam.WriteSensorReg16(kRegRun, ddr ? kRunHeldDDR : kRunStopped);
        ctx.Log("wait:%ld\n", static_cast<long>(firstWaitMs));

        capture::LongExposureDesign le = design.longExposure;
        // Without frame memory the sensor needs the extra time to finish the exposure's frame.
        const bool lastFrame = expUs / 1000 > le.shortMaxMs && !ddr;
        const uint32_t endPauseMs = ddr ? 50 : 10;
        // The pauses from the wait's end until register 11 falls count into the exposure.
        const uint32_t closeMs = (lastFrame ? kLastFrameMs : 0) + TablePauseMs(kEndLongReadout) + endPauseMs;
        le.gateCloseMs = static_cast<int32_t>(closeMs);
        capture::WaitLongExposure(ctx, le, expUs);
        if (lastFrame) platform::SleepMs(kLastFrameMs);

        EndLongExpReadout(cam);
        platform::SleepMs(endPauseMs);
        cam.WriteFPGAReg(kFpgaExposure, 0);
        cam.SetBrightness(cam.iOffset);
        if (cam.iGain != gain) cam.SetGain(cam.iGain, cam.bAutoGain);
        return firstWaitMs;
    }
};

}  // namespace

uint8_t StreamingControl(const CCameraBase &cam, bool longExp) {
    const int32_t bin = cam.iBin;
    const bool hw = cam.bHardwareBin && bin >= 2 && bin <= 4;
    if (longExp) return hw ? kStreamingLongHwBin : kStreamingLong;
    const auto base = static_cast<uint8_t>(cam.byFPGACtrlBase.load() & 0xFF);
    return hw ? static_cast<uint8_t>(base | kHwBinBit) : base;
}

void StartSensorReadout(CCameraBase &cam) { WriteSensorTable16(cam, kStartReadout); }

void EndLongExpReadout(CCameraBase &cam) { WriteSensorTable16(cam, kEndLongReadout); }

void StopSensorReadout(CCameraBase &cam) { WriteSensorTable16(cam, kStopReadout); }

void StartSensorStreaming(CCameraBase &cam) {
    const bool longExp = cam.bLongExpMode;  // as streaming starts; SetExp below may change it
    StartSensorReadout(cam);
    cam.SetExp(cam.lExpTime, cam.bAutoExp);
    cam.SetGain(cam.iGain, cam.bAutoGain);
    cam.SetBrightness(cam.iOffset);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    cam.WriteFPGAReg(kFpgaControl, StreamingControl(cam, longExp));
}

void StopSensorStreaming(CCameraBase &cam) {
    cam.WriteFPGAReg(kFpgaControl, cam.bLongExpMode ? kStoppedLong : kStopped);
    StopSensorReadout(cam);
    cam.SendCMD(kStreamOff);
}

namespace {

const capture::CaptureDesign kDesign = Design();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK48", &kDesign);

}  // namespace

void K48WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    if (!K48StateOf(cam)) return;
    const K48Policy policy(kDesign);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::cooled

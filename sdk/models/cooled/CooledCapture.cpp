// The capture design of the ORQK05, ORQK06 and ORQK08 cameras: the stream steps with the sensor's
// streaming value in register 0x200, the exposure timed through FPGA registers 11 and 25 with the
// sensor's exposure bit (0x200 bit 1) set for its length, the DDR reload through register 24,
// and a frame of the full-resolution region except at bin 3 binned in the sensor. The loop is the
// shared capture engine's.
#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/cooled/CooledCamera.h"

namespace orq::cooled {

namespace {

using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kControlReg = 0;     // bit 4: the FPGA holds the sensor's data back
constexpr uint16_t kExposureReg = 11;   // bit 0: exposure running
constexpr uint16_t kLongPhaseReg = 25;  // bit 0: the sensor is exposing
constexpr uint16_t kStreamReg = 0x200;  // 1: output stopped; the class's streaming value: running
constexpr uint8_t kExposingBit = 0x02;  // bit 1 of 0x200: the sensor holds its exposure
// The sensor read with this value field answers register 0x200 as the sensor holds it.
constexpr uint16_t kStreamRegRaw = 0x8200;
constexpr uint32_t kStreamSettleMs = 10;

constexpr Step kStopAtStart[] = {
    {Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStreamReg, 1}};
constexpr Step kStopAtEnd[] = {
    {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStreamReg, 1}, {Step::Request, kStreamOff}};
// The exposure: FPGA 11 bit 0 starts it, the sensor's exposure bit follows after 250 ms and the
// long phase 50 ms later; they end in the reverse order.
constexpr Step kExposureStart[] = {{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 250}};
constexpr Step kLongPhaseOn[] = {{Step::Sleep, 50}, {Step::SetBit, kLongPhaseReg, 0}};
constexpr Step kLongPhaseOff[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}};
constexpr Step kExposureEnd[] = {{Step::Sleep, 10}, {Step::ClearBit, kExposureReg, 0}};

capture::CaptureDesign DesignFor(const CooledModel &m) {
    capture::CaptureDesign d;
    d.firstFrameAfterLongModeLeftOut = true;
    d.logWithId = false;
    d.beginLineFirst = m.sensor->bStopAfterAutoExp;
    d.stopAtStart = kStopAtStart;
    d.stopAtEnd = kStopAtEnd;
    capture::LongExposureDesign &le = d.longExposure;
    le.waitLine = true;
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.stepMs = 100;
    // The gate is held for the exposure: the wait ends the close's pauses before it is due to fall.
    le.heldFromGate = true;
    le.gateCloseMs = static_cast<int32_t>(capture::PauseMs(kLongPhaseOff) + capture::PauseMs(kExposureEnd));
    le.firstWaitMs = 2000;
    le.firstWaitAtLeastFrame = true;
    le.singleBuffer = !m.sensor->bLongAlternate;
    d.badReloadCounts = true;
    d.autoBandwidthStep = m.sensor->bAutoBandwidthStep;
    return d;
}

class CooledPolicy final : public capture::CapturePolicy {
public:
    CooledPolicy(const capture::CaptureDesign &d, const CooledState &s) : CapturePolicy(d), state_(s) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int64_t bin = cam.iBin;
        int64_t bytes = int64_t{cam.iWidth} * cam.iHeight * (cam.b16Bit ? 2 : 1);
        // The sensor bins only bin 3; at bins 2 and 4 it sends the full-resolution region.
        if (!(cam.bHardwareBin && bin == 3)) bytes *= bin * bin;
        return bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
    }

    void StopStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        // The cameras without the early stop stop their stream only once the automatic-exposure
        // thread is up (StartStream).
        if (at == capture::StreamPoint::ThreadStart && state_.sensor.bStopAfterAutoExp) return;
        CapturePolicy::StopStream(ctx, at);
    }

    void StartStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::ThreadStart && state_.sensor.bStopAfterAutoExp) ctx.Run(design.stopAtStart);
        CCameraBase &cam = ctx.cam;
        cam.SendCMD(kStreamOn);
        cam.WriteSensorReg(kStreamReg, state_.StreamValue(cam));
        platform::SleepMs(kStreamSettleMs);
        cam.SetFPGARegBit(kControlReg, 4, false);
    }

    uint32_t RunLongExposure(capture::CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        CCameraBase &cam = ctx.cam;
        // Without frame memory the sensor's lines are paced down for the read-out of the
        // exposure, and back to the camera's line length after it.
        if (!cam.bDDR) cam.SetFPGAPkg(state_.sensor.longPkg);
        ctx.Run(kExposureStart);
        uint8_t stream = 0;  // as the sensor holds it; 0 when it cannot be read
        if (!cam.ReadSensorReg(kStreamRegRaw, stream)) stream = 0;
        cam.WriteSensorReg(kStreamReg, static_cast<uint8_t>(stream | kExposingBit));
        ctx.Run(kLongPhaseOn);
        ctx.Log("wait:%ld\n", static_cast<long>(firstWaitMs));
        capture::WaitLongExposure(ctx, design.longExposure, expUs);
        if (!cam.bDDR) cam.SetFPGAPkg(cam.iPkg.load());
        ctx.Run(kLongPhaseOff);
        cam.WriteSensorReg(kStreamReg, stream);
        ctx.Run(kExposureEnd);
        return firstWaitMs;
    }

private:
    const CooledState &state_;
};

}  // namespace

void CooledWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const CooledState *state = StateOf(cam);
    if (!state) return;
    const capture::CaptureDesign design = DesignFor(state->model);
    const CooledPolicy policy(design, *state);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::cooled

// The capture design of the timed long-exposure cameras: the FX3 stream steps, the exposure
// timed through FPGA registers 11 and 25, the DDR reload through register 24, the frame size of
// the shared rule for bins 2 and 4. The loop is the shared capture engine's.
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/timed/TimedCamera.h"

namespace orq::timed {

namespace {

using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kControlReg = 0;     // bit 4: the FPGA holds the sensor's data back
constexpr uint16_t kExposureReg = 11;   // bit 0: exposure running; bit 4: its late phase
constexpr uint16_t kResendReg = 24;     // bit 0: send the frame held in DDR again
constexpr uint16_t kLongPhaseReg = 25;  // bit 0: long phase of the exposure
constexpr uint16_t kStandbyReg = 0x3000, kSensorReg3004 = 0x3004;

constexpr Step kStopAtStart[] = {
    {Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStandbyReg, 1}};
constexpr Step kStopAtEnd[] = {
    {Step::SetBit, kControlReg, 4}, {Step::Sensor, kStandbyReg, 1}, {Step::Request, kStreamOff}};
// The sensor needs 30 ms out of standby before the FPGA lets its data through.
constexpr Step kStartStream[] = {{Step::Request, kStreamOn},
                                 {Step::Sensor, kSensorReg3004, 0},
                                 {Step::Sensor, kStandbyReg, 0},
                                 {Step::Sleep, 30},
                                 {Step::ClearBit, kControlReg, 4}};
constexpr Step kLongOpen[] = {{Step::Sleep, 25}, {Step::SetBit, kExposureReg, 0}};
constexpr capture::TimedStep kLongDuring[] = {{60, {Step::SetBit, kLongPhaseReg, 0}},
                                              {80, {Step::SetBit, kExposureReg, 4}}};
// The exposure bit stays on for the 200 ms the camera needs to close the exposure.
constexpr Step kLongClose[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sleep, 100},
                               {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};
constexpr Step kReload[] = {{Step::SetBit, kResendReg, 0}};

capture::CaptureDesign DesignFor(const TimedModel *row) {
    capture::CaptureDesign d;
    d.stopAtStart = kStopAtStart;
    d.stopAtEnd = kStopAtEnd;
    d.startStream = kStartStream;
    d.longExposure.open = kLongOpen;
    d.longExposure.during = kLongDuring;
    d.longExposure.close = kLongClose;
    d.longExposure.reload = kReload;
    if (row) {
        d.longExposure.preStopMs = static_cast<uint32_t>(row->iPreStopMs);
        if (row->bDropMessages) {
            d.busyDropLine = "Frame is dropped due to the busy buffer. Total dropped frames: %d\n";
            d.dropLine = "Total dropped frames: %d\n";
        }
        d.whiteBalanceStep = row->bWBStep;
    }
    return d;
}

class TimedPolicy final : public capture::CapturePolicy {
public:
    explicit TimedPolicy(const capture::CaptureDesign &d) : CapturePolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = cam.GetFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
};

}  // namespace

void TimedWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const TimedState *state = StateOf(cam);
    const capture::CaptureDesign design = DesignFor(state ? &state->model : nullptr);
    const TimedPolicy policy(design);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::timed

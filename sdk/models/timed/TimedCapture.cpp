// The capture design of the timed long-exposure cameras: the FX3 stream steps, the exposure
// timed through FPGA registers 11 and 25, the DDR reload through register 24, the frame size of
// the shared rule for bins 2 and 4. The loop is the shared capture engine's.
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/timed/TimedCamera.h"

namespace orq::timed {

namespace {

capture::CaptureDesign DesignFor(const TimedModel *row) {
    capture::CaptureDesign d = capture::Fx3Design();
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

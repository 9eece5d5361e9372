// The capture design of the timed long-exposure cameras: the FX3 stream steps, the exposure
// timed through FPGA registers 11 and 25, the DDR reload through register 24, the frame size of
// the shared rule for bins 2 and 4. The loop is the shared capture engine's.
#include <string_view>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/timed/TimedCamera.h"

namespace orq::timed {

namespace {

capture::CaptureDesign DesignFor(const TimedModel *row) {
    capture::CaptureDesign d = capture::Fx3Design();
    d.firstFrameAfterLongModeLeftOut = true;
    // The gate is held for the exposure: the close's 200 ms count into it, so the wait ends that
    // much before the exposure has passed since the gate opened (a wait to the exposure less the
    // pre-stop left the gate 25 ms short). The marks of registers 25 and 11 bit 4 come where the
    // class's own wait, to the exposure less its pre-stop, begins their steps.
    d.longExposure.heldFromGate = true;
    if (row) {
        d.longExposure.preStopMs = static_cast<uint32_t>(row->iPreStopMs);
        if (row->bDropMessages) {
            d.busyDropLine = "Frame is dropped due to the busy buffer. Total dropped frames: %d\n";
            d.dropLine = "Total dropped frames: %d\n";
        }
        d.whiteBalanceStep = row->bWBStep;
    }
    d.longExposure.stepMarkReachCutMs = static_cast<int32_t>(d.longExposure.preStopMs);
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

const TimedModel *RowNamed(std::string_view className) {
    for (const TimedModel &m : Models())
        if (className == m.className) return &m;
    return nullptr;
}

// A class of each pre-stop, named for the tests of the design.
const capture::CaptureDesign kK39Design = DesignFor(RowNamed("CCameraK39MC"));
const capture::CaptureDesign kK41Design = DesignFor(RowNamed("CCameraK41MM_DDR"));
[[maybe_unused]] const bool g_registered =
    capture::RegisterDesign("ORQK39", &kK39Design) && capture::RegisterDesign("ORQK41", &kK41Design);

}  // namespace

void TimedWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const TimedState *state = StateOf(cam);
    const capture::CaptureDesign design = DesignFor(state ? &state->model : nullptr);
    const TimedPolicy policy(design);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::timed

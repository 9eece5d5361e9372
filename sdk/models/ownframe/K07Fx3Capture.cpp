// The capture design of the ORQK07 FX3 cameras on the shared capture engine: frames marked 0xAA11
// in the first word and 0x11AA in the last, without counters, read in 1 MiB chunks into two
// buffers; long exposures timed by this thread between the controller's mode requests, with the
// sensor parked at 8191 rows that it reads out after the release; each snap attempt sets bit 1 of
// the sensor's control word.
#include <algorithm>
#include <limits>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/OwnFx3Frames.h"
#include "sdk/models/ownframe/K07Fx3Camera.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "sdk/models/ownframe/K07Sensor.h"

namespace orq::ownframe {

namespace {

using capture::CaptureContext;
using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
// The sensor is parked at 0x1FFF rows. When their read-out alone covers the exposure (a long line
// at a low bandwidth share) nothing is held: the half-second count would have no sound value.
constexpr k07::LongExposureRule kLongRule{.parkedRows = 0x1FFF, .coveredHoldsNothing = true};
constexpr int kLowerLineAt = 5;
constexpr uint16_t kLowerLineBy = 100;

constexpr Step kStopAtStart[] = {{Step::Request, kStreamOff}, {Step::Sensor16, k07::kRegControl, k07::kStandby}};
constexpr Step kStopAtEnd[] = {{Step::Sensor16, k07::kRegControl, k07::kStandby}, {Step::Request, kStreamOff}};

capture::CaptureDesign MakeDesign() {
    capture::CaptureDesign d = OwnFx3Design(kStopAtStart, kStopAtEnd, kHeadTailFrameMarks);
    d.tryLowerLine = true;
    d.longExposure.reload = {};
    d.longExposure.singleBuffer = false;
    return d;
}
const capture::CaptureDesign kDesign = MakeDesign();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK07 FX3", &kDesign);

class K07Fx3Policy final : public k07::CaptureSteps<capture::CapturePolicy> {
public:
    explicit K07Fx3Policy(K07Fx3Camera &cam) : CaptureSteps(kDesign), cam_(cam) {}

    uint32_t FrameBytes(CCameraBase &) const override {
        return static_cast<uint32_t>(std::min<uint64_t>(k07::WireFrameBytes(cam_), std::numeric_limits<uint32_t>::max()));
    }
    void OnThreadStart(CaptureContext &ctx) const override {
        if (!ctx.snap) cam_.iFrameTime = k07::FrameTimeUs(cam_);
    }
    // The device reset of the empty-read recovery touches no sensor register.
    void StopStream(CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::Reset)
            ctx.Run(kStopAtReset);
        else
            CapturePolicy::StopStream(ctx, at);
    }
    void StartStream(CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::Reset) {
            ctx.Run(kStartAtReset);
            return;
        }
        cam_.SendCMDAF();
        cam_.SendCMD(kStreamOn);
        cam_.WriteSensorReg16(k07::kRegControl, k07::kStreaming);
    }
    // Each snap attempt sets bit 1 of the control word (read-modify-write under the device lock).
    void OnPassStart(CaptureContext &ctx) const override {
        if (!ctx.snap) return;
        std::lock_guard<platform::RecursiveLock> lk(cam_.DeviceLock());
        uint16_t v = 0;
        if (cam_.ReadSensorReg16(k07::kRegControl, v)) cam_.WriteSensorReg16(k07::kRegControl, static_cast<uint16_t>(v | 2));
    }
    int32_t FramePeriodUs(CaptureContext &) const override { return k07::FrameTimeUs(cam_); }

    void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const override { LogHeadTail(ctx, buf); }
    // Without a burst, the fifth failed frame lengthens the sensor's line (the register only).
    void AfterDrop(CaptureContext &ctx) const override {
        if (ctx.failed == kLowerLineAt)
            cam_.WriteSensorReg16(k07::kRegLineLength, static_cast<uint16_t>(cam_.iPkg + kLowerLineBy));
    }

protected:
    uint32_t FrameMarginMs() const override { return 100; }
    k07::LongExposureRule Rule() const override { return kLongRule; }
    // The clock and the line length program the rows for the new clock; rows counted at 24 MHz
    // would cut such an exposure short.
    void RecoverSpeed() const override {
        cam_.SetOverclock(cam_.iOverclock);
        cam_.SetFPSPerc(cam_.iBandwidthPerc, cam_.bAutoBandwidth);
    }

private:
    K07Fx3Camera &cam_;
};

}  // namespace

void K07Fx3WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = dynamic_cast<K07Fx3Camera *>(static_cast<CCameraBase *>(camera));
    if (!cam) return;
    const K07Fx3Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::ownframe

#include "sdk/models/ownframe/K07CaptureSteps.h"

#include <algorithm>

#include "sdk/core/CCameraBase.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe::k07 {

namespace {

constexpr uint32_t kBeforeOpenMs = 200, kReadoutMarginMs = 200;
constexpr uint64_t kSlowFromUs = 100000, kLongExposureUs = 4000000;
constexpr uint32_t kMaxRows = 0xFFFF;

}  // namespace

uint32_t TimeLongExposure(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs, const LongExposureRule &rule) {
    capture::SleepWhileRunning(ctx, kBeforeOpenMs);
    cam.SendCMDAE();
    ctx.NoteGateOpened();
    const int64_t clock = std::max<int32_t>(cam.iCMOSClk, 1);
    const int64_t w = (int64_t{cam.iPkg} * rule.parkedRows + 26) / clock / 1000 + kReadoutMarginMs;
    ctx.Log("wait:%ld\n", static_cast<long>(w));
    // The sensor exposes from the mode-on request to the mode-off request; the parked rows' read-out
    // follows the release and lies outside the exposure. Up to a second one sleep, longer ones
    // half-second slices that test the stop and the exposure; both end when the exposure has passed
    // since the request.
    capture::WaitLongExposure(ctx, HeldBetweenModeRequests(), expUs);
    cam.SendCMDAF();
    return static_cast<uint32_t>(std::clamp<int64_t>(w, 0, UINT32_MAX));
}

void AfterLongFrame(capture::CaptureContext &ctx, CCameraBase &cam, int32_t gainAtStart,
                    const std::function<void()> &recoverSpeed) {
    cam.SetBrightness(cam.iOffset);
    if (cam.iGain != gainAtStart) cam.SetGain(cam.iGain, cam.bAutoGain);
    cam.GetTemperature();
    LeaveLongModeWhenFits(ctx, cam, recoverSpeed);
}

void LeaveLongModeWhenFits(capture::CaptureContext &ctx, CCameraBase &cam, const std::function<void()> &recoverSpeed) {
    if (!cam.bLongExpMode) return;
    const uint64_t exp = cam.lExpTime;
    const uint64_t clocks = exp * kSlowClockMHz;
    const uint64_t rows = (clocks > 26 ? clocks - 26 : 0) / std::max<uint16_t>(cam.iPkg, 1);
    if (static_cast<uint32_t>(rows) >= kMaxRows || exp >= kLongExposureUs) return;
    ctx.Log("-----Exit long exp mode\n");
    cam.SendCMDAF();
    cam.bLongExpMode = false;
    if (exp < kSlowFromUs) {
        ctx.Log("exp < %dms recover speed\n", 100);
        recoverSpeed();
    } else {
        ctx.Log("exp > %dms Set slowest speed\n", 100);
        cam.WriteSensorReg16(kRegExposure, static_cast<uint16_t>(rows));
    }
}

}  // namespace orq::ownframe::k07

#include "sdk/models/ownframe/K07CaptureSteps.h"

#include <algorithm>

#include "sdk/core/CCameraBase.h"
#include "sdk/models/ownframe/K07Sensor.h"

namespace orq::ownframe::k07 {

namespace {

constexpr uint32_t kBeforeOpenMs = 200, kReadoutMarginMs = 200, kSliceMs = 500;
// The last sleep ends this much before the parked rows' read-out would start.
constexpr uint64_t kRemainderLeadMs = 200;
constexpr uint64_t kSlowFromUs = 100000, kLongExposureUs = 4000000;
constexpr uint32_t kMaxRows = 0xFFFF;

}  // namespace

uint32_t TimeLongExposure(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs, const LongExposureRule &rule) {
    capture::SleepWhileRunning(ctx, kBeforeOpenMs);
    cam.SendCMDAE();
    const int64_t clock = std::max<int32_t>(cam.iCMOSClk, 1);
    const int64_t w = (int64_t{cam.iPkg} * rule.parkedRows + 26) / clock / 1000 + kReadoutMarginMs;
    ctx.Log("wait:%ld\n", static_cast<long>(w));
    const uint64_t m = expUs / 1000;
    const uint64_t readout = static_cast<uint64_t>(w);
    if (m <= 1000) {
        capture::SleepWhileRunning(ctx, m);
    } else if (m > readout || !rule.coveredSleepsNothing) {
        if (m > readout) capture::SleepExposureSlices(ctx, expUs, (m - readout) / kSliceMs, kSliceMs);
        // Taken in unsigned arithmetic, so the remainder stays below one slice.
        capture::SleepWhileRunning(ctx, (m - readout - kRemainderLeadMs) % kSliceMs);
    }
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

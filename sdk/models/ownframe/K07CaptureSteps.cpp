/*
 * Times exposures too long for the sensor's own register and decides when the camera can go back
 * to register timing. LongHold computes the plan, and TimeLongExposure runs it and turns its
 * read-out into a time-out. Once the frame is read, AfterLongFrame puts the settings back and
 * LeaveLongModeWhenFits may end the mode.
 */
#include "sdk/models/ownframe/K07CaptureSteps.h"

#include <algorithm>

#include "sdk/core/CCameraBase.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe::k07 {

namespace {

constexpr uint32_t kBeforeOpenMs = 200, kReadoutMarginMs = 200;
// The closing sleep is reckoned this much short of what the read-out leaves.
constexpr uint64_t kRemainderLeadMs = 200;
constexpr uint64_t kSlowFromUs = 100000, kLongExposureUs = 4000000;
constexpr uint32_t kMaxRows = 0xFFFF;

}  // namespace

LongHoldPlan LongHold(uint64_t expUs, int32_t pkg, int32_t clockMHz, const LongExposureRule &rule) {
    const int64_t clock = std::max<int32_t>(clockMHz, 1);
    // Clocks divided by MHz give microseconds, then whole milliseconds: 8191 parked rows of 1650
    // clocks at 24 MHz take 563 ms, so w is 763.
    const int64_t w = (int64_t{pkg} * rule.parkedRows + 26) / clock / 1000 + kReadoutMarginMs;
    LongHoldPlan p;
    p.beforeMs = kBeforeOpenMs;
    p.readoutMs = static_cast<uint32_t>(std::clamp<int64_t>(w, 0, UINT32_MAX));
    const uint64_t m = expUs / 1000;
    const uint64_t readout = p.readoutMs;
    if (m <= 1000) {
        p.single = true;
        p.restMs = m;
    } else if (m > readout || !rule.coveredHoldsNothing) {
        if (m > readout) p.steps = (m - readout) / LongHoldPlan::kStepMs;
        // With w = 763, an exposure of 5000 ms gets 8 steps and a 37 ms rest: 200 + 4000 + 37 +
        // 763 = 5000.
        p.restMs = (m - readout - kRemainderLeadMs) % LongHoldPlan::kStepMs;  // unsigned: below a step
    }
    return MendLongHold(p, m, static_cast<double>(std::max(pkg, 1)) / static_cast<double>(clock));
}

uint32_t TimeLongExposure(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs, const LongExposureRule &rule) {
    const LongHoldPlan plan =
        TimeLongHold(ctx, cam, expUs, [&] { return LongHold(expUs, cam.iPkg, cam.iCMOSClk, rule); });
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{plan.readoutMs} + kLongChunkWaitMs, UINT32_MAX));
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
    // The guard keeps a tiny exposure from wrapping below zero. At 1650 clocks a line, 3 s needs
    // 43636 rows and fits.
    const uint64_t rows = (clocks > 26 ? clocks - 26 : 0) / std::max<uint16_t>(cam.iPkg, 1);
    if (static_cast<uint32_t>(rows) >= kMaxRows || exp >= kLongExposureUs) return;
    ctx.Log("-----Exit long exp mode\n");
    cam.SendCMDAF();
    // Cleared before recoverSpeed runs: while it is set, the FX3 camera's SetOverclock just stores
    // its value and SetFPSPerc writes the parked rows.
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

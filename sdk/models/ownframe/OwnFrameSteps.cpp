/*
 * Free functions that put shared camera steps into a working order; apart from one constant design
 * they keep no state here, and work on the camera's fields and the capture context. A region is
 * checked by RegionInSensor first, because the storing and programming steps do not check it
 * again. StoredStart then works out a start from the stored size and bin, so these must be in
 * place before StoreStartPos runs. For long exposures, MendLongHold corrects the timing of a plan,
 * and TimeLongHold carries a plan out and marks the frame when the result cannot be used.
 */
#include "sdk/models/ownframe/OwnFrameSteps.h"

#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/DriverKit.h"
#include "sdk/core/ExposureAccount.h"

namespace orq::ownframe {

void SetUsb2Defaults(CCameraBase &cam) {
    cam.bHasFpga = false;
    cam.lExpTime = 33000;
    cam.iExpDefault = 33000;
}

void InstallCaptureThreads(CCameraBase &cam, ThreadCtrl::Body working) {
    if (!cam.WorkingThr.IsRunning()) cam.WorkingThr.SetFunc(working);
    if (!cam.TriggerThr.IsRunning()) cam.TriggerThr.SetFunc(&NoTriggerCapture);
    cam.AllocImageBuffers();
}

void WriteStoredSettings(CCameraBase &cam, uint64_t slowFromUs, int32_t autoUsb3, int32_t autoUsb2) {
    cam.SetGamma(cam.iGamma);
    cam.SetWhiteBalance(cam.iWB_R, cam.iWB_B, cam.bAutoWB);
    cam.SetBrightness(cam.iOffset);
    // Below slowFromUs the bandwidth goes out twice: here with the stored percentage, and again
    // below, where an automatic one has been replaced by the host's share.
    if (cam.lExpTime < slowFromUs) {
        cam.SetOverclock(cam.iOverclock);
        cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    }
    if (cam.bAutoBandwidth) cam.iBandwidthPerc = cam.bUSB3Host ? autoUsb3 : autoUsb2;
    cam.SetFPSPerc(cam.iBandwidthPerc, cam.bAutoBandwidth);
    cam.SetGain(cam.iGain, cam.bAutoGain);
    cam.SetExp(cam.lExpTime, cam.bAutoExp);
}

bool RegionInSensor(const CCameraBase &cam, int width, int height, int bin, int imgType) {
    return imgType >= 0 && cam.RegionInRange(width, height, bin, imgType);
}

CCameraBase::StartPoint StoredStart(const CCameraBase &cam, int x, int y, bool colour) {
    // Reckoned in 64 bits: a start near the largest integer is pulled back like any other.
    const int64_t columns = int64_t{cam.iWidth} * cam.iBin, rows = int64_t{cam.iHeight} * cam.iBin;
    // Negative starts become 0 and odd ones drop to even before the far edge is tested. With a
    // 3000 wide sensor, width 1000 and bin 2, x = 1501 becomes 1500, then 1000, since 1500 + 2000
    // passes the edge.
    int64_t sx = std::max(x, 0) & ~1, sy = std::max(y, 0) & ~1;
    if (sy + rows > cam.iMaxHeight) sy = cam.iMaxHeight - rows;
    if (sx + columns > cam.iMaxWidth) sx = cam.iMaxWidth - columns;
    // These cameras never bin: the software does.
    const auto onMosaic = [&](int64_t v) {
        return static_cast<int32_t>(
            CCameraBase::StartOnGrid(v, 2, colour, cam.iBin));
    };
    return {onMosaic(sx), onMosaic(sy)};
}

void StoreStartPos(CCameraBase &cam, int x, int y, bool colour) {
    const CCameraBase::StartPoint at = StoredStart(cam, x, y, colour);
    cam.iStartX = at.x;
    cam.iStartY = at.y;
    if (cam.bCutDark) cam.AdjustDarkBuff();
}

void StoreCentredRegion(CCameraBase &cam, int width, int height, int bin, int imgType) {
    cam.iHeight = height;
    cam.iWidth = width;
    cam.iImgType = imgType;
    cam.iBin = bin;
    // The product is taken in 64 bits and narrowed only after halving: width 1000 at bin 2 in a
    // 3000 wide sensor starts at 500.
    cam.iStartX = static_cast<int32_t>((cam.iMaxWidth - int64_t{width} * bin) / 2);
    cam.iStartY = static_cast<int32_t>((cam.iMaxHeight - int64_t{height} * bin) / 2);
}

void CentreWindowAndDepth(CCameraBase &cam, int width, int height, int bin, int imgType) {
    StoreCentredRegion(cam, width, height, bin, imgType);
    cam.SetStartPos(cam.iStartX, cam.iStartY);
    cam.b16Bit = imgType == 3 || imgType == kImg16Bit;
    cam.SendCMD(cam.b16Bit ? kReq16Bit : kReq8Bit);
}

void ProgramOutsideLongMode(CCameraBase &cam, const std::function<void()> &onLeave,
                            const std::function<void()> &program) {
    if (!cam.bLongExpMode) {
        program();
        return;
    }
    // Cleared before onLeave and program run, so code they call that tests the flag sees normal
    // mode. Afterwards only the flag is set again; no mode-on request is sent here.
    cam.bLongExpMode = false;
    cam.SendCMD(kReqModeOff);
    platform::SleepMs(kLongModeExitMs);
    if (onLeave) onLeave();
    program();
    cam.bLongExpMode = true;
}

capture::CaptureDesign Usb2WholeFrameDesign(capture::Sequence stopAtStart, capture::Sequence stopAtEnd,
                                            uint32_t chunkBytes, int maxChunks) {
    // Fields not set below keep the defaults of CaptureDesign.
    capture::CaptureDesign d;
    d.stopAtStart = stopAtStart;
    d.stopAtEnd = stopAtEnd;
    d.chunkBytes = chunkBytes;
    d.maxChunks = maxChunks;
    d.emptyReadsBeforeReset = 0;
    d.acceptedClearsFailed = true;
    d.stopSkipsLongRead = true;
    d.bufferStatusLine = false;
    d.marks = capture::FrameMarks{.head = 0, .tail = 0, .counterWords = false, .clearMarks = true};
    d.longExposure.reload = {};
    d.longExposure.singleBuffer = true;
    return d;
}

LongHoldPlan MendLongHold(LongHoldPlan plan, uint64_t expMs, double lineUs) {
    if (!capture::PlainlyWrong(static_cast<double>(plan.MadeMs()) * 1000, static_cast<double>(expMs) * 1000, lineUs))
        return plan;
    const uint64_t fixedMs = plan.ExposedBeforeMs() + plan.readoutMs;
    // This test also keeps the unsigned subtraction below from wrapping.
    if (expMs < fixedMs) {
        plan.holds = false;
        return plan;
    }
    // For 3000 ms with 100 ms exposed before and 200 ms of read-out, 2700 ms are left: 5 steps and
    // a rest of 200 ms.
    const uint64_t holdMs = expMs - fixedMs;
    plan.single = false;
    plan.steps = holdMs / LongHoldPlan::kStepMs;
    plan.restMs = holdMs % LongHoldPlan::kStepMs;
    return plan;
}

LongHoldPlan TimeLongHold(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs,
                          const std::function<LongHoldPlan()> &plan) {
    LongHoldPlan p = plan();
    capture::SleepWhileRunning(ctx, p.beforeMs);
    cam.SendCMDAE();
    ctx.NoteGateOpened();
    ctx.Log("wait:%ld\n", static_cast<long>(p.readoutMs));
    const uint32_t start = platform::GetTickCount32();
    // The unsigned 32-bit difference stays right when the tick count wraps during the hold.
    const auto elapsed = [&] { return uint64_t{static_cast<uint32_t>(platform::GetTickCount32() - start)}; };
    if (p.single) {
        capture::SleepWhileRunning(ctx, p.restMs);
    } else {
        for (;;) {
            // Worked out anew on each pass, because plan() may have changed the number of steps.
            const uint64_t stepsEnd = p.steps * LongHoldPlan::kStepMs, now = elapsed();
            if (now >= stepsEnd || !ctx.Running()) break;
            if (cam.lExpTime.load() != expUs) {
                ctx.exposureCut = true;
                break;
            }
            capture::SleepWhileRunning(ctx, std::min<uint64_t>(stepsEnd - now, LongHoldPlan::kStepMs),
                                       LongHoldPlan::kStepMs);
            p = plan();
        }
        // After a cut the closing sleep is a pause of its own; after the steps, what is left of it.
        const uint64_t endMs = p.HeldMs(), now = elapsed();
        // With 5 steps and a rest of 200 ms, steps that end at 2530 ms leave 170 ms to sleep; if
        // 2700 ms have already passed, nothing is left.
        capture::SleepWhileRunning(ctx, ctx.exposureCut ? p.restMs : now < endMs ? endMs - now : 0);
    }
    cam.SendCMDAF();
    const bool past = static_cast<double>(elapsed()) >
                      static_cast<double>(p.HeldMs()) + capture::kPlainlyWrongShare * static_cast<double>(expUs) / 1000;
    // A snap is not marked for these two reasons, but an exposure changed during the steps marks
    // it too.
    if ((!p.holds || past) && !ctx.snap) ctx.exposureCut = true;
    return p;
}

void HoldExposureBetweenModeRequests(capture::LongExposureDesign &le) {
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = 0;
    le.stepMs = kModeHoldStepMs;
    le.heldFromGate = true;
    le.heldToTheMicrosecond = true;
    // The mode-off request closes the exposure: nothing of `close` comes before it.
    le.gateCloseMs = 0;
}

const capture::LongExposureDesign &HeldBetweenModeRequests() {
    // Built once, on first use, so the returned reference stays valid for later callers.
    static const capture::LongExposureDesign le = [] {
        capture::LongExposureDesign d;
        HoldExposureBetweenModeRequests(d);
        return d;
    }();
    return le;
}

}  // namespace orq::ownframe

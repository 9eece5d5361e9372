// The ORQK11 frame loop on the shared capture engine: the direct-capture loop with the firmware's
// own standby and resume steps, a time budget of frame time plus the frame memory's transfer
// time, long exposures read into one buffer after a wait of 100 ms steps (timed by FPGA register
// 11 on new firmware, by the sensor's slow clock on old firmware), a reload of a lost long frame
// from the Pro cameras' frame memory, and a reconnection of a camera that stops answering during
// a long exposure.
#include <algorithm>
#include <limits>

#include "platform/Platform.h"
#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/ExposureAccount.h"
#include "sdk/models/direct/DirectK11.h"
#include "sdk/models/direct/DirectLoop.h"

namespace orq::direct {

namespace {

using capture::CaptureContext;
using capture::StreamPoint;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint32_t kChunkSlackMs = 100;
constexpr uint32_t kLongFirstWaitMinMs = 2000, kReloadFirstWaitMs = 1000;
constexpr uint32_t kWaitStepMs = 100;
constexpr uint32_t kShortWaitMs = 1000, kShortPreStopMs = 200;
constexpr uint32_t kSettleStepMs = 200;
constexpr uint64_t kPipeRefreshFromUs = 30000000;
constexpr uint32_t kPipeRefreshStep = 200;
constexpr uint16_t kFpgaExposure = 11;
constexpr uint16_t kRegStandby = 0x200, kRegStop = 0x212;

uint32_t ClampMs(int64_t ms) { return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max())); }

// How long the sensor needs after a long exposure before its frame can be read, in 200 ms steps.
uint32_t SettleFactor(uint64_t expUs) {
    if (expUs < 30000000) return 1;
    if (expUs < 100000000) return 2;
    if (expUs < 200000000) return 4;
    return 5;
}

// Sleeps until spanMs have passed since `since`, in steps that test the running flag; the end is
// read from the clock, so a step that overran shortens the next one.
void SleepUntilSpan(const CaptureContext &ctx, uint32_t since, uint64_t spanMs) {
    while (ctx.Running()) {
        const uint32_t elapsed = platform::GetTickCount32() - since;  // unsigned: across a wrap
        if (elapsed >= spanMs) return;
        platform::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(spanMs - elapsed, capture::kStopTestMs)));
    }
}

capture::CaptureDesign Design() {
    capture::CaptureDesign d;
    d.logWithId = false;
    d.resetOnLostLongSnap = false;
    d.reloadLine = nullptr;
    d.longFrameLine = nullptr;
    d.maxReloads = 3;
    // A stop during a long exposure fails a snap: its frame is not read.
    d.stopSkipsLongRead = true;
    // Its first free-run frame after long-exposure mode runs on the mode's frame registers.
    d.firstFrameAfterLongModeLeftOut = true;
    capture::LongExposureDesign &le = d.longExposure;
    le.singleBuffer = true;
    le.reloadFirstWaitMs = kReloadFirstWaitMs;
    le.firstWaitMs = kLongFirstWaitMinMs;
    return d;
}

class K11Policy final : public capture::CapturePolicy {
public:
    explicit K11Policy(const capture::CaptureDesign &d) : CapturePolicy(d) {}

    uint32_t FrameBytes(CCameraBase &cam) const override { return DirectFrameBytes(cam); }

    void StopStream(CaptureContext &ctx, StreamPoint at) const override {
        K11State *k = K11StateOf(&ctx.cam);
        if (at == StreamPoint::ThreadStart) ctx.cam.SendCMD(kStreamOff);
        if (k) k->StopSensorStreaming();
        if (at != StreamPoint::ThreadStart) ctx.cam.SendCMD(kStreamOff);
    }
    void StartStream(CaptureContext &ctx, StreamPoint) const override {
        ctx.cam.SendCMD(kStreamOn);
        if (K11State *k = K11StateOf(&ctx.cam)) k->StartSensorStreaming();
    }

    // The time budget: the frame and, on the Pro cameras, its transfer out of the frame memory.
    int32_t FramePeriodUs(CaptureContext &ctx) const override {
        return ctx.cam.iFrameTime.load() + ctx.cam.iTransferTime.load();
    }

    uint32_t NextChunkWaitMs(uint32_t, bool waitOk, bool, int32_t frameUs, int chunks) const override {
        if (!waitOk) return 0;
        return ClampMs(int64_t{frameUs} / 1000 / std::max(chunks, 1) + kChunkSlackMs);
    }

    uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t) const override {
        return K11LongExposure(ctx, expUs);
    }

    void OnLostFrame(CaptureContext &ctx) const override { LogShortFrameUnitless(ctx); }

    // Only new firmware keeps a long frame in the Pro cameras' memory.
    bool CanReload(CaptureContext &ctx) const override {
        const K11State *k = K11StateOf(&ctx.cam);
        return k && k->NewFirmware() && ctx.cam.bDDR;
    }

    // In a long exposure an empty read may be a camera that has gone: it must still answer a
    // firmware-version request.
    bool ConnectionAlive(CaptureContext &ctx) const override {
        if (!ctx.cam.bLongExpMode) return true;
        return ctx.cam.ProbeFirmwareVer();
    }
    bool Reconnect(CaptureContext &ctx) const override { return ctx.cam.ReConnectCamera(); }
};

}  // namespace

uint64_t K11GateSpanMs(uint64_t expUs) {
    const uint64_t ms = expUs / 1000;
    if (ms <= kShortWaitMs) return ms > kShortPreStopMs ? ms - kShortPreStopMs : 0;
    // The step that first finds the exposure passed (taken before its sleep) still sleeps.
    return kWaitStepMs * ((ms + kWaitStepMs - 1) / kWaitStepMs + 1) + uint64_t{SettleFactor(expUs)} * kSettleStepMs;
}

bool K11KeepsItsSteps(uint64_t expUs, double lineUs) {
    return !capture::PlainlyWrong(static_cast<double>(K11GateSpanMs(expUs)) * 1000, static_cast<double>(expUs), lineUs);
}

uint32_t K11LongExposure(CaptureContext &ctx, uint64_t expUs) {
    K11State *k = K11StateOf(&ctx.cam);
    const bool newFw = k && k->NewFirmware();
    // New firmware's own steps where the gate they hold is within 2 % of the exposure (from about
    // 15 s; 60 s holds it 60.5 s); below, its settle and the step that finds the exposure passed
    // came on top of the exposure (12 s held 12.3 s, a second 0.8 s), and the gate is held for the
    // exposure instead.
    const int32_t rows = std::max(ctx.cam.iHeight.load() * std::max(ctx.cam.iBin.load(), 1), 1);
    const bool ownSteps = newFw && expUs / 1000 > kShortWaitMs &&
                          K11KeepsItsSteps(expUs, static_cast<double>(std::max(ctx.frameUs, 0)) / rows);
    if (newFw) ctx.cam.SetFPGARegBit(kFpgaExposure, 0, true);
    // The exposure runs from here on new firmware: its end is fixed now, and every later step up
    // to the gate's closing counts into it.
    const uint32_t opened = platform::GetTickCount32();
    const uint32_t w = std::max(kLongFirstWaitMinMs, ClampMs(ctx.frameUs / 1000));
    ctx.Log("wait:%ld\n", static_cast<long>(w));

    const uint64_t ms = expUs / 1000;
    // The settle runs to the exposure's end; after a wait that a new exposure cut short, its own
    // length from then.
    uint32_t settleFrom = opened;
    uint64_t settleSpan = ms;
    if (ms <= kShortWaitMs) {
        // Old firmware: the sensor times the exposure; the host wakes the pre-stop before its end.
        // (New firmware holds the gate for the whole exposure.)
        const uint64_t preStop = newFw ? 0 : std::min<uint64_t>(ms, kShortPreStopMs);
        SleepUntilSpan(ctx, opened, ms - preStop);
    } else {
        // The settle after the wait keeps the gate open: the wait ends that much before the
        // exposure does.
        const uint64_t settleMs = newFw ? uint64_t{SettleFactor(expUs)} * kSettleStepMs : 0;
        const uint64_t waitMs = ownSteps ? ms : ms > settleMs ? ms - settleMs : 0;
        for (uint32_t step = 0; ctx.Running(); ++step) {
            if (ctx.cam.lExpTime.load() != expUs) {
                // Old firmware: the sensor abandons the running exposure by a restart.
                if (!newFw && k) {
                    ctx.cam.WriteSensorReg(kRegStop, 1);
                    ctx.cam.WriteSensorReg(kRegStandby, 1);
                    k->StartSensorStreaming();
                    ctx.Log("stop and restarted\n");
                }
                ctx.exposureCut = true;
                settleFrom = platform::GetTickCount32();
                settleSpan = settleMs;
                break;
            }
            // Old firmware: a pipe idle for 20 s of a very long exposure is flushed once.
            if (!newFw && expUs >= kPipeRefreshFromUs && step == kPipeRefreshStep) ctx.RefreshPipe();
            // Unsigned: a wrap of the tick count still gives the time since the start. The last
            // step sleeps only what is left, so the wait ends at its end time, not a step later.
            const uint32_t elapsed = platform::GetTickCount32() - opened;
            if (ownSteps) {
                // Whole steps; the one that finds the exposure passed sleeps before the wait ends.
                platform::SleepMs(kWaitStepMs);
                if (elapsed >= waitMs) break;
                continue;
            }
            if (elapsed >= waitMs) break;
            platform::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(kWaitStepMs, waitMs - elapsed)));
        }
        // The own steps' settle runs its whole length after the wait.
        if (ownSteps && !ctx.exposureCut) {
            settleFrom = platform::GetTickCount32();
            settleSpan = settleMs;
        }
    }
    if (newFw) {
        // A stop needs no settled frame: nothing of this exposure is read after it.
        SleepUntilSpan(ctx, settleFrom, settleSpan);
        ctx.cam.SetFPGARegBit(kFpgaExposure, 0, false);
    }
    return w;
}

void K11WorkingFunc(std::atomic<bool> *running, void *camera) {
    static const capture::CaptureDesign design = Design();
    static const K11Policy policy(design);
    capture::RunCapture(*static_cast<CCameraBase *>(camera), running, policy);
}

}  // namespace orq::direct

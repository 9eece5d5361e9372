// What the capture threads of the ORQK07 boards share on the capture engine.
//
// The normal read: the first chunk waits for the frame plus a board's margin when the exposure is
// shorter than the frame, else for the exposure plus 1 s (below 1 s) or 2 s; every later chunk at
// most 200 ms, and 0 ms (a poll) once a wait failed. Drop bursts lower the bandwidth only after
// such a read (time-out left below 500 ms).
//
// The long exposure, which the thread times itself: the sensor is parked at a fixed row count,
// the thread waits 200 ms, sends the controller's mode request 0xAE, holds, sends 0xAF, and the
// sensor then reads out the parked rows before the frame leaves; the camera integrates from the
// start of the 200 ms to the end of that read-out. The first chunk waits for the read-out, each
// later one half a second. After the frame the thread restores the offset and a gain changed
// meanwhile, reads the temperature and leaves the mode when the exposure fits the sensor's
// exposure register again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe::k07 {

struct LongExposureRule {
    uint16_t parkedRows;  // 0x3012 while the mode is set
    // When the read-out alone covers the exposure (a long line at a low bandwidth share), nothing
    // is held; otherwise the closing sleep is slept whatever the read-out covers.
    bool coveredHoldsNothing = false;
};

// The board's plan of a long exposure of expUs on a line of pkg clocks at clockMHz: 200 ms, 0xAE;
// w = the parked rows' read-out + 200 ms (whole ms); up to a second one sleep of the exposure;
// above it (m - w) / 500 half-second steps and a closing sleep of (m - w - 200) mod 500 (taken in
// unsigned arithmetic, so below half a second); 0xAF; the read-out w. The camera integrates
// 200 + the hold + w, the exposure (5 s at a 1650-clock line and 24 MHz: 200, 7 x 500 + 256,
// 1044); where that is plainly wrong (the closing sleep turning over makes it 500 ms too long)
// the hold is mended (MendLongHold).
LongHoldPlan LongHold(uint64_t expUs, int32_t pkg, int32_t clockMHz, const LongExposureRule &rule);
// Times one long exposure of expUs by its plan. Answers the first chunk's time-out: the read-out
// w, after which the frame leaves, and the later chunks' half second for its arrival.
uint32_t TimeLongExposure(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs, const LongExposureRule &rule);

// After a long frame's read: offset, the gain when it changed from gainAtStart, the temperature;
// then, when the exposure fits 0xFFFF rows at 24 MHz and is below 4 s, leaves the mode. Exposures
// below 100 ms run recoverSpeed, which programs their clock, line length and rows; longer ones get
// their 24 MHz rows written here.
void AfterLongFrame(capture::CaptureContext &ctx, CCameraBase &cam, int32_t gainAtStart,
                    const std::function<void()> &recoverSpeed);
// The end of the mode alone, as AfterLongFrame leaves it (nothing outside long-exposure mode).
void LeaveLongModeWhenFits(capture::CaptureContext &ctx, CCameraBase &cam, const std::function<void()> &recoverSpeed);

inline constexpr uint32_t kLongChunkWaitMs = 500, kChunkWaitCapMs = 200, kBurstWaitLimitMs = 500;

// The shared steps over a board's policy base (the engine's CapturePolicy or a board family's).
template <class Base>
class CaptureSteps : public Base {
public:
    using Base::Base;

    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        if (expUs < static_cast<uint64_t>(std::max(frameUs, 0))) return static_cast<uint32_t>(frameUs / 1000) + FrameMarginMs();
        return static_cast<uint32_t>(std::min<uint64_t>(expUs / 1000 + (expUs < 1000000 ? 1000 : 2000), UINT32_MAX));
    }
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t, int) const override {
        if (longExp) return kLongChunkWaitMs;
        return waitOk ? std::min(prevMs, kChunkWaitCapMs) : 0;
    }
    void OnChunkWaitFailed(capture::CaptureContext &ctx, int chunk, uint32_t error) const override {
        if (ctx.longExp)
            ctx.Log("wait for xfer error:%d\n", chunk);
        else
            Base::OnChunkWaitFailed(ctx, chunk, error);
    }
    bool AllowBandwidthBurst(capture::CaptureContext &ctx) const override { return ctx.lastWaitMs < kBurstWaitLimitMs; }

    uint32_t RunLongExposure(capture::CaptureContext &ctx, uint64_t expUs, uint32_t) const override {
        gainAtStart_ = ctx.cam.iGain;
        return TimeLongExposure(ctx, ctx.cam, expUs, Rule());
    }
    void AfterLongRead(capture::CaptureContext &ctx) const override {
        Base::AfterLongRead(ctx);
        AfterLongFrame(ctx, ctx.cam, gainAtStart_, [this] { RecoverSpeed(); });
    }
    // A stop that cut a long pass short skipped the end of the mode after its frame: the next
    // capture must not begin with a long exposure the exposure no longer asks for.
    void OnThreadEnd(capture::CaptureContext &ctx) const override {
        Base::OnThreadEnd(ctx);
        LeaveLongModeWhenFits(ctx, ctx.cam, [this] { RecoverSpeed(); });
    }

protected:
    // Added to the frame time of the first chunk's wait.
    virtual uint32_t FrameMarginMs() const = 0;
    virtual LongExposureRule Rule() const = 0;
    // The clock, line length and rows of an exposure below 100 ms, after the long-exposure mode.
    virtual void RecoverSpeed() const = 0;

private:
    mutable int32_t gainAtStart_ = 0;  // one policy per thread run
};

}  // namespace orq::ownframe::k07

// What the capture threads of the ORQK07 boards share on the capture engine.
//
// The normal read: the first chunk waits for the frame plus a board's margin when the exposure is
// shorter than the frame, else for the exposure plus 1 s (below 1 s) or 2 s; every later chunk at
// most 200 ms, and 0 ms (a poll) once a wait failed. Drop bursts lower the bandwidth only after
// such a read (time-out left below 500 ms).
//
// The long exposure, which the thread times itself: the sensor is parked at a fixed row count,
// the controller's mode request 0xAE opens the exposure and 0xAF closes it (the span the thread
// holds for the exposure), and the sensor then
// reads out the parked rows before the frame leaves; the first chunk waits for that read-out, each
// later one half a second. After the frame the thread restores the offset and a gain changed
// meanwhile, reads the temperature and leaves the mode when the exposure fits the sensor's
// exposure register again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"

namespace orq::ownframe::k07 {

struct LongExposureRule {
    uint16_t parkedRows;  // 0x3012 while the mode is set
};

// Times one long exposure of expUs: 200 ms, 0xAE, the exposure from that request on, in
// half-second slices above a second (ended early by a stop or a new exposure) and ended by the
// clock, 0xAF. Answers the first chunk's time-out: the parked rows' read-out plus 200 ms.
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

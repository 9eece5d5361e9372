// The capture designs of the ORQK13 cameras, on the shared loops.
//
// Streaming: the sensor's operating state (register 0x0000) is 1 while stopped and 0 while it
// runs, with 0x0001 = 0x11 after a 20 ms settle; FPGA register 0 bit 4 holds the data back around
// both. A long exposure is gated through FPGA registers 11 (bit 0 the exposure, bit 4 its late
// phase on a camera with frame memory or a USB 3 host) and 25 (bit 0 its long phase), with the
// sensor held in state 0x10 and the wait timed by the thread in 10 ms steps. The thread also ends
// long-exposure mode itself once the exposure dropped below the camera's threshold.
//
// The trigger thread reads one whole frame per trigger with the same stream steps.
#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/cooled/K13Camera.h"

namespace orq::cooled {

namespace {

using capture::Step;
using capture::When;

constexpr Step kStopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x0000, 1}};
constexpr Step kStopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x0000, 1}, {Step::Request, 0xAA}};
constexpr Step kStartStream[] = {{Step::Request, 0xA9},
                                 {Step::Sensor, 0x0000, 0},
                                 {Step::Sleep, 20},
                                 {Step::Sensor, 0x0001, 0x11},
                                 {Step::ClearBit, 0, 4}};

// The exposure opens with FPGA 11 bit 0, the sensor in its exposing state 0x10 and, 50 ms later,
// FPGA 25 bit 0; it closes in the reverse order with the settles the sensor needs.
constexpr Step kLongOpen[] = {
    {Step::SetBit, 11, 0}, {Step::Sensor, 0x0000, 0x10}, {Step::Sleep, 50}, {Step::SetBit, 25, 0}};
constexpr capture::TimedStep kLongDuring[] = {{80, {Step::SetBit, 11, 4, When::WithDDROrUsb3}}};
constexpr Step kLongClose[] = {{Step::ClearBit, 25, 0},
                               {Step::Sleep, 150},
                               {Step::Sensor, 0x0000, 0},
                               {Step::Sleep, 200},
                               {Step::ClearBit, 11, 4, When::WithDDROrUsb3},
                               {Step::ClearBit, 11, 0}};

constexpr uint32_t kLongChunkWaitMs = 200, kChunkWaitMs = 100;

capture::CaptureDesign MakeDesign() {
    capture::CaptureDesign d;
    d.logWithId = true;
    d.stopAtStart = kStopAtStart;
    d.stopAtEnd = kStopAtEnd;
    d.startStream = kStartStream;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = kLongOpen;
    le.waitLine = true;
    // Up to one second: one sleep of the exposure less 400 ms; longer: 10 ms steps to its end.
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = 400;
    le.preStopMs = 0;
    le.stepMs = 10;
    le.during = kLongDuring;
    le.close = kLongClose;
    le.firstWaitMs = 1000;
    le.singleBuffer = true;
    d.failedChunkWaitMs = 1;
    // A re-sent frame with wrong marks counts toward the three reloads of an exposure, so a
    // memory that keeps sending a bad frame cannot hold the thread in reloads.
    d.badReloadCounts = true;
    d.resetSettleMs = 100;
    d.restartGapMs = 10;
    d.autoBandwidthStep = true;
    return d;
}

const capture::CaptureDesign &Design() {
    static const capture::CaptureDesign d = MakeDesign();
    return d;
}

class K13Policy final : public capture::CapturePolicy {
public:
    explicit K13Policy(const K13State &s) : CapturePolicy(Design()), state_(s) {}

    uint32_t FrameBytes(CCameraBase &cam) const override { return state_.FrameBytes(cam); }

    // A later chunk waits at most 100 ms (200 ms after a long exposure); after a failed wait
    // the next chunk is only polled briefly.
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t, int) const override {
        if (!waitOk) return design.failedChunkWaitMs;
        return longExp ? kLongChunkWaitMs : std::min(prevMs, kChunkWaitMs);
    }

    void AfterLongRead(capture::CaptureContext &ctx) const override {
        CCameraBase &cam = ctx.cam;
        if (cam.bLongExpMode && cam.lExpTime.load() < state_.lLongExpThreshold.load()) {
            ctx.Log("-----Exit long exp mode\n");
            cam.SetFPGARegBit(0, 7, false);
            cam.SetFPGARegBit(0, 6, false);
            cam.bLongExpMode = false;
            // The sensor was left at the frame of the long exposure: program the short one, so
            // the next frames are not exposed for a whole frame time.
            cam.SetExp(cam.lExpTime.load(), cam.bAutoExp.load());
        }
        CapturePolicy::AfterLongRead(ctx);
    }

private:
    const K13State &state_;
};

capture::TriggerDesign MakeTriggerDesign() {
    capture::TriggerDesign d;
    d.stopAtStart = kStopAtStart;
    d.startStream = kStartStream;
    d.stopAtEnd = kStopAtEnd;
    return d;
}

class K13TriggerPolicy final : public capture::TriggerPolicy {
public:
    K13TriggerPolicy(const capture::TriggerDesign &d, const K13State &s) : TriggerPolicy(d), state_(s) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return state_.FrameBytes(cam); }

private:
    const K13State &state_;
};

}  // namespace

void K13WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const K13State *state = K13StateOf(cam);
    if (!state) return;
    const K13Policy policy(*state);
    capture::RunCapture(*cam, running, policy);
}

void K13TriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const K13State *state = K13StateOf(cam);
    if (!state) return;
    static const capture::TriggerDesign design = MakeTriggerDesign();
    const K13TriggerPolicy policy(design, *state);
    capture::RunTriggerCapture(*cam, running, policy);
}

}  // namespace orq::cooled

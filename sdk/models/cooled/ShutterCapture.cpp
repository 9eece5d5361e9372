// The capture designs of the ORQK12 and ORQK13 cameras, as data on the shared loops.
//
// ORQK12: streaming stops with request 0xAA and FPGA register 0 bit 4 alone (the sensor is left as
// it is) and starts with request 0xA9 and the sensor's restart through register 0x3000 (6, then
// 0). A long exposure holds FPGA register 11 bit 0 for its whole length, waited in 100 ms steps,
// with the late-phase bit 4 of register 11 from the ninth step on a camera with frame memory or a
// USB 3 host. The camera bins 2 x 2 at hardware bins 2 and 4, so a frame is GetFrameBytes long.
//
// ORQK13: the sensor's operating state (register 0x0000) is 1 while stopped and 0 while it runs,
// with 0x0001 = 0x11 after a 20 ms settle; FPGA register 0 bit 4 holds the data back around both.
// A long exposure is gated through FPGA registers 11 (bit 0 the exposure, bit 4 its late phase on
// a camera with frame memory or a USB 3 host) and 25 (bit 0 its long phase), with the sensor held
// in state 0x10 and the wait timed by the thread in 10 ms steps. The thread also ends long-exposure
// mode itself once the exposure dropped below the camera's threshold.
//
// The trigger threads read one whole frame per trigger with their design's stream steps.
#include <algorithm>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/cooled/K12Camera.h"
#include "sdk/models/cooled/K13Camera.h"

namespace orq::cooled {

namespace {

using capture::Step;
using capture::When;

// What the two designs do differently.
struct DesignRow {
    bool logWithId;
    capture::Sequence stopAtStart, stopAtEnd, startStream;
    capture::Sequence longOpen;
    std::span<const capture::TimedStep> longDuring;
    capture::Sequence longClose;
    int32_t shortPreStopMs;  // the short sleep ends this much before the exposure
    uint32_t stepMs;         // wait step of longer exposures
    uint32_t failedChunkWaitMs;
};

// ---- ORQK12 --------------------------------------------------------------------------------------
constexpr Step kK12StopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}};
constexpr Step kK12StopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Request, 0xAA}};
constexpr Step kK12StartStream[] = {{Step::Request, 0xA9}, {Step::Sensor, 0x3000, 6}, {Step::Sleep, 2},
                                    {Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::ClearBit, 0, 4}};

constexpr Step kK12LongOpen[] = {{Step::SetBit, 11, 0}};
constexpr capture::TimedStep kK12LongDuring[] = {{8, {Step::SetBit, 11, 4, When::WithDDROrUsb3}}};
constexpr Step kK12LongClose[] = {{Step::ClearBit, 11, 4, When::WithDDROrUsb3}, {Step::ClearBit, 11, 0}};

// Up to one second: one sleep of the whole exposure; longer: 100 ms steps to its end. After a
// failed wait the next chunk is only tested.
constexpr DesignRow kK12Row{.logWithId = false,
                            .stopAtStart = kK12StopAtStart,
                            .stopAtEnd = kK12StopAtEnd,
                            .startStream = kK12StartStream,
                            .longOpen = kK12LongOpen,
                            .longDuring = kK12LongDuring,
                            .longClose = kK12LongClose,
                            .shortPreStopMs = 0,
                            .stepMs = 100,
                            .failedChunkWaitMs = 0};

// ---- ORQK13 --------------------------------------------------------------------------------------
constexpr Step kK13StopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x0000, 1}};
constexpr Step kK13StopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x0000, 1}, {Step::Request, 0xAA}};
constexpr Step kK13StartStream[] = {{Step::Request, 0xA9},
                                    {Step::Sensor, 0x0000, 0},
                                    {Step::Sleep, 20},
                                    {Step::Sensor, 0x0001, 0x11},
                                    {Step::ClearBit, 0, 4}};

// The exposure opens with FPGA 11 bit 0, the sensor in its exposing state 0x10 and, 50 ms later,
// FPGA 25 bit 0; it closes in the reverse order with the settles the sensor needs.
constexpr Step kK13LongOpen[] = {
    {Step::SetBit, 11, 0}, {Step::Sensor, 0x0000, 0x10}, {Step::Sleep, 50}, {Step::SetBit, 25, 0}};
constexpr capture::TimedStep kK13LongDuring[] = {{80, {Step::SetBit, 11, 4, When::WithDDROrUsb3}}};
constexpr Step kK13LongClose[] = {{Step::ClearBit, 25, 0},
                                  {Step::Sleep, 150},
                                  {Step::Sensor, 0x0000, 0},
                                  {Step::Sleep, 200},
                                  {Step::ClearBit, 11, 4, When::WithDDROrUsb3},
                                  {Step::ClearBit, 11, 0}};

constexpr uint32_t kK13LongChunkWaitMs = 200, kK13ChunkWaitMs = 100;

// Up to one second: one sleep of the exposure less 400 ms; longer: 10 ms steps to its end.
constexpr DesignRow kK13Row{.logWithId = true,
                            .stopAtStart = kK13StopAtStart,
                            .stopAtEnd = kK13StopAtEnd,
                            .startStream = kK13StartStream,
                            .longOpen = kK13LongOpen,
                            .longDuring = kK13LongDuring,
                            .longClose = kK13LongClose,
                            .shortPreStopMs = 400,
                            .stepMs = 10,
                            .failedChunkWaitMs = 1};

// ---- The designs and policies -------------------------------------------------------------------

constexpr uint32_t kPendingGraceMs = 10;

capture::CaptureDesign MakeDesign(const DesignRow &row) {
    capture::CaptureDesign d;
    d.firstFrameAfterLongModeLeftOut = true;
    d.logWithId = row.logWithId;
    d.stopAtStart = row.stopAtStart;
    d.stopAtEnd = row.stopAtEnd;
    d.startStream = row.startStream;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = row.longOpen;
    le.waitLine = true;
    // Exposures up to one second sleep once.
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = row.shortPreStopMs;
    le.preStopMs = 0;
    le.stepMs = row.stepMs;
    le.during = row.longDuring;
    le.close = row.longClose;
    le.firstWaitMs = 1000;
    le.singleBuffer = true;
    // Without frame memory a long exposure's frame runs on the line that holds it, and is read out
    // at that line's pace.
    d.waitsCoverReadout = true;
    d.failedChunkWaitMs = row.failedChunkWaitMs;
    // A chunk whose wait ran out with its read still pending gets 10 ms more before its read is
    // given up: one that arrives just after its time-out is kept, not turned into a short frame.
    d.pendingGraceMs = kPendingGraceMs;
    // A re-sent frame with wrong marks counts toward the three reloads of an exposure, so a
    // memory that keeps sending a bad frame cannot hold the thread in reloads.
    d.badReloadCounts = true;
    d.resetSettleMs = 100;
    d.restartGapMs = 10;
    d.autoBandwidthStep = true;
    return d;
}

const capture::CaptureDesign &K12Design() {
    static const capture::CaptureDesign d = MakeDesign(kK12Row);
    return d;
}

const capture::CaptureDesign &K13Design() {
    static const capture::CaptureDesign d = MakeDesign(kK13Row);
    return d;
}


// The trigger thread stops and starts the stream as the capture thread does.
capture::TriggerDesign TriggerDesignOf(const capture::CaptureDesign &d) {
    capture::TriggerDesign t;
    t.stopAtStart = d.stopAtStart;
    t.startStream = d.startStream;
    t.stopAtEnd = d.stopAtEnd;
    return t;
}

const capture::TriggerDesign &K12TriggerDesign() {
    static const capture::TriggerDesign d = TriggerDesignOf(K12Design());
    return d;
}

const capture::TriggerDesign &K13TriggerDesign() {
    static const capture::TriggerDesign d = TriggerDesignOf(K13Design());
    return d;
}

class ShutterPolicy : public capture::CapturePolicy {
public:
    ShutterPolicy(const capture::CaptureDesign &d, const ShutterState &s) : CapturePolicy(d), state_(s) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return state_.PipeFrameBytes(cam); }

private:
    const ShutterState &state_;
};

class ShutterTriggerPolicy final : public capture::TriggerPolicy {
public:
    ShutterTriggerPolicy(const capture::TriggerDesign &d, const ShutterState &s) : TriggerPolicy(d), state_(s) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return state_.PipeFrameBytes(cam); }

private:
    const ShutterState &state_;
};

class K13Policy final : public ShutterPolicy {
public:
    explicit K13Policy(const K13State &s) : ShutterPolicy(K13Design(), s), state_(s) {}

    // A later chunk waits at most 100 ms (200 ms after a long exposure); after a failed wait
    // the next chunk is only polled briefly.
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t, int) const override {
        if (!waitOk) return design.failedChunkWaitMs;
        return longExp ? kK13LongChunkWaitMs : std::min(prevMs, kK13ChunkWaitMs);
    }

    void AfterLongRead(capture::CaptureContext &ctx) const override {
        LeaveLongModeBelowThreshold(ctx);
        CapturePolicy::AfterLongRead(ctx);
    }
    // A stop that cut a long pass short skipped its end of the mode: the next capture must not
    // begin with a long exposure the exposure no longer asks for.
    void OnThreadEnd(capture::CaptureContext &ctx) const override { LeaveLongModeBelowThreshold(ctx); }

private:
    void LeaveLongModeBelowThreshold(capture::CaptureContext &ctx) const {
        CCameraBase &cam = ctx.cam;
        if (!cam.bLongExpMode || cam.lExpTime.load() >= state_.lLongExpThreshold.load()) return;
        ctx.Log("-----Exit long exp mode\n");
        cam.SetFPGARegBit(0, 7, false);
        cam.SetFPGARegBit(0, 6, false);
        cam.bLongExpMode = false;
        // The sensor was left at the frame of the long exposure: program the short one, so
        // the next frames are not exposed for a whole frame time.
        cam.SetExp(cam.lExpTime.load(), cam.bAutoExp.load());
    }

    const K13State &state_;
};

void RunTrigger(std::atomic<bool> *running, CCameraBase *cam, const ShutterState *state,
                const capture::TriggerDesign &design) {
    if (!state) return;
    const ShutterTriggerPolicy policy(design, *state);
    capture::RunTriggerCapture(*cam, running, policy);
}

}  // namespace

void K12WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const K12State *state = K12StateOf(cam);
    if (!state) return;
    const ShutterPolicy policy(K12Design(), *state);
    capture::RunCapture(*cam, running, policy);
}

void K12TriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    RunTrigger(running, cam, K12StateOf(cam), K12TriggerDesign());
}

void K13WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const K13State *state = K13StateOf(cam);
    if (!state) return;
    const K13Policy policy(*state);
    capture::RunCapture(*cam, running, policy);
}

void K13TriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    RunTrigger(running, cam, K13StateOf(cam), K13TriggerDesign());
}

}  // namespace orq::cooled

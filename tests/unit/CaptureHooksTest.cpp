// The capture engine's design data and hooks on a simulated camera: register steps and their
// conditions, the waits of a long exposure and the changes made at their marks, the FPGA
// synchronisation, chunk polls, hooks in their places, and frames of the largest sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/unit/CaptureTestSupport.h"
#include "tests/unit/ExposureRecorder.h"

namespace orq::test {
namespace {

using capture::CaptureContext;
using capture::CapturePolicy;
using capture::Sequence;
using capture::StreamPoint;
using capture::TimedStep;
using capture::When;
using sim::RegisterSpace;
using sim::RegisterWrite;

uint32_t Elapsed(uint32_t since) { return platform::GetTickCount32() - since; }

// Milliseconds from the first write that matches `from` to the first later one that matches `to`;
// -1 when either is missing.
template <class From, class To>
long MsBetween(const std::vector<RegisterWrite> &trace, From from, To to) {
    for (size_t i = 0; i < trace.size(); ++i) {
        if (!from(trace[i])) continue;
        for (size_t j = i + 1; j < trace.size(); ++j)
            if (to(trace[j]))
                return static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(trace[j].time - trace[i].time).count());
        return -1;
    }
    return -1;
}

auto FpgaBitWrite(uint16_t reg, int bit, bool on) {
    return [=](const RegisterWrite &w) {
        return w.space == RegisterSpace::Fpga && w.reg == reg && (((w.value >> bit) & 1) != 0) == on;
    };
}
auto SensorWrite(uint16_t reg, uint16_t value) {
    return [=](const RegisterWrite &w) { return w.space != RegisterSpace::Fpga && w.reg == reg && w.value == value; };
}

// ---- Register steps ------------------------------------------------------------------------------

TEST(CaptureSteps, EveryOperationReachesTheCameraAndConditionsFollowDdrAndHost) {
    EngineRig rig(64, 48);
    ASSERT_TRUE(rig.opened);
    EngineCamera &cam = *rig.cam;
    rig.simCam->SetFpgaRegister(50, 0x0F);
    rig.simCam->SetSensorRegister(0x3100, 0x81);
    static constexpr capture::Step kAll[] = {
        {Step::Request, 0xA9},
        {Step::SetBit, 50, 6},
        {Step::ClearBit, 50, 0},
        {Step::Fpga, 51, 0x5A},
        {Step::Sensor, 0x3101, 0x22},
        {Step::Sensor16, 0x60, 0x3C40},
        {Step::SensorSetBit, 0x3100, 2},
        {Step::SensorClearBit, 0x3100, 7},
        {Step::Sleep, 1},
        {.op = Step::Log, .text = "step line\n"},
    };
    LogCapture log;
    rig.simCam->ClearWriteTrace();
    capture::RunSequence(cam, kAll, "StepTest");
    EXPECT_EQ(rig.simCam->FpgaRegister(50), 0x4E);
    EXPECT_EQ(rig.simCam->FpgaRegister(51), 0x5A);
    EXPECT_EQ(rig.simCam->SensorRegister(0x3101), 0x22);
    EXPECT_EQ(rig.simCam->SensorRegister(0x60), 0x3C40);
    EXPECT_EQ(rig.simCam->SensorRegister(0x3100), 0x05);  // 0x81 | bit 2, without bit 7
    EXPECT_TRUE(rig.simCam->Streaming());
    EXPECT_TRUE(log.Contains("StepTest]: step line"));

    struct CondCase {
        bool ddr, usb3;
        bool always, withDdr, withoutDdr, ddrOrUsb3;
    };
    const CondCase cases[] = {
        {true, false, true, true, false, true},
        {false, false, true, false, true, false},
        {false, true, true, false, true, true},
        {true, true, true, true, false, true},
    };
    static constexpr capture::Step kConditional[] = {
        {Step::Fpga, 60, 1, When::Always},
        {Step::Fpga, 61, 1, When::WithDDR},
        {Step::Fpga, 62, 1, When::WithoutDDR},
        {Step::Fpga, 63, 1, When::WithDDROrUsb3},
    };
    for (const CondCase &c : cases) {
        for (uint8_t r = 60; r <= 63; ++r) rig.simCam->SetFpgaRegister(r, 0);
        cam.bDDR = c.ddr;
        cam.bUSB3Host = c.usb3;
        capture::RunSequence(cam, kConditional);
        EXPECT_EQ(rig.simCam->FpgaRegister(60), c.always ? 1 : 0) << c.ddr << c.usb3;
        EXPECT_EQ(rig.simCam->FpgaRegister(61), c.withDdr ? 1 : 0) << c.ddr << c.usb3;
        EXPECT_EQ(rig.simCam->FpgaRegister(62), c.withoutDdr ? 1 : 0) << c.ddr << c.usb3;
        EXPECT_EQ(rig.simCam->FpgaRegister(63), c.ddrOrUsb3 ? 1 : 0) << c.ddr << c.usb3;
    }
}

// ---- A recording design ---------------------------------------------------------------------------

// A design that records where its hooks ran, and whose hooks tests can bend.
class HookPolicy final : public CapturePolicy {
public:
    explicit HookPolicy(const capture::CaptureDesign &d) : CapturePolicy(d) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        return static_cast<uint32_t>(int64_t{cam.iWidth} * cam.iBin * cam.iHeight * cam.iBin * (cam.b16Bit ? 2 : 1));
    }
    void OnThreadStart(CaptureContext &) const override { Note("start"); }
    void StopStream(CaptureContext &ctx, StreamPoint at) const override {
        Note(at == StreamPoint::ThreadStart ? "stop@start" : at == StreamPoint::Reset ? "stop@reset" : "stop@end");
        CapturePolicy::StopStream(ctx, at);
    }
    void StartStream(CaptureContext &ctx, StreamPoint at) const override {
        Note(at == StreamPoint::ThreadStart ? "stream@start" : "stream@reset");
        CapturePolicy::StartStream(ctx, at);
    }
    void OnThreadEnd(CaptureContext &) const override { Note("end"); }
    void OnPassStart(CaptureContext &) const override {
        Note("pass");
        if (onPass) onPass();
    }
    int32_t FramePeriodUs(CaptureContext &ctx) const override {
        return periodUs ? periodUs : CapturePolicy::FramePeriodUs(ctx);
    }
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t frameUs, int chunks) const override {
        if (pollLaterChunks) return 0;
        return CapturePolicy::NextChunkWaitMs(prevMs, waitOk, longExp, frameUs, chunks);
    }
    void AfterCollect(CaptureContext &ctx) const override {
        Note("collected");
        lastPeriodUs = ctx.frameUs;
    }
    bool SynchroniseExposure(CaptureContext &ctx) const override {
        if (onSync) onSync();
        return CapturePolicy::SynchroniseExposure(ctx);
    }
    uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        Note("long");
        longFirstWaitMs = firstWaitMs;
        return CapturePolicy::RunLongExposure(ctx, expUs, firstWaitMs);
    }

    std::vector<std::string> Notes() const {
        std::lock_guard<std::mutex> lk(m);
        return notes;
    }

    std::function<void()> onPass;
    std::function<void()> onSync;
    int32_t periodUs = 0;
    bool pollLaterChunks = false;
    mutable std::atomic<int32_t> lastPeriodUs{0};
    mutable std::atomic<uint32_t> longFirstWaitMs{0};

private:
    void Note(const char *what) const {
        std::lock_guard<std::mutex> lk(m);
        if (notes.empty() || notes.back() != what) notes.emplace_back(what);  // repeats fold
    }
    mutable std::mutex m;
    mutable std::vector<std::string> notes;
};

// An engine camera whose thread runs the recording design.
class HookCamera : public EngineCamera {
public:
    explicit HookCamera(const Options &opt) : EngineCamera(opt), hooks(design) {
        WorkingThr.SetFunc(&HookCamera::HookBody);
    }
    static void HookBody(std::atomic<bool> *running, void *arg) {
        auto *cam = static_cast<HookCamera *>(arg);
        capture::RunCapture(*cam, running, cam->hooks);
    }
    // Long-exposure mode as a driver's SetExp sets it, for any exposure: the engine times the
    // exposure and the camera holds the frame until the exposure ends.
    void LongMode(uint64_t us) {
        SetFPGARegBit(0, 6, true);
        SetFPGARegBit(0, 7, true);
        bLongExpMode = true;
        lExpTime = us;
    }

    HookPolicy hooks;
};

// The design is shaped by each test before the camera opens.
struct HookRig : SimCameraRig<HookCamera> {
    using SimCameraRig::SimCameraRig;
    bool Open() { return cam->Open(); }
};

TEST(CaptureHooks, RunInTheirPlacesAroundASnap) {
    HookRig rig;
    rig.cam->hooks.periodUs = 123456;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(3000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    EXPECT_EQ(rig.cam->hooks.Notes(),
              (std::vector<std::string>{"start", "stop@start", "stream@start", "pass", "collected", "stop@end", "end"}));
    EXPECT_EQ(rig.cam->hooks.lastPeriodUs, 123456);
}

TEST(CaptureHooks, EmptyReadRecoveryStopsAndStartsTheStreamThroughTheHooks) {
    HookRig rig;
    rig.cam->design.emptyReadsBeforeReset = 2;  // the reads pending across a reset come back empty once
    rig.cam->design.resetSettleMs = 5;
    ASSERT_TRUE(rig.Open());
    rig.simCam->InjectFrameFault(sim::FrameFault::Empty, 2);
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(false));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.cam->ReadFrame(frame));
    rig.cam->Stop();
    const auto notes = rig.cam->hooks.Notes();
    EXPECT_NE(std::find(notes.begin(), notes.end(), "stop@reset"), notes.end());
    EXPECT_NE(std::find(notes.begin(), notes.end(), "stream@reset"), notes.end());
    EXPECT_EQ(rig.simCam->Stats().deviceResets, 1u);
    EXPECT_TRUE(log.Contains("no frame more than 5, reset!"));
}

// The begin line before the stream stop, lines under the design's label without the camera's ID.
TEST(CaptureHooks, LabelAndLineOrderAreDesignData) {
    HookRig rig;
    rig.cam->design.label = "OwnLoop";
    rig.cam->design.logWithId = false;
    rig.cam->design.beginLineFirst = true;
    static constexpr capture::Step kStopWithLine[] = {{.op = Step::Log, .text = "stopping\n"}, {Step::Request, 0xAA}};
    rig.cam->design.stopAtStart = kStopWithLine;
    ASSERT_TRUE(rig.Open());
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(3000));
    const auto lines = log.Lines();
    const auto at = [&](const std::string &text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto begin = at("[OwnLoop]: working thread begin!\n");
    const auto stop = at("[OwnLoop]: stopping\n");
    ASSERT_LT(begin, static_cast<long>(lines.size()));
    ASSERT_LT(stop, static_cast<long>(lines.size()));
    EXPECT_LT(begin, stop);
    EXPECT_EQ(at("[OwnLoop]: snap: EXP_SUCCESS\n") < static_cast<long>(lines.size()), true);
}

// Later chunks polled with 0 ms find their reads complete: the frame is whole, no wait failed.
TEST(CaptureHooks, ZeroMillisecondWaitPollsACompletedRead) {
    HookRig rig(1024, 1536);  // 1.5 MiB at 8 bits: two chunks
    rig.cam->hooks.pollLaterChunks = true;
    ASSERT_TRUE(rig.Open());
    // The whole first frame is in its reads before the first wait.
    rig.cam->hooks.onPass = [&rig] { rig.simCam->WaitForFramesSent(1, 5000); };
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(3000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    EXPECT_FALSE(log.Contains("wait for xfer error"));
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.cam->ReadFrame(frame, 0));
    EXPECT_TRUE(MatchesPattern(frame, 1024, 1536, false, FrameCounterOf(frame)));
}

// ---- Long-exposure waits and their marks -------------------------------------------------------

// 11 bit 0 opens and closes the exposure; marks set other bits on the way.
constexpr capture::Step kOpen[] = {{Step::SetBit, 11, 0}};
constexpr capture::Step kClose[] = {{Step::ClearBit, 11, 0}};
constexpr TimedStep kMarks[] = {
    {2, {Step::SetBit, 25, 0}},                       // two changes at one step mark
    {2, {Step::Sensor, 0x305D, 0x33}},
    {300, {Step::SetBit, 11, 4}, true},               // after 300 ms
    {1000000, {Step::SetBit, 11, 5}, true},           // never reached
};

struct WaitCase {
    const char *name;
    bool counted;
    uint32_t stepMs;
    uint32_t preStopMs;
    int32_t countOffsetMs, countAdjust;
    uint64_t expUs;
    long minOpenMs, maxOpenMs;   // how long 11 bit 0 stays set
    long stepMarkMs;             // when the step-2 marks come, after 11 bit 0
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class LongWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(LongWaits, EndAtTheirTargetAndRunTheirMarks) {
    const WaitCase &c = GetParam();
    HookRig rig;
    capture::CaptureDesign &d = rig.cam->design;
    d.longExposure.open = kOpen;
    d.longExposure.close = kClose;
    d.longExposure.during = kMarks;
    d.longExposure.shortMaxMs = 100;
    d.longExposure.counted = c.counted;
    d.longExposure.stepMs = c.stepMs;
    d.longExposure.preStopMs = c.preStopMs;
    d.longExposure.countOffsetMs = c.countOffsetMs;
    d.longExposure.countAdjust = c.countAdjust;
    d.longExposure.waitLine = true;
    ASSERT_TRUE(rig.Open());
    rig.cam->LongMode(c.expUs);
    rig.simCam->ClearWriteTrace();
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(5000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS) << c.name;
    const auto trace = rig.simCam->WriteTrace();
    // The waits end by the tick count, which moves in whole ms: a mark or an end may come up to
    // 1 ms before its time as the trace measures it.
    constexpr long kTickMs = 1;
    const long open = MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 0, false));
    EXPECT_GE(open, c.minOpenMs - kTickMs) << c.name;
    // Upper bounds with a slack for a loaded machine, stretched like every deadline.
    const long slack = static_cast<long>(orq::test::Deadline(1000));
    EXPECT_LE(open, c.maxOpenMs + slack) << c.name;
    const long step = MsBetween(trace, FpgaBitWrite(11, 0, true), SensorWrite(0x305D, 0x33));
    EXPECT_GE(step, c.stepMarkMs - kTickMs) << c.name;
    EXPECT_LT(step, c.stepMarkMs + slack) << c.name;
    EXPECT_GE(MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(25, 0, true)), c.stepMarkMs - kTickMs) << c.name;
    EXPECT_GE(MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 4, true)), 300 - kTickMs) << c.name;
    EXPECT_EQ(MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 5, true)), -1) << c.name;
    EXPECT_EQ(rig.simCam->SensorRegister(0x305D), 0x33);
    EXPECT_TRUE(log.Contains("wait:1000"));
    EXPECT_TRUE(log.Contains("Begin long exp " + std::to_string(c.expUs / 1000)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongWaits,
    ::testing::Values(
        // Timed: 100 ms steps until 600 - 100 ms have passed, then one more step.
        WaitCase{"Timed", false, 100, 100, 0, 0, 600000, 500, 700, 200},
        // Counted: (600 + 100) / 100 - 2 = 5 steps of 100 ms.
        WaitCase{"Counted", true, 100, 0, 100, -2, 600000, 500, 600, 200}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LongWaitsDirect, ShortBranchSleepsOnceAndCountedRemainderFollowsABreak) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign le;
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = 150;
    // The short branch: one sleep of ms - 150.
    rig.cam->lExpTime = 200000;
    uint32_t start = platform::GetTickCount32();
    EXPECT_TRUE(capture::WaitLongExposure(ctx, le, 200000));
    EXPECT_GE(Elapsed(start), 45u);
    // A pre-stop longer than the exposure does not wait at all: the wait it computes is 0, not
    // negative (which would wrap to weeks).
    le.shortPreStopMs = 500;
    EXPECT_EQ(capture::LongExposureWaitMs(200000, le.minMs, 500), 0u);
    start = platform::GetTickCount32();
    EXPECT_TRUE(capture::WaitLongExposure(ctx, le, 200000));
    EXPECT_LT(Elapsed(start), orq::test::Deadline(1000));

    // Counted, cut short by an exposure change: the interrupted steps run, the remainder is
    // still slept.
    static constexpr capture::Step kInterrupted[] = {{Step::Fpga, 70, 7}};
    le.shortMaxMs = 100;
    le.counted = true;
    le.stepMs = 50;
    le.countOffsetMs = -1000;
    le.countRemainder = true;
    le.interrupted = kInterrupted;
    rig.cam->lExpTime = 1130001;  // differs from the exposure waited for
    start = platform::GetTickCount32();
    EXPECT_FALSE(capture::WaitLongExposure(ctx, le, 1130000));  // (1130 - 1000) / 50 = 2 steps
    EXPECT_GE(Elapsed(start), 30u);  // the rest, 30 ms, after the break
    EXPECT_EQ(rig.simCam->FpgaRegister(70), 7);
}

// Slices over a span: a stop and an exposure change each log their own line (the stop with the
// slices slept), and a span of 0 or less sleeps neither a slice nor a rest.
TEST(LongWaitsDirect, SlicesLogTheirBreakAndANonPositiveSpanWaitsNothing) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign le;
    le.stepMs = 20;
    le.countRemainder = true;
    le.stopBreakLine = "long break %d\n";
    le.exposureBreakLine = "long break exp\n";
    LogCapture log;

    rig.cam->lExpTime = 2000001;  // another exposure than the one waited for
    EXPECT_FALSE(capture::WaitLongSlices(ctx, le, 2000000, 45));
    EXPECT_TRUE(log.Contains("long break exp"));

    rig.cam->lExpTime = 2000000;
    running = false;
    EXPECT_FALSE(capture::WaitLongSlices(ctx, le, 2000000, 45));
    EXPECT_TRUE(log.Contains("long break 0"));

    running = true;
    for (int64_t span : {int64_t{0}, int64_t{-1}, int64_t{-4000000000}}) {
        const uint32_t start = platform::GetTickCount32();
        EXPECT_TRUE(capture::WaitLongSlices(ctx, le, 2000000, span)) << span;
        EXPECT_LT(Elapsed(start), orq::test::Deadline(1000)) << span;
    }
}

TEST(LongWaitsDirect, ClippedLastStepEndsAtTheTargetNotAWholeStepLater) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign le;
    le.shortMaxMs = 100;
    le.preStopMs = 0;
    le.stepMs = 5000;  // one step far longer than the exposure
    le.clipLastStep = true;
    rig.cam->lExpTime = 300000;
    const uint32_t start = platform::GetTickCount32();
    EXPECT_TRUE(capture::WaitLongExposure(ctx, le, 300000));
    EXPECT_GE(Elapsed(start), 299u);
    EXPECT_LT(Elapsed(start), 5000u);  // a whole step would have slept 5 s
}

// Every exposure wait ends by the clock: on a busy host, whose sleeps all overrun (here by 10 % and
// 5 ms, under the thread's test clock), a wait that counted its sleeps would hold 2.5 s for about
// 4 s; each wait here lasts its span and at most a fraction of its last sleep more, whatever its
// count of steps. On an idle host it lasts its span exactly.
TEST(LongWaitsDirect, EveryWaitEndsByTheClockWhateverItsSleepsOverran) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign counted;  // 500 ms steps and the rest
    counted.shortMaxMs = 100;
    counted.counted = true;
    counted.stepMs = 500;
    counted.countRemainder = true;
    capture::LongExposureDesign held;  // held from the gate, in 500 ms steps above a second
    held.shortMaxMs = 1000;
    held.minMs = 0;
    held.stepMs = 500;
    held.heldFromGate = true;
    held.gateCloseMs = 0;
    constexpr uint64_t kExpUs = 2730000;
    rig.cam->lExpTime = kExpUs;
    struct Case {
        const char *name;
        uint32_t spanMs;
        std::function<void()> wait;
    };
    const Case cases[] = {
        {"sleep", 2500, [&] { capture::SleepWhileRunning(ctx, 2500); }},
        {"slices", 2500, [&] { capture::SleepExposureSlices(ctx, kExpUs, 5, 500); }},
        // The end is fixed at a tick before the slices begin (the gate opened, then 300 ms passed).
        {"slices from an earlier tick", 2530,
         [&] {
             const uint32_t from = platform::GetTickCount32();
             platform::SleepMs(300);
             capture::SleepExposureSlicesUntil(ctx, kExpUs, from, 2530, 500);
         }},
        {"counted slices and rest", 2730, [&] { capture::WaitLongSlices(ctx, counted, kExpUs, 2730); }},
        {"counted exposure", 2730, [&] { capture::WaitLongExposure(ctx, counted, kExpUs); }},
        {"held exposure", 2730,
         [&] {
             ctx.NoteGateOpened();
             capture::WaitLongExposure(ctx, held, kExpUs);
         }},
        {"held single sleep", 900,
         [&] {
             ctx.NoteGateOpened();
             capture::WaitLongExposure(ctx, held, 900000);
         }},
    };
    struct Host {
        const char *name;
        double stretch;
        uint32_t extraMs, lateMs;
    };
    for (const Host &host : {Host{"idle", 1.0, 0, 0}, Host{"busy", 1.1, 5, capture::kStopTestMs / 10 + 5}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(host.name) + " host, " + c.name);
            platform::ThreadTestClock clock(100000, host.stretch, host.extraMs);
            const uint32_t start = platform::GetTickCount32();
            c.wait();
            const uint32_t took = platform::GetTickCount32() - start;
            EXPECT_GE(took, c.spanMs);
            EXPECT_LE(took, c.spanMs + host.lateMs);
        }
    }
}

// The marks of a stepped wait come by the clock: on a busy host whose 10 ms steps each take 25 ms
// (under the thread's test clock), a wait that reckoned its marks by the steps it counted would
// end (at 1275 ms, some 51 steps in) before its marks of steps 60 and 80; each comes at the first
// step that begins at or after its time instead, never before it. A mark whose step begins after
// the wait's end never comes on a busy host, and on an idle one as before.
TEST(LongWaitsDirect, StepMarksComeByTheClockWhateverItsSleepsOverran) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    capture::CaptureContext ctx(*rig.cam, running, rig.cam->design);
    static constexpr TimedStep kStepMarks[] = {
        {60, {Step::Log, 0, 0, When::Always, "mark 60\n"}},
        {80, {Step::Log, 0, 0, When::Always, "mark 80\n"}},
        {129, {Step::Log, 0, 0, When::Always, "mark 129\n"}},  // begins after the end
    };
    capture::LongExposureDesign timed;  // 10 ms steps until 1500 - 225 ms have passed
    timed.stepMs = 10;
    timed.preStopMs = 225;
    timed.during = kStepMarks;
    capture::LongExposureDesign counted = timed;  // (1500 - 225) / 10 = 127 counted steps
    counted.counted = true;
    counted.countOffsetMs = -225;
    constexpr uint64_t kExpUs = 1500000;
    rig.cam->lExpTime = kExpUs;
    struct Case {
        const char *name;
        const capture::LongExposureDesign *le;
    };
    struct Host {
        const char *name;
        double stretch;
    };
    for (const Host &host : {Host{"idle", 1.0}, Host{"busy", 2.5}}) {
        for (const Case &c : {Case{"timed", &timed}, Case{"counted", &counted}}) {
            SCOPED_TRACE(std::string(host.name) + " host, " + c.name);
            platform::ThreadTestClock clock(100000, host.stretch);
            const uint32_t start = platform::GetTickCount32();
            std::vector<std::pair<std::string, uint32_t>> marks;
            {
                LogCapture log(true, [&](const std::string &line) {
                    for (const char *m : {"mark 60", "mark 80", "mark 129"})
                        if (line.find(m) != std::string::npos) marks.emplace_back(m, platform::GetTickCount32() - start);
                });
                capture::WaitLongExposure(ctx, *c.le, kExpUs);
            }
            ASSERT_EQ(marks.size(), 2u);
            EXPECT_EQ(marks[0].first, "mark 60");
            EXPECT_GE(marks[0].second, 600u);
            EXPECT_LT(marks[0].second, 600u + 25u);
            EXPECT_EQ(marks[1].first, "mark 80");
            EXPECT_GE(marks[1].second, 800u);
            EXPECT_LT(marks[1].second, 800u + 25u);
        }
    }
}

// A held design keeps the gate open for the exposure: the pauses after the gate opened and those
// of the close before it falls count into it, in the short sleep and in the stepped wait (the
// pause after the gate has fallen does not); fixed steps longer than the exposure wait nothing.
constexpr capture::Step kHeldOpen[] = {{Step::SetBit, 11, 0}, {Step::Sleep, 150}};
constexpr capture::Step kHeldClose[] = {
    {Step::Sleep, 60}, {Step::Sleep, 60}, {Step::ClearBit, 11, 0}, {Step::Sleep, 200}};
constexpr TimedStep kHeldMarks[] = {{2, {Step::SetBit, 25, 0}}, {4, {Step::SetBit, 11, 4}}};
static_assert(capture::PauseMs(kHeldClose) == 120 && capture::PauseMs(kHeldOpen) == 150);

struct HeldCase {
    const char *name;
    uint64_t expUs;
    long heldMs;     // how long 11 bit 0 stays set
    bool stepMark;   // the mark of step 2 comes (step 4 lies beyond every wait here)
};
void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

class HeldWaits : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldWaits, CountTheFixedStepsIntoTheExposure) {
    const HeldCase &c = GetParam();
    HookRig rig;
    capture::LongExposureDesign &le = rig.cam->design.longExposure;
    le.open = kHeldOpen;
    le.close = kHeldClose;
    le.during = kHeldMarks;
    le.shortMaxMs = 400;
    le.minMs = 0;
    le.stepMs = 100;
    le.preStopMs = 1000;       // not used by a held wait
    le.shortPreStopMs = 1000;
    le.heldFromGate = true;
    ASSERT_TRUE(rig.Open());
    rig.cam->LongMode(c.expUs);
    rig.simCam->ClearWriteTrace();
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(5000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    const auto trace = rig.simCam->WriteTrace();
    const long held = MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 0, false));
    EXPECT_GE(held, c.heldMs - 2);
    // The close's sleeps may overrun on a busy host; its 120 ms of pauses, were they not counted
    // into the exposure, would pass this bound (in the optimised build). A host that did not run
    // the thread at its time held the gate that much longer.
    const long hostDelayMs = static_cast<long>(rig.simCam->GateHostDelay().count() / 1000 + 1);
    EXPECT_LE(held, c.heldMs + static_cast<long>(orq::test::Deadline(100)) + hostDelayMs);
    // The mark comes at its step's start: 200 ms into the wait, less the millisecond a clock of
    // whole milliseconds may take off each of the two steps before it.
    EXPECT_EQ(MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(25, 0, true)) >= 150 + 200 - 2, c.stepMark);
    EXPECT_EQ(MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 4, true)), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldWaits,
    ::testing::Values(
        // 600 - 150 - 120 = 330 ms of wait: steps of 100, 100, 100 and 30 ms.
        HeldCase{"Stepped", 600000, 600, true},
        // One sleep of 300 - 150 - 120 = 30 ms.
        HeldCase{"Short", 300000, 300, false},
        // The fixed steps alone last 270 ms: no wait at all.
        HeldCase{"FixedStepsLonger", 200000, 270, false}),
    [](const auto &info) { return std::string(info.param.name); });

// On a busy host, whose sleeps all overrun (here by half and 20 ms, under the thread's test clock),
// the pauses of a held close end by the clock: the gate falls at most the overrun of one pause
// after the exposure's end, not after the overruns of every pause, and a pause that ends too late
// to be of use is cut rather than slept whole; the pause after the gate's fall is the design's own.
TEST(HeldClose, PausesBeforeTheGateFallEndByTheClock) {
    HookRig rig;
    ASSERT_TRUE(rig.Open());
    std::atomic<bool> running{true};
    CaptureContext ctx(*rig.cam, running, rig.cam->design);
    capture::LongExposureDesign le;
    le.open = kHeldOpen;
    le.close = kHeldClose;
    le.shortMaxMs = 400;
    le.minMs = 0;
    le.stepMs = 100;
    le.heldFromGate = true;
    constexpr uint64_t kExpUs = 600000;
    rig.cam->lExpTime = kExpUs;
    platform::ThreadTestClock clock(100000, 1.5, 20);
    rig.simCam->ClearWriteTrace();
    ctx.Run(le.open);
    ASSERT_TRUE(capture::WaitLongExposure(ctx, le, kExpUs));
    capture::RunGateClose(ctx, le, {le.close});
    const uint32_t closeEnded = platform::GetTickCount32();
    const auto trace = rig.simCam->WriteTrace();
    const long held = MsBetween(trace, FpgaBitWrite(11, 0, true), FpgaBitWrite(11, 0, false));
    EXPECT_GE(held, 600);
    // One pause of the close (60 ms at most) overruns by at most 50 ms; the two, slept whole, would
    // hold the gate 220 ms past the wait's end.
    EXPECT_LE(held, 600 + 50);
    // The 200 ms after the fall are slept whole (and overrun).
    ASSERT_FALSE(trace.empty());
    const auto fell = std::find_if(trace.begin(), trace.end(), FpgaBitWrite(11, 0, false));
    ASSERT_NE(fell, trace.end());
    const auto fellMs = std::chrono::duration_cast<std::chrono::milliseconds>(fell->time.time_since_epoch()).count();
    EXPECT_GE(static_cast<long>(closeEnded) - static_cast<long>(fellMs), 200);
}

// ---- An exposure cut short in video ----------------------------------------------------------------

// A new exposure set while a video run's long exposure is open ends its wait, and the frame the
// camera then sends was exposed for neither value: it is read and counted as dropped, never handed
// to the ring, nor sent again from the frame memory when it came short. Video goes on with frames
// of the new exposure: free-run ones once the camera has left long-exposure mode, a whole long one
// of the new length when it stays in it.
struct CutCase {
    const char *name;
    uint64_t toUs;     // the exposure set once the gate is open
    bool staysLong;    // the camera stays in long-exposure mode
    bool shortFrame;   // the cut exposure's frame comes short (a reload could fetch it again)
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutVideoExposure : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutVideoExposure, IsDroppedNotHandedOut) {
    const CutCase &c = GetParam();
    constexpr uint64_t kLongUs = 400000;
    HookRig rig;
    capture::LongExposureDesign &le = rig.cam->design.longExposure;
    le.open = kOpen;
    le.close = kClose;
    le.shortMaxMs = 100;
    le.stepMs = 10;
    le.preStopMs = 0;
    ASSERT_TRUE(rig.Open());
    auto recorder = std::make_shared<ExposureRecorder>();
    rig.simCam->SetPixelGenerator(recorder);
    if (c.shortFrame) rig.simCam->InjectFrameFault(sim::FrameFault::Short, 1, 100);
    rig.cam->LongMode(kLongUs);
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(false));
    ASSERT_TRUE(WaitUntil([&] { return (rig.simCam->FpgaRegister(11) & 1) != 0; }, Deadline(5000), 1));
    if (c.staysLong) {
        rig.cam->lExpTime = c.toUs;
    } else {
        ASSERT_TRUE(rig.cam->SetExp(c.toUs, false));
    }
    // Frames of the new exposure come; the cut exposure's is not among them.
    std::vector<uint16_t> handed;
    std::vector<uint8_t> frame;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.cam->ReadFrame(frame, 5000)) << "video stopped after the cut";
        handed.push_back(FrameCounterOf(frame));
    }
    rig.cam->Stop();
    const std::vector<uint32_t> timed = recorder->Frames(0, true, 0, true);
    ASSERT_FALSE(timed.empty()) << "the cut exposure sent no frame";
    const uint32_t cut = timed.front();
    EXPECT_LT(recorder->ExposureOf(cut), kLongUs * 0.75) << "the exposure was not cut short";
    for (uint16_t counter : handed) {
        EXPECT_NE(counter, static_cast<uint16_t>(cut)) << "the cut exposure's frame was handed out";
        const double us = recorder->ExposureOf(counter);
        if (c.staysLong) {
            // Held by the host: longer by as long as the host kept the gate's thread from running.
            const double within = std::max(0.02 * c.toUs, 40000.0), hostDelayUs = recorder->HostDelayOf(counter);
            EXPECT_GE(us, static_cast<double>(c.toUs) - within) << "frame " << counter;
            EXPECT_LE(us, static_cast<double>(c.toUs) + within + hostDelayUs)
                << "frame " << counter << "; the host kept the gate's thread from running " << hostDelayUs << " us";
        } else {
            EXPECT_LT(us, 100000.0) << "frame " << counter;
        }
    }
    EXPECT_EQ(log.CountContaining("a frame of an exposure cut short dropped:"), 1u);
    EXPECT_TRUE(log.Contains("a frame of an exposure cut short dropped:1\n"));
    EXPECT_FALSE(log.Contains("Reload long exp data."));
    EXPECT_EQ(rig.simCam->Stats().framesResent, 0u);
    if (HasFailure())
        for (const std::string &l : log.Lines()) std::cerr << l;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CutVideoExposure,
    ::testing::Values(CutCase{"ToShort", 20000, false, false}, CutCase{"ToAnotherLong", 150000, true, false},
                      CutCase{"ShortFrameToAnotherLong", 150000, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Synchronisation before a long exposure -------------------------------------------------------

struct SyncCase {
    const char *name;
    bool readFirst;         // read the status before the first test, else start from the run's 0
    int setBitAfterPulses;  // the FPGA reports bit 4 after this many pulses; -1: never
    bool ends;              // the thread ends on its own with EXP_FAILED
    size_t pendingLines;
};

void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

class ExposureSync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(ExposureSync, PulsesUntilTheFpgaReportsItOrGivesUpAfterFive) {
    const SyncCase &c = GetParam();
    HookRig rig;
    capture::CaptureDesign &d = rig.cam->design;
    d.sync.enabled = true;
    d.sync.settleMs = 1;
    d.sync.readFirst = c.readFirst;
    d.sync.gapMs = 250;  // room for the watcher below to answer a pulse before the status read
    d.sync.pendingLine = "EC sync status:0x%x\n";
    d.sync.failedLine = "Long exposure EC sync failed.\n";
    d.longExposure.shortMaxMs = 1000;
    d.longExposure.minMs = 0;
    d.longExposure.shortPreStopMs = 0;
    ASSERT_TRUE(rig.Open());
    rig.cam->LongMode(20000);
    rig.simCam->SetFpgaRegister(35, 0);
    // Pulses are FPGA register 0 bit 4 set for 5 ms; the status is read 250 ms after each.
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching && c.setBitAfterPulses >= 0) {
            int pulses = 0;  // the stream stop sets bit 4 first, the stream start clears it
            bool high = true;
            for (const auto &w : rig.simCam->WriteTrace()) {
                if (w.space != RegisterSpace::Fpga || w.reg != 0) continue;
                const bool bit = (w.value >> 4) & 1;
                if (bit && !high) ++pulses;
                high = bit;
            }
            if (pulses >= c.setBitAfterPulses) {
                rig.simCam->SetFpgaRegister(35, 0x10);
                return;
            }
            platform::SleepMs(1);
        }
    });
    rig.simCam->ClearWriteTrace();
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    const bool ended = rig.cam->WaitEnded(5000);
    watching = false;
    watcher.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(rig.cam->iExpStatus, c.ends ? EXP_FAILED : EXP_SUCCESS) << c.name;
    EXPECT_EQ(log.CountContaining("EC sync status:0x"), c.pendingLines) << c.name;
    EXPECT_EQ(log.Contains("Long exposure EC sync failed."), c.ends) << c.name;
    EXPECT_EQ(log.Contains("Begin long exp"), !c.ends) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ExposureSync,
                         ::testing::Values(SyncCase{"AlreadySynchronised", true, 0, false, 0},
                                           SyncCase{"AfterOnePulse", false, 1, false, 0},
                                           SyncCase{"AfterThreePulses", false, 3, false, 2},
                                           SyncCase{"AfterTheFifthPulse", false, 5, false, 4},
                                           SyncCase{"Never", false, -1, true, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

// A capture program sets a short exposure right after a frame, while the thread synchronises the
// camera for the next long one: the pass takes mode and exposure after the synchronisation and
// runs no long exposure for the short exposure; the short frame follows.
TEST(ExposureSyncThenShort, AnExposureSetDuringTheSyncRunsNoLongSequence) {
    HookRig rig;
    capture::CaptureDesign &d = rig.cam->design;
    d.sync.enabled = true;
    d.sync.settleMs = 1;
    d.sync.readFirst = true;
    ASSERT_TRUE(rig.Open());
    rig.simCam->SetFramePeriodUs(2000);
    rig.simCam->SetFpgaRegister(35, 0x10);  // synchronised at the first read
    rig.cam->LongMode(1100000);
    std::atomic<int> syncs{0};
    rig.cam->hooks.onSync = [&] {
        if (syncs++ > 0) return;
        // As SetExp leaves long-exposure mode: exposure, mode bits and flag under the device lock.
        std::lock_guard<platform::RecursiveLock> lk(rig.cam->DeviceLock());
        rig.cam->lExpTime = 20000;
        rig.cam->SetFPGARegBit(0, 7, false);
        rig.cam->SetFPGARegBit(0, 6, false);
        rig.cam->bLongExpMode = false;
    };
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(5000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    EXPECT_EQ(syncs.load(), 1);
    EXPECT_FALSE(log.Contains("Begin long exp"));
    const std::vector<std::string> notes = rig.cam->hooks.Notes();
    EXPECT_EQ(std::find(notes.begin(), notes.end(), "long"), notes.end());
}

// ---- The first long pass -------------------------------------------------------------------------

// A design whose thread puts the camera into long-exposure mode on each long pass: until the first
// pass, the camera sends frames as they come. One that reaches the reads queued at the start is
// not the exposure's frame; the snap hands out the frame that comes after the exposure.
TEST(CaptureFirstLongPass, FramesSentBeforeItAreNotTheExposuresFrame) {
    static constexpr capture::Step kLongBits[] = {{capture::Step::SetBit, 0, 6}, {capture::Step::SetBit, 0, 7}};
    HookRig rig;
    rig.cam->design.longExposure.everyPass = kLongBits;
    ASSERT_TRUE(rig.Open());
    rig.simCam->SetFramePeriodUs(2000);
    rig.cam->bLongExpMode = true;  // as the driver's SetExp leaves it; the mode bits are the thread's
    rig.cam->lExpTime = 50000;
    // The first pass begins late, as on a busy machine: frames have come by then.
    std::atomic<bool> first{true};
    rig.cam->hooks.onPass = [&] {
        if (first.exchange(false)) WaitUntil([&] { return rig.simCam->Stats().framesSent >= 1; }, 5000, 1);
    };
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(10000));
    ASSERT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.cam->ReadFrame(frame, 0));
    EXPECT_GE(rig.simCam->FrameCounter(), 2u);
    EXPECT_EQ(FrameCounterOf(frame), static_cast<uint16_t>(rig.simCam->FrameCounter()))
        << "a frame sent before the long-exposure mode was handed out";
}

// ---- The largest sensor ----------------------------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators touch shadow pages
size_t ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * 4096;
}
#endif

// A full 16-bit frame of 14192 x 10640 pixels (302 MB, 289 chunks) arrives whole; the ring's
// slots for it take no memory until a frame is copied in.
TEST(CaptureLargestSensor, FrameOfThreeHundredMegabytesArrivesInChunks) {
    constexpr int kWidth = 14192, kHeight = 10640;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const size_t before = ResidentBytes();
    CirBuf ring(static_cast<uint32_t>(uint64_t{kWidth} * kHeight * 2));
    EXPECT_LT(ResidentBytes(), before + (128u << 20)) << "the ring's slots were touched at start-up";
#endif

    HookRig rig(kWidth, kHeight);
    rig.cam->design.maxChunks = 512;
    ASSERT_TRUE(rig.Open());
    ASSERT_TRUE(rig.cam->SetResolution(kWidth, kHeight, 1, kImg16Bit));
    rig.simCam->SetFramePeriodUs(200000);
    rig.cam->iFrameTime = 200000;
    rig.cam->lExpTime = 1000;
    rig.cam->design.snapDeadlineMs = 30000;
    LogCapture log;
    ASSERT_TRUE(rig.cam->Start(true));
    ASSERT_TRUE(rig.cam->WaitEnded(120000));
    EXPECT_EQ(rig.cam->iExpStatus, EXP_SUCCESS);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.cam->ReadFrame(frame, 0));
    ASSERT_EQ(frame.size(), 302005760u);
    const uint16_t counter = FrameCounterOf(frame);
    // Samples from each chunk's start and end (markers aside) follow the pattern.
    for (uint64_t chunk = 0; chunk < 289; ++chunk) {
        for (uint64_t byte : {chunk * capture::kChunkBytes + 8, std::min<uint64_t>(frame.size(), (chunk + 1) * capture::kChunkBytes) - 8}) {
            const uint64_t p = byte / 2;
            const uint32_t row = static_cast<uint32_t>(p / kWidth), col = static_cast<uint32_t>(p % kWidth);
            const uint16_t got = static_cast<uint16_t>(frame[2 * p] | frame[2 * p + 1] << 8);
            ASSERT_EQ(got, sim::PatternValue16(row, col, counter)) << "chunk " << chunk;
        }
    }
}

}  // namespace
}  // namespace orq::test

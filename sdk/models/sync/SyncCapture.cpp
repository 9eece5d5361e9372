// The capture designs of the exposure-sync cameras: per family the stream steps, the
// synchronisation before each long exposure, the long-exposure sequence the thread times itself,
// the status reads and the log lines. The loop is the shared capture engine's.
#include <array>
#include <string_view>

#include "platform/Platform.h"
#include "sdk/core/Log.h"
#include "sdk/models/sync/SyncCapture.h"
#include "sdk/models/sync/SyncCamera.h"

namespace orq::sync {

namespace {

using capture::Step;
using capture::TimedStep;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kCtrlReg = 0;        // FPGA: bit 4 holds the sensor's data back
constexpr uint16_t kExposureReg = 11;   // FPGA: bit 0 exposure running, bit 4 its end phase
constexpr uint16_t kLongPhaseReg = 25;  // FPGA: bit 0 the long phase of the exposure
constexpr uint16_t kSensorMode = 0;     // sensor: bit 0 standby, bit 2 output enable
constexpr uint16_t kHold19E = 0x19E, kHold1EE = 0x1EE;
constexpr uint8_t kStatusQuiet = 0x15;  // the register-35 value that is not worth a line

// ---- Stream stop and start ------------------------------------------------------------------------
// The shared output start of ORQK27, ORQK32 and ORQK53; ORQK51 holds its output in 0x1EE and needs
// 15 ms more before the FPGA lets the data through.
#define ORQ_SYNC_START(hold, settle)                                                                       \
    {Step::Request, kStreamOn}, {Step::SetBit, kCtrlReg, 4}, {Step::Sensor, hold, 1},                      \
        {Step::SensorSetBit, kSensorMode, 2}, {Step::Sleep, 10}, {Step::SensorClearBit, kSensorMode, 0}, \
        {Step::Sleep, settle}, { Step::ClearBit, kCtrlReg, 4 }

constexpr Step kStart19E[] = {ORQ_SYNC_START(kHold19E, 0)};
constexpr Step kStart1EE[] = {ORQ_SYNC_START(kHold1EE, 15)};
#undef ORQ_SYNC_START

constexpr Step kStopAtStart19E5[] = {{Step::Request, kStreamOff}, {Step::SetBit, kCtrlReg, 4},
                                     {Step::Sensor, kHold19E, 5}, {Step::SensorSetBit, kSensorMode, 0}};
constexpr Step kStopAtEnd19E5[] = {{Step::SetBit, kCtrlReg, 4}, {Step::Sensor, kHold19E, 5},
                                   {Step::SensorSetBit, kSensorMode, 0}, {Step::Request, kStreamOff}};
constexpr Step kStopAtStart19E1[] = {{Step::Request, kStreamOff}, {Step::SetBit, kCtrlReg, 4},
                                     {Step::Sensor, kHold19E, 1}, {Step::SensorSetBit, kSensorMode, 0}};
constexpr Step kStopAtEnd19E1[] = {{Step::SetBit, kCtrlReg, 4}, {Step::Sensor, kHold19E, 1},
                                   {Step::SensorSetBit, kSensorMode, 0}, {Step::Request, kStreamOff}};
constexpr Step kStopAtStart1EE[] = {{Step::Request, kStreamOff}, {Step::SetBit, kCtrlReg, 4},
                                    {Step::Sensor, kHold1EE, 5}, {Step::SensorSetBit, kSensorMode, 0}};
constexpr Step kStopAtEnd1EE[] = {{Step::SetBit, kCtrlReg, 4}, {Step::Sensor, kHold1EE, 5},
                                  {Step::SensorSetBit, kSensorMode, 0}, {Step::Request, kStreamOff}};

// ORQK38: the sensor's streaming register 0 and 0x19E; the stream start waits 100 ms first at the
// thread's start only (CaptureRow::startPauseMs).
constexpr Step kK38StopAtStart[] = {{Step::Request, kStreamOff}, {Step::SetBit, kCtrlReg, 4}, {Step::Sensor, 0, 1}};
constexpr Step kK38StopAtEnd[] = {{Step::SetBit, kCtrlReg, 4}, {Step::Sensor, 0, 1}, {Step::Request, kStreamOff}};
constexpr Step kK38Start[] = {{Step::Request, kStreamOn}, {Step::Sensor, kHold19E, 1}, {Step::Sensor, 0, 0},
                              {Step::ClearBit, kCtrlReg, 4}};

// ORQK50: the sensor's own streaming sequence.
constexpr Step kK50StopSteps[] = {{Step::Sensor, 0xCA, 0}, {Step::Sleep, 5}, {Step::Sensor, 0xC5, 3},
                                  {Step::Sensor, 0xC6, 1}, {Step::Sensor, 0, 5}, {Step::SetBit, kCtrlReg, 4}};
constexpr Step kK50StopAtStart[] = {{Step::Request, kStreamOff}, {Step::Sensor, 0xCA, 0}, {Step::Sleep, 5},
                                    {Step::Sensor, 0xC5, 3}, {Step::Sensor, 0xC6, 1}, {Step::Sensor, 0, 5},
                                    {Step::SetBit, kCtrlReg, 4}};
constexpr Step kK50StopAtEnd[] = {{Step::Sensor, 0xCA, 0}, {Step::Sleep, 5}, {Step::Sensor, 0xC5, 3},
                                  {Step::Sensor, 0xC6, 1}, {Step::Sensor, 0, 5}, {Step::SetBit, kCtrlReg, 4},
                                  {Step::Request, kStreamOff}};
constexpr Step kK50Start[] = {{Step::Request, kStreamOn}, {Step::SetBit, kCtrlReg, 4}, {Step::Sensor, 0, 4},
                              {Step::Sleep, 15}, {Step::Sensor, 0xC5, 0}, {Step::Sensor, 0xC6, 0},
                              {Step::Sensor, 0xCA, 1}, {Step::Sleep, 5}, {Step::ClearBit, kCtrlReg, 4}};

// ---- Long-exposure sequences ---------------------------------------------------------------------
constexpr Step kOpen11[] = {{Step::SetBit, kExposureReg, 0}};
constexpr Step kClose11[] = {{Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};

// ORQK38: stepped wait, marks after 200, 400 and 600 ms.
constexpr TimedStep kK38During[] = {{2, {Step::Sensor, kHold19E, 5}},
                                    {4, {Step::SetBit, kLongPhaseReg, 0}},
                                    {6, {Step::SetBit, kExposureReg, 4}}};
constexpr Step kK38Close[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sensor, kHold19E, 1},
                              {Step::Sleep, 100}, {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};

// ORQK50: the sensor is taken out of streaming for the exposure and brought back after it.
constexpr Step kK50Open[] = {{Step::Sensor, 0x5D6, 0x05}, {Step::Sensor, 0x5A2, 0x41}, {Step::Sensor, 0x4F0, 0x22},
                             {Step::Sensor, 0x4D2, 0x00}, {Step::Sensor, 0x4D1, 0x01}, {Step::Sensor, 0x4DD, 0xC0},
                             {Step::SetBit, kExposureReg, 0}, {Step::Sensor, 0xCA, 0x00}};
constexpr TimedStep kK50During[] = {{2, {Step::Sensor, 0xC5, 0x03}},
                                    {2, {Step::Sensor, 0xC6, 0x01}},
                                    {2, {Step::Sensor, 0x00, 0x06}},
                                    {4, {Step::SetBit, kLongPhaseReg, 0}},
                                    {6, {Step::SetBit, kExposureReg, 4}}};
constexpr Step kK50Close[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sensor, 0x00, 0x04},
                              {Step::Sleep, 10}, {Step::Sensor, 0xC5, 0x00}, {Step::Sensor, 0xC6, 0x00},
                              {Step::Sensor, 0xCA, 0x01}, {Step::Sleep, 10}, {Step::Sensor, 0x4DD, 0x00},
                              {Step::Sensor, 0x4D1, 0x00}, {Step::Sensor, 0x4D2, 0xFF}, {Step::Sensor, 0x4F0, 0x20},
                              {Step::Sensor, 0x5A2, 0xC3}, {Step::Sensor, 0x5D6, 0x04}, {Step::Sleep, 80},
                              {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};

// ORQK51 and ORQK53: stepped wait, marks after 600, 800, 1000 ms.
constexpr TimedStep kK51During[] = {{6, {Step::Sensor, kHold1EE, 5}},
                                    {8, {Step::SetBit, kLongPhaseReg, 0}},
                                    {10, {Step::SetBit, kExposureReg, 4}}};
constexpr Step kK51Close[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sensor, kHold1EE, 1},
                              {Step::Sleep, 100}, {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};
constexpr Step kK53Open[] = {{Step::SetBit, kExposureReg, 0}, {Step::Log, 0, 0, capture::When::Always, "Exp start\n"}};
constexpr TimedStep kK53During[] = {{6, {Step::Sensor, kHold19E, 5}},
                                    {8, {Step::SetBit, kLongPhaseReg, 0}},
                                    {10, {Step::SetBit, kExposureReg, 4}}};
constexpr Step kK53Close[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sensor, kHold19E, 1},
                              {Step::Sleep, 100}, {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0},
                              {Step::Log, 0, 0, capture::When::Always, "Exp end\n"}};

// ORQK27 and ORQK32: 1 ms steps over the exposure; the sensor goes into low power 970 ms (ORQK32:
// 800 ms) into the exposure and leaves it at the end, with the gate still open.
#define ORQ_LOW_POWER_ON(k27)                                                                               \
    {Step::Sensor, 0x43E, 1}, {Step::Sensor, 0x443, 1}, {Step::Sensor, 0x52E, 1}, {Step::Sensor, 0x505, 0x10}, \
        k27 {Step::Sensor, 0x506, 0}, {Step::Sensor, 0x522, 0x30}, {Step::Sensor, 0x525, 3},                 \
        {Step::Sensor, 0x528, 3}, {Step::Sensor, 0x52B, 3}, {Step::Sensor, 0x45C, 3}, { Step::Sensor, kHold19E, 5 }
#define ORQ_LOW_POWER_OFF(k27)                                                                               \
    {Step::Sensor, kHold19E, 1}, {Step::Sensor, 0x522, 0}, {Step::Sensor, 0x525, 0}, {Step::Sensor, 0x528, 0}, \
        {Step::Sensor, 0x52B, 0}, {Step::Sensor, 0x45C, 0}, {Step::Sensor, 0x43E, 3}, {Step::Sensor, 0x443, 3},  \
        {Step::Sensor, 0x52E, 0}, {Step::Sensor, 0x505, 0}, k27 { Step::Sensor, 0x506, 0xFF }
#define ORQ_K27_ONLY_ON {Step::Sensor, 0x501, 0},
#define ORQ_K27_ONLY_OFF {Step::Sensor, 0x501, 8},
#define ORQ_NONE

constexpr Step kK27LowPowerOn[] = {ORQ_LOW_POWER_ON(ORQ_K27_ONLY_ON)};
constexpr Step kK27LowPowerOff[] = {ORQ_LOW_POWER_OFF(ORQ_K27_ONLY_OFF)};
constexpr Step kK32LowPowerOn[] = {ORQ_LOW_POWER_ON(ORQ_NONE)};
constexpr Step kK32LowPowerOff[] = {ORQ_LOW_POWER_OFF(ORQ_NONE)};

constexpr Step kK27Open[] = {{Step::Sleep, 50}, {Step::SetBit, kExposureReg, 0}};
constexpr Step kK32Open[] = {{Step::SetBit, kExposureReg, 0}};

// The low-power marks: the whole "on" list at the first mark, then the two FPGA bits.
template <size_t N>
constexpr std::array<TimedStep, N + 2> LowPowerMarks(const Step (&on)[N], uint32_t at) {
    std::array<TimedStep, N + 2> m{};
    for (size_t i = 0; i < N; ++i) m[i] = {at, on[i], true};
    m[N] = {at + 10, {Step::SetBit, kExposureReg, 4}, true};
    m[N + 1] = {at + 20, {Step::SetBit, kLongPhaseReg, 0}, true};
    return m;
}
constexpr auto kK27During = LowPowerMarks(kK27LowPowerOn, 970);
constexpr auto kK32During = LowPowerMarks(kK32LowPowerOn, 800);

template <size_t N>
constexpr std::array<Step, N + 5> LowPowerClose(const Step (&off)[N]) {
    std::array<Step, N + 5> s{};
    s[0] = {Step::ClearBit, kLongPhaseReg, 0};
    s[1] = {Step::Sleep, 10};
    for (size_t i = 0; i < N; ++i) s[2 + i] = off[i];
    s[N + 2] = {Step::Sleep, 20};
    s[N + 3] = {Step::ClearBit, kExposureReg, 4};
    s[N + 4] = {Step::ClearBit, kExposureReg, 0};
    return s;
}
constexpr auto kK27Close = LowPowerClose(kK27LowPowerOff);
constexpr auto kK32Close = LowPowerClose(kK32LowPowerOff);

#undef ORQ_LOW_POWER_ON
#undef ORQ_LOW_POWER_OFF
#undef ORQ_K27_ONLY_ON
#undef ORQ_K27_ONLY_OFF
#undef ORQ_NONE

// ---- Designs ----------------------------------------------------------------------------------------
// The stepped designs hold the gate for the exposure: the wait ends the close's pauses before the
// gate is due to fall. A mark comes where the family's unheld wait (100 ms steps until the
// exposure less targetCutMs) begins its step, and only when the held wait follows it with a whole
// step, as the unheld one does: one it cannot is left out, never made a moment before the close
// clears it (ORQK51 at 1001 ms: the marks of steps 8 and 10 do not come).
capture::LongExposureDesign Stepped(capture::Sequence open, std::span<const TimedStep> during,
                                    capture::Sequence close, int32_t targetCutMs) {
    capture::LongExposureDesign le;
    le.stepMarkReachCutMs = targetCutMs;
    le.open = open;
    le.during = during;
    le.close = close;
    le.stepMs = 100;
    le.heldFromGate = true;
    le.stepMarkNeedsAStep = true;
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.firstWaitMs = 1000;
    return le;
}

// The least time a low-power mark stands before the gate falls: what the last one has at the
// shortest long exposure (1000 ms, the mark due at 991 ms).
constexpr uint32_t kLowPowerStandMs = 9;

capture::LongExposureDesign LowPower(capture::Sequence open, std::span<const TimedStep> during,
                                     capture::Sequence close) {
    capture::LongExposureDesign le;
    le.open = open;
    le.during = during;
    le.close = close;
    le.stepMs = 1;
    le.preStopMs = 0;
    le.shortMaxMs = 0;  // no short form: every exposure runs the stepped wait with its marks
    le.minMs = 0;
    // The close's 30 ms of pauses run with the gate open: the wait ends that much before the
    // exposure has passed since the gate opened. The low-power marks still come at their times in
    // every long exposure (ORQK27 at 1.0 s: 971, 981 and 991 ms, the last standing 9 ms before the
    // gate falls): where they fall in the last 30 ms, the wait goes on until the last of them has
    // stood 9 ms, and the close's pauses before the gate's fall give way to it.
    le.heldFromGate = true;
    le.timeMarkStandMs = kLowPowerStandMs;
    le.firstWaitMs = 1000;
    return le;
}

constexpr char kEcPending[] = "EC sync status:0x%x\n";
constexpr char kEcFailed[] = "Long exposure EC sync failed.\n";

// What every design of the family sets: exposure synchronisation, its stop and start sequences, and
// whether its log lines carry the camera's ID.
capture::CaptureDesign Common(bool withId, capture::Sequence stopAtStart, capture::Sequence stopAtEnd,
                              capture::Sequence startStream) {
    capture::CaptureDesign d;
    d.firstFrameAfterLongModeLeftOut = true;
    d.logWithId = withId;
    d.stopAtStart = stopAtStart;
    d.stopAtEnd = stopAtEnd;
    d.startStream = startStream;
    d.sync.enabled = true;
    d.sync.settleMs = 15;
    d.sync.pulses = 5;
    d.sync.pulseMs = 5;
    d.sync.gapMs = 20;
    return d;
}

const capture::CaptureDesign kK51Design = [] {
    capture::CaptureDesign d = Common(true, kStopAtStart1EE, kStopAtEnd1EE, kStart1EE);
    d.sync.pendingLine = kEcPending;
    d.longExposure = Stepped(kOpen11, kK51During, kK51Close, 400);
    d.longFrameLine = nullptr;
    d.lengthLine = "data length wanted: %ld, data length got: %ld\n";
    return d;
}();

const capture::CaptureDesign kK53Design = [] {
    capture::CaptureDesign d = Common(true, kStopAtStart19E5, kStopAtEnd19E5, kStart19E);
    d.sync.pendingLine = kEcPending;
    d.longExposure = Stepped(kK53Open, kK53During, kK53Close, 200);
    d.lengthLine = "data length wanted: %ld, data length got: %ld\n";
    return d;
}();

// ORQK27 and ORQK32: one design over the value that stops the output and the low-power sequences.
capture::CaptureDesign LowPowerDesign(capture::Sequence stopAtStart, capture::Sequence stopAtEnd,
                                      capture::Sequence open, std::span<const TimedStep> during,
                                      capture::Sequence close) {
    capture::CaptureDesign d = Common(false, stopAtStart, stopAtEnd, kStart19E);
    d.maxChunks = 512;
    d.sync.pendingLine = kEcPending;
    d.sync.failedLine = kEcFailed;
    d.longExposure = LowPower(open, during, close);
    d.lengthLine = "data length wanted: %d, data length got: %d\n";
    return d;
}
const capture::CaptureDesign kK27Design =
    LowPowerDesign(kStopAtStart19E5, kStopAtEnd19E5, kK27Open, kK27During, kK27Close);
const capture::CaptureDesign kK32Design =
    LowPowerDesign(kStopAtStart19E1, kStopAtEnd19E1, kK32Open, kK32During, kK32Close);

const capture::CaptureDesign kK38Design = [] {
    capture::CaptureDesign d = Common(false, kK38StopAtStart, kK38StopAtEnd, kK38Start);
    d.sync.readFirst = true;
    d.sync.readLine = "Sync status:%x\n";
    d.longExposure = Stepped(kOpen11, kK38During, kK38Close, 0);
    d.longExposure.waitLine = true;
    d.lengthLine = "data length wanted: %d, data length got: %d\n";
    return d;
}();

const capture::CaptureDesign kK50Design = [] {
    capture::CaptureDesign d = Common(false, kK50StopAtStart, kK50StopAtEnd, kK50Start);
    d.sync.pendingLine = kEcPending;
    d.sync.failedLine = kEcFailed;
    d.longExposure = Stepped(kK50Open, kK50During, kK50Close, 0);
    return d;
}();

[[maybe_unused]] const bool g_registered =
    capture::RegisterDesign("ORQK51", &kK51Design) && capture::RegisterDesign("ORQK53", &kK53Design) &&
    capture::RegisterDesign("ORQK27", &kK27Design) && capture::RegisterDesign("ORQK32", &kK32Design) &&
    capture::RegisterDesign("ORQK38", &kK38Design) && capture::RegisterDesign("ORQK50", &kK50Design);

// The external-trigger designs: two bodies that differ in the value that holds the output.
capture::TriggerDesign TriggerOf(capture::Sequence stopAtStart, capture::Sequence stopAtEnd) {
    capture::TriggerDesign d;
    d.stopAtStart = stopAtStart;
    d.startStream = kStart19E;
    d.stopAtEnd = stopAtEnd;
    return d;
}
const capture::TriggerDesign kTrigger19E5 = TriggerOf(kStopAtStart19E5, kStopAtEnd19E5);
const capture::TriggerDesign kTrigger19E1 = TriggerOf(kStopAtStart19E1, kStopAtEnd19E1);

const CaptureRow kRows[] = {
    {"ORQK27", &kK27Design, StatusRead::EveryFrame, false, false, false, &kTrigger19E5},
    {"ORQK32", &kK32Design, StatusRead::EveryFrame, false, false, false, &kTrigger19E1},
    {"ORQK38", &kK38Design, StatusRead::Never, true, false, false, nullptr, 100},
    {"ORQK50", &kK50Design, StatusRead::EveryFrame, false, false, true, nullptr},
    {"ORQK51", &kK51Design, StatusRead::FailedFrames, true, true, false, nullptr},
    {"ORQK53", &kK53Design, StatusRead::FailedFrames, true, true, false, &kTrigger19E5},
};

// ---- The policy -----------------------------------------------------------------------------------
void LogStatus(capture::CaptureContext &ctx) {
    const uint8_t s = ctx.ReadStatus();
    if (s != kStatusQuiet) ctx.Log("buff status:0x%x\n", s);
}

// The firmware and FPGA versions, read to see whether the camera still answers.
void LogVersions(capture::CaptureContext &ctx) {
    uint8_t version = 0;
    if (ctx.cam.GetFirmwareVer(version))
        LogPrint(ctx.cam.LogID(), "CCameraFX3::GetFirmwareVer", "Get firmware ver: 0x%x\n", version);
    else
        LogPrint(ctx.cam.LogID(), "CCameraFX3::GetFirmwareVer",
                 "Failed to get firmware ver. The USB transmission is disconnected\n");
    ctx.cam.GetFPGAVer();
}

class SyncPolicy final : public capture::CapturePolicy {
public:
    explicit SyncPolicy(const CaptureRow &row) : CapturePolicy(*row.design), row_(row) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = row_.fpgaCroppedFrame ? cam.GetFrameBytes() : cam.CalcFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
    void StartStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        if (at == capture::StreamPoint::ThreadStart && row_.startPauseMs) platform::SleepMs(row_.startPauseMs);
        CapturePolicy::StartStream(ctx, at);
    }
    void AfterCollect(capture::CaptureContext &ctx) const override {
        if (row_.status == StatusRead::EveryFrame) LogStatus(ctx);
    }
    void OnIncompleteFrame(capture::CaptureContext &ctx) const override {
        if (row_.status == StatusRead::FailedFrames) LogStatus(ctx);
        ctx.LogText(design.lengthLine, {ctx.frameBytes, static_cast<int64_t>(ctx.received)});
    }
    void OnReloadRefused(capture::CaptureContext &ctx, bool exhausted) const override {
        if (!exhausted || !row_.gpifOnExhausted) return;
        uint8_t gpif = 0;
        if (ctx.cam.ReadGPIFStatus(gpif))
            ctx.Log("GPIF Status: 0x%x\n", gpif);
        else
            ctx.Log("Get GPIF error, GPIF Status: 0x%x\n", gpif);
    }
    void OnLostFrame(capture::CaptureContext &ctx) const override {
        if (row_.versionLines) LogVersions(ctx);
    }
    void OnSyncFailed(capture::CaptureContext &ctx) const override {
        if (row_.versionLines) {
            LogVersions(ctx);
        } else if (design.sync.readFirst) {
            uint8_t version = 0;
            if (ctx.cam.GetFirmwareVer(version))
                ctx.Log("Long exposure EC sync failed. Buffer status: 0x%x\n", ctx.status);
            else
                ctx.Log("Failed to get data. The USB transmission is disconnected\n");
        } else {
            CapturePolicy::OnSyncFailed(ctx);
        }
    }

private:
    const CaptureRow &row_;
};

class SyncTriggerPolicy final : public capture::TriggerPolicy {
public:
    explicit SyncTriggerPolicy(const capture::TriggerDesign &d) : TriggerPolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override {
        const int bytes = cam.CalcFrameBytes();
        return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
    }
};

}  // namespace

std::span<const CaptureRow> CaptureRows() { return kRows; }

const CaptureRow *CaptureRowOf(const char *family) {
    for (const CaptureRow &r : kRows)
        if (std::string_view(r.family) == family) return &r;
    return nullptr;
}

void SyncWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const SyncState *state = StateOf(cam);
    const CaptureRow *row = state ? CaptureRowOf(state->family.name) : nullptr;
    if (!row) return;
    const SyncPolicy policy(*row);
    capture::RunCapture(*cam, running, policy);
}

void SyncTriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const SyncState *state = StateOf(cam);
    const CaptureRow *row = state ? CaptureRowOf(state->family.name) : nullptr;
    if (!row || !row->trigger) return;
    const SyncTriggerPolicy policy(*row->trigger);
    capture::RunTriggerCapture(*cam, running, policy);
}

}  // namespace orq::sync

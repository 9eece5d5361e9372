// The capture designs of the ten frame-reload families on the shared capture engine: stream stop
// and start steps, frame-size rules, the long-exposure sequences with their timed or counted waits
// and the marks inside them, chunk time-outs, log texts and the handling of incomplete frames.
//
// Every family stops the frame output with FPGA register 0 bit 4 and puts its sensor into
// standby; it times a long exposure with FPGA register 11 bit 0 high for the exposure, bit 4 and
// register 25 bit 0 in its late phase, and asks for the frame held in DDR memory again through
// register 24 bit 0.
#include <algorithm>
#include <array>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/reload/ReloadCamera.h"
#include "sdk/models/reload/ReloadSequences.h"

namespace orq::reload {

namespace {

using capture::Sequence;
using capture::Step;
using capture::TimedStep;
using capture::When;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
constexpr uint16_t kControlReg = 0;     // bit 4: frame output stopped; bits 6, 7: long-exposure mode
constexpr uint16_t kExposureReg = 11;   // bit 0: exposure running; bit 4: its late phase
constexpr uint16_t kLongPhaseReg = 25;  // bit 0: long phase of the exposure
constexpr uint16_t kK20PhaseReg = 34;   // 0xF0 during an ORQK20 exposure, 0xFF after

template <size_t... N>
constexpr auto Concat(const std::array<Step, N> &...parts) {
    std::array<Step, (N + ...)> out{};
    size_t i = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(i)), i += N), ...);
    return out;
}

// ---- Stream stop and start ------------------------------------------------------------------------
// The thread sends 0xAA before the stop at its start and after it at its end; 0xA9 before the start.
#define STOP_SEQUENCES(Name, ...)                                                              \
    constexpr Step k##Name##StopAtStart[] = {{Step::Request, kStreamOff}, {Step::SetBit, kControlReg, 4}, __VA_ARGS__}; \
    constexpr Step k##Name##StopAtEnd[] = {{Step::SetBit, kControlReg, 4}, __VA_ARGS__, {Step::Request, kStreamOff}};

STOP_SEQUENCES(Reg0200, {Step::Sensor, 0x0200, 3})
STOP_SEQUENCES(SensorMode, {Step::SensorSetBit, 0x0000, 0})  // sensor register 0 bit 0: standby
STOP_SEQUENCES(Reg3000, {Step::Sensor, 0x3000, 1})
#undef STOP_SEQUENCES

constexpr Step kK19Start[] = {{Step::Request, kStreamOn}, {Step::Sensor, 0x0200, 4}, {Step::Sleep, 10},
                              {Step::ClearBit, kControlReg, 4}};
constexpr Step kK20Start[] = {{Step::Request, kStreamOn},
                              {Step::Sensor, 0x094F, 0},
                              {Step::Sensor, 0x0936, 0},
                              {Step::Sensor, 0x00B3, 0x90},
                              {Step::SensorSetBit, 0x0000, 2},
                              {Step::Sleep, 10},
                              {Step::SensorClearBit, 0x0000, 0},
                              {Step::ClearBit, kControlReg, 4}};
constexpr Step kStart10[] = {{Step::Request, kStreamOn}, {Step::Sensor, 0x3000, 0}, {Step::Sleep, 10},
                             {Step::ClearBit, kControlReg, 4}};
constexpr Step kStart30[] = {{Step::Request, kStreamOn}, {Step::Sensor, 0x3000, 0}, {Step::Sleep, 30},
                             {Step::ClearBit, kControlReg, 4}};
constexpr Step kStart200[] = {{Step::Request, kStreamOn}, {Step::Sensor, 0x3000, 0}, {Step::Sleep, 200},
                              {Step::ClearBit, kControlReg, 4}};
// The shared ORQK23 / ORQK37 sensor wakes through two intermediate states; register 0x303C takes 2,
// or 3 on the uncooled ORQK37 camera.
#define START_23(Name, Reg303C)                                                                    \
    constexpr Step Name[] = {{Step::Request, kStreamOn}, {Step::Sensor, 0x3033, 0x10}, {Step::Sensor, 0x303C, Reg303C}, \
                             {Step::Sensor, 0x3000, 0x12}, {Step::Sensor, 0x310B, 0},    {Step::Sleep, 15},            \
                             {Step::Sensor, 0x3000, 2},    {Step::Sensor, 0x35E5, 0x9A}, {Step::Sensor, 0x3000, 0},    \
                             {Step::Sleep, 10},            {Step::Sensor, 0x3033, 0x10}, {Step::Sleep, 50},            \
                             {Step::ClearBit, kControlReg, 4}};
START_23(kK23Start, 2)
START_23(kK37PlainStart, 3)
#undef START_23

// ---- Long-exposure mode bits set on every long pass (reloads too) -------------------------------
constexpr Step kBits7Then6[] = {{Step::SetBit, kControlReg, 7}, {Step::SetBit, kControlReg, 6}};
constexpr Step kBits6Then7[] = {{Step::SetBit, kControlReg, 6}, {Step::SetBit, kControlReg, 7}};

// ---- ORQK19 ------------------------------------------------------------------------------------
constexpr Step kK19Open[] = {{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 50}};
constexpr TimedStep kK19During[] = {{4, {Step::Sensor, 0x0200, 6}},
                                    {6, {Step::SetBit, kLongPhaseReg, 0}},
                                    {8, {Step::SetBit, kExposureReg, 4}}};
constexpr Step kK19Close[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 100}, {Step::Sensor, 0x0200, 4},
                              {Step::Sleep, 50},  {Step::ClearBit, kExposureReg, 4}, {Step::ClearBit, kExposureReg, 0}};

// ---- ORQK20 ------------------------------------------------------------------------------------
constexpr auto kK20LongOpen = Concat(std::array<Step, 2>{{{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 50}}},
                                     LongExpSensorModeSteps(true),
                                     std::array<Step, 6>{{{Step::Sleep, 50},
                                                          {Step::Sensor, 0x00B3, 0x80},
                                                          {Step::Sleep, 100},
                                                          {Step::SensorSetBit, 0x0000, 1},
                                                          {Step::Sensor, 0x094F, 1},
                                                          {Step::Sensor, 0x0936, 3}}});
constexpr TimedStep kK20During[] = {{1, {Step::Fpga, kK20PhaseReg, 0xF0}}, {2, {Step::SetBit, kExposureReg, 4}}};
constexpr auto kK20LongClose = Concat(std::array<Step, 10>{{{Step::ClearBit, kExposureReg, 4},
                                                            {Step::Sleep, 50},
                                                            {Step::Fpga, kK20PhaseReg, 0xFF},
                                                            {Step::Sleep, 50},
                                                            {Step::SensorClearBit, 0x0000, 1},
                                                            {Step::Sleep, 50},
                                                            {Step::Sensor, 0x094F, 0},
                                                            {Step::Sensor, 0x0936, 0},
                                                            {Step::Sensor, 0x00B3, 0x90},
                                                            {Step::Sleep, 25}}},
                                      LongExpSensorModeSteps(false),
                                      std::array<Step, 2>{{{Step::Sleep, 25}, {Step::ClearBit, kExposureReg, 0}}});

// ---- ORQK21 ------------------------------------------------------------------------------------
constexpr Step kK21Open[] = {{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 50}, {Step::SetBit, kLongPhaseReg, 0}};
constexpr TimedStep kLate4[] = {{4, {Step::SetBit, kExposureReg, 4, When::WithDDROrUsb3}}};
constexpr Step kK21Close[] = {{Step::ClearBit, kLongPhaseReg, 0},
                              {Step::Sleep, 150},
                              {Step::Sleep, 200},
                              {Step::ClearBit, kExposureReg, 4, When::WithDDROrUsb3},
                              {Step::ClearBit, kExposureReg, 0}};

// ---- ORQK29, ORQK30, ORQK31, ORQK46, ORQK47 --------------------------------------------------------
constexpr Step kK29Open[] = {{Step::SetBit, kExposureReg, 0}, {Step::Sleep, 100}, {Step::Sensor, 0x3598, 0x3F},
                             {Step::Sleep, 50},               {Step::SetBit, kLongPhaseReg, 0}};
constexpr TimedStep kK29During[] = {{60, {Step::SetBit, kLongPhaseReg, 0}},
                                    {80, {Step::SetBit, kExposureReg, 4, When::WithDDROrUsb3}}};
constexpr TimedStep kK30During[] = {{80, {Step::SetBit, kExposureReg, 4, When::WithDDROrUsb3}}};
constexpr Step kK29Close[] = {{Step::ClearBit, kLongPhaseReg, 0},
                              {Step::Sleep, 150},
                              {Step::Sensor, 0x3598, 0x20},
                              {Step::Sleep, 100},
                              {Step::ClearBit, kExposureReg, 4, When::WithDDROrUsb3},
                              {Step::ClearBit, kExposureReg, 0}};

// ---- ORQK23, ORQK37 -----------------------------------------------------------------------------
// Exposures of a second and more get the sensor's long mode (0x3111) around the stepped wait.
constexpr Step kK23Open[] = {{Step::SetBit, kExposureReg, 0}};
constexpr Step kK23Pre[] = {{Step::Sleep, 50}, {Step::Sleep, 50}, {Step::Sensor, 0x3111, 1}, {Step::Sleep, 50},
                            {Step::SetBit, kLongPhaseReg, 0}};
constexpr TimedStep kK23During[] = {{6, {Step::SetBit, kExposureReg, 4, When::WithDDROrUsb3}}};
constexpr TimedStep kK37During[] = {{80, {Step::SetBit, kExposureReg, 4, When::WithDDROrUsb3}}};
constexpr Step kK23Post[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 50}, {Step::Sensor, 0x3111, 0},
                             {Step::Sleep, 50}};
constexpr Step kK37Post[] = {{Step::ClearBit, kLongPhaseReg, 0}, {Step::Sleep, 200}, {Step::Sensor, 0x3111, 0},
                             {Step::Sleep, 50}};
constexpr Step kK23Close[] = {{Step::ClearBit, kExposureReg, 4, When::WithDDROrUsb3}, {Step::ClearBit, kExposureReg, 0}};

// How a family's chunk time-outs follow each other (the chunk rule).
enum class ChunkRule : uint8_t { A, B, C };

struct FamilyCapture {
    capture::CaptureDesign design;
    ChunkRule rule = ChunkRule::A;
    bool exitCheck = false;      // leaves long-exposure mode after a frame when the exposure fell below 1 s
    bool connectionProbe = false;  // a refused reload probes the connection through the firmware version
    bool k30SnapExposure = false;  // a snap re-applies the exposure before the stream stops
    Sequence longPre, longPost;  // around the stepped wait of an exposure of a second or more
};

// The stream's stop sequences (at the thread's start and end) and its start sequence.
void Streams(capture::CaptureDesign &c, Sequence stopAtStart, Sequence stopAtEnd, Sequence startStream) {
    c.stopAtStart = stopAtStart;
    c.stopAtEnd = stopAtEnd;
    c.startStream = startStream;
}

// Long-exposure sequences with a short sleep of ms - 400 for exposures up to a second.
void ShortSleep400(capture::LongExposureDesign &le, uint32_t stepMs) {
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = 400;
    le.shortSleepStepped = true;
    le.stepMs = stepMs;
}

// The same with the gate held for the exposure: the open and close steps count into it, in the
// short sleep as in the stepped wait.
void Held(capture::LongExposureDesign &le, uint32_t stepMs) {
    ShortSleep400(le, stepMs);
    le.heldFromGate = true;
}

FamilyCapture Build(Design d, bool k37Plain) {
    FamilyCapture f;
    capture::CaptureDesign &c = f.design;
    capture::LongExposureDesign &le = c.longExposure;
    c.emptyPassPauseMs = 10;
    // The sensor's first frame after long-exposure mode runs on the frame registers it held in the
    // mode (the mode's short frames; on ORQK19 the long exposure itself): begun as the mode bits
    // clear, after the change, it holds none of the exposure reported.
    c.firstFrameAfterLongModeLeftOut = true;
    switch (d) {
    case Design::K19:
        Streams(c, kReg0200StopAtStart, kReg0200StopAtEnd, kK19Start);
        le.open = kK19Open;
        le.waitLine = true;
        Held(le, 100);
        le.during = kK19During;
        le.close = kK19Close;
        f.exitCheck = true;
        break;
    case Design::K20:
        Streams(c, kSensorModeStopAtStart, kSensorModeStopAtEnd, kK20Start);
        le.open = kK20LongOpen;
        le.waitLine = true;
        Held(le, 200);
        le.during = kK20During;
        le.close = kK20LongClose;
        f.rule = ChunkRule::B;
        break;
    case Design::K21:
    case Design::K46:
    case Design::K47:
        Streams(c, kReg3000StopAtStart, kReg3000StopAtEnd, d == Design::K21 ? Sequence(kStart10) : Sequence(kStart200));
        le.open = d == Design::K21 ? Sequence(kK21Open) : Sequence(kK29Open);
        le.waitLine = true;
        Held(le, 200);
        le.during = kLate4;
        le.close = d == Design::K21 ? Sequence(kK21Close) : Sequence(kK29Close);
        c.beginLineFirst = d != Design::K21;
        c.incompleteOnlyCounted = d != Design::K21;
        break;
    case Design::K29:
    case Design::K30:
    case Design::K31:
        Streams(c, kReg3000StopAtStart, kReg3000StopAtEnd, d == Design::K30 ? Sequence(kStart30) : Sequence(kStart10));
        le.everyPass = kBits6Then7;
        le.open = kK29Open;
        ShortSleep400(le, 10);
        le.preStopMs = 400;
        le.stepPastByClock = true;
        le.during = d == Design::K30 ? std::span<const TimedStep>(kK30During) : std::span<const TimedStep>(kK29During);
        le.close = kK29Close;
        c.longBeginLine = "Begin long exp %dms\n";
        c.longFrameLine = "Long exp:Get one Frame %dms\n";
        c.lengthLine = "data length wanted: %d, data length got: %d\n";
        c.beginLineFirst = d == Design::K30;
        c.incompleteOnlyCounted = d != Design::K30;
        f.k30SnapExposure = d == Design::K30;
        break;
    case Design::K23:
    case Design::K37:
        Streams(c, kReg3000StopAtStart, kReg3000StopAtEnd, k37Plain ? Sequence(kK37PlainStart) : Sequence(kK23Start));
        le.everyPass = d == Design::K23 ? Sequence(kBits7Then6) : Sequence(kBits6Then7);
        le.open = kK23Open;
        // Below a second the exposure is slept whole; from a second on the stepped wait runs,
        // inside the sensor's long mode (longPre, longPost).
        Held(le, d == Design::K23 ? 100 : 10);
        le.shortMaxMs = 999;
        le.during = d == Design::K23 ? std::span<const TimedStep>(kK23During) : std::span<const TimedStep>(kK37During);
        le.close = kK23Close;
        le.firstWaitMs = 2000;
        le.reloadFirstWaitMs = d == Design::K23 ? 2000 : 1000;
        f.longPre = kK23Pre;
        f.longPost = d == Design::K23 ? Sequence(kK23Post) : Sequence(kK37Post);
        c.reloadLine = "reload...\n";
        f.connectionProbe = true;
        f.rule = ChunkRule::C;
        if (d == Design::K37) {
            c.longBeginLine = "Begin long exp %dms\n";
            c.longFrameLine = "Long exp:Get one Frame %dms\n";
            c.lengthLine = "data length wanted: %d, data length got: %d\n";
        }
        break;
    }
    c.failedChunkWaitMs = f.rule == ChunkRule::C ? 0 : 1;
    // Rule A: a chunk whose wait timed out with its read still pending gets 10 ms more before it
    // is given up, so a chunk arriving just after its time-out is kept.
    if (f.rule == ChunkRule::A) c.pendingGraceMs = 10;
    return f;
}

class ReloadPolicy final : public capture::CapturePolicy {
public:
    ReloadPolicy(const FamilyCapture &f, Design d) : CapturePolicy(f.design), f_(f), d_(d) {}

    uint32_t FrameBytes(CCameraBase &cam) const override { return reload::FrameBytes(cam, d_); }

    void OnThreadStart(capture::CaptureContext &ctx) const override {
        // A snap applies the exposure again before the stream stops, so its frame gets the
        // snap's extra lines; video does not.
        if (f_.k30SnapExposure && ctx.snap) ctx.cam.SetExp(ctx.cam.lExpTime, ctx.cam.bAutoExp);
    }

    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t frameUs, int chunks) const override {
        if (f_.rule != ChunkRule::A) return CapturePolicy::NextChunkWaitMs(prevMs, waitOk, longExp, frameUs, chunks);
        if (!waitOk) return 1;
        return longExp ? 200 : std::min<uint32_t>(prevMs, 100);
    }

    uint32_t RunLongExposure(capture::CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        if (f_.longPre.empty()) return CapturePolicy::RunLongExposure(ctx, expUs, firstWaitMs);
        capture::LongExposureDesign le = design.longExposure;
        const bool stepped = expUs / 1000 > le.shortMaxMs;
        if (stepped) le.gateCloseMs = static_cast<int32_t>(capture::PauseMs(f_.longPost) + capture::PauseMs(le.close));
        ctx.Run(le.open);
        if (stepped) ctx.Run(f_.longPre);
        capture::WaitLongExposure(ctx, le, expUs);
        if (stepped)
            capture::RunGateClose(ctx, le, {f_.longPost, le.close});
        else
            capture::RunGateClose(ctx, le, {le.close});
        return firstWaitMs;
    }

    void AfterLongRead(capture::CaptureContext &ctx) const override {
        CCameraBase &cam = ctx.cam;
        // Tested and changed under the device lock, as SetExp changes the mode bits and flag.
        std::unique_lock<orq::platform::RecursiveLock> modeLock(cam.DeviceLock());
        if (f_.exitCheck && cam.lExpTime.load() < 1000000) {
            // The exposure was shortened below a second while this one ran.
            ctx.Log("-----Exit long exp mode\n");
            cam.SetFPGARegBit(kControlReg, 7, false);
            cam.SetFPGARegBit(kControlReg, 6, false);
            cam.bLongExpMode = false;
        }
        modeLock.unlock();
        CapturePolicy::AfterLongRead(ctx);
    }

    void OnReloadRefused(capture::CaptureContext &ctx, bool) const override {
        if (!f_.connectionProbe) return;
        uint8_t version = 0;
        if (ctx.cam.GetFirmwareVer(version))
            ctx.Log("Failed to get data. Buffer status: 0x%x\n", static_cast<unsigned>(ctx.status));
        else
            ctx.Log("Failed to get data. The USB transmission is disconnected\n");
    }

private:
    const FamilyCapture &f_;
    Design d_;
};

constexpr int kDesigns = 10;

const FamilyCapture &CaptureOf(Design d, bool k37Plain) {
    static const auto all = [] {
        std::array<FamilyCapture, kDesigns + 1> a{};
        for (int i = 0; i < kDesigns; ++i) a[static_cast<size_t>(i)] = Build(static_cast<Design>(i), false);
        a[kDesigns] = Build(Design::K37, true);
        return a;
    }();
    return k37Plain ? all[kDesigns] : all[static_cast<size_t>(d)];
}

// The designs of the timed wait one step past its target, by name for the tests that time them.
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK29", &CaptureOf(Design::K29, false).design) &&
                                           capture::RegisterDesign("ORQK30", &CaptureOf(Design::K30, false).design) &&
                                           capture::RegisterDesign("ORQK31", &CaptureOf(Design::K31, false).design);

}  // namespace

namespace {

// The external-trigger thread: one whole-frame read, the pipe restarted while the stream is still
// stopped, the soft-trigger bit (register 11 bit 0) cleared before the stream starts, so a trigger
// sent earlier exposes nothing, and after every frame.
constexpr Step kClearSoftTrigger[] = {{Step::ClearBit, kExposureReg, 0}};

class ReloadTriggerPolicy final : public capture::TriggerPolicy {
public:
    ReloadTriggerPolicy(const capture::TriggerDesign &d, Design family) : TriggerPolicy(d), family_(family) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return reload::FrameBytes(cam, family_); }

private:
    Design family_;
};

capture::TriggerDesign TriggerDesignOf(const FamilyCapture &f) {
    capture::TriggerDesign d;
    d.stopAtStart = f.design.stopAtStart;
    d.restartPipeAtStop = true;
    d.beforeStart = kClearSoftTrigger;
    d.startStream = f.design.startStream;
    d.afterFrame = kClearSoftTrigger;
    d.stopAtEnd = f.design.stopAtEnd;
    return d;
}

}  // namespace

void ReloadTriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const ReloadState *state = StateOf(cam);
    if (!state) return;
    const Design d = state->family.design;
    const bool k37Plain = d == Design::K37 && !state->model.bCooled;
    const capture::TriggerDesign design = TriggerDesignOf(CaptureOf(d, k37Plain));
    const ReloadTriggerPolicy policy(design, d);
    capture::RunTriggerCapture(*cam, running, policy);
}

uint32_t FrameBytes(const CCameraBase &cam, Design design) {
    const int64_t w = cam.iWidth, h = cam.iHeight, b = cam.iBin, d = cam.b16Bit ? 2 : 1;
    int64_t bytes;
    switch (design) {
    case Design::K19:
        bytes = w * h * b * b * d;  // the camera always sends the unbinned window
        break;
    case Design::K37: {
        const bool hw = cam.bHardwareBin && (b == 2 || b == 4);
        const int64_t f = hw ? (b == 4 ? 2 : 1) : b;
        bytes = w * f * h * f * d;
        break;
    }
    default:
        bytes = cam.bHardwareBin ? w * h * d : w * h * b * b * d;
        break;
    }
    return bytes > 0 && bytes <= INT32_MAX ? static_cast<uint32_t>(bytes) : 0;
}

void ReloadWorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    const ReloadState *state = StateOf(cam);
    if (!state) return;
    const Design d = state->family.design;
    const bool k37Plain = d == Design::K37 && !state->model.bCooled;
    const ReloadPolicy policy(CaptureOf(d, k37Plain), d);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::reload

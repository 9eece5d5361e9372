// The capture designs of the colour 12-bit cameras, both on the shared capture engine.
//
// Timed (ORQK24, ORQK25, ORQK35, ORQK36): the FX3 stream steps, the exposure timed through FPGA
// registers 11 and 25 in 10 ms steps, the DDR reload through register 24. Per family: whether the
// long-exposure bits of FPGA register 0 are set before every long pass, the pre-stop of a
// one-second exposure, the frame size on the pipe, the late mark, and (map B) the sensor start
// with its clamp.
//
// Stepped (ORQK26, ORQK34): the exposure bit of register 11 timed in 100 ms steps, with the
// camera's own marks during the wait (ORQK26 Pro: sensor register 0x305D; ORQK34: registers 25 and
// 11 bit 4) and a 200 ms close.
//
// Both keep their own wait wherever the exposure bit it holds is within 2 % of the exposure (or 8
// lines), and hold the bit for the exposure elsewhere: the timed design's wait, one 10 ms step
// past the exposure less 225 ms, and its 200 ms close hold the bit 6 to 15 ms short at every
// length above a second (1.005 s: 990 ms), within 2 %; at one second ORQK35 and ORQK36 sleep 775
// ms (975 ms, 2.5 % short) and are held. The stepped wait ends with the 100 ms step that began at
// or past the exposure, and with the close it holds the bit 300 to 400 ms long: held up to 15 s
// (1.2 s: 1.5 s), its own from 15 s (15 s: 15.3 s) on whole 100 ms and from 20 s everywhere.
#include <string_view>

#include "sdk/core/CaptureEngine.h"
#include "sdk/models/colour12/Colour12Camera.h"

namespace orq::colour12 {

namespace {

using capture::Step;
using capture::TimedStep;

// Long-exposure mode: FPGA register 0 bits 6 and 7, bit 6 first.
constexpr Step kLongModeBits[] = {{Step::SetBit, 0, 6}, {Step::SetBit, 0, 7}};

// Exposures longer than a second stop this long before their end; the 200 ms close follows.
constexpr uint32_t kLongPreStopMs = 225;
// ORQK35 has no late phase: only register 25 bit 0 at the 60th step.
constexpr TimedStep kLongPhaseOnly[] = {{60, {Step::SetBit, 25, 0}}};

// Map B: request 0xA9, then the family's sensor start (clamp, standby, FPGA bit 4).
constexpr Step kMapBStartRequest[] = {{Step::Request, 0xA9}};

// ---- The stepped design -------------------------------------------------------------------------
constexpr Step kK26StopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}};
constexpr Step kK26StopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}, {Step::Request, 0xAA}};
// The ORQK26 sensor is ready 10 ms out of standby.
constexpr Step kK26StartStream[] = {
    {Step::Request, 0xA9}, {Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::ClearBit, 0, 4}};
// ORQK34 also holds its output through 0x3004 while stopped.
constexpr Step kK34StopAtStart[] = {
    {Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}, {Step::Sensor, 0x3004, 4}};
constexpr Step kK34StopAtEnd[] = {
    {Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}, {Step::Sensor, 0x3004, 4}, {Step::Request, 0xAA}};

constexpr Step kExposureOn[] = {{Step::SetBit, 11, 0}};
// The exposure bit stays on for the 200 ms the camera needs to close the exposure.
constexpr Step kK26Close[] = {{Step::Sleep, 200}, {Step::ClearBit, 11, 0}};
// ORQK26 Pro: sensor register 0x305D marks the second half of the exposure.
constexpr TimedStep kK26ProDuring[] = {{6, {Step::Sensor, 0x305D, 0x33}}};
constexpr Step kK26ProClose[] = {{Step::Sensor, 0x305D, 0}, {Step::Sleep, 200}, {Step::ClearBit, 11, 0}};
// ORQK34: register 25 bit 0 at 600 ms, register 11 bit 4 at 800 ms.
constexpr TimedStep kK34During[] = {{6, {Step::SetBit, 25, 0}}, {8, {Step::SetBit, 11, 4}}};

constexpr uint32_t kSteppedStepMs = 100;

capture::CaptureDesign SteppedDesign(bool k34, bool pro) {
    capture::CaptureDesign d;
    d.firstFrameAfterLongModeLeftOut = true;
    d.stopAtStart = k34 ? capture::Sequence(kK34StopAtStart) : capture::Sequence(kK26StopAtStart);
    d.stopAtEnd = k34 ? capture::Sequence(kK34StopAtEnd) : capture::Sequence(kK26StopAtEnd);
    d.startStream = k34 ? capture::Sequence(capture::kFx3StartStream) : capture::Sequence(kK26StartStream);
    capture::LongExposureDesign &le = d.longExposure;
    le.open = k34 ? capture::Sequence(capture::kFx3LongOpen) : capture::Sequence(kExposureOn);
    le.waitLine = true;
    le.stepMs = kSteppedStepMs;
    // Up to a second one sleep of the exposure less 200 ms; beyond, 100 ms steps until the
    // exposure has passed.
    le.shortPreStopMs = 200;
    le.preStopMs = 0;
    // Where that is not the exposure, the gate is held for it: the wait ends the close's 200 ms
    // before it is due to fall.
    le.heldFromGate = true;
    le.ownWaitWhereItHolds = true;
    if (k34) {
        le.during = kK34During;
        le.close = capture::kFx3LongClose;
    } else if (pro) {
        le.during = kK26ProDuring;
        le.close = kK26ProClose;
    } else {
        le.close = kK26Close;
    }
    return d;
}

capture::CaptureDesign TimedDesign(const Colour12Family *f) {
    capture::CaptureDesign d = capture::Fx3Design();
    d.firstFrameAfterLongModeLeftOut = true;
    d.longExposure.preStopMs = kLongPreStopMs;
    // The family's own wait where it holds the exposure; elsewhere (one second on the families
    // whose short sleep stops 225 ms early) the gate is held for the exposure, the close's 200 ms
    // counted into it, and the marks come where the family's own wait, to the exposure less the
    // pre-stop, begins their steps.
    d.longExposure.heldFromGate = true;
    d.longExposure.ownWaitWhereItHolds = true;
    d.longExposure.stepMarkReachCutMs = static_cast<int32_t>(kLongPreStopMs);
    if (f) {
        if (f->bLongBitsEveryPass) d.longExposure.everyPass = kLongModeBits;
        d.longExposure.shortPreStopMs = static_cast<int32_t>(f->iShortPreStopMs);
        if (!f->bLateMark) d.longExposure.during = kLongPhaseOnly;
        if (f->layout == Layout::MapB) d.startStream = kMapBStartRequest;
    }
    return d;
}

capture::CaptureDesign DesignFor(const Colour12State *s) {
    return s && s->family.bStepped ? SteppedDesign(s->family.layout == Layout::MapA34, s->model.bPro)
                                   : TimedDesign(s ? &s->family : nullptr);
}

class Colour12Policy final : public capture::CapturePolicy {
public:
    Colour12Policy(const capture::CaptureDesign &d, Colour12State *s)
        : CapturePolicy(d), state_(s), family_(s ? &s->family : nullptr) {}

    uint32_t FrameBytes(CCameraBase &cam) const override {
        int64_t bytes;
        if (family_ && family_->bFrameBytesFromRegion) {
            // The camera never bins: the region times the bin, at the output depth.
            const int64_t bin = cam.iBin;
            bytes = int64_t{cam.iWidth} * bin * cam.iHeight * bin * (cam.b16Bit ? 2 : 1);
        } else {
            bytes = cam.GetFrameBytes();
        }
        return bytes > 0 && bytes <= UINT32_MAX ? static_cast<uint32_t>(bytes) : 0;
    }

    void StartStream(capture::CaptureContext &ctx, capture::StreamPoint at) const override {
        CapturePolicy::StartStream(ctx, at);
        if (family_ && family_->layout == Layout::MapB) state_->StartSensorStreaming();
    }

private:
    Colour12State *state_;
    const Colour12Family *family_;
};

const Colour12Family *FamilyOf(std::string_view className) {
    for (const Colour12Model &m : Models())
        if (className == m.className) return m.family;
    return nullptr;
}

// The timed families of the classes that stand for them in the tests of the design.
const capture::CaptureDesign kK24Design = TimedDesign(FamilyOf("CCameraK24MC_Pro"));
const capture::CaptureDesign kK36Design = TimedDesign(FamilyOf("CCameraK36MC_Pro"));
// The stepped design of the classes without marks and of those with ORQK34's.
const capture::CaptureDesign kK26Design = SteppedDesign(false, false);
const capture::CaptureDesign kK34Design = SteppedDesign(true, false);
[[maybe_unused]] const bool g_registered =
    capture::RegisterDesign("ORQK24", &kK24Design) && capture::RegisterDesign("ORQK36", &kK36Design) &&
    capture::RegisterDesign("ORQK26", &kK26Design) && capture::RegisterDesign("ORQK34", &kK34Design);

}  // namespace

void Colour12WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    Colour12State *state = StateOf(cam);
    const capture::CaptureDesign design = DesignFor(state);
    const Colour12Policy policy(design, state);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::colour12

// The capture designs of the ORQK12 cameras, on the shared loops.
//
// Streaming stops with request 0xAA and FPGA register 0 bit 4 alone (the sensor is left as it
// is) and starts with request 0xA9 and the sensor's restart through register 0x3000 (6, then 0).
// A long exposure holds FPGA register 11 bit 0 for its whole length, waited in 100 ms steps, with
// the late-phase bit 4 of register 11 from the ninth step on a camera with frame memory or a USB 3
// host. The camera bins 2 x 2 at hardware bins 2 and 4, so a frame is GetFrameBytes long.
#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/cooled/K12Camera.h"

namespace orq::cooled {

namespace {

using capture::Step;
using capture::When;

constexpr Step kStopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}};
constexpr Step kStopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Request, 0xAA}};
constexpr Step kStartStream[] = {{Step::Request, 0xA9}, {Step::Sensor, 0x3000, 6}, {Step::Sleep, 2},
                                 {Step::Sensor, 0x3000, 0}, {Step::Sleep, 10}, {Step::ClearBit, 0, 4}};

constexpr Step kLongOpen[] = {{Step::SetBit, 11, 0}};
constexpr capture::TimedStep kLongDuring[] = {{8, {Step::SetBit, 11, 4, When::WithDDROrUsb3}}};
constexpr Step kLongClose[] = {{Step::ClearBit, 11, 4, When::WithDDROrUsb3}, {Step::ClearBit, 11, 0}};

capture::CaptureDesign MakeDesign() {
    capture::CaptureDesign d;
    d.logWithId = false;
    d.stopAtStart = kStopAtStart;
    d.stopAtEnd = kStopAtEnd;
    d.startStream = kStartStream;
    capture::LongExposureDesign &le = d.longExposure;
    le.open = kLongOpen;
    le.waitLine = true;
    // Up to one second: one sleep of the whole exposure; longer: 100 ms steps to its end.
    le.shortMaxMs = 1000;
    le.minMs = 0;
    le.shortPreStopMs = 0;
    le.preStopMs = 0;
    le.stepMs = 100;
    le.during = kLongDuring;
    le.close = kLongClose;
    le.firstWaitMs = 1000;
    le.singleBuffer = true;
    d.failedChunkWaitMs = 0;  // after a failed wait the next chunk is only tested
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

uint32_t FrameBytesOf(CCameraBase &cam) {
    const int bytes = cam.GetFrameBytes();
    return bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
}

class K12Policy final : public capture::CapturePolicy {
public:
    K12Policy() : CapturePolicy(Design()) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return FrameBytesOf(cam); }
};

capture::TriggerDesign MakeTriggerDesign() {
    capture::TriggerDesign d;
    d.stopAtStart = kStopAtStart;
    d.startStream = kStartStream;
    d.stopAtEnd = kStopAtEnd;
    return d;
}

class K12TriggerPolicy final : public capture::TriggerPolicy {
public:
    explicit K12TriggerPolicy(const capture::TriggerDesign &d) : TriggerPolicy(d) {}
    uint32_t FrameBytes(CCameraBase &cam) const override { return FrameBytesOf(cam); }
};

}  // namespace

void K12WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    if (!K12StateOf(cam)) return;
    const K12Policy policy;
    capture::RunCapture(*cam, running, policy);
}

void K12TriggerFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<CCameraBase *>(camera);
    if (!K12StateOf(cam)) return;
    static const capture::TriggerDesign design = MakeTriggerDesign();
    const K12TriggerPolicy policy(design);
    capture::RunTriggerCapture(*cam, running, policy);
}

}  // namespace orq::cooled

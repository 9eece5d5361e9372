// The open and set-up steps every own-framing camera takes alike, whichever its controller (the
// USB 2 boards of FirmwareUsb2Camera and FirstUsb2Camera, the FX3 boards of ORQK07 and ORQK15):
// the controller's requests, what the USB 2 boards set beyond their model setup, the capture threads InitCamera installs, the stored settings written back after the start-up, and
// the region step (checked, stored centred in the sensor, programmed outside long-exposure mode).
//
// Each step runs on the caller's thread under the camera ID's ApiLock, as the slot that calls it.
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"

namespace orq::ownframe {

// The controller's requests: sensor clock, stream on and off, sample depth, long-exposure mode off.
inline constexpr uint8_t kReqClock24 = 0xA3, kReqClock48 = 0xA4, kReqStreamOn = 0xA9, kReqStreamOff = 0xAA,
                         kReq8Bit = 0xAB, kReq16Bit = 0xAC, kReqModeOff = 0xAF;
// Leaving long-exposure mode for a new window: the sensor needs this long after the mode-off request.
inline constexpr uint32_t kLongModeExitMs = 500;

// What the USB 2 boards set beyond their ModelSetup: no FPGA, and a 33 ms exposure to start with.
void SetUsb2Defaults(CCameraBase &cam);

// InitCamera's threads: the class's capture body and no trigger body, each only while that thread
// is not running; then the image buffers.
void InstallCaptureThreads(CCameraBase &cam, ThreadCtrl::Body working);

// The FX3 boards' write-back of the stored settings after the start-up table: gamma, white
// balance, offset; below slowFromUs the overclock and bandwidth first (they set the fast clock);
// an automatic bandwidth at the host's share (autoUsb3 or autoUsb2); then bandwidth, gain and
// exposure.
void WriteStoredSettings(CCameraBase &cam, uint64_t slowFromUs, int32_t autoUsb3, int32_t autoUsb2);

// Whether SetResolution may take a region: the bin in the class's list, the region times the bin
// inside the sensor (64-bit sizes) and the type at most 16 bit. Each class adds its own rules.
bool RegionInSensor(const CCameraBase &cam, int width, int height, int bin, int imgType);
// The start position limited to the sensor and even, stored; the dark frame follows. A binned
// start moves down onto a multiple of the bin, a colour one onto the mosaic's grid (CCameraBase::StartOnGrid).
void StoreStartPos(CCameraBase &cam, int x, int y, bool colour);
// Where StoreStartPos puts the start, with nothing stored (the classes' AlignStart).
CCameraBase::StartPoint StoredStart(const CCameraBase &cam, int x, int y, bool colour);
// Stores a region SetResolution has taken, centred in the sensor at its bin.
void StoreCentredRegion(CCameraBase &cam, int width, int height, int bin, int imgType);
// The region step of the boards whose window follows the start position: the region stored
// centred, the window moved there (SetStartPos) and the sample depth sent (types 3 and 16 bit
// take two bytes a sample).
void CentreWindowAndDepth(CCameraBase &cam, int width, int height, int bin, int imgType);
// Runs program (the class's register step of the region) outside the controller's long-exposure
// mode: when the mode is on it is left (the mode-off request, the sensor's settling time, then
// onLeave when given) and set again after program.
void ProgramOutsideLongMode(CCameraBase &cam, const std::function<void()> &onLeave,
                            const std::function<void()> &program);

// The capture design every USB 2 own-framing board starts from: whole frames in chunkBytes chunks
// (at most maxChunks), their 32-bit head checked by the policy (the ring checks no marks and clears
// none), the failure count cleared by an accepted frame, empty reads never resetting the device,
// no buffer-status line, and a long exposure read into one buffer without a reload, whose stop
// fails a snap without reading it.
capture::CaptureDesign Usb2WholeFrameDesign(capture::Sequence stopAtStart, capture::Sequence stopAtEnd,
                                            uint32_t chunkBytes, int maxChunks);

// A long exposure of the boards that park their sensor's exposure rows and time the rest
// themselves (ORQK07 on USB 2 and FX3, ORQK03): beforeMs after the parked rows' start, the mode-on
// request 0xAE; then one sleep of restMs (single) or `steps` half-second steps that test the stop
// and the exposure followed by a sleep of restMs; the mode-off request 0xAF; then the parked rows'
// read-out readoutMs, for which the first chunk waits. The camera integrates the hold and the
// read-out, and the beforeMs too where its rows are not reset until 0xAE (beforeExposed; ORQK03's
// are): the exposure it makes is MadeMs. `holds` is false when no hold can make the exposure asked
// (the fixed spans alone are longer): such a frame is not the exposure reported.
struct LongHoldPlan {
    static constexpr uint32_t kStepMs = 500;
    uint32_t beforeMs = 0;
    bool single = false;
    uint64_t steps = 0;
    uint64_t restMs = 0;
    uint32_t readoutMs = 0;
    bool holds = true;
    bool beforeExposed = true;
    uint64_t HeldMs() const { return steps * kStepMs + restMs; }
    uint64_t ExposedBeforeMs() const { return beforeExposed ? beforeMs : 0; }
    uint64_t MadeMs() const { return ExposedBeforeMs() + HeldMs() + readoutMs; }
};
// The board's own plan for an exposure of expMs, kept where the exposure it makes is within 2 % or
// 8 lines of lineUs; where it is plainly wrong, the hold becomes what is left of the exposure after
// the fixed spans (what of beforeMs is exposed, and the read-out), in the same half-second steps. Where even no hold
// is too long, the board's plan stays and `holds` is cleared.
LongHoldPlan MendLongHold(LongHoldPlan plan, uint64_t expMs, double lineUs);
// A plan's long exposure from its pause on: beforeMs, 0xAE, the "wait:" line with the read-out,
// the hold, 0xAF; answers the plan as it ended. The hold's half-second steps test the stop and the
// exposure (a stop ends it at once; a new exposure ends the steps, ctx.exposureCut, and the closing
// sleep follows as a pause of its own) and end by the clock (a step that overran shortens the
// rest). plan() is the plan at the line now in force: a line changed during the hold (a bandwidth
// change) changes the read-out after it, and the hold ends where the new plan does. A frame the
// plan cannot make the exposure of (holds clear, or a hold already past the new plan's end by more
// than 2 %) is not the one reported: video reads and drops it, as one a new exposure cut short.
LongHoldPlan TimeLongHold(capture::CaptureContext &ctx, CCameraBase &cam, uint64_t expUs,
                          const std::function<LongHoldPlan()> &plan);

// The host-held wait of the USB 2 boards whose exposure is the span between the controller's mode
// requests: up to a second one sleep; longer, 500 ms steps that test the stop and the exposure,
// the last one sleeping only what is left. Either ends by the clock when the exposure has passed
// since the mode-on request (noted with CaptureContext::NoteGateOpened, or the last step of the
// design's `open`), so what the thread does after that request counts into the exposure and the
// span is the exposure on both sides of the second, whatever the host's sleeps overran.
inline constexpr uint32_t kModeHoldStepMs = 500;
void HoldExposureBetweenModeRequests(capture::LongExposureDesign &le);
// That wait as a design of its own, for a thread that sends the mode requests itself.
const capture::LongExposureDesign &HeldBetweenModeRequests();

}  // namespace orq::ownframe

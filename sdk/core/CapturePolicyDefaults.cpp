// The default hooks of CapturePolicy: what the chunked loop does for a design that overrides
// none of them.
#include <algorithm>
#include <cstdint>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/CapturePipe.h"

namespace orq::capture {

using namespace engine;

namespace {

// The index counts 16-bit words, not bytes, and the low byte comes first: bytes 0x34 0x12 read as
// 0x1234. The caller keeps 2 * word + 1 inside the buffer, since nothing is checked here.
uint16_t Word(const uint8_t *buf, uint32_t word) {
    return static_cast<uint16_t>(buf[2 * word] | (buf[2 * word + 1] << 8));
}

}  // namespace

// Sized for the whole sensor at two bytes a pixel, whatever frame is set: 1920 x 1080 gives
// 4147200 bytes. A negative width or height counts as 0.
uint64_t CapturePolicy::BufferBytes(CCameraBase &cam) const { return FullSensorBytes(cam); }

void CapturePolicy::OnThreadStart(CaptureContext &) const {}

// Any point other than ThreadStart runs the stopAtEnd steps.
void CapturePolicy::StopStream(CaptureContext &ctx, StreamPoint at) const {
    ctx.Run(at == StreamPoint::ThreadStart ? design.stopAtStart : design.stopAtEnd);
}

void CapturePolicy::StartStream(CaptureContext &ctx, StreamPoint) const { ctx.Run(design.startStream); }

void CapturePolicy::OnThreadEnd(CaptureContext &) const {}

void CapturePolicy::OnPassStart(CaptureContext &) const {}

// The sum is made in 64 bits and then clamped, so two large times saturate at the int32_t limit
// and do not overflow.
int32_t CapturePolicy::FramePeriodUs(CaptureContext &ctx) const {
    return ClampUs(int64_t{ctx.cam.iFrameTime.load()} + ctx.cam.iTransferTime.load());
}

uint32_t CapturePolicy::FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const {
    // The period is compared as the unsigned widening of a signed number, as the camera's
    // timing values always have been; a negative period thus counts as very long.
    if (expUs < static_cast<uint64_t>(static_cast<int64_t>(frameUs))) return ClampMs(2 * int64_t{frameUs} / 1000 + 50);
    // Here the exposure is at least one frame period, so it sets the wait: 500000 us gives 1500
    // ms, and from one second on the margin doubles, so 2000000 us gives 4000 ms.
    if (expUs < 1000000) return ClampMs(static_cast<int64_t>(expUs / 1000) + 1000);
    return ClampMs(static_cast<int64_t>(expUs / 1000) + 2000);
}

// After a successful wait each further chunk gets its share of the period plus 100 ms: 100000 us
// in 4 chunks gives 100 / 4 + 100 = 125 ms. The max keeps a chunk count of 0 from dividing by
// zero.
uint32_t CapturePolicy::NextChunkWaitMs(uint32_t, bool waitOk, bool, int32_t frameUs, int chunks) const {
    if (!waitOk) return design.failedChunkWaitMs;
    return ClampMs((frameUs / 1000) / std::max(chunks, 1) + 100);
}

void CapturePolicy::OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t error) const {
    ctx.Log("wait for xfer error:%d %d\n", static_cast<int>(error), chunk);
}

uint32_t CapturePolicy::PendingGraceMs(CaptureContext &, uint32_t) const { return design.pendingGraceMs; }
void CapturePolicy::OnPendingGraceFailed(CaptureContext &, int) const {}

void CapturePolicy::BeforeChunkWait(CaptureContext &, int, uint32_t) const {}

void CapturePolicy::AfterChunk(CaptureContext &, int, bool, int32_t) const {}

void CapturePolicy::AfterCollect(CaptureContext &) const {}

// Without readFirst the loop's first test uses the status already in ctx, so a synced bit left
// there ends it with no pulse.
bool CapturePolicy::SynchroniseExposure(CaptureContext &ctx) const {
    const ExposureSyncDesign &s = design.sync;
    if (!s.enabled) return true;
    SleepMs(s.settleMs);
    if (s.readFirst) {
        ctx.ReadStatus();
        ctx.LogText(s.readLine, {ctx.status});
    }
    // The bit is tested before the pulse count, so a sync reached by the last allowed pulse still
    // succeeds. With pulses at 0 the answer is false unless the bit is already set.
    for (int pulse = 0; !(ctx.status & kSyncedBit); ++pulse) {
        if (pulse >= s.pulses) return false;
        ctx.cam.SetFPGARegBit(0, 4, true);
        SleepMs(s.pulseMs);
        // The bit is lowered before the status is read, so neither way out of the loop leaves it
        // raised.
        ctx.cam.SetFPGARegBit(0, 4, false);
        SleepMs(s.gapMs);
        ctx.ReadStatus();
        ctx.LogText(s.readLine, {ctx.status});
        if (!(ctx.status & kSyncedBit)) ctx.LogText(s.pendingLine, {ctx.status});
    }
    return true;
}

void CapturePolicy::OnSyncFailed(CaptureContext &ctx) const {
    ctx.LogText(design.sync.failedLine);
}

// The exposure lasts from the open steps to the gate close, with the wait between them, so steps
// added in between lengthen it. The first wait is answered unchanged.
uint32_t CapturePolicy::RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const {
    const LongExposureDesign &le = design.longExposure;
    ctx.Run(le.open);
    // A held design's gate that is no register bit opens with the last step of `open`.
    if (le.heldFromGate && !ctx.gateOpened) ctx.NoteGateOpened();
    ctx.DropFrameFromBeforeExposure();
    if (le.waitLine) ctx.Log("wait:%ld\n", static_cast<long>(firstWaitMs));
    WaitLongExposure(ctx, le, expUs);
    RunGateClose(ctx, le, {le.close});
    return firstWaitMs;
}

void CapturePolicy::AfterLongRead(CaptureContext &ctx) const {
    ctx.LogText(design.longFrameLine, {static_cast<int>(ctx.cam.lExpTime.load() / 1000)});
}

bool CapturePolicy::FrameMarksOk(CaptureContext &, const uint8_t *) const { return true; }

// Reads the first two and last two words of the frame, the same four that PipeReads clears after
// the ring's copy, so the values are only there to log before that. The frame must hold at least
// two words, or words - 2 wraps.
void CapturePolicy::OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const {
    const uint32_t words = ctx.frameBytes / 2;
    ctx.Log("head:0x%x COUNT:%d tail:0x%x count:%d\n", Word(buf, 0), Word(buf, 1), Word(buf, words - 1),
            Word(buf, words - 2));
}

void CapturePolicy::OnIncompleteFrame(CaptureContext &ctx) const {
    ctx.LogText(design.lengthLine, {ctx.frameBytes, static_cast<int64_t>(ctx.received)});
}

bool CapturePolicy::CanReload(CaptureContext &ctx) const { return ctx.cam.bDDR; }

void CapturePolicy::OnReloadRefused(CaptureContext &, bool) const {}

void CapturePolicy::OnLostFrame(CaptureContext &) const {}

void CapturePolicy::OnEmptyRead(CaptureContext &) const {}

bool CapturePolicy::ConnectionAlive(CaptureContext &) const { return true; }

bool CapturePolicy::Reconnect(CaptureContext &) const { return false; }

bool CapturePolicy::AllowBandwidthBurst(CaptureContext &) const { return true; }

bool CapturePolicy::HandleIncompleteFrame(CaptureContext &) const { return false; }

void CapturePolicy::AfterDrop(CaptureContext &) const {}

// One frame period plus 100 ms: 33333 us gives 133 ms.
uint32_t CapturePolicy::ModeSwitchWaitMs(CaptureContext &ctx, uint64_t) const {
    return ClampMs(int64_t{ctx.frameUs} / 1000 + 100);
}

bool CapturePolicy::OfferVideoFrame(CaptureContext &, const uint8_t *) const { return true; }

void CapturePolicy::AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool taken, bool everySecond) const {
    CCameraBase &cam = ctx.cam;
    if (!taken || !everySecond) return;
    // Returns only when exposure and period are both below the limit; either one reaching it lets
    // the automatic steps run.
    if (cam.lExpTime.load() < static_cast<uint64_t>(kAutoStepLimitUs) && ctx.frameUs < kAutoStepLimitUs) return;
    if (cam.bAutoExp || cam.bAutoGain) cam.AutoExpGain(buf, ctx.frameBytes);
    // White balance needs the design's consent, the camera's setting and a colour sensor, and
    // works on the same buffer after the exposure and gain step.
    if (design.whiteBalanceStep && cam.bAutoWB && cam.CapFlag(kCapColor)) cam.AutoWB_RAW(buf, ctx.frameBytes);
}

}  // namespace orq::capture

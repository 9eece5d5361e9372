// The capture designs of the firmware-era USB 2 cameras on the shared capture engine: whole
// frames in fixed chunks, checked by their 32-bit head and length, the reset thresholds of their
// failure counts, and long exposures timed by this thread between the controller's mode requests
// 0xAE and 0xAF. The ORQK07 design also discards the first frame of each video run, hands frames
// with a wrong head to the ring at short exposures, lowers the line length after repeated short
// frames and takes part in the automatic bandwidth.
#include <algorithm>
#include <limits>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/CirBuf.h"
#include "sdk/models/ownframe/FirmwareUsb2Camera.h"
#include "sdk/models/ownframe/K07CaptureSteps.h"
#include "sdk/models/ownframe/K07Sensor.h"
#include "sdk/models/ownframe/OwnFrameSteps.h"

namespace orq::ownframe {

namespace {

using capture::CaptureContext;
using capture::Step;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA, k16Bit = 0xAC;
// Below this exposure (and frame time) SetGainExpFunc runs the automatic steps; from here on the
// capture thread does after each frame.
constexpr uint64_t kInlineStepUs = 100000;
// A ring copy of a frame handed over outside the engine's own hand-over that moves no byte for
// this long is given up on.
constexpr uint32_t kRingCopyStallMs = 5000;
// An empty read pauses the thread this long so a dead device is not polled in a tight loop.
constexpr uint32_t kEmptyPassPauseMs = 10;
// The line-length register of the ORQK07 and ORQK03 sensors.
constexpr uint16_t kRegLineLength = k07::kRegLineLength;
static_assert(k03::kRegLineLength == kRegLineLength);

uint32_t Head(const uint8_t *buf) {
    return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 | static_cast<uint32_t>(buf[2]) << 16 |
           static_cast<uint32_t>(buf[3]) << 24;
}

// What every firmware-era design sets alike: the USB 2 boards' whole-frame design, with the
// failure count kept after a lost long snap.
capture::CaptureDesign FirmwareEraDesign(capture::Sequence stopAtStart, capture::Sequence stopAtEnd, uint32_t chunkBytes,
                                         int maxChunks) {
    capture::CaptureDesign d = Usb2WholeFrameDesign(stopAtStart, stopAtEnd, chunkBytes, maxChunks);
    d.resetOnLostLongSnap = false;
    return d;
}

// The ORQK09 and ORQK03 designs: their automatic steps run beside the engine, their reads are
// queued before the stream starts and a pending read gets a grace time.
void AutoStepsBesideEngine(capture::CaptureDesign &d, uint32_t pendingGraceMs) {
    d.pendingGraceMs = pendingGraceMs;
    d.autoBandwidthStep = false;
    d.gainExpThread = false;
    d.whiteBalanceStep = false;
    d.queueBeforeStream = true;
}

// What every firmware-era design shares: frame size, head check, the hand-over of a frame with
// a wrong head.
class FirmwareUsb2Policy : public capture::CapturePolicy {
public:
    FirmwareUsb2Policy(const capture::CaptureDesign &d, FirmwareUsb2Camera &cam) : CapturePolicy(d), cam_(cam) {}

    uint32_t FrameBytes(CCameraBase &) const override {
        return static_cast<uint32_t>(std::min<uint64_t>(cam_.WireFrameBytes(), std::numeric_limits<uint32_t>::max()));
    }
    bool FrameMarksOk(CaptureContext &ctx, const uint8_t *buf) const override {
        return ctx.frameBytes >= 4 && Head(buf) == kUsb2FrameHead;
    }

protected:
    // The recovery of the 16-bit sensors (ORQK07, ORQK03) once the failure count passes
    // `threshold` after a bad frame: a longer line, a device reset and the stream on again.
    void ResetAfterBadFrames(CaptureContext &ctx, int threshold) const {
        if (ctx.failed <= threshold) return;
        ctx.Log("bad frame than 20, reset!\n");
        cam_.WriteSensorReg16(kRegLineLength, static_cast<uint16_t>(cam_.iPkg + 30));
        cam_.ResetDevice();
        cam_.SendCMD(kStreamOn);
        ctx.failed = 0;
    }
    // A short or empty read on those sensors: a device reset after `resetAfter` failures in a row,
    // a longer line (the register only: the stored line length stays, so the step gives the same
    // value every time) at the `lowerLineAt`th. With dropAfter a non-empty read takes the drop
    // handling.
    bool ShortFrame(CaptureContext &ctx, int resetAfter, int lowerLineAt, bool dropAfter) const {
        const int before = ctx.failed++;
        if (before > resetAfter) {
            ctx.Log("DropCount more than 50, reset!\n");
            cam_.ResetDevice();
            cam_.SendCMDAF();
            cam_.SendCMD(kStreamOn);
            capture::SleepWhileRunning(ctx, 200);
            ctx.failed = 0;
        }
        if (ctx.failed == lowerLineAt) {
            ctx.Log("try lowing pkg!!\n");
            cam_.WriteSensorReg16(kRegLineLength, static_cast<uint16_t>(cam_.iPkg + 30));
            cam_.ResetEndPoint();
        }
        if (ctx.received == 0) {
            capture::SleepWhileRunning(ctx, kEmptyPassPauseMs);
            return true;
        }
        ctx.Log("get len:0x%x drop:%d reset! frametime:%d waittime:%d\n", static_cast<uint32_t>(ctx.received),
                ctx.failed, ctx.frameUs, static_cast<int>(ctx.lastWaitMs));
        ctx.dropAfterHandled = dropAfter;
        return true;
    }

    // Gives a frame to the ring without any check and waits until the ring has copied it (the
    // buffer gets new reads on the next attempt).
    void InsertUnchecked(CaptureContext &ctx, const uint8_t *buf) const {
        if (!cam_.pCirBuf) return;
        if (cam_.pCirBuf->InsertBuff(buf, ctx.frameBytes, 0, 0, 0, 0, 0, 0) != CirBuf::kInsertAccepted) return;
        cam_.pCirBuf->WaitInsertCopied(kRingCopyStallMs);
    }

    FirmwareUsb2Camera &cam_;
};

// ---- ORQK07 ------------------------------------------------------------------------------------

constexpr uint32_t kK07ChunkBytes = 307200;
constexpr int kK07ChunkRecords = 128;
constexpr int kK07ResetAfter = 50, kK07LowerPkgAt = 4, kK07BadFrameReset = 20;
// The sensor is parked at 0x2FFF rows.
constexpr k07::LongExposureRule kK07LongRule{.parkedRows = 0x2FFF};

constexpr Step kK07StopAtStart[] = {{Step::Request, kStreamOff}, {Step::Sensor16, k07::kRegControl, k07::kStandby}};
constexpr Step kK07StopAtEnd[] = {{Step::Sensor16, k07::kRegControl, k07::kStandby}, {Step::Request, kStreamOff}};

capture::CaptureDesign MakeK07Design() {
    capture::CaptureDesign d = FirmwareEraDesign(kK07StopAtStart, kK07StopAtEnd, kK07ChunkBytes, kK07ChunkRecords);
    d.tryLowerLine = false;
    d.burstLine = "time from start:%d   time_delta:%d pkg:%x\n";
    // Automatic bandwidth switched on during video starts its bursts afresh.
    d.rearmBurstsOnAutoOn = true;
    return d;
}
const capture::CaptureDesign kK07Design = MakeK07Design();

class K07Policy final : public k07::CaptureSteps<FirmwareUsb2Policy> {
public:
    explicit K07Policy(K07Usb2Camera &cam) : CaptureSteps(kK07Design, cam), k07_(cam) {}

    void OnThreadStart(CaptureContext &ctx) const override {
        const uint64_t bytes = k07_.WireFrameBytes();
        chunks_ = static_cast<int>(std::min<uint64_t>(bytes / kK07ChunkBytes + (bytes % kK07ChunkBytes ? 1 : 0), INT32_MAX));
        if (!ctx.snap) k07_.iFrameTime = k07::FrameTimeUs(k07_);
    }
    void StartStream(CaptureContext &, capture::StreamPoint) const override {
        k07_.SendCMDAF();
        k07_.SendCMD(kStreamOn);
        if (k07_.b16Bit) k07_.SendCMD(k16Bit);
        k07_.WriteSensorReg16(k07::kRegControl, k07::kStreaming);
    }
    int32_t FramePeriodUs(CaptureContext &) const override { return k07::FrameTimeUs(k07_); }

    bool OfferVideoFrame(CaptureContext &, const uint8_t *) const override { return frames_++ > 0; }
    void AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool, bool) const override {
        if (k07_.lExpTime < kInlineStepUs && ctx.frameUs < static_cast<int32_t>(kInlineStepUs)) return;
        if (k07_.bAutoExp || k07_.bAutoGain) k07_.AutoExpGain(buf, ctx.frameBytes);
        if (k07_.model.bColour && k07_.bAutoWB) k07_.AutoWB_RAW(buf, ctx.frameBytes);
    }

    void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const override {
        ctx.Log("bad frame head:0x%x\n", Head(buf));
        // Short exposures keep their stream: the frame reader rejects it by its head.
        if (!ctx.snap && k07_.lExpTime < kInlineStepUs) InsertUnchecked(ctx, buf);
    }
    void AfterDrop(CaptureContext &ctx) const override { ResetAfterBadFrames(ctx, kK07BadFrameReset); }
    void OnIncompleteFrame(CaptureContext &) const override {}
    bool HandleIncompleteFrame(CaptureContext &ctx) const override {
        return ShortFrame(ctx, kK07ResetAfter, kK07LowerPkgAt, true);
    }

    // The stream starts (and a clock change brings the sensor back from standby) before the
    // frame the wait is reckoned from: the sensor's first frame after it is exposed and then read
    // out, and on a change made on the caller's thread the stream stood still meanwhile. Until
    // a frame has come since the start or the last clock change, the first chunk's wait covers
    // the exposure and a read-out as the wait of a long frame does.
    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        const uint32_t changes = k07_.clockChanges.load();
        if (changes != clockChangesSeen_) {
            clockChangesSeen_ = changes;
            restarted_ = true;
        }
        const uint32_t ms = CaptureSteps::FirstChunkWaitMs(expUs, frameUs);
        if (!restarted_) return ms;
        return std::max(ms, CaptureSteps::FirstChunkWaitMs(std::max<uint64_t>(expUs, std::max(frameUs, 0)), frameUs));
    }
    void AfterChunk(CaptureContext &ctx, int chunk, bool finished, int32_t bytes) const override {
        CaptureSteps::AfterChunk(ctx, chunk, finished, bytes);
        if (finished && bytes > 0 && k07_.clockChanges.load() == clockChangesSeen_) restarted_ = false;
    }

protected:
    uint32_t FrameMarginMs() const override { return chunks_ > 1 ? 10 : 2; }
    k07::LongExposureRule Rule() const override { return kK07LongRule; }
    void RecoverSpeed() const override { k07_.RecoverSpeed(); }

private:
    K07Usb2Camera &k07_;
    // The run's own state (one policy per thread run).
    mutable int chunks_ = 1;
    mutable int frames_ = 0;        // frames with a good head in this run
    mutable bool restarted_ = true;  // no frame came since the stream started or the clock changed
    mutable uint32_t clockChangesSeen_ = k07_.clockChanges.load();
};

// ---- ORQK09 ------------------------------------------------------------------------------------

constexpr uint32_t kK09ChunkBytes = 307200;
constexpr int kK09ChunkRecords = 64;
constexpr int kK09ResetAfter = 30, kK09BadFrameReset = 20;
constexpr uint32_t kK09PendingGraceMs = 200, kK09LongChunkWaitMs = 2000, kK09SettledMs = 800;

constexpr Step kK09StopAtStart[] = {{Step::Request, 0xAF}};
constexpr Step kK09StopAtEnd[] = {{Step::Request, kStreamOff}};

capture::CaptureDesign MakeK09Design() {
    capture::CaptureDesign d = FirmwareEraDesign(kK09StopAtStart, kK09StopAtEnd, kK09ChunkBytes, kK09ChunkRecords);
    AutoStepsBesideEngine(d, kK09PendingGraceMs);
    d.beginLineFirst = true;
    d.dropFramesLine = nullptr;  // bad and short frames are counted and flushed without the drop line
    d.longBeginLine = nullptr;
    HoldExposureBetweenModeRequests(d.longExposure);  // timed by K09TimeLongExposure
    // Leaving the long-exposure mode takes the normal read mode before the exposure rows of the
    // fast clock are written: the sensor's first frame after it has the long mode's rows.
    d.firstFrameAfterLongModeLeftOut = true;
    return d;
}
const capture::CaptureDesign kK09Design = MakeK09Design();

class K09Policy final : public FirmwareUsb2Policy {
public:
    explicit K09Policy(K09Camera &cam) : FirmwareUsb2Policy(kK09Design, cam), k09_(cam) {}

    // The frame time is fixed for the run.
    void OnThreadStart(CaptureContext &ctx) const override {
        frameUs_ = k09_.FrameTimeUs();
        if (!ctx.snap) k09_.AutoStepThr.Start(&k09_);
    }
    void StartStream(CaptureContext &, capture::StreamPoint) const override {
        k09_.WriteSensorReg16(k09::kRegReadMode, k09_.bLongExpMode ? k09::kReadModeLong : k09::kReadModeNormal);
        k09_.SendCMD(kStreamOn);
    }
    // A stop that cut a long pass short skipped the end of the mode after its frame.
    void OnThreadEnd(CaptureContext &ctx) const override {
        k09_.AutoStepThr.Stop();
        LeaveLongModeWhenFits(ctx);
    }
    int32_t FramePeriodUs(CaptureContext &) const override { return frameUs_; }

    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        if (expUs < static_cast<uint64_t>(std::max(frameUs, 0))) return static_cast<uint32_t>(frameUs / 1000 + 2);
        return static_cast<uint32_t>(std::min<uint64_t>(expUs / 1000, UINT32_MAX));
    }
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool, bool longExp, int32_t, int) const override {
        return longExp ? kK09LongChunkWaitMs : prevMs;
    }
    void OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t) const override {
        ctx.Log("wait for xfer error:%d\n", chunk);
    }
    // A long exposure's chunks wait 2 s each already; only the normal read's pending chunk gets more.
    uint32_t PendingGraceMs(CaptureContext &ctx, uint32_t) const override {
        return ctx.longExp ? 0 : kK09PendingGraceMs;
    }

    uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t) const override {
        K09TimeLongExposure(ctx, k09_, expUs);
        return kK09LongChunkWaitMs;
    }
    void AfterLongRead(CaptureContext &ctx) const override {
        CapturePolicy::AfterLongRead(ctx);
        k09_.SetGain(k09_.iGain, k09_.bAutoGain);
        LeaveLongModeWhenFits(ctx);
    }
    void LeaveLongModeWhenFits(CaptureContext &ctx) const {
        if (!k09_.bLongExpMode) return;
        const uint64_t exp = k09_.lExpTime;
        const uint32_t rows = k09_.ExposureRows(exp);
        if (rows >= k09::kMaxRowsLong || exp >= k09::kLongExposureUs) return;
        ctx.Log("-----Exit long exp mode\n");
        k09_.SendClock(k09_.iCMOSClk);
        // Still in long-exposure mode, SetExp only stores and logs; the rows are written here.
        k09_.SetExp(exp, k09_.bAutoExp);
        k09_.WriteSensorReg16(k09::kRegReadMode, k09::kReadModeNormal);
        k09_.WriteSensorReg16(k09::kRegExposure, static_cast<uint16_t>(rows));
        k09_.bLongExpMode = false;
    }

    // The frame under way as the caller enters long-exposure mode runs out its exposure, which
    // may be longer than its read-out: the pass waits that exposure out and 100 ms.
    uint32_t ModeSwitchWaitMs(CaptureContext &ctx, uint64_t passExpUs) const override {
        const uint64_t periodUs = std::max<uint64_t>(passExpUs, static_cast<uint64_t>(std::max(ctx.frameUs, 0)));
        return static_cast<uint32_t>(std::min<uint64_t>(periodUs / 1000 + 100, UINT32_MAX));
    }
    // Entering the long-exposure mode slows the sensor clock at once, while the exposure rows are
    // still those of the other clock: a frame begun after that and read in normal mode was exposed
    // too long. A frame that came before one begun on the slow clock could have began with the
    // exposure reported then and is handed out; a later one is left out and counted as dropped.
    bool OfferVideoFrame(CaptureContext &ctx, const uint8_t *) const override {
        if (ctx.longExp || !k09_.bLongExpMode || k09_.FrameBegunBeforeSlowClock()) return true;
        ++k09_.iDroppedFrames;
        ctx.Log("a frame begun on the slowed clock left out\n");
        return false;
    }

    void AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool, bool) const override {
        if ((k09_.lExpTime >= kInlineStepUs || ctx.frameUs >= static_cast<int32_t>(kInlineStepUs)) &&
            (k09_.bAutoExp || k09_.bAutoGain))
            k09_.AutoExpGain(buf, ctx.frameBytes);
        // The black level: once the calibration has had its time, read the offsets back.
        if (!k09_.bBLPending) return;
        if (k09_.iBLSettleMs <= kK09SettledMs)
            k09_.iBLSettleMs += ctx.longExp ? kK09LongChunkWaitMs : ctx.lastWaitMs;
        else
            k09_.GetBLOffset();
    }

    void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const override {
        ctx.Log("bad frame\n");
        if (k09_.lExpTime < kInlineStepUs) InsertUnchecked(ctx, buf);
        if (ctx.failed > kK09BadFrameReset) {
            ctx.Log("bad frame than 20, reset!\n");
            k09_.WriteSensorReg16(k09::kRegRestart, 1);
            k09_.ResetDevice();
            ctx.failed = -1;  // the engine counts this frame next: the count starts again at 0
        }
    }
    void OnIncompleteFrame(CaptureContext &) const override {}
    bool HandleIncompleteFrame(CaptureContext &ctx) const override {
        const int before = ctx.failed++;
        if (before > kK09ResetAfter) {
            ctx.Log("DropCount more than 50, reset!\n");
            k09_.ResetDevice();
            k09_.SendCMDAF();
            capture::SleepWhileRunning(ctx, 200);
            k09_.WriteSensorReg16(k09::kRegRestart, 1);
            k09_.WriteSensorReg16(k09::kRegReadMode, k09::kReadModeNormal);
            ctx.failed = 0;
        }
        if (ctx.received == 0) {
            capture::SleepWhileRunning(ctx, kEmptyPassPauseMs);
            return true;
        }
        ctx.Log("get len:0x%x drop:%d\n", static_cast<uint32_t>(ctx.received), ctx.failed);
        // The pipe is flushed and the reads queued again on a frame boundary.
        ctx.dropAfterHandled = true;
        return true;
    }

private:
    K09Camera &k09_;
    mutable int32_t frameUs_ = 0;
};

// ---- ORQK03 ------------------------------------------------------------------------------------

// One whole 8-bit frame of the sensor per chunk.
constexpr uint32_t kK03ChunkBytes = 372736;
constexpr int kK03ChunkRecords = 128;
constexpr int kK03ResetAfter = 50, kK03LowerPkgAt = 3, kK03BadFrameReset = 50;
constexpr uint32_t kK03PendingGraceMs = 200, kK03ChunkWaitMs = 200;
// The long exposure's pause between the parked rows' write and the mode-on request.
constexpr uint32_t kK03BeforeOpenMs = 200;
constexpr uint64_t kK03LongExposureUs = 60000000;

// The controller's mode off comes before the reads are queued; the sensor settles before the
// stream starts on them.
constexpr Step kK03StopAtStart[] = {{Step::Request, kStreamOff}, {Step::Request, 0xAF}};
constexpr Step kK03StopAtEnd[] = {{Step::Request, kStreamOff}};
constexpr Step kK03StartStream[] = {{Step::Sleep, 100}, {Step::Request, kStreamOn}};

capture::CaptureDesign MakeK03Design() {
    capture::CaptureDesign d = FirmwareEraDesign(kK03StopAtStart, kK03StopAtEnd, kK03ChunkBytes, kK03ChunkRecords);
    AutoStepsBesideEngine(d, kK03PendingGraceMs);
    d.startStream = kK03StartStream;
    // A bad frame is counted and the pipe flushed, without the drop line; the ring keeps its
    // frames when video ends.
    d.dropFramesLine = nullptr;
    d.clearRingAtVideoEnd = false;
    return d;
}
const capture::CaptureDesign kK03Design = MakeK03Design();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK07 USB 2", &kK07Design) &&
                                           capture::RegisterDesign("ORQK09", &kK09Design) &&
                                           capture::RegisterDesign("ORQK03", &kK03Design);

class K03Policy final : public FirmwareUsb2Policy {
public:
    explicit K03Policy(K03Camera &cam) : FirmwareUsb2Policy(kK03Design, cam), k03_(cam) {}

    // An exposure or gain stored while an earlier capture ran (one that ended before its helper
    // thread came round to them) reaches the sensor before this capture uses it.
    void OnThreadStart(CaptureContext &ctx) const override {
        k03_.SetExp();
        k03_.iExpChangeFramesLeft = 0;  // written before the stream starts
        k03_.SetGain();
        if (!ctx.snap) k03_.AutoStepThr.Start(&k03_);
    }
    // A stop that cut a long pass short skipped the end of the mode after its frame; the stream
    // stays stopped.
    void OnThreadEnd(CaptureContext &ctx) const override {
        k03_.AutoStepThr.Stop();
        LeaveLongModeWhenFits(ctx, false);
    }
    int32_t FramePeriodUs(CaptureContext &) const override { return k03_.FrameTimeUs(); }

    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        if (expUs < static_cast<uint64_t>(std::max(frameUs, 0))) return static_cast<uint32_t>(frameUs / 1000 + 5);
        return static_cast<uint32_t>(std::min<uint64_t>(expUs / 1000 + 1000, UINT32_MAX));
    }
    // After a long exposure the first chunk waits for the read-out of the parked rows, each
    // further one 200 ms.
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool, bool longExp, int32_t, int) const override {
        return longExp ? kK03ChunkWaitMs : std::min(prevMs, kK03ChunkWaitMs);
    }
    void OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t) const override {
        ctx.Log("wait for xfer error:%d\n", chunk);
    }
    // A pending read gets the chunk time-out once more (at most 200 ms); after a long exposure
    // 200 ms.
    uint32_t PendingGraceMs(CaptureContext &ctx, uint32_t waitMs) const override {
        return ctx.longExp ? kK03PendingGraceMs : std::min(waitMs, kK03ChunkWaitMs);
    }
    void OnPendingGraceFailed(CaptureContext &ctx, int) const override {
        if (!ctx.longExp) ctx.Log("wait again failed\n");
    }

    uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t) const override {
        return K03TimeLongExposure(ctx, k03_, expUs);
    }
    void AfterLongRead(CaptureContext &ctx) const override {
        CapturePolicy::AfterLongRead(ctx);
        k03_.SetGain();
        LeaveLongModeWhenFits(ctx, true);
    }
    void LeaveLongModeWhenFits(CaptureContext &ctx, bool streamOn) const {
        if (!k03_.bLongExpMode) return;
        const uint64_t exp = k03_.lExpTime;
        const uint64_t rows = k03_.ExposureRows(exp);
        if (rows >= 0xFFFF || exp >= kK03LongExposureUs) return;
        ctx.Log("-----Exit long exp mode\n");
        k03_.SendCMDAF();
        platform::SleepMs(100);
        k03_.WriteSensorReg16(k03::kRegExposure, static_cast<uint16_t>(rows));
        // Out of the mode before the exposure is programmed: an exposure below 600 ms takes the
        // fast clock and the bandwidth's line back with its rows (the rows above are of the slow
        // line, 2.5 lines short of 10 ms).
        k03_.bLongExpMode = false;
        k03_.SetExp(exp, k03_.bAutoExp);
        k03_.SetExp();
        // Every frame from here on begins after the write (the stream was off for it).
        k03_.iExpChangeFramesLeft = 0;
        if (streamOn) k03_.SendCMD(kStreamOn);
    }

    // A frame made before an exposure set during video reached the sensor is left out.
    bool OfferVideoFrame(CaptureContext &ctx, const uint8_t *) const override {
        return ctx.longExp || !k03_.ExposureChangeHidesFrame();
    }

    void AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool, bool) const override {
        if (k03_.lExpTime < kInlineStepUs && ctx.frameUs < static_cast<int32_t>(kInlineStepUs)) return;
        if (k03_.bAutoExp || k03_.bAutoGain) k03_.AutoExpGain(buf, ctx.frameBytes);
        if (k03_.bAutoWB) k03_.AutoWB_RAW(buf, ctx.frameBytes);
    }

    void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const override {
        ctx.Log("bad frame head:0x%x\n", Head(buf));
        if (!ctx.snap && k03_.lExpTime < kInlineStepUs) InsertUnchecked(ctx, buf);
    }
    void AfterDrop(CaptureContext &ctx) const override { ResetAfterBadFrames(ctx, kK03BadFrameReset); }
    void OnIncompleteFrame(CaptureContext &) const override {}
    bool HandleIncompleteFrame(CaptureContext &ctx) const override {
        return ShortFrame(ctx, kK03ResetAfter, kK03LowerPkgAt, false);
    }

private:
    K03Camera &k03_;
};

}  // namespace

void K09TimeLongExposure(CaptureContext &ctx, K09Camera &cam, uint64_t expUs) {
    cam.WriteSensorReg16(k09::kRegExposure, k09::kLongExposureRows);
    cam.WriteSensorReg16(k09::kRegReadMode, k09::kReadModeLong);
    cam.WriteSensorReg16(k09::kRegRestart, 1);
    capture::SleepWhileRunning(ctx, 100);
    cam.SendCMDAE();
    ctx.NoteGateOpened();
    capture::WaitLongExposure(ctx, HeldBetweenModeRequests(), expUs);
    cam.SendCMDAF();
}

LongHoldPlan K03LongHold(uint64_t expUs, int32_t pkg, int32_t clockMHz) {
    const int64_t clock = std::max<int32_t>(clockMHz, 1);
    const int64_t w = (int64_t{pkg} * k03::kLongExposureRows + 29) / clock / 1000;
    LongHoldPlan p;
    p.beforeMs = kK03BeforeOpenMs;
    p.beforeExposed = false;
    p.readoutMs = static_cast<uint32_t>(std::clamp<int64_t>(w, 0, UINT32_MAX));
    const uint64_t m = expUs / 1000;
    const uint64_t halfSeconds = expUs / 500000, readoutSteps = p.readoutMs / LongHoldPlan::kStepMs;
    if (m <= 1000) {
        p.single = true;
        p.restMs = m;
    } else if (halfSeconds > readoutSteps) {
        p.steps = halfSeconds - readoutSteps;
    }
    return MendLongHold(p, m, static_cast<double>(std::max(pkg, 1)) / static_cast<double>(clock));
}

uint32_t K03TimeLongExposure(CaptureContext &ctx, K03Camera &cam, uint64_t expUs) {
    cam.WriteSensorReg16(k03::kRegExposure, k03::kLongExposureRows);
    return TimeLongHold(ctx, cam, expUs, [&] { return K03LongHold(expUs, cam.iPkg, cam.iCMOSClk); }).readoutMs;
}

void K03WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = dynamic_cast<K03Camera *>(static_cast<CCameraBase *>(camera));
    if (!cam) return;
    const K03Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

void K09WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = dynamic_cast<K09Camera *>(static_cast<CCameraBase *>(camera));
    if (!cam) return;
    const K09Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

void K07WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = dynamic_cast<K07Usb2Camera *>(static_cast<CCameraBase *>(camera));
    if (!cam) return;
    const K07Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::ownframe

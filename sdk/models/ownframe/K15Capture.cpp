// The ORQK15 capture design on the shared capture engine: the sensor's streaming register around
// the controller's stream requests, frames marked 0xAA11 / 0x11AA without counters, a normal read
// whose time-outs follow the exposure and the frame time, and a long-exposure read that sleeps the
// exposure out in 500 ms slices (less the first chunk's 2 s wait), then restores offset and gain,
// reads the temperature and leaves long-exposure mode once the exposure is back below 1 s.
#include <algorithm>
#include <limits>

#include "platform/Platform.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/models/ownframe/K15Camera.h"
#include "sdk/models/ownframe/OwnFx3Frames.h"

namespace orq::ownframe {

namespace {

using capture::CaptureContext;
using capture::Step;
using capture::StreamPoint;

constexpr uint8_t kStreamOn = 0xA9, kStreamOff = 0xAA;
// The long read: the sleep leaves this much of the exposure to the first chunk's wait; the first
// chunk waits 2 s, the others 1 s, and the read's time-out counts as 500 ms afterwards (long
// frames never take part in a bandwidth burst).
constexpr uint32_t kLongLeftMs = 1000, kLongFirstWaitMs = 2000, kLongNextWaitMs = 1000, kLongAfterMs = 500;
// A burst of failed frames lowers the bandwidth only when the read's time-out was below this.
constexpr uint32_t kBurstWaitLimitMs = 500;
constexpr uint64_t kSlowFrameUs = 100000;

constexpr Step kStopAtStart[] = {{Step::Request, kStreamOff}, {Step::Sensor, k15::kRegStream, 0}};
constexpr Step kStopAtEnd[] = {{Step::Sensor, k15::kRegStream, 0}, {Step::Request, kStreamOff}};

capture::CaptureDesign MakeDesign() {
    capture::CaptureDesign d = OwnFx3Design(kStopAtStart, kStopAtEnd, kOwnFx3Marks);
    d.longBeginLine = "Begin long exp %d\n";
    capture::LongExposureDesign le;
    le.shortMaxMs = kLongLeftMs;  // up to 1 s: one sleep of the whole exposure
    le.minMs = 0;
    le.shortPreStopMs = 0;
    le.countOffsetMs = -static_cast<int32_t>(kLongLeftMs);
    le.firstWaitMs = kLongFirstWaitMs;
    d.longExposure = LongSlices(le);
    return d;
}
const capture::CaptureDesign kDesign = MakeDesign();
[[maybe_unused]] const bool g_registered = capture::RegisterDesign("ORQK15", &kDesign);

class K15Policy final : public capture::CapturePolicy {
public:
    explicit K15Policy(K15Camera &cam) : CapturePolicy(kDesign), cam_(cam) {}

    uint32_t FrameBytes(CCameraBase &) const override {
        return static_cast<uint32_t>(std::min<uint64_t>(cam_.WireFrameBytes(), std::numeric_limits<uint32_t>::max()));
    }

    void OnThreadStart(CaptureContext &ctx) const override {
        // A snap keeps temperature requests off the bus for its whole run.
        if (ctx.snap) cam_.bTempRead = false;
        if (!ctx.snap) cam_.iFrameTime = FrameTimeUs();
    }
    void OnThreadEnd(CaptureContext &ctx) const override {
        if (ctx.snap) cam_.bTempRead = true;
        // A long pass that a stop (or, in a snap, a new exposure) cut short read no frame, and so
        // skipped the end of the mode after its frame.
        if (longPassOpen_) EndLongPass(ctx);
    }
    void StopStream(CaptureContext &ctx, StreamPoint at) const override {
        ctx.Run(at == StreamPoint::ThreadStart ? capture::Sequence(kStopAtStart)
                : at == StreamPoint::Reset    ? capture::Sequence(kStopAtReset)
                                              : capture::Sequence(kStopAtEnd));
    }
    void StartStream(CaptureContext &ctx, StreamPoint at) const override {
        if (at == StreamPoint::Reset) {
            ctx.Run(kStartAtReset);
            return;
        }
        cam_.SendCMDAF();
        cam_.SendCMD(kStreamOn);
        cam_.WriteSensorReg(k15::kRegStream, 1);
    }

    int32_t FramePeriodUs(CaptureContext &) const override { return FrameTimeUs(); }
    uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const override {
        const uint64_t e = static_cast<uint64_t>(std::max(frameUs, 0));
        uint64_t ms;
        if (expUs < e)
            ms = e / 1000 + 100;
        else
            ms = expUs / 1000 + (expUs < 1000000 ? 1000 : 2000);
        return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
    }
    // Normal read: a failed wait leaves the rest of the frame a poll each. Long read: 1 s for each
    // chunk after the first, whatever the waits before.
    uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t, int) const override {
        if (longExp) return kLongNextWaitMs;
        return waitOk ? prevMs : 0;
    }
    void BeforeChunkWait(CaptureContext &ctx, int, uint32_t waitMs) const override {
        if (ctx.longExp) ctx.Log("long WaitForXfer exptime :%d\n", static_cast<int>(waitMs));
    }
    void OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t error) const override {
        if (ctx.longExp)
            ctx.Log("long wait for xfer error:%d, %d\n", chunk, 0);
        else
            ctx.Log("normal wait for xfer error:%d %d\n", static_cast<int>(error), chunk);
    }
    void AfterChunk(CaptureContext &ctx, int chunk, bool finished, int32_t bytes) const override {
        if (ctx.longExp)
            ctx.Log("long get2: %ld, get %ld\n", static_cast<long>(bytes), static_cast<long>(ctx.received));
        else if (!finished)
            ctx.Log("FINISH xfer error:%d\n", chunk);
    }

    uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const override {
        keptGain_ = cam_.iGain;
        longPassOpen_ = true;
        return CapturePolicy::RunLongExposure(ctx, expUs, firstWaitMs);
    }
    void AfterLongRead(CaptureContext &ctx) const override {
        CapturePolicy::AfterLongRead(ctx);
        cam_.SetBrightness(cam_.iOffset);
        if (cam_.iGain != keptGain_) cam_.SetGain(cam_.iGain, cam_.bAutoGain);
        cam_.fTemperature = cam_.GetTemperature();
        EndLongPass(ctx);
    }
    // The end of every long pass: once the exposure is back below 1 s the loop leaves long mode
    // and says so, whether or not SetExp has already cleared the flag (a new exposure that ended
    // the sleep did, with its own line).
    void EndLongPass(CaptureContext &ctx) const {
        longPassOpen_ = false;
        const uint64_t exp = cam_.lExpTime;
        const float rows = static_cast<float>(exp) * k15::kLineTimeFactor / static_cast<float>(std::max<uint16_t>(cam_.iPkg, 1));
        if (rows < static_cast<float>(0xFFFF) && exp < k15::kLongExposureUs) {
            ctx.Log("-----Exit long exp mode\n");
            cam_.bLongExpMode = false;
            if (exp >= kSlowFrameUs)
                ctx.Log("exp > %dms Set slowest speed\n", 100);
            else
                ctx.Log("exp < %dms recover speed\n", 100);
        }
    }
    void AfterCollect(CaptureContext &ctx) const override {
        if (ctx.longExp) ctx.lastWaitMs = kLongAfterMs;
    }

    void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const override {
        const uint32_t last = ctx.frameBytes / 2 - 1;
        ctx.Log("head:0x%x tail:0x%x\n", Word(buf, 0), Word(buf, last));
    }
    bool AllowBandwidthBurst(CaptureContext &ctx) const override { return ctx.lastWaitMs < kBurstWaitLimitMs; }

    void AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool taken, bool everySecond) const override {
        if (taken && cam_.bLongExpMode) ctx.Log("vido: long EXP_SUCCESS\n");
        CapturePolicy::AfterVideoFrame(ctx, buf, taken, everySecond);
    }

private:
    int32_t FrameTimeUs() const {
        const int64_t clock = std::max<int32_t>(cam_.iCMOSClk, 1);
        const int64_t e = int64_t{std::max<int32_t>(cam_.iBin, 1)} * cam_.iPkg * std::max<int32_t>(cam_.iHeight, 0) / clock;
        return static_cast<int32_t>(std::min<int64_t>(e, std::numeric_limits<int32_t>::max()));
    }
    static uint32_t Word(const uint8_t *buf, uint32_t word) {
        return static_cast<uint32_t>(buf[2 * word]) | static_cast<uint32_t>(buf[2 * word + 1]) << 8;
    }

    K15Camera &cam_;
    // Capture thread only: the gain when the long exposure began, and a long pass whose end has
    // not run yet.
    mutable int32_t keptGain_ = 0;
    mutable bool longPassOpen_ = false;
};

}  // namespace

void K15WorkingFunc(std::atomic<bool> *running, void *camera) {
    auto *cam = static_cast<K15Camera *>(camera);
    const K15Policy policy(*cam);
    capture::RunCapture(*cam, running, policy);
}

}  // namespace orq::ownframe

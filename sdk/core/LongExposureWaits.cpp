// Long-exposure waits: the engine's stepped, held and counted waits with their register marks,
// the gate's close by the clock, and the sleeps a design's own wait is made of.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <thread>

#include "sdk/core/CCameraBase.h"
#include "sdk/core/CaptureEngine.h"
#include "sdk/core/CapturePipe.h"
#include "sdk/core/ExposureAccount.h"

namespace orq::capture {

using namespace engine;

// ---- A design's own long-exposure wait ----------------------------------------------------------

bool SleepWhileRunning(const CaptureContext &ctx, uint64_t ms, uint32_t stepMs) {
    // Ends by the clock: a step that overran (a busy host) shortens the rest, so the whole sleep
    // lasts ms however many steps it takes.
    const uint32_t stepLimit = std::clamp<uint32_t>(stepMs, 1, kStopTestMs);
    uint32_t last = GetTickCount32();
    uint64_t elapsed = 0;
    while (elapsed < ms) {
        if (!ctx.Running()) return false;
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(ms - elapsed, stepLimit)));
        const uint32_t now = GetTickCount32();
        elapsed += now - last;  // unsigned: right across a wrap of the tick count
        last = now;
    }
    return true;
}

SlicedWait SleepExposureSlices(const CaptureContext &ctx, uint64_t expUs, uint64_t count, uint32_t sliceMs,
                               const SliceHooks &hooks) {
    return SleepExposureSlicesUntil(ctx, expUs, GetTickCount32(), count * sliceMs, sliceMs, hooks);
}

SlicedWait SleepExposureSlicesUntil(const CaptureContext &ctx, uint64_t expUs, uint32_t fromTick, uint64_t spanMs,
                                    uint32_t sliceMs, const SliceHooks &hooks) {
    SlicedWait w;
    const uint32_t slice = std::max<uint32_t>(sliceMs, 1);
    for (;; ++w.slept) {
        if (static_cast<uint32_t>(GetTickCount32() - fromTick) >= spanMs) break;  // unsigned: across a wrap
        if (hooks.beforeTests) hooks.beforeTests(w.slept);
        if (!ctx.Running()) {
            w.end = SlicedWait::End::Stopped;
            break;
        }
        if (ctx.cam.lExpTime.load() != expUs) {
            w.end = SlicedWait::End::ExposureChanged;
            ctx.exposureCut = true;
            break;
        }
        if (hooks.beforeSleep) hooks.beforeSleep(w.slept);
        // Slices that overran leave less to the last one, which sleeps only what is left.
        const uint64_t now = static_cast<uint32_t>(GetTickCount32() - fromTick);
        if (!SleepWhileRunning(ctx, now < spanMs ? std::min<uint64_t>(spanMs - now, slice) : 0, slice)) {
            w.end = SlicedWait::End::Stopped;
            break;
        }
    }
    return w;
}

// ---- Long-exposure waits ----------------------------------------------------------------------

uint32_t LongExposureWaitMs(uint64_t expUs, uint32_t minMs, uint32_t preStopMs) {
    const uint64_t ms = std::max<uint64_t>(expUs / 1000, minMs);
    return ms > preStopMs ? ClampMs(static_cast<int64_t>(std::min<uint64_t>(ms - preStopMs, UINT32_MAX))) : 0;
}

namespace {

// The pauses between the wait's end and the gate's fall.
uint64_t ClosePausesMs(const LongExposureDesign &le) {
    return le.gateCloseMs < 0 ? PauseMs(le.close) : static_cast<uint32_t>(le.gateCloseMs);
}

// The pauses of open after the step that opens the gate (none where no step of it does: the gate
// then opens with its end).
uint64_t PausesAfterOpening(Sequence open) {
    uint64_t ms = 0;
    bool opened = false;
    for (const Step &s : open) {
        if (opened && s.op == Step::Sleep) ms += s.arg;
        opened = opened || MovesGate(s, true);
    }
    return ms;
}

// The short wait's pre-stop.
uint32_t ShortPreStopMs(const LongExposureDesign &le) {
    return le.shortPreStopMs < 0 ? le.preStopMs : static_cast<uint32_t>(le.shortPreStopMs);
}

// How long a timed design's own wait lasts for an exposure of ms (see TimedGateMs).
uint64_t OwnTimedWaitMs(const LongExposureDesign &le, uint64_t ms) {
    const uint64_t expUs = std::min<uint64_t>(ms, INT32_MAX) * 1000;
    if (ms <= le.shortMaxMs) return LongExposureWaitMs(expUs, le.minMs, ShortPreStopMs(le));
    const uint64_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    const uint64_t target = LongExposureWaitMs(expUs, 0, le.preStopMs);
    // By the clock one step past the target (stepPastByClock); stepped, the step that begins at or
    // past the target is the last.
    return le.stepPastByClock ? target + stepMs : ((target + stepMs - 1) / stepMs + 1) * stepMs;
}

// A line of the sensor at the frame time in force, for the judgement of a wait's exposure.
double LineUsOf(const CaptureContext &ctx) {
    return static_cast<double>(std::max(ctx.frameUs, 0)) / std::max(ctx.cam.SensorLines(), 1);
}

}  // namespace

uint32_t HeldWaitMs(const CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs) {
    const uint64_t holdMs = std::max<uint64_t>(expUs / 1000, le.minMs);
    const uint64_t closeMs = ClosePausesMs(le);
    const uint64_t openMs = ctx.gateOpened ? GetTickCount32() - ctx.gateOpenedAt : 0;  // unsigned: across a wrap
    const uint64_t fixedMs = openMs + closeMs;
    return holdMs > fixedMs ? static_cast<uint32_t>(std::min<uint64_t>(holdMs - fixedMs, INT32_MAX)) : 0;
}

namespace {

// The register changes of a long-exposure wait: once each, by wait step or when the elapsed time
// passes their mark.
class WaitMarks {
public:
    WaitMarks(const CaptureContext &ctx, const LongExposureDesign &le)
        : ctx_(ctx), le_(le), count_(std::min<size_t>(le.during.size(), kMaxTimedSteps)) {}

    // The step of a wait whose steps last stepMs and that ends endMs after its start, elapsedMs
    // in: at least the steps counted, and as many as the clock says have passed (up to the end),
    // so a step that overran (a busy host) passes the marks of the steps it took the time of
    // instead of leaving them to steps the wait may never reach.
    static uint32_t StepAt(uint32_t counted, uint64_t elapsedMs, uint64_t endMs, uint32_t stepMs) {
        const uint64_t byClock = std::min(elapsedMs, endMs) / std::max<uint32_t>(stepMs, 1);
        return static_cast<uint32_t>(std::max<uint64_t>(counted, std::min<uint64_t>(byClock, UINT32_MAX)));
    }

    // Marks that a held wait no longer has room for: step marks from stepLimit on, time marks due
    // after timeLimitMs (ms from the wait's start).
    void Limit(uint32_t stepLimit, uint64_t timeLimitMs) {
        stepLimit_ = stepLimit;
        timeLimitMs_ = timeLimitMs;
    }

    void Run(uint32_t step, bool byTime, uint32_t elapsed) {
        for (size_t i = 0; i < count_; ++i) {
            const TimedStep &m = le_.during[i];
            if (m.afterMs != byTime || (done_ >> i & 1u)) continue;
            if (byTime ? elapsed <= m.at || uint64_t{m.at} + 1 > timeLimitMs_ : step < m.at || m.at >= stepLimit_)
                continue;
            done_ |= uint64_t{1} << i;
            ctx_.Run(Sequence(&m.step, 1));
        }
    }

    // When the last time mark due by limitMs is due (ms from the wait's start; a mark at `at` is
    // due once more than `at` ms have passed), or 0 when none is.
    uint64_t LastTimeMarkDue(uint64_t limitMs) const {
        uint64_t last = 0;
        for (size_t i = 0; i < count_; ++i) {
            const TimedStep &m = le_.during[i];
            if (m.afterMs && uint64_t{m.at} + 1 <= limitMs) last = std::max<uint64_t>(last, uint64_t{m.at} + 1);
        }
        return last;
    }

private:
    const CaptureContext &ctx_;
    const LongExposureDesign &le_;
    const size_t count_;
    uint64_t done_ = 0;  // elapsed-time marks already run
    uint32_t stepLimit_ = UINT32_MAX;
    uint64_t timeLimitMs_ = UINT64_MAX;
};

}  // namespace

namespace {

void NoteHeldWaitEnd(const CaptureContext &ctx, uint32_t at) {
    ctx.heldWaitEnd = true;
    ctx.heldWaitEndAt = at;
}

// The tick at which a wait of spanMs that follows open ends by the clock (stepPastByClock): that
// long after open's pauses from the gate's opening on, or from now where no step opened the gate.
uint32_t WaitEndFromGate(const CaptureContext &ctx, const LongExposureDesign &le, uint32_t spanMs) {
    if (!ctx.gateOpened) return GetTickCount32() + spanMs;
    uint32_t pausesMs = 0;
    bool opened = false;
    for (const Step &s : le.open) {
        if (opened && s.op == Step::Sleep && StepApplies(ctx.cam, s.when)) pausesMs += s.arg;
        opened = opened || MovesGate(s, true);
    }
    return ctx.gateOpenedAt + pausesMs + spanMs;  // unsigned: right across a wrap of the tick count
}

// What is left until the tick `at`, in ms (0 once it has passed).
uint32_t MsUntil(uint32_t at) {
    const int32_t left = static_cast<int32_t>(at - GetTickCount32());  // across a wrap
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Which marks a held wait of `target` ms has room for, and how long it goes on for them: a step
// mark needs its whole step before the wait's end; a time mark needs to stand timeMarkStandMs
// before the gate falls, and the wait goes on until it has (the close's pauses giving way).
void HeldMarkRoom(const LongExposureDesign &le, WaitMarks &marks, uint64_t expUs, uint32_t &target, uint32_t stepMs) {
    uint32_t stepLimit = le.stepMarkNeedsAStep ? target / stepMs : UINT32_MAX;
    if (le.stepMarkReachCutMs >= 0) {
        // Step k begins when step k - 1 began short of the target: (k - 1) steps < target.
        const int64_t unheld = static_cast<int64_t>(std::min<uint64_t>(expUs / 1000, INT32_MAX)) - le.stepMarkReachCutMs;
        const int64_t reach = unheld > 0 ? (unheld + stepMs - 1) / stepMs + 1 : 1;
        stepLimit = static_cast<uint32_t>(std::min<int64_t>(stepLimit, reach));
    }
    if (le.timeMarkStandMs == 0) {
        marks.Limit(stepLimit, UINT64_MAX);
        return;
    }
    const uint64_t fallMs = uint64_t{target} + ClosePausesMs(le);  // from the wait's start
    const uint64_t limitMs = fallMs > le.timeMarkStandMs ? fallMs - le.timeMarkStandMs : 0;
    marks.Limit(stepLimit, limitMs);
    const uint64_t last = marks.LastTimeMarkDue(limitMs);
    if (last > 0) target = static_cast<uint32_t>(std::max<uint64_t>(target, std::min(last + le.timeMarkStandMs, fallMs)));
}

}  // namespace

namespace {

// A held short exposure to the microsecond: whole ms that test the running flag, then the rest
// to the moment the gate is due to close (the gate's opening plus the exposure less the close's
// pauses). False when the hold is left to the whole-ms sleep.
bool HoldToTheMicrosecond(const CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs) {
    if (!le.heldToTheMicrosecond || !ctx.gateOpened || platform::ThreadTestClock::Current()) return false;
    using namespace std::chrono;
    const uint64_t closeMs = ClosePausesMs(le);
    const uint64_t holdUs = std::max<uint64_t>(expUs, uint64_t{le.minMs} * 1000);
    const uint64_t openUs = holdUs > closeMs * 1000 ? holdUs - closeMs * 1000 : 0;
    const steady_clock::time_point end = ctx.gateOpenedTime + microseconds(openUs);
    const auto leftUs = [&] { return duration_cast<microseconds>(end - steady_clock::now()).count(); };
    NoteHeldWaitEnd(ctx, GetTickCount32() + static_cast<uint32_t>(std::max<int64_t>(leftUs(), 0) / 1000));
    if (!SleepWhileRunning(ctx, static_cast<uint64_t>(std::max<int64_t>(leftUs(), 0) / 1000), kStopTestMs)) return true;
    if (leftUs() > 0) std::this_thread::sleep_until(end);
    return true;
}

}  // namespace

uint64_t CountedGateMs(const LongExposureDesign &le, uint64_t ms) {
    const int64_t spanMs = static_cast<int64_t>(std::min<uint64_t>(ms, INT32_MAX)) + le.countOffsetMs;
    const uint32_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    const int64_t steps = std::max<int64_t>(0, (spanMs > 0 ? spanMs / stepMs : 0) + le.countAdjust);
    const uint64_t restMs = le.countRemainder && spanMs > 0 ? static_cast<uint64_t>(spanMs % stepMs) : 0;
    return PausesAfterOpening(le.open) + static_cast<uint64_t>(steps) * stepMs + restMs + ClosePausesMs(le);
}

uint64_t TimedGateMs(const LongExposureDesign &le, uint64_t ms) {
    return PausesAfterOpening(le.open) + OwnTimedWaitMs(le, ms) + ClosePausesMs(le);
}

uint64_t OwnGateMs(const LongExposureDesign &le, uint64_t ms) {
    return le.counted && ms > le.shortMaxMs ? CountedGateMs(le, ms) : TimedGateMs(le, ms);
}

bool OwnWaitHoldsExposure(const LongExposureDesign &le, uint64_t expUs, double lineUs) {
    return !PlainlyWrong(static_cast<double>(OwnGateMs(le, expUs / 1000)) * 1000, static_cast<double>(expUs), lineUs);
}

bool WaitLongExposure(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs) {
    const uint64_t ms = expUs / 1000;
    // The design's own wait where the gate it holds is the exposure (within 2 % or 8 lines); the
    // held or clipped wait only where it is not.
    const bool own = le.ownWaitWhereItHolds && OwnWaitHoldsExposure(le, expUs, LineUsOf(ctx));
    const bool held = le.heldFromGate && !own;
    const bool clipLast = le.clipLastStep && !own;
    // A timed wait kept as the design's own ends by the clock where its steps end, however late
    // their wakes came, and the close's pauses from there.
    const bool ownTimed = own && !(le.counted && ms > le.shortMaxMs);
    if (ms <= le.shortMaxMs) {
        if (!held || !HoldToTheMicrosecond(ctx, le, expUs)) {
            uint32_t sleepMs =
                held ? HeldWaitMs(ctx, le, expUs) : LongExposureWaitMs(expUs, le.minMs, ShortPreStopMs(le));
            if (held) NoteHeldWaitEnd(ctx, GetTickCount32() + sleepMs);
            if (!held && (le.stepPastByClock || ownTimed)) {
                const uint32_t endAt = WaitEndFromGate(ctx, le, sleepMs);
                NoteHeldWaitEnd(ctx, endAt);
                sleepMs = MsUntil(endAt);
            }
            SleepWhileRunning(ctx, sleepMs, le.shortSleepStepped ? le.stepMs : kStopTestMs);
        }
        // The short wait sleeps once, but a new exposure meanwhile still cuts the exposure: one
        // below the threshold lets the camera free-run again, and the frame this pass reads is
        // the first of that, of neither exposure.
        if (ctx.cam.lExpTime.load() == expUs) return true;
        ctx.exposureCut = ctx.Running();
        return false;
    }
    if (le.counted && !held && !clipLast)
        return WaitLongSlices(ctx, le, expUs, static_cast<int64_t>(std::min<uint64_t>(ms, INT32_MAX)) + le.countOffsetMs);

    WaitMarks marks(ctx, le);
    const uint32_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    // Taken once: a new exposure during the wait ends the wait, it never stretches or shortens it.
    const auto cut = [&] { return !ctx.Running() || ctx.cam.lExpTime.load() != expUs; };
    bool whole = true;
    const uint32_t start = GetTickCount32();
    uint32_t target = held ? HeldWaitMs(ctx, le, expUs) : LongExposureWaitMs(expUs, 0, le.preStopMs);
    // The close's pauses are planned from the wait's planned end, whatever marks keep the wait on.
    if (held) NoteHeldWaitEnd(ctx, start + target);
    if (held) HeldMarkRoom(le, marks, expUs, target, stepMs);
    const bool clip = held || clipLast;
    // One step past the target (or the step that begins at or past it), by the clock: the step
    // that finds no more than a step left to that end sleeps what is left and ends the wait.
    const bool byEnd = !held && !clip && (le.stepPastByClock || ownTimed);
    const uint32_t spanMs = static_cast<uint32_t>(std::min<uint64_t>(OwnTimedWaitMs(le, ms), INT32_MAX));
    const uint32_t endAt = byEnd ? WaitEndFromGate(ctx, le, spanMs) : 0;
    if (byEnd) NoteHeldWaitEnd(ctx, endAt);
    uint32_t step = 0, elapsed = 0;
    do {
        // A held wait that has reached its end runs no more marks: the gate is due to close.
        const uint32_t now = GetTickCount32() - start;  // unsigned: right across a wrap of the tick count
        if (held && now >= target) break;
        marks.Run(WaitMarks::StepAt(step, now, target, stepMs), false, 0);
        if (cut()) {
            whole = false;
            ctx.exposureCut = ctx.Running();
            break;
        }
        elapsed = GetTickCount32() - start;  // unsigned: right across a wrap of the tick count
        marks.Run(step, true, elapsed);
        if (clip && elapsed >= target) break;
        if (byEnd && MsUntil(endAt) <= stepMs) {
            SleepWhileRunning(ctx, MsUntil(endAt), stepMs);
            break;
        }
        SleepWhileRunning(ctx, clip ? std::min(stepMs, target - elapsed) : stepMs, stepMs);
        ++step;
    } while (clip || byEnd || elapsed < target);
    if (!whole) ctx.Run(le.interrupted);
    return whole;
}

void RunGateClose(const CaptureContext &ctx, const LongExposureDesign &le, std::initializer_list<Sequence> parts) {
    const auto applies = [&](const Step &s) { return StepApplies(ctx.cam, s.when); };
    bool closes = false;
    for (Sequence part : parts)
        for (const Step &s : part) closes = closes || (applies(s) && MovesGate(s, false));
    if ((!le.heldFromGate && !le.stepPastByClock) || !ctx.heldWaitEnd || !closes) {
        for (Sequence part : parts) ctx.Run(part);
        return;
    }
    uint32_t endAt = ctx.heldWaitEndAt;
    bool fallen = false;
    for (Sequence part : parts) {
        for (const Step &s : part) {
            if (!applies(s)) continue;
            if (fallen || s.op != Step::Sleep) {
                fallen = fallen || MovesGate(s, false);
                RunSequence(ctx.cam, Sequence(&s, 1), ctx.design.label, ctx.design.logWithId);
                continue;
            }
            endAt += s.arg;
            const int32_t leftMs = static_cast<int32_t>(endAt - GetTickCount32());  // across a wrap
            if (leftMs > 0) SleepMs(std::min<uint32_t>(static_cast<uint32_t>(leftMs), s.arg));
        }
    }
}

bool WaitLongSlices(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs, int64_t spanMs) {
    WaitMarks marks(ctx, le);
    const uint32_t stepMs = std::max<uint32_t>(le.stepMs, 1);
    const int64_t steps = std::max<int64_t>(0, (spanMs > 0 ? spanMs / stepMs : 0) + le.countAdjust);
    const uint64_t slicesMs = static_cast<uint64_t>(steps) * stepMs;
    const uint64_t restMs = le.countRemainder && spanMs > 0 ? static_cast<uint64_t>(spanMs % stepMs) : 0;
    // The whole count ends by the clock: the slices and the rest end slicesMs + restMs after the
    // start, however long each sleep took.
    const uint32_t start = GetTickCount32();
    const SlicedWait w = SleepExposureSlicesUntil(
        ctx, expUs, start, slicesMs, stepMs,
        {.beforeTests =
             [&](uint64_t step) {
                 const uint32_t counted = static_cast<uint32_t>(std::min<uint64_t>(step, UINT32_MAX));
                 marks.Run(WaitMarks::StepAt(counted, GetTickCount32() - start, slicesMs, stepMs), false, 0);
             },
         .beforeSleep = [&](uint64_t step) { marks.Run(static_cast<uint32_t>(step), true, GetTickCount32() - start); }});
    if (w.end == SlicedWait::End::Stopped) ctx.LogText(le.stopBreakLine, {static_cast<int64_t>(w.slept)});
    if (w.end == SlicedWait::End::ExposureChanged) ctx.LogText(le.exposureBreakLine);
    const bool whole = w.end == SlicedWait::End::Done;
    if (restMs > 0) {
        // After a break the rest is a pause of its own; after the whole count, what is left of it.
        const uint64_t elapsed = static_cast<uint32_t>(GetTickCount32() - start);
        const uint64_t endMs = slicesMs + restMs;
        SleepWhileRunning(ctx, !whole ? restMs : elapsed < endMs ? endMs - elapsed : 0, stepMs);
    }
    if (!whole) ctx.Run(le.interrupted);
    return whole;
}

}  // namespace orq::capture

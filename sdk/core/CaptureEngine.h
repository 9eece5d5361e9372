// The two capture loops that every FX3 camera design shares.
//
// The chunked engine (RunCapture): one thread per capture that owns the bulk-in pipe, reads each
// frame as chunks into two capture buffers, hands complete frames to the ring, times long
// exposures through FPGA registers, re-reads a long frame from the camera's DDR memory, resets the
// device after empty reads, lowers the bandwidth on early drop bursts and sets the snap result.
//
// The external-trigger loop (RunTriggerCapture): one whole-frame read in flight, waited for in
// slices that test the running flag, one reload of a frame the camera still holds, frames handed
// to the ring as they come. A snap in a trigger mode ends with its first accepted frame.
//
// Where each part lives: the chunked loop in CaptureLoop.cpp, the trigger loop in TriggerLoop.cpp,
// the pipe reads both keep in flight in CapturePipe.h, the policy defaults in
// CapturePolicyDefaults.cpp, the long-exposure waits in LongExposureWaits.cpp, the step sequences
// and the hooks' context in CaptureSteps.cpp, and the designs' log texts and registry in
// CaptureDesigns.cpp.
//
// A design brings its register sequences, constants and log texts as data (CaptureDesign,
// TriggerDesign) and, where its behaviour differs, overrides a hook of CapturePolicy or
// TriggerPolicy. Each loop is written once, in the core; a design whose loop differs at some point
// adds a hook or a field here, it never copies a loop.
//
// Buffer rules both loops keep: a read whose wait timed out is cancelled and collected before its
// region is queued again; a capture buffer whose frame the ring is still copying gets no new read
// until that copy is over. The automatic steps get the samples of each whole frame, taken before
// the buffer is queued again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/ThreadCtrl.h"

class CCameraBase;

namespace orq::capture {

inline constexpr uint32_t kChunkBytes = 1048576;
// Every wait of a capture thread tests the running flag at least this often, so a stop is seen
// within it whatever the exposure.
inline constexpr uint32_t kStopTestMs = 50;
// Chunk records a design may ask for: enough for the largest sensor of the product table at 16
// bits (14192 x 10640 x 2 bytes, 289 chunks of 1 MiB).
inline constexpr int kMaxChunks = 512;
inline constexpr uint16_t kHeadMark = 0x5A7E;
inline constexpr uint16_t kTailMark = 0x3CF0;
// Frames (exposure or frame period) at least this long get their automatic steps from the
// capture thread, on every second frame; shorter ones from SetGainExpFunc.
inline constexpr int32_t kAutoStepLimitUs = 100000;
// FPGA status register: bit 2 set while a frame is held in the DDR memory, bit 4 once the FPGA
// is synchronised for a long exposure.
inline constexpr uint16_t kStatusReg = 35;
inline constexpr uint8_t kFrameHeldBit = 0x04;
inline constexpr uint8_t kSyncedBit = 0x10;

// When a step runs, from the camera's DDR flag and host.
enum class When : uint8_t {
    Always,
    WithDDR,        // only while bDDR is set
    WithoutDDR,     // only while bDDR is clear
    WithDDROrUsb3,  // while bDDR is set or the camera sits on a USB 3 host
};

// The words a frame carries on the pipe: head and tail marks in the first and last word, the
// frame counter in word 1 and the second-last word (when counterWords). With clearMarks the four
// words are cleared in the capture buffer once the ring has the frame, so a later check of that
// buffer can never pass with the old frame.
struct FrameMarks {
    uint16_t head = kHeadMark;
    uint16_t tail = kTailMark;
    bool counterWords = true;
    bool clearMarks = true;
};

// One step of a fixed register sequence. Values are 16 bits wide; 8-bit registers take the low
// byte.
struct Step {
    enum Op : uint8_t {
        Request,      // vendor request `arg` without data
        SetBit,       // FPGA register `arg`, bit `value` set (read-modify-write under the device lock)
        ClearBit,     // FPGA register `arg`, bit `value` cleared (read-modify-write)
        Sensor,       // 8-bit sensor register `arg` = `value`
        Sleep,        // `arg` milliseconds
        Fpga,         // FPGA register `arg` = `value`, the whole register
        Sensor16,     // 16-bit sensor register `arg` = `value`
        SensorSetBit,    // 8-bit sensor register `arg`, bit `value` set (read-modify-write)
        SensorClearBit,  // 8-bit sensor register `arg`, bit `value` cleared (read-modify-write)
        Log,          // log `text` under the loop's label
    };
    Op op;
    uint16_t arg = 0;
    uint16_t value = 0;
    When when = When::Always;
    const char *text = nullptr;  // Log only: a line without conversions
};
using Sequence = std::span<const Step>;

// The camera sends the frame held in its DDR memory again.
inline constexpr Step kReloadFromMemory[] = {{Step::SetBit, 24, 0}};

// The stream and long-exposure steps of the FX3 boards whose sensor has a standby register
// (0x3000) and register 0x3004, and whose FPGA times long exposures through registers 11 and 25.
// Stream stop: request 0xAA, FPGA register 0 bit 4 (data held back), sensor standby; at the end
// of a thread the same in the order data, standby, request.
inline constexpr Step kFx3StopAtStart[] = {{Step::Request, 0xAA}, {Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}};
inline constexpr Step kFx3StopAtEnd[] = {{Step::SetBit, 0, 4}, {Step::Sensor, 0x3000, 1}, {Step::Request, 0xAA}};
// The sensor needs 30 ms out of standby before the FPGA lets its data through.
inline constexpr Step kFx3StartStream[] = {{Step::Request, 0xA9},
                                           {Step::Sensor, 0x3004, 0},
                                           {Step::Sensor, 0x3000, 0},
                                           {Step::Sleep, 30},
                                           {Step::ClearBit, 0, 4}};
// Register 11 bit 0 runs the exposure, register 25 bit 0 marks its long phase and register 11
// bit 4 its late phase; the exposure bit stays on for the 200 ms the camera needs to close it.
inline constexpr Step kFx3LongOpen[] = {{Step::Sleep, 25}, {Step::SetBit, 11, 0}};
inline constexpr Step kFx3LongClose[] = {{Step::ClearBit, 25, 0}, {Step::Sleep, 100}, {Step::Sleep, 100},
                                         {Step::ClearBit, 11, 4}, {Step::ClearBit, 11, 0}};

// The exposure gate: the camera exposes while FPGA register 11 bit 0 is high, so the exposure of
// a long exposure the host times is the span from the step that sets it to the step that clears it.
inline constexpr uint16_t kGateReg = 11;
inline constexpr uint8_t kGateBit = 0;
// Whether a step opens (open) or closes (!open) the exposure gate.
constexpr bool MovesGate(const Step &s, bool open) {
    if (s.arg != kGateReg) return false;
    switch (s.op) {
    case Step::SetBit:
        return open && (s.value & 7) == kGateBit;
    case Step::ClearBit:
        return !open && (s.value & 7) == kGateBit;
    case Step::Fpga:
        return ((s.value >> kGateBit) & 1) == (open ? 1 : 0);
    default:
        return false;
    }
}
// The pauses of a sequence in ms, up to the step that closes the exposure gate when it has one:
// the time a close sequence keeps the gate open after the wait.
constexpr uint32_t PauseMs(Sequence steps) {
    uint32_t ms = 0;
    for (const Step &s : steps) {
        if (MovesGate(s, false)) break;
        if (s.op == Step::Sleep) ms += s.arg;
    }
    return ms;
}

// Whether a step's condition holds on the camera now.
bool StepApplies(const CCameraBase &cam, When when);
// Runs the steps in order, skipping those whose condition does not hold; request results are not
// looked at (a closed device answers false). Log steps go under `label`.
void RunSequence(CCameraBase &cam, Sequence steps, const char *label = "WorkingFunc", bool withId = true);

// A register change made during the wait of a timed long exposure: at the start of wait step `at`
// (counting from 0), or, with afterMs set, the first time more than `at` ms have passed since the
// wait began. Several changes may share one mark; they run in table order. A step that overran (a
// busy host) counts as the steps whose time it took: a step mark comes at the first step that
// begins at or after `at` steps' time, and is never lost to an overrun.
struct TimedStep {
    uint32_t at;
    Step step;
    bool afterMs = false;
};
inline constexpr int kMaxTimedSteps = 64;
// The FX3 long phase (register 25 bit 0) at wait step 60 and late phase (register 11 bit 4) at
// step 80, with the kFx3LongOpen and kFx3LongClose steps.
inline constexpr TimedStep kFx3LongDuring[] = {{60, {Step::SetBit, 25, 0}}, {80, {Step::SetBit, 11, 4}}};

// How a design times a long exposure itself. The pass that exposes runs: everyPass, [the engine's
// begin line], open, [the "wait:%ld" line], the wait, [interrupted], close. A reload pass runs:
// everyPass, reload.
//
// A held design (heldFromGate) keeps the gate open for the exposure: the fixed steps between the
// gate's opening and its closing count into it. Its wait ends, whatever its branch, when the
// exposure (at least minMs) less gateCloseMs has passed since the gate opened, so the close's
// gate-closing step lands at the opening plus the exposure; the stepped wait keeps its steps, stop
// tests and marks, and its last step sleeps only what is left. The pre-stops and the counted form
// do not apply to it, except at the exposures where the design keeps its own wait because that
// holds the exposure (ownWaitWhereItHolds). A board whose gate is not register 11 but a pair of controller requests
// notes the opening itself (CaptureContext::NoteGateOpened), or ends `open` with the opening
// request: the engine then takes the end of `open` as the opening.
struct LongExposureDesign {
    Sequence everyPass;              // before every long-exposure pass, reloads included
    Sequence open;                   // before the wait; it starts the exposure
    bool waitLine = false;           // log "wait:%ld" with the first-chunk wait after `open`
    // Exposures of at most shortMaxMs sleep once, max(ms, minMs) - the short pre-stop, and run no
    // marks; longer ones run the stepped wait below.
    uint32_t shortMaxMs = 1000;
    uint32_t minMs = 1000;           // exposure length the short sleep assumes at least
    int32_t shortPreStopMs = -1;     // < 0: the same as preStopMs
    // The short sleep is cut into stepMs steps that test the running flag. Default: steps of
    // kStopTestMs, as every wait of the thread.
    bool shortSleepStepped = false;
    bool counted = false;            // counted wait instead of a timed one
    uint32_t stepMs = 10;            // wait step; the running flag and exposure are tested each step
    // Timed wait: steps until ms - preStopMs have passed since the wait began (the tick read before
    // each step's sleep decides).
    uint32_t preStopMs = 225;
    // Timed wait: the last step sleeps only what is left, so the wait ends when the elapsed time
    // reaches its target instead of up to one step later. With ownWaitWhereItHolds, only at the
    // exposures where the design's own wait (counted or timed) does not hold the exposure.
    bool clipLastStep = false;
    // Timed wait: the wait ends one step past its target, as the tick read before each step's
    // sleep gives it where no sleep overruns, but by the clock: at an end fixed when the gate
    // opened (its opening, the pauses of open, the target and one step), the last step sleeping
    // only what is left of it, and the close's pauses end by the clock from there (RunGateClose).
    // The gate is then held for the design's own span however late the steps' wakes came, where
    // a wait that counted its steps to the target would end up to a step later for every step's
    // worth of overrun the sleeps had gathered. The short sleep ends by the same end.
    bool stepPastByClock = false;
    // Counted wait: (ms + countOffsetMs) / stepMs + countAdjust steps, never fewer than 0; with
    // countRemainder the rest of that division is slept after the steps, also after a break.
    int32_t countOffsetMs = 0;
    int32_t countAdjust = 0;
    bool countRemainder = false;
    // Counted wait: logged when a stop ends the steps (with the steps slept) and when an exposure
    // change does (no value); null: not logged.
    const char *stopBreakLine = nullptr;
    const char *exposureBreakLine = nullptr;
    std::span<const TimedStep> during;  // register changes during the wait (at most kMaxTimedSteps)
    Sequence interrupted;            // after a wait cut short by a stop or an exposure change
    Sequence close;                  // after the wait; it ends the exposure
    Sequence reload = kReloadFromMemory;  // the camera sends the frame held in its DDR memory again
    bool heldFromGate = false;
    // Held designs: an exposure of at most shortMaxMs is held to the microsecond from the gate's
    // opening instead of in whole ms, whose cut remainder would shorten a 28 ms exposure by 3 %.
    // A thread running a test clock (platform::ThreadTestClock) keeps the whole-ms hold.
    bool heldToTheMicrosecond = false;
    // Held (heldFromGate) or clipped (clipLastStep) designs: the design's own wait, counted or
    // timed, with its pre-stops and whole steps, is kept wherever the gate it holds (OwnGateMs) is
    // within 2 % of the exposure, or 8 lines; elsewhere the wait is held or clipped. Decided per
    // exposure as the wait begins.
    bool ownWaitWhereItHolds = false;
    // Held designs: the pauses between the wait's end and the gate's closing; < 0: those of close
    // (PauseMs). A design whose close is its own code gives them here.
    int32_t gateCloseMs = -1;
    // Held stepped waits: a step mark comes only when a whole step of the wait follows it, so the
    // close never undoes it the moment it was made; one the wait cannot give that step is left
    // out (as a wait that ends with a whole step leaves out the marks of the steps it no longer
    // begins). Off: a mark comes whenever its step begins before the wait's end.
    bool stepMarkNeedsAStep = false;
    // Held stepped waits: with a value of 0 or more, a step mark comes only where the unheld wait,
    // stepping until the exposure less this has passed, would begin its step (a step begins while
    // the one before it began short of that target). < 0: no such bound.
    int32_t stepMarkReachCutMs = -1;
    // Held waits: a time mark (afterMs) due at least this long before the gate is to fall comes at
    // its time even where the close's pauses would already have begun: the wait goes on until it
    // has stood that long, and the pauses before the gate's fall end when they would have (so they
    // give way, down to none), the gate still falling at the end of the exposure. A time mark due
    // later than that is left out. 0: the wait ends in time for the close's pauses, and a time mark
    // past that end is left out.
    uint32_t timeMarkStandMs = 0;
    // First chunk's time-out after an exposure: firstWaitMs, or the frame period in ms when
    // firstWaitAtLeastFrame is set and that is longer. After a reload: reloadFirstWaitMs under the
    // same rule (0: the same as firstWaitMs).
    uint32_t firstWaitMs = 1000;
    bool firstWaitAtLeastFrame = false;
    uint32_t reloadFirstWaitMs = 0;
    bool resetReloadsOnExposure = true;  // a new exposure starts with no reloads counted
    bool singleBuffer = true;        // long-exposure passes read into capture buffer A only
};

// Synchronisation with the FPGA before each long exposure that is not a reload: while bit 4 of
// FPGA register 35 is clear, pulse FPGA register 0 bit 4, at most `pulses` times.
struct ExposureSyncDesign {
    bool enabled = false;
    uint32_t settleMs = 15;          // pause before the synchronisation
    bool readFirst = false;          // read register 35 before the first test; else the run's last value
    int pulses = 5;
    uint32_t pulseMs = 5;            // bit 4 set this long
    uint32_t gapMs = 20;             // then cleared this long before the status read
    const char *readLine = nullptr;     // logged after every read with the status ("Sync status:%x\n")
    const char *pendingLine = nullptr;  // logged after a read that still shows bit 4 clear
    const char *failedLine = nullptr;   // logged when the synchronisation failed
};

// What a design is made of, as data.
struct CaptureDesign {
    const char *label = "WorkingFunc";  // log label of every line of the thread
    bool logWithId = true;           // lines carry the camera's log ID (else the ID-less form)
    bool beginLineFirst = false;     // "working thread begin!" before the stream stop at start
    Sequence stopAtStart;  // stream stop when the thread begins
    Sequence stopAtEnd;    // stream stop when the thread ends, and in the device-reset recovery
    Sequence startStream;
    LongExposureDesign longExposure;
    ExposureSyncDesign sync;
    uint32_t chunkBytes = kChunkBytes;
    int maxChunks = 256;             // chunk records (at most kMaxChunks)
    uint32_t failedChunkWaitMs = 1;  // time-out of the chunk after one whose wait failed (0: a poll)
    // After a chunk wait that failed with the read still pending, the read gets this many ms more
    // before it is cancelled (0: cancelled at once).
    uint32_t pendingGraceMs = 0;
    // Every chunk's wait (after one that came) is at least twice that chunk's share of the frame
    // period, the frame's read-out at the line in use: a design whose line a long exposure
    // stretches reads that frame for seconds, and its waits follow. At a line whose read-out is
    // short the design's own waits stand.
    bool waitsCoverReadout = false;
    uint32_t snapDeadlineMs = 1000;  // a snap attempt later than this after the reads were queued fails
    int maxReloads = 3;              // DDR reloads of one long exposure
    // A reloaded frame with wrong marks counts as one more reload (given up after maxReloads
    // with the exhausted line); otherwise the reload is asked for again without being counted.
    bool badReloadCounts = false;
    // Drop bursts may lower the bandwidth (AllowBandwidthBurst decides each burst); false: no
    // bandwidth step at all and no "try lowing pkg!!" line.
    bool autoBandwidthStep = true;
    // When automatic bandwidth was found switched on, the burst state starts afresh: the window
    // and the last burst from now, and no failed attempts counted. False: only the window.
    bool rearmBurstsOnAutoOn = false;
    // The "try lowing pkg!!" line of the bandwidth step at the fifth failed attempt; designs that
    // lower the line length themselves (OnIncompleteFrame, HandleIncompleteFrame) clear it.
    bool tryLowerLine = true;
    // A burst's line, logged after every burst with the time since the window began, the time
    // since the last burst and the line length; null: "time from start:%d   time_delta:%d " for
    // bursts that lower the bandwidth and "BAD delta time:%d pkg:%x" after every burst.
    const char *burstLine = nullptr;
    int emptyReadsBeforeReset = 4;   // 0: empty reads never reset the device
    uint32_t resetSettleMs = 100;    // after the device reset of the empty-read recovery
    uint32_t restartGapMs = 10;      // between its stream stop and start
    // An incomplete frame outside a long-exposure snap is only counted (no drop handling, no
    // empty-read recovery); its reads stay queued.
    bool incompleteOnlyCounted = false;
    // A long-exposure snap whose frame came incomplete resets the device and takes the drop
    // handling; false: it is judged like any other incomplete frame (empty read or drop).
    bool resetOnLostLongSnap = true;
    // A stop during the exposure itself always ends the run without reading its frame (a snap
    // fails). This also covers a stop during the read of a long-exposure frame: the running flag
    // is tested before every chunk of that read, and once it is clear the thread goes to its end
    // at once, so a snap stopped there ends as failed and hands out no frame. False: a stop that
    // comes after the exposure has ended still lets the chunks be waited for, and a frame that
    // then arrives complete is handed on (a snap ends with success).
    bool stopSkipsLongRead = false;
    // The reads of the first frame are queued before the stream starts: transfer size, the reads,
    // then StartStream (no pipe reset in between). False: StartStream first, then the pipe reset,
    // the transfer size and the reads.
    bool queueBeforeStream = false;
    // Under incompleteOnlyCounted, a pass that got no byte at all (a device that is gone answers
    // at once) waits this long, in steps that test the running flag, before the next pass, so the
    // thread never polls a dead device in a tight loop. 0: no wait.
    uint32_t emptyPassPauseMs = 0;
    bool whiteBalanceStep = true;    // long video frames also get AutoWB_RAW (colour models only)
    // SetGainExpFunc runs beside a video capture; designs whose automatic steps come from the
    // capture thread alone (AfterVideoFrame) clear it.
    bool gainExpThread = true;
    // A frame of the right size and marks clears the failed-attempt count, so failures count
    // in a row.
    bool acceptedClearsFailed = false;
    bool clearRingAtVideoEnd = true;  // a video run empties the ring when it ends
    // The camera begins its free-run frames again the moment its long-exposure mode bits clear,
    // before the driver has written the frame length and shutter of the new exposure: that first
    // frame runs on the frame registers of the mode (its short frames', or on some designs the
    // long exposure's) and holds none of the exposure reported. The first whole frame of a pass
    // outside long-exposure mode after the camera was seen in it (at a pass, or as the run began)
    // is left out (counted neither as taken nor as dropped; the reads queued for the next frame
    // stay as they are, and its samples feed no automatic step): video goes on with the next one,
    // and a snap takes it.
    bool firstFrameAfterLongModeLeftOut = false;
    FrameMarks marks;
    // Log texts that differ by design; null: not logged. Each takes the one value named.
    const char *busyDropLine = nullptr;     // ring busy: the dropped-frame count
    const char *dropLine = nullptr;         // a drop counted in the drop handling: the count
    const char *dropFramesLine = "drop frames:%d\n";  // every drop handling: the failed attempts
    const char *longBeginLine = "Begin long exp %d\n";       // the exposure in ms
    const char *longFrameLine = "Long exp:Get one Frame %d\n";  // the exposure in ms
    const char *lengthLine = nullptr;       // incomplete frame: wanted, got ("data length wanted: %d, ...")
    const char *reloadLine = nullptr;       // a reload is asked for ("reload...\n", no value)
    bool bufferStatusLine = true;           // "Buffer status:%x" after the reload check's read
    const char *snapFailedLine = "snap Exp: EXP_FAILED:%d\n";  // snap deadline passed: failed attempts
    const char *snapSuccessLine = "snap: EXP_SUCCESS\n";       // no value
};

// The design of an FX3 board of the steps above: its stream stop at the start and end of a
// thread, its stream start and its long exposure's open, timed phases and close.
inline CaptureDesign Fx3Design() {
    CaptureDesign d;
    d.stopAtStart = kFx3StopAtStart;
    d.stopAtEnd = kFx3StopAtEnd;
    d.startStream = kFx3StartStream;
    d.longExposure.open = kFx3LongOpen;
    d.longExposure.during = kFx3LongDuring;
    d.longExposure.close = kFx3LongClose;
    return d;
}

// ---- A design's log texts -------------------------------------------------------------------------
// A design's texts are data, so the compiler cannot hold their conversions against the values
// the engine gives them. Each is rendered with FormatValues instead: every conversion is an
// integer one (d, i, u, o, x, X, c; "%%" takes none) and takes the next value as the type its
// length modifier names (none, h or hh: int; l: long; ll: long long; j, z, t likewise), so a
// text may say "%d" or "%ld" alike, and may leave values out at its end. Answers false, with out
// empty, when a conversion is of another kind or has no value left.
bool FormatValues(char *out, size_t size, const char *format, std::span<const int64_t> values);
inline bool FormatValues(char *out, size_t size, const char *format, std::initializer_list<int64_t> values) {
    return FormatValues(out, size, format, std::span<const int64_t>(values.begin(), values.size()));
}
// How many values the engine gives each text of a design (TextValues lists them all).
inline constexpr size_t kLengthLineValues = 2;  // wanted, got
inline constexpr size_t kBurstLineValues = 3;   // time since the window began, since the last burst, line length
struct DesignText {
    const char *field;  // the CaptureDesign field
    const char *text;   // null: not logged
    size_t values;
};
std::vector<DesignText> TextValues(const CaptureDesign &d);
// The texts of a design that the engine could not render with its values ("field: text").
std::vector<std::string> TextMisfits(const CaptureDesign &d);

// Designs made once per process name themselves here (from their file's static data), so their
// texts can be checked against the engine's values; answers true.
bool RegisterDesign(const char *name, const CaptureDesign *design);
struct NamedDesign {
    const char *name;
    const CaptureDesign *design;
};
std::vector<NamedDesign> RegisteredDesigns();

class CaptureContext;

// Where a stream stop or start runs.
enum class StreamPoint : uint8_t { ThreadStart, Reset, ThreadEnd };

// The points where a design's behaviour differs. Every default follows the design's data and
// keeps the behaviour described at the hook.
class CapturePolicy {
public:
    explicit CapturePolicy(const CaptureDesign &d) : design(d) {}
    virtual ~CapturePolicy() = default;

    // ---- Sizes -------------------------------------------------------------------------------
    // Bytes of one frame on the pipe for the current region; read once per capture.
    virtual uint32_t FrameBytes(CCameraBase &cam) const = 0;
    // Bytes each capture buffer holds. Default: the full sensor frame at two bytes per pixel.
    virtual uint64_t BufferBytes(CCameraBase &cam) const;

    // ---- Thread start and end, stream start and stop -----------------------------------------
    // Runs once at the start, before the stream stop (after the begin line when beginLineFirst).
    // Default: nothing.
    virtual void OnThreadStart(CaptureContext &ctx) const;
    // Default: stopAtStart at ThreadStart, stopAtEnd at Reset and ThreadEnd.
    virtual void StopStream(CaptureContext &ctx, StreamPoint at) const;
    // At ThreadStart (after the automatic-exposure thread started) and at Reset. Default:
    // startStream.
    virtual void StartStream(CaptureContext &ctx, StreamPoint at) const;
    // Runs once at the end, after the stream stop and the pipe's drain, before the exit line.
    // Default: nothing.
    virtual void OnThreadEnd(CaptureContext &ctx) const;

    // ---- Each pass ---------------------------------------------------------------------------
    // Runs first in every pass, before the snap deadline is tested. Default: nothing.
    virtual void OnPassStart(CaptureContext &ctx) const;
    // The frame period of a pass in µs. Default: frame time plus transfer time.
    virtual int32_t FramePeriodUs(CaptureContext &ctx) const;
    // First chunk's time-out (ms) outside long-exposure mode, from the exposure (us) and the
    // frame period t (us). Default: 2t + 50 ms below one frame, else the exposure plus 1 s
    // (below 1 s) or 2 s.
    virtual uint32_t FirstChunkWaitMs(uint64_t expUs, int32_t frameUs) const;
    // Time-out of the next chunk after a chunk wait of prevMs that succeeded or not. A 0 ms wait
    // polls a read that may already have completed. Default: after a success the chunk's share of
    // the frame period plus 100 ms, after a failure failedChunkWaitMs.
    virtual uint32_t NextChunkWaitMs(uint32_t prevMs, bool waitOk, bool longExp, int32_t frameUs, int chunks) const;
    // How long the first chunk of a short pass that began at an exposure of passExpUs is still
    // waited for once the caller has put the camera into long-exposure mode (ms, from when the
    // pass saw it): a frame under way at the change still comes whole. Default: one more frame
    // period and 100 ms.
    virtual uint32_t ModeSwitchWaitMs(CaptureContext &ctx, uint64_t passExpUs) const;
    // A chunk wait failed. Default: "wait for xfer error:%d %d" (the endpoint's error, chunk).
    virtual void OnChunkWaitFailed(CaptureContext &ctx, int chunk, uint32_t error) const;
    // How long a chunk whose wait of waitMs failed with its read still pending gets before the
    // read is cancelled (0: cancelled at once). Default: the design's pendingGraceMs.
    virtual uint32_t PendingGraceMs(CaptureContext &ctx, uint32_t waitMs) const;
    // That grace ran out too, after OnChunkWaitFailed. Default: nothing.
    virtual void OnPendingGraceFailed(CaptureContext &ctx, int chunk) const;
    // Before the wait of each chunk, with its time-out. Default: nothing.
    virtual void BeforeChunkWait(CaptureContext &ctx, int chunk, uint32_t waitMs) const;
    // After each chunk was finished (finished: the finish succeeded; bytes: what it brought; the
    // pass's total is in ctx.received already). Default: nothing.
    virtual void AfterChunk(CaptureContext &ctx, int chunk, bool finished, int32_t bytes) const;
    // Runs after the chunks of every pass, before the frame is judged. Default: nothing.
    virtual void AfterCollect(CaptureContext &ctx) const;

    // ---- Long exposures ----------------------------------------------------------------------
    // Synchronises the FPGA before an exposure (not before a reload); false ends the thread after
    // OnSyncFailed. Default: the design's sync data (always true when it is not enabled).
    virtual bool SynchroniseExposure(CaptureContext &ctx) const;
    // Default: the design's failedLine, when set.
    virtual void OnSyncFailed(CaptureContext &ctx) const;
    // Times one long exposure of expUs: open, the wait, close. firstWaitMs is the first chunk's
    // time-out the pass will use; answers the time-out to use instead. The wait ends early when
    // the running flag clears or the camera's exposure changes; when the flag is clear on return,
    // the engine reads no frame of this exposure. Default: the design's sequence and
    // WaitLongExposure; answers firstWaitMs.
    virtual uint32_t RunLongExposure(CaptureContext &ctx, uint64_t expUs, uint32_t firstWaitMs) const;
    // Runs after the chunks of every long-exposure pass (reloads too). Default: longFrameLine.
    virtual void AfterLongRead(CaptureContext &ctx) const;

    // ---- Failed frames -----------------------------------------------------------------------
    // Whether a frame of the right size carries the marks the design frames it with, checked
    // before the ring gets it (designs whose marks the ring cannot check, such as a 32-bit head).
    // False takes the wrong-marker path. Default: true (the ring checks the marks).
    virtual bool FrameMarksOk(CaptureContext &ctx, const uint8_t *buf) const;
    // Wrong markers or counters in a frame of buf. Default: "head:0x%x COUNT:%d tail:0x%x count:%d".
    virtual void OnBadMarkers(CaptureContext &ctx, const uint8_t *buf) const;
    // Runs first for an incomplete frame. Default: lengthLine with the wanted and received bytes.
    virtual void OnIncompleteFrame(CaptureContext &ctx) const;
    // Whether an incomplete long-exposure frame may be re-read from the camera's memory.
    // Default: the camera's DDR flag.
    virtual bool CanReload(CaptureContext &ctx) const;
    // A reload was refused (frame not held, or maxReloads reached: exhausted), after its line.
    // Default: nothing.
    virtual void OnReloadRefused(CaptureContext &ctx, bool exhausted) const;
    // After the "get len" line of a lost frame. Default: nothing.
    virtual void OnLostFrame(CaptureContext &ctx) const;
    // After the "nothing get count" line of an empty read, before the reset test. Default: nothing.
    virtual void OnEmptyRead(CaptureContext &ctx) const;
    // Whether a burst of drops may lower the bandwidth now. Default: true.
    virtual bool AllowBandwidthBurst(CaptureContext &ctx) const;
    // An empty read, after OnEmptyRead: whether the camera still answers. False makes the engine
    // drain the pipe, ask Reconnect for a new device and, when that is open, take its bulk-in
    // pipe, reset it, stop and start the stream as after a device reset and queue the reads again.
    // Default: true (no check).
    virtual bool ConnectionAlive(CaptureContext &ctx) const;
    // Replaces the camera's USB device after ConnectionAlive said it is gone; true when the new one
    // is open. On false the thread ends at once without touching the old pipe: the snap and
    // exposure statuses become EXP_FAILED and the automatic-exposure thread is stopped. Default:
    // false.
    virtual bool Reconnect(CaptureContext &ctx) const;
    // An incomplete frame, after OnIncompleteFrame: true when the design handled it itself; the
    // engine then goes on with the next attempt, the reads queued as they are, unless the design
    // set ctx.dropAfterHandled: then the drop handling runs first (bandwidth step, pipe flush and
    // the reads queued again), without counting a dropped frame. Default: false (the engine's
    // reload, drop and empty-read handling).
    virtual bool HandleIncompleteFrame(CaptureContext &ctx) const;
    // Runs at the end of every drop handling, after the reads were queued again. Default: nothing.
    virtual void AfterDrop(CaptureContext &ctx) const;

    // ---- Accepted frames ---------------------------------------------------------------------
    // A video frame of the right size and marks, in buf, after the ring answered (taken: it has
    // the frame; else it was busy). everySecond is set on every second attempt. Runs before buf
    // gets new reads. Default: on taken frames, every second one of at least kAutoStepLimitUs
    // (exposure or period), AutoExpGain and (whiteBalanceStep, colour) AutoWB_RAW.
    virtual void AfterVideoFrame(CaptureContext &ctx, const uint8_t *buf, bool taken, bool everySecond) const;
    // Whether a video frame of the right size and marks in buf goes to the ring. False discards
    // it: the pipe is flushed and the reads queued again, it counts neither as taken nor as
    // dropped, and AfterVideoFrame runs with taken false. Snap frames are always offered.
    // Default: true.
    virtual bool OfferVideoFrame(CaptureContext &ctx, const uint8_t *buf) const;

    const CaptureDesign &design;
};

// The run's state as hooks see it. Hooks run on the capture thread.
class CaptureContext {
public:
    CaptureContext(CCameraBase &c, const std::atomic<bool> &r, const CaptureDesign &d) : cam(c), running(r), design(d) {}

    // Logs a line under the design's label, with or without the camera's log ID as it says.
    void Log(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    // Logs one of the design's texts with its values (FormatValues); a text that does not fit
    // them is logged as such, once per line, instead.
    void LogText(const char *text, std::initializer_list<int64_t> values = {}) const;
    bool Running() const { return running.load(); }
    // Reads FPGA register 35 into status (0 when the read fails) and answers it.
    uint8_t ReadStatus();
    // Runs a sequence under the loop's label. A step that opens the exposure gate notes when it
    // did (gateOpenedAt), for a held wait.
    void Run(Sequence steps) const;
    // Notes that the exposure gate opened now, for a held wait: a design whose gate is a request
    // of its controller calls it right after that request.
    void NoteGateOpened() const;
    // A snap has its frame: the line and the snap status.
    void SnapSucceeded() const;
    // Inside RunLongExposure: flushes the pipe, collects every read and queues it again into the
    // buffer the exposure's frame goes to (a pipe left idle through a very long exposure).
    void RefreshPipe() const {
        if (refreshPipe) refreshPipe();
    }
    std::function<void()> refreshPipe;  // set by the engine for the run
    // Inside RunLongExposure, once the exposure has opened: a read that has already completed
    // holds a frame the camera made before it (the host was held up past a short frame), so the
    // pipe is refreshed and the exposure's own frame is the one read. Answers whether it was.
    bool DropFrameFromBeforeExposure() const { return dropEarlyFrame && dropEarlyFrame(); }
    std::function<bool()> dropEarlyFrame;  // set by the engine for the run

    CCameraBase &cam;
    const std::atomic<bool> &running;
    const CaptureDesign &design;

    bool snap = false;
    uint32_t frameBytes = 0;
    int chunks = 0;
    uint8_t status = 0;       // last value of FPGA register 35 in this run
    // The current pass.
    bool longExp = false;
    int32_t frameUs = 0;
    uint64_t received = 0;    // bytes of the last pass
    uint32_t lastWaitMs = 0;  // time-out left after its last chunk
    // Counters of the run.
    bool reloadPending = false;
    int reloads = 0;
    int failed = 0;           // failed frame attempts since the last burst or reset
    int empty = 0;            // empty reads since the last drop handling or reset
    bool dropAfterHandled = false;  // set by HandleIncompleteFrame: take the drop handling
    // Set by a long-exposure wait that a new exposure cut short (the sliced waits set it
    // themselves; a design's own wait sets it as it breaks); cleared before each exposure. The
    // frame that follows has neither the old exposure nor the new one: a snap ends as failed, and
    // video reads the frame and drops it (counted in iDroppedFrames), never reloading it.
    mutable bool exposureCut = false;
    // The tick at which a step run through Run opened the exposure gate in this exposure; cleared
    // before each exposure. A held wait counts from it (from its own start when it is not set).
    mutable bool gateOpened = false;
    mutable uint32_t gateOpenedAt = 0;
    mutable std::chrono::steady_clock::time_point gateOpenedTime{};  // the same moment, to the microsecond
    // The tick at which a held wait (or one that ends by the clock, stepPastByClock) was due to
    // end, set by WaitLongExposure (and cleared with gateOpened): the close's pauses are reckoned
    // from it (RunGateClose).
    mutable bool heldWaitEnd = false;
    mutable uint32_t heldWaitEndAt = 0;
};

// The wait of a timed long exposure in ms: the exposure (at least minMs) less the pre-stop,
// never below 0.
uint32_t LongExposureWaitMs(uint64_t expUs, uint32_t minMs, uint32_t preStopMs);
// The wait of a held long exposure from now in ms: the exposure (at least minMs) less the time
// since the gate opened (none when it was not noted) and the close's pauses, never below 0.
uint32_t HeldWaitMs(const CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs);
// The stepped wait of a long exposure of expUs as `le` describes it, with its marks (a held design:
// to HeldWaitMs, see LongExposureDesign); answers false when a stop or an exposure change cut it
// short (the interrupted sequence has run then).
bool WaitLongExposure(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs);
// The span a counted design's count holds the gate for an exposure of ms: the pauses of open after
// the gate's opening and those of the close (gateCloseMs where given), the steps and, with
// countRemainder, the rest.
uint64_t CountedGateMs(const LongExposureDesign &le, uint64_t ms);
// The span a timed design's own wait holds the gate for an exposure of ms, held or clipped neither:
// the pauses of open after the gate's opening, the wait and the close's pauses. Up to shortMaxMs
// the wait is one sleep of max(ms, minMs) less the short pre-stop; beyond, steps of stepMs until
// ms - preStopMs have passed, tested by the tick read before each step's sleep, so the wait ends
// with the step that began at or past that target: stepMs x (ceil(target / stepMs) + 1).
uint64_t TimedGateMs(const LongExposureDesign &le, uint64_t ms);
// The span the design's own wait holds the gate for: its count beyond shortMaxMs where it is
// counted, else its timed wait.
uint64_t OwnGateMs(const LongExposureDesign &le, uint64_t ms);
// Whether a design with ownWaitWhereItHolds keeps its own wait for expUs on lines of lineUs.
bool OwnWaitHoldsExposure(const LongExposureDesign &le, uint64_t expUs, double lineUs);
// The steps after the wait of a long exposure, the parts one after the other. A held design's
// pauses up to the step that closes the gate end by the clock, and so do those of a design whose
// timed wait ends by it (stepPastByClock) and of a held design's own timed wait where it is kept
// (ownWaitWhereItHolds): each ends, at the latest, as long
// after the moment the wait was due to end (heldWaitEndAt) as the pauses up to it add up to, so a
// wake or a step that came late (a busy host) shortens the pauses after it instead of holding the
// gate open longer; none lasts longer than the design's. The steps after the gate's fall, and every
// step of a design that holds no gate, whose wait noted no end or whose parts do not close the
// gate, run as designed.
void RunGateClose(const CaptureContext &ctx, const LongExposureDesign &le, std::initializer_list<Sequence> parts);
// The counted wait of a long exposure of expUs over spanMs: spanMs / stepMs steps that each test
// the running flag and the exposure first (a span of 0 or less: no step and no rest), then, with
// countRemainder, the rest of that division, also after a break. The steps and the rest end by the
// clock, as many ms after the start as they count. The design's break lines and
// interrupted sequence apply; its marks run by step. Answers false when a stop or an exposure
// change cut it short.
bool WaitLongSlices(CaptureContext &ctx, const LongExposureDesign &le, uint64_t expUs, int64_t spanMs);

// ---- A design's own long-exposure wait -----------------------------------------------------------
// Sleeps ms in steps of at most stepMs (and kStopTestMs) while the running flag stays set;
// answers whether it slept the whole time. It ends by the clock, ms after it began: steps that
// overran shorten the rest.
bool SleepWhileRunning(const CaptureContext &ctx, uint64_t ms, uint32_t stepMs = 10);
// How a sliced exposure wait ended, and how many slices it slept.
struct SlicedWait {
    enum class End : uint8_t { Done, Stopped, ExposureChanged };
    End end = End::Done;
    uint64_t slept = 0;
};
// What a sliced wait runs besides its tests, each given the slice's index: before the slice's
// tests, and after them right before its sleep (empty: nothing).
struct SliceHooks {
    std::function<void(uint64_t)> beforeTests;
    std::function<void(uint64_t)> beforeSleep;
};
// Sleeps `count` slices of sliceMs, ending by the clock count x sliceMs after it began (see
// SleepExposureSlicesUntil).
SlicedWait SleepExposureSlices(const CaptureContext &ctx, uint64_t expUs, uint64_t count, uint32_t sliceMs = 500,
                               const SliceHooks &hooks = {});
// Sleeps in slices of sliceMs until spanMs have passed since the tick fromTick: slices that
// overran leave less to the rest, and the last one sleeps only what is left. Before each slice it
// stops when the running flag is clear or the camera's exposure no longer equals expUs, so a new
// exposure is seen within one slice (and sets ctx.exposureCut); a stop ends a slice too, within
// kStopTestMs. The one sliced wait of the engine: WaitLongSlices runs its marks through the hooks.
SlicedWait SleepExposureSlicesUntil(const CaptureContext &ctx, uint64_t expUs, uint32_t fromTick, uint64_t spanMs,
                                    uint32_t sliceMs = 500, const SliceHooks &hooks = {});

// The capture thread's body for one run, until the running flag clears or a snap has ended.
// Uses the camera's bSnap, buffers, ring and bulk-in endpoint; writes iDroppedFrames,
// iSnapStatus and iExpStatus.
void RunCapture(CCameraBase &cam, std::atomic<bool> *running, const CapturePolicy &policy);

// ---- The external-trigger loop ---------------------------------------------------------------

struct TriggerDesign {
    const char *label = "TriggerFunc";
    bool logWithId = false;
    Sequence stopAtStart;   // before the begin line
    // The pipe is restarted right after stopAtStart, before the begin line (else after the
    // stream start).
    bool restartPipeAtStop = false;
    Sequence beforeStart;   // after the ring reset, before the stream start (a stale soft trigger)
    Sequence startStream;
    Sequence afterFrame;    // after each read was finished and the next one queued
    Sequence stopAtEnd;
    Sequence reload = kReloadFromMemory;  // the camera sends the frame held in its memory again
    bool bufferStatusLine = true;  // "Buffer status:%x" after each failed frame's status read
    FrameMarks marks;
};

class TriggerPolicy {
public:
    explicit TriggerPolicy(const TriggerDesign &d) : design(d) {}
    virtual ~TriggerPolicy() = default;
    // Bytes of one frame on the pipe (one read per frame).
    virtual uint32_t FrameBytes(CCameraBase &cam) const = 0;
    // Default: the full sensor frame at two bytes per pixel.
    virtual uint64_t BufferBytes(CCameraBase &cam) const;
    // Default: stopAtStart at ThreadStart, stopAtEnd at ThreadEnd.
    virtual void StopStream(CCameraBase &cam, StreamPoint at) const;
    // Default: startStream.
    virtual void StartStream(CCameraBase &cam) const;

    const TriggerDesign &design;
};

// The trigger thread's body for one run: until the running flag clears, or, for a snap, until the
// first accepted frame (snap and exposure status EXP_SUCCESS; a snap stopped before gets
// EXP_FAILED). A video run ends with the exposure status EXP_FAILED, as the capture thread's video does.
void RunTriggerCapture(CCameraBase &cam, std::atomic<bool> *running, const TriggerPolicy &policy);

// Installs a trigger capture body on the camera: HasTriggerCapture answers true from then on.
void InstallTriggerCapture(CCameraBase &cam, ThreadCtrl::Body body);

}  // namespace orq::capture
